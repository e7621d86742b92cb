/*
 * bt_modify.cpp - putting one item into a B-tree page that has room, and
 * taking one out, with the page removal rules of the tree: a page leaves
 * the tree only when it is empty, and the root never does.
 */
#include "bt_int.h"
#include "eci_bttree.h"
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

/* release_changed after an insertion, keeping the remembered last leaf
 * (pe_last) remembered when this is it: pinned, the same buffer with the
 * remembered stamp is the same page unchanged, and a write-release counts
 * the stamp on by exactly one, so the leaf stays remembered as this
 * insertion left it. A split, which may move the last leaf's place, does
 * not come here and so lets it go. */
static int release_last(ecibt_t *bt, ecibtper_t *per, const btview &v, int32_t pos, int32_t len)
{
    ecipagememo_t &m = per->pe_last;
    const ecicmpage_t *pg = eci_cm_page_of(v.pg);
    const uint32_t stamp = pg->pg_stamp;
    const bool kept = m.pm_data == v.pg && pg->pg_cache == m.pm_cache && stamp == m.pm_stamp;
    if (release_changed(bt, per, v, pos, len, 1) != 0) {
        if (kept) m.pm_data = nullptr;
        return -1;
    }
    if (kept) m.pm_stamp = stamp + 1;
    return 0;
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
    return release_last(bt, per, v, pos, len);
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

int eci_bt_tree_append_last(ecibt_t *bt, const void *item, int32_t len, ecibtper_t *per)
{
    ecipagememo_t &m = per->pe_last;
    if (m.pm_data == nullptr || per->pe_last_root != bt->bt_root || len <= 0) return 0;
    void *p;
    btview v;
    if (bt_pin_view(bt, per, m.pm_bno, &p, &v) != 0) return -1;
    /* Pinned, the same buffer with the stamp the comparison read it under
     * is the same page unchanged: still the tree's last leaf, its last key
     * below the new one. A buffer taken back for another page, or a block
     * read again, counts its stamp on. */
    const ecicmpage_t *pg = eci_cm_page_of(p);
    const uint32_t stamp = pg->pg_stamp;
    const int32_t usable = bt->bt_blksize - ECI_BT_HDR_SIZE;
    const int same = p == m.pm_data && pg->pg_cache == m.pm_cache && stamp == m.pm_stamp &&
                     !v.inner && v.n > 0 && bt_word(p, BT_NEXT) == 0;
    if (!same || !item_fits_layout(bt, v, item, len) ||
        (v.fixed ? v.n >= bt->bt_lcap : usable - v.used < len)) {
        /* A split needs the parents: the descent finds them. */
        return eci_page_release(bt->bt_stm, p) != 0 ? -1 : 0;
    }
    const int32_t pos = v.n;
    memcpy(bt_item(v, pos), item, (size_t)len);
    bt_set_word(p, BT_COUNT, (uint32_t)v.n + 1);
    return release_last(bt, per, v, pos, len) != 0 ? -1 : 1;
}
