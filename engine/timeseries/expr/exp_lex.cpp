/*
 * exp_lex.cpp - the expression language's scanner: character classes,
 * keywords, numbers, time literals, quoted texts and identifiers made of
 * multi-byte characters.
 *
 * Every token text is copied, terminated, into the expression's token
 * buffer, one after another, so that token texts live as long as the
 * expression. Each token takes at most its source bytes plus one
 * terminator, and every token has at least one source byte, so a buffer of
 * twice the text length plus two never overflows (the text length alone is
 * not enough: "a\xC3\xA9+" yields "a" and "\xC3\xA9", five bytes from
 * four).
 *
 * Multi-byte characters are stepped with their length from the lead byte
 * (up to six bytes), but never past the text's end or its terminator, and
 * only over continuation bytes: a cut or malformed sequence is error 149013
 * instead of a read beyond the text or a swallowed closing quote.
 */
#include <string.h>
#include <strings.h>

#include "eci_error.h"
#include "eci_exp.h"
#include "exp_int.h"

namespace {

using namespace exp_lex_class;

constexpr ClassTable kClass(kName);

// Sorted by name under a case-insensitive comparison; looked up by binary
// search, so AND, And and and are one keyword.
const ecikw_t kKeywords[] = {
    {"and", ECI_EXP_TK_AND, 0},        {"is", ECI_EXP_TK_IS, 0},
    {"m_1_pi", ECI_EXP_TK_MCONST, 8},  {"m_2_pi", ECI_EXP_TK_MCONST, 9},
    {"m_2_sqrtpi", ECI_EXP_TK_MCONST, 10}, {"m_e", ECI_EXP_TK_MCONST, 0},
    {"m_ln10", ECI_EXP_TK_MCONST, 4},  {"m_ln2", ECI_EXP_TK_MCONST, 3},
    {"m_log10e", ECI_EXP_TK_MCONST, 2}, {"m_log2e", ECI_EXP_TK_MCONST, 1},
    {"m_pi", ECI_EXP_TK_MCONST, 5},    {"m_pi_2", ECI_EXP_TK_MCONST, 6},
    {"m_pi_4", ECI_EXP_TK_MCONST, 7},  {"m_sqrt1_2", ECI_EXP_TK_MCONST, 12},
    {"m_sqrt2", ECI_EXP_TK_MCONST, 11}, {"not", ECI_EXP_TK_NOT, 0},
    {"null", ECI_EXP_TK_NULL, 0},      {"or", ECI_EXP_TK_OR, 0},
};
const int kKeywordRows = sizeof(kKeywords) / sizeof(kKeywords[0]);

int error_token(int code)
{
    exp_fail(code);
    return ECI_EXP_TK_ERROR;
}

bool is_name(unsigned char c) { return kClass.c[c] == kName; }
bool is_digit(unsigned char c) { return kClass.c[c] == kDigit; }

} // namespace

/* Length of the multi-byte character at p: 2 to 6, or 0 when p begins none
 * (a continuation byte, 0xFE, 0xFF, or a lead whose continuation bytes are
 * cut by the text's end, its terminator or another byte). */
int exp_mb_len(const char *p, const char *end)
{
    unsigned char c = (unsigned char)*p;
    int n = 0;
    while (n < 8 && (c & (0x80 >> n)) != 0) n++;
    if (n < 2 || n > 6) return 0;
    for (int i = 1; i < n; i++) {
        if (p + i >= end) return 0;
        unsigned char k = (unsigned char)p[i];
        if ((k & 0xC0) != 0x80) return 0;
    }
    return n;
}

bool exp_lex_number(eciexpr_t *st)
{
    bool real = false;
    while (!exp_at_end(st, st->pos) && is_digit((unsigned char)*st->pos)) exp_tok_put(st, *st->pos++);
    if (!exp_at_end(st, st->pos) && *st->pos == '.') {
        real = true;
        exp_tok_put(st, *st->pos++);
        while (!exp_at_end(st, st->pos) && is_digit((unsigned char)*st->pos)) exp_tok_put(st, *st->pos++);
        if (!exp_at_end(st, st->pos) && (*st->pos == 'E' || *st->pos == 'e')) {
            exp_tok_put(st, *st->pos++);
            if (!exp_at_end(st, st->pos) && (*st->pos == '+' || *st->pos == '-')) exp_tok_put(st, *st->pos++);
            while (!exp_at_end(st, st->pos) && is_digit((unsigned char)*st->pos)) exp_tok_put(st, *st->pos++);
        }
    }
    return real;
}

extern "C" {

int eci_exp_lex_follow(eciexpr_t *st, int second, int yes, int no)
{
    if (!exp_at_end(st, st->pos) && (unsigned char)*st->pos == second) {
        st->pos++;
        return yes;
    }
    return no;
}

int eci_exp_lex_follow2(eciexpr_t *st, int first, int second, int tok1, int tok2, int no)
{
    if (!exp_at_end(st, st->pos)) {
        if ((unsigned char)*st->pos == first) {
            st->pos++;
            return tok1;
        }
        if ((unsigned char)*st->pos == second) {
            st->pos++;
            return tok2;
        }
    }
    return no;
}

const ecikw_t *eci_exp_lex_kw(const char *name, const ecikw_t *table, int rows)
{
    int lo = 0, hi = rows - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcasecmp(name, table[mid].name);
        if (c == 0) return &table[mid];
        if (c < 0) hi = mid - 1;
        else lo = mid + 1;
    }
    return nullptr;
}

const char *eci_exp_lex_str(eciexpr_t *st, int quote)
{
    const char *start = exp_tok_begin(st);
    while (!exp_at_end(st, st->pos)) {
        unsigned char c = (unsigned char)*st->pos;
        if (c >= 0x80) {
            int n = exp_mb_len(st->pos, st->tend);
            if (n == 0) {
                exp_fail(149013);
                return nullptr;
            }
            for (int i = 0; i < n; i++) exp_tok_put(st, *st->pos++);
            continue;
        }
        if (c == quote) {
            st->pos++;
            if (!exp_at_end(st, st->pos) && (unsigned char)*st->pos == quote) {
                exp_tok_put(st, (char)quote);
                st->pos++;
                continue;
            }
            break;
        }
        if (c == '\\') {
            st->pos++;
            if (exp_at_end(st, st->pos)) break;
            unsigned char e = (unsigned char)*st->pos;
            // A multi-byte character after the backslash is copied whole by
            // the next round.
            if (e >= 0x80) continue;
            st->pos++;
            switch (e) {
            case 'a': exp_tok_put(st, '\a'); break;
            case 'b': exp_tok_put(st, '\b'); break;
            case 'f': exp_tok_put(st, '\f'); break;
            case 'n': exp_tok_put(st, '\n'); break;
            case 'r': exp_tok_put(st, '\r'); break;
            case 't': exp_tok_put(st, '\t'); break;
            case 'v': exp_tok_put(st, '\v'); break;
            default: exp_tok_put(st, (char)e); break;
            }
            continue;
        }
        exp_tok_put(st, (char)c);
        st->pos++;
    }
    return exp_tok_end(st, start);
}

const char *eci_exp_lex_unk(eciexpr_t *st)
{
    const char *start = exp_tok_begin(st);
    size_t first = st->tokpos;
    while (!exp_at_end(st, st->pos)) {
        unsigned char c = (unsigned char)*st->pos;
        if (c >= 0x80) {
            int n = exp_mb_len(st->pos, st->tend);
            if (n == 0) break;
            for (int i = 0; i < n; i++) exp_tok_put(st, *st->pos++);
        } else if (is_name(c) || is_digit(c)) {
            exp_tok_put(st, *st->pos++);
        } else {
            break;
        }
    }
    if (st->tokpos == first) return nullptr;
    return exp_tok_end(st, start);
}

int eci_exp_yylex(ecitokval_t *val, eciexpr_t *st)
{
    val->text = nullptr;
    for (;;) {
        if (exp_at_end(st, st->pos)) return ECI_EXP_TK_END;
        unsigned char c = (unsigned char)*st->pos;
        if (kClass.c[c] != kBlank) break;
        if (c == '\n') st->line++;
        st->pos++;
    }
    unsigned char c = (unsigned char)*st->pos;
    switch (kClass.c[c]) {
    case kEnd: return ECI_EXP_TK_END;
    case kSingle: st->pos++; return c;
    case kOperator:
        st->pos++;
        switch (c) {
        case '!': return eci_exp_lex_follow(st, '=', ECI_EXP_TK_NE, '!');
        case ':':
            if (eci_exp_lex_follow(st, '=', 1, 0)) return ECI_EXP_TK_ASSIGN;
            return error_token(149015);
        case '<': return eci_exp_lex_follow2(st, '=', '>', ECI_EXP_TK_LE, ECI_EXP_TK_NE, '<');
        case '>': return eci_exp_lex_follow(st, '=', ECI_EXP_TK_GE, '>');
        default: return error_token(149015); // the vertical bar and ~
        }
    case kDigit: {
        const char *start = exp_tok_begin(st);
        // An exponent only after a decimal point: 1e5 is refused below.
        bool real = exp_lex_number(st);
        val->text = exp_tok_end(st, start);
        if (!exp_at_end(st, st->pos) && is_name((unsigned char)*st->pos)) {
            if (*st->pos == 'T' || *st->pos == 't') {
                st->pos++;
                return ECI_EXP_TK_TIME;
            }
            return error_token(149014);
        }
        return real ? ECI_EXP_TK_REAL : ECI_EXP_TK_INT;
    }
    case kName: {
        const char *start = exp_tok_begin(st);
        while (!exp_at_end(st, st->pos) && (is_name((unsigned char)*st->pos) || is_digit((unsigned char)*st->pos)))
            exp_tok_put(st, *st->pos++);
        val->text = exp_tok_end(st, start);
        const ecikw_t *kw = eci_exp_lex_kw(val->text, kKeywords, kKeywordRows);
        if (kw != nullptr) {
            if (kw->token == ECI_EXP_TK_MCONST) val->num = kw->sub;
            return kw->token;
        }
        const ecifunc_t *f = eci_exp_func_lookup(val->text, 1);
        if (f != nullptr) {
            val->num = f->num;
            return ECI_EXP_TK_FUNC;
        }
        return ECI_EXP_TK_IDENT;
    }
    case kQuote:
        st->pos++;
        val->text = eci_exp_lex_str(st, c);
        return val->text != nullptr ? ECI_EXP_TK_STRING : ECI_EXP_TK_ERROR;
    case kMulti:
        val->text = eci_exp_lex_unk(st);
        if (val->text == nullptr) return error_token(149013);
        return ECI_EXP_TK_IDENT;
    case kControl: return error_token(149017);
    default: return error_token(149016);
    }
}

} // extern "C"
