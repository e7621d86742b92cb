/*
 * mti_drv.cpp - the multi-value index's table of operations for the index
 * driver layer (eci_g_idx_mt), one named slot each.
 */
#include "mti_int.h"

extern "C" const eciidxdrv_t eci_g_idx_mt = {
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
};
