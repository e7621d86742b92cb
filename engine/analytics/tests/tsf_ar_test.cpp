// Autoregression: a fit of a 40-value series against reference values
// computed offline (Yule-Walker by Toeplitz solves, independent of the
// recursion), the effective maximum order, order 0 and AR(1) fits, refits
// and the failure paths.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <vector>

#include "error_test_util.h"
#include "memdrv_probe.h"
#include "tsf_ar.h"
#include "tsf_lib.h"
#include "tsf_series_expect.h"

namespace {

using Vec = std::vector<double>;

// Owns one fit object, so that a failed ASSERT, which returns from the test early, still releases
// it. Copies are deleted because two destructors would otherwise end the same object. A null param
// asks for the default maximum order.
struct Ar {
    tsf_ar_t *a;
    explicit Ar(const int32_t *param) : a(tsf_ar_init(param)) {}
    ~Ar() { tsf_ar_end(a); }
    Ar(const Ar &) = delete;
    Ar &operator=(const Ar &) = delete;
};

// Copies one column out of a matrix stored row by row: element (r, col) lies at r * cols + col.
// Being a copy, the result stays valid when a later fit replaces the matrix.
Vec Column(const tsf_matx_t *m, int col = 0)
{
    Vec v;
    for (int r = 0; r < m->rows; r++) v.push_back(m->data[(size_t)r * m->cols + col]);
    return v;
}

const Vec kSeries = {5.198, 3.877, 4.851, 5.83,  5.328, 4.165, 4.63,  2.534, 4.322, 5.824, 4.059, 4.25,  3.868, 5.303,
                     3.487, 3.087, 5.016, 6.74,  3.881, 3.309, 4.649, 4.688, 6.508, 4.808, 4.787, 3.881, 5.799, 5.793,
                     4.864, 2.962, 5.5,   6.664, 6.602, 6.6,   5.829, 4.378, 3.578, 3.533, 5.917, 4.53};

TEST(Autoregression, ReferenceFit)
{
    Ar ar(nullptr);
    ASSERT_NE(nullptr, ar.a);
    EXPECT_EQ(10, ar.a->max_order);
    ASSERT_EQ(0, tsf_ar_analyze(ar.a, kSeries.data(), 40));
    const tsf_ar_t &a = *ar.a;
    EXPECT_EQ(40, a.n);
    // Orders 0 to 10 make 11 lags.
    EXPECT_EQ(11, a.lags);
    // The chosen order is the one with the smallest Akaike value, which is why the differences
    // below are 0 in row 2.
    EXPECT_EQ(2, a.order);
    EXPECT_NEAR(4.785725, a.mean, 1e-12);
    EXPECT_NEAR(1.199235949375, a.var, 1e-12);
    ExpectSeries({1.199235949375, 0.258073924984375, -0.26691127815625004, -0.2382867875468751, 0.10220431306249997,
                0.12966366492187503, 0.06972056178125005, 0.018649361140624994, 0.03577243174999998,
                0.01157320860937508, 0.043412611718750056},
               Column(a.acov), 1e-12, "acov");
    // Entry p is the variance left by the model of order p. Entry 0 is the variance of the series
    // itself, so the innovation variances are the same numbers from order 1 on.
    const Vec v = {1.199235949375,     1.1436987960803948, 1.0527893789318885, 1.0447683329832576,
                   1.031938071920535,  1.0318214973625095, 1.0278095866031833, 1.0254157931721788,
                   1.0233537742748628, 1.023213555737167,  1.020253608494442};
    ExpectSeries(v, Column(a.vseq), 1e-12, "variance sequence");
    ExpectSeries(Vec(v.begin() + 1, v.end()), Column(a.innov), 1e-12, "innovation variances");
    ExpectSeries({1.2096580806863404, 1.3129750005476648, 0.0, 1.6940790710852305, 3.199818571696989, 5.195299651571421,
                7.039469187966244, 8.94619956294896, 10.865682178218604, 12.860201057285659, 14.744321561313045},
               Column(a.aic), 1e-9, "Akaike differences");
    ExpectSeries({0.275870592496935, -0.28193474764153653}, Vec(a.coef->data, a.coef->data + 2), 1e-12, "coefficients");
    // Columns of the table are the models of each order.
    ExpectSeries({0.25126162688731596, -0.25785509807633294, -0.08728603272735974, 0, 0, 0, 0, 0, 0, 0},
               Column(a.coef_tbl, 2), 1e-12, "order-3 model");
    // The column index is the order minus 1, so column 4 holds order 5. Rows beyond the order are
    // filled with 0.
    ExpectSeries({0.2621122639658874, -0.23050395019250816, -0.1175671022832233, 0.11359070774527824,
                -0.010628575724413862, 0, 0, 0, 0, 0},
               Column(a.coef_tbl, 4), 1e-12, "order-5 model");
    // The variance at the chosen order, scaled for the fitted mean and coefficients: 1.05278938 *
    // 40 / (40 - 2 - 1) = 1.13815068.
    EXPECT_NEAR(1.1381506799263659, a.pred_var, 1e-12);
    EXPECT_NEAR(sqrt(1.1381506799263659), a.se1, 1e-12);
    const Vec resid = Column(a.resid);
    ASSERT_EQ(40u, resid.size());
    // An order-2 model needs two earlier values, so the first two residuals are undefined. They
    // are kept as NaN to leave resid[t] aligned with the series. The next one is 0.065275 +
    // 0.275871 * 0.908725 + 0.281935 * 0.412275 = 0.4322, from deviations from the mean.
    EXPECT_TRUE(isnan(resid[0]) && isnan(resid[1]));
    EXPECT_NEAR(0.43220015225069075, resid[2], 1e-12);
    EXPECT_NEAR(0.7700663935242061, resid[3], 1e-12);
    EXPECT_NEAR(-0.9209972112662148, resid[39], 1e-12);

    ASSERT_EQ(0, tsf_ar_predict(ar.a, 5));
    // The first forecast uses the last two deviations: 4.785725 + 0.275871 * -0.255725 - 0.281935
    // * 1.131275 = 4.39623. Later steps feed on earlier forecasts.
    ExpectSeries({4.396232261095543, 4.750373170685807, 4.885784006952483, 4.8232952466090016, 4.767879415317871},
               Column(a.pred), 1e-12, "predictions");
    // The error matrix has steps + order rows, here 5 + 2, and the surplus rows at the end are
    // NaN.
    ExpectSeries({1.066841450228836, 1.1066928949483212, 1.1282677517168125, 1.1373635840218004, 1.1375823184869442, NAN,
                NAN},
               Column(a.se), 1e-12, "standard errors");
}

// The effective maximum order P and with it L = P + 1 lags.
TEST(Autoregression, EffectiveMaximumOrder)
{
    // Each case fits the first n of these values. Only the dimensions are checked, so the noise
    // itself is irrelevant.
    Vec x(1000);
    std::mt19937 rng(5);
    std::normal_distribution<double> noise;
    for (double &v : x) v = noise(rng);
    struct Case {
        const char *what;
        bool given;
        int32_t max_order;
        int n, lags;
    } cases[] = {
        {"default 10", false, 0, 100, 11},
        {"0: 10 log10 100", true, 0, 100, 21},
        {"-3: 10 log10 1000", true, -3, 1000, 31},
        {"0: 10 log10 5 = 6 is not below 5", true, 0, 5, 5},
        {"given above n - 1", true, 50, 30, 30},
        {"two values", true, 0, 2, 2},
    };
    for (const Case &c : cases) {
        Ar ar(c.given ? &c.max_order : nullptr);
        // For n = 5 the rule gives 6, which is cut to n - 1 = 4 and so 5 lags. For n = 2 it gives
        // 3, cut to 1 and so 2 lags.
        ASSERT_EQ(0, tsf_ar_analyze(ar.a, x.data(), c.n)) << c.what;
        EXPECT_EQ(c.lags, ar.a->lags) << c.what;
        EXPECT_EQ(c.lags, ar.a->aic->rows) << c.what;
        // Order 0 has an Akaike row but no coefficients, hence one column fewer than lags.
        EXPECT_EQ(c.lags - 1, ar.a->coef_tbl->cols) << c.what;
        // The requested maximum stays as given, also when 0, negative or too large. The effective
        // one shows only in lags.
        EXPECT_EQ(c.given ? c.max_order : 10, ar.a->max_order) << c.what;
    }
}

TEST(Autoregression, Errors)
{
    Ar ar(nullptr);
    const double x[3] = {1, 2, 3};
    EXPECT_EQ(-1, tsf_ar_analyze(nullptr, x, 3));
    EXPECT_EQ(TSF_ERR_AR_ARG, last_code());
    EXPECT_EQ(-1, tsf_ar_analyze(ar.a, nullptr, 3));
    EXPECT_EQ(TSF_ERR_AR_ARG, last_code());
    EXPECT_EQ(-1, tsf_ar_analyze(ar.a, x, 0));
    EXPECT_EQ(TSF_ERR_AR_ARG, last_code());
    EXPECT_EQ(-1, tsf_ar_predict(ar.a, 1));  // nothing fitted: order 0
    EXPECT_EQ(TSF_ERR_AR_ARG, last_code());
    // One value: the order-sized matrices have no rows.
    EXPECT_EQ(-1, tsf_ar_analyze(ar.a, x, 1));
    // The maximum order is cut to n - 1 = 0, so the refusal comes from the matrix code and carries
    // its error code, not the autoregression one.
    EXPECT_EQ(TSF_ERR_MATX_ARG, last_code());

    // A usable model is fitted first, so that the next refusal can only be due to the step count
    // of 0.
    ASSERT_EQ(0, tsf_ar_analyze(ar.a, kSeries.data(), 40));
    EXPECT_EQ(-1, tsf_ar_predict(ar.a, 0));
    EXPECT_EQ(TSF_ERR_AR_ARG, last_code());
    EXPECT_EQ(-1, tsf_ar_predict(nullptr, 3));
    EXPECT_EQ(TSF_ERR_AR_ARG, last_code());
    tsf_ar_end(nullptr);
}

// Noise without memory selects order 0: nothing to predict with, and the
// residuals are the centred series.
TEST(Autoregression, WhiteNoiseSelectsOrderZero)
{
    Vec x(200);
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(3, 1);
    for (double &v : x) v = noise(rng);
    Ar ar(nullptr);
    ASSERT_EQ(0, tsf_ar_analyze(ar.a, x.data(), 200));
    // Everything below holds for order 0 only, so a different outcome ends the test here.
    ASSERT_EQ(0, ar.a->order);
    EXPECT_EQ(0, ar.a->aic->data[0]);
    const Vec resid = Column(ar.a->resid);
    // With no coefficients no history is needed, and the residuals start at t = 0 without leading
    // NaN.
    for (int t = 0; t < 200; t++) EXPECT_DOUBLE_EQ(x[t] - ar.a->mean, resid[t]) << t;
    // The same scaling as for higher orders, n / (n - order - 1), with order 0.
    EXPECT_NEAR(sqrt(ar.a->var * 200 / 199), ar.a->se1, 1e-12);
    EXPECT_EQ(-1, tsf_ar_predict(ar.a, 3));
    EXPECT_EQ(TSF_ERR_AR_ARG, last_code());
}

// AR(1): forecasts decay geometrically to the mean and their errors grow
// as sqrt(v (1 + phi^2 + phi^4 + ...)).
TEST(Autoregression, FirstOrderForecasts)
{
    Vec x(300);
    std::mt19937 rng(8);
    std::normal_distribution<double> noise;
    double prev = 0;
    // The assignment stores each value both in the series and in prev, where the next step picks
    // it up.
    for (double &v : x) v = prev = 0.8 * prev + noise(rng);
    Ar ar(nullptr);
    ASSERT_EQ(0, tsf_ar_analyze(ar.a, x.data(), 300));
    ASSERT_EQ(1, ar.a->order);
    const double phi = ar.a->coef->data[0], m = ar.a->mean, pv = ar.a->pred_var;
    // The tolerance is wide because this is an estimate from 300 values, with a standard error
    // near sqrt((1 - 0.64) / 300) = 0.035.
    EXPECT_NEAR(0.8, phi, 0.1);
    ASSERT_EQ(0, tsf_ar_predict(ar.a, 6));
    // y starts as the last deviation from the mean and shrinks by phi each step. sum is 1 at the
    // first step and 1 + phi^2 at the second, so the first error is just sqrt(pv).
    double y = x[299] - m, sum = 0;
    for (int k = 0; k < 6; k++) {
        y *= phi;
        sum += pow(phi, 2 * k);
        EXPECT_NEAR(y + m, ar.a->pred->data[k], 1e-12) << k;
        EXPECT_NEAR(sqrt(pv * sum), ar.a->se->data[k], 1e-12) << k;
    }
    // 6 steps plus order 1 give 7 rows, the last one NaN.
    EXPECT_EQ(7, ar.a->se->rows);
    EXPECT_TRUE(isnan(ar.a->se->data[6]));
}

// A second fit replaces the first entirely; a fit that runs out of memory
// fails and leaves an object the next fit and the end still handle.
TEST(Autoregression, RefitAndMemoryFailures)
{
    Ar fresh(nullptr);
    ASSERT_EQ(0, tsf_ar_analyze(fresh.a, kSeries.data(), 40));
    Ar reused(nullptr);
    // A different length and shape, so that anything left over from this fit would show in the
    // comparison with the fresh object.
    Vec other(25, 0);
    for (int i = 0; i < 25; i++) other[i] = sin(i);
    ASSERT_EQ(0, tsf_ar_analyze(reused.a, other.data(), 25));
    ASSERT_EQ(0, tsf_ar_predict(reused.a, 4));
    ASSERT_EQ(0, tsf_ar_analyze(reused.a, kSeries.data(), 40));
    // Forecasts belong to the model that made them, so a new fit discards them.
    EXPECT_EQ(nullptr, reused.a->pred);
    EXPECT_EQ(fresh.a->order, reused.a->order);
    // Tolerance 0 asks for identical results. The residuals begin with NaN, which a plain
    // comparison of vectors would never find equal.
    ExpectSeries(Column(fresh.a->resid), Column(reused.a->resid), 0, "residuals");
    EXPECT_EQ(Column(fresh.a->coef_tbl, 1), Column(reused.a->coef_tbl, 1));
    EXPECT_EQ(fresh.a->se1, reused.a->se1);

    int calls;
    {
        // A fit that succeeds is counted first, on the object that is used below, to learn how
        // many calls there are to fail.
        MemdrvProbe probe;
        ASSERT_EQ(0, tsf_ar_analyze(reused.a, kSeries.data(), 40));
        calls = probe.calls();
    }
    for (int k = 1; k <= calls; k++) {
        {
            MemdrvProbe probe;
            probe.fail_call(k);
            // Every allocation, the partial correlations' work matrix
            // included, fails the fit.
            EXPECT_EQ(-1, tsf_ar_analyze(reused.a, kSeries.data(), 40)) << k;
            // The memory error has to be among the recorded codes, but need not be the last one.
            EXPECT_TRUE(code_recorded(TSF_ERR_MEMORY)) << k;
            // Without clearing, the record of this round could satisfy the check of the next.
            eci_error_clear_all();
        }
        // The object must recover after each failure point, and with exactly the result of an
        // undisturbed fit.
        ASSERT_EQ(0, tsf_ar_analyze(reused.a, kSeries.data(), 40)) << k;
        EXPECT_EQ(fresh.a->se1, reused.a->se1) << k;
    }
    {
        MemdrvProbe probe;
        probe.fail_call(1);
        EXPECT_EQ(nullptr, tsf_ar_init(nullptr));
        EXPECT_EQ(TSF_ERR_MEMORY, last_code());
    }
}

}  // namespace
