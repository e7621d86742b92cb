// Reading the parts of an event component's parameter that both event components share: the
// limits in seconds and the lists of pattern settings.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "trigger_condition.h"

namespace corvantaquor::component::standard::event {

// A limit as an unsigned 32-bit number: booleans count 0 and 1, fractions are cut toward zero.
// Values below 0 or beyond 32 bits become the largest value, which the setters refuse with
// their range error; other JSON types throw the library's type error.
unsigned int limit_of(const nlohmann::json& value);

// Reads the pattern settings in order, logging each condition under title and handing it to
// add. Each condition's window option string is built once here, so that an expression the
// engine could not be given whole fails the parameter, under the attribute
// make_trigger_condition left at "trigger.expression".
void read_conditions(const nlohmann::json& settings, SettingOption option, const char* title, std::string& attribute,
                     const std::function<void(TriggerCondition&&)>& add);

}  // namespace corvantaquor::component::standard::event
