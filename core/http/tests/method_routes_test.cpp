// The method and expression routes as a client sees them over 127.0.0.1 (curl): an instance's
// methods listed and called with a text, a JSON and no result (core/testing/plugins/method_test_plugin.c),
// their 404s, and expressions checked one at a time and in lists, valid and invalid.
#include <gtest/gtest.h>

#include <algorithm>

#include "interface_fixture.h"
#include "json_body_reader.h"
#include "route_body_readers.h"
#include "route_test_support.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::HttpAnswer;
using testing::isApiError;
using testing::isJsonError;

const std::string METHOD_TYPE_ID = "7d3b9a10-2c4e-4f58-9a6b-1c2d3e4f5a6b";

class MethodRoutes : public testing::InterfaceTest {
protected:
    void SetUp() override {
        InterfaceTest::SetUp();
        framework_->loadSoComponents(QUOR_METHOD_TEST_PLUGIN_DIR, (tmp_ / "quor_config.json").string());
        create("m", METHOD_TYPE_ID);
        create("bare", testing::BARE_TYPE_ID);
        interface_->start();
    }
    HttpAnswer call(const std::string& method, const std::string& path,
                    const std::optional<std::string>& body = std::nullopt) {
        return testing::call(interface_->port, method, path, body);
    }
};

TEST_F(MethodRoutes, Listed) {
    HttpAnswer listed = call("GET", "/components/m/methods");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.header("content-type"), "application/json");
    EXPECT_EQ(listed.body,
              "[\n  {\n    \"name\": \"text\"\n  },\n  {\n    \"name\": \"json\"\n  },\n"
              "  {\n    \"name\": \"none\"\n  }\n]");
    HttpAnswer none = call("GET", "/components/bare/methods");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "[]");
    EXPECT_TRUE(isApiError(call("GET", "/components/nobody/methods"), 404, ErrorId::API_INSTANCE_NOT_FOUND,
                           std::vector<std::string>{"nobody"}));
}

TEST_F(MethodRoutes, CalledWithEveryResultKind) {
    const struct {
        const char* method;
        const char* body;
        const char* answer;
    } cases[] = {
        // A string parameter arrives as its text; any other value as its compact JSON text.
        {"text", R"({"parameter": "x"})", "{\n  \"method_name\": \"text\",\n  \"result\": \"text:x\"\n}"},
        {"text", R"({"parameter": {"a": 1}})", "{\n  \"method_name\": \"text\",\n  \"result\": \"text:{\\\"a\\\":1}\"\n}"},
        {"text", "{}", "{\n  \"method_name\": \"text\",\n  \"result\": \"text:\"\n}"},
        // A body that is JSON but no object carries no parameter.
        {"text", "[1]", "{\n  \"method_name\": \"text\",\n  \"result\": \"text:\"\n}"},
        // A result marked as JSON is answered parsed, or as the text when it does not parse.
        {"json", R"({"parameter": {"b": [1, "é"], "a": 1}})",
         "{\n  \"method_name\": \"json\",\n  \"result\": {\n    \"a\": 1,\n    \"b\": [\n      1,\n      \"é\"\n    ]\n  }\n}"},
        {"json", R"({"parameter": "{not json"})", "{\n  \"method_name\": \"json\",\n  \"result\": \"{not json\"\n}"},
        {"none", R"({"parameter": 1})", "{\n  \"method_name\": \"none\",\n  \"result\": null\n}"},
    };
    for (const auto& c : cases) {
        HttpAnswer called = call("POST", std::string("/components/m/methods/") + c.method, c.body);
        EXPECT_EQ(called.status, 200) << c.method << " " << c.body;
        EXPECT_EQ(called.header("content-type"), "application/json");
        EXPECT_EQ(called.body, c.answer) << c.method << " " << c.body;
    }
}

TEST_F(MethodRoutes, CallsRefused) {
    const struct {
        const char* path;
        std::string body;
        int status;
        ErrorId error;
        std::optional<std::vector<std::string>> parameters;  // nullopt: the JSON library's text
    } cases[] = {
        // The body is required and must be JSON, even for a method that takes no parameter.
        {"/components/m/methods/text", "", 400, ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
        {"/components/m/methods/text", "{", 400, ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
        {"/components/m/methods/text", std::string(600, '['), 400, ErrorId::API_JSON_PARSE_ERROR,
         std::nullopt},
        {"/components/nobody/methods/text", "{}", 404, ErrorId::API_INSTANCE_NOT_FOUND,
         std::vector<std::string>{"nobody"}},
        // The instance id, not the method name, goes with an unknown method.
        {"/components/m/methods/echo", "{}", 404, ErrorId::API_COMPONENT_METHOD_NOT_FOUND,
         std::vector<std::string>{"m"}},
        {"/components/bare/methods/text", "{}", 404, ErrorId::API_COMPONENT_METHOD_NOT_FOUND,
         std::vector<std::string>{"bare"}},
        // A member named twice, in the body or in a parameter text that is JSON, as a create
        // refuses it: the method would read the last one.
        {"/components/m/methods/text", R"({"parameter": {"a": 1, "a": 2}})", 400, ErrorId::API_JSON_PARSE_ERROR,
         std::vector<std::string>{R"(member "a" named twice in one object at parameter.a)"}},
        {"/components/m/methods/text", R"({"parameter": "{\"a\": [{\"b\": 1, \"b\": 2}]}"})", 400,
         ErrorId::API_JSON_PARSE_ERROR, std::vector<std::string>{R"(member "b" named twice in one object at parameter.a[0].b)"}},
        {"/components/m/methods/text", R"({"parameter": 1, "parameter": 2})", 400, ErrorId::API_JSON_PARSE_ERROR,
         std::vector<std::string>{R"(member "parameter" named twice in one object at parameter)"}},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(isApiError(call("POST", c.path, c.body), c.status, c.error, c.parameters))
            << c.path << " " << c.body;
    // The method reads its parameter under the control lock: past PARAMETER_MAX_BYTES, as JSON or
    // as a text, it is refused before.
    const std::string longest = R"({"k":")" + std::string(PARAMETER_MAX_BYTES - 8, 'x') + R"("})";
    for (const json& parameter : {json::parse(longest), json(longest)}) {
        for (const std::size_t extra : {0, 1}) {
            json grown = parameter;
            if (grown.is_string())
                grown = grown.get<std::string>().insert(7, extra, 'x');
            else
                grown["k"] = grown["k"].get<std::string>() + std::string(extra, 'x');
            tmp_.write("body.json", json{{"parameter", grown}}.dump());
            HttpAnswer answer = testing::curl({"--data-binary", "@" + (tmp_ / "body.json").string(),
                                               testing::urlOf(interface_->port, "/components/m/methods/none")});
            if (extra == 0)
                EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 200);
            else
                EXPECT_TRUE(isApiError(answer, 413, ErrorId::API_JSON_VALUE_ERROR,
                                       std::vector<std::string>{"parameter", "at most 1048576 bytes"}));
        }
    }
    // A method name holds no "/": such a path has no route.
    EXPECT_EQ(call("POST", "/components/m/methods/text/x", "{}").status, 404);
}

TEST_F(MethodRoutes, ExpressionsChecked) {
    const struct {
        const char* body;
        const char* answer;
    } cases[] = {
        {R"({"expression": "temperature > 40"})",
         "{\n  \"conditional\": true,\n  \"expression\": \"temperature > 40\",\n  \"valid\": true,\n"
         "  \"variables\": [\n    \"temperature\"\n  ]\n}"},
        {R"({"expression": "1 + 2"})",
         "{\n  \"conditional\": false,\n  \"expression\": \"1 + 2\",\n  \"valid\": true,\n  \"variables\": []\n}"},
        // Refused texts are answers, not failures: no "conditional", no "variables".
        {R"({"expression": ""})", "{\n  \"expression\": \"\",\n  \"valid\": false\n}"},
        {R"({"expression": "a >", "other": 1})", "{\n  \"expression\": \"a >\",\n  \"valid\": false\n}"},
    };
    for (const auto& c : cases) {
        HttpAnswer checked = call("PUT", "/misc/expression", c.body);
        EXPECT_EQ(checked.status, 200) << c.body;
        EXPECT_EQ(checked.header("content-type"), "application/json");
        EXPECT_EQ(checked.body, c.answer) << c.body;
    }

    HttpAnswer list = call("PUT", "/misc/expressions", R"({"expressions": ["x | y", "a + b * 2", ""]})");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.header("content-type"), "application/json");
    json answers = json::parse(list.body);
    ASSERT_EQ(answers.size(), 3u) << list.body;
    EXPECT_EQ(answers[0], json::parse(R"({"expression": "x | y", "valid": false})"));
    EXPECT_EQ(answers[1]["expression"], "a + b * 2");
    EXPECT_EQ(answers[1]["valid"], true);
    EXPECT_EQ(answers[1]["conditional"], false);
    std::vector<std::string> variables = answers[1]["variables"].get<std::vector<std::string>>();
    std::sort(variables.begin(), variables.end());  // the engine's order is its own
    EXPECT_EQ(variables, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(answers[2], json::parse(R"({"expression": "", "valid": false})"));
    // Each element is written as the single route writes it.
    EXPECT_EQ(dumpAnswer(answers[0]), "{\n  \"expression\": \"x | y\",\n  \"valid\": false\n}");

    HttpAnswer empty = call("PUT", "/misc/expressions", R"({"expressions": []})");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "[]");
}

TEST_F(MethodRoutes, ExpressionBodiesRefused) {
    const struct {
        const char* path;
        std::string body;
    } cases[] = {
        {"/misc/expression", ""},
        {"/misc/expression", "{"},
        {"/misc/expression", R"(["a > 1"])"},
        {"/misc/expression", R"("a > 1")"},
        {"/misc/expression", "{}"},
        {"/misc/expression", R"({"expression": 5})"},
        {"/misc/expression", R"({"expression": null})"},
        {"/misc/expression", R"({"expressions": ["a"]})"},
        {"/misc/expressions", ""},
        {"/misc/expressions", R"(["a > 1"])"},
        {"/misc/expressions", "{}"},
        {"/misc/expressions", R"({"expressions": "a > 1"})"},
        {"/misc/expressions", R"({"expressions": ["a > 1", 2]})"},
        {"/misc/expressions", std::string(600, '{')},
    };
    for (const auto& c : cases) EXPECT_TRUE(isJsonError(call("PUT", c.path, c.body))) << c.path << " " << c.body;
}

// What one check may cost is bounded: the texts' number, each one's length and their sum, each
// refused with 413 naming the limit; at the limits the check runs.
TEST_F(MethodRoutes, ExpressionChecksAreBounded) {
    auto list = [](std::size_t count, std::size_t length) {
        json texts = json::array();
        for (std::size_t i = 0; i < count; ++i) texts.push_back("a > " + std::string(length - 4, '1'));
        return json{{"expressions", texts}}.dump();
    };
    const std::string one = "at most 16384 bytes an expression";
    const struct {
        const char* path;
        std::string body;
        std::optional<std::vector<std::string>> refusal;  // none: answered 200
    } cases[] = {
        {"/misc/expression", json{{"expression", "a > " + std::string(EXPRESSION_MAX_BYTES - 4, '1')}}.dump(), {}},
        {"/misc/expression", json{{"expression", "a > " + std::string(EXPRESSION_MAX_BYTES - 3, '1')}}.dump(),
         std::vector<std::string>{"expression", one}},
        {"/misc/expressions", list(EXPRESSIONS_MAX_COUNT, 8), {}},
        {"/misc/expressions", list(EXPRESSIONS_MAX_COUNT + 1, 8),
         std::vector<std::string>{"expressions", "at most 1000 expressions"}},
        {"/misc/expressions", list(16, EXPRESSION_MAX_BYTES), {}},
        {"/misc/expressions", list(1, EXPRESSION_MAX_BYTES + 1), std::vector<std::string>{"expressions", one}},
        {"/misc/expressions", list(17, EXPRESSION_MAX_BYTES),
         std::vector<std::string>{"expressions", "at most 262144 bytes of expressions together"}},
    };
    for (const auto& c : cases) {
        tmp_.write("body.json", c.body);
        HttpAnswer answer = testing::curl({"-X", "PUT", "--data-binary", "@" + (tmp_ / "body.json").string(),
                                           testing::urlOf(interface_->port, c.path)});
        if (!c.refusal) {
            EXPECT_EQ(answer.status, 200) << c.path << " " << c.body.size();
            continue;
        }
        EXPECT_TRUE(isApiError(answer, 413, ErrorId::API_JSON_VALUE_ERROR, c.refusal)) << c.path << " " << c.body.size();
    }
}

// A method's JSON result is parsed for the answer under the bounds a body has: its values, and
// its nesting (writing the answer costs stack and indentation per level).
TEST_F(MethodRoutes, JsonResultsPastTheBodyBoundsAreRefused) {
    std::string values = "[0";
    for (std::size_t i = 1; i <= JSON_BODY_MAX_VALUES; ++i) values += ",0";
    const std::string deepest = std::string(JSON_BODY_MAX_DEPTH, '[') + std::string(JSON_BODY_MAX_DEPTH, ']');
    const struct {
        std::string result;
        const char* refusal;  // none: answered 200
    } cases[] = {
        {values + "]", "more than 100000 values in a result"},
        {deepest, nullptr},
        {"[" + deepest + "]", "nesting deeper than 512 levels in a result"},
        // Deep wins, as for a body.
        {"[" + deepest + "," + values + "]]", "nesting deeper than 512 levels in a result"},
    };
    for (const auto& c : cases) {
        tmp_.write("body.json", json{{"parameter", c.result}}.dump());
        HttpAnswer answer = testing::curl({"--data-binary", "@" + (tmp_ / "body.json").string(),
                                           testing::urlOf(interface_->port, "/components/m/methods/json")});
        if (!c.refusal) {
            EXPECT_EQ(answer.status, 200) << c.result.size();
            continue;
        }
        EXPECT_TRUE(isApiError(answer, 500, ErrorId::API_COMPONENT_METHOD_EXECUTION_ERROR,
                               std::vector<std::string>{"json", c.refusal}))
            << c.refusal;
    }
}

}  // namespace
}  // namespace quor::core::interface
