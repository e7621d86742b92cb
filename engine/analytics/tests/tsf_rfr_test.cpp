// Regression forests: parameter replacement, the error codes of every
// operation, what the trees learn on small fixtures (constant targets, a
// step, a series), recursion of the forecasts, the measures, determinism
// under a fixed seed, and the failure paths of memory.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <set>
#include <vector>

#include "error_test_util.h"
#include "memdrv_probe.h"
#include "tsf_lib.h"
#include "tsf_matx_owner.h"
#include "tsf_rand.h"
#include "tsf_rfr.h"

namespace {

// Owns a forest for one test.
struct Forest {
    tsf_rfr_t *f;
    explicit Forest(const tsf_rfr_param_t &p) : f(tsf_rfr_init(&p)) {}
    ~Forest() { tsf_rfr_end(f); }
    Forest(const Forest &) = delete;
    Forest &operator=(const Forest &) = delete;
    double Estimate(std::vector<double> in) const
    {
        double r = NAN;
        EXPECT_EQ(0, tsf_rfr_estimate(f, in.data(), &r));
        return r;
    }
};

tsf_rfr_param_t Param(int lags, int trees = 0)
{
    tsf_rfr_param_t p{};
    p.lags = lags;
    p.trees = trees;
    return p;
}

// Two variables, n rows: x0 in [0, 1) decides the target (0 below 0.5, 10
// at or above), x1 is noise.
struct StepData {
    Matx x;
    std::vector<double> y;
    explicit StepData(int n) : x(tsf_matx_alloc(n, 2)), y(n)
    {
        tsf_rand_ui32_init(77);
        for (int r = 0; r < n; r++) {
            double a = (tsf_rand_ui32() % 1000) / 1000.0, b = (tsf_rand_ui32() % 1000) / 1000.0;
            x.m->data[2 * r] = a;
            x.m->data[2 * r + 1] = b;
            y[r] = a < 0.5 ? 0 : 10;
        }
    }
};

TEST(RandomForest, ParameterReplacement)
{
    const float nan = NAN;
    struct Case {
        const char *what;
        tsf_rfr_param_t in, out;
    } cases[] = {
        {"all zero", {0, 0, 0, 0, 0, 0, 0}, {10, 10, 1, 12, 4, 3, 0.66f}},
        {"trees 50 -> 10", {5, 50, 2, 3, 2, 2, 0.5f}, {5, 10, 2, 3, 2, 2, 0.5f}},
        {"trees 100 kept", {5, 100, 2, 3, 2, 2, 0.5f}, {5, 100, 2, 3, 2, 2, 0.5f}},
        {"trials from L = 9", {9, 0, 0, 0, 0, 0, 1}, {9, 10, 1, 12, 3, 3, 1}},
        {"trials from L = 10", {10, 0, 0, 0, -3, 0, 1}, {10, 10, 1, 12, 4, 3, 1}},
        {"trials from L = 1", {1, 0, 0, 0, 0, 0, 1}, {1, 10, 1, 12, 1, 3, 1}},
        {"negatives", {-1, -1, -1, -1, -1, -1, -1}, {10, 10, 1, 12, 4, 3, 0.66f}},
        {"NaN fraction", {3, 0, 0, 0, 0, 0, nan}, {3, 10, 1, 12, 1, 3, 0.66f}},
        {"fraction above 1 kept", {3, 0, 0, 0, 0, 0, 2}, {3, 10, 1, 12, 1, 3, 2}},
    };
    for (const Case &c : cases) {
        Forest f(c.in);
        ASSERT_NE(nullptr, f.f) << c.what;
        EXPECT_EQ(TSF_RFR_TAG, f.f->tag);
        EXPECT_EQ(0, f.f->trained);
        const tsf_rfr_param_t &p = f.f->param;
        EXPECT_EQ(c.out.lags, p.lags) << c.what;
        EXPECT_EQ(c.out.trees, p.trees) << c.what;
        EXPECT_EQ(c.out.min_node, p.min_node) << c.what;
        EXPECT_EQ(c.out.max_depth, p.max_depth) << c.what;
        EXPECT_EQ(c.out.trials, p.trials) << c.what;
        EXPECT_EQ(c.out.divisor, p.divisor) << c.what;
        EXPECT_EQ(c.out.fraction, p.fraction) << c.what;
    }
}

TEST(RandomForest, ErrorCodes)
{
    const std::vector<double> series = {1, 2, 3, 4, 5};
    const std::vector<double> long_series = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Forest untrained(Param(10));
    Forest trained(Param(3));
    ASSERT_EQ(0, tsf_rfr_fit(trained.f, long_series.data(), (int)long_series.size()));
    ASSERT_EQ(10, trained.f->trained);
    Forest wide(Param(3));  // trained on 2 columns: no series operations
    StepData step(20);
    ASSERT_EQ(0, tsf_rfr_train(wide.f, step.x.m, step.y.data()));
    Matx other(tsf_matx_alloc(7, 3));  // not the training shape of `trained`
    std::vector<double> y(20, 0);
    tsf_rfr_t bad_tag = *trained.f;
    bad_tag.tag = 0x12345678;

    double r = 0, base = 0;
    double out[16] = {0};
    const double in[3] = {1, 2, 3};
    const int n = (int)long_series.size();
    struct Case {
        const char *what;
        std::function<int()> call;
        int code;
    } cases[] = {
        {"init null", [] { return tsf_rfr_init(nullptr) == nullptr ? -1 : 0; }, TSF_ERR_RFR_ARG},
        {"estimate null forest", [&] { return tsf_rfr_estimate(nullptr, in, &r); }, TSF_ERR_RFR_ARG},
        {"estimate wrong tag", [&] { return tsf_rfr_estimate(&bad_tag, in, &r); }, TSF_ERR_RFR_ARG},
        {"estimate null input", [&] { return tsf_rfr_estimate(trained.f, nullptr, &r); }, TSF_ERR_RFR_ARG},
        {"estimate null result", [&] { return tsf_rfr_estimate(trained.f, in, nullptr); }, TSF_ERR_RFR_ARG},
        {"estimate untrained", [&] { return tsf_rfr_estimate(untrained.f, in, &r); }, TSF_ERR_RFR_UNTRAINED},
        {"train twice", [&] { return tsf_rfr_train(wide.f, step.x.m, step.y.data()); }, TSF_ERR_RFR_TRAINED},
        {"fit after training", [&] { return tsf_rfr_fit(trained.f, long_series.data(), n); }, TSF_ERR_RFR_TRAINED},
        {"train null matrix", [&] { return tsf_rfr_train(untrained.f, nullptr, y.data()); }, TSF_ERR_RFR_ARG},
        {"train null targets", [&] { return tsf_rfr_train(untrained.f, other.m, nullptr); }, TSF_ERR_RFR_ARG},
        {"train wrong tag", [&] { return tsf_rfr_train(&bad_tag, other.m, y.data()); }, TSF_ERR_RFR_ARG},
        {"fit null series", [&] { return tsf_rfr_fit(untrained.f, nullptr, 20); }, TSF_ERR_RFR_ARG},
        {"fit length 0", [&] { return tsf_rfr_fit(untrained.f, series.data(), 0); }, TSF_ERR_RFR_ARG},
        {"fit 5 values, L = 10", [&] { return tsf_rfr_fit(untrained.f, series.data(), 5); }, TSF_ERR_RFR_COUNT},
        {"fit L values: no target", [&] { return tsf_rfr_fit(untrained.f, long_series.data(), 10); },
         TSF_ERR_RFR_COUNT},
        {"predict null input", [&] { return tsf_rfr_predict(trained.f, nullptr, out, 2); }, TSF_ERR_RFR_ARG},
        {"predict null output", [&] { return tsf_rfr_predict(trained.f, in, nullptr, 2); }, TSF_ERR_RFR_ARG},
        {"predict untrained", [&] { return tsf_rfr_predict(untrained.f, in, out, 2); }, TSF_ERR_RFR_UNTRAINED},
        {"predict, 2 columns for L = 3", [&] { return tsf_rfr_predict(wide.f, in, out, 2); }, TSF_ERR_RFR_ARG},
        {"past null series", [&] { return tsf_rfr_past_predict(trained.f, nullptr, n, out, 1); }, TSF_ERR_RFR_ARG},
        {"past length 0", [&] { return tsf_rfr_past_predict(trained.f, long_series.data(), 0, out, 1); },
         TSF_ERR_RFR_ARG},
        {"past length below L", [&] { return tsf_rfr_past_predict(trained.f, long_series.data(), 2, out, 1); },
         TSF_ERR_RFR_COUNT},
        {"past c = n - L + 2", [&] { return tsf_rfr_past_predict(trained.f, long_series.data(), n, out, n - 1); },
         TSF_ERR_RFR_PREDICT},
        {"past untrained", [&] { return tsf_rfr_past_predict(untrained.f, long_series.data(), n, out, 1); },
         TSF_ERR_RFR_UNTRAINED},
        {"purity size p - 1", [&] { return tsf_rfr_calc_inc_purity(trained.f, out, 2); }, TSF_ERR_RFR_BUFFER},
        {"purity null", [&] { return tsf_rfr_calc_inc_purity(trained.f, nullptr, 3); }, TSF_ERR_RFR_ARG},
        {"purity untrained", [&] { return tsf_rfr_calc_inc_purity(untrained.f, out, 16); }, TSF_ERR_RFR_UNTRAINED},
        {"oob null matrix", [&] { return tsf_rfr_calc_oob_error(wide.f, nullptr, step.y.data(), &r); },
         TSF_ERR_RFR_ARG},
        {"oob untrained", [&] { return tsf_rfr_calc_oob_error(untrained.f, other.m, y.data(), &r); },
         TSF_ERR_RFR_UNTRAINED},
        // In-bag flags exist for the training rows only.
        {"oob other shape", [&] { return tsf_rfr_calc_oob_error(trained.f, other.m, y.data(), &r); },
         TSF_ERR_RFR_ARG},
        {"inc_mse other shape", [&] { return tsf_rfr_calc_inc_mse(trained.f, other.m, y.data(), &base, 1, out); },
         TSF_ERR_RFR_ARG},
        {"inc_mse no permutations",
         [&] { return tsf_rfr_calc_inc_mse(wide.f, step.x.m, step.y.data(), &base, 0, out); }, TSF_ERR_RFR_ARG},
        {"inc_mse null baseline",
         [&] { return tsf_rfr_calc_inc_mse(wide.f, step.x.m, step.y.data(), nullptr, 1, out); }, TSF_ERR_RFR_ARG},
        {"inc_mse untrained",
         [&] { return tsf_rfr_calc_inc_mse(untrained.f, other.m, y.data(), &base, 1, out); },
         TSF_ERR_RFR_UNTRAINED},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(-1, c.call()) << c.what;
        EXPECT_EQ(c.code, last_code()) << c.what;
    }
    tsf_rfr_end(nullptr);
    tsf_rfr_end(&bad_tag);  // ignored: not a live forest
}

// All targets equal: every tree is a single leaf, so no split adds
// importance and every estimate is that value.
TEST(RandomForest, ConstantTargetsGiveRootOnlyTrees)
{
    Forest f(Param(4));
    std::vector<double> series(30, 2.5);
    ASSERT_EQ(0, tsf_rfr_fit(f.f, series.data(), 30));
    for (const auto &in : std::vector<std::vector<double>>{{2.5, 2.5, 2.5, 2.5}, {-100, 0, 7, 1e9}})
        EXPECT_EQ(2.5, f.Estimate(in));
    double imp[4] = {9, 9, 9, 9};
    ASSERT_EQ(0, tsf_rfr_calc_inc_purity(f.f, imp, 4));
    for (double v : imp) EXPECT_EQ(0, v);
    double out[5];
    ASSERT_EQ(0, tsf_rfr_predict(f.f, series.data(), out, 5));
    for (double v : out) EXPECT_EQ(2.5, v);
}

// The step in x0 is learnt, x1 is noise: both importance measures rank x0
// first, and the permutation measure's baseline is the out-of-bag error.
TEST(RandomForest, LearnsAStepAndRanksItsVariable)
{
    StepData d(200);
    tsf_rfr_param_t p = Param(2, 100);
    p.trials = 2;
    Forest f(p);
    tsf_rand_ui32_init(1);
    ASSERT_EQ(0, tsf_rfr_train(f.f, d.x.m, d.y.data()));
    EXPECT_EQ(100, f.f->trained);
    EXPECT_EQ(200, f.f->rows);
    EXPECT_EQ(132, f.f->sample);
    EXPECT_EQ(2, f.f->vars);
    EXPECT_NEAR(0, f.Estimate({0.1, 0.9}), 0.5);
    EXPECT_NEAR(0, f.Estimate({0.3, 0.1}), 0.5);
    EXPECT_NEAR(10, f.Estimate({0.7, 0.1}), 0.5);
    EXPECT_NEAR(10, f.Estimate({0.95, 0.6}), 0.5);

    double purity[2];
    ASSERT_EQ(0, tsf_rfr_calc_inc_purity(f.f, purity, 2));
    EXPECT_GT(purity[0], 5 * purity[1]);
    // Leaves end pure, so the decreases add up to the root's deviation
    // sum: about m (10/2)^2 = 3300.
    EXPECT_NEAR(3300, purity[0] + purity[1], 400);

    double oob = NAN, base = NAN, mse[2];
    ASSERT_EQ(0, tsf_rfr_calc_oob_error(f.f, d.x.m, d.y.data(), &oob));
    EXPECT_LT(oob, 1.0);
    ASSERT_EQ(0, tsf_rfr_calc_inc_mse(f.f, d.x.m, d.y.data(), &base, 3, mse));
    EXPECT_DOUBLE_EQ(oob, base);
    // Permuting x0 scrambles about half the targets: about 50 per row.
    EXPECT_GT(mse[0], 20);
    EXPECT_LT(fabs(mse[1]), 2);
}

// A forest trained on the same data from the same seed is the same forest.
TEST(RandomForest, SameSeedSameForest)
{
    std::vector<double> series(60);
    for (int i = 0; i < 60; i++) series[i] = sin(i * 0.4) + 0.01 * i;
    auto run = [&](uint32_t seed, std::vector<double> *out) {
        Forest f(Param(5));
        tsf_rand_ui32_init(seed);
        ASSERT_EQ(0, tsf_rfr_fit(f.f, series.data(), 60));
        out->resize(8 + 5);
        ASSERT_EQ(0, tsf_rfr_predict(f.f, series.data() + 50, out->data(), 8));
        ASSERT_EQ(0, tsf_rfr_calc_inc_purity(f.f, out->data() + 8, 5));
    };
    std::vector<double> a, b, c;
    run(42, &a);
    run(42, &b);
    run(43, &c);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

// Bootstrap rows come from the whole training set: a forest fitted to a
// rising series reaches its newest values. Drawn from the first m rows
// only, no leaf could hold a target beyond row m.
TEST(RandomForest, BootstrapDrawsFromEveryRow)
{
    std::vector<double> series(101);
    for (int i = 0; i <= 100; i++) series[i] = i;
    Forest f(Param(1, 100));
    tsf_rand_ui32_init(5);
    ASSERT_EQ(0, tsf_rfr_fit(f.f, series.data(), 101));
    EXPECT_EQ(66, f.f->sample);
    EXPECT_GT(f.Estimate({99}), 90);

    // A fraction above 1 draws n rows, never more than there are.
    tsf_rfr_param_t p = Param(1);
    p.fraction = 5;
    Forest big(p);
    ASSERT_EQ(0, tsf_rfr_fit(big.f, series.data(), 101));
    EXPECT_EQ(100, big.f->sample);
    // A fraction that rounds to no row still draws one.
    p.fraction = 0.001f;
    Forest tiny(p);
    ASSERT_EQ(0, tsf_rfr_fit(tiny.f, series.data(), 101));
    EXPECT_EQ(1, tiny.f->sample);
}

// Depth is counted from the root: with a maximum depth of 1 each tree
// splits once, so ten trees give at most eleven distinct estimates over
// the inputs; deeper trees give many more.
TEST(RandomForest, MaximumDepthLimitsTheTrees)
{
    std::vector<double> series(201);
    for (int i = 0; i <= 200; i++) series[i] = i;
    auto distinct = [&](int depth) {
        tsf_rfr_param_t p = Param(1);
        p.max_depth = depth;
        Forest f(p);
        EXPECT_EQ(0, tsf_rfr_fit(f.f, series.data(), 201));
        std::set<double> seen;
        for (int i = 0; i < 200; i++) seen.insert(f.Estimate({(double)i}));
        return seen.size();
    };
    EXPECT_LE(distinct(1), 11u);
    EXPECT_GT(distinct(12), 50u);
}

// Forecasts feed each estimate back as the newest input; past predictions
// are the estimates of the series' own lag rows.
TEST(RandomForest, ForecastRecursion)
{
    std::vector<double> series(80);
    for (int i = 0; i < 80; i++) series[i] = (i % 4) + 0.1 * (i % 7);
    Forest f(Param(3));
    ASSERT_EQ(0, tsf_rfr_fit(f.f, series.data(), 80));

    const double last[3] = {series[79], series[78], series[77]};
    double out[6];
    ASSERT_EQ(0, tsf_rfr_predict(f.f, last, out, 6));
    std::vector<double> in(last, last + 3);
    for (int k = 0; k < 6; k++) {
        EXPECT_EQ(f.Estimate(in), out[k]) << k;
        in.insert(in.begin(), out[k]);
        in.pop_back();
    }

    // c = n - L + 1: the last row predicts the value after the series.
    std::vector<double> past(78);
    ASSERT_EQ(0, tsf_rfr_past_predict(f.f, series.data(), 80, past.data(), 78));
    for (int i = 0; i < 78; i++)
        EXPECT_EQ(f.Estimate({series[i + 2], series[i + 1], series[i]}), past[i]) << i;
    EXPECT_EQ(out[0], past[77]);
}

// More than 128 lags: inputs are read where the caller keeps them.
TEST(RandomForest, WideLagRows)
{
    std::vector<double> series(400);
    for (int i = 0; i < 400; i++) series[i] = i % 2;
    Forest f(Param(200));
    ASSERT_EQ(0, tsf_rfr_fit(f.f, series.data(), 400));
    EXPECT_EQ(200, f.f->vars);
    std::vector<double> newest(series.rbegin(), series.rbegin() + 200);
    double out[3];
    ASSERT_EQ(0, tsf_rfr_predict(f.f, newest.data(), out, 3));
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(1, out[1]);
    EXPECT_EQ(0, out[2]);
}

TEST(RandomForest, OutOfMemory)
{
    tsf_rfr_param_t p = Param(2);
    for (int k = 1; k <= 2; k++) {
        MemdrvProbe probe;
        probe.fail_call(k);
        EXPECT_EQ(nullptr, tsf_rfr_init(&p)) << k;
        EXPECT_EQ(TSF_ERR_MEMORY, last_code()) << k;
    }

    // A failure half-way through the training keeps the trees grown
    // before it; the forest estimates with them and refuses a second
    // training. The same seed repeats the same allocations.
    StepData d(50);
    int total;
    {
        Forest whole(p);
        MemdrvProbe probe;
        tsf_rand_ui32_init(9);
        ASSERT_EQ(0, tsf_rfr_train(whole.f, d.x.m, d.y.data()));
        total = probe.calls();
    }
    Forest f(p);
    {
        MemdrvProbe probe;
        tsf_rand_ui32_init(9);
        probe.fail_call(total / 2);
        EXPECT_EQ(-1, tsf_rfr_train(f.f, d.x.m, d.y.data()));
        EXPECT_EQ(TSF_ERR_MEMORY, last_code());
    }
    EXPECT_GT(f.f->trained, 0);
    EXPECT_LT(f.f->trained, 10);
    double r = NAN;
    EXPECT_EQ(0, tsf_rfr_estimate(f.f, d.x.m->data, &r));
    EXPECT_FALSE(isnan(r));
    EXPECT_EQ(-1, tsf_rfr_train(f.f, d.x.m, d.y.data()));
    EXPECT_EQ(TSF_ERR_RFR_TRAINED, last_code());
}

}  // namespace
