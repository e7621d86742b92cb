// The port setting routes as a client sees them over 127.0.0.1 (curl): out-port pattern
// settings and in-port settings replaced and read back byte for byte, every refusal of the
// routes' table, and no refused request changing a setting.
#include <gtest/gtest.h>

#include "interface_fixture.h"
#include "route_test_support.h"

namespace quor::core::interface {
namespace {

using testing::FULL_TYPE_ID;
using testing::HttpAnswer;
using testing::isApiError;

// Fixture that gives every test a started interface with two component instances made through the
// HTTP routes: "a", whose in-ports and out-ports the tests set and read, and "bare", which the
// refusal table uses as an instance without in-port 1. gtest builds a new fixture object and runs
// SetUp for each test, so the tests build on these two instances and not on each other's settings.
class PortRoutes : public testing::InterfaceTest {
protected:
    void SetUp() override {
        // gtest calls only the most derived SetUp, so the base class's preparation has to be
        // invoked here by hand, before interface_ is used.
        InterfaceTest::SetUp();
        // The interface must be running before the PUTs below, because they go over HTTP to its
        // port.
        interface_->start();
        // Through the route, so the status port gets the defaults a client's instance has.
        const std::string body = R"({"baseid": ")" + FULL_TYPE_ID + R"(", "name": "a", "parameter": {}})";
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // missing instance. The expected 201 says that the instance was newly created by this
        // request.
        ASSERT_EQ(call("PUT", "/components/a", body).status, 201);
        // Here the parameter is an empty string where "a" has a JSON object.
        ASSERT_EQ(call("PUT", "/components/bare", R"({"baseid": ")" + testing::BARE_TYPE_ID +
                                                      R"(", "name": "bare", "parameter": ""})")
                      .status,
                  201);
    }
    // Leaving out the body gives std::nullopt, as the GET calls do. That is a different value from
    // an empty string, which the refusal table passes as the body of a PUT that must fail to
    // parse.
    HttpAnswer call(const std::string& method, const std::string& path,
                    const std::optional<std::string>& body = std::nullopt) {
        // The qualification is needed: an unqualified call would find this member function itself.
        // The port is read from the interface at each request, so this works only after start().
        return testing::call(interface_->port, method, path, body);
    }
    // A success answer: status 200, JSON, and the body as expected.
    static void expectAnswer(const HttpAnswer& answer, const std::string& body) {
        // EXPECT rather than ASSERT lets one wrong answer report its status, type and body
        // together, and lets the test go on to its next request.
        EXPECT_EQ(answer.status, 200);
        // The comparison is exact, so a content type with a charset parameter added would fail.
        EXPECT_EQ(answer.header("content-type"), "application/json");
        // The text is compared, not the parsed JSON: member order, the two-space indent and the
        // lack of a newline at the end all count. Expected strings therefore have to be written
        // exactly as the server prints them.
        EXPECT_EQ(answer.body, body);
    }
};

// The defaults every instance's status port starts with.
const std::string STATUS_PORT_DEFAULTS =
    "{\n"
    "  \"pattern_settings\": [\n"
    "    {\n"
    "      \"file_index\": true,\n"
    "      \"storage_type\": \"long\",\n"
    "      \"target\": [\n"
    "        {\n"
    "          \"data_name\": \"errors\",\n"
    "          \"data_types\": null\n"
    "        }\n"
    "      ]\n"
    "    },\n"
    "    {\n"
    "      \"file_index\": false,\n"
    "      \"storage_type\": \"long\",\n"
    "      \"target\": [\n"
    "        {\n"
    "          \"data_name\": \".*\",\n"
    "          \"data_types\": null\n"
    "        }\n"
    "      ]\n"
    "    }\n"
    "  ]\n"
    "}";

// An empty list is printed as [] on one line, while a filled one is spread over several. This is
// both the answer of an out-port without settings and the answer after its settings were cleared.
const std::string NO_PATTERN_SETTINGS = "{\n  \"pattern_settings\": []\n}";

// Walks out-ports 1 and 0 through their states in order: initial settings, a replacement, the same
// text sent back, and clearing. Each step relies on the one before, so the requests can't be
// reordered freely.
TEST_F(PortRoutes, OutportSettingsReplacedAndRead) {
    expectAnswer(call("GET", "/components/a/outport/0"), STATUS_PORT_DEFAULTS);
    // Only the status port, number 0, is checked to start with patterns; out-port 1 of the same
    // instance starts with an empty list.
    expectAnswer(call("GET", "/components/a/outport/1"), NO_PATTERN_SETTINGS);

    // The expected text differs from the request in several places. The types sent as "DOUBLE",
    // "int32" come back in lower case as int32, double, so neither the spelling nor the order sent
    // is kept. The empty target {} becomes the pattern ".*" with null types. In the second setting
    // a missing target is null and a missing file_index is false. "Long" with a capital comes back
    // as "none", so storage types, unlike data types, are matched by case.
    const std::string settings =
        "{\n"
        "  \"pattern_settings\": [\n"
        "    {\n"
        "      \"conversion\": {\n"
        "        \"data_type\": \"double\",\n"
        "        \"expression\": \"x * 2\"\n"
        "      },\n"
        "      \"file_index\": true,\n"
        "      \"storage_type\": \"middle\",\n"
        "      \"target\": [\n"
        "        {\n"
        "          \"data_name\": \"temp.*\",\n"
        "          \"data_types\": [\n"
        "            \"int32\",\n"
        "            \"double\"\n"
        "          ]\n"
        "        },\n"
        "        {\n"
        "          \"data_name\": \".*\",\n"
        "          \"data_types\": null\n"
        "        }\n"
        "      ],\n"
        "      \"value_filter\": {\n"
        "        \"expression\": \"x > 0\"\n"
        "      }\n"
        "    },\n"
        "    {\n"
        "      \"file_index\": false,\n"
        "      \"storage_type\": \"none\",\n"
        "      \"target\": null\n"
        "    }\n"
        "  ]\n"
        "}";
    // Other members of the body are ignored; an unknown storage type is "none".
    HttpAnswer set = call("PUT", "/components/a/outport/1",
                          R"({"other": 1, "pattern_settings": [
                                {"target": [{"data_name": "temp.*", "data_types": ["DOUBLE", "int32"]}, {}],
                                 "storage_type": "middle", "conversion": {"data_type": "double", "expression": "x * 2"},
                                 "value_filter": {"expression": "x > 0"}, "file_index": true},
                                {"storage_type": "Long"}]})");
    // The answer to a PUT is the setting in its normalised form, not an echo of the request body.
    expectAnswer(set, settings);
    // A separate GET shows that the setting was stored, which the PUT's own answer can't prove.
    expectAnswer(call("GET", "/components/a/outport/1"), settings);
    // What a client read, sent back, changes nothing.
    expectAnswer(call("PUT", "/components/a/outport/1", settings), settings);
    // The status port is set like any other; port numbers may carry leading zeros.
    expectAnswer(call("PUT", "/components/a/outport/000", R"({"pattern_settings": []})"), NO_PATTERN_SETTINGS);
    // Reading through the plain number proves that 000 reached port 0. It also shows that a
    // cleared status port stays empty and doesn't fall back to its defaults.
    expectAnswer(call("GET", "/components/a/outport/0"), NO_PATTERN_SETTINGS);

    // A PUT replaces the whole list instead of merging into it: an empty list removes both
    // patterns set above.
    expectAnswer(call("PUT", "/components/a/outport/1", R"({"pattern_settings": []})"), NO_PATTERN_SETTINGS);
    expectAnswer(call("GET", "/components/a/outport/1"), NO_PATTERN_SETTINGS);
}

// Sets in-port 1 from the smallest body used here and in-port 2 from one that fills the optional
// parts, then checks that the second PUT left the first port alone.
TEST_F(PortRoutes, InportSettingReplacedAndRead) {
    // Without "window" the setting has the 1 s tumbling window.
    const std::string minimal =
        "{\n"
        "  \"column_data\": [\n"
        "    {\n"
        "      \"basic_statistics\": [],\n"
        "      \"ex1_statistics\": [],\n"
        "      \"ex2_statistics\": [],\n"
        "      \"raw_data\": true,\n"
        "      \"target\": [\n"
        "        {\n"
        "          \"data_name\": \".*\",\n"
        "          \"data_types\": null,\n"
        "          \"source_name\": \".*\"\n"
        "        }\n"
        "      ]\n"
        "    }\n"
        "  ],\n"
        "  \"column_order_output\": {\n"
        "    \"order_type\": \"DictAsc\"\n"
        "  },\n"
        "  \"delaytime\": 3000000000,\n"
        "  \"window\": {\n"
        "    \"time_span\": 1000000000,\n"
        "    \"window_type\": \"tumbling\"\n"
        "  }\n"
        "}";
    // One empty target is enough for a complete setting. The rest is filled in: ".*" for both
    // names, null types, raw_data true, empty statistics lists, order DictAsc and a delay of
    // 3000000000 ns, that is 3 s. No "event" member is printed when none was given.
    expectAnswer(call("PUT", "/components/a/inport/1", R"({"column_data": [{"target": [{}]}]})"), minimal);
    expectAnswer(call("GET", "/components/a/inport/1"), minimal);

    // Two things differ from the request besides layout: the statistics sent as mean, count come
    // back as count, mean, and the window's column, sent with a data_name alone, gains the source
    // ".*" and null types. The members of "window" depend on its type: value_change prints columns
    // and max_duration where tumbling prints time_span.
    const std::string full =
        "{\n"
        "  \"column_data\": [\n"
        "    {\n"
        "      \"basic_statistics\": [\n"
        "        \"count\",\n"
        "        \"mean\"\n"
        "      ],\n"
        "      \"ex1_statistics\": [],\n"
        "      \"ex2_statistics\": [],\n"
        "      \"raw_data\": false,\n"
        "      \"target\": [\n"
        "        {\n"
        "          \"data_name\": \"temp\",\n"
        "          \"data_types\": [\n"
        "            \"double\"\n"
        "          ],\n"
        "          \"source_name\": \"src.*\"\n"
        "        }\n"
        "      ]\n"
        "    }\n"
        "  ],\n"
        "  \"column_order_output\": {\n"
        "    \"order_type\": \"DictDesc\"\n"
        "  },\n"
        "  \"delaytime\": 500000000,\n"
        "  \"event\": {\n"
        "    \"data_name\": \"trigger\",\n"
        "    \"post_event_time\": 2000000000,\n"
        "    \"pre_event_time\": 1000000000,\n"
        "    \"source_name\": \"src\"\n"
        "  },\n"
        "  \"window\": {\n"
        "    \"columns\": {\n"
        "      \"data_name\": \"state\",\n"
        "      \"data_types\": null,\n"
        "      \"source_name\": \".*\"\n"
        "    },\n"
        "    \"max_duration\": 60000000000,\n"
        "    \"window_type\": \"value_change\"\n"
        "  }\n"
        "}";
    // The times are integers in nanoseconds: max_duration 60000000000 is 60 s, the event runs from
    // 1 s before to 2 s after, and the delay is 0.5 s.
    HttpAnswer set = call("PUT", "/components/a/inport/2",
                          R"({"column_data": [{"target": [{"source_name": "src.*", "data_name": "temp",
                                                           "data_types": ["double"]}],
                                               "raw_data": false, "basic_statistics": ["mean", "count"]}],
                              "window": {"window_type": "value_change", "columns": {"data_name": "state"},
                                         "max_duration": 60000000000},
                              "event": {"source_name": "src", "data_name": "trigger",
                                        "pre_event_time": 1000000000, "post_event_time": 2000000000},
                              "delaytime": 500000000,
                              "column_order_output": {"order_type": "DictDesc"}})");
    expectAnswer(set, full);
    expectAnswer(call("GET", "/components/a/inport/2"), full);
    // The printed form must be accepted as input and give the same text again, including the
    // members the server filled in itself.
    expectAnswer(call("PUT", "/components/a/inport/2", full), full);
    // The other in-port kept its own.
    expectAnswer(call("GET", "/components/a/inport/1"), minimal);
}

// Every refusal of the port routes; none changes a setting.
TEST_F(PortRoutes, Refusals) {
    // Gives the port a setting unlike its initial empty list, so a refused request that cleared or
    // reset it would show in the comparison at the end.
    ASSERT_EQ(call("PUT", "/components/a/outport/1",
                   R"({"pattern_settings": [{"target": [{"data_name": "keep"}], "storage_type": "short"}]})")
                  .status,
              200);
    // The delay of 1000 ns differs from the default 3 s for the same reason: falling back to
    // defaults would be noticed.
    ASSERT_EQ(call("PUT", "/components/a/inport/1",
                   R"({"column_data": [{"target": [{"data_name": "keep"}]}], "delaytime": 1000})")
                  .status,
              200);
    // Joins the answers of six ports into one string, to be compared before and after the refused
    // requests. The statuses are not looked at; only equal text matters, so the order of the paths
    // has to stay fixed within the test.
    auto settings = [&] {
        std::string all;
        for (const char* path : {"/components/a/outport/0", "/components/a/outport/1", "/components/a/outport/2",
                                 "/components/a/inport/0", "/components/a/inport/1", "/components/a/inport/2"})
            all += call("GET", path).body;
        return all;
    };
    // Has to be taken after the two PUTs above and before the first refused request.
    const std::string before = settings();
    using Args = std::optional<std::vector<std::string>>;
    // No argument list at all, as opposed to an empty one. The parse error rows use it, while the
    // other rows name their exact arguments.
    const Args jsonMessage = std::nullopt;
    const std::string unknown = "unknown error";

    // The rows are initialised by position, so the order of these members and of the values in
    // every row must be changed together.
    const struct {
        std::string method;
        std::string path;
        // Reading the body comes before looking up the instance: for the unknown "nobody", the
        // body [] gives 400, but a readable one gives 404. An empty column_data list is readable,
        // while a body without that member is refused.
        std::optional<std::string> body;
        // 400 is for bodies and values that are refused, 404 for an instance or port that isn't
        // there, and 500 for a port number too large to convert to int, such as 4294967296, which
        // is 2 to the power of 32.
        int status;
        ErrorId error;
        // Arguments are given in order, for example the instance and then the port. The port is
        // the number requested, not a wrapped one: 257 cut to 8 bits would be 1, an existing
        // in-port whose setting the row's empty column_data could replace.
        Args args;
    } cases[] = {
        // Bodies that do not read, whatever the path names.
        {"PUT", "/components/a/outport/1", "", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/components/a/outport/1", "{", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/components/a/outport/1", "[]", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/components/a/outport/1", R"({"settings": []})", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/components/a/outport/1", R"({"pattern_settings": null})", 400, ErrorId::API_JSON_PARSE_ERROR,
         jsonMessage},
        {"PUT", "/components/a/outport/1", R"({"pattern_settings": {}})", 400, ErrorId::API_JSON_PARSE_ERROR,
         jsonMessage},
        {"PUT", "/components/a/outport/1", R"({"pattern_settings": [5]})", 400, ErrorId::API_JSON_PARSE_ERROR,
         jsonMessage},
        {"PUT", "/components/a/outport/1", R"({"pattern_settings": [{"file_index": "yes"}]})", 400,
         ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/components/a/outport/1", R"({"pattern_settings": [{"target": [{"data_name": 5}]}]})", 400,
         ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/components/nobody/outport/1", "[]", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/components/a/inport/1", "", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/components/a/inport/1", "[]", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/components/a/inport/1", "{}", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/components/a/inport/1", R"({"column_data": [{}]})", 400, ErrorId::API_JSON_PARSE_ERROR,
         jsonMessage},
        {"PUT", "/components/a/inport/1", R"({"column_data": [{"target": [{}]}], "delaytime": "1"})", 400,
         ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/components/a/inport/1", R"({"column_data": [{"target": [{}]}], "window": null})", 400,
         ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/components/a/inport/1", std::string(600, '[') + std::string(600, ']'), 400,
         ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        // Values the in-port setting's reader refuses.
        {"PUT", "/components/a/inport/1",
         R"({"column_data": [{"target": [{}]}], "window": {"window_type": "sliding"}})", 400,
         ErrorId::API_JSON_VALUE_ERROR, std::vector<std::string>{"window_type", "sliding"}},
        {"PUT", "/components/a/inport/1",
         R"({"column_data": [{"target": [{}]}], "event": {"source_name": "s", "data_name": "d",
                                                          "post_event_time": 120000000001}})",
         400, ErrorId::API_JSON_VALUE_ERROR, std::vector<std::string>{"post_event_time", "120000000001"}},
        // Patterns that do not compile.
        {"PUT", "/components/a/outport/1", R"({"pattern_settings": [{"target": [{"data_name": "("}]}]})", 400,
         ErrorId::API_INVALID_REGEX_SPECIFIED_TARGET_PATTERN,
         std::vector<std::string>{"(", "5", "Mismatched '(' and ')' in regular expression"}},
        {"PUT", "/components/a/inport/1", R"({"column_data": [{"target": [{"source_name": "("}]}]})", 400,
         ErrorId::API_INVALID_REGEX_SPECIFIED_TARGET_SOURCE_PATTERN,
         std::vector<std::string>{"(", ".*", "5", "Mismatched '(' and ')' in regular expression"}},
        // Instances and ports that are not there.
        {"GET", "/components/nobody/outport/1", std::nullopt, 404, ErrorId::API_INSTANCE_NOT_FOUND,
         std::vector<std::string>{"nobody"}},
        {"PUT", "/components/nobody/outport/1", R"({"pattern_settings": []})", 404, ErrorId::API_INSTANCE_NOT_FOUND,
         std::vector<std::string>{"nobody"}},
        {"GET", "/components/nobody/inport/1", std::nullopt, 404, ErrorId::API_INSTANCE_NOT_FOUND,
         std::vector<std::string>{"nobody"}},
        {"PUT", "/components/nobody/inport/1", R"({"column_data": []})", 404, ErrorId::API_INSTANCE_NOT_FOUND,
         std::vector<std::string>{"nobody"}},
        {"GET", "/components/a/outport/3", std::nullopt, 404, ErrorId::API_INSTANCE_LACKS_PORT,
         std::vector<std::string>{"a", "3"}},
        {"PUT", "/components/a/outport/3", R"({"pattern_settings": []})", 404, ErrorId::API_INSTANCE_LACKS_PORT,
         std::vector<std::string>{"a", "3"}},
        {"GET", "/components/a/inport/3", std::nullopt, 404, ErrorId::API_INSTANCE_LACKS_PORT,
         std::vector<std::string>{"a", "3"}},
        {"PUT", "/components/a/inport/3", R"({"column_data": []})", 404, ErrorId::API_INSTANCE_LACKS_PORT,
         std::vector<std::string>{"a", "3"}},
        {"GET", "/components/bare/inport/1", std::nullopt, 404, ErrorId::API_INSTANCE_LACKS_PORT,
         std::vector<std::string>{"bare", "1"}},
        // Above 255 the port would wrap round to the status port on its way to 8 bits.
        {"GET", "/components/a/outport/256", std::nullopt, 404, ErrorId::API_INSTANCE_LACKS_PORT,
         std::vector<std::string>{"a", "256"}},
        {"PUT", "/components/a/outport/256", R"({"pattern_settings": []})", 404, ErrorId::API_INSTANCE_LACKS_PORT,
         std::vector<std::string>{"a", "256"}},
        {"PUT", "/components/a/inport/257", R"({"column_data": []})", 404, ErrorId::API_INSTANCE_LACKS_PORT,
         std::vector<std::string>{"a", "257"}},
        // Beyond 32 bits the standard conversion fails.
        {"GET", "/components/a/outport/4294967296", std::nullopt, 500, ErrorId::API_UNKNOWN_ERROR,
         std::vector<std::string>{"stoi"}},
        {"PUT", "/components/a/inport/99999999999", R"({"column_data": []})", 500, ErrorId::API_UNKNOWN_ERROR,
         std::vector<std::string>{"stoi"}},
    };
    // The requests run one after another on the same instances, with nothing restored in between.
    // A failing row is reported with its method and path and the loop goes on.
    for (const auto& c : cases)
        EXPECT_TRUE(isApiError(call(c.method, c.path, c.body), c.status, c.error, c.args)) << c.method << " " << c.path;
    // One comparison after the whole table covers all its rows: it tells that some request changed
    // a setting, not which one.
    EXPECT_EQ(settings(), before);
    // No route below a port setting, and no port without digits.
    EXPECT_EQ(call("GET", "/components/a/outport/1/other").status, 404);
    EXPECT_EQ(call("GET", "/components/a/outport/x").status, 404);
    // The minus sign keeps the path from matching, so this is a plain 404 and never reaches the
    // number conversion that answers 500 above.
    EXPECT_EQ(call("GET", "/components/a/outport/-1").status, 404);
}

}  // namespace
}  // namespace quor::core::interface
