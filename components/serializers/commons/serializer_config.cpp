// The parameter keys both serializers share, read from a parsed json-c object. json-c asserts
// (and so aborts the whole core) when an array function meets another type, so every array
// access below checks the type first.
#include <json-c/json.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base_serializer.h"
#include "echo_text.h"
#include "serializer_plugin.h"

namespace corvantaquor::component::standard::serializer::commons {

// Turns the parameter keys shared by the serializers into a BASE_CONFIG in two passes over the
// same text. check_parameter judges the raw text through nlohmann::json and gives back the first
// fault; read_base_config then walks the json-c tree and falls back to defaults instead of
// failing. run_premain runs the check first, and the narrowing casts of the second pass depend on
// that order. Both passes look the keys up through these constants.
const char* const CONFIG_KEY_TIMEZONE = "timezone";
const char* const CONFIG_KEY_FILE_CHANGE = "file_change";
const char* const CONFIG_KEY_CHANGE_TIME = "change_time";
const char* const CONFIG_KEY_CHANGE_COUNT = "change_count";
const char* const CONFIG_KEY_CHANGE_WINDOW_COUNT = "change_window_count";
const char* const CONFIG_KEY_MAX_SIZE_KB = "max_size";
const char* const CONFIG_KEY_OUTPUT_TIME_NANO = "output_time_nano";
const char* const CONFIG_KEY_USE_HISTORY_ON_RESTART = "use_history_on_restart";
const char* const CONFIG_KEY_FLOAT_DIGITS = "float_digits";
const char* const CONFIG_KEY_FIX_COLUMNS = "fix_columns";
const char* const CONFIG_KEY_FIX_COLUMN_NAME = "name";
const char* const CONFIG_KEY_FIX_COLUMN_VALUE = "value";

namespace {

// The result is borrowed from root: json-c adds no reference here, so callers must not release it
// and may use it only while root lives.
json_object* member(json_object* root, const char* key) {
    json_object* value = nullptr;
    if (root == nullptr || !json_object_object_get_ex(root, key, &value)) return nullptr;
    return value;  // null also for a JSON null
}

}  // namespace

// Copies the text, since json-c's string belongs to the value. The JSON type is lost on the way
// (the number 5 and the string "5" both give "5"), so a caller that cares tests the type itself.
std::string config_text(json_object* root, const char* key, bool* present) {
    json_object* value = member(root, key);
    if (present != nullptr) *present = value != nullptr;
    if (value == nullptr) return "";
    const char* text = json_object_get_string(value);
    return text != nullptr ? text : "";
}

// Only logs: no status is touched, and the caller carries on with its default.
void log_invalid_config(const char* key, const std::string& value) {
    quor_log(QUOR_LOG_LEVEL_ERROR, "Configuration is invalid (key:%s val:%s)", key,
             quor::core::cutForEcho(value).c_str());
}

// Assigns every field of config, so nothing from an earlier read survives. The two texts return
// what was given, not what was chosen: "Local" leaves timezone_text "Local" while tz is UTC.
void read_base_config(json_object* root, BASE_CONFIG& config, std::string& timezone_text,
                      std::string& file_change_text) {
    bool given = false;
    timezone_text = config_text(root, CONFIG_KEY_TIMEZONE, &given);
    // An absent key passes a null pointer, which json-c takes as type null, so this is simply
    // false.
    const bool zone_is_text = json_object_is_type(member(root, CONFIG_KEY_TIMEZONE), json_type_string);
    config.tz = UTC;
    if (zone_is_text && timezone_text == "local")
        config.tz = LOCAL;
    else if (given && !(zone_is_text && timezone_text == "utc"))
        log_invalid_config(CONFIG_KEY_TIMEZONE, timezone_text);

    file_change_text = config_text(root, CONFIG_KEY_FILE_CHANGE, &given);
    const bool change_is_text = json_object_is_type(member(root, CONFIG_KEY_FILE_CHANGE), json_type_string);
    config.change_mode = TIME;
    if (change_is_text && file_change_text == "count")
        config.change_mode = COUNT;
    else if (change_is_text && file_change_text == "window")
        config.change_mode = WINDOW;
    else if (given && !(change_is_text && file_change_text == "time"))
        log_invalid_config(CONFIG_KEY_FILE_CHANGE, file_change_text);

    // 64-bit reading: the checked ranges reach past what json-c's 32-bit reading keeps.
    json_object* value = nullptr;
    // The default stands in for an absent or null key only; an explicit 0 is kept as 0. Through 64
    // bits 4294967295 arrives whole, where a 32-bit read would stop at 2147483647.
    config.change_time_sec =
        (value = member(root, CONFIG_KEY_CHANGE_TIME)) ? static_cast<uint32_t>(json_object_get_int64(value)) : 1;
    config.change_cnt =
        (value = member(root, CONFIG_KEY_CHANGE_COUNT)) ? static_cast<uint32_t>(json_object_get_int64(value)) : 1;
    config.change_window_cnt = (value = member(root, CONFIG_KEY_CHANGE_WINDOW_COUNT))
                                   ? static_cast<uint64_t>(json_object_get_int64(value))
                                   : 1;
    // No limit needs an explicit 0, as leaving the key out gives 96.
    config.max_size_kb =
        (value = member(root, CONFIG_KEY_MAX_SIZE_KB)) ? static_cast<uint32_t>(json_object_get_int64(value)) : 96;
    config.output_ts_nano = (value = member(root, CONFIG_KEY_OUTPUT_TIME_NANO)) && json_object_get_boolean(value);
    config.use_history_on_restart =
        (value = member(root, CONFIG_KEY_USE_HISTORY_ON_RESTART)) && json_object_get_boolean(value);
    // Eight bits are kept, so 256 would wrap to 0: the range must be settled before this point.
    config.float_digits =
        (value = member(root, CONFIG_KEY_FLOAT_DIGITS)) ? static_cast<uint8_t>(json_object_get_int(value)) : 3;

    // Cleared ahead of the early returns, so an absent or refused list leaves no fixed columns.
    config.fix_columns.clear();
    json_object* columns = member(root, CONFIG_KEY_FIX_COLUMNS);
    if (columns == nullptr) return;
    if (!json_object_is_type(columns, json_type_array)) {
        log_invalid_config(CONFIG_KEY_FIX_COLUMNS, config_text(root, CONFIG_KEY_FIX_COLUMNS));
        return;
    }
    const size_t count = json_object_array_length(columns);
    for (size_t i = 0; i < count; ++i) {
        json_object* element = json_object_array_get_idx(columns, i);
        if (!json_object_is_type(element, json_type_object)) {
            // json-c hands out a JSON null element as a null pointer, which has no text of its own
            // to log.
            const char* text = element != nullptr ? json_object_get_string(element) : "null";
            log_invalid_config(CONFIG_KEY_FIX_COLUMNS, text != nullptr ? text : "");
            // Later elements are still read, so fix_columns can end up shorter than the array.
            continue;
        }
        config.fix_columns.emplace_back(config_text(element, CONFIG_KEY_FIX_COLUMN_NAME).c_str(),
                                        config_text(element, CONFIG_KEY_FIX_COLUMN_VALUE).c_str());
    }
}

std::optional<quorcomp::params::Fault> check_parameter(std::string_view text, quorcomp::params::Table table) {
    // Must come first: the parse below throws on malformed text, and run_premain catches only
    // std::bad_alloc.
    if (auto fault = quorcomp::params::check_text(text, table)) return fault;
    // The table judges the members of the elements; an element that is no object has none.
    const nlohmann::json parameter = nlohmann::json::parse(text);
    auto columns = parameter.find(CONFIG_KEY_FIX_COLUMNS);
    if (columns == parameter.end()) return std::nullopt;
    // Gives a pointer into table, or null when no entry has that path.
    const auto key_of = [&](std::string_view path) {
        const quorcomp::params::Key* entry = nullptr;
        for (const quorcomp::params::Key& k : table)
            if (std::string_view(k.path) == path) entry = &k;
        return entry;
    };
    // Two fixed columns of one name would write that key twice into every JSON object (and
    // two columns no reader tells apart into every CSV line).
    std::map<std::string, std::size_t> names;
    // A JSON null has size 0 and passes like an absent key.
    for (std::size_t i = 0; i < columns->size(); ++i) {
        const nlohmann::json& element = (*columns)[i];
        const std::string place = std::string(CONFIG_KEY_FIX_COLUMNS) + "[" + std::to_string(i) + "]";
        if (!element.is_object()) {
            const std::string given = element.is_string() ? element.get<std::string>() : element.dump();
            return quorcomp::params::Fault{key_of(CONFIG_KEY_FIX_COLUMNS), place,
                                           quorcomp::params::cut_for_status(given),
                                           "must be an object {\"name\": text, \"value\": text}", parameter};
        }
        auto name = element.find(CONFIG_KEY_FIX_COLUMN_NAME);
        // A missing name counts as "", the same text config_text would give it, so two nameless
        // elements collide.
        const std::string text = name != element.end() && name->is_string() ? name->get<std::string>() : "";
        // emplace leaves an existing entry alone, so earlier holds the first index with that name.
        // For names a, b, a the fault is placed at fix_columns[2].name and points to
        // fix_columns[0].
        auto [earlier, fresh] = names.emplace(text, i);
        if (!fresh)
            return quorcomp::params::Fault{key_of("fix_columns[].name"), place + "." + CONFIG_KEY_FIX_COLUMN_NAME,
                                           quorcomp::params::cut_for_status(text),
                                           "must be a name no other fixed column has (fix_columns[" +
                                               std::to_string(earlier->second) + "] has it)",
                                           element};
    }
    return std::nullopt;
}

}  // namespace corvantaquor::component::standard::serializer::commons
