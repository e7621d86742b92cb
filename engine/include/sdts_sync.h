/*
 * sdts_sync.h - synchronisation of a time-series database to storage.
 *
 * The engine has no timer: samples of tracked columns (WR_DATA=Y) reach
 * the data files, or the DB_IF back end, only when the caller runs
 * sdts_sync_db. Each call writes at most 11 intervals per column kind
 * that began at least SYNC_LAG seconds ago; mode 2 (shutdown, also run by
 * sdts_close_db) writes everything held, current intervals included.
 *
 * Errors: 182003 not a database handle; 82012 tracked columns without
 * file storage or back end; 182230 samples overwritten in a column's
 * memory ring before they were written (SAVE_COUNT too small); 182221 a
 * single sample larger than SYNC_WRBSZ (an interval larger than it is
 * written in several parts); 82004 an M column's rate
 * history no longer holds the entry of its samples; 1 memory; the data
 * file writer's errors. After 182230, 182221 and 82004 everything else
 * was written; what could not be is counted lost. A failed write leaves
 * its intervals for the next call.
 */
#ifndef SDTS_SYNC_H
#define SDTS_SYNC_H

#include <stdint.h>

#include "sdts_db.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDTS_SYNC_SHUTDOWN 2

/* 0, or -1 with the error saved. arg goes to the back end only. */
int sdts_sync_db(sdtsdb_t *db, int mode, void *arg);
int sdts_sync_db_int(sdtsdb_t *db, int mode, void *arg);

/* How far column cid is in the data files, where a crash of the process
 * cannot take it: 1 with *since_ns the start of the oldest interval that
 * holds a sample not yet written (every sample of an earlier time is
 * written and flushed); 0 when every sample the column took is written
 * (*since_ns untouched); 2 when the column is not tracked (WR_DATA=N, a
 * database in memory or with a DB_IF back end): none of its samples is
 * ever written here. -1 with 182003 or 182005. */
int sdts_get_col_unwritten(sdtsdb_t *db, int32_t cid, uint64_t *since_ns);

/* How many new synchronisation slots column cid can open now: 1 with
 * *room, 2 when the column is not tracked (nothing limits it). Each slot
 * holds samples of one interval (and, for M, of one rate-history entry)
 * until they are written: a source that starts a run opens at least one,
 * and a run starting where *room is 0 would have its first insert refused
 * (182222). -1 with 182003 or 182005. */
int sdts_get_col_sync_room(sdtsdb_t *db, int32_t cid, int32_t *room);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_SYNC_H */
