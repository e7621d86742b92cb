// The Event Trigger component's parameter: the two limits and the start and end conditions.
//
//   key                              JSON type           unit and limits            required
//   event_ignore_time                number or boolean   seconds, 0 to 86400        yes
//   basic_record_time                number or boolean   minutes, 0 to 1440         yes
//   start_event.setting_option       string              "regexp" or "reception"    yes
//   start_event.pattern_settings     array               pattern settings           yes (may be [])
//   end_event.setting_option         string              as above                   with its array
//   end_event.pattern_settings       array               pattern settings           no
//
// Keys are read with the inserting access: a missing key reads as null, and a null where an
// object is expected is taken as an empty object.
#include <limits>
#include <nlohmann/json.hpp>

#include "component_utils.h"
#include "condition_params.h"
#include "et_context.h"

namespace corvantaquor::component::standard::event {

using commons::util::ComponentUtils;
using nlohmann::json;

void read_parameter(const char* text, EventTrigger& event, std::string& attribute) {
    json parameter = json::parse(text != nullptr ? text : "");

    attribute = "event_ignore_time";
    event.set_ignore_event_sec(limit_of(parameter["event_ignore_time"]));

    attribute = "basic_record_time";
    const uint64_t minutes = limit_of(parameter["basic_record_time"]);
    const uint64_t seconds = minutes * 60;
    event.set_basic_recording_sec(seconds > std::numeric_limits<unsigned int>::max()
                                      ? std::numeric_limits<unsigned int>::max()
                                      : static_cast<unsigned int>(seconds));

    attribute = "start_event.pattern_settings";
    const json& start = parameter["start_event"]["pattern_settings"];
    if (!start.is_array()) throw ParameterArrayError();

    attribute = "start_event.setting_option";
    const SettingOption startOption =
        ComponentUtils::string_to_option(parameter["start_event"]["setting_option"].get<std::string>());

    quor_log(QUOR_LOG_LEVEL_INFO, "Configuration ==========");
    quor_log(QUOR_LOG_LEVEL_INFO, "  event ignore time=%u", event.ignore_event_sec());
    quor_log(QUOR_LOG_LEVEL_INFO, "  basic record time=%u", event.basic_recording_sec());

    read_conditions(start, startOption, "  Start trigger condition", attribute,
                   [&](TriggerCondition&& c) { event.add_start_trigger_condition(std::move(c)); });

    attribute = "end_event.pattern_settings";
    const json& end = parameter["end_event"]["pattern_settings"];
    if (end.is_array()) {
        attribute = "end_event.setting_option";
        const SettingOption endOption =
            ComponentUtils::string_to_option(parameter["end_event"]["setting_option"].get<std::string>());
        read_conditions(end, endOption, "  End trigger condition", attribute,
                       [&](TriggerCondition&& c) { event.add_stop_trigger_condition(std::move(c)); });
    } else {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "'%s' omitted", attribute.c_str());
    }
    quor_log(QUOR_LOG_LEVEL_INFO, "========================");
}

}  // namespace corvantaquor::component::standard::event
