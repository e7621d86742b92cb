/*
 * bti_int.h - what the B-tree index's modules share: the error reporter,
 * the record-list view of a handle, key measures and the counter page.
 */
#ifndef CORVANTA_STORAGE_BTI_INT_H
#define CORVANTA_STORAGE_BTI_INT_H

#include <string.h>

#include "eci_bt.h"
#include "eci_error.h"
#include "eci_page.h"

static inline int bti_err(int code, const char *msg)
{
    eci_error_set(nullptr, 0, code, 0, "[BT] %s", nullptr, 0, msg);
    return -1;
}

static inline int bti_is_varchar(const ecibt_t *bt)
{
    return ECIDT_KIND(bt->bt_ktype) == ECIDT_VARCHAR;
}

static inline const ecicodefn_t *bti_code(const ecibt_t *bt) { return eci_g_code_fn[bt->bt_lang]; }

/* The record-list view of a non-unique handle. */
static inline ecibtrl_t bti_rl(ecibt_t *bt)
{
    ecibtrl_t rl;
    rl.rl_bt = bt;
    rl.rl_crl = bt->bt_crl;
    rl.rl_orl = bt->bt_orl;
    return rl;
}

static inline int bti_has_store(const ecibt_t *bt) { return bt->bt_crl != nullptr || bt->bt_orl != nullptr; }

/* The leaf place a path ends at. */
static inline ecibtpos_t bti_leaf(const ecibtpath_t &p)
{
    ecibtpos_t pos;
    pos.tp_page = (uint32_t)p.bp_lv[p.bp_leaf].page;
    pos.tp_pos = p.bp_lv[p.bp_leaf].pos;
    return pos;
}

/* 1 when the cursor holds a search result, found or empty. */
static inline int bti_has_search(const ecibtcur_t *cur)
{
    const int st = cur->bc_state & (ECI_BTCUR_FOUND | ECI_BTCUR_EMPTY);
    return st == ECI_BTCUR_FOUND || st == ECI_BTCUR_EMPTY;
}

/* Bytes of a key in caller's form: a varchar key with its terminator, any
 * other the key slot. -1 with 145105 when a varchar key holds more than
 * the declared characters or more bytes than a key buffer. */
int bti_key_bytes(const ecibt_t *bt, const void *key);

/* Writes the key count to the counter page, when there is one. */
int bti_write_count(ecibt_t *bt);

/* Record-id size and type check shared by create and open. */
int bti_check_rid(int32_t rsize, int32_t rtype);

/* Sign of key1 - key2 (both in caller's form) in the order the tree
 * uses, its sort function's when it has one. */
int bti_key_order(ecibt_t *bt, ecibtper_t *per, const void *k1, const void *k2, int *c);

/* The item at the cursor's start path: 1 found, 0 absent (cur's search
 * state then holds the insertion place). */
int bti_search_eq(ecibt_t *bt, const void *key, ecibtcur_t *cur);

/* Makes the handle the owner of its bulk deletions: deleted keys leave
 * the key count and take their overflow lists with them. */
void bti_own_deletions(ecibt_t *bt);

/* The handle's own search state, prepared once. */
ecibtcur_t *bti_scur(ecibt_t *bt);

/* ---- Export and import, shared by the kinds that keep a B-tree -------- */

struct idxstream;

/* Writes the current key of cur as the export formats hold it (marker 1,
 * length, key in caller's form), using key (ECI_BT_KEY_SIZE bytes) as the
 * copy; its length, or -1. */
int32_t bti_put_key(ecibtcur_t *cur, struct idxstream *s, uint8_t *key);

/* Reads one key as bti_put_key writes it into key (ECI_BT_KEY_SIZE bytes),
 * refusing a length the buffer or the index cannot take and a varchar key
 * without its terminator: 1 read, 0 at the end marker, -1. */
int bti_get_key(const ecibt_t *bt, struct idxstream *s, uint8_t *key);

/* The sort function a varchar-keyed tree had before an import. */
typedef struct bti_sfn_save {
    int (*sfn)(void *ctx, const void *a, const void *b, ...);
    void *ctx;
} bti_sfn_save_t;

/* For a varchar key, installs the index layer's import comparison (keys
 * go in in file order) and keeps the previous sort function in save;
 * bti_imp_cmp_end puts it back. Nothing for other key types. */
void bti_imp_cmp_begin(ecibt_t *bt, bti_sfn_save_t *save);
void bti_imp_cmp_end(ecibt_t *bt, const bti_sfn_save_t *save);

#endif /* CORVANTA_STORAGE_BTI_INT_H */
