// The readers of the routes' bodies: which shapes read as which record and which are refused
// as JSON errors (or, for a flowlink end's port, with error 135, and for an in-port setting's
// time, a keep time or a log setting that its field cannot hold, with error 143).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core_interface_exception.h"
#include "route_body_readers.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;

// What reading gave: the record as JSON, or "json error", or "error <id>" of an API error.
std::string outcome(const std::function<json()>& read) {
    try {
        // The dump is compact and its keys come out in alphabetical order, so expected texts list
        // "destination" before "id" whatever order the body used.
        return read().dump();
    } catch (const json::exception&) {
        return "json error";
    } catch (const CoreInterfaceException& e) {
        // A 400 with the JSON parse error id counts the same as an exception of the JSON library,
        // so a table row does not depend on which of the two a reader throws. Any other API error
        // shows its number.
        return (e.getHttpStatus() == 400 && e.getErrorId() == ErrorId::API_JSON_PARSE_ERROR)
                   ? "json error"
                   : "error " + std::to_string(static_cast<int>(e.getErrorId()));
    }
}

// 600 arrays, each inside the one before, all closed again: well-formed JSON, so only its depth
// can be the reason for refusal.
const std::string TOO_DEEP = std::string(600, '[') + std::string(600, ']');

// All three members are required. "parameter" may be a string, an object or an array, but not a
// number or null; unknown members are dropped. Comments in the JSON and text after its end are
// refused, so a body has to be exactly one document.
TEST(RouteBodyReaders, InstanceRequests) {
    const struct {
        std::string body;
        std::string read;
    } cases[] = {
        {R"({"baseid": "b", "name": "n", "parameter": "text"})", R"({"baseid":"b","name":"n","parameter":"text"})"},
        {R"({"baseid": "b", "name": "n", "parameter": {"k": [1]}})", R"({"baseid":"b","name":"n","parameter":{"k":[1]}})"},
        {R"({"baseid": "b", "name": "n", "parameter": []})", R"({"baseid":"b","name":"n","parameter":[]})"},
        {R"({"baseid": "b", "name": "n", "parameter": "t", "extra": 1})", R"({"baseid":"b","name":"n","parameter":"t"})"},
        {R"({"baseid": "b", "name": "n"})", "json error"},
        {R"({"baseid": "b", "parameter": "t"})", "json error"},
        {R"({"name": "n", "parameter": "t"})", "json error"},
        {R"({"baseid": "b", "name": "n", "parameter": 5})", "json error"},
        {R"({"baseid": "b", "name": "n", "parameter": null})", "json error"},
        {R"({"baseid": 5, "name": "n", "parameter": "t"})", "json error"},
        {R"({"baseid": "b", "name": true, "parameter": "t"})", "json error"},
        {"[]", "json error"},
        {"5", "json error"},
        {"", "json error"},
        {"{", "json error"},
        {R"({"baseid": "b", "name": "n", "parameter": "t"} x)", "json error"},
        {R"({"baseid": "b", "name": "n", /* c */ "parameter": "t"})", "json error"},
        {TOO_DEEP, "json error"},
    };
    // The record is turned back into JSON for comparison, so a row checks the reader and the
    // record's JSON conversion together.
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { return json(readPostComponentRequestBody(c.body)); }), c.read) << c.body;
}

// Order and duplicates are kept as sent. A missing "ids" gives the empty list, but one that is
// present must be an array of strings: null is refused rather than taken as missing.
TEST(RouteBodyReaders, BatchIds) {
    const struct {
        std::string body;
        std::string read;
    } cases[] = {
        {R"({"ids": ["a", "b", "a"]})", R"(["a","b","a"])"},
        {R"({"ids": []})", "[]"},
        {"{}", "[]"},
        {R"({"other": 1})", "[]"},
        {R"(["a", "b"])", "[]"},  // not an object: every instance
        {"5", "[]"},
        {R"("ids")", "[]"},
        {"null", "[]"},
        {R"({"ids": "a"})", "json error"},
        {R"({"ids": [1]})", "json error"},
        {R"({"ids": null})", "json error"},
        {R"({"ids": {"a": 1}})", "json error"},
        {"", "json error"},
        {"{", "json error"},
        {TOO_DEEP, "json error"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome([&] { return json(readBatchIdsBody(c.body)); }), c.read) << c.body;
}

// An end that is absent or null reads as no end and prints as null, while an absent id is left out
// of the output. Ports cover 0 to 255: 256 and -1 give error 135, where narrowing to eight bits
// would have linked ports 0 and 255. A port of true reads as 1, but the string "1" is refused.
TEST(RouteBodyReaders, FlowlinkInfo) {
    const struct {
        std::string body;
        std::string read;
    } cases[] = {
        {R"({"id": "f", "source": {"id": "a", "port": 1}, "destination": {"id": "b", "port": 2}})",
         R"({"destination":{"id":"b","port":2},"id":"f","source":{"id":"a","port":1}})"},
        {R"({"source": {"id": "a", "port": 255}, "destination": null})",
         R"({"destination":null,"source":{"id":"a","port":255}})"},
        {R"({"source": {"id": "a", "port": true}})", R"({"destination":null,"source":{"id":"a","port":1}})"},
        {"{}", R"({"destination":null,"source":null})"},
        {"[]", R"({"destination":null,"source":null})"},  // not an object: no id, no ends
        {"7", R"({"destination":null,"source":null})"},
        {R"({"source": {"id": "a", "port": 256}})", "error 135"},
        {R"({"destination": {"id": "a", "port": -1}})", "error 135"},
        {R"({"source": {"id": "a", "port": "1"}})", "json error"},
        {R"({"source": {"id": "a"}})", "json error"},
        {R"({"source": {"port": 1}})", "json error"},
        {R"({"source": {"id": 5, "port": 1}})", "json error"},
        {R"({"source": 5})", "json error"},
        {R"({"destination": "b"})", "json error"},
        {R"({"id": 5})", "json error"},
        {"", "json error"},
        {TOO_DEEP, "json error"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome([&] { return json(readFlowlinkInfoBody(c.body)); }), c.read) << c.body;
}

// An empty filter object gets "pass" false, the name pattern ".*" and no type list. Here the body
// has to be an array, unlike the flowlink body, where a wrong outer shape reads as empty. One
// element that is not an object refuses the whole list, even after valid ones.
TEST(RouteBodyReaders, FlowlinkFilters) {
    const struct {
        std::string body;
        std::string read;
    } cases[] = {
        {"[]", "[]"},
        {R"([{"pass": true, "target": {"data_name": "t.*", "data_types": ["int32"]}}, {"pass": false}])",
         R"([{"pass":true,"target":{"data_name":"t.*","data_types":["int32"]}},)"
         R"({"pass":false,"target":{"data_name":".*","data_types":null}}])"},
        {R"([{}])", R"([{"pass":false,"target":{"data_name":".*","data_types":null}}])"},
        // Compiled by the operation, not here: the reader keeps the text.
        {R"([{"target": {"data_name": "("}}])", R"([{"pass":false,"target":{"data_name":"(","data_types":null}}])"},
        {R"([5])", "json error"},
        {R"([{"pass": true}, "x"])", "json error"},
        {R"([null])", "json error"},
        {R"([{"pass": "yes"}])", "json error"},
        {R"([{"target": {"data_name": 5}}])", "json error"},
        {R"({"pass": true})", "json error"},
        {"5", "json error"},
        {"", "json error"},
        {TOO_DEEP, "json error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { return json(readFlowlinkFiltersBody(c.body)); }), c.read) << c.body;
}

// "pattern_settings" has to be present and an array, though it may be empty. Within an entry
// everything is optional: {} gives "file_index" false, an empty storage type and a null target,
// and an explicit null target reads the same as a missing one.
TEST(RouteBodyReaders, OutportSettings) {
    const struct {
        std::string body;
        std::string read;
    } cases[] = {
        {R"({"pattern_settings": []})", "[]"},
        {R"({"pattern_settings": [{}], "other": 1})", R"([{"file_index":false,"storage_type":"","target":null}])"},
        {R"({"pattern_settings": [{"storage_type": "long", "target": [{"data_name": "a"}]}]})",
         R"([{"file_index":false,"storage_type":"long","target":[{"data_name":"a","data_types":null}]}])"},
        {R"({"pattern_settings": [{"target": null}]})", R"([{"file_index":false,"storage_type":"","target":null}])"},
        {"[]", "json error"},
        {"{}", "json error"},
        {R"({"pattern_settings": null})", "json error"},
        {R"({"pattern_settings": {}})", "json error"},
        {R"({"pattern_settings": [5]})", "json error"},
        {R"({"pattern_settings": [[]]})", "json error"},
        {R"({"pattern_settings": [{"storage_type": 3}]})", "json error"},
        {R"({"pattern_settings": [{"target": [{"data_types": "int32"}]}]})", "json error"},
        {"", "json error"},
        {TOO_DEEP, "json error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { return json(readOutportSettingsBody(c.body)); }), c.read) << c.body;
}

// Two kinds of refusal are kept apart. A member that is missing or of the wrong JSON type is a
// JSON error; one of the right type with an unacceptable value is error 143. So a tumbling window
// without "time_span" is the former, and one with a span of 0 the latter.
TEST(RouteBodyReaders, InportSetting) {
    // Without "window": the 1 s tumbling window.
    EXPECT_EQ(json(readInPortSettingBody(R"({"column_data": []})"))["window"],
              json::parse(R"({"time_span": 1000000000, "window_type": "tumbling"})"));
    // Leaving "window" out gives the default, but writing null for it is refused. The pre-event
    // time 120000000001 is one nanosecond more than 120 s.
    const struct {
        std::string body;
        std::string read;
    } cases[] = {
        {"{}", "json error"},
        {"[]", "json error"},
        {"null", "json error"},
        {R"({"column_data": {}})", "json error"},
        {R"({"column_data": [{}]})", "json error"},
        {R"({"column_data": [], "window": null})", "json error"},
        {R"({"column_data": [], "window": {"window_type": "tumbling"}})", "json error"},
        {R"({"column_data": [], "window": {"window_type": "other"}})", "error 143"},
        {R"({"column_data": [], "window": {"window_type": "tumbling", "time_span": 0}})", "error 143"},
        {R"({"column_data": [], "delaytime": -1})", "error 143"},
        {R"({"column_data": [], "event": {"source_name": "s", "data_name": "d", "pre_event_time": 120000000001}})",
         "error 143"},
        {"", "json error"},
        {TOO_DEEP, "json error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { return json(readInPortSettingBody(c.body)); }), c.read) << c.body;
}

// The system settings: keep times need an object with all four, log settings take any JSON.
TEST(RouteBodyReaders, SystemSettings) {
    // Each body goes to both readers, and each reader looks only at its own members: the keep-time
    // body in the first row leaves the log settings at their defaults.
    const struct {
        std::string body;
        // The sign is not checked at this point, so -4 is kept. 2147483648 is one more than a
        // signed 32-bit field can hold and gives error 143 instead of wrapping to a negative time.
        std::string keepTimes;
        // Missing members become an empty text or zero, and "logfiles" appears in the output only
        // if the body had it. A number of the right kind but too large, such as 1e10 days, is
        // error 143; a level that is not text is a JSON error.
        std::string logSettings;
    } cases[] = {
        {R"({"memoryKeepTime": 1, "storageKeepTimes": {"short": 2, "middle": 3, "long": -4}})",
         R"({"memoryKeepTime":1,"storageKeepTimes":{"long":-4,"middle":3,"short":2}})",
         R"({"level":"","maxkeepdays":0,"maxlogfiles":0,"rotationsize":0.0})"},
        {R"({"level": "DEBUG", "rotationsize": 0.5, "maxkeepdays": 2, "maxlogfiles": 3, "logfiles": ["a"]})", "json error",
         R"({"level":"DEBUG","logfiles":["a"],"maxkeepdays":2,"maxlogfiles":3,"rotationsize":0.5})"},
        {"[]", "json error", R"({"level":"","maxkeepdays":0,"maxlogfiles":0,"rotationsize":0.0})"},
        {"null", "json error", R"({"level":"","maxkeepdays":0,"maxlogfiles":0,"rotationsize":0.0})"},
        {R"({"memoryKeepTime": 2147483648, "storageKeepTimes": {"short": 2, "middle": 3, "long": 4}, "maxkeepdays": 1e10})",
         "error 143", "error 143"},
        {R"({"memoryKeepTime": "1", "storageKeepTimes": {"short": 2, "middle": 3, "long": 4}, "level": 1})",
         "json error", "json error"},
        {"", "json error", "json error"},
        {TOO_DEEP, "json error", "json error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { return json(readDataBaseParamBody(c.body)); }), c.keepTimes) << c.body;
        EXPECT_EQ(outcome([&] { return json(readLogInfoBody(c.body)); }), c.logSettings) << c.body;
    }
}

// "parameter" is optional here, unlike in an instance request, and is passed on as sent. A body
// without it, or one that is not an object, gives an empty request; only text that does not parse
// or nests too deeply is refused.
TEST(RouteBodyReaders, MethodRequests) {
    const struct {
        std::string body;
        std::string read;
    } cases[] = {
        {R"({"parameter": "x"})", R"({"parameter":"x"})"},
        {R"({"parameter": {"a": 1}})", R"({"parameter":{"a":1}})"},
        {"{}", "{}"},
        {"[1]", "{}"},
        {"", "json error"},
        {TOO_DEEP, "json error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { return json(readComponentMethodRequestBody(c.body)); }), c.read) << c.body;
}

// Both readers get the same body and each takes its own member. Empty expressions are accepted as
// text, but the member itself is required, and a single null in the list refuses the whole list.
TEST(RouteBodyReaders, Expressions) {
    const struct {
        std::string body;
        std::string one;
        std::string list;
    } cases[] = {
        {R"({"expression": "a > 1", "expressions": ["a", ""]})", R"("a > 1")", R"(["a",""])"},
        {R"({"expression": "", "expressions": []})", R"("")", "[]"},
        {"{}", "json error", "json error"},
        {R"({"expression": 5, "expressions": "a"})", "json error", "json error"},
        {R"({"expression": null, "expressions": ["a", null]})", "json error", "json error"},
        {R"(["a"])", "json error", "json error"},
        {R"("a")", "json error", "json error"},
        {"", "json error", "json error"},
        {TOO_DEEP, "json error", "json error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { return json(readExpressionBody(c.body)); }), c.one) << c.body;
        EXPECT_EQ(outcome([&] { return json(readExpressionsBody(c.body)); }), c.list) << c.body;
    }
}

// Every route's body: a member named twice in one object is refused naming it and its place,
// where the JSON reader would keep the last one (a flowlink linked at the port named last, a
// keep time set to the second value given).
TEST(RouteBodyReaders, AMemberNamedTwiceIsRefusedInEveryBody) {
    // Gives the status, error number and first argument as one text, or "taken" when the reader
    // accepted the body, so a missed duplicate shows up plainly in the failure. The return type is
    // spelled out because the branches return both literals and strings, from which none could be
    // deduced.
    const auto refusal = [](const std::function<void()>& read) -> std::string {
        try {
            read();
            return "taken";
        } catch (const CoreInterfaceException& e) {
            return std::to_string(e.getHttpStatus()) + " " + std::to_string(static_cast<int>(e.getErrorId())) + " " +
                   (e.getArgs().empty() ? "" : e.getArgs().front());
        } catch (const json::exception&) {
            return "json error";
        }
    };
    // The part of the expected text that every row shares; the member name and its place are added
    // in the loop.
    const std::string refused = "400 " + std::to_string(static_cast<int>(ErrorId::API_JSON_PARSE_ERROR)) + " ";
    // The repeats sit at the top level, in nested objects, inside array elements and within a
    // free-form "parameter". The flowlink row also has "id" and "port" in both ends, which is no
    // repeat: only names within the same object count.
    const struct {
        const char* route;
        // The readers return different records, so each is wrapped in a lambda that drops its
        // result; only acceptance or refusal matters here.
        std::function<void(std::string_view)> read;
        std::string body;
        // The path from the root of the body, with dots before members and [n] for array elements,
        // counted from 0.
        std::string place;
    } cases[] = {
        {"component", [](auto b) { readPostComponentRequestBody(b); },
         R"({"baseid": "b", "name": "n", "parameter": {"k": 1}, "name": "m"})", "name"},
        {"batch", [](auto b) { readBatchIdsBody(b); }, R"({"ids": ["a"], "ids": []})", "ids"},
        {"flowlink", [](auto b) { readFlowlinkInfoBody(b); },
         R"({"source": {"id": "a", "port": 1, "port": 2}, "destination": {"id": "b", "port": 1}})", "source.port"},
        {"filters", [](auto b) { readFlowlinkFiltersBody(b); },
         R"([{"pass": true, "target": {"data_name": "a", "data_name": "b"}}])", "[0].target.data_name"},
        {"out-port", [](auto b) { readOutportSettingsBody(b); },
         R"({"pattern_settings": [{"storage_type": "long", "storage_type": "none"}]})", "pattern_settings[0].storage_type"},
        {"in-port", [](auto b) { readInPortSettingBody(b); }, R"({"column_data": [], "column_data": []})", "column_data"},
        {"keep times", [](auto b) { readDataBaseParamBody(b); },
         R"({"memoryKeepTime": 1, "memoryKeepTime": 2, "storageKeepTimes": {"short": 1, "middle": 1, "long": 1}})",
         "memoryKeepTime"},
        {"log", [](auto b) { readLogInfoBody(b); }, R"({"level": "DEBUG", "level": "ERROR"})", "level"},
        {"method", [](auto b) { readComponentMethodRequestBody(b); }, R"({"parameter": {"a": {"b": 1, "b": 2}}})",
         "parameter.a.b"},
        {"expression", [](auto b) { readExpressionBody(b); }, R"({"expression": "a", "expression": "b"})", "expression"},
        {"expressions", [](auto b) { readExpressionsBody(b); }, R"({"expressions": ["a"], "expressions": []})",
         "expressions"},
    };
    for (const auto& c : cases) {
        // The member name is what follows the last "." or "]" of the place:
        // "pattern_settings[0].storage_type" gives "storage_type". A top-level place such as "ids"
        // has neither, so all of it is the name.
        const std::string name = c.place.substr(c.place.find_last_of(".]") == std::string::npos
                                                    ? 0
                                                    : c.place.find_last_of(".]") + 1);
        // Compares the whole message; the flowlink row, for example, has to end in: member "port"
        // named twice in one object at source.port.
        EXPECT_EQ(refusal([&] { c.read(c.body); }),
                  refused + "member \"" + name + "\" named twice in one object at " + c.place)
            << c.route;
    }
}

}  // namespace
}  // namespace quor::core::interface
