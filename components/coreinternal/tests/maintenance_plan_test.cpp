// The built-in instance's parameter text and the bookkeeping that logs a failing maintenance
// call once per cause instead of on every pass.
#include <gtest/gtest.h>

#include "maintenance_plan.h"

namespace quor::core::coreinternal {
namespace {

using namespace std::chrono_literals;

TEST(MaintenancePlan, TheCoresTextGivesItsIntervalsAndStartTime) {
    std::optional<MaintenancePlan> plan = parseMaintenancePlan("60,60,1,120,1700000000123456789");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->deleteOldData, 60s);
    EXPECT_EQ(plan->deleteExpiredFiles, 60s);
    EXPECT_EQ(plan->synchronise, 1s);
    EXPECT_EQ(plan->reportDataLoss, 120s);
    EXPECT_EQ(plan->startNanoseconds, 1700000000123456789);

    std::optional<MaintenancePlan> off = parseMaintenancePlan("0,0,0,0,0");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->synchronise, 0s);
}

TEST(MaintenancePlan, AnythingButFiveUnsignedFieldsIsRefused) {
    for (const char* text : {"", "60,60,1,120", "60,60,1,120,1,2", "60,60,1,120,", ",60,60,1,120",
                             "60,60,-1,120,5", "60, 60,1,120,5", "60,60,1,120,5 ", "60,,1,120,5",
                             "60,60,1,120,99999999999999999999",  // past 64 bits
                             "60,60,1,120,9223372036854775808",   // past a signed count of nanoseconds
                             "60,60,31700000000,120,5",           // an interval past a year
                             "x,60,1,120,5"}) {
        EXPECT_FALSE(parseMaintenancePlan(text)) << text;
    }
    EXPECT_FALSE(parseMaintenancePlan(nullptr));
}

TEST(FailureTracker, LogsACauseOnceAndAgainAfterRecovery) {
    using Change = FailureTracker::Change;
    FailureTracker tracker;
    const Failure full{0x2000018, 0, 182222, "sync column to storage"};
    const Failure disk{0x2000018, 28, 182221, "sync column to storage"};

    EXPECT_EQ(tracker.succeeded(Task::Synchronise), Change::None);
    EXPECT_EQ(tracker.failed(Task::Synchronise, full), Change::NewCause);
    // The same cause every second is not news; its text may differ.
    Failure again = full;
    again.message = "other text";
    EXPECT_EQ(tracker.failed(Task::Synchronise, again), Change::None);
    EXPECT_EQ(tracker.current(Task::Synchronise)->message, "other text");
    // Another task's failure is its own.
    EXPECT_EQ(tracker.failed(Task::DeleteOldData, full), Change::NewCause);
    EXPECT_EQ(tracker.failed(Task::Synchronise, disk), Change::NewCause);
    EXPECT_EQ(tracker.succeeded(Task::Synchronise), Change::Recovered);
    EXPECT_FALSE(tracker.current(Task::Synchronise));
    EXPECT_TRUE(tracker.current(Task::DeleteOldData));
    EXPECT_EQ(tracker.failed(Task::Synchronise, disk), Change::NewCause);
}

}  // namespace
}  // namespace quor::core::coreinternal
