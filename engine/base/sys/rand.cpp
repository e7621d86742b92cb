/*
 * The engine's pseudo-random numbers: the system library's generator,
 * seeded from the clock on first use. Predictable by design; nothing that
 * must stay secret may be drawn from it.
 */
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "eci_thread.h"

namespace {

/* Unguarded on purpose: two racing first calls may both seed, which only
 * restarts the sequence. Atomic only so that the race is well defined. */
std::atomic<bool> g_seeded{false};

constexpr int kDiscarded = 5;
constexpr int kModulus = 2147483647;

}  // namespace

extern "C" int eci_rand(void) {
  if (!g_seeded.load(std::memory_order_relaxed)) {
    srand(static_cast<unsigned>(time(nullptr)));
    for (int i = 0; i < kDiscarded; ++i) rand();
    g_seeded.store(true, std::memory_order_relaxed);
  }
  return rand() % kModulus;
}
