/*
 * Keeps the maps of loaded component types, instances and flowlinks and moves entries in and out
 * of them. Creating an instance looks for a loaded type first, otherwise loads it from its
 * description, then lets the type build the instance. Deleting runs the other way: out of the map,
 * stop, then flowlinks off the ports. A flowlink's connection is recorded twice, in its own ends
 * and in the ports' lists, and linking has to change both. A type must be loaded or described
 * before an instance of it is asked for.
 */
#include "component_framework.h"

#include "component_base_c.h"
#include "component_base_py.h"

#include "logging.h"
#include "quor_exception.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quor::core::fw {

// Lives at namespace scope so that getComponentInfo can return a reference to an empty pointer
// that outlasts the call.
const std::unique_ptr<ComponentInfo> NULL_COMPONENT_INFO;

std::shared_ptr<ComponentFramework> ComponentFramework::getFramework() {
    // The constructor is private, so std::make_shared could not reach it; a plain new inside a
    // member can.
    return std::shared_ptr<ComponentFramework>(new ComponentFramework());
}

ComponentFramework::~ComponentFramework() {
    // Released outside the registry mutex: an instance let go of here joins its ended worker.
    std::unordered_map<FrameworkId, std::shared_ptr<ComponentInstance>> instances;
    std::unordered_map<FrameworkId, std::shared_ptr<Flowlink>> flowlinks;
    {
        std::lock_guard lock(registryMutex_);
        instances.swap(instances_);
        flowlinks.swap(flowlinks_);
    }
    flowlinks.clear();
    instances.clear();
    // Asked of the class, since the map is empty by now. A worker still counted does not tell
    // which type's code it runs, so every loaded type is kept.
    int live = ComponentInstance::liveWorkerCount();
    if (live > 0) {
        writeLog(Level::WARNING,
                 "component framework destroyed while %d component threads still run; their "
                 "component types stay loaded",
                 live);
        for (auto& entry : loadedTypes_) {
            // release() leaves a null pointer in the map, so destroying the map after this body
            // deletes no type.
            ComponentBase* kept = entry.second.release();
#if defined(__SANITIZE_ADDRESS__)
            __lsan_ignore_object(kept);  // kept on purpose: a live worker still runs its code
#else
            static_cast<void>(kept);
#endif
        }
    }
}

void ComponentFramework::addComponentPathForSo(const std::vector<std::filesystem::path>& paths) {
    soDirectories_.insert(soDirectories_.end(), paths.begin(), paths.end());
}

void ComponentFramework::addComponentPathForPython(const std::vector<std::filesystem::path>& paths) {
    // Index 0 puts each batch ahead of earlier ones: adding {a} and then {b, c} gives the order b,
    // c, a.
    python_.insertModulePath(0, paths);
}

void ComponentFramework::addComponentInfo(std::unique_ptr<ComponentInfo> info) {
    // info must not be null, as its id is read here. Replacing a description destroys the earlier
    // one, so a raw pointer obtained from it dangles afterwards.
    BaseId id = info->id;
    componentInfo_[id] = std::move(info);
}

const std::unique_ptr<ComponentInfo>& ComponentFramework::getComponentInfo(const BaseId& id) const {
    auto it = componentInfo_.find(id);
    return it == componentInfo_.end() ? NULL_COMPONENT_INFO : it->second;
}

// The answer holds only for the moment of the call: once the lock is released another thread may
// add or remove the id.
bool ComponentFramework::hasComponentInstance(const FrameworkId& id) const {
    std::lock_guard lock(registryMutex_);
    return instances_.count(id) != 0;
}

bool ComponentFramework::hasFlowlink(const FrameworkId& id) const {
    std::lock_guard lock(registryMutex_);
    return flowlinks_.count(id) != 0;
}

// The returned pointer shares ownership, so the instance stays alive for the caller even when it
// is unregistered meanwhile.
std::shared_ptr<ComponentInstance> ComponentFramework::getComponentInstance(const FrameworkId& id) const {
    std::lock_guard lock(registryMutex_);
    auto it = instances_.find(id);
    return it == instances_.end() ? nullptr : it->second;
}

// Returns a snapshot: the caller can walk it without the registry lock, and later changes do not
// show in it. The order is that of an unordered map, hence unspecified.
std::vector<std::shared_ptr<ComponentInstance>> ComponentFramework::getComponentInstance() const {
    std::lock_guard lock(registryMutex_);
    std::vector<std::shared_ptr<ComponentInstance>> out;
    out.reserve(instances_.size());
    for (const auto& entry : instances_) out.push_back(entry.second);
    return out;
}

std::shared_ptr<Flowlink> ComponentFramework::getFlowlink(const FrameworkId& id) const {
    std::lock_guard lock(registryMutex_);
    auto it = flowlinks_.find(id);
    return it == flowlinks_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Flowlink>> ComponentFramework::getFlowlink() const {
    std::lock_guard lock(registryMutex_);
    std::vector<std::shared_ptr<Flowlink>> out;
    out.reserve(flowlinks_.size());
    for (const auto& entry : flowlinks_) out.push_back(entry.second);
    return out;
}

std::unique_ptr<ComponentBase> ComponentFramework::loadComponentBase(const BaseId& base,
                                                                     const ComponentInfo& info) {
    if (info.type == CompType::Native) return std::make_unique<ComponentBaseC>(info.target);
    if (info.type == CompType::Python) return std::make_unique<ComponentBasePy>(info.target);
    throw QuorException(ErrorId::FW_UNKNOWN_COMPONENT_TYPE, base);
}

std::shared_ptr<ComponentInstance> ComponentFramework::createComponentInstance(const BaseId& base,
                                                                               const FrameworkId& id) {
    // Held through loading and construction, so two callers can neither load one type twice nor
    // take the same id. The mutex is not recursive: code reached from here must not call a
    // function that locks it. getComponentInfo takes no lock and may be called.
    std::lock_guard lock(registryMutex_);
    if (instances_.count(id) != 0) throw QuorException(ErrorId::FW_COMPONENT_EXISTS_ALREADY, id);

    // A loaded type wins over its description: replacing the description after the first instance
    // does not change what later instances are built from.
    auto loaded = loadedTypes_.find(base);
    if (loaded == loadedTypes_.end()) {
        const std::unique_ptr<ComponentInfo>& info = getComponentInfo(base);
        if (!info) throw QuorException(ErrorId::FW_COMPONENT_BASE_NOT_FOUND, base);
        std::unique_ptr<ComponentBase> type;
        try {
            type = loadComponentBase(base, *info);
        } catch (const QuorException& e) {
            writeLog(Level::ERROR, e);
            throw;
        }
        // Stored only after loading succeeded, so a failed load is tried again on the next
        // request. If createInstance throws below, the type stays loaded.
        loaded = loadedTypes_.emplace(base, std::move(type)).first;
    }

    std::shared_ptr<ComponentInstance> instance = loaded->second->createInstance(database_, id);
    // The path is set after registration but under the same lock, so no other thread can look the
    // instance up in between.
    instances_.emplace(id, instance);
    instance->setOptionalInfoFilePath(makeOptionalInfoFilePath(id));
    return instance;
}

std::shared_ptr<ComponentInstance> ComponentFramework::createComponentInstance(const BaseId& base) {
    return createComponentInstance(base, FrameworkId::newId());
}

std::shared_ptr<ComponentInstance> ComponentFramework::deleteComponentInstance(const FrameworkId& id) {
    std::shared_ptr<ComponentInstance> instance = unregisterComponentInstance(id);
    if (!instance) return nullptr;
    // The registry mutex is free again here, so other threads can use the registry during the
    // wait, which is up to 10 seconds by default.
    instance->stop(true, stopTimeoutOnDelete);
    deleteFlowlinksAt(*instance);
    return instance;
}

std::shared_ptr<ComponentInstance> ComponentFramework::unregisterComponentInstance(const FrameworkId& id) {
    std::lock_guard lock(registryMutex_);
    auto it = instances_.find(id);
    if (it == instances_.end()) return nullptr;
    // Moved out before the erase, so dropping the map entry cannot destroy the instance while the
    // mutex is held.
    std::shared_ptr<ComponentInstance> instance = std::move(it->second);
    instances_.erase(it);
    return instance;
}

void ComponentFramework::deleteFlowlinksAt(ComponentInstance& instance) {
    for (std::size_t port = 0; port < instance.getOutPortCount(); ++port)
        for (const auto& flowlink : instance.getOutPort(port).getFlowlinks()) {
            // deleteFlowlink by itself calls neither clearSource nor resetConfirmedTime, so the
            // source end is unlinked first.
            unlinkFlowlinkSource(flowlink);
            deleteFlowlink(flowlink->id());
        }
    // Here too the source end is unlinked: the flowlink leaves the other instance's out-port.
    for (std::size_t port = 0; port < instance.getInPortCount(); ++port)
        for (const auto& flowlink : instance.getInPort(port).getFlowlinks()) {
            unlinkFlowlinkSource(flowlink);
            deleteFlowlink(flowlink->id());
        }
}

std::shared_ptr<Flowlink> ComponentFramework::createFlowlink(const FrameworkId& id) {
    std::lock_guard lock(registryMutex_);
    if (flowlinks_.count(id) != 0) throw QuorException(ErrorId::FW_FLOWLINK_EXISTS_ALREADY, id);
    auto flowlink = std::make_shared<Flowlink>(id);
    flowlinks_.emplace(id, flowlink);
    return flowlink;
}

std::shared_ptr<Flowlink> ComponentFramework::createFlowlink() {
    return createFlowlink(FrameworkId::newId());
}

std::shared_ptr<Flowlink> ComponentFramework::deleteFlowlink(const FrameworkId& id) {
    std::lock_guard lock(registryMutex_);
    auto it = flowlinks_.find(id);
    if (it == flowlinks_.end()) return nullptr;
    std::shared_ptr<Flowlink> flowlink = std::move(it->second);
    flowlinks_.erase(it);

    FlowlinkEnd source = flowlink->getSource();
    // An end refers weakly to its instance: if that is gone, lock() gives null and the port is
    // skipped. The range check does the same for a number the instance lacks, such as port 2 with
    // two out-ports.
    if (auto instance = source.instance.lock(); instance && source.port < instance->getOutPortCount())
        instance->getOutPort(source.port).removeFlowlink(flowlink);
    FlowlinkEnd destination = flowlink->getDestination();
    if (auto instance = destination.instance.lock();
        instance && destination.port < instance->getInPortCount())
        instance->getInPort(destination.port).removeFlowlink(flowlink);
    return flowlink;
}

void ComponentFramework::linkFlowlinkSource(const std::shared_ptr<Flowlink>& flowlink,
                                            const std::shared_ptr<ComponentInstance>& instance,
                                            uint8_t port) {
    // The old port's entry goes before the new one is added. Linking to the same port again
    // therefore removes and re-adds the flowlink; in the opposite order the removal would take
    // away the new entry.
    FlowlinkEnd old = flowlink->getSource();
    if (auto previous = old.instance.lock(); previous && old.port < previous->getOutPortCount())
        previous->getOutPort(old.port).removeFlowlink(flowlink);
    flowlink->resetConfirmedTime();
    flowlink->setSource(instance, port);
    instance->getOutPort(port).addFlowlink(flowlink);
}

void ComponentFramework::unlinkFlowlinkSource(const std::shared_ptr<Flowlink>& flowlink) {
    FlowlinkEnd old = flowlink->getSource();
    if (auto previous = old.instance.lock(); previous && old.port < previous->getOutPortCount()) {
        previous->getOutPort(old.port).removeFlowlink(flowlink);
        // Reached only while the previous instance and its port exist; otherwise the recorded
        // source stays as it is. The confirmed time is reset in both cases.
        flowlink->clearSource();
    }
    flowlink->resetConfirmedTime();
}

void ComponentFramework::linkFlowlinkDestination(const std::shared_ptr<Flowlink>& flowlink,
                                                 const std::shared_ptr<ComponentInstance>& instance,
                                                 uint8_t port) {
    // Same order as for the source, but the confirmed time is left alone: only changes of the
    // source reset it.
    FlowlinkEnd old = flowlink->getDestination();
    if (auto previous = old.instance.lock(); previous && old.port < previous->getInPortCount())
        previous->getInPort(old.port).removeFlowlink(flowlink);
    flowlink->setDestination(instance, port);
    instance->getInPort(port).addFlowlink(flowlink);
}

void ComponentFramework::unlinkFlowlinkDestination(const std::shared_ptr<Flowlink>& flowlink) {
    FlowlinkEnd old = flowlink->getDestination();
    if (auto previous = old.instance.lock(); previous && old.port < previous->getInPortCount()) {
        previous->getInPort(old.port).removeFlowlink(flowlink);
        flowlink->clearDestination();
    }
}

std::filesystem::path ComponentFramework::makeOptionalInfoFilePath(const FrameworkId& id) const {
    if (optionalInfoFilePath.empty()) return std::filesystem::path(id.text());
    return std::filesystem::path(optionalInfoFilePath) / id.text();
}

void ComponentFramework::registerComponentBaseForTesting(const BaseId& id,
                                                         std::unique_ptr<ComponentBase> base) {
    std::lock_guard lock(registryMutex_);
    // createComponentInstance looks here before it looks at descriptions, so a type put in this
    // way needs no description.
    loadedTypes_[id] = std::move(base);
}

}  // namespace quor::core::fw
