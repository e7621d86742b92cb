/*
 * rtstat.cpp - the statistics context: per-element running records, value
 * arrays, moving averages and smoothing, one-sample tests, column pairs and
 * the first and last value of an interval, handed out through sdstat_t.
 *
 * An array of the context exists only when a statistic needs it:
 *
 *   basic            bit 1                 ex1, ex2, ci   bits 2, 4, 8
 *   sma states       bit 16 (deviations    ses states     bit 32
 *                    only with "teq")
 *   acf, ks, z, t    bits 64, 128, 256, 512
 *   value arrays     any of 2, 4, 64, 128, 256, 512, or a column pair
 *   first/last       any of 4096, 8192, 16384
 *
 * Per element, a value array and the basic record always hold the same
 * number of values: the array is grown before the record takes a value, so
 * a failed growth leaves both as they were and the order statistics never
 * read past the array.
 */
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "eci_error.h"
#include "eci_mem.h"
#include "eci_rtstat.h"
#include "rtstat_int.h"

namespace {

// Accumulates samples into per-element statistics, computes the derived results on request and
// exposes them as pointers in an sdstat_t. A context comes from eci_rt_stat_init,
// eci_rt_stat_add_pair or eci_rt_stat_copy, which all build it through create(), and it ends with
// eci_rt_stat_end. Values enter through eci_rt_stat_acc or eci_rt_stat_acc_run. Then
// eci_rt_stat_calc turns records and arrays into results, eci_rt_stat_set_sdstat hands them out
// and eci_rt_stat_clear prepares the next interval. Column pairs can also read sample buffers
// outside the context, and they do so at calculation time, not while values accumulate.
constexpr int kErrMemory = 1;
constexpr int kErrSize = 147008;  // a value shorter than its type

// Value arrays grow by this many doubles.
constexpr int32_t kGrowth = 256;

// A growing buffer of doubles.
struct ValArray {
    double *v;
    // Values in use, at most cap. Setting it to 0 empties the array but keeps the buffer for
    // reuse.
    int32_t count;
    int32_t cap;
};

// Tests of a column pair, in the order a pair's WIN_STAT2 list is searched.
enum PairTest { kCor = 0, kFtest = 1, kTtest = 2, kCstest = 3, kPairTests = 4 };

// Each word's bit position is its PairTest value. eci_rt_stat_add_pair turns the lowest set bit
// straight into Pair::test, so the table and the enum must change together.
const rtstat::Word kPairWords[] = {
    {"cor", 1u << kCor},
    {"ftest", 1u << kFtest},
    {"ttest", 1u << kTtest},
    {"cstest", 1u << kCstest},
};

// One requested test between two series of values. The settings are parsed once in
// eci_rt_stat_add_pair; calc_pairs only reads them.
struct Pair {
    int test;                          // PairTest
    // Counted per test, not per pair: pairs added as cor, ftest, cor get slots 0, 0 and 1.
    int32_t slot;                      // entry of the test's result array
    // Borrowed pointers: eci_rt_stat_end does not free them, and gather() reads through them at
    // each calculation, so the sources must live as long as the pair is calculated.
    const eci_rtstat_src_t *side[2];   // null: the context's own values
    int32_t elem[2];
    bool newest;                       // STAT2_LAST: take the newest values
    // A side with fewer values than this yields none, and so does a negative count; either way the
    // test is skipped.
    int32_t cnt;                       // STAT2_CNT: values per side, 0 all
    double flevel;                     // FTEST_ALPHA
    tsf_stat_ttest_param_t tparam;     // TTEST_TYPE, TTEST_ALPHA, TTEST_HMD
};

// One remembered value: up to 8 bytes inline, longer ones in buf.
struct Held {
    // pair.val points into this same struct (inline_bytes) or at buf, so a Held must not be copied
    // or moved as plain bytes: the copy would still point at the original.
    sdstatval_t pair;
    uint8_t inline_bytes[8];
    uint8_t *buf;
    int32_t cap;
};

// A count of 0 still allocates one entry, so a null return can be read as failure. The division
// check stops count * size from wrapping to a small number and giving a block shorter than the
// caller will index.
void *alloc_zeroed(uint64_t count, uint64_t size)
{
    if (count == 0) count = 1;
    if (size != 0 && count > UINT64_MAX / size) return nullptr;
    void *p = eci_g_memdrv.mem_malloc(count * size);
    if (p != nullptr) memset(p, 0, count * size);
    return p;
}

void release(void *p) { eci_g_memdrv.mem_free(p); }

bool numeric(int code)
{
    return (code >= ECI_DT_INT8 && code <= ECI_DT_DOUBLE) || code == ECI_DT_INT64 || code == ECI_DT_UINT64 ||
           code == ECI_DT_BOOL;
}

// Room for one more value; false after recording code 1.
bool reserve(ValArray *a, int32_t need)
{
    // Growth is by a fixed step unless more is needed at once: filling value by value to 1000
    // allocates at 256, 512, 768 and 1024, while a request for 1000 on an empty array allocates
    // 1000 directly.
    if (need <= a->cap) return true;
    // Checked before the addition, because cap + kGrowth would overflow int32_t.
    if (a->cap > INT32_MAX - kGrowth) {
        rtstat::fail(kErrMemory);
        return false;
    }
    int32_t cap = a->cap + kGrowth;
    if (cap < need) cap = need;
    // The new block is obtained before the old one is released, so on failure the array keeps its
    // buffer, count and capacity.
    auto *v = static_cast<double *>(eci_g_memdrv.mem_malloc((uint64_t)cap * sizeof(double)));
    if (v == nullptr) {
        rtstat::fail(kErrMemory);
        return false;
    }
    if (a->count > 0) memcpy(v, a->v, (size_t)a->count * sizeof(double));
    release(a->v);
    a->v = v;
    a->cap = cap;
    return true;
}

// Copies len bytes into h, growing its buffer as needed.
bool hold(Held *h, const void *val, int32_t len)
{
    // Short values go inline even when buf exists. pair.val is set on each call because one Held
    // can switch between the two places as lengths vary.
    if (len <= (int32_t)sizeof h->inline_bytes) {
        if (len > 0) memcpy(h->inline_bytes, val, (size_t)len);
        h->pair.val = h->inline_bytes;
        h->pair.len = len;
        return true;
    }
    if (len > h->cap) {
        auto *b = static_cast<uint8_t *>(eci_g_memdrv.mem_malloc((uint64_t)len));
        if (b == nullptr) {
            rtstat::fail(kErrMemory);
            return false;
        }
        // The old bytes are dropped without copying, since the whole value is overwritten next.
        // The buffer only grows, so a later shorter value reuses it.
        release(h->buf);
        h->buf = b;
        h->cap = len;
    }
    memcpy(h->buf, val, (size_t)len);
    h->pair.val = h->buf;
    h->pair.len = len;
    return true;
}

}  // namespace

// All the state of one context. The arrays are owned here and freed in eci_rt_stat_end; a null
// array means its statistic was not requested, and the methods test for that instead of consulting
// the option bits again.
struct eci_rtstat {
    eci_rtstat_opt_t opt;
    int32_t elements;
    int32_t esize;

    tsf_rts_basic_t *basic;
    tsf_rts_ex1_t *ex1;
    tsf_rts_ex2_t *ex2;
    tsf_rts_ci_t *ci;
    tsf_stat_acf_t *acf;
    tsf_stat_kstest_t *ks;
    tsf_stat_ztest_t *z;
    tsf_stat_ttest_t *t;
    tsf_sma_t **sma;
    double *sma_res;  // SDSTAT_SMA_SLOTS per element
    double *sma_dev;  // SDSTAT_SMA_DEV_SLOTS per element, "teq" only
    tsf_ses_t **ses;
    tsf_ses_result_t *ses_res;
    // Can also be added after creation, when a pair is attached to a context whose statistics did
    // not need values.
    ValArray *vals;

    Pair *pairs;
    int32_t npairs, pair_cap;
    int32_t pair_count[kPairTests];  // pairs per test
    // May lag behind pair_count: eci_rt_stat_add_pair raises the count, and the array grows at the
    // next calculation. Loops over result entries must therefore use this bound.
    int32_t result_cap[kPairTests];  // entries allocated per test
    tsf_stat_corr_t *corr;
    tsf_stat_ftest_t *ftest;
    tsf_stat_ttest_t *ttest2;
    tsf_stat_cstest_t *cstest;
    // Scratch space for the two sides of the pair being computed, reused from pair to pair and
    // kept between calculations.
    ValArray work[2];

    uint64_t start, end;
    bool has_held;
    Held first, last;
    // Accepted accumulate calls since the last clear, one per value however many elements it has.
    // Zero marks the next value as the first of the interval.
    int64_t nacc;
    sdstat_t stat;
};

namespace {

// Puts the test results back to the state the library's clear functions define. The pair loops run
// to result_cap, because pairs added since the last calculation have no entry yet.
void reset_results(eci_rtstat_t *c)
{
    for (int i = 0; i < c->elements; i++) {
        if (c->acf != nullptr) tsf_stat_clear_autocorr(&c->acf[i]);
        if (c->ks != nullptr) tsf_stat_clear_kstest(&c->ks[i]);
        if (c->z != nullptr) tsf_stat_clear_ztest(&c->z[i]);
        if (c->t != nullptr) tsf_stat_clear_ttest(&c->t[i]);
    }
    for (int32_t k = 0; k < c->result_cap[kCor]; k++) tsf_stat_clear_corr(&c->corr[k]);
    for (int32_t k = 0; k < c->result_cap[kFtest]; k++) tsf_stat_clear_ftest(&c->ftest[k]);
    for (int32_t k = 0; k < c->result_cap[kTtest]; k++) tsf_stat_clear_ttest(&c->ttest2[k]);
    for (int32_t k = 0; k < c->result_cap[kCstest]; k++) tsf_stat_clear_cstest(&c->cstest[k]);
}

// Makes the arrays on first need and leaves existing ones alone, so attaching a second pair does
// not lose collected values.
bool add_value_arrays(eci_rtstat_t *c)
{
    if (c->vals != nullptr) return true;
    c->vals = static_cast<ValArray *>(alloc_zeroed((uint64_t)c->elements, sizeof(ValArray)));
    if (c->vals == nullptr) rtstat::fail(kErrMemory);
    return c->vals != nullptr;
}

// Builds a context; bits 0 is allowed here (a context made for column
// pairs only). Null after recording the failure.
eci_rtstat_t *create(const eci_rtstat_opt_t *opt, bool with_values)
{
    // Zeroed memory matters here: each failure below hands the half-built context to
    // eci_rt_stat_end, which tells what exists by pointers that are not null.
    auto *c = static_cast<eci_rtstat_t *>(alloc_zeroed(1, sizeof(eci_rtstat_t)));
    if (c == nullptr) {
        rtstat::fail(kErrMemory);
        return nullptr;
    }
    c->opt = *opt;
    // A type with an element count of 0 is a scalar and is treated as one element, so the
    // per-element loops still run once.
    c->elements = opt->dt.ecount > 0 ? opt->dt.ecount : 1;
    c->esize = opt->dt.esize;
    const uint32_t bits = opt->bits;
    const uint64_t n = (uint64_t)c->elements;
    bool ok = true;
    // Allocates one array if its bit is requested. After the first failure ok stays false and the
    // remaining calls do nothing, so the error is recorded once, after the last array.
    auto array = [&](uint32_t need, auto **field, uint64_t per) {
        if (!ok || (bits & need) == 0) return;
        *field = static_cast<std::remove_reference_t<decltype(**field)> *>(alloc_zeroed(n * per, sizeof(**field)));
        ok = *field != nullptr;
    };
    array(ECI_RTSTAT_BASIC, &c->basic, 1);
    array(ECI_RTSTAT_EX1, &c->ex1, 1);
    array(ECI_RTSTAT_EX2, &c->ex2, 1);
    array(ECI_RTSTAT_CI, &c->ci, 1);
    array(ECI_RTSTAT_ACOR, &c->acf, 1);
    array(ECI_RTSTAT_KSTEST, &c->ks, 1);
    array(ECI_RTSTAT_ZTEST, &c->z, 1);
    array(ECI_RTSTAT_TTEST, &c->t, 1);
    array(ECI_RTSTAT_SMA, &c->sma, 1);
    array(ECI_RTSTAT_SMA, &c->sma_res, SDSTAT_SMA_SLOTS);
    if (opt->sma.flags & TSF_SMA_STDEV) array(ECI_RTSTAT_SMA, &c->sma_dev, SDSTAT_SMA_DEV_SLOTS);
    array(ECI_RTSTAT_SES, &c->ses, 1);
    array(ECI_RTSTAT_SES, &c->ses_res, 1);
    // eci_rt_stat_calc uses c->vals without a null test once c->acf exists, and the other listed
    // results are computed inside its loop over the value arrays. A new statistic that reads
    // single values must be added to this mask.
    const uint32_t needs_values =
        ECI_RTSTAT_EX1 | ECI_RTSTAT_EX2 | ECI_RTSTAT_ACOR | ECI_RTSTAT_KSTEST | ECI_RTSTAT_ZTEST | ECI_RTSTAT_TTEST;
    if (ok && ((bits & needs_values) != 0 || with_values)) {
        c->vals = static_cast<ValArray *>(alloc_zeroed(n, sizeof(ValArray)));
        ok = c->vals != nullptr;
    }
    if (!ok) {
        rtstat::fail(kErrMemory);
        eci_rt_stat_end(c);
        return nullptr;
    }
    // The library states: a failure there has recorded its own code.
    for (int32_t i = 0; i < c->elements; i++) {
        // Both states of an element are built before moving on. On failure the entries not reached
        // are still null from the zeroed allocation.
        if (c->sma != nullptr && (c->sma[i] = tsf_sma_init(&opt->sma)) == nullptr) ok = false;
        if (ok && c->ses != nullptr && (c->ses[i] = tsf_ses_init(&opt->ses)) == nullptr) ok = false;
        if (!ok) {
            eci_rt_stat_end(c);
            return nullptr;
        }
    }
    if (bits & (ECI_RTSTAT_OLDER | ECI_RTSTAT_NEWER | ECI_RTSTAT_CARRY)) {
        c->has_held = true;
        // Copies longer than the inline room get their buffers now, so that
        // accumulating fixed-size values never allocates.
        int32_t size = opt->dt.tsize;
        // Types of up to 8 bytes fit the inline room and need no buffer; a 12-byte type gets two
        // buffers of 12 bytes.
        if (size > (int32_t)sizeof c->first.inline_bytes) {
            c->first.buf = static_cast<uint8_t *>(alloc_zeroed((uint64_t)size, 1));
            c->last.buf = static_cast<uint8_t *>(alloc_zeroed((uint64_t)size, 1));
            if (c->first.buf == nullptr || c->last.buf == nullptr) {
                rtstat::fail(kErrMemory);
                eci_rt_stat_end(c);
                return nullptr;
            }
            c->first.cap = c->last.cap = size;
        }
    }
    // Results start out cleared by the library functions and not merely zeroed, so a new context
    // reads the same as one after eci_rt_stat_clear.
    reset_results(c);
    return c;
}

// The value of element `elem` of a pair side's k-th sample, as a double.
int side_value(const eci_rtstat_t *c, const eci_rtstat_src_t *s, int32_t elem, int32_t k, double *out)
{
    // The context's own side needs c->vals, which eci_rt_stat_add_pair ensures before it stores
    // any pair.
    if (s == nullptr) {
        *out = c->vals[elem].v[k];
        return 0;
    }
    // Samples of column kind 101 carry 8 bytes ahead of the value. With tsize 12 and esize 4 the
    // stride is 20, so element 1 of sample 2 lies at 2 * 20 + 8 + 4 = 52, with 12 - 4 = 8 bytes
    // left for the conversion.
    const int32_t head = s->colkind == 101 ? 8 : 0;
    const int64_t stride = head + (int64_t)s->dt.tsize;
    const int64_t off = (int64_t)elem * s->dt.esize;
    const uint8_t *at = s->samples + k * stride + head + off;
    return eci_rt_ut_cnvt_to_double(at, (int32_t)(s->dt.tsize - off), s->dt.type, out);
}

// Gathers one side of a pair into w; the number of values, or -1.
int32_t gather(eci_rtstat_t *c, const Pair &p, int which, ValArray *w)
{
    const eci_rtstat_src_t *s = p.side[which];
    const int32_t elem = p.elem[which];
    int32_t total = s == nullptr ? c->vals[elem].count : (s->samples != nullptr ? s->count : 0);
    if (total < 0) total = 0;
    int32_t take;
    // Zero values is not an error: calc_pairs sees too few and leaves the result entry alone,
    // whereas -1 aborts the whole calculation.
    if (p.cnt < 0) return 0;
    if (p.cnt > 0) {
        if (total < p.cnt) return 0;
        take = p.cnt;
    } else {
        take = total;
    }
    if (!reserve(w, take)) return -1;
    for (int32_t j = 0; j < take; j++) {
        // Newest values are taken backwards: with 5 values and a count of 3, k runs 4, 3, 2. Both
        // sides use the same direction, so the last values of two columns are matched with each
        // other even if the columns differ in length.
        int32_t k = p.newest ? total - 1 - j : j;
        if (side_value(c, s, elem, k, &w->v[j]) != 0) return -1;
    }
    w->count = take;
    return take;
}

// Result arrays sized to the pair counts, reset; false after code 1.
bool size_pair_results(eci_rtstat_t *c)
{
    void **arrays[kPairTests] = {reinterpret_cast<void **>(&c->corr), reinterpret_cast<void **>(&c->ftest),
                                 reinterpret_cast<void **>(&c->ttest2), reinterpret_cast<void **>(&c->cstest)};
    const size_t sizes[kPairTests] = {sizeof(tsf_stat_corr_t), sizeof(tsf_stat_ftest_t), sizeof(tsf_stat_ttest_t),
                                      sizeof(tsf_stat_cstest_t)};
    // Replaces an array only when pairs were added since it was sized. Old results are not carried
    // over, because calc_pairs runs through all pairs again right after. Pointers handed out
    // earlier in an sdstat_t to a replaced array are then no longer valid.
    for (int t = 0; t < kPairTests; t++) {
        if (c->pair_count[t] <= c->result_cap[t]) continue;
        void *p = alloc_zeroed((uint64_t)c->pair_count[t], sizes[t]);
        if (p == nullptr) return rtstat::fail(kErrMemory), false;
        release(*arrays[t]);
        *arrays[t] = p;
        c->result_cap[t] = c->pair_count[t];
        for (int32_t k = 0; k < c->result_cap[t]; k++) {
            if (t == kCor) tsf_stat_clear_corr(&c->corr[k]);
            if (t == kFtest) tsf_stat_clear_ftest(&c->ftest[k]);
            if (t == kTtest) tsf_stat_clear_ttest(&c->ttest2[k]);
            if (t == kCstest) tsf_stat_clear_cstest(&c->cstest[k]);
        }
    }
    return true;
}

int calc_pairs(eci_rtstat_t *c)
{
    if (c->npairs == 0) return 0;
    if (!size_pair_results(c)) return -1;
    for (int32_t i = 0; i < c->npairs; i++) {
        const Pair &p = c->pairs[i];
        // Chi-square pairs are counted and reset only; nothing is computed.
        if (p.test == kCstest) continue;
        int32_t nx = gather(c, p, 0, &c->work[0]);
        if (nx < 0) return -1;
        int32_t ny = gather(c, p, 1, &c->work[1]);
        if (ny < 0) return -1;
        // Taken only after both gathers, since growing a work array replaces its buffer.
        const double *x = c->work[0].v, *y = c->work[1].v;
        int rc = 0;
        // Correlation matches values one to one and so needs equal counts; the F and t tests
        // accept sides of different length. Each needs at least 3 values per side, otherwise the
        // result entry is left untouched.
        if (p.test == kCor && nx == ny && nx > 2) rc = tsf_stat_get_corr(x, y, nx, &c->corr[p.slot]);
        if (p.test == kFtest && nx > 2 && ny > 2) rc = tsf_stat_ftest(x, nx, y, ny, &p.flevel, &c->ftest[p.slot]);
        if (p.test == kTtest && nx > 2 && ny > 2) rc = tsf_stat_ttest(x, nx, y, ny, &p.tparam, &c->ttest2[p.slot]);
        if (rc != 0) return -1;
    }
    return 0;
}

// Feeds the moving average and the smoothing of element i and copies
// their result blocks.
void moving_update(eci_rtstat_t *c, int32_t i, double x)
{
    if (c->sma != nullptr) {
        tsf_sma_t *s = c->sma[i];
        tsf_sma_add(s, x);
        double *r = &c->sma_res[(int64_t)i * SDSTAT_SMA_SLOTS];
        memcpy(r, s->res.sma, sizeof s->res.sma);
        memcpy(r + 3, s->res.wma, sizeof s->res.wma);
        memcpy(r + 6, s->res.ema, sizeof s->res.ema);
        if (c->sma_dev != nullptr && s->res.dev != nullptr)
            memcpy(&c->sma_dev[(int64_t)i * SDSTAT_SMA_DEV_SLOTS], s->res.dev, SDSTAT_SMA_DEV_SLOTS * sizeof(double));
    }
    if (c->ses != nullptr) {
        tsf_ses_add(c->ses[i], x);
        c->ses_res[i] = c->ses[i]->res;
    }
}

// Element i of a value of len bytes as a double.
int element(const eci_rtstat_t *c, const void *val, int32_t len, int32_t i, double *out)
{
    const int64_t off = (int64_t)i * c->esize;
    const uint8_t *at = static_cast<const uint8_t *>(val);
    // Doubles, the usual case of every sample a cursor or window feeds in,
    // need no conversion.
    if (c->opt.dt.type == ECI_DT_DOUBLE && off + 8 <= len) {
        memcpy(out, at + off, 8);
        return 0;
    }
    // An element wholly beyond the value is passed on with length 0 and the start address, so the
    // converter decides the outcome and no pointer past the value is formed. With len 8 and esize
    // 4, this happens from element 2 on.
    if (off >= len) return eci_rt_ut_cnvt_to_double(at, 0, c->opt.dt.type, out);
    return eci_rt_ut_cnvt_to_double(at + off, (int32_t)(len - off), c->opt.dt.type, out);
}

}  // namespace

extern "C" {

// Checks the request, then writes the type and mode into the caller's opt before building from it.
// Types that are not numeric pass only when one of the any_type bits is set.
eci_rtstat_t *eci_rt_stat_init(eci_rtstat_opt_t *opt, const ecidtpar_t *dt, int32_t mode)
{
    if (opt->bits == 0) {
        rtstat::fail(ECI_RTSTAT_ERR_NOSTAT);
        return nullptr;
    }
    const uint32_t any_type = ECI_RTSTAT_SQL | ECI_RTSTAT_OLDER | ECI_RTSTAT_NEWER | ECI_RTSTAT_CARRY;
    if ((opt->bits & any_type) == 0 && !numeric(dt->type)) {
        eci_error_set(nullptr, 0, ECI_RTSTAT_ERR_TYPE, 0, "Statistics are numeric data type only '%d'.", nullptr, 0,
                      (int)dt->type);
        return nullptr;
    }
    opt->dt = *dt;
    opt->mode = mode;
    return create(opt, false);
}

int eci_rt_stat_acc(eci_rtstat_t *c, const void *val, int32_t len, int with_ma)
{
    if (len < 0 || (val == nullptr && len > 0)) return rtstat::fail(kErrSize);
    // With with_ma 0 the moving statistics are left out of this call; eci_rt_stat_sm can feed them
    // separately.
    const bool ma = with_ma && (c->sma != nullptr || c->ses != nullptr);
    if (c->elements == 1 && c->opt.dt.type == ECI_DT_DOUBLE && len >= 8 && c->basic != nullptr &&
        c->vals == nullptr && !ma && !c->has_held) {
        // One double into the running sums only: an interval cursor's
        // means feed every sample through here.
        double x;
        memcpy(&x, val, 8);
        tsf_rts_basic_acc(&c->basic[0], &c->opt.ci, x);
        c->nacc++;
        return 0;
    }
    // Conversion to double happens only if something consumes doubles, so a context that just
    // keeps first and last values can take types that have no numeric form.
    if (c->basic != nullptr || c->vals != nullptr || ma) {
        for (int32_t i = 0; i < c->elements; i++) {
            double x;
            if (element(c, val, len, i, &x) != 0) return -1;
            // Room is secured before the record changes, and the value is stored last, once
            // nothing for this element can fail.
            if (c->vals != nullptr && !reserve(&c->vals[i], c->vals[i].count + 1)) return -1;
            if (c->basic != nullptr) tsf_rts_basic_acc(&c->basic[i], &c->opt.ci, x);
            if (ma) moving_update(c, i, x);
            if (c->vals != nullptr) c->vals[i].v[c->vals[i].count++] = x;
        }
    }
    if (c->has_held) {
        int32_t size = len;
        // Unless the cursor option marks lengths as varying, the copy is cut to the type size: a
        // 16-byte input for a 12-byte type keeps 12. That bound is what makes the buffers
        // preallocated in create() sufficient.
        if (!(c->opt.cur_opts & ECI_RTSTAT_CUR_VARLEN) && c->opt.dt.tsize < len) size = c->opt.dt.tsize;
        // The first value is kept only while nacc is 0, which is why nacc rises at the very end:
        // after a failed call the next value is still treated as the first.
        if (c->nacc == 0 && !hold(&c->first, val, size)) return -1;
        if (!hold(&c->last, val, size)) return -1;
    }
    c->nacc++;
    return 0;
}

// Accumulates n values spaced stride bytes apart. The shortcut condition must match the one in
// eci_rt_stat_acc; anything else goes value by value through that function and stops at the first
// failure, with the earlier values already taken.
int eci_rt_stat_acc_run(eci_rtstat_t *c, const void *val, int32_t len, int64_t stride, int32_t n, int with_ma)
{
    if (n <= 0) return 0;
    const uint8_t *p = static_cast<const uint8_t *>(val);
    const bool ma = with_ma && (c->sma != nullptr || c->ses != nullptr);
    if (p == nullptr || !(c->elements == 1 && c->opt.dt.type == ECI_DT_DOUBLE && len >= 8 && c->basic != nullptr &&
                          c->vals == nullptr && !ma && !c->has_held)) {
        for (int32_t i = 0; i < n; i++)
            if (eci_rt_stat_acc(c, p == nullptr ? nullptr : p + i * stride, len, with_ma) != 0) return -1;
        return 0;
    }
    // The running sums of a run of doubles, kept in registers: the same
    // additions and comparisons as one tsf_rts_basic_acc per value, in the
    // same order, so the record ends up bit for bit the same.
    tsf_rts_basic_t *b = &c->basic[0];
    int32_t from = 0;
    // The first value of an empty record goes through the library call, because the zeros in min
    // and max are not real values: comparing 5, 7, 9 against them would leave a minimum of 0.
    if (b->count == 0) {
        double x;
        memcpy(&x, p, 8);
        tsf_rts_basic_acc(b, &c->opt.ci, x);
        from = 1;
    }
    double sum = b->sum, sumsq = b->sumsq, mn = b->min, mx = b->max;
    for (int32_t i = from; i < n; i++) {
        double x;
        memcpy(&x, p + i * stride, 8);
        sum += x;
        sumsq += x * x;
        if (x > mx) mx = x;
        if (x < mn) mn = x;
    }
    b->sum = sum;
    b->sumsq = sumsq;
    b->min = mn;
    b->max = mx;
    // The value handled by the library call is already counted there: 5 values into an empty
    // record add 4 here, while nacc below rises by the full 5.
    b->count += n - from;
    c->nacc += n;
    return 0;
}

// Advances only the moving average and smoothing; the basic record, value arrays, held values and
// nacc stay as they are. There is no length argument, so val must provide a full value of tsize
// bytes.
int eci_rt_stat_sm(eci_rtstat_t *c, const void *val)
{
    if (c->sma == nullptr && c->ses == nullptr) return 0;
    if (val == nullptr) return rtstat::fail(kErrSize);
    for (int32_t i = 0; i < c->elements; i++) {
        double x;
        if (element(c, val, c->opt.dt.tsize, i, &x) != 0) return -1;
        moving_update(c, i, x);
    }
    return 0;
}

// Turns what was accumulated into results, in three stages whose order matters: records first,
// then whatever needs arrival order, then the statistics that may reorder the arrays. start and
// end are stored only on success.
int eci_rt_stat_calc(eci_rtstat_t *c, uint64_t start, uint64_t end)
{
    const uint32_t bits = c->opt.bits;
    for (int32_t i = 0; i < c->elements && c->basic != nullptr; i++) {
        if (bits & ECI_RTSTAT_EXTRACT)
            tsf_rts_extract_calc(&c->basic[i]);
        else
            tsf_rts_basic_calc(&c->basic[i]);
        if (c->ci != nullptr) tsf_rts_ci_calc(&c->basic[i], &c->ci[i], &c->opt.ci);
    }
    // The order statistics sort the value arrays in place, so everything
    // that depends on the order of arrival (autocorrelation, the pairing
    // of two columns' values) is computed first.
    for (int32_t i = 0; i < c->elements && c->acf != nullptr && c->opt.lag > 0; i++) {
        if (c->vals[i].count >= 2 && tsf_stat_get_acf(c->vals[i].v, c->vals[i].count, c->opt.lag, &c->acf[i]) != 0)
            return -1;
    }
    if (calc_pairs(c) != 0) return -1;
    for (int32_t i = 0; i < c->elements && c->vals != nullptr; i++) {
        double *v = c->vals[i].v;
        const int32_t n = c->vals[i].count;
        // The order statistics receive no length of their own and go by the record's count, so
        // they run only when the array holds exactly that many values.
        if (c->basic != nullptr && n == c->basic[i].count) {
            if (c->ex1 != nullptr) tsf_rts_ex1_calc(v, &c->basic[i], &c->ex1[i], &c->opt.ci);
            if (c->ex2 != nullptr) tsf_rts_ex2_calc(v, &c->basic[i], &c->ex2[i], &c->opt.ci);
        }
        if (c->ks != nullptr && n > 1 && tsf_stat_kstest(v, n, &c->ks[i]) != 0) return -1;
        if (c->z != nullptr && n > 1 && tsf_stat_ztest1(v, n, &c->opt.ztest, &c->z[i]) != 0) return -1;
        if (c->t != nullptr && n > 1 && tsf_stat_ttest1(v, n, &c->opt.ttest, &c->t[i]) != 0) return -1;
    }
    c->start = start;
    c->end = end;
    return 0;
}

// Fills out, or the context's own sdstat_t if out is null, which the next such call overwrites.
// Only pointers are handed over: the data stays owned by the context, changes with later
// accumulation or clearing, and ends with eci_rt_stat_end.
sdstat_t *eci_rt_stat_set_sdstat(eci_rtstat_t *c, sdstat_t *out)
{
    sdstat_t *s = out != nullptr ? out : &c->stat;
    memset(s, 0, sizeof *s);
    s->count = c->basic != nullptr ? c->basic[0].count : 0;
    s->elements = c->elements;
    s->start = c->start;
    s->end = c->end;
    s->basic = c->basic;
    s->ex1 = c->ex1;
    s->ex2 = c->ex2;
    s->ci = c->ci;
    s->sma = c->sma_res;
    s->sma_dev = c->sma_dev;
    s->ses = c->ses_res;
    s->corr = c->corr;
    s->corr_count = c->pair_count[kCor];
    s->acf = c->acf;
    s->ftest = c->ftest;
    s->ftest_count = c->pair_count[kFtest];
    s->ttest2 = c->ttest2;
    s->ttest2_count = c->pair_count[kTtest];
    s->cstest = c->cstest;
    s->cstest_count = c->pair_count[kCstest];
    s->kstest = c->ks;
    s->ztest = c->z;
    s->ttest = c->t;
    // Pair results not yet sized by a calculation are not handed out.
    for (int t = 0; t < kPairTests; t++) {
        if (c->result_cap[t] >= c->pair_count[t]) continue;
        if (t == kCor) s->corr = nullptr, s->corr_count = 0;
        if (t == kFtest) s->ftest = nullptr, s->ftest_count = 0;
        if (t == kTtest) s->ttest2 = nullptr, s->ttest2_count = 0;
        if (t == kCstest) s->cstest = nullptr, s->cstest_count = 0;
    }
    if (c->has_held) {
        const uint32_t bits = c->opt.bits;
        // With values in the interval, the first and last are offered. With none, last still holds
        // the final value from before the clear, and that is what gets carried into the empty
        // interval.
        if (c->nacc > 0) {
            if (bits & ECI_RTSTAT_OLDER) s->older = &c->first.pair;
            if (bits & ECI_RTSTAT_NEWER) s->newer = &c->last.pair;
        } else if ((bits & ECI_RTSTAT_CARRY) && c->last.pair.len > 0) {
            s->carried = &c->last.pair;
        }
    }
    return s;
}

// Starts a new interval without freeing anything. Value buffers keep their capacity, pairs stay
// attached, and the moving average and smoothing states run on across intervals, with only their
// copied results zeroed. The held bytes also stay, since the carried value depends on them.
void eci_rt_stat_clear(eci_rtstat_t *c)
{
    const int64_t n = c->elements;
    if (c->vals != nullptr)
        for (int32_t i = 0; i < c->elements; i++) c->vals[i].count = 0;
    if (c->basic != nullptr) memset(c->basic, 0, (size_t)n * sizeof *c->basic);
    if (c->ex1 != nullptr) memset(c->ex1, 0, (size_t)n * sizeof *c->ex1);
    if (c->ex2 != nullptr) memset(c->ex2, 0, (size_t)n * sizeof *c->ex2);
    if (c->ci != nullptr) memset(c->ci, 0, (size_t)n * sizeof *c->ci);
    if (c->sma_res != nullptr) memset(c->sma_res, 0, (size_t)n * SDSTAT_SMA_SLOTS * sizeof(double));
    if (c->sma_dev != nullptr) memset(c->sma_dev, 0, (size_t)n * SDSTAT_SMA_DEV_SLOTS * sizeof(double));
    if (c->ses_res != nullptr) memset(c->ses_res, 0, (size_t)n * sizeof *c->ses_res);
    reset_results(c);
    c->start = c->end = 0;
    c->nacc = 0;
}

void eci_rt_stat_end(eci_rtstat_t *c)
{
    if (c == nullptr) return;
    // What the elements own goes first, because it is reached through arrays released below. This
    // also runs on contexts that create() could not finish, so entries may be null.
    for (int32_t i = 0; i < c->elements; i++) {
        if (c->sma != nullptr) tsf_sma_end(c->sma[i]);
        if (c->ses != nullptr) tsf_ses_end(c->ses[i]);
        if (c->vals != nullptr) release(c->vals[i].v);
    }
    void *owned[] = {c->basic, c->ex1,  c->ex2,     c->ci,      c->acf,    c->ks,      c->z,
                     c->t,     c->sma,  c->sma_res, c->sma_dev, c->ses,    c->ses_res, c->vals,
                     c->pairs, c->corr, c->ftest,   c->ttest2,  c->cstest, c->work[0].v, c->work[1].v,
                     c->first.buf, c->last.buf};
    for (void *p : owned) release(p);
    release(c);
}

// Attaches one pair test described by a key/value list, creating the context if *ctx is null. A
// list without a known WIN_STAT2 word adds nothing and returns 0. Elements are checked before the
// context is touched. A context created here is left in *ctx even if storing the pair fails
// afterwards, so the caller still has to end it.
int eci_rt_stat_add_pair(eci_rtstat_t **ctx, const ecidtpar_t *dt, int32_t mode, const ecipkval_t *list,
                         const eci_rtstat_src_t *const side[2], const int32_t *elem)
{
    const char *words = list != nullptr ? eci_pkval_search(list, "WIN_STAT2") : nullptr;
    uint32_t tests = words != nullptr ? rtstat::word_bits(words, kPairWords, kPairTests) : 0;
    if (tests == 0) return 0;
    Pair p;
    memset(&p, 0, sizeof p);
    // A pair performs the first test its list names.
    for (p.test = kCor; (tests & (1u << p.test)) == 0; p.test++) {
    }
    for (int i = 0; i < 2; i++) {
        p.side[i] = side[i];
        p.elem[i] = elem != nullptr ? elem[i] : 0;
        // A null side refers to the context's own values, so its element is checked against the
        // context's type, or against dt when the context is yet to be created from it.
        const ecidtpar_t *sdt = side[i] != nullptr ? &side[i]->dt : (*ctx != nullptr ? &(*ctx)->opt.dt : dt);
        int32_t count = sdt->ecount > 0 ? sdt->ecount : 1;
        if (p.elem[i] < 0 || p.elem[i] >= count) return rtstat::fail(ECI_RTSTAT_ERR_PAIR);
    }
    const char *v;
    p.newest = (v = eci_pkval_search(list, "STAT2_LAST")) != nullptr && (v[0] == 'T' || v[0] == 't');
    if ((v = eci_pkval_search(list, "STAT2_CNT")) != nullptr && v[0] != '\0') p.cnt = (int32_t)strtol(v, nullptr, 10);
    // Defaults are set first, so a missing or empty list entry keeps the library's value.
    tsf_stat_set_ftest_defpar(&p.flevel);
    tsf_stat_set_ttest_defpar(&p.tparam);
    if (p.test == kFtest && (v = eci_pkval_search(list, "FTEST_ALPHA")) != nullptr && v[0] != '\0')
        p.flevel = strtod(v, nullptr);
    if (p.test == kTtest) {
        if ((v = eci_pkval_search(list, "TTEST_TYPE")) != nullptr && v[0] != '\0')
            p.tparam.type = (int32_t)strtol(v, nullptr, 10);
        if ((v = eci_pkval_search(list, "TTEST_ALPHA")) != nullptr && v[0] != '\0') p.tparam.level = strtod(v, nullptr);
        if ((v = eci_pkval_search(list, "TTEST_HMD")) != nullptr && v[0] != '\0') p.tparam.diff = strtod(v, nullptr);
    }

    if (*ctx == nullptr) {
        eci_rtstat_opt_t opt;
        eci_rt_stat_set_defpar(&opt);
        opt.dt = *dt;
        opt.mode = mode;
        if ((*ctx = create(&opt, true)) == nullptr) return -1;
    } else if (!add_value_arrays(*ctx)) {
        return -1;
    }
    eci_rtstat_t *c = *ctx;
    if (c->npairs == c->pair_cap) {
        int32_t cap = c->pair_cap + 4;
        auto *pairs = static_cast<Pair *>(alloc_zeroed((uint64_t)cap, sizeof(Pair)));
        if (pairs == nullptr) return rtstat::fail(kErrMemory);
        if (c->npairs > 0) memcpy(pairs, c->pairs, (size_t)c->npairs * sizeof(Pair));
        release(c->pairs);
        c->pairs = pairs;
        c->pair_cap = cap;
    }
    // Raises the count without sizing the result array; until the next calculation
    // eci_rt_stat_set_sdstat withholds this test's results.
    p.slot = c->pair_count[p.test]++;
    c->pairs[c->npairs++] = p;
    return 0;
}

// Builds a fresh context with the same options and pairs but no accumulated values or results.
// Sides found in old_sides are redirected to the new_sides entry at the same index. Others keep
// their pointer and so share the source with the original, and null sides now mean the copy's own
// values.
eci_rtstat_t *eci_rt_stat_copy(const eci_rtstat_t *from, const eci_rtstat_src_t *const *old_sides,
                               const eci_rtstat_src_t *const *new_sides, int32_t n)
{
    // Passing on whether value arrays exist covers those added for pairs, which the option bits
    // alone do not show.
    eci_rtstat_t *c = create(&from->opt, from->vals != nullptr);
    if (c == nullptr || from->npairs == 0) return c;
    c->pairs = static_cast<Pair *>(alloc_zeroed((uint64_t)from->npairs, sizeof(Pair)));
    if (c->pairs == nullptr) {
        rtstat::fail(kErrMemory);
        eci_rt_stat_end(c);
        return nullptr;
    }
    memcpy(c->pairs, from->pairs, (size_t)from->npairs * sizeof(Pair));
    c->npairs = c->pair_cap = from->npairs;
    // Copied together with the pairs, whose slots index result arrays that the first calculation
    // sizes from these counts.
    memcpy(c->pair_count, from->pair_count, sizeof c->pair_count);
    for (int32_t i = 0; i < c->npairs; i++)
        for (int k = 0; k < 2; k++)
            for (int32_t j = 0; j < n; j++)
                if (c->pairs[i].side[k] != nullptr && c->pairs[i].side[k] == old_sides[j]) {
                    c->pairs[i].side[k] = new_sides[j];
                    break;
                }
    return c;
}

const eci_rtstat_opt_t *eci_rt_stat_opts(const eci_rtstat_t *c) { return &c->opt; }

// Counts values even when no basic record exists, unlike the count in sdstat_t, which is 0 in that
// case.
int64_t eci_rt_stat_acc_count(const eci_rtstat_t *c) { return c->nacc; }

}  // extern "C"
