/*
 * trn_tm_recover.cpp - readying the journal for a new transaction, and
 * recovering first when the files are not in agreement.
 *
 * Making a transaction file ready empties it. That is right after a commit
 * of this process, but a process that ended in the middle of its commit
 * leaves a journal whose header says 'W' over a data file that holds only
 * part of it; this process's own failed commit leaves the same. Emptying
 * that journal would lose the commit and keep the half-written data file.
 * So a new transaction first looks: when the journal holds such a commit
 * (or the manager is failed), the thread takes the exclusive lock and warm
 * restart applies it, exactly as an opener would.
 *
 * In WAL mode the same look is the WAL check: a map the header does not
 * vouch for (a process ended between the map and the header write), or a
 * header that cannot be read, is put right by warm restart.
 */
#include "eci_lock.h"
#include "eci_map.h"
#include "trn_tm_int.h"

namespace {

constexpr int kTrn = ECI_BM_AREA_TRN;

/* 1 when the transaction file holds a commit that warm restart must judge,
 * 0 when it holds nothing worth keeping, -1 when that cannot be told. */
int trn_pending(ecibm_t *bm) {
    /* With CHECK_PREV another process renames the journal after its
     * commit; a descriptor kept open here may name the previous file. */
    if (eci_bm_is_chk_prev(bm) && bm->bm_io[kTrn] != nullptr &&
        eci_bm_int_close_file(bm, kTrn) != 0)
        return -1;
    if (bm->bm_io[kTrn] == nullptr) {
        int e = eci_bm_trn_exist(bm);
        if (e <= 0) return e;
        if (eci_bm_int_open_file(bm, kTrn, 0) != 0) return -1;
    }
    int64_t size = eci_bm_trn_size(bm);
    if (size < 0) return -1;
    if (size < bm->bm_par->io.ip_blksz) return 0;
    /* An unreadable header is warm restart's to judge as well. */
    if (eci_bm_int_read_header(bm, kTrn) != 0) return 1;
    return bm->bm_trn.tr_ccnt != 0 && bm->bm_trn.tr_tstat == ECI_TRN_TSTAT_WRITTEN ? 1 : 0;
}

/* 1 when the WAL's header and map disagree or cannot be read, 0 when they
 * agree (or the WAL holds no commit), -1 on another failure. */
int wal_pending(ecibm_t *bm) {
    if (eci_bm_trn_wal_check(bm) >= 0) return 0;
    switch (eci_error_last_code()) {
    case ECI_BM_E_CRC:
    case ECI_BM_E_MAGIC:
    case ECI_TRN_E_MAP_OPEN:
    case ECI_TRN_E_MAP_READ:
    case ECI_TRN_E_MAP_DIFF:
    case ECI_TRN_E_MAP_EMPTY:
        return 1;
    default:
        return -1;
    }
}

}  // namespace

int tm_bm_failed(const ecibm_t *bm) {
    return bm->bm_failed[ECI_BM_AREA_DAT] != 0 || bm->bm_failed[kTrn] != 0 ? 1 : 0;
}

int tm_recover(ecitm_t *tm, int32_t thread) { return tm_recover_at_begin(tm, thread, false); }

int tm_recover_at_begin(ecitm_t *tm, int32_t thread, bool wal_checked) {
    ecibm_t *bm = tm->tm_bm;
    if (tm_bm_failed(bm))
        return TM_ERR(ECI_TM_E_FAILED, "[TM] database failed, close and open it again to recover.(%d)",
                      (int)(bm->bm_failed[ECI_BM_AREA_DAT] ? bm->bm_failed[ECI_BM_AREA_DAT]
                                                           : bm->bm_failed[kTrn]));
    const int wal = eci_bm_is_wal(bm);
    int need = tm->tm_failed != 0 ? 1 : wal ? (wal_checked ? 0 : wal_pending(bm)) : trn_pending(bm);
    if (need < 0) return TM_ERR(ECI_TM_E_JOURNAL, "[TM] journal not ready.");
    if (need == 0) return 0;
    if (tm->tm_lm == nullptr)
        return TM_ERR(ECI_TM_E_PENDING, "[TM] a commit waits in the journal; reopen the database.");
    int lk = eci_lm_lock(tm->tm_lm, thread, LKT_EXC, 1);
    if (lk < 0) return -1;
    if (lk == 1)
        return TM_ERR(ECI_TM_E_PENDING,
                      "[TM] journal and data file disagree (a writer ended inside its commit); "
                      "exclusive lock busy, recovery deferred.");
    /* The data file as it is on disk, not as this process last saw it. */
    if (eci_bm_read_header(bm, ECI_BM_AREA_DAT) != 0) return -1;
    if (tm->tm_cm[ECI_TM_CACHE_DAT] != nullptr &&
        eci_cm_release_cache_all(tm->tm_cm[ECI_TM_CACHE_DAT]) != 0)
        return TM_ERR(ECI_TM_E_CACHE, "[TM] data cache not emptied.");
    if (eci_tm_warm_restart(tm) != 0)
        return TM_ERR(ECI_TM_E_FAILED, "[TM] recovery failed; close and open the database again.");
    /* The recovery may have rewritten blocks or gone back in the WAL under
     * the data cache: a page or private copy taken meanwhile goes too. */
    if (tm->tm_cm[ECI_TM_CACHE_DAT] != nullptr &&
        eci_cm_release_cache_all(tm->tm_cm[ECI_TM_CACHE_DAT]) != 0)
        return TM_ERR(ECI_TM_E_CACHE, "[TM] data cache not emptied.");
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[TM] journal and data file recovered by a running process.");
    /* What the look and the recovery recorded is handled and logged; left
     * in the record it would pass for the cause of a later failure. */
    eci_error_clear_int();
    return 1;
}

extern "C" int eci_tm_trn_in_doubt(ecitm_t *tm) {
    if (tm == nullptr || tm->tm_bm == nullptr) return TM_ERR(ECI_TM_E_ARG, "[TM] transaction manager missing.");
    ecibm_t *bm = tm->tm_bm;
    if (eci_bm_is_wal(bm)) return 0;
    ecibmtrn_t t;
    int rc = eci_bm_trn_peek(bm, &t);
    if (rc <= 0) return rc;
    /* The state checks of warm restart, with the data file's update count
     * still the commit's serial: its header, written last, never came. */
    bool in_doubt = t.tr_ccnt != 0 && t.tr_tstat == ECI_TRN_TSTAT_WRITTEN && t.tr_iid == bm->bm_iid &&
                    (bm->bm_lct == t.tr_lct || bm->bm_lct == t.tr_ptime) &&
                    bm->bm_ucnt[ECI_BM_AREA_DAT] == t.tr_serial;
    return in_doubt ? 1 : 0;
}

extern "C" int eci_tm_recover(ecitm_t *tm, int32_t thread) {
    if (tm == nullptr || tm->tm_bm == nullptr || thread == -1)
        return TM_ERR(ECI_TM_E_ARG, "[TM] transaction manager or thread missing.(%d)", (int)thread);
    if (tm->tm_depth != 0)
        return TM_ERR(ECI_TM_E_OWNER, "[TM] recovery while a transaction runs.(owner %d)", (int)tm->tm_tid);
    return tm_recover(tm, thread);
}

int tm_journal_ready(ecitm_t *tm, bool wal_checked) {
    ecibm_t *bm = tm->tm_bm;
    int wal = eci_bm_is_wal(bm);
    int rc = !wal ? eci_bm_trn_create(bm) : wal_checked ? eci_bm_trn_wal_resume(bm) : eci_bm_trn_wal_open(bm);
    if (rc != 0) return TM_ERR(ECI_TM_E_JOURNAL, "[TM] journal not ready.");
    if (wal && bm->bm_trn.tr_ccnt != 0 && bm->bm_trn.tr_serial != bm->bm_ucnt[ECI_BM_AREA_DAT])
        return TM_ERR(ECI_TM_E_CONFLICT, "[TM] WAL ahead of this process.(%lld %lld)",
                      (long long)bm->bm_trn.tr_serial, (long long)bm->bm_ucnt[ECI_BM_AREA_DAT]);
    tm->tm_jready = 1;
    return 0;
}
