// Listing and calling component methods through the control service, on a native type
// (core/testing/plugins/method_test_plugin.c) and a scripted one (the framework's test module
// quor_test_components.lifecycle), and the method records' JSON.
#include <gtest/gtest.h>

#include "control_fixture.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::ControlTest;
using testing::Refusal;
using testing::refusalOf;

// This id has to equal the one the plugin registers, or creating the native instance finds no
// type. The scripted id below is free to choose, since the fixture registers that type itself.
const std::string NATIVE_METHOD_TYPE = "7d3b9a10-2c4e-4f58-9a6b-1c2d3e4f5a6b";
const std::string SCRIPTED_TYPE = "2f6c1d3e-8a4b-4c5d-9e6f-708192a3b4c5";

class Methods : public ControlTest {
protected:
    // Both types must be known before the two instances are created at the end, so the order of
    // these steps can't be turned around.
    void SetUp() override {
        ControlTest::SetUp();
        framework_->loadSoComponents(QUOR_METHOD_TEST_PLUGIN_DIR, (tmp_ / "quor_config.json").string());
        // Gives Python the directories it needs to import the target module named below.
        framework_->addComponentPathForPython({QUOR_TEST_PYTHON_DIR, QUOR_PYCOMPONENT_BASE_ZIP});
        // The scripted type is described by hand instead of being discovered: id, kind and target
        // module are filled in here. Ownership then moves to the framework, so the pointer must
        // not be used after that call.
        auto scripted = std::make_unique<fw::ComponentInfo>();
        scripted->id = fw::BaseId(SCRIPTED_TYPE);
        scripted->name = "lifecycle";
        scripted->type = fw::CompType::Python;
        scripted->target = "quor_test_components.lifecycle";
        framework_->addComponentInfo(std::move(scripted));
        create("native", NATIVE_METHOD_TYPE);
        create("scripted", SCRIPTED_TYPE);
    }

    // The call's answer as JSON text.
    std::string call(const std::string& id, const std::string& method, const json& body) {
        // The request is read from JSON with the same conversion the record tests below check, so
        // a row can be written as a request body. The status check is not fatal because ASSERT_EQ
        // can't be used in a function that returns a value.
        auto answer = control_->callComponentMethod(id, method, body.get<ComponentMethodRequest>());
        EXPECT_EQ(answer.status, 200);
        return json(answer.payload).dump();
    }
};

// "text", "json", "none" is not alphabetical, so the exact text proves that the order of
// declaration is kept and nothing sorts the names.
TEST_F(Methods, ListedInTheTypesOrder) {
    struct Case {
        const char* id;
        const char* names;
    } cases[] = {
        {"native", R"([{"name":"text"},{"name":"json"},{"name":"none"}])"},
        {"scripted",
         R"([{"name":"echo"},{"name":"text"},{"name":"nothing"},{"name":"broken"},{"name":"unserialisable"}])"},
    };
    for (const Case& c : cases) {
        auto answer = control_->listComponentMethods(c.id);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(json(answer.payload).dump(), c.names) << c.id;
    }
    // A type without methods gives an empty list with the instance found, in contrast to the 404
    // for an unknown id.
    create("bare", testing::BARE_TYPE_ID);
    EXPECT_EQ(json(control_->listComponentMethods("bare").payload).dump(), "[]");
}

// The rows pair up to show where the kinds differ. A native method sees "5" and 5 as the same
// text, while the scripted echo returns a string for one and a number for the other. A missing
// parameter reaches the script as an empty string, an explicit null as null.
TEST_F(Methods, ResultsOfEveryKind) {
    struct Case {
        const char* id;
        const char* method;
        const char* body;
        const char* answer;
    } cases[] = {
        // Native: the parameter arrives as its text either way.
        {"native", "text", R"({"parameter": "5"})", R"({"method_name":"text","result":"text:5"})"},
        {"native", "text", R"({"parameter": 5})", R"({"method_name":"text","result":"text:5"})"},
        {"native", "text", R"({})", R"({"method_name":"text","result":"text:"})"},
        {"native", "text", R"({"parameter": {"b": [1, "é"]}})",
         R"({"method_name":"text","result":"text:{\"b\":[1,\"é\"]}"})"},
        {"native", "json", R"({"parameter": {"a": 1}})", R"({"method_name":"json","result":{"a":1}})"},
        // A result marked as JSON that does not parse is answered as the text.
        {"native", "json", R"({"parameter": "{not json"})", R"({"method_name":"json","result":"{not json"})"},
        {"native", "none", R"({"parameter": 1})", R"({"method_name":"none","result":null})"},
        // Scripted: a parameter marked as JSON reaches the script parsed, a string as text.
        {"scripted", "echo", R"({"parameter": 5})", R"({"method_name":"echo","result":{"echo":5}})"},
        {"scripted", "echo", R"({"parameter": "5"})", R"({"method_name":"echo","result":{"echo":"5"}})"},
        {"scripted", "echo", R"({})", R"({"method_name":"echo","result":{"echo":""}})"},
        {"scripted", "echo", R"({"parameter": null})", R"({"method_name":"echo","result":{"echo":null}})"},
        {"scripted", "text", R"({"parameter": [1, 2]})", R"({"method_name":"text","result":"text:[1, 2]"})"},
        {"scripted", "nothing", R"({"parameter": "x"})", R"({"method_name":"nothing","result":null})"},
    };
    // Answers are compared as text, so nesting shows: an object passed to a native method is first
    // written compactly, {"b":[1,"é"]}, and its quotes are escaped again inside the result string.
    // The scripted "text" gives "[1, 2]" with a space, which is Python's way of printing a list
    // and shows that the parameter arrived parsed.
    for (const Case& c : cases)
        EXPECT_EQ(call(c.id, c.method, json::parse(c.body)), c.answer) << c.id << " " << c.method << " " << c.body;
}

// Status and error id tell who refused: the service answers 404 when it can't find the instance or
// the method, whereas a failure inside the method keeps its own error.
TEST_F(Methods, Refusals) {
    struct Case {
        const char* id;
        const char* method;
        int32_t status;
        ErrorId error;
        std::vector<std::string> args;
    } cases[] = {
        {"nobody", "text", 404, ErrorId::API_INSTANCE_NOT_FOUND, {"nobody"}},
        // The instance id, not the method name, goes with the error.
        {"native", "echo", 404, ErrorId::API_COMPONENT_METHOD_NOT_FOUND, {"native"}},
        {"scripted", "missing", 404, ErrorId::API_COMPONENT_METHOD_NOT_FOUND, {"scripted"}},
        // A failing script passes its error on unchanged: a core error, no HTTP status.
        {"scripted", "broken", 0, ErrorId::FW_COMPONENT_METHOD_FAILED, {"broken", SCRIPTED_TYPE}},
    };
    for (const Case& c : cases) {
        // The empty request has no parameter; none of these outcomes depends on one.
        Refusal r = refusalOf([&] { control_->callComponentMethod(c.id, c.method, ComponentMethodRequest{}); });
        EXPECT_EQ(r.status, c.status) << c.id << " " << c.method;
        EXPECT_EQ(r.error, c.error) << c.id << " " << c.method;
        EXPECT_EQ(r.args, c.args) << c.id << " " << c.method;
    }
    // Listing looks the instance up as well and must refuse an unknown id in the same way as a
    // call does.
    Refusal listed = refusalOf([&] { control_->listComponentMethods("nobody"); });
    EXPECT_EQ(listed.status, 404);
    EXPECT_EQ(listed.error, ErrorId::API_INSTANCE_NOT_FOUND);
    EXPECT_EQ(listed.args, std::vector<std::string>{"nobody"});
}

// Reading a request never fails on the bodies given here: an object without the key, an array and
// a bare string all give a request without a parameter.
TEST(MethodRecords, RequestsReadFromBodies) {
    struct Case {
        const char* body;
        bool present;
        const char* parameter;
        // False for a string parameter, whose text is taken over as it is, and true for any other
        // JSON value, which is written out as JSON text. This flag alone separates "5" from 5, as
        // both yield the text 5.
        bool isJson;
    } cases[] = {
        {R"({"parameter": "5"})", true, "5", false},
        {R"({"parameter": 5})", true, "5", true},
        {R"({"parameter": true})", true, "true", true},
        {R"({"parameter": null})", true, "null", true},
        {R"({"parameter": {"z": 1, "a": [1.5, "ü"]}})", true, R"({"a":[1.5,"ü"],"z":1})", true},
        {R"({"other": 1})", false, "", false},
        {R"([{"parameter": 1}])", false, "", false},
        {R"("parameter")", false, "", false},
    };
    for (const Case& c : cases) {
        ComponentMethodRequest request = json::parse(c.body).get<ComponentMethodRequest>();
        // Presence is checked apart from the text, because value_or below makes a missing
        // parameter look like an empty one.
        EXPECT_EQ(request.parameter.has_value(), c.present) << c.body;
        // For the object row the text is the dumped form, not the original: keys sorted, so "a"
        // precedes "z", and blanks dropped.
        EXPECT_EQ(request.parameter.value_or(""), c.parameter) << c.body;
        EXPECT_EQ(request.parameterIsJson, c.isJson) << c.body;
    }
}

}  // namespace
}  // namespace quor::core::interface
