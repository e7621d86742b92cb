/*
 * scan_test_util.h - runs a scanner of the expression language or of the
 * SQL dialect over one text and writes its tokens as one line, for the
 * scanner tests. Each test names the tokens of its own scanner.
 */
#ifndef CORVANTA_SCAN_TEST_UTIL_H
#define CORVANTA_SCAN_TEST_UTIL_H

#include <string.h>

#include <string>

#include "eci_exp.h"

/* Scans a private copy of text with a token buffer large enough for any
 * token of it. name(t, v, st, out) appends token t to out and returns
 * false at the last token (the end or an error). Tokens are separated by
 * one space; a text of more than 64 tokens ends in "...". */
template <typename Lex, typename Name> std::string scan_tokens(const char *text, Lex lex, Name name)
{
    eciexpr_t st;
    memset(&st, 0, sizeof st);
    std::string copy = text;
    st.text = copy.data();
    st.tend = st.text + copy.size();
    st.pos = st.text;
    std::string tok(2 * copy.size() + 2, '\0');
    st.tok = tok.data();
    st.toksize = tok.size();
    std::string out;
    for (int i = 0; i < 64; i++) {
        ecitokval_t v;
        int t = lex(&v, &st);
        if (!out.empty()) out += ' ';
        if (!name(t, v, st, out)) return out;
    }
    return out + "...";
}

#endif
