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
    const error_type compiles = error_type(-1);
    struct Case {
        const char* text;
        error_type error;  // compiles: none; 0 (error_collate): any refusal
    } cases[] = {
        {"(a)\\1", error_complexity},  // back-references need backtracking
        // Numbers the library's compiler would overflow while adding up their digits.
        {"a+#\\1333333333888888888888888888888888", error_complexity},
        {"\\01234567890123456789012345", error_complexity},
        {"a{12345678901234567890123}", error_space},
        {"a{1,12345678901234567890123}", error_space},
        {"a{1234567890}", error_space},
        {"\\\\1", compiles},  // an escaped backslash, then the digit
        {"\\{12345678901234567890}", compiles},  // an escaped brace is no count
        {"id_12345678901234567890", compiles},  // digits outside a count
        {"a{2,3}b{4}", compiles},
        {"[", error_collate},
        {"a{2,1}", error_collate},
        {"(?:a|b)+c?$", compiles},  // ECMAScript grammar
        {"\\d+\\.\\w*", compiles},
        {"(?!x).*", compiles},
    };
    for (const Case& c : cases) {
        try {
            compileClientRegex(c.text);
            EXPECT_EQ(c.error, compiles) << c.text;
        } catch (const std::regex_error& e) {
            EXPECT_NE(c.error, compiles) << c.text;
            if (c.error != error_collate) {
                EXPECT_EQ(e.code(), c.error) << c.text;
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
