/*
 * stm_int.h - what the storage manager's modules share: error reporting,
 * argument checks, the mutex held for one call, and the failed state.
 */
#ifndef ECI_STM_INT_H
#define ECI_STM_INT_H

#include "eci_error.h"
#include "eci_stm.h"

/* Records one error and yields -1 for the caller's return. */
#define STM_ERR(code, fmt, ...) \
    (eci_error_set(nullptr, 0, (code), 0, (fmt), nullptr, 0, ##__VA_ARGS__), -1)

/* 1 when stm is usable as a regular database's storage (block manager,
 * both caches, transaction and lock manager), else 25001 and 0. */
int stm_check_regular(const ecistm_t *stm);
/* 1 when stm has at least a block manager and a data cache, else 25001
 * and 0. */
int stm_check_any(const ecistm_t *stm);

/* Moves the storage to the failed state when its block manager or its
 * transaction manager has recorded a write or flush failure; returns 1 when
 * the storage is failed (now or before), else 0. Records nothing. */
int stm_latch_failed(ecistm_t *stm);
/* For operations a failed storage refuses: records ECI_STM_E_FAILED and
 * returns 1 when the storage is failed, else 0. */
int stm_refuse_failed(ecistm_t *stm);
/* For calls that need thread to hold at least level (the
 * order of calls in eci_stm.h): records code and returns 1 when it holds
 * less, else 0. A storage without a lock manager has one user and is never
 * refused; neither is anyone while ECI_LOCK_DISABLE is on. */
int stm_refuse_order(ecistm_t *stm, int32_t thread, int level, int code, const char *what);
/* Ends an operation: latches the failed state after a failure and passes
 * rc through. */
static inline int stm_done(ecistm_t *stm, int rc)
{
    if (rc < 0) stm_latch_failed(stm);
    return rc;
}

/* stm_mutex held for the life of the object. ok() is false (with the
 * mutex layer's error recorded) when it could not be taken. */
class StmHeld {
 public:
    explicit StmHeld(ecistm_t *stm) : m_(stm->stm_mutex) { ok_ = eci_mutex_lock(m_) == 0; }
    ~StmHeld()
    {
        if (ok_) eci_mutex_unlock(m_);
    }
    StmHeld(const StmHeld &) = delete;
    StmHeld &operator=(const StmHeld &) = delete;
    bool ok() const { return ok_; }

 private:
    ecimutex_t *m_;
    bool ok_;
};

#endif /* ECI_STM_INT_H */
