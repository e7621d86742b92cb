// The housekeeping operations of CoreControl: database keep times, the core log's settings
// and a summary of what the core runs.
//
// Both changes check the whole request before they set anything, so a refused request
// changes nothing: keep times must not be negative (0 is valid and means "never delete"),
// and a rotation size must be a finite number of megabytes that is 0 ("leave as it is") or
// comes to at least one byte and less than 2^64 bytes. A refusal is a 400 with error 143, the
// key and the value.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include "component_framework.h"
#include "component_instance.h"
#include "component_out_port.h"
#include "core_control.h"
#include "database_corvanta.h"
#include "json_property.h"
#include "logging.h"
#include "target_pattern.h"

namespace quor::core::interface {

namespace {

int32_t toInt32(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

void refuseNegative(const char* key, int32_t value) {
    if (value < 0) throwNumberOutOfRange(key, nlohmann::json(value));
}

// The rotation size as the log writer turns it into bytes: a float product, cut toward zero.
bool usableRotationSize(float megabytes) {
    if (!std::isfinite(megabytes) || megabytes < 0.0f) return false;
    if (megabytes == 0.0f) return true;
    float bytes = megabytes * 1024.0f * 1024.0f;
    return bytes >= 1.0f && bytes < 18446744073709551616.0f;
}

// The size stat gives for the path itself (a directory's entry, not what lies below it).
DirectoryInfo directoryInfo(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        int error = errno;
        throw std::filesystem::filesystem_error("stat", path, std::error_code(error, std::generic_category()));
    }
    return DirectoryInfo{path.string(), static_cast<int32_t>(static_cast<uint32_t>(st.st_size))};
}

}  // namespace

ApiResult<DataBaseParam> CoreControl::getDataBaseParam() {
    std::shared_lock lock(controlLock_);
    return {200, readDataBaseParam()};
}

DataBaseParam CoreControl::readDataBaseParam() const {
    DataBaseParam param;
    param.memoryKeepTime = toInt32(database_->memoryKeepSeconds());
    int32_t storage[3] = {};
    database_->storageKeepMinutes(storage);
    param.shortStorageKeepTime = storage[0];
    param.middleStorageKeepTime = storage[1];
    param.longStorageKeepTime = storage[2];
    return param;
}

ApiResult<DataBaseParam> CoreControl::updateDataBaseParam(const DataBaseParam& param) {
    ChangeLock lock = lockForChange();
    refuseNegative("memoryKeepTime", param.memoryKeepTime);
    refuseNegative("short", param.shortStorageKeepTime);
    refuseNegative("middle", param.middleStorageKeepTime);
    refuseNegative("long", param.longStorageKeepTime);
    database_->setKeepTimes(param.memoryKeepTime, param.shortStorageKeepTime, param.middleStorageKeepTime,
                            param.longStorageKeepTime);
    return {200, readDataBaseParam()};
}

ApiResult<LogInfo> CoreControl::getLogInfo() {
    std::shared_lock lock(controlLock_);
    LogInfo info;
    info.logdir = getLogFileDirPath().string();
    info.logfiles = getLogFiles();
    info.level = getLogLevelLabel(getLogLevel());
    info.maxkeepdays = getLogMaxKeepDays();
    info.rotationsize = getLogRotationSize();
    info.maxlogfiles = getMaxLogFiles();
    return {200, std::move(info)};
}

ApiResult<LogInfo> CoreControl::updateLogInfo(const LogInfo& info) {
    ChangeLock lock = lockForChange();
    if (!usableRotationSize(info.rotationsize))
        throwNumberOutOfRange("rotationsize", nlohmann::json(static_cast<double>(info.rotationsize)));
    // Zero and the empty text leave a setting as it is.
    if (!info.level.empty()) setLogLevel(toLogLevel(info.level));
    if (info.maxkeepdays != 0) setLogMaxKeepDays(info.maxkeepdays);
    if (info.rotationsize != 0.0f) setLogRotationSize(info.rotationsize);
    if (info.maxlogfiles != 0) setMaxLogFiles(info.maxlogfiles);
    LogInfo now;
    now.level = getLogLevelLabel(getLogLevel());
    now.maxkeepdays = getLogMaxKeepDays();
    now.rotationsize = getLogRotationSize();
    now.maxlogfiles = getMaxLogFiles();
    return {200, std::move(now)};
}

ApiResult<RunInfo> CoreControl::getRunInfo() {
    std::shared_lock lock(controlLock_);
    RunInfo info;
    const std::vector<std::shared_ptr<fw::ComponentInstance>> instances = framework_->getComponentInstance();
    info.componentCount = toInt32(static_cast<int64_t>(instances.size()));
    std::set<std::string> activeBases;
    const fw::TargetPattern everyColumn(".*", db::DataTypeBitSet::FULL);
    for (const std::shared_ptr<fw::ComponentInstance>& instance : instances) {
        // Each status is a snapshot: instances may start or stop meanwhile.
        if (instance->getStatus() == fw::InstanceStatus::Running) ++info.runningComponentCount;
        activeBases.insert(instance->getType().id.toString());
        // Only the first out-port after the status port counts.
        if (instance->getOutPortCount() >= 2)
            info.activeColumnCount += toInt32(static_cast<int64_t>(instance->getOutPort(1).getColumns(everyColumn).size()));
    }
    info.activeComponentBaseCount = toInt32(static_cast<int64_t>(activeBases.size()));
    info.componentBaseCount = toInt32(static_cast<int64_t>(framework_->getComponentInfo().size()));
    info.flowlinkCount = toInt32(static_cast<int64_t>(framework_->getFlowlink().size()));
    info.databaseDirectory = directoryInfo(database_->databasePath());
    info.fileTypeDirectory = directoryInfo(database_->fileStore().directory());
    info.uptime = toInt32((time::QuorTime::now() - framework_->startTime) / 1'000'000'000);
    return {200, std::move(info)};
}

}  // namespace quor::core::interface
