// The stored-value routes as a client sees them over 127.0.0.1 (curl): a running instance of the
// value writer (tests/plugins/value_writer_plugin.c) stores two values in a column of every data
// type; its out-port, the in-port behind a flowlink and the flowlink itself answer their column
// lists and newest values byte for byte, the query selects by pattern and types, and every
// refusal of the routes' table is answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "interface_fixture.h"
#include "route_test_support.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::HttpAnswer;
using testing::isApiError;

const std::string WRITER_TYPE_ID = "5c0e1a2b-3d4f-4a6b-8c9d-0e1f2a3b4c60";

// The time of the newest values: whole seconds, so that every digit of the answer is known.
const uint64_t NEWEST = 1'765'000'000'000'000'000ULL;

class ValueRoutes : public testing::InterfaceTest {
protected:
    void SetUp() override {
        InterfaceTest::SetUp();
        testing::registerTestComponents(*framework_, QUOR_CORE_VALUE_PLUGIN_DIR, tmp_ / "quor_config.json");
        interface_->start();
        ASSERT_EQ(call("PUT", "/components/w", R"({"baseid": ")" + WRITER_TYPE_ID +
                                                   R"(", "name": "writer", "parameter": ")" +
                                                   std::to_string(NEWEST) + R"("})")
                      .status,
                  201);
        ASSERT_EQ(call("PUT", "/components/d", R"({"baseid": ")" + testing::FULL_TYPE_ID +
                                                   R"(", "name": "reader", "parameter": {}})")
                      .status,
                  201);
        ASSERT_EQ(call("PUT", "/flowlinks/f", R"({"source": {"id": "w", "port": 1}, "destination": {"id": "d", "port": 1}})")
                      .status,
                  201);
    }
    HttpAnswer call(const std::string& method, const std::string& path,
                    const std::optional<std::string>& body = std::nullopt) {
        return testing::call(interface_->port, method, path, body);
    }
    json get(const std::string& path) {
        HttpAnswer answer = call("GET", path);
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
        EXPECT_EQ(answer.header("content-type"), "application/json") << path;
        return json::parse(answer.body, nullptr, false);
    }
    // Starts the writer and waits until its last column holds its value: the columns are
    // written in order, so then every one is.
    void startWriter() {
        HttpAnswer started = call("PUT", "/components/w/start", "");
        ASSERT_EQ(started.status, 204) << started.body;
        ASSERT_TRUE(testing::eventually([&] {
            ValueInfo last = control_->getOutportValue("w", 1, "", "double_array", "").payload;
            if (!last.data.empty() && !last.data[0].value.is_null()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
        }));
    }
    static std::vector<std::string> sortedWords(const std::string& text) {
        std::vector<std::string> words;
        std::istringstream in(text);
        for (std::string word; in >> word;) words.push_back(word);
        std::sort(words.begin(), words.end());
        return words;
    }
    // The column names of a "/data/value" answer, in order.
    static std::string namesOf(const json& answer) {
        std::string names;
        if (answer.contains("data") && answer["data"].is_array())
            for (const json& entry : answer["data"]) names += (names.empty() ? "" : " ") + entry.value("name", "?");
        return names;
    }
};

// Every written column holds its newer value, converted by type; a time stamp or a status
// record has no JSON form and answers an empty object, as the service's value converter writes
// every type it does not convert. The file reference's stored name is made by the store: "%" stands for it.
const std::string NEWEST_VALUES =
    R"({
  "data": [
    {
      "column_type": "low",
      "data_type": "bool",
      "name": "bool",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": true
    },
    {
      "column_type": "low",
      "data_type": "int8",
      "name": "int8",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": -8
    },
    {
      "column_type": "low",
      "data_type": "int16",
      "name": "int16",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": -1600
    },
    {
      "column_type": "low",
      "data_type": "int32",
      "name": "int32",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": -320000
    },
    {
      "column_type": "low",
      "data_type": "int64",
      "name": "int64",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": -6400000000000
    },
    {
      "column_type": "low",
      "data_type": "uint8",
      "name": "uint8",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": 200
    },
    {
      "column_type": "low",
      "data_type": "uint16",
      "name": "uint16",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": 60000
    },
    {
      "column_type": "low",
      "data_type": "uint32",
      "name": "uint32",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": 4000000000
    },
    {
      "column_type": "low",
      "data_type": "uint64",
      "name": "uint64",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": 18000000000000000000
    },
    {
      "column_type": "low",
      "data_type": "float",
      "name": "float",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": 1.5
    },
    {
      "column_type": "low",
      "data_type": "double",
      "name": "double",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": -2.25
    },
    {
      "column_type": "low",
      "data_type": "timestamp",
      "name": "timestamp",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": {}
    },
    {
      "column_type": "low",
      "data_type": "string",
      "name": "string",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": "grüß \"quoted\""
    },
    {
      "column_type": "low",
      "data_type": "binary",
      "name": "binary",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": "AP8QIA=="
    },
    {
      "column_type": "low",
      "data_type": "file",
      "name": "file",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": {
        "begin": 1764999999999999000,
        "end": 1765000000000000000,
        "file_size": 8,
        "filename": "out.csv",
        "media_type": "text/csv",
        "url": "/filetypedata/%?media_type=text/csv"
      }
    },
    {
      "column_type": "low",
      "data_type": "componentstatus",
      "name": "componentstatus",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": {}
    },
    {
      "column_type": "low",
      "data_array": 3,
      "data_type": "int16",
      "name": "int16_array",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": [
        1,
        -2,
        3
      ]
    },
    {
      "column_type": "middle",
      "data_type": "double",
      "name": "sampled",
      "sampling_rate": 10.0,
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": 8.0
    },
    {
      "column_type": "low",
      "data_array": 2,
      "data_type": "double",
      "name": "double_array",
      "source": "writer",
      "timestamp": 1765000000000000000,
      "value": [
        0.5,
        -0.5
      ]
    },
    {
      "column_type": "low",
      "data_type": "double",
      "name": "never",
      "source": "writer",
      "timestamp": 0,
      "value": null
    }
  ],
  "id": "w",
  "name": "writer"
})";

TEST_F(ValueRoutes, NewestValueOfEveryDataType) {
    // Columns are made when the writer prepares: none yet.
    const std::string noColumns = "{\n  \"data\": null,\n  \"id\": \"w\",\n  \"name\": \"writer\"\n}";
    EXPECT_EQ(call("GET", "/components/w/outport/1/data").body, noColumns);
    EXPECT_EQ(call("GET", "/components/w/outport/1/data/value").body, noColumns);
    startWriter();

    HttpAnswer answer = call("GET", "/components/w/outport/1/data/value");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    std::smatch stored;
    ASSERT_TRUE(std::regex_search(answer.body, stored, std::regex("/filetypedata/([^?\"]+)\\?"))) << answer.body;
    std::string expected = NEWEST_VALUES;
    expected.replace(expected.find('%'), 1, stored[1].str());
    EXPECT_EQ(answer.body, expected);

    // The file reference leads to the stored file, served with its media type.
    HttpAnswer file = call("GET", "/filetypedata/" + stored[1].str() + "?media_type=text/csv");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.header("content-type"), "text/csv");
    EXPECT_EQ(file.body, "a,b\n1,2\n");

    // The column list holds the same descriptions without values.
    json values = json::parse(answer.body);
    json columns = values;
    for (json& entry : columns["data"]) {
        entry.erase("timestamp");
        entry.erase("value");
    }
    HttpAnswer list = call("GET", "/components/w/outport/1/data");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.header("content-type"), "application/json");
    EXPECT_EQ(list.body, dumpAnswer(columns));

    // Through the flowlink: the same columns; "name" is the source's name for values and the
    // flowlink's id for the column list.
    json through = get("/flowlinks/f/data/value");
    EXPECT_EQ(through["id"], "f");
    EXPECT_EQ(through["name"], "writer");
    EXPECT_EQ(through["data"], values["data"]);
    json throughColumns = get("/flowlinks/f/data");
    EXPECT_EQ(throughColumns["id"], "f");
    EXPECT_EQ(throughColumns["name"], "f");
    EXPECT_EQ(throughColumns["data"], columns["data"]);

    // At the in-port behind it: the same entries, in the in-port's own order.
    auto byName = [](json list) {
        std::sort(list.begin(), list.end(),
                  [](const json& a, const json& b) { return a.value("name", "") < b.value("name", ""); });
        return list;
    };
    json received = get("/components/d/inport/1/data/value");
    EXPECT_EQ(received["id"], "d");
    EXPECT_EQ(received["name"], "reader");
    EXPECT_EQ(byName(received["data"]), byName(values["data"]));
    json receivedColumns = get("/components/d/inport/1/data");
    EXPECT_EQ(receivedColumns["id"], "d");
    EXPECT_EQ(byName(receivedColumns["data"]), byName(columns["data"]));

    // The status port has columns of its own.
    EXPECT_NE(namesOf(get("/components/w/outport/0/data")).find("errors"), std::string::npos);
}

TEST_F(ValueRoutes, SelectedByPatternAndTypes) {
    startWriter();
    const std::string all = namesOf(get("/components/w/outport/1/data/value"));
    const struct {
        std::string query;
        std::string names;
    } cases[] = {
        {"", all},
        {"?pattern=&types=", all},  // empty texts take every column
        {"?types=INT32,double", "int32 double sampled double_array never"},
        {"?types=int32%20double", "int32 double sampled double_array never"},
        {"?types=int32|DOUBLE", "int32 double sampled double_array never"},
        {"?types=int16&types=double", "int16 int16_array"},  // the first value counts
        {"?pattern=int16", "int16"},                          // the whole name must match
        {"?pattern=int", ""},
        {"?pattern=.*_array", "int16_array double_array"},
        {"?pattern=u%3Fint8&types=uint8", "uint8"},
        {"?types=nosuch", ""},
        {"?pattern=gr%C3%BC.*", ""},
    };
    for (const auto& c : cases) {
        for (const std::string path : {"/components/w/outport/1/data/value", "/flowlinks/f/data/value"}) {
            json answer = get(path + c.query);
            EXPECT_EQ(namesOf(answer), c.names) << path << c.query;
            // No column at all: "data" is null.
            if (c.names.empty()) {
                EXPECT_TRUE(answer["data"].is_null()) << path << c.query;
            }
        }
        json received = get("/components/d/inport/1/data/value" + c.query);
        EXPECT_EQ(sortedWords(namesOf(received)), sortedWords(c.names)) << "in-port" << c.query;
    }
}

TEST_F(ValueRoutes, Refusals) {
    using Args = std::optional<std::vector<std::string>>;
    const struct {
        std::string path;
        int status;
        ErrorId error;
        Args args;
    } cases[] = {
        {"/components/nobody/outport/1/data", 404, ErrorId::API_INSTANCE_NOT_FOUND, std::vector<std::string>{"nobody"}},
        {"/components/nobody/inport/1/data", 404, ErrorId::API_INSTANCE_NOT_FOUND, std::vector<std::string>{"nobody"}},
        {"/components/nobody/outport/1/data/value", 404, ErrorId::API_INSTANCE_NOT_FOUND,
         std::vector<std::string>{"nobody"}},
        {"/components/nobody/inport/1/data/value", 404, ErrorId::API_INSTANCE_NOT_FOUND,
         std::vector<std::string>{"nobody"}},
        {"/components/w/outport/2/data", 404, ErrorId::API_INSTANCE_LACKS_PORT, std::vector<std::string>{"w", "2"}},
        {"/components/w/outport/2/data/value", 404, ErrorId::API_INSTANCE_LACKS_PORT,
         std::vector<std::string>{"w", "2"}},
        {"/components/w/inport/1/data", 404, ErrorId::API_INSTANCE_LACKS_PORT, std::vector<std::string>{"w", "1"}},
        {"/components/d/inport/3/data/value", 404, ErrorId::API_INSTANCE_LACKS_PORT,
         std::vector<std::string>{"d", "3"}},
        {"/components/w/outport/256/data", 404, ErrorId::API_INSTANCE_LACKS_PORT, std::vector<std::string>{"w", "256"}},
        {"/components/d/inport/257/data/value", 404, ErrorId::API_INSTANCE_LACKS_PORT,
         std::vector<std::string>{"d", "257"}},
        {"/components/w/outport/4294967296/data/value", 500, ErrorId::API_UNKNOWN_ERROR,
         std::vector<std::string>{"stoi"}},
        {"/components/d/inport/99999999999/data", 500, ErrorId::API_UNKNOWN_ERROR, std::vector<std::string>{"stoi"}},
        // An unknown flowlink is "instance not found" on these routes.
        {"/flowlinks/nobody/data", 404, ErrorId::API_INSTANCE_NOT_FOUND, std::vector<std::string>{"nobody"}},
        {"/flowlinks/nobody/data/value", 404, ErrorId::API_INSTANCE_NOT_FOUND, std::vector<std::string>{"nobody"}},
        // A pattern that does not compile is the expression library's error.
        {"/components/w/outport/1/data/value?pattern=(", 500, ErrorId::API_UNKNOWN_ERROR, std::nullopt},
        {"/components/d/inport/1/data/value?pattern=(", 500, ErrorId::API_UNKNOWN_ERROR, std::nullopt},
        {"/flowlinks/f/data/value?pattern=(", 500, ErrorId::API_UNKNOWN_ERROR, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_TRUE(isApiError(call("GET", c.path), c.status, c.error, c.args)) << c.path;
    EXPECT_EQ(call("GET", "/components/w/outport/1/data/other").status, 404);
    EXPECT_EQ(call("GET", "/flowlinks/f/data/value/more").status, 404);
}

}  // namespace
}  // namespace quor::core::interface
