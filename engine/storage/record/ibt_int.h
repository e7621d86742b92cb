/*
 * ibt_int.h - shared internals of the in-block B-tree: a held block with its
 * header words unpacked, the definition checks, and key preparation.
 *
 * A tree block, from the definition's header offset on (integers in host
 * order; the bytes in front of the header belong to the owner):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  previous block on the same level, 0 for none
 *        4     4  next block on the same level, 0 for none
 *        8     4  rightmost child block; 0 marks a leaf
 *       12     4  entry count
 *       16     *  entries, fixed size, in ascending key order:
 *                   inner: child block (4 bytes), key (key size)
 *                   leaf:  value (value size), key (key size)
 *
 * Capacity = (usable bytes - 16) / entry size, for each kind of block.
 */
#ifndef ECI_IBT_INT_H
#define ECI_IBT_INT_H

#include <stdint.h>

#include "eci_ibt.h"

/* One block held by the current call. */
struct ibtblk {
    uint32_t bno;
    void *blk;     /* as the owner handed it out */
    uint8_t *hdr;  /* the tree header inside blk */
    uint32_t prev;
    uint32_t next;
    uint32_t right;
    int32_t count;
};

static inline bool ibt_is_leaf(const ibtblk *b) { return b->right == 0; }

static inline int32_t ibt_leaf_esz(const eciibt_t *d) { return d->value_size + d->key_size; }
static inline int32_t ibt_inner_esz(const eciibt_t *d) { return 4 + d->key_size; }
static inline int32_t ibt_esz(const eciibt_t *d, const ibtblk *b)
{
    return ibt_is_leaf(b) ? ibt_leaf_esz(d) : ibt_inner_esz(d);
}
static inline int32_t ibt_cap(const eciibt_t *d, const ibtblk *b)
{
    return (d->usable - ECI_IBT_HDR_SIZE) / ibt_esz(d, b);
}
static inline uint8_t *ibt_entry(const eciibt_t *d, const ibtblk *b, int32_t i)
{
    return b->hdr + ECI_IBT_HDR_SIZE + (int64_t)i * ibt_esz(d, b);
}
static inline const uint8_t *ibt_entry_key(const eciibt_t *d, const ibtblk *b, const uint8_t *e)
{
    return e + (ibt_is_leaf(b) ? d->value_size : 4);
}
uint32_t ibt_entry_child(const uint8_t *entry);

/* 0, or -1 with 10301 recorded: the definition cannot carry a tree. */
int ibt_check_def(const eciibt_t *def);
/* A key as the tree compares it, in a zero-filled buffer; string keys must
 * leave room for their terminator in the key size. 0, or 1 when it does not
 * fit. */
int ibt_key_prep(const eciibt_t *def, const void *key, uint8_t buf[ECI_IBT_MAX_KEY]);
/* Compares a prepared probe with the key of entry i; 0 or -1. */
int ibt_cmp_entry(const eciibt_t *def, const ibtblk *b, const uint8_t *probe, int32_t i,
                  int *result);

/* Gets a block and checks its header against the capacity of its kind. */
int ibt_load(const eciibt_t *def, uint32_t bno, ibtblk *b);
/* A new empty leaf, held. */
int ibt_new(const eciibt_t *def, ibtblk *b);
void ibt_release(const eciibt_t *def, ibtblk *b);
/* Stores the header words and writes the block back, ending the hold. */
int ibt_write(const eciibt_t *def, ibtblk *b);
/* Moves a held block to its next (or previous) block on the level, checking
 * that the two link to each other and are of one kind. 1 moved, 0 no such
 * block (still held), -1 error (released). */
int ibt_step_level(const eciibt_t *def, ibtblk *b, int backward);
/* Links prev and next around a block that leaves its level. */
int ibt_unlink(const eciibt_t *def, const ibtblk *b);

/* Descends from the root to the key's leaf position: 1 match, 0 none, -1. */
int ibt_descend(const eciibt_t *def, uint32_t root, const uint8_t *probe, void *value,
                eciibtcur_t *path);

void ibt_error(int code, const char *what);

#endif /* ECI_IBT_INT_H */
