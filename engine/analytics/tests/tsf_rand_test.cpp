// The process-wide MT19937 generator: the reference outputs for the seed
// 5489, its lazy seeding states and the one-time reseed with 10000 at the
// first variate, each checked in a fresh process since the state is
// process-wide; then every variate's transform against values computed
// offline from the same generator.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include "tsf_rand.h"

namespace {

// Standard normal from the first two uniforms after seeding with 10000.
const double kFirstNormal = 0.832544178220181;

// Runs body in a new process (the test binary started again for this test
// alone), so that it sees the generator as never seeded.
#define EXPECT_IN_FRESH_PROCESS(body)                                          \
    do {                                                                       \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                        \
        EXPECT_EXIT({ exit((body) ? 0 : 1); }, ::testing::ExitedWithCode(0), ""); \
    } while (0)

bool NeverSeededStartsAt5489()
{
    if (tsf_rand_ui32() != 3499211612U) return false;
    for (int i = 2; i < 10000; i++) tsf_rand_ui32();
    return tsf_rand_ui32() == 4123659995U;
}

bool ExplicitSeedMatchesLazySeed()
{
    tsf_rand_ui32_init(5489);
    return tsf_rand_ui32() == 3499211612U && tsf_rand_ui32() == 581869302U;
}

// The first variate reseeds with 10000 whatever was seeded before; later
// variates do not reseed again, and explicit seeds still take effect.
bool FirstVariateReseedsOnce()
{
    tsf_rand_ui32_init(12345);
    if (tsf_rand_normal(0, 1) != kFirstNormal) return false;
    if (tsf_rand_normal(0, 1) == kFirstNormal) return false;
    tsf_rand_ui32_init(5489);
    if (tsf_rand_ui32() != 3499211612U) return false;
    tsf_rand_ui32_init(10000);
    return tsf_rand_normal(0, 1) == kFirstNormal;
}

TEST(RandomGenerator, NeverSeededStartsAt5489) { EXPECT_IN_FRESH_PROCESS(NeverSeededStartsAt5489()); }

TEST(RandomGenerator, ExplicitSeedMatchesLazySeed) { EXPECT_IN_FRESH_PROCESS(ExplicitSeedMatchesLazySeed()); }

TEST(RandomGenerator, FirstVariateReseedsOnce) { EXPECT_IN_FRESH_PROCESS(FirstVariateReseedsOnce()); }

// One draw of each variate right after seeding with 10000 (any variate
// drawn first sets the once-only reseed aside).
TEST(RandomVariates, Transforms)
{
    tsf_rand_exp(1);
    struct Case {
        const char *what;
        double (*draw)();
        double want;
    } cases[] = {
        {"normal(0, 1)", [] { return tsf_rand_normal(0, 1); }, kFirstNormal},
        {"normal(3, 2)", [] { return tsf_rand_normal(3, 2); }, 4.6650883564403625},
        {"lnormal(0.5, 0.25)", [] { return tsf_rand_lnormal(0.5, 0.25); }, 2.030203520749199},
        {"exp(2)", [] { return tsf_rand_exp(2); }, 0.30305359669072507},
        {"chi(3)", [] { return tsf_rand_chi(3); }, 2.1551265592306006},
        {"chi(0)", [] { return tsf_rand_chi(0); }, 0},
        {"cauchy(1, 2)", [] { return tsf_rand_cauchy(1, 2); }, 1.2876566697001066},
        {"gamma(2, 2.5)", [] { return tsf_rand_gamma(2, 2.5); }, 3.3187808590235988},
        {"gamma(1, 0.3)", [] { return tsf_rand_gamma(1, 0.3); }, 0.1879840457277032},
        {"gamma(1.5, 3)", [] { return tsf_rand_gamma(1.5, 3); }, 5.068546773606102},
        {"igauss(1, 2)", [] { return tsf_rand_igauss(1, 2); }, 0.5596117647713142},
        {"igauss(2, 0.5)", [] { return tsf_rand_igauss(2, 0.5); }, 0.43928258692408306},
    };
    for (const Case &c : cases) {
        tsf_rand_ui32_init(10000);
        EXPECT_NEAR(c.want, c.draw(), 1e-13 * fabs(c.want)) << c.what;
    }
    tsf_rand_ui32_init(10000);
    EXPECT_EQ(2342776460U, tsf_rand_ui32());
}

// Uniforms stay strictly inside (0, 1): the variates' logarithms never
// see 0, so long runs stay finite with the expected mean.
TEST(RandomVariates, LongRunsStayFinite)
{
    tsf_rand_ui32_init(7);
    double sum = 0;
    const int n = 200000;
    for (int i = 0; i < n; i++) {
        double x = tsf_rand_exp(4);
        ASSERT_TRUE(isfinite(x) && x > 0);
        sum += x;
    }
    EXPECT_NEAR(0.25, sum / n, 0.005);
}

}  // namespace
