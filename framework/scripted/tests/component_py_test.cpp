// Scripted component types over a table of attribute forms, and a scripted component's
// premain, main, postmain, stop and methods
// (framework/testing/python/quor_test_components/lifecycle.py).
#include "py_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "component_base_py.h"
#include "component_instance_py.h"
#include "quor_py_compo_api.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using testing::errorOf;
using testing::eventually;

// SetUp registers the lifecycle module under this id, create() asks the framework for it, and the
// Methods test expects it again, as text, in the arguments of a failed method call.
const BaseId LIFECYCLE_BASE(std::string("2f6c1d3e-8a4b-4c5d-9e6f-708192a3b4c5"));

// PyErr_Occurred reads the error indicator of the current Python thread state, so the lock has to
// be held. An exception left pending would surface in some later, unrelated Python call on this
// thread.
bool noPendingException() {
    PyLock lock;
    return PyErr_Occurred() == nullptr;
}

// Attribute forms: each case is the valid class with some attributes replaced or left out.
class ScriptedType : public ::testing::Test {
protected:
    // The folder goes in front for the generated modules, and the zip is there for the
    // corvantavelkrin.component.base import that each of them starts with. The context is a
    // temporary, so the inserted paths have to outlast it.
    void SetUp() override {
        LibPythonContext().insertModulePath(0, {folder_.path(), QUOR_PYCOMPONENT_BASE_ZIP});
        testing::forgetScriptedModules();
    }
    void TearDown() override { testing::forgetScriptedModules(); }

    // A module whose QuorComponent has the valid attributes with these changes (a value of
    // nullptr leaves the attribute out); returns its name.
    std::string module(const std::map<std::string, const char*>& changes) {
        // Values are Python source, not C++ values: "'forms'" becomes a text and "3" an integer.
        // The plain number among the methods is deliberate, as ValidAttributes expects it to be
        // dropped.
        std::map<std::string, const char*> attributes = {
            {"_quor_name", "'forms'"},
            {"_quor_tag", "'a tag'"},
            {"_quor_uuid", "'0f1e2d3c-4b5a-4968-8776-655443322110'"},
            {"_quor_inports", "3"},
            {"_quor_outports", "4"},
            {"_quor_error_types", "[ErrorType('A', ['p', 'q']), ErrorType('B')]"},
            {"_quor_methods", "['a', 1, 'b']"},
        };
        // operator[] replaces a default or adds a new key. A nullptr stays in the map as a mark,
        // and the loop that writes the assignments below skips it.
        for (const auto& [key, value] : changes) attributes[key] = value;
        std::string text =
            "from corvantavelkrin.component.base import ErrorType, QuorComponentBase\n"
            "class NoId:\n"
            "    def get_param_names(self): return []\n"
            "class BadNames:\n"
            "    def get_error_id(self): return 'X'\n"
            "    def get_param_names(self): return NAMES\n"
            "NAMES = [1]\n"
            "class QuorComponent(QuorComponentBase):\n"
            "    pass\n";
        // The attributes are assigned after the class body, one line each; inports 255, for
        // example, gives "QuorComponent._quor_inports = 255".
        for (const auto& [key, value] : attributes)
            if (value != nullptr) text += "QuorComponent." + key + " = " + value + "\n";
        // Python caches imports by name, so each module in a test needs its own. The counter
        // restarts with every fixture object, which makes the first one forms_0 again in the next
        // test; that is why SetUp and TearDown forget the scripted modules.
        std::string name = "forms_" + std::to_string(next_++);
        folder_.write(name + ".py", text);
        return name;
    }

    quor::core::testing::TempDir folder_;
    int next_ = 0;
};

// Port counts of 255 and 0 are the two ends of the accepted range; AttributeForms covers 256 and
// -1, the first values outside it.
TEST_F(ScriptedType, ValidAttributes) {
    std::string name = module({{"_quor_inports", "255"}, {"_quor_outports", "0"}});
    ComponentBasePy type(name);
    EXPECT_EQ(type.name, "forms");
    EXPECT_EQ(type.tag, "a tag");
    EXPECT_EQ(type.id, BaseId(std::string("0f1e2d3c-4b5a-4968-8776-655443322110")));
    EXPECT_EQ(type.inPortCount, 255);
    EXPECT_EQ(type.outPortCount, 0);
    ASSERT_EQ(type.errorTypes.size(), 2u);
    // The index of an error type is its position in the Python list, so reordering
    // _quor_error_types changes the indexes: A is 0 and B is 1.
    EXPECT_EQ(type.errorTypes[0].index, 0);
    EXPECT_EQ(type.errorTypes[0].id, "A");
    EXPECT_EQ(type.errorTypes[0].parameterNames, (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(type.errorTypes[1].index, 1);
    EXPECT_EQ(type.errorTypes[1].id, "B");
    EXPECT_TRUE(type.errorTypes[1].parameterNames.empty());
    // The source list is ['a', 1, 'b']. The entry that is not text is skipped without failing the
    // load, and the remaining names keep their order.
    EXPECT_EQ(type.methodNames, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(type.getModuleName(), name);
    EXPECT_EQ(type.getModuleFile(), (folder_ / (name + ".py")).string());
}

// Each case changes one attribute of the valid class, so the resulting error can only come from
// that attribute. The first four show which odd forms are tolerated; the others must stop the
// constructor with the given error.
TEST_F(ScriptedType, AttributeForms) {
    struct Case {
        const char* label;
        std::map<std::string, const char*> changes;
        ErrorId expected;            // CORE_NONE: loads
        std::vector<std::string> args;  // after the module name; checked when not empty
    } cases[] = {
        {"tag not text", {{"_quor_tag", "5"}}, ErrorId::CORE_NONE, {}},
        {"no error types", {{"_quor_error_types", "[]"}}, ErrorId::CORE_NONE, {}},
        {"error types None", {{"_quor_error_types", "None"}}, ErrorId::CORE_NONE, {}},
        {"methods not a list", {{"_quor_methods", "'abc'"}}, ErrorId::CORE_NONE, {}},
        {"name missing", {{"_quor_name", nullptr}}, ErrorId::FW_QUORCOMPONENT_CLASS_DECORATED_QUORCOMPONENTINFO, {"name"}},
        {"name not text", {{"_quor_name", "5"}}, ErrorId::FW_QUORCOMPONENT_CLASS_DECORATED_QUORCOMPONENTINFO, {"name"}},
        {"tag missing", {{"_quor_tag", nullptr}}, ErrorId::FW_QUORCOMPONENT_CLASS_DECORATED_QUORCOMPONENTINFO, {"tag"}},
        {"uuid missing", {{"_quor_uuid", nullptr}}, ErrorId::FW_QUORCOMPONENT_CLASS_DECORATED_QUORCOMPONENTINFO, {"uuid"}},
        {"uuid not text", {{"_quor_uuid", "b'0f1e2d3c-4b5a-4968-8776-655443322110'"}},
         ErrorId::FW_QUORCOMPONENT_CLASS_DECORATED_QUORCOMPONENTINFO, {"uuid"}},
        {"uuid malformed", {{"_quor_uuid", "'not-a-uuid'"}}, ErrorId::CORE_INVALID_UUID_STRING_FORMAT, {}},
        {"inports missing", {{"_quor_inports", nullptr}}, ErrorId::FW_QUORCOMPONENT_CLASS_DECORATED_QUORCOMPONENTINFO, {"inports"}},
        {"inports 256", {{"_quor_inports", "256"}}, ErrorId::FW_DECORATION_PARAMETER_INPORTS_OUT_RANGE, {}},
        {"inports -1", {{"_quor_inports", "-1"}}, ErrorId::FW_DECORATION_PARAMETER_INPORTS_OUT_RANGE, {}},
        {"inports text", {{"_quor_inports", "'2'"}}, ErrorId::FW_DECORATION_PARAMETER_INPORTS_OUT_RANGE, {}},
        {"inports huge", {{"_quor_inports", "2**70"}}, ErrorId::FW_DECORATION_PARAMETER_INPORTS_OUT_RANGE, {}},
        {"inports float", {{"_quor_inports", "2.0"}}, ErrorId::FW_DECORATION_PARAMETER_INPORTS_OUT_RANGE, {}},
        {"outports missing", {{"_quor_outports", nullptr}}, ErrorId::FW_QUORCOMPONENT_CLASS_DECORATED_QUORCOMPONENTINFO, {"outports"}},
        {"outports 256", {{"_quor_outports", "256"}}, ErrorId::FW_DECORATION_PARAMETER_OUTPORTS_OUT_RANGE, {}},
        {"error types missing", {{"_quor_error_types", nullptr}}, ErrorId::FW_DECORATION_PARAMETER_ERROR_TYPE_INVALID, {}},
        {"error types tuple", {{"_quor_error_types", "(ErrorType('A'),)"}}, ErrorId::FW_DECORATION_PARAMETER_ERROR_TYPE_INVALID, {}},
        {"error type without get_error_id", {{"_quor_error_types", "[NoId()]"}}, ErrorId::FW_DECORATION_PARAMETER_ERROR_TYPE_INVALID, {}},
        {"error id not text", {{"_quor_error_types", "[ErrorType(5)]"}}, ErrorId::FW_DECORATION_PARAMETER_ERROR_TYPE_INVALID, {}},
        {"parameter name not text", {{"_quor_error_types", "[BadNames()]"}}, ErrorId::FW_DECORATION_PARAMETER_ERROR_TYPE_INVALID, {}},
        {"methods missing", {{"_quor_methods", nullptr}}, ErrorId::FW_QUORCOMPONENT_CLASS_DECORATED_QUORCOMPONENTINFO, {}},
    };
    // A new module is written and loaded for every case, and the label names the failing row in
    // the test output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string name = module(c.changes);
        std::vector<std::string> args;
        EXPECT_EQ(errorOf([&] { ComponentBasePy type(name); }, &args), c.expected);
        // Checked after loads and failures alike: the constructor has to clear a Python exception
        // it turned into an error, and also one it chose to ignore.
        EXPECT_TRUE(noPendingException());
        // A successful load has no arguments to compare, and those of the malformed UUID error are
        // not examined here.
        if (c.expected == ErrorId::CORE_NONE || c.expected == ErrorId::CORE_INVALID_UUID_STRING_FORMAT) continue;
        // Fatal on purpose: the next line reads args[0], which must not happen on an empty vector.
        ASSERT_FALSE(args.empty());
        EXPECT_EQ(args[0], name);
        // This error is compared in full. "name missing" must give the module name followed by
        // "name", while "methods missing", whose row lists no arguments, must give the module name
        // alone.
        if (c.expected == ErrorId::FW_QUORCOMPONENT_CLASS_DECORATED_QUORCOMPONENTINFO) {
            std::vector<std::string> expected = {name};
            expected.insert(expected.end(), c.args.begin(), c.args.end());
            EXPECT_EQ(args, expected);
        } else if (c.expected == ErrorId::FW_DECORATION_PARAMETER_ERROR_TYPE_INVALID) {
            EXPECT_EQ(args.size(), 2u);  // and the traceback text
        } else {
            // What is left are the two port range errors, which carry just the module name and not
            // the rejected value.
            EXPECT_EQ(args.size(), 1u);
        }
    }
    // The loop only proves that these two forms load. Here the results are checked: a tag that is
    // not text becomes empty, and the text 'abc' is not taken apart into the methods a, b and c.
    ComponentBasePy tagless(module({{"_quor_tag", "5"}}));
    EXPECT_EQ(tagless.tag, "");
    ComponentBasePy methodless(module({{"_quor_methods", "'abc'"}}));
    EXPECT_TRUE(methodless.methodNames.empty());
}

// Two different stages fail here: the import itself, on a syntax error, and then the lookup of the
// class in a module that imports well. Both errors carry the module name and the traceback text.
TEST_F(ScriptedType, ModulesThatDoNotLoad) {
    testing::useTestModules();
    std::vector<std::string> args;
    EXPECT_EQ(errorOf([&] { ComponentBasePy type("quor_test_components.syntax_error"); }, &args),
              ErrorId::FW_PYTHON_MODULE_IMPORT_ERROR);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "quor_test_components.syntax_error");
    EXPECT_NE(args[1].find("SyntaxError"), std::string::npos) << args[1];
    EXPECT_EQ(errorOf([&] { ComponentBasePy type("quor_test_components.no_class"); }, &args),
              ErrorId::FW_QUORCOMPONENT_CLASS_NOT_DEFINED);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_NE(args[1].find("AttributeError"), std::string::npos) << args[1];
    EXPECT_TRUE(noPendingException());
}

// Instances of lifecycle.py through a framework over a real database.
class ScriptedInstance : public testing::FrameworkTest {
protected:
    // The base class comes first because framework_ is used below. The component path must be
    // known before an instance is created, since describe() only records the module's name.
    void SetUp() override {
        FrameworkTest::SetUp();
        LogWriter::init(logs_.path(), 1, Level::INFO, 10, 5, true);
        testing::forgetScriptedModules();
        framework_->addComponentPathForPython({QUOR_TEST_PYTHON_DIR, QUOR_PYCOMPONENT_BASE_ZIP});
        describe(LIFECYCLE_BASE, "quor_test_components.lifecycle");
    }
    // The logger is reset last, so the base class teardown and the forgetting of the modules still
    // have it to write to.
    void TearDown() override {
        FrameworkTest::TearDown();
        testing::forgetScriptedModules();
        logger.reset();
    }

    // For the Python type the target is a module name rather than a file path. Ownership of the
    // description passes to the framework.
    void describe(const BaseId& id, const std::string& module) {
        auto info = std::make_unique<ComponentInfo>();
        info->id = id;
        info->type = CompType::Python;
        info->target = module;
        framework_->addComponentInfo(std::move(info));
    }
    // The cast gives null if the framework built some other kind of instance, so a test that wants
    // a clear failure asserts on the result first.
    std::shared_ptr<ComponentInstancePy> create(const std::string& id) {
        return std::dynamic_pointer_cast<ComponentInstancePy>(
            framework_->createComponentInstance(LIFECYCLE_BASE, FrameworkId(id)));
    }
    // __import__ of a dotted name returns the top package, hence the further ".lifecycle". The
    // list belongs to the module and not to an instance, so the exact comparisons in the tests
    // rely on the module being imported afresh for each of them.
    std::vector<std::string> calls() { return testing::evalTexts("__import__('quor_test_components.lifecycle').lifecycle.calls"); }
    std::string log() { return quor::core::testing::readFile(logs_ / LOG_FILE_NAME); }

    quor::core::testing::TempDir logs_;
};

TEST_F(ScriptedInstance, RunsThroughTheLifecycle) {
    auto instance = create("py1");
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->getOutPortCount(), 3u);
    EXPECT_EQ(instance->getInPortCount(), 2u);
    // Creating an instance runs only the Python constructor; premain and main have to wait for
    // go().
    EXPECT_EQ(calls(), std::vector<std::string>{"init"});
    {
        // The component object got an interface object that points back to its instance.
        PyLock lock;
        // The lock is declared before the object that owns the reference, so the reference is
        // dropped while the lock is still held.
        QuorPyObject api(PyObject_GetAttrString(instance->getComponentObject(), "_api"));
        ASSERT_TRUE(api);
        EXPECT_EQ(Py_TYPE(api.get()), &QuorPyCompoApi);
        EXPECT_EQ(reinterpret_cast<QuorPyCompoApiObject*>(api.get())->instance, instance.get());
    }
    instance->setParameter(R"({"main": "wait"})", true);
    instance->ready().go();
    // Three entries mean init, premain and main have been recorded. Main was told to wait, so it
    // is still active when the status is read and Running is not a matter of luck.
    ASSERT_TRUE(eventually([&] { return calls().size() >= 3; }));
    EXPECT_EQ(instance->getStatus(), InstanceStatus::Running);
    EXPECT_TRUE(instance->stop(true, 20));
    EXPECT_EQ(instance->getStatus(), InstanceStatus::Standby);
    // The stop entry lies between "main" and "main stopped": the component is notified while main
    // is still running, main then returns, and postmain follows. All of it is recorded by the time
    // stop() has returned true.
    EXPECT_EQ(calls(), (std::vector<std::string>{"init", "premain", "main", "stop", "main stopped", "postmain"}));
    // Each phase got its own object made from the JSON text.
    EXPECT_EQ(testing::evalTexts("__import__('quor_test_components.lifecycle').lifecycle.parameters"),
              (std::vector<std::string>{"{'main': 'wait'}", "{'main': 'wait'}", "{'main': 'wait'}"}));
    auto& type = dynamic_cast<ComponentBasePy&>(instance->getType());
    EXPECT_EQ(type.methodNames, (std::vector<std::string>{"echo", "text", "nothing", "broken", "unserialisable"}));
}

// The phases are called directly on the test's thread, without go(), so each return value and
// error can be checked at once.
TEST_F(ScriptedInstance, PhaseResults) {
    auto instance = create("py2");
    // Errors are compared in serialised form, which covers the index and all parameters, including
    // their types, in a single comparison.
    auto unspecified = [](ErrorId id) {
        std::vector<uint8_t> bytes;
        QuorError::makeUnspecifiedError(id).serialize(bytes);
        return bytes;
    };
    auto bytesOf = [](const QuorError& error) {
        std::vector<uint8_t> bytes;
        error.serialize(bytes);
        return bytes;
    };
    QuorError expectedParameters;
    expectedParameters.index = 44;  // 300 keeps its low 8 bits
    // These match the JSON list of the "index" case. 9223372036854775808 is 2^63, one more than
    // int64 can hold, so it arrives as uint64; null has no parameter type of its own and arrives
    // as the text "None".
    expectedParameters.parameters = {QuorErrorParameter(int64_t{1}), QuorErrorParameter(int64_t{-1}),
                                     QuorErrorParameter(uint64_t{1} << 63), QuorErrorParameter(1.5),
                                     QuorErrorParameter("t"), QuorErrorParameter("None")};
    QuorError badValue;
    badValue.index = 0;
    badValue.parameters = {QuorErrorParameter(int64_t{5}), QuorErrorParameter("x")};
    // Malformed JSON has a different error for premain and main, which tells the phases apart.
    // Premain's "true" fails just like "false". The parameter 18446744073709551616 is 2^64, one
    // more than uint64 can hold, so the whole error fails to convert instead of wrapping to 0.
    struct Case {
        const char* phase;
        const char* parameter;
        bool json;
        bool result;
        std::vector<uint8_t> error;  // empty: none expected
    } cases[] = {
        {"premain", R"({"premain": "ok"})", true, true, {}},
        {"premain", "plain text", false, true, {}},
        {"premain", R"({"premain": "raise"})", true, false, unspecified(ErrorId::FW_PREMAIN_THREW_EXCEPTION)},
        {"premain", R"({"premain": "false"})", true, false, unspecified(ErrorId::FW_CONVERTING_COMPONENT_ERROR_OBJECT_FAILED)},
        {"premain", R"({"premain": "true"})", true, false, unspecified(ErrorId::FW_CONVERTING_COMPONENT_ERROR_OBJECT_FAILED)},
        {"premain", R"({"premain": "error", "params": [5, "x"]})", true, false, bytesOf(badValue)},
        {"premain", "not json", true, false, unspecified(ErrorId::FW_PARAMETER_MAKE_ERROR)},
        {"main", R"({"main": "raise"})", true, false, unspecified(ErrorId::FW_MAIN_THREW_EXCEPTION)},
        {"main", "not json", true, false, unspecified(ErrorId::FW_PARAMETER_MAKE_ERROR_2)},
        {"main", R"({"main": "index", "index": 300, "params": [1, -1, 9223372036854775808, 1.5, "t", null]})", true,
         false, bytesOf(expectedParameters)},
        {"main", R"({"main": "index", "index": -1})", true, false, unspecified(ErrorId::FW_CONVERTING_COMPONENT_ERROR_OBJECT_FAILED)},
        {"main", R"({"main": "index", "index": "3"})", true, false, unspecified(ErrorId::FW_CONVERTING_COMPONENT_ERROR_OBJECT_FAILED)},
        {"main", R"({"main": "index", "index": 1, "params": [18446744073709551616]})", true, false,
         unspecified(ErrorId::FW_CONVERTING_COMPONENT_ERROR_OBJECT_FAILED)},
    };
    // One instance serves all the cases, so a failed phase must leave it fit for the next call.
    // The error object is new each round, which keeps an earlier result from passing as the
    // current one.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.phase) + " " + c.parameter);
        QuorError error;
        bool result = std::string(c.phase) == "premain" ? instance->premain(c.parameter, c.json, error)
                                                        : instance->main(c.parameter, c.json, error);
        EXPECT_EQ(result, c.result);
        if (!c.error.empty()) {
            EXPECT_EQ(bytesOf(error), c.error);
        }
        EXPECT_TRUE(noPendingException());
    }
    // Entry 0 came from the first premain case and entry 1 from the second, which passed its
    // parameter with the JSON flag off: the component received the text as it was.
    EXPECT_EQ(testing::evalText("str(__import__('quor_test_components.lifecycle').lifecycle.parameters[1])"), "plain text");
    // An unspecified error carries only an id, so the details of what went wrong in Python have to
    // be looked for in the log. It is read once, after all cases have written to it.
    std::string text = log();
    EXPECT_NE(text.find("premain failed on purpose"), std::string::npos) << text;
    EXPECT_NE(text.find("invalid error index"), std::string::npos) << text;
    EXPECT_NE(text.find("invalid data returned from _get_error_index"), std::string::npos) << text;
}

// The return value tells the kind of result: 2 for an object serialised to JSON, 1 for a plain
// text passed on unchanged, 0 for no result.
TEST_F(ScriptedInstance, Methods) {
    auto instance = create("py3");
    std::string result = "untouched";
    EXPECT_EQ(instance->componentMethod("echo", R"({"a": [1, 2]})", true, &result), 2);
    EXPECT_EQ(result, R"({"echo": {"a": [1, 2]}})");
    EXPECT_EQ(instance->componentMethod("text", "abc", false, &result), 1);
    EXPECT_EQ(result, "text:abc");
    // The marker is put back because a method that returns nothing must leave the caller's string
    // alone, not empty it.
    result = "untouched";
    EXPECT_EQ(instance->componentMethod("nothing", "", false, &result), 0);
    EXPECT_EQ(result, "untouched");
    // A method that raises, one whose result cannot become JSON and one that does not exist all
    // look alike to the caller: the same error, with the method's name and the component's id.
    for (const char* method : {"broken", "unserialisable", "missing"}) {
        std::vector<std::string> args;
        EXPECT_EQ(errorOf([&] { instance->componentMethod(method, "", false, &result); }, &args),
                  ErrorId::FW_COMPONENT_METHOD_FAILED)
            << method;
        EXPECT_EQ(args, (std::vector<std::string>{method, LIFECYCLE_BASE.toString()}));
    }
    EXPECT_EQ(errorOf([&] { instance->componentMethod("echo", "{", true, &result); }),
              ErrorId::FW_COMPONENT_METHOD_FAILED);
    EXPECT_TRUE(noPendingException());

    // Neither call needs a main that has run. The exact list also shows that the method calls
    // above were not recorded as lifecycle steps.
    instance->notifyStop();
    instance->postmain("after", false);
    EXPECT_EQ(calls(), (std::vector<std::string>{"init", "stop", "postmain"}));
}

// The two modules fail at different points of construction. They share an error id but not the
// argument list: only the second list starts with the instance id.
TEST_F(ScriptedInstance, ConstructionFailures) {
    const BaseId failingInit(std::string("6a1e2b3c-4d5e-4f60-8172-839405a6b7c8"));
    const BaseId failingNew(std::string("7b2f3c4d-5e6f-4071-8283-94a5b6c7d8e9"));
    describe(failingInit, "quor_test_components.failing_init");
    describe(failingNew, "quor_test_components.failing_new");
    std::vector<std::string> args;
    EXPECT_EQ(errorOf([&] { framework_->createComponentInstance(failingInit, FrameworkId("i")); }, &args),
              ErrorId::FW_CONSTRUCTING_QUORCOMPONENT_INSTANCE_ERROR);
    EXPECT_EQ(args, (std::vector<std::string>{"", "quor_test_components.failing_init"}));
    EXPECT_EQ(errorOf([&] { framework_->createComponentInstance(failingNew, FrameworkId("n")); }, &args),
              ErrorId::FW_CONSTRUCTING_QUORCOMPONENT_INSTANCE_ERROR);
    EXPECT_EQ(args, (std::vector<std::string>{"n", "", "quor_test_components.failing_new"}));
    // An instance that could not be constructed must not stay registered under its id.
    EXPECT_FALSE(framework_->hasComponentInstance(FrameworkId("i")));
    EXPECT_FALSE(framework_->hasComponentInstance(FrameworkId("n")));
    // The text of the Python exception is not among the arguments compared above; it is found in
    // the log.
    EXPECT_NE(log().find("cannot initialise on purpose"), std::string::npos);
    EXPECT_TRUE(noPendingException());
}

}  // namespace
}  // namespace quor::core::fw
