// The pieces of an event stream below the routes: one provider step against a sink the test
// holds (the four pieces of each value, nothing for an empty window, every kind of failure
// ending the data with its log level, a departed client stopping the stream before it reads),
// the release that frees the stream and its slot once, and the admission count of streams.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>

#include "component_instance.h"
#include "component_out_port.h"
#include "control_fixture.h"
#include "event_stream.h"
#include "logging.h"
#include "test_dir.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using std::chrono::nanoseconds;

constexpr int64_t SECOND = 1'000'000'000;

// A column source whose columns (or failure) the test gives, counting its destructions.
class ScriptedGetter : public ColumnGetter {
public:
    ScriptedGetter(std::function<std::vector<db::Column>()> columns, int& destroyed)
        : ColumnGetter(fw::TargetPattern(".*", db::DataTypeBitSet::FULL)), columns_(std::move(columns)),
          destroyed_(destroyed) {}
    ~ScriptedGetter() override { ++destroyed_; }
    std::vector<db::Column> getColumns() override { return columns_(); }

private:
    std::function<std::vector<db::Column>()> columns_;
    int& destroyed_;
};

// What a step wrote and signalled.
struct HeldSink {
    std::vector<std::string> pieces;
    int done = 0;
    bool writable = true;
    httplib::DataSink sink;

    HeldSink() {
        sink.write = [this](const char* data, std::size_t size) {
            pieces.emplace_back(data, size);
            return true;
        };
        sink.done = [this] { ++done; };
        sink.is_writable = [this] { return writable; };
    }
};

class EventStreamSteps : public testing::ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        LogWriter::init(tmp_ / "log", 0, Level::INFO, 10.0f, 0, true);
        source_ = create("src");
        // Whole seconds some minutes back: every window lies in the past, no step sleeps.
        t0_ = time::QuorTime((time::QuorTime::now().nanoseconds() / SECOND - 600) * SECOND);
    }
    void TearDown() override {
        logger.reset();
        ControlTest::TearDown();
    }
    db::Column column(const std::string& name, db::DataType type) {
        return source_->getOutPort(1).createColumn(name, static_cast<uint8_t>(type), 0, {});
    }
    std::unique_ptr<DataStream> scripted(std::function<std::vector<db::Column>()> columns) {
        return std::make_unique<DataStream>(database_, std::make_unique<ScriptedGetter>(std::move(columns), destroyed_),
                                            t0_, nanoseconds(SECOND), nanoseconds(0));
    }
    // The log's lines from the level label on.
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::istringstream in(quor::core::testing::readFile(tmp_ / "log" / LOG_FILE_NAME));
        for (std::string line; std::getline(in, line);) {
            std::size_t at = line.find(' ');
            lines.push_back(at == std::string::npos ? line : line.substr(at + 1));
        }
        return lines;
    }

    std::shared_ptr<fw::ComponentInstance> source_;
    time::QuorTime t0_;
    int destroyed_ = 0;
};

TEST_F(EventStreamSteps, EachValueIsFourPiecesAndAnEmptyWindowWritesNothing) {
    db::Column number = column("n", db::DataType::Int64);
    db::Column text = column("s", db::DataType::String);
    const int64_t seven = 7;
    ASSERT_GT(number.insertSingleValue(&seven, t0_ + 100'000'000), 0u);
    const std::string greeting = "gr\xc3\xbc\xc3\x9f" "e";  // non-ASCII, sent as UTF-8
    ASSERT_GT(text.insertSingleValue(greeting.c_str(), t0_ + 200'000'000), 0u);

    EventStreamState state;
    state.stream = control_->openOutPortValueStream("src", 1, fw::TargetPattern(".*", db::DataTypeBitSet::FULL), t0_,
                                                    nanoseconds(SECOND), nanoseconds(0));
    HeldSink held;
    EXPECT_TRUE(writeEventStreamStep(state, held.sink));
    ASSERT_EQ(held.pieces.size(), 8u);
    for (std::size_t event = 0; event < 2; ++event) {
        EXPECT_EQ(held.pieces[4 * event], "event: data\n");
        EXPECT_EQ(held.pieces[4 * event + 1], "data: ");
        EXPECT_EQ(held.pieces[4 * event + 3], "\n\n");
    }
    const std::string& first = held.pieces[2];
    EXPECT_EQ(first, json::parse(first).dump());  // compact
    EXPECT_EQ(json::parse(first).at("name"), "n");
    EXPECT_EQ(json::parse(first).at("value"), 7);
    EXPECT_NE(held.pieces[6].find("\"value\":\"" + greeting + "\""), std::string::npos) << held.pieces[6];
    EXPECT_EQ(held.done, 0);

    // The next window holds no value: one null per column, still four pieces each. With no
    // column at all nothing is written and the stream goes on.
    held.pieces.clear();
    EXPECT_TRUE(writeEventStreamStep(state, held.sink));
    EXPECT_EQ(held.pieces.size(), 8u);
    EventStreamState empty;
    empty.stream = scripted([] { return std::vector<db::Column>{}; });
    HeldSink none;
    EXPECT_TRUE(writeEventStreamStep(empty, none.sink));
    EXPECT_TRUE(none.pieces.empty());
    EXPECT_EQ(none.done, 0);
    EXPECT_EQ(empty.stream->start(), t0_ + SECOND);
}

// Every failure of a step ends the data (the closing chunk) and lets the library ask again,
// which it then does not: the source gone or a JSON failure at INFO, anything else at ERROR.
TEST_F(EventStreamSteps, EveryFailureEndsTheDataAtItsLevel) {
    struct Case {
        const char* label;
        std::function<std::vector<db::Column>()> columns;
        const char* level;
        const char* text;
    } cases[] = {
        {"source gone", [] () -> std::vector<db::Column> {
             throw CoreInterfaceException(404, ErrorId::API_INSTANCE_NOT_FOUND, "gone-instance");
         },
         "INFO", "gone-instance"},
        {"json", [] () -> std::vector<db::Column> { throw json::parse_error::create(101, 1, "bad-json", nullptr); },
         "INFO", "bad-json"},
        {"standard", [] () -> std::vector<db::Column> { throw std::runtime_error("odd-failure"); }, "ERROR",
         "odd-failure"},
        {"memory", [] () -> std::vector<db::Column> { throw std::bad_alloc(); }, "ERROR", "bad_alloc"},
        {"not an exception", [] () -> std::vector<db::Column> { throw 42; }, "ERROR", "unknown exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EventStreamState state;
        state.stream = scripted(c.columns);
        HeldSink held;
        EXPECT_TRUE(writeEventStreamStep(state, held.sink));
        EXPECT_TRUE(held.pieces.empty());
        EXPECT_EQ(held.done, 1);
        std::vector<std::string> lines = logLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind(std::string(c.level) + " ", 0), 0u) << lines.back();
        EXPECT_NE(lines.back().find(c.text), std::string::npos) << lines.back();
    }
}

TEST_F(EventStreamSteps, ADepartedClientStopsTheStreamBeforeItReads) {
    int asked = 0;
    EventStreamState state;
    state.stream = scripted([&] {
        ++asked;
        return std::vector<db::Column>{};
    });
    HeldSink held;
    held.writable = false;
    EXPECT_FALSE(writeEventStreamStep(state, held.sink));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(held.done, 0);
    EXPECT_EQ(state.stream->start(), t0_);
}

TEST_F(EventStreamSteps, ReleaseFreesTheStreamAndItsSlotOnce) {
    auto slots = StreamSlots::create(1);
    auto state = std::make_shared<EventStreamState>();
    state->stream = scripted([] { return std::vector<db::Column>{}; });
    state->slot = slots->tryTake();
    ASSERT_TRUE(state->slot);
    EXPECT_EQ(slots->open(), 1u);

    state->release();
    state->release();
    EXPECT_EQ(destroyed_, 1);
    EXPECT_EQ(slots->open(), 0u);
    // A step after the release has nothing to read and ends the data.
    HeldSink held;
    EXPECT_TRUE(writeEventStreamStep(*state, held.sink));
    EXPECT_EQ(held.done, 1);

    // Through an answer: the library's release handler runs when the answer goes, once, also
    // when the answer was copied and never sent.
    {
        httplib::Response response;
        setupEventStream(response, scripted([] { return std::vector<db::Column>{}; }), slots->tryTake());
        EXPECT_EQ(response.get_header_value("Content-Type"), "text/event-stream");
        EXPECT_EQ(response.headers.size(), 1u);
        EXPECT_EQ(response.status, -1);
        EXPECT_EQ(slots->open(), 1u);
        httplib::Response copy = response;
    }
    EXPECT_EQ(destroyed_, 2);
    EXPECT_EQ(slots->open(), 0u);
}

TEST(StreamSlots, AdmitUpToTheLimit) {
    auto slots = StreamSlots::create(2);
    StreamSlots::Ticket a = slots->tryTake();
    StreamSlots::Ticket b = slots->tryTake();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_FALSE(slots->tryTake());
    EXPECT_EQ(slots->open(), 2u);

    StreamSlots::Ticket moved = std::move(a);  // a slot moves with its ticket, it is not doubled
    EXPECT_FALSE(a);
    EXPECT_EQ(slots->open(), 2u);
    moved = std::move(b);  // the slot moved over is freed
    EXPECT_EQ(slots->open(), 1u);
    EXPECT_TRUE(slots->tryTake());  // taken and freed at once
    moved.release();
    EXPECT_EQ(slots->open(), 0u);

    EXPECT_GE(defaultWorkerCount(), 8u);
    EXPECT_FALSE(StreamSlots::create(0)->tryTake());
}

}  // namespace
}  // namespace quor::core::interface
