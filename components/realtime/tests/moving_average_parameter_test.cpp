// The moving average component's reading of one pattern setting and the option text of its
// window, without a framework run (errors through premain are in
// moving_average_component_test.cpp).
#include <gtest/gtest.h>

#include <vector>

#include "moving_average.h"

namespace corvantaquor::component::standard::realtime {
namespace {

using json = nlohmann::json;

// Wraps the given JSON value as the "moving_average" member of a setting with one fixed target and
// passes it to make_moving_average_parameter. The attribute name is copied out only after that
// call returns, so when it throws, the caller's string stays untouched.
std::unique_ptr<MovingAverageParameter> read(const std::string& moving_average, std::string* attribute = nullptr) {
    // The text is spliced in unquoted, so it must be a complete JSON value. Malformed text throws
    // here, before the function under test runs.
    json setting = json::parse(R"({"target":[{"source_name":"plc1","data_name":"temp"}],"moving_average":)" +
                               moving_average + "}");
    SettingOption option = SettingOption::reception;
    std::string at;
    auto p = make_moving_average_parameter(at, setting, option);
    if (attribute != nullptr) *attribute = at;
    return p;
}

struct PeriodCase {
    // Spliced between "{" and ",\"analysis\"", so it needs at least one item and no trailing
    // comma.
    const char* periods;  // the "period_n" items
    std::vector<uint32_t> held;
};

// A period is held only if it is greater than the last one held; otherwise it is dropped without
// an error. Numbers are converted before they are compared: 5.9 becomes 5, true becomes 1 and is
// dropped after 5, then 7.2 becomes 7, giving {5, 7}. Out-of-range values clamp to the uint32_t
// limits, so -3 gives 0 and 1e12 gives 4294967295.
TEST(MovingAverageParameter, PeriodsStayStrictlyAscending) {
    const PeriodCase cases[] = {
        {R"("period_1":10)", {10}},
        {R"("period_1":10,"period_2":5)", {10}},
        {R"("period_1":10,"period_2":10)", {10}},
        {R"("period_1":10,"period_2":20,"period_3":15)", {10, 20}},
        {R"("period_1":10,"period_2":20,"period_3":30)", {10, 20, 30}},
        // "period_2" dropped: "period_3" is compared with the last period held.
        {R"("period_1":10,"period_2":5,"period_3":20)", {10, 20}},
        {R"("period_1":10,"period_2":5,"period_3":7)", {10}},
        {R"("period_1":5.9,"period_2":true,"period_3":7.2)", {5, 7}},
        {R"("period_1":true)", {1}},
        {R"("period_1":-3,"period_2":1e12)", {0, 4294967295u}},
    };
    for (const PeriodCase& c : cases) {
        SCOPED_TRACE(c.periods);
        auto p = read(std::string("{") + c.periods + R"(,"analysis":{"sma":true,"wma":false,"ema":false}})");
        EXPECT_EQ(p->periods, c.held);
    }
}

TEST(MovingAverageParameter, AnalysisFlagsAndAlpha) {
    auto p = read(R"({"period_1":5,"ema_alpha":0.25,"analysis":{"sma":false,"wma":true,"ema":true,"teq":true}})");
    EXPECT_FALSE(p->sma);
    EXPECT_TRUE(p->wma && p->ema && p->teq);
    EXPECT_FLOAT_EQ(p->ema_alpha, 0.25f);
    EXPECT_EQ(p->source_name, "plc1");
    EXPECT_EQ(p->setting_option, SettingOption::reception);
    // "teq" and "ema_alpha" are optional: left out, they read as false and 0.
    p = read(R"({"period_1":5,"analysis":{"sma":true,"wma":false,"ema":false}})");
    EXPECT_FALSE(p->teq);
    EXPECT_EQ(p->ema_alpha, 0.0f);
}

struct ErrorCase {
    const char* moving_average;
    const char* attribute;
};

// Each error leaves the attribute naming the key being read.
TEST(MovingAverageParameter, ErrorsNameTheAttribute) {
    // A later period may be absent, but a null one is an error, and so is "period_3" without
    // "period_2". The flags under "analysis" must be real booleans: 1 is rejected for "sma",
    // although true is accepted as a period. A missing flag is reported by its own name, a missing
    // group as "analysis".
    const ErrorCase cases[] = {
        {R"({"analysis":{"sma":true,"wma":false,"ema":false}})", "period_1"},
        {R"({"period_1":"5","analysis":{"sma":true,"wma":false,"ema":false}})", "period_1"},
        {R"({"period_1":10,"period_3":20,"analysis":{"sma":true,"wma":false,"ema":false}})", "period_3"},
        {R"({"period_1":10,"period_2":null,"analysis":{"sma":true,"wma":false,"ema":false}})", "period_2"},
        {R"({"period_1":10,"ema_alpha":"x","analysis":{"sma":true,"wma":false,"ema":false}})", "ema_alpha"},
        {R"({"period_1":10})", "analysis"},
        {R"({"period_1":10,"analysis":{"sma":true,"wma":false}})", "ema"},
        {R"({"period_1":10,"analysis":{"sma":1,"wma":false,"ema":false}})", "sma"},
        {R"({"period_1":10,"analysis":{"sma":true,"wma":false,"ema":false,"teq":"yes"}})", "teq"},
        {R"([1])", "period_1"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.moving_average);
        std::string attribute;
        EXPECT_THROW(read(c.moving_average, &attribute), json::exception);
        // The setting is rebuilt for a direct call, because read() does not hand back the
        // attribute when the call throws. Parsing stays outside the try block, so a malformed case
        // fails the test instead of passing as an expected error.
        json setting = json::parse(R"({"target":[{"source_name":"plc1","data_name":"temp"}],"moving_average":)" +
                                   std::string(c.moving_average) + "}");
        SettingOption option = SettingOption::regexp;
        try {
            // The throw itself was checked above; here only the attribute left behind matters.
            make_moving_average_parameter(attribute, setting, option);
        } catch (const json::exception&) {
        }
        EXPECT_EQ(attribute, c.attribute);
    }
    std::string attribute;
    SettingOption option = SettingOption::regexp;
    // With the whole "moving_average" key absent, the error names that key and not "period_1".
    EXPECT_THROW(make_moving_average_parameter(attribute, json::parse(R"({"target":[{"source_name":"a","data_name":"b"}]})"),
                                               option),
                 json::exception);
    EXPECT_EQ(attribute, "moving_average");
}

struct OptionCase {
    const char* moving_average;
    // WIN_STAT=sma is expected even when the "sma" flag is false; the flag only decides whether
    // sma results are named. STAT_MA_EX lists the other enabled analyses and is left out when
    // there are none. The alpha is printed with three decimals and repeated once per period, so
    // 0.12345 with two periods gives 0.123,0.123.
    const char* options;
    // Names are grouped by period, in the order sma, wma, ema, teq. The suffix is the period's
    // position counted from 1, not its length: periods 5 and 20 with wma and teq give wma1, teq1,
    // wma2, teq2.
    std::vector<std::string> results;
};

TEST(MovingAverageParameter, OptionTextAndResultNames) {
    const OptionCase cases[] = {
        {R"({"period_1":5,"period_2":20,"analysis":{"sma":false,"wma":true,"ema":false,"teq":true}})",
         "WIN_STAT=sma;STAT_MA_EX=wma|teq;STAT_MA_PERIOD=5,20;STAT_EMA_ALPHA=0.000,0.000;",
         {"wma1", "teq1", "wma2", "teq2"}},
        {R"({"period_1":3,"analysis":{"sma":true,"wma":false,"ema":false}})",
         "WIN_STAT=sma;STAT_MA_PERIOD=3;STAT_EMA_ALPHA=0.000;", {"sma1"}},
        {R"({"period_1":3,"period_2":4,"ema_alpha":0.12345,"analysis":{"sma":true,"wma":true,"ema":false}})",
         "WIN_STAT=sma;STAT_MA_EX=wma;STAT_MA_PERIOD=3,4;STAT_EMA_ALPHA=0.123,0.123;",
         {"sma1", "wma1", "sma2", "wma2"}},
        {R"({"period_1":2,"period_2":4,"period_3":8,"ema_alpha":0.5,"analysis":{"sma":true,"wma":true,"ema":true,"teq":true}})",
         "WIN_STAT=sma;STAT_MA_EX=wma|ema|teq;STAT_MA_PERIOD=2,4,8;STAT_EMA_ALPHA=0.500,0.500,0.500;",
         {"sma1", "wma1", "ema1", "teq1", "sma2", "wma2", "ema2", "teq2", "sma3", "wma3", "ema3", "teq3"}},
        {R"({"period_1":2,"analysis":{"sma":false,"wma":true,"ema":true}})",
         "WIN_STAT=sma;STAT_MA_EX=wma|ema;STAT_MA_PERIOD=2;STAT_EMA_ALPHA=0.000;", {"wma1", "ema1"}},
        {R"({"period_1":2,"analysis":{"sma":false,"wma":false,"ema":true,"teq":true}})",
         "WIN_STAT=sma;STAT_MA_EX=ema|teq;STAT_MA_PERIOD=2;STAT_EMA_ALPHA=0.000;", {"ema1", "teq1"}},
        {R"({"period_1":2,"analysis":{"sma":false,"wma":false,"ema":true}})",
         "WIN_STAT=sma;STAT_MA_EX=ema;STAT_MA_PERIOD=2;STAT_EMA_ALPHA=0.000;", {"ema1"}},
        {R"({"period_1":2,"analysis":{"sma":false,"wma":false,"ema":false,"teq":true}})",
         "WIN_STAT=sma;STAT_MA_EX=teq;STAT_MA_PERIOD=2;STAT_EMA_ALPHA=0.000;", {"teq1"}},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.moving_average);
        auto p = read(c.moving_average);
        EXPECT_EQ(moving_average_options(*p), c.options);
        EXPECT_EQ(moving_average_results(*p), c.results);
    }
}

}  // namespace
}  // namespace corvantaquor::component::standard::realtime
