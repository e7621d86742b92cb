/*
 * tsf_rfr.cpp - regression forests: trees grown on bootstrap samples with
 * randomised splits, estimates by averaging the trees, recursive
 * forecasts, out-of-bag error and two variable-importance measures.
 *
 * A tree is a table of nodes grown breadth first: the root holds the
 * bootstrap sample, each node in creation order becomes a leaf or is split
 * into a below child (value < threshold) and an at-or-above child appended
 * to the table. Sample index lists live only while their node waits to be
 * processed; a finished tree keeps split variables, thresholds, child
 * indices and leaf values.
 */
#include <math.h>
#include <stddef.h>
#include <time.h>

#include <type_traits>

#include "tsf_int.h"
#include "tsf_lib.h"
#include "tsf_rand.h"
#include "tsf_rfr.h"

// Callers hand these records across the C interface by value; keep their
// layout fixed.
static_assert(std::is_standard_layout<tsf_rfr_param_t>::value, "tsf_rfr_param_t must stay a plain record");
static_assert(sizeof(tsf_rfr_param_t) == 28, "tsf_rfr_param_t is six i32 and one f32");
static_assert(offsetof(tsf_rfr_param_t, lags) == 0 && offsetof(tsf_rfr_param_t, trees) == 4 &&
                  offsetof(tsf_rfr_param_t, min_node) == 8 && offsetof(tsf_rfr_param_t, max_depth) == 12 &&
                  offsetof(tsf_rfr_param_t, trials) == 16 && offsetof(tsf_rfr_param_t, divisor) == 20 &&
                  offsetof(tsf_rfr_param_t, fraction) == 24,
              "tsf_rfr_param_t field offsets");
static_assert(std::is_standard_layout<tsf_rfr_t>::value, "tsf_rfr_t must stay a plain record");
static_assert(sizeof(tsf_rfr_t) == 64, "tsf_rfr_t size");
static_assert(offsetof(tsf_rfr_t, tag) == 0 && offsetof(tsf_rfr_t, trees) == 8 && offsetof(tsf_rfr_t, trained) == 16 &&
                  offsetof(tsf_rfr_t, rows) == 20 && offsetof(tsf_rfr_t, sample) == 24 &&
                  offsetof(tsf_rfr_t, vars) == 28 && offsetof(tsf_rfr_t, param) == 32,
              "tsf_rfr_t field offsets");

namespace {

constexpr int kNodeGrowth = 1024;  // node table capacity step
constexpr double kNoCost = 1e99;   // cost before any valid split is seen

struct Node {
    int32_t leaf;       // 1 once the node is a leaf
    int32_t depth;      // root 0
    int32_t var;        // split variable, -1 for a leaf
    double threshold;   // below: value < threshold
    double value;       // leaf value: mean target of its samples
    int32_t *samples;   // training row indices; freed once the node is done
    int32_t count;      // samples
    int32_t below;      // child indices, -1 for a leaf
    int32_t above;
    double ss;          // sum of squared deviations of the targets from their mean
};

}  // namespace

struct tsf_rfr_tree {
    Node *nodes;
    int32_t count;
    int32_t capacity;
    double *importance;  // p impurity decreases, summed over the splits on each variable
    uint8_t *inbag;      // n flags: 1 for every row drawn into the bootstrap sample
};

namespace {

using Tree = tsf_rfr_tree;

bool forest_ok(const tsf_rfr_t *rfr) { return rfr != nullptr && rfr->tag == TSF_RFR_TAG; }

void free_tree(Tree *t)
{
    if (t == nullptr) return;
    for (int i = 0; i < t->count; i++) tsf::mem_free(t->nodes[i].samples);
    tsf::mem_free(t->nodes);
    tsf::mem_free(t->importance);
    tsf::mem_free(t->inbag);
    tsf::mem_free(t);
}

template <typename T>
T *alloc_zeroed(int64_t count)
{
    uint64_t bytes = (uint64_t)(count > 0 ? count : 1) * sizeof(T);
    T *p = static_cast<T *>(tsf::mem_alloc(bytes));
    if (p != nullptr) memset(p, 0, bytes);
    return p;
}

Tree *new_tree(int vars, int rows)
{
    Tree *t = alloc_zeroed<Tree>(1);
    if (t == nullptr) return nullptr;
    t->nodes = alloc_zeroed<Node>(kNodeGrowth);
    t->importance = alloc_zeroed<double>(vars);
    t->inbag = alloc_zeroed<uint8_t>(rows);
    if (t->nodes == nullptr || t->importance == nullptr || t->inbag == nullptr) {
        free_tree(t);
        return nullptr;
    }
    t->capacity = kNodeGrowth;
    return t;
}

// Appends a node owning `samples`; -1 when the table cannot grow (the
// samples are then freed here, so the caller owns nothing either way).
int append_node(Tree *t, int32_t *samples, int count, int depth, double ss)
{
    if (t->count == t->capacity) {
        uint64_t bytes = (uint64_t)(t->capacity + kNodeGrowth) * sizeof(Node);
        auto *grown = static_cast<Node *>(eci_g_memdrv.mem_realloc(t->nodes, bytes));
        if (grown == nullptr) {
            tsf::mem_free(samples);
            return -1;
        }
        t->nodes = grown;
        t->capacity += kNodeGrowth;
    }
    Node &n = t->nodes[t->count];
    n.leaf = 0;
    n.depth = depth;
    n.var = -1;
    n.threshold = 0;
    n.value = 0;
    n.samples = samples;
    n.count = count;
    n.below = -1;
    n.above = -1;
    n.ss = ss;
    return t->count++;
}

// The targets of a set of rows: mean by the running rule (exact for equal
// targets) and the sum of squared deviations from it.
double sum_sq_dev(const double *y, const int32_t *rows, int count, double *mean_out)
{
    double m = 0;
    for (int i = 0; i < count; i++) m += (y[rows[i]] - m) / (i + 1);
    double ss = 0;
    for (int i = 0; i < count; i++) {
        double d = y[rows[i]] - m;
        ss += d * d;
    }
    if (mean_out != nullptr) *mean_out = m;
    return ss;
}

struct Split {
    int var = -1;
    double threshold = 0;
    double cost = kNoCost;
    int below = 0;  // samples below the threshold
    double ss_below = 0, ss_above = 0;
};

// Cost of splitting a node's samples on (var, t): the two parts' squared
// deviations, or false when a part would be empty.
bool split_cost(const tsf_matx_t *x, const double *y, const int32_t *rows, int count, int var, double t,
                Split *out)
{
    const int p = x->cols;
    int nb = 0, na = 0;
    double mb = 0, ma = 0;
    for (int i = 0; i < count; i++) {
        double target = y[rows[i]];
        if (x->data[(int64_t)rows[i] * p + var] < t)
            mb += (target - mb) / ++nb;
        else
            ma += (target - ma) / ++na;
    }
    if (nb == 0 || na == 0) return false;
    double sb = 0, sa = 0;
    for (int i = 0; i < count; i++) {
        double target = y[rows[i]];
        if (x->data[(int64_t)rows[i] * p + var] < t)
            sb += (target - mb) * (target - mb);
        else
            sa += (target - ma) * (target - ma);
    }
    out->var = var;
    out->threshold = t;
    out->cost = sb + sa;
    out->below = nb;
    out->ss_below = sb;
    out->ss_above = sa;
    return true;
}

Split find_split(const tsf_rfr_t *rfr, const tsf_matx_t *x, const double *y, const Node &node)
{
    const int s = node.count;
    const int tries = (s + rfr->param.divisor - 1) / rfr->param.divisor;
    Split best;
    for (int trial = 0; trial < rfr->param.trials; trial++) {
        int var = (int)(tsf_rand_ui32() % (uint32_t)rfr->vars);
        for (int k = 0; k < tries; k++) {
            int pick = (int)(tsf_rand_ui32() % (uint32_t)s);
            double t = x->data[(int64_t)node.samples[pick] * x->cols + var];
            Split cand;
            if (split_cost(x, y, node.samples, s, var, t, &cand) && cand.cost < best.cost) best = cand;
        }
    }
    return best;
}

bool targets_equal(const double *y, const Node &node)
{
    for (int i = 0; i + 1 < node.count; i++)
        if (y[node.samples[i]] != y[node.samples[i + 1]]) return false;
    return true;
}

void make_leaf(Node &node, const double *y)
{
    sum_sq_dev(y, node.samples, node.count, &node.value);
    node.leaf = 1;
    tsf::mem_free(node.samples);
    node.samples = nullptr;
}

// Splits node `at` by `sp`; false when memory ran out.
bool split_node(Tree *t, int at, const Split &sp, const tsf_matx_t *x)
{
    Node *node = &t->nodes[at];
    const int s = node->count;
    const int nb = sp.below, na = s - sp.below;
    int32_t *below = alloc_zeroed<int32_t>(nb);
    int32_t *above = alloc_zeroed<int32_t>(na);
    if (below == nullptr || above == nullptr) {
        tsf::mem_free(below);
        tsf::mem_free(above);
        return false;
    }
    // Each child's list is filled from its end, in the node's order.
    int ib = nb, ia = na;
    for (int i = 0; i < s; i++) {
        int32_t r = node->samples[i];
        if (x->data[(int64_t)r * x->cols + sp.var] < sp.threshold)
            below[--ib] = r;
        else
            above[--ia] = r;
    }
    const int depth = node->depth + 1;
    int bi = append_node(t, below, nb, depth, sp.ss_below);
    if (bi < 0) {
        tsf::mem_free(above);
        return false;
    }
    int ai = append_node(t, above, na, depth, sp.ss_above);
    if (ai < 0) return false;
    node = &t->nodes[at];  // the table may have moved
    node->var = sp.var;
    node->threshold = sp.threshold;
    node->below = bi;
    node->above = ai;
    t->importance[sp.var] += node->ss - sp.ss_below - sp.ss_above;
    tsf::mem_free(node->samples);
    node->samples = nullptr;
    return true;
}

// One tree on a fresh bootstrap sample; null after a failed allocation
// (nothing of the tree left behind).
Tree *grow_tree(const tsf_rfr_t *rfr, const tsf_matx_t *x, const double *y)
{
    const int n = rfr->rows, m = rfr->sample;
    Tree *t = new_tree(rfr->vars, n);
    if (t == nullptr) return nullptr;
    int32_t *root = alloc_zeroed<int32_t>(m);
    if (root == nullptr) {
        free_tree(t);
        return nullptr;
    }
    // Drawn with replacement from every training row, so that the newest
    // rows of a series take part as much as the oldest.
    for (int i = 0; i < m; i++) {
        int32_t r = (int32_t)(tsf_rand_ui32() % (uint32_t)n);
        root[i] = r;
        t->inbag[r] = 1;
    }
    if (append_node(t, root, m, 0, sum_sq_dev(y, root, m, nullptr)) < 0) {
        free_tree(t);
        return nullptr;
    }
    for (int at = 0; at < t->count; at++) {
        Node &node = t->nodes[at];
        if (node.count <= 1 || targets_equal(y, node) || node.count <= rfr->param.min_node ||
            node.depth >= rfr->param.max_depth) {
            make_leaf(node, y);
            continue;
        }
        Split sp = find_split(rfr, x, y, node);
        if (sp.var < 0) {
            make_leaf(node, y);
            continue;
        }
        if (!split_node(t, at, sp, x)) {
            free_tree(t);
            return nullptr;
        }
    }
    return t;
}

double tree_value(const Tree *t, const double *input)
{
    const Node *node = &t->nodes[0];
    while (!node->leaf) node = &t->nodes[input[node->var] < node->threshold ? node->below : node->above];
    return node->value;
}

double forest_value(const tsf_rfr_t *rfr, const double *input)
{
    double sum = 0;
    for (int i = 0; i < rfr->trained; i++) sum += tree_value(rfr->trees[i], input);
    return sum / rfr->trained;
}

// The checks every operation on a trained forest shares.
bool usable(const tsf_rfr_t *rfr, bool args_ok)
{
    if (!forest_ok(rfr) || !args_ok) {
        tsf::fail(TSF_ERR_RFR_ARG);
        return false;
    }
    if (rfr->trained < 1) {
        tsf::fail(TSF_ERR_RFR_UNTRAINED);
        return false;
    }
    return true;
}

// The measures read the training matrix again: only that shape can be
// looked up in the trees' in-bag flags.
bool training_shape(const tsf_rfr_t *rfr, const tsf_matx_t *x)
{
    return x != nullptr && x->data != nullptr && x->rows == rfr->rows && x->cols == rfr->vars;
}

// Lag row i of a series, newest first, into buf (L values).
void lag_row(const double *x, int i, int lags, double *buf)
{
    for (int j = 0; j < lags; j++) buf[j] = x[i + lags - 1 - j];
}

double *alloc_values(int count)
{
    double *p = alloc_zeroed<double>(count);
    if (p == nullptr) tsf::fail(TSF_ERR_MEMORY);
    return p;
}

}  // namespace

extern "C" {

tsf_rfr_t *tsf_rfr_init(const tsf_rfr_param_t *param)
{
    if (param == nullptr) {
        tsf::fail(TSF_ERR_RFR_ARG);
        return nullptr;
    }
    tsf_rfr_param_t p = *param;
    if (p.lags < 1) p.lags = 10;
    if (p.trees < 100) p.trees = 10;
    if (p.min_node < 1) p.min_node = 1;
    if (p.max_depth < 1) p.max_depth = 12;
    if (p.trials < 1) p.trials = (p.lags + 2) / 3;
    if (p.divisor < 1) p.divisor = 3;
    if (!(p.fraction > 0)) p.fraction = 0.66f;

    tsf_rfr_t *rfr = alloc_zeroed<tsf_rfr_t>(1);
    Tree **trees = alloc_zeroed<Tree *>(p.trees);
    if (rfr == nullptr || trees == nullptr) {
        tsf::mem_free(rfr);
        tsf::mem_free(trees);
        tsf::fail(TSF_ERR_MEMORY);
        return nullptr;
    }
    rfr->tag = TSF_RFR_TAG;
    rfr->trees = trees;
    rfr->param = p;
    tsf_rand_ui32_init((uint32_t)time(nullptr));
    return rfr;
}

void tsf_rfr_end(tsf_rfr_t *rfr)
{
    if (!forest_ok(rfr)) return;
    for (int i = 0; i < rfr->trained; i++) free_tree(rfr->trees[i]);
    tsf::mem_free(rfr->trees);
    rfr->tag = 0;
    tsf::mem_free(rfr);
}

int tsf_rfr_train(tsf_rfr_t *rfr, const tsf_matx_t *x, const double *y)
{
    if (!forest_ok(rfr) || x == nullptr || x->data == nullptr || x->rows < 1 || x->cols < 1 || y == nullptr) {
        tsf::fail(TSF_ERR_RFR_ARG);
        return -1;
    }
    if (rfr->trained > 0 || rfr->rows > 0) {
        tsf::fail(TSF_ERR_RFR_TRAINED);
        return -1;
    }
    rfr->rows = x->rows;
    rfr->vars = x->cols;
    // The draw count is formed in single precision; it is kept within 1..n
    // so that a fraction above 1 cannot index rows that do not exist.
    int m = (int)((float)x->rows * rfr->param.fraction);
    if (!(m >= 1)) m = 1;
    if (m > x->rows) m = x->rows;
    rfr->sample = m;
    for (int i = 0; i < rfr->param.trees; i++) {
        Tree *t = grow_tree(rfr, x, y);
        if (t == nullptr) {
            tsf::fail(TSF_ERR_MEMORY);
            return -1;
        }
        rfr->trees[rfr->trained++] = t;
    }
    return 0;
}

int tsf_rfr_fit(tsf_rfr_t *rfr, const double *x, int n)
{
    if (!forest_ok(rfr) || x == nullptr || n < 1) {
        tsf::fail(TSF_ERR_RFR_ARG);
        return -1;
    }
    const int lags = rfr->param.lags;
    // A series of L values has no target after its one lag row.
    if (n <= lags) {
        tsf::fail(TSF_ERR_RFR_COUNT);
        return -1;
    }
    if (rfr->trained > 0 || rfr->rows > 0) {
        tsf::fail(TSF_ERR_RFR_TRAINED);
        return -1;
    }
    tsf_matx_t *rows = tsf_matx_ts_lag(x, n - 1, lags);
    if (rows == nullptr) return -1;
    int rc = tsf_rfr_train(rfr, rows, x + lags);
    tsf_matx_free(rows);
    return rc;
}

int tsf_rfr_estimate(tsf_rfr_t *rfr, const double *input, double *result)
{
    if (!usable(rfr, input != nullptr && result != nullptr)) return -1;
    *result = forest_value(rfr, input);
    return 0;
}

int tsf_rfr_predict(tsf_rfr_t *rfr, const double *last, double *out, int k)
{
    if (!usable(rfr, last != nullptr && out != nullptr && k >= 0)) return -1;
    const int lags = rfr->param.lags;
    if (rfr->vars != lags) {
        tsf::fail(TSF_ERR_RFR_ARG);
        return -1;
    }
    double *buf = alloc_values(lags);
    if (buf == nullptr) return -1;
    memcpy(buf, last, sizeof(double) * lags);
    for (int i = 0; i < k; i++) {
        if (i > 0) {
            memmove(buf + 1, buf, sizeof(double) * (lags - 1));
            buf[0] = out[i - 1];
        }
        out[i] = forest_value(rfr, buf);
    }
    tsf::mem_free(buf);
    return 0;
}

int tsf_rfr_past_predict(tsf_rfr_t *rfr, const double *x, int n, double *out, int c)
{
    if (!forest_ok(rfr) || x == nullptr || n < 1 || out == nullptr || c < 0) {
        tsf::fail(TSF_ERR_RFR_ARG);
        return -1;
    }
    const int lags = rfr->param.lags;
    if (n < lags) {
        tsf::fail(TSF_ERR_RFR_COUNT);
        return -1;
    }
    if (c > n - lags + 1) {
        tsf::fail(TSF_ERR_RFR_PREDICT);
        return -1;
    }
    if (!usable(rfr, true)) return -1;
    if (rfr->vars != lags) {
        tsf::fail(TSF_ERR_RFR_ARG);
        return -1;
    }
    double *buf = alloc_values(lags);
    if (buf == nullptr) return -1;
    for (int i = 0; i < c; i++) {
        lag_row(x, i, lags, buf);
        out[i] = forest_value(rfr, buf);
    }
    tsf::mem_free(buf);
    return 0;
}

int tsf_rfr_calc_inc_purity(tsf_rfr_t *rfr, double *out, int size)
{
    if (!usable(rfr, out != nullptr)) return -1;
    if (size < rfr->vars) {
        tsf::fail(TSF_ERR_RFR_BUFFER);
        return -1;
    }
    for (int v = 0; v < rfr->vars; v++) out[v] = 0;
    for (int i = 0; i < rfr->trained; i++)
        for (int v = 0; v < rfr->vars; v++) out[v] += rfr->trees[i]->importance[v];
    for (int v = 0; v < rfr->vars; v++) out[v] /= rfr->trained;
    return 0;
}

int tsf_rfr_calc_oob_error(tsf_rfr_t *rfr, const tsf_matx_t *x, const double *y, double *result)
{
    if (!usable(rfr, x != nullptr && y != nullptr && result != nullptr)) return -1;
    if (!training_shape(rfr, x)) {
        tsf::fail(TSF_ERR_RFR_ARG);
        return -1;
    }
    double total = 0;
    for (int i = 0; i < rfr->trained; i++) {
        const Tree *t = rfr->trees[i];
        double sum = 0;
        int e = 0;
        for (int r = 0; r < rfr->rows; r++) {
            if (t->inbag[r]) continue;
            double d = forest_value(rfr, x->data + (int64_t)r * x->cols) - y[r];
            sum += d * d;
            e++;
        }
        if (e > 0) total += sum / e;
    }
    *result = total / rfr->trained;
    return 0;
}

int tsf_rfr_calc_inc_mse(tsf_rfr_t *rfr, const tsf_matx_t *x, const double *y, double *baseline, int c,
                         double *out)
{
    if (!usable(rfr, x != nullptr && y != nullptr && baseline != nullptr && out != nullptr && c >= 1)) return -1;
    if (!training_shape(rfr, x)) {
        tsf::fail(TSF_ERR_RFR_ARG);
        return -1;
    }
    const int p = rfr->vars, n = rfr->rows;
    int32_t *list = alloc_zeroed<int32_t>(n);
    int32_t *perm = alloc_zeroed<int32_t>(n);
    double *row = alloc_zeroed<double>(p);
    if (list == nullptr || perm == nullptr || row == nullptr) {
        tsf::mem_free(list);
        tsf::mem_free(perm);
        tsf::mem_free(row);
        tsf::fail(TSF_ERR_MEMORY);
        return -1;
    }
    *baseline = 0;
    for (int v = 0; v < p; v++) out[v] = 0;
    for (int i = 0; i < rfr->trained; i++) {
        const Tree *t = rfr->trees[i];
        int e = 0;
        for (int r = 0; r < n; r++)
            if (!t->inbag[r]) list[e++] = r;
        if (e == 0) continue;
        // B: the unpermuted out-of-bag squared-error sum of this tree's rows.
        double base = 0;
        for (int q = 0; q < e; q++) {
            double d = forest_value(rfr, x->data + (int64_t)list[q] * p) - y[list[q]];
            base += d * d;
        }
        *baseline += base / e;
        for (int v = 0; v < p; v++) {
            memcpy(perm, list, sizeof(int32_t) * e);
            double sum = 0;
            for (int round = 0; round < c; round++) {
                for (int k = e; k >= 2; k--) {
                    int j = (int)(tsf_rand_ui32() % (uint32_t)k);
                    int32_t tmp = perm[k - 1];
                    perm[k - 1] = perm[j];
                    perm[j] = tmp;
                }
                for (int q = 0; q < e; q++) {
                    memcpy(row, x->data + (int64_t)list[q] * p, sizeof(double) * p);
                    row[v] = x->data[(int64_t)perm[q] * p + v];
                    double d = forest_value(rfr, row) - y[list[q]];
                    sum += d * d;
                }
            }
            out[v] += (sum / c - base) / e;
        }
    }
    for (int v = 0; v < p; v++) out[v] /= rfr->trained;
    *baseline /= rfr->trained;
    tsf::mem_free(list);
    tsf::mem_free(perm);
    tsf::mem_free(row);
    return 0;
}

}  // extern "C"
