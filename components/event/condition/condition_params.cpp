/*
 * Reads trigger conditions out of parameter JSON and turns what goes wrong on the way into a log
 * line and a status error. The readers throw instead of returning codes, and one wrapper runs them
 * as a callback and maps each exception type it knows to a report and a false result. The
 * attribute string is shared by reference between wrapper and readers, so it has to name the
 * element being read before anything can throw. Conditions are built and checked one at a time and
 * handed to the caller's callback.
 */
#include "condition_params.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>

#include "component_utils.h"
#include "echo_text.h"
#include "event_status.h"
#include "quorcomp_params.h"
#include "quorcomp_start_list.h"
#include "quorframework.h"

namespace corvantaquor::component::standard::event {

using commons::util::ComponentUtils;
using nlohmann::json;

// The largest unsigned int doubles as the mark for a number out of range, so a configured
// 4294967295 cannot be told from a refused one.
unsigned int limit_of(const json& value) {
    constexpr unsigned int refused = std::numeric_limits<unsigned int>::max();
    switch (value.type()) {
    case json::value_t::boolean: return value.get<bool>() ? 1u : 0u;
    case json::value_t::number_unsigned: {
        const uint64_t v = value.get<uint64_t>();
        // Compared in 64 bits before narrowing: 4294967296 would otherwise wrap to 0 and pass as a
        // valid limit.
        return v > refused ? refused : static_cast<unsigned int>(v);
    }
    case json::value_t::number_integer: {
        const int64_t v = value.get<int64_t>();
        return v < 0 || v > static_cast<int64_t>(refused) ? refused : static_cast<unsigned int>(v);
    }
    case json::value_t::number_float: {
        // Truncation comes before the range test, so 2.9 gives 2 and -0.5 gives 0, while -1.0 is
        // refused. The negated test also refuses NaN, for which both comparisons are false.
        const double v = std::trunc(value.get<double>());
        return !(v >= 0.0 && v <= static_cast<double>(refused)) ? refused : static_cast<unsigned int>(v);
    }
    default: return value.get<unsigned int>();  // throws the type error
    }
}

namespace {

// A parse error is reported without an attribute, a format error with one.
constexpr int PARAMETER_PARSE_ERROR = 1;
constexpr int PARAMETER_FORMAT_ERROR = 2;
// The JSON library's id of out_of_range for a number it cannot hold while parsing.
constexpr int NUMBER_OVERFLOW_PARSING = 406;

void formatError(QUOR_STATUS status, const std::string& attribute, const char* why) {
    quor_log(QUOR_LOG_LEVEL_ERROR, "configuration is invalid(attribute='%s'):%s", attribute.c_str(), why);
    add_text_error(status, PARAMETER_FORMAT_ERROR, attribute.c_str());
}

void logCondition(int level, const char* title, const TriggerCondition& condition) {
    quor_log(level, "%s", title);
    quor_log(level, "    setting option=%s", ComponentUtils::option_to_string(condition.setting_option));
    quor_log(level, "    source name=%s", quor::core::cutForEcho(condition.source_name).c_str());
    quor_log(level, "    data name=%s", quor::core::cutForEcho(condition.data_name).c_str());
    quor_log(level, "    trigger name=%s", quor::core::cutForEcho(condition.trigger_name).c_str());
    quor_log(level, "    type=%s", TriggerCondition::type_to_string(condition.type));
    quor_log(level, "    condition=%s", quor::core::cutForEcho(condition.expression).c_str());
}

}  // namespace

void check_parameter(const json& parameter, quorcomp::params::Table table) {
    if (auto fault = quorcomp::params::check(parameter, table)) {
        // The fault's text has to start with its path and two separator characters; for the path
        // "a.b" the message begins at index 5.
        const std::string line = fault->text();
        throw ParameterValueError(fault->path, fault->value, line.substr(fault->path.size() + 2));  // after "<path>: "
    }
}

SettingOption setting_option_of(const std::string& attribute, const json& value) {
    // Read outside the try, so a value that is not a string leaves as the JSON type error, not as
    // a bad option.
    const std::string text = value.get<std::string>();
    try {
        return ComponentUtils::string_to_option(text);
    } catch (const std::invalid_argument&) {
        throw ParameterValueError(attribute, quorcomp::params::cut_for_status(text),
                                  "must be \"regexp\" or \"reception\" (any letter case), not " + quor::core::cutForEcho(text));
    }
}

// The JSON subclasses must be caught before their base json::exception, or its handler would
// report them all as a missing attribute. Exception types not listed here pass through to the
// caller.
bool read_reporting_failures(QUOR_STATUS status, std::string& attribute, const std::function<bool()>& read) {
    try {
        return read();
    } catch (const ParameterValueError& e) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "configuration is invalid(attribute='%s'):%s", e.attribute.c_str(), e.what());
        add_text_error(status, PARAMETER_FORMAT_ERROR, e.attribute.c_str(), e.value.c_str());
    } catch (const ParameterArrayError& e) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "configuration is invalid (attribute='%s'): %s", attribute.c_str(), e.what());
        add_text_error(status, PARAMETER_FORMAT_ERROR, attribute.c_str());
    } catch (const nlohmann::json::parse_error& e) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "parameter parse error:%s", e.what());
        add_text_error(status, PARAMETER_PARSE_ERROR);
    } catch (const nlohmann::json::out_of_range& e) {
        // A number past a double's range ("1e999") stops the parsing itself: the text cannot
        // be read at all, so no attribute is at fault. Every other out_of_range is a member
        // looked up and missing.
        if (e.id == NUMBER_OVERFLOW_PARSING) {
            quor_log(QUOR_LOG_LEVEL_ERROR, "parameter parse error:%s", e.what());
            add_text_error(status, PARAMETER_PARSE_ERROR);
        } else {
            formatError(status, attribute, "attribute not found");
        }
    } catch (const nlohmann::json::type_error& e) {
        formatError(status, attribute, e.what());
    } catch (const nlohmann::json::exception&) {
        formatError(status, attribute, "attribute not found");
    } catch (const std::invalid_argument& e) {
        formatError(status, attribute, e.what());
    } catch (const std::range_error& e) {
        formatError(status, attribute, e.what());
    } catch (const ExpressionQuoteError& e) {
        formatError(status, attribute, e.what());
    } catch (const std::regex_error&) {
        // Reported by the set-up pass.
    }
    return false;
}

// An exception ends the loop with the earlier conditions already handed to add, so the caller must
// be ready for a partial list. An empty array adds nothing.
void read_conditions(const json& settings, SettingOption option, const char* title, std::string& attribute,
                     const std::function<void(TriggerCondition&&)>& add) {
    quorcomp::StartList listed("conditions");
    for (const json& setting : settings) {
        TriggerCondition condition = make_trigger_condition(attribute, setting, option);
        (void)trigger_window_options(condition);
        check_condition_expression(attribute, condition);
        // Logged before the move below, which may leave the condition's strings empty.
        logCondition(listed.next(), title, condition);
        add(std::move(condition));
    }
    listed.close();
}

}  // namespace corvantaquor::component::standard::event
