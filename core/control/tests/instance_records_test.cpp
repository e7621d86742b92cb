// The instance records' JSON: requests read strictly where they must be, parameters kept as
// compact text and answered back as JSON, and batch outcomes that never lose their code.
#include <gtest/gtest.h>

#include "json_instance_records.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;

TEST(PostComponentRequestJson, ReadsTheParameterAsTextOrCompactJson) {
    struct Case {
        const char* body;
        std::string parameter;
        bool isJson;
    };
    const Case cases[] = {
        {R"({"baseid": "b", "name": "n", "parameter": {"a" : 1}})", R"({"a":1})", true},
        {R"({"baseid": "b", "name": "n", "parameter": [1, "x", {"k": null}]})", R"([1,"x",{"k":null}])", true},
        {R"({"baseid": "b", "name": "n", "parameter": {"\u00e9": "\u65e5"}})", "{\"\xc3\xa9\":\"\xe6\x97\xa5\"}", true},
        {R"({"baseid": "b", "name": "n", "parameter": "{\"a\": 1}"})", R"({"a": 1})", false},
        {R"({"baseid": "", "name": "", "parameter": "", "other": 5})", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto request = json::parse(c.body).get<PostComponentRequest>();
        EXPECT_EQ(request.parameter, c.parameter);
        EXPECT_EQ(request.parameterIsJson, c.isJson);
        // Written back, the parameter is the value it was given.
        json written = request;
        // Compares parsed values, not text, so the spacing lost in storage does not count as a
        // difference.
        EXPECT_EQ(written["parameter"], json::parse(c.body)["parameter"]);
    }
}

// A parameter may be only an object, an array or a string. The base class json::exception is
// expected because a missing member and a wrong type raise different classes derived from it.
TEST(PostComponentRequestJson, MissingOrMistypedMembersAreTheLibrarysErrors) {
    const char* bodies[] = {
        R"({"name": "n", "parameter": ""})",
        R"({"baseid": "b", "parameter": ""})",
        R"({"baseid": "b", "name": "n"})",
        R"({"baseid": 1, "name": "n", "parameter": ""})",
        R"({"baseid": "b", "name": null, "parameter": ""})",
        R"({"baseid": "b", "name": "n", "parameter": 5})",
        R"({"baseid": "b", "name": "n", "parameter": true})",
        R"({"baseid": "b", "name": "n", "parameter": null})",
        R"(["b", "n", ""])",
    };
    for (const char* body : bodies) EXPECT_THROW(json::parse(body).get<PostComponentRequest>(), json::exception) << body;
}

// The flag decides first: {"a":1} marked as text is answered as a string, though it would parse.
TEST(ComponentInstanceInfoJson, ParameterAsJsonOnlyWhenItParses) {
    struct Case {
        std::string parameter;
        bool isJson;
        json written;
    };
    const Case cases[] = {
        {R"({"a":1})", true, json{{"a", 1}}},
        {"[]", true, json::array()},
        {R"({"a":1})", false, R"({"a":1})"},
        // Marked as JSON but no JSON text: answered as the text, the listing goes on.
        {"{oops", true, "{oops"},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        ComponentInstanceInfo info;
        info.id = "i";
        info.baseId = "b";
        info.name = "n";
        info.status = "Standby";
        info.parameter = c.parameter;
        info.parameterIsJson = c.isJson;
        json j = info;
        // Compares the whole object, so an extra member, such as the flag itself, would fail too.
        EXPECT_EQ(j, (json{{"id", "i"}, {"baseid", "b"}, {"name", "n"}, {"status", "Standby"}, {"parameter", c.written}}))
            << c.parameter;
    }
}

// The code is given twice, as a number and as eight hex digits: 67108870 is 0x04000006. A success
// has no error member at all.
TEST(BatchStartStopResultJson, FailuresAlwaysCarryTheirError) {
    EXPECT_EQ(json(BatchStartStopResult::succeeded()), json({{"success", true}}));
    EXPECT_EQ(json(BatchStartStopResult::failed(ErrorId::API_INSTANCE_NOT_FOUND)),
              json::parse(R"({"success": false, "error": {"code": 67108870, "codeHex": "0x04000006",
                              "message": "instance not found"}})"));
    // A catalogue row without a message keeps its code.
    EXPECT_EQ(json(BatchStartStopResult::failed(ErrorId::CORE_UNKNOWN)),
              json::parse(R"({"success": false, "error": {"code": 16777220, "codeHex": "0x01000004", "message": ""}})"));
}

}  // namespace
}  // namespace quor::core::interface
