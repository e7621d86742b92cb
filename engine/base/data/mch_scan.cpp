/*
 * mch_scan.cpp - matching a pattern whose elements all take one character,
 * apart from "*" (LIKE "%").
 *
 * The backtracking of such a pattern only ever needs its last star: if the
 * pattern after a later star cannot match at any text position from where
 * that star began, moving an earlier star cannot help, since every element
 * takes exactly one character whatever came before. So on a mismatch the
 * scan returns to the last star and lets it take one more character. This
 * gives the same answer as trying every split recursively, in O(pattern x
 * text) time, without recursion and without memory.
 */
#include "mch_int.h"

namespace mch {

const char *scan(const Ctx &c, const char *p, const char *text)
{
    const char *t = text;
    const char *star_p = nullptr; /* pattern after the last star */
    const char *star_t = nullptr; /* text position that star resumes from */
    for (;;) {
        Elem e;
        decode(c, p, false, &e);
        if (e.kind == Kind::Star) {
            do {
                p = e.next;
                decode(c, p, false, &e);
            } while (e.kind == Kind::Star);
            if (e.kind == Kind::End) return p;
            star_p = p;
            star_t = t;
            continue;
        }
        const int tlen = chlen(c, t);
        if (e.kind == Kind::End) {
            if (tlen == 0) return p;
        } else {
            const char *np = match_char(c, e, t, tlen);
            if (np != nullptr) {
                p = np;
                t += tlen;
                continue;
            }
        }
        if (star_p == nullptr) return nullptr;
        const int slen = chlen(c, star_t);
        if (slen == 0) return nullptr;
        star_t += slen;
        t = star_t;
        p = star_p;
    }
}

}  // namespace mch
