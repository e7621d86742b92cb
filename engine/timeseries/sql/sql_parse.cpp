/*
 * sql_parse.cpp - the SQL dialect's grammar.
 *
 *   statement -> body | body ; | ;
 *   body      -> select | alias | unalias | set | show
 *   select    -> SELECT [ * | list ] FROM source [ where ] [ group ]
 *                [ order ] [ limit ]
 *   source    -> cvdb | cvdb . mem | cvdb . file
 *   list      -> item { , item }          item -> value | _ts | _wid | _rflg
 *   where     -> WHERE condition           (a time condition may stand
 *                                           beside it, joined by AND)
 *   timecond  -> _ts CMP time
 *              | _ts BETWEEN time [INCLUSIVE|EXCLUSIVE]
 *                        AND time [INCLUSIVE|EXCLUSIVE]
 *   time      -> base [ (+|-) integer unit ]   base -> integer | 'text' | NOW
 *   group     -> GROUP BY TUMBLING ( integer , unit ) [ HAVING condition ]
 *              | GROUP BY VCHG ( column [ , integer , unit ] )
 *                [ HAVING condition ]
 *   order     -> ORDER BY _ts [ ASC | DESC ]
 *   limit     -> LIMIT integer [ OFFSET integer | , integer ]
 *   condition -> ( condition ) | NOT condition | condition OR condition
 *              | condition AND condition | value CMP value
 *              | value IS [NOT] NULL | value [NOT] LIKE 'text'
 *              | value [NOT] BETWEEN value [INCLUSIVE|EXCLUSIVE]
 *                                AND value [INCLUSIVE|EXCLUSIVE]
 *              | value [NOT] IN ( list ) | value CMP ANY|ALL ( column )
 *              | value CMP ARRAY ( list )
 *   value     -> ( value ) | value + - * / % value | - value | literal
 *              | $GVARn | column | function ( list ) | function ( )
 *              | function | COUNT ( * | identifier ) | TOP ( identifier )
 *              | LAST ( identifier ) | IF ( condition , value , value )
 *   column    -> identifier | identifier [ integer ]
 *   alias     -> ALIAS column [AS] column [ [INTO] cvdb ]
 *   unalias   -> UNALIAS column [ [FROM] cvdb ]
 *   set       -> SET $GVARn [TO] [-] integer|real | SET $GVARn [TO] 'text'
 *   show      -> SHOW ALIAS [ ORDER BY identifier [ ASC | DESC ] ]
 *
 *   level  operators                                   associativity
 *   1      OR                                          left
 *   2      AND                                         left
 *   3      NOT                                         prefix
 *   4      comparisons, IS, LIKE, BETWEEN, IN          none
 *   6      + -                                         left
 *   7      * / %                                       left
 *   8      unary -                                     prefix
 *
 * Statements are read by plain descent: their shape never nests. Values
 * and conditions, which nest without bound, are read by a shift-reduce
 * operator-precedence parser over one explicit stack of operands, pending
 * operators and open brackets (plain, function, IF, IN, ARRAY) and
 * BETWEEN marks, so that nesting costs heap entries, never C stack frames.
 * The stack starts at 200 entries and doubles up to 10000; beyond that the
 * text is refused as a syntax error and the parser returns 2. Lists grow
 * at their tail in constant time, so an IN list of a million items costs
 * one stack entry.
 *
 * Each operand knows what it is: a value, a condition, or a pseudo-column
 * (which only a list may hold). A comparison takes values and gives a
 * condition, so comparisons never chain and a condition is never a value.
 *
 * BETWEEN shares its operand between its two comparisons, so the tree
 * walk evaluates that operand twice; a BETWEEN inside the operand of
 * another doubles it again. Operands may nest BETWEEN so only four deep
 * (each node at most 16 times per evaluation); deeper nesting, which no
 * query needs, is refused as a syntax error instead of letting a short
 * text cost exponential time.
 *
 * The time condition belongs to WHERE alone: it may be the whole
 * condition or be joined to the rest by AND, never under OR (172040), NOT,
 * brackets or another time condition. Because every path from the WHERE
 * root to it runs through AND, it narrows the rows exactly as the range it
 * sets does, wherever the AND chain holds it.
 */
#include <stdint.h>
#include <string.h>

#include "eci_error.h"
#include "eci_exp.h"
#include "eci_mem.h"
#include "eci_sql.h"
#include "exp_int.h"

namespace {

const int kMaxShare = 4;

enum ItemType : uint8_t {
    kOperand,
    kBinary,
    kPrefix,
    kParen,   // ( grouping
    kFunc,    // function ( arguments
    kIf,      // IF ( condition , value , value
    kIn,      // value [NOT] IN ( list
    kArray,   // value CMP ARRAY ( list
    kBetween, // value [NOT] BETWEEN lower AND upper
    kBase,    // bottom of one clause's expression
};

enum Kind : uint8_t { kValue, kCond, kPseudo };

/* What the bottom of a clause's stack waits for. */
enum Goal : uint8_t { kWhere, kHaving, kSelectList };

struct Item {
    ItemType type;
    Kind kind;       // operands
    bool tc;         // operand: holds the time condition
    bool neg;        // kIn, kBetween: NOT was written
    bool lower_excl; // kBetween
    uint8_t stage;   // kBetween: 0 reading the lower bound, 1 the upper
    uint8_t share;   // BETWEEN operands nested in the operand or list
    int8_t prec;     // kBinary, kPrefix, kBetween (4)
    int16_t op;      // operators: node operation; kFunc: function number;
                     // kArray: comparison; kBase: the goal
    int32_t count;   // brackets that collect a list: items so far
    ecicode_t *node; // operand; kIn, kArray, kBetween: the left operand
    ecicode_t *head; // list brackets: the first list item; kBetween: lower
};

bool is_cmp_token(int tok)
{
    return tok == '=' || tok == '<' || tok == '>' || tok == ECI_SQL_TK_LE || tok == ECI_SQL_TK_GE ||
           tok == ECI_SQL_TK_NE;
}

int cmp_op(int tok)
{
    switch (tok) {
    case '=': return ECI_EXP_OP_EQ;
    case ECI_SQL_TK_NE: return ECI_EXP_OP_NE;
    case '<': return ECI_EXP_OP_LT;
    case '>': return ECI_EXP_OP_GT;
    case ECI_SQL_TK_LE: return ECI_EXP_OP_LE;
    default: return ECI_EXP_OP_GE;
    }
}

struct BinOp {
    int tok;
    int8_t prec;
    int16_t op;
};

const BinOp kBinOps[] = {
    {ECI_SQL_TK_OR, 1, ECI_EXP_OP_OR}, {ECI_SQL_TK_AND, 2, ECI_EXP_OP_AND},
    {'=', 4, ECI_EXP_OP_EQ},           {ECI_SQL_TK_NE, 4, ECI_EXP_OP_NE},
    {'<', 4, ECI_EXP_OP_LT},           {'>', 4, ECI_EXP_OP_GT},
    {ECI_SQL_TK_LE, 4, ECI_EXP_OP_LE}, {ECI_SQL_TK_GE, 4, ECI_EXP_OP_GE},
    {'+', 6, ECI_EXP_OP_ADD},          {'-', 6, ECI_EXP_OP_SUB},
    {'*', 7, ECI_EXP_OP_MUL},          {'/', 7, ECI_EXP_OP_DIV},
    {'%', 7, ECI_EXP_OP_MOD},
};

/* Magnitude of a run of decimal digits, saturated just above limit. */
uint64_t read_digits(const char *digits, uint64_t limit)
{
    uint64_t v = 0;
    for (const char *p = digits; *p >= '0' && *p <= '9'; p++) {
        uint64_t d = (uint64_t)(*p - '0');
        if (v > (limit - d) / 10) return limit + 1; // before v * 10 can wrap
        v = v * 10 + d;
    }
    return v;
}

class Parser {
public:
    explicit Parser(eciexpr_t *st) : st_(st) {}
    ~Parser() { eci_g_memdrv.mem_free(items_); }
    int run();

private:
    // Tokens: one token of look-ahead.
    int peek();
    int take();
    bool expect(int tok);

    // Failures: the first one sticks.
    bool syntax();
    bool fail_code(int code);
    ecicode_t *gen(int op, int index, int count, const char *text, ecicode_t *left, ecicode_t *right);

    // Statements.
    bool statement();
    bool select();
    bool alias();
    bool unalias();
    bool set();
    bool show();
    bool optional_cvdb(int word, int *db);
    ecicode_t *column();
    ecicode_t *int_node();
    ecicode_t *time_value();
    ecicode_t *unit_count(int *unit);

    // Values and conditions.
    ecicode_t *expression(Goal goal);
    bool push(const Item &it);
    Item &top() { return items_[n_ - 1]; }
    bool operand(Kind k, ecicode_t *node, bool tc = false, int share = 0);
    bool operand_token(int tok);
    bool operator_token(int tok, bool *done);
    bool reduce_one();
    bool reduce_while(int prec);
    bool top_is(Kind k) const;
    bool cond_allowed() const;
    const Item *context() const;
    bool add_item(Item &ctx);
    bool close_bracket();
    bool time_condition(bool *handled);
    bool postfix_between(bool neg);
    bool postfix_in(bool neg);
    bool finish_between(bool upper_excl);
    bool finish_simple(ecicode_t *node);

    eciexpr_t *st_;
    Item *items_ = nullptr;
    int32_t n_ = 0, cap_ = 0;
    int32_t base_ = 0; // index of the current clause's kBase item
    bool have_ = false;
    int la_ = 0;
    ecitokval_t la_val_{};
    ecitokval_t val_{}; // value of the token last taken
    int fail_ = 0;      // 1 syntax or generation error, 2 stack exhausted
};

int Parser::peek()
{
    if (!have_) {
        la_ = eci_sql_yylex(&la_val_, st_);
        have_ = true;
    }
    return la_;
}

int Parser::take()
{
    int t = peek();
    have_ = false;
    val_ = la_val_;
    return t;
}

bool Parser::expect(int tok)
{
    if (take() == tok) return true;
    return syntax();
}

bool Parser::syntax()
{
    if (fail_ == 0) {
        eci_sql_yyerror(st_, "syntax error");
        fail_ = 1;
    }
    return false;
}

bool Parser::fail_code(int code)
{
    if (fail_ == 0) {
        eci_error_set(nullptr, 0, code, 0, nullptr, nullptr, 0);
        fail_ = 1;
    }
    return false;
}

ecicode_t *Parser::gen(int op, int index, int count, const char *text, ecicode_t *left, ecicode_t *right)
{
    if (fail_ != 0) return nullptr;
    ecicode_t *n = eci_exp_code_gen(st_, op, index, count, 0, text, left, right);
    if (n == nullptr) fail_ = 1; // the generator recorded why
    return n;
}

/* --- statements ------------------------------------------------------- */

int Parser::run()
{
    statement();
    return fail_;
}

bool Parser::statement()
{
    int t = peek();
    if (t == ';') {
        take();
        return expect(ECI_SQL_TK_END);
    }
    bool ok;
    switch (t) {
    case ECI_SQL_TK_SELECT: ok = select(); break;
    case ECI_SQL_TK_ALIAS: ok = alias(); break;
    case ECI_SQL_TK_UNALIAS: ok = unalias(); break;
    case ECI_SQL_TK_SET: ok = set(); break;
    case ECI_SQL_TK_SHOW: ok = show(); break;
    default: take(); return syntax();
    }
    if (!ok) return false;
    if (peek() == ';') take();
    return expect(ECI_SQL_TK_END);
}

/* identifier or identifier [ integer ]: 220 or 221 (element + 1). */
ecicode_t *Parser::column()
{
    if (take() != ECI_SQL_TK_IDENT) return syntax(), nullptr;
    const char *name = val_.text;
    if (peek() != '[') return gen(ECI_SQL_OP_COLUMN, 0, 0, name, nullptr, nullptr);
    take();
    if (take() != ECI_SQL_TK_INT) return syntax(), nullptr;
    // The element number + 1 must fit the node's 16-bit index.
    uint64_t k = read_digits(val_.text, INT16_MAX - 1);
    if (k > INT16_MAX - 1) return syntax(), nullptr;
    if (!expect(']')) return nullptr;
    return gen(ECI_SQL_OP_ELEM, (int)k + 1, 0, name, nullptr, nullptr);
}

/* An integer as a literal node (100); beyond the signed 64-bit range it is
 * a syntax error. */
ecicode_t *Parser::int_node()
{
    if (take() != ECI_SQL_TK_INT) return syntax(), nullptr;
    if (read_digits(val_.text, INT64_MAX) > (uint64_t)INT64_MAX) return syntax(), nullptr;
    return gen(ECI_EXP_OP_INT, 0, 0, val_.text, nullptr, nullptr);
}

/* base [ (+|-) integer unit ]: 232, or 233 over it. */
ecicode_t *Parser::time_value()
{
    ecicode_t *base;
    switch (take()) {
    case ECI_SQL_TK_INT: base = gen(ECI_SQL_OP_TIME, 0, 0, val_.text, nullptr, nullptr); break;
    case ECI_SQL_TK_STRING: base = gen(ECI_SQL_OP_TIME, 1, 0, val_.text, nullptr, nullptr); break;
    case ECI_SQL_TK_NOW: base = gen(ECI_SQL_OP_TIME, 2, 0, nullptr, nullptr, nullptr); break;
    default: return syntax(), nullptr;
    }
    if (base == nullptr) return nullptr;
    int t = peek();
    if (t != '+' && t != '-') return base;
    take();
    if (take() != ECI_SQL_TK_INT) return syntax(), nullptr;
    const char *count = val_.text;
    if (take() != ECI_SQL_TK_UNIT) return syntax(), nullptr;
    return gen(ECI_SQL_OP_TIME_OFS, t == '+' ? 1 : 0, val_.num, count, base, nullptr);
}

/* , integer , unit ) of TUMBLING and VCHG, from the integer on: the
 * integer node, with the unit code in *unit. */
ecicode_t *Parser::unit_count(int *unit)
{
    ecicode_t *n = int_node();
    if (n == nullptr || !expect(',')) return nullptr;
    if (take() != ECI_SQL_TK_UNIT) return syntax(), nullptr;
    *unit = val_.num;
    return n;
}

bool Parser::select()
{
    take(); // SELECT
    ecicode_t *list = nullptr;
    int t = peek();
    if (t == '*') {
        take();
    } else if (t != ECI_SQL_TK_FROM) {
        list = expression(kSelectList);
        if (list == nullptr) return false;
    }
    if (!expect(ECI_SQL_TK_FROM) || !expect(ECI_SQL_TK_CVDB)) return false;
    int src = 0;
    if (peek() == '.') {
        take();
        t = take();
        if (t == ECI_SQL_TK_MEM) src = 1;
        else if (t == ECI_SQL_TK_FILE) src = 2;
        else return syntax();
    }
    ecicode_t *source = gen(ECI_SQL_OP_SOURCE, src, 0, nullptr, nullptr, nullptr);
    ecicode_t *from = gen(ECI_SQL_OP_SELFROM, 0, 0, nullptr, list, source);
    if (from == nullptr) return false;

    ecicode_t *chain = nullptr;
    if (peek() == ECI_SQL_TK_WHERE) {
        take();
        ecicode_t *cond = expression(kWhere);
        ecicode_t *w = cond != nullptr ? gen(ECI_SQL_OP_WHERE, 0, 0, nullptr, cond, nullptr) : nullptr;
        if (w == nullptr) return false;
        chain = eci_exp_code_list2(chain, w);
    }
    if (peek() == ECI_SQL_TK_GROUP) {
        take();
        if (!expect(ECI_SQL_TK_BY)) return false;
        int kind = take(), unit = 0;
        ecicode_t *left;
        if (kind == ECI_SQL_TK_TUMBLING) {
            if (!expect('(')) return false;
            left = unit_count(&unit);
        } else if (kind == ECI_SQL_TK_VCHG) {
            if (!expect('(')) return false;
            left = column();
            if (left != nullptr && peek() == ',') {
                take();
                left->left = unit_count(&unit);
                if (left->left == nullptr) return false;
            }
        } else {
            return syntax();
        }
        if (left == nullptr || !expect(')')) return false;
        ecicode_t *having = nullptr;
        if (peek() == ECI_SQL_TK_HAVING) {
            take();
            ecicode_t *cond = expression(kHaving);
            having = cond != nullptr ? gen(ECI_SQL_OP_HAVING, 0, 0, nullptr, cond, nullptr) : nullptr;
            if (having == nullptr) return false;
        }
        int index = kind == ECI_SQL_TK_TUMBLING ? ECI_SQL_GROUP_TUMBLING : ECI_SQL_GROUP_VCHG;
        ecicode_t *g = gen(ECI_SQL_OP_GROUP, index, unit, nullptr, left, nullptr);
        if (g == nullptr) return false;
        // Through the list routine, so that the chain's tail runs on to the
        // HAVING node and the clauses after it follow that node.
        eci_exp_code_list2(g, having);
        chain = eci_exp_code_list2(chain, g);
    }
    if (peek() == ECI_SQL_TK_ORDER) {
        take();
        if (!expect(ECI_SQL_TK_BY) || !expect(ECI_SQL_TK_TS)) return false;
        int desc = 0;
        if (peek() == ECI_SQL_TK_ASC) {
            take();
        } else if (peek() == ECI_SQL_TK_DESC) {
            take();
            desc = 1;
        }
        ecicode_t *o = gen(ECI_SQL_OP_ORDER, desc, 0, nullptr, nullptr, nullptr);
        if (o == nullptr) return false;
        chain = eci_exp_code_list2(chain, o);
    }
    if (peek() == ECI_SQL_TK_LIMIT) {
        take();
        ecicode_t *first = int_node();
        if (first == nullptr) return false;
        ecicode_t *count = first;
        if (peek() == ECI_SQL_TK_OFFSET) {
            take();
            first->left = int_node();
            if (first->left == nullptr) return false;
        } else if (peek() == ',') {
            // LIMIT offset, count
            take();
            count = int_node();
            if (count == nullptr) return false;
            count->left = first;
        }
        ecicode_t *l = gen(ECI_SQL_OP_LIMIT, 0, 0, nullptr, count, nullptr);
        if (l == nullptr) return false;
        chain = eci_exp_code_list2(chain, l);
    }
    return gen(ECI_SQL_OP_SELECT, 0, 0, nullptr, from, chain) != nullptr;
}

/* [ [ word ] cvdb ] at the end of ALIAS (INTO) and UNALIAS (FROM): *db
 * 1 when cvdb was written. */
bool Parser::optional_cvdb(int word, int *db)
{
    *db = 0;
    if (peek() == word) {
        take();
        if (!expect(ECI_SQL_TK_CVDB)) return false;
        *db = 1;
    } else if (peek() == ECI_SQL_TK_CVDB) {
        take();
        *db = 1;
    }
    return true;
}

bool Parser::alias()
{
    take(); // ALIAS
    ecicode_t *col = column();
    if (col == nullptr) return false;
    if (peek() == ECI_SQL_TK_AS) take();
    ecicode_t *name = column();
    if (name == nullptr) return false;
    int db = 0;
    if (!optional_cvdb(ECI_SQL_TK_INTO, &db)) return false;
    return gen(ECI_SQL_OP_ALIAS, db, 0, nullptr, col, name) != nullptr;
}

bool Parser::unalias()
{
    take(); // UNALIAS
    ecicode_t *name = column();
    if (name == nullptr) return false;
    int db = 0;
    if (!optional_cvdb(ECI_SQL_TK_FROM, &db)) return false;
    return gen(ECI_SQL_OP_UNALIAS, db, 0, nullptr, name, nullptr) != nullptr;
}

bool Parser::set()
{
    take(); // SET
    if (take() != ECI_SQL_TK_GVAR) return syntax();
    ecicode_t *var = gen(ECI_EXP_OP_VAR, 0, 0, val_.text, nullptr, nullptr);
    if (var == nullptr) return false;
    if (peek() == ECI_SQL_TK_TO) take();
    bool minus = false;
    int t = take();
    if (t == '-') {
        minus = true;
        t = take();
        if (t != ECI_SQL_TK_INT && t != ECI_SQL_TK_REAL) return syntax();
    }
    ecicode_t *lit;
    if (t == ECI_SQL_TK_STRING) {
        lit = gen(ECI_EXP_OP_TEXT, 0, 0, val_.text, nullptr, nullptr);
    } else if (t == ECI_SQL_TK_REAL) {
        lit = gen(ECI_EXP_OP_REAL, 0, 0, val_.text, nullptr, nullptr);
        if (lit != nullptr && minus) lit->var->val.w.d = -lit->var->val.w.d;
    } else if (t == ECI_SQL_TK_INT) {
        // -9223372036854775808 is the one literal whose digits alone do
        // not fit; the value is set here, with its sign, for every integer.
        uint64_t mag = read_digits(val_.text, (uint64_t)INT64_MAX + 1);
        if (mag > (minus ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX)) return syntax();
        lit = gen(ECI_EXP_OP_INT, 0, 0, mag > (uint64_t)INT64_MAX ? "0" : val_.text, nullptr, nullptr);
        if (lit != nullptr) lit->var->val.w.u = minus ? 0 - mag : mag;
    } else {
        return syntax();
    }
    if (lit == nullptr) return false;
    if (minus) {
        // The literal's text carries its sign, in a buffer its constant owns.
        size_t len = strlen(val_.text);
        char *signed_text = (char *)eci_g_memdrv.mem_malloc(len + 2);
        if (signed_text == nullptr) return fail_code(1);
        signed_text[0] = '-';
        memcpy(signed_text + 1, val_.text, len + 1);
        lit->var->buf = signed_text;
        lit->var->bufsize = (int32_t)(len + 2);
        lit->var->name = signed_text;
        lit->text = signed_text;
    }
    return gen(ECI_SQL_OP_SET, 0, 0, nullptr, var, lit) != nullptr;
}

bool Parser::show()
{
    take(); // SHOW
    if (!expect(ECI_SQL_TK_ALIAS)) return false;
    ecicode_t *order = nullptr;
    if (peek() == ECI_SQL_TK_ORDER) {
        take();
        if (!expect(ECI_SQL_TK_BY) || !expect(ECI_SQL_TK_IDENT)) return false;
        const char *name = val_.text;
        int desc = 0;
        if (peek() == ECI_SQL_TK_ASC) {
            take();
        } else if (peek() == ECI_SQL_TK_DESC) {
            take();
            desc = 1;
        }
        order = gen(ECI_SQL_OP_ORDER, desc, 0, name, nullptr, nullptr);
        if (order == nullptr) return false;
    }
    return gen(ECI_SQL_OP_SHOW, 0, 0, nullptr, order, nullptr) != nullptr;
}

/* --- values and conditions -------------------------------------------- */

bool Parser::push(const Item &it)
{
    if (fail_ != 0) return false;
    if (n_ == cap_) {
        int rc = exp_parse_stack_grow((void **)&items_, &cap_, sizeof(Item));
        if (rc != 0) {
            // At the limit: the LALR parser's "memory exhausted".
            if (rc > 0) syntax();
            fail_ = 2;
            return false;
        }
    }
    items_[n_++] = it;
    return true;
}

bool Parser::operand(Kind k, ecicode_t *node, bool tc, int share)
{
    if (node == nullptr) return false;
    Item it{};
    it.type = kOperand;
    it.kind = k;
    it.node = node;
    it.tc = tc;
    it.share = (uint8_t)share;
    return push(it);
}

bool Parser::top_is(Kind k) const { return n_ > base_ && items_[n_ - 1].type == kOperand && items_[n_ - 1].kind == k; }

/* The innermost open bracket, BETWEEN mark or the clause's base. */
const Item *Parser::context() const
{
    for (int32_t i = n_ - 1; i >= base_; i--)
        if (items_[i].type != kOperand && items_[i].type != kBinary && items_[i].type != kPrefix) return &items_[i];
    return nullptr;
}

/* A condition may begin right after NOT, AND, OR, an opening bracket, the
 * first bracket of IF, or at the start of WHERE or HAVING. */
bool Parser::cond_allowed() const
{
    const Item &t = items_[n_ - 1];
    switch (t.type) {
    case kPrefix: return t.op == ECI_EXP_OP_NOT;
    case kBinary: return t.op == ECI_EXP_OP_AND || t.op == ECI_EXP_OP_OR;
    case kParen: return true;
    case kIf: return t.count == 0;
    case kBase: return t.op != kSelectList;
    default: return false;
    }
}

bool Parser::reduce_one()
{
    Item right = items_[--n_];
    Item op = items_[--n_];
    bool logic = op.op == ECI_EXP_OP_AND || op.op == ECI_EXP_OP_OR || op.op == ECI_EXP_OP_NOT;
    Kind want = logic ? kCond : kValue;
    if (right.kind != want) return syntax();
    Item left{};
    if (op.type == kBinary) {
        left = items_[--n_];
        if (left.kind != want) return syntax();
    }
    bool tc = left.tc || right.tc;
    if (tc) {
        // The time condition stands beside the rest of WHERE, joined by AND.
        if (op.op == ECI_EXP_OP_OR) {
            eci_error_set(nullptr, 0, 172040, 0, nullptr, nullptr, 0);
            fail_ = 1;
            return false;
        }
        if (op.op != ECI_EXP_OP_AND || (left.tc && right.tc)) return syntax();
    }
    ecicode_t *n = gen(op.op, 0, 0, nullptr, op.type == kBinary ? left.node : right.node,
                       op.type == kBinary ? right.node : nullptr);
    bool gives_cond = logic || (op.op >= ECI_EXP_OP_EQ && op.op <= ECI_EXP_OP_GE);
    return operand(gives_cond ? kCond : kValue, n, tc, left.share > right.share ? left.share : right.share);
}

/* Reduces pending operators of precedence prec and above, down to the
 * innermost bracket; BETWEEN reading its upper bound counts as an
 * operator of level 4, reading its lower bound as a bracket. */
bool Parser::reduce_while(int prec)
{
    while (n_ - base_ >= 2 && top().type == kOperand) {
        const Item &op = items_[n_ - 2];
        if (op.type == kBetween) {
            // The upper bound ended without a closing word.
            if (op.stage == 0 || 4 < prec) break;
            if (!finish_between(false)) return false;
            continue;
        }
        if ((op.type != kBinary && op.type != kPrefix) || op.prec < prec) break;
        if (!reduce_one()) return false;
    }
    return fail_ == 0;
}

bool Parser::finish_simple(ecicode_t *node)
{
    // The operand on top becomes the condition node built over it.
    if (node == nullptr) return false;
    top().kind = kCond;
    top().node = node;
    return true;
}

/* BETWEEN with its upper bound on top: the two bound comparisons over the
 * shared operand, their and, and the not of NOT BETWEEN. */
bool Parser::finish_between(bool upper_excl)
{
    Item upper = items_[--n_];
    Item mark = items_[--n_];
    if (upper.kind != kValue) return syntax();
    ecicode_t *lo = gen(mark.lower_excl ? ECI_EXP_OP_GT : ECI_EXP_OP_GE, 0, 0, nullptr, mark.node, mark.head);
    ecicode_t *hi = gen(upper_excl ? ECI_EXP_OP_LT : ECI_EXP_OP_LE, 0, 0, nullptr, mark.node, upper.node);
    ecicode_t *n = gen(ECI_EXP_OP_AND, 0, 0, nullptr, lo, hi);
    if (n != nullptr && mark.neg) n = gen(ECI_EXP_OP_NOT, 0, 0, nullptr, n, nullptr);
    return operand(kCond, n, false, mark.share > upper.share ? mark.share : upper.share);
}

bool Parser::postfix_between(bool neg)
{
    if (!reduce_while(5)) return false;
    if (!top_is(kValue)) return syntax();
    Item it{};
    it.type = kBetween;
    it.prec = 4;
    it.neg = neg;
    it.share = (uint8_t)(top().share + 1);
    if (it.share > kMaxShare) return syntax();
    it.node = items_[--n_].node;
    return push(it);
}

bool Parser::postfix_in(bool neg)
{
    if (!reduce_while(5)) return false;
    if (!top_is(kValue)) return syntax();
    if (!expect('(')) return false;
    Item it{};
    it.type = kIn;
    it.neg = neg;
    it.share = top().share;
    it.node = items_[--n_].node;
    return push(it);
}

/* `_ts` has been taken. When a comparison or BETWEEN follows where WHERE
 * may hold the time condition, reads it as that and sets *handled. */
bool Parser::time_condition(bool *handled)
{
    *handled = false;
    int t = peek();
    if (!is_cmp_token(t) && t != ECI_SQL_TK_BETWEEN) return true;
    const Item *ctx = context();
    if (ctx == nullptr || ctx->type != kBase || ctx->op != kWhere) return true;
    *handled = true;
    take();
    if (t != ECI_SQL_TK_BETWEEN) {
        ecicode_t *tm = time_value();
        if (tm == nullptr) return false;
        return operand(kCond, gen(ECI_SQL_OP_TIMECOND, cmp_op(t), 0, nullptr, tm, nullptr), true);
    }
    // A bound without a word is inclusive.
    ecicode_t *lo = time_value();
    if (lo == nullptr) return false;
    bool lo_excl = false, hi_excl = false;
    if (peek() == ECI_SQL_TK_INCLUSIVE || peek() == ECI_SQL_TK_EXCLUSIVE) lo_excl = take() == ECI_SQL_TK_EXCLUSIVE;
    if (!expect(ECI_SQL_TK_AND)) return false;
    ecicode_t *hi = time_value();
    if (hi == nullptr) return false;
    if (peek() == ECI_SQL_TK_INCLUSIVE || peek() == ECI_SQL_TK_EXCLUSIVE) hi_excl = take() == ECI_SQL_TK_EXCLUSIVE;
    ecicode_t *a = gen(ECI_SQL_OP_TIMECOND, lo_excl ? ECI_EXP_OP_GT : ECI_EXP_OP_GE, 0, nullptr, lo, nullptr);
    ecicode_t *b = gen(ECI_SQL_OP_TIMECOND, hi_excl ? ECI_EXP_OP_LT : ECI_EXP_OP_LE, 0, nullptr, hi, nullptr);
    return operand(kCond, gen(ECI_EXP_OP_AND, 0, 0, nullptr, a, b), true);
}

/* An operand was expected and tok taken. */
bool Parser::operand_token(int tok)
{
    Item it{};
    switch (tok) {
    case '(':
        it.type = kParen;
        return push(it);
    case ECI_SQL_TK_NOT:
        if (!cond_allowed()) return syntax();
        it.type = kPrefix;
        it.prec = 3;
        it.op = ECI_EXP_OP_NOT;
        return push(it);
    case '-':
        it.type = kPrefix;
        it.prec = 8;
        it.op = ECI_EXP_OP_NEG;
        return push(it);
    case ECI_SQL_TK_INT:
        // A literal beyond the signed 64-bit range is refused, not wrapped.
        if (read_digits(val_.text, INT64_MAX) > (uint64_t)INT64_MAX) return syntax();
        return operand(kValue, gen(ECI_EXP_OP_INT, 0, 0, val_.text, nullptr, nullptr));
    case ECI_SQL_TK_REAL: return operand(kValue, gen(ECI_EXP_OP_REAL, 0, 0, val_.text, nullptr, nullptr));
    case ECI_SQL_TK_STRING: return operand(kValue, gen(ECI_EXP_OP_TEXT, 0, 0, val_.text, nullptr, nullptr));
    case ECI_SQL_TK_MCONST:
        return operand(kValue, gen(ECI_EXP_OP_MCONST, val_.num, 0, eci_exp_math_const_name(val_.num), nullptr, nullptr));
    case ECI_SQL_TK_GVAR: return operand(kValue, gen(ECI_EXP_OP_VAR, 0, 0, val_.text, nullptr, nullptr));
    case ECI_SQL_TK_IDENT:
        have_ = true; // put the name back for column()
        la_ = tok;
        la_val_ = val_;
        return operand(kValue, column());
    case ECI_SQL_TK_FUNC: {
        const ecifunc_t *f = eci_exp_func_desc(val_.num);
        if (peek() != '(') return operand(kValue, gen(ECI_EXP_OP_FUNC, f->num, 0, f->name, nullptr, nullptr));
        take();
        if (peek() == ')') {
            take();
            return operand(kValue, gen(ECI_EXP_OP_FUNC, f->num, 0, f->name, nullptr, nullptr));
        }
        it.type = kFunc;
        it.op = f->num;
        return push(it);
    }
    case ECI_SQL_TK_IF:
        if (!expect('(')) return false;
        it.type = kIf;
        return push(it);
    case ECI_SQL_TK_COUNT: {
        if (!expect('(')) return false;
        int t = take();
        const char *name = nullptr;
        if (t == ECI_SQL_TK_IDENT) name = val_.text;
        else if (t != '*') return syntax();
        if (!expect(')')) return false;
        return operand(kValue, gen(ECI_SQL_OP_COUNT, 0, 0, name, nullptr, nullptr));
    }
    case ECI_SQL_TK_TOP:
    case ECI_SQL_TK_LAST: {
        if (!expect('(') || !expect(ECI_SQL_TK_IDENT)) return false;
        const char *name = val_.text;
        if (!expect(')')) return false;
        int op = tok == ECI_SQL_TK_TOP ? ECI_SQL_OP_TOP : ECI_SQL_OP_LAST;
        return operand(kValue, gen(op, 0, 0, name, nullptr, nullptr));
    }
    case ECI_SQL_TK_TS: {
        bool handled;
        if (!time_condition(&handled)) return false;
        if (handled) return true;
        return operand(kPseudo, gen(ECI_SQL_OP_PSEUDO, 0, 0, nullptr, nullptr, nullptr));
    }
    case ECI_SQL_TK_PSEUDO: return operand(kPseudo, gen(ECI_SQL_OP_PSEUDO, val_.num, 0, nullptr, nullptr, nullptr));
    case ECI_SQL_TK_ANY:
    case ECI_SQL_TK_ALL:
    case ECI_SQL_TK_ARRAY: {
        // value CMP ANY|ALL ( column ), value CMP ARRAY ( list ): the
        // comparison just pushed takes the place of its operator.
        if (n_ - base_ < 2) return syntax();
        const Item &op = items_[n_ - 1];
        if (op.type != kBinary || op.prec != 4) return syntax();
        int cmp = op.op;
        ecicode_t *left = items_[n_ - 2].node;
        int share = items_[n_ - 2].share;
        n_ -= 2;
        if (!expect('(')) return false;
        if (tok == ECI_SQL_TK_ARRAY) {
            it.type = kArray;
            it.op = (int16_t)cmp;
            it.node = left;
            it.share = (uint8_t)share;
            return push(it);
        }
        ecicode_t *col = column();
        if (col == nullptr || !expect(')')) return false;
        int node_op = tok == ECI_SQL_TK_ANY ? ECI_EXP_OP_ANY : ECI_EXP_OP_ALL;
        return operand(kCond, gen(node_op, cmp, 0, nullptr, left, col), false, share);
    }
    default: return syntax();
    }
}

/* Ends the operand on top as an item of the list bracket ctx. */
bool Parser::add_item(Item &ctx)
{
    Item item = items_[--n_];
    if (ctx.type == kIf) {
        // IF ( condition , value , value )
        if (ctx.count >= 3 || item.kind != (ctx.count == 0 ? kCond : kValue)) return syntax();
    } else if (item.kind == kCond) {
        return syntax();
    }
    ecicode_t *li = gen(ECI_SQL_OP_ITEM, 0, 0, nullptr, item.node, nullptr);
    if (li == nullptr) return false;
    ctx.head = eci_exp_code_list2(ctx.head, li);
    if (item.share > ctx.share) ctx.share = item.share;
    if (ctx.count < INT32_MAX) ctx.count++;
    return true;
}

bool Parser::close_bracket()
{
    if (!reduce_while(0)) return false;
    if (n_ - base_ < 2 || top().type != kOperand) return syntax();
    Item &ctx = items_[n_ - 2];
    int16_t count16;
    switch (ctx.type) {
    case kParen: {
        Item inner = items_[--n_];
        n_--;
        if (inner.kind == kPseudo) return syntax();
        return operand(inner.kind, inner.node, false, inner.share);
    }
    case kFunc:
    case kIf:
    case kIn:
    case kArray: break;
    default: return syntax();
    }
    if (!add_item(ctx)) return false;
    Item c = items_[--n_];
    // Counts beyond the nodes' 16-bit fields stay at their maximum; the
    // list itself holds every item.
    count16 = (int16_t)(c.count < INT16_MAX ? c.count : INT16_MAX);
    ecicode_t *n;
    switch (c.type) {
    case kFunc: {
        const ecifunc_t *f = eci_exp_func_desc(c.op);
        return operand(kValue, gen(ECI_EXP_OP_FUNC, c.op, count16, f->name, c.head, nullptr), false, c.share);
    }
    case kIf: {
        if (c.count != 3) return syntax();
        const ecifunc_t *f = eci_exp_func_desc(15);
        return operand(kValue, gen(ECI_EXP_OP_FUNC, 15, 3, f->name, c.head, nullptr), false, c.share);
    }
    case kIn:
        n = gen(c.neg ? ECI_EXP_OP_NOTIN : ECI_EXP_OP_IN, count16, 0, nullptr, c.node, c.head);
        return operand(kCond, n, false, c.share);
    default:
        n = gen(ECI_EXP_OP_ARRAY, c.op, count16, nullptr, c.node, c.head);
        return operand(kCond, n, false, c.share);
    }
}

/* An operand is on top and tok was taken. *done: tok ends the clause and
 * is left for the statement. */
bool Parser::operator_token(int tok, bool *done)
{
    *done = false;
    for (const BinOp &b : kBinOps) {
        if (b.tok != tok) continue;
        if (tok == ECI_SQL_TK_AND) {
            // The AND of a BETWEEN that reads its lower bound.
            if (!reduce_while(5)) return false;
            if (n_ - base_ >= 2 && items_[n_ - 2].type == kBetween && items_[n_ - 2].stage == 0) {
                if (!top_is(kValue)) return syntax();
                Item lower = items_[--n_];
                top().head = lower.node;
                top().stage = 1;
                if (lower.share > top().share) top().share = lower.share;
                return true;
            }
        }
        if (!reduce_while(b.prec)) return false;
        if (!top_is(b.prec <= 2 ? kCond : kValue)) return syntax();
        Item it{};
        it.type = kBinary;
        it.prec = b.prec;
        it.op = b.op;
        return push(it);
    }
    switch (tok) {
    case ECI_SQL_TK_INCLUSIVE:
    case ECI_SQL_TK_EXCLUSIVE: {
        if (!reduce_while(5)) return false;
        if (n_ - base_ < 2 || !top_is(kValue) || items_[n_ - 2].type != kBetween) return syntax();
        Item &mark = items_[n_ - 2];
        if (mark.stage == 1) return finish_between(tok == ECI_SQL_TK_EXCLUSIVE);
        // The lower bound's word: AND must follow.
        Item lower = items_[--n_];
        top().head = lower.node;
        top().lower_excl = tok == ECI_SQL_TK_EXCLUSIVE;
        top().stage = 1;
        if (lower.share > top().share) top().share = lower.share;
        return expect(ECI_SQL_TK_AND);
    }
    case ECI_SQL_TK_IS: {
        if (!reduce_while(5)) return false;
        if (!top_is(kValue)) return syntax();
        int op = ECI_EXP_OP_ISNULL;
        if (peek() == ECI_SQL_TK_NOT) {
            take();
            op = ECI_EXP_OP_ISNOTNULL;
        }
        if (!expect(ECI_SQL_TK_NULL)) return false;
        return finish_simple(gen(op, 0, 0, nullptr, top().node, nullptr));
    }
    case ECI_SQL_TK_NOT:
    case ECI_SQL_TK_LIKE:
    case ECI_SQL_TK_BETWEEN:
    case ECI_SQL_TK_IN: {
        bool neg = tok == ECI_SQL_TK_NOT;
        if (neg) tok = take();
        if (tok == ECI_SQL_TK_BETWEEN) return postfix_between(neg);
        if (tok == ECI_SQL_TK_IN) return postfix_in(neg);
        if (tok != ECI_SQL_TK_LIKE) return syntax();
        if (!reduce_while(5)) return false;
        if (!top_is(kValue)) return syntax();
        if (!expect(ECI_SQL_TK_STRING)) return false;
        return finish_simple(gen(neg ? ECI_EXP_OP_NOTLIKE : ECI_EXP_OP_LIKE, 0, 0, val_.text, top().node, nullptr));
    }
    case ',': {
        if (!reduce_while(0)) return false;
        if (n_ - base_ < 2 || top().type != kOperand) return syntax();
        Item &ctx = items_[n_ - 2];
        if (ctx.type != kFunc && ctx.type != kIf && ctx.type != kIn && ctx.type != kArray &&
            !(ctx.type == kBase && ctx.op == kSelectList)) {
            // In IF and in clauses without a list the comma ends the
            // expression for whoever reads on.
            return syntax();
        }
        return add_item(ctx);
    }
    case ')': return close_bracket();
    default:
        // Any other token ends the clause: put it back.
        have_ = true;
        la_ = tok;
        la_val_ = val_;
        *done = true;
        return reduce_while(0);
    }
}

/* Reads one clause's condition (WHERE, HAVING) or the select list. Null
 * after a failure. */
ecicode_t *Parser::expression(Goal goal)
{
    int32_t saved_base = base_;
    base_ = n_;
    Item b{};
    b.type = kBase;
    b.op = goal;
    if (!push(b)) return nullptr;
    bool want_operand = true, done = false;
    while (!done && fail_ == 0) {
        int tok = take();
        if (tok == ECI_SQL_TK_ERROR) {
            syntax();
            break;
        }
        if (want_operand) {
            if (!operand_token(tok)) break;
            want_operand = fail_ == 0 && top().type != kOperand;
            continue;
        }
        if (!operator_token(tok, &done)) break;
        want_operand = !done && top().type != kOperand;
    }
    ecicode_t *result = nullptr;
    if (fail_ == 0) {
        // Base and one finished operand: the clause's condition or the
        // select list's last item.
        if (n_ - base_ != 2 || top().type != kOperand) {
            syntax();
        } else if (goal == kSelectList) {
            if (add_item(items_[base_])) result = items_[base_].head;
        } else if (top().kind != kCond) {
            syntax();
        } else {
            result = top().node;
        }
    }
    n_ = base_;
    base_ = saved_base;
    return fail_ == 0 ? result : nullptr;
}

} // namespace

extern "C" int eci_sql_yyparse(eciexpr_t *st)
{
    Parser p(st);
    return p.run();
}
