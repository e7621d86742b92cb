// When the interpreter ends: only on the thread that started it and only while no component
// worker lives; otherwise it is left running with a WARNING, and a later context shares it.
// Each case needs a fresh process (an interpreter left running on a thread that is gone is
// never ended), so this program has no shared interpreter and CTest runs each case alone.
#include "py_object.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "../../../core/foundation/tests/test_dir.h"
#include "lib_python_context.h"
#include "logging.h"
#include "quor_py_compo_api.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// An interface object made and its type's documentation read through the type's dictionary:
// the static type made ready by the first interpreter serves the next one too.
bool interfaceTypeWorks() {
    PyLock lock;
    QuorPyObject noArguments(PyTuple_New(0));
    QuorPyObject api(QuorPyCompoApi.tp_new(&QuorPyCompoApi, noArguments.get(), nullptr));
    if (!api || reinterpret_cast<QuorPyCompoApiObject*>(api.get())->instance != nullptr) return false;
    QuorPyObject doc(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(api.get())), "__doc__"));
    std::string text;
    return doc && pyTextToBytes(doc.get(), text) && text == "Core class of Corvanta Quor component";
}

bool interpreterWorks() {
    PyLock lock;
    QuorPyObject two(PyRun_String("1 + 1", Py_eval_input, PyModule_GetDict(PyImport_AddModule("__main__")),
                                  PyModule_GetDict(PyImport_AddModule("__main__"))));
    return two && PyLong_AsLong(two.get()) == 2;
}

class InterpreterEnd : public ::testing::Test {
protected:
    void SetUp() override { LogWriter::init(logs_.path(), 1, Level::INFO, 10, 5, true); }
    void TearDown() override { logger.reset(); }
    std::string log() { return quor::core::testing::readFile(logs_ / LOG_FILE_NAME); }

    quor::core::testing::TempDir logs_;
};

TEST_F(InterpreterEnd, EndsOnTheThreadThatStartedItAndStartsAgain) {
    {
        LibPythonContext context;
        EXPECT_TRUE(interpreterWorks());
        EXPECT_TRUE(interfaceTypeWorks());
    }
    EXPECT_FALSE(Py_IsInitialized());
    {
        LibPythonContext context;
        EXPECT_TRUE(interpreterWorks());
        EXPECT_TRUE(interfaceTypeWorks());
    }
    EXPECT_FALSE(Py_IsInitialized());
    EXPECT_EQ(count(log(), "Initializing libpython succeeded."), 2u);
    EXPECT_EQ(count(log(), "WARNING"), 0u) << log();
}

TEST_F(InterpreterEnd, LeftRunningWhenEndedOnAnotherThread) {
    std::unique_ptr<LibPythonContext> context;
    std::thread([&] { context = std::make_unique<LibPythonContext>(); }).join();
    context.reset();
    EXPECT_TRUE(Py_IsInitialized());
    EXPECT_EQ(count(log(), "python interpreter left running: its context ended on another thread"), 1u) << log();
    // A later context shares the interpreter left running.
    LibPythonContext later;
    EXPECT_TRUE(interpreterWorks());
    EXPECT_EQ(count(log(), "Initializing libpython succeeded."), 1u);
}

class InterpreterEndWithWorker : public testing::FrameworkTest {
protected:
    quor::core::testing::TempDir logs_;
};

TEST_F(InterpreterEndWithWorker, LeftRunningWhileAWorkerLives) {
    LogWriter::init(logs_.path(), 1, Level::INFO, 10, 5, true);
    auto instance = create("i1");
    testing::Gate release;
    testing::startIgnoringStop(*instance, release);
    EXPECT_FALSE(instance->stop(true, 1));
    instance.reset();
    framework_.reset();  // the only context: the worker still runs
    EXPECT_TRUE(Py_IsInitialized());
    EXPECT_TRUE(interpreterWorks());
    std::string text = quor::core::testing::readFile(logs_ / LOG_FILE_NAME);
    EXPECT_EQ(count(text, "python interpreter left running: 1 component threads still run"), 1u) << text;
    release.open();
    EXPECT_TRUE(testing::eventually([] { return ComponentInstance::liveWorkerCount() == 0; }));
    framework_ = ComponentFramework::getFramework();  // shares it (no second start); ends it in TearDown
    EXPECT_EQ(count(quor::core::testing::readFile(logs_ / LOG_FILE_NAME), "Initializing libpython succeeded."), 0u);
    logger.reset();
}

}  // namespace
}  // namespace quor::core::fw
