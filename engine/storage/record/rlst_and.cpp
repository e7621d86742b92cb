/*
 * rlst_and.cpp - intersections of record-id lists, each one linear walk
 * over two sorted lists.
 *
 * The two lists may have different widths, so every entry is read at its
 * own list's width; an equal value fits the width of either list. Lists of
 * one width, the usual case, take walks instantiated for that width (as
 * the sort is), so that no step looks the width up again.
 */
#include <stdint.h>
#include <string.h>

#include "eci_error.h"
#include "eci_mem.h"
#include "eci_rlst.h"
#include "rlst_int.h"

namespace {

uint64_t id_at(const ecirlst_t *l, int64_t i) { return rlst_load(l->ids, l->id_width, i); }

/* Entries of one array at a width fixed when compiled (T) or read from the
 * list (Any). */
template <typename T>
struct Fixed {
    explicit Fixed(int) {}
    uint64_t get(const uint8_t *arr, int64_t i) const
    {
        T v;
        memcpy(&v, arr + i * (int64_t)sizeof(T), sizeof(T));
        return v;
    }
    void put(uint8_t *arr, int64_t i, uint64_t value) const
    {
        const T v = (T)value;
        memcpy(arr + i * (int64_t)sizeof(T), &v, sizeof(T));
    }
};
struct Any {
    explicit Any(int w) : width(w) {}
    uint64_t get(const uint8_t *arr, int64_t i) const { return rlst_load(arr, width, i); }
    void put(uint8_t *arr, int64_t i, uint64_t value) const { rlst_store(arr, width, i, value); }
    int width;
};

/* Calls fn with an accessor for width w (1, 2, 4 or 8) built at compile
 * time. */
template <typename Fn>
auto with_width(int w, Fn fn)
{
    switch (w) {
    case 1: return fn(Fixed<uint8_t>(1));
    case 2: return fn(Fixed<uint16_t>(2));
    case 4: return fn(Fixed<uint32_t>(4));
    default: return fn(Fixed<uint64_t>(8));
    }
}

void free_both(ecirlst_t *a, ecirlst_t *b)
{
    eci_rlst_free(a);
    eci_rlst_free(b);
}

/* Walks drv and oth together: cmp(i, k) orders entry i of drv against
 * entry k of oth; on equal entries match(i, k) is called and both move on
 * (false from it ends the walk), otherwise the smaller side moves on. */
template <typename Cmp, typename Match>
void walk_equal(const ecirlst_t *drv, const ecirlst_t *oth, Cmp cmp, Match match)
{
    int64_t i = 0, k = 0;
    while (i < drv->count && k < oth->count) {
        const int r = cmp(i, k);
        if (r == 0) {
            if (!match(i, k)) return;
            i++;
            k++;
        } else if (r < 0) {
            i++;
        } else {
            k++;
        }
    }
}

}  // namespace

extern "C" ecirlst_t *eci_rlst_and(ecirlst_t *a, ecirlst_t *b)
{
    if (a == nullptr || b == nullptr || a->count == 0 || b->count == 0) {
        free_both(a, b);
        return nullptr;
    }
    /* Without sub values on both sides there is nothing to match positions
     * by; a wrapped list never has them. */
    if (a->subs == nullptr || b->subs == nullptr) {
        eci_error_set(nullptr, 0, ECI_RLST_E_UNSUPPORTED, 0, nullptr, nullptr, 0);
        free_both(a, b);
        return nullptr;
    }
    ecirlst_t *drv = a->count <= b->count ? a : b;
    ecirlst_t *oth = drv == a ? b : a;
    int64_t j = 0;
    /* Drv's entries are overwritten only at or behind the entry read. */
    auto run = [&](auto di, auto oi, auto ds, auto os) {
        walk_equal(
            drv, oth,
            [&](int64_t i, int64_t k) {
                const int r = rlst_cmp_u64(di.get(drv->ids, i), oi.get(oth->ids, k));
                return r != 0 ? r : rlst_cmp_u64(ds.get(drv->subs, i), os.get(oth->subs, k));
            },
            [&](int64_t i, int64_t) {
                di.put(drv->ids, j, di.get(drv->ids, i));
                ds.put(drv->subs, j, ds.get(drv->subs, i));
                j++;
                return true;
            });
        return 0;
    };
    if (drv->id_width == oth->id_width && drv->sub_width == oth->sub_width)
        with_width(drv->id_width, [&](auto id) {
            return with_width(drv->sub_width, [&](auto sub) { return run(id, id, sub, sub); });
        });
    else
        run(Any(drv->id_width), Any(oth->id_width), Any(drv->sub_width), Any(oth->sub_width));
    eci_rlst_free(oth);
    if (j == 0) {
        eci_rlst_free(drv);
        return nullptr;
    }
    drv->count = (int32_t)j;
    return drv;
}

extern "C" ecirlst_t *eci_rlst_and_both(const ecirlst_t *a, const ecirlst_t *b)
{
    if (a == nullptr || b == nullptr || a->count == 0 || b->count == 0) return nullptr;
    const ecirlst_t *drv = a->count <= b->count ? a : b;
    const ecirlst_t *oth = drv == a ? b : a;
    ecirlst_t *res = nullptr;
    bool failed = false;
    /* The result has drv's width, so drv's accessor writes it. */
    auto run = [&](auto di, auto oi) {
        walk_equal(
            drv, oth,
            [&](int64_t i, int64_t k) {
                return rlst_cmp_u64(di.get(drv->ids, i), oi.get(oth->ids, k));
            },
            [&](int64_t i, int64_t) {
                if (res == nullptr) {
                    /* room for every driving entry that is left, so no growth */
                    res = eci_rlst_alloc(nullptr, drv->id_width, 0, (int)(drv->count - i),
                                         drv->grow, ECI_RLST_SORTED, nullptr, nullptr, nullptr,
                                         nullptr);
                    if (res == nullptr) {
                        failed = true;
                        return false;
                    }
                }
                di.put(res->ids, res->count++, di.get(drv->ids, i));
                return true;
            });
        return 0;
    };
    if (drv->id_width == oth->id_width)
        with_width(drv->id_width, [&](auto id) { return run(id, id); });
    else
        run(Any(drv->id_width), Any(oth->id_width));
    if (failed) return nullptr;
    return res;
}

extern "C" ecirlst_t *eci_rlst_and_order(ecirlst_t *a, ecirlst_t *b)
{
    if (a == nullptr || b == nullptr || a->count == 0 || b->count == 0) return nullptr;
    if (eci_rlst_dsort(a) < 0 || eci_rlst_sort(b) < 0) return nullptr;
    /* Every entry of a whose id is in b, repeated ids of a included: a is
     * walked whole and b's index only moves forward, so the walk is linear
     * whichever list is the longer. */
    ecirlst_t *res = nullptr;
    int64_t k = 0;
    for (int64_t i = 0; i < a->count && k < b->count; i++) {
        uint64_t ai = id_at(a, i);
        while (k < b->count && id_at(b, k) < ai) k++;
        if (k == b->count || id_at(b, k) != ai) continue;
        if (res == nullptr) {
            res = eci_rlst_alloc(nullptr, a->id_width, a->sub_width, (int)(a->count - i), a->grow,
                                 0, nullptr, nullptr, nullptr, nullptr);
            if (res == nullptr) return nullptr;
        }
        rlst_store(res->ids, res->id_width, res->count, ai);
        if (res->subs != nullptr) {
            uint64_t s = a->subs != nullptr ? rlst_load(a->subs, a->sub_width, i) : 0;
            rlst_store(res->subs, res->sub_width, res->count, s);
        }
        res->count++;
    }
    if (res != nullptr && eci_rlst_esort(res) < 0) {
        eci_rlst_free(res);
        return nullptr;
    }
    return res;
}
