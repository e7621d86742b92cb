// The database's upkeep while the core runs, on the built-in instance's own thread:
// synchronisation to the data files and the engine's wall-clock windows, deletion of old data
// and of expired files, and the data-loss report, each on its interval of the plan.
//
//   start --run--> waiting --a deadline passes--> running the due tasks --> waiting
//                     |                                                       
//                     +--stop asked (woken at once)--> ended (run returns)
//
// The last synchronisation at shutdown is not made here: closing the database writes what is
// left (in shutdown mode, which also writes the intervals still open).
//
// A failing call is logged at ERROR, with the engine's own text of its cause (naming the column
// or file) for an engine failure, when its cause (error code, system and engine error numbers)
// first appears, kept in the instance's status record until the task works again,
// and the loop goes on. The status record is registered after every pass, so the status port's
// "errors_run_status" shows that the loop is alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "maintenance_plan.h"
#include "quorframework.h"

namespace quor::core::db {
class Corvanta;
}

namespace quor::core::coreinternal {

// The stop request of one run; the stop callback sets it from another thread.
class StopSignal {
public:
    void reset();
    void ask();
    // Waits until the deadline or a stop request; true when stopping was asked.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;  // guarded by mutex_
};

class Maintenance {
public:
    Maintenance(QUOR_COMPONENT component, std::shared_ptr<db::Corvanta> database, const MaintenancePlan& plan);
    ~Maintenance();
    Maintenance(const Maintenance&) = delete;
    Maintenance& operator=(const Maintenance&) = delete;

    // Runs the tasks on their intervals until stop is asked.
    void run(StopSignal& stop);

private:
    void runTask(Task task);
    void synchronise();
    void stepWindowTimer();
    void deleteOldData();
    void deleteExpiredFiles();
    void reportDataLoss();
    void registerStatus();

    QUOR_COMPONENT component_;
    std::shared_ptr<db::Corvanta> database_;
    MaintenancePlan plan_;
    FailureTracker failures_;
    // Expired files that could not be removed, each logged once while it stays.
    std::set<std::string> unremovable_;
    struct Reporter;
    std::unique_ptr<Reporter> reporter_;
    QUOR_STATUS status_;
};

}  // namespace quor::core::coreinternal
