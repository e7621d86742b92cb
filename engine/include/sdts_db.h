/*
 * sdts_db.h - time-series databases: opening from a parameter string (in
 * memory, or stored under DB_PATH), closing, dropping, deleting old data,
 * and the information and range queries.
 *
 * Every function here that has an _int twin follows the public pattern of
 * sd.h; the others neither clear nor save the error record. Every function
 * that takes a database handle first checks that it is one (182003).
 *
 * The parameter string is KEY=value items each ended by ";", a JSON object,
 * or property text (first character "#"); keys without regard to case
 * (JSON keys as written). Letter values are read by their first character.
 */
#ifndef SDTS_DB_H
#define SDTS_DB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sdtsdb sdtsdb_t;
struct sdtscolinfo;

#define SDTS_DB_MAGIC 0x33333333u

/* Error codes of databases. */
#define SDTS_E_NODICT 82001       /* needs the system dictionary */
#define SDTS_E_PARBUF 82005       /* parameter buffer too small */
#define SDTS_E_GROUPDBI 83016     /* group deletion on a DB_IF database */
#define SDTS_E_NOPAR 182001       /* sdts_drop_db without a string */
#define SDTS_E_HANDLE 182003      /* not a database handle */
#define SDTS_E_COLNUM 182005      /* column number out of range or unused */
#define SDTS_E_RANGECNT 182011    /* range query: count or list */
#define SDTS_E_MINUTES 182022     /* sdts_delete_db minutes 0 or less */
#define SDTS_E_RANGEMODE 182036   /* range query: mode or out record */
#define SDTS_E_PERIOD 182107      /* SYNC_PERIOD not within 1..60 dividing 60 */
#define SDTS_E_NOTDBDIR 182200    /* DB_PATH is a directory without system.dic */
#define SDTS_E_INACTIVE 182217    /* range query over an inactive column */
#define SDTS_E_NOSRAD 182248      /* sdts_check_db_srad without a DB_IF back end */
/* DB_PATH holds a quote or ";" (it is pasted into workspace strings), or is
 * too long for them. */
#define SDTS_E_DBPATH 182270

/* Database information (128 bytes), from sdts_get_db_info, freed with
 * sdts_free_db_info.
 *   OFFSET SIZE DESCRIPTION
 *   0      8    stored parameters (copy)
 *   8      8    path (copy), null in memory
 *   16     4    key size (COL_KEY_ID_SIZE)
 *   20     4    number of column records at offset 96
 *   24     4    SYNC_WRBSZ
 *   28     12   zero
 *   40     12   tracked columns of kind H, M, L
 *   52     12   SYNC_PERIOD_H, _M, _L
 *   64     12   SYNC_LAG_H, _M, _L
 *   76     12   1 each with file storage
 *   88     8    synchronisations since open
 *   96     8    column information records, column-number order
 *   104    8    storage name: "file", the back end's name, null in memory
 *   112    4    next column SID
 *   116    4    3
 *   120    4    32
 *   124    4    CUR_READ_FILE
 * Offsets 40 to 84 and 124 are zero without file storage. */
typedef struct sdtsdbinfo {
    char *par;
    char *path;
    int32_t key_size;
    int32_t col_cnt;
    int32_t wrbsz;
    int32_t zero[3];
    int32_t tracked[3];
    int32_t sync_period[3];
    int32_t sync_lag[3];
    int32_t file_storage[3];
    uint64_t sync_count;
    struct sdtscolinfo **cols;
    const char *storage;
    int32_t next_sid;
    int32_t c3;
    int32_t c32;
    int32_t cur_read_file;
} sdtsdbinfo_t;

/* Stored start, memory start, memory end (ns). */
typedef struct sdtsrange {
    uint64_t stored_st;
    uint64_t mem_st;
    uint64_t mem_et;
} sdtsrange_t;

/* Writes value into out (size bytes with the terminator) so that the
 * parameter readers give it back whole: bare when it needs no quotes,
 * else in the first of '', "" or {} whose closing character it does not
 * hold. The length written, or -1 with SDTS_E_UNQUOTABLE (all three held)
 * or SDTS_E_PARBUF (too long). Every value a caller pastes into a
 * KEY=value string (parameters, window options) goes through it. */
int sdts_quote_value(const char *value, char *out, size_t size);

sdtsdb_t *sdts_open_db(const char *par);
sdtsdb_t *sdts_open_db_int(const char *par);
/* Synchronises in shutdown mode, then frees the database whatever that
 * gave; -1 when the synchronisation failed. */
int sdts_close_db(sdtsdb_t *db);
int sdts_close_db_int(sdtsdb_t *db);
/* Removes a stored database that is not open; 0 when DB_PATH is missing
 * or is not a directory. */
int sdts_drop_db(const char *par);
int sdts_drop_db_int(const char *par);
int sdts_delete_db(sdtsdb_t *db, int32_t minutes);
int sdts_delete_db_int(sdtsdb_t *db, int32_t minutes);
int sdts_delete_group(sdtsdb_t *db, const int32_t keep_minutes[3]);
int sdts_delete_group_int(sdtsdb_t *db, const int32_t keep_minutes[3]);
/* Checks the handle and that the string parses; changes nothing. */
int sdts_change_db_par(sdtsdb_t *db, const char *par);
int sdts_change_db_par_int(sdtsdb_t *db, const char *par);
sdtsdbinfo_t *sdts_get_db_info(sdtsdb_t *db);
sdtsdbinfo_t *sdts_get_db_info_int(sdtsdb_t *db);
void sdts_free_db_info(sdtsdbinfo_t *info);
const char *sdts_get_db_name(sdtsdb_t *db);
/* The normalised parameter string of the current settings; 82005 (nothing
 * written) when it does not fit with its terminator. */
int sdts_get_db_par(sdtsdb_t *db, char *buf, int32_t size);
/* 0 in memory, 1 file storage, the back end's kind + 1 for DB_IF. */
int sdts_get_dbi_type(sdtsdb_t *db, int32_t *type);
int sdts_check_db_srad(sdtsdb_t *db, uint32_t a1, uint32_t a2, uint32_t a3);
/* 1 when data exists, 0 when not, -1 on error. mode 1..3. */
int sdts_get_range_ts(sdtsdb_t *db, const int32_t *cols, int32_t count, sdtsrange_t *out,
                      int mode);
/* The calling thread's transaction on a stored database's system
 * dictionary: column creations, changes and drops between begin and commit
 * are kept or dropped together. 182003 for a bad handle or a database in
 * memory. */
int sdts_begin_sysdic(sdtsdb_t *db);
int sdts_commit_sysdic(sdtsdb_t *db);
int sdts_rollback_sysdic(sdtsdb_t *db);
/* Writes changed persistent variables, column aliases and deletion
 * progress to "persist.db"; what does not commit stays pending. */
int sdts_pers_sync_db(sdtsdb_t *db);

/* Debug dumps. The column dump writes its lines into buf (size bytes; a
 * line that does not fit is cut at the end and the call still succeeds):
 * 0, or -1 with 182003 (null database or buffer, size 0 or less), 182005
 * (column number out of range or unused) or 82004 (a rate-history entry
 * missing). The window dump writes every column's windows and the timer
 * windows after an optional "   [title]" line and returns the position
 * after its text. The data-file dump prints the data file of kind letter
 * (H/h, M/m, anything else L), interval start time (seconds) and save
 * group to standard output: 1 printed, 0 no such file, -1 on error. */
int sdts_dbg_col_info(sdtsdb_t *db, int32_t cid, char *buf, int32_t size);
char *sdts_dbg_win_info(sdtsdb_t *db, const char *title, char *buf, int32_t size);
int sdts_dbg_read(sdtsdb_t *db, char kind, int64_t time, int group);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_DB_H */
