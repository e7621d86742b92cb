/*
 * tsf_ses.cpp - single and double (trend) exponential smoothing with up
 * to 20 forecasts; an add costs O(h) and allocates nothing.
 */
#include <math.h>

#include <stddef.h>
#include <type_traits>

#include "tsf_int.h"
#include "tsf_lib.h"
#include "tsf_ses.h"

// The window statistics copy the result block (24 double-sized slots).
static_assert(std::is_standard_layout<tsf_ses_t>::value && sizeof(tsf_ses_t) == 264, "tsf_ses_t layout");
static_assert(sizeof(tsf_ses_result_t) == 24 * sizeof(double), "tsf_ses_result_t is 24 slots");
static_assert(offsetof(tsf_ses_t, res) == 40 && offsetof(tsf_ses_t, count) == 232 && offsetof(tsf_ses_t, trend) == 256,
              "tsf_ses_t offsets");
static_assert(std::is_standard_layout<tsf_ses_param_t>::value && sizeof(tsf_ses_param_t) == 40 &&
                  offsetof(tsf_ses_param_t, h) == 32,
              "tsf_ses_param_t layout");

namespace {

constexpr double kDefaultConstant = 0.66;

// NaN fails both comparisons, so it becomes the default just as 0, 1 and anything outside (0, 1)
// do.
double constant_or_default(double v) { return v > 0 && v < 1 ? v : kDefaultConstant; }

}  // namespace

extern "C" {

void tsf_ses_set_defpar(tsf_ses_param_t *param)
{
    if (param == nullptr) return;
    param->type = TSF_SES_DOUBLE;
    param->alpha = param->beta = param->gamma = kDefaultConstant;
    param->h = 1;
    param->season = 3;
}

tsf_ses_t *tsf_ses_init(const tsf_ses_param_t *param)
{
    auto *s = static_cast<tsf_ses_t *>(tsf::mem_alloc(sizeof(tsf_ses_t)));
    if (s == nullptr) {
        tsf::fail(TSF_ERR_MEMORY);
        return nullptr;
    }
    memset(s, 0, sizeof *s);
    if (param == nullptr) {
        // Without the TSF_SES_DOUBLE bit, a null param gives single smoothing, whereas
        // tsf_ses_set_defpar selects the trend form.
        s->type = 0;
        s->alpha = s->beta = s->gamma = kDefaultConstant;
        s->season = 3;
        s->h = 1;
        return s;
    }
    s->type = param->type;
    s->alpha = constant_or_default(param->alpha);
    s->beta = constant_or_default(param->beta);
    s->gamma = constant_or_default(param->gamma);
    // An h out of range becomes 1 rather than the nearest bound; the forecast loops in tsf_ses_add
    // run to h unchecked and rely on this.
    s->h = param->h >= 1 && param->h <= TSF_SES_MAX_FORECAST ? param->h : 1;
    s->season = param->season;
    return s;
}

int tsf_ses_add(tsf_ses_t *s, double x)
{
    if (s == nullptr) {
        tsf::fail(TSF_ERR_SES_ARG);
        return -1;
    }
    bool twofold = s->type & TSF_SES_DOUBLE;
    // The first value has no forecast to be judged against, so error keeps its zero from init and
    // every horizon repeats x.
    if (s->count == 0) {
        for (int i = 0; i < s->h; i++) s->res.forecast[i] = x;
        s->res.alpha = s->alpha;
        s->res.beta = twofold ? s->beta : 0;
        s->res.season = 0;
        s->res.h = s->h;
        if (twofold) {
            s->level = x;
            s->trend = 0;
        }
        s->count = 1;
        return 0;
    }
    // Must come before the forecasts are overwritten: forecast[0] is still the one-step prediction
    // made for this x.
    s->error = fabs(x - s->res.forecast[0]);
    if (!twofold) {
        // Single smoothing keeps no separate level; forecast[0] carries the state from one add to
        // the next.
        double f = s->alpha * x + (1 - s->alpha) * s->res.forecast[0];
        for (int i = 0; i < s->h; i++) s->res.forecast[i] = f;
    } else {
        // The second value seeds the trend with the first difference, which makes l1 equal x
        // whatever alpha is. With alpha = beta = 0.5, 10 then 14 gives t0 = 4, l1 = 14, t1 = 4 and
        // forecasts 18, 22; a following 20 gives l1 = 19, t1 = 4.5 and forecasts 23.5, 28.
        double t0 = s->count == 1 ? x - s->level : s->trend;
        double l1 = (1 - s->alpha) * (t0 + s->level) + s->alpha * x;
        double t1 = s->beta * (l1 - s->level) + (1 - s->beta) * t0;
        // Stored only now because t1 needs the previous level.
        s->level = l1;
        s->trend = t1;
        for (int i = 0; i < s->h; i++) s->res.forecast[i] = l1 + (i + 1) * t1;
    }
    s->count++;
    return 0;
}

void tsf_ses_end(tsf_ses_t *s) { tsf::mem_free(s); }

}  // extern "C"
