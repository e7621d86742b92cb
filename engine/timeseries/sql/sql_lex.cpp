/*
 * sql_lex.cpp - the SQL dialect's scanner: its character classes, its
 * keyword table, comments, numbers, names, quoted names and texts, and
 * global-variable references.
 *
 * It shares the expression scanner's routines (two-character operators,
 * keyword search, quoted texts, multi-byte identifiers) and its token
 * buffer rule: every token text goes into the record's token buffer,
 * terminated, at most its source bytes plus one. A scanning error is not
 * recorded here: it is saved in the record with its character (or the
 * name, for a bad global variable) and handed to the parser as the error
 * token, whose error routine records it instead of a syntax error.
 */
#include <string.h>
#include <strings.h>

#include "eci_error.h"
#include "eci_exp.h"
#include "eci_sql.h"
#include "exp_int.h"

namespace {

using namespace exp_lex_class;

constexpr ClassTable kClass(kDollar);

constexpr int kw(int token, int sub) { return token | (sub << 16); }

bool is_name(unsigned char c) { return kClass.c[c] == kName; }
bool is_digit(unsigned char c) { return kClass.c[c] == kDigit; }

int save_error(eciexpr_t *st, int code, int ch, int32_t pos)
{
    st->lex_err = code;
    st->lex_errch = ch;
    st->lex_errpos = pos;
    return ECI_SQL_TK_ERROR;
}

int32_t offset(const eciexpr_t *st, const char *p) { return (int32_t)(p - st->text); }

/* Where the quoted text from p (after the opening quote) holds a byte at
 * or above 0x80 that begins no whole character, or null. Walks the text
 * the way eci_exp_lex_str reads it, so that a bad byte is reported with
 * the SQL dialect's own code before that routine meets it. */
const char *bad_byte_in_quote(const eciexpr_t *st, const char *p, int quote)
{
    while (!exp_at_end(st, p)) {
        unsigned char c = (unsigned char)*p;
        if (c >= 0x80) {
            int n = exp_mb_len(p, st->tend);
            if (n == 0) return p;
            p += n;
        } else if (c == quote) {
            p++;
            if (exp_at_end(st, p) || (unsigned char)*p != quote) return nullptr;
            p++;
        } else if (c == '\\') {
            p++;
            if (exp_at_end(st, p)) return nullptr;
            if ((unsigned char)*p < 0x80) p++;
        } else {
            p++;
        }
    }
    return nullptr;
}

/* Skips blanks (counting newlines) and comments. False after saving
 * 170001 for a comment without its end. */
bool skip_space(eciexpr_t *st)
{
    for (;;) {
        if (exp_at_end(st, st->pos)) return true;
        unsigned char c = (unsigned char)*st->pos;
        if (kClass.c[c] == kBlank) {
            if (c == '\n') st->line++;
            st->pos++;
            continue;
        }
        if (c != '/' || exp_at_end(st, st->pos + 1) || st->pos[1] != '*') return true;
        const char *p = st->pos + 2;
        while (!exp_at_end(st, p) && !(p[0] == '*' && !exp_at_end(st, p + 1) && p[1] == '/')) p++;
        if (exp_at_end(st, p)) {
            save_error(st, 170001, 0, offset(st, st->pos));
            st->pos = p;
            return false;
        }
        st->pos = p + 2;
    }
}

} // namespace

extern "C" {

// Sorted by name under a comparison that ignores case ('_' sorts before
// the letters), for the binary search of eci_exp_lex_kw.
const ecikw_t eci_sql_keywords[ECI_SQL_KW_ROWS] = {
    {"_rflg", kw(ECI_SQL_TK_PSEUDO, 2), 0},
    {"_ts", kw(ECI_SQL_TK_TS, 0), 0},
    {"_wid", kw(ECI_SQL_TK_PSEUDO, 1), 0},
    {"alias", kw(ECI_SQL_TK_ALIAS, 0), 0},
    {"all", kw(ECI_SQL_TK_ALL, 0), 0},
    {"and", kw(ECI_SQL_TK_AND, 0), 0},
    {"any", kw(ECI_SQL_TK_ANY, 0), 0},
    {"array", kw(ECI_SQL_TK_ARRAY, 0), 0},
    {"as", kw(ECI_SQL_TK_AS, 0), 0},
    {"asc", kw(ECI_SQL_TK_ASC, 0), 0},
    {"between", kw(ECI_SQL_TK_BETWEEN, 0), 0},
    {"by", kw(ECI_SQL_TK_BY, 0), 0},
    {"count", kw(ECI_SQL_TK_COUNT, 0), 0},
    {"cvdb", kw(ECI_SQL_TK_CVDB, 0), 0},
    {"desc", kw(ECI_SQL_TK_DESC, 0), 0},
    {"exclusive", kw(ECI_SQL_TK_EXCLUSIVE, 0), 0},
    {"file", kw(ECI_SQL_TK_FILE, 0), 0},
    {"from", kw(ECI_SQL_TK_FROM, 0), 0},
    {"group", kw(ECI_SQL_TK_GROUP, 0), 0},
    {"having", kw(ECI_SQL_TK_HAVING, 0), 0},
    {"hour", kw(ECI_SQL_TK_UNIT, 0), 0},
    {"if", kw(ECI_SQL_TK_IF, 0), 0},
    {"in", kw(ECI_SQL_TK_IN, 0), 0},
    {"inclusive", kw(ECI_SQL_TK_INCLUSIVE, 0), 0},
    {"into", kw(ECI_SQL_TK_INTO, 0), 0},
    {"is", kw(ECI_SQL_TK_IS, 0), 0},
    {"last", kw(ECI_SQL_TK_LAST, 0), 0},
    {"like", kw(ECI_SQL_TK_LIKE, 0), 0},
    {"limit", kw(ECI_SQL_TK_LIMIT, 0), 0},
    {"m_1_pi", kw(ECI_SQL_TK_MCONST, 8), 0},
    {"m_2_pi", kw(ECI_SQL_TK_MCONST, 9), 0},
    {"m_2_sqrtpi", kw(ECI_SQL_TK_MCONST, 10), 0},
    {"m_e", kw(ECI_SQL_TK_MCONST, 0), 0},
    {"m_ln10", kw(ECI_SQL_TK_MCONST, 4), 0},
    {"m_ln2", kw(ECI_SQL_TK_MCONST, 3), 0},
    {"m_log10e", kw(ECI_SQL_TK_MCONST, 2), 0},
    {"m_log2e", kw(ECI_SQL_TK_MCONST, 1), 0},
    {"m_pi", kw(ECI_SQL_TK_MCONST, 5), 0},
    {"m_pi_2", kw(ECI_SQL_TK_MCONST, 6), 0},
    {"m_pi_4", kw(ECI_SQL_TK_MCONST, 7), 0},
    {"m_sqrt1_2", kw(ECI_SQL_TK_MCONST, 12), 0},
    {"m_sqrt2", kw(ECI_SQL_TK_MCONST, 11), 0},
    {"mem", kw(ECI_SQL_TK_MEM, 0), 0},
    {"minutes", kw(ECI_SQL_TK_UNIT, 1), 0},
    {"msec", kw(ECI_SQL_TK_UNIT, 3), 0},
    {"not", kw(ECI_SQL_TK_NOT, 0), 0},
    {"now", kw(ECI_SQL_TK_NOW, 0), 0},
    {"nsec", kw(ECI_SQL_TK_UNIT, 5), 0},
    {"null", kw(ECI_SQL_TK_NULL, 0), 0},
    {"offset", kw(ECI_SQL_TK_OFFSET, 0), 0},
    {"or", kw(ECI_SQL_TK_OR, 0), 0},
    {"order", kw(ECI_SQL_TK_ORDER, 0), 0},
    {"sec", kw(ECI_SQL_TK_UNIT, 2), 0},
    {"select", kw(ECI_SQL_TK_SELECT, 0), 0},
    {"set", kw(ECI_SQL_TK_SET, 0), 0},
    {"show", kw(ECI_SQL_TK_SHOW, 0), 0},
    {"to", kw(ECI_SQL_TK_TO, 0), 0},
    {"top", kw(ECI_SQL_TK_TOP, 0), 0},
    {"tumbling", kw(ECI_SQL_TK_TUMBLING, 0), 0},
    {"unalias", kw(ECI_SQL_TK_UNALIAS, 0), 0},
    {"usec", kw(ECI_SQL_TK_UNIT, 4), 0},
    {"vchg", kw(ECI_SQL_TK_VCHG, 0), 0},
    {"where", kw(ECI_SQL_TK_WHERE, 0), 0},
};

int eci_sql_yylex(ecitokval_t *val, eciexpr_t *st)
{
    val->text = nullptr;
    if (!skip_space(st)) return ECI_SQL_TK_ERROR;
    if (exp_at_end(st, st->pos)) return ECI_SQL_TK_END;
    const char *at = st->pos;
    unsigned char c = (unsigned char)*at;
    switch (kClass.c[c]) {
    case kEnd: return ECI_SQL_TK_END;
    case kSingle: st->pos++; return c;
    case kOperator:
        st->pos++;
        switch (c) {
        case '!': return eci_exp_lex_follow(st, '=', ECI_SQL_TK_NE, '!');
        case '<': return eci_exp_lex_follow2(st, '=', '>', ECI_SQL_TK_LE, ECI_SQL_TK_NE, '<');
        case '>': return eci_exp_lex_follow(st, '=', ECI_SQL_TK_GE, '>');
        default: return save_error(st, 170003, c, offset(st, at)); // : | ~
        }
    case kDigit: {
        const char *start = exp_tok_begin(st);
        // An exponent only after a decimal point: 1e5 is refused below.
        bool real = exp_lex_number(st);
        val->text = exp_tok_end(st, start);
        // No time literals in SQL: a letter right after a number is an error.
        if (!exp_at_end(st, st->pos) && is_name((unsigned char)*st->pos))
            return save_error(st, 170006, (unsigned char)*st->pos, offset(st, st->pos));
        return real ? ECI_SQL_TK_REAL : ECI_SQL_TK_INT;
    }
    case kName: {
        const char *start = exp_tok_begin(st);
        while (!exp_at_end(st, st->pos) && (is_name((unsigned char)*st->pos) || is_digit((unsigned char)*st->pos)))
            exp_tok_put(st, *st->pos++);
        val->text = exp_tok_end(st, start);
        const ecikw_t *k = eci_exp_lex_kw(val->text, eci_sql_keywords, ECI_SQL_KW_ROWS);
        if (k != nullptr) {
            int tok = k->token & 0xFFFF;
            if (tok == ECI_SQL_TK_MCONST || tok == ECI_SQL_TK_UNIT || tok == ECI_SQL_TK_PSEUDO)
                val->num = k->token >> 16;
            return tok;
        }
        const ecifunc_t *f = eci_exp_func_lookup(val->text, 2);
        if (f != nullptr) {
            val->num = f->num;
            return ECI_SQL_TK_FUNC;
        }
        return ECI_SQL_TK_IDENT;
    }
    case kDollar: {
        size_t start = st->tokpos;
        exp_tok_put(st, *st->pos++);
        while (!exp_at_end(st, st->pos) && (is_name((unsigned char)*st->pos) || is_digit((unsigned char)*st->pos)))
            exp_tok_put(st, *st->pos++);
        val->text = exp_tok_end(st, st->tok + start);
        if (strncasecmp(val->text, "$GVAR", 5) != 0 && strncasecmp(val->text, "$PVAR", 5) != 0)
            return save_error(st, 170008, '$', (int32_t)start);
        return ECI_SQL_TK_GVAR;
    }
    case kQuote: {
        const char *bad = bad_byte_in_quote(st, at + 1, c);
        if (bad != nullptr) {
            st->pos = bad;
            return save_error(st, 170005, (unsigned char)*bad, offset(st, bad));
        }
        st->pos++;
        val->text = eci_exp_lex_str(st, c);
        // Double quotes name a column or alias of any characters.
        return c == '"' ? ECI_SQL_TK_IDENT : ECI_SQL_TK_STRING;
    }
    case kMulti:
        val->text = eci_exp_lex_unk(st);
        if (val->text == nullptr) return save_error(st, 170005, c, offset(st, at));
        return ECI_SQL_TK_IDENT;
    case kControl: st->pos++; return save_error(st, 170002, c, offset(st, at));
    default: st->pos++; return save_error(st, 170004, c, offset(st, at));
    }
}

void eci_sql_yyerror(eciexpr_t *st, const char *msg)
{
    (void)msg; // the code and its own message tell what failed
    switch (st->lex_err) {
    case 0:
        eci_error_set(nullptr, 0, 171001, 0, nullptr, nullptr, 0, (int)(st->pos - st->text));
        break;
    case 170001: eci_error_set(nullptr, 0, 170001, 0, nullptr, nullptr, 0); break;
    case 170008: {
        const char *name = st->lex_errpos >= 0 && (size_t)st->lex_errpos < st->toksize ? st->tok + st->lex_errpos : "";
        eci_error_set(nullptr, 0, 170008, 0, nullptr, nullptr, 0, name);
        break;
    }
    default: eci_error_set(nullptr, 0, st->lex_err, 0, nullptr, nullptr, 0, st->lex_errch); break;
    }
}

} // extern "C"
