/*
 * sdbi_sqlite_drv.c - a storage back-end driver on SQLite, built as
 * libsdbi_sqlite.so for the tests and the benchmark so that the library
 * path of DB_IF=sqlite runs: the slot table of sdbi.h over one file
 * DB_PATH/sdb.sqlite3 holding
 *   CREATE TABLE s (ts INTEGER, cid INTEGER, v BLOB, PRIMARY KEY (cid, ts))
 *   CREATE TABLE r (ts INTEGER PRIMARY KEY, v BLOB)   -- saved results
 * Timestamps above 2^63 do not occur (ns since 1970).
 */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sdbi.h"

/* One open connection. The insert statement is prepared once in sq_open and reused for every
   record of every batch, and be is kept because a record names its column only by index. */
typedef struct {
    sqlite3 *db;
    sqlite3_stmt *ins;
    sdbi_t *be;
} conn_t;

typedef struct {
    sqlite3_stmt *st;
    int rc;
} rcur_t;

/* Returns -1 so that a failing slot can return the call itself. The message belongs to the
   connection, so this has to run before sqlite3_close; a null db, as when the path did not fit,
   gives the text "open" instead. */
static int sq_fail(sqlite3 *db, char *err, const char *what)
{
    snprintf(err, SDBI_ERRTXT, "[DBI][SQLITE] Error %s (%s)", what, db != NULL ? sqlite3_errmsg(db) : "open");
    return -1;
}

/* A path that would be cut short is refused rather than used: "/data" with "sdb.sqlite3" is 17
   characters and needs a size of at least 18. */
static int file_of(sdbi_t *be, char *path, size_t size)
{
    const char *dir = sdbi_db_path(be);
    int n = snprintf(path, size, "%s/%s", dir != NULL ? dir : ".", be->desc->storage);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

static int sq_create(sdbi_t *be, char *err)
{
    char path[1024];
    sqlite3 *db = NULL;
    if (file_of(be, path, sizeof path) != 0 || sqlite3_open(path, &db) != SQLITE_OK) {
        sq_fail(db, err, "open");
        /* SQLite usually hands back a handle even when opening fails, and it must still be closed;
           closing a null one does nothing. */
        sqlite3_close(db);
        return -1;
    }
    int rc = sqlite3_exec(db,
                          "CREATE TABLE IF NOT EXISTS s (ts INTEGER, cid INTEGER, v BLOB, PRIMARY KEY (cid, ts)) "
                          "WITHOUT ROWID; CREATE TABLE IF NOT EXISTS r (ts INTEGER PRIMARY KEY, v BLOB);",
                          NULL, NULL, NULL);
    if (rc != SQLITE_OK) sq_fail(db, err, "create");
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : -1;
}

static void *sq_open(sdbi_t *be, char *err)
{
    char path[1024];
    conn_t *c = calloc(1, sizeof *c);
    if (c == NULL) return NULL;
    /* Without SQLITE_OPEN_CREATE a missing file is an error, and preparing the insert needs table
       s, so sq_create must have run before. REPLACE makes a second sample with the same cid and ts
       overwrite the first instead of failing the batch. */
    if (file_of(be, path, sizeof path) != 0 || sqlite3_open_v2(path, &c->db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK ||
        sqlite3_prepare_v2(c->db, "INSERT OR REPLACE INTO s VALUES (?, ?, ?)", -1, &c->ins, NULL) != SQLITE_OK) {
        sq_fail(c->db, err, "open");
        sqlite3_close(c->db);
        free(c);
        return NULL;
    }
    c->be = be;
    sqlite3_busy_timeout(c->db, be->opt[1]);
    sqlite3_exec(c->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", NULL, NULL, NULL);
    return c;
}

static int sq_close(void *h, char *err)
{
    conn_t *c = h;
    /* The statement goes first: sqlite3_close refuses with SQLITE_BUSY while any statement of the
       connection is left, which includes the one held by an open read cursor. */
    sqlite3_finalize(c->ins);
    if (sqlite3_close(c->db) != SQLITE_OK) return sq_fail(c->db, err, "close");
    free(c);
    return 0;
}

static int sq_exec(void *h, const char *sql, char *err)
{
    conn_t *c = h;
    return sqlite3_exec(c->db, sql, NULL, NULL, NULL) == SQLITE_OK ? 0 : sq_fail(c->db, err, sql);
}

static int sq_begin(void *h, char *err) { return sq_exec(h, "BEGIN", err); }
static int sq_commit(void *h, char *err) { return sq_exec(h, "COMMIT", err); }
static int sq_rollback(void *h, char *err) { return sq_exec(h, "ROLLBACK", err); }

/* Writes the records in the order of the sorted offsets, inside the transaction the caller has
   begun. It stops at the first failure and leaves undoing the earlier rows to the rollback. */
static int sq_insert(void *h, const sdbibatch_t *b, char *err)
{
    conn_t *c = h;
    const uint8_t *base = sdbi_wrbuf(b);
    for (int32_t i = 0; i < b->count; i++) {
        const uint8_t *p = base + b->offs[i];
        uint64_t ts;
        int32_t n;
        memcpy(&ts, p, 8);
        memcpy(&n, p + 8, 4);
        int64_t cid = sdbi_col_cid(c->be, n);
        if (cid < 0) {
            snprintf(err, SDBI_ERRTXT, "[DBI][SQLITE] Error no column (%d)", (int)n);
            return -1;
        }
        int32_t kind = sdbi_col_kind(c->be, n), d = sdbi_col_dsize(c->be, n), len;
        const uint8_t *v = p + SDBI_HDR;
        /* The head written by the synchronisation stays part of the stored value for kinds 1 and
           11: a double of kind 1 is stored as 1 + 8 = 9 bytes, an int32 of kind 11 as 5 + 4 = 9.
           Kind 101 has no head. */
        if (kind == 1) len = d + 1;
        else if (kind == 11) len = d + 5;
        else if (kind == 101) len = d;
        else {
            /* The other kinds start with a two-byte length, which is dropped here since the blob
               carries its own; memcpy is used because records lie unaligned in the buffer. */
            uint16_t l;
            memcpy(&l, v, 2);
            v += 2;
            len = l;
        }
        sqlite3_bind_int64(c->ins, 1, (sqlite3_int64)ts);
        sqlite3_bind_int64(c->ins, 2, cid);
        /* SQLITE_STATIC makes SQLite read the value straight from the write buffer, which
           therefore must not change until the step below is done. */
        sqlite3_bind_blob(c->ins, 3, v, len, SQLITE_STATIC);
        int rc = sqlite3_step(c->ins);
        sqlite3_reset(c->ins);
        if (rc != SQLITE_DONE) return sq_fail(c->db, err, "insert");
    }
    return 0;
}

/* The bound is exclusive and applies to all columns: with 10 Hz samples from T0 and ns at T0 + 2
   s, samples 0 to 19 go and sample 20 stays. */
static int sq_delete(void *h, int64_t ns, int utc, char *err)
{
    conn_t *c = h;
    (void)utc;
    char sql[128];
    snprintf(sql, sizeof sql, "DELETE FROM s WHERE ts < %lld", (long long)ns);
    return sqlite3_exec(c->db, sql, NULL, NULL, NULL) == SQLITE_OK ? 0 : sq_fail(c->db, err, "delete");
}

static void *sq_opencur(void *h, int64_t cid, uint64_t from, uint64_t to, int desc, char *err)
{
    conn_t *c = h;
    rcur_t *r = calloc(1, sizeof *r);
    if (r == NULL) return NULL;
    /* The primary key (cid, ts) already holds one column's samples in time order, so either
       direction walks the key without a sort. */
    const char *sql = desc ? "SELECT ts, cid, v FROM s WHERE cid = ?1 AND ts >= ?2 AND ts <= ?3 ORDER BY ts DESC"
                           : "SELECT ts, cid, v FROM s WHERE cid = ?1 AND ts >= ?2 AND ts <= ?3 ORDER BY ts";
    if (sqlite3_prepare_v2(c->db, sql, -1, &r->st, NULL) != SQLITE_OK) {
        sq_fail(c->db, err, "opencur");
        free(r);
        return NULL;
    }
    sqlite3_bind_int64(r->st, 1, cid);
    sqlite3_bind_int64(r->st, 2, (sqlite3_int64)from);
    /* An upper bound of 0 means none; a lower bound of 0 needs no such case, as it admits every
       timestamp. */
    sqlite3_bind_int64(r->st, 3, to == 0 ? INT64_MAX : (sqlite3_int64)to);
    return r;
}

static int sq_fetchcur(void *cur, char *err)
{
    rcur_t *r = cur;
    int rc = sqlite3_step(r->st);
    if (rc == SQLITE_ROW) return 1;
    if (rc == SQLITE_DONE) return 0;
    return sq_fail(sqlite3_db_handle(r->st), err, "fetch");
}

/* The data pointer belongs to the statement and holds only until the next fetch or the closing of
   the cursor, so the caller must copy what it keeps. */
static int sq_getdacur(void *cur, sdbismp_t *out, char *err)
{
    rcur_t *r = cur;
    (void)err;
    out->ts = (uint64_t)sqlite3_column_int64(r->st, 0);
    out->key = (uint64_t)sqlite3_column_int64(r->st, 1);
    out->data = sqlite3_column_blob(r->st, 2);
    out->len = sqlite3_column_bytes(r->st, 2);
    return 0;
}

static int sq_closecur(void *cur, char *err)
{
    rcur_t *r = cur;
    (void)err;
    if (r == NULL) return 0;
    sqlite3_finalize(r->st);
    free(r);
    return 0;
}

static int sq_check_srad(void *h, uint32_t kinds, uint32_t stype, uint32_t ssize, char *err)
{
    (void)h, (void)kinds, (void)stype, (void)ssize, (void)err;
    return 0;
}

static int sq_insert_srad(void *h, const sdbisrad_t *e, char *err)
{
    conn_t *c = h;
    sqlite3_stmt *st = NULL;
    int rc = sqlite3_prepare_v2(c->db, "INSERT OR REPLACE INTO r VALUES (?, ?)", -1, &st, NULL);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, (sqlite3_int64)e->ts);
        sqlite3_bind_blob(st, 2, e->val, e->len, SQLITE_STATIC);
        rc = sqlite3_step(st) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    }
    sqlite3_finalize(st);
    return rc == SQLITE_OK ? 0 : sq_fail(c->db, err, "insert result");
}

static int sq_delete_srad(void *h, int64_t ns, char *err)
{
    conn_t *c = h;
    char sql[128];
    snprintf(sql, sizeof sql, "DELETE FROM r WHERE ts < %lld", (long long)ns);
    return sqlite3_exec(c->db, sql, NULL, NULL, NULL) == SQLITE_OK ? 0 : sq_fail(c->db, err, "delete results");
}

static int sq_range(void *h, uint64_t *first, uint64_t *last, char *err)
{
    conn_t *c = h;
    sqlite3_stmt *st = NULL;
    if (sqlite3_prepare_v2(c->db, "SELECT min(ts), max(ts) FROM s", -1, &st, NULL) != SQLITE_OK)
        return sq_fail(c->db, err, "range");
    int got = 0;
    /* min and max over an empty table still give one row, with NULL in it; the type check turns
       that into 0 and leaves first and last untouched. */
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
        *first = (uint64_t)sqlite3_column_int64(st, 0);
        *last = (uint64_t)sqlite3_column_int64(st, 1);
        got = 1;
    }
    sqlite3_finalize(st);
    return got;
}

/* The entries are matched to the slots by position alone, so their order must follow the
   declaration of sdbidrv_t; counted from 0, begin is 5, commit 6 and insert 8. */
static const sdbidrv_t kSqlite = {
    NULL,         NULL,         sq_create,     sq_open,        sq_close,    sq_begin,
    sq_commit,    sq_rollback,  sq_insert,     sq_delete,      sq_opencur,  sq_closecur,
    sq_fetchcur,  sq_getdacur,  sq_check_srad, sq_insert_srad, sq_delete_srad, sq_range,
};

const sdbidrv_t *sdbi_get_drv_sqlite(void) { return &kSqlite; }
