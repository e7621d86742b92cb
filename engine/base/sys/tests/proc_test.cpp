/*
 * Runs real programs, scripts and shell command lines through the process calls and checks what
 * comes back: exit status, signal, error code or files left behind. Each test works in its own
 * temporary folder, where scripts leave their evidence for the test to read afterwards. Direct
 * execution must hand arguments over untouched, while the command-line variant goes through the
 * shell on purpose. The daemon test forks first, because the daemonizing call ends the process
 * that makes it.
 */
#include "eci_proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "eci_error.h"

namespace {

/* A scratch folder per test, removed afterwards. */
class Proc : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array, not a string literal.
  void SetUp() override {
    char tmpl[] = "/tmp/eci_proc_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    eci_error_clear_all();
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  std::string write_file(const std::string &name, const std::string &body,
                         mode_t mode) const {
    std::string p = path(name);
    // The temporary stream closes at the end of this statement. The script must not still be open
    // for writing when it is run, or Linux refuses to execute it.
    std::ofstream(p) << body;
    // chmod sets the exact mode, which the umask would otherwise have a say in.
    chmod(p.c_str(), mode);
    return p;
  }
  bool exists(const std::string &name) const {
    return access(path(name).c_str(), F_OK) == 0;
  }
  std::string read(const std::string &name) const {
    std::ifstream in(path(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

/* The script records each argument it received on its own line. */
const char kEchoArgs[] =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n";

TEST_F(Proc, ScriptArgumentsAreNeverReadAsShellSyntax) {
  std::string script = write_file("run.sh", kEchoArgs, 0755);
  const std::string marker = path("marker");
  // The first four would each create a marker file if a shell parsed them; the rest would lose a
  // quote, blanks, a literal star or dollar, or vanish altogether when empty.
  const std::vector<std::string> args = {
      "a; touch " + marker + "1",
      "$(touch " + marker + "2)",
      "`touch " + marker + "3`",
      "b && touch " + marker + "4 | cat",
      "it's",
      "two  blanks",
      "*",
      "$HOME",
      "",
  };
  // These pointers borrow from the strings in args, which must stay unchanged until the call
  // returns. No null terminator is appended, since the count is passed separately.
  std::vector<const char *> argv;
  for (const auto &a : args) argv.push_back(a.c_str());

  int value = -1, how = -1;
  ASSERT_EQ(eci_proc_exec_cmd(script.c_str(), (int)argv.size(), argv.data(),
                              &value, &how), 0)
      << eci_error_msg();
  EXPECT_EQ(how, ECI_PROC_EXITED);
  EXPECT_EQ(value, 0);
  std::string expected;
  for (const auto &a : args) expected += a + "\n";
  EXPECT_EQ(read("args.txt"), expected);
  for (const char *m : {"marker1", "marker2", "marker3", "marker4"})
    EXPECT_FALSE(exists(m)) << m << ": an argument ran as a command";
}

struct RunCase {
  const char *name;
  const char *script; /* body of run.sh; null runs /bin/sh itself */
  std::vector<const char *> args;
  int value;
  int how;
  const char *args_file; /* expected args.txt, or null */
};

// The meaning of value depends on how: an exit status for ECI_PROC_EXITED, the signal number for
// ECI_PROC_SIGNALED. With no arguments, printf still applies its format once, hence the expected
// single newline.
TEST_F(Proc, ExitStatusAndSignalAreReported) {
  const RunCase cases[] = {
      {"plain script arguments", kEchoArgs, {"a", "b"}, 0, ECI_PROC_EXITED, "a\nb\n"},
      {"script without arguments", kEchoArgs, {}, 0, ECI_PROC_EXITED, "\n"},
      {"script exit status", "#!/bin/sh\nexit 3\n", {}, 3, ECI_PROC_EXITED, nullptr},
      {"script without a first line", "exit 5\n", {}, 5, ECI_PROC_EXITED, nullptr},
      {"program exit status", nullptr, {"-c", "exit 7"}, 7, ECI_PROC_EXITED, nullptr},
      {"program killed", nullptr, {"-c", "kill -KILL $$"}, SIGKILL, ECI_PROC_SIGNALED,
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // An args.txt left by the previous case could otherwise satisfy this one.
    unlink(path("args.txt").c_str());
    std::string prog = c.script ? write_file("run.sh", c.script, 0755) : "/bin/sh";
    int value = -1, how = -1;
    ASSERT_EQ(eci_proc_exec_cmd(prog.c_str(), (int)c.args.size(), c.args.data(),
                                &value, &how), 0)
        << eci_error_msg();
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(how, c.how);
    if (c.args_file) {
      EXPECT_EQ(read("args.txt"), c.args_file);
    }
  }
}

TEST_F(Proc, RefusedBeforeAnythingRuns) {
  std::string plain = write_file("plain.sh", "#!/bin/sh\ntouch marker\n", 0644);
  // The count covers the null entry, so it is an invalid argument here and not an end marker.
  const char *null_arg[] = {"a", nullptr};
  struct Case {
    const char *name;
    const char *path;
    int argc;
    const char *const *argv;
  } cases[] = {
      {"not executable", plain.c_str(), 0, nullptr},
      {"missing", "/nonexistent/prog", 0, nullptr},
      {"no path", nullptr, 0, nullptr},
      {"negative count", "/bin/true", -1, nullptr},
      {"count without arguments", "/bin/true", 2, nullptr},
      {"null argument", "/bin/true", 2, null_arg},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    eci_error_clear_all();
    int value = -1, how = -1;
    EXPECT_EQ(eci_proc_exec_cmd(c.path, c.argc, c.argv, &value, &how), -1);
    EXPECT_EQ(eci_error_code(), 607);
  }
  // A separate call for the message text: the reason given by the system must appear in it, not
  // just code 607.
  eci_error_clear_all();
  int value, how;
  EXPECT_EQ(eci_proc_exec_cmd(plain.c_str(), 0, nullptr, &value, &how), -1);
  EXPECT_NE(strstr(eci_error_msg(), "Failed to exec command. [Permission denied]"),
            nullptr);
  EXPECT_FALSE(exists("marker"));
}

// The result is the shell's exit status, with 127 for a command it cannot find. A shell killed by
// a signal yields 0, the same as success, so callers needing that difference must use
// eci_proc_exec_cmd.
TEST_F(Proc, CommandLineRunsThroughTheShell) {
  struct Case {
    const char *name;
    std::string command;
    int status;
  } cases[] = {
      {"exit status", "exit 3", 3},
      {"success", "true", 0},
      {"killed by a signal", "kill -KILL $$", 0},
      {"whole command line", "cd '" + dir_ + "' && touch made; exit 4", 4},
      {"unknown command", "/nonexistent/cmd 2>/dev/null", 127},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eci_proc_exec_cmd_s(c.command.c_str()), c.status);
  }
  EXPECT_TRUE(exists("made"));
  EXPECT_EQ(eci_proc_exec_cmd_s(nullptr), -1);
}

TEST_F(Proc, DaemonizeDetachesFromTheSession) {
  std::string report = path("daemon.txt");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    eci_proc_daemonize();
    /* Only the daemon gets here. */
    char c;
    // Written under another name and renamed when complete, so the polling test never reads a
    // half-written report.
    int fd = open((report + ".tmp").c_str(), O_WRONLY | O_CREAT, 0644);
    // read returns 0 only at end of input, and signal returns the previous handler, which shows
    // that SIGHUP was already ignored.
    dprintf(fd, "leader=%d stdin_eof=%d sighup=%d\n", getsid(0) == getpid(),
            ::read(0, &c, 1) == 0, signal(SIGHUP, SIG_IGN) == SIG_IGN);
    close(fd);
    rename((report + ".tmp").c_str(), report.c_str());
    // Leaves without running the exit handlers and test teardown copied from the parent, which
    // would remove the folder.
    _exit(0);
  }
  int status = 0;
  // This reaps the forked process, which must exit with 0 while the daemon lives on.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The daemon is no child of this process and cannot be waited for, so the test polls for its
  // report: 500 rounds of 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !exists("daemon.txt"); i++) usleep(10000);
  EXPECT_EQ(read("daemon.txt"), "leader=1 stdin_eof=1 sighup=1\n");
}

}  // namespace
