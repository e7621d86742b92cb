// Regular expressions written by clients (name patterns of settings, filters and requests).
//
// Every such pattern is compiled here and nowhere else: ECMAScript grammar on libstdc++'s
// non-backtracking matcher, so matching time grows with pattern size times subject length and
// never exponentially, and a pattern text of more than CLIENT_REGEX_MAX_LENGTH bytes is refused
// before the compiler, whose recursion and state count grow with the text, sees it.
//
// Header only: the components' data-source matching compiles its patterns the same way without
// linking the core.
#pragma once

#include <cctype>
#include <cstddef>
#include <locale>
#include <regex>
#include <string>

namespace quor::core::utils {

inline constexpr std::size_t CLIENT_REGEX_MAX_LENGTH = 1024;

namespace client_regex_detail {

inline constexpr std::size_t MAX_COUNT_DIGITS = 9;  // fits an int with room to spare

inline bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The library's compiler adds up the digits of a back-reference and of a repetition count in a
// long without checking for overflow (undefined behaviour, found by fuzzing). Those numbers are
// looked at here first: a back-reference, which this matcher cannot run, is refused as the
// compiler refuses it, and a count of more digits than an int holds as an automaton too large,
// as any count too large to build is.
inline void refuseUncheckedNumbers(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            if (i + 1 < text.size() && isDigit(text[i + 1]))
                throw std::regex_error(std::regex_constants::error_complexity);
            ++i;  // the escaped character is never special here
            continue;
        }
        if (text[i] != '{') continue;
        // "{n}", "{n,}" or "{n,m}": the digit runs straight after "{" and after ",".
        for (std::size_t j = i + 1;; ++j) {
            std::size_t digits = 0;
            while (j < text.size() && isDigit(text[j])) ++digits, ++j;
            if (digits > MAX_COUNT_DIGITS) throw std::regex_error(std::regex_constants::error_space);
            if (j >= text.size() || text[j] != ',') break;
        }
    }
}

}  // namespace client_regex_detail

// libstdc++'s pattern scanner narrows every pattern character through the locale's
// std::ctype<char>, whose narrow() fills a 256-entry cache on first use of each character
// without a lock: two threads compiling their first patterns at once write the same entries
// together, a data race (of equal values) that the thread sanitizer rightly reports. The cache
// is filled here once, under the guard of a static, before any pattern is compiled, so that
// compiles only ever read it. Every std::regex of ours is compiled after a call to it, the
// fixed patterns of the code too. The scanner narrows with the defaults '\0' and ' '.
inline void fillNarrowCache() {
    static const bool filled = [] {
        const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
        for (int c = 0; c < 256; ++c) {
            ctype.narrow(static_cast<char>(c), '\0');
            ctype.narrow(static_cast<char>(c), ' ');
        }
        ctype.widen('_');
        return true;
    }();
    (void)filled;
}

// Throws std::regex_error: error_complexity for a text that is too long or holds a
// back-reference (which the non-backtracking matcher cannot run), error_space for a pattern
// whose automaton would grow too large (a repetition count of more than nine digits included),
// the compiler's own code for a text that does not parse.
inline std::regex compileClientRegex(const std::string& text) {
    if (text.size() > CLIENT_REGEX_MAX_LENGTH)
        throw std::regex_error(std::regex_constants::error_complexity);
    client_regex_detail::refuseUncheckedNumbers(text);
    fillNarrowCache();
    return std::regex(text, std::regex_constants::ECMAScript | std::regex_constants::__polynomial);
}

}  // namespace quor::core::utils
