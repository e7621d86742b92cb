/*
 * sdts_rep.h - column replication "rep": copies the samples of chosen
 * columns of one open time-series database (the master) into the same
 * columns of another (the slave), batch after batch, over the engine's
 * service protocol.
 *
 * One side runs the service on its database (sdts_repsv_start); the other
 * runs a client on its own database (sdts_repcl_create) that connects to
 * it. The client's MODE picks the direction: "M..." pushes the client's
 * columns to the service (the service is the slave), anything else pulls
 * the service's columns (the service is the master).
 *
 * Client connect string, beside the framework's keys (eci_cl.h):
 *
 *   MODE=M|S            required; first letter M or m: the client is the master
 *   COLS=a,b,...        required; the replicated columns (blanks around names dropped)
 *   INTERVAL=ms         between data batches; 1000 when absent or not a number
 *   COMPRESS=Y          first letter Y or y: column data frames are compressed
 *
 * Lifecycle: the database must stay open while a service or a client runs
 * on it; neither opens nor closes it.
 */
#ifndef SDTS_REP_H
#define SDTS_REP_H

#include "sdts_db.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDTS_REP_E_START 192401 /* "[%s] not found db desc." */

/* Starts the service on db with the framework's parameter string (may be
 * empty); the server handle, or null with the error saved. */
void *sdts_repsv_start(sdtsdb_t *db, const char *par);
/* Stops it; 0, or -1. Returns once every session has ended, so the
 * database may be closed right after. */
int sdts_repsv_stop(void *server);

/* Connects, runs the set-up exchange and starts the client thread; the
 * client handle, or null with the error saved. */
void *sdts_repcl_create(sdtsdb_t *db, const char *connect);
/* Stops the client thread (it can no longer be restarted). Returns once
 * the thread has ended, also when it was waiting for its next batch or a
 * reply, so the database may be closed right after. */
void sdts_repcl_stop(void *client);
/* Stops the client when it runs, then frees it; the same holds. */
void sdts_repcl_dispose(void *client);
/* 1 while the client thread runs, else 0; *err (may be null) the error
 * that ended it. */
int sdts_repcl_is_alive(void *client, int *err);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_REP_H */
