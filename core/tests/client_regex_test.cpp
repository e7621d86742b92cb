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
