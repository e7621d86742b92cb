// Running window statistics: accumulation and completion of the basic
// record, the order and moment records of the window buffer, and the
// confidence interval, against values computed offline.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "tsf_rts.h"
#include "tsf_stat.h"

namespace {

// Window runs the running-statistics calls in the order they depend on each other. Each value is
// accumulated into the basic record, which is then completed, and the order, moment and interval
// records are derived from the completed record, the first two also reading a buffer of the same
// values. The tests compare these records with constants and with the one-shot statistics of the
// same data. Others call the functions directly to check how an accumulation restarts and what an
// empty window yields.
struct Window {
    tsf_rts_param_t param;
    tsf_rts_basic_t basic = {};
    tsf_rts_ex1_t ex1;
    tsf_rts_ex2_t ex2;
    tsf_rts_ci_t ci;
    std::vector<double> buffer;

    // The buffer is the window's own copy because the order calculation sorts it in place, so the
    // caller's list keeps its order. The basic record starts zeroed, and its count of 0 makes the
    // first accumulated value open a new window.
    explicit Window(const std::vector<double> &x) : buffer(x)
    {
        tsf_rts_set_defpar(&param);
        for (double v : x) tsf_rts_basic_acc(&basic, &param, v);
        // The count, mean and deviations have to be complete here, before the three calls below
        // take the record as input.
        tsf_rts_basic_calc(&basic);
        tsf_rts_ex1_calc(buffer.data(), &basic, &ex1, &param);
        tsf_rts_ex2_calc(buffer.data(), &basic, &ex2, &param);
        tsf_rts_ci_calc(&basic, &ci, &param);
    }
};

// The wanted values follow from n = 8 and the sum 29.25. The squared deviations are 182.0625 -
// 29.25^2 / 8 = 75.1171875; divided by 8 they give var, by 7 uvar. stder is ustdev / sqrt(8), and
// cv is ustdev / mean.
TEST(RunningStats, BasicRecord)
{
    Window w({2.5, -1.0, 4.0, 4.0, 7.25, 0.5, 3.0, 9.0});
    const tsf_rts_basic_t &b = w.basic;
    EXPECT_EQ(8, b.count);
    const struct {
        const char *what;
        double got, want;
    } fields[] = {
        {"sum", b.sum, 29.25},        {"sumsq", b.sumsq, 182.0625},
        {"sumsqd", b.sumsqd, 75.1171875}, {"min", b.min, -1},
        {"max", b.max, 9},            {"range", b.range, 10},
        {"mean", b.mean, 3.65625},    {"var", b.var, 9.3896484375},
        {"stdev", b.stdev, sqrt(9.3896484375)}, {"uvar", b.uvar, 10.731026785714286},
        {"ustdev", b.ustdev, sqrt(10.731026785714286)}, {"stder", b.stder, 1.1581788930101797},
        {"cv", b.cv, sqrt(10.731026785714286) / 3.65625},
    };
    // The tolerance is relative above magnitude 1 and absolute below it, so sumsq may be off by
    // about 1.8e-11 but min by only 1e-13.
    for (const auto &f : fields) EXPECT_NEAR(f.want, f.got, 1e-13 * fmax(1, fabs(f.want))) << f.what;
    // The mean absolute deviation is taken about the mean, not the median: the distances from
    // 3.65625 add up to 19.25, and 19.25 / 8 = 2.40625.
    EXPECT_NEAR(2.40625, w.ex2.mdev, 1e-15);
    EXPECT_NEAR(-0.2746315745921568, w.ex2.kurt, 1e-13);
    EXPECT_NEAR(0.3514852588454419, w.ex2.skew, 1e-13);
}

TEST(RunningStats, AccumulationRestartsAndSkipsNaNExtremes)
{
    tsf_rts_basic_t b = {};
    b.mean = 99;  // leftovers of an earlier window
    // The NaN stands between two numbers, so it must neither replace the 5 nor stop the later 1
    // from becoming the minimum. It still counts as a value. The parameter record may be null for
    // accumulation.
    for (double v : {5.0, (double)NAN, 1.0}) tsf_rts_basic_acc(&b, nullptr, v);
    EXPECT_EQ(3, b.count);
    EXPECT_EQ(1, b.min);
    EXPECT_EQ(5, b.max);
    EXPECT_EQ(0, b.mean);  // zeroed by the first value, not yet completed

    // Resetting the count alone must discard the old window. A kept minimum of 1 and maximum of 5
    // would make the range 4 instead of 2, and the old NaN sum would spoil the mean.
    b.count = 0;  // the next window
    for (double v : {2.0, 4.0}) tsf_rts_basic_acc(&b, nullptr, v);
    tsf_rts_extract_calc(&b);
    EXPECT_EQ(3, b.mean);
    EXPECT_EQ(2, b.range);
    EXPECT_EQ(0, b.var);  // extract completes range and mean only
}

// With n = 1 the divisor n - 1 is 0, so uvar and what is built on it have no value, while var is a
// plain 0. The order and moment fields listed are NaN too, even the median, and a mode count of 0
// goes with the NaN mode.
TEST(RunningStats, OneValue)
{
    Window w({7});
    EXPECT_EQ(0, w.basic.range);
    EXPECT_EQ(7, w.basic.mean);
    EXPECT_EQ(0, w.basic.var);
    EXPECT_EQ(0, w.basic.stdev);
    const double nans[] = {w.basic.uvar, w.basic.ustdev, w.basic.stder, w.basic.cv, w.ex1.median, w.ex1.mode,
                           w.ex1.quart_1, w.ex2.mdev, w.ex2.hmean, w.ex2.gmean, w.ci.t, w.ci.lower, w.ci.upper};
    for (double v : nans) EXPECT_TRUE(isnan(v));
    EXPECT_EQ(0, w.ex1.mcnt);
}

// Quartiles sit at the zero-based position (n - 1) q of the sorted values, interpolated between
// neighbours. For 1 to 6 the first quartile is at 5 * 0.25 = 1.25, which gives 2 + 0.25 * (3 - 2)
// = 2.25. Windows of two and three values have a median but NaN quartiles. When every value occurs
// once, the mode is the smallest with a count of 1.
TEST(RunningStats, OrderRecord)
{
    struct Case {
        const char *what;
        std::vector<double> x;
        double median;
        std::vector<double> quartiles;  // empty: NaN
        double mode;
        int mcnt;
    } cases[] = {
        {"two values", {3, 1}, 2, {}, 1, 1},
        {"whole positions", {5, 1, 4, 2, 3}, 3, {1, 2, 3, 4, 5}, 1, 1},
        {"interpolated positions", {6, 5, 4, 3, 2, 1}, 3.5, {1, 2.25, 3.5, 4.75, 6}, 1, 1},
        {"equal runs go to the smaller value", {7, 5, 2, 5, 2}, 5, {2, 2, 5, 5, 7}, 2, 2},
        {"last-bit neighbours are one run", {1.0, nextafter(1.0, 2.0), 3.0}, 1.0, {}, 1.0, 2},
    };
    for (const Case &c : cases) {
        Window w(c.x);
        EXPECT_DOUBLE_EQ(c.median, w.ex1.median) << c.what;
        const double q[] = {w.ex1.quart_min, w.ex1.quart_1, w.ex1.quart_2, w.ex1.quart_3, w.ex1.quart_max};
        for (int i = 0; i < 5; i++) {
            if (c.quartiles.empty())
                EXPECT_TRUE(isnan(q[i])) << c.what;
            else
                EXPECT_DOUBLE_EQ(c.quartiles[i], q[i]) << c.what << " quartile " << i;
        }
        // Exact comparison matters in the last case: a tolerance of a few last bits would accept
        // either neighbour as the mode, but the run must report its smaller member, 1.0.
        EXPECT_EQ(c.mode, w.ex1.mode) << c.what;
        EXPECT_EQ(c.mcnt, w.ex1.mcnt) << c.what;
        for (size_t i = 1; i < w.buffer.size(); i++) EXPECT_LE(w.buffer[i - 1], w.buffer[i]) << c.what << " sorted";
    }
}

TEST(RunningStats, MomentRecord)
{
    // By hand: gmean is the fifth root of the product 288, hmean is 5 / 1.875, and mdev is 9.2 / 5
    // about the mean 3.7.
    Window pos({1.5, 2.0, 4.0, 8.0, 3.0});
    EXPECT_NEAR(3.103691147830719, pos.ex2.gmean, 1e-14);
    EXPECT_NEAR(2.666666666666667, pos.ex2.hmean, 1e-14);
    EXPECT_NEAR(1.84, pos.ex2.mdev, 1e-14);
    EXPECT_NEAR(2.411728670082419, pos.ex2.kurt, 1e-13);
    EXPECT_NEAR(1.5287570663210335, pos.ex2.skew, 1e-13);

    Window zero({0, 2, 4});
    EXPECT_EQ(INFINITY, zero.ex2.hmean);
    EXPECT_TRUE(isnan(zero.ex2.kurt) && isnan(zero.ex2.skew));  // three values
    EXPECT_EQ(0, zero.ex2.gmean);
    EXPECT_NEAR(4.0 / 3, zero.ex2.mdev, 1e-15);
}

TEST(RunningStats, ConfidenceInterval)
{
    Window w({10.2, 9.8, 10.5, 10.1, 9.9, 10.4, 10.0, 10.3});
    // The constructor has already filled the interval record with the default test mean. The basic
    // record does not depend on that setting, so repeating the interval step is enough. Here the
    // mean is 10.15 and stder sqrt(0.06 / 8) = 0.0866, so t = 0.15 / 0.0866 = 1.732, and
    // half_width is t_two * stder.
    w.param.test_mean = 10;
    tsf_rts_ci_calc(&w.basic, &w.ci, &w.param);
    const struct {
        const char *what;
        double got, want;
    } fields[] = {
        {"t", w.ci.t, 1.7320508075688795},
        {"t_one", w.ci.t_one, 1.8945786050900068},
        {"t_two", w.ci.t_two, 2.3646242515927847},
        {"p_one", w.ci.p_one, 0.0634351834618353},
        {"p_two", w.ci.p_two, 2 * 0.0634351834618353},
        {"half_width", w.ci.half_width, 0.20478246722841167},
        {"lower", w.ci.lower, 10.15 - 0.20478246722841167},
        {"upper", w.ci.upper, 10.15 + 0.20478246722841167},
    };
    for (const auto &f : fields) EXPECT_NEAR(f.want, f.got, 1e-12 * fabs(f.want)) << f.what;

    // Mean on the test mean: t 0, one-sided p 0.5, two-sided 1.
    double t, t1, t2, p1, p2, hw, lo, hi;
    tsf_stat_ttest_intest_int(10, 9, &t, &t1, &t2, &p1, 5.0, sqrt(10.0), 1.0, 0.95, 5.0, &p2, &hw, &lo, &hi);
    EXPECT_EQ(0, t);
    EXPECT_EQ(0.5, p1);
    EXPECT_EQ(1, p2);
}


// The running records of a window and the one-shot record of the same
// values agree: the formulas differ (sum / n against the running mean), so
// the match is to rounding, not to the bit.
TEST(RunningStats, EqualOneShotStatistics)
{
    // The first, third and last windows hold exact repeats and so reach the mode comparison below;
    // the second has none. The last spans 0.001 to 1000 to strain the rounding of the sums.
    const std::vector<std::vector<double>> windows = {
        {2.5, -1.0, 4.0, 4.0, 7.25, 0.5, 3.0, 9.0},
        {1.5, 2.0, 4.0, 8.0, 3.0},
        {10.2, 9.8, 10.5, 10.1, 9.9, 10.4, 10.0, 10.3, 10.2},
        {0.001, 1e3, 42, 42, 42, 7, 3.5, 0.25, 99, 12, 6},
    };
    for (const std::vector<double> &x : windows) {
        Window w(x);
        tsf_stat_param_t p;
        tsf_stat_set_defpar(&p);
        p.flags = TSF_STAT_ORDER | TSF_STAT_SHAPE;
        tsf_stat_basic_t *r = tsf_stat_get_basic(x.data(), (int)x.size(), &p);
        ASSERT_NE(nullptr, r);
        const struct {
            const char *what;
            double running, oneshot;
        } pairs[] = {
            {"sum", w.basic.sum, r->sum},          {"sumsq", w.basic.sumsq, r->sumsq},
            {"sumsqd", w.basic.sumsqd, r->sumsqd}, {"min", w.basic.min, r->min},
            {"max", w.basic.max, r->max},          {"range", w.basic.range, r->range},
            {"mean", w.basic.mean, r->mean},       {"var", w.basic.var, r->var},
            {"stdev", w.basic.stdev, r->stdev},    {"uvar", w.basic.uvar, r->uvar},
            {"ustdev", w.basic.ustdev, r->ustdev}, {"stder", w.basic.stder, r->stder},
            {"cv", w.basic.cv, r->cv},             {"median", w.ex1.median, r->median},
            {"quart_min", w.ex1.quart_min, r->quart_min}, {"quart_1", w.ex1.quart_1, r->quart_1},
            {"quart_2", w.ex1.quart_2, r->quart_2}, {"quart_3", w.ex1.quart_3, r->quart_3},
            {"quart_max", w.ex1.quart_max, r->quart_max}, {"mdev", w.ex2.mdev, r->mdev},
            {"hmean", w.ex2.hmean, r->hmean},      {"gmean", w.ex2.gmean, r->gmean},
            {"kurt", w.ex2.kurt, r->kurt},         {"skew", w.ex2.skew, r->skew},
        };
        // NaN is never near anything, so a one-shot NaN needs its own branch and must be matched
        // by a running NaN.
        for (const auto &f : pairs)
            if (isnan(f.oneshot))
                EXPECT_TRUE(isnan(f.running)) << f.what << ", n " << x.size();
            else
                EXPECT_NEAR(f.oneshot, f.running, 1e-11 * fmax(1, fabs(f.oneshot))) << f.what << ", n " << x.size();
        if (r->mcnt > 0) {  // exact repeats: both report the same (smallest) mode
            EXPECT_EQ(r->modes[0], w.ex1.mode);
            EXPECT_EQ(r->mcnt, w.ex1.mcnt);
        }
        tsf_stat_free_basic(r);
    }
}

// A window that closes without values: completion leaves the record alone
// and every extended record is NaN.
TEST(RunningStats, EmptyWindow)
{
    tsf_rts_param_t param;
    tsf_rts_set_defpar(&param);
    tsf_rts_basic_t b = {};
    // These three records start uninitialised, so the NaNs and the zero mcnt checked below must
    // have been written by the calls. The buffer may be null because the count is 0, and an empty
    // window returns 0 rather than an error.
    tsf_rts_ex1_t e1;
    tsf_rts_ex2_t e2;
    tsf_rts_ci_t ci;
    EXPECT_EQ(0, tsf_rts_basic_calc(&b));
    EXPECT_EQ(0, tsf_rts_extract_calc(&b));
    EXPECT_EQ(0, b.mean);  // no division by a zero count
    EXPECT_EQ(0, tsf_rts_ex1_calc(nullptr, &b, &e1, &param));
    EXPECT_EQ(0, tsf_rts_ex2_calc(nullptr, &b, &e2, &param));
    EXPECT_EQ(0, tsf_rts_ci_calc(&b, &ci, &param));
    EXPECT_TRUE(isnan(e1.median) && isnan(e1.mode) && isnan(e2.mdev) && isnan(e2.hmean) && isnan(ci.t) &&
                isnan(ci.upper));
    EXPECT_EQ(0, e1.mcnt);
}

// NaN inside a window: the extremes skip it, the sums and everything made
// from them carry it.
TEST(RunningStats, NaNValue)
{
    Window w({4, NAN, 1, 2});
    EXPECT_EQ(1, w.basic.min);
    EXPECT_EQ(4, w.basic.max);
    EXPECT_EQ(3, w.basic.range);
    // One NaN makes the sum NaN, and the mean, variance and t inherit it. The range stays a number
    // because it comes from the extremes, 4 - 1.
    EXPECT_TRUE(isnan(w.basic.sum) && isnan(w.basic.mean) && isnan(w.basic.uvar) && isnan(w.ci.t));
    EXPECT_TRUE(isnan(w.ex2.mdev) && isnan(w.ex2.hmean) && isnan(w.ex2.kurt));
}

}  // namespace
