/*
 * Internals of column replication: the replication record of a client or
 * a service session, the database information both sides compare, and the
 * master and slave parts that pack and apply column data.
 *
 * Order of a service session (bits of ecirep_t.order; every other request
 * ends the session with "Bad request."):
 *
 *   new --RMDI [rep_reply_req]--> 0x01 --RMCI--> 0x03 --RMCD--> 0x07 --RMCD--> ...
 *   new --RSDI [rep_reply_req]--> 0x10 --RSCI--> 0x30 --RSCD--> 0x70 --RSCD--> ...
 *
 * A bit is set only once its reply was sent. A session pulls (RM..) or is
 * pushed to (RS..), never both: a master part and a slave part never live
 * in one record.
 *
 * Client: created --[eci_cl_connect: rep_cl_alloc]--> connected
 *   --[rep_cl_start: RSDI, RSCI (master) or RMDI, RMCI (slave)]--> set up
 *   --[rep_cl_loop: RSCD or RMCD every INTERVAL ms]--> ... ; a reconnection
 * makes a new record (rep_cl_alloc again), so it starts over like a new
 * session: the first batch carries the newest sample only.
 *
 * Column data frame (data type 2): sections, each a header and its data.
 * Numbers of the header are big-endian; the data is the engine's own.
 *
 *   OFFSET  SIZE  FIELD
 *   0       1     section flag 0x53 ("S")
 *   1       1     kind: 1 one sample with its time and rate, 10 a block
 *   2       4     master column index
 *   6       4     data length n (0 or below: no data, the section is skipped)
 *   10      4     sample count
 *   14      8     absolute position of the section's last sample
 *   22      n     data
 *
 *   kind 1:  BE64 time (ns), BE64 rate (IEEE-754 bits of a double), the
 *            value (value size bytes); n = value size + 16, count 1
 *   kind 10: H and M: count values of value size bytes;
 *            L fixed: count x {u64 time, value};
 *            L variable: count x {u64 time, u16 length, length bytes}
 *            (machine byte order, as the column's memory ring copies them)
 *
 * Column information frame (data type 1): per master column its parameter
 * string and a NUL. Database information frame (data type 1): the
 * database parameter string and its NUL.
 */
#ifndef CORVANTA_REP_INT_H
#define CORVANTA_REP_INT_H

#include <stdint.h>

#include "eci_cl.h"
#include "eci_csdbuf.h"
#include "eci_pkval.h"
#include "eci_sv.h"
#include "sdts_col_int.h"
#include "sdts_rep.h"

extern "C" {

#define REP_SIDE_SERVICE 0
#define REP_SIDE_CLIENT 1
#define REP_MODE_MASTER 1 /* the client is the master */
#define REP_MODE_SLAVE 2  /* the client is the slave */

/* Order bits of a service session. */
#define REP_DONE_RMDI 0x01u
#define REP_DONE_RMCI 0x02u
#define REP_DONE_RMCD 0x04u
#define REP_DONE_RSDI 0x10u
#define REP_DONE_RSCI 0x20u
#define REP_DONE_RSCD 0x40u

#define REP_MAX_COLS 1000
#define REP_COLPAR_MAX 512
#define REP_SEC_HDR 22
#define REP_SEC_FLAG 0x53
#define REP_SEC_ONE 1
#define REP_SEC_BLOCK 10

/* Error codes. */
#define REP_E_MEMORY 1
#define REP_E_REQUEST 92402
#define REP_E_NO_DBINFO 92403
#define REP_E_COLINFO 92404
#define REP_E_ORDER 92405
#define REP_E_DBPAR 92406
#define REP_E_COLTYPE_PAR 92407
#define REP_E_NO_COL 192413
#define REP_E_DB_RULE 192414
#define REP_E_COL_INACTIVE 192415
#define REP_E_COL_KIND 192416
#define REP_E_COL_SIZE 192418
#define REP_E_LOCAL_INACTIVE 192419
#define REP_E_MODE 192411
#define REP_E_COLS 192420
#define REP_E_DATA_SIZE 400204
#define REP_E_REPLY 400207
#define REP_E_DATA 400209

typedef struct ecirepdbi {
    sdtsdb_t *db;      /* the local database; null for a peer's */
    char *par;         /* own copy of the parameter string */
    ecipkval_t *kv;    /* par parsed */
    int32_t spec_id;   /* COL_SPEC_ID begins with "Y" */
    int32_t key_size;  /* COL_KEY_ID_SIZE, 0 when absent */
} ecirepdbi_t;

typedef struct ecirepmcol {
    int32_t cid;       /* in the master database */
    sdtscol_t *icol;
    uint64_t end;      /* absolute position of the newest sample packed */
    uint64_t start;    /* of the batch being packed */
    int64_t dsz;       /* data bytes of the batch being packed */
    uint64_t sent;     /* samples packed so far, 0 = nothing yet */
    uint64_t clock;    /* H: the clock start of the samples packed; another
                        * start means the column's ring restarted */
} ecirepmcol_t;

typedef struct ecirepmst {
    int32_t side;
    int32_t count;
    uint64_t batches;
    ecirepdbi_t *dbi;  /* the local database's, not owned */
    ecirepmcol_t *cols;
    char **names;      /* count names */
} ecirepmst_t;

typedef struct ecirepscol {
    sdtscol_t *icol;   /* the local column */
    int32_t cid;       /* local column index */
    int32_t mcid;      /* the master's column index (COL_CID) */
} ecirepscol_t;

typedef struct ecirepslv {
    int32_t side;
    int32_t count;
    ecirepdbi_t *dbi;  /* the local database's, not owned */
    ecirepscol_t *cols;
    int32_t matched;   /* entries filled by eci_rep_get_slave_coli */
    char **names;      /* client side only, else null */
} ecirepslv_t;

typedef struct ecirep {
    int32_t side;      /* REP_SIDE_ */
    int32_t mode;      /* REP_MODE_, 0 for a new service session */
    ecirepdbi_t *local;
    ecirepdbi_t *remote;
    ecirepmst_t *mst;
    ecirepslv_t *slv;
    uint32_t order;    /* REP_DONE_ bits of a service session */
    int32_t interval;  /* client: ms between batches */
    int32_t compress;  /* client: 1 compresses column data */
} ecirep_t;

/* How a column name reads under a database's column id rule. */
#define REP_RULE_TEXT 0  /* the name itself */
#define REP_RULE_INDEX 1 /* COL_SPEC_ID: a decimal column index */
#define REP_RULE_KEY 2   /* COL_KEY_ID_SIZE: hexadecimal text of the binary key */
typedef struct ecirepkey {
    int32_t rule;
    int32_t index;      /* REP_RULE_INDEX; also the key bytes the engine takes */
    uint8_t key[256];   /* REP_RULE_KEY: key size bytes */
} ecirepkey_t;

/* Reads name under dbi's rule into k; -1 when a binary key's text is not
 * exactly 2 x COL_KEY_ID_SIZE hexadecimal digits (k->rule is set). */
int eci_rep_name_key(const ecirepdbi_t *dbi, const char *name, ecirepkey_t *k);
/* The name the engine's column calls take for k. */
const char *eci_rep_key_name(const ecirepkey_t *k, const char *name);
/* 1 with *cid when the column exists in dbi's database, else 0. */
int eci_rep_find_col(const ecirepdbi_t *dbi, const ecirepkey_t *k, const char *name, int32_t *cid);

/* "REPCL" for a client, "REPSV" for a service session. */
const char *eci_rep_tag(int side);
/* n zeroed bytes, or null with error 1 and text (which takes the tag). */
void *eci_rep_zalloc(size_t n, int side, const char *text);

ecirep_t *eci_rep_create(sdtsdb_t *db, int mode, int side);
void eci_rep_destroy(ecirep_t *rep);
ecirepdbi_t *eci_rep_get_local_dbi(sdtsdb_t *db, int side);
/* par must be a NUL-ended text. */
ecirepdbi_t *eci_rep_get_remote_dbi(const char *par, int side);
void eci_rep_free_dbi(ecirepdbi_t *dbi);
/* 0 when both follow the same column id rule, else 1004 (192414). */
int eci_rep_check_slave_db(const ecirepdbi_t *local, const ecirepdbi_t *remote, int side);

/* The names of text (len bytes): side 1 the COLS value split at commas,
 * side 0 NUL-ended names; blanks and tabs around names dropped, empty
 * names skipped, at most count. The number of names (the array in *out,
 * count slots), or -1. */
int eci_rep_set_col_name_arr(const char *text, int len, int count, int side, char ***out);
void eci_rep_free_names(char **names, int count);

ecirepmst_t *eci_rep_create_master(ecirepdbi_t *dbi, int count, const char *names, int len, int side);
/* 0, 1002 (a column not found) or 4. */
int eci_rep_create_master_coli(ecirepmst_t *m, ecicsdbuf_t *buf);
/* 0 or 4; a frame of 8 bytes holds no section. */
int eci_rep_create_master_dat(ecirepmst_t *m, ecicsdbuf_t *buf, int compress);
void eci_rep_destroy_master(ecirepmst_t *m);

ecirepslv_t *eci_rep_create_slave(ecirepdbi_t *dbi, int count, const char *names, int len, int side);
/* 0, 4, 1003 or 1005. */
int eci_rep_get_slave_coli(ecirepslv_t *s, const char *strs, int len);
/* 0, 4 or 1003. The whole frame is checked before anything is inserted. */
int eci_rep_insert_slave(ecirepslv_t *s, const char *data, int len);
void eci_rep_destroy_slave(ecirepslv_t *s);

/* The client definition's callbacks (rep_cl.cpp). */
void *rep_cl_alloc(ecicl_t *cl, void *arg);
int rep_cl_start(ecicl_t *cl);
int rep_cl_loop(ecicl_t *cl);
void rep_cl_stop(ecicl_t *cl);
void rep_cl_free(void *obj);

/* The NUL-ended strings of a received frame: their number (*empty set
 * when one is empty), or -1 when the last one does not end inside it. */
int eci_rep_count_strings(const char *data, int len, int *empty);

}  // extern "C"

#endif /* CORVANTA_REP_INT_H */
