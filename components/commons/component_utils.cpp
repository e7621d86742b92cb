/*
 * Matches a component name and data name against a setting's two patterns, and converts the
 * setting's option to and from text. Matching and the advance check compile through the same
 * function, so both apply the same pattern rules. No compiled pattern is kept between calls; the
 * only lasting state is a constant name table.
 */
#include "component_utils.h"

#include <cctype>
#include <map>
#include <regex>
#include <stdexcept>

#include "client_regex.h"

namespace corvantaquor::component::standard::commons::util {

namespace {

const std::map<std::string, SettingOption>& optionTable() {
    // Built on the first call. Keys must be lower case, because string_to_option lowers its text
    // before the lookup.
    static const std::map<std::string, SettingOption> table{
        {"regexp", SettingOption::regexp},
        {"reception", SettingOption::reception},
    };
    return table;
}

// A pattern from a parameter must neither run for exponential time nor overflow the stack of
// the compiler: it goes through the same rules as every pattern the core takes from outside.
bool fullMatch(const std::string& pattern, const std::string& name) {
    return std::regex_match(name, quor::core::utils::compileClientRegex(pattern));
}

}  // namespace

const char* ComponentUtils::option_to_string(const SettingOption& option) {
    return option == SettingOption::reception ? "reception" : "regexp";
}

SettingOption ComponentUtils::string_to_option(const std::string& text) {
    std::string lowered(text);
    // The unsigned char cast matters: tolower is undefined for negative char values other than
    // EOF.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto& table = optionTable();
    const auto found = table.find(lowered);
    if (found == table.end()) throw std::invalid_argument("Invalid setting_option string");
    return found->second;
}

bool ComponentUtils::is_match_data_source(const SettingOption& option, const std::string& component_pattern,
                                          const std::string& data_pattern, const std::string& component_name,
                                          const std::string& data_name, std::string& work) {
    if (option != SettingOption::regexp)
        return component_name == component_pattern && data_name == data_pattern;
    // Set before compiling, so the pattern is already in work if that throws. A component mismatch
    // returns before data_pattern is compiled: with "a.*" and "(", name "b" gives false, while
    // "ab" goes on to compile "(".
    work = component_pattern;
    if (!fullMatch(work, component_name)) return false;
    work = data_pattern;
    return fullMatch(work, data_name);
}

void ComponentUtils::check_pattern(const std::string& pattern) { (void)quor::core::utils::compileClientRegex(pattern); }

}  // namespace corvantaquor::component::standard::commons::util
