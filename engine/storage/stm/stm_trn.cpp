/*
 * stm_trn.cpp - the storage manager's transactions and lock modes: thin
 * doors to the transaction manager and the lock manager, with the failed
 * state checked on the way in and latched on the way out.
 *
 * Begin runs without stm_mutex: when a commit waits in the journal it takes
 * the exclusive lock, waiting. Prepare and rollback touch only what the
 * owner thread uses (the transaction cache and the journal), so readers'
 * page calls are not held up by the journal flush. Commit holds stm_mutex:
 * it changes the data cache and the data counters that other threads' page
 * calls and update checks use under the same mutex.
 */
#include "stm_int.h"

namespace {

int reduce(int rc) { return rc < 0 ? -1 : 0; }

/* Takes the shared, reserved or exclusive lock of mode; wait is 1 to wait
 * for it, 0 to try once. */
int lock_mode(ecistm_t *stm, int32_t thread, int mode, int wait)
{
    switch (mode) {
    case ECI_STM_LOCK_SHARED:
        return eci_lm_lock(stm->stm_lm, thread, LKT_SHA, wait);
    case ECI_STM_LOCK_RESERVED:
        return eci_lm_lock(stm->stm_lm, thread, LKT_RES, wait);
    case ECI_STM_LOCK_EXCLUSIVE:
        return eci_lm_lock(stm->stm_lm, thread, LKT_EXC, wait);
    default:
        return STM_ERR(ECI_STM_E_ARG, "[STM] invalid lock mode.(%d)", mode);
    }
}

}  // namespace

extern "C" int eci_stm_begin(ecistm_t *stm, int32_t thread)
{
    if (!stm_check_regular(stm) || stm_refuse_failed(stm)) return -1;
    /* A nested level runs under the lock its transaction already holds. */
    if (!eci_tm_is_owner(stm->stm_tm, thread) &&
        stm_refuse_order(stm, thread, LKT_RES, ECI_STM_E_ORDER_BEGIN, "begin without the reserved lock"))
        return -1;
    return stm_done(stm, reduce(eci_tm_begin(stm->stm_tm, thread)));
}

extern "C" int eci_stm_prepare(ecistm_t *stm, int32_t thread)
{
    if (!stm_check_regular(stm) || stm_refuse_failed(stm)) return -1;
    return stm_done(stm, eci_tm_prepare(stm->stm_tm, thread));
}

extern "C" int eci_stm_commit(ecistm_t *stm, int32_t thread)
{
    if (!stm_check_regular(stm) || stm_refuse_failed(stm)) return -1;
    /* The outermost commit changes the data cache and, in transaction-file
     * mode, the data file, which readers must not see half done. */
    if (eci_tm_is_owner(stm->stm_tm, thread) && stm->stm_tm->tm_depth == 1 &&
        stm_refuse_order(stm, thread, LKT_EXC, ECI_STM_E_ORDER_COMMIT, "commit without the exclusive lock"))
        return -1;
    StmHeld held(stm);
    if (!held.ok()) return -1;
    int rc = reduce(eci_tm_commit(stm->stm_tm, thread));
    /* Latched whatever the result: a commit that completed and then could
     * not empty the journal fails the transaction manager, not the commit. */
    stm_latch_failed(stm);
    return rc;
}

extern "C" int eci_stm_rollback(ecistm_t *stm, int32_t thread)
{
    if (!stm_check_regular(stm)) return -1;
    return stm_done(stm, reduce(eci_tm_rollback(stm->stm_tm, thread)));
}

extern "C" int eci_stm_lock(ecistm_t *stm, int32_t thread, int mode)
{
    if (!stm_check_regular(stm)) return -1;
    if (mode == ECI_STM_LOCK_DATABASE) return eci_lm_dblock(stm->stm_lm, thread);
    return lock_mode(stm, thread, mode, 1);
}

extern "C" int eci_stm_lock_once(ecistm_t *stm, int32_t thread, int mode)
{
    if (!stm_check_regular(stm)) return -1;
    return lock_mode(stm, thread, mode, 0);
}

extern "C" int eci_stm_unlock(ecistm_t *stm, int32_t thread, int mode)
{
    if (!stm_check_regular(stm)) return -1;
    /* Its transaction would go on with nothing keeping other writers and
     * readers out: commit or roll back first. */
    if (eci_tm_is_owner(stm->stm_tm, thread))
        return STM_ERR(ECI_STM_E_ORDER_UNLOCK, "[STM] unlock while the thread's transaction runs.(%d)",
                       (int)thread);
    switch (mode) {
    case ECI_STM_LOCK_SHARED:
        return eci_lm_unlock(stm->stm_lm, thread, LKT_NUL, 1);
    case ECI_STM_LOCK_RESERVED:
        return eci_lm_unlock(stm->stm_lm, thread, LKT_NUL, 0);
    case ECI_STM_LOCK_DATABASE:
        return eci_lm_dbunlock(stm->stm_lm, thread);
    default:
        return STM_ERR(ECI_STM_E_ARG, "[STM] invalid unlock mode.(%d)", mode);
    }
}

extern "C" int eci_stm_is_lock(ecistm_t *stm, int32_t thread, int question)
{
    if (!stm_check_regular(stm)) return -1;
    switch (question) {
    case ECI_STM_ASK_RESERVED_OWN:
        return eci_lm_is_reserved_lock_own(stm->stm_lm, thread);
    case ECI_STM_ASK_RESERVED_OTHER:
        return eci_lm_is_reserved_lock_other(stm->stm_lm, thread);
    case ECI_STM_ASK_DBLOCK_OWN:
        return eci_lm_is_dblock_own(stm->stm_lm, thread);
    default:
        return STM_ERR(ECI_STM_E_ARG, "[STM] invalid lock question.(%d)", question);
    }
}
