// The one compiler of client regular expressions: ECMAScript on the non-backtracking matcher,
// with long texts and back-references refused.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <string>

#include "client_regex.h"

namespace quor::core::utils {
namespace {

TEST(ClientRegex, LengthLimit) {
    EXPECT_NO_THROW(compileClientRegex(std::string(CLIENT_REGEX_MAX_LENGTH, 'a')));
    try {
        compileClientRegex(std::string(CLIENT_REGEX_MAX_LENGTH + 1, 'a'));
        ADD_FAILURE() << "a text over the limit was compiled";
    } catch (const std::regex_error& e) {
        EXPECT_EQ(e.code(), std::regex_constants::error_complexity);
    }
}

TEST(ClientRegex, RefusedAndAcceptedTexts) {
    using namespace std::regex_constants;
    enum Outcome { Compiles, Refused, RefusedWithCode };
    struct Case {
        const char* text;
        Outcome outcome;
        error_type code;  // read for RefusedWithCode only
    } cases[] = {
        {"(a)\\1", RefusedWithCode, error_complexity},  // back-references need backtracking
        // Numbers the library's compiler would overflow while adding up their digits.
        {"a+#\\1333333333888888888888888888888888", RefusedWithCode, error_complexity},
        {"\\01234567890123456789012345", RefusedWithCode, error_complexity},
        {"a{12345678901234567890123}", RefusedWithCode, error_space},
        {"a{1,12345678901234567890123}", RefusedWithCode, error_space},
        {"a{1234567890}", RefusedWithCode, error_space},
        {"\\\\1", Compiles, {}},  // an escaped backslash, then the digit
        {"\\{12345678901234567890}", Compiles, {}},  // an escaped brace is no count
        {"id_12345678901234567890", Compiles, {}},  // digits outside a count
        {"a{2,3}b{4}", Compiles, {}},
        {"[", Refused, {}},
        {"a{2,1}", Refused, {}},
        {"(?:a|b)+c?$", Compiles, {}},  // ECMAScript grammar
        {"\\d+\\.\\w*", Compiles, {}},
        {"(?!x).*", Compiles, {}},
    };
    for (const Case& c : cases) {
        try {
            compileClientRegex(c.text);
            EXPECT_EQ(c.outcome, Compiles) << c.text;
        } catch (const std::regex_error& e) {
            EXPECT_NE(c.outcome, Compiles) << c.text;
            if (c.outcome == RefusedWithCode) {
                EXPECT_EQ(e.code(), c.code) << c.text;
            }
        }
    }
}

// What a pattern may cost: counted repetitions multiply the states they copy, through every
// level of nesting; nesting itself is bounded. Each refused text is small, so only the cost
// estimate can refuse it.
TEST(ClientRegex, CostlyPatternsAreRefused) {
    auto nested = [](std::size_t levels) { return std::string(levels, '(') + "a" + std::string(levels, ')'); };
    std::string names;  // a long plain alternation, as clients write lists of names
    while (names.size() + 9 < CLIENT_REGEX_MAX_LENGTH) names += "temp_" + std::to_string(names.size() % 1000) + "|";
    names += "last";
    const struct {
        std::string text;
        bool compiles;
    } cases[] = {
        {"(?:a?){9000}", false},
        {"(?:a?){1000}", false},
        {"(?:(?:a?){30}){30}", false},
        {"(?:(?:(?:a{20}){20}){20})", false},
        {"a{3000}", false},
        {"[a-z]{3000}", false},
        {"\\d{3000}", false},
        {"(?:ab|cd){1000,}", false},
        {"x{2,3000}", false},
        {"(?:a?){100}", true},
        {"[a-z]{1,64}", true},
        {"\\d{4}-\\d{2}-\\d{2}T.*", true},
        {".{0,255}", true},
        {"a{2000}", true},
        {"(?:x{10}){10}", true},
        {names, true},
        {nested(CLIENT_REGEX_MAX_NESTING), true},
        {nested(CLIENT_REGEX_MAX_NESTING + 1), false},
        {"(?:" + nested(CLIENT_REGEX_MAX_NESTING) + ")", false},
        {"\\((((((((((((((((((((((((((((((((((((a", false},  // unclosed groups nest as well
        {"\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(a", true},
        {"[(((((((((((((((((((((((((((((((((((]{2000}", true},  // one class, however it reads
    };
    for (const auto& c : cases) {
        try {
            compileClientRegex(c.text);
            EXPECT_TRUE(c.compiles) << c.text;
        } catch (const std::regex_error& e) {
            EXPECT_FALSE(c.compiles) << c.text << ": " << e.what();
            EXPECT_EQ(e.code(), std::regex_constants::error_complexity) << c.text;
        }
    }
}

// Processor time of the calling thread: a loaded machine stretches the wall clock, not this.
std::chrono::nanoseconds threadCpuTime() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// How many times slower the instrumented builds run the matcher's memory-heavy loops; the
// thread sanitizer's is the largest (about fifteen times here).
#if defined(__SANITIZE_THREAD__)
constexpr int kInstrumentedSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kInstrumentedSlowdown = 5;
#else
constexpr int kInstrumentedSlowdown = 1;
#endif

// The costliest kind of pattern allowed still matches a long name at once (tens of
// milliseconds; a blow-up in the pattern's size would take far longer than the bound).
TEST(ClientRegex, AllowedPatternsMatchQuickly) {
    const std::string subject(256, 'a');
    for (const char* text : {"(?:a?){500}", "(?:a*){500}", ".{0,1500}x", "(?:(?:a?){20}){20}"}) {
        std::regex re = compileClientRegex(text);
        const auto begin = threadCpuTime();
        std::regex_search(subject, re);
        EXPECT_LT(threadCpuTime() - begin, std::chrono::seconds(1) * kInstrumentedSlowdown) << text;
    }
}

// Nested repetitions that make a backtracking matcher take exponential time finish here; the
// answers are still right.
TEST(ClientRegex, NestedRepetitionFinishes) {
    std::regex re = compileClientRegex("(a*)*b");
    EXPECT_FALSE(std::regex_match(std::string(5000, 'a'), re));
    EXPECT_TRUE(std::regex_match(std::string(50, 'a') + "b", re));
    std::regex alternatives = compileClientRegex("(a|aa)+$");
    EXPECT_FALSE(std::regex_match(std::string(3000, 'a') + "!", alternatives));
}

}  // namespace
}  // namespace quor::core::utils
