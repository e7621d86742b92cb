/*
 * sdts_db_int.h - the database record, the part of the file back end's
 * synchronisation table that the database parameters fill, the parameter
 * reader and writer, the calls a database makes into columns, and those into the
 * system dictionary, data files, cursors and storage back ends.
 */
#ifndef SDTS_DB_INT_H
#define SDTS_DB_INT_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "eci_exp.h"
#include "eci_pfmt.h"
#include "sd.h"
#include "sdts_datf.h"
#include "sdts_db.h"

struct sdtscol;          /* a column record */
struct sdbi;             /* a DB_IF storage back end */
struct ecidcomp;

#ifdef __cplusplus
extern "C" {
#endif

/* Flag bits of sdtsdb.flags. */
#define SDTS_DBF_COL_SPEC_ID 0x1u
#define SDTS_DBF_SYNC_DIR_UTC 0x2u
#define SDTS_DBF_SYNC_DAT_COMP 0x4u
#define SDTS_DBF_DBG_TEST_1 0x1000u

/* FILE_CORRUPT flags. */
#define SDTS_FC_STOP 0x1u
#define SDTS_FC_REMOVE 0x2u
#define SDTS_FC_UNCHECK 0x4u

#define SDTS_DB_SCRATCH 1024   /* workspace strings are built here */
#define SDTS_DB_TEXT 4088      /* parameter strings are built here */
#define SDTS_DB_TEXT_USED 2048 /* ...using at most 2047 characters */
#define SDTS_COL_GROW 256      /* the column array grows by this many slots */
#define SDTS_DEF_WRBSZ 2097152
#define SDTS_DEF_SAVE_RESULT 1000
#define SDTS_DEF_SCDIC 30
#define SDTS_DBG_NOW 31532400  /* the fixed clock of DBG_TEST_1, seconds */

/* The file back end's synchronisation table: what the database parameters
 * set, per column kind H, M, L (index 0, 1, 2), and the deletion progress
 * per save group. The synchronisation keeps the rest of its state behind
 * ext. */
typedef struct sdtssync {
    int32_t period[3];     /* SYNC_PERIOD_*: 2, 5, 30 s */
    int32_t lag[3];        /* SYNC_LAG_*: 5 s each */
    int32_t scdic[3];      /* SYNC_SCDIC_*: 30 each */
    int32_t slot_size[3];  /* 32, 48, 24 bytes */
    int32_t tracked[3];    /* tracked columns per kind */
    int32_t cur_read_file; /* CUR_READ_FILE: 1 */
    int32_t file_sync;     /* FILE_SYNC: 1 on */
    uint32_t file_corrupt; /* FILE_CORRUPT: SDTS_FC_ flags */
    int32_t file_del_lim;  /* FILE_DEL_LIM: 0 no limit */
    /* Start of the first interval per kind whose data file the directory
     * tree can hold (years from 1970 in the naming zone), s; an insert
     * stamped before it is refused. Set when the database opens. */
    uint64_t first_ok[3];
    int64_t prog[3];       /* deletion progress per save group, s */
    int64_t prog_saved[3]; /* copies waiting for the persistence write */
    uint8_t prog_pending[3];
    sdtsdatimg_t img;      /* the part prepared for the data-file writer */
    void *ext;             /* the synchronisation's own state (sdtssyncx_t) */
    void *dirs;            /* directories the data-file writer keeps open (sdts_datf.cpp) */
} sdtssync_t;

/* The database record; the handle callers hold. Not locked: callers
 * serialise opening, closing and column changes. */
struct sdtsdb {
    uint32_t magic;          /* SDTS_DB_MAGIC while open; cleared by close */
    struct sdtscol **cols;   /* by column number; slot 0 unused; see sdts_col_at */
    int32_t col_cap;         /* a multiple of SDTS_COL_GROW */
    void *cols_retired;      /* arrays replaced by a growth, freed at close */
    int32_t col_cnt;
    int32_t col_max;         /* highest slot holding a column */
    int32_t col_free;        /* every slot from 1 below it is taken */
    struct sdtscolidx *colidx; /* key -> column number, in step with cols */
    char *path;              /* DB_PATH without trailing "/"; null in memory */
    const char *name;        /* after the path's last "/", or "memory" */
    uint32_t flags;          /* SDTS_DBF_ */
    int32_t key_size;        /* COL_KEY_ID_SIZE; 4 with COL_SPEC_ID */
    char *stored_par;        /* normalised parameters, as kept in the dictionary */
    struct ecidcomp *comp;   /* data-file compression context */
    void *sysdic;            /* system dictionary workspace; null in memory */
    char scratch[SDTS_DB_SCRATCH];
    uint32_t io_drv;
    uint64_t sync_count;
    int32_t tracked;
    void *wrbuf;
    int32_t wrbsz;           /* SYNC_WRBSZ */
    struct sdbi *be;         /* DB_IF back end or null */
    sdtssync_t *sync;        /* file storage only */
    void *timer_wins;
    int32_t result_col;      /* "__srad__", 0 until made */
    int32_t save_result_count;
    int32_t next_sid;        /* 0: SIDs not assigned */
    ecigvartbl_t *gvt;       /* bound global variables, or null */
    size_t (*col_family)(const char *name); /* sdts_set_col_family, or null */
    void *pers;              /* persistence workspace, null until it exists */
    void *spcf;              /* continued reads */
    void *curmgr;            /* cursor manager */
    /* The column-state lock (sdts_col_state_lock): exclusive while a column
     * is published, dropped, activated or deactivated; shared by the query
     * compile, which walks the columns by state and name. */
    pthread_rwlock_t col_state;
    char text[SDTS_DB_TEXT];
};

/* Column changes are serialised by the caller (the database access layer's
 * maintenance lock), and inserts, reads and the synchronisation find columns
 * by number without a lock. A query's compile is neither: it walks every
 * column reading its state, key, name and type, and looks names up in the
 * key index, while a start activates columns or a drop frees them. The
 * column-state lock lets it read them whole: the changes that such a reader
 * could see half done take it exclusive, only around their own steps (a
 * drop frees the column after letting go, once no compile can hold it), and
 * the compile, with the opening of its cursor, takes it shared. Nothing
 * that takes it exclusive runs under a compile, and inside it only leaf
 * locks are taken (the memory allocator's, the continued-read registry's). */
void sdts_col_state_lock(sdtsdb_t *db, int exclusive);
void sdts_col_state_unlock(sdtsdb_t *db);

/* The column in slot cid, or null when there is none.
 * Inserts, reads and the synchronisation's walk find columns without a lock
 * while another thread creates one. So a growth publishes a new array and
 * keeps the old one until close (a reader may still be in it), a slot is
 * published only once its column is whole, and col_max rises only after the
 * array holding it is in place: a reader that sees cid within col_max finds
 * an array at least that long. */
static inline struct sdtscol *sdts_col_at(const sdtsdb_t *db, int32_t cid)
{
    if (cid < 1 || cid > __atomic_load_n(&db->col_max, __ATOMIC_ACQUIRE)) return nullptr;
    struct sdtscol **a = __atomic_load_n(&db->cols, __ATOMIC_ACQUIRE);
    return a == nullptr ? nullptr : __atomic_load_n(&a[cid], __ATOMIC_ACQUIRE);
}

/* The highest slot that may hold a column, for walks beside creations. */
static inline int32_t sdts_col_top(const sdtsdb_t *db)
{
    return __atomic_load_n(&db->col_max, __ATOMIC_ACQUIRE);
}

/* 1 for an open database handle; records 182003 otherwise. */
int sdts_db_check(const sdtsdb_t *db);

/* The range query over column records: 1 when data exists, 0 when not. */
int sdts_get_range_ts_int(sdtsdb_t *db, struct sdtscol **cols, int32_t count, sdtsrange_t *out,
                          int mode, int flag);

/* ---- parameters (sdts_dbpar.cpp) ---- */

/* Applies a parsed parameter string: flag 0 creation rules, 1 open rules.
 * Values outside a key's rule are ignored. Reaches the back end through
 * sdbi_get_dbpar when there is one and no synchronisation table. */
int sdts_db_apply_par(sdtsdb_t *db, const ecipfmt_t *par, int flag);
/* Writes the normalised parameter string into buf (size bytes with the
 * terminator); -1 with 82005 and buf untouched when it does not fit. */
int sdts_db_write_par(const sdtsdb_t *db, char *buf, int32_t size);
/* A fresh synchronisation table with its defaults, or null with 1. */
sdtssync_t *sdts_sync_alloc(void);
/* Formats a workspace string into db->scratch; -1 with SDTS_E_DBPATH and
 * nothing written when it does not fit. */
int sdts_db_fmt_wks(sdtsdb_t *db, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* 0 when path can be pasted into the workspace strings of a database
 * (no quote, no ";", short enough); -1 with SDTS_E_DBPATH. */
int sdts_db_check_path(const char *path);

/* ---- the dictionary (sdts_sys.cpp) and calls into the other parts of the
 * engine ----
 * The storage back ends are in sdbi_int.h. */

/* Columns (sdts_col.cpp). */
void sdts_free_col_arrays(sdtsdb_t *db);
void sdts_free_col_int(struct sdtscol *col);
struct sdtscolinfo *sdts_get_col_info_int(sdtsdb_t *db, struct sdtscol *col, int full);
void sdts_free_col_info(struct sdtscolinfo *info);
int sdts_col_is_active(const struct sdtscol *col);
/* 1 with the oldest and newest in-memory sample times, 0 when the column
 * holds none, -1 on error. */
int sdts_col_mem_range(struct sdtscol *col, uint64_t *st, uint64_t *et);
/* Creates a column; its number or -1. */
int sdts_create_col_int(sdtsdb_t *db, const char *name, const char *par);

/* System dictionary and persistence. */
int sdts_sys_create_db(sdtsdb_t *db, const char *par);
int sdts_sys_open_db(sdtsdb_t *db);
int sdts_sys_open_col(sdtsdb_t *db);
void sdts_sys_close_db(sdtsdb_t *db);          /* succeeds: nothing open */
int sdts_sys_lock_db(sdtsdb_t *db);            /* 82001 without dictionary */
int sdts_sys_unlock_db(sdtsdb_t *db);
int sdts_sys_lock_read(sdtsdb_t *db);          /* shared, without refreshing */
int sdts_sys_unlock_read(sdtsdb_t *db);
int sdts_sys_change_db_par(sdtsdb_t *db, const char *par);
/* Column records of the dictionary; the transaction belongs to the
 * calling thread. */
int sdts_sys_create_col(sdtsdb_t *db, struct sdtscol *col, const char *par);
int sdts_sys_change_col_par(sdtsdb_t *db, struct sdtscol *col, const char *par);
int sdts_sys_drop_col(sdtsdb_t *db, struct sdtscol *col);
int sdts_sys_begin(sdtsdb_t *db);
int sdts_sys_commit(sdtsdb_t *db);
int sdts_sys_rollback(sdtsdb_t *db);
int sdts_pers_open_db(sdtsdb_t *db);
void sdts_pers_close_db(sdtsdb_t *db);         /* succeeds: nothing open */
int sdts_pers_sync_db_int(sdtsdb_t *db);       /* succeeds without bound variables */

/* Synchronisation (sdts_sync.cpp): mode 2 is the shutdown of a close. */
int sdts_sync_db_int(sdtsdb_t *db, int mode, void *arg);
void sdts_sync_free(sdtsdb_t *db);             /* frees the table, its buffers and ext */

/* Continued reads (cursor/sdts_spcf.cpp): the database's registry of kept
 * reads, made when the database opens and freed with every read it still
 * keeps when it closes. */
int sdts_spcf_init(sdtsdb_t *db);
void sdts_spcf_end(sdtsdb_t *db);
/* Marks the kept reads of a dropped column, so that their continuation
 * fails instead of reading whatever column takes the number next. */
void sdts_spcf_forget_col(sdtsdb_t *db, int32_t cid);
/* Frees the registry of cursors with an id (cursor/sdts_cur.cpp). */
void sdts_cur_curm_free(sdtsdb_t *db);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_DB_INT_H */
