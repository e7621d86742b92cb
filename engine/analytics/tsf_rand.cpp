/*
 * tsf_rand.cpp - the process-wide MT19937 generator and the variates drawn
 * from it.
 *
 * Generator states:
 *
 *   never seeded (index 625) --first raw output--> seeded with 5489
 *   any state --tsf_rand_ui32_init(s)--> seeded with s
 *   any state --first variate of the process--> seeded with 10000 (once)
 *
 * The state is shared by every thread and deliberately unlocked: callers
 * that need reproducible sequences use it from one thread.
 */
#include <math.h>

#include "tsf_int.h"
#include "tsf_rand.h"

namespace {

constexpr int kN = 624;
constexpr int kM = 397;
constexpr uint32_t kMatrixA = 0x9908b0dfU;
constexpr uint32_t kUpper = 0x80000000U;
constexpr uint32_t kLower = 0x7fffffffU;
constexpr int kNeverSeeded = kN + 1;

struct RandState {
    uint32_t mt[kN];
    int index = kNeverSeeded;
    bool variates_seeded = false;  // the one-time reseed with 10000 happened
};

RandState g_rand;  // unguarded by design; see above

void seed(uint32_t s)
{
    g_rand.mt[0] = s;
    for (int i = 1; i < kN; i++) {
        uint32_t prev = g_rand.mt[i - 1];
        g_rand.mt[i] = 1812433253U * (prev ^ (prev >> 30)) + (uint32_t)i;
    }
    g_rand.index = kN;
}

void twist()
{
    uint32_t *mt = g_rand.mt;
    for (int i = 0; i < kN; i++) {
        uint32_t y = (mt[i] & kUpper) | (mt[(i + 1) % kN] & kLower);
        mt[i] = mt[(i + kM) % kN] ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
    }
    g_rand.index = 0;
}

// Strictly inside (0, 1), so that logarithms and tangents stay finite.
double uniform()
{
    if (!g_rand.variates_seeded) {
        seed(10000);
        g_rand.variates_seeded = true;
    }
    return (tsf_rand_ui32() + 0.5) * (1.0 / 4294967296.0);
}

double std_normal()
{
    double u1 = uniform();
    double u2 = uniform();
    return sqrt(-2 * log(u1)) * sin(2 * M_PI * u2);
}

}  // namespace

extern "C" {

uint32_t tsf_rand_ui32(void)
{
    if (g_rand.index == kNeverSeeded) seed(5489);
    if (g_rand.index >= kN) twist();
    uint32_t y = g_rand.mt[g_rand.index++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
}

void tsf_rand_ui32_init(uint32_t s) { seed(s); }

double tsf_rand_exp(double lambda) { return -log(uniform()) / lambda; }

double tsf_rand_normal(double mean, double dev) { return std_normal() * dev + mean; }

double tsf_rand_lnormal(double mean, double dev) { return exp(std_normal() * dev + mean); }

double tsf_rand_chi(int k)
{
    double sum = 0;
    for (int i = 0; i < k; i++) {
        double z = std_normal();
        sum += z * z;
    }
    return sum;
}

double tsf_rand_cauchy(double location, double scale) { return location + scale * tan(M_PI * (uniform() - 0.5)); }

double tsf_rand_gamma(double scale, double shape)
{
    const double e = 2.718281828459045;
    // The integer part counts draws; a shape no count can hold is no shape.
    if (!(shape >= 0 && shape < 2147483647.0)) return tsf::nan_result();
    int n = (int)shape;
    double f = shape - n;
    double sum = 0;
    for (int i = 0; i < n; i++) sum -= log(uniform());
    double x = 0;
    if (fabs(f) >= 0.01) {
        // Rejection for the fractional shape f in (0, 1).
        double c = (f + e) / e;
        for (;;) {
            double u1 = uniform();
            double u2 = uniform();
            double p = c * u1;
            if (p <= 1) {
                x = pow(p, 1 / f);
                if (u2 <= exp(-x)) break;
            } else {
                x = -log((c - p) / f);
                if (u2 <= pow(x, f - 1)) break;
            }
        }
    }
    return scale * (x + sum);
}

double tsf_rand_igauss(double mean, double shape)
{
    double z = std_normal();
    double y = z * z;
    double x = mean + mean * mean * y / (2 * shape) - (mean / (2 * shape)) * sqrt(4 * mean * shape * y + mean * mean * y * y);
    double u = uniform();
    return u < mean / (mean + x) ? x : mean * mean / x;
}

}  // extern "C"
