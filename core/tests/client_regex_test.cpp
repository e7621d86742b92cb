// The one compiler of client regular expressions: ECMAScript on the non-backtracking matcher,
// with long texts and back-references refused.
#include <gtest/gtest.h>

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
    struct Case {
        const char* text;
        bool compiles;
    } cases[] = {
        {"(a)\\1", false},        // back-references need backtracking
        {"[", false},
        {"a{2,1}", false},
        {"(?:a|b)+c?$", true},    // ECMAScript grammar
        {"\\d+\\.\\w*", true},
        {"(?!x).*", true},
    };
    for (const Case& c : cases) {
        bool compiled = true;
        try {
            compileClientRegex(c.text);
        } catch (const std::regex_error&) {
            compiled = false;
        }
        EXPECT_EQ(compiled, c.compiles) << c.text;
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
