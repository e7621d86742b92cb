/*
 * sdts_col.h - columns of a time-series database: creation from a column
 * parameter string (one or a batch), activation, parameter changes, drop,
 * lookups, the normalised parameter string and the information record.
 *
 * Functions with an _int twin follow the public pattern of sd.h; every
 * function that takes a database handle first checks it (182003). Column
 * numbers start at 1.
 *
 * The parameter string is KEY=value items each ended by ";", keys without
 * regard to case, letter values read by their first character.
 */
#ifndef SDTS_COL_H
#define SDTS_COL_H

#include <stdint.h>

#include "sdts_db.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Column kinds (kind code) and their index. */
#define SDTS_CT_H 1
#define SDTS_CT_M 11
#define SDTS_CT_LF 101 /* fixed-size values with stored timestamps */
#define SDTS_CT_LV 102 /* variable-size values with stored timestamps */

/* Error codes of columns. */
#define SDTS_E_NOTEXT 182002      /* parameter text missing or empty */
#define SDTS_E_KEYEXISTS 182004   /* a column with this key exists */
#define SDTS_E_NONAME 182008      /* name missing */
#define SDTS_E_BATCHCNT 182023    /* batch count below 1 */
#define SDTS_E_LONGNAME 182027    /* name of 256 characters or more, or holding ";" */
#define SDTS_E_COLTYPE 182101     /* COL_TYPE missing or not H, M or L */
#define SDTS_E_RATE 182102        /* H column without a positive SMPL_RATE */
#define SDTS_E_DATASIZE 182103    /* DATA_SIZE out of the kind's range */
#define SDTS_E_SAVECOUNT 182105   /* SAVE_COUNT below 2, or a ring beyond 32 bits */
#define SDTS_E_DTYPE 182108       /* unknown data type name or bad element count */
#define SDTS_E_DTSIZE 182109      /* DATA_SIZE differs from the DATA_TYPE_DB size */
#define SDTS_E_DTCOUNT 182110     /* element counts of DATA_TYPE_IN and _DB differ */
#define SDTS_E_NOCOL 182202       /* no column of this name */
#define SDTS_E_COLINUSE 182212    /* requested column number in use */
#define SDTS_E_SPECID 182213      /* integer key below 1 or beyond the column array */
#define SDTS_E_MEMDB 182233       /* parameter change on an in-memory database */
#define SDTS_E_COMPUNIT 182253    /* invalid COMP_UNIT */
/* A value to be written into a parameter string holds all of ', " and }
 * and so cannot be quoted. */
#define SDTS_E_UNQUOTABLE 182271

#define SDTS_COL_META_MAX 32

/* One rate-history entry of an M column (48 bytes). */
typedef struct sdtscolhinfo {
    double rate;
    uint64_t st;     /* start time, ns */
    uint64_t et;     /* time of the last sample, 0 without samples */
    uint64_t rcnt;   /* samples recorded */
    uint64_t ocnt;   /* of these, overwritten */
    uint64_t mcnt;   /* still in memory, 0 without samples */
} sdtscolhinfo_t;

/* One real-time window of a column (264 bytes). */
typedef struct sdtscolwininfo {
    char name[256];
    int32_t kind;      /* 1..5 */
    uint8_t parts;
    uint8_t zero[3];
} sdtscolwininfo_t;

/* One meta pair; both point into the column's meta information. */
typedef struct sdtscolmetainfo {
    const char *key;
    const char *value;
} sdtscolmetainfo_t;

/* Column information (368 bytes), from sdts_get_col_info (freed with
 * sdts_free_col_info) or filled by sdts_get_col_simp_info.
 *   OFFSET SIZE DESCRIPTION
 *   0      8    the column's key (not a copy)
 *   8      4    kind code          12  4  DATA_SIZE
 *   16     4    record size        20  4  SAVE_COUNT
 *   24     8    insert count       32  4  1 active, 0 inactive
 *   36     64   DATA_TYPE name     100 64 DATA_TYPE_IN name
 *   164    64   DATA_TYPE_DB name (each empty when not given)
 *   228    4    zero
 *   232    8    copy of the parameters (full information only)
 *   240    8    oldest sample in memory, ns      248 8 newest, ns
 *   256    8    samples in memory
 *   264    8    H: rate; M (active): newest history entry's rate
 *   272    8    H: start time; M (active): newest entry's start time
 *   280    4    M: MM_COUNT  284 4 oldest entry  288 4 entries in use
 *   296    8    M (active): samples recorded in the newest entry
 *   304    8    M, full: the history, oldest first (mmucnt entries)
 *   312    4    windows      320 8 window entries (full only)
 *   328    4    1 with WR_DATA                   332 4 column number
 *   336    4    COL_SID      340 4 COMP_UNIT, 0 without blocks
 *   344    4    meta pairs   352 8 meta entries (full only)
 *   360    4    SAVE_GROUP   364 4 zero */
typedef struct sdtscolinfo {
    const void *column;
    int32_t ctype;
    int32_t dsz;
    int32_t rsz;
    int32_t scnt;
    uint64_t icnt;
    int32_t act;
    char dtype[64];
    char dtype_in[64];
    char dtype_db[64];
    int32_t zero1;
    char *colpar;
    uint64_t msst;
    uint64_t mset;
    uint64_t mscnt;
    double hmsmpl;
    uint64_t hmst;
    int32_t mmmax;
    int32_t mmspos;
    int32_t mmucnt;
    int32_t zero2;
    uint64_t micnt;
    sdtscolhinfo_t *mminfo;
    int32_t wdcnt;
    int32_t zero3;
    sdtscolwininfo_t *wins;
    int32_t wrda;
    int32_t cid;
    int32_t sid;
    int32_t cunit;
    int32_t metacnt;
    int32_t zero4;
    sdtscolmetainfo_t *meta;
    int32_t savegrp;
    int32_t zero5;
} sdtscolinfo_t;

/* One creation of a batch. */
typedef struct sdtscolbat {
    const char *name;
    const char *par;
    int32_t cid;     /* out: the column number */
} sdtscolbat_t;

/* Column names: a text key of the database (key size 0), key size bytes
 * compared bytewise (COL_KEY_ID_SIZE), or with COL_SPEC_ID the four bytes
 * of a signed 32-bit integer, which is also the column number: pass
 * (const char *)&k for int32_t k. */
int sdts_create_col(sdtsdb_t *db, const char *name, const char *par);
/* All entries are checked before anything is made; a failure leaves no
 * column of the batch behind. */
int sdts_create_col_bat(sdtsdb_t *db, sdtscolbat_t *ent, int32_t count);
int sdts_create_col_bat_int(sdtsdb_t *db, sdtscolbat_t *ent, int32_t count);
int sdts_drop_col(sdtsdb_t *db, const char *name);
int sdts_drop_col_int(sdtsdb_t *db, const char *name);
int sdts_activate_col(sdtsdb_t *db, const char *name, int flag);
int sdts_activate_col_int(sdtsdb_t *db, const char *name, int flag);
int sdts_change_col(sdtsdb_t *db, const char *name, const char *par);
int sdts_change_col_par_int(sdtsdb_t *db, const char *name, const char *par);
int sdts_get_col(sdtsdb_t *db, const char *name);
int sdts_get_col_int(sdtsdb_t *db, const char *name);
int sdts_get_col_sid(sdtsdb_t *db, const char *name);
int sdts_get_col_sid_int(sdtsdb_t *db, const char *name);
/* 1 or 0; records nothing. */
int sdts_is_exists_col(sdtsdb_t *db, const char *name, int32_t *cid);
int sdts_is_exists_cid(sdtsdb_t *db, int32_t cid);
int sdts_get_col_par(sdtsdb_t *db, int32_t cid, char *buf, int32_t size);
sdtscolinfo_t *sdts_get_col_info(sdtsdb_t *db, int32_t cid);
int sdts_get_col_simp_info(sdtsdb_t *db, int32_t cid, sdtscolinfo_t *info);
int sdts_get_col_simp_info_int(sdtsdb_t *db, int32_t cid, sdtscolinfo_t *info);
void sdts_free_col_info(sdtscolinfo_t *info);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_COL_H */
