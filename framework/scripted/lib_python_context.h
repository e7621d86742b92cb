// The embedded Python interpreter that runs scripted components, and the two services needed
// before any component exists: module search paths and the listing of a package's modules.
//
// The process has one interpreter. The first context starts it (isolated: no environment
// variables, no site module; its standard output and error go to the null device) and hands
// the interpreter lock back, so that any thread can then take it (PyGILState_Ensure). Further
// contexts made while it runs share it, so a test process keeps one interpreter however many
// frameworks it makes.
//
//   interpreter            who moves it
//   not started --------> running        first context's constructor [any thread: the starter]
//   running ------------> finalised      last context's destructor, on the starter, while no
//                                        component worker lives
//   running ------------> left running   last context's destructor elsewhere, or while a
//                                        worker lives: a WARNING; a later context shares it,
//                                        else the process exit cleans up
//   finalised ----------> running        a later first context starts a new one
//
// Ending the interpreter anywhere else would pull it from under a thread still running
// scripted code, or restore the starter's thread state on a thread it does not belong to.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quor::core::fw {

class LibPythonContext {
public:
    // Starts the interpreter, or joins the one running. A failure of the interpreter's own
    // initialisation ends the process (it cannot run without one).
    LibPythonContext();
    ~LibPythonContext();
    LibPythonContext(const LibPythonContext&) = delete;
    LibPythonContext& operator=(const LibPythonContext&) = delete;

    // Inserts the paths into sys.path, the first at index, the next at index + 1, and so on;
    // nothing for an empty list. QuorException 72: "could not import module `sys`", "path not
    // found in sys.\n", or (with the path) "could not create python string object" and "could
    // not append sys.path"; paths inserted before a failing one stay.
    void insertModulePath(int index, const std::vector<std::filesystem::path>& paths);
    // The texts in the list that corvantavelkrin.component.system.list_submodules returns for
    // the package, in its order. QuorException 73 when the module cannot be imported, the call
    // fails or its result is no list (the scripted exception is logged first).
    std::vector<std::string> listSubmodules(const std::string& package);
};

}  // namespace quor::core::fw
