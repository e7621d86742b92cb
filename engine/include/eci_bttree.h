/*
 * eci_bttree.h - the page-level B-tree: descent from the root, insertion
 * with splits up the path, deletion with removal of emptied pages, stepping
 * a position through the leaves, range walks, and dropping or emptying a
 * whole tree. How items sit inside a page is the business of the item
 * kinds (eci_btitem.h); this layer only drives their page operations.
 *
 * Tree shape:
 *   - every level is a doubly linked chain (previous/next words);
 *   - an inner item's child subtree holds keys <= its separator and > the
 *     separator before it; keys above the last separator live under the
 *     rightmost child;
 *   - all leaves are at one depth; the root page number never changes (a
 *     root split rewrites it in place); an emptied tree is a root leaf of
 *     count 0; a non-root leaf always holds at least one item.
 *
 * Tree path, 33 signed 32-bit words:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *   0       4     level number of the leaf (root = 0, at most 15)
 *   4+8l    4     page at level l
 *   8+8l    4     position at level l: inner, the item whose child was
 *                 followed (item count for the rightmost child); leaf, an
 *                 item index or the item count for after the last item
 *
 * Errors: 32103 the tree would exceed 16 levels; 32001 a step from a
 * position whose page is 0; ECI_BT_E_DAMAGED (32120) for a child or level
 * link that cannot be right (page 0 or below 2, a page already on the
 * path, an empty page met while stepping, a chain that runs in a circle).
 */
#ifndef ECI_BTTREE_H
#define ECI_BTTREE_H

#include <stdint.h>

#include <string.h>

#include "eci_btitem.h"
#include "eci_cache.h"
#include "eci_rlst.h"
#include "eci_tm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_BT_MAX_LEVELS 16

#define ECI_BT_E_NOPAGE 32001 /* a step from a position whose page is 0 */
#define ECI_BT_E_DEPTH 32103  /* the tree would exceed 16 levels */
#define ECI_BT_E_ROOTLEAF 32111 /* bulk deletion by page of a one-level tree */
#define ECI_BT_E_NOTLEAF 32112  /* bulk deletion reached a page that is no leaf */
#define ECI_BT_E_NOLEAF 32113   /* bulk deletion by page reached leaf page 0 */
#define ECI_BT_E_CHAIN 32114    /* a leaf's previous link is not the leaf removed before */

typedef struct ecibtpath {
    int32_t bp_leaf; /* level number of the leaf */
    struct {
        int32_t page;
        int32_t pos;
    } bp_lv[ECI_BT_MAX_LEVELS];
} ecibtpath_t;

/* A place in a leaf, as kept by cursors. */
typedef struct ecibtpos {
    uint32_t tp_page;
    int32_t tp_pos;
} ecibtpos_t;

#define ECI_BT_FORWARD 0
#define ECI_BT_BACKWARD 1

/* Descends from start (the root) to the leaf place of key. mode 0 any
 * equal key, 1 the leftmost equal key. 1 found, 0 not found. item, when
 * given, receives the item at the place (or the leaf's last item with
 * it_end set when the place is past it). */
int eci_bt_tree_search(ecibt_t *bt, uint32_t start, int mode, const void *key, ecibtpath_t *path,
                       ecibtitem_t *item, ecibtper_t *per);

/* Path to position 0 of the first leaf (which 0) or to the place after the
 * last item of the last leaf (which 1). 0. */
int eci_bt_tree_offset(ecibt_t *bt, uint32_t start, int which, ecibtpath_t *path);

/* Puts item (*len bytes, at most ECI_BT_BUILD_SIZE) at (page, pos),
 * splitting pages up the path. The separators of splits are assembled in
 * per->pe_build, never in item; *len ends as the length of the last item
 * placed. */
int eci_bt_tree_insert(ecibt_t *bt, uint32_t page, int32_t pos, const void *item, int32_t *len,
                       const ecibtpath_t *path, ecibtper_t *per);

/* Removes the item at (page, pos), removing emptied pages up the path. */
int eci_bt_tree_delete(ecibt_t *bt, uint32_t page, int32_t pos, const ecibtpath_t *path,
                       ecibtper_t *per);

/* Steps cur one item in dir within [start, end] (end excluded unless
 * einc) and reads the item. 1 read, 0 at the end of the range. */
int eci_bt_tree_fetch(ecibt_t *bt, ecibtpos_t *cur, const ecibtpos_t *start,
                      const ecibtpos_t *end, int einc, int dir, ecibtitem_t *item,
                      ecibtper_t *per);

/* What eci_bt_tree_step answers when the leaf held in the work area
 * cannot serve the step: nothing was changed. */
#define ECI_BT_STEP_OFF 2

/* The start of eci_bt_tree_fetch, inline for the scans that step per
 * item: a step that stays on the leaf held in per->pe_lease (ecibtlease_t)
 * reads the item from the copy. 1 read, 0 at the end of the range (cur
 * stepped, as eci_bt_tree_fetch leaves it), or ECI_BT_STEP_OFF for
 * eci_bt_tree_fetch to do: another page, a step off the leaf, anything
 * changed in any cache, another thread. */
static inline __attribute__((always_inline)) int eci_bt_tree_step(
    const ecibt_t *bt, ecibtpos_t *cur, const ecibtpos_t *start, const ecibtpos_t *end, int einc,
    int dir, ecibtitem_t *item, ecibtper_t *per)
{
    const ecibtlease_t *l = &per->pe_lease;
    if (l->ls_snap == NULL || cur->tp_page != l->ls_bno || l->ls_stm != (const void *)bt->bt_stm ||
        l->ls_gen != eci_cm_content_gen() || l->ls_tid != eci_tm_thread_id())
        return ECI_BT_STEP_OFF;
    const int32_t pos = cur->tp_pos + (dir == ECI_BT_FORWARD ? 1 : -1);
    /* The end of the range first, as eci_bt_tree_fetch checks it. */
    if (dir == ECI_BT_FORWARD) {
        if (end != NULL && cur->tp_page == end->tp_page &&
            (einc ? pos > end->tp_pos : pos >= end->tp_pos)) {
            cur->tp_pos = pos;
            return 0;
        }
    } else if (start != NULL && cur->tp_page == start->tp_page && pos < start->tp_pos) {
        cur->tp_pos = pos;
        return 0;
    }
    if (pos < 0 || pos >= l->ls_n) return ECI_BT_STEP_OFF;
    const uint8_t *it = l->ls_pg + ECI_BT_HDR_SIZE + pos * l->ls_isz;
    if (l->ls_idsize == 8)
        memcpy(item->it_rid[0], it, 8);
    else
        memcpy(item->it_rid[0], it, (size_t)l->ls_idsize);
    if (l->ls_ksize == 8)
        memcpy(item->it_key, it + l->ls_koff, 8);
    else
        memcpy(item->it_key, it + l->ls_koff, 4);
    cur->tp_pos = pos;
    return 1;
}

/* 1 when cur lies outside the range for a walk in dir. */
int bt_tree_is_eoc(const ecibtpos_t *cur, const ecibtpos_t *start, const ecibtpos_t *end,
                   int einc, int dir);

/* Hands every leaf item from start to end (null: to the last leaf) to
 * per->pe_itemfn with arg1 = cursor and arg2 = record-id list. */
int eci_bt_tree_cross(ecibt_t *bt, const ecibtpos_t *start, const ecibtpos_t *end, int sinc,
                      int einc, ecibtitem_t *item, ecibtper_t *per, void *cursor,
                      ecirlst_t *rlst);

/* *result: sign of key minus the largest key; 1 for an empty tree. When
 * it is not negative, path leads to the place after the largest key and
 * item holds that key; a negative result may leave both as they were. */
int eci_bt_tree_cmp_lastkey(ecibt_t *bt, const void *key, ecibtpath_t *path, ecibtitem_t *item,
                            ecibtper_t *per, int *result);

/* The comparison with the largest key through the remembered last leaf
 * alone: 1 with *result the sign of key minus that leaf's last key while
 * the leaf is unchanged and still this tree's last leaf, 0 when it cannot
 * tell (nothing remembered, the leaf changed or went), -1. */
int eci_bt_tree_cmp_lastmemo(ecibt_t *bt, const void *key, ecibtper_t *per, int *result);

/* Puts item (len bytes) after the last item of the remembered last leaf,
 * for a key eci_bt_tree_cmp_lastmemo just found above the largest key: 1
 * when done, 0 when the leaf changed since or has no room (nothing is
 * changed then, and the insertion takes the descent), -1. */
int eci_bt_tree_append_last(ecibt_t *bt, const void *item, int32_t len, ecibtper_t *per);

/* Removes leftmost leaves until target blocks are freed (fewer when the
 * tree runs out), telling the owner through bt_delnotify and bt_delcount. */
int eci_bt_tree_delete_bulk_page(ecibt_t *bt, int64_t target, ecibtper_t *per, void *owner);

/* Deletes the nkeys smallest keys (all, when there are fewer). */
int eci_bt_tree_delete_bulk_item(ecibt_t *bt, int64_t nkeys, ecibtper_t *per, void *owner);

/* Appends image, a whole block laid out as a leaf whose keys lie above
 * every key of the tree, as the new last leaf. */
int eci_bt_tree_page_insert(ecibt_t *bt, const void *image, ecibtper_t *per);

/* 1 when the tree is a single root leaf (nothing done); else 0 after the
 * last leaf's items were replaced by image's. */
int eci_bt_tree_mll_page_update(ecibt_t *bt, const void *image, ecibtper_t *per);

/* One page's part of a level dump: page number, work area, dump context,
 * text position, remaining length, page image, copy of its header words;
 * the new text position. */
typedef int (*ecibt_pagedump_fn)(ecibt_t *bt, uint32_t page, ecibtper_t *per, int ctx, char *text,
                                 int at, int len, const void *image, const uint32_t *hdr);

/* Dumps the level that starts at first, up to and including stop, with
 * dump (null: the item kind's page dump); the new text position. */
int eci_bt_tree_debug(ecibt_t *bt, uint32_t first, uint32_t stop, ecibtper_t *per, int ctx,
                      char *text, int len, ecibt_pagedump_fn dump);

/* Frees every page, the root included. */
int eci_bt_tree_drop(ecibt_t *bt);

/* Frees every page but the root, which becomes an empty leaf. */
int eci_bt_tree_empty(ecibt_t *bt);

#ifdef __cplusplus
}
#endif

#endif /* ECI_BTTREE_H */
