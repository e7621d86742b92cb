/*
 * stm_data.cpp - keeping this process's view of a database current: the
 * data cache's write-back, the header re-reads before a read, the check
 * for another writer's commit, the block counters allocation uses and the
 * WAL check-point.
 *
 * Each of these runs under stm_mutex, since it changes the block manager's
 * counters and header image or the data cache that the page layer reads
 * under the same mutex. None of them waits for a lock level while holding
 * it: the check-point takes the database lock first.
 */
#include "blk_bm_int.h"
#include "eci_map.h"
#include "stm_int.h"

namespace {

/* In WAL mode: the WAL map, opened or re-read, and the WAL file opened for
 * reading the blocks it names. Cutting or creating the WAL is a writer's
 * business (the transaction begin, under the reserved lock): a reader that
 * did it could cut away the page images of a transaction another process
 * is writing. */
int wal_ready_for_read(ecibm_t *bm)
{
    if (bm->bm_map == nullptr) {
        bm->bm_map = eci_map_open(bm);
        if (bm->bm_map == nullptr) return -1;
    } else if (eci_map_read(bm->bm_map) != 0) {
        return -1;
    }
    if (bm->bm_io[ECI_BM_AREA_TRN] != nullptr) return 0;
    char path[BM_PATH_MAX];
    if (eci_bm_int_create_path(bm, ECI_BM_AREA_TRN, path, (int)sizeof path) != 0) return -1;
    int e = eci_io_exists(bm->bm_par->wp_drvno, path, bm->bm_res);
    if (e < 0) return -1;
    if (e == 0) return 0;
    return eci_bm_int_open_file(bm, ECI_BM_AREA_TRN, 1);
}

int crit_read(ecibm_t *bm)
{
    if (eci_bm_read_header(bm, ECI_BM_AREA_DAT) != 0) return -1;
    if (!eci_bm_is_wal(bm)) return 0;
    if (wal_ready_for_read(bm) != 0) return -1;
    ecimapinfo_t info;
    int has = eci_map_info(bm->bm_map, &info);
    if (has < 0) return -1;
    /* The map's serial is the update count after its newest commit; the
     * data file header lags behind it until the next check-point. */
    if (has == 1 && info.mi_cnt > 0 && info.mi_img.ti_serial != bm->bm_ucnt[ECI_BM_AREA_DAT]) {
        bm->bm_cnt[ECI_BM_AREA_DAT] = info.mi_img.ti_after;
        bm->bm_ucnt[ECI_BM_AREA_DAT] = info.mi_img.ti_serial;
    }
    return 0;
}

}  // namespace

extern "C" int eci_stm_sync(ecistm_t *stm)
{
    if (!stm_check_any(stm) || stm_refuse_failed(stm)) return -1;
    StmHeld held(stm);
    if (!held.ok()) return -1;
    ecibm_t *bm = stm->stm_bm;
    int rc = 0;
    if (eci_cm_write_cache(stm->stm_dcm, nullptr) != 0 || eci_bm_write_header(bm, ECI_BM_AREA_DAT) != 0 ||
        eci_bm_sync(bm, ECI_BM_AREA_DAT) != 0)
        rc = -1;
    return stm_done(stm, rc);
}

extern "C" int eci_stm_check_update(ecistm_t *stm)
{
    if (!stm_check_any(stm) || stm_refuse_failed(stm)) return -1;
    StmHeld held(stm);
    if (!held.ok()) return -1;
    ecibm_t *bm = stm->stm_bm;
    if (eci_bm_is_wal(bm)) {
        int r = eci_tm_wal_update_check(bm);
        if (r <= 0) return stm_done(stm, r);
    } else {
        int64_t seen = bm->bm_ucnt[ECI_BM_AREA_DAT];
        if (eci_bm_read_header(bm, ECI_BM_AREA_DAT) != 0) return stm_done(stm, -1);
        if (bm->bm_ucnt[ECI_BM_AREA_DAT] == seen) return 0;
    }
    /* Every cached page may be older than what the other writer wrote;
     * none of them is written back, since only committed pages are here. */
    if (eci_cm_release_cache_all(stm->stm_dcm) != 0) return -1;
    return 1;
}

extern "C" int eci_stm_read_header(ecistm_t *stm)
{
    if (!stm_check_any(stm)) return -1;
    StmHeld held(stm);
    if (!held.ok()) return -1;
    return eci_bm_read_header(stm->stm_bm, ECI_BM_AREA_DAT);
}

extern "C" int eci_stm_crit_read(ecistm_t *stm)
{
    if (!stm_check_any(stm) || stm_refuse_failed(stm)) return -1;
    StmHeld held(stm);
    if (!held.ok()) return -1;
    return stm_done(stm, crit_read(stm->stm_bm));
}

extern "C" int eci_stm_get_block_counter(ecistm_t *stm, int area, ecibcnt_t *out)
{
    if (!stm_check_any(stm)) return -1;
    if (out == nullptr || area < 0 || area >= ECI_BM_AREA_COUNT)
        return STM_ERR(ECI_STM_E_ARG, "[STM] area or output missing.(area %d)", area);
    StmHeld held(stm);
    if (!held.ok()) return -1;
    /* A level's counters are a copy of the data file's, so they stand in
     * for the data area only. */
    ecitmlvl_t *lvl = stm->stm_tm != nullptr && area == ECI_BM_AREA_DAT ? eci_tm_cur_level(stm->stm_tm) : nullptr;
    *out = lvl != nullptr ? lvl->tl_cnt : stm->stm_bm->bm_cnt[area];
    return 0;
}

extern "C" int eci_stm_wal_sync(ecistm_t *stm)
{
    if (!stm_check_regular(stm)) return -1;
    if (!eci_bm_is_wal(stm->stm_bm)) return STM_ERR(ECI_STM_E_ARG, "[STM] database without WAL.");
    if (stm_refuse_failed(stm)) return -1;
    int32_t me = eci_tm_thread_self();
    int owned = eci_lm_is_dblock_own(stm->stm_lm, me);
    if (owned < 0) return -1;
    int lk = eci_lm_dblock(stm->stm_lm, me);
    if (lk < 0) return -1;
    if (lk == 1) return STM_ERR(ECI_STM_E_BUSY, "Database is locked. (check-point)");
    int rc;
    {
        StmHeld held(stm);
        if (!held.ok()) {
            rc = -1;
        } else {
            rc = eci_tm_wal_db_sync(stm->stm_bm);
        }
    }
    /* A caller that held the database lock before keeps it. */
    if (!owned && eci_lm_dbunlock(stm->stm_lm, me) != 0) rc = -1;
    return stm_done(stm, rc);
}
