// One input of an instance: the flowlinks that end at it and how far its readers have read.
//
// For now the port only keeps its flowlinks and its previous read time; the column list built
// from the flowlinks, the in-port setting, the confirmed time and the readers join it next.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database_corvanta.h"
#include "quor_time.h"

namespace quor::core::fw {

class Flowlink;

class ComponentInPort {
public:
    ComponentInPort() = default;
    ComponentInPort(const ComponentInPort&) = delete;
    ComponentInPort& operator=(const ComponentInPort&) = delete;

    // Called once by the instance's constructor.
    void prepare(const std::shared_ptr<db::Corvanta>& database, const std::string& instanceId);

    // Each flowlink once, in the order added; both move the flowlink change time to now.
    void addFlowlink(const std::shared_ptr<Flowlink>& flowlink);
    void removeFlowlink(const std::shared_ptr<Flowlink>& flowlink);
    std::vector<std::shared_ptr<Flowlink>> getFlowlinks() const;
    time::QuorTime getFlowlinkChangeTime() const;

    // The end time of the last result a reader delivered; 0 before the first and after a run.
    time::QuorTime getPreviousReadTime() const {
        return time::QuorTime(previousReadTime_.load(std::memory_order_acquire));
    }
    void setPreviousReadTime(time::QuorTime time) {
        previousReadTime_.store(time.nanoseconds(), std::memory_order_release);
    }

private:
    mutable std::mutex mutex_;  // taken before a flowlink's lock, never after
    std::string instanceId_;                           // guarded by mutex_
    std::shared_ptr<db::Corvanta> database_;           // guarded by mutex_
    std::vector<std::shared_ptr<Flowlink>> flowlinks_;  // guarded by mutex_
    time::QuorTime flowlinkChangeTime_;                // guarded by mutex_
    std::atomic<int64_t> previousReadTime_{0};
};

}  // namespace quor::core::fw
