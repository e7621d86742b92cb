// Regular expressions written by clients (name patterns of settings, filters and requests).
//
// Every such pattern is compiled here and nowhere else: ECMAScript grammar on libstdc++'s
// non-backtracking matcher, so matching time grows with the automaton's size times subject length
// and never exponentially. What the compiler is handed is bounded first:
//   - the text: at most CLIENT_REGEX_MAX_LENGTH bytes;
//   - the automaton: a counted repetition copies its operand once per count ("(?:a?){9000}",
//     13 bytes, builds 36,000 states, and matching 42 letters against it took 1.7 s and
//     527 MB), so the states the pattern would build, counts multiplied through their nesting,
//     are estimated from the text and at most CLIENT_REGEX_MAX_STATES are allowed;
//   - the nesting of groups: at most CLIENT_REGEX_MAX_NESTING, since the compiler recurses
//     through several frames per level.
//
// Header only: the components' data-source matching compiles its patterns the same way without
// linking the core.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <locale>
#include <regex>
#include <string>
#include <vector>

namespace quor::core::utils {

inline constexpr std::size_t CLIENT_REGEX_MAX_LENGTH = 1024;
// Above what any text within the length limit builds without counted repetitions, and far
// below the library's own limit of 100,000, at which matching already takes seconds: the
// largest automaton allowed matches a 256-byte name within milliseconds.
inline constexpr std::size_t CLIENT_REGEX_MAX_STATES = 2048;
inline constexpr std::size_t CLIENT_REGEX_MAX_NESTING = 32;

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

// The states the library's compiler builds for the text, as an upper estimate, and the deepest
// nesting of groups; the estimate stops growing once it passes the limit. Per group level:
// `done` holds the states of the finished terms, `last` those of the term a quantifier would
// apply to. An atom (a character, an escape, a class, ".", "^", "$") costs 1, a quantifier or
// an alternative adds 1, a group adds 2 around its content, and "{n}", "{n,m}", "{n,}" copy
// their term n, m or n + 1 times, as the compiler does.
struct ClientRegexCost {
    std::size_t states = 0;
    std::size_t nesting = 0;
};

inline constexpr std::size_t COST_CAP = CLIENT_REGEX_MAX_STATES + 1;

inline ClientRegexCost estimateCost(const std::string& text) {
    auto add = [](std::size_t a, std::size_t b) { return std::min(COST_CAP, a + b); };
    auto times = [](std::size_t a, std::uint64_t n) -> std::size_t {
        return a == 0 || n == 0 ? 0 : (n >= COST_CAP || a * n >= COST_CAP ? COST_CAP : static_cast<std::size_t>(a * n));
    };
    struct Level {
        std::size_t done = 0;
        std::size_t last = 0;
    };
    std::vector<Level> levels(1);
    ClientRegexCost cost;
    auto atom = [&](std::size_t states) {
        Level& level = levels.back();
        level.done = add(level.done, level.last);
        level.last = states;
    };
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        switch (c) {
        case '\\':
            ++i;  // the escaped character is one atom; the rest of \x41 or \u0041 count as more
            atom(1);
            break;
        case '[':
            // A class is one atom whatever it holds; "]" right after "[" or "[^" closes it.
            for (++i; i < n && text[i] != ']'; ++i)
                if (text[i] == '\\') ++i;
            atom(1);
            break;
        case '(':
            if (i + 1 < n && text[i + 1] == '?') i += 2;  // (?: (?= (?!
            levels.emplace_back();
            cost.nesting = std::max(cost.nesting, levels.size() - 1);
            break;
        case ')':
            if (levels.size() > 1) {
                Level inner = levels.back();
                levels.pop_back();
                atom(add(add(inner.done, inner.last), 2));
            }
            break;
        case '|':
            levels.back().done = add(add(levels.back().done, levels.back().last), 1);
            levels.back().last = 0;
            break;
        case '*':
        case '+':
        case '?':
            levels.back().last = add(levels.back().last, 1);
            break;
        case '{': {
            std::uint64_t low = 0, high = 0;
            std::size_t j = i + 1, digits = 0;
            for (; j < n && isDigit(text[j]) && digits < MAX_COUNT_DIGITS; ++j, ++digits) low = low * 10 + (text[j] - '0');
            if (digits == 0) {
                atom(1);  // no count: left to the compiler
                break;
            }
            high = low;
            if (j < n && text[j] == ',') {
                ++j;
                digits = 0;
                for (high = 0; j < n && isDigit(text[j]) && digits < MAX_COUNT_DIGITS; ++j, ++digits)
                    high = high * 10 + (text[j] - '0');
                if (digits == 0) high = low + 1;  // "{n,}": n copies and a loop
            }
            levels.back().last = times(levels.back().last, std::max(low, high));
            i = j;  // at the "}" (or where the compiler will object)
            break;
        }
        default:
            atom(1);
            break;
        }
    }
    while (levels.size() > 1) {  // unclosed groups: the compiler refuses them anyway
        Level inner = levels.back();
        levels.pop_back();
        atom(add(inner.done, inner.last));
    }
    cost.states = add(levels.back().done, levels.back().last);
    return cost;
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

// Throws std::regex_error: error_complexity for a text that is too long, holds a
// back-reference (which the non-backtracking matcher cannot run), would build more than
// CLIENT_REGEX_MAX_STATES states or nests groups deeper than CLIENT_REGEX_MAX_NESTING;
// error_space for a repetition count of more than nine digits (or any other automaton the
// library finds too large); the compiler's own code for a text that does not parse.
inline std::regex compileClientRegex(const std::string& text) {
    if (text.size() > CLIENT_REGEX_MAX_LENGTH)
        throw std::regex_error(std::regex_constants::error_complexity);
    client_regex_detail::refuseUncheckedNumbers(text);
    const client_regex_detail::ClientRegexCost cost = client_regex_detail::estimateCost(text);
    if (cost.states > CLIENT_REGEX_MAX_STATES || cost.nesting > CLIENT_REGEX_MAX_NESTING)
        throw std::regex_error(std::regex_constants::error_complexity);
    fillNarrowCache();
    return std::regex(text, std::regex_constants::ECMAScript | std::regex_constants::__polynomial);
}

}  // namespace quor::core::utils
