// The native test components themselves behave as the control service's tests rely on: found
// with their ports, their premain failing on request, their stop slowed until "release".
#include <gtest/gtest.h>

#include "component_base.h"
#include "component_instance.h"
#include "control_fixture.h"

namespace quor::core::interface {
namespace {

using testing::BARE_TYPE_ID;
using testing::ControlTest;
using testing::FULL_TYPE_ID;

using TestComponents = ControlTest;

TEST_F(TestComponents, BothTypesRegisteredWithTheirPorts) {
    ASSERT_EQ(framework_->getComponentInfo().size(), 2u);
    auto full = create("full");
    auto bare = create("bare", BARE_TYPE_ID);
    EXPECT_EQ(full->getInPortCount(), 3u);
    EXPECT_EQ(full->getOutPortCount(), 3u);
    EXPECT_EQ(bare->getInPortCount(), 1u);
    EXPECT_EQ(bare->getOutPortCount(), 2u);
    EXPECT_EQ(full->getType().methodNames, std::vector<std::string>{"release"});
    EXPECT_TRUE(bare->getType().methodNames.empty());
}

TEST_F(TestComponents, PremainFailsWhenAskedTo) {
    auto instance = create("inst");
    instance->setParameter(R"({"fail_premain": true})", true);
    try {
        instance->ready();
        ADD_FAILURE() << "ready succeeded";
    } catch (const QuorException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::FW_COMPONENT_PREMAIN_FAILED);
    }
    EXPECT_EQ(instance->getStatus(), fw::InstanceStatus::Error);

    instance->setParameter("{}", true);
    instance->ready().go();
    EXPECT_EQ(instance->getStatus(), fw::InstanceStatus::Running);
    EXPECT_TRUE(instance->stop(true, 20));
    EXPECT_EQ(instance->getStatus(), fw::InstanceStatus::Standby);
}

TEST_F(TestComponents, SlowStopEndsOnRelease) {
    auto instance = create("inst");
    instance->setParameter(R"({"slow_stop": true})", true);
    instance->ready().go();
    ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 1; }));
    // A stop whose wait runs out at once: the run goes on.
    EXPECT_FALSE(instance->stop(true, 0));
    EXPECT_EQ(instance->getStatus(), fw::InstanceStatus::Stopping);

    std::string result;
    EXPECT_EQ(instance->componentMethod("release", "done", false, &result), 1);  // a text result
    EXPECT_EQ(result, "done");
    EXPECT_TRUE(instance->stop(true, 20));
    EXPECT_EQ(instance->getStatus(), fw::InstanceStatus::Standby);
    EXPECT_EQ(testing::mainsRunning(), 0);
}

}  // namespace
}  // namespace quor::core::interface
