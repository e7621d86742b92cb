// Writes an instance's status records to its status port (out-port 0).
//
// For now this is a stand-in that keeps the last registered record's instance status and error
// count in memory; the status port's columns and the stored record replace it next.
#pragma once

#include <atomic>
#include <cstdint>

#include "quor_status.h"

namespace quor::core::fw {

class ComponentOutPort;

class ComponentRunStatus {
public:
    explicit ComponentRunStatus(ComponentOutPort& statusPort) : statusPort_(statusPort) {}

    // Makes sure the status port's columns exist; called by every ready.
    void prepareSpecialColumns() {}
    // Never throws; called from the instance's worker and from threads of the component.
    void registerStatus(const QuorStatusImpl& record);

    int32_t lastInstanceStatus() const { return lastStatus_.load(std::memory_order_acquire); }
    std::size_t lastErrorCount() const { return lastErrors_.load(std::memory_order_acquire); }
    uint64_t registrationCount() const { return registrations_.load(std::memory_order_acquire); }

private:
    ComponentOutPort& statusPort_;  // where the stored records go
    std::atomic<int32_t> lastStatus_{0};
    std::atomic<std::size_t> lastErrors_{0};
    std::atomic<uint64_t> registrations_{0};
};

}  // namespace quor::core::fw
