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
 * nothing. A part with more stars or groups, or a text past 32 KB, takes
 * its tables from the engine's memory driver: the group bits are one row of
 * text length + 1 bits per group, at most kHeapBytes in all. When the driver
 * refuses, or the rows would pass that bound, the points that found no room
 * are left unmemoised, which costs time but never changes an answer.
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

/* Room for up to count entries: the stack array while it is big enough,
 * else a block from the memory driver; the stack array when the driver
 * refuses. */
template <class T, int N> class Room {
public:
    Room() = default;
    Room(const Room &) = delete;
    Room &operator=(const Room &) = delete;
    ~Room() { eci_g_memdrv.mem_free(heap_); }

    /* The entries and how many of them there are room for. */
    T *take(int64_t count, int *room)
    {
        if (count > N) {
            heap_ = static_cast<T *>(eci_g_memdrv.mem_malloc((uint64_t)count * sizeof(T)));
            if (heap_ != nullptr) {
                *room = (int)count;
                return heap_;
            }
        }
        *room = (int)std::min<int64_t>(count, N);
        return local_;
    }

private:
    T local_[N];
    T *heap_ = nullptr;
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
    uint8_t *failed;

    Room<const char *, kLocalStars> star_room;
    Room<int, kLocalStars> fail_room;
    Room<const char *, kLocalGroups> group_room;
    Room<uint8_t, kLocalBytes> bit_room;

    Memo(const Ctx &ctx, const char *part, const char *t, int len) : c(ctx), text(t), n(len)
    {
        int64_t stars = 0, groups = 0;
        each_point(c, part, [&](bool group, const char *) { (group ? groups : stars)++; });
        stride = (n + 1 + 7) / 8;
        int room = 0;
        star_at = star_room.take(stars, &nstars);
        star_fail = fail_room.take(nstars, &room);
        nstars = std::min(nstars, room);
        const int64_t rows = std::min<int64_t>(groups, kHeapBytes / stride);
        failed = bit_room.take(rows * stride, &room);
        group_at = group_room.take(std::min<int64_t>(rows, room / stride), &ngroups);
        /* The first points in pattern order get the room there is. */
        int s = 0, g = 0;
        each_point(c, part, [&](bool group, const char *p) {
            if (group && g < ngroups) group_at[g++] = p;
            if (!group && s < nstars) star_at[s++] = p;
        });
        std::fill(star_fail, star_fail + nstars, n + 1);
        memset(failed, 0, (size_t)ngroups * (size_t)stride);
    }

    /* A point's slot, or -1 for one without room: it is then simply not
     * memoised. */
    int star_slot(const char *p) const { return find_point(star_at, nstars, p); }
    int group_slot(const char *p) const { return find_point(group_at, ngroups, p); }
};

const char *match_from(Memo &m, const char *p, const char *t);

/* The part after a group, from text position t, remembering failures. */
const char *rest_after_group(Memo &m, const char *group_p, const char *after, const char *t)
{
    const int g = m.group_slot(group_p);
    const int bit = (int)(t - m.text);
    uint8_t *byte = g < 0 ? nullptr : m.failed + (size_t)g * (size_t)m.stride + bit / 8;
    const uint8_t mask = (uint8_t)(1u << (bit % 8));
    if (byte != nullptr && (*byte & mask) != 0) return nullptr;
    const char *end = match_from(m, after, t);
    if (end == nullptr && byte != nullptr) *byte |= mask;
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
