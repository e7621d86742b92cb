#include "configuration.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>

#include "echo_text.h"
#include "quor_exception.h"

namespace quor::core {

namespace fs = std::filesystem;
using nlohmann::json;

Configuration::Configuration(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) throw QuorSysException(ErrorId::CORE_CANNOT_GET_ABSOLUTE_PATH_CONFIGURATION_FILE, ec.value(), path);
    configFilePath = absolute.string();
}

Configuration Configuration::load(const std::string& path) {
    try {
        Configuration config{fs::path(path)};
        std::ifstream in(path);
        // An unopenable file reads as empty input, which the parser rejects.
        json document = json::parse(in, nullptr, true, false);
        from_json(document, config);
        config.normalizePaths();
        return config;
    } catch (const json::exception& e) {
        throw QuorException(ErrorId::CORE_CONFIGURATION_FILE_FORMAT_ERROR, e.what());
    } catch (const std::exception& e) {
        throw QuorException(ErrorId::CORE_CONFIGURATION_LOADING_IO_ERROR, e.what());
    }
}

namespace {

std::vector<fs::path> pathList(const json& value) {
    std::vector<fs::path> paths;
    for (const auto& element : value.get<std::vector<std::string>>()) paths.emplace_back(element);
    return paths;
}

// Refuses a number its 32-bit field cannot hold, as the library refuses a value of the wrong type.
[[noreturn]] void refuseNumber(const json& value) {
    throw json::out_of_range::create(406, "number " + value.dump() + " does not fit a 32-bit setting", &value);
}

// A 32-bit signed setting: any JSON number or a boolean (1 or 0); a fraction is cut toward
// zero. A number whose integer part does not fit is refused like a value of the wrong type
// instead of being converted, which would wrap it or be undefined.
int32_t int32Setting(const json& value) {
    constexpr int64_t lo = std::numeric_limits<int32_t>::min();
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    bool fits = true;
    if (value.is_number_unsigned()) {
        fits = value.get<uint64_t>() <= static_cast<uint64_t>(hi);
    } else if (value.is_number_integer()) {
        const int64_t n = value.get<int64_t>();
        fits = n >= lo && n <= hi;
    } else if (value.is_number_float()) {
        const double t = std::trunc(value.get<double>());
        fits = t >= static_cast<double>(lo) && t <= static_cast<double>(hi);  // false for NaN
    }
    if (!fits) refuseNumber(value);
    return value.get<int32_t>();  // wrong types throw the library's type error here
}

// A 32-bit floating-point setting: a number beyond the range of float is refused.
float floatSetting(const json& value) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max()))) refuseNumber(value);
    }
    return value.get<float>();
}

// Seconds, a positive number up to a day: a line for a failure repeated value after value is
// never written more often than that, and never held back for longer.
double repeatedLineInterval(const json& value) {
    const double seconds = value.is_number() ? value.get<double>() : 0;
    if (!(seconds > 0 && seconds <= 86400))
        throw json::out_of_range::create(
            406, "repeated_line_interval " + cutForEcho(value.dump()) + " is not a number of seconds above 0 and up to 86400",
            &value);
    return seconds;
}

}  // namespace

// A key counts as present also with the value null, which then fails the type test.
void from_json(const json& j, Configuration& c) {
    if (j.contains("database_path")) c.databasePath = j.at("database_path").get<std::string>();
    if (j.contains("database_additional_parameter"))
        c.databaseAdditionalParameter = j.at("database_additional_parameter").get<std::string>();
    if (j.contains("file_type_database_path"))
        c.fileTypeDatabasePath = j.at("file_type_database_path").get<std::string>();
    else
        c.fileTypeDatabasePath = c.databasePath.string() + "_file";  // appended to the text
    if (j.contains("component_so_dirs")) c.componentSoDirs = pathList(j.at("component_so_dirs"));
    if (j.contains("component_python_paths")) c.componentPythonPaths = pathList(j.at("component_python_paths"));
    if (j.contains("optional_info_file_path"))
        c.optionalInfoFilePath = j.at("optional_info_file_path").get<std::string>();
    if (j.contains("app_exec_status_file_path"))
        c.appExecStatusFilePath = j.at("app_exec_status_file_path").get<std::string>();

    if (j.contains("log") && j.at("log").is_object()) {
        const json& log = j.at("log");
        if (log.contains("dir")) c.logDir = log.at("dir").get<std::string>();
        if (log.contains("level")) c.logLevel = toLogLevel(log.at("level").get<std::string>());
        // Numbers of any kind and booleans are accepted; fractions are cut toward zero.
        if (log.contains("rotation_size")) c.logRotationSize = floatSetting(log.at("rotation_size"));
        if (log.contains("max_log_files")) c.logMaxLogFiles = int32Setting(log.at("max_log_files"));
        if (log.contains("max_log_keep_days")) c.logMaxKeepDays = int32Setting(log.at("max_log_keep_days"));
        if (log.contains("repeated_line_interval"))
            c.logRepeatedLineInterval = repeatedLineInterval(log.at("repeated_line_interval"));
    }
    if (j.contains("database_failure_detection") && j.at("database_failure_detection").is_object()) {
        const json& fd = j.at("database_failure_detection");
        if (fd.contains("log_path")) c.failureDetectionLogPath = fd.at("log_path").get<std::string>();
    }

    const json& api = j.at("api");
    c.apiAddress = api.at("address").get<std::string>();
    c.apiPort = int32Setting(api.at("port"));
}

fs::path Configuration::normalizeOnePath(const fs::path& base, const fs::path& path) {
    if (path.empty()) return path;
    return (base / path).lexically_normal();
}

void Configuration::normalizePaths() {
    const fs::path base = fs::path(configFilePath).parent_path();
    for (fs::path* p : {&databasePath, &failureDetectionLogPath, &logDir, &fileTypeDatabasePath,
                        &optionalInfoFilePath, &appExecStatusFilePath})
        *p = normalizeOnePath(base, *p);
    for (auto* list : {&componentSoDirs, &componentPythonPaths})
        for (auto& p : *list) p = normalizeOnePath(base, p);
}

}  // namespace quor::core
