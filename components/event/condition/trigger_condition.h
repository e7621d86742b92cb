// Trigger conditions, shared by the event components: which in-port data a trigger watches (a
// source component and a data name, as patterns or exact names), how the engine's verdict on
// each value fires it (the trigger type), and the expression the engine judges.
//
// The engine evaluates the expression in a real-time window the component sets on the source
// column; the component only sees, value by value, the result of that evaluation. This module
// reads one pattern setting of a component parameter, builds the window's option string and
// applies the firing rule to each delivered result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "component_utils.h"

namespace corvantaquor::component::standard::event {

using commons::util::SettingOption;

enum class TriggerType : int32_t {
    true_ = 0,
    false_ = 1,
    raise = 2,
    fall = 3,
    anytime = 4,
};

// One trigger. Texts are kept exactly as read: no trimming, no change of case.
struct TriggerCondition {
    std::string source_name;  // target[0].source_name
    std::string data_name;    // target[0].data_name
    // A window name, "et<k>-<trigger_name>-<source>-<data>" (Event Data "ed..."), holds at most
    // MAX_WINDOW_NAME_BYTES: a longer trigger name could never make one. The source and data names
    // count too, so a name is measured again when its window is set up.
    static constexpr size_t MAX_WINDOW_NAME_BYTES = 255;
    static constexpr size_t MAX_TRIGGER_NAME_BYTES = 240;
    std::string trigger_name; // trigger.trigger_name; part of every window name made for it
    TriggerType type = TriggerType::true_;
    std::string expression;   // trigger.expression, in the engine's expression language
    SettingOption setting_option = SettingOption::regexp;

    // "True", "False", "Raise", "Fall"; "Anytime" for every other value. A constant text.
    static const char* type_to_string(const TriggerType& type);
    // The parameter text in any case ("raise", "RAISE"), looked up without trimming; any other
    // text throws std::invalid_argument "Invalid condition_type string".
    static TriggerType string_to_condition_type(const std::string& text);
};

// A value the reader refuses: the event components report it as PARAMETER_FORMAT_ERROR with the
// attribute and the value, and log what the attribute allows (the exception's text). The value
// goes into the status as given: whoever throws cuts a client's text first (cut_for_status).
class ParameterValueError : public std::invalid_argument {
public:
    ParameterValueError(std::string attribute_, std::string value_, const std::string& why)
        : std::invalid_argument(why), attribute(std::move(attribute_)), value(std::move(value_)) {}
    std::string attribute;
    std::string value;
};

// Reads one element of a "pattern_settings" array. Before each read, attribute is set to the
// path being read ("target", "target[0].source_name", ... "trigger.expression"), so that a
// caller catching a failure can name it. Failures leave by exception and make no record:
// nlohmann::json::out_of_range for a missing key or an empty target array, type_error for a
// value of the wrong JSON type, ParameterValueError for an unknown condition type.
TriggerCondition make_trigger_condition(std::string& attribute, const nlohmann::json& setting, SettingOption option);

// Refuses, as ParameterValueError under attribute, an expression that no window on any column
// could judge: one that does not compile, is a value rather than a condition, or names a
// variable other than $VALUE, $PVALUE (the value, $VALUE[0] included) and the engine's global
// variables. A condition that refused would otherwise fail every insert into the column it
// watches, or leave the condition without any window. Anytime conditions are not judged.
void check_condition_expression(const std::string& attribute, const TriggerCondition& condition);

// Compiles the source and data name of a "regexp" condition as its matching will (exact names
// are not patterns): std::regex_error for the first that does not compile, with that pattern in
// failing. So that a pattern is refused at start whether or not any column is there to match.
void check_condition_patterns(const TriggerCondition& condition, std::string& failing);

// The expression cannot travel inside a window option string unchanged: it holds a NUL, holds
// all three quoting characters of the engine's option syntax, or is longer than the engine's
// option reader keeps (WINDOW_EXPRESSION_MAX).
class ExpressionQuoteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The engine's option reader keeps values of up to this many bytes; a longer expression would
// be cut, and a cut expression judges something else.
inline constexpr std::size_t WINDOW_EXPRESSION_MAX = 1023;

// The option string of the engine window (kind 1) a condition is set as: "NCF_CBFLG=a" for an
// anytime condition (no expression; the callback gets every value with result 0); otherwise
// "NCF_COND=" + the expression quoted by the engine's own quoting helper + ";NCF_CBFLG=a", so
// that the only keys the engine reads are NCF_COND, holding the whole expression, and NCF_CBFLG.
// Throws ExpressionQuoteError when the expression cannot be carried whole.
std::string trigger_window_options(const TriggerCondition& condition);

// The firing rule: the result the engine delivered for this value, v, and for the previous
// value of the same window, previous (0 before the first). Results other than 0 and 1 (not
// evaluated) fire only anytime conditions and are "not 1" for raise and fall.
inline bool trigger_fires(TriggerType type, int32_t previous, int32_t v) {
    switch (type) {
    case TriggerType::true_: return v == 1;
    case TriggerType::false_: return v == 0;
    case TriggerType::raise: return previous != 1 && v == 1;
    case TriggerType::fall: return previous == 1 && v == 0;
    case TriggerType::anytime: return true;
    }
    return false;
}

// Whether a window with a condition can be set on an in-column of this data type: codes 1 to 12
// (boolean, the integer types, float, double, timestamp), scalar (array size 0 or 1).
inline bool condition_data_type_usable(uint8_t type_code, uint8_t array_size) {
    return type_code >= 1 && type_code <= 12 && array_size <= 1;
}

}  // namespace corvantaquor::component::standard::event
