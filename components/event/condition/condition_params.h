// Reading the parts of an event component's parameter that both event components share: the
// limits in seconds and the lists of pattern settings.
#pragma once

#include <functional>
#include <stdexcept>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "quorcomp_params.h"
#include "quorframework.h"
#include "trigger_condition.h"

namespace corvantaquor::component::standard::event {

// A list of pattern settings is missing or not an array.
class ParameterArrayError : public std::runtime_error {
public:
    ParameterArrayError() : std::runtime_error("required item for array type") {}
};

// Refuses the first key of table that parameter breaks (its type, range or absence) as a
// ParameterValueError naming the key's place.
void check_parameter(const nlohmann::json& parameter, quorcomp::params::Table table);

// The setting option of a list of conditions, in any letter case; another text is refused.
SettingOption setting_option_of(const std::string& attribute, const nlohmann::json& value);

// Runs read, which reads a parameter and sets up what it asks for, and reports its failure as
// the event components' premain does: one status error naming attribute (PARAMETER_PARSE_ERROR
// for a syntax error, PARAMETER_FORMAT_ERROR for the rest) and one log line. A regular
// expression error has been reported where it arose. False after a failure, or when read
// returned false (having reported its own failure).
bool read_reporting_failures(QUOR_STATUS status, std::string& attribute, const std::function<bool()>& read);

// A limit as an unsigned 32-bit number: booleans count 0 and 1, fractions are cut toward zero.
// Values below 0 or beyond 32 bits become the largest value, which the setters refuse with
// their range error; other JSON types throw the library's type error.
unsigned int limit_of(const nlohmann::json& value);

// Reads the pattern settings in order, logging each condition under title and handing it to
// add. Each condition's window option string is built and its expression compiled once here, so
// that an expression the engine could not be given whole, or would refuse for every column, fails
// the parameter under the attribute make_trigger_condition left at "trigger.expression".
void read_conditions(const nlohmann::json& settings, SettingOption option, const char* title, std::string& attribute,
                     const std::function<void(TriggerCondition&&)>& add);

}  // namespace corvantaquor::component::standard::event
