// Running commands: a program or ".sh" script with an argument vector, a whole shell command
// line, and the running program's own path.
//
// Between fork and exec the child calls only async-signal-safe functions: another thread may
// hold the log's or the allocator's lock at the fork, and the child would wait for it forever.
// So the argument vector is built before the fork, and an exec failure's errno travels to the
// parent through a close-on-exec pipe (closed unread when the exec succeeds), which logs it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quorcomp_common.h"
#include "quorcomp_log.h"

namespace {

constexpr size_t MAX_LOGGED_LINE = 65536;  // the DEBUG line of a script's command, terminator included
constexpr int EXEC_FAILED_STATUS = 255;
constexpr int SHELL_FAILED_STATUS = 127;

// The shell replaces itself with the script named by $0 and the arguments "$@": the arguments
// reach it as they are and are never parsed by a shell, a script without a "#!" line still runs
// under the shell, and a script ended by a signal is reported as such.
constexpr const char* RUN_SCRIPT = "exec \"$0\" \"$@\"";

[[noreturn]] void runChild(const char* file, char* const* args, int reportFd, int failStatus) {
    // A component may ignore SIGPIPE or block signals; the command starts with the defaults.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(file, args);
    const int error = errno;
    if (reportFd >= 0) (void)!write(reportFd, &error, sizeof error);
    _exit(failStatus);
}

// Starts file with args (execvp); -1 after logging the fork failure. *execError receives the
// exec's errno when reportExec is set and the exec failed, else 0.
pid_t startChild(const char* file, char* const* args, int failStatus, bool reportExec, int* execError) {
    *execError = 0;
    int report[2] = {-1, -1};
    if (reportExec && pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;
    const pid_t pid = fork();
    if (pid == 0) runChild(file, args, report[1], failStatus);
    const int forkError = errno;
    if (report[1] >= 0) close(report[1]);
    if (pid < 0) {
        if (report[0] >= 0) close(report[0]);
        quorcomp::logSysError("Failed to system. [fork]", forkError);
        return -1;
    }
    if (report[0] >= 0) {
        int error = 0;
        ssize_t got;
        do got = read(report[0], &error, sizeof error);
        while (got < 0 && errno == EINTR);
        if (got == static_cast<ssize_t>(sizeof error)) *execError = error;
        close(report[0]);
    }
    return pid;
}

// The child's wait status, or false after logging.
bool waitChild(pid_t pid, int* status) {
    pid_t done;
    do done = waitpid(pid, status, 0);
    while (done < 0 && errno == EINTR);
    if (done < 0) {
        quorcomp::logSysError("Failed to system.[wait]", errno);
        return false;
    }
    return true;
}

bool endsWithSh(const char* path) {
    const char* dot = strrchr(path, '.');
    return dot != nullptr && strcmp(dot, ".sh") == 0;
}

void logCommandLine(const char* path, int argc, char* const* argv) {
    std::string line(path);
    for (int i = 0; i < argc; ++i) line.append(" ").append(argv[i] != nullptr ? argv[i] : "");
    if (line.size() >= MAX_LOGGED_LINE) line.resize(MAX_LOGGED_LINE - 1);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[quorcomp_sys_exec_cmd]onearg=%s", line.c_str());
}

}  // namespace

extern "C" {

int quorcomp_sys_exec_cmd(const char* path, int argc, char* const* argv, int* code, int* how) {
    if (path == nullptr || access(path, X_OK) != 0) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Failed to exec command. [Permission denied]");
        return -1;
    }
    if (argc < 0 || (argc > 0 && argv == nullptr)) argc = 0;
    const bool script = endsWithSh(path);

    std::vector<char*> args;
    try {
        if (script) {
            logCommandLine(path, argc, argv);
            args = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(RUN_SCRIPT)};
        }
        args.push_back(const_cast<char*>(path));
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        quorcomp::logSysError("Failed to exec command.[malloc]", ENOMEM);
        return -1;
    }

    int execError = 0;
    const pid_t pid = startChild(args[0], args.data(), EXEC_FAILED_STATUS, true, &execError);
    if (pid < 0) return -1;
    if (execError != 0) quorcomp::logSysError("Failed to system. [exec]", execError);
    int status = 0;
    if (!waitChild(pid, &status)) return -1;
    if (WIFEXITED(status)) {
        if (how != nullptr) *how = 1;
        if (code != nullptr) *code = WEXITSTATUS(status);
        return 0;
    }
    if (WIFSIGNALED(status)) {
        if (how != nullptr) *how = 2;
        if (code != nullptr) *code = WTERMSIG(status);
        return 0;
    }
    return -1;
}

int quorcomp_sys_exec_cmd_s(const char* command) {
    if (command == nullptr) return -1;
    char* const args[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                          nullptr};
    int execError = 0;
    const pid_t pid = startChild(args[0], args, SHELL_FAILED_STATUS, false, &execError);
    if (pid < 0) return -1;
    int status = 0;
    if (!waitChild(pid, &status)) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A command ended by a signal did not succeed: the shell's own convention, 128 + signal.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int quorcomp_sys_self_path(char* buf, int size) {
    if (buf == nullptr || size <= 0) {
        quorcomp::logSysError("Failed to get module path. [readlink]", EINVAL);
        return -1;
    }
    const ssize_t n = readlink("/proc/self/exe", buf, static_cast<size_t>(size));
    if (n < 0) {
        quorcomp::logSysError("Failed to get module path. [readlink]", errno);
        return -1;
    }
    // A link that fills the whole buffer may have been cut, and there is no room to end it.
    if (n >= size) {
        buf[size - 1] = '\0';
        quorcomp::logSysError("Failed to get module path. [readlink]", ENAMETOOLONG);
        return -1;
    }
    buf[n] = '\0';
    return 0;
}

}  // extern "C"
