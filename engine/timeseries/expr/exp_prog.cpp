/*
 * exp_prog.cpp - the node list of an expression-language text, translated
 * once for the stack machine.
 *
 * Walking the list costs a pointer chase, a call and a 40-byte copy per
 * node; a unit conversion such as x * 0.1 + 273.15 is mostly loads. The
 * program is a flat array in which an operator takes an operand that was
 * loaded just before it straight from its variable, and numbers meet
 * numbers inline. Everything else (texts, times, nulls, truth values as
 * operands, division by 0 or -1, remainders, functions, assignment) goes
 * through the node's own evaluation (exp_exec_node) with its operands
 * on the stack exactly as the list walk would leave them, so both walks
 * give the same results and the same errors.
 *
 * Operand kinds of an instruction:
 *
 *     l      r      operands                       result
 *     stack  stack  stack[-2], stack[-1]           replaces stack[-2], pops one
 *     stack  var    stack[-1], r's value           replaces stack[-1]
 *     var    var    l's value, r's value           pushed
 */
#include <string.h>

#include "eci_exp.h"
#include "eci_flt.h"
#include "exp_int.h"

namespace {

/* Binary kinds: kBinary + 3 x (index of the operation in kBinaryOps) +
 * operand mode (0 stack-stack, 1 stack-var, 2 var-var), so that one jump
 * picks both the operation and where its operands are. */
const int16_t kBinaryOps[] = {ECI_EXP_OP_ADD, ECI_EXP_OP_SUB, ECI_EXP_OP_MUL, ECI_EXP_OP_DIV,
                              ECI_EXP_OP_MOD, ECI_EXP_OP_EQ,  ECI_EXP_OP_NE,  ECI_EXP_OP_LT,
                              ECI_EXP_OP_GT,  ECI_EXP_OP_LE,  ECI_EXP_OP_GE};

enum : uint8_t {
    kBinary = 0, // 33 kinds, see kBinaryOps
    kLoad = 33,  // push var's value
    kLoadGlobal, // the same under the global-variable lock
    kNullTest,   // is null / is not null of the variable loaded just before
    kAnd,
    kOr,
    kNot,
    kNode,   // the node's own evaluation
    kEnd
};

struct Ins {
    uint8_t kind;
    uint8_t lvar; // l operand is a variable, not the stack
    uint8_t rvar;
    int16_t op;   // the node's operation code
    ecivar_t *l;
    ecivar_t *r;
    ecicode_t *node;
};

const uint16_t kLoadedFlags = ECI_EXP_F_VAR | ECI_EXP_F_CONST | ECI_EXP_F_CALC | ECI_EXP_F_TRUTH | ECI_EXP_F_COLUMN;

bool is_load(int op)
{
    return op == ECI_EXP_OP_INT || op == ECI_EXP_OP_REAL || op == ECI_EXP_OP_TEXT || op == ECI_EXP_OP_TIME ||
           op == ECI_EXP_OP_VAR || op == ECI_EXP_OP_MCONST || op == ECI_EXP_OP_ELEM;
}

static_assert(sizeof kBinaryOps / sizeof kBinaryOps[0] * 3 == kLoad, "binary kinds end where kLoad begins");

bool foldable(int op)
{
    return (op >= ECI_EXP_OP_EQ && op <= ECI_EXP_OP_GE) || (op >= ECI_EXP_OP_ADD && op <= ECI_EXP_OP_MOD);
}

inline void set_word(ecival_t *res, int16_t type, uint16_t flags, uint64_t word)
{
    exp_set_result(res, type, flags, word);
}

inline bool is_int(const ecival_t *v) { return v->type == ECI_EXP_T_INT; }
inline bool is_dbl(const ecival_t *v) { return v->type == ECI_EXP_T_DOUBLE; }

template <int OP>
inline bool arith_dbl(double a, double b, ecival_t *res, uint16_t flags)
{
    double d;
    if (OP == ECI_EXP_OP_ADD) d = a + b;
    else if (OP == ECI_EXP_OP_SUB) d = a - b;
    else if (OP == ECI_EXP_OP_MUL) d = a * b;
    else if (OP == ECI_EXP_OP_MOD || b == 0.0) return false; // the general evaluation (149002 for 0)
    else d = a / b;
    uint64_t w;
    memcpy(&w, &d, sizeof w);
    set_word(res, ECI_EXP_T_DOUBLE, flags, w);
    return true;
}

template <int OP>
inline bool compare_to(int c, ecival_t *res)
{
    bool t;
    if (OP == ECI_EXP_OP_EQ) t = c == 0;
    else if (OP == ECI_EXP_OP_NE) t = c != 0;
    else if (OP == ECI_EXP_OP_LT) t = c < 0;
    else if (OP == ECI_EXP_OP_GT) t = c > 0;
    else if (OP == ECI_EXP_OP_LE) t = c <= 0;
    else t = c >= 0;
    set_word(res, ECI_EXP_T_INT, ECI_EXP_F_TRUTH, t ? 1 : 0);
    return true;
}

/* Numbers meeting numbers: signed integers and doubles, neither a truth
 * value (truth values are integers; an unknown one reads as null in value
 * mode). False when the general evaluation must decide. res may be l. */
template <int OP>
inline bool fast_binary(const ecival_t *l, const ecival_t *r, ecival_t *res)
{
    const bool arith = OP >= ECI_EXP_OP_ADD;
    if (l->type == ECI_EXP_T_DOUBLE && r->type == ECI_EXP_T_DOUBLE) {
        if (arith) return arith_dbl<OP>(l->w.d, r->w.d, res, ECI_EXP_F_CALC | ((l->flags | r->flags) & ECI_EXP_F_STAT));
        if ((l->flags & kLoadedFlags) == 0 || (r->flags & kLoadedFlags) == 0) return false;
        return compare_to<OP>(eci_flt_cmp_double(l->w.d, r->w.d), res);
    }
    bool li = l->type == ECI_EXP_T_INT, ri = r->type == ECI_EXP_T_INT;
    if (!(li || l->type == ECI_EXP_T_DOUBLE) || !(ri || r->type == ECI_EXP_T_DOUBLE)) return false;
    if (((l->flags | r->flags) & ECI_EXP_F_TRUTH) != 0) return false;
    if (!arith && ((l->flags & kLoadedFlags) == 0 || (r->flags & kLoadedFlags) == 0)) return false;
    if (li && ri) {
        int64_t a = l->w.i, b = r->w.i;
        if (!arith) return compare_to<OP>(a < b ? -1 : a > b ? 1 : 0, res);
        uint64_t w;
        if (OP == ECI_EXP_OP_ADD) w = (uint64_t)a + (uint64_t)b;
        else if (OP == ECI_EXP_OP_SUB) w = (uint64_t)a - (uint64_t)b;
        else if (OP == ECI_EXP_OP_MUL) w = (uint64_t)a * (uint64_t)b;
        else if (b == 0 || b == -1) return false; // 149002, or the wrapping quotient
        else if (OP == ECI_EXP_OP_DIV) w = (uint64_t)(a / b);
        else w = (uint64_t)(a % b);
        set_word(res, ECI_EXP_T_INT, ECI_EXP_F_CALC | ((l->flags | r->flags) & ECI_EXP_F_STAT), w);
        return true;
    }
    double a = li ? (double)l->w.i : l->w.d, b = ri ? (double)r->w.i : r->w.d;
    if (arith) return arith_dbl<OP>(a, b, res, ECI_EXP_F_CALC | ((l->flags | r->flags) & ECI_EXP_F_STAT));
    return compare_to<OP>(eci_flt_cmp_double(a, b), res);
}

inline void set_truth(ecival_t *res, int64_t t) { set_word(res, ECI_EXP_T_INT, ECI_EXP_F_TRUTH, (uint64_t)t); }

[[gnu::noinline, gnu::cold]] void stack_full() { exp_fail(49013); }

inline bool load(eciexpr_t *e, ecival_t *&sp, ecivar_t *v)
{
    if (sp == e->stack + ECI_EXP_STACK_MAX) {
        stack_full();
        return false;
    }
    *sp = v->val;
    sp->origin = v;
    sp++;
    return true;
}

/* Everything off the fast paths, kept out of the loop so that the loop
 * needs no registers saved around calls: loads the folded operands named
 * by lvar and rvar, then runs the node. The new depth, or -1. */
[[gnu::noinline]] int32_t slow_step(eciexpr_t *e, const Ins *ins, int32_t depth, bool value_mode, bool lvar, bool rvar)
{
    ecival_t *sp = e->stack + depth;
    if (lvar && !load(e, sp, ins->l)) return -1;
    if (rvar && !load(e, sp, ins->r)) return -1;
    e->depth = (int32_t)(sp - e->stack);
    if (exp_exec_node(e, ins->node, value_mode, false) != 0) return -1;
    return e->depth;
}

[[gnu::noinline]] bool load_global(eciexpr_t *e, ecival_t *&sp, ecivar_t *v)
{
    eci_exp_gvar_lock();
    bool ok = load(e, sp, v);
    eci_exp_gvar_unlock();
    return ok;
}

} // namespace

bool exp_prog_build(eciexpr_t *e)
{
    exp_free(e->prog);
    e->prog = nullptr;
    e->nprog = 0;
    Ins *p = (Ins *)exp_alloc(sizeof(Ins) * (uint64_t)(e->ncode + 1));
    if (p == nullptr) {
        exp_fail(1);
        return false;
    }
    int32_t n = 0;
    for (ecicode_t *c = e->first; c != nullptr; c = c->next) {
        Ins ins{};
        ins.op = c->op;
        ins.node = c;
        if (is_load(c->op) && c->var != nullptr) {
            // Global variables are set by other threads: they are read
            // under their lock and never folded into an operator.
            ins.kind = (c->var->vflags & ECI_EXP_VF_ASSIGN) != 0 ? kLoadGlobal : kLoad;
            ins.l = c->var;
        } else if (foldable(c->op)) {
            // Fold the loads just before: right operand first, then left.
            if (n > 0 && p[n - 1].kind == kLoad) {
                ins.rvar = 1;
                ins.r = p[--n].l;
                if (n > 0 && p[n - 1].kind == kLoad) {
                    ins.lvar = 1;
                    ins.l = p[--n].l;
                }
            }
            int k = 0;
            while (kBinaryOps[k] != c->op) k++;
            ins.kind = (uint8_t)(kBinary + 3 * k + ins.rvar + ins.lvar);
        } else if ((c->op == ECI_EXP_OP_ISNULL || c->op == ECI_EXP_OP_ISNOTNULL) && n > 0 && p[n - 1].kind == kLoad) {
            ins.kind = kNullTest;
            ins.l = p[--n].l;
        } else if (c->op == ECI_EXP_OP_COND_END || c->op == ECI_EXP_OP_VALUE_END) {
            continue; // nothing to run
        } else if (c->op == ECI_EXP_OP_AND) {
            ins.kind = kAnd;
        } else if (c->op == ECI_EXP_OP_OR) {
            ins.kind = kOr;
        } else if (c->op == ECI_EXP_OP_NOT) {
            ins.kind = kNot;
        } else {
            ins.kind = kNode;
        }
        p[n++] = ins;
    }
    p[n++] = Ins{kEnd, 0, 0, 0, nullptr, nullptr, nullptr};
    e->prog = p;
    e->nprog = n;
    e->prog_ncode = e->ncode;
    return true;
}

int exp_prog_run(eciexpr_t *e, bool value_mode)
{
    ecival_t *const base = e->stack;
    ecival_t *sp = base;
    for (const Ins *ins = (const Ins *)e->prog;; ins++) {
        switch (ins->kind) {
        case kLoad:
            if (!load(e, sp, ins->l)) goto fail;
            break;
        case kLoadGlobal:
            if (!load_global(e, sp, ins->l)) goto fail;
            break;
// The folded loads need the stack room the list walk would have used, so
// that a full stack fails at the same place.
#define BINARY_CASES(K, OP)                                                                                            \
    case kBinary + 3 * K:                                                                                              \
        if (sp - base >= 2 && fast_binary<OP>(sp - 2, sp - 1, sp - 2)) {                                               \
            sp--;                                                                                                      \
            break;                                                                                                     \
        }                                                                                                              \
        goto slow;                                                                                                     \
    case kBinary + 3 * K + 1:                                                                                          \
        if (sp != base && sp != base + ECI_EXP_STACK_MAX && fast_binary<OP>(sp - 1, &ins->r->val, sp - 1)) break;    \
        goto binary_slow;                                                                                              \
    case kBinary + 3 * K + 2:                                                                                          \
        if (sp < base + ECI_EXP_STACK_MAX - 1 && fast_binary<OP>(&ins->l->val, &ins->r->val, sp)) {                  \
            sp++;                                                                                                      \
            break;                                                                                                     \
        }                                                                                                              \
        goto binary_slow;
            BINARY_CASES(0, ECI_EXP_OP_ADD)
            BINARY_CASES(1, ECI_EXP_OP_SUB)
            BINARY_CASES(2, ECI_EXP_OP_MUL)
            BINARY_CASES(3, ECI_EXP_OP_DIV)
            BINARY_CASES(4, ECI_EXP_OP_MOD)
            BINARY_CASES(5, ECI_EXP_OP_EQ)
            BINARY_CASES(6, ECI_EXP_OP_NE)
            BINARY_CASES(7, ECI_EXP_OP_LT)
            BINARY_CASES(8, ECI_EXP_OP_GT)
            BINARY_CASES(9, ECI_EXP_OP_LE)
            BINARY_CASES(10, ECI_EXP_OP_GE)
#undef BINARY_CASES
        binary_slow : {
            int32_t d = slow_step(e, ins, (int32_t)(sp - base), value_mode, ins->lvar, ins->rvar);
            if (d < 0) return -1;
            sp = base + d;
            break;
        }
        case kNullTest: {
            const ecival_t *v = &ins->l->val;
            if (sp == base + ECI_EXP_STACK_MAX || (v->type != ECI_EXP_T_NULL && (v->flags & kLoadedFlags) == 0)) {
                int32_t d = slow_step(e, ins, (int32_t)(sp - base), value_mode, true, false);
                if (d < 0) return -1;
                sp = base + d;
                break;
            }
            set_truth(sp++, (ins->op == ECI_EXP_OP_ISNULL) == (v->type == ECI_EXP_T_NULL) ? 1 : 0);
            break;
        }
        case kAnd:
        case kOr:
            if (sp - base < 2) goto slow;
            {
                int64_t a = sp[-2].w.i, b = sp[-1].w.i;
                if (ins->kind == kAnd) set_truth(sp - 2, a == 0 || b == 0 ? 0 : a == -1 || b == -1 ? -1 : 1);
                else set_truth(sp - 2, a == 1 || b == 1 ? 1 : a == -1 || b == -1 ? -1 : 0);
                sp--;
            }
            break;
        case kNot:
            if (sp == base) goto slow;
            {
                int64_t a = sp[-1].w.i;
                set_truth(sp - 1, a == 1 ? 0 : a == 0 ? 1 : -1);
            }
            break;
        case kNode:
        slow : {
            int32_t d = slow_step(e, ins, (int32_t)(sp - base), value_mode, false, false);
            if (d < 0) return -1;
            sp = base + d;
            break;
        }
        default: // kEnd
            e->depth = (int32_t)(sp - base);
            return 0;
        }
    }
fail:
    e->depth = (int32_t)(sp - base);
    return -1;
}
