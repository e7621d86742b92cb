/*
 * eci_lock.h - the lock manager of one database.
 *
 * Several threads of one process and several processes may use a database
 * at once. The lock manager gives each thread one of five lock levels and
 * maps the process's combined level (the handle level) onto byte-range
 * locks inside block 1 of the data file, or of its lock file under
 * ECI_LOCK_FILE_DIR, so that other processes see it. It also grants one
 * thread the whole-database lock.
 *
 * Byte ranges, B being the block size:
 *   pending byte   B       1 byte    write: a writer waits for readers to
 *                                    leave; new readers are kept out
 *   reserved byte  B + 1   1 byte    write: one writer is preparing
 *   shared range   B + 2   510 bytes read: readers; write: exclusive
 * They are taken without waiting, as open-file-description locks: they
 * belong to the database's open data file (or lock file), so another open
 * and close of the same file in this process, such as an existence check,
 * does not drop them, while other processes still see them.
 *
 * Results of the locking calls: 0 granted, 1 busy, -1 after recording an
 * error. Thread ids are the kernel's thread ids (gettid); -1 is no thread.
 *
 * Lock order: the open-database registry's mutex (eci_opndb.h), then
 * lm_mutex. A storage manager's mutex is never held while waiting for a
 * lock level; waits sleep with no mutex held.
 */
#ifndef ECI_LOCK_H
#define ECI_LOCK_H

#include <pthread.h>
#include <stdint.h>

#include "eci_blk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lock levels. */
#define LKT_NUL 0 /* none */
#define LKT_SHA 1 /* shared: reading */
#define LKT_RES 2 /* reserved: one writer preparing */
#define LKT_PEN 3 /* pending: waiting for readers to leave before exclusive */
#define LKT_EXC 4 /* exclusive */

#define ECI_LM_SLOTS 128

/* Byte ranges, relative to the block size. */
#define ECI_LM_PENDING_OFF 0
#define ECI_LM_RESERVED_OFF 1
#define ECI_LM_SHARED_OFF 2
#define ECI_LM_SHARED_LEN 510

/* Used when the parameters give a value below 1. */
#define ECI_LM_DEFAULT_SLEEP 10
#define ECI_LM_DEFAULT_RETRY 100

/* Error codes. */
#define ECI_LM_E_MEMORY 1
#define ECI_LM_E_MUTEX 10
#define ECI_LM_E_ARG 24001    /* no manager, thread id -1 or a bad level */
#define ECI_LM_E_SLOTS 24005  /* all ECI_LM_SLOTS thread slots in use */
#define ECI_LM_E_NOSLOT 24009 /* releasing a thread that holds no slot */

/* One thread's level. A free slot has thread -1 and level LKT_NUL. */
typedef struct ecilmslot {
    int32_t ls_tid;
    int32_t ls_level;
} ecilmslot_t;

/* Every field but lm_bm, lm_sleep and lm_retry is guarded by lm_mutex;
 * byte-range calls are made while holding it. */
typedef struct ecilm {
    /* The process's level: the highest a thread reached since the last
     * sharer left. It is lowered only when the last sharer leaves, so after
     * a downgrade further threads may join only as LKT_SHA, and only while
     * it is at most LKT_RES. */
    int32_t lm_level;
    int32_t lm_nshared;                 /* threads at LKT_SHA or above */
    ecilmslot_t lm_slot[ECI_LM_SLOTS];
    pthread_mutex_t *lm_mutex;
    ecibm_t *lm_bm;                     /* not owned; its data file carries the locks */
    int32_t lm_sleep;                   /* LOCK_SLEEP, milliseconds between retries */
    int32_t lm_retry;                   /* LOCK_RETRY, retries after the first attempt */
    int32_t lm_dbowner;                 /* owner of the database lock, -1 none */
    /* Raised each time a thread of this process becomes the writer (takes
     * the reserved byte, or climbs from LKT_SHA towards LKT_EXC): while it
     * stays the same, no other process has written since. Starts at 1. */
    uint64_t lm_wgen;
} ecilm_t;

/* A manager over the block manager's data file, with LOCK_SLEEP and
 * LOCK_RETRY from its parameters; null with error 1, 10 or 24001. */
ecilm_t *eci_lm_create(ecibm_t *bm);
/* Frees the manager; the byte-range locks go with the data file's close.
 * Null is ignored. */
void eci_lm_destroy(ecilm_t *lm);

/* Raises the thread to level (LKT_SHA, LKT_RES or LKT_EXC). With wait set a
 * busy answer is retried LOCK_RETRY times, LOCK_SLEEP milliseconds apart.
 * A thread that fails to get LKT_RES is released to LKT_NUL. A thread with
 * no level that asks LKT_EXC joins as a reader first. A busy LKT_EXC
 * leaves the thread at LKT_PEN (or, when it came from no level and could
 * not take the pending byte, at LKT_NUL); the caller releases it. With
 * ECI_LOCK_DISABLE on: 0 and nothing recorded. */
int eci_lm_lock(ecilm_t *lm, int32_t tid, int level, int wait);
/* Lowers the thread to target (LKT_NUL or LKT_SHA). With shared_only set
 * only a thread at LKT_SHA is released, to LKT_NUL. The database-lock
 * owner at LKT_EXC is left as it is. 0, or -1 (24001, 24009, I/O). */
int eci_lm_unlock(ecilm_t *lm, int32_t tid, int target, int shared_only);

/* Takes a thread that climbed to LKT_EXC (or was left at LKT_PEN by a busy
 * LKT_EXC) back to level, LKT_SHA or LKT_RES, the level it held before,
 * without leaving: it keeps reading (and, at LKT_RES, its writer's place).
 * A thread at or below level and the database-lock owner are left as they
 * are. 0, or -1 (24001, 24009, I/O). */
int eci_lm_step_down(ecilm_t *lm, int32_t tid, int level);

/* The whole-database lock: LKT_RES then LKT_EXC, both waiting. Busy leaves
 * the thread at the level it held before the call, or lower when the
 * LKT_RES step released it. */
int eci_lm_dblock(ecilm_t *lm, int32_t tid);
/* For the owner only: clears the owner and releases the thread to
 * LKT_NUL. 0, or -1. */
int eci_lm_dbunlock(ecilm_t *lm, int32_t tid);

/* 1 when the thread holds LKT_RES or more or the database lock, else 0;
 * -1 with 24001. */
int eci_lm_is_reserved_lock_own(ecilm_t *lm, int32_t tid);
/* 1 when another thread of this process or another process holds LKT_RES
 * or more, else 0; -1 with 24001 or the I/O layer's error. */
int eci_lm_is_reserved_lock_other(ecilm_t *lm, int32_t tid);
/* 1 when the thread owns the database lock, else 0; -1 with 24001. */
int eci_lm_is_dblock_own(ecilm_t *lm, int32_t tid);
/* lm_wgen while the thread is this process's writer (LKT_RES or above, or
 * the database lock), else 0; also 0 while locks are disabled, when no
 * lock keeps other processes out. */
uint64_t eci_lm_writer_gen(ecilm_t *lm, int32_t tid);
/* The level the thread holds (LKT_NUL without a slot); LKT_EXC for the
 * database-lock owner at LKT_EXC and for every thread while
 * ECI_LOCK_DISABLE is on, since every lock is then granted. -1 with 24001.
 * The storage manager asks it to refuse calls made in the wrong order. */
int eci_lm_thread_level(ecilm_t *lm, int32_t tid);
/* 1 while ECI_LOCK_DISABLE is on (every lock call is granted and nothing
 * tells one user of a database from another), else 0. */
int eci_lm_disabled(void);
/* 0 once the handle level is LKT_NUL; 1 when it still is not after
 * LOCK_RETRY + 1 looks, LOCK_SLEEP milliseconds apart; -1 with 24001. */
int eci_lm_wait_thread_lock_none(ecilm_t *lm);

/* Dumps the manager at buf (standard output when buf is null) and returns
 * the new write position. */
char *eci_lm_debug(ecilm_t *lm, const char *title, char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif /* ECI_LOCK_H */
