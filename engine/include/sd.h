/*
 * sd.h - entry of the time-series library: start and end, the calling
 * thread's error record as callers read it, calendar-time conversions and
 * the sample record.
 *
 * Every public function of the time-series interface (sd_ and sdts_ names)
 * follows one pattern: it empties the calling thread's error stack (unless
 * the ECI_ERROR_CLEAR_SELF setting is on), calls its _int twin, and on
 * failure saves the error (sd_get_cause_err reads the saved cause) before
 * returning -1 or null. The functions of this header that only read or
 * clear the record, and sd_init, sd_alloc_sdat and sd_free_sdat, do neither.
 */
#ifndef SD_H
#define SD_H

#include <stddef.h>
#include <stdint.h>

#include "eci_ctime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The sample record: a column's staging sample, a memory-database value and
 * what sd_alloc_sdat hands out. Layout (40 bytes, little-endian):
 *   OFFSET SIZE DESCRIPTION
 *   0      4    length: value bytes in use, 0 when allocated
 *   4      4    capacity: size of the value buffer
 *   8      8    value buffer (capacity bytes, zero-filled when allocated)
 *   16     24   key: first 8 bytes the sample's timestamp (unsigned ns) or a
 *               memory-database record key; zero when allocated
 */
typedef struct sddat {
    int32_t len;
    int32_t cap;
    void *val;
    uint8_t key[24];
} sddat_t;

#define SD_E_MEMORY 1
#define SD_E_CTIME 302
#define SD_E_SDAT_LEN 81001
#define SD_E_ETIME_ARG 181015
#define SD_E_CTIME_ARG 181016
#define SD_E_ZONE 181017

/* Starts the engine (eci_init) and creates the expression language's global
 * variables from the same string (GVAR_MAX_COUNT, PVAR_MAX_COUNT: at least
 * 32 each). A started library returns 0. -1 with the engine stopped again
 * when the variables cannot be made. */
int sd_init(const char *initstr);
/* Releases the global variables and ends the engine; -1 when ending failed. */
int sd_end(void);
int sd_end_int(void);

int sd_get_err(void);              /* last code; 0 after sd_clear_err */
const char *sd_get_err_msg(void);  /* newest stacked message, "" when none */
int sd_get_cause_err(void);        /* saved cause of the last failed public call */
const char *sd_get_cause_err_msg(void); /* cause of the current stack, "" when none */
/* Dumps the stack at buf (standard output when null) and returns the
 * position after what was written (null for standard output). */
char *sd_get_err_dmsg(const char *title, char *buf, int size);
void sd_clear_err(void);           /* the whole record, saved copy included */

/* Calendar time to microseconds since 1970; zone 0 local, any other UTC. */
int sd_ctime_to_etime(const ecictime_t *ct, uint64_t *etime, int zone);
/* Microseconds since 1970 to calendar time; zone 0 local, 1 UTC. */
int sd_etime_to_ctime(const uint64_t *etime, ecictime_t *ct, int zone);

/* A zeroed sample record with a zeroed buffer of len + 32 bytes. */
sddat_t *sd_alloc_sdat(int32_t len);
void sd_free_sdat(sddat_t *dat);

/* ---- Memory database ----------------------------------------------------
 *
 * A workspace holding one memory-window index "sdmem": records keyed by a
 * 64-bit timestamp and an 8-byte id (or a registered key description of
 * up to 17 bytes whose first 8 are the timestamp) with 1 to 256 value
 * bytes. New records live in the window's memory pages; sd_sync writes
 * them into the workspace's B-tree, which the cursors read. The handle is
 * the workspace, marked with SD_MEM_MAGIC in its user word. Option texts
 * are KEY=value pairs each ended by ";" (see sd_create and sd_open).
 */
#define SD_MEM_MAGIC 0x5555
#define SD_MEM_CUR_MAGIC 0x8888
#define SD_MEM_IDX "sdmem"

#define SD_E_NONAME 181002     /* name missing or empty */
#define SD_E_HANDLE 181003     /* not a memory-database handle */
#define SD_E_COUNT 181004      /* insert count outside 1..16 or no array */
#define SD_E_RECORD 181005     /* a record without value or of length outside 1..256 */
#define SD_E_OPTS 181007       /* option text missing or empty */
#define SD_E_IDS 181018        /* bad id filter */
#define SD_E_CURSOR 181019     /* not a memory-database cursor */
#define SD_E_DIRECTION 181020  /* direction not 0 or 1 */
#define SD_E_NOSDAT 181021     /* no sample record for the value */
#define SD_E_KEYSIZE 181050    /* key description above 17 bytes */
#define SD_E_NOWIN 181051      /* the index is not a memory-window index */
#define SD_E_NOSYNC 181052     /* sync while syncing is not permitted */
#define SD_E_VALSIZE 81006     /* a stored value size outside 1..256 */
#define SD_E_NOVAL 81007       /* a stored value without data */
#define SD_E_PSTR 82005        /* workspace string beyond 1024 bytes */

struct eciwks;
struct eciuserdt;
typedef struct sdmemcur sdmemcur_t;

/* Creates the workspace and its "sdmem" index. Options: DB_VAL_FIX_SIZE
 * (fixed value size 1..256), DB_MAX_SIZE (data file size and the index's
 * maximum, 10M), DB_AUTO_DEL_SIZE (1M), DB_AUTO_DEL_ALLOC (F: no fixed
 * file size), DB_MEM_MAX_SIZE (10M), DB_MEM_WBUF_SIZE (1M), TEST_NOSET_TS
 * (T: the caller's keys are kept, A: automatic keys from a sequence);
 * every other key goes to the workspace string. A key description is
 * registered as user type 2. */
int sd_create(const char *name, const char *opts, const struct eciuserdt *keydesc);
int sd_create_int(const char *name, const char *opts, const struct eciuserdt *keydesc);
/* Deletes a workspace that holds "sdmem". */
int sd_drop(const char *name);
int sd_drop_int(const char *name);
/* Opens with DB_MEM_SYNC_PERMIT (pages may be written; F or N: not) and
 * CUR_LOCK_WR_PRIORITY (T or Y: cursors lock per move, see sd_open_cur). */
struct eciwks *sd_open(const char *name, const char *opts, const struct eciuserdt *keydesc);
struct eciwks *sd_open_int(const char *name, const char *opts, const struct eciuserdt *keydesc);
/* The last open of a database with permission writes every waiting page
 * first; when that fails, -1 and the database stays open. */
int sd_close(struct eciwks *db);
int sd_close_int(struct eciwks *db);
/* Changes DB_MEM_MAX_SIZE, DB_MEM_WBUF_SIZE and TEST_NOSET_TS. New
 * settings start a new window; a permitted database first writes what
 * waits in the old one (when that fails, nothing changes). */
int sd_chg_opt(struct eciwks *db, const char *opts);
int sd_chg_opt_int(struct eciwks *db, const char *opts);
/* Writes one batch of waiting pages (the write buffer's pages): 0 nothing
 * waited, 1 the last written, 2 more wait; 181052 without permission. */
int sd_sync(struct eciwks *db);
int sd_sync_int(struct eciwks *db);
/* flag 0 on a permitted database writes everything and withdraws the
 * permission; flag 1 on one without forgets what waits and permits. */
int sd_sync_permit(struct eciwks *db, int flag);
int sd_sync_permit_int(struct eciwks *db, int flag);
/* Inserts count (1..16) records, all checked first; the window writes the
 * keys it assigns into the records' key areas. */
int sd_insert(struct eciwks *db, sddat_t *dat);
int sd_insert_int(struct eciwks *db, sddat_t *dat);
int sd_insert_multi(struct eciwks *db, sddat_t *dat, int count);
int sd_insert_multi_int(struct eciwks *db, sddat_t *dat, int count);
/* Prints every stored record in key order to standard output. */
int sd_select_mem(struct eciwks *db);
int sd_select_mem_int(struct eciwks *db);

/* A cursor over the stored records from start to end (0: open end),
 * filtered by ids (up to 128 pointers to key-size - 8 bytes, kept by the
 * caller until the cursor closes), direction 0 ascending or 1 descending.
 * In locking mode it holds the shared lock only during each move and, when
 * a writer committed meanwhile, opens again over the part not yet read. */
sdmemcur_t *sd_open_cur(struct eciwks *db, uint64_t start, uint64_t end, const void *const *ids,
                        int idcount, int direction);
sdmemcur_t *sd_open_cur_int(struct eciwks *db, uint64_t start, uint64_t end,
                            const void *const *ids, int idcount, int direction);
/* 1 on a record, 0 at the end, -1. */
int sd_fetch_cur(sdmemcur_t *cur);
int sd_fetch_cur_int(sdmemcur_t *cur);
/* Copies the current key and value into dat (81001 when the value does
 * not fit its capacity; nothing is written then). */
int sd_get_cur(sdmemcur_t *cur, sddat_t *dat);
int sd_get_cur_int(sdmemcur_t *cur, sddat_t *dat);
int sd_close_cur(sdmemcur_t *cur);

#ifdef __cplusplus
}
#endif

#endif /* SD_H */
