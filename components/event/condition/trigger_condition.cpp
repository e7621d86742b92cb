/*
 * Turns one JSON pattern setting into a TriggerCondition, checks it and builds the option string
 * for its engine window. make_trigger_condition only reads the texts and bounds the trigger name,
 * so an expression that does not compile or a bad pattern passes it and is caught by the two check
 * functions, which the caller runs on the result. trigger_window_options then quotes the
 * expression for the engine. Refusals leave as exceptions, and the attribute and failing strings
 * tell the caller what was being read or checked.
 */
#include "trigger_condition.h"

#include <eci_exp.h>
#include <sdts_db.h>

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <nlohmann/json.hpp>
#include <vector>

#include "quorcomp_params.h"

namespace corvantaquor::component::standard::event {

// The two limits live in separate headers; changing only one of them stops the build here.
static_assert(WINDOW_EXPRESSION_MAX == quorcomp::params::WINDOW_EXPRESSION_MAX_BYTES,
              "the parameter table bounds trigger.expression by what a window carries");

namespace {

// Filled once under call_once and only read afterwards, so callers on several threads can share
// the reference without a lock. Keys must be lower case, because the lookup lowers its text first.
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

// The capitalised names can be read back: string_to_condition_type lowers "Raise" to "raise" and
// finds it.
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
    // The cast to unsigned char matters for bytes above 127: a negative char passed to tolower is
    // undefined behaviour.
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
    // Counts bytes, not characters: 240 pass, 241 are refused. With "et0-" and two dashes, a name
    // of 240 makes 246 bytes, leaving 9 for source and data, so window_name_fits still measures
    // the whole name later.
    if (condition.trigger_name.size() > TriggerCondition::MAX_TRIGGER_NAME_BYTES)
        throw ParameterValueError(attribute, quorcomp::params::cut_for_status(condition.trigger_name),
                                  "must have at most " + std::to_string(TriggerCondition::MAX_TRIGGER_NAME_BYTES) +
                                      " bytes (it is part of every window name, which holds 255), not " +
                                      std::to_string(condition.trigger_name.size()));

    attribute = "trigger.condition_type";
    const std::string type = trigger.at("condition_type").get<std::string>();
    try {
        condition.type = TriggerCondition::string_to_condition_type(type);
    } catch (const std::invalid_argument&) {
        throw ParameterValueError(attribute, quorcomp::params::cut_for_status(type),
                                  "must be one of \"true\", \"false\", \"raise\", \"fall\", \"anytime\" "
                                  "(any letter case), not " + quor::core::cutForEcho(type));
    }

    attribute = "trigger.expression";
    // Required for "anytime" too: a missing key throws although that type never uses the text. On
    // return attribute still names this path, which read_conditions relies on when the option
    // string fails.
    condition.expression = trigger.at("expression").get<std::string>();

    condition.setting_option = option;
    return condition;
}

void check_condition_expression(const std::string& attribute, const TriggerCondition& condition) {
    if (condition.type == TriggerType::anytime) return;
    const std::string& text = condition.expression;
    auto refuse = [&](const std::string& why) {
        throw ParameterValueError(attribute, quorcomp::params::cut_for_status(text),
                                  why + ", not " + quor::core::cutForEcho(text));
    };
    eci_exp_t* compiled = eci_exp_create(text.c_str());
    // refuse always throws, so the code below never sees a null expression.
    if (compiled == nullptr) refuse("must be a condition of the expression language over $VALUE that compiles");
    const bool is_condition = eci_exp_get_type(compiled) == 1;
    std::string unknown;
    eci_exp_var_iter_t it = eci_exp_var_iterator(compiled);
    for (const eci_exp_var_t* v; unknown.empty() && (v = eci_exp_var_iter_next(&it)) != nullptr;) {
        // Global variables are the engine's own; a window reads only the value and the previous one.
        if (v->name == nullptr || (v->vflags & ECI_EXP_VF_ASSIGN) != 0) continue;
        const bool known = strcasecmp(v->name, "$VALUE") == 0 || strcasecmp(v->name, "$PVALUE") == 0;
        // Conditions watch scalar columns only: element 0 is the value itself.
        const bool element = (v->val.flags & ECI_EXP_F_ELEM) != 0;
        // The first offender ends the loop. $VALUE[0] passes, $PVALUE[2] is reported with its
        // index and $FOO by name alone. The text is copied, so it outlives the compiled
        // expression.
        if (!known || (element && v->aidx != 0))
            unknown = element ? std::string(v->name) + "[" + std::to_string(v->aidx) + "]" : v->name;
    }
    // Released before the refusals below, since either of them throws and would leak it.
    eci_exp_destroy(compiled);
    if (!is_condition) refuse("must be a condition (true or false) rather than a value");
    if (!unknown.empty()) refuse("must name no variable but $VALUE, $PVALUE and global variables (" + unknown + ")");
}

void check_condition_patterns(const TriggerCondition& condition, std::string& failing) {
    // This return leaves failing as the caller passed it; only a completed check clears it.
    if (condition.setting_option != SettingOption::regexp) return;
    for (const std::string* pattern : {&condition.source_name, &condition.data_name}) {
        // Set before the check, so that it already holds the pattern when check_pattern throws.
        failing = *pattern;
        commons::util::ComponentUtils::check_pattern(*pattern);
    }
    failing.clear();
}

std::string trigger_window_options(const TriggerCondition& condition) {
    if (condition.type == TriggerType::anytime) return "NCF_CBFLG=a";
    const std::string& expression = condition.expression;
    // A NUL would end the option string inside the expression: the engine would judge a prefix.
    if (expression.find('\0') != std::string::npos) throw ExpressionQuoteError("expression holds a NUL character");
    // Measured before quoting: 1023 bytes pass, 1024 are refused.
    if (expression.size() > WINDOW_EXPRESSION_MAX) throw ExpressionQuoteError("expression is too long");
    // Three spare bytes hold a quote on each side and the closing NUL: "$VALUE > 5" has 10 bytes
    // and gets a buffer of 13.
    std::vector<char> quoted(expression.size() + 3);
    if (sdts_quote_value(expression.c_str(), quoted.data(), quoted.size()) < 0)
        throw ExpressionQuoteError("expression cannot be quoted");
    return std::string("NCF_COND=") + quoted.data() + ";NCF_CBFLG=a";
}

}  // namespace corvantaquor::component::standard::event
