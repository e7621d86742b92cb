/*
 * sdts_curwin.cpp - window cursors: tumbling windows of fixed length and
 * value-change windows that end where a window column's value changes
 * (and, with a maximum length L, when a window reaches L).
 *
 * Value-change window k (from 0) covers [b(k-1), b(k) - 1], b(k) the k-th
 * boundary and b(-1) the begin of the first window; the stretch after the
 * last boundary becomes a window only when an extension adds a boundary.
 * The boundaries come from an internal scan cursor (kind 2) over the
 * window column, which gathers the whole range in one block and notes
 * every change of value.
 *
 * With L, a change at t closes its window at t (the next begins at t + 1);
 * without L the change at t begins the next window.
 */
#include <string.h>

#include <algorithm>

#include "eci_error.h"
#include "eci_mem.h"
#include "sdts_cur_int.h"
#include "sdts_get_int.h"
#include "sdts_util.h"

using sdts::fail;
using sdts::mfree;
using sdts::zalloc;

namespace {

constexpr int64_t kVcwInitial = 32;
/* At most this many boundaries (256 MiB): a maximum window length of a few
 * nanoseconds over a long range would otherwise allocate without end. */
constexpr int64_t kVcwMax = (int64_t)1 << 24;

sdtsvcw_t *new_vcw(sdtscol_t *col)
{
    auto *v = static_cast<sdtsvcw_t *>(zalloc(sizeof(sdtsvcw_t)));
    if (v == nullptr) return nullptr;
    v->col = col;
    v->cid = col->cid;
    return v;
}

void set_current(sdtswincur_t *w, sdtscurp_t *cur)
{
    sdtsvcw_t *v = w->vcw;
    cur->nintv = (uint64_t)v->n;
    if (v->n > 0) {
        w->st = v->first_st;
        w->et = v->b[0].ts - 1;
        v->next = 1;
    }
}

/* a + b, held at the largest time: a maximum length beyond the clock's
 * end must not wrap round to a cut before the window's begin. */
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

/* Builds the boundaries of [cur->wst, cur->wet] into w's change list. */
int get_vcw_col(sdtscurp_t *cur, sdtscol_t *wcol, sdtswincur_t *w, uint64_t maxlen)
{
    const uint64_t begin = cur->wst, end = cur->wet;
    sdtscuropt_t opt[2];
    uint64_t span = end - begin;
    span = span > UINT64_MAX - 1000 ? UINT64_MAX : span + 1000;
    sdts_set_curex_opt(&opt[0], SDTS_OPT_BULK, 0, 0, nullptr, span, SDTS_CUR_DEF_THRESH);
    sdts_set_curex_opt(&opt[1], SDTS_OPT_VCHG, wcol->cid, 0, nullptr, 0, 0);
    uint32_t flags = SDTS_CUR_VCHG | (cur->wflags & (SDTS_CUR_PERSDAT | SDTS_CUR_MEMDAT));
    sdtscurp_t *scan = sdts_open_cur_exec(cur->db, &wcol, 1, begin, end, 0, flags, opt, 2, SDTS_CK_VSCAN);
    if (scan == nullptr) return -1;
    free_vcw(w->vcw);
    w->vcw = scan->win->vcw;
    scan->win->vcw = nullptr;
    sdts_close_cur_exec(scan);
    sdtsvcw_t *v = w->vcw;
    if (maxlen > 0) {
        // The changes become window ends, with windows cut at L between them.
        sdtsvcb_t *chg = v->b;
        int64_t nchg = v->n;
        v->b = nullptr;
        v->n = v->cap = 0;
        v->first_st = begin;
        int rc = 0;
        if (nchg <= 1) {
            uint64_t n = end - begin < maxlen ? 0 : (end - begin) / maxlen;
            uint64_t c = begin;
            for (uint64_t k = 0; k < n && rc == 0; k++) {
                c += maxlen;
                rc = eci_set_vcwl(v, c, 1);
                if (rc == 0 && (k & 1023) == 1023 && sdts_cur_cancelled(cur)) rc = -1;
            }
            if (rc == 0 && n == 0) {
                fail(SDTS_E_NOWINDOW);
                rc = -1;
            }
        } else {
            uint64_t c = add_sat(begin, maxlen);
            uint64_t steps = 0;
            for (int64_t i = 0; i < nchg && rc == 0; i++) {
                const uint64_t t = chg[i].ts;
                while (rc == 0 && t > c) {
                    rc = eci_set_vcwl(v, c, 1);
                    c = add_sat(c, maxlen);
                    if (rc == 0 && (++steps & 1023) == 0 && sdts_cur_cancelled(cur)) rc = -1;
                }
                if (rc == 0) rc = eci_set_vcwl(v, t + 1, 0);
                c = add_sat(t + 1, maxlen);
            }
            while (rc == 0 && c < end) {
                rc = eci_set_vcwl(v, c, 1);
                c = add_sat(c, maxlen);
                if (rc == 0 && (++steps & 1023) == 0 && sdts_cur_cancelled(cur)) rc = -1;
            }
        }
        mfree(chg);
        if (rc != 0) return -1;
    } else {
        v->first_st = 0;
    }
    set_current(w, cur);
    return 0;
}

}  // namespace

extern "C" {

void sdts_set_curex_opt(sdtscuropt_t *o, int32_t kind, int32_t colidx, int32_t statmask, const char *text,
                        uint64_t val64, uint32_t val32)
{
    o->kind = kind;
    o->colidx = colidx;
    o->statmask = statmask;
    o->text = text;
    o->val64 = val64;
    o->val32 = val32;
}

int eci_set_vcwl(sdtsvcw_t *v, uint64_t ts, int32_t mark)
{
    if (v->n >= kVcwMax) {
        eci_error_set(nullptr, 0, 1, 0, "More than %lld value-change windows.", nullptr, 0, (long long)kVcwMax);
        return -1;
    }
    if (v->n == v->cap) {
        // Doubling keeps the appends of a long scan linear in total.
        int64_t cap2 = v->cap > 0 ? v->cap * 2 : kVcwInitial;
        void *q = eci_g_memdrv.mem_realloc(v->b, (uint64_t)cap2 * sizeof(sdtsvcb_t));
        if (q == nullptr) {
            fail(1);
            return -1;
        }
        v->b = static_cast<sdtsvcb_t *>(q);
        v->cap = cap2;
    }
    v->b[v->n].ts = ts;
    v->b[v->n].mark = mark;
    v->n++;
    return 0;
}

void free_vcw(sdtsvcw_t *v)
{
    if (v == nullptr) return;
    mfree(v->b);
    if (v->valloc) mfree(v->vbuf);
    mfree(v);
}

sdtswincur_t *sdts_open_win_cur(sdtsdb_t *db, sdtscurp_t *cur, const sdtscuropt_t *opts, int32_t nopt)
{
    if ((cur->wflags & SDTS_CUR_DESC) != 0) {
        eci_error_set(nullptr, 0, SDTS_E_GROUPDESC, 0, "GROUP BY clause does not support descending sorting.",
                      nullptr, 0);
        return nullptr;
    }
    auto *w = static_cast<sdtswincur_t *>(zalloc(sizeof(sdtswincur_t)));
    if (w == nullptr) return nullptr;
    if ((cur->wflags & SDTS_CUR_VCHG) == 0) {
        const uint64_t iv = cur->intv;
        // A length that is 0, does not fit a signed 64-bit count, or runs
        // the first window past the clock would make no window at all.
        if (iv == 0 || iv > (uint64_t)INT64_MAX || cur->wst > UINT64_MAX - (iv - 1)) {
            eci_error_set(nullptr, 0, SDTS_E_TUMBLE, 0, "Invalid tumbling window parameter '%d'.", nullptr, 0,
                          (int)(int64_t)iv);
            mfree(w);
            return nullptr;
        }
        w->st = cur->wst;
        w->et = cur->wst + iv - 1;
        cur->nintv = cur->wet < cur->wst ? 0 : (cur->wet - cur->wst) / iv;
        w->no = 1;
        return w;
    }
    const sdtscuropt_t *vo = nullptr;
    for (int32_t i = 0; opts != nullptr && i < nopt && vo == nullptr; i++)
        if (opts[i].kind == SDTS_OPT_VCHG) vo = &opts[i];
    sdtscol_t *wcol = vo != nullptr ? sdts_get_icol(db, vo->colidx) : nullptr;
    if (wcol == nullptr) {
        eci_error_clear_int();
        fail(SDTS_E_VCHGOPT);
        mfree(w);
        return nullptr;
    }
    w->maxlen = vo->val64;
    w->no = 1;
    if (cur->kind == SDTS_CK_VSCAN) {
        if ((w->vcw = new_vcw(wcol)) == nullptr) {
            mfree(w);
            return nullptr;
        }
        return w;
    }
    if ((w->vcw = new_vcw(wcol)) == nullptr || get_vcw_col(cur, wcol, w, w->maxlen) != 0) {
        sdts_close_win_cur(w);
        return nullptr;
    }
    return w;
}

int sdts_extend_win_cur(sdtswincur_t *w, sdtscurp_t *cur, uint64_t a)
{
    if (w->vcw == nullptr) {
        const uint64_t b = w->st;
        uint64_t cnt = a > b ? (a - b) / cur->intv : 0;
        if (cnt == 0) return 1;
        cur->nwdeliv = 0;
        cur->rst = cur->wst = b;
        cur->ret = cur->wet = a;
        cur->nintv = cnt;
        return 0;
    }
    uint64_t b = w->st != 0 ? w->st : cur->rst;
    if (w->st != 0) cur->rst = b;
    cur->wst = b;
    cur->ret = cur->wet = a;
    cur->nwdeliv = 0;
    return get_vcw_col(cur, w->vcw->col, w, w->maxlen) != 0 ? -1 : 0;
}

void sdts_close_win_cur(sdtswincur_t *w)
{
    if (w == nullptr) return;
    free_vcw(w->vcw);
    mfree(w);
}

int sdts_cur_win_next(sdtscurp_t *cur)
{
    sdtswincur_t *w = cur->win;
    if (w->vcw == nullptr) {
        w->st = w->st > UINT64_MAX - cur->intv ? UINT64_MAX : w->st + cur->intv;
        w->et = w->st > UINT64_MAX - (cur->intv - 1) ? UINT64_MAX : w->st + cur->intv - 1;
    } else {
        sdtsvcw_t *v = w->vcw;
        cur->pub.win_mark = v->next >= 1 && v->next <= v->n ? v->b[v->next - 1].mark : 0;
        w->st = w->et + 1;
        v->first_st = w->st;
        if (v->next < v->n) {
            w->et = v->b[v->next].ts - 1;
            v->next++;
        }
    }
    w->no++;
    cur->nwdeliv++;
    return 0;
}

int sdts_cur_win_skip_to(sdtscurp_t *cur, uint64_t t)
{
    sdtswincur_t *w = cur->win;
    if (t <= w->et) return 0;
    uint64_t k;
    if (w->vcw == nullptr) {
        k = (t - w->st) / cur->intv;
        if (k >= cur->nintv - cur->nwdeliv) return 1;
        w->st += k * cur->intv;
        w->et = w->st + cur->intv - 1;
    } else {
        sdtsvcw_t *v = w->vcw;
        const int64_t cw = v->next - 1;  // boundary ending the current window
        const sdtsvcb_t *hit = std::upper_bound(v->b + cw, v->b + v->n, t,
                                                [](uint64_t x, const sdtsvcb_t &e) { return x < e.ts; });
        const int64_t j = hit - v->b;
        if (j >= v->n) return 1;
        k = (uint64_t)(j - cw);
        w->st = v->b[j - 1].ts;
        w->et = v->b[j].ts - 1;
        v->first_st = w->st;
        v->next = j + 1;
    }
    w->no += k;
    cur->nwdeliv += k;
    return 0;
}

int sdts_vcw_scan(sdtscurp_t *cur)
{
    sdtsvcw_t *v = cur->win != nullptr ? cur->win->vcw : nullptr;
    if (v == nullptr) return 0;
    const sdtsbulk_t *b = cur->blk;
    const sdtscol_t *c = v->col;
    const int32_t fixed = sdts_cur_vsize(c);
    for (int64_t i = 0; i < b->n; i++) {
        const sdtsbent_t &e = b->ent[i];
        const int32_t len = c->kind == SDTS_CT_LV ? (int32_t)e.aux : fixed;
        if (c->kind == SDTS_CT_LV && len > c->lv_max) {
            fail(SDTS_E_VCHGLEN);
            return -1;
        }
        const uint8_t *val = b->data + e.off;
        if (v->seen == 0) {
            if (sdts_cur_vstore(v->inl, fixed, &v->vbuf, &v->vcap, &v->valloc) != 0) return -1;
        } else {
            bool changed = c->kind == SDTS_CT_LV ? len != v->vlen : false;
            if (!changed) changed = memcmp(v->vbuf, val, (size_t)v->vlen) != 0;
            if (!changed) {
                v->seen++;
                continue;
            }
        }
        if (eci_set_vcwl(v, e.ts, 0) != 0) return -1;
        memcpy(v->vbuf, val, (size_t)len);
        v->vlen = len;
        v->seen++;
    }
    return 0;
}

}  // extern "C"
