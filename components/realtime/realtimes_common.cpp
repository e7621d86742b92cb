// Name conversions of the real-time window components and their common error-type table.
#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <string>

#include "realtimes_common.h"

namespace corvantaquor::component::standard::realtime {

// Keys are all lower case because string_to_primitive_type lowers its text before the lookup; a
// key with a capital could never be found. Each type stands in one row only, which keeps the
// reverse search in to_string unambiguous. The map is filled by dynamic initialisation, so static
// initialisers in other source files must not rely on it.
const std::map<std::string, quor_primitive_type_t> DATA_TYPE_MAP{
    {"bool", QUOR_TYPE_BOOLEAN},   {"int8", QUOR_TYPE_INT8},     {"int16", QUOR_TYPE_INT16},
    {"int32", QUOR_TYPE_INT32},    {"int64", QUOR_TYPE_INT64},   {"uint8", QUOR_TYPE_UINT8},
    {"uint16", QUOR_TYPE_UINT16},  {"uint32", QUOR_TYPE_UINT32}, {"uint64", QUOR_TYPE_UINT64},
    {"float", QUOR_TYPE_FLOAT},    {"double", QUOR_TYPE_DOUBLE}, {"timestamp", QUOR_TYPE_TIMESTAMP},
    {"string", QUOR_TYPE_STRING},  {"binary", QUOR_TYPE_BINARY}, {"file", QUOR_TYPE_FILE},
};

// A row's place, counted from 0, is the error's index: the tests expect 4 for a missing column and
// 8 for an unsupported type. Inserting or reordering rows therefore changes reported errors.
// Parameter names are positional too (db_errno is parameter 3 of row 5), each list ends with
// nullptr, and an all-null row ends the table.
const QUOR_ERROR_TYPE REALTIME_ERROR_TYPES[11] = {
    {"NO_MEMORY", nullptr, {"memory_size", nullptr}},
    {"PARAMETER_PARSE_ERROR", nullptr, {nullptr}},
    {"PARAMETER_FORMAT_ERROR", nullptr, {"property_name", nullptr}},
    {"INVALID_REGEX", nullptr, {"regex_str", nullptr}},
    {"COMPONENT_DATA_MISMATCH", nullptr, {"component", "data_name", nullptr}},
    {"STATISTICS_INIT_ERROR", nullptr, {"window_name", "fw_errno", "errno", "db_errno", nullptr}},
    {"STATISTICS_INSERT_ERROR", nullptr, {"statistics_name", "fw_errno", "errno", "db_errno", nullptr}},
    {"FRAMEWORK_ERROR", nullptr, {"fw_errno", "errno", "db_errno", nullptr}},
    {"UNAVAILABLE_DATA_TYPE", nullptr, {"component", "data_name", nullptr}},
    {"INTERNAL_ERROR", nullptr, {nullptr}},
    {nullptr, nullptr, {nullptr}},
};

namespace {

// Works on a copy, so the parsers below leave the caller's string unchanged even though they take
// it by non-const reference.
std::string lowered(const std::string& text) {
    std::string out(text);
    // std::tolower is undefined for negative values other than EOF, which a signed char holding a
    // non-ASCII byte would give it, hence the cast to unsigned char first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string RealTimeUtil::to_string(const WindowFunctionType& type) {
    switch (type) {
        case WindowFunctionType::tumbling: return "tumbling";
        case WindowFunctionType::ai_c: return "ai-c";
    }
    // Reached only by a value outside the enumerators handled above, such as one cast from an
    // integer.
    throw std::invalid_argument("invalid window function type");
}

int RealTimeUtil::to_db_value(const WindowFunctionType& type) {
    switch (type) {
        case WindowFunctionType::tumbling: return 1;
        case WindowFunctionType::ai_c: return 2;
    }
    throw std::invalid_argument("invalid window function type");
}

std::string RealTimeUtil::to_string(const WindowType& type) {
    switch (type) {
        case WindowType::count: return "count";
        case WindowType::time: return "time";
    }
    throw std::invalid_argument("invalid window type");
}

// These codes overlap those of the window function types: 2 is count here but ai_c there, so a
// stored number is meaningful only together with its kind.
int RealTimeUtil::to_db_value(const WindowType& type) {
    switch (type) {
        case WindowType::count: return 2;
        case WindowType::time: return 3;
    }
    throw std::invalid_argument("invalid window type");
}

WindowFunctionType RealTimeUtil::string_to_window_function_type(std::string& text) {
    static const std::map<std::string, WindowFunctionType> names{
        {"thumbling", WindowFunctionType::tumbling},
        {"ai-c", WindowFunctionType::ai_c},
    };
    auto found = names.find(lowered(text));
    if (found == names.end()) throw std::invalid_argument("invalid window function type string");
    return found->second;
}

WindowType RealTimeUtil::string_to_window_type(std::string& text) {
    static const std::map<std::string, WindowType> names{
        {"count", WindowType::count},
        {"time", WindowType::time},
    };
    // The whole text must match apart from letter case: "Time" is lowered to "time" and found,
    // while " time" with a leading space throws.
    auto found = names.find(lowered(text));
    if (found == names.end()) throw std::invalid_argument("invalid window type string");
    return found->second;
}

quor_primitive_type_t RealTimeUtil::string_to_primitive_type(std::string& text) {
    auto found = DATA_TYPE_MAP.find(lowered(text));
    if (found == DATA_TYPE_MAP.end()) throw std::invalid_argument("invalid primitive type");
    return found->second;
}

// Searches by value, row by row, since the map is ordered by name. A type without a row gives
// "unknown" instead of throwing, and string_to_primitive_type rejects that word.
std::string RealTimeUtil::to_string(quor_primitive_type_t type) {
    auto found = std::find_if(DATA_TYPE_MAP.begin(), DATA_TYPE_MAP.end(),
                              [&](const auto& row) { return row.second == type; });
    return found == DATA_TYPE_MAP.end() ? "unknown" : found->first;
}

}  // namespace corvantaquor::component::standard::realtime
