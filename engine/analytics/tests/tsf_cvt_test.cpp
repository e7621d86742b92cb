// Series conversions: standardising in both precisions with its refusals,
// its inverse, and lagged (log) differences with theirs.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "tsf_cvt.h"
#include "tsf_series_expect.h"

namespace {

using Vec = std::vector<double>;

// Each case runs through the double conversion, the single one where its level allows, and back
// through the restore with the mean and deviation just returned.
TEST(Standardise, Results)
{
    // The deviation divides by n, not n - 1: for 1 2 3 the squared distances sum to 2, the
    // deviation is sqrt(2/3) = 0.8165, and (3 - 2) / 0.8165 = 1.2247.
    const double r = 1.2247448713915890;  // sqrt(3/2)
    struct Case {
        const char *what;
        Vec x, out;
        double mean, dev;
    } cases[] = {
        {"1 2 3", {1, 2, 3}, {-r, 0, r}, 2, sqrt(2.0 / 3)},
        {"two values", {-4, 6}, {-1, 1}, 1, 5},
        // A small spread on a large level: sum x^2 / n - m^2 would lose it.
        {"1e8 + 1 2 3", {1e8 + 1, 1e8 + 2, 1e8 + 3}, {-r, 0, r}, 1e8 + 2, sqrt(2.0 / 3)},
    };
    for (const Case &c : cases) {
        Vec out(c.x.size());
        double mean = 0, dev = 0;
        ASSERT_EQ(0, tsf_cvt_std(c.x.data(), (int)c.x.size(), out.data(), &mean, &dev)) << c.what;
        ExpectSeries(c.out, out, 1e-12, c.what);
        EXPECT_DOUBLE_EQ(c.mean, mean) << c.what;
        EXPECT_NEAR(c.dev, dev, 1e-12) << c.what;

        std::vector<float> xf(c.x.begin(), c.x.end()), outf(c.x.size());
        float meanf = 0, devf = 0;
        // Near 1e8 adjacent floats are 8 apart, so 1e8 + 1, + 2 and + 3 would all round to 1e8 and
        // leave no variance.
        if (c.x[0] < 1e7) {  // floats cannot hold the large level's spread
            ASSERT_EQ(0, tsf_cvt_stdfl(xf.data(), (int)xf.size(), outf.data(), &meanf, &devf)) << c.what;
            ExpectSeries(c.out, Vec(outf.begin(), outf.end()), 1e-6, c.what);
            EXPECT_FLOAT_EQ((float)c.mean, meanf) << c.what;
            EXPECT_FLOAT_EQ((float)c.dev, devf) << c.what;
        }

        Vec back(c.x.size());
        ASSERT_EQ(0, tsf_cvt_std_restore(out.data(), (int)out.size(), back.data(), mean, dev));
        // Wider than the tolerances above, because doubles near 1e8 are already about 1.5e-8
        // apart.
        ExpectSeries(c.x, back, 1e-6, c.what);
    }

    // In place, and without the mean and deviation pointers.
    Vec x = {1, 2, 3};
    // Sharing one buffer works only if mean and deviation are complete before the first value is
    // overwritten.
    ASSERT_EQ(0, tsf_cvt_std(x.data(), 3, x.data(), nullptr, nullptr));
    ExpectSeries({-r, 0, r}, x, 1e-12, "in place");
}

TEST(Standardise, Refusals)
{
    const double inf = INFINITY;
    struct Case {
        const char *what;
        Vec x;
        // The count is separate from the vector, so 0 and -1 can be passed with a buffer that does
        // hold values.
        int n, code;
    } cases[] = {
        {"no values", {1, 2}, 0, TSF_CVT_ARG},
        {"negative count", {1, 2}, -1, TSF_CVT_ARG},
        {"constant", {4, 4, 4}, 3, TSF_CVT_NOVAR},
        {"one value", {4}, 1, TSF_CVT_NOVAR},
        {"infinite value", {1, inf, 3}, 3, TSF_CVT_INFINITE},
        {"squares overflow", {1e200, 1e200, 0}, 3, TSF_CVT_INFINITE},
        {"NaN", {1, NAN, 3}, 3, TSF_CVT_NAN},
    };
    for (const Case &c : cases) {
        // The 7s are markers: a refusal must leave the series, the mean and the deviation as the
        // caller had them.
        Vec out(c.x.size(), 7);
        double mean = 7, dev = 7;
        EXPECT_EQ(c.code, tsf_cvt_std(c.x.data(), c.n, out.data(), &mean, &dev)) << c.what;
        EXPECT_EQ(Vec(c.x.size(), 7), out) << c.what;
        EXPECT_EQ(7, mean);
        EXPECT_EQ(7, dev);
    }
    double out[3];
    const double x[3] = {1, 2, 3};
    EXPECT_EQ(TSF_CVT_ARG, tsf_cvt_std(nullptr, 3, out, nullptr, nullptr));
    EXPECT_EQ(TSF_CVT_ARG, tsf_cvt_std(x, 3, nullptr, nullptr, nullptr));
    EXPECT_EQ(TSF_CVT_ARG, tsf_cvt_stdfl(nullptr, 3, nullptr, nullptr, nullptr));
    const float cf[3] = {2, 2, 2};
    float outf[3] = {7, 7, 7};
    EXPECT_EQ(TSF_CVT_NOVAR, tsf_cvt_stdfl(cf, 3, outf, nullptr, nullptr));
    EXPECT_EQ(7, outf[0]);
    // Mean 0 and deviation 1 are ordinary values, so the count of 0 is what gets refused here.
    EXPECT_EQ(TSF_CVT_ARG, tsf_cvt_std_restore(x, 0, out, 0, 1));
    EXPECT_EQ(TSF_CVT_ARG, tsf_cvt_std_restore(nullptr, 3, out, 0, 1));
}

TEST(LagDifference, ForwardAndRestore)
{
    const double l2 = log(2.0);
    struct Case {
        const char *what;
        Vec src;
        int log, lag;
        // The first lag entries of diff have no predecessor and are NaN; head carries the source
        // values that restoring needs there. With lag 2, head {1, 2} and differences 3, 5, 7 give
        // 3 + 1 = 4, 5 + 2 = 7, 7 + 4 = 11.
        Vec diff, head;
    } cases[] = {
        {"lag 1", {1, 2, 4}, 0, 1, {NAN, 1, 2}, {1}},
        {"lag 1 of logs", {1, 2, 4}, 1, 1, {NAN, l2, l2}, {1}},
        {"lag 2", {1, 2, 4, 7, 11}, 0, 2, {NAN, NAN, 3, 5, 7}, {1, 2}},
        {"lag 2 of logs", {1, 2, 4, 8, 16}, 1, 2, {NAN, NAN, 2 * l2, 2 * l2, 2 * l2}, {1, 2}},
        {"lag 0 copies", {1, 2, 4}, 0, 0, {1, 2, 4}, {}},
        {"lag -1 takes logs", {1, 2, 4}, 1, -1, {0, l2, 2 * l2}, {}},
        // More lag than values: all NaN, and nothing written past n.
        {"lag beyond n", {1, 2}, 0, 5, {NAN, NAN}, {1, 2, 9, 9, 9}},
    };
    for (const Case &c : cases) {
        const int n = (int)c.src.size();
        // One element more than n, holding 99, shows a write past the end, which matters most when
        // the lag exceeds n.
        Vec diff(n + 1, 99);
        ASSERT_EQ(0, tsf_cvt_logdiff(c.src.data(), n, c.log, c.lag, diff.data())) << c.what;
        EXPECT_EQ(99, diff[n]) << c.what;
        diff.pop_back();
        ExpectSeries(c.diff, diff, 1e-15, c.what);

        Vec back(n + 1, 99);
        ASSERT_EQ(0, tsf_cvt_logdiff_restore(diff.data(), n, c.log, c.lag, c.head.data(), back.data())) << c.what;
        EXPECT_EQ(99, back[n]) << c.what;
        back.pop_back();
        ExpectSeries(c.src, back, 1e-12, c.what);

        // Either direction may work in place.
        Vec inplace = c.src;
        // In place, a difference must not read a predecessor already replaced: going upward over 1
        // 2 4, the last entry would become 4 - 1 = 3 instead of 2.
        ASSERT_EQ(0, tsf_cvt_logdiff(inplace.data(), n, c.log, c.lag, inplace.data()));
        ExpectSeries(c.diff, inplace, 1e-15, c.what);
        // Restoring needs the opposite: each sum uses the value already restored lag places
        // earlier.
        ASSERT_EQ(0, tsf_cvt_logdiff_restore(inplace.data(), n, c.log, c.lag, c.head.data(), inplace.data()));
        ExpectSeries(c.src, inplace, 1e-12, c.what);
    }
    double out[2];
    const double x[2] = {1, 2};
    EXPECT_EQ(TSF_CVT_ARG, tsf_cvt_logdiff(nullptr, 2, 0, 1, out));
    EXPECT_EQ(TSF_CVT_ARG, tsf_cvt_logdiff(x, 0, 0, 1, out));
    // A lag of 1 cannot be undone without a head, while lag 0 needs none and accepts null.
    EXPECT_EQ(TSF_CVT_ARG, tsf_cvt_logdiff_restore(x, 2, 0, 1, nullptr, out));
    EXPECT_EQ(0, tsf_cvt_logdiff_restore(x, 2, 0, 0, nullptr, out));
}

}  // namespace
