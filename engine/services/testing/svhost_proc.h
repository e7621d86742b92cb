/*
 * The host program run by a test as a user would run it: started with its
 * arguments and variables, ready once it prints "ready", stopped by a
 * signal to its process id (killed when the test ends without stopping
 * it).
 */
#ifndef CORVANTA_TESTS_SVHOST_PROC_H
#define CORVANTA_TESTS_SVHOST_PROC_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

class SvHostProc {
 public:
  SvHostProc(const std::vector<std::string> &args, const std::vector<std::pair<std::string, std::string>> &env) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
      std::vector<char *> argv{(char *)CORVANTA_SVHOST};
      for (const std::string &a : args) argv.push_back((char *)a.c_str());
      argv.push_back(nullptr);
      execv(CORVANTA_SVHOST, argv.data());
      _exit(127);
    }
    close(out[1]);
    FILE *f = fdopen(out[0], "r");
    char line[64] = {0};
    ready_ = f != nullptr && fgets(line, sizeof line, f) != nullptr && std::string(line) == "ready\n";
    if (f != nullptr) fclose(f);
  }
  ~SvHostProc() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  SvHostProc(const SvHostProc &) = delete;
  SvHostProc &operator=(const SvHostProc &) = delete;
  bool ready() const { return ready_; }
  /* Sends sig and waits for the exit; the exit status, or -1. */
  int stop(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int st = 0;
    pid_t p = waitpid(pid_, &st, 0);
    pid_ = -1;
    return p > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

#endif /* CORVANTA_TESTS_SVHOST_PROC_H */
