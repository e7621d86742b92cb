/*
 * eci_btrlst.h - duplicate-key record lists of a non-unique B-tree: the
 * record-id group a leaf item carries (group size G of 2 or more) and the
 * overflow list in the index's record-list store that takes the record ids
 * beyond the G slots.
 *
 * Record-id group, the value part of a leaf item, G x R + 12 bytes (R the
 * record-id size; integers in host order):
 *
 *   OFFSET  SIZE    DESCRIPTION
 *   0       4       record-id count d of the key
 *   4       4       list address: chunk block, first list page or in-block
 *                   tree root; 0 when there is no overflow list
 *   8       2       list address: first unit of a chunk (from 1), else 0
 *   10      2       list address: unit count of a chunk, else 0
 *   12      G x R   record-id slots; slots min(d, G) and beyond are zero
 *
 * Chunked store: the slots hold the G smallest record ids ascending, the
 * list the rest, each once. Ordered store: the slots hold record ids in
 * the order they came, the list's pages are each sorted.
 *
 * The group is rewritten in place in its leaf page: adding or removing a
 * record id of an existing key never changes the tree.
 */
#ifndef ECI_BTRLST_H
#define ECI_BTRLST_H

#include <stdint.h>

#include "eci_btitem.h"
#include "eci_bttree.h"
#include "eci_crl.h"
#include "eci_orl.h"
#include "eci_rlst.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_BT_E_NORID 32106 /* the key does not carry the record id */

/* A non-unique tree with its record-list store: exactly one of rl_crl and
 * rl_orl is set. */
typedef struct ecibtrl {
    ecibt_t *rl_bt;
    ecicrl_t *rl_crl; /* chunked store, or null */
    eciorl_t *rl_orl; /* ordered store, or null */
} ecibtrl_t;

/* Adds rid to the key whose search gave path and item. 0 when added or
 * already present, -1. */
int eci_bt_rlst_insert(ecibtrl_t *h, const void *rid, const ecibtpath_t *path, ecibtitem_t *item);

/* Removes rid from the key; -1 with ECI_BT_E_NORID when the key does not
 * carry it. */
int eci_bt_rlst_delete(ecibtrl_t *h, const void *rid, const ecibtpath_t *path, ecibtitem_t *item);

/* Adds every record id of the key to list: the slots, then the overflow
 * list. intr (may be null) stops a page-list read with 145106. */
int eci_bt_rlst_getlst(ecibtrl_t *h, ecirlst_t *list, ecibtitem_t *item, int32_t *intr);

/* Record id number index (0 to d - 1) of the key into out (R bytes): 1,
 * 0 when there is none, -1. The caller moves index by one per call in
 * direction (ECI_BT_FORWARD from 0, ECI_BT_BACKWARD from d - 1) and sets
 * first on the first read after a fetch, which opens the list cursor of
 * the store in use. Both cursors start zeroed; a page-list cursor holds
 * memory until eci_orl_close_cur. */
int eci_bt_rlst_getdid(ecibtrl_t *h, int32_t index, void *out, ecibtitem_t *item,
                       ecicrlcur_t *ccur, eciorlcur_t *ocur, int direction, int first,
                       int32_t *intr);

/* Writes the item's count, list address and G slots at its offset in the
 * leaf page of path. */
int bt_rlst_write_leaf(ecibtrl_t *h, const ecibtpath_t *path, ecibtitem_t *item);

#ifdef __cplusplus
}
#endif

#endif /* ECI_BTRLST_H */
