/*
 * bt_tree_bulk.cpp - the two bulk deletions of the oldest keys: whole
 * leftmost leaves until a number of blocks is freed, or a number of the
 * smallest keys.
 *
 * Deletion by page takes each leftmost leaf out of its parent without
 * freeing it, then hands all of them to the free list in one call: their
 * previous words already chain each removed leaf to the one removed before
 * it, which is the free chain's own link word.
 */
#include "bt_int.h"
#include "eci_blk.h"
#include "eci_bttree.h"
#include "eci_error.h"
#include "eci_page.h"

static int fail_code(int code, uint32_t page, const char *what)
{
    eci_error_set(nullptr, 0, code, 0, "B-tree page %u: %s", nullptr, 0, page, what);
    return -1;
}

/* Deletes the entry of the child at path level `level` + 1, in the parent
 * at `level`, going up while pages are freed. */
static int delete_up(ecibt_t *bt, const ecibtpath_t *path, int32_t level, ecibtper_t *per)
{
    for (; level >= 0; level--) {
        const int r = g_bt_func[bt->bt_kind].del(bt, (uint32_t)path->bp_lv[level].page,
                                                 path->bp_lv[level].pos, per);
        if (r <= 0) return r;
    }
    return 0;
}

/* Tells the owner of items [0, m) of the pinned leaf. */
static int notify(ecibt_t *bt, ecibtper_t *per, void *owner, const btview &v, int32_t m)
{
    if (bt->bt_delnotify == nullptr) return 0;
    for (int32_t i = 0; i < m; i++) {
        if (eci_bt_com_getitem(bt, v, i, &per->pe_item) != 0) return -1;
        if (bt->bt_delnotify(owner, &per->pe_item) < 0) return -1;
    }
    return 0;
}

static int set_prev(ecibt_t *bt, uint32_t page, uint32_t prev)
{
    void *p;
    if (eci_page_get(bt->bt_stm, page, bt->bt_group, &p) != page) return -1;
    bt_set_word(p, BT_PREV, prev);
    return eci_page_write_release(bt->bt_stm, p);
}

static int free_count(ecibt_t *bt, uint32_t *fcnt)
{
    ecibcnt_t c;
    if (eci_stm_get_block_counter(bt->bt_stm, ECI_BM_AREA_DAT, &c) != 0) return -1;
    *fcnt = c.fcnt;
    return 0;
}

int eci_bt_tree_delete_bulk_page(ecibt_t *bt, int64_t target, ecibtper_t *per, void *owner)
{
    ecibtpath_t path;
    uint32_t first = 0, last = 0, count = 0, fcnt = 0, after = 0;
    int64_t freed = 0;
    while (freed < target) {
        if (eci_bt_tree_offset(bt, bt->bt_root, 0, &path) != 0) return -1;
        if (path.bp_leaf == 0) {
            if (count == 0) return fail_code(ECI_BT_E_ROOTLEAF, bt->bt_root, "root is a leaf");
            /* Every leaf is gone and the root is an empty leaf again: the
             * target cannot be reached, but what was removed is freed. */
            break;
        }
        const uint32_t leaf = (uint32_t)path.bp_lv[path.bp_leaf].page;
        if (leaf == 0) return fail_code(ECI_BT_E_NOLEAF, 0, "leaf page 0");
        if (count == 0) {
            if (free_count(bt, &fcnt) != 0) return -1;
            first = leaf;
        }
        void *p;
        btview v;
        if (bt_pin_view(bt, per, leaf, &p, &v) != 0) return -1;
        int rc = 0;
        if (v.inner)
            rc = fail_code(ECI_BT_E_NOTLEAF, leaf, "not a leaf");
        else if (bt_word(p, BT_PREV) != last)
            rc = fail_code(ECI_BT_E_CHAIN, leaf, "previous link is not the leaf removed before");
        else
            rc = notify(bt, per, owner, v, v.n);
        const int32_t n = v.n;
        after = bt_word(p, BT_NEXT);
        if (eci_page_release(bt->bt_stm, p) != 0 || rc != 0) return -1;
        if (bt->bt_delcount != nullptr && bt->bt_delcount(owner, n) < 0) return -1;
        if (delete_up(bt, &path, path.bp_leaf - 1, per) != 0) return -1;
        uint32_t now;
        if (free_count(bt, &now) != 0) return -1;
        freed += (int64_t)now - (int64_t)fcnt + 1;
        fcnt = now;
        last = leaf;
        count++;
    }
    if (count == 0) return 0;
    if (eci_page_drop_range(bt->bt_stm, bt->bt_group, last, first, count) != 0) return -1;
    return after != 0 ? set_prev(bt, after, 0) : 0;
}

int eci_bt_tree_delete_bulk_item(ecibt_t *bt, int64_t nkeys, ecibtper_t *per, void *owner)
{
    ecibtpath_t path;
    int64_t done = 0;
    uint32_t after = 0;
    while (done < nkeys) {
        if (eci_bt_tree_offset(bt, bt->bt_root, 0, &path) != 0) return -1;
        const uint32_t leaf = (uint32_t)path.bp_lv[path.bp_leaf].page;
        void *p;
        btview v;
        if (bt_pin_view(bt, per, leaf, &p, &v) != 0) return -1;
        if (v.inner) {
            eci_page_release(bt->bt_stm, p);
            return fail_code(ECI_BT_E_NOTLEAF, leaf, "not a leaf");
        }
        /* An empty root leaf: the tree holds fewer keys than asked for. */
        if (v.n == 0) return eci_page_release(bt->bt_stm, p) != 0 ? -1 : 0;
        const int32_t m = done + v.n > nkeys ? (int32_t)(nkeys - done) : v.n;
        if (notify(bt, per, owner, v, m) != 0) {
            eci_page_release(bt->bt_stm, p);
            return -1;
        }
        if (m == v.n && leaf != bt->bt_root) {
            after = bt_word(p, BT_NEXT);
            if (eci_page_delete(bt->bt_stm, p) != 0) return -1;
            if (delete_up(bt, &path, path.bp_leaf - 1, per) != 0) return -1;
        } else {
            if (eci_page_release(bt->bt_stm, p) != 0) return -1;
            /* This leaf survives and now leads the chain; its link to a
             * freed leaf goes before any item does. */
            if (after != 0 && set_prev(bt, leaf, 0) != 0) return -1;
            after = 0;
            for (int32_t i = 0; i < m; i++)
                if (g_bt_func[bt->bt_kind].del(bt, leaf, 0, per) != 0) return -1;
        }
        if (bt->bt_delcount != nullptr && bt->bt_delcount(owner, m) < 0) return -1;
        done += m;
    }
    return after != 0 ? set_prev(bt, after, 0) : 0;
}
