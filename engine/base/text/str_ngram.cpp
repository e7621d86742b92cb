/*
 * str_ngram.cpp - stepping over the n-grams of a text for the full-text
 * indexes, one character (not byte) at a time in the text's encoding.
 *
 * eci_str_ngram_inc yields overlapping n-grams ("abc", n = 2: "ab", "bc",
 * "c"); eci_str_ngram_ninc yields consecutive ones ("ab", "c") and also
 * tells where the overlapping walk would go on.
 */
#include <stddef.h>

#include "eci_code.h"
#include "eci_str.h"

namespace {

const ecicodefn_t *code_fn(int lang)
{
    if (lang < 0 || lang >= ECILANG_COUNT)
        return nullptr;
    return eci_g_code_fn[lang];
}

} // namespace

extern "C" {

const char *eci_str_ngram_inc(int lang, int n, const char *pos, int *count,
                              char *buf)
{
    if (count != nullptr)
        *count = 0;
    const ecicodefn_t *fn = code_fn(lang);
    if (fn == nullptr || pos == nullptr || count == nullptr || buf == nullptr)
        return nullptr;
    /* strinc answers null at the terminator, whatever its width. */
    const char *next = fn->strinc(pos);
    if (next == nullptr)
        return nullptr;
    fn->strncpy(buf, pos, n);
    *count = fn->strlen(buf);
    return next;
}

const char *eci_str_ngram_ninc(int lang, int n, const char *pos,
                               const char **next, int *count, char *buf)
{
    if (count != nullptr)
        *count = 0;
    if (next != nullptr)
        *next = nullptr;
    const ecicodefn_t *fn = code_fn(lang);
    if (fn == nullptr || pos == nullptr || next == nullptr ||
        count == nullptr || buf == nullptr)
        return nullptr;
    *next = fn->strinc(pos);
    if (*next == nullptr)
        return nullptr;
    fn->strncpy(buf, pos, n);
    *count = fn->strlen(buf);
    const char *p = pos;
    for (int i = 0; i < *count; i++) {
        const char *q = fn->strinc(p);
        if (q == nullptr)
            break;
        p = q;
    }
    return p;
}

} // extern "C"
