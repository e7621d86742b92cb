/*
 * sdts_query_eval.cpp - what a query cursor computes per record: the SQL
 * terms the tree evaluator hands over (columns, elements, pseudo-columns,
 * TOP, LAST, COUNT, aggregate functions, ANY, ALL, ARRAY), the query
 * routines that turn the cursor's table and window records into rows and
 * result rows, and the values handed to the caller.
 *
 * A term reads the query's value records (q->vals), filled once per data
 * row. On a result row (q->result_row) column terms are null and the
 * statistics give the window's values.
 */
#include <string.h>

#include "eci_sql.h"
#include "sdts_query_int.h"
#include "sdts_util.h"

namespace {

using sdts::fail;
using sdts::grow_by;

const int kErrStack = 49013;
const int kErrNoCode = 49001;
const int kErrNotNumeric = 154027;

/* TOP, LAST and COUNT values are computed values of a window statistic. */
const uint16_t kStatValue = ECI_EXP_F_CALC | ECI_EXP_F_STAT;
const uint32_t kBitsMoments = ECI_RTSTAT_BASIC | ECI_RTSTAT_EXTRACT; // AVG MAX MIN RNG SUM SUMSQ

bool push(eciexpr_t *e, const ecival_t &v)
{
    if (e->depth >= ECI_EXP_STACK_MAX) {
        fail(kErrStack);
        return false;
    }
    e->stack[e->depth++] = v;
    return true;
}

ecival_t null_value(uint16_t flags)
{
    ecival_t v{};
    v.type = ECI_EXP_T_NULL;
    v.flags = flags;
    return v;
}

ecival_t truth(int t)
{
    ecival_t v{};
    v.type = ECI_EXP_T_INT;
    v.flags = ECI_EXP_F_TRUTH;
    v.w.i = t;
    return v;
}

const ecidtpar_t &stored_dt(const sdtscol_t *c) { return c->dt[2].type != 0 ? c->dt[2] : c->dt[0]; }

/* The value type a column's data type reads as; 0 for none. */
int value_type(int dtype)
{
    switch (dtype) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 16: case 23: return ECI_EXP_T_INT;
    case 17: return ECI_EXP_T_UINT;
    case 7: case 8: return ECI_EXP_T_DOUBLE;
    case 9: return ECI_EXP_T_TEXT;
    case 21: return ECI_EXP_T_BINARY;
    default: return 0;
    }
}

/* Where a text value without its terminator gets a terminated copy: the
 * column's buffer for the row's value, a statistic's own buffer for the
 * value it holds (TOP and LAST of one column differ in the same row). */
struct TextBuf {
    uint8_t **buf;
    int32_t *cap;
};

TextBuf column_buf(sdtsquery_t *q, int32_t pos) { return {&q->tbuf[pos], &q->tcap[pos]}; }

const char *terminated(TextBuf tb, const uint8_t *p, int32_t len, int32_t *out_len)
{
    const void *z = memchr(p, 0, (size_t)len);
    if (z != nullptr) {
        *out_len = (int32_t)((const uint8_t *)z - p);
        return (const char *)p;
    }
    if (*tb.cap < len + 1) {
        void *b = eci_g_memdrv.mem_realloc(*tb.buf, (uint64_t)len + 1);
        if (b == nullptr) {
            fail(1);
            return nullptr;
        }
        *tb.buf = (uint8_t *)b;
        *tb.cap = len + 1;
    }
    memcpy(*tb.buf, p, (size_t)len);
    (*tb.buf)[len] = 0;
    *out_len = len;
    return (const char *)*tb.buf;
}

/* The value of len bytes at p of data type dtype. */
int read_value(TextBuf tb, const uint8_t *p, int32_t len, int dtype, ecival_t *v)
{
    *v = null_value(ECI_EXP_F_COLUMN);
    int vt = value_type(dtype);
    int32_t need = vt == ECI_EXP_T_TEXT || vt == ECI_EXP_T_BINARY ? 0
                   : dtype == 1 || dtype == 4 || dtype == 23 ? 1
                   : dtype == 2 || dtype == 5 ? 2
                   : dtype == 3 || dtype == 6 || dtype == 7 ? 4
                   : 8;
    if (p == nullptr || len < need) return 0; // too short to hold a value: null
    v->type = (int16_t)vt;
    switch (dtype) {
    case 1: { int8_t x; memcpy(&x, p, 1); v->w.i = x; break; }
    case 2: { int16_t x; memcpy(&x, p, 2); v->w.i = x; break; }
    case 3: { int32_t x; memcpy(&x, p, 4); v->w.i = x; break; }
    case 4: v->w.i = p[0]; break;
    case 5: { uint16_t x; memcpy(&x, p, 2); v->w.i = x; break; }
    case 6: { uint32_t x; memcpy(&x, p, 4); v->w.i = x; break; }
    case 16: memcpy(&v->w.i, p, 8); break;
    case 23: v->w.i = p[0] != 0; break;
    case 17: memcpy(&v->w.u, p, 8); break;
    case 7: { float f; memcpy(&f, p, 4); v->w.d = f; break; }
    case 8: memcpy(&v->w.d, p, 8); break;
    case 9: {
        int32_t n = 0;
        const char *s = terminated(tb, p, len, &n);
        if (s == nullptr) return -1;
        v->w.s = const_cast<char *>(s);
        v->len = n;
        v->size = n + 1;
        break;
    }
    case 21:
        v->w.p = const_cast<uint8_t *>(p);
        v->len = len;
        break;
    default:
        eci_error_set(nullptr, 0, SDTS_E_QTYPE, 0, "Column data type is undefined.", nullptr, 0);
        return -1;
    }
    return 0;
}

/* A typed stand-in for preparing: 1 for numbers, empty texts. */
ecival_t typed(int vt, uint16_t flags)
{
    ecival_t v{};
    v.type = (int16_t)vt;
    v.flags = flags;
    if (vt == ECI_EXP_T_DOUBLE) v.w.d = 1.0;
    else if (vt == ECI_EXP_T_TEXT) {
        v.w.s = const_cast<char *>("");
        v.size = 1;
    } else if (vt == ECI_EXP_T_BINARY) v.w.p = const_cast<char *>("");
    else v.w.i = 1;
    return v;
}

/* ---- column terms ---- */

int column_term(sdtsquery_t *q, const ecicode_t *n, bool prep, ecival_t *out)
{
    const sdtscol_t *c = q->cols[n->count];
    const ecidtpar_t &dt = stored_dt(c);
    bool array = n->op == ECI_SQL_OP_COLUMN && dt.ecount > 1;
    int vt = array ? ECI_EXP_T_BINARY : value_type(dt.type);
    if (vt == 0) {
        eci_error_set(nullptr, 0, SDTS_E_QTYPE, 0, "Column data type is undefined.", nullptr, 0);
        return -1;
    }
    if (prep) {
        *out = typed(vt, ECI_EXP_F_COLUMN);
        return 0;
    }
    const sdtscurval_t &cv = q->vals[n->count];
    ecival_t v = null_value(ECI_EXP_F_COLUMN);
    if (!q->result_row && cv.count > 0 && cv.value != nullptr) {
        const uint8_t *p = (const uint8_t *)cv.value;
        int32_t len = cv.len;
        if (array) {
            v.type = ECI_EXP_T_BINARY;
            v.w.p = const_cast<uint8_t *>(p);
            v.len = len;
        } else if (n->op == ECI_SQL_OP_ELEM) {
            int64_t off = (int64_t)(n->index - 1) * dt.esize;
            if (off + dt.esize <= len && read_value(column_buf(q, n->count), p + off, dt.esize, dt.type, &v) != 0) return -1;
        } else if (read_value(column_buf(q, n->count), p, len, dt.type, &v) != 0) {
            return -1;
        }
    }
    *out = v;
    return 0;
}

int pseudo_term(sdtsquery_t *q, const ecicode_t *n, bool prep, ecival_t *out)
{
    ecival_t v{};
    v.flags = ECI_EXP_F_COLUMN | ECI_EXP_F_PSEUDO; // compared like a column value
    v.type = n->index == 2 ? ECI_EXP_T_INT : ECI_EXP_T_UINT;
    if (prep) v.w.u = 1;
    else if (n->index == 0) v.w.u = q->cur->pub.ts;
    else if (n->index == 1) v.w.u = q->cur->pub.win_no;
    else v.w.i = q->result_row ? 'S' : 'D';
    *out = v;
    return 0;
}

/* ---- statistics terms ---- */

int add_stat(sdtsquery_t *q, ecicode_t *n, uint32_t bits, const ecidtpar_t &dt, int32_t colpos, int32_t cur_opts)
{
    if (n->stpos > 0) return 0; // prepared already
    if (q->nstat == q->scap && !grow_by(q->stats, q->scap, SDTS_QUERY_STAT_GROW)) return -1;
    eci_rtstat_opt_t opt;
    if (eci_rt_stat_get_opts_cur(bits, nullptr, cur_opts, &opt) != 0) return -1;
    eci_rtstat_t *ctx = eci_rt_stat_init(&opt, &dt, ECI_RTSTAT_MODE_CURSOR);
    if (ctx == nullptr) return -1;
    sdtsqstat_t &s = q->stats[q->nstat];
    memset(&s, 0, sizeof s);
    s.ctx = ctx;
    s.colpos = colpos;
    n->stpos = (int16_t)++q->nstat;
    return 0;
}

sdtsqstat_t *stat_of(sdtsquery_t *q, const ecicode_t *n)
{
    if (n->stpos < 1 || n->stpos > q->nstat) {
        fail(kErrNoCode);
        return nullptr;
    }
    return &q->stats[n->stpos - 1];
}

/* Computes a statistic once per result row over the row's range. */
int computed(sdtsquery_t *q, sdtsqstat_t *s)
{
    if (s->computed) return 0;
    if (eci_rt_stat_calc(s->ctx, q->rst, q->ret) != 0) return -1;
    eci_rt_stat_set_sdstat(s->ctx, &s->out);
    s->computed = 1;
    return 0;
}

/* TOP, LAST, COUNT. */
int typical_term(sdtsquery_t *q, ecicode_t *n, bool prep, ecival_t *out)
{
    bool count_all = n->op == ECI_SQL_OP_COUNT && n->text == nullptr;
    if (prep) {
        if (!count_all) {
            const sdtscol_t *c = q->cols[n->count];
            uint32_t bits = n->op == ECI_SQL_OP_TOP ? ECI_RTSTAT_OLDER
                            : n->op == ECI_SQL_OP_LAST ? ECI_RTSTAT_NEWER
                                                       : ECI_RTSTAT_SQL;
            int32_t varlen = c->kind == SDTS_CT_LV ? ECI_RTSTAT_CUR_VARLEN : 0;
            if (add_stat(q, n, bits, stored_dt(c), n->count, varlen) != 0) return -1;
        }
        int vt = n->op == ECI_SQL_OP_COUNT ? ECI_EXP_T_INT : value_type(stored_dt(q->cols[n->count]).type);
        *out = typed(vt != 0 ? vt : ECI_EXP_T_BINARY, kStatValue);
        return 0;
    }
    if (!q->result_row) {
        // A data row feeds the statistic; the term itself is null.
        if (!count_all) {
            sdtsqstat_t *s = stat_of(q, n);
            if (s == nullptr) return -1;
            const sdtscurval_t &cv = q->vals[n->count];
            if (cv.count > 0 && cv.value != nullptr && eci_rt_stat_acc(s->ctx, cv.value, cv.len, 0) != 0) return -1;
        }
        *out = null_value(kStatValue);
        return 0;
    }
    ecival_t v = null_value(kStatValue);
    if (count_all) {
        v.type = ECI_EXP_T_INT;
        v.w.i = q->group_rows;
        *out = v;
        return 0;
    }
    sdtsqstat_t *s = stat_of(q, n);
    if (s == nullptr || computed(q, s) != 0) return -1;
    if (n->op == ECI_SQL_OP_COUNT) {
        v.type = ECI_EXP_T_INT;
        v.w.i = eci_rt_stat_acc_count(s->ctx);
        *out = v;
        return 0;
    }
    const sdstatval_t *held = n->op == ECI_SQL_OP_TOP ? s->out.older : s->out.newer;
    if (eci_rt_stat_acc_count(s->ctx) > 0 && held != nullptr && held->val != nullptr) {
        const sdtscol_t *c = q->cols[n->count];
        const ecidtpar_t &dt = stored_dt(c);
        if (dt.ecount > 1) {
            v.type = ECI_EXP_T_BINARY;
            v.w.p = const_cast<void *>(held->val);
            v.len = held->len;
        } else if (read_value({&s->tbuf, &s->tcap}, (const uint8_t *)held->val, held->len, dt.type, &v) != 0) {
            return -1;
        }
        v.flags = kStatValue;
    }
    *out = v;
        return 0;
}

bool numeric_value(const ecival_t &v)
{
    return v.type == ECI_EXP_T_INT || v.type == ECI_EXP_T_UINT || v.type == ECI_EXP_T_DOUBLE ||
           v.type == ECI_EXP_T_NULL;
}

/* AVG, MAX, ... over the argument's values in the window: preparing
 * registers the statistic, typed by the argument; on data rows the
 * argument is added and the result is null; on result rows the result is
 * the function's field of the window's statistic. */
int stat_func(sdtsquery_t *q, ecicode_t *n, const ecival_t &arg, bool prep, ecival_t *out)
{
    const ecifunc_t *f = eci_exp_func_desc(n->index);
    if (prep) {
        if (!numeric_value(arg) && (arg.flags & ECI_EXP_F_TRUTH) == 0) {
            eci_error_set(nullptr, 0, kErrNotNumeric, 0, "Statistics are numeric data type only '%d'.", nullptr, 0,
                          (int)arg.type);
            return -1;
        }
        bool moments = f->num == 4 || f->num == 18 || f->num == 19 || f->num == 21 || f->num == 29 || f->num == 30;
        ecidtpar_t dt;
        if (eci_rt_ut_get_coldtpar("double", &dt) != 0) return -1;
        if (add_stat(q, n, moments ? kBitsMoments : ECI_RTSTAT_BASIC, dt, -1, 0) != 0) return -1;
        ecival_t v{};
        v.type = ECI_EXP_T_DOUBLE;
        v.flags = ECI_EXP_F_CALC | ECI_EXP_F_STAT;
        v.w.d = 1.0;
        *out = v;
        return 0;
    }
    sdtsqstat_t *s = stat_of(q, n);
    if (s == nullptr) return -1;
    *out = null_value(ECI_EXP_F_CALC | ECI_EXP_F_STAT);
    if (!q->result_row) {
        if (arg.type != ECI_EXP_T_NULL) {
            double d = 0;
            if (eci_exp_var_get_double(&arg, &d) != 0) return -1;
            if (eci_rt_stat_acc(s->ctx, &d, 8, 0) != 0) return -1;
        }
        return 0;
    }
    if (computed(q, s) != 0) return -1;
    // A window without values has no statistic.
    if (eci_rt_stat_acc_count(s->ctx) > 0 && s->out.basic != nullptr) {
        eci_exp_stat_basic_func(f, s->out.basic, out);
        out->flags |= ECI_EXP_F_STAT;
    }
    return 0;
}

/* The stack side of an aggregate call: its argument count, then its first
 * argument in, its result out. */
int aggregate_node(eciexpr_t *e, sdtsquery_t *q, ecicode_t *n, bool prep)
{
    const ecifunc_t *f = eci_exp_func_desc(n->index);
    if (f == nullptr) {
        fail(kErrNoCode);
        return -1;
    }
    if (n->count == 0) {
        if (prep) {
            eci_error_set(nullptr, 0, 172028, 0, "No arguments specified function '%s'.", nullptr, 0, f->name);
            return -1;
        }
        fail(kErrNoCode);
        return -1;
    }
    // The first argument is the statistic's: more would be dropped unseen.
    if (n->count > f->amax) {
        eci_error_set(nullptr, 0, 149005, 0, nullptr, nullptr, 0, f->name);
        return -1;
    }
    if (e->depth < n->count) {
        fail(kErrNoCode);
        return -1;
    }
    ecival_t arg = e->stack[e->depth - n->count];
    e->depth -= n->count;
    ecival_t v;
    int rc = prep ? sdts_sql_prep_stat_func(q, n, &arg, &v) : sdts_sql_set_stat_func(q, n, &arg, &v);
    return rc != 0 ? -1 : push(e, v) ? 0 : -1;
}

/* ---- ANY, ALL, ARRAY ---- */

/* The array column of a comparison, checked: plain column, array type. */
const sdtscol_t *array_column(sdtsquery_t *q, const ecicode_t *col)
{
    if (col == nullptr || col->op != ECI_SQL_OP_COLUMN) {
        eci_error_set(nullptr, 0, SDTS_E_QLEFT, 0, "Compare left side not column.", nullptr, 0);
        return nullptr;
    }
    const sdtscol_t *c = q->cols[col->count];
    if (stored_dt(c).ecount <= 1) {
        eci_error_set(nullptr, 0, SDTS_E_QARRAY, 0, "Column is not an array type '%s'.", nullptr, 0,
                      col->text != nullptr ? col->text : "");
        return nullptr;
    }
    return c;
}

/* Element k of the column's current value into v; false when it has none. */
bool element(sdtsquery_t *q, int32_t pos, int32_t k, ecival_t *v, int *rc)
{
    *rc = 0;
    const sdtscurval_t &cv = q->vals[pos];
    const ecidtpar_t &dt = stored_dt(q->cols[pos]);
    int64_t off = (int64_t)k * dt.esize;
    if (q->result_row || cv.count <= 0 || cv.value == nullptr || off + dt.esize > cv.len) return false;
    *rc = read_value(column_buf(q, pos), (const uint8_t *)cv.value + off, dt.esize, dt.type, v);
    return *rc == 0;
}

int any_all(sdtsquery_t *q, const ecicode_t *n, const ecival_t &operand, bool prep, ecival_t *out)
{
    const sdtscol_t *c = array_column(q, n->right);
    if (c == nullptr) return -1;
    if (prep) {
        *out = truth(1);
        return 0;
    }
    int32_t pos = n->right->count;
    int last = -1;
    for (int32_t k = 0; k < stored_dt(c).ecount; k++) {
        ecival_t v, r;
        int rc;
        if (!element(q, pos, k, &v, &rc)) {
            if (rc != 0) return -1;
            break;
        }
        if (eci_exp_eval_cmp(n->index, &operand, &v, &r) != 0) return -1;
        last = (int)r.w.i;
        if (n->op == ECI_EXP_OP_ANY ? last == 1 : last != 1) break;
    }
    *out = truth(last);
    return 0;
}

int array_cmp(sdtsquery_t *q, const ecicode_t *n, const ecival_t *list, bool prep, ecival_t *out)
{
    int32_t items = n->count;
    const sdtscol_t *c = array_column(q, n->left);
    if (c == nullptr) return -1;
    if (stored_dt(c).ecount != items) {
        eci_error_set(nullptr, 0, SDTS_E_QARRAYN, 0, "Number of arrays and number of arguments do not match.",
                      nullptr, 0);
        return -1;
    }
    if (n->index != ECI_EXP_OP_EQ && n->index != ECI_EXP_OP_NE) {
        eci_error_set(nullptr, 0, SDTS_E_QARRAYOP, 0, "Unsupport ARRAY compare operaror'%d'.", nullptr, 0,
                      (int)n->index);
        return -1;
    }
    if (prep) {
        *out = truth(1);
        return 0;
    }
    int first_not_true = 1;
    for (int32_t k = 0; k < items; k++) {
        ecival_t v, r;
        int rc;
        if (!element(q, n->left->count, k, &v, &rc)) {
            if (rc != 0) return -1;
            first_not_true = -1;
            break;
        }
        if (eci_exp_eval_cmp(ECI_EXP_OP_EQ, &v, &list[k], &r) != 0) return -1;
        if (r.w.i != 1) {
            first_not_true = (int)r.w.i;
            break;
        }
    }
    int t = n->index == ECI_EXP_OP_EQ ? first_not_true : (first_not_true == 1 ? 0 : 1);
    *out = truth(t);
    return 0;
}

/* One term's value; the terms that keep window statistics feed them on
 * data rows. */
int term(sdtsquery_t *q, ecicode_t *n, bool prep, ecival_t *out)
{
    switch (n->op) {
    case ECI_SQL_OP_COLUMN:
    case ECI_SQL_OP_ELEM: return column_term(q, n, prep, out);
    case ECI_SQL_OP_PSEUDO: return pseudo_term(q, n, prep, out);
    case ECI_SQL_OP_TOP:
    case ECI_SQL_OP_LAST:
    case ECI_SQL_OP_COUNT: return typical_term(q, n, prep, out);
    default: fail(kErrNoCode); return -1;
    }
}

} // namespace

extern "C" {

int sdts_sql_num_value(const uint8_t *p, int32_t len, int dtype, double *out)
{
    uint8_t *buf = nullptr;
    int32_t cap = 0;
    ecival_t v;
    int rc = read_value({&buf, &cap}, p, len, dtype, &v);
    sdts::mfree(buf); // a number needs no terminated copy
    if (rc != 0) return -1;
    if (v.type == ECI_EXP_T_NULL) return 0;
    return eci_exp_var_get_double(&v, out) != 0 ? -1 : 1;
}

int sdts_sql_prep_term(void *query, ecicode_t *node, ecival_t *result)
{
    return term((sdtsquery_t *)query, node, true, result);
}

int sdts_sql_set_term(void *query, ecicode_t *node, ecival_t *result)
{
    return term((sdtsquery_t *)query, node, false, result);
}

int sdts_sql_prep_stat_func(void *query, ecicode_t *node, const ecival_t *arg, ecival_t *result)
{
    return stat_func((sdtsquery_t *)query, node, *arg, true, result);
}

int sdts_sql_set_stat_func(void *query, ecicode_t *node, const ecival_t *arg, ecival_t *result)
{
    return stat_func((sdtsquery_t *)query, node, *arg, false, result);
}

int sdts_sql_eval_any_all(void *query, const ecicode_t *node, const ecival_t *operand, int prep, ecival_t *result)
{
    return any_all((sdtsquery_t *)query, node, *operand, prep != 0, result);
}

int sdts_sql_eval_array(void *query, const ecicode_t *node, const ecival_t *items, int prep, ecival_t *result)
{
    return array_cmp((sdtsquery_t *)query, node, items, prep != 0, result);
}

/* The tree evaluator's side: the operands a node consumes come off the
 * stack, its value goes on. */
int sdts_sql_node(eciexpr_t *e, ecicode_t *n, void *query, int mode)
{
    sdtsquery_t *q = (sdtsquery_t *)query;
    if (q == nullptr) {
        fail(kErrNoCode);
        return -1;
    }
    const bool prep = mode >= ECI_EXP_MODE_PREP_WHERE;
    ecival_t v;
    int rc;
    switch (n->op) {
    case ECI_EXP_OP_FUNC: return aggregate_node(e, q, n, prep);
    case ECI_EXP_OP_ANY:
    case ECI_EXP_OP_ALL: {
        if (e->depth < 2) {
            fail(kErrNoCode);
            return -1;
        }
        ecival_t operand = e->stack[e->depth - 2];
        e->depth -= 2; // the operand and the array column's value
        rc = sdts_sql_eval_any_all(q, n, &operand, prep, &v);
        break;
    }
    case ECI_EXP_OP_ARRAY: {
        if (n->count < 0 || e->depth < n->count + 1) {
            fail(kErrNoCode);
            return -1;
        }
        e->depth -= n->count + 1; // the column's value, then the list items
        rc = sdts_sql_eval_array(q, n, &e->stack[e->depth + 1], prep, &v);
        break;
    }
    default: rc = prep ? sdts_sql_prep_term(q, n, &v) : sdts_sql_set_term(q, n, &v); break;
    }
    return rc != 0 ? -1 : push(e, v) ? 0 : -1;
}

} // extern "C"
