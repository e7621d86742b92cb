// The flowlink operations of CoreControl: list, read, create, relink, delete, and the filter
// lists.
#include <mutex>

#include "component_framework.h"
#include "component_instance.h"
#include "core_control.h"
#include "core_interface_exception.h"
#include "flowlink.h"

namespace quor::core::interface {

// Takes no lock of its own: both filter operations call it with controlLock_ already held. An
// unknown id ends in a 404 exception, so the returned pointer is never null and callers
// dereference it unchecked.
std::shared_ptr<fw::Flowlink> CoreControl::findFlowlink(const std::string& id) const {
    std::shared_ptr<fw::Flowlink> flowlink = framework_->getFlowlink(fw::FrameworkId(id));
    if (!flowlink) throw CoreInterfaceException(404, ErrorId::API_INSTANCE_NOT_FOUND, id);
    return flowlink;
}

// Resolves one end of a requested link without changing anything. An unknown instance or port
// answers 400 rather than 404, because the id comes from the request body and not from the path.
// The result is never null, which lets relink read null as "no such end".
std::shared_ptr<fw::ComponentInstance> CoreControl::checkEnd(const FlowlinkConnectionInfo& end, bool source) const {
    std::shared_ptr<fw::ComponentInstance> instance = framework_->getComponentInstance(fw::FrameworkId(end.id));
    if (!instance) throw CoreInterfaceException(400, ErrorId::API_INSTANCE_NOT_FOUND, end.id);
    // A link leaves its source through an out-port and enters its destination through an in-port,
    // so the flag picks which count bounds the port.
    std::size_t ports = source ? instance->getOutPortCount() : instance->getInPortCount();
    // Ports count from 0: with two ports, 0 and 1 pass and 2 is refused.
    if (end.port >= ports) throw CoreInterfaceException(400, ErrorId::API_INSTANCE_LACKS_PORT, end.id, end.port);
    return instance;
}

// Sets both ends to exactly what the request says; an end left out is unlinked, not kept. A
// non-null source or destination requires the matching optional in info to be filled, as its port
// is read from there.
void CoreControl::relink(const std::shared_ptr<fw::Flowlink>& flowlink,
                         const std::shared_ptr<fw::ComponentInstance>& source, const FlowlinkInfo& info,
                         const std::shared_ptr<fw::ComponentInstance>& destination) {
    if (source)
        framework_->linkFlowlinkSource(flowlink, source, info.source->port);
    else
        framework_->unlinkFlowlinkSource(flowlink);
    if (destination)
        framework_->linkFlowlinkDestination(flowlink, destination, info.destination->port);
    else
        framework_->unlinkFlowlinkDestination(flowlink);
}

ApiResult<GetFlowlinksResponse> CoreControl::getFlowlinks() {
    std::shared_lock lock(controlLock_);
    GetFlowlinksResponse out;
    for (const std::shared_ptr<fw::Flowlink>& flowlink : framework_->getFlowlink())
        out.emplace(flowlink->id().text(), FlowlinkInfo(*flowlink));
    return {200, std::move(out)};
}

ApiResult<FlowlinkInfo> CoreControl::getFlowlinkId(const std::string& id) {
    std::shared_lock lock(controlLock_);
    std::shared_ptr<fw::Flowlink> flowlink = framework_->getFlowlink(fw::FrameworkId(id));
    if (!flowlink) throw CoreInterfaceException(404, ErrorId::API_FLOWLINK_NOT_FOUND, id);
    return {200, FlowlinkInfo(*flowlink)};
}

ApiResult<FlowlinkInfo> CoreControl::createFlowlink(const FlowlinkInfo& info) {
    ChangeLock lock = lockForChange();
    // Both ends are checked before the flowlink is created, so a refused end leaves no unlinked
    // flowlink behind. The id in info is not read here.
    std::shared_ptr<fw::ComponentInstance> source = info.source ? checkEnd(*info.source, true) : nullptr;
    std::shared_ptr<fw::ComponentInstance> destination = info.destination ? checkEnd(*info.destination, false) : nullptr;
    std::shared_ptr<fw::Flowlink> flowlink = framework_->createFlowlink();
    relink(flowlink, source, info, destination);
    return {201, FlowlinkInfo(*flowlink)};
}

ApiResult<FlowlinkInfo> CoreControl::updateFlowlink(const FlowlinkInfo& info, const std::string& id) {
    ChangeLock lock = lockForChange();
    // The id in the body may be left empty; if given, it must equal the one in the path.
    if (!info.id.empty() && info.id != id) throw CoreInterfaceException(400, ErrorId::API_ID_UNMATCH, info.id, id);
    std::shared_ptr<fw::ComponentInstance> source = info.source ? checkEnd(*info.source, true) : nullptr;
    std::shared_ptr<fw::ComponentInstance> destination = info.destination ? checkEnd(*info.destination, false) : nullptr;
    int32_t status = 200;
    // Looked up only after both ends have passed, so a 400 neither creates a flowlink nor alters
    // an existing one.
    std::shared_ptr<fw::Flowlink> flowlink = framework_->getFlowlink(fw::FrameworkId(id));
    if (!flowlink) {
        // An unknown id is created under the id asked for, and the answer becomes 201 instead of
        // 200.
        flowlink = framework_->createFlowlink(fw::FrameworkId(id));
        status = 201;
    }
    relink(flowlink, source, info, destination);
    return {status, FlowlinkInfo(*flowlink)};
}

int32_t CoreControl::deleteFlowlinkId(const std::string& id) {
    ChangeLock lock = lockForChange();
    framework_->deleteFlowlink(fw::FrameworkId(id));
    return 204;
}

namespace {

std::vector<FlowlinkFilterSetting> filterSettingsOf(const fw::Flowlink& flowlink) {
    std::vector<FlowlinkFilterSetting> out;
    for (const fw::FlowlinkFilter& filter : flowlink.getFilters()) out.emplace_back(filter);
    return out;
}

}  // namespace

ApiResult<std::vector<FlowlinkFilterSetting>> CoreControl::getFlowlinkFilter(const std::string& id) {
    std::shared_lock lock(controlLock_);
    // The pointer findFlowlink returns lives until the full expression ends, so the reference
    // stays valid while the settings are built.
    return {200, filterSettingsOf(*findFlowlink(id))};
}

ApiResult<std::vector<FlowlinkFilterSetting>> CoreControl::setFlowlinkFilter(
    const std::string& id, const std::vector<FlowlinkFilterSetting>& filters) {
    ChangeLock lock = lockForChange();
    std::shared_ptr<fw::Flowlink> flowlink = findFlowlink(id);
    // Compiled outside the flowlink's lock and swapped in once: a reader sees the old list or
    // the new one, never an empty list on the way. An entry that does not compile leaves the
    // entries before it in place, and its 400 goes to the client.
    std::vector<fw::FlowlinkFilter> compiled;
    compiled.reserve(filters.size());
    try {
        for (const FlowlinkFilterSetting& setting : filters) compiled.push_back(makeFlowlinkFilter(setting));
    } catch (const CoreInterfaceException&) {
        // If the second of three entries fails, the list becomes the first alone and the third is
        // never compiled. Other exception types bypass this handler and leave the old list.
        flowlink->setFilters(std::move(compiled));
        throw;
    }
    flowlink->setFilters(std::move(compiled));
    // Read back from the flowlink, so the answer shows the filters it holds rather than echoing
    // the request.
    return {200, filterSettingsOf(*flowlink)};
}

}  // namespace quor::core::interface
