/*
 * sdts_bulk.cpp - cursor blocks: the samples of all columns of a cursor
 * for a stretch of time, gathered per column in one step, then sorted
 * into delivery order.
 *
 * Gathering windows lie on a grid over the working range, so that a block
 * ends where an interval ends:
 *
 *   ascending               window 0 = [b, b + s], window k = [b + ks + 1, b + (k+1)s]
 *   ascending, intervals    window k = [b + ks, b + (k+1)s - 1]
 *     labelled by start     (an interval [t, t + intv - 1] never straddles two blocks)
 *   descending              window 0 = [e - s, e], window k = [e - (k+1)s, e - ks - 1]
 *
 * with b, e the working begin and end, s the block time span, every window
 * clipped to [b, e]. A gathering window spans one or more whole cells: it
 * doubles while passes stay well below the entry threshold (each pass
 * costs a time search per column whatever it finds) and halves after a
 * pass beyond it. Descending cursors without interval gather from the
 * working end backwards, so each block stays bounded and the records come
 * out strictly newest first across blocks. A pass that finds nothing jumps
 * to the window of the nearest sample beyond it (over all columns) and ends
 * the gathering when there is none, instead of walking empty time window by
 * window. Once a cursor has copied a few MiB out of rings, the stretches of
 * ring its next block is expected to copy are prefetched while the current
 * block is taken (plan_readahead, sdts_bulk_readahead_exec).
 *
 * An ascending interval cursor without windows over kDirectCols columns or
 * more, all read from memory, gathers no blocks (direct): its interval
 * routine has the block hold one column's samples of one interval at a time
 * (sdts_bulk_direct), which stays in the caches where a block of whole
 * intervals of every column would not.
 *
 * Block entries (sdtsbent_t, 24 bytes):
 *   OFFSET SIZE DESCRIPTION
 *   0      8    timestamp, ns
 *   8      8    offset of the value in the data buffer
 *   16     4    L: value length; H, M: 1-based rate-table index, with
 *               SDTS_BENT_SEGSTART on the first sample of an M rate entry
 *   20     2    column position in the cursor
 *   22     2    zero
 */
#include <math.h>
#include <string.h>

#include <algorithm>

#include "eci_error.h"
#include "eci_flt.h"
#include "eci_mem.h"
#include "sdts_cur_int.h"
#include "sdts_get_int.h"
#include "sdts_ins_int.h"
#include "sdts_mm_int.h"
#include "sdts_util.h"

using sdts::fail;
using sdts::mfree;
using sdts::zalloc;

namespace {

constexpr int kSelectTries = 4;
constexpr int64_t kMaxCells = 1 << 20;
/* Read-ahead: the cache line, the most a block prefetches for the next
 * gathering (a quarter of a common second-level cache, leaving room for
 * the block itself), and what a cursor copies out of rings before it
 * reads ahead at all. A short read mostly finds its rings in the caches,
 * just written or read before, where prefetching only adds work; a read
 * past a few MiB streams them from memory. */
constexpr uint64_t kLine = 64;
constexpr uint64_t kReadAheadMax = 256u * 1024u;
constexpr uint64_t kReadAheadAfter = 4u * 1024u * 1024u;

bool grow(void **p, int64_t *cap, int64_t need, int64_t step, uint64_t elem)
{
    if (need <= *cap) return true;
    int64_t cap2 = *cap + ((need - *cap + step - 1) / step) * step;
    void *q = eci_g_memdrv.mem_realloc(*p, (uint64_t)cap2 * elem);
    if (q == nullptr) {
        fail(1);
        return false;
    }
    *p = q;
    *cap = cap2;
    return true;
}

bool reserve_data(sdtsbulk_t *b, uint64_t more)
{
    uint64_t need = b->used + more;
    if (need <= b->dcap) return true;
    uint64_t cap2 = b->dcap + ((need - b->dcap) / SDTS_BULK_DATA_STEP) * SDTS_BULK_DATA_STEP + SDTS_BULK_DATA_STEP;
    void *q = eci_g_memdrv.mem_realloc(b->data, cap2);
    if (q == nullptr) {
        fail(1);
        return false;
    }
    b->data = static_cast<uint8_t *>(q);
    b->dcap = cap2;
    return true;
}

/* The rate-table index (1-based) of rate for column cc. */
int rate_index(sdtsbulk_t *b, sdtscurcol_t *cc, double rate, uint32_t *out)
{
    if (cc->last_rate > 0 && eci_flt_cmp_double(rate, b->rates[cc->last_rate - 1]) == 0) {
        *out = (uint32_t)cc->last_rate;
        return 0;
    }
    if (b->nrate == b->rcap) {
        if (b->rcap >= INT32_MAX / 2) {
            fail(1);
            return -1;
        }
        int32_t cap2 = b->rcap > 0 ? b->rcap * 2 : 8;
        void *q = eci_g_memdrv.mem_realloc(b->rates, (uint64_t)cap2 * sizeof(double));
        if (q == nullptr) {
            fail(1);
            return -1;
        }
        b->rates = static_cast<double *>(q);
        b->rcap = cap2;
    }
    b->rates[b->nrate++] = rate;
    cc->last_rate = b->nrate;
    *out = (uint32_t)b->nrate;
    return 0;
}

bool desc_gather(const sdtscurp_t *cur) { return sdts_cur_desc_gather(cur) != 0; }

bool start_grid(const sdtscurp_t *cur)
{
    return cur->intv != 0 && cur->win == nullptr && (cur->wflags & SDTS_CUR_INTVSTART) != 0;
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

/* Cell k of the grid: [*st, *et] before clipping; false when it lies
 * wholly outside the working range. */
bool cell(const sdtscurp_t *cur, int64_t k, uint64_t *st, uint64_t *et)
{
    const uint64_t s = cur->span, wb = cur->wst, we = cur->wet;
    const uint64_t ks = sat_mul((uint64_t)k, s);
    if (desc_gather(cur)) {
        if (k > 0 && ks >= we - wb) return false;
        *et = k == 0 ? we : we - ks - 1;
        *st = sat_sub(we, sat_add(ks, s));
    } else if (start_grid(cur)) {
        if (ks > we - wb) return false;
        *st = wb + ks;
        *et = sat_add(*st, s - 1);
    } else {
        if (k > 0 && ks >= we - wb) return false;
        *st = k == 0 ? wb : wb + ks + 1;
        *et = sat_add(wb + ks, s);
    }
    return true;
}

/* Sets the gathering window to cells k .. k + m - 1 of the grid; false
 * when cell k lies outside the working range. A window of several cells
 * still begins and ends where cells do, so intervals stay whole. */
bool set_window(sdtsbulk_t *b, const sdtscurp_t *cur, int64_t k, int64_t m)
{
    uint64_t st, et, st2, et2;
    if (!cell(cur, k, &st, &et)) return false;
    if (m > 1 && k <= INT64_MAX - m && cell(cur, k + m - 1, &st2, &et2)) {
        if (desc_gather(cur))
            st = st2;
        else
            et = et2;
    } else if (m > 1) {
        if (desc_gather(cur))
            st = cur->wst;
        else
            et = cur->wet;
    }
    if (st < cur->wst) st = cur->wst;
    if (et > cur->wet) et = cur->wet;
    b->wst = st;
    b->wet = et;
    b->wk = k;
    b->wm = m;
    return true;
}

/* The grid window that holds t. */
int64_t window_of(const sdtscurp_t *cur, uint64_t t)
{
    const uint64_t s = cur->span;
    uint64_t k;
    if (desc_gather(cur)) {
        uint64_t d = cur->wet - t;
        k = d <= s ? 0 : (d - 1) / s;
    } else if (start_grid(cur)) {
        k = (t - cur->wst) / s;
    } else {
        uint64_t d = t - cur->wst;
        k = d <= s ? 0 : (d - 1) / s;
    }
    return k > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)k;
}

/* The time of sample number no of a column as a search found it (a hint:
 * the caller checks it through a selection). */
int sample_time(sdtscol_t *c, const sdtsspos_t &p, uint64_t *t)
{
    switch (c->kind) {
    case SDTS_CT_H:
        if (c->rate == nullptr) return 0;
        *t = __atomic_load_n(&c->rate->start, __ATOMIC_ACQUIRE) + (uint64_t)floor((double)p.no * c->rate->period);
        return 1;
    case SDTS_CT_M: {
        const sdtsmmhdr_t *h = c->mm;
        if (h == nullptr || h->count <= 0) return 0;
        const sdtsmment_t *p_e = sdts_mm_at(h, (int32_t)p.mm_pos);
        if (p_e == nullptr) return 0;
        sdtsmment_t e;
        sdts_mm_copy(p_e, &e);
        *t = e.start + (uint64_t)floor((double)p.mm_in * e.period);
        return 1;
    }
    default: {
        uint64_t idx = p.no % (uint64_t)c->save_count;
        uint64_t rec = c->kind == SDTS_CT_LV ? SDTS_LV_SLOT : (uint64_t)c->rec_size;
        *t = sdts::ring_ld64(c->ring + idx * rec);
        return 1;
    }
    }
}

/* The nearest in-memory sample of column cc beyond [wst, wet] in the
 * gathering direction, within the working range: 1 with its time, 0 when
 * none, -1 on error. */
int nearest_sample(sdtscurp_t *cur, sdtscurcol_t *cc, bool desc, uint64_t *out)
{
    sdtsbulk_t *b = cur->blk;
    uint64_t from = desc ? b->wst - 1 : b->wet + 1;
    if (desc ? b->wst <= cur->wst : b->wet >= cur->wet) return 0;
    sdtsspos_t p;
    uint64_t n = sdts_col_icnt(cc->col);
    int r = sdts_search_spos(nullptr, cc->col, desc ? SDTS_CUR_DESC : 0, from, n, &p);
    if (r <= 0) {
        if (r < 0) eci_error_clear_int();
        // No hint: the nearest is taken as the next window itself.
        *out = from;
        return r < 0 ? 1 : 0;
    }
    uint64_t t;
    if (sample_time(cc->col, p, &t) == 0) t = from;
    if (desc ? t > from : t < from) t = from;
    if (desc ? t < cur->wst : t > cur->wet) return 0;
    // The time was read without a lock: check that no sample lies between
    // the window and it before skipping there.
    sdtsmwalk_t w;
    if (t != from) {
        int s = desc ? sdts_select_int(cur->db, cc->col, t + 1, from, 0, &w)
                     : sdts_select_int(cur->db, cc->col, from, t - 1, 0, &w);
        if (s != 0) {
            if (s < 0) eci_error_clear_int();
            t = from;
        }
    }
    *out = t;
    return 1;
}

/* The window to gather after a pass that found nothing: 1 with it set, 0
 * when no column has a sample further on, -1 on error. */
int jump_window(sdtscurp_t *cur)
{
    sdtsbulk_t *b = cur->blk;
    const bool desc = desc_gather(cur);
    bool any = false;
    uint64_t best = 0;
    for (int32_t i = 0; i < cur->ncol; i++) {
        sdtscurcol_t *cc = &cur->cols[i];
        uint64_t t;
        if (cc->frd != nullptr) {
            if (!cc->frd->more) continue;
            // The sample the reader kept back is its next one; without one
            // it knows no time ahead and the next window follows.
            if (cc->frd->next < cc->frd->count) {
                const uint8_t *val;
                int32_t len;
                sdts_cur_pers_sample(cc, desc, &t, &val, &len);
            } else {
                t = desc ? b->wst - 1 : b->wet + 1;
            }
        } else {
            int r = nearest_sample(cur, cc, desc, &t);
            if (r < 0) return -1;
            if (r == 0) continue;
        }
        if (!any || (desc ? t > best : t < best)) best = t;
        any = true;
    }
    if (!any) return 0;
    int64_t k = window_of(cur, best);
    if (k < b->wk + b->wm) k = b->wk + b->wm;
    return set_window(b, cur, k, b->wm) ? 1 : 0;
}

/* Interval cursors over at least this many columns go column by column
 * (sdts_bulk_direct): a block must hold whole intervals, and one interval
 * of that many columns is already far beyond the entry threshold, so its
 * entries, values and order would no longer fit the caches. */
constexpr int32_t kDirectCols = 256;

/* An ascending interval cursor without windows over many columns read
 * from memory only. */
bool direct_cursor(const sdtscurp_t *cur)
{
    if (cur->kind != SDTS_CK_PLAIN || cur->intv == 0 || cur->win != nullptr || (cur->wflags & SDTS_CUR_DESC) != 0 ||
        cur->ncol < kDirectCols)
        return false;
    for (int32_t i = 0; i < cur->ncol; i++)
        if (cur->cols[i].col == nullptr || cur->cols[i].frd != nullptr) return false;
    return true;
}

/* A plain table cursor (or a query cursor whose rows are its columns'
 * values) over in-memory H columns only, without statistics: its blocks
 * may be walked as grids (fetch_vtbl). */
bool grid_cursor(const sdtscurp_t *cur)
{
    const bool rows = cur->kind == SDTS_CK_PLAIN || (cur->kind == SDTS_CK_QUERY && (cur->wflags & SDTS_CUR_QROWS) != 0);
    if (!rows || cur->win != nullptr || cur->intv != 0 || (cur->wflags & SDTS_CUR_VTBL) == 0)
        return false;
    for (int32_t i = 0; i < cur->ncol; i++) {
        const sdtscurcol_t &cc = cur->cols[i];
        if (cc.col == nullptr || cc.frd != nullptr || cc.stat != nullptr || cc.statonly || cc.col->kind != SDTS_CT_H)
            return false;
    }
    return true;
}

/* Notes the entries [start, start + len) of column position pos as one
 * run of the current pass. */
bool add_run(sdtsbulk_t *b, int64_t start, int64_t len, uint16_t pos, bool rev)
{
    if (len <= 0) return true;
    if (!grow((void **)&b->runs, &b->runcap, b->nrun + 1, 1024, sizeof(sdtsbrun_t))) return false;
    sdtsbrun_t &r = b->runs[b->nrun++];
    r.start = start;
    r.len = len;
    r.pass = b->npass;
    r.pos = pos;
    r.rev = rev ? 1 : 0;
    r.lazy = 0;
    return true;
}

/* 0 while sample first_no of c is still held, else -1 with
 * SDTS_E_WRAPPED: the inserter has (or is about to have) overwritten it. */
int still_held(const sdtscol_t *c, uint64_t first_no)
{
    uint64_t n = sdts_col_icnt(c);
    uint64_t wb = __atomic_load_n(&c->wbegun, __ATOMIC_ACQUIRE);
    if (wb > n) n = wb;
    if (n > (uint64_t)c->save_count && first_no < n - (uint64_t)c->save_count) {
        fail(SDTS_E_WRAPPED);
        return -1;
    }
    return 0;
}

/* Notes where the next gathering of cc is expected to go on in its ring
 * after a copy of ring indexes first .. last (read-ahead): after the last
 * ascending, before the first descending. */
void note_ring_end(sdtscurcol_t *cc, const sdtscol_t *c, int32_t first, int32_t last, int32_t rec, bool desc)
{
    const int64_t cap = c->save_count;
    cc->raring = c->ring;
    cc->rarec = rec;
    cc->raidx = desc ? (first == 0 ? cap - 1 : first - 1) : (last + 1 == cap ? 0 : last + 1);
}

/* Plans the read-ahead of the next gathering: per column that copied a
 * fixed-size ring in this block, as many samples as it took here, from
 * where it stopped, within a total that leaves the block itself room in
 * the cache. Being a hint, it is cut short rather than failing the read
 * when its table cannot grow. */
void plan_readahead(sdtsbulk_t *b, sdtscurp_t *cur)
{
    uint64_t left = kReadAheadMax;
    const bool desc = desc_gather(cur);
    if (b->end || b->n == 0 || b->copied < kReadAheadAfter) return;
    for (int32_t i = 0; i < cur->ncol && left > 0; i++) {
        const sdtscurcol_t &cc = cur->cols[i];
        if (cc.raring == nullptr || b->colcnt[i] <= 0) continue;
        const uint64_t cap = (uint64_t)cc.col->save_count, rec = (uint64_t)cc.rarec;
        uint64_t count = std::min((uint64_t)b->colcnt[i], std::min(cap, left / rec));
        if (count == 0) break;
        left -= count * rec;
        const uint64_t at = desc ? ((uint64_t)cc.raidx + cap - (count - 1)) % cap : (uint64_t)cc.raidx;
        const uint64_t part = std::min(count, cap - at);
        if (b->nra + 2 > b->racap) {
            void *q = eci_g_memdrv.mem_realloc(b->ra, (uint64_t)(b->racap + 64) * sizeof(sdtsbra_t));
            if (q == nullptr) break;
            b->ra = static_cast<sdtsbra_t *>(q);
            b->racap += 64;
        }
        const uint64_t from[2] = {at, 0}, n[2] = {part, count - part};
        for (int k = 0; k < 2 && n[k] > 0; k++) {
            const uintptr_t p = (uintptr_t)(cc.raring + from[k] * rec), al = p & ~(uintptr_t)(kLine - 1);
            sdtsbra_t &r = b->ra[b->nra++];
            r.p = reinterpret_cast<const uint8_t *>(al);
            r.len = (uint64_t)(p - al) + n[k] * rec;
            b->ralines += (r.len + kLine - 1) / kLine;
        }
    }
    b->raat = b->ralines > 0 ? 0 : INT64_MAX;
}

int select_mem(sdtscurp_t *cur, sdtscurcol_t *cc, uint64_t st, uint64_t et)
{
    for (int k = 0;; k++) {
        // H columns of one clock select alike: the block keeps the last.
        int r = cc->col->kind == SDTS_CT_H ? sdts_select_hi_memo(cc->col, st, et, &cur->blk->hsel, &cc->w)
                                           : sdts_select_int(cur->db, cc->col, st, et, 0, &cc->w);
        if (r >= 0 || eci_error_last_code() != SDTS_E_WRAPPED || k + 1 >= kSelectTries) return r;
        eci_error_clear_int();
    }
}

/* Gathers the in-memory samples of cc inside the window: the count added,
 * or -1. */
int64_t gather_mem(sdtsbulk_t *b, sdtscurp_t *cur, sdtscurcol_t *cc)
{
    sdtscol_t *c = cc->col;
    int r = select_mem(cur, cc, b->wst, b->wet);
    if (r <= 0) return r;
    sdtsmwalk_t &w = cc->w;
    const int64_t found = (int64_t)w.found;
    const int32_t first = (int32_t)w.first_idx, last = (int32_t)w.last_idx;
    int64_t size;
    int32_t rec = 0;
    if (c->kind == SDTS_CT_LV) {
        size = sdts_get_dsz_mem_vdat(c, first, last, 1);
        if (size < 0) return -1;
    } else {
        rec = c->kind == SDTS_CT_LF ? c->rec_size : sdts_cur_vsize(c);
        size = found * rec;
    }
    // An H run of a grid-capable block keeps no entries: its clock gives
    // every time (sdts_brun_ts).
    const bool lazy = b->lazyok && c->kind == SDTS_CT_H;
    if ((!lazy && !grow((void **)&b->ent, &b->cap, b->n + found, SDTS_BULK_ENT_GROW, sizeof(sdtsbent_t))) ||
        !reserve_data(b, (uint64_t)size))
        return -1;
    uint8_t *dst = b->data + b->used;
    b->copied += (uint64_t)size;
    if (c->kind == SDTS_CT_LV) {
        // Values longer than the ones sized can only come from slots the
        // inserter overwrote since: that is reported as such.
        if (copy_vdat_asc(c, first, found, dst, size) < 0) {
            if (eci_error_last_code() == SDTS_E_BUFSHORT && still_held(c, w.first_no) != 0) return -1;
            return -1;
        }
    } else if (sdts_get_mdat_asc(c, first, last, (int32_t)found, cc->dcache, dst, size) != 0) {
        return -1;
    }
    sdtsbent_t *e = lazy ? nullptr : b->ent + b->n;
    uint64_t off = b->used;
    switch (c->kind) {
    case SDTS_CT_LF:
        for (int64_t i = 0; i < found; i++, off += (uint64_t)rec) {
            memcpy(&e[i].ts, b->data + off, 8);
            e[i].off = off + 8;
            e[i].aux = (uint32_t)c->dsize;
            e[i].pos = cc->pos;
            e[i].zero = 0;
        }
        break;
    case SDTS_CT_LV:
        for (int64_t i = 0; i < found; i++) {
            if (off + SDTS_VREC_HDR > b->used + (uint64_t)size) {
                fail(SDTS_E_WRAPPED);
                return -1;
            }
            uint16_t len;
            memcpy(&e[i].ts, b->data + off, 8);
            memcpy(&len, b->data + off + 8, 2);
            e[i].off = off + SDTS_VREC_HDR;
            e[i].aux = len;
            e[i].pos = cc->pos;
            e[i].zero = 0;
            off += SDTS_VREC_HDR + (uint64_t)len;
        }
        break;
    case SDTS_CT_H: {
        const uint64_t start = __atomic_load_n(&c->rate->start, __ATOMIC_ACQUIRE);
        const double period = c->rate->period;
        uint32_t ri;
        if (rate_index(b, cc, w.cur_rate, &ri) != 0) return -1;
        // A whole period (1 Hz, 1 kHz, ...) steps in integers while the
        // product stays exact in a double, giving the same times without a
        // floor per sample.
        const uint64_t iper = period >= 1 && period < 9007199254740992.0 ? (uint64_t)period : 0;
        const uint64_t top = w.first_no + (uint64_t)found;
        uint64_t lim;
        const bool exact = iper != 0 && (double)iper == period && !__builtin_mul_overflow(top, iper, &lim) &&
                           lim < 9007199254740992ull;
        sdtsbrun_t clock;
        clock.rec = (uint32_t)rec;
        clock.ri = ri;
        clock.off = off;
        clock.t0 = start;
        clock.no0 = w.first_no;
        clock.iper = exact ? iper : 0;
        clock.period = period;
        if (!lazy) {
            const uint16_t pos = cc->pos;
            if (clock.iper != 0) {
                // Whole-ns periods: each time is the previous plus the
                // period, the same product in 64-bit arithmetic.
                uint64_t ts = sdts_brun_ts(&clock, 0);
                for (int64_t i = 0; i < found; i++, off += (uint64_t)rec, ts += clock.iper)
                    e[i] = sdtsbent_t{ts, off, ri, pos, 0};
            } else {
                for (int64_t i = 0; i < found; i++, off += (uint64_t)rec)
                    e[i] = sdtsbent_t{sdts_brun_ts(&clock, i), off, ri, pos, 0};
            }
        }
        // A restarted clock moves the ring under the copy.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (sdts_brun_ts(&clock, 0) != w.base_ts || __atomic_load_n(&c->rate->start, __ATOMIC_RELAXED) != start) {
            fail(SDTS_E_WRAPPED);
            return -1;
        }
        if (lazy) {
            if (still_held(c, w.first_no) != 0) return -1;
            if (!add_run(b, b->n, found, cc->pos, desc_gather(cur))) return -1;
            sdtsbrun_t &r = b->runs[b->nrun - 1];
            r.lazy = 1;
            r.rec = clock.rec;
            r.ri = clock.ri;
            r.off = clock.off;
            r.t0 = clock.t0;
            r.no0 = clock.no0;
            r.iper = clock.iper;
            r.period = clock.period;
            b->lazy = 1;
            note_ring_end(cc, c, first, last, rec, desc_gather(cur));
            b->n += found;
            b->used += (uint64_t)size;
            b->colcnt[cc->pos] += found;
            return found;
        }
        break;
    }
    default: {
        uint32_t ri = 0;
        for (int64_t i = 0; i < found;) {
            if (i > 0) {
                // The rest of the sample's history entry at once: same rate
                // index, none of them the first of its entry.
                const int64_t k = sdts_get_next_ts_mrun(&w, found - i, &e[i].ts, sizeof *e);
                if (k < 0) return -1;
                for (int64_t j = i; j < i + k; j++, off += (uint64_t)rec) {
                    e[j].off = off;
                    e[j].aux = ri;
                    e[j].pos = cc->pos;
                    e[j].zero = 0;
                }
                i += k;
                if (i >= found) break;
                int s = sdts_get_next_ts_colcur(&w);
                if (s < 0) return -1;
                if (s == 0) {
                    fail(SDTS_E_WRAPPED);
                    return -1;
                }
            }
            if (rate_index(b, cc, w.cur_rate, &ri) != 0) return -1;
            e[i].ts = w.cur_ts;
            e[i].off = off;
            e[i].aux = ri | (w.mm_in == 0 ? SDTS_BENT_SEGSTART : 0u);
            e[i].pos = cc->pos;
            e[i].zero = 0;
            i++;
            off += (uint64_t)rec;
        }
        break;
    }
    }
    if (c->kind != SDTS_CT_LV && still_held(c, w.first_no) != 0) return -1;
    if (c->kind == SDTS_CT_H || c->kind == SDTS_CT_LF) note_ring_end(cc, c, first, last, rec, desc_gather(cur));
    // The ring hands out oldest first: a descending cursor takes the run
    // from its end.
    if (!add_run(b, b->n, found, cc->pos, desc_gather(cur))) return -1;
    b->n += found;
    b->used += (uint64_t)size;
    b->colcnt[cc->pos] += found;
    return found;
}

/* Hands the samples of a stored-data reader that lie inside the window
 * to the block: the count added, or -1. A sample beyond the window stays
 * in the reader for the next pass. */
int64_t gather_stored(sdtsbulk_t *b, sdtscurp_t *cur, sdtscurcol_t *cc)
{
    sdtsfrd_t *r = cc->frd;
    const bool desc = desc_gather(cur);
    const bool lrate = cc->col->kind == SDTS_CT_H || cc->col->kind == SDTS_CT_M;
    int64_t added = 0;
    const int64_t first = b->n;
    while (r->more) {
        if (r->next >= r->count) {
            if (!r->final && sdts_cur_pers_fill(cur, cc) != 0) return -1;
            if (r->final && r->next >= r->count) {
                r->more = 0;
                break;
            }
            if (r->count == 0) {
                r->more = 0;
                break;
            }
        }
        uint64_t ts;
        const uint8_t *val;
        int32_t len;
        if (cc->col->kind == SDTS_CT_LV && r->off + SDTS_VREC_HDR > r->bufsz) {
            fail(SDTS_E_VALSIZE);
            return -1;
        }
        sdts_cur_pers_sample(cc, desc, &ts, &val, &len);
        if (val + len > r->buf + r->bufsz) {
            fail(SDTS_E_VALSIZE);
            return -1;
        }
        if (desc ? ts < b->wst : ts > b->wet) break;
        if (!grow((void **)&b->ent, &b->cap, b->n + 1, SDTS_BULK_ENT_GROW, sizeof(sdtsbent_t)) ||
            !reserve_data(b, (uint64_t)len))
            return -1;
        sdtsbent_t &e = b->ent[b->n];
        e.ts = ts;
        e.off = b->used;
        e.pos = cc->pos;
        e.zero = 0;
        if (lrate) {
            uint32_t ri;
            if (rate_index(b, cc, r->rate.rate, &ri) != 0) return -1;
            e.aux = ri;
        } else {
            e.aux = (uint32_t)len;
        }
        memcpy(b->data + b->used, val, (size_t)len);
        b->used += (uint64_t)len;
        b->n++;
        b->colcnt[cc->pos]++;
        r->next++;
        if (cc->col->kind == SDTS_CT_LV) r->off += SDTS_VREC_HDR + len;
        added++;
    }
    // The reader hands out in delivery order already, also descending.
    if (!add_run(b, first, added, cc->pos, false)) return -1;
    return added;
}

/* The entry number at delivery position j of run r. */
inline uint32_t run_at(const sdtsbrun_t &r, int64_t j) { return (uint32_t)(r.rev ? r.start + r.len - 1 - j : r.start + j); }

/* Runs [r0, r1) of one pass advance in lockstep: equal lengths, the same
 * time at every step, no time twice within a run. Their delivery order is
 * then step by step, column by column. */
bool lockstep(const sdtsbulk_t *b, const sdtsbrun_t *r, int64_t k)
{
    const int64_t len = r[0].len;
    for (int64_t i = 1; i < k; i++)
        if (r[i].len != len) return false;
    // Run by run against the first, each walked in entry order: the runs
    // lie apart in the entries, and stepping across all of them at every
    // time would touch a new cache line per comparison.
    const sdtsbent_t *e = b->ent;
    const sdtsbent_t *r0 = e + r[0].start;
    for (int64_t j = 1; j < len; j++)
        if (r0[j].ts == r0[j - 1].ts) return false;
    for (int64_t i = 1; i < k; i++) {
        const sdtsbent_t *ri = e + r[i].start;
        if (r[i].rev == r[0].rev) {
            for (int64_t j = 0; j < len; j++)
                if (ri[j].ts != r0[j].ts) return false;
        } else {
            for (int64_t j = 0; j < len; j++)
                if (ri[len - 1 - j].ts != r0[j].ts) return false;
        }
    }
    return true;
}

/* Merges the k runs of one pass into out by (time, column position),
 * both descending for a descending cursor: a heap of run heads. */
void merge_runs(const sdtsbulk_t *b, const sdtsbrun_t *r, int64_t k, bool desc, uint32_t *out, int64_t *heads,
                int32_t *heap)
{
    const sdtsbent_t *e = b->ent;
    auto before = [&](int32_t x, int32_t y) {
        const sdtsbent_t &a = e[run_at(r[x], heads[x])], &c = e[run_at(r[y], heads[y])];
        if (a.ts != c.ts) return desc ? a.ts > c.ts : a.ts < c.ts;
        return desc ? a.pos > c.pos : a.pos < c.pos;
    };
    auto down = [&](int32_t n, int32_t i) {
        for (;;) {
            int32_t l = 2 * i + 1, m = i;
            if (l < n && before(heap[l], heap[m])) m = l;
            if (l + 1 < n && before(heap[l + 1], heap[m])) m = l + 1;
            if (m == i) return;
            std::swap(heap[i], heap[m]);
            i = m;
        }
    };
    int32_t n = (int32_t)k;
    for (int32_t i = 0; i < n; i++) {
        heads[i] = 0;
        heap[i] = i;
    }
    for (int32_t i = n / 2 - 1; i >= 0; i--) down(n, i);
    while (n > 0) {
        const int32_t x = heap[0];
        *out++ = run_at(r[x], heads[x]);
        if (++heads[x] == r[x].len) heap[0] = heap[--n];
        down(n, 0);
    }
}

/* Writes the entries of the lazy runs: the block is to be walked through
 * its sorted index after all. */
bool write_lazy(sdtsbulk_t *b)
{
    if (!b->lazy) return true;
    if (!grow((void **)&b->ent, &b->cap, b->n, SDTS_BULK_ENT_GROW, sizeof(sdtsbent_t))) return false;
    for (int64_t q = 0; q < b->nrun; q++) {
        sdtsbrun_t &r = b->runs[q];
        if (!r.lazy) continue;
        sdtsbent_t *e = b->ent + r.start;
        uint64_t off = r.off;
        for (int64_t i = 0; i < r.len; i++, off += r.rec) {
            e[i].ts = sdts_brun_ts(&r, i);
            e[i].off = off;
            e[i].aux = r.ri;
            e[i].pos = r.pos;
            e[i].zero = 0;
        }
        r.lazy = 0;
    }
    b->lazy = 0;
    return true;
}

/* True when every pass of the block consists of lazy runs on one clock:
 * the same length, clock start, period and first sample number give every
 * run the same times, each time once (a period of at least 1 ns). Such a
 * pass delivers, step by step, one value of each run per record, exactly
 * as the merge by (time, column) would order it. */
bool grid_block(const sdtsbulk_t *b)
{
    if (!b->lazy || b->nrun == 0) return false;
    for (int64_t q0 = 0, q; q0 < b->nrun; q0 = q) {
        q = sdts_bulk_pass_end(b, q0);
        const sdtsbrun_t &a = b->runs[q0];
        if (!a.lazy || !(a.period >= 1.0)) return false;
        for (int64_t i = q0 + 1; i < q; i++) {
            const sdtsbrun_t &c = b->runs[i];
            if (!c.lazy || c.len != a.len || c.t0 != a.t0 || c.no0 != a.no0 || c.iper != a.iper ||
                c.period != a.period || c.rev != a.rev)
                return false;
        }
    }
    return true;
}

/* Sets each column's next time of a grid block: the time at its first
 * sorted position, as the sorted index would give it. The positions rise
 * with the column, so one walk over the passes serves all. */
void grid_next_ts(const sdtsbulk_t *b, sdtscurp_t *cur)
{
    int64_t q0 = 0, q = b->nrun > 0 ? sdts_bulk_pass_end(b, 0) : 0, base = 0;
    for (int32_t i = 0; i < cur->ncol; i++) {
        sdtscurcol_t &cc = cur->cols[i];
        cc.rd = cc.nblk > 0 ? 1 : 0;
        cc.next_ts = 0;
        if (cc.nblk == 0) continue;
        while (q0 < b->nrun && cc.sfirst >= base + (q - q0) * b->runs[q0].len) {
            base += (q - q0) * b->runs[q0].len;
            q0 = q;
            q = q0 < b->nrun ? sdts_bulk_pass_end(b, q0) : q0;
        }
        if (q0 >= b->nrun) continue;
        const sdtsbrun_t &a = b->runs[q0];
        const int64_t j = (cc.sfirst - base) / (q - q0);
        cc.next_ts = sdts_brun_ts(&a, a.rev ? a.len - 1 - j : j);
    }
}

/* Builds the delivery order of the block from its runs: by column, then
 * time for interval cursors (each column's runs in pass order), by time,
 * then column otherwise (pass by pass, the runs of a pass merged). Passes
 * cover disjoint windows in delivery order, so no entry needs comparing
 * with another pass's. */
int order_block(sdtsbulk_t *b, sdtscurp_t *cur)
{
    if (b->n == 0) return 0;
    if (b->n > (int64_t)UINT32_MAX) {
        fail(1);
        return -1;
    }
    b->ncolent = 0;
    int64_t sum = 0;
    for (int32_t i = 0; i < cur->ncol; i++) {
        sdtscurcol_t &cc = cur->cols[i];
        cc.nblk = b->colcnt[i];
        cc.sfirst = sum;
        b->ncolent += cc.nblk > 0;
        sum += cc.nblk;
    }
    if (grid_block(b)) {
        b->grid = 1;
        b->gq = b->gj = 0;
        b->gk = sdts_bulk_pass_end(b, 0);
        grid_next_ts(b, cur);
        return 0;
    }
    if (!write_lazy(b)) return -1;
    if (!grow((void **)&b->sidx, &b->scap, b->n, SDTS_BULK_ENT_GROW, sizeof(uint32_t))) return -1;
    uint32_t *x = b->sidx;
    if (cur->intv != 0 && cur->win == nullptr) {
        for (int64_t q = 0; q < b->nrun; q++) {
            const sdtsbrun_t &r = b->runs[q];
            sdtscurcol_t &cc = cur->cols[r.pos];
            uint32_t *const at = x + cc.sfirst + cc.rd;
            if (r.rev) {
                for (int64_t j = 0; j < r.len; j++) at[j] = run_at(r, j);
            } else {
                const uint32_t first = (uint32_t)r.start;
                for (int64_t j = 0; j < r.len; j++) at[j] = first + (uint32_t)j;
            }
            cc.rd += r.len;
        }
    } else {
        const bool desc = (cur->wflags & SDTS_CUR_DESC) != 0;
        int64_t most = 0;
        for (int64_t q = 0, q0 = 0; q <= b->nrun; q++) {
            if (q < b->nrun && b->runs[q].pass == b->runs[q0].pass) continue;
            most = std::max(most, q - q0);
            q0 = q;
        }
        int64_t *heads = static_cast<int64_t *>(eci_g_memdrv.mem_malloc((uint64_t)(most > 0 ? most : 1) * 12));
        if (heads == nullptr) {
            fail(1);
            return -1;
        }
        int32_t *heap = reinterpret_cast<int32_t *>(heads + (most > 0 ? most : 1));
        uint32_t *out = x;
        for (int64_t q = 0, q0 = 0; q <= b->nrun; q++) {
            if (q < b->nrun && b->runs[q].pass == b->runs[q0].pass) continue;
            const sdtsbrun_t *r = b->runs + q0;
            const int64_t k = q - q0;
            int64_t len = 0;
            for (int64_t i = 0; i < k; i++) len += r[i].len;
            if (k == 1) {
                for (int64_t j = 0; j < r[0].len; j++) out[j] = run_at(r[0], j);
            } else if (lockstep(b, r, k)) {
                // Runs are in cursor order; a descending cursor takes the
                // columns of one time from the last.
                for (int64_t j = 0, o = 0; j < r[0].len; j++)
                    for (int64_t i = 0; i < k; i++) out[o++] = run_at(r[desc ? k - 1 - i : i], j);
            } else {
                merge_runs(b, r, k, desc, out, heads, heap);
            }
            out += len;
            q0 = q;
        }
        mfree(heads);
    }
    for (int32_t i = 0; i < cur->ncol; i++) {
        sdtscurcol_t &cc = cur->cols[i];
        cc.rd = cc.nblk > 0 ? 1 : 0;
        cc.next_ts = cc.nblk > 0 ? b->ent[x[cc.sfirst]].ts : 0;
    }
    return 0;
}

void empty_block(sdtsbulk_t *b, sdtscurp_t *cur)
{
    b->rd = b->n = 0;
    b->used = 0;
    b->ncolent = 0;
    b->nrate = 0;
    b->nrun = 0;
    b->npass = 0;
    b->lazy = b->grid = 0;
    b->gq = b->gk = b->gj = 0;
    b->nra = b->rai = 0;
    b->raoff = b->ralines = b->radone = 0;
    b->raat = INT64_MAX;
    for (int32_t i = 0; i < cur->ncol; i++) {
        b->colcnt[i] = 0;
        sdtscurcol_t &cc = cur->cols[i];
        cc.raring = nullptr;
        cc.nblk = cc.sfirst = cc.rd = 0;
        cc.next_ts = 0;
        cc.last_rate = 0;
    }
}

}  // namespace

extern "C" {

int32_t sdts_cur_vsize(const sdtscol_t *c)
{
    if (c->kind == SDTS_CT_LV) return c->lv_max;
    if (c->kind == SDTS_CT_M && c->dt[2].type == ECI_DT_BOOL) return c->dt[2].ecount > 0 ? c->dt[2].ecount : 1;
    return c->dsize;
}

int sdts_cur_vstore(uint8_t *inl, int32_t need, uint8_t **buf, int32_t *cap, uint8_t *alloc)
{
    if (need <= 8) {
        *buf = inl;
        *cap = 8;
        return 0;
    }
    *buf = static_cast<uint8_t *>(eci_g_memdrv.mem_malloc((uint64_t)need));
    if (*buf == nullptr) {
        fail(1);
        return -1;
    }
    *alloc = 1;
    *cap = need;
    return 0;
}

sdtsbulk_t *sdts_open_bulk_cur(sdtscurp_t *cur)
{
    auto *b = static_cast<sdtsbulk_t *>(zalloc(sizeof(sdtsbulk_t)));
    if (b == nullptr) return nullptr;
    b->raat = INT64_MAX;
    b->rcap = cur->ncol > 0 ? cur->ncol : 1;
    b->colcnt = static_cast<int64_t *>(zalloc((uint64_t)b->rcap * 8));
    b->rates = static_cast<double *>(eci_g_memdrv.mem_malloc((uint64_t)b->rcap * sizeof(double)));
    if (b->colcnt == nullptr || b->rates == nullptr) {
        sdts_close_bulk_cur(b);
        fail(1);
        return nullptr;
    }
    return b;
}

void sdts_close_bulk_cur(sdtsbulk_t *b)
{
    if (b == nullptr) return;
    mfree(b->ent);
    mfree(b->data);
    mfree(b->sidx);
    mfree(b->colcnt);
    mfree(b->rates);
    mfree(b->runs);
    mfree(b->ra);
    mfree(b);
}

int sdts_set_bulk_cur(sdtsbulk_t *b, sdtscurp_t *cur, int mode)
{
    if (mode == SDTS_BULK_NEXT && b->end) return 0;
    sdts_cur_keep_vals(b, cur);
    empty_block(b, cur);
    b->lazyok = grid_cursor(cur);
    b->direct = direct_cursor(cur);
    const bool fresh = mode != SDTS_BULK_NEXT;
    if (b->direct) {
        // The interval routine gathers as it goes.
        b->dnext = cur->wst;
        b->end = 1;
        cur->pub.nbulk = 0;
        return 0;
    }
    if (fresh) {
        b->end = 0;
        if (cur->wet < cur->wst || !set_window(b, cur, 0, 1)) {
            b->end = 1;
            return 0;
        }
    }
    for (;; b->npass++) {
        int64_t added = 0;
        bool active = false;
        for (int32_t i = 0; i < cur->ncol; i++) {
            sdtscurcol_t *cc = &cur->cols[i];
            int64_t r;
            if (cc->frd != nullptr) {
                if (!cc->frd->more) continue;
                r = gather_stored(b, cur, cc);
            } else {
                r = gather_mem(b, cur, cc);
            }
            if (r < 0) return -1;
            added += r;
            active = true;
            if (sdts_cur_cancelled(cur)) return -1;
        }
        const bool last = desc_gather(cur) ? b->wst <= cur->wst : b->wet >= cur->wet;
        if (last || !active) {
            b->end = 1;
            break;
        }
        if (added == 0) {
            int j = jump_window(cur);
            if (j < 0) return -1;
            if (j == 0) {
                b->end = 1;
                break;
            }
        } else {
            // Passes up to the threshold widen the window (more cells per
            // pass), a pass past twice the threshold narrows it again: a
            // pass costs one time search and one ring copy per column
            // whatever it finds, so a block is best gathered in one pass
            // of long runs.
            int64_t m = b->wm;
            if ((uint64_t)added <= cur->thresh && m < kMaxCells)
                m *= 2;
            else if ((uint64_t)added > 2 * (uint64_t)cur->thresh && m > 1)
                m /= 2;
            if (!set_window(b, cur, b->wk + b->wm, m)) {
                b->end = 1;
                break;
            }
        }
        if (b->n > (int64_t)cur->thresh) break;
        if (sdts_cur_cancelled(cur)) return -1;
    }
    if (order_block(b, cur) != 0) return -1;
    plan_readahead(b, cur);
    cur->pub.nbulk = b->n > INT32_MAX ? INT32_MAX : (int32_t)b->n;
    if (cur->kind == SDTS_CK_VSCAN) return sdts_vcw_scan(cur);
    return 0;
}

void sdts_bulk_readahead_exec(sdtsbulk_t *b)
{
    // Lines due: a few ahead of the share of the block taken, all of them
    // by its middle, so that the last are in before the next gathering
    // copies them.
    constexpr uint64_t kBatch = 8;
    const uint64_t n = (uint64_t)b->n, rd = (uint64_t)b->rd;
    const uint64_t due = n == 0 || rd >= n / 2 ? b->ralines : std::min(b->ralines, b->ralines * rd * 2 / n + kBatch);
    while (b->radone < due && b->rai < b->nra) {
        const sdtsbra_t &r = b->ra[b->rai];
        __builtin_prefetch(r.p + b->raoff, 0, 3);
        b->radone++;
        b->raoff += kLine;
        if (b->raoff >= r.len) {
            b->rai++;
            b->raoff = 0;
        }
    }
    // The read position at which the next batch falls due.
    if (b->radone >= b->ralines || b->rai >= b->nra)
        b->raat = INT64_MAX;
    else
        b->raat = (int64_t)((b->radone * n + 2 * b->ralines - 1) / (2 * b->ralines));
}

void sdts_cur_grid_sync(sdtscurp_t *cur)
{
    if (!cur->vimg_ok) return;
    sdts_cur_grid_fill(cur);
    for (int32_t i = 0; i < cur->ncol; i++) {
        sdtscurcol_t &cc = cur->cols[i];
        const sdtscurval_t &v = cur->vimg[i];
        cc.vts = v.ts;
        if (v.count > 0) cc.val = static_cast<const uint8_t *>(v.value);
    }
    cur->vimg_ok = 0;
}

void sdts_cur_keep_vals(sdtsbulk_t *b, sdtscurp_t *cur)
{
    sdts_cur_grid_sync(cur);
    for (int32_t i = 0; i < cur->ncol; i++) sdts_cur_keep_val(b, &cur->cols[i]);
}

int64_t sdts_bulk_direct(sdtsbulk_t *b, sdtscurp_t *cur, sdtscurcol_t *cc, uint64_t st, uint64_t et)
{
    b->rd = b->n = 0;
    b->used = 0;
    b->nrun = 0;
    b->npass = 0;
    b->nrate = 0;
    b->colcnt[cc->pos] = 0;
    cc->nblk = cc->sfirst = cc->rd = 0;
    cc->next_ts = 0;
    cc->last_rate = 0;
    if (st > et) return 0;
    b->wst = st;
    b->wet = et;
    b->lazyok = 0;
    const int64_t n = gather_mem(b, cur, cc);
    if (n <= 0) return n;
    if (!grow((void **)&b->sidx, &b->scap, n, SDTS_BULK_ENT_GROW, sizeof(uint32_t))) return -1;
    for (int64_t i = 0; i < n; i++) b->sidx[i] = (uint32_t)i;
    cc->nblk = n;
    cc->rd = 1;
    cc->next_ts = b->ent[0].ts;
    return n;
}

void sdts_bulk_cell_of(const sdtscurp_t *cur, uint64_t t, uint64_t *st, uint64_t *et)
{
    if (!cell(cur, window_of(cur, t), st, et)) {
        *st = t;
        *et = t;
    }
    if (*st < cur->wst) *st = cur->wst;
    if (*et > cur->wet) *et = cur->wet;
}

int sdts_bulk_has_mem(sdtsbulk_t *, sdtscurp_t *cur, sdtscurcol_t *cc, uint64_t st, uint64_t et)
{
    if (st > et) return 0;
    return select_mem(cur, cc, st, et);
}

int sdts_bulk_next_restarts(sdtscurp_t *cur, sdtscurcol_t *cc, uint64_t after)
{
    sdtscol_t *c = cc->col;
    if (c->kind != SDTS_CT_M || after >= cur->wet) return 0;
    sdtsspos_t p;
    const int r = sdts_search_spos(nullptr, c, 0, after + 1, sdts_col_icnt(c), &p);
    if (r <= 0) return r;
    uint64_t t;
    return sample_time(c, p, &t) != 0 && t <= cur->wet && p.mm_in == 0 ? 1 : 0;
}

int sdts_cur_vinit(sdtscurcol_t *cc)
{
    if (sdts_cur_vstore(cc->inl, cc->vsz, &cc->vbuf, &cc->vcap, &cc->valloc) != 0) return -1;
    cc->vinit = 1;
    return 0;
}

int sdts_cur_valsize_fail(void)
{
    fail(SDTS_E_VALSIZE);
    return -1;
}

int sdts_set_mval_bulk_stat_exec(sdtsbulk_t *b, sdtscurp_t *cur, sdtscurcol_t *cc, uint32_t en, int ivmode)
{
    const int with_ma = cur->intv == 0;
    if (ivmode) {
        const sdtsbent_t &e = b->ent[en];
        const sdtscol_t *c = cc->col;
        int32_t len = c->kind == SDTS_CT_LV ? (int32_t)e.aux : cc->vsz;
        return eci_rt_stat_acc(cc->stat, b->data + e.off, len, with_ma);
    }
    return eci_rt_stat_acc(cc->stat, cc->val, cc->vlen, with_ma);
}

void *sdts_get_cur_buf_int(sdtscurp_t *cur, int64_t s)
{
    if (cur->buf != nullptr && s < cur->bufsz) return cur->buf;
    int64_t old = cur->bufsz;
    int64_t size = old + ((s - old) / 512) * 512 + 512;
    mfree(cur->buf);
    cur->buf = static_cast<uint8_t *>(eci_g_memdrv.mem_malloc((uint64_t)size));
    cur->bufsz = cur->buf != nullptr ? size : 0;
    if (cur->buf == nullptr) fail(1);
    return cur->buf;
}

}  // extern "C"
