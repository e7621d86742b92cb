/*
 * sdbi_get.cpp - reading stored samples back from a DB_IF back end: the
 * read buffer (layout in sdbi_int.h), its fill through a read cursor, and
 * the hand-out of its records into memory blocks for cursors and
 * continued reads.
 *
 * Read states of a buffer:
 *   new --sdbi_get_dat(from != 0): get_dbi_dat--> filled | no data (0)
 *   filled --records handed out--> used up --full mark: get_dbi_dat--> filled
 *   used up without the full mark, or a refill that brought nothing: 5
 * A fill that reaches the end of its range sets no full mark.
 */
#include <stdio.h>
#include <string.h>

#include "sdbi_int.h"
#include "sdts_col_int.h"
#include "sdts_cur.h"
#include "sdts_util.h"

using namespace sdts;

namespace {

int32_t fixed_rec(const sdtscol_t *c)
{
    switch (c->kind) {
    case SDTS_CT_H: return c->dsize + 9;
    case SDTS_CT_M: return c->dsize + 13;
    case SDTS_CT_LF: return c->dsize + 8;
    default: return 10;
    }
}

/* Whether a data length fits the column's kind: the fixed stored size,
 * or for L variable 1 .. LV_MAX (at most 65535). */
bool len_ok(const sdtscol_t *c, int32_t len)
{
    switch (c->kind) {
    case SDTS_CT_H: return len == c->dsize + 1;
    case SDTS_CT_M: return len == c->dsize + 5;
    case SDTS_CT_LF: return len == c->dsize;
    default: return len >= 0 && len <= c->lv_max && len <= 65535;
    }
}

/* Moves the range of the next fill past a record taken: false when
 * nothing is left of it. A bound of 0 means "none", so a step onto 0
 * (descending past timestamp 1) or round past the top would hand the next
 * fill the whole range again, and a driver that sends samples out of order
 * would then have the read go round for ever. */
bool move_past(sdbirbuf_t *rb, uint64_t ts)
{
    if (rb->desc) {
        if (ts <= 1 || ts <= rb->from) return false;
        rb->to = ts - 1;
    } else {
        if (ts == UINT64_MAX || (rb->to != 0 && ts >= rb->to)) return false;
        rb->from = ts + 1;
    }
    return true;
}

int grow(sdbirbuf_t *rb, int64_t need)
{
    if (need <= rb->size) return 0;
    uint8_t *p = (uint8_t *)zalloc((uint64_t)need);
    if (p == nullptr) return -1;
    memcpy(p, rb->buf, (size_t)rb->used);
    mfree(rb->buf);
    rb->buf = p;
    rb->size = (int32_t)need;
    return 0;
}

} // namespace

extern "C" {

sdbirbuf_t *sdbi_alloc_rbuf(sdbi_t *be, sdtscol_t *col)
{
    sdbirbuf_t *rb = (sdbirbuf_t *)zalloc(sizeof *rb);
    if (rb == nullptr) return nullptr;
    rb->be = be;
    rb->col = col;
    rb->rec = fixed_rec(col);
    if ((rb->buf = (uint8_t *)zalloc(SDBI_RBUF)) == nullptr) {
        mfree(rb);
        return nullptr;
    }
    rb->size = SDBI_RBUF;
    return rb;
}

void sdbi_free_rbuf(sdbirbuf_t *rb)
{
    if (rb == nullptr) return;
    mfree(rb->buf);
    mfree(rb);
}

void sdbi_clear_rbuf(sdbirbuf_t *rb)
{
    rb->used = rb->count = rb->pos = rb->consumed = 0;
}

int get_dbi_dat(sdbirbuf_t *rb)
{
    sdbi_clear_rbuf(rb);
    rb->marks &= ~SDBI_RB_FULL;
    if (rb->from != 0 && rb->to != 0 && rb->from > rb->to) return 0;
    sdtscol_t *c = rb->col;
    void *cur = sdbi_opencur(rb->be, c->cid, rb->from, rb->to, rb->desc);
    if (cur == nullptr) return -1;
    const bool lv = c->kind == SDTS_CT_LV;
    int r;
    while ((r = sdbi_fetchcur(rb->be, cur)) == 1) {
        sdbismp_t s;
        if (sdbi_getdacur(rb->be, cur, &s) != 0) goto fail;
        // A sample outside the range a driver was given is skipped: every
        // fill then moves the range on, so that a read always ends.
        if ((rb->from != 0 && s.ts < rb->from) || (rb->to != 0 && s.ts > rb->to)) continue;
        if (!len_ok(c, s.len) || (s.len > 0 && s.data == nullptr)) {
            eci_error_set(nullptr, 0, SDBI_E_DESCRIBE, 0, "Stored sample of %d bytes does not fit the column.",
                          nullptr, 0, s.len);
            goto fail;
        }
        int32_t need = rb->rec + (lv ? s.len : 0);
        if (rb->used + need >= rb->size) {
            if (rb->count > 0) {
                // The record is fetched again by the next fill.
                rb->marks |= SDBI_RB_FULL;
                break;
            }
            // One record larger than the buffer: the buffer grows to it,
            // so that a long value is read back, never taken for no data.
            if (grow(rb, (int64_t)need + 1) != 0) goto fail;
        }
        uint8_t *p = rb->buf + rb->used;
        memcpy(p, &s.ts, 8);
        p += 8;
        if (lv) {
            uint16_t l = (uint16_t)s.len;
            memcpy(p, &l, 2);
            p += 2;
        }
        if (s.len > 0) memcpy(p, s.data, (size_t)s.len);
        rb->used += need;
        rb->count++;
        // The range used up: no full mark, so the read ends after these.
        if (!move_past(rb, s.ts)) break;
    }
    if (r < 0) goto fail;
    return sdbi_closecur(rb->be, cur);
fail: {
    // Closing the storage engine's cursor clears the thread's record:
    // the failure is recorded again after it.
    int code = eci_error_code();
    char msg[SDBI_ERRTXT];
    snprintf(msg, sizeof msg, "%s", eci_error_msg());
    sdbi_closecur(rb->be, cur);
    if (code != 0) eci_error_set(nullptr, 0, code, 1, "%s", nullptr, 0, msg);
    return -1;
}
}

int sdbi_get_dat(sdbi_t *be, sdtscol_t *col, int flags, uint64_t from, uint64_t to, void *state, void *rate,
                 void *buf, void *, int32_t limit, int32_t *count, sdbirbuf_t *rb)
{
    if (count == nullptr || rb == nullptr || col == nullptr || be == nullptr) {
        fail(SDBI_E_STATE);
        return -1;
    }
    *count = 0;
    if (from != 0) {
        rb->from = from;
        rb->to = to;
        rb->desc = (flags & SDTS_CUR_DESC) != 0;
        rb->marks = 0;
        rb->last_rate = 0;
        if (get_dbi_dat(rb) != 0) return -1;
        if (rb->count == 0) {
            rb->marks |= SDBI_RB_NODATA;
            return 0;
        }
    }
    if (state != nullptr) memset(state, 0, 8);
    struct Rate {
        double rate;
        uint64_t ts;
    } out = {0, 0};
    if (rb->consumed >= rb->count) {
        if (rate != nullptr) memcpy(rate, &out, sizeof out);
        return (rb->marks & SDBI_RB_NODATA) ? 0 : 5;
    }
    const bool lv = col->kind == SDTS_CT_LV;
    const int32_t d = col->dsize;
    uint8_t *dst = (uint8_t *)buf;
    {
        const uint8_t *p = rb->buf + rb->pos;
        memcpy(&out.ts, p, 8);
        if (col->kind == SDTS_CT_H) {
            out.rate = col->rate != nullptr ? col->rate->rate : 0;
        } else if (col->kind == SDTS_CT_M) {
            float f;
            memcpy(&f, p + 8, 4);
            out.rate = f;
            if (rb->last_rate == 0) rb->last_rate = f;
        } else {
            out = {0, 0};
        }
        if (rate != nullptr) memcpy(rate, &out, sizeof out);
    }
    for (;;) {
        if (*count >= limit) return 1;
        const uint8_t *p = rb->buf + rb->pos;
        uint64_t ts;
        memcpy(&ts, p, 8);
        if (*count > 0 && col->kind == SDTS_CT_M) {
            float f;
            memcpy(&f, p + 8, 4);
            if (f != rb->last_rate) {
                rb->last_rate = f;
                return 4;
            }
        }
        if (*count > 0 && !rb->desc && (col->kind == SDTS_CT_H || col->kind == SDTS_CT_M)) {
            uint8_t mark = col->kind == SDTS_CT_H ? p[8] : p[12];
            if (mark) return 2;
        }
        int32_t len = rb->rec;
        if (state != nullptr) {
            uint64_t next = rb->desc ? ts - 1 : ts + 1;
            memcpy(state, &next, 8);
        }
        switch (col->kind) {
        case SDTS_CT_H:
            if (dst != nullptr) memcpy(dst, p + 9, (size_t)d), dst += d;
            break;
        case SDTS_CT_M:
            if (dst != nullptr) memcpy(dst, p + 13, (size_t)d), dst += d;
            break;
        case SDTS_CT_LF:
            if (dst != nullptr) memcpy(dst, p, (size_t)d + 8), dst += d + 8;
            break;
        default: {
            uint16_t l;
            memcpy(&l, p + 8, 2);
            len += l;
            if (dst != nullptr) memcpy(dst, p, (size_t)l + 10), dst += l + 10;
            break;
        }
        }
        (void)lv;
        rb->pos += len;
        rb->consumed++;
        (*count)++;
        if (rb->desc && (col->kind == SDTS_CT_H || col->kind == SDTS_CT_M)) {
            uint8_t mark = col->kind == SDTS_CT_H ? p[8] : p[12];
            if (mark && rb->consumed < rb->count) return 2;
        }
        if (rb->consumed >= rb->count) {
            if (!(rb->marks & SDBI_RB_FULL)) return 5;
            if (get_dbi_dat(rb) != 0) return -1;
            if (rb->count == 0) return 5;
        }
    }
}

} // extern "C"
