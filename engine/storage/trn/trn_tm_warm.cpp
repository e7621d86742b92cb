/*
 * trn_tm_warm.cpp - warm restart: the commit block reader and the
 * transaction-file mode. WAL mode is in trn_tm_warm_wal.cpp.
 *
 * Warm restart runs once per open, before any transaction, while the
 * opening thread holds the exclusive lock (eci_tm_open_restart), and again
 * before a new transaction when the journal holds a commit the data file
 * may not have fully taken (trn_tm_recover.cpp). Only a complete commit
 * (journal header 'W') is replayed.
 *
 * Transaction-file mode:
 *
 *   NO JOURNAL / EMPTY --------------------------------------> CHECK PREV
 *   JOURNAL --header unreadable: emptied---------------------> CHECK PREV
 *   JOURNAL --state checks fail: emptied--------------------> CHECK PREV
 *   JOURNAL --checks hold, ucnt is serial or serial + 1:
 *             applied [tm_read_trn_exec_cmd, ECI_TM_RD_APPLY], emptied--> DONE
 *   JOURNAL --checks hold, header written with its records under one flush,
 *             commit not whole [tm_commit_whole] with blocks missing
 *             [tm_blocks_missing], data file header still before it:
 *             discarded, emptied--------------------------------------> DONE
 *   JOURNAL --checks hold, other ucnt: 22027, emptied------------------> DONE
 *   JOURNAL --apply failed after it wrote to the data file:
 *             journal kept, warm restart fails---------------------------> FAILED
 *   JOURNAL --commit block or items unreadable, or its entries and
 *             counters disagree, and the data file header does not show
 *             the commit fully taken: journal kept,
 *             warm restart fails (22026)---------------------------------> FAILED
 *   JOURNAL --about to be emptied while the data file's bcnt reaches
 *             beyond the data file: journal kept, warm restart fails
 *             (20010)----------------------------------------------------> FAILED
 *   CHECK PREV --CHECK_PREV, previous file applied last:
 *             compared and repaired [ECI_TM_RD_REPAIR]-------------------> DONE
 *
 * State checks: commit count not 0, tstat 'W', the journal's iid copy equal
 * to the data file's iid, and the data file's lct equal to the lct copy
 * (not yet applied) or to the prepare time (applied, perhaps in part).
 *
 * Invariants: in DONE the journal is empty (or renamed to the previous
 * file) and the data file holds every commit whose journal header reached
 * 'W' with matching counters; the data cache holds no page of a block the
 * apply wrote. In FAILED the journal is exactly as it was found and the
 * manager is failed, so nothing writes until a later warm restart.
 */
#include <string.h>

#include "eci_crc.h"
#include "eci_lock.h"
#include "trn_tm_int.h"

namespace {

constexpr int kDat = ECI_BM_AREA_DAT;

#define WARM_LOG(level, ...) eci_log_print((level), 0, nullptr, 0, __VA_ARGS__)

bool state_checks(const ecibm_t *bm) {
    const ecibmtrn_t *t = &bm->bm_trn;
    return t->tr_ccnt != 0 && t->tr_iid == bm->bm_iid &&
           (bm->bm_lct == t->tr_lct || bm->bm_lct == t->tr_ptime) &&
           t->tr_tstat == ECI_TRN_TSTAT_WRITTEN;
}

/* The entries are read from a file: strictly ascending data blocks, never
 * the header, and journal images that lie before the commit block. */
int check_entries(const ecitrnent_t *ent, int32_t n, uint32_t commit_bno) {
    for (int32_t i = 0; i < n; i++) {
        bool ok = ent[i].te_dno != 0 && ent[i].te_tno != 0 && ent[i].te_tno < commit_bno &&
                  (i == 0 || ent[i].te_dno > ent[i - 1].te_dno);
        if (!ok)
            return TM_ERR(ECI_TM_E_JREAD, "[WARM] commit entry damaged.(%d: %u %u)", (int)i,
                          (unsigned)ent[i].te_dno, (unsigned)ent[i].te_tno);
    }
    return 0;
}

/* What an apply would make the data file's counters: every entry within
 * the new bcnt, a free list inside it, and the update count the journal
 * header recorded. Every block up to the new bcnt must be in the data file
 * once the entries are written: a commit writes each block it hands out,
 * and the journal that could hold the rest is emptied after the apply. */
int check_apply_image(ecibm_t *bm, const ecitrnimg_t *img, const ecitrnent_t *ent, int32_t n) {
    const ecibcnt_t *a = &img->ti_after;
    bool ok = (n == 0 || ent[n - 1].te_dno <= a->bcnt) && a->fcnt <= a->bcnt && a->flst <= a->bcnt &&
              (a->fcnt == 0) == (a->flst == 0) && img->ti_ucnt_before == bm->bm_trn.tr_serial;
    if (!ok)
        return TM_ERR(ECI_TM_E_JREAD, "[WARM] commit counters damaged.(bcnt %u fcnt %u flst %u)",
                      (unsigned)a->bcnt, (unsigned)a->fcnt, (unsigned)a->flst);
    int64_t size = eci_io_size(bm->bm_io[kDat], bm->bm_res);
    if (size < 0) return TM_ERR(ECI_TM_E_JREAD, "[WARM] data file size unknown.");
    int64_t held = size / bm->bm_par->io.ip_blksz;
    if (n > 0 && (int64_t)ent[n - 1].te_dno + 1 > held) held = (int64_t)ent[n - 1].te_dno + 1;
    if ((int64_t)a->bcnt < held) return 0;
    return TM_ERR(ECI_TM_E_JREAD, "[WARM] commit counts blocks it does not write.(bcnt %u, %d entries, %lld blocks)",
                  (unsigned)a->bcnt, (int)n, (long long)held);
}

int discard_cb(void *arg, uint32_t dno) { return tm_discard_dat((ecitm_t *)arg, dno); }

/* 1 when the pages the entries name match the seal, 0 when not (recorded),
 * -1 when a page could not be read or memory ran out. */
int seal_matches(ecibm_t *bm, const ecitrnent_t *ent, int32_t n, uint32_t seal) {
    const int32_t blksz = bm->bm_par->io.ip_blksz;
    uint8_t *buf = (uint8_t *)eci_g_memdrv.mem_malloc((uint64_t)blksz);
    uint32_t *crcs = (uint32_t *)eci_g_memdrv.mem_malloc((uint64_t)(n > 0 ? n : 1) * 4);
    int rc = 1;
    if (buf == nullptr || crcs == nullptr) rc = TM_ERR(ECI_TM_E_MEMORY, "Failed to allocate memory.(%d)", (int)n);
    for (int32_t i = 0; i < n && rc == 1; i++) {
        if (eci_bm_read(bm, ECI_BM_AREA_TRN, ent[i].te_tno, buf) != 0)
            rc = TM_ERR(ECI_TM_E_JREAD, "[WARM] journal block not read.(%u)", (unsigned)ent[i].te_tno);
        else
            crcs[i] = eci_crc_32c(buf, (size_t)blksz);
    }
    if (rc == 1 && eci_trnrec_seal(ent, crcs, n) != seal) {
        TM_ERR(ECI_TM_E_SEAL, "[WARM] commit pages do not match its seal.(%d entries)", (int)n);
        rc = 0;
    }
    eci_g_memdrv.mem_free(buf);
    eci_g_memdrv.mem_free(crcs);
    return rc;
}

uint32_t hash32(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    v *= 0x846ca68bU;
    v ^= v >> 16;
    return v;
}

/* 0 added or already there, -1 full (22041). */
int collect_add(tmcollect_t *c, const ecitrnent_t *e) {
    uint32_t i = hash32(e->te_dno) & c->tc_mask;
    while (c->tc_slot[i] != 0) {
        if (c->tc_ent[c->tc_slot[i] - 1].te_dno == e->te_dno) return 0;
        i = (i + 1) & c->tc_mask;
    }
    if (c->tc_cnt >= c->tc_max)
        return TM_ERR(ECI_TM_E_MAP_FULL, "[WARM] too many entries for the map.(%d)", (int)c->tc_max);
    c->tc_ent[c->tc_cnt++] = *e;
    c->tc_slot[i] = (uint32_t)c->tc_cnt;
    return 0;
}

/* Empties the journal after warm restart has judged it. A journal that
 * cannot be emptied is logged: the block manager then refuses to write it,
 * and the next transaction's begin judges it again. */
void clear_journal(ecitm_t *tm) {
    eci_tm_int_clear_current_tran(tm, 0);
    if (eci_bm_trn_drop(tm->tm_bm, 0) != 0)
        WARM_LOG(ECI_LOG_WARN, "[WARM] Clear current transaction error.[%d]", eci_error_last_code());
}

/* Step 3 once the state checks held: apply the commit when the data file's
 * update count says it was not, or only partly, applied. -1 only when the
 * apply failed after it wrote to the data file. */
int apply_current(ecitm_t *tm) {
    ecibm_t *bm = tm->tm_bm;
    unsigned long long ucnt = (unsigned long long)bm->bm_ucnt[kDat];
    unsigned long long serial = (unsigned long long)bm->bm_trn.tr_serial;
    if (ucnt != serial && ucnt != serial + 1) {
        TM_ERR(ECI_TM_E_CONFLICT, "[WARM] transaction - db counter conflict.[%llu][%llu]", ucnt, serial);
        WARM_LOG(ECI_LOG_WARN, "[WARM] transaction - db counter conflict.[%llu][%llu]", ucnt, serial);
        return 0;
    }
    ecitrnpos_t pos = {bm->bm_trn.tr_pos, bm->bm_trn.tr_sz, bm->bm_trn.tr_bno};
    /* A header written under one flush with its commit's records may have
     * reached the disk without some of them, which then read as nothing
     * (zeros, or past the end). The copy into the data file begins only
     * once that flush is over, so such a commit never touched it, and the
     * data file header still shows the state before it. Records that are
     * there but wrong were damaged later and are judged as before. */
    int whole = tm_commit_whole(tm, &pos);
    bool missing = whole == 0 && bm->bm_trn_before_ok && tm_blocks_missing(bm, 1, pos.tp_bno) == 1;
    if (missing && ucnt == serial && bm->bm_lct == bm->bm_trn.tr_lct) {
        WARM_LOG(ECI_LOG_WARN, "[WARM] prepared commit did not reach the disk whole; discarded.(%d)",
                 eci_error_last_code());
        return 0;
    }
    int touched = 0;
    if (whole != 0 && tm_read_trn_exec_cmd(tm, &pos, nullptr, ECI_TM_RD_APPLY, &touched) == 0) {
        WARM_LOG(ECI_LOG_INFO, "[WARM] warm restart : commit current transaction. ucnt:[%llu]",
                 (unsigned long long)bm->bm_ucnt[kDat]);
        return 0;
    }
    TM_ERR(ECI_TM_E_NOTAPPLIED, "[WARM] transaction commit block error");
    WARM_LOG(ECI_LOG_WARN, "[WARM] transaction commit block error");
    /* The data file header is written last, after every block: with the
     * commit's update count and prepare time there, the data file took all
     * of it and the journal may go even though it cannot be read back. */
    if (!touched && ucnt == serial + 1 && bm->bm_lct == bm->bm_trn.tr_ptime) return 0;
    /* Otherwise a writer that ended inside its copy may have left the data
     * file holding part of this commit beside older pages, and nothing on
     * disk tells how far it got (the header is written last). Neither can
     * the commit be re-applied nor can the data file be shown to be
     * untouched: keep the journal and every file as they are and fail, so
     * that no one is served a half-written data file. The same holds when
     * this apply itself stopped inside the data file. */
    tm->tm_failed = ECI_TM_E_APPLY;
    eci_tm_int_clear_current_tran(tm, 0);
    if (touched) return -1;
    return TM_REFUSE(ECI_TM_E_NOTAPPLIED,
                     "[WARM] prepared commit not readable and the data file may hold part of it; "
                     "files kept as they are.(ucnt %llu serial %llu)",
                     ucnt, serial);
}

/* Emptying the journal takes away the blocks that the open let the data
 * file's bcnt reach into. When the data file alone does not cover it, the
 * next open would refuse the database: keep every file as it is and fail
 * this open instead. */
int journal_may_go(ecitm_t *tm) {
    if (tm_warm_dat_fits(tm->tm_bm, 0) == 0) return 0;
    tm->tm_failed = ECI_TM_E_APPLY;
    eci_tm_int_clear_current_tran(tm, 0);
    return -1;
}

/* Step 5: the previous transaction file against the data file. Problems
 * are logged; the open goes on. */
void check_prev(ecitm_t *tm) {
    ecibm_t *bm = tm->tm_bm;
    int rc = eci_bm_trn_open_prev(bm);
    if (rc < 0) {
        WARM_LOG(ECI_LOG_WARN, "[WARM] open previous transaction error");
        return;
    }
    if (rc == 0) return;
    if (!state_checks(bm)) {
        WARM_LOG(ECI_LOG_WARN, "[WARM] status previous transaction no check[c:%d][s:%c]",
                 (int)bm->bm_trn.tr_ccnt, bm->bm_trn.tr_tstat ? (char)bm->bm_trn.tr_tstat : ' ');
    } else if ((unsigned long long)bm->bm_ucnt[kDat] != (unsigned long long)bm->bm_trn.tr_serial + 1) {
        WARM_LOG(ECI_LOG_WARN, "[WARM] status previous transaction no check: conflict ucnt [d:%llu][t:%llu]",
                 (unsigned long long)bm->bm_ucnt[kDat], (unsigned long long)bm->bm_trn.tr_serial);
    } else {
        ecitrnpos_t pos = {bm->bm_trn.tr_pos, bm->bm_trn.tr_sz, bm->bm_trn.tr_bno};
        if (tm_read_trn_exec_cmd(tm, &pos, nullptr, ECI_TM_RD_REPAIR, nullptr) != 0) {
            TM_ERR(ECI_TM_E_NOTAPPLIED, "[WARM] compare block last save transaction error");
            WARM_LOG(ECI_LOG_WARN, "[WARM] compare block last save transaction error");
        }
    }
    eci_bm_trn_close_prev(bm);
}

}  // namespace

int tm_warm_dat_fits(ecibm_t *bm, int64_t journal_keeps) {
    if (eci_bm_int_check_bcnt(bm, journal_keeps) == 0) return 0;
    WARM_LOG(ECI_LOG_ERROR,
             "[WARM] data file header counts blocks beyond what the files keep; files kept as they are.(bcnt %u, "
             "journal %lld bytes)",
             (unsigned)bm->bm_cnt[kDat].bcnt, (long long)journal_keeps);
    return -1;
}

int tm_collect_init(tmcollect_t *c, int32_t max) {
    memset(c, 0, sizeof *c);
    if (max < 0) max = 0;
    uint32_t slots = 16;
    while (slots < (uint32_t)max * 2u) slots <<= 1;
    c->tc_ent = (ecitrnent_t *)eci_g_memdrv.mem_malloc((uint64_t)(max > 0 ? max : 1) * sizeof(ecitrnent_t));
    c->tc_slot = (uint32_t *)eci_g_memdrv.mem_malloc((uint64_t)slots * sizeof(uint32_t));
    if (c->tc_ent == nullptr || c->tc_slot == nullptr) {
        tm_collect_free(c);
        return TM_ERR(ECI_TM_E_MEMORY, "Failed to allocate memory.(%lld)", (long long)slots * 4);
    }
    memset(c->tc_slot, 0, (size_t)slots * sizeof(uint32_t));
    c->tc_max = max;
    c->tc_mask = slots - 1;
    return 0;
}

void tm_collect_free(tmcollect_t *c) {
    eci_g_memdrv.mem_free(c->tc_ent);
    eci_g_memdrv.mem_free(c->tc_slot);
    c->tc_ent = nullptr;
    c->tc_slot = nullptr;
}

int tm_blocks_missing(ecibm_t *bm, uint32_t first, uint32_t last) {
    const int32_t blksz = bm->bm_par->io.ip_blksz;
    const int64_t size = eci_bm_trn_size(bm);
    if (size < 0) return -1;
    if (first == 0 || last < first) return 0;
    /* The journal is written in whole blocks, so a power loss leaves its
     * length at a block's end; any other length was cut by something
     * else. */
    if (((int64_t)last + 1) * blksz > size) return size % blksz == 0 ? 1 : 0;
    uint8_t *buf = (uint8_t *)eci_g_memdrv.mem_malloc((uint64_t)blksz);
    if (buf == nullptr) return TM_ERR(ECI_TM_E_MEMORY, "Failed to allocate memory.(%d)", (int)blksz);
    int rc = 0;
    for (uint32_t b = first; b <= last && rc == 0; b++) {
        if (eci_bm_read(bm, ECI_BM_AREA_TRN, b, buf) != 0) {
            rc = -1;
            break;
        }
        bool zero = buf[0] == 0 && memcmp(buf, buf + 1, (size_t)blksz - 1) == 0;
        if (zero) rc = 1;
        if (b == UINT32_MAX) break;
    }
    eci_g_memdrv.mem_free(buf);
    return rc;
}

int tm_commit_whole(ecitm_t *tm, const ecitrnpos_t *pos) {
    ecibm_t *bm = tm->tm_bm;
    const int32_t blksz = bm->bm_par->io.ip_blksz;
    /* A commit block past the journal's end is one that a power loss kept
     * from the disk (the length grows as appended blocks are written back),
     * not a journal that cannot be read: the commit is not whole. */
    const int64_t size = eci_bm_trn_size(bm);
    if (size < 0) return -1;
    if ((int64_t)pos->tp_pos + (int64_t)pos->tp_sz > size) {
        TM_ERR(ECI_TM_E_JREAD, "[WARM] commit block past the journal's end.(%u bytes, %lld)", (unsigned)pos->tp_pos,
               (long long)size);
        return 0;
    }
    int io = 0;
    ecitrnimg_t img;
    int32_t n = eci_bm_trn_read_commit_ex(bm, pos, &img, nullptr, 0, &io);
    if (n < 0) return io ? -1 : 0;
    uint32_t commit_bno = pos->tp_pos / (uint32_t)blksz;
    if ((int64_t)n > (int64_t)(commit_bno - 1) * ECI_TRN_ITEMS_PER_BLOCK(blksz)) {
        TM_ERR(ECI_TM_E_JREAD, "[WARM] commit entry count beyond the journal.(%d)", (int)n);
        return 0;
    }
    ecitrnent_t *ent = (ecitrnent_t *)eci_g_memdrv.mem_malloc((uint64_t)(n > 0 ? n : 1) * sizeof *ent);
    if (ent == nullptr) return TM_ERR(ECI_TM_E_MEMORY, "Failed to allocate memory.(%d)", (int)n);
    int rc = 1;
    if (n > 0 && eci_bm_trn_read_commit_ex(bm, pos, &img, ent, n, &io) != n) rc = io ? -1 : 0;
    if (rc == 1 && check_entries(ent, n, commit_bno) != 0) rc = 0;
    uint32_t seal = 0;
    int sealed = rc == 1 ? eci_bm_trn_read_seal(bm, pos, &seal) : 0;
    if (sealed < 0) rc = -1;
    if (rc == 1 && sealed == 1) rc = seal_matches(bm, ent, n, seal);
    eci_g_memdrv.mem_free(ent);
    return rc;
}

int tm_read_trn_exec_cmd(ecitm_t *tm, const ecitrnpos_t *pos, tmcollect_t *list, int mode,
                         int *touched) {
    ecibm_t *bm = tm->tm_bm;
    int32_t blksz = bm->bm_par->io.ip_blksz;
    if (touched != nullptr) *touched = 0;
    ecitrnimg_t img;
    int32_t n = eci_bm_trn_read_commit(bm, pos, &img, nullptr, 0);
    if (n < 0) {
        if (eci_error_last_code() == ECI_TRN_E_READ)
            TM_ERR(ECI_TM_E_JREAD, "[WARM] commit block not read.(%u)", (unsigned)pos->tp_bno);
        return -1;
    }
    /* Bound the count by the blocks in front of the commit block before
     * anything is allocated for it. */
    uint32_t commit_bno = pos->tp_pos / (uint32_t)blksz;
    if ((int64_t)n > (int64_t)(commit_bno - 1) * ECI_TRN_ITEMS_PER_BLOCK(blksz))
        return TM_ERR(ECI_TM_E_JREAD, "[WARM] commit entry count beyond the journal.(%d)", (int)n);
    ecitrnent_t *ent = nullptr;
    if (n > 0) {
        ent = (ecitrnent_t *)eci_g_memdrv.mem_malloc((uint64_t)n * sizeof *ent);
        if (ent == nullptr) return TM_ERR(ECI_TM_E_MEMORY, "Failed to allocate memory.(%d)", (int)n);
        if (eci_bm_trn_read_commit(bm, pos, &img, ent, n) != n) {
            if (eci_error_last_code() == ECI_TRN_E_READ)
                TM_ERR(ECI_TM_E_JREAD, "[WARM] item block not read.(%u)", (unsigned)pos->tp_bno);
            eci_g_memdrv.mem_free(ent);
            return -1;
        }
    }
    tm->tm_img = img;
    tm->tm_saved = img.ti_prev;
    int rc = check_entries(ent, n, commit_bno);
    if (rc == 0) {
        switch (mode) {
        case ECI_TM_RD_APPLY: {
            int t = 0;
            rc = check_apply_image(bm, &img, ent, n);
            if (rc == 0)
                rc = tm_write_dat(bm, tm, ent, n, &img.ti_after, img.ti_ucnt_before, bm->bm_trn.tr_ptime, &t);
            if (touched != nullptr) *touched = t;
            break;
        }
        case ECI_TM_RD_REPAIR:
            rc = eci_bm_trn_compare_repair(bm, pos, discard_cb, tm) < 0 ? -1 : 0;
            break;
        case ECI_TM_RD_COLLECT:
            for (int32_t i = 0; i < n && rc == 0; i++) rc = collect_add(list, &ent[i]);
            break;
        default:
            break;
        }
    }
    eci_g_memdrv.mem_free(ent);
    return rc;
}

int tm_warm_trn(ecitm_t *tm) {
    ecibm_t *bm = tm->tm_bm;
    int exist = eci_bm_trn_exist(bm);
    if (exist < 0) {
        WARM_LOG(ECI_LOG_WARN, "[WARM] Current transaction exists check error.");
        return TM_ERR(ECI_TM_E_EXIST, "[WARM] Current transaction exists check error.");
    }
    if (exist == 1) {
        if (eci_bm_trn_open(bm) != 0) {
            WARM_LOG(ECI_LOG_WARN, "[WARM] Open current transaction error.[%d]", eci_error_last_code());
            if (journal_may_go(tm) != 0) return -1;
            if (eci_bm_trn_drop(bm, 1) != 0) {
                WARM_LOG(ECI_LOG_WARN, "[WARM] Clear current transaction error.[%d]", eci_error_last_code());
                eci_tm_int_clear_current_tran(tm, 0);
                return 0;
            }
        } else if (state_checks(bm)) {
            if (apply_current(tm) != 0 || journal_may_go(tm) != 0) return -1;
            clear_journal(tm);
            return 0;
        } else {
            if (journal_may_go(tm) != 0) return -1;
            clear_journal(tm);
        }
    }
    if (eci_bm_is_chk_prev(bm)) check_prev(tm);
    return 0;
}

extern "C" int eci_tm_warm_restart(ecitm_t *tm) {
    if (tm == nullptr || tm->tm_bm == nullptr) return TM_ERR(ECI_TM_E_ARG, "[WARM] transaction manager missing.");
    int rc = eci_bm_is_wal(tm->tm_bm) ? tm_warm_wal(tm) : tm_warm_trn(tm);
    if (rc == 0 && !tm_bm_failed(tm->tm_bm)) tm->tm_failed = 0;
    return rc;
}

extern "C" int eci_tm_open_restart(ecitm_t *tm, struct ecilm *lm, int32_t thread) {
    if (tm == nullptr || tm->tm_bm == nullptr || lm == nullptr || thread == -1)
        return TM_ERR(ECI_TM_E_ARG, "[WARM] transaction manager, lock manager or thread missing.");
    int rc = 0;
    int lk = eci_lm_lock(lm, thread, LKT_RES, 0);
    if (lk == 0) lk = eci_lm_lock(lm, thread, LKT_EXC, 0);
    if (lk < 0) rc = -1;
    else if (lk == 0) rc = eci_tm_warm_restart(tm);
    /* A thread refused LKT_RES was already released and holds no slot:
     * releasing it again would record an error behind an open that went
     * well (another user of the database is no failure). */
    int level = eci_lm_thread_level(lm, thread);
    if (level < 0 || (level > LKT_NUL && eci_lm_unlock(lm, thread, LKT_NUL, 0) != 0)) rc = -1;
    return rc;
}
