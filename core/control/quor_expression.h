// An expression of the database engine's expression language, compiled once to learn whether
// it is valid, whether it is a condition or a value expression, and which variables it uses.
// The compiled form is not kept: the object holds only what was learnt.
#pragma once

#include <string>
#include <vector>

namespace quor::core::utils {

struct QuorExpressionVariable {
    std::string name;
};

class QuorExpression {
public:
    // Compiles the text against the engine's global variables. An empty text throws
    // QuorException 20; a text the engine does not compile throws QuorException 21 with the
    // engine's error number and the text.
    explicit QuorExpression(const std::string& text);

    const std::string& text() const { return text_; }
    // In the order the engine's iteration gives them.
    const std::vector<QuorExpressionVariable>& variables() const { return variables_; }
    // True for a condition, false for a value expression.
    bool isConditional() const { return conditional_; }

private:
    std::string text_;
    std::vector<QuorExpressionVariable> variables_;
    bool conditional_ = false;
};

}  // namespace quor::core::utils
