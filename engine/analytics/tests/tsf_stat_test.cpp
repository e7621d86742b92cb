// One-shot descriptive statistics: each single-value operation against
// values computed offline, their argument and count codes, and the combined
// record with its order statistics, modes and shape moments.
#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <vector>

#include "error_test_util.h"
#include "tsf_lib.h"
#include "tsf_stat.h"

namespace {

// Mean 3.65625; reference moments from an independent statistics library.
const double kData[] = {2.5, -1.0, 4.0, 4.0, 7.25, 0.5, 3.0, 9.0};
const int kN = 8;
// All values are above zero, as the geometric and harmonic means need. The product is 288, whose
// fifth root is 3.1037; the reciprocals add up to 1.875, and 5 / 1.875 gives 2.6667.
const double kPos[] = {1.5, 2.0, 4.0, 8.0, 3.0};

using SingleOp = int (*)(const double *, int, double *);

TEST(Statistics, SingleValues)
{
    // The rows pin down the divisors. The squared deviations of kData add up to 75.1171875: var
    // divides by n = 8 and gives 9.3896, uvar divides by n - 1 = 7 and gives 10.7310, and sterr is
    // sqrt(10.7310 / 8) = 1.1582. kurt and skew carry the small-sample adjustment, and kurt is
    // relative to the normal distribution, so plain moment ratios would not match.
    struct Case {
        const char *what;
        SingleOp op;
        const double *x;
        int n;
        double want;
    } cases[] = {
        {"max", tsf_stat_max, kData, kN, 9.0},
        {"min", tsf_stat_min, kData, kN, -1.0},
        {"rng", tsf_stat_rng, kData, kN, 10.0},
        {"sum", tsf_stat_sum, kData, kN, 29.25},
        {"sumsq", tsf_stat_sumsq, kData, kN, 182.0625},
        {"sumsqd", tsf_stat_sumsqd, kData, kN, 75.1171875},
        {"avg", tsf_stat_avg, kData, kN, 3.65625},
        {"mean", tsf_stat_mean, kData, kN, 3.65625},
        {"var", tsf_stat_var, kData, kN, 9.3896484375},
        {"stdev", tsf_stat_stdev, kData, kN, sqrt(9.3896484375)},
        {"uvar", tsf_stat_uvar, kData, kN, 10.731026785714286},
        {"ustdev", tsf_stat_ustdev, kData, kN, sqrt(10.731026785714286)},
        {"sterr", tsf_stat_sterr, kData, kN, 1.1581788930101797},
        {"mdev", tsf_stat_mdev, kData, kN, 2.40625},
        {"kurt", tsf_stat_kurt, kData, kN, -0.2746315745921568},
        {"skew", tsf_stat_skew, kData, kN, 0.3514852588454419},
        {"gmean", tsf_stat_gmean, kPos, 5, 3.103691147830719},
        {"hmean", tsf_stat_hmean, kPos, 5, 2.666666666666667},
        {"var of one value", tsf_stat_var, kData, 1, 0},
    };
    for (const Case &c : cases) {
        // Starting from NaN makes an operation fail that returns 0 without storing a result, since
        // no comparison with NaN holds.
        double out = NAN;
        ASSERT_EQ(0, c.op(c.x, c.n, &out)) << c.what;
        EXPECT_NEAR(c.want, out, 1e-13 * fmax(1, fabs(c.want))) << c.what;
    }
    // tsf_stat_sumpr takes two arrays and so does not fit SingleOp. The sum of products is 2.5 * 1
    // - 1 * 2 + 4 * 3 = 12.5.
    double out;
    const double y[] = {1, 2, 3};
    ASSERT_EQ(0, tsf_stat_sumpr(kData, y, 3, &out));
    EXPECT_EQ(2.5 - 2 + 12, out);
}

// max and min replace their pick only with a strictly greater (smaller)
// value, so a NaN counts only when it comes first; the unguarded harmonic
// mean of a set with 0 is 0.
TEST(Statistics, NaNAndZeroValues)
{
    const double a[] = {3, NAN, 5}, b[] = {NAN, 3}, z[] = {1, 0};
    double out;
    ASSERT_EQ(0, tsf_stat_max(a, 3, &out));
    EXPECT_EQ(5, out);
    ASSERT_EQ(0, tsf_stat_max(b, 2, &out));
    EXPECT_TRUE(isnan(out));
    ASSERT_EQ(0, tsf_stat_min(a, 3, &out));
    EXPECT_EQ(3, out);
    // 1/0 is infinity in IEEE arithmetic, so the result is 2 / infinity = 0. The combined record
    // reports infinity for the same two values.
    ASSERT_EQ(0, tsf_stat_hmean(z, 2, &out));
    EXPECT_EQ(0, out);
}

TEST(Statistics, ArgumentAndCountCodes)
{
    struct Case {
        const char *what;
        SingleOp op;
        // The refused count is 0 for sums, extremes and means, 1 where n - 1 divides, and 3 for
        // kurt and skew. The code is not uniform, and differs even between kurt and skew, so each
        // row states its own.
        int few_n;     // a count that is too small
        int few_code;  // and its code
    } cases[] = {
        {"max", tsf_stat_max, 0, TSF_ERR_STAT_DATA},     {"min", tsf_stat_min, 0, TSF_ERR_STAT_DATA},
        {"rng", tsf_stat_rng, 0, TSF_ERR_STAT_DATA},     {"sum", tsf_stat_sum, 0, TSF_ERR_STAT_DATA},
        {"sumsq", tsf_stat_sumsq, 0, TSF_ERR_STAT_DATA}, {"sumsqd", tsf_stat_sumsqd, 0, TSF_ERR_STAT_DATA},
        {"avg", tsf_stat_avg, 0, TSF_ERR_STAT_DATA},     {"mean", tsf_stat_mean, 0, TSF_ERR_STAT_ARG},
        {"gmean", tsf_stat_gmean, 0, TSF_ERR_STAT_ARG},  {"hmean", tsf_stat_hmean, 0, TSF_ERR_STAT_ARG},
        {"mdev", tsf_stat_mdev, 0, TSF_ERR_STAT_ARG},    {"var", tsf_stat_var, 0, TSF_ERR_STAT_ARG},
        {"stdev", tsf_stat_stdev, 0, TSF_ERR_STAT_ARG},  {"uvar", tsf_stat_uvar, 1, TSF_ERR_STAT_ARG},
        {"ustdev", tsf_stat_ustdev, 1, TSF_ERR_STAT_ARG}, {"sterr", tsf_stat_sterr, 1, TSF_ERR_STAT_ARG},
        {"kurt", tsf_stat_kurt, 3, TSF_ERR_STAT_DATA},   {"skew", tsf_stat_skew, 3, TSF_ERR_STAT_ARG},
    };
    for (const Case &c : cases) {
        // 42 stands for the caller's old value. It is checked once after the three refused calls,
        // so a write by the first or the last of them shows up.
        double out = 42;
        EXPECT_EQ(-1, c.op(nullptr, kN, &out)) << c.what;
        EXPECT_EQ(TSF_ERR_STAT_ARG, last_code()) << c.what;
        EXPECT_EQ(-1, c.op(kData, kN, nullptr)) << c.what;
        EXPECT_EQ(TSF_ERR_STAT_ARG, last_code()) << c.what;
        EXPECT_EQ(-1, c.op(kData, c.few_n, &out)) << c.what;
        EXPECT_EQ(c.few_code, last_code()) << c.what;
        EXPECT_EQ(42, out) << c.what << " wrote on failure";
    }
    double out;
    EXPECT_EQ(-1, tsf_stat_sumpr(kData, nullptr, 3, &out));
    EXPECT_EQ(TSF_ERR_STAT_ARG, last_code());
    EXPECT_EQ(-1, tsf_stat_sumpr(kData, kData, 0, &out));
    EXPECT_EQ(TSF_ERR_STAT_DATA, last_code());
}

// A record owned by one test.
struct Basic {
    // Null when the record was refused, so a test asserts it before reading a field or calling
    // Modes().
    tsf_stat_basic_t *r;
    Basic(const std::vector<double> &x, uint32_t flags, int limit = 10)
    {
        tsf_stat_param_t p;
        tsf_stat_set_defpar(&p);
        p.flags = flags;
        p.mode_limit = limit;
        r = tsf_stat_get_basic(x.data(), (int)x.size(), &p);
    }
    // This also runs after a failed assertion on a null r, so tsf_stat_free_basic has to accept
    // null.
    ~Basic() { tsf_stat_free_basic(r); }
    // Copies the modes_stored entries; modes_found can be larger when the limit cut the list.
    std::vector<double> Modes() const { return std::vector<double>(r->modes, r->modes + r->modes_stored); }
};

TEST(BasicRecord, AllFieldsOfOneSet)
{
    Basic b(std::vector<double>(kData, kData + kN), TSF_STAT_ORDER | TSF_STAT_SHAPE);
    ASSERT_NE(nullptr, b.r);
    const tsf_stat_basic_t &r = *b.r;
    EXPECT_EQ(8, r.count);
    EXPECT_EQ(7, r.df);
    // cv divides the unbiased deviation by the mean, 3.2758 / 3.65625 = 0.896. Quartile positions
    // count from 1: 1 + 7 * 0.25 = 2.75 puts quart_1 at 0.75 of the way from 0.5 to 2.5, which is
    // 2.
    const struct {
        const char *what;
        double got, want;
    } fields[] = {
        {"mean", r.mean, 3.65625},         {"max", r.max, 9},
        {"min", r.min, -1},                {"sum", r.sum, 29.25},
        {"range", r.range, 10},            {"median", r.median, 3.5},
        {"sumsq", r.sumsq, 182.0625},      {"sumsqd", r.sumsqd, 75.1171875},
        {"var", r.var, 9.3896484375},      {"uvar", r.uvar, 10.731026785714286},
        {"stder", r.stder, 1.1581788930101797}, {"cv", r.cv, sqrt(10.731026785714286) / 3.65625},
        {"mdev", r.mdev, 2.40625},         {"kurt", r.kurt, -0.2746315745921568},
        {"skew", r.skew, 0.3514852588454419},
        // sorted: -1 0.5 2.5 3 4 4 7.25 9; positions 2.75 and 6.25
        {"quart_min", r.quart_min, -1},    {"quart_1", r.quart_1, 0.5 + 0.75 * 2.0},
        {"quart_2", r.quart_2, 3.5},       {"quart_3", r.quart_3, 4 + 0.25 * 3.25},
        {"quart_max", r.quart_max, 9},
    };
    for (const auto &f : fields) EXPECT_NEAR(f.want, f.got, 1e-13 * fmax(1, fabs(f.want))) << f.what;
    EXPECT_TRUE(isnan(r.gmean));  // a negative value
    EXPECT_EQ(std::vector<double>({4}), b.Modes());
    EXPECT_EQ(1, r.modes_found);
    EXPECT_EQ(2, r.mcnt);
}

TEST(BasicRecord, OrderStatisticsAndModes)
{
    struct Case {
        const char *what;
        std::vector<double> x;
        int limit;
        double median;
        // For {1, 1, 2, 2, 3, 3} the positions 1 + 5 * 0.25 = 2.25 and 1 + 5 * 0.75 = 4.75 give
        // 1.25 and 2.75. Three values get a median but no quartiles.
        std::vector<double> quartiles;  // empty: all NaN
        std::vector<double> modes;
        // found counts the distinct values that share the highest frequency, and mcnt is that
        // frequency. Both are 0 when nothing repeats. In {7, 7, 7, 1, 1, 9} the pair of 1s is no
        // mode because the run of 7s is longer.
        int found, mcnt;
    } cases[] = {
        {"two modes, interpolated quartiles", {3, 1, 2, 4, 3, 2}, 10, 2.5, {1, 2, 2.5, 3, 4}, {2, 3}, 2, 2},
        {"no repeats", {1, 2, 3}, 10, 2, {}, {}, 0, 0},
        {"whole quartile positions", {5, 4, 3, 2, 1}, 10, 3, {1, 2, 3, 4, 5}, {}, 0, 0},
        {"limit 0 means 10", {1, 1, 2, 2, 3, 3}, 0, 2, {1, 1.25, 2, 2.75, 3}, {1, 2, 3}, 3, 2},
        {"limit caps the list, not the count", {1, 1, 2, 2, 3, 3}, 2, 2, {1, 1.25, 2, 2.75, 3}, {1, 2}, 3, 2},
        {"longest run wins", {7, 7, 7, 1, 1, 9}, 10, 7, {1, 2.5, 7, 7, 9}, {7}, 1, 3},
    };
    for (const Case &c : cases) {
        Basic b(c.x, TSF_STAT_ORDER, c.limit);
        ASSERT_NE(nullptr, b.r) << c.what;
        EXPECT_EQ(c.median, b.r->median) << c.what;
        const double q[] = {b.r->quart_min, b.r->quart_1, b.r->quart_2, b.r->quart_3, b.r->quart_max};
        for (int i = 0; i < 5; i++) {
            if (c.quartiles.empty())
                EXPECT_TRUE(isnan(q[i])) << c.what << " quartile " << i;
            else
                EXPECT_DOUBLE_EQ(c.quartiles[i], q[i]) << c.what << " quartile " << i;
        }
        EXPECT_EQ(c.modes, b.Modes()) << c.what;
        EXPECT_EQ(c.found, b.r->modes_found) << c.what;
        EXPECT_EQ(c.mcnt, b.r->mcnt) << c.what;
    }
    // The caller's values are not reordered.
    std::vector<double> x = {3, 1, 2};
    // Basic passes x.data() straight on, so sorting in place would turn x into {1, 2, 3}.
    Basic b(x, TSF_STAT_ORDER);
    EXPECT_EQ(std::vector<double>({3, 1, 2}), x);
}

TEST(BasicRecord, LimitsAndGuards)
{
    std::vector<double> many;
    // Each number from 0 to 1499 occurs twice, so all 1500 are modes. The request for 5000 is cut
    // to 1000 stored entries while modes_found still reports 1500.
    for (int i = 0; i < 1500; i++) many.insert(many.end(), {(double)i, (double)i});
    Basic capped(many, TSF_STAT_ORDER, 5000);
    ASSERT_NE(nullptr, capped.r);
    EXPECT_EQ(1000, capped.r->modes_stored);
    EXPECT_EQ(1500, capped.r->modes_found);
    EXPECT_TRUE(isnan(capped.r->modes[999]) == false);

    // Without flags: no modes array and NaN order and shape statistics.
    Basic plain({1, 0}, 0);
    ASSERT_NE(nullptr, plain.r);
    EXPECT_EQ(nullptr, plain.r->modes);
    EXPECT_TRUE(isnan(plain.r->median) && isnan(plain.r->kurt) && isnan(plain.r->skew));
    EXPECT_EQ(INFINITY, plain.r->hmean);  // guarded: the reciprocal sum itself

    // The reciprocal sum starts at 1/x_1 and takes each later value once.
    Basic positive({1.5, 2.0, 4.0, 8.0, 3.0}, 0);
    ASSERT_NE(nullptr, positive.r);
    EXPECT_NEAR(2.666666666666667, positive.r->hmean, 1e-14);
    // Counting the first value twice would give 1 / (0.25 + 0.25) = 2 here instead of 4.
    Basic single({4}, 0);
    ASSERT_NE(nullptr, single.r);
    EXPECT_EQ(4, single.r->hmean);

    Basic one({4}, 0);
    ASSERT_NE(nullptr, one.r);
    // With one value the divisor n - 1 is 0. The fields that depend on it become NaN and the
    // record is still returned, whereas tsf_stat_uvar refuses the same count.
    EXPECT_EQ(0, one.r->var);
    EXPECT_TRUE(isnan(one.r->uvar) && isnan(one.r->ustdev) && isnan(one.r->stder) && isnan(one.r->cv));

    // A NaN makes both extremes NaN, also when numbers follow it.
    for (const std::vector<double> &x : {std::vector<double>{1, NAN, 3}, std::vector<double>{NAN, 1}, std::vector<double>{1, NAN}}) {
        Basic with_nan(x, 0);
        ASSERT_NE(nullptr, with_nan.r);
        EXPECT_TRUE(isnan(with_nan.r->max) && isnan(with_nan.r->min));
    }

    tsf_stat_param_t shape = {TSF_STAT_SHAPE, 10, 0.95, 0};
    const double three[] = {1, 2, 3};
    // The shape statistics need four values, and the whole record is refused rather than returned
    // with NaN in kurt and skew.
    EXPECT_EQ(nullptr, tsf_stat_get_basic(three, 3, &shape));
    EXPECT_EQ(TSF_ERR_STAT_DATA, last_code());
    EXPECT_EQ(nullptr, tsf_stat_get_basic(nullptr, 3, nullptr));
    EXPECT_EQ(TSF_ERR_STAT_ARG, last_code());
    EXPECT_EQ(nullptr, tsf_stat_get_basic(three, 0, nullptr));
    EXPECT_EQ(TSF_ERR_STAT_DATA, last_code());
    tsf_stat_free_basic(nullptr);
}

}  // namespace
