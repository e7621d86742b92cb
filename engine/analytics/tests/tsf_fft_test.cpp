// Spectrum objects in both precisions: refused parameters and their
// corrections, transforms of known blocks (reference magnitudes computed
// offline), every power of two against a naive DFT, larger sizes against
// exact tones, averaging of successive blocks, ordering by magnitude, the
// window and sine tables, and exhausted memory at init.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "error_test_util.h"
#include "memdrv_probe.h"
#include "tsf_fft.h"
#include "tsf_lib.h"
#include "tsf_series_expect.h"

namespace {

using Vec = std::vector<double>;

tsf_fft_param_t Param(int n, int window = TSF_WIN_RECT, uint32_t flags = 0, int overlap = 0, double rate = 1)
{
    // Value-initialised, so any field not assigned below is zero rather than indeterminate.
    tsf_fft_param_t p{};
    p.count = n;
    p.overlap = overlap;
    p.rate = rate;
    p.window = window;
    p.flags = flags;
    return p;
}

// A spectrum object of either twin, fed with double blocks (rounded to
// float for the single twin) and read back as doubles.
class Twin {
  public:
    // Only the pointer of the chosen precision is set; the other keeps its null initialiser, which
    // the accessors and the destructor rely on.
    Twin(bool single, const tsf_fft_param_t &p) : single_(single)
    {
        if (single)
            fl_ = tsf_fftfl_init(&p);
        else
            d_ = tsf_fft_init(&p);
    }
    // Ends both pointers without asking which is in use, so both end functions have to accept
    // null. That also covers an init that was refused.
    ~Twin()
    {
        tsf_fft_end(d_);
        tsf_fftfl_end(fl_);
    }
    // A copy would hold the same library object and end it a second time.
    Twin(const Twin &) = delete;
    Twin &operator=(const Twin &) = delete;

    // Must hold before param(), bins(), Mags() or Freqs() is called, since those dereference the
    // object.
    bool ok() const { return single_ ? fl_ != nullptr : d_ != nullptr; }
    // Read back from the object, so it shows the parameters after init has corrected them, not
    // those passed in.
    const tsf_fft_param_t &param() const { return single_ ? fl_->param : d_->param; }
    // A real block of N samples has distinct magnitudes for bins 0 to N/2: 5 for N = 8, and a
    // single one for N = 1.
    int bins() const { return param().count / 2 + 1; }

    // Returns the library's own result. The single twin analyses a rounded copy, so the caller's
    // block is out of its reach.
    int Analyze(const Vec &block)
    {
        if (!single_) return tsf_fft_analyze(d_, block.data());
        std::vector<float> f(block.begin(), block.end());
        return tsf_fftfl_analyze(fl_, f.data());
    }
    // Values come in the order the bins are stored, which is by magnitude, not by frequency, when
    // sorting is on.
    Vec Mags() const
    {
        Vec v;
        for (int i = 0; i < bins(); i++) v.push_back(single_ ? fl_->bins[i].mag : d_->bins[i].mag);
        return v;
    }
    Vec Freqs() const
    {
        Vec v;
        for (int i = 0; i < bins(); i++) v.push_back(single_ ? fl_->bins[i].freq : d_->bins[i].freq);
        return v;
    }

  private:
    bool single_;
    tsf_fft_t *d_ = nullptr;
    tsf_fftfl_t *fl_ = nullptr;
};

// Double first, then single; the loops over it run the same table through both precisions.
const bool kTwins[] = {false, true};
const char *Name(bool single) { return single ? "single" : "double"; }

// |X_k| for k = 0 .. N/2 of the plain DFT in long double.
Vec NaiveDft(const Vec &x)
{
    const size_t n = x.size();
    const long double two_pi = 6.283185307179586476925286766559L;
    // One turn of cosines and sines is tabulated, so the double loop below needs no further
    // trigonometric calls.
    std::vector<long double> c(n), s(n);
    for (size_t m = 0; m < n; m++) {
        c[m] = cosl(two_pi * m / n);
        s[m] = sinl(two_pi * m / n);
    }
    Vec mags;
    // The bins above N/2 mirror those below for real input, so they are left out, as in the
    // library's bins.
    for (size_t k = 0; k <= n / 2; k++) {
        long double re = 0, im = 0;
        for (size_t j = 0; j < n; j++) {
            // The angle repeats every N steps, so the index is reduced exactly in integers: for N
            // = 8, k = 3 and j = 5, 15 % 8 gives entry 7.
            re += x[j] * c[(k * j) % n];
            im -= x[j] * s[(k * j) % n];
        }
        mags.push_back((double)sqrtl(re * re + im * im));
    }
    return mags;
}

// A count must be a positive power of two and the overlap lie from 0 to 99. Zero needs its own
// check, because count & (count - 1) is 0 for it just as for a real power of two.
TEST(Fft, RefusedParameters)
{
    struct Case {
        const char *what;
        int count, overlap;
    } cases[] = {
        {"count 0", 0, 0},        {"count 12", 12, 0},     {"count -8", -8, 0},
        {"count 3", 3, 0},        {"overlap 100", 8, 100}, {"overlap -1", 8, -1},
        {"overlap INT_MIN", 8, INT32_MIN},
    };
    for (bool single : kTwins) {
        for (const Case &c : cases) {
            // A new object for each case; after a refusal its destructor ends two null pointers.
            Twin t(single, Param(c.count, TSF_WIN_RECT, 0, c.overlap));
            EXPECT_FALSE(t.ok()) << Name(single) << " " << c.what;
            EXPECT_EQ(TSF_ERR_FFT_ARG, last_code()) << c.what;
        }
    }
    EXPECT_EQ(nullptr, tsf_fft_init(nullptr));
    EXPECT_EQ(TSF_ERR_FFT_ARG, last_code());
    EXPECT_EQ(nullptr, tsf_fftfl_init(nullptr));
    EXPECT_EQ(TSF_ERR_FFT_ARG, last_code());

    // A refused analysis leaves the bins as they were.
    const tsf_fft_param_t p = Param(4);
    // Held directly rather than through Twin, because Twin cannot pass a null block.
    tsf_fft_t *f = tsf_fft_init(&p);
    ASSERT_NE(nullptr, f);
    const double block[4] = {1, 2, 3, 4};
    ASSERT_EQ(0, tsf_fft_analyze(f, block));
    EXPECT_EQ(-1, tsf_fft_analyze(f, nullptr));
    EXPECT_EQ(TSF_ERR_FFT_ARG, last_code());
    // Bin 0 is the plain sum 1 + 2 + 3 + 4 = 10 from the accepted block, and the counter below
    // shows that the refused one was not counted.
    EXPECT_EQ(10, f->bins[0].mag);
    EXPECT_EQ(1u, f->analyses);
    EXPECT_EQ(-1, tsf_fft_analyze(nullptr, block));
    EXPECT_EQ(TSF_ERR_FFT_ARG, last_code());
    tsf_fft_end(f);
    EXPECT_EQ(-1, tsf_fftfl_analyze(nullptr, nullptr));
    EXPECT_EQ(TSF_ERR_FFT_ARG, last_code());
    tsf_fft_end(nullptr);
    tsf_fftfl_end(nullptr);
}

// Init corrects some parameters instead of refusing them: windows below 1 become 1, while an
// unknown one such as 9 is kept. The no-averaging flag resets the overlap to 0.
TEST(Fft, ParameterCorrections)
{
    struct Case {
        const char *what;
        tsf_fft_param_t in;
        int window, overlap;
        // Whether each optional buffer exists: the standardising one only with its flag, the
        // previous magnitudes only when an overlap survives the corrections.
        bool stdbuf, prev;
    } cases[] = {
        {"window 0", Param(8, 0), 1, 0, false, false},
        {"window -3", Param(8, -3), 1, 0, false, false},
        {"window 9 kept", Param(8, 9), 9, 0, false, false},
        {"overlap 50", Param(8, 2, 0, 50), 2, 50, false, true},
        {"overlap off by flag", Param(8, 2, TSF_FFT_NOAVG, 50), 2, 0, false, false},
        {"standardising", Param(8, 3, TSF_FFT_STD), 3, 0, true, false},
    };
    for (const Case &c : cases) {
        tsf_fft_t *f = tsf_fft_init(&c.in);
        tsf_fftfl_t *fl = tsf_fftfl_init(&c.in);
        ASSERT_NE(nullptr, f);
        ASSERT_NE(nullptr, fl);
        EXPECT_EQ(c.window, f->param.window) << c.what;
        EXPECT_EQ(c.overlap, f->param.overlap) << c.what;
        EXPECT_EQ(c.stdbuf, f->stdbuf != nullptr) << c.what;
        EXPECT_EQ(c.prev, f->prev != nullptr) << c.what;
        EXPECT_EQ(c.window, fl->param.window) << c.what;
        EXPECT_EQ(c.overlap, fl->param.overlap) << c.what;
        EXPECT_EQ(c.stdbuf, fl->stdbuf != nullptr) << c.what;
        EXPECT_EQ(c.prev, fl->prev != nullptr) << c.what;
        tsf_fft_end(f);
        tsf_fftfl_end(fl);
    }

    // Frequencies are set at init, magnitudes start at 0.
    for (bool single : kTwins) {
        // The bin spacing is rate / N = 100 / 8 = 12.5, ending at half the rate, 50. These values
        // are exact in both precisions, so they can be compared for equality.
        Twin t(single, Param(8, 1, 0, 0, 100));
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(Vec({0, 12.5, 25, 37.5, 50}), t.Freqs()) << Name(single);
        EXPECT_EQ(Vec(5, 0), t.Mags()) << Name(single);
    }
}

// A 16-sample block whose magnitudes under three windows and after
// standardising were computed offline.
const Vec kBlock16 = {3, -1, 4, 1, -5, 9, 2, -6, 5, 3, -5, 8, 9, -7, 9, 3};

// Magnitudes are not scaled: a constant 2 over 8 samples gives 16 in bin 0. For 1 2 3 4, bin 1 is
// |(1 - 3) + i(4 - 2)| = sqrt(8) and bin 2 is |1 - 2 + 3 - 4| = 2.
TEST(Fft, KnownTransforms)
{
    struct Case {
        const char *what;
        tsf_fft_param_t p;
        Vec block, mags;
    } cases[] = {
        {"impulse", Param(8), {1, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}},
        {"constant 2, not divided by N", Param(8), Vec(8, 2), {16, 0, 0, 0, 0}},
        {"N = 2", Param(2), {1, -1}, {0, 2}},
        {"N = 1", Param(1, TSF_WIN_HANN), {5}, {5}},
        {"N = 4", Param(4), {1, 2, 3, 4}, {10, sqrt(8.0), 2}},
        {"window 9 is rectangular", Param(8, 9), {1, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}},
        {"rectangular",
         Param(16),
         kBlock16,
         {32.0, 10.574267123863072, 5.698332740755471, 9.84902065206546, 2.8284271247461903, 47.78500999908814,
          23.99018557609829, 20.87521224743411, 12.0}},
        {"Hann",
         Param(16, TSF_WIN_HANN),
         kBlock16,
         {11.49469048756509, 4.732862392190366, 5.037800689806179, 5.247463498816473, 11.279229408449673,
          27.46235846878895, 17.8535534533137, 2.2921780990339826, 2.6881453050778026}},
        {"flat top",
         Param(16, TSF_WIN_FLATTOP),
         kBlock16,
         {2.1498002133175618, 2.223845385145, 1.8888016590760008, 7.069544393737745, 10.720915689982728,
          11.033382396689152, 10.887687707584782, 8.820638077920783, 6.516399515401279}},
        {"standardised",
         Param(16, TSF_WIN_RECT, TSF_FFT_STD),
         kBlock16,
         {0, 1.989486750256119, 1.072108104844434, 1.8530358521077996, 0.5321520841901917, 8.990471220412216,
          4.513613641566166, 3.9275495586196225, 2.2577300841206336}},
        // The conversion refuses a zero variance: the block is used raw.
        {"constant block with standardising", Param(8, TSF_WIN_RECT, TSF_FFT_STD), Vec(8, 2), {16, 0, 0, 0, 0}},
    };
    for (bool single : kTwins) {
        for (const Case &c : cases) {
            Twin t(single, c.p);
            ASSERT_TRUE(t.ok()) << c.what;
            // Kept to show that the library does not window or standardise in the caller's buffer.
            // This bears on the double twin, which is handed the block itself.
            const Vec before = c.block;
            ASSERT_EQ(0, t.Analyze(c.block)) << c.what;
            // The single tolerance has to cover float spacing at the largest magnitude: near 48
            // neighbouring floats are about 3.8e-6 apart.
            ExpectSeries(c.mags, t.Mags(), single ? 2e-5 : 1e-12, std::string(Name(single)) + " " + c.what);
            EXPECT_EQ(before, c.block);
        }
    }
    // With the rate equal to N the spacing is 1, so each frequency is its bin number; an analysis
    // must leave them alone.
    Twin t(false, Param(8, TSF_WIN_RECT, 0, 0, 8));
    ASSERT_EQ(0, t.Analyze({1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Vec({0, 1, 2, 3, 4}), t.Freqs());
}

// Every power of two up to 4096 against the plain DFT of a random block.
TEST(Fft, MatchesNaiveDftAtEverySize)
{
    // A constant seed gives the same blocks on each run, so a failure can be repeated.
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> uni(-1, 1);
    // The tolerance below grows with N: at 4096 the double twin is allowed 1e-13 * 64 * 13, about
    // 8.3e-11, and at N = 1 just 1e-13.
    for (int n = 1; n <= 4096; n *= 2) {
        Vec x(n);
        for (double &v : x) v = uni(rng);
        const Vec want = NaiveDft(x);
        for (bool single : kTwins) {
            Twin t(single, Param(n));
            ASSERT_TRUE(t.ok()) << n;
            ASSERT_EQ(0, t.Analyze(x));
            // Errors grow with log N and the magnitudes with sqrt N.
            ExpectSeries(want, t.Mags(), (single ? 2e-6 : 1e-13) * sqrt((double)n) * (1 + log2((double)n)),
                       std::string(Name(single)) + " N=" + std::to_string(n));
        }
    }
}

// Larger blocks: a level and two tones on exact bins transform to N times
// the level, N/2 times each amplitude, and nothing elsewhere.
TEST(Fft, ExactTonesAtLargeSizes)
{
    for (int n = 8192; n <= 65536; n *= 2) {
        // Both bins lie strictly between 0 and N/2, where a tone of amplitude A yields A * N / 2.
        // For N = 8192 they are 515 and 2730.
        const int k1 = n / 16 + 3, k2 = n / 3;
        Vec x(n);
        // The phase is reduced modulo N in integers before the division, so cos and sin see angles
        // below one turn and long blocks lose no accuracy.
        for (int i = 0; i < n; i++)
            x[i] = 0.25 + 2 * cos(2 * M_PI * ((int64_t)k1 * i % n) / n) + 0.5 * sin(2 * M_PI * ((int64_t)k2 * i % n) / n);
        Vec want(n / 2 + 1, 0);
        // For N = 8192 this is 2048 from the level, then 2 * 4096 = 8192 and 0.5 * 4096 = 2048
        // from the tones.
        want[0] = 0.25 * n;
        want[k1] = n;
        want[k2] = 0.25 * n;
        for (bool single : kTwins) {
            Twin t(single, Param(n));
            ASSERT_TRUE(t.ok());
            ASSERT_EQ(0, t.Analyze(x));
            // The allowance scales with N, as the peaks do: about 8.2e-6 in double at 8192.
            ExpectSeries(want, t.Mags(), single ? 2e-3 * n : 1e-9 * n, std::string(Name(single)) + " N=" + std::to_string(n));
        }
    }
}

// Averaging is of the last two blocks only; the first block is raw.
TEST(Fft, AveragingOfTheLastTwoBlocks)
{
    // Their raw magnitudes are easy to tell apart: 1 in each bin, 16 in bin 0 alone, and 3 in each
    // bin.
    const Vec impulse = {1, 0, 0, 0, 0, 0, 0, 0}, level = Vec(8, 2), impulse3 = {3, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char *what;
        tsf_fft_param_t p;
        // Second block: (1 + 16) / 2 = 8.5. Third: (16 + 3) / 2 = 9.5, not (8.5 + 3) / 2 = 5.75,
        // so what is remembered must be the raw magnitudes, not the averaged ones. Overlaps 1 and
        // 50 agree: the percentage switches averaging on but does not weigh it.
        std::vector<Vec> mags;  // after the impulse, the level, the triple impulse
    } cases[] = {
        {"overlap 50", Param(8, 1, 0, 50), {{1, 1, 1, 1, 1}, {8.5, 0.5, 0.5, 0.5, 0.5}, {9.5, 1.5, 1.5, 1.5, 1.5}}},
        {"overlap 1", Param(8, 1, 0, 1), {{1, 1, 1, 1, 1}, {8.5, 0.5, 0.5, 0.5, 0.5}, {9.5, 1.5, 1.5, 1.5, 1.5}}},
        {"off by flag", Param(8, 1, TSF_FFT_NOAVG, 50), {{1, 1, 1, 1, 1}, {16, 0, 0, 0, 0}, {3, 3, 3, 3, 3}}},
        {"overlap 0", Param(8), {{1, 1, 1, 1, 1}, {16, 0, 0, 0, 0}, {3, 3, 3, 3, 3}}},
    };
    for (bool single : kTwins) {
        for (const Case &c : cases) {
            Twin t(single, c.p);
            ASSERT_TRUE(t.ok());
            // One object takes the three blocks in turn, because the result depends on the block
            // before.
            const Vec *blocks[] = {&impulse, &level, &impulse3};
            for (int i = 0; i < 3; i++) {
                ASSERT_EQ(0, t.Analyze(*blocks[i]));
                ExpectSeries(c.mags[i], t.Mags(), 1e-6, std::string(Name(single)) + " " + c.what + " block " +
                                                          std::to_string(i));
            }
        }
    }
}

// Ordered bins: descending magnitudes, each still with its own frequency,
// on every analysis (averaging on, so that the second pass reads the
// previous magnitudes by frequency, not by position).
TEST(Fft, OrderedByMagnitude)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> uni(-1, 1);
    for (bool single : kTwins) {
        // The two objects differ only in the sort flag. The spacing is 640 / 256 = 2.5, exact in
        // both precisions, so a frequency can serve as a map key.
        Twin sorted(single, Param(256, TSF_WIN_HANN, TSF_FFT_SORT, 50, 640));
        Twin plain(single, Param(256, TSF_WIN_HANN, 0, 50, 640));
        for (int round = 0; round < 3; round++) {
            Vec x(256);
            for (double &v : x) v = uni(rng);
            ASSERT_EQ(0, sorted.Analyze(x));
            ASSERT_EQ(0, plain.Analyze(x));
            std::map<double, double> by_freq;
            const Vec pf = plain.Freqs(), pm = plain.Mags();
            for (size_t i = 0; i < pf.size(); i++) by_freq[pf[i]] = pm[i];
            const Vec sf = sorted.Freqs(), sm = sorted.Mags();
            for (size_t i = 0; i < sf.size(); i++) {
                // Bin 0 has no predecessor; equal neighbours are allowed.
                if (i > 0) {
                    EXPECT_GE(sm[i - 1], sm[i]) << Name(single) << " round " << round;
                }
                // Asserted before the lookup, because operator[] would insert a 0 for an unknown
                // frequency.
                ASSERT_EQ(1u, by_freq.count(sf[i]));
                // Exact equality is asked for: sorting may move a magnitude but not change it.
                EXPECT_EQ(by_freq[sf[i]], sm[i]) << Name(single) << " round " << round << " freq " << sf[i];
            }
        }
    }

    // A NaN in the block makes every magnitude NaN: the order is then
    // arbitrary, but every bin is still there exactly once.
    for (bool single : kTwins) {
        Twin t(single, Param(1024, TSF_WIN_RECT, TSF_FFT_SORT, 0, 1024));
        Vec x(1024, 1);
        // Each bin sums over all samples, so one NaN reaches them all, yet the analysis still
        // reports success.
        x[100] = NAN;
        ASSERT_EQ(0, t.Analyze(x));
        std::set<double> freqs;
        for (double f : t.Freqs()) freqs.insert(f);
        // A set drops duplicates, so 513 distinct frequencies mean that bins 0 to 512 all survived
        // the sort.
        EXPECT_EQ(513u, freqs.size()) << Name(single);
        EXPECT_EQ(0, *freqs.begin());
        EXPECT_EQ(512, *freqs.rbegin());
    }

    // The second member is the magnitude: 2 ranks after 3, so the result is 1, as a descending
    // sort needs. Against NaN both comparisons are false, giving 0 either way; that is no
    // consistent order, hence the arbitrary result above.
    tsf_fft_bin_t a = {1, 2}, b = {0, 3}, n = {0, NAN};
    EXPECT_EQ(1, magni_comp(&a, &b));
    EXPECT_EQ(-1, magni_comp(&b, &a));
    EXPECT_EQ(0, magni_comp(&a, &n));
    tsf_fftfl_bin_t af = {1, 2}, bf = {0, 3};
    EXPECT_EQ(1, magni_compfl(&af, &bf));
    EXPECT_EQ(0, magni_compfl(&af, &af));
}

TEST(FftTables, Windows)
{
    const Vec ones(8, 1);
    struct Case {
        int kind;
        // The windows are symmetric over N - 1 = 7 steps, so entry i equals entry 7 - i. Hann
        // entry 1 is 0.5 - 0.5 * cos(2 pi / 7) = 0.18826. Kinds outside the known range give all
        // ones.
        Vec want;  // N = 8, computed offline
    } cases[] = {
        {TSF_WIN_RECT, ones},
        {0, ones},
        {-2, ones},
        {6, ones},
        {TSF_WIN_HAMMING,
         {0.08000000000000002, 0.25319469114498266, 0.6423596296199047, 0.9544456792351128, 0.9544456792351128,
          0.6423596296199047, 0.25319469114498266, 0.08000000000000002}},
        {TSF_WIN_HANN,
         {0.0, 0.1882550990706333, 0.6112604669781573, 0.9504844339512095, 0.9504844339512095, 0.6112604669781573,
          0.1882550990706333, 0.0}},
        {TSF_WIN_BLACKMAN,
         {-1.3877787807814457e-17, 0.09045342435412812, 0.45918295754596367, 0.9203636180999081, 0.9203636180999081,
          0.45918295754596367, 0.09045342435412812, -1.3877787807814457e-17}},
        {TSF_WIN_FLATTOP,
         {-0.0004210510000000013, -0.036840781154923445, 0.01070371671615349, 0.7808739149387699, 0.7808739149387699,
          0.01070371671615349, -0.036840781154923445, -0.0004210510000000013}},
    };
    for (const Case &c : cases) {
        double *w = tsf_win_create_int(c.kind, 8);
        float *wf = tsf_win_createfl_int(c.kind, 8);
        ASSERT_NE(nullptr, w);
        ASSERT_NE(nullptr, wf);
        for (int i = 0; i < 8; i++) {
            EXPECT_NEAR(c.want[i], w[i], 1e-15) << "kind " << c.kind << " [" << i << "]";
            EXPECT_NEAR(c.want[i], wf[i], 1e-7) << "float kind " << c.kind << " [" << i << "]";
        }
        tsf_win_destroy_int(w);
        tsf_win_destroyfl_int(wf);
    }
    // One sample has no N - 1 to divide by: every kind weighs it 1.
    for (int kind = 1; kind <= 5; kind++) {
        // The usual formula would compute 0 / 0 here and make the whole transform NaN.
        double *w = tsf_win_create_int(kind, 1);
        float *wf = tsf_win_createfl_int(kind, 1);
        EXPECT_EQ(1, w[0]) << kind;
        EXPECT_EQ(1, wf[0]) << kind;
        tsf_win_destroy_int(w);
        tsf_win_destroyfl_int(wf);
    }
    tsf_win_destroy_int(nullptr);
    tsf_win_destroyfl_int(nullptr);
}

TEST(FftTables, SinesAndBitReversal)
{
    for (int n = 1; n <= 65536; n *= 2) {
        double *s = tsf_sintbl_create_int(n);
        float *sf = tsf_sintbl_createfl_int(n);
        ASSERT_NE(nullptr, s);
        ASSERT_NE(nullptr, sf);
        // The table runs a quarter turn past N, so a cosine can be read as the sine N/4 entries
        // further on: for N = 8 it has 10 entries, and cos of step k is entry k + 2.
        for (int k = 0; k < n + n / 4; k++) {
            long double want = sinl(6.283185307179586476925286766559L * k / n);
            ASSERT_NEAR((double)want, s[k], 1e-14) << "N=" << n << " k=" << k;
            ASSERT_NEAR((double)want, sf[k], 3e-6) << "float N=" << n << " k=" << k;
        }
        tsf_sintbl_destroy_int(s);
        tsf_sintbl_destroyfl_int(sf);

        // An involution whose entries reverse the bits of their index.
        int32_t *r = tsf_bitrev_create_int(n);
        ASSERT_NE(nullptr, r);
        const int bits = (int)log2((double)n);
        for (int i = 0; i < n; i++) {
            // Rebuilt bit by bit as an independent reference: with 3 bits, 6 = 110 becomes 011 =
            // 3, and 3 becomes 6 again.
            int rev = 0;
            for (int b = 0; b < bits; b++)
                if (i & (1 << b)) rev |= 1 << (bits - 1 - b);
            ASSERT_EQ(rev, r[i]) << "N=" << n << " i=" << i;
        }
        tsf_bitrev_destroy_int(r);
    }
    int32_t *r8 = tsf_bitrev_create_int(8);
    EXPECT_EQ(std::vector<int32_t>({0, 4, 2, 6, 1, 5, 3, 7}), std::vector<int32_t>(r8, r8 + 8));
    tsf_bitrev_destroy_int(r8);
    tsf_sintbl_destroy_int(nullptr);
    tsf_sintbl_destroyfl_int(nullptr);
    tsf_bitrev_destroy_int(nullptr);
}

// Every allocation of init may fail: each gives no object and code 1; an
// analysis allocates nothing.
TEST(Fft, OutOfMemory)
{
    // Standardising, sorting and an overlap together make init allocate its optional buffers too.
    const tsf_fft_param_t p = Param(16, TSF_WIN_HANN, TSF_FFT_STD | TSF_FFT_SORT, 50);
    for (bool single : kTwins) {
        // Outside the block below, because the count must outlive the probe that measured it.
        int calls;
        {
            MemdrvProbe probe;
            Twin t(single, p);
            ASSERT_TRUE(t.ok());
            calls = probe.calls();
            // Twice, since the second analysis also averages with the previous magnitudes; neither
            // may raise the allocation count.
            ASSERT_EQ(0, t.Analyze(kBlock16));
            ASSERT_EQ(0, t.Analyze(kBlock16));
            EXPECT_EQ(calls, probe.calls()) << Name(single);
        }
        // An allocation added to or removed from init changes this number, and with it the
        // failures tried below.
        EXPECT_EQ(8, calls);  // object, bins, work, sines, bit reversal, window, standardising, previous
        for (int k = 1; k <= calls; k++) {
            MemdrvProbe probe;
            // Counted from 1. When call k fails, init has to release the k - 1 earlier pieces
            // itself, because the caller receives no pointer to them.
            probe.fail_call(k);
            Twin t(single, p);
            EXPECT_FALSE(t.ok()) << Name(single) << " allocation " << k;
            EXPECT_EQ(TSF_ERR_MEMORY, last_code()) << Name(single) << " allocation " << k;
        }
    }
}

}  // namespace
