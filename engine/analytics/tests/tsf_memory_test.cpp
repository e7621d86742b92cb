// Exhausted memory: every allocation of each constructor fails in turn and
// the constructor must come back empty with code 1 (never a crash or a
// partly built object); the per-value paths must not allocate at all.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <vector>

#include "error_test_util.h"
#include "memdrv_probe.h"
#include "tsf_lib.h"
#include "tsf_matx.h"
#include "tsf_rts.h"
#include "tsf_ses.h"
#include "tsf_sma.h"
#include "tsf_stat.h"

namespace {

// Drives the library's allocations through MemdrvProbe, which counts them and can make a chosen
// one fail. The first test runs each builder once to learn its count, then once per allocation
// with that one failing. The autocorrelation test fails only the first allocation and looks at
// what the outputs hold afterwards. The last test requires a count of zero while samples are added
// and statistics computed. Each measurement has a probe in a block of its own, so setup outside
// the block is not counted.
const double kValues[] = {3, 1, 4, 1, 5, 9, 2, 6};

// One constructor: run() builds and releases, returning false on failure.
struct Build {
    const char *what;
    // Runs once to count and once more for each allocation, so it must release whatever it
    // obtained on every path, including a half-finished one.
    std::function<bool()> run;
};

TEST(ExhaustedMemory, EveryAllocationFailsCleanly)
{
    const Build builds[] = {
        {"sma with deviations",
         [] {
             tsf_sma_param_t p;
             tsf_sma_set_defpar(&p);
             // Set after the defaults are filled in, so that they cannot overwrite the choice.
             p.flags = TSF_SMA_STDEV | TSF_SMA_WEIGHTED;
             tsf_sma_t *s = tsf_sma_init(&p);
             tsf_sma_end(s);
             return s != nullptr;
         }},
        {"ses",
         [] {
             tsf_ses_t *s = tsf_ses_init(nullptr);
             tsf_ses_end(s);
             return s != nullptr;
         }},
        {"basic record with modes",
         [] {
             tsf_stat_param_t p = {TSF_STAT_ORDER | TSF_STAT_SHAPE, 10, 0.95, 0};
             tsf_stat_basic_t *r = tsf_stat_get_basic(kValues, 8, &p);
             tsf_stat_free_basic(r);
             return r != nullptr;
         }},
        {"matrix product",
         [] {
             tsf_matx_t *a = tsf_matx_allocset(kValues, 8, 4, 1);
             // Each step runs only if the one before succeeded, so tsf_matx_mul never gets a null
             // operand, which it would refuse with an argument error. The shapes are 2x4 and 4x2.
             tsf_matx_t *b = a != nullptr ? tsf_matx_allocset(kValues, 8, 2, 1) : nullptr;
             tsf_matx_t *m = b != nullptr ? tsf_matx_mul(a, b) : nullptr;
             tsf_matx_free(a);
             tsf_matx_free(b);
             tsf_matx_free(m);
             return m != nullptr;
         }},
        {"contingency test",
         [] {
             tsf_matx_t *t = tsf_matx_allocset(kValues, 8, 4, 1);
             tsf_stat_cstest_t r;
             // The -1 stands for a table that could not be built, so a failure there and one
             // inside the test itself both come out as false.
             int rc = t != nullptr ? tsf_stat_cstestm(t, nullptr, &r) : -1;
             tsf_matx_free(t);
             return rc == 0;
         }},
        {"Kolmogorov-Smirnov test",
         [] {
             tsf_stat_kstest_t r;
             return tsf_stat_kstest(kValues, 8, &r) == 0;
         }},
        {"paired t test",
         [] {
             tsf_stat_ttest_param_t p;
             tsf_stat_set_ttest_defpar(&p);
             tsf_stat_ttest_t r;
             return tsf_stat_ttest(kValues, 4, kValues + 4, 4, &p, &r) == 0;
         }},
    };
    for (const Build &b : builds) {
        int needed;
        {
            MemdrvProbe probe;
            ASSERT_TRUE(b.run()) << b.what;
            // Read while the probe still exists; the count is needed after its block has ended.
            needed = probe.calls();
        }
        // With a count of zero the loop below would not run at all and the case would pass without
        // testing anything.
        ASSERT_GT(needed, 0) << b.what;
        // Counts from 1 through the last allocation: a builder needing three runs three times,
        // failing the first, then the second, then the third.
        for (int k = 1; k <= needed; k++) {
            MemdrvProbe probe;
            probe.fail_call(k);
            EXPECT_FALSE(b.run()) << b.what << ", allocation " << k << " failing";
            EXPECT_TRUE(code_recorded(TSF_ERR_MEMORY)) << b.what << ", allocation " << k << " failing";
            // Otherwise the memory error from this round could satisfy the check of the next one.
            eci_error_clear_all();
        }
    }
}

// Without the work matrix the partial autocorrelations are NaN and the
// call fails, so that stale contents are never read as results; the
// record form fails the same way.
TEST(ExhaustedMemory, AcfWithoutItsWorkMatrix)
{
    // The sevens are markers: finding NaN later proves that the failing call wrote to pacf.
    double acf[3], pacf[3] = {7, 7, 7};
    {
        MemdrvProbe probe;
        probe.fail_call(1);
        EXPECT_EQ(-1, tsf_stat_acf(kValues, 8, 3, acf, nullptr, pacf, nullptr, nullptr));
    }
    EXPECT_EQ(TSF_ERR_MEMORY, last_code());
    // The lag 0 autocorrelation is 1 by definition, and it is delivered even though the call
    // returns -1.
    EXPECT_EQ(1, acf[0]);
    for (double v : pacf) EXPECT_TRUE(isnan(v));

    tsf_stat_acf_t r;
    tsf_stat_clear_autocorr(&r);
    // Planted after the clearing call, so the NaN expected below must come from tsf_stat_get_acf.
    r.pacf[1] = 7;
    {
        MemdrvProbe probe;
        probe.fail_call(1);
        EXPECT_EQ(-1, tsf_stat_get_acf(kValues, 8, 3, &r));
    }
    EXPECT_EQ(TSF_ERR_MEMORY, last_code());
    EXPECT_TRUE(isnan(r.pacf[1]));
}

// Per-sample paths run for every inserted value: no allocation.
TEST(ExhaustedMemory, PerValuePathsDoNotAllocate)
{
    tsf_sma_param_t sp;
    tsf_sma_set_defpar(&sp);
    sp.flags = TSF_SMA_WEIGHTED | TSF_SMA_EXPONENTIAL | TSF_SMA_STDEV;
    tsf_sma_t *sma = tsf_sma_init(&sp);
    tsf_ses_param_t ep;
    tsf_ses_set_defpar(&ep);
    tsf_ses_t *ses = tsf_ses_init(&ep);
    ASSERT_NE(nullptr, sma);
    ASSERT_NE(nullptr, ses);
    tsf_rts_param_t rp;
    tsf_rts_set_defpar(&rp);
    // Starts from zero because the accumulator adds each sample to what is already there.
    tsf_rts_basic_t basic = {};
    tsf_rts_ex1_t ex1;
    tsf_rts_ex2_t ex2;
    tsf_rts_ci_t ci;
    std::vector<double> buffer;
    {
        MemdrvProbe probe;
        for (int i = 0; i < 100; i++) {
            double v = sin(i * 0.1);
            tsf_sma_add(sma, v);
            tsf_ses_add(ses, v);
            tsf_rts_basic_acc(&basic, &rp, v);
        }
        // Completes the accumulated record before the later calculations take it as input.
        tsf_rts_basic_calc(&basic);
        EXPECT_EQ(0, probe.calls());
    }
    // Filled between the two probes because growing a vector allocates. It repeats the samples
    // accumulated above, so the buffer and the basic record describe the same series.
    for (int i = 0; i < 100; i++) buffer.push_back(sin(i * 0.1));
    {
        MemdrvProbe probe;
        tsf_rts_ex1_calc(buffer.data(), &basic, &ex1, &rp);
        tsf_rts_ex2_calc(buffer.data(), &basic, &ex2, &rp);
        tsf_rts_ci_calc(&basic, &ci, &rp);
        EXPECT_EQ(0, probe.calls());
    }
    tsf_sma_end(sma);
    tsf_ses_end(ses);
}

}  // namespace
