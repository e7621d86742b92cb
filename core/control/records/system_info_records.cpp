/*
 * Writes the database keep times, the log settings and the run-time figures as JSON, and reads the
 * first two back. The two readers differ in strictness: keep times need every key, while log
 * settings take whatever is present and default the rest. Neither checks whether a value makes
 * sense, such as a negative keep time, so that is left to the caller.
 */
#include "system_info_records.h"

#include "json_property.h"

namespace quor::core::interface {

using nlohmann::json;

void to_json(json& j, const DataBaseParam& param) {
    // Inner lists of pairs that start with a string become JSON objects, which is how
    // "storageKeepTimes" gets its three members.
    j = json{{"memoryKeepTime", param.memoryKeepTime},
             {"storageKeepTimes",
              {{"long", param.longStorageKeepTime},
               {"middle", param.middleStorageKeepTime},
               {"short", param.shortStorageKeepTime}}}};
}

void from_json(const json& j, DataBaseParam& param) {
    // Fields are assigned one at a time: if "middle" is missing, the memory and short times have
    // already been replaced when the exception leaves. Read into a fresh record to keep the old
    // values intact.
    param.memoryKeepTime = readJsonNumber<int32_t>(j.at("memoryKeepTime"), "memoryKeepTime");
    const json& storage = j.at("storageKeepTimes");
    param.shortStorageKeepTime = readJsonNumber<int32_t>(storage.at("short"), "short");
    param.middleStorageKeepTime = readJsonNumber<int32_t>(storage.at("middle"), "middle");
    param.longStorageKeepTime = readJsonNumber<int32_t>(storage.at("long"), "long");
}

void to_json(json& j, const LogInfo& info) {
    // Widening the float is exact, so a rotation size of 0.1 appears as 0.10000000149011612.
    j = json{{"level", info.level},
             {"maxkeepdays", info.maxkeepdays},
             {"maxlogfiles", info.maxlogfiles},
             {"rotationsize", static_cast<double>(info.rotationsize)}};
    if (!info.logdir.empty()) j["logdir"] = info.logdir;
    if (!info.logfiles.empty()) j["logfiles"] = info.logfiles;
}

void from_json(const json& j, LogInfo& info) {
    // Clears a reused record first, so that absent keys give empty or 0 and not an earlier value.
    info = LogInfo{};
    if (!j.is_object()) return;
    convertJsonOptionalProperty(j, "logdir", info.logdir);
    convertJsonOptionalProperty(j, "logfiles", info.logfiles);
    convertJsonOptionalProperty(j, "level", info.level);
    convertJsonOptionalNumber(j, "maxkeepdays", info.maxkeepdays);
    convertJsonOptionalNumber(j, "rotationsize", info.rotationsize);
    convertJsonOptionalNumber(j, "maxlogfiles", info.maxlogfiles);
}

void to_json(json& j, const RunInfo& info) {
    // Zero counts and empty paths are written too, unlike the empty members of LogInfo, so readers
    // find every key present.
    j = json{{"active_column_count", info.activeColumnCount},
             {"active_component_base_count", info.activeComponentBaseCount},
             {"component_base_count", info.componentBaseCount},
             {"component_count", info.componentCount},
             {"database_directory",
              {{"datasize", info.databaseDirectory.datasize}, {"path", info.databaseDirectory.path}}},
             {"database_filetype",
              {{"datasize", info.fileTypeDirectory.datasize}, {"path", info.fileTypeDirectory.path}}},
             {"flowlink_count", info.flowlinkCount},
             {"running_component_count", info.runningComponentCount},
             {"uptime", info.uptime}};
}

}  // namespace quor::core::interface
