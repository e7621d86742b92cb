/*
 * mch_group.cpp - matching a wildcard part that holds repeat groups.
 *
 * A group "{...}" at a text position that has characters left:
 *   - when its body cannot repeat there (no match, or "*" / "{" inside), it
 *     is passed over: the rest of the part goes on at the same position;
 *   - otherwise it repeats once, then tries the rest of the part; when that
 *     fails it repeats once more, and so on until the body no longer
 *     matches, at which point the rest has already failed there.
 * With the text used up a group fails, and a group without "}" is passed
 * over to the pattern end, which text remaining cannot match. "{}" would
 * repeat forever without moving, so an empty body repeats once only.
 *
 * Plain backtracking over stars and groups takes time exponential in their
 * number. Both are memoised without changing any answer:
 *   - a star that fails from text position i also fails from every later
 *     position (it tries a subset of the same splits), so one threshold per
 *     star is enough;
 *   - the rest after a group is a function of the text position alone, so
 *     a failed (group, position) pair is remembered in a bit table.
 * The tables live on the stack; stars and groups beyond their room are
 * simply not memoised.
 */
#include <stdint.h>
#include <string.h>

#include "mch_int.h"

namespace mch {

namespace {

constexpr int kMaxStars = 32;
constexpr int kMemoBytes = 4096;
constexpr int kMaxGroups = 32;

struct Memo {
    const Ctx &c;
    const char *text;
    int n; /* text bytes */
    int nstars = 0;
    const char *star_at[kMaxStars];
    int star_fail[kMaxStars]; /* fails from this text offset on */
    int ngroups = 0;
    const char *group_at[kMaxGroups];
    uint8_t failed[kMemoBytes];

    Memo(const Ctx &ctx, const char *t, int len) : c(ctx), text(t), n(len) {}

    int star_slot(const char *p)
    {
        for (int i = 0; i < nstars; i++)
            if (star_at[i] == p) return i;
        if (nstars == kMaxStars) return -1;
        star_at[nstars] = p;
        star_fail[nstars] = n + 1;
        return nstars++;
    }

    /* The group's row of failure bits (one per text offset), or null when
     * the table has no room for it. Rows are whole bytes apart. */
    uint8_t *group_row(const char *p)
    {
        const int stride = (n + 1 + 7) / 8;
        for (int i = 0; i < ngroups; i++)
            if (group_at[i] == p) return failed + i * stride;
        if (ngroups == kMaxGroups || (int64_t)(ngroups + 1) * stride > kMemoBytes) return nullptr;
        uint8_t *row = failed + ngroups * stride;
        memset(row, 0, (size_t)stride);
        group_at[ngroups++] = p;
        return row;
    }
};

const char *match_from(Memo &m, const char *p, const char *t);

/* The part after a group, from text position t, remembering failures. */
const char *rest_after_group(Memo &m, const char *group_p, const char *after, const char *t)
{
    uint8_t *row = m.group_row(group_p);
    const int bit = (int)(t - m.text);
    const uint8_t mask = (uint8_t)(1u << (bit % 8));
    if (row != nullptr && (row[bit / 8] & mask) != 0) return nullptr;
    const char *end = match_from(m, after, t);
    if (end == nullptr && row != nullptr) row[bit / 8] |= mask;
    return end;
}

const char *match_star(Memo &m, const char *p, const char *t)
{
    const int slot = m.star_slot(p);
    const int from = (int)(t - m.text);
    const int limit = slot < 0 ? m.n + 1 : m.star_fail[slot];
    if (from >= limit) return nullptr;
    for (const char *j = t; j - m.text < limit;) {
        const char *end = match_from(m, p, j);
        if (end != nullptr) return end;
        const int len = chlen(m.c, j);
        if (len == 0) break;
        j += len;
    }
    if (slot >= 0) m.star_fail[slot] = from;
    return nullptr;
}

const char *match_group(Memo &m, const Elem &g, const char *group_p, const char *t)
{
    if (chlen(m.c, t) == 0 || !g.closed) return nullptr;
    const char *rep = g.zero_only ? nullptr : match_body(m.c, g, t);
    if (rep == nullptr) return rest_after_group(m, group_p, g.next, t);
    for (;;) {
        const char *end = rest_after_group(m, group_p, g.next, rep);
        if (end != nullptr) return end;
        if (g.body_len == 0) return nullptr;
        rep = match_body(m.c, g, rep);
        if (rep == nullptr) return nullptr;
    }
}

const char *match_from(Memo &m, const char *p, const char *t)
{
    for (;;) {
        Elem e;
        decode(m.c, p, false, &e);
        switch (e.kind) {
        case Kind::End: return chlen(m.c, t) == 0 ? p : nullptr;
        case Kind::Star:
            do {
                p = e.next;
                decode(m.c, p, false, &e);
            } while (e.kind == Kind::Star);
            if (e.kind == Kind::End) return p;
            return match_star(m, p, t);
        case Kind::Group: return match_group(m, e, p, t);
        default: {
            const int tlen = chlen(m.c, t);
            p = match_char(m.c, e, t, tlen);
            if (p == nullptr) return nullptr;
            t += tlen;
            break;
        }
        }
    }
}

}  // namespace

const char *match_groups(const Ctx &c, const char *p, const char *text)
{
    Memo m(c, text, c.code->strblen(text, 0));
    return match_from(m, p, text);
}

}  // namespace mch
