// A flowlink joins one out-port of a source instance to one in-port of a destination instance.
// It carries no values: it holds a copy of the source port's column list, lets the destination
// see the columns its filters pass, and carries the source's confirmed time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "change_stamp.h"
#include "column.h"
#include "framework_id.h"
#include "quor_time.h"
#include "target_pattern.h"

namespace quor::core::fw {

class ComponentInstance;

// Port number of a flowlink end without an instance.
inline constexpr uint8_t NO_PORT = 255;

struct FlowlinkFilter {
    bool pass;
    TargetPattern pattern;
};

// A column by identity (its catalogue entry), for lookups in lists of thousands of columns.
inline const db::ColumnInfo* columnKey(const db::Column& column) {
    return column == db::Column(nullptr) ? nullptr : &column.info();
}
using ColumnKeySet = std::unordered_set<const db::ColumnInfo*>;

// The places of old's entries whose column is not in list (columnOf gives an entry's column). A
// column still in its place is in it; a set of list's columns is built at the first one whose
// place changed, so a list looked up after each column it gained costs its length, not its square.
template <class OldList, class NewList, class ColumnOf>
std::vector<std::size_t> columnsGone(const OldList& old, const NewList& list, ColumnOf columnOf) {
    std::vector<std::size_t> gone;
    ColumnKeySet listed;
    bool built = false;
    for (std::size_t i = 0; i < old.size(); ++i) {
        const db::Column& column = columnOf(old[i]);
        if (i < list.size() && columnOf(list[i]) == column) continue;
        if (!built) {
            listed.reserve(list.size());
            for (const auto& entry : list) listed.insert(columnKey(columnOf(entry)));
            built = true;
        }
        if (!listed.contains(columnKey(column))) gone.push_back(i);
    }
    return gone;
}

// The marks of one in-port's readers: each the change stamp up to which that reader took the
// columns that left the in-port's flowlinks. The in-port shares it with its flowlinks, which keep
// a column that left until every reader's mark passed its leaving. The lock is a leaf: taken
// under a port's or a flowlink's, it takes none.
class DepartureTakers {
public:
    // A new reader, its mark drawn under the lock (change_stamp.h): a departure stamped later is
    // kept for it, one stamped earlier is not its to take.
    uint64_t add(time::QuorTime& mark);
    void move(uint64_t taker, time::QuorTime mark);
    void remove(uint64_t taker);
    // The oldest mark; none without readers.
    std::optional<time::QuorTime> oldest() const;

private:
    mutable std::mutex mutex_;
    uint64_t next_ = 0;                          // guarded by mutex_
    std::map<uint64_t, time::QuorTime> marks_;  // guarded by mutex_
};

// One end of a flowlink as read under its lock.
struct FlowlinkEnd {
    std::weak_ptr<ComponentInstance> instance;
    uint8_t port = NO_PORT;
};

// The time of the newest value column holds; 0 when it holds none or the engine cannot tell
// (whoever bounds a window by it then goes by its other bound alone).
time::QuorTime newestValueTime(const db::Column& column);

class Flowlink {
public:
    explicit Flowlink(FrameworkId id);
    ~Flowlink();
    Flowlink(const Flowlink&) = delete;
    Flowlink& operator=(const Flowlink&) = delete;

    const FrameworkId& id() const { return id_; }

    // Linking: each takes the lock and moves the update time to now. setSource records the
    // instance's name and empties the source columns until the source port adds the flowlink;
    // clearSource empties them too, so an unlinked source's columns stop flowing.
    void setSource(const std::shared_ptr<ComponentInstance>& instance, uint8_t port);
    void setDestination(const std::shared_ptr<ComponentInstance>& instance, uint8_t port);
    void clearSource();
    void clearDestination();
    FlowlinkEnd getSource() const;
    FlowlinkEnd getDestination() const;
    std::string getSourceName() const;

    // The source out-port's column list, written by that port while it holds its own lock.
    void setSourceColumns(const std::vector<db::Column>& columns, time::QuorTime updated);
    // The same after the port made one column, at place of columns: appended, or put in place
    // of previous. Only that entry is taken when the flowlink's list is the port's one before the
    // change, as its length and the entry at place tell (only that port writes the list, and a
    // relinking empties it); else the whole list is. A port of thousands of columns made one by
    // one then costs its length, not its square.
    void setSourceColumn(const std::vector<db::Column>& columns, std::size_t place, const db::Column& previous,
                         time::QuorTime updated);
    // The source columns the filters pass and the pattern matches, in source order.
    std::vector<db::Column> getSourceColumns(const TargetPattern& pattern) const;

    // A column that left the source columns (its source stopped and cleared its out-port), with
    // the update time of that change and the time of the newest value it held then (0 when it
    // held none or the engine could not tell): a source's clock may stamp its values ahead of ours.
    struct DepartedColumn {
        db::Column column;
        time::QuorTime at;
        time::QuorTime newest;
    };
    // The readers of the destination in-port (set by the in-port that adds the flowlink; none
    // releases every column kept). A column that leaves is kept, and held active against its
    // source's clean-up (framework_column_info.h), until every one of them took it; without a
    // reader it is not kept (a reader made later takes only what leaves after its making).
    void setDepartureTakers(std::shared_ptr<DepartureTakers> takers);
    // Releases the kept columns every reader took.
    void releaseTakenDepartures();
    // At most this many kept columns (a column that leaves again is kept once, with its latest
    // leaving): past it the oldest are dropped untaken, which a reader then hears of.
    static constexpr std::size_t DEPARTED_COLUMNS_MAX = 65'536;
    // The kept columns that left after after, pass the filters and match the pattern, oldest
    // first: a column that appeared and left between two looks of an in-port's reader is still
    // read to its end. When given, seen becomes the latest leaving after after of any column,
    // passed or not (a reader that looked is past them all), and missed says whether one that
    // left after after was dropped untaken.
    std::vector<DepartedColumn> getDepartedColumns(const TargetPattern& pattern, time::QuorTime after,
                                                   time::QuorTime* seen = nullptr, bool* missed = nullptr) const;
    std::size_t keptDepartures() const;
    // The columns whose last leaving is known (kept or not for a reader), that are not among the
    // source columns now, pass the filters and match the pattern, and whose newest value when they
    // left lies at or after from: a reader made while their source is stopped (a consumer
    // started again from a saved position) has their values from there on still to read.
    std::vector<DepartedColumn> getColumnsLeftWithValuesFrom(const TargetPattern& pattern, time::QuorTime from) const;
    // Where the values the destination owes of the engine column of column begin in its run: a
    // column in the source columns when the run began (restartArrivals), at the earlier of the
    // run's start and just after its newest value then; a column that arrived later, just after
    // its newest value at its first arrival since (from its first value when it held none), in
    // the column's own time stamps: a source stamping behind the core's clock and started again
    // within its lag stores this run's values before the core's time of its arrival. None when
    // the flowlink saw no arrival of it since the run began.
    std::optional<time::QuorTime> arrivalBound(const db::Column& column) const;
    // The destination's run begins at start: the arrivals seen before are forgotten.
    void restartArrivals(time::QuorTime start);

    // Replaced as a whole; the update time moves to now.
    void setFilters(std::vector<FlowlinkFilter> filters);
    std::vector<FlowlinkFilter> getFilters() const;

    // When linkage, source columns or filters last changed; read without the lock.
    time::QuorTime getUpdateTime() const {
        return time::QuorTime(updateTime_.load(std::memory_order_acquire));
    }

    // The confirmed time only grows between resets: a time not larger than the stored one
    // (compared unsigned) changes nothing. Lock-free; 0 means unset.
    void setConfirmedTime(time::QuorTime time);
    void resetConfirmedTime() { confirmedTime_.store(0, std::memory_order_release); }
    time::QuorTime getConfirmedTime() const {
        return time::QuorTime(confirmedTime_.load(std::memory_order_acquire));
    }

private:
    // The first filter whose pattern matches the column decides; none passes it. Lock held.
    bool filterOut(const db::Column& column) const;
    // Drops the oldest kept column, releasing its hold. Lock held.
    void dropOldestDeparture();
    // Records column's last leaving at at with its newest value then. Lock held.
    void noteDeparture(const db::Column& column, time::QuorTime at);
    // setSourceColumns with the lock held.
    void takeSourceColumns(const std::vector<db::Column>& columns, time::QuorTime updated);
    // A column that left the source columns at stamp: noted, and kept for the readers when there
    // are any (oldest is their oldest mark). Lock held.
    void keepDeparture(const db::Column& column, time::QuorTime stamp, const std::optional<time::QuorTime>& oldest);
    // Drops the kept columns that left no later than the oldest mark (all without one). Lock held.
    void releaseTaken(std::optional<time::QuorTime> oldest);
    // Every change takes a stamp of the process-wide change sequence (change_stamp.h), so an
    // in-port comparing the update times of several flowlinks never misses one. Lock held.
    void touch(time::QuorTime when) {
        updateTime_.store(nextChangeStamp(when).nanoseconds(), std::memory_order_release);
    }

    const FrameworkId id_;
    mutable std::mutex mutex_;  // taken after a port's lock, never before
    std::string sourceName_;                          // guarded by mutex_
    std::weak_ptr<ComponentInstance> source_;         // guarded by mutex_
    uint8_t sourcePort_ = NO_PORT;                    // guarded by mutex_
    std::weak_ptr<ComponentInstance> destination_;    // guarded by mutex_
    uint8_t destinationPort_ = NO_PORT;               // guarded by mutex_
    std::vector<db::Column> sourceColumns_;           // guarded by mutex_
    // Oldest leaving first, each column once; the index finds a column's entry.
    std::list<DepartedColumn> departedColumns_;       // guarded by mutex_
    std::unordered_map<const db::ColumnInfo*, std::list<DepartedColumn>::iterator> departedIndex_;  // guarded by mutex_
    std::shared_ptr<DepartureTakers> takers_;         // guarded by mutex_
    // The latest leaving of a column dropped at DEPARTED_COLUMNS_MAX before every reader took it.
    time::QuorTime droppedThrough_;                   // guarded by mutex_
    // Each engine column's last leaving and its newest value then, whether or not a reader kept
    // it: a reader made while the column's source is stopped still owes what it left. At most
    // DEPARTED_COLUMNS_MAX, the earliest left dropped.
    struct Departure {
        db::Column column{nullptr};
        time::QuorTime at;
        time::QuorTime newest;
    };
    std::unordered_map<int32_t, Departure> lastDepartures_;  // guarded by mutex_
    // Records the first arrival of column since the destination's run began. Lock held.
    void noteArrival(const db::Column& column);
    // Each engine column's bound (arrivalBound) in the destination's run, whether or not a reader
    // keeps it: a window consumer reads through no reader. At most DEPARTED_COLUMNS_MAX.
    std::unordered_map<int32_t, time::QuorTime> arrivals_;  // guarded by mutex_
    std::vector<FlowlinkFilter> filters_;             // guarded by mutex_
    std::atomic<int64_t> updateTime_;                 // written under mutex_
    std::atomic<int64_t> confirmedTime_{0};
};

}  // namespace quor::core::fw
