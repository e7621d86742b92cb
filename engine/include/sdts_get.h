/*
 * sdts_get.h - reading the samples of one column back: a time range or
 * the newest value from its memory ring, the first and last times held
 * in memory, and the number of samples of a range in memory.
 *
 * Output of sdts_get_col_dat per kind (D = DATA_SIZE, little-endian,
 * records back to back without padding):
 *
 *   kind        OFFSET  SIZE  DESCRIPTION (per sample)
 *   H           0       D     value; the first sample's time goes to
 *                             first_ts, sample k is first_ts + k periods
 *   M, L fixed  0       8     u64 timestamp, ns since 1970
 *               8       D     value (boolean M: one 0/1 byte per element)
 *   L variable  0       8     u64 timestamp, ns since 1970
 *               8       2     u16 value length n
 *               10      n     value bytes
 *
 * The newest value is its bytes alone, its time in the out argument.
 *
 * Reads take no lock on fixed-size rings while one thread inserts: what
 * was copied is checked against the insert count afterwards, and a read
 * whose oldest samples were overwritten meanwhile fails with 182214
 * instead of answering with newer values under older times.
 */
#ifndef SDTS_GET_H
#define SDTS_GET_H

#include <stdint.h>

#include "sdts_db.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDTS_E_BUFARG 182009    /* output buffer null or its size 0 or below */
#define SDTS_E_TSRANGE 182010   /* from or to 0, or to before from */
#define SDTS_E_TSOUT 182018     /* timestamp out argument null */
#define SDTS_E_BUFSHORT 182204  /* the output does not fit the buffer */
#define SDTS_E_LEFTRING 182214  /* samples being read left the ring */
#define SDTS_E_NOSTORAGE 182224 /* stored data asked of a database without storage */
#define SDTS_E_SEGCNT 82013     /* rate segments do not add up to the buffered samples */
#define SDTS_E_NOFRANGE 82018   /* positioning a file read without a range */

/* The samples of column cid whose times lie in [from, to], oldest first,
 * in the layout above. The number of samples (0 when memory holds none
 * of the range), or -1 with 182003, 182005, 182009, 182010, 182204,
 * 182214, 182217. first_ts may be null. */
int sdts_get_col_dat(sdtsdb_t *db, int32_t cid, uint64_t from, uint64_t to, void *buf, int32_t size,
                     uint64_t *first_ts);
int sdts_get_col_dat_int(sdtsdb_t *db, int32_t cid, uint64_t from, uint64_t to, void *buf, int32_t size,
                         uint64_t *first_ts);

/* The newest value of column cid into buf and its time into ts: the
 * value's size in bytes, 0 when the column holds no sample (ts and buf
 * untouched), -1 with 182003, 182005, 182009, 182018, 182204, 182214,
 * 182217. */
int sdts_get_col_lval(sdtsdb_t *db, int32_t cid, uint64_t *ts, void *buf, int32_t size);
int sdts_get_col_lval_int(sdtsdb_t *db, int32_t cid, uint64_t *ts, void *buf, int32_t size);

/* Over the active columns cids[0 .. count - 1] that hold samples: the
 * earliest first time and the latest last time in memory. 1 with both,
 * 0 when none holds a sample, -1 on error (182003, 182005, 182011). */
int sdts_get_mem_st_et(sdtsdb_t *db, const int32_t *cids, int32_t count, uint64_t *st, uint64_t *et);

/* The number of samples of [from, to] column cid holds in memory, -1 on
 * error. */
int64_t sdts_get_cnt_mem(sdtsdb_t *db, int32_t cid, uint64_t from, uint64_t to);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_GET_H */
