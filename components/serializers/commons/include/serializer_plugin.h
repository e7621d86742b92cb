// What the serializer plug-ins' callbacks share: the premain frame (parse the parameter, read it
// into a new context, keep it in user_data), the main frame (one serializer run, failures into
// the status) and the configuration lines of the common keys.
#pragma once

#include <json-c/json.h>

#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "base_serializer.h"
#include "echo_text.h"
#include "quorcomp_json_c.h"
#include "quorcomp_param_tables.h"

namespace corvantaquor::component::standard::serializer::commons {

// Adds error index to status, with one text parameter when text is given.
void add_status_error(QUOR_STATUS status, int index, const char* text = nullptr);
// A boolean key: json-c's conversion of whatever is given; false when absent or null.
bool config_bool(json_object* root, const char* key);
// Whether the key holds a JSON string.
bool config_is_text(json_object* root, const char* key);
// "  timezone=%s" to "  use_history_on_restart=%d", one line each.
void log_common_config(const BASE_CONFIG& base, const std::string& timezone, const std::string& file_change);
// "  fix columns" and a name and a value line per fixed column; nothing without fixed columns.
void log_fix_columns(const BASE_CONFIG& base);

// The failure paths of premain: "Can not parse parameter [%s]" (followed by ": <why>" when why
// is given) with PARAMETER_PARSE_ERROR when unparsed is given, else "Allocation error" with
// NO_MEMORY; the status is registered; false.
bool premain_failure(QUOR_COMPONENT component, QUOR_STATUS status, const char* unparsed, const char* why = nullptr);

// The first thing the parameter text breaks: a key of the type's table, or a "fix_columns"
// element that is no object; a text that is no JSON object is the fault of path "".
std::optional<quorcomp::params::Fault> check_parameter(std::string_view text, quorcomp::params::Table table);

// A refused parameter: one ERROR line "Configuration is invalid: <key>: <what is allowed>, not
// <value>" and PARAMETER_PARSE_ERROR with the key and the value; a text that is no JSON object,
// or is nested too deep, fails as premain_failure says, with the reason. The status is
// registered; false.
bool refuse_parameter(QUOR_COMPONENT component, QUOR_STATUS status, const char* text,
                      const quorcomp::params::Fault& fault);

// premain of a plug-in whose context is Context: clears the status, logs the parameter, checks
// it against the type's table, parses it, lets read fill a new zero-initialised context (and log
// its configuration) and keeps the context in user_data. A refused parameter, allocation and
// parse failures are reported and answer false.
template <typename Context>
bool run_premain(QUOR_COMPONENT component, const char* parameter, QUOR_STATUS status, quorcomp::params::Table table,
                 const std::function<void(json_object*, Context&)>& read) {
    quor_status_clear(status);
    const char* text = parameter != nullptr ? parameter : "";
    quor_log(QUOR_LOG_LEVEL_INFO, "param=%s", quor::core::cutForEcho(text).c_str());
    try {
        if (std::optional<quorcomp::params::Fault> fault = check_parameter(text, table))
            return refuse_parameter(component, status, text, *fault);
    } catch (const std::bad_alloc&) {
        return premain_failure(component, status, nullptr);
    }
    Context* context = new (std::nothrow) Context();
    if (context == nullptr)
        return premain_failure(component, status, nullptr);
    json_object* root = quorcomp::parse_json_c(text);
    if (root == nullptr) {
        delete context;
        return premain_failure(component, status, text);
    }
    try {
        read(root, *context);
    } catch (const std::bad_alloc&) {
        json_object_put(root);
        delete context;
        return premain_failure(component, status, nullptr);
    }
    component->user_data = context;
    json_object_put(root);
    return true;
}

// main: logs its start and end and runs one serializer through run; a failure of its
// construction or loop becomes INTERNAL_ERROR with the message (NO_MEMORY without memory).
void run_main(QUOR_COMPONENT component, QUOR_STATUS status, const std::function<void()>& run);

}  // namespace corvantaquor::component::standard::serializer::commons
