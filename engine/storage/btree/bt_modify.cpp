/*
 * bt_modify.cpp - putting one item into a B-tree page that has room, and
 * taking one out, with the page removal rules of the tree: a page leaves
 * the tree only when it is empty, and the root never does.
 */
#include "bt_int.h"
#include "eci_cache.h"
#include "eci_error.h"
#include "eci_page.h"

static int bad_pos(ecibt_t *bt, void *p, int32_t pos, int32_t n)
{
    eci_page_release(bt->bt_stm, p);
    eci_error_set(nullptr, 0, ECI_BT_E_POS, 0, "position %d outside a page of %d items", nullptr,
                  0, pos, n);
    return -1;
}

/* An item whose own length or key disagrees with the page's layout would
 * make every later read of the page fail, so it is refused before it is
 * written. */
static int item_fits_layout(ecibt_t *bt, const btview &v, const void *item, int32_t len)
{
    btkv kv;
    if (v.fixed) return len == v.isz;
    const uint8_t *b = static_cast<const uint8_t *>(item);
    return len >= 3 && get_kv_size(bt, v.inner, 0, b, len, &kv) == 0;
}

/* Write-releases v's page after one item at pos was put in (added, len
 * bytes) or taken out (len its length); a variable page's offsets in the
 * work area follow the change instead of being walked again. */
static int release_changed(ecibt_t *bt, ecibtper_t *per, const btview &v, int32_t pos,
                           int32_t len, int added)
{
    ecibtvslot_t *s = v.fixed ? nullptr : bt_slot_of(per, v.pg);
    bt_slot_shift(s, v.n, pos, added ? len : -len, added);
    const uint32_t stamp = eci_cm_page_of(v.pg)->pg_stamp;
    const int rc = eci_page_write_release(bt->bt_stm, v.pg);
    bt_slot_commit(s, stamp, rc == 0);
    return rc;
}

int bt_body_insert(ecibt_t *bt, uint32_t page, int32_t pos, const void *item, int32_t len,
                   ecibtper_t *per)
{
    void *p;
    btview v;
    if (bt_pin_view(bt, per, page, &p, &v) != 0) return -1;
    if (pos < 0 || pos > v.n) return bad_pos(bt, p, pos, v.n);
    if (!item_fits_layout(bt, v, item, len)) {
        eci_page_release(bt->bt_stm, p);
        eci_error_set(nullptr, 0, ECI_BT_E_POS, 0, "item of %d bytes does not suit the page",
                      nullptr, 0, len);
        return -1;
    }
    const int32_t usable = bt->bt_blksize - ECI_BT_HDR_SIZE;
    const int full = v.fixed ? v.n >= (v.inner ? bt->bt_icap : bt->bt_lcap) : usable - v.used < len;
    if (full) return eci_page_release(bt->bt_stm, p) != 0 ? -1 : 1;
    uint8_t *at = bt_item(v, pos);
    const int32_t tail = v.used - bt_ioff(v, pos);
    memmove(at + len, at, (size_t)tail);
    memcpy(at, item, (size_t)len);
    bt_set_word(p, BT_COUNT, (uint32_t)v.n + 1);
    return release_changed(bt, per, v, pos, len, 1);
}

/* Sets word w of page bno to val. */
static int set_link(ecibt_t *bt, uint32_t bno, int w, uint32_t val)
{
    void *q;
    if (eci_page_get(bt->bt_stm, bno, bt->bt_group, &q) != bno) return -1;
    bt_set_word(q, w, val);
    return eci_page_write_release(bt->bt_stm, q);
}

/* Takes page p out of its level and frees it; 1. */
static int unlink_free(ecibt_t *bt, void *p)
{
    const uint32_t prev = bt_word(p, BT_PREV), next = bt_word(p, BT_NEXT);
    if ((prev != 0 && set_link(bt, prev, BT_NEXT, next) != 0) ||
        (next != 0 && set_link(bt, next, BT_PREV, prev) != 0)) {
        eci_page_release(bt->bt_stm, p);
        return -1;
    }
    return eci_page_delete(bt->bt_stm, p) != 0 ? -1 : 1;
}

/* Removes item pos of v; its length. */
static int32_t remove_item(const btview &v, int32_t pos)
{
    uint8_t *at = bt_item(v, pos);
    const int32_t len = bt_ilen(v, pos);
    const int32_t tail = v.used - bt_ioff(v, pos) - len;
    memmove(at, at + len, (size_t)tail);
    memset(at + tail, 0, (size_t)len);
    bt_set_word(v.pg, BT_COUNT, (uint32_t)v.n - 1);
    return len;
}

int bt_body_delete(ecibt_t *bt, uint32_t page, int32_t pos, ecibtper_t *per)
{
    void *p;
    btview v;
    if (bt_pin_view(bt, per, page, &p, &v) != 0) return -1;
    const int root = page == bt->bt_root;
    if (!v.inner) {
        if (pos < 0 || pos >= v.n) return bad_pos(bt, p, pos, v.n);
        if (!root && v.n == 1) return unlink_free(bt, p);
        return release_changed(bt, per, v, pos, remove_item(v, pos), 0);
    }
    if (pos < 0 || pos > v.n) return bad_pos(bt, p, pos, v.n);
    if (pos < v.n) {
        return release_changed(bt, per, v, pos, remove_item(v, pos), 0);
    } else if (v.n > 0) {
        uint32_t c;
        memcpy(&c, bt_item(v, v.n - 1) + (v.fixed ? 0 : 2), 4);
        bt_set_word(p, BT_RIGHT, c);
        return release_changed(bt, per, v, v.n - 1, remove_item(v, v.n - 1), 0);
    } else if (root) {
        bt_set_word(p, BT_RIGHT, 0);
    } else {
        return unlink_free(bt, p);
    }
    return eci_page_write_release(bt->bt_stm, p);
}
