// The compute collector's static tables: error types, statistic names, output data types and
// the value slots of the data types. Filled at load, only read afterwards.
#include <cmath>
#include <cstring>
#include <limits>

#include "collector_compute.h"

namespace corvantaquor::component::standard::compute {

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
    {nullptr, nullptr, {nullptr}},
};

const char* const STAT_TYPE_NONE_MARK = "NONE";
const char* const GV_REGEX = "(GVAR|PVAR)\\d*";

namespace {

// The engine's short statistic names, by statistic number.
const char* const STAT_NAMES[] = {"NONE", "older", "newer", "count", "sum",   "sumsq",  "sumsqd", "min", "max",
                                  "rng",  "mean",  "var",   "stdev", "uvar",  "ustdev", "stder",  "cv"};

}  // namespace

const char* stat_type_list(int number) {
    if (number < 0 || number >= static_cast<int>(sizeof STAT_NAMES / sizeof STAT_NAMES[0])) return "";
    return STAT_NAMES[number];
}

uint8_t quor_data_type_list(const std::string& name) {
    for (uint8_t code = 2; code <= 11; ++code)
        if (name == slot_table::SLOTS[code - 2].name) return code;
    return 0;
}

bool narrow_result(uint8_t code, const unsigned char result[8], unsigned char out[8]) {
    int64_t i;
    uint64_t u;
    double d;
    std::memcpy(&i, result, 8);
    std::memcpy(&u, result, 8);
    std::memcpy(&d, result, 8);
    std::memset(out, 0, 8);
    // Conversions of the integer types keep the low bytes of the 64-bit result.
    auto put = [&](auto value) { std::memcpy(out, &value, sizeof value); };
    switch (code) {
    case QUOR_TYPE_INT8: put(static_cast<int8_t>(i)); return true;
    case QUOR_TYPE_INT16: put(static_cast<int16_t>(i)); return true;
    case QUOR_TYPE_INT32: put(static_cast<int32_t>(i)); return true;
    case QUOR_TYPE_INT64: put(i); return true;
    case QUOR_TYPE_UINT8: put(static_cast<uint8_t>(u)); return true;
    case QUOR_TYPE_UINT16: put(static_cast<uint16_t>(u)); return true;
    case QUOR_TYPE_UINT32: put(static_cast<uint32_t>(u)); return true;
    case QUOR_TYPE_UINT64: put(u); return true;
    case QUOR_TYPE_FLOAT:
        // Beyond the float range the conversion is undefined: such results become infinite.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
            put(d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
        else
            put(static_cast<float>(d));
        return true;
    case QUOR_TYPE_DOUBLE: put(d); return true;
    default: return false;
    }
}

}  // namespace corvantaquor::component::standard::compute
