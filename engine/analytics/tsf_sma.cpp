/*
 * tsf_sma.cpp - incremental moving averages over up to three periods.
 *
 * The last period's values are kept in a ring. Each add walks back once
 * from the newest value over the longest period reached, computing the
 * simple, weighted and deviation results of every period on the way, so an
 * add costs O(L) and allocates nothing.
 */
#include <math.h>
#include <stdint.h>

#include <stddef.h>
#include <type_traits>

#include "tsf_int.h"
#include "tsf_lib.h"
#include "tsf_sma.h"

// The window statistics copy the result block as it stands.
static_assert(std::is_standard_layout<tsf_sma_t>::value && sizeof(tsf_sma_t) == 192, "tsf_sma_t layout");
static_assert(offsetof(tsf_sma_t, factor) == 40 && offsetof(tsf_sma_t, res) == 64 &&
                  offsetof(tsf_sma_t, ema_state) == 144 && offsetof(tsf_sma_t, ring) == 168 &&
                  offsetof(tsf_sma_t, pos) == 176 && offsetof(tsf_sma_t, count) == 184,
              "tsf_sma_t offsets");
static_assert(sizeof(tsf_sma_result_t) == 80 && offsetof(tsf_sma_result_t, dev) == 72, "tsf_sma_result_t layout");
static_assert(std::is_standard_layout<tsf_sma_param_t>::value && sizeof(tsf_sma_param_t) == 48 &&
                  offsetof(tsf_sma_param_t, factor) == 24,
              "tsf_sma_param_t layout");

namespace {

const tsf_sma_param_t kDefaults = {0, 3, {10, 20, 30}, {0, 0, 0}};

// The walk and the ring length rely on 1 to 3 positive, strictly
// ascending periods; any other list is replaced by the default one.
bool valid_periods(const tsf_sma_param_t *p)
{
    if (p->k < 1 || p->k > 3) return false;
    for (int i = 0; i < p->k; i++) {
        if (p->period[i] < 1) return false;
        if (i > 0 && p->period[i] <= p->period[i - 1]) return false;
    }
    return true;
}

// P (P + 1) / 2, or 0 when it does not fit the 32-bit field (P above
// 65535); the weighted average then divides by the exact double instead.
int32_t weight_sum(int32_t period)
{
    int64_t w = (int64_t)period * (period + 1) / 2;
    return w <= INT32_MAX ? (int32_t)w : 0;
}

}  // namespace

extern "C" {

void tsf_sma_set_defpar(tsf_sma_param_t *param)
{
    if (param != nullptr) *param = kDefaults;
}

tsf_sma_t *tsf_sma_init(const tsf_sma_param_t *param)
{
    const tsf_sma_param_t *p = param != nullptr ? param : &kDefaults;
    auto *s = static_cast<tsf_sma_t *>(tsf::mem_alloc(sizeof(tsf_sma_t)));
    if (s == nullptr) {
        tsf::fail(TSF_ERR_MEMORY);
        return nullptr;
    }
    memset(s, 0, sizeof *s);
    s->flags = p->flags;
    // Flags and factors stay the caller's; only the period list is replaced.
    const tsf_sma_param_t *periods = valid_periods(p) ? p : &kDefaults;
    s->k = periods->k;
    for (int i = 0; i < 3; i++) s->period[i] = periods->period[i];
    s->len = s->period[s->k - 1];
    for (int i = 0; i < 3; i++) {
        s->res.sma[i] = s->res.wma[i] = s->res.ema[i] = tsf::nan_result();
        if ((s->flags & TSF_SMA_WEIGHTED) && i < s->k) s->wsum[i] = weight_sum(s->period[i]);
        if (s->flags & TSF_SMA_EXPONENTIAL) {
            s->ema_state[i] = tsf::nan_result();
            s->factor[i] = p->factor[i] > 0 ? p->factor[i] : 2.0 / (s->period[i] + 1);
        }
    }
    bool ok = true;
    if (s->flags & TSF_SMA_STDEV) {
        s->res.dev = static_cast<double *>(tsf::mem_alloc(3 * sizeof(double)));
        ok = s->res.dev != nullptr;
        if (ok) s->res.dev[0] = s->res.dev[1] = s->res.dev[2] = 0;
    }
    // The ring size in bytes must not wrap where size_t is narrower than
    // the 64-bit product.
    if (ok && (uint64_t)s->len <= (uint64_t)SIZE_MAX / sizeof(double)) {
        s->ring = static_cast<double *>(tsf::mem_alloc((uint64_t)s->len * sizeof(double)));
        ok = s->ring != nullptr;
    } else {
        ok = false;
    }
    if (!ok) {
        tsf_sma_end(s);
        tsf::fail(TSF_ERR_MEMORY);
        return nullptr;
    }
    return s;
}

int tsf_sma_add(tsf_sma_t *s, double x)
{
    if (s == nullptr) {
        tsf::fail(TSF_ERR_SMA_ARG);
        return -1;
    }
    if (s->pos < s->len) {
        s->ring[s->pos++] = x;
    } else {
        s->ring[0] = x;
        s->pos = 1;
    }
    const double nan = tsf::nan_result();
    if (s->count == 0) {
        for (int i = 0; i < 3; i++) {
            s->res.sma[i] = s->res.wma[i] = s->res.ema[i] = nan;
            if (s->res.dev != nullptr) s->res.dev[i] = nan;
        }
    }
    s->count++;
    if (s->count < (uint64_t)s->period[0]) return 1;

    int m;
    if (s->k == 1 || s->count < (uint64_t)s->period[1])
        m = s->period[0];
    else if (s->k == 3 && s->count < (uint64_t)s->period[2])
        m = s->period[1];
    else
        m = s->len;

    const bool weighted = s->flags & TSF_SMA_WEIGHTED;
    double sum = 0, sumsq = 0, wsum[3] = {0, 0, 0};
    const int filled = s->count < (uint64_t)s->len ? (int)s->count : s->len;
    const double *ring = s->ring;
    int at = s->pos;  // 1-based, newest first
    int j = 0;        // values walked
    // Period by period, and inside one in runs of the ring without its wrap, so that the inner
    // loop has no test but its end. Every sum takes the same values in the same order as a walk
    // testing each period at each value would (the tests hold the two equal to the bit): value j
    // weighs period[q] - j + 1 in the weighted sum of every period q not yet passed.
    for (int i = 0; i < s->k && s->period[i] <= m; i++) {
        const int end = s->period[i];
        while (j < end) {
            const int run = end - j < at ? end - j : at;
            if (weighted) {
                // The weighted sums of the periods not yet passed, in registers: through the
                // array each addition would wait for the store of the one before.
                const int live = s->k - i;
                const int p0 = s->period[i], p1 = live > 1 ? s->period[i + 1] : 0, p2 = live > 2 ? s->period[i + 2] : 0;
                double w0 = wsum[i], w1 = live > 1 ? wsum[i + 1] : 0, w2 = live > 2 ? wsum[i + 2] : 0;
                for (int r = 0; r < run; r++) {
                    const double v = ring[at - 1 - r];
                    ++j;
                    sum += v;
                    sumsq += v * v;
                    w0 += v * (p0 - j + 1);
                    if (live > 1) w1 += v * (p1 - j + 1);
                    if (live > 2) w2 += v * (p2 - j + 1);
                }
                wsum[i] = w0;
                if (live > 1) wsum[i + 1] = w1;
                if (live > 2) wsum[i + 2] = w2;
            } else {
                for (int r = 0; r < run; r++) {
                    const double v = ring[at - 1 - r];
                    sum += v;
                    sumsq += v * v;
                }
                j += run;
            }
            at -= run;
            if (at == 0) at = filled;
        }
        s->res.sma[i] = sum / j;
        if (weighted)
            s->res.wma[i] = wsum[i] / (s->wsum[i] != 0 ? (double)s->wsum[i]
                                                        : (double)s->period[i] * (s->period[i] + 1.0) / 2);
        if (s->res.dev != nullptr) s->res.dev[i] = sqrt((sumsq - j * s->res.sma[i] * s->res.sma[i]) / (j - 1));
    }

    if (s->flags & TSF_SMA_EXPONENTIAL) {
        for (int i = 0; i < s->k; i++) {
            if (isnan(s->ema_state[i])) {
                if (!isnan(s->res.sma[i])) s->ema_state[i] = s->res.sma[i];
            } else {
                s->ema_state[i] = (x - s->ema_state[i]) * s->factor[i] + s->ema_state[i];
            }
            s->res.ema[i] = s->ema_state[i];
        }
    }
    return 0;
}

void tsf_sma_end(tsf_sma_t *s)
{
    if (s == nullptr) return;
    tsf::mem_free(s->res.dev);
    tsf::mem_free(s->ring);
    tsf::mem_free(s);
}

}  // extern "C"
