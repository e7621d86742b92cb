#include "core_internal_component.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "component_framework.h"
#include "component_instance.h"
#include "component_out_port.h"
#include "target_pattern.h"

namespace quor::core {

namespace {

// Out-port 0's settings: an "errors" column indexed for file lookup, every column stored long.
std::vector<fw::TargetColumnSetting> statusPortSettings() {
    auto setting = [](const char* pattern, bool fileIndex) {
        fw::ColumnSetting column;
        column.storageType = db::StorageGroup::Long;
        column.fileIndex = fileIndex;
        return fw::TargetColumnSetting(column, fw::TargetPattern(pattern, db::DataTypeBitSet::FULL));
    };
    std::vector<fw::TargetColumnSetting> settings;
    settings.push_back(setting("errors", true));
    settings.push_back(setting(".*", false));
    return settings;
}

}  // namespace

void startCoreInternalComponent(const std::shared_ptr<fw::ComponentFramework>& framework, time::QuorTime t0) {
    fw::BaseId base{utils::QuorUuid(CORE_INTERNAL_BASE_ID)};
    fw::FrameworkId id{CORE_INTERNAL_INSTANCE_ID};
    // The start time as an unsigned count, as the component type reads it.
    char parameter[64];
    std::snprintf(parameter, sizeof parameter, "60,60,1,120,%" PRIu64, static_cast<uint64_t>(t0.nanoseconds()));

    std::shared_ptr<fw::ComponentInstance> instance = framework->createComponentInstance(base, id);
    instance->setName(CORE_INTERNAL_INSTANCE_NAME);
    instance->setParameter(parameter, false);
    instance->getOutPort(0).setColumnSettings(statusPortSettings());
    instance->ready().go();
}

}  // namespace quor::core
