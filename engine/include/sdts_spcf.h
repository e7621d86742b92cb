/*
 * sdts_spcf.h - continued range reads: the samples of one column over a
 * time range copied into a caller buffer, buffer after buffer. The first
 * call starts the read, each further call continues where the previous one
 * stopped; between calls the engine keeps the read in a continued-read
 * cursor of the calling thread and column.
 *
 *   call with begin != 0 --> kept read (replaces the thread's read of the
 *                            column, which becomes its most recent read)
 *   kept read --call with begin 0--> kept read ... status 0, 3 or 5: done
 *   kept read --spcf_clean_col_dat (most recent only) or database close--> gone
 *
 * Buffer contents (D = the column's value size; boolean M one byte per
 * element):
 *
 *   kind        OFFSET  SIZE  DESCRIPTION
 *   H, M        0       D     value; sample j at rate.ts + floor(j x P), P = 1e9 /
 *                             rate.rate (descending: rate.ts - floor(j x P));
 *                             a buffer ends before a sample this would time
 *                             otherwise than its clock did, which the next
 *                             call hands out first
 *   L fixed     0       8     u64 timestamp ns
 *               8       D     value
 *   L variable  0       8     u64 timestamp ns   (one record per call)
 *               8       2     u16 value length n
 *               10      n     value bytes
 *
 * Integers in the machine's byte order. Flags are the cursor flags of
 * sdts_cur.h: SDTS_CUR_DESC, SDTS_CUR_PERSDAT, SDTS_CUR_MEMDAT, and
 * SDTS_CUR_EXTEND, which makes the end exclusive.
 *
 * Several threads may read at once, each through its own kept reads.
 */
#ifndef SDTS_SPCF_H
#define SDTS_SPCF_H

#include <stdint.h>

#include "sdts_db.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses. */
#define SPCF_NODATA 0   /* nothing (more) to read */
#define SPCF_MORE 1     /* the buffer was filled, more may follow */
#define SPCF_RESTART 2  /* stopped before a series restart (M) */
#define SPCF_CUT 3      /* the read range ends here */
#define SPCF_NEWRATE 4  /* stopped before a change of sampling rate (M) */
#define SPCF_END 5      /* the end of the available data */

/* Error codes. */
#define SPCF_E_NOSTATE 182019  /* no read state */
#define SPCF_E_NORATE 182020   /* H or M read without a rate out record */
#define SPCF_E_NOCOUNT 182021  /* no sample count out */
#define SPCF_E_NOREAD 182254   /* continuation without a started read of this thread and column */

/* Where the read stands; cleared by a new read, updated by every call.
 * The caller only keeps it. */
typedef struct spcfpos {
    uint64_t src;  /* 1 memory, 2 storage, 3 finished, 4 storage to be positioned */
    uint64_t pos;  /* memory: the next sample number */
    uint64_t ts;   /* the time the read continues from */
} spcfpos_t;

/* H and M: the sampling rate and the time of the first sample in the
 * buffer; cleared by a new read. */
typedef struct spcfrate {
    double rate;
    uint64_t ts;
} spcfrate_t;

/* Reads [begin, end] of column cid (end 0: open; a new descending read
 * with end 0 reads down from the newest sample); begin 0 continues the
 * calling thread's read of the column. The status, or -1: 182003 bad
 * handle, 182009 no buffer or size <= 0, 182019, 182021, 182005 no such
 * column, 182217 inactive, 182020, 82004 M column without rate history,
 * 182204 buffer too small for one sample, 182254, 1 memory; errors of
 * the read itself are passed on. */
int spcf_get_col_dat2(sdtsdb_t *db, int32_t cid, uint32_t flags, uint64_t begin, uint64_t end, spcfpos_t *pos,
                      spcfrate_t *rate, void *buf, int32_t size, int32_t *count);
/* Reads up from ts with an open end, or with SDTS_CUR_DESC down over
 * [1, ts]; ts 0 continues. */
int spcf_get_col_dat(sdtsdb_t *db, int32_t cid, uint32_t flags, uint64_t ts, spcfpos_t *pos, spcfrate_t *rate,
                     void *buf, int32_t size, int32_t *count);
/* Drops the calling thread's most recent kept read; nothing for a bad
 * handle or when the thread has none. */
void spcf_clean_col_dat(sdtsdb_t *db);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_SPCF_H */
