/*
 * sdbi.h - the storage back-end interface of time-series databases whose
 * DB_IF names a back end instead of data files: the records a driver
 * receives and the 18-slot driver table it provides.
 *
 * A driver library exports "sdbi_get_drv_" + the back end's name, a
 * function without arguments returning its table. Every slot receives an
 * error text buffer of SDBI_ERRTXT bytes (first byte 0 on entry) into
 * which a failing driver writes a NUL-terminated message.
 *
 * Back-end descriptor (32 bytes):
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  kind: 1 built in, 2 driver library
 *        8     8  name ("kvs", "sqlite")
 *       16     8  driver library name, null when built in
 *       24     8  storage name ("sdb", "sdb.sqlite3")
 *
 * Back-end record (64 bytes; the driver reads its fields):
 *   OFFSET  SIZE  DESCRIPTION
 *        0     8  database handle
 *        8     8  back-end descriptor
 *       16     8  driver table
 *       24     8  back-end handle the driver's open returned, null while closed
 *       32     4  DB_TYPE 1..4 (2 when unset or outside)
 *       40     8  copy of DB_LIB_PATH or null
 *       48    16  option words 1..4 (kvs: KVS_AUTO_DEL_MAX_SIZE,
 *                 KVS_AUTO_DEL_UNIT_PER, KVS_AUTO_DEL_INIT_ALLOC,
 *                 KVS_ENABLE_LARGE_DATA; sqlite: RDB_DEL_AGGR_RESULT,
 *                 RDB_LOCK_BUSY_TIMEOUT)
 *
 * Synchronisation batch (72 bytes), handed to slot 8:
 *   OFFSET  SIZE  DESCRIPTION
 *        0     8  database handle
 *        8     8  write pointer into the database's write buffer
 *       16     4  remaining capacity of the write buffer
 *       24     8  copy buffer
 *       32     4  copy buffer capacity
 *       36     4  capacity of the offset array
 *       40     4  record count
 *       48     8  offset array: u32 byte offset of each record from the
 *                 start of the write buffer, sorted by record timestamp
 *       56     8  saved-result entries
 *       64     4  saved-result entry count
 *
 * Records in the write buffer (the column index is the database's column
 * slot; a driver maps it to COL_CID through sdbi_col_cid):
 *   H   {u64 timestamp, i32 column index, u8 first mark, value}    D + 13
 *   M   {u64 timestamp, i32 column index, f32 rate, u8 start mark, value}  D + 17
 *   L   {u64 timestamp, i32 column index, value}                  D + 12
 *   LV  {u64 timestamp, i32 column index, u16 length, value}      n + 14
 * What a back end stores per sample, keyed by {timestamp, COL_CID}: the
 * record without its timestamp and column index (H D + 1, M D + 5, L D,
 * LV the value alone).
 *
 * Sample record filled by slot 13 (32 bytes): u64 timestamp at 0, u64
 * column key at 8, i32 data length at 20, data pointer at 24; the data
 * stays valid until the next fetch or close of the read cursor.
 *
 * Saved-result entry (24 bytes): u64 timestamp, value pointer, i32 length.
 */
#ifndef SDBI_H
#define SDBI_H

#include <stddef.h>
#include <stdint.h>

#include "sdts_db.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDBI_ERRTXT 256
#define SDBI_SLOTS 18
#define SDBI_HDR 12     /* timestamp and column index of a batch record */

/* Error codes. */
#define SDBI_E_STATE 83001      /* no back end, not open, argument or slot missing */
#define SDBI_E_INIT 83002
#define SDBI_E_CREATE 83003
#define SDBI_E_OPEN 83004
#define SDBI_E_CLOSE 83005
#define SDBI_E_END 83006
#define SDBI_E_BEGIN 83007
#define SDBI_E_COMMIT 83008
#define SDBI_E_ROLLBACK 83009
#define SDBI_E_INSERT 83010
#define SDBI_E_NOCOL 83011      /* a batch record names no column */
#define SDBI_E_OPENCUR 83012
#define SDBI_E_FETCH 83013
#define SDBI_E_CLOSECUR 83014
#define SDBI_E_DESCRIBE 83015   /* describe failed, or a data length the kind cannot have */
#define SDBI_E_NOSLOT 83016     /* delete or saved-result slot not provided */
#define SDBI_E_CHKSRAD 83017
#define SDBI_E_INSSRAD 83018
#define SDBI_E_DELETE 83019
#define SDBI_E_DELSRAD 83020
#define SDBI_E_RANGE 83021
#define SDBI_E_WRBSZ 182221
#define SDBI_E_OVERWRITE 182230
#define SDBI_E_NAME 183001      /* DB_IF names no known back end */
#define SDBI_E_LIB 183002       /* driver library or entry not found, or outside ECI_DL_LIB_DIR */
#define SDBI_E_TABLE 183003     /* the entry returned no table */

typedef struct sdbidesc {
    uint32_t kind;
    const char *name;
    const char *lib;
    const char *storage;
} sdbidesc_t;

struct sdbidrv;

typedef struct sdbi {
    sdtsdb_t *db;
    const sdbidesc_t *desc;
    const struct sdbidrv *drv;
    void *handle;
    int32_t db_type;
    char *lib_path;
    int32_t opt[4];
} sdbi_t;

typedef struct sdbibatch {
    sdtsdb_t *db;
    uint8_t *wp;
    int32_t wcap;
    uint8_t *cbuf;
    int32_t ccap;
    int32_t ocap;
    int32_t count;
    uint32_t *offs;
    struct sdbisrad *srad;
    int32_t nsrad;
} sdbibatch_t;

typedef struct sdbisrad {
    uint64_t ts;
    void *val;
    int32_t len;
} sdbisrad_t;

typedef struct sdbismp {
    uint64_t ts;
    uint64_t key;
    int32_t reserved;
    int32_t len;
    const void *data;
} sdbismp_t;

/* The driver table: one comment per slot says what the engine relies on. */
typedef struct sdbidrv {
    int (*init)(sdbi_t *be, char *err);                        /* 0: >= 0 */
    int (*end)(char *err);                                     /* 1: >= 0 */
    int (*create)(sdbi_t *be, char *err);                      /* 2: before open of a new database */
    void *(*open)(sdbi_t *be, char *err);                      /* 3: the handle, null = failure */
    int (*close)(void *h, char *err);                          /* 4 */
    int (*begin)(void *h, char *err);                          /* 5: a transaction is open */
    int (*commit)(void *h, char *err);                         /* 6 */
    int (*rollback)(void *h, char *err);                       /* 7 */
    int (*insert)(void *h, const sdbibatch_t *b, char *err);   /* 8: every record stored */
    int (*del)(void *h, int64_t ns, int utc, char *err);       /* 9: data older than ns deleted */
    void *(*opencur)(void *h, int64_t cid, uint64_t from, uint64_t to, int desc, char *err); /* 10 */
    int (*closecur)(void *cur, char *err);                     /* 11 */
    int (*fetchcur)(void *cur, char *err);                     /* 12: 1 next, 0 no more, < 0 */
    int (*getdacur)(void *cur, sdbismp_t *out, char *err);     /* 13: the current sample */
    int (*check_srad)(void *h, uint32_t kinds, uint32_t stype, uint32_t ssize, char *err); /* 14 */
    int (*insert_srad)(void *h, const sdbisrad_t *e, char *err); /* 15 */
    int (*delete_srad)(void *h, int64_t ns, char *err);        /* 16 */
    int (*range)(void *h, uint64_t *first, uint64_t *last, char *err); /* 17: 1 data, 0 none */
} sdbidrv_t;

typedef const sdbidrv_t *(*sdbi_get_drv_t)(void);

/* For drivers: the database's DB_PATH (null in memory), the COL_CID of a
 * column slot (-1 when the slot holds no column), its kind code
 * (1, 11, 101, 102) and element size, the stored size of a sample of
 * column slot n (0 for variable-size). */
const char *sdbi_db_path(const sdbi_t *be);
/* The start of the write buffer a batch's offsets count from. */
const uint8_t *sdbi_wrbuf(const sdbibatch_t *b);
int64_t sdbi_col_cid(const sdbi_t *be, int32_t n);
int32_t sdbi_col_kind(const sdbi_t *be, int32_t n);
int32_t sdbi_col_dsize(const sdbi_t *be, int32_t n);

/* The built-in back end's table. */
const sdbidrv_t *sdbi_get_drv_kvs(void);

#ifdef __cplusplus
}
#endif

#endif /* SDBI_H */
