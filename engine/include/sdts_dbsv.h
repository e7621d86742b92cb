/*
 * sdts_dbsv.h - the database service "dbsv": lets remote programs read and
 * write one open time-series database over the engine's service protocol,
 * and the password-file tool shared by every engine service.
 *
 * Lifecycle: stopped --sdts_dbsv_start(db, par)--> listening (one session
 * per client connection) --sdts_dbsv_stop--> stopped. The database must
 * stay open while the service runs; the service never opens or closes it.
 */
#ifndef SDTS_DBSV_H
#define SDTS_DBSV_H

#include "eci_svdefs.h"
#include "sdts_db.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDTS_DBSV_E_START 192401 /* "[DBCS] Failed to start database server." */

/* Starts the service on db with the framework's parameter string (KEY=VALUE
 * pairs each ended by ";", may be empty); the service handle, or null with
 * the error saved for sd_get_err. */
void *sdts_dbsv_start(sdtsdb_t *db, const char *par);
/* Stops the service started by sdts_dbsv_start; 0, or -1. Returns once
 * every session has ended (a request in progress is waited for), so the
 * database may be closed right after. */
int sdts_dbsv_stop(void *handle);

/* Writes user's line into the password file of service svid (1 to 4): the
 * given path when not empty, else the service's own file under its home.
 * Starts and ends the engine around the write: call it while the engine is
 * not started. 0, or 1 after printing "error no entry password file". */
int eci_sv_tools_mkpass(int svid, const char *user, const char *password, const char *path);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_DBSV_H */
