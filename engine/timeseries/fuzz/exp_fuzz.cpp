/*
 * Fuzz target of the expression language through its public entry. The
 * input is the text; an input that compiles is evaluated as a condition
 * and as a value twice each, with the local variables left null and then
 * set to numbers.
 *
 * eci_exp_check agrees with eci_exp_create: 1 or 2 (the expression's
 * type) exactly when the text compiles;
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
    globals();
    int checked = eci_exp_check(text.c_str());
    eci_error_clear_all();
    eci_exp_t *e = eci_exp_create(text.c_str());
    if (e == nullptr) {
        FUZZ_CHECK(eci_error_last_code() != 0);
        FUZZ_CHECK(checked == 0 || checked == -1);
        eci_error_clear_all();
        return 0;
    }
    FUZZ_CHECK(checked == eci_exp_get_type(e));
    FUZZ_CHECK(e->last != nullptr);
    FUZZ_CHECK(e->last->op == ECI_EXP_OP_COND_END || e->last->op == ECI_EXP_OP_VALUE_END);
    bool assigns = false;
    for (ecicode_t *n = e->first; n != nullptr; n = n->next) assigns |= n->op == ECI_EXP_OP_ASSIGN;
    for (int round = 0; round < 2; round++) {
        int c = cond(e);
        FUZZ_CHECK(assigns || c == cond(e));
        int v = value(e);
        FUZZ_CHECK(assigns || v == value(e));
        eci_exp_var_iter_t it = eci_exp_var_iterator(e);
        for (eci_exp_var_t *v; (v = eci_exp_var_iter_next(&it)) != nullptr;)
            if ((v->vflags & ECI_EXP_VF_ASSIGN) == 0) {
                int64_t n = (int64_t)size - 7;
                FUZZ_CHECK(eci_exp_dset_var(v, 16, &n, 8) == 0);
            }
    }
    int64_t out;
    int rc = eci_exp_run_expr(e, 16, &out);
    FUZZ_CHECK(rc >= -1 && rc <= 1);
    eci_exp_destroy(e);
    eci_error_clear_all();
    return 0;
}
