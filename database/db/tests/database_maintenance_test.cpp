// Aliases of columns set and removed through SQL statements whose names are always quoted,
// kept across a reopen when the database flag is set, the newest values of several columns,
// synchronisation and the deletion of stored data by the keep time of its storage group, and
// the engine refusals of these operations with their log lines.
#include <gtest/gtest.h>
#include <eci_exp.h>
#include <eci_io.h>
#include <sd.h>
#include <sdts_col.h>
#include <sdts_sql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "database.h"
#include "database_corvanta.h"
#include "logging.h"
#include "query_executer.h"
#include "quor_exception.h"

namespace quor::core::db {
namespace {

namespace fs = std::filesystem;
using quor::core::testing::readFile;
using quor::core::testing::TempDir;

TEST(AliasStatements, NamesAreQuotedAsOneName) {
    struct Case {
        std::string column, alias;
        bool database;
        std::string set, unset;
    } cases[] = {
        {"a/1/x:double", "inst:out", false, "ALIAS \"a/1/x:double\" AS \"inst:out\";",
         "UNALIAS \"inst:out\";"},
        {"c", "x", true, "ALIAS \"c\" AS \"x\" INTO CVDB;", "UNALIAS \"x\" FROM CVDB;"},
        {"c", "a\"; SET $GVAR1 TO 1; --", false,
         "ALIAS \"c\" AS \"a\"\"; SET $GVAR1 TO 1; --\";", "UNALIAS \"a\"\"; SET $GVAR1 TO 1; --\";"},
        {"c\\", "x\\\"", false, "ALIAS \"c\\\\\" AS \"x\\\\\"\"\";", "UNALIAS \"x\\\\\"\"\";"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(makeAliasStatement(c.column, c.alias, c.database), c.set) << c.alias;
        EXPECT_EQ(makeUnaliasStatement(c.alias, c.database), c.unset) << c.alias;
    }
    try {
        makeUnaliasStatement(std::string("a\0b", 3), false);
        ADD_FAILURE() << "a name with a zero byte was accepted";
    } catch (const QuorDbException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::DB_FAILED_CREATE_COLUMN_ALIAS);
    }
}

class Maintenance : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }
    void reopen() {
        db_.reset();
        db_ = openCorvanta((tmp_ / "db").string(), tmp_ / "files", "");
        db_->setKeepTimes(3600, 0, 0, 0);
    }
    // Alias rows of SHOW ALIAS as "column|alias", header skipped.
    std::vector<std::string> aliases() {
        std::vector<std::string> out;
        sdtssqlshow_t* r = sdts_exec_sql_show(db_->engineHandle(), "SHOW ALIAS ORDER BY alias_name");
        EXPECT_NE(r, nullptr) << sd_get_err();
        for (int32_t i = 1; r != nullptr && i < r->nrow; ++i) {
            std::string row = r->rows[i];
            row[row.find(SDTS_SQL_SHOW_SEP)] = '|';
            out.push_back(row);
        }
        sdts_free_sql_show(r);
        return out;
    }

    TempDir tmp_;
    Database engine_ = init("");
    std::shared_ptr<Corvanta> db_;
};

TEST_F(Maintenance, AliasesFromOutsideComeBackUnchanged) {
    Column a = db_->createColumn("a/1/x", DataType::Double, 0, ColumnOptions{});
    const std::string odd = "inst \"A\"\\;UNALIAS x:out";
    db_->setColumnAlias(odd, a, false);
    db_->setColumnAlias("plain", a, false);  // a column has one alias: the first goes
    EXPECT_EQ(aliases(), (std::vector<std::string>{a.name() + "|plain"}));
    db_->setColumnAlias(odd, a, false);
    EXPECT_EQ(aliases(), (std::vector<std::string>{a.name() + "|" + odd}));
    db_->unsetColumnAlias(odd, false);
    EXPECT_TRUE(aliases().empty());
    db_->unsetColumnAlias("never set", false);  // not an error
    EXPECT_THROW(db_->setColumnAlias(std::string("x\0y", 3), a, false), QuorDbException);
}

TEST_F(Maintenance, DatabaseAliasesSurviveAReopen) {
    const std::string name = db_->createColumn("a/1/x", DataType::Double, 0, ColumnOptions{}).name();
    db_->setColumnAlias("kept", db_->createColumn("a/1/x", DataType::Double, 0, ColumnOptions{}), true);
    db_->setColumnAlias("gone", db_->createColumn("b", DataType::Int32, 0, ColumnOptions{}), false);
    // The variable table outlives the database, as a process would not: forget what it holds
    // while the database is closed, so that what is seen next was read back from the database.
    auto restart = [&] {
        db_.reset();
        ecigvartbl_t* t = eci_exp_gvar_desc();
        ASSERT_EQ(eci_exp_alias_unset_int(t, "kept", 0), 0);
        ASSERT_EQ(eci_exp_alias_unset_int(t, "gone", 0), 0);
        reopen();
    };
    restart();
    EXPECT_EQ(aliases(), (std::vector<std::string>{name + "|kept"}));
    db_->unsetColumnAlias("kept", true);
    restart();
    EXPECT_TRUE(aliases().empty());
}

TEST_F(Maintenance, NewestValuesOfSeveralColumns) {
    EXPECT_TRUE(db_->getColumnLastValue({}).values.empty());
    Column a = db_->createColumn("a", DataType::Int32, 0, ColumnOptions{});
    Column b = db_->createColumn("b", DataType::Double, 0, ColumnOptions{});
    Column s = db_->createColumn("s", DataType::String, 0, ColumnOptions{});
    int32_t v1 = 7, v2 = 9;
    a.insertSingleValue(&v1, time::QuorTime(1000));
    a.insertSingleValue(&v2, time::QuorTime(2000));
    s.insertSingleValue("hello", time::QuorTime(3000));
    ColumnLastValues last = db_->getColumnLastValue({a, b, s});
    ASSERT_EQ(last.values.size(), 3u);
    EXPECT_EQ(last.values[0].time.nanoseconds(), 2000);
    ASSERT_EQ(last.values[0].size, 4u);
    int32_t got = 0;
    std::memcpy(&got, last.values[0].data, 4);
    EXPECT_EQ(got, 9);
    // The column without a value has an empty entry, and the next value follows the first.
    EXPECT_EQ(last.values[1].time.nanoseconds(), 0);
    EXPECT_EQ(last.values[1].data, nullptr);
    EXPECT_EQ(last.values[1].size, 0u);
    EXPECT_EQ(last.values[2].data, static_cast<const uint8_t*>(last.values[0].data) + 4);
    EXPECT_EQ(std::string(static_cast<const char*>(last.values[2].data)), "hello");
    EXPECT_EQ(last.values[2].time.nanoseconds(), 3000);
}

// A column made again for another rate is another engine column (its ring size is in its name),
// and the framework moves the column's alias to it. Queried by the alias, the column gives the
// values of every definition it had, once, in time order: within a run, and across restarts
// whether the next run makes it again at the first rate or the newest (its earlier definitions
// then hold their values in the data files only). Columns kept in memory only hold nothing of an
// earlier run after a restart.
TEST_F(Maintenance, AliasReadsEveryDefinitionOfAColumnMadeAgain) {
    const struct {
        const char* label;
        StorageGroup group;
        std::vector<std::vector<double>> runs;  // the rates the column is made with, per run
    } cases[] = {
        {"made again within a run", StorageGroup::Short, {{10, 1000}}},
        {"made again twice within a run", StorageGroup::Short, {{10, 100, 1000}}},
        {"a restart at the newest rate", StorageGroup::Short, {{10, 1000}, {1000}}},
        {"a restart at the first rate, made again after it", StorageGroup::Short, {{10, 1000}, {10, 1000}}},
        {"a rate per run over three runs", StorageGroup::Short, {{10}, {100}, {1000}}},
        {"a lower rate after a restart", StorageGroup::Short, {{1000}, {10}}},
        {"memory only, made again within a run", StorageGroup::None, {{10, 1000}}},
        {"memory only, across a restart", StorageGroup::None, {{10, 1000}, {1000}}},
    };
    const int64_t base = time::QuorTime::now().nanoseconds() - 600'000'000'000;
    int64_t next = base;
    int instance = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case its own column, as each instance has its own identifier.
        const std::string name = "i" + std::to_string(instance++) + "/1/x";
        std::vector<std::pair<int64_t, double>> expected;
        for (size_t run = 0; run < c.runs.size(); ++run) {
            if (run > 0) {
                db_->syncForShutdown();
                reopen();
                if (c.group == StorageGroup::None) expected.clear();  // their memory went with the restart
            }
            db_->setKeepTimes(1, 100000, 100000, 100000);
            for (double rate : c.runs[run]) {
                ColumnOptions options;
                options.samplingRate = rate;
                options.storageGroup = c.group;
                Column column = db_->createColumn(name, DataType::Double, 0, options);
                db_->setColumnAlias("inst:x", column, false);
                for (int k = 0; k < 3; ++k, next += 1'000'000'000) {
                    const double v = static_cast<double>(expected.size());
                    column.insertSingleValue(&v, time::QuorTime(next));
                    expected.emplace_back(next, v);
                }
            }
        }
        std::vector<std::pair<int64_t, double>> got;
        QueryExecuter query = db_->makeQueryExecuter("SELECT \"inst:x\" FROM cvdb", "nanosecond", 0);
        query.execute();
        QueryRecord record;
        while (query.read(record)) {
            ASSERT_EQ(record.data.size(), 1u);
            double v = 0;
            ASSERT_EQ(record.data[0].bytes.size(), sizeof v);
            std::memcpy(&v, record.data[0].bytes.data(), sizeof v);
            got.emplace_back(static_cast<int64_t>(record.timestamp), v);
        }
        EXPECT_EQ(got, expected);
    }
}

TEST_F(Maintenance, SynchronisationToStorage) {
    // Columns that are not written to storage leave nothing to write.
    Column a = db_->createColumn("a", DataType::Int32, 0, ColumnOptions{});
    int32_t v = 1;
    a.insertSingleValue(&v, time::QuorTime(1000));
    EXPECT_NO_THROW(db_->syncColumnDataToStorage());
}

TEST_F(Maintenance, DeletionsWithNothingToDelete) {
    db_->setKeepTimes(3600, 0, 0, 0);
    EXPECT_NO_THROW(db_->deleteOldColumnDataFromStorage());
    EXPECT_TRUE(db_->deleteOldFileTypeColumnData().empty());
}

ColumnOptions stored(StorageGroup group) {
    ColumnOptions o;
    o.storageGroup = group;
    return o;
}

// Each refusal provoked through the engine's own failure: a column dropped under the layer, a
// database kept only in memory (it has no storage to write to or delete from), and a plain file
// where the data tree's year directory has to go.
TEST(MaintenanceFailures, EngineRefusalsAreReportedAndLogged) {
    constexpr int64_t T = 1000000000000000000;  // 2001-09-09
    struct Case {
        const char* what;
        bool inMemory;
        std::function<void(Corvanta&, const TempDir&)> run;
        ErrorId id;
        int32_t dbErrno;
        bool columnIdArgument;  // the id of column "b" is the exception's argument
        std::string errorLine;  // empty: no ERROR line
    } cases[] = {
        {"newest value of a column dropped under the call", false,
         [](Corvanta& db, const TempDir&) {
             Column a = db.createColumn("a", DataType::Int32, 0, ColumnOptions{});
             Column b = db.createColumn("b", DataType::Int32, 0, ColumnOptions{});
             int32_t v = 5;
             a.insertSingleValue(&v, time::QuorTime(T));
             b.insertSingleValue(&v, time::QuorTime(T));
             ASSERT_EQ(db.removeColumn(b.name()), 0);
             db.getColumnLastValue({a, b});
         },
         ErrorId::DB_GETTING_LAST_VALUE_ERROR, 182005, true, ""},
        {"synchronisation of a stored column of a memory database", true,
         [](Corvanta& db, const TempDir&) {
             int32_t v = 5;
             db.createColumn("a", DataType::Int32, 0, stored(StorageGroup::Short))
                 .insertSingleValue(&v, time::QuorTime(T));
             db.syncColumnDataToStorage();
         },
         ErrorId::DB_SYNC_COLUMN_STORAGE, 82012, false, "sdts_sync_db() error: 82012"},
        {"synchronisation into a data tree blocked by a file", false,
         [](Corvanta& db, const TempDir& tmp) {
             int32_t v = 5;
             db.createColumn("a", DataType::Int32, 0, stored(StorageGroup::Short))
                 .insertSingleValue(&v, time::QuorTime(T));
             std::ofstream(tmp / "db" / "2001") << "not a directory";
             db.syncColumnDataToStorage();
         },
         ErrorId::DB_SYNC_COLUMN_STORAGE, ECI_IO_E_MKDIR, false,
         "sdts_sync_db() error: " + std::to_string(ECI_IO_E_MKDIR)},
        {"deletion in a memory database, no keep time", true,
         [](Corvanta& db, const TempDir&) { db.deleteOldColumnDataFromStorage(); },
         ErrorId::DB_NOT_DELETE_COLUMN_GROUP, 182003, false, "sdts_delete_group() error: 182003"},
        {"deletion in a memory database, keep times set", true,
         [](Corvanta& db, const TempDir&) {
             db.setKeepTimes(3600, 1, 1, 1);
             db.deleteOldColumnDataFromStorage();
         },
         ErrorId::DB_NOT_DELETE_COLUMN_GROUP, 182003, false, "sdts_delete_group() error: 182003"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        Database engine = init("");
        LogWriter::init(tmp / "log", 0, Level::INFO, 10.0f, 0, true);
        {
            std::shared_ptr<Corvanta> db =
                openCorvanta(c.inMemory ? "" : (tmp / "db").string(), tmp / "files", "");
            db->setKeepTimes(3600, 0, 0, 0);
            try {
                c.run(*db, tmp);
                ADD_FAILURE() << "no exception";
            } catch (const QuorDbException& e) {
                EXPECT_EQ(e.getErrorId(), c.id);
                EXPECT_EQ(e.getSysErrno(), 0);
                EXPECT_EQ(e.getDbErrno(), c.dbErrno);
                std::vector<std::string> args;
                if (c.columnIdArgument) args.push_back(std::to_string(db->listColumns("b").at(0).columnId()));
                EXPECT_EQ(e.getArgs(), args);
            }
        }
        std::string log = readFile(tmp / "log" / LOG_FILE_NAME);
        logger.reset();
        if (!c.errorLine.empty())
            EXPECT_NE(log.find(" ERROR " + c.errorLine + "\n"), std::string::npos) << log;
        else
            EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
    }
}

// Called every second, a failure that stays writes its ERROR line once; after a success the
// same failure is news again.
TEST_F(Maintenance, ARepeatedSynchronisationFailureIsLoggedOncePerCause) {
    constexpr int64_t T = 1000000000000000000;  // 2001-09-09
    LogWriter::init(tmp_ / "log", 0, Level::INFO, 10.0f, 0, true);
    auto lines = [&] {
        std::string text = readFile(tmp_ / "log" / LOG_FILE_NAME);
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find(" ERROR sdts_sync_db() error: ", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    Column a = db_->createColumn("a", DataType::Int32, 0, stored(StorageGroup::Short));
    int32_t v = 1;
    a.insertSingleValue(&v, time::QuorTime(T));
    std::ofstream(tmp_ / "db" / "2001") << "not a directory";
    for (int i = 0; i < 3; ++i) EXPECT_THROW(db_->syncColumnDataToStorage(), QuorDbException);
    EXPECT_EQ(lines(), 1u);
    fs::remove(tmp_ / "db" / "2001");
    EXPECT_NO_THROW(db_->syncColumnDataToStorage());
    a.insertSingleValue(&v, time::QuorTime(1040000000'000'000'000));  // 2002-12-16
    std::ofstream(tmp_ / "db" / "2002") << "not a directory";
    EXPECT_THROW(db_->syncColumnDataToStorage(), QuorDbException);
    EXPECT_EQ(lines(), 2u);
    fs::remove(tmp_ / "db" / "2002");
    logger.reset();
}

// A deletion pass leaves its progress to be saved by the next synchronisation, in a transaction
// that clears the engine's error record: a synchronisation failing there still reports its own
// engine error, with the engine's text of it.
TEST_F(Maintenance, ASynchronisationAfterADeletionPassReportsItsOwnError) {
    constexpr int64_t T = 1000000000000000000;  // 2001-09-09
    db_->setKeepTimes(3600, 100000, 100000, 100000);
    Column a = db_->createColumn("a", DataType::Int32, 0, stored(StorageGroup::Short));
    int32_t v = 1;
    a.insertSingleValue(&v, time::QuorTime(T));
    std::ofstream(tmp_ / "db" / "2001") << "not a directory";
    EXPECT_NO_THROW(db_->deleteOldColumnDataFromStorage());
    try {
        db_->syncColumnDataToStorage();
        ADD_FAILURE() << "no exception";
    } catch (const QuorDbException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::DB_SYNC_COLUMN_STORAGE);
        EXPECT_EQ(e.getDbErrno(), ECI_IO_E_MKDIR);
        EXPECT_NE(std::string(sd_get_cause_err_msg()), "");
    }
    fs::remove(tmp_ / "db" / "2001");
    EXPECT_NO_THROW(db_->syncColumnDataToStorage());
}

// Inserts that outrun the synchronisation are refused, and the log hears of it once per column
// and minute, not once per insert: when the slot ring of a column is at its most (values a second
// apart, 1,024 intervals; the hold of what it refuses bounded to one value here), and when its
// memory ring (10 values at a keep time of 1 s) would overwrite values not written yet (values a
// millisecond apart).
TEST(SynchronisationBehind, RefusedInsertsAreWarnedOncePerColumnAndMinute) {
    constexpr int64_t T = 1000000000000000000;  // 2001-09-09
    struct Case {
        const char* parameters;
        int64_t keepSeconds;
        int64_t step;  // ns between values
        int32_t count;
        int32_t engineError;
        const char* warning;
    } const cases[] = {
        {"SYNC_SCDIC_L=2;", 3600, 1'000'000'000, 1100, 182222, "synchronisation behind"},
        {"", 1, 1'000'000, 20, 182273, "memory ring too small"},
    };
    InsertHold::setLimitsForTesting(1, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        TempDir tmp;
        Database engine = init("");
        LogWriter::init(tmp / "log", 0, Level::INFO, 10.0f, 0, true);
        {
            std::shared_ptr<Corvanta> db = openCorvanta((tmp / "db").string(), tmp / "files", c.parameters);
            db->setKeepTimes(c.keepSeconds, 0, 0, 0);
            for (const char* name : {"a", "b"}) {
                Column column = db->createColumn(name, DataType::Int32, 0, stored(StorageGroup::Short));
                int refused = 0;
                for (int32_t k = 0; k < c.count; ++k) {
                    try {
                        column.insertSingleValue(&k, time::QuorTime(T + k * c.step));
                    } catch (const QuorDbException& e) {
                        EXPECT_EQ(e.getErrorId(), ErrorId::DB_DATABASE_INSERT_ERROR);
                        EXPECT_EQ(e.getDbErrno(), c.engineError);
                        ++refused;
                    }
                }
                EXPECT_GE(refused, 10) << name;
            }
        }
        std::string log = readFile(tmp / "log" / LOG_FILE_NAME);
        logger.reset();
        const std::string line = std::string(" WARNING ") + c.warning + ": ";
        std::size_t warnings = 0;
        for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++warnings;
        EXPECT_EQ(warnings, 2u) << log;
        EXPECT_NE(log.find(line + "a:"), std::string::npos) << log;
        EXPECT_NE(log.find(line + "b:"), std::string::npos) << log;
    }
    InsertHold::setLimitsForTesting(0, 0);
}

// Refused inserts are the writer's to report (the framework logs the first and counts the rest):
// the engine's own log, one line in each of its two files per refused insert, cost a writer two
// flushed writes per refusal under the log's mutex. A component whose every result was refused
// at 10,000 values a second so slowed the insert of its source, inside which every window of that
// source computes, that the other windows' results fell behind. Each kind of refusal, 200 times:
// not one line of it in the engine's log, which keeps its other errors.
TEST(SynchronisationBehind, RefusedInsertsWriteNoEngineLogLines) {
    constexpr int64_t T = 1000000000000000000;  // 2001-09-09
    struct Case {
        const char* parameters;
        int64_t keepSeconds;
        int64_t step;  // ns between values
        int32_t engineError;
        int32_t count;
    } const cases[] = {
        {"SYNC_SCDIC_L=2;", 3600, 1'000'000'000, 182222, 1300},  // synchronisation slots full, hold of one
        {"", 1, 1'000'000, 182273, 200},                         // memory ring would overwrite unwritten values
        {"", 3600, -1'000'000, 182211, 200},                     // earlier than the column's newest
    };
    InsertHold::setLimitsForTesting(1, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engineError);
        TempDir tmp;
        {
            Database engine = init(tmp / "engine");
            std::shared_ptr<Corvanta> db = openCorvanta((tmp / "db").string(), tmp / "files", c.parameters);
            db->setKeepTimes(c.keepSeconds, 0, 0, 0);
            Column column = db->createColumn("a", DataType::Int32, 0, stored(StorageGroup::Short));
            int refused = 0;
            for (int32_t k = 0; k < c.count; ++k) {
                try {
                    column.insertSingleValue(&k, time::QuorTime(T + k * c.step));
                } catch (const QuorDbException& e) {
                    EXPECT_EQ(e.getDbErrno(), c.engineError);
                    ++refused;
                }
            }
            EXPECT_GE(refused, 100);
            // Another error still reaches the engine's log.
            EXPECT_EQ(sdts_drop_col(db->engineHandle(), "no such column"), -1);
        }
        std::size_t lines = 0;
        std::string all;
        for (const auto& entry : fs::directory_iterator(tmp / "engine")) {
            const std::string text = readFile(entry.path());
            all += text;
            const std::string code = std::to_string(c.engineError);
            for (std::size_t at = 0; (at = text.find(code, at)) != std::string::npos; ++at) ++lines;
        }
        EXPECT_EQ(lines, 0u) << all.substr(0, 600);
        EXPECT_NE(all.find("[error]"), std::string::npos) << "the engine's log lost its other errors";
    }
    InsertHold::setLimitsForTesting(0, 0);
}

// A burst of values a second apart (a consumer writing its backlog) spanning more intervals than
// a stored column's slot ring holds at its most (1,024): what the ring refuses is held and every
// insert answers success; once the synchronisation frees slots, the held values are handed over
// by the column's next insert or by a retry, and the column holds every value in the order given.
// Swept over the kinds of insert (a number, a text, a binary value, a fixed-rate value), the
// burst's length and the moment of the hand-over; a hold bounded below the burst refuses what
// passes its bound and keeps the rest in order; values dropped instead are counted.
TEST(SynchronisationBehind, ABurstPastTheSlotRingIsHeldAndStoredInOrder) {
    constexpr int64_t T = 1000000000000000000;  // 2001-09-09
    constexpr int64_t S = 1'000'000'000;
    enum class Kind { Number, Text, Binary, Rated };
    enum class Then { NextInsert, Retry, Drop };
    struct Case {
        const char* name;
        Kind kind;
        int32_t burst;
        std::size_t bound;  // values held at most; 0: the default
        Then then;
    } const cases[] = {
        {"number, next insert", Kind::Number, 1100, 0, Then::NextInsert},
        {"number, retry", Kind::Number, 1100, 0, Then::Retry},
        {"number, half the ring more", Kind::Number, 1536, 0, Then::NextInsert},
        {"text", Kind::Text, 1100, 0, Then::Retry},
        {"binary", Kind::Binary, 1100, 0, Then::NextInsert},
        {"fixed rate", Kind::Rated, 1100, 0, Then::Retry},
        {"bounded", Kind::Number, 1100, 20, Then::Retry},
        {"dropped", Kind::Number, 1100, 0, Then::Drop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InsertHold::setLimitsForTesting(c.bound, 0);
        TempDir tmp;
        Database engine = init("");
        std::shared_ptr<Corvanta> db = openCorvanta((tmp / "db").string(), tmp / "files", "FILE_SYNC=no;");
        db->setKeepTimes(3600, 0, 0, 0);
        ColumnOptions options = stored(StorageGroup::Short);
        DataType type = DataType::Int32;
        if (c.kind == Kind::Rated) {
            options.columnType = ColumnType::Middle;
            options.samplingRate = 1;
        }
        if (c.kind == Kind::Text) type = DataType::String;
        if (c.kind == Kind::Binary) type = DataType::Binary;
        Column column = db->createColumn("a", type, 0, options);
        std::vector<int32_t> accepted;
        int refused = 0;
        auto insert = [&](int32_t k) {
            const time::QuorTime at(T + k * S);
            const std::string text = "v" + std::to_string(k);
            try {
                switch (c.kind) {
                case Kind::Number: column.insertSingleValue(&k, at); break;
                case Kind::Text: column.insertSingleValue(text.c_str(), at); break;
                case Kind::Binary: column.insertSingleValue(&k, sizeof k, at); break;
                case Kind::Rated: column.insertMultipleValues(&k, 1, at); break;
                }
                accepted.push_back(k);
            } catch (const QuorDbException& e) {
                EXPECT_EQ(e.getDbErrno(), InsertHold::SYNC_SLOTS_FULL);
                ++refused;
            }
        };
        for (int32_t k = 0; k < c.burst; ++k) insert(k);
        ASSERT_TRUE(column.holdsValues());
        const std::size_t held = column.info().held.heldValues();
        EXPECT_EQ(refused, c.bound == 0 ? 0 : c.burst - static_cast<int>(accepted.size()));
        if (c.bound != 0) {
            EXPECT_EQ(held, c.bound);
        }
        EXPECT_GE(held, static_cast<std::size_t>(c.burst - 1024 - refused));
        // Not written while held, whatever the engine says of what it has.
        EXPECT_LE(column.writtenUntil()->nanoseconds(), column.info().held.oldestTime());

        std::size_t dropped = 0;
        if (c.then == Then::Drop) {
            const HeldDrop drop = column.dropHeld();
            dropped = drop.values;
            EXPECT_EQ(drop.values, held);
            EXPECT_EQ(drop.engineError, InsertHold::SYNC_SLOTS_FULL);
            EXPECT_EQ(column.dropHeld().values, 0u);
        }
        // A pass writes about ten old intervals of a column.
        for (int pass = 0; pass < 200 && column.holdsValues(); ++pass) {
            db->syncColumnDataToStorage();
            if (c.then == Then::NextInsert) {
                insert(c.burst + pass);
            } else {
                column.retryHeld();
            }
        }
        EXPECT_FALSE(column.holdsValues());
        EXPECT_EQ(column.dropHeld().values, 0u);

        ColumnValueList read =
            column.getValuesInTimeRange(time::QuorTime(T), time::QuorTime(T + (c.burst + 100) * S), true, 1 << 26);
        std::vector<int32_t> got;
        for (const ColumnValue& v : read.values) {
            int32_t k = -1;
            if (c.kind == Kind::Text)
                k = std::stoi(std::string(static_cast<const char*>(v.data) + 1));
            else
                std::memcpy(&k, v.data, sizeof k);
            EXPECT_EQ(v.time.nanoseconds(), T + k * S) << k;
            got.push_back(k);
        }
        std::vector<int32_t> expected = accepted;
        if (dropped != 0) {
            // The values held were the newest of the burst.
            const auto firstDropped = std::find(expected.begin(), expected.end(), c.burst - static_cast<int32_t>(dropped));
            expected.erase(firstDropped, expected.begin() + (c.burst - refused));
        }
        EXPECT_EQ(got, expected);
    }
    InsertHold::setLimitsForTesting(0, 0);
}

// Values given while another thread hands the held ones over (a window callback inserting on its
// source's thread while its component's thread retries) queue behind them: with the
// synchronisation running beside both, every value is stored once, in the order given.
TEST(SynchronisationBehind, ValuesGivenWhileAnotherThreadHandsHeldOnesOverQueueBehindThem) {
    constexpr int64_t T = 1000000000000000000;  // 2001-09-09
    constexpr int64_t S = 1'000'000'000;
    constexpr int32_t BURST = 1500;
    TempDir tmp;
    Database engine = init("");
    std::shared_ptr<Corvanta> db = openCorvanta((tmp / "db").string(), tmp / "files", "FILE_SYNC=no;");
    db->setKeepTimes(3600, 0, 0, 0);
    Column column = db->createColumn("a", DataType::Int32, 0, stored(StorageGroup::Short));
    std::atomic<bool> done{false};
    std::thread retrying([&] {
        while (!done.load()) {
            column.retryHeld();
            std::this_thread::yield();
        }
    });
    std::thread synchronising([&] {
        while (!done.load()) {
            db->syncColumnDataToStorage();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (int32_t k = 0; k < BURST; ++k)
        ASSERT_NO_THROW(column.insertSingleValue(&k, time::QuorTime(T + k * S))) << k;
    for (int i = 0; i < 2000 && column.holdsValues(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done = true;
    retrying.join();
    synchronising.join();
    EXPECT_FALSE(column.holdsValues());
    EXPECT_EQ(column.dropHeld().values, 0u);
    ColumnValueList read = column.getValuesInTimeRange(time::QuorTime(T), time::QuorTime(T + BURST * S), true, 1 << 26);
    ASSERT_EQ(read.values.size(), static_cast<std::size_t>(BURST));
    for (int32_t k = 0; k < BURST; ++k) {
        int32_t v = -1;
        std::memcpy(&v, read.values[k].data, sizeof v);
        ASSERT_EQ(v, k);
        ASSERT_EQ(read.values[k].time.nanoseconds(), T + k * S);
    }
}

// A synchronisation that failed leaves its intervals to be written later: once the obstacle is
// gone the next one succeeds, and a reopened database reads every value from storage.
TEST_F(Maintenance, FailedSynchronisationLosesNothing) {
    constexpr int64_t T = 1000000000000000000;  // 2001-09-09
    constexpr int64_t MINUTE = 60'000'000'000;
    Column a = db_->createColumn("a", DataType::Int32, 0, stored(StorageGroup::Middle));
    for (int32_t k = 0; k < 4; ++k) a.insertSingleValue(&k, time::QuorTime(T + k * MINUTE));
    std::ofstream(tmp_ / "db" / "2001") << "not a directory";
    EXPECT_THROW(db_->syncColumnDataToStorage(), QuorDbException);
    fs::remove(tmp_ / "db" / "2001");
    EXPECT_NO_THROW(db_->syncColumnDataToStorage());
    reopen();
    Column again = db_->createColumn("a", DataType::Int32, 0, stored(StorageGroup::Middle));
    ColumnValueList read = again.getValuesInTimeRange(time::QuorTime(1), time::QuorTime(T + 10 * MINUTE), true, 1 << 20);
    std::vector<int64_t> times;
    for (const ColumnValue& v : read.values) times.push_back(v.time.nanoseconds());
    EXPECT_EQ(times, (std::vector<int64_t>{T, T + MINUTE, T + 2 * MINUTE, T + 3 * MINUTE}));
}

// One column per storage group holds values of several ages on the engine's fixed test clock;
// after a deletion the database is reopened, so that what is read back comes from storage
// alone. Each value is its own age in minutes.
TEST(StoredDataDeletion, EachGroupLosesWhatIsOlderThanItsKeepTime) {
    constexpr int64_t NOW_S = 31532400;  // the engine's clock under DBG_TEST_1, 1970-12-31 23:00 UTC
    const std::vector<int32_t> ages = {200000, 1000, 61, 59, 5};
    const StorageGroup groups[] = {StorageGroup::Short, StorageGroup::Middle, StorageGroup::Long};
    using Ages = std::vector<int32_t>;
    struct Case {
        int64_t keep[3];  // minutes: Short, Middle, Long
        Ages left[3];
    } cases[] = {
        {{0, 0, 0}, {ages, ages, ages}},
        {{60, 600, 100000}, {{59, 5}, {61, 59, 5}, {1000, 61, 59, 5}}},
        // 0 or less keeps everything, and so does a keep time reaching before 1970.
        {{-5, 60, 1000000}, {ages, {59, 5}, ages}},
        {{INT64_MAX, 0, 1}, {ages, ages, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.keep[0]) + " " + std::to_string(c.keep[1]) + " " + std::to_string(c.keep[2]));
        TempDir tmp;
        Database engine = init("");
        auto open = [&] {
            auto db = openCorvanta((tmp / "db").string(), tmp / "files", "DBG_TEST_1=Y;");
            db->setKeepTimes(3600, 0, 0, 0);
            return db;
        };
        auto column = [&](Corvanta& db, int g) {
            return db.createColumn("c" + std::to_string(g), DataType::Int32, 0, stored(groups[g]));
        };
        {
            std::shared_ptr<Corvanta> db = open();
            for (int g = 0; g < 3; ++g) {
                Column col = column(*db, g);
                for (int32_t age : ages)
                    col.insertSingleValue(&age, time::QuorTime((NOW_S - int64_t{age} * 60) * 1'000'000'000));
            }
            db->syncColumnDataToStorage();
            db->setKeepTimes(3600, c.keep[0], c.keep[1], c.keep[2]);
            db->deleteOldColumnDataFromStorage();
        }
        std::shared_ptr<Corvanta> db = open();
        for (int g = 0; g < 3; ++g) {
            ColumnValueList read = column(*db, g).getValuesInTimeRange(
                time::QuorTime(1), time::QuorTime(NOW_S * 1'000'000'000), true, 1 << 20);
            Ages left;
            for (const ColumnValue& v : read.values) {
                int32_t age = 0;
                std::memcpy(&age, v.data, sizeof age);
                EXPECT_EQ(v.time.nanoseconds(), (NOW_S - int64_t{age} * 60) * 1'000'000'000);
                left.push_back(age);
            }
            EXPECT_EQ(left, c.left[g]) << toString(groups[g]);
        }
    }
}

// The maintenance lock handed out: held by the caller, recursive for its own thread (a
// system-dictionary transaction and a column creation go on inside it), and excluding every
// other thread until released.
TEST_F(Maintenance, LockMaintenanceExcludesOtherThreads) {
    std::unique_lock<std::recursive_mutex> held = db_->lockMaintenance();
    ASSERT_TRUE(held.owns_lock());
    {
        SysdicTransaction transaction = db_->openSysdicTransaction();
        db_->createColumn("m/1/x", DataType::Double, 0, ColumnOptions{});
        transaction.commit();
    }
    auto tryFromOtherThread = [&] {
        bool got = false;
        std::thread([&] {
            std::unique_lock<std::recursive_mutex> other(*held.mutex(), std::try_to_lock);
            got = other.owns_lock();
        }).join();
        return got;
    };
    EXPECT_FALSE(tryFromOtherThread());
    held.unlock();
    EXPECT_TRUE(tryFromOtherThread());
}

}  // namespace
}  // namespace quor::core::db
