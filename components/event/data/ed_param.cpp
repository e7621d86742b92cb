// The Event Data component's parameter: the ignore time and the conditions. Every key is first
// held against the type's table (condition/event_params.cpp); then the values are read as the
// Event Trigger reads its own. Other keys (basic_record_time among them) are ignored.
#include <nlohmann/json.hpp>

#include "condition_params.h"
#include "ed_context.h"
#include "quorcomp_json_text.h"
#include "quorcomp_param_tables.h"

namespace corvantaquor::component::standard::event::ed {

using nlohmann::json;

void read_parameter(const char* text, EventData& event, std::string& attribute) {
    json parameter = quorcomp::parse_json(text != nullptr ? text : "");
    check_parameter(parameter, quorcomp::params::tables::event_data());

    attribute = "event_ignore_time";
    event.set_ignore_event_sec(limit_of(parameter["event_ignore_time"]));

    attribute = "event_data.pattern_settings";
    const json& settings = parameter["event_data"]["pattern_settings"];
    if (!settings.is_array()) throw ParameterArrayError();

    attribute = "event_data.setting_option";
    const SettingOption option = setting_option_of(attribute, parameter["event_data"]["setting_option"]);

    quor_log(QUOR_LOG_LEVEL_INFO, "Configuration ==========");
    quor_log(QUOR_LOG_LEVEL_INFO, "  event ignore time=%u", event.ignore_event_sec());
    read_conditions(settings, option, "  Trigger condition", attribute,
                    [&](TriggerCondition&& c) { event.add_trigger_condition(std::move(c)); });
    quor_log(QUOR_LOG_LEVEL_INFO, "========================");
}

}  // namespace corvantaquor::component::standard::event::ed
