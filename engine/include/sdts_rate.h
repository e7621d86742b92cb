/*
 * sdts_rate.h - sampling rates and times of rate-driven columns: the rate
 * of an M column, the engine's clock, and shifting the clock of an H
 * column.
 *
 * M samples carry no time of their own; each M column keeps a bounded
 * history of (rate, start time) entries, and sample k of an entry has the
 * time start + floor(k x 1e9 / rate) ns. A rate change opens a new entry
 * that starts at the next insert. The rate is not written into the
 * column's stored parameters: once the column is activated again or the
 * database reopened, the history restarts with SMPL_RATE.
 */
#ifndef SDTS_RATE_H
#define SDTS_RATE_H

#include <stdint.h>

#include "sdts_db.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDTS_E_BADRATE 182017   /* rate not above 0 */
#define SDTS_E_COLKIND 182215   /* the column's kind does not allow this */

/* Sets the sampling rate (samples per second) of the active M column
 * name. 0, or -1 with 182003, 182008, 182202, 182017, 182215, 182217. */
int sdts_set_smpl_rate(sdtsdb_t *db, const char *name, double rate);
int sdts_set_smpl_rate_int(sdtsdb_t *db, const char *name, double rate);

/* Now in nanoseconds since 1970, in whole microseconds. */
uint64_t sdts_get_sys_ts(void);

/* Adds delta ns to the clock start of H column cid, which shifts the time
 * of every sample it holds. 0, or -1 with 182003, 182005, 182215. */
int sdts_adjust_ts(sdtsdb_t *db, int32_t cid, int64_t delta);
int sdts_adjust_ts_int(sdtsdb_t *db, int32_t cid, int64_t delta);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_RATE_H */
