// The Event Data component's parameter: the ignore time and the conditions.
//
//   key                              JSON type           unit and limits            required
//   event_ignore_time                number or boolean   seconds, 0 to 86400        yes
//   event_data.setting_option        string              "regexp" or "reception"    yes
//   event_data.pattern_settings      array               pattern settings           yes (may be [])
//
// Other keys (basic_record_time among them) are ignored. Keys are read with the inserting
// access: a missing key reads as null, a null where an object is expected is an empty object.
#include <nlohmann/json.hpp>

#include "component_utils.h"
#include "condition_params.h"
#include "ed_context.h"

namespace corvantaquor::component::standard::event::ed {

using commons::util::ComponentUtils;
using nlohmann::json;

void read_parameter(const char* text, EventData& event, std::string& attribute) {
    json parameter = json::parse(text != nullptr ? text : "");

    attribute = "event_ignore_time";
    event.set_ignore_event_sec(limit_of(parameter["event_ignore_time"]));

    attribute = "event_data.pattern_settings";
    const json& settings = parameter["event_data"]["pattern_settings"];
    if (!settings.is_array()) throw ParameterArrayError();

    attribute = "event_data.setting_option";
    const SettingOption option =
        ComponentUtils::string_to_option(parameter["event_data"]["setting_option"].get<std::string>());

    quor_log(QUOR_LOG_LEVEL_INFO, "Configuration ==========");
    quor_log(QUOR_LOG_LEVEL_INFO, "  event ignore time=%u", event.ignore_event_sec());
    read_conditions(settings, option, "  Trigger condition", attribute,
                    [&](TriggerCondition&& c) { event.add_trigger_condition(std::move(c)); });
    quor_log(QUOR_LOG_LEVEL_INFO, "========================");
}

}  // namespace corvantaquor::component::standard::event::ed
