// The framework's registries: identifiers, creation failures, deletion of instances with the
// flowlinks at both ends, relinking, and the framework destroyed while a worker still runs.
#include <gtest/gtest.h>

#include <set>

#include "logging.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using testing::errorOf;
using testing::FrameworkTest;
using testing::Gate;
using testing::TEST_BASE;
using testing::TestInstance;
using time::QuorTime;

using Registry = FrameworkTest;

TEST_F(Registry, CreationFailures) {
    create("taken");
    const BaseId unknown(std::string("00000000-0000-4000-8000-000000000001"));
    std::vector<std::string> args;
    // The id is tested first, even with a type nobody knows.
    EXPECT_EQ(errorOf([&] { framework_->createComponentInstance(unknown, FrameworkId("taken")); }, &args),
              ErrorId::FW_COMPONENT_EXISTS_ALREADY);
    EXPECT_EQ(args, std::vector<std::string>{"taken"});
    EXPECT_EQ(errorOf([&] { framework_->createComponentInstance(unknown, FrameworkId("n")); }, &args),
              ErrorId::FW_COMPONENT_BASE_NOT_FOUND);
    EXPECT_EQ(args, std::vector<std::string>{"00000000-0000-4000-8000-000000000001"});
    EXPECT_FALSE(framework_->hasComponentInstance(FrameworkId("n")));

    // A native type whose library is missing fails with 86, a scripted one whose module is
    // missing with 76 and an unknown kind with 95, every time, nothing registered.
    for (int kind : {0, 1, 7}) {
        auto info = std::make_unique<ComponentInfo>();
        info->id = BaseId(std::string("00000000-0000-4000-8000-00000000000") + char('2' + kind % 5));
        info->type = static_cast<CompType>(kind);
        info->target = "/nowhere/lib.so";
        BaseId id = info->id;
        framework_->addComponentInfo(std::move(info));
        EXPECT_NE(framework_->getComponentInfo(id), nullptr);
        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_EQ(errorOf([&] { framework_->createComponentInstance(id, FrameworkId("n")); }),
                      kind == 0   ? ErrorId::FW_SHARED_LIBRARY_OPEN_ERROR
                      : kind == 1 ? ErrorId::FW_PYTHON_MODULE_IMPORT_ERROR
                                  : ErrorId::FW_UNKNOWN_COMPONENT_TYPE)
                << kind;
    }
    EXPECT_EQ(framework_->getComponentInfo(unknown), NULL_COMPONENT_INFO);

    // A type's construction failure leaves the id free for later.
    type_->failConstruction = true;
    EXPECT_EQ(errorOf([&] { framework_->createComponentInstance(TEST_BASE, FrameworkId("n")); }),
              ErrorId::FW_COMPONENT_CONSTRUCTION_FAILED);
    type_->failConstruction = false;
    EXPECT_NE(framework_->createComponentInstance(TEST_BASE, FrameworkId("n")), nullptr);
    EXPECT_EQ(framework_->getComponentInstance().size(), 2u);
    EXPECT_EQ(framework_->getComponentInstance(FrameworkId("none")), nullptr);
    EXPECT_EQ(framework_->deleteComponentInstance(FrameworkId("none")), nullptr);
}

TEST_F(Registry, OptionalInfoPath) {
    EXPECT_EQ(framework_->makeOptionalInfoFilePath(FrameworkId("abc")), std::filesystem::path("abc"));
    framework_->optionalInfoFilePath = "/var/x";
    EXPECT_EQ(framework_->makeOptionalInfoFilePath(FrameworkId("abc")), std::filesystem::path("/var/x/abc"));
    EXPECT_EQ(create("abc")->getOptionalInfoFilePath(), std::filesystem::path("/var/x/abc"));
    auto made = framework_->createComponentInstance(TEST_BASE);
    EXPECT_EQ(made->getId().text().size(), 22u);
}

TEST_F(Registry, FlowlinkRegistry) {
    auto flowlink = framework_->createFlowlink(FrameworkId("f"));
    EXPECT_TRUE(framework_->hasFlowlink(FrameworkId("f")));
    EXPECT_EQ(framework_->getFlowlink(FrameworkId("f")), flowlink);
    EXPECT_EQ(errorOf([&] { framework_->createFlowlink(FrameworkId("f")); }), ErrorId::FW_FLOWLINK_EXISTS_ALREADY);
    EXPECT_EQ(framework_->createFlowlink()->id().text().size(), 22u);
    EXPECT_EQ(framework_->getFlowlink().size(), 2u);
    EXPECT_EQ(framework_->deleteFlowlink(FrameworkId("none")), nullptr);
    EXPECT_EQ(framework_->deleteFlowlink(FrameworkId("f")), flowlink);
    EXPECT_FALSE(framework_->hasFlowlink(FrameworkId("f")));
}

TEST_F(Registry, RelinkingMovesTheFlowlink) {
    auto a = create("a"), b = create("b"), c = create("c");
    auto flowlink = framework_->createFlowlink(FrameworkId("f"));
    framework_->linkFlowlinkSource(flowlink, a, 1);
    framework_->linkFlowlinkDestination(flowlink, c, 1);
    flowlink->setConfirmedTime(QuorTime(9));

    framework_->linkFlowlinkDestination(flowlink, b, 1);  // keeps the confirmed time
    EXPECT_EQ(flowlink->getConfirmedTime(), QuorTime(9));
    EXPECT_TRUE(c->getInPort(1).getFlowlinks().empty());
    EXPECT_EQ(b->getInPort(1).getFlowlinks().size(), 1u);

    framework_->linkFlowlinkSource(flowlink, b, 2);  // resets it
    EXPECT_EQ(flowlink->getConfirmedTime(), QuorTime(0));
    EXPECT_TRUE(a->getOutPort(1).getFlowlinks().empty());
    EXPECT_EQ(b->getOutPort(2).getFlowlinks().size(), 1u);
    EXPECT_EQ(flowlink->getSource().port, 2);

    framework_->unlinkFlowlinkDestination(flowlink);
    EXPECT_TRUE(b->getInPort(1).getFlowlinks().empty());
    EXPECT_EQ(flowlink->getDestination().port, NO_PORT);

    // A source that is gone: unlinking only resets the confirmed time.
    flowlink->setConfirmedTime(QuorTime(4));
    framework_->deleteComponentInstance(FrameworkId("b"));
    EXPECT_FALSE(framework_->hasFlowlink(FrameworkId("f")));  // b's out-port had it
    b.reset();
    framework_->unlinkFlowlinkSource(flowlink);
    EXPECT_EQ(flowlink->getConfirmedTime(), QuorTime(0));
}

// An instance linked on two out-ports and one in-port: deleting it deletes all three
// flowlinks, from the registry and from the ports of the instances at their other ends.
TEST_F(Registry, DeletingAnInstanceDeletesItsFlowlinks) {
    auto hub = create("hub"), up = create("up"), down = create("down");
    auto f1 = framework_->createFlowlink(FrameworkId("f1"));
    auto f2 = framework_->createFlowlink(FrameworkId("f2"));
    auto f3 = framework_->createFlowlink(FrameworkId("f3"));
    auto self = framework_->createFlowlink(FrameworkId("self"));
    framework_->linkFlowlinkSource(f1, hub, 1);
    framework_->linkFlowlinkDestination(f1, down, 1);
    framework_->linkFlowlinkSource(f2, hub, 2);
    framework_->linkFlowlinkDestination(f2, down, 1);
    framework_->linkFlowlinkSource(f3, up, 1);
    framework_->linkFlowlinkDestination(f3, hub, 1);
    framework_->linkFlowlinkSource(self, hub, 1);
    framework_->linkFlowlinkDestination(self, hub, 1);
    auto keep = framework_->createFlowlink(FrameworkId("keep"));
    framework_->linkFlowlinkSource(keep, up, 1);
    framework_->linkFlowlinkDestination(keep, down, 1);

    EXPECT_EQ(framework_->deleteComponentInstance(FrameworkId("hub")), hub);
    std::set<std::string> left;
    for (const auto& f : framework_->getFlowlink()) left.insert(f->id().text());
    EXPECT_EQ(left, std::set<std::string>{"keep"});
    EXPECT_EQ(down->getInPort(1).getFlowlinks(), std::vector<std::shared_ptr<Flowlink>>{keep});
    EXPECT_EQ(up->getOutPort(1).getFlowlinks(), std::vector<std::shared_ptr<Flowlink>>{keep});
    EXPECT_EQ(f3->getSource().port, NO_PORT);
}

// Destroyed while a worker still runs (its stop timed out), the framework warns and leaves the
// loaded types in place for that worker.
TEST_F(Registry, DestroyedWhileAWorkerRuns) {
    quor::core::testing::TempDir logs;
    LogWriter::init(logs.path(), 1, Level::INFO, 10, 5, true);
    framework_->stopTimeoutOnDelete = 1;
    auto instance = create("i1");
    Gate release;
    testing::startIgnoringStop(*instance, release);
    EXPECT_FALSE(instance->stop(true, 1));
    instance.reset();
    framework_.reset();
    EXPECT_EQ(ComponentInstance::liveWorkerCount(), 1);
    release.open();  // the worker runs postmain and cleanup with the type left in place
    EXPECT_TRUE(testing::eventually([] { return ComponentInstance::liveWorkerCount() == 0; }));
    std::string text = quor::core::testing::readFile(logs / LOG_FILE_NAME);
    EXPECT_NE(text.find("component framework destroyed while 1 component threads still run"),
              std::string::npos)
        << text;
    framework_ = ComponentFramework::getFramework();  // for TearDown
    logger.reset();
}

}  // namespace
}  // namespace quor::core::fw
