// The in-port readers and the trigger manager (see in_port_reader.h).
#include "in_port_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "change_stamp.h"
#include "component_in_port.h"
#include "component_instance.h"
#include "database_corvanta.h"
#include "flowlink.h"
#include "framework_column_info.h"
#include "logging.h"

namespace quor::core::fw {

namespace {

const TargetPattern& allColumns() {
    static const TargetPattern pattern(".*", db::DataTypeBitSet::FULL);
    return pattern;
}

// An engine failure with its code, arguments and engine error number.
std::string failureText(const std::exception& e) {
    const auto* failure = dynamic_cast<const QuorException*>(&e);
    if (failure == nullptr) return e.what();
    std::string text = failure->getMessage();
    if (failure->getDbErrno() != 0) text += " (db error " + std::to_string(failure->getDbErrno()) + ")";
    return text;
}

// How long a column seen getting values later than the delay holds the reader at its newest
// value: a source writing what it buffered every few seconds stays held between its writes.
constexpr int64_t LATE_HOLD_NS = 60'000'000'000;

constexpr std::chrono::nanoseconds TRIGGER_WINDOW{500'000'000};

// The times of the oldest and the newest value in the column's memory ring; false when it holds
// none or the engine cannot tell.
bool memoryTimeRange(const db::Column& column, time::QuorTime& oldest, time::QuorTime& newest) noexcept {
    try {
        return column.getMemoryTimeRange(oldest, newest);
    } catch (...) {
        return false;
    }
}

// Ranges queued to be read apart by one reader, all columns together; past it what is stored
// behind the position is counted as passed over (a source lagging steadily merges its ranges).
constexpr std::size_t BEHIND_RANGES_MAX = 65536;

// Columns whose end of reading a reader remembers (seenUntil_); past it a column that comes back
// is read apart from its arrival in the run, as a new one.
constexpr std::size_t SEEN_COLUMNS_MAX = 65536;

// A column whose newest value, less the in-port's delay, lies further than this past the core's
// clock (and the read limit) has a clock of its own running ahead of ours: its values are read
// apart by that clock rather than waiting for ours. A column ahead by less (up to the delay and
// this) is read by our clock, that much later.
constexpr int64_t AHEAD_MARGIN_NS = 1'000'000'000;
// Columns looked at for a clock ahead: at most this many at one read, at most every interval,
// round the list; a wide port finds such a column within a few seconds at a flat cost a read.
constexpr std::size_t AHEAD_LOOK_COLUMNS = 1024;
constexpr int64_t AHEAD_LOOK_NS = 500'000'000;
// How far past its last limit a reader whose limit moves with the clock may read before an insert
// stamped there tells it: the time between two reads (an empty one pauses 0.5 s) and a margin.
constexpr int64_t CLOCK_MARGIN_NS = 1'000'000'000;

template <typename Drop>
uint64_t dropRawValues(db::MultiColumnData& data, Drop drop);

// The instance's repeated line of values passed over, one for all its readers (the run's end
// record takes its total from it).
constexpr std::string_view LATE_LINE_KEY = IN_PORT_PASSED_LINE_KEY;
constexpr uint64_t TRIGGER_BUFFER_SIZE = 1024;

}  // namespace

InPortNormalReader::InPortNormalReader(ComponentInPort& port, std::shared_ptr<db::Corvanta> database,
                                       time::QuorTime start, bool active, uint64_t bufferSize)
    : departureTakers_(port.departureTakers()),
      departureTaker_(departureTakers_->add(departedSince_)),
      port_(port),
      database_(std::move(database)),
      position_(start),
      start_(start),
      active_(active),
      bufferSize_(bufferSize),
      watch_(database_ != nullptr
                 ? std::make_unique<db::LateInsertWatch::Reader>(database_->lateInserts(), start, !active)
                 : nullptr) {}

InPortNormalReader::~InPortNormalReader() {
    for (const auto& [id, queued] : behind_) dropBehind(queued.column, queued.ranges);
    releaseDeparted(columns_, departedCount_);
    departureTakers_->remove(departureTaker_);
    logLateClosed();
}

void InPortNormalReader::holdDeparted(const std::vector<db::Column>& columns, std::size_t count) {
    for (std::size_t i = columns.size() - count; i < columns.size(); ++i)
        if (const ColumnInfo* info = frameworkInfo(columns[i])) info->holdDeparted();
}

void InPortNormalReader::releaseDeparted(const std::vector<db::Column>& columns, std::size_t count) {
    for (std::size_t i = columns.size() - count; i < columns.size(); ++i)
        if (const ColumnInfo* info = frameworkInfo(columns[i])) info->releaseDeparted();
}

void InPortNormalReader::logReadFailure(const char* what) const {
    // Named by the instance whose thread reads: a bare engine error said nothing of whose read
    // failed, nor that the rest of a departed column was given up with it.
    if (departedCount_ != 0)
        ComponentInstance::logCurrentThread(Level::ERROR,
                                            "in-port read failed: %s; %zu column(s) that left the in-port are "
                                            "dropped, the rest of their values unread",
                                            what, departedCount_);
    else
        ComponentInstance::logCurrentThread(Level::ERROR, "in-port read failed: %s", what);
}

void InPortNormalReader::logLate(const char* column, uint64_t late) const {
    // The line's count is what was passed over since the instance's last line of this kind, the
    // counter's amount: the lines add up to the closing totals. Counting lines, or writing one
    // occurrence's values in a line that stands for several, made them claim what never went
    // missing and leave out what did.
    char text[512];
    std::snprintf(text, sizeof text,
                  "values stored after the in-port reader had read past their time (later than the in-port's "
                  "delay) are not read; the latest of column %s",
                  column);
    std::shared_ptr<ComponentInstance> instance = ComponentInstance::currentThreadInstance();
    if (instance == nullptr) {
        writeLog(Level::ERROR, "%s (%llu)", text, static_cast<unsigned long long>(late));
        return;
    }
    const RepeatedLineTurn turn = instance->repeatedLine(LATE_LINE_KEY).occur(late);
    if (turn.write) instance->writeRepeatedLine(LATE_LINE_KEY, Level::ERROR, text, turn);
}

void InPortNormalReader::logLateClosed() const noexcept {
    try {
        // What the lines have not told yet goes into the closing one, so that the instance's
        // lines add up to its readers' totals (another reader's of the same instance included).
        std::shared_ptr<ComponentInstance> instance = ComponentInstance::currentThreadInstance();
        const RepeatedLineTurn turn =
            instance != nullptr ? instance->repeatedLine(LATE_LINE_KEY).flush() : RepeatedLineTurn{};
        if (lateValues_ == 0 && turn.amount == 0) return;
        const std::string since =
            turn.amount != 0 ? " (" + std::to_string(turn.amount) + " since the last line)" : std::string();
        ComponentInstance::logCurrentThread(Level::ERROR,
                                            "in-port reader closed: %llu values stamped after its start were stored "
                                            "behind its position and not read%s",
                                            static_cast<unsigned long long>(lateValues_), since.c_str());
    } catch (...) {
        // Logging needs memory; without it the closing line is lost, never the reader's end.
    }
}

void InPortNormalReader::activate(time::QuorTime time) {
    active_ = true;
    if (time.nanoseconds() != 0 && time > position_) position_ = time;
}

void InPortNormalReader::deactivate() {
    active_ = false;
    inWindow_ = false;
    apartInWindow_.clear();
    cutAfter_ = time::QuorTime(INT64_MAX);
    reader_.reset();
    // What a paused reader passes over is not late: it starts afresh once active.
    if (watch_) watch_->pause();
    held_.clear();
    heldUntil_ = time::QuorTime(INT64_MAX);
}

void InPortNormalReader::watchColumns() {
    if (!watch_) return;
    if (watchedFor_ == publishedTime_ && watchedPlace_.size() == columns_.size()) return;
    std::vector<int32_t> ids;
    ids.reserve(columns_.size());
    watchedPlace_.clear();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        ids.push_back(columns_[i].columnId());
        watchedPlace_.emplace(ids.back(), i);
    }
    watch_->setColumns(ids);
    std::erase_if(held_, [&](const auto& entry) { return !watchedPlace_.contains(entry.first); });
    watchedFor_ = publishedTime_;
}

void InPortNormalReader::takeLateNews() noexcept {
    try {
        if (!watch_) return;
        watchColumns();
        const int64_t now = time::QuorTime::now().nanoseconds();
        if (watch_->take(news_)) {
            // Read apart, a late column costs the others nothing: they are read on to the limit.
            if (!readApart_)
                for (int32_t id : news_.late) {
                    auto place = watchedPlace_.find(id);
                    if (place == watchedPlace_.end()) continue;
                    held_[id] = HeldColumn{columns_[place->second], now};
                }
            if (reader_ && news_.pastPositionFrom < reader_->lookedUntil().nanoseconds()) lookAgain_ = true;
            // What is queued to be read apart is not passed over; the rest is.
            std::unordered_map<int32_t, uint64_t> queued;
            if (readApart_)
                for (const auto& [id, ranges] : news_.ranges) {
                    auto place = watchedPlace_.find(id);
                    if (place == watchedPlace_.end() || id == countedElsewhere_) continue;
                    for (const db::LateInsertWatch::PassedRange& range : ranges)
                        if (queueBehind(place->second, range.first, range.last, range.count, range.continues))
                            queued[id] += range.count;
                }
            for (const auto& [id, passed] : news_.passed) {
                auto place = watchedPlace_.find(id);
                if (place == watchedPlace_.end() || id == countedElsewhere_) continue;
                auto read = queued.find(id);
                const uint64_t late = passed - std::min(passed, read != queued.end() ? read->second : 0);
                if (late == 0) continue;
                lateValues_ += late;
                const ColumnInfo* info = frameworkInfo(columns_[place->second]);
                logLate(info != nullptr ? info->dataName().c_str() : "", late);
            }
        }
        int64_t held = INT64_MAX;
        for (auto it = held_.begin(); it != held_.end();) {
            if (now - it->second.lateSeenAt >= LATE_HOLD_NS) {
                it = held_.erase(it);
                continue;
            }
            held = std::min(held, database_->getNewestTimeInMemory(it->second.column).nanoseconds());
            ++it;
        }
        heldUntil_ = time::QuorTime(held);
    } catch (...) {
        // Without memory for the news the last hold stays.
    }
}

void InPortNormalReader::countPassed(const db::Column& column, uint64_t count) {
    if (count == 0) return;
    lateValues_ += count;
    const ColumnInfo* info = frameworkInfo(column);
    logLate(info != nullptr ? info->dataName().c_str() : "", count);
}

time::QuorTime InPortNormalReader::columnPosition(std::size_t place) const {
    if (place >= columns_.size()) return position_;
    // What is queued to be read apart of the column lies behind the position: its own position
    // is the first value of it not read yet.
    const int32_t id = columns_[place].columnId();
    const auto ahead = ahead_.find(id);
    const int64_t own = ahead != ahead_.end() ? std::max(ahead->second, position_.nanoseconds()) : position_.nanoseconds();
    const auto queued = behind_.find(id);
    if (queued == behind_.end() || queued->second.ranges.empty()) return time::QuorTime(own);
    int64_t from = queued->second.ranges.front().first;
    if (const auto read = behindRead_.find(id); read != behindRead_.end()) from = std::max(from, read->second);
    return time::QuorTime(std::min(own, from));
}

bool InPortNormalReader::deliveredBehind(std::size_t& place, time::QuorTime& from) const {
    if (deliveredBehindFrom_ == INT64_MAX) return false;
    place = deliveredBehindPlace_;
    from = time::QuorTime(deliveredBehindFrom_);
    return true;
}

bool InPortNormalReader::columnAhead(std::size_t place) const {
    if (place >= columns_.size()) return false;
    const auto ahead = ahead_.find(columns_[place].columnId());
    return ahead != ahead_.end() && ahead->second > position_.nanoseconds();
}

void InPortNormalReader::lookAhead(time::QuorTime until) {
    if (!readApart_ || columns_.empty()) return;
    const int64_t now = time::QuorTime::now().nanoseconds();
    if (now - aheadLookedAt_ < AHEAD_LOOK_NS) return;
    aheadLookedAt_ = now;
    const int64_t delay = port_.getInPortSetting().delayTime.count();
    // Past the core's clock as well: a source that confirms its time further than another
    // (whose columns the read limit waits for) is on our clock, and is read with the others.
    const int64_t bar =
        db::saturatingAdd(std::max({until.nanoseconds(), position_.nanoseconds(), now}), AHEAD_MARGIN_NS);
    const std::size_t count = std::min(columns_.size(), AHEAD_LOOK_COLUMNS);
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t place = (aheadLookNext_ + k) % columns_.size();
        const db::ColumnDataSpec& wanted = place < specs_.size() ? specs_[place] : db::ColumnDataSpec::DEFAULT;
        if (!wanted.raw || wanted.statistics.any()) continue;  // a window's statistic waits for our clock
        const db::Column& column = columns_[place];
        const int64_t newest = database_->getNewestTimeInMemory(column).nanoseconds();
        // Values up to the newest less the delay are whole by the column's own clock.
        const int64_t limit = newest - delay;
        if (limit <= bar) continue;
        const auto ahead = ahead_.find(column.columnId());
        const int64_t from = std::max(position_.nanoseconds(), ahead != ahead_.end() ? ahead->second : INT64_MIN);
        if (limit > from) queueBehind(place, from, limit, 0, false);
    }
    aheadLookNext_ = (aheadLookNext_ + count) % columns_.size();
}

void InPortNormalReader::dropReadAhead(db::MultiColumnData& data) {
    if (ahead_.empty()) return;
    // Read ahead, a column's values before its own position were delivered already.
    aheadByPlace_.assign(columns_.size(), INT64_MIN);
    bool any = false;
    for (std::size_t i = 0; i < columns_.size(); ++i)
        if (const auto ahead = ahead_.find(columns_[i].columnId());
            ahead != ahead_.end() && ahead->second > data.timeRangeBegin.nanoseconds()) {
            aheadByPlace_[i] = ahead->second;
            any = true;
        }
    if (any)
        dropRawValues(data, [&](std::size_t index, int64_t stamp) {
            return index < aheadByPlace_.size() && stamp < aheadByPlace_[index];
        });
    // Caught up by the position, a column is read with the others again; not before the window's
    // last chunk, as the position stands at the window's end from its first one.
    if (!data.isContinued)
        std::erase_if(ahead_, [&](const auto& entry) { return entry.second <= position_.nanoseconds(); });
}

void InPortNormalReader::takeNews() {
    if (active_ && readApart_ && !inWindow_) takeLateNews();
}

void InPortNormalReader::resumeColumns(const ReadPositions& saved) {
    resumeFrom_.clear();
    for (const auto& [key, position] : saved.behind) {
        // A column that held no value at a stop was listed from time 1 by an earlier build (its
        // end taken as time 0): read from the start, as a column not listed, not from 1970 on.
        if (position <= 1) continue;
        auto [at, fresh] = resumeFrom_.try_emplace(key, position);
        if (!fresh) at->second = std::min(at->second, position);
    }
}

void InPortNormalReader::takeQueuedBehind(std::vector<std::pair<std::size_t, int64_t>>& queued) {
    queued.clear();
    queued.swap(queuedSince_);
}

std::unordered_map<int32_t, int64_t> columnsStoredAhead(ComponentInPort& port, db::Corvanta& database,
                                                        time::QuorTime after) {
    // Against a margin past the clock: a source on time (or a few clock ticks ahead) may have
    // stored a value stamped past the moment, and it is the run's.
    const int64_t bar =
        db::saturatingAdd(std::max(after.nanoseconds(), time::QuorTime::now().nanoseconds()), AHEAD_MARGIN_NS);
    std::unordered_map<int32_t, int64_t> stored;
    for (const db::Column& column : port.getColumns(allColumns(), nullptr, nullptr)) {
        const int64_t newest = database.getNewestTimeInMemory(column).nanoseconds();
        if (newest >= bar) stored[column.columnId()] = db::saturatingAdd(newest, 1);
    }
    return stored;
}

void InPortNormalReader::skipStoredAhead() {
    // What the run's start found: a source ahead of the clock that stored values between the
    // start's answer and this making (the component lists its columns first) stored the run's.
    if (std::optional<std::unordered_map<int32_t, int64_t>> atStart = port_.takeStoredAheadAtRunStart()) {
        storedAhead_ = std::move(*atStart);
        return;
    }
    // A reader made outside a run's start (a second one in the run, or none began): looked at
    // now, not at the first read, as what is stored between the two is the run's.
    storedAhead_ = columnsStoredAhead(port_, *database_, start_);
}

void InPortNormalReader::takeResumedAhead(const db::Column& column) {
    if (resumeFrom_.empty()) return;
    const auto saved = resumeFrom_.find(readPositionKey(column));
    // Read ahead by its own clock before the restart: what lies before its position was delivered.
    if (saved != resumeFrom_.end() && saved->second > position_.nanoseconds()) ahead_[column.columnId()] = saved->second;
}

time::QuorTime InPortNormalReader::startOf(const db::Column& column) const {
    if (resumeFrom_.empty()) return start_;
    const auto saved = resumeFrom_.find(readPositionKey(column));
    return saved != resumeFrom_.end() ? std::min(start_, time::QuorTime(saved->second)) : start_;
}

void InPortNormalReader::queueResumed(std::size_t listed) {
    std::size_t resumed = 0;
    for (std::size_t i = 0; !storedAhead_.empty() && i < listed; ++i)
        if (const auto stored = storedAhead_.find(columns_[i].columnId()); stored != storedAhead_.end())
            ahead_[stored->first] = stored->second;
    storedAhead_.clear();
    for (std::size_t i = 0; i < listed; ++i) {
        takeResumedAhead(columns_[i]);
        const time::QuorTime from = startOf(columns_[i]);
        if (from < position_ && queueBehind(i, from.nanoseconds(), position_.nanoseconds() - 1, 0, false,
                                            BehindFrom::ReaderStart))
            ++resumed;
    }
    if (resumed != 0)
        ComponentInstance::logCurrentThread(Level::INFO,
                                            "in-port reader: %zu column(s) resumed from their own saved positions, "
                                            "behind the read position",
                                            resumed);
}

void InPortNormalReader::publishRead(time::QuorTime until) noexcept {
    if (watch_) watch_->publish(until, position_);
}

bool InPortNormalReader::updateInPortColumns() {
    // The window reader holds the rest of a window it cut at the buffer limit: a new column list
    // would reopen it after the window and skip that rest, and a departed column dropped now
    // would lose it. Both wait for the window's last chunk.
    if (inWindow_ && reader_) return false;
    time::QuorTime listTime;
    {
        auto lock = port_.lock();
        port_.ensureColumnListUpdated();
        listTime = port_.getColumnListTime();
    }
    if (!(listTime > columnsUpdateTime_)) return dropDeparted(false);
    std::vector<db::ColumnDataSpec> specs;
    std::vector<std::string> names;
    std::vector<db::Column> columns = port_.getColumns(allColumns(), &specs, &names);
    // A paused reader keeps them too: a triggered reader is activated at the start of a range
    // that can lie before the time they left (the range's time before, the in-port's delay).
    const time::QuorTime takenBefore = departedSince_;
    const std::size_t heldBefore = departedCount_;
    const bool first = columnsUpdateTime_.nanoseconds() == 0;
    columnsUpdateTime_ = listTime;
    const std::size_t listed = columns.size();
    departedCount_ = keepDeparted(columns, specs, names, listTime, first);
    // The new departed columns are held before the old ones are released, and the flowlinks
    // release what they kept for this reader only after that: a column stays held throughout
    // against its source's clean-up on another thread.
    holdDeparted(columns, departedCount_);
    releaseDeparted(columns_, heldBefore);
    std::vector<db::Column> before = std::move(columns_);
    columns_ = std::move(columns);
    specs_ = std::move(specs);
    outputNames_ = std::move(names);
    publishedTime_ = listTime;
    if (active_ && readApart_ && !first) {
        // The watch takes the new columns before the look at what they hold: a value stored
        // between the two and stamped behind the position was told neither way, never read nor
        // counted (the first values of a source started after the reader and stamping behind it,
        // on a slow machine).
        watchColumns();
        queueArrivals(columns_, listed, before);
        if (arrivalsLookedAt_) arrivalsLookedAt_();
    } else if (first && active_ && readApart_ && (!resumeFrom_.empty() || !storedAhead_.empty())) {
        // Columns whose saved own positions lie behind the start: read apart from there.
        watchColumns();
        queueResumed(listed);
    }
    if (departedSince_ > takenBefore) port_.moveDepartureMark(departureTaker_, departedSince_);
    return true;
}

std::size_t InPortNormalReader::keepDeparted(std::vector<db::Column>& columns, std::vector<db::ColumnDataSpec>& specs,
                                             std::vector<std::string>& names, time::QuorTime listTime, bool first) {
    const std::size_t listed = columns.size();
    const auto same = [](const db::Column& column) -> const db::Column& { return column; };
    for (std::size_t i : columnsGone(columns_, columns, same)) {
        // The entries of a list stay aligned by index: the departed ones go after the new list.
        columns.push_back(columns_[i]);
        specs.push_back(i < specs_.size() ? specs_[i] : db::ColumnDataSpec::DEFAULT);
        names.push_back(i < outputNames_.size() ? outputNames_[i] : std::string());
    }
    // A column can appear and leave between two reads (a source run shorter than the poll): the
    // reader never had it in its list, yet what its source stored is to be read like any other
    // departed column's. One that left after the list was built is still in it and departs at the
    // next change.
    std::vector<db::ColumnDataSpec> passedSpecs;
    std::vector<std::string> passedNames;
    bool missed = false;
    time::QuorTime latest;
    std::vector<db::Column> passed = port_.getDepartedColumns(departedSince_, latest, passedSpecs, passedNames, &missed);
    // Past what the list showed, a column that left may still be in it: the reader has not taken
    // it yet, and the flowlink keeps it until the next change, which the list time shows.
    departedSince_ = std::max(departedSince_, std::min(latest, listTime));
    if (missed)
        ComponentInstance::logCurrentThread(Level::ERROR,
                                            "in-port reader: more than %zu columns left one flowlink before this reader "
                                            "looked; the oldest of them are not read",
                                            Flowlink::DEPARTED_COLUMNS_MAX);
    // A reader made while one of its sources is stopped (a consumer started again from where it
    // stopped reading) has that source's values from its start on still to read: its position
    // must not pass them by with the other sources' columns. The flowlinks know the column it
    // left, which its source's clean-up leaves active until that source's next run.
    std::vector<db::ColumnDataSpec> leftSpecs;
    std::vector<std::string> leftNames;
    std::vector<db::Column> left;
    if (first) left = port_.getColumnsLeftWithValuesFrom(position_, leftSpecs, leftNames);
    ColumnKeySet kept;
    if (!passed.empty() || !left.empty())
        for (const db::Column& column : columns) kept.insert(columnKey(column));
    const auto keep = [&](const db::Column& column, const db::ColumnDataSpec& what, const std::string& name) {
        if (!kept.insert(columnKey(column)).second) return;
        columns.push_back(column);
        specs.push_back(what);
        names.push_back(name);
    };
    for (std::size_t i = 0; i < passed.size(); ++i) keep(passed[i], passedSpecs[i], passedNames[i]);
    for (std::size_t i = 0; i < left.size(); ++i) keep(left[i], leftSpecs[i], leftNames[i]);
    const std::size_t departed = columns.size() - listed;
    // Read to the newest value each holds, which a source whose clock runs ahead of ours stamped
    // past the moment it left, and at least to that moment.
    if (departed != 0) {
        time::QuorTime end = time::QuorTime::now();
        for (std::size_t i = listed; i < columns.size(); ++i) end = std::max(end, newestValueTime(columns[i]));
        departedAt_ = end;
    }
    return departed;
}

time::QuorTime InPortNormalReader::departedEnd() {
    // A new list (or departed columns dropped) reopens the window reader, as in read.
    if (updateInPortColumns()) reader_.reset();
    return departedCount_ != 0 ? departedAt_ : time::QuorTime(0);
}

bool InPortNormalReader::dropDeparted(bool always) {
    if (departedCount_ == 0 || (!always && !(position_ > departedAt_))) return false;
    releaseDeparted(columns_, departedCount_);
    const std::size_t kept = columns_.size() - departedCount_;
    // Read up to the position: should the column come back, its values from there on are owed.
    for (std::size_t i = kept; i < columns_.size(); ++i)
        if (seenUntil_.size() < SEEN_COLUMNS_MAX || seenUntil_.contains(columns_[i].columnId()))
            seenUntil_[columns_[i].columnId()] = position_;
    columns_.erase(columns_.begin() + static_cast<std::ptrdiff_t>(kept), columns_.end());
    specs_.resize(std::min(specs_.size(), kept));
    outputNames_.resize(std::min(outputNames_.size(), kept));
    departedCount_ = 0;
    publishedTime_ = nextChangeStamp(time::QuorTime::now());
    return true;
}

bool InPortNormalReader::queueBehind(std::size_t place, int64_t first, int64_t last, uint64_t count,
                                     bool continues, BehindFrom kind) {
    if (place >= columns_.size() || last < first) return false;
    const db::Column& column = columns_[place];
    // A statistic of a window holds values read already: only raw values are read apart.
    const db::ColumnDataSpec& wanted = place < specs_.size() ? specs_[place] : db::ColumnDataSpec::DEFAULT;
    if (!wanted.raw || wanted.statistics.any()) return false;
    Behind& queued = behind_[column.columnId()];
    queued.column = column;
    if (continues && !queued.ranges.empty() && queued.ranges.back().count != 0) {
        queued.ranges.back().last = std::max(queued.ranges.back().last, last);
        queued.ranges.back().count += count;
        return true;
    }
    if (behindQueued_ >= BEHIND_RANGES_MAX) {
        if (queued.ranges.empty()) behind_.erase(column.columnId());
        return false;
    }
    // Nothing read lies between the value read apart last and a range that continues it: what was
    // stored there in the moment a read published its position is read too.
    if (continues)
        if (auto read = behindRead_.find(column.columnId()); read != behindRead_.end())
            first = std::min(first, read->second);
    queued.ranges.push_back(BehindRange{first, last, count, kind});
    ++behindQueued_;
    if (queuedSince_.size() < BEHIND_RANGES_MAX) queuedSince_.emplace_back(place, first);
    return true;
}

void InPortNormalReader::queueArrivals(const std::vector<db::Column>& columns, std::size_t listed,
                                       const std::vector<db::Column>& before) {
    if (position_.nanoseconds() <= 0) return;  // nothing lies behind it
    const std::vector<db::Column> listedNow(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(listed));
    const auto same = [](const db::Column& column) -> const db::Column& { return column; };
    for (std::size_t i : columnsGone(listedNow, before, same)) {
        // The values owed begin at the column's arrival in this run, in its own time stamps: those
        // before the position would never be read with the others.
        const std::optional<time::QuorTime> arrived = port_.arrivalBound(columns[i]);
        const auto seen = seenUntil_.find(columns[i].columnId());
        // A column the reader never had is owed from where the reader started, as one listed then
        // would have been read. A graph made again after a core restart, readers first: a reader
        // resumed from its saved position meets its sources' columns only when they start again,
        // holding what they stored before the restart stamped past that position, while the
        // quiet columns of a source started earlier (an Event Trigger's rows) have moved its
        // position on (a CSV serializer lost 1.2 s a source at every kill). Not when the list of
        // columns dropped is full: one of them may come back, and would be read twice.
        const bool neverHad = seen == seenUntil_.end() && seenUntil_.size() < SEEN_COLUMNS_MAX;
        if (!arrived && !neverHad) continue;
        // One that held nothing at its arrival (in memory: a column met after a restart holds its
        // values in the data files only) is owed from its first value there, if it has any yet
        // (what it stores from now on is told by the inserts).
        time::QuorTime from = arrived ? *arrived : time::QuorTime(0);
        bool heldNothing = !arrived;
        if (arrived && from.nanoseconds() == 0) {
            time::QuorTime oldest, newest;
            if (memoryTimeRange(columns[i], oldest, newest) && oldest.nanoseconds() > 0)
                from = oldest;
            else
                heldNothing = true;
        }
        if (neverHad) {
            takeResumedAhead(columns[i]);
            const time::QuorTime start = startOf(columns[i]);
            if (from.nanoseconds() == 0 || start < from) from = start;
        }
        // A column back in the list (its source started again) was read up to where the reader
        // dropped it.
        if (seen != seenUntil_.end()) from = std::max(from, seen->second);
        if (from.nanoseconds() == 0 || !(from < position_)) continue;
        const BehindFrom kind = neverHad
                                    ? (heldNothing ? BehindFrom::ReaderStartOrFirstStored : BehindFrom::ReaderStart)
                                    : BehindFrom::Stored;
        if (!queueBehind(i, from.nanoseconds(), position_.nanoseconds() - 1, 0, false, kind))
            countPassed(columns[i], countArrivalBehind(columns[i], from, kind));
    }
}

uint64_t InPortNormalReader::countArrivalBehind(const db::Column& column, time::QuorTime from, BehindFrom kind) const {
    // The values readBehind would have read: from the column's first value for one that held
    // nothing when it came. The watch took the column just before: a value stored in between may
    // be told by it too, and counted twice; never none.
    const time::QuorTime begin = kind == BehindFrom::ReaderStartOrFirstStored ? time::QuorTime(0) : from;
    return database_->countInMemory(column, begin, time::QuorTime(position_.nanoseconds() - 1));
}

void InPortNormalReader::dropBehind(const db::Column& column, const std::deque<BehindRange>& ranges) {
    uint64_t lost = 0;
    const auto read = behindRead_.find(column.columnId());
    int64_t counted = read != behindRead_.end() ? read->second : INT64_MIN;
    for (const BehindRange& range : ranges) {
        const int64_t first = range.from == BehindFrom::ReaderStartOrFirstStored ? int64_t{0} : range.first;
        // What the inserts counted, none of it read: their count. A range from a column's arrival
        // is counted only as it is read, and a range read into holds values read: what memory
        // holds of it past what was read apart, which is what readBehind would still have read.
        if (database_ == nullptr || (range.count != 0 && counted <= first)) {
            lost += range.count;
            continue;
        }
        const int64_t from = std::max(first, counted);
        if (from <= range.last)
            lost += database_->countInMemory(column, time::QuorTime(from), time::QuorTime(range.last));
        counted = std::max(counted, range.last + 1);
    }
    if (lost != 0) countPassed(column, lost);
}

namespace {

// One column's values read apart, at its place among the reader's columns: each record holds
// place + 1 offset slots, all 0 (no value) but the column's.
//
//   OFFSET           SIZE   DESCRIPTION
//   0                16     record header (multi_column_reader.h), data_count place + 1
//   16               4 x p  offset 0: no value for the columns before it
//   16 + 4p          4      offset of the entry: 16 + 4 (p + 1)
//   16 + 4 (p + 1)   16 + n the entry, its index p
//
// Keeps the values stamped from from through to; last becomes the time of the last one kept.
void placeApart(const db::MultiColumnData& read, InPortReaderData& data, std::size_t place, int64_t from, int64_t to,
                int64_t& last) {
    db::resetMultiColumnData(data);
    const auto slots = static_cast<uint32_t>(place + 1);
    const uint32_t table = static_cast<uint32_t>(db::RECORD_HEADER_SIZE + db::RECORD_SLOT_SIZE * slots);
    db::RecordWalker walker(read);
    db::RecordView record;
    while (walker.next(record) == db::RecordWalkStatus::Ok) {
        const auto stamp = static_cast<int64_t>(record.timestamp);
        if (record.type != db::RECORD_TYPE_RAW || record.dataCount == 0 || stamp < from || stamp > to) continue;
        db::RecordEntryView entry{};
        if (record.entry(0, entry) != db::RecordWalkStatus::Ok || entry.data == nullptr) continue;
        const uint32_t size = entry.header.dataSize;
        std::vector<uint8_t>& b = data.buffer;
        const std::size_t at = b.size();
        b.resize(at + table + db::RECORD_ENTRY_HEADER_SIZE + size, 0);
        uint8_t* r = b.data() + at;
        const uint16_t count = static_cast<uint16_t>(slots);
        const uint32_t total = table + static_cast<uint32_t>(db::RECORD_ENTRY_HEADER_SIZE) + size;
        const uint64_t time = record.timestamp;
        std::memcpy(r + 2, &count, 2);
        std::memcpy(r + 4, &total, 4);
        std::memcpy(r + 8, &time, 8);
        std::memcpy(r + db::RECORD_HEADER_SIZE + db::RECORD_SLOT_SIZE * place, &table, 4);
        db::RecordData header = entry.header;
        header.index = static_cast<uint16_t>(place);
        std::memcpy(r + table, &header, db::RECORD_ENTRY_HEADER_SIZE);
        if (size != 0) std::memcpy(r + table + db::RECORD_ENTRY_HEADER_SIZE, entry.data, size);
        if (data.valueCount == 0) data.timeRangeBegin = time::QuorTime(stamp);
        ++data.valueCount;
        data.valueBytes += size;
        last = stamp;
    }
    data.size = data.buffer.size();
}

// Read apart, a column's values of a range come in windows of this length.
constexpr int64_t BEHIND_WINDOW_NS = 1'000'000'000;

}  // namespace

bool InPortNormalReader::readBehind(InPortReaderData& data) {
    while (!behind_.empty()) {
        auto front = behind_.begin();
        const int32_t id = front->first;
        Behind& queued = front->second;
        auto place = watchedPlace_.find(id);
        if (queued.ranges.empty() || place == watchedPlace_.end() || place->second >= columns_.size() ||
            !(columns_[place->second] == queued.column)) {
            // The column left the list and was dropped with what it still had to read.
            dropBehind(queued.column, queued.ranges);
            behindQueued_ -= queued.ranges.size();
            behind_.erase(front);
            behindReader_.reset();
            continue;
        }
        const BehindRange range = queued.ranges.front();
        const auto done = [&] {
            queued.ranges.pop_front();
            --behindQueued_;
            behindReader_.reset();
            if (queued.ranges.empty()) behind_.erase(front);
        };
        auto read = behindRead_.find(id);
        int64_t from = std::max(range.first, read != behindRead_.end() ? read->second : INT64_MIN);
        // Nothing lies before the oldest value the column holds in memory, where a range of
        // values stored while the reader runs always is: the window reader walks the time
        // between interval by interval. Not so a column's values from the reader's start, which
        // may have been stored before a restart and lie in the data files alone. A column that
        // held nothing when it came is owed all it stored since, also stamped before the
        // reader's start (a source started after the reader, stamping behind the clock): told by
        // the inserts as well, but read past once this range was (a column's values come in
        // time order, and what was read apart last is where its next range begins).
        time::QuorTime oldest, newest;
        if (!behindReader_ && range.from != BehindFrom::ReaderStart && memoryTimeRange(queued.column, oldest, newest)) {
            if (range.from == BehindFrom::Stored && oldest.nanoseconds() > from) from = oldest.nanoseconds();
            // Kept in the range: a window reader closed before its end reopens at its first time.
            if (range.from == BehindFrom::ReaderStartOrFirstStored && oldest.nanoseconds() > 0 &&
                oldest.nanoseconds() < from)
                from = queued.ranges.front().first = oldest.nanoseconds();
        }
        if (from > range.last) {
            done();
            continue;
        }
        try {
            if (!behindReader_) {
                const std::size_t at = place->second;
                // A window reader opened past now reads nothing until the clock gets there: a
                // range read ahead by the column's own clock is opened at now at the latest,
                // what lies before its first time left out below.
                behindReader_ = database_->getColumnWindowReader(
                    {queued.column}, std::min(time::QuorTime(from), time::QuorTime::now()),
                    db::ColumnWindowOptions{db::TumblingWindow{std::chrono::nanoseconds(BEHIND_WINDOW_NS)},
                                            {at < specs_.size() ? specs_[at] : db::ColumnDataSpec::DEFAULT}},
                    bufferSize_);
                // A window past the end of the one holding the range's last value, however the
                // windows lie: the window reader hands out a window once its limit lies beyond it.
                behindLimit_ = range.last / BEHIND_WINDOW_NS < INT64_MAX / BEHIND_WINDOW_NS - 2
                                   ? (range.last / BEHIND_WINDOW_NS + 2) * BEHIND_WINDOW_NS + 1
                                   : INT64_MAX;
            }
            // A range read by the column's own clock ahead of ours: the main reads skip what it
            // delivered, and once it is read, all up to its end (the column holds all up to there).
            const auto aheadTo = [&](int64_t own) {
                if (own <= position_.nanoseconds()) return;
                int64_t& kept = ahead_[id];
                kept = std::max(kept, own);
            };
            if (!behindReader_->read(behindData_, time::QuorTime(behindLimit_))) {
                aheadTo(range.last + 1);
                done();
                continue;
            }
            const bool more = behindData_.isContinued || behindData_.timeRangeEnd.nanoseconds() < range.last;
            int64_t last = INT64_MIN;
            placeApart(behindData_, data, place->second, from, range.last, last);
            if (last != INT64_MIN) {
                behindRead_[id] = last + 1;
                aheadTo(last + 1);
            }
            if (!more) {
                aheadTo(range.last + 1);
                done();
            }
            if (data.valueCount == 0) continue;
            if (data.timeRangeBegin < position_) {
                deliveredBehindPlace_ = place->second;
                deliveredBehindFrom_ = data.timeRangeBegin.nanoseconds();
            }
            // No block ends before the one delivered last, nor past the position: a component
            // confirming its results up to a block's end confirms nothing ahead of the others.
            // A block read ahead begins there too, its records after it.
            data.timeRangeEnd = std::max(data.timeRangeBegin, position_ - 1);
            if (data.timeRangeEnd > position_ - 1) data.timeRangeBegin = data.timeRangeEnd = position_ - 1;
            data.windowId = 0;
            data.eventNumber = 0;
            data.isContinued = false;
            return true;
        } catch (const std::exception& e) {
            logReadFailure(failureText(e).c_str());
            std::deque<BehindRange> lost(1, range);
            dropBehind(queued.column, lost);
            done();
        }
    }
    return false;
}

bool InPortNormalReader::read(InPortReaderData& data, time::QuorTime until) {
    heldBack_ = false;
    deliveredBehindFrom_ = INT64_MAX;
    // What was queued to be read apart goes first, while every column it belongs to is still in
    // the list (a departed one is dropped at a list change once read past): a column's values
    // then come in their order, the ones read apart before the later ones read with the others.
    if (active_ && !inWindow_ && !behind_.empty() && readBehind(data)) return true;
    bool refreshed = updateInPortColumns();
    int64_t clockDelay = -1;
    const time::QuorTime confirmed = port_.getConfirmedTime(&clockDelay);
    if (until.nanoseconds() == 0) until = confirmed;

    if (!active_) {
        if (!(position_ + PAUSED_READER_STEP_NS < until)) return false;
        db::resetMultiColumnData(data);
        data.timeRangeBegin = position_;
        data.timeRangeEnd = until;
        data.windowId = 0;
        data.eventNumber = 0;
        position_ = until;
        port_.setPreviousReadTime(until);
        return true;
    }

    if (refreshed) reader_.reset();
    // Without columns nothing is read, and the position stays: a column that appears later (its
    // source started after this reader) is read from where the reader started or stopped
    // reading, not from when it appeared.
    if (columns_.empty()) {
        reader_.reset();
        return false;
    }
    // Up to the confirmed time a read goes no further than what late columns hold, learnt from
    // the inserts before it, and publishes its limit and position once it is done (on every way
    // out). A limit past the confirmed time (the rest read at a stop) takes what is stored as it
    // is.
    struct PublishAfterRead {
        InPortNormalReader* reader;
        time::QuorTime until;
        ~PublishAfterRead() {
            if (reader != nullptr) reader->publishRead(until);
        }
    } after{nullptr, until};
    // After a block read apart, this read is the others' turn: news taken at every read could
    // otherwise keep a column lagging steadily at a high rate ahead of them for good. What is
    // not taken now waits in the watch's slot for the next read.
    const bool othersTurn = readApart_ && othersTurn_;
    othersTurn_ = false;
    if (!(confirmed < until)) {
        // A limit held by the clock moves on by itself: the next read may hand out a window whose
        // value an insert stored just past this limit and has not told yet (late_insert_watch.h).
        // The delay's half at most, so that values stored on time never take the watch's mutex.
        if (watch_) watch_->setMargin(clockDelay > 0 ? std::min(CLOCK_MARGIN_NS, clockDelay / 2) : 0);
        if (!othersTurn) takeLateNews();
        lookAhead(until);
        after.reader = this;
        heldBack_ = heldUntil_ < until;
        until = std::min(until, heldUntil_);
    } else {
        // The rest read at a stop: what was stored behind the position since the last read is
        // read apart, or counted before the component asks for the count for its status. Taken
        // at every other read at most, the rest read ends beside a source lagging steadily.
        if (!othersTurn) takeLateNews();
    }
    if (!inWindow_ && !behind_.empty()) {
        if (readBehind(data)) {
            after.reader = nullptr;  // the limit was not read to: published by the next read
            othersTurn_ = true;
            return true;
        }
        // Dropped columns change the list's indexes no further: readBehind kept them.
    }
    // A read is bracketed: what is stored behind its limit while it runs may lie in a window it
    // has looked at already, and behind the position it publishes. Also at the same limit as the
    // last read: the position moves as the window reader hands out windows gathered before.
    if (after.reader == nullptr || !watch_) return readWindows(data, until);
    after.reader = nullptr;
    try {
        // Behind the position the read finds nothing, whatever its limit. A value stored since
        // the news was last taken at or past the position, where the window reader may have
        // looked already, is looked for again now, also on the others' turn (no news taken): read
        // on, the position would pass it for good.
        const int64_t pastPosition = watch_->beginRead(std::max(until, position_));
        if (reader_ && pastPosition < reader_->lookedUntil().nanoseconds()) lookAgain_ = true;
    } catch (...) {
        // The mutex could not be had: the read goes on as one not bracketed.
        after.reader = this;
        return readWindows(data, until);
    }
    return settleWatchedRead(data, readWindows(data, until), until);
}

bool InPortNormalReader::readWindows(InPortReaderData& data, time::QuorTime until) {
    if (lookAgain_ && !inWindow_) {
        reader_.reset();
        lookAgain_ = false;
    }
    if (!reader_) {
        try {
            // A window reader opened past now reads nothing until the clock gets there: one
            // reading beyond the clock (a triggered reader's range of a source stamping ahead, read
            // at a stop) is opened at now, the records before the position dropped.
            const time::QuorTime now = time::QuorTime::now();
            if (now < position_ && !(now < until)) return false;
            skipBefore_ = now < position_ ? position_ : time::QuorTime(0);
            reader_ =
                database_->getColumnWindowReader(columns_, std::min(position_, now),
                                                 db::ColumnWindowOptions{port_.getSearchWindow(), specs_}, bufferSize_);
        } catch (const std::exception& e) {
            logReadFailure(failureText(e).c_str());
            dropDeparted(true);
            return false;
        }
    }
    try {
        for (;;) {
            if (!reader_->read(data, until)) return false;
            if (windowRead_) windowRead_();
            data.eventNumber = 0;
            if (skipBefore_.nanoseconds() != 0) {
                const bool reached = !(data.timeRangeEnd < skipBefore_);
                keepRecordsWithin(data, skipBefore_, data.timeRangeEnd);
                if (reached && !data.isContinued) skipBefore_ = time::QuorTime(0);
                if (!reached) continue;
            }
            if (cutAfter_.nanoseconds() != INT64_MAX) {
                // Inside readThrough's window: what follows its end is read again from after it,
                // if ever, once a chunk reached past it or a window ended at it or later (a reader
                // opened at now has its windows elsewhere than at the position).
                const uint64_t size = data.size;
                const bool windowPast = !data.isContinued && !(data.timeRangeEnd < cutAfter_);
                keepRecordsWithin(data, data.timeRangeBegin, cutAfter_);
                if (data.size < size || windowPast) {
                    reader_.reset();
                    data.isContinued = false;
                    cutAfter_ = time::QuorTime(INT64_MAX);
                }
            }
            // Window readers end a chunk at its last nanosecond: a reader reopened at the
            // position (after a column list change or an error) must not read it again.
            position_ = std::max(position_, data.timeRangeEnd + 1);
            inWindow_ = data.isContinued;
            port_.setPreviousReadTime(data.timeRangeEnd);
            for (const auto& [place, from] : apartInWindow_) dropColumnFrom(data, place, from);
            if (!data.isContinued) apartInWindow_.clear();
            dropReadAhead(data);
            if (data.valueCount != 0) return true;
            if (!reader_) return false;
        }
    } catch (const std::exception& e) {
        logReadFailure(failureText(e).c_str());
    }
    reader_.reset();
    inWindow_ = false;
    apartInWindow_.clear();
    // A departed column that cannot be read (deleted with its source) must not fail every read.
    dropDeparted(true);
    return false;
}

bool InPortNormalReader::settleWatchedRead(InPortReaderData& data, bool got, time::QuorTime until) {
    try {
        watch_->endRead(until, position_, notedInRead_, storingInRead_);
    } catch (...) {
        // Without memory for the hand-over the notes are lost with it, as the watch's are.
        notedInRead_.clear();
        storingInRead_.clear();
    }
    // An insert under way may have stored values the read found, behind the position it just
    // published: its news, once it ends, has them read apart (or counted), so they leave the chunk
    // now. Values of the column stored before it lie before its first time (a column's inserts come
    // in time order) and stay.
    for (const auto& [id, first] : storingInRead_) {
        auto place = watchedPlace_.find(id);
        if (!got || place == watchedPlace_.end() || place->second >= columns_.size() || id == countedElsewhere_)
            continue;
        dropColumnFrom(data, place->second, first);
        if (data.isContinued) apartInWindow_.emplace_back(place->second, first);
    }
    if (notedInRead_.empty()) return got && data.valueCount != 0;
    // What the slot learnt before the read lies behind these, stamped earlier: queued first, a
    // column's ranges are read apart in their order.
    takeLateNews();
    const int64_t position = position_.nanoseconds();
    for (const auto& [id, range] : notedInRead_) {
        auto place = watchedPlace_.find(id);
        if (place == watchedPlace_.end() || place->second >= columns_.size() || id == countedElsewhere_) continue;
        // At or past the position: the next windows hold them, looked at again where the window
        // reader may have gathered them already.
        if (range.last >= position && reader_ &&
            std::max(range.first, position) < reader_->lookedUntil().nanoseconds())
            lookAgain_ = true;
        const uint64_t passed = db::valuesWithin(range.first, range.last, range.count, INT64_MIN, position);
        if (passed == 0) continue;
        // Every value of the column in the chunk stamped from the stretch's first time on was
        // stored during the read (a column's inserts come in time order): among those noted.
        if (!readApart_) {
            // Held, not read apart (a range is read by time): what the read may have found of
            // them is taken out of the chunk, and all are counted as passed over, none twice.
            if (got) {
                dropColumnFrom(data, place->second, range.first);
                if (data.isContinued) apartInWindow_.emplace_back(place->second, range.first);
            }
            countPassed(columns_[place->second], passed);
            try {
                held_[id] = HeldColumn{columns_[place->second], time::QuorTime::now().nanoseconds()};
            } catch (...) {
                // Without memory for the hold the column is read on, as a late one read apart.
            }
            continue;
        }
        bool queued = false;
        try {
            queued = queueBehind(place->second, range.first, position - 1, passed, false);
        } catch (...) {
            // Without memory for the range it is counted as the rest below.
        }
        if (queued) {
            if (!got) continue;
            dropColumnFrom(data, place->second, range.first);
            if (data.isContinued) apartInWindow_.emplace_back(place->second, range.first);
            continue;
        }
        // Not to be read apart (statistics wanted of it, too many ranges queued): what lies before
        // the chunk in hand was missed for certain; what lies in it may have been read.
        const int64_t missedBefore = got ? data.timeRangeBegin.nanoseconds() : position;
        countPassed(columns_[place->second],
                    db::valuesWithin(range.first, range.last, range.count, INT64_MIN, missedBefore));
    }
    return got && data.valueCount != 0;
}

bool InPortNormalReader::readThrough(InPortReaderData& data, time::QuorTime end) {
    if (!active_ || position_ > end) return false;
    // The window holding end is complete once the limit lies a window past end.
    int64_t span = DEFAULT_IN_PORT_WINDOW.count();
    const db::SearchWindow window = port_.getSearchWindow();
    if (const auto* tumbling = std::get_if<db::TumblingWindow>(&window))
        span = tumbling->length.count();
    else if (const auto* change = std::get_if<db::ValueChangeWindow>(&window);
             change != nullptr && change->maxLength.count() > 0)
        span = change->maxLength.count();
    // Up to the end itself, as a read up to end + 1 of a window ending there gives.
    // Kept while the window goes on in chunks cut at the buffer limit: the reads of its rest, up
    // to end + 1 as well, are cut there too.
    cutAfter_ = end - 1;
    const int64_t at = end.nanoseconds();
    const bool got = read(data, time::QuorTime(at > INT64_MAX - span - 1 ? INT64_MAX : at + span + 1));
    if (!got) cutAfter_ = time::QuorTime(INT64_MAX);
    return got;
}

bool keepRecordsWithin(db::MultiColumnData& data, time::QuorTime from, time::QuorTime to) {
    const auto first = static_cast<uint64_t>(from.nanoseconds());
    const auto last = static_cast<uint64_t>(to.nanoseconds());
    uint64_t begin = 0;  // the bytes kept: [begin, end)
    uint64_t end = 0;
    uint64_t droppedValues = 0;
    uint64_t droppedBytes = 0;
    db::RecordWalker walker(data);
    db::RecordView record;
    while (walker.next(record) == db::RecordWalkStatus::Ok) {
        if (!(record.timestamp < first) && !(record.timestamp > last)) {
            end = walker.position();
            continue;
        }
        if (record.timestamp < first) begin = end = walker.position();
        db::RecordEntryView entry{};
        for (uint32_t k = 0; k < record.dataCount; ++k) {
            // An entry without a value of its own (no time stamp, no bytes) is in no count.
            if (record.entry(k, entry) != db::RecordWalkStatus::Ok || entry.data == nullptr ||
                (entry.header.dataSize == 0 && entry.header.timestamp == 0))
                continue;
            ++droppedValues;
            droppedBytes += entry.header.dataSize;
        }
    }
    data.valueCount -= std::min(data.valueCount, droppedValues);
    data.valueBytes -= std::min(data.valueBytes, droppedBytes);
    const uint8_t* base = data.buffer.data();
    if (data.statisticsRecord != nullptr)
        data.statisticsRecord = data.statisticsRecord >= base + begin && data.statisticsRecord < base + end
                                    ? data.statisticsRecord - begin
                                    : nullptr;
    if (begin != 0 && end > begin) std::memmove(data.buffer.data(), data.buffer.data() + begin, end - begin);
    if (end < data.size) data.isContinued = false;
    data.size = end - begin;
    if (data.timeRangeBegin < from) data.timeRangeBegin = from;
    if (to < data.timeRangeEnd) data.timeRangeEnd = to;
    return data.size != 0;
}

namespace {

// Takes the raw values for which drop(place, time stamp) holds out of a chunk, with the records
// left without a value; the count of values taken.
template <typename Drop>
uint64_t dropRawValues(db::MultiColumnData& data, Drop drop) {
    uint64_t taken = 0;
    uint64_t kept = 0;  // bytes of records kept, moved to the front
    int64_t statistics = -1;
    uint8_t* base = data.buffer.data();
    db::RecordWalker walker(data);
    db::RecordView record;
    while (walker.next(record) == db::RecordWalkStatus::Ok) {
        const uint64_t at = static_cast<uint64_t>(record.start - base);
        bool holds = false;  // a value left in the record
        bool emptied = false;
        for (uint32_t k = 0; k < record.dataCount; ++k) {
            db::RecordEntryView entry{};
            if (record.entry(k, entry) != db::RecordWalkStatus::Ok || entry.data == nullptr ||
                (entry.header.dataSize == 0 && entry.header.timestamp == 0))
                continue;
            if (record.type == db::RECORD_TYPE_RAW && entry.header.statType == 0 &&
                drop(static_cast<std::size_t>(entry.header.index), static_cast<int64_t>(record.timestamp))) {
                std::memset(base + at + db::RECORD_HEADER_SIZE + db::RECORD_SLOT_SIZE * k, 0, db::RECORD_SLOT_SIZE);
                ++taken;
                data.valueCount -= std::min<uint64_t>(data.valueCount, 1);
                data.valueBytes -= std::min<uint64_t>(data.valueBytes, entry.header.dataSize);
                emptied = true;
                continue;
            }
            holds = true;
        }
        if (emptied && !holds) continue;
        if (data.statisticsRecord == base + at) statistics = static_cast<int64_t>(kept);
        if (kept != at) std::memmove(base + kept, base + at, record.dataSize);
        kept += record.dataSize;
    }
    if (taken == 0) return 0;
    if (data.statisticsRecord != nullptr) data.statisticsRecord = statistics >= 0 ? base + statistics : nullptr;
    data.size = kept;
    return taken;
}

}  // namespace

uint64_t dropColumnFrom(db::MultiColumnData& data, std::size_t place, int64_t from) {
    return dropRawValues(data, [&](std::size_t index, int64_t stamp) { return index == place && stamp >= from; });
}

uint64_t dropValuesAfter(db::MultiColumnData& data, const std::vector<int64_t>& endByPlace) {
    return dropRawValues(data, [&](std::size_t index, int64_t stamp) {
        return index < endByPlace.size() && stamp > endByPlace[index];
    });
}

void TriggerManager::pushBack(time::QuorTime time, bool state) {
    if (state == lastState_) return;
    lastState_ = state;
    if (state) {
        time::QuorTime start = time - before_.count();
        // After a fall the last boundary is always an end.
        if (!boundaries_.empty() && !(boundaries_.back() < start)) {
            // The previous range has not ended before this one starts: one range.
            boundaries_.pop_back();
            return;
        }
        boundaries_.push_back(start);
    } else {
        boundaries_.push_back(time + after_.count());
    }
}

std::optional<time::QuorTime> TriggerManager::front(time::QuorTime limit) const {
    if (boundaries_.empty() || limit < boundaries_.front()) return std::nullopt;
    return boundaries_.front();
}

void TriggerManager::popFront() {
    if (!boundaries_.empty()) boundaries_.pop_front();
}

InPortTriggeredReader::InPortTriggeredReader(ComponentInPort& port, std::shared_ptr<db::Corvanta> database,
                                             time::QuorTime start, std::chrono::nanoseconds before,
                                             std::chrono::nanoseconds after, uint64_t bufferSize)
    : port_(port),
      database_(database),
      before_(before),
      after_(after),
      dataReader_(port, std::move(database), start, false, bufferSize),
      triggerManager_(std::make_unique<TriggerManager>(before, after)) {
    // A range is read by time, from its start to its end: values read apart, behind the range's
    // reading, would fall outside the range they belong to.
    dataReader_.holdLateColumns();
}

InPortTriggeredReader::~InPortTriggeredReader() { closeTriggerReader(); }

void InPortTriggeredReader::openTriggerReader(const db::Column& column, time::QuorTime from) {
    triggerReader_ = database_->getColumnWindowReader({column}, from,
                                                      db::ColumnWindowOptions{db::TumblingWindow{TRIGGER_WINDOW}, {}},
                                                      TRIGGER_BUFFER_SIZE);
    eventColumn_ = column;
    triggerPosition_ = from;
    if (const ColumnInfo* info = frameworkInfo(column)) info->holdDeparted();
    if (!triggerWatch_) triggerWatch_ = std::make_unique<db::LateInsertWatch::Reader>(database_->lateInserts(), from);
    triggerWatch_->setColumns({column.columnId()});
    dataReader_.countedElsewhere(column.columnId());
}

void InPortTriggeredReader::closeTriggerReader() {
    triggerReader_.reset();
    if (!eventColumn_) return;
    if (const ColumnInfo* info = frameworkInfo(*eventColumn_)) info->releaseDeparted();
    eventColumn_.reset();
}

void InPortTriggeredReader::makeTriggerReader() {
    {
        auto lock = port_.lock();
        port_.ensureColumnListUpdated();
        eventListTime_ = port_.getColumnListTime();
    }
    std::optional<db::Column> event = port_.getEventColumn();
    if (!event) return;
    try {
        openTriggerReader(*event, port_.getConfirmedTime());
        writeLog(Level::DEBUG, "in_port_triggered_reader: make trigger reader.");
    } catch (const QuorException& e) {
        writeLog(Level::INFO, e);
    }
}

void InPortTriggeredReader::followEventColumn(time::QuorTime until) {
    time::QuorTime listTime;
    {
        auto lock = port_.lock();
        port_.ensureColumnListUpdated();
        listTime = port_.getColumnListTime();
    }
    if (!(listTime > eventListTime_)) return;
    eventListTime_ = listTime;
    std::optional<db::Column> event = port_.getEventColumn();
    if (!event) event = departedEventColumn();
    if (!event || *event == *eventColumn_) return;
    // The new column starts where the old reader stood, which may lie behind values the new one
    // already holds (its source wrote and confirmed them before this read). The old one is read
    // first, to its end: to the end of the window holding now, until or its newest value (a source
    // whose clock runs ahead of ours stamped that past now). All its source wrote before it made
    // the new one, so its states come before the new one's.
    const time::QuorTime from = triggerPosition_;
    const int64_t window = TRIGGER_WINDOW.count();
    const time::QuorTime last = std::max({until, time::QuorTime::now(), newestValueTime(*eventColumn_)});
    readTriggers(time::QuorTime((last.nanoseconds() / window + 1) * window));
    closeTriggerReader();
    openTriggerReader(*event, from);
    writeLog(Level::DEBUG, "in_port_triggered_reader: event column made anew, followed from %lu",
             static_cast<unsigned long>(from.nanoseconds()));
}

std::optional<db::Column> InPortTriggeredReader::departedEventColumn() {
    // The data reader takes the columns that appeared and left between two of its looks.
    dataReader_.departedEnd();
    const ColumnInfo* read = frameworkInfo(*eventColumn_);
    if (read == nullptr) return std::nullopt;
    const std::shared_ptr<const std::string> source = read->parentName();
    const std::vector<db::Column>& columns = dataReader_.getColumns();
    for (auto column = columns.rbegin(); column != columns.rend(); ++column) {
        const ColumnInfo* info = frameworkInfo(*column);
        if (*column == *eventColumn_ || info == nullptr || info->dataName() != read->dataName() || source == nullptr ||
            info->parentName() == nullptr || *info->parentName() != *source)
            continue;
        const db::ColumnInfo& stored = column->info();
        db::DataType type = stored.dataType;
        if (stored.options.conversion && stored.options.conversion->storedType != db::DataType::None)
            type = stored.options.conversion->storedType;
        if (type == db::DataType::Bool) return *column;
    }
    return std::nullopt;
}

void InPortTriggeredReader::readTriggers(time::QuorTime until) {
    while (triggerReader_->read(triggerData_, until)) {
        db::RecordWalker walker(triggerData_);
        db::RecordView record;
        db::RecordWalkStatus status;
        while ((status = walker.next(record)) == db::RecordWalkStatus::Ok) {
            if (record.dataCount == 0) continue;
            db::RecordEntryView entry{};
            // An offset of 0 is an entry without data.
            if (record.entry(0, entry) != db::RecordWalkStatus::Ok || entry.data == nullptr ||
                entry.header.dataSize == 0)
                continue;
            bool state = entry.data[0] != 0;
            triggerManager_->pushBack(time::QuorTime(static_cast<int64_t>(record.timestamp)), state);
            writeLog(Level::DEBUG, "in_port_triggered_reader: push %s at %lu", state ? "true" : "false",
                     static_cast<unsigned long>(record.timestamp));
        }
        if (status != db::RecordWalkStatus::End)
            writeLog(Level::ERROR, "in_port_triggered_reader: damaged trigger records: %s", db::toString(status));
        triggerPosition_ = triggerData_.timeRangeEnd + 1;
    }
}

time::QuorTime InPortTriggeredReader::takeTriggerNews() noexcept {
    try {
        if (!triggerWatch_ || !eventColumn_) return time::QuorTime(INT64_MAX);
        const int64_t now = time::QuorTime::now().nanoseconds();
        if (triggerWatch_->take(triggerNews_)) {
            if (!triggerNews_.late.empty()) eventLateSeenAt_ = now;
            // Named by the column read now: one made anew in the meantime comes from the same source.
            for (const auto& [id, passed] : triggerNews_.passed) dataReader_.countPassed(*eventColumn_, passed);
        }
        if (eventLateSeenAt_ == 0 || now - eventLateSeenAt_ >= LATE_HOLD_NS) return time::QuorTime(INT64_MAX);
        // The column stores in time order: everything stamped up to its newest value is there.
        return database_->getNewestTimeInMemory(*eventColumn_) + 1;
    } catch (...) {
        // Without memory for the news the trigger reader reads on to its limit.
        return time::QuorTime(INT64_MAX);
    }
}

bool InPortTriggeredReader::read(InPortReaderData& data, time::QuorTime until) {
    if (!triggerReader_) makeTriggerReader();
    if (!triggerReader_) return false;
    const time::QuorTime confirmed = port_.getConfirmedTime();
    if (until.nanoseconds() == 0) until = confirmed;
    // A limit past the confirmed time (the rest read at a stop) takes what is stored as it is:
    // no later state is read in this run, and the ranges are read to that limit.
    const bool rest = confirmed < until;
    try {
        followEventColumn(until);
        const time::QuorTime held = takeTriggerNews();
        readTriggers(rest ? until : std::min(until, held));
        // Published with the limit itself, as the normal reader does: a column that goes on
        // storing behind it stays held.
        if (!rest) triggerWatch_->publish(until, triggerPosition_);
    } catch (const QuorException& e) {
        // Opened again at the next read, from the confirmed time then.
        writeLog(Level::ERROR, e);
        closeTriggerReader();
        return false;
    }
    // A state not read yet is stamped at or after the trigger reader's position (one stored
    // behind it is counted), and its range begins no earlier than its time before: the data
    // reader goes no further while paused, or a range found later would begin behind it. The
    // confirmed time lies up to the in-port's delay before now, which exceeds the time before
    // by default; bounding by now alone cut that much off the start of every range.
    const time::QuorTime limit = rest ? until : std::min(until, triggerPosition_ - before_.count());

    for (;;) {
        if (!dataReader_.isActive()) {
            std::optional<time::QuorTime> start = triggerManager_->front(limit);
            if (!start) return dataReader_.read(data, limit);
            dataReader_.activate(*start);
            eventCount_++;
            triggerManager_->popFront();
        }
        if (std::optional<time::QuorTime> end = triggerManager_->front(limit)) {
            // The window reader hands out a window once its limit lies past the window's last
            // nanosecond; read up to the end itself, the range's last window (ending just before
            // the end) would never come, and the range would close without it. That window is
            // complete only when the end is a window boundary: the rest of the range lies in the
            // window holding the end, read through it.
            if (!dataReader_.read(data, *end + 1) && (dataReader_.heldBack() || !dataReader_.readThrough(data, *end))) {
                // Held short of the end by a late column: the range goes on.
                if (dataReader_.heldBack()) return false;
                triggerManager_->popFront();
                dataReader_.deactivate();
                writeLog(Level::DEBUG, "in_port_triggered_reader: dispose data reader. end=%lu",
                         static_cast<unsigned long>(end->nanoseconds()));
                // The rest read at a stop goes on to the next range: its caller ends it at the
                // first read giving nothing, which left every later range unread.
                if (rest) continue;
                return false;
            }
        } else if (!dataReader_.read(data, limit)) {
            return false;
        }
        data.eventNumber = eventCount_;
        return true;
    }
}

}  // namespace quor::core::fw
