/*
 * c_qsort.cpp - eci_c_qsort, the Bentley-McIlroy quicksort ("Engineering a
 * Sort Function", 1993) with a caller pointer for the comparison.
 *
 * The order in which equal elements come out is fixed by this exact
 * algorithm (pivot choice, the two-ended partition that parks equal
 * elements at both ends, the insertion-sort fallbacks), and indexes built
 * with it depend on that order, so it must not be swapped for another
 * sort. Sorting the smaller side by recursion and the larger by looping
 * keeps the stack at O(log n) levels; the two sides are disjoint, so the
 * order in which they are sorted does not change the result.
 */
#include <stdint.h>
#include <string.h>

#include "eci_mch.h"

namespace {

/* How elements are exchanged: by 32-bit words when array and element size
 * allow it (a single word for 4-byte elements), else byte by byte. */
enum class Unit { Word1, Words, Bytes };

struct Sorter {
    size_t es;
    Unit unit;
    eci_qsort_cmp_fn cmp;
    void *user;

    int compare(const char *a, const char *b) const { return cmp(a, b, user); }

    /* Exchanges n bytes (a multiple of the swapping unit) at a and b. */
    void swap_n(char *a, char *b, size_t n) const
    {
        if (unit == Unit::Bytes) {
            for (size_t i = 0; i < n; i++) {
                const char t = a[i];
                a[i] = b[i];
                b[i] = t;
            }
            return;
        }
        for (size_t i = 0; i < n; i += 4) {
            uint32_t x, y;
            memcpy(&x, a + i, 4);
            memcpy(&y, b + i, 4);
            memcpy(a + i, &y, 4);
            memcpy(b + i, &x, 4);
        }
    }

    void swap(char *a, char *b) const
    {
        if (unit == Unit::Word1) {
            uint32_t x, y;
            memcpy(&x, a, 4);
            memcpy(&y, b, 4);
            memcpy(a, &y, 4);
            memcpy(b, &x, 4);
        } else {
            swap_n(a, b, es);
        }
    }

    char *med3(char *a, char *b, char *c) const
    {
        if (compare(a, b) < 0) return compare(b, c) < 0 ? b : (compare(a, c) < 0 ? c : a);
        return compare(b, c) > 0 ? b : (compare(a, c) < 0 ? a : c);
    }

    void insertion(char *a, size_t n) const
    {
        for (char *pm = a + es; pm < a + n * es; pm += es)
            for (char *pl = pm; pl > a && compare(pl - es, pl) > 0; pl -= es) swap(pl, pl - es);
    }

    void sort(char *a, size_t n) const;
};

void Sorter::sort(char *a, size_t n) const
{
    for (;;) {
        if (n < 7) {
            insertion(a, n);
            return;
        }
        char *pm = a + (n / 2) * es;
        if (n > 7) {
            char *pl = a;
            char *pn = a + (n - 1) * es;
            if (n > 40) {
                const size_t d = (n / 8) * es;
                pl = med3(pl, pl + d, pl + 2 * d);
                pm = med3(pm - d, pm, pm + d);
                pn = med3(pn - 2 * d, pn - d, pn);
            }
            pm = med3(pl, pm, pn);
        }
        swap(a, pm);

        // a[0] is the pivot. Equal elements gather at a[1..pa) and (pd..n);
        // [pa, pb) holds smaller ones and (pc, pd] larger ones.
        char *pa = a + es, *pb = a + es;
        char *pc = a + (n - 1) * es, *pd = pc;
        bool swapped = false;
        for (;;) {
            int r;
            while (pb <= pc && (r = compare(pb, a)) <= 0) {
                if (r == 0) {
                    swapped = true;
                    swap(pa, pb);
                    pa += es;
                }
                pb += es;
            }
            while (pb <= pc && (r = compare(pc, a)) >= 0) {
                if (r == 0) {
                    swapped = true;
                    swap(pc, pd);
                    pd -= es;
                }
                pc -= es;
            }
            if (pb > pc) break;
            swap(pb, pc);
            swapped = true;
            pb += es;
            pc -= es;
        }
        // Nothing moved: the range was already in order around the pivot,
        // which insertion sort finishes in linear time.
        if (!swapped) {
            insertion(a, n);
            return;
        }

        char *pn = a + n * es;
        size_t s = (size_t)(pa - a) < (size_t)(pb - pa) ? (size_t)(pa - a) : (size_t)(pb - pa);
        if (s > 0) swap_n(a, pb - s, s);
        s = (size_t)(pd - pc) < (size_t)(pn - pd) - es ? (size_t)(pd - pc) : (size_t)(pn - pd) - es;
        if (s > 0) swap_n(pb, pn - s, s);

        const size_t less = (size_t)(pb - pa);
        const size_t greater = (size_t)(pd - pc);
        char *greater_at = pn - greater;
        if (less <= greater) {
            if (less > es) sort(a, less / es);
            if (greater <= es) return;
            a = greater_at;
            n = greater / es;
        } else {
            if (greater > es) sort(greater_at, greater / es);
            if (less <= es) return;
            n = less / es;
        }
    }
}

}  // namespace

extern "C" void eci_c_qsort(void *array, size_t count, size_t size, eci_qsort_cmp_fn cmp, void *user)
{
    if (array == nullptr || cmp == nullptr || size == 0 || count < 2) return;
    Unit unit = Unit::Bytes;
    if ((reinterpret_cast<uintptr_t>(array) % 4) == 0 && size % 4 == 0) unit = size == 4 ? Unit::Word1 : Unit::Words;
    const Sorter s{size, unit, cmp, user};
    s.sort(static_cast<char *>(array), count);
}
