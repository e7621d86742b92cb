// The control service's operations on component instances: list, read, create, rename,
// delete, start and stop them, one by one or in batches.
//
// A batch start runs in two phases so that the selected instances enter main together:
//
//   phase 1  ready() each in turn            its premain runs; the starter is held
//   phase 2  go() every held starter          in the order they were taken
//
// Starters held when anything but a preparation's own core error leaves phase 1 are let go
// on the way out (BatchStarters), so no prepared worker is left waiting for a go that never
// comes.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "component_base.h"
#include "component_framework.h"
#include "component_instance.h"
#include "component_out_port.h"
#include "core_control.h"
#include "core_interface_exception.h"
#include "quor_uuid.h"
#include "target_pattern.h"

namespace quor::core::interface {

namespace {

bool isBuiltInId(const std::string& id) { return id == CORE_INTERNAL_INSTANCE_ID; }
bool isBuiltInBase(const std::string& baseId) { return baseId == CORE_INTERNAL_BASE_ID; }

// A name is written into log lines, column aliases and answers: no control characters (C0,
// DEL, and C1 as UTF-8 writes it: C2 80 to C2 9F), and short enough for all of them.
void requireValidName(const std::string& name) {
    bool valid = name.size() <= CoreControl::MAX_INSTANCE_NAME_BYTES;
    for (std::size_t i = 0; valid && i < name.size(); ++i) {
        auto byte = static_cast<unsigned char>(name[i]);
        auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
        valid = byte >= 0x20 && byte != 0x7F && !(byte == 0xC2 && next >= 0x80 && next <= 0x9F);
    }
    if (!valid) throw CoreInterfaceException(400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, "name");
}

// An id a client chooses names a folder of running information and travels in URL paths,
// whose routes accept exactly these characters.
void requireValidClientId(const std::string& id) {
    bool valid = !id.empty() && id.size() <= CoreControl::MAX_CLIENT_ID_BYTES;
    for (char c : id)
        valid = valid && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                          c == '_');
    if (!valid) throw CoreInterfaceException(400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, "id");
}

// The status port's settings of a new instance: its "errors" column kept long and indexed,
// every other status column kept long.
std::vector<fw::TargetColumnSetting> defaultStatusPortSettings() {
    fw::ColumnSetting errors;
    errors.storageType = db::StorageGroup::Long;
    errors.fileIndex = true;
    fw::ColumnSetting others;
    others.storageType = db::StorageGroup::Long;
    std::vector<fw::TargetColumnSetting> settings;
    settings.emplace_back(errors, fw::TargetPattern("errors", db::DataTypeBitSet::FULL));
    settings.emplace_back(others, fw::TargetPattern(".*", db::DataTypeBitSet::FULL));
    return settings;
}

// The starters of a batch start; those still held when it ends are let go.
class BatchStarters {
public:
    BatchStarters() = default;
    BatchStarters(const BatchStarters&) = delete;
    BatchStarters& operator=(const BatchStarters&) = delete;
    ~BatchStarters() { releaseAll(); }

    void hold(fw::ComponentStarter starter) { starters_.push_back(std::move(starter)); }
    // In the order they were taken.
    void releaseAll() {
        for (fw::ComponentStarter& starter : starters_) starter.go();
        starters_.clear();
    }

private:
    std::vector<fw::ComponentStarter> starters_;
};

}  // namespace

std::vector<std::shared_ptr<fw::ComponentInstance>> CoreControl::instancesButBuiltIn() const {
    std::vector<std::shared_ptr<fw::ComponentInstance>> out;
    for (std::shared_ptr<fw::ComponentInstance>& instance : framework_->getComponentInstance())
        if (!isBuiltInId(instance->getId().text())) out.push_back(std::move(instance));
    return out;
}

std::shared_ptr<fw::ComponentInstance> CoreControl::createInstance(const fw::FrameworkId& id,
                                                                   const PostComponentRequest& request) {
    std::vector<fw::TargetColumnSetting> statusSettings = defaultStatusPortSettings();
    std::shared_ptr<fw::ComponentInstance> instance =
        framework_->createComponentInstance(fw::BaseId(request.baseId), id);
    instance->setName(request.name);
    instance->setParameter(request.parameter, request.parameterIsJson);
    instance->getOutPort(0).setColumnSettings(std::move(statusSettings));
    return instance;
}

ApiResult<ComponentInstanceMap> CoreControl::getComponents() {
    std::shared_lock lock(controlLock_);
    ComponentInstanceMap instances;
    for (const std::shared_ptr<fw::ComponentInstance>& instance : framework_->getComponentInstance())
        instances.emplace(instance->getId().text(), ComponentInstanceInfo(*instance));
    return {200, std::move(instances)};
}

std::pair<InstanceListingKey, std::optional<ComponentInstanceMap>> CoreControl::getComponentsUnless(
    const InstanceListingKey* known) {
    std::shared_lock lock(controlLock_);
    std::vector<std::shared_ptr<fw::ComponentInstance>> instances = framework_->getComponentInstance();
    std::sort(instances.begin(), instances.end(),
              [](const auto& a, const auto& b) { return a->getId().text() < b->getId().text(); });
    InstanceListingKey key;
    key.entries.reserve(instances.size());
    // The status may change meanwhile by itself (a run ending): the listing shows what the key
    // says, so that a listing kept is never older than its key.
    for (const std::shared_ptr<fw::ComponentInstance>& instance : instances)
        key.entries.push_back({instance->getId().text(), instance->getType().id.toString(), *instance->getName(),
                               fw::toString(instance->getStatus()), instance->getParameterVersion()});
    if (known != nullptr && key == *known) return {std::move(key), std::nullopt};
    ComponentInstanceMap listing;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const InstanceListingKey::Entry& entry = key.entries[i];
        ComponentInstanceInfo info;
        info.id = entry.id;
        info.baseId = entry.baseId;
        info.name = entry.name;
        info.status = entry.status;
        // Its version was read before: a parameter set meanwhile makes the next key differ.
        std::tie(info.parameter, info.parameterIsJson) = instances[i]->getParameter();
        listing.emplace(entry.id, std::move(info));
    }
    return {std::move(key), std::move(listing)};
}

ApiResult<ComponentInstanceInfo> CoreControl::getComponentId(const std::string& id) {
    std::shared_lock lock(controlLock_);
    return {200, ComponentInstanceInfo(*findInstance(id))};
}

ApiResult<ComponentInstanceInfo> CoreControl::createComponent(const PostComponentRequest& request) {
    // Before the lock: a parameter too long to read in a start is refused without holding anyone.
    requireParameterWithinBound(request.parameter);
    ChangeLock lock = lockForChange();
    if (request.baseId.empty()) throw CoreInterfaceException(400, ErrorId::API_BASE_ID_REQUIRED);
    if (isBuiltInBase(request.baseId))
        throw CoreInterfaceException(400, ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT);
    requireValidName(request.name);
    if (!framework_->getComponentInfo(fw::BaseId(request.baseId)))
        throw CoreInterfaceException(400, ErrorId::API_INSTANCE_NOT_FOUND, request.baseId);
    return {201, ComponentInstanceInfo(*createInstance(fw::FrameworkId::newId(), request))};
}

ApiResult<ComponentInstanceInfo> CoreControl::createComponentId(const std::string& id,
                                                                const PostComponentRequest& request) {
    requireParameterWithinBound(request.parameter);
    Turn turn(*this, {id});
    ChangeLock lock = lockForChange();
    if (isBuiltInId(id)) throw CoreInterfaceException(400, ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT);
    requireValidName(request.name);
    if (std::shared_ptr<fw::ComponentInstance> instance = framework_->getComponentInstance(fw::FrameworkId(id))) {
        // The worker copies name and parameter whole at the start of each run, so a running
        // instance sees the change from its next run on; its log lines take the new name now.
        instance->setName(request.name);
        instance->setParameter(request.parameter, request.parameterIsJson);
        return {200, ComponentInstanceInfo(*instance)};
    }
    if (request.baseId.empty()) throw CoreInterfaceException(400, ErrorId::API_BASE_ID_REQUIRED);
    if (isBuiltInBase(request.baseId))
        throw CoreInterfaceException(400, ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT);
    requireValidClientId(id);
    return {201, ComponentInstanceInfo(*createInstance(fw::FrameworkId(id), request))};
}

int32_t CoreControl::deleteComponentId(const std::string& id) {
    Turn turn(*this, {id});
    std::shared_ptr<fw::ComponentInstance> instance;
    {
        ChangeLock lock = lockForChange();
        if (isBuiltInId(id))
            throw CoreInterfaceException(400, ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT);
        instance = framework_->getComponentInstance(fw::FrameworkId(id));
    }
    if (!instance) return 204;
    noticeWait();
    // The instance stays registered until its run has ended: a run whose instance is gone would
    // go on beside one made again under its id, and the core's shutdown, which stops the
    // registered instances, would never end it. No start comes between: this turn holds the id.
    if (!instance->stop(true, framework_->stopTimeoutOnDelete))
        throw CoreInterfaceException(409, ErrorId::FW_NOT_DELETE_INSTANCE_STOPPING, id);
    // Not refused once changes are: the delete began before, and its flowlinks go with it.
    std::unique_lock lock(controlLock_);
    if (framework_->unregisterComponentInstance(instance->getId()) == nullptr) return 204;
    framework_->deleteFlowlinksAt(*instance);
    return 204;
}

std::shared_ptr<fw::ComponentInstance> CoreControl::findToRun(const std::string& id) {
    ChangeLock lock = lockForChange();
    if (isBuiltInId(id)) throw CoreInterfaceException(400, ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT);
    return findInstance(id);
}

int32_t CoreControl::startComponentId(const std::string& id) {
    Turn turn(*this, {id});
    std::shared_ptr<fw::ComponentInstance> instance = findToRun(id);
    noticeWait();
    try {
        instance->ready().go();
    } catch (const QuorException& e) {
        // A run still stopping (a stop that answered 202) is no failed premain: none ran, and the
        // start may be asked again once the stop has ended, as the batch start reports it.
        // The core's shutdown closed the instance, or stopped it while its premain ran.
        if (e.getErrorId() == ErrorId::FW_NOT_START_INSTANCE_STOPPING && refusingChanges())
            throw CoreInterfaceException(503, ErrorId::API_CORE_SHUTTING_DOWN);
        if (e.getErrorId() == ErrorId::FW_NOT_START_INSTANCE_STOPPING)
            throw CoreInterfaceException(409, ErrorId::FW_NOT_START_INSTANCE_STOPPING, id);
        CoreInterfaceException failure(500, ErrorId::API_STARTING_COMPONENT_FAILED, id);
        fw::QuorError error = instance->getSettledError();
        if (error.index != fw::ERROR_INDEX_NONE)
            failure.setExtendedInfo(ComponentsError::fromQuorError(error, instance->getType().errorTypes));
        throw failure;
    }
    return 204;
}

int32_t CoreControl::stopComponentId(const std::string& id, int32_t timeoutSeconds) {
    Turn turn(*this, {id});
    std::shared_ptr<fw::ComponentInstance> instance = findToRun(id);
    noticeWait();
    return instance->stop(true, timeoutSeconds) ? 204 : 202;
}

// Selected under the lock: every instance but the built-in one for an empty list, else those
// listed, the built-in id and unknown ids failing in outcomes. Then their turns are taken (no
// lock while they are waited for), and under the lock again each still registered is given to
// select; one deleted meanwhile fails as unknown when it was listed, and is left out when not.
std::vector<std::shared_ptr<fw::ComponentInstance>> CoreControl::selectForBatch(
    const std::vector<std::string>& ids, BatchStartStopResultMap& outcomes, std::optional<Turn>& turn,
    const std::function<void(fw::ComponentInstance&)>& select) {
    std::vector<std::shared_ptr<fw::ComponentInstance>> found;
    {
        ChangeLock lock = lockForChange();
        if (ids.empty()) found = instancesButBuiltIn();
        for (const std::string& id : ids) {
            if (isBuiltInId(id)) {
                outcomes.emplace(id, BatchStartStopResult::failed(ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT));
            } else if (std::shared_ptr<fw::ComponentInstance> instance = framework_->getComponentInstance(fw::FrameworkId(id))) {
                found.push_back(std::move(instance));
            } else {
                outcomes.emplace(id, BatchStartStopResult::failed(ErrorId::API_INSTANCE_NOT_FOUND));
            }
        }
    }
    std::vector<std::string> turnIds;
    for (const std::shared_ptr<fw::ComponentInstance>& instance : found) turnIds.push_back(instance->getId().text());
    turn.emplace(*this, std::move(turnIds));
    ChangeLock lock = lockForChange();
    std::vector<std::shared_ptr<fw::ComponentInstance>> selected;
    for (std::shared_ptr<fw::ComponentInstance>& instance : found) {
        if (framework_->getComponentInstance(instance->getId()) != instance) {
            if (!ids.empty())
                outcomes.emplace(instance->getId().text(), BatchStartStopResult::failed(ErrorId::API_INSTANCE_NOT_FOUND));
            continue;
        }
        select(*instance);
        selected.push_back(std::move(instance));
    }
    return selected;
}

ApiResult<BatchStartStopResultMap> CoreControl::batchStart(const std::vector<std::string>& ids) {
    std::optional<Turn> turn;
    BatchStartStopResultMap outcomes;
    std::vector<std::shared_ptr<fw::ComponentInstance>> selected =
        selectForBatch(ids, outcomes, turn, [](fw::ComponentInstance&) {});
    noticeWait();
    BatchStarters starters;
    for (const std::shared_ptr<fw::ComponentInstance>& instance : selected) {
        try {
            starters.hold(instance->ready());
            outcomes.emplace(instance->getId().text(), BatchStartStopResult::succeeded());
        } catch (const QuorException& e) {
            outcomes.emplace(instance->getId().text(), BatchStartStopResult::failed(e.getErrorId()));
        }
    }
    starters.releaseAll();
    return {200, std::move(outcomes)};
}

ApiResult<BatchStartStopResultMap> CoreControl::batchStop(const std::vector<std::string>& ids) {
    std::optional<Turn> turn;
    BatchStartStopResultMap outcomes;
    // Asked all at once, so the instances wind down side by side while each is waited for.
    std::vector<std::shared_ptr<fw::ComponentInstance>> stopping =
        selectForBatch(ids, outcomes, turn, [](fw::ComponentInstance& instance) { instance.stop(false, 0); });
    noticeWait();
    for (const std::shared_ptr<fw::ComponentInstance>& instance : stopping) {
        instance->stop(true, BATCH_STOP_TIMEOUT_SECONDS);
        outcomes.emplace(instance->getId().text(), BatchStartStopResult::succeeded());
    }
    return {200, std::move(outcomes)};
}

}  // namespace quor::core::interface
