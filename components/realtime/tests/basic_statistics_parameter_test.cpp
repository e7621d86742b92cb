// The basic statistics component's tables, its reading of one pattern setting and the option
// texts of its windows, without a framework run (parameter errors go through premain in
// basic_statistics_component_test.cpp).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "basic_statistics.h"

namespace corvantaquor::component::standard::realtime {
namespace {

using json = nlohmann::json;
using P = BasicStatisticsParameter;

// The enum runs from 0 to 34 without a gap, which is what lets the loop cast plain numbers. A new
// statistic changes the count of 35 here, in the loop bound and in the other tests that compare
// with 35.
TEST(BasicStatisticsParameter, NamesAndGroupSets) {
    P::init();
    P::init();  // a second fill changes nothing
    ASSERT_EQ(P::basic_statistic_type_map.size(), 35u);
    for (int v = 0; v < 35; ++v) {
        std::string name = P::to_string(static_cast<BasicStatisticType>(v));
        EXPECT_EQ(static_cast<int>(P::string_to_type(name)), v) << name;
    }
    EXPECT_EQ(P::to_string(BasicStatisticType::unknown), "unknown");
    // A value outside the enum gets the same text as unknown, so a caller may print whatever it
    // holds.
    EXPECT_EQ(P::to_string(static_cast<BasicStatisticType>(99)), "unknown");
    for (const char* other : {"Mean", "range", "", "unknown"}) {
        std::string name = other;
        EXPECT_EQ(P::string_to_type(name), BasicStatisticType::unknown) << other;
    }
    EXPECT_EQ(P::statistics_ex1_set.size(), 8u);
    EXPECT_EQ(P::statistics_ex2_set.size(), 13u);  // the ex1 names and mdev .. skew
    EXPECT_EQ(P::statistics_ci_set.size(), 8u);
    // These memberships decide the option text of a window: mcnt asks for ex1 and ex2 together,
    // skew for ex2 alone, ci_vh for ci alone, and count for none of the three.
    EXPECT_TRUE(P::is_ex1("mcnt") && P::is_ex2("mcnt") && !P::is_ci("mcnt"));
    EXPECT_TRUE(!P::is_ex1("skew") && P::is_ex2("skew"));
    EXPECT_TRUE(P::is_ci("ci_vh") && !P::is_ex2("ci_vh"));
    EXPECT_FALSE(P::is_ex1("count") || P::is_ex2("count") || P::is_ci("count"));
}

// Instances of the component start on several threads; the tables are filled once.
TEST(BasicStatisticsParameter, ConcurrentReadersSeeFullTables) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Constructing P comes before the static sets are read, and this thread makes no
                // init call of its own, so the constructor has to leave full tables behind.
                P p;
                if (p.statistics.size() != 35 || !P::is_ex2("median") || !P::is_ci("ci_t")) wrong++;
            }
        });
    // The join has to come before the count is read, and before the vector goes: destroying a
    // joinable std::thread ends the process.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Runs the reader on one element of pattern_settings. The attribute is the reader's note of the
// key it worked on last, copied out when the caller passes a pointer.
std::unique_ptr<P> read(const std::string& text, std::string* attribute = nullptr) {
    std::string a;
    SettingOption option = SettingOption::reception;
    auto p = make_parameter(a, json::parse(text), option);
    if (attribute != nullptr) *attribute = a;
    return p;
}

TEST(BasicStatisticsParameter, ReadsOnePatternSetting) {
    std::string attribute;
    // The second target is there to be ignored, and "TIME" and "DOUBLE" show that units and type
    // names are taken in any letter case, unlike the statistics' keys.
    auto p = read(R"({"target":[{"source_name":"plc1","data_name":"t.*","data_types":["DOUBLE","float"]},{"x":1}],
                      "basic_stats":{"window_width":60.9,"analysis_unit":"TIME",
                                     "statistics":{"max":true,"Mean":true,"median":true,"ci_vl":false}}})",
                  &attribute);
    EXPECT_EQ(p->setting_option, SettingOption::reception);
    EXPECT_EQ(p->source_name, "plc1");
    EXPECT_EQ(p->data_name, "t.*");
    EXPECT_EQ(p->data_types, (std::unordered_set<uint8_t>{QUOR_TYPE_DOUBLE}));  // the first name only
    EXPECT_EQ(p->window_type, WindowType::time);
    EXPECT_EQ(p->window_function, WindowFunctionType::tumbling);
    EXPECT_EQ(p->window_size, 60);  // cut toward zero
    EXPECT_EQ(p->statistics.size(), 35u);
    EXPECT_TRUE(p->statistics["max"]);
    EXPECT_FALSE(p->statistics["mean"]);  // keys are exact
    EXPECT_TRUE(p->statistics["median"]);
    EXPECT_FALSE(p->statistics["ci_vl"]);
    // median belongs to both ex1 and ex2 and sets both flags; ci_vl is named but false, so it must
    // not ask for ci.
    EXPECT_TRUE(p->need_ex1 && p->need_ex2 && !p->need_ci);
    // nlohmann::json keeps object keys sorted, here Mean, ci_vl, max, median, so median comes last
    // whatever the order in the text.
    EXPECT_EQ(attribute, "median");  // the last statistic read
}

TEST(BasicStatisticsParameter, WindowWidthValues) {
    struct Case {
        const char* width;
        // A plain cast would go wrong quietly: 4294967306 is 2^32 + 10 and would wrap to a
        // believable width of 10.
        int32_t size;
    };
    // Out-of-range numbers saturate, so that the engine refuses them rather than a wrapped size.
    for (const Case& c : {Case{"5", 5}, Case{"true", 1}, Case{"false", 0}, Case{"-3.7", -3}, Case{"0", 0},
                          Case{"4294967306", 2147483647}, Case{"-9999999999", -2147483647 - 1},
                          Case{"1e300", 2147483647}, Case{"-1e300", -2147483647 - 1},
                          Case{"18446744073709551615", 2147483647}}) {
        // The width is spliced in as raw JSON, so booleans, integers and floating-point numbers
        // each reach the reader as their own JSON type.
        auto p = read(std::string(R"({"target":[{"source_name":"a","data_name":"b"}],"basic_stats":{"window_width":)") +
                      c.width + R"(,"analysis_unit":"count","statistics":{}}})");
        EXPECT_EQ(p->window_size, c.size) << c.width;
    }
    // A "statistics" that is not an object leaves every statistic off in the reader (a start
    // refuses it before, by the type's table).
    auto p = read(R"({"target":[{"source_name":"a","data_name":"b"}],
                      "basic_stats":{"window_width":5,"analysis_unit":"count","statistics":[1]}})");
    for (const auto& [name, on] : p->statistics) EXPECT_FALSE(on) << name;
}

// With none but simple statistics, or none at all, the text says extract. count alone already
// turns it to true, and the groups follow in the fixed order ex1, ex2, ci, whatever the order of
// the settings.
TEST(BasicStatisticsParameter, OptionTextsAndKinds) {
    struct Case {
        const char* statistics;
        const char* unit;
        int width;
        const char* options;
        int kind;
    };
    for (const Case& c : {
             Case{R"({"min":true,"max":true,"mean":true})", "count", 5, "WIN_STAT=extract;WIN_COUNT=5;", 2},
             Case{R"({"sum":true,"rng":true})", "count", 10, "WIN_STAT=extract;WIN_COUNT=10;", 2},
             Case{R"({})", "count", 10, "WIN_STAT=extract;WIN_COUNT=10;", 2},
             Case{R"({"count":true})", "time", 60, "WIN_STAT=true;WIN_TIME=60;", 3},
             Case{R"({"median":true})", "count", 100, "WIN_STAT=true|ex1|ex2;WIN_COUNT=100;", 2},
             Case{R"({"skew":true,"max":true})", "count", 7, "WIN_STAT=true|ex2;WIN_COUNT=7;", 2},
             Case{R"({"ci_vl":true})", "time", 5, "WIN_STAT=true|ci;WIN_TIME=5;", 3},
             Case{R"({"mcnt":true,"ci_t":true,"kurt":true})", "count", 3, "WIN_STAT=true|ex1|ex2|ci;WIN_COUNT=3;", 2},
         }) {
        auto p = read(std::string(R"({"target":[{"source_name":"a","data_name":"b"}],"basic_stats":{"window_width":)") +
                      std::to_string(c.width) + R"(,"analysis_unit":")" + c.unit + R"(","statistics":)" +
                      c.statistics + "}}");
        // Starts at 0, which no case expects, so a call that leaves the kind unset fails.
        int kind = 0;
        EXPECT_EQ(window_options(*p, &kind), c.options) << c.statistics;
        EXPECT_EQ(kind, c.kind) << c.statistics;
    }
}

}  // namespace
}  // namespace corvantaquor::component::standard::realtime
