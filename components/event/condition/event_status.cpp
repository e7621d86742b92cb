/*
 * Turns failures into status entries and log lines. An entry names its row in EVENT_ERROR_TYPES by
 * index and fills that row's parameters by position. For a framework failure the error is read and
 * logged first, then returned, so that the status entry can be added separately from that value. A
 * lookup over a list of in-columns stands apart from this.
 */
#include "event_status.h"

namespace corvantaquor::component::standard::event {

// A row's position is its error index, matched by the constants in the header: FRAMEWORK_ERROR
// must stay sixth, at 5. A row inserted higher up would shift the later ones.
const QUOR_ERROR_TYPE EVENT_ERROR_TYPES[] = {
    {"NO_MEMORY", nullptr, {"memory_size", nullptr}},
    {"PARAMETER_PARSE_ERROR", nullptr, {nullptr}},
    {"PARAMETER_FORMAT_ERROR", nullptr, {"property_name", nullptr}},
    {"INVALID_REGEX", nullptr, {"regex_str", nullptr}},
    {"COMPONENT_DATA_MISMATCH", nullptr, {"component", "data_name", nullptr}},
    {"FRAMEWORK_ERROR", nullptr, {"fw_errno", "errno", "db_errno", nullptr}},
    {"UNAVAILABLE_DATA_TYPE", nullptr, {"component", "data_name", nullptr}},
    // The Event Trigger's rows it could not write in time order, by reason, with the run's count.
    {"NOT_WRITTEN", nullptr, {"reason", "count", nullptr}},
    {nullptr, nullptr, {nullptr}},
};

void add_text_error(QUOR_STATUS status, int index, const char* first, const char* second) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = index;
    int n = 0;
    for (const char* text : {first, second}) {
        // The first null ends the parameters, so a second text after a null first is dropped.
        if (text == nullptr) break;
        info._error_parameter[n].type = _QUOR_ERROR_PARAM_TYPE_STR;
        // Stores the pointer, not a copy: the text must outlive the add below.
        info._error_parameter[n].str = text;
        ++n;
    }
    quor_status_add_error(status, info);
}

QUOR_API_ERROR log_framework_error(QUOR_COMPONENT component, const char* message) {
    const QUOR_API_ERROR error = quor_get_api_error();
    quor_log_component(component, QUOR_LOG_LEVEL_ERROR, "%s (fw_error=%u, errno=%d, db_error=%d)", message,
                       error.code, error.system_errno, error.db_errno);
    return error;
}

QUOR_API_ERROR log_repeated_framework_error(QUOR_COMPONENT component, const char* key, const char* message) {
    const QUOR_API_ERROR error = quor_get_api_error();
    quor_log_component_repeated(component, key, QUOR_LOG_LEVEL_ERROR, "%s (fw_error=%u, errno=%d, db_error=%d)",
                                message, error.code, error.system_errno, error.db_errno);
    return error;
}

void add_framework_error_entry(QUOR_STATUS status, const QUOR_API_ERROR& error) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = FRAMEWORK_ERROR_INDEX;
    // Same order as the row's names: fw_errno, errno, db_errno.
    const int64_t values[3] = {static_cast<int64_t>(error.code), error.system_errno, error.db_errno};
    for (int i = 0; i < 3; ++i) {
        info._error_parameter[i].type = _QUOR_ERROR_PARAM_TYPE_I64;
        info._error_parameter[i].i64 = values[i];
    }
    quor_status_add_error(status, info);
}

void add_framework_error(QUOR_COMPONENT component, QUOR_STATUS status, const char* message) {
    add_framework_error_entry(status, log_framework_error(component, message));
}

bool listed(const QUOR_INCOLUMN_LIST* list, const std::string& source, const std::string& data) {
    for (int i = 0; list != nullptr && i < list->column_count; ++i) {
        const QUOR_INCOLUMN& column = list->incolumns[i];
        // Null names are ruled out before the comparisons, since comparing a std::string with a
        // null pointer is undefined.
        if (column.stat_type == QUOR_AGGREGATION_STAT_TYPE_NONE && column.source_component != nullptr &&
            column.data_name != nullptr && source == column.source_component && data == column.data_name)
            return true;
    }
    // A null or empty list also ends here.
    return false;
}

}  // namespace corvantaquor::component::standard::event
