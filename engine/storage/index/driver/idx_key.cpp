/*
 * idx_key.cpp - keyed changes through the index driver layer: key parts
 * converted into the workspace's encoding when the index has a conversion
 * function, and the automatic deletion of old records before an insert.
 */
#include <string.h>

#include "eci_blk.h"
#include "eci_mem.h"
#include "idx_int.h"

/* The key parts handed to a kind. Without a conversion function the
 * caller's parts are referred to; with one, each part is an allocated
 * converted copy (idk_owned 1). */
typedef struct eciidxkey {
    int32_t idk_owned;
    const void *idk_part[ECIIDX_MAX_KEYS + 1];
} eciidxkey_t;

static void idx_key_free(eciidxkey_t *k)
{
    if (k->idk_owned == 0) return;
    for (int i = 0; i < ECIIDX_MAX_KEYS && k->idk_part[i] != nullptr; i++)
        eci_g_memdrv.mem_free((void *)k->idk_part[i]);
}

static int idx_key_convert(const eciidx_t *idx, const void *const *keys, eciidxkey_t *k)
{
    memset(k, 0, sizeof(*k));
    if (idx->ix_cfn == nullptr) {
        for (int i = 0; i < ECIIDX_MAX_KEYS && keys[i] != nullptr; i++) k->idk_part[i] = keys[i];
        return 0;
    }
    /* The block manager refuses a header whose language it does not know,
     * but the table index must never run past the five encodings. */
    uint32_t lang = idx->ix_stm->stm_bm->bm_image[ECI_BMH_LANG];
    if (lang >= ECILANG_COUNT) {
        idx_err(ECI_BM_E_LANG);
        return -1;
    }
    const ecicodefn_t *fn = eci_g_code_fn[lang];
    k->idk_owned = 1;
    for (int i = 0; i < ECIIDX_MAX_KEYS && keys[i] != nullptr; i++) {
        const char *conv = idx->ix_cfn(fn, (const char *)keys[i]);
        if (conv == nullptr) {
            idx_err(ECI_IDX_E_CONVERT);
            idx_key_free(k);
            return -1;
        }
        int32_t size = fn->strblen(conv, 1);
        char *copy = (char *)eci_g_memdrv.mem_malloc((uint64_t)size);
        if (copy == nullptr) {
            idx_err(ECI_IDX_E_MEMORY);
            idx_key_free(k);
            return -1;
        }
        fn->strcpy(copy, conv);
        k->idk_part[i] = copy;
    }
    return 0;
}

/* Checks what every keyed change needs and converts its key. */
static void *idx_key_prepare(eciidx_t *idx, int level, const void *const *keys,
                             const eciidxdrv_t **drv, eciidxkey_t *k)
{
    void *st = idx_state(idx, level, drv);
    if (st == nullptr) return nullptr;
    if (keys == nullptr) {
        idx_err(ECI_IDX_E_ARG);
        return nullptr;
    }
    return idx_key_convert(idx, keys, k) < 0 ? nullptr : st;
}

int eci_idx_auto_delete(eciidx_t *idx, int level, int32_t len)
{
    const eciidxdrv_t *drv;
    void *st = idx_state(idx, level, &drv);
    if (st == nullptr) return -1;
    if (len < 0) {
        idx_err(ECI_IDX_E_ARG);
        return -1;
    }
    const eciidxdesc_t *d = &idx->ix_desc;
    if (d->id_delmode == ECIIDX_DEL_SIZE) {
        if (!idx_has(drv->delete_auto, ECI_IDX_E_KIND)) return -1;
        int32_t blksz = eci_bm_blksz(idx->ix_stm->stm_bm);
        if (blksz <= 0) {
            idx_err(ECI_IDX_E_ARG);
            return -1;
        }
        int64_t c = len / blksz;
        ecibcnt_t cnt;
        if (eci_stm_get_block_counter(idx->ix_stm, ECI_BM_AREA_DAT, &cnt) < 0) return -1;
        int64_t used = (int64_t)cnt.bcnt - (int64_t)cnt.fcnt;
        if (used < (int64_t)d->id_delthr - c) return 0;
        return drv->delete_auto(st, ECIIDX_DEL_SIZE, c + (int64_t)d->id_delamt);
    }
    if (d->id_delmode == ECIIDX_DEL_COUNT) {
        if (!idx_has(drv->get_count, ECI_IDX_E_KIND) || !idx_has(drv->delete_auto, ECI_IDX_E_KIND))
            return -1;
        int64_t count = 0;
        if (drv->get_count(st, &count) < 0) return -1;
        if (count < (int64_t)d->id_delthr) return 0;
        return drv->delete_auto(st, ECIIDX_DEL_COUNT, (int64_t)d->id_delamt);
    }
    return 0;
}

int eci_idx_insert(eciidx_t *idx, int level, const void *const *keys, const void *data,
                   int32_t len)
{
    const eciidxdrv_t *drv;
    if (idx_state(idx, level, &drv) == nullptr) return -1;
    if (keys == nullptr || len < 0) {
        idx_err(ECI_IDX_E_ARG);
        return -1;
    }
    if (!idx_has(drv->insert, ECI_IDX_E_UNSUPPORTED)) return -1;
    eciidxkey_t k;
    void *st = idx_key_prepare(idx, level, keys, &drv, &k);
    if (st == nullptr) return -1;
    /* The key is converted first: old records must not be deleted for an
     * insert whose key cannot be stored. */
    int rc = eci_idx_auto_delete(idx, level, len) < 0 ? -1 : drv->insert(st, k.idk_part, data, len);
    idx_key_free(&k);
    return rc;
}

int eci_idx_delete(eciidx_t *idx, int level, const void *const *keys, const void *data)
{
    const eciidxdrv_t *drv;
    if (idx_state(idx, level, &drv) == nullptr) return -1;
    if (!idx_has(drv->delete_, ECI_IDX_E_UNSUPPORTED)) return -1;
    eciidxkey_t k;
    void *st = idx_key_prepare(idx, level, keys, &drv, &k);
    if (st == nullptr) return -1;
    int rc = drv->delete_(st, k.idk_part, data);
    idx_key_free(&k);
    return rc;
}

int eci_idx_update(eciidx_t *idx, int level, const void *const *keys, const void *data,
                   int32_t len)
{
    const eciidxdrv_t *drv;
    if (idx_state(idx, level, &drv) == nullptr) return -1;
    if (len < 0) {
        idx_err(ECI_IDX_E_ARG);
        return -1;
    }
    if (!idx_has(drv->update, ECI_IDX_E_UNSUPPORTED)) return -1;
    eciidxkey_t k;
    void *st = idx_key_prepare(idx, level, keys, &drv, &k);
    if (st == nullptr) return -1;
    int rc = drv->update(st, k.idk_part, data, len);
    idx_key_free(&k);
    return rc;
}
