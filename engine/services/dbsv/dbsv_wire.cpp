/*
 * Payload helpers of the database service: big-endian readers and writers,
 * the reply frame, and the two shared blocks (column information and
 * statistics). Every payload field is big-endian; a double travels as the
 * big-endian form of its IEEE-754 bits; a text is a BE32 length and its
 * bytes without a NUL.
 *
 * Column information block (DGDI, DGCI):
 *
 *   bytes        field
 *   4 x 4        BE32 ctype, dsz, rsz, scnt
 *   8            BE64 icnt
 *   4            BE32 act
 *   (4+n) x 4    text dtype, dtype_in, dtype_db, colpar
 *   8 x 5        BE64 msst, mset, mscnt, hmsmpl (double), hmst
 *   4 x 3        BE32 mmmax, mmspos, mmucnt
 *   8            BE64 micnt
 *   48 x mmucnt  rate history: BE64 rate, first, last, count, overwritten,
 *                count - overwritten (times and difference 0 without samples)
 *   4            BE32 wdcnt
 *   261 x wdcnt  window: name (256, NUL padded), BE32 kind, 1 byte part bits
 *   4            BE32 wrda
 *
 * Statistics block (DOPE records):
 *
 *   4, 4         BE32 count, BE32 entry count n
 *   8, 8         BE64 span start, end
 *   7            presence: basic; ex1 & bit 2; ex2 & 4; ci & 8; sma & 0x10;
 *                sma second array & 0x10; ses & 0x20
 *   per entry    basic 108 (BE32 count, 13 BE64); with an interval only:
 *                ex1 60, ex2 40, ci 64; then sma 72, sma second 24, ses 188
 *                (23 BE64, BE32), each when its presence byte is 1
 */
#include <stdio.h>
#include <string.h>

#include "dbsv_int.h"
#include "eci_error.h"
#include "eci_log.h"
#include "sdts_db_int.h"

namespace dbsv {

bool payload(ecisvreq_t *req, Rd *rd, int *rc)
{
    ecicsdget_t g;
    if (req->dbuf == nullptr || eci_cs_dbuf_get(req->dbuf, ECI_CS_TYPE_DBSV, &g) != 0) {
        *rc = ECI_SVRES_INTERNAL;
        return false;
    }
    rd->p = (const uint8_t *)g.data;
    rd->n = g.len > 0 ? (size_t)g.len : 0;
    rd->ok = true;
    return true;
}

int bad(ecisvreq_t *req, const char *cmd, const char *what)
{
    snprintf(req->detail, sizeof req->detail, "[DBCS][%s]%s", cmd, what);
    eci_log_print(1, 0, __FILE__, __LINE__, "%s", req->detail);
    return ECI_SVRES_BAD_REQUEST;
}

int ng(ecisvses_t *ses, const char *text, int result)
{
    int rc = eci_sv_ccs_reply_message_int(ses, 0, DBSV_CODE_NG, eci_error_code(), text);
    return rc != 0 ? rc : result;
}

bool begin(ecisvreq_t *req, uint64_t reserve) { return begin_in(req, *ses_of(req)->out, reserve); }

bool begin_in(ecisvreq_t *req, Buf &v, uint64_t reserve)
{
    if (reserve + ECI_CS_HDR_SIZE > (uint64_t)req->cfg->max_data_size) {
        eci_error_set(__FILE__, __LINE__, 1, 0, "[DBCS]reply of %llu bytes above max_data_size",
                      nullptr, 0, (unsigned long long)reserve);
        return false;
    }
    v.clear();
    v.reset_fail();
    /* The reserve is a hint; appends grow the area when it falls short. */
    if (!v.reserve((size_t)reserve + ECI_CS_HDR_SIZE) || !v.resize(ECI_CS_HDR_SIZE)) {
        eci_error_set(__FILE__, __LINE__, 1, 0, "[DBCS]allocate error", nullptr, 0);
        return false;
    }
    return true;
}

int send_ok(ecisvses_t *ses, ecisvreq_t *req, const char *text)
{
    return send_frame(ses, req, 1, 200, 0, text);
}

int32_t value_size(const sdtscol_t *col) { return col->dsize != 0 ? col->dsize : col->lv_max; }

int send_frame(ecisvses_t *ses, ecisvreq_t *req, int ok, int code, int count, const char *text)
{
    return svwire::send(ses, *ses_of(req)->out, ECI_CS_TYPE_DBSV, req->cfg->max_data_size, ok, code, count, text);
}

static void put_text(Wr &w, const char *t)
{
    size_t k = t != nullptr ? strlen(t) : 0;
    w.text(t, k);
}

void put_colinfo(Wr &w, const sdtscolinfo_t *ci)
{
    w.u32((uint32_t)ci->ctype);
    w.u32((uint32_t)ci->dsz);
    w.u32((uint32_t)ci->rsz);
    w.u32((uint32_t)ci->scnt);
    w.u64(ci->icnt);
    w.u32((uint32_t)ci->act);
    put_text(w, ci->dtype);
    put_text(w, ci->dtype_in);
    put_text(w, ci->dtype_db);
    put_text(w, ci->colpar);
    w.u64(ci->msst);
    w.u64(ci->mset);
    w.u64(ci->mscnt);
    w.dbl(ci->hmsmpl);
    w.u64(ci->hmst);
    w.u32((uint32_t)ci->mmmax);
    w.u32((uint32_t)ci->mmspos);
    int32_t hist = ci->mminfo != nullptr && ci->mmucnt > 0 ? ci->mmucnt : 0;
    w.u32((uint32_t)hist);
    w.u64(ci->micnt);
    for (int32_t i = 0; i < hist; i++) {
        const sdtscolhinfo_t &h = ci->mminfo[i];
        bool any = h.rcnt != 0;
        w.dbl(h.rate);
        w.u64(any ? h.st : 0);
        w.u64(any ? h.et : 0);
        w.u64(h.rcnt);
        w.u64(h.ocnt);
        w.u64(any ? h.rcnt - h.ocnt : 0);
    }
    int32_t wins = ci->wins != nullptr && ci->wdcnt > 0 ? ci->wdcnt : 0;
    w.u32((uint32_t)wins);
    for (int32_t i = 0; i < wins; i++) {
        char name[256] = {0};
        memcpy(name, ci->wins[i].name, strnlen(ci->wins[i].name, sizeof name - 1));
        w.raw(name, sizeof name);
        w.u32((uint32_t)ci->wins[i].kind);
        w.u8(ci->wins[i].parts);
    }
    w.u32((uint32_t)ci->wrda);
}

static void put_basic(Wr &w, const tsf_rts_basic_t &b)
{
    w.u32((uint32_t)b.count);
    const double d[] = {b.sum, b.sumsq, b.sumsqd, b.min, b.max, b.range, b.mean,
                        b.var, b.stdev, b.uvar, b.ustdev, b.stder, b.cv};
    for (double x : d) w.dbl(x);
}

static void put_ex1(Wr &w, const tsf_rts_ex1_t &e)
{
    const double d[] = {e.median, e.quart_min, e.quart_1, e.quart_2, e.quart_3, e.quart_max, e.mode};
    for (double x : d) w.dbl(x);
    w.u32((uint32_t)e.mcnt);
}

static void put_ex2(Wr &w, const tsf_rts_ex2_t &e)
{
    const double d[] = {e.mdev, e.hmean, e.gmean, e.kurt, e.skew};
    for (double x : d) w.dbl(x);
}

static void put_ci(Wr &w, const tsf_rts_ci_t &c)
{
    const double d[] = {c.t, c.t_one, c.t_two, c.p_one, c.p_two, c.half_width, c.lower, c.upper};
    for (double x : d) w.dbl(x);
}

static void put_head(Wr &w, const sdstat_t *st)
{
    w.u32((uint32_t)st->count);
    w.u32((uint32_t)st->elements);
    w.u64(st->start);
    w.u64(st->end);
}

void put_stat_block(Wr &w, const sdstat_t *st, uint32_t bits, bool aggr)
{
    put_head(w, st);
    const bool has[7] = {st->basic != nullptr,
                         st->ex1 != nullptr && (bits & 2),
                         st->ex2 != nullptr && (bits & 4),
                         st->ci != nullptr && (bits & 8),
                         st->sma != nullptr && (bits & 0x10),
                         st->sma_dev != nullptr && (bits & 0x10),
                         st->ses != nullptr && (bits & 0x20)};
    for (bool h : has) w.u8(h ? 1 : 0);
    for (int32_t i = 0; i < st->elements; i++) {
        if (has[0]) put_basic(w, st->basic[i]);
        if (aggr) {
            if (has[1]) put_ex1(w, st->ex1[i]);
            if (has[2]) put_ex2(w, st->ex2[i]);
            if (has[3]) put_ci(w, st->ci[i]);
        }
        if (has[4])
            for (int k = 0; k < SDSTAT_SMA_SLOTS; k++) w.dbl(st->sma[i * SDSTAT_SMA_SLOTS + k]);
        if (has[5])
            for (int k = 0; k < SDSTAT_SMA_DEV_SLOTS; k++) w.dbl(st->sma_dev[i * SDSTAT_SMA_DEV_SLOTS + k]);
        if (has[6]) {
            const tsf_ses_result_t &r = st->ses[i];
            for (double x : r.forecast) w.dbl(x);
            w.dbl(r.alpha);
            w.dbl(r.beta);
            w.dbl(r.season);
            w.u32((uint32_t)r.h);
        }
    }
}

void put_stat_plain(Wr &w, const sdstat_t *st)
{
    put_head(w, st);
    for (int32_t i = 0; i < st->elements; i++) {
        if (st->basic != nullptr) put_basic(w, st->basic[i]);
        if (st->ex1 != nullptr) put_ex1(w, st->ex1[i]);
        if (st->ex2 != nullptr) put_ex2(w, st->ex2[i]);
        if (st->ci != nullptr) put_ci(w, st->ci[i]);
    }
}

int32_t key_size(sdtsdb_t *db) { return db->key_size; }

size_t key_len(sdtsdb_t *db, const void *key)
{
    if (key == nullptr) return 0;
    return db->key_size > 0 ? (size_t)db->key_size : strlen((const char *)key);
}

}  // namespace dbsv
