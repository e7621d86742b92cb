/*
 * tsf_ar.cpp - autoregressive models fitted by the Yule-Walker equations:
 * autocovariances, the Levinson-Durbin recursion over every order up to
 * the effective maximum P, the Akaike criterion to choose among them,
 * residuals, and forecasts with the standard errors of their psi weights.
 */
#include <math.h>
#include <stddef.h>

#include <type_traits>

#include "tsf_ar.h"
#include "tsf_int.h"
#include "tsf_lib.h"
#include "tsf_stat.h"

static_assert(std::is_standard_layout<tsf_ar_t>::value, "tsf_ar_t must stay a plain record");
static_assert(sizeof(tsf_ar_t) == 152, "tsf_ar_t size");
static_assert(offsetof(tsf_ar_t, n) == 4 && offsetof(tsf_ar_t, order) == 8 && offsetof(tsf_ar_t, lags) == 12 &&
                  offsetof(tsf_ar_t, mean) == 16 && offsetof(tsf_ar_t, se1) == 40 &&
                  offsetof(tsf_ar_t, coef) == 48 && offsetof(tsf_ar_t, xc) == 72 &&
                  offsetof(tsf_ar_t, resid) == 104 && offsetof(tsf_ar_t, aic) == 144,
              "tsf_ar_t field offsets");

namespace {

constexpr int32_t kDefaultOrder = 10;

// Every matrix an object may own, released together.
tsf_matx_t *tsf_ar_t::*const kMatrices[] = {
    &tsf_ar_t::coef, &tsf_ar_t::pred,     &tsf_ar_t::se,    &tsf_ar_t::xc,   &tsf_ar_t::acf,
    &tsf_ar_t::acov, &tsf_ar_t::pacf,     &tsf_ar_t::resid, &tsf_ar_t::coef_tbl,
    &tsf_ar_t::innov, &tsf_ar_t::work,    &tsf_ar_t::vseq,  &tsf_ar_t::aic,
};

void release(tsf_ar_t *ar)
{
    for (auto field : kMatrices) {
        tsf_matx_free(ar->*field);
        ar->*field = nullptr;
    }
}

double &at(tsf_matx_t *m, int r, int c = 0) { return m->data[(int64_t)r * m->cols + c]; }

// Standard errors of 1 .. h steps ahead into ar->se (h values, then
// `order` NaN), from the psi weights of the fitted model.
bool standard_errors(tsf_ar_t *ar, int h)
{
    const int p = ar->order;
    tsf_matx_t *psi = tsf_matx_alloc(h + p, 1);
    tsf_matx_t *se = tsf_matx_alloc(h + p, 1);
    if (psi == nullptr || se == nullptr) {
        tsf_matx_free(psi);
        tsf_matx_free(se);
        return false;
    }
    for (int j = 0; j < p; j++) at(psi, j) = at(ar->coef, j);
    for (int i = 0; i + 2 <= h; i++)
        for (int j = 1; j <= p; j++) at(psi, i + j) += at(ar->coef, j - 1) * at(psi, i);
    double sum = 1;
    for (int k = 0; k < h; k++) {
        if (k > 0) sum += at(psi, k - 1) * at(psi, k - 1);
        at(se, k) = sqrt(ar->pred_var * sum);
    }
    for (int k = h; k < h + p; k++) at(se, k) = tsf::nan_result();
    tsf_matx_free(ar->se);
    ar->se = se;
    tsf_matx_free(psi);
    return true;
}

}  // namespace

extern "C" {

tsf_ar_t *tsf_ar_init(const int32_t *param)
{
    auto *ar = static_cast<tsf_ar_t *>(tsf::mem_alloc(sizeof(tsf_ar_t)));
    if (ar == nullptr) {
        tsf::fail(TSF_ERR_MEMORY);
        return nullptr;
    }
    memset(ar, 0, sizeof *ar);
    ar->max_order = param != nullptr ? *param : kDefaultOrder;
    return ar;
}

void tsf_ar_end(tsf_ar_t *ar)
{
    if (ar == nullptr) return;
    release(ar);
    tsf::mem_free(ar);
}

int tsf_ar_analyze(tsf_ar_t *ar, const double *x, int n)
{
    if (ar == nullptr || x == nullptr || n < 1) {
        tsf::fail(TSF_ERR_AR_ARG);
        return -1;
    }
    release(ar);
    ar->n = n;
    ar->order = 0;
    ar->mean = ar->var = ar->pred_var = ar->se1 = tsf::nan_result();
    int P = ar->max_order;
    if (P < 1) {
        P = (int)floor(10 * log10((double)n));
        if (P >= n) P = n - 1;
    }
    if (P >= n) P = n - 1;
    const int L = P + 1;
    ar->lags = L;

    // The first failure stops the fit (P = 0, a single value, fails the
    // first: there is no order to fit); what was made waits for release.
    const struct {
        tsf_matx_t *tsf_ar_t::*field;
        int rows, cols;
    } shapes[] = {
        {&tsf_ar_t::coef, P, 1}, {&tsf_ar_t::xc, n, 1},   {&tsf_ar_t::acf, L, 1},
        {&tsf_ar_t::acov, L, 1}, {&tsf_ar_t::pacf, L, 1}, {&tsf_ar_t::coef_tbl, P, P},
        {&tsf_ar_t::innov, P, 1}, {&tsf_ar_t::work, P, 1}, {&tsf_ar_t::vseq, L, 1},
        {&tsf_ar_t::aic, L, 1},
    };
    for (const auto &sh : shapes)
        if ((ar->*sh.field = tsf_matx_alloc(sh.rows, sh.cols)) == nullptr) return -1;

    // Without the work matrix of the partial correlations the fit fails
    // (code 1) and they read as not computed.
    for (int k = 0; k < L; k++) at(ar->pacf, k) = tsf::nan_result();
    if (tsf_stat_acf(x, n, L, ar->acf->data, ar->acov->data, ar->pacf->data, &ar->mean, &ar->var) != 0) return -1;
    for (int t = 0; t < n; t++) at(ar->xc, t) = x[t] - ar->mean;

    // Levinson-Durbin: column l - 1 of the table is the order-l model.
    const double *r = ar->acov->data;
    tsf_matx_t *tbl = ar->coef_tbl;
    double *prev = ar->work->data;
    double v = r[0];
    at(ar->vseq, 0) = v;
    for (int l = 1; l <= P; l++) {
        double num = r[l];
        for (int j = 1; j < l; j++) num -= at(tbl, j - 1, l - 2) * r[l - j];
        const double pll = num / v;
        for (int j = 1; j < l; j++) prev[j - 1] = at(tbl, j - 1, l - 2);
        for (int j = 1; j < l; j++) at(tbl, j - 1, l - 1) = prev[j - 1] - pll * prev[l - j - 1];
        at(tbl, l - 1, l - 1) = pll;
        v *= 1 - pll * pll;
        at(ar->innov, l - 1) = v;
        at(ar->vseq, l) = v;
    }

    // Akaike: the largest order at the minimum. A NaN criterion (a
    // constant series) is never the minimum, and no order found keeps 0.
    double best = INFINITY;
    for (int k = 0; k < L; k++) {
        double a = n * log(at(ar->vseq, k)) + 2 * k + 2;
        at(ar->aic, k) = a;
        if (a < best) best = a;
    }
    for (int k = 0; k < L; k++) {
        at(ar->aic, k) -= best;
        if (at(ar->aic, k) == 0) ar->order = k;
    }
    const int p = ar->order;
    for (int j = 0; j < p; j++) at(ar->coef, j) = at(tbl, j, p - 1);

    // With order n - 1 no degree of freedom is left for the variance.
    ar->pred_var = n - (p + 1) > 0 ? n * at(ar->vseq, p) / (n - (p + 1)) : tsf::nan_result();

    // Residuals: the lag matrix of the centred series times (1, -phi).
    tsf_matx_t *lagm = tsf_matx_embed(ar->xc->data, n, p + 1);
    tsf_matx_t *filt = tsf_matx_alloc(p + 1, 1);
    tsf_matx_t *fit = nullptr;
    if (lagm != nullptr && filt != nullptr) {
        at(filt, 0) = 1;
        for (int j = 1; j <= p; j++) at(filt, j) = -at(ar->coef, j - 1);
        fit = tsf_matx_mul(lagm, filt);
    }
    ar->resid = fit != nullptr ? tsf_matx_alloc(n, 1) : nullptr;
    if (ar->resid != nullptr) {
        for (int t = 0; t < p; t++) at(ar->resid, t) = tsf::nan_result();
        for (int t = p; t < n; t++) at(ar->resid, t) = at(fit, t - p);
    }
    tsf_matx_free(lagm);
    tsf_matx_free(filt);
    tsf_matx_free(fit);
    if (ar->resid == nullptr) return -1;

    if (!standard_errors(ar, 1)) return -1;
    ar->se1 = at(ar->se, 0);
    return 0;
}

int tsf_ar_predict(tsf_ar_t *ar, int h)
{
    if (ar == nullptr || h < 1 || ar->order < 1 || ar->xc == nullptr || ar->coef == nullptr) {
        tsf::fail(TSF_ERR_AR_ARG);
        return -1;
    }
    const int p = ar->order, n = ar->n;
    // The last p centred values, then the centred predictions.
    tsf_matx_t *y = tsf_matx_alloc(p + h, 1);
    tsf_matx_t *pred = tsf_matx_alloc(h, 1);
    if (y == nullptr || pred == nullptr) {
        tsf_matx_free(y);
        tsf_matx_free(pred);
        return -1;
    }
    for (int j = 0; j < p; j++) at(y, j) = at(ar->xc, n - p + j);
    for (int k = 0; k < h; k++) {
        double s = 0;
        for (int j = 1; j <= p; j++) s += at(ar->coef, j - 1) * at(y, p + k - j);
        at(y, p + k) = s;
        at(pred, k) = s + ar->mean;
    }
    tsf_matx_free(y);
    tsf_matx_free(ar->pred);
    ar->pred = pred;
    return standard_errors(ar, h) ? 0 : -1;
}

}  // extern "C"
