/*
 * trn_tm_level.cpp - the block maps of a transaction's levels.
 *
 * Each level maps the data blocks written back while it was innermost to
 * the journal blocks holding their images. A level is a hash of TRAN_HASH
 * buckets (bucket = data block & (size - 1), new entries at the head).
 * Entries come from an arena that lives as long as the transaction, so a
 * nested commit moves them between levels without allocating, and a rolled
 * back level gives its entries back only when the transaction ends.
 *
 * These are also the slots the cache calls (ecicmtrnops_t): the cache
 * reads a page from the innermost level that has it and writes a page back
 * to the innermost level only.
 */
#include <algorithm>

#include <stdlib.h>
#include <string.h>

#include "eci_crc.h"
#include "trn_tm_int.h"

namespace {

// Works as a modulo only while tl_hsz is a power of two. With 8 buckets, block 13 gives 13 & 7 = 5
// and shares a chain with block 5.
uint32_t bucket_of(const ecitmlvl_t *lvl, uint32_t dno) { return dno & (uint32_t)(lvl->tl_hsz - 1); }

// Hands out the next slot of the newest chunk, adding a chunk when that one is full. Chunks do not
// move, so item pointers stay valid until arena_free. The fields of the slot are not set here;
// eci_tm_add_item fills them all.
ecitmitem_t *arena_take(ecitm_t *tm) {
    ecitmchunk_t *c = tm->tm_chunks;
    if (c == nullptr || c->tc_used == TM_CHUNK_ITEMS) {
        c = (ecitmchunk_t *)eci_g_memdrv.mem_malloc(sizeof *c);
        if (c == nullptr) {
            TM_ERR(ECI_TM_E_MEMORY, "Failed to allocate memory.(%lld)", (long long)sizeof *c);
            return nullptr;
        }
        c->tc_used = 0;
        c->tc_next = tm->tm_chunks;
        tm->tm_chunks = c;
    }
    return &c->tc_item[c->tc_used++];
}

void arena_free(ecitm_t *tm) {
    while (tm->tm_chunks != nullptr) {
        // The link lives inside the chunk, so it is read before the chunk is freed.
        ecitmchunk_t *next = tm->tm_chunks->tc_next;
        eci_g_memdrv.mem_free(tm->tm_chunks);
        tm->tm_chunks = next;
    }
}

/* Records bucket b as used before its first entry goes in. */
void mark_used(ecitmlvl_t *lvl, uint32_t b) {
    // An empty head means the bucket is not listed yet. Chains do not shrink while a level is in
    // use, so a bucket is listed once at most and tl_used, with one slot per bucket, cannot
    // overflow.
    if (lvl->tl_hash[b] == nullptr) lvl->tl_used[lvl->tl_nused++] = (int32_t)b;
}

/* Puts the used buckets in bucket order, so that walks over them meet the
 * entries in the same order as a walk over every bucket. */
void sort_used(ecitmlvl_t *lvl) {
    std::sort(lvl->tl_used, lvl->tl_used + lvl->tl_nused);
}

// Compares instead of subtracting: block numbers are unsigned 32-bit, and 3000000000 - 1 would
// turn negative as an int and sort the wrong way.
int cmp_ent(const void *a, const void *b) {
    uint32_t x = ((const ecitrnent_t *)a)->te_dno, y = ((const ecitrnent_t *)b)->te_dno;
    return x < y ? -1 : (x > y ? 1 : 0);
}

/* ---- The cache's slots ------------------------------------------------ */

ecibcnt_t *ops_counters(void *arg) {
    // The cache gets a pointer into the level itself, so what it changes there stays with that
    // level until a merge hands the counters outward.
    ecitmlvl_t *lvl = eci_tm_cur_level((ecitm_t *)arg);
    return lvl != nullptr ? &lvl->tl_cnt : nullptr;
}

int ops_search(void *arg, uint32_t dno, uint32_t *tno) {
    ecitmitem_t *it = eci_tm_search((ecitm_t *)arg, dno);
    if (it == nullptr) return 0;
    *tno = it->ti_tno;
    return 1;
}

int ops_search_cur(void *arg, uint32_t dno, uint32_t *tno) {
    ecitmlvl_t *lvl = eci_tm_cur_level((ecitm_t *)arg);
    if (lvl == nullptr) return TM_ERR(ECI_TM_E_LEVEL, "[TM] innermost level missing.");
    ecitmitem_t *it = eci_tm_cur_search_item(lvl, dno);
    if (it == nullptr) return 0;
    *tno = it->ti_tno;
    return 1;
}

int ops_add_cur(void *arg, uint32_t dno, uint32_t tno) {
    ecitmlvl_t *lvl = eci_tm_cur_level((ecitm_t *)arg);
    if (lvl == nullptr) return TM_ERR(ECI_TM_E_LEVEL, "[TM] innermost level missing.");
    return eci_tm_add_item(lvl, dno, tno) != nullptr ? 0 : -1;
}

ecicm_t *ops_committed(void *arg) { return ((ecitm_t *)arg)->tm_cm[ECI_TM_CACHE_DAT]; }

void ops_image_written(void *arg, uint32_t dno, const void *image) {
    ecitm_t *tm = (ecitm_t *)arg;
    // Only the innermost level is searched, because write-backs go there. With no level open the
    // search gets null and finds nothing, so the call does nothing.
    ecitmitem_t *it = eci_tm_cur_search_item(eci_tm_cur_level(tm), dno);
    if (it == nullptr) return;
    it->ti_crc = eci_crc_32c(image, (size_t)tm->tm_bm->bm_par->io.ip_blksz);
    // A separate flag is needed because 0 is also a possible CRC value.
    it->ti_crc_set = 1;
}

}  // namespace

// A const object at namespace scope has internal linkage in C++ unless it was declared extern
// first; this declaration lets other sources link to the table.
extern const ecicmtrnops_t tm_cache_ops;
const ecicmtrnops_t tm_cache_ops = {ops_counters, ops_search, ops_search_cur, ops_add_cur,
                                    ops_committed, ops_image_written};

ecitmlvl_t *tm_level_new(ecitm_t *tm, const ecibcnt_t *cnt, int64_t ucnt) {
    ecitmlvl_t *lvl = nullptr;
    // Only the top of the pool is tried, and only when its bucket count is the manager's current
    // one. A pooled level comes with its heads already null and tl_nused 0, so the memset is
    // saved.
    if (tm->tm_npool > 0 && tm->tm_pool[tm->tm_npool - 1]->tl_hsz == tm->tm_hsz) {
        lvl = tm->tm_pool[--tm->tm_npool];
        tm->tm_pool[tm->tm_npool] = nullptr;
    } else {
        lvl = (ecitmlvl_t *)eci_g_memdrv.mem_malloc(sizeof *lvl);
        uint64_t hbytes = (uint64_t)tm->tm_hsz * sizeof(ecitmitem_t *);
        ecitmitem_t **hash = (ecitmitem_t **)eci_g_memdrv.mem_malloc(hbytes);
        int32_t *used = (int32_t *)eci_g_memdrv.mem_malloc((uint64_t)tm->tm_hsz * sizeof(int32_t));
        if (lvl == nullptr || hash == nullptr || used == nullptr) {
            eci_g_memdrv.mem_free(lvl);
            eci_g_memdrv.mem_free(hash);
            eci_g_memdrv.mem_free(used);
            TM_ERR(ECI_TM_E_MEMORY, "Failed to allocate memory.(%lld)", (long long)hbytes);
            return nullptr;
        }
        // mark_used and the searches rely on empty buckets being null. tl_used needs no clearing,
        // since only its first tl_nused slots are read.
        memset(hash, 0, hbytes);
        lvl->tl_hsz = tm->tm_hsz;
        lvl->tl_hash = hash;
        lvl->tl_used = used;
        lvl->tl_nused = 0;
    }
    lvl->tl_cnt = *cnt;
    lvl->tl_ucnt = ucnt;
    lvl->tl_icnt = 0;
    lvl->tl_tm = tm;
    return lvl;
}

void tm_level_free(ecitmlvl_t *lvl) {
    if (lvl == nullptr) return;
    ecitm_t *tm = lvl->tl_tm;
    if (tm != nullptr && tm->tm_npool < ECI_TM_MAX_DEPTH && lvl->tl_hsz == tm->tm_hsz) {
        // Clears just the listed buckets, so the cost follows the buckets used and not the table
        // size. The items belong to the arena and are not touched, which lets a merge free a level
        // whose items now hang in another.
        for (int32_t i = 0; i < lvl->tl_nused; i++) lvl->tl_hash[lvl->tl_used[i]] = nullptr;
        lvl->tl_nused = 0;
        lvl->tl_icnt = 0;
        tm->tm_pool[tm->tm_npool++] = lvl;
        return;
    }
    eci_g_memdrv.mem_free(lvl->tl_used);
    eci_g_memdrv.mem_free(lvl->tl_hash);
    eci_g_memdrv.mem_free(lvl);
}

// Must run after the levels in use were freed, because tm_level_free puts them back into this
// pool.
void tm_level_pool_free(ecitm_t *tm) {
    while (tm->tm_npool > 0) {
        ecitmlvl_t *lvl = tm->tm_pool[--tm->tm_npool];
        tm->tm_pool[tm->tm_npool] = nullptr;
        eci_g_memdrv.mem_free(lvl->tl_used);
        eci_g_memdrv.mem_free(lvl->tl_hash);
        eci_g_memdrv.mem_free(lvl);
    }
}

void tm_levels_free_all(ecitm_t *tm) {
    for (int i = 0; i < ECI_TM_MAX_DEPTH; i++) {
        tm_level_free(tm->tm_lvl[i]);
        tm->tm_lvl[i] = nullptr;
    }
    tm_set_depth(tm, 0);
    // Comes after the loop has cleared the heads of the levels that went to the pool; otherwise a
    // reused level would point into freed chunks.
    arena_free(tm);
}

// Folds the innermost level into the one around it, without allocating. Needs a depth of at least
// 2.
void tm_level_merge(ecitm_t *tm) {
    ecitmlvl_t *in = tm->tm_lvl[tm->tm_depth - 1];
    ecitmlvl_t *out = tm->tm_lvl[tm->tm_depth - 2];
    sort_used(in);
    for (int32_t u = 0; u < in->tl_nused; u++) {
        ecitmitem_t *it = in->tl_hash[in->tl_used[u]];
        while (it != nullptr) {
            // Relinking the item below overwrites ti_next, so the rest of the chain is remembered
            // first.
            ecitmitem_t *next = it->ti_next;
            ecitmitem_t *have = eci_tm_cur_search_item(out, it->ti_dno);
            if (have != nullptr) {
                // The inner level wrote the block later, so its journal block and CRC replace the
                // outer ones in place. If outer maps block 7 to 3 and inner maps it to 9, outer
                // ends with 7 to 9 and tl_icnt unchanged. The inner item stays unused in the
                // arena.
                have->ti_tno = it->ti_tno;
                have->ti_crc = it->ti_crc;
                have->ti_crc_set = it->ti_crc_set;
            } else {
                uint32_t ob = bucket_of(out, it->ti_dno);
                mark_used(out, ob);
                it->ti_next = out->tl_hash[ob];
                out->tl_hash[ob] = it;
                out->tl_icnt++;
            }
            it = next;
        }
    }
    // The inner counters carry on from the nested work, so they replace the outer ones and are not
    // added to them.
    out->tl_cnt = in->tl_cnt;
    out->tl_ucnt = in->tl_ucnt;
    tm_level_free(in);
    tm->tm_lvl[tm->tm_depth - 1] = nullptr;
    tm_set_depth(tm, tm->tm_depth - 1);
}

void tm_sort_entries(ecitrnent_t *ent, int32_t count) {
    if (count > 1) qsort(ent, (size_t)count, sizeof *ent, cmp_ent);
}

// Returns the level's entries as an array in ascending block order, which the caller must free. An
// empty level gives 0 with a null array, so success does not imply a pointer.
int tm_level_sorted(ecitmlvl_t *lvl, ecitrnent_t **out, int32_t *count) {
    *out = nullptr;
    *count = 0;
    if (lvl->tl_icnt == 0) return 0;
    // tl_icnt grows with every item linked into a chain, so it is exactly the number of entries
    // the walk below writes.
    uint64_t bytes = (uint64_t)lvl->tl_icnt * sizeof(ecitrnent_t);
    ecitrnent_t *ent = (ecitrnent_t *)eci_g_memdrv.mem_malloc(bytes);
    if (ent == nullptr) return TM_ERR(ECI_TM_E_MEMORY, "Failed to allocate memory.(%lld)", (long long)bytes);
    int32_t n = 0;
    sort_used(lvl);
    for (int32_t u = 0; u < lvl->tl_nused; u++)
        for (const ecitmitem_t *it = lvl->tl_hash[lvl->tl_used[u]]; it != nullptr; it = it->ti_next)
            ent[n++] = ecitrnent_t{it->ti_dno, it->ti_tno};
    tm_sort_entries(ent, n);
    *out = ent;
    *count = n;
    return 0;
}

// Does not look for an existing entry. A second add of the same block would hide the first from
// searches, yet tm_level_sorted would return both, so callers search first.
extern "C" ecitmitem_t *eci_tm_add_item(ecitmlvl_t *level, uint32_t dno, uint32_t tno) {
    if (level == nullptr || level->tl_tm == nullptr) {
        TM_ERR(ECI_TM_E_ARG, "[TM] level missing.");
        return nullptr;
    }
    // Taken before the bucket is marked: if this fails, no empty bucket is left in tl_used to be
    // listed again later.
    ecitmitem_t *it = arena_take(level->tl_tm);
    if (it == nullptr) return nullptr;
    uint32_t b = bucket_of(level, dno);
    mark_used(level, b);
    it->ti_dno = dno;
    it->ti_tno = tno;
    it->ti_crc = 0;
    it->ti_crc_set = 0;
    it->ti_next = level->tl_hash[b];
    level->tl_hash[b] = it;
    level->tl_icnt++;
    return it;
}

extern "C" ecitmitem_t *eci_tm_cur_search_item(ecitmlvl_t *level, uint32_t dno) {
    if (level == nullptr) return nullptr;
    for (ecitmitem_t *it = level->tl_hash[bucket_of(level, dno)]; it != nullptr; it = it->ti_next)
        if (it->ti_dno == dno) return it;
    return nullptr;
}

extern "C" int eci_tm_cur_search(ecitmlvl_t *level, uint32_t dno) {
    return eci_tm_cur_search_item(level, dno) != nullptr ? 1 : 0;
}

extern "C" ecitmitem_t *eci_tm_search(ecitm_t *tm, uint32_t dno) {
    if (tm == nullptr) return nullptr;
    // Goes from the innermost level outwards, so the first hit is the newest image. Null means
    // that no open level has written the block back.
    for (int i = tm->tm_depth - 1; i >= 0; i--) {
        ecitmitem_t *it = eci_tm_cur_search_item(tm->tm_lvl[i], dno);
        if (it != nullptr) return it;
    }
    return nullptr;
}

extern "C" ecitmlvl_t *eci_tm_cur_level(ecitm_t *tm) {
    if (tm == nullptr || tm->tm_depth <= 0) return nullptr;
    return tm->tm_lvl[tm->tm_depth - 1];
}

extern "C" const ecicmtrn_t *eci_tm_cache_trn(ecitm_t *tm) {
    if (tm == nullptr || tm->tm_depth <= 0) return nullptr;
    return &tm->tm_cmtrn;
}
