#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace quor::core::fw {

namespace {

[[noreturn]] void failed(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// File actions, attributes and the pipe, released on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int pipe[2] = {-1, -1};

    SpawnSetup() {
        if (int error = posix_spawn_file_actions_init(&actions); error != 0) failed(error, "posix_spawn_file_actions_init");
        if (int error = posix_spawnattr_init(&attributes); error != 0) {
            posix_spawn_file_actions_destroy(&actions);
            failed(error, "posix_spawnattr_init");
        }
        // The core ignores SIGPIPE and threads may block signals; an ignored disposition and
        // the mask would pass through exec, so the child gets both back at their defaults.
        sigset_t defaults;
        sigset_t empty;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigemptyset(&empty);
        int error = posix_spawnattr_setsigdefault(&attributes, &defaults);
        if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &empty);
        if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        if (error != 0) {
            posix_spawnattr_destroy(&attributes);
            posix_spawn_file_actions_destroy(&actions);
            failed(error, "posix_spawnattr");
        }
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int end) {
        if (pipe[end] >= 0) ::close(pipe[end]);
        pipe[end] = -1;
    }
};

}  // namespace

ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments) {
    SpawnSetup setup;
    // Close-on-exec: the child keeps only the copy placed on its standard output.
    if (::pipe2(setup.pipe, O_CLOEXEC) != 0) failed(errno, "pipe2");
    int error = posix_spawn_file_actions_adddup2(&setup.actions, setup.pipe[1], STDOUT_FILENO);
    if (error == 0)
        error = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (error != 0) failed(error, "posix_spawn_file_actions");

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    error = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (error == ENOENT || error == EACCES || error == ENOEXEC || error == ENOTDIR || error == ELOOP ||
        error == ENAMETOOLONG) {
        // The program could not be run: as a shell reports a command it cannot run, nothing
        // printed and status 127.
        return ChildResult{"", 127, error};
    }
    if (error != 0) failed(error, "posix_spawn");
    setup.closeEnd(1);  // the pipe ends when the child (and nobody else) closes its copy

    ChildResult result;
    char buffer[256];
    for (;;) {
        ssize_t n = ::read(setup.pipe[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    setup.closeEnd(0);  // a child still writing gets EPIPE instead of blocking the wait
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

}  // namespace quor::core::fw
