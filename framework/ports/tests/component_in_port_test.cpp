// In-ports on a real database: the confirmed time, the column list's order under each setting,
// data specs and output names, the event column and search window, a new setting shown at the
// next access, flowlink changes stamped out of order, and the engine windows an in-port owns.
#include <gtest/gtest.h>

#include <utility>

#include "change_stamp.h"
#include "component_in_port.h"
#include "flowlink.h"
#include "framework_column_info.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using db::DataType;
using testing::errorOf;
using testing::FrameworkTest;
using Pair = std::pair<std::string, std::string>;

constexpr int64_t SECOND = 1'000'000'000;

class InPort : public FrameworkTest {
protected:
    // A source instance of that id and name with columns (data name, type) on out-port 1.
    std::shared_ptr<testing::TestInstance> source(const std::string& name,
                                                  const std::vector<std::pair<std::string, DataType>>& columns) {
        auto instance = create("src-" + name, name);
        for (const auto& [data, type] : columns)
            instance->getOutPort(1).createColumn(data, static_cast<uint8_t>(type), 0, {});
        return instance;
    }
    std::shared_ptr<Flowlink> link(const std::shared_ptr<ComponentInstance>& from,
                                   const std::shared_ptr<ComponentInstance>& to) {
        auto flowlink = framework_->createFlowlink();
        framework_->linkFlowlinkSource(flowlink, from, 1);
        framework_->linkFlowlinkDestination(flowlink, to, 1);
        return flowlink;
    }
    static std::vector<Pair> listed(ComponentInPort& port) {
        auto lock = port.lock();
        port.ensureColumnListUpdated();
        std::vector<Pair> out;
        for (const InPortColumnInfo& e : port.getColumnList())
            out.emplace_back(e.sourceName, frameworkInfo(e.column)->dataName());
        return out;
    }
    // Source instances a, ab and b, each with the double columns x and y, linked to d.
    ComponentInPort& threeSources() {
        for (const char* name : {"b", "ab", "a"}) link(source(name, {{"y", DataType::Double}, {"x", DataType::Double}}), dest_);
        return dest_->getInPort(1);
    }

    std::shared_ptr<testing::TestInstance> dest_ = nullptr;
    void SetUp() override {
        FrameworkTest::SetUp();
        dest_ = create("d", "dest");
    }
};

TEST_F(InPort, ConfirmedTime) {
    ComponentInPort& port = dest_->getInPort(1);
    auto between = [&](time::QuorTime before, time::QuorTime got, time::QuorTime after, int64_t back) {
        EXPECT_LE(before.nanoseconds() - back, got.nanoseconds());
        EXPECT_LE(got.nanoseconds(), after.nanoseconds() - back);
    };
    time::QuorTime before = time::QuorTime::now();
    time::QuorTime got = port.getConfirmedTime();
    between(before, got, time::QuorTime::now(), 3 * SECOND);
    {
        auto lock = port.lock();
        port.ensureColumnListUpdated();
        EXPECT_TRUE(port.getColumnList().empty());
    }

    auto one = link(source("a", {}), dest_);
    auto two = link(source("b", {}), dest_);
    time::QuorTime early = time::QuorTime::now() - 10 * SECOND;
    one->setConfirmedTime(early);
    EXPECT_EQ(port.getConfirmedTime(), early);  // the other is unset: now - 3 s, later

    one->resetConfirmedTime();
    one->setConfirmedTime(time::QuorTime::now() + 100 * SECOND);
    before = time::QuorTime::now();
    got = port.getConfirmedTime();
    between(before, got, time::QuorTime::now(), 3 * SECOND);  // held back by the unset one

    two->setConfirmedTime(time::QuorTime::now() + 100 * SECOND);
    InPortSetting setting;
    setting.delayTime = std::chrono::nanoseconds(0);
    port.setInPortSetting(setting);
    before = time::QuorTime::now();
    got = port.getConfirmedTime();
    between(before, got, time::QuorTime::now(), 0);  // never in the future
}

TEST_F(InPort, ColumnOrderBySetting) {
    ComponentInPort& port = threeSources();
    struct Case {
        const char* what;
        ColumnOrder order;
        std::vector<SpecifyColumn> specified;
        std::vector<Pair> expected;
    };
    const std::vector<Case> cases = {
        {"ascending, ab between a and b", ColumnOrder::DictAsc, {},
         {{"a", "x"}, {"a", "y"}, {"ab", "x"}, {"ab", "y"}, {"b", "x"}, {"b", "y"}}},
        {"descending", ColumnOrder::DictDesc, {},
         {{"b", "y"}, {"b", "x"}, {"ab", "y"}, {"ab", "x"}, {"a", "y"}, {"a", "x"}}},
        {"specified first, in their order", ColumnOrder::DictAsc, {{"b", "x", "bx"}, {"a", "y", "ay"}},
         {{"b", "x"}, {"a", "y"}, {"a", "x"}, {"ab", "x"}, {"ab", "y"}, {"b", "y"}}},
        {"naming nothing changes nothing", ColumnOrder::DictAsc, {{"c", "x", "cx"}, {"a", "X", ""}},
         {{"a", "x"}, {"a", "y"}, {"ab", "x"}, {"ab", "y"}, {"b", "x"}, {"b", "y"}}},
        {"twice: the first mention's place", ColumnOrder::DictDesc,
         {{"a", "x", ""}, {"b", "y", ""}, {"a", "x", ""}},
         {{"a", "x"}, {"b", "y"}, {"b", "x"}, {"ab", "y"}, {"ab", "x"}, {"a", "y"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InPortSetting setting;
        setting.columnOrderOutput = {c.order, c.specified};
        // A new setting shows at the next access, without any flowlink change.
        port.setInPortSetting(setting);
        EXPECT_EQ(listed(port), c.expected);
    }
    EXPECT_STREQ(getColumnOrder(ColumnOrder::DictDesc), "DictDesc");
    EXPECT_STREQ(getColumnOrder(static_cast<ColumnOrder>(2)), "UNKNOWN");
    EXPECT_EQ(toColumnOrder("DictDesc"), ColumnOrder::DictDesc);
    EXPECT_EQ(toColumnOrder("dictdesc"), ColumnOrder::DictAsc);
}

// Data specs by the first matching target, statistics of a non-numeric column cut to the
// typical ones, columns asking for nothing left out only when data specs are asked for.
TEST_F(InPort, DataSpecsAndOutputNames) {
    link(source("s", {{"num", DataType::Double}, {"text", DataType::String}, {"flag", DataType::Bool}}), dest_);
    ComponentInPort& port = dest_->getInPort(1);
    using db::AggregationStatType;
    db::AggregationStatTypeBitSet meanOnly{AggregationStatType::Mean};
    db::AggregationStatTypeBitSet meanNewer{AggregationStatType::Mean, AggregationStatType::Newer};
    InPortSetting setting;
    setting.columnDataSpecs.push_back(
        {{TargetSourcePattern("s", "num|text", db::DataTypeBitSet::FULL)}, db::ColumnDataSpec{false, meanOnly}});
    setting.columnDataSpecs.push_back(
        {{TargetSourcePattern(".*", ".*", db::DataTypeBitSet::FULL)}, db::ColumnDataSpec{true, meanNewer}});
    setting.columnOrderOutput.specifiedColumns = {{"s", "text", "T"}};
    port.setInPortSetting(setting);

    const TargetPattern all(".*", db::DataTypeBitSet::FULL);
    std::vector<db::ColumnDataSpec> specs;
    std::vector<std::string> names;
    std::vector<db::Column> columns = port.getColumns(all, &specs, &names);
    ASSERT_EQ(columns.size(), 2u);  // text: statistics only, none of them typical
    EXPECT_EQ(frameworkInfo(columns[0])->dataName(), "flag");
    EXPECT_TRUE(specs[0].raw);
    EXPECT_EQ(specs[0].statistics, db::AggregationStatTypeBitSet{AggregationStatType::Newer});
    EXPECT_EQ(frameworkInfo(columns[1])->dataName(), "num");
    EXPECT_FALSE(specs[1].raw);
    EXPECT_EQ(specs[1].statistics, meanOnly);
    EXPECT_EQ(names, (std::vector<std::string>{"", ""}));

    columns = port.getColumns(all, nullptr, &names);
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(frameworkInfo(columns[0])->dataName(), "text");
    EXPECT_EQ(names, (std::vector<std::string>{"T", "", ""}));

    // Without data specs every column is raw values only.
    port.setInPortSetting(InPortSetting{});
    port.getColumns(all, &specs, nullptr);
    ASSERT_EQ(specs.size(), 3u);
    for (const auto& wanted : specs) EXPECT_TRUE(wanted.raw && wanted.statistics.none());
}

TEST_F(InPort, EventColumnAndSearchWindow) {
    link(source("s", {{"go", DataType::Bool}, {"level", DataType::Double}}), dest_);
    source("t", {{"go", DataType::Bool}});  // not linked
    ComponentInPort& port = dest_->getInPort(1);
    EXPECT_FALSE(port.getEventColumn().has_value());  // no event in the setting

    struct Case {
        const char* source;
        const char* data;
        bool found;
    };
    for (const Case& c : {Case{"s", "go", true}, Case{"s", "level", false}, Case{"t", "go", false}, Case{"S", "go", false}}) {
        InPortSetting setting;
        setting.event = InPortEvent{c.source, c.data, std::chrono::seconds(1), std::chrono::seconds(2)};
        port.setInPortSetting(setting);
        std::optional<db::Column> event = port.getEventColumn();
        EXPECT_EQ(event.has_value(), c.found) << c.source << " " << c.data;
        if (event) {
            EXPECT_EQ(frameworkInfo(*event)->dataName(), "go");
        }
    }

    InPortSetting setting;
    EXPECT_EQ(std::get<db::TumblingWindow>(port.getSearchWindow()).length, std::chrono::seconds(1));
    setting.window = InPortValueChangeWindow{TargetSourcePattern("s", "level", db::DataTypeBitSet::FULL),
                                             std::chrono::seconds(5)};
    port.setInPortSetting(setting);
    auto change = std::get<db::ValueChangeWindow>(port.getSearchWindow());
    EXPECT_EQ(frameworkInfo(change.column)->dataName(), "level");
    EXPECT_EQ(change.maxLength, std::chrono::seconds(5));
    setting.window = InPortValueChangeWindow{TargetSourcePattern("nobody", ".*", db::DataTypeBitSet::FULL),
                                             std::chrono::seconds(5)};
    port.setInPortSetting(setting);
    EXPECT_EQ(std::get<db::TumblingWindow>(port.getSearchWindow()).length, std::chrono::seconds(1));
}

// A change stamped before the list was built, on another flowlink than the one that moved the
// list's time last, still makes the list rebuild: stamps only grow across the process.
TEST_F(InPort, ChangeStampedEarlierOnAnotherFlowlinkIsSeen) {
    auto a = source("a", {{"x", DataType::Double}});
    auto b = source("b", {{"x", DataType::Double}});
    auto fa = link(a, dest_);
    auto fb = link(b, dest_);
    ComponentInPort& port = dest_->getInPort(1);
    EXPECT_EQ(listed(port).size(), 2u);
    time::QuorTime stale = time::QuorTime::now() - 60 * SECOND;  // taken long before, or a clock set back
    fa->setSourceColumns({}, stale);
    EXPECT_EQ(listed(port), (std::vector<Pair>{{"b", "x"}}));

    time::QuorTime first = nextChangeStamp(time::QuorTime(5));
    EXPECT_GT(nextChangeStamp(time::QuorTime(5)), first);
}

int countCalls(int, const uint64_t*, int32_t, const void*, int32_t, const sdstat_t*, int32_t, void*, int32_t,
               const void*) {
    return 1;
}

// Instances "a" and "ab" both put windows on one column: the names are id + name, so instance
// a's window "bw" and instance ab's "w" would share a prefix; each in-port removes only its own.
TEST_F(InPort, WindowsBelongToTheInPortThatSetThem) {
    auto src = source("s", {{"x", DataType::Double}});
    auto a = create("a", "A");
    auto ab = create("ab", "AB");
    auto fa = link(src, a);
    link(src, ab);
    ComponentInPort& portA = a->getInPort(1);
    ComponentInPort& portAb = ab->getInPort(1);
    db::Column x = src->getOutPort(1).getColumn("x");
    listed(portA);
    listed(portAb);

    portA.setDbWindow(x, "w", 2, "WIN_COUNT=2;", countCalls, nullptr);
    portAb.setDbWindow(x, "w", 2, "WIN_COUNT=2;", countCalls, nullptr);
    EXPECT_TRUE(portA.hasDbWindow(x, "w"));
    EXPECT_FALSE(portA.hasDbWindow(x, "bw"));
    EXPECT_TRUE(x.hasWindow("aw"));
    EXPECT_TRUE(x.hasWindow("abw"));

    portA.clearDbWindows();
    EXPECT_FALSE(x.hasWindow("aw"));
    EXPECT_TRUE(x.hasWindow("abw"));

    // A column that leaves the list takes the port's windows with it.
    portA.setDbWindow(x, "w", 2, "WIN_COUNT=2;", countCalls, nullptr);
    framework_->deleteFlowlink(fa->id());
    EXPECT_TRUE(listed(portA).empty());
    EXPECT_FALSE(x.hasWindow("aw"));
    EXPECT_TRUE(portAb.hasDbWindow(x, "w"));
    portAb.unsetDbWindow(x, "w");
    EXPECT_FALSE(x.hasWindow("abw"));
    EXPECT_EQ(errorOf([&] { portAb.unsetDbWindow(x, "w"); }), ErrorId::DB_UNSET_WIN_FAILURE);
}

}  // namespace
}  // namespace quor::core::fw
