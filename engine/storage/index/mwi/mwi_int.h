/*
 * mwi_int.h - what the memory window's modules share: the error reporter,
 * ring page access, entry layout, the ordinal walk and the search bounds.
 * Every function here expects the window's mutex held by the caller.
 */
#ifndef CORVANTA_STORAGE_MWI_INT_H
#define CORVANTA_STORAGE_MWI_INT_H

#include <string.h>

#include "eci_error.h"
#include "eci_mw.h"

static inline int mwi_err(int code, const char *msg)
{
    eci_error_set(nullptr, 0, code, 0, "[MW] %s", nullptr, 0, msg);
    return -1;
}

static inline uint8_t *mwi_page(const ecimw_t *mw, int32_t ring)
{
    return mw->mw_buf + (size_t)(ring + 1) * (size_t)mw->mw_set.ms_pgsize;
}

static inline int32_t mwi_count(const ecimw_t *mw, int32_t ring)
{
    uint32_t n;
    memcpy(&n, mwi_page(mw, ring) + 12, 4);
    return (int32_t)n;
}

static inline void mwi_set_count(ecimw_t *mw, int32_t ring, int32_t n)
{
    const uint32_t v = (uint32_t)n;
    memcpy(mwi_page(mw, ring) + 12, &v, 4);
}

/* Bytes an entry of value length len takes in a page. */
static inline int32_t mwi_esize(const ecimw_t *mw, int32_t len)
{
    return mw->mw_set.ms_mode == 5 ? mw->mw_set.ms_ksize + len + 2 : mw->mw_set.ms_ksize + len;
}

/* Ordinal of the oldest entry held; mw_nextord when the window is empty. */
static inline uint64_t mwi_oldest_ord(const ecimw_t *mw)
{
    return mw->mw_total > 0 ? mw->mw_pord[mw->mw_oldest] : mw->mw_nextord;
}

/* Entry offsets of the page last laid out, so that walking one page
 * costs one layout. */
typedef struct mwi_layout {
    int32_t ring;   /* -1 none */
    uint64_t ord;   /* the page's first ordinal when laid out */
    int32_t n;      /* entries laid out */
    uint16_t off[ECI_MW_PAGE_ENTRIES];
} mwi_layout_t;

/* Offset of entry idx (from 0) of ring page ring, laying the page out in
 * lay when its entries vary in size; -1 with 47003 for a damaged page. */
int32_t mwi_entry_off(const ecimw_t *mw, int32_t ring, int32_t idx, mwi_layout_t *lay);

/* Ring page and entry index (from 0) of ordinal ord, which must be held. */
void mwi_locate(const ecimw_t *mw, uint64_t ord, int32_t *ring, int32_t *idx);

/* Ordinal of the first entry whose key is at or above key (upper 0) or
 * above it (upper 1): mw_nextord when there is none; -1 on a failed
 * comparison. Checks the newest and the oldest entry before searching. */
int64_t mwi_bound(const ecimw_t *mw, const void *key, int upper);

/* The key of the entry at ordinal ord. */
const uint8_t *mwi_key_at(const ecimw_t *mw, uint64_t ord, mwi_layout_t *lay);

#endif /* CORVANTA_STORAGE_MWI_INT_H */
