// The FFT component's window-function names, its reading of one pattern setting and the option
// text of its window, without a framework run (errors through premain are in
// fft_component_test.cpp).
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "fft.h"

namespace corvantaquor::component::standard::realtime {
namespace {

using json = nlohmann::json;
using F = FFTWindowFunction;

// Names are matched whatever their case, but only as a whole: "BlackMan" is blackman, while a
// prefix such as "hann", an inner space or a trailing one makes the call throw.
TEST(FFTParameter, WindowFunctionNames) {
    const std::pair<const char*, F> names[] = {{"rectangle", F::rectangle}, {"Hamming", F::hamming},
                                               {"HAMMING", F::hamming},     {"hanning", F::hanning},
                                               {"BlackMan", F::blackman},   {"flattop", F::flattop}};
    for (const auto& [text, value] : names) {
        // Each call gets a fresh std::string, so nothing done to the argument can reach the next
        // case or the failure message, which prints the table's own text.
        std::string copy = text;
        EXPECT_EQ(FFTParameter::string_to_window_function(copy), value) << text;
    }
    for (const char* other : {"hann", "", "rect", "flat top", "hamming "}) {
        std::string copy = other;
        EXPECT_THROW(FFTParameter::string_to_window_function(copy), std::invalid_argument) << other;
    }
    EXPECT_EQ(FFTParameter::to_string(F::hanning), "hanning");
    // The casts make values that belong to no window function; to_string answers these with a word
    // instead of throwing.
    EXPECT_EQ(FFTParameter::to_string(static_cast<F>(5)), "unknown");
    EXPECT_EQ(FFTParameter::to_string(static_cast<F>(-1)), "unknown");
}

// First uses on several threads at once all see the whole table.
TEST(FFTParameter, NamesFromManyThreads) {
    std::vector<std::thread> threads;
    // The counter is the only thing the threads share, hence atomic. A name not found throws, and
    // an exception leaving a std::thread ends the whole process, so a half-filled table would show
    // as a crash rather than as a count below 8.
    std::atomic<int> found{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            std::string text = "flattop";
            if (FFTParameter::string_to_window_function(text) == F::flattop) ++found;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(found.load(), 8);
}

// Splices fft as raw JSON into a setting with one fixed target; an empty fft leaves the key out
// altogether. If attribute is given, it receives the attribute name make_fft_parameter left
// behind, whether the call returned or threw.
std::unique_ptr<FFTParameter> read(const std::string& fft, std::string* attribute = nullptr) {
    json setting = json::parse(R"({"target":[{"source_name":"plc1","data_name":"temp"}])" +
                               (fft.empty() ? std::string() : ",\"fft\":" + fft) + "}");
    SettingOption option = SettingOption::reception;
    // Declared outside the try block so that the handler can still read it.
    std::string at;
    try {
        auto p = make_fft_parameter(at, setting, option);
        if (attribute != nullptr) *attribute = at;
        return p;
    } catch (...) {
        if (attribute != nullptr) *attribute = at;
        // A bare throw keeps the exception's own type, which the callers that catch
        // ParameterValueError depend on.
        throw;
    }
}

// One "fft" object as JSON text and the fields expected from reading it.
struct ReadCase {
    const char* fft;
    uint32_t count;
    uint32_t overlap;
    F function;
    bool cvt_std, need_phase;
};

TEST(FFTParameter, ReadsNumbersOfAnyKind) {
    // Fractions are cut off, not rounded: 512.9 reads as 512 and 50.5 as 50. A boolean overlap
    // counts as a number, true being 1. An absent overlap reads as 0 and absent flags as false.
    const ReadCase cases[] = {
        {R"({"count":512.9,"window_function":"hanning"})", 512, 0, F::hanning, false, false},
        {R"({"count":16384,"overlap":true,"window_function":"FLATTOP","cvt_std":true})", 16384, 1, F::flattop, true,
         false},
        {R"({"count":256,"overlap":100,"window_function":"rectangle","need_phase":true})", 256, 100, F::rectangle,
         false, true},
        {R"({"count":2048,"overlap":50.5,"window_function":"blackman"})", 2048, 50, F::blackman, false, false},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.fft);
        auto p = read(c.fft);
        EXPECT_EQ(p->count, c.count);
        EXPECT_EQ(p->overlap, c.overlap);
        EXPECT_EQ(p->window_function, c.function);
        EXPECT_EQ(p->cvt_std, c.cvt_std);
        EXPECT_EQ(p->need_phase, c.need_phase);
    }
    // No "fft": accepted with count 0; the columns are refused at set-up.
    EXPECT_EQ(read("")->count, 0u);
}

TEST(FFTParameter, ErrorsNameTheAttribute) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"count":1000,"window_function":"hanning"})", "count"},
        {R"({"count":128,"window_function":"hanning"})", "count"},
        {R"({"count":32768,"window_function":"hanning"})", "count"},
        {R"({"count":true,"window_function":"hanning"})", "count"},
        {R"({"count":1e30,"window_function":"hanning"})", "count"},
        {R"({"count":"512","window_function":"hanning"})", "count"},
        {R"({"window_function":"hanning"})", "count"},
        {R"({"count":512,"cvt_std":"yes","window_function":"hanning"})", "cvt_std"},
        {R"({"count":512,"need_phase":0,"window_function":"hanning"})", "need_phase"},
        {R"({"count":512,"overlap":101,"window_function":"hanning"})", "overlap"},
        {R"({"count":512,"overlap":-1,"window_function":"hanning"})", "overlap"},
        {R"({"count":512,"overlap":-1e20,"window_function":"hanning"})", "overlap"},
        {R"({"count":512,"window_function":"hann"})", "window_function"},
        {R"({"count":512,"window_function":3})", "window_function"},
        {R"({"count":512})", "window_function"},
    };
    for (const auto& [fft, expected] : cases) {
        SCOPED_TRACE(fft);
        std::string attribute;
        // The type of the exception is left open here; read fills attribute before it rethrows, so
        // the next line can compare it.
        EXPECT_ANY_THROW(read(fft, &attribute));
        EXPECT_EQ(attribute, expected);
    }
    // The refusals say what is allowed and carry the value as written.
    try {
        read(R"({"count":1000.5,"window_function":"hanning"})");
        FAIL();
    } catch (const ParameterValueError& e) {
        // The comparison is exact, including the two spaces after "should be". The value appears
        // as 1000.5, not as the 1000 that cutting the fraction would give.
        EXPECT_STREQ(e.what(), "'count' should be  256, 512, 1024, 2048, 4096, 8192 or 16384, not 1000.5");
        EXPECT_EQ(e.value, "1000.5");
    }
    try {
        read(R"({"count":256,"overlap":101,"window_function":"hanning"})");
        FAIL();
    } catch (const ParameterValueError& e) {
        EXPECT_STREQ(e.what(), "'overlap' should be in range [0-100], not 101");
    }
    try {
        read(R"({"count":256,"window_function":"hann"})");
        FAIL();
    } catch (const ParameterValueError& e) {
        EXPECT_EQ(e.attribute, "window_function");
        EXPECT_EQ(e.value, "hann");
    }
}

TEST(FFTParameter, OptionText) {
    // FFT_OPT adds 1 for cvt_std and 4 for need_phase, so both give 5. FFT_OVL is written only for
    // an overlap above 0, and the rate has six decimals. A null text marks the case checked
    // piecewise below.
    const std::tuple<const char*, double, const char*> cases[] = {
        {R"({"count":1024,"window_function":"hanning","cvt_std":true,"overlap":50})", 1000,
         "FFT_COUNT=1024;FFT_SMPL=1000.000000;FFT_WINF=3;FFT_OPT=1;FFT_OVL=50;FFT_DTIN=float;"},
        {R"({"count":256,"window_function":"Hamming","overlap":0})", 0.5,
         "FFT_COUNT=256;FFT_SMPL=0.500000;FFT_WINF=2;FFT_OPT=0;FFT_DTIN=float;"},
        {R"({"count":512,"window_function":"rectangle","need_phase":true})", 1000.5,
         "FFT_COUNT=512;FFT_SMPL=1000.500000;FFT_WINF=1;FFT_OPT=4;FFT_DTIN=float;"},
        {R"({"count":16384,"window_function":"blackman","need_phase":true,"cvt_std":true,"overlap":90})", 20000,
         "FFT_COUNT=16384;FFT_SMPL=20000.000000;FFT_WINF=4;FFT_OPT=5;FFT_OVL=90;FFT_DTIN=float;"},
        {R"({"count":2048,"window_function":"flattop"})", 1e300,
         nullptr},
    };
    for (const auto& [fft, rate, expected] : cases) {
        SCOPED_TRACE(fft);
        // The parameter read here is destroyed at the end of this statement, so the text is kept
        // in a string of its own.
        const std::string options = fft_options(*read(fft), rate);
        if (expected != nullptr) {
            EXPECT_EQ(options, expected);
        } else {
            // A huge rate is written whole: 301 digits and the decimals.
            EXPECT_EQ(options.compare(0, 33, "FFT_COUNT=2048;FFT_SMPL=100000000"), 0);
            // 1e300 has no exact double, so the digits in the middle are not compared. Finding the
            // decimals followed by every later option shows that the long number cut nothing off.
            EXPECT_NE(options.find(".000000;FFT_WINF=5;FFT_OPT=0;FFT_DTIN=float;"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace corvantaquor::component::standard::realtime
