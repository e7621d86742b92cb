/*
 * Reads the system's realtime clock as one nanosecond count and checks time_t's width and sign at
 * compile time.
 */
#include "quor_time.h"

#include <ctime>
#include <type_traits>

namespace quor::core::time {

QuorTime QuorTime::now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Widening before multiplying keeps the product in 64 bits; 2 s and 5 ns give 2000000005.
    return QuorTime(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

void assertTimeSpec() {
    // Nanosecond counts past 2038 need a 64-bit time_t.
    static_assert(sizeof(time_t) >= 8, "time_t must be 64-bit");
    static_assert(std::is_signed_v<time_t>, "time_t must be signed");
}

}  // namespace quor::core::time
