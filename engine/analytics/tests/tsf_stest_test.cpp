// Hypothesis tests, correlation and autocorrelation against values
// computed offline (the test statistics by an independent statistics
// library, the distribution values to 40 digits), with the argument codes
// and the degenerate cases of each.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "error_test_util.h"
#include "tsf_lib.h"
#include "tsf_matx.h"
#include "tsf_stat.h"

namespace {

const std::vector<double> kX = {5.1, 4.9, 6.2, 5.8, 6.0, 5.5, 5.3, 4.7};
const std::vector<double> kY = {4.8, 5.2, 5.0, 4.6, 5.9, 5.1, 4.4, 4.9};
const std::vector<double> kZ = {6.3, 7.1, 5.9, 6.8, 7.4, 6.6};

struct Field {
    const char *what;
    double got, want;
};

void ExpectFields(const std::vector<Field> &fields, const char *where)
{
    // The tolerance is relative, so a p near 5e-4 must agree to about 5e-16. The floor of 1e-300
    // only keeps it above 0 when the wanted value is 0, which then has to match practically
    // exactly.
    for (const Field &f : fields)
        EXPECT_NEAR(f.want, f.got, 1e-12 * fmax(1e-300, fabs(f.want))) << where << ": " << f.what;
}

TEST(StatTests, FTest)
{
    double level;
    tsf_stat_set_ftest_defpar(&level);
    EXPECT_EQ(0.05, level);
    tsf_stat_ftest_t r;
    tsf_stat_clear_ftest(&r);
    // F is the first variance over the second, 0.285536 / 0.293667 = 0.9723, in argument order and
    // not larger over smaller. The critical value 0.2518 is 1 / 3.9715, the reciprocal of the one
    // the swapped samples give.
    ASSERT_EQ(0, tsf_stat_ftest(kX.data(), 8, kZ.data(), 6, &level, &r));
    ExpectFields({{"F", r.f, 0.97231230744287378},
                  {"p", r.p, 0.46833896093581447},
                  {"critical (vx < vy: upper 95%)", r.crit, 0.25179256473579127}},
                 "F test");
    EXPECT_EQ(8, r.nx);
    EXPECT_EQ(5, r.dfy);

    // Samples swapped (vx > vy): the distribution still takes (dfx, dfy)
    // in that order at min(F, 1/F), and the critical value is the upper
    // point at the level itself.
    tsf_stat_clear_ftest(&r);
    ASSERT_EQ(0, tsf_stat_ftest(kZ.data(), 6, kX.data(), 8, &level, &r));
    ExpectFields({{"F", r.f, 1.0284761309151553},
                  {"p", r.p, 0.50575112921222579},
                  {"critical (vx > vy: upper 5%)", r.crit, 3.9715231506113434}},
                 "F test swapped");
    EXPECT_EQ(5, r.dfx);
    EXPECT_EQ(7, r.dfy);

    EXPECT_EQ(-1, tsf_stat_ftest(kX.data(), 1, kZ.data(), 6, &level, &r));
    EXPECT_EQ(TSF_ERR_STAT_ARG, last_code());
    EXPECT_EQ(-1, tsf_stat_ftest(kX.data(), 8, kZ.data(), 6, nullptr, &r));
    EXPECT_EQ(TSF_ERR_STAT_ARG, last_code());
}

TEST(StatTests, TwoSampleTTests)
{
    tsf_stat_ttest_param_t p;
    tsf_stat_set_ttest_defpar(&p);
    tsf_stat_ttest_t r;

    p.type = TSF_TTEST_POOLED;
    // Clearing sets the result fields to NaN, and each test type leaves alone what it does not
    // compute. The NaN checks on corr and pvar rest on this, so the record is cleared again before
    // every change of type.
    tsf_stat_clear_ttest(&r);
    // The pooled variance is the squared deviations of both samples over 8 + 6 - 2 degrees of
    // freedom, (1.99875 + 1.46833) / 12 = 0.28892. t is -1.24583 / sqrt(0.28892 * (1/8 + 1/6)) =
    // -4.2917. It keeps its sign, while p one is the tail beyond |t| and the critical values are
    // positive.
    ASSERT_EQ(0, tsf_stat_ttest(kX.data(), 8, kZ.data(), 6, &p, &r));
    EXPECT_EQ(12, r.df);
    ExpectFields({{"t", r.t, -4.2916572525848196},
                  {"pooled variance", r.pvar, 0.28892361111111126},
                  {"p one", r.p_one, 5.23605618116244e-4},
                  {"p two", r.p_two, 2 * 5.23605618116244e-4},
                  {"t one", r.t_one, 1.78228755564932},
                  {"t two", r.t_two, 2.1788128296672288}},
                 "pooled");
    EXPECT_TRUE(isnan(r.corr));

    p.type = TSF_TTEST_SEPARATE;
    tsf_stat_clear_ttest(&r);
    // The standard error is now sqrt(0.28554 / 8 + 0.29367 / 6) = 0.29092, without a common
    // variance, so pvar stays NaN.
    ASSERT_EQ(0, tsf_stat_ttest(kX.data(), 8, kZ.data(), 6, &p, &r));
    EXPECT_EQ(12, r.df);  // pooled degrees of freedom
    ExpectFields({{"t", r.t, -4.282341848855161}, {"p one", r.p_one, 5.322970087720098e-4}}, "separate");
    EXPECT_TRUE(isnan(r.pvar));

    p.type = TSF_TTEST_PAIRED;
    tsf_stat_clear_ttest(&r);
    // Pairing tests the eight differences: mean 0.45, standard error 0.20959, t = 2.1470 with 8 -
    // 1 degrees of freedom.
    ASSERT_EQ(0, tsf_stat_ttest(kX.data(), 8, kY.data(), 8, &p, &r));
    EXPECT_EQ(7, r.df);
    ExpectFields({{"t", r.t, 2.14703425626164},
                  {"p one", r.p_one, 0.034457381293282813},
                  {"correlation", r.corr, 0.2862619451265524}},
                 "paired");

    // Paired needs equal sizes; the unpaired types do not.
    EXPECT_EQ(-1, tsf_stat_ttest(kX.data(), 5, kZ.data(), 6, &p, &r));
    EXPECT_EQ(TSF_ERR_STAT_COUNT, last_code());
    // p still holds the paired type. The sizes 8 and 1 differ too, yet the code is
    // TSF_ERR_STAT_ARG: a sample too small for a variance is reported ahead of unequal sizes.
    EXPECT_EQ(-1, tsf_stat_ttest(kX.data(), 8, kZ.data(), 1, &p, &r));
    EXPECT_EQ(TSF_ERR_STAT_ARG, last_code());
    EXPECT_EQ(-1, tsf_stat_ttest(kX.data(), 8, kZ.data(), 6, nullptr, &r));
    EXPECT_EQ(TSF_ERR_STAT_ARG, last_code());
}

TEST(StatTests, TTestDegenerateCases)
{
    tsf_stat_ttest_param_t p;
    tsf_stat_set_ttest_defpar(&p);
    tsf_stat_ttest_t pooled, separate;
    const std::vector<double> a = {1, 2, 3, 4}, b = {3, 4, 5, 6};
    p.type = TSF_TTEST_POOLED;
    tsf_stat_clear_ttest(&pooled);
    ASSERT_EQ(0, tsf_stat_ttest(a.data(), 4, b.data(), 4, &p, &pooled));
    p.type = TSF_TTEST_SEPARATE;
    tsf_stat_clear_ttest(&separate);
    ASSERT_EQ(0, tsf_stat_ttest(a.data(), 4, b.data(), 4, &p, &separate));
    // With equal sizes the pooled variance is the average of the two, so both types divide by the
    // same standard error: sqrt(5/3 * 2/4) = 0.9129, and t = -2 / 0.9129 = -2.19.
    EXPECT_DOUBLE_EQ(pooled.t, separate.t);
    EXPECT_EQ(pooled.df, separate.df);

    // x against x + 1: a constant difference has no standard error.
    std::vector<double> shifted;
    for (double v : kX) shifted.push_back(v + 1);
    p.type = TSF_TTEST_PAIRED;
    tsf_stat_ttest_t r;
    tsf_stat_clear_ttest(&r);
    ASSERT_EQ(0, tsf_stat_ttest(kX.data(), 8, shifted.data(), 8, &p, &r));
    // A mean difference of -1 over a standard error of 0 gives a signed infinity and return value
    // 0, not an error. A shift leaves the deviations unchanged, hence the correlation of 1.
    EXPECT_EQ(-INFINITY, r.t);
    EXPECT_NEAR(1, r.corr, 1e-12);
}

TEST(StatTests, OneSampleTests)
{
    tsf_stat_ttest_param_t tp;
    tsf_stat_set_ttest_defpar(&tp);
    tsf_stat_ttest_t t;
    tsf_stat_clear_ttest(&t);
    EXPECT_EQ(-1, tsf_stat_ttest1(kX.data(), 8, &tp, &t));  // no test mean by default
    EXPECT_EQ(TSF_ERR_STAT_MEAN, last_code());
    tp.test_mean = 5;
    // t is (5.4375 - 5) / sqrt(0.285536 / 8) = 2.3158. Unlike the two-sample call, this one
    // computes no critical values, so t_one and t_two stay NaN.
    ASSERT_EQ(0, tsf_stat_ttest1(kX.data(), 8, &tp, &t));
    ExpectFields({{"t", t.t, 2.3157561840984124},
                  {"p one", t.p_one, 0.026864629686608181},
                  {"variance", t.var_x, 0.2855357142857185},
                  {"standard error", t.se, 0.18892317032517428}},
                 "t1");
    EXPECT_EQ(8, t.nx);
    EXPECT_TRUE(isnan(t.t_one) && isnan(t.t_two) && isnan(t.mean_y));

    tsf_stat_ztest_param_t zp;
    tsf_stat_set_ztest_defpar(&zp);
    tsf_stat_ztest_t z;
    tsf_stat_clear_ztest(&z);
    EXPECT_EQ(-1, tsf_stat_ztest1(kX.data(), 8, &zp, &z));
    EXPECT_EQ(TSF_ERR_STAT_MEAN, last_code());
    zp.mean = 5.2;
    // With sd left at its default the sample deviation is used, and z = 0.2375 / 0.18892 = 1.2571.
    // A given sd of 0.5 replaces it: the standard error becomes 0.5 / sqrt(8) = 0.17678 and z
    // becomes 1.3435.
    ASSERT_EQ(0, tsf_stat_ztest1(kX.data(), 8, &zp, &z));
    ExpectFields({{"z", z.z, 1.2571247856534229}, {"upper p", z.p_upper, 0.10435422669117579}}, "z, sample deviation");
    zp.sd = 0.5;
    ASSERT_EQ(0, tsf_stat_ztest1(kX.data(), 8, &zp, &z));
    ExpectFields({{"z", z.z, 1.3435028842544394},
                  {"upper p", z.p_upper, 0.08955459636336117},
                  {"two-sided p", z.p_two, 0.17910919272672234}},
                 "z, known deviation");
    zp.mean = 5.4375;  // the sample mean
    ASSERT_EQ(0, tsf_stat_ztest1(kX.data(), 8, &zp, &z));
    EXPECT_EQ(0.5, z.p_upper);
    EXPECT_EQ(1, z.p_two);
    EXPECT_EQ(-1, tsf_stat_ztest1(kX.data(), 1, &zp, &z));
    EXPECT_EQ(TSF_ERR_STAT_ARG, last_code());
}

TEST(StatTests, ChiSquare)
{
    tsf_stat_cstest_t r;
    const double obs[] = {18, 22, 30, 30}, prob[] = {0.1, 0.2, 0.3, 0.4};
    tsf_stat_clear_cstest(&r);
    // Without probabilities each class expects 100 / 4 = 25, and chi = (49 + 9 + 25 + 25) / 25 =
    // 4.32. With them the expected counts are 10, 20, 30 and 40, and chi = 6.4 + 0.2 + 0 + 2.5 =
    // 9.1. p is the upper tail at classes - 1 degrees of freedom.
    ASSERT_EQ(0, tsf_stat_cstest(obs, 4, nullptr, 0, nullptr, &r));
    EXPECT_EQ(3, r.df);
    ExpectFields({{"chi", r.chi, 4.32}, {"p", r.p, 0.22891886433610496}}, "equal classes");
    ASSERT_EQ(0, tsf_stat_cstest(obs, 4, prob, 4, nullptr, &r));
    ExpectFields({{"chi", r.chi, 9.1}, {"p", r.p, 0.027990457932157081}}, "given classes");
    const double even[] = {10, 10};
    ASSERT_EQ(0, tsf_stat_cstest(even, 2, nullptr, 0, nullptr, &r));
    EXPECT_EQ(0, r.chi);
    EXPECT_EQ(1, r.df);
    EXPECT_EQ(1, r.p);

    // Each row breaks one rule only. {1.5, -0.5} adds up to 1, so a check of the sum alone would
    // let it through, and {0.5, 0.3, 0.2} is a proper distribution for the wrong number of
    // classes.
    struct Case {
        const char *what;
        std::vector<double> obs, prob;
        int code;
    } cases[] = {
        {"one class", {10}, {}, TSF_ERR_STAT_DATA},
        {"negative observation", {10, -1}, {}, TSF_ERR_STAT_DATA},
        {"class counts differ", {10, 10}, {0.5, 0.3, 0.2}, TSF_ERR_STAT_COUNT},
        {"negative probability", {10, 10}, {1.5, -0.5}, TSF_ERR_STAT_NEGP},
        {"probabilities short of 1", {10, 10}, {0.5, 0.4}, TSF_ERR_STAT_BADP},
    };
    for (const Case &c : cases) {
        tsf_stat_clear_cstest(&r);
        EXPECT_EQ(-1, tsf_stat_cstest(c.obs.data(), (int)c.obs.size(), c.prob.empty() ? nullptr : c.prob.data(),
                                      (int)c.prob.size(), nullptr, &r))
            << c.what;
        EXPECT_EQ(c.code, last_code()) << c.what;
        EXPECT_TRUE(isnan(r.chi)) << c.what;
    }
    EXPECT_EQ(-1, tsf_stat_cstest(nullptr, 2, nullptr, 0, nullptr, &r));
    EXPECT_EQ(TSF_ERR_STAT_ARG, last_code());
}

TEST(StatTests, Contingency)
{
    // Cells are listed row by row, and an expected count is row sum * column sum / total. For 10,
    // 20, 30, 40 these are 12, 18, 28 and 42, each 2 away from its cell. The correction reduces
    // that to 1.5, and 2.25 over each expected count adds up to 0.4464. The 2x3 table has (2 - 1)
    // * (3 - 1) = 2 degrees of freedom.
    struct Case {
        const char *what;
        int rows, cols;
        std::vector<double> cells;
        int df;
        double chi, p;
    } cases[] = {
        {"2x2 with continuity correction", 2, 2, {10, 20, 30, 40}, 1, 0.4464285714285714, 0.50403586645250477},
        {"2x3 without", 2, 3, {10, 20, 30, 25, 15, 12}, 2, 14.358974358974359, 7.620585412149424e-4},
    };
    for (const Case &c : cases) {
        tsf_matx_t *t = tsf_matx_allocset(c.cells.data(), (int)c.cells.size(), c.cols, 1);
        tsf_stat_cstest_t r;
        tsf_stat_clear_cstest(&r);
        ASSERT_EQ(0, tsf_stat_cstestm(t, nullptr, &r)) << c.what;
        EXPECT_EQ(c.df, r.df) << c.what;
        ExpectFields({{"chi", r.chi, c.chi}, {"p", r.p, c.p}}, c.what);
        tsf_matx_free(t);
    }
    // Deviations below one half are corrected by themselves, not by 0.5:
    // the table then has no chi-square at all.
    {
        // Row and column sums of 20 and 21 over 41 put every cell 0.244 away from its expected
        // count. Subtracting a full 0.5 would overshoot, and the squares would leave a chi-square
        // of about 0.026.
        const double cells[] = {10, 10, 10, 11};
        tsf_matx_t *t = tsf_matx_allocset(cells, 4, 2, 1);
        tsf_stat_cstest_t r;
        tsf_stat_clear_cstest(&r);
        ASSERT_EQ(0, tsf_stat_cstestm(t, nullptr, &r));
        EXPECT_NEAR(0, r.chi, 1e-20);
        // Near 0, p falls with the square root of chi, so a rounding rest of 1e-20 in chi moves p
        // by about 1e-10; hence the wider bound.
        EXPECT_NEAR(1, r.p, 1e-9);
        tsf_matx_free(t);
    }
    struct Bad {
        const char *what;
        int rows, cols;
        std::vector<double> cells;
        int code;
    } bad[] = {
        {"one row", 1, 3, {1, 2, 3}, TSF_ERR_STAT_MATX},
        {"one column", 3, 1, {1, 2, 3}, TSF_ERR_STAT_MATX},
        {"negative cell", 2, 2, {1, -2, 3, 4}, TSF_ERR_STAT_NEG},
    };
    for (const Bad &c : bad) {
        tsf_matx_t *t = tsf_matx_allocset(c.cells.data(), (int)c.cells.size(), c.cols, 1);
        tsf_stat_cstest_t r;
        EXPECT_EQ(-1, tsf_stat_cstestm(t, nullptr, &r)) << c.what;
        EXPECT_EQ(c.code, last_code()) << c.what;
        tsf_matx_free(t);
    }
    tsf_stat_cstest_t r;
    EXPECT_EQ(-1, tsf_stat_cstestm(nullptr, nullptr, &r));
    EXPECT_EQ(TSF_ERR_STAT_ARG, last_code());
}

TEST(StatTests, KolmogorovSmirnov)
{
    const double w[] = {0.3, -1.2, 0.8, 2.1, -0.4, 0.05, -0.9, 1.4};
    tsf_stat_kstest_t r;
    tsf_stat_clear_kstest(&r);
    // The reference is the standard normal distribution with nothing fitted, and the values may
    // come unsorted. D is the largest gap between its distribution function and the sample steps:
    // at 1.4, seventh in order, 0.91924 - 6/8 = 0.16924.
    ASSERT_EQ(0, tsf_stat_kstest(w, 8, &r));
    ExpectFields({{"D", r.d, 0.16924334076622893}, {"p", r.p, 0.9759653721415196}}, "ks");
    const double zeros[] = {0, 0};
    ASSERT_EQ(0, tsf_stat_kstest(zeros, 2, &r));
    EXPECT_EQ(0.5, r.d);
    EXPECT_EQ(-1, tsf_stat_kstest(w, 1, &r));
    EXPECT_EQ(TSF_ERR_STAT_DATA, last_code());
    EXPECT_EQ(-1, tsf_stat_kstest(w, 0, &r));
    EXPECT_EQ(TSF_ERR_STAT_ARG, last_code());
}

TEST(Correlation, PairMeasures)
{
    double cov, corr, slope, intercept;
    // The covariance divides by n, 0.48375 / 8 = 0.06047. The slope predicts the second array from
    // the first, 0.48375 / 1.99875 = 0.24203, so swapping the arrays changes it; the intercept is
    // 4.9875 - 0.24203 * 5.4375 = 3.6715.
    ASSERT_EQ(0, tsf_stat_covar(kX.data(), kY.data(), 8, &cov));
    ASSERT_EQ(0, tsf_stat_corr(kX.data(), kY.data(), 8, &corr));
    ASSERT_EQ(0, tsf_stat_lsm(kX.data(), kY.data(), 8, &slope, &intercept));
    ExpectFields({{"covariance", cov, 0.060468750000000002},
                  {"r", corr, 0.2862619451265524},
                  {"slope", slope, 0.24202626641651057},
                  {"intercept", intercept, 3.6714821763602243}},
                 "pair");
    tsf_stat_corr_t r;
    tsf_stat_clear_corr(&r);
    ASSERT_EQ(0, tsf_stat_get_corr(kX.data(), kY.data(), 8, &r));
    EXPECT_EQ(8, r.n);
    ExpectFields({{"r", r.r, 0.2862619451265524},
                  {"r squared", r.r2, 0.2862619451265524 * 0.2862619451265524},
                  {"covariance", r.covar, 0.060468750000000002},
                  {"slope", r.slope, 0.24202626641651057},
                  {"intercept", r.intercept, 3.6714821763602243}},
                 "record");

    // A constant series: corr leaves its result alone, the record holds 0.
    const double flat[] = {2, 2, 2, 2};
    double untouched = 42;
    EXPECT_EQ(0, tsf_stat_corr(kX.data(), flat, 4, &untouched));
    EXPECT_EQ(42, untouched);
    // r still holds 0.286 from the call above, so the zeros show that the record is really
    // written.
    ASSERT_EQ(0, tsf_stat_get_corr(kX.data(), flat, 4, &r));
    EXPECT_EQ(0, r.r);
    EXPECT_EQ(0, r.r2);

    EXPECT_EQ(-1, tsf_stat_corr(kX.data(), nullptr, 4, &corr));
    EXPECT_EQ(TSF_ERR_STAT_ARG, last_code());
    EXPECT_EQ(-1, tsf_stat_get_corr(kX.data(), kY.data(), 0, &r));
    EXPECT_EQ(TSF_ERR_STAT_ARG, last_code());
}

const double kSeries[] = {2.0, 4.5, 3.1, 5.8, 4.9, 6.7, 5.2, 7.9, 6.1, 8.8, 7.0, 9.4};

TEST(Autocorrelation, AcfPacfAndLjungBox)
{
    tsf_stat_acf_t r;
    tsf_stat_clear_autocorr(&r);
    // Five lags means lags 0 to 4. The covariance divides by n = 12 at every lag, not by the
    // number of pairs: at lag 1 the products add up to 14.9675, which gives 1.2473, and acf[1] =
    // 1.2473 / 4.4192 = 0.2822.
    ASSERT_EQ(0, tsf_stat_get_acf(kSeries, 12, 5, &r));
    EXPECT_EQ(12, r.count);
    EXPECT_EQ(5, r.lags);
    // Partial autocorrelations from Yule-Walker solves of each order.
    const double acf[] = {1.0, 0.28224589854799159, 0.60418630963605502, -0.026730152743729967, 0.24184423910993771};
    const double acov[] = {4.4191666666666674, 1.2472916666666665, 2.6700000000000004, -0.11812500000000004,
                           1.0687499999999999};
    // At lag 2 the influence of lag 1 is taken out: (0.60419 - 0.28225^2) / (1 - 0.28225^2) =
    // 0.56993. Lag 1 has nothing in between, so it equals acf[1].
    const double pacf[] = {1.0, 0.28224589854799159, 0.56992538422190375, -0.41990722899929001,
                           -0.010031116847895994};
    for (int k = 0; k < 5; k++) {
        EXPECT_NEAR(acf[k], r.acf[k], 1e-13) << "acf " << k;
        EXPECT_NEAR(acov[k], r.acov[k], 1e-13) << "acov " << k;
        EXPECT_NEAR(pacf[k], r.pacf[k], 1e-12) << "pacf " << k;
    }
    EXPECT_TRUE(isnan(r.acf[5]));
    EXPECT_NEAR(5.95, r.mean, 1e-14);
    EXPECT_NEAR(4.4191666666666674, r.var, 1e-14);

    double q, p;
    // Q is 12 * 14 times the sum of acf[k]^2 / (12 - k) for k = 1 to 3, which gives 7.3627. p is
    // the chi-square distribution function with 3 degrees of freedom at Q, the lower tail, whereas
    // the chi-square tests above report the upper one.
    ASSERT_EQ(0, tsf_stat_lbtest(12, 3, r.acf, 5, &q, &p));
    ExpectFields({{"Q", q, 7.3626951911560532}, {"p", p, 0.93880663719696191}}, "Ljung-Box");
    EXPECT_EQ(-1, tsf_stat_lbtest(12, 5, r.acf, 5, &q, &p));  // h must stay below the length
    EXPECT_EQ(TSF_ERR_STAT_ARG, last_code());

    // One lag: only the zero lag, where both functions are 1.
    tsf_stat_clear_autocorr(&r);
    ASSERT_EQ(0, tsf_stat_get_acf(kSeries, 12, 1, &r));
    EXPECT_EQ(1, r.acf[0]);
    EXPECT_EQ(1, r.pacf[0]);
    EXPECT_TRUE(isnan(r.pacf[1]));

    // More lags than values: the covariances beyond the series are 0.
    double a[4], c[4];
    ASSERT_EQ(0, tsf_stat_acf(kSeries, 2, 4, a, c, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, c[2]);
    EXPECT_EQ(0, c[3]);
}

// The record holds 50 lags: more are refused instead of written past it;
// raw autocorrelation lags reach at most n - 1.
TEST(Autocorrelation, RefusedLagCounts)
{
    std::vector<double> x(100, 1.0);
    for (size_t i = 0; i < x.size(); i++) x[i] = sin(0.3 * i);
    tsf_stat_acf_t r;
    tsf_stat_clear_autocorr(&r);
    EXPECT_EQ(-1, tsf_stat_get_acf(x.data(), 100, 51, &r));
    EXPECT_EQ(TSF_ERR_STAT_ARG, last_code());
    EXPECT_EQ(0, r.count);
    EXPECT_EQ(0, tsf_stat_get_acf(x.data(), 100, 50, &r));
    EXPECT_FALSE(isnan(r.pacf[49]));

    double out[4];
    // These are plain products averaged over the n - k pairs, with no mean subtracted: lag 0 is
    // 477.86 / 12 = 39.8217 and lag 1 is 407.37 / 11 = 37.0336. A largest lag of 2 writes three
    // values, so the output needs one more slot than the lag.
    ASSERT_EQ(0, tsf_stat_autocorr(kSeries, 12, 2, out));
    EXPECT_NEAR(39.821666666666665, out[0], 1e-12);
    EXPECT_NEAR(37.033636363636369, out[1], 1e-12);
    EXPECT_NEAR(39.142000000000003, out[2], 1e-12);
    EXPECT_EQ(-1, tsf_stat_autocorr(kSeries, 3, 3, out));
    EXPECT_EQ(TSF_ERR_STAT_ARG, last_code());
    EXPECT_EQ(-1, tsf_stat_acf(nullptr, 3, 1, out, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(TSF_ERR_STAT_ARG, last_code());
    EXPECT_EQ(0, tsf_stat_ztest2());
}

}  // namespace
