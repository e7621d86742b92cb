/*
 * trn_tm_warm_wal.cpp - warm restart in WAL mode: make sure the WAL map
 * describes exactly the WAL's committed records, rebuilding the WAL header
 * from the map or the map from the WAL's commit chain when needed, and cut
 * the WAL back to its committed length.
 *
 *   MAP --open fails: logged, go on without it---------------> WAL?
 *   WAL? --no WAL, or shorter than its header: map cleared---> DONE
 *   WAL? --cannot be opened or sized-------------------------> FAILED
 *   WAL --header CRC wrong, map has a header:
 *         header rebuilt from the map [rebuild_header], or from the
 *         section before the map's newest commit when that is not
 *         whole ---------------------------------------------> COMMITS?
 *   WAL --header unreadable otherwise------------------------> FAILED
 *   WAL --data file's bcnt beyond the data file and what the cut keeps
 *         of the WAL (20010)---------------------------------> FAILED
 *   COMMITS? --none: map cleared-----------------------------> CUT
 *   COMMITS? --newest commit not where bcnt, pos and sz say---> FAILED
 *   COMMITS? --WAL shorter than the newest commit, or (header written
 *              with its records under one flush) the newest commit not
 *              whole [tm_commit_whole, wal_cut_short]:
 *              all check-pointed: WAL and map emptied--------> DONE
 *              back to the commit before, map rebuilt--------> CUT
 *              neither shown safe----------------------------> FAILED
 *   COMMITS? --map's CRC and length are the header's---------> CUT
 *   COMMITS? --else [wal_recreate_map]: map rebuilt----------> CUT
 *   COMMITS? --map cannot be rebuilt-------------------------> FAILED
 *   CUT --eci_bm_trn_wal_cut--------------------------------> DONE
 *
 * Invariants: in DONE the WAL is its header plus the committed records,
 * no more; when it counts commits, the map holds for every data block the
 * newest WAL block of the header's commit chain and its CRC and length are
 * those the header records; the block manager's data counters and update
 * count are the newest commit's. FAILED leaves the WAL and the data file
 * as they were: opening a database whose WAL counts commits that the map
 * cannot be made to describe would serve the data file's older pages as if
 * they were current.
 */
#include <string.h>

#include "eci_map.h"
#include "trn_tm_int.h"

namespace {

constexpr int kDat = ECI_BM_AREA_DAT;
constexpr int kTrn = ECI_BM_AREA_TRN;

#define WARM_LOG(level, ...) eci_log_print((level), 0, nullptr, 0, __VA_ARGS__)

int fail_logged(const char *fmt) {
    int code = eci_error_last_code();
    WARM_LOG(ECI_LOG_WARN, fmt, code);
    return -1;
}

/* Empties the map. A map that could not even be opened is removed, so
 * that the next user creates a sound one. */
int clear_map(ecibm_t *bm, bool has_hdr, const char *msg) {
    if (bm->bm_map == nullptr) return eci_map_remove(bm);
    if (!has_hdr) return 0;
    WARM_LOG(ECI_LOG_WARN, "%s", msg);
    return eci_map_clear(bm->bm_map);
}

/* A committed WAL ends with its newest commit block: the header's bcnt is
 * that block's number, and pos and sz are its byte offset and one block. */
bool commit_pos_sound(const ecibmtrn_t *t, uint32_t bcnt, int32_t blksz) {
    return t->tr_bno != 0 && t->tr_bno == bcnt && t->tr_sz == (uint32_t)blksz &&
           (uint64_t)t->tr_pos == (uint64_t)t->tr_bno * (uint32_t)blksz;
}

/* Whether the commit at pos, written after the section before (none when
 * its ccnt is 0), was lost to a power loss inside the flush that was to
 * make it whole: 1 when it is not whole and a block after the section
 * before reads as nothing; 0 when it is whole, or when its blocks are all
 * there but wrong (damage after it was made, judged as before); -1 when
 * the WAL could not be read. */
int commit_lost(ecitm_t *tm, const ecitrnpos_t *pos, const ecibmtrn_t *before) {
    int whole = tm_commit_whole(tm, pos);
    if (whole != 0) return whole < 0 ? -1 : 0;
    return tm_blocks_missing(tm->tm_bm, before->tr_ccnt != 0 ? before->tr_bno + 1 : 1, pos->tp_bno);
}

/* Step 4: the WAL header's CRC is wrong (a torn header write); the map
 * still says where the newest commit lies. */
int rebuild_header(ecitm_t *tm, const ecimapinfo_t *info) {
    ecibm_t *bm = tm->tm_bm;
    ecitrnpos_t pos = info->mi_pos;
    if (tm_read_trn_exec_cmd(tm, &pos, nullptr, ECI_TM_RD_CHECK, nullptr) != 0)
        return fail_logged("[WARM] Recreate map error 1.[%d]");
    bm->bm_part[kTrn] = 1;
    bm->bm_pstat[kTrn] = 0;
    bm->bm_trn_before_ok = 0;
    /* The header was torn inside the flush that was to make the map's
     * newest commit whole: when it is not, the map (whose CRC held) still
     * records the section before it, whose commit an earlier flush made
     * whole. The map itself is rebuilt from that commit's chain. */
    const int lost = commit_lost(tm, &pos, &info->mi_img.ti_prev);
    if (lost < 0) return fail_logged("[WARM] Recreate map error 1.[%d]");
    if (lost == 1) {
        const ecibmtrn_t prev = info->mi_img.ti_prev;
        const ecitrnpos_t ppos = {prev.tr_pos, prev.tr_sz, prev.tr_bno};
        bool linked = (int64_t)prev.tr_ccnt + 1 == info->mi_img.ti_ccnt &&
                      (prev.tr_ccnt == 0 ? bm->bm_ucnt[kDat] == info->mi_img.ti_ucnt_before
                                         : bm->bm_ucnt[kDat] <= prev.tr_serial && prev.tr_bno < pos.tp_bno &&
                                               commit_pos_sound(&prev, prev.tr_bno, bm->bm_par->io.ip_blksz));
        if (!linked || (prev.tr_ccnt != 0 && tm_commit_whole(tm, &ppos) != 1))
            return fail_logged("[WARM] Recreate map error 1.[%d]");
        WARM_LOG(ECI_LOG_WARN, "[WARM] WAL header torn and its newest commit not whole; back to commit %d.",
                 (int)prev.tr_ccnt);
        bm->bm_trn = prev;
        bm->bm_trn.tr_map_crc = ~info->mi_crc; /* the map describes the lost commit: rebuilt below */
        bm->bm_cnt[kTrn] = ecibcnt_t{prev.tr_ccnt == 0 ? 0 : prev.tr_bno, 0, 0};
        bm->bm_ucnt[kTrn] = 0;
        if (eci_bm_trn_write_header(bm) != 0) return fail_logged("[WARM] Recreate map error 2.[%d]");
        return 0;
    }
    ecibmtrn_t *t = &bm->bm_trn;
    memset(t, 0, sizeof *t);
    bm->bm_cnt[kTrn] = ecibcnt_t{pos.tp_bno, 0, 0};
    bm->bm_ucnt[kTrn] = 0;
    t->tr_ccnt = info->mi_img.ti_ccnt;
    t->tr_tstat = ECI_TRN_TSTAT_WRITTEN;
    t->tr_serial = info->mi_img.ti_serial;
    t->tr_ctime = info->mi_img.ti_ctime;
    t->tr_pos = pos.tp_pos;
    t->tr_sz = pos.tp_sz;
    t->tr_bno = pos.tp_bno;
    t->tr_map_crc = info->mi_crc;
    t->tr_map_size = info->mi_maplen;
    t->tr_map_cnt = info->mi_cnt;
    if (eci_bm_trn_write_header(bm) != 0) return fail_logged("[WARM] Recreate map error 2.[%d]");
    return 0;
}

/* Walks the commit chain from the newest commit back to the first one
 * after the WAL was emptied and collects the newest WAL block of every
 * data block. */
int collect_chain(ecitm_t *tm, tmcollect_t *list, ecitrnimg_t *newest, ecitrnpos_t *newest_pos) {
    ecibm_t *bm = tm->tm_bm;
    ecitrnpos_t pos = {bm->bm_trn.tr_pos, bm->bm_trn.tr_sz, bm->bm_trn.tr_bno};
    uint32_t below = UINT32_MAX;
    int32_t steps = 0;
    while (pos.tp_pos != 0) {
        /* Saved positions come from the file: each must lie before the
         * commit that saved it, and there are no more commits than the
         * header counts, so a damaged link ends the walk. */
        if (pos.tp_pos >= below || steps >= bm->bm_trn.tr_ccnt) {
            TM_ERR(ECI_TM_E_JREAD, "[WARM] commit chain damaged.(offset %u, step %d)",
                   (unsigned)pos.tp_pos, (int)steps);
            return -1;
        }
        if (tm_read_trn_exec_cmd(tm, &pos, list, ECI_TM_RD_COLLECT, nullptr) != 0) return -1;
        if (steps == 0) {
            *newest = tm->tm_img;
            *newest_pos = pos;
        }
        below = pos.tp_pos;
        steps++;
        pos = ecitrnpos_t{tm->tm_saved.tr_pos, tm->tm_saved.tr_sz, tm->tm_saved.tr_bno};
    }
    if (steps == 0) {
        TM_ERR(ECI_TM_E_JREAD, "[WARM] WAL header names no commit block.");
        return -1;
    }
    return 0;
}

/* Step 6: the map does not describe the WAL. */
int wal_recreate_map(ecitm_t *tm) {
    ecibm_t *bm = tm->tm_bm;
    if (bm->bm_map == nullptr) {
        /* A map that cannot be opened is replaced. One that opens is
         * rewritten in place below, so that a process still holding it
         * mapped sees the new content. */
        if (eci_map_remove(bm) != 0 || (bm->bm_map = eci_map_open(bm)) == nullptr)
            return fail_logged("[WARM] Create map error.[%d]");
    }
    int32_t cap = (int32_t)bm->bm_trn.tr_map_cnt;
    if (cap <= 0 || cap > ECI_MAP_MAX_ENTRIES) cap = ECI_MAP_MAX_ENTRIES;
    tmcollect_t list;
    if (tm_collect_init(&list, cap) != 0) return -1;
    ecitrnimg_t newest;
    ecitrnpos_t newest_pos;
    int rc = collect_chain(tm, &list, &newest, &newest_pos);
    if (rc != 0) {
        fail_logged("[WARM] Recreate map error.[%d]");
    } else {
        tm_sort_entries(list.tc_ent, list.tc_cnt);
        newest.ti_serial += 1;
        if (eci_map_write(bm->bm_map, &newest, list.tc_ent, list.tc_cnt, &newest_pos) != 0)
            rc = fail_logged("[WARM] Recreate map error.[%d]");
    }
    tm_collect_free(&list);
    if (rc != 0) return -1;
    /* The new map's CRC and length go into the header; without that every
     * reader's WAL check would keep refusing the rebuilt map. */
    ecimapinfo_t info;
    if (eci_map_info(bm->bm_map, &info) != 1) return -1;
    bm->bm_trn.tr_map_crc = info.mi_crc;
    bm->bm_trn.tr_map_size = info.mi_maplen;
    bm->bm_trn.tr_map_cnt = info.mi_cnt;
    if (eci_bm_trn_write_header(bm) != 0) return fail_logged("[WARM] Recreate map error 2.[%d]");
    WARM_LOG(ECI_LOG_WARN, "[WARM] map recreated from the WAL.(entries %d)", (int)info.mi_cnt);
    return 0;
}

/* The newest commit the header records is not on disk whole: the WAL is
 * shorter than it (short_file: its tail was lost, by disk damage or a power
 * loss before the flush that was to make it durable), or its records or
 * pages do not match its seal (a power loss inside that flush), and every
 * read of a page the map places there would be wrong. Three ways out, the
 * first that can be shown safe:
 *   - the WAL header says a check-point began (wsync 'S', written before
 *     one touches the data file) and the data file header carries the
 *     newest commit's update count: the check-point took every commit (it
 *     writes that header last), so the WAL adds nothing and is emptied with
 *     its map. The count alone proves nothing: a data file sync writes it
 *     too, without the pages;
 *   - the header's copy of the section before the newest commit (written
 *     with it), else the map the header vouches for, records where the
 *     commit before lies; that commit lies whole inside the file, no
 *     check-point may have begun on the newest (wsync is written 'S', in a
 *     header write of its own, before one starts) and the data file's
 *     update count is not past the earlier commit: the WAL goes back to
 *     that commit and the map is rebuilt from its chain, so the newest
 *     commit is lost and nothing else;
 *   - otherwise the open fails and every file is kept as it is.
 * 0 when recovered, -1 (ECI_TM_E_WAL_CUT) when refused. */
int wal_cut_short(ecitm_t *tm, const ecimapinfo_t *info, bool has_hdr, int64_t size, bool short_file) {
    ecibm_t *bm = tm->tm_bm;
    const ecibmtrn_t newest = bm->bm_trn;
    const int64_t blksz = bm->bm_par->io.ip_blksz;
    const long long ucnt = (long long)bm->bm_ucnt[kDat];
    const char *what = short_file ? "WAL shorter than its newest commit" : "newest WAL commit not on disk whole";
    if (ucnt == (long long)newest.tr_serial && newest.tr_wsync == ECI_TRN_WSYNC_DUE) {
        if (tm_warm_dat_fits(bm, 0) != 0) return -1;
        WARM_LOG(ECI_LOG_WARN, "[WARM] %s, all of it check-pointed; WAL emptied.", what);
        if (eci_bm_trn_drop(bm, 1) != 0) return fail_logged("[WARM] Clear wal error.[%d]");
        return bm->bm_map != nullptr ? eci_map_clear(bm->bm_map) : 0;
    }
    /* The section before the newest commit: the header's own copy, written
     * with it, else what the map the header vouches for records. */
    const bool from_hdr = bm->bm_trn_before_ok != 0;
    const ecibmtrn_t prev = from_hdr ? bm->bm_trn_before : info->mi_img.ti_prev;
    bool vouched = from_hdr || (has_hdr && info->mi_crc == newest.tr_map_crc &&
                                info->mi_maplen == newest.tr_map_size && info->mi_pos.tp_pos == newest.tr_pos);
    /* Counts read from the files: wrapped, never overflowed, so that a
     * damaged one only fails the comparisons below. */
    const long long ucnt_before = from_hdr ? (long long)((unsigned long long)newest.tr_serial - 1)
                                           : (long long)info->mi_img.ti_ucnt_before;
    /* 'S' is written before a check-point starts, and only once the
     * commit that asks for it was flushed whole. */
    bool no_checkpoint = newest.tr_wsync != ECI_TRN_WSYNC_DUE;
    const ecitrnpos_t ppos = {prev.tr_pos, prev.tr_sz, prev.tr_bno};
    bool prev_whole = prev.tr_ccnt == 0 || (commit_pos_sound(&prev, prev.tr_bno, (int32_t)blksz) &&
                                            ((int64_t)prev.tr_bno + 1) * blksz <= size);
    bool prev_linked = (int64_t)prev.tr_ccnt + 1 == newest.tr_ccnt &&
                       (prev.tr_ccnt == 0 ? ucnt == ucnt_before
                                          : ucnt <= (long long)prev.tr_serial && prev.tr_bno < newest.tr_bno &&
                                                (long long)prev.tr_serial == ucnt_before);
    if (vouched && no_checkpoint && prev_whole && prev_linked && prev.tr_ccnt != 0) {
        int whole = tm_commit_whole(tm, &ppos);
        if (whole < 0) return fail_logged("[WARM] Read wal commit error.[%d]");
        prev_whole = whole == 1;
    }
    if (!vouched || !no_checkpoint || !prev_whole || !prev_linked) {
        return TM_REFUSE(ECI_TM_E_WAL_CUT,
                         "[WARM] %s and no earlier commit can be shown intact; "
                         "files kept as they are.(size %lld, needs %lld)",
                         what, (long long)size, ((long long)newest.tr_bno + 1) * (long long)blksz);
    }
    if (tm_warm_dat_fits(bm, prev.tr_ccnt == 0 ? 0 : ((int64_t)prev.tr_bno + 1) * blksz) != 0) return -1;
    WARM_LOG(ECI_LOG_WARN, "[WARM] %s; rolled back to commit %d.", what, (int)prev.tr_ccnt);
    bm->bm_trn_before_ok = 0;
    if (prev.tr_ccnt == 0) {
        if (eci_bm_trn_drop(bm, 1) != 0) return fail_logged("[WARM] Clear wal error.[%d]");
        return bm->bm_map != nullptr ? eci_map_clear(bm->bm_map) : 0;
    }
    bm->bm_trn = prev;
    bm->bm_cnt[kTrn] = ecibcnt_t{prev.tr_bno, 0, 0};
    bm->bm_ucnt[kTrn] = 0;
    return wal_recreate_map(tm);
}

/* The data counters and update count of the newest commit, which the
 * data file's header lacks until the next check-point. */
void catch_up(ecibm_t *bm) {
    ecimapinfo_t info;
    if (bm->bm_map == nullptr || eci_map_info(bm->bm_map, &info) != 1 || info.mi_cnt == 0) return;
    if (info.mi_img.ti_serial == bm->bm_ucnt[kDat]) return;
    bm->bm_cnt[kDat] = info.mi_img.ti_after;
    bm->bm_ucnt[kDat] = info.mi_img.ti_serial;
}

}  // namespace

int tm_warm_wal(ecitm_t *tm) {
    ecibm_t *bm = tm->tm_bm;
    if (bm->bm_map == nullptr) {
        bm->bm_map = eci_map_open(bm);
        if (bm->bm_map == nullptr) fail_logged("[WARM] Open map error.[%d]");
    } else if (eci_map_read(bm->bm_map) != 0) {
        fail_logged("[WARM] Open map error.[%d]");
        eci_map_close(bm->bm_map);
        bm->bm_map = nullptr;
    }
    ecimapinfo_t info;
    memset(&info, 0, sizeof info);
    bool has_hdr = bm->bm_map != nullptr && eci_map_info(bm->bm_map, &info) == 1;

    char path[4096];
    if (eci_bm_int_create_path(bm, kTrn, path, sizeof path) != 0) return -1;
    if (bm->bm_io[kTrn] == nullptr && !eci_io_exists(bm->bm_par->wp_drvno, path, bm->bm_res))
        return clear_map(bm, has_hdr, "[WARM] Clear map.[1]");
    if (bm->bm_io[kTrn] == nullptr && eci_bm_int_open_file(bm, kTrn, 0) != 0)
        return fail_logged("[WARM] Open wal error.[%d]");
    int64_t size = eci_bm_trn_size(bm);
    if (size < 0) return fail_logged("[WARM] Get wal size error.[%d]");
    if (size < bm->bm_par->io.ip_blksz) return clear_map(bm, has_hdr, "Clear map.[2]");

    if (eci_bm_int_read_header(bm, kTrn) != 0) {
        int code = eci_error_last_code();
        if (code != ECI_BM_E_CRC) return fail_logged("[WARM] Read wal header error 4.[%d]");
        if (!has_hdr) return fail_logged("[WARM] Read wal header error 3.[%d]");
        if (rebuild_header(tm, &info) != 0) return -1;
    }
    const int64_t blksz = bm->bm_par->io.ip_blksz;
    const ecibmtrn_t *t = &bm->bm_trn;
    /* What of the WAL the cut keeps: its header and committed records.
     * The data file's bcnt may reach into those, never into an unfinished
     * tail; a WAL shorter than its commits keeps less (wal_cut_short
     * checks each of its ways out). */
    const int64_t committed = ((int64_t)bm->bm_cnt[kTrn].bcnt + 1) * blksz;
    const int64_t keeps = committed < size ? committed : size;
    if (t->tr_ccnt == 0) {
        if (tm_warm_dat_fits(bm, keeps) != 0) return -1;
        if (clear_map(bm, has_hdr, "[WARM]Clear map.[3]") != 0) return -1;
    } else if (!commit_pos_sound(t, bm->bm_cnt[kTrn].bcnt, (int32_t)blksz)) {
        /* The header is whole (its CRC holds) but says two things: cutting
         * the WAL to its bcnt could cut commits away, and its commit
         * position leads nowhere sure. */
        return TM_REFUSE(ECI_TM_E_JREAD,
                         "[WARM] WAL header damaged: its newest commit does not lie where its counters say; "
                         "files kept as they are.(bcnt %u bno %u pos %u sz %u)",
                         (unsigned)bm->bm_cnt[kTrn].bcnt, (unsigned)t->tr_bno, (unsigned)t->tr_pos,
                         (unsigned)t->tr_sz);
    } else if (size < committed || (int64_t)t->tr_pos + t->tr_sz > size) {
        if (wal_cut_short(tm, &info, has_hdr, size, true) != 0) return -1;
    } else {
        /* A header written under one flush with its commit's records says
         * so; that commit may then lack blocks after a power loss. */
        int lost = 0;
        if (bm->bm_trn_before_ok) {
            const ecitrnpos_t npos = {t->tr_pos, t->tr_sz, t->tr_bno};
            lost = commit_lost(tm, &npos, &bm->bm_trn_before);
            if (lost < 0) return fail_logged("[WARM] Read wal commit error.[%d]");
        }
        if (lost == 1) {
            if (wal_cut_short(tm, &info, has_hdr, size, false) != 0) return -1;
        } else {
            if (tm_warm_dat_fits(bm, keeps) != 0) return -1;
            if ((!has_hdr || info.mi_crc != t->tr_map_crc || info.mi_maplen != t->tr_map_size) &&
                wal_recreate_map(tm) != 0)
                return -1;
        }
    }
    if (eci_bm_trn_wal_cut(bm) < 0) return fail_logged("[WARM] Cut wal error.[%d]");
    catch_up(bm);
    return 0;
}
