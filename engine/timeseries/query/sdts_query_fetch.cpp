/*
 * sdts_query_fetch.cpp - the query routines of a query cursor and the
 * values it hands out.
 *
 * Both routines take the cursor's table records (fetch_vtbl): a data row
 * passes WHERE, feeds the statistics of HAVING and of the select items,
 * counts for COUNT(*) and is delivered unless only result rows are; at the
 * end of the data (table variant) or of each window (window variant) a
 * result row follows when the query keeps window statistics, delivered
 * when HAVING holds. OFFSET and LIMIT count delivered rows here, so every
 * way out of a routine keeps them exact.
 */
#include <stdint.h>
#include <string.h>

#include "eci_sql.h"
#include "sdts_query_int.h"
#include "sdts_util.h"

namespace {

using sdts::fail;

sdtsquery_t *query_of(sdtscurp_t *cur)
{
    sdtsquery_t *q = (sdtsquery_t *)cur->query;
    if (q == nullptr) fail(SDTS_E_CURHANDLE);
    return q;
}

void fill_vals(sdtsquery_t *q, sdtscurp_t *cur)
{
    for (int32_t i = 0; i < cur->ncol && i < q->ncol; i++) {
        const sdtscurcol_t &cc = cur->cols[i];
        sdtscurval_t &v = q->vals[i];
        v.colidx = cc.cid;
        v.ts = cc.vts;
        v.count = cc.cnt;
        v.stat = nullptr;
        if (cc.cnt > 0) {
            v.value = cc.val;
            v.len = cc.vlen;
            v.rate = cc.vrate;
        } else {
            v.value = nullptr;
            v.len = 0;
            v.rate = 0;
        }
    }
    // All chains from the cursor's values first: a head may be another
    // chain's member.
    for (int32_t k = 0; k < q->nchain; k++) {
        const sdtsqchain_t &ch = q->chains[k];
        sdtscurval_t &out = q->chain_vals[k];
        out = q->vals[ch.head];
        for (int32_t m = 0; m < ch.n && out.count <= 0; m++) {
            const sdtscurval_t &v = q->vals[q->chain_pos[ch.first + m]];
            if (v.count > 0) out = v;
        }
    }
    for (int32_t k = 0; k < q->nchain; k++) q->vals[q->chains[k].head] = q->chain_vals[k];
}

bool plain_ref(const sdtsqout_t &o)
{
    return o.item == nullptr || o.item->op == ECI_SQL_OP_COLUMN || o.item->op == ECI_SQL_OP_ELEM;
}

/* A computed value in the type its output is described with: IF may take
 * a branch of another type row by row, and the caller reads the bytes by
 * the description. A number out of the described type's range, or a text
 * or binary where a number is described (or the reverse), is null. */
void to_described(ecival_t *v, int type)
{
    if (v->type == ECI_EXP_T_NULL || v->type == type) return;
    const int from = v->type;
    const bool num_from = from == ECI_EXP_T_INT || from == ECI_EXP_T_UINT || from == ECI_EXP_T_DOUBLE;
    bool ok = false;
    if (num_from && type == ECI_EXP_T_DOUBLE) {
        v->w.d = from == ECI_EXP_T_INT ? (double)v->w.i : (double)v->w.u;
        ok = true;
    } else if (num_from && type == ECI_EXP_T_INT) {
        if (from == ECI_EXP_T_UINT) {
            ok = v->w.u <= (uint64_t)INT64_MAX;
            v->w.i = (int64_t)v->w.u;
        } else {
            ok = v->w.d >= -9223372036854775808.0 && v->w.d < 9223372036854775808.0;
            if (ok) v->w.i = (int64_t)v->w.d;
        }
    } else if (num_from && type == ECI_EXP_T_UINT) {
        if (from == ECI_EXP_T_INT) {
            ok = v->w.i >= 0;
            v->w.u = (uint64_t)v->w.i;
        } else {
            ok = v->w.d >= 0.0 && v->w.d < 18446744073709551616.0;
            if (ok) v->w.u = (uint64_t)v->w.d;
        }
    }
    if (ok) {
        v->type = (int16_t)type;
        v->len = 0;
    } else {
        v->type = ECI_EXP_T_NULL;
    }
}

/* Evaluates the select items on the current row. */
int eval_items(sdtsquery_t *q)
{
    for (int32_t i = 0; i < q->nout; i++) {
        sdtsqout_t &o = q->outs[i];
        o.has_val = 0;
        if (plain_ref(o)) continue; // handed out from the column's record
        ecival_t *v = nullptr;
        if (eci_exp_code_run_expr_query(q->expr, o.item, q, &v) != 0) return -1;
        o.val = *v;
        if (q->desc[i].kind == SDTS_QD_COMPUTED) to_described(&o.val, q->desc[i].type);
        o.has_val = 1;
    }
    return 0;
}

/* TOP or LAST of a result row as the column holds it: the bytes and size
 * of the column's data type, which its output is described with (a float
 * column's value stays four bytes). */
void held_value(const sdtsquery_t *q, const sdtsqout_t &o, sdtscurval_t *v)
{
    const ecicode_t *n = o.item;
    if (n->stpos < 1 || n->stpos > q->nstat || o.val.type == ECI_EXP_T_NULL) return;
    const sdtsqstat_t &s = q->stats[n->stpos - 1];
    const sdstatval_t *held = n->op == ECI_SQL_OP_TOP ? s.out.older : s.out.newer;
    if (held == nullptr || held->val == nullptr) return;
    v->count = 1;
    v->value = held->val;
    v->len = held->len;
}

/* The offset and the limit come from the text and may each be the
 * largest count: they are never added up. */
bool limit_reached(const sdtsquery_t *q)
{
    return q->limit > 0 && q->delivered >= q->offset && q->delivered - q->offset >= q->limit;
}

/* 1 when the row is to be handed out, 0 when OFFSET skips it, 2 when
 * LIMIT has been reached. */
int deliver(sdtsquery_t *q)
{
    if (limit_reached(q)) return 2;
    q->delivered++;
    return q->delivered > q->offset ? 1 : 0;
}

/* What the query routines return for a data row; kSkip: go on. */
const int kSkip = 2;

/* A data row: 1 delivered, 0 at the limit, kSkip not delivered, -1 error. */
int data_row(sdtsquery_t *q, sdtscurp_t *cur)
{
    q->result_row = 0;
    if (q->first_ts == 0) q->first_ts = cur->pub.ts;
    // A query whose rows are the table records hands them out from the
    // cursor's columns (sdts_get_cur_val_exec): nothing to copy here.
    if ((q->flags & SDTS_CUR_QROWS) == 0) fill_vals(q, cur);
    if (q->plain_rows) {
        // Nothing to evaluate: the row is its columns' values.
        q->group_rows++;
        switch (deliver(q)) {
        case 1: return 1;
        case 0: return kSkip; // OFFSET
        default: return 0;    // LIMIT
        }
    }
    if (q->where != nullptr) {
        int t = 0;
        if (eci_exp_code_run_cond_query(q->expr, q->where, q, &t) != 0) return -1;
        if (t != 1) return kSkip;
    }
    if (q->having != nullptr) {
        int t = 0; // feeds its aggregates; the result is for the window
        if (eci_exp_code_run_cond_query(q->expr, q->having, q, &t) != 0) return -1;
    }
    q->group_rows++;
    if (eval_items(q) != 0) return -1;
    if (q->result_only) return kSkip;
    switch (deliver(q)) {
    case 1: return 1;
    case 0: return kSkip; // OFFSET
    default: return 0;    // LIMIT
    }
}

/* The result row over [st, et]: 1 delivered, 0 not, 2 at the limit. */
int result_row(sdtsquery_t *q, uint64_t st, uint64_t et)
{
    q->result_row = 1;
    q->rst = st;
    q->ret = et;
    for (int32_t i = 0; i < q->nstat; i++) q->stats[i].computed = 0;
    for (int32_t i = 0; i < q->ncol; i++) {
        q->vals[i].count = 0;
        q->vals[i].value = nullptr;
        q->vals[i].len = 0;
    }
    if (q->having != nullptr) {
        int t = 0;
        if (eci_exp_code_run_cond_query(q->expr, q->having, q, &t) != 0) return -1;
        if (t != 1) return 0;
    }
    if (eval_items(q) != 0) return -1;
    return deliver(q);
}

void clear_window(sdtsquery_t *q)
{
    for (int32_t i = 0; i < q->nstat; i++) eci_rt_stat_clear(q->stats[i].ctx);
    q->group_rows = 0;
}

bool keeps_stats(const sdtsquery_t *q) { return (q->flags & SDTS_CUR_STAT) != 0; }

/* In place of the table step for a query whose statistics are fed in
 * runs: takes every entry up to et (the current window's end), block after
 * block, as the table step would take them record by record, and feeds
 * them; 0 when the window or the data ends (never a row to evaluate), -1
 * on error. */
int feed_rows(sdtsquery_t *q, sdtscurp_t *cur, uint64_t et)
{
    sdtsbulk_t *b = cur->blk;
    while (b->rd < b->n) {
        const uint64_t next = b->ent[b->sidx[b->rd]].ts;
        if (next > et) break;
        if (q->first_ts == 0) q->first_ts = next;
        if (sdts_query_feed(q, cur, et) != 0) return -1;
        if (b->rd < b->n) break; // the window ends inside the block
        if (sdts_set_bulk_cur(b, cur, SDTS_BULK_NEXT) != 0 || sdts_cur_cancelled(cur)) return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int sdts_fetch_cur_vtbl_query(sdtscurp_t *cur)
{
    sdtsquery_t *q = query_of(cur);
    if (q == nullptr) return -1;
    for (;;) {
        if (q->stat_done || limit_reached(q)) return 0;
        int r = q->runs ? feed_rows(q, cur, UINT64_MAX) : fetch_vtbl(cur);
        if (r < 0) return -1;
        if (r == 1) {
            int d = data_row(q, cur);
            if (d != kSkip) return d;
        } else {
            if (!keeps_stats(q)) return 0;
            q->stat_done = 1;
            sdtscur_t &h = cur->pub;
            h.stat = 0;
            h.ts = q->first_ts;
            h.rflg = SDTS_REC_STAT;
            cur->rkind = SDTS_REC_STAT;
            int d = result_row(q, cur->wst, cur->wet);
            if (d < 0) return -1;
            return d == 1 ? 1 : 0;
        }
        if (sdts_cur_cancelled(cur)) return -1;
    }
}

int sdts_fetch_cur_win_query(sdtscurp_t *cur)
{
    sdtsquery_t *q = query_of(cur);
    if (q == nullptr) return -1;
    sdtswincur_t *w = cur->win;
    for (;;) {
        if (cur->nwdeliv >= cur->nintv || limit_reached(q)) return 0;
        if (q->win_fresh) {
            clear_window(q);
            q->win_fresh = 0;
        }
        int r = q->runs ? feed_rows(q, cur, w->et) : fetch_vtbl(cur);
        if (r < 0) return -1;
        if (r == 1) {
            int d = data_row(q, cur);
            if (d != kSkip) return d;
            if (sdts_cur_cancelled(cur)) return -1;
            continue;
        }
        // The end of the current window.
        int d = 0;
        if (keeps_stats(q)) {
            sdts_cur_win_stat_header(cur);
            cur->rkind = SDTS_REC_STAT;
        }
        uint64_t st = w->st, et = w->et;
        // Advancing sets the mark of a value-change window's result row.
        if (sdts_cur_win_next(cur) != 0) return -1;
        if (keeps_stats(q)) {
            d = result_row(q, st, et);
            if (d < 0) return -1;
        }
        q->win_fresh = 1;
        if (d == 1) return 1;
        if (d == 2) return 0;
        if (!keeps_stats(q)) {
            // Without statistics an empty window yields nothing: go to the
            // window of the next entry, or end when there is none.
            sdtsbulk_t *b = cur->blk;
            if (cur->nwdeliv >= cur->nintv || b->rd >= b->n) return 0;
            uint64_t next = b->ent[b->sidx[b->rd]].ts;
            if (next > w->et && sdts_cur_win_skip_to(cur, next) != 0) return 0;
        }
        if (sdts_cur_cancelled(cur)) return -1;
    }
}

int set_que_val_vtbl(sdtscurp_t *cur, sdtscurval_t *vals, int32_t n)
{
    sdtsquery_t *q = query_of(cur);
    if (q == nullptr) return -1;
    if (vals == nullptr || n < 1) {
        fail(SDTS_E_WINARR);
        return -1;
    }
    const bool result = cur->rkind == SDTS_REC_STAT;
    int32_t m = n < q->nout ? n : q->nout;
    for (int32_t i = 0; i < m; i++) {
        sdtsqout_t &o = q->outs[i];
        sdtscurval_t &v = vals[i];
        if (plain_ref(o) && o.colpos >= 0 && !result) {
            // Every data row reads its columns: the record is the column's.
            const sdtscurval_t &cv = q->vals[o.colpos];
            v = cv;
            if (o.elem > 0 && cv.count > 0 && cv.value != nullptr) {
                const sdtscol_t *c = q->cols[o.colpos];
                const ecidtpar_t &dt = c->dt[2].type != 0 ? c->dt[2] : c->dt[0];
                int64_t off = (int64_t)(o.elem - 1) * dt.esize;
                if (off + dt.esize <= cv.len) {
                    v.value = (const uint8_t *)cv.value + off;
                    v.len = dt.esize;
                } else {
                    v.count = 0;
                    v.value = nullptr;
                    v.len = 0;
                }
            }
            continue;
        }
        memset(&v, 0, sizeof v);
        v.ts = cur->pub.ts;
        if (plain_ref(o)) continue;
        if (!o.has_val || (q->desc[i].aggr && !result)) continue;
        if (q->desc[i].kind == SDTS_QD_TYPICAL) {
            held_value(q, o, &v);
            continue;
        }
        const ecival_t &x = o.val;
        switch (x.type) {
        case ECI_EXP_T_NULL: break;
        case ECI_EXP_T_INT:
        case ECI_EXP_T_UINT:
        case ECI_EXP_T_DOUBLE:
            v.count = 1;
            v.value = &o.val.w;
            v.len = 8;
            break;
        case ECI_EXP_T_TEXT:
            v.count = 1;
            v.value = x.w.s;
            v.len = x.len;
            break;
        case ECI_EXP_T_BINARY: // TOP or LAST of an array or binary column
            v.count = 1;
            v.value = x.w.p;
            v.len = x.len;
            break;
        default: v.count = 1; break; // a value without bytes to hand out
        }
    }
    return 0;
}

} // extern "C"
