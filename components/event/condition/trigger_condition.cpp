#include "trigger_condition.h"

#include <sdts_db.h>

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace corvantaquor::component::standard::event {

namespace {

const std::map<std::string, TriggerType>& conditionTypeTable() {
    static std::once_flag built;
    static std::map<std::string, TriggerType> table;
    std::call_once(built, [] {
        table = {{"true", TriggerType::true_},
                 {"false", TriggerType::false_},
                 {"raise", TriggerType::raise},
                 {"fall", TriggerType::fall},
                 {"anytime", TriggerType::anytime}};
    });
    return table;
}

}  // namespace

const char* TriggerCondition::type_to_string(const TriggerType& type) {
    switch (type) {
    case TriggerType::true_: return "True";
    case TriggerType::false_: return "False";
    case TriggerType::raise: return "Raise";
    case TriggerType::fall: return "Fall";
    default: return "Anytime";
    }
}

TriggerType TriggerCondition::string_to_condition_type(const std::string& text) {
    std::string lowered(text);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto& table = conditionTypeTable();
    const auto found = table.find(lowered);
    if (found == table.end()) throw std::invalid_argument("Invalid condition_type string");
    return found->second;
}

TriggerCondition make_trigger_condition(std::string& attribute, const nlohmann::json& setting, SettingOption option) {
    TriggerCondition condition;
    attribute = "target";
    // Read in place: a copy of a deeply nested value would recurse once per level.
    const nlohmann::json& target = setting.at("target");

    attribute = "target[0].source_name";
    condition.source_name = target.at(0).at("source_name").get<std::string>();

    attribute = "target[0].data_name";
    condition.data_name = target.at(0).at("data_name").get<std::string>();

    attribute = "trigger.trigger_name";
    const nlohmann::json& trigger = setting.at("trigger");
    condition.trigger_name = trigger.at("trigger_name").get<std::string>();

    attribute = "trigger.condition_type";
    condition.type = TriggerCondition::string_to_condition_type(trigger.at("condition_type").get<std::string>());

    attribute = "trigger.expression";
    condition.expression = trigger.at("expression").get<std::string>();

    condition.setting_option = option;
    return condition;
}

std::string trigger_window_options(const TriggerCondition& condition) {
    if (condition.type == TriggerType::anytime) return "NCF_CBFLG=a";
    const std::string& expression = condition.expression;
    // A NUL would end the option string inside the expression: the engine would judge a prefix.
    if (expression.find('\0') != std::string::npos) throw ExpressionQuoteError("expression holds a NUL character");
    if (expression.size() > WINDOW_EXPRESSION_MAX) throw ExpressionQuoteError("expression is too long");
    std::vector<char> quoted(expression.size() + 3);
    if (sdts_quote_value(expression.c_str(), quoted.data(), quoted.size()) < 0)
        throw ExpressionQuoteError("expression cannot be quoted");
    return std::string("NCF_COND=") + quoted.data() + ";NCF_CBFLG=a";
}

}  // namespace corvantaquor::component::standard::event
