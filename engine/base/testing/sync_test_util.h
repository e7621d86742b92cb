/*
 * Test helpers for the thread and queue tests: a stopwatch, a bounded
 * poll for a condition another thread brings about, and a clean error
 * record for each case.
 */
#ifndef CORVANTA_TESTS_SYNC_TEST_UTIL_H
#define CORVANTA_TESTS_SYNC_TEST_UTIL_H

#include <time.h>

#include <chrono>
#include <functional>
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

inline void clear_errors() {
  eci_error_set(nullptr, 0, 1, 0, nullptr, nullptr, 0); /* the clears need a cause */
  eci_error_clear_all();
}

}  // namespace synctest

#endif
