/*
 * exp_eval.cpp - evaluation of compiled expressions: the operators, the
 * stack machine over the node list, and the tree walk of SQL statements.
 *
 * Both walks are iterative: the node list is followed by its next links,
 * and a tree is walked in post-order with an explicit stack held in the
 * expression record (sized once to the node count, so that a left-deep
 * chain of a million nodes needs no C stack and no allocation per run).
 * Values live on the record's 64-entry stack; a push onto a full stack is
 * 49013.
 *
 * Integer arithmetic wraps in 64-bit two's complement, INT64_MIN / -1 and
 * INT64_MIN % -1 included (INT64_MIN and 0): every signed operation is
 * done on the unsigned pattern, so no input reaches undefined behaviour.
 */
#include <string.h>

#include "eci_environ.h"
#include "eci_exp.h"
#include "eci_flt.h"
#include "eci_mch.h"
#include "eci_rtut.h"
#include "exp_int.h"

namespace {

const int kErrNoCode = EXP_ERR_NO_CODE;
const int kErrNotTruth = 49012;
const int kErrStackFull = 49013;

bool is_num(const ecival_t *v)
{
    return v->type == ECI_EXP_T_INT || v->type == ECI_EXP_T_UINT || v->type == ECI_EXP_T_DOUBLE;
}

bool loaded(const ecival_t *v)
{
    return (v->flags & (ECI_EXP_F_VAR | ECI_EXP_F_CONST | ECI_EXP_F_CALC | ECI_EXP_F_TRUTH | ECI_EXP_F_COLUMN)) != 0;
}

double to_double(const ecival_t *v)
{
    if (v->type == ECI_EXP_T_DOUBLE) return v->w.d;
    if (v->type == ECI_EXP_T_UINT) return (double)v->w.u;
    return (double)v->w.i;
}

void set_result(ecival_t *res, int16_t type, uint16_t flags, uint64_t word) { exp_set_result(res, type, flags, word); }

void set_truth(ecival_t *res, int t) { set_result(res, ECI_EXP_T_INT, ECI_EXP_F_TRUTH, (uint64_t)(int64_t)t); }

void set_null(ecival_t *res, uint16_t flags) { set_result(res, ECI_EXP_T_NULL, flags, 0); }

bool is_time(int t) { return t == ECI_EXP_T_DATE || t == ECI_EXP_T_DATETIME || t == ECI_EXP_T_TIMESTAMP; }

int cmp3(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

int cmp_time(const ecival_t *l, const ecival_t *r)
{
    uint16_t ly, ry;
    memcpy(&ly, l->w.t, 2);
    memcpy(&ry, r->w.t, 2);
    int c = cmp3(ly, ry);
    for (int i = 2; c == 0 && i <= 3; i++) c = cmp3(l->w.t[i], r->w.t[i]);
    if (c != 0 || l->type == ECI_EXP_T_DATE || r->type == ECI_EXP_T_DATE) return c;
    for (int i = 4; c == 0 && i <= 6; i++) c = cmp3(l->w.t[i], r->w.t[i]);
    if (c != 0 || l->type == ECI_EXP_T_DATETIME || r->type == ECI_EXP_T_DATETIME) return c;
    return l->len < r->len ? -1 : l->len > r->len ? 1 : 0;
}

/* Order of two values of one comparable family; false with 149003 for
 * any other pair. */
bool compare(const ecival_t *l, const ecival_t *r, int *out)
{
    if (is_num(l) && is_num(r)) {
        if (l->type == ECI_EXP_T_DOUBLE || r->type == ECI_EXP_T_DOUBLE)
            *out = eci_flt_cmp_double(to_double(l), to_double(r));
        else if (l->type == ECI_EXP_T_UINT || r->type == ECI_EXP_T_UINT)
            *out = cmp3(l->w.u, r->w.u);
        else
            *out = l->w.i < r->w.i ? -1 : l->w.i > r->w.i ? 1 : 0;
        return true;
    }
    if (l->type == ECI_EXP_T_TEXT && r->type == ECI_EXP_T_TEXT) {
        int32_t n = l->len < r->len ? l->len : r->len;
        int c = n > 0 ? memcmp(l->w.s, r->w.s, (size_t)n) : 0;
        *out = c != 0 ? (c < 0 ? -1 : 1) : (l->len < r->len ? -1 : l->len > r->len ? 1 : 0);
        return true;
    }
    if (is_time(l->type) && is_time(r->type)) {
        *out = cmp_time(l, r);
        return true;
    }
    if (l->type == ECI_EXP_T_BINARY && r->type == ECI_EXP_T_BINARY) {
        if (l->len != r->len) {
            *out = l->len < r->len ? -1 : 1;
            return true;
        }
        int c = l->len > 0 ? memcmp(l->w.p, r->w.p, (size_t)l->len) : 0;
        *out = c < 0 ? -1 : c > 0 ? 1 : 0;
        return true;
    }
    eci_error_set(nullptr, 0, 149003, 0, "Comparison data is an invalid data type '%d' '%d'.", nullptr, 0,
                  (int)l->type, (int)r->type);
    return false;
}

} // namespace

extern "C" {

int eci_exp_eval_calc(int op, const ecival_t *l, const ecival_t *r, ecival_t *res)
{
    if (!is_num(l) && l->type != ECI_EXP_T_NULL) {
        eci_error_set(nullptr, 0, 149032, 0, "Failed to calculate expression.(invalid left data type) '%d'.",
                      nullptr, 0, (int)l->type);
        return -1;
    }
    if (!is_num(r) && r->type != ECI_EXP_T_NULL) {
        eci_error_set(nullptr, 0, 149033, 0, "Failed to calculate expression.(invalid right data type) '%d'.",
                      nullptr, 0, (int)r->type);
        return -1;
    }
    uint16_t flags = ECI_EXP_F_CALC | ((l->flags | r->flags) & ECI_EXP_F_STAT);
    if (l->type == ECI_EXP_T_NULL || r->type == ECI_EXP_T_NULL) {
        set_null(res, flags);
        return 0;
    }
    // Built in scalars and stored field by field: res may be an operand,
    // and a whole-record copy of a half-written temporary stalls the
    // store buffer on every operation.
    int16_t type;
    union {
        int64_t i;
        uint64_t u;
        double d;
    } w;
    if (l->type == ECI_EXP_T_DOUBLE || r->type == ECI_EXP_T_DOUBLE) {
        double a = to_double(l), b = to_double(r);
        type = ECI_EXP_T_DOUBLE;
        switch (op) {
        case ECI_EXP_OP_ADD: w.d = a + b; break;
        case ECI_EXP_OP_SUB: w.d = a - b; break;
        case ECI_EXP_OP_MUL: w.d = a * b; break;
        default:
            if (b == 0.0) {
                exp_fail(149002);
                return -1;
            }
            if (op == ECI_EXP_OP_DIV) w.d = a / b;
            // The quotient is truncated to 32 bits; out of that range it
            // takes the 32-bit minimum, as the type conversions do.
            else w.d = a - b * (double)eci_rt_ut_dbl_to_i32(a / b);
            break;
        }
    } else {
        bool u = l->type == ECI_EXP_T_UINT || r->type == ECI_EXP_T_UINT;
        uint64_t a = l->w.u, b = r->w.u;
        type = u ? ECI_EXP_T_UINT : ECI_EXP_T_INT;
        switch (op) {
        case ECI_EXP_OP_ADD: w.u = a + b; break;
        case ECI_EXP_OP_SUB: w.u = a - b; break;
        case ECI_EXP_OP_MUL: w.u = a * b; break;
        default:
            if (b == 0) {
                exp_fail(149002);
                return -1;
            }
            if (u) {
                w.u = op == ECI_EXP_OP_DIV ? a / b : a % b;
            } else if ((int64_t)b == -1) {
                // x / -1 is -x and x % -1 is 0; INT64_MIN / -1 wraps to
                // INT64_MIN instead of trapping.
                w.u = op == ECI_EXP_OP_DIV ? 0 - a : 0;
            } else {
                w.i = op == ECI_EXP_OP_DIV ? (int64_t)a / (int64_t)b : (int64_t)a % (int64_t)b;
            }
            break;
        }
    }
    set_result(res, type, flags, w.u);
    return 0;
}

int eci_exp_eval_sign(int op, const ecival_t *x, ecival_t *res)
{
    (void)op;
    if (!is_num(x) && x->type != ECI_EXP_T_NULL) {
        eci_error_set(nullptr, 0, 149034, 0, nullptr, nullptr, 0);
        return -1;
    }
    uint16_t flags = ECI_EXP_F_CALC | (x->flags & ECI_EXP_F_STAT);
    uint64_t word = 0;
    if (x->type == ECI_EXP_T_DOUBLE)
        word = x->w.u ^ ((uint64_t)1 << 63); // the sign bit flips, NaN and zero included
    else if (x->type != ECI_EXP_T_NULL)
        word = 0 - x->w.u;
    set_result(res, x->type, flags, word);
    return 0;
}

int eci_exp_eval_not(const ecival_t *x, ecival_t *res)
{
    int64_t t = x->w.i;
    set_truth(res, t == 1 ? 0 : t == 0 ? 1 : -1);
    return 0;
}

int eci_exp_eval_and(const ecival_t *l, const ecival_t *r, ecival_t *res)
{
    int64_t a = l->w.i, b = r->w.i;
    set_truth(res, a == 0 || b == 0 ? 0 : a == -1 || b == -1 ? -1 : 1);
    return 0;
}

int eci_exp_eval_or(const ecival_t *l, const ecival_t *r, ecival_t *res)
{
    int64_t a = l->w.i, b = r->w.i;
    set_truth(res, a == 1 || b == 1 ? 1 : a == -1 || b == -1 ? -1 : 0);
    return 0;
}

int eci_exp_eval_cmp(int op, const ecival_t *l, const ecival_t *r, ecival_t *res)
{
    if (!loaded(l) && l->type != ECI_EXP_T_NULL) {
        exp_fail(149036);
        return -1;
    }
    if (!loaded(r) && r->type != ECI_EXP_T_NULL) {
        exp_fail(149037);
        return -1;
    }
    if (l->type == ECI_EXP_T_NULL || r->type == ECI_EXP_T_NULL) {
        set_truth(res, -1);
        return 0;
    }
    int c;
    if (!compare(l, r, &c)) return -1;
    bool t;
    switch (op) {
    case ECI_EXP_OP_EQ: t = c == 0; break;
    case ECI_EXP_OP_NE: t = c != 0; break;
    case ECI_EXP_OP_LT: t = c < 0; break;
    case ECI_EXP_OP_GT: t = c > 0; break;
    case ECI_EXP_OP_LE: t = c <= 0; break;
    default: t = c >= 0; break;
    }
    set_truth(res, t ? 1 : 0);
    return 0;
}

int eci_exp_eval_isnull(int op, const ecival_t *x, ecival_t *res)
{
    if (!loaded(x) && x->type != ECI_EXP_T_NULL) {
        exp_fail(149036);
        return -1;
    }
    bool null = x->type == ECI_EXP_T_NULL;
    set_truth(res, (op == ECI_EXP_OP_ISNULL) == null ? 1 : 0);
    return 0;
}

int eci_exp_eval_like(int op, const ecival_t *x, const char *pattern, ecival_t *res)
{
    if (x->type != ECI_EXP_T_TEXT) {
        eci_error_set(nullptr, 0, 149038, 0, "Comparison data is an invalid data type '%d'.", nullptr, 0,
                      (int)x->type);
        return -1;
    }
    int m = eci_mch_op(eci_g_envtbl[ECIENV_LANG].value.num, x->w.s, pattern != nullptr ? pattern : "", 115);
    if (m < 0) return -1;
    set_truth(res, op == ECI_EXP_OP_NOTLIKE ? !m : m);
    return 0;
}

int eci_exp_eval_assign(const ecival_t *var, const ecival_t *v, ecival_t *res, ecigvartbl_t *gvt)
{
    if ((var->flags & ECI_EXP_F_VAR) == 0 || var->origin == nullptr) {
        exp_fail(149035);
        return -1;
    }
    ecivar_t *target = var->origin;
    if ((target->vflags & ECI_EXP_VF_ASSIGN) == 0 || gvt == nullptr) {
        exp_fail(149024);
        return -1;
    }
    if (eci_exp_gvar_copy_int(target, v, gvt) != 0) return -1;
    eci_exp_gvar_lock();
    *res = target->val;
    eci_exp_gvar_unlock();
    res->origin = target;
    return 0;
}

} // extern "C"

namespace {

bool push(eciexpr_t *e, const ecival_t &v)
{
    if (e->depth >= ECI_EXP_STACK_MAX) {
        exp_fail(kErrStackFull);
        return false;
    }
    e->stack[e->depth++] = v;
    return true;
}

bool need(eciexpr_t *e, int n)
{
    if (e->depth >= n) return true;
    exp_fail(kErrNoCode); // a malformed node list, never a compiled text
    return false;
}

/* In value mode an unknown truth value reads as null, except to the logic
 * operators and IF, which need the three values: not (x > 1) stays
 * unknown rather than turning a null into true. The top k stack entries
 * are read that way in place. */
void unknown_as_null(eciexpr_t *e, int k)
{
    for (int i = e->depth - k; i < e->depth; i++) {
        if (i < 0) continue;
        ecival_t *v = &e->stack[i];
        if ((v->flags & ECI_EXP_F_TRUTH) != 0 && v->w.i == -1) set_null(v, 0);
    }
}

int arity(const ecicode_t *n)
{
    switch (n->op) {
    case ECI_EXP_OP_NOT:
    case ECI_EXP_OP_AND:
    case ECI_EXP_OP_OR: return 0;
    case ECI_EXP_OP_NEG:
    case ECI_EXP_OP_ISNULL:
    case ECI_EXP_OP_ISNOTNULL:
    case ECI_EXP_OP_LIKE:
    case ECI_EXP_OP_NOTLIKE: return 1;
    case ECI_EXP_OP_FUNC: return n->index == 15 ? 0 : n->count; // IF reads the truth value
    default: return n->op >= ECI_EXP_OP_EQ && n->op <= ECI_EXP_OP_ASSIGN ? 2 : 0;
    }
}

} // namespace

int exp_exec_node(eciexpr_t *e, ecicode_t *n, bool value_mode, bool prep)
{
    ecival_t res;
    if (value_mode) {
        int k = arity(n);
        if (k > 0 && k <= e->depth) unknown_as_null(e, k);
    }
    switch (n->op) {
    case ECI_EXP_OP_COND_END:
    case ECI_EXP_OP_VALUE_END: return 0;
    case ECI_EXP_OP_INT:
    case ECI_EXP_OP_REAL:
    case ECI_EXP_OP_TEXT:
    case ECI_EXP_OP_TIME:
    case ECI_EXP_OP_VAR:
    case ECI_EXP_OP_MCONST:
    case ECI_EXP_OP_ELEM:
        if (n->var == nullptr) {
            exp_fail(kErrNoCode);
            return -1;
        }
        if (e->depth >= ECI_EXP_STACK_MAX) {
            exp_fail(kErrStackFull);
            return -1;
        }
        if ((n->var->vflags & ECI_EXP_VF_ASSIGN) != 0) { // a global variable, set by other threads
            eci_exp_gvar_lock();
            e->stack[e->depth] = n->var->val;
            eci_exp_gvar_unlock();
        } else {
            e->stack[e->depth] = n->var->val;
        }
        e->stack[e->depth++].origin = n->var;
        return 0;
    case ECI_EXP_OP_NULL:
        set_null(&res, 0);
        return push(e, res) ? 0 : -1;
    case ECI_EXP_OP_NOT:
    case ECI_EXP_OP_NEG:
    case ECI_EXP_OP_ISNULL:
    case ECI_EXP_OP_ISNOTNULL:
    case ECI_EXP_OP_LIKE:
    case ECI_EXP_OP_NOTLIKE: {
        if (!need(e, 1)) return -1;
        ecival_t *x = &e->stack[e->depth - 1];
        // The result replaces the operand in place: every operator reads
        // its operands before it writes the result.
        int rc;
        if (n->op == ECI_EXP_OP_NOT) rc = eci_exp_eval_not(x, x);
        else if (n->op == ECI_EXP_OP_NEG) rc = eci_exp_eval_sign(n->op, x, x);
        else if (n->op == ECI_EXP_OP_ISNULL || n->op == ECI_EXP_OP_ISNOTNULL) rc = eci_exp_eval_isnull(n->op, x, x);
        else rc = eci_exp_eval_like(n->op, x, n->text, x);
        return rc;
    }
    case ECI_EXP_OP_FUNC: {
        const ecifunc_t *f = eci_exp_func_desc(n->index);
        if (f == nullptr) {
            exp_fail(kErrNoCode);
            return -1;
        }
        if (prep && n->count == 0) {
            eci_error_set(nullptr, 0, 172028, 0, "No arguments specified function '%s'.", nullptr, 0, f->name);
            return -1;
        }
        if (n->count < f->amin) {
            eci_error_set(nullptr, 0, 149004, 0, nullptr, nullptr, 0, f->name);
            return -1;
        }
        if (n->count > f->amax || n->count > 4) {
            eci_error_set(nullptr, 0, 149005, 0, nullptr, nullptr, 0, f->name);
            return -1;
        }
        if (!need(e, n->count)) return -1;
        ecival_t *args[4];
        for (int i = 0; i < n->count; i++) args[i] = &e->stack[e->depth - n->count + i];
        char *buf = n->var != nullptr ? (char *)n->var->buf : nullptr;
        int rc = buf != nullptr ? exp_func_exec_buf(f, n->count, args, &res, buf) : eci_exp_func_exec(f, n->count, args, &res);
        if (rc != 0) return -1;
        e->depth -= n->count;
        e->stack[e->depth++] = res; // room: the arguments were popped
        return 0;
    }
    case ECI_EXP_OP_AND:
    case ECI_EXP_OP_OR:
    case ECI_EXP_OP_EQ:
    case ECI_EXP_OP_NE:
    case ECI_EXP_OP_LT:
    case ECI_EXP_OP_GT:
    case ECI_EXP_OP_LE:
    case ECI_EXP_OP_GE:
    case ECI_EXP_OP_ADD:
    case ECI_EXP_OP_SUB:
    case ECI_EXP_OP_MUL:
    case ECI_EXP_OP_DIV:
    case ECI_EXP_OP_MOD:
    case ECI_EXP_OP_ASSIGN: {
        if (!need(e, 2)) return -1;
        ecival_t *l = &e->stack[e->depth - 2], *r = &e->stack[e->depth - 1];
        int rc;
        if (n->op == ECI_EXP_OP_AND) rc = eci_exp_eval_and(l, r, l);
        else if (n->op == ECI_EXP_OP_OR) rc = eci_exp_eval_or(l, r, l);
        else if (n->op >= ECI_EXP_OP_EQ && n->op <= ECI_EXP_OP_GE) rc = eci_exp_eval_cmp(n->op, l, r, l);
        else if (n->op == ECI_EXP_OP_ASSIGN) rc = eci_exp_eval_assign(l, r, l, e->gvt);
        else rc = eci_exp_eval_calc(n->op, l, r, l);
        if (rc != 0) return -1;
        e->depth--;
        return 0;
    }
    default: exp_fail(kErrNoCode); return -1;
    }
}

int exp_run_nodes(eciexpr_t *e, bool value_mode)
{
    for (ecicode_t *n = e->first; n != nullptr; n = n->next)
        if (exp_exec_node(e, n, value_mode, false) != 0) return -1;
    return 0;
}

namespace {

bool is_aggregate(const ecicode_t *n)
{
    if (n->op != ECI_EXP_OP_FUNC) return false;
    const ecifunc_t *f = eci_exp_func_desc(n->index);
    return f != nullptr && f->kind == 2;
}

/* A node of a tree, in any mode. */
int exec_tree_node(eciexpr_t *e, ecicode_t *n, void *cursor, int mode)
{
    switch (n->op) {
    case ECI_EXP_OP_COND_END:
    case ECI_EXP_OP_VALUE_END:
    case 232:
    case 233:
    case 250: return 0;
    case 251: { // a time condition: its range is applied by the cursor
        ecival_t t;
        set_truth(&t, 1);
        return push(e, t) ? 0 : -1;
    }
    default: break;
    }
    // Aggregate functions are window statistics of the query: the SQL
    // layer feeds and reads them.
    if ((n->op >= ECI_EXP_OP_SQL_FIRST && n->op <= ECI_EXP_OP_SQL_LAST) ||
        (n->op >= ECI_EXP_OP_ANY && n->op <= ECI_EXP_OP_ARRAY) || is_aggregate(n)) {
        if (e->sql_node == nullptr) {
            exp_fail(kErrNoCode);
            return -1;
        }
        return e->sql_node(e, n, cursor, mode);
    }
    return exp_exec_node(e, n, mode == ECI_EXP_MODE_VALUE, mode >= ECI_EXP_MODE_PREP_WHERE);
}

struct WalkEntry {
    ecicode_t *node;
    int state;        // 0 left next, 1 right next, 2 the node itself;
                      // IN lists: 3 the next item, 4 its comparison
    int last;         // IN lists: the last comparison's truth value
    ecicode_t *item;  // IN lists: the list item being compared
};

bool is_in_list(const ecicode_t *n) { return n->op == ECI_EXP_OP_IN || n->op == ECI_EXP_OP_NOTIN; }

/* The IN node's result replaces its operand on the stack: IN is true at a
 * match and otherwise the last comparison's value (false, or unknown when
 * it met a null); NOT IN is false at a match and true otherwise. */
bool end_in_list(eciexpr_t *e, const ecicode_t *n, bool match, int last)
{
    if (!need(e, 1)) return false;
    int t = n->op == ECI_EXP_OP_IN ? (match ? 1 : last) : (match ? 0 : 1);
    set_truth(&e->stack[e->depth - 1], t);
    return true;
}

/* Post-order walk (left child, right child, node) with the record's own
 * stack: sized once to the node count, which bounds the height of any
 * tree made of the record's nodes. An IN list is not walked as a subtree,
 * which would push every item: after the operand, each item is evaluated
 * and compared in turn, stopping at the first match, so a list of any
 * length needs two stack values. */
int run_tree(eciexpr_t *e, ecicode_t *tree, void *cursor, int mode)
{
    if (tree == nullptr) {
        exp_fail(kErrNoCode);
        return -1;
    }
    int32_t need_cap = e->ncode + 1;
    if (e->walkcap < need_cap) {
        void *w = eci_g_memdrv.mem_realloc(e->walk, sizeof(WalkEntry) * (uint64_t)need_cap);
        if (w == nullptr) {
            exp_fail(1);
            return -1;
        }
        e->walk = (ecicode_t **)w;
        e->walkcap = need_cap;
    }
    WalkEntry *st = (WalkEntry *)e->walk;
    int32_t sp = 0;
    st[sp++] = {tree, 0, 0, nullptr};
    while (sp > 0) {
        WalkEntry &top = st[sp - 1];
        ecicode_t *child = nullptr;
        if (top.state == 0) {
            top.state = 1;
            child = top.node->left;
        } else if (top.state == 1) {
            if (is_in_list(top.node)) {
                top.state = 3;
                top.item = top.node->right;
                top.last = 0;
                continue;
            }
            top.state = 2;
            child = top.node->right;
        } else if (top.state == 3) {
            if (top.item == nullptr) {
                if (!end_in_list(e, top.node, false, top.last)) return -1;
                sp--;
                continue;
            }
            if (top.item->left == nullptr) {
                exp_fail(kErrNoCode);
                return -1;
            }
            top.state = 4;
            child = top.item->left;
        } else if (top.state == 4) {
            if (!need(e, 2)) return -1;
            ecival_t r;
            if (eci_exp_eval_cmp(ECI_EXP_OP_EQ, &e->stack[e->depth - 2], &e->stack[e->depth - 1], &r) != 0)
                return -1;
            e->depth--;
            if (r.w.i == 1) {
                if (!end_in_list(e, top.node, true, 1)) return -1;
                sp--;
                continue;
            }
            top.last = (int)r.w.i;
            top.item = top.item->right;
            top.state = 3;
            continue;
        } else {
            ecicode_t *n = top.node;
            sp--;
            if (exec_tree_node(e, n, cursor, mode) != 0) return -1;
            continue;
        }
        if (child == nullptr) continue;
        if (sp >= e->walkcap) { // only a linked cycle can get here
            exp_fail(kErrNoCode);
            return -1;
        }
        st[sp++] = {child, 0, 0, nullptr};
    }
    return 0;
}

int pop_truth(eciexpr_t *e, int *truth)
{
    if (e->depth < 1) {
        exp_fail(kErrNoCode);
        return -1;
    }
    ecival_t *v = &e->stack[--e->depth];
    if ((v->flags & ECI_EXP_F_TRUTH) == 0 || v->type != ECI_EXP_T_INT) {
        exp_fail(kErrNotTruth);
        return -1;
    }
    *truth = (int)v->w.i;
    return 0;
}

} // namespace

extern "C" {

int eci_exp_code_run_cond(eciexpr_t *e, int *truth)
{
    if (e == nullptr || truth == nullptr) {
        exp_fail(kErrNoCode);
        return -1;
    }
    if (exp_run_list(e, false) != 0) return -1;
    return pop_truth(e, truth);
}

int eci_exp_code_run_expr(eciexpr_t *e, ecival_t **value)
{
    if (e == nullptr || value == nullptr) {
        exp_fail(kErrNoCode);
        return -1;
    }
    return exp_run_value(e, value);
}

int eci_exp_code_run_cond_query(eciexpr_t *e, ecicode_t *tree, void *cursor, int *truth)
{
    e->depth = 0;
    if (run_tree(e, tree, cursor, ECI_EXP_MODE_COND) != 0) return -1;
    return pop_truth(e, truth);
}

int eci_exp_code_run_expr_query(eciexpr_t *e, ecicode_t *tree, void *cursor, ecival_t **value)
{
    e->depth = 0;
    if (run_tree(e, tree, cursor, ECI_EXP_MODE_VALUE) != 0) return -1;
    if (e->depth < 1) {
        exp_fail(kErrNoCode);
        return -1;
    }
    unknown_as_null(e, 1);
    *value = &e->stack[--e->depth];
    return 0;
}

int eci_exp_code_run_prep_query(eciexpr_t *e, ecicode_t *tree, void *cursor, ecival_t **value, int reset, int mode)
{
    if (reset) e->depth = 0;
    if (run_tree(e, tree, cursor, mode) != 0) return -1;
    if (value != nullptr) *value = e->depth > 0 ? &e->stack[--e->depth] : nullptr;
    return 0;
}

} // extern "C"
