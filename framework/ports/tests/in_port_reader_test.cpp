// In-port readers on a real database: reads bounded by the confirmed time, a column list change
// between two reads, a column that leaves the list, paused readers, the trigger manager's ranges, and a triggered reader that
// reads only around an event.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "component_in_port.h"
#include "flowlink.h"
#include "framework_column_info.h"
#include "in_port_reader.h"
#include "logging.h"
#include "repeated_line.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using db::DataType;
using testing::FrameworkTest;
using time::QuorTime;

constexpr int64_t MS = 1'000'000;
constexpr int64_t SECOND = 1'000 * MS;

class Reader : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        linkSourceIntoDestination("src", "s", "dst", "d");
        // A second boundary a minute ago: every window read is complete by the wall clock.
        base_ = QuorTime((QuorTime::now().nanoseconds() / SECOND - 60) * SECOND);
    }
    // A new source and destination (names and instance ids given), the source linked into it.
    void linkSourceIntoDestination(const std::string& source, const std::string& sourceId,
                                   const std::string& destination, const std::string& destinationId) {
        src_ = create(source, sourceId);
        dest_ = create(destination, destinationId);
        auto flowlink = framework_->createFlowlink();
        framework_->linkFlowlinkSource(flowlink, src_, 1);
        framework_->linkFlowlinkDestination(flowlink, dest_, 1);
    }
    db::Column column(const std::string& name, DataType type) {
        return src_->getOutPort(1).createColumn(name, static_cast<uint8_t>(type), 0, {});
    }
    // A source, a destination and a second source linked into it, named by the prefix and the
    // label (instance ids by the id prefix): the second source is returned.
    std::shared_ptr<testing::TestInstance> twoSourcesIntoOne(const std::string& prefix, const std::string& idPrefix,
                                                             const std::string& second, const std::string& label) {
        src_ = create(prefix + "-src-" + label, idPrefix + "s" + label);
        dest_ = create(prefix + "-dst-" + label, idPrefix + "d" + label);
        auto other = create(prefix + "-" + second + "-" + label, idPrefix + second.substr(0, 1) + label);
        for (const auto& source : {src_, other}) {
            auto flowlink = framework_->createFlowlink();
            framework_->linkFlowlinkSource(flowlink, source, 1);
            framework_->linkFlowlinkDestination(flowlink, dest_, 1);
        }
        return other;
    }
    // Values of the column at base + from, + step, ... before base + to.
    void fill(const db::Column& c, int64_t from, int64_t to, int64_t step) const {
        QuorTime base = base_;
        for (int64_t t = from; t < to; t += step) {
            double v = static_cast<double>(t / MS);
            c.insertSingleValue(&v, base + t);
        }
    }
    void confirm(int64_t offset) { src_->getOutPort(1).registerConfirmedTime(base_ + offset); }
    // The destination's in-port read with this delay and tumbling window, its run begun now.
    ComponentInPort& readEvery(int64_t delay, int64_t window) {
        ComponentInPort& port = dest_->getInPort(1);
        InPortSetting setting;
        setting.delayTime = std::chrono::nanoseconds(delay);
        setting.window = db::TumblingWindow{std::chrono::nanoseconds(window)};
        port.setInPortSetting(setting);
        port.setRunStart(QuorTime::now());
        return port;
    }
    // Value times (offsets from base) per output data name over every chunk read until read
    // says false; the event numbers of the chunks with records.
    struct Seen {
        std::map<std::string, std::vector<int64_t>> times;
        std::set<uint64_t> events;
        int emptyChunks = 0;
    };
    Seen drain(InPortReader& reader, QuorTime until = QuorTime(0)) {
        Seen seen;
        InPortReaderData data;
        for (int n = 0; n < 1000 && reader.read(data, until); n++) take(reader, data, seen);
        return seen;
    }
    // Adds what one chunk read holds to seen.
    void take(InPortReader& reader, const InPortReaderData& data, Seen& seen) const {
        if (data.size == 0) seen.emptyChunks++;
        db::RecordWalker walker(data);
        db::RecordView r;
        while (walker.next(r) == db::RecordWalkStatus::Ok) {
            for (uint32_t k = 0; k < r.dataCount; k++) {
                db::RecordEntryView e{};
                EXPECT_EQ(r.entry(k, e), db::RecordWalkStatus::Ok);
                if (e.data == nullptr || e.header.dataSize == 0) continue;
                const db::Column& c = reader.getColumns().at(e.header.index);
                seen.times[frameworkInfo(c)->dataName()].push_back(static_cast<int64_t>(e.header.timestamp) -
                                                                   base_.nanoseconds());
                seen.events.insert(data.eventNumber);
            }
        }
    }
    static std::vector<int64_t> range(int64_t from, int64_t to, int64_t step) {
        std::vector<int64_t> out;
        for (int64_t t = from; t < to; t += step) out.push_back(t);
        return out;
    }
    // The values of wrote that got lacks and those it has beyond them (both sorted), as runs of
    // milliseconds: what a failure of the two compared names.
    static std::string difference(const std::vector<int64_t>& got, const std::vector<int64_t>& wrote) {
        const auto runs = [](const std::vector<int64_t>& values) {
            std::ostringstream text;
            for (std::size_t i = 0; i < values.size();) {
                std::size_t j = i;
                while (j + 1 < values.size() && values[j + 1] - values[j] <= 5 * MS) ++j;
                text << " " << values[i] / MS;
                if (j > i) text << ".." << values[j] / MS;
                text << " ms (" << j - i + 1 << ")";
                i = j + 1;
            }
            return text.str();
        };
        std::vector<int64_t> missing, extra;
        std::set_difference(wrote.begin(), wrote.end(), got.begin(), got.end(), std::back_inserter(missing));
        std::set_difference(got.begin(), got.end(), wrote.begin(), wrote.end(), std::back_inserter(extra));
        return "missing:" + runs(missing) + "; extra:" + runs(extra);
    }

    std::shared_ptr<testing::TestInstance> src_, dest_;
    QuorTime base_;
};

// A writer that holds its confirmed time back holds the reader back; once confirmed, every
// value arrives exactly once.
TEST_F(Reader, NeverPastTheConfirmedTime) {
    db::Column x = column("x", DataType::Double);
    fill(x, 0, 5 * SECOND, 100 * MS);
    confirm(2 * SECOND);
    ComponentInPort& port = dest_->getInPort(1);
    auto reader = port.getInPortReader(base_, 0);
    Seen first = drain(*reader);
    // A window is handed out once the reader knows it complete: some values, none at or past
    // the confirmed time.
    ASSERT_FALSE(first.times["x"].empty());
    EXPECT_LT(first.times["x"].back(), 2 * SECOND);
    EXPECT_LT(port.getPreviousReadTime(), base_ + 2 * SECOND);
    EXPECT_EQ(port.getPreviousReadTime(), base_ + (first.times["x"].back() / SECOND + 1) * SECOND - 1);

    confirm(10 * SECOND);
    Seen rest = drain(*reader);
    std::vector<int64_t> all = first.times["x"];
    all.insert(all.end(), rest.times["x"].begin(), rest.times["x"].end());
    EXPECT_EQ(all, range(0, 5 * SECOND, 100 * MS));
    EXPECT_EQ(rest.events, (std::set<uint64_t>{0}));
    // An until past the confirmed time is read up to, as asked.
    EXPECT_FALSE(reader->read(*std::make_unique<InPortReaderData>(), base_ + 10 * SECOND));
}

// A column added between two reads: the second read already has it, with its output name, and
// goes on where the first stopped (no value read twice, none skipped).
TEST_F(Reader, ColumnListChangeFollowedFromThePosition) {
    db::Column x = column("x", DataType::Double);
    // A value at the last nanosecond of every window: a reader reopened at the end of the
    // window it delivered last would read that one again.
    std::vector<int64_t> expected;
    for (int64_t t = 0; t < 3 * SECOND; t += 250 * MS) {
        expected.push_back(t);
        if ((t + 250 * MS) % SECOND == 0) expected.push_back(t + 250 * MS - 1);
    }
    for (int64_t t : expected) {
        double v = static_cast<double>(t);
        x.insertSingleValue(&v, base_ + t);
    }
    confirm(2 * SECOND);
    ComponentInPort& port = dest_->getInPort(1);
    InPortSetting setting;
    setting.columnOrderOutput.specifiedColumns = {{"s", "y", "why"}};
    port.setInPortSetting(setting);
    auto reader = port.getInPortReader(base_, 0);
    Seen first = drain(*reader);
    ASSERT_FALSE(first.times["x"].empty());
    QuorTime firstColumns = reader->getColumnsUpdateTime();
    ASSERT_EQ(reader->getColumns().size(), 1u);

    db::Column y = column("y", DataType::Double);
    fill(y, 2 * SECOND, 3 * SECOND, 500 * MS);
    confirm(4 * SECOND);
    Seen second = drain(*reader);
    EXPECT_GT(reader->getColumnsUpdateTime(), firstColumns);
    ASSERT_EQ(reader->getColumns().size(), 2u);
    EXPECT_EQ(reader->getColumnOutputNames(), (std::vector<std::string>{"why", ""}));
    std::vector<int64_t> all = first.times["x"];
    all.insert(all.end(), second.times["x"].begin(), second.times["x"].end());
    EXPECT_EQ(all, expected);
    EXPECT_EQ(second.times["y"], range(2 * SECOND, 3 * SECOND, 500 * MS));
}

// A reader started before its source (a graph made again after a restart, readers first) has
// no column yet: it stays where it started, and the column its source makes later is read from
// there, the values stored before the source made it again included (a source that confirms
// its time, and one that confirms none); those stamped before the reader's start, stored after
// its making, are owed too (a source stamping behind the core's clock) and read apart.
TEST_F(Reader, AReaderWithoutColumnsStaysWhereItStarted) {
    for (bool confirms : {true, false}) {
        SCOPED_TRACE(confirms ? "source confirms" : "source confirms nothing");
        const std::string label = confirms ? "c" : "n";
        linkSourceIntoDestination("early-src-" + label, "es" + label, "early-dst-" + label, "ed" + label);
        if (confirms) confirm(30 * SECOND);
        auto reader = dest_->getInPort(1).getInPortReader(base_ + SECOND, 0);
        for (int i = 0; i < 3; i++) EXPECT_TRUE(drain(*reader).times.empty());

        db::Column x = column("x", DataType::Double);
        fill(x, 0, 3 * SECOND, 500 * MS);
        std::vector<int64_t> got = drain(*reader).times["x"];
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, range(0, 3 * SECOND, 500 * MS));
    }
}

// A graph made again after a core restart, readers first, the reader resumed from its saved
// position: its source's column (the same engine column, with what the source stored before the
// restart) comes only when the source starts again, and whether or not another source's quiet
// column moved the reader's position on meanwhile, the column is read from that saved position:
// the old run's values stamped from there and the new run's, each once. With a quiet column
// beside it, the old run's values past the saved position were never read (a CSV serializer fed
// by an Event Trigger lost the last 1.2 s a source before every kill -9).
TEST_F(Reader, AColumnMetAfterARestartIsReadFromTheReadersStart) {
    struct Case {
        const char* name;
        bool quietColumn;  // another source, started before y's, with a column storing nothing
        int64_t start;     // the saved position; the old run holds 0 to 4 s
    } cases[] = {
        {"quiet column, start inside the old run", true, 2 * SECOND},
        {"quiet column, start at the old run's first value", true, 0},
        {"quiet column, start after the old run", true, 5 * SECOND},
        {"no other column, start inside the old run", false, 2 * SECOND},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string label = std::to_string(n++);
        // The core's earlier run: the source stored 0 to 4 s, then the core was killed.
        const std::string sourceId = "rs" + label;
        auto before = create(sourceId, "restart-src-" + label);
        db::Column y = before->getOutPort(1).createColumn("y", static_cast<uint8_t>(DataType::Double), 0, {});
        fill(y, 0, 4 * SECOND, 100 * MS);
        framework_->deleteComponentInstance(FrameworkId(sourceId));

        // Made again: the reader first, beside a quiet source, then the source.
        auto quiet = twoSourcesIntoOne("restart", "rq", "quiet", label);
        if (c.quietColumn)
            quiet->getOutPort(1).createColumn("row", static_cast<uint8_t>(DataType::Bool), 0, {});
        auto source = create(sourceId, "restart-src-" + label);
        auto flowlink = framework_->createFlowlink();
        framework_->linkFlowlinkSource(flowlink, source, 1);
        framework_->linkFlowlinkDestination(flowlink, dest_, 1);
        dest_->getInPort(1).setRunStart(QuorTime::now());
        auto reader = dest_->getInPort(1).getInPortReader(base_ + c.start, 0);
        Seen first = drain(*reader);
        EXPECT_TRUE(first.times["y"].empty());

        db::Column again = source->getOutPort(1).createColumn("y", static_cast<uint8_t>(DataType::Double), 0, {});
        ASSERT_EQ(again.columnId(), y.columnId());
        fill(again, 20 * SECOND, 21 * SECOND, 100 * MS);
        std::vector<int64_t> got = drain(*reader).times["y"];
        const std::vector<int64_t> more = drain(*reader, QuorTime::now() + SECOND).times["y"];
        got.insert(got.end(), more.begin(), more.end());
        std::sort(got.begin(), got.end());
        std::vector<int64_t> due = range(c.start, 4 * SECOND, 100 * MS);
        const std::vector<int64_t> next = range(20 * SECOND, 21 * SECOND, 100 * MS);
        due.insert(due.end(), next.begin(), next.end());
        EXPECT_EQ(got, due);
        EXPECT_EQ(reader->valuesPassed(), 0u);
    }
}

// A column that comes empty while another column moved the reader on, and stores values stamped
// from before the reader's start to past it (a source started after its reader, stamping behind
// the clock) after the reader queued it and before it read it apart (here: another column's late
// values read apart first, by a thread's timing elsewhere): all it stored is owed, read once. The
// range from the reader's start was read first and what was read apart last is where the column's
// next range begins, so the values stamped before the start, told by the inserts, were passed
// over without a count (seen under the thread sanitizer).
TEST_F(Reader, AColumnThatCameEmptyIsReadFromItsFirstValueAlsoBeforeTheReadersStart) {
    for (const int64_t firstY : {5 * SECOND, 10 * SECOND, 15 * SECOND}) {
        SCOPED_TRACE("first value at " + std::to_string(firstY / SECOND) + " s, the reader started at 10 s");
        const std::string label = std::to_string(firstY / SECOND);
        auto other = twoSourcesIntoOne("empty", "e", "late", label);
        db::Column x = column("x", DataType::Double);
        db::Column z = column("z", DataType::Double);
        fill(x, 0, 30 * SECOND, 100 * MS);
        confirm(30 * SECOND);
        dest_->getInPort(1).setRunStart(QuorTime::now());
        auto reader = dest_->getInPort(1).getInPortReader(base_ + 10 * SECOND, 0);
        // x moves the reader on, past y's values to come.
        EXPECT_GE(drain(*reader).times["x"].size(), 150u);

        // z stores late, and y comes empty: the next read reads z's values apart and returns.
        fill(z, 20 * SECOND, 21 * SECOND, 100 * MS);
        db::Column y = other->getOutPort(1).createColumn("y", static_cast<uint8_t>(DataType::Double), 0, {});
        ASSERT_LT(z.columnId(), y.columnId());
        InPortReaderData data;
        ASSERT_TRUE(reader->read(data, QuorTime(0)));
        QuorTime base = base_;
        for (int64_t t = firstY; t < 25 * SECOND; t += 100 * MS) {
            double v = static_cast<double>(t / MS);
            y.insertSingleValue(&v, base + t);
        }
        std::vector<int64_t> got = drain(*reader).times["y"];
        const std::vector<int64_t> more = drain(*reader, QuorTime::now() + SECOND).times["y"];
        got.insert(got.end(), more.begin(), more.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, range(firstY, 25 * SECOND, 100 * MS));
        EXPECT_EQ(reader->valuesPassed(), 0u);
    }
}

// A column new in the list whose values lie behind the reader's position (a source started after
// its reader, stamping behind the clock): a reader of raw values reads them apart; one whose
// in-port aggregates the column into statistics cannot (the windows they belong to were read),
// and counts every value the raw reader would have read as passed over. It counted none: a
// compute collector under such a port passed over 519,747 values of a burst stamped up to
// 1,300 s behind without a word in its log or status. Swept: the column's first value before,
// at and after the reader's start; the column holding its values when the reader takes it, or
// coming empty and storing them after.
TEST_F(Reader, AnAggregatingReaderCountsANewColumnsValuesBehindItsPosition) {
    int n = 0;
    for (const bool filledBefore : {true, false})
    for (const int64_t firstY : {5 * SECOND, 10 * SECOND, 15 * SECOND}) {
        std::map<bool, uint64_t> read, passed;
        for (const bool aggregated : {false, true}) {
            SCOPED_TRACE("first value at " + std::to_string(firstY / SECOND) + " s, the reader started at 10 s" +
                         (filledBefore ? ", stored before the reader took the column" : ", stored after") +
                         (aggregated ? ", mean of each second" : ", raw values"));
            const std::string label = std::to_string(n++);
            auto other = twoSourcesIntoOne("aggregated", "ag", "new", label);
            InPortSetting setting;
            if (aggregated)
                setting.columnDataSpecs.push_back(
                    {{TargetSourcePattern(".*", ".*", db::DataTypeBitSet::FULL)},
                     db::ColumnDataSpec{true, db::AggregationStatTypeBitSet{db::AggregationStatType::Mean}}});
            ComponentInPort& port = dest_->getInPort(1);
            port.setInPortSetting(setting);
            db::Column x = column("x", DataType::Double);
            fill(x, 0, 30 * SECOND, 100 * MS);
            confirm(30 * SECOND);
            port.setRunStart(QuorTime::now());
            auto reader = port.getInPortReader(base_ + 10 * SECOND, 0);
            drain(*reader);
            // Past every value y stores.
            ASSERT_GE(dynamic_cast<InPortNormalReader&>(*reader).position(), base_ + 25 * SECOND);

            db::Column y = other->getOutPort(1).createColumn("y", static_cast<uint8_t>(DataType::Double), 0, {});
            const auto store = [&] {
                QuorTime base = base_;
                for (int64_t t = firstY; t < 25 * SECOND; t += 100 * MS) {
                    double v = static_cast<double>(t / MS);
                    y.insertSingleValue(&v, base + t);
                }
            };
            if (filledBefore) store();
            Seen seen = drain(*reader);
            if (!filledBefore) {
                store();
                const Seen more = drain(*reader);
                for (const auto& [name, times] : more.times)
                    seen.times[name].insert(seen.times[name].end(), times.begin(), times.end());
            }
            read[aggregated] = seen.times["y"].size();
            passed[aggregated] = reader->valuesPassed();
        }
        EXPECT_GT(read[false], 0u);
        EXPECT_EQ(passed[false], 0u);
        EXPECT_EQ(read[true], 0u);
        EXPECT_EQ(passed[true], read[false]) << "every value the raw reader read, counted by the aggregating one";
    }
}

// A reader closed while a column's values behind its position still wait to be read apart (a
// compute collector ended in Error at a burst's first values): what it still had to read is
// counted as it closes, none of what it read. A range from a column's arrival has no count until
// it is read, and was dropped without one: a collector ended by a division by zero 400 values
// into a burst of 520,000 passed the rest over without a word in its log or status; a range the
// inserts told was counted whole, the values read of it included. Swept: the column new in the
// list or listed before and told by the inserts; its first value before and after the reader's
// start; closed before any of it was read, and after its first block.
TEST_F(Reader, AReaderClosedBeforeAColumnWasReadApartCountsWhatItOwed) {
    quor::core::testing::TempDir logDir;
    LogWriter::init(logDir.path(), 1, Level::INFO, 10, 5, true);
    int n = 0;
    for (const bool arrival : {true, false})
    for (const int64_t firstY : {5 * SECOND, 15 * SECOND})
    for (const bool blockRead : {false, true}) {
        // Told by the inserts, the values are taken by a read, which hands out their first block.
        if (!arrival && !blockRead) continue;
        SCOPED_TRACE(std::string(arrival ? "new in the list" : "told by the inserts") + ", first value at " +
                     std::to_string(firstY / SECOND) + " s, the reader started at 10 s" +
                     (blockRead ? ", a block of it read" : ", none of it read"));
        const std::string label = std::to_string(n++);
        auto other = twoSourcesIntoOne("closed", "cl", "new", label);
        dest_->setCurrentThreadContext();
        ComponentInPort& port = dest_->getInPort(1);
        db::Column x = column("x", DataType::Double);
        std::optional<db::Column> listed;
        if (!arrival)
            listed = other->getOutPort(1).createColumn("y", static_cast<uint8_t>(DataType::Double), 0, {});
        fill(x, 0, 30 * SECOND, 100 * MS);
        confirm(30 * SECOND);
        port.setRunStart(QuorTime::now());
        auto reader = port.getInPortReader(base_ + 10 * SECOND, 0);
        drain(*reader);
        auto& normal = dynamic_cast<InPortNormalReader&>(*reader);
        ASSERT_GE(normal.position(), base_ + 25 * SECOND);

        db::Column y =
            listed ? *listed : other->getOutPort(1).createColumn("y", static_cast<uint8_t>(DataType::Double), 0, {});
        uint64_t stored = 0;
        QuorTime base = base_;
        for (int64_t t = firstY; t < 25 * SECOND; t += 100 * MS, ++stored) {
            double v = static_cast<double>(t / MS);
            y.insertSingleValue(&v, base + t);
        }
        if (arrival) {
            ASSERT_TRUE(normal.updateInPortColumns());
        }
        uint64_t read = 0;
        if (blockRead) {
            InPortReaderData data;
            ASSERT_TRUE(reader->read(data, QuorTime(0)));
            Seen seen;
            take(*reader, data, seen);
            read = seen.times["y"].size();
            ASSERT_GT(read, 0u);
            ASSERT_LT(read, stored) << "the whole column in one block: nothing left to count";
        }
        reader.reset();

        const std::string tag = "[cld" + label + "] ";
        uint64_t closed = 0;
        std::istringstream log(quor::core::testing::readFile(logDir / LOG_FILE_NAME));
        static const std::regex total(R"(in-port reader closed: (\d+) values)");
        for (std::string line; std::getline(log, line);) {
            std::smatch m;
            if (line.find(tag) != std::string::npos && std::regex_search(line, m, total)) closed = std::stoull(m[1]);
        }
        EXPECT_EQ(closed, stored - read);
    }
    logger.reset();
}

// A column that comes empty into a reader still at its start, whose first values, stamped
// behind that start, are stored the moment the reader looked at what the column holds (here from
// the read itself, as a source's thread may): every one is read, none counted. The watch took
// the column only after that look, so they were told neither way: the first values of a source
// started after its reader and stamping behind the clock were lost under a slow machine (3 of a
// source 5 s behind under the thread sanitizer; 13 with 30 ms between the two).
TEST_F(Reader, ValuesStoredAsAReaderLooksAtANewColumnAreRead) {
    linkSourceIntoDestination("look-src", "lks", "look-dst", "lkd");
    ComponentInPort& port = dest_->getInPort(1);
    InPortSetting setting;
    setting.delayTime = std::chrono::nanoseconds(200 * MS);
    port.setInPortSetting(setting);
    port.setRunStart(QuorTime::now());
    column("x", DataType::Double);  // the column the reader has at its first read
    const QuorTime start = QuorTime::now();
    auto reader = port.getInPortReader(start, 0);
    drain(*reader);
    ASSERT_EQ(dynamic_cast<InPortNormalReader&>(*reader).position(), start) << "the reader moved on";
    db::Column y = column("y", DataType::Double);
    std::vector<int64_t> wrote;
    dynamic_cast<InPortNormalReader&>(*reader).onArrivalsLookedAt([&] {
        if (!wrote.empty()) return;
        for (int i = 0; i < 10; ++i) {
            const QuorTime at = start - 500 * MS + i * 10 * MS;
            const double v = i;
            y.insertSingleValue(&v, at);
            wrote.push_back(at - base_);
        }
    });
    const std::vector<int64_t> got = drain(*reader, QuorTime::now() + SECOND).times["y"];
    EXPECT_EQ(wrote.size(), 10u) << "the reader never looked at y";
    EXPECT_EQ(got, wrote);
    EXPECT_EQ(reader->valuesPassed(), 0u);
}

// A value stored behind the reader's limit while a read is under way: read once, none counted; by
// a reader that holds late columns (a triggered reader's data) read or counted, once.
// Stamped inside a window the read looked at already, it was neither read nor counted: the read
// published its position after the insert had looked for one (a source lagging half a second,
// read slowly, lost 40 values of 600 at once). Stamped inside a window the same read looks at
// later, it is in that window and behind the position the read publishes: read there, and not
// again apart.
TEST_F(Reader, AValueStoredAsAReadIsUnderWayIsReadOnceOrCounted) {
    struct Case {
        const char* name;
        int window;      // stored as the read has the window reader's nth window in hand; 0: after
                         // a read up to 300 ms, before the next; -1: after the first read, which
                         // handed out the first window; -2: the same, but after a second read
                         // that handed out a block of another column read apart (the next read
                         // is the other columns' turn, which takes no news)
        int64_t stamp;   // its time after the start
        uint64_t buffer; // the read's buffer (0: the default); a small one cuts a window into chunks
    } cases[] = {
        {"in the window the read has in hand", 1, 50 * MS, 0},
        {"in a window that read looks at next", 2, 450 * MS, 0},
        {"in a window a later read looks at", 1, 250 * MS, 0},
        {"in the rest of a window cut into chunks", 1, 95 * MS, 200},
        {"between two reads, behind the limit, past the position", 0, 250 * MS, 0},
        {"between two reads, past the position, before a value the read saw", -1, 250 * MS, 0},
        {"the same, on the others' turn after a block read apart", -2, 250 * MS, 0},
    };
    int n = 0;
    for (const bool hold : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (hold ? ", late columns held" : ""));
        const std::string label = std::to_string(n++);
        linkSourceIntoDestination("race-src-" + label, "rcs" + label, "race-dst-" + label, "rcd" + label);
        ComponentInPort& port = readEvery(200 * MS, 100 * MS);
        db::Column x = column("x", DataType::Double);
        db::Column y = column("y", DataType::Double);
        db::Column z = column("z", DataType::Double);
        // Well before the clock: the delay holds no read back.
        const QuorTime start = QuorTime((QuorTime::now().nanoseconds() / SECOND - 10) * SECOND);
        auto reader = port.getInPortReader(start, c.buffer);
        auto& normal = dynamic_cast<InPortNormalReader&>(*reader);
        if (hold) normal.holdLateColumns();
        const double v = 1;
        // Windows of x from 0 (a value a millisecond) and from 400 ms (one each 10 ms), none between.
        for (int64_t t = 0; t < 500 * MS; t += t < 99 * MS ? MS : t == 99 * MS ? 301 * MS : 10 * MS)
            x.insertSingleValue(&v, start + t);
        std::vector<int64_t> wrote;
        int windows = 0;
        normal.onWindowRead([&] {
            if (++windows != c.window) return;
            y.insertSingleValue(&v, start + c.stamp);
            wrote.push_back(start + c.stamp - base_);
        });
        Seen seen;
        if (c.window <= 0) {
            InPortReaderData data;
            if (c.window == 0)
                seen = drain(*reader, start + 300 * MS);
            else if (reader->read(data, start + 3 * SECOND))
                take(*reader, data, seen);
            if (c.window == -2) {
                z.insertSingleValue(&v, start + 20 * MS);  // behind the position: read apart
                if (reader->read(data, start + 3 * SECOND)) take(*reader, data, seen);
            }
            y.insertSingleValue(&v, start + c.stamp);
            wrote.push_back(start + c.stamp - base_);
        }
        for (int i = 0; i < 4; ++i)
            for (const auto& [name, times] : drain(*reader, start + 3 * SECOND).times)
                seen.times[name].insert(seen.times[name].end(), times.begin(), times.end());
        // A late column held holds the reads at its newest value for a minute: the rest read of a
        // stop goes on.
        if (hold)
            for (const auto& [name, times] : drain(*reader, QuorTime::now() + SECOND).times)
                seen.times[name].insert(seen.times[name].end(), times.begin(), times.end());
        ASSERT_EQ(wrote.size(), 1u) << "no such window read";
        EXPECT_EQ(seen.times["x"].size(), 110u);
        if (c.window == -2 && !hold) {
            EXPECT_EQ(seen.times["z"].size(), 1u);
        }
        if (!hold) {
            EXPECT_EQ(seen.times["y"], wrote);
            EXPECT_EQ(reader->valuesPassed(), 0u);
        } else {
            // A held reader reads nothing apart: z's value is counted.
            const uint64_t zCounted = c.window == -2 ? 1 : 0;
            EXPECT_EQ(seen.times["y"].size() + reader->valuesPassed(), 1u + zCounted)
                << seen.times["y"].size() << " read, " << reader->valuesPassed() << " counted";
        }
    }
}

// An insert tells the readers of its column only after the engine stored the value, and after the
// column's window callbacks ran (a moving average's result inserted on the same thread): a read in
// between finds the value without having heard of it. A burst of a stalled source stored into a
// window the reader had not read yet (it waits between reads) was so read with the others and,
// told afterwards as stored behind the position that read published, read apart again: one value
// twice in the files of a serializer stopped a moment after the burst. Here the read runs inside
// the window callback of one value of the burst (the first, a middle one, the last), the burst
// stamped behind the reader's last limit (the reader a few windows behind it) or past it within
// what the clock moves the limit on by the next read; swept over the burst's size, its rate and
// the columns beside it; also the rest read of a stop. Every value is read once and none is
// counted as passed over.
TEST_F(Reader, AValueAReadFindsBeforeItsInsertToldTheReadersIsReadOnce) {
    constexpr int64_t DELAY = 2 * SECOND;  // a read's limit moves on by a second at most (its half)
    struct Gap {
        int at = -1;         // the burst's value whose callback reads
        int seenValues = 0;  // callbacks so far
        std::function<void()> read;
    };
    const auto readInTheGap = [](int, const uint64_t*, int32_t, const void*, int32_t, const sdstat_t*, int32_t,
                                 void* context, int32_t, const void*) -> int {
        auto& gap = *static_cast<Gap*>(context);
        if (gap.seenValues++ == gap.at) gap.read();
        return 0;
    };
    struct Case {
        int columns;    // beside the late one, on time
        int64_t step;   // between two values of every column
        int burst;      // values of the late column stored at once, from 500 ms on
        bool behind;    // the reader read one window up to a limit past the burst, else all up to 500 ms
        bool restRead;  // the read in the gap is a stop's rest read (a limit past the clock)
    } cases[] = {
        {1, 10 * MS, 1, false, false},   {1, 10 * MS, 10, false, false}, {3, 10 * MS, 50, false, false},
        {19, 10 * MS, 10, false, false}, {3, MS, 100, false, false},     {3, MS, 900, false, false},
        {19, MS, 50, false, false},      {1, 10 * MS, 10, true, false},  {3, MS, 400, true, false},
        {19, 10 * MS, 50, true, false},  {3, 10 * MS, 50, false, true},  {3, MS, 400, true, true},
    };
    int n = 0;
    for (const Case& c : cases)
        for (const int where : {0, 1, 2}) {
            const int at = where == 0 ? 0 : where == 1 ? c.burst / 2 : c.burst - 1;
            if (where != 0 && c.burst == 1) continue;
            SCOPED_TRACE(std::to_string(c.columns + 1) + " columns, a value every " + std::to_string(c.step / MS) +
                         " ms, a burst of " + std::to_string(c.burst) + (c.behind ? " behind the limit" : " past it") +
                         ", read in the gap of value " + std::to_string(at) + (c.restRead ? ", the rest read" : ""));
            const std::string label = std::to_string(n++);
            linkSourceIntoDestination("gap-src-" + label, "gs" + label, "gap-dst-" + label, "gd" + label);
            ComponentInPort& port = readEvery(DELAY, 100 * MS);
            std::vector<db::Column> onTime;
            for (int k = 0; k < c.columns; ++k) onTime.push_back(column("x" + std::to_string(k), DataType::Double));
            db::Column y = column("y", DataType::Double);
            // Well before the clock less the delay: every window read is complete.
            const QuorTime start = QuorTime((QuorTime::now().nanoseconds() / SECOND - 10) * SECOND);
            auto reader = port.getInPortReader(start, 0);
            const double v = 1;
            for (const db::Column& x : onTime)
                for (int64_t t = 0; t < 2 * SECOND; t += c.step) x.insertSingleValue(&v, start + t);
            // y's first value is read with the others.
            y.insertSingleValue(&v, start);
            Seen seen;
            if (c.behind) {
                InPortReaderData data;
                ASSERT_TRUE(reader->read(data, start + 1500 * MS));
                take(*reader, data, seen);
                ASSERT_LT(reader->readPosition(), start + 500 * MS);
            } else {
                seen = drain(*reader, start + 500 * MS);
            }
            const QuorTime until = c.restRead ? QuorTime::now() + SECOND : start + 1500 * MS;
            Gap gap{at, 0, [&] {
                        for (const auto& [name, times] : drain(*reader, until).times)
                            seen.times[name].insert(seen.times[name].end(), times.begin(), times.end());
                    }};
            y.setWindow("gap", 2, "WIN_COUNT=1;", readInTheGap, &gap);
            std::vector<int64_t> wrote{start - base_};
            for (int k = 0; k < c.burst; ++k) {
                y.insertSingleValue(&v, start + 500 * MS + k * c.step);
                wrote.push_back(500 * MS + k * c.step + (start - base_));
            }
            y.unsetWindow("gap");
            ASSERT_EQ(gap.seenValues, c.burst);
            for (const auto& [name, times] : drain(*reader, QuorTime::now() + SECOND).times)
                seen.times[name].insert(seen.times[name].end(), times.begin(), times.end());
            std::vector<int64_t> gotY = seen.times["y"];
            std::sort(gotY.begin(), gotY.end());
            if (c.restRead) {
                // A stop's read ends each column where it stood when the read began
                // (quor_continuous_reader_read_rest): what its insert stores later is the next run's.
                EXPECT_EQ(std::adjacent_find(gotY.begin(), gotY.end()), gotY.end()) << "a value read twice";
            } else {
                EXPECT_EQ(gotY, wrote) << difference(gotY, wrote);
            }
            for (int k = 0; k < c.columns; ++k) {
                std::vector<int64_t> gotX = seen.times["x" + std::to_string(k)];
                std::sort(gotX.begin(), gotX.end());
                EXPECT_EQ(gotX, range(start - base_, start - base_ + 2 * SECOND, c.step)) << "x" << k;
            }
            EXPECT_EQ(reader->valuesPassed(), 0u);
        }
}

// In the first seconds of a reader whose sources confirm no time, its limit (now less the delay)
// lies behind its position (its start): a value stored then, stamped between the two (a source
// lagging by the delay, started after the reader), is owed and read. The inserts compared their
// time with the limit alone: stamped past it, none was told, and the reader never reads behind
// its position (a CSV serializer lost 36 values of such a source 2 s into its run, counted
// nowhere).
TEST_F(Reader, AValueStoredBehindTheStartWhileTheLimitLiesBehindItIsRead) {
    linkSourceIntoDestination("early-src", "ers", "early-dst", "erd");
    ComponentInPort& port = readEvery(3 * SECOND, 100 * MS);
    db::Column y = column("y", DataType::Double);
    const QuorTime start = QuorTime::now();
    auto reader = port.getInPortReader(start, 0);
    const double v = 1;
    Seen seen = drain(*reader);                    // the limit is now less 3 s, behind the start
    y.insertSingleValue(&v, start - 2 * SECOND);  // behind the limit
    y.insertSingleValue(&v, start - SECOND);       // between the limit and the position
    for (const auto& [name, times] : drain(*reader).times)
        seen.times[name].insert(seen.times[name].end(), times.begin(), times.end());
    const std::vector<int64_t> wrote{start - 2 * SECOND - base_, start - SECOND - base_};
    EXPECT_EQ(seen.times["y"], wrote);
    EXPECT_EQ(reader->valuesPassed(), 0u);
}

// Values stored later than the in-port's delay (a source whose clock lags, one that stalls and
// then writes what it held, one started after the reader stamping behind its start) beside a
// column stamped when stored, both from a source that confirms no time: every value stored while
// the reader runs is read, once, in its column's order, the late column's apart from the other,
// and the other column is read on within the delay and a window of its values' arrival
// throughout. Before, a column seen late held every column of the reader at its newest value for
// a minute (a source that stored a burst behind the reader and went quiet held the others until
// the stop), and what it stored behind the position before that was counted, never read (a
// source started after its readers stamping 5 s behind: 1,605 of 2,001 values read, 30 s behind
// none, nothing counted).
TEST_F(Reader, AColumnStoredLateIsReadApartAndHoldsNoOtherColumn) {
    constexpr int64_t DELAY = 200 * MS;
    constexpr int64_t WINDOW = 100 * MS;
    constexpr int64_t STEP = 5 * MS;
    constexpr int64_t RUN = 3000 * MS;
    // x's values are read within this of their time while the writer runs: the delay, a window,
    // the test's 20-ms pause and a margin for a busy machine. A held x waits until the stop, 2 s
    // after the burst of the quiet case.
    constexpr int64_t PROMPT = 1500 * MS;
    struct Case {
        const char* name;
        int64_t lag;     // how long before its insert a value of y is stamped
        int64_t stall;   // y stores nothing for this long from 400 ms on, then all it held
        bool quiet;      // after the stall's burst y stores nothing more
        int64_t behind;  // y's first value is stamped this long before the reader's start
        bool late;       // y appears after the reader's first read (its source started later)
    } cases[] = {
        {"on time", 0, 0, false, 0, false},
        {"later than the delay", 500 * MS, 0, false, 0, false},
        {"later than the delay and a window", 1500 * MS, 0, false, 0, false},
        {"stall longer than the delay", 0, 1200 * MS, false, 0, false},
        {"one burst behind the reader, then quiet", 0, 600 * MS, true, 0, false},
        {"started after the reader, 500 ms behind", 0, 0, false, 500 * MS, true},
        {"started after the reader, 5 s behind", 0, 0, false, 5000 * MS, true},
        {"started with the reader, 5 s behind", 0, 0, false, 5000 * MS, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string label = std::to_string(n++);
        linkSourceIntoDestination("late-src-" + label, "ls" + label, "late-dst-" + label, "ld" + label);
        ComponentInPort& port = dest_->getInPort(1);
        InPortSetting setting;
        setting.delayTime = std::chrono::nanoseconds(DELAY);
        setting.window = db::TumblingWindow{std::chrono::nanoseconds(WINDOW)};
        port.setInPortSetting(setting);
        dest_->getInPort(1).setRunStart(QuorTime::now());
        db::Column x = column("x", DataType::Double);
        std::optional<db::Column> y;
        if (!c.late) y = column("y", DataType::Double);
        const QuorTime start = QuorTime::now();
        auto reader = port.getInPortReader(start, 0);
        std::map<std::string, std::vector<int64_t>> read;
        std::vector<int64_t> readLate;  // per x value read, how long after its time
        auto take = [&](const Seen& seen) {
            const int64_t now = QuorTime::now().nanoseconds();
            for (const auto& [name, times] : seen.times)
                for (int64_t t : times) {
                    read[name].push_back(t - (start - base_));
                    if (name == "x") readLate.push_back(now - (t + base_.nanoseconds()));
                }
        };
        take(drain(*reader));
        if (c.late) y = column("y", DataType::Double);

        std::atomic<bool> done{false};
        std::vector<int64_t> wroteX, wroteY;  // the writer's until it is joined
        std::thread writer([&] {
            std::vector<int64_t> held;
            double v = 1;
            bool burst = false;
            for (QuorTime t = start; t < start + RUN; t = t + STEP) {
                while (QuorTime::now() < t + c.lag) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const QuorTime now = QuorTime::now();
                if (wroteX.empty() || now - start > wroteX.back()) {
                    x.insertSingleValue(&v, now);
                    wroteX.push_back(now - start);
                }
                const QuorTime stamp = t - c.behind;
                if (c.stall != 0 && t >= start + 400 * MS && t < start + 400 * MS + c.stall) {
                    held.push_back(stamp - start);
                    continue;
                }
                if (burst && c.quiet) continue;
                for (int64_t h : held) y->insertSingleValue(&v, start + h);
                wroteY.insert(wroteY.end(), held.begin(), held.end());
                burst = !held.empty();
                held.clear();
                if (burst && c.quiet) continue;
                y->insertSingleValue(&v, stamp);
                wroteY.push_back(stamp - start);
            }
            done = true;
        });
        while (!done) {
            take(drain(*reader));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        writer.join();
        const std::size_t readWhileRunning = readLate.size();
        take(drain(*reader, QuorTime::now() + 2 * SECOND));

        EXPECT_EQ(read["x"], wroteX);
        // Read before the stop: everything older than the prompt bound at the writer's end.
        const auto dueByEnd = std::count_if(wroteX.begin(), wroteX.end(),
                                            [&](int64_t t) { return t < RUN - PROMPT; });
        EXPECT_GE(static_cast<int64_t>(readWhileRunning), dueByEnd)
            << "x held back: the slowest read "
            << (readWhileRunning == 0 ? 0 : *std::max_element(readLate.begin(), readLate.begin() + readWhileRunning) / MS)
            << " ms after its time";
        // In their order but where the reader itself falls behind (a machine too busy) while y
        // comes both ahead of it and behind it: then a block read apart can follow later values.
        std::vector<int64_t> gotY = read["y"];
        std::sort(gotY.begin(), gotY.end());
        EXPECT_EQ(std::adjacent_find(gotY.begin(), gotY.end()), gotY.end()) << "a value read twice";
        std::vector<int64_t> wrote = wroteY;
        std::sort(wrote.begin(), wrote.end());
        EXPECT_EQ(gotY, wrote) << difference(gotY, wrote);
        EXPECT_EQ(reader->valuesPassed(), 0u);
    }
}

// Readers started while their source runs, a source that stores its values in batches of 10 ms
// (a PLC reader's cycle: each value stored up to 10 ms after its time), at start moments swept
// across the batch's phase: each reads every value stamped from its start on, and those of the
// batch stored after its start though stamped before it (what a reader owes is what was stored
// while it ran), each once, and counts nothing passed over; nothing stored before its start and
// stamped before it. Once these were counted as passed over (9 values at a collector's start into
// a 1 kHz source), then neither read nor counted. (What was stored before a start is told by when
// its batch's insert had ended: a writer late on a busy machine stores a batch stamped more than
// a batch back, after a reader's start, and that reader owes it.)
TEST_F(Reader, AReaderStartedIntoARunningSourceReadsWhatWasStoredWhileItRan) {
    constexpr int64_t STEP = MS;  // 1 kHz
    constexpr int64_t BATCH = 10 * MS;
    constexpr int READERS = 13;
    ComponentInPort& port = dest_->getInPort(1);
    InPortSetting setting;
    setting.delayTime = std::chrono::nanoseconds(50 * MS);
    port.setInPortSetting(setting);
    db::Column x = column("x", DataType::Double);
    std::atomic<bool> done{false};
    std::vector<int64_t> wrote;     // the writer's until it is joined
    std::vector<int64_t> storedBy;  // for each, when its batch's insert had ended
    const QuorTime begin = QuorTime::now();
    std::thread writer([&] {
        double v = 0;
        int64_t next = begin.nanoseconds();
        for (QuorTime batchEnd = begin + BATCH; batchEnd < begin + 700 * MS; batchEnd = batchEnd + BATCH) {
            while (QuorTime::now() < batchEnd) std::this_thread::sleep_for(std::chrono::microseconds(200));
            for (; next < batchEnd.nanoseconds(); next += STEP) {
                x.insertSingleValue(&v, QuorTime(next));
                wrote.push_back(next);
            }
            storedBy.resize(wrote.size(), QuorTime::now().nanoseconds());
        }
        done = true;
    });
    // Started 1.3 ms apart from 100 ms into the run: every phase of a batch.
    std::vector<std::unique_ptr<InPortReader>> readers;
    std::vector<QuorTime> starts;
    std::vector<std::vector<int64_t>> read(READERS);
    auto take = [&](std::size_t i, QuorTime until) {
        Seen seen = drain(*readers[i], until);
        for (int64_t t : seen.times["x"]) read[i].push_back(t + base_.nanoseconds());
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < READERS; ++i) {
        starts.push_back(QuorTime::now());
        readers.push_back(port.getInPortReader(starts.back(), 0));
        take(readers.size() - 1, QuorTime(0));
        std::this_thread::sleep_for(std::chrono::microseconds(1300));
    }
    while (!done) {
        for (std::size_t i = 0; i < readers.size(); ++i) take(i, QuorTime(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    writer.join();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE("reader " + std::to_string(i));
        take(i, QuorTime::now() + SECOND);
        std::vector<int64_t> due;
        std::copy_if(wrote.begin(), wrote.end(), std::back_inserter(due),
                     [&](int64_t t) { return t >= starts[i].nanoseconds(); });
        std::vector<int64_t> got = read[i];
        std::sort(got.begin(), got.end());
        EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a value read twice";
        EXPECT_TRUE(std::includes(got.begin(), got.end(), due.begin(), due.end()));
        // Besides, only values stored after the start.
        for (int64_t t : got) {
            if (t >= starts[i].nanoseconds()) break;
            const auto at = std::lower_bound(wrote.begin(), wrote.end(), t);
            ASSERT_TRUE(at != wrote.end() && *at == t) << t;
            EXPECT_GE(storedBy[static_cast<std::size_t>(at - wrote.begin())], starts[i].nanoseconds())
                << "a value stamped " << (starts[i].nanoseconds() - t) / 1000 << " us before the start, stored before it";
        }
        EXPECT_EQ(dynamic_cast<const InPortNormalReader&>(*readers[i]).lateValues(), 0u);
        EXPECT_EQ(readers[i]->valuesPassed(), 0u);
    }
}

// Values passed over in batches, one column each (a column seen late holds the reader at its
// newest value, so each column's first batch is what is passed over), with pauses shorter and
// longer than the repeated-line interval, and a batch stored after the last read before the rest
// read at the stop: the amounts the instance's lines tell add up to the reader's count, which the
// closing line gives, none twice. The lines counted their lines, not the values, and a line
// standing for several batches told one batch's values (50 + 50 for 98 missing); a batch stored
// behind the reader just before its rest read was in no count.
TEST_F(Reader, TheLinesOfValuesPassedOverAddUpToTheCount) {
    constexpr int64_t INTERVAL = 150 * MS;
    struct Case {
        const char* name;
        std::vector<uint64_t> batches;  // values passed over, one column each
        std::vector<int64_t> pauses;    // after each batch's read
        uint64_t atStop;                // stored after the last read, before the rest read
    } cases[] = {
        {"one batch", {7}, {0}, 0},
        {"batches within one interval", {50, 48, 3, 1, 9}, {10 * MS, 10 * MS, 10 * MS, 10 * MS, 0}, 0},
        {"batches an interval apart", {5, 17, 2}, {INTERVAL + 30 * MS, INTERVAL + 30 * MS, 0}, 0},
        {"mixed, and some at the stop", {11, 4, 30, 6}, {INTERVAL + 30 * MS, 5 * MS, INTERVAL + 30 * MS, 5 * MS}, 13},
        {"only at the stop", {}, {}, 25},
    };
    quor::core::testing::TempDir logDir;
    LogWriter::init(logDir.path(), 1, Level::INFO, 10, 5, true);
    setRepeatedLineIntervalNs(INTERVAL);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string label = std::to_string(n++);
        linkSourceIntoDestination("lines-src-" + label, "ms" + label, "lines-dst-" + label, "md" + label);
        dest_->setCurrentThreadContext();
        ComponentInPort& port = dest_->getInPort(1);
        InPortSetting setting;
        setting.delayTime = std::chrono::nanoseconds(50 * MS);
        setting.window = db::TumblingWindow{std::chrono::milliseconds(10)};
        port.setInPortSetting(setting);
        std::vector<db::Column> columns;
        for (std::size_t i = 0; i <= c.batches.size(); ++i)
            columns.push_back(column("y" + std::to_string(i), DataType::Double));
        const QuorTime start = QuorTime::now();
        auto reader = port.getInPortReader(start, 0);
        auto& normal = dynamic_cast<InPortNormalReader&>(*reader);
        // What a reader holding its late columns passes over is counted (a triggered reader's);
        // a plain reader reads it apart.
        normal.holdLateColumns();
        for (int wait = 0; wait < 200 && !(normal.position() > start + 20 * MS); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            drain(*reader);
        }
        ASSERT_GT(normal.position(), start + 20 * MS);
        // Stamped 10 us apart from the reader's start: behind its position, owed to it.
        const auto passOver = [&](const db::Column& y, uint64_t count) {
            double v = 0;
            for (uint64_t k = 0; k < count; ++k) y.insertSingleValue(&v, start + static_cast<int64_t>(k) * 10'000);
        };
        uint64_t owed = 0;
        for (std::size_t i = 0; i < c.batches.size(); ++i) {
            passOver(columns[i], c.batches[i]);
            owed += c.batches[i];
            drain(*reader);
            std::this_thread::sleep_for(std::chrono::nanoseconds(c.pauses[i]));
        }
        passOver(columns.back(), c.atStop);
        owed += c.atStop;
        drain(*reader, QuorTime::now() + SECOND);
        EXPECT_EQ(reader->valuesPassed(), owed);
        reader.reset();

        const std::string tag = "[md" + label + "] ";
        uint64_t told = 0, closed = 0;
        int closings = 0;
        std::istringstream log(quor::core::testing::readFile(logDir / LOG_FILE_NAME));
        static const std::regex amount(R"(\((\d+)(?: since the last line|, then repeats))");
        static const std::regex total(R"(in-port reader closed: (\d+) values)");
        for (std::string line; std::getline(log, line);) {
            if (line.find(tag) == std::string::npos) continue;
            std::smatch m;
            if (std::regex_search(line, m, amount)) told += std::stoull(m[1]);
            if (std::regex_search(line, m, total)) {
                closed = std::stoull(m[1]);
                ++closings;
            }
        }
        EXPECT_EQ(told, owed);
        EXPECT_EQ(closings, 1);
        EXPECT_EQ(closed, owed);
    }
    setRepeatedLineIntervalNs(60 * SECOND);
    logger.reset();
}

// A column that leaves the in-port's list (its source stopped and cleared its out-port) while
// the reader is behind: the reader goes on reading it up to the time it saw it leave, every value
// once, then drops it; a paused reader reads nothing of it and drops it once its position passed
// that time.
TEST_F(Reader, ADepartedColumnIsReadToItsEndThenDropped) {
    for (const bool active : {true, false}) {
        const std::string label = active ? "active" : "paused";
        SCOPED_TRACE(label);
        linkSourceIntoDestination("src-" + label, "s" + label, "dst-" + label, "d" + label);
        db::Column x = column("x", DataType::Double);
        fill(x, 0, 5 * SECOND, 100 * MS);
        confirm(2 * SECOND);
        ComponentInPort& port = dest_->getInPort(1);
        auto reader = port.getInPortReader(base_, 0);
        auto* normal = dynamic_cast<InPortNormalReader*>(reader.get());
        ASSERT_NE(normal, nullptr);
        Seen first = drain(*reader);
        ASSERT_FALSE(first.times["x"].empty());
        if (!active) normal->deactivate();
        src_->getOutPort(1).clearColumns();
        // The in-port now has no column: its list changed.
        Seen rest = drain(*reader, base_ + 10 * SECOND);
        if (active) {
            std::vector<int64_t> all = first.times["x"];
            all.insert(all.end(), rest.times["x"].begin(), rest.times["x"].end());
            EXPECT_EQ(all, range(0, 5 * SECOND, 100 * MS));
            // Read past the time it left; the next read drops it.
            EXPECT_FALSE(reader->getColumns().empty());
            drain(*reader, QuorTime::now() + 2 * SECOND);
            drain(*reader, QuorTime::now() + 2 * SECOND);
        } else {
            EXPECT_TRUE(rest.times["x"].empty());
            // Kept until the paused position passed the time it left.
            drain(*reader, QuorTime::now() + 2 * SECOND);
            drain(*reader, QuorTime::now() + 4 * SECOND);
        }
        EXPECT_TRUE(reader->getColumns().empty());
    }
}

// A source whose clock runs ahead of ours stamps its last values past the moment it stops. A
// consumer still running reads its column to its newest value, every value once, as the reads'
// limit comes to it, then drops it; swept over how far ahead the source runs. Before, the reader
// read a departed column only to the end of the window holding the moment it saw it leave and
// lost the rest (5 s ahead, 100 values a second: 407 of 2,000 missing in the CSV files). The
// limit here steps past the wall clock the way the confirmed time moves (the rest read at a stop
// gives one like it); a case of half a second is read through the confirmed time itself.
TEST_F(Reader, ADepartedColumnIsReadToItsNewestValueWhenItsSourceStampsAhead) {
    constexpr int64_t STEP = 10 * MS;
    constexpr int64_t RUN = 2 * SECOND;
    struct Case {
        int64_t ahead;
        bool byConfirmedTime;  // read with the confirmed time as the limit, in real time
    } cases[] = {{500 * MS, false}, {2 * SECOND, false}, {5 * SECOND, false}, {30 * SECOND, false}, {500 * MS, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("ahead " + std::to_string(c.ahead / MS) + (c.byConfirmedTime ? " ms, confirmed" : " ms, limit"));
        src_ = create("ahead-src-" + std::to_string(n), "as" + std::to_string(n));
        dest_ = create("ahead-dst-" + std::to_string(n), "ad" + std::to_string(n));
        ++n;
        auto flowlink = framework_->createFlowlink();
        framework_->linkFlowlinkSource(flowlink, src_, 1);
        framework_->linkFlowlinkDestination(flowlink, dest_, 1);
        db::Column x = column("x", DataType::Double);
        // The source ran RUN up to the stop, stamping each value ahead by c.ahead.
        const QuorTime stop = QuorTime::now();
        base_ = stop - RUN;
        fill(x, c.ahead, RUN + c.ahead, STEP);
        InPortSetting setting;
        setting.delayTime = std::chrono::nanoseconds(200 * MS);
        dest_->getInPort(1).setInPortSetting(setting);
        // Its windows end 100 ms after the stop: the values stamped later lie past the window
        // holding the moment the reader sees the column leave.
        auto reader = dest_->getInPort(1).getInPortReader(base_ + 100 * MS, 0);
        Seen first = drain(*reader);
        src_->getOutPort(1).clearColumns();
        std::vector<int64_t> all = first.times["x"];
        const auto take = [&](const Seen& seen) {
            if (auto hit = seen.times.find("x"); hit != seen.times.end())
                all.insert(all.end(), hit->second.begin(), hit->second.end());
        };
        if (c.byConfirmedTime) {
            const QuorTime last = base_ + RUN + c.ahead;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (QuorTime::now() < last + 1500 * MS && std::chrono::steady_clock::now() < deadline) {
                take(drain(*reader));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        } else {
            for (QuorTime limit = QuorTime::now(); limit < base_ + RUN + c.ahead + 2 * SECOND; limit = limit + 250 * MS)
                take(drain(*reader, limit));
        }
        EXPECT_EQ(all, range(c.ahead, RUN + c.ahead, STEP));
        // Read past its newest value, it is dropped.
        drain(*reader, QuorTime::now() + c.ahead + 2 * SECOND);
        EXPECT_TRUE(reader->getColumns().empty());
    }
}

// A reader made while one of its two sources is stopped (a serializer started again from its
// saved position while b is stopped, b started later): what b stored from the reader's start to
// its stop is read, every value of both sources once, whichever order the stop of b and the
// reader's making came in, wherever the start falls in b's run, the other source running or
// stopped too, and b on our clock or ahead of it. Before, the reader moved on with a's column
// past b's last values, and b's column, back in the list at its next run, was read from there:
// 1,500 of b's values at 1 kHz in no file.
TEST_F(Reader, AReaderMadeWhileASourceIsStoppedReadsWhatItLeft) {
    struct Case {
        const char* name;
        int64_t start;       // of the reader; b's first run holds values of 0 to 4 s (+ ahead)
        bool stoppedBefore;  // b stopped before the reader was made
        bool otherStopped;   // a stopped before the reader was made too
        int64_t ahead;       // how far ahead of a's clock b stamps its values
    } cases[] = {
        {"b stopped before, start inside its run", 2 * SECOND, true, false, 0},
        {"b stopped before, start at its first value", 0, true, false, 0},
        {"b stopped before, start at its last value", 3900 * MS, true, false, 0},
        {"b stopped before, start after its last value", 4500 * MS, true, false, 0},
        {"b stopped before, a stopped too", 2 * SECOND, true, true, 0},
        {"b stopped before, ahead", 2 * SECOND, true, false, 3 * SECOND},
        {"b stopped after", 2 * SECOND, false, false, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string label = std::to_string(n++);
        auto b = twoSourcesIntoOne("restart", "r", "b", label);
        db::Column x = column("x", DataType::Double);
        db::Column y = b->getOutPort(1).createColumn("y", static_cast<uint8_t>(DataType::Double), 0, {});
        fill(x, 0, 6 * SECOND, 100 * MS);
        fill(y, c.ahead, 4 * SECOND + c.ahead, 100 * MS);
        std::vector<int64_t> wroteY = range(c.ahead, 4 * SECOND + c.ahead, 100 * MS);
        // A reader of the earlier run, still open, that never read b: its flowlink keeps b's
        // leaving for it, which the new reader must not take twice.
        auto earlier = dest_->getInPort(1).getInPortReader(base_ + 10 * SECOND, 0);
        if (c.stoppedBefore) b->getOutPort(1).clearColumns();
        if (c.otherStopped) src_->getOutPort(1).clearColumns();
        // The consumer's run begins (what arrives from then on is owed to it), then its reader.
        dest_->getInPort(1).setRunStart(QuorTime::now());
        auto reader = dest_->getInPort(1).getInPortReader(base_ + c.start, 0);
        confirm(6 * SECOND);
        Seen first = drain(*reader, c.otherStopped ? base_ + 6 * SECOND : QuorTime(0));
        if (!c.stoppedBefore) b->getOutPort(1).clearColumns();

        // b's next run makes the same column again and stores on.
        db::Column again = b->getOutPort(1).createColumn("y", static_cast<uint8_t>(DataType::Double), 0, {});
        ASSERT_EQ(again.columnId(), y.columnId());
        fill(again, 9 * SECOND + c.ahead, 10 * SECOND + c.ahead, 100 * MS);
        const std::vector<int64_t> next = range(9 * SECOND + c.ahead, 10 * SECOND + c.ahead, 100 * MS);
        wroteY.insert(wroteY.end(), next.begin(), next.end());
        if (!c.otherStopped) {
            fill(x, 6 * SECOND, 12 * SECOND, 100 * MS);
            confirm(14 * SECOND);
        }
        Seen second = drain(*reader, c.otherStopped ? base_ + 14 * SECOND : QuorTime(0));

        std::vector<int64_t> gotX = first.times["x"], gotY = first.times["y"];
        gotX.insert(gotX.end(), second.times["x"].begin(), second.times["x"].end());
        gotY.insert(gotY.end(), second.times["y"].begin(), second.times["y"].end());
        std::sort(gotY.begin(), gotY.end());
        std::vector<int64_t> dueY;
        std::copy_if(wroteY.begin(), wroteY.end(), std::back_inserter(dueY), [&](int64_t t) { return t >= c.start; });
        EXPECT_EQ(gotX, range(c.start, c.otherStopped ? 6 * SECOND : 12 * SECOND, 100 * MS));
        EXPECT_EQ(gotY, dueY);
    }
}

// A window is cut into chunks at the reader's buffer limit. A source that stops while such a
// window is read (its column leaves the list at that moment) has the rest of the window read
// all the same, wherever the stop falls within the window: swept over ten moments of a 100-ms
// window, each value of the column arrives exactly once. The reader had dropped the column after
// the first chunk of the window holding the stop, since its position was already past the
// window's end, and lost all but that chunk (a source stopped 8.3 s after its collector's start lost
// 201 values, at 8.5 s 401, at 8.7 s none).
TEST_F(Reader, ADepartedColumnIsReadToTheEndOfAWindowCutIntoChunks) {
    constexpr int64_t WINDOW = 100 * MS;
    constexpr int64_t STEP = MS / 4;  // 400 values a window: many chunks of 1 KiB
    for (int64_t tenth = 0; tenth < 10; ++tenth) {
        SCOPED_TRACE("stop at " + std::to_string(tenth) + "/10 of a window");
        const std::string label = std::to_string(tenth);
        linkSourceIntoDestination("cut-src-" + label, "cs" + label, "cut-dst-" + label, "cd" + label);
        ComponentInPort& port = dest_->getInPort(1);
        InPortSetting setting;
        setting.window = db::TumblingWindow{std::chrono::nanoseconds(WINDOW)};
        port.setInPortSetting(setting);
        db::Column x = column("x", DataType::Double);
        // The moment of the stop: the wall clock at that tenth of a window, the reader's windows
        // starting at whole windows, a second of values before.
        int64_t now = QuorTime::now().nanoseconds();
        int64_t stop = (now / WINDOW + 1) * WINDOW + tenth * WINDOW / 10;
        while ((now = QuorTime::now().nanoseconds()) < stop) std::this_thread::sleep_for(std::chrono::microseconds(200));
        base_ = QuorTime((stop / WINDOW - 10) * WINDOW);
        const int64_t last = now - base_.nanoseconds();
        fill(x, 0, last, STEP);
        auto reader = port.getInPortReader(base_, 1024);
        // Read behind the source before it stops, as a reader with a delay does.
        Seen before = drain(*reader, base_ + 5 * WINDOW);
        ASSERT_FALSE(before.times["x"].empty());
        src_->getOutPort(1).clearColumns();
        Seen rest = drain(*reader, QuorTime::now() + 2 * WINDOW);
        std::vector<int64_t> all = before.times["x"];
        all.insert(all.end(), rest.times["x"].begin(), rest.times["x"].end());
        EXPECT_EQ(all, range(0, last, STEP));
    }
}

// A column that joins the list while a window cut into chunks is read: the rest of the window
// comes first, then the new list; no value of the window is skipped (the reader reopened after
// the window and skipped its rest).
TEST_F(Reader, AColumnListChangeWaitsForTheRestOfAWindowCutIntoChunks) {
    db::Column x = column("x", DataType::Double);
    fill(x, 0, 3 * SECOND, MS);
    confirm(10 * SECOND);
    ComponentInPort& port = dest_->getInPort(1);
    auto reader = port.getInPortReader(base_, 1024);
    InPortReaderData data;
    ASSERT_TRUE(reader->read(data, QuorTime(0)));
    ASSERT_TRUE(data.isContinued);
    std::vector<int64_t> all;
    {
        db::RecordWalker walker(data);
        db::RecordView r;
        while (walker.next(r) == db::RecordWalkStatus::Ok)
            all.push_back(static_cast<int64_t>(r.timestamp) - base_.nanoseconds());
    }
    db::Column y = column("y", DataType::Double);
    fill(y, 0, 3 * SECOND, 500 * MS);
    Seen rest = drain(*reader);
    all.insert(all.end(), rest.times["x"].begin(), rest.times["x"].end());
    EXPECT_EQ(all, range(0, 3 * SECOND, MS));
    EXPECT_EQ(reader->getColumns().size(), 2u);
    // y joins from the window after the one in progress; what it stored before, after the
    // reader's making, is read apart.
    std::vector<int64_t> gotY = rest.times["y"];
    std::sort(gotY.begin(), gotY.end());
    EXPECT_EQ(gotY, range(0, 3 * SECOND, 500 * MS));
}

// A source run shorter than the reader's poll: its column appears and leaves between two reads,
// so the reader never had it in its list; it is read to its end all the same, every value once.
// Swept over ten moments of the run within a second of the reader, with and without another
// caller having rebuilt the in-port's list while the column existed; the other source's column
// goes on unbroken. Before, such a column was never read.
TEST_F(Reader, AColumnThatAppearedAndLeftBetweenTwoReadsIsRead) {
    struct Case {
        int64_t offset;  // of the run's first value within the second after the first read
        bool portSawIt;  // the in-port's list was rebuilt while the column existed
    };
    std::vector<Case> cases;
    for (int64_t tenth = 0; tenth < 10; ++tenth)
        for (bool seen : {false, true}) cases.push_back({tenth * 100 * MS, seen});
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.offset / MS) + (c.portSawIt ? "-seen" : "");
        SCOPED_TRACE("run at " + label);
        auto brief = twoSourcesIntoOne("short", "s", "run", label);
        db::Column x = column("x", DataType::Double);
        fill(x, 0, 4 * SECOND, 100 * MS);
        ComponentInPort& port = dest_->getInPort(1);
        auto reader = port.getInPortReader(base_, 0);
        Seen first = drain(*reader, base_ + SECOND + MS);
        ASSERT_EQ(first.times["x"], range(0, SECOND, 100 * MS));

        // 50 ms of values at 1 kHz, then the source stops: all before the reader's next read.
        db::Column y = brief->getOutPort(1).createColumn("y", static_cast<uint8_t>(DataType::Double), 0, {});
        fill(y, SECOND + c.offset, SECOND + c.offset + 50 * MS, MS);
        if (c.portSawIt) {
            TargetPattern all(".*", db::DataTypeBitSet::FULL);
            EXPECT_EQ(port.getColumns(all, nullptr, nullptr).size(), 2u);
        }
        brief->getOutPort(1).clearColumns();

        Seen rest = drain(*reader, QuorTime::now() + 2 * SECOND);
        std::vector<int64_t> all = first.times["x"];
        all.insert(all.end(), rest.times["x"].begin(), rest.times["x"].end());
        EXPECT_EQ(all, range(0, 4 * SECOND, 100 * MS));
        EXPECT_EQ(rest.times["y"], range(SECOND + c.offset, SECOND + c.offset + 50 * MS, MS));
        // Read past its leaving, it is dropped and not taken up again.
        drain(*reader, QuorTime::now() + 2 * SECOND);
        drain(*reader, QuorTime::now() + 2 * SECOND);
        EXPECT_EQ(reader->getColumns().size(), 1u);
    }
}

// More columns than a flowlink kept before (256) appear and leave between two reads, in one run
// of their source or in several runs of the same columns: every value of every one is read,
// once; the flowlink then keeps none (the reader took them all). Before, a reader that looked
// after more than 256 departures missed the oldest.
TEST_F(Reader, ManyColumnsThatAppearedAndLeftBetweenTwoReadsAreRead) {
    constexpr int64_t STEP = 100'000;  // between two columns' values, 10,000 a second
    for (int count : {255, 256, 257, 1000})
        for (int runs : {1, 3}) {
            const std::string label = std::to_string(count) + "x" + std::to_string(runs);
            SCOPED_TRACE(label);
            auto brief = twoSourcesIntoOne("many", "m", "run", label);
            ComponentInPort& port = dest_->getInPort(1);
            auto reader = port.getInPortReader(base_, 0);
            InPortReaderData data;
            EXPECT_FALSE(reader->read(data, base_ + MS));
            std::map<std::string, std::vector<int64_t>> expected;
            for (int run = 0; run < runs; ++run) {
                // One catalogue commit for the run, as a component's start has (one per column
                // syncs the file each time).
                db::SysdicTransaction transaction = database_->openSysdicTransaction();
                for (int k = 0; k < count; ++k) {
                    const std::string name = "c" + std::to_string(k);
                    db::Column c = brief->getOutPort(1).createColumn(name, static_cast<uint8_t>(DataType::Double), 0, {});
                    fill(c, run * SECOND + k * STEP, run * SECOND + k * STEP + 1, 1);
                    expected[name].push_back(run * SECOND + k * STEP);
                }
                transaction.commit();
                brief->getOutPort(1).clearColumns();
            }
            Seen rest = drain(*reader, QuorTime::now() + 2 * SECOND);
            EXPECT_EQ(rest.times.size(), expected.size());
            EXPECT_TRUE(rest.times == expected);
            std::size_t kept = 0;
            for (const auto& flowlink : port.getFlowlinks()) kept += flowlink->keptDepartures();
            EXPECT_EQ(kept, 0u);
        }
}

TEST_F(Reader, PausedReaderHandsOutEmptyChunks) {
    column("x", DataType::Double);
    ComponentInPort& port = dest_->getInPort(1);
    InPortNormalReader reader(port, database_, base_, false, 0);
    InPortReaderData data;
    EXPECT_FALSE(reader.read(data, base_ + 400 * MS));  // less than 0.5 s of progress
    ASSERT_TRUE(reader.read(data, base_ + 600 * MS));
    EXPECT_EQ(data.size, 0u);
    EXPECT_EQ(data.timeRangeBegin, base_);
    EXPECT_EQ(data.timeRangeEnd, base_ + 600 * MS);
    EXPECT_EQ(port.getPreviousReadTime(), base_ + 600 * MS);
    EXPECT_FALSE(reader.read(data, base_ + 1000 * MS));
    reader.activate(base_);  // never moves back
    EXPECT_EQ(reader.position(), base_ + 600 * MS);
}

// The processor time of the calling thread: what another process running meanwhile takes is
// not counted.
double threadMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// A reader takes the in-port's list after each column its source made, each new column sorted
// before the others (every column out of its place): a pickup of 16,000 columns costs less than
// 5 times what sorting them by data name costs in the same run (the in-port sorts its list at
// every change; the reader copies it; 2 to 3 times), not the square of the list: before, 8 to
// 17 times (a search of the new list for every old column, in the in-port and in the reader, and
// a text expression matched per column: 60 to 130 ms a pickup, the cube over a port's making). Each
// the fastest of several in the thread's processor time, so that a busy machine weighs on
// neither. Catalogue entries of no database: the pickup never reads.
TEST(ReaderPickup, CostsLittleMoreThanSortingTheList) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers instrument every access of the pickup's sets and locks far more than the
    // sort's compares (345 ms against 50 ms seen under the thread sanitizer; 8 times the sort
    // and then under 5 in two runs of one address-sanitized build), so the ratio says nothing there.
    GTEST_SKIP() << "a cost ratio is measured in builds without sanitizers";
#endif
    constexpr std::size_t COLUMNS = 16'000, PICKUPS = 7;
    std::vector<std::unique_ptr<db::ColumnInfo>> entries;
    std::vector<db::Column> columns;
    for (std::size_t i = 0; i < COLUMNS + PICKUPS; ++i) {
        // Descending names: each new column goes to the front of the in-port's list.
        const std::string name = "c" + std::to_string(1'000'000 - i);
        entries.push_back(std::make_unique<db::ColumnInfo>(nullptr, name, DataType::Double, 0, db::ColumnOptions{}, -1));
        entries.back()->additionalInfo = std::make_unique<ColumnInfo>("src", name);
        columns.emplace_back(entries.back().get());
    }
    auto flowlink = std::make_shared<Flowlink>(FrameworkId("f"));
    ComponentInPort port;
    port.addFlowlink(flowlink);
    InPortNormalReader reader(port, nullptr, QuorTime(0), true, 0);
    double pickup = 1e18, sorting = 1e18;
    for (std::size_t n = COLUMNS; n < COLUMNS + PICKUPS; ++n) {
        flowlink->setSourceColumns(std::vector<db::Column>(columns.begin(), columns.begin() + n + 1), QuorTime::now());
        double start = threadMicroseconds();
        EXPECT_TRUE(reader.updateInPortColumns());
        pickup = std::min(pickup, threadMicroseconds() - start);
        EXPECT_EQ(reader.getColumns().size(), n + 1);

        std::vector<db::Column> sorted(columns.begin(), columns.begin() + n + 1);
        start = threadMicroseconds();
        std::stable_sort(sorted.begin(), sorted.end(), [](const db::Column& a, const db::Column& b) {
            return frameworkInfo(a)->dataName() < frameworkInfo(b)->dataName();
        });
        sorting = std::min(sorting, threadMicroseconds() - start);
    }
    EXPECT_LT(pickup, 5 * sorting) << pickup << " us a pickup, " << sorting << " us sorting";
    RecordProperty("pickup_us", std::to_string(pickup));
    RecordProperty("sorting_us", std::to_string(sorting));
}

// A read that finds nothing new costs what changed, not its port's size: a port of 8,000
// columns beside one of 1,000, each column's values read to the end, from a source confirming no
// time (read up to now minus the delay, where values stored late are looked for). Each cost is
// the fastest of several batches of reads in the thread's processor time, so that a busy machine
// weighs on neither. A look at every column's newest value at every read made the larger port's
// read 8 to 50 times the smaller's (130 us and 6.5 ms at 1,000 and 10,000 columns); without it
// both cost under a microsecond.
TEST_F(Reader, AReadWithNothingNewCostsWhatChangedNotThePortsSize) {
    // Rings of a minute at the default rate: the fixture's hour would take gigabytes.
    database_->setKeepTimes(60, 100000, 100000, 100000);
    constexpr int BATCHES = 7, READS = 50;
    auto cost = [&](int columns, const std::string& label) {
        linkSourceIntoDestination("idle-src-" + label, "is" + label, "idle-dst-" + label, "id" + label);
        const QuorTime now = QuorTime::now();
        {
            db::SysdicTransaction transaction = database_->openSysdicTransaction();
            for (int i = 0; i < columns; ++i) {
                db::Column c = column("c" + std::to_string(i), DataType::Double);
                // Past the in-port's delay of 3 s.
                for (int64_t k = 12; k > 9; --k) {
                    double v = static_cast<double>(k);
                    c.insertSingleValue(&v, now - k * SECOND);
                }
            }
            transaction.commit();
        }
        auto reader = dest_->getInPort(1).getInPortReader(now - 20 * SECOND, 1 << 24);
        Seen seen = drain(*reader);
        std::size_t values = 0;
        for (const auto& [name, times] : seen.times) values += times.size();
        EXPECT_EQ(values, static_cast<std::size_t>(3 * columns));
        InPortReaderData data;
        double best = 1e18;
        for (int b = 0; b < BATCHES; ++b) {
            const double start = threadMicroseconds();
            for (int r = 0; r < READS; ++r) EXPECT_FALSE(reader->read(data, QuorTime(0)));
            best = std::min(best, (threadMicroseconds() - start) / READS);
        }
        return best;
    };
    const double small = cost(1'000, "s");
    const double large = cost(8'000, "l");
    // Flat, the two are alike (a microsecond apart at most on a busy machine); the look at every
    // column made the larger at least 8 times the smaller.
    EXPECT_LT(large, 3 * small + 1.0) << large << " us a read of 8,000 columns, " << small << " us of 1,000";
    RecordProperty("read_1000_us", std::to_string(small));
    RecordProperty("read_8000_us", std::to_string(large));
}

TEST(TriggerManager, RangesMergedAndUsed) {
    using std::chrono::seconds;
    auto s = [](int64_t n) { return QuorTime(n * SECOND); };
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, bool>> states;
        std::vector<int64_t> boundaries;
    };
    const Case cases[] = {
        {"one event", {{10, true}, {12, false}}, {9, 14}},
        {"overlapping events merge", {{10, true}, {12, false}, {14, true}, {15, false}}, {9, 17}},
        {"separate events", {{10, true}, {12, false}, {20, true}, {21, false}}, {9, 14, 19, 23}},
        {"leading false and repeats are no edges", {{5, false}, {10, true}, {11, true}, {12, false}, {13, false}},
         {9, 14}},
        {"open range", {{10, true}}, {9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TriggerManager m(seconds(1), seconds(2));
        for (auto [t, state] : c.states) m.pushBack(s(t), state);
        std::vector<int64_t> got;
        for (QuorTime b : m.boundaries()) got.push_back(b.nanoseconds() / SECOND);
        EXPECT_EQ(got, c.boundaries);
    }
    TriggerManager m(seconds(1), seconds(2));
    m.pushBack(s(10), true);
    m.pushBack(s(12), false);
    EXPECT_FALSE(m.front(s(8)).has_value());
    EXPECT_EQ(m.front(s(9)), s(9));
    m.popFront();
    // The start was used; the end still stands, so a rise before it continues the range.
    m.pushBack(s(13), true);
    m.pushBack(s(15), false);
    EXPECT_EQ(m.front(s(100)), s(17));
    m.popFront();
    m.popFront();
    EXPECT_FALSE(m.front(s(100)).has_value());
}

// Data around two events (rise at 10 s, fall at 12 s; rise at 20 s, fall at 21 s; 1 s before,
// 2 s after) arrives as events 1 and 2, from 9 s up to 14 s and from 19 s up to 23 s; after
// them only an empty chunk with event number 0.
TEST_F(Reader, TriggeredReaderReadsAroundTheEvents) {
    db::Column flag = column("go", DataType::Bool);
    db::Column x = column("x", DataType::Double);
    ComponentInPort& port = dest_->getInPort(1);
    InPortSetting setting;
    setting.event = InPortEvent{"s", "go", std::chrono::seconds(1), std::chrono::seconds(2)};
    port.setInPortSetting(setting);
    confirm(0);
    auto reader = port.getInPortReader(base_, 0);
    ASSERT_NE(dynamic_cast<InPortTriggeredReader*>(reader.get()), nullptr);
    InPortReaderData data;
    EXPECT_FALSE(reader->read(data, QuorTime(0)));  // makes the trigger reader from now on

    fill(x, 0, 25 * SECOND, 100 * MS);
    for (auto [t, state] : {std::pair<int64_t, bool>{500 * MS, false}, {10 * SECOND, true}, {11 * SECOND, true},
                            {12 * SECOND, false}, {20 * SECOND, true}, {21 * SECOND, false}}) {
        uint8_t v = state ? 1 : 0;
        flag.insertSingleValue(&v, base_ + t);
    }
    confirm(30 * SECOND);
    struct Range {
        int64_t from, to;
        uint64_t event;
    };
    for (const Range& r : {Range{9 * SECOND, 14 * SECOND, 1}, Range{19 * SECOND, 23 * SECOND, 2}}) {
        Seen inEvent = drain(*reader);
        EXPECT_EQ(inEvent.times["x"], range(r.from, r.to, 100 * MS));
        EXPECT_EQ(inEvent.events, (std::set<uint64_t>{r.event}));
    }
    Seen after = drain(*reader);
    EXPECT_TRUE(after.times.empty());
    EXPECT_EQ(after.emptyChunks, 1);
    // Up to where the event column was read (its last 0.5-s window complete by the confirmed
    // time) less the time before: a rise read later still reads its time before.
    EXPECT_EQ(port.getPreviousReadTime(), base_ + 29 * SECOND - 500 * MS);
}

// The source of the event column restarts and makes it anew (other column settings: another
// engine column): the triggered reader follows the new column, whenever the restart falls: after
// the reader read the old column's event, before it did, with the old column's last state and
// the new one's first in one 0.5-s window, and with a range open across the restart. Before, it
// read the old column on and saw no event of the new one.
TEST_F(Reader, ATriggeredReaderFollowsAnEventColumnMadeAnew) {
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, bool>> before, after;  // states of the old and the new column
        int64_t readBefore;  // confirmed time read up to before the restart (offset)
        std::vector<std::pair<int64_t, int64_t>> ranges;
    };
    const Case cases[] = {
        {"old event read before", {{10 * SECOND, true}, {12 * SECOND, false}}, {{20 * SECOND, true}, {21 * SECOND, false}},
         15 * SECOND, {{9 * SECOND, 14 * SECOND}, {19 * SECOND, 23 * SECOND}}},
        {"old event unread", {{10 * SECOND, true}, {12 * SECOND, false}}, {{20 * SECOND, true}, {21 * SECOND, false}},
         5 * SECOND, {{9 * SECOND, 14 * SECOND}, {19 * SECOND, 23 * SECOND}}},
        {"one window", {{10 * SECOND, true}, {12 * SECOND + 100 * MS, false}},
         {{12 * SECOND + 300 * MS, true}, {13 * SECOND, false}, {20 * SECOND, true}, {21 * SECOND, false}},
         5 * SECOND, {{9 * SECOND, 15 * SECOND}, {19 * SECOND, 23 * SECOND}}},
        {"range open across", {{10 * SECOND, true}}, {{12 * SECOND, false}, {20 * SECOND, true}, {21 * SECOND, false}},
         11 * SECOND, {{9 * SECOND, 14 * SECOND}, {19 * SECOND, 23 * SECOND}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string label = std::to_string(n++);
        linkSourceIntoDestination("anew-src-" + label, "as" + label, "anew-dst-" + label, "ad" + label);
        db::Column oldFlag = column("go", DataType::Bool);
        db::Column x = column("x", DataType::Double);
        ComponentInPort& port = dest_->getInPort(1);
        InPortSetting setting;
        setting.event = InPortEvent{"as" + label, "go", std::chrono::seconds(1), std::chrono::seconds(2)};
        port.setInPortSetting(setting);
        confirm(0);
        auto reader = port.getInPortReader(base_, 0);
        InPortReaderData data;
        EXPECT_FALSE(reader->read(data, QuorTime(0)));  // makes the trigger reader from now on

        fill(x, 0, 25 * SECOND, 100 * MS);
        auto states = [](const db::Column& flag, const std::vector<std::pair<int64_t, bool>>& list, QuorTime base) {
            for (auto [t, state] : list) {
                uint8_t v = state ? 1 : 0;
                flag.insertSingleValue(&v, base + t);
            }
        };
        states(oldFlag, c.before, base_);
        confirm(c.readBefore);
        Seen seen = drain(*reader);
        // The restart: the old columns leave, the new run makes them, the flag with other settings.
        src_->getOutPort(1).clearColumns();
        db::ColumnOptions other;
        other.storageGroup = db::StorageGroup::Short;
        db::Column newFlag = src_->getOutPort(1).createColumn("go", static_cast<uint8_t>(DataType::Bool), 0, other);
        ASSERT_FALSE(newFlag == oldFlag);
        column("x", DataType::Double);
        states(newFlag, c.after, base_);
        confirm(30 * SECOND);
        for (int k = 0; k < 4; ++k) {
            Seen more = drain(*reader);
            for (auto& [name, times] : more.times) seen.times[name].insert(seen.times[name].end(), times.begin(), times.end());
            seen.events.insert(more.events.begin(), more.events.end());
        }
        std::vector<int64_t> expected;
        for (auto [from, to] : c.ranges) {
            std::vector<int64_t> part = range(from, to, 100 * MS);
            expected.insert(expected.end(), part.begin(), part.end());
        }
        EXPECT_EQ(seen.times["x"], expected);
        EXPECT_EQ(seen.events, (std::set<uint64_t>{1, 2}));
    }
}

// A source that stops while a triggered reader is paused between events: the next event's range
// begins before the stop (its time before), and the stopped source's values in it are read like
// the others', wherever its last value falls: before the range, in its time before, in the event,
// in its time after. The paused reader dropped the column at once, and the range lost them.
TEST_F(Reader, ATriggeredReaderReadsAColumnThatLeftWhilePaused) {
    for (int64_t end : {8 * SECOND, 9 * SECOND + 500 * MS, 10 * SECOND + 500 * MS, 12 * SECOND + 500 * MS,
                        13 * SECOND + 900 * MS}) {
        const std::string label = std::to_string(end / MS);
        SCOPED_TRACE("last value before " + label + " ms");
        auto other = twoSourcesIntoOne("trig", "t", "other", label);
        db::Column flag = column("go", DataType::Bool);
        db::Column x = column("x", DataType::Double);
        db::Column y = other->getOutPort(1).createColumn("y", static_cast<uint8_t>(DataType::Double), 0, {});
        ComponentInPort& port = dest_->getInPort(1);
        InPortSetting setting;
        setting.event = InPortEvent{"ts" + label, "go", std::chrono::seconds(1), std::chrono::seconds(2)};
        port.setInPortSetting(setting);
        confirm(0);
        auto reader = port.getInPortReader(base_, 0);
        InPortReaderData data;
        EXPECT_FALSE(reader->read(data, QuorTime(0)));  // makes the trigger reader from now on

        fill(x, 0, 25 * SECOND, 100 * MS);
        fill(y, 0, end, 100 * MS);
        uint8_t off = 0;
        flag.insertSingleValue(&off, base_ + 500 * MS);
        confirm(5 * SECOND);
        EXPECT_TRUE(drain(*reader).times.empty());
        other->getOutPort(1).clearColumns();
        confirm(6 * SECOND);
        EXPECT_TRUE(drain(*reader).times.empty());  // paused when y leaves

        for (auto [t, state] : {std::pair<int64_t, bool>{10 * SECOND, true}, {12 * SECOND, false}}) {
            uint8_t v = state ? 1 : 0;
            flag.insertSingleValue(&v, base_ + t);
        }
        confirm(30 * SECOND);
        Seen inEvent = drain(*reader);
        EXPECT_EQ(inEvent.times["x"], range(9 * SECOND, 14 * SECOND, 100 * MS));
        EXPECT_EQ(inEvent.times["y"], range(9 * SECOND, end, 100 * MS));
    }
}

// An event column written by a source whose clock lags ours (each value stored lag after its
// time stamp, the data beside it too), read against a clock the test steps (the confirmed time):
// every event's range [rise - before, fall + after] is read whole, or the event is lost at the
// start of the run, before its column was seen late, with its states passed over in the count.
// Swept over the lag (a quarter of the trigger window to several windows), a restart of the source
// within its lag and after it (its columns leave and come back), and the consumer stopped (the
// rest read past the confirmed time) after the source's last value or while it runs. The trigger
// reader had passed the late states over silently (no range, no count), and the paused data
// reader stood at the confirmed time, past the time before of every range found later: each
// range lost its first second.
TEST_F(Reader, ATriggeredReaderReadsOrCountsEventStatesStoredBehindIt) {
    constexpr int64_t STEP = 100 * MS;
    constexpr int64_t BEFORE = SECOND, AFTER = SECOND;
    constexpr int64_t RUN = 26 * SECOND;  // of the test's clock; a rise at 4k + 1 s, a fall at 4k + 2 s
    struct Case {
        int64_t lag;
        int64_t restart;  // 0: none; else the source is stopped for this long from 10.5 s of stamps
        bool stopFirst;   // the consumer stops at 14.5 s of stamps, while the source runs
    };
    std::vector<Case> cases;
    for (int64_t lag : {100 * MS, 500 * MS, 2 * SECOND, 5 * SECOND})
        for (int64_t restart : {int64_t{0}, lag * 3 / 10, lag + 1500 * MS})
            for (bool stopFirst : {false, true}) cases.push_back({lag, restart, stopFirst});
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("lag " + std::to_string(c.lag / MS) + " ms, restart " + std::to_string(c.restart / MS) +
                     " ms, consumer stopped " + (c.stopFirst ? "first" : "last"));
        const std::string label = std::to_string(n++);
        linkSourceIntoDestination("lagev-src-" + label, "ls" + label, "lagev-dst-" + label, "ld" + label);
        db::Column flag = column("go", DataType::Bool);
        db::Column x = column("x", DataType::Double);
        ComponentInPort& port = dest_->getInPort(1);
        InPortSetting setting;
        setting.event =
            InPortEvent{"ls" + label, "go", std::chrono::nanoseconds(BEFORE), std::chrono::nanoseconds(AFTER)};
        port.setInPortSetting(setting);
        confirm(0);
        auto reader = port.getInPortReader(base_, 0);
        InPortReaderData data;
        EXPECT_FALSE(reader->read(data, QuorTime(0)));  // makes the trigger reader from here on

        std::vector<int64_t> wroteX, rises, falls;
        Seen seen;
        auto take = [&](const Seen& more) {
            for (const auto& [name, times] : more.times)
                seen.times[name].insert(seen.times[name].end(), times.begin(), times.end());
            seen.events.insert(more.events.begin(), more.events.end());
        };
        const int64_t stopAt = 10 * SECOND + 500 * MS;  // of stamps
        const int64_t consumerStop = 14 * SECOND + 500 * MS;
        int64_t clock = 0;
        for (; clock < RUN; clock += STEP) {
            const int64_t t = clock - c.lag;  // the stamp the source gives now
            const bool stopped = c.restart != 0 && t >= stopAt && t < stopAt + c.restart;
            if (c.restart != 0 && t == stopAt) src_->getOutPort(1).clearColumns();
            if (c.restart != 0 && t >= stopAt + c.restart && t < stopAt + c.restart + STEP) {
                ASSERT_EQ(column("go", DataType::Bool).columnId(), flag.columnId());
                ASSERT_EQ(column("x", DataType::Double).columnId(), x.columnId());
            }
            if (t >= 0 && !stopped) {
                double v = 1;
                x.insertSingleValue(&v, base_ + t);
                wroteX.push_back(t);
                if (t % (4 * SECOND) == SECOND || t % (4 * SECOND) == 2 * SECOND) {
                    const uint8_t state = t % (4 * SECOND) == SECOND ? 1 : 0;
                    flag.insertSingleValue(&state, base_ + t);
                    // A fall whose rise lay in a stop opens nothing.
                    if (state != 0)
                        rises.push_back(t);
                    else if (!rises.empty() && rises.back() == t - SECOND)
                        falls.push_back(t);
                }
            }
            confirm(clock);
            if (c.stopFirst && t >= consumerStop) break;
            take(drain(*reader));
        }
        if (!c.stopFirst) src_->getOutPort(1).clearColumns();
        // The rest read at the consumer's stop, which its caller ends at the first read giving
        // nothing: every range is read in it.
        take(drain(*reader, base_ + clock + 2 * SECOND));

        // The events whose rise was written, by their rise; the last one may be open at the
        // consumer's stop.
        std::vector<std::pair<int64_t, int64_t>> events;  // range of each
        for (std::size_t k = 0; k < rises.size(); ++k) {
            const bool open = k >= falls.size();
            events.push_back({rises[k] - BEFORE, open ? INT64_MAX : falls[k] + AFTER});
        }
        ASSERT_GE(events.size(), 3u);
        const std::vector<int64_t>& got = seen.times["x"];
        // The events read are read whole, each value once; those lost come first.
        std::size_t lost = 0;
        while (lost < events.size() && std::none_of(got.begin(), got.end(), [&](int64_t t) {
                   return t >= events[lost].first && t < events[lost].second;
               }))
            ++lost;
        std::vector<int64_t> expected;
        for (std::size_t k = lost; k < events.size(); ++k)
            std::copy_if(wroteX.begin(), wroteX.end(), std::back_inserter(expected),
                         [&](int64_t t) { return t >= events[k].first && t < events[k].second; });
        EXPECT_EQ(got, expected);
        std::set<uint64_t> numbers;
        for (std::size_t k = lost; k < events.size(); ++k) numbers.insert(k - lost + 1);
        EXPECT_EQ(seen.events, numbers);
        // Lost: the events whose states were stored behind the trigger reader before the column was
        // seen late, each with its rise (and its fall, when stored before it was seen) counted.
        std::size_t mayLose = 0;
        while (mayLose < rises.size() && rises[mayLose] < rises[0] + c.lag) ++mayLose;
        EXPECT_LE(lost, mayLose);
        if (c.lag < 500 * MS) {
            EXPECT_EQ(lost, 0u);
        }
        EXPECT_GE(reader->valuesPassed(), lost);
        EXPECT_LE(reader->valuesPassed(), 2 * lost);
    }
}

// A range ends inside a window of the in-port (its length no whole number of windows, the usual
// case: a rise and a fall at any time): its last part, in the window holding its end, is read
// with it, and nothing past its end; swept over where the end falls in the window, a short range
// inside one window, and two window lengths. The range was closed when a read up to its end gave
// no chunk, and that last part was lost: a range shorter than a window was not read at all.
TEST_F(Reader, ATriggeredReaderReadsARangeToItsEndWithinAWindow) {
    constexpr int64_t STEP = 50 * MS;
    constexpr int64_t BEFORE = 500 * MS, AFTER = 250 * MS;
    int n = 0;
    for (int64_t window : {SECOND, 300 * MS})
        for (int64_t length : {100 * MS, 750 * MS, SECOND + 250 * MS, 1300 * MS, 2 * SECOND + 480 * MS}) {
            SCOPED_TRACE("window " + std::to_string(window / MS) + " ms, event " + std::to_string(length / MS) + " ms");
            const std::string label = std::to_string(n++);
            linkSourceIntoDestination("win-src-" + label, "ws" + label, "win-dst-" + label, "wd" + label);
            db::Column flag = column("go", DataType::Bool);
            db::Column x = column("x", DataType::Double);
            ComponentInPort& port = dest_->getInPort(1);
            InPortSetting setting;
            setting.window = db::TumblingWindow{std::chrono::nanoseconds(window)};
            setting.event =
                InPortEvent{"ws" + label, "go", std::chrono::nanoseconds(BEFORE), std::chrono::nanoseconds(AFTER)};
            port.setInPortSetting(setting);
            confirm(0);
            auto reader = port.getInPortReader(base_, 0);
            EXPECT_TRUE(drain(*reader).times.empty());  // makes the trigger reader from here on

            fill(x, 0, 30 * SECOND, STEP);
            const std::vector<int64_t> rises = {10 * SECOND + 130 * MS, 20 * SECOND + 770 * MS};
            std::vector<int64_t> expected;
            for (int64_t rise : rises) {
                uint8_t on = 1, off = 0;
                flag.insertSingleValue(&on, base_ + rise);
                flag.insertSingleValue(&off, base_ + rise + length);
                const std::vector<int64_t> all = range(0, 30 * SECOND, STEP);
                std::copy_if(all.begin(), all.end(), std::back_inserter(expected),
                             [&](int64_t t) { return t >= rise - BEFORE && t < rise + length + AFTER; });
            }
            std::vector<int64_t> got;
            std::set<uint64_t> events;
            // Read as the confirmed time comes, in steps of a third of a second.
            for (int64_t confirmed = 0; confirmed <= 30 * SECOND; confirmed += 330 * MS) {
                confirm(confirmed);
                for (int k = 0; k < 3; ++k) {
                    Seen seen = drain(*reader);
                    got.insert(got.end(), seen.times["x"].begin(), seen.times["x"].end());
                    events.insert(seen.events.begin(), seen.events.end());
                }
            }
            EXPECT_EQ(got, expected);
            EXPECT_EQ(events, (std::set<uint64_t>{1, 2}));
        }
}

// An event column and its data written by a source whose clock runs ahead of ours: the ranges
// of events stamped past now are read whole, each value once, nothing counted, when the source
// stops and the consumer then stops (the rest read past the confirmed time), when the consumer
// stops first, and when it reads on after the source stopped until the clock reaches them; with
// the source restarted between two runs, its event column the same or made anew, its new values
// stamped within its lead of the old ones and after it. Swept over the lead. The rest read went no
// further than now minus the time before and left the ranges ahead unread, and the event column
// made anew had its old states past now dropped.
TEST_F(Reader, ATriggeredReaderReadsTheRangesOfASourceAheadOfTheClock) {
    constexpr int64_t STEP = 20 * MS;
    constexpr int64_t RUN = 1500 * MS;
    constexpr int64_t BEFORE = 200 * MS, AFTER = 200 * MS;
    enum class Restart { None, Same, Anew };
    enum class Stop { SourceFirst, ConsumerFirst, ConsumerReadsOn };
    struct Case {
        int64_t ahead;
        Restart restart;
        int64_t gap;  // between the runs' stamps
        Stop stop;
    };
    std::vector<Case> cases;
    for (int64_t ahead : {500 * MS, 2 * SECOND, 5 * SECOND})
        for (Stop stop : {Stop::SourceFirst, Stop::ConsumerFirst, Stop::ConsumerReadsOn}) {
            // Reading on waits for the clock: one lead, with and without a restart.
            if (stop == Stop::ConsumerReadsOn && ahead > 500 * MS) continue;
            cases.push_back({ahead, Restart::None, 0, stop});
            for (Restart restart : {Restart::Same, Restart::Anew})
                for (int64_t gap : {ahead * 3 / 10, ahead + 500 * MS})
                    if (stop != Stop::ConsumerReadsOn || (restart == Restart::Anew && gap < ahead))
                        cases.push_back({ahead, restart, gap, stop});
        }
    int n = 0;
    for (const Case& c : cases) {
        const char* restarts[] = {"none", "same column", "column made anew"};
        const char* stops[] = {"source stops first", "consumer stops first", "consumer reads on"};
        SCOPED_TRACE("ahead " + std::to_string(c.ahead / MS) + " ms, restart " + restarts[static_cast<int>(c.restart)] +
                     " after " + std::to_string(c.gap / MS) + " ms, " + stops[static_cast<int>(c.stop)]);
        const std::string label = std::to_string(n++);
        linkSourceIntoDestination("ahev-src-" + label, "as" + label, "ahev-dst-" + label, "ad" + label);
        db::Column flag = column("go", DataType::Bool);
        db::Column x = column("x", DataType::Double);
        ComponentInPort& port = dest_->getInPort(1);
        InPortSetting setting;
        setting.event =
            InPortEvent{"as" + label, "go", std::chrono::nanoseconds(BEFORE), std::chrono::nanoseconds(AFTER)};
        setting.delayTime = std::chrono::nanoseconds(200 * MS);
        port.setInPortSetting(setting);
        base_ = QuorTime::now() + c.ahead;  // the source's first stamp
        auto reader = port.getInPortReader(QuorTime::now() - SECOND, 0);
        Seen seen;
        auto take = [&](const Seen& more) {
            for (const auto& [name, times] : more.times)
                seen.times[name].insert(seen.times[name].end(), times.begin(), times.end());
            seen.events.insert(more.events.begin(), more.events.end());
        };
        take(drain(*reader));  // makes the trigger reader from here on
        std::vector<int64_t> wroteX;
        std::vector<std::pair<int64_t, int64_t>> ranges;
        // One run: values every STEP from from on (offsets from base_), events at 300-600 ms and
        // 1,100-1,300 ms of it; stored as the clock reaches their time less the lead when paced,
        // else at once (a source that stored a burst).
        auto run = [&](const db::Column& go, const db::Column& data, int64_t from, bool paced) {
            for (int64_t t = from; t < from + RUN; t += STEP) {
                if (paced)
                    while (QuorTime::now() < base_ + t - c.ahead)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                double v = 1;
                data.insertSingleValue(&v, base_ + t);
                wroteX.push_back(t);
                for (int64_t edge : {300 * MS, 600 * MS, 1100 * MS, 1300 * MS})
                    if (t - from == edge) {
                        const uint8_t state = edge == 300 * MS || edge == 1100 * MS ? 1 : 0;
                        go.insertSingleValue(&state, base_ + t);
                    }
                if (paced && (t - from) % (100 * MS) == 0) take(drain(*reader));
            }
            ranges.push_back({from + 300 * MS - BEFORE, from + 600 * MS + AFTER});
            ranges.push_back({from + 1100 * MS - BEFORE, from + 1300 * MS + AFTER});
        };
        run(flag, x, 0, c.stop == Stop::ConsumerReadsOn);
        take(drain(*reader));
        if (c.restart != Restart::None) {
            src_->getOutPort(1).clearColumns();
            db::ColumnOptions options;
            if (c.restart == Restart::Anew) options.storageGroup = db::StorageGroup::Short;
            db::Column again = src_->getOutPort(1).createColumn("go", static_cast<uint8_t>(DataType::Bool), 0, options);
            ASSERT_EQ(again == flag, c.restart == Restart::Same);
            run(again, column("x", DataType::Double), RUN + c.gap, false);
        }
        const QuorTime newest = base_ + wroteX.back();
        if (c.stop != Stop::ConsumerFirst) src_->getOutPort(1).clearColumns();
        if (c.stop == Stop::ConsumerReadsOn) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (QuorTime::now() < newest + AFTER + SECOND && std::chrono::steady_clock::now() < deadline) {
                take(drain(*reader));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        // The rest read at the consumer's stop, past the newest value, which its caller ends at
        // the first read giving nothing: every range is read in it.
        take(drain(*reader, std::max(QuorTime::now(), newest) + SECOND));

        std::vector<int64_t> expected;
        for (auto [from, to] : ranges)
            std::copy_if(wroteX.begin(), wroteX.end(), std::back_inserter(expected),
                         [&](int64_t t) { return t >= from && t < to; });
        EXPECT_EQ(seen.times["x"], expected);
        std::set<uint64_t> numbers;
        for (std::size_t k = 1; k <= ranges.size(); ++k) numbers.insert(k);
        EXPECT_EQ(seen.events, numbers);
        EXPECT_EQ(reader->valuesPassed(), 0u);
    }
}

}  // namespace
}  // namespace quor::core::fw
