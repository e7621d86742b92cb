/*
 * exp_int.h - what the expression files share privately.
 */
#ifndef CORVANTA_EXP_INT_H
#define CORVANTA_EXP_INT_H

#include <stdint.h>

#include "eci_error.h"
#include "eci_exp.h"
#include "eci_mem.h"

/* Records code in the calling thread's error record, with the message
 * table's text (or none). */
inline void exp_fail(int code) { eci_error_set(nullptr, 0, code, 0, nullptr, nullptr, 0); }

/* A node list that is malformed or empty: no code to run. */
const int EXP_ERR_NO_CODE = 49001;

/* The parser's stacks start with this many entries and double up to the
 * limit; a text that needs more fails with 149012. */
#define EXP_PARSE_STACK_INIT 200
#define EXP_PARSE_STACK_MAX 10000

/* Makes room for one more entry in a parser stack *items of *cap entries
 * of size bytes, all in use: 0; 1 at the limit (nothing recorded, the
 * parser reports it); -1 with error 1 when memory is short. */
int exp_parse_stack_grow(void **items, int32_t *cap, size_t size);

/* Scanning, shared by the expression and SQL scanners. The scan stops at
 * the text's end or a zero byte. Every token text is copied, terminated,
 * into the record's token buffer, one after another (see exp_lex.cpp for
 * why the buffer never overflows). */
inline bool exp_at_end(const eciexpr_t *st, const char *p) { return p >= st->tend || *p == '\0'; }
inline void exp_tok_put(eciexpr_t *st, char c)
{
    // The buffer is sized so that this cannot fail; the check keeps a
    // mistake in that reasoning from writing past it.
    if (st->tokpos + 1 < st->toksize) st->tok[st->tokpos++] = c;
}
inline const char *exp_tok_begin(eciexpr_t *st) { return st->tok + st->tokpos; }
inline const char *exp_tok_end(eciexpr_t *st, const char *start)
{
    st->tok[st->tokpos < st->toksize ? st->tokpos : st->toksize - 1] = '\0';
    if (st->tokpos < st->toksize) st->tokpos++;
    return start;
}

/* Copies the number at the scan position (a digit) into the token buffer:
 * digits, then a '.' with digits and an optional exponent (only after a
 * decimal point). The text is left open for exp_tok_end. True for a real
 * number. */
bool exp_lex_number(eciexpr_t *st);

/* Length (2 to 6) of the multi-byte character at p, never reading at or
 * beyond end; 0 when p begins none. */
int exp_mb_len(const char *p, const char *end);

inline void *exp_alloc(uint64_t n) { return eci_g_memdrv.mem_malloc(n); }
inline void exp_free(void *p)
{
    if (p != nullptr) eci_g_memdrv.mem_free(p);
}

/* Makes a zeroed local variable of expr named name and links it into the
 * expression's local list; null with error 1. */
ecivar_t *exp_var_new(eciexpr_t *expr, const char *name);

/* Writes the time literal record into a value's word and length. */
void exp_time_to_val(const ecitmlit_t *t, int type, ecival_t *v);

/* A scalar result, stored field by field: res may be an operand, and a
 * whole-record copy of a half-written temporary stalls the store buffer
 * on every operation. */
inline void exp_set_result(ecival_t *res, int16_t type, uint16_t flags, uint64_t word)
{
    res->type = type;
    res->flags = flags;
    res->w.u = word;
    res->len = 0;
    res->size = 0;
    res->origin = nullptr;
}

/* A value copied out: numbers (and the time word) 8 bytes, text without
 * its terminator, binary data, null with length 0; 149029 when buf is
 * shorter. numbers_only: a global variable's read, which refuses the time
 * types with 149021. */
int exp_value_out(const ecival_t *v, bool numbers_only, int *type, void *buf, int32_t buflen, int32_t *len);

/* Runs one node on the record's stack (exp_eval.cpp). value_mode: an
 * unknown operand of a non-logic operator reads as null; prep: a preparing
 * mode of the tree walk. 0 or -1. */
int exp_exec_node(eciexpr_t *e, ecicode_t *n, bool value_mode, bool prep);

/* Translates the node list into the folded program; false with error 1
 * (the list alone still evaluates). */
bool exp_prog_build(eciexpr_t *e);
/* Runs the folded program from an empty stack, leaving the result on top;
 * 0 or -1. */
int exp_prog_run(eciexpr_t *e, bool value_mode);

/* Runs the node list in creation order, one node at a time (exp_eval.cpp):
 * for lists without a current folded program. 0 or -1. */
int exp_run_nodes(eciexpr_t *e, bool value_mode);

/* Runs the node list from an empty stack, through its folded program when
 * that is current, leaving the result on top: 0 or -1. Inline, because a
 * compute step runs a short expression per value. */
inline int exp_run_list(eciexpr_t *e, bool value_mode)
{
    e->depth = 0;
    if (e->prog != nullptr && e->prog_ncode == e->ncode) {
        if (exp_prog_run(e, value_mode) != 0) return -1;
    } else if (exp_run_nodes(e, value_mode) != 0) {
        return -1;
    }
    if (e->depth < 1) { // also an empty list
        exp_fail(EXP_ERR_NO_CODE);
        return -1;
    }
    return 0;
}

/* The value of an expression: run, then its result popped (an unknown
 * truth value reads as null). 0 or -1. */
inline int exp_run_value(eciexpr_t *e, ecival_t **value)
{
    if (exp_run_list(e, true) != 0) return -1;
    ecival_t *v = &e->stack[--e->depth];
    if ((v->flags & ECI_EXP_F_TRUTH) != 0 && v->w.i == -1) exp_set_result(v, ECI_EXP_T_NULL, 0, 0);
    *value = v;
    return 0;
}

/* Bytes of the text a time formatting function writes, terminator
 * included: the longest format is 63 bytes and no run of it grows. */
#define EXP_FMT_BUF 64

/* eci_exp_func_exec writing a text result into buf (EXP_FMT_BUF bytes),
 * which the caller keeps until the result is no longer used. */
int exp_func_exec_buf(const ecifunc_t *f, int argc, ecival_t **args, ecival_t *res, char *buf);

/* The alias entries of a table (exp_alias.cpp): freeing them with their
 * names when the table ends, and handing alias work to the dictionary
 * (the count saved, or -1). */
void exp_alias_free_all(ecigvartbl_t *t);
int exp_alias_save(ecigvartbl_t *t, const ecigvardict_t *d);

/* Character classes of the two scanners. The SQL dialect's table differs from the
 * expression language's in '$' alone: there it starts a global-variable reference
 * (kDollar) instead of being a name character. */
namespace exp_lex_class {

enum CharClass : unsigned char {
    kEnd,
    kSingle,
    kOperator,
    kBlank,
    kDigit,
    kName,
    kQuote,
    kInvalid,
    kMulti,
    kControl,
    kDollar,
};

struct ClassTable {
    CharClass c[256];
    constexpr explicit ClassTable(CharClass dollar) : c()
    {
        c[0] = kEnd;
        for (int i = 1; i < 0x20; i++) c[i] = kControl;
        for (int i = 0x20; i < 0x7F; i++) c[i] = kInvalid;
        c[0x7F] = kControl;
        for (int i = 0x80; i < 0x100; i++) c[i] = kMulti;
        for (const char *p = "%()*+,-./;=[]^"; *p; p++) c[(unsigned char)*p] = kSingle;
        for (const char *p = "!:<>|~"; *p; p++) c[(unsigned char)*p] = kOperator;
        for (const char *p = "\t\n\v\f\r "; *p; p++) c[(unsigned char)*p] = kBlank;
        for (int i = '0'; i <= '9'; i++) c[i] = kDigit;
        for (int i = 'A'; i <= 'Z'; i++) c[i] = kName;
        for (int i = 'a'; i <= 'z'; i++) c[i] = kName;
        c[(unsigned char)'_'] = kName;
        c[(unsigned char)'$'] = dollar;
        c[(unsigned char)'\''] = kQuote;
        c[(unsigned char)'"'] = kQuote;
        // Left invalid: # & ? @ \ ` { }
    }
};

} // namespace exp_lex_class

#endif /* CORVANTA_EXP_INT_H */
