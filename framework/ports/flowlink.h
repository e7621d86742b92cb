// A flowlink joins one out-port of a source instance to one in-port of a destination instance.
// It carries no values: it holds a copy of the source port's column list, lets the destination
// see the columns its filters pass, and carries the source's confirmed time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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
    // The last DEPARTED_COLUMNS_KEPT columns that left, oldest first.
    static constexpr std::size_t DEPARTED_COLUMNS_KEPT = 256;
    // Those of them that left after after, pass the filters and match the pattern: a column that
    // appeared and left between two looks of an in-port's reader is still read to its end.
    std::vector<DepartedColumn> getDepartedColumns(const TargetPattern& pattern, time::QuorTime after) const;
    // Where the values the engine column of column stored after it last left the source columns
    // begin (among those kept): the later of that moment and just after its newest value then;
    // 0 when it did not leave.
    time::QuorTime lastDeparture(const db::Column& column) const;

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
    std::vector<DepartedColumn> departedColumns_;     // guarded by mutex_
    std::vector<FlowlinkFilter> filters_;             // guarded by mutex_
    std::atomic<int64_t> updateTime_;                 // written under mutex_
    std::atomic<int64_t> confirmedTime_{0};
};

}  // namespace quor::core::fw
