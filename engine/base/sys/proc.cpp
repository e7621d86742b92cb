/*
 * Running external programs and daemonizing, offered to applications.
 *
 * Argument vectors are built before fork, so the child only calls exec
 * and _exit: in a threaded process the child may call nothing that can
 * take a lock another thread held at the fork.  For the same reason a
 * child that cannot exec reports through its exit status alone; its error
 * record would die with it anyway.
 */
#include "eci_proc.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "eci_error.h"
#include "eci_mem.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrNotExec = 607;
constexpr int kErrFork = 608;
constexpr int kErrWait = 610;

constexpr int kExecFailStatus = 255;
constexpr int kShellFailStatus = 127;

/* A script runs through the shell with its words handed over as
 * positional parameters: the shell expands "$0" "$@" once, so no argument
 * is read again as shell syntax.  PATH lookup of the script name and the
 * script's own first line behave as with a plain command line. */
const char kScriptRunner[] = "\"$0\" \"$@\"";

bool is_script(const char *path) {
  size_t n = strlen(path);
  return n >= 3 && strcmp(path + n - 3, ".sh") == 0;
}

/* The exec vector, ended by null; the strings stay the caller's. */
char **build_argv(const char *path, int argc, const char *const *argv,
                  bool script) {
  int lead = script ? 4 : 1; /* "/bin/sh" "-c" runner path | path */
  char **v = (char **)eci_g_memdrv.mem_malloc(sizeof(char *) *
                                              (uint64_t)(lead + argc + 1));
  if (v == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "Failed to exec command.[malloc]",
                  nullptr, 0);
    return nullptr;
  }
  int i = 0;
  if (script) {
    v[i++] = (char *)"/bin/sh";
    v[i++] = (char *)"-c";
    v[i++] = (char *)kScriptRunner;
  }
  v[i++] = (char *)path;
  for (int a = 0; a < argc; a++) v[i++] = (char *)argv[a];
  v[i] = nullptr;
  return v;
}

/* Waits for pid, riding out signals; -1 with error 610 on failure. */
int wait_child(pid_t pid, int *status) {
  for (;;) {
    if (waitpid(pid, status, 0) == pid) return 0;
    if (errno != EINTR) break;
  }
  eci_error_set(nullptr, 0, kErrWait, 0, "Failed to system.[wait]", nullptr, 0);
  return -1;
}

bool bad_args(int argc, const char *const *argv) {
  if (argc < 0 || (argc > 0 && argv == nullptr)) return true;
  for (int a = 0; a < argc; a++)
    if (argv[a] == nullptr) return true;
  return false;
}

}  // namespace

extern "C" int eci_proc_exec_cmd(const char *path, int argc,
                                 const char *const *argv, int *exit_value,
                                 int *how) {
  if (path == nullptr || path[0] == '\0' || bad_args(argc, argv)) {
    eci_error_set(nullptr, 0, kErrNotExec, 0,
                  "Failed to exec command. [Invalid argument]", nullptr, 0);
    return -1;
  }
  if (access(path, X_OK) != 0) {
    eci_error_set(nullptr, 0, kErrNotExec, 0,
                  "Failed to exec command. [Permission denied]", nullptr, 0);
    return -1;
  }
  bool script = is_script(path);
  char **v = build_argv(path, argc, argv, script);
  if (v == nullptr) return -1;

  pid_t pid = fork();
  if (pid == 0) {
    execvp(v[0], v);
    _exit(kExecFailStatus);
  }
  eci_g_memdrv.mem_free(v);
  if (pid < 0) {
    eci_error_set(nullptr, 0, kErrFork, 0, "Failed to system. [fork]", nullptr, 0);
    return -1;
  }
  int status = 0;
  if (wait_child(pid, &status) != 0) return -1;

  int value = 0, ended = 0;
  if (WIFEXITED(status)) {
    ended = ECI_PROC_EXITED;
    value = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    ended = ECI_PROC_SIGNALED;
    value = WTERMSIG(status);
  }
  if (exit_value != nullptr) *exit_value = value;
  if (how != nullptr) *how = ended;
  return 0;
}

extern "C" int eci_proc_exec_cmd_s(const char *command) {
  if (command == nullptr) {
    eci_error_set(nullptr, 0, kErrNotExec, 0,
                  "Failed to exec command. [Invalid argument]", nullptr, 0);
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command, (char *)nullptr);
    _exit(kShellFailStatus);
  }
  if (pid < 0) {
    eci_error_set(nullptr, 0, kErrFork, 0, "Failed to system. [fork]", nullptr, 0);
    return -1;
  }
  int status = 0;
  if (wait_child(pid, &status) != 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

extern "C" void eci_proc_daemonize(void) {
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "unable to fork new process: %s\n", strerror(errno));
    exit(1);
  }
  /* _exit: buffered output is flushed once, by the child, not twice. */
  if (pid > 0) _exit(0);

  if (setsid() < 0) {
    fprintf(stderr, "setsid failed: %s\n", strerror(errno));
    exit(1);
  }
  signal(SIGHUP, SIG_IGN);
  if (freopen("/dev/null", "r", stdin) == nullptr)
    fprintf(stderr, "failed freopne r /dev/null\n");
  if (freopen("/dev/null", "w", stdout) == nullptr)
    fprintf(stderr, "failed freopne w /dev/null\n");
}
