/*
 * trn_tm_wal.cpp - the transaction manager's WAL steps: the commit into
 * the WAL map, check-points, and bringing another process's commits into
 * view.
 *
 * A WAL commit, in order:
 *   1. (prepare) page images, item blocks and the commit block appended to
 *      the WAL, the commit block sealed with its pages' CRCs; the header on
 *      disk still ends at the last commit, so a crash here leaves a tail
 *      that the next begin cuts off;
 *   2. the commit's entries merged into the WAL map;
 *   3. the WAL header with the new serial, bcnt, the map's CRC and length
 *      and the section before this commit; one flush for 1 and 3
 *                                                   <- the commit point;
 *   4. when the WAL has grown to the check-point size, the header again
 *      with wsync 'S', flushed, and the check-point.
 * A crash between 2 and 3 leaves a map whose CRC the header does not know:
 * readers refuse it (20029) and warm restart rebuilds it from the header's
 * commit chain, which ends at the last complete commit. A power loss
 * inside 3's flush may leave the new header on disk without some of 1's
 * blocks (the disk orders nothing inside one flush): the seal shows it,
 * and warm restart goes back to the section before, whose commit the
 * previous flush made whole (blocks a power loss took read as nothing;
 * blocks that are there but wrong are damage, and are not gone back past).
 * A check-point begins only after 4, so the commit warm restart goes back
 * past never reached the data file.
 * What the order guarantees: a commit that returned is on disk whole; one
 * that did not is either whole or gone, never in part.
 * A failure in 2 restores the counters and leaves the map as it was; a
 * failure in 3 leaves it unknown whether the commit counts, so the manager
 * fails until warm restart has looked at the files.
 */
#include <string.h>

#include "eci_map.h"
#include "trn_tm_int.h"

namespace {

constexpr int kDat = ECI_BM_AREA_DAT;
constexpr int kTrn = ECI_BM_AREA_TRN;

int wal_copy(ecibm_t *bm, void *buf, ecitm_t *tm);

int open_map(ecibm_t *bm) {
    if (bm->bm_map != nullptr) return 0;
    bm->bm_map = eci_map_open(bm);
    return bm->bm_map != nullptr ? 0 : -1;
}

/* 1 when the WAL, wal bytes long, has grown to the check-point size. */
int checkpoint_due(ecibm_t *bm, int64_t wal, uint32_t map_cnt) {
    int64_t mapped = (int64_t)map_cnt * bm->bm_par->io.ip_blksz;
    int64_t big = wal > mapped ? wal : mapped;
    return (big >> 20) >= (int64_t)eci_bm_chk_size(bm) ? 1 : 0;
}

}  // namespace

extern "C" int eci_tm_wal_commit(ecibm_t *bm, ecitm_t *tm) {
    if (bm == nullptr || tm == nullptr || tm->tm_depth < 1)
        return TM_ERR(ECI_TM_E_ARG, "[TM] WAL commit without a transaction.");
    ecitmlvl_t *lvl = tm->tm_lvl[0];
    const ecibcnt_t cnt_before = bm->bm_cnt[kDat];
    const int64_t ucnt_before = bm->bm_ucnt[kDat];
    const ecibmtrn_t trn_prepared = bm->bm_trn;

    for (int32_t i = 0; i < tm->tm_list_cnt; i++)
        if (tm_discard_dat(tm, tm->tm_list[i].te_dno) != 0)
            return TM_ERR(ECI_TM_E_WAL_COMMIT, "[TM] WAL commit failed.");

    bm->bm_cnt[kDat] = lvl->tl_cnt;
    bm->bm_ucnt[kDat] = ucnt_before + 1;
    tm->tm_img.ti_serial = bm->bm_ucnt[kDat];
    bm->bm_trn.tr_serial = bm->bm_ucnt[kDat];
    bm->bm_trn.tr_tstat = ECI_TRN_TSTAT_WRITTEN;
    bm->bm_trn.tr_wsync = 0;

    ecitrnpos_t pos = {bm->bm_trn.tr_pos, bm->bm_trn.tr_sz, bm->bm_trn.tr_bno};
    ecimapinfo_t info;
    if (open_map(bm) != 0 || eci_map_append(bm->bm_map, &tm->tm_img, tm->tm_list, &pos) != 0 ||
        eci_map_info(bm->bm_map, &info) != 1) {
        /* The map keeps its previous content when a write fails, and the
         * WAL header on disk still ends at the last commit: put memory back
         * the way it was before this commit began. */
        bm->bm_cnt[kDat] = cnt_before;
        bm->bm_ucnt[kDat] = ucnt_before;
        bm->bm_trn = trn_prepared;
        TM_ERR(ECI_TM_E_MAP_APPEND, "[TM] WAL map append failed.");
        return TM_ERR(ECI_TM_E_WAL_COMMIT, "[TM] WAL commit failed.");
    }
    bm->bm_trn.tr_map_crc = info.mi_crc;
    bm->bm_trn.tr_map_size = info.mi_maplen;
    bm->bm_trn.tr_map_cnt = info.mi_cnt;
    /* The commit block just appended ends the WAL (appends go to the file's
     * end), so its end is the WAL's size without asking the file. */
    const int64_t wal_end = (int64_t)pos.tp_pos + (int64_t)pos.tp_sz;
    const bool due = checkpoint_due(bm, wal_end, info.mi_cnt) != 0;
    /* The header keeps the section it had before this commit beside the
     * new one: it goes out under the same flush as the commit's records,
     * and warm restart goes back to it when they did not all arrive. */
    bm->bm_trn_before = tm->tm_saved;
    bm->bm_trn_before_ok = 1;

    if (eci_bm_trn_write_header(bm) != 0) {
        tm->tm_failed = ECI_TM_E_WAL_COMMIT;
        TM_ERR(ECI_TM_E_HDR, "[TM] WAL header not written.");
        return TM_ERR(ECI_TM_E_WAL_COMMIT, "[TM] WAL commit failed.");
    }
    if (!due) return 0;
    /* 'S' goes out only once the commit is whole on disk: warm restart
     * reads it as "the data file may hold this commit's pages" and then
     * never goes back past it. */
    bm->bm_trn.tr_wsync = ECI_TRN_WSYNC_DUE;
    if (eci_bm_trn_write_header(bm) != 0) {
        /* The commit stands (the flush before this one made it whole); no
         * check-point is begun without the mark on disk. */
        eci_log_print(ECI_LOG_ERROR, 0, nullptr, 0, "[TM] check-point not begun.(%d)", eci_error_last_code());
        tm->tm_failed = ECI_TM_E_CHKPT;
        return 0;
    }

    if (wal_copy(bm, nullptr, tm) != 0) {
        /* The commit stands: its pages are in the WAL and the map names
         * them. Only the WAL is not emptied; the next commit tries the
         * check-point again. */
        eci_log_print(ECI_LOG_ERROR, 0, nullptr, 0, "[TM] check-point failed.(%d)", eci_error_last_code());
        if (tm_bm_failed(bm)) tm->tm_failed = ECI_TM_E_CHKPT;
        return 0;
    }
    return 1;
}

namespace {

/* Blocks a check-point writes into the data file at once at most. */
constexpr int32_t kCopyRun = 16;

/* The newest image of map entry e that a cache of the committing process
 * still holds, or null. The commit's own pages are in the transaction
 * cache, clean and last written to exactly that WAL block; the pages of
 * earlier commits are in the data cache, which holds the committed copy of
 * every block it has clean (the commit discarded its own blocks there). */
const void *cached_image(ecitm_t *tm, const ecitrnent_t *e) {
    if (tm == nullptr) return nullptr;
    ecicm_t *trn = tm->tm_cm[ECI_TM_CACHE_TRN], *dat = tm->tm_cm[ECI_TM_CACHE_DAT];
    void *data = trn != nullptr ? eci_cm_search_cache(trn, e->te_dno) : nullptr;
    if (data != nullptr) {
        const ecicmpage_t *pg = eci_cm_page_of(data);
        if ((pg->pg_flags & ECI_CM_F_BLOCK) && !(pg->pg_flags & ECI_CM_F_DIRTY) &&
            pg->pg_ent.te_dno == e->te_dno && pg->pg_ent.te_tno == e->te_tno)
            return data;
        return nullptr; /* the transaction had the block: the data cache's copy is older */
    }
    data = dat != nullptr ? eci_cm_search_cache(dat, e->te_dno) : nullptr;
    if (data == nullptr) return nullptr;
    const ecicmpage_t *pg = eci_cm_page_of(data);
    return (pg->pg_flags & ECI_CM_F_BLOCK) && !(pg->pg_flags & ECI_CM_F_DIRTY) ? data : nullptr;
}

/* The check-point; tm, when given, is the manager whose commit makes it:
 * images its caches hold are taken from there, and runs of consecutive
 * data blocks among them go out in one write. Every other block is read
 * from the WAL and written alone. */
int wal_copy(ecibm_t *bm, void *buf, ecitm_t *tm) {
    if (bm == nullptr || bm->bm_par == nullptr) return TM_ERR(ECI_TM_E_ARG, "[TM] block manager missing.");
    if (open_map(bm) != 0) return TM_ERR(ECI_TM_E_CHKPT, "[TM] check-point failed.");
    int32_t n = eci_map_entries(bm->bm_map, nullptr, 0);
    if (n < 0) return TM_ERR(ECI_TM_E_CHKPT, "[TM] check-point failed.");
    if (n == 0) return 0;
    int32_t blksz = bm->bm_par->io.ip_blksz;
    uint64_t bytes = (uint64_t)n * sizeof(ecitrnent_t);
    ecitrnent_t *ent = (ecitrnent_t *)eci_g_memdrv.mem_malloc(bytes);
    const int32_t room = tm != nullptr ? kCopyRun : 1;
    uint8_t *own = buf == nullptr || room > 1 ? (uint8_t *)eci_g_memdrv.mem_malloc((uint64_t)blksz * room) : nullptr;
    uint8_t *block = own != nullptr ? own : (uint8_t *)buf;
    int rc = 0;
    if (ent == nullptr || block == nullptr) {
        rc = TM_ERR(ECI_TM_E_MEMORY, "Failed to allocate memory.(%lld)", (long long)bytes);
    } else if (eci_map_entries(bm->bm_map, ent, n) != n) {
        rc = TM_ERR(ECI_TM_E_CHKPT, "[TM] WAL map changed during the check-point.");
    }
    uint32_t jcnt = bm->bm_cnt[kTrn].bcnt;
    /* The map is a file: a WAL block it names must lie inside the
     * committed WAL, and a data block is never the header. */
    auto in_range = [&](const ecitrnent_t &e) {
        if (e.te_tno != 0 && e.te_tno <= jcnt && e.te_dno != 0) return true;
        rc = TM_ERR(ECI_TM_E_JREAD, "[TM] WAL map entry out of range.(%u %u)", (unsigned)e.te_dno,
                    (unsigned)e.te_tno);
        return false;
    };
    for (int32_t i = 0; i < n && rc == 0;) {
        if (!in_range(ent[i])) break;
        const void *img = cached_image(tm, &ent[i]);
        int32_t k = 1;
        if (img != nullptr) {
            while (k < room && i + k < n && ent[i + k].te_dno == ent[i].te_dno + (uint32_t)k) {
                if (!in_range(ent[i + k])) break;
                const void *next = cached_image(tm, &ent[i + k]);
                if (next == nullptr) break;
                if (k == 1) memcpy(block, img, (size_t)blksz);
                memcpy(block + (size_t)k * (size_t)blksz, next, (size_t)blksz);
                k++;
            }
            if (rc != 0) break;
        } else if (eci_bm_read(bm, kTrn, ent[i].te_tno, block) != 0) {
            rc = TM_ERR(ECI_TM_E_JREAD, "[TM] WAL block not read.(%u)", (unsigned)ent[i].te_tno);
            break;
        }
        int wrc = k > 1 ? eci_bm_write_run(bm, kDat, ent[i].te_dno, (uint32_t)k, block)
                        : eci_bm_write(bm, kDat, ent[i].te_dno, img != nullptr ? img : block);
        if (wrc != 0) rc = TM_ERR(ECI_TM_E_DWRITE, "[TM] data block not written.(%u)", (unsigned)ent[i].te_dno);
        i += k;
    }
    if (rc == 0 && eci_bm_write_header(bm, kDat) != 0)
        rc = TM_ERR(ECI_TM_E_DHDR, "[TM] data file header not written.");
    if (rc == 0 && eci_bm_sync(bm, kDat) != 0) rc = TM_ERR(ECI_TM_E_FLUSH, "[TM] data file not flushed.");
    eci_g_memdrv.mem_free(ent);
    eci_g_memdrv.mem_free(own);
    if (rc != 0) return TM_ERR(ECI_TM_E_CHKPT, "[TM] check-point failed.");
    return 0;
}

}  // namespace

extern "C" int eci_tm_wal_sync(ecibm_t *bm, void *buf) { return wal_copy(bm, buf, nullptr); }

extern "C" int eci_tm_wal_update_check(ecibm_t *bm) {
    if (bm == nullptr || bm->bm_par == nullptr) return TM_ERR(ECI_TM_E_ARG, "[TM] block manager missing.");
    int rc = eci_bm_trn_wal_check(bm);
    if (rc < 0) return -1;
    if (rc == 1) {
        ecimapinfo_t info;
        if (eci_map_info(bm->bm_map, &info) != 1) return -1;
        if (info.mi_img.ti_serial == bm->bm_ucnt[kDat]) return 0;
        bm->bm_cnt[kDat] = info.mi_img.ti_after;
        bm->bm_ucnt[kDat] = info.mi_img.ti_serial;
        return 1;
    }
    int64_t ucnt = bm->bm_ucnt[kDat];
    if (eci_bm_read_header(bm, kDat) != 0) return -1;
    return bm->bm_ucnt[kDat] != ucnt ? 1 : 0;
}

extern "C" int eci_tm_wal_db_sync(ecibm_t *bm) {
    if (bm == nullptr || bm->bm_par == nullptr) return TM_ERR(ECI_TM_E_ARG, "[TM] block manager missing.");
    if (!eci_bm_is_wal(bm)) return 0;
    int rc = eci_tm_wal_update_check(bm);
    if (rc < 0) return TM_ERR(ECI_TM_E_WAL_UPDATE, "[TM] WAL update check failed.");
    if (rc == 0) return 0;
    /* Marked before the data file is touched, as a commit marks the
     * check-point it makes: warm restart must know that the data file may
     * hold pages of every commit in the WAL when it finds the WAL cut. */
    if (bm->bm_trn.tr_ccnt != 0 && bm->bm_trn.tr_wsync != ECI_TRN_WSYNC_DUE) {
        bm->bm_trn.tr_wsync = ECI_TRN_WSYNC_DUE;
        if (eci_bm_trn_write_header(bm) != 0) return TM_ERR(ECI_TM_E_HDR, "[TM] WAL header not written.");
    }
    if (eci_tm_wal_sync(bm, nullptr) != 0) return -1;
    if (eci_bm_trn_drop(bm, 1) != 0) return TM_ERR(ECI_TM_E_DROP, "[TM] WAL not emptied.");
    return 1;
}
