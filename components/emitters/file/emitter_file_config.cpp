// The emitter's parameter keys, error types and exceptions, and the reading of its parameters.
//
//   key                      JSON      default   kept in CONTEXT as
//   "output_dir"             string    required  output_dir: not empty, at most 255 bytes
//   "section"                string    ""        section, its first 20 bytes, cut at a character's start
//   "keep_hour"              integer   1         keep_hour, 0 and up
//   "timezone"               string    local     timezone: "utc" or "local", else local + warning
//   "use_history_on_restart" boolean   false     use_history_on_restart
//   "file_delete_interval"   integer   600000    file_delete_interval (milliseconds, 32 bits):
//                                                0 = no deletion; 1 to 999 refused
//
// check_config refuses, before anything is read, what the table (emitter_file_params.cpp) and
// the two rules above refuse; read_config then takes what is left.
#include <json-c/json.h>

#include <cstring>
#include <string>

#include "echo_text.h"
#include "quorcomp_param_tables.h"

#include "emitter_file.h"

namespace corvantaquor::component::standard::emitters::file {

const char* const CONFIG_KEY_SECTION = "section";
const char* const CONFIG_KEY_OUTPUT_DIR = "output_dir";
const char* const CONFIG_KEY_KEEP_HOUR = "keep_hour";
const char* const CONFIG_KEY_TIMEZONE = "timezone";
const char* const CONFIG_KEY_USE_HISTORY_ON_RESTART = "use_history_on_restart";
const char* const CONFIG_KEY_FILE_DELETE_INTERVAL = "file_delete_interval";

const QUOR_ERROR_TYPE ERROR_TYPES[] = {
    {"NO_MEMORY", nullptr, {"memory_size", nullptr}},
    {"PARAMETER_PARSE_ERROR", nullptr, {"key", "value", nullptr}},
    {"FRAMEWORK_ERROR", nullptr, {"fw_errno", "errno", "db_errno", nullptr}},
    {"DISK_FULL", nullptr, {"filename", "errno", "db_errno", nullptr}},
    {"IO_ERROR", nullptr, {"filename", "errno", "db_errno", nullptr}},
    {"UNSUPPORTED_DATA_TYPE", nullptr, {nullptr}},
    {"INTERNAL_ERROR", nullptr, {nullptr}},
    {"FILES_DROPPED", nullptr, {"count", nullptr}},
    {nullptr, nullptr, {nullptr}},
};

FileEmitterException::FileEmitterException(const std::string& message, int code, int error)
    : std::runtime_error(message), code(code), error(error) {}
FileEmitterException::~FileEmitterException() = default;

const std::string& FileEmitterException::get_message() const {
    if (message.empty()) {
        message = what();
        if (error > 0)
            message += " [errno:" + std::to_string(error) + " msg:" + std::strerror(error) + "]";
    }
    return message;
}

FileEmitterIoException::FileEmitterIoException(const std::string& message, int error, const std::string& filename)
    : FileEmitterException(message, IO, error), filename(filename) {}
FileEmitterIoException::~FileEmitterIoException() = default;
FileEmitterOutputException::~FileEmitterOutputException() = default;
FileEmitterSourceRefusedException::~FileEmitterSourceRefusedException() = default;
FileEmitterSourceGoneException::~FileEmitterSourceGoneException() = default;

FileEmitterFrameworkException::FileEmitterFrameworkException(const std::string& message, int fw_errno, int sys_errno,
                                                             int db_errno)
    : FileEmitterException(message, FRAMEWORK, sys_errno), fw_errno(fw_errno), sys_errno(sys_errno),
      db_errno(db_errno) {}
FileEmitterFrameworkException::~FileEmitterFrameworkException() = default;

namespace {

json_object* member(json_object* root, const char* key) {
    json_object* value = nullptr;
    if (!json_object_is_type(root, json_type_object) || !json_object_object_get_ex(root, key, &value)) return nullptr;
    return value;
}

// A text-valued key: its text, or nullptr when absent or null; any other JSON kind is logged
// and reads as absent.
const char* text_of(json_object* root, const char* key) {
    json_object* value = member(root, key);
    if (value == nullptr) return nullptr;
    if (!json_object_is_type(value, json_type_string)) {
        quor_log(QUOR_LOG_LEVEL_WARNING, "Configuration is invalid (key:%s val:%s)", key,
                 quor::core::cutForEcho(json_object_to_json_string(value)).c_str());
        return nullptr;
    }
    return json_object_get_string(value);
}

}  // namespace

bool read_config(json_object* root, CONTEXT& context) {
    if (const char* section = text_of(root, CONFIG_KEY_SECTION)) {
        // Cut at a character's start: the section begins every copy's name.
        const size_t kept = quor::core::cutLength(section, SECTION_MAX);
        std::memcpy(context.section, section, kept);
        context.section[kept] = '\0';
    }
    if (const char* dir = text_of(root, CONFIG_KEY_OUTPUT_DIR)) {
        // Cutting the path would name another directory, outside the one the user chose.
        if (std::strlen(dir) > OUTPUT_DIR_MAX) {
            quor_log(QUOR_LOG_LEVEL_ERROR, "Configuration is invalid (key:%s val:%s)", CONFIG_KEY_OUTPUT_DIR,
                     quor::core::cutForEcho(dir).c_str());
            return false;
        }
        quorcomp_strcpy_s(context.output_dir, sizeof context.output_dir, dir);
    }
    json_object* value = member(root, CONFIG_KEY_KEEP_HOUR);
    context.keep_hour = value != nullptr ? json_object_get_int(value) : 1;

    json_object* zone = member(root, CONFIG_KEY_TIMEZONE);
    const char* zone_text = json_object_is_type(zone, json_type_string) ? json_object_get_string(zone) : nullptr;
    if (zone_text != nullptr && std::strcmp(zone_text, "utc") == 0) {
        context.timezone = TZ_UTC;
    } else if (zone == nullptr || (zone_text != nullptr && std::strcmp(zone_text, "local") == 0)) {
        context.timezone = TZ_LOCAL;  // absent: the default, nothing to tell
    } else {
        quor_log(QUOR_LOG_LEVEL_WARNING, "Configuration is invalid (key:%s val:%s)", CONFIG_KEY_TIMEZONE,
                 quor::core::cutForEcho(zone_text != nullptr ? zone_text : "").c_str());
        context.timezone = TZ_LOCAL;
    }

    value = member(root, CONFIG_KEY_USE_HISTORY_ON_RESTART);
    context.use_history_on_restart = value != nullptr && json_object_get_boolean(value);
    value = member(root, CONFIG_KEY_FILE_DELETE_INTERVAL);
    // 64 bits: json-c's 32-bit reading would cut the upper half of the range.
    context.file_delete_interval = value != nullptr ? static_cast<uint32_t>(json_object_get_int64(value)) : 600000;
    return true;
}

std::optional<quorcomp::params::Fault> check_config(std::string_view text) {
    using quorcomp::params::Fault;
    const quorcomp::params::Table table = quorcomp::params::tables::file_emitter();
    if (auto fault = quorcomp::params::check_text(text, table)) return fault;
    const nlohmann::json parameter = nlohmann::json::parse(text);
    auto refuse = [&](const char* key, std::string value, const char* reason) {
        const quorcomp::params::Key* entry = nullptr;
        for (const quorcomp::params::Key& k : table)
            if (std::strcmp(k.path, key) == 0) entry = &k;
        return Fault{entry, key, quorcomp::params::cut_for_status(value), reason, parameter};
    };
    const std::string& dir = parameter.at(CONFIG_KEY_OUTPUT_DIR).get_ref<const std::string&>();
    if (dir.empty()) return refuse(CONFIG_KEY_OUTPUT_DIR, dir, "must name a folder");
    // Cutting the path would name another directory, outside the one the user chose.
    if (dir.size() > OUTPUT_DIR_MAX) return refuse(CONFIG_KEY_OUTPUT_DIR, dir, "must be at most 255 bytes long");
    if (auto it = parameter.find(CONFIG_KEY_FILE_DELETE_INTERVAL); it != parameter.end()) {
        const double interval = it->get<double>();
        // Passes that close together would fill the log with their lines.
        if (interval > 0 && interval < FILE_DELETE_INTERVAL_MIN)
            return refuse(CONFIG_KEY_FILE_DELETE_INTERVAL, it->dump(),
                          "must be 0 (no deletion) or at least 1000 milliseconds");
    }
    return std::nullopt;
}

}  // namespace corvantaquor::component::standard::emitters::file
