// The native interface's in-port side on a real database: port ranges, continuous reads and the
// column list they carry, time-range readers, last values, engine windows on in-columns and the
// decoders of componentstatus and file values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "component_api.h"
#include "file_type_helper.h"
#include "native_fixture.h"
#include "quor_exception.h"
#include "quor_status.h"
#include "read_positions.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using db::DataType;
using time::QuorTime;

constexpr int64_t MS = 1'000'000;
constexpr int64_t SECOND = 1'000 * MS;

uint32_t codeOf(ErrorId id) { return QuorException::getErrorInfo(id).code; }

// Values per data name and their times (offsets from base) found in one result.
std::map<std::string, std::vector<int64_t>> valuesIn(const QUOR_COLUMN_READ_RESULT& result, QuorTime base) {
    std::map<std::string, std::vector<int64_t>> seen;
    QUOR_RECORD_ITERATOR it = QUOR_GET_RECORD_ITERATOR(&result);
    while (const QUOR_RECORD* record = QUOR_RECORD_ITERATOR_GET_NEXT(&it)) {
        for (size_t k = 0; k < record->data_count; ++k) {
            const QUOR_RECORD_DATA* entry = QUOR_RECORD_GET_DATA(record, k);
            if (entry == nullptr || entry->data_size == 0) continue;
            EXPECT_LT(entry->index, result.incolumn_list->column_count);
            const QUOR_INCOLUMN& column = result.incolumn_list->incolumns[entry->index];
            seen[column.data_name].push_back(static_cast<int64_t>(entry->timestamp) - base.nanoseconds());
        }
    }
    return seen;
}

class NativeInPort : public testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        CURRENT_COMPONENT.reset();
        // A second boundary a minute ago: every one-second interval read is complete.
        base_ = QuorTime((QuorTime::now().nanoseconds() / SECOND - 60) * SECOND);
        source_ = create("src", "s");
        dest_ = createNative("dst");
        comp_ = dest_->getHandle();
        link(source_, 1, 1);
    }
    std::shared_ptr<Flowlink> link(const std::shared_ptr<ComponentInstance>& from, uint8_t out, uint8_t in) {
        auto flowlink = framework_->createFlowlink();
        framework_->linkFlowlinkSource(flowlink, from, out);
        framework_->linkFlowlinkDestination(flowlink, dest_, in);
        return flowlink;
    }
    db::Column column(ComponentInstance& owner, const std::string& name, DataType type) {
        return owner.getOutPort(1).createColumn(name, static_cast<uint8_t>(type), 0, {});
    }
    void fill(const db::Column& c, int64_t from, int64_t to, int64_t step) {
        for (int64_t t = from; t < to; t += step) {
            int32_t v = static_cast<int32_t>(t / MS);
            c.insertSingleValue(&v, base_ + t);
        }
    }
    // Reads until a result arrives (an empty read pauses 500 ms); null after a few tries.
    const QUOR_COLUMN_READ_RESULT* readSome(QUOR_CONTINUOUS_READER* reader) {
        for (int i = 0; i < 20; ++i)
            if (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader)) return result;
        return nullptr;
    }
    // Each source's out-port 1 linked to the reader's in-port 1.
    void linkInto(const std::shared_ptr<ComponentInstanceC>& reader,
                  std::initializer_list<std::shared_ptr<testing::TestInstance>> sources) {
        for (const auto& from : sources) {
            auto flowlink = framework_->createFlowlink();
            framework_->linkFlowlinkSource(flowlink, from, 1);
            framework_->linkFlowlinkDestination(flowlink, reader, 1);
        }
    }
    // A native reader, its running information in a folder of its own, fed by the sources.
    std::shared_ptr<ComponentInstanceC> readerOf(
        const std::string& name, std::initializer_list<std::shared_ptr<testing::TestInstance>> sources) {
        auto reader = createNative(name);
        reader->setOptionalInfoFilePath(tmp_.path() / "info" / name);
        linkInto(reader, sources);
        return reader;
    }
    // Each source started, its main running.
    static void runAll(std::initializer_list<std::shared_ptr<testing::TestInstance>> sources) {
        for (const auto& source : sources) {
            source->ready().go();
            source->mainEntered.wait();
        }
    }
    // A native reader fed by two running sources: columns - 1 on-time columns "a<i>" of one, and
    // "early" of the other, which the test stamps ahead of the clock. Names: prefix and short,
    // made unique by label.
    struct AheadGraph {
        std::shared_ptr<testing::TestInstance> live;
        std::shared_ptr<testing::TestInstance> early;
        std::shared_ptr<ComponentInstanceC> dest;
        std::vector<db::Column> onTime;
        db::Column ahead{nullptr};
    };
    AheadGraph aheadGraph(const std::string& prefix, const std::string& shortName, const std::string& label,
                          int columns) {
        AheadGraph graph;
        graph.live = create(prefix + "-ontime" + label, shortName + "o" + label);
        graph.early = create(prefix + "-src" + label, shortName + "s" + label);
        graph.dest = createNative(prefix + "-reader" + label);
        linkInto(graph.dest, {graph.live, graph.early});
        runAll({graph.live, graph.early});
        for (int i = 0; i + 1 < columns; ++i)
            graph.onTime.push_back(column(*graph.live, "a" + std::to_string(i), DataType::Int32));
        graph.ahead = column(*graph.early, "early", DataType::Int32);
        return graph;
    }
    const QUOR_INCOLUMN& entryNamed(int port, const char* dataName) {
        const QUOR_INCOLUMN_LIST* list = quor_inport_get_column_list(comp_, port);
        for (int i = 0; list != nullptr && i < list->column_count; ++i)
            if (std::strcmp(list->incolumns[i].data_name, dataName) == 0) return list->incolumns[i];
        ADD_FAILURE() << "no in-column " << dataName;
        static QUOR_INCOLUMN none{};
        return none;
    }

    QuorTime base_;
    std::shared_ptr<testing::TestInstance> source_;
    std::shared_ptr<ComponentInstanceC> dest_;
    QUOR_COMPONENT comp_ = nullptr;
};

TEST_F(NativeInPort, PortRange) {
    // The plug-in declares two in-ports: 0 to 2 exist.
    struct Case {
        int port;
        bool ok;
    } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {-1, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(quor_inport_get_column_list(comp_, c.port) != nullptr, c.ok) << c.port;
        QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader(comp_, c.port, 0);
        EXPECT_EQ(reader != nullptr, c.ok) << c.port;
        if (!c.ok) {
            EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::FW_PORT_NO_OUT_RANGE)) << c.port;
        }
        quor_continuous_reader_release(reader);
    }
    quor_continuous_reader_release(nullptr);
    quor_timerange_reader_release(nullptr);
}

// The delay a component holds its results by: the setting's, 3 s unless set, followed when the
// setting changes while it runs; a port outside the range fails and leaves the value alone.
TEST_F(NativeInPort, DelayIsTheSettingsAndFollowsIt) {
    quor_time_t delay = 7;
    ASSERT_TRUE(quor_inport_get_delay(comp_, 1, &delay));
    EXPECT_EQ(delay, 3'000'000'000u);
    for (int64_t ns : {int64_t{0}, int64_t{250'000'000}, int64_t{120'000'000'000}}) {
        InPortSetting setting = dest_->getInPort(1).getInPortSetting();
        setting.delayTime = std::chrono::nanoseconds(ns);
        dest_->getInPort(1).setInPortSetting(setting);
        ASSERT_TRUE(quor_inport_get_delay(comp_, 1, &delay));
        EXPECT_EQ(delay, static_cast<quor_time_t>(ns));
    }
    delay = 7;
    EXPECT_FALSE(quor_inport_get_delay(comp_, 3, &delay));
    EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::FW_PORT_NO_OUT_RANGE));
    EXPECT_EQ(delay, 7u);
}

TEST_F(NativeInPort, EmptyReadReturnsNullAndKeepsTheLastError) {
    quor_inport_get_column_list(comp_, 9);  // leaves 71
    QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader(comp_, 1, static_cast<quor_time_t>(base_.nanoseconds()));
    ASSERT_NE(reader, nullptr);
    // Nothing written: the one-second intervals up to the confirmed time come as nothing.
    source_->getOutPort(1).registerConfirmedTime(base_ + 10);
    EXPECT_EQ(quor_continuous_reader_read(reader), nullptr);
    EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::FW_PORT_NO_OUT_RANGE));
    quor_continuous_reader_release(reader);
}

// The rest read at a stop hands out what lies past the confirmed time, up to now, and its
// blocks end no later than now: the last one-second interval ends in the future, and a main that
// confirms its out-port up to a block's end confirmed a time that had not come.
TEST_F(NativeInPort, TheRestReadDeliversWhatIsPastTheConfirmedTimeAndEndsNoLaterThanNow) {
    db::Column a = column(*source_, "a", DataType::Int32);
    fill(a, 100 * MS, 2 * SECOND, 100 * MS);
    // One value just after a second began, so the interval holding it ends most of a second on.
    while (QuorTime::now().nanoseconds() % SECOND > 100 * MS) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const QuorTime recent = QuorTime::now();
    int32_t v = 7;
    a.insertSingleValue(&v, recent);
    source_->getOutPort(1).registerConfirmedTime(base_ + SECOND + 1);
    QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader(comp_, 1, static_cast<quor_time_t>(base_.nanoseconds()));
    ASSERT_NE(reader, nullptr);
    std::vector<int64_t> read;
    const auto take = [&](const QUOR_COLUMN_READ_RESULT& result) {
        const std::vector<int64_t> times = valuesIn(result, base_)["a"];
        read.insert(read.end(), times.begin(), times.end());
    };
    const QUOR_COLUMN_READ_RESULT* first = readSome(reader);
    ASSERT_NE(first, nullptr);
    take(*first);
    EXPECT_EQ(read.size(), 9u) << "up to the confirmed time";
    while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read_rest(reader)) {
        EXPECT_LE(result->timerange_end, static_cast<quor_time_t>(QuorTime::now().nanoseconds()));
        take(*result);
    }
    std::vector<int64_t> written;
    for (int64_t t = 100 * MS; t < 2 * SECOND; t += 100 * MS) written.push_back(t);
    written.push_back(recent - base_);
    EXPECT_EQ(read, written);
    quor_continuous_reader_release(reader);
}

// A reader stopped while its source runs on, then started again after the last block's end (a
// serializer resuming from its saved position): every value once. The source stores a moment
// after it stamps, so the rest read at the stop may see a value stamped before it yet not stored
// (it must not pass over it), or one stamped after it already stored (it must not deliver it in a
// block ending before it). Times are offsets from the moment before the stop; the values of
// 100 ms to 2 s a minute back are stored from the start.
TEST_F(NativeInPort, ARestartAfterTheRestReadFindsEveryValueOnce) {
    struct Value {
        int64_t at;
        bool storedBeforeTheStop;
    };
    struct Case {
        const char* name;
        std::vector<Value> values;
        size_t atTheStop;  // of values, those the rest read delivers
    } cases[] = {
        {"stored just before the stop", {{-30 * MS, true}}, 1},
        {"stamped before the stop, stored after its read", {{-30 * MS, true}, {-10 * MS, false}}, 1},
        {"stamped before the stop, stored after its read, none newer", {{-10 * MS, false}}, 0},
        {"stamped past the stop, stored before its read", {{-30 * MS, true}, {300 * MS, true}}, 2},
        {"stamped before and past the stop, stored after its read", {{-30 * MS, true}, {-20 * MS, false}, {200 * MS, false}}, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        auto source = create("running" + std::to_string(n), "r");
        auto dest = createNative("reading" + std::to_string(n));
        auto flowlink = framework_->createFlowlink();
        framework_->linkFlowlinkSource(flowlink, source, 1);
        framework_->linkFlowlinkDestination(flowlink, dest, 1);
        db::Column a = column(*source, "a", DataType::Int32);
        fill(a, 100 * MS, 2 * SECOND, 100 * MS);
        source->ready().go();
        source->mainEntered.wait();

        const QuorTime now = QuorTime::now();
        std::vector<int64_t> written;
        for (int64_t t = 100 * MS; t < 2 * SECOND; t += 100 * MS) written.push_back(t);
        for (const Value& v : c.values) written.push_back(now + v.at - base_);
        const auto store = [&](bool beforeTheStop) {
            for (const Value& v : c.values) {
                if (v.storedBeforeTheStop != beforeTheStop) continue;
                int32_t value = 1;
                a.insertSingleValue(&value, now + v.at);
            }
        };
        store(true);

        QUOR_COMPONENT comp = dest->getHandle();
        QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader(comp, 1, static_cast<quor_time_t>(base_.nanoseconds()));
        ASSERT_NE(reader, nullptr);
        std::vector<int64_t> read;
        quor_time_t end = 0;
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read_rest(reader)) {
            const std::vector<int64_t> times = valuesIn(*result, base_)["a"];
            for (int64_t t : times) EXPECT_LE(t, static_cast<int64_t>(result->timerange_end) - base_.nanoseconds());
            read.insert(read.end(), times.begin(), times.end());
            end = result->timerange_end;
        }
        quor_continuous_reader_release(reader);
        EXPECT_EQ(read.size(), 19 + c.atTheStop);
        ASSERT_NE(end, 0u);
        store(false);

        // Started again after the last block's end, then its source ended: the rest to the end
        // (the reader took the column before the source stopped and cleared its out-port).
        reader = quor_inport_continuous_reader(comp, 1, end + 1);
        ASSERT_NE(reader, nullptr);
        if (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader)) {
            const std::vector<int64_t> times = valuesIn(*result, base_)["a"];
            read.insert(read.end(), times.begin(), times.end());
        }
        ASSERT_TRUE(source->stop(true, 20));
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read_rest(reader)) {
            const std::vector<int64_t> times = valuesIn(*result, base_)["a"];
            read.insert(read.end(), times.begin(), times.end());
        }
        quor_continuous_reader_release(reader);
        std::sort(written.begin(), written.end());
        EXPECT_EQ(read, written);
    }
}

// A source whose clock runs ahead of ours stamps its last values past the moment it stops: the
// rest read of a consumer stopped after it reads them to the newest, every value once, no record
// past its block's end; swept over how far ahead. Beside a source still running on our clock it
// is read to its newest value all the same (each column to its own end), and a reader started
// after the last block's end (a serializer resuming from its saved position) reads none of it
// again. Before, the rest read stopped at the moment of the stop: 5 s ahead at 100 values a
// second, a collector stopped 10 s after its source missed 402 of 2,000 results.
TEST_F(NativeInPort, TheRestReadReadsASourceThatEndedToItsNewestValue) {
    constexpr int64_t STEP = 10 * MS;
    struct Case {
        int64_t ahead;
        bool otherRuns;     // a second source on our clock runs on through the stop
        bool insideWindow;  // the reader is inside a window cut into chunks of the other, ended source
    } cases[] = {{500 * MS, false, false},   {2 * SECOND, false, false}, {5 * SECOND, false, false},
                 {30 * SECOND, false, false}, {5 * SECOND, true, false},  {30 * SECOND, true, false},
                 {5 * SECOND, false, true},   {30 * SECOND, false, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ahead / MS) + " ms ahead" + (c.otherRuns ? ", another source running" : "") +
                     (c.insideWindow ? ", inside a window" : ""));
        const std::string label = std::to_string(n++);
        auto ahead = create("ahead" + label, "a");
        auto other = create("other" + label, "o");
        auto dest = createNative("stopping" + label);
        linkInto(dest, {ahead, other});
        // The ahead source ran the last 2 s up to now and stopped.
        const QuorTime stop = QuorTime::now();
        const QuorTime from = stop - 2 * SECOND;
        db::Column a = column(*ahead, "a", DataType::Int32);
        std::vector<int64_t> wroteA;
        for (int64_t t = 0; t < 2 * SECOND; t += STEP) {
            int32_t v = 1;
            a.insertSingleValue(&v, from + t + c.ahead);
            wroteA.push_back(t + c.ahead);
        }
        db::Column o = column(*other, "o", DataType::Int32);
        if (c.otherRuns) {
            other->ready().go();
            other->mainEntered.wait();
            fill(o, from - base_, stop - base_, 100 * MS);
        }
        // A second of the other source at 1 kHz, 6 s back: many chunks of the reader's 4 KiB.
        const QuorTime start = c.insideWindow ? from - 4 * SECOND : from;
        if (c.insideWindow) fill(o, start - base_, start + SECOND - base_, MS);

        QUOR_COMPONENT comp = dest->getHandle();
        QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader(comp, 1, static_cast<quor_time_t>(start.nanoseconds()));
        ASSERT_NE(reader, nullptr);
        std::vector<int64_t> read;
        size_t readO = 0;
        const auto take = [&](const QUOR_COLUMN_READ_RESULT& result) {
            std::map<std::string, std::vector<int64_t>> seen = valuesIn(result, from);
            for (int64_t t : seen["a"]) {
                EXPECT_LE(t, static_cast<int64_t>(result.timerange_end) - from.nanoseconds());
                read.push_back(t);
            }
            readO += seen["o"].size();
        };
        if (c.insideWindow) {
            const QUOR_COLUMN_READ_RESULT* first = readSome(reader);
            ASSERT_NE(first, nullptr);
            ASSERT_TRUE(first->is_continued);
            take(*first);
        }
        ahead->getOutPort(1).clearColumns();
        quor_time_t end = 0;
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read_rest(reader)) {
            take(*result);
            end = result->timerange_end;
        }
        quor_continuous_reader_release(reader);
        ASSERT_NE(end, 0u);
        if (c.otherRuns) {
            EXPECT_EQ(read.size(), wroteA.size()) << "read to its newest value beside the running source";
            // Resumed after the last block's end while the ahead source is still stopped.
            reader = quor_inport_continuous_reader(comp, 1, end + 1);
            ASSERT_NE(reader, nullptr);
            ASSERT_TRUE(other->stop(true, 20));
            while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read_rest(reader)) take(*result);
            quor_continuous_reader_release(reader);
        }
        EXPECT_EQ(read, wroteA);
        if (c.insideWindow) {
            EXPECT_EQ(readO, 1000u);
        }
    }
}

// A consumer of a source storing at 1 kHz and of a second running source that is quiet (an
// Event Trigger's row columns between events, a source that stores nothing from its start, one
// gone quiet mid-run, a tenth of a second or seconds before the stop), whether or not the quiet
// one confirms its time, stops while both run: every value of the first stamped up to the stop
// is read, however far the reader had read. Quiet for under a second, it cut the others at its
// last value until each column was read to its own end.
// Before, the quiet column cut every other column's rest read at its own end, seconds before the
// stop (a CSV serializer of a 1 kHz source and an Event Trigger that never fired: 7,491 of
// 10,415 values, the last 2.5 s before the stop in no file and no count).
TEST_F(NativeInPort, AQuietRunningColumnCutsNoOtherColumnAtTheStop) {
    constexpr int64_t STEP = MS;
    struct Case {
        const char* name;
        int64_t quietFor;  // its last value this long before the stop; -1: none ever
        bool confirms;     // it confirms its time (up to its last value, or the reader's start)
        bool readBefore;   // the reader read up to the confirmed time before the stop
    } cases[] = {
        {"stored nothing", -1, false, false},
        {"stored nothing, confirms", -1, true, false},
        {"stored nothing, read before", -1, false, true},
        {"quiet for 0.1 s", 100 * MS, false, false},
        {"quiet for 0.5 s, read before", 500 * MS, false, true},
        {"quiet for 0.9 s, confirms", 900 * MS, true, false},
        {"quiet for 1.5 s", 1500 * MS, false, false},
        {"quiet for 2.5 s, confirms", 2500 * MS, true, false},
        {"quiet for 2.5 s, read before", 2500 * MS, false, true},
        {"quiet for 4 s, read before", 4 * SECOND, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string label = std::to_string(n++);
        auto live = create("live" + label, "l");
        auto quiet = create("quiet" + label, "q");
        auto dest = createNative("stopping-q" + label);
        linkInto(dest, {live, quiet});
        runAll({live, quiet});
        const QuorTime stop = QuorTime::now();
        const QuorTime from = stop - 5 * SECOND;
        db::Column a = column(*live, "a", DataType::Int32);
        db::Column q = column(*quiet, "q", DataType::Int32);
        std::vector<int64_t> wrote;
        for (int64_t t = 0; t <= 5 * SECOND; t += STEP) {
            int32_t v = 1;
            a.insertSingleValue(&v, from + t);
            wrote.push_back(t);
            if (c.quietFor >= 0 && t % (100 * MS) == 0 && from + t <= stop - c.quietFor) q.insertSingleValue(&v, from + t);
        }
        if (c.confirms) quiet->getOutPort(1).registerConfirmedTime(c.quietFor >= 0 ? stop - c.quietFor : from);
        QUOR_COMPONENT comp = dest->getHandle();
        QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader(comp, 1, static_cast<quor_time_t>(from.nanoseconds()));
        ASSERT_NE(reader, nullptr);
        std::vector<int64_t> read;
        const auto take = [&](const QUOR_COLUMN_READ_RESULT& result) {
            std::map<std::string, std::vector<int64_t>> seen = valuesIn(result, from);
            read.insert(read.end(), seen["a"].begin(), seen["a"].end());
        };
        if (c.readBefore)
            while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader)) take(*result);
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read_rest(reader)) take(*result);
        quor_continuous_reader_release(reader);
        std::sort(read.begin(), read.end());
        EXPECT_EQ(read, wrote) << read.size() << " of " << wrote.size() << " read, the last at "
                               << (read.empty() ? 0 : read.back() / MS) << " ms of 5000";
        for (const auto& source : {live, quiet}) ASSERT_TRUE(source->stop(true, 20));
    }
}

// A consumer of columns on time and of one stamping behind the clock stops while all run: each
// column is read to its own end, the on-time ones to the stop and the lagging one to its newest
// value. What the lagging source stores afterwards, stamped before the stop, is read by the next
// run from that column's own position, saved as the reader's mark with the last block's end; no
// value is read twice. Swept over the lag, the number of columns, the rate and whether the
// reader had read before the stop. Before, the rest read cut every column at the lagging one's
// newest value (three 100 Hz columns and one 0.5 s behind: the last 0.4 s of each lost to every
// run), and the next run resumed the lagging column from the one saved position.
TEST_F(NativeInPort, ALaggingColumnCutsNoOtherAtTheStopAndResumesFromItsOwnPosition) {
    struct Case {
        int64_t lag;
        int columns;  // the lagging one among them
        int64_t step;
        bool readBefore;
    } cases[] = {
        {100 * MS, 2, 10 * MS, false},  {500 * MS, 4, 10 * MS, true},   {500 * MS, 4, MS, false},
        {900 * MS, 4, 10 * MS, false},  {900 * MS, 20, 10 * MS, true},  {1500 * MS, 4, 10 * MS, true},
        {30 * SECOND, 4, 10 * MS, true}, {500 * MS, 200, 100 * MS, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lag / MS) + " ms behind, " + std::to_string(c.columns) + " columns, a value each " +
                     std::to_string(c.step / MS) + " ms" + (c.readBefore ? ", read before" : ""));
        const std::string label = std::to_string(n++);
        auto live = create("lag-live" + label, "l" + label);
        auto late = create("lag-late" + label, "d" + label);
        auto dest = readerOf("lag-reader" + label, {live, late});
        runAll({live, late});
        const QuorTime stop = QuorTime::now();
        const QuorTime from = stop - 3 * SECOND;
        std::vector<db::Column> onTime;
        for (int i = 0; i + 1 < c.columns; ++i) onTime.push_back(column(*live, "a" + std::to_string(i), DataType::Int32));
        db::Column d = column(*late, "late", DataType::Int32);
        std::map<std::string, std::vector<int64_t>> wrote;
        // Over the run the lagging source stored what it stamped lag before; the rest, stamped
        // up to the stop, it stores after it.
        for (int64_t t = 0; t <= 3 * SECOND; t += c.step) {
            int32_t v = 1;
            for (std::size_t i = 0; i < onTime.size(); ++i) {
                onTime[i].insertSingleValue(&v, from + t);
                wrote["a" + std::to_string(i)].push_back(t);
            }
            d.insertSingleValue(&v, from + t - c.lag);
            wrote["late"].push_back(t - c.lag);
        }
        QUOR_COMPONENT comp = dest->getHandle();
        const QuorTime start = from - c.lag;
        std::map<std::string, std::vector<int64_t>> read;
        quor_time_t end = 0;
        const auto take = [&](const QUOR_COLUMN_READ_RESULT& result) {
            for (auto& [name, times] : valuesIn(result, from)) read[name].insert(read[name].end(), times.begin(), times.end());
            end = result.timerange_end;
        };
        QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader(comp, 1, static_cast<quor_time_t>(start.nanoseconds()));
        ASSERT_NE(reader, nullptr);
        if (c.readBefore)
            while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader)) take(*result);
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read_rest(reader)) take(*result);
        for (auto& [name, times] : read) std::sort(times.begin(), times.end());
        for (std::size_t i = 0; i < onTime.size(); ++i) {
            const std::string name = "a" + std::to_string(i);
            EXPECT_EQ(read[name], wrote[name]) << name << ": " << read[name].size() << " of " << wrote[name].size()
                                               << " read at the stop, the last at "
                                               << (read[name].empty() ? 0 : read[name].back() / MS) << " ms of 3000";
        }
        EXPECT_EQ(read["late"], wrote["late"]) << "the lagging column to its newest value at the stop";
        ASSERT_NE(end, 0u);
        const uint64_t mark = quor_continuous_reader_mark(reader, end);
        ASSERT_NE(mark, 0u);
        ASSERT_TRUE(quor_continuous_reader_save_mark(reader, mark));
        quor_continuous_reader_release(reader);

        // The lagging source stores the rest of what it stamped up to the stop; the next run
        // resumes after the last block's end.
        for (int64_t t = 3 * SECOND - c.lag + c.step; t <= 3 * SECOND; t += c.step) {
            int32_t v = 1;
            d.insertSingleValue(&v, from + t);
            wrote["late"].push_back(t);
        }
        reader = quor_inport_continuous_reader(comp, 1, end + 1);
        ASSERT_NE(reader, nullptr);
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read_rest(reader)) take(*result);
        quor_continuous_reader_release(reader);
        for (auto& [name, times] : read) std::sort(times.begin(), times.end());
        for (const auto& [name, times] : wrote) EXPECT_EQ(read[name], times) << name << " over both runs";
        for (const auto& source : {live, late}) ASSERT_TRUE(source->stop(true, 20));
    }
}

// A column that stored nothing (an Event Trigger's rows between events) beside one on time, the
// rest read at a stop, the mark of the last block saved: the mark lists no column from before
// where the reader began. Its end at the stop, the newest value it holds, was none (time 0): the
// mark listed it from time 1, and the next run, resumed after the saved position, read it apart
// window by window from 1970, reading nothing else meanwhile (a CSV serializer made again after a
// SIGTERM never stopped, and lost its run). Swept over the number of columns and whether the
// quiet column's source runs on or stopped with the reader; and a mark such a build saved, read
// by a reader of this one: the column is read from the start, as one not listed.
TEST_F(NativeInPort, AColumnThatStoredNothingIsResumedNoFurtherBackThanTheReaderBegan) {
    struct Case {
        int columns;  // the quiet one among them
        bool quietStopped;
        bool savedByEarlierBuild = false;
    } cases[] = {{2, false}, {2, true}, {20, false}, {20, true}, {2, false, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + " columns, the quiet source " +
                     (c.quietStopped ? "stopped" : "running") + (c.savedByEarlierBuild ? ", mark from 1" : ""));
        const std::string label = std::to_string(n++);
        auto live = create("nothing-live" + label, "nl" + label);
        auto quiet = create("nothing-quiet" + label, "nq" + label);
        auto dest = readerOf("nothing-reader" + label, {live, quiet});
        runAll({live, quiet});
        const QuorTime from = QuorTime::now() - 3 * SECOND;
        std::vector<db::Column> onTime;
        for (int i = 0; i + 1 < c.columns; ++i)
            onTime.push_back(column(*live, "a" + std::to_string(i), DataType::Int32));
        const db::Column q = column(*quiet, "q", DataType::Int32);
        for (int64_t t = 0; t <= 3 * SECOND; t += 10 * MS) {
            int32_t v = 1;
            for (const db::Column& a : onTime) a.insertSingleValue(&v, from + t);
        }
        if (c.quietStopped) {
            ASSERT_TRUE(quiet->stop(true, 20));
        }
        QUOR_COMPONENT comp = dest->getHandle();
        QUOR_CONTINUOUS_READER* reader =
            quor_inport_continuous_reader(comp, 1, static_cast<quor_time_t>(from.nanoseconds()));
        ASSERT_NE(reader, nullptr);
        quor_time_t end = 0;
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read_rest(reader))
            end = result->timerange_end;
        ASSERT_NE(end, 0u);
        const uint64_t mark = quor_continuous_reader_mark(reader, end);
        ASSERT_NE(mark, 0u);
        ASSERT_TRUE(quor_continuous_reader_save_mark(reader, mark));
        quor_continuous_reader_release(reader);

        std::vector<ReadPositions> saved;
        try {
            const std::vector<uint8_t>& bytes = dest->loadRunningInfo(readPositionsKey(1).c_str());
            ASSERT_TRUE(decodeReadPositions(bytes.data(), bytes.size(), saved));
        } catch (const QuorException&) {
            // Nothing listed, nothing written.
        }
        for (const ReadPositions& positions : saved)
            for (const auto& [key, own] : positions.behind)
                EXPECT_GE(own, from.nanoseconds())
                    << "listed from " << own << " ns, the reader began at " << from.nanoseconds();
        if (::testing::Test::HasFailure()) return;
        if (c.savedByEarlierBuild) {
            ReadPositions earlier;
            earlier.through = static_cast<int64_t>(end);
            earlier.behind.emplace_back(readPositionKey(q), 1);
            const std::string bytes = encodeReadPositions({&earlier});
            dest->saveRunningInfo(readPositionsKey(1).c_str(), bytes.data(), bytes.size());
        }

        // The next run resumes and reads what the on-time columns store after the stop.
        for (int64_t t = 3 * SECOND + 10 * MS; t <= 4 * SECOND; t += 10 * MS) {
            int32_t v = 2;
            for (const db::Column& a : onTime) a.insertSingleValue(&v, from + t);
        }
        const auto began = std::chrono::steady_clock::now();
        reader = quor_inport_continuous_reader(comp, 1, end + 1);
        ASSERT_NE(reader, nullptr);
        std::size_t values = 0;
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read_rest(reader))
            for (const auto& [name, times] : valuesIn(*result, from)) values += times.size();
        quor_continuous_reader_release(reader);
        EXPECT_EQ(values, static_cast<std::size_t>(100 * (c.columns - 1)));
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
        ASSERT_TRUE(live->stop(true, 20));
        if (!c.quietStopped) {
            ASSERT_TRUE(quiet->stop(true, 20));
        }
    }
}

// A column stalls; its reader's component saves its read position with the mark of a block's end
// (its output durable), and only then the column stores what it held at once, stamped behind that
// position. The reader reads the burst apart into output that a kill loses. The next run, started
// just past the saved position, reads the burst again: the saved mark lists the column from the
// burst's first value at once. Before, the mark saved had listed nothing, and the next run
// resumed every column from the position (a CSV serializer's copies missed the values a stalled
// source stamped just before it, in a kill during the burst's read apart). Swept over the number
// of columns, how much of the burst was read before the kill, and a reader resumed from a saved
// position with no mark saved for it.
TEST_F(NativeInPort, ABurstStoredBehindASavedPositionIsReadByTheNextRun) {
    constexpr int64_t STEP = 10 * MS;
    struct Case {
        int columns;         // the stalled one among them
        bool allRead;        // the burst read whole before the kill, or one block of it
        bool positionAlone;  // the position saved by the component alone, with no mark
    } cases[] = {{2, true, false}, {4, false, false}, {20, true, false}, {2, true, true}, {4, false, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + " columns, " + (c.allRead ? "the burst read" : "a block of it read") +
                     (c.positionAlone ? ", the position saved alone" : ""));
        const std::string label = std::to_string(n++);
        auto live = create("saved-live" + label, "vl" + label);
        auto stalled = create("saved-stalled" + label, "vs" + label);
        auto dest = readerOf("saved-reader" + label, {live, stalled});
        runAll({live, stalled});
        InPortSetting setting;
        setting.delayTime = std::chrono::nanoseconds(500 * MS);
        dest->getInPort(1).setInPortSetting(setting);
        const QuorTime from = QuorTime::now() - 4 * SECOND;
        std::vector<db::Column> onTime;
        for (int i = 0; i + 1 < c.columns; ++i)
            onTime.push_back(column(*live, "a" + std::to_string(i), DataType::Int32));
        const db::Column st = column(*stalled, "s", DataType::Int32);
        std::vector<int64_t> burst;
        for (int64_t t = 0; t <= 3 * SECOND; t += STEP) {
            int32_t v = 1;
            for (const db::Column& a : onTime) a.insertSingleValue(&v, from + t);
            if (t >= SECOND)
                burst.push_back(t);
            else if (!c.positionAlone)
                st.insertSingleValue(&v, from + t);
        }
        QUOR_COMPONENT comp = dest->getHandle();
        quor_time_t start = static_cast<quor_time_t>(from.nanoseconds());
        if (c.positionAlone) {
            // A run before saved this position alone: its mark listed nothing.
            const quor_time_t saved = start - 1;
            ASSERT_TRUE(quor_component_save_running_info(comp, "last_search_time", &saved, sizeof saved));
        }
        QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader(comp, 1, start);
        ASSERT_NE(reader, nullptr);
        quor_time_t end = start - 1;
        quor_time_t last = 0;
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader))
            last = result->timerange_end;
        ASSERT_GT(last, start + SECOND);
        if (!c.positionAlone) {
            end = last;
            // The output up to there is durable: the component saves its mark and position.
            const uint64_t mark = quor_continuous_reader_mark(reader, end);
            ASSERT_NE(mark, 0u);
            ASSERT_TRUE(quor_continuous_reader_save_mark(reader, mark));
            ASSERT_TRUE(quor_component_save_running_info(comp, "last_search_time", &end, sizeof end));
        } else {
            // Behind the position the reader resumed from (the column stored nothing before).
            for (std::size_t i = 0; i < burst.size(); ++i) burst[i] -= 4 * SECOND;
        }
        // The burst: stamped behind the saved position, read apart into output a kill loses.
        for (int64_t t : burst) {
            int32_t v = 2;
            st.insertSingleValue(&v, from + t);
        }
        std::size_t blocks = 0;
        const auto burstIn = [&](const QUOR_COLUMN_READ_RESULT& result) {
            return valuesIn(result, from).count("s") != 0;
        };
        if (c.allRead) {
            while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader))
                blocks += burstIn(*result);
        } else {
            while (const QUOR_COLUMN_READ_RESULT* result = readSome(reader))
                if (burstIn(*result) && ++blocks != 0) break;
        }
        ASSERT_NE(blocks, 0u) << "the burst was not read apart";
        quor_continuous_reader_release(reader);

        reader = quor_inport_continuous_reader(comp, 1, end + 1);
        ASSERT_NE(reader, nullptr);
        std::vector<int64_t> again;
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read_rest(reader)) {
            std::map<std::string, std::vector<int64_t>> seen = valuesIn(*result, from);
            again.insert(again.end(), seen["s"].begin(), seen["s"].end());
        }
        quor_continuous_reader_release(reader);
        std::sort(again.begin(), again.end());
        EXPECT_TRUE(std::includes(again.begin(), again.end(), burst.begin(), burst.end()))
            << again.size() << " values of the stalled column read by the next run, of the burst's " << burst.size();
        for (const auto& source : {live, stalled}) ASSERT_TRUE(source->stop(true, 20));
    }
}

// A column that stalled stores what it held at once, behind the reader's position: the values are
// read apart. A component whose output up to a block's end is durable marks the reader there and
// saves the mark with its position; the blocks read apart after it reach no durable output
// before a kill. The next run, started after the saved position, reads the stalled column again
// from its own position in the mark: no value of the burst is lost. Swept over how long the column
// stalled, how many columns the port has and whether the mark is taken before the burst was read
// at all or after part of it. Before, the one saved position had passed their time stamps (a file
// emitter killed during such a burst missed 177 of about 950 values of the stalled column).
TEST_F(NativeInPort, ValuesReadApartAfterTheSavedMarkAreReadAgainByTheNextRun) {
    constexpr int64_t STEP = 10 * MS;
    // When the mark is taken and saved: after the burst was stored; after a block of it was read;
    // before the burst (the component's output up to it durable) and saved once the burst was read
    // apart into output not durable yet, or saved once the burst was stored, before its read.
    enum class Mark { AfterStored, AfterPartRead, BeforeSavedAfterRead, BeforeSavedBeforeRead };
    struct Case {
        int64_t stall;
        int columns;
        Mark mark;
        const char* name;
    } cases[] = {{SECOND, 2, Mark::AfterStored, "marked after the burst"},
                 {8 * SECOND, 2, Mark::AfterStored, "marked after the burst"},
                 {8 * SECOND, 2, Mark::AfterPartRead, "marked after part of it was read"},
                 {2 * SECOND, 20, Mark::AfterPartRead, "marked after part of it was read"},
                 {8 * SECOND, 2, Mark::BeforeSavedAfterRead, "marked before it, saved after its read"},
                 {2 * SECOND, 20, Mark::BeforeSavedAfterRead, "marked before it, saved after its read"},
                 {8 * SECOND, 4, Mark::BeforeSavedBeforeRead, "marked before it, saved before its read"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("stalled " + std::to_string(c.stall / MS) + " ms, " + std::to_string(c.columns) + " columns, " +
                     c.name);
        const std::string label = std::to_string(n++);
        auto live = create("burst-live" + label, "bl" + label);
        auto stalled = create("burst-src" + label, "bs" + label);
        auto dest = readerOf("burst-reader" + label, {live, stalled});
        InPortSetting setting;
        setting.delayTime = std::chrono::nanoseconds(200 * MS);
        dest->getInPort(1).setInPortSetting(setting);
        const QuorTime from = base_;
        const int64_t span = 10 * SECOND;
        std::vector<db::Column> onTime;
        for (int i = 0; i + 1 < c.columns; ++i) onTime.push_back(column(*live, "a" + std::to_string(i), DataType::Int32));
        db::Column s = column(*stalled, "s", DataType::Int32);
        std::vector<int64_t> burst;
        for (int64_t t = 0; t < span; t += STEP) {
            int32_t v = 1;
            for (const db::Column& a : onTime) a.insertSingleValue(&v, from + t);
            if (t < span - c.stall)
                s.insertSingleValue(&v, from + t);
            else
                burst.push_back(t);
        }
        QUOR_COMPONENT comp = dest->getHandle();
        QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader(comp, 1, static_cast<quor_time_t>(from.nanoseconds()));
        ASSERT_NE(reader, nullptr);
        quor_time_t end = 0;
        std::vector<int64_t> readBurst;
        const auto take = [&](const QUOR_COLUMN_READ_RESULT& result) {
            const std::vector<int64_t> times = valuesIn(result, from)["s"];
            for (int64_t t : times)
                if (t >= span - c.stall) readBurst.push_back(t);
            end = result.timerange_end;
        };
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader)) take(*result);
        ASSERT_NE(end, 0u);
        const bool before = c.mark == Mark::BeforeSavedAfterRead || c.mark == Mark::BeforeSavedBeforeRead;
        const uint64_t early = before ? quor_continuous_reader_mark(reader, end) : 0;
        // Stored at once, behind the position.
        for (int64_t t : burst) {
            int32_t v = 2;
            s.insertSingleValue(&v, from + t);
        }
        if (c.mark == Mark::AfterPartRead) {
            const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader);
            ASSERT_NE(result, nullptr);
            take(*result);
            ASSERT_FALSE(readBurst.empty()) << "a block of the burst read apart";
        }
        const std::size_t durable = readBurst.size();
        const quor_time_t marked = end;
        if (c.mark == Mark::BeforeSavedAfterRead)
            while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader)) take(*result);
        const uint64_t mark = before ? early : quor_continuous_reader_mark(reader, end);
        ASSERT_NE(mark, 0u);
        ASSERT_TRUE(quor_continuous_reader_save_mark(reader, mark));
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader)) take(*result);
        EXPECT_EQ(readBurst, burst) << "the whole burst read apart in the first run";
        quor_continuous_reader_release(reader);  // killed: what it read after the mark is lost with it

        readBurst.resize(durable);
        reader = quor_inport_continuous_reader(comp, 1, marked + 1);
        ASSERT_NE(reader, nullptr);
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader)) take(*result);
        quor_continuous_reader_release(reader);
        std::sort(readBurst.begin(), readBurst.end());
        EXPECT_EQ(readBurst, burst) << "every value of the burst in durable output or read again";
    }
}

// A source whose clock runs ahead of the core's by more than the in-port's delay is read by its
// own clock while it runs: up to its newest value less the delay, apart from the columns on time,
// which are read by ours; the reads by our clock skip what was read ahead, so every value comes
// once. A stop reads each column to its own end. A mark taken while the column is ahead lists its
// own position, and the next run started after the saved position reads none of it twice. Swept
// over how far ahead and the number of columns. Before, such a column was read only once the
// core's clock came to its time stamps: 120 s ahead, a consumer stopped after 15 s read none of it.
TEST_F(NativeInPort, AColumnAheadOfTheClockIsReadByItsOwnClockWhileItRuns) {
    constexpr int64_t STEP = 2 * MS;
    struct Case {
        int64_t ahead;
        int columns;   // the ahead one among them
        bool resumed;  // stopped by a kill and resumed from the mark, or stopped by the rest read
    } cases[] = {{200 * MS, 2, false},   {2 * SECOND, 4, true},   {5 * SECOND, 2, true},
                 {30 * SECOND, 4, true},  {120 * SECOND, 4, true}, {30 * SECOND, 20, true},
                 {5 * SECOND, 2, false},  {30 * SECOND, 4, false}, {120 * SECOND, 20, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ahead / MS) + " ms ahead, " + std::to_string(c.columns) + " columns" +
                     (c.resumed ? ", resumed" : ", stopped"));
        const std::string label = std::to_string(n++);
        auto live = create("ahead-live" + label, "al" + label);
        auto early = create("ahead-src" + label, "as" + label);
        auto dest = readerOf("ahead-reader" + label, {live, early});
        runAll({live, early});
        // Both sources stored over the last 6 s, the ahead one stamping by its clock, half a
        // second off the reader's windows: its own position comes to lie inside a window handed
        // out in several chunks, and a rest read skips what was read ahead in every one of them.
        const QuorTime now = QuorTime::now();
        const QuorTime from = now - 6 * SECOND;
        std::vector<db::Column> onTime;
        for (int i = 0; i + 1 < c.columns; ++i) onTime.push_back(column(*live, "a" + std::to_string(i), DataType::Int32));
        db::Column e = column(*early, "early", DataType::Int32);
        std::map<std::string, std::vector<int64_t>> wrote;
        for (int64_t t = 0; t <= 6 * SECOND; t += STEP) {
            int32_t v = 1;
            for (std::size_t i = 0; i < onTime.size(); ++i) {
                onTime[i].insertSingleValue(&v, from + t);
                wrote["a" + std::to_string(i)].push_back(t);
            }
            e.insertSingleValue(&v, from + t + c.ahead + 500 * MS);
            wrote["early"].push_back(t + c.ahead + 500 * MS);
        }
        QUOR_COMPONENT comp = dest->getHandle();
        std::map<std::string, std::vector<int64_t>> read;
        quor_time_t end = 0;
        const auto take = [&](const QUOR_COLUMN_READ_RESULT& result) {
            for (auto& [name, times] : valuesIn(result, from)) read[name].insert(read[name].end(), times.begin(), times.end());
            EXPECT_LE(result.timerange_end, static_cast<quor_time_t>(QuorTime::now().nanoseconds()))
                << "a block ends no later than the clock while the reader runs";
            end = result.timerange_end;
        };
        QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader(comp, 1, static_cast<quor_time_t>(from.nanoseconds()));
        ASSERT_NE(reader, nullptr);
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader)) take(*result);
        // Read by its own clock: everything up to its newest value less the delay. Ahead by up
        // to the delay and a second, by ours: everything in the windows the core's clock less
        // the delay has passed, a window (a second) before it at least.
        const bool ownClock = c.ahead + 500 * MS - 3 * SECOND > SECOND;
        const int64_t ownLimit = ownClock ? 6 * SECOND + c.ahead + 500 * MS - 3 * SECOND : 6 * SECOND - 4 * SECOND;
        std::vector<int64_t> due;
        for (int64_t t : wrote["early"])
            if (t <= ownLimit) due.push_back(t);
        std::vector<int64_t> readEarly = read["early"];
        std::sort(readEarly.begin(), readEarly.end());
        // By our clock the reads go on as it moves: at least what was due when they began.
        if (ownClock) {
            EXPECT_EQ(readEarly, due) << readEarly.size() << " of " << due.size() << " read while it runs";
        } else {
            EXPECT_TRUE(std::includes(readEarly.begin(), readEarly.end(), due.begin(), due.end()))
                << readEarly.size() << " of " << due.size() << " read while it runs";
        }

        // The next run resumes from the mark taken after the last block, the ahead column where
        // it stood; the rest read at a stop reads every column to its own end.
        ASSERT_NE(end, 0u);
        if (c.resumed) {
            const uint64_t mark = quor_continuous_reader_mark(reader, end);
            ASSERT_NE(mark, 0u);
            ASSERT_TRUE(quor_continuous_reader_save_mark(reader, mark));
            quor_continuous_reader_release(reader);
            reader = quor_inport_continuous_reader(comp, 1, end + 1);
            ASSERT_NE(reader, nullptr);
        }
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read_rest(reader)) {
            for (auto& [name, times] : valuesIn(*result, from)) read[name].insert(read[name].end(), times.begin(), times.end());
        }
        quor_continuous_reader_release(reader);
        for (auto& [name, times] : read) std::sort(times.begin(), times.end());
        for (const auto& [name, times] : wrote) EXPECT_EQ(read[name], times) << name << ": each value once over both runs";
        for (const auto& source : {live, early}) ASSERT_TRUE(source->stop(true, 20));
    }
}

// A consumer that starts at the core's present and keeps no position (a PLC writer, a collector,
// a serializer without history) reads what is stored from its reader's making on: a source
// stamping ahead of the clock stored values past the start before it, which a run before
// delivered or counted at its stop, and they are not delivered again; everything it stores after
// is, once, by the reads and the rest read. A source ahead by up to a second is taken for one on
// time (its clock a few ticks off ours): what it stamped past the start is read. Swept over how
// far ahead and the number of columns. Before, a PLC writer started again wrote the triggers of a
// source 30 s ahead a second time.
TEST_F(NativeInPort, ALiveReaderDeliversWhatIsStoredFromItsMakingOn) {
    constexpr int64_t STEP = 10 * MS;
    struct Case {
        int64_t ahead;
        int columns;  // the ahead one among them
    } cases[] = {{0, 2}, {500 * MS, 2}, {2 * SECOND, 4}, {30 * SECOND, 2}, {30 * SECOND, 20}};
    const auto takenAsOnTime = [](int64_t ahead) { return ahead <= SECOND; };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ahead / MS) + " ms ahead, " + std::to_string(c.columns) + " columns");
        auto [live, early, dest, onTime, e] = aheadGraph("live", "l", std::to_string(n++), c.columns);
        const QuorTime start = QuorTime::now();
        // The last 2 s by each clock, stored before the reader is made.
        int32_t v = 1;
        std::map<std::string, std::vector<int64_t>> wrote;
        for (int64_t t = -2 * SECOND; t < 0; t += STEP) {
            for (const db::Column& o : onTime) o.insertSingleValue(&v, start + t);
            e.insertSingleValue(&v, start + t + c.ahead);
            if (takenAsOnTime(c.ahead) && t + c.ahead >= 0) wrote["early"].push_back(t + c.ahead);
        }
        QUOR_COMPONENT comp = dest->getHandle();
        QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader_live(comp, 1, static_cast<quor_time_t>(start.nanoseconds()));
        ASSERT_NE(reader, nullptr);
        std::map<std::string, std::vector<int64_t>> read;
        const auto take = [&](const QUOR_COLUMN_READ_RESULT& result) {
            for (auto& [name, times] : valuesIn(result, start)) read[name].insert(read[name].end(), times.begin(), times.end());
        };
        if (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader)) take(*result);
        // The next second by each clock, stored after.
        for (int64_t t = 0; t < SECOND; t += STEP) {
            for (std::size_t i = 0; i < onTime.size(); ++i) {
                onTime[i].insertSingleValue(&v, start + t);
                wrote["a" + std::to_string(i)].push_back(t);
            }
            e.insertSingleValue(&v, start + t + c.ahead);
            wrote["early"].push_back(t + c.ahead);
        }
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader)) take(*result);
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read_rest(reader)) take(*result);
        quor_continuous_reader_release(reader);
        for (auto& [name, times] : read) std::sort(times.begin(), times.end());
        for (const auto& [name, times] : wrote) EXPECT_EQ(read[name], times) << name << ": what was stored after, once";
        for (const auto& source : {live, early}) ASSERT_TRUE(source->stop(true, 20));
    }
}

// What the run's main below reports through: the plug-in's hooks are plain functions.
struct LiveStartRun {
    std::atomic<bool> storedAfterStart{false};
    std::atomic<bool> made{false};
    std::atomic<bool> storedAfterMaking{false};
    std::map<std::string, std::vector<int64_t>> read;  // by data name, absolute time stamps
};
LiveStartRun* liveStartRun = nullptr;

// Makes its live reader once the test stored values after the start's answer, then reads
// everything, the rest read included, once the test stored more.
bool liveStartMain(QUOR_COMPONENT comp, const char*, QUOR_STATUS) {
    LiveStartRun& run = *liveStartRun;
    if (!testing::eventually([&] { return run.storedAfterStart.load(); })) return false;
    QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader_live(comp, 1, quor_timestamp());
    if (reader == nullptr) return false;
    run.made = true;
    const auto take = [&](const QUOR_COLUMN_READ_RESULT& result) {
        for (auto& [name, times] : valuesIn(result, QuorTime(0))) run.read[name].insert(run.read[name].end(), times.begin(), times.end());
    };
    if (!testing::eventually([&] { return run.storedAfterMaking.load(); })) return false;
    while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader)) take(*result);
    while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read_rest(reader)) take(*result);
    quor_continuous_reader_release(reader);
    return true;
}

// A live reader's run starts at the start's answer, not at the reader's making: a source stamping
// ahead of the clock that stores values between the two (the component lists and logs its
// columns first) stored the run's, and they are read; what it stored before the start is not,
// also what the consumer's run before read. Swept over how far ahead and the number of columns. Before, the values stored between the
// answer and the making were taken for a run before's and never delivered (a CSV serializer's
// first 22 values once, under the address sanitizer).
TEST_F(NativeInPort, ALiveReaderReadsWhatASourceAheadStoredSinceTheRunsStart) {
    constexpr int64_t STEP = 10 * MS;
    struct Case {
        int64_t ahead;
        int columns;  // the ahead one among them
    } cases[] = {{2 * SECOND, 2}, {30 * SECOND, 2}, {120 * SECOND, 20}};
    hooks_->main = liveStartMain;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ahead / MS) + " ms ahead, " + std::to_string(c.columns) + " columns");
        auto [live, early, dest, onTime, e] = aheadGraph("runstart", "r", std::to_string(n++), c.columns);
        const QuorTime before = QuorTime::now();
        int32_t v = 1;
        // A run before's: the source's last 2 s by its clock.
        for (int64_t t = -2 * SECOND; t < 0; t += STEP) e.insertSingleValue(&v, before + t + c.ahead);
        // The consumer started twice: the second run's before is the first's.
        for (int64_t second = 0; second < 2; ++second) {
            SCOPED_TRACE("run " + std::to_string(second + 1));
            LiveStartRun run;
            liveStartRun = &run;
            dest->ready().go();
            std::vector<int64_t> wrote;
            const QuorTime from = before + second * SECOND + c.ahead;
            // Half a second by the source's clock between the answer and the making, half after.
            for (int64_t t = 0; t < SECOND / 2; t += STEP) {
                e.insertSingleValue(&v, from + t);
                wrote.push_back((from + t).nanoseconds());
            }
            run.storedAfterStart = true;
            ASSERT_TRUE(testing::eventually([&] { return run.made.load(); }));
            for (int64_t t = SECOND / 2; t < SECOND; t += STEP) {
                e.insertSingleValue(&v, from + t);
                wrote.push_back((from + t).nanoseconds());
                for (const db::Column& o : onTime) o.insertSingleValue(&v, QuorTime::now());
            }
            run.storedAfterMaking = true;
            ASSERT_TRUE(testing::eventually([&] { return dest->getThreadState() == ThreadState::Idle; }));
            dest->stop(true, 20);
            liveStartRun = nullptr;
            std::vector<int64_t>& got = run.read["early"];
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, wrote) << "what the source stored since the start, once";
        }
        for (const auto& source : {live, early}) ASSERT_TRUE(source->stop(true, 20));
    }
}

// A column that stalled stores what it held in one burst stamped behind the reader, a moment
// before the stop or while the rest read runs, beside a column on time: every value the burst
// stored before the rest read began is read, and no value is read twice. Swept over when the
// burst comes, how many values it holds and the number of columns. A value written twice by a
// serializer for a burst stored 0.1-0.2 s before its stop was reported from outside.
TEST_F(NativeInPort, ABurstJustBeforeOrDuringTheStopIsReadOnce) {
    constexpr int64_t STEP = 10 * MS;
    struct Case {
        int64_t before;  // the burst this long before the rest read; -1: while it runs
        int64_t stall;
        int columns;
    } cases[] = {{200 * MS, 2 * SECOND, 2}, {100 * MS, 2 * SECOND, 2}, {0, 2 * SECOND, 2},
                 {-1, 2 * SECOND, 2},       {100 * MS, 8 * SECOND, 4}, {-1, 8 * SECOND, 20}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before / MS) + " ms before the stop, " + std::to_string(c.stall / MS) +
                     " ms stalled, " + std::to_string(c.columns) + " columns");
        const std::string label = std::to_string(n++);
        auto live = create("stopburst-live" + label, "sl" + label);
        auto stalled = create("stopburst-src" + label, "ss" + label);
        auto dest = createNative("stopburst-reader" + label);
        linkInto(dest, {live, stalled});
        runAll({live, stalled});
        InPortSetting setting;
        setting.delayTime = std::chrono::nanoseconds(500 * MS);
        dest->getInPort(1).setInPortSetting(setting);
        const QuorTime now = QuorTime::now();
        const QuorTime from = now - 10 * SECOND;
        std::vector<db::Column> onTime;
        for (int i = 0; i + 1 < c.columns; ++i) onTime.push_back(column(*live, "a" + std::to_string(i), DataType::Int32));
        db::Column s = column(*stalled, "s", DataType::Int32);
        std::map<std::string, std::vector<int64_t>> wrote;
        std::vector<int64_t> burst;
        for (int64_t t = 0; t <= 10 * SECOND; t += STEP) {
            int32_t v = 1;
            for (std::size_t i = 0; i < onTime.size(); ++i) {
                onTime[i].insertSingleValue(&v, from + t);
                wrote["a" + std::to_string(i)].push_back(t);
            }
            if (t < 10 * SECOND - c.stall)
                s.insertSingleValue(&v, from + t);
            else
                burst.push_back(t);
            wrote["s"].push_back(t);
        }
        QUOR_COMPONENT comp = dest->getHandle();
        QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader(comp, 1, static_cast<quor_time_t>(from.nanoseconds()));
        ASSERT_NE(reader, nullptr);
        std::map<std::string, std::vector<int64_t>> read;
        const auto take = [&](const QUOR_COLUMN_READ_RESULT& result) {
            for (auto& [name, times] : valuesIn(result, from)) read[name].insert(read[name].end(), times.begin(), times.end());
        };
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader)) take(*result);
        const auto storeBurst = [&] {
            for (int64_t t : burst) {
                int32_t v = 2;
                s.insertSingleValue(&v, from + t);
            }
        };
        std::thread during;
        if (c.before >= 0) {
            storeBurst();
            std::this_thread::sleep_for(std::chrono::nanoseconds(c.before));
        } else {
            during = std::thread(storeBurst);
        }
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read_rest(reader)) take(*result);
        if (during.joinable()) during.join();
        // What the burst stored while the rest read ran may come in a later run; none twice.
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read_rest(reader)) take(*result);
        quor_continuous_reader_release(reader);
        for (auto& [name, times] : read) std::sort(times.begin(), times.end());
        for (const auto& [name, times] : wrote) {
            const auto again = std::adjacent_find(read[name].begin(), read[name].end());
            EXPECT_TRUE(again == read[name].end()) << name << ": " << (again == read[name].end() ? 0 : *again / MS)
                                                   << " ms read twice";
            if (c.before >= 0 || name != "s") {
                EXPECT_EQ(read[name], times) << name;
            }
        }
        for (const auto& source : {live, stalled}) ASSERT_TRUE(source->stop(true, 20));
    }
}

// A consumer whose in-port reads the ranges of an event column (a triggered reader) stops while
// the source runs on: the rest read takes the last range to its end, its time after included,
// when the stop comes after that end. The event column is stored at its edges alone, and the rest
// was cut at its newest value, the last fall: the time after of the last range was read by no run
// (a triggered reader of the next run sees no state from before its making). Swept over the time
// after and how long after the range's end the consumer stops.
TEST_F(NativeInPort, TheRestReadOfATriggeredReaderTakesTheLastRangeToItsEnd) {
    constexpr int64_t STEP = 10 * MS;
    constexpr int64_t BEFORE = 200 * MS, RISE = 300 * MS, FALL = 500 * MS;
    struct Case {
        int64_t after;
        int64_t stopAfterEnd;
    } cases[] = {{200 * MS, 100 * MS}, {500 * MS, 100 * MS}, {500 * MS, 400 * MS}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("after " + std::to_string(c.after / MS) + " ms, stop " + std::to_string(c.stopAfterEnd / MS) +
                     " ms after the range");
        const std::string label = std::to_string(n++);
        auto source = create("trig-src" + label, "ts" + label);
        auto dest = createNative("trig-dst" + label);
        auto flowlink = framework_->createFlowlink();
        framework_->linkFlowlinkSource(flowlink, source, 1);
        framework_->linkFlowlinkDestination(flowlink, dest, 1);
        db::Column go = column(*source, "go", DataType::Bool);
        db::Column x = column(*source, "x", DataType::Int32);
        InPortSetting setting;
        setting.event =
            InPortEvent{"ts" + label, "go", std::chrono::nanoseconds(BEFORE), std::chrono::nanoseconds(c.after)};
        setting.delayTime = std::chrono::nanoseconds(200 * MS);
        dest->getInPort(1).setInPortSetting(setting);
        source->ready().go();
        source->mainEntered.wait();
        QUOR_COMPONENT comp = dest->getHandle();
        QUOR_CONTINUOUS_READER* reader =
            quor_inport_continuous_reader(comp, 1, static_cast<quor_time_t>(QuorTime::now().nanoseconds()));
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(quor_continuous_reader_read(reader), nullptr);  // makes the trigger reader from now on

        // The source stores a burst reaching past the stop; the states come first.
        const QuorTime from = QuorTime::now();
        const int64_t end = FALL + c.after;
        std::vector<int64_t> inRange;
        for (int64_t t = 0; t < end + SECOND; t += STEP) {
            int32_t v = 1;
            x.insertSingleValue(&v, from + t);
            if (t >= RISE - BEFORE && t < end) inRange.push_back(t);
            if (t == RISE || t == FALL) {
                const uint8_t state = t == RISE ? 1 : 0;
                go.insertSingleValue(&state, from + t);
            }
        }
        while (QuorTime::now() < from + end + c.stopAfterEnd) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<int64_t> read;
        while (const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read_rest(reader)) {
            std::map<std::string, std::vector<int64_t>> seen = valuesIn(*result, from);
            read.insert(read.end(), seen["x"].begin(), seen["x"].end());
        }
        quor_continuous_reader_release(reader);
        ASSERT_TRUE(source->stop(true, 20));
        EXPECT_EQ(read, inRange);
    }
}

TEST_F(NativeInPort, ContinuousReadsFollowTheColumnList) {
    db::Column a = column(*source_, "a", DataType::Int32);
    fill(a, 100 * MS, 2 * SECOND, 100 * MS);
    // Windows are handed out once the reader sees past them.
    source_->getOutPort(1).registerConfirmedTime(base_ + 4 * SECOND);
    QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader(comp_, 1, static_cast<quor_time_t>(base_.nanoseconds()));
    ASSERT_NE(reader, nullptr);

    std::vector<int64_t> seen;
    const QUOR_COLUMN_READ_RESULT* result = nullptr;
    while (seen.size() < 19) {
        result = readSome(reader);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->event_id, 0u);
        ASSERT_EQ(result->incolumn_list, quor_inport_get_column_list(comp_, 1));
        ASSERT_EQ(result->incolumn_list->column_count, 1);
        auto got = valuesIn(*result, base_);
        seen.insert(seen.end(), got["a"].begin(), got["a"].end());
    }
    std::vector<int64_t> expected;
    for (int64_t t = 100 * MS; t < 2 * SECOND; t += 100 * MS) expected.push_back(t);
    EXPECT_EQ(seen, expected);
    quor_time_t firstListTime = result->incolumn_list->updated_at;

    // A new flowlink adds a column: the next result's list has it, with a later time.
    auto other = create("src2", "t");
    link(other, 1, 1);
    db::Column b = column(*other, "b", DataType::Int32);
    fill(b, 5 * SECOND, 6 * SECOND, 500 * MS);
    fill(a, 5 * SECOND, 6 * SECOND, 500 * MS);
    source_->getOutPort(1).registerConfirmedTime(base_ + 9 * SECOND);
    other->getOutPort(1).registerConfirmedTime(base_ + 9 * SECOND);
    std::map<std::string, std::vector<int64_t>> later;
    while (later["b"].size() < 2 && (result = readSome(reader)) != nullptr)
        for (auto& [name, times] : valuesIn(*result, base_)) later[name].insert(later[name].end(), times.begin(), times.end());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->incolumn_list->column_count, 2);
    EXPECT_GT(result->incolumn_list->updated_at, firstListTime);
    EXPECT_EQ(later["a"], (std::vector<int64_t>{5 * SECOND, 5500 * MS}));
    EXPECT_EQ(later["b"], (std::vector<int64_t>{5 * SECOND, 5500 * MS}));
    quor_continuous_reader_release(reader);
}

TEST_F(NativeInPort, TimeRangeReaders) {
    db::Column a = column(*source_, "a", DataType::Int32);
    fill(a, 0, 3 * SECOND, 250 * MS);
    quor_time_t begin = static_cast<quor_time_t>(base_.nanoseconds());

    QUOR_TIMERANGE_READER* none = quor_inport_timerange_reader(comp_, nullptr, begin, begin);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(quor_timerange_reader_read(none), nullptr);
    quor_timerange_reader_release(none);

    // All columns of in-port 1 over [1 s, 2 s).
    QUOR_TIMERANGE_READER* all = quor_inport_timerange_reader(comp_, nullptr, begin + SECOND, begin + 2 * SECOND);
    ASSERT_NE(all, nullptr);
    std::vector<int64_t> seen;
    while (const QUOR_COLUMN_READ_RESULT* result = quor_timerange_reader_read(all)) {
        EXPECT_EQ(result->event_id, 0u);
        EXPECT_EQ(result->statistics_record, nullptr);
        EXPECT_FALSE(result->is_continued);
        ASSERT_EQ(result->incolumn_list->column_count, 1);
        auto got = valuesIn(*result, base_);
        seen.insert(seen.end(), got["a"].begin(), got["a"].end());
    }
    EXPECT_EQ(seen, (std::vector<int64_t>{SECOND, 1250 * MS, 1500 * MS, 1750 * MS}));
    quor_timerange_reader_release(all);

    // One in-column of in-port 2: read alone, under in-port 1's list time.
    auto other = create("src2", "t");
    link(other, 1, 2);
    db::Column b = column(*other, "b", DataType::Int32);
    fill(b, 0, SECOND, 500 * MS);
    const QUOR_INCOLUMN& inB = entryNamed(2, "b");
    QUOR_TIMERANGE_READER* one = quor_inport_timerange_reader(comp_, &inB, begin, begin + SECOND);
    ASSERT_NE(one, nullptr);
    seen.clear();
    while (const QUOR_COLUMN_READ_RESULT* result = quor_timerange_reader_read(one)) {
        ASSERT_EQ(result->incolumn_list->column_count, 1);
        EXPECT_EQ(result->incolumn_list->incolumns, &inB);
        EXPECT_EQ(result->incolumn_list->updated_at, quor_inport_get_column_list(comp_, 1)->updated_at);
        auto got = valuesIn(*result, base_);
        seen.insert(seen.end(), got["b"].begin(), got["b"].end());
    }
    EXPECT_EQ(seen, (std::vector<int64_t>{0, 500 * MS}));
    quor_timerange_reader_release(one);
}

TEST_F(NativeInPort, LastValues) {
    db::Column a = column(*source_, "a", DataType::Int32);
    QUOR_INCOLUMN inA = entryNamed(1, "a");  // a copy, so that the test owns its last_data
    quor_time_t ts = 1;
    void* data = &ts;
    size_t size = 1;
    ASSERT_TRUE(quor_incolumn_get_last_value(&inA, &ts, &data, &size));
    EXPECT_EQ(ts, 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);

    fill(a, 0, SECOND, 500 * MS);
    ASSERT_TRUE(quor_incolumn_get_last_value(&inA, &ts, &data, &size));
    EXPECT_EQ(static_cast<int64_t>(ts), (base_ + 500 * MS).nanoseconds());
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(*static_cast<int32_t*>(data), 500);
    void* first = data;
    ASSERT_TRUE(quor_incolumn_get_last_value(&inA, &ts, &data, &size));
    EXPECT_NE(data, first);  // a new block; the first was freed
    EXPECT_EQ(inA.last_data, data);
    std::free(inA.last_data);

    // A statistic in-column has no last value; the last API error stays.
    quor_inport_get_column_list(comp_, 9);
    QUOR_INCOLUMN stat = entryNamed(1, "a");
    stat.stat_type = QUOR_AGGREGATION_STAT_TYPE_BASICMAX;
    EXPECT_FALSE(quor_incolumn_get_last_value(&stat, &ts, &data, &size));
    EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::FW_PORT_NO_OUT_RANGE));
}

int countWindowCalls(int, const uint64_t*, int32_t, const void*, int32_t, const struct sdstat*, int32_t, void*,
                     int32_t, const void*) {
    return 1;
}

TEST_F(NativeInPort, EngineWindowsOnInColumns) {
    column(*source_, "a", DataType::Int32);
    const QUOR_INCOLUMN& inA = entryNamed(1, "a");
    ASSERT_TRUE(quor_incolumn_set_dbwindow(&inA, "w", 2, "WIN_COUNT=2;", countWindowCalls, nullptr));
    EXPECT_TRUE(quor_incolumn_has_dbwindow(&inA, "w"));
    EXPECT_FALSE(quor_incolumn_has_dbwindow(&inA, "x"));
    quor_incolumn_unset_dbwindow(&inA, "w");
    EXPECT_FALSE(quor_incolumn_has_dbwindow(&inA, "w"));
    quor_incolumn_unset_dbwindow(&inA, "w");  // logged only

    EXPECT_FALSE(quor_incolumn_set_dbwindow(&inA, "bad", 99, "", countWindowCalls, nullptr));
    EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::DB_SET_WIN_FAILURE));
}

std::vector<char> recordBytes(const QuorStatusImpl& record) {
    std::vector<uint8_t> out;
    record.serialize(out, 0);
    return std::vector<char>(out.begin(), out.end());
}

QuorError errorWith(uint8_t index, int parameters) {
    QuorError e;
    e.index = index;
    for (int i = 0; i < parameters; ++i) e.parameters.emplace_back(static_cast<int64_t>(i));
    return e;
}

TEST_F(NativeInPort, StatusValuesDecoded) {
    // A native source, whose error types name the errors.
    auto source = createNative("nsrc");
    link(source, 1, 2);
    source->getOutPort(1).createColumn("st", static_cast<uint8_t>(DataType::ComponentStatus), 0, {});
    const QUOR_INCOLUMN& in = entryNamed(2, "st");

    QuorStatusImpl unspecified;
    unspecified.instanceStatus = 1;
    unspecified.errors.push_back(QuorError::makeUnspecifiedError(QuorException(ErrorId::FW_OUT_PORT_NO_OUT_RANGE, 9)));
    QuorStatusImpl named;
    named.instanceStatus = 3;
    named.errors.push_back(errorWith(1, 2));
    named.errors.push_back(errorWith(0, 8));
    QUOR_COMP_STATUS* status = QUOR_RECORD_GET_STATUS(&in, "\0\0", 2);
    ASSERT_NE(status, nullptr);
    EXPECT_STREQ(status->status, "Standby");
    EXPECT_EQ(status->error_count, 0);
    QUOR_COMP_STATUS_RELEASE(status);

    std::vector<char> bytes = recordBytes(unspecified);
    status = QUOR_RECORD_GET_STATUS(&in, bytes.data(), bytes.size());
    ASSERT_NE(status, nullptr);
    EXPECT_STREQ(status->status, "Running");
    ASSERT_EQ(status->error_count, 1);
    EXPECT_STREQ(status->errors[0].name, "None");
    ASSERT_EQ(status->errors[0].param_count, 4);
    EXPECT_EQ(status->errors[0].params[0].type, _QUOR_ERROR_PARAM_TYPE_U64);
    EXPECT_EQ(status->errors[0].params[0].u64, 0x03000009u);
    EXPECT_EQ(status->errors[0].params[1].type, _QUOR_ERROR_PARAM_TYPE_I64);
    EXPECT_EQ(status->errors[0].params[3].type, _QUOR_ERROR_PARAM_TYPE_STR);
    EXPECT_STREQ(status->errors[0].params[3].str, "out port no out of range");
    QUOR_COMP_STATUS_RELEASE(status);

    bytes = recordBytes(named);
    status = QUOR_RECORD_GET_STATUS(&in, bytes.data(), bytes.size());
    ASSERT_NE(status, nullptr);
    EXPECT_STREQ(status->status, "Error");
    ASSERT_EQ(status->error_count, 2);
    EXPECT_STREQ(status->errors[0].name, "BAD_INPUT");
    EXPECT_EQ(status->errors[0].param_count, 2);
    EXPECT_STREQ(status->errors[1].name, "NO_MEMORY");
    EXPECT_EQ(status->errors[1].param_count, 7);  // the eighth has no slot
    EXPECT_EQ(status->errors[1].params[6].i64, 6);
    QUOR_COMP_STATUS_RELEASE(status);
    QUOR_COMP_STATUS_RELEASE(nullptr);

    // Cut values do not decode: null and 93.
    EXPECT_EQ(QUOR_RECORD_GET_STATUS(&in, bytes.data(), bytes.size() - 1), nullptr);
    EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::FW_DESERIALIZING_STATUS_BINARY_FIALED));

    // Without a live source the status is decoded, its errors are not named.
    framework_->deleteComponentInstance(FrameworkId("nsrc"));
    status = QUOR_RECORD_GET_STATUS(&in, bytes.data(), bytes.size());
    ASSERT_NE(status, nullptr);
    EXPECT_STREQ(status->status, "Error");
    EXPECT_EQ(status->error_count, 0);
    EXPECT_EQ(status->errors, nullptr);
    QUOR_COMP_STATUS_RELEASE(status);
}

TEST_F(NativeInPort, FileReferencesAndTheirContent) {
    EXPECT_EQ(QUOR_RECORD_GET_FILE_INFO("FILE\0/x\0" "1\0", 9).file_path, nullptr);
    EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::DB_INVALID_FILE_TYPE_DATA));

    // A file stored through the interface.
    QUOR_OUTCOLUMN col = quor_outport_create_column(comp_, 1, "f", QUOR_DATA_TYPE{QUOR_TYPE_FILE, 0},
                                                    QUOR_COLUMN_OPTIONS{column_type_low, 0, 0, 0, 0});
    ASSERT_NE(col, nullptr);
    QUOR_FILE* file = quor_outcolumn_open_file(col);
    ASSERT_NE(file, nullptr);
    std::fputs("xyz", file->fp);
    ASSERT_TRUE(quor_outcolumn_insert_file(file, 0, nullptr));
    db::ColumnValueList last = ComponentInstanceC::fromOutColumn(col)->column.getLastValue();
    ASSERT_EQ(last.values.size(), 1u);
    const char* value = static_cast<const char*>(last.values[0].data);
    size_t valueSize = last.values[0].size;

    // On a thread bound to no instance nothing is opened.
    QUOR_FILE_INFO info = QUOR_RECORD_GET_FILE_INFO_WITH_CONTENT(value, valueSize);
    ASSERT_NE(info.file_path, nullptr);
    EXPECT_EQ(info.content, nullptr);
    EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::FW_NOT_LOAD_FILE_FILE_TYPE_COLUMN));

    quor_set_current_thread_context(comp_);
    info = QUOR_RECORD_GET_FILE_INFO_WITH_CONTENT(value, valueSize);
    ASSERT_NE(info.content, nullptr);
    EXPECT_STREQ(info.content, "xyz");
    EXPECT_EQ(info.file_size, 3u);
    std::free(info.content);

    // References a stored value may carry but the store must not open.
    std::string stored = info.file_path;
    struct Case {
        const char* label;
        std::string path;
        uint64_t size;
        ErrorId expected;
    } cases[] = {
        {"outside the directory", "/etc/hostname", 1, ErrorId::FW_NOT_LOAD_FILE_FILE_TYPE_COLUMN},
        {"climbing out", (database_->fileStore().directory() / "../db").string(), 1,
         ErrorId::FW_NOT_LOAD_FILE_FILE_TYPE_COLUMN},
        {"missing", (database_->fileStore().directory() / "1_N_1_1").string(), 1,
         ErrorId::FW_NOT_LOAD_FILE_FILE_TYPE_COLUMN},
        {"shorter than its size", stored, 100, ErrorId::FW_UNKNOWN_API_ERROR},
        {"size beyond memory", stored, UINT64_MAX, ErrorId::CORE_NO_MEMORY},
    };
    for (const Case& c : cases) {
        // A stored value ends with the text's terminator.
        std::string reference = db::FileTypeData(c.path, c.size, "", "", QuorTime(0), QuorTime(0)).serialize();
        reference.push_back('\0');
        info = QUOR_RECORD_GET_FILE_INFO_WITH_CONTENT(reference.data(), reference.size());
        ASSERT_NE(info.file_path, nullptr) << c.label;
        EXPECT_EQ(info.content, nullptr) << c.label;
        EXPECT_EQ(quor_get_api_error().code, codeOf(c.expected)) << c.label;
    }

    // The same store opens a reference for a component that reads the file itself, and
    // nothing else: a descriptor, or -1 with the errno of the refusal.
    int fd = quor_stored_file_open(stored.c_str());
    ASSERT_GE(fd, 0);
    char bytes[8] = {};
    EXPECT_EQ(::read(fd, bytes, sizeof bytes), 3);
    ::close(fd);
    struct Refused {
        const char* label;
        std::string path;
        int error;
    } refused[] = {
        {"outside the directory", "/etc/hostname", EACCES},
        {"climbing out", (database_->fileStore().directory() / "../db").string(), EACCES},
        {"missing", (database_->fileStore().directory() / "1_N_1_1").string(), ENOENT},
        {"the directory itself", database_->fileStore().directory().string(), EACCES},
    };
    for (const Refused& c : refused) {
        EXPECT_EQ(quor_stored_file_open(c.path.c_str()), -1) << c.label;
        EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::FW_NOT_LOAD_FILE_FILE_TYPE_COLUMN)) << c.label;
        EXPECT_EQ(quor_get_api_error().system_errno, c.error) << c.label;
    }
    EXPECT_EQ(quor_stored_file_open(nullptr), -1);
    CURRENT_COMPONENT.reset();
    EXPECT_EQ(quor_stored_file_open(stored.c_str()), -1);
    EXPECT_EQ(quor_get_api_error().system_errno, EACCES);
}

}  // namespace
}  // namespace quor::core::fw
