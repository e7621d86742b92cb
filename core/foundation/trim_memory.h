// Freed heap memory given back to the system. The allocator keeps what a thread freed for that
// thread's next use, which after a large request is tens of MB per worker; malloc_trim(0) gives
// it back, but locks and walks every arena in turn. Several threads trimming at once would queue
// on those locks and walk the same free pages again, so one trim runs at a time, and a thread
// that asks while one runs does not wait for it.
#pragma once

#include <atomic>
#include <functional>

namespace quor::core {

// Runs a task so that runs never overlap and no caller waits for another's run. A call while the
// task runs only marks it pending and returns; the running call then runs the task once more when
// it ends (once for however many calls came meanwhile), so that every call is followed by a run
// that began after it. The task must not throw.
class CoalescedRun {
public:
    explicit CoalescedRun(std::function<void()> task) : task_(std::move(task)) {}
    CoalescedRun(const CoalescedRun&) = delete;
    CoalescedRun& operator=(const CoalescedRun&) = delete;

    void run() noexcept;

private:
    const std::function<void()> task_;
    std::atomic<bool> running_{false};  // a caller is inside run() running the task
    std::atomic<bool> pending_{false};  // a call came that no run begun after it has served yet
};

// Gives the free memory of every allocator arena back to the system (malloc_trim(0)), one trim
// at a time for the whole process.
void trimFreeMemory() noexcept;

}  // namespace quor::core
