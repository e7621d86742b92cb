// The callback frames both serializer plug-ins run their own parts inside.
#include "serializer_plugin.h"

#include "echo_text.h"
#include "quorcomp_param_status.h"
#include "quorcomp_start_list.h"

namespace corvantaquor::component::standard::serializer::commons {

// The text is handed on as a bare pointer, so it must stay valid for the call. With a null text
// the parameter slots keep the zeros of the initialiser.
void add_status_error(QUOR_STATUS status, int index, const char* text) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = index;
    if (text != nullptr) {
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[0].str = text;
    }
    quor_status_add_error(status, info);
}

// A missing key and a JSON null both give false. json-c converts other types, so the number 2
// gives true, and so does a string that is not empty.
bool config_bool(json_object* root, const char* key) {
    json_object* value = nullptr;
    return json_object_object_get_ex(root, key, &value) && value != nullptr && json_object_get_boolean(value);
}

// No null check is needed here: json-c gives a null pointer the type json_type_null, which is not
// a string.
bool config_is_text(json_object* root, const char* key) {
    json_object* value = nullptr;
    return json_object_object_get_ex(root, key, &value) && json_object_is_type(value, json_type_string);
}

void log_common_config(const BASE_CONFIG& base, const std::string& timezone, const std::string& file_change) {
    // The cut copy is a temporary that lives until the end of the full statement, so its c_str()
    // holds through the call.
    quor_log(QUOR_LOG_LEVEL_INFO, "  timezone=%s", quor::core::cutForEcho(timezone).c_str());
    quor_log(QUOR_LOG_LEVEL_INFO, "  file_change=%s", quor::core::cutForEcho(file_change).c_str());
    quor_log(QUOR_LOG_LEVEL_INFO, "  change_time=%u", base.change_time_sec);
    quor_log(QUOR_LOG_LEVEL_INFO, "  change_count=%u", base.change_cnt);
    // The cast makes the argument match %u whatever integer type the field has.
    quor_log(QUOR_LOG_LEVEL_INFO, "  change_window_cnt=%u", static_cast<unsigned>(base.change_window_cnt));
    quor_log(QUOR_LOG_LEVEL_INFO, "  max_size_kb=%u", base.max_size_kb);
    quor_log(QUOR_LOG_LEVEL_INFO, "  float_digits=%u", static_cast<unsigned>(base.float_digits));
    quor_log(QUOR_LOG_LEVEL_INFO, "  output_time_nano=%d", base.output_ts_nano);
    quor_log(QUOR_LOG_LEVEL_INFO, "  use_history_on_restart=%d", base.use_history_on_restart);
}

void log_fix_columns(const BASE_CONFIG& base) {
    if (base.fix_columns.empty()) return;
    quor_log(QUOR_LOG_LEVEL_INFO, "  fix columns");
    quorcomp::StartList listed("fix columns");
    for (const FIX_COLUMN& column : base.fix_columns) {
        // Taken once per column, so that its name and value are logged at the same level.
        const int level = listed.next();
        quor_log(level, "    name =%s", quor::core::cutForEcho(column.name).c_str());
        quor_log(level, "    value=%s", quor::core::cutForEcho(column.value).c_str());
    }
    listed.close();
}

// A null unparsed selects the memory error, other values the parse error. The result is false in
// both cases, so a caller can return it directly, as refuse_parameter does.
bool premain_failure(QUOR_COMPONENT component, QUOR_STATUS status, const char* unparsed, const char* why) {
    if (unparsed != nullptr) {
        if (why != nullptr)
            quor_log(QUOR_LOG_LEVEL_ERROR, "Can not parse parameter [%s]: %s", quor::core::cutForEcho(unparsed).c_str(), why);
        else
            quor_log(QUOR_LOG_LEVEL_ERROR, "Can not parse parameter [%s]", quor::core::cutForEcho(unparsed).c_str());
        add_status_error(status, QUOR_ERROR_PARAMETER_PASER_ERROR);
    } else {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", "Allocation error");
        add_status_error(status, QUOR_ERROR_NO_MEMORY);
    }
    // Registered last, so that the status already carries the error added above.
    quor_component_register_status(component, status);
    return false;
}

bool refuse_parameter(QUOR_COMPONENT component, QUOR_STATUS status, const char* text,
                      const quorcomp::params::Fault& fault) {
    // An empty path names no key, so the whole text is logged with the reason.
    if (fault.path.empty()) return premain_failure(component, status, text, fault.reason.c_str());
    quorcomp::params::add_fault_error(status, QUOR_ERROR_PARAMETER_PASER_ERROR, fault);
    quor_component_register_status(component, status);
    return false;
}

void run_main(QUOR_COMPONENT component, QUOR_STATUS status, const std::function<void()>& run) {
    quor_log(QUOR_LOG_LEVEL_INFO, "[mainloop]start");
    // Errors left from before the run would otherwise be registered along with a failure of this
    // one.
    quor_status_clear(status);
    try {
        run();
    } catch (SerializerException& e) {
        // get_message() adds a known errno to what(): with ENOSPC, "Can not write" gains
        // "[errno:28 msg:...]".
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", e.get_message().c_str());
        add_status_error(status, QUOR_ERROR_INTERNAL_ERROR, e.get_message().c_str());
        quor_component_register_status(component, status);
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so this handler must stand before the
        // general one, or lack of memory would be reported as an internal error.
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", "Allocation error");
        add_status_error(status, QUOR_ERROR_NO_MEMORY);
        quor_component_register_status(component, status);
    } catch (const std::exception& e) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", e.what());
        add_status_error(status, QUOR_ERROR_INTERNAL_ERROR, e.what());
        quor_component_register_status(component, status);
    }
    // The handlers do not rethrow, so this line also follows a run that failed and is no sign of
    // success.
    quor_log(QUOR_LOG_LEVEL_INFO, "[mainloop]end");
}

}  // namespace corvantaquor::component::standard::serializer::commons
