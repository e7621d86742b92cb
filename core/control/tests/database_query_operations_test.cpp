// SQL queries through the control service: each kind of text (the core's column list, the
// engine's alias list, SELECT, statements), units, empty cells and statistics rows, time-outs,
// and the engine's errors answered inside the response; and the request's JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>

#include "component_instance.h"
#include "component_out_port.h"
#include "control_fixture.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::ControlTest;

constexpr int64_t T = 1717200000000000000;
constexpr int64_t S = 1000000000;

class Queries : public ControlTest {
protected:
    // The answer of one text with a time-out in seconds, as JSON; status in *status.
    json query(const std::string& text, int32_t seconds = 10, const std::string& unit = "nanosecond",
               int32_t omit = 0, int32_t* status = nullptr) {
        DatabaseQueryRequest request;
        request.query = text;
        request.timeout = seconds;
        request.timestampUnit = unit;
        request.omitOption = omit;
        auto answer = control_->execDatabaseQuery(request, time::QuorTime(int64_t{seconds} * S));
        if (status != nullptr) *status = answer.status;
        else EXPECT_EQ(answer.status, 200) << text;
        return answer.payload;
    }
    db::Column column(fw::ComponentInstance& instance, std::size_t port, const std::string& name,
                      db::DataType type) {
        return instance.getOutPort(port).createColumn(name, static_cast<uint8_t>(type), 0, {});
    }
    static std::vector<std::string> sorted(std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Queries, ColumnListWithoutInstances) {
    json answer = query("QUOR_SHOW COLUMNLIST");
    EXPECT_EQ(answer.dump(),
              R"({"query":"QUOR_SHOW COLUMNLIST","result":{"record_columns":[],"records":[]},)"
              R"("success":true,"timestamp_unit":"nanosecond"})");
}

// Every out-port column of every instance but the built-in and query ones; never the status
// port's.
TEST_F(Queries, ColumnListOfTheCore) {
    auto source = create("src");
    source->setName("source");
    column(*source, 1, "a", db::DataType::Double);
    column(*source, 2, "b", db::DataType::Int32);
    column(*source, 0, "status", db::DataType::Int32);  // the status port's: never listed
    auto other = create("other");
    column(*other, 1, "c", db::DataType::Bool);
    for (const char* skipped : {"coreinternal", "my-coredbquery-1"}) {
        auto instance = create(skipped);
        column(*instance, 1, "hidden", db::DataType::Double);
    }
    json answer = query("  quor_show\tcolumnlist ; ");
    ASSERT_TRUE(answer["success"]) << answer.dump();
    ASSERT_EQ(answer["result"].size(), 1u) << answer.dump();
    EXPECT_EQ(sorted(answer["result"]["columns"].get<std::vector<std::string>>()),
              (std::vector<std::string>{"other:c", "source:a", "source:b"}));
}

TEST_F(Queries, AliasListAndStatements) {
    auto source = create("src");
    source->setName("source");
    column(*source, 1, "a", db::DataType::Double);
    // A column has one alias: "source:b" gives way to "extra".
    db::Column b = column(*source, 1, "b", db::DataType::Double);
    const std::string statement = "ALIAS \"" + b.name() + "\" AS extra";
    json made = query(statement);
    EXPECT_EQ(made["query"], statement);
    EXPECT_EQ(made["success"], true);
    EXPECT_EQ(made["result"].dump(), R"({"record_columns":[],"records":[]})");
    json listed = query("show alias order by alias_name", 10, "Second");
    EXPECT_EQ(listed["timestamp_unit"], "second");
    EXPECT_EQ(listed["result"]["columns"], (json{"extra", "source:a"}));
}

// Rows of a SELECT: values by type, units, null cells by the omit option, the statistics row.
class SelectQueries : public Queries {
protected:
    void SetUp() override {
        Queries::SetUp();
        auto source = create("src");
        a_.emplace(column(*source, 1, "a", db::DataType::Double));
        b_.emplace(column(*source, 1, "b", db::DataType::Int32));
        for (int k = 0; k < 3; ++k) {
            double v = k * 0.5;
            a_->insertSingleValue(&v, time::QuorTime(T + k * S));
        }
        int32_t w = -7;
        b_->insertSingleValue(&w, time::QuorTime(T + 2 * S));
    }
    std::string selectBoth() const {
        return "SELECT \"" + a_->name() + "\", \"" + b_->name() + "\" FROM cvdb WHERE _ts >= " + std::to_string(T + S);
    }
    std::optional<db::Column> a_, b_;
};

TEST_F(SelectQueries, RowsAndNullCells) {
    struct Case {
        int32_t omit;
        const char* unit;
        const char* records;
    } cases[] = {
        // Empty cells left out.
        {0, "millisecond",
         R"([{"data":[{"data_array":1,"data_type":"double","name":"A","value":0.5}],"record_type":"D","timestamp":1717200001000,"window_id":0},)"
         R"({"data":[{"data_array":1,"data_type":"double","name":"A","value":1.0},{"data_array":1,"data_type":"int32","name":"B","value":-7}],"record_type":"D","timestamp":1717200002000,"window_id":0}])"},
        // Empty cells kept as null.
        {1, "second",
         R"([{"data":[{"data_array":1,"data_type":"double","name":"A","value":0.5},{"data_array":1,"data_type":"int32","name":"B","value":null}],"record_type":"D","timestamp":1717200001,"window_id":0},)"
         R"({"data":[{"data_array":1,"data_type":"double","name":"A","value":1.0},{"data_array":1,"data_type":"int32","name":"B","value":-7}],"record_type":"D","timestamp":1717200002,"window_id":0}])"},
    };
    for (const Case& c : cases) {
        json answer = query(selectBoth(), 10, c.unit, c.omit);
        ASSERT_TRUE(answer["success"]) << answer.dump();
        EXPECT_EQ(answer["timestamp_unit"], c.unit);
        // The engine labels result columns by the quoted names of the text; "A" and "B" stand
        // for them here.
        json& rows = answer["result"]["records"];
        const auto label = [&](const json& name) {
            return name == "\"" + a_->name() + "\"" ? "A" : name == "\"" + b_->name() + "\"" ? "B" : "?";
        };
        for (json& row : rows)
            for (json& cell : row["data"]) cell["name"] = label(cell["name"]);
        const std::string records = rows.dump();
        EXPECT_EQ(records, c.records) << c.omit;
        ASSERT_EQ(answer["result"]["record_columns"].size(), 2u);
        EXPECT_EQ(answer["result"]["record_columns"][1]["data_type"], "int32");
        EXPECT_EQ(answer["result"]["record_columns"][1]["data_array"], 1);
    }
}

TEST_F(SelectQueries, StatisticsRowIsWrittenAsS) {
    json answer = query("select _ts, COUNT(*) from cvdb where _ts < " + std::to_string(T + 2 * S), 10, "bogus");
    ASSERT_TRUE(answer["success"]) << answer.dump();
    EXPECT_EQ(answer["timestamp_unit"], "nanosecond");
    std::string kinds;
    for (const json& record : answer["result"]["records"]) kinds += record["record_type"].get<std::string>();
    EXPECT_EQ(kinds, "DDS");
    EXPECT_EQ(answer["result"]["records"].back()["data"][1]["value"], 2);
    EXPECT_EQ(answer["result"]["record_columns"].dump(),
              R"x([{"data_array":1,"data_type":"uint64","name":"_ts"},{"data_array":1,"data_type":"int64","name":"COUNT(*)"}])x");
}

// A time-out of 0, or a negative one, cancels at the first check, before the cursor opens.
TEST_F(SelectQueries, TimeoutAnswersQueryTimeout) {
    const std::string longQuery = "SELECT COUNT(*) FROM cvdb GROUP BY TUMBLING(1, nsec) HAVING COUNT(*) > 5";
    for (int64_t timeout : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
        DatabaseQueryRequest request;
        request.query = longQuery;
        auto answer = control_->execDatabaseQuery(request, time::QuorTime(timeout));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(json(answer.payload).dump(),
                  R"({"error":{"code":"QUERY_TIMEOUT","message":"Query processing timed out"},"query":")" +
                      longQuery + R"(","success":false,"timestamp_unit":"nanosecond"})")
            << timeout;
    }
}

// A change waits for a query's compile and cursor, not for its rows: with the control lock held
// over the rows, a change (and, the lock letting a waiting change go first, every later query and
// read of another client) waited for a costly answer's whole read, here the query's time-out.
TEST_F(SelectQueries, AChangeWaitsForNoQuerysRows) {
    control_->setTestPauseForTesting([](std::chrono::seconds) {});
    const std::string longQuery = "SELECT COUNT(*) FROM cvdb GROUP BY TUMBLING(1, nsec) HAVING COUNT(*) > 5";
    for (const int32_t seconds : {3, 6}) {
        std::thread reader([&] {
            json answer = query(longQuery, seconds);
            EXPECT_EQ(answer["error"]["code"], "QUERY_TIMEOUT") << answer.dump();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(control_->test(4).status, 200);  // the exclusive lock, as every change takes it
        const auto waited = std::chrono::steady_clock::now() - began;
        reader.join();
        EXPECT_LT(waited, std::chrono::seconds(seconds) / 2) << "a query of " << seconds << " s";
    }
}

TEST_F(Queries, EngineErrorsAnsweredInTheResponse) {
    json syntax = query("SELECT FROM WHERE");
    EXPECT_FALSE(syntax["success"]);
    EXPECT_FALSE(syntax.contains("result"));
    EXPECT_EQ(syntax["error"]["code"], "SYNTAX_ERROR");
    const std::string message = syntax["error"]["message"];
    EXPECT_NE(message.find("171001"), std::string::npos) << message;
    EXPECT_EQ(message.find(" [[ "), std::string::npos) << message;

    // Any other engine error: the core's message with the engine's text inside " [[ ", " ]]".
    json unknown = query("SELECT nosuchcolumn FROM cvdb");
    EXPECT_EQ(unknown["error"]["code"], "DB_ERROR");
    const std::string text = unknown["error"]["message"];
    const std::string head = "Error[200001c]: query error:failed to open cursor [[ ";
    ASSERT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_GT(text.size(), head.size() + 3) << "the engine's text is missing: " << text;
    EXPECT_EQ(text.substr(text.size() - 3), " ]]");
}

// The first row divides by a stored 0.0 after the cursor has opened. Closing the cursor clears
// the engine's error texts, so they are read before the executer goes.
TEST_F(SelectQueries, FailureAfterTheCursorOpenedKeepsTheEnginesText) {
    json answer = query("SELECT 1 / \"" + a_->name() + "\" FROM cvdb");
    EXPECT_EQ(answer["error"]["code"], "DB_ERROR");
    const std::string text = answer["error"]["message"];
    EXPECT_EQ(text.substr(0, 55), "Error[200001c]: query error:failed to fetch cursor [[ E") << text;
    EXPECT_NE(text.find("149002"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 3), " ]]");
}

TEST(QueryRecords, RequestFromJson) {
    struct Case {
        const char* body;
        const char* read;  // "query|timeout|unit|omit", or the error
    } cases[] = {
        {R"({"query": "SELECT 1"})", "SELECT 1|0|nanosecond|0"},
        {R"({"query": "q", "timeout": 30, "timestamp_unit": "second", "omit_option": 2})", "q|30|second|2"},
        {R"({"query": "q", "timeout": true})", "q|1|nanosecond|0"},
        {R"({"query": "q", "timeout": false})", "q|0|nanosecond|0"},
        {R"({"query": "q", "timeout": 2.0})", "q|2|nanosecond|0"},
        {R"({"query": "q", "timeout": -3})", "q|-3|nanosecond|0"},
        {R"({"query": "q", "timeout": "3"})", "type_error"},
        {R"({"query": "q", "timeout": null})", "type_error"},
        {R"({"query": "q", "timeout": 4294967296})", "143 timeout"},
        {R"({"query": "q", "omit_option": "1"})", "type_error"},
        {R"({"query": 1})", "type_error"},
        {R"({"timeout": 1})", "out_of_range"},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            DatabaseQueryRequest r = json::parse(c.body).get<DatabaseQueryRequest>();
            got = r.query + "|" + std::to_string(r.timeout) + "|" + r.timestampUnit + "|" + std::to_string(r.omitOption);
        } catch (const json::type_error&) {
            got = "type_error";
        } catch (const json::out_of_range&) {
            got = "out_of_range";
        } catch (const CoreInterfaceException& e) {
            got = std::to_string(static_cast<int>(e.getErrorId())) + " " + e.getArgs().at(0);
        }
        EXPECT_EQ(got, c.read) << c.body;
    }
}

// A cell reported with an array size above 1 is an array; a result with names answers
// "columns" alone.
TEST(QueryRecords, CellsAndResultsAsJson) {
    double values[2] = {1.5, -2.0};
    db::QueryRecordData cell;
    cell.name = "v";
    cell.dataType = db::DataType::Double;
    cell.arraySize = 2;
    cell.bytes.assign(reinterpret_cast<uint8_t*>(values), reinterpret_cast<uint8_t*>(values) + sizeof values);
    cell.size = sizeof values;
    EXPECT_EQ(json(DatabaseQueryRecordData(std::move(cell))).dump(),
              R"({"data_array":2,"data_type":"double","name":"v","value":[1.5,-2.0]})");

    db::QueryRecordData null;
    null.name = "n";
    null.dataType = db::DataType::Int8;
    null.null = true;
    EXPECT_EQ(json(DatabaseQueryRecordData(std::move(null))).dump(),
              R"({"data_array":1,"data_type":"int8","name":"n","value":null})");

    // Names from components may hold any bytes; the answer is still JSON text.
    db::QueryRecordData odd;
    odd.name = "t\xff";
    odd.dataType = db::DataType::Int8;
    odd.null = true;
    EXPECT_EQ(json(DatabaseQueryRecordData(std::move(odd))).dump(),
              "{\"data_array\":1,\"data_type\":\"int8\",\"name\":\"t\xef\xbf\xbd\",\"value\":null}");

    DatabaseQueryResult result;
    result.records.push_back(DatabaseQueryRecord{5, 2, 'X', {}});
    EXPECT_EQ(json(result).dump(),
              R"({"record_columns":[],"records":[{"data":[],"record_type":"D","timestamp":5,"window_id":2}]})");
    result.columnNames = {"a:b"};
    EXPECT_EQ(json(result).dump(), R"({"columns":["a:b"]})");
}

}  // namespace
}  // namespace quor::core::interface
