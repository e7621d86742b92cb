/*
 * trn_tm.cpp - the transaction manager: its life cycle, begin, rollback
 * and the clearing of a finished transaction. Prepare and commit are in
 * trn_tm_commit.cpp, the WAL steps in trn_tm_wal.cpp.
 *
 * States and transitions (d is the nesting depth):
 *
 *   IDLE --eci_tm_begin--> RUNNING(1)
 *   IDLE --eci_tm_begin, the journal holds a commit the data file may lack
 *          (another process ended inside its commit) [tm_recover, under
 *          the exclusive lock: eci_tm_warm_restart]--> RUNNING(1)
 *   RUNNING(d) --eci_tm_begin--> RUNNING(d + 1)            d < 4
 *   RUNNING(d + 1) --eci_tm_commit [tm_level_merge]--> RUNNING(d)
 *   RUNNING(d + 1) --eci_tm_rollback--> RUNNING(d)
 *   RUNNING(1) --eci_tm_prepare--> PREPARED ('N' or 'W')
 *   PREPARED --eci_tm_commit [finish_commit]--> IDLE
 *   RUNNING(1), PREPARED --eci_tm_rollback, eci_tm_cleanup
 *                          [eci_tm_int_clear_current_tran]--> IDLE
 *   PREPARED --eci_tm_commit fails once the data file was written--> FAILED
 *   any --a database file write or flush fails (block manager)--> FAILED
 *   FAILED --eci_tm_rollback, eci_tm_cleanup--> FAILED, no transaction,
 *                          journal kept as it is
 *   FAILED --eci_tm_begin under the exclusive lock [tm_recover]--> RUNNING(1)
 *   FAILED --close; open with eci_tm_warm_restart--> IDLE
 *
 * Invariants:
 *   IDLE: no owner (tm_tid -1), depth 0, no level, the transaction cache
 *     holds no page. Transaction-file mode: the journal is empty, absent or
 *     (CHECK_PREV) renamed; WAL mode: the WAL holds committed records and
 *     perhaps a tail behind them, cut off by the next begin.
 *   RUNNING(d): tm_tid owns levels 1..d; the page layer sends its calls to
 *     the transaction cache with tm_cmtrn; every journal block a level
 *     names holds the image written while that level was innermost; the
 *     data file and the data cache hold the last committed state.
 *   PREPARED: the sorted entries are in tm_list; the journal holds them in
 *     item blocks with the commit block behind, flushed. Transaction-file
 *     mode: the header on disk says 'W', so warm restart applies the commit
 *     from here on. WAL mode: the header is written by the commit.
 *   FAILED (tm_failed != 0): the data file may hold part of a commit whose
 *     full copy is kept in the journal, or a file's contents are unknown
 *     after a failed write or flush; nothing is written until recovery.
 */
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "eci_lock.h"
#include "trn_tm_int.h"

extern const ecicmtrnops_t tm_cache_ops;

namespace {

bool check_tm(const ecitm_t *tm, int32_t thread) {
    if (tm != nullptr && tm->tm_bm != nullptr && thread != -1) return true;
    TM_ERR(ECI_TM_E_ARG, "[TM] transaction manager or thread missing.(%d)", (int)thread);
    return false;
}

ecicm_t *trn_cache(ecitm_t *tm) { return tm->tm_cm[ECI_TM_CACHE_TRN]; }

/* Drops the owner and every level after a begin of a new transaction
 * failed: no transaction remains. */
int begin_failed(ecitm_t *tm) {
    tm_levels_free_all(tm);
    tm_set_owner(tm, -1);
    tm->tm_jready = 0;
    tm->tm_pstat = 0;
    return -1;
}

/* Transaction-file mode: the data file header on disk must still hold the
 * update count this process last read. Otherwise another process committed
 * since, and a transaction begun from these counters would hand out blocks
 * it already took and write pages over its commit: the caller skipped the
 * update check (eci_stm_check_update). The WAL-mode twin is in
 * tm_journal_ready. */
int tm_check_caught_up(ecitm_t *tm) {
    ecibm_t *bm = tm->tm_bm;
    int64_t on_disk = 0;
    if (eci_bm_peek_ucnt(bm, ECI_BM_AREA_DAT, &on_disk) != 0)
        return TM_ERR(ECI_TM_E_JOURNAL, "[TM] data file header not read.");
    if (on_disk != bm->bm_ucnt[ECI_BM_AREA_DAT])
        return TM_ERR(ECI_TM_E_CONFLICT, "[TM] data file ahead of this process; update check first.(%lld %lld)",
                      (long long)on_disk, (long long)bm->bm_ucnt[ECI_BM_AREA_DAT]);
    return 0;
}

/* True when thread's update check (eci_tm_note_checked) still describes
 * the files: it is the writer of the same generation, so no other process
 * has written since, and this process wrote nothing through the block
 * manager since. Good for one begin only. */
bool just_checked(ecitm_t *tm, int32_t thread) {
    const uint64_t gen = tm->tm_checked_gen;
    tm->tm_checked_gen = 0;
    return gen != 0 && tm->tm_checked_tid == thread && tm->tm_lm != nullptr && tm->tm_failed == 0 &&
           tm->tm_checked_wseq == tm->tm_bm->bm_wseq && eci_lm_writer_gen(tm->tm_lm, thread) == gen;
}

int begin_outer(ecitm_t *tm, int32_t thread) {
    ecibm_t *bm = tm->tm_bm;
    tm->tm_jready = 0;
    tm->tm_pstat = 0;
    /* The update check the writer makes right after taking its lock read
     * the data file header (and the WAL's header, size and map); nothing
     * can have changed them since, so begin does not read them again. */
    const bool checked = just_checked(tm, thread);
    const bool wal = eci_bm_is_wal(bm) != 0;
    if (tm_recover_at_begin(tm, thread, wal && checked) < 0) return begin_failed(tm);
    if (!wal && !checked && tm_check_caught_up(tm) != 0) return begin_failed(tm);
    tm_set_owner(tm, thread);
    if (!bm->bm_par->wp_prot_wr_ovfl && tm_journal_ready(tm, wal && checked) != 0) return begin_failed(tm);
    if (trn_cache(tm) != nullptr && eci_cm_release_cache_all(trn_cache(tm)) != 0) {
        TM_ERR(ECI_TM_E_CACHE, "[TM] transaction cache not emptied.");
        return begin_failed(tm);
    }
    ecitmlvl_t *lvl = tm_level_new(tm, &bm->bm_cnt[ECI_BM_AREA_DAT], bm->bm_ucnt[ECI_BM_AREA_DAT]);
    if (lvl == nullptr) {
        TM_ERR(ECI_TM_E_LEVEL_NEW, "[TM] transaction level not created.(1)");
        return begin_failed(tm);
    }
    tm->tm_lvl[0] = lvl;
    tm_set_depth(tm, 1);
    return 0;
}

int begin_nested(ecitm_t *tm) {
    ecitmlvl_t *in = tm->tm_lvl[tm->tm_depth - 1];
    if (!tm_check_not_failed(tm)) return -1;
    /* With PROT_WR_OVFL the journal is readied at its first write, and this
     * is one: the level's pages go out so that the new level starts from
     * them. */
    if (!tm->tm_jready && tm_journal_ready(tm) != 0) return -1;
    if (trn_cache(tm) != nullptr && eci_cm_write_cache(trn_cache(tm), &tm->tm_cmtrn) != 0)
        return TM_ERR(ECI_TM_E_WRITE_CACHE, "[TM] pages not written to the journal.");
    ecitmlvl_t *lvl = tm_level_new(tm, &in->tl_cnt, in->tl_ucnt);
    if (lvl == nullptr)
        return TM_ERR(ECI_TM_E_LEVEL_NEW, "[TM] transaction level not created.(%d)", (int)tm->tm_depth + 1);
    tm->tm_lvl[tm->tm_depth] = lvl;
    tm_set_depth(tm, tm->tm_depth + 1);
    return 0;
}

int rollback_nested(ecitm_t *tm) {
    ecitmlvl_t *lvl = tm->tm_lvl[tm->tm_depth - 1];
    ecicm_t *cm = trn_cache(tm);
    if (cm != nullptr) {
        /* Dirty pages may hold this level's changes without an entry yet;
         * clean pages of listed blocks hold images of this level. Both go,
         * so the next read finds the enclosing level's copy. */
        if (eci_cm_release_cache_dirty(cm) != 0)
            return TM_ERR(ECI_TM_E_CACHE, "[TM] dirty pages not discarded.");
        for (int32_t b = 0; b < lvl->tl_hsz; b++)
            for (ecitmitem_t *it = lvl->tl_hash[b]; it != nullptr; it = it->ti_next)
                if (eci_cm_cache_relase(cm, it->ti_dno) != 0)
                    return TM_ERR(ECI_TM_E_CACHE, "[TM] page not discarded.(%u)", (unsigned)it->ti_dno);
    }
    tm_level_free(lvl);
    tm_set_depth(tm, tm->tm_depth - 1);
    tm->tm_lvl[tm->tm_depth] = nullptr;
    return 0;
}

int rollback_outer(ecitm_t *tm) {
    ecibm_t *bm = tm->tm_bm;
    int wal = eci_bm_is_wal(bm);
    if (wal && tm->tm_pstat == ECI_TRN_TSTAT_WRITTEN) {
        /* The prepare changed the header's section in memory only; the WAL
         * on disk still ends with the last commit. */
        bm->bm_trn = tm->tm_saved;
    }
    /* A rolled-back transaction file is cut to nothing rather than kept as
     * the previous file: that name holds the last applied transaction. */
    int drop = !wal && tm->tm_jready;
    return eci_tm_int_clear_current_tran(tm, drop ? 2 : 0);
}

}  // namespace

bool tm_check_owner(const ecitm_t *tm, int32_t thread) {
    if (!check_tm(tm, thread)) return false;
    if (tm->tm_depth <= 0 || tm->tm_tid != thread) {
        TM_ERR(ECI_TM_E_OWNER, "transaction is not owned by this thread.(owner %d, thread %d)",
               (int)tm->tm_tid, (int)thread);
        return false;
    }
    if (tm->tm_lvl[tm->tm_depth - 1] == nullptr) {
        TM_ERR(ECI_TM_E_LEVEL, "[TM] innermost level missing.(%d)", (int)tm->tm_depth);
        return false;
    }
    return true;
}

bool tm_check_not_failed(const ecitm_t *tm) {
    if (!tm->tm_failed && !tm_bm_failed(tm->tm_bm)) return true;
    TM_ERR(ECI_TM_E_FAILED, "[TM] database failed, close and open it again to recover.(%d)",
           (int)tm->tm_failed);
    return false;
}

extern "C" ecitm_t *eci_tm_create(ecibm_t *bm, ecicm_t *caches[2], const eciwkspar_t *par) {
    if (bm == nullptr || par == nullptr) {
        TM_ERR(ECI_TM_E_ARG, "[TM] block manager or parameters missing.");
        return nullptr;
    }
    ecitm_t *tm = (ecitm_t *)eci_g_memdrv.mem_malloc(sizeof *tm);
    if (tm == nullptr) {
        TM_ERR(ECI_TM_E_MEMORY, "Failed to allocate memory.(%lld)", (long long)sizeof *tm);
        return nullptr;
    }
    memset(tm, 0, sizeof *tm);
    tm->tm_bm = bm;
    if (caches != nullptr) {
        tm->tm_cm[ECI_TM_CACHE_DAT] = caches[ECI_TM_CACHE_DAT];
        tm->tm_cm[ECI_TM_CACHE_TRN] = caches[ECI_TM_CACHE_TRN];
    }
    int32_t h = par->wp_tran_hash;
    tm->tm_hsz = h > 0 && (h & (h - 1)) == 0 ? h : 128;
    tm->tm_tid = -1;
    tm->tm_cmtrn.ct_ops = &tm_cache_ops;
    tm->tm_cmtrn.ct_tm = tm;
    return tm;
}

extern "C" void eci_tm_destroy(ecitm_t *tm) {
    if (tm == nullptr) return;
    tm_levels_free_all(tm);
    tm_level_pool_free(tm);
    eci_g_memdrv.mem_free(tm->tm_list);
    eci_g_memdrv.mem_free(tm);
}

extern "C" void eci_tm_note_checked(ecitm_t *tm, int32_t thread, uint64_t gen) {
    if (tm == nullptr || gen == 0 || thread == -1 || tm->tm_depth != 0) return;
    tm->tm_checked_tid = thread;
    tm->tm_checked_wseq = tm->tm_bm->bm_wseq;
    tm->tm_checked_gen = gen;
}

extern "C" void eci_tm_set_lock(ecitm_t *tm, struct ecilm *lm) {
    if (tm != nullptr) tm->tm_lm = lm;
}

/* The kernel thread id, asked once per thread: every page call checks the
 * owner, and a system call there costs more than the check itself. A
 * forked child starts with its parent's copy, so the fork handler clears
 * the forking thread's value (the only thread the child has). */
__thread int32_t eci_t_tid __attribute__((tls_model("initial-exec"))) = -1;

namespace {

void tid_after_fork() { eci_t_tid = -1; }

int register_fork_handler()
{
    return pthread_atfork(nullptr, nullptr, tid_after_fork);
}

[[maybe_unused]] const int g_fork_handler = register_fork_handler();

}  // namespace

extern "C" int32_t eci_tm_thread_self(void)
{
    if (__builtin_expect(eci_t_tid == -1, 0)) eci_t_tid = (int32_t)gettid();
    return eci_t_tid;
}

extern "C" int eci_tm_is_owner(const ecitm_t *tm, int32_t thread) {
    return tm != nullptr && thread != -1 && __atomic_load_n(&tm->tm_depth, __ATOMIC_ACQUIRE) > 0 &&
                   __atomic_load_n(&tm->tm_tid, __ATOMIC_ACQUIRE) == thread
               ? 1
               : 0;
}

extern "C" int eci_tm_begin(ecitm_t *tm, int32_t thread) {
    if (!check_tm(tm, thread)) return -1;
    if (tm->tm_depth == 0) return begin_outer(tm, thread);
    if (tm->tm_tid != thread)
        return TM_ERR(ECI_TM_E_OWNER, "transaction is not owned by this thread.(owner %d, thread %d)",
                      (int)tm->tm_tid, (int)thread);
    if (tm->tm_depth >= ECI_TM_MAX_DEPTH)
        return TM_ERR(ECI_TM_E_DEPTH, "transaction nesting deeper than %d.", ECI_TM_MAX_DEPTH);
    return begin_nested(tm);
}

extern "C" int eci_tm_rollback(ecitm_t *tm, int32_t thread) {
    if (!tm_check_owner(tm, thread)) return -1;
    if (tm->tm_depth > 1) return rollback_nested(tm);
    return rollback_outer(tm);
}

extern "C" int eci_tm_cleanup(ecitm_t *tm) {
    if (tm == nullptr) return TM_ERR(ECI_TM_E_ARG, "[TM] transaction manager missing.");
    if (tm->tm_depth == 0) return 0;
    int rc = 0;
    while (tm->tm_depth > 1)
        if (rollback_nested(tm) != 0) {
            /* The pages cannot be sorted out level by level; all of them go
             * with the transaction below. */
            rc = -1;
            tm_level_free(tm->tm_lvl[tm->tm_depth - 1]);
            tm_set_depth(tm, tm->tm_depth - 1);
            tm->tm_lvl[tm->tm_depth] = nullptr;
        }
    if (rollback_outer(tm) != 0) rc = -1;
    return rc;
}

extern "C" int eci_tm_int_clear_current_tran(ecitm_t *tm, int drop) {
    if (tm == nullptr) return TM_ERR(ECI_TM_E_ARG, "[TM] transaction manager missing.");
    int rc = 0;
    tm_levels_free_all(tm);
    if (trn_cache(tm) != nullptr && eci_cm_free_cache(trn_cache(tm)) != 0)
        rc = TM_ERR(ECI_TM_E_CACHE, "[TM] transaction cache pages not freed.");
    eci_g_memdrv.mem_free(tm->tm_list);
    tm->tm_list = nullptr;
    tm->tm_list_cnt = 0;
    /* A failed manager keeps the journal: it may be the only complete copy
     * of a commit the data file holds in part. */
    if (drop && !tm->tm_failed && eci_bm_trn_drop(tm->tm_bm, drop == 2 ? 1 : 0) != 0)
        rc = TM_ERR(ECI_TM_E_DROP, "[TM] journal not emptied.");
    tm_set_owner(tm, -1);
    tm->tm_pstat = 0;
    tm->tm_jready = 0;
    return rc;
}
