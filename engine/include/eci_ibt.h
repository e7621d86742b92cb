/*
 * eci_ibt.h - the in-block B-tree: small trees of fixed-size entries (a key
 * of at most 64 bytes and an optional fixed-size value) whose blocks the tree
 * reaches only through its owner's callbacks. The chunked record lists keep
 * their large overflow lists in one, the workspace index catalogue its index
 * names and descriptors.
 *
 * Block holds: every block the tree gets (get or new) is ended by exactly one
 * of release (unchanged), write back (changed; ends the hold too) or delete
 * (frees it; ends the hold too). No block stays held between calls.
 *
 * Errors: 10301 a missing or unusable argument or definition, 10302 a path
 * deeper than 8 levels or tree bytes that cannot be trusted (a count beyond a
 * block's capacity, a child of 0, broken level links), 10303 deletion of an
 * absent key. Block callback failures end the call with -1 (0 for the
 * creators) and keep the callback's own error.
 */
#ifndef ECI_IBT_H
#define ECI_IBT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_IBT_E_ARG 10301
#define ECI_IBT_E_DEPTH 10302
#define ECI_IBT_E_NOKEY 10303
#define ECI_IBT_E_MEMORY 1 /* an insertion's work area could not be had */

#define ECI_IBT_MAX_LEVEL 8
#define ECI_IBT_MAX_KEY 64
#define ECI_IBT_HDR_SIZE 16

/* Block operations: 0 (or a block number, or a block) on success; failure is
 * -1, 0 or null with the error recorded by the owner. */
typedef uint32_t (*eciibt_blk_new_t)(void *owner, void **blk);
typedef void *(*eciibt_blk_get_t)(void *owner, uint32_t bno);
typedef void (*eciibt_blk_release_t)(void *owner, uint32_t bno, void *blk);
typedef int (*eciibt_blk_write_t)(void *owner, uint32_t bno, void *blk);
typedef int (*eciibt_blk_delete_t)(void *owner, uint32_t bno, void *blk);

/* *result gets the sign of probe minus stored; returns 0, or -1 to fail. */
typedef int (*eciibt_key_cmp_t)(const void *probe, const void *stored, int16_t key_size,
                                int16_t key_type, int *result);
/* One listed entry (value, then key); a negative result ends the listing. */
typedef int (*eciibt_list_t)(const void *entry, int16_t value_size, int16_t key_size,
                             int16_t key_type, void *ctx);
typedef void (*eciibt_key_copy_t)(void *dst, const void *src, int16_t key_size, int16_t key_type);
typedef void (*eciibt_val_copy_t)(void *dst, const void *src, int16_t value_size);

/* The definition, owned and filled by the user of the tree. */
typedef struct eciibt {
    void *owner;        /* passed back to the block operations */
    uint32_t group;     /* the owner's */
    int16_t kind;       /* not interpreted by the tree */
    int16_t key_size;   /* 1 to 64 */
    int16_t key_type;   /* passed to the key operations */
    int16_t value_size; /* bytes of a leaf entry's value; 0 for none */
    int16_t usable;     /* bytes of a block counted from the header offset */
    int16_t hdr_offset; /* owner bytes in front of the tree header */
    eciibt_blk_new_t blk_new;
    eciibt_blk_get_t blk_get;
    eciibt_blk_release_t blk_release;
    eciibt_blk_write_t blk_write;
    eciibt_blk_delete_t blk_delete;
    eciibt_key_cmp_t key_cmp;
    eciibt_list_t key_list;
    eciibt_key_copy_t key_copy_in;  /* storing a key; the cursor handing one out */
    eciibt_key_copy_t key_copy_out; /* a stored key before compare or as separator */
    eciibt_val_copy_t val_copy_in;  /* storing a value; the cursor handing one out */
    eciibt_val_copy_t val_copy_out; /* the search handing a value out */
    int32_t split_pct;  /* share of a full block's entries that stays left */
    uint32_t str_key;   /* nonzero: keys are zero-terminated texts */
} eciibt_t;

/* A search path, and a cursor: the leaf level number, (block, position) for
 * each level from the root, then the cursor's current block and position. */
typedef struct eciibtcur {
    int32_t depth;
    struct {
        uint32_t blk;
        int32_t pos;
    } lvl[ECI_IBT_MAX_LEVEL];
    uint32_t cur_blk;
    int32_t cur_pos;
} eciibtcur_t;

/* Root block number of a new empty tree, 0 on failure. */
uint32_t eci_ibt_create(const eciibt_t *def);
/* Root of a one-block tree holding count sorted leaf entries (value, then
 * key, each of value size plus key size bytes), 0 on failure. */
uint32_t eci_ibt_create_copy(const eciibt_t *def, const void *entries, int32_t count);
/* 1 found (value copied out when value is given), 0 not found, -1 error;
 * path (may be null) ends at the leaf position of the key or its place. */
int eci_ibt_search(const eciibt_t *def, uint32_t root, const void *key, void *value,
                   eciibtcur_t *path);
/* 0 inserted, 1 key present, -1 error. path: that of a search that did not
 * find this key, with no change to the tree since; null to search here. */
int eci_ibt_insert(const eciibt_t *def, uint32_t root, const void *key, const void *value,
                   eciibtcur_t *path);
/* 0 deleted, -1 error (10303 when absent). */
int eci_ibt_delete(const eciibt_t *def, uint32_t root, const void *key);

/* direction 0 forward (before the first entry), 1 backward (after the last). */
int eci_ibt_cur_open(const eciibt_t *def, uint32_t root, eciibtcur_t *cur, int direction);
/* 1 with the entry copied to out (value, then key), 0 at the end, -1 error. */
int eci_ibt_cur_fetch(const eciibt_t *def, eciibtcur_t *cur, void *out, int direction);
int eci_ibt_cur_close(const eciibt_t *def, eciibtcur_t *cur);

/* Calls the definition's list operation for each entry in key order, the
 * first count only when count is above 0. */
int eci_ibt_get(const eciibt_t *def, uint32_t root, int32_t count, void *ctx);
/* Blocks over all levels and bytes in use (16 per block plus its entries). */
int eci_ibt_get_sts(const eciibt_t *def, uint32_t root, int64_t *blocks, int64_t *bytes);
/* Path to leaf position 0 of the first leaf (which 0) or to the place after
 * the last entry (which 1). */
int ibt_offset_tree(const eciibt_t *def, uint32_t root, eciibtcur_t *path, int which);

#ifdef __cplusplus
}
#endif

#endif /* ECI_IBT_H */
