// Flowlinks: the confirmed time as an atomic maximum (also from several threads at once), the
// filters in order, what linking and unlinking do to the source columns, and the columns that
// left kept until every reader of the destination took them.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "framework_column_info.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using testing::FrameworkTest;
using db::DataType;
using time::QuorTime;

constexpr int64_t SECOND = 1'000'000'000;

TEST(FlowlinkConfirmedTime, GrowsOnlyBetweenResets) {
    Flowlink flowlink(FrameworkId("f"));
    EXPECT_EQ(flowlink.getConfirmedTime(), QuorTime(0));
    struct Step {
        char op;  // 's' set, 'r' reset
        int64_t value;
        int64_t expected;
    } steps[] = {
        {'s', 0, 0}, {'s', 5, 5}, {'s', 3, 5}, {'s', 5, 5}, {'r', 0, 0}, {'s', 3, 3}, {'s', 0, 3},
    };
    for (const Step& s : steps) {
        if (s.op == 'r')
            flowlink.resetConfirmedTime();
        else
            flowlink.setConfirmedTime(QuorTime(s.value));
        EXPECT_EQ(flowlink.getConfirmedTime(), QuorTime(s.expected)) << s.op << s.value;
    }
}

// Several writers through one out-port, each registering its own interleaved rising times: both
// flowlinks end at the largest time any of them registered.
TEST(FlowlinkConfirmedTime, MaximumFromSeveralThreads) {
    ComponentOutPort port;
    auto a = std::make_shared<Flowlink>(FrameworkId("a"));
    auto b = std::make_shared<Flowlink>(FrameworkId("b"));
    port.addFlowlink(a);
    port.addFlowlink(b);
    constexpr int THREADS = 4, STEPS = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back([&, t] {
            for (int i = STEPS; i > 0; --i) port.registerConfirmedTime(QuorTime(int64_t(i) * THREADS + t));
            for (int i = 0; i <= STEPS; ++i) a->setConfirmedTime(QuorTime(int64_t(i) * THREADS + t));
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(a->getConfirmedTime(), QuorTime(int64_t(STEPS) * THREADS + THREADS - 1));
    EXPECT_EQ(b->getConfirmedTime(), QuorTime(int64_t(STEPS) * THREADS + THREADS - 1));
    port.resetConfirmedTime();
    EXPECT_EQ(a->getConfirmedTime(), QuorTime(0));
    EXPECT_EQ(b->getConfirmedTime(), QuorTime(0));
}

// A port refresh stamped before a filter change that took the lock first still moves the
// update time forward, or an in-port that rebuilt after the filter change would miss it.
TEST(FlowlinkUpdateTime, EveryChangeMovesItForward) {
    Flowlink flowlink(FrameworkId("f"));
    QuorTime stamped = QuorTime::now();
    flowlink.setFilters({});
    QuorTime afterFilters = flowlink.getUpdateTime();
    flowlink.setSourceColumns({}, stamped);
    EXPECT_GT(flowlink.getUpdateTime(), afterFilters);
    QuorTime afterColumns = flowlink.getUpdateTime();
    flowlink.setSourceColumns({}, QuorTime(1));  // a clock set far back
    EXPECT_GT(flowlink.getUpdateTime(), afterColumns);
}

using FlowlinkColumns = FrameworkTest;

std::vector<std::string> dataNames(const std::vector<db::Column>& columns) {
    std::vector<std::string> out;
    for (const auto& c : columns) out.push_back(frameworkInfo(c)->dataName());
    return out;
}

TEST_F(FlowlinkColumns, FiltersDecideInOrder) {
    auto instance = create("i1", "src");
    ComponentOutPort& port = instance->getOutPort(1);
    port.createColumn("cpu_tmp", static_cast<uint8_t>(DataType::Double), 0, {});
    port.createColumn("cpu_load", static_cast<uint8_t>(DataType::Double), 0, {});
    port.createColumn("count", static_cast<uint8_t>(DataType::Int32), 0, {});
    auto flowlink = framework_->createFlowlink(FrameworkId("f"));
    framework_->linkFlowlinkSource(flowlink, instance, 1);
    const TargetPattern all(".*", db::DataTypeBitSet::FULL);
    auto filter = [](bool pass, const char* text, db::DataTypeBitSet types = db::DataTypeBitSet::FULL) {
        return FlowlinkFilter{pass, TargetPattern(text, types)};
    };

    struct Case {
        const char* what;
        std::vector<FlowlinkFilter> filters;
        std::vector<std::string> passed;
    } cases[] = {
        {"none", {}, {"cpu_tmp", "cpu_load", "count"}},
        {"drop tmp first", {filter(false, ".*tmp"), filter(true, ".*")}, {"cpu_load", "count"}},
        {"pass all first", {filter(true, ".*"), filter(false, ".*tmp")}, {"cpu_tmp", "cpu_load", "count"}},
        {"no match passes", {filter(false, "nothing")}, {"cpu_tmp", "cpu_load", "count"}},
        {"by type", {filter(false, ".*", db::DataTypeBitSet(DataType::Int32))}, {"cpu_tmp", "cpu_load"}},
    };
    for (const Case& c : cases) {
        time::QuorTime before = flowlink->getUpdateTime();
        flowlink->setFilters(c.filters);
        EXPECT_GE(flowlink->getUpdateTime(), before);
        EXPECT_EQ(dataNames(flowlink->getSourceColumns(all)), c.passed) << c.what;
    }
    flowlink->setFilters({});
    EXPECT_EQ(dataNames(flowlink->getSourceColumns(TargetPattern("cpu.*", db::DataTypeBitSet::FULL))),
              (std::vector<std::string>{"cpu_tmp", "cpu_load"}));
}

// Where a destination's run owes a column's values from, in the column's own time stamps: a
// column there at the run's start from the earlier of the start and just after its newest value
// (a source stamping ahead stored some values stamped after the start before it); a column that
// arrives later from just after its newest value then, whatever the core's clock says (a source
// stamping behind it and started again within its lag), or from its first value when it held
// none; a second arrival in the run changes nothing (what came between is owed too).
TEST_F(FlowlinkColumns, ArrivalBoundFollowsTheColumnsOwnTimeStamps) {
    const struct {
        const char* what;
        bool atStart;   // in the source columns when the run begins
        int64_t value;  // the newest value's time from now, ns; 0 for no value
        int expected;   // 0: none (0 ns), 1: just after the value, 2: the run's start
    } cases[] = {
        {"there at the start, no value", true, 0, 0},
        {"there at the start, value behind", true, -5 * SECOND, 1},
        {"there at the start, value ahead", true, 5 * SECOND, 2},
        {"arrives later, no value", false, 0, 0},
        {"arrives later, value 2 min behind", false, -120 * SECOND, 1},
        {"arrives later, value 0.5 s behind", false, -SECOND / 2, 1},
        {"arrives later, value ahead", false, 5 * SECOND, 1},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto instance = create("i" + std::to_string(++round), "src");
        const db::Column column =
            instance->getOutPort(1).createColumn("x", static_cast<uint8_t>(DataType::Double), 0, {});
        auto flowlink = framework_->createFlowlink(FrameworkId("f" + std::to_string(round)));
        framework_->linkFlowlinkSource(flowlink, instance, 1);
        const QuorTime newest = QuorTime::now() + c.value;
        const double v = 1;
        if (c.value != 0) {
            ASSERT_GT(column.insertSingleValue(&v, newest), 0u);
        }
        if (!c.atStart) flowlink->setSourceColumns({}, QuorTime::now());
        const QuorTime start = QuorTime::now();
        flowlink->restartArrivals(start);
        if (!c.atStart) {
            EXPECT_EQ(flowlink->arrivalBound(column), std::nullopt);
            flowlink->setSourceColumns({column}, QuorTime::now());
        }
        const QuorTime expected = c.expected == 0 ? QuorTime(0) : c.expected == 1 ? newest + 1 : start;
        EXPECT_EQ(flowlink->arrivalBound(column), expected);
        // The source's next run within the same run of the destination.
        const QuorTime later = QuorTime::now() + 10 * SECOND;
        ASSERT_GT(column.insertSingleValue(&v, later), 0u);
        flowlink->setSourceColumns({}, QuorTime::now());
        flowlink->setSourceColumns({column}, QuorTime::now());
        EXPECT_EQ(flowlink->arrivalBound(column), expected);
        // The destination's next run.
        const QuorTime next = QuorTime::now();
        flowlink->restartArrivals(next);
        EXPECT_EQ(flowlink->arrivalBound(column), next);
    }
}

TEST_F(FlowlinkColumns, LinkingAndUnlinkingTheSource) {
    const TargetPattern all(".*", db::DataTypeBitSet::FULL);
    Flowlink unconnected(FrameworkId("u"));
    EXPECT_TRUE(unconnected.getSourceColumns(all).empty());
    EXPECT_EQ(unconnected.getSourceName(), "");
    EXPECT_EQ(unconnected.getSource().port, NO_PORT);
    EXPECT_EQ(unconnected.getDestination().port, NO_PORT);

    auto instance = create("i1", "src");
    instance->getOutPort(1).createColumn("x", static_cast<uint8_t>(DataType::Double), 0, {});
    auto flowlink = std::make_shared<Flowlink>(FrameworkId("f"));
    flowlink->setSource(instance, 1);
    EXPECT_EQ(flowlink->getSourceName(), "src");
    EXPECT_TRUE(flowlink->getSourceColumns(all).empty());  // until the port adds it
    instance->getOutPort(1).addFlowlink(flowlink);
    EXPECT_EQ(flowlink->getSourceColumns(all).size(), 1u);

    // An unlinked source's columns stop flowing.
    framework_->unlinkFlowlinkSource(flowlink);
    EXPECT_TRUE(flowlink->getSourceColumns(all).empty());
    EXPECT_EQ(flowlink->getSourceName(), "");
    EXPECT_EQ(flowlink->getSource().port, NO_PORT);
    EXPECT_TRUE(instance->getOutPort(1).getFlowlinks().empty());
}

// Catalogue entries of no database, each with the framework's data (a data name, a hold count).
struct LooseColumns {
    std::vector<std::unique_ptr<db::ColumnInfo>> entries;
    std::vector<db::Column> make(std::size_t count) {
        std::vector<db::Column> columns;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = "c" + std::to_string(entries.size());
            entries.push_back(std::make_unique<db::ColumnInfo>(nullptr, name, DataType::Double, 0, db::ColumnOptions{}, -1));
            entries.back()->additionalInfo = std::make_unique<ColumnInfo>("src", name);
            columns.emplace_back(entries.back().get());
        }
        return columns;
    }
};

int held(const db::Column& column) { return frameworkInfo(column)->departedReaders(); }

// Columns that leave are kept, held active, until every reader of the destination took them,
// however many leave between two of its looks: around the 256 kept before (255, 256, 257),
// thousands, and the bound, past which the oldest are dropped and a reader hears it missed some.
// Without a reader none is kept; a column that leaves again is kept once, at its latest leaving.
TEST(FlowlinkDepartures, KeptUntilEveryReaderTookThem) {
    const TargetPattern all(".*", db::DataTypeBitSet::FULL);
    constexpr std::size_t MAX = Flowlink::DEPARTED_COLUMNS_MAX;
    for (std::size_t count : {std::size_t(255), std::size_t(256), std::size_t(257), std::size_t(5000), MAX, MAX + 1}) {
        SCOPED_TRACE(count);
        LooseColumns loose;
        const std::vector<db::Column> columns = loose.make(count);
        Flowlink flowlink(FrameworkId("f"));
        auto takers = std::make_shared<DepartureTakers>();
        flowlink.setDepartureTakers(takers);
        flowlink.setSourceColumns(columns, QuorTime::now());
        flowlink.setSourceColumns({}, QuorTime::now());
        EXPECT_EQ(flowlink.keptDepartures(), 0u);  // no reader to take them
        EXPECT_EQ(held(columns.front()), 0);

        QuorTime first, second;
        const uint64_t a = takers->add(first);
        const uint64_t b = takers->add(second);
        flowlink.setSourceColumns(columns, QuorTime::now());
        flowlink.setSourceColumns({}, QuorTime::now());
        const std::size_t kept = std::min(count, MAX);
        EXPECT_EQ(flowlink.keptDepartures(), kept);
        QuorTime seen;
        bool missed = false;
        std::vector<Flowlink::DepartedColumn> taken = flowlink.getDepartedColumns(all, first, &seen, &missed);
        ASSERT_EQ(taken.size(), kept);
        EXPECT_EQ(missed, count > MAX);
        EXPECT_EQ(taken.front().column, columns[count - kept]);
        EXPECT_EQ(taken.back().column, columns.back());
        EXPECT_EQ(held(columns.back()), 1);
        EXPECT_EQ(held(columns.front()), count > MAX ? 0 : 1);
        EXPECT_EQ(seen, taken.back().at);

        takers->move(a, seen);
        flowlink.releaseTakenDepartures();
        EXPECT_EQ(flowlink.keptDepartures(), kept);  // the second reader has not looked
        takers->move(b, seen);
        flowlink.releaseTakenDepartures();
        EXPECT_EQ(flowlink.keptDepartures(), 0u);
        EXPECT_EQ(held(columns.back()), 0);
        EXPECT_TRUE(flowlink.getDepartedColumns(all, seen).empty());

        // Back and gone again: kept once, at the latest leaving.
        flowlink.setSourceColumns({columns.front()}, QuorTime::now());
        flowlink.setSourceColumns({}, QuorTime::now());
        const QuorTime again = flowlink.getDepartedColumns(all, seen).at(0).at;
        flowlink.setSourceColumns({columns.front()}, QuorTime::now());
        flowlink.setSourceColumns({}, QuorTime::now());
        taken = flowlink.getDepartedColumns(all, seen);
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_GT(taken[0].at, again);
        EXPECT_EQ(held(columns.front()), 1);
        // A reader gone is no longer waited for.
        takers->remove(a);
        takers->remove(b);
        flowlink.releaseTakenDepartures();
        EXPECT_EQ(flowlink.keptDepartures(), 0u);
        EXPECT_EQ(held(columns.front()), 0);
    }
}

// An out-port hands its flowlinks the one column it made: whether the flowlink held the port's
// list before or one of another length (emptied by a relinking) or with another column in the
// replaced one's place, it then holds the port's whole list, and a column that is no longer in
// it has left, kept for a reader.
TEST(FlowlinkDepartures, OneColumnMadeLeavesThePortsWholeList) {
    const TargetPattern all(".*", db::DataTypeBitSet::FULL);
    LooseColumns loose;
    const std::vector<db::Column> c = loose.make(5);
    const db::Column none(nullptr);
    const struct {
        const char* what;
        std::vector<db::Column> held, port;  // the flowlink's list before, the port's after
        std::size_t place;
        db::Column previous;
        std::vector<db::Column> departed;
    } cases[] = {
        {"appended", {c[0], c[1]}, {c[0], c[1], c[2]}, 2, none, {}},
        {"the first", {}, {c[0]}, 0, none, {}},
        {"replaced", {c[0], c[1], c[2]}, {c[0], c[3], c[2]}, 1, c[1], {c[1]}},
        {"made again", {c[0], c[1]}, {c[0], c[1]}, 1, c[1], {}},
        {"appended to an emptied list", {}, {c[0], c[1], c[2]}, 2, none, {}},
        {"appended to an older list", {c[4]}, {c[0], c[1], c[2]}, 2, none, {c[4]}},
        {"replaced in an older list", {c[0], c[4], c[2]}, {c[0], c[3], c[2]}, 1, c[1], {c[4]}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Flowlink flowlink(FrameworkId("f"));
        auto takers = std::make_shared<DepartureTakers>();
        flowlink.setDepartureTakers(takers);
        QuorTime mark;
        takers->add(mark);
        flowlink.setSourceColumns(k.held, QuorTime::now());
        flowlink.setSourceColumn(k.port, k.place, k.previous, QuorTime::now());
        EXPECT_EQ(flowlink.getSourceColumns(all), k.port);
        std::vector<db::Column> departed;
        for (const Flowlink::DepartedColumn& gone : flowlink.getDepartedColumns(all, mark))
            departed.push_back(gone.column);
        EXPECT_EQ(departed, k.departed);
    }
}

}  // namespace
}  // namespace quor::core::fw
