// The readers a component fetches an in-port's data with: chunks of records over the in-port's
// columns, never past the in-port's confirmed time, following every change of its column list
// and recording in the in-port how far they have read. A reader belongs to one component thread
// and has no lock; it reaches the in-port only through the port's locked operations.
//
// Normal reader: reads all columns continuously; an empty chunk is never handed out while
// active. Paused, it hands out one empty chunk per at least 0.5 s of progress. Without columns
// it keeps its position: a reader started before its source (a graph made again after a
// restart, readers first) reads the source's column from where it started once it appears. A
// column it never had is read from there also when other columns moved the position on (read
// apart, below).
//
// Columns that leave the in-port's list (their source stopped and cleared its out-port, or the
// flowlink went) stay at the end of an active reader's columns until it has read past the time
// it saw them leave and past the newest value they hold, to the last chunk of the window holding
// the later: it reads seconds behind its sources, and what they stored before they stopped is
// theirs to deliver, also what a source whose clock runs ahead of ours stamped past the moment it
// stopped (read once the confirmed time reaches it, as it would have been had it run on).
// Reading with a limit past the in-port's confirmed time (the rest read at a stop) takes them to
// that limit at once. A paused reader keeps them as well, reading nothing of them, until its
// position passed that time: a triggered reader's range can begin before it. A reader made while
// a source is stopped (a consumer started again from its saved position) takes at its first list
// the columns that source left with values from the reader's start on, as departed columns: its
// position moves on with the other sources and would pass them by.
//
// A window cut at the buffer limit is delivered in several chunks; no column list change is
// taken between them (it would reopen the reader after the window and skip its rest).
//
// Sources that confirm no time are read up to now minus the in-port's delay, and a value stamped
// behind the position when it is stored would never be read (a PLC with a clock of its own, a
// source catching up after a stall, a script writing what it buffered). The insert of such a
// value tells the reader (the database's LateInsertWatch, late_insert_watch.h): the reader
// publishes its limit and position after each read up to the confirmed time, and takes what it
// was told before the next. An insert tells it after the engine stored its values: one that a read
// may find first (stamped behind the limit, or within the margin by which the clock moves a limit
// held by it on before the next read, half the delay at most) is announced before the store, and a
// read ending meanwhile takes that column's values from the insert's first time out of its chunk,
// for the insert's news to have them read apart once. A column stored behind the limit gets
// values later than the delay: for a minute after it was last seen so, the reader reads no
// further than its newest value, which (its values come in time order) holds everything stamped
// up to it. What was stored
// behind the position anyway (a column on time until it stalled, the first values of a late one)
// is counted and logged under the reading instance, once and then once a minute. A read with
// nothing late costs one load, whatever the number of columns; a late column costs a look at its
// newest value at each read while it holds the reader.
//
// Each column has a position of its own (columnPosition): the time stamp of its first value not
// delivered yet. Most columns stand at the reader's position; a column whose late values wait to
// be read apart stands behind it, at the first of them; a column read ahead by its own clock stands
// past it. A source whose clock runs ahead of ours by more than the delay (and AHEAD_MARGIN_NS) is
// read apart up to its newest value less the delay, a share of the columns looked at every half
// second at most (a read costs no more on a wide port), and the windows of the others skip what it
// delivered until the reader's position catches up with it. A component that saves its read
// position for a restart saves these beside it (quor_continuous_reader_mark, read_positions.h), and
// a reader started just past that position reads each listed column from its own (resumeColumns):
// behind the start apart from the others, past it as a column read ahead.
//
// Triggered reader: a trigger reader over the event column (0.5-s windows) feeds a
// TriggerManager with the column's states; its edges make ranges [rise - before, fall + after],
// overlapping ranges merged, numbered from 1. A paused normal reader inside reads the data of a
// range once it began and is paused again when it has ended:
//
//   paused --front(limit) is a range start [read]: activate(start), event count + 1--> in range
//   in range --no chunk up to the range's end, nor through the window holding it [read,
//             readThrough]: popFront, deactivate--> paused
//
// A range ends anywhere in a window of the in-port: its last part is read through the window
// holding its end and cut there (keepRecordsWithin). A range that begins past now (a source
// stamping ahead, read at a stop) is read by a window reader opened at now, what lies before the
// range dropped: one opened past now reads nothing until the clock gets there.
//
// Paused, the data reader goes no further than the trigger reader's position minus the time
// before: an edge read later is stamped from that position on, and its range can still read its
// time before. The trigger reader has the normal reader's watch of late inserts over the event
// column: a state stored behind its limit holds it at the column's newest value for a minute (and
// with it the data reader), so that a source whose clock lags opens every range from then on; what
// was stored behind its position anyway is counted with the data reader's passed-over values
// (valuesPassed, the instance's lines, the closing line). A read with a limit past the confirmed
// time (the rest read at a stop) reads the states and the ranges to that limit, a source's ahead
// of the clock included, and goes on from the end of a range to the next: its caller ends it at
// the first read giving nothing. An event column that the source's restart made anew (another engine
// column) is followed (followEventColumn), the old one read to its newest value first.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "column_window_reader.h"
#include "late_insert_watch.h"
#include "multi_column_reader.h"
#include "quor_time.h"
#include "read_positions.h"

namespace quor::core::db {
class Corvanta;
}

namespace quor::core::fw {

class ComponentInPort;
class DepartureTakers;

// One chunk read from an in-port; eventNumber is 0 outside events, else the number of the
// event whose range the chunk belongs to (the first is 1).
struct InPortReaderData : db::MultiColumnData {
    uint64_t eventNumber = 0;
};

class InPortReader {
public:
    virtual ~InPortReader() = default;
    // True when data holds a new chunk. until 0 means the in-port's confirmed time.
    virtual bool read(InPortReaderData& data, time::QuorTime until) = 0;
    // The in-port's column list time at which the reader last took its columns; 0 before.
    virtual time::QuorTime getColumnsUpdateTime() const = 0;
    // Aligned by index; the column indexes of the records refer to these positions.
    virtual const std::vector<db::Column>& getColumns() const = 0;
    virtual const std::vector<db::ColumnDataSpec>& getColumnSpecs() const = 0;
    virtual const std::vector<std::string>& getColumnOutputNames() const = 0;
    // Takes the in-port's column list when it changed, as a read does; then the time up to which
    // the columns that left it are read (the later of their newest value and when the reader saw
    // them leave), 0 without such columns. The rest read at a stop goes that far.
    virtual time::QuorTime departedEnd() = 0;
    // Values stored while the reader ran behind its position and never read.
    virtual uint64_t valuesPassed() const = 0;
    // Where the reader's next read of every column starts.
    virtual time::QuorTime readPosition() const = 0;
    // The own position of the column at place: the time stamp of its first value not delivered
    // yet, behind readPosition() while values of it wait to be read apart.
    virtual time::QuorTime columnPosition(std::size_t place) const = 0;
    // The column at place is read ahead of the others by its own clock (its position past theirs).
    virtual bool columnAhead(std::size_t place) const = 0;
    // The last read delivered a block of one column read apart behind the position: its place
    // and the first time stamp in it. A mark taken before and saved after it lists that column
    // from there, or a kill before the block's output is durable loses it.
    virtual bool deliveredBehind(std::size_t& place, time::QuorTime& from) const = 0;
    // Takes what was stored behind the position since the last read, so that columnPosition
    // counts it as owed (a component marking how far it read, between two reads).
    virtual void takeNews() = 0;
    // Before the first read: the columns a mark saved by a run before lists are read from their
    // own positions where those lie before the reader's start.
    virtual void resumeColumns(const ReadPositions& saved) = 0;
    // The earliest time stamp of each column (by place) queued to be read apart since the last
    // call; empty when none was. What a source stored behind a position the component saved
    // already is owed to a restart from there.
    virtual void takeQueuedBehind(std::vector<std::pair<std::size_t, int64_t>>& queued) = 0;
    // Right after the making, for a consumer that starts at the core's present and keeps no
    // position: a column that held values stamped more than a second past the clock (its source's
    // runs ahead of ours) when the run began is read from past its newest value then, as what it
    // stored before is not the run's (a run before delivered it, or counted it at its stop). The
    // first such reader of a run takes what the port found at the run's start
    // (ComponentInPort::takeStoredAheadAtRunStart); any other looks at the columns when made.
    virtual void skipStoredAhead() {}
};

// Empty chunks of a paused reader are at least this far apart.
inline constexpr int64_t PAUSED_READER_STEP_NS = 500'000'000;

class InPortNormalReader : public InPortReader {
public:
    InPortNormalReader(ComponentInPort& port, std::shared_ptr<db::Corvanta> database, time::QuorTime start,
                       bool active, uint64_t bufferSize);
    ~InPortNormalReader() override;
    InPortNormalReader(const InPortNormalReader&) = delete;
    InPortNormalReader& operator=(const InPortNormalReader&) = delete;

    bool read(InPortReaderData& data, time::QuorTime until) override;
    time::QuorTime getColumnsUpdateTime() const override { return publishedTime_; }
    const std::vector<db::Column>& getColumns() const override { return columns_; }
    const std::vector<db::ColumnDataSpec>& getColumnSpecs() const override { return specs_; }
    const std::vector<std::string>& getColumnOutputNames() const override { return outputNames_; }
    time::QuorTime departedEnd() override;

    // Active again; the position moves forward to time (never back; 0 leaves it).
    void activate(time::QuorTime time);
    // Paused; the database reader is closed.
    void deactivate();
    // Takes the in-port's columns, what to read of each and output names when its column list changed
    // since the reader last took them; true when it did.
    bool updateInPortColumns();

    time::QuorTime position() const { return position_; }
    time::QuorTime readPosition() const override { return position_; }
    time::QuorTime columnPosition(std::size_t place) const override;
    bool columnAhead(std::size_t place) const override;
    bool deliveredBehind(std::size_t& place, time::QuorTime& from) const override;
    void takeNews() override;
    void resumeColumns(const ReadPositions& saved) override;
    void takeQueuedBehind(std::vector<std::pair<std::size_t, int64_t>>& queued) override;
    void skipStoredAhead() override;
    // For tests: called by a read right after it looked at what the columns new in its list hold,
    // where another thread's insert may come.
    void onArrivalsLookedAt(std::function<void()> call) { arrivalsLookedAt_ = std::move(call); }
    // For tests: called by a read right after its window reader handed it a window, before it
    // publishes its position, where another thread's insert may come.
    void onWindowRead(std::function<void()> call) { windowRead_ = std::move(call); }
    // Columns stored late hold the reads of every column at their newest value for a minute
    // instead of being read apart (a triggered reader's data reader: its ranges are cut by time).
    void holdLateColumns() { readApart_ = false; }
    bool isActive() const { return active_; }
    // Values stored behind the position while it ran and not read, in this reader's life.
    uint64_t lateValues() const { return lateValues_; }
    uint64_t valuesPassed() const override { return lateValues_; }
    // The last read stopped short of its limit at the newest value of a late column: false from
    // it does not say that everything up to the limit was read.
    bool heldBack() const { return heldBack_; }
    // A read up to end + 1 that gives nothing while end lies inside a window not complete by
    // then (a triggered reader's range ending within a window): reads that window and delivers
    // its records before end, then goes on from end. True with such a chunk.
    bool readThrough(InPortReaderData& data, time::QuorTime end);
    // Values passed over by the reader this one reads for (a triggered reader's event column
    // reader): in lateValues(), the instance's lines and the closing line, as its own.
    void countPassed(const db::Column& column, uint64_t count);
    // A column whose values passed over another reader counts (the triggered reader's event
    // column, which this reader reads too inside the ranges): not counted twice. -1: none.
    void countedElsewhere(int32_t columnId) { countedElsewhere_ = columnId; }

private:
    // What the inserts told since the last read: marks the columns stored behind the limit as
    // seen late, counts (and logs) what was passed over, and sets heldUntil_ from the newest
    // value of each column seen late in the last minute.
    void takeLateNews() noexcept;
    // Hands the watch the columns read, after each change of columns_.
    void watchColumns();
    // After a read up to until: the limit and the position the inserts are compared with.
    void publishRead(time::QuorTime until) noexcept;
    void logLate(const char* column, uint64_t late) const;
    // At the reader's end: its total, and what the instance's lines of passed-over values have
    // not told yet.
    void logLateClosed() const noexcept;
    // A column seen stored behind the limit, holding the reads at its newest value.
    struct HeldColumn {
        db::Column column{nullptr};
        int64_t lateSeenAt = 0;  // wall time the column was last seen late
    };

    // Keeps the columns of columns_ that are not in the new list at its end, read on until past
    // the later of now and their newest value, and after them the columns that appeared and left
    // since the reader last looked (never in columns_: a source run shorter than the time between
    // two reads), up to the list's time; at the reader's first list (first), also the columns that
    // left before its making with values from its position on. Returns how many it put there.
    std::size_t keepDeparted(std::vector<db::Column>& columns, std::vector<db::ColumnDataSpec>& specs,
                             std::vector<std::string>& names, time::QuorTime listTime, bool first);
    // Drops the departed columns once read past their leaving (or when reading them failed).
    bool dropDeparted(bool always);
    // The departed columns (the last count of columns) held active (framework_column_info.h)
    // while this reader reads them.
    static void holdDeparted(const std::vector<db::Column>& columns, std::size_t count);
    static void releaseDeparted(const std::vector<db::Column>& columns, std::size_t count);
    // Where the column's values are owed from: the reader's start, or its own saved position
    // when that lies before (resumeColumns).
    time::QuorTime startOf(const db::Column& column) const;
    // At the first list: the columns of the list's first listed entries owed from before the
    // position (resumeColumns) queued to be read apart.
    void queueResumed(std::size_t listed);
    // A column a run before read ahead of the others (resumeColumns): its own position kept.
    void takeResumedAhead(const db::Column& column);
    // Looks (a share of the columns, every AHEAD_LOOK_NS at most) for columns whose own clock
    // runs ahead of the read limit, and queues what they hold by it to be read apart.
    void lookAhead(time::QuorTime until);
    // Takes out of a chunk of the window reader what the columns read ahead delivered already,
    // and lets the columns the position caught up with be read with the others again.
    void dropReadAhead(db::MultiColumnData& data);
    // A failed read in the reading instance's log, saying what becomes of the departed columns.
    void logReadFailure(const char* what) const;

    // What a range read apart holds from its first time on.
    enum class BehindFrom {
        Stored,                   // values stored while the reader ran: none before the memory's oldest
        ReaderStart,              // a column it never had, from its start: may lie in the data files
        ReaderStartOrFirstStored, // the same, and all it stores from its arrival (it held nothing then)
    };
    // Values of one column stored behind the position, to be read apart, by their time stamps.
    struct BehindRange {
        int64_t first = 0;
        int64_t last = 0;
        uint64_t count = 0;  // 0: not known (a column's values from its arrival)
        BehindFrom from = BehindFrom::Stored;
    };
    // Queues a range of the column at place to be read apart, or counts it as passed over when
    // it cannot be (statistics wanted of it, too many ranges queued); true when queued.
    bool queueBehind(std::size_t place, int64_t first, int64_t last, uint64_t count, bool continues,
                     BehindFrom from = BehindFrom::Stored);
    // Columns new in the list whose values from their arrival lie behind the position (a source
    // started after the reader, stamping behind the core's clock): queued to be read apart, or
    // counted as passed over where they cannot be (statistics wanted of them, too many ranges
    // queued).
    void queueArrivals(const std::vector<db::Column>& columns, std::size_t listed, const std::vector<db::Column>& before);
    // The values a range from a column's arrival holds in memory, for the count of what is passed
    // over when it cannot be read apart.
    uint64_t countArrivalBehind(const db::Column& column, time::QuorTime from, BehindFrom kind) const;
    // The next chunk of what is queued to be read apart: one column's values of one range,
    // placed at its index among the reader's columns. False when nothing is queued any more.
    bool readBehind(InPortReaderData& data);
    // The ranges of a column that can no longer be read counted as passed over (one without a
    // count, or read into, by what memory holds of it past what was read apart).
    void dropBehind(const db::Column& column, const std::deque<BehindRange>& ranges);
    // The windows of one read up to until, from the window reader; true with a chunk of values.
    bool readWindows(InPortReaderData& data, time::QuorTime until);
    // After a read bracketed by the watch's beginRead: publishes the position and takes what was
    // stored behind the limit meanwhile. A column's value of that the read may have found or not
    // (stamped inside the chunk in hand, whose window the window reader may have looked at
    // first): its values from there on are taken out of the chunk and read apart with the rest,
    // or, by a reader that holds late columns, counted as passed over; none is missed uncounted
    // and none comes twice. got: whether data holds a chunk; the result says whether it still
    // does.
    bool settleWatchedRead(InPortReaderData& data, bool got, time::QuorTime until);

    time::QuorTime columnsUpdateTime_;  // the in-port's list time last taken
    // Changes with every change of columns_, the list's or the departed columns' end.
    time::QuorTime publishedTime_;
    std::vector<db::Column> columns_;
    // The last departedCount_ entries of columns_ left the in-port's list; read up to departedAt_:
    // the later of when the reader saw them leave and the newest value any of them holds.
    std::size_t departedCount_ = 0;
    time::QuorTime departedAt_;
    // Columns that left the in-port's flowlinks later than this are looked at by the next list
    // change (change stamps, change_stamp.h); starts at the reader's making. The flowlinks keep
    // them for this reader (its taker number) until it moved past them.
    time::QuorTime departedSince_;
    const std::shared_ptr<DepartureTakers> departureTakers_;
    const uint64_t departureTaker_;
    std::vector<db::ColumnDataSpec> specs_;
    std::vector<std::string> outputNames_;
    ComponentInPort& port_;
    std::shared_ptr<db::Corvanta> database_;
    // Where the next chunk starts: the first nanosecond after the last chunk delivered.
    time::QuorTime position_;
    // Where the reader started: a column it never had is owed from there.
    const time::QuorTime start_;
    // Saved own positions by readPositionKey (resumeColumns): before start_ a column is read
    // apart from there, past it the column was read ahead up to there.
    std::unordered_map<std::string, int64_t> resumeFrom_;
    // skipStoredAhead: the in-port's columns holding values stamped ahead of the clock when it was
    // called, by engine column id, with the time just past their newest value then; taken into
    // ahead_ at the first list.
    std::unordered_map<int32_t, int64_t> storedAhead_;
    // Columns read ahead by their own clock, by engine column id: the time stamp from which their
    // values were not delivered yet (past position_ while they are ahead).
    std::unordered_map<int32_t, int64_t> ahead_;
    std::vector<int64_t> aheadByPlace_;  // ahead_ by place, for the chunk in hand
    int64_t aheadLookedAt_ = 0;          // wall time of the last lookAhead
    // deliveredBehind: set by a read handing out a block read apart behind the position.
    std::size_t deliveredBehindPlace_ = 0;
    int64_t deliveredBehindFrom_ = INT64_MAX;
    std::size_t aheadLookNext_ = 0;      // the place the next lookAhead begins at
    std::unique_ptr<db::MultiColumnReader> reader_;
    // The last chunk was cut at the buffer limit: reader_ holds the rest of its window, and the
    // column list (departed columns included) stays as it is until that rest was read.
    bool inWindow_ = false;
    bool active_;
    uint64_t bufferSize_;
    // The reader's slot in the database's watch of late inserts, told the columns of columns_
    // as they were at watchedFor_ (a publishedTime_), with their places.
    std::unique_ptr<db::LateInsertWatch::Reader> watch_;
    time::QuorTime watchedFor_;
    std::unordered_map<int32_t, std::size_t> watchedPlace_;
    db::LateInsertWatch::News news_;
    // Columns seen late in the last minute, by engine column id.
    std::unordered_map<int32_t, HeldColumn> held_;
    // The earliest newest value of the columns seen late in the last minute; INT64_MAX when
    // none was.
    time::QuorTime heldUntil_{INT64_MAX};
    uint64_t lateValues_ = 0;
    bool heldBack_ = false;
    int32_t countedElsewhere_ = -1;
    // A column stored late is read apart from the others (readBehind) rather than holding them.
    bool readApart_ = true;
    std::function<void()> arrivalsLookedAt_;  // onArrivalsLookedAt
    std::function<void()> windowRead_;        // onWindowRead
    // Queued ranges by engine column id, with the column, in the order stored; at most
    // BEHIND_RANGES_MAX in all.
    struct Behind {
        db::Column column{nullptr};
        std::deque<BehindRange> ranges;
    };
    std::map<int32_t, Behind> behind_;
    std::size_t behindQueued_ = 0;
    // Queued since takeQueuedBehind last took them: place and first time stamp, a range each (at
    // most BEHIND_RANGES_MAX between two takes).
    std::vector<std::pair<std::size_t, int64_t>> queuedSince_;
    // A block read apart was delivered after the news of its read: the next read takes no news.
    bool othersTurn_ = false;
    // Per column read apart, the time just after the last value so read: what is queued later is
    // read from there, never twice.
    std::unordered_map<int32_t, int64_t> behindRead_;
    // Per column dropped from the list, the position then: it was read up to there.
    std::unordered_map<int32_t, time::QuorTime> seenUntil_;
    // The reader of the range at the front of behind_, and its limit.
    std::unique_ptr<db::MultiColumnReader> behindReader_;
    int64_t behindLimit_ = 0;
    db::MultiColumnData behindData_;
    // A window reader opened at a time past now reads nothing until the clock gets there (a
    // triggered reader's range of a source stamping ahead, read at a stop): it is opened at now,
    // and the records before the position are dropped until a chunk reached it; 0 otherwise.
    time::QuorTime skipBefore_;
    // readThrough's end while its window is read: the chunk reaching past it is cut there;
    // INT64_MAX otherwise.
    time::QuorTime cutAfter_{INT64_MAX};
    // What settleWatchedRead took from the watch; per place, the time from which a column's
    // values are read apart, taken out of the rest of a window cut into chunks.
    std::vector<std::pair<int32_t, db::LateInsertWatch::PassedRange>> notedInRead_;
    // What settleWatchedRead took from the watch of the inserts under way: column and first time.
    std::vector<std::pair<int32_t, int64_t>> storingInRead_;
    std::vector<std::pair<std::size_t, int64_t>> apartInWindow_;
    // A value was stored behind the limit at or past the position after the window reader may
    // have looked past its time (it gathers windows ahead of the one it hands out): the window
    // reader is opened again at the position once its window is done.
    bool lookAgain_ = false;
};

// The port's columns holding values stamped more than a second past the later of after and the
// clock, by engine column id, with the time just past their newest value: what a source whose
// clock runs ahead of ours stored before that moment.
std::unordered_map<int32_t, int64_t> columnsStoredAhead(ComponentInPort& port, db::Corvanta& database,
                                                        time::QuorTime after);

// Keeps the records of a chunk stamped from from through to (records lie in time order) with
// their values in its counts, its time range narrowed to them; false when none is left.
bool keepRecordsWithin(db::MultiColumnData& data, time::QuorTime from, time::QuorTime to);
// Takes the raw values of the column at place stamped from from on out of a chunk, with the
// records left without a value; the count of values taken.
uint64_t dropColumnFrom(db::MultiColumnData& data, std::size_t place, int64_t from);
// Takes the raw values of each column stamped after its end out of a chunk (ends by place; a
// place past the vector keeps all), with the records left without a value; the count taken.
uint64_t dropValuesAfter(db::MultiColumnData& data, const std::vector<int64_t>& endByPlace);

class TriggerManager {
public:
    TriggerManager(std::chrono::nanoseconds before, std::chrono::nanoseconds after) : before_(before), after_(after) {}

    // A state equal to the last is no edge. A rise appends its range's start, or continues the
    // previous range when that has not ended before the start; a fall appends the range's end.
    void pushBack(time::QuorTime time, bool state);
    // The front boundary when there is one not later than limit.
    std::optional<time::QuorTime> front(time::QuorTime limit) const;
    void popFront();
    const std::deque<time::QuorTime>& boundaries() const { return boundaries_; }

private:
    std::chrono::nanoseconds before_;
    std::chrono::nanoseconds after_;
    // Alternately range starts and range ends.
    std::deque<time::QuorTime> boundaries_;
    bool lastState_ = false;
};

class InPortTriggeredReader : public InPortReader {
public:
    InPortTriggeredReader(ComponentInPort& port, std::shared_ptr<db::Corvanta> database, time::QuorTime start,
                          std::chrono::nanoseconds before, std::chrono::nanoseconds after, uint64_t bufferSize);
    ~InPortTriggeredReader() override;
    InPortTriggeredReader(const InPortTriggeredReader&) = delete;
    InPortTriggeredReader& operator=(const InPortTriggeredReader&) = delete;

    bool read(InPortReaderData& data, time::QuorTime until) override;
    time::QuorTime getColumnsUpdateTime() const override { return dataReader_.getColumnsUpdateTime(); }
    const std::vector<db::Column>& getColumns() const override { return dataReader_.getColumns(); }
    const std::vector<db::ColumnDataSpec>& getColumnSpecs() const override { return dataReader_.getColumnSpecs(); }
    const std::vector<std::string>& getColumnOutputNames() const override {
        return dataReader_.getColumnOutputNames();
    }
    time::QuorTime departedEnd() override { return dataReader_.departedEnd(); }
    uint64_t valuesPassed() const override { return dataReader_.lateValues(); }
    time::QuorTime readPosition() const override { return dataReader_.position(); }
    // A range is read by time from its start: every column stands at the data reader's position.
    time::QuorTime columnPosition(std::size_t) const override { return dataReader_.position(); }
    bool columnAhead(std::size_t) const override { return false; }
    bool deliveredBehind(std::size_t&, time::QuorTime&) const override { return false; }
    void takeNews() override {}
    void resumeColumns(const ReadPositions&) override {}
    void takeQueuedBehind(std::vector<std::pair<std::size_t, int64_t>>& queued) override { queued.clear(); }

    // Opens the reader of the event column from the in-port's confirmed time; none when the
    // port has no event column or opening failed (logged at INFO).
    void makeTriggerReader();
    // Hands every state of the event column up to until to the trigger manager.
    void readTriggers(time::QuorTime until);
    // What the inserts told of the event column since the last read: counts what was passed
    // over, and returns how far the trigger reader may read: just past the column's newest value
    // for a minute after it was seen stored behind the limit, else INT64_MAX.
    time::QuorTime takeTriggerNews() noexcept;
    // When the in-port's event column is another column than the one read (its source restarted
    // and made it anew), reads the old one to its end (its writer is gone) and opens the new one
    // where the old reader stood, so that the states follow in time and no edge of either is
    // lost. An event column that left with no other in its place goes on being read: the ranges
    // it opened are read to their end.
    void followEventColumn(time::QuorTime until);
    // The event column made anew by the source of the one read, taken from the data reader's
    // departed columns: one that appeared and left between two reads (its source restarted and
    // stopped again meanwhile) is in the in-port's list no more.
    std::optional<db::Column> departedEventColumn();

    const TriggerManager& triggers() const { return *triggerManager_; }

private:
    // The trigger reader over the column from from, the column held active against its source's
    // clean-up while it is read (framework_column_info.h).
    void openTriggerReader(const db::Column& column, time::QuorTime from);
    void closeTriggerReader();

    ComponentInPort& port_;
    std::shared_ptr<db::Corvanta> database_;
    std::chrono::nanoseconds before_;
    std::chrono::nanoseconds after_;
    std::unique_ptr<db::MultiColumnReader> triggerReader_;
    // The column triggerReader_ reads, and where its next chunk starts.
    std::optional<db::Column> eventColumn_;
    time::QuorTime triggerPosition_;
    // The in-port's column list time at which the event column was last asked for.
    time::QuorTime eventListTime_;
    InPortNormalReader dataReader_;
    std::unique_ptr<TriggerManager> triggerManager_;
    db::MultiColumnData triggerData_;
    uint64_t eventCount_ = 0;
    // The trigger reader's slot in the database's watch of late inserts, over the event column,
    // made at its first opening; the wall time the column was last seen stored behind the limit
    // (kept when the column is made anew: the source that lagged still does).
    std::unique_ptr<db::LateInsertWatch::Reader> triggerWatch_;
    db::LateInsertWatch::News triggerNews_;
    int64_t eventLateSeenAt_ = 0;
};

}  // namespace quor::core::fw
