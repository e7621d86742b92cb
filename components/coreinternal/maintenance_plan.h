// What the built-in instance does and when: the five fields of its parameter text, and the
// bookkeeping that keeps a failing maintenance call from writing the same ERROR every second.
//
// Parameter text (the core writes "60,60,1,120,<t0>"), five unsigned decimal fields separated by
// single commas:
//
//   field  default  meaning                                                       call
//   1      60 s     delete stored data past the storage keep times                deleteOldColumnDataFromStorage
//   2      60 s     delete expired files of file-type columns                     deleteOldFileTypeColumnData
//   3      1 s      synchronise in-memory samples to the data files, and step     syncColumnDataToStorage,
//                   the engine's wall-clock windows                               sdts_rtwin_timer
//   4      120 s    report new data-loss lines of the engine log at WARNING        DataLossReporter::read
//   5      -        the core's start time (ns since 1970): data losses from here on are reported
//
// An interval of 0 turns its task off. Field 3 bounds what a kill -9 loses: a sample becomes
// durable at most (SYNC_PERIOD + SYNC_LAG + field 3) seconds after its time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quor::core::coreinternal {

enum class Task { DeleteOldData = 0, DeleteExpiredFiles = 1, Synchronise = 2, ReportDataLoss = 3, WindowTimer = 4 };
constexpr std::size_t TASK_COUNT = 5;

// The error types of the component, in this order: one per task (the index is the task's
// number), then one for a file that could not be removed.
constexpr int FILE_NOT_REMOVED_ERROR = 5;

struct MaintenancePlan {
    std::chrono::seconds deleteOldData{60};
    std::chrono::seconds deleteExpiredFiles{60};
    std::chrono::seconds synchronise{1};
    std::chrono::seconds reportDataLoss{120};
    int64_t startNanoseconds = 0;
};

// The plan of a parameter text, or nothing when it is not exactly five unsigned decimal fields.
std::optional<MaintenancePlan> parseMaintenancePlan(const char* text);

// What a failed call left: the numbers that tell one cause from another, and the text for the
// log and the status record.
struct Failure {
    uint32_t code = 0;
    int32_t sysErrno = 0;
    int32_t dbErrno = 0;
    std::string message;
    bool sameCause(const Failure& other) const {
        return code == other.code && sysErrno == other.sysErrno && dbErrno == other.dbErrno;
    }
};

// The current failure of each task. A task's failure is logged when its cause differs from
// the one before; it stays in the status record until the task succeeds again.
class FailureTracker {
public:
    enum class Change { None, NewCause, Recovered };

    // NewCause when the task was well or failed for another cause.
    Change failed(Task task, Failure failure);
    // Recovered when the task had failed.
    Change succeeded(Task task);
    const std::optional<Failure>& current(Task task) const { return failures_[static_cast<std::size_t>(task)]; }

private:
    std::array<std::optional<Failure>, TASK_COUNT> failures_;
};

const char* taskName(Task task);

}  // namespace quor::core::coreinternal
