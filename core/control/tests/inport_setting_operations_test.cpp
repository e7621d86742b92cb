// Reading and replacing an in-port's setting through the control service: lookups refused,
// a refused setting changing nothing, and a running reader whose next reads follow a setting
// given in place.
#include <gtest/gtest.h>

#include <algorithm>

#include "component_in_port.h"
#include "component_instance.h"
#include "control_fixture.h"
#include "flowing_data_fixture.h"
#include "inport_setting_records.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::ControlTest;
using testing::Refusal;
using testing::refusalOf;

// Gives settings to an in-port of "dst" through the control service and reads them back, first on
// an instance the test does not start, then on one that receives data. A setting is parsed from
// JSON, handed over by instance id and port number and answered in normalised form. The last test
// changes the setting between the reads of a running instance and follows the numbered values
// across the change.
InPortSetting settingOf(const std::string& text) { return json::parse(text).get<InPortSetting>(); }

// Leaves out the column order, so the answer shows what is filled in for it: the order type
// "DictAsc".
const char* const SETTING =
    R"({"column_data": [{"target": [{"source_name": "src", "data_name": "t.*", "data_types": ["double"]}],
        "basic_statistics": ["mean"]}], "delaytime": 5})";

class InPortSettingOperations : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        instance_ = create("dst");
    }
    std::shared_ptr<fw::ComponentInstance> instance_;
};

// Numbers outside the port range must be refused as they stand. Cut to eight bits, 256 would
// become 0, which is a valid port. The settings given here are empty, so the lookup is what gets
// refused.
TEST_F(InPortSettingOperations, LookupsAreRefused) {
    // Ports count from 0, so the count itself is the first number past the list.
    const int64_t count = static_cast<int64_t>(instance_->getInPortCount());
    struct Case {
        const char* label;
        std::function<void()> operation;
        ErrorId error;
        std::vector<std::string> args;
    } cases[] = {
        {"get, no instance", [&] { control_->getInportSetting("none", 0); }, ErrorId::API_INSTANCE_NOT_FOUND, {"none"}},
        {"set, no instance", [&] { control_->setInportSetting("none", 0, {}); }, ErrorId::API_INSTANCE_NOT_FOUND,
         {"none"}},
        {"get, port past the list", [&] { control_->getInportSetting("dst", count); },
         ErrorId::API_INSTANCE_LACKS_PORT, {"dst", std::to_string(count)}},
        {"set, port 256", [&] { control_->setInportSetting("dst", 256, {}); }, ErrorId::API_INSTANCE_LACKS_PORT,
         {"dst", "256"}},
        {"get, negative port", [&] { control_->getInportSetting("dst", -1); }, ErrorId::API_INSTANCE_LACKS_PORT,
         {"dst", "-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Refusal r = refusalOf(c.operation);
        // A missing port is a 404 here like a missing instance, since both are part of what is
        // looked up and not of the setting.
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.args, c.args);
    }
    EXPECT_EQ(control_->getInportSetting("dst", 0).status, 200);  // the unnamed entry is a valid index
}

TEST_F(InPortSettingOperations, TheAnswerIsTheNormalisedSettingAndAnInvalidPatternChangesNothing) {
    auto set = control_->setInportSetting("dst", 1, settingOf(SETTING));
    EXPECT_EQ(set.status, 200);
    // The answer is kept for comparison and not the text that was sent, because the normalised
    // form has more members.
    json stored = set.payload;
    EXPECT_EQ(stored.at("delaytime"), 5);
    EXPECT_EQ(stored.at("column_order_output"), json::parse(R"({"order_type": "DictAsc"})"));
    EXPECT_EQ(json(control_->getInportSetting("dst", 1).payload), stored);

    // "a(" is a proper JSON text, so it is read without complaint; the refusal comes when it has
    // to become a regular expression.
    Refusal r = refusalOf([&] {
        control_->setInportSetting("dst", 1, settingOf(R"({"column_data": [{"target": [{"data_name": "a("}]}]})"));
    });
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error, ErrorId::API_INVALID_REGEX_SPECIFIED_TARGET_SOURCE_PATTERN);
    // Nothing of the refused setting is taken over, not even in part.
    EXPECT_EQ(json(control_->getInportSetting("dst", 1).payload), stored);
}

// A running reader fed through a flowlink: once the setting names its column "renamed", the
// reads that follow hand the values under that name, and the sequence goes on without a value
// lost or repeated at the change.
class InPortSettingOnARunningReader : public testing::FlowingDataTest {};

TEST_F(InPortSettingOnARunningReader, ItsNextReadsFollowTheNewSetting) {
    connect("src", "dst");
    // The reader is started before the source, so it is already running when the source starts.
    ASSERT_EQ(control_->startComponentId("dst"), 204);
    ASSERT_EQ(control_->startComponentId("src"), 204);
    // Makes sure that some values were read under the old setting; the checks at the end need a
    // stretch before the change.
    ASSERT_TRUE(testing::eventually([&] { return received().size() >= 3; }));

    const char* renaming = R"({"column_data": [], "column_order_output": {"order_type": "DictAsc",
        "specify_columns": [{"source_name": "src", "data_name": "seq", "outputname": "renamed"}]}})";
    auto set = control_->setInportSetting("dst", 1, settingOf(renaming));
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(json(set.payload).at("column_order_output").at("specify_columns").at(0).at("outputname"), "renamed");
    // The setting is given in place: the client neither stops nor starts the reader, which must
    // still be running.
    EXPECT_EQ(control_->getComponentId("dst").payload.status, "Running");

    auto renamedSeen = [&] {
        // Held in a local variable because values keep arriving: begin and end must belong to the
        // same list.
        auto values = received();
        return std::count_if(values.begin(), values.end(), [](const auto& v) { return v.second == "renamed"; }) >= 3;
    };
    ASSERT_TRUE(testing::eventually(renamedSeen));
    // The source stops first and the reader after it, so the list examined below has stopped
    // growing.
    EXPECT_EQ(control_->stopComponentId("src", 20), 204);
    EXPECT_EQ(control_->stopComponentId("dst", 20), 204);

    auto values = received();
    ASSERT_EQ(values.front().second, "");  // read before the change, without an output name
    bool renamed = false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        // The numbers must rise by one from whatever the first one is: if that is 4, entry 3 must
        // hold 7. A lost value would leave a gap and a value read twice would repeat.
        EXPECT_EQ(values[i].first, values.front().first + static_cast<int64_t>(i));
        // The flag is never reset, so a single old name after the first "renamed" fails the test.
        if (values[i].second == "renamed") renamed = true;
        else EXPECT_FALSE(renamed) << "an old name after the new one";
    }
}

}  // namespace
}  // namespace quor::core::interface
