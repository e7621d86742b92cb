/*
 * bti_drv.cpp - the B-tree index's table of operations for the index
 * driver layer (eci_g_idx_bt), one named slot each, and what the slots add
 * to the eci_bt_ entry points: key type checks at create, the counter page
 * of deletion by count, the key length test before changes and the import
 * comparison.
 */
#include "bti_int.h"

namespace {

ecibt_t *bt_of(void *state) { return static_cast<ecibt_t *>(state); }

int bt_idx_create(ecistm_t *stm, eciidxdesc_t *desc)
{
    if (stm == nullptr || desc == nullptr)
        return bti_err(ECI_BT_E_MISSING, "create without storage or descriptor.");
    const int kind = ECIDT_KIND(desc->id_keytype);
    if (kind == ECIDT_TEXT || kind == ECIDT_U32 || kind == ECIDT_U64 || kind < ECIDT_INT8 ||
        kind > ECIDT_LOG)
        return bti_err(ECI_BT_E_KEYTYPE, "key type not allowed for a B-tree index.");
    if (kind == ECIDT_VARCHAR && desc->id_keysize > ECI_BT_VARCHAR_MAX)
        return bti_err(ECI_BT_E_KEYLEN, "varchar key declared longer than 512.");
    if (kind == ECIDT_USER && eci_dt_get_userdt(desc->id_keytype) == nullptr) return -1;
    if (desc->id_delmode == ECIIDX_DEL_COUNT) {
        void *p;
        const uint32_t cnt = eci_page_new(stm, (int32_t)desc->id_idxno, &p);
        if (cnt == 0) return -1;
        memset(p, 0, 4);
        if (eci_page_write_release(stm, p) != 0) return -1;
        desc->id_cntblock = cnt;
    }
    return eci_bt_create(stm, desc);
}

int bt_idx_export(void *state, eciio_t *file) { return eci_bt_export(bt_of(state), file); }

/* The import comparisons, one per encoding: byte (or unit) order of the
 * workspace's texts, which the import comparison turns into file order. */
template <int L>
int imp_strcmp(const void *a, const void *b)
{
    return eci_g_code_fn[L]->strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}
const eciidxsortctx_t kImpCtx[ECILANG_COUNT] = {
    {imp_strcmp<0>}, {imp_strcmp<1>}, {imp_strcmp<2>}, {imp_strcmp<3>}, {imp_strcmp<4>},
};

int bt_idx_import(void *state, eciio_t *file, int64_t offset, int32_t *format)
{
    (void)format;
    ecibt_t *bt = bt_of(state);
    if (bt == nullptr) return bti_err(ECI_BT_E_MISSING, "import without a handle.");
    bti_sfn_save_t save;
    bti_imp_cmp_begin(bt, &save);
    const int rc = eci_bt_import(bt, file, offset);
    bti_imp_cmp_end(bt, &save);
    return rc;
}

int bt_idx_drop(void *state, int)
{
    ecibt_t *bt = bt_of(state);
    if (bt == nullptr) return bti_err(ECI_BT_E_MISSING, "drop without a handle.");
    if (bt->bt_cntpage != 0) {
        if (eci_page_drop(bt->bt_stm, bt->bt_cntpage) != 0) return -1;
        bt->bt_cntpage = 0;
    }
    return eci_bt_drop(bt);
}

int bt_idx_empty(void *state, int)
{
    ecibt_t *bt = bt_of(state);
    if (bt == nullptr) return bti_err(ECI_BT_E_MISSING, "empty without a handle.");
    bt->bt_kcount = 0;
    if (bti_write_count(bt) != 0) return -1;
    return eci_bt_empty(bt);
}

void *bt_idx_open(ecistm_t *stm, eciidx_t *idx)
{
    if (idx == nullptr) {
        bti_err(ECI_BT_E_MISSING, "open without an index handle.");
        return nullptr;
    }
    ecibt_t *bt = eci_bt_open(stm, &idx->ix_desc);
    if (bt != nullptr) bti_own_deletions(bt);
    return bt;
}

void bt_idx_close(void *state) { eci_bt_close(bt_of(state)); }

int bt_idx_set_sfn(void *state, eciidx_sfn_t sfn, eciidx_cfn_t)
{
    ecibt_t *bt = bt_of(state);
    if (bt == nullptr) return bti_err(ECI_BT_E_MISSING, "sort function without a handle.");
    /* A user sort function is called with the encoding's table. */
    return eci_bt_set_sfn(bt, sfn, const_cast<ecicodefn_t *>(bti_code(bt)));
}

const void *first_part(const void *const *keys)
{
    return keys != nullptr ? keys[0] : nullptr;
}

int bt_idx_insert(void *state, const void *const *keys, const void *data, int32_t)
{
    ecibt_t *bt = bt_of(state);
    const void *key = first_part(keys);
    if (bt == nullptr || key == nullptr) return bti_err(ECI_BT_E_MISSING, "insert without a key.");
    if (bti_key_bytes(bt, key) < 0) return -1;
    return eci_bt_insert(bt, key, data, 0);
}

int bt_idx_delete(void *state, const void *const *keys, const void *data)
{
    ecibt_t *bt = bt_of(state);
    const void *key = first_part(keys);
    if (bt == nullptr || key == nullptr) return bti_err(ECI_BT_E_MISSING, "delete without a key.");
    if (bti_key_bytes(bt, key) < 0) return -1;
    return data != nullptr ? eci_bt_delete(bt, key, data) : eci_bt_delete_nul(bt, key, nullptr);
}

int bt_idx_delete_ids(void *state, const void *ids, int32_t count)
{
    ecibt_t *bt = bt_of(state);
    if (bt == nullptr) return bti_err(ECI_BT_E_MISSING, "delete without a handle.");
    return eci_bt_delete_ids(bt, ids, count, bt->bt_ridsize, nullptr, nullptr);
}

int bt_idx_update(void *, const void *const *, const void *, int32_t)
{
    return bti_err(ECI_BT_E_UNSUPPORTED, "a B-tree index has no update.");
}

ecibtcur_t *cur_of(void *cstate) { return static_cast<ecibtcur_t *>(cstate); }

void *bt_idx_cur_prepare(void *state, int) { return eci_bt_cur_prepare(bt_of(state)); }

int bt_idx_cur_open(void *cstate, int mode, const void *const *first, const void *const *second,
                    void *)
{
    return eci_bt_cur_open(cur_of(cstate), mode, first_part(first), first_part(second));
}

void bt_idx_cur_close(void *cstate) { eci_bt_cur_close(cur_of(cstate)); }
int bt_idx_cur_intr(void *cstate) { return eci_bt_cur_intr(cur_of(cstate)); }
int bt_idx_cur_fetch(void *cstate) { return eci_bt_cur_fetch(cur_of(cstate)); }

int bt_idx_cur_fetch_offset(void *cstate, int direction)
{
    return eci_bt_cur_fetch_edge(cur_of(cstate), direction, 0);
}

/* did receives a pointer to the record id, valid until the next read. */
int bt_idx_cur_getdid(void *cstate, void *did, int32_t *len)
{
    return eci_bt_cur_getdid(cur_of(cstate), static_cast<void **>(did), len);
}

int bt_idx_cur_getcnt(void *cstate, int64_t *count) { return eci_bt_cur_getcnt(cur_of(cstate), count); }

int bt_idx_cur_getkey(void *cstate, void *buf, int32_t size, int flag)
{
    return eci_bt_cur_getkey(cur_of(cstate), buf, size, flag);
}

int bt_idx_cur_setdir(void *cstate, int direction) { return eci_bt_cur_setdir(cur_of(cstate), direction); }

void *bt_idx_desc_dup(void *state, int) { return eci_bt_dup_alloc(bt_of(state)); }
void bt_idx_desc_free(void *state) { eci_bt_dup_free(bt_of(state)); }
void bt_idx_desc_commit(void *to, void *from) { eci_bt_dup_commit(bt_of(to), bt_of(from)); }

int bt_idx_get_count(void *state, int64_t *count)
{
    if (state == nullptr || count == nullptr)
        return bti_err(ECI_BT_E_COUNT, "key count without handle or result place.");
    *count = bt_of(state)->bt_kcount;
    return 0;
}

int bt_idx_delete_auto(void *state, int mode, int64_t amount)
{
    return eci_bt_delete_bulk(bt_of(state), mode, amount, state);
}

void bt_idx_debug(void *state, void *out)
{
    ecibtdbg_t *d = static_cast<ecibtdbg_t *>(out);
    if (d == nullptr) {
        bti_err(ECI_BT_E_MISSING, "debug without output arguments.");
        return;
    }
    /* The reports read a cursor-sized context that starts zero-filled. */
    ecibtcur_t *ctx = eci_bt_cur_prepare(bt_of(state));
    if (ctx == nullptr) return;
    d->bd_pos = eci_bt_debug(bt_of(state), d->bd_type, ctx, d->bd_text, d->bd_pos, d->bd_len);
    eci_bt_cur_close(ctx);
}

}  // namespace

void bti_imp_cmp_begin(ecibt_t *bt, bti_sfn_save_t *save)
{
    save->sfn = bt->bt_sfn;
    save->ctx = bt->bt_sfn_ctx;
    if (!bti_is_varchar(bt)) return;
    /* A dump holds its keys in the order they were exported, perhaps under
     * a sort function not installed now: they go in in that order. */
    bt->bt_sfn = eci_idx_imp_cmp;
    bt->bt_sfn_ctx = const_cast<eciidxsortctx_t *>(&kImpCtx[bt->bt_lang]);
}

void bti_imp_cmp_end(ecibt_t *bt, const bti_sfn_save_t *save)
{
    bt->bt_sfn = save->sfn;
    bt->bt_sfn_ctx = save->ctx;
}

extern "C" const eciidxdrv_t eci_g_idx_bt = {
    /* create: key type checks, counter page, root and store */
    .create = bt_idx_create,
    /* export: the export format at the end of the file */
    .export_ = bt_idx_export,
    /* import: in file order for varchar keys */
    .import_ = bt_idx_import,
    /* drop: counter page, tree and store */
    .drop = bt_idx_drop,
    /* empty: count 0, tree and store emptied */
    .empty = bt_idx_empty,
    /* open: handle with its key count and deletion callbacks */
    .open = bt_idx_open,
    /* close: store handle and handle */
    .close = bt_idx_close,
    /* set_sfn: sort function of varchar keys */
    .set_sfn = bt_idx_set_sfn,
    /* insert: key length check, then a record id */
    .insert = bt_idx_insert,
    /* delete: one record id, or the whole key without one */
    .delete_ = bt_idx_delete,
    /* delete_ids: every occurrence of the ids */
    .delete_ids = bt_idx_delete_ids,
    /* update: not supported */
    .update = bt_idx_update,
    /* cur_prepare .. cur_setdir: the B-tree cursor */
    .cur_prepare = bt_idx_cur_prepare,
    .cur_open = bt_idx_cur_open,
    .cur_close = bt_idx_cur_close,
    .cur_intr = bt_idx_cur_intr,
    .cur_fetch = bt_idx_cur_fetch,
    .cur_fetch_offset = bt_idx_cur_fetch_offset,
    .cur_getdid = bt_idx_cur_getdid,
    .cur_getcnt = bt_idx_cur_getcnt,
    .cur_getkey = bt_idx_cur_getkey,
    .cur_setdir = bt_idx_cur_setdir,
    /* desc_dup, desc_free: handle copies of transaction levels */
    .desc_dup = bt_idx_desc_dup,
    .desc_free = bt_idx_desc_free,
    /* get_count: the key count */
    .get_count = bt_idx_get_count,
    /* delete_auto: the smallest keys, by blocks or by count */
    .delete_auto = bt_idx_delete_auto,
    /* debug: reports into ecibtdbg_t */
    .debug = bt_idx_debug,
    /* csvimpt: none */
    .csvimpt = nullptr,
    /* desc_commit: level 0 updated in place */
    .desc_commit = bt_idx_desc_commit,
};
