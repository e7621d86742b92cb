// libquorcomp-component_utils: which in-port data sources a component setting refers to.
//
// A setting names its sources by a component pattern and a data pattern and says through its
// "setting option" whether they are exact names ("reception") or full-match regular
// expressions in ECMAScript syntax ("regexp").
#pragma once

#include <string>

namespace corvantaquor::component::standard::commons::util {

enum class SettingOption : int {
    regexp = 0,
    reception = 1,
};

// The only names the library exports.
class __attribute__((visibility("default"))) ComponentUtils {
public:
    ComponentUtils() = delete;

    // "reception" for 1, "regexp" for every other value; a constant text.
    static const char* option_to_string(const SettingOption& option);

    // "regexp" or "reception" in any mix of case; any other text throws std::invalid_argument
    // "Invalid setting_option string".
    static SettingOption string_to_option(const std::string& text);

    // With "reception" (any value but 0): both names equal their patterns byte for byte, and
    // work is not touched. With "regexp": component_pattern must match the whole of
    // component_name, then data_pattern the whole of data_name; work holds the pattern
    // examined last, so after a std::regex_error (which passes to the caller) it names the
    // pattern that did not compile. Patterns are compiled on every call with the core's rules
    // for patterns from outside: no back-tracking, at most 1024 bytes.
    static bool is_match_data_source(const SettingOption& option, const std::string& component_pattern,
                                     const std::string& data_pattern, const std::string& component_name,
                                     const std::string& data_name, std::string& work);

    // Compiles the pattern as is_match_data_source does with "regexp": std::regex_error when it
    // does not compile or the core's rules refuse it. For a check at start, before any name.
    static void check_pattern(const std::string& pattern);
};

}  // namespace corvantaquor::component::standard::commons::util
