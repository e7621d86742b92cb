// Expressions compiled by the engine: what QuorExpression learns of valid texts, the errors of
// the texts it refuses, and the check's answer as JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "database.h"
#include "expression_check_records.h"
#include "quor_exception.h"
#include "quor_expression.h"

namespace quor::core {
namespace {

using nlohmann::json;

// Compiles short expression texts with QuorExpression and holds the outcome against tables of
// cases: texts that compile, texts that throw, and the JSON that checkExpression returns for both
// kinds. Each loop runs its whole table, and the failed text is named in the message. The engine
// object belongs to the fixture and the tests never call it directly.
class Expressions : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the engine is initialised before the test
    // body runs and stays alive until the body has ended.
    db::Database engine_ = db::init("");
};

TEST_F(Expressions, ValidTexts) {
    struct Case {
        const char* text;
        bool conditional;
        std::vector<std::string> variables;  // sorted: the engine's order is its own
    } cases[] = {
        {"temperature > 40", true, {"temperature"}},
        {"a + b * 2", false, {"a", "b"}},
        {"(x >= 1) and (y < 2)", true, {"x", "y"}},
        {"1 + 2", false, {}},
        {"2 > 1", true, {}},
    };
    for (const Case& c : cases) {
        utils::QuorExpression expression(c.text);
        EXPECT_EQ(expression.text(), c.text);
        // Variables play no part in this: "2 > 1" is conditional without a single one, while "a +
        // b * 2" has two and is not.
        EXPECT_EQ(expression.isConditional(), c.conditional) << c.text;
        std::vector<std::string> names;
        for (const utils::QuorExpressionVariable& v : expression.variables()) names.push_back(v.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.variables) << c.text;
    }
}

TEST_F(Expressions, RefusedTexts) {
    struct Case {
        const char* text;
        ErrorId error;
    } cases[] = {
        {"", ErrorId::CORE_EXPRESSION_EMPTY},
        {"a >", ErrorId::CORE_ERROR_EXPRESSION_PARSER},
        {"x | y", ErrorId::CORE_ERROR_EXPRESSION_PARSER},
        {"(a + 1", ErrorId::CORE_ERROR_EXPRESSION_PARSER},
    };
    for (const Case& c : cases) {
        try {
            utils::QuorExpression expression(c.text);
            // Reached only when the constructor did not throw. Without it a text that compiled
            // would go through the loop unnoticed.
            ADD_FAILURE() << c.text << " compiled";
        } catch (const QuorException& e) {
            EXPECT_EQ(e.getErrorId(), c.error) << c.text;
            if (c.error == ErrorId::CORE_ERROR_EXPRESSION_PARSER) {
                // The engine's error number, then the text.
                ASSERT_EQ(e.getArgs().size(), 2u) << c.text;
                // The number arrives as text. The case asks only that it is not "0", so it does
                // not depend on which number the engine gives.
                EXPECT_NE(e.getArgs()[0], "0") << c.text;
                EXPECT_EQ(e.getArgs()[1], c.text);
            } else {
                // The empty text has an error id of its own, which carries neither a number nor
                // the text.
                EXPECT_TRUE(e.getArgs().empty());
            }
        }
    }
}

TEST_F(Expressions, CheckAnswers) {
    struct Case {
        const char* text;
        const char* answer;
    } cases[] = {
        {"", R"({"expression":"","valid":false})"},
        {"a >", R"({"expression":"a >","valid":false})"},
        {"speed > 3", R"({"conditional":true,"expression":"speed > 3","valid":true,"variables":["speed"]})"},
        {"speed * 3", R"({"conditional":false,"expression":"speed * 3","valid":true,"variables":["speed"]})"},
        {"3 * 4", R"({"conditional":false,"expression":"3 * 4","valid":true,"variables":[]})"},
    };
    // dump() writes keys in alphabetical order and without spaces, so whole answers can be
    // compared as text. A refused text gets no "conditional" and no "variables"; a constant such
    // as "3 * 4" still gets an empty list of variables.
    for (const Case& c : cases) EXPECT_EQ(json(interface::checkExpression(c.text)).dump(), c.answer) << c.text;
}

}  // namespace
}  // namespace quor::core
