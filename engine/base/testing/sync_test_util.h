/*
 * Test helpers for the thread and queue tests: a stopwatch, a bounded
 * poll for a condition another thread brings about, and a clean error
 * record for each case.
 */
#ifndef CORVANTA_TESTS_SYNC_TEST_UTIL_H
#define CORVANTA_TESTS_SYNC_TEST_UTIL_H

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "eci_error.h"

namespace synctest {

class Stopwatch {
 public:
  long ms() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

/* Polls pred every millisecond for up to limit_ms; its last answer. */
inline bool eventually(const std::function<bool()> &pred, long limit_ms = 2000) {
  Stopwatch sw;
  while (!pred()) {
    if (sw.ms() > limit_ms) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/* The calling thread's kernel id. */
inline pid_t thread_tid() { return (pid_t)syscall(SYS_gettid); }

/* True once the thread of kernel id tid has left the process: a detached
 * thread leaves the kernel's list of the process's threads only after it
 * has run every exit handler, so a test that made one waits for this
 * before the next test switches the memory driver under it. */
inline bool thread_gone(pid_t tid) {
  return tid != 0 && access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0;
}

inline void clear_errors() {
  eci_error_set(nullptr, 0, 1, 0, nullptr, nullptr, 0); /* the clears need a cause */
  eci_error_clear_all();
}

}  // namespace synctest

#endif
