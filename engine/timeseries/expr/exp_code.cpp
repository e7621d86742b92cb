/*
 * exp_code.cpp - code generation: one node per grammar action, appended in
 * creation order, with the local constants, variables and references that
 * the loading nodes need.
 */
#include <errno.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "eci_exp.h"
#include "exp_int.h"

namespace {

/* Reals are read in the C locale whatever the process has set: a
 * decimal comma locale must not turn 1.5 into 1. */
double read_real(const char *text)
{
    // Created once, on the first call, and kept for the life of the process, so later literals pay
    // only for the conversion.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    if (c_locale == (locale_t)0) return strtod(text, nullptr);
    return strtod_l(text, nullptr, c_locale);
}

/* Base-10 digits into a signed 64-bit integer; false beyond its range. */
bool read_int(const char *text, int64_t *out)
{
    uint64_t v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++) {
        uint64_t d = (uint64_t)(*p - '0');
        // Tests before multiplying, so v never passes INT64_MAX. With v = 922337203685477580, the
        // digit 7 gives a bound equal to v and is accepted, while 8 lowers the bound by one and is
        // refused.
        if (v > ((uint64_t)INT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = (int64_t)v;
    return true;
}

// Matches the name without regard to case, together with the element index, so repeated mentions
// of one variable in an expression share a single ecivar_t.
ecivref_t *find_ref(eciexpr_t *expr, const char *name, int aidx)
{
    for (ecivref_t *r = expr->refs; r != nullptr; r = r->next)
        if (r->var->aidx == aidx && r->var->name != nullptr && strcasecmp(r->var->name, name) == 0) return r;
    return nullptr;
}

bool add_ref(eciexpr_t *expr, ecivar_t *var)
{
    ecivref_t *r = (ecivref_t *)exp_alloc(sizeof *r);
    if (r == nullptr) {
        exp_fail(1);
        return false;
    }
    r->var = var;
    r->next = expr->refs;
    expr->refs = r;
    return true;
}

// The constant joins the locals list before its text is converted, so a failed conversion leaves
// it there; n->var is set only on success.
bool gen_literal(eciexpr_t *expr, ecicode_t *n)
{
    ecivar_t *v = exp_var_new(expr, n->text);
    if (v == nullptr) return false;
    v->val.flags = ECI_EXP_F_CONST;
    switch (n->op) {
    case ECI_EXP_OP_INT:
        if (!read_int(n->text, &v->val.w.i)) {
            exp_fail(149012); // beyond the signed 64-bit range
            return false;
        }
        v->val.type = ECI_EXP_T_INT;
        break;
    case ECI_EXP_OP_REAL:
        v->val.type = ECI_EXP_T_DOUBLE;
        v->val.w.d = read_real(n->text);
        break;
    case ECI_EXP_OP_TEXT:
        v->val.type = ECI_EXP_T_TEXT;
        // The characters are not copied: the value points at the node's own text, which must stay
        // unchanged for as long as the expression is evaluated. len leaves out the terminator,
        // size counts it.
        v->val.w.s = (char *)n->text;
        v->val.len = (int32_t)strlen(n->text);
        v->val.size = v->val.len + 1;
        break;
    case ECI_EXP_OP_TIME: {
        ecitmlit_t t;
        int kind = eci_exp_data_time_stoi(n->text, (int)strlen(n->text), &t);
        if (kind < 0) {
            exp_fail(149006);
            return false;
        }
        exp_time_to_val(&t, kind, &v->val);
        break;
    }
    default: { // math constant
        v->name = eci_exp_math_const_name(n->index);
        v->val.type = ECI_EXP_T_DOUBLE;
        v->val.w.d = eci_exp_math_const(n->index);
        break;
    }
    }
    n->var = v;
    return true;
}

// Looks for an existing reference first, then asks whether the name is a global, and only then
// makes a local. Whichever way the variable is obtained, a new one is recorded with add_ref so
// that the next mention finds it.
bool gen_variable(eciexpr_t *expr, ecicode_t *n)
{
    int aidx = n->op == ECI_EXP_OP_ELEM ? n->index : 0;
    ecivref_t *r = find_ref(expr, n->text, aidx);
    if (r != nullptr) {
        n->var = r->var;
        return true;
    }
    ecivar_t *v;
    if (eci_exp_gvar_is_global(n->text)) {
        if (expr->gvt == nullptr) {
            exp_fail(149023);
            return false;
        }
        v = eci_exp_gvar_get_int(expr->gvt, n->text);
        if (v == nullptr) return false;
    } else {
        v = exp_var_new(expr, n->text);
        if (v == nullptr) return false;
        v->val.flags = ECI_EXP_F_VAR | (n->op == ECI_EXP_OP_ELEM ? ECI_EXP_F_ELEM : 0);
        // Evaluation works on stack copies of val; origin leads from a copy back to the variable,
        // which is how eci_exp_eval_assign finds its target.
        v->val.origin = v;
        v->aidx = (int16_t)aidx;
    }
    if (!add_ref(expr, v)) return false;
    n->var = v;
    return true;
}

/* A call that produces text writes it into a buffer of its node, made
 * here so that evaluating allocates nothing; the text stays valid until
 * the node runs again or the expression is disposed of. */
bool gen_text_buffer(eciexpr_t *expr, ecicode_t *n)
{
    const ecifunc_t *f = eci_exp_func_desc(n->index);
    // An unknown function index passes here without error; exp_exec_node refuses it when the node
    // runs.
    if (f == nullptr || f->rtype != ECI_EXP_T_TEXT) return true;
    ecivar_t *v = exp_var_new(expr, f->name);
    if (v == nullptr) return false;
    v->buf = exp_alloc(EXP_FMT_BUF);
    if (v->buf == nullptr) {
        exp_fail(1);
        return false;
    }
    v->bufsize = EXP_FMT_BUF;
    // On a function node var is not an operand: exp_exec_node takes only its buf, and calls the
    // variant without a buffer when var is null.
    n->var = v;
    return true;
}

} // namespace

// Keeps the name pointer as given, without a copy, and puts the zeroed variable at the head of
// expr->locals.
ecivar_t *exp_var_new(eciexpr_t *expr, const char *name)
{
    ecivar_t *v = (ecivar_t *)exp_alloc(sizeof *v);
    if (v == nullptr) {
        exp_fail(1);
        return nullptr;
    }
    memset(v, 0, sizeof *v);
    v->name = name;
    v->next = expr->locals;
    expr->locals = v;
    return v;
}

extern "C" {

// Operands must be generated before the node that uses them, because exp_run_nodes follows
// creation order: 1 + 2 becomes INT, INT, ADD, two pushes and then the operator. On a null return
// after allocation the node is still linked and counted, so the expression must not be run.
ecicode_t *eci_exp_code_gen(eciexpr_t *expr, int op, int index, int count, int stpos, const char *text,
                            ecicode_t *left, ecicode_t *right)
{
    ecicode_t *n = (ecicode_t *)exp_alloc(sizeof *n);
    if (n == nullptr) {
        exp_fail(1);
        return nullptr;
    }
    memset(n, 0, sizeof *n);
    n->op = (int16_t)op;
    n->index = (int16_t)index;
    n->count = (int16_t)count;
    n->stpos = (int16_t)stpos;
    n->text = text;
    n->left = left;
    n->right = right;
    if (expr->last != nullptr) expr->last->next = n;
    else expr->first = n;
    expr->last = n;
    // run_tree sizes its walk stack from this count, so each linked node has to be counted.
    expr->ncode++;

    bool ok = true;
    switch (op) {
    case ECI_EXP_OP_INT:
    case ECI_EXP_OP_REAL:
    case ECI_EXP_OP_TEXT:
    case ECI_EXP_OP_TIME:
    case ECI_EXP_OP_MCONST: ok = gen_literal(expr, n); break;
    case ECI_EXP_OP_VAR:
    case ECI_EXP_OP_ELEM: ok = gen_variable(expr, n); break;
    case ECI_EXP_OP_FUNC: ok = gen_text_buffer(expr, n); break;
    default: break;
    }
    return ok ? n : nullptr;
}

// Joins two lists through their left links. The tail is cached on the head alone, so callers must
// keep passing the head: joining a,b with c,d links b to c and sets a's ltail to d, without
// walking either list.
ecicode_t *eci_exp_code_list(ecicode_t *first, ecicode_t *more)
{
    if (first == nullptr) return more;
    if (more == nullptr) return first;
    ecicode_t *tail = first->ltail != nullptr ? first->ltail : first;
    tail->left = more;
    first->ltail = more->ltail != nullptr ? more->ltail : more;
    return first;
}

// Same joining through the right links, which leaves left free for each item's own expression;
// run_tree reads IN lists in this shape.
ecicode_t *eci_exp_code_list2(ecicode_t *first, ecicode_t *more)
{
    if (first == nullptr) return more;
    if (more == nullptr) return first;
    ecicode_t *tail = first->rtail != nullptr ? first->rtail : first;
    tail->right = more;
    first->rtail = more->rtail != nullptr ? more->rtail : more;
    return first;
}

int eci_exp_code_list_count(const ecicode_t *first)
{
    int n = 0;
    for (; first != nullptr; first = first->left) n++;
    return n;
}

int eci_exp_code_list2_count(const ecicode_t *first)
{
    int n = 0;
    for (; first != nullptr; first = first->right) n++;
    return n;
}

// Counts bytes, not characters, and never reads at or past limit, so the text needs no terminator
// within that range.
int eci_exp_code_str_blen(const char *text, int limit)
{
    if (text == nullptr || limit <= 0) return 0;
    int n = 0;
    while (n < limit && text[n] != '\0') n++;
    return n;
}

} // extern "C"
