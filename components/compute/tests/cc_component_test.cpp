// The compute collector plug-in run by the real framework over the real engine: the event
// components' test feeder plug-in writes the values the test chooses, a flowlink makes its
// columns the collector's in-columns, and the collector's results are read back from its
// out-columns. Stored values per expression, output type and trigger list; premain failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "component_in_port.h"
#include "component_instance_c.h"
#include "eci_exp.h"
#include "flowlink.h"
#include "insert_hold.h"
#include "logging.h"
#include "native_fixture.h"
#include "quor_status.h"
#include "repeated_line.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using testing::eventually;

const BaseId CC_BASE(std::string("f2bc50e0-44d0-4d84-8cde-f1433456e896"));
const BaseId FEEDER_BASE(std::string("5e0c1a2b-3d4e-4f50-8a61-0000000000e7"));

enum CcError {
    NO_MEMORY, PARSE, FORMAT, EXPRESSION_FORMAT, SOME_VARIABLE, NO_TRIGGER, EVALUATION, NO_VARIABLE, COMPUTE,
    CREATE, INSERT, NOT_UNIQUE, RESULT_OUT_OF_RANGE, VALUES_NOT_READ
};

using InsertFn = bool (*)(QUOR_COMPONENT, const char*, const void*, size_t, quor_time_t);

nlohmann::json variable(const std::string& source, const std::string& data) {
    return {{"source_name", source}, {"data_name", data}};
}

nlohmann::json expression(const std::string& out, const std::string& text, const std::string& type,
                          const std::vector<std::string>& triggers) {
    return {{"output_name", out}, {"expression", text}, {"data_type", type}, {"triggers", triggers}};
}

class ComputeCollectorComponent : public testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        describe(CC_BASE, COMPUTE_PLUGIN);
        describe(FEEDER_BASE, EVENT_TEST_FEEDER);
        LogWriter::init(logs_.path(), 1, Level::DEBUG, 10, 5, false);
    }
    void TearDown() override {
        NativeInstance::TearDown();
        // The writer goes last: an instance thread started late may still be logging until the
        // stop above, and would write through the deleted writer.
        logger.reset();
    }
    std::string logText() const {
        std::ifstream in(logs_.path() / LOG_FILE_NAME);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::shared_ptr<ComponentInstanceC> feeder(const std::string& name, const std::string& columns) {
        auto f = createNative("f" + std::to_string(ids_++), FEEDER_BASE);
        EXPECT_NE(f, nullptr);
        f->setName(name);
        f->setParameter(columns, false);
        f->ready().go();
        if (insert_ == nullptr)
            insert_ = reinterpret_cast<InsertFn>(testing::loadedSymbol(EVENT_TEST_FEEDER, "event_feeder_insert"));
        return f;
    }
    std::shared_ptr<ComponentInstanceC> collector(const std::string& param, const std::shared_ptr<ComponentInstanceC>& source) {
        auto cc = createNative("cc" + std::to_string(ids_++), CC_BASE);
        EXPECT_NE(cc, nullptr);
        cc->setName("cc");
        cc->setParameter(param, true);
        if (source) {
            auto l = framework_->createFlowlink();
            framework_->linkFlowlinkSource(l, source, 1);
            framework_->linkFlowlinkDestination(l, cc, 1);
        }
        return cc;
    }
    // A time after the collector's reader opened: main reads only what is newer than its start.
    uint64_t afterMainStarted() {
        EXPECT_TRUE(eventually([&] { return logText().find("### mainLoop start ###") != std::string::npos; }));
        return static_cast<uint64_t>(time::QuorTime::now().nanoseconds()) + 100'000'000;
    }
    // Starts the collector with stored out-columns (their memory rings as small as the keep times
    // the test set, nothing writing them to the data files here) and an in-port read without
    // delay; a time after its main started.
    uint64_t startWithStoredRings(ComponentInstanceC& cc) {
        ColumnSetting stored;
        stored.storageType = db::StorageGroup::Short;
        cc.getOutPort(1).setColumnSettings({TargetColumnSetting(stored, TargetPattern(".*", db::DataTypeBitSet::FULL))});
        InPortSetting prompt;
        prompt.delayTime = std::chrono::nanoseconds(0);
        cc.getInPort(1).setInPortSetting(prompt);
        cc.ready().go();
        return afterMainStarted();
    }
    template <typename T>
    void put(ComponentInstanceC& f, const char* column, T value, uint64_t ts) {
        ASSERT_TRUE(insert_(f.getHandle(), column, &value, sizeof value, ts)) << column;
    }
    // Every value of an out-column, oldest first, as doubles.
    template <typename T>
    std::vector<double> values(ComponentInstanceC& cc, const std::string& name) {
        db::Column column = cc.getOutPort(1).getColumn(name);
        if (column == db::Column(nullptr)) {
            ADD_FAILURE() << "no column " << name;
            return {};
        }
        return values<T>(column);
    }
    // Every value of every engine column made for the out-column name (one per rate it was made
    // with), by time, as doubles.
    template <typename T = double>
    std::vector<double> resultsOf(ComponentInstanceC& cc, const std::string& name) {
        std::vector<std::pair<int64_t, double>> timed;
        for (const db::Column& column : database_->listColumns(cc.getOutPort(1).getColumnPrefix() + name + ":")) {
            // A column made again before its first value is let go and cannot be read: it holds
            // nothing, and a value it held would be missing from the count the tests compare.
            db::ColumnValueList list;
            try {
                list = column.getValuesInTimeRange(time::QuorTime(1),
                                                   time::QuorTime::now() + static_cast<int64_t>(3600'000'000'000),
                                                   false, 1 << 20);
            } catch (const QuorException&) {
                continue;
            }
            for (const db::ColumnValue& v : list.values) {
                T x;
                std::memcpy(&x, v.data, sizeof x);
                timed.emplace_back(v.time.nanoseconds(), static_cast<double>(x));
            }
        }
        std::sort(timed.begin(), timed.end());
        std::vector<double> out;
        for (const auto& [when, x] : timed) out.push_back(x);
        return out;
    }
    // The same through a handle kept: a stop takes the columns off the out-port.
    template <typename T>
    std::vector<double> values(const db::Column& column) {
        std::vector<double> out;
        db::ColumnValueList list = column.getValuesInTimeRange(
            time::QuorTime(1), time::QuorTime::now() + static_cast<int64_t>(3600'000'000'000), false, 1 << 20);
        for (const db::ColumnValue& v : list.values) {
            T x;
            std::memcpy(&x, v.data, sizeof x);
            out.push_back(static_cast<double>(x));
        }
        return out;
    }

    quor::core::testing::TempDir logs_;
    InsertFn insert_ = nullptr;
    int ids_ = 0;
};

// The evaluation runs in one of two forms, with its trace lines or without them, chosen by the
// log's level: both must store the same values.
class ComputeCollectorAtLevel : public ComputeCollectorComponent, public ::testing::WithParamInterface<Level> {};

// Three records: x alone (2^32 + 1), y alone (2.5), then x = 3 and y = 0.1 at one time stamp
// (one record, x at the earlier position). Each expression's stored values in its output type;
// a result the type cannot hold is not stored; an expression whose variable has no value yet
// stores nothing. The trace lines are written only while the log keeps them.
TEST_P(ComputeCollectorAtLevel, StoredValuesFollowTypesAndTriggers) {
    logger->setLevel(GetParam());
    ASSERT_EQ(0, eci_exp_set_var_int(nullptr, "GVAR7", 100));
    auto f = feeder("press01", "x:int64,y:double");
    struct Case {
        const char* out;
        const char* text;
        const char* type;
        std::vector<std::string> triggers;
        std::vector<double> want;
    };
    const float third = static_cast<float>(2.5 / 3), small = static_cast<float>(0.1 / 3);
    const std::vector<Case> cases = {
        {"low4", "x", "int32", {"x"}, {3}},                             // 2^32 + 1 refused
        {"low1", "x * 2", "int8", {"x"}, {6}},                           // 2^33 + 2 refused
        {"sum", "x + y", "double", {"y"}, {4294967299.5, 3.1}},          // y's value waits for y
        {"third", "y / 3", "float", {"y"}, {third, small}},              // the double rounded
        {"xy", "x + y", "int64", {"x", "y"}, {4294967299, 5, 3}},       // runs for x, then again for y
        {"yx", "x + y", "uint64", {"y", "x"}, {4294967299, 5}},         // y marked when x came
        {"global", "GVAR7 + y", "double", {"y"}, {102.5, 100.1}},       // an engine global
        {"wrap", "y * 1000", "uint8", {"y"}, {100}},                     // 2500 refused
        {"waits", "x + y", "int16", {"x"}, {5}},                        // y had no value at first
    };
    nlohmann::json param = {{"variables", {{"x", variable("press01", "x")}, {"y", variable("press01", "y")}}},
                            {"expressions", nlohmann::json::array()}};
    for (const Case& c : cases) param["expressions"].push_back(expression(c.out, c.text, c.type, c.triggers));
    auto cc = collector(param.dump(), f);
    cc->ready().go();
    const uint64_t t = afterMainStarted();
    put<int64_t>(*f, "x", 4294967297LL, t);
    put<double>(*f, "y", 2.5, t + 1000);
    put<int64_t>(*f, "x", 3, t + 2000);
    put<double>(*f, "y", 0.1, t + 2000);
    auto stored = [&](const Case& c) {
        const std::string type = c.type;
        if (type == "int32") return values<int32_t>(*cc, c.out);
        if (type == "int8") return values<int8_t>(*cc, c.out);
        if (type == "double") return values<double>(*cc, c.out);
        if (type == "float") return values<float>(*cc, c.out);
        if (type == "int64") return values<int64_t>(*cc, c.out);
        if (type == "uint64") return values<uint64_t>(*cc, c.out);
        if (type == "uint8") return values<uint8_t>(*cc, c.out);
        return values<int16_t>(*cc, c.out);
    };
    // Every expression of the last record stored (the collector runs them one after the other).
    ASSERT_TRUE(eventually([&] {
        for (const Case& c : cases)
            if (stored(c).size() < c.want.size()) return false;
        return true;
    })) << logText();
    for (const Case& c : cases) {
        const std::vector<double> got = stored(c);
        ASSERT_EQ(got.size(), c.want.size()) << c.out;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]) << c.out << " #" << i;
    }
    EXPECT_EQ(cc->getStatus(), InstanceStatus::Running);
    EXPECT_TRUE(cc->stop(true, 20));
    EXPECT_TRUE(f->stop(true, 20));
    const bool traced = GetParam() == Level::TRACE;
    const std::string log = logText();
    for (const char* line : {"----->### recordLoop in ###", "=== check_incolumn_data start ===",
                             "RECORD = [is_target_data=true] record_no=0 / source_name=press01 / data_name=x",
                             "=== set_last_data start === (variable_name=y", "[trigger] executed_trigger_set insert (trigger=y)",
                             "target expression outout_name=waits (is_trigger=false)", "---> eci_exp_run_expr end (0)",
                             "[y] data not registerd.", "=== insert_outcolumn_data end ==="})
        EXPECT_EQ(log.find(line) != std::string::npos, traced) << line;
}
INSTANTIATE_TEST_SUITE_P(Levels, ComputeCollectorAtLevel, ::testing::Values(Level::DEBUG, Level::TRACE),
                         [](const ::testing::TestParamInfo<Level>& info) {
                             return info.param == Level::TRACE ? "Trace" : "Debug";
                         });

// A failing evaluation ends main with COMPUTE_ERROR naming the output.
TEST_F(ComputeCollectorComponent, FailedEvaluationEndsMain) {
    auto f = feeder("press01", "x:double");
    nlohmann::json param = {{"variables", {{"x", variable("press01", "x")}}},
                            {"expressions", {expression("bad", "1 / (x - x)", "double", {"x"})}}};
    auto cc = collector(param.dump(), f);
    cc->ready().go();
    put<double>(*f, "x", 2.0, afterMainStarted());
    ASSERT_TRUE(eventually([&] { return cc->getStatus() == InstanceStatus::Error; })) << logText();
    const QuorError error = cc->getSettledError();
    EXPECT_EQ(error.index, COMPUTE);
    ASSERT_FALSE(error.parameters.empty());
    EXPECT_EQ(error.parameters[0].text, "bad");
    EXPECT_NE(logText().find("Calculation and registration processing failed."), std::string::npos);
    cc->stop(true, 20);
    EXPECT_TRUE(f->stop(true, 20));
}

// A variable fed by a column of a type no expression takes (bool): the first expression that
// needs it ends main with COMPUTE_ERROR naming its output, instead of running without results;
// the type is logged once, not at every value.
TEST_F(ComputeCollectorComponent, UnusableVariableTypeEndsMain) {
    auto f = feeder("press01", "x:double,b:bool");
    nlohmann::json param = {{"variables", {{"x", variable("press01", "x")}, {"b", variable("press01", "b")}}},
                            {"expressions", {expression("o", "x + b", "double", {"x"})}}};
    auto cc = collector(param.dump(), f);
    cc->ready().go();
    const uint64_t t = afterMainStarted();
    for (int i = 0; i < 3; ++i) put<bool>(*f, "b", true, t + i);
    put<double>(*f, "x", 2.0, t + 10);
    ASSERT_TRUE(eventually([&] { return cc->getStatus() == InstanceStatus::Error; })) << logText();
    const QuorError error = cc->getSettledError();
    EXPECT_EQ(error.index, COMPUTE);
    ASSERT_FALSE(error.parameters.empty());
    EXPECT_EQ(error.parameters[0].text, "o");
    const std::string log = logText();
    size_t lines = 0;
    for (size_t at = log.find("ERROR [cc] Unsupported data type : 1"); at != std::string::npos;
         at = log.find("ERROR [cc] Unsupported data type : 1", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << "once when stored, once when the expression needs it:\n" << log;
    cc->stop(true, 20);
    EXPECT_TRUE(f->stop(true, 20));
}

// Results an output type cannot hold are refused, never stored wrapped: each expression's
// refusals are counted in the status (RESULT_OUT_OF_RANGE: output, last result, count) and
// logged once a minute; the instance runs on and stores the results that fit.
TEST_F(ComputeCollectorComponent, ResultsOutsideTheOutputTypeAreRefusedAndCounted) {
    auto f = feeder("press01", "c:double,n:int64,u:uint64");
    struct Case {
        const char* out;
        const char* text;
        const char* type;
        const char* trigger;
        std::vector<double> stored;
        uint64_t refused;
        const char* last;  // the last refused result
    };
    // c: 5, then 0.1, then 5 again; n: -1, then 7; u: 2^64 - 1, then 3.
    const std::vector<Case> cases = {
        {"i8", "c * 1000", "int8", "c", {100}, 2, "5000"},            // 120 was stored
        {"u8", "c - 70000", "uint8", "c", {}, 3, "-69995"},           // 75, or 149, was stored
        {"i8edge", "c * 25.5", "int8", "c", {127, 2, 127}, 0, ""},    // 127.5 cut to 127
        {"u16", "n", "uint16", "n", {7}, 1, "-1"},
        {"u64", "n", "uint64", "n", {7}, 1, "-1"},                    // was 2^64 - 1
        {"i64", "u", "int64", "u", {3}, 1, "18446744073709551615"},   // was -1
        {"f", "c * 1.0e300", "float", "c", {}, 0, ""},                 // beyond float: infinite
    };
    nlohmann::json param = {{"variables",
                             {{"c", variable("press01", "c")}, {"n", variable("press01", "n")},
                              {"u", variable("press01", "u")}}},
                            {"expressions", nlohmann::json::array()}};
    for (const Case& c : cases) param["expressions"].push_back(expression(c.out, c.text, c.type, {c.trigger}));
    auto cc = collector(param.dump(), f);
    cc->ready().go();
    const uint64_t t = afterMainStarted();
    put<double>(*f, "c", 5.0, t);
    put<double>(*f, "c", 0.1, t + 1000);
    put<double>(*f, "c", 5.0, t + 2000);
    put<int64_t>(*f, "n", -1, t + 3000);
    put<int64_t>(*f, "n", 7, t + 4000);
    put<uint64_t>(*f, "u", ~0ULL, t + 5000);
    put<uint64_t>(*f, "u", 3, t + 6000);
    auto stored = [&](const Case& c) {
        const std::string type = c.type;
        if (type == "int8") return values<int8_t>(*cc, c.out);
        if (type == "uint8") return values<uint8_t>(*cc, c.out);
        if (type == "uint16") return values<uint16_t>(*cc, c.out);
        if (type == "uint64") return values<uint64_t>(*cc, c.out);
        if (type == "int64") return values<int64_t>(*cc, c.out);
        return values<float>(*cc, c.out);
    };
    // The refusals as the status holds them, by output name.
    auto refusals = [&] {
        std::map<std::string, std::pair<std::string, uint64_t>> out;
        for (const QuorError& e : testing::lastStoredStatus(*cc).errors)
            if (e.index == RESULT_OUT_OF_RANGE && e.parameters.size() == 3)
                out[e.parameters[0].text] = {e.parameters[1].text, e.parameters[2].value.u};
        return out;
    };
    ASSERT_TRUE(eventually([&] { return stored(cases[5]).size() == 1 && refusals().size() == 5; })) << logText();
    const auto counted = refusals();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const std::vector<double> got = stored(c);
        if (std::string(c.type) == "float") {
            ASSERT_EQ(got.size(), 3u);
            EXPECT_TRUE(std::isinf(got[0]) && got[0] > 0);
        } else {
            EXPECT_EQ(got, c.stored);
        }
        const auto found = counted.find(c.out);
        if (c.refused == 0) {
            EXPECT_EQ(found, counted.end());
            continue;
        }
        ASSERT_NE(found, counted.end());
        EXPECT_EQ(found->second.first, c.last);
        EXPECT_EQ(found->second.second, c.refused);
    }
    EXPECT_EQ(cc->getStatus(), InstanceStatus::Running);
    // One line per expression within the minute, however many results it refused.
    const std::string log = logText();
    auto lines = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(lines("result 5000 of \"c * 1000\" is outside the range of int8: not stored into 'i8'"), 1u) << log;
    EXPECT_EQ(lines("of \"c - 70000\" is outside the range of uint8"), 1u) << log;
    EXPECT_EQ(lines("result -69995 of \"c - 70000\" is outside the range of uint8: not stored into 'u8' (1 refused"),
              1u)
        << log;
    EXPECT_TRUE(cc->stop(true, 20));
    EXPECT_TRUE(f->stop(true, 20));
}

// Values its source stores behind the collector's reader (stored after it read past their time,
// later than the in-port's delay) are read apart and computed, in their order with the values on
// time around them, when their out-column is theirs alone; one fed by a column on time too has
// results past them already, which a column cannot take out of time order: those are counted in
// the status (VALUES_NOT_READ with their number) and the run goes on. Before, a late column held
// the reader a minute and what it stored behind it was never computed; a burst written after the
// hold into stored out-columns ended the run in Error.
TEST_F(ComputeCollectorComponent, ValuesStoredBehindTheReaderAreComputedOrCounted) {
    struct Case {
        const char* name;
        bool shared;  // the late column's out-column is fed by a column on time too
    } cases[] = {{"its own out-column", false}, {"an out-column fed on time too", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = feeder("press0" + std::to_string(n++), "x:double,y:double");
        const std::string source = "press0" + std::to_string(n - 1);
        nlohmann::json param = {{"variables", {{"x", variable(source, "x")}, {"y", variable(source, "y")}}},
                                {"expressions",
                                 {expression("o", "x * 2", "double", {"x"}),
                                  expression(c.shared ? "o" : "p", "y * 2", "double", {"y"})}}};
        auto cc = collector(param.dump(), f);
        InPortSetting prompt;
        prompt.delayTime = std::chrono::nanoseconds(100'000'000);
        cc->getInPort(1).setInPortSetting(prompt);
        cc->ready().go();
        const uint64_t t = afterMainStarted();
        put<double>(*f, "x", 1.0, t);
        ASSERT_TRUE(eventually([&] { return values<double>(*cc, "o").size() == 1; })) << logText();
        // y on time, then, past the delay and the reader's one-second windows (its position lies
        // past t + 0.5 s), three values of x stamped behind it.
        for (int i = 0; i < 26; ++i) {
            put<double>(*f, "y", 3.0, static_cast<uint64_t>(time::QuorTime::now().nanoseconds()));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const uint64_t late[] = {t + 500'000'000, t + 500'001'000, t + 500'002'000};
        for (uint64_t ts : late) put<double>(*f, "x", 5.0, ts);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        auto counted = [&]() -> uint64_t {
            for (const QuorError& e : testing::lastStoredStatus(*cc).errors)
                if (e.index == VALUES_NOT_READ && e.parameters.size() == 1) return e.parameters[0].value.u;
            return 0;
        };
        const uint64_t owed = c.shared ? 3 : 0;
        ASSERT_TRUE(eventually([&] { return counted() == owed && values<double>(*cc, "o").size() >= (c.shared ? 27u : 4u); }))
            << counted() << "\n" << logText();
        db::Column results = cc->getOutPort(1).getColumn("o");
        EXPECT_TRUE(cc->stop(true, 20));
        EXPECT_EQ(cc->getStatus(), InstanceStatus::Standby);
        std::vector<double> got = values<double>(results);
        if (c.shared) {
            // x's first value, then y's 26: the late ones are counted, not stored.
            std::vector<double> expected(27, 6.0);
            expected[0] = 2.0;
            EXPECT_EQ(got, expected);
        } else {
            EXPECT_EQ(got, (std::vector<double>{2.0, 10.0, 10.0, 10.0}));
        }
        uint64_t last = 0;  // in the run's last status that has it
        for (const QuorStatusImpl& status : testing::storedStatuses(*cc))
            for (const QuorError& e : status.errors)
                if (e.index == VALUES_NOT_READ) last = e.parameters.at(0).value.u;
        EXPECT_EQ(last, owed);
        EXPECT_TRUE(f->stop(true, 20));
    }
}

// Refused results are a repeated failure of their output: the first is logged at once, later
// ones are counted and logged at the log's repeated-line interval, with the count since the
// last line.
TEST_F(ComputeCollectorComponent, RefusedResultsAreLoggedAtTheRepeatedLineInterval) {
    struct Interval {
        Interval() { setRepeatedLineIntervalNs(200'000'000); }
        ~Interval() { setRepeatedLineIntervalNs(60'000'000'000); }
    } shortened;
    auto f = feeder("press01", "c:double");
    const nlohmann::json param = {{"variables", {{"c", variable("press01", "c")}}},
                                  {"expressions", {expression("i8", "c * 1000", "int8", {"c"})}}};
    auto cc = collector(param.dump(), f);
    cc->ready().go();
    auto refused = [&] {
        for (const QuorError& e : testing::lastStoredStatus(*cc).errors)
            if (e.index == RESULT_OUT_OF_RANGE && e.parameters.size() == 3) return e.parameters[2].value.u;
        return uint64_t{0};
    };
    const uint64_t t = afterMainStarted();
    put<double>(*f, "c", 5.0, t);
    put<double>(*f, "c", 6.0, t + 1000);
    ASSERT_TRUE(eventually([&] { return refused() == 2; })) << logText();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // After the block of the first two was confirmed: a later time than theirs.
    put<double>(*f, "c", 7.0, static_cast<uint64_t>(time::QuorTime::now().nanoseconds()) + 100'000'000);
    ASSERT_TRUE(eventually([&] { return refused() == 3; })) << logText();
    const std::string log = logText();
    EXPECT_NE(log.find("result 5000 of \"c * 1000\" is outside the range of int8: not stored into 'i8' (1 refused "
                       "since the start) (repeats are counted"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("result 6000"), std::string::npos) << log;
    EXPECT_NE(log.find("result 7000 of \"c * 1000\" is outside the range of int8: not stored into 'i8' (3 refused "
                       "since the start) (2 times since the last line)"),
              std::string::npos)
        << log;
    EXPECT_TRUE(cc->stop(true, 20));
    EXPECT_TRUE(f->stop(true, 20));
}

// Read behind its sources (the in-port's default delay of 3 s when they confirm no time), the
// collector computes at a stop what they stored up to it: at its own stop, when its source stops
// first (it then reads the columns the source took away to their end), and when both are asked to
// stop at once, as the core's stop does. 2 * x for each of 40 values of the last half second,
// read from every engine column made for "o" (the source declares no rate: the out-columns are
// made again for the rate its values come at before the first result is stored).
TEST_F(ComputeCollectorComponent, ComputesTheSourcesLastValuesAtAStop) {
    enum class Stop { Collector, Source, Both };
    const struct {
        const char* label;
        Stop stop;
    } cases[] = {{"own stop", Stop::Collector}, {"source stopped", Stop::Source}, {"both stopped", Stop::Both}};
    constexpr int COUNT = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto f = feeder("press01", "x:double");
        const nlohmann::json param = {{"variables", {{"x", variable("press01", "x")}}},
                                      {"expressions", {expression("o", "2 * x", "double", {"x"})}}};
        auto cc = collector(param.dump(), f);
        cc->ready().go();
        const uint64_t t = afterMainStarted();
        for (int i = 0; i < COUNT; ++i) put<double>(*f, "x", i, t + static_cast<uint64_t>(i) * 10'000'000);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every value in the past
        switch (c.stop) {
        case Stop::Collector:
            EXPECT_TRUE(cc->stop(true, 20));
            EXPECT_TRUE(f->stop(true, 20));
            break;
        case Stop::Source:
            EXPECT_TRUE(f->stop(true, 20));
            EXPECT_TRUE(eventually([&] { return resultsOf(*cc, "o").size() >= COUNT; }))
                << logText();
            EXPECT_EQ(cc->getStatus(), InstanceStatus::Running);
            EXPECT_TRUE(cc->stop(true, 20));
            break;
        case Stop::Both:
            cc->stop(false, 20);
            f->stop(false, 20);
            EXPECT_TRUE(f->stop(true, 20));
            EXPECT_TRUE(cc->stop(true, 20));
            break;
        }
        const std::vector<double> got = resultsOf(*cc, "o");
        ASSERT_EQ(got.size(), static_cast<size_t>(COUNT)) << logText();
        for (int i = 0; i < COUNT; ++i) EXPECT_DOUBLE_EQ(got[static_cast<size_t>(i)], 2.0 * i);
        EXPECT_EQ(cc->getStatus(), InstanceStatus::Standby);
    }
}

// A collector started before its source (a batch start in any order, a source restarted) meets
// the source's column, and the rate it declares, only once the source runs: its out-columns are
// made again with that rate, so their rings hold what the source sends. Kept one second in
// memory and never written to the data files here, a ring made for no rate holds 10 values; the
// 11th result was refused and main ended in Error (OUTCOLUMN_INSERT_ERROR), at 1,000 values a
// second 15,588 of 16,188 were never computed.
TEST_F(ComputeCollectorComponent, TakesTheRateOfASourceStartedAfterIt) {
    database_->setKeepTimes(1, 100000, 100000, 100000);
    auto f = createNative("f" + std::to_string(ids_++), FEEDER_BASE);
    ASSERT_NE(f, nullptr);
    f->setName("press01");
    f->setParameter("x:double@1000", false);
    const nlohmann::json param = {{"variables", {{"x", variable("press01", "x")}}},
                                  {"expressions", {expression("o", "2 * x", "double", {"x"})}}};
    auto cc = collector(param.dump(), f);
    startWithStoredRings(*cc);
    f->ready().go();
    insert_ = reinterpret_cast<InsertFn>(testing::loadedSymbol(EVENT_TEST_FEEDER, "event_feeder_insert"));
    // Stamped from after the source's start, as a source stamps its run's values. Stamped from
    // the collector's start instead, they lay behind its first read of the new column whenever
    // that read came before them (a start slowed by a busy machine): seen stored late, the column
    // held the collector at its newest value for the minute it holds a lagging source, and the
    // results came only at the stop.
    const uint64_t t = static_cast<uint64_t>(time::QuorTime::now().nanoseconds()) + 100'000'000;
    constexpr int COUNT = 300;
    for (int i = 0; i < COUNT; ++i) put<double>(*f, "x", i, t + static_cast<uint64_t>(i) * 1'000'000);
    ASSERT_TRUE(eventually([&] {
        if (cc->getStatus() == InstanceStatus::Error) return true;
        const db::Column out = cc->getOutPort(1).getColumn("o");
        return out != db::Column(nullptr) && values<double>(out).size() >= COUNT;
    })) << logText();
    EXPECT_EQ(cc->getStatus(), InstanceStatus::Running);
    const std::vector<double> got = values<double>(*cc, "o");
    ASSERT_EQ(got.size(), static_cast<size_t>(COUNT));
    for (int i = 0; i < COUNT; ++i) EXPECT_DOUBLE_EQ(got[static_cast<size_t>(i)], 2.0 * i);
    EXPECT_NE(logText().find("out-columns made again for the in-port's rate of 1000 values a second"), std::string::npos);
    EXPECT_TRUE(cc->stop(true, 20));
    EXPECT_EQ(cc->getStatus(), InstanceStatus::Standby);
    EXPECT_TRUE(f->stop(true, 20));
}

// An out-column made again for a higher rate is a new engine column, and its alias ("cc:o") moves
// to it: a query by the alias read only the newest one, and the results stored before the change
// were no longer found by the out-column's name. Sweep: made again before its first value (the
// source started after the collector), after its first values (the source started again at a
// higher rate), twice; queried while the collector runs and after both stopped. Every result
// once, in time order.
TEST_F(ComputeCollectorComponent, QueryByTheAliasReadsEveryResultAcrossRateChanges) {
    const struct {
        const char* label;
        bool sourceFirst;
        std::vector<int> rates;  // the source's, one run each
    } cases[] = {
        {"made again before its first value", false, {1000}},
        {"made again after its first values", true, {10, 1000}},
        {"made again twice", true, {10, 100, 1000}},
        {"made again twice, first before its first value", false, {100, 1000}},
    };
    const nlohmann::json param = {{"variables", {{"x", variable("press01", "x")}}},
                                  {"expressions", {expression("o", "2 * x", "double", {"x"})}}};
    const auto byAlias = [&] {
        std::vector<double> out;
        uint64_t last = 0;
        for (const auto& [when, bytes] : selected("cc:o")) {
            EXPECT_GT(when, last) << "rows out of time order, or twice";
            last = when;
            double x = 0;
            if (bytes.size() == sizeof x) std::memcpy(&x, bytes.data(), sizeof x);
            out.push_back(x);
        }
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto f = createNative("f" + std::to_string(ids_++), FEEDER_BASE);
        ASSERT_NE(f, nullptr);
        f->setName("press01");
        f->setParameter("x:double@" + std::to_string(c.rates[0]), false);
        if (c.sourceFirst) f->ready().go();
        auto cc = collector(param.dump(), f);
        InPortSetting prompt;
        prompt.delayTime = std::chrono::nanoseconds(0);
        cc->getInPort(1).setInPortSetting(prompt);
        cc->ready().go();
        afterMainStarted();
        std::vector<double> expected;
        for (size_t run = 0; run < c.rates.size(); ++run) {
            if (run > 0 || !c.sourceFirst) {
                if (run > 0) {
                    ASSERT_TRUE(f->stop(true, 20));
                }
                f->setParameter("x:double@" + std::to_string(c.rates[run]), false);
                f->ready().go();
            }
            if (insert_ == nullptr)
                insert_ = reinterpret_cast<InsertFn>(testing::loadedSymbol(EVENT_TEST_FEEDER, "event_feeder_insert"));
            const uint64_t t = static_cast<uint64_t>(time::QuorTime::now().nanoseconds()) + 100'000'000;
            for (int i = 0; i < 5; ++i) {
                const double x = 100.0 * static_cast<double>(run) + i;
                put<double>(*f, "x", x, t + static_cast<uint64_t>(i) * 10'000'000);
                expected.push_back(2 * x);
            }
            ASSERT_TRUE(eventually([&] { return resultsOf(*cc, "o").size() >= expected.size(); })) << logText();
        }
        EXPECT_EQ(cc->getOutPort(1).getColumn("o").info().options.samplingRate, c.rates.back());
        EXPECT_EQ(byAlias(), expected);
        EXPECT_TRUE(cc->stop(true, 20));
        EXPECT_TRUE(f->stop(true, 20));
        EXPECT_EQ(byAlias(), expected) << "after the stop";
    }
}

// The out-columns made again for a source started after the collector (100 expressions and
// 999, the most a collector takes, each its own out-column), timed from the first out-column made
// again to the last expression's result (computed once the pass is committed), within three times the whole start (premain, which makes them in one
// transaction), both measured in this run. The fault: a durable commit of the dictionary per
// column made again, a hundred times premain's one transaction.
TEST_F(ComputeCollectorComponent, OutColumnsMadeAgainCostWhatTheyCostAtTheStart) {
    for (const int n : {100, 999}) {
        SCOPED_TRACE(std::to_string(n) + " expressions");
        nlohmann::json param = {{"variables", {{"x", variable("press01", "x")}}},
                                {"expressions", nlohmann::json::array()}};
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "o%05d", i);
            names.push_back(name);
            param["expressions"].push_back(expression(name, "2 * x", "double", {"x"}));
        }

        // At the start: the source runs, premain makes every out-column for its rate.
        auto early = feeder("press01", "x:double@1000");
        auto atStart = collector(param.dump(), early);
        const auto began = std::chrono::steady_clock::now();
        auto starter = atStart->ready();
        const double startSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        starter.go();
        EXPECT_TRUE(atStart->stop(true, 60));
        EXPECT_TRUE(early->stop(true, 20));

        // Made again: the collector runs first; its source starts after it and stores a value,
        // whose block brings the source's rate.
        auto late = createNative("f" + std::to_string(ids_++), FEEDER_BASE);
        ASSERT_NE(late, nullptr);
        late->setName("press01");
        late->setParameter("x:double@1000", false);
        auto atLook = collector(param.dump(), late);
        InPortSetting prompt;
        prompt.delayTime = std::chrono::nanoseconds(0);
        atLook->getInPort(1).setInPortSetting(prompt);
        atLook->ready().go();
        std::vector<db::Column> before;
        for (const std::string& name : names) before.push_back(atLook->getOutPort(1).getColumn(name));
        const auto madeAgain = [&](size_t i) { return atLook->getOutPort(1).getColumn(names[i]) != before[i]; };
        const uint64_t t = afterMainStarted();
        late->ready().go();
        put<double>(*late, "x", 1.0, t);
        ASSERT_TRUE(eventually([&] { return madeAgain(0); })) << logText();
        const auto first = std::chrono::steady_clock::now();
        const auto computed = [&] {
            const db::Column out = atLook->getOutPort(1).getColumn(names.back());
            return atLook->getStatus() != InstanceStatus::Running ||
                   (madeAgain(names.size() - 1) && !values<double>(out).empty());
        };
        while (!computed() && std::chrono::steady_clock::now() - first < std::chrono::seconds(600))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const double lookSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        EXPECT_EQ(atLook->getStatus(), InstanceStatus::Running);
        // A bound far from a busy machine's noise at 100 expressions (0.3 s) and from the fault
        // at every size (999 columns made again, one commit each: seconds to minutes).
        EXPECT_LE(lookSeconds, 3 * startSeconds + 0.3) << "start " << startSeconds << " s";
        std::printf("%d out-columns: start %.3f s, made again %.3f s\n", n, startSeconds, lookSeconds);
        EXPECT_TRUE(atLook->stop(true, 60));
        EXPECT_TRUE(late->stop(true, 20));
    }
    EXPECT_NE(logText().find("out-columns made again for the in-port's rate of 1000 values a second"), std::string::npos);
}

// A source that declares no rate leaves the out-columns with rings made for 10 values a second:
// kept 2 s in memory (nothing writes them to the data files here), 20 values. Its values
// computed as they come, or all at once by the stop's rest read when the source stamps them 5 s
// ahead of the clock and stops with the collector, overflowed them: the first refused result
// ended main in Error (outside, at 1,000 values a second, 14,318 of 14,909 results refused).
// Swept over the rate, a source that declares it and one that does not, and the two ways the
// values come: every result is stored once, in order, and the collector ends in Standby. The
// out-columns may be made again while the values come, so the results are read from every
// engine column made for "o".
TEST_F(ComputeCollectorComponent, OutColumnsHoldWhatTheSourceSendsWhetherItDeclaresItsRateOrNot) {
    enum class Way { Steady, BurstAtStop };
    const nlohmann::json param = {{"variables", {{"x", variable("press01", "x")}}},
                                  {"expressions", {expression("o", "2 * x", "double", {"x"})}}};
    for (const int rate : {100, 1'000, 10'000}) {
        for (const bool declared : {true, false}) {
            for (const Way way : {Way::Steady, Way::BurstAtStop}) {
                SCOPED_TRACE(std::to_string(rate) + " a second, " + (declared ? "declared" : "no rate declared") +
                             (way == Way::Steady ? ", steady" : ", burst at the stop, 5 s ahead"));
                // The feeder's column, kept in memory only, holds every value: a declared rate's
                // ring of 2 s holds 4 times what is put, a ring of 10 values a second needs 500 s.
                database_->setKeepTimes(declared ? 2 : 500, 100000, 100000, 100000);
                auto f = feeder("press01", "x:double" + (declared ? "@" + std::to_string(rate) : std::string()));
                database_->setKeepTimes(2, 100000, 100000, 100000);
                auto cc = collector(param.dump(), f);
                // Each case's own main start: the log holds those of the cases before.
                const auto mainStarts = [&] {
                    const std::string log = logText();
                    size_t n = 0;
                    for (size_t at = log.find("### mainLoop start ###"); at != std::string::npos;
                         at = log.find("### mainLoop start ###", at + 1))
                        ++n;
                    return n;
                };
                const size_t started = mainStarts();
                startWithStoredRings(*cc);
                ASSERT_TRUE(eventually([&] { return mainStarts() > started; }));
                const uint64_t t = static_cast<uint64_t>(time::QuorTime::now().nanoseconds()) + 100'000'000;
                const int count = rate / 2;  // half a second of values
                const uint64_t step = 1'000'000'000ULL / static_cast<uint64_t>(rate);
                if (way == Way::Steady) {
                    const auto start = std::chrono::steady_clock::now();
                    for (int i = 0; i < count; ++i) {
                        if (i % (rate / 100) == 0)
                            std::this_thread::sleep_until(start + std::chrono::nanoseconds(step * static_cast<uint64_t>(i)));
                        put<double>(*f, "x", i, t + static_cast<uint64_t>(i) * step);
                    }
                    EXPECT_TRUE(eventually([&] {
                        return cc->getStatus() == InstanceStatus::Error || resultsOf(*cc, "o").size() >= static_cast<size_t>(count);
                    }));
                    EXPECT_TRUE(cc->stop(true, 20));
                    EXPECT_TRUE(f->stop(true, 20));
                } else {
                    const uint64_t ahead = t + 5'000'000'000ULL;
                    for (int i = 0; i < count; ++i) put<double>(*f, "x", i, ahead + static_cast<uint64_t>(i) * step);
                    cc->stop(false, 20);
                    f->stop(false, 20);
                    EXPECT_TRUE(f->stop(true, 20));
                    EXPECT_TRUE(cc->stop(true, 20));
                }
                EXPECT_EQ(cc->getStatus(), InstanceStatus::Standby);
                const std::vector<double> got = resultsOf(*cc, "o");
                EXPECT_EQ(got.size(), static_cast<size_t>(count));
                if (got.size() != static_cast<size_t>(count)) continue;
                for (int i = 0; i < count; ++i) ASSERT_DOUBLE_EQ(got[static_cast<size_t>(i)], 2.0 * i) << i;
            }
        }
    }
}

// A result the database refuses to store is dropped and counted, and the run goes on, whatever
// the refusal: a memory ring that would overwrite values not written yet, or a burst of late
// values spanning more intervals than the synchronisation's slots whose held inserts fill their
// bound. Every value sent is stored or counted in the status (OUTCOLUMN_INSERT_ERROR with the
// output and the number refused; what was held and dropped at the run's end in its own error),
// and the record of the run's end keeps the count. Before, the first refusal ended main in Error:
// every later result was never computed, and what its reader still held was told "not read".
// The results refused for their type before the burst are counted apart and their lines add up.
TEST_F(ComputeCollectorComponent, ResultsTheDatabaseRefusesAreCountedAndTheRunGoesOn) {
    struct Case {
        const char* name;
        int64_t keepSeconds;   // of the memory ring
        std::size_t heldMax;   // the held inserts' bound (0: the default)
        int count;             // values of the burst
        int64_t step;          // ns between them
        int64_t behind;        // ns the first lies behind the clock
    } const cases[] = {
        {"memory ring, 5,000 values 1 ms apart, 10 s behind", 1, 0, 5000, 1'000'000, 10'000'000'000},
        {"held bound of 50, 1,300 values 1 s apart, 1,300 s behind", 3600, 50, 1300, 1'000'000'000, 1'300'000'000'000},
        {"held bound of 1, 1,100 values 1 s apart, 1,100 s behind", 3600, 1, 1100, 1'000'000'000, 1'100'000'000'000},
    };
    struct Restore {
        ~Restore() { db::InsertHold::setLimitsForTesting(0, 0); }
    } restore;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db::InsertHold::setLimitsForTesting(c.heldMax, 0);
        // The feeder's column is made before the keep time is set: it keeps what it is sent.
        database_->setKeepTimes(3600, 100000, 100000, 100000);
        auto f = feeder("press0" + std::to_string(n++), "c:double");
        ASSERT_TRUE(eventually([&] { return f->getStatus() == InstanceStatus::Running; }));
        database_->setKeepTimes(c.keepSeconds, 100000, 100000, 100000);
        const std::string source = "press0" + std::to_string(n - 1);
        const nlohmann::json param = {{"variables", {{"c", variable(source, "c")}}},
                                      {"expressions", {expression("i8", "c * 10", "int8", {"c"})}}};
        auto cc = collector(param.dump(), f);
        // This run's main, not an earlier case's: a burst stored before its reader opened was
        // never its own. The reader opens right after the line.
        const auto mainStarts = [&] {
            const std::string log = logText();
            std::size_t n = 0;
            for (std::size_t at = 0; (at = log.find("### mainLoop start ###", at)) != std::string::npos; ++at) ++n;
            return n;
        };
        const std::size_t started = mainStarts();
        startWithStoredRings(*cc);
        ASSERT_TRUE(eventually([&] { return mainStarts() > started; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Stored at once, stamped behind the reader (read apart, in their order, into an
        // out-column fed by them alone): three results the type cannot hold, then the burst.
        const uint64_t first = static_cast<uint64_t>(time::QuorTime::now().nanoseconds()) - static_cast<uint64_t>(c.behind);
        for (int i = 0; i < 3; ++i) put<double>(*f, "c", 100.0 + i, first + static_cast<uint64_t>(i));
        for (int i = 0; i < c.count; ++i)
            put<double>(*f, "c", 1.0, first + static_cast<uint64_t>(c.step) + static_cast<uint64_t>(i * c.step));
        auto refused = [&]() -> uint64_t {
            for (const QuorError& e : testing::lastStoredStatus(*cc).errors) {
                if (e.index != INSERT) continue;
                EXPECT_EQ(e.parameters.at(0).text, "i8");
                return e.parameters.size() > 1 ? e.parameters[1].value.u : 1;
            }
            return 0;
        };
        // Every value of the burst computed: stored, held or refused.
        ASSERT_TRUE(eventually([&] { return refused() != 0 && resultsOf<int8_t>(*cc, "i8").size() + refused() >= static_cast<std::size_t>(c.count) - c.heldMax; }))
            << refused() << " refused\n" << logText();
        EXPECT_EQ(cc->getStatus(), InstanceStatus::Running);
        // The run goes on: a later value is computed too (stored, or refused again by a ring
        // nothing writes out here, or queued behind what its column holds).
        const uint64_t before = refused();
        put<double>(*f, "c", 2.0, static_cast<uint64_t>(time::QuorTime::now().nanoseconds()) + 200'000'000);
        const uint64_t sent = static_cast<uint64_t>(c.count) + 1;
        if (c.heldMax == 0) {
            ASSERT_TRUE(eventually([&] { return resultsOf<int8_t>(*cc, "i8").size() + refused() == sent; }))
                << before << " refused before\n" << logText();
        }
        // What the out-column holds is written as the synchronisation frees its slots.
        db::Column out = cc->getOutPort(1).getColumn("i8");
        for (int pass = 0; pass < 400 && out.holdsValues(); ++pass) {
            database_->syncColumnDataToStorage();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(cc->getStatus(), InstanceStatus::Running);
        EXPECT_TRUE(cc->stop(true, 20));
        EXPECT_EQ(cc->getStatus(), InstanceStatus::Standby);
        // The record of the run's end: the refusals, and what was held and dropped.
        const QuorStatusImpl end = testing::lastStoredStatus(*cc);
        uint64_t counted = 0, dropped = 0;
        for (const QuorError& e : end.errors) {
            if (e.index == INSERT) counted = e.parameters.size() > 1 ? e.parameters[1].value.u : 1;
            if (e.index == ERROR_INDEX_UNSPECIFIED && e.parameters.size() >= 6) dropped += e.parameters[5].value.u;
        }
        EXPECT_GT(counted, 0u);
        EXPECT_EQ(resultsOf<int8_t>(*cc, "i8").size() + counted + dropped, sent)  // the three refused apart
            << resultsOf<int8_t>(*cc, "i8").size() << " stored, " << counted << " refused, " << dropped
            << " dropped\n" << logText();
        const std::string log = logText();
        EXPECT_NE(log.find("result not stored into 'i8': the database refused it"), std::string::npos) << log;
        EXPECT_EQ(log.find("main() returned false"), std::string::npos) << log;
        // The closing line names the last refused result and the count since the start, as the
        // status does (it repeated the first line's text, "1000 ... 1 refused since the start").
        EXPECT_NE(log.find("result 1020 of \"c * 10\" is outside the range of int8: not stored into 'i8' (3 refused "
                           "since the start) (2 times since the last line, until the run ended)"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(f->stop(true, 20));
    }
}

// A variable of a statistic is fed only by an in-port that carries statistics: an in-port with
// columns and no statistic among them refuses the start (it ran without a result before); one
// with nothing connected yet, or with statistics, is taken.
TEST_F(ComputeCollectorComponent, StatisticVariableNeedsAnInPortCarryingStatistics) {
    auto f = feeder("press01", "x:double");
    const nlohmann::json param = {
        {"variables", {{"x", variable("press01", "x")}, {"m", {{"source_name", "press01"}, {"data_name", "x"},
                                                              {"stat_type", "mean"}}}}},
        {"expressions", {expression("o", "m", "double", {"m"})}}};
    auto refused = collector(param.dump(), f);
    EXPECT_ANY_THROW(refused->ready());
    refused->stop(true, 20);
    const QuorError error = refused->getSettledError();
    EXPECT_EQ(error.index, FORMAT);
    ASSERT_EQ(error.parameters.size(), 2u);
    EXPECT_EQ(error.parameters[0].text, "variables.m.stat_type");
    EXPECT_EQ(error.parameters[1].text, "mean");
    EXPECT_NE(logText().find("configuration is invalid(attribute='variables.m.stat_type'):needs an in-port that "
                             "carries statistics"),
              std::string::npos);

    auto waiting = collector(param.dump(), nullptr);
    EXPECT_NO_THROW(waiting->ready().go());
    EXPECT_TRUE(waiting->stop(true, 20));

    auto aggregating = collector(param.dump(), f);
    InPortSetting setting;
    setting.columnDataSpecs.push_back(
        {{TargetSourcePattern(".*", ".*", db::DataTypeBitSet::FULL)},
         db::ColumnDataSpec{true, db::AggregationStatTypeBitSet{db::AggregationStatType::Mean}}});
    aggregating->getInPort(1).setInPortSetting(setting);
    EXPECT_NO_THROW(aggregating->ready().go()) << logText();
    EXPECT_TRUE(aggregating->stop(true, 20));
    EXPECT_TRUE(f->stop(true, 20));
}

// premain failures: the stored error, its parameters and the log line.
TEST_F(ComputeCollectorComponent, ParameterFailures) {
    const nlohmann::json vars = {{"x", variable("press01", "x")}, {"y", variable("press01", "y")}};
    auto with = [&](const std::vector<nlohmann::json>& expressions) {
        nlohmann::json list = expressions;
        return nlohmann::json{{"variables", vars}, {"expressions", list}}.dump();
    };
    std::vector<nlohmann::json> many;
    for (int i = 0; i < 1000; ++i) many.push_back(expression("o", "x", "double", {"x"}));
    struct Case {
        std::string param;
        int error;
        std::vector<std::string> texts;
        std::string log;
    } cases[] = {
        {"{\"variables\":", PARSE, {}, "Can not parse parameter [{\"variables\":]"},
        // Text after the object is no JSON either, though json-c would stop before it.
        {with({expression("o", "x", "double", {"x"})}) + " x", PARSE, {}, "Can not parse parameter ["},
        // Every key against the type's table first: its place, the value, what it allows.
        {R"({"variables":[{"x":{}}],"expressions":[]})", FORMAT, {"variables", R"([{"x":{}}])"},
         "configuration is invalid(attribute='variables'):must be an object, not [{\"x\":{}}]"},
        {R"({"variables":{},"expressions":[]})", FORMAT, {"variables"}, "variables not found."},
        {R"({"variables":{"x":5},"expressions":[]})", FORMAT, {"variables.x", "5"},
         "(attribute='variables.x'):must be an object, not 5"},
        {R"({"variables":{"x":{"source_name":5}},"expressions":[]})", FORMAT, {"variables.x.source_name", "5"},
         "(attribute='variables.x.source_name'):must be a string of at most 256 bytes, not 5"},
        // A variable naming no column would never be fed.
        {R"({"variables":{"x":{}},"expressions":[]})", FORMAT, {"variables.x.source_name", ""},
         "(attribute='variables.x.source_name'):is required"},
        {R"({"variables":{"x":{"source_name":"press01"}},"expressions":[]})", FORMAT, {"variables.x.data_name", ""},
         "(attribute='variables.x.data_name'):is required"},
        {R"({"variables":{"x":{"source_name":"","data_name":"x"}},"expressions":[]})", FORMAT,
         {"variables.x.source_name", ""},
         "(attribute='variables.x.source_name'):must name the column feeding the variable, not \"\""},
        // Both readers kept the second "x" and dropped the first without a word.
        {R"({"variables":{"x":{"source_name":"a","data_name":"x"},"x":{"source_name":"a","data_name":"y"}},)"
         R"("expressions":[]})",
         FORMAT, {"variables.x"}, "(attribute='variables.x'):is given twice in one object"},
        {R"({"variables":{"x":{"source_name":"a\u0000b","data_name":"x"}},"expressions":[]})", FORMAT,
         {"variables.x.source_name", "a\\u0000b"},
         "(attribute='variables.x.source_name'):must not hold a NUL character (\\u0000), not a\\u0000b"},
        {R"({"variables":{"x":{"source_name":"p","data_name":"x","stat_type":"bogus"}},"expressions":[]})", FORMAT,
         {"variables.x.stat_type", "bogus"},
         "(attribute='variables.x.stat_type'):must be one of \"NONE\", \"older\", \"newer\", \"count\", \"sum\", "
         "\"sumsq\", \"sumsqd\", \"min\", \"max\", \"rng\", \"mean\", \"var\", \"stdev\", \"uvar\", \"ustdev\", "
         "\"stder\", \"cv\", not bogus"},
        {with({expression("o", "x", "bool", {"x"})}), FORMAT, {"expressions[0].data_type", "bool"},
         "(attribute='expressions[0].data_type'):must be one of \"int8\""},
        {with({nlohmann::json{{"output_name", "o"}, {"expression", "x"}, {"triggers", {"x"}}}}), FORMAT,
         {"expressions[0].data_type", ""}, "(attribute='expressions[0].data_type'):is required"},
        {R"({"variables":{"a":{"source_name":"p","data_name":"x"},"b":{"source_name":"p","data_name":"x"}},)"
         R"("expressions":[]})",
         NOT_UNIQUE, {"p", "x", "NONE"},
         "variable settings are not unique."},
        {with({}), FORMAT, {"expressions"}, " expressions not found."},
        {with(many), FORMAT, {"expressions"}, "too many expressions."},
        {with({expression("o", "x", "double", {})}), NO_TRIGGER, {"o"}, "No trigger specified."},
        {with({expression("o", "x +", "double", {"x"})}), EXPRESSION_FORMAT, {"o"},
         "Failed to create expression object."},
        {with({expression("o", std::string("x\0+ y", 5), "double", {"x"})}), FORMAT,
         {"expressions[0].expression", "x\\u0000+ y"},
         "(attribute='expressions[0].expression'):must not hold a NUL character (\\u0000), not x\\u0000+ y"},
        {with({expression("o", "x + z", "double", {"x"})}), SOME_VARIABLE, {"o", "z"},
         "Unknown variable(z) in expression \"x + z\""},
        // A trigger naming no variable would never run its expression.
        {with({expression("o", "x", "double", {"x"}), expression("p", "y", "double", {"q"})}), SOME_VARIABLE,
         {"p", "q"}, "Unknown variable(q) in triggers of \"p\""},
        {with({expression("o", "1 + 2", "double", {"x"})}), NO_VARIABLE, {"o"}, "No variable specified."},
        // One column cannot hold results narrowed to two types.
        {with({expression("o", "x", "double", {"x"}), expression("o", "y", "int32", {"y"})}), CREATE, {"o"},
         "output 'o' is declared with two data types"},
        {with({expression("o", "x", "double", {"x"}), expression("p", "x +", "double", {"x"})}), EXPRESSION_FORMAT,
         {"p"}, "make eciexp error."},
        // The out-column's database name (id, port, output_name, the column's settings) holds
        // 255 bytes: an output_name within its 256 bytes that does not fit is refused by its key,
        // not as a column the framework could not make.
        {with({expression(std::string(256, 'n'), "x", "double", {"x"})}), FORMAT,
         {"expressions[0].output_name", std::string(64, 'n') + "...(192 bytes left out)"},
         "expressions[0].output_name: must be shorter: the out-column's name in the database"},
        {with({expression("o", "x", "double", {"x"}), expression(std::string(230, 'n'), "x", "double", {"x"})}), FORMAT,
         {"expressions[1].output_name", std::string(64, 'n') + "...(166 bytes left out)"},
         "holds at most 255 bytes, not " + std::string(230, 'n') + " (230 bytes)"},
        {with({expression(std::string(257, 'n'), "x", "double", {"x"})}), FORMAT,
         {"expressions[0].output_name", std::string(64, 'n') + "...(193 bytes left out)"},
         "(attribute='expressions[0].output_name'):must be a string of at most 256 bytes"},
    };
    for (const Case& c : cases) {
        auto cc = collector(c.param, nullptr);
        EXPECT_ANY_THROW(cc->ready()) << c.log;
        cc->stop(true, 20);
        const QuorError error = cc->getSettledError();
        EXPECT_EQ(error.index, c.error) << c.log;
        ASSERT_EQ(error.parameters.size(), c.texts.size()) << c.log;
        for (size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(error.parameters[i].text, c.texts[i]) << c.log;
        EXPECT_NE(logText().find(c.log), std::string::npos) << c.log;
    }
}

// A refusal that names a variable echoes its place cut to 64 bytes (and how many were left out)
// into the log line and the status, whose parameters share 255 bytes: a megabyte variable name,
// given twice, naming no object, no column, or a statistic the in-port does not carry.
TEST_F(ComputeCollectorComponent, EchoesAMegabyteVariableNameCut) {
    const std::string name(1 << 20, 'm');
    const std::string place = "variables." + std::string(54, 'm');
    auto f = feeder("press01", "x:double");
    const std::string expressions = R"(,"expressions":[{"output_name":"o","expression":"x","data_type":"double",)"
                                    R"("triggers":["x"]}]})";
    const struct {
        const char* label;
        std::string param;
        std::vector<std::string> texts;
        bool fed;
    } cases[] = {
        {"given twice", R"({"variables":{")" + name + R"(":{},")" + name + R"(":{}})" + expressions,
         {place + "...(1048522 bytes left out)"}, false},
        {"no object", R"({"variables":{")" + name + R"(":5})" + expressions,
         {place + "...(1048522 bytes left out)", "5"}, false},
        {"no column", R"({"variables":{")" + name + R"(":{"source_name":"","data_name":"x"}})" + expressions,
         {place + "...(1048534 bytes left out)", ""}, false},
        {"statistic", R"({"variables":{"x":{"source_name":"press01","data_name":"x"},")" + name +
                          R"(":{"source_name":"press01","data_name":"x","stat_type":"mean"}})" + expressions,
         {place + "...(1048532 bytes left out)", "mean"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto cc = collector(c.param, c.fed ? f : nullptr);
        EXPECT_ANY_THROW(cc->ready());
        cc->stop(true, 20);
        const QuorError error = cc->getSettledError();
        EXPECT_EQ(error.index, FORMAT);
        ASSERT_EQ(error.parameters.size(), c.texts.size());
        for (size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(error.parameters[i].text.substr(0, 200), c.texts[i]);
        EXPECT_NE(logText().find("(attribute='" + c.texts[0] + "')"), std::string::npos);
    }
    EXPECT_EQ(logText().find("(attribute='variables." + std::string(1000, 'm')), std::string::npos);
    EXPECT_TRUE(f->stop(true, 20));
}

// Accepted: 999 expressions, a global alone, an expression over a variable that is not its
// trigger, two expressions sharing an output of one type, a trigger naming a variable by a number.
TEST_F(ComputeCollectorComponent, AcceptedParameters) {
    const nlohmann::json vars = {{"x", variable("press01", "x")}, {"y", variable("press01", "y")},
                                 {"5", variable("press01", "five")}};
    nlohmann::json many = nlohmann::json::array();
    for (int i = 0; i < 999; ++i) many.push_back(expression("o", "x", "double", {"x"}));
    const nlohmann::json accepted[] = {
        many,
        nlohmann::json::array({expression("g", "GVAR1", "double", {"x"})}),
        nlohmann::json::array({expression("o", "x + y", "double", {"y"}),
                               nlohmann::json{{"output_name", "o"}, {"expression", "x * y"}, {"data_type", "double"},
                                              {"triggers", {"x", 5}}}}),
    };
    for (const nlohmann::json& expressions : accepted) {
        auto cc = collector(nlohmann::json{{"variables", vars}, {"expressions", expressions}}.dump(), nullptr);
        EXPECT_NO_THROW(cc->ready().go()) << expressions.dump().substr(0, 200);
        EXPECT_TRUE(cc->stop(true, 20));
    }
}

}  // namespace
}  // namespace quor::core::fw
