/*
 * stm_data.cpp - keeping this process's view of a database current: the
 * data cache's write-back, the header re-reads before a read, the check
 * for another writer's commit, the block counters allocation uses and the
 * WAL check-point.
 *
 * Each of these runs under stm_mutex, since it changes the block manager's
 * counters and header image or the data cache that the page layer reads
 * under the same mutex. None of them waits for a lock level while holding
 * it: the check-point takes the database lock first, and the update check
 * and the critical read let go of the mutex before they wait for the
 * exclusive lock to recover from a writer that ended inside its commit.
 */
#include "eci_lock.h"
#include "stm_int.h"

namespace {

/* The counters a critical read brings up to date. In WAL mode the WAL
 * check (eci_tm_wal_update_check) opens the WAL only when it exists, for
 * reading: cutting or creating it is a writer's business (the transaction
 * begin, under the reserved lock), and a reader that did it could cut away
 * the page images of a transaction another process is writing. The check
 * also refuses a map that the WAL header does not vouch for, so a reader
 * never takes counters or pages from a commit that is not complete. */
int crit_read(ecibm_t *bm)
{
    if (eci_bm_read_header(bm, ECI_BM_AREA_DAT) != 0) return -1;
    if (!eci_bm_is_wal(bm)) return 0;
    return eci_tm_wal_update_check(bm) < 0 ? -1 : 0;
}

/* The data cache goes whenever this process's idea of the newest commit
 * moved: every page in it may be older than that commit. Only committed
 * pages are there, so none is written back. Temporary storage has no other
 * writer. */
int drop_stale(ecistm_t *stm, int64_t seen)
{
    if (stm->stm_tm == nullptr || stm->stm_bm->bm_ucnt[ECI_BM_AREA_DAT] == seen) return 0;
    return eci_cm_release_cache_all(stm->stm_dcm) != 0 ? -1 : 1;
}

/* The files disagree because a writer ended inside its commit: in WAL mode
 * a map the WAL header does not vouch for (the writer ended between
 * rewriting the map and writing the header, or the map is damaged), which
 * every read and update check refuses; in transaction-file mode a prepared
 * commit that the data file may hold in part. The caller recovers as a lone
 * opener would, under the exclusive lock, and goes back to the lock it
 * held; the lock is taken before anything is looked at again, so no other
 * thread of this process can begin a transaction meanwhile. Runs without
 * stm_mutex: it waits for the lock. 1 recovered, 0 nothing to recover (the
 * failure was another one), -1 (22043 while the exclusive lock is busy). */
int stm_recover(ecistm_t *stm)
{
    if (stm->stm_tm == nullptr || stm->stm_lm == nullptr) return 0;
    int32_t me = eci_tm_thread_self();
    int before = eci_lm_thread_level(stm->stm_lm, me);
    if (before < 0) return -1;
    int lk = eci_lm_lock(stm->stm_lm, me, LKT_EXC, 1);
    int rc = lk < 0 ? -1
             : lk == 1
                 ? STM_ERR(ECI_TM_E_PENDING, "[STM] a writer ended inside its commit; exclusive lock busy, "
                                             "recovery deferred.")
                 : eci_tm_recover(stm->stm_tm, me);
    if (before == LKT_SHA || before == LKT_RES) {
        /* Back to the caller's level also after a busy try, which leaves
         * the thread at LKT_PEN. */
        if (eci_lm_step_down(stm->stm_lm, me, before) != 0) rc = -1;
    }
    return stm_done(stm, rc);
}

/* Transaction-file mode: 1 when the data file may hold part of a commit a
 * writer left in the journal (no writer holds the reserved lock for it any
 * more), 0 when not, -1. A transaction of this process owns the journal;
 * without locks a writer that is there cannot be told from one that is
 * gone, so nothing is judged. */
int trn_in_doubt(ecistm_t *stm)
{
    if (stm->stm_tm == nullptr || stm->stm_lm == nullptr || eci_bm_is_wal(stm->stm_bm)) return 0;
    if (eci_lm_disabled() || __atomic_load_n(&stm->stm_tm->tm_tid, __ATOMIC_ACQUIRE) != -1) return 0;
    int d = eci_tm_trn_in_doubt(stm->stm_tm);
    if (d <= 0) return d;
    int other = eci_lm_is_reserved_lock_other(stm->stm_lm, eci_tm_thread_self());
    return other < 0 ? -1 : other == 1 ? 0 : 1;
}

/* Runs step under stm_mutex. When it fails because the WAL map is ahead of
 * its header, or succeeds over a data file that may hold part of a commit,
 * recovers and runs it once more. */
template <typename F>
int with_recovery(ecistm_t *stm, F step)
{
    bool failed = false;
    {
        StmHeld held(stm);
        if (!held.ok()) return -1;
        int rc = step();
        if (rc < 0) {
            failed = true;
        } else {
            int d = trn_in_doubt(stm);
            if (d <= 0) return d < 0 ? -1 : rc;
        }
    }
    int recovered = stm_recover(stm);
    if (recovered < 0 || (recovered == 0 && failed)) return -1;
    StmHeld held(stm);
    if (!held.ok()) return -1;
    /* A recovery emptied the data cache and took the newest commit's
     * counters: whatever the step says now, the caller's view changed. */
    int rc = step();
    return rc < 0 ? -1 : recovered == 1 ? 1 : rc;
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
    if (stm_refuse_order(stm, eci_tm_thread_self(), LKT_SHA, ECI_STM_E_ORDER_CHECK,
                         "update check without a lock"))
        return -1;
    ecibm_t *bm = stm->stm_bm;
    int rc = with_recovery(stm, [&] {
        int64_t seen = bm->bm_ucnt[ECI_BM_AREA_DAT];
        if (eci_bm_is_wal(bm)) {
            if (eci_tm_wal_update_check(bm) < 0) return -1;
        } else if (eci_bm_read_header(bm, ECI_BM_AREA_DAT) != 0) {
            return -1;
        }
        return drop_stale(stm, seen);
    });
    /* The writer's check, just after it took its lock: its begin need not
     * read the same headers again. */
    if (rc >= 0 && stm->stm_tm != nullptr && stm->stm_lm != nullptr) {
        const int32_t me = eci_tm_thread_self();
        eci_tm_note_checked(stm->stm_tm, me, eci_lm_writer_gen(stm->stm_lm, me));
    }
    return stm_done(stm, rc);
}

extern "C" int eci_stm_read_header(ecistm_t *stm)
{
    if (!stm_check_any(stm)) return -1;
    StmHeld held(stm);
    if (!held.ok()) return -1;
    int64_t seen = stm->stm_bm->bm_ucnt[ECI_BM_AREA_DAT];
    if (eci_bm_read_header(stm->stm_bm, ECI_BM_AREA_DAT) != 0) return -1;
    /* Once the count moved, the next update check sees no change: the
     * pages it would have dropped go now. */
    return drop_stale(stm, seen) < 0 ? -1 : 0;
}

extern "C" int eci_stm_crit_read(ecistm_t *stm)
{
    if (!stm_check_any(stm) || stm_refuse_failed(stm)) return -1;
    if (stm_refuse_order(stm, eci_tm_thread_self(), LKT_SHA, ECI_STM_E_ORDER_CRIT,
                         "critical read without a lock"))
        return -1;
    int rc = with_recovery(stm, [&] {
        int64_t seen = stm->stm_bm->bm_ucnt[ECI_BM_AREA_DAT];
        if (crit_read(stm->stm_bm) != 0) return -1;
        return drop_stale(stm, seen);
    });
    return stm_done(stm, rc < 0 ? -1 : 0);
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
            /* The check-point first takes in the commits other processes
             * made since this one last looked; the cached pages older than
             * those go, as after any update check that finds them. */
            int64_t seen = stm->stm_bm->bm_ucnt[ECI_BM_AREA_DAT];
            rc = eci_tm_wal_db_sync(stm->stm_bm);
            if (rc >= 0 && drop_stale(stm, seen) < 0) rc = -1;
        }
    }
    /* A caller that held the database lock before keeps it. */
    if (!owned && eci_lm_dbunlock(stm->stm_lm, me) != 0) rc = -1;
    return stm_done(stm, rc);
}

extern "C" int64_t eci_stm_update_count(ecistm_t *stm)
{
    if (stm == nullptr || stm->stm_bm == nullptr) return -1;
    eci_mutex_lock(stm->stm_mutex);
    const int64_t n = stm->stm_bm->bm_ucnt[ECI_BM_AREA_DAT];
    eci_mutex_unlock(stm->stm_mutex);
    return n;
}
