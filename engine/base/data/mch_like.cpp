/*
 * mch_like.cpp - the literal head of a LIKE pattern, which index searches
 * turn into a prefix range before matching the rest.
 */
#include <string.h>

#include "eci_code.h"
#include "eci_mch.h"
#include "mch_int.h"

namespace {

/* The first unescaped "%" or "_", or null. A "\" at the end escapes
 * nothing and ends the search. */
const char *like_wildcard(const mch::Ctx &c, const char *p)
{
    for (;;) {
        const int n = mch::chlen(c, p);
        if (n == 0) return nullptr;
        if (n == 1 && (*p == '%' || *p == '_')) return p;
        if (n == 1 && *p == '\\') {
            const int m = mch::chlen(c, p + 1);
            if (m == 0) return nullptr;
            p += 1 + m;
        } else {
            p += n;
        }
    }
}

bool usable(int lang) { return lang >= 0 && lang < ECILANG_COUNT; }

}  // namespace

extern "C" {

int eci_mch_like_ptype(int lang, const char *pattern)
{
    if (pattern == nullptr || !usable(lang)) return 0;
    const mch::Ctx c{eci_g_code_fn[lang], false, true};
    const char *w = like_wildcard(c, pattern);
    if (w == nullptr) return 0;
    return w == pattern ? 2 : 1;
}

char *eci_mch_like_hstr(int lang, char *dst, const char *pattern)
{
    if (dst == nullptr || !usable(lang)) return dst;
    const ecicodefn_t *code = eci_g_code_fn[lang];
    if (pattern == nullptr) return code->setnull(dst);
    const mch::Ctx c{code, false, true};
    const char *w = like_wildcard(c, pattern);
    if (w == nullptr) return code->strcpy(dst, pattern);
    memmove(dst, pattern, (size_t)(w - pattern));
    code->setnull(dst + (w - pattern));
    return dst;
}

}  // extern "C"
