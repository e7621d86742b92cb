/*
 * The database service's cursors: per-session slots, and DOPN, DOPE, DMOV,
 * DEXT, DCLS and DGCS on them (slot states in dbsv_int.h).
 *
 * Cursor request (DOPN; DOPE adds the options):
 *
 *   BE32 n (1 to 20000), n x BE32 column, BE64 start, BE64 end (0 open),
 *   BE64 interval (0 none), BE32 option flags;
 *   DOPE: BE32 m, m x {BE32 column, BE32 group bits, BE32 text length t,
 *   t bytes (none when t <= 0)}
 *
 * Cursor records (every reply of DOPN, DOPE, DMOV, DEXT):
 *
 *   1       cursor number (slot + 1)
 *   1       open kind (1 DOPN, 2 DOPE)
 *   1       end flag (1: the cursor reached its end in this reply)
 *   8 x 3   BE64 start, end, interval of the cursor
 *   4 x 4   BE32 option flags, column count, block entries, intervals
 *   4       BE32 records r, then r records:
 *           BE32 record flags, BE64 record time;
 *           with an interval: BE64 interval time, per column a value;
 *           without: one value;
 *           value: BE32 column, BE64 time, BE32 count, BE64 rate (double),
 *           BE32 size s, s bytes (no data: the column's value size, zeros);
 *           DOPE: after each value 1 byte (1: a statistics block follows)
 *
 * A plain DOPN cursor reads its next reply ahead (read_ahead below).
 *
 * DGCS reply: BE32 count, BE32 entries n, BE64 start, BE64 end; per entry
 * basic 108, ex1 60, ex2 40, ci 64 bytes, each when the record has it.
 */
#include <string.h>

#include <new>

#include "dbsv_int.h"
#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"

using namespace dbsv;

namespace {

constexpr int kDopn = 1;
constexpr int kDope = 2;

void *zalloc(uint64_t n)
{
    void *p = eci_g_memdrv.mem_malloc(n == 0 ? 1 : n);
    if (p != nullptr) memset(p, 0, n == 0 ? 1 : n);
    return p;
}

void release(ecidbsvses_t *s, ecidbsvcur_t *c)
{
    eci_dbsv_cur_reset_db_cur(c);
    s->used[c->no] = 0;
}

/* The slot of DMOV, DEXT, DCLS and DGCS, or null (0 names none). */
ecidbsvcur_t *named_slot(ecisvreq_t *req, const char *cmd)
{
    ecidbsvses_t *s = ses_of(req);
    if (s->cur_no == 0 || s->cur_no > s->ncur) {
        eci_log_print(ECI_LOG_WARN, 0, __FILE__, __LINE__, "[DBCS][%s]invalid cursor no. [%d]", cmd, s->cur_no);
        snprintf(req->detail, sizeof req->detail, "[DBCS][%s]invalid cursor no. [%d]", cmd, s->cur_no);
        return nullptr;
    }
    return &s->curs[s->cur_no - 1];
}

int fail_slot(ecisvses_t *ses, ecidbsvcur_t *c, const char *fmt, const char *cmd)
{
    char text[96];
    snprintf(text, sizeof text, fmt, cmd);
    int rc = ng(ses, text, 0);
    eci_dbsv_cur_reset_db_cur(c);
    return rc;
}

uint32_t group_bits(const ecidbsvcur_t *c, int32_t colidx)
{
    for (int32_t k = 0; k < c->nopt; k++)
        if (c->opts[k].colidx == colidx) return (uint32_t)c->opts[k].statmask;
    return 0;
}

int32_t vsize_of(const ecidbsvcur_t *c, int32_t colidx)
{
    for (int32_t i = 0; i < c->ncol; i++)
        if (c->cols[i] == colidx && c->icols[i] != nullptr) return value_size(c->icols[i]);
    return 0;
}

void put_value(Wr &w, const ecidbsvcur_t *c, const sdtscurval_t &v, uint32_t bits)
{
    w.u32((uint32_t)v.colidx);
    w.u64(v.ts);
    w.u32((uint32_t)v.count);
    w.dbl(v.rate);
    if (v.value != nullptr && v.len >= 0) {
        w.u32((uint32_t)v.len);
        w.raw(v.value, (size_t)v.len);
    } else {
        /* No data: the column's value size of zeros, never stale memory. */
        int32_t vs = vsize_of(c, v.colidx);
        w.u32((uint32_t)vs);
        w.zeros((size_t)vs);
    }
    if (c->kind == kDope) {
        w.u8(v.stat != nullptr ? 1 : 0);
        if (v.stat != nullptr) put_stat_block(w, v.stat, bits, c->intv != 0);
    }
}

constexpr bool kLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

void put_be32(uint8_t *p, uint32_t x)
{
    if (kLittle) x = __builtin_bswap32(x);
    memcpy(p, &x, 4);
}

void put_be64(uint8_t *p, uint64_t x)
{
    if (kLittle) x = __builtin_bswap64(x);
    memcpy(p, &x, 8);
}

/* A record's flags and time. */
void put_head(Wr &w, const sdtscur_t *cur)
{
    if (uint8_t *p = w.at(12)) {
        put_be32(p, (uint32_t)cur->rflg);
        put_be64(p + 4, cur->ts);
    }
}

/* A DOPN record of one value with its data: put_head's and put_value's
 * bytes, made room for once instead of field by field. */
void put_plain_record(Wr &w, const sdtscur_t *cur, const sdtscurval_t &v)
{
    uint8_t *p = w.at(12 + 28 + (size_t)v.len);
    if (p == nullptr) return;
    put_be32(p, (uint32_t)cur->rflg);
    put_be64(p + 4, cur->ts);
    p += 12;
    uint64_t rate;
    memcpy(&rate, &v.rate, 8);
    put_be32(p, (uint32_t)v.colidx);
    put_be64(p + 4, v.ts);
    put_be32(p + 12, (uint32_t)v.count);
    put_be64(p + 16, rate);
    put_be32(p + 24, (uint32_t)v.len);
    /* Most values are 8 or 4 bytes: copies of a known size stay inline. */
    if (v.len == 8)
        memcpy(p + 28, v.value, 8);
    else if (v.len == 4)
        memcpy(p + 28, v.value, 4);
    else if (v.len > 0)
        memcpy(p + 28, v.value, (size_t)v.len);
}

/* What filling a reply found. */
struct Batch {
    uint32_t records = 0;
    bool end = false;
    const char *fail = nullptr; /* the fetch or read failed: the reply text format */
    bool internal = false;      /* the reply could not be built */
};

/* Fetches up to MAX_REC_CNT records of the slot's cursor into v, behind
 * the reply head. */
Batch fill_batch(ecisvreq_t *req, ecidbsvcur_t *c, Buf &v)
{
    Batch b;
    ecidbsvses_t *s = ses_of(req);
    bool aggr = c->intv != 0;
    uint64_t per = 12 + (aggr ? 8 : 0);
    for (int32_t i = 0; i < c->ncol; i++)
        per += (uint64_t)value_size(c->icols[i]) + 28 + (c->kind == kDope ? 580 + 12 : 0);
    /* Sized in 64 bits for MAX_REC_CNT records, and never above the
     * framework's data limit: a batch that would pass it ends early (end
     * flag 0) and the client fetches the rest with DMOV. */
    const uint64_t cap = (uint64_t)req->cfg->max_data_size;
    uint64_t reserve = per * s->cfg->max_rec_cnt + 55;
    if (reserve + ECI_CS_HDR_SIZE > cap) reserve = cap > ECI_CS_HDR_SIZE ? cap - ECI_CS_HDR_SIZE : 0;
    if (!begin_in(req, v, reserve)) {
        b.internal = true;
        return b;
    }
    Wr w{v};
    sdtscur_t *cur = c->cur;
    w.u8((uint8_t)(c->no + 1));
    w.u8(c->kind);
    size_t end_at = v.size();
    w.u8(0);
    w.u64(cur->st);
    w.u64(cur->et);
    w.u64(cur->intv);
    w.u32(cur->flags);
    w.u32((uint32_t)cur->ncol);
    w.u32((uint32_t)cur->nbulk);
    w.u32((uint32_t)cur->nintv);
    size_t count_at = v.size();
    w.u32(0);
    uint32_t r = 0;
    while (r < s->cfg->max_rec_cnt) {
        if (r > 0 && (uint64_t)v.size() + per > cap) break;
        int f = sdts_fetch_cur_int(cur, 0);
        if (f < 0) {
            b.fail = "[DBCS][%s]do not fetch cursor";
            return b;
        }
        if (f == 0) {
            v[end_at] = 1;
            b.end = true;
            break;
        }
        r++;
        if (aggr) {
            put_head(w, cur);
            uint64_t t = 0;
            if (sdts_get_cur_aggr_int(cur, &t, c->vals, c->ncol) < 0) {
                b.fail = "[DBCS][%s]do not get data";
                return b;
            }
            w.u64(t);
            for (int32_t i = 0; i < c->ncol; i++) put_value(w, c, c->vals[i], group_bits(c, c->cols[i]));
        } else {
            if (sdts_get_cur_dat_int(cur, &c->vals[0]) < 0) {
                b.fail = "[DBCS][%s]do not get data";
                return b;
            }
            const sdtscurval_t &x = c->vals[0];
            if (c->kind == kDopn && x.value != nullptr && x.len >= 0) {
                put_plain_record(w, cur, x);
            } else {
                put_head(w, cur);
                put_value(w, c, x, group_bits(c, c->cols[0]));
            }
        }
        if ((uint64_t)v.size() > cap) {
            b.internal = true;
            return b;
        }
    }
    const uint8_t rb[4] = {(uint8_t)(r >> 24), (uint8_t)(r >> 16), (uint8_t)(r >> 8), (uint8_t)r};
    memcpy(&v[count_at], rb, 4);
    b.records = r;
    return b;
}

/* A plain DOPN cursor (no statistics, no extension) reads ahead: once a
 * reply has left without the end flag, the next reply is filled before
 * the session waits for the next request, so the cursor's fetching
 * overlaps the client's receiving and reading of the batch just sent
 * (without it, every batch costs the fetch, the transfer and the client's
 * work one after the other). What a client sees is unchanged: the next
 * DMOV gets exactly the records it would have got, and a failed fetch is
 * answered to that DMOV. Cursors with statistics are left alone (DGCS
 * reads the statistics of the current record, which a read-ahead would
 * move), and so are extendable ones (DEXT moves the end before the next
 * records are fetched). */
bool reads_ahead(const ecidbsvcur_t *c)
{
    return c->kind == kDopn && (c->flags & (SDTS_CUR_STAT | SDTS_CUR_EXTEND)) == 0;
}

void read_ahead(ecisvreq_t *req, ecidbsvcur_t *c)
{
    if (c->ahead == nullptr && (c->ahead = new (std::nothrow) Buf()) == nullptr) return;
    Batch b = fill_batch(req, c, *c->ahead);
    if (b.internal) {
        c->ahead_state = DBSV_AHEAD_INTERNAL;
    } else if (b.fail != nullptr) {
        c->ahead_state = DBSV_AHEAD_FAILED;
        c->ahead_fail = b.fail;
        c->ahead_code = eci_error_code();
    } else {
        c->ahead_state = DBSV_AHEAD_READY;
        c->ahead_records = b.records;
    }
}

/* Sends the slot's next records (up to MAX_REC_CNT): a read-ahead when
 * one is waiting, else fetched now. */
int send_record(ecisvses_t *ses, ecisvreq_t *req, ecidbsvcur_t *c, const char *cmd)
{
    ecidbsvses_t *s = ses_of(req);
    if (c->cur == nullptr) return fail_slot(ses, c, "[DBCS][%s]do not fetch cursor", cmd);
    Buf *v = s->out;
    Batch b;
    switch (c->ahead_state) {
    case DBSV_AHEAD_READY:
        v = c->ahead;
        b.records = c->ahead_records;
        b.end = (*v)[ECI_CS_HDR_SIZE + 2] != 0;
        break;
    case DBSV_AHEAD_FAILED: {
        char text[96];
        snprintf(text, sizeof text, c->ahead_fail, cmd);
        int rc = eci_sv_ccs_reply_message_int(ses, 0, DBSV_CODE_NG, c->ahead_code, text);
        eci_dbsv_cur_reset_db_cur(c);
        return rc;
    }
    case DBSV_AHEAD_INTERNAL:
        eci_dbsv_cur_reset_db_cur(c);
        return ECI_SVRES_INTERNAL;
    default:
        b = fill_batch(req, c, *v);
        if (b.internal) {
            eci_dbsv_cur_reset_db_cur(c);
            return ECI_SVRES_INTERNAL;
        }
        if (b.fail != nullptr) return fail_slot(ses, c, b.fail, cmd);
        break;
    }
    c->ahead_state = DBSV_AHEAD_NONE;
    c->sent += b.records;
    int rc = svwire::send(ses, *v, ECI_CS_TYPE_DBSV, req->cfg->max_data_size, 1, 200, 0, "Cursor is opened.");
    if (rc != 0) {
        eci_dbsv_cur_reset_db_cur(c);
        return rc;
    }
    if (!b.end && reads_ahead(c)) read_ahead(req, c);
    return 0;
}

/* Reads the cursor request into the slot; false when it is malformed. */
bool read_request(Rd &rd, ecidbsvcur_t *c, int kind, bool *nomem)
{
    uint32_t n = rd.u32();
    if (!rd.ok || n < 1 || n > SDTS_CUR_MAXCOLS || (uint64_t)n * 4 > rd.n) return false;
    c->cols = (int32_t *)zalloc((uint64_t)n * sizeof(int32_t));
    c->icols = (sdtscol_t **)zalloc((uint64_t)n * sizeof(sdtscol_t *));
    if (c->cols == nullptr || c->icols == nullptr) return !(*nomem = true);
    c->ncol = (int32_t)n;
    for (uint32_t i = 0; i < n; i++) c->cols[i] = (int32_t)rd.u32();
    c->st = rd.u64();
    c->et = rd.u64();
    c->intv = rd.u64();
    c->flags = rd.u32();
    if (!rd.ok) return false;
    if (kind == kDope) {
        uint32_t m = rd.u32();
        if (!rd.ok || (uint64_t)m * 12 > rd.n) return false;
        c->opts = (sdtscuropt_t *)zalloc((uint64_t)(m == 0 ? 1 : m) * sizeof(sdtscuropt_t));
        if (c->opts == nullptr) return !(*nomem = true);
        for (uint32_t k = 0; k < m; k++) {
            sdtscuropt_t &o = c->opts[k];
            o.kind = SDTS_OPT_STAT;
            o.colidx = (int32_t)rd.u32();
            o.statmask = (int32_t)rd.u32();
            int32_t t = (int32_t)rd.u32();
            if (!rd.ok) return false;
            c->nopt = (int32_t)k + 1;
            if (t > 0) {
                const uint8_t *p = rd.bytes((size_t)t);
                if (p == nullptr) return false;
                char *text = (char *)zalloc((uint64_t)t + 1);
                if (text == nullptr) return !(*nomem = true);
                memcpy(text, p, (size_t)t);
                o.text = text;
            }
        }
    }
    c->vals = (sdtscurval_t *)zalloc((uint64_t)(c->intv != 0 ? n : 1) * sizeof(sdtscurval_t));
    if (c->vals == nullptr) return !(*nomem = true);
    return true;
}

int cur_open(ecisvses_t *ses, ecisvreq_t *req, int kind)
{
    ecidbsvses_t *s = ses_of(req);
    Rd rd{};
    int rc = 0;
    if (!payload(req, &rd, &rc)) return rc;
    int slot = -1;
    for (int i = 0; i < s->ncur && slot < 0; i++)
        if (s->used[i] == 0) slot = i;
    if (slot < 0) {
        eci_log_print(ECI_LOG_WARN, 0, __FILE__, __LINE__, "Exceeded the maximum number of select. [%d]", s->ncur);
        return eci_sv_ccs_reply_message_int(ses, 0, DBSV_CODE_CUR_MAX, 0, "[DBCS][DOPN]open cursor maximum");
    }
    ecidbsvcur_t *c = &s->curs[slot];
    s->used[slot] = 1;
    eci_dbsv_cur_reset_db_cur(c);
    c->kind = (uint8_t)kind;
    bool nomem = false;
    if (!read_request(rd, c, kind, &nomem)) {
        release(s, c);
        if (nomem) {
            eci_error_set(__FILE__, __LINE__, 1, 0, "[DBCS][DOPN]allocate error", nullptr, 0);
            return ECI_SVRES_INTERNAL;
        }
        return bad(req, kind == kDope ? "DOPE" : "DOPN", "cursor request is malformed");
    }
    sdtsdb_t *db = db_of(req);
    c->cur = sdts_open_cur_int(db, c->cols, c->ncol, c->st, c->et, c->intv, c->flags, c->opts, c->nopt);
    if (c->cur == nullptr) {
        rc = ng(ses, "[DBCS][DOPN]do not open cursor", 0);
        release(s, c);
        return rc;
    }
    for (int32_t i = 0; i < c->ncol; i++) {
        c->icols[i] = sdts_get_icol(db, c->cols[i]);
        if (c->icols[i] == nullptr) {
            rc = ng(ses, "[DBCS][DOPN]do not get column information", 0);
            release(s, c);
            return rc;
        }
    }
    c->sent = 0;
    return send_record(ses, req, c, "DOPN");
}

}  // namespace

extern "C" {

int eci_dbsv_cur_alloc_db_cur(ecidbsvses_t *s, int n)
{
    s->curs = (ecidbsvcur_t *)zalloc((uint64_t)n * sizeof(ecidbsvcur_t));
    s->used = (int32_t *)zalloc((uint64_t)n * sizeof(int32_t));
    if (s->curs == nullptr || s->used == nullptr) {
        eci_g_memdrv.mem_free(s->curs);
        eci_g_memdrv.mem_free(s->used);
        s->curs = nullptr;
        s->used = nullptr;
        eci_error_set(__FILE__, __LINE__, 1, 0, "[eci_dbsv_cur_alloc_db_cur]allocate error", nullptr, 0);
        return -1;
    }
    for (int i = 0; i < n; i++) s->curs[i].no = (uint8_t)i;
    s->ncur = (uint8_t)n;
    return 0;
}

void eci_dbsv_cur_reset_db_cur(ecidbsvcur_t *c)
{
    if (c->cur != nullptr) sdts_close_cur_int(c->cur);
    for (int32_t k = 0; c->opts != nullptr && k < c->nopt; k++) eci_g_memdrv.mem_free((void *)c->opts[k].text);
    eci_g_memdrv.mem_free(c->opts);
    eci_g_memdrv.mem_free(c->cols);
    eci_g_memdrv.mem_free(c->vals);
    eci_g_memdrv.mem_free(c->icols);
    delete c->ahead;
    uint8_t no = c->no;
    memset(c, 0, sizeof *c);
    c->no = no;
}

void eci_dbsv_cur_free_db_cur(ecidbsvses_t *s)
{
    for (int i = 0; s->curs != nullptr && i < s->ncur; i++) eci_dbsv_cur_reset_db_cur(&s->curs[i]);
    eci_g_memdrv.mem_free(s->curs);
    eci_g_memdrv.mem_free(s->used);
    s->curs = nullptr;
    s->used = nullptr;
}

int eci_dbsv_cur_open(ecisvses_t *ses, ecisvreq_t *req) { return cur_open(ses, req, kDopn); }

int eci_dbsv_cur_open_ex(ecisvses_t *ses, ecisvreq_t *req) { return cur_open(ses, req, kDope); }

int eci_dbsv_cur_fetch(ecisvses_t *ses, ecisvreq_t *req)
{
    ecidbsvcur_t *c = named_slot(req, "DMOV");
    return c == nullptr ? ECI_SVRES_BAD_REQUEST : send_record(ses, req, c, "DMOV");
}

int eci_dbsv_cur_extend(ecisvses_t *ses, ecisvreq_t *req)
{
    Rd rd{};
    int rc = 0;
    if (!payload(req, &rd, &rc)) return rc;
    ecidbsvcur_t *c = named_slot(req, "DEXT");
    if (c == nullptr) return ECI_SVRES_BAD_REQUEST;
    if (rd.n != 8) return bad(req, "DEXT", "payload is not 8 bytes");
    uint64_t et = rd.u64();
    if (c->cur == nullptr || sdts_extend_cur_int(c->cur, et) != 0)
        return fail_slot(ses, c, "[DBCS][%s]do not extend cursor", "DEXT");
    c->sent = 0;
    return send_record(ses, req, c, "DEXT");
}

int eci_dbsv_cur_close(ecisvses_t *ses, ecisvreq_t *req)
{
    ecidbsvcur_t *c = named_slot(req, "DCLS");
    if (c == nullptr) return ECI_SVRES_BAD_REQUEST;
    ecidbsvses_t *s = ses_of(req);
    s->used[c->no] = 0;
    if (c->cur != nullptr) {
        sdtscur_t *cur = c->cur;
        c->cur = nullptr;
        if (sdts_close_cur_int(cur) != 0) {
            eci_dbsv_cur_reset_db_cur(c);
            return ng(ses, "[DBCS][DCLS]do not close cursor", 0);
        }
    }
    eci_dbsv_cur_reset_db_cur(c);
    return eci_sv_ccs_reply_message(ses, 1, 200, "Cursor is closed.");
}

int eci_dbsv_cur_get_cur_stat(ecisvses_t *ses, ecisvreq_t *req)
{
    Rd rd{};
    int rc = 0;
    if (!payload(req, &rd, &rc)) return rc;
    ecidbsvcur_t *c = named_slot(req, "DGCS");
    if (c == nullptr) return ECI_SVRES_BAD_REQUEST;
    if (rd.n != 4) return bad(req, "DGCS", "payload is not 4 bytes");
    int32_t colidx = (int32_t)rd.u32();
    sdstat_t st;
    memset(&st, 0, sizeof st);
    if (c->cur == nullptr || sdts_get_cur_stat_int(c->cur, colidx, &st) != 0)
        return ng(ses, "[DBCS][DGCS]do not get cursor statistics", 0);
    sdtscol_t *col = sdts_get_icol(db_of(req), colidx);
    if (col == nullptr) return ng(ses, "[DBCS][DGCS]do not get column information", 0);
    if (!begin(req, 580ull * (uint64_t)(st.elements > 0 ? st.elements : 0) + 24)) return ECI_SVRES_INTERNAL;
    Wr w{*ses_of(req)->out};
    put_stat_plain(w, &st);
    return send_ok(ses, req, "Cursor statictics is get.");
}

}  // extern "C"
