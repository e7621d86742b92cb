// The compute collector's static tables: error types, statistic names, output data types and
// the value slots of the data types. Filled at load, only read afterwards.
#include <cmath>
#include <cstring>
#include <limits>

#include "collector_compute.h"

namespace corvantaquor::component::standard::compute {

// Each name list ends in nullptr and the table in an all-null row, so a new row goes before that
// last one. Row order matters, since failures are reported as an index that callers compare by
// range.
const QUOR_ERROR_TYPE ERROR_TYPES[] = {
    {"NO_MEMORY", nullptr, {"memory_size", nullptr}},
    {"PARAMETER_PARSE_ERROR", nullptr, {nullptr}},
    {"PARAMETER_FORMAT_ERROR", nullptr, {"property_name", nullptr}},
    {"EXPRESSION_FORMAT_ERROR", nullptr, {"property_name", nullptr}},
    {"SOME_VARIABLE_NOT_SPECIFIED", nullptr, {"property_name", nullptr}},
    {"NO_TRIGGER_SPECIFIED", nullptr, {"property_name", nullptr}},
    {"ERROR_EVALUATION_ERROR", nullptr, {"property_name", nullptr}},
    {"NO_VARIABLE_SPECIFIED", nullptr, {"property_name", nullptr}},
    {"COMPUTE_ERROR", nullptr, {"property_name", nullptr}},
    {"OUTCOLUMN_CREATE_ERROR", nullptr, {"property_name", nullptr}},
    {"OUTCOLUMN_INSERT_ERROR", nullptr, {"property_name", nullptr}},
    {"VARIABLE_NOT_UNIQUE_ERROR", nullptr, {"property_name", nullptr}},
    {"RESULT_OUT_OF_RANGE", nullptr, {"property_name", "value", "count", nullptr}},
    {"VALUES_NOT_READ", nullptr, {"count", nullptr}},
    {nullptr, nullptr, {nullptr}},
};

const char* const STAT_TYPE_NONE_MARK = "NONE";
// The digits are optional, so a bare GVAR fits as well as PVAR12.
const char* const GV_REGEX = "(GVAR|PVAR)\\d*";

// The match is exact and case-sensitive.
uint8_t quor_data_type_list(const std::string& name) {
    // Codes start at 2 while slots start at 0: code 2 reads SLOTS[0] and code 11 reads SLOTS[9],
    // so both bounds must move with the slot table.
    for (uint8_t code = 2; code <= 11; ++code)
        if (name == slot_table::SLOTS[code - 2].name) return code;
    // No code in the loop is 0, so 0 can stand for an unknown name.
    return 0;
}

}  // namespace corvantaquor::component::standard::compute
