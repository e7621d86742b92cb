/*
 * Collects errors into an instance's status record, resets it, and copies its error count and
 * status into a run's atomics.
 */
#include "component_run_status.h"
#include "quor_status.h"

namespace quor::core::fw {

void QuorStatusImpl::addError(const QuorError& error) {
    if (errors.size() < MAX_STATUS_ERRORS) errors.push_back(error);
}

void QuorStatusImpl::addError(QuorError&& error) {
    if (errors.size() < MAX_STATUS_ERRORS) errors.push_back(std::move(error));
}

void QuorStatusImpl::clear() {
    totalEmissionCount.reset();
    totalEmissionBytes.reset();
    totalReceivedCount.reset();
    totalReceivedBytes.reset();
    instanceStatus = 0;
    errors.clear();
}

void ComponentRunStatus::registerStatus(const QuorStatusImpl& record) {
    lastErrors_.store(record.errors.size(), std::memory_order_release);
    lastStatus_.store(record.instanceStatus, std::memory_order_release);
    // Counted last: a reader that acquires the new count also sees the two stores above, or later
    // ones.
    registrations_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace quor::core::fw
