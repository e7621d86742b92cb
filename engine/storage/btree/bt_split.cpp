/*
 * bt_split.cpp - splitting a full B-tree page to place one more item.
 *
 * A new page L takes the left part; the right part stays in the page, or,
 * when the page is the root, moves to a second new page so that the root
 * keeps its number and becomes an inner page of one separator. Fixed pages
 * choose the split point by item count, variable pages by bytes; either
 * way the chosen point is moved, if it must be, until both sides fit their
 * page and neither is empty.
 */
#include "bt_int.h"
#include "eci_error.h"
#include "eci_mem.h"
#include "eci_page.h"

int bt_separator(ecibt_t *bt, uint32_t child, const uint8_t *key, int32_t klen, uint8_t *sep,
                 int32_t *len, uint32_t bno)
{
    /* A fixed inner item (kinds 0 and 2):
     *   OFFSET  SIZE  DESCRIPTION
     *   0       4     child page
     *   4       K     key slot; a kind-2 leaf's K' stored bytes, zero-padded
     * or a variable inner item (kinds 1 and 3):
     *   0       2     total length, 6 + key bytes
     *   2       4     child page
     *   6       L-6   key bytes */
    if (bt->bt_kind == ECI_BT_KIND_FIX || bt->bt_kind == ECI_BT_KIND_FIXVAL) {
        if (klen > bt->bt_ksize) return bt_damaged(bno, "key");
        *len = 4 + bt->bt_ksize;
        memset(sep, 0, (size_t)*len);
        memcpy(sep, &child, 4);
        memcpy(sep + 4, key, (size_t)klen);
        return 0;
    }
    if (6 + klen > ECI_BT_BUILD_SIZE) return bt_damaged(bno, "key");
    *len = 6 + klen;
    const uint16_t l16 = (uint16_t)*len;
    memcpy(sep, &l16, 2);
    memcpy(sep + 2, &child, 4);
    memcpy(sep + 6, key, (size_t)klen);
    return 0;
}

namespace {

struct plan {
    int32_t k;       /* old items going left */
    int new_left;    /* the new item goes left */
};

/* Items on each side and their bytes, for split point k. */
static int plan_fits(const ecibt_t *bt, const btview &v, int32_t p, int32_t len, int32_t k,
                     plan *pl)
{
    if (k < 0 || k > v.n) return 0;
    const int new_left = p < k || (k == 0 && p == 0);
    const int32_t lcnt = k + (new_left ? 1 : 0), rcnt = v.n - k + (new_left ? 0 : 1);
    if (lcnt < 1 || rcnt < 1) return 0;
    if (v.fixed) {
        const int32_t cap = v.inner ? bt->bt_icap : bt->bt_lcap;
        if (lcnt > cap || rcnt > cap) return 0;
    } else {
        const int32_t usable = bt->bt_blksize - ECI_BT_HDR_SIZE;
        const int32_t lb = bt_ioff(v, k) + (new_left ? len : 0);
        const int32_t rb = v.used - bt_ioff(v, k) + (new_left ? 0 : len);
        if (lb > usable || rb > usable) return 0;
    }
    pl->k = k;
    pl->new_left = new_left;
    return 1;
}

static int choose(const ecibt_t *bt, const btview &v, int32_t p, int32_t len, plan *pl)
{
    const int32_t r = bt->bt_ratio >= 1 && bt->bt_ratio <= 100 ? bt->bt_ratio : 80;
    int32_t k;
    if (v.fixed) {
        k = v.n * r / 100;
        if (k == v.n && p < v.n) k = v.n / 2;
        if (k == 0) k = 1;
    } else {
        const int32_t want = r * v.used / 100;
        k = -1;
        for (int32_t j = 0; j < v.n; j++)
            if (bt_ioff(v, j) >= want) {
                k = j;
                break;
            }
        if (k == 0) k = 1;
        /* A single item split for a smaller key: k = 0 puts the new item
         * alone on the left, the old one on the right. */
        if (k < 0) k = p < v.n ? v.n / 2 : v.n;
    }
    for (int32_t d = 0; d <= v.n; d++)
        if (plan_fits(bt, v, p, len, k - d, pl) || plan_fits(bt, v, p, len, k + d, pl)) return 0;
    eci_error_set(nullptr, 0, ECI_BT_E_POS, 0, "item of %d bytes cannot be placed by a split",
                  nullptr, 0, len);
    return -1;
}

/* Writes old items [from, to) of v, with item at old position p when
 * from <= p < to or p == to == last, into dst's item area; the count. */
static int32_t fill(uint8_t *dst, const btview &v, int32_t from, int32_t to, int with_new,
                    int32_t p, const uint8_t *item, int32_t len)
{
    uint8_t *out = dst + ECI_BT_HDR_SIZE;
    const uint8_t *base = v.pg + ECI_BT_HDR_SIZE;
    if (with_new) {
        const int32_t a = bt_ioff(v, from), b = bt_ioff(v, p), c = bt_ioff(v, to);
        memcpy(out, base + a, (size_t)(b - a));
        memcpy(out + (b - a), item, (size_t)len);
        memcpy(out + (b - a) + len, base + b, (size_t)(c - b));
        return to - from + 1;
    }
    memcpy(out, base + bt_ioff(v, from), (size_t)(bt_ioff(v, to) - bt_ioff(v, from)));
    return to - from;
}

} // namespace

int bt_body_split(ecibt_t *bt, uint32_t page, int32_t pos, void *item, int32_t *len,
                  ecibtper_t *per)
{
    const int32_t bsz = bt->bt_blksize;
    /* The old image is kept aside so both sides are built from it even when
     * the right side is the page itself; the new item is kept with it, as
     * the caller may hand in the work area's build buffer, where the
     * separator goes. */
    void *mem = eci_g_memdrv.mem_malloc((uint64_t)bsz + ECI_BT_BUILD_SIZE);
    uint8_t *old = static_cast<uint8_t *>(mem);
    if (old == nullptr) {
        eci_error_set(nullptr, 0, ECI_BT_E_MEMORY, 0, "no memory to split a page", nullptr, 0);
        return -1;
    }
    uint8_t *newitem = old + bsz;
    void *p = nullptr, *lp = nullptr, *rp = nullptr;
    uint32_t lno = 0, rno = 0;
    int rc = -1;
    btview v;
    plan pl;
    btkv kv;
    int32_t lcnt = 0, rcnt = 0, seplen;
    const int root = page == bt->bt_root;
    if (*len <= 0 || *len > ECI_BT_BUILD_SIZE) {
        eci_error_set(nullptr, 0, ECI_BT_E_POS, 0, "item of %d bytes", nullptr, 0, *len);
        goto fail;
    }
    memcpy(newitem, item, (size_t)*len);
    if (eci_page_get(bt->bt_stm, page, bt->bt_group, &p) != page) goto fail;
    memcpy(old, p, (size_t)bsz);
    if (bt_view_open(bt, per, old, page, &v) != 0) goto fail;
    if (pos < 0 || pos > v.n) {
        eci_error_set(nullptr, 0, ECI_BT_E_POS, 0, "position %d outside a page of %d items",
                      nullptr, 0, pos, v.n);
        goto fail;
    }
    if (choose(bt, v, pos, *len, &pl) != 0) goto fail;
    if ((lno = eci_page_new(bt->bt_stm, bt->bt_group, &lp)) == 0) goto fail;
    if (root) {
        if ((rno = eci_page_new(bt->bt_stm, bt->bt_group, &rp)) == 0) goto fail;
    } else {
        rno = page;
        rp = p;
    }
    memset(rp, 0, (size_t)bsz);
    lcnt = fill(static_cast<uint8_t *>(lp), v, 0, pl.k, pl.new_left, pos, newitem, *len);
    rcnt = fill(static_cast<uint8_t *>(rp), v, pl.k, v.n, !pl.new_left, pos, newitem, *len);

    {
        /* The separator: L's largest key under the child word L. */
        btview lv = v;
        lv.pg = static_cast<uint8_t *>(lp);
        lv.n = lcnt;
        if (!v.fixed) {
            /* L's items are contiguous, so its offsets are walked again. */
            bt_set_word(lp, BT_COUNT, (uint32_t)lcnt);
            bt_set_word(lp, BT_RIGHT, bt_word(old, BT_RIGHT));
            if (eci_bt_var_set_iarr(bt, per, lv.pg, lno) != 0) goto fail;
            lv.iarr = per->pe_iarr;
            lv.used = per->pe_iarr[lcnt];
        }
        uint8_t *last = bt_item(lv, lcnt - 1);
        if (get_kv_size(bt, v.inner, v.fixed, last, bt_ilen(lv, lcnt - 1), &kv) != 0) {
            bt_damaged(page, "item");
            goto fail;
        }
        if (bt_separator(bt, lno, last + kv.koff, kv.klen, per->pe_build, &seplen, page) != 0)
            goto fail;
        uint32_t lright = 0;
        if (v.inner) {
            memcpy(&lright, last + (v.fixed ? 0 : 2), 4);
            const int32_t llen = bt_ilen(lv, lcnt - 1);
            memset(last, 0, (size_t)llen);
            lcnt--;
        }
        bt_set_word(lp, BT_PREV, root ? 0 : bt_word(old, BT_PREV));
        bt_set_word(lp, BT_NEXT, rno);
        bt_set_word(lp, BT_RIGHT, lright);
        bt_set_word(lp, BT_COUNT, (uint32_t)lcnt);
        bt_set_word(rp, BT_PREV, lno);
        bt_set_word(rp, BT_NEXT, root ? 0 : bt_word(old, BT_NEXT));
        bt_set_word(rp, BT_RIGHT, bt_word(old, BT_RIGHT));
        bt_set_word(rp, BT_COUNT, (uint32_t)rcnt);
        memmove(item, per->pe_build, (size_t)seplen);
        *len = seplen;
    }

    {
        const uint32_t prev = root ? 0 : bt_word(old, BT_PREV);
        if (prev != 0) {
            void *q;
            if (eci_page_get(bt->bt_stm, prev, bt->bt_group, &q) != prev) goto fail;
            bt_set_word(q, BT_NEXT, lno);
            if (eci_page_write_release(bt->bt_stm, q) != 0) goto fail;
        }
    }
    if (root) {
        memset(p, 0, (size_t)bsz);
        bt_set_word(p, BT_RIGHT, rno);
        bt_set_word(p, BT_COUNT, 1);
        memcpy(static_cast<uint8_t *>(p) + ECI_BT_HDR_SIZE, item, (size_t)*len);
        const int w = eci_page_write_release(bt->bt_stm, p);
        p = nullptr;
        if (w != 0) goto fail;
    }
    {
        const int w = eci_page_write_release(bt->bt_stm, rp);
        rp = nullptr;
        if (rno == page) p = nullptr;
        if (w != 0) goto fail;
        const int w2 = eci_page_write_release(bt->bt_stm, lp);
        lp = nullptr;
        if (w2 != 0) goto fail;
    }
    rc = 0;
fail:
    if (lp != nullptr) eci_page_release(bt->bt_stm, lp);
    if (rp != nullptr && rp != p) eci_page_release(bt->bt_stm, rp);
    if (p != nullptr) eci_page_release(bt->bt_stm, p);
    eci_g_memdrv.mem_free(old);
    return rc;
}
