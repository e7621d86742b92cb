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
 *     a failed (group, position) pair is remembered.
 * Every star and every group of the part has its entry: one left out would
 * let a few dozen of them (a part may run on through groups that hold "|")
 * backtrack exponentially again. With the entries the work is polynomial:
 * each star scans each text position once in all, and the rest after each
 * group runs once per text position.
 *
 * The tables live on the stack for everyday patterns. A part with more
 * stars or groups keeps its thresholds on the heap, and a part whose group
 * bits would not fit (many groups, or a text of tens of kilobytes) keeps
 * its failed pairs in a hash set, which grows only with the work done.
 */
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "mch_int.h"

namespace mch {

namespace {

constexpr int kLocalStars = 32;
constexpr int kLocalGroups = 32;
constexpr int kLocalBytes = 4096;

/* Room for count entries: the stack array while it is big enough, else the
 * heap. */
template <class T, int N> class Room {
public:
    T *take(size_t count)
    {
        if (count <= (size_t)N) return local_;
        heap_.resize(count);
        return heap_.data();
    }

private:
    T local_[N];
    std::vector<T> heap_;
};

/* Calls visit(is_group, p) for every point the matcher memoises, in pattern
 * order: the element after each run of stars (where match_star starts) and
 * each group. It reads the part as match_from does and stops where
 * match_from would stop on any text. */
template <class Visit> void each_point(const Ctx &c, const char *p, Visit visit)
{
    for (;;) {
        Elem e;
        decode(c, p, false, &e);
        switch (e.kind) {
        case Kind::Star:
            do {
                p = e.next;
                decode(c, p, false, &e);
            } while (e.kind == Kind::Star);
            if (e.kind == Kind::End) return;
            visit(false, p);
            break;
        case Kind::Group:
            visit(true, p);
            p = e.next;
            break;
        case Kind::Class:
            p = class_end(c, e.p);
            if (p == nullptr) return;
            break;
        case Kind::Lit:
        case Kind::Any: p = e.next; break;
        default: return; /* End, Fail */
        }
    }
}

/* Index of p in the sorted points, or -1. */
int find_point(const char *const *at, int count, const char *p)
{
    const char *const *it = std::lower_bound(at, at + count, p);
    return it != at + count && *it == p ? (int)(it - at) : -1;
}

struct Memo {
    const Ctx &c;
    const char *text;
    int n; /* text bytes */
    int nstars = 0;
    const char **star_at; /* sorted */
    int *star_fail;       /* fails from this text offset on */
    int ngroups = 0;
    const char **group_at; /* sorted */
    int stride;            /* bytes of one group's row of failure bits */
    uint8_t *failed;       /* the rows, or null: failed_set instead */
    std::unordered_set<uint64_t> failed_set; /* group * (n + 1) + offset */

    Room<const char *, kLocalStars> star_room;
    Room<int, kLocalStars> fail_room;
    Room<const char *, kLocalGroups> group_room;
    uint8_t bits[kLocalBytes];

    Memo(const Ctx &ctx, const char *part, const char *t, int len) : c(ctx), text(t), n(len)
    {
        each_point(c, part, [this](bool group, const char *) { (group ? ngroups : nstars)++; });
        star_at = star_room.take((size_t)nstars);
        star_fail = fail_room.take((size_t)nstars);
        group_at = group_room.take((size_t)ngroups);
        int s = 0, g = 0;
        each_point(c, part, [&](bool group, const char *p) {
            if (group)
                group_at[g++] = p;
            else
                star_at[s++] = p;
        });
        std::fill(star_fail, star_fail + nstars, n + 1);
        stride = (n + 1 + 7) / 8;
        failed = (int64_t)ngroups * stride <= kLocalBytes ? bits : nullptr;
        if (failed != nullptr) memset(failed, 0, (size_t)ngroups * (size_t)stride);
    }

    /* The star's slot, or -1 for a point the walk did not list (never
     * expected): it is then simply not memoised. */
    int star_slot(const char *p) const { return find_point(star_at, nstars, p); }

    bool group_failed(int g, int off) const
    {
        if (failed != nullptr) return (failed[g * stride + off / 8] >> (off % 8)) & 1;
        return failed_set.count((uint64_t)g * (uint64_t)(n + 1) + (uint64_t)off) != 0;
    }

    void set_group_failed(int g, int off)
    {
        if (failed != nullptr)
            failed[g * stride + off / 8] |= (uint8_t)(1u << (off % 8));
        else
            failed_set.insert((uint64_t)g * (uint64_t)(n + 1) + (uint64_t)off);
    }
};

const char *match_from(Memo &m, const char *p, const char *t);

/* The part after a group, from text position t, remembering failures. */
const char *rest_after_group(Memo &m, const char *group_p, const char *after, const char *t)
{
    const int g = find_point(m.group_at, m.ngroups, group_p);
    const int off = (int)(t - m.text);
    if (g >= 0 && m.group_failed(g, off)) return nullptr;
    const char *end = match_from(m, after, t);
    if (end == nullptr && g >= 0) m.set_group_failed(g, off);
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
    Memo m(c, p, text, c.code->strblen(text, 0));
    return match_from(m, p, text);
}

}  // namespace mch
