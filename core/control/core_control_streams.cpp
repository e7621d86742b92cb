// Opening live value streams: the source is checked under the shared side of the control lock,
// then the stream goes its own way without the lock (data_stream.h).
#include <mutex>

#include "component_framework.h"
#include "component_instance.h"
#include "core_control.h"
#include "core_interface_exception.h"

namespace quor::core::interface {

namespace {

// A period of 0 or less would read the same window for ever (or walk backwards), a negative
// delay would read windows before they are complete.
void checkWindow(std::chrono::nanoseconds period, std::chrono::nanoseconds delay) {
    // The smallest period accepted is 1 ns, whereas a delay of 0 passes. The error carries the
    // parameter's name and its value in nanoseconds.
    if (period.count() <= 0)
        throw CoreInterfaceException(400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, "period", period.count());
    if (delay.count() < 0)
        throw CoreInterfaceException(400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, "delay", delay.count());
}

}  // namespace

// Checks the request, then hands the stream a getter that knows its source by id only. The port is
// looked up again for each window, so the stream does not keep the instance alive, and a port that
// goes later shows up as an exception from readData.
std::unique_ptr<DataStream> CoreControl::openOutPortValueStream(const std::string& id, int64_t port,
                                                                const fw::TargetPattern& pattern, time::QuorTime start,
                                                                std::chrono::nanoseconds period,
                                                                std::chrono::nanoseconds delay) {
    // Needs no shared state, so a wrong period or delay is refused without waiting for a change to
    // finish.
    checkWindow(period, delay);
    std::shared_lock lock(controlLock_);
    std::shared_ptr<fw::ComponentInstance> instance = findInstance(id);
    // Called for its check alone; the port it finds is not kept.
    findOutPort(*instance, id, port);
    auto getter = std::make_unique<ColumnGetterOutPort>(pattern, framework_, id, static_cast<uint8_t>(port));
    // The stream shares ownership of the database and the getter that of the framework, so both
    // stay valid after the lock is released.
    return std::make_unique<DataStream>(database_, std::move(getter), start, period, delay);
}

std::unique_ptr<DataStream> CoreControl::openInPortValueStream(const std::string& id, int64_t port,
                                                               const fw::TargetPattern& pattern, time::QuorTime start,
                                                               std::chrono::nanoseconds period,
                                                               std::chrono::nanoseconds delay) {
    checkWindow(period, delay);
    std::shared_lock lock(controlLock_);
    std::shared_ptr<fw::ComponentInstance> instance = findInstance(id);
    // A missing in-port is refused with a 404 here, at opening, instead of after the wait for the
    // first window.
    findInPort(*instance, id, port);
    auto getter = std::make_unique<ColumnGetterInPort>(pattern, framework_, id, static_cast<uint8_t>(port));
    return std::make_unique<DataStream>(database_, std::move(getter), start, period, delay);
}

std::unique_ptr<DataStream> CoreControl::openFlowlinkValueStream(const std::string& id,
                                                                 const fw::TargetPattern& pattern, time::QuorTime start,
                                                                 std::chrono::nanoseconds period,
                                                                 std::chrono::nanoseconds delay) {
    checkWindow(period, delay);
    std::shared_lock lock(controlLock_);
    // Checks that the flowlink exists; the getter finds it again by id for each window.
    findFlowlink(id);
    auto getter = std::make_unique<ColumnGetterFlowlink>(pattern, framework_, id);
    return std::make_unique<DataStream>(database_, std::move(getter), start, period, delay);
}

}  // namespace quor::core::interface
