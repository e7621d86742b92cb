// The column lists and newest values of ports and flowlinks: read-only operations of
// CoreControl under the shared side of the control lock.
#include <mutex>

#include "component_framework.h"
#include "component_in_port.h"
#include "component_instance.h"
#include "component_out_port.h"
#include "core_control.h"
#include "core_interface_exception.h"
#include "database_corvanta.h"
#include "flowlink.h"

namespace quor::core::interface {

namespace {

// The selector of a value query: an empty pattern takes every name, an empty types text every
// type; a text naming no known type selects nothing.
fw::TargetPattern selectorOf(const std::string& pattern, const std::string& types) {
    // The two halves fall back independently: pattern "temp.*" with empty types keeps that pattern
    // and takes every type, and an empty pattern with a types text takes every name of those
    // types.
    return fw::TargetPattern(pattern.empty() ? ".*" : pattern,
                             types.empty() ? db::DataTypeBitSet::FULL : db::DataTypeBitSet(types));
}

}  // namespace

// Throws a 404 carrying the id and the port when the instance has no such in-port, so a caller can
// use the reference without a test. Callers that use it keep the instance's shared_ptr and the
// control lock meanwhile.
fw::ComponentInPort& CoreControl::findInPort(fw::ComponentInstance& instance, const std::string& id, int64_t port) {
    // The sign is tested first so that the unsigned cast sees only values from 0 up. With 2
    // in-ports, 0 and 1 pass while -1 and 2 are refused.
    if (port < 0 || static_cast<uint64_t>(port) >= instance.getInPortCount())
        throw CoreInterfaceException(404, ErrorId::API_INSTANCE_LACKS_PORT, id, port);
    return instance.getInPort(static_cast<std::size_t>(port));
}

// Shared tail of the three value operations, which call it with the control lock still held. The
// answer lists its values in the order of the given columns.
ValueInfo CoreControl::readValues(std::string id, std::string name, const std::vector<db::Column>& columns) const {
    ValueInfo out(std::move(id), std::move(name));
    // A selector that matches nothing is no error: the answer has the id and name but no data, and
    // the engine is not asked.
    if (columns.empty()) return out;
    // One engine call for all columns: every value is read at the same moment.
    db::ColumnLastValues last = database_->getColumnLastValue(columns);
    out.data.reserve(columns.size());
    // Column i is paired with value i, so the list must stay in the order in which it was handed
    // to the engine.
    for (std::size_t i = 0; i < columns.size(); ++i) out.data.emplace_back(columns[i], last.values.at(i));
    return out;
}

ApiResult<OutPortColumnInfo> CoreControl::getOutportData(const std::string& id, int64_t port) {
    std::shared_lock lock(controlLock_);
    std::shared_ptr<fw::ComponentInstance> instance = findInstance(id);
    // The answer is built before the locals go, so the lock and the instance still hold while the
    // port's columns are read.
    return {200, OutPortColumnInfo(findOutPort(*instance, id, port), id, *instance->getName())};
}

ApiResult<InPortColumnInfo> CoreControl::getInportData(const std::string& id, int64_t port) {
    std::shared_lock lock(controlLock_);
    std::shared_ptr<fw::ComponentInstance> instance = findInstance(id);
    return {200, InPortColumnInfo(findInPort(*instance, id, port), id, *instance->getName())};
}

ApiResult<FlowlinkColumnInfo> CoreControl::getFlowlinkData(const std::string& id) {
    std::shared_lock lock(controlLock_);
    // The temporary pointer from findFlowlink lives to the end of the full expression, which
    // covers the constructor's use of the flowlink. The id also stands where the port operations
    // pass the instance's name.
    return {200, FlowlinkColumnInfo(*findFlowlink(id), id, id)};
}

ApiResult<ValueInfo> CoreControl::getOutportValue(const std::string& id, int64_t port, const std::string& /*media*/,
                                                  const std::string& pattern, const std::string& types) {
    // Held across the engine call as well, so a change waits until the values are read, while
    // other readers go on.
    std::shared_lock lock(controlLock_);
    std::shared_ptr<fw::ComponentInstance> instance = findInstance(id);
    fw::ComponentOutPort& outPort = findOutPort(*instance, id, port);
    std::vector<db::Column> columns = outPort.getColumns(selectorOf(pattern, types));
    return {200, readValues(id, *instance->getName(), columns)};
}

ApiResult<ValueInfo> CoreControl::getInportValue(const std::string& id, int64_t port, const std::string& /*media*/,
                                                 const std::string& pattern, const std::string& types) {
    std::shared_lock lock(controlLock_);
    std::shared_ptr<fw::ComponentInstance> instance = findInstance(id);
    fw::ComponentInPort& inPort = findInPort(*instance, id, port);
    std::vector<db::Column> columns = inPort.getColumns(selectorOf(pattern, types), nullptr, nullptr);
    return {200, readValues(id, *instance->getName(), columns)};
}

ApiResult<ValueInfo> CoreControl::getFlowlinkValue(const std::string& id, const std::string& /*media*/,
                                                   const std::string& pattern, const std::string& types) {
    std::shared_lock lock(controlLock_);
    std::shared_ptr<fw::Flowlink> flowlink = findFlowlink(id);
    std::vector<db::Column> columns = flowlink->getSourceColumns(selectorOf(pattern, types));
    // Unlike getFlowlinkData, the name answered here is that of the flowlink's source; the values
    // are those of the source's columns.
    return {200, readValues(id, flowlink->getSourceName(), columns)};
}

}  // namespace quor::core::interface
