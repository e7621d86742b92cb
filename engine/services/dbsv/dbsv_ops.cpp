/*
 * The database service's operations outside cursors: database and column
 * information, column lookup, inserts, range and latest-value reads and
 * sampling rates. Each checks its payload field by field before it uses a
 * count or length from it; a short or oversized payload is "Bad request."
 *
 * Request payloads (after the 8-byte frame header):
 *
 *   DGCO  name: key-size bytes with a fixed key size, else 1 to 255 bytes
 *   DINS  BE32 column, BE64 time, BE32 count n, data (n samples for H and
 *         M columns, n bytes for variable L columns, one value for fixed L)
 *   DGCD  BE32 column, BE64 start, BE64 end, BE32 buffer size b (24 bytes)
 *   DGCL  BE32 column, BE32 buffer size b (8 bytes)
 *   DSSR  BE64 rate (double bits), then the name as for DGCO
 *   DGCI  BE32 column (4 bytes)
 *
 * Reply payloads:
 *
 *   DGDI idsz  BE32 key size
 *   DGDI       text parameters, text path, 18 x BE32, BE64 synchronisations,
 *              per column: BE32 column, BE32 key size, text name, column
 *              information block (dbsv_wire.cpp)
 *   DGCO       BE32 column, text name, BE32 ctype, BE32 dsz
 *   DINS       BE32 result of the insert (-1 on failure)
 *   DGCD       BE32 samples, BE64 time out, b bytes (zero where unread)
 *   DGCL       BE32 result, BE64 time, b bytes (zero where unread)
 *   DGCI       BE32 key size, text name, column information block
 */
#include <stdio.h>
#include <string.h>

#include "dbsv_int.h"
#include "eci_error.h"
#include "eci_log.h"
#include "sdts_db_int.h"
#include "sdts_get.h"
#include "sdts_ins.h"
#include "sdts_rate.h"
#include "sv_columns.h"

using namespace dbsv;

namespace {

/* A column's number by its name, under the services' column lock: replication
 * in the same process may be creating a column, which can replace the name
 * index this search reads (sv_columns.h). */
int32_t col_by_name(sdtsdb_t *db, const char *name)
{
    pthread_mutex_lock(&eci_sv_col_lock);
    const int32_t cid = sdts_get_col_int(db, name);
    pthread_mutex_unlock(&eci_sv_col_lock);
    return cid;
}

/* Reads a column name of n bytes into name (NUL ended); false with the
 * bad-request detail written. */
bool read_name(ecisvreq_t *req, const char *cmd, Rd &rd, size_t n, char *name)
{
    int32_t ks = key_size(db_of(req));
    if (ks > 0 && n != (size_t)ks) {
        char what[96];
        snprintf(what, sizeof what, "request param is invalid (req idsz=%d, db idsz)", (int)n);
        bad(req, cmd, what);
        return false;
    }
    if (ks <= 0 && n > DBSV_MAX_NAME) {
        bad(req, cmd, "column name longer than 255 bytes");
        return false;
    }
    const uint8_t *p = rd.bytes(n);
    if (p == nullptr) return false;
    memset(name, 0, DBSV_MAX_NAME + 2);
    memcpy(name, p, n);
    return true;
}

/* A buffer size asked by the client must leave room for the head within
 * the framework's data limit. */
bool buffer_ok(ecisvreq_t *req, const char *cmd, uint32_t b)
{
    uint64_t total = (uint64_t)b + 12 + ECI_CS_HDR_SIZE;
    if (total <= (uint64_t)req->cfg->max_data_size) return true;
    bad(req, cmd, "buffer size above max_data_size");
    return false;
}

}  // namespace

extern "C" {

int eci_dbsv_db_get_db_idsz(ecisvses_t *ses, ecisvreq_t *req)
{
    if (!begin(req, 4)) return ECI_SVRES_INTERNAL;
    Wr w{*ses_of(req)->out};
    w.u32((uint32_t)key_size(db_of(req)));
    return send_ok(ses, req, "Db information.");
}

int eci_dbsv_db_get_db_info(ecisvses_t *ses, ecisvreq_t *req)
{
    sdtsdb_t *db = db_of(req);
    sdtsdbinfo_t *in = sdts_get_db_info_int(db);
    if (in == nullptr) return ng(ses, "[DBCS][DGDI]do not get db information", ECI_SVRES_DB_OPERATION);
    int rc = ECI_SVRES_INTERNAL;
    if (begin(req, 4096)) {
        Wr w{*ses_of(req)->out};
        w.text(in->par, in->par != nullptr ? strlen(in->par) : 0);
        w.text(in->path, in->path != nullptr ? strlen(in->path) : 0);
        const int32_t head[] = {in->key_size, in->col_cnt, in->wrbsz, 0, 0, 0,
                                in->tracked[0], in->tracked[1], in->tracked[2],
                                in->sync_period[0], in->sync_period[1], in->sync_period[2],
                                in->sync_lag[0], in->sync_lag[1], in->sync_lag[2],
                                in->file_storage[0], in->file_storage[1], in->file_storage[2]};
        for (int32_t x : head) w.u32((uint32_t)x);
        w.u64(in->sync_count);
        rc = 0;
        for (int32_t i = 0; i < in->col_cnt && rc == 0; i++) {
            const sdtscolinfo_t *ci = in->cols[i];
            int32_t cid = col_by_name(db, (const char *)ci->column);
            if (cid < 0) {
                rc = -1;
                break;
            }
            w.u32((uint32_t)cid);
            w.u32((uint32_t)in->key_size);
            w.text(ci->column, key_len(db, ci->column));
            put_colinfo(w, ci);
        }
        if (rc == 0) {
            rc = ses_of(req)->out->size() > (size_t)req->cfg->max_data_size ? ECI_SVRES_INTERNAL
                                                                              : send_ok(ses, req, "Db information get.");
        } else {
            rc = ng(ses, "[DBCS][DGDI]do not find column", ECI_SVRES_DB_OPERATION);
        }
    }
    sdts_free_db_info(in);
    return rc;
}

int eci_dbsv_col_get_col(ecisvses_t *ses, ecisvreq_t *req)
{
    Rd rd{};
    int rc = 0;
    if (!payload(req, &rd, &rc)) return rc;
    char name[DBSV_MAX_NAME + 2];
    if (!read_name(req, "DGCO", rd, rd.n, name)) return ECI_SVRES_BAD_REQUEST;
    sdtsdb_t *db = db_of(req);
    int32_t cid = col_by_name(db, name);
    if (cid < 0) return ng(ses, "[DBCS][DGCO]do not find column", ECI_SVRES_DB_OPERATION);
    sdtscolinfo_t ci;
    memset(&ci, 0, sizeof ci);
    if (sdts_get_col_simp_info_int(db, cid, &ci) != 0)
        return ng(ses, "[DBCS][DGCO]do not get column", ECI_SVRES_DB_OPERATION);
    if (!begin(req, 16 + DBSV_MAX_NAME + 1)) return ECI_SVRES_INTERNAL;
    Wr w{*ses_of(req)->out};
    w.u32((uint32_t)cid);
    w.text(name, key_len(db, name));
    w.u32((uint32_t)ci.ctype);
    w.u32((uint32_t)ci.dsz);
    return send_ok(ses, req, "Column get.");
}

int eci_dbsv_ins_insert(ecisvses_t *ses, ecisvreq_t *req)
{
    Rd rd{};
    int rc = 0;
    if (!payload(req, &rd, &rc)) return rc;
    int32_t cid = (int32_t)rd.u32();
    uint64_t ts = rd.u64();
    int32_t n = (int32_t)rd.u32();
    if (!rd.ok || n < 0) return bad(req, "DINS", "short payload");
    sdtsdb_t *db = db_of(req);
    int32_t result = -1;
    sdtscol_t *col = sdts_get_icol(db, cid);
    if (col != nullptr) {
        /* The bytes the insert will read, in 64 bits: never past the frame. */
        uint64_t need;
        switch (col->kind) {
        case SDTS_CT_LV: need = (uint64_t)n; break;
        case SDTS_CT_LF: need = col->dsize; break;
        default: need = (uint64_t)n * col->dsize; break;
        }
        if (need > rd.n) return bad(req, "DINS", "data shorter than count x value size");
        result = sdts_insert_int(db, cid, ts, rd.p, n);
    }
    if (!begin(req, 4)) return ECI_SVRES_INTERNAL;
    Wr w{*ses_of(req)->out};
    w.u32((uint32_t)(result < 0 ? -1 : result));
    if (result < 0) return send_frame(ses, req, 0, DBSV_CODE_NG, eci_error_code(), "[DBCS][DINS]do not insert data");
    return send_ok(ses, req, "Db Insert.");
}

int eci_dbsv_get_col_dat(ecisvses_t *ses, ecisvreq_t *req)
{
    Rd rd{};
    int rc = 0;
    if (!payload(req, &rd, &rc)) return rc;
    if (rd.n != 24) return bad(req, "DGCD", "payload is not 24 bytes");
    int32_t cid = (int32_t)rd.u32();
    uint64_t st = rd.u64();
    uint64_t et = rd.u64();
    uint32_t b = rd.u32();
    if (!buffer_ok(req, "DGCD", b)) return ECI_SVRES_BAD_REQUEST;
    Buf &v = *ses_of(req)->out;
    v.clear();
    v.reset_fail();
    if (!v.resize(ECI_CS_HDR_SIZE + 12 + (size_t)b)) { /* zero-filled: the unread tail sends nothing stale */
        eci_error_set(__FILE__, __LINE__, 1, 0, "[DBCS][DGCD]allocate error", nullptr, 0);
        return ECI_SVRES_INTERNAL;
    }
    uint64_t tout = 0;
    int32_t got = sdts_get_col_dat_int(db_of(req), cid, st, et, v.data() + ECI_CS_HDR_SIZE + 12, (int32_t)b, &tout);
    if (got < 0) return ng(ses, "[DBCS][DGCD]do not get column data", 0);
    Buf head;
    Wr w{head};
    w.u32((uint32_t)got);
    w.u64(tout);
    memcpy(v.data() + ECI_CS_HDR_SIZE, head.data(), 12);
    return send_ok(ses, req, "Column data is getted.");
}

int eci_dbsv_get_col_lval(ecisvses_t *ses, ecisvreq_t *req)
{
    Rd rd{};
    int rc = 0;
    if (!payload(req, &rd, &rc)) return rc;
    if (rd.n != 8) return bad(req, "DGCL", "payload is not 8 bytes");
    int32_t cid = (int32_t)rd.u32();
    uint32_t b = rd.u32();
    if (!buffer_ok(req, "DGCL", b)) return ECI_SVRES_BAD_REQUEST;
    Buf &v = *ses_of(req)->out;
    v.clear();
    v.reset_fail();
    if (!v.resize(ECI_CS_HDR_SIZE + 12 + (size_t)b)) {
        eci_error_set(__FILE__, __LINE__, 1, 0, "[DBCS][DGCL]allocate error", nullptr, 0);
        return ECI_SVRES_INTERNAL;
    }
    uint64_t ts = 0;
    int32_t got = sdts_get_col_lval_int(db_of(req), cid, &ts, v.data() + ECI_CS_HDR_SIZE + 12, (int32_t)b);
    if (got < 0) return ng(ses, "[DBCS][DGCL]do not get column latest value", 0);
    Buf head;
    Wr w{head};
    w.u32((uint32_t)got);
    w.u64(ts);
    memcpy(v.data() + ECI_CS_HDR_SIZE, head.data(), 12);
    return send_ok(ses, req, "Latest Column value is getted.");
}

int eci_dbsv_setts_smpl_rate(ecisvses_t *ses, ecisvreq_t *req)
{
    Rd rd{};
    int rc = 0;
    if (!payload(req, &rd, &rc)) return rc;
    uint64_t bits = rd.u64();
    if (!rd.ok) return bad(req, "DSSR", "short payload");
    double rate;
    memcpy(&rate, &bits, 8);
    char name[DBSV_MAX_NAME + 2];
    if (!read_name(req, "DSSR", rd, rd.n, name)) return ECI_SVRES_BAD_REQUEST;
    pthread_mutex_lock(&eci_sv_col_lock);
    const int set = sdts_set_smpl_rate_int(db_of(req), name, rate);
    pthread_mutex_unlock(&eci_sv_col_lock);
    if (set != 0)
        return ng(ses, "[DBCS][DSSR]do not set sampling rate", ECI_SVRES_DB_OPERATION);
    return eci_sv_ccs_reply_message(ses, 1, 200, "Set sampling rate.");
}

int eci_dbsv_col_get_col_info(ecisvses_t *ses, ecisvreq_t *req)
{
    Rd rd{};
    int rc = 0;
    if (!payload(req, &rd, &rc)) return rc;
    if (rd.n != 4) return bad(req, "DGCI", "payload is not 4 bytes");
    int32_t cid = (int32_t)rd.u32();
    sdtsdb_t *db = db_of(req);
    sdtscol_t *col = sdts_get_icol(db, cid);
    sdtscolinfo_t *ci = col != nullptr ? sdts_get_col_info_int(db, col, 1) : nullptr;
    if (ci == nullptr) return ng(ses, "[DBCS][DGCI]do not get column information", ECI_SVRES_DB_OPERATION);
    rc = ECI_SVRES_INTERNAL;
    if (begin(req, 1024)) {
        Wr w{*ses_of(req)->out};
        w.u32((uint32_t)key_size(db));
        w.text(ci->column, key_len(db, ci->column));
        put_colinfo(w, ci);
        rc = send_ok(ses, req, "Column information");
    }
    sdts_free_col_info(ci);
    return rc;
}

}  // extern "C"
