/*
 * exp_if.cpp - the expression language as the engine library exports it:
 * compile, check, run, variables by name or handle, iteration.
 *
 * Calls marked (p) in eci_exp.h follow the engine's public pattern: the
 * calling thread's saved error is cleared first (unless the setting
 * ECI_ERROR_CLEAR_SELF is on) and the error is saved when the call fails.
 */
#include <string.h>

#include "eci_environ.h"
#include "eci_exp.h"
#include "error_int.h"
#include "exp_int.h"

namespace {

/* Run once per call, and a compute step makes several calls per value
 * (two variables set and one run per expression): the inline check calls
 * out only when the record holds something to clear. */
void begin()
{
    if (eci_g_envtbl[ECIENV_ERROR_CLEAR_SELF].value.num == 0) eci_error_save_clear_fast();
}

int fail()
{
    eci_error_save();
    return -1;
}

template <typename T>
T *fail_null()
{
    eci_error_save();
    return nullptr;
}

/* A name's variable: global for global names or without an expression,
 * else the expression's reference with element index 0. */
ecivar_t *find(eciexpr_t *e, const char *name)
{
    if (name == nullptr) {
        exp_fail(149018);
        return nullptr;
    }
    if (e == nullptr || eci_exp_gvar_is_global(name)) {
        ecivar_t *v = eci_exp_gvar_get_int(eci_exp_gvar_desc(), name);
        if (v == nullptr) exp_fail(149030);
        return v;
    }
    ecivar_t *v = eci_exp_var_search(e, name, 0);
    if (v == nullptr) exp_fail(149030);
    return v;
}

int set_typed(eciexpr_t *e, const char *name, int type, const void *data, int32_t len)
{
    begin();
    ecivar_t *v = find(e, name);
    if (v == nullptr || eci_exp_var_set_direct(v, type, data, len) != 0) return fail();
    return 0;
}

// Runs a value expression for a caller that takes its result at out: 0 with the value in *v,
// 1 for a null result, -1 after recording the error.
int run_for_result(eci_exp_t *e, const void *out, ecival_t **v)
{
    if (out == nullptr) {
        exp_fail(149018);
        return fail();
    }
    if (e == nullptr) {
        exp_fail(EXP_ERR_NO_CODE);
        return fail();
    }
    if (exp_run_value(e, v) != 0) return fail();
    return (*v)->type == ECI_EXP_T_NULL ? 1 : 0;
}

} // namespace

extern "C" {

eci_exp_t *eci_exp_create(const char *text) { return eci_exp_expr_create(text, eci_exp_gvar_desc(), 0, nullptr); }

void eci_exp_destroy(eci_exp_t *e) { eci_exp_expr_dispose(e); }

int eci_exp_check(const char *text)
{
    begin();
    eciexpr_t *e = eci_exp_create(text);
    if (e != nullptr) {
        int type = eci_exp_get_type(e);
        eci_exp_destroy(e);
        return type;
    }
    int code = eci_error_last_code();
    if (code == 149012 || code == 150004) {
        // A syntax error is an answer, not a failure.
        if (eci_g_envtbl[ECIENV_ERROR_CLEAR_SELF].value.num == 0) eci_error_clear_int();
        return 0;
    }
    return fail();
}

int eci_exp_get_type(const eci_exp_t *e)
{
    if (e == nullptr || e->last == nullptr) {
        exp_fail(49001);
        return -1;
    }
    return e->last->op == ECI_EXP_OP_COND_END ? 1 : 2;
}

int eci_exp_run_cond(eci_exp_t *e)
{
    begin();
    int t;
    if (eci_exp_code_run_cond(e, &t) != 0) return fail();
    return t == 1 ? 1 : t == 0 ? 0 : 2;
}

int eci_exp_run_expr(eci_exp_t *e, int type, void *out)
{
    begin();
    ecival_t *v;
    if (int rc = run_for_result(e, out, &v); rc != 0) return rc;
    if (type == 8 && v->type == ECI_EXP_T_DOUBLE) { // the common case, without a call
        memcpy(out, &v->w.d, 8);
        return 0;
    }
    int rc = type == 16 ? eci_exp_var_get_i64(v, out) : type == 17 ? eci_exp_var_get_ui64(v, out)
                                                                   : eci_exp_var_get_double(v, out);
    return rc != 0 ? fail() : 0;
}

int eci_exp_run_number(eci_exp_t *e, int *type, void *out)
{
    begin();
    ecival_t *v;
    if (int rc = run_for_result(e, type != nullptr ? out : nullptr, &v); rc != 0) return rc;
    if (v->type == ECI_EXP_T_INT) *type = 16;
    else if (v->type == ECI_EXP_T_UINT) *type = 17;
    else if (v->type == ECI_EXP_T_DOUBLE) *type = 8;
    else {
        exp_fail(149019);
        return fail();
    }
    memcpy(out, &v->w, 8);
    return 0;
}

eci_exp_var_t *eci_exp_search_var(eci_exp_t *e, const char *name)
{
    begin();
    ecivar_t *v = find(e, name);
    return v != nullptr ? v : fail_null<ecivar_t>();
}

int eci_exp_dset_var(eci_exp_var_t *v, int type, const void *data, int32_t len)
{
    begin();
    return eci_exp_var_set_direct(v, type, data, len) != 0 ? fail() : 0;
}

int eci_exp_dget_var(eci_exp_var_t *v, int *type, void *buf, int32_t buflen, int32_t *len)
{
    begin();
    return eci_exp_var_get_direct(v, type, buf, buflen, len) != 0 ? fail() : 0;
}

int eci_exp_set_var(eci_exp_t *e, const char *name, int type, const void *data, int32_t len)
{
    begin();
    return eci_exp_var_set_value(e, name, type, data, len) != 0 ? fail() : 0;
}

int eci_exp_get_var(eci_exp_t *e, const char *name, int *type, void *buf, int32_t buflen, int32_t *len)
{
    begin();
    if (buf == nullptr || buflen <= 0) {
        exp_fail(149018);
        return fail();
    }
    ecivar_t *v = find(e, name);
    if (v == nullptr || eci_exp_var_get_direct(v, type, buf, buflen, len) != 0) return fail();
    return 0;
}

int eci_exp_set_var_int(eci_exp_t *e, const char *name, int64_t value) { return set_typed(e, name, 16, &value, 8); }

int eci_exp_set_var_uint(eci_exp_t *e, const char *name, uint64_t value) { return set_typed(e, name, 17, &value, 8); }

int eci_exp_set_var_dbl(eci_exp_t *e, const char *name, double value) { return set_typed(e, name, 8, &value, 8); }

int eci_exp_set_var_str(eci_exp_t *e, const char *name, const char *value)
{
    int32_t len = value != nullptr ? (int32_t)strlen(value) + 1 : 0;
    return set_typed(e, name, ECI_EXP_T_TEXT, value, len);
}

int eci_exp_clear_gvar(const char *name)
{
    begin();
    return eci_exp_gvar_clear_int(eci_exp_gvar_desc(), name) != 0 ? fail() : 0;
}

eci_exp_var_iter_t eci_exp_var_iterator(eci_exp_t *e)
{
    eci_exp_var_iter_t it;
    it.expr = e;
    it.pos = e != nullptr ? (uintptr_t)e->refs : 0;
    return it;
}

eci_exp_var_t *eci_exp_var_iter_next(eci_exp_var_iter_t *it)
{
    if (it == nullptr) return nullptr;
    if (it->expr != nullptr) {
        ecivref_t *r = (ecivref_t *)it->pos;
        if (r == nullptr) return nullptr;
        it->pos = (uintptr_t)r->next;
        return r->var;
    }
    ecigvartbl_t *t = eci_exp_gvar_desc();
    if (t == nullptr || it->pos >= (uintptr_t)t->count) return nullptr;
    return &t->vars[it->pos++];
}

const char *eci_exp_var_name(const eci_exp_var_t *v) { return v != nullptr ? v->name : nullptr; }

} // extern "C"
