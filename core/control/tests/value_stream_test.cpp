// Live value streams through the control service: opening refused, windows read on a clock the
// test holds (catching up from the past without a sleep, then waiting for the window end),
// columns followed from window to window, empty windows, and a stream whose source is deleted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "component_instance.h"
#include "component_out_port.h"
#include "control_fixture.h"
#include "data_stream.h"
#include "flowlink.h"
#include "logging.h"
#include "test_dir.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using std::chrono::nanoseconds;
using testing::ControlTest;
using testing::Refusal;
using testing::refusalOf;

constexpr int64_t SECOND = 1'000'000'000;
constexpr int64_t MS = 1'000'000;

fw::TargetPattern everything() { return fw::TargetPattern(".*", db::DataTypeBitSet::FULL); }

// A wall clock that moves only when the stream sleeps; every sleep is recorded.
struct HeldClock {
    time::QuorTime now;
    std::vector<int64_t> sleeps;

    StreamClock clock() {
        return StreamClock{[this] { return now; },
                           [this](nanoseconds d) {
                               sleeps.push_back(d.count());
                               now = now + d.count();
                           }};
    }
};

class ValueStreams : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        source_ = create("src");
        destination_ = create("dst");
        flowlink_ = framework_->createFlowlink(fw::FrameworkId("fl"));
        framework_->linkFlowlinkSource(flowlink_, source_, 1);
        framework_->linkFlowlinkDestination(flowlink_, destination_, 1);
        // Whole seconds some minutes back: every window below lies in the past.
        t0_ = time::QuorTime((time::QuorTime::now().nanoseconds() / SECOND - 600) * SECOND);
    }
    db::Column column(const std::string& name) {
        return source_->getOutPort(1).createColumn(name, static_cast<uint8_t>(db::DataType::Int64), 0, {});
    }
    static void insert(const db::Column& column, int64_t value, time::QuorTime at) {
        ASSERT_GT(column.insertSingleValue(&value, at), 0u);
    }
    // "name=value@offset" per value, offset in ms from t0 ("-" for time 0).
    std::string textOf(const std::vector<ColumnValue2>& values) const {
        std::string out;
        for (const ColumnValue2& v : values) {
            out += (out.empty() ? "" : " ") + v.info.name + "=" + v.value.dump() + "@";
            out += v.timestamp.nanoseconds() == 0 ? "-" : std::to_string((v.timestamp - t0_) / MS);
        }
        return out;
    }
    std::unique_ptr<DataStream> outPortStream(time::QuorTime start, int64_t period, int64_t delay) {
        return control_->openOutPortValueStream("src", 1, everything(), start, nanoseconds(period),
                                                nanoseconds(delay));
    }

    // A 100 kHz column "fast" whose one-second memory ring a thread overwrites without pause,
    // sample k holding k and lying k periods after t0, until stopInserting() or the test's end.
    // Returns once the ring has turned over.
    db::Column fastColumnTurningOver() {
        database_->setKeepTimes(1, 100000, 100000, 100000);
        db::ColumnOptions fast;
        fast.columnType = db::ColumnType::Middle;
        fast.samplingRate = 100000;
        db::Column column =
            source_->getOutPort(1).createColumn("fast", static_cast<uint8_t>(db::DataType::Int64), 0, fast);
        inserting_ = true;
        inserter_ = std::thread([this, column] {
            constexpr int64_t BATCH = 1000;
            std::vector<int64_t> batch(BATCH);
            for (int64_t k = 0; inserting_.load(); k += BATCH) {
                for (int64_t i = 0; i < BATCH; ++i) batch[static_cast<size_t>(i)] = k + i;
                column.insertMultipleValues(batch.data(), BATCH, t0_ + k * FAST_PERIOD_NS);
                inserted_.store(k + BATCH);
                // Still some hundred times 100 kHz, but a read can finish now and then even under
                // the thread sanitizer, whose reads are slower than its bulk inserts.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
        while (inserted_.load() < 4 * 100000) std::this_thread::yield();
        return column;
    }
    void stopInserting() {
        inserting_ = false;
        if (inserter_.joinable()) inserter_.join();
    }
    void TearDown() override {
        stopInserting();
        ControlTest::TearDown();
    }

    static constexpr int64_t FAST_PERIOD_NS = 10'000;  // 100 kHz

    std::shared_ptr<fw::ComponentInstance> source_;
    std::shared_ptr<fw::ComponentInstance> destination_;
    std::shared_ptr<fw::Flowlink> flowlink_;
    time::QuorTime t0_;
    std::atomic<bool> inserting_{false};
    std::atomic<int64_t> inserted_{0};  // values the inserter has written
    std::thread inserter_;
};

TEST_F(ValueStreams, OpeningIsRefused) {
    const auto period = nanoseconds(SECOND);
    const auto none = nanoseconds(0);
    const time::QuorTime start(1);
    struct Case {
        const char* label;
        std::function<void()> open;
        int32_t status;
        ErrorId error;
        std::vector<std::string> args;
    } cases[] = {
        {"zero period", [&] { control_->openOutPortValueStream("src", 1, everything(), start, none, none); }, 400,
         ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, {"period", "0"}},
        {"negative period",
         [&] { control_->openFlowlinkValueStream("fl", everything(), start, nanoseconds(-5), none); }, 400,
         ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, {"period", "-5"}},
        {"negative delay",
         [&] { control_->openInPortValueStream("dst", 1, everything(), start, period, nanoseconds(-1)); }, 400,
         ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, {"delay", "-1"}},
        {"no instance", [&] { control_->openOutPortValueStream("none", 1, everything(), start, period, none); },
         404, ErrorId::API_INSTANCE_NOT_FOUND, {"none"}},
        {"out-port past the list", [&] { control_->openOutPortValueStream("src", 3, everything(), start, period, none); },
         404, ErrorId::API_INSTANCE_LACKS_PORT, {"src", "3"}},
        {"out-port 256, not the status port",
         [&] { control_->openOutPortValueStream("src", 256, everything(), start, period, none); }, 404,
         ErrorId::API_INSTANCE_LACKS_PORT, {"src", "256"}},
        {"in-port 256", [&] { control_->openInPortValueStream("dst", 256, everything(), start, period, none); }, 404,
         ErrorId::API_INSTANCE_LACKS_PORT, {"dst", "256"}},
        {"in-port negative", [&] { control_->openInPortValueStream("dst", -1, everything(), start, period, none); },
         404, ErrorId::API_INSTANCE_LACKS_PORT, {"dst", "-1"}},
        {"no flowlink", [&] { control_->openFlowlinkValueStream("none", everything(), start, period, none); }, 404,
         ErrorId::API_INSTANCE_NOT_FOUND, {"none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Refusal r = refusalOf(c.open);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.args, c.args);
    }
    // The status port and the unnamed in-port are in the lists.
    EXPECT_NE(control_->openOutPortValueStream("src", 0, everything(), start, period, none), nullptr);
    EXPECT_NE(control_->openInPortValueStream("dst", 0, everything(), start, period, none), nullptr);
}

// Windows of 1 s read 500 ms after their end. The clock stands 4.6 s after t0: the first four
// windows are read at once, one after the other; the fifth is 0.9 s ahead and waited for
// exactly; a window more than a second ahead costs a 1 s sleep and gives nothing.
TEST_F(ValueStreams, CatchesUpFromThePastWithoutSleepingThenWaitsForTheWindowEnd) {
    db::Column a = column("a");
    insert(a, 1, t0_ + 100 * MS);
    insert(a, 2, t0_ + 1200 * MS);
    insert(a, 4, t0_ + 3500 * MS);

    HeldClock held{t0_ + 4600 * MS, {}};
    auto stream = outPortStream(t0_, SECOND, 500 * MS);
    stream->setClockForTesting(held.clock());

    EXPECT_EQ(textOf(stream->readData()), "a=1@100");
    EXPECT_EQ(textOf(stream->readData()), "a=2@1200");
    EXPECT_EQ(textOf(stream->readData()), "a=null@-");  // nothing in [2 s, 3 s)
    EXPECT_EQ(textOf(stream->readData()), "a=4@3500");
    EXPECT_TRUE(held.sleeps.empty());
    EXPECT_EQ(stream->start(), t0_ + 4 * SECOND);

    insert(a, 5, t0_ + 4700 * MS);
    EXPECT_EQ(textOf(stream->readData()), "a=5@4700");
    EXPECT_EQ(held.sleeps, (std::vector<int64_t>{900 * MS}));
    EXPECT_EQ(held.now, t0_ + 5500 * MS);

    // The next window ends (with its delay) exactly one second ahead: waited for, not skipped.
    EXPECT_EQ(textOf(stream->readData()), "a=null@-");
    EXPECT_EQ(held.sleeps.back(), SECOND);

    // A stream starting now: its first window is 1.5 s ahead.
    HeldClock early{t0_ + 10 * SECOND, {}};
    auto fresh = outPortStream(early.now, SECOND, 500 * MS);
    fresh->setClockForTesting(early.clock());
    EXPECT_TRUE(fresh->readData().empty());
    EXPECT_EQ(fresh->start(), t0_ + 10 * SECOND);  // not moved while far ahead
    EXPECT_EQ(early.sleeps, (std::vector<int64_t>{SECOND}));
    EXPECT_EQ(textOf(fresh->readData()), "a=null@-");
    EXPECT_EQ(early.sleeps, (std::vector<int64_t>{SECOND, 500 * MS}));
    EXPECT_EQ(fresh->start(), t0_ + 11 * SECOND);
}

TEST_F(ValueStreams, ColumnsAreAskedForAfreshEveryWindow) {
    HeldClock held{t0_ + 60 * SECOND, {}};
    auto stream = outPortStream(t0_, SECOND, 0);
    stream->setClockForTesting(held.clock());
    auto flowlinkStream =
        control_->openFlowlinkValueStream("fl", everything(), t0_, nanoseconds(SECOND), nanoseconds(0));
    flowlinkStream->setClockForTesting(held.clock());
    auto inPortStream = control_->openInPortValueStream("dst", 1, fw::TargetPattern("b", db::DataTypeBitSet::FULL),
                                                        t0_, nanoseconds(SECOND), nanoseconds(0));
    inPortStream->setClockForTesting(held.clock());

    // No column yet: nothing, and the window is passed.
    EXPECT_TRUE(stream->readData().empty());
    EXPECT_EQ(stream->start(), t0_ + SECOND);

    db::Column a = column("a");
    insert(a, 10, t0_ + 1100 * MS);
    EXPECT_EQ(textOf(stream->readData()), "a=10@1100");

    db::Column b = column("b");
    insert(b, 20, t0_ + 2200 * MS);
    EXPECT_EQ(textOf(stream->readData()), "a=null@- b=20@2200");

    // The flowlink and the in-port see the same source; the in-port's pattern picks "b" alone.
    for (int i = 0; i < 2; ++i) flowlinkStream->readData();
    EXPECT_EQ(textOf(flowlinkStream->readData()), "a=null@- b=20@2200");
    for (int i = 0; i < 2; ++i) inPortStream->readData();
    EXPECT_EQ(textOf(inPortStream->readData()), "b=20@2200");
    EXPECT_TRUE(held.sleeps.empty());
}

TEST_F(ValueStreams, ADeletedSourceEndsTheStreamAtItsNextRead) {
    column("a");
    HeldClock held{t0_ + 60 * SECOND, {}};
    auto outPort = outPortStream(t0_, SECOND, 0);
    auto inPort = control_->openInPortValueStream("dst", 1, everything(), t0_, nanoseconds(SECOND), nanoseconds(0));
    auto flowlink = control_->openFlowlinkValueStream("fl", everything(), t0_, nanoseconds(SECOND), nanoseconds(0));
    for (DataStream* stream : {outPort.get(), inPort.get(), flowlink.get()}) {
        stream->setClockForTesting(held.clock());
        stream->readData();
    }

    ASSERT_EQ(control_->deleteFlowlinkId("fl"), 204);
    Refusal gone = refusalOf([&] { flowlink->readData(); });
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.error, ErrorId::API_FLOWLINK_NOT_FOUND);
    EXPECT_EQ(gone.args, std::vector<std::string>{"fl"});
    EXPECT_EQ(flowlink->start(), t0_ + SECOND);  // the failed window is not passed

    ASSERT_EQ(control_->deleteComponentId("src"), 204);
    ASSERT_EQ(control_->deleteComponentId("dst"), 204);
    for (auto [stream, id] : {std::pair{outPort.get(), "src"}, std::pair{inPort.get(), "dst"}}) {
        SCOPED_TRACE(id);
        Refusal r = refusalOf([&] { stream->readData(); });
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.error, ErrorId::API_INSTANCE_NOT_FOUND);
        EXPECT_EQ(r.args, std::vector<std::string>{id});
        EXPECT_EQ(stream->start(), t0_ + SECOND);
    }
}

// A 100 kHz column whose one-second ring is overwritten without pause while windows at its
// oldest end are read: the inserter takes samples from under the read, which must not end the
// stream. Each window is read on from past what the ring lost, the lost span is counted, and
// every value read is the column's own (sample k holds k and lies k periods after t0).
TEST_F(ValueStreams, AWindowTheRingOverwritesWhileItIsReadGoesOnPastTheLostSpan) {
    db::Column column = fastColumnTurningOver();

    // Far past every window: no read waits.
    HeldClock held{time::QuorTime(INT64_MAX / 2), {}};
    int64_t skipped = 0;
    int valued = 0;
    // The last round reads with the inserter stopped: on a slow machine (the thread sanitizer
    // under load) the inserter can overtake every read before it, so only that one is sure to
    // bring values back.
    constexpr int ROUNDS = 200;
    for (int round = 0; round <= ROUNDS; ++round) {
        if (round == ROUNDS) stopInserting();
        time::QuorTime oldest, newest;
        ASSERT_TRUE(column.getMemoryTimeRange(oldest, newest));
        // Half the ring from just before its oldest sample, which the inserter takes next.
        auto stream = outPortStream(oldest - MS, (newest - oldest) / 2, 0);
        stream->setClockForTesting(held.clock());
        std::vector<ColumnValue2> values;
        ASSERT_NO_THROW(values = stream->readData()) << "round " << round;
        skipped += stream->skippedNanoseconds();
        for (const ColumnValue2& v : values) {
            if (v.value.is_null()) continue;
            ++valued;
            ASSERT_EQ(v.value.get<int64_t>() * FAST_PERIOD_NS, v.timestamp - t0_) << "round " << round;
        }
    }
    EXPECT_GT(skipped, 0);
    EXPECT_GT(valued, 0);
}

// A stream that falls behind a fast column loses the start of window after window: the log
// hears of it once an interval through the repeated-line counter, not once a window, and the
// stream's end writes the windows not yet in a line, so that the lines add up to them.
TEST_F(ValueStreams, AStreamBehindTheRingLogsItsLostWindowsOnceAnInterval) {
    db::Column column = fastColumnTurningOver();

    LogWriter::init(tmp_ / "log", 0, Level::INFO, 10.0f, 0, true);
    struct EndLog {
        ~EndLog() { logger.reset(); }
    } endLog;
    const auto lostLines = [&] {
        const std::string log = quor::core::testing::readFile(tmp_ / "log" / LOG_FILE_NAME);
        std::vector<std::string> lines;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.find("left the memory ring") != std::string::npos) lines.push_back(line);
        return lines;
    };
    HeldClock held{time::QuorTime(INT64_MAX / 2), {}};
    time::QuorTime oldest, newest;
    ASSERT_TRUE(column.getMemoryTimeRange(oldest, newest));
    int64_t windows = 0;
    {
        // Windows of half the ring from its oldest end: the inserter keeps ahead of them.
        auto stream = outPortStream(oldest - MS, (newest - oldest) / 2, 0);
        stream->setClockForTesting(held.clock());
        // Well inside the repeated-line interval (60 s), which would let a second line through.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int reads = 0;
        while (stream->skippedWindows() < 3 && std::chrono::steady_clock::now() < deadline) {
            // Each window read while the ring's oldest end runs through it.
            const time::QuorTime start = stream->start();
            do {
                ASSERT_TRUE(column.getMemoryTimeRange(oldest, newest));
            } while (oldest < start && std::chrono::steady_clock::now() < deadline);
            ASSERT_NO_THROW(stream->readData());
            ++reads;
        }
        windows = stream->skippedWindows();
        ASSERT_GE(windows, 3) << reads;
        const std::vector<std::string> lines = lostLines();
        ASSERT_EQ(lines.size(), 1u);  // the first; the others are counted
        EXPECT_NE(lines[0].find("(repeats are counted"), std::string::npos) << lines[0];
    }
    const std::vector<std::string> lines = lostLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("(" + std::to_string(windows) + " windows, "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("(" + std::to_string(windows - 1) + " times since the last line, until the run ended)"),
              std::string::npos)
        << lines[1];
}

// The walk over a window's records keeps to the column list: an entry naming a column past it
// is left out, never read past the list; a column the record has no entry for is answered null.
TEST_F(ValueStreams, EntriesOutsideTheColumnListAreSkipped) {
    db::Column a = column("a");
    db::Column b = column("b");
    db::MultiColumnData data;
    db::RecordBuilder builder(data, 3);
    builder.startRecord(db::RECORD_TYPE_RAW, 5);
    const int64_t seven = 7;
    const int64_t eight = 8;
    builder.addEntry(0, 0, static_cast<uint64_t>((t0_ + 1 * MS).nanoseconds()), &seven, sizeof seven);
    builder.addEntry(2, 0, static_cast<uint64_t>((t0_ + 2 * MS).nanoseconds()), &eight, sizeof eight);
    builder.finishRecord();
    data.size = data.buffer.size();

    std::vector<ColumnValue2> values;
    appendWindowValues(data, {a, b}, values);
    EXPECT_EQ(textOf(values), "a=7@1 b=null@-");
}

}  // namespace
}  // namespace quor::core::interface
