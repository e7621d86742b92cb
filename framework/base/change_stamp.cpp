/*
 * Draws each change stamp from one process-wide atomic counter.
 */
#include "change_stamp.h"

#include <algorithm>
#include <atomic>

namespace quor::core::fw {

namespace {
std::atomic<int64_t> lastStamp{0};
}

time::QuorTime nextChangeStamp(time::QuorTime when) {
    int64_t seen = lastStamp.load(std::memory_order_relaxed);
    int64_t stamp;
    do {
        // A failed exchange reloads seen, so the stamp is worked out again: when 90 and seen 100
        // give 101.
        stamp = std::max(when.nanoseconds(), seen + 1);
    } while (!lastStamp.compare_exchange_weak(seen, stamp, std::memory_order_acq_rel, std::memory_order_relaxed));
    return time::QuorTime(stamp);
}

}  // namespace quor::core::fw
