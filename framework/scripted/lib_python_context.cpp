#include "py_object.h"

#include "lib_python_context.h"

#include <mutex>
#include <thread>

#include "component_instance.h"
#include "logging.h"
#include "py_helpers.h"
#include "quor_exception.h"
#include "quor_py_compo_api.h"

namespace quor::core::fw {

namespace {

// The process's one interpreter, shared by every live context.
struct Interpreter {
    std::mutex mutex;
    int contexts = 0;               // guarded by mutex: live contexts
    bool running = false;           // guarded by mutex
    std::thread::id starter;        // guarded by mutex: the thread that started it
    PyThreadState* saved = nullptr;  // guarded by mutex: the starter's state, parked while others run
};

Interpreter& interpreter() {
    // Never destroyed: a context may end during the process's static destruction.
    static Interpreter* const shared = new Interpreter;
    return *shared;
}

void exitOnFailure(PyStatus status) {
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

void redirectFailed(const char* what) {
    writeLog(Level::INFO, "replacing stdout and stderr for python environment failed: %s", what);
}

// sys.stdout and sys.stderr to the null device, so that nothing a script prints reaches the
// core's own output. Failures are logged; the interpreter runs on either way.
void redirectOutputToDevnull() {
    QuorPyObject devnullFile;
    {
        QuorPyObject os(PyImport_ImportModule("os"));
        if (!os) return redirectFailed("could not import os");
        QuorPyObject devnull(PyObject_GetAttrString(os.get(), "devnull"));
        if (!devnull) return redirectFailed("could not get os.devnull");
        QuorPyObject io(PyImport_ImportModule("io"));
        if (!io) return redirectFailed("could not import io");
        devnullFile.reset(PyObject_CallMethod(io.get(), "open", "(Os)", devnull.get(), "w"));
        if (!devnullFile) return redirectFailed("could not call io.open");
    }
    QuorPyObject sys(PyImport_ImportModule("sys"));
    if (!sys) return redirectFailed("could not import sys");
    if (PyObject_SetAttrString(sys.get(), "stdout", devnullFile.get()) != 0)
        redirectFailed("could not replace sys.stdout");
    if (PyObject_SetAttrString(sys.get(), "stderr", devnullFile.get()) != 0)
        redirectFailed("could not replace sys.stderr");
    writeLog(Level::INFO, "stdout and stderr in the python environment was replaced to devnull.");
}

// Returns with the interpreter running and its lock held by the calling thread.
void startInterpreter() {
    PyPreConfig preConfig;
    PyPreConfig_InitIsolatedConfig(&preConfig);
    preConfig.utf8_mode = 1;
    exitOnFailure(Py_PreInitialize(&preConfig));

    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.site_import = 0;
    PyStatus status = PyConfig_SetString(&config, &config.stdio_encoding, L"utf8");
    if (!PyStatus_Exception(status))
        status = PyConfig_SetString(&config, &config.stdio_errors, L"backslashreplace");
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    exitOnFailure(status);

    // Imported once so that the interpreter knows about threads before any worker uses it.
    QuorPyObject threading(PyImport_ImportModule("threading"));
    if (!threading) {
        // A broken standard library; scripted components will fail on their own import.
        logPyExceptionAndClear();
    }
    threading.reset();
    redirectOutputToDevnull();
    PyErr_Clear();
    readyPyCompoCore();
}

}  // namespace

LibPythonContext::LibPythonContext() {
    Interpreter& s = interpreter();
    std::lock_guard lock(s.mutex);
    s.contexts++;
    if (s.running) return;
    startInterpreter();
    s.saved = PyEval_SaveThread();
    s.starter = std::this_thread::get_id();
    s.running = true;
    writeLog(Level::INFO, "Initializing libpython succeeded.");
}

LibPythonContext::~LibPythonContext() {
    Interpreter& s = interpreter();
    std::lock_guard lock(s.mutex);
    if (--s.contexts > 0 || !s.running) return;
    if (std::this_thread::get_id() != s.starter) {
        writeLog(Level::WARNING,
                 "python interpreter left running: its context ended on another thread than the "
                 "one that started it");
        return;
    }
    if (int live = ComponentInstance::liveWorkerCount(); live > 0) {
        writeLog(Level::WARNING, "python interpreter left running: %d component threads still run", live);
        return;
    }
    PyEval_RestoreThread(s.saved);
    Py_Finalize();
    s.saved = nullptr;
    s.running = false;
}

void LibPythonContext::insertModulePath(int index, const std::vector<std::filesystem::path>& paths) {
    if (paths.empty()) return;
    PyLock lock;
    QuorPyObject sys(PyImport_ImportModule("sys"));
    if (!sys) {
        PyErr_Clear();
        throw QuorException(ErrorId::FW_LIBPYTHON_INITIALIZE_ERROR, "could not import module `sys`");
    }
    QuorPyObject sysPath(PyObject_GetAttrString(sys.get(), "path"));
    if (!sysPath || !PyList_Check(sysPath.get())) {
        PyErr_Clear();
        throw QuorException(ErrorId::FW_LIBPYTHON_INITIALIZE_ERROR, "path not found in sys.\n");
    }
    Py_ssize_t at = index;
    for (const std::filesystem::path& path : paths) {
        QuorPyObject text(PyUnicode_DecodeLocale(path.c_str(), nullptr));
        if (!text) {
            PyErr_Clear();
            throw QuorException(ErrorId::FW_LIBPYTHON_INITIALIZE_ERROR,
                                "could not create python string object", path);
        }
        if (PyList_Insert(sysPath.get(), at++, text.get()) != 0) {
            PyErr_Clear();
            throw QuorException(ErrorId::FW_LIBPYTHON_INITIALIZE_ERROR, "could not append sys.path", path);
        }
    }
    writeLog(Level::DEBUG, [&](Log& line) {
        QuorPyObject text(PyObject_Str(sysPath.get()));
        if (!text) PyErr_Clear();
        line.log("Python sys.path: %s", pyTextForLog(text.get()).c_str());
    });
}

std::vector<std::string> LibPythonContext::listSubmodules(const std::string& package) {
    PyLock lock;
    QuorPyObject system(PyImport_ImportModule("corvantavelkrin.component.system"));
    if (!system) {
        logPyExceptionAndClear();
        throw QuorException(ErrorId::FW_LIBPYTHON_LISTING_SUBMODULES_ERROR,
                            "could not load corvantavelkrin.component.system");
    }
    QuorPyObject names(PyObject_CallMethod(system.get(), "list_submodules", "(s)", package.c_str()));
    if (!names) {
        logPyExceptionAndClear();
        throw QuorException(ErrorId::FW_LIBPYTHON_LISTING_SUBMODULES_ERROR,
                            "could not call corvantavelkrin.component.system.list_submodules", package);
    }
    if (!PyList_Check(names.get()))
        throw QuorException(ErrorId::FW_LIBPYTHON_LISTING_SUBMODULES_ERROR,
                            "list_submodules did not return a list", package);
    std::vector<std::string> modules;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); i++) {
        // Names made from file names that are not UTF-8 go back to those bytes.
        std::string module;
        if (pyTextToBytes(PyList_GET_ITEM(names.get(), i), module)) modules.push_back(std::move(module));
    }
    return modules;
}

}  // namespace quor::core::fw
