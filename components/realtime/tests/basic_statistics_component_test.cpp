// The plug-in on the real framework and engine: the column source plug-in's out-port feeds its
// in-port through a flowlink, the test inserts chosen values at chosen times, and every
// statistic stored in the out-columns is compared with a reference table computed once by
// tests/reference_values.py (numpy and scipy). Parameter errors are checked through premain:
// the stored status record and the log line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "basic_statistics_fixture.h"

namespace quor::core::fw {
namespace {

using testing::eventually;
using testing::lastStoredStatus;

const char* const NAMES[35] = {
    "sum",     "sumsq",   "sumsqd",    "min",  "max",  "rng",   "mean",  "var",   "stdev",     "uvar",  "ustdev",  "stder",
    "cv",      "count",   "median",    "quart_min", "quart_1", "quart_2", "quart_3", "quart_max", "mode", "mcnt", "mdev",
    "hmean",   "gmean",   "kurt",      "skew", "ci_t", "ci_c1", "ci_c2", "ci_p1", "ci_p2", "ci_v", "ci_vl", "ci_vh"};

// Reference statistics, in NAMES order: W1 and W2 two count windows of a scalar int16 column,
// E0 and E1 the elements of one count window of a double[2] column, T1 a 1-second time window.
const double W1[35] = {
    14, 52, 12.800000000000001, 1, 5,
    4, 2.7999999999999998, 2.5600000000000001, 1.6000000000000001, 3.2000000000000002,
    1.7888543819998317, 0.79999999999999993, 0.63887656499993994, 5, 3,
    1, 1, 3, 4, 5,
    1, 2, 1.4399999999999999, 1.7964071856287427, 2.2679331552660544,
    -2.3242187500000009, 0.052407843222651879, 3.5, 2.1318467813362898, 2.7764451051977987,
    0.012448081730111376, 0.024896163460222751, 2.2211560841582387, 0.57884391584176109, 5.021156084158239,
};
const double W2[35] = {
    25, 155, 30, 2, 9,
    7, 5, 6, 2.4494897427831779, 7.5,
    2.7386127875258306, 1.2247448713915889, 0.54772255750516607, 5, 5,
    2, 3, 5, 6, 9,
    2, 1, 2, 3.8135593220338979, 4.3843276548657766,
    -0.13333333333333419, 0.6085806194501846, 4.0824829046386304, 2.1318467813362898, 2.7764451051977987,
    0.0075338492814236583, 0.015067698562847317, 3.4004369032912849, 1.5995630967087151, 8.4004369032912845,
};
const double E0[35] = {
    14.25, 69.0625, 28.450000000000006, 0.5, 7.25,
    6.75, 2.8500000000000001, 5.6900000000000013, 2.3853720883753127, 7.1125000000000016,
    2.6669270706189177, 1.1926860441876563, 0.93576388442769043, 5, 2.5,
    0.5, 1, 2.5, 3, 7.25,
    0.5, 1, 1.8199999999999998, 1.2915676959619953, 1.9358595926559345,
    2.3048019990054387, 1.4461461279087267, 2.3895643064568159, 2.1318467813362898, 2.7764451051977987,
    0.037601677638636172, 0.075203355277272343, 3.311427329422544, -0.46142732942254394, 6.1614273294225441,
};
const double E1[35] = {
    155, 6025, 1220, 10, 55,
    45, 31, 244, 15.620499351813308, 305,
    17.464249196572979, 7.8102496759066531, 0.56336287730880574, 5, 30,
    10, 20, 30, 40, 55,
    10, 1, 13.199999999999999, 22.073578595317727, 26.553072804614658,
    -0.64364418167159343, 0.30976631200586313, 3.9691432779197759, 2.1318467813362898, 2.7764451051977987,
    0.0082752698505140793, 0.016550539701028159, 21.684729483043721, 9.3152705169562786, 52.684729483043725,
};
const double T1[35] = {
    18, 92.5, 27.700000000000003, 1.5, 8,
    6.5, 3.6000000000000001, 5.5400000000000009, 2.3537204591879641, 6.9250000000000007,
    2.6315394733881536, 1.1768602295939821, 0.73098318705226484, 5, 2.5,
    1.5, 2, 2.5, 4, 8,
    1.5, 1, 1.9200000000000004, 2.5751072961373391, 2.9925557394776896,
    2.486282891735847, 1.6133093983784323, 3.0589868783670289, 2.1318467813362898, 2.7764451051977987,
    0.018847881411257834, 0.037695762822515667, 3.2674878239581693, 0.33251217604183081, 6.8674878239581698,
};

std::string allStatistics() {
    std::string text = "{";
    for (const char* name : NAMES) text += std::string(text.size() > 1 ? "," : "") + "\"" + name + "\":true";
    return text + "}";
}

// The engine's Student's t quantiles agree with scipy's to about 3e-9.
bool same(double expected, double stored) {
    if (std::isnan(expected)) return std::isnan(stored);
    return std::fabs(expected - stored) <= 1e-8 * std::max(1.0, std::fabs(expected));
}

// Element e of a stored value of statistic k as a double.
double element(const StoredValue& value, int k, int e) {
    if (std::strcmp(NAMES[k], "count") == 0 || std::strcmp(NAMES[k], "mcnt") == 0) {
        int32_t v;
        std::memcpy(&v, value.bytes.data() + 4 * e, 4);
        return v;
    }
    double v;
    std::memcpy(&v, value.bytes.data() + 8 * e, 8);
    return v;
}

TEST_F(BasicStatisticsTest, CountWindowsOfScalarAndArrayColumns) {
    startSource("temp:int16,vec:double:2,other:int32");
    auto bs = startStats("bs", R"({"setting_option":"regexp","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":"temp|vec"}],
         "basic_stats":{"window_width":5,"analysis_unit":"count","statistics":)" + allStatistics() + "}}]}");
    const int16_t temp[10] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3};
    const double vec[5][2] = {{2.5, 10}, {1.0, 20}, {7.25, 30}, {3.0, 40}, {0.5, 55}};
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(quor_outcolumn_insert_ts(sourceColumn(0), &temp[i], T0 + i * MS));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(quor_outcolumn_insert_ts(sourceColumn(1), vec[i], T0 + i * MS));

    for (int k = 0; k < 35; ++k) {
        SCOPED_TRACE(NAMES[k]);
        std::vector<StoredValue> scalar = stored("bs", std::string("rt1-plc1-temp-") + NAMES[k]);
        ASSERT_EQ(scalar.size(), 2u);
        EXPECT_EQ(scalar[0].time, T0 + 4 * MS);  // the sample that completed the window
        EXPECT_EQ(scalar[1].time, T0 + 9 * MS);
        EXPECT_TRUE(same(W1[k], element(scalar[0], k, 0))) << W1[k] << " " << element(scalar[0], k, 0);
        EXPECT_TRUE(same(W2[k], element(scalar[1], k, 0))) << W2[k] << " " << element(scalar[1], k, 0);

        std::vector<StoredValue> array = stored("bs", std::string("rt1-plc1-vec-") + NAMES[k]);
        ASSERT_EQ(array.size(), 1u);
        EXPECT_EQ(array[0].bytes.size(), k == 13 || k == 21 ? 8u : 16u);  // one value per element
        EXPECT_TRUE(same(E0[k], element(array[0], k, 0))) << E0[k] << " " << element(array[0], k, 0);
        EXPECT_TRUE(same(E1[k], element(array[0], k, 1))) << E1[k] << " " << element(array[0], k, 1);
    }
    EXPECT_TRUE(stored("bs", "rt1-plc1-other-sum").empty());  // "other" matches no pattern
    EXPECT_TRUE(windowsOf("bs").size() == 2) << log();
}

// Out-columns declare the rate their results come at, which sizes their memory rings: a count
// window's come at its source's rate over the window's width, whether the source's rate is
// fixed or declared by its writer (a moving average's column, say); a time window's come at
// most once a second and, like those over a source without a rate, declare none.
TEST_F(BasicStatisticsTest, OutColumnsDeclareTheRateTheirResultsComeAt) {
    startSource("fixed:double:0:1000,declared:double:0:1000:low,plain:double");
    startStats("bs", R"({"setting_option":"regexp","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":".*"}],
         "basic_stats":{"window_width":5,"analysis_unit":"count","statistics":{"mean":true,"count":true}}},
        {"target":[{"source_name":"plc1","data_name":".*"}],
         "basic_stats":{"window_width":5,"analysis_unit":"time","statistics":{"mean":true}}}]})");
    const struct {
        const char* column;
        double rate;
    } cases[] = {
        {"rt1-plc1-fixed-mean", 200}, {"rt1-plc1-declared-mean", 200}, {"rt1-plc1-declared-count", 200},
        {"rt1-plc1-plain-mean", 0},   {"rt2-plc1-fixed-mean", 0},      {"rt2-plc1-declared-mean", 0},
    };
    for (const auto& c : cases) {
        db::Column column = outColumn("bs", c.column);
        ASSERT_NE(column, db::Column(nullptr)) << c.column << log();
        EXPECT_EQ(column.info().declaredRate.load(), c.rate) << c.column;
    }
}

TEST_F(BasicStatisticsTest, TimeWindowReportsAtItsEnd) {
    startSource("flow:double");
    auto bs = startStats("bs", R"({"setting_option":"reception","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":"flow","data_types":["double"]}],
         "basic_stats":{"window_width":1,"analysis_unit":"Time","statistics":)" + allStatistics() + "}}]}");
    const double values[5] = {1.5, 2.5, 2.0, 8.0, 4.0};
    const quor_time_t at[5] = {0, 100, 300, 600, 900};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(quor_outcolumn_insert_ts(sourceColumn(0), &values[i], T0 + at[i] * MS));
    EXPECT_TRUE(stored("bs", "rt1-plc1-flow-mean").empty());  // the window is still open
    const double next = 7;
    ASSERT_TRUE(quor_outcolumn_insert_ts(sourceColumn(0), &next, T0 + 1200 * MS));
    for (int k = 0; k < 35; ++k) {
        SCOPED_TRACE(NAMES[k]);
        std::vector<StoredValue> v = stored("bs", std::string("rt1-plc1-flow-") + NAMES[k]);
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].time, T0 + 1000 * MS - 1);  // the window's end
        EXPECT_TRUE(same(T1[k], element(v[0], k, 0))) << T1[k] << " " << element(v[0], k, 0);
    }
}

// Two pattern settings on one column make two windows and two sets of out-columns (a statistic
// name that differs only in letter case is none); bool and string columns that match get error 8
// and no window.
TEST_F(BasicStatisticsTest, SettingsWindowsAndUnsupportedTypes) {
    startSource("temp:int16,flag:bool,name:string");
    auto bs = startStats("bs", R"({"setting_option":"regexp","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":".*"}],
         "basic_stats":{"window_width":2,"analysis_unit":"count","statistics":{"max":true,"Max":true}}},
        {"target":[{"source_name":"plc.","data_name":"temp"}],
         "basic_stats":{"window_width":3,"analysis_unit":"count","statistics":{"count":true,"mean":true}}}]})");
    EXPECT_EQ(windowsOf("bs"), (std::vector<std::string>{"plc1-temp-bs-1", "plc1-temp-bs-2"}));
    // Read before any result: the first check after results cleared uncounted errors.
    QuorStatusImpl status = lastStoredStatus(*bs);
    std::vector<std::string> unsupported;
    for (const QuorError& e : status.errors)
        if (e.index == 8) unsupported.push_back(e.parameters.at(1).text);
    EXPECT_EQ(unsupported, (std::vector<std::string>{"flag", "name"}));
    EXPECT_NE(log().find("conditional expressions cannot be used with 'flag' "), std::string::npos);
    for (int16_t i = 1; i <= 6; ++i) ASSERT_TRUE(quor_outcolumn_insert_ts(sourceColumn(0), &i, T0 + i * MS));
    std::vector<StoredValue> max1 = stored("bs", "rt1-plc1-temp-max");
    ASSERT_EQ(max1.size(), 3u);
    EXPECT_EQ(element(max1[2], 4, 0), 6);
    std::vector<StoredValue> count2 = stored("bs", "rt2-plc1-temp-count");
    ASSERT_EQ(count2.size(), 2u);
    EXPECT_EQ(count2[0].bytes.size(), 4u);
    EXPECT_EQ(element(count2[1], 13, 0), 3);
    EXPECT_EQ(element(stored("bs", "rt2-plc1-temp-mean")[1], 6, 0), 5);
    EXPECT_TRUE(stored("bs", "rt1-plc1-temp-Max").empty());
    EXPECT_EQ(outColumnCount("bs"), 3u);  // rt1 max, rt2 count and mean

}

struct ParameterErrorCase {
    const char* parameter;
    int index;
    std::vector<std::string> texts;  // the error's parameters: the attribute, and the value refused
    const char* logged;
};

// Every key is checked before anything is read: a key of the type's table by its place, with the
// value and what the key allows; a text the reader looks up by the reader's attribute.
TEST_F(BasicStatisticsTest, ParameterErrorsFailPremainNamingTheAttribute) {
    const std::string good_stats = R"("basic_stats":{"window_width":5,"analysis_unit":"count","statistics":{"mean":true}})";
    const std::string target = R"("target":[{"source_name":"plc1","data_name":"temp"}])";
    auto with = [&](const std::string& setting) {
        return R"({"setting_option":"reception","pattern_settings":[{)" + setting + "}]}";
    };
    const std::string t1 = with(R"("target":[],)" + good_stats);
    const std::string t2 = with(R"("target":[{"source_name":"plc1","data_name":7}],)" + good_stats);
    const std::string t3 = with(R"("target":[{"source_name":"plc1","data_name":"temp","data_types":["complex"]}],)" + good_stats);
    const std::string t4 = with(R"("target":[{"source_name":"plc1","data_name":"temp","data_types":[]}],)" + good_stats);
    const std::string t5 = with(target + R"(,"basic_stats":[5])");
    const std::string t6 = with(target + R"(,"basic_stats":{"window_width":"5","analysis_unit":"count","statistics":{}})");
    const std::string t7 = with(target + R"(,"basic_stats":{"window_width":5,"analysis_unit":"hour","statistics":{}})");
    const std::string t8 = with(target + R"(,"basic_stats":{"window_width":5,"analysis_unit":"count","statistics":{"mean":1}})");
    const std::string t9 = with(target + R"(,"basic_stats":{"window_width":5,"analysis_unit":"count"})");
    const std::string t10 = with(target);
    const std::string t11 = R"({"setting_option":"regexp","pattern_settings":[{"target":[{"source_name":"plc(","data_name":"temp"}],)" +
                            good_stats + "}]}";
    const std::string t12 = R"({"setting_option":"regexp","pattern_settings":[{"target":[{"source_name":"plc1","data_name":"[t"}],)" +
                            good_stats + "}]}";
    const std::string t13 = with(target + R"(,"basic_stats":{"window_width":5,"analysis_unit":"count","statistics":5})");
    const std::string t14 = with(target + R"(,"basic_stats":{"window_width":5,"analysis_unit":"count","statistics":{}})");
    const std::string t15 = with(target + R"(,"basic_stats":{"window_width":5,"analysis_unit":"count",)"
                                          R"("statistics":{"average":true,"Mean":true}})");
    const std::string t16 = with(target + R"(,"basic_stats":{"window_width":5,"analysis_unit":"count",)"
                                          R"("statistics":{"mean":false}})");
    const ParameterErrorCase cases[] = {
        {"not json", 1, {}, "json parse error:"},
        {R"({"setting_option":1e999,"pattern_settings":[]})", 1, {}, "json parse error:"},
        {R"({"setting_option":"regexp"})", 2, {"pattern_settings", ""}, "(attribute='pattern_settings'):is required"},
        {R"({"setting_option":"regexp","pattern_settings":{}})", 2, {"pattern_settings", "{}"},
         "(attribute='pattern_settings'):must be an array, not {}"},
        {R"({"setting_option":"regex","pattern_settings":[]})", 2, {"setting_option", "regex"},
         "(attribute='setting_option'):must be \"regexp\" or \"reception\" (any letter case), not regex"},
        {R"({"setting_option":5,"pattern_settings":[]})", 2, {"setting_option", "5"},
         "(attribute='setting_option'):must be a string of at most 256 bytes, not 5"},
        {t1.c_str(), 2, {"target[0]"}, "(attribute='target[0]'):attribute not found"},
        {t2.c_str(), 2, {"pattern_settings[0].target[0].data_name", "7"},
         "(attribute='pattern_settings[0].target[0].data_name'):must be a string of at most 1024 bytes, not 7"},
        {t3.c_str(), 2, {"target[0].data_types[0]", "complex"},
         "(attribute='target[0].data_types[0]'):must be a type name (\"bool\", \"int8\" .. \"uint64\", \"float\", "
         "\"double\", \"timestamp\", \"string\", \"binary\", \"file\"; any letter case), not complex"},
        {t4.c_str(), 2, {"target[0].data_types[0]"}, "(attribute='target[0].data_types[0]'):attribute not found"},
        {t5.c_str(), 2, {"pattern_settings[0].basic_stats", "[5]"},
         "(attribute='pattern_settings[0].basic_stats'):must be an object, not [5]"},
        {t6.c_str(), 2, {"pattern_settings[0].basic_stats.window_width", "5"},
         "(attribute='pattern_settings[0].basic_stats.window_width'):must be a number from 1 to 10000, not 5"},
        {t7.c_str(), 2, {"analysis_unit", "hour"},
         "(attribute='analysis_unit'):must be \"count\" or \"time\" (any letter case), not hour"},
        {t8.c_str(), 2, {"pattern_settings[0].basic_stats.statistics.mean", "1"},
         "(attribute='pattern_settings[0].basic_stats.statistics.mean'):must be a boolean (true or false), not 1"},
        {t9.c_str(), 2, {"pattern_settings[0].basic_stats.statistics", ""},
         "(attribute='pattern_settings[0].basic_stats.statistics'):is required"},
        {t10.c_str(), 2, {"pattern_settings[0].basic_stats", ""}, "(attribute='pattern_settings[0].basic_stats'):is required"},
        // A "statistics" that is no object would make a window without results.
        {t13.c_str(), 2, {"pattern_settings[0].basic_stats.statistics", "5"},
         "(attribute='pattern_settings[0].basic_stats.statistics'):must be an object, not 5"},
        // A setting that switches nothing on would set a window whose results insert nothing.
        {t14.c_str(), 2, {"pattern_settings[0].basic_stats.statistics", "{}"},
         "(attribute='pattern_settings[0].basic_stats.statistics'):switches on no statistic: the setting would make "
         "no column ({})"},
        {t15.c_str(), 2, {"pattern_settings[0].basic_stats.statistics", R"({"Mean":true,"average":true})"},
         "(attribute='pattern_settings[0].basic_stats.statistics'):switches on no statistic it knows (unknown "
         "names: \"Mean\", \"average\"): the setting would make no column"},
        {t16.c_str(), 2, {"pattern_settings[0].basic_stats.statistics", R"({"mean":false})"},
         "switches on no statistic: the setting would make no column ({\"mean\":false})"},
        // Both patterns are compiled while the parameters are read, matching column or not.
        {t11.c_str(), 3, {"plc("}, "invalid regex 'plc('"},
        {t12.c_str(), 3, {"[t"}, "invalid regex '[t'"},
    };
    int n = 0;
    for (const ParameterErrorCase& c : cases) {
        SCOPED_TRACE(c.parameter);
        auto bs = createStats("bs" + std::to_string(n++), c.parameter);
        EXPECT_THROW(bs->ready(), QuorException);
        QuorStatusImpl status = lastStoredStatus(*bs);
        ASSERT_EQ(status.errors.size(), 1u);
        EXPECT_EQ(status.errors[0].index, c.index);
        std::vector<std::string> texts;
        for (const QuorErrorParameter& p : status.errors[0].parameters) texts.push_back(p.text);
        EXPECT_EQ(texts, c.texts);
        EXPECT_NE(log().find(c.logged), std::string::npos);
    }
}

// Missing columns, an empty setting list and a window the engine refuses are status errors, not
// failures: the instance runs.
TEST_F(BasicStatisticsTest, SetupErrorsAreStatusErrors) {
    startSource("temp:int16");
    auto none = startStats("none", R"({"setting_option":"reception","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":"pressure"}],
         "basic_stats":{"window_width":5,"analysis_unit":"count","statistics":{"mean":true}}}]})");
    QuorStatusImpl status = lastStoredStatus(*none);
    ASSERT_EQ(status.errors.size(), 1u);
    EXPECT_EQ(status.errors[0].index, 4);
    EXPECT_EQ(status.errors[0].parameters.at(1).text, "pressure");
    EXPECT_NE(log().find("There is no column data matching 'plc1','pressure'"), std::string::npos);

    auto empty = startStats("empty", R"({"setting_option":"reception","pattern_settings":[]})");
    EXPECT_EQ(empty->getStatus(), InstanceStatus::Running);
    EXPECT_NE(log().find("No columns were generated because there was no matching data"), std::string::npos);

    // 0 samples per window: the engine refuses; the out-column is made all the same.
    auto refused = startStats("refused", R"({"setting_option":"reception","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":"temp"}],
         "basic_stats":{"window_width":0,"analysis_unit":"count","statistics":{"mean":true}}}]})");
    status = lastStoredStatus(*refused);
    ASSERT_GE(status.errors.size(), 1u);
    EXPECT_EQ(status.errors[0].index, 5);
    EXPECT_EQ(status.errors[0].parameters.at(0).text, "plc1-temp-bs-1");
    EXPECT_NE(status.errors[0].parameters.at(3).value.i, 0);  // the engine's error code
    EXPECT_NE(log().find("set win failed for plc1:temp"), std::string::npos);
    EXPECT_EQ(outColumnCount("refused"), 1u);
    EXPECT_TRUE(windowsOf("refused").empty());
}

}  // namespace
}  // namespace quor::core::fw
