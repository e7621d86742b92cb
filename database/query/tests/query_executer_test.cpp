// The query executer: classification of texts, the statement and alias-listing paths, rows
// of a SELECT with their units and empty cells, result columns of a type it cannot map,
// time-outs that really cancel (before the cursor exists, mid-query, and with the executer
// destroyed mid-query) and cancels the engine refuses.
#include <gtest/gtest.h>
#include <eci_rtut.h>
#include <sd.h>
#include <sdts_col.h>
#include <sdts_col_int.h>
#include <sdts_ins.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "database.h"
#include "database_corvanta.h"
#include "logging.h"
#include "query_executer.h"
#include "quor_exception.h"

namespace quor::core::db {
namespace {

using quor::core::testing::readFile;
using quor::core::testing::TempDir;

TEST(QueryText, TrimAndClassify) {
    struct Case {
        const char* text;
        const char* normalised;
        QueryKind kind;
    } cases[] = {
        {"  select * from cvdb ;  ", "SELECT * FROM CVDB ", QueryKind::Select},
        {"Show\t\n Alias order by alias_name", "SHOW\t\n ALIAS ORDER BY ALIAS_NAME", QueryKind::AliasList},
        {"quor_show   columnlist", "QUOR_SHOW   COLUMNLIST", QueryKind::ColumnList},
        {"quor_show columnlist select x", "QUOR_SHOW COLUMNLIST SELECT X", QueryKind::ColumnList},
        {"UPDATE t SET a = 1 WHERE SELECT\tb", "UPDATE T SET A = 1 WHERE SELECT\tB", QueryKind::Select},
        {"SELECT", "SELECT", QueryKind::Statement},
        {"SELECT;", "SELECT", QueryKind::Statement},
        {"SHOWALIAS", "SHOWALIAS", QueryKind::Statement},
        {"SHOW SHOW ALIAS", "SHOW SHOW ALIAS", QueryKind::AliasList},
        {"ALIAS a AS b", "ALIAS A AS B", QueryKind::Statement},
        {"", "", QueryKind::Statement},
        {"   ", "", QueryKind::Statement},
        {";", "", QueryKind::Statement},
        {"a;;", "A;", QueryKind::Statement},
        {"\xc3\xa9select x", "\xc3\xa9SELECT X", QueryKind::Select},  // bytes above 0x7f stay
    };
    for (const Case& c : cases) {
        QueryExecuter q(nullptr, c.text, QueryOption{});
        EXPECT_EQ(q.normalisedQuery(), c.normalised) << c.text;
        EXPECT_EQ(q.queryKind, c.kind) << c.text;
        EXPECT_EQ(q.query(), c.text);
    }
}

TEST(QueryText, UnitsAndOmitOptions) {
    struct Case {
        const char* text;
        TimestampUnit unit;
    } units[] = {{"nanosecond", TimestampUnit::Nanosecond}, {"MilliSecond", TimestampUnit::Millisecond},
                 {"microsecond", TimestampUnit::Microsecond}, {"second", TimestampUnit::Second},
                 {"ms", TimestampUnit::Nanosecond},          {"", TimestampUnit::Nanosecond}};
    for (const Case& c : units) EXPECT_EQ(stringToTimestampUnit(c.text), c.unit) << c.text;
    EXPECT_STREQ(toString(static_cast<TimestampUnit>(9)), "nanosecond");
    EXPECT_EQ(intToRecordOmitOption(2), RecordOmitOption::KeepAll);
    EXPECT_EQ(intToRecordOmitOption(5), RecordOmitOption::OmitAll);
    EXPECT_EQ(intToRecordOmitOption(-1), RecordOmitOption::OmitAll);
}

class Executer : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = openCorvanta((tmp_ / "db").string(), tmp_ / "files", "");
        db_->setKeepTimes(3600, 0, 0, 0);
    }
    QueryExecuter make(const std::string& text, QueryOption o = QueryOption{}) {
        return QueryExecuter(db_->engineHandle(), text, o);
    }
    static int32_t errorOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const QuorDbException& e) {
            return e.getDbErrno();
        }
        return 0;
    }

    TempDir tmp_;
    Database engine_ = init("");
    std::shared_ptr<Corvanta> db_;
};

TEST_F(Executer, ExecuteOnlyOnce) {
    QueryExecuter q = make("SELECT * FROM cvdb");
    q.execute();
    EXPECT_GT(q.cursorId(), 0);
    EXPECT_EQ(errorOf([&] { q.execute(); }), -1);
    EXPECT_EQ(q.getQueryStatus(), QueryStatus::Executing);
    QueryExecuter other = make("SELECT * FROM cvdb");
    other.execute();
    EXPECT_NE(other.cursorId(), q.cursorId());
}

TEST_F(Executer, StatementsAndAliasListing) {
    Column a = db_->createColumn("a", DataType::Double, 0, ColumnOptions{});
    Column b = db_->createColumn("b", DataType::Double, 0, ColumnOptions{});
    QueryExecuter set1 = make("ALIAS \"" + a.name() + "\" AS x");
    ASSERT_EQ(set1.queryKind, QueryKind::Statement);
    set1.executeOnce();
    make("alias \"" + b.name() + "\" as \"y\";").executeOnce();
    QueryExecuter list = make("show alias order by alias_name desc");
    EXPECT_EQ(list.executeGetColumnList(), (std::vector<std::string>{"y", "x"}));

    EXPECT_EQ(errorOf([&] { make("ALIAS a[1] AS z").executeOnce(); }), 70002);
    EXPECT_EQ(errorOf([&] { make("SELECT * FROM cvdb").executeOnce(); }), -1);
    EXPECT_EQ(errorOf([&] { make("ALIAS a AS z").executeGetColumnList(); }), -1);
}

// Rows of a SELECT: columns and their metadata, units, and which empty cells stay.
class ExecuterRows : public Executer {
protected:
    void SetUp() override {
        Executer::SetUp();
        a_ = std::make_unique<Column>(db_->createColumn("a", DataType::Double, 0, ColumnOptions{}));
        b_ = std::make_unique<Column>(db_->createColumn("b", DataType::Int32, 0, ColumnOptions{}));
        for (int k = 0; k < 4; ++k) {
            double v = k * 0.5;
            a_->insertSingleValue(&v, time::QuorTime(T + k * S + 123456789));
        }
        int32_t w = 7;
        b_->insertSingleValue(&w, time::QuorTime(T + 2 * S + 123456789));
    }
    // "kind ts window | name:type:size=value ..." per row, read to the end.
    std::vector<std::string> rows(QueryExecuter& q) {
        std::vector<std::string> out;
        QueryRecord r;
        q.execute();
        while (q.read(r)) {
            std::string row = std::string(1, r.recordKind) + " " + std::to_string(r.timestamp) + " " +
                              std::to_string(r.windowNumber) + " |";
            for (const QueryRecordData& d : r.data) {
                row += " " + d.name + ":" + std::to_string(static_cast<int>(d.dataType)) + ":" +
                       std::to_string(d.arraySize) + "=";
                if (d.null) {
                    row += "null";
                } else if (d.dataType == DataType::Double && d.size == 8) {
                    double x;
                    std::memcpy(&x, d.bytes.data(), 8);
                    row += std::to_string(x).substr(0, 4);
                } else if (d.size == 8 || d.size == 4) {
                    int64_t x = 0;
                    std::memcpy(&x, d.bytes.data(), d.size);
                    row += std::to_string(x);
                } else {
                    row += std::to_string(d.size) + "b";
                }
            }
            out.push_back(row);
        }
        EXPECT_EQ(q.getQueryStatus(), QueryStatus::Finished);
        return out;
    }
    static constexpr int64_t T = 1717200000000000000;
    static constexpr int64_t S = 1000000000;
    std::unique_ptr<Column> a_, b_;
};

TEST_F(ExecuterRows, UnitsAndMetadata) {
    QueryExecuter plain =
        db_->makeQueryExecuter("select _ts, COUNT(*) from cvdb where _ts < 1717200002000000000", "MILLISECOND", 0);
    EXPECT_EQ(plain.options.timestampUnit, TimestampUnit::Millisecond);
    std::vector<std::string> got = rows(plain);
    ASSERT_EQ(plain.columnMeta().size(), 2u);
    EXPECT_EQ(plain.columnMeta()[0].name, "_ts");
    EXPECT_EQ(plain.columnMeta()[0].dataType, DataType::UInt64);
    EXPECT_EQ(plain.columnMeta()[1].name, "COUNT(*)");
    EXPECT_EQ(plain.columnMeta()[1].dataType, DataType::Int64);
    // Times in milliseconds; the statistics row of a query without windows comes last.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "D 1717200000123 0 | _ts:9:1=1717200000123456789",
                       "D 1717200001123 0 | _ts:9:1=1717200001123456789",
                       // The statistics row has no window end, and its _ts is the first row's.
                       "S 0 0 | _ts:9:1=1717200000123456789 COUNT(*):5:1=2",
                   }));
}

TEST_F(ExecuterRows, EmptyCellsByOmitOption) {
    const std::string sql = "SELECT \"" + a_->name() + "\", \"" + b_->name() + "\" FROM cvdb WHERE _ts >= 1717200001000000000";
    struct Case {
        int omit;
        std::vector<size_t> cells;
    } cases[] = {{0, {1, 2, 1}}, {1, {2, 2, 2}}, {2, {2, 2, 2}}, {5, {1, 2, 1}}};
    for (const Case& c : cases) {
        QueryExecuter q = db_->makeQueryExecuter(sql, "second", c.omit);
        q.execute();
        QueryRecord r;
        std::vector<size_t> cells;
        while (q.read(r)) {
            cells.push_back(r.data.size());
            EXPECT_EQ(r.timestamp, static_cast<uint64_t>(T / S) + cells.size());
            for (const QueryRecordData& d : r.data) EXPECT_EQ(d.null, d.size == 0);
        }
        EXPECT_EQ(cells, c.cells) << c.omit;
    }
}

TEST_F(ExecuterRows, OpenFailures) {
    struct Case {
        const char* sql;
        int32_t dbErrno;
        const char* arg;
    } cases[] = {
        // "a" is not the engine name of the catalogue column.
        {"SELECT a FROM cvdb", 172006, "failed to open cursor"},
    };
    for (const Case& c : cases) {
        QueryExecuter q = make(c.sql);
        q.execute();
        QueryRecord r;
        try {
            q.read(r);
            ADD_FAILURE() << c.sql;
        } catch (const QuorDbException& e) {
            EXPECT_EQ(e.getDbErrno(), c.dbErrno) << c.sql;
            ASSERT_EQ(e.getArgs().size(), 1u);
            EXPECT_EQ(e.getArgs()[0], c.arg);
        }
        EXPECT_EQ(q.getQueryStatus(), QueryStatus::Failed) << c.sql;
    }
}

// No SQL text gives a result column of a type outside the executer's map (the engine types
// its expressions as integers, reals, texts and binaries), so the engine's own record of column
// a is given the nano type (code 22) for the query. The refusal also ends a waiting cancel
// thread at once instead of leaving it to its time-out.
TEST_F(ExecuterRows, ResultColumnOfAnUnmappedTypeIsRefused) {
    sdtscol_t* engineColumn = sdts_get_icol(db_->engineHandle(), a_->columnId());
    ASSERT_NE(engineColumn, nullptr);
    struct Restore {
        sdtscol_t* column;
        ecidtpar_t type;
        ~Restore() { column->dt[2] = type; }
    } restore{engineColumn, engineColumn->dt[2]};
    engineColumn->dt[2].type = ECI_DT_NANO;

    const std::string queries[] = {
        "SELECT * FROM cvdb",
        "SELECT _ts, LAST(\"" + a_->name() + "\") FROM cvdb",
    };
    for (const std::string& sql : queries) {
        QueryExecuter q = make(sql);
        q.execute();
        q.setCancelTimeout(time::QuorTime(60'000'000'000));
        auto start = std::chrono::steady_clock::now();
        QueryRecord r;
        try {
            q.read(r);
            ADD_FAILURE() << sql;
        } catch (const QuorDbException& e) {
            EXPECT_EQ(e.getErrorId(), ErrorId::DB_QUERY_ERROR) << sql;
            EXPECT_EQ(e.getSysErrno(), 0) << sql;
            EXPECT_EQ(e.getDbErrno(), -1) << sql;
            EXPECT_EQ(e.getArgs(), std::vector<std::string>{"invalid data type"}) << sql;
        }
        EXPECT_EQ(q.getQueryStatus(), QueryStatus::Failed) << sql;
        EXPECT_EQ(q.lastResult(), -1) << sql;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << sql;
    }
}

// A query that would run for hours: one-nanosecond windows whose HAVING never holds, so a
// single read keeps the engine busy until it is cancelled.
class ExecuterTimeout : public ExecuterRows {
protected:
    std::string longQuery() const {
        return "SELECT COUNT(*) FROM cvdb GROUP BY TUMBLING(1, nsec) HAVING COUNT(*) > 5";
    }
    // Milliseconds from start until read ends with the time-out exception; -1 when it ends
    // otherwise.
    int64_t readUntilTimeout(QueryExecuter& q,
                             std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now()) {
        QueryRecord r;
        try {
            while (q.read(r)) {
            }
            return -1;
        } catch (const DatabaseQueryTimeoutException& e) {
            EXPECT_STREQ(e.what(), "");
            EXPECT_EQ(e.getCode(), 0u);
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    }
};

TEST_F(ExecuterTimeout, LongQueryIsCancelledByItsTimeout) {
    QueryExecuter q = make(longQuery());
    q.execute();
    // Timed from before the time-out is set, as it counts: a busy machine may pause between.
    const auto set = std::chrono::steady_clock::now();
    q.setCancelTimeout(time::QuorTime(250'000'000));
    int64_t ms = readUntilTimeout(q, set);
    EXPECT_GE(ms, 200);
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(q.getQueryStatus(), QueryStatus::Failed);
    EXPECT_EQ(q.lastResult(), 182260);
}

// A time-out of 0 has passed before the first read: nothing is opened and the answer is the
// time-out, however the threads are scheduled.
TEST_F(ExecuterTimeout, ZeroTimeoutAnswersWithTheTimeout) {
    for (int round = 0; round < 20; ++round) {
        QueryExecuter q = make(longQuery());
        q.execute();
        q.setCancelTimeout(time::QuorTime(0));
        if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int64_t ms = readUntilTimeout(q);
        EXPECT_GE(ms, 0) << round;
        EXPECT_LT(ms, 5000) << round;
    }
}

TEST_F(ExecuterTimeout, QueryEndingBeforeItsTimeoutIsNotCancelled) {
    QueryExecuter q = make("SELECT COUNT(*) FROM cvdb");
    q.execute();
    q.setCancelTimeout(time::QuorTime(60'000'000'000));
    QueryRecord r;
    auto start = std::chrono::steady_clock::now();
    int n = 0;
    while (q.read(r)) ++n;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(q.getQueryStatus(), QueryStatus::Finished);
    // read joined the cancel thread, which saw the status within its poll.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The executer destroyed while another thread... its own cancel thread is waiting: the
// destructor ends the thread before it frees the state the thread uses.
TEST_F(ExecuterTimeout, DestroyedMidQuery) {
    for (int round = 0; round < 10; ++round) {
        auto q = std::make_unique<QueryExecuter>(db_->engineHandle(), "SELECT COUNT(*) FROM cvdb GROUP BY TUMBLING(1, nsec)",
                                                 QueryOption{});
        q->execute();
        q->setCancelTimeout(time::QuorTime(round % 2 == 0 ? 0 : 50'000'000));
        QueryRecord r;
        try {
            for (int i = 0; i < 3 && q->read(r); ++i) {
            }
        } catch (const DatabaseQueryTimeoutException&) {
        }
        q.reset();  // cursor open, cancel thread possibly running
    }
}

// The engine refuses a cancel only for a handle that is no database, so these executers run over
// none. Every status but finished asks the engine.
TEST(ExecuterCancel, RefusedCancelIsError58) {
    Database engine = init("");
    struct Case {
        QueryStatus status;
        bool asksEngine;
    } cases[] = {
        {QueryStatus::Created, true},
        {QueryStatus::Executing, true},
        {QueryStatus::Finished, false},
        {QueryStatus::Failed, true},
    };
    for (const Case& c : cases) {
        QueryExecuter q(nullptr, "SELECT * FROM cvdb", QueryOption{});
        q.execute();
        q.setQueryStatus(c.status);
        try {
            q.cancel();
            EXPECT_FALSE(c.asksEngine) << static_cast<int>(c.status);
        } catch (const QuorDbException& e) {
            EXPECT_TRUE(c.asksEngine) << static_cast<int>(c.status);
            EXPECT_EQ(e.getErrorId(), ErrorId::DB_CANCEL_FAILURE);
            EXPECT_EQ(e.getSysErrno(), 0);
            EXPECT_EQ(e.getDbErrno(), 182003);
            EXPECT_EQ(e.getArgs(), std::vector<std::string>{"cancel failure"});
        }
        EXPECT_EQ(q.lastResult(), c.asksEngine ? -1 : 0) << static_cast<int>(c.status);
        EXPECT_EQ(q.getQueryStatus(), c.status);
    }
}

// From the cancel thread a refused cancel is logged at ERROR and ends the thread, which does not
// wait for the query to end; the query was not cancelled, so it meets its own failure.
TEST(ExecuterCancel, RefusedCancelEndsTheCancelThread) {
    TempDir tmp;
    Database engine = init("");
    LogWriter::init(tmp / "log", 0, Level::INFO, 10.0f, 0, true);
    {
        QueryExecuter q(nullptr, "SELECT * FROM cvdb", QueryOption{});
        q.execute();
        q.setCancelTimeout(time::QuorTime(0));
        // Joined on a helper thread, so that a cancel thread that keeps running is a failure
        // here rather than a hang: the status then releases it.
        std::atomic<bool> joined{false};
        std::thread joiner([&] {
            q.cancelThreadJoin();
            joined = true;
        });
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!joined && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(joined) << "the cancel thread did not end by itself";
        if (!joined) q.setQueryStatus(QueryStatus::Finished);
        joiner.join();
        EXPECT_EQ(q.getQueryStatus(), QueryStatus::Executing);
        EXPECT_EQ(q.lastResult(), -1);

        QueryRecord r;
        try {
            q.read(r);
            ADD_FAILURE() << "read over no database";
        } catch (const DatabaseQueryTimeoutException&) {
            ADD_FAILURE() << "a refused cancel was answered as a time-out";
        } catch (const QuorDbException& e) {
            EXPECT_EQ(e.getArgs(), std::vector<std::string>{"failed to open cursor"});
            EXPECT_EQ(e.getDbErrno(), 182003);
        }
    }
    std::string log = readFile(tmp / "log" / LOG_FILE_NAME);
    logger.reset();
    const std::string line =
        " ERROR " + QuorDbException(ErrorId::DB_CANCEL_FAILURE, 182003, "cancel failure").getMessage() + "\n";
    size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "cancelled more than once";
}

}  // namespace
}  // namespace quor::core::db
