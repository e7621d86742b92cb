// The status port on a real database: its columns, records stored only when they change,
// summary codes, the counters of a record, the throughput totals, the 4096-byte cap and what
// letting go of thousands of out-column tallies costs.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "component_run_status.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using testing::FrameworkTest;
using RunStatus = FrameworkTest;

std::size_t storedCount(const db::Column& column) {
    if (column == db::Column(nullptr)) return 0;
    return column
        .getValuesInTimeRange(time::QuorTime::now() - 3'600'000'000'000, time::QuorTime::now() + 3'600'000'000'000, false, 1 << 20)
        .values.size();
}

TEST_F(RunStatus, ColumnsOfTheStatusPort) {
    auto instance = create("rs");
    ComponentRunStatus& status = instance->getRunStatus();
    status.prepareSpecialColumns();
    ComponentOutPort& port = instance->getOutPort(0);
    struct Case {
        const char* name;
        db::DataType type;
    };
    for (const Case& c : {Case{"errors", db::DataType::ComponentStatus}, Case{"errors_run_status", db::DataType::UInt8},
                          Case{"total_output_data_count", db::DataType::UInt64},
                          Case{"total_output_data_bytes", db::DataType::UInt64},
                          Case{"total_input_data_count", db::DataType::UInt64},
                          Case{"total_input_data_bytes", db::DataType::UInt64}}) {
        SCOPED_TRACE(c.name);
        db::Column column = port.getColumn(c.name);
        ASSERT_FALSE(column == db::Column(nullptr));
        EXPECT_EQ(column.info().dataType, c.type);
    }
    EXPECT_EQ(port.getColumn("errors").info().options.maxLength, 4096);
    EXPECT_TRUE(port.getColumn("total_emission_count") == db::Column(nullptr));
    // Found again by the next ready.
    status.prepareSpecialColumns();
    EXPECT_TRUE(status.getErrorsColumn() == port.getColumn("errors"));
}

TEST_F(RunStatus, SummaryCodes) {
    struct Case {
        InstanceStatus status;
        bool withError;
        uint8_t code;
    };
    for (const Case& c : {Case{InstanceStatus::Standby, true, 0}, Case{InstanceStatus::Stopping, false, 0},
                          Case{InstanceStatus::Running, false, 1}, Case{InstanceStatus::Running, true, 2},
                          Case{InstanceStatus::Error, false, 3}, Case{InstanceStatus::Error, true, 3},
                          Case{static_cast<InstanceStatus>(9), false, 0}}) {
        QuorStatusImpl record;
        record.instanceStatus = static_cast<int32_t>(c.status);
        if (c.withError) record.addError(QuorError{});
        EXPECT_EQ(ComponentRunStatus::runStatusCode(record), c.code) << static_cast<int>(c.status);
    }
}

// The same record twice writes one "errors" value and two summary codes; a changed record is
// written again; applyRunStatus repeats the last record at a later time only.
TEST_F(RunStatus, UnchangedRecordsAreNotStoredAgain) {
    auto instance = create("rs");
    ComponentRunStatus& status = instance->getRunStatus();
    status.prepareSpecialColumns();
    QuorStatusImpl record;
    record.instanceStatus = static_cast<int32_t>(InstanceStatus::Running);
    status.registerStatus(record);
    status.registerStatus(record);
    EXPECT_EQ(storedCount(status.getErrorsColumn()), 1u);
    EXPECT_EQ(testing::storedRunStatusCodes(*instance), (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(testing::lastStoredStatus(*instance).errors.size(), 0u);

    record.addError(QuorError{});
    status.registerStatus(record);
    EXPECT_EQ(storedCount(status.getErrorsColumn()), 2u);
    EXPECT_EQ(testing::storedRunStatusCodes(*instance), (std::vector<uint8_t>{1, 1, 2}));

    status.applyRunStatus(time::QuorTime(1));  // before the last record: nothing
    EXPECT_EQ(storedCount(status.getErrorsColumn()), 2u);
    status.applyRunStatus(time::QuorTime::now() + 1'000'000);
    status.applyRunStatus(time::QuorTime::now() + 2'000'000);
    EXPECT_EQ(storedCount(status.getErrorsColumn()), 4u);
}

TEST_F(RunStatus, RecordCountersCreateTheirColumnsWhenFirstSet) {
    auto instance = create("rs");
    ComponentRunStatus& status = instance->getRunStatus();
    status.prepareSpecialColumns();
    QuorStatusImpl record;
    record.totalEmissionCount = 17;
    status.registerStatus(record);
    db::Column emitted = instance->getOutPort(0).getColumn("total_emission_count");
    ASSERT_FALSE(emitted == db::Column(nullptr));
    EXPECT_EQ(*static_cast<const uint64_t*>(emitted.getLastValue().values.at(0).data), 17u);
    EXPECT_TRUE(instance->getOutPort(0).getColumn("total_received_bytes") == db::Column(nullptr));

    record.clear();
    record.instanceStatus = 1;  // a new record, so that "errors" is written
    status.registerStatus(record);
    EXPECT_EQ(storedCount(emitted), 1u);
}

TEST_F(RunStatus, ThroughputTotalsWrittenWhenChanged) {
    auto instance = create("rs");
    ComponentRunStatus& status = instance->getRunStatus();
    status.prepareSpecialColumns();
    ComponentOutPort& port = instance->getOutPort(0);
    status.putRunStatusForOutput(0, 0);
    status.applyInputOutputStatus();
    EXPECT_EQ(storedCount(port.getColumn("total_output_data_count")), 0u);

    status.putRunStatusForOutput(3, 30);
    status.putRunStatusForOutput(2, 5);
    status.putRunStatusForInput(1, 0);
    status.applyInputOutputStatus();
    status.applyInputOutputStatus();  // nothing changed since
    auto last = [&](const char* name) {
        return *static_cast<const uint64_t*>(port.getColumn(name).getLastValue().values.at(0).data);
    };
    EXPECT_EQ(last("total_output_data_count"), 5u);
    EXPECT_EQ(last("total_output_data_bytes"), 35u);
    EXPECT_EQ(last("total_input_data_count"), 1u);
    EXPECT_EQ(last("total_input_data_bytes"), 0u);
    EXPECT_EQ(storedCount(port.getColumn("total_output_data_count")), 1u);
}

TEST_F(RunStatus, OversizedRecordStoredWithTheErrorsThatFit) {
    auto instance = create("rs");
    ComponentRunStatus& status = instance->getRunStatus();
    status.prepareSpecialColumns();
    QuorStatusImpl record;
    record.instanceStatus = 3;
    std::string text(200, 'e');
    for (int i = 0; i < 100; i++) {
        QuorError e;
        e.index = 1;
        e.parameters.emplace_back(text.c_str());
        record.addError(e);
    }
    status.registerStatus(record);
    db::ColumnValueList last = status.getErrorsColumn().getLastValue();
    ASSERT_EQ(last.values.size(), 1u);
    EXPECT_LE(last.values[0].size, 4096u);
    QuorStatusImpl stored = testing::lastStoredStatus(*instance);
    EXPECT_EQ(stored.errors.size(), (4096u - 2) / 205);
    EXPECT_EQ(testing::storedRunStatusCodes(*instance), (std::vector<uint8_t>{3}));
}

// An instance lets go of its out-columns' tallies newest first as it stops: 2N cost less than 3
// times N. Before, each was searched from the oldest, the square of a port's columns (a PLC
// reader of 10,000 registers). Each side the fastest of five in the thread's processor time.
TEST(RunStatusTallies, LettingGoOfTwiceAsManyCostsAboutTwice) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers' checks of every allocation and access outweigh and vary the costs compared.
    GTEST_SKIP() << "a cost ratio is measured in builds without sanitizers";
#endif
    constexpr std::size_t TALLIES = 30'000;
    const auto threadMicroseconds = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
    };
    const auto letGo = [&](std::size_t count) {
        ComponentOutPort port;
        ComponentRunStatus status(port);
        std::vector<OutputTally> tallies(count);
        for (OutputTally& tally : tallies) status.attachOutputTally(tally);
        const double start = threadMicroseconds();
        for (std::size_t i = count; i-- > 0;) status.detachOutputTally(tallies[i]);
        return threadMicroseconds() - start;
    };
    double single = 1e18, twice = 1e18;
    for (int round = 0; round < 5; ++round) {
        single = std::min(single, letGo(TALLIES));
        twice = std::min(twice, letGo(2 * TALLIES));
    }
    EXPECT_LT(twice, 3 * single) << single << " us for " << TALLIES << " tallies, " << twice << " us for twice";
}

// A component registers its status as often as it reads: a serializer fed at 10,000 values a
// second a hundred times a second and more. The status columns declare no rate, so their rings
// are made for 10 values a second; stored, one of 20 values (a memory keep time of 2 s, nothing
// writing the data files here) took the first 20 registrations of 0.4 s at 100, 1,000 or 10,000
// a second and refused the rest, the run's last record among them. Swept over the rate
// and over what changes between registrations: nothing (a sign of life), a count growing at each
// (RECORDS_DROPPED while records are lost), an error coming and going. No insert is refused, and
// the run's last record and code are stored, at their own time, before the framework's end.
TEST_F(RunStatus, AComponentRegisteringFasterThanItsRingsIsWrittenAtTheirRate) {
    database_->setKeepTimes(2, 100000, 100000, 100000);
    enum class Change { Nothing, GrowingCount, ErrorComesAndGoes };
    const struct {
        const char* label;
        Change change;
    } changes[] = {{"nothing", Change::Nothing},
                   {"growing count", Change::GrowingCount},
                   {"error comes and goes", Change::ErrorComesAndGoes}};
    // Stopping: a component draining its in-port after a stop registers at every block it reads.
    const InstanceStatus states[] = {InstanceStatus::Running, InstanceStatus::Stopping};
    int n = 0;
    for (const InstanceStatus state : states)
    for (const int rate : {100, 1'000, 10'000}) {
        for (const auto& c : changes) {
            SCOPED_TRACE(std::to_string(rate) + " a second, " + c.label + ", " + toString(state));
            auto instance = create("rs" + std::to_string(n++));
            ColumnSetting stored;
            stored.storageType = db::StorageGroup::Short;
            instance->getOutPort(0).setColumnSettings(
                {TargetColumnSetting(stored, TargetPattern(".*", db::DataTypeBitSet::FULL))});
            ComponentRunStatus& status = instance->getRunStatus();
            status.prepareSpecialColumns();
            QuorStatusImpl record;
            const auto start = std::chrono::steady_clock::now();
            const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
            const int count = rate * 2 / 5;
            for (int i = 0; i < count; ++i) {
                std::this_thread::sleep_until(start + i * step);
                record.clear();
                record.instanceStatus = static_cast<int32_t>(state);
                QuorError error;
                error.index = 7;
                if (c.change == Change::GrowingCount) error.parameters.emplace_back(static_cast<uint64_t>(i) + 1);
                if (c.change == Change::GrowingCount || (c.change == Change::ErrorComesAndGoes && i % 2 == 1))
                    record.addError(error);
                status.registerComponentStatus(record);
            }
            const QuorStatusImpl last = record;
            QuorStatusImpl end;
            end.instanceStatus = static_cast<int32_t>(InstanceStatus::Standby);
            status.registerStatus(end);

            const std::vector<uint8_t> codes = testing::storedRunStatusCodes(*instance);
            ASSERT_GE(codes.size(), 2u);
            EXPECT_LE(codes.size(), 20u);
            EXPECT_EQ(codes.back(), 0);
            EXPECT_EQ(codes[codes.size() - 2], ComponentRunStatus::runStatusCode(last));
            const std::vector<QuorStatusImpl> records = testing::storedStatuses(*instance);
            ASSERT_GE(records.size(), 2u);
            EXPECT_EQ(records.back().instanceStatus, static_cast<int32_t>(InstanceStatus::Standby));
            std::vector<uint8_t> want, got;
            last.serialize(want, MAX_STATUS_RECORD_BYTES);
            records[records.size() - 2].serialize(got, MAX_STATUS_RECORD_BYTES);
            EXPECT_EQ(got, want);
        }
    }
}

// Within the write interval a running component's registration that stores nothing new is left
// out and one that changes something is held, the newest in place of an older one, until a
// reader of the status flushes it, the next registration past the interval replaces it or the
// component's next loop past the interval writes it.
TEST_F(RunStatus, RegistrationsWithinTheIntervalAreHeldOrLeftOut) {
    auto instance = create("rs");
    ComponentRunStatus& status = instance->getRunStatus();
    status.prepareSpecialColumns();
    QuorStatusImpl running;
    running.instanceStatus = static_cast<int32_t>(InstanceStatus::Running);
    QuorStatusImpl failing = running;
    failing.addError(QuorError{});
    const db::Column errors = status.getErrorsColumn();
    const db::Column codes = status.getRunStatusColumn();

    status.registerComponentStatus(running);  // the first is written at once
    status.registerComponentStatus(running);  // nothing new: left out
    EXPECT_EQ(storedCount(codes), 1u);
    status.registerComponentStatus(failing);  // held
    EXPECT_EQ(storedCount(errors), 1u);
    status.flushHeldStatus();
    EXPECT_EQ(storedCount(errors), 2u);
    EXPECT_EQ(storedCount(codes), 2u);
    status.flushHeldStatus();  // nothing held
    EXPECT_EQ(storedCount(codes), 2u);

    std::this_thread::sleep_for(std::chrono::nanoseconds(STATUS_WRITE_INTERVAL_NS));
    status.registerComponentStatus(running);  // past the interval: written
    status.registerComponentStatus(failing);  // held, then replaced by the next one past it
    std::this_thread::sleep_for(std::chrono::nanoseconds(STATUS_WRITE_INTERVAL_NS));
    QuorStatusImpl other = running;
    QuorError second;
    second.index = 3;
    other.addError(second);
    status.registerComponentStatus(other);
    EXPECT_EQ(storedCount(errors), 4u);
    EXPECT_EQ(testing::lastStoredStatus(*instance).errors.at(0).index, 3);

    // A component gone quiet after a change has it written at its next loop past the interval.
    status.registerComponentStatus(running);  // held
    EXPECT_TRUE(status.holdsStatus());
    status.flushHeldStatusIfDue();  // not yet
    EXPECT_EQ(storedCount(errors), 4u);
    std::this_thread::sleep_for(std::chrono::nanoseconds(STATUS_WRITE_INTERVAL_NS));
    status.flushHeldStatusIfDue();
    EXPECT_FALSE(status.holdsStatus());
    EXPECT_EQ(storedCount(errors), 5u);

    // Every state is held alike (a drain after a stop registers as fast as a run), and the
    // framework's registration of the run's end writes what is held first, at its own time.
    std::this_thread::sleep_for(std::chrono::nanoseconds(STATUS_WRITE_INTERVAL_NS));
    QuorStatusImpl stopping;
    stopping.instanceStatus = static_cast<int32_t>(InstanceStatus::Stopping);
    status.registerComponentStatus(stopping);  // past the interval: written
    EXPECT_EQ(storedCount(errors), 6u);
    QuorStatusImpl stoppingFailing = stopping;
    stoppingFailing.addError(QuorError{});
    status.registerComponentStatus(stoppingFailing);  // within it: held
    EXPECT_TRUE(status.holdsStatus());
    EXPECT_EQ(storedCount(errors), 6u);
    QuorStatusImpl standby;
    standby.instanceStatus = static_cast<int32_t>(InstanceStatus::Standby);
    status.registerStatus(standby);
    EXPECT_FALSE(status.holdsStatus());
    const std::vector<QuorStatusImpl> records = testing::storedStatuses(*instance);
    ASSERT_EQ(records.size(), 8u);
    EXPECT_EQ(records[6].instanceStatus, static_cast<int32_t>(InstanceStatus::Stopping));
    EXPECT_EQ(records[6].errors.size(), 1u);
    EXPECT_EQ(records[7].instanceStatus, static_cast<int32_t>(InstanceStatus::Standby));
}

// A worker's registrations and the flush of a held one by the main loop (or by a reader of the
// status) write the counters from two threads at once. The engine takes one writer of a column
// at a time and never a time older than the column's newest: every total is stored whole or
// left out for a newer one, in time order, and none is refused.
TEST_F(RunStatus, TotalsRegisteredFromTwoThreadsAreStoredOneAtATimeInTimeOrder) {
    auto instance = create("rs");
    ComponentRunStatus& status = instance->getRunStatus();
    status.prepareSpecialColumns();
    constexpr int PER_THREAD = 3000;
    std::atomic<uint64_t> next{1};
    const auto registerTotals = [&] {
        for (int i = 0; i < PER_THREAD; ++i) {
            QuorStatusImpl record;
            record.instanceStatus = static_cast<int32_t>(InstanceStatus::Running);
            record.totalEmissionCount = next.fetch_add(1);
            status.registerStatus(record);
        }
    };
    std::thread worker(registerTotals);
    registerTotals();
    worker.join();
    const db::Column totals = instance->getOutPort(0).getColumn("total_emission_count");
    ASSERT_FALSE(totals == db::Column(nullptr));
    const auto stored = totals.getValuesInTimeRange(time::QuorTime::now() - 3'600'000'000'000,
                                                    time::QuorTime::now() + 3'600'000'000'000, false, 1 << 20);
    ASSERT_FALSE(stored.values.empty());
    for (std::size_t i = 1; i < stored.values.size(); ++i)
        ASSERT_LE(stored.values[i - 1].time, stored.values[i].time) << i;
    // No insert was refused: the next failure would be the column's first.
    EXPECT_TRUE(totals.info().insertFailures.occur().first);
    // Each stored total is one of those registered, whole.
    const uint64_t last = *static_cast<const uint64_t*>(stored.values.back().data);
    EXPECT_GE(last, 1u);
    EXPECT_LE(last, 2u * PER_THREAD);
}

}  // namespace
}  // namespace quor::core::fw
