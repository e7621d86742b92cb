/*
 * mwi_drv.cpp - the memory window index's table of operations for the
 * index driver layer (eci_g_idx_mw): the multi-value index's operations,
 * with open and close adding the window, whose settings come from the
 * workspace parameters or the index descriptor (eci_mw.h).
 */
#include <stdlib.h>

#include <mutex>

#include "eci_blk.h"
#include "eci_mem.h"
#include "eci_pkval.h"
#include "eci_wkspar.h"
#include "mti_int.h"
#include "mwi_int.h"

namespace {

/* Units of the descriptor's sizes. */
const uint32_t UNIT_BLOCKS = 0, UNIT_KIB = 1, UNIT_MIB = 2;

/* Pages of a size of value in unit (blocks, or bytes rounded up to
 * blocks); a negative value counts as 0. */
int64_t pages_of(int64_t value, int64_t unit_bytes, int32_t blk)
{
    if (value < 0) value = 0;
    if (unit_bytes == 0) return value;
    return (value * unit_bytes + blk - 1) / blk;
}

/* A parameter text: digits, then K, M or m, or nothing for blocks. */
int parse_text(const char *t, int32_t blk, int64_t *pages)
{
    char *end;
    const long long v = strtoll(t, &end, 10);
    if (end == t) return mwi_err(ECI_MW_E_UNIT, "size is not a number.");
    int64_t unit = 0;
    if (*end == 'K')
        unit = 1024, end++;
    else if (*end == 'M' || *end == 'm')
        unit = 1024 * 1024, end++;
    if (*end != '\0') return mwi_err(ECI_MW_E_UNIT, "size unit other than K or M.");
    /* Beyond a window's 16-bit page numbers nothing is usable anyway. */
    const long long cap = (long long)1 << 40;
    *pages = pages_of(v > cap ? cap : v, unit, blk);
    return 0;
}

int parse_desc(uint32_t value, uint32_t unit, int32_t blk, int code, int64_t *pages)
{
    if (unit != UNIT_BLOCKS && unit != UNIT_KIB && unit != UNIT_MIB)
        return mwi_err(code, "size unit of the descriptor other than blocks, K or M.");
    const int64_t bytes = unit == UNIT_KIB ? 1024 : unit == UNIT_MIB ? 1024 * 1024 : 0;
    *pages = pages_of((int32_t)value, bytes, blk);
    return 0;
}

const char *param(ecistm_t *stm, const char *key)
{
    return stm->stm_par != nullptr ? eci_pkval_search(stm->stm_par->wp_keys, key) : nullptr;
}

/* The window's settings for index descriptor d of storage stm. */
int settings(ecistm_t *stm, const eciidxdesc_t *d, ecimwset_t *s)
{
    memset(s, 0, sizeof *s);
    const int32_t blk = eci_bm_blksz(stm->stm_bm);
    int64_t pages, wpages;
    const char *t = param(stm, "DB_MEM_MAX_SIZE");
    if (t != nullptr ? parse_text(t, blk, &pages) != 0
                     : parse_desc(d->id_kparm[0], d->id_kparm[1], blk, ECI_MW_E_UNIT, &pages) != 0)
        return -1;
    t = param(stm, "DB_MEM_WBUF_SIZE");
    if (t != nullptr ? parse_text(t, blk, &wpages) != 0
                     : parse_desc(d->id_kparm[2], d->id_kparm[3], blk, ECI_MW_E_WUNIT, &wpages) != 0)
        return -1;
    if (pages < 2) return mwi_err(ECI_MW_E_SMALL, "window smaller than 2 pages.");
    if (wpages < 2) return mwi_err(ECI_MW_E_WSMALL, "write buffer smaller than 2 pages.");
    /* Ring page numbers are 16-bit in the window header. */
    if (pages > 65536 || wpages > 65536)
        return mwi_err(ECI_MW_E_ARG, "window or write buffer above 65536 pages.");
    t = param(stm, "DB_MEM_SYNC_IGN_OVWR");
    s->ms_ovwr = t != nullptr && (t[0] == 'T' || t[0] == 't');
    s->ms_pages = (int32_t)pages;
    s->ms_wpages = (int32_t)wpages;
    s->ms_pgsize = blk;
    s->ms_mode = d->id_subkind;
    s->ms_ktype = d->id_keytype;
    s->ms_ksize = eci_dt_size(d->id_keytype, d->id_keysize, ECIDT_FORM_MEM);
    s->ms_vlen = d->id_ridsize;
    s->ms_storage = (int32_t)d->id_kparm[4];
    s->ms_kflags = (int32_t)d->id_kparm[5];
    s->ms_lang = (int32_t)stm->stm_bm->bm_image[ECI_BMH_LANG];
    return 0;
}

/* ---- Windows kept for the storage's life (eci_mw.h) --------------------
 *
 * Each open storage keeps, in stm_keep, the windows its memory window
 * indexes opened, named by index number and root block (an index created
 * again gets a new number). g_kept_mutex guards every such list; it comes
 * after the open-database registry's and the workspace's mutex (handles
 * open under wk_mutex), and under it nothing runs but a window's own open
 * and close, which take no lock. */
struct kept_window {
    /* A window whose index was opened again with other settings is
     * retired, not freed: callers may still hold it. */
    int32_t retired;
    uint32_t idxno, root;
    ecimwset_t set;
    ecimw_t *mw;
    kept_window *next;
};

std::mutex g_kept_mutex;

void free_kept(void *keep)
{
    std::lock_guard<std::mutex> g(g_kept_mutex);
    for (kept_window *k = static_cast<kept_window *>(keep); k != nullptr;) {
        kept_window *n = k->next;
        eci_mw_close(k->mw);
        eci_g_memdrv.mem_free(k);
        k = n;
    }
}

/* The window kept for index d with settings s, opened (or opened afresh
 * for changed settings) when there is none. */
ecimw_t *kept_window_of(ecistm_t *stm, const eciidxdesc_t *d, const ecimwset_t *s)
{
    std::lock_guard<std::mutex> g(g_kept_mutex);
    kept_window *k = static_cast<kept_window *>(stm->stm_keep);
    while (k != nullptr && (k->retired || k->idxno != d->id_idxno || k->root != d->id_root))
        k = k->next;
    if (k != nullptr && memcmp(&k->set, s, sizeof *s) == 0) return k->mw;
    kept_window *fresh = static_cast<kept_window *>(eci_g_memdrv.mem_malloc(sizeof *fresh));
    ecimw_t *mw = fresh != nullptr ? eci_mw_open(s) : nullptr;
    if (mw == nullptr) {
        if (fresh == nullptr) mwi_err(ECI_MW_E_NOMEM, "no memory for a window.");
        eci_g_memdrv.mem_free(fresh);
        return nullptr;
    }
    if (k != nullptr) k->retired = 1;
    memset(fresh, 0, sizeof *fresh);
    fresh->idxno = d->id_idxno;
    fresh->root = d->id_root;
    fresh->set = *s;
    fresh->mw = mw;
    fresh->next = static_cast<kept_window *>(stm->stm_keep);
    stm->stm_keep = fresh;
    stm->stm_keep_free = free_kept;
    return mw;
}

void *mw_idx_open(ecistm_t *stm, eciidx_t *idx)
{
    ecimt_t *mt = static_cast<ecimt_t *>(mt_idx_open(stm, idx));
    if (mt == nullptr) return nullptr;
    ecimwset_t s;
    if (mt->mt_mode != ECI_MT_MODE_FIXED && mt->mt_mode != ECI_MT_MODE_SHORT) {
        mwi_err(ECI_MW_E_ARG, "a memory window keeps value modes 4 and 5 only.");
    } else if (settings(stm, &idx->ix_desc, &s) == 0) {
        mt->mt_win = kept_window_of(stm, &idx->ix_desc, &s);
        if (mt->mt_win != nullptr) return mt;
    }
    mt_idx_close(mt);
    return nullptr;
}

/* The window stays with the storage (kept_window_of). */
void mw_idx_close(void *state)
{
    ecimt_t *mt = mti_of(state);
    if (mt == nullptr) return;
    mt->mt_win = nullptr;
    mt_idx_close(mt);
}

int mw_idx_cur_intr(void *) { return 0; }

/* The multi-value index's table with the slots that add the window:
 * open (the multi-value index, then the window), close (the window, then
 * the multi-value index) and cur_intr (nothing). Level copies share the
 * window, which only close frees. */
constexpr eciidxdrv_t mw_idx_ops()
{
    eciidxdrv_t ops = mt_idx_ops();
    ops.open = mw_idx_open;
    ops.close = mw_idx_close;
    ops.cur_intr = mw_idx_cur_intr;
    return ops;
}

}  // namespace

extern "C" ecimw_t *eci_mw_of(eciidx_t *idx)
{
    if (idx == nullptr || idx->ix_desc.id_kind != ECIIDX_KIND_MW || idx->ix_level[0] == nullptr) {
        mwi_err(ECI_MW_E_ARG, "no memory window index.");
        return nullptr;
    }
    return mti_of(idx->ix_level[0])->mt_win;
}

extern "C" constinit const eciidxdrv_t eci_g_idx_mw = mw_idx_ops();
