/*
 * eci_stm.h - the storage manager of one database.
 *
 * A storage manager ecistm_t holds together, for one database, the block
 * manager (eci_blk.h), the data cache and the transaction cache
 * (eci_cache.h), the transaction manager (eci_tm.h) and the lock manager
 * (eci_lock.h), with one mutex that serialises every cache call. A
 * workspace holds one storage manager, and everything below the workspace
 * reaches the database files through it. Temporary storage has a block
 * manager and a data cache only.
 *
 * Order of calls. Every process and thread that uses a regular database
 * keeps to it; each call checks its own step and refuses the wrong order
 * with its own code, changing nothing (with ECI_LOCK_DISABLE on the lock
 * steps are not checked):
 *
 *   Opening      eci_stm_open (warm restart when alone on the database),
 *                then eci_stm_lock(SHARED), eci_stm_crit_read,
 *                eci_stm_unlock(SHARED). crit_read without a lock: 25020.
 *
 *   Reading      eci_stm_lock(SHARED)
 *                eci_stm_check_update      without a lock: 25019
 *                ... page reads ...
 *                eci_stm_unlock(SHARED)
 *
 *   Writing      eci_stm_lock(RESERVED)
 *                eci_stm_check_update      another process's commits into
 *                                          view; skipped, begin is 22027
 *                eci_stm_begin             without RESERVED: 25017
 *                ... page reads and writes, nested begin/commit/rollback ...
 *                eci_stm_prepare           without a transaction: 122002
 *                eci_stm_lock(EXCLUSIVE)
 *                eci_stm_commit            without EXCLUSIVE: 25018; without
 *                                          prepare: 22016
 *                (or eci_stm_rollback at any point after begin)
 *                eci_stm_unlock(RESERVED)  while the transaction runs: 25021
 *
 * A nested begin and commit run under the locks of the transaction; the
 * database lock (ECI_STM_LOCK_DATABASE) stands for every level. When a
 * writer ended inside its commit, the next critical read, update check or
 * begin finds the files in disagreement and recovers them under the
 * exclusive lock as an opener would (taking the thread back to its level
 * afterwards; begin keeps LKT_EXC); while that lock is busy the call fails
 * with 22043 (ECI_TM_E_PENDING) and may be tried again. A reader is never
 * given a commit that the journal header does not count.
 *
 * Block 1 of a regular data file is taken at creation and left empty: its
 * byte range carries the lock manager's byte-range locks, so database pages
 * start at block 2.
 *
 * Lock modes (over the lock levels of eci_lock.h), all waiting:
 *   ECI_STM_LOCK_SHARED     LKT_SHA   reading
 *   ECI_STM_LOCK_RESERVED   LKT_RES   one writer, from begin to commit
 *   ECI_STM_LOCK_EXCLUSIVE  LKT_EXC   around a commit
 *   ECI_STM_LOCK_DATABASE   the whole-database lock
 *
 * Failed state: when a write or flush of the data file or the journal fails
 * (directly, in a cache write-back, in a commit or in a check-point), what
 * the files hold is no longer known. The storage manager then refuses every
 * further begin, prepare, commit, sync, check-point, update check and
 * critical read with ECI_STM_E_FAILED until it is closed; the next open's
 * warm restart puts journal and data file back into agreement. Rollback,
 * unlock and close stay allowed, so the failed writer can get out of the way.
 *
 * Results: 0, a count or a handle on success; -1 or null after recording an
 * error in the calling thread's error record; 25001 for a missing storage
 * manager or a member the storage lacks, unless a function says otherwise.
 * Thread ids are kernel thread ids (eci_tm_thread_self); -1 is no thread.
 *
 * Lock order: the open-database registry's mutex, then a lock manager's
 * mutex. stm_mutex is taken only around cache and header work that never
 * waits for a lock level, and no other engine mutex is taken while it is
 * held apart from the I/O resource's and the WAL map's.
 */
#ifndef ECI_STM_H
#define ECI_STM_H

#include <stdint.h>

#include "eci_blk.h"
#include "eci_cache.h"
#include "eci_lock.h"
#include "eci_thread.h"
#include "eci_tm.h"
#include "eci_wkspar.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lock modes of eci_stm_lock and eci_stm_unlock. */
#define ECI_STM_LOCK_SHARED 0
#define ECI_STM_LOCK_RESERVED 1
#define ECI_STM_LOCK_EXCLUSIVE 2
#define ECI_STM_LOCK_DATABASE 3

/* Questions of eci_stm_is_lock. */
#define ECI_STM_ASK_RESERVED_OWN 0   /* the thread holds LKT_RES or more */
#define ECI_STM_ASK_RESERVED_OTHER 1 /* someone else does */
#define ECI_STM_ASK_DBLOCK_OWN 2     /* the thread owns the database lock */

/* Error codes. */
#define ECI_STM_E_MEMORY 1
#define ECI_STM_E_MUTEX 10
#define ECI_STM_E_NOINIT 11001    /* engine not initialised */
#define ECI_STM_E_ARG 25001       /* bad argument, or not available for this storage */
#define ECI_STM_E_BM 25002        /* block manager not created */
#define ECI_STM_E_CACHE 25003     /* cache not created */
#define ECI_STM_E_MANAGER 25004   /* lock or transaction manager not created */
#define ECI_STM_E_OPEN 25007      /* block manager not opened */
#define ECI_STM_E_FIRST_NEW 25010 /* first block not allocated */
#define ECI_STM_E_FIRST_CLR 25011 /* first block not cleared */
#define ECI_STM_E_FIRST_WR 25012  /* first block not written */
#define ECI_STM_E_LM_OPEN 25015   /* lock manager not created at open */
/* The storage is failed after a write or flush whose outcome is unknown;
 * close it and open it again (warm restart recovers). */
#define ECI_STM_E_FAILED 25016
/* Calls made in the wrong order (see the order of calls above). */
#define ECI_STM_E_ORDER_BEGIN 25017  /* begin without the reserved lock */
#define ECI_STM_E_ORDER_COMMIT 25018 /* outermost commit without the exclusive lock */
#define ECI_STM_E_ORDER_CHECK 25019  /* update check without a lock */
#define ECI_STM_E_ORDER_CRIT 25020   /* critical read without a lock */
#define ECI_STM_E_ORDER_UNLOCK 25021 /* unlock while the thread's transaction runs */
#define ECI_STM_E_BUSY 180019     /* database lock busy for a check-point */

/*
 * One database's storage.
 *
 * Life cycle:
 *
 *   (none) --eci_stm_create, eci_stm_open--> OPEN
 *   (none) --eci_stm_tmp_create--> OPEN (temporary: bm and data cache only)
 *   OPEN --a database file write or flush fails [stm_latch_failed]--> FAILED
 *   OPEN, FAILED --eci_stm_close--> (none)
 *
 * In FAILED the block manager refuses the failed area's writes itself; the
 * storage manager refuses the operations listed above for both areas, so
 * that no caller trusts a cache or a header that may disagree with the disk.
 */
typedef struct ecistm {
    /* Its data counters and header image are guarded by stm_mutex; the
     * journal's fields belong to the transaction's owner thread. */
    ecibm_t *stm_bm;
    ecicm_t *stm_dcm;         /* data cache (area 0); guarded by stm_mutex */
    /* Transaction cache (area 1), used by the transaction's owner thread
     * alone; null for temporary storage. */
    ecicm_t *stm_tcm;
    ecitm_t *stm_tm;          /* null for temporary storage */
    ecilm_t *stm_lm;          /* null for temporary storage */
    ecimutex_t *stm_mutex;    /* serialises cache calls and header reads */
    eciwkspar_t *stm_par;     /* not owned */
    /* Addition to the record: 0, or the code (ECI_STM_E_FAILED) once the
     * storage failed. Set once, never cleared; read and set atomically. */
    int32_t stm_failed;
    /* What a layer above keeps for exactly as long as the storage is open
     * (the memory windows of its indexes, which outlive index handles):
     * eci_stm_close hands stm_keep to stm_keep_free. Set and read only by
     * that layer, under its own lock. */
    void *stm_keep;
    void (*stm_keep_free)(void *keep);
} ecistm_t;

/* ---- Life cycle ------------------------------------------------------- */

/* Creates the database files (the data file must not exist), takes block 1
 * for the byte-range locks, and returns the storage open. The parameters
 * must outlive the storage manager. */
ecistm_t *eci_stm_create(eciwkspar_t *par);
/* A temporary storage (database type 1): block manager and data cache. */
ecistm_t *eci_stm_tmp_create(eciwkspar_t *par);
/* Opens an existing database. Unless it is MEMORY storage, the calling
 * thread tries LKT_RES and then LKT_EXC without waiting; when both are
 * granted nobody else uses the database and warm restart runs. The thread
 * holds no lock afterwards, and an open that went well leaves no error
 * behind (another user of the database is no failure). A failed warm
 * restart fails the open and keeps every file as it is, among others with
 * 22026 when a prepared commit cannot be read back while the data file may
 * hold part of it, and 22044 when the WAL is shorter than its newest commit
 * and no earlier commit can be shown intact. */
ecistm_t *eci_stm_open(eciwkspar_t *par);
/* Rolls back every level of a running transaction and frees everything;
 * null is 25001. -1 when the rollback or a file close failed (everything is
 * freed all the same). */
int eci_stm_close(ecistm_t *stm);

/* ---- Data ------------------------------------------------------------- */

/* Writes every dirty page of the data cache and the data file header, and
 * flushes the data file (with TRAN_SYNC). */
int eci_stm_sync(ecistm_t *stm);
/* 1 when another writer committed since this process last looked (the data
 * cache is then emptied), 0 when not. The calling thread holds the shared
 * lock or more (25019). In WAL mode a map the WAL header does not vouch for
 * is put right first under the exclusive lock (22043 while it is busy). */
int eci_stm_check_update(ecistm_t *stm);
/* Re-reads the data file header. When the update count moved, the data
 * cache is emptied, as the update check (which then sees no change) would
 * have done. */
int eci_stm_read_header(ecistm_t *stm);
/* The data area's update count as this process knows it: raised by every
 * commit of this process, and by another process's once a lock or header
 * read has seen it. Read under stm_mutex; a reader that remembers it tells
 * whether anything committed since, the writers of its own process
 * included (eci_stm_check_update sees only other processes). */
int64_t eci_stm_update_count(ecistm_t *stm);
/* Brings the block counters and the update count up to date before a read:
 * the data file header and, in WAL mode, the WAL map's newest commit. The
 * WAL file is opened for reading when it exists, never cut or created: the
 * caller may hold only the shared lock while a writer appends to it. The
 * calling thread holds the shared lock or more (25020). When the update
 * count moves, the data cache is emptied; a WAL map the header does not
 * vouch for is put right as in eci_stm_check_update, never read. */
int eci_stm_crit_read(ecistm_t *stm);
/* Copies into *out the counters that allocation in area currently uses:
 * for the data area of a regular database with a running transaction those
 * of its innermost level, else the block manager's of the area. */
int eci_stm_get_block_counter(ecistm_t *stm, int area, ecibcnt_t *out);
/* A WAL check-point under the database lock of the calling thread: 1 when
 * one was made, 0 when nothing had changed; 180019 when the database lock
 * is busy, 25001 without WAL. A thread that already owned the database lock
 * keeps it. */
int eci_stm_wal_sync(ecistm_t *stm);

/* ---- Transactions (eci_tm.h, for thread) ------------------------------ */

/* An outermost begin needs the reserved lock (25017) and this process to
 * have seen every other writer's commit (22027: call eci_stm_check_update
 * first); the outermost commit needs the exclusive lock (25018). */
int eci_stm_begin(ecistm_t *stm, int32_t thread);
int eci_stm_prepare(ecistm_t *stm, int32_t thread);
int eci_stm_commit(ecistm_t *stm, int32_t thread);
int eci_stm_rollback(ecistm_t *stm, int32_t thread);

/* ---- Locks ------------------------------------------------------------ */

/* Takes mode (ECI_STM_LOCK_...) for thread, waiting LOCK_RETRY times
 * LOCK_SLEEP milliseconds: 0 granted, 1 busy, -1 error. */
int eci_stm_lock(ecistm_t *stm, int32_t thread, int mode);
/* As eci_stm_lock with one attempt and no wait (shared, reserved or
 * exclusive): 0 granted, 1 busy, -1 error. */
int eci_stm_lock_once(ecistm_t *stm, int32_t thread, int mode);
/* Mode ECI_STM_LOCK_SHARED releases a thread that holds only LKT_SHA;
 * ECI_STM_LOCK_RESERVED releases the thread to LKT_NUL from any level;
 * ECI_STM_LOCK_DATABASE releases the database lock; others are 25001.
 * Refused while the thread's transaction runs (25021). */
int eci_stm_unlock(ecistm_t *stm, int32_t thread, int mode);
/* Answers question (ECI_STM_ASK_...) for thread: 1 or 0; -1 on error. */
int eci_stm_is_lock(ecistm_t *stm, int32_t thread, int question);

/* ---- Failed state ----------------------------------------------------- */

/* 0 while the storage may be written; ECI_STM_E_FAILED (nothing recorded)
 * once a write or flush of a database file has failed. The page layer asks
 * this after a failed cache call, so that a failed write-back fails the
 * storage at once. */
int eci_stm_failed(ecistm_t *stm);

#ifdef __cplusplus
}
#endif

#endif /* ECI_STM_H */
