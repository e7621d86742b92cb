// Statistics contexts: the WIN_STAT words and STAT_ keys, creation and its
// refusals, every statistic kind reaching sdstat_t with the values the
// analytics library gives for the same interval, the interval cycle
// (clear keeps moving averages and the carried value), first and last
// values, and column pairs against companion samples.
#include <gtest/gtest.h>

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "eci_rtstat.h"
#include "error_test_util.h"
#include "memdrv_probe.h"

namespace {

// A parsed option string owned by one test.
struct Options {
    ecipkval_t *list;
    explicit Options(const char *text) : list(eci_pkval_create(text)) {}
    ~Options() { eci_pkval_destroy(list); }
};

// A context owned by one test.
struct Ctx {
    eci_rtstat_t *c = nullptr;
    Ctx() = default;
    Ctx(eci_rtstat_opt_t *opt, const char *type, int mode = ECI_RTSTAT_MODE_WINDOW)
    {
        ecidtpar_t dt;
        EXPECT_EQ(0, eci_rt_ut_get_coldtpar(type, &dt)) << type;
        c = eci_rt_stat_init(opt, &dt, mode);
    }
    ~Ctx() { eci_rt_stat_end(c); }
};

// Records compared field for field: the bytes from `from` to the end, so
// that the padding after a leading 32-bit count is left out.
template <typename T>
bool Same(const T &a, const T &b, size_t from = 0)
{
    return memcmp(reinterpret_cast<const char *>(&a) + from, reinterpret_cast<const char *>(&b) + from,
                  sizeof(T) - from) == 0;
}

eci_rtstat_opt_t WinOpts(const char *text)
{
    eci_rtstat_opt_t opt;
    Options o(text);
    EXPECT_EQ(0, eci_rt_stat_get_opts_win(o.list, &opt)) << text;
    return opt;
}

TEST(StatOptions, WinStatWords)
{
    struct Case {
        const char *text;
        uint32_t bits;
    } cases[] = {
        {"WIN_STAT=basic;", ECI_RTSTAT_BASIC},
        {"WIN_STAT=True;", ECI_RTSTAT_BASIC},
        {"win_stat=T;", ECI_RTSTAT_BASIC},
        {"WIN_STAT=ex1;", 3},
        {"WIN_STAT=ex2;", 5},
        {"WIN_STAT=ci;", 9},
        {"WIN_STAT=SMA|ses|acor|kstest|ztest|ttest;", 16 | 32 | 64 | 128 | 256 | 512},
        {"WIN_STAT=ex1|nonsense|ci;", 11},
        {"WIN_STAT=extract;", 1025},
        {"WIN_STAT=ex2|extract|sma;", 1025},
        {"WIN_STAT=;", 0},
        {"OTHER=1;", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(c.bits, WinOpts(c.text).bits) << c.text;
}

TEST(StatOptions, KeysAndDefaults)
{
    eci_rtstat_opt_t d = WinOpts("WIN_STAT=basic;");
    EXPECT_EQ(0.95, d.ci.level);
    EXPECT_EQ(0, d.ci.test_mean);
    EXPECT_EQ(3, d.sma.k);
    EXPECT_EQ(30, d.sma.period[2]);
    EXPECT_EQ(TSF_SES_DOUBLE, d.ses.type);
    EXPECT_EQ(0.66, d.ses.alpha);
    EXPECT_EQ(1, d.ses.h);
    EXPECT_EQ(3, d.ses.season);
    EXPECT_TRUE(isnan(d.ztest.mean) && isnan(d.ztest.sd) && isnan(d.ttest.test_mean));
    EXPECT_EQ(1, d.ttest.type);
    EXPECT_EQ(50, d.lag);

    eci_rtstat_opt_t o = WinOpts(
        "WIN_STAT=ci|sma|ses|acor|ztest|ttest;STAT_CI_CL=0.99;STAT_CI_TMU=-2.5;STAT_MA_EX=wma|TEQ;"
        "STAT_MA_PERIOD=5,10,15,20;STAT_EMA_ALPHA=0.1,0.2,x;STAT_SES_TYPE=single;STAT_SES_FCOUNT=4;"
        "STAT_SES_ALPHA=0.3;STAT_SES_BETA=0.4;STAT_SES_GAMMA=0.5;STAT_ACOR_LAG=12;STAT_ZTEST_MEAN=3;"
        "STAT_ZTEST_SD=0.5;STAT_TTEST_MEAN=7;");
    EXPECT_EQ(0.99, o.ci.level);
    EXPECT_EQ(-2.5, o.ci.test_mean);
    EXPECT_EQ(TSF_SMA_WEIGHTED | TSF_SMA_STDEV, o.sma.flags);
    EXPECT_EQ(3, o.sma.k);  // the fourth period is ignored
    EXPECT_EQ(5, o.sma.period[0]);
    EXPECT_EQ(15, o.sma.period[2]);
    EXPECT_EQ(0.1, o.sma.factor[0]);
    EXPECT_EQ(0.2, o.sma.factor[1]);
    EXPECT_EQ(0, o.sma.factor[2]);
    EXPECT_EQ(0, o.ses.type);
    EXPECT_EQ(4, o.ses.h);
    EXPECT_EQ(0.3, o.ses.alpha);
    EXPECT_EQ(0.4, o.ses.beta);
    EXPECT_EQ(0.5, o.ses.gamma);
    EXPECT_EQ(12, o.lag);
    EXPECT_EQ(3, o.ztest.mean);
    EXPECT_EQ(0.5, o.ztest.sd);
    EXPECT_EQ(7, o.ttest.test_mean);

    // Keys of statistics not asked for are not read; "extract" reads none.
    eci_rtstat_opt_t only = WinOpts("WIN_STAT=basic;STAT_CI_CL=0.5;STAT_ACOR_LAG=99;STAT_MA_PERIOD=3,2;");
    EXPECT_EQ(0.95, only.ci.level);
    EXPECT_EQ(50, only.lag);
    eci_rtstat_opt_t ex = WinOpts("WIN_STAT=extract|ci;STAT_CI_CL=0.5;");
    EXPECT_EQ(0.95, ex.ci.level);

    // A period list ending in a non-number keeps what was read.
    eci_rtstat_opt_t two = WinOpts("WIN_STAT=sma;STAT_MA_PERIOD=4, 8,x;");
    EXPECT_EQ(2, two.sma.k);
    EXPECT_EQ(8, two.sma.period[1]);
}

TEST(StatOptions, RefusedKeys)
{
    struct Case {
        const char *text;
        int code;
    } cases[] = {
        {"WIN_STAT=sma;STAT_MA_PERIOD=30,20;", ECI_RTSTAT_ERR_PERIOD},
        {"WIN_STAT=sma;STAT_MA_PERIOD=10,10;", ECI_RTSTAT_ERR_PERIOD},
        {"WIN_STAT=sma;STAT_MA_PERIOD=0;", ECI_RTSTAT_ERR_PERIOD},
        {"WIN_STAT=sma;STAT_MA_PERIOD=-5,10;", ECI_RTSTAT_ERR_PERIOD},
        {"WIN_STAT=sma;STAT_MA_PERIOD=abc;", ECI_RTSTAT_ERR_PERIOD},
        {"WIN_STAT=acor;STAT_ACOR_LAG=0;", ECI_RTSTAT_ERR_LAG},
        {"WIN_STAT=acor;STAT_ACOR_LAG=51;", ECI_RTSTAT_ERR_LAG},
        {"WIN_STAT=acor;STAT_ACOR_LAG=many;", ECI_RTSTAT_ERR_LAG},
        {"WIN_STAT=acor;STAT_ACOR_LAG=99999999999;", ECI_RTSTAT_ERR_LAG},
    };
    for (const Case &c : cases) {
        Options o(c.text);
        eci_rtstat_opt_t opt;
        EXPECT_EQ(-1, eci_rt_stat_get_opts_win(o.list, &opt)) << c.text;
        EXPECT_EQ(c.code, last_code()) << c.text;
    }
}

TEST(StatOptions, CursorOptions)
{
    eci_rtstat_opt_t opt;
    ASSERT_EQ(0, eci_rt_stat_get_opts_cur(ECI_RTSTAT_BASIC | ECI_RTSTAT_ACOR, "STAT_ACOR_LAG=7;STAT_CI_CL=0.5;",
                                          ECI_RTSTAT_CUR_VARLEN, &opt));
    EXPECT_EQ(ECI_RTSTAT_BASIC | ECI_RTSTAT_ACOR, opt.bits);
    EXPECT_EQ(7, opt.lag);
    EXPECT_EQ(0.95, opt.ci.level);  // no ci bit
    EXPECT_EQ(ECI_RTSTAT_CUR_VARLEN, opt.cur_opts);
    for (const char *none : {(const char *)nullptr, "", "   "}) {
        ASSERT_EQ(0, eci_rt_stat_get_opts_cur(ECI_RTSTAT_SMA, none, 0, &opt));
        EXPECT_EQ(10, opt.sma.period[0]);
    }
    EXPECT_EQ(-1, eci_rt_stat_get_opts_cur(ECI_RTSTAT_ACOR, "STAT_ACOR_LAG=51;", 0, &opt));
    EXPECT_EQ(ECI_RTSTAT_ERR_LAG, last_code());
}

TEST(StatContext, RefusedCreation)
{
    eci_rtstat_opt_t opt;
    eci_rt_stat_set_defpar(&opt);
    Ctx none(&opt, "double");
    EXPECT_EQ(nullptr, none.c);
    EXPECT_EQ(ECI_RTSTAT_ERR_NOSTAT, last_code());

    opt.bits = ECI_RTSTAT_BASIC;
    for (const char *type : {"string", "binary", "timestamp"}) {
        Ctx text(&opt, type);
        EXPECT_EQ(nullptr, text.c) << type;
        EXPECT_EQ(ECI_RTSTAT_ERR_TYPE, eci_error_last_code()) << type;
        ecidtpar_t dt;
        eci_rt_ut_get_coldtpar(type, &dt);
        const std::string want = "Statistics are numeric data type only '" + std::to_string(dt.type) + "'.";
        EXPECT_NE(std::string::npos, std::string(eci_error_last_msg()).find(want)) << type;
        eci_error_clear_all();
    }
    // First and last values and SQL terms take any type.
    for (uint32_t bits : {ECI_RTSTAT_OLDER, ECI_RTSTAT_SQL | ECI_RTSTAT_NEWER, ECI_RTSTAT_CARRY}) {
        opt.bits = bits;
        Ctx any(&opt, "string");
        EXPECT_NE(nullptr, any.c) << bits;
    }
    // The descriptor and the caller mode land in the options.
    opt.bits = ECI_RTSTAT_BASIC;
    Ctx cur(&opt, "int16[3]", ECI_RTSTAT_MODE_CURSOR);
    ASSERT_NE(nullptr, cur.c);
    EXPECT_EQ(3, opt.dt.ecount);
    EXPECT_EQ(ECI_RTSTAT_MODE_CURSOR, eci_rt_stat_opts(cur.c)->mode);
}

// Two elements with different series; every per-element statistic in the
// record equals the analytics library's result over the same values.
TEST(StatContext, EveryKindReachesTheRecord)
{
    eci_rtstat_opt_t opt = WinOpts(
        "WIN_STAT=ex1|ex2|ci|acor|kstest|ztest|ttest|sma|ses;STAT_ACOR_LAG=4;STAT_ZTEST_MEAN=5;"
        "STAT_TTEST_MEAN=5;STAT_MA_EX=wma|ema|teq;STAT_MA_PERIOD=2,3,5;STAT_CI_CL=0.9;STAT_CI_TMU=5;");
    Ctx ctx(&opt, "double[2]");
    ASSERT_NE(nullptr, ctx.c);
    const std::vector<double> e0 = {5.1, 4.9, 6.2, 5.8, 6.0, 5.5, 5.3, 4.7, 5.5};
    const std::vector<double> e1 = {-1.0, 2.5, 0.25, 3.0, 3.0, 8.5, -4.0, 1.0, 2.0};
    for (size_t i = 0; i < e0.size(); i++) {
        const double v[2] = {e0[i], e1[i]};
        ASSERT_EQ(0, eci_rt_stat_acc(ctx.c, v, sizeof v, 1));
    }
    ASSERT_EQ(0, eci_rt_stat_calc(ctx.c, 100, 200));
    sdstat_t s;
    ASSERT_EQ(&s, eci_rt_stat_set_sdstat(ctx.c, &s));
    EXPECT_EQ(9, s.count);
    EXPECT_EQ(2, s.elements);
    EXPECT_EQ(100u, s.start);
    EXPECT_EQ(200u, s.end);
    EXPECT_EQ(nullptr, s.corr);
    EXPECT_EQ(0, s.corr_count);
    EXPECT_EQ(nullptr, s.older);

    for (int e = 0; e < 2; e++) {
        const std::vector<double> &x = e == 0 ? e0 : e1;
        const int n = (int)x.size();
        tsf_rts_param_t rp = {0.9, 5};
        tsf_rts_basic_t b = {};
        for (double v : x) tsf_rts_basic_acc(&b, &rp, v);
        tsf_rts_basic_calc(&b);
        std::vector<double> sorted = x;
        tsf_rts_ex1_t ex1;
        tsf_rts_ex2_t ex2;
        tsf_rts_ci_t ci;
        tsf_rts_ex1_calc(sorted.data(), &b, &ex1, &rp);
        tsf_rts_ex2_calc(sorted.data(), &b, &ex2, &rp);  // after ex1, over the sorted buffer
        tsf_rts_ci_calc(&b, &ci, &rp);
        EXPECT_EQ(b.count, s.basic[e].count);
        EXPECT_TRUE(Same(b, s.basic[e], 8)) << "basic " << e;
        EXPECT_EQ(0, memcmp(&ex1, &s.ex1[e], offsetof(tsf_rts_ex1_t, mcnt))) << "ex1 " << e;
        EXPECT_EQ(ex1.mcnt, s.ex1[e].mcnt);
        EXPECT_TRUE(Same(ex2, s.ex2[e])) << "ex2 " << e;
        EXPECT_TRUE(Same(ci, s.ci[e])) << "ci " << e;

        // Autocorrelation is taken in the order of arrival, not over the
        // buffer that ex1 sorted.
        tsf_stat_acf_t acf;
        tsf_stat_clear_autocorr(&acf);
        ASSERT_EQ(0, tsf_stat_get_acf(x.data(), n, 4, &acf));
        EXPECT_TRUE(Same(acf, s.acf[e])) << "acf " << e;
        tsf_stat_kstest_t ks;
        ASSERT_EQ(0, tsf_stat_kstest(x.data(), n, &ks));
        EXPECT_EQ(ks.d, s.kstest[e].d) << e;
        EXPECT_EQ(ks.p, s.kstest[e].p) << e;
        tsf_stat_ztest_t z;
        ASSERT_EQ(0, tsf_stat_ztest1(x.data(), n, &opt.ztest, &z));
        EXPECT_EQ(z.z, s.ztest[e].z) << e;
        EXPECT_EQ(z.p_two, s.ztest[e].p_two) << e;
        tsf_stat_ttest_t t;
        tsf_stat_clear_ttest(&t);
        ASSERT_EQ(0, tsf_stat_ttest1(x.data(), n, &opt.ttest, &t));
        EXPECT_EQ(t.df, s.ttest[e].df);
        EXPECT_TRUE(Same(t, s.ttest[e], 8)) << "ttest " << e;

        tsf_sma_t *sma = tsf_sma_init(&opt.sma);
        tsf_ses_t *ses = tsf_ses_init(&opt.ses);
        for (double v : x) {
            tsf_sma_add(sma, v);
            tsf_ses_add(ses, v);
        }
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(sma->res.sma[k], s.sma[e * 9 + k]) << e;
            EXPECT_EQ(sma->res.wma[k], s.sma[e * 9 + 3 + k]) << e;
            EXPECT_EQ(sma->res.ema[k], s.sma[e * 9 + 6 + k]) << e;
            EXPECT_EQ(sma->res.dev[k], s.sma_dev[e * 3 + k]) << e;
        }
        EXPECT_EQ(0, memcmp(&ses->res, &s.ses[e], offsetof(tsf_ses_result_t, h))) << "ses " << e;
        EXPECT_EQ(ses->res.h, s.ses[e].h);
        tsf_sma_end(sma);
        tsf_ses_end(ses);
    }
    // The record's own copy when the caller gives none.
    sdstat_t *own = eci_rt_stat_set_sdstat(ctx.c, nullptr);
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(s.basic, own->basic);
}

TEST(StatContext, ExtractAndConversions)
{
    eci_rtstat_opt_t opt = WinOpts("WIN_STAT=extract;");
    Ctx ctx(&opt, "int16");
    ASSERT_NE(nullptr, ctx.c);
    for (int16_t v : {-300, 7, 1200}) ASSERT_EQ(0, eci_rt_stat_acc(ctx.c, &v, sizeof v, 0));
    ASSERT_EQ(0, eci_rt_stat_calc(ctx.c, 0, 0));
    sdstat_t *s = eci_rt_stat_set_sdstat(ctx.c, nullptr);
    const tsf_rts_basic_t &b = s->basic[0];
    EXPECT_EQ(3, b.count);
    EXPECT_EQ(907, b.sum);
    EXPECT_EQ(90000 + 49 + 1440000, b.sumsq);
    EXPECT_EQ(-300, b.min);
    EXPECT_EQ(1200, b.max);
    EXPECT_EQ(1500, b.range);
    EXPECT_DOUBLE_EQ(907.0 / 3, b.mean);
    EXPECT_EQ(0, b.var);  // not completed by "extract"
    EXPECT_EQ(nullptr, s->ex1);

    // A value shorter than the type is refused and not counted.
    const int8_t shorty = 1;
    EXPECT_EQ(-1, eci_rt_stat_acc(ctx.c, &shorty, 1, 0));
    EXPECT_EQ(147008, last_code());
    EXPECT_EQ(3, s->basic[0].count);
}

// Windows with statistics that need the values but not the basic record
// still collect them (the per-value step runs whenever value arrays exist).
TEST(StatContext, ValueStatisticsWithoutBasic)
{
    eci_rtstat_opt_t opt = WinOpts("WIN_STAT=acor;STAT_ACOR_LAG=3;");
    Ctx ctx(&opt, "float");
    ASSERT_NE(nullptr, ctx.c);
    const float x[] = {1, 3, 2, 5, 4};
    for (float v : x) ASSERT_EQ(0, eci_rt_stat_acc(ctx.c, &v, sizeof v, 0));
    ASSERT_EQ(0, eci_rt_stat_calc(ctx.c, 0, 0));
    sdstat_t *s = eci_rt_stat_set_sdstat(ctx.c, nullptr);
    EXPECT_EQ(0, s->count);  // no basic records
    EXPECT_EQ(nullptr, s->basic);
    ASSERT_NE(nullptr, s->acf);
    EXPECT_EQ(5, s->acf[0].count);
    EXPECT_EQ(3, s->acf[0].lags);
    EXPECT_EQ(1, s->acf[0].acf[0]);
}

// The one-sample tests need their reference mean: without it the
// calculation fails with the library's code.
TEST(StatContext, TestsWithoutReferenceMean)
{
    for (const char *text : {"WIN_STAT=ztest;", "WIN_STAT=ttest;"}) {
        eci_rtstat_opt_t opt = WinOpts(text);
        Ctx ctx(&opt, "double");
        ASSERT_NE(nullptr, ctx.c);
        for (double v : {1.0, 2.0, 4.0}) eci_rt_stat_acc(ctx.c, &v, sizeof v, 0);
        EXPECT_EQ(-1, eci_rt_stat_calc(ctx.c, 0, 0)) << text;
        EXPECT_EQ(118308, last_code()) << text;
    }
}

// Intervals: clear starts the next one afresh, but the moving averages go
// on over the values of earlier intervals; an empty interval has NaN tests.
TEST(StatContext, IntervalCycle)
{
    eci_rtstat_opt_t opt = WinOpts("WIN_STAT=ex1|kstest|sma;STAT_MA_PERIOD=4;");
    Ctx ctx(&opt, "int32");
    ASSERT_NE(nullptr, ctx.c);
    for (int32_t v : {1, 2, 3}) ASSERT_EQ(0, eci_rt_stat_acc(ctx.c, &v, sizeof v, 1));
    ASSERT_EQ(0, eci_rt_stat_calc(ctx.c, 1, 2));
    sdstat_t *s = eci_rt_stat_set_sdstat(ctx.c, nullptr);
    EXPECT_EQ(3, s->count);
    EXPECT_EQ(2, s->ex1[0].median);
    EXPECT_FALSE(isnan(s->kstest[0].d));
    EXPECT_TRUE(isnan(s->sma[0]));  // period 4 not reached

    eci_rt_stat_clear(ctx.c);
    EXPECT_EQ(0, eci_rt_stat_acc_count(ctx.c));
    s = eci_rt_stat_set_sdstat(ctx.c, nullptr);
    EXPECT_EQ(0, s->count);
    EXPECT_EQ(0u, s->start);
    EXPECT_TRUE(isnan(s->kstest[0].d));
    ASSERT_EQ(0, eci_rt_stat_calc(ctx.c, 3, 4));  // an empty interval
    EXPECT_TRUE(isnan(s->ex1[0].median));
    EXPECT_TRUE(isnan(s->kstest[0].d));

    eci_rt_stat_clear(ctx.c);
    for (int32_t v : {10, 20}) ASSERT_EQ(0, eci_rt_stat_acc(ctx.c, &v, sizeof v, 1));
    ASSERT_EQ(0, eci_rt_stat_calc(ctx.c, 5, 6));
    s = eci_rt_stat_set_sdstat(ctx.c, nullptr);
    EXPECT_EQ(2, s->count);
    EXPECT_EQ(15, s->ex1[0].median);
    EXPECT_EQ((2 + 3 + 10 + 20) / 4.0, s->sma[0]);  // across the clear

    // Moving update alone (cursor aggregation) feeds only the averages.
    const int32_t v = 30;
    ASSERT_EQ(0, eci_rt_stat_sm(ctx.c, &v));
    EXPECT_EQ((3 + 10 + 20 + 30) / 4.0, s->sma[0]);
    EXPECT_EQ(2, s->basic[0].count);
}

// A run of values fed at once gives the record, bit for bit, that one call
// per value gives: the loop over doubles into the running sums alone, a run
// that starts the interval or continues it, values apart by a stride, and
// the contexts that take each value through the general path.
TEST(StatContext, RunMatchesOneCallPerValue)
{
    const double nan = std::nan("");
    // Sums whose order of addition shows in the last bits and a signed
    // zero; a NaN (which the sums keep, not the extremes) in one case.
    const double seq[] = {0.1, 2.7, -0.0, 0.7, 1.5, -3.25, 1e-3, 2.5, -1.9, 0.3};
    const int32_t n = 10;
    struct Case {
        const char *what;
        const char *opts;
        const char *type;
        int32_t stride;  // bytes from one value to the next
        int with_ma;
        int32_t nan_at;  // -1: none
    } cases[] = {
        {"sums only", "WIN_STAT=basic;", "double", 8, 0, -1},
        {"sums only, a NaN", "WIN_STAT=basic;", "double", 8, 0, 4},
        {"sums only, strided", "WIN_STAT=basic;", "double", 24, 0, -1},
        {"sums and moving average", "WIN_STAT=basic|sma;STAT_MA_PERIOD=3;", "double", 8, 1, -1},
        {"sums and value array", "WIN_STAT=basic|ex1;", "double", 16, 0, -1},
        {"converted values", "WIN_STAT=basic;", "int32", 4, 0, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<uint8_t> buf((size_t)n * (size_t)k.stride, 0xA5);
        const int32_t len = k.type[0] == 'i' ? 4 : 8;
        for (int32_t i = 0; i < n; i++) {
            if (len == 8) {
                memcpy(&buf[(size_t)i * (size_t)k.stride], i == k.nan_at ? &nan : &seq[i], 8);
            } else {
                const int32_t v = i * 7 - 20;
                memcpy(&buf[(size_t)i * (size_t)k.stride], &v, 4);
            }
        }
        // Runs of 1, 3 and 6 values, and the same values one by one; a
        // second interval starts with a run after the clear.
        eci_rtstat_opt_t o1 = WinOpts(k.opts), o2 = WinOpts(k.opts);
        Ctx one(&o1, k.type), run(&o2, k.type);
        ASSERT_NE(nullptr, one.c);
        ASSERT_NE(nullptr, run.c);
        for (int cycle = 0; cycle < 2; cycle++) {
            for (int32_t i = 0; i < n; i++)
                ASSERT_EQ(0, eci_rt_stat_acc(one.c, &buf[(size_t)i * (size_t)k.stride], len, k.with_ma));
            int32_t at = 0;
            for (int32_t m : {1, 3, 6, 0}) {
                ASSERT_EQ(0, eci_rt_stat_acc_run(run.c, &buf[(size_t)at * (size_t)k.stride], len, k.stride, m,
                                                 k.with_ma));
                at += m;
            }
            ASSERT_EQ(n, at);
            EXPECT_EQ(eci_rt_stat_acc_count(one.c), eci_rt_stat_acc_count(run.c));
            ASSERT_EQ(0, eci_rt_stat_calc(one.c, 1, 2));
            ASSERT_EQ(0, eci_rt_stat_calc(run.c, 1, 2));
            const sdstat_t *a = eci_rt_stat_set_sdstat(one.c, nullptr), *b = eci_rt_stat_set_sdstat(run.c, nullptr);
            EXPECT_EQ(n, b->count);
            EXPECT_TRUE(Same(a->basic[0], b->basic[0], offsetof(tsf_rts_basic_t, sum))) << "cycle " << cycle;
            if (a->ex1 != nullptr) {
                EXPECT_TRUE(Same(a->ex1[0], b->ex1[0]));
            }
            if (a->sma != nullptr) {
                EXPECT_EQ(0, memcmp(a->sma, b->sma, SDSTAT_SMA_SLOTS * sizeof(double)));
            }
            eci_rt_stat_clear(one.c);
            eci_rt_stat_clear(run.c);
        }
    }
}

TEST(StatContext, FirstLastAndCarried)
{
    eci_rtstat_opt_t opt;
    ASSERT_EQ(0, eci_rt_stat_get_opts_cur(ECI_RTSTAT_OLDER | ECI_RTSTAT_NEWER | ECI_RTSTAT_CARRY, nullptr, 0, &opt));
    Ctx ctx(&opt, "int32[3]", ECI_RTSTAT_MODE_CURSOR);
    ASSERT_NE(nullptr, ctx.c);
    const int32_t a[3] = {1, 2, 3}, b[3] = {4, 5, 6}, c[3] = {7, 8, 9};
    for (const int32_t *v : {a, b, c}) ASSERT_EQ(0, eci_rt_stat_acc(ctx.c, v, 12, 0));
    ASSERT_EQ(0, eci_rt_stat_calc(ctx.c, 0, 0));
    sdstat_t *s = eci_rt_stat_set_sdstat(ctx.c, nullptr);
    ASSERT_NE(nullptr, s->older);
    ASSERT_NE(nullptr, s->newer);
    EXPECT_EQ(nullptr, s->carried);
    EXPECT_EQ(12, s->older->len);
    EXPECT_EQ(0, memcmp(a, s->older->val, 12));
    EXPECT_EQ(0, memcmp(c, s->newer->val, 12));

    eci_rt_stat_clear(ctx.c);
    ASSERT_EQ(0, eci_rt_stat_calc(ctx.c, 0, 0));
    s = eci_rt_stat_set_sdstat(ctx.c, nullptr);
    EXPECT_EQ(nullptr, s->older);
    EXPECT_EQ(nullptr, s->newer);
    ASSERT_NE(nullptr, s->carried);
    EXPECT_EQ(0, memcmp(c, s->carried->val, 12));

    // Without the carry bit an empty interval has no value at all.
    ASSERT_EQ(0, eci_rt_stat_get_opts_cur(ECI_RTSTAT_OLDER | ECI_RTSTAT_NEWER, nullptr, 0, &opt));
    Ctx plain(&opt, "int32");
    ASSERT_NE(nullptr, plain.c);
    ASSERT_EQ(0, eci_rt_stat_acc(plain.c, a, 4, 0));
    eci_rt_stat_clear(plain.c);
    s = eci_rt_stat_set_sdstat(plain.c, nullptr);
    EXPECT_TRUE(s->older == nullptr && s->newer == nullptr && s->carried == nullptr);

    // Variable-size values keep their own length, inline or not.
    ASSERT_EQ(0, eci_rt_stat_get_opts_cur(ECI_RTSTAT_OLDER | ECI_RTSTAT_NEWER, nullptr, ECI_RTSTAT_CUR_VARLEN, &opt));
    Ctx text(&opt, "string", ECI_RTSTAT_MODE_CURSOR);
    ASSERT_NE(nullptr, text.c);
    const std::string first = "ab", last = "a much longer value than eight bytes";
    ASSERT_EQ(0, eci_rt_stat_acc(text.c, first.data(), (int32_t)first.size(), 0));
    ASSERT_EQ(0, eci_rt_stat_acc(text.c, "middle value here", 17, 0));
    ASSERT_EQ(0, eci_rt_stat_acc(text.c, last.data(), (int32_t)last.size(), 0));
    s = eci_rt_stat_set_sdstat(text.c, nullptr);
    EXPECT_EQ(first, std::string(static_cast<const char *>(s->older->val), s->older->len));
    EXPECT_EQ(last, std::string(static_cast<const char *>(s->newer->val), s->newer->len));
}

// Column pairs: the window's own values against a companion's samples read
// for the firing (kind 101: each led by an 8-byte timestamp).
struct Companion {
    std::vector<uint8_t> bytes;
    eci_rtstat_src_t src;
    Companion(const std::vector<double> &x, int elements, int elem)
    {
        eci_rt_ut_get_coldtpar(elements == 1 ? "double" : ("double[" + std::to_string(elements) + "]").c_str(),
                               &src.dt);
        for (size_t i = 0; i < x.size(); i++) {
            uint64_t ts = 1000 + i;
            bytes.insert(bytes.end(), (uint8_t *)&ts, (uint8_t *)&ts + 8);
            for (int e = 0; e < elements; e++) {
                double v = e == elem ? x[i] : -99;
                bytes.insert(bytes.end(), (uint8_t *)&v, (uint8_t *)&v + 8);
            }
        }
        src.samples = bytes.data();
        src.count = (int32_t)x.size();
        src.colkind = 101;
    }
};

TEST(StatPairs, TestsAgainstACompanion)
{
    const std::vector<double> own = {5.1, 4.9, 6.2, 5.8, 6.0, 5.5, 5.3, 4.7};
    const std::vector<double> other = {4.8, 5.2, 5.0, 4.6, 5.9, 5.1, 4.4, 4.9};
    Companion comp(other, 2, 1);
    ecidtpar_t dt;
    eci_rt_ut_get_coldtpar("double", &dt);
    eci_rtstat_t *ctx = nullptr;
    const eci_rtstat_src_t *sides[2] = {nullptr, &comp.src};
    const int32_t elems[2] = {0, 1};
    struct Def {
        const char *text;
    } defs[] = {
        {"WIN_STAT2=cor;"},
        {"WIN_STAT2=ftest|cor;FTEST_ALPHA=0.1;"},  // "cor" comes first: a second correlation
        {"WIN_STAT2=ftest;FTEST_ALPHA=0.1;"},
        {"WIN_STAT2=ttest;TTEST_TYPE=2;TTEST_HMD=0.25;"},
        {"WIN_STAT2=ttest;STAT2_CNT=5;STAT2_LAST=T;"},
        {"WIN_STAT2=ttest;STAT2_CNT=9;"},  // more than either side holds: no values
        {"WIN_STAT2=cstest;"},
        {"WIN_STAT2=none;"},  // no test: nothing added
    };
    for (const Def &d : defs) {
        Options o(d.text);
        ASSERT_EQ(0, eci_rt_stat_add_pair(&ctx, &dt, ECI_RTSTAT_MODE_WINDOW, o.list, sides, elems)) << d.text;
    }
    ASSERT_NE(nullptr, ctx);
    for (double v : own) ASSERT_EQ(0, eci_rt_stat_acc(ctx, &v, sizeof v, 0));
    ASSERT_EQ(0, eci_rt_stat_calc(ctx, 0, 0));
    sdstat_t *s = eci_rt_stat_set_sdstat(ctx, nullptr);
    EXPECT_EQ(nullptr, s->basic);
    ASSERT_EQ(2, s->corr_count);
    ASSERT_EQ(1, s->ftest_count);
    ASSERT_EQ(3, s->ttest2_count);
    ASSERT_EQ(1, s->cstest_count);

    tsf_stat_corr_t corr;
    ASSERT_EQ(0, tsf_stat_get_corr(own.data(), other.data(), 8, &corr));
    for (int k = 0; k < 2; k++) EXPECT_TRUE(Same(corr, s->corr[k], 8) && corr.n == s->corr[k].n) << "corr " << k;
    EXPECT_NEAR(0.2862619451265524, s->corr[0].r, 1e-12);

    tsf_stat_ftest_t f;
    const double level = 0.1;
    tsf_stat_clear_ftest(&f);
    ASSERT_EQ(0, tsf_stat_ftest(own.data(), 8, other.data(), 8, &level, &f));
    EXPECT_TRUE(Same(f, s->ftest[0]));

    tsf_stat_ttest_param_t tp;
    tsf_stat_set_ttest_defpar(&tp);
    tp.type = 2;
    tp.diff = 0.25;
    tsf_stat_ttest_t t;
    tsf_stat_clear_ttest(&t);
    ASSERT_EQ(0, tsf_stat_ttest(own.data(), 8, other.data(), 8, &tp, &t));
    EXPECT_TRUE(Same(t, s->ttest2[0], 8) && t.df == s->ttest2[0].df);

    // The newest five of each side, newest first, paired.
    std::vector<double> a(own.rbegin(), own.rbegin() + 5), b(other.rbegin(), other.rbegin() + 5);
    tsf_stat_set_ttest_defpar(&tp);
    tsf_stat_clear_ttest(&t);
    ASSERT_EQ(0, tsf_stat_ttest(a.data(), 5, b.data(), 5, &tp, &t));
    EXPECT_TRUE(Same(t, s->ttest2[1], 8) && t.df == s->ttest2[1].df);
    EXPECT_EQ(5, s->ttest2[1].nx);

    EXPECT_EQ(0, s->ttest2[2].nx);  // too few values: left as reset
    EXPECT_TRUE(isnan(s->ttest2[2].t));
    EXPECT_TRUE(isnan(s->cstest[0].chi));

    eci_rt_stat_clear(ctx);
    EXPECT_TRUE(isnan(s->corr[0].r));
    EXPECT_EQ(0, s->ftest[0].nx);
    eci_rt_stat_end(ctx);
}

// A pair on a window whose values are also sorted for ex1 pairs the
// values in their order of arrival.
TEST(StatPairs, PairsBesideOrderStatistics)
{
    const std::vector<double> own = {3, 1, 2, 5, 4}, other = {1, 2, 3, 4, 5};
    Companion comp(other, 1, 0);
    eci_rtstat_opt_t opt = WinOpts("WIN_STAT=ex1;");
    Ctx ctx(&opt, "double");
    ASSERT_NE(nullptr, ctx.c);
    Options o("WIN_STAT2=cor;");
    const eci_rtstat_src_t *sides[2] = {nullptr, &comp.src};
    ASSERT_EQ(0, eci_rt_stat_add_pair(&ctx.c, &opt.dt, 0, o.list, sides, nullptr));
    for (double v : own) ASSERT_EQ(0, eci_rt_stat_acc(ctx.c, &v, sizeof v, 0));
    ASSERT_EQ(0, eci_rt_stat_calc(ctx.c, 0, 0));
    sdstat_t *s = eci_rt_stat_set_sdstat(ctx.c, nullptr);
    EXPECT_EQ(3, s->ex1[0].median);
    ASSERT_EQ(1, s->corr_count);
    EXPECT_NEAR(0.6, s->corr[0].r, 1e-15);  // sorted, it would be 1
}

TEST(StatPairs, RefusedPairs)
{
    Companion comp({1, 2, 3}, 2, 0);
    ecidtpar_t dt;
    eci_rt_ut_get_coldtpar("double[2]", &dt);
    Options o("WIN_STAT2=cor;");
    const eci_rtstat_src_t *sides[2] = {nullptr, &comp.src};
    struct Case {
        const char *what;
        int32_t elem[2];
    } cases[] = {
        {"own element beyond the count", {2, 0}},
        {"companion element beyond the count", {0, 2}},
        {"negative element", {-1, 0}},
    };
    for (const Case &c : cases) {
        eci_rtstat_t *ctx = nullptr;
        EXPECT_EQ(-1, eci_rt_stat_add_pair(&ctx, &dt, 0, o.list, sides, c.elem)) << c.what;
        EXPECT_EQ(ECI_RTSTAT_ERR_PAIR, last_code()) << c.what;
        EXPECT_EQ(nullptr, ctx) << c.what;
    }

    // A companion whose samples cannot be read as numbers fails the
    // calculation, and the context is usable again after a clear.
    eci_rtstat_src_t bad = comp.src;
    bad.dt.type = ECI_DT_STRING;
    const eci_rtstat_src_t *bad_sides[2] = {nullptr, &bad};
    eci_rtstat_t *ctx = nullptr;
    ASSERT_EQ(0, eci_rt_stat_add_pair(&ctx, &dt, 0, o.list, bad_sides, nullptr));
    const double v[2] = {1, 2};
    for (int i = 0; i < 3; i++) ASSERT_EQ(0, eci_rt_stat_acc(ctx, v, sizeof v, 0));
    EXPECT_EQ(-1, eci_rt_stat_calc(ctx, 0, 0));
    EXPECT_EQ(147009, last_code());
    eci_rt_stat_clear(ctx);
    eci_rt_stat_end(ctx);
}

// Every allocation of a creation failing in turn leaves nothing behind and
// records code 1; a value array that cannot grow refuses the value without
// counting it.
TEST(StatContext, ExhaustedMemory)
{
    eci_rtstat_opt_t opt = WinOpts("WIN_STAT=ex1|ex2|ci|acor|kstest|sma|ses;STAT_MA_EX=teq;");
    opt.bits |= ECI_RTSTAT_OLDER;
    ecidtpar_t dt;
    eci_rt_ut_get_coldtpar("double[2]", &dt);
    int needed;
    {
        MemdrvProbe probe;
        eci_rtstat_t *c = eci_rt_stat_init(&opt, &dt, 0);
        ASSERT_NE(nullptr, c);
        needed = probe.calls();
        eci_rt_stat_end(c);
    }
    for (int k = 1; k <= needed; k++) {
        MemdrvProbe probe;
        probe.fail_call(k);
        EXPECT_EQ(nullptr, eci_rt_stat_init(&opt, &dt, 0)) << "allocation " << k;
        EXPECT_TRUE(code_recorded(1)) << "allocation " << k;
        eci_error_clear_all();
    }

    eci_rtstat_t *c = eci_rt_stat_init(&opt, &dt, 0);
    ASSERT_NE(nullptr, c);
    const double v[2] = {1, 2};
    {
        MemdrvProbe probe;
        probe.fail_call(2);  // the second element's array
        EXPECT_EQ(-1, eci_rt_stat_acc(c, v, sizeof v, 1));
    }
    EXPECT_EQ(1, last_code());
    sdstat_t *s = eci_rt_stat_set_sdstat(c, nullptr);
    EXPECT_EQ(1, s->basic[0].count);
    EXPECT_EQ(0, s->basic[1].count);
    ASSERT_EQ(0, eci_rt_stat_calc(c, 0, 0));  // nothing read beyond the arrays
    eci_rt_stat_clear(c);
    for (int i = 0; i < 300; i++) ASSERT_EQ(0, eci_rt_stat_acc(c, v, sizeof v, 1));
    {
        MemdrvProbe probe;  // accumulating within capacity allocates nothing
        for (int i = 0; i < 200; i++) ASSERT_EQ(0, eci_rt_stat_acc(c, v, sizeof v, 1));
        EXPECT_EQ(0, probe.calls());
    }
    ASSERT_EQ(0, eci_rt_stat_calc(c, 0, 0));
    EXPECT_EQ(500, s->basic[1].count);
    eci_rt_stat_end(c);
}

}  // namespace
