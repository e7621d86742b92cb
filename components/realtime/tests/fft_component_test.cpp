// The FFT plug-in on the real framework and engine, fed by the column source plug-in with
// middle columns of 1000 samples per second: the stored spectra are compared with a reference
// table computed once by tests/fft_reference.py (numpy) for each window function, block size
// and an overlap; refusals, parameter errors and refused windows go through premain, the log and
// the status record; the windows live through column-list changes and stops under a feeder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "basic_statistics_fixture.h"
#include "target_pattern.h"

namespace quor::core::fw {
namespace {

using testing::eventually;
using testing::lastStoredStatus;

// The same id goes to describe and to analysisBase_; with two different ids the tests would start
// another type than the one described here.
inline const BaseId FFT_BASE(std::string("9b38ac82-0dc6-4070-87aa-a1694785707f"));

// Reuses the source, link and log helpers of the basic statistics fixture and swaps the analysis
// type, so startStats and createStats make FFT instances in these tests.
class FFTTest : public BasicStatisticsTest {
protected:
    void SetUp() override {
        BasicStatisticsTest::SetUp();
        describe(FFT_BASE, FFT_PLUGIN);
        analysisBase_ = FFT_BASE;
    }
};

// About 50000 samples and their results: DEBUG lines would cost most of the run.
class FFTSpectrumTest : public FFTTest {
protected:
    // Set in the constructor because gtest builds the fixture before it calls SetUp, so the level
    // is in place when the base class sets up.
    FFTSpectrumTest() { logLevel_ = Level::INFO; }
};

// Each insert logs at DEBUG: under a feeder at full speed the log would rotate.
class FFTLoadTest : public FFTTest {
protected:
    FFTLoadTest() { logLevel_ = Level::WARNING; }
};

// The feed of every column: integers, exact as floats.
double signal(int64_t i) { return static_cast<double>(((7 * i * i + 3 * i) % 61) - 30 + ((i / 8) % 2 == 0 ? 40 : -40)); }

// One expected block of one column. Bin b stands for b * 1000 / count Hz, so bin 3 of 256 samples
// is 11.71875 Hz. The feed switches between +40 and -40 every 8 samples, a period of 16 ms, which
// puts the main peak at 62.5 Hz: bin 16 of 256, bin 32 of 512.
struct Spectrum {
    const char* column;
    int count;            // samples per block
    // Counted from 0 in the feed. A result carries the time of this sample, so the index also
    // finds the block among the stored values.
    int last;             // index of the block's newest sample
    // The first four bins, then count/16, count/8, count/4 and the last one, count/2 - 1.
    std::vector<int> bins;
    // Nine digits are enough to give back the same float: 499.023438f reads as 499.0234375, which
    // is 511 * 1000 / 1024.
    std::vector<float> frequencies;  // of those bins, exact
    std::vector<double> magnitudes;  // of those bins
    // Covers the bins not listed above, where an error would otherwise go unseen.
    double sum;                      // of the magnitudes of bins 0 .. count/2 - 1
};

// One row per block, so the rows of a column are also the number of results expected from it.
// Magnitudes are not scaled by the block size: with the rectangle, bin 0 is the absolute sum of
// the samples, and the 452 and 400 of r256 add up to the 852 of r512's first block. The first and
// last rows of o256 equal those of h256, as they cover the same samples; the middle one, ending at
// 383, exists because of the overlap.
const Spectrum REFERENCE[] = {
    {"r256", 256, 255, {0, 1, 2, 3, 16, 32, 64, 127}, {0.0f, 3.90625f, 7.8125f, 11.71875f, 62.5f, 125.0f, 250.0f, 496.09375f}, {452, 64.978154393216471, 84.080083539559226, 143.98764025346475, 6853.2463443961506, 66.243745870415879, 79.624116949577527, 57.532546438804829}, 37474.558182209308},
    {"r256", 256, 511, {0, 1, 2, 3, 16, 32, 64, 127}, {0.0f, 3.90625f, 7.8125f, 11.71875f, 62.5f, 125.0f, 250.0f, 496.09375f}, {400, 116.94078275960385, 135.88231808976701, 195.33759820248821, 6742.1263546605987, 32.993290691906601, 68.410525505948272, 65.938074563116459}, 36990.341462199278},
    {"h256", 256, 255, {0, 1, 2, 3, 16, 32, 64, 127}, {0.0f, 3.90625f, 7.8125f, 11.71875f, 62.5f, 125.0f, 250.0f, 496.09375f}, {272.8104634001711, 120.23423829732052, 2.8282974956141422, 132.56070839896108, 3998.1630392114912, 5.1671180376518047, 41.760786072800421, 200.07065461206952}, 27270.850351376255},
    {"h256", 256, 511, {0, 1, 2, 3, 16, 32, 64, 127}, {0.0f, 3.90625f, 7.8125f, 11.71875f, 62.5f, 125.0f, 250.0f, 496.09375f}, {267.8893619621204, 125.35284335344879, 5.2426142521161259, 129.06198179771562, 3815.3505177187753, 8.5373949514838987, 43.74274339828645, 199.99444926375364}, 26420.68514117576},
    {"n256", 256, 255, {0, 1, 2, 3, 16, 32, 64, 127}, {0.0f, 3.90625f, 7.8125f, 11.71875f, 62.5f, 125.0f, 250.0f, 496.09375f}, {257.22876456540331, 125.05698086394302, 10.160010468159157, 156.55949932261976, 3750.077192475173, 11.361662893347377, 52.020631527262942, 222.46258901268138}, 27439.521119802666},
    {"n256", 256, 511, {0, 1, 2, 3, 16, 32, 64, 127}, {0.0f, 3.90625f, 7.8125f, 11.71875f, 62.5f, 125.0f, 250.0f, 496.09375f}, {256.40148039360906, 126.2695989075356, 9.6798767785803843, 156.24629766522659, 3562.4888931538485, 10.870458360782333, 51.313167529835084, 223.08006375636597}, 26553.702424026269},
    {"b256", 256, 255, {0, 1, 2, 3, 16, 32, 64, 127}, {0.0f, 3.90625f, 7.8125f, 11.71875f, 62.5f, 125.0f, 250.0f, 496.09375f}, {214.7031965238242, 127.71007976113205, 6.4393343459849435, 172.18014666927755, 3189.555321330542, 15.295091131607746, 51.050789766976884, 234.17786351151392}, 26765.764337188375},
    {"b256", 256, 511, {0, 1, 2, 3, 16, 32, 64, 127}, {0.0f, 3.90625f, 7.8125f, 11.71875f, 62.5f, 125.0f, 250.0f, 496.09375f}, {214.52173082896388, 127.83013973363062, 18.020605748989659, 172.11049311770157, 3021.0449559171584, 15.465552227847422, 51.025468256215483, 234.19090438717384}, 25525.188271736108},
    {"f256", 256, 255, {0, 1, 2, 3, 16, 32, 64, 127}, {0.0f, 3.90625f, 7.8125f, 11.71875f, 62.5f, 125.0f, 250.0f, 496.09375f}, {107.02165682982911, 82.143294097197867, 41.212350039659562, 153.59154841855636, 1734.5389338799648, 15.422877617995539, 71.208692378504537, 178.66528165421838}, 24608.230370191035},
    {"f256", 256, 511, {0, 1, 2, 3, 16, 32, 64, 127}, {0.0f, 3.90625f, 7.8125f, 11.71875f, 62.5f, 125.0f, 250.0f, 496.09375f}, {108.12742445533193, 93.128841277566906, 82.773096441170367, 162.06579696161194, 1602.6984748564817, 20.898040944280023, 64.844176281865771, 193.7870153925449}, 22798.164907877046},
    {"r512", 512, 511, {0, 1, 2, 3, 32, 64, 128, 255}, {0.0f, 1.953125f, 3.90625f, 5.859375f, 62.5f, 125.0f, 250.0f, 498.046875f}, {852, 174.04328631896323, 180.50262319241608, 192.5250902826331, 13589.671935447523, 65.987486276271895, 113.64858116140297, 48.816190466303617}, 86458.431491285548},
    {"r512", 512, 1023, {0, 1, 2, 3, 32, 64, 128, 255}, {0.0f, 1.953125f, 3.90625f, 5.859375f, 62.5f, 125.0f, 250.0f, 498.046875f}, {1093, 70.68348052808193, 76.051328965243883, 86.213414017475856, 12521.116924008467, 9.1124212473392969, 97.616596949494209, 216.08806059015586}, 84549.654665086709},
    {"n1024", 1024, 1023, {0, 1, 2, 3, 64, 128, 256, 511}, {0.0f, 0.9765625f, 1.953125f, 2.9296875f, 62.5f, 125.0f, 250.0f, 499.023438f}, {1023.033309982161, 512.21578202065677, 0.37290034298121755, 0.18498417858581714, 13111.124715001848, 0.3311389161519151, 1.1476504742294624, 1.7314035417240745}, 111595.30983937971},
    {"n1024", 1024, 2047, {0, 1, 2, 3, 64, 128, 256, 511}, {0.0f, 0.9765625f, 1.953125f, 2.9296875f, 62.5f, 125.0f, 250.0f, 499.023438f}, {1023.1219756585631, 512.12430058368557, 0.46877313697722017, 0.27713200325682469, 13097.991617702808, 0.19833790828621189, 1.3980283288437325, 0.84578067685727265}, 111849.40028549061},
    {"h2048", 2048, 2047, {0, 1, 2, 3, 128, 256, 512, 1023}, {0.0f, 0.48828125f, 0.9765625f, 1.46484375f, 62.5f, 125.0f, 250.0f, 499.511719f}, {2202.7135790697093, 950.5218150243428, 7.9346187642145196, 8.1703096313040593, 28338.785708585579, 4.9856018612046986, 10.081457657831336, 12.628685128057931}, 230619.1390839532},
    {"h2048", 2048, 4095, {0, 1, 2, 3, 128, 256, 512, 1023}, {0.0f, 0.48828125f, 0.9765625f, 1.46484375f, 62.5f, 125.0f, 250.0f, 499.511719f}, {2211.6304593968648, 941.59772503879162, 1.1393217866837795, 1.1283875732191933, 28359.091053008069, 2.0789726368472432, 6.8738735458024127, 10.645551881554733}, 230120.30541575776},
    {"b4096", 4096, 4095, {0, 1, 2, 3, 256, 512, 1024, 2047}, {0.0f, 0.244140625f, 0.48828125f, 0.732421875f, 62.5f, 125.0f, 250.0f, 499.755859f}, {3439.8021624996763, 2048.0343658591819, 328.0556001672486, 0.00086873226464571332, 44078.95727579786, 0.005177138019744126, 0.021468473426109622, 0.048315168175383318}, 443897.40118455858},
    {"b4096", 4096, 8191, {0, 1, 2, 3, 256, 512, 1024, 2047}, {0.0f, 0.244140625f, 0.48828125f, 0.732421875f, 62.5f, 125.0f, 250.0f, 499.755859f}, {3439.8021624996791, 2048.0343658591819, 328.05560016724735, 0.00086764091713962708, 44080.208273178236, 0.0052736357999263383, 0.021520087988890838, 0.048247381864344949}, 443767.61396096915},
    {"f8192", 8192, 8191, {0, 1, 2, 3, 512, 1024, 2048, 4095}, {0.0f, 0.122070312f, 0.244140625f, 0.366210938f, 62.5f, 125.0f, 250.0f, 499.87793f}, {3531.6923478339741, 3412.6092322982522, 2271.5525936936669, 684.9493994924859, 45256.134189287077, 0.043985481889723108, 0.0013339298981955583, 0.0007778131170005589}, 885091.22066700214},
    {"f8192", 8192, 16383, {0, 1, 2, 3, 512, 1024, 2048, 4095}, {0.0f, 0.122070312f, 0.244140625f, 0.366210938f, 62.5f, 125.0f, 250.0f, 499.87793f}, {3531.5837426998132, 3412.7178410918928, 2271.4439739197378, 685.05803757432147, 45256.050286126694, 0.019125738932056692, 0.061137571089762199, 0.054777528363342834}, 885094.95864643005},
    {"r16384", 16384, 16383, {0, 1, 2, 3, 1024, 2048, 4096, 8191}, {0.0f, 0.0610351562f, 0.122070312f, 0.183105469f, 62.5f, 125.0f, 250.0f, 499.938965f}, {32651, 117.00162680832622, 117.00650751937913, 117.01464299149757, 420162.68762611802, 63.793887635335011, 149.7230777134908, 133.01655028134022}, 4433058.692589609},
    {"o256", 256, 255, {0, 1, 2, 3, 16, 32, 64, 127}, {0.0f, 3.90625f, 7.8125f, 11.71875f, 62.5f, 125.0f, 250.0f, 496.09375f}, {272.8104634001711, 120.23423829732052, 2.8282974956141422, 132.56070839896108, 3998.1630392114912, 5.1671180376518047, 41.760786072800421, 200.07065461206952}, 27270.850351376255},
    {"o256", 256, 383, {0, 1, 2, 3, 16, 32, 64, 127}, {0.0f, 3.90625f, 7.8125f, 11.71875f, 62.5f, 125.0f, 250.0f, 496.09375f}, {272.8104634001711, 120.23419502356469, 2.8005382020054848, 132.5369214285929, 3071.9482057013356, 5.0886942317094412, 41.697402528299193, 200.07765048762013}, 24248.840100325495},
    {"o256", 256, 511, {0, 1, 2, 3, 16, 32, 64, 127}, {0.0f, 3.90625f, 7.8125f, 11.71875f, 62.5f, 125.0f, 250.0f, 496.09375f}, {267.8893619621204, 125.35284335344879, 5.2426142521161259, 129.06198179771562, 3815.3505177187753, 8.5373949514838987, 43.74274339828645, 199.99444926375364}, 26420.68514117576},
};

// One source column with its own setting. The letter case of the window function varies on
// purpose, as the reader takes any.
struct Case {
    const char* column;
    const char* window_function;
    int count;
    // In percent of count: 50 with 256 samples makes each block start 128 samples after the one
    // before.
    int overlap;
    // Chosen so that the last block closes on the last sample. o256 gets (512 - 256) / 128 + 1 = 3
    // blocks from its 512 samples, h256 gets 2.
    int fed;
};
// The position matters: entry n is source column n and setting n + 1, and the setting number
// appears in the out-column names as rt1, rt2 and so on. REFERENCE is matched by name, so a new
// entry needs rows there too.
const Case CASES[] = {
    {"r256", "rectangle", 256, 0, 512},  {"h256", "Hamming", 256, 0, 512},      {"n256", "hanning", 256, 0, 512},
    {"b256", "BLACKMAN", 256, 0, 512},   {"f256", "flattop", 256, 0, 512},      {"r512", "rectangle", 512, 0, 1024},
    {"n1024", "hanning", 1024, 0, 2048}, {"h2048", "hamming", 2048, 0, 4096},   {"b4096", "blackman", 4096, 0, 8192},
    {"f8192", "flattop", 8192, 0, 16384}, {"r16384", "rectangle", 16384, 0, 16384}, {"o256", "hamming", 256, 50, 512},
};

// Copied rather than cast, since the stored bytes carry no promise of float alignment. One value
// of a freq or magni column is 128 floats, 512 bytes.
std::vector<float> floats(const StoredValue& value) {
    std::vector<float> v(value.bytes.size() / 4);
    std::memcpy(v.data(), value.bytes.data(), v.size() * 4);
    return v;
}

// All columns run in one instance: one source string and one settings string are built from CASES,
// the columns are fed one after another, and then each stored block is put together from its
// out-columns and compared with its REFERENCE row.
TEST_F(FFTSpectrumTest, SpectraOfEachWindowFunctionSizeAndOverlap) {
    std::string columns, settings;
    for (const Case& c : CASES) {
        // The fields are name, type, array length and samples per second; length 0 means single
        // values. The fixed rate is needed, as a column without one is refused.
        columns += std::string(columns.empty() ? "" : ",") + c.column + ":double:0:1000";
        settings += std::string(settings.empty() ? "" : ",") + R"({"target":[{"source_name":"plc1","data_name":")" +
                    c.column + R"("}],"fft":{"count":)" + std::to_string(c.count) + R"(,"window_function":")" +
                    c.window_function + R"(","overlap":)" + std::to_string(c.overlap) + "}}";
    }
    startSource(columns);
    auto fft = startStats("fft", R"({"setting_option":"reception","pattern_settings":[)" + settings + "]}");
    // Checked before feeding, so that a refused window shows here with the log and not later as
    // missing blocks.
    EXPECT_EQ(windowsOf("fft").size(), std::size(CASES)) << log();
    for (size_t n = 0; n < std::size(CASES); ++n) {
        // Looked up once per column: each lookup opens the source library again, which the
        // thread sanitizer answers with a walk over every loaded module (50000 of them took
        // minutes).
        const QUOR_OUTCOLUMN column = sourceColumn(static_cast<int>(n));
        // Each column starts again at T0 with samples 1 ms apart, which agrees with the declared
        // 1000 per second.
        for (int64_t i = 0; i < CASES[n].fed; ++i) {
            const double v = signal(i);
            ASSERT_TRUE(quor_outcolumn_insert_ts(column, &v, T0 + i * MS));
        }
    }

    for (size_t n = 0; n < std::size(CASES); ++n) {
        const Case& c = CASES[n];
        SCOPED_TRACE(c.column);
        const std::string prefix = "rt" + std::to_string(n + 1) + "-plc1-" + c.column + "-fft-";
        // A spectrum is split into pairs of freq and magni columns with 128 bins each: 256 samples
        // need one pair, 16384 need 64.
        const int pairs = c.count / 256;
        // Looks one past the last pair, for example freq2 with 256 samples: an unknown name gives
        // a null column, so no surplus pair was made.
        EXPECT_EQ(outColumn("fft", prefix + "freq" + std::to_string(pairs + 1)), db::Column(nullptr));
        size_t blocks = 0;
        for (const Spectrum& r : REFERENCE)
            if (std::strcmp(r.column, c.column) == 0) ++blocks;
        // Each pair's stored values, read once.
        std::vector<std::vector<StoredValue>> freqs, magnis;
        for (int j = 1; j <= pairs; ++j) {
            freqs.push_back(stored("fft", prefix + "freq" + std::to_string(j)));
            magnis.push_back(stored("fft", prefix + "magni" + std::to_string(j)));
            // Fatal, because the joining below indexes both lists by pair. The count also catches
            // a block too many, such as one computed from a part-filled window.
            ASSERT_EQ(freqs.back().size(), blocks);
            ASSERT_EQ(magnis.back().size(), blocks);
        }
        for (const Spectrum& r : REFERENCE) {
            if (std::strcmp(r.column, c.column) != 0) continue;
            SCOPED_TRACE(r.last);
            const quor_time_t at = T0 + static_cast<quor_time_t>(r.last) * MS;  // the block's newest sample
            std::vector<float> freq, magni;
            // Adds the part of one block held by one out-column. The time is captured by value and
            // selects the block; a second value at the same time would make the joined spectrum
            // too long and fail the size check.
            auto append = [at](const std::vector<StoredValue>& values, std::vector<float>& to) {
                for (const StoredValue& v : values) {
                    if (v.time != at) continue;
                    std::vector<float> f = floats(v);
                    to.insert(to.end(), f.begin(), f.end());
                }
            };
            // Pairs are joined in rising order so that the index in the joined vector is the bin
            // number: bin 130 is element 2 of the second pair.
            for (int j = 0; j < pairs; ++j) {
                append(freqs[j], freq);
                append(magnis[j], magni);
            }
            // Fatal, since the highest listed bin is count/2 - 1 and is used as an index below. It
            // also ensures that the peak is not taken from an empty range.
            ASSERT_EQ(freq.size(), static_cast<size_t>(c.count / 2));  // bins 0 .. N/2 - 1
            ASSERT_EQ(magni.size(), freq.size());
            // Float rounding follows the largest magnitude, not each bin's own. Bin 3 of b4096 is
            // near 0.00087 beside a peak of about 44079, so a tolerance relative to the bin could
            // not hold; relative to the peak it is about 0.88.
            const double peak = *std::max_element(magni.begin(), magni.end());
            for (size_t b = 0; b < r.bins.size(); ++b) {
                // Compared exactly: a frequency depends on bin, rate and count alone, not on the
                // samples.
                EXPECT_EQ(freq[r.bins[b]], r.frequencies[b]) << "bin " << r.bins[b];
                EXPECT_NEAR(magni[r.bins[b]], r.magnitudes[b], 2e-5 * peak) << "bin " << r.bins[b];
            }
            // Summed in double, so that adding up to 8192 floats brings no rounding of its own.
            // For r256's first block the tolerance is about 0.37 on 37474.
            double sum = 0;
            for (float m : magni) sum += m;
            EXPECT_NEAR(sum, r.sum, 1e-5 * r.sum);
        }
    }
    // Finding a configuration line shows that INFO lines do reach the log, which gives the absence
    // of result lines below its meaning.
    EXPECT_NE(log().find("    window function=hamming"), std::string::npos);
    // Results are routine: at INFO the log holds the configuration, not a line per block.
    EXPECT_EQ(occurrences(log(), "fft result"), 0u);
}

// Columns refused by a setting, in the order: no "fft", no fixed rate (a rate a low column's
// writer declared is none: its values need not come evenly), an array. Each logs its line and
// gets no window; a setting whose columns are all refused matches no column (error 4).
TEST_F(FFTTest, RefusedColumnsGetNoWindow) {
    // low has no rate, arr has a rate but is an array, lowarr is an array without a rate, and
    // lowrate has a rate declared for a low column. The second setting meets three of them, each
    // refused for its rate.
    startSource("low:double,arr:double:4:1000,lowarr:double:4,lowrate:double:0:1000:low");
    auto fft = startStats("fft", R"({"setting_option":"regexp","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":"low"}]},
        {"target":[{"source_name":"plc1","data_name":"low.*"}],"fft":{"count":256,"window_function":"rectangle"}},
        {"target":[{"source_name":"plc1","data_name":"arr"}],"fft":{"count":256,"window_function":"rectangle"}}]})");
    EXPECT_TRUE(windowsOf("fft").empty());
    // Refusal comes before any out-column is made, unlike a window the engine refuses, whose
    // out-columns exist already.
    EXPECT_EQ(outColumnCount("fft"), 0u);
    const std::string text = log();
    EXPECT_NE(text.find("'plc1:low' has no fft settings."), std::string::npos) << text;
    EXPECT_NE(text.find("'plc1:low' cannot use FFT because the sampling rate is not fixed"), std::string::npos);
    EXPECT_NE(text.find("'plc1:lowarr' cannot use FFT because the sampling rate is not fixed"), std::string::npos);
    EXPECT_NE(text.find("'plc1:lowrate' cannot use FFT because the sampling rate is not fixed"), std::string::npos);
    // lowarr would fail both checks; the rate is looked at first and ends the matter, so the array
    // line must be missing.
    EXPECT_EQ(text.find("'plc1:lowarr' cannot use FFT because it is an array type"), std::string::npos);
    EXPECT_NE(text.find("'plc1:arr' cannot use FFT because it is an array type"), std::string::npos);
    QuorStatusImpl status = lastStoredStatus(*fft);
    // One error for each setting, not for each column: the second setting refuses three columns
    // and still adds one.
    ASSERT_EQ(status.errors.size(), 3u);
    for (const QuorError& e : status.errors) EXPECT_EQ(e.index, 4);
    // Settings that match nothing are reported but do not end the instance.
    EXPECT_EQ(fft->getStatus(), InstanceStatus::Running);
}

// A spectrum per block: the out-columns declare the source's rate over the samples a block
// moves on by (its count less the overlap's samples), which sizes their memory rings.
TEST_F(FFTTest, OutColumnsDeclareTheRateOfTheirSpectra) {
    startSource("a:double:0:1000,b:double:0:1000");
    startStats("fft", R"({"setting_option":"reception","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":"a"}],"fft":{"count":256,"window_function":"hanning","overlap":50}},
        {"target":[{"source_name":"plc1","data_name":"b"}],"fft":{"count":1024,"window_function":"hanning","overlap":30}}]})");
    const struct {
        // freq4 is the last pair of a 1024-sample spectrum, which shows that the rate reaches the
        // later pairs as well as the first.
        const char* column;
        // For a, 256 - 128 = 128 samples per step give 7.8125 spectra a second; for b, 1024 - 307
        // = 717 give about 1.39.
        double rate;
    } cases[] = {
        {"rt1-plc1-a-fft-freq1", 1000.0 / 128},  {"rt1-plc1-a-fft-magni1", 1000.0 / 128},
        {"rt2-plc1-b-fft-freq4", 1000.0 / 717},  // 30 % of 1024 samples are 307
    };
    for (const auto& c : cases) {
        db::Column column = outColumn("fft", c.column);
        // Fatal, because info() is read from the column on the next line.
        ASSERT_NE(column, db::Column(nullptr)) << c.column << log();
        EXPECT_DOUBLE_EQ(column.info().declaredRate.load(), c.rate) << c.column;
    }
}

// One refused "fft" value, written as raw JSON so that wrong types and missing keys can be
// expressed.
struct ParameterErrorCase {
    const char* fft;
    std::vector<std::string> texts;  // the error's parameters: the attribute and the value refused
    // A part of the log line that includes the refused value or the attribute's place, so that
    // cases sharing a rule stay apart.
    const char* logged;
};

// A key of the type's table is refused by its place, with the value and what it allows; a
// count that is no power of two and a window function text by the reader's attribute.
TEST_F(FFTTest, ParameterErrorsFailPremainNamingTheAttribute) {
    // 1000 lies between 256 and 16384, so the type's table lets it pass and the reader refuses it
    // under the short name "count". true and "512" already fail the table as no numbers and carry
    // the full path. A missing key has an empty value text.
    const ParameterErrorCase cases[] = {
        {R"({"count":1000,"window_function":"hamming"})", {"count", "1000"},
         "(attribute='count'):'count' should be  256, 512, 1024, 2048, 4096, 8192 or 16384, not 1000"},
        {R"({"count":true,"window_function":"hamming"})", {"pattern_settings[0].fft.count", "true"},
         "(attribute='pattern_settings[0].fft.count'):must be a number from 256 to 16384, not true"},
        {R"({"count":"512","window_function":"hamming"})", {"pattern_settings[0].fft.count", "512"},
         "must be a number from 256 to 16384, not 512"},
        {R"({"count":256,"overlap":101,"window_function":"hamming"})", {"pattern_settings[0].fft.overlap", "101"},
         "(attribute='pattern_settings[0].fft.overlap'):must be a number from 0 to 100, not 101"},
        {R"({"count":256,"overlap":-1,"window_function":"hamming"})", {"pattern_settings[0].fft.overlap", "-1"},
         "must be a number from 0 to 100, not -1"},
        {R"({"count":256,"window_function":"hann"})", {"window_function", "hann"},
         "(attribute='window_function'):must be one of \"rectangle\", \"hamming\", \"hanning\", \"blackman\", "
         "\"flattop\" (any letter case), not hann"},
        {R"({"count":256})", {"pattern_settings[0].fft.window_function", ""},
         "(attribute='pattern_settings[0].fft.window_function'):is required"},
        {R"({"count":256,"cvt_std":1,"window_function":"hamming"})", {"pattern_settings[0].fft.cvt_std", "1"},
         "must be a boolean (true or false), not 1"},
        {R"([256])", {"pattern_settings[0].fft", "[256]"}, "(attribute='pattern_settings[0].fft'):must be an object, not [256]"},
    };
    int n = 0;
    for (const ParameterErrorCase& c : cases) {
        SCOPED_TRACE(c.fft);
        // Each case gets an instance name of its own, fft0, fft1 and so on. No source is started,
        // since the parameter is refused before any column is looked at.
        auto fft = createStats("fft" + std::to_string(n++),
                               std::string(R"({"setting_option":"reception","pattern_settings":[{"target":[{"source_name":"plc1","data_name":"a"}],"fft":)") +
                                   c.fft + "}]}");
        // The error has to surface from ready(), so go() is never reached.
        EXPECT_THROW(fft->ready(), QuorException);
        QuorStatusImpl status = lastStoredStatus(*fft);
        ASSERT_EQ(status.errors.size(), 1u);
        // Index 2 marks a parameter error; the other tests here see 4 for a setting without a
        // column and 5 for a refused window.
        EXPECT_EQ(status.errors[0].index, 2);
        std::vector<std::string> texts;
        for (const QuorErrorParameter& p : status.errors[0].parameters) texts.push_back(p.text);
        EXPECT_EQ(texts, c.texts);
        EXPECT_NE(log().find(c.logged), std::string::npos);
    }
}

// Overlaps the reader takes but the engine does not, and a rate below 1: error 5 with the
// window name, the out-columns made, no window.
TEST_F(FFTTest, WindowsTheEngineRefusesAreStatusErrors) {
    // Overlaps of 5 and 100 lie inside the reader's 0 to 100, so it is the engine that refuses
    // them. At 100 percent a block would move on by 256 - 256 = 0 samples. The slow column has a
    // fixed rate, so it passes the component's rate check and fails at the engine.
    startSource("a:double:0:1000,slow:double:0:0.5");
    auto fft = startStats("fft", R"({"setting_option":"reception","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":"a"}],"fft":{"count":256,"overlap":5,"window_function":"hamming"}},
        {"target":[{"source_name":"plc1","data_name":"a"}],"fft":{"count":256,"overlap":100,"window_function":"hamming"}},
        {"target":[{"source_name":"plc1","data_name":"slow"}],"fft":{"count":512,"window_function":"hamming"}}]})");
    EXPECT_TRUE(windowsOf("fft").empty());
    QuorStatusImpl status = lastStoredStatus(*fft);
    std::vector<std::string> refused;
    // Filtered by index, so that the list holds refused windows and no other kind of error.
    for (const QuorError& e : status.errors)
        if (e.index == 5) refused.push_back(e.parameters.at(0).text);
    // The setting number closes a window's name, which keeps the two settings on column a apart.
    EXPECT_EQ(refused, (std::vector<std::string>{"plc1-a-fft-1", "plc1-a-fft-2", "plc1-slow-fft-3"}));
    EXPECT_NE(log().find("set win failed for plc1:slow"), std::string::npos);
    EXPECT_NE(log().find("input window error"), std::string::npos);
    // Two columns for each 256 samples: the settings with 256 make one pair each, the one with 512
    // makes two pairs.
    EXPECT_EQ(outColumnCount("fft"), 2u + 2u + 4u);
}

// The source's column made anew at a rate the engine refuses the window for: the instance lets
// the old column's window go, cannot take up the new column, and ends in Error with that
// reason, instead of saying Running while no spectrum comes.
TEST_F(FFTTest, ANewColumnThatCannotBeTakenUpEndsInError) {
    // The first rate has to be one the engine accepts: the test is about losing a working window,
    // so one must exist before the source changes.
    startSource("a:double:0:1000");
    auto fft = startStats("fft", R"({"setting_option":"reception","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":"a"}],"fft":{"count":512,"window_function":"hamming"}}]})");
    ASSERT_EQ(windowsOf("fft"), (std::vector<std::string>{"plc1-a-fft-1"}));
    ASSERT_TRUE(source_->stop(true, 20));
    // The same column name with a new rate. The setting still matches it, so the failure comes
    // from the engine and not from the match.
    source_->setParameter("a:double:0:0.5", false);
    source_->ready().go();
    // Polled, because the instance reacts to the new column on its own after the source's start
    // has returned.
    ASSERT_TRUE(eventually([&] { return fft->getStatus() == InstanceStatus::Error; })) << log();
    QuorStatusImpl status = lastStoredStatus(*fft);
    ASSERT_EQ(status.errors.size(), 1u);
    EXPECT_EQ(status.errors[0].index, 5);
    // The name is made of source, data and setting number, so the window refused for the new
    // column bears the same name as the one let go.
    EXPECT_EQ(status.errors[0].parameters.at(0).text, "plc1-a-fft-1");
    EXPECT_NE(log().find("new column not taken up by window plc1-a-fft-1: input window error"), std::string::npos)
        << log();
    // The old window must not outlive its column, even though nothing replaced it.
    EXPECT_TRUE(windowsOf("fft").empty());
}

// A column joining the in-port: the window found set is kept ("already set -> ...") with its
// columns, the new column gets its own.
TEST_F(FFTTest, ColumnListChangeFindsTheWindowAlreadySet) {
    startSource("a:double:0:1000,b:double:0:1000");
    auto fft = startStats("fft", R"({"setting_option":"regexp","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":".*"}],"fft":{"count":256,"window_function":"hanning"}}]})");
    // Blocking b first takes its window away, so that lifting the block later is a real change of
    // the column list. The false in the filter makes its pattern one to keep out.
    links_.at(0)->setFilters({{false, TargetPattern("b", db::DataTypeBitSet::FULL)}});
    ASSERT_TRUE(eventually([&] { return windowsOf("fft").size() == 1; }));
    // Counted before the block is lifted; counted afterwards, the update could already be included
    // and the wait would never see a rise.
    const size_t updates = occurrences(log(), "column info updated.");
    links_.at(0)->setFilters({});
    ASSERT_TRUE(eventually([&] { return occurrences(log(), "column info updated.") > updates; }));
    ASSERT_TRUE(eventually([&] { return windowsOf("fft").size() == 2; }));
    EXPECT_NE(log().find("already set -> plc1-a-fft-1"), std::string::npos) << log();
    // Two columns with one freq and magni pair each. When b returns, no second set may remain
    // beside the first.
    EXPECT_EQ(outColumnCount("fft"), 4u);
}

// Column-list changes, stops and starts under a feeder whose inserts run the callbacks.
TEST_F(FFTLoadTest, ColumnsComeAndGoWhileAFeederInserts) {
    // Uses an overlap of 50 percent, so a result falls due every 128 samples of a column and
    // callbacks come often while windows are being removed and set.
    startSource("a:double:0:1000,b:double:0:1000,c:double:0:1000");
    auto fft = startStats("fft", R"({"setting_option":"regexp","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":".*"}],"fft":{"count":256,"overlap":50,"window_function":"hamming"}}]})");
    ASSERT_EQ(windowsOf("fft").size(), 3u);
    // Inserts from its own thread until stop(), so each filter change and each stop below meets
    // inserts in progress.
    Feeder feeder({sourceColumn(0), sourceColumn(1), sourceColumn(2)}, T0);
    // blocked columns, windows left
    const std::pair<const char*, size_t> rounds[] = {{"a|b", 1}, {nullptr, 3}, {"c", 2}, {"b", 2}, {nullptr, 3}};
    int round = 0;
    for (const auto& [blocked, left] : rounds) {
        SCOPED_TRACE(round);
        // A null entry leaves the list empty, which lets all three columns through again.
        std::vector<FlowlinkFilter> filters;
        if (blocked != nullptr) filters.push_back({false, TargetPattern(blocked, db::DataTypeBitSet::FULL)});
        links_.at(0)->setFilters(std::move(filters));
        // The count is copied into n because a structured binding cannot be captured by a lambda
        // before C++20. Waiting for the number of windows needs no log line, which suits the
        // raised log level.
        ASSERT_TRUE(eventually([&, n = left] { return windowsOf("fft").size() == n; }));
        // Stops after the second and the fourth round. The filters stay as they are, so the second
        // restart begins with b blocked, and the last round then has to bring b into a freshly
        // started instance.
        if (++round % 2 == 0) {
            ASSERT_TRUE(fft->stop(true, 20));
            EXPECT_TRUE(windowsOf("fft").empty());
            fft->ready().go();
        }
    }
    // Taken after the last start, so the wait covers new samples. Shared evenly, 3000 inserts are
    // 1000 for each column, well beyond the 256 of a first block.
    const uint64_t before = feeder.inserted();
    ASSERT_TRUE(eventually([&] { return feeder.inserted() > before + 3000; }));
    // Read before the stop, which deactivates the out-columns. c was blocked in the third round,
    // so a value here shows that a column that left and came back delivers again.
    EXPECT_FALSE(outColumn("fft", "rt1-plc1-c-fft-magni1").getLastValue().values.empty());
    // The feeder is still running: removing the windows has to finish within the stop's limit
    // while callbacks keep arriving.
    ASSERT_TRUE(fft->stop(true, 20));
    EXPECT_TRUE(windowsOf("fft").empty());
    feeder.stop();
    // Read after the feeder has ended, so the total covers the whole run, the stops and restarts
    // included.
    EXPECT_EQ(feeder.refused(), 0u);
    // This line would mean that window states were left over at the end of a run instead of going
    // with their windows.
    EXPECT_EQ(log().find("window state(s) retired"), std::string::npos);
}

}  // namespace
}  // namespace quor::core::fw
