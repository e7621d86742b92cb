/*
 * Turns a client's pattern text into a std::regex, bounding its length first.
 */
#include "client_regex.h"

namespace quor::core::utils {

std::regex compileClientRegex(const std::string& text) {
    // A text of exactly 1024 bytes still compiles; 1025 throws.
    if (text.size() > CLIENT_REGEX_MAX_LENGTH)
        throw std::regex_error(std::regex_constants::error_complexity);
    return std::regex(text, std::regex_constants::ECMAScript | std::regex_constants::__polynomial);
}

}  // namespace quor::core::utils
