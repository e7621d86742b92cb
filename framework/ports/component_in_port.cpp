// The in-port: flowlinks, column list, setting, confirmed time and engine windows (see
// component_in_port.h for the rules and locks).
#include "component_in_port.h"

#include <algorithm>
#include <thread>

#include "change_stamp.h"
#include "flowlink.h"
#include "framework_column_info.h"
#include "in_port_reader.h"
#include "logging.h"

namespace quor::core::fw {

namespace {

// Returns a reference, so a column without framework info needs an object that outlives the call:
// the function's static empty string. Such a column counts as having an empty data name and sorts
// before the named ones of its source in ascending order.
const std::string& dataNameOf(const db::Column& column) {
    static const std::string none;
    const ColumnInfo* info = frameworkInfo(column);
    return info != nullptr ? info->dataName() : none;
}

std::string parentNameOf(const db::Column& column) {
    const ColumnInfo* info = frameworkInfo(column);
    return info != nullptr ? *info->parentName() : std::string();
}

// Flowlinks are asked with this full pattern and a caller's own pattern is applied afterwards, so
// one cached list serves callers with different patterns. The static is built at the first call.
const TargetPattern& allColumns() {
    static const TargetPattern pattern(".*", db::DataTypeBitSet::FULL);
    return pattern;
}

// A range test on the enumerator values: it relies on the numeric types lying together from Int8
// to Double. A type inserted between the two would count as numeric here and keep its full
// statistics in getColumnDataSpecFor.
bool isNumeric(db::DataType type) {
    auto code = static_cast<int>(type);
    return code >= static_cast<int>(db::DataType::Int8) && code <= static_cast<int>(db::DataType::Double);
}

}  // namespace

// Expects the full names, instance id included, as dbWindows_ holds them. The names still set are
// gathered first, so a window that has already gone from the column is skipped.
void clearColumnDbWindows(const db::Column& column, const std::vector<std::string>& ownNames) {
    std::vector<std::string> present;
    for (const std::string& name : ownNames)
        if (column.hasWindow(name)) present.push_back(name);
    for (const std::string& name : present) column.unsetWindow(name);
}

// The takers exist from construction on, because addFlowlink hands this same object to the
// flowlinks and the departure methods use it without a null check.
ComponentInPort::ComponentInPort() : departureTakers_(std::make_shared<DepartureTakers>()) {}

// Has to come before the first window is set: instanceId_ is the prefix of the full window names,
// and a window set under another prefix would not be found again by hasDbWindow or unsetDbWindow.
void ComponentInPort::prepare(const std::shared_ptr<db::Corvanta>& database, const std::string& instanceId) {
    std::lock_guard lock(mutex_);
    database_ = database;
    instanceId_ = instanceId;
}

void ComponentInPort::addFlowlink(const std::shared_ptr<Flowlink>& flowlink) {
    std::lock_guard lock(mutex_);
    // A flowlink added twice would bring its columns into the list twice.
    if (std::find(flowlinks_.begin(), flowlinks_.end(), flowlink) != flowlinks_.end()) return;
    flowlinks_.push_back(flowlink);
    flowlink->setDepartureTakers(departureTakers_);
    // The list is not built here. The newer stamp makes the next ensureColumnListUpdated rebuild
    // it, and the same holds for removeFlowlink and setInPortSetting.
    flowlinkChangeTime_ = nextChangeStamp(time::QuorTime::now());
}

// The columns of the removed flowlink stay in columnList_, with their windows set, until the next
// rebuild finds them gone and clears those windows.
void ComponentInPort::removeFlowlink(const std::shared_ptr<Flowlink>& flowlink) {
    std::lock_guard lock(mutex_);
    auto it = std::find(flowlinks_.begin(), flowlinks_.end(), flowlink);
    // A flowlink this port does not hold is left as it is: the takers it carries may be another
    // port's.
    if (it == flowlinks_.end()) return;
    (*it)->setDepartureTakers(nullptr);
    flowlinks_.erase(it);
    flowlinkChangeTime_ = nextChangeStamp(time::QuorTime::now());
}

std::vector<std::shared_ptr<Flowlink>> ComponentInPort::getFlowlinks() const {
    std::lock_guard lock(mutex_);
    return flowlinks_;
}

void ComponentInPort::setInPortSetting(InPortSetting setting) {
    std::lock_guard lock(mutex_);
    setting_ = std::move(setting);
    // The order and the specified columns are applied when the list is built.
    flowlinkChangeTime_ = nextChangeStamp(time::QuorTime::now());
}

InPortSetting ComponentInPort::getInPortSetting() const {
    std::lock_guard lock(mutex_);
    return setting_;
}

// The earliest bound among the flowlinks, at most the present time. With now = 100 s and a delay
// of 2 s, flowlinks confirming 95 s and 0 give min(100, 95, 98) = 95 s and clockDelay -1. The
// second one alone gives 98 s and a clockDelay of 2 s, which tells the caller that the bound
// follows the clock and not a source.
time::QuorTime ComponentInPort::getConfirmedTime(int64_t* clockDelay) const {
    time::QuorTime now = time::QuorTime::now();
    std::lock_guard lock(mutex_);
    const int64_t delay = setting_.delayTime.count();
    time::QuorTime held = now - delay;
    if (clockDelay != nullptr) *clockDelay = delay;
    if (flowlinks_.empty()) return held;
    // Compared unsigned, as the engine and the flowlinks compare times.
    auto result = static_cast<uint64_t>(now.nanoseconds());
    for (const auto& flowlink : flowlinks_) {
        time::QuorTime confirmed = flowlink->getConfirmedTime();
        // Zero stands for a source that has confirmed no time. Taken as it is, it would win the
        // unsigned minimum and hold the whole port at 0.
        if (confirmed.nanoseconds() == 0) confirmed = held;
        result = std::min(result, static_cast<uint64_t>(confirmed.nanoseconds()));
    }
    if (clockDelay != nullptr && result != static_cast<uint64_t>(held.nanoseconds())) *clockDelay = -1;
    return time::QuorTime(static_cast<int64_t>(result));
}

// Takes no lock although it walks flowlinks_: mutex_ must be held, as it is in the methods here
// that reach it through ensureColumnListUpdated.
time::QuorTime ComponentInPort::getLatestColumnUpdatedTime() const {
    time::QuorTime latest = flowlinkChangeTime_;
    for (const auto& flowlink : flowlinks_) latest = std::max(latest, flowlink->getUpdateTime());
    return latest;
}

// Rebuilds the list when something changed since it was built, with mutex_ held by the caller.
// With a list stamped 60, a setting changed at 50 and a flowlink updated at 70, 70 > 60 rebuilds
// and stamps the list 70; the next call finds nothing newer and returns.
void ComponentInPort::ensureColumnListUpdated() {
    time::QuorTime latest = getLatestColumnUpdatedTime();
    if (!(latest > columnListTime_)) return;
    // The stamp is the one read before the columns are gathered. A source that changes during the
    // gathering with a later stamp therefore triggers another rebuild at the next call; a stamp
    // read afterwards could hide that change.
    columnListTime_ = latest;
    std::vector<InPortColumnInfo> list;
    for (const auto& flowlink : flowlinks_) {
        std::string source = flowlink->getSourceName();
        for (const db::Column& column : flowlink->getSourceColumns(allColumns())) list.push_back({source, column});
    }
    columnSort_linkOutputName(list);
    const auto columnOf = [](const InPortColumnInfo& entry) -> const db::Column& { return entry.column; };
    // The indexes point into the old list, so the new one may replace columnList_ only after this
    // loop.
    for (std::size_t i : columnsGone(columnList_, list, columnOf)) {
        const InPortColumnInfo& old = columnList_[i];
        writeLog(Level::DEBUG, "clearColumnDbWindows(%s): ", old.column.name().c_str());
        try {
            clearOwnWindows(old.column);
        } catch (const QuorException& e) {
            // Caught for each column on its own: a failure on one neither stops the clearing of
            // the others nor keeps the new list from being stored.
            writeLog(Level::ERROR, e);
        }
    }
    columnList_ = std::move(list);
}

// Orders by source name, then data name, then brings the specified columns to the front. The sorts
// are stable, so entries with equal names keep the order in which the flowlinks gave them.
void ComponentInPort::columnSort_linkOutputName(std::vector<InPortColumnInfo>& list) const {
    // std::string compares through char_traits<char>, byte by byte as unsigned values.
    auto ascending = [](const InPortColumnInfo& a, const InPortColumnInfo& b) {
        int bySource = a.sourceName.compare(b.sourceName);
        if (bySource != 0) return bySource < 0;
        return dataNameOf(a.column).compare(dataNameOf(b.column)) < 0;
    };
    // Descending swaps the arguments instead of reversing the sorted list, which would also turn
    // round the entries with equal names.
    if (setting_.columnOrderOutput.order == ColumnOrder::DictDesc)
        std::stable_sort(list.begin(), list.end(),
                         [&](const InPortColumnInfo& a, const InPortColumnInfo& b) { return ascending(b, a); });
    else
        std::stable_sort(list.begin(), list.end(), ascending);

    const std::vector<SpecifyColumn>& specified = setting_.columnOrderOutput.specifiedColumns;
    // Walked from the last to the first, each hit moved to the front, so the first specified ends
    // up first. From A B C D with D, B specified: B gives B A C D, then D gives D B A C. The
    // columns not named keep their order among themselves.
    for (auto s = specified.rbegin(); s != specified.rend(); ++s) {
        auto hit = std::find_if(list.begin(), list.end(), [&](const InPortColumnInfo& entry) {
            return entry.sourceName == s->sourceName && dataNameOf(entry.column) == s->dataName;
        });
        // A specified column that is not in the list at present is passed over; it takes its place
        // at the rebuild after it arrives.
        if (hit != list.end()) std::rotate(list.begin(), hit, hit + 1);
    }
}

db::ColumnDataSpec ComponentInPort::getColumnDataSpecFor(const db::Column& column) const {
    // The first rule with a matching target decides, so the order of the rules matters: a narrow
    // rule has to stand before a wide one that also matches.
    for (const InPortTargetColumnDataSpec& rule : setting_.columnDataSpecs) {
        bool matches = std::any_of(rule.targets.begin(), rule.targets.end(),
                                   [&](const TargetSourcePattern& target) { return target.match(column); });
        if (!matches) continue;
        db::ColumnDataSpec found = rule.dataSpec;
        // Statistics outside TYPICAL_ALL are taken away from a non-numeric column. If the rule
        // asked for no raw values and nothing remains, the spec is empty and getColumns, when
        // asked for specs, leaves the column out.
        if (!isNumeric(column.info().dataType))
            found.statistics = db::AggregationStatTypeBitSet(found.statistics & db::AggregationStatTypeBitSet::TYPICAL_ALL);
        return found;
    }
    return db::ColumnDataSpec::DEFAULT;
}

// Works from the column alone, since departed columns have no list entry to take a source name
// from. The name therefore comes from the column's own info, whereas the sort compares the
// flowlink's source name. Empty when the column is not specified.
std::string ComponentInPort::getOutputNameFor(const db::Column& column) const {
    std::string parent = parentNameOf(column);
    const std::string& data = dataNameOf(column);
    for (const SpecifyColumn& s : setting_.columnOrderOutput.specifiedColumns)
        if (s.sourceName == parent && s.dataName == data) return s.outputName;
    return std::string();
}

// Asking for dataSpecs can shorten the result. If B's rule wants neither raw values nor
// statistics, a list A, B, C comes back as A, C with specs and as A, B, C without.
std::vector<db::Column> ComponentInPort::getColumns(const TargetPattern& pattern,
                                                    std::vector<db::ColumnDataSpec>* dataSpecs,
                                                    std::vector<std::string>* outputNames) {
    std::lock_guard lock(mutex_);
    ensureColumnListUpdated();
    std::vector<db::Column> columns;
    for (const InPortColumnInfo& entry : columnList_)
        if (pattern.match(entry.column)) columns.push_back(entry.column);
    if (dataSpecs != nullptr) {
        dataSpecs->clear();
        std::vector<db::Column> kept;
        for (const db::Column& column : columns) {
            db::ColumnDataSpec wanted = getColumnDataSpecFor(column);
            if (!wanted.raw && wanted.statistics.none()) continue;
            kept.push_back(column);
            dataSpecs->push_back(wanted);
        }
        columns = std::move(kept);
    }
    // Done after the filter above, so that the names, specs and columns share their indexes.
    if (outputNames != nullptr) {
        outputNames->clear();
        for (const db::Column& column : columns) outputNames->push_back(getOutputNameFor(column));
    }
    return columns;
}

// The caller passes the returned latest as the next call's after, to go on where this one ended.
// The three lists run in parallel by index.
std::vector<db::Column> ComponentInPort::getDepartedColumns(time::QuorTime after, time::QuorTime& latest,
                                                            std::vector<db::ColumnDataSpec>& dataSpecs,
                                                            std::vector<std::string>& outputNames, bool* missed) {
    std::lock_guard lock(mutex_);
    latest = after;
    std::vector<db::Column> columns;
    ColumnKeySet taken;
    dataSpecs.clear();
    outputNames.clear();
    if (missed != nullptr) *missed = false;
    for (const auto& flowlink : flowlinks_) {
        bool dropped = false;
        time::QuorTime seen;
        for (const Flowlink::DepartedColumn& departed : flowlink->getDepartedColumns(allColumns(), after, &seen, &dropped)) {
            // Two flowlinks can report the same column; the first report counts, so its values are
            // not handed to the reader twice.
            if (!taken.insert(columnKey(departed.column)).second) continue;
            db::ColumnDataSpec wanted = getColumnDataSpecFor(departed.column);
            if (!wanted.raw && wanted.statistics.none()) continue;
            columns.push_back(departed.column);
            dataSpecs.push_back(wanted);
            outputNames.push_back(getOutputNameFor(departed.column));
        }
        // Moves on also when the columns seen were skipped, so the next call does not look at them
        // again. The result is not earlier than after, even when a flowlink reports nothing.
        latest = std::max(latest, seen);
        if (missed != nullptr && dropped) *missed = true;
    }
    return columns;
}

// Chosen by the time of their values, not by when they left. No mark is kept or moved here, so a
// second call with the same from can return the same columns.
std::vector<db::Column> ComponentInPort::getColumnsLeftWithValuesFrom(time::QuorTime from,
                                                                     std::vector<db::ColumnDataSpec>& dataSpecs,
                                                                     std::vector<std::string>& outputNames) {
    std::lock_guard lock(mutex_);
    std::vector<db::Column> columns;
    ColumnKeySet taken;
    dataSpecs.clear();
    outputNames.clear();
    for (const auto& flowlink : flowlinks_) {
        for (const Flowlink::DepartedColumn& left : flowlink->getColumnsLeftWithValuesFrom(allColumns(), from)) {
            if (!taken.insert(columnKey(left.column)).second) continue;
            db::ColumnDataSpec wanted = getColumnDataSpecFor(left.column);
            if (!wanted.raw && wanted.statistics.none()) continue;
            columns.push_back(left.column);
            dataSpecs.push_back(wanted);
            outputNames.push_back(getOutputNameFor(left.column));
        }
    }
    return columns;
}

void ComponentInPort::moveDepartureMark(uint64_t taker, time::QuorTime mark) {
    // The mark moves before the release: the flowlinks hold these takers, and releasing first
    // would still go by the old mark.
    departureTakers_->move(taker, mark);
    std::lock_guard lock(mutex_);
    releaseTakenDepartures();
}

// Expects mutex_ to be held, as its callers here do, since it walks flowlinks_.
void ComponentInPort::releaseTakenDepartures() {
    for (const auto& flowlink : flowlinks_) flowlink->releaseTakenDepartures();
}

// A value change window needs one actual column: the first match in list order, so the column
// order setting can decide which it is. While no column matches, the default tumbling window
// stands in.
db::SearchWindow ComponentInPort::getSearchWindow() {
    std::lock_guard lock(mutex_);
    if (const auto* tumbling = std::get_if<db::TumblingWindow>(&setting_.window)) return *tumbling;
    // Relies on the setting having just these two kinds of window: with another one held, std::get
    // would throw std::bad_variant_access.
    const auto& change = std::get<InPortValueChangeWindow>(setting_.window);
    ensureColumnListUpdated();
    for (const InPortColumnInfo& entry : columnList_)
        if (change.pattern.match(entry.column)) return db::ValueChangeWindow{entry.column, change.maxDuration};
    return db::TumblingWindow{DEFAULT_IN_PORT_WINDOW};
}

std::optional<db::Column> ComponentInPort::getEventColumn() {
    std::lock_guard lock(mutex_);
    if (!setting_.event) return std::nullopt;
    ensureColumnListUpdated();
    for (const InPortColumnInfo& entry : columnList_) {
        if (entry.sourceName != setting_.event->sourceName || dataNameOf(entry.column) != setting_.event->dataName)
            continue;
        const db::ColumnInfo& info = entry.column.info();
        db::DataType type = info.dataType;
        // The stored type decides, not the declared one: a column declared as Int8 whose
        // conversion stores Bool qualifies as the event column. A name match of another type does
        // not end the search.
        if (info.options.conversion && info.options.conversion->storedType != db::DataType::None)
            type = info.options.conversion->storedType;
        if (type == db::DataType::Bool) return entry.column;
    }
    return std::nullopt;
}

void ComponentInPort::setRunStart(time::QuorTime start, std::unordered_map<int32_t, int64_t> storedAhead) {
    std::lock_guard lock(mutex_);
    runStart_ = start;
    storedAheadAtRunStart_ = std::move(storedAhead);
    for (const auto& flowlink : flowlinks_) flowlink->restartArrivals(start);
    // The watch of the run before ends here, so the next takeDepartedColumns registers anew and
    // starts from the new runStart_. The Locked form is used because mutex_ is already held.
    endDepartureWatchLocked();
}

std::unordered_map<int32_t, int64_t> ComponentInPort::storedAheadNow() {
    std::shared_ptr<db::Corvanta> database;
    {
        // Held just long enough to copy the pointer: columnsStoredAhead is given the port itself,
        // whose methods take this mutex.
        std::lock_guard lock(mutex_);
        database = database_;
    }
    if (!database) return {};
    return columnsStoredAhead(*this, *database, time::QuorTime::now());
}

std::optional<std::unordered_map<int32_t, int64_t>> ComponentInPort::takeStoredAheadAtRunStart() {
    std::lock_guard lock(mutex_);
    // Hands the map over once: later callers get nullopt until the next setRunStart, which is not
    // the same as an empty map (a run that began with nothing stored ahead).
    return std::exchange(storedAheadAtRunStart_, std::nullopt);
}

// Works in two holds of mutex_, because getDepartedColumns in between takes it itself. The first
// call registers the port as a taker, and later calls go on from watchSeen_.
std::vector<db::Column> ComponentInPort::takeDepartedColumns(std::vector<db::ColumnDataSpec>& dataSpecs,
                                                             std::vector<std::string>& outputNames, bool* missed) {
    time::QuorTime after;
    time::QuorTime held;
    {
        std::lock_guard lock(mutex_);
        if (!watchTaker_) {
            time::QuorTime mark;
            watchTaker_ = departureTakers_->add(mark);
            // Those that left since the run began and another reader still keeps are taken too.
            watchSeen_ = std::min(runStart_, mark);
            watchHeld_ = mark;
        }
        // An example with the run begun at 40 and a mark of 50: the first call looks after 40,
        // finds departures up to 60 and leaves the mark at max(50, 40) = 50. The second looks
        // after 60 and moves the mark to 60, so what the first handed out was held until then.
        after = watchSeen_;
        held = watchHeld_;
    }
    time::QuorTime latest;
    std::vector<db::Column> columns = getDepartedColumns(after, latest, dataSpecs, outputNames, missed);
    std::lock_guard lock(mutex_);
    // The watch can have been ended between the two holds, by endDepartureWatch or a new run. The
    // columns are still returned, but there is no mark left to move.
    if (!watchTaker_) return columns;
    // The mark moves to what the previous call handed: a column handed now stays held, active
    // against its source's clean-up, until the caller asks again, having set its windows on it.
    departureTakers_->move(*watchTaker_, std::max(held, after));
    watchSeen_ = latest;
    releaseTakenDepartures();
    return columns;
}

void ComponentInPort::endDepartureWatch() {
    std::lock_guard lock(mutex_);
    endDepartureWatchLocked();
}

void ComponentInPort::endDepartureWatchLocked() {
    if (!watchTaker_) return;
    // The taker goes before the release, so that its mark no longer holds departures back when the
    // flowlinks are asked to let them go.
    departureTakers_->remove(*watchTaker_);
    watchTaker_.reset();
    releaseTakenDepartures();
}

// The earliest arrival that a flowlink saw, or nullopt when none did. The flowlinks are asked on a
// copy of the list, without mutex_ held.
std::optional<time::QuorTime> ComponentInPort::arrivalBound(const db::Column& column) const {
    std::vector<std::shared_ptr<Flowlink>> flowlinks;
    {
        std::lock_guard lock(mutex_);
        flowlinks = flowlinks_;
    }
    std::optional<time::QuorTime> arrived;
    for (const std::shared_ptr<Flowlink>& flowlink : flowlinks) {
        const std::optional<time::QuorTime> bound = flowlink->arrivalBound(column);
        if (bound && (!arrived || *bound < *arrived)) arrived = bound;
    }
    return arrived;
}

void ComponentInPort::setDbWindow(const db::Column& column, const std::string& name, int kind,
                                  const std::string& parameters, sdtswincb_t callback, void* context) {
    std::lock_guard lock(mutex_);
    std::string full = instanceId_ + name;
    // A window is set a moment after its column arrives (the component looks at its list on its
    // own tick): the values stored since are computed by the engine before it returns.
    // From the column's arrival in this run, in its own time stamps (Flowlink::arrivalBound); from
    // the run's start when no flowlink saw it arrive.
    std::optional<time::QuorTime> arrived;
    for (const std::shared_ptr<Flowlink>& flowlink : flowlinks_) {
        const std::optional<time::QuorTime> bound = flowlink->arrivalBound(column);
        if (bound && (!arrived || *bound < *arrived)) arrived = bound;
    }
    time::QuorTime from = arrived ? *arrived : runStart_;
    // The window of this name that went before (the instance stopped, the column left the list
    // for a while) computed the values up to its removal, also those stamped after the run's start.
    auto gone = windowsGone_.find({column.columnId(), full});
    // With an arrival at 300 and a newest value of 500 when the old window went, the new one
    // starts at max(300, 501) = 501, so the value at 500 is not computed twice. A noted time of 0
    // sets no bound.
    if (gone != windowsGone_.end() && gone->second.nanoseconds() > 0) from = std::max(from, gone->second + 1);
    column.setWindowFrom(full, kind, parameters, callback, context, from);
    // Forgotten after the window is set: if setWindowFrom throws, the note is still there for the
    // next attempt.
    if (gone != windowsGone_.end()) windowsGone_.erase(gone);
    auto same = [&](const auto& w) { return w.first == column && w.second == full; };
    // Setting a window again under the same name keeps a single entry.
    if (std::none_of(dbWindows_.begin(), dbWindows_.end(), same)) dbWindows_.emplace_back(column, full);
}

void ComponentInPort::unsetDbWindow(const db::Column& column, const std::string& name) {
    std::lock_guard lock(mutex_);
    std::string full = instanceId_ + name;
    column.unsetWindow(full);
    // Reached once unsetWindow has returned. If that throws, no time is noted and the entry stays
    // in dbWindows_, so the port goes on counting the window as its own.
    noteWindowGone(column, full);
    std::erase_if(dbWindows_, [&](const auto& w) { return w.first == column && w.second == full; });
}

// Leaves the time after which setDbWindow starts when the same window returns. The key holds the
// column id and the full name, so two windows on one column keep separate times. Needs mutex_
// held.
void ComponentInPort::noteWindowGone(const db::Column& column, const std::string& full) {
    // Read after the window went: a value stored meanwhile is left out rather than computed twice.
    windowsGone_[{column.columnId(), full}] = newestValueTime(column);
}

bool ComponentInPort::hasDbWindow(const db::Column& column, const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::string full = instanceId_ + name;
    // Names of different instances can coincide ("a" + "bw", "ab" + "w"): only a window this
    // port set counts.
    bool own = std::any_of(dbWindows_.begin(), dbWindows_.end(),
                           [&](const auto& w) { return w.first == column && w.second == full; });
    // Both are needed: the port's entry shows who set the window, and the column shows that it is
    // still there.
    return own && column.hasWindow(full);
}

// Counts the run's values in memory that neither a window nor a read has taken. Returns nullopt
// when the lock could not be had in time, which is different from 0, nothing owed.
std::optional<uint64_t> ComponentInPort::countValuesNotTaken(std::chrono::milliseconds wait) const {
    // Polled rather than waited on: the thread that holds the lock may never let it go.
    std::unique_lock lock(mutex_, std::defer_lock);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The lock is tried at least once, even with a wait of 0. With a wait of 25 ms the tries come
    // at about 0, 10, 20 and 30 ms, so giving up can take up to a sleep longer than asked.
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!database_) return 0;
    const time::QuorTime read = getPreviousReadTime();
    ColumnKeySet seen;
    uint64_t owed = 0;
    auto count = [&](const db::Column& column) {
        if (!seen.insert(columnKey(column)).second) return;
        // An entry in dbWindows_ is not enough: a window no longer set on the column takes no
        // values, so that column's values are counted.
        const bool windowed = std::any_of(dbWindows_.begin(), dbWindows_.end(), [&](const auto& w) {
            return w.first == column && column.hasWindow(w.second);
        });
        if (windowed) return;
        const db::ColumnDataSpec wanted = getColumnDataSpecFor(column);
        if (!wanted.raw && wanted.statistics.none()) return;
        // Where the run's values of the column begin, as a window set now would compute them.
        std::optional<time::QuorTime> arrived;
        for (const std::shared_ptr<Flowlink>& flowlink : flowlinks_) {
            const std::optional<time::QuorTime> bound = flowlink->arrivalBound(column);
            if (bound && (!arrived || *bound < *arrived)) arrived = bound;
        }
        time::QuorTime from = arrived ? *arrived : runStart_;
        // With an arrival at 100 and a previous read up to 250, counting starts at 251; before the
        // first read it starts at 100.
        if (read.nanoseconds() > 0) from = std::max(from, read + 1);
        owed += database_->countInMemory(column, from, time::QuorTime(INT64_MAX));
    };
    // The list is used as last built, not rebuilt, since a rebuild would also clear windows. The
    // sources' present columns and those that left with values from this run are added below, and
    // seen keeps a column found in several places from counting twice.
    for (const InPortColumnInfo& entry : columnList_) count(entry.column);
    for (const std::shared_ptr<Flowlink>& flowlink : flowlinks_) {
        for (const db::Column& column : flowlink->getSourceColumns(allColumns())) count(column);
        for (const Flowlink::DepartedColumn& left : flowlink->getColumnsLeftWithValuesFrom(allColumns(), runStart_))
            count(left.column);
    }
    return owed;
}

// The names are copied out first because the entries are needed until the windows are gone and
// noted; they are erased last. Expects mutex_ to be held.
void ComponentInPort::clearOwnWindows(const db::Column& column) {
    std::vector<std::string> names;
    for (const auto& w : dbWindows_)
        if (w.first == column) names.push_back(w.second);
    if (names.empty()) return;
    clearColumnDbWindows(column, names);
    for (const std::string& name : names) noteWindowGone(column, name);
    std::erase_if(dbWindows_, [&](const auto& w) { return w.first == column; });
}

// Goes through the list as last built; columns that left it earlier had their windows cleared at
// that rebuild. The loop is sound because clearOwnWindows changes dbWindows_ and windowsGone_, not
// columnList_.
void ComponentInPort::clearDbWindows() {
    std::lock_guard lock(mutex_);
    for (const InPortColumnInfo& entry : columnList_) clearOwnWindows(entry.column);
}

// The kind of reader is settled at this call by whether the setting has an event. A setting
// changed later does not turn an open reader into the other kind; a new one has to be fetched.
std::unique_ptr<InPortReader> ComponentInPort::getInPortReader(time::QuorTime start, uint64_t bufferSize) {
    std::lock_guard lock(mutex_);
    if (setting_.event)
        return std::make_unique<InPortTriggeredReader>(*this, database_, start, setting_.event->timeBefore,
                                                       setting_.event->timeAfter, bufferSize);
    return std::make_unique<InPortNormalReader>(*this, database_, start, true, bufferSize);
}

}  // namespace quor::core::fw
