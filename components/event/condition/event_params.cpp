// The parameter tables of the two event components: their limits, their lists of conditions and
// the keys of one condition, which both read the same way under each list. docs/components.md
// states the same keys (held by quorcomp_parameter_tests).
//
// The setting option and the condition type may be written in any letter case, so their texts
// are checked by the readers, which name what they allow; an expression is compiled by the
// reader as well.
#include "quorcomp_params.h"

#include <string>
#include <vector>

namespace quorcomp::params::tables {

namespace {

// Seconds (the Event Trigger's record time in minutes), true and false as 1 and 0, a fraction
// cut toward zero.
const Key EVENT_IGNORE_TIME{"event_ignore_time", Type::Number, true, "required", 0, 86400, nullptr, BOOLEAN_AS_NUMBER};

// One condition, relative to its list's element.
const Key CONDITION[] = {
    {"target", Type::Array, true, "required"},
    {"target[].source_name", Type::Text, true, "required", 0, PATTERN_MAX_BYTES},
    {"target[].data_name", Type::Text, true, "required", 0, PATTERN_MAX_BYTES},
    {"trigger", Type::Object, true, "required"},
    {"trigger.trigger_name", Type::Text, true, "required"},
    {"trigger.condition_type", Type::Text, true, "required", 0, NAME_MAX_BYTES},
    {"trigger.expression", Type::Text, true, "required", 0, WINDOW_EXPRESSION_MAX_BYTES},
};

// The table's keys with the conditions of each list appended; the paths live as long as the
// table.
struct Built {
    std::vector<std::string> paths;
    std::vector<Key> keys;
};

Built with_conditions(std::vector<Key> keys, std::initializer_list<const char*> lists) {
    Built out;
    for (const char* list : lists)
        for (const Key& k : CONDITION) out.paths.push_back(std::string(list) + "[]." + k.path);
    size_t i = 0;
    for (const char* list : lists) {
        (void)list;
        for (const Key& k : CONDITION) {
            Key prefixed = k;
            prefixed.path = out.paths[i++].c_str();
            keys.push_back(prefixed);
        }
    }
    out.keys = std::move(keys);
    return out;
}

}  // namespace

Table event_trigger() {
    static const Built built = with_conditions(
        {
            EVENT_IGNORE_TIME,
            {"basic_record_time", Type::Number, true, "required", 0, 1440, nullptr, BOOLEAN_AS_NUMBER},
            {"start_event.pattern_settings", Type::Array, true, "required"},
            {"start_event.setting_option", Type::Text, true, "required", 0, NAME_MAX_BYTES},
            {"end_event.pattern_settings", Type::Array, false, "none"},
            // Required when end_event.pattern_settings is given (its reader says so).
            {"end_event.setting_option", Type::Text, false, "none", 0, NAME_MAX_BYTES},
        },
        {"start_event.pattern_settings", "end_event.pattern_settings"});
    return built.keys;
}

Table event_data() {
    static const Built built = with_conditions(
        {
            EVENT_IGNORE_TIME,
            {"event_data.pattern_settings", Type::Array, true, "required"},
            {"event_data.setting_option", Type::Text, true, "required", 0, NAME_MAX_BYTES},
        },
        {"event_data.pattern_settings"});
    return built.keys;
}

}  // namespace quorcomp::params::tables
