/*
 * eci_wks.h - workspaces: one database with its storage manager, its index
 * catalogue, its open indexes, the transactions of its threads and, for a
 * replicated database, its change log.
 *
 * A workspace is named by a workspace parameter string (eci_wkspar.h).
 * Opening the same database twice in one process gives the same object
 * (the open-database registry, eci_opndb.h, keyed by the data file's
 * resolved path); each open counts one user and only the last close
 * releases it.
 *
 *   (closed) --eci_wks_open_int--> OPEN (registered, users n >= 1)
 *   OPEN --eci_wks_open_int--> OPEN (n + 1; the new string is not used)
 *   OPEN --eci_wks_close, n > 1--> OPEN (n - 1)
 *   OPEN --eci_wks_close, n = 1 [wks_close_last]--> CLOSING
 *   CLOSING --locks of other threads gone [eci_wks_close_int]--> (closed)
 *   CLOSING --locks still held: 180019--> OPEN (n = 1, still registered)
 *
 * Transactions (eci_wtrn_) belong to the workspace and the calling thread:
 * one thread at a time holds the open transaction, as the owner of the
 * reserved storage lock:
 *
 *   NONE --eci_wtrn_begin[_auto]: reserved lock, update check, storage
 *          begin, counters copied to level 1--> OPEN(owner)
 *   OPEN --eci_wtrn_commit: prepare, exclusive lock, index copies and
 *          counters to level 0, storage commit, change-log 'c'--> NONE
 *   OPEN --eci_wtrn_rollback, or a failed commit: index copies dropped,
 *          counters of level 1 zeroed, storage rollback, change-log 'r'--> NONE
 *
 * The reserved lock is released only after the storage transaction has
 * ended (committed or rolled back), on every path.
 *
 * Lock order: the open-database registry's mutex, then the workspace
 * mutex (wk_mutex, the open-index chains only), then a lock manager's
 * mutex. No workspace mutex is held while waiting for a storage lock.
 *
 * Results: 0, a count or a handle on success; -1 or null after recording
 * the error in the calling thread's error record.
 */
#ifndef ECI_WKS_H
#define ECI_WKS_H

#include <stdint.h>

#include "eci_ibt.h"
#include "eci_idx.h"
#include "eci_io.h"
#include "eci_repdef.h"
#include "eci_stm.h"
#include "eci_thread.h"
#include "eci_wkspar.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes. */
#define ECI_WKS_E_MEMORY 1
#define ECI_WKS_E_MUTEX 10
#define ECI_WKS_E_DUMP_READ 203
#define ECI_WKS_E_DUMP_WRITE 204
#define ECI_WKS_E_DUMP_SEEK 205
#define ECI_WKS_E_ARG 80001       /* missing string or workspace */
#define ECI_WKS_E_PARSE 80002     /* unparsable parameter string or path */
#define ECI_WKS_E_ROOT 80003      /* the catalogue root is not block 3 */
#define ECI_WKS_E_OWNER 80004     /* the thread does not own the transaction */
#define ECI_WKS_E_NOWIN 80005     /* the index has no memory window */
#define ECI_WKS_E_DUMP 180004     /* not a valid dump header */
#define ECI_WKS_E_LANG 180005     /* language code */
#define ECI_WKS_E_BLKSZ 180007    /* block size not 4096, 8192 or 16384 */
#define ECI_WKS_E_BUSY 180019     /* storage lock busy; locks held at the last close */
#define ECI_WKS_E_NESTED 180020   /* explicit begin inside the thread's transaction */
#define ECI_WKS_E_NOLOCK 180021   /* commit or rollback without the reserved lock */
/* A dump holds at most ECI_WKS_DUMP_MAX index records (its offset table has
 * that many slots): the export of one more is refused. */
#define ECI_WKS_E_DUMP_FULL 180042
#define ECI_WKS_E_REP_TYPE 192423 /* replication type 3 (storage) */
#define ECI_WKS_E_REP_NODEF 192429 /* replication without a definition */
#define ECI_WKS_E_REP_OLD 192434  /* data file too old for a change log */

/* Version word written into the data file header at creation: 7.3.1. */
#define ECI_WKS_APPVER 0x10307

/* Fixed blocks of every workspace's data file. */
#define ECI_WKS_BLK_COUNTERS 2 /* level-0 catalogue counters */
#define ECI_WKS_BLK_CATALOGUE 3 /* root of the catalogue tree */
#define ECI_WKS_BLK_REPID 4    /* replication id: counter and time, 8 bytes each */

#define ECI_WKS_LEVELS 4       /* level 0 committed, 1 to 3 transaction levels */
#define ECI_WKS_CHAINS 64      /* chains of the open-index cache */

/* State flags. */
#define ECI_WKS_F_CATALOGUE 0x1 /* the catalogue changed in this transaction */
/* A catalogue change inside the thread's transaction took the whole-database
 * lock, which can only be given back once the transaction has ended. */
#define ECI_WKS_F_DBLOCK 0x2
/* The transaction's begin wrote its change-log mark ('b'): its end writes
 * its own mark whatever the end's no-log flag, so that no entry of it
 * stays pending into a later transaction. */
#define ECI_WKS_F_LOGGED 0x4

/* Dump file. */
#define ECI_WKS_DUMP_MAGIC "Corvanta"
#define ECI_WKS_DUMP_HDR 92
#define ECI_WKS_DUMP_MAX 16
#define ECI_WKS_DUMP_VERSION 0x0307

/* Storage lock modes of eci_wks_lock: those of the storage manager. */
#define ECI_WKS_LOCK_SHARED ECI_STM_LOCK_SHARED
#define ECI_WKS_LOCK_RESERVED ECI_STM_LOCK_RESERVED
#define ECI_WKS_LOCK_EXCLUSIVE ECI_STM_LOCK_EXCLUSIVE
#define ECI_WKS_LOCK_DATABASE ECI_STM_LOCK_DATABASE

/* Catalogue counters of one level. Level 0 is stored in block 2:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  index count
 *        4     4  next index number
 *        8     1  size-deletion flag (1: an index deletes by size)
 *        9     1  count-deletion index count
 *       10     2  0
 */
typedef struct eciwkscnt {
    int32_t wc_idxcnt;
    int32_t wc_nextno;
    uint8_t wc_sizedel;
    uint8_t wc_cntdel;
} eciwkscnt_t;

/* A sort function registration of one index name. */
typedef struct eciwkssfn {
    char sf_name[ECIIDX_NAME_SIZE];
    eciidx_sfn_t sf_sfn;
    eciidx_cfn_t sf_cfn;
    struct eciwkssfn *sf_next;
} eciwkssfn_t;

struct eciwks;
/* The change log of a replicated workspace; built by the change-log layer. */
typedef struct eciwlog eciwlog_t;

/*
 * The workspace calls its change log through this table, so that a
 * workspace without replication pays nothing and the change log can be
 * built above the workspace. Null slots (or a null table) do nothing.
 */
typedef struct eciwloghook {
    /* Opens the log of a replicated workspace; null on failure. */
    eciwlog_t *(*open)(struct eciwks *wks, const ecirepdef_t *def);
    /* Writes what remains and frees the log. */
    int (*close)(eciwlog_t *log);
    /* Transaction marks: 'b' begin and 'r' rollback discard the pending
     * entries, 'c' commits them. The workspace gives 'c' only after the
     * storage commit succeeded, and 'r' whenever the transaction ends
     * otherwise. */
    int (*set_dcl)(eciwlog_t *log, int mark);
    /* Records one change ('I', 'D', 'U') of a write through idx. */
    int (*set_dml)(eciwlog_t *log, struct eciwks *wks, int cmd, eciidx_t *idx,
                   const void *const *keys, const void *data, int32_t len);
    /* Hands the log the storage workspace of replication type 2 (the
     * database's own files, registered and open); the log owns it from then
     * on and releases it when it closes. */
    int (*set_store)(eciwlog_t *log, struct eciwks *store);
} eciwloghook_t;

/* The change log's table; null until the change log is part of the
 * library. Set before any replicated workspace is opened. */
extern const eciwloghook_t *eci_g_wlog_hook;

/* One open workspace. */
typedef struct eciwks {
    /* Set by the opener; the close callback runs when the last user closes. */
    int32_t wk_owner_mark;
    void *wk_owner_data;
    void (*wk_close_cb)(struct eciwks *wks);
    /* Catalogue counters by level; level L >= 1 belongs to the owner of the
     * open transaction. */
    eciwkscnt_t wk_cnt[ECI_WKS_LEVELS];
    eciwkspar_t *wk_par;            /* owned */
    ecistm_t *wk_stm;               /* owned */
    eciidx_t *wk_chain[ECI_WKS_CHAINS]; /* open indexes; guarded by wk_mutex */
    eciwkssfn_t *wk_sfn;            /* sort function registrations; guarded by wk_mutex */
    ecimutex_t *wk_mutex;
    eciibt_t wk_ibt;                /* the catalogue tree's definition */
    uint32_t wk_flags;              /* ECI_WKS_F_; the transaction owner's */
    char *wk_path;                  /* resolved data file path, the registry key; owned */
    eciwlog_t *wk_wlog;             /* change log, null without replication */
    const ecirepdef_t *wk_repdef;   /* not owned */
} eciwks_t;

/* ---- Life cycle ------------------------------------------------------- */

int eci_wks_create(const char *pstr);
eciwks_t *eci_wks_open(const char *pstr);
eciwks_t *eci_wks_open_int(const char *pstr, const ecirepdef_t *def);
/* One user less; the last releases the workspace (180019 while other
 * threads still hold storage locks: the workspace then stays open and
 * registered with its one user). */
int eci_wks_close(eciwks_t *wks);
/* Releases everything, outside the registry. */
int eci_wks_close_int(eciwks_t *wks);
int eci_wks_delete(const char *pstr);
/* 1 when the workspace can be opened, else 0 (the open's error cleared
 * unless ECI_ERROR_CLEAR_SELF is ON). */
int eci_wks_is_exist(const char *pstr);

/* ---- Storage locks ---------------------------------------------------- */

/* 0 taken, 1 busy, -1 error. *changed (may be null) is 1 when another
 * process committed since this one last looked; with reset set the
 * catalogue is then reset (eci_widx_reset). */
int eci_wks_lock(eciwks_t *wks, int32_t thread, int mode, int reset, int *changed);
/* As eci_wks_lock with one attempt at the lock and no wait (not the
 * database lock). */
int eci_wks_lock_once(eciwks_t *wks, int32_t thread, int mode, int reset, int *changed);
int eci_wks_unlock(eciwks_t *wks, int32_t thread, int mode);
int eci_wks_lock_excl(eciwks_t *wks, int32_t thread);

/* ---- Sort functions, debug, usage ------------------------------------- */

int eci_wks_set_sfn(eciwks_t *wks, const char *name, eciidx_sfn_t sfn, eciidx_cfn_t cfn);
int eci_wks_debug(eciwks_t *wks, int section, char *buf, int size);
int eci_wks_debug_print(eciwks_t *wks, int section);
int eci_wks_get_tc_urate(eciwks_t *wks, int kind);
/* 1 for a temporary storage (no transactions). */
int eci_wks_is_temp(const eciwks_t *wks);

/* ---- Dump files --------------------------------------------------------
 *
 * Header (little-endian), then index records at the offsets of the table:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     8  magic "Corvanta", no NUL
 *        8     2  0
 *       10     4  version word of the dumped workspace (16-bit 0x0307 at 10)
 *       14     2  0
 *       16     4  language code (0 SJIS .. 4 UTF-16BE)
 *       20     4  header length, 92
 *       24     4  number of index records, at most 16
 *       28    64  sixteen 4-byte file offsets, one per record
 *
 * Each record: the 120-byte index descriptor, then the kind's export.
 */
typedef struct eciwksdump {
    char wd_magic[8];
    uint32_t wd_version;
    uint32_t wd_lang;
    uint32_t wd_hdrlen;
    uint32_t wd_count;
    uint32_t wd_off[ECI_WKS_DUMP_MAX];
} eciwksdump_t;

int eci_wks_export(eciwks_t *wks, eciio_t *file);
int eci_wks_import(const char *pstr, eciio_t *file);
/* Reads the 92 header bytes at offset 0 into buf as they are (205 when
 * the file is not open, 203 on a short read); nothing is checked. */
int eci_wks_read_dump_header(eciio_t *file, uint8_t *buf);
/* Writes the 92 header bytes hdr at offset 0 (204). */
int eci_wks_write_dump_header(eciio_t *file, const uint8_t *hdr);
/* Checks 92 header bytes of a dump file of file_size bytes and decodes
 * them: 180004 for any field out of order, the magic, byte 8, the
 * version, a count above 16 and every used offset outside the file. */
int eci_wks_decode_dump_header(const uint8_t *b, int64_t file_size, eciwksdump_t *out);
/* The 92 bytes of a header: its fields, length 92 and zeros elsewhere. */
void eci_wks_encode_dump_header(const eciwksdump_t *hdr, uint8_t *out);
/* Reads the header of an open dump and decodes it against the file's
 * size: what every reader of index records goes through. */
int eci_wks_load_dump_header(eciio_t *file, eciwksdump_t *out);

/* ---- Transactions ----------------------------------------------------- */

/* The calling thread's level on the workspace: its transaction depth when
 * it owns the open transaction, else 0 (always 0 on temporary storage). */
int eci_wtrn_level(eciwks_t *wks, int32_t thread);
/* nolog (begin, commit, rollback): this call writes no change-log mark. */
int eci_wtrn_begin(eciwks_t *wks, int32_t thread, int nolog);
/* 1 began, 0 joined the thread's open transaction, -1 failure. */
int eci_wtrn_begin_auto(eciwks_t *wks, int32_t thread, int nolog);
int eci_wtrn_commit(eciwks_t *wks, int32_t thread, int nolog);
int eci_wtrn_rollback(eciwks_t *wks, int32_t thread, int nolog);
void eci_wtrn_clear_tran(eciwks_t *wks);
int eci_wtrn_is_tran(eciwks_t *wks);
int eci_wtrn_is_own_tran(eciwks_t *wks);

/* ---- Index catalogue (eci_widx.h) -------------------------------------- */

#ifdef __cplusplus
}
#endif

#include "eci_widx.h"

#endif /* ECI_WKS_H */
