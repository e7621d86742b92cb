/*
 * bt_tree_drop.cpp - freeing a whole tree, or all of it but an empty root.
 *
 * The first page of every level comes from one descent along the left
 * edge; each level is then freed along its next links, leaves first. A
 * page whose previous link does not name the page freed before it ends the
 * walk as damage, so a chain that loops back is never freed twice.
 */
#include "bt_int.h"
#include "eci_bttree.h"
#include "eci_error.h"
#include "eci_page.h"

static int free_level(ecibt_t *bt, uint32_t first)
{
    uint32_t page = first, before = 0;
    while (page != 0) {
        void *p;
        if (eci_page_get(bt->bt_stm, page, bt->bt_group, &p) != page) return -1;
        if (bt_word(p, BT_PREV) != before || page == bt->bt_root) {
            eci_page_release(bt->bt_stm, p);
            return bt_damaged(page, "level chain does not link back");
        }
        const uint32_t next = bt_word(p, BT_NEXT);
        if (eci_page_delete(bt->bt_stm, p) != 0) return -1;
        before = page;
        page = next;
    }
    return 0;
}

static int free_below_root(ecibt_t *bt, ecibtpath_t *path)
{
    if (eci_bt_tree_offset(bt, bt->bt_root, 0, path) != 0) return -1;
    for (int32_t l = path->bp_leaf; l >= 1; l--)
        if (free_level(bt, (uint32_t)path->bp_lv[l].page) != 0) return -1;
    return 0;
}

int eci_bt_tree_drop(ecibt_t *bt)
{
    ecibtpath_t path;
    if (free_below_root(bt, &path) != 0) return -1;
    return eci_page_drop(bt->bt_stm, bt->bt_root);
}

int eci_bt_tree_empty(ecibt_t *bt)
{
    ecibtpath_t path;
    if (free_below_root(bt, &path) != 0) return -1;
    void *p;
    if (eci_page_get(bt->bt_stm, bt->bt_root, bt->bt_group, &p) != bt->bt_root) return -1;
    memset(p, 0, (size_t)bt->bt_blksize);
    return eci_page_write_release(bt->bt_stm, p);
}
