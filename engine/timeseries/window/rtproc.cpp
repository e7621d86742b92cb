/*
 * rtproc.cpp - what a column's windows do with each inserted sample: the
 * pre-step before it is stored (user function, value expression and type
 * conversion, keep condition, filter) and the post-step after (input
 * windows' conditions, callbacks and detection; count, stime and fft
 * windows collecting and firing), the timer step of rtime windows, the
 * firing with statistics, companions and the callback, and result saving.
 *
 * Both steps hold the column's window set mutex (rtwin_int.h); the
 * callback of a window without worker runs under it, on the inserting
 * thread. Nothing here allocates for a sample that fires no window, apart
 * from an stime buffer that must grow and the previous value made once.
 * A window set from a time first runs the samples its column holds
 * (eci_rt_proc_replay), under the same mutex; the post-step then gives it
 * only what that run did not (take).
 *
 * Window buffer entry (esize bytes):
 *   H columns  the value (column value size); entry i's time is the first
 *              sample time + trunc(i x period)
 *   others     u64 timestamp, then the value
 */
#include <math.h>
#include <string.h>
#include <strings.h>

#include "eci_ctime.h"
#include "eci_error.h"
#include "eci_mem.h"
#include "rtwin_int.h"
#include "sdts_db_int.h"
#include "sdts_ins.h"
#include "sdts_mm_int.h"
#include "sdts_get.h"
#include "sdts_get_int.h"

using namespace rtw;

namespace {

/* Serialises the inserts into result columns: windows of different columns
 * save from their own inserting threads and workers, while a column takes
 * one inserting thread at a time. Taken inside a set's mutex or alone;
 * nothing but the result column's insert is done under it. */
pthread_mutex_t g_save_lock = PTHREAD_MUTEX_INITIALIZER;

/* sdts_insert_int into the database's result column under g_save_lock. */
int insert_result(sdtsdb_t *db, uint64_t ts, const uint8_t *rec, int32_t len)
{
    pthread_mutex_lock(&g_save_lock);
    int r = sdts_insert_int(db, db->result_col, ts, rec, len);
    pthread_mutex_unlock(&g_save_lock);
    return r;
}

/* Statistics result record, one value of the result column (560 bytes,
 * little-endian); the records of the first element are copied as the
 * statistics library lays them out:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *   0       4     u32 content bits: 1 basic (always), 2 ex1, 4 ex2, 8 ci
 *   4       4     i32 number of values
 *   8       8     u64 start time of the statistics, ns
 *   16      8     u64 end time of the statistics, ns
 *   24      256   window name, NUL-terminated, rest zero
 *   280     112   basic record (tsf_rts_basic_t)
 *   392     64    ex1 record (tsf_rts_ex1_t), zero when absent
 *   456     40    ex2 record (tsf_rts_ex2_t), zero when absent
 *   496     64    ci record (tsf_rts_ci_t), zero when absent
 */
constexpr int32_t kStatRecSize = 560;
static_assert(sizeof(tsf_rts_basic_t) == 112 && sizeof(tsf_rts_ex1_t) == 64 && sizeof(tsf_rts_ex2_t) == 40 &&
                  sizeof(tsf_rts_ci_t) == 64,
              "statistics records as the result record holds them");

/* Inserts the statistics record of st (which has basic records) at ts. */
int insert_save_stat(sdtsdb_t *db, const Win *w, const sdstat_t *st, uint64_t ts)
{
    uint8_t rec[kStatRecSize] = {};
    uint32_t bits = 1 | (st->ex1 != nullptr ? 2 : 0) | (st->ex2 != nullptr ? 4 : 0) | (st->ci != nullptr ? 8 : 0);
    memcpy(rec, &bits, 4);
    memcpy(rec + 4, &st->basic[0].count, 4);
    memcpy(rec + 8, &st->start, 8);
    memcpy(rec + 16, &st->end, 8);
    memcpy(rec + 24, w->name, strlen(w->name));
    memcpy(rec + 280, &st->basic[0], 112);
    if (st->ex1 != nullptr) memcpy(rec + 392, &st->ex1[0], 64);
    if (st->ex2 != nullptr) memcpy(rec + 456, &st->ex2[0], 40);
    if (st->ci != nullptr) memcpy(rec + 496, &st->ci[0], 64);
    return insert_result(db, ts, rec, kStatRecSize) != 1 ? -1 : 0;
}

const char *const kStatVars[] = {"$MAX",  "$MIN",   "$SUM",    "$SUMSQ", "$MEAN", "$VAR",
                                 "$STDEV", "$UVAR", "$USTDEV", "$STDER"};

int32_t ecount(const ecidtpar_t &dt) { return dt.ecount > 0 ? dt.ecount : 1; }

/* The type the value expression reads: DATA_TYPE_IN, else the stored type. */
const ecidtpar_t &in_type(const sdtscol_t *c) { return c->dt[1].type != 0 ? c->dt[1] : c->dt[2]; }

bool is_var(const ecivar_t *v, const char *name)
{
    return (v->vflags & ECI_EXP_VF_ASSIGN) == 0 && v->name != nullptr && strcasecmp(v->name, name) == 0;
}

/* Binds $VALUE of e to the value (len bytes), read as vdt, and $PVALUE to
 * the previous value, which is always a stored value: it reads as the
 * stored type even where the new value is still in the input type. */
int set_expr_value(eciexpr_t *e, const uint8_t *val, int32_t len, const rtwset *s, const ecidtpar_t &vdt)
{
    for (ecivref_t *r = e->refs; r != nullptr; r = r->next) {
        ecivar_t *v = r->var;
        const uint8_t *data;
        int32_t have;
        const ecidtpar_t *t;
        if (is_var(v, "$VALUE")) {
            data = val;
            have = len;
            t = &vdt;
        } else if (is_var(v, "$PVALUE")) {
            if (s->pval == nullptr) continue;
            data = s->pval;
            have = s->pval_len;
            t = &s->col->dt[2];
        } else {
            continue;
        }
        const ecidtpar_t &dt = *t;
        int rc;
        if ((v->val.flags & ECI_EXP_F_ELEM) != 0 || ecount(dt) < 2) {
            int64_t off = (int64_t)v->aidx * dt.esize;
            if (off < 0 || off + dt.esize > have) return fail(SDTS_E_WIN_EXPRRUN);
            rc = eci_exp_var_set_direct(v, dt.type, data + off, dt.esize);
        } else {
            rc = eci_exp_var_set_direct(v, ECI_EXP_T_BINARY, data, dt.tsize < have ? dt.tsize : have);
        }
        if (rc != 0) return fail(SDTS_E_WIN_EXPRRUN);
    }
    return 0;
}

/* Writes a value expression's result as the first element (stored type). */
int put_result(const ecival_t *v, const ecidtpar_t &db, uint8_t *out, int32_t size)
{
    if (v->type == ECI_EXP_T_NULL) {
        memset(out, 0, (size_t)(db.esize < size ? db.esize : size));
        return 0;
    }
    if (v->type == ECI_EXP_T_DOUBLE) return eci_rt_ut_cnvt_from_double(db.type, out, size, v->w.d);
    if (v->type == ECI_EXP_T_UINT) return eci_rt_ut_cnvt_from_ui64(v->w.u, db.type, out, size);
    int64_t i;
    if (eci_exp_var_get_i64(v, &i) != 0) return fail(SDTS_E_WIN_EXPRRUN);
    return eci_rt_ut_cnvt_from_i64(i, db.type, out, size);
}

/* One element from type in to type out. */
int cnvt_elem(const uint8_t *src, int32_t have, int in, uint8_t *dst, int32_t room, int out)
{
    if (in == ECI_DT_FLOAT) {
        float f;
        return eci_rt_ut_cnvt_to_float(src, have, in, &f) != 0 ? -1 : eci_rt_ut_cnvt_from_float(out, dst, room, f);
    }
    if (in == ECI_DT_DOUBLE) {
        double d;
        return eci_rt_ut_cnvt_to_double(src, have, in, &d) != 0 ? -1 : eci_rt_ut_cnvt_from_double(out, dst, room, d);
    }
    if (in == ECI_DT_UINT64) {
        uint64_t u;
        return eci_rt_ut_cnvt_to_ui64(src, have, in, &u) != 0 ? -1 : eci_rt_ut_cnvt_from_ui64(u, out, dst, room);
    }
    int64_t i;
    return eci_rt_ut_cnvt_to_i64(src, have, in, &i) != 0 ? -1 : eci_rt_ut_cnvt_from_i64(i, out, dst, room);
}

/* DATA_TYPE_IN -> DATA_TYPE_DB of the staging value. */
int convert(rtwset *s, sdtsstg_t *smp)
{
    const sdtscol_t *c = s->col;
    const ecidtpar_t &in = c->dt[1], &db = c->dt[2];
    int32_t n = ecount(in);
    if (n <= 1) {
        uint8_t tmp[8];
        int32_t have = smp->len < (int32_t)sizeof tmp ? smp->len : (int32_t)sizeof tmp;
        memcpy(tmp, smp->val, (size_t)have);
        if (cnvt_elem(tmp, have, in.type, smp->val, smp->cap, db.type) != 0) return -1;
    } else {
        if (s->cbuf == nullptr) return fail(1);
        for (int32_t i = 0; i < n; i++) {
            int64_t from = (int64_t)i * in.esize, to = (int64_t)i * db.esize;
            if (to + db.esize > s->cbuf_size || from >= smp->len) break;
            if (cnvt_elem(smp->val + from, (int32_t)(smp->len - from), in.type, s->cbuf + to,
                          (int32_t)(s->cbuf_size - to), db.type) != 0)
                return -1;
        }
        if (s->cbuf_size > smp->cap) return fail(SDTS_E_WIN_TSIZE);
        memcpy(smp->val, s->cbuf, (size_t)s->cbuf_size);
    }
    smp->len = db.tsize;
    return 0;
}

int pre(rtwset *s, sdtsstg_t *smp)
{
    sdtscol_t *c = s->col;
    Win *fw = s->slot[kSlotFunc];
    if (fw != nullptr && fw->udp->fn != nullptr) {
        int rc = fw->udp->fn(SDTS_WCB_PRE, &smp->ts, 1, smp->val, 1, nullptr, 0, fw->udp->ctx, 0, nullptr);
        if (rc < 0) return fail(SDTS_E_WIN_UDF);
        if (rc == 0) return 0;
    } else {
        const ecival_t *res = nullptr;
        Win *ew = s->slot[kSlotExpr];
        if (ew != nullptr && ew->udp->expr != nullptr && !(ew->udp->expr_pv && s->pval == nullptr)) {
            Udp *u = ew->udp;
            if (set_expr_value(u->expr, smp->val, smp->len, s, in_type(c)) != 0) return -1;
            ecival_t *v;
            if (eci_exp_code_run_expr(u->expr, &v) != 0) return fail(SDTS_E_WIN_EXPRRUN);
            res = v;
        }
        // A value kept as inserted is still converted: its bytes are in the
        // input type, and storing them as the stored type would corrupt it.
        if (s->cnvt && convert(s, smp) != 0) return -1;
        if (res != nullptr && put_result(res, c->dt[2], smp->val, smp->cap) != 0) return -1;
        Win *cw = s->slot[kSlotCond];
        if (cw != nullptr && cw->udp->cond != nullptr && !(cw->udp->cond_pv && s->pval == nullptr)) {
            Udp *u = cw->udp;
            if (set_expr_value(u->cond, smp->val, smp->len, s, c->dt[2]) != 0) return -1;
            int truth;
            if (eci_exp_code_run_cond(u->cond, &truth) != 0) return fail(SDTS_E_WIN_CONDRUN);
            if (truth == 0) return 0;
        }
    }
    Win *flw = s->slot[kSlotFilter];
    if (flw != nullptr && eci_rt_fil_run(s, flw->udp->filter, smp, c->icnt) != 0) return -1;
    return 1;
}

bool allowed(uint32_t flags, int result)
{
    return (flags & SDTS_WCBF_ALWAYS) != 0 || (result == 1 && (flags & SDTS_WCBF_TRUE) != 0) ||
           (result == 0 && (flags & SDTS_WCBF_FALSE) != 0) || (result == 2 && (flags & SDTS_WCBF_UNDEF) != 0);
}

int input_ncf(rtwset *s, Win *w, const sdtsstg_t *smp)
{
    Udp *u = w->ncf;
    const sdstat_t *st = nullptr;
    if (w->wag != nullptr && w->wag->stat != nullptr) {
        if (eci_rt_stat_acc(w->wag->stat, smp->val, smp->len, 1) != 0) return -1;
        st = eci_rt_stat_set_sdstat(w->wag->stat, nullptr);
    }
    int result = 0;
    if (u->fn != nullptr) {
        result = u->fn(SDTS_WCB_COND, &smp->ts, 1, smp->val, 1, nullptr, 0, u->ctx, 0, nullptr);
        if (result < 0) return fail(SDTS_E_WIN_UDF);
    } else if (u->cond != nullptr) {
        if (u->cond_pv && s->pval == nullptr) {
            result = 2;
        } else {
            if (set_expr_value(u->cond, smp->val, smp->len, s, s->col->dt[2]) != 0) return -1;
            int truth;
            if (eci_exp_code_run_cond(u->cond, &truth) != 0) return fail(SDTS_E_WIN_CONDRUN);
            result = truth < 0 ? 2 : truth;
        }
    }
    if (u->cb != nullptr && allowed(u->cbflg, result)) {
        int32_t n = s->col->kind == SDTS_CT_LV ? smp->len : 1;
        u->cb(SDTS_WCB_RESULT, &smp->ts, 1, smp->val, n, st, result, u->ctx, 0, nullptr);
    }
    return 0;
}

int detect(rtwset *s, Win *w, const sdtsstg_t *smp)
{
    Det *d = w->det;
    double x;
    if (eci_rt_ut_cnvt_to_double(smp->val, smp->len, s->col->dt[2].type, &x) != 0) return -1;
    double mean = d->mean, var = d->var;
    if (d->count > 0) {
        uint64_t slot = d->seen % (uint64_t)d->count;
        if (d->seen >= (uint64_t)d->count) {
            double old = d->ring[slot];
            d->sum -= old;
            d->sumsq -= old * old;
        }
        d->ring[slot] = x;
        d->sum += x;
        d->sumsq += x * x;
        d->seen++;
        if (d->seen < (uint64_t)d->count) return 0;
        mean = d->sum / d->count;
        var = d->sumsq / d->count - mean * mean;
    }
    double score = (x - mean) * (x - mean) / var;
    if (score > d->threshold && d->cb != nullptr) {
        double info[4] = {score, mean, var, d->threshold};
        d->cb(SDTS_WCB_DETECT, &smp->ts, 1, smp->val, 1, nullptr, 1, d->ctx, 0, info);
    }
    return 0;
}

/* Room for one more entry: an stime buffer grows by its entries plus one,
 * with sizes checked; a failed growth keeps the buffer and reports 1. */
int reserve(Wag *g, int32_t scnt)
{
    if (g->used + (uint64_t)g->esize <= g->cap) return 0;
    uint64_t add = ((uint64_t)scnt + 1) * (uint64_t)g->esize;
    if (add / (uint64_t)g->esize != (uint64_t)scnt + 1 || g->cap > UINT64_MAX - add || g->cap + add > INT32_MAX)
        return fail(1);
    uint8_t *b = (uint8_t *)eci_g_memdrv.mem_malloc(g->cap + add);
    if (b == nullptr) return fail(1);
    if (g->used > 0) memcpy(b, g->buf, g->used);
    memset(b + g->used, 0, g->cap + add - g->used);
    mfree(g->buf);
    g->buf = b;
    g->cap += add;
    return 0;
}

/* Appends a sample to the window buffer (the caller made room). */
void set_wag_data(Win *w, const sdtsstg_t *smp)
{
    Wag *g = w->wag;
    uint8_t *at = g->buf + g->used;
    int32_t vs = value_size(w->col);
    if (is_h(w->col)) {
        memcpy(at, smp->val, (size_t)vs);
    } else {
        memcpy(at, &smp->ts, 8);
        memcpy(at + 8, smp->val, (size_t)vs);
    }
    g->used += (uint64_t)g->esize;
    if (w->scnt == 0) g->first_ts = smp->ts;
    g->last_ts = smp->ts;
    w->scnt++;
}

/* Keeps the newest overlap entries as the new buffer. */
void move_wag_data(Win *w, int32_t total, uint64_t now)
{
    Wag *g = w->wag;
    int32_t k = g->ovl_count;
    memmove(g->buf, g->buf + (uint64_t)(total - k) * (uint64_t)g->esize, (uint64_t)k * (uint64_t)g->esize);
    if (g->fft_in != nullptr) {
        size_t vs = g->fft_type == ECI_DT_FLOAT ? 4 : 8;
        uint8_t *f = (uint8_t *)g->fft_in;
        memmove(f, f + (size_t)(total - k) * vs, (size_t)k * vs);
    }
    g->used = (uint64_t)k * (uint64_t)g->esize;
    w->scnt = k;
    if (is_h(w->col)) {
        double d = (double)(k - 1) * w->col->rate->period;
        g->first_ts = now - (d <= 0 ? 0 : eci_rt_ut_dbl_to_ui64(d));
    } else {
        memcpy(&g->first_ts, g->buf, 8);
    }
}

/* The companion descriptors of a firing, in the order of addition. */
int32_t build_cdesc(Win *w)
{
    if (w->ncomps == 0) return 0;
    if (w->cdesc == nullptr) {
        if ((w->cdesc = (sdtswcol_t *)zalloc(sizeof(sdtswcol_t) * kMaxCompanions)) == nullptr) return -1;
        w->cdesc_cap = kMaxCompanions;
    }
    int32_t n = 0;
    for (Comp *e = w->comps; e != nullptr; e = e->next)
        if (e->own == nullptr) n++;
    int32_t k = n;
    for (Comp *e = w->comps; e != nullptr; e = e->next) {
        if (e->own != nullptr) continue;
        sdtswcol_t &d = w->cdesc[--k];
        d = {};
        d.cid = e->cid;
        d.samples = e->buf;
        d.count = e->count;
        d.kind = e->kind;
        d.esize = e->dt.tsize;
    }
    return n;
}

int read_companions(Win *w)
{
    for (Comp *e = w->comps; e != nullptr; e = e->next)
        if (e->own == nullptr && e->cid > 0 && sdts_get_wcol_dat(e, w->col->db) != 0) return -1;
    return 0;
}

/* Fires a count, stime or rtime window with its buffer. */
int proc_wag_exec(rtwset *s, Win *w, const uint64_t *ts, int32_t nts)
{
    Wag *g = w->wag;
    int32_t count = w->kind == SDTS_WIN_COUNT ? g->length : w->scnt;
    int rc = read_companions(w);
    if (rc == 0 && w->worker != nullptr) {
        rc = eci_rt_thread_push_wag(w->worker, ts, nts, g->stat, g->buf, g->used);
        // Companion samples travel with the element; see rt_thread.cpp.
    } else if (rc == 0) {
        if (g->stat != nullptr)
            rc = eci_rt_proc_stat_calc(g->stat, s, w, ts[0], nts >= 2 ? ts[1] : ts[0], g->buf, count);
        if (rc == 0 && g->save) rc = eci_rt_save_wag(s, w, g, g->stat, nts >= 2 ? ts[1] : ts[0]);
        if (rc == 0 && w->ncf != nullptr) {
            int32_t nc = build_cdesc(w);
            rc = nc < 0 ? -1 : eci_rt_proc_run_ncf(s, w, w->ncf, ts, nts, g, g->stat, g->buf, count, w->cdesc, nc);
        }
        if (g->stat != nullptr) eci_rt_stat_clear(g->stat);
    }
    w->scnt = 0;
    g->used = 0;
    return rc;
}

int count_add(rtwset *s, Win *w, const sdtsstg_t *smp)
{
    set_wag_data(w, smp);
    Wag *g = w->wag;
    if (w->scnt < g->length) return 0;
    uint64_t ts[2] = {g->first_ts, smp->ts};
    int rc = proc_wag_exec(s, w, ts, 2);
    if (g->ovl) move_wag_data(w, g->length, smp->ts);
    return rc;
}

/* The window of T seconds on the hour grid that holds t. */
int stime_place(Wag *g, uint64_t t)
{
    int64_t sec = (int64_t)(t / 1000000000u);
    ecictime_t ct;
    if ((g->utc ? eci_sys_etime_to_gmt(&ct, sec) : eci_sys_etime_to_local(&ct, sec)) != 0) return -1;
    int64_t into = 60 * (int64_t)ct.minute + ct.second;
    int64_t hour = sec - into < 0 ? 0 : sec - into;
    int64_t start = hour + into / g->length * g->length;
    g->wstart = (uint64_t)start * 1000000000u;
    g->wend = g->wstart + (uint64_t)g->length * 1000000000u - 1;
    return 0;
}

int stime_add(rtwset *s, Win *w, const sdtsstg_t *smp)
{
    Wag *g = w->wag;
    uint64_t t = smp->ts;
    if (g->wstart == 0 && g->wend == 0 && stime_place(g, t) != 0) return -1;
    if (t < g->wstart) return 0;
    int rc = 0;
    if (t > g->wend) {
        uint64_t span = (uint64_t)g->length * 1000000000u;
        uint64_t ts[4] = {g->first_ts, g->last_ts, g->wstart, g->wend};
        uint64_t old_start = g->wstart, old_end = g->wend;
        if (w->scnt > 0) rc = proc_wag_exec(s, w, ts, 4);
        if (t < old_start + 2 * span) {
            g->wstart = old_end + 1;
            g->wend = old_end + span;
        } else if (stime_place(g, t) != 0) {
            return -1;
        }
    }
    if (reserve(g, w->scnt) != 0) return -1;
    set_wag_data(w, smp);
    return rc;
}

int fft_add(rtwset *s, Win *w, const sdtsstg_t *smp)
{
    Wag *g = w->wag;
    const ecidtpar_t &db = s->col->dt[2];
    if (g->fft_type == ECI_DT_FLOAT) {
        if (eci_rt_ut_cnvt_to_float(smp->val, smp->len, db.type, (float *)g->fft_in + w->scnt) != 0) return -1;
    } else if (eci_rt_ut_cnvt_to_double(smp->val, smp->len, db.type, (double *)g->fft_in + w->scnt) != 0) {
        return -1;
    }
    set_wag_data(w, smp);
    if (w->scnt < g->length) return 0;
    uint64_t ts[2] = {g->first_ts, smp->ts};
    int rc = read_companions(w);
    if (rc == 0 && w->worker != nullptr) {
        rc = eci_rt_thread_push_wag(w->worker, ts, 2, g->stat, g->buf, g->used);
    } else if (rc == 0) {
        if (g->stat != nullptr) rc = eci_rt_proc_stat_calc(g->stat, s, w, ts[0], ts[1], g->buf, w->scnt);
        const void *bins = rc == 0 ? eci_rt_proc_fft(g, g->fft_in) : nullptr;
        if (rc == 0 && bins == nullptr) rc = -1;
        if (rc == 0 && g->save) rc = eci_rt_save_wag(s, w, g, g->stat, ts[1]);
        if (rc == 0 && w->ncf != nullptr) {
            int32_t nc = build_cdesc(w);
            rc = nc < 0 ? -1
                        : eci_rt_proc_run_ncf(s, w, w->ncf, ts, 2, g, g->stat, bins, g->length / 2, w->cdesc, nc);
        }
        if (g->stat != nullptr) eci_rt_stat_clear(g->stat);
    }
    w->scnt = 0;
    g->used = 0;
    if (g->ovl) move_wag_data(w, g->length, smp->ts);
    return rc;
}

/* Keeps a copy of the stored value for $PVALUE; at most its capacity is
 * copied (variable-size values may be longer than the column size). */
int keep_previous(rtwset *s, const sdtsstg_t *smp)
{
    if (s->pval == nullptr) {
        const sdtscol_t *c = s->col;
        int32_t cap = c->kind == SDTS_CT_LV ? c->lv_max : value_size(c);
        if (cap < 1) cap = 1;
        if ((s->pval = (uint8_t *)zalloc((uint64_t)cap)) == nullptr) return -1;
        s->pval_cap = cap;
    }
    int32_t n = smp->len < s->pval_cap ? smp->len : s->pval_cap;
    if (n > 0) memcpy(s->pval, smp->val, (size_t)n);
    s->pval_len = n;
    return 0;
}

/* One stored sample through one window's part of the post-step. */
int feed(rtwset *s, Win *w, const sdtsstg_t *smp)
{
    switch (w->kind) {
    case SDTS_WIN_INPUT:
        if (w->ncf != nullptr && input_ncf(s, w, smp) != 0) return -1;
        return w->det != nullptr ? detect(s, w, smp) : 0;
    case SDTS_WIN_COUNT: return count_add(s, w, smp);
    case SDTS_WIN_STIME: return stime_add(s, w, smp);
    case SDTS_WIN_FFT: return fft_add(s, w, smp);
    default: return 0;
    }
}

/* The H clock start the column's sample numbers count from; 0 for the
 * other kinds, whose numbers start again only with a ring that restarts
 * through eci_rt_proc_clear. */
uint64_t clock_of(const sdtscol_t *c)
{
    return is_h(c) && c->rate != nullptr ? __atomic_load_n(&c->rate->start, __ATOMIC_ACQUIRE) : 0;
}

/* Runs the held samples numbered lo .. hi - 1 with a time at or after
 * begin through w alone, oldest first. With own_prev the run keeps its
 * own previous value for $PVALUE, starting from the sample before the
 * first one run when that is held; otherwise the set's previous value
 * stands. Samples that
 * leave the ring during the run (an insert that passed the window check
 * before the window was linked) are gone for the window too: the walk is
 * taken again after the last sample run. With reached, the number after
 * the last sample run (lo when none was) and the time the run got to
 * (that sample's, else begin) go there: an M sample the inserter has
 * published but not yet counted into its history entry has no time yet,
 * so the walk ends before it although it is numbered below hi. */
int replay(rtwset *s, Win *w, uint64_t begin, uint64_t lo, uint64_t hi, bool own_prev, uint64_t *reached = nullptr,
           uint64_t *reached_ts = nullptr)
{
    sdtscol_t *c = s->col;
    if (reached != nullptr) {
        *reached = lo;
        *reached_ts = begin;
    }
    if (lo >= hi) return 0;
    const int32_t cap = c->kind == SDTS_CT_LV ? c->lv_max : (value_size(c) > 8 ? value_size(c) : 8);
    uint8_t *val = (uint8_t *)zalloc((uint64_t)cap);
    if (val == nullptr) return -1;
    sdtsdcache_t *cache = c->kind == SDTS_CT_M && c->blk != nullptr ? sdts_get_decomp_init(c) : nullptr;
    uint8_t *saved = s->pval;
    int32_t saved_len = s->pval_len, saved_cap = s->pval_cap;
    int rc = 0;
    if (own_prev) {
        s->pval = nullptr;
        s->pval_len = s->pval_cap = 0;
    }
    bool primed = !own_prev;
    uint64_t next = lo;
    const uint64_t clock = clock_of(c);
    // A new H clock numbers a new ring from 0: its samples are not those
    // asked for (take() runs them when it sees the clock).
    for (int attempt = 0; rc == 0 && next < hi && attempt < 4 && clock_of(c) == clock; attempt++) {
        sdtsmwalk_t walk;
        int r = sdts_select_int(c->db, c, begin, UINT64_MAX, 0, &walk);
        while (r == 1) {
            const uint64_t no = walk.first_no + walk.cur_pos - 1;
            if (no >= hi) break;
            if (no >= next) {
                int32_t len = 0;
                if (!primed && no > 0) {
                    // The previous value of the first sample run: the one
                    // before it, when still held.
                    if (sdts_get_val_no(c, no - 1, val, cap, &len, cache) == 0) {
                        sdtsstg_t prev = {len, cap, val, 0};
                        if (keep_previous(s, &prev) != 0) {
                            rc = -1;
                            break;
                        }
                    }
                    eci_error_clear_int();
                }
                primed = true;
                if (sdts_get_val_no(c, no, val, cap, &len, cache) != 0) {
                    r = -1;
                    break;
                }
                sdtsstg_t smp = {len, cap, val, walk.cur_ts};
                // A firing a full worker queue refused is counted there, as
                // for an insert; the run goes on with the next sample.
                if (feed(s, w, &smp) != 0) {
                    if (eci_error_code() != SDTS_E_WIN_QFULL) {
                        rc = -1;
                        break;
                    }
                    eci_error_clear_int();
                }
                if (own_prev && keep_previous(s, &smp) != 0) {
                    rc = -1;
                    break;
                }
                next = no + 1;
                begin = walk.cur_ts;
            }
            r = sdts_get_next_ts_colcur(&walk);
        }
        if (rc != 0 || r >= 0) break;
        // Left the ring or moved on under the walk: what is still held is
        // taken again; anything else is the run's failure.
        int code = eci_error_code();
        if (code != SDTS_E_LEFTRING && code != SDTS_E_WRAPPED) rc = -1;
        else eci_error_clear_int();
    }
    if (reached != nullptr) {
        *reached = next;
        *reached_ts = begin;
    }
    if (own_prev && saved == nullptr && rc == 0) {
        // A column whose samples passed no window step before has no
        // previous value of its own yet: the run's newest is it.
        saved = s->pval;
        saved_len = s->pval_len;
        saved_cap = s->pval_cap;
        s->pval = nullptr;
    }
    if (own_prev) {
        mfree(s->pval);
        s->pval = saved;
        s->pval_len = saved_len;
        s->pval_cap = saved_cap;
    }
    if (cache != nullptr) sdts_get_decomp_finish(cache);
    mfree(val);
    return rc;
}

/* Whether a window set from a time computes the sample the post-step
 * hands it, the sample numbered icnt - 1 (the inserting thread's own
 * count: one thread inserts into a column at a time). Invariant, kept
 * under the set's mutex: each sample of the column is computed by the
 * window once, by the setter's run or here, never by both:
 *   - numbered below done: the setter ran it from the ring (it was stored
 *     before the run's walk was taken), so the post-step skips it;
 *   - numbered above done: samples done .. icnt - 2 were stored by an
 *     insert that decided before the window was linked that the column had
 *     no window step (or were not yet counted into their M history entry
 *     when the setter ran), and are run from the ring first;
 * a ring that restarted (a new H clock, or eci_rt_proc_clear) counts
 * from 0 again. 1 to compute it, 0 to skip it, -1 on error. */
int take(rtwset *s, Win *w, const sdtsstg_t *smp)
{
    const sdtscol_t *c = s->col;
    const uint64_t no = c->icnt - 1;
    if (clock_of(c) != w->clock) {
        w->clock = clock_of(c);
        w->done = 0;
        w->done_ts = 0;
    }
    if (no < w->done) return 0;
    if (no > w->done && replay(s, w, w->done_ts, w->done, no, false) != 0) return -1;
    w->done = no + 1;
    w->done_ts = smp->ts;
    return 1;
}

int post(rtwset *s, const sdtsstg_t *smp)
{
    static_assert(SDTS_WIN_INPUT == 1 && SDTS_WIN_COUNT == 2 && SDTS_WIN_STIME == 3 && SDTS_WIN_RTIME == 4 &&
                      SDTS_WIN_FFT == 5,
                  "the post-step visits the kind lists in kind order");
    for (int k = 0; k < kKinds; k++) {
        if (k == SDTS_WIN_RTIME - 1) continue;
        for (Win *w = s->lists[k]; w != nullptr; w = w->next) {
            int t = w->tracked ? take(s, w, smp) : 1;
            if (t < 0 || (t > 0 && feed(s, w, smp) != 0)) return -1;
        }
    }
    return keep_previous(s, smp);
}

} // namespace

namespace rtw {

int sdts_get_wcol_dat(Comp *e, sdtsdb_t *db)
{
    sdtscol_t *c = sdts_col_at(db, e->cid);
    // A column made in the number of a dropped companion is not the
    // companion: its samples would be read with the old kind and type. (A
    // companion without a type when added may adopt one since.)
    if (c == nullptr || c->kind != e->kind ||
        (e->dt.type != 0 && (c->dt[2].type != e->dt.type || c->dt[2].tsize != e->dt.tsize)))
        return fail(SDTS_E_COLNUM);
    if ((c->state & SDTS_CS_ACTIVE) == 0 || c->ring == nullptr) return fail(SDTS_E_INACTIVE);
    // Another thread may insert into the companion meanwhile: a copy whose
    // oldest samples left the ring is taken again from what is held then.
    for (int attempt = 0;; attempt++) {
        uint64_t n = sdts_col_icnt(c);
        uint64_t s = (uint64_t)c->save_count;
        uint64_t from = e->read_to > n ? n : e->read_to;
        // Samples the ring no longer holds are gone for the window too.
        if (n - from > s) from = n - s;
        uint64_t count = n - from;
        int64_t need = count > 0 ? sdts_get_dsz_abs_pos(c, from + 1, n) : 0;
        if (need < 0) {
            if (attempt < 3) continue;
            return -1;
        }
        if ((uint64_t)need > e->bufcap) {
            uint64_t cap = (uint64_t)need / 256 * 256 + 256;
            uint8_t *b = (uint8_t *)eci_g_memdrv.mem_malloc(cap);
            if (b == nullptr) return fail(1);
            mfree(e->buf);
            e->buf = b;
            e->bufcap = cap;
        }
        if (count > 0 && sdts_copy_abs_pos(c, from + 1, n, e->buf, (int64_t)e->bufcap) != 0) {
            if (attempt < 3 && eci_error_code() == SDTS_E_LEFTRING) {
                eci_error_clear_int();
                continue;
            }
            return -1;
        }
        e->count = (int32_t)count;
        e->bytes = (uint64_t)need;
        e->read_to = n;
        e->src.samples = e->buf;
        e->src.count = e->count;
        return 0;
    }
}

} // namespace rtw

extern "C" {

int eci_rt_proc_count(const sdtscol_t *col)
{
    const rtwset *s = set_of(col);
    return s == nullptr ? 0 : __atomic_load_n(&s->count, __ATOMIC_ACQUIRE);
}

int eci_rt_proc_lv_notify(const sdtscol_t *col)
{
    // Variable-size columns take only notifying input windows.
    return eci_rt_proc_count(col) > 0 ? 1 : 0;
}

void eci_rt_proc_clear(sdtscol_t *col)
{
    rtwset *s = set_of(col);
    if (s == nullptr || lock(s) != 0) {
        eci_error_clear_int();
        return;
    }
    for (int k = 0; k < kKinds; k++) {
        for (Win *w = s->lists[k]; w != nullptr; w = w->next) {
            Wag *g = w->wag;
            w->scnt = 0;
            // A new M history entry clears the windows but goes on
            // numbering the same ring: what a window computed stays done.
            if (col->icnt == 0) {
                w->done = 0;
                w->done_ts = 0;
                w->clock = clock_of(col);
            }
            if (g == nullptr) continue;
            if (g->stat != nullptr) eci_rt_stat_clear(g->stat);
            g->first_ts = g->last_ts = 0;
            g->used = 0;
            if (g->buf != nullptr) memset(g->buf, 0, g->cap);
            if (g->fft_in != nullptr) memset(g->fft_in, 0, (size_t)g->length * (g->fft_type == ECI_DT_FLOAT ? 4 : 8));
        }
    }
    unlock(s);
}

int eci_rt_proc_pre(sdtscol_t *col, sdtsstg_t *smp)
{
    rtwset *s = set_of(col);
    if (s == nullptr) return fail(1);
    if (lock(s) != 0) return -1;
    int r = pre(s, smp);
    unlock(s);
    return r;
}

int eci_rt_proc_post(sdtscol_t *col, const sdtsstg_t *smp)
{
    rtwset *s = set_of(col);
    if (s == nullptr || eci_rt_proc_count(col) == 0) return 0;
    if (lock(s) != 0) return -1;
    int r = post(s, smp);
    unlock(s);
    return r;
}

int eci_rt_proc_replay(rtwset *s, Win *w, uint64_t from)
{
    sdtscol_t *c = s->col;
    // Every sample stored from here on reaches the post-step with the
    // window linked, or is run from the ring there (take): the run covers
    // what is stored now, and the window counts as done what the run
    // reached, not what was stored, so that a sample the run could not
    // see yet is run by the post-step instead of by neither.
    const uint64_t n = sdts_col_icnt(c);
    w->tracked = true;
    w->clock = clock_of(c);
    w->done = 0;
    w->done_ts = from;
    return replay(s, w, from, 0, n, true, &w->done, &w->done_ts);
}

int eci_rt_proc_stat_calc(eci_rtstat_t *stat, rtwset *, Win *w, uint64_t first, uint64_t last, const uint8_t *buf,
                          int32_t count)
{
    eci_rt_stat_clear(stat);
    const int32_t vs = value_size(w->col);
    const int32_t es = w->wag->esize;
    const int32_t head = is_h(w->col) ? 0 : 8;
    for (int32_t i = 0; i < count; i++)
        if (eci_rt_stat_acc(stat, buf + (uint64_t)i * (uint64_t)es + head, vs, 0) != 0) return -1;
    return eci_rt_stat_calc(stat, first, last);
}

int eci_rt_proc_run_ncf(rtwset *s, Win *, Udp *u, const uint64_t *ts, int32_t nts, Wag *, eci_rtstat_t *stat,
                        const void *vals, int32_t nvals, const sdtswcol_t *cols, int32_t ncols)
{
    (void)s;
    const sdstat_t *st = stat != nullptr ? eci_rt_stat_set_sdstat(stat, nullptr) : nullptr;
    int result = 0;
    if (u->fn != nullptr) {
        result = u->fn(SDTS_WCB_COND, ts, nts, vals, nvals, st, 0, u->ctx, 0, nullptr);
        if (result < 0) return fail(SDTS_E_WIN_UDF);
    } else if (u->cond != nullptr) {
        for (ecivref_t *r = u->cond->refs; r != nullptr; r = r->next) {
            ecivar_t *v = r->var;
            int rc = 0;
            bool done = false;
            for (int i = 0; i < 10 && !done; i++) {
                if (!is_var(v, kStatVars[i])) continue;
                done = true;
                if (st == nullptr || st->basic == nullptr) continue;
                const tsf_rts_basic_t &b = st->basic[0];
                const double f[10] = {b.max, b.min, b.sum, b.sumsq, b.mean, b.var, b.stdev, b.uvar, b.ustdev, b.stder};
                rc = eci_exp_var_set_direct(v, ECI_DT_DOUBLE, &f[i], 8);
            }
            if (!done) {
                int64_t x;
                if (is_var(v, "$STIME"))
                    x = (int64_t)(st != nullptr ? st->start : ts[0]);
                else if (is_var(v, "$ETIME"))
                    x = (int64_t)(st != nullptr ? st->end : ts[nts >= 2 ? 1 : 0]);
                else if (is_var(v, "$SCNT"))
                    x = nvals;
                else
                    continue;
                rc = eci_exp_var_set_direct(v, ECI_DT_INT64, &x, 8);
            }
            if (rc != 0) return fail(SDTS_E_WIN_EXPRRUN);
        }
        int truth;
        if (eci_exp_code_run_cond(u->cond, &truth) != 0) return fail(SDTS_E_WIN_CONDRUN);
        result = truth < 0 ? 2 : truth;
    }
    if (u->cb == nullptr || !allowed(u->cbflg, result)) return 0;
    u->cb(SDTS_WCB_RESULT, ts, nts, vals, nvals, st, result, u->ctx, ncols, ncols > 0 ? cols : nullptr);
    return 0;
}

const void *eci_rt_proc_fft(Wag *g, const void *in)
{
    if (g->fft_type == ECI_DT_FLOAT) {
        if (tsf_fftfl_analyze(g->fftfl, (const float *)in) != 0) return nullptr;
        return g->fftfl->bins;
    }
    if (tsf_fft_analyze(g->fft, (const double *)in) != 0) return nullptr;
    return g->fft->bins;
}

int eci_rt_proc_timer_event(sdtsdb_t *db, Win *w, int64_t now)
{
    Wag *g = w->wag;
    sdtscol_t *c = w->col;
    if (g == nullptr || c == nullptr) return 0;
    const int64_t T = g->length;
    int64_t elapsed;
    if (g->btime == 0)
        elapsed = now;
    else
        elapsed = g->btime < now ? now - g->btime : g->btime - now;
    if (elapsed <= 0) return 0;
    if (T > 1 && elapsed % T != 0) return 0;
    uint64_t from = now <= T ? 1 : (uint64_t)(now - T) * 1000000000u;
    uint64_t to = (uint64_t)now * 1000000000u - 1;
    if ((c->state & SDTS_CS_ACTIVE) == 0 || c->ring == nullptr) return 0;
    int64_t count = sdts_get_cnt_mem(db, c->cid, from, to);
    if (count < 0) return -1;
    if (count == 0) return 0;
    if (count > INT32_MAX - 128) return fail(1);
    uint64_t need = (uint64_t)count * (uint64_t)g->esize;
    if (g->cap < need) {
        uint64_t cap = ((uint64_t)count + 128) * (uint64_t)g->esize;
        if (cap > INT32_MAX) return fail(1);
        uint8_t *b = (uint8_t *)eci_g_memdrv.mem_malloc(cap);
        if (b == nullptr) return fail(1);
        mfree(g->buf);
        g->buf = b;
        g->cap = cap;
    }
    uint64_t first = 0;
    int got = sdts_get_col_dat_int(db, c->cid, from, to, g->buf, (int32_t)g->cap, &first);
    if (got < 0) return -1;
    if (got == 0) return 0;
    need = (uint64_t)got * (uint64_t)g->esize;
    w->scnt = got;
    g->used = need;
    uint64_t ts[2];
    if (is_h(c)) {
        ts[0] = first;
        ts[1] = h_entry_ts(c, ts[0], (int64_t)got - 1);
    } else {
        // Every entry carries its time: the last one's is the second stamp.
        memcpy(&ts[0], g->buf, 8);
        memcpy(&ts[1], g->buf + need - (uint64_t)g->esize, 8);
    }
    g->first_ts = ts[0];
    g->last_ts = ts[1];
    return proc_wag_exec(set_of(c), w, ts, 2);
}

/* Saves a firing's results at ts: the statistics record when there are
 * basic statistics (insert_save_stat), then for an FFT window the spectrum
 * record, also one value of the result column (n = FFT_COUNT / 2, v = 8
 * for a double spectrum, 4 for a float one):
 *
 *   OFFSET  SIZE   DESCRIPTION
 *   0       4      u32 content bits: 32 double or 16 float spectrum,
 *                  + 64 with the window's save type 1 (FFT_STYPE=H)
 *   4       4      i32 FFT_COUNT
 *   8       16     zero
 *   24      256    window name, NUL-terminated, rest zero
 *   280     8      f64 sampling rate of the FFT context
 *   288     n x v  magnitudes of bins 0 .. n-1
 */
int eci_rt_save_wag(rtwset *, Win *w, Wag *g, eci_rtstat_t *stat, uint64_t ts)
{
    sdtsdb_t *db = w->col->db;
    if (db->result_col <= 0 || g == nullptr) return fail(SDTS_E_WIN_NOSAVE);
    if (stat != nullptr) {
        const sdstat_t *st = eci_rt_stat_set_sdstat(stat, nullptr);
        if (st->basic != nullptr && insert_save_stat(db, w, st, ts) != 0) return -1;
    }
    if (g->fft_type != 0) {
        int32_t n = g->length / 2;
        int32_t vs = g->fft_type == ECI_DT_FLOAT ? 4 : 8;
        int32_t len = 288 + n * vs;
        uint8_t *rec = (uint8_t *)zalloc((uint64_t)len);
        if (rec == nullptr) return -1;
        uint32_t bits = (g->fft_type == ECI_DT_FLOAT ? 16 : 32) | (g->fft_stype == 1 ? 64 : 0);
        memcpy(rec, &bits, 4);
        memcpy(rec + 4, &g->length, 4);
        memcpy(rec + 24, w->name, strlen(w->name));
        double rate = g->fft_type == ECI_DT_FLOAT ? g->fftfl->param.rate : g->fft->param.rate;
        memcpy(rec + 280, &rate, 8);
        for (int32_t i = 0; i < n; i++) {
            if (g->fft_type == ECI_DT_FLOAT)
                memcpy(rec + 288 + i * 4, &g->fftfl->bins[i].mag, 4);
            else
                memcpy(rec + 288 + i * 8, &g->fft->bins[i].mag, 8);
        }
        int r = insert_result(db, ts, rec, len);
        mfree(rec);
        if (r != 1) return -1;
    }
    return 0;
}

} // extern "C"
