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
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "component_utils.h"
#include "et_context.h"

namespace corvantaquor::component::standard::event {

namespace {

using commons::util::ComponentUtils;
using nlohmann::json;

// A limit as an unsigned 32-bit number: booleans count 0 and 1, fractions are cut toward zero.
// Values below 0 or beyond 32 bits become the largest value, which the setters refuse with
// their range error; other JSON types throw the library's type error.
unsigned int limitOf(const json& value) {
    constexpr unsigned int refused = std::numeric_limits<unsigned int>::max();
    switch (value.type()) {
    case json::value_t::boolean: return value.get<bool>() ? 1u : 0u;
    case json::value_t::number_unsigned: {
        const uint64_t v = value.get<uint64_t>();
        return v > refused ? refused : static_cast<unsigned int>(v);
    }
    case json::value_t::number_integer: {
        const int64_t v = value.get<int64_t>();
        return v < 0 || v > static_cast<int64_t>(refused) ? refused : static_cast<unsigned int>(v);
    }
    case json::value_t::number_float: {
        const double v = std::trunc(value.get<double>());
        return !(v >= 0.0 && v <= static_cast<double>(refused)) ? refused : static_cast<unsigned int>(v);
    }
    default: return value.get<unsigned int>();  // throws the type error
    }
}

void logCondition(const char* title, const TriggerCondition& condition) {
    quor_log(QUOR_LOG_LEVEL_INFO, "%s", title);
    quor_log(QUOR_LOG_LEVEL_INFO, "    setting option=%s", ComponentUtils::option_to_string(condition.setting_option));
    quor_log(QUOR_LOG_LEVEL_INFO, "    source name=%s", condition.source_name.c_str());
    quor_log(QUOR_LOG_LEVEL_INFO, "    data name=%s", condition.data_name.c_str());
    quor_log(QUOR_LOG_LEVEL_INFO, "    trigger name=%s", condition.trigger_name.c_str());
    quor_log(QUOR_LOG_LEVEL_INFO, "    type=%s", TriggerCondition::type_to_string(condition.type));
    quor_log(QUOR_LOG_LEVEL_INFO, "    condition=%s", condition.expression.c_str());
}

// One pattern setting after another; each condition's option string is built once here, so
// that an expression the engine could not be given whole fails the parameter, under the
// attribute make_trigger_condition left at "trigger.expression".
template <typename Add>
void readConditions(const json& settings, SettingOption option, const char* title, std::string& attribute, Add add) {
    for (const json& setting : settings) {
        TriggerCondition condition = make_trigger_condition(attribute, setting, option);
        (void)trigger_window_options(condition);
        logCondition(title, condition);
        add(std::move(condition));
    }
}

}  // namespace

void read_parameter(const char* text, EventTrigger& event, std::string& attribute) {
    json parameter = json::parse(text != nullptr ? text : "");

    attribute = "event_ignore_time";
    event.set_ignore_event_sec(limitOf(parameter["event_ignore_time"]));

    attribute = "basic_record_time";
    const uint64_t minutes = limitOf(parameter["basic_record_time"]);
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

    readConditions(start, startOption, "  Start trigger condition", attribute,
                   [&](TriggerCondition&& c) { event.add_start_trigger_condition(std::move(c)); });

    attribute = "end_event.pattern_settings";
    const json& end = parameter["end_event"]["pattern_settings"];
    if (end.is_array()) {
        attribute = "end_event.setting_option";
        const SettingOption endOption =
            ComponentUtils::string_to_option(parameter["end_event"]["setting_option"].get<std::string>());
        readConditions(end, endOption, "  End trigger condition", attribute,
                       [&](TriggerCondition&& c) { event.add_stop_trigger_condition(std::move(c)); });
    } else {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "'%s' omitted", attribute.c_str());
    }
    quor_log(QUOR_LOG_LEVEL_INFO, "========================");
}

}  // namespace corvantaquor::component::standard::event
