// The Event Trigger component's parameter: the two limits and the start and end conditions.
// Every key is first held against the type's table (condition/event_params.cpp: types, limits,
// absence); then the values are read, the texts that may be written in any letter case looked
// up and each condition's expression compiled.
//
// Keys are read with the inserting access: a missing key reads as null, and a null where an
// object is expected is taken as an empty object.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "condition_params.h"
#include "et_context.h"
#include "quorcomp_json_text.h"
#include "quorcomp_param_tables.h"

namespace corvantaquor::component::standard::event {

using nlohmann::json;

void read_parameter(const char* text, EventTrigger& event, std::string& attribute) {
    json parameter = quorcomp::parse_json(text != nullptr ? text : "");
    check_parameter(parameter, quorcomp::params::tables::event_trigger());

    attribute = "event_ignore_time";
    event.set_ignore_event_sec(limit_of(parameter["event_ignore_time"]));

    attribute = "basic_record_time";
    // Minutes: the state's own limit is in seconds, which would name the wrong maximum.
    const uint64_t minutes = limit_of(parameter["basic_record_time"]);
    if (minutes > EVENT_LIMIT_MAX_SECONDS / 60)
        throw std::range_error("basic_record_time is out of range.(max:" + std::to_string(EVENT_LIMIT_MAX_SECONDS / 60) +
                               ")");
    event.set_basic_recording_sec(static_cast<unsigned int>(minutes * 60));

    attribute = "start_event.pattern_settings";
    const json& start = parameter["start_event"]["pattern_settings"];
    if (!start.is_array()) throw ParameterArrayError();

    attribute = "start_event.setting_option";
    const SettingOption startOption = setting_option_of(attribute, parameter["start_event"]["setting_option"]);

    quor_log(QUOR_LOG_LEVEL_INFO, "Configuration ==========");
    quor_log(QUOR_LOG_LEVEL_INFO, "  event ignore time=%u", event.ignore_event_sec());
    quor_log(QUOR_LOG_LEVEL_INFO, "  basic record time=%u", event.basic_recording_sec());

    read_conditions(start, startOption, "  Start trigger condition", attribute,
                   [&](TriggerCondition&& c) { event.add_start_trigger_condition(std::move(c)); });

    attribute = "end_event.pattern_settings";
    const json& end = parameter["end_event"]["pattern_settings"];
    if (end.is_array()) {
        attribute = "end_event.setting_option";
        const SettingOption endOption = setting_option_of(attribute, parameter["end_event"]["setting_option"]);
        read_conditions(end, endOption, "  End trigger condition", attribute,
                       [&](TriggerCondition&& c) { event.add_stop_trigger_condition(std::move(c)); });
    } else {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "'%s' omitted", attribute.c_str());
    }
    quor_log(QUOR_LOG_LEVEL_INFO, "========================");
}

}  // namespace corvantaquor::component::standard::event
