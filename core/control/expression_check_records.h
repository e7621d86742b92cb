// The answer of an expression check and its JSON:
//
//   ExpressionCheckResult  {"expression", "valid"} and, only when valid, "conditional" and
//                          "variables" (an array of names, [] when there are none)
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quor::core::interface {

struct ExpressionCheckResult {
    std::string expression;
    bool valid = false;
    bool conditional = false;            // meaningful only when valid
    std::vector<std::string> variables;  // meaningful only when valid
};
void to_json(nlohmann::json& j, const ExpressionCheckResult& result);

// The text compiled by the engine (utils::QuorExpression): an empty text or one that does not
// compile is answered as not valid; no lock is taken.
ExpressionCheckResult checkExpression(const std::string& text);

}  // namespace quor::core::interface
