/*
 * Compiles an expression text with the engine's expression class and turns the outcome into a
 * record and its JSON, so that a failed compile becomes an answer, not an error.
 */
#include "expression_check_records.h"

#include "quor_exception.h"
#include "quor_expression.h"

namespace quor::core::interface {

using nlohmann::json;

void to_json(json& j, const ExpressionCheckResult& result) {
    j = json{{"expression", result.expression}, {"valid", result.valid}};
    if (!result.valid) return;
    j["conditional"] = result.conditional;
    j["variables"] = result.variables;
}

ExpressionCheckResult checkExpression(const std::string& text) {
    ExpressionCheckResult result;
    result.expression = text;
    try {
        utils::QuorExpression expression(text);
        result.valid = true;
        result.conditional = expression.isConditional();
        for (const utils::QuorExpressionVariable& variable : expression.variables())
            result.variables.push_back(variable.name);
    } catch (const QuorException&) {
        // Resets a flag already true if a call after the constructor threw; to_json then leaves
        // out names gathered so far.
        result.valid = false;
    }
    return result;
}

}  // namespace quor::core::interface
