/*
 * The slave part of column replication: matches the columns the master
 * describes to local columns (creating missing ones from the master's
 * column parameter string) and inserts the samples of column data frames
 * (section layout in rep_int.h).
 *
 * Everything here reads what a peer sent. A frame is walked twice: first
 * every section is checked against the bytes received and the column it
 * names (flag, lengths, counts, the records of low-rate columns), then,
 * only when the whole frame passed, its samples are inserted. A damaged
 * frame inserts nothing.
 */
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "eci_error.h"
#include "eci_flt.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "eci_str.h"
#include "rep_int.h"
#include "sdts_get_int.h"
#include "sdts_ins.h"
#include "sdts_mm_int.h"
#include "sv_columns.h"

namespace {


uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint64_t be64(const uint8_t *p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }

/* One section as read from the frame. */
struct Sec {
    int kind;
    int32_t mcid;
    int32_t n;               /* data length; 0 or below: no data */
    int32_t count;
    const uint8_t *data;
    const ecirepscol_t *col; /* the entry of mcid */
};

const ecirepscol_t *entry_of(const ecirepslv_t *s, int32_t mcid)
{
    for (int32_t i = 0; i < s->matched; i++)
        if (s->cols[i].mcid == mcid) return &s->cols[i];
    return nullptr;
}

int wrong_size(const char *tag, int64_t a, int64_t b)
{
    eci_error_set(nullptr, 0, REP_E_DATA_SIZE, 0, "[%s] wrong column data size [%d][%d]", nullptr, 0, tag,
                  (int)(a > INT32_MAX ? INT32_MAX : a), (int)(b > INT32_MAX ? INT32_MAX : b));
    return ECI_SVRES_INTERNAL;
}

int wrong_data(const char *fmt, const char *tag, int v)
{
    eci_error_set(nullptr, 0, REP_E_DATA, 0, fmt, nullptr, 0, tag, v);
    return ECI_SVRES_INTERNAL;
}

/* Reads the section at p (left bytes) into sec and checks its header: 0,
 * or 4 with the error set. *taken is the section's size. */
int read_sec(const ecirepslv_t *s, const uint8_t *p, int64_t left, Sec *sec, int64_t *taken, const char *tag)
{
    if (left < REP_SEC_HDR) {
        eci_error_set(nullptr, 0, REP_E_DATA_SIZE, 0, "[%s] wrong column data header size[%d]", nullptr, 0, tag,
                      (int)left);
        return ECI_SVRES_INTERNAL;
    }
    if (p[0] != REP_SEC_FLAG) return wrong_data("[%s] wrong column data. section flag[%d]", tag, p[0]);
    sec->kind = p[1];
    sec->mcid = (int32_t)be32(p + 2);
    sec->n = (int32_t)be32(p + 6);
    sec->count = (int32_t)be32(p + 10);
    sec->data = p + REP_SEC_HDR;
    sec->col = nullptr;
    *taken = REP_SEC_HDR;
    if (sec->n <= 0) return 0;
    if ((int64_t)sec->n >= left - (REP_SEC_HDR - 1)) return wrong_size(tag, sec->n, left);
    *taken += sec->n;
    if ((sec->col = entry_of(s, sec->mcid)) == nullptr)
        return wrong_data("[%s] wrong column data. column id not found[%d]", tag, sec->mcid);
    return 0;
}

/* The records of a low-rate variable-size block: exactly count records
 * of {u64 time, u16 length, length bytes} filling n, each length within
 * what the column takes. */
int check_lv(const Sec &sec, const sdtscol_t *c, const char *tag)
{
    int64_t at = 0;
    for (int32_t k = 0; k < sec.count; k++) {
        if (sec.n - at < SDTS_VREC_HDR) return wrong_size(tag, sec.n, at + SDTS_VREC_HDR);
        uint16_t len;
        memcpy(&len, sec.data + at + 8, sizeof len);
        if (len < 1 || len > c->lv_max) return wrong_data("[%s] wrong column data. value length[%d]", tag, len);
        at += SDTS_VREC_HDR + len;
        if (at > sec.n) return wrong_size(tag, sec.n, at);
    }
    return at == sec.n ? 0 : wrong_size(tag, sec.n, at);
}

/* A section's data against its kind and its column. */
int check_sec(const Sec &sec, const char *tag)
{
    if (sec.n <= 0) return 0;
    const sdtscol_t *c = sec.col->icol;
    const int64_t d = c->dsize;
    if (sec.kind == REP_SEC_ONE) {
        if (c->kind == SDTS_CT_LV) return wrong_data("[%s] wrong column data. section kind[%d]", tag, sec.kind);
        if (sec.count != 1 || sec.n != d + 16) return wrong_size(tag, sec.n, d + 16);
        if (c->kind == SDTS_CT_M) {
            uint64_t bits = be64(sec.data + 8);
            double rate;
            memcpy(&rate, &bits, sizeof rate);
            if (!isfinite(rate) || !(rate > 0)) {
                eci_error_set(nullptr, 0, REP_E_DATA, 0, "[%s] wrong column data. sampling rate[%g]", nullptr, 0, tag,
                              rate);
                return ECI_SVRES_INTERNAL;
            }
        }
        return 0;
    }
    if (sec.kind != REP_SEC_BLOCK) return wrong_data("[%s] wrong column data. section kind[%d]", tag, sec.kind);
    if (sec.count <= 0) return 0;
    switch (c->kind) {
    case SDTS_CT_H:
    case SDTS_CT_M: return (int64_t)sec.count * d == sec.n ? 0 : wrong_size(tag, sec.n, (int64_t)sec.count * d);
    case SDTS_CT_LF:
        return (int64_t)sec.count * (d + 8) == sec.n ? 0 : wrong_size(tag, sec.n, (int64_t)sec.count * (d + 8));
    default: return check_lv(sec, c, tag);
    }
}

/* Inserts one value of a fixed-size column. A column that reads its input
 * wider than it stores gets the value from a zero-padded copy, so the
 * insert never reads past the section. */
int insert_one(sdtsdb_t *db, const sdtscol_t *c, int32_t cid, uint64_t ts, const uint8_t *val, int32_t n)
{
    if (c->kind != SDTS_CT_LV && c->in_size > c->dsize) {
        auto *wide = (uint8_t *)eci_g_memdrv.mem_malloc(c->in_size);
        if (wide == nullptr) {
            eci_error_set(nullptr, 0, REP_E_MEMORY, 0, "[REP] Failed to allocate memory", nullptr, 0);
            return -1;
        }
        memset(wide, 0, c->in_size);
        memcpy(wide, val, c->dsize);
        int rc = sdts_insert_int(db, cid, ts, wide, 1);
        eci_g_memdrv.mem_free(wide);
        return rc;
    }
    return sdts_insert_int(db, cid, ts, val, n);
}

int insert_failed(const char *tag)
{
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[%s] error sdts_insert_int[%d]", tag, eci_error_last_code());
    return ECI_SVRES_DB_OPERATION;
}

/* Inserts a checked section. */
int apply_sec(sdtsdb_t *db, const Sec &sec, const char *tag)
{
    if (sec.n <= 0 || (sec.kind == REP_SEC_BLOCK && sec.count <= 0)) return 0;
    sdtscol_t *c = sec.col->icol;
    const int32_t cid = sec.col->cid;
    const int64_t d = c->dsize;
    if (sec.kind == REP_SEC_ONE) {
        uint64_t ts = be64(sec.data);
        uint64_t bits = be64(sec.data + 8);
        double rate;
        memcpy(&rate, &bits, sizeof rate);
        if (c->kind == SDTS_CT_M) {
            const sdtsmment_t *nw = sdts_newest_mm(c->mm);
            if ((nw == nullptr || eci_flt_cmp_double(nw->rate, rate) != 0) && sdts_set_mm_smpl(c, c->mm, rate) != 0)
                return insert_failed(tag);
        }
        return insert_one(db, c, cid, ts, sec.data + 16, 1) < 0 ? insert_failed(tag) : 0;
    }
    const uint8_t *p = sec.data;
    switch (c->kind) {
    case SDTS_CT_H:
    case SDTS_CT_M:
        if (c->in_size > c->dsize) {
            for (int32_t k = 0; k < sec.count; k++)
                if (insert_one(db, c, cid, 0, p + k * d, 1) < 0) return insert_failed(tag);
            return 0;
        }
        return sdts_insert_int(db, cid, 0, p, sec.count) < 0 ? insert_failed(tag) : 0;
    case SDTS_CT_LF:
        for (int32_t k = 0; k < sec.count; k++, p += d + 8) {
            uint64_t ts;
            memcpy(&ts, p, sizeof ts);
            if (insert_one(db, c, cid, ts, p + 8, 1) < 0) return insert_failed(tag);
        }
        return 0;
    default:
        for (int32_t k = 0; k < sec.count; k++) {
            uint64_t ts;
            uint16_t len;
            memcpy(&ts, p, sizeof ts);
            memcpy(&len, p + 8, sizeof len);
            if (sdts_insert_int(db, cid, ts, p + SDTS_VREC_HDR, len) < 0) return insert_failed(tag);
            p += SDTS_VREC_HDR + len;
        }
        return 0;
    }
}

/* The kind letter of a column parameter string against a local kind. */
bool same_kind(const char *letter, int kind)
{
    switch (letter[0]) {
    case 'H': case 'h': return kind == SDTS_CT_H;
    case 'M': case 'm': return kind == SDTS_CT_M;
    case 'L': case 'l': return kind == SDTS_CT_LF || kind == SDTS_CT_LV;
    default: return false;
    }
}

/* Finds the local column of k; true when it existed, false when it was
 * made from str now (*cid negative when that failed). */
bool find_or_create(const ecirepdbi_t *dbi, const ecirepkey_t *k, const char *id, const char *str, int32_t *cid)
{
    // Sessions of one service (or clients of one process) that meet the same
    // missing column make it once, and no search by name reads the index
    // while the creation grows it.
    pthread_mutex_lock(&eci_sv_col_lock);
    bool found = eci_rep_find_col(dbi, k, id, cid) == 1;
    if (!found) *cid = sdts_create_col_int(dbi->db, eci_rep_key_name(k, id), str);
    pthread_mutex_unlock(&eci_sv_col_lock);
    return found;
}

/* Matches one column information string to a local column into e. */
int match_col(ecirepslv_t *s, const char *str, ecirepscol_t *e, const char *tag)
{
    if (str[0] == '\0') {
        eci_error_set(nullptr, 0, REP_E_COLINFO, 0, "[%s] Failed to get column information.", nullptr, 0, tag);
        return ECI_SVRES_INTERNAL;
    }
    ecipkval_t *kv = eci_pkval_create(str);
    if (kv == nullptr) {
        eci_error_set(nullptr, 0, REP_E_COLINFO, 0, "[%s] Failed to get column information. get pkval", nullptr, 0,
                      tag);
        return ECI_SVRES_INTERNAL;
    }
    int rc = 0;
    const char *act = eci_pkval_search(kv, "COL_ACT");
    const char *mcid = eci_pkval_search(kv, "COL_CID");
    const char *id = eci_pkval_search(kv, "COL_ID");
    sdtsdb_t *db = s->dbi->db;
    ecirepkey_t k;
    int32_t cid = 0;
    if (act == nullptr || act[0] != 'A') {
        eci_error_set(nullptr, 0, REP_E_COL_INACTIVE, 0, "[%s] column not active. COL_ACT", nullptr, 0, tag);
        rc = ECI_SVRES_COL_CHECK;
    } else if (mcid == nullptr || !eci_str_is_num(mcid) || strlen(mcid) > 10 || atoll(mcid) > INT32_MAX) {
        eci_error_set(nullptr, 0, REP_E_COLINFO, 0, "[%s] column id not found. COL_CID", nullptr, 0, tag);
        rc = ECI_SVRES_COL_CHECK;
    } else if (id == nullptr || id[0] == '\0') {
        eci_error_set(nullptr, 0, REP_E_COLINFO, 0, "[CL] column id not found. COL_ID", nullptr, 0);
        rc = ECI_SVRES_COL_CHECK;
    } else if (eci_rep_name_key(s->dbi, id, &k) != 0) {
        eci_error_set(nullptr, 0, REP_E_COLINFO, 0, "[%s] column id not found. COL_ID '%s'", nullptr, 0, tag, id);
        rc = ECI_SVRES_COL_CHECK;
    } else if (!find_or_create(s->dbi, &k, id, str, &cid)) {
        /* A column the master has and we lack was made from its string. */
        if (cid < 0) {
            eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[%s] create column error.", tag);
            rc = ECI_SVRES_DB_OPERATION;
        } else if ((e->icol = sdts_get_icol(db, cid)) == nullptr) {
            eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[%s] not found column error. [%d]", tag, cid);
            rc = ECI_SVRES_DB_OPERATION;
        }
    } else if ((e->icol = sdts_get_icol(db, cid)) == nullptr) {
        eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[%s] not found column error. [%d]", tag, cid);
        rc = ECI_SVRES_DB_OPERATION;
    } else {
        const sdtscol_t *c = e->icol;
        const char *type = eci_pkval_search(kv, "COL_TYPE");
        const char *dsize = eci_pkval_search(kv, "DATA_SIZE");
        if ((c->state & SDTS_CS_ACTIVE) == 0 || c->ring == nullptr) {
            eci_error_set(nullptr, 0, REP_E_LOCAL_INACTIVE, 0, "[%s] local column inactive error.", nullptr, 0, tag);
            rc = ECI_SVRES_COL_CHECK;
        } else if (type == nullptr) {
            eci_error_set(nullptr, 0, REP_E_COLTYPE_PAR, 0,
                          "[%s] get colum information error. REP client remote COL_TYPE", nullptr, 0, tag);
            rc = ECI_SVRES_COL_CHECK;
        } else if (!same_kind(type, c->kind)) {
            eci_error_set(nullptr, 0, REP_E_COL_KIND, 0, "[%s] different local column type error.", nullptr, 0, tag);
            rc = ECI_SVRES_COL_CHECK;
        } else if (dsize != nullptr && atoll(dsize) != (long long)c->dsize) {
            eci_error_set(nullptr, 0, REP_E_COL_SIZE, 0, "[%s] different local column data size error.", nullptr, 0,
                          tag);
            rc = ECI_SVRES_COL_CHECK;
        }
    }
    if (rc == 0) {
        e->cid = cid;
        e->mcid = (int32_t)atoll(mcid);
    }
    eci_pkval_destroy(kv);
    return rc;
}

}  // namespace

extern "C" {

ecirepslv_t *eci_rep_create_slave(ecirepdbi_t *dbi, int count, const char *names, int len, int side)
{
    auto *s = (ecirepslv_t *)eci_rep_zalloc(sizeof(ecirepslv_t), side, "[%s] Failed to allocate memory.");
    if (s == nullptr) return nullptr;
    s->side = side;
    s->dbi = dbi;
    s->count = count > 0 ? count : 0;
    const size_t slots = count > 0 ? (size_t)count : 1;
    s->cols = (ecirepscol_t *)eci_rep_zalloc(sizeof(ecirepscol_t) * slots, side, "[%s] Failed to allocate memory");
    if (s->cols == nullptr ||
        (names != nullptr && s->count > 0 && eci_rep_set_col_name_arr(names, len, s->count, side, &s->names) < 0)) {
        eci_rep_destroy_slave(s);
        return nullptr;
    }
    return s;
}

int eci_rep_get_slave_coli(ecirepslv_t *s, const char *strs, int len)
{
    const char *tag = eci_rep_tag(s->side);
    s->matched = 0;
    int at = 0;
    for (int32_t i = 0; at < len; i++) {
        const char *end = (const char *)memchr(strs + at, '\0', (size_t)(len - at));
        /* Every string ends inside the frame, and there is one per entry. */
        if (end == nullptr || i >= s->count) {
            eci_error_set(nullptr, 0, REP_E_COLINFO, 0, "[%s] Failed to get column information.", nullptr, 0, tag);
            return ECI_SVRES_INTERNAL;
        }
        ecirepscol_t *e = &s->cols[i];
        memset(e, 0, sizeof *e);
        int rc = match_col(s, strs + at, e, tag);
        if (rc != 0) return rc;
        s->matched = i + 1;
        at = (int)(end - strs) + 1;
    }
    return 0;
}

int eci_rep_insert_slave(ecirepslv_t *s, const char *data, int len)
{
    const char *tag = eci_rep_tag(s->side);
    const uint8_t *p = (const uint8_t *)data;
    for (int64_t at = 0, taken = 0; at < len; at += taken) {
        Sec sec;
        int rc = read_sec(s, p + at, len - at, &sec, &taken, tag);
        if (rc == 0) rc = check_sec(sec, tag);
        if (rc != 0) return rc;
    }
    for (int64_t at = 0, taken = 0; at < len; at += taken) {
        Sec sec;
        if (read_sec(s, p + at, len - at, &sec, &taken, tag) != 0) return ECI_SVRES_INTERNAL;
        int rc = apply_sec(s->dbi->db, sec, tag);
        if (rc != 0) return rc;
    }
    return 0;
}

void eci_rep_destroy_slave(ecirepslv_t *s)
{
    if (s == nullptr) return;
    eci_rep_free_names(s->names, s->count);
    eci_g_memdrv.mem_free(s->cols);
    eci_g_memdrv.mem_free(s);
}

}  // extern "C"
