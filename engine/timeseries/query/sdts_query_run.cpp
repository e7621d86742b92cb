/*
 * sdts_query_run.cpp - the shortcuts of a query cursor that give the same
 * rows as the evaluation of every data row, faster.
 *
 * The time condition. The parser lets WHERE hold one time condition
 * (a comparison or BETWEEN on _ts), beside the rest of WHERE only through
 * AND; it has set the cursor's range and is true on every row, and
 * true AND x is x in three-valued logic, so it is taken out of the tree
 * evaluated per row.
 *
 * Statistics in runs. When a query delivers only result rows, nothing a
 * data row does is seen except what it adds to the statistics: AVG(c) and
 * the other functions over a plain column add the column's number, TOP,
 * LAST and COUNT(c) its value, COUNT(*) counts the row. With WHERE empty
 * (after the time condition went) and every statistic reading a plain
 * column, the statistics are fed straight from the cursor's block, run by
 * run (a run is one column's samples of one gathering pass, in delivery
 * order), doubles as one call into the running sums per run, as interval
 * cursors do. Per column the values arrive in the same order as row by
 * row, so the sums are the same to the bit. A data row holds one value per
 * column and time: of samples of one column at one time (L columns allow
 * them) the row keeps the last, and so does the feed.
 *
 * A query qualifies when its select items and HAVING are made only of
 * such statistics, literals, pseudo-columns, comparisons, logic and
 * arithmetic (on data rows these read nulls and change nothing), plain
 * column items (null on result rows), no variable-size column feeds a
 * statistic, and COUNT(*) appears only over a single column (over several
 * it counts the distinct times of all of them).
 */
#include <string.h>

#include <atomic>
#include <vector>

#include "eci_sql.h"
#include "sdts_query_int.h"
#include "sdts_util.h"

namespace {

using sdts::fail;
using sdts::mfree;

std::atomic<int> g_general{0};

const ecidtpar_t &stored_dt(const sdtscol_t *c) { return c->dt[2].type != 0 ? c->dt[2] : c->dt[0]; }

bool aggregate_func(const ecicode_t *n)
{
    if (n->op != ECI_EXP_OP_FUNC) return false;
    const ecifunc_t *f = eci_exp_func_desc(n->index);
    return f != nullptr && f->kind == 2;
}

/* The plain column (or element) an aggregate function reads: its one
 * argument, or null. */
const ecicode_t *func_column(const ecicode_t *n)
{
    const ecicode_t *item = n->left;
    if (n->count != 1 || item == nullptr || item->op != ECI_SQL_OP_ITEM || item->right != nullptr) return nullptr;
    const ecicode_t *a = item->left;
    return a != nullptr && (a->op == ECI_SQL_OP_COLUMN || a->op == ECI_SQL_OP_ELEM) ? a : nullptr;
}

/* Nodes whose evaluation on a data row has no effect beyond feeding the
 * statistics below them. */
bool inert(int op)
{
    switch (op) {
    case ECI_EXP_OP_NOT:
    case ECI_EXP_OP_AND:
    case ECI_EXP_OP_OR:
    case ECI_EXP_OP_ISNULL:
    case ECI_EXP_OP_ISNOTNULL:
    case ECI_EXP_OP_ADD:
    case ECI_EXP_OP_SUB:
    case ECI_EXP_OP_MUL:
    case ECI_EXP_OP_DIV:
    case ECI_EXP_OP_MOD:
    case ECI_EXP_OP_NEG:
    case ECI_EXP_OP_INT:
    case ECI_EXP_OP_REAL:
    case ECI_EXP_OP_TEXT:
    case ECI_EXP_OP_NULL:
    case ECI_EXP_OP_MCONST:
    case ECI_SQL_OP_PSEUDO: return true;
    default: return op >= ECI_EXP_OP_EQ && op <= ECI_EXP_OP_GE;
    }
}

struct Plan {
    sdtsquery_t *q;
    std::vector<sdtsqfeed_t> feeds;
    std::vector<char> fed; // per statistic
    bool count_all = false;

    bool add(const ecicode_t *n, const ecicode_t *col, int kind)
    {
        if (n->stpos < 1 || n->stpos > q->nstat) return false;
        if (fed[n->stpos - 1]) return true; // a shared operand is walked twice
        const sdtscol_t *c = q->cols[col->count];
        if (c->kind == SDTS_CT_LV) return false;
        const ecidtpar_t &dt = stored_dt(c);
        sdtsqfeed_t f{};
        f.ctx = q->stats[n->stpos - 1].ctx;
        f.colpos = col->count;
        f.dtype = dt.type;
        f.len = sdts_cur_vsize(c);
        if (kind != SDTS_QF_HELD) {
            if (col->op == ECI_SQL_OP_ELEM) {
                f.off = (col->index - 1) * dt.esize;
                f.len = dt.esize;
            }
            kind = dt.type == ECI_DT_DOUBLE && f.len == 8 ? SDTS_QF_DOUBLE : SDTS_QF_NUMBER;
        }
        f.kind = kind;
        feeds.push_back(f);
        fed[n->stpos - 1] = 1;
        return true;
    }

    /* Walks an item or HAVING tree; false when it does not qualify. */
    bool walk(const ecicode_t *root, bool item)
    {
        if (root == nullptr) return true;
        // A plain column item is handed out from the row, not evaluated.
        if (item && (root->op == ECI_SQL_OP_COLUMN || root->op == ECI_SQL_OP_ELEM)) return true;
        std::vector<const ecicode_t *> stack{root};
        while (!stack.empty()) {
            const ecicode_t *n = stack.back();
            stack.pop_back();
            if (aggregate_func(n)) {
                const ecicode_t *col = func_column(n);
                if (col == nullptr || !add(n, col, SDTS_QF_NUMBER)) return false;
                continue;
            }
            if (n->op == ECI_SQL_OP_TOP || n->op == ECI_SQL_OP_LAST || n->op == ECI_SQL_OP_COUNT) {
                if (n->op == ECI_SQL_OP_COUNT && n->text == nullptr) {
                    count_all = true;
                    continue;
                }
                if (!add(n, n, SDTS_QF_HELD)) return false;
                continue;
            }
            if (!inert(n->op)) return false;
            if (n->right != nullptr) stack.push_back(n->right);
            if (n->left != nullptr) stack.push_back(n->left);
        }
        return true;
    }
};

/* The entry at delivery position j of run r. */
inline const sdtsbent_t &run_entry(const sdtsbulk_t *b, const sdtsbrun_t &r, int64_t j)
{
    return b->ent[r.rev ? r.start + r.len - 1 - j : r.start + j];
}

/* Feeds one value of a run to statistic f. */
int feed_one(const sdtsqfeed_t &f, const uint8_t *v)
{
    switch (f.kind) {
    case SDTS_QF_DOUBLE: return eci_rt_stat_acc(f.ctx, v + f.off, 8, 0);
    case SDTS_QF_HELD: return eci_rt_stat_acc(f.ctx, v, f.len, 0);
    default: {
        double d;
        int r = sdts_sql_num_value(v + f.off, f.len, f.dtype, &d);
        if (r <= 0) return r;
        return eci_rt_stat_acc(f.ctx, &d, 8, 0);
    }
    }
}

/* Feeds n values lying stride bytes apart from p to statistic f. */
int feed_span(const sdtsqfeed_t &f, const uint8_t *p, int64_t stride, int64_t n)
{
    if (f.kind == SDTS_QF_NUMBER) {
        for (int64_t i = 0; i < n; i++)
            if (feed_one(f, p + i * stride) != 0) return -1;
        return 0;
    }
    const int32_t len = f.kind == SDTS_QF_DOUBLE ? 8 : f.len;
    const uint8_t *at = p + (f.kind == SDTS_QF_DOUBLE ? f.off : 0);
    for (int64_t done = 0; done < n;) {
        const int32_t k = n - done > INT32_MAX ? INT32_MAX : (int32_t)(n - done);
        if (eci_rt_stat_acc_run(f.ctx, at + done * stride, len, stride, k, 0) != 0) return -1;
        done += k;
    }
    return 0;
}

} // namespace

extern "C" {

int sdts_query_set_general(int general) { return g_general.exchange(general != 0 ? 1 : 0); }

int sdts_query_general(void) { return g_general.load(std::memory_order_relaxed); }

ecicode_t *sdts_query_drop_time(ecicode_t *where)
{
    // Down the chain of ANDs from the root: the time condition (or the
    // AND of BETWEEN's two bounds) is one operand of an AND there, and
    // that AND is replaced by its other operand.
    ecicode_t **link = &where;
    for (;;) {
        ecicode_t *n = *link;
        if (n == nullptr) return where;
        if (n->op == ECI_SQL_OP_TIMECOND) {
            *link = nullptr;
            return where;
        }
        if (n->op != ECI_EXP_OP_AND) return where;
        auto time_only = [](const ecicode_t *x) {
            return x != nullptr && (x->op == ECI_SQL_OP_TIMECOND ||
                                    (x->op == ECI_EXP_OP_AND && x->left != nullptr &&
                                     x->left->op == ECI_SQL_OP_TIMECOND && x->right != nullptr &&
                                     x->right->op == ECI_SQL_OP_TIMECOND));
        };
        if (time_only(n)) {
            *link = nullptr;
            return where;
        }
        if (time_only(n->left)) {
            *link = n->right;
            return where;
        }
        if (time_only(n->right)) {
            *link = n->left;
            return where;
        }
        // Only one operand of an AND can hold the time condition; the
        // parser builds left-deep chains, so it is usually on the left.
        bool in_left = false;
        std::vector<const ecicode_t *> stack;
        if (n->left != nullptr) stack.push_back(n->left);
        while (!stack.empty() && !in_left) {
            const ecicode_t *x = stack.back();
            stack.pop_back();
            if (x->op == ECI_SQL_OP_TIMECOND) in_left = true;
            else if (x->op == ECI_EXP_OP_AND) {
                if (x->left != nullptr) stack.push_back(x->left);
                if (x->right != nullptr) stack.push_back(x->right);
            }
        }
        link = in_left ? &n->left : &n->right;
    }
}

int sdts_query_plan_runs(sdtsquery_t *q)
{
    q->runs = 0;
    if (sdts_query_general() || !q->result_only || q->where != nullptr || (q->flags & SDTS_CUR_STAT) == 0) return 0;
    // A block's runs are one column's; a chain reads several per row.
    if (q->nchain > 0) return 0;
    Plan p;
    p.q = q;
    p.fed.assign((size_t)q->nstat, 0);
    for (int32_t i = 0; i < q->nout; i++)
        if (q->outs[i].item != nullptr && !p.walk(q->outs[i].item, true)) return 0;
    if (!p.walk(q->having, false)) return 0;
    if (p.count_all && q->ncol != 1) return 0;
    for (char f : p.fed)
        if (!f) return 0; // a statistic that no plain column feeds
    if (!p.feeds.empty()) {
        q->feeds = (sdtsqfeed_t *)sdts::zalloc(sizeof(sdtsqfeed_t) * p.feeds.size());
        if (q->feeds == nullptr) return -1;
        memcpy(q->feeds, p.feeds.data(), sizeof(sdtsqfeed_t) * p.feeds.size());
    }
    q->nfeed = (int32_t)p.feeds.size();
    q->runs = 1;
    return 0;
}

int sdts_query_feed(sdtsquery_t *q, sdtscurp_t *cur, uint64_t et)
{
    sdtsbulk_t *b = cur->blk;
    if (b->rd == 0) {
        // A block not taken from yet: every run starts at its beginning.
        if (b->nrun > q->rcap) {
            void *r = eci_g_memdrv.mem_realloc(q->rpos, sizeof(int64_t) * (uint64_t)b->nrun);
            if (r == nullptr) {
                fail(1);
                return -1;
            }
            q->rpos = (int64_t *)r;
            q->rcap = b->nrun;
        }
        if (b->nrun > 0) memset(q->rpos, 0, sizeof(int64_t) * (uint64_t)b->nrun);
    }
    int64_t taken = 0;
    for (int64_t k = 0; k < b->nrun; k++) {
        const sdtsbrun_t &r = b->runs[k];
        const int64_t j0 = q->rpos[k];
        // The run's entries up to et, in delivery order; a time repeated
        // within them makes one row that keeps the last value.
        int64_t j = j0, dups = 0;
        uint64_t prev = 0;
        while (j < r.len) {
            const uint64_t ts = run_entry(b, r, j).ts;
            if (ts > et) break;
            if (j > j0 && ts == prev) dups++;
            prev = ts;
            j++;
        }
        const int64_t n = j - j0;
        if (n == 0) continue;
        q->rpos[k] = j;
        taken += n;
        if (q->ncol == 1) q->group_rows += n - dups;
        const uint8_t *first = b->data + run_entry(b, r, j0).off;
        const int64_t stride = n > 1 ? (int64_t)(run_entry(b, r, j0 + 1).off - run_entry(b, r, j0).off) : 0;
        const bool even = b->data + run_entry(b, r, j - 1).off == first + (n - 1) * stride;
        for (int32_t i = 0; i < q->nfeed; i++) {
            const sdtsqfeed_t &f = q->feeds[i];
            if (f.colpos != r.pos) continue;
            if (dups == 0 && even) {
                if (feed_span(f, first, stride, n) != 0) return -1;
                continue;
            }
            for (int64_t x = j0; x < j; x++) {
                const sdtsbent_t &e = run_entry(b, r, x);
                if (x + 1 < j && run_entry(b, r, x + 1).ts == e.ts) continue;
                if (feed_one(f, b->data + e.off) != 0) return -1;
            }
        }
    }
    b->rd += taken;
    return 0;
}

} // extern "C"
