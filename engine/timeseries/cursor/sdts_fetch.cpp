/*
 * sdts_fetch.cpp - the fetch routines that turn a cursor's sorted block
 * into records, one routine per cursor shape, and the value access through
 * which callers read the current record.
 *
 *   column    one sample of one column per record
 *   table     one timestamp per record, every column that has a sample at it;
 *             with statistics one closing 'S' record over the working range
 *   interval  one interval per record, each column's first or last sample
 *             in it, or its carried previous value
 *   window    table records grouped into windows, each closed by an 'S'
 *             record with statistics
 *
 * Each routine takes sorted entries, copies each value into its cursor
 * column, feeds the column's statistics, and gathers the next block as
 * soon as it has taken the block's last entry.
 */
#include <stddef.h>
#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "eci_error.h"
#include "sdts_cur_int.h"
#include "sdts_util.h"

using sdts::fail;
using sdts::mfree;

namespace {

static_assert(sizeof(sdtscurval_t) == 56 && offsetof(sdtscurval_t, ts) == 8 && offsetof(sdtscurval_t, value) == 24,
              "the record copy below knows the value record's layout");

#if defined(__x86_64__)
/* One value: its image with the time and the value pointer p set. */
__attribute__((target("avx2"), always_inline)) inline void copy_due_one(const uint8_t *s, uint8_t *d, __m256i tv,
                                                                         const uint8_t *p)
{
    const __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 24));
    __m256i head = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
    head = _mm256_blend_epi32(head, tv, 0x0C);
    head = _mm256_blend_epi32(head, _mm256_set1_epi64x((long long)(uintptr_t)p), 0xC0);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + 24), tail);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), head);
}

/* The image of a dense grid record copied out with its due value pointers
 * and times set on the way: per value the first 32 bytes with the time and
 * the pointer blended in, and the last 32 (from the pointer on) stored
 * before them, so each value is two stores instead of a copy and two. */
__attribute__((target("avx2"))) void copy_due_avx2(const sdtscurp_t *cur, sdtscurval_t *vals)
{
    const __m256i tv = _mm256_set1_epi64x((long long)cur->gts);
    const uint8_t *s = reinterpret_cast<const uint8_t *>(cur->vimg);
    uint8_t *d = reinterpret_cast<uint8_t *>(vals);
    const int32_t n = cur->ncol;
    constexpr size_t kRec = sizeof(sdtscurval_t);
    if (cur->gstride != 0) {
        // The columns' values lie one stride apart: no table to look up.
        const uint8_t *const p = cur->gbase[0] + cur->goff;
        const int64_t st = cur->gstride;
        for (int32_t i = 0; i < n; i++, s += kRec, d += kRec) copy_due_one(s, d, tv, p + (int64_t)i * st);
    } else {
        const uint8_t *const *const base = cur->gbase;
        const uint64_t off = cur->goff;
        for (int32_t i = 0; i < n; i++, s += kRec, d += kRec) copy_due_one(s, d, tv, base[i] + off);
    }
}
#endif

/* Copies the record image out to the caller. */
void copy_image(sdtscurp_t *cur, sdtscurval_t *vals)
{
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (cur->gpend && avx2) {
        copy_due_avx2(cur, vals);
        return;
    }
#endif
    sdts_cur_grid_fill(cur);
    memcpy(vals, cur->vimg, (size_t)cur->ncol * sizeof(sdtscurval_t));
}

const sdtsbent_t &entry_at(const sdtsbulk_t *b, int64_t sorted) { return b->ent[b->sidx[sorted]]; }

/* Takes the block entry at the block's read position into its column:
 * value copy and statistics; gathers the next block when it was the
 * last. */
int take_next(sdtscurp_t *cur, sdtscurcol_t **out, uint64_t *ts)
{
    sdtsbulk_t *b = cur->blk;
    uint32_t en = b->sidx[b->rd++];
    sdtscurcol_t *cc = &cur->cols[b->ent[en].pos];
    *ts = b->ent[en].ts;
    *out = cc;
    if (sdts_set_mval_bulk(b, cur, cc, en, 0) != 0 || sdts_set_mval_bulk_stat(b, cur, cc, en, 0) != 0) return -1;
    if (b->rd == b->n && sdts_set_bulk_cur(b, cur, SDTS_BULK_NEXT) != 0) return -1;
    return 0;
}

void clear_counts(sdtscurp_t *cur)
{
    for (int32_t i = 0; i < cur->ncol; i++) {
        cur->cols[i].cnt = 0;
        cur->cols[i].vts = 0;
    }
}

/* Computes every column's statistics over [st, et]. */
int calc_stats(sdtscurp_t *cur, uint64_t st, uint64_t et)
{
    for (int32_t i = 0; i < cur->ncol; i++) {
        sdtscurcol_t &cc = cur->cols[i];
        if (cc.stat == nullptr) continue;
        if (eci_rt_stat_calc(cc.stat, st, et) != 0) return -1;
        eci_rt_stat_set_sdstat(cc.stat, &cc.sst);
    }
    return 0;
}

void clear_stats(sdtscurp_t *cur)
{
    for (int32_t i = 0; i < cur->ncol; i++)
        if (cur->cols[i].stat != nullptr) eci_rt_stat_clear(cur->cols[i].stat);
}

bool keeps_ma(const sdtscurcol_t &cc)
{
    return cc.stat != nullptr && (eci_rt_stat_opts(cc.stat)->bits & (ECI_RTSTAT_SMA | ECI_RTSTAT_SES)) != 0;
}

/* The record of column cc in a table, window or column record. */
void fill_table_val(const sdtscurp_t *cur, sdtscurcol_t &cc, sdtscurval_t *v)
{
    v->colidx = cc.cid;
    v->ts = cc.vts;
    v->count = cc.cnt;
    if (cc.cnt > 0) {
        v->value = cc.val;
        v->len = cc.vlen;
        v->rate = cc.vrate;
    } else {
        v->value = nullptr;
        v->len = 0;
        v->rate = 0;
    }
    v->stat = cc.stat != nullptr && (cur->rkind == SDTS_REC_STAT || keeps_ma(cc)) ? &cc.sst : nullptr;
}

/* The current table record into vals (ncol records). */
void table_record(sdtscurp_t *cur, sdtscurval_t *vals)
{
    if (cur->vimg_ok)
        copy_image(cur, vals);
    else
        for (int32_t i = 0; i < cur->ncol; i++) fill_table_val(cur, cur->cols[i], &vals[i]);
}

/* The table step over a grid block (no window, no statistics): the
 * record of the next step of the current pass takes one value of each of
 * the pass's runs, pointed at in the block where the run's copy holds it.
 * The record is written straight into the record image (vimg), as the
 * value access hands it out; the columns of a pass, their counts, lengths
 * and rates stay the same over the whole pass and are set at its first
 * step. The columns' own value state is brought up to date when the walk
 * ends (sdts_cur_grid_sync), before the block is let go. */
int fetch_grid(sdtscurp_t *cur)
{
    sdtsbulk_t *b = cur->blk;
    if (b->rd >= b->n) {
        // A statistics record may follow, made from the columns.
        sdts_cur_grid_sync(cur);
        return 0;
    }
    sdts_bulk_readahead(b);
    const sdtsbrun_t *const r = b->runs + b->gq;
    const int64_t k = b->gk, len = r[0].len, j = b->gj;
    const int64_t idx = r[0].rev ? len - 1 - j : j;
    const uint64_t t = sdts_brun_ts(&r[0], idx);
    sdtscurcol_t *const cols = cur->cols;
    if (cur->vimg == nullptr) {
        const uint64_t n = (uint64_t)(cur->ncol > 0 ? cur->ncol : 1);
        cur->vimg = static_cast<sdtscurval_t *>(eci_g_memdrv.mem_malloc(n * sizeof(sdtscurval_t)));
        cur->gbase = static_cast<const uint8_t **>(eci_g_memdrv.mem_malloc(n * sizeof(uint8_t *)));
        if (cur->vimg == nullptr || cur->gbase == nullptr) {
            mfree(cur->vimg);
            mfree(cur->gbase);
            cur->vimg = nullptr;
            cur->gbase = nullptr;
            fail(1);
            return -1;
        }
    }
    sdtscurval_t *const img = cur->vimg;
    if (j == 0) {
        sdts_cur_grid_sync(cur);
        for (int32_t i = 0; i < cur->ncol; i++) cols[i].cnt = 0;
        for (int64_t i = 0; i < k; i++) {
            sdtscurcol_t &cc = cols[r[i].pos];
            if (!cc.vinit && sdts_cur_vinit(&cc) != 0) return -1;
            if ((int32_t)r[i].rec > cc.vcap) return sdts_cur_valsize_fail();
            cc.vlen = (int32_t)r[i].rec;
            cc.vrate = b->rates[r[i].ri - 1];
            cc.cnt = 1;
            cc.val = b->data + r[i].off + (uint64_t)idx * r[i].rec;
        }
        for (int32_t i = 0; i < cur->ncol; i++) {
            cols[i].vts = t;
            fill_table_val(cur, cols[i], &img[i]);
        }
        bool dense = k == cur->ncol;
        for (int64_t i = 0; i < k; i++) {
            cur->gbase[i] = b->data + r[i].off;
            dense = dense && r[i].pos == i && r[i].rec == r[0].rec;
        }
        cur->gdense = dense ? (int32_t)r[0].rec : 0;
        // Runs gathered one after the other in one pass, each of the same
        // length, usually lie one stride apart.
        cur->gstride = 0;
        if (dense && k > 1) {
            const int64_t st = cur->gbase[1] - cur->gbase[0];
            bool even = true;
            for (int64_t i = 2; i < k && even; i++) even = cur->gbase[i] - cur->gbase[i - 1] == st;
            if (even) cur->gstride = st;
        }
        cur->gpend = 0;
    } else if (cur->gdense != 0) {
        // Every column in order, one value size: one offset for all, left
        // due until the record is read.
        cur->goff = (uint64_t)idx * (uint64_t)cur->gdense;
        cur->gts = t;
        cur->gpend = 1;
    } else {
        if (k < cur->ncol)
            for (int32_t i = 0; i < cur->ncol; i++) img[i].ts = t;
        const uint8_t *const data = b->data;
        for (int64_t i = 0; i < k; i++) {
            sdtscurval_t &v = img[r[i].pos];
            v.value = data + r[i].off + (uint64_t)idx * r[i].rec;
            v.ts = t;
        }
    }
    cur->vimg_ok = 1;
    cur->rkind = SDTS_REC_DATA;
    b->rd += k;
    if (++b->gj == len) {
        b->gq += k;
        b->gj = 0;
        b->gk = b->gq < b->nrun ? sdts_bulk_pass_end(b, b->gq) - b->gq : 0;
    }
    if (b->rd == b->n) {
        // The next gathering moves the record's values out of the block
        // into the columns' storage: the image is made again from them.
        if (sdts_set_bulk_cur(b, cur, SDTS_BULK_NEXT) != 0) return -1;
        if (!cur->vimg_ok) {
            for (int32_t i = 0; i < cur->ncol; i++) fill_table_val(cur, cols[i], &img[i]);
            cur->vimg_ok = 1;
        }
    }
    sdtscur_t &h = cur->pub;
    h.stat = 0;
    h.ts = t;
    h.rflg = SDTS_REC_DATA;
    cur->ndeliv++;
    return 1;
}

}  // namespace

/* The table step: 1 with a record, 0 at the end of the data or of the
 * current window, -1 on error. */
extern "C" int fetch_vtbl(sdtscurp_t *cur)
{
    sdtsbulk_t *b = cur->blk;
    if (b->grid) return fetch_grid(cur);
    sdts_cur_grid_sync(cur);
    for (;;) {
        if (b->rd >= b->n) return 0;
        const sdtsbent_t &e = entry_at(b, b->rd);
        if (cur->win != nullptr && e.ts > cur->win->et) return 0;
        if (!cur->cols[e.pos].statonly) break;
        sdtscurcol_t *cc;
        uint64_t ts;
        if (take_next(cur, &cc, &ts) != 0) return -1;
    }
    sdts_bulk_readahead(b);
    const uint64_t t = entry_at(b, b->rd).ts;
    sdtscurcol_t *const cols = cur->cols;
    for (int32_t i = 0; i < cur->ncol; i++) {
        cols[i].cnt = 0;
        cols[i].vts = t;
    }
    cur->rkind = SDTS_REC_DATA;
    // The entries of one time, taken without the per-entry call of
    // take_next: this loop runs once per value of every table record.
    const sdtsbent_t *const ent = b->ent;
    const uint32_t *const sidx = b->sidx;
    const int64_t n = b->n;
    int64_t rd = b->rd;
    while (rd < n) {
        const uint32_t en = sidx[rd];
        if (ent[en].ts != t) break;
        sdtscurcol_t *cc = &cols[ent[en].pos];
        b->rd = ++rd;
        if (sdts_set_mval_bulk(b, cur, cc, en, 0) != 0 || sdts_set_mval_bulk_stat(b, cur, cc, en, 0) != 0) return -1;
        if (!cc->statonly) cc->cnt = 1;
        if (rd == n) {
            if (sdts_set_bulk_cur(b, cur, SDTS_BULK_NEXT) != 0) return -1;
            break;
        }
    }
    sdtscur_t &h = cur->pub;
    h.stat = 0;
    h.ts = t;
    h.rflg = SDTS_REC_DATA;
    if (cur->win != nullptr) {
        h.win_no = cur->win->no;
        h.win_st = cur->win->st;
        h.win_et = cur->win->et;
        h.win_mark = 0;
    }
    cur->ndeliv++;
    return 1;
}


extern "C" {

void sdts_cur_win_stat_header(sdtscurp_t *cur)
{
    const sdtswincur_t *w = cur->win;
    sdtscur_t &h = cur->pub;
    h.stat = 0;
    h.rflg = SDTS_REC_STAT;
    h.win_no = w->no;
    h.ts = h.win_st = w->st;
    h.win_et = w->et;
    h.win_mark = 0;
}

int sdts_fetch_cur_col(sdtscurp_t *cur)
{
    sdtsbulk_t *b = cur->blk;
    for (;;) {
        if (b->rd >= b->n) return 0;
        sdts_bulk_readahead(b);
        sdtscurcol_t *cc;
        uint64_t ts;
        if (take_next(cur, &cc, &ts) != 0) return -1;
        if (cc->statonly) continue;
        cur->cur_col = cc->pos;
        cc->cnt = 1;
        cc->vts = ts;
        cur->rkind = SDTS_REC_DATA;
        cur->pub.ts = ts;
        cur->pub.rflg = SDTS_REC_DATA;
        cur->pub.stat = 0;
        cur->ndeliv++;
        return 1;
    }
}

int sdts_fetch_cur_vtbl(sdtscurp_t *cur)
{
    if (cur->stat_done) return 0;
    int r = fetch_vtbl(cur);
    if (r != 0) return r;
    if ((cur->wflags & SDTS_CUR_STAT) == 0) return 0;
    if (calc_stats(cur, cur->wst, cur->wet) != 0) return -1;
    clear_counts(cur);
    cur->rkind = SDTS_REC_STAT;
    cur->stat_done = 1;
    cur->pub.stat = 0;
    cur->pub.ts = cur->wst;
    cur->pub.rflg = SDTS_REC_STAT;
    return 1;
}

int sdts_fetch_cur_aggr(sdtscurp_t *cur)
{
    if (cur->ndeliv >= cur->nintv) return 0;
    sdtsbulk_t *b = cur->blk;
    sdts_bulk_readahead(b);
    // Extended cursors go on from their last interval; one that never had
    // an interval (iv_t 0: times begin at 1) starts at its begin.
    const uint64_t t = (cur->ndeliv == 0 && !cur->extended) || cur->iv_t == 0 ? cur->wst : cur->iv_t + cur->intv;
    const uint64_t iv_end = t + cur->intv - 1 < t ? UINT64_MAX : t + cur->intv - 1;
    const uint64_t e = (cur->wflags & SDTS_CUR_INTVSTART) != 0 ? iv_end : t;
    const bool firstval = (cur->wflags & SDTS_CUR_FIRSTVAL) != 0;
    const bool nocarry = (cur->wflags & SDTS_CUR_NOCARRY) != 0;
    bool any = false, carry = false;
    // Column by column (b->direct): each column's samples of [from, to]
    // are gathered into the block just before they are taken. The cell is
    // the window a block of one pass would have had: whether a column
    // without samples here has any in it tells state 0 from -1, as it does
    // for a gathered block.
    const bool direct = b->direct != 0;
    const uint64_t from = b->dnext, to = e < cur->wet ? e : cur->wet;
    uint64_t cst = 0, cet = 0;
    int64_t dtaken = 0;
    if (direct) sdts_bulk_cell_of(cur, to, &cst, &cet);
    for (int32_t i = 0; i < cur->ncol; i++) {
        sdtscurcol_t &cc = cur->cols[i];
        if (cc.stat != nullptr) eci_rt_stat_clear(cc.stat);
        int32_t prev = cc.cnt;
        if (direct) {
            const int64_t n = sdts_bulk_direct(b, cur, &cc, from, to);
            if (n < 0) return -1;
            dtaken += n;
            if (sdts_cur_cancelled(cur)) return -1;
            // An M series that restarts after this interval's gap carries
            // nothing into it: the restart shows at its next sample, which
            // lies beyond this interval's samples.
            if (n == 0 && prev == SDTS_IV_VALUE && cc.col->kind == SDTS_CT_M) {
                const int r = sdts_bulk_next_restarts(cur, &cc, to);
                if (r < 0) return -1;
                if (r > 0) {
                    cc.cnt = prev = 0;
                    cc.vts = 0;
                    cc.vrate = 0;
                    cc.vlen = 0;
                }
            }
        }
        const int64_t rd0 = cc.rd;
        // An M series that restarted after a gap does not carry its value
        // from before the gap.
        if (cc.col->kind == SDTS_CT_M && cc.frd == nullptr && prev == 1 && cc.rd >= 1 && cc.rd <= cc.nblk &&
            (entry_at(b, cc.sfirst + cc.rd - 1).aux & SDTS_BENT_SEGSTART) != 0) {
            cc.cnt = prev = 0;
            cc.vts = 0;
            cc.vrate = 0;
            cc.vlen = 0;
        }
        bool took = false;
        // Only the value the interval keeps is made current (the first with
        // FIRSTVAL, else the last); variable-size values are each checked
        // against the column's storage as they are taken.
        uint32_t keep = 0;
        const uint32_t *const sidx = b->sidx + cc.sfirst;
        const sdtsbent_t *const ent = b->ent;
        // Fixed-size values that lie one after the other in the block (one
        // ring copy) go to the statistics as one run, in the same order.
        const bool runs = cc.stat != nullptr && cc.col->kind != SDTS_CT_LV;
        const uint64_t vsz = (uint64_t)cc.vsz;
        const int with_ma = cur->intv == 0;
        uint64_t run_off = 0, run_end = 0;
        int32_t run_n = 0;
        auto flush = [&]() {
            return eci_rt_stat_acc_run(cc.stat, b->data + run_off, cc.vsz, (int64_t)vsz, run_n, with_ma);
        };
        // The read position and its time stay in registers through the
        // loop; the column takes them back before any call and at its end.
        int64_t rd = cc.rd;
        uint64_t next_ts = cc.next_ts;
        const int64_t nblk = cc.nblk;
        while (rd >= 1 && rd <= nblk && next_ts != 0 && next_ts <= e) {
            const uint32_t en = sidx[rd - 1];
            if (!(firstval && took)) {
                if (cc.lvar) {
                    cc.rd = rd;
                    cc.next_ts = next_ts;
                    if (sdts_set_mval_bulk(b, cur, &cc, en, 1) != 0) return -1;
                }
                keep = en;
            }
            if (runs) {
                const uint64_t off = ent[en].off;
                if (run_n > 0 && (off != run_end || run_n == INT32_MAX)) {
                    cc.rd = rd;
                    cc.next_ts = next_ts;
                    if (flush() != 0) return -1;
                    run_n = 0;
                }
                if (run_n == 0) run_off = off;
                run_end = off + vsz;
                run_n++;
            } else if (cc.stat != nullptr) {
                cc.rd = rd;
                cc.next_ts = next_ts;
                if (sdts_set_mval_bulk_stat(b, cur, &cc, en, 1) != 0) return -1;
            }
            rd++;
            next_ts = rd <= nblk ? ent[sidx[rd - 1]].ts : 0;
            took = true;
        }
        cc.rd = rd;
        cc.next_ts = next_ts;
        if (run_n > 0 && flush() != 0) return -1;
        if (took) {
            b->rd += cc.rd - rd0;
            if (sdts_set_mval_bulk(b, cur, &cc, keep, 1) != 0) return -1;
            // The next column's samples take the block's place.
            if (direct) sdts_cur_keep_val(b, &cc);
        }
        if (took) {
            cc.cnt = SDTS_IV_VALUE;
            any = true;
        } else if (!nocarry && (prev == SDTS_IV_VALUE || prev == SDTS_IV_CARRY)) {
            cc.cnt = SDTS_IV_CARRY;
            carry = true;
        } else {
            int has = cc.nblk > 0;
            if (direct && !has && (has = sdts_bulk_has_mem(b, cur, &cc, cst, cet)) < 0) return -1;
            cc.cnt = has ? SDTS_IV_NONE : SDTS_IV_NOBLOCK;
        }
        if (cc.stat != nullptr) {
            if (eci_rt_stat_calc(cc.stat, t, iv_end) != 0) return -1;
            if (keeps_ma(cc) && cc.cnt > 0 && eci_rt_stat_sm(cc.stat, cc.val) != 0) return -1;
            eci_rt_stat_set_sdstat(cc.stat, &cc.sst);
        }
    }
    if (direct) {
        b->dnext = to == UINT64_MAX ? to : to + 1;
        cur->pub.nbulk = dtaken > INT32_MAX ? INT32_MAX : (int32_t)dtaken;
    } else if (b->rd >= b->n && sdts_set_bulk_cur(b, cur, SDTS_BULK_NEXT) != 0) {
        return -1;
    }
    cur->iv_t = t;
    cur->rkind = SDTS_REC_DATA;
    cur->pub.stat = (any ? 0 : SDTS_ST_EMPTY) | (carry ? SDTS_ST_CARRY : 0);
    cur->pub.ts = t;
    cur->pub.rflg = SDTS_REC_DATA;
    cur->ndeliv++;
    return 1;
}

int sdts_fetch_cur_win(sdtscurp_t *cur)
{
    sdtswincur_t *w = cur->win;
    if (cur->nwdeliv >= cur->nintv) return 0;
    if (cur->rkind == SDTS_REC_STAT) clear_stats(cur);
    const bool stat = (cur->wflags & SDTS_CUR_STAT) != 0;
    for (;;) {
        int r = fetch_vtbl(cur);
        if (r != 0) return r;
        if (stat) {
            if (calc_stats(cur, w->st, w->et) != 0) return -1;
            clear_counts(cur);
            sdts_cur_win_stat_header(cur);
        }
        if (sdts_cur_win_next(cur) != 0) return -1;
        if (stat) {
            cur->rkind = SDTS_REC_STAT;
            return 1;
        }
        if (cur->nwdeliv >= cur->nintv) return 0;
        // Without statistics an empty window yields nothing: skip straight
        // to the window of the next entry, or end when there is none.
        sdtsbulk_t *b = cur->blk;
        if (b->rd >= b->n) return 0;
        uint64_t next = entry_at(b, b->rd).ts;
        if (next > w->et && sdts_cur_win_skip_to(cur, next) != 0) return 0;
        if (sdts_cur_cancelled(cur)) return -1;
    }
}

int sdts_get_cur_val_exec(sdtscurp_t *cur, uint64_t *ts, sdtscurval_t *vals, int32_t n)
{
    if (cur == nullptr || cur->magic != SDTS_CUR_MAGIC) {
        fail(SDTS_E_CURHANDLE);
        return -1;
    }
    if (cur->win != nullptr || (cur->wflags & SDTS_CUR_VTBL) != 0) {
        if (cur->kind == SDTS_CK_QUERY && (cur->wflags & SDTS_CUR_QROWS) != 0) {
            // The query's outputs are the columns in order: its record is
            // the table record, of as many columns as the caller holds.
            if (vals == nullptr || n < 1) {
                fail(SDTS_E_WINARR);
                return -1;
            }
            if (n >= cur->ncol) {
                table_record(cur, vals);
            } else if (cur->vimg_ok) {
                sdts_cur_grid_fill(cur);
                memcpy(vals, cur->vimg, (size_t)n * sizeof(sdtscurval_t));
            } else {
                for (int32_t i = 0; i < n; i++) fill_table_val(cur, cur->cols[i], &vals[i]);
            }
            if (ts != nullptr) *ts = cur->pub.ts;
            return 0;
        }
        if (cur->kind == SDTS_CK_QUERY) return set_que_val_vtbl(cur, vals, n);
        // Every column has its record: a shorter array would be written past.
        if (vals == nullptr || n < cur->ncol) {
            fail(SDTS_E_WINARR);
            return -1;
        }
        table_record(cur, vals);
        if (ts != nullptr) *ts = cur->pub.ts;
        return 0;
    }
    if (cur->intv == 0) {
        if (vals == nullptr || n < 1) {
            fail(SDTS_E_NOVALARR);
            return -1;
        }
        if (cur->cur_col < 0) {
            fail(SDTS_E_NOCURREC);
            return -1;
        }
        sdtscurcol_t &cc = cur->cols[cur->cur_col];
        fill_table_val(cur, cc, vals);
        if (cc.stat != nullptr) vals->stat = eci_rt_stat_set_sdstat(cc.stat, &cc.sst);
        if (ts != nullptr) *ts = cur->pub.ts;
        return 0;
    }
    if (ts == nullptr) {
        fail(SDTS_E_NOTSOUT);
        return -1;
    }
    if (vals == nullptr || n < cur->ncol) {
        fail(SDTS_E_SHORTARR);
        return -1;
    }
    *ts = cur->iv_t;
    for (int32_t i = 0; i < cur->ncol; i++) {
        sdtscurcol_t &cc = cur->cols[i];
        sdtscurval_t &v = vals[i];
        v.colidx = cc.cid;
        v.count = cc.cnt;
        if (cc.cnt > 0) {
            v.ts = cc.vts;
            v.value = cc.val;
            v.len = cc.vlen;
            v.rate = cc.vrate;
        } else {
            v.ts = 0;
            v.value = nullptr;
            v.len = 0;
            v.rate = 0;
        }
        v.stat = cc.stat != nullptr ? &cc.sst : nullptr;
    }
    return 0;
}

int sdts_set_cur_stat_exec(sdtscurp_t *cur, int32_t colidx, sdstat_t *out)
{
    if (cur == nullptr || cur->magic != SDTS_CUR_MAGIC) {
        fail(SDTS_E_CURHANDLE);
        return -1;
    }
    sdtscurcol_t *cc = nullptr;
    for (int32_t i = 0; cur->intv == 0 && i < cur->ncol && cc == nullptr; i++)
        if (cur->cols[i].cid == colidx) cc = &cur->cols[i];
    if (cc == nullptr || cc->stat == nullptr || out == nullptr) {
        fail(SDTS_E_CURSTAT);
        return -1;
    }
    if (eci_rt_stat_calc(cc->stat, cur->wst, cur->wet) != 0) return -1;
    eci_rt_stat_set_sdstat(cc->stat, out);
    return 0;
}

int sdts_fetch_cur_int(sdtscur_t *pub, uint64_t a)
{
    sdtscurp_t *cur = sdts_curp(pub);
    if (cur == nullptr || cur->magic != SDTS_CUR_MAGIC || cur->blk == nullptr || cur->fetch == nullptr) {
        fail(SDTS_E_CURHANDLE);
        return -1;
    }
    if (sdts_cur_cancelled(cur)) return -1;
    if (a != 0 && a > cur->wet) {
        // Records of the current range come first: extending now would
        // drop what the block still holds.
        int r = cur->fetch(cur);
        if (r != 0) return r;
        r = sdts_extend_cur_exec(cur, a);
        if (r != 0) return r < 0 ? -1 : 0;
    }
    return cur->fetch(cur);
}

}  // extern "C"
