/*
 * Test helper: a child process that runs steps on the parent's command and
 * reports each result through a pipe. A second process shows byte-range
 * lock conflicts the way another program on the machine would, which a
 * second thread of this one cannot.
 */
#ifndef CORVANTA_TESTS_PEER_TEST_UTIL_H
#define CORVANTA_TESTS_PEER_TEST_UTIL_H

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <utility>
#include <vector>

/* A child process that runs steps[i] when the parent asks for step i and
 * answers with its result (0..255). It keeps whatever locks its steps took
 * until it is destroyed. Steps run only in the child; they must not use
 * gtest assertions. */
class Peer {
 public:
  explicit Peer(std::vector<std::function<int()>> steps) : steps_(std::move(steps)) {
    int cmd[2], res[2];
    if (pipe(cmd) != 0) return;
    if (pipe(res) != 0) {
      close(cmd[0]);
      close(cmd[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(cmd[1]);
      close(res[0]);
      unsigned char i;
      while (read(cmd[0], &i, 1) == 1) {
        unsigned char r = i < steps_.size() ? (unsigned char)steps_[i]() : 255;
        if (write(res[1], &r, 1) != 1) _exit(2);
      }
      _exit(0);
    }
    close(cmd[0]);
    close(res[1]);
    cmd_ = cmd[1];
    res_ = res[0];
    if (pid_ < 0) stop();
  }
  ~Peer() { stop(); }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  bool ok() const { return pid_ > 0; }
  /* Runs step i and returns its result, -1 when the child did not answer. */
  int run(int i) {
    post(i);
    return result();
  }
  /* Starts step i without waiting for it; result() collects the answer. */
  void post(int i) {
    unsigned char c = (unsigned char)i;
    if (cmd_ < 0 || write(cmd_, &c, 1) != 1) failed_post_ = true;
  }
  int result() {
    unsigned char r;
    if (failed_post_ || res_ < 0 || read(res_, &r, 1) != 1) return -1;
    return r;
  }
  /* Ends the child; its locks are gone when this returns. */
  void stop() {
    if (cmd_ >= 0) close(cmd_);
    if (res_ >= 0) close(res_);
    cmd_ = res_ = -1;
    if (pid_ > 0) {
      int status;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  std::vector<std::function<int()>> steps_;
  pid_t pid_ = -1;
  int cmd_ = -1;
  int res_ = -1;
  bool failed_post_ = false;
};

#endif /* CORVANTA_TESTS_PEER_TEST_UTIL_H */
