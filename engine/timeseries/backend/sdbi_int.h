/*
 * sdbi_int.h - the engine's side of the storage back-end interface: the
 * wrappers around the driver table (sdbi_dbi.cpp), the synchronisation
 * into a back end (sdbi_sync.cpp), the read buffer and the stored-data
 * read (sdbi_get.cpp). The records drivers see are in sdbi.h.
 *
 * Read buffer records (sdbi_get.cpp), back to back in buf:
 *   OFFSET  SIZE  DESCRIPTION
 *        0     8  u64 timestamp ns
 *        8     2  u16 value length n (L variable only)
 *   8 or 10    -  the stored sample (sdbi.h): H {first mark u8, value},
 *                 M {rate f32, start mark u8, value}, L the value
 * Fixed record size: H D + 9, M D + 13, L fixed D + 8, L variable 10
 * (plus n). The buffer holds SDBI_RBUF bytes and grows to hold one
 * record when a single one does not fit, so that no value is ever taken
 * for an empty buffer.
 */
#ifndef SDBI_INT_H
#define SDBI_INT_H

#include <stdint.h>

#include "eci_pfmt.h"
#include "sdbi.h"

struct sdtscol;

#ifdef __cplusplus
extern "C" {
#endif

#define SDBI_RBUF 16384
#define SDBI_RB_FULL 1   /* the last fill stopped with more to come */
#define SDBI_RB_NODATA 2 /* the back end had no data */

typedef struct sdbirbuf {
    sdbi_t *be;
    struct sdtscol *col;
    int32_t rec;        /* fixed record size */
    uint64_t from, to;  /* of the next fill */
    int32_t desc;
    uint8_t *buf;
    int32_t size, used, count;
    int32_t pos;        /* byte position of the next record */
    int32_t consumed;   /* records consumed */
    int32_t marks;      /* SDBI_RB_ */
    float last_rate;
    int32_t started;    /* a read began (the stored-data reader's own mark) */
} sdbirbuf_t;

/* The record of a database (DB_IF name, the open string, the stored
 * parameter string or null): null with 183001, 183002, 183003, 83002 or
 * 1. */
sdbi_t *sdbi_init(sdtsdb_t *db, const char *name, const char *par, const char *stored);
int sdbi_end(sdbi_t *be);
int sdbi_open(sdbi_t *be, int create);
int sdbi_close(sdbi_t *be);
int sdbi_get_dbpar(sdbi_t *be, const ecipfmt_t *par);
int sdbi_begin(sdbi_t *be);
int sdbi_commit(sdbi_t *be);
int sdbi_rollback(sdbi_t *be);
int sdbi_insert(sdbi_t *be, sdbibatch_t *b);
int sdbi_insert_srad(sdbi_t *be, sdbibatch_t *b);
int sdbi_delete(sdbi_t *be, int64_t seconds, int utc);
int sdbi_check_srad(sdbi_t *be, uint32_t kinds, uint32_t stype, uint32_t ssize);
/* 1 with the stored range rounded out to whole minutes, 0 none, -1. */
int sdbi_get_st_et(sdbi_t *be, uint64_t *st, uint64_t *et);
void *sdbi_opencur(sdbi_t *be, int64_t cid, uint64_t from, uint64_t to, int desc);
int sdbi_fetchcur(sdbi_t *be, void *cur);
int sdbi_getdacur(sdbi_t *be, void *cur, sdbismp_t *out);
int sdbi_closecur(sdbi_t *be, void *cur);
/* Writes every tracked column's unsynchronised samples in one back-end
 * transaction; they count as synchronised only once it committed. */
int sdbi_sync(sdbi_t *be);
/* The next stored samples of col (the read state: a u64 timestamp, or
 * null; rate: {f64 rate, u64 ts} or null; buf the memory block layout).
 * Status 0 (no data), 1 (limit reached), 2 (new segment), 4 (new rate),
 * 5 (stored data exhausted), or -1. */
int sdbi_get_dat(sdbi_t *be, struct sdtscol *col, int flags, uint64_t from, uint64_t to, void *state, void *rate,
                 void *buf, void *unused, int32_t limit, int32_t *count, sdbirbuf_t *rb);
/* Fills the read buffer from its from and to: 0 or -1. */
int get_dbi_dat(sdbirbuf_t *rb);
sdbirbuf_t *sdbi_alloc_rbuf(sdbi_t *be, struct sdtscol *col);
void sdbi_free_rbuf(sdbirbuf_t *rb);
void sdbi_clear_rbuf(sdbirbuf_t *rb);

const char *sdbi_name(const sdbi_t *be);
const char *sdbi_lib_path(const sdbi_t *be);
int sdbi_kind(const sdbi_t *be);

#ifdef __cplusplus
}
#endif

#endif /* SDBI_INT_H */
