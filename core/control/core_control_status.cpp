// What instances reported and how far their in-ports have read: read-only operations of
// CoreControl under the shared side of the control lock.
#include <mutex>

#include "component_framework.h"
#include "component_in_port.h"
#include "component_instance.h"
#include "component_out_port.h"
#include "core_control.h"
#include "core_interface_exception.h"

namespace quor::core::interface {

namespace {

// The data name of the status port's column that holds the stored status records.
constexpr const char* STATUS_ERRORS_COLUMN = "errors";

}  // namespace

ApiResult<StatusSearchInfo> CoreControl::getComponentStatus(const std::string& id, time::QuorTime begin,
                                                            time::QuorTime end, bool onStorage) {
    std::shared_lock lock(controlLock_);
    std::shared_ptr<fw::ComponentInstance> instance = findInstance(id);
    if (instance->getOutPortCount() == 0)
        throw CoreInterfaceException(500, ErrorId::API_ERROR_OCCURRED_ON_SERVER_SIDE, id, 0);
    // Before the zero tests below: begin 5 with end 0 is refused too.
    if (end < begin) throw CoreInterfaceException(400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, id);

    // A component's registration held within its write interval is what it says now.
    instance->getRunStatus().flushHeldStatus();
    db::Column errors = instance->getOutPort(0).getColumn(STATUS_ERRORS_COLUMN);
    if (errors == db::Column(nullptr)) return {200, StatusSearchInfo(begin, end, false, {})};

    // A range needs both times; otherwise only the newest record is read.
    const bool range = begin.nanoseconds() != 0 && end.nanoseconds() != 0;
    db::ColumnValueList stored = range ? errors.getValuesInTimeRange(begin, end, onStorage, STATUS_READ_LIMIT_BYTES)
                                       : errors.getLastValue();

    std::vector<ComponentStatus> statuses = decodeStatusRecords(stored, instance->getType().errorTypes);
    if (range && stored.lastTime.nanoseconds() != 0)
        return {200, StatusSearchInfo(begin, stored.lastTime, true, std::move(statuses))};
    return {200, StatusSearchInfo(begin, end, false, std::move(statuses))};
}

ApiResult<InPortStatusMap> CoreControl::getInportStatus(const std::vector<std::string>& ids) {
    std::shared_lock lock(controlLock_);
    std::vector<std::shared_ptr<fw::ComponentInstance>> instances;
    if (ids.empty()) {
        instances = framework_->getComponentInstance();
    } else {
        for (const std::string& id : ids)
            if (auto instance = framework_->getComponentInstance(fw::FrameworkId(id))) instances.push_back(instance);
    }

    InPortStatusMap result;
    for (const std::shared_ptr<fw::ComponentInstance>& instance : instances) {
        std::map<std::string, InPortStatus> ports;
        // In-port 0 belongs to no declared in-port and is never reported.
        for (std::size_t i = 1; i < instance->getInPortCount(); ++i) {
            fw::ComponentInPort& inPort = instance->getInPort(i);
            time::QuorTime previous = inPort.getPreviousReadTime();
            if (previous.nanoseconds() == 0) continue;
            InportSettingWindow window(inPort.getInPortSetting().window);
            ports.emplace(std::to_string(i), InPortStatus(previous, inPort.getConfirmedTime(), window));
        }
        // The same id listed twice: the first entry stays.
        result.emplace(instance->getId().text(), std::move(ports));
    }
    return {200, std::move(result)};
}

}  // namespace quor::core::interface
