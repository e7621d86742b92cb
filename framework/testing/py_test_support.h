// Helpers of the scripted component tests. The process has one interpreter (see
// interpreter_environment.cpp); these put the base package and the test modules on its search
// path and let a test start from freshly imported packages, as a new process would.
#pragma once

#include "py_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_python_context.h"

namespace quor::core::fw::testing {

// The base package and the test modules at the front of sys.path.
inline void useTestModules() {
    LibPythonContext().insertModulePath(0, {QUOR_TEST_PYTHON_DIR, QUOR_PYCOMPONENT_BASE_ZIP});
}

// Runs statements in the interpreter's __main__; false (the exception logged) when they raise.
inline bool runPy(const std::string& code) {
    PyLock lock;
    return PyRun_SimpleString(code.c_str()) == 0;
}

// Drops the packages and test modules from sys.modules, so that the next import reads the
// folders now on sys.path (a package's folder list is fixed when it is imported).
inline void forgetScriptedModules() {
    ASSERT_TRUE(runPy(
        "import sys\n"
        "for _name in [n for n in sys.modules if n.split('.')[0] in "
        "('corvantavelkrin', 'quor_test_components') or n.startswith('forms_')]:\n"
        "    del sys.modules[_name]\n"));
}

// The value of an expression evaluated in __main__ (lock held by the caller); null with the
// exception printed when it raises.
inline QuorPyObject evalPy(const std::string& expression) {
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* globals = PyModule_GetDict(main);
    QuorPyObject value(PyRun_String(expression.c_str(), Py_eval_input, globals, globals));
    if (!value) PyErr_Print();
    return value;
}

inline std::string evalText(const std::string& expression) {
    PyLock lock;
    QuorPyObject value = evalPy(expression);
    std::string text;
    if (!value || !pyTextToBytes(value.get(), text)) ADD_FAILURE() << expression << " gave no text";
    return text;
}

inline std::vector<std::string> evalTexts(const std::string& expression) {
    PyLock lock;
    QuorPyObject value = evalPy(expression);
    std::vector<std::string> texts;
    QuorPyObject iterator(value ? PyObject_GetIter(value.get()) : nullptr);
    if (!iterator) {
        ADD_FAILURE() << expression << " gave nothing iterable";
        PyErr_Clear();
        return texts;
    }
    while (QuorPyObject item{PyIter_Next(iterator.get())}) {
        QuorPyObject text(PyObject_Str(item.get()));
        std::string bytes;
        pyTextToBytes(text.get(), bytes);
        texts.push_back(bytes);
    }
    PyErr_Clear();
    return texts;
}

}  // namespace quor::core::fw::testing
