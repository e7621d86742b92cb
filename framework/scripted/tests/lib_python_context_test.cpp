// The embedded interpreter: isolation and silenced output, module search paths, and the
// listing of a package's modules across the base package zip and component folders.
#include "py_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "logging.h"

namespace quor::core::fw {
namespace {

using testing::evalText;
using testing::evalTexts;
using testing::runPy;

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The first import stays visible to the later evaluations, which use os and sys without importing
// them. Without site, no site-packages folder is added to the search path, and UTF-8 mode makes
// text encoding independent of the locale.
TEST(Interpreter, IsolatedWithoutSiteAndSilenced) {
    ASSERT_TRUE(runPy("import os, sys"));
    EXPECT_EQ(evalText("str(sys.flags.isolated)"), "1");
    EXPECT_EQ(evalText("str(sys.flags.ignore_environment)"), "1");
    EXPECT_EQ(evalText("str('site' in sys.modules)"), "False");
    EXPECT_EQ(evalText("str(sys.flags.utf8_mode)"), "1");
    // What scripts print goes nowhere; the process's own standard output is untouched.
    EXPECT_EQ(evalText("sys.stdout.name"), evalText("os.devnull"));
    EXPECT_EQ(evalText("sys.stderr.name"), evalText("os.devnull"));
    // The print only has to succeed: a script that writes output must not fail because the output
    // is discarded.
    EXPECT_TRUE(runPy("print('nobody sees this')"));
}

class ModulePath : public ::testing::Test {
protected:
    void SetUp() override {
        LogWriter::init(logs_.path(), 1, Level::DEBUG, 10, 5, true);
        // list() takes a copy; a plain reference would follow the insertions and leave nothing to
        // restore. If saving fails, the fatal assertion keeps the test body from running.
        ASSERT_TRUE(runPy("import sys\n_saved_path = list(sys.path)"));
    }
    void TearDown() override {
        // The slice assignment refills the existing list object instead of binding a new one, so
        // other holders of sys.path see the restored entries as well.
        runPy("sys.path[:] = _saved_path");
        logger.reset();
    }
    std::string log() { return quor::core::testing::readFile(logs_ / LOG_FILE_NAME); }

    quor::core::testing::TempDir logs_;
    LibPythonContext context_;
};

// The paths of one call take consecutive places from the index on: /a and /b at 0 and 1, then /c
// at 0 pushes both back, and /d at 2 lands between them.
TEST_F(ModulePath, InsertedInOrderAtTheIndex) {
    context_.insertModulePath(0, {"/a", "/b"});
    context_.insertModulePath(0, {"/c"});
    EXPECT_EQ(evalTexts("sys.path[:3]"), (std::vector<std::string>{"/c", "/a", "/b"}));
    context_.insertModulePath(2, {"/d"});
    EXPECT_EQ(evalTexts("sys.path[:4]"), (std::vector<std::string>{"/c", "/a", "/d", "/b"}));
    std::string text = log();
    // The path is logged once per call, after the insertion. Only the second of the three calls
    // leaves /c, /a, /b at the front, so that line appears once.
    EXPECT_EQ(count(text, "Python sys.path: ['/c', '/a', '/b'"), 1u) << text;
    EXPECT_EQ(count(text, "Python sys.path: "), 3u) << text;

    // An empty list changes nothing and logs nothing.
    std::vector<std::string> before = evalTexts("sys.path");
    context_.insertModulePath(0, {});
    EXPECT_EQ(evalTexts("sys.path"), before);
    EXPECT_EQ(count(log(), "Python sys.path: "), 3u);
}

// The byte 0xff never occurs in valid UTF-8, so no Python string can be made from the second path.
// The insertion is not undone as a whole: /fine, handled before it, stays on the path.
TEST_F(ModulePath, UndecodablePathFailsAfterTheOnesBefore) {
    std::vector<std::string> args;
    try {
        context_.insertModulePath(0, {"/fine", "/bad\xff"});
        ADD_FAILURE() << "no exception";
    } catch (const QuorException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::FW_LIBPYTHON_INITIALIZE_ERROR);
        args = e.getArgs();
    }
    EXPECT_EQ(args, (std::vector<std::string>{"could not create python string object", "/bad\xff"}));
    EXPECT_EQ(evalText("sys.path[0]"), "/fine");
    // Reading the error indicator needs the lock; the decoding error must have been cleared once
    // it became a QuorException.
    PyLock lock;
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

class Submodules : public ::testing::Test {
protected:
    void SetUp() override {
        LogWriter::init(logs_.path(), 1, Level::INFO, 10, 5, true);
        // The probe files extend packages that the zip also provides. Only pkg_probe gets an
        // __init__.py, so a package and plain modules can both be looked for.
        folder_.write("corvantavelkrin/component/folder_probe.py", "");
        folder_.write("corvantavelkrin/component/standard/std_probe.py", "");
        folder_.write("corvantavelkrin/component/standard/pkg_probe/__init__.py", "");
        context_.insertModulePath(0, {folder_.path(), QUOR_PYCOMPONENT_BASE_ZIP});
        testing::forgetScriptedModules();
    }
    void TearDown() override {
        testing::forgetScriptedModules();
        logger.reset();
    }
    // Runs a call that must fail with the listing error and hands back the error's arguments; a
    // call that does not throw is recorded as a test failure.
    std::vector<std::string> args(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const QuorException& e) {
            EXPECT_EQ(e.getErrorId(), ErrorId::FW_LIBPYTHON_LISTING_SUBMODULES_ERROR);
            return e.getArgs();
        }
        ADD_FAILURE() << "no exception";
        return {};
    }

    quor::core::testing::TempDir logs_;
    quor::core::testing::TempDir folder_;
    LibPythonContext context_;
};

// The zip's modules come first and the folder's own follow, so folder_probe stands after system
// although the folder is earlier on the path. "standard" exists in both places but is listed once.
// Names are fully qualified, and a package without modules gives an empty list, not an error.
TEST_F(Submodules, ListedAcrossTheZipAndAFolder) {
    EXPECT_EQ(context_.listSubmodules("corvantavelkrin.component"),
              (std::vector<std::string>{"corvantavelkrin.component.base", "corvantavelkrin.component.custom",
                                        "corvantavelkrin.component.extension",
                                        "corvantavelkrin.component.standard", "corvantavelkrin.component.system",
                                        "corvantavelkrin.component.folder_probe"}));
    EXPECT_EQ(context_.listSubmodules("corvantavelkrin.component.standard"),
              (std::vector<std::string>{"corvantavelkrin.component.standard.pkg_probe",
                                        "corvantavelkrin.component.standard.std_probe"}));
    EXPECT_TRUE(context_.listSubmodules("corvantavelkrin.component.custom").empty());
}

// Replacing the function on the imported module works because it is looked up there at the time of
// the call. The 3 is dropped without an error.
TEST_F(Submodules, OnlyTextsAreKept) {
    ASSERT_TRUE(runPy("import corvantavelkrin.component.system as s\n"
                      "s.list_submodules = lambda name: ['x', 3, 'y']"));
    EXPECT_EQ(context_.listSubmodules("anything"), (std::vector<std::string>{"x", "y"}));
}

// Three stages fail in turn: the Python call raises, it returns something other than a list, and
// the helper module cannot be imported.
TEST_F(Submodules, Failures) {
    EXPECT_EQ(args([&] { context_.listSubmodules("corvantavelkrin.component.no_such_package"); })[0],
              "could not call corvantavelkrin.component.system.list_submodules");
    EXPECT_NE(quor::core::testing::readFile(logs_ / LOG_FILE_NAME).find("ModuleNotFoundError"), std::string::npos);

    ASSERT_TRUE(runPy("import corvantavelkrin.component.system as s\n"
                      "s.list_submodules = lambda name: {'x': 1}"));
    EXPECT_EQ(args([&] { context_.listSubmodules("x"); })[0], "list_submodules did not return a list");

    // None in sys.modules makes Python refuse the import. This step comes last because the helper
    // module is unusable from here until TearDown.
    ASSERT_TRUE(runPy("import sys\nsys.modules['corvantavelkrin.component.system'] = None"));
    EXPECT_EQ(args([&] { context_.listSubmodules("x"); }),
              std::vector<std::string>{"could not load corvantavelkrin.component.system"});
    PyLock lock;
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

}  // namespace
}  // namespace quor::core::fw
