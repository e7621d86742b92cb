// Column lists and newest values of ports and flowlinks through the control service: lookups
// and their refusals, value selection by name pattern and type names, and columns without
// values.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "component_instance.h"
#include "component_out_port.h"
#include "control_fixture.h"
#include "flowlink.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::ControlTest;
using testing::Refusal;
using testing::refusalOf;

// Out-port 1 of src feeds in-port 1 of dst through fl, so a column created on the source can be
// seen from three places. Only src is given a name; dst and fl are answered with their id as the
// name in the column lists.
class PortData : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        source_ = create("src");
        source_->setName("source");
        destination_ = create("dst");
        flowlink_ = framework_->createFlowlink(fw::FrameworkId("fl"));
        framework_->linkFlowlinkSource(flowlink_, source_, 1);
        framework_->linkFlowlinkDestination(flowlink_, destination_, 1);
    }
    db::Column column(const std::string& name, db::DataType type) {
        return source_->getOutPort(1).createColumn(name, static_cast<uint8_t>(type), 0, {});
    }
    // The name and value of every entry, "name=value".
    static std::string valuesOf(const ValueInfo& info) {
        std::string out;
        // A column without a value shows up as name=null, since the value's JSON is written as it
        // is.
        for (const ColumnValue2& v : info.data) out += (out.empty() ? "" : " ") + v.info.name + "=" + v.value.dump();
        return out;
    }

    // Sorting makes the comparison ignore order. Splitting at blanks works because neither the
    // names nor the values used here hold one.
    static std::vector<std::string> sortedWords(const std::string& text) {
        std::vector<std::string> words;
        std::istringstream in(text);
        for (std::string word; in >> word;) words.push_back(word);
        std::sort(words.begin(), words.end());
        return words;
    }

    std::shared_ptr<fw::ComponentInstance> source_;
    std::shared_ptr<fw::ComponentInstance> destination_;
    std::shared_ptr<fw::Flowlink> flowlink_;
};

TEST_F(PortData, ColumnListsOfPortsAndFlowlinks) {
    // Nothing yet: ports answer null, a flowlink an empty list.
    EXPECT_EQ(json(control_->getOutportData("src", 1).payload).dump(), R"({"data":null,"id":"src","name":"source"})");
    EXPECT_EQ(json(control_->getInportData("dst", 1).payload).dump(), R"({"data":null,"id":"dst","name":"dst"})");
    auto empty = control_->getFlowlinkData("fl");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(json(empty.payload).dump(), R"({"data":[],"id":"fl","name":"fl"})");

    column("a", db::DataType::Bool);
    column("b", db::DataType::Double);
    auto out = control_->getOutportData("src", 1);
    EXPECT_EQ(out.status, 200);
    ASSERT_EQ(out.payload.data.size(), 2u);
    EXPECT_EQ(out.payload.data[1].name, "b");
    // The out-port's list is the reference: the in-port and the flowlink must answer the same
    // columns, in the same order and with the same members.
    json listed = json(out.payload)["data"];
    EXPECT_EQ(json(control_->getInportData("dst", 1).payload)["data"], listed);
    EXPECT_EQ(json(control_->getFlowlinkData("fl").payload)["data"], listed);

    // The status port is out-port 0 and has its own columns.
    auto status = control_->getOutportData("src", 0);
    EXPECT_EQ(status.status, 200);
    EXPECT_NE(json(status.payload)["data"], listed);
}

TEST_F(PortData, LookupsAreRefused) {
    struct Case {
        const char* label;
        std::function<void()> operation;
        ErrorId error;
        std::vector<std::string> args;
    } cases[] = {
        {"out data, no instance", [&] { control_->getOutportData("none", 1); }, ErrorId::API_INSTANCE_NOT_FOUND, {"none"}},
        {"out data, port 3", [&] { control_->getOutportData("src", 3); }, ErrorId::API_INSTANCE_LACKS_PORT, {"src", "3"}},
        {"in data, port 256", [&] { control_->getInportData("dst", 256); }, ErrorId::API_INSTANCE_LACKS_PORT,
         {"dst", "256"}},
        {"flowlink data", [&] { control_->getFlowlinkData("nofl"); }, ErrorId::API_INSTANCE_NOT_FOUND, {"nofl"}},
        {"out value, port 3", [&] { control_->getOutportValue("src", 3, "", "", ""); },
         ErrorId::API_INSTANCE_LACKS_PORT, {"src", "3"}},
        {"in value, no instance", [&] { control_->getInportValue("none", 1, "", "", ""); },
         ErrorId::API_INSTANCE_NOT_FOUND, {"none"}},
        {"flowlink value", [&] { control_->getFlowlinkValue("nofl", "", "", ""); }, ErrorId::API_INSTANCE_NOT_FOUND,
         {"nofl"}},
    };
    // An unknown instance and an unknown flowlink share one error id and are reported with the id
    // asked for. A missing port adds its number as requested, so 256 stays 256 and is not cut to
    // 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Refusal r = refusalOf(c.operation);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.args, c.args);
    }
    // A pattern that does not compile is the expression library's own error.
    EXPECT_THROW(control_->getOutportValue("src", 1, "", "[", ""), std::regex_error);
}

TEST_F(PortData, ValuesAreSelectedByPatternAndTypes) {
    const int32_t i = 7;
    const double d = 2.5;
    const float f = 1.5f;
    column("temp_i", db::DataType::Int32).insertSingleValue(&i, time::QuorTime(1'000));
    column("temp_d", db::DataType::Double).insertSingleValue(&d, time::QuorTime(2'000));
    column("temp_f", db::DataType::Float).insertSingleValue(&f, time::QuorTime(3'000));
    column("other_i", db::DataType::Int32).insertSingleValue(&i, time::QuorTime(4'000));
    // This column gets no value, yet it is still selected and listed, with null.
    column("temp_never", db::DataType::Double);
    struct Case {
        // Pattern and types both narrow the choice, and an empty text restricts nothing. Type
        // names may be parted by commas, bars or blanks and are matched in any case. A list of
        // unknown names selects nothing, rather than counting as empty. The order is that of the
        // columns: "float int32" still gives temp_i before temp_f.
        const char* pattern;
        const char* types;
        const char* values;
    } cases[] = {
        {"", "", "temp_i=7 temp_d=2.5 temp_f=1.5 other_i=7 temp_never=null"},
        {"temp.*", "int32,double", "temp_i=7 temp_d=2.5 temp_never=null"},
        {"temp.*", "INT32|Double", "temp_i=7 temp_d=2.5 temp_never=null"},
        {"", "float int32", "temp_i=7 temp_f=1.5 other_i=7"},
        {"temp", "", ""},  // the whole name must match
        {"", "nosuch", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.types);
        // The format makes no difference here: json and the empty text used for the other two
        // calls give the same values.
        auto out = control_->getOutportValue("src", 1, "json", c.pattern, c.types);
        EXPECT_EQ(out.status, 200);
        EXPECT_EQ(out.payload.id, "src");
        EXPECT_EQ(out.payload.name, "source");
        EXPECT_EQ(valuesOf(out.payload), c.values);
        auto in = control_->getInportValue("dst", 1, "", c.pattern, c.types);
        EXPECT_EQ(in.payload.name, "dst");
        // The in-port keeps its list in an order of its own.
        EXPECT_EQ(sortedWords(valuesOf(in.payload)), sortedWords(c.values));
        auto through = control_->getFlowlinkValue("fl", "", c.pattern, c.types);
        EXPECT_EQ(through.payload.id, "fl");
        // For values, the flowlink answers its own id but the name of the source instance, whereas
        // its column list answers fl for both.
        EXPECT_EQ(through.payload.name, "source");
        EXPECT_EQ(valuesOf(through.payload), c.values);
    }
    // When nothing is selected, data is null and not an empty array; valuesOf() cannot tell the
    // two apart.
    EXPECT_EQ(json(control_->getOutportValue("src", 1, "", "", "nosuch").payload)["data"], nullptr);
    json never = json(control_->getOutportValue("src", 1, "", "temp_never", "").payload)["data"][0];
    // This check has to come first: operator[] on a json that is not const adds a missing key as
    // null, so the null check alone would pass without the member.
    EXPECT_TRUE(never.contains("value"));
    EXPECT_EQ(never["value"], nullptr);

    // The flowlink's filters apply to its values.
    flowlink_->setFilters({fw::FlowlinkFilter{false, fw::TargetPattern("temp_.*", db::DataTypeBitSet::FULL)}});
    // A filter made with false shuts out what it matches. Without it this same call gives five
    // columns, as in the first row above; the four that begin with temp_ are now gone.
    EXPECT_EQ(valuesOf(control_->getFlowlinkValue("fl", "", "", "").payload), "other_i=7");
}

}  // namespace
}  // namespace quor::core::interface
