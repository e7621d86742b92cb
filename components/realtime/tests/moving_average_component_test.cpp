// The moving average plug-in on the real framework and engine, fed by the column source
// plug-in: every average stored is compared with a reference table computed once by
// tests/moving_average_reference.py (numpy), warm-up included; parameter errors and refused
// windows go through premain and the status record; the windows live through column-list
// changes, stops and starts under a feeder thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basic_statistics_fixture.h"
#include "realtime_window_manager.h"
#include "target_pattern.h"

namespace quor::core::fw {
namespace {

using testing::eventually;
using testing::lastStoredStatus;

inline const BaseId MA_BASE(std::string("dbb76b38-7d59-4c16-ab43-4e63185673c6"));
inline const BaseId FFT_BASE(std::string("9b38ac82-0dc6-4070-87aa-a1694785707f"));

class MovingAverageTest : public BasicStatisticsTest {
protected:
    void SetUp() override {
        BasicStatisticsTest::SetUp();
        describe(MA_BASE, MOVING_AVERAGE_PLUGIN);
        analysisBase_ = MA_BASE;
    }
};

// An instance whose results the database refuses, one per source value: its stored out-columns
// are kept one second in memory and nothing is written to the data files.
class MovingAverageRefusedTest : public MovingAverageTest {
protected:
    std::shared_ptr<ComponentInstanceC> startRefused(const char* parameter) {
        database_->setKeepTimes(1, 100000, 100000, 100000);
        auto ma = createStats("ma", parameter);
        ColumnSetting stored;
        stored.storageType = db::StorageGroup::Short;
        ma->getOutPort(1).setColumnSettings({TargetColumnSetting(stored, TargetPattern(".*", db::DataTypeBitSet::FULL))});
        ma->ready().go();
        return ma;
    }
};

class MovingAverageLoadTest : public MovingAverageTest {
protected:
    MovingAverageLoadTest() { logLevel_ = Level::INFO; }
};

struct Reference {
    const char* column;
    const char* result;
    int period;
    std::vector<double> values;  // one row of elements per result, oldest first
};

// "temp": int16 3 1 4 1 5 9 2 6 5 3, periods 3, 5, 8, the engine's default factors;
// "vec": double[2] rows (2.5, 10) (1, 20) (7.25, 30) (3, 40) (0.5, 55) (4, 35), periods 2, 4,
// factor 0.5.
const Reference REFERENCE[] = {
    {"temp", "sma1", 3, {2.6666666666666665, 2, 3.3333333333333335, 5, 5.333333333333333, 5.666666666666667, 4.333333333333333, 4.666666666666667}},
    {"temp", "wma1", 3, {2.8333333333333335, 2, 3.5, 6.333333333333333, 4.833333333333333, 5.166666666666667, 4.833333333333333, 4.166666666666667}},
    {"temp", "ema1", 3, {2.6666666666666665, 1.8333333333333333, 3.416666666666667, 6.2083333333333339, 4.104166666666667, 5.0520833333333339, 5.026041666666667, 4.0130208333333339}},
    {"temp", "teq1", 3, {1.5275252316519465, 1.7320508075688772, 2.0816659994661331, 4, 3.5118845842842461, 3.5118845842842465, 2.0816659994661326, 1.5275252316519465}},
    {"temp", "sma2", 5, {2.7999999999999998, 4, 4.2000000000000002, 4.5999999999999996, 5.4000000000000004, 5}},
    {"temp", "wma2", 5, {3.0666666666666669, 5.1333333333333337, 4.4666666666666668, 5.0666666666666664, 5.2000000000000002, 4.4000000000000004}},
    {"temp", "ema2", 5, {2.7999999999999998, 4.8666666666666663, 3.911111111111111, 4.6074074074074076, 4.738271604938272, 4.158847736625515}},
    {"temp", "teq2", 5, {1.7888543819998317, 3.3166247903553998, 3.1144823004794877, 3.2093613071762426, 2.5099800796022267, 2.7386127875258306}},
    {"temp", "sma3", 8, {3.875, 4.125, 4.375}},
    {"temp", "wma3", 8, {4.5, 4.75, 4.5}},
    {"temp", "ema3", 8, {3.875, 4.125, 3.875}},
    {"temp", "teq3", 8, {2.7483761439387129, 2.7483761439387129, 2.5035688811888406}},
    {"vec", "sma1", 2, {1.75, 15, 4.125, 25, 5.125, 35, 1.75, 47.5, 2.25, 45}},
    {"vec", "wma1", 2, {1.5, 16.666666666666668, 5.166666666666667, 26.666666666666668, 4.416666666666667, 36.666666666666664, 1.3333333333333333, 50, 2.8333333333333335, 41.666666666666664}},
    {"vec", "ema1", 2, {1.75, 15, 4.5, 22.5, 3.75, 31.25, 2.125, 43.125, 3.0625, 39.0625}},
    {"vec", "teq1", 2, {1.0606601717798212, 7.0710678118654755, 4.4194173824159222, 7.0710678118654755, 3.0052038200428268, 7.0710678118654755, 1.7677669529663689, 10.606601717798213, 2.4748737341529163, 14.142135623730951}},
    {"vec", "sma2", 4, {3.4375, 25, 2.9375, 36.25, 3.6875, 40}},
    {"vec", "wma2", 4, {3.8250000000000002, 30, 2.6499999999999999, 42, 3.0750000000000002, 41.5}},
    {"vec", "ema2", 4, {3.4375, 25, 1.96875, 40, 2.984375, 37.5}},
    {"vec", "teq2", 4, {2.6799797884810004, 12.909944487358056, 3.0712036185617304, 14.930394055974098, 2.7941531215498312, 10.801234497346433}},
};

bool same(double expected, double stored) {
    return std::fabs(expected - stored) <= 1e-12 * std::max(1.0, std::fabs(expected));
}

const char* const ALL_KINDS = R"({"setting_option":"regexp","pattern_settings":[
    {"target":[{"source_name":"plc1","data_name":"temp"}],
     "moving_average":{"period_1":3,"period_2":5,"period_3":8,
                       "analysis":{"sma":true,"wma":true,"ema":true,"teq":true}}},
    {"target":[{"source_name":"plc1","data_name":"vec"}],
     "moving_average":{"period_1":2,"period_2":1,"period_3":4,"ema_alpha":0.5,
                       "analysis":{"sma":true,"wma":true,"ema":true,"teq":true}}}]})";

// Each kind and period of a scalar and an array column against the reference, the first
// period-minus-one results of each period dropped; the option texts the engine was given.
TEST_F(MovingAverageTest, AveragesOfEachKindAndPeriodAfterTheirWarmUp) {
    startSource("temp:int16,vec:double:2,other:double");
    auto ma = startStats("ma", ALL_KINDS);
    EXPECT_EQ(windowsOf("ma"), (std::vector<std::string>{"plc1-temp-ma-1", "plc1-vec-ma-2"}));
    EXPECT_EQ(outColumnCount("ma"), 12u + 8u);
    const int16_t temp[10] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3};
    const double vec[6][2] = {{2.5, 10}, {1.0, 20}, {7.25, 30}, {3.0, 40}, {0.5, 55}, {4.0, 35}};
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(quor_outcolumn_insert_ts(sourceColumn(0), &temp[i], T0 + i * MS));
        // Warm-up: the first result of period 5 is made by the fifth sample, none before.
        if (i == 3) {
            EXPECT_TRUE(stored("ma", "rt1-plc1-temp-sma2").empty());
        }
    }
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(quor_outcolumn_insert_ts(sourceColumn(1), vec[i], T0 + i * MS));

    for (const Reference& r : REFERENCE) {
        const std::string name = std::string(r.column) == "temp" ? std::string("rt1-plc1-temp-") + r.result
                                                                 : std::string("rt2-plc1-vec-") + r.result;
        SCOPED_TRACE(name);
        const size_t elements = std::string(r.column) == "vec" ? 2 : 1;
        std::vector<StoredValue> values = stored("ma", name);
        ASSERT_EQ(values.size() * elements, r.values.size());
        for (size_t k = 0; k < values.size(); ++k) {
            EXPECT_EQ(values[k].time, T0 + (r.period - 1 + k) * MS);  // the sample that made it
            ASSERT_EQ(values[k].bytes.size(), 8 * elements);
            for (size_t e = 0; e < elements; ++e) {
                double v;
                std::memcpy(&v, values[k].bytes.data() + 8 * e, 8);
                EXPECT_TRUE(same(r.values[k * elements + e], v)) << k << "/" << e << ": " << r.values[k * elements + e]
                                                                 << " " << v;
            }
        }
    }
    // The second setting's "period_2" (1) was dropped and "period_3" compared with the first.
    EXPECT_NE(log().find("    period[2]=4"), std::string::npos);
    EXPECT_TRUE(stored("ma", "rt1-plc1-other-sma1").empty());
}

struct ParameterErrorCase {
    const char* moving_average;
    std::vector<std::string> texts;  // the error's parameters: the attribute and the value refused
    const char* logged;
};

// A key of the type's table is refused by its place, with the value and what it allows; what
// one key cannot say (a "period_3" without "period_2", no average switched on) by the setting's
// key, the value and the reason.
TEST_F(MovingAverageTest, ParameterErrorsFailPremainNamingTheAttribute) {
    const ParameterErrorCase cases[] = {
        // It said "attribute not found", naming "period_3", which was there.
        {R"({"period_1":10,"period_3":20,"analysis":{"sma":true,"wma":false,"ema":false}})",
         {"pattern_settings[0].moving_average.period_3", "20"},
         "(attribute='pattern_settings[0].moving_average.period_3'):needs a \"period_2\" before it, and none is "
         "given (20)"},
        // A setting that makes no column: its window would compute for nothing.
        {R"({"period_1":10,"analysis":{"sma":false,"wma":false,"ema":false}})",
         {"pattern_settings[0].moving_average.analysis", R"({"ema":false,"sma":false,"wma":false})"},
         "(attribute='pattern_settings[0].moving_average.analysis'):switches on none of \"sma\", \"wma\", \"ema\", "
         "\"teq\": the setting would make no column ({\"ema\":false,\"sma\":false,\"wma\":false})"},
        {R"({"period_1":10,"analysis":{"sma":false,"wma":false,"ema":false,"teq":false}})",
         {"pattern_settings[0].moving_average.analysis", R"({"ema":false,"sma":false,"teq":false,"wma":false})"},
         "switches on none of"},
        {R"({"period_1":10,"analysis":{"sma":true,"wma":false}})", {"pattern_settings[0].moving_average.analysis.ema", ""},
         "(attribute='pattern_settings[0].moving_average.analysis.ema'):is required"},
        {R"({"period_1":"10","analysis":{"sma":true,"wma":false,"ema":false}})",
         {"pattern_settings[0].moving_average.period_1", "10"},
         "(attribute='pattern_settings[0].moving_average.period_1'):must be a number of at least 1, not 10"},
        {R"({"period_1":10,"analysis":{"sma":true,"wma":false,"ema":false,"teq":0}})",
         {"pattern_settings[0].moving_average.analysis.teq", "0"}, "must be a boolean (true or false), not 0"},
        {R"(5)", {"pattern_settings[0].moving_average", "5"},
         "(attribute='pattern_settings[0].moving_average'):must be an object, not 5"},
    };
    int n = 0;
    for (const ParameterErrorCase& c : cases) {
        SCOPED_TRACE(c.moving_average);
        auto ma = createStats("ma" + std::to_string(n++),
                              std::string(R"({"setting_option":"reception","pattern_settings":[{"target":[{"source_name":"plc1","data_name":"temp"}],"moving_average":)") +
                                  c.moving_average + "}]}");
        EXPECT_THROW(ma->ready(), QuorException);
        QuorStatusImpl status = lastStoredStatus(*ma);
        ASSERT_EQ(status.errors.size(), 1u);
        EXPECT_EQ(status.errors[0].index, 2);
        std::vector<std::string> texts;
        for (const QuorErrorParameter& p : status.errors[0].parameters) texts.push_back(p.text);
        EXPECT_EQ(texts, c.texts);
        EXPECT_NE(log().find(c.logged), std::string::npos);
    }
    auto missing = createStats("missing", R"({"setting_option":"reception","pattern_settings":[{"target":[{"source_name":"plc1","data_name":"temp"}]}]})");
    EXPECT_THROW(missing->ready(), QuorException);
    EXPECT_EQ(lastStoredStatus(*missing).errors.at(0).parameters.at(0).text, "pattern_settings[0].moving_average");
}

// A period of 0 is refused by the engine: error 5 with the window name, the out-columns made
// before stay, no window, the instance runs.
TEST_F(MovingAverageTest, WindowRefusedByTheEngineIsAStatusError) {
    startSource("temp:double");
    auto ma = startStats("ma", R"({"setting_option":"reception","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":"temp"}],
         "moving_average":{"period_1":0,"analysis":{"sma":true,"wma":true,"ema":false}}}]})");
    QuorStatusImpl status = lastStoredStatus(*ma);
    ASSERT_GE(status.errors.size(), 1u);
    EXPECT_EQ(status.errors[0].index, 5);
    EXPECT_EQ(status.errors[0].parameters.at(0).text, "plc1-temp-ma-1");
    EXPECT_NE(log().find("set win failed for plc1:temp"), std::string::npos);
    EXPECT_NE(log().find("statistics init error"), std::string::npos);
    EXPECT_EQ(outColumnCount("ma"), 2u);
    EXPECT_TRUE(windowsOf("ma").empty());
    EXPECT_EQ(ma->getStatus(), InstanceStatus::Running);
}

// One result per value of the source: the out-columns declare the source's rate, fixed or
// declared by its writer (another moving average's column, say), which sizes their memory
// rings; over a source without a rate they declare none.
TEST_F(MovingAverageTest, OutColumnsDeclareTheRateOfTheirSource) {
    startSource("fixed:double:0:1000,declared:double:0:250:low,plain:double");
    startStats("ma", R"({"setting_option":"regexp","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":".*"}],
         "moving_average":{"period_1":3,"analysis":{"sma":true,"wma":true,"ema":false}}}]})");
    const struct {
        const char* column;
        double rate;
    } cases[] = {
        {"rt1-plc1-fixed-sma1", 1000},   {"rt1-plc1-declared-sma1", 250}, {"rt1-plc1-declared-wma1", 250},
        {"rt1-plc1-plain-sma1", 0},
    };
    for (const auto& c : cases) {
        db::Column column = outColumn("ma", c.column);
        ASSERT_NE(column, db::Column(nullptr)) << c.column << log();
        EXPECT_EQ(column.info().declaredRate.load(), c.rate) << c.column;
    }
}

// A column joining the in-port makes the check set up again: the window found set is kept
// ("already set -> ..."), with its columns and its warm-up count, and the new column gets its own.
TEST_F(MovingAverageTest, ColumnListChangeFindsTheWindowAlreadySet) {
    startSource("a:double,b:double");
    auto ma = startStats("ma", R"({"setting_option":"regexp","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":".*"}],
         "moving_average":{"period_1":3,"analysis":{"sma":true,"wma":false,"ema":false}}}]})");
    links_.at(0)->setFilters({{false, TargetPattern("b", db::DataTypeBitSet::FULL)}});
    ASSERT_TRUE(eventually([&] { return windowsOf("ma").size() == 1; }));
    for (double v : {1.0, 2.0}) ASSERT_TRUE(quor_outcolumn_insert_ts(sourceColumn(0), &v, T0 + static_cast<quor_time_t>(v) * MS));
    const size_t updates = occurrences(log(), "column info updated.");
    links_.at(0)->setFilters({});
    ASSERT_TRUE(eventually([&] { return occurrences(log(), "column info updated.") > updates; }));
    ASSERT_TRUE(eventually([&] { return windowsOf("ma").size() == 2; }));
    EXPECT_NE(log().find("already set -> plc1-a-ma-1"), std::string::npos) << log();
    EXPECT_EQ(outColumnCount("ma"), 2u);
    // The third sample of a completes its first period: the count went on through the change.
    const double third = 6;
    ASSERT_TRUE(quor_outcolumn_insert_ts(sourceColumn(0), &third, T0 + 3 * MS));
    std::vector<StoredValue> sma = stored("ma", "rt1-plc1-a-sma1");
    ASSERT_EQ(sma.size(), 1u);
    double v;
    std::memcpy(&v, sma[0].bytes.data(), 8);
    EXPECT_EQ(v, 3.0);
}

// The instance logs the first refusal and counts the rest, and its status holds
// STATISTICS_INSERT_ERROR once with the count as its last parameter.
TEST_F(MovingAverageRefusedTest, RefusedResultsAreLoggedOnceAndCountedInTheStatus) {
    startSource("temp:double");
    auto ma = startRefused(R"({"setting_option":"reception","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":"temp"}],
         "moving_average":{"period_1":1,"analysis":{"sma":true,"wma":false,"ema":false}}}]})");
    ASSERT_EQ(windowsOf("ma").size(), 1u);
    for (int i = 0; i < 500; ++i) {
        const double v = i;
        ASSERT_TRUE(quor_outcolumn_insert_ts(sourceColumn(0), &v, T0 + static_cast<quor_time_t>(i) * MS));
    }
    EXPECT_EQ(occurrences(log(), "statistic insert error,sma1,"), 1u) << log().substr(0, 3000);
    EXPECT_EQ(occurrences(log(), "database insert error"), 1u);
    // The once-a-second check registers the status; one registered while the values were still
    // being inserted holds a smaller count, so the test waits for one registered after them.
    QuorStatusImpl status;
    ASSERT_TRUE(eventually([&] {
        status = lastStoredStatus(*ma);
        return !status.errors.empty() && status.errors[0].parameters.size() == 5 &&
               status.errors[0].parameters[4].value.u >= 480u;
    }));
    ASSERT_EQ(status.errors.size(), 1u);
    EXPECT_EQ(status.errors[0].index, 6);
    const std::vector<QuorErrorParameter>& parameters = status.errors[0].parameters;
    ASSERT_EQ(parameters.size(), 5u);  // the result, fw_errno, errno, db_errno, and the count
    EXPECT_EQ(parameters[0].text, "sma1");
    EXPECT_EQ(parameters[3].value.i, 182273);
    EXPECT_EQ(parameters[4].type, QuorErrorParameter::UInt);
    EXPECT_GE(parameters[4].value.u, 480u);
}

// A source writing a burst of old values a second apart, spanning more intervals than a stored
// out-column's synchronisation slot ring holds at its most (1,024): the results, inserted by the
// window callback on the source's inserting thread, that the ring refuses are held and stored in
// order as the synchronisation frees slots (a thread of the test stands for the core's), whether
// it runs through the burst or starts after it (then the instance's own loop and its run's end
// hand them over); none is refused, none counted as an insert error.
TEST_F(MovingAverageTest, ResultsOfABurstPastTheSlotRingAreHeldAndStoredInOrder) {
    constexpr int BURST = 1100;
    constexpr quor_time_t S = 1000 * MS;
    int n = 0;
    for (const bool synchronisedDuringBurst : {true, false}) {
        SCOPED_TRACE(synchronisedDuringBurst ? "synchronised during the burst" : "synchronised after it");
        const std::string id = "ma" + std::to_string(n);
        if (n++ == 0) startSource("temp:double");
        auto ma = createStats(id, R"({"setting_option":"reception","pattern_settings":[
            {"target":[{"source_name":"plc1","data_name":"temp"}],
             "moving_average":{"period_1":1,"analysis":{"sma":true,"wma":false,"ema":false}}}]})");
        ColumnSetting storedSetting;
        storedSetting.storageType = db::StorageGroup::Short;
        ma->getOutPort(1).setColumnSettings(
            {TargetColumnSetting(storedSetting, TargetPattern(".*", db::DataTypeBitSet::FULL))});
        ma->ready().go();
        ASSERT_TRUE(eventually([&] { return windowsOf(id).size() == 1; }));
        std::atomic<bool> synchronising{true};
        std::thread synchronisation;
        auto synchronise = [&] {
            synchronisation = std::thread([&] {
                while (synchronising.load()) {
                    database_->syncColumnDataToStorage();
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
        };
        if (synchronisedDuringBurst) synchronise();
        // Each case after the last one's values (the source column takes no older ones), all long
        // enough ago that the synchronisation writes each interval at its next pass.
        const quor_time_t first = T0 - (2 * BURST + 400) * S + (n - 1) * (BURST + 100) * S;
        for (int i = 0; i < BURST; ++i) {
            const double v = i;
            ASSERT_TRUE(quor_outcolumn_insert_ts(sourceColumn(0), &v, first + static_cast<quor_time_t>(i) * S));
        }
        if (!synchronisedDuringBurst) synchronise();
        db::Column sma = outColumn(id, "rt1-plc1-temp-sma1");
        ASSERT_NE(sma, db::Column(nullptr));
        EXPECT_TRUE(eventually([&] { return !sma.holdsValues(); }));
        ASSERT_TRUE(ma->stop(true, 20));
        synchronising = false;
        synchronisation.join();
        db::ColumnValueList list = sma.getValuesInTimeRange(time::QuorTime(static_cast<int64_t>(first)),
                                                            time::QuorTime(static_cast<int64_t>(first + BURST * S)),
                                                            false, 1 << 22);
        ASSERT_EQ(list.values.size(), static_cast<size_t>(BURST));
        for (int i = 0; i < BURST; ++i) {
            double v = -1;
            std::memcpy(&v, list.values[i].data, sizeof v);
            ASSERT_EQ(v, i);
            ASSERT_EQ(list.values[i].time.nanoseconds(), static_cast<int64_t>(first + static_cast<quor_time_t>(i) * S));
        }
        EXPECT_EQ(occurrences(log(), "statistic insert error"), 0u);
        EXPECT_TRUE(lastStoredStatus(*ma).errors.empty());
    }
}

// The instance thread's once-a-second work holds the manager's mutex (here for as long as the
// test keeps it) while the source inserts values whose averages are refused: the callbacks, which
// run inside the source's insert, wait for nothing the instance thread holds, so the source is
// not held up; every refusal is counted in the status once the work lets the mutex go.
TEST_F(MovingAverageRefusedTest, RefusedResultsDoNotWaitForTheInstancesIntervalWork) {
    startSource("temp:double");
    auto ma = startRefused(R"({"setting_option":"reception","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":"temp"}],
         "moving_average":{"period_1":1,"analysis":{"sma":true,"wma":false,"ema":false}}}]})");
    ASSERT_EQ(windowsOf("ma").size(), 1u);
    auto* manager =
        static_cast<corvantaquor::component::standard::realtime::RealTimeWindowManager*>(ma->getHandle()->user_data);
    ASSERT_NE(manager, nullptr);
    // A refused result costs tens of milliseconds under the sanitizers on a busy machine: few
    // values, so that the feed ends far within the bound unless it waits for the mutex.
    constexpr int VALUES = 40;
    std::mutex m;
    std::condition_variable cv;
    bool fed = false;
    int accepted = 0;
    std::unique_lock busy(manager->mutex);
    std::thread source([&] {
        int n = 0;
        for (int i = 0; i < VALUES; ++i) {
            const double v = i;
            if (quor_outcolumn_insert_ts(sourceColumn(0), &v, T0 + static_cast<quor_time_t>(i) * MS)) ++n;
        }
        std::lock_guard held(m);
        accepted = n;
        fed = true;
        cv.notify_all();
    });
    bool in_time;
    {
        std::unique_lock held(m);
        in_time = cv.wait_for(held, std::chrono::seconds(10), [&] { return fed; });
    }
    busy.unlock();
    source.join();
    EXPECT_TRUE(in_time) << "the source's inserts waited for the instance's interval work";
    EXPECT_EQ(accepted, VALUES);
    // The out-column's memory ring (a second of results, at least 10) takes the first results;
    // every other one is refused, and each refusal is counted once.
    QuorStatusImpl status;
    auto counted = [&] {
        return status.errors.empty() || status.errors[0].parameters.size() < 5 ? 0 : status.errors[0].parameters[4].value.u;
    };
    ASSERT_TRUE(eventually([&] {
        status = lastStoredStatus(*ma);
        return counted() >= static_cast<uint64_t>(VALUES - 20);
    })) << "refusals counted in the status: " << counted();
    ASSERT_EQ(status.errors.size(), 1u);
    EXPECT_EQ(status.errors[0].parameters[0].text, "sma1");
    EXPECT_LE(counted(), static_cast<uint64_t>(VALUES));
    EXPECT_EQ(occurrences(log(), "statistic insert error,sma1,"), 1u);
}

// Two columns' windows refused in turn: each window's first refusal of the same result is logged
// at once, the second not folded into the first one's count.
TEST_F(MovingAverageRefusedTest, EachWindowLogsItsFirstRefusal) {
    startSource("temp:double,hum:double");
    auto ma = startRefused(R"({"setting_option":"regexp","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":".*"}],
         "moving_average":{"period_1":1,"analysis":{"sma":true,"wma":false,"ema":false}}}]})");
    ASSERT_TRUE(eventually([&] { return windowsOf("ma").size() == 2; })) << log();
    for (int i = 0; i < 50; ++i) {
        const double v = i;
        for (int column : {0, 1})
            ASSERT_TRUE(quor_outcolumn_insert_ts(sourceColumn(column), &v, T0 + static_cast<quor_time_t>(i) * MS));
    }
    EXPECT_EQ(occurrences(log(), "statistic insert error,sma1,"), 2u) << log().substr(0, 3000);
}

// "plc1" with data "x-y" and "plc1-x" with data "y" give the same window name: the second is
// refused with error 5, the first keeps its window.
TEST_F(MovingAverageTest, NameUsedByAnotherColumnIsRefused) {
    startSource("x-y:double");
    startSource("y:double", "src2", "plc1-x");
    auto ma = startStats("ma", R"({"setting_option":"regexp","pattern_settings":[
        {"target":[{"source_name":"plc1.*","data_name":".*"}],
         "moving_average":{"period_1":2,"analysis":{"sma":true,"wma":false,"ema":false}}}]})");
    EXPECT_EQ(windowsOf("ma"), (std::vector<std::string>{"plc1-x-y-ma-1"}));
    QuorStatusImpl status = lastStoredStatus(*ma);
    ASSERT_EQ(status.errors.size(), 1u);
    EXPECT_EQ(status.errors[0].index, 5);
    EXPECT_EQ(status.errors[0].parameters.at(0).text, "plc1-x-y-ma-1");
}

// A source stopped and started again under a running instance: every value it stores gets its
// average, also those stored before the instance, which looks at its column list once a second,
// finds the column back and sets its window again. The restart falls at another point of that
// second each round; the source's first value of a run comes before the window is set again, or
// after it. A fixed-rate column keeps its memory ring over the restart and opens a new entry of
// its rate history at the first value of each run, which clears the windows. The source stamps
// its values a second ahead of the core's clock: none is averaged twice after the source's or
// the instance's restart.
struct RestartCase {
    const char* what;
    const char* columns;
    bool windowFirst;  // the window is set again before the run's first value
    bool instance;     // the instance restarts, not the source
};

const RestartCase RESTART_CASES[] = {
    {"NoRateValuesFirst", "x:double", false, false},
    {"NoRateWindowFirst", "x:double", true, false},
    {"FixedRateValuesFirst", "x:double:0:1000", false, false},
    {"FixedRateWindowFirst", "x:double:0:1000", true, false},
    {"NoRateInstance", "x:double", true, true},
    {"FixedRateInstance", "x:double:0:1000", true, true},
};

class MovingAverageRestartTest : public MovingAverageTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(MovingAverageRestartTest, EveryValueOfARestartedSourceIsAveraged) {
    const RestartCase& c = GetParam();
    auto src = startSource(c.columns);
    auto ma = startStats("ma", R"({"setting_option":"reception","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":"x"}],
         "moving_average":{"period_1":1,"analysis":{"sma":true,"wma":false,"ema":false}}}]})");
    ASSERT_EQ(windowsOf("ma").size(), 1u);
    auto* count = static_cast<int*>(testing::loadedSymbol(QUOR_TEST_COLUMN_SOURCE, "column_source_count"));
    std::vector<quor_time_t> times;
    bool first = true;  // the next value is the first of a run
    auto insert = [&](int n) {
        // The newest run's column: each start makes its handle anew.
        QUOR_OUTCOLUMN column = sourceColumn(__atomic_load_n(count, __ATOMIC_ACQUIRE) - 1);
        for (int i = 0; i < n; ++i) {
            const double v = static_cast<double>(times.size());
            // A run goes on at the column's rate from a time of the clock at its first value.
            const quor_time_t ahead = quor_timestamp() + 1000 * MS;
            quor_time_t t = times.empty() ? ahead : times.back() + MS;
            if (first) t = std::max(t, ahead);
            first = false;
            ASSERT_TRUE(quor_outcolumn_insert_ts(column, &v, t)) << log();
            times.push_back(t);
        }
    };
    insert(10);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto& restarted = c.instance ? ma : src;
        ASSERT_TRUE(restarted->stop(true, 20));
        // The instance lets the departed column's window go at its next look.
        ASSERT_TRUE(eventually([&] { return windowsOf("ma").empty(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(230 * round));
        restarted->ready().go();
        first = !c.instance;
        if (c.windowFirst) {
            ASSERT_TRUE(eventually([&] { return windowsOf("ma").size() == 1; }));
        }
        insert(30);
        ASSERT_TRUE(eventually([&] { return windowsOf("ma").size() == 1; }));
        insert(5);
    }
    db::Column out = outColumn("ma", "rt1-plc1-x-sma1");
    db::ColumnValueList list = out.getValuesInTimeRange(time::QuorTime(times.front()),
                                                        time::QuorTime(times.back() + 1), false, 1 << 20);
    std::vector<quor_time_t> averaged;
    for (const db::ColumnValue& v : list.values) averaged.push_back(v.time.nanoseconds());
    std::vector<size_t> missing;  // the values without an average, by their number
    for (size_t i = 0; i < times.size(); ++i)
        if (!std::binary_search(averaged.begin(), averaged.end(), times[i])) missing.push_back(i);
    EXPECT_EQ(missing, std::vector<size_t>{});
    EXPECT_EQ(averaged.size(), times.size());
    // A value of an earlier run computed again would be refused (its time is before the newest).
    EXPECT_EQ(log().find("statistic insert error"), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(Sources, MovingAverageRestartTest, ::testing::ValuesIn(RESTART_CASES),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.what; });

// The three analysis instances on one source whose runs come and go: a moving average and basic
// statistics of every value, an FFT of blocks of 256. The instances look at their columns once a
// second. Each run makes the columns its parameter names.
class ShortRunTest : public MovingAverageTest {
protected:
    // At DEBUG a 10 kHz run's results would rotate the log under the counts.
    ShortRunTest() { logLevel_ = Level::INFO; }
    void SetUp() override {
        MovingAverageTest::SetUp();
        describe(FFT_BASE, FFT_PLUGIN);
    }
    // The analysis instances "ma", "bs" and "fft" on every column of plc1, started with the
    // source stopped.
    void startAnalyses() {
        src_ = startSource("first:double:0:1000");
        const std::string settings = R"({"setting_option":"regexp","pattern_settings":[{"target":[)"
                                     R"({"source_name":"plc1","data_name":".*"}],)";
        analysisBase_ = MA_BASE;
        startStats("ma", settings + R"("moving_average":{"period_1":1,)"
                                    R"("analysis":{"sma":true,"wma":false,"ema":false}}}]})");
        analysisBase_ = BS_BASE;
        startStats("bs", settings + R"("basic_stats":{"window_width":1,"analysis_unit":"count",)"
                                    R"("statistics":{"mean":true}}}]})");
        analysisBase_ = FFT_BASE;
        startStats("fft", settings + R"("fft":{"count":256,"window_function":"hanning","overlap":0}}]})");
        ASSERT_TRUE(src_->stop(true, 20));
    }
    // One run of the source with the one column name at rate values a second: n values stamped
    // from first on, step apart, spread over wall milliseconds, then stopped.
    void run(const std::string& name, int rate, int64_t n, quor_time_t first, quor_time_t step, int64_t wall) {
        *static_cast<int*>(testing::loadedSymbol(QUOR_TEST_COLUMN_SOURCE, "column_source_count")) = 0;
        src_->setParameter(name + ":double:0:" + std::to_string(rate), false);
        src_->ready().go();
        const QUOR_OUTCOLUMN out = sourceColumn(0);
        const auto began = std::chrono::steady_clock::now();
        const int64_t every = std::max<int64_t>(1, n / std::max<int64_t>(1, wall / 10));
        std::vector<quor_time_t>& times = times_[name];
        std::vector<quor_time_t> run;
        for (int64_t i = 0; i < n; ++i) {
            if (wall > 0 && i % every == 0)
                std::this_thread::sleep_until(began + std::chrono::milliseconds(wall * i / n));
            const double v = std::sin(0.3 * static_cast<double>(times.size()));
            const quor_time_t t = first + i * step;
            ASSERT_TRUE(quor_outcolumn_insert_ts(out, &v, t)) << log();
            times.push_back(t);
            run.push_back(t);
        }
        std::this_thread::sleep_until(began + std::chrono::milliseconds(wall));
        ASSERT_TRUE(src_->stop(true, 20));
        runs_.push_back({name, run});
    }
    std::vector<quor_time_t> resultTimes(const std::string& id, const std::string& name) {
        db::Column out = outColumn(id, name);
        if (out == db::Column(nullptr)) return {};
        db::ColumnValueList list =
            out.getValuesInTimeRange(time::QuorTime(1), time::QuorTime(INT64_MAX), false, 1 << 22);
        std::vector<quor_time_t> at;
        for (const db::ColumnValue& v : list.values) at.push_back(v.time.nanoseconds());
        return at;
    }
    // Every value of every run has its average and its mean, once; every run of two blocks or
    // more its spectra; nothing refused (a value computed twice is refused as older than the
    // newest result).
    void expectEveryValueComputed() {
        for (const auto& [column, times] : times_) {
            SCOPED_TRACE(column);
            for (const auto& [id, result] : {std::pair{"ma", "sma1"}, std::pair{"bs", "mean"}}) {
                const std::string name = "rt1-plc1-" + column + "-" + result;
                eventually([&] { return resultTimes(id, name).size() >= times.size(); });
                const std::vector<quor_time_t> at = resultTimes(id, name);
                const auto missing = std::count_if(times.begin(), times.end(), [&](quor_time_t t) {
                    return !std::binary_search(at.begin(), at.end(), t);
                });
                EXPECT_EQ(missing, 0) << name << ": values without a result, of " << times.size();
                EXPECT_EQ(at.size(), times.size()) << name;
            }
            const std::vector<quor_time_t> spectra = resultTimes("fft", "rt1-plc1-" + column + "-fft-freq1");
            for (const auto& [name, run] : runs_) {
                if (name != column || run.size() < 512) continue;
                const auto inRun = std::count_if(spectra.begin(), spectra.end(),
                                                 [&](quor_time_t t) { return t >= run.front() && t <= run.back(); });
                // A block of a window that lived on from an earlier run may straddle two runs.
                EXPECT_GE(inRun, static_cast<long>(run.size() / 256) - 1) << run.size() << " values";
            }
        }
        EXPECT_EQ(log().find("statistic insert error"), std::string::npos);
    }

    std::shared_ptr<ComponentInstanceC> src_;
    std::map<std::string, std::vector<quor_time_t>> times_;  // by source column
    std::vector<std::pair<std::string, std::vector<quor_time_t>>> runs_;
};

// Source runs shorter than the look, each of its own column, which arrives and leaves between two
// looks and never comes back: each computed like a long one. One value, 10 ms and 0.1 to 1.5 s,
// at 100 Hz, 1 kHz and 10 kHz.
TEST_F(ShortRunTest, EverySourceRunIsComputedHoweverShort) {
    startAnalyses();
    for (int rate : {100, 1000, 10000}) {
        for (int64_t wall : {-1, 10, 100, 300, 700, 1500}) {  // ms; -1: one value
            const std::string name = "r" + std::to_string(rate) + "w" + std::to_string(wall + 1);
            SCOPED_TRACE(name);
            const int64_t n = wall < 0 ? 1 : std::max<int64_t>(1, rate * wall / 1000);
            const int64_t step = 1000000000LL / rate;
            ASSERT_NO_FATAL_FAILURE(run(name, rate, n, quor_timestamp(), step, std::max<int64_t>(wall, 0)));
        }
    }
    expectEveryValueComputed();
}

// A source stamping its values behind the core's clock (0.5 s to 2 min), started again within its
// lag or after it, before the instances' next look or after it: each run is computed from its
// first value, the last one too.
TEST_F(ShortRunTest, ASourceBehindTheClockRestartedWithinItsLagIsComputed) {
    const struct {
        int64_t lagMs;
        int64_t gapMs;  // before the restart
    } cases[] = {{500, 100}, {500, 1200}, {5000, 100}, {5000, 1500}, {120000, 300}, {120000, 1500}};
    startAnalyses();
    for (const auto& c : cases) {
        const std::string name = "lag" + std::to_string(c.lagMs) + "gap" + std::to_string(c.gapMs);
        SCOPED_TRACE(name);
        for (int r = 0; r < 2; ++r) {
            const std::vector<quor_time_t>& times = times_[name];
            const quor_time_t first =
                std::max<quor_time_t>(quor_timestamp() - c.lagMs * MS, times.empty() ? 0 : times.back() + MS);
            ASSERT_NO_FATAL_FAILURE(run(name, 1000, 600, first, MS, 300));
            std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
        }
    }
    expectEveryValueComputed();
}

// The in-port's column list changes and the instance stops and starts under a feeder whose
// inserts run the callbacks: no insert is refused, every stop removes the instance's windows.
TEST_F(MovingAverageLoadTest, ColumnsComeAndGoWhileAFeederInserts) {
    startSource("a:double,b:double,c:double");
    auto ma = startStats("ma", R"({"setting_option":"regexp","pattern_settings":[
        {"target":[{"source_name":"plc1","data_name":".*"}],
         "moving_average":{"period_1":3,"period_2":10,"period_3":20,
                           "analysis":{"sma":true,"wma":true,"ema":true,"teq":true}}}]})");
    ASSERT_EQ(windowsOf("ma").size(), 3u);
    Feeder feeder({sourceColumn(0), sourceColumn(1), sourceColumn(2)}, T0);
    const char* rounds[] = {"a|b", nullptr, "c", "b", nullptr};
    int round = 0;
    for (const char* blocked : rounds) {
        SCOPED_TRACE(round);
        const size_t updates = occurrences(log(), "column info updated.");
        std::vector<FlowlinkFilter> filters;
        if (blocked != nullptr) filters.push_back({false, TargetPattern(blocked, db::DataTypeBitSet::FULL)});
        links_.at(0)->setFilters(std::move(filters));
        ASSERT_TRUE(eventually([&] { return occurrences(log(), "column info updated.") > updates; })) << log();
        if (++round % 2 == 0) {
            ASSERT_TRUE(ma->stop(true, 20));
            EXPECT_TRUE(windowsOf("ma").empty());
            ma->ready().go();
        }
    }
    const uint64_t before = feeder.inserted();
    ASSERT_TRUE(eventually([&] { return feeder.inserted() > before + 1000; }));
    EXPECT_FALSE(outColumn("ma", "rt1-plc1-c-teq3").getLastValue().values.empty());
    ASSERT_TRUE(ma->stop(true, 20));
    EXPECT_TRUE(windowsOf("ma").empty());
    feeder.stop();
    EXPECT_EQ(feeder.refused(), 0u);
    EXPECT_EQ(log().find("window state(s) retired"), std::string::npos);
}

}  // namespace
}  // namespace quor::core::fw
