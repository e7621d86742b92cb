// Data-source matching with patterns and names from parameters.
//
// Input: the component pattern, data pattern, component name and data name separated by NUL
// bytes (missing ones are empty); the first byte's low bit picks the option. The match must
// either answer or throw std::regex_error with work naming a pattern, in bounded time; with
// "reception" it must be plain equality.
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "component_utils.h"
#include "fuzz_check.h"

using corvantaquor::component::standard::commons::util::ComponentUtils;
using corvantaquor::component::standard::commons::util::SettingOption;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const SettingOption option = (data[0] & 1) != 0 ? SettingOption::reception : SettingOption::regexp;
    std::vector<std::string> parts(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0 && parts.size() < 4) {
            parts.emplace_back();
            continue;
        }
        parts.back().push_back(static_cast<char>(data[i]));
    }
    parts.resize(4);
    std::string work = "\x01unset";
    try {
        const bool matched =
            ComponentUtils::is_match_data_source(option, parts[0], parts[1], parts[2], parts[3], work);
        if (option == SettingOption::reception) {
            FUZZ_CHECK(matched == (parts[0] == parts[2] && parts[1] == parts[3]));
            FUZZ_CHECK(work == "\x01unset");
        } else {
            FUZZ_CHECK(work == parts[0] || work == parts[1]);
            if (matched) FUZZ_CHECK(work == parts[1]);
        }
    } catch (const std::regex_error&) {
        FUZZ_CHECK(option == SettingOption::regexp);
        FUZZ_CHECK(work == parts[0] || work == parts[1]);
    }
    return 0;
}
