// The records of the system information operations and their JSON:
//
//   DataBaseParam  {"memoryKeepTime": seconds, "storageKeepTimes": {"long", "middle",
//                  "short"}: minutes}; reading needs all four (a missing key is the JSON
//                  library's out-of-range error, a wrong type its type error), each a whole
//                  number within 32 bits (else 400, error 143, the key and the value)
//   LogInfo        {"level", "logdir" (only when not empty), "logfiles" (only when not empty),
//                  "maxkeepdays", "maxlogfiles", "rotationsize" (megabytes)}; reading takes
//                  any of them, an absent one leaving its field empty or 0, a present one of
//                  the wrong type being the JSON library's type error and a number that does
//                  not fit its field a 400 with error 143
//   RunInfo        {"active_column_count", "active_component_base_count",
//                  "component_base_count", "component_count", "database_directory":
//                  {"datasize", "path"}, "database_filetype": {"datasize", "path"},
//                  "flowlink_count", "running_component_count", "uptime"}; written only
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quor::core::interface {

struct DataBaseParam {
    int32_t memoryKeepTime = 0;       // seconds
    int32_t shortStorageKeepTime = 0;   // minutes
    int32_t middleStorageKeepTime = 0;  // minutes
    int32_t longStorageKeepTime = 0;    // minutes
};
void to_json(nlohmann::json& j, const DataBaseParam& param);
void from_json(const nlohmann::json& j, DataBaseParam& param);

struct LogInfo {
    std::string logdir;
    std::vector<std::string> logfiles;
    std::string level;  // a label of the log writer's levels; empty: not given
    int32_t maxkeepdays = 0;
    float rotationsize = 0;  // megabytes of 1024 x 1024 bytes
    int32_t maxlogfiles = 0;
};
void to_json(nlohmann::json& j, const LogInfo& info);
void from_json(const nlohmann::json& j, LogInfo& info);

struct DirectoryInfo {
    std::string path;
    int32_t datasize = 0;  // st_size of the directory entry itself, cut to 32 bits
};

struct RunInfo {
    int32_t componentCount = 0;
    int32_t runningComponentCount = 0;
    int32_t componentBaseCount = 0;
    int32_t activeComponentBaseCount = 0;
    int32_t flowlinkCount = 0;
    int32_t activeColumnCount = 0;
    DirectoryInfo databaseDirectory;
    DirectoryInfo fileTypeDirectory;
    int32_t uptime = 0;  // whole seconds
};
void to_json(nlohmann::json& j, const RunInfo& info);

}  // namespace quor::core::interface
