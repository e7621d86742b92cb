/*
 * Turns a comma-separated text into a plan, checking the form of every field and then the limits
 * before any value is stored. Separately, it keeps one slot per task for the latest failure: a
 * failure fills or overwrites the slot, a success empties it. The returned change tells the caller
 * whether that was news. The slots have no lock of their own.
 */
#include "maintenance_plan.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace quor::core::coreinternal {

std::optional<MaintenancePlan> parseMaintenancePlan(const char* text) {
    if (text == nullptr) return std::nullopt;
    uint64_t fields[5];
    const char* p = text;
    for (int i = 0; i < 5; ++i) {
        // strtoull itself would skip leading blanks and accept a sign, so "-1" or " 60" must be
        // stopped here; an empty field fails too.
        if (*p < '0' || *p > '9') return std::nullopt;
        char* end = nullptr;
        // strtoull leaves errno alone on success, so an old value would look like an overflow.
        errno = 0;
        unsigned long long value = std::strtoull(p, &end, 10);
        if (errno != 0) return std::nullopt;
        fields[i] = value;
        p = end;
        if (i < 4) {
            if (*p != ',') return std::nullopt;
            ++p;
        }
    }
    if (*p != '\0') return std::nullopt;
    // Intervals are seconds on a steady clock: a year is plenty, and keeps deadlines from
    // overflowing; the start time is a signed nanosecond count.
    constexpr uint64_t MAX_INTERVAL = 366ull * 24 * 3600;
    for (int i = 0; i < 4; ++i)
        if (fields[i] > MAX_INTERVAL) return std::nullopt;
    if (fields[4] > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    MaintenancePlan plan;
    plan.deleteOldData = std::chrono::seconds(fields[0]);
    plan.deleteExpiredFiles = std::chrono::seconds(fields[1]);
    plan.synchronise = std::chrono::seconds(fields[2]);
    plan.reportDataLoss = std::chrono::seconds(fields[3]);
    plan.startNanoseconds = static_cast<int64_t>(fields[4]);
    return plan;
}

FailureTracker::Change FailureTracker::failed(Task task, Failure failure) {
    std::optional<Failure>& slot = failures_[static_cast<std::size_t>(task)];
    // Compared before the slot is overwritten; the newer message is stored even when the cause is
    // the same.
    bool same = slot && slot->sameCause(failure);
    slot = std::move(failure);
    return same ? Change::None : Change::NewCause;
}

FailureTracker::Change FailureTracker::succeeded(Task task) {
    std::optional<Failure>& slot = failures_[static_cast<std::size_t>(task)];
    if (!slot) return Change::None;
    slot.reset();
    return Change::Recovered;
}

const char* taskName(Task task) {
    switch (task) {
    case Task::DeleteOldData: return "deletion of old stored data";
    case Task::DeleteExpiredFiles: return "deletion of expired files";
    case Task::Synchronise: return "synchronisation to storage";
    case Task::ReportDataLoss: return "data-loss report";
    case Task::WindowTimer: return "window timer";
    }
    return "maintenance";
}

}  // namespace quor::core::coreinternal
