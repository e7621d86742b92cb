/*
 * Fuzz target of the expression language. The input is the text; an
 * input that compiles is evaluated as a condition and as a value twice
 * each, with the local variables left null and then set to numbers.
 *
 * A text either compiles or fails with an error recorded; a compiled text
 * ends with the condition or value end node; a condition gives 1, 0 or -1;
 * evaluation leaves the stack within its 64 entries; running the same
 * expression again gives the same answer unless it assigns a global
 * variable (which it may also read). Texts assigned to global variables
 * are read back while copies of their old values are still on the stack.
 */
#include <string.h>

#include "eci_exp.h"
#include "fuzz_util.h"

namespace {

ecigvartbl_t *globals()
{
    static ecigvartbl_t *t = [] {
        FUZZ_CHECK(eci_exp_gvar_init(nullptr) == 0);
        return eci_exp_gvar_desc();
    }();
    return t;
}

/* Result of one condition run, as a comparable number (errors -2). */
int cond(eciexpr_t *e)
{
    int t = 9;
    if (eci_exp_code_run_cond(e, &t) != 0) return -2;
    FUZZ_CHECK(t == 1 || t == 0 || t == -1);
    FUZZ_CHECK(e->depth >= 0 && e->depth <= ECI_EXP_STACK_MAX);
    return t;
}

int value(eciexpr_t *e)
{
    ecival_t *v = nullptr;
    if (eci_exp_code_run_expr(e, &v) != 0) return -2;
    FUZZ_CHECK(v != nullptr && v >= e->stack && v < e->stack + ECI_EXP_STACK_MAX);
    return v->type;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    std::string text = fuzz_text(data, size);
    eciexpr_t *e = eci_exp_expr_create(text.c_str(), globals(), 0, nullptr);
    if (e == nullptr) {
        FUZZ_CHECK(eci_error_last_code() != 0);
        eci_error_clear_all();
        return 0;
    }
    FUZZ_CHECK(e->last != nullptr);
    FUZZ_CHECK(e->last->op == ECI_EXP_OP_COND_END || e->last->op == ECI_EXP_OP_VALUE_END);
    bool assigns = false;
    for (ecicode_t *n = e->first; n != nullptr; n = n->next) assigns |= n->op == ECI_EXP_OP_ASSIGN;
    for (int round = 0; round < 2; round++) {
        int c = cond(e);
        FUZZ_CHECK(assigns || c == cond(e));
        int v = value(e);
        FUZZ_CHECK(assigns || v == value(e));
        for (ecivref_t *r = e->refs; r != nullptr; r = r->next)
            if ((r->var->vflags & ECI_EXP_VF_ASSIGN) == 0) {
                r->var->val.type = ECI_EXP_T_INT;
                r->var->val.w.i = (int64_t)size - 7;
            }
    }
    eci_exp_expr_dispose(e);
    eci_error_clear_all();
    return 0;
}
