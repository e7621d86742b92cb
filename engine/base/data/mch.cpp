/*
 * mch.cpp - eci_mch_op: SQL LIKE and the wildcard pattern language.
 *
 * A wildcard pattern is alternatives separated by "|", each a list of parts
 * joined by "&"; a text matches when it matches every part of one
 * alternative. Parts are tried left to right. A failed part sends the
 * evaluation to the next "|" found by a plain scan from the start of that
 * part, so a "|" inside a class or group of the failed part is taken as a
 * separator too, and a "\|" met that way gives up on the whole pattern. An
 * empty part (a separator where a part should begin) also gives up.
 */
#include "eci_mch.h"

#include "eci_code.h"
#include "mch_int.h"

namespace {

using mch::Ctx;

const char *match_part(const Ctx &c, const char *p, const char *text)
{
    return mch::has_group(c, p) ? mch::match_groups(c, p, text) : mch::scan(c, p, text);
}

/* Start of the alternative after the one holding p, or null when there is
 * none or it is reached through "\|". */
const char *next_alternative(const Ctx &c, const char *p)
{
    bool after_escape = false;
    for (;;) {
        const int n = mch::chlen(c, p);
        if (n == 0) return nullptr;
        if (n == 1 && *p == '|') return after_escape ? nullptr : p + 1;
        after_escape = n == 1 && *p == '\\';
        p += n;
    }
}

bool match_wild(const Ctx &c, const char *text, const char *pattern)
{
    const char *p = pattern;
    for (;;) {
        if (mch::is_byte(c, p, '&') || mch::is_byte(c, p, '|')) return false;
        const char *end = match_part(c, p, text);
        if (end == nullptr) {
            p = next_alternative(c, p);
            if (p == nullptr) return false;
        } else if (mch::is_byte(c, end, '&')) {
            p = end + 1;
        } else {
            return true;
        }
    }
}

}  // namespace

extern "C" int eci_mch_op(int lang, const char *text, const char *pattern, int op)
{
    if (text == nullptr || pattern == nullptr || lang < 0 || lang >= ECILANG_COUNT) return 0;
    Ctx c{eci_g_code_fn[lang], op == ECIMCH_WILD_CI || op == ECIMCH_NWILD_CI, op == ECIMCH_LIKE};
    if (c.like) return mch::scan(c, pattern, text) != nullptr ? 1 : 0;
    const bool matched = match_wild(c, text, pattern);
    const bool negate = op == ECIMCH_NWILD_CI || op == ECIMCH_NWILD;
    return matched != negate ? 1 : 0;
}
