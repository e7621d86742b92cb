/*
 * sdts_cfb.cpp - the stored-data reader of cursors: data files listed for
 * the range, read CUR_READ_FILE at a time into per-column buffers of
 * decoded samples, and the merge of those with the memory rings.
 *
 * Every length taken from a file has been checked by the file reader
 * (sdts_get_datf, sdts_get_col_datf_at); this reader checks again what
 * it relies on itself (sample counts against data lengths, variable-size
 * records against their entry) and refuses damaged coded data instead of
 * buffering short or misread samples.
 */
#include "sdts_cfb.h"
#include "sdbi_int.h"

#include <math.h>
#include <string.h>

#include <utility>

#include "eci_rtut.h"
#include "sdts_col.h"
#include "sdts_ins_int.h"
#include "sdts_util.h"

namespace {

using sdts::fail;
using sdts::mfree;

uint64_t ufloor(double x) { return x <= 0 ? 0 : eci_rt_ut_dbl_to_ui64(floor(x)); }

void *alloc(uint64_t n)
{
    void *p = eci_g_memdrv.mem_malloc(n == 0 ? 1 : n);
    if (p == nullptr) fail(1);
    return p;
}

int damaged()
{
    fail(SDTS_E_DATF_CORRUPT);
    return -1;
}

/* Bytes a buffered H, M or L fixed sample takes. */
int32_t rec_of(const sdtscol_t *c)
{
    if (c->kind == SDTS_CT_LV) return 0;
    if (c->kind == SDTS_CT_LF) return c->rec_size;
    if (c->kind == SDTS_CT_M && c->dt[2].type == ECI_DT_BOOL) return c->dt[2].ecount > 0 ? c->dt[2].ecount : 1;
    return c->dsize;
}

bool coded(const sdtscol_t *c) { return c->kind == SDTS_CT_M && (c->blk != nullptr || c->dt[2].type == ECI_DT_BOOL); }

/* Room for extra more bytes: the first buffer is sized for a refill's
 * worth of samples, later ones grow to 1.1 times what is needed. */
int ensure(sdtscfb_t *r, sdtscfbcol_t *cc, int64_t extra, double rate)
{
    int64_t need = cc->len + extra;
    if (need <= cc->cap) return 0;
    int64_t want = (int64_t)((double)need * 1.1) + 16;
    if (cc->cap == 0 && cc->rec > 0) {
        const sdtssync_t *s = r->db->sync;
        double per = s != nullptr ? s->period[cc->col->kidx] : 1;
        double first = (rate >= 1 ? floor(rate) : 1) * per * cc->rec * r->per_refill * 1.1;
        if (first > (double)want && first < (double)(1 << 26)) want = (int64_t)first;
    }
    void *p = eci_g_memdrv.mem_realloc(cc->buf, (uint64_t)want);
    if (p == nullptr) {
        fail(1);
        return -1;
    }
    cc->buf = (uint8_t *)p;
    cc->cap = want;
    return 0;
}

int add_seg(sdtscfbcol_t *cc, const sdtscfbseg_t &s)
{
    if (cc->nseg == cc->segcap && !sdts::grow_by(cc->segs, cc->segcap, cc->segcap == 0 ? 5 : 6)) return -1;
    cc->segs[cc->nseg++] = s;
    return 0;
}

/* Moves the consumed samples out of the buffer and the used-up segments
 * out of the list. */
void compact(sdtscfb_t *r, sdtscfbcol_t *cc)
{
    if (cc->off > 0) {
        memmove(cc->buf, cc->buf + cc->off, (size_t)(cc->len - cc->off));
        cc->len -= cc->off;
        cc->off = 0;
    }
    if (cc->seg0 > 0 || cc->seg_used > 0) {
        int32_t keep = cc->nseg - cc->seg0;
        if (keep > 0) memmove(cc->segs, cc->segs + cc->seg0, sizeof(sdtscfbseg_t) * (size_t)keep);
        cc->nseg = keep;
        cc->seg0 = 0;
        if (keep > 0 && cc->seg_used > 0) {
            sdtscfbseg_t &s = cc->segs[0];
            s.first = r->desc ? s.first - (uint64_t)cc->seg_used : s.first + (uint64_t)cc->seg_used;
            s.count -= cc->seg_used;
        }
        cc->seg_used = 0;
    }
}

/* 0 when the segments account for exactly the buffered samples. */
int check_segs(const sdtscfbcol_t *cc)
{
    if (cc->rec == 0 || cc->col->kind == SDTS_CT_LF) return 0;
    int64_t sum = -cc->seg_used;
    for (int32_t i = cc->seg0; i < cc->nseg; i++) sum += cc->segs[i].count;
    if (sum == cc->n) return 0;
    fail(SDTS_E_SEGCNT);
    return -1;
}

uint64_t seg_time(const sdtscfbseg_t &s, int64_t j, bool desc)
{
    double k = desc ? (double)s.first - (double)j : (double)s.first + (double)j;
    return s.start + ufloor(k * s.period);
}

/* The time of the next buffered sample (n > 0). */
uint64_t next_ts(const sdtscfb_t *r, const sdtscfbcol_t *cc)
{
    if (cc->rec > 0 && cc->col->kind != SDTS_CT_LF) return seg_time(cc->segs[cc->seg0], cc->seg_used, r->desc);
    uint64_t t;
    memcpy(&t, cc->buf + cc->off, 8);
    return t;
}

/* Bytes of the next buffered L variable record. */
int64_t next_vlen(const sdtscfbcol_t *cc)
{
    uint16_t l;
    memcpy(&l, cc->buf + cc->off + 8, 2);
    return SDTS_VREC_HDR + l;
}

void consume(sdtscfbcol_t *cc, int64_t k)
{
    if (cc->rec == 0) {
        for (int64_t i = 0; i < k; i++) cc->off += next_vlen(cc);
    } else {
        cc->off += k * cc->rec;
    }
    cc->n -= k;
    if (cc->rec > 0 && cc->col->kind != SDTS_CT_LF) {
        cc->seg_used += k;
        while (cc->seg0 < cc->nseg && cc->seg_used >= cc->segs[cc->seg0].count) {
            cc->seg_used -= cc->segs[cc->seg0].count;
            cc->seg0++;
        }
    }
}

/* H and M: keeps the samples of [begin, end] of one entry. */
int take_rate_entry(sdtscfb_t *r, sdtscfbcol_t *cc, const sdtsdref_t &ref)
{
    const sdtscent_t *e = ref.ent;
    const sdtscol_t *c = cc->col;
    int64_t count = e->count;
    int32_t vs = cc->rec;
    if (count <= 0) return 0;
    if (!(e->rate > 0) || e->first == 0) return damaged();
    double period = 1e9 / e->rate;
    uint64_t f = e->first - 1;
    auto t = [&](int64_t j) { return e->start + ufloor((double)(f + (uint64_t)j) * period); };
    uint64_t begin = r->begin, end = r->end == 0 ? ~0ull : r->end;
    // Leading samples before the range begin, then trailing ones after its end.
    int64_t lead = 0;
    if (begin > t(0)) {
        double d = ceil((double)(begin - t(0)) / period);
        lead = d >= (double)count ? count : (int64_t)d;
        while (lead > 0 && t(lead - 1) >= begin) lead--;
        while (lead < count && t(lead) < begin) lead++;
    }
    int64_t last = count - 1;
    if (t(last) > end) {
        double d = end < e->start ? -1 : floor((double)(end - e->start) / period) - (double)f;
        last = d < -1 ? -1 : d >= (double)count ? count - 1 : (int64_t)d;
        while (last + 1 < count && t(last + 1) <= end) last++;
        while (last >= 0 && t(last) > end) last--;
    }
    if (last < lead) return 0;
    int64_t kept = last - lead + 1;
    const uint8_t *src = ref.data;
    uint8_t *tmp = nullptr;
    if (coded(c)) {
        if ((tmp = (uint8_t *)alloc((uint64_t)count * (uint64_t)vs)) == nullptr) return -1;
        if (sdts_decode_mdat(const_cast<sdtscol_t *>(c), ref.data, ref.len, (int32_t)count, tmp) != 0) {
            mfree(tmp);
            return -1;
        }
        src = tmp;
    } else if ((int64_t)ref.len != count * vs) {
        return damaged();
    }
    int rc = ensure(r, cc, kept * vs, e->rate);
    if (rc == 0) {
        uint8_t *out = cc->buf + cc->len;
        if (!r->desc) {
            memcpy(out, src + lead * vs, (size_t)(kept * vs));
        } else {
            for (int64_t j = 0; j < kept; j++) memcpy(out + j * vs, src + (last - j) * vs, (size_t)vs);
        }
        sdtscfbseg_t s{e->rate, period, e->start, f + (uint64_t)(r->desc ? last : lead), kept};
        rc = add_seg(cc, s);
        if (rc == 0) {
            cc->len += kept * vs;
            cc->n += kept;
        }
    }
    mfree(tmp);
    return rc;
}

/* L fixed: keeps the records whose times lie in [begin, end]. */
int take_lf_entry(sdtscfb_t *r, sdtscfbcol_t *cc, const sdtsdref_t &ref)
{
    int64_t count = ref.ent->count;
    int32_t rec = cc->rec;
    if (count <= 0) return 0;
    if ((int64_t)ref.len != count * rec) return damaged();
    uint64_t end = r->end == 0 ? ~0ull : r->end;
    if (ensure(r, cc, count * rec, 0) != 0) return -1;
    for (int64_t j = 0; j < count; j++) {
        const uint8_t *p = ref.data + (r->desc ? count - 1 - j : j) * rec;
        uint64_t t;
        memcpy(&t, p, 8);
        if (t < r->begin || t > end) continue;
        memcpy(cc->buf + cc->len, p, (size_t)rec);
        cc->len += rec;
        cc->n++;
    }
    return 0;
}

/* L variable: the records of the entry whose times lie in [begin, end],
 * each checked against the entry's length before it is used. */
int take_lv_entry(sdtscfb_t *r, sdtscfbcol_t *cc, const sdtsdref_t &ref)
{
    int64_t count = ref.ent->count;
    if (count <= 0) return 0;
    int64_t *offs = (int64_t *)alloc(sizeof(int64_t) * (uint64_t)count);
    if (offs == nullptr) return -1;
    int64_t at = 0, j = 0;
    for (; j < count && at + SDTS_VREC_HDR <= ref.len; j++) {
        uint16_t l;
        memcpy(&l, ref.data + at + 8, 2);
        if (at + SDTS_VREC_HDR + l > ref.len) break;
        offs[j] = at;
        at += SDTS_VREC_HDR + l;
    }
    // Exactly count records that fill the entry's data.
    if (j != count || at != ref.len) {
        mfree(offs);
        return damaged();
    }
    uint64_t end = r->end == 0 ? ~0ull : r->end;
    int rc = ensure(r, cc, ref.len, 0);
    for (int64_t j = 0; rc == 0 && j < count; j++) {
        const uint8_t *p = ref.data + offs[r->desc ? count - 1 - j : j];
        uint64_t t;
        uint16_t l;
        memcpy(&t, p, 8);
        memcpy(&l, p + 8, 2);
        if (t < r->begin || t > end) continue;
        memcpy(cc->buf + cc->len, p, (size_t)(SDTS_VREC_HDR + l));
        cc->len += SDTS_VREC_HDR + l;
        cc->n++;
    }
    mfree(offs);
    return rc;
}

int take_entry(sdtscfb_t *r, sdtscfbcol_t *cc, const sdtsdref_t &ref)
{
    switch (cc->col->kind) {
    case SDTS_CT_LF: return take_lf_entry(r, cc, ref);
    case SDTS_CT_LV: return take_lv_entry(r, cc, ref);
    default: return take_rate_entry(r, cc, ref);
    }
}

/* All of the column's entries in a read file, in delivery order. More
 * than SDTS_DATF_REFS of them are taken in chunks, never dropped. */
int take_file(sdtscfb_t *r, sdtscfbcol_t *cc, const sdtsdatf_t *f)
{
    sdtsdref_t chunk[SDTS_DATF_REFS];
    sdtsdref_t *all = nullptr;
    int32_t n = 0, cap = 0;
    for (;;) {
        int got = sdts_get_col_datf_at(f, cc->col, n, chunk, SDTS_DATF_REFS);
        if (got < 0) {
            mfree(all);
            return -1;
        }
        if (got > 0) {
            if (n + got > cap) {
                cap = n + got + SDTS_DATF_REFS;
                void *p = eci_g_memdrv.mem_realloc(all, sizeof(sdtsdref_t) * (uint64_t)cap);
                if (p == nullptr) {
                    mfree(all);
                    fail(1);
                    return -1;
                }
                all = (sdtsdref_t *)p;
            }
            memcpy(all + n, chunk, sizeof(sdtsdref_t) * (size_t)got);
            n += got;
        }
        if (got < SDTS_DATF_REFS) break;
    }
    int rc = 0;
    for (int32_t i = 0; rc == 0 && i < n; i++) rc = take_entry(r, cc, all[r->desc ? n - 1 - i : i]);
    mfree(all);
    return rc;
}

} // namespace

extern "C" {

namespace {

/* A reader over a back end: one read buffer per column, each starting its
 * read at the first call. */
int open_dbi(sdtsdb_t *db, sdtscol_t *const *cols, int32_t ncols, uint64_t begin, uint64_t end, int desc,
             sdtscfb_t **out)
{
    sdtscfb_t *r = (sdtscfb_t *)alloc(sizeof *r);
    if (r == nullptr) return -1;
    memset(r, 0, sizeof *r);
    r->db = db;
    r->desc = desc != 0;
    r->begin = begin;
    r->end = end;
    memset(r->done, 1, sizeof r->done);
    if (ncols > 0 && (r->cols = (sdtscfbcol_t *)alloc(sizeof(sdtscfbcol_t) * (uint64_t)ncols)) == nullptr) {
        sdts_cfb_close(r);
        return -1;
    }
    for (int32_t i = 0; i < ncols; i++) {
        sdtscfbcol_t *cc = &r->cols[i];
        memset(cc, 0, sizeof *cc);
        cc->col = cols[i];
        r->ncols = i + 1;
        if ((cc->rbuf = sdbi_alloc_rbuf(db->be, cols[i])) == nullptr) {
            sdts_cfb_close(r);
            return -1;
        }
    }
    *out = r;
    return 0;
}

/* Stored data from the back end: the read starts at the first call, over
 * the reader's range (ascending cut at limit, descending from skip_to
 * down when positioned first), and continues where it stopped. */
int get_dbi_pers(sdtsdb_t *db, int flags, sdtscfb_t *r, sdtscfbcol_t *cc, int skip, uint64_t skip_to,
                 uint64_t limit, int32_t room, void *buf, int64_t size, int32_t *count, sdtsrdrate_t *rate,
                 uint64_t *last)
{
    if (r == nullptr || cc == nullptr || cc->rbuf == nullptr) {
        fail(SDTS_E_NOFRANGE);
        return -1;
    }
    sdbirbuf_t *rb = cc->rbuf;
    bool desc = (flags & SDTS_CUR_DESC) != 0;
    uint64_t from = 0, to = 0;
    if (!rb->started) {
        uint64_t lo = r->begin, hi = r->end;
        if (hi != 0 && lo > hi) std::swap(lo, hi);
        if (!desc && limit != ~0ull && (hi == 0 || limit < hi)) hi = limit;
        if (desc && skip && (hi == 0 || skip_to < hi)) hi = skip_to;
        from = lo != 0 ? lo : 1;
        to = hi;
        if (to != 0 && from > to) {
            // Nothing of the range lies before the limit: an empty read.
            to = from - 1 > 0 ? from - 1 : 1;
            from = to + 1;
        }
        rb->started = 1;
    }
    uint64_t state = 0;
    struct {
        double rate;
        uint64_t ts;
    } rr = {0, 0};
    if (cc->col->kind == SDTS_CT_LV && !skip) {
        // One L variable record per call, and only when it fits.
        if (from != 0) {
            int s0 = sdbi_get_dat(db->be, cc->col, flags, from, to, nullptr, nullptr, nullptr, nullptr, 0, count, rb);
            if (s0 <= 0) return s0;
            from = 0;
        }
        room = 1;
        if (rb->consumed < rb->count) {
            uint16_t l;
            memcpy(&l, rb->buf + rb->pos + 8, 2);
            if ((int64_t)l + 10 > size) {
                fail(SDTS_E_BUFSHORT);
                return -1;
            }
        }
    }
    int s = sdbi_get_dat(db->be, cc->col, flags, from, to, &state, &rr, buf, nullptr, skip ? 0 : room, count, rb);
    if (s < 0) return -1;
    rate->rate = rr.rate;
    rate->ts = rr.ts;
    rate->start = rr.ts;
    rate->no = 0;
    if (*count > 0) {
        *last = desc ? state + 1 : state - 1;
        cc->got = 1;
        // The block's times follow from one clock: the column's own when
        // the first sample lies on it, else one that starts at the oldest
        // sample of the block (descending) or its first (ascending).
        sdtscol_t *c = cc->col;
        if (desc && rr.rate > 0) {
            rate->start = *last;
            rate->no = (uint64_t)(*count - 1);
        }
        if (c->kind == SDTS_CT_H && c->rate != nullptr && c->rate->rate == rr.rate && rr.ts >= c->rate->start) {
            double k = floor((double)(rr.ts - c->rate->start) / c->rate->period + 0.5);
            sdtsrdrate_t fit = {rr.rate, rr.ts, c->rate->start, (uint64_t)k};
            if (sdts_rdrate_ts(&fit, 0, desc) == rr.ts) *rate = fit;
        }
    }
    if (skip) return rb->consumed < rb->count ? SDTS_BLK_MORE : s == 1 ? 0 : s;
    if (s == 0 && cc->got) return SDTS_BLK_FINISHED;
    return s;
}

} // namespace

int sdts_cfb_open(sdtsdb_t *db, sdtscol_t *const *cols, int32_t ncols, uint64_t begin, uint64_t end, int desc,
                  const sdtsidxflt_t *flt, sdtslstcancel_t *cancel, sdtscfb_t **out)
{
    *out = nullptr;
    if (db->be != nullptr) return open_dbi(db, cols, ncols, begin, end, desc, out);
    if (db->sync == nullptr || db->path == nullptr) {
        fail(SDTS_E_NOSTORAGE);
        return -1;
    }
    sdtscfb_t *r = (sdtscfb_t *)alloc(sizeof *r);
    if (r == nullptr) return -1;
    memset(r, 0, sizeof *r);
    r->db = db;
    r->desc = desc != 0;
    r->begin = begin;
    r->end = end;
    r->per_refill = db->sync->cur_read_file > 1 ? db->sync->cur_read_file : 1;
    r->fflags = sdts_datf_fflags(db);
    if (ncols > 0 && (r->cols = (sdtscfbcol_t *)alloc(sizeof(sdtscfbcol_t) * (uint64_t)ncols)) == nullptr) {
        sdts_cfb_close(r);
        return -1;
    }
    uint8_t sel[SDTS_FLST_SEL] = {0};
    for (int32_t i = 0; i < ncols; i++) {
        sdtscfbcol_t *cc = &r->cols[i];
        memset(cc, 0, sizeof *cc);
        cc->col = cols[i];
        cc->sel = cols[i]->kidx * 3 + cols[i]->save_group;
        cc->rec = rec_of(cols[i]);
        sel[cc->sel] = 1;
        r->ncols = i + 1;
    }
    for (int k = 0; k < SDTS_FLST_SEL; k++) r->done[k] = sel[k] == 0;
    int utc = (db->flags & SDTS_DBF_SYNC_DIR_UTC) != 0;
    int rc = sdts_get_db_file_lst(db->io_drv, db->path, r->fflags, r->desc, utc, SDTS_LST_CURSOR, begin, end, sel,
                                  flt, cancel, &r->lst);
    if (rc < 0) {
        sdts_cfb_close(r);
        return -1;
    }
    if (rc == 0) memset(r->done, 1, sizeof r->done);
    *out = r;
    return 0;
}

void sdts_cfb_close(sdtscfb_t *r)
{
    if (r == nullptr) return;
    for (int32_t i = 0; i < r->ncols; i++) {
        mfree(r->cols[i].buf);
        mfree(r->cols[i].segs);
        sdbi_free_rbuf(r->cols[i].rbuf);
    }
    mfree(r->cols);
    sdts_free_db_file_lst(r->lst);
    mfree(r);
}

sdtscfbcol_t *sdts_cfb_col(sdtscfb_t *r, const sdtscol_t *col)
{
    for (int32_t i = 0; r != nullptr && i < r->ncols; i++)
        if (r->cols[i].col == col) return &r->cols[i];
    return nullptr;
}

int read_cf_group(sdtscfb_t *r, int kind, int group, int32_t nfiles)
{
    int sel = kind * 3 + group;
    if (r->done[sel] != 0 || r->lst == nullptr) {
        r->done[sel] = 1;
        return 0;
    }
    for (int32_t i = 0; i < r->ncols; i++)
        if (r->cols[i].sel == sel) compact(r, &r->cols[i]);
    int32_t taken = 0;
    while (taken < nfiles) {
        sdtsflitem_t *it = sdts_get_next_db_flinfo(r->lst, kind, group);
        if (it == nullptr) {
            r->done[sel] = 1;
            break;
        }
        taken++;
        sdtsdatf_t *f = nullptr;
        int g = sdts_get_datf(r->db->io_drv, it->path, r->fflags, &f);
        if (g < 0) return -1;
        if (g == 0) continue; // a damaged file, reported and skipped
        int rc = 0;
        for (int32_t i = 0; rc == 0 && i < r->ncols; i++)
            if (r->cols[i].sel == sel) rc = take_file(r, &r->cols[i], f);
        sdts_destroy_datf(f);
        if (rc != 0) return -1;
    }
    return taken > 0 ? 1 : 0;
}

int ref_cf_dat(sdtscfb_t *r, sdtscfbcol_t *cc)
{
    // Files may hold nothing of this column (or of its range): read on
    // until it has samples or its group has no further file.
    while (cc->n == 0) {
        int rc = read_cf_group(r, cc->sel / 3, cc->sel % 3, r->per_refill);
        if (rc < 0) return -1;
        if (rc == 0 && cc->n == 0) return 0;
    }
    return 1;
}

int sdts_get_cfb_dat(sdtscfb_t *r, sdtscfbcol_t *cc, uint64_t limit, int32_t room, void *buf, int64_t size,
                     int32_t *count, sdtsrdrate_t *rate, uint64_t *last)
{
    *count = 0;
    int rc = ref_cf_dat(r, cc);
    if (rc < 0) return -1;
    if (rc == 0) return cc->got != 0 ? SDTS_BLK_FINISHED : 0;
    if (check_segs(cc) != 0) return -1;
    uint64_t t0 = next_ts(r, cc);
    if (!r->desc && t0 > limit) return SDTS_BLK_MORE;
    uint8_t *out = (uint8_t *)buf;
    if (cc->rec == 0) {
        int64_t l = next_vlen(cc);
        if (l > size) {
            fail(SDTS_E_BUFSHORT);
            return -1;
        }
        if (room < 1) return SDTS_BLK_MORE;
        memcpy(out, cc->buf + cc->off, (size_t)l);
        rate->rate = 0;
        rate->ts = *last = t0;
        rate->start = t0;
        rate->no = 0;
        consume(cc, 1);
        *count = 1;
        cc->got = 1;
        return SDTS_BLK_MORE;
    }
    int64_t avail = cc->n;
    bool segd = cc->col->kind != SDTS_CT_LF;
    if (segd) avail = cc->segs[cc->seg0].count - cc->seg_used;
    int64_t k = avail < room ? avail : room;
    if (k * cc->rec > size) k = size / cc->rec;
    if (k == 0) {
        if (room < 1) return SDTS_BLK_MORE;
        fail(SDTS_E_BUFSHORT);
        return -1;
    }
    // Ascending reads stop at the limit (where memory takes over).
    if (!r->desc && limit != ~0ull) {
        int64_t ok = 0;
        while (ok < k) {
            uint64_t t;
            if (segd) t = seg_time(cc->segs[cc->seg0], cc->seg_used + ok, false);
            else memcpy(&t, cc->buf + cc->off + ok * cc->rec, 8);
            if (t > limit) break;
            ok++;
        }
        k = ok;
    }
    memcpy(out, cc->buf + cc->off, (size_t)(k * cc->rec));
    rate->rate = segd ? cc->segs[cc->seg0].rate : 0;
    rate->ts = t0;
    rate->start = t0;
    rate->no = 0;
    if (segd) {
        // The segment's clock, not the first time: the times of the block
        // are the ones the ring gave its samples.
        const sdtscfbseg_t &g = cc->segs[cc->seg0];
        rate->start = g.start;
        rate->no = r->desc ? g.first - (uint64_t)cc->seg_used : g.first + (uint64_t)cc->seg_used;
    }
    if (segd) *last = seg_time(cc->segs[cc->seg0], cc->seg_used + k - 1, r->desc != 0);
    else memcpy(last, cc->buf + cc->off + (k - 1) * cc->rec, 8);
    consume(cc, k);
    *count = (int32_t)k;
    cc->got = 1;
    return SDTS_BLK_MORE;
}

int sdts_skip_cfb_dat(sdtscfb_t *r, sdtscfbcol_t *cc, uint64_t t)
{
    for (;;) {
        int rc = ref_cf_dat(r, cc);
        if (rc < 0) return -1;
        if (rc == 0) return cc->got != 0 ? SDTS_BLK_FINISHED : 0;
        if (check_segs(cc) != 0) return -1;
        while (cc->n > 0 && next_ts(r, cc) > t) consume(cc, 1);
        if (cc->n > 0) return SDTS_BLK_MORE;
    }
}

int get_pers_dat(sdtsdb_t *db, int flags, sdtscfb_t *r, sdtscfbcol_t *cc, int skip, uint64_t skip_to,
                 uint64_t limit, int32_t room, void *buf, int64_t size, int32_t *count, sdtsrdrate_t *rate,
                 uint64_t *last)
{
    *count = 0;
    if (db->sync == nullptr && db->be == nullptr) {
        fail(SDTS_E_NOSTORAGE);
        return -1;
    }
    if (db->be != nullptr)
        return get_dbi_pers(db, flags, r, cc, skip, skip_to, limit, room, buf, size, count, rate, last);
    if (r == nullptr || cc == nullptr) {
        fail(SDTS_E_NOFRANGE);
        return -1;
    }
    if (skip) return sdts_skip_cfb_dat(r, cc, skip_to);
    return sdts_get_cfb_dat(r, cc, limit, room, buf, size, count, rate, last);
}

namespace {

int mem_block(sdtscol_t *c, int flags, uint64_t begin, uint64_t end, sdtsrdpos_t *rd, int32_t room, void *buf,
              int64_t size, int32_t *count, sdtsrdrate_t *rate)
{
    if (c->kind == SDTS_CT_M) return get_mdat_mi(c, flags, begin, end, rd, room, buf, size, count, rate);
    return get_mdat_hi_lo(c, flags, begin, end, rd, room, buf, size, count, rate);
}

} // namespace

/*
 * Sources of the merge (rd->src):
 *
 *   ascending, oldest memory time <= begin:   MEM
 *   ascending, otherwise:                     STORE --(storage reaches the
 *                                             oldest memory time, or ends)--> MEM
 *   descending, memory empty:                 STORE
 *   descending, otherwise:                    MEM --(memory exhausted:
 *                                             sdts_skip_cfb_dat before the
 *                                             oldest memory sample)--> SKIP
 *                                             --> STORE, or DONE
 */
int sdts_get_col_fmd(sdtsdb_t *db, sdtscol_t *c, int flags, uint64_t begin, uint64_t end, int32_t room,
                     sdtsrdpos_t *rd, sdtsrdrate_t *rate, void *buf, int64_t size, int32_t *count, sdtscfb_t *r,
                     sdtscfbcol_t *cc)
{
    *count = 0;
    bool desc = (flags & SDTS_CUR_DESC) != 0;
    uint64_t hi = end == 0 ? ~0ull : end;
    uint64_t last = 0;
    if ((flags & SDTS_CUR_PERSDAT) == 0) {
        rd->src = SDTS_RD_MEM;
        return mem_block(c, flags, begin, hi, rd, room, buf, size, count, rate);
    }
    if ((flags & SDTS_CUR_MEMDAT) == 0) {
        rd->src = SDTS_RD_STORE;
        int s = get_pers_dat(db, flags, r, cc, 0, 0, ~0ull, room, buf, size, count, rate, &last);
        return s == SDTS_BLK_MORE && *count == 0 ? SDTS_BLK_FINISHED : s;
    }
    uint64_t st = 0, et = 0;
    int held = sdts_get_col_setime(c, &st, &et);
    if (held < 0) return -1;
    if (rd->src == 0) {
        rd->ts = desc ? hi : begin;
        if (!desc) rd->src = held == 1 && st <= begin ? SDTS_RD_MEM : SDTS_RD_STORE;
        else rd->src = held == 0 ? SDTS_RD_STORE : SDTS_RD_MEM;
    }
    if (!desc) {
        if (rd->src == SDTS_RD_STORE) {
            // Stored samples up to just before the oldest one memory holds.
            int s = 0;
            for (int tries = 0; tries < 4; tries++) {
                uint64_t limit = held == 1 ? (st > 0 ? st - 1 : 0) : hi;
                if (limit > hi) limit = hi;
                s = get_pers_dat(db, flags, r, cc, 0, 0, limit, room, buf, size, count, rate, &last);
                if (s < 0) return -1;
                // Stopped at the limit while the ring moved on: what it
                // overwrote meanwhile is in the files.
                uint64_t st2 = st;
                if (*count > 0 || s != SDTS_BLK_MORE || sdts_get_col_setime(c, &st2, &et) != 1 || st2 == st) break;
                st = st2;
            }
            if (*count > 0) {
                rd->ts = last + 1;
                return SDTS_BLK_MORE;
            }
            rd->src = SDTS_RD_MEM;
        }
        if (rd->src == SDTS_RD_DONE) return SDTS_BLK_MEMEND;
        return mem_block(c, flags, rd->mem_open != 0 ? begin : (rd->ts > begin ? rd->ts : begin), hi, rd, room, buf,
                         size, count, rate);
    }
    if (rd->src == SDTS_RD_MEM) {
        int s = mem_block(c, flags, begin, hi, rd, room, buf, size, count, rate);
        if (s != SDTS_BLK_MEMEND) return s;
        // Memory is read down to its oldest sample: storage continues
        // just before the last sample memory handed out (the ring may
        // have moved on since), or before the oldest memory holds.
        held = sdts_get_col_setime(c, &st, &et);
        if (held < 0) return -1;
        uint64_t t = rd->last_ts > 0 ? rd->last_ts - 1 : held == 1 && st > 0 ? st - 1 : hi;
        if (t > hi) t = hi;
        int32_t none = 0;
        int k = t < begin ? 0 : get_pers_dat(db, flags, r, cc, 1, t, 0, 0, nullptr, 0, &none, rate, &last);
        if (k < 0) return -1;
        if (k != SDTS_BLK_MORE) {
            rd->src = SDTS_RD_DONE;
            return *count > 0 ? SDTS_BLK_MEMEND : SDTS_BLK_FINISHED;
        }
        rd->src = SDTS_RD_SKIP;
        rd->ts = t;
        if (*count > 0) return SDTS_BLK_MORE;
    }
    if (rd->src == SDTS_RD_SKIP) rd->src = SDTS_RD_STORE;
    if (rd->src == SDTS_RD_STORE) {
        int s = get_pers_dat(db, flags, r, cc, 0, 0, ~0ull, room, buf, size, count, rate, &last);
        if (s < 0) return -1;
        if (*count > 0) {
            rd->ts = last > 0 ? last - 1 : 0;
            return SDTS_BLK_MORE;
        }
        rd->src = SDTS_RD_DONE;
        return s;
    }
    return SDTS_BLK_FINISHED;
}

} // extern "C"
