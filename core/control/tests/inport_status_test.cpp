// How far in-ports have read, through the control service: instances selected by id (unknown
// ones skipped, every one for an empty list), an in-port left out until its first read and
// listed after it, and the readable time of an in-port without flowlinks.
#include <gtest/gtest.h>

#include "component_in_port.h"
#include "component_instance.h"
#include "flowing_data_fixture.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;

constexpr int64_t SECOND = 1'000'000'000;

class InPortStatusQueries : public testing::FlowingDataTest {
protected:
    json status(const std::vector<std::string>& ids) {
        auto result = control_->getInportStatus(ids);
        EXPECT_EQ(result.status, 200);
        return result.payload;
    }
};

TEST_F(InPortStatusQueries, AnInPortIsListedFromItsFirstRead) {
    connect("src", "dst");
    create("bare", testing::BARE_TYPE_ID);

    // Nothing read yet: the instances are there, their ports are not.
    EXPECT_EQ(status({"nope", "dst", "bare", "dst"}), json::parse(R"({"dst": {}, "bare": {}})"));
    EXPECT_EQ(status({}), json::parse(R"({"src": {}, "dst": {}, "bare": {}})"));

    ASSERT_EQ(control_->startComponentId("dst"), 204);
    ASSERT_EQ(control_->startComponentId("src"), 204);
    ASSERT_TRUE(testing::eventually([&] { return status({"dst"}).at("dst").contains("1"); }));

    json port = status({"dst"}).at("dst").at("1");
    EXPECT_EQ(port.at("window"), json::parse(R"({"time_span": 1000000000, "window_type": "tumbling"})"));
    EXPECT_GT(port.at("previous_read_timestamp").get<uint64_t>(), 0u);
    // Read no further than its data was complete.
    EXPECT_LE(port.at("previous_read_timestamp").get<uint64_t>(), port.at("latest_readable_timestamp").get<uint64_t>());
    EXPECT_EQ(status({"dst"}).at("dst").size(), 1u);  // in-port 0 never listed
    EXPECT_EQ(control_->stopComponentId("src", 20), 204);
    EXPECT_EQ(control_->stopComponentId("dst", 20), 204);
}

// Without flowlinks an in-port's data counts as complete up to now minus its delay (3 s by
// default); a read is stood in for by setting the read time the readers set.
TEST_F(InPortStatusQueries, AnInPortWithoutFlowlinksIsReadableUpToNowLessItsDelay) {
    auto instance = create("lone");
    instance->getInPort(2).setPreviousReadTime(time::QuorTime(42));
    const int64_t before = time::QuorTime::now().nanoseconds();
    json listed = status({"lone"});
    const int64_t after = time::QuorTime::now().nanoseconds();

    ASSERT_EQ(listed.at("lone").size(), 1u);
    const json& port = listed.at("lone").at("2");
    EXPECT_EQ(port.at("previous_read_timestamp"), 42);
    int64_t latest = port.at("latest_readable_timestamp").get<int64_t>();
    EXPECT_GE(latest, before - 3 * SECOND);
    EXPECT_LE(latest, after - 3 * SECOND);
}

}  // namespace
}  // namespace quor::core::interface
