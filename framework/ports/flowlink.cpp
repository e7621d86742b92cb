/*
 * Tracks which columns a flowlink's source offers and what becomes of those that come and go. The
 * source port hands over its column list; comparing it with the held one yields arrivals, which
 * give the destination's run its start bounds, and departures, which are kept until the oldest
 * reader mark in DepartureTakers passes them. Columns are read back through the filters, either
 * the present ones or those that left. One mutex guards this state, while update time and
 * confirmed time are atomics read without it. Every change of list, link or filters draws a new
 * change stamp, and departures carry that stamp.
 */
#include "flowlink.h"

#include "component_instance.h"
#include "framework_column_info.h"

namespace quor::core::fw {

uint64_t DepartureTakers::add(time::QuorTime& mark) {
    std::lock_guard lock(mutex_);
    mark = nextChangeStamp(time::QuorTime::now());
    marks_.emplace(next_, mark);
    return next_++;
}

// An unknown taker is ignored, so a move that comes after remove does not bring the reader back.
// Moving a mark releases nothing by itself: the flowlinks drop columns at their next list change
// or releaseTakenDepartures.
void DepartureTakers::move(uint64_t taker, time::QuorTime mark) {
    std::lock_guard lock(mutex_);
    if (auto hit = marks_.find(taker); hit != marks_.end()) hit->second = mark;
}

void DepartureTakers::remove(uint64_t taker) {
    std::lock_guard lock(mutex_);
    marks_.erase(taker);
}

std::optional<time::QuorTime> DepartureTakers::oldest() const {
    std::lock_guard lock(mutex_);
    std::optional<time::QuorTime> oldest;
    // The map is ordered by taker number, not by mark, so every mark has to be looked at.
    for (const auto& [taker, mark] : marks_)
        if (!oldest || mark < *oldest) oldest = mark;
    return oldest;
}

time::QuorTime newestValueTime(const db::Column& column) {
    // The empty handle is tested first, because info() is asked only of a handle that refers to a
    // column.
    if (column == db::Column(nullptr) || column.info().database == nullptr) return time::QuorTime(0);
    time::QuorTime oldest(0), newest(0);
    try {
        if (column.getMemoryTimeRange(oldest, newest)) return newest;
    } catch (const QuorException&) {
    }
    return time::QuorTime(0);
}

Flowlink::Flowlink(FrameworkId id) : id_(std::move(id)), updateTime_(nextChangeStamp(time::QuorTime::now()).nanoseconds()) {}

// Each kept column holds a count on its framework info, so the entries are dropped one by one to
// give those holds back; destroying the list alone would leave them taken.
Flowlink::~Flowlink() {
    while (!departedColumns_.empty()) dropOldestDeparture();
}

void Flowlink::setSource(const std::shared_ptr<ComponentInstance>& instance, uint8_t port) {
    // Read before the lock is taken, so no instance code runs under mutex_.
    std::string name = instance ? *instance->getName() : std::string();
    std::lock_guard lock(mutex_);
    source_ = instance;
    sourcePort_ = port;
    sourceName_ = std::move(name);
    // Emptied directly, not through takeSourceColumns: a relinking records no departures, and
    // columns already kept stay for their readers.
    sourceColumns_.clear();
    touch(time::QuorTime::now());
}

void Flowlink::setDestination(const std::shared_ptr<ComponentInstance>& instance, uint8_t port) {
    std::lock_guard lock(mutex_);
    destination_ = instance;
    destinationPort_ = port;
    touch(time::QuorTime::now());
}

void Flowlink::clearSource() {
    std::lock_guard lock(mutex_);
    source_.reset();
    sourcePort_ = NO_PORT;
    sourceName_.clear();
    sourceColumns_.clear();
    touch(time::QuorTime::now());
}

void Flowlink::clearDestination() {
    std::lock_guard lock(mutex_);
    destination_.reset();
    destinationPort_ = NO_PORT;
    touch(time::QuorTime::now());
}

FlowlinkEnd Flowlink::getSource() const {
    std::lock_guard lock(mutex_);
    return {source_, sourcePort_};
}

FlowlinkEnd Flowlink::getDestination() const {
    std::lock_guard lock(mutex_);
    return {destination_, destinationPort_};
}

std::string Flowlink::getSourceName() const {
    std::lock_guard lock(mutex_);
    return sourceName_;
}

void Flowlink::setSourceColumns(const std::vector<db::Column>& columns, time::QuorTime updated) {
    std::lock_guard lock(mutex_);
    takeSourceColumns(columns, updated);
}

// Separate from setSourceColumns because setSourceColumn falls back to it with mutex_ already
// held, and a std::mutex cannot be locked twice by one thread.
void Flowlink::takeSourceColumns(const std::vector<db::Column>& columns, time::QuorTime updated) {
    touch(updated);
    // Read back rather than taken from updated, since touch passes that through nextChangeStamp;
    // departures must carry the stamp that was published.
    const time::QuorTime stamp = getUpdateTime();
    // Drawn after the stamp: a reader that was not yet among the takers has a later mark.
    const std::optional<time::QuorTime> oldest = takers_ ? takers_->oldest() : std::nullopt;
    // A list that gained a column at its end is looked up in its length, not its square.
    const auto same = [](const db::Column& column) -> const db::Column& { return column; };
    // Most often the old list is the new one's head, the new columns its tail: then none left,
    // and the lists are compared once.
    const bool tail = columns.size() >= sourceColumns_.size() &&
                      std::equal(sourceColumns_.begin(), sourceColumns_.end(), columns.begin());
    // From {A, B} to {A, B, C} only C is noted and nothing left. From {A, B, C} to {A, C} the list
    // is shorter, so both comparisons run: no arrival, and B departs.
    if (tail)
        for (std::size_t i = sourceColumns_.size(); i < columns.size(); ++i) noteArrival(columns[i]);
    else
        for (std::size_t i : columnsGone(columns, sourceColumns_, same)) noteArrival(columns[i]);
    if (!tail)
        for (std::size_t i : columnsGone(sourceColumns_, columns, same))
            keepDeparture(sourceColumns_[i], stamp, oldest);
    // Replaced only now, because both comparisons above need the old list.
    sourceColumns_ = columns;
    releaseTaken(oldest);
}

void Flowlink::setSourceColumn(const std::vector<db::Column>& columns, std::size_t place,
                               const db::Column& previous, time::QuorTime updated) {
    std::lock_guard lock(mutex_);
    // With three columns, place 2 and no previous, the flowlink must hold exactly two. One just
    // relinked holds none, so neither case applies and the whole list is taken.
    const bool appended = previous == db::Column(nullptr) && place + 1 == columns.size() &&
                          sourceColumns_.size() == place;
    const bool replaced = previous != db::Column(nullptr) && place < columns.size() &&
                          sourceColumns_.size() == columns.size() && sourceColumns_[place] == previous;
    if (!appended && !replaced) {
        takeSourceColumns(columns, updated);
        return;
    }
    touch(updated);
    const time::QuorTime stamp = getUpdateTime();
    const std::optional<time::QuorTime> oldest = takers_ ? takers_->oldest() : std::nullopt;
    if (appended) {
        noteArrival(columns[place]);
        sourceColumns_.push_back(columns[place]);
    } else {
        // The same column put back in its place neither arrives nor leaves; only the update time
        // moves.
        if (previous != columns[place]) {
            noteArrival(columns[place]);
            keepDeparture(previous, stamp, oldest);
        }
        sourceColumns_[place] = columns[place];
    }
    releaseTaken(oldest);
}

void Flowlink::keepDeparture(const db::Column& column, time::QuorTime stamp,
                             const std::optional<time::QuorTime>& oldest) {
    // Comes first for two reasons: the leaving is recorded even without readers, and the lookups
    // of lastDepartures_ below rely on the entry it writes.
    noteDeparture(column, stamp);
    if (!oldest) return;
    // A column that leaves again is kept once, at its latest leaving: what a reader that took
    // the first leaving reads of it since is in the in-port's list or in this one.
    if (auto hit = departedIndex_.find(columnKey(column)); hit != departedIndex_.end()) {
        // Moving the node to the end keeps the list in order of leaving and the index's iterator
        // valid. The entry keeps the one hold it has, so none is taken again.
        departedColumns_.splice(departedColumns_.end(), departedColumns_, hit->second);
        hit->second->at = stamp;
        hit->second->newest = lastDepartures_[column.columnId()].newest;
        return;
    }
    // The dropped entry's time is saved before the entry goes; getDepartedColumns tells from it
    // that a reader missed something.
    if (departedColumns_.size() == DEPARTED_COLUMNS_MAX) {
        droppedThrough_ = std::max(droppedThrough_, departedColumns_.front().at);
        dropOldestDeparture();
    }
    // Paired with releaseDeparted in dropOldestDeparture: one hold for each entry of the list.
    if (const ColumnInfo* info = frameworkInfo(column)) info->holdDeparted();
    departedColumns_.push_back({column, stamp, lastDepartures_[column.columnId()].newest});
    departedIndex_.emplace(columnKey(column), std::prev(departedColumns_.end()));
}

void Flowlink::dropOldestDeparture() {
    // A copy, because pop_front destroys the entry while the handle is still needed to release the
    // hold.
    const db::Column column = departedColumns_.front().column;
    departedIndex_.erase(columnKey(column));
    departedColumns_.pop_front();
    if (const ColumnInfo* info = frameworkInfo(column)) info->releaseDeparted();
}

void Flowlink::setDepartureTakers(std::shared_ptr<DepartureTakers> takers) {
    std::lock_guard lock(mutex_);
    takers_ = std::move(takers);
    releaseTaken(takers_ ? takers_->oldest() : std::nullopt);
}

void Flowlink::releaseTakenDepartures() {
    std::lock_guard lock(mutex_);
    releaseTaken(takers_ ? takers_->oldest() : std::nullopt);
}

// The front is the oldest leaving, so the loop can stop at the first one past the mark. With
// leavings at 10, 20 and 30 and an oldest mark of 20, the first two go and 30 stays.
void Flowlink::releaseTaken(std::optional<time::QuorTime> oldest) {
    while (!departedColumns_.empty() && (!oldest || !(departedColumns_.front().at > *oldest))) dropOldestDeparture();
}

std::size_t Flowlink::keptDepartures() const {
    std::lock_guard lock(mutex_);
    return departedColumns_.size();
}

bool Flowlink::filterOut(const db::Column& column) const {
    // Order matters: a rejecting filter ahead of a broader passing one keeps out a column that
    // matches both.
    for (const FlowlinkFilter& filter : filters_)
        if (filter.pattern.match(column)) return !filter.pass;
    return false;
}

std::vector<Flowlink::DepartedColumn> Flowlink::getDepartedColumns(const TargetPattern& pattern,
                                                                   time::QuorTime after, time::QuorTime* seen,
                                                                   bool* missed) const {
    std::lock_guard lock(mutex_);
    if (missed != nullptr) *missed = droppedThrough_ > after;
    // The dropped time counts too, so a reader that passes seen as its next after is not told of
    // the same loss again.
    if (seen != nullptr) {
        *seen = std::max(after, droppedThrough_);
        if (!departedColumns_.empty()) *seen = std::max(*seen, departedColumns_.back().at);
    }
    std::vector<DepartedColumn> out;
    // Oldest first: those after after are the tail.
    auto first = departedColumns_.end();
    while (first != departedColumns_.begin() && std::prev(first)->at > after) --first;
    for (auto it = first; it != departedColumns_.end(); ++it)
        if (!filterOut(it->column) && pattern.match(it->column)) out.push_back(*it);
    return out;
}

namespace {

// Just after the newest value column holds; 0 (all it will hold) when it holds none.
time::QuorTime afterNewestValue(const db::Column& column) {
    const time::QuorTime newest = newestValueTime(column);
    // The bound is inclusive: a newest value at 100 gives 101, so that value is not read again.
    return newest.nanoseconds() > 0 ? newest + 1 : time::QuorTime(0);
}

}  // namespace

void Flowlink::noteDeparture(const db::Column& column, time::QuorTime at) {
    // Room is made only for a column not yet recorded; one that leaves again overwrites its own
    // entry.
    if (lastDepartures_.size() >= DEPARTED_COLUMNS_MAX && !lastDepartures_.contains(column.columnId()))
        lastDepartures_.erase(std::min_element(lastDepartures_.begin(), lastDepartures_.end(),
                                               [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
    lastDepartures_[column.columnId()] = {column, at, newestValueTime(column)};
}

std::vector<Flowlink::DepartedColumn> Flowlink::getColumnsLeftWithValuesFrom(const TargetPattern& pattern,
                                                                             time::QuorTime from) const {
    std::lock_guard lock(mutex_);
    std::vector<DepartedColumn> out;
    ColumnKeySet listed;
    for (const auto& [id, left] : lastDepartures_) {
        // A source's clock may run ahead of ours: its newest value, not the moment it left, says
        // whether it holds values at or after from. One that held none (0) has nothing to read.
        if (left.newest.nanoseconds() <= 0 || left.newest < from) continue;
        // Built at the first entry that passes the time test, so a call that finds no such entry
        // never walks the source columns.
        if (listed.empty())
            for (const db::Column& column : sourceColumns_) listed.insert(columnKey(column));
        if (listed.contains(columnKey(left.column)) || filterOut(left.column) || !pattern.match(left.column)) continue;
        out.push_back({left.column, left.at, left.newest});
    }
    // The map has no order of its own; callers get the earliest leaving first, as from
    // getDepartedColumns.
    std::sort(out.begin(), out.end(), [](const DepartedColumn& a, const DepartedColumn& b) { return a.at < b.at; });
    return out;
}

void Flowlink::noteArrival(const db::Column& column) {
    // By the engine's column: a source's next run hands the same column through another handle.
    if (arrivals_.contains(column.columnId()) || arrivals_.size() >= DEPARTED_COLUMNS_MAX) return;
    // The first arrival stands: a column that arrived with its newest value at 100 keeps the bound
    // 101 even if it returns holding 500. Once the map is full, further columns get no bound.
    arrivals_.emplace(column.columnId(), afterNewestValue(column));
}

void Flowlink::restartArrivals(time::QuorTime start) {
    std::lock_guard lock(mutex_);
    arrivals_.clear();
    // Values stored since the start or stamped since it (a source stamping ahead stored some of
    // those before it).
    for (const db::Column& column : sourceColumns_) {
        const time::QuorTime after = afterNewestValue(column);
        // For a start of 1000, a newest value at 800 gives 801 and one at 1200, stamped ahead,
        // gives 1000. An empty column stays at 0, so its values are owed from the first one.
        arrivals_.emplace(column.columnId(), after.nanoseconds() > 0 ? std::min(start, after) : after);
    }
}

std::optional<time::QuorTime> Flowlink::arrivalBound(const db::Column& column) const {
    std::lock_guard lock(mutex_);
    const auto hit = arrivals_.find(column.columnId());
    // No entry differs from a bound of 0, which means the column arrived holding no values.
    if (hit == arrivals_.end()) return std::nullopt;
    return hit->second;
}

std::vector<db::Column> Flowlink::getSourceColumns(const TargetPattern& pattern) const {
    std::lock_guard lock(mutex_);
    std::vector<db::Column> out;
    for (const db::Column& column : sourceColumns_)
        if (!filterOut(column) && pattern.match(column)) out.push_back(column);
    return out;
}

// Filters are applied when columns are read, so the stored lists stay as they are; the new update
// time is what shows the change.
void Flowlink::setFilters(std::vector<FlowlinkFilter> filters) {
    std::lock_guard lock(mutex_);
    filters_ = std::move(filters);
    touch(time::QuorTime::now());
}

std::vector<FlowlinkFilter> Flowlink::getFilters() const {
    std::lock_guard lock(mutex_);
    return filters_;
}

void Flowlink::setConfirmedTime(time::QuorTime time) {
    auto wanted = static_cast<uint64_t>(time.nanoseconds());
    int64_t seen = confirmedTime_.load(std::memory_order_acquire);
    // A failed exchange reloads seen, and the test runs again. If 120 and 150 race over a stored
    // 100 and 150 wins, the call with 120 sees 150 and ends without storing.
    while (wanted > static_cast<uint64_t>(seen)) {
        if (confirmedTime_.compare_exchange_weak(seen, time.nanoseconds(), std::memory_order_acq_rel,
                                                 std::memory_order_acquire))
            return;
    }
}

}  // namespace quor::core::fw
