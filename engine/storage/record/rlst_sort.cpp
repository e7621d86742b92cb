/*
 * rlst_sort.cpp - the sort of record-id lists: Bentley-McIlroy three-way
 * quicksort over the packed id and sub-value arrays, permuting both in
 * step.
 *
 * The routine is instantiated per key width and payload width so that
 * compares and swaps are single loads and stores, never byte loops. The
 * key is the ids (by id, or id then sub value) or the sub values (by sub
 * value); the payload is the other array, or nothing.
 *
 * Two guards keep it O(n log n) on hostile input: the smaller part is
 * sorted by recursion and the larger by looping, so the stack stays
 * O(log n); and the insertion sort after a pass without swaps is given a
 * budget of moves and abandoned for normal partitioning when it runs out,
 * so that a range that merely looked ordered cannot cost O(n^2).
 */
#include <stdint.h>

#include "eci_rlst.h"
#include "rlst_int.h"

namespace {

struct NoPayload {};

template <typename K, typename P, bool ThenPayload>
struct Arrays {
    K *key;
    P *pay;

    int cmp(int64_t i, int64_t j) const
    {
        if (key[i] != key[j]) return key[i] < key[j] ? -1 : 1;
        if constexpr (ThenPayload) {
            if (pay[i] != pay[j]) return pay[i] < pay[j] ? -1 : 1;
        }
        return 0;
    }
    void swap(int64_t i, int64_t j) const
    {
        K k = key[i];
        key[i] = key[j];
        key[j] = k;
        P p = pay[i];
        pay[i] = pay[j];
        pay[j] = p;
    }
};

template <typename K, bool ThenPayload>
struct Arrays<K, NoPayload, ThenPayload> {
    K *key;
    NoPayload *pay;

    int cmp(int64_t i, int64_t j) const
    {
        return key[i] == key[j] ? 0 : (key[i] < key[j] ? -1 : 1);
    }
    void swap(int64_t i, int64_t j) const
    {
        K k = key[i];
        key[i] = key[j];
        key[j] = k;
    }
};

bool interrupted(const int32_t *intr)
{
    return intr != nullptr && __atomic_load_n(intr, __ATOMIC_RELAXED) != 0;
}

/* Insertion sort of [lo, hi); with a budget of moves it gives up when that
 * is spent and returns false (the range is then a permutation of itself). */
template <typename A>
bool insertion(const A &a, int64_t lo, int64_t hi, int64_t budget)
{
    for (int64_t i = lo + 1; i < hi; i++)
        for (int64_t j = i; j > lo && a.cmp(j - 1, j) > 0; j--) {
            a.swap(j, j - 1);
            if (budget >= 0 && --budget < 0) return false;
        }
    return true;
}

template <typename A>
int64_t med3(const A &a, int64_t x, int64_t y, int64_t z)
{
    return a.cmp(x, y) < 0 ? (a.cmp(y, z) < 0 ? y : (a.cmp(x, z) < 0 ? z : x))
                           : (a.cmp(y, z) > 0 ? y : (a.cmp(x, z) < 0 ? x : z));
}

template <typename A>
void vecswap(const A &a, int64_t i, int64_t j, int64_t n)
{
    for (; n > 0; n--) a.swap(i++, j++);
}

template <typename A>
int qsort_range(const A &a, int64_t lo, int64_t n, const int32_t *intr)
{
    for (;;) {
        if (interrupted(intr)) return -1;
        if (n < 7) {
            insertion(a, lo, lo + n, -1);
            return 0;
        }
        int64_t pm = lo + n / 2;
        if (n > 7) {
            int64_t pl = lo, pn = lo + n - 1;
            if (n > 40) {
                int64_t d = n / 8;
                pl = med3(a, pl, pl + d, pl + 2 * d);
                pm = med3(a, pm - d, pm, pm + d);
                pn = med3(a, pn - 2 * d, pn - d, pn);
            }
            pm = med3(a, pl, pm, pn);
        }
        a.swap(lo, pm);
        int64_t pa = lo + 1, pb = pa, pc = lo + n - 1, pd = pc;
        bool swapped = false;
        for (;;) {
            int r;
            while (pb <= pc && (r = a.cmp(pb, lo)) <= 0) {
                if (r == 0) {
                    swapped = true;
                    a.swap(pa++, pb);
                }
                pb++;
            }
            while (pb <= pc && (r = a.cmp(pc, lo)) >= 0) {
                if (r == 0) {
                    swapped = true;
                    a.swap(pc, pd--);
                }
                pc--;
            }
            if (pb > pc) break;
            a.swap(pb++, pc--);
            swapped = true;
        }
        int64_t end = lo + n;
        int64_t r = pa - lo < pb - pa ? pa - lo : pb - pa;
        vecswap(a, lo, pb - r, r);
        r = pd - pc < end - pd - 1 ? pd - pc : end - pd - 1;
        vecswap(a, pb, end - r, r);

        int64_t nl = pb - pa, nr = pd - pc;
        int64_t left = lo, right = end - nr;
        if (!swapped && insertion(a, left, left + nl, nl) && insertion(a, right, right + nr, nr))
            return 0;
        if (nl < nr) {
            if (nl > 1 && qsort_range(a, left, nl, intr) < 0) return -1;
            if (nr <= 1) return 0;
            lo = right;
            n = nr;
        } else {
            if (nr > 1 && qsort_range(a, right, nr, intr) < 0) return -1;
            if (nl <= 1) return 0;
            lo = left;
            n = nl;
        }
    }
}

template <typename K, typename P, bool Then>
int run(uint8_t *key, uint8_t *pay, int64_t n, const int32_t *intr)
{
    Arrays<K, P, Then> a{(K *)key, (P *)pay};
    return qsort_range(a, 0, n, intr);
}

template <typename K, bool Then>
int by_payload(uint8_t *key, uint8_t *pay, int pay_width, int64_t n, const int32_t *intr)
{
    switch (pay_width) {
    case 0: return run<K, NoPayload, false>(key, pay, n, intr);
    case 1: return run<K, uint8_t, Then>(key, pay, n, intr);
    case 2: return run<K, uint16_t, Then>(key, pay, n, intr);
    case 4: return run<K, uint32_t, Then>(key, pay, n, intr);
    default: return run<K, uint64_t, Then>(key, pay, n, intr);
    }
}

template <bool Then>
int dispatch(uint8_t *key, int key_width, uint8_t *pay, int pay_width, int64_t n,
             const int32_t *intr)
{
    switch (key_width) {
    case 1: return by_payload<uint8_t, Then>(key, pay, pay_width, n, intr);
    case 2: return by_payload<uint16_t, Then>(key, pay, pay_width, n, intr);
    case 4: return by_payload<uint32_t, Then>(key, pay, pay_width, n, intr);
    default: return by_payload<uint64_t, Then>(key, pay, pay_width, n, intr);
    }
}

}  // namespace

int rlst_sort_by(ecirlst_t *l, int by)
{
    if (l->count <= 0) return 0;
    int pay_width = l->subs != nullptr ? l->sub_width : 0;
    if (by == 2) {
        /* without sub values every entry compares equal: nothing to do */
        if (pay_width == 0) return 0;
        if (rlst_own_ids(l) < 0) return -1;
        return dispatch<false>(l->subs, l->sub_width, l->ids, l->id_width, l->count, l->intr);
    }
    if (rlst_own_ids(l) < 0) return -1;
    if (by == 0)
        return dispatch<true>(l->ids, l->id_width, l->subs, pay_width, l->count, l->intr);
    return dispatch<false>(l->ids, l->id_width, l->subs, pay_width, l->count, l->intr);
}

extern "C" int eci_rlst_sort(ecirlst_t *list)
{
    if (list == nullptr || list->count == 0 || (list->flags & ECI_RLST_SORTED)) return 0;
    int r = rlst_sort_by(list, 0);
    if (r == 0) list->flags |= ECI_RLST_SORTED;
    return r;
}

extern "C" int eci_rlst_dsort(ecirlst_t *list)
{
    return list == nullptr ? 0 : rlst_sort_by(list, 1);
}

extern "C" int eci_rlst_esort(ecirlst_t *list)
{
    return list == nullptr ? 0 : rlst_sort_by(list, 2);
}
