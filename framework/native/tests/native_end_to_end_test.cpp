// The road of a sample between two native components in one process, on a real database: a
// writer plug-in inserts a numbered sequence on interval ticks and confirms its times behind
// what it wrote; a reader plug-in reads its in-port continuously through a flowlink. Both are
// built from framework/testing/plugins/sequence_writer.c and sequence_reader.c against the
// public header.
#include <gtest/gtest.h>

#include <memory>

#include "component_instance_c.h"
#include "flowlink.h"
#include "native_fixture.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using testing::eventually;

const BaseId WRITER_BASE(std::string("5e0c1a2b-3d4e-4f50-8a61-000000000001"));
const BaseId READER_BASE(std::string("5e0c1a2b-3d4e-4f50-8a61-000000000002"));

// The reader plug-in's record of what it received (same layout as in sequence_reader.c).
struct ReaderResults {
    quor_time_t (*confirmed)();
    int received;
    int beyondConfirmed;
    int notInt64;
    int64_t values[4096];
    quor_time_t times[4096];
};

std::shared_ptr<Flowlink> observed;

quor_time_t observedConfirmedTime() {
    return static_cast<quor_time_t>(observed->getConfirmedTime().nanoseconds());
}

class EndToEnd : public testing::NativeInstance {};

TEST_F(EndToEnd, EveryValueArrivesOnceInOrderAndNeverBeyondTheConfirmedTime) {
    constexpr int COUNT = 150;
    describe(WRITER_BASE, QUOR_TEST_SEQUENCE_WRITER);
    describe(READER_BASE, QUOR_TEST_SEQUENCE_READER);
    auto writer = createNative("writer", WRITER_BASE);
    auto reader = createNative("reader", READER_BASE);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    writer->setName("w");
    writer->setParameter("150,5000", false);  // a value every 5 ms

    observed = framework_->createFlowlink();
    framework_->linkFlowlinkSource(observed, writer, 1);
    framework_->linkFlowlinkDestination(observed, reader, 1);
    auto* results = static_cast<ReaderResults*>(
        testing::loadedSymbol(QUOR_TEST_SEQUENCE_READER, "sequence_reader_results"));
    ASSERT_NE(results, nullptr);
    *results = ReaderResults{};
    results->confirmed = observedConfirmedTime;

    // One after the other: the writer's columns are created while the reader's status inserts
    // already run (the engine finds columns without a lock beside a creation).
    reader->ready().go();
    writer->ready().go();
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&results->received, __ATOMIC_ACQUIRE) >= COUNT; }));
    EXPECT_TRUE(reader->stop(true, 20));
    EXPECT_TRUE(writer->stop(true, 20));
    EXPECT_EQ(writer->getStatus(), InstanceStatus::Standby);
    EXPECT_EQ(reader->getStatus(), InstanceStatus::Standby);

    ASSERT_EQ(results->received, COUNT);  // none twice
    for (int i = 0; i < COUNT; ++i) {
        EXPECT_EQ(results->values[i], i);
        if (i > 0) {
            EXPECT_GT(results->times[i], results->times[i - 1]) << i;
        }
    }
    EXPECT_EQ(results->beyondConfirmed, 0);
    EXPECT_EQ(results->notInt64, 0);
    observed.reset();
}

}  // namespace
}  // namespace quor::core::fw
