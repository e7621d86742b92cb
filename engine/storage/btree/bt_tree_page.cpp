/*
 * bt_tree_page.cpp - whole-page operations: appending a ready leaf image as
 * the new last leaf, replacing the last leaf's items with an image (both
 * used when a memory window is written to storage), and the dump of one
 * level.
 *
 * An image comes from outside the tree, so it is checked as a page before
 * it is let in, and only its items and count are taken: the level links
 * and the leaf mark are always the tree's own.
 */
#include "bt_int.h"
#include "eci_bttree.h"
#include "eci_error.h"
#include "eci_page.h"

/* n, the image's checked item count. */
static int check_image(ecibt_t *bt, ecibtper_t *per, const void *image, int32_t *n)
{
    if (image == nullptr || bt_word(image, BT_RIGHT) != 0)
        return bt_damaged(0, "leaf image missing or marked inner");
    btview v;
    if (bt_view_open(bt, per, static_cast<uint8_t *>(const_cast<void *>(image)), 0, &v) != 0)
        return -1;
    *n = v.n;
    return 0;
}

/* The separator for A, built from A's last item as splits build theirs:
 * the stored key under the child word A. Byte tables in bt_split.cpp. */
static int separator(ecibt_t *bt, ecibtper_t *per, uint32_t a, uint8_t *pg, int32_t *len)
{
    btview v;
    btkv kv;
    if (bt_view_open(bt, per, pg, a, &v) != 0) return -1;
    if (v.n == 0) return bt_damaged(a, "leaf without items");
    const uint8_t *last = bt_item(v, v.n - 1);
    if (get_kv_size(bt, 0, v.fixed, last, bt_ilen(v, v.n - 1), &kv) != 0)
        return bt_damaged(a, "item");
    return bt_separator(bt, a, last + kv.koff, kv.klen, per->pe_build, len, a);
}

/* A root leaf that holds items moves them to a new leaf C under the root,
 * so that they are kept and the general append below applies. */
static int lift_root_leaf(ecibt_t *bt, ecibtpath_t *path)
{
    void *r, *c;
    if (eci_page_get(bt->bt_stm, bt->bt_root, bt->bt_group, &r) != bt->bt_root) return -1;
    const uint32_t cno = eci_page_new(bt->bt_stm, bt->bt_group, &c);
    if (cno == 0) {
        eci_page_release(bt->bt_stm, r);
        return -1;
    }
    memcpy(c, r, (size_t)bt->bt_blksize);
    const int32_t n = (int32_t)bt_word(r, BT_COUNT);
    memset(r, 0, (size_t)bt->bt_blksize);
    bt_set_word(r, BT_RIGHT, cno);
    if (eci_page_write_release(bt->bt_stm, c) != 0) {
        eci_page_release(bt->bt_stm, r);
        return -1;
    }
    if (eci_page_write_release(bt->bt_stm, r) != 0) return -1;
    path->bp_leaf = 1;
    path->bp_lv[0].page = (int32_t)bt->bt_root;
    path->bp_lv[0].pos = 0;
    path->bp_lv[1].page = (int32_t)cno;
    path->bp_lv[1].pos = n;
    return 0;
}

int eci_bt_tree_page_insert(ecibt_t *bt, const void *image, ecibtper_t *per)
{
    int32_t n = 0;
    if (check_image(bt, per, image, &n) != 0) return -1;
    ecibtpath_t path;
    if (eci_bt_tree_offset(bt, bt->bt_root, 1, &path) != 0) return -1;
    void *p, *a;
    if (path.bp_leaf == 0) {
        if (path.bp_lv[0].pos == 0) {
            /* An empty tree: the image becomes the only leaf. */
            const uint32_t ano = eci_page_new(bt->bt_stm, bt->bt_group, &a);
            if (ano == 0) return -1;
            memcpy(a, image, (size_t)bt->bt_blksize);
            bt_set_word(a, BT_PREV, 0);
            bt_set_word(a, BT_NEXT, 0);
            bt_set_word(a, BT_RIGHT, 0);
            if (eci_page_write_release(bt->bt_stm, a) != 0) return -1;
            if (eci_page_get(bt->bt_stm, bt->bt_root, bt->bt_group, &p) != bt->bt_root) return -1;
            memset(p, 0, (size_t)bt->bt_blksize);
            bt_set_word(p, BT_RIGHT, ano);
            return eci_page_write_release(bt->bt_stm, p);
        }
        if (lift_root_leaf(bt, &path) != 0) return -1;
    }
    const uint32_t lno = (uint32_t)path.bp_lv[path.bp_leaf].page;
    if (eci_page_get(bt->bt_stm, lno, bt->bt_group, &p) != lno) return -1;
    const uint32_t ano = eci_page_new(bt->bt_stm, bt->bt_group, &a);
    if (ano == 0) {
        eci_page_release(bt->bt_stm, p);
        return -1;
    }
    /* A takes the old last leaf's items; the last leaf's page, still the
     * parent's rightmost child, takes the image. */
    memcpy(a, p, (size_t)bt->bt_blksize);
    const uint32_t before = bt_word(p, BT_PREV);
    bt_set_word(a, BT_NEXT, lno);
    memcpy(p, image, (size_t)bt->bt_blksize);
    bt_set_word(p, BT_PREV, ano);
    bt_set_word(p, BT_NEXT, 0);
    bt_set_word(p, BT_RIGHT, 0);
    bt_set_word(p, BT_COUNT, (uint32_t)n);
    int32_t len = 0;
    const int sr = separator(bt, per, ano, static_cast<uint8_t *>(a), &len);
    const int w1 = eci_page_write_release(bt->bt_stm, p);
    const int w2 = eci_page_write_release(bt->bt_stm, a);
    if (sr != 0 || w1 != 0 || w2 != 0) return -1;
    if (before != 0) {
        if (eci_page_get(bt->bt_stm, before, bt->bt_group, &p) != before) return -1;
        bt_set_word(p, BT_NEXT, ano);
        if (eci_page_write_release(bt->bt_stm, p) != 0) return -1;
    }
    ecibtpath_t up = path;
    up.bp_leaf = path.bp_leaf - 1;
    return eci_bt_tree_insert(bt, (uint32_t)up.bp_lv[up.bp_leaf].page, up.bp_lv[up.bp_leaf].pos,
                              per->pe_build, &len, &up, per);
}

int eci_bt_tree_mll_page_update(ecibt_t *bt, const void *image, ecibtper_t *per)
{
    int32_t n = 0;
    if (check_image(bt, per, image, &n) != 0) return -1;
    ecibtpath_t path;
    if (eci_bt_tree_offset(bt, bt->bt_root, 1, &path) != 0) return -1;
    if (path.bp_leaf == 0) return 1;
    const uint32_t lno = (uint32_t)path.bp_lv[path.bp_leaf].page;
    void *p;
    if (eci_page_get(bt->bt_stm, lno, bt->bt_group, &p) != lno) return -1;
    const uint32_t prev = bt_word(p, BT_PREV), next = bt_word(p, BT_NEXT);
    memcpy(p, image, (size_t)bt->bt_blksize);
    bt_set_word(p, BT_PREV, prev);
    bt_set_word(p, BT_NEXT, next);
    bt_set_word(p, BT_RIGHT, 0);
    bt_set_word(p, BT_COUNT, (uint32_t)n);
    return eci_page_write_release(bt->bt_stm, p) != 0 ? -1 : 0;
}

int eci_bt_tree_debug(ecibt_t *bt, uint32_t first, uint32_t stop, ecibtper_t *per, int ctx,
                      char *text, int len, ecibt_pagedump_fn dump)
{
    int at = 0;
    uint32_t page = first, from = 0;
    while (page != 0) {
        void *p;
        if (eci_page_get(bt->bt_stm, page, bt->bt_group, &p) != page) return -1;
        uint32_t hdr[4];
        memcpy(hdr, p, sizeof hdr);
        /* A level chain that does not link back would run in a circle. */
        if (from != 0 && hdr[BT_PREV] != from) {
            eci_page_release(bt->bt_stm, p);
            return bt_damaged(page, "level link does not lead back");
        }
        const int r = dump != nullptr ? dump(bt, page, per, ctx, text, at, len, p, hdr)
                                      : g_bt_func[bt->bt_kind].debug(bt, page, per, ctx, text, at,
                                                                     len, p);
        if (eci_page_release(bt->bt_stm, p) != 0 || r < 0) return -1;
        at = r;
        if (page == stop) break;
        from = page;
        page = hdr[BT_NEXT];
    }
    return at;
}
