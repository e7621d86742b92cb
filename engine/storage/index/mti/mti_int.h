/*
 * mti_int.h - what the multi-value index's modules share: the error
 * reporter, the header page, the row reads, and the kind's operations,
 * which the memory window kind passes through to.
 */
#ifndef CORVANTA_STORAGE_MTI_INT_H
#define CORVANTA_STORAGE_MTI_INT_H

#include <stddef.h>

#include "bti_int.h"
#include "eci_mt.h"

/* The header page: the B-tree's descriptor, then the header values. */
#define MTI_HDR_VALUES ECIIDX_DESC_SIZE
#define MTI_HDR_VALUES_SIZE 44
static_assert(offsetof(ecimthdr_t, mh_auto32) == 24, "32-bit counter at 144");
static_assert(offsetof(ecimthdr_t, mh_auto64) == 32, "64-bit counter at 152");
static_assert(offsetof(ecimthdr_t, mh_count) == 40, "record count at 160");

static inline int mti_err(int code, const char *msg)
{
    eci_error_set(nullptr, 0, code, 0, "[MT] %s", nullptr, 0, msg);
    return -1;
}

static inline ecimt_t *mti_of(void *state) { return static_cast<ecimt_t *>(state); }

/* Modes with a row store. */
static inline int mti_has_rows(int32_t mode)
{
    return mode == ECI_MT_MODE_ROW2 || mode == ECI_MT_MODE_ROW4 || (mode >= 2 && mode <= 3) ||
           mode == ECI_MT_MODE_MIXED;
}

/* Modes insert, delete and reads serve. */
static inline int mti_mode_ok(int32_t mode)
{
    return mode == ECI_MT_MODE_ROW2 || mode == ECI_MT_MODE_ROW4 || mode == ECI_MT_MODE_FIXED ||
           mode == ECI_MT_MODE_SHORT || mode == ECI_MT_MODE_MIXED;
}

/* Writes the header values to the header page. */
int mti_write_hdr(ecimt_t *mt);

/* Row rno read into *buf, grown (from *cap bytes) to the row's length,
 * through a cursor's page copy when memo is given (eci_vrow_get_memo);
 * the length, or -1 (30106 for a row number at the end of the store). */
int32_t mti_read_row(ecimt_t *mt, uint32_t rno, uint8_t **buf, int32_t *cap, ecivrowmemo_t *memo = nullptr);

/* The row number a record id of modes 0, 1 and 6 names, or 0 for a mode-6
 * id holding its value. */
uint32_t mti_rid_row(const ecimt_t *mt, const uint8_t *rid);

/* Inserts (key, value); with assign, automatic key types take the next
 * counter value into key first, else the counter rises to the key. */
int mti_insert(ecimt_t *mt, void *key, const void *data, int32_t len, int assign);

/* ---- The kind's operations (slots of eci_g_idx_mt) -------------------- */

int mt_idx_create(ecistm_t *stm, eciidxdesc_t *desc);
int mt_idx_export(void *state, eciio_t *file);
int mt_idx_import(void *state, eciio_t *file, int64_t offset, int32_t *format);
int mt_idx_drop(void *state, int level);
int mt_idx_empty(void *state, int level);
void *mt_idx_open(ecistm_t *stm, eciidx_t *idx);
void mt_idx_close(void *state);
int mt_idx_set_sfn(void *state, eciidx_sfn_t sfn, eciidx_cfn_t cfn);
int mt_idx_insert(void *state, const void *const *keys, const void *data, int32_t len);
int mt_idx_delete(void *state, const void *const *keys, const void *data);
int mt_idx_delete_ids(void *state, const void *ids, int32_t count);
int mt_idx_update(void *state, const void *const *keys, const void *data, int32_t len);
void *mt_idx_cur_prepare(void *state, int level);
int mt_idx_cur_open(void *cstate, int mode, const void *const *first, const void *const *second,
                    void *opts);
void mt_idx_cur_close(void *cstate);
int mt_idx_cur_intr(void *cstate);
int mt_idx_cur_fetch(void *cstate);
int mt_idx_cur_fetch_offset(void *cstate, int direction);
int mt_idx_cur_getdid(void *cstate, void *did, int32_t *len);
int mt_idx_cur_getcnt(void *cstate, int64_t *count);
int mt_idx_cur_getkey(void *cstate, void *buf, int32_t size, int flag);
int mt_idx_cur_setdir(void *cstate, int direction);
void *mt_idx_desc_dup(void *state, int level);
void mt_idx_desc_free(void *state);
void mt_idx_desc_commit(void *to, void *from);
int mt_idx_get_count(void *state, int64_t *count);
int mt_idx_delete_auto(void *state, int mode, int64_t amount);
void mt_idx_debug(void *state, void *out);

/* The kind's table of operations, one named slot each, as a constant:
 * eci_g_idx_mt is this table, and the memory window index (mwi_drv.cpp)
 * starts from it and changes only the slots that add its window. */
constexpr eciidxdrv_t mt_idx_ops()
{
    return eciidxdrv_t{
        /* create: header page, row store of the value mode, B-tree */
        .create = mt_idx_create,
        /* export, import: key and value records (eci_mt.h) */
        .export_ = mt_idx_export,
        .import_ = mt_idx_import,
        /* drop: B-tree, row store, header page */
        .drop = mt_idx_drop,
        /* empty: row store recreated, B-tree emptied, counters 0 */
        .empty = mt_idx_empty,
        /* open: header read, B-tree opened with the deletion callbacks */
        .open = mt_idx_open,
        .close = mt_idx_close,
        /* set_sfn: the B-tree's sort function */
        .set_sfn = mt_idx_set_sfn,
        /* insert, delete, update: one value per key */
        .insert = mt_idx_insert,
        .delete_ = mt_idx_delete,
        /* delete_ids: not supported */
        .delete_ids = mt_idx_delete_ids,
        .update = mt_idx_update,
        /* cur_prepare .. cur_setdir: the B-tree cursor; getdid gives values */
        .cur_prepare = mt_idx_cur_prepare,
        .cur_open = mt_idx_cur_open,
        .cur_close = mt_idx_cur_close,
        .cur_intr = mt_idx_cur_intr,
        .cur_fetch = mt_idx_cur_fetch,
        .cur_fetch_offset = mt_idx_cur_fetch_offset,
        .cur_getdid = mt_idx_cur_getdid,
        .cur_getcnt = mt_idx_cur_getcnt,
        .cur_getkey = mt_idx_cur_getkey,
        .cur_setdir = mt_idx_cur_setdir,
        /* desc_dup, desc_free: level copies with their own B-tree handle */
        .desc_dup = mt_idx_desc_dup,
        .desc_free = mt_idx_desc_free,
        /* get_count: record count, or rows in use */
        .get_count = mt_idx_get_count,
        /* delete_auto: the B-tree's oldest keys, rows freed by callback */
        .delete_auto = mt_idx_delete_auto,
        /* debug: the B-tree's reports */
        .debug = mt_idx_debug,
        /* csvimpt: none */
        .csvimpt = nullptr,
        /* desc_commit: level 0 and its B-tree handle updated in place */
        .desc_commit = mt_idx_desc_commit,
    };
}

#endif /* CORVANTA_STORAGE_MTI_INT_H */
