// One process-wide trim of the allocator's free memory, run by one caller at a time.
#include "trim_memory.h"

#include <malloc.h>

namespace quor::core {

void CoalescedRun::run() noexcept {
    pending_.store(true);
    // Whoever takes running_ runs the task until no call is pending. A call that comes after the
    // runner last found none, but before it let go of running_, found running_ taken and left:
    // its pending_ is seen after the let-go, and the loop takes running_ again for it (or that
    // call's own thread, or a later one, already did).
    while (pending_.load() && !running_.exchange(true)) {
        while (pending_.exchange(false)) task_();
        running_.store(false);
    }
}

void trimFreeMemory() noexcept {
    static CoalescedRun trims([] { ::malloc_trim(0); });
    trims.run();
}

}  // namespace quor::core
