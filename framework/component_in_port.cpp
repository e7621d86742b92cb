/*
 * Keeps the list of flowlinks that end at an in-port, with the time that list last changed. One
 * mutex guards both, so the methods may be called from different threads.
 */
#include "component_in_port.h"

#include <algorithm>

#include "flowlink.h"

namespace quor::core::fw {

void ComponentInPort::prepare(const std::shared_ptr<db::Corvanta>& database,
                              const std::string& instanceId) {
    std::lock_guard lock(mutex_);
    database_ = database;
    instanceId_ = instanceId;
}

void ComponentInPort::addFlowlink(const std::shared_ptr<Flowlink>& flowlink) {
    std::lock_guard lock(mutex_);
    // A flowlink already present leaves both the list and the change time untouched, as does
    // removing an absent one.
    if (std::find(flowlinks_.begin(), flowlinks_.end(), flowlink) != flowlinks_.end()) return;
    flowlinks_.push_back(flowlink);
    flowlinkChangeTime_ = time::QuorTime::now();
}

void ComponentInPort::removeFlowlink(const std::shared_ptr<Flowlink>& flowlink) {
    std::lock_guard lock(mutex_);
    auto it = std::find(flowlinks_.begin(), flowlinks_.end(), flowlink);
    if (it == flowlinks_.end()) return;
    flowlinks_.erase(it);
    flowlinkChangeTime_ = time::QuorTime::now();
}

std::vector<std::shared_ptr<Flowlink>> ComponentInPort::getFlowlinks() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can walk it without the lock while flowlinks come and go.
    return flowlinks_;
}

time::QuorTime ComponentInPort::getFlowlinkChangeTime() const {
    std::lock_guard lock(mutex_);
    return flowlinkChangeTime_;
}

}  // namespace quor::core::fw
