// One input of an instance. It has no data of its own: it collects the source columns of the
// flowlinks that end here into one ordered column list, decides what a reader fetches of each
// column and under which output name, computes the time up to which its data is complete, makes
// the readers (in_port_reader.h) and registers the engine windows a component puts on its
// input columns under names of the instance.
//
// Column list: rebuilt by ensureColumnListUpdated when a flowlink changed after the list was
// built (stamps of change_stamp.h); setInPortSetting counts as such a change, so a new order
// or new specified columns show at the next access. Order: source name, then data name, byte
// by byte (reversed for DictDesc); then the specified columns that exist, moved to the front in
// the order they are given.
//
// Engine windows are named instance id + window name. The port keeps the full names it set, per
// column, and removes only those when a column leaves the list or clearDbWindows runs, so an
// instance whose id begins another's ("a", "ab") never removes the other's windows.
//
// Locks: mutex_ guards every field but the previous read time, an atomic. Order: the port's
// lock, then a flowlink's (getSourceColumns while rebuilding), then the readers' marks
// (DepartureTakers, a leaf); the flowlinks' confirmed and update times are atomics read
// without their locks. Operations marked "lock held" need the
// caller to hold lock().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "column_window_reader.h"
#include "database_corvanta.h"
#include "in_port_setting.h"
#include "quor_time.h"

namespace quor::core::fw {

class DepartureTakers;
class Flowlink;
class InPortReader;

// Removes those of ownNames that are recorded as windows on the column; the names are
// collected first and removed afterwards. QuorDbException 60 when the engine refuses.
void clearColumnDbWindows(const db::Column& column, const std::vector<std::string>& ownNames);

class ComponentInPort {
public:
    ComponentInPort();
    ComponentInPort(const ComponentInPort&) = delete;
    ComponentInPort& operator=(const ComponentInPort&) = delete;

    // Called once by the instance's constructor.
    void prepare(const std::shared_ptr<db::Corvanta>& database, const std::string& instanceId);

    // Each flowlink once, in the order added; both move the flowlink change time.
    void addFlowlink(const std::shared_ptr<Flowlink>& flowlink);
    void removeFlowlink(const std::shared_ptr<Flowlink>& flowlink);
    std::vector<std::shared_ptr<Flowlink>> getFlowlinks() const;

    // Replaced and copied whole; a replacement moves the flowlink change time.
    void setInPortSetting(InPortSetting setting);
    InPortSetting getInPortSetting() const;

    // The smallest of now and every flowlink's confirmed time, an unset one (0) counting as
    // now minus the delay time; now minus the delay without flowlinks. With clockDelay, the delay
    // goes there when the result is now minus it (the time moves on with the clock), else -1.
    time::QuorTime getConfirmedTime(int64_t* clockDelay = nullptr) const;

    // For callers that read the column list directly: take the lock, ensureColumnListUpdated,
    // read, release.
    std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex_); }
    // Lock held: the latest of the flowlink change time and every flowlink's update time.
    time::QuorTime getLatestColumnUpdatedTime() const;
    // Lock held: rebuilds the list when a flowlink changed after it was built. Windows of this
    // port on columns that left the list are removed (failures logged).
    void ensureColumnListUpdated();
    // Lock held: orders a list as the setting says.
    void columnSort_linkOutputName(std::vector<InPortColumnInfo>& list) const;
    // Lock held.
    const std::vector<InPortColumnInfo>& getColumnList() const { return columnList_; }
    time::QuorTime getColumnListTime() const { return columnListTime_; }
    // Lock held: the first column data rule of the setting with a target matching the column (the
    // default, raw values, when none); statistics of a column not int8 to double are cut to
    // older and newer.
    db::ColumnDataSpec getColumnDataSpecFor(const db::Column& column) const;
    // Lock held: the output name of the first specified column naming this column; empty when
    // none does.
    std::string getOutputNameFor(const db::Column& column) const;

    // The listed columns matching the pattern, in list order; with dataSpecs, what to read of each,
    // columns for which nothing is to be read removed from both; with outputNames, their output
    // names. The lists are aligned by index.
    std::vector<db::Column> getColumns(const TargetPattern& pattern, std::vector<db::ColumnDataSpec>* dataSpecs,
                                       std::vector<std::string>* outputNames);
    // Columns that left a flowlink's source columns after after (Flowlink::getDepartedColumns),
    // whether or not the list ever held them, with what to read of each and their output names
    // as getColumns gives them; latest becomes the latest of after and the leaving times the
    // flowlinks have seen (of those not passed too).
    // missed, when given, says whether a flowlink dropped one that left after after untaken.
    std::vector<db::Column> getDepartedColumns(time::QuorTime after, time::QuorTime& latest,
                                               std::vector<db::ColumnDataSpec>& dataSpecs,
                                               std::vector<std::string>& outputNames, bool* missed = nullptr);
    // Columns that left a flowlink's source columns and are not back in them, with their newest
    // value at or after from (Flowlink::getColumnsLeftWithValuesFrom), with what to read of each
    // and their output names as getColumns gives them.
    std::vector<db::Column> getColumnsLeftWithValuesFrom(time::QuorTime from,
                                                         std::vector<db::ColumnDataSpec>& dataSpecs,
                                                         std::vector<std::string>& outputNames);
    // The port's readers as takers of the columns that leave its flowlinks (DepartureTakers in
    // flowlink.h): a reader is added with its mark drawn now, moves its mark once it took the
    // columns that left up to it (the flowlinks then release what every reader took), and is
    // removed when it goes.
    // A reader that may outlive the port removes itself from the marks alone; the flowlinks
    // release what it held at their next change.
    const std::shared_ptr<DepartureTakers>& departureTakers() const { return departureTakers_; }
    void moveDepartureMark(uint64_t taker, time::QuorTime mark);
    // The reader's window: the tumbling span; or the first listed column the value-change
    // pattern matches, with its maximum duration (a 1-s tumbling window when none matches).
    db::SearchWindow getSearchWindow();
    // The first listed column with the event's exact source and data names whose type is bool
    // (its conversion type when it has one); none without an event or such a column.
    std::optional<db::Column> getEventColumn();

    // The start of the instance's current run, set before its premain; it ends the watch of
    // departures of the run before. storedAhead: what the port's columns held stamped ahead of
    // the clock then (columnsStoredAhead), kept for the run's first live reader.
    void setRunStart(time::QuorTime start, std::unordered_map<int32_t, int64_t> storedAhead = {});
    // columnsStoredAhead of the port's columns now, for setRunStart; empty without a database.
    std::unordered_map<int32_t, int64_t> storedAheadNow();
    // What setRunStart was handed, once a run: none after it was taken, or before any run began.
    std::optional<std::unordered_map<int32_t, int64_t>> takeStoredAheadAtRunStart();
    // For a component that sets windows on its columns and looks at the list now and then: the
    // columns that left the flowlinks since its previous call in this run, each once, whether or
    // not the list it was handed ever held them, with what to read of each and their output names
    // as getColumns gives them (a column that arrived and left between two looks is still owed
    // its results). The first call of a run begins the watch: those that left before it are
    // handed only while another reader keeps them. A column handed stays held, active against
    // its source's clean-up, until the next call. missed as in getDepartedColumns.
    std::vector<db::Column> takeDepartedColumns(std::vector<db::ColumnDataSpec>& dataSpecs,
                                                std::vector<std::string>& outputNames, bool* missed = nullptr);
    // Ends that watch (the run's end), releasing what it held.
    void endDepartureWatch();
    // The earliest Flowlink::arrivalBound of the column among the port's flowlinks: where the
    // values owed of it in this run begin; none when no flowlink saw it arrive.
    std::optional<time::QuorTime> arrivalBound(const db::Column& column) const;
    // Engine windows named instance id + name. Failures pass on (59, 60). hasDbWindow sees only
    // windows set through this port. A window computes the column's values from its arrival in
    // this run as the column's own time stamps give it (Flowlink::arrivalBound: from the run's
    // start for a column there then, else from its first arrival since; a source stamping behind
    // the core's clock and started again within its lag is computed from its first value),
    // those already stored included; a window of the same name this port had on the column
    // before (an earlier run, the column out of the list a while) computed up to the newest
    // value at its removal, so the new one starts after that.
    void setDbWindow(const db::Column& column, const std::string& name, int kind, const std::string& parameters,
                     sdtswincb_t callback, void* context);
    void unsetDbWindow(const db::Column& column, const std::string& name);
    bool hasDbWindow(const db::Column& column, const std::string& name) const;
    // Removes every window this port set on the columns of its list.
    void clearDbWindows();

    // A new reader owned by the caller: triggered when the setting has an event, else an active
    // normal reader; bufferSize in bytes.
    std::unique_ptr<InPortReader> getInPortReader(time::QuorTime start, uint64_t bufferSize);

    // The end time of the last result a reader delivered; 0 before the first and after a run.
    time::QuorTime getPreviousReadTime() const {
        return time::QuorTime(previousReadTime_.load(std::memory_order_acquire));
    }
    void setPreviousReadTime(time::QuorTime time) {
        previousReadTime_.store(time.nanoseconds(), std::memory_order_release);
    }

    // What a run left behind when it is given up on (its thread would not end): the values of
    // the port's columns, those that left its flowlinks included, stored from the run's start
    // (a column's arrival in it) on and after the last read's end, that the run never took. A
    // column with an engine window of this port owes nothing (the window computes each value as
    // it is stored), nor one the setting reads nothing of. Only what the columns' memory rings
    // still hold is counted. None when the port's lock stays taken for wait (the instance's
    // thread holds it).
    std::optional<uint64_t> countValuesNotTaken(std::chrono::milliseconds wait) const;

private:
    // Lock held: removes this port's windows on the column and forgets them.
    void clearOwnWindows(const db::Column& column);
    // Lock held: records where the column's values stood when window full went (windowsGone_).
    void noteWindowGone(const db::Column& column, const std::string& full);

    // Releases what every reader took on each flowlink. Lock held.
    void releaseTakenDepartures();
    // Lock held.
    void endDepartureWatchLocked();

    mutable std::mutex mutex_;
    const std::shared_ptr<DepartureTakers> departureTakers_;
    std::string instanceId_;                            // guarded by mutex_
    std::shared_ptr<db::Corvanta> database_;            // guarded by mutex_
    std::vector<std::shared_ptr<Flowlink>> flowlinks_;  // guarded by mutex_
    std::vector<InPortColumnInfo> columnList_;          // guarded by mutex_
    time::QuorTime columnListTime_;                     // guarded by mutex_
    time::QuorTime flowlinkChangeTime_;                 // guarded by mutex_
    InPortSetting setting_;                             // guarded by mutex_
    time::QuorTime runStart_;                           // guarded by mutex_
    std::optional<std::unordered_map<int32_t, int64_t>> storedAheadAtRunStart_;  // guarded by mutex_
    // Full names of the windows set through this port, with their columns.
    std::vector<std::pair<db::Column, std::string>> dbWindows_;  // guarded by mutex_
    // The newest value time of a column when a window of this port on it went, by engine column
    // and full name, until a window of that name is set on it again: it starts after that time.
    std::map<std::pair<int32_t, std::string>, time::QuorTime> windowsGone_;  // guarded by mutex_
    // The watch of takeDepartedColumns: its mark among the readers', drawn at its first call;
    // the latest leaving handed so far.
    std::optional<uint64_t> watchTaker_;  // guarded by mutex_
    time::QuorTime watchHeld_;            // guarded by mutex_
    time::QuorTime watchSeen_;            // guarded by mutex_
    std::atomic<int64_t> previousReadTime_{0};
};

}  // namespace quor::core::fw
