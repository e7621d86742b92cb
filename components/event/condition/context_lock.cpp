// The contended path of the context lock (context_lock.h): a waiter polls the lock word, since
// a release is a plain store that wakes nobody.
#include "context_lock.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace corvantaquor::component::standard::event {

namespace {

// Tries before the first yield: together a few microseconds, longer than a delivery holds the
// lock, shorter than a time slice.
constexpr unsigned SPINS = 64;
constexpr unsigned YIELDS = 16;
// Longer naps would only delay a delivery waiting for a set-up pass; shorter ones mostly measure
// the kernel's timer slack.
constexpr unsigned MAX_NAP_US = 200;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

void ContextMutex::wait_and_take(std::uintptr_t self) {
    unsigned nap_us = 1;
    for (unsigned tries = 0;; ++tries) {
        // Read before trying: a compare-and-swap doomed to fail would still take the cache line
        // from the holder.
        if (word_.load(std::memory_order_relaxed) == 0 && try_take(self)) return;
        if (tries < SPINS) {
            cpu_relax();
        } else if (tries < SPINS + YIELDS) {
            sched_yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(nap_us));
            nap_us = std::min(nap_us * 2, MAX_NAP_US);
        }
    }
}

}  // namespace corvantaquor::component::standard::event
