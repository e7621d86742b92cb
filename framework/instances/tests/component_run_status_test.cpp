// The status port on a real database: its columns, records stored only when they change,
// summary codes, the counters of a record, the throughput totals, the 4096-byte cap and what
// letting go of thousands of out-column tallies costs.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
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

}  // namespace
}  // namespace quor::core::fw
