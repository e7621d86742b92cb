// The core configuration file, quor_config.json. Read once at start-up; every relative path in
// it is resolved against the folder that holds the file, so a configuration works wherever the
// process is started from.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "logging.h"

namespace quor::core {

struct Configuration {
    std::filesystem::path databasePath;
    std::filesystem::path failureDetectionLogPath;
    std::string databaseAdditionalParameter;
    std::vector<std::filesystem::path> componentSoDirs;
    std::vector<std::filesystem::path> componentPythonPaths;
    std::filesystem::path optionalInfoFilePath;
    std::filesystem::path logDir;
    std::filesystem::path fileTypeDatabasePath;
    std::filesystem::path appExecStatusFilePath;
    // Log settings when the file leaves them out: no age limit, INFO, 10 MB, no count limit.
    int32_t logMaxKeepDays = 0;
    Level logLevel = Level::INFO;
    float logRotationSize = 10.0f;  // megabytes
    int32_t logMaxLogFiles = 0;
    // Seconds between two lines of one repeated failure (an insert refused value after value).
    double logRepeatedLineInterval = 60.0;
    std::string apiAddress;
    int32_t apiPort = 0;
    std::string configFilePath;  // absolute

    // Makes the given path absolute against the working directory; throws QuorSysException
    // CORE_CANNOT_GET_ABSOLUTE_PATH_CONFIGURATION_FILE when that is impossible.
    explicit Configuration(const std::filesystem::path& path);

    // Reads and normalises the file. Failures: QuorException CORE_CONFIGURATION_FILE_FORMAT_ERROR
    // for anything the JSON library rejects, CORE_CONFIGURATION_LOADING_IO_ERROR for any other
    // failure; the caught text is the one argument.
    static Configuration load(const std::string& path);

    void normalizePaths();
    static std::filesystem::path normalizeOnePath(const std::filesystem::path& base,
                                                  const std::filesystem::path& path);
};

void from_json(const nlohmann::json& j, Configuration& config);

}  // namespace quor::core
