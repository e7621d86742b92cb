// Commands: arguments that hold shell syntax reach the program unparsed, exit statuses and
// signals, refused and missing programs, and the child's signal defaults.
#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "quorcomp_common.h"

namespace {

using quorcomp::testing::takeLogLines;
namespace fs = std::filesystem;

// Runs small shell scripts through the two exec functions and checks what the program received,
// how it ended and what was logged. The fixture gives a test its own temporary directory and
// exports the path of a file in it as QUORCOMP_TEST_OUT; a script writes its arguments there and
// written() reads them back. quorcomp_sys_exec_cmd reports through two outputs: how is 1 for an
// exit, with the status in code, and 2 for a signal, with its number in code. Captured log lines
// outlive a single call, so tests empty them with takeLogLines() before the call whose lines they
// check.
class Exec : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/quorcomp_exec_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        out_ = dir_ + "/out";
        // The child inherits the environment, which is how the script learns where to write.
        setenv("QUORCOMP_TEST_OUT", out_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QUORCOMP_TEST_OUT");
        fs::remove_all(dir_);
    }
    std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is closed at the end of this statement. That matters: on Linux,
        // executing a file that is still open for writing fails with ETXTBSY.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), mode);
        return path;
    }
    std::vector<std::string> written() {
        std::ifstream in(out_);
        std::vector<std::string> lines;
        // Empty lines are kept, so an empty argument comes back as an empty string and the count
        // still adds up.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string dir_;
    std::string out_;
};

// Each argument on its own line, after their count.
constexpr const char* ECHO_ARGS = "printf '%s\\n' \"$#\" \"$@\" > \"$QUORCOMP_TEST_OUT\"";

TEST_F(Exec, ArgumentsReachTheProgramUnparsed) {
    // Created if a shell ever interprets one of the arguments below that carry a touch command.
    const std::string marker = dir_ + "/ran";
    const std::vector<std::string> given = {
        "a;touch " + marker, "'q'", "\"dq\"", "$(touch " + marker + ")", "`touch " + marker + "`",
        "b c", "", "x|touch " + marker};
    std::vector<char*> argv;
    // The pointers lead into the strings of given, which therefore must not change while argv is
    // in use.
    for (const std::string& a : given) argv.push_back(const_cast<char*>(a.c_str()));
    // The script prints the argument count first, so for these eight arguments the first line is
    // "8".
    std::vector<std::string> expected{std::to_string(given.size())};
    expected.insert(expected.end(), given.begin(), given.end());

    for (const char* name : {"args.sh", "args"}) {  // through /bin/sh, and run directly
        const std::string path = script(name, ECHO_ARGS);
        int code = -1, how = -1;
        takeLogLines();
        ASSERT_EQ(quorcomp_sys_exec_cmd(path.c_str(), static_cast<int>(argv.size()), argv.data(), &code, &how), 0);
        EXPECT_EQ(how, 1);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(written(), expected) << name;
        EXPECT_FALSE(fs::exists(marker)) << name;
        const auto lines = takeLogLines();
        // The route through the shell logs one line that joins path and arguments with blanks; the
        // empty argument shows as the two blanks before "x|touch". The direct route logs nothing.
        if (std::string(name) == "args.sh") {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "3 [quorcomp_sys_exec_cmd]onearg=" + path + " a;touch " + marker + " 'q' \"dq\" $(touch " +
                                    marker + ") `touch " + marker + "` b c  x|touch " + marker);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST_F(Exec, ExitStatusSignalAndFailures) {
    struct Case {
        const char* name;
        const char* body;
        int how;
        int code;
    } cases[] = {
        {"exit3.sh", "exit 3", 1, 3},
        {"exit3", "exit 3", 1, 3},
        {"killed.sh", "kill -9 $$", 2, 9},
        {"killed", "kill -TERM $$", 2, SIGTERM},
        // The interpreter is missing: the exec fails in the child, which exits with 255.
        {"noshell", "", 1, 255},
        {"noshebang.sh", "", 1, 4},  // a script without "#!" runs under the shell
    };
    for (const Case& c : cases) {
        std::string path = script(c.name, c.body);
        // Reopening truncates the file but keeps the execute permission set by script(), so the
        // program is accepted and the failure comes from the exec itself.
        if (std::string(c.name) == "noshell") std::ofstream(path) << "#!/nonexistent/interpreter\n";
        if (std::string(c.name) == "noshebang.sh") std::ofstream(path) << "exit 4\n";
        int code = -1, how = -1;
        takeLogLines();
        ASSERT_EQ(quorcomp_sys_exec_cmd(path.c_str(), 0, nullptr, &code, &how), 0) << c.name;
        EXPECT_EQ(how, c.how) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        const auto lines = takeLogLines();
        if (std::string(c.name) == "noshell") {
            ASSERT_EQ(lines.size(), 1u);
            // rfind with position 0 tests for a prefix. Errno 2 is ENOENT: exec reports the
            // missing interpreter this way although the script file exists.
            EXPECT_EQ(lines[0].rfind("0 Failed to system. [exec] [errno:2 ", 0), 0u) << lines[0];
        }
    }

    // Not executable, or not there: refused before any process starts.
    const std::string marker = dir_ + "/ran";
    const std::string plain = script("plain.sh", "touch " + marker, 0644);
    // The refusal logs the same fixed text for all three, also where the file does not exist.
    for (const std::string& path : {plain, dir_ + "/missing", std::string("no_such_program_here")}) {
        int code = -1, how = -1;
        takeLogLines();
        EXPECT_EQ(quorcomp_sys_exec_cmd(path.c_str(), 0, nullptr, &code, &how), -1) << path;
        EXPECT_EQ(takeLogLines(), std::vector<std::string>{"0 Failed to exec command. [Permission denied]"});
        // A refused command leaves how at its starting value.
        EXPECT_EQ(how, -1);
    }
    EXPECT_EQ(quorcomp_sys_exec_cmd(nullptr, 0, nullptr, nullptr, nullptr), -1);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Exec, CommandLineStatuses) {
    struct Case {
        const char* command;
        int result;
    } cases[] = {
        {"exit 3", 3},
        {"true", 0},
        {"no_such_command_anywhere_1234", 127},
        {"kill -9 $$", 128 + 9},  // a signal is not success
        {"exit 255", 255},
    };
    // One number has to carry both outcomes here, so a signal is folded in as the shell does it:
    // kill -9 gives 128 + 9 = 137. 127 is the shell's own status for a command it cannot find.
    for (const Case& c : cases) EXPECT_EQ(quorcomp_sys_exec_cmd_s(c.command), c.result) << c.command;
    EXPECT_EQ(quorcomp_sys_exec_cmd_s(nullptr), -1);
}

// A caller that ignores SIGPIPE or blocks signals must not pass that on: the command's own
// SIGPIPE and SIGTERM still end it.
TEST_F(Exec, ChildStartsWithDefaultSignals) {
    struct sigaction ignore {}, saved{};
    // Ignored signals and the blocked mask both survive fork and exec, so without a reset in the
    // child the command would inherit them.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
    sigset_t term, savedMask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &savedMask), 0);

    // The exit 0 is reached only if the signal did not end the shell; the result would then be 0
    // instead of 128 + 13 = 141.
    EXPECT_EQ(quorcomp_sys_exec_cmd_s("kill -PIPE $$; exit 0"), 128 + SIGPIPE);
    EXPECT_EQ(quorcomp_sys_exec_cmd_s("kill -TERM $$; exit 0"), 128 + SIGTERM);
    const std::string path = script("pipe", "kill -PIPE $$\nexit 0");
    int code = -1, how = -1;
    ASSERT_EQ(quorcomp_sys_exec_cmd(path.c_str(), 0, nullptr, &code, &how), 0);
    EXPECT_EQ(how, 2);
    EXPECT_EQ(code, SIGPIPE);

    // Mask and handler outlast the test body, so both are put back for the tests that run after it
    // in this process.
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    sigaction(SIGPIPE, &saved, nullptr);
}

TEST(SelfPath, FitsOrFails) {
    char expected[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for it.
    const ssize_t n = readlink("/proc/self/exe", expected, sizeof expected - 1);
    ASSERT_GT(n, 0);
    expected[n] = '\0';

    char buf[PATH_MAX];
    ASSERT_EQ(quorcomp_sys_self_path(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, expected);
    ASSERT_EQ(quorcomp_sys_self_path(buf, static_cast<int>(n) + 1), 0);  // just room for the end
    EXPECT_STREQ(buf, expected);

    takeLogLines();
    // For a path of n characters, n + 1 bytes were enough above; with n there is no room for the
    // terminator, and the call fails rather than return a cut path.
    EXPECT_EQ(quorcomp_sys_self_path(buf, static_cast<int>(n)), -1);  // the link fills the buffer
    EXPECT_EQ(quorcomp_sys_self_path(buf, 0), -1);
    const auto lines = takeLogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("0 Failed to get module path. [readlink] [errno:", 0), 0u);
}

}  // namespace
