/*
 * Internals of the database service: its configuration, the per-session
 * record with its cursor slots, and the operations behind the 13 commands.
 *
 * Cursor slot states (per session):
 *
 *   free --DOPN/DOPE takes it (in-use flag 1)--> reserved
 *   reserved --open ok--> open --DOPN/DOPE/DMOV/DEXT reply--> open (also
 *                                 after its end flag)
 *   reserved --open fails--> free
 *   open --fetch/extend/read fails--> reset (in use, no cursor) --DCLS--> free
 *   any --DCLS or session end--> free
 */
#ifndef CORVANTA_DBSV_INT_H
#define CORVANTA_DBSV_INT_H

#include <stdint.h>

#include <stdlib.h>
#include <string.h>

#include "eci_mem.h"
#include "eci_sv.h"
#include "sdts_col_int.h"
#include "sdts_cur.h"
#include "sdts_dbsv.h"
#include "sv_wire.h"

extern "C" {

#define DBSV_MAX_CURSOR 8
#define DBSV_DEF_REC_CNT 1000
#define DBSV_MAX_NAME 255
#define DBSV_CODE_NG 581
#define DBSV_CODE_CUR_MAX 582

typedef struct ecidbsvcfg {
    uint8_t max_cur;      /* MAX_CURSOR, 1 to 8 */
    uint32_t max_rec_cnt; /* MAX_REC_CNT, at least 1 */
} ecidbsvcfg_t;

typedef struct ecidbsvcur {
    uint8_t no;               /* slot number; the client's cursor number is no + 1 */
    sdtscur_t *cur;           /* null while no cursor is open */
    uint32_t sent;            /* records sent since the last open or extend */
    uint8_t kind;             /* 1 DOPN, 2 DOPE */
    int32_t *cols;
    int32_t ncol;
    uint64_t st, et, intv;
    uint32_t flags;
    sdtscuropt_t *opts;       /* DOPE; texts owned */
    int32_t nopt;
    sdtscurval_t *vals;       /* ncol with an interval, else 1 */
    sdtscol_t **icols;        /* per column: sizes the replies */
    /* Read-ahead (plain DOPN cursors only, see dbsv_cur.cpp): the next
     * reply's payload, filled after a reply went out and sent as it is by
     * the next DMOV. */
    uint8_t ahead_state;      /* DBSV_AHEAD_ */
    uint32_t ahead_records;   /* records in ahead */
    int32_t ahead_code;       /* engine error of a failed read-ahead */
    const char *ahead_fail;   /* its reply text format ("%s": the command) */
    svwire::Buf *ahead;       /* made on first use */
} ecidbsvcur_t;

#define DBSV_AHEAD_NONE 0
#define DBSV_AHEAD_READY 1     /* ahead holds the next reply */
#define DBSV_AHEAD_FAILED 2    /* the fetch failed: the next DMOV answers ahead_fail */
#define DBSV_AHEAD_INTERNAL 3  /* the reply could not be built: the next DMOV ends the session */

namespace dbsv {
using svwire::Buf;
using svwire::Rd;
using svwire::Wr;
}  // namespace dbsv

typedef struct ecidbsvses {
    sdtsdb_t **ctx;           /* the server context: the database handle */
    uint8_t cur_no;           /* set by the request check of DMOV/DEXT/DCLS/DGCS */
    ecidbsvcur_t *curs;
    int32_t *used;
    uint8_t ncur;
    const ecidbsvcfg_t *cfg;
    dbsv::Buf *out;           /* the reply payload under construction */
} ecidbsvses_t;

int eci_dbsv_cur_alloc_db_cur(ecidbsvses_t *s, int n);
void eci_dbsv_cur_reset_db_cur(ecidbsvcur_t *c);
void eci_dbsv_cur_free_db_cur(ecidbsvses_t *s);
int eci_dbsv_cur_check(ecidbsvses_t *s, ecisvreq_t *req);

int eci_dbsv_db_get_db_idsz(ecisvses_t *ses, ecisvreq_t *req);
int eci_dbsv_db_get_db_info(ecisvses_t *ses, ecisvreq_t *req);
int eci_dbsv_col_get_col(ecisvses_t *ses, ecisvreq_t *req);
int eci_dbsv_ins_insert(ecisvses_t *ses, ecisvreq_t *req);
int eci_dbsv_cur_open(ecisvses_t *ses, ecisvreq_t *req);
int eci_dbsv_cur_open_ex(ecisvses_t *ses, ecisvreq_t *req);
int eci_dbsv_cur_fetch(ecisvses_t *ses, ecisvreq_t *req);
int eci_dbsv_cur_extend(ecisvses_t *ses, ecisvreq_t *req);
int eci_dbsv_cur_close(ecisvses_t *ses, ecisvreq_t *req);
int eci_dbsv_get_col_dat(ecisvses_t *ses, ecisvreq_t *req);
int eci_dbsv_get_col_lval(ecisvses_t *ses, ecisvreq_t *req);
int eci_dbsv_setts_smpl_rate(ecisvses_t *ses, ecisvreq_t *req);
int eci_dbsv_cur_get_cur_stat(ecisvses_t *ses, ecisvreq_t *req);
int eci_dbsv_col_get_col_info(ecisvses_t *ses, ecisvreq_t *req);

}  // extern "C"

/* ---- payload helpers (dbsv_wire.cpp) ---------------------------------- */

namespace dbsv {

/* The session record of a request. */
inline ecidbsvses_t *ses_of(ecisvreq_t *req) { return (ecidbsvses_t *)req->data; }
inline sdtsdb_t *db_of(ecisvreq_t *req) { return *ses_of(req)->ctx; }

/* The request's data frame; false (session result 4 in rc) when malformed. */
bool payload(ecisvreq_t *req, Rd *rd, int *rc);
/* A refused payload: "Bad request." with detail, result 7. */
int bad(ecisvreq_t *req, const char *cmd, const char *what);
/* "-NG" 581 with the engine error and text; returns result. */
int ng(ecisvses_t *ses, const char *text, int result);
/* Starts the reply payload of the session (8 bytes reserved for the
 * frame header); refuses a reply larger than the framework's data limit. */
bool begin(ecisvreq_t *req, uint64_t reserve);
/* The same in another area (a cursor's read-ahead). */
bool begin_in(ecisvreq_t *req, Buf &v, uint64_t reserve);
/* Sends the payload as a data frame of type 3 under "*OK" 200. */
int send_ok(ecisvses_t *ses, ecisvreq_t *req, const char *text);
/* As send_ok with any reply line fields. */
int send_frame(ecisvses_t *ses, ecisvreq_t *req, int ok, int code, int count, const char *text);
/* The value bytes a column's sample may take: its size, or its variable
 * maximum. */
int32_t value_size(const sdtscol_t *col);
/* Column information block. */
void put_colinfo(Wr &w, const sdtscolinfo_t *ci);
/* Statistics blocks of DOPE records and of DGCS. */
void put_stat_block(Wr &w, const sdstat_t *st, uint32_t bits, bool aggr);
void put_stat_plain(Wr &w, const sdstat_t *st);
/* The name bytes of a column key: the key size with a fixed size, else
 * the text. */
size_t key_len(sdtsdb_t *db, const void *key);
int32_t key_size(sdtsdb_t *db);

}  // namespace dbsv

#endif /* CORVANTA_DBSV_INT_H */
