// Moving averages and exponential smoothing: the filling phase, the three
// averages over a ring that wraps many times (checked against closed forms
// for a linear series), the exponential seeding, the smoothing forecasts
// and the parameter rules.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>
#include <vector>
#include <random>

#include "error_test_util.h"
#include "tsf_lib.h"
#include "tsf_ses.h"
#include "tsf_sma.h"

namespace {

// Feeds values one at a time to the moving averages and the exponential smoothing, then reads the
// results straight from the handle's result record. Sma and Ses tie a handle to a test's scope, so
// it is ended even when an ASSERT leaves the test early. Expected values come from small hand
// calculations, from closed forms for the series 1, 2, 3, ..., and from ReferenceWalk, a plain
// recomputation that takes the same values in step with the real add and must match it bit for
// bit.
struct Sma {
    tsf_sma_t *s;
    explicit Sma(const tsf_sma_param_t *p) : s(tsf_sma_init(p)) {}
    ~Sma() { tsf_sma_end(s); }
};

// The parameter pointer may be null, which selects single smoothing. If init fails, the destructor
// passes null to tsf_ses_end, which accepts it.
struct Ses {
    tsf_ses_t *s;
    explicit Ses(const tsf_ses_param_t *p) : s(tsf_ses_init(p)) {}
    ~Ses() { tsf_ses_end(s); }
};

// An add returns 1 until the shortest period is full and 0 from then on, even while longer periods
// are still NaN. A caller using the longer averages must therefore test them for NaN instead of
// relying on the return value.
TEST(MovingAverage, DefaultsFillPeriodByPeriod)
{
    Sma m(nullptr);
    ASSERT_NE(nullptr, m.s);
    for (int i = 1; i <= 9; i++) EXPECT_EQ(1, tsf_sma_add(m.s, i)) << i;
    EXPECT_TRUE(isnan(m.s->res.sma[0]));
    EXPECT_EQ(0, tsf_sma_add(m.s, 10));
    EXPECT_EQ(5.5, m.s->res.sma[0]);
    EXPECT_TRUE(isnan(m.s->res.sma[1]) && isnan(m.s->res.sma[2]));
    for (int i = 11; i <= 20; i++) tsf_sma_add(m.s, i);
    // After 20 values the first period covers 11 to 20, mean 15.5, and the second 1 to 20, mean
    // 10.5.
    EXPECT_EQ(15.5, m.s->res.sma[0]);
    EXPECT_EQ(10.5, m.s->res.sma[1]);
    EXPECT_TRUE(isnan(m.s->res.sma[2]));
    for (int i = 21; i <= 30; i++) tsf_sma_add(m.s, i);
    EXPECT_EQ(25.5, m.s->res.sma[0]);
    EXPECT_EQ(20.5, m.s->res.sma[1]);
    EXPECT_EQ(15.5, m.s->res.sma[2]);
    // Without the flags the other variants stay NaN.
    EXPECT_TRUE(isnan(m.s->res.wma[0]) && isnan(m.s->res.ema[0]));
    // Unlike wma and ema, which exist and hold NaN, dev is a null pointer without its flag, so
    // check it before indexing.
    EXPECT_EQ(nullptr, m.s->res.dev);
}

// For the series 1, 2, 3, ... the last P values at count c have the mean
// c - (P - 1) / 2, the weighted mean c - P + (2P + 1) / 3 and the
// deviation sqrt(P (P + 1) / 12); every period is checked long after the
// ring has wrapped.
TEST(MovingAverage, ClosedFormsOverAWrappingRing)
{
    // Worked for P = 3 at c = 5, where the window is 3, 4, 5: the mean is 5 - 1 = 4, the weighted
    // mean is (3 + 8 + 15) / 6 = 5 - 3 + 7 / 3, and the deviation is sqrt(3 * 4 / 12) = 1. Period
    // slots beyond k are 0 and not used.
    struct Case {
        int k;
        int period[3];
    } cases[] = {{3, {3, 5, 7}}, {2, {4, 9, 0}}, {1, {6, 0, 0}}, {3, {1, 2, 3}}};
    for (const Case &c : cases) {
        tsf_sma_param_t p;
        tsf_sma_set_defpar(&p);
        p.flags = TSF_SMA_WEIGHTED | TSF_SMA_STDEV;
        p.k = c.k;
        for (int i = 0; i < 3; i++) p.period[i] = c.period[i];
        Sma m(&p);
        ASSERT_NE(nullptr, m.s);
        for (int x = 1; x <= 100; x++) {
            tsf_sma_add(m.s, x);
            for (int i = 0; i < c.k; i++) {
                double P = c.period[i];
                if (x < P) {
                    EXPECT_TRUE(isnan(m.s->res.sma[i])) << "period " << P << " at " << x;
                    continue;
                }
                EXPECT_NEAR(x - (P - 1) / 2, m.s->res.sma[i], 1e-12) << "period " << P << " at " << x;
                EXPECT_NEAR(x - P + (2 * P + 1) / 3, m.s->res.wma[i], 1e-12) << "period " << P << " at " << x;
                // The deviation divides by P - 1, so period 1 has none and must give NaN. The
                // others get a wider tolerance than the means because subtracting two close sums
                // of squares loses digits.
                if (P > 1)
                    EXPECT_NEAR(sqrt(P * (P + 1) / 12), m.s->res.dev[i], 1e-9) << "period " << P << " at " << x;
                else
                    EXPECT_TRUE(isnan(m.s->res.dev[i]));
            }
        }
    }
}

TEST(MovingAverage, WeightedAndExponential)
{
    tsf_sma_param_t p;
    tsf_sma_set_defpar(&p);
    p.flags = TSF_SMA_WEIGHTED | TSF_SMA_EXPONENTIAL;
    p.k = 1;
    p.period[0] = 3;
    Sma m(&p);
    ASSERT_NE(nullptr, m.s);
    EXPECT_EQ(1, tsf_sma_add(m.s, 1));
    EXPECT_EQ(1, tsf_sma_add(m.s, 2));
    EXPECT_TRUE(isnan(m.s->res.ema[0]));
    EXPECT_EQ(0, tsf_sma_add(m.s, 3));
    // The newest value weighs most: (1 * 1 + 2 * 2 + 3 * 3) / (1 + 2 + 3).
    EXPECT_DOUBLE_EQ(14.0 / 6, m.s->res.wma[0]);
    EXPECT_EQ(2, m.s->res.ema[0]);  // seeded with the simple average
    tsf_sma_add(m.s, 4);
    EXPECT_EQ(3, m.s->res.ema[0]);  // factor 2 / (3 + 1)

    // A factor given by the caller replaces the derived 2 / (P + 1). From the seed 2 the value 6
    // leads to 3 here; the derived 0.5 would lead to 4.
    p.factor[0] = 0.25;
    Sma f(&p);
    for (double x : {1.0, 2.0, 3.0, 6.0}) tsf_sma_add(f.s, x);
    EXPECT_EQ(2 + (6 - 2) * 0.25, f.s->res.ema[0]);
}

// A period list the walk cannot use is replaced by the default one (three
// periods 10, 20, 30); the caller's flags and factors stay.
TEST(MovingAverage, BadPeriodListsTakeTheDefaults)
{
    EXPECT_EQ(-1, tsf_sma_add(nullptr, 1));
    EXPECT_EQ(TSF_ERR_SMA_ARG, last_code());
    struct Case {
        const char *what;
        int k;
        int period[3];
    } cases[] = {
        {"no periods", 0, {10, 20, 30}},
        {"four periods", 4, {4, 5, 6}},
        {"negative count", -1, {4, 5, 6}},
        {"zero period", 1, {0, 20, 30}},
        {"negative period", 2, {5, -20, 30}},
        {"descending", 3, {10, 30, 20}},
        {"repeated", 2, {10, 10, 30}},
    };
    // One unusable entry replaces the whole list and k, not just that entry. Periods must be
    // strictly ascending, which is why the repeated 10 is refused as well.
    for (const Case &c : cases) {
        tsf_sma_param_t p;
        tsf_sma_set_defpar(&p);
        p.flags = TSF_SMA_WEIGHTED | TSF_SMA_EXPONENTIAL;
        p.factor[0] = 0.25;
        p.k = c.k;
        for (int i = 0; i < 3; i++) p.period[i] = c.period[i];
        Sma m(&p);
        ASSERT_NE(nullptr, m.s) << c.what;
        EXPECT_EQ(3, m.s->k) << c.what;
        EXPECT_EQ(10, m.s->period[0]) << c.what;
        EXPECT_EQ(20, m.s->period[1]) << c.what;
        EXPECT_EQ(30, m.s->period[2]) << c.what;
        // The ring is as long as the longest period, and wsum is the weight total of a period, 10
        // * 11 / 2 = 55 for the first.
        EXPECT_EQ(30, m.s->len) << c.what;
        EXPECT_EQ(55, m.s->wsum[0]) << c.what;
        EXPECT_EQ(0.25, m.s->factor[0]) << c.what;
        // Thirty values fill the longest default period, which shows that the averages themselves
        // use the replaced list and not only the stored fields.
        for (int x = 1; x <= 30; x++) tsf_sma_add(m.s, x);
        EXPECT_EQ(25.5, m.s->res.sma[0]) << c.what;
        EXPECT_EQ(15.5, m.s->res.sma[2]) << c.what;
    }
    tsf_sma_end(nullptr);
}

// A period whose weight sum P (P + 1) / 2 does not fit 32 bits still gets
// its exact weighted average (the series 1, 2, ...: c - P + (2P + 1) / 3).
TEST(MovingAverage, LongPeriodWeights)
{
    tsf_sma_param_t p;
    tsf_sma_set_defpar(&p);
    p.flags = TSF_SMA_WEIGHTED;
    p.k = 1;
    // The weight sum is 70000 * 70001 / 2 = 2450035000, above the signed 32-bit limit of
    // 2147483647. The product before halving, 4900070000, exceeds the unsigned limit too, so the
    // widening has to happen before the multiplication.
    p.period[0] = 70000;
    Sma m(&p);
    ASSERT_NE(nullptr, m.s);
    for (int x = 1; x <= 70000; x++) tsf_sma_add(m.s, x);
    EXPECT_NEAR(70000 - 70000 + (2 * 70000.0 + 1) / 3, m.s->res.wma[0], 1e-6);
}

// The averages of a walk that tests every period at every value, as the add first did: the add
// must give the same bits over random values, any one to three periods and every flag.
struct ReferenceWalk {
    int k, period[3], len;
    bool weighted;
    std::vector<double> ring;
    // Slot after the newest value, which is also the newest value's position counted from 1. After
    // an add it lies in 1 to len.
    int pos = 0;
    uint64_t count = 0;
    // Not initialised: an entry has a meaning only once its period has filled, so compare no entry
    // before that.
    double sma[3], wma[3], dev[3];

    // The last used period sets the ring length, so the list must be ascending with k from 1 to 3.
    // len is declared before ring because the ring is sized from it.
    ReferenceWalk(const tsf_sma_param_t &p)
        : k(p.k), len(p.period[p.k - 1]), weighted(p.flags & TSF_SMA_WEIGHTED), ring((size_t)len)
    {
        for (int i = 0; i < 3; i++) period[i] = p.period[i];
    }
    // False while the first period is not reached.
    bool add(double x)
    {
        // A full ring starts over at slot 0 and overwrites the oldest value. With len 3 the fourth
        // value goes to ring[0] and pos becomes 1.
        if (pos < len) ring[(size_t)pos++] = x;
        else ring[0] = x, pos = 1;
        if (++count < (uint64_t)period[0]) return false;
        // m is the longest period already full, and the walk goes no further back. With periods
        // 10, 20, 50 and 30 values seen, m is 20.
        int m = (k == 1 || count < (uint64_t)period[1]) ? period[0]
                : (k == 3 && count < (uint64_t)period[2]) ? period[1] : len;
        double sum = 0, sumsq = 0, wsum[3] = {0, 0, 0};
        // Weights run down from P at the newest value to 1 at the oldest, one counter per period,
        // as each period starts with a different weight.
        int countdown[3] = {period[0], period[1], period[2]};
        int filled = count < (uint64_t)len ? (int)count : len;
        int at = pos;
        // The walk goes from newest to oldest. Floating-point sums depend on the order of
        // addition, so changing the direction could alter the last bits and break the comparison.
        for (int j = 1; j <= m; j++) {
            double v = ring[(size_t)at - 1];
            // Stepping back from position 1 leads to the last filled position, which is len once
            // the ring is full.
            at = at > 1 ? at - 1 : filled;
            sum += v;
            sumsq += v * v;
            if (weighted)
                for (int i = 0; i < k; i++)
                    if (countdown[i] > 0) wsum[i] += v * countdown[i]--;
            for (int i = 0; i < k; i++) {
                // When j reaches a period, the running sums cover exactly its newest P values, so
                // one walk serves all periods. The periods are distinct, so at most one matches
                // and the loop can stop.
                if (j != period[i]) continue;
                sma[i] = sum / j;
                // Computed in double, so long periods cannot overflow an integer product.
                wma[i] = wsum[i] / ((double)period[i] * (period[i] + 1.0) / 2);
                dev[i] = sqrt((sumsq - j * sma[i] * sma[i]) / (j - 1));
                break;
            }
        }
        return true;
    }
};

// Comparing bytes lets equal NaNs match, which == would not, and tells 0.0 from -0.0. Period 1
// relies on the first, since its deviation is NaN.
bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST(MovingAverage, EqualsTheWalkTestingEveryPeriod)
{
    const std::vector<std::vector<int32_t>> lists = {{1}, {2}, {5, 6}, {1, 2, 3}, {10, 20, 50}, {7, 64, 100}, {3, 200}};
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> value(-1e6, 1e6);
    for (const auto &periods : lists) {
        // The second pass runs without flags, to show that the simple averages keep the same bits
        // when neither weights nor deviations are wanted.
        for (uint32_t flags : {TSF_SMA_WEIGHTED | TSF_SMA_STDEV, 0u}) {
            tsf_sma_param_t p{};
            p.flags = flags;
            p.k = (int32_t)periods.size();
            for (size_t i = 0; i < periods.size(); i++) p.period[i] = periods[i];
            SCOPED_TRACE(::testing::Message() << "periods " << periods.front() << ".." << periods.back() << " flags "
                                              << flags);
            Sma m(&p);
            ASSERT_NE(nullptr, m.s);
            ReferenceWalk ref(p);
            // Three full rings plus 17 values, so wrapping is covered for every list; the longest,
            // 200, takes 617 values.
            const int n = 3 * periods.back() + 17;
            for (int t = 0; t < n; t++) {
                // Every fifth value is scaled from up to 1e6 down to about 1e-3. Mixing such sizes
                // makes rounding sensitive to the order of summation, so an add that summed
                // differently would be likely to show.
                const double x = t % 5 == 0 ? value(rng) * 1e-9 : value(rng);
                const bool reached = ref.add(x);
                ASSERT_EQ(reached ? 0 : 1, tsf_sma_add(m.s, x));
                if (!reached) continue;
                for (int i = 0; i < p.k; i++) {
                    // A period not yet filled keeps the value it had.
                    if ((uint64_t)t + 1 < (uint64_t)p.period[i]) continue;
                    ASSERT_TRUE(same_bits(ref.sma[i], m.s->res.sma[i])) << "sma " << i << " at " << t;
                    if (flags & TSF_SMA_WEIGHTED) {
                        ASSERT_TRUE(same_bits(ref.wma[i], m.s->res.wma[i])) << "wma " << i << " at " << t;
                    }
                    if (flags & TSF_SMA_STDEV) {
                        ASSERT_TRUE(same_bits(ref.dev[i], m.s->res.dev[i])) << "dev " << i << " at " << t;
                    }
                }
            }
        }
    }
}

TEST(Smoothing, SingleAndDouble)
{
    tsf_ses_param_t p;
    tsf_ses_set_defpar(&p);
    p.type = 0;
    p.alpha = 0.5;
    Ses single(&p);
    ASSERT_NE(nullptr, single.s);
    tsf_ses_add(single.s, 10);
    EXPECT_EQ(10, single.s->res.forecast[0]);
    EXPECT_EQ(0.5, single.s->res.alpha);
    EXPECT_EQ(0, single.s->res.beta);
    tsf_ses_add(single.s, 20);
    // 0.5 * 20 + 0.5 * 10 = 15. The error is the new value minus the forecast made before it, 20 -
    // 10.
    EXPECT_EQ(15, single.s->res.forecast[0]);
    EXPECT_EQ(10, single.s->error);

    // Restores the double type that the single case had set to 0.
    tsf_ses_set_defpar(&p);
    p.alpha = p.beta = 0.5;
    p.h = 3;
    Ses twofold(&p);
    ASSERT_NE(nullptr, twofold.s);
    tsf_ses_add(twofold.s, 10);
    EXPECT_EQ(0.5, twofold.s->res.beta);
    tsf_ses_add(twofold.s, 20);
    // The second value sets the level to itself and the trend to the step 20 - 10. Forecast i is
    // then level + (i + 1) * trend, giving 30, 40, 50.
    EXPECT_EQ(20, twofold.s->level);
    EXPECT_EQ(10, twofold.s->trend);
    EXPECT_EQ(30, twofold.s->res.forecast[0]);
    EXPECT_EQ(40, twofold.s->res.forecast[1]);
    EXPECT_EQ(50, twofold.s->res.forecast[2]);
    EXPECT_EQ(0, twofold.s->res.forecast[3]);  // beyond h: not maintained
    EXPECT_EQ(3, twofold.s->res.h);
    // Third value: the stored trend, not x - level, carries on.
    tsf_ses_add(twofold.s, 25);
    // This gives a level of 27.5 and a trend of 8.75. Halves and quarters are exact in binary, so
    // plain equality holds.
    EXPECT_EQ(0.5 * (10 + 20) + 0.5 * 25, twofold.s->level);
    EXPECT_EQ(0.5 * (27.5 - 20) + 0.5 * 10, twofold.s->trend);
}

TEST(Smoothing, ParameterRules)
{
    struct Case {
        const char *what;
        double alpha, beta;
        int h;
        double want_alpha, want_beta;
        int want_h;
    } cases[] = {
        {"in range", 0.3, 0.2, 5, 0.3, 0.2, 5},
        {"alpha 1", 1.0, 0.2, 20, 0.66, 0.2, 20},
        {"alpha 0, beta negative", 0.0, -0.5, 1, 0.66, 0.66, 1},
        {"beta NaN", 0.3, NAN, 1, 0.3, 0.66, 1},
        {"h 0", 0.3, 0.2, 0, 0.3, 0.2, 1},
        {"h 21", 0.3, 0.2, 21, 0.3, 0.2, 1},
    };
    // Each field is judged on its own, so a bad alpha leaves a good beta alone. Both factors must
    // lie strictly between 0 and 1, otherwise they become 0.66. An h outside 1 to 20 becomes 1 and
    // is not clamped to the nearer limit, as 21 shows.
    for (const Case &c : cases) {
        tsf_ses_param_t p;
        tsf_ses_set_defpar(&p);
        p.alpha = c.alpha;
        p.beta = c.beta;
        p.h = c.h;
        Ses s(&p);
        ASSERT_NE(nullptr, s.s) << c.what;
        EXPECT_EQ(c.want_alpha, s.s->alpha) << c.what;
        EXPECT_EQ(c.want_beta, s.s->beta) << c.what;
        EXPECT_EQ(c.want_h, s.s->h) << c.what;
    }
    // Without a record: single smoothing; the defaults record: double.
    Ses plain(nullptr);
    EXPECT_EQ(0, plain.s->type);
    tsf_ses_param_t p;
    tsf_ses_set_defpar(&p);
    EXPECT_EQ(TSF_SES_DOUBLE, p.type);
    EXPECT_EQ(-1, tsf_ses_add(nullptr, 1));
    EXPECT_EQ(TSF_ERR_SES_ARG, last_code());
    tsf_ses_end(nullptr);
}

}  // namespace
