// A point in time of the core: signed nanoseconds since 1970-01-01 00:00:00 UTC on the wall clock.
#pragma once

#include <compare>
#include <cstdint>

namespace quor::core::time {

class QuorTime {
public:
    constexpr QuorTime() = default;
    constexpr explicit QuorTime(int64_t nanoseconds) : nanoseconds_(nanoseconds) {}

    // Wall clock, not monotonic: a clock set back makes a later value smaller.
    static QuorTime now();

    constexpr int64_t nanoseconds() const { return nanoseconds_; }
    constexpr int64_t seconds() const { return nanoseconds_ / 1'000'000'000; }

    constexpr QuorTime operator+(int64_t nanoseconds) const { return QuorTime(nanoseconds_ + nanoseconds); }
    constexpr QuorTime operator-(int64_t nanoseconds) const { return QuorTime(nanoseconds_ - nanoseconds); }
    constexpr int64_t operator-(QuorTime other) const { return nanoseconds_ - other.nanoseconds_; }
    constexpr auto operator<=>(const QuorTime&) const = default;

private:
    int64_t nanoseconds_ = 0;
};

// Called once at start-up; the checks it stands for are made at compile time.
void assertTimeSpec();

}  // namespace quor::core::time
