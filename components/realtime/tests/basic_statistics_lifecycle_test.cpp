// The component's windows over its run, with callbacks arriving on a feeder's thread inside
// its inserts: columns joining and leaving the in-port, stops and starts, name collisions, and
// the removal of every window before the run's states go.
#include <gtest/gtest.h>

#include <cstring>

#include "basic_statistics_fixture.h"
#include "target_pattern.h"

namespace quor::core::fw {
namespace {

using testing::eventually;
using testing::lastStoredStatus;

const char* const ALL_STATISTICS_COUNT_10 = R"({"setting_option":"regexp","pattern_settings":[
    {"target":[{"source_name":"plc1","data_name":".*"}],
     "basic_stats":{"window_width":10,"analysis_unit":"count","statistics":{"sum":true,"count":true,"median":true,
        "mcnt":true,"kurt":true,"ci_vh":true,"quart_3":true,"cv":true}}}]})";

// The in-port's column list changes under a running feeder, and the instance is stopped and
// started again, while callbacks arrive inside the feeder's inserts: every change and every
// stop ends, no insert is refused, and after the last stop no window of the instance is left.
TEST_F(BasicStatisticsLoadTest, ColumnsComeAndGoWhileAFeederInserts) {
    startSource("a:double,b:double,c:double,d:double");
    auto bs = startStats("bs", ALL_STATISTICS_COUNT_10);
    ASSERT_EQ(windowsOf("bs").size(), 4u);
    Feeder feeder({sourceColumn(0), sourceColumn(1), sourceColumn(2), sourceColumn(3)}, T0);

    auto only = [&](const char* blocked) {
        std::vector<FlowlinkFilter> filters;
        if (blocked != nullptr) filters.push_back({false, TargetPattern(blocked, db::DataTypeBitSet::FULL)});
        links_.at(0)->setFilters(std::move(filters));
    };
    const char* rounds[] = {"a|b", nullptr, "c", "d|a", nullptr, "b|c|d"};
    int round = 0;
    for (const char* blocked : rounds) {
        SCOPED_TRACE(round);
        const size_t updates = occurrences(log(), "column info updated.");
        only(blocked);
        ASSERT_TRUE(eventually([&] { return occurrences(log(), "column info updated.") > updates; }))
            << log();
        if (++round % 2 == 0) {
            ASSERT_TRUE(bs->stop(true, 20));
            EXPECT_TRUE(windowsOf("bs").empty());
            bs->ready().go();
        }
    }
    only(nullptr);
    const uint64_t before = feeder.inserted();
    ASSERT_TRUE(eventually([&] { return feeder.inserted() > before + 1000; }));
    // Read while the instance runs: its stop deactivates its out-columns.
    EXPECT_FALSE(outColumn("bs", "rt1-plc1-d-median").getLastValue().values.empty());
    ASSERT_TRUE(bs->stop(true, 20));
    EXPECT_TRUE(windowsOf("bs").empty());
    feeder.stop();
    EXPECT_EQ(feeder.refused(), 0u);
    EXPECT_EQ(log().find("window state(s) retired"), std::string::npos) << "every window was removed";
}

// Two analysis instances on one feeder, one of them stopped and started over and over while the
// other's results flow: each stop removes only its own windows.
TEST_F(BasicStatisticsLoadTest, StopsOfOneInstanceLeaveTheOther) {
    startSource("a:double");
    auto one = startStats("one", ALL_STATISTICS_COUNT_10);
    auto two = startStats("two", ALL_STATISTICS_COUNT_10);
    Feeder feeder({sourceColumn(0)}, T0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(one->stop(true, 20));
        EXPECT_TRUE(windowsOf("one").empty());
        EXPECT_EQ(windowsOf("two"), (std::vector<std::string>{"plc1-a-bs-1"}));
        one->ready().go();
    }
    // Results go on arriving (read as the newest value: the feeder overwrites the memory ring
    // faster than a whole-range read can copy it).
    auto newest = [&] {
        db::ColumnValueList last = outColumn("two", "rt1-plc1-a-sum").getLastValue();
        return last.values.empty() ? 0 : last.values[0].time.nanoseconds();
    };
    const int64_t seen = newest();
    ASSERT_TRUE(eventually([&] { return newest() > seen; }));
    feeder.stop();
    EXPECT_EQ(feeder.refused(), 0u);
}

// "plc1" with data "x-y" and "plc1-x" with data "y" give the same window and out-column names:
// the second is refused with error 5 and the first keeps its window and its results.
TEST_F(BasicStatisticsTest, NameUsedByAnotherColumnIsRefused) {
    startSource("x-y:double");
    startSource("y:double", "src2", "plc1-x");
    auto bs = startStats("bs", R"({"setting_option":"regexp","pattern_settings":[
        {"target":[{"source_name":"plc1.*","data_name":".*"}],
         "basic_stats":{"window_width":2,"analysis_unit":"count","statistics":{"max":true}}}]})");
    EXPECT_EQ(windowsOf("bs"), (std::vector<std::string>{"plc1-x-y-bs-1"}));
    QuorStatusImpl status = lastStoredStatus(*bs);
    ASSERT_EQ(status.errors.size(), 1u);
    EXPECT_EQ(status.errors[0].index, 5);
    EXPECT_EQ(status.errors[0].parameters.at(0).text, "plc1-x-y-bs-1");
    EXPECT_NE(log().find("window name used by another column,plc1-x-y-bs-1,"), std::string::npos);

    for (double v : {1.0, 4.0}) ASSERT_TRUE(quor_outcolumn_insert_ts(sourceColumn(0), &v, T0 + static_cast<quor_time_t>(v) * MS));
    for (double v : {9.0, 9.5}) ASSERT_TRUE(quor_outcolumn_insert_ts(sourceColumn(1), &v, T0 + static_cast<quor_time_t>(v) * MS));
    std::vector<StoredValue> max = stored("bs", "rt1-plc1-x-y-max");
    ASSERT_EQ(max.size(), 1u);
    double value;
    std::memcpy(&value, max[0].bytes.data(), 8);
    EXPECT_EQ(value, 4.0);
}

// A column list that changes keeps the windows already set ("already set -> ...") and gives a
// new matching column its own window with the same setting index; errors are cleared once
// results flow without new ones.
TEST_F(BasicStatisticsTest, NewColumnsGetWindowsAndOldErrorsClear) {
    startSource("a:double,b:double");
    auto bs = startStats("bs", R"({"setting_option":"reception","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":"b"}],
         "basic_stats":{"window_width":1,"analysis_unit":"count","statistics":{"mean":true}}},
        {"target":[{"source_name":"plc1","data_name":"a"}],
         "basic_stats":{"window_width":1,"analysis_unit":"count","statistics":{"sum":true}}}]})");
    EXPECT_EQ(windowsOf("bs"), (std::vector<std::string>{"plc1-a-bs-2", "plc1-b-bs-1"}));
    // b leaves the in-port: its window goes with it, and the next check reports error 4.
    const size_t updates = occurrences(log(), "column info updated.");
    links_.at(0)->setFilters({{false, TargetPattern("b", db::DataTypeBitSet::FULL)}});
    ASSERT_TRUE(eventually([&] { return occurrences(log(), "column info updated.") > updates; }));
    ASSERT_TRUE(eventually([&] {
        QuorStatusImpl s = lastStoredStatus(*bs);
        return !s.errors.empty() && s.errors.back().index == 4;
    }));
    EXPECT_EQ(windowsOf("bs"), (std::vector<std::string>{"plc1-a-bs-2"}));
    EXPECT_NE(log().find("already set -> plc1-a-bs-2"), std::string::npos);
    // b comes back: a window again, under its first name.
    links_.at(0)->setFilters({});
    ASSERT_TRUE(eventually([&] { return windowsOf("bs").size() == 2; }));
    // Results of both settings, no new error: the status record is cleared.
    ASSERT_TRUE(eventually([&] {
        double v = 1;
        quor_outcolumn_insert_ts(sourceColumn(0), &v, quor_timestamp());
        quor_outcolumn_insert_ts(sourceColumn(1), &v, quor_timestamp());
        return lastStoredStatus(*bs).errors.empty();
    }));
}

}  // namespace
}  // namespace quor::core::fw
