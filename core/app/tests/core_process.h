// The core executable as a child process: started on <dir>/quor_config.json with its standard
// output and error in files of that folder, signalled and waited for by its process id.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_dir.h"

extern char** environ;

namespace quor::core::testing {

namespace fs = std::filesystem;

// A core started on dir/quor_config.json with standard output and error in files of dir.
class CoreProcess {
public:
    CoreProcess(const fs::path& program, const fs::path& dir) : dir_(dir) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string config = (dir / "quor_config.json").string();
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-c"), config.data(), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~CoreProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void signal(int number) const { kill(pid_, number); }
    // Kills the process at once and reaps it.
    void killNow() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        exited_ = true;
    }

    // The exit status; -1 when a signal ended the process.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits until the status file shows status or the process has ended; false in the latter
    // case. Bounded so that a hung core fails the test instead of the whole run.
    bool waitForStatus(const std::string& status, std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            if (statusText().find("\"" + status + "\"") != std::string::npos) return true;
            int wstatus = 0;
            if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
                exited_ = true;
                return false;
            }
            std::this_thread::sleep_for(poll);
        }
        return false;
    }

    // The process's resident memory (VmRSS) in KiB; 0 when it cannot be read.
    long residentKiB() const {
        std::string status = readFile("/proc/" + std::to_string(pid_) + "/status");
        std::size_t at = status.find("VmRSS:");
        return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 6, nullptr, 10);
    }

    std::string statusText() const { return readFile(dir_ / "app_exec_status.json"); }
    std::string out() const { return readFile(dir_ / "stdout"); }
    // The log file, written line by line (standard output is buffered when it is a file).
    std::string log() const { return readFile(dir_ / "log/corvantavelkrin.log"); }
    std::string err() const { return readFile(dir_ / "stderr"); }

    // The port the core bound, from the last "start listening" line (the log folder may hold
    // earlier runs).
    int port() const {
        std::string text = log();
        static const std::regex line("start listening\\. \\(address:127\\.0\\.0\\.1 port:([0-9]+)\\)");
        int port = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
            port = std::stoi((*it)[1]);
        return port;
    }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

}  // namespace quor::core::testing
