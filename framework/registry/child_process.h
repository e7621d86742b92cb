// Runs a program as a child process without a shell and collects what it prints: discovery
// starts the component loader this way, so that no name it passes on (a library path, a module
// name, the configuration path) is ever read by a shell.
#pragma once

#include <string>
#include <vector>

namespace quor::core::fw {

struct ChildResult {
    std::string output;  // the child's whole standard output
    // The exit status (0..255), or -1 when the child ended by a signal.
    int status = -1;
    // The errno of a program that could not be run (status 127 then); 0 when it was started.
    int startError = 0;
};

// posix_spawn of program (a path, not searched for) with argv[0] = program and the arguments
// after it, the process's environment, standard output on a pipe, standard error on
// /dev/null; reads the pipe to its end, then waits for the child. A program that cannot be
// run (missing, not executable) gives no output, status 127 as from a shell, and the reason;
// std::system_error when the pipe or the child cannot be made.
ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace quor::core::fw
