/*
 * bt_search.cpp - finding a place in one B-tree page: the first or last
 * position, the binary search for a key, and reading an item of a page
 * image the caller holds.
 */
#include "bt_int.h"
#include "eci_cache.h"
#include "eci_error.h"
#include "eci_page.h"

int bt_body_offset(ecibt_t *bt, uint32_t page, int which, int32_t *pos, uint32_t *child,
                   int *inner)
{
    void *p;
    if (eci_page_get(bt->bt_stm, page, bt->bt_group, &p) != page) return -1;
    uint8_t *pg = static_cast<uint8_t *>(p);
    const uint32_t n = bt_word(pg, BT_COUNT);
    const uint32_t right = bt_word(pg, BT_RIGHT);
    *inner = right != 0;
    const int fixed = bt_is_fixed(bt, *inner);
    /* Only the first item is read, so only its place is checked. */
    const int32_t need = fixed ? 4 : 6;
    if (n > (uint32_t)(bt->bt_blksize - ECI_BT_HDR_SIZE) / (uint32_t)need) {
        eci_page_release(bt->bt_stm, p);
        return bt_damaged(page, "item count");
    }
    if (which == 0) {
        *pos = 0;
        *child = right;
        if (right != 0 && n > 0) memcpy(child, pg + ECI_BT_HDR_SIZE + (fixed ? 0 : 2), 4);
    } else {
        *pos = (int32_t)n;
        *child = right;
    }
    return eci_page_release(bt->bt_stm, p);
}

/* The probe of one search. Fixed-size integer keys under the data type
 * order are compared right here, the probe loaded once: the general
 * comparison dispatches on the type for every key visited. */
struct probe {
    const void *key;
    int cls;     /* 0 general, 1 signed, 2 unsigned */
    int size;    /* bytes of an integer key */
    int64_t s;   /* the probe, signed classes */
    uint64_t u;  /* the probe, unsigned classes */
};

static inline int64_t load_signed(const uint8_t *p, int size)
{
    switch (size) {
    case 1: return (int8_t)p[0];
    case 2: { int16_t v; memcpy(&v, p, 2); return v; }
    case 4: { int32_t v; memcpy(&v, p, 4); return v; }
    default: { int64_t v; memcpy(&v, p, 8); return v; }
    }
}

static inline uint64_t load_unsigned(const uint8_t *p, int size)
{
    switch (size) {
    case 1: return p[0];
    case 2: { uint16_t v; memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; memcpy(&v, p, 4); return v; }
    default: { uint64_t v; memcpy(&v, p, 8); return v; }
    }
}

static probe make_probe(const ecibt_t *bt, const void *key)
{
    probe pr{key, 0, 0, 0, 0};
    if (bt->bt_ucmp != nullptr || bt->bt_sfn != nullptr || key == nullptr) return pr;
    switch (ECIDT_KIND(bt->bt_ktype)) {
    case ECIDT_INT8: pr.cls = 1; pr.size = 1; break;
    case ECIDT_INT16: pr.cls = 1; pr.size = 2; break;
    case ECIDT_INT32: pr.cls = 1; pr.size = 4; break;
    case ECIDT_INT64: pr.cls = 1; pr.size = 8; break;
    case ECIDT_UINT8: pr.cls = 2; pr.size = 1; break;
    case ECIDT_UINT16: pr.cls = 2; pr.size = 2; break;
    case ECIDT_UINT32:
    case ECIDT_U32: pr.cls = 2; pr.size = 4; break;
    case ECIDT_UINT64:
    case ECIDT_U64: pr.cls = 2; pr.size = 8; break;
    default: return pr;
    }
    const uint8_t *k = static_cast<const uint8_t *>(key);
    if (pr.cls == 1)
        pr.s = load_signed(k, pr.size);
    else
        pr.u = load_unsigned(k, pr.size);
    return pr;
}

/* Compares the probe with item i of the view. */
static inline int cmp_item(ecibt_t *bt, ecibtper_t *per, const btview &v, int32_t i,
                           const probe &pr, int *c)
{
    btkv kv;
    const uint8_t *it = bt_item(v, i);
    if (get_kv_size(bt, v.inner, v.fixed, it, bt_ilen(v, i), &kv) != 0)
        return bt_damaged(0, "key");
    if (pr.cls == 1) {
        const int64_t y = load_signed(it + kv.koff, pr.size);
        *c = pr.s < y ? -1 : (pr.s > y ? 1 : 0);
        return 0;
    }
    if (pr.cls == 2) {
        const uint64_t y = load_unsigned(it + kv.koff, pr.size);
        *c = pr.u < y ? -1 : (pr.u > y ? 1 : 0);
        return 0;
    }
    return eci_bt_com_comp(bt, per, pr.key, it + kv.koff, kv.klen, c);
}

static uint32_t item_child(const btview &v, int32_t i)
{
    uint32_t c;
    memcpy(&c, bt_item(v, i) + (v.fixed ? 0 : 2), 4);
    return c;
}

/* The place of the probe in the n items of view v, cmp(i, &c) comparing
 * it with item i: the first item not below it (n when none), the first of
 * equal ones under mode 1. *found 1 when an item equals it; -1 when a
 * comparison failed. */
template <typename Cmp>
static inline int find_place(int32_t n, int mode, Cmp cmp, int32_t *place, int *found)
{
    int32_t lo = 0, hi = n - 1, at = 0;
    int c;
    *found = 0;
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        if (cmp(mid, &c) != 0) return -1;
        if (c < 0) {
            at = mid;
            hi = mid - 1;
        } else if (c > 0) {
            lo = mid + 1;
            at = lo;
        } else {
            at = mid;
            *found = 1;
            break;
        }
    }
    if (*found && mode == 1 && at > 0) {
        if (cmp(0, &c) != 0) return -1;
        if (c == 0) {
            at = 0;
        } else {
            /* Item lo is below the key, item hi equal to it. */
            int32_t l = 0, h = at;
            while (h - l > 1) {
                const int32_t m = (l + h) / 2;
                if (cmp(m, &c) != 0) return -1;
                if (c == 0)
                    h = m;
                else
                    l = m;
            }
            at = h;
        }
    }
    *place = at;
    return 0;
}

/* Where an integer key starts in every item of v, or -1 when it moves
 * with the item's value (variable values before the key). The view's
 * items were checked when it was opened: each one's key lies there. */
static inline int32_t int_key_offset(const ecibt_t *bt, const btview &v)
{
    if (v.fixed) return v.inner ? 4 : bt->bt_vsize;
    if (v.inner) return 6;
    if (bt->bt_kind == ECI_BT_KIND_VAR) return 2 + bt->bt_vsize;
    if (bt->bt_kind == ECI_BT_KIND_FIXVAL) return 2;
    return -1;
}

static int search_view(ecibt_t *bt, ecibtper_t *per, const btview &v, int mode, const void *key,
                       ecibtitem_t *item, int32_t *pos, uint32_t *child)
{
    const uint32_t right = bt_word(v.pg, BT_RIGHT);
    if (v.n == 0) {
        *pos = 0;
        *child = right;
        return 0;
    }
    const probe pr = make_probe(bt, key);
    int32_t at = 0;
    int found = 0, r;
    const int32_t koff = pr.cls != 0 ? int_key_offset(bt, v) : -1;
    if (koff >= 0 && pr.cls == 1 && pr.size == 8) {
        /* The usual key, compared in the loop itself. */
        const uint8_t *base = v.pg + ECI_BT_HDR_SIZE + koff;
        r = find_place(v.n, mode, [&](int32_t i, int *c) {
            int64_t y;
            memcpy(&y, base + bt_ioff(v, i), 8);
            *c = pr.s < y ? -1 : (pr.s > y ? 1 : 0);
            return 0;
        }, &at, &found);
    } else if (koff >= 0) {
        const uint8_t *base = v.pg + ECI_BT_HDR_SIZE + koff;
        r = find_place(v.n, mode, [&](int32_t i, int *c) {
            const uint8_t *k = base + bt_ioff(v, i);
            if (pr.cls == 1) {
                const int64_t y = load_signed(k, pr.size);
                *c = pr.s < y ? -1 : (pr.s > y ? 1 : 0);
            } else {
                const uint64_t y = load_unsigned(k, pr.size);
                *c = pr.u < y ? -1 : (pr.u > y ? 1 : 0);
            }
            return 0;
        }, &at, &found);
    } else {
        r = find_place(v.n, mode, [&](int32_t i, int *c) { return cmp_item(bt, per, v, i, pr, c); },
                       &at, &found);
    }
    if (r != 0) return -1;
    *pos = at;
    if (v.inner) {
        *child = at < v.n ? item_child(v, at) : right;
        return found;
    }
    *child = 0;
    if (item != nullptr) {
        const int end = at >= v.n;
        if (eci_bt_com_getitem(bt, v, end ? v.n - 1 : at, item) != 0) return -1;
        item->it_end = end;
    }
    return found;
}

int bt_body_search(ecibt_t *bt, uint32_t page, int mode, const void *key, ecibtitem_t *item,
                   ecibtper_t *per, int32_t *pos, uint32_t *child, int *inner)
{
    btview v;
    if (per != nullptr && bt_snap_view(bt, per, page, &v)) {
        *inner = v.inner;
        return search_view(bt, per, v, mode, key, item, pos, child);
    }
    void *p;
    if (eci_page_get(bt->bt_stm, page, bt->bt_group, &p) != page) return -1;
    int r = bt_view_open_pinned(bt, per, static_cast<uint8_t *>(p), page, &v);
    if (r == 0) {
        *inner = v.inner;
        r = search_view(bt, per, v, mode, key, item, pos, child);
        /* Upper pages are descended through by every search: a copy
         * spares the next ones the pin while nothing changes. The leaf
         * only when the search's caller reads on from it. */
        if (r >= 0 && per != nullptr && per->pe_snap_take && (v.inner || per->pe_snap_leaf) &&
            bt_memo_ok(bt))
            bt_snap_take(bt, per, page, v, eci_cm_content_gen());
    }
    /* A cursor's first step reads the leaf its search ended on. */
    const int leaf = r >= 0 && !v.inner;
    if ((leaf ? eci_page_release_memo(bt->bt_stm, p, &per->pe_leaf)
              : eci_page_release(bt->bt_stm, p)) != 0)
        return -1;
    return r;
}

int bt_body_getitem(ecibt_t *bt, int32_t pos, ecibtitem_t *item, ecibtper_t *per,
                    const void *image)
{
    btview v;
    /* The view only reads the image. */
    if (bt_view_open(bt, per, static_cast<uint8_t *>(const_cast<void *>(image)), 0, &v) != 0)
        return -1;
    if (v.n == 0) return 0;
    if (pos < 0 || pos >= v.n) {
        eci_error_set(nullptr, 0, ECI_BT_E_POS, 0, "item %d outside a page of %d items",
                      nullptr, 0, pos, v.n);
        return -1;
    }
    return eci_bt_com_getitem(bt, v, pos, item);
}
