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
 * Every star and every group of the part gets an entry, not only the first
 * few dozen: a part may run on through groups that hold "|", and the ones
 * left out would backtrack exponentially again. With the entries the work
 * is polynomial: each star scans each text position once in all, and the
 * rest after each group runs once per text position.
 *
 * The tables live on the stack for everyday patterns, which allocate
 * nothing. A part that reaches more stars or groups, or a text past 32 KB,
 * grows its tables in the engine's memory driver: the group bits are one
 * row of text length + 1 bits per group, at most kHeapBytes in all. When
 * the driver refuses, or the rows would pass that bound, the points that
 * found no room are left unmemoised, which costs time but never changes an
 * answer.
 */
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "eci_mem.h"
#include "mch_int.h"

namespace mch {

namespace {

constexpr int kLocalStars = 32;
constexpr int kLocalGroups = 32;
constexpr int kLocalBytes = 4096;
constexpr int64_t kHeapBytes = 16 << 20;

/* A growing array: on the stack up to N entries, then in a block of the
 * memory driver. Entries are plain values, copied by bytes. */
template <class T, int N> class Grow {
public:
    Grow() = default;
    Grow(const Grow &) = delete;
    Grow &operator=(const Grow &) = delete;
    ~Grow() { eci_g_memdrv.mem_free(heap_); }

    T *at() { return heap_ != nullptr ? heap_ : local_; }

    /* Room for count entries, keeping those held; false when the driver
     * refuses. */
    bool reserve(int64_t count)
    {
        if (count <= cap_) return true;
        const int64_t cap = std::max<int64_t>(count, cap_ * 2);
        T *block = static_cast<T *>(eci_g_memdrv.mem_malloc((uint64_t)cap * sizeof(T)));
        if (block == nullptr) return false;
        memcpy(block, at(), (size_t)cap_ * sizeof(T));
        eci_g_memdrv.mem_free(heap_);
        heap_ = block;
        cap_ = cap;
        return true;
    }

private:
    T local_[N];
    T *heap_ = nullptr;
    int64_t cap_ = N;
};

/* Position of p among count sorted points: its index when found, else
 * -1 - the index where it would go. */
template <class T, class Key> int find_point(const T *at, int count, const char *p, Key key)
{
    int lo = 0, hi = count;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (key(at[mid]) < p)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < count && key(at[lo]) == p ? lo : -1 - lo;
}

struct StarMemo {
    const char *at; /* the element after the run of stars */
    int fail;       /* fails from this text offset on */
};

/* Slots are given out on first use. A point is first reached only through
 * every point before it (the part is read left to right and each star or
 * group is consulted on the way), so slots come in pattern order and stay
 * sorted for the binary search; a point out of order, never expected, is
 * simply not memoised. */
struct Memo {
    const Ctx &c;
    const char *text;
    int n;      /* text bytes */
    int stride; /* bytes of one group's row of failure bits */
    int nstars = 0;
    int ngroups = 0;
    Grow<StarMemo, kLocalStars> stars;
    Grow<const char *, kLocalGroups> groups;
    Grow<uint8_t, kLocalBytes> bits; /* ngroups rows of stride bytes */

    Memo(const Ctx &ctx, const char *t, int len) : c(ctx), text(t), n(len), stride((len + 1 + 7) / 8) {}

    /* The star's slot, or -1 when it gets none. */
    int star_slot(const char *p)
    {
        const int i = find_point(stars.at(), nstars, p, [](const StarMemo &s) { return s.at; });
        if (i >= 0) return i;
        if (-1 - i != nstars || !stars.reserve(nstars + 1)) return -1;
        stars.at()[nstars] = StarMemo{p, n + 1};
        return nstars++;
    }

    /* The group's row of failure bits (one per text offset), or null when
     * it gets none. */
    uint8_t *group_row(const char *p)
    {
        int i = find_point(groups.at(), ngroups, p, [](const char *g) { return g; });
        if (i < 0) {
            const int64_t need = (int64_t)(ngroups + 1) * stride;
            if (-1 - i != ngroups || need > kHeapBytes || !groups.reserve(ngroups + 1) ||
                !bits.reserve(need))
                return nullptr;
            groups.at()[ngroups] = p;
            memset(bits.at() + (int64_t)ngroups * stride, 0, (size_t)stride);
            i = ngroups++;
        }
        return bits.at() + (int64_t)i * stride;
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
    if (end == nullptr && row != nullptr) m.group_row(group_p)[bit / 8] |= mask;
    return end;
}

const char *match_star(Memo &m, const char *p, const char *t)
{
    const int slot = m.star_slot(p);
    const int from = (int)(t - m.text);
    const int limit = slot < 0 ? m.n + 1 : m.stars.at()[slot].fail;
    if (from >= limit) return nullptr;
    for (const char *j = t; j - m.text < limit;) {
        const char *end = match_from(m, p, j);
        if (end != nullptr) return end;
        const int len = chlen(m.c, j);
        if (len == 0) break;
        j += len;
    }
    if (slot >= 0) m.stars.at()[slot].fail = from;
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
