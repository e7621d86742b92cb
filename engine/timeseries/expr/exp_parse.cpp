/*
 * exp_parse.cpp - the expression language's grammar.
 *
 *   statement  -> condition | value
 *   condition  -> ( condition ) | not condition | condition or condition
 *               | condition and condition | value CMP value
 *               | value is null | value is not null
 *   value      -> ( value ) | ( condition ) | value + - * / % value | - value
 *               | literal | function ( arguments ) | function ( )
 *               | variable | variable := value | variable := null
 *   arguments  -> value | condition | arguments , value | arguments , condition
 *   variable   -> identifier | identifier [ integer ]
 *
 *   level  operators                  associativity
 *   1      or                         left
 *   2      and                        left
 *   3      not                        prefix
 *   4      = <> != < > <= >= is       none
 *   5      :=                         right
 *   6      + -                        left
 *   7      * / %                      left
 *   8      unary -                    prefix
 *
 * The parser is a shift-reduce operator-precedence parser over one explicit
 * stack of operands, pending operators and open brackets, so that nesting
 * costs heap entries, never C stack frames. It reduces in the same order as
 * an LALR(1) parser of the grammar would, so the code nodes come out in
 * post-order. Each operand carries what it can stand for: a value, a
 * condition, or a bracketed condition, which may serve as either (its
 * truth value is the value). A comparison gives a condition, which no
 * comparison accepts as an operand: a < b < c fails for that reason.
 *
 * The stack starts at 200 entries and doubles up to 10000; deeper nesting
 * is 149012 with result 2.
 */
#include <string.h>

#include "eci_exp.h"
#include "exp_int.h"

namespace {

enum ItemType : uint8_t { kOperand, kBinary, kPrefix, kParen, kFunc };
enum Kind : uint8_t { kValue, kCond, kParenCond };

struct Item {
    ItemType type;
    Kind kind;      // operands
    int8_t prec;    // operators
    int16_t op;     // operators: node operation; functions: number
    int32_t argc;   // functions
    const char *text;
};

class Parser {
public:
    explicit Parser(eciexpr_t *st) : st_(st) {}
    ~Parser() { exp_free(items_); }
    int run();

private:
    int next(ecitokval_t *v);
    void pushback(int tok, const ecitokval_t &v)
    {
        have_la_ = true;
        la_ = tok;
        la_val_ = v;
    }
    bool push(const Item &it);
    Item &top() { return items_[n_ - 1]; }
    bool gen(int op, int index, int count, const char *text);
    int reduce_one();
    int reduce_while(int prec);
    int syntax();
    int operand(Kind k);
    bool top_is(bool cond);
    bool not_allowed_here() const;

    eciexpr_t *st_;
    Item *items_ = nullptr;
    int32_t n_ = 0, cap_ = 0;
    bool have_la_ = false;
    int la_ = 0;
    ecitokval_t la_val_{};
    int fail_ = 0; // 1 syntax or generation error, 2 stack exhausted
};

int Parser::next(ecitokval_t *v)
{
    if (have_la_) {
        have_la_ = false;
        *v = la_val_;
        return la_;
    }
    return eci_exp_yylex(v, st_);
}

bool Parser::push(const Item &it)
{
    if (n_ == cap_) {
        int rc = exp_parse_stack_grow((void **)&items_, &cap_, sizeof(Item));
        if (rc != 0) {
            if (rc > 0) exp_fail(149012);
            fail_ = 2;
            return false;
        }
    }
    items_[n_++] = it;
    return true;
}

bool Parser::gen(int op, int index, int count, const char *text)
{
    if (eci_exp_code_gen(st_, op, index, count, 0, text, nullptr, nullptr) != nullptr) return true;
    exp_fail(49017);
    fail_ = 1;
    return false;
}

int Parser::syntax()
{
    eci_exp_yyerror(st_, "syntax error");
    fail_ = 1;
    return -1;
}

int Parser::operand(Kind k)
{
    Item it{};
    it.type = kOperand;
    it.kind = k;
    return push(it) ? 0 : -1;
}

/* The operand on top can stand for a condition (cond) or a value. */
bool Parser::top_is(bool cond)
{
    if (n_ == 0 || top().type != kOperand) return false;
    return top().kind == kParenCond || top().kind == (cond ? kCond : kValue);
}

/* A condition may begin only where one is accepted: at the start, inside
 * brackets, as an argument, or after not, and, or. */
bool Parser::not_allowed_here() const
{
    if (n_ == 0) return false;
    const Item &t = items_[n_ - 1];
    if (t.type == kParen || t.type == kFunc) return false;
    return !(t.op == ECI_EXP_OP_NOT || t.op == ECI_EXP_OP_AND || t.op == ECI_EXP_OP_OR);
}

int Parser::reduce_one()
{
    Item right = items_[--n_];
    Item op = items_[--n_];
    bool want_cond = op.op == ECI_EXP_OP_AND || op.op == ECI_EXP_OP_OR || op.op == ECI_EXP_OP_NOT;
    auto fits = [want_cond](const Item &o) {
        return o.kind == kParenCond || o.kind == (want_cond ? kCond : kValue);
    };
    if (!fits(right)) return syntax();
    if (op.type == kBinary) {
        Item left = items_[--n_];
        if (!fits(left)) return syntax();
    }
    if (!gen(op.op, 0, 0, op.text)) return -1;
    bool gives_cond = want_cond || (op.op >= ECI_EXP_OP_EQ && op.op <= ECI_EXP_OP_GE);
    return operand(gives_cond ? kCond : kValue);
}

/* Reduces pending operators of precedence prec and above; 0 reduces all
 * of them down to the nearest bracket. */
int Parser::reduce_while(int prec)
{
    while (n_ >= 2 && top().type == kOperand) {
        const Item &op = items_[n_ - 2];
        if (op.type != kBinary && op.type != kPrefix) break;
        if (op.prec < prec) break;
        if (reduce_one() != 0) return -1;
    }
    return 0;
}

/* Decimal digits that fit a signed 64-bit integer. */
bool int_fits(const char *digits)
{
    while (*digits == '0' && digits[1] != '\0') digits++;
    size_t n = strlen(digits);
    return n < 19 || (n == 19 && strcmp(digits, "9223372036854775807") <= 0);
}

struct BinOp {
    int tok;
    int8_t prec;
    int16_t op;
};

const BinOp kBinOps[] = {
    {ECI_EXP_TK_OR, 1, ECI_EXP_OP_OR}, {ECI_EXP_TK_AND, 2, ECI_EXP_OP_AND},
    {'=', 4, ECI_EXP_OP_EQ},           {ECI_EXP_TK_NE, 4, ECI_EXP_OP_NE},
    {'<', 4, ECI_EXP_OP_LT},           {'>', 4, ECI_EXP_OP_GT},
    {ECI_EXP_TK_LE, 4, ECI_EXP_OP_LE}, {ECI_EXP_TK_GE, 4, ECI_EXP_OP_GE},
    {'+', 6, ECI_EXP_OP_ADD},          {'-', 6, ECI_EXP_OP_SUB},
    {'*', 7, ECI_EXP_OP_MUL},          {'/', 7, ECI_EXP_OP_DIV},
    {'%', 7, ECI_EXP_OP_MOD},
};

int Parser::run()
{
    bool want_operand = true;
    ecitokval_t v;
    for (;;) {
        if (fail_ != 0) return fail_;
        int tok = next(&v);
        if (tok == ECI_EXP_TK_ERROR) {
            syntax();
            return fail_;
        }
        if (want_operand) {
            Item it{};
            switch (tok) {
            case '(':
                it.type = kParen;
                push(it);
                continue;
            case ECI_EXP_TK_NOT:
                if (not_allowed_here()) return syntax(), fail_;
                it.type = kPrefix;
                it.prec = 3;
                it.op = ECI_EXP_OP_NOT;
                push(it);
                continue;
            case '-':
                it.type = kPrefix;
                it.prec = 8;
                it.op = ECI_EXP_OP_NEG;
                push(it);
                continue;
            case ECI_EXP_TK_INT:
                // A literal beyond the signed 64-bit range is refused as a
                // syntax error rather than wrapped.
                if (!int_fits(v.text)) return syntax(), fail_;
                [[fallthrough]];
            case ECI_EXP_TK_REAL:
            case ECI_EXP_TK_STRING:
            case ECI_EXP_TK_TIME: {
                int op = tok == ECI_EXP_TK_INT ? ECI_EXP_OP_INT
                       : tok == ECI_EXP_TK_REAL ? ECI_EXP_OP_REAL
                       : tok == ECI_EXP_TK_STRING ? ECI_EXP_OP_TEXT : ECI_EXP_OP_TIME;
                if (gen(op, 0, 0, v.text)) operand(kValue);
                want_operand = false;
                continue;
            }
            case ECI_EXP_TK_MCONST: {
                int idx = v.num;
                if (gen(ECI_EXP_OP_MCONST, idx, 0, eci_exp_math_const_name(idx))) operand(kValue);
                want_operand = false;
                continue;
            }
            case ECI_EXP_TK_IDENT: {
                const char *name = v.text;
                int op = ECI_EXP_OP_VAR, idx = 0;
                int t2 = next(&v);
                if (t2 == '[') {
                    if (next(&v) != ECI_EXP_TK_INT) return syntax(), fail_;
                    // An index is a signed 16-bit field: larger ones would
                    // wrap into another element, so they are refused here.
                    long k = 0;
                    for (const char *p = v.text; *p != '\0' && k <= INT16_MAX; p++) k = k * 10 + (*p - '0');
                    if (k > INT16_MAX) return syntax(), fail_;
                    if (next(&v) != ']') return syntax(), fail_;
                    op = ECI_EXP_OP_ELEM;
                    idx = (int)k;
                    t2 = next(&v);
                }
                if (t2 == ECI_EXP_TK_ERROR) return syntax(), fail_;
                if (!gen(op, idx, 0, name)) return fail_;
                if (t2 == ECI_EXP_TK_ASSIGN) {
                    int t3 = next(&v);
                    if (t3 == ECI_EXP_TK_NULL) {
                        if (gen(ECI_EXP_OP_NULL, 0, 0, nullptr) && gen(ECI_EXP_OP_ASSIGN, 0, 0, name))
                            operand(kValue);
                        want_operand = false;
                        continue;
                    }
                    pushback(t3, v);
                    it.type = kPrefix;
                    it.prec = 5;
                    it.op = ECI_EXP_OP_ASSIGN;
                    it.text = name;
                    push(it);
                    continue;
                }
                pushback(t2, v);
                operand(kValue);
                want_operand = false;
                continue;
            }
            case ECI_EXP_TK_FUNC: {
                int num = v.num;
                const ecifunc_t *f = eci_exp_func_desc(num);
                if (next(&v) != '(') {
                    // A function name must be followed by its brackets.
                    exp_fail(149001);
                    exp_fail(49017);
                    return 1;
                }
                int t3 = next(&v);
                if (t3 == ')') {
                    if (gen(ECI_EXP_OP_FUNC, num, 0, f->name)) operand(kValue);
                    want_operand = false;
                    continue;
                }
                pushback(t3, v);
                it.type = kFunc;
                it.op = (int16_t)num;
                it.text = f->name;
                push(it);
                continue;
            }
            default: return syntax(), fail_;
            }
        }

        // An operand is on top: an operator, a closing bracket, a comma or
        // the end must follow.
        const BinOp *bin = nullptr;
        for (const BinOp &b : kBinOps)
            if (b.tok == tok) bin = &b;
        if (bin != nullptr) {
            if (reduce_while(bin->prec) != 0) return fail_;
            if (!top_is(bin->prec <= 2)) return syntax(), fail_;
            Item it{};
            it.type = kBinary;
            it.prec = bin->prec;
            it.op = bin->op;
            push(it);
            want_operand = true;
            continue;
        }
        switch (tok) {
        case ECI_EXP_TK_IS: {
            if (reduce_while(4) != 0) return fail_;
            if (!top_is(false)) return syntax(), fail_;
            int t2 = next(&v), op = ECI_EXP_OP_ISNULL;
            if (t2 == ECI_EXP_TK_NOT) {
                op = ECI_EXP_OP_ISNOTNULL;
                t2 = next(&v);
            }
            if (t2 != ECI_EXP_TK_NULL) return syntax(), fail_;
            if (!gen(op, 0, 0, nullptr)) return fail_;
            top().kind = kCond;
            continue;
        }
        case ')': {
            if (reduce_while(0) != 0) return fail_;
            if (n_ < 2 || (items_[n_ - 2].type != kParen && items_[n_ - 2].type != kFunc)) return syntax(), fail_;
            Item inner = items_[--n_];
            Item open = items_[--n_];
            if (open.type == kParen) {
                operand(inner.kind == kValue ? kValue : kParenCond);
            } else {
                int32_t argc = open.argc < INT16_MAX ? open.argc + 1 : INT16_MAX;
                if (gen(ECI_EXP_OP_FUNC, open.op, argc, open.text)) operand(kValue);
            }
            continue;
        }
        case ',': {
            if (reduce_while(0) != 0) return fail_;
            if (n_ < 2 || items_[n_ - 2].type != kFunc) return syntax(), fail_;
            n_--;
            // Counts beyond the node's 16-bit field stay at its maximum, which
            // evaluation refuses as too many arguments.
            if (top().argc < INT16_MAX) top().argc++;
            want_operand = true;
            continue;
        }
        case ECI_EXP_TK_END: {
            if (reduce_while(0) != 0) return fail_;
            if (n_ != 1) return syntax(), fail_;
            bool cond = top().kind != kValue;
            if (!gen(cond ? ECI_EXP_OP_COND_END : ECI_EXP_OP_VALUE_END, 0, 0, nullptr)) return fail_;
            return 0;
        }
        default: return syntax(), fail_;
        }
    }
}

} // namespace

int exp_parse_stack_grow(void **items, int32_t *cap, size_t size)
{
    if (*cap >= EXP_PARSE_STACK_MAX) return 1;
    int32_t nc = *cap == 0 ? EXP_PARSE_STACK_INIT : *cap * 2;
    if (nc > EXP_PARSE_STACK_MAX) nc = EXP_PARSE_STACK_MAX;
    void *ni = eci_g_memdrv.mem_realloc(*items, size * (uint64_t)nc);
    if (ni == nullptr) {
        exp_fail(1);
        return -1;
    }
    *items = ni;
    *cap = nc;
    return 0;
}

extern "C" {

void eci_exp_yyerror(eciexpr_t *st, const char *msg)
{
    (void)st;
    (void)msg; // the message is not kept: the code tells a syntax error
    exp_fail(149012);
}

int eci_exp_yyparse(eciexpr_t *st)
{
    Parser p(st);
    return p.run();
}

} // extern "C"
