/*
 * eci_tm.h - the transaction manager of one database, and warm restart.
 *
 * A database runs at most one transaction at a time, owned by one thread
 * (kernel thread id, gettid), with up to four nested levels. While it runs,
 * the owner's page calls go to the transaction cache; every changed page
 * that leaves that cache is written to the journal (eci_bmtrn.h) at a
 * journal block recorded in the block map of the innermost level. Prepare
 * writes the journal's item blocks and commit block; commit then copies the
 * pages into the data file (transaction-file mode) or appends the commit to
 * the WAL map (WAL mode) and makes a check-point once the WAL has grown past
 * CHECK_POINT_SIZE. Other threads and processes keep reading the last
 * committed state. A transaction is identified by the database and the
 * calling thread; there is no transaction handle.
 *
 * What a commit guarantees, with TRAN_SYNC on (off: the same order, no
 * flushes, so nothing survives a crash of the machine, only of the process):
 *
 *   WAL mode, per commit (trn_tm_wal.cpp):
 *     1. prepare appends the page images, item blocks and commit block to
 *        the WAL; the commit block is sealed: a CRC over the commit's
 *        entries and the CRC of each page image;
 *     2. commit merges the entries into the WAL map (not flushed: warm
 *        restart rebuilds it from the WAL when its CRC disagrees);
 *     3. commit rewrites the WAL header naming the new commit, with a copy
 *        of the section before it, and flushes the WAL once (fdatasync: 1
 *        and 3 together)                               <- the commit point;
 *     4. a commit that makes a check-point writes and flushes the header
 *        again with wsync 'S' first.
 *   A commit reported done is on disk whole. A power loss inside 3's flush
 *   may leave the new header without some of 1's blocks (a disk orders
 *   nothing inside one flush); they then read as nothing (zeros, or past
 *   the end), the seal does not match, and warm restart goes back to the
 *   section before, whose commit the previous flush made whole: the new
 *   commit is gone whole, never there in part. A commit written after
 *   journal blocks were written over since the last flush (a page written
 *   back twice, a cut WAL, the first commit after an open) flushes 1 first,
 *   as such a block could show its older bytes instead of nothing.
 *   A check-point copies the WAL's pages into the data file and flushes it
 *   (fsync) before the WAL is emptied.
 *
 *   Transaction-file mode (trn_tm_commit.cpp): records (sealed) and the
 *   journal header with tstat 'W' under one flush (the commit point),
 *   pages copied into the data file and flushed (fsync), journal emptied.
 *   A crash after the commit point is repaired by warm restart applying the
 *   journal again; a power loss inside its flush that left records missing
 *   is discarded (the copy into the data file begins only after the flush).
 *
 * Journal and WAL flushes use fdatasync, which writes the data and what is
 * needed to read it back (the size of an appended file) but not the
 * file's times; data file flushes use fsync.
 *
 * Warm restart (eci_tm_warm_restart) puts the journal and the data file
 * back into agreement after an unclean end; it runs only while the calling
 * thread holds the exclusive storage lock (eci_tm_open_restart takes it
 * without waiting, the way an opener does).
 *
 * Results: 0 on success, -1 after recording an engine error in the calling
 * thread's error record, unless a function says otherwise.
 *
 * Concurrency: the manager has no lock of its own. Only the owner thread
 * calls begin, prepare, commit and rollback; the workspace layer holds the
 * reserved storage lock from before begin and the exclusive lock around
 * commit, so no other thread reads the data cache or the data file while a
 * commit changes them.
 */
#ifndef ECI_TM_H
#define ECI_TM_H

#include <stdint.h>

#include "eci_blk.h"
#include "eci_bmtrn.h"
#include "eci_cache.h"
#include "eci_wkspar.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ecilm; /* lock manager, eci_lock.h */

/* ---- Constants -------------------------------------------------------- */

#define ECI_TM_MAX_DEPTH 4
/* Index of the caches in eci_tm_create's pair. */
#define ECI_TM_CACHE_DAT 0
#define ECI_TM_CACHE_TRN 1

/* Modes of the commit block reader used by warm restart. */
#define ECI_TM_RD_APPLY 0   /* copy every entry into the data file */
#define ECI_TM_RD_REPAIR 1  /* compare with the data file, rewrite what differs */
#define ECI_TM_RD_COLLECT 2 /* add the entries to a list (first seen wins) */
#define ECI_TM_RD_CHECK 3   /* read and check only */

/* Error codes. */
#define ECI_TM_E_MEMORY 1
#define ECI_TM_E_ARG 22001       /* missing manager, or thread id -1 */
#define ECI_TM_E_NOLEVEL 22002   /* no transaction level */
#define ECI_TM_E_WRITE_CACHE 22003 /* pages not written to the journal */
#define ECI_TM_E_CACHE 22004     /* cache pages not discarded or freed */
#define ECI_TM_E_LEVEL 22005     /* innermost level missing */
#define ECI_TM_E_LEVEL_NEW 22006 /* level not created */
#define ECI_TM_E_JOURNAL 22007   /* journal not ready */
#define ECI_TM_E_DROP 22008      /* journal not emptied */
#define ECI_TM_E_PREPARE 22009   /* prepare failed */
#define ECI_TM_E_HDR 22011       /* journal header not written */
#define ECI_TM_E_LIST 22012      /* entry list not built */
#define ECI_TM_E_FLUSH 22014     /* flush failed */
#define ECI_TM_E_APPLY 22015     /* apply to the data file failed */
#define ECI_TM_E_NOPREP 22016    /* commit without prepare */
#define ECI_TM_E_LIMIT 22017     /* block beyond the data size limit */
#define ECI_TM_E_JREAD 22018     /* journal block not read */
#define ECI_TM_E_DWRITE 22019    /* data or journal block not written */
#define ECI_TM_E_DHDR 22020      /* data file header not written */
#define ECI_TM_E_NESTED 22021    /* nested commit failed */
#define ECI_TM_E_EXIST 22023     /* warm restart: journal existence unknown */
#define ECI_TM_E_NOTAPPLIED 22026 /* warm restart: commit not applied or compared */
#define ECI_TM_E_CONFLICT 22027  /* counters disagree / WAL ahead of this process */
#define ECI_TM_E_MAP_APPEND 22035 /* WAL map append failed */
#define ECI_TM_E_WAL_COMMIT 22036 /* WAL commit failed */
#define ECI_TM_E_CHKPT 22037     /* check-point failed */
#define ECI_TM_E_WAL_UPDATE 22040 /* WAL update check failed */
#define ECI_TM_E_MAP_FULL 22041  /* warm restart: too many entries for the map */
/* The manager is failed: a commit stopped after it began changing the
 * database files, or a write or flush of a database file failed. Nothing
 * is written until the commit kept in the journal has been re-applied
 * (the next begin does that under the exclusive lock when it can) or the
 * database is closed and opened again. */
#define ECI_TM_E_FAILED 22042
/* A prepared commit waits in the journal (another process ended in the
 * middle of its commit, or this one failed) and the exclusive lock needed
 * to apply it was not had. */
#define ECI_TM_E_PENDING 22043
/* Warm restart: the WAL is shorter than the newest commit its header
 * records, and neither a check-point nor an intact earlier commit lets the
 * open go on without serving lost or half-copied pages. */
#define ECI_TM_E_WAL_CUT 22044
/* Warm restart: a sealed commit's pages or records do not match its seal
 * (it did not reach the disk whole). */
#define ECI_TM_E_SEAL 22045
#define ECI_TM_E_DEPTH 122001    /* nesting deeper than 4 */
#define ECI_TM_E_OWNER 122002    /* transaction of another thread, or none */

/* ---- Records ---------------------------------------------------------- */

/* One entry of a level's block map: the journal block holding the newest
 * image of a data block written at this level. Entries come from an arena
 * of the running transaction and are freed together when it ends. */
typedef struct ecitmitem {
    uint32_t ti_dno;           /* data block */
    uint32_t ti_tno;           /* journal block holding its image */
    struct ecitmitem *ti_next; /* next in the bucket */
    uint32_t ti_crc;           /* CRC-32C of that image, when ti_crc_set */
    uint32_t ti_crc_set;
} ecitmitem_t;

/* One transaction level. Bucket of a block: dno & (tl_hsz - 1); new
 * entries go to the head of their bucket. */
typedef struct ecitmlvl {
    int32_t tl_hsz;            /* buckets, a power of two (TRAN_HASH) */
    ecibcnt_t tl_cnt;          /* block counters the cache allocates with */
    int64_t tl_ucnt;           /* update count carried by the transaction */
    int32_t tl_icnt;           /* entries */
    ecitmitem_t **tl_hash;     /* tl_hsz buckets */
    struct ecitm *tl_tm;       /* the manager whose arena holds the entries */
    /* The buckets holding entries, in the order they were first used (room
     * for all tl_hsz): walks and the clearing at the end visit these only,
     * so a large TRAN_HASH costs a small transaction nothing. */
    int32_t *tl_used;
    int32_t tl_nused;
} ecitmlvl_t;

/* A block of entries; entries are handed out from these and freed together
 * when the transaction ends. */
typedef struct ecitmchunk ecitmchunk_t;

/*
 * The transaction manager. Every field is used by the owner thread only,
 * except tm_tid, which the page layer reads (under the storage manager's
 * mutex) to choose the cache and the transaction it passes to it.
 */
typedef struct ecitm {
    ecibm_t *tm_bm;                 /* not owned */
    ecicm_t *tm_cm[2];              /* data and transaction cache, not owned */
    int32_t tm_hsz;                 /* TRAN_HASH, a power of two */
    int32_t tm_depth;               /* 0 to 4 */
    int32_t tm_tid;                 /* owner thread, -1 none */
    ecitrnimg_t tm_img;             /* commit image of the last prepare */
    ecibmtrn_t tm_saved;            /* journal section before that prepare */
    ecitmlvl_t *tm_lvl[ECI_TM_MAX_DEPTH]; /* innermost last */
    ecitrnent_t *tm_list;           /* sorted entries of the last prepare */
    int32_t tm_list_cnt;
    ecicmtrn_t tm_cmtrn;            /* what the owner's cache calls pass */
    uint8_t tm_pstat;               /* 0, 'N' or 'W': what this manager's
                                       prepare left for commit (the WAL
                                       header keeps 'W' across commits, so
                                       the block manager's tstat cannot
                                       tell a prepared transaction) */
    uint8_t tm_jready;              /* the journal was made ready for the
                                       running transaction */
    ecitmchunk_t *tm_chunks;        /* entry arena of the running transaction */
    /* Freed levels kept with their buckets already cleared, so that begin
     * need not clear TRAN_HASH buckets again. */
    ecitmlvl_t *tm_pool[ECI_TM_MAX_DEPTH];
    int32_t tm_npool;
    struct ecilm *tm_lm;            /* not owned, may be null: lets begin take
                                       the exclusive lock to apply a commit
                                       left in the journal */
    int32_t tm_failed;              /* sticky: 0, or the code that failed the
                                       manager (see ECI_TM_E_FAILED) */
    /* The last update check of the writer thread tm_checked_tid, made at
     * writer generation tm_checked_gen (eci_lm_writer_gen, 0 none) and block
     * manager write count tm_checked_wseq: see eci_tm_note_checked. */
    int32_t tm_checked_tid;
    uint64_t tm_checked_gen;
    uint64_t tm_checked_wseq;
} ecitm_t;

/* ---- Life cycle ------------------------------------------------------- */

/* A manager over the block manager and the storage manager's caches
 * (caches[ECI_TM_CACHE_DAT], caches[ECI_TM_CACHE_TRN]); TRAN_HASH from the
 * parameters (128 when not a power of two above 0). Null with 1 or 22001. */
ecitm_t *eci_tm_create(ecibm_t *bm, ecicm_t *caches[2], const eciwkspar_t *par);
/* Frees the manager and every level; null is ignored. Nothing is written. */
void eci_tm_destroy(ecitm_t *tm);
/* The lock manager begin may use to take the exclusive lock when a commit
 * waits in the journal; null (the default) makes such a begin fail with
 * ECI_TM_E_PENDING. */
void eci_tm_set_lock(ecitm_t *tm, struct ecilm *lm);

/* ---- Transactions ----------------------------------------------------- */

/* Records that thread, the writer at generation gen (eci_lm_writer_gen;
 * 0 records nothing), has just made the update check and found the files
 * in agreement: the data file header in memory is the file's and, in WAL
 * mode, the WAL header, WAL size (bm_trn_seen) and map were checked. The
 * next begin of that thread, if the generation and the block manager's
 * write count are still the same (no other process could write, and this
 * one wrote nothing), takes these as read instead of reading them again.
 * Called only by the writer thread, before its begin. */
void eci_tm_note_checked(ecitm_t *tm, int32_t thread, uint64_t gen);
/* Starts the transaction for thread, or opens a nested level. A new
 * transaction first brings the files back into agreement when a commit
 * waits in the journal or the manager is failed: it takes LKT_EXC for
 * thread through the lock manager (waiting) and keeps it, so the thread
 * may hold LKT_EXC afterwards; without a lock manager such a begin fails
 * with ECI_TM_E_PENDING, and a block file in the failed state always fails
 * it with ECI_TM_E_FAILED. */
int eci_tm_begin(ecitm_t *tm, int32_t thread);
/* Writes the changed pages and, at the outermost level, the journal
 * records. */
int eci_tm_prepare(ecitm_t *tm, int32_t thread);
/* Commits the innermost level. */
int eci_tm_commit(ecitm_t *tm, int32_t thread);
/* Drops the innermost level. */
int eci_tm_rollback(ecitm_t *tm, int32_t thread);
/* Rolls back every level for the owner; 0 when none runs. */
int eci_tm_cleanup(ecitm_t *tm);
/* 1 when thread owns the running transaction, else 0. */
int eci_tm_is_owner(const ecitm_t *tm, int32_t thread);
/* The calling thread's kernel thread id. */
int32_t eci_tm_thread_self(void);
/* Its cache, -1 until the thread first asks (and again in a forked
 * child). Initial-exec, so that reading it is one load off the thread
 * pointer rather than a call through the TLS descriptor. */
extern __thread int32_t eci_t_tid __attribute__((tls_model("initial-exec")));
/* eci_tm_thread_self inline, for the steps that check the thread per item. */
static inline int32_t eci_tm_thread_id(void)
{
    const int32_t t = eci_t_tid;
    return __builtin_expect(t != -1, 1) ? t : eci_tm_thread_self();
}

/* ---- Block maps (the cache calls these) ------------------------------- */

/* Adds (dno, tno) at the head of its bucket in level; returns the entry or
 * null (1). */
ecitmitem_t *eci_tm_add_item(ecitmlvl_t *level, uint32_t dno, uint32_t tno);
/* The entry of dno in one level, or null. */
ecitmitem_t *eci_tm_cur_search_item(ecitmlvl_t *level, uint32_t dno);
/* 1 when the level has dno, else 0. */
int eci_tm_cur_search(ecitmlvl_t *level, uint32_t dno);
/* For reading a page: the entry of the innermost level that has dno,
 * searching outward, or null. */
ecitmitem_t *eci_tm_search(ecitm_t *tm, uint32_t dno);
/* The innermost level, or null when no transaction runs. */
ecitmlvl_t *eci_tm_cur_level(ecitm_t *tm);
/* The transaction the owner thread's cache calls pass (eci_cache.h); its
 * write-back asks the innermost level only, so a page changed in a nested
 * level never lands on the enclosing level's image. Null when no
 * transaction runs. */
const ecicmtrn_t *eci_tm_cache_trn(ecitm_t *tm);

/* ---- Internal steps --------------------------------------------------- */

/* Frees the transaction cache's pages and the sorted list and every level;
 * no owner, depth 0 afterwards. drop 1 empties the journal as a commit
 * does (with CHECK_PREV it becomes the previous transaction file), drop 2
 * cuts it to nothing, 0 leaves it; a failed manager always leaves it. */
int eci_tm_int_clear_current_tran(ecitm_t *tm, int drop);
/* Copies the journal blocks of count sorted entries into the data file,
 * discarding their data-cache pages (tm may be null), then sets the data
 * counters to after, the update count to ucnt_before + 1 and lct to ptime
 * and writes and flushes the data header. */
int eci_tm_int_write_dat(ecibm_t *bm, ecitm_t *tm, const ecitrnent_t *ent, int32_t count,
                         const ecibcnt_t *after, int64_t ucnt_before, int64_t ptime);

/* ---- WAL -------------------------------------------------------------- */

/* WAL commit of the prepared outermost level; 1 when it made a check-point
 * (the WAL is then to be emptied), 0 when not, -1 on failure. */
int eci_tm_wal_commit(ecibm_t *bm, ecitm_t *tm);
/* Check-point: copies every WAL map entry into the data file and writes and
 * flushes the data header. buf is a scratch block (null: one is taken). */
int eci_tm_wal_sync(ecibm_t *bm, void *buf);
/* 1 when another process committed since this one last looked (the data
 * counters and update count are then brought up to date), 0 when not. */
int eci_tm_wal_update_check(ecibm_t *bm);
/* Check-point and empty the WAL when the update check says so: 1 made, 0
 * nothing to do; nothing without WAL. */
int eci_tm_wal_db_sync(ecibm_t *bm);

/* ---- Warm restart ----------------------------------------------------- */

/* Puts journal and data file back into agreement after an unclean end.
 * The caller holds the exclusive storage lock. */
int eci_tm_warm_restart(ecitm_t *tm);
/* The opener's step: takes LKT_RES and then LKT_EXC for thread without
 * waiting; when both are granted runs warm restart; always releases the
 * thread to LKT_NUL afterwards. 0 when done or skipped (someone else uses
 * the database), -1 when warm restart failed. */
int eci_tm_open_restart(ecitm_t *tm, struct ecilm *lm, int32_t thread);

/* The recovery a new transaction runs first (see eci_tm_begin), for a
 * thread outside a transaction that finds the files in disagreement while
 * the database is in use, typically a WAL map that a writer ended before
 * vouching for in the WAL header: when the journal holds a commit the data
 * file may lack, or the WAL header and its map disagree, takes LKT_EXC for
 * thread (waiting) and runs warm restart, leaving the thread at LKT_EXC.
 * 0 when nothing was needed, 1 when recovered (the data cache is then
 * empty and the counters are the newest commit's), -1: ECI_TM_E_PENDING
 * when the exclusive lock was busy, 122002 while a transaction runs. */
int eci_tm_recover(ecitm_t *tm, int32_t thread);
/* Transaction-file mode, for a reader: 1 when the journal holds a prepared
 * commit of this data file ('W') that the data file header does not show
 * taken (its update count is still the commit's serial, as the block
 * manager last read it). Unless a writer that is still there holds the
 * reserved lock, that writer ended between prepare and the end of its copy
 * into the data file, and the data file may hold part of the commit. 0 when
 * not (always in WAL mode), -1 on an I/O error. Leaves the block manager's
 * journal state alone. */
int eci_tm_trn_in_doubt(ecitm_t *tm);

/* ---- Dump ------------------------------------------------------------- */

/* Dumps the manager at buf (standard output when null) and returns the new
 * write position. */
char *eci_tm_debug(ecitm_t *tm, const char *title, char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif /* ECI_TM_H */
