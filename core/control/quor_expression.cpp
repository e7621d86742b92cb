/*
 * Has the engine compile a text once, then copies the variable names and the kind into the object,
 * so nothing in it refers to the compiled form released when the constructor ends.
 */
#include "quor_expression.h"

#include <eci_exp.h>
#include <sd.h>

#include <memory>

#include "quor_exception.h"

namespace quor::core::utils {

namespace {

constexpr int EXPRESSION_TYPE_CONDITION = 1;

struct ExpressionDestroyer {
    void operator()(eci_exp_t* expression) const { eci_exp_destroy(expression); }
};
// The compiled expression goes back to the engine on every way out, a throwing push_back
// included.
using CompiledExpression = std::unique_ptr<eci_exp_t, ExpressionDestroyer>;

}  // namespace

QuorExpression::QuorExpression(const std::string& text) : text_(text) {
    if (text_.empty()) throw QuorException(ErrorId::CORE_EXPRESSION_EMPTY);
    CompiledExpression compiled(eci_exp_create(text_.c_str()));
    // A null result owns nothing, so the throw releases nothing; the engine's error number becomes
    // the first argument.
    if (!compiled) throw QuorException(ErrorId::CORE_ERROR_EXPRESSION_PARSER, sd_get_err(), text_);
    eci_exp_var_iter_t it = eci_exp_var_iterator(compiled.get());
    while (eci_exp_var_t* variable = eci_exp_var_iter_next(&it)) {
        const char* name = eci_exp_var_name(variable);
        variables_.push_back(QuorExpressionVariable{name != nullptr ? name : ""});
    }
    // Every type other than 1 counts as a value expression.
    conditional_ = eci_exp_get_type(compiled.get()) == EXPRESSION_TYPE_CONDITION;
}

}  // namespace quor::core::utils
