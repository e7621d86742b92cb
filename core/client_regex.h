// Regular expressions written by clients (name patterns of settings, filters and requests).
//
// Every such pattern is compiled here and nowhere else: ECMAScript grammar on libstdc++'s
// non-backtracking matcher, so matching time grows with pattern size times subject length and
// never exponentially, and a pattern text of more than CLIENT_REGEX_MAX_LENGTH bytes is refused
// before the compiler, whose recursion and state count grow with the text, sees it.
#pragma once

#include <cstddef>
#include <regex>
#include <string>

namespace quor::core::utils {

inline constexpr std::size_t CLIENT_REGEX_MAX_LENGTH = 1024;

// Throws std::regex_error: error_complexity for a text that is too long or holds a
// back-reference (which the non-backtracking matcher cannot run), error_space for a pattern
// whose automaton would grow too large (a repetition count of more than nine digits included),
// the compiler's own code for a text that does not parse.
std::regex compileClientRegex(const std::string& text);

}  // namespace quor::core::utils
