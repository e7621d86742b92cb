// The Event Trigger plug-in run by the real framework over the real engine: a test feeder
// plug-in (testing/feeder.c) writes the values the test chooses, on the test's thread; a
// flowlink makes its columns the trigger's in-columns, whose engine windows call the trigger back
// inside each insert. Rows, parameter failures, windows, column-list changes and stops while a
// feeder inserts without pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "component_instance_c.h"
#include "flowlink.h"
#include "logging.h"
#include "native_fixture.h"
#include "quor_status.h"
#include "../../testing/refused_rows.h"
#include "../../testing/slow_status.h"
#include "../../testing/short_runs.h"
#include "../../testing/start_cases.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using testing::eventually;

const BaseId ET_BASE(std::string("187de11d-7716-ff2c-f403-a2f68c3f273a"));
const BaseId FEEDER_BASE(std::string("5e0c1a2b-3d4e-4f50-8a61-0000000000e7"));
constexpr uint64_t S = 1000000000ULL;

enum EtError { NO_MEMORY, PARSE, FORMAT, INVALID_REGEX, MISMATCH, FRAMEWORK, UNAVAILABLE_TYPE };

using InsertFn = bool (*)(QUOR_COMPONENT, const char*, const void*, size_t, quor_time_t);

struct Row {
    uint64_t at;  // seconds after the test's base time, or the raw time for time-out rows
    bool detect;
    std::string source;  // empty for a time-out row
    std::string data;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << "{" << r.at << "," << r.detect << "," << r.source << "," << r.data << "}";
}

std::string pattern(const std::string& source, const std::string& data, const std::string& type,
                    const std::string& expression = "$VALUE > 80", const std::string& name = "hot") {
    nlohmann::json p = {{"target", {{{"source_name", source}, {"data_name", data}}}},
                        {"trigger", {{"trigger_name", name}, {"condition_type", type}, {"expression", expression}}}};
    return p.dump();
}

std::string parameter(int ignore, int basicMinutes, const std::string& option, const std::vector<std::string>& start,
                      const std::vector<std::string>& end = {}) {
    auto list = [](const std::vector<std::string>& items) {
        std::string out = "[";
        for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
        return out + "]";
    };
    std::string text = R"({"event_ignore_time":)" + std::to_string(ignore) + R"(,"basic_record_time":)" +
                       std::to_string(basicMinutes) + R"(,"start_event":{"setting_option":")" + option +
                       R"(","pattern_settings":)" + list(start) + "}";
    if (!end.empty())
        text += R"(,"end_event":{"setting_option":")" + option + R"(","pattern_settings":)" + list(end) + "}";
    return text + "}";
}

class EventTriggerComponent : public testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        describe(ET_BASE, EVENT_TRIGGER_PLUGIN);
        describe(FEEDER_BASE, EVENT_TEST_FEEDER);
        LogWriter::init(logs_.path(), 1, Level::DEBUG, 10, 5, false);
        // Values of the past ten minutes: far from the time-out of a day, in time order.
        base_ = (static_cast<uint64_t>(time::QuorTime::now().nanoseconds()) / S - 600) * S;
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

    // A started feeder with the given columns ("temp:double,stop:int32").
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
    // A trigger linked to the feeders, not started. Its in-port's delay is FIXTURE_DELAY_MS, so
    // that rows stamped now are written within a tick or so (the feeders' inserts come from one
    // thread in time order: the delay does not change their rows).
    static constexpr uint64_t FIXTURE_DELAY_MS = 200;
    std::shared_ptr<ComponentInstanceC> trigger(const std::string& param,
                                                const std::vector<std::shared_ptr<ComponentInstanceC>>& sources) {
        auto et = createNative("et" + std::to_string(ids_++), ET_BASE);
        EXPECT_NE(et, nullptr);
        et->setName("et");
        et->setParameter(param, true);
        setDelay(*et, FIXTURE_DELAY_MS * 1000000);
        for (const auto& source : sources) link(source, et);
        return et;
    }
    void setDelay(ComponentInstanceC& et, uint64_t ns) {
        InPortSetting setting = et.getInPort(1).getInPortSetting();
        setting.delayTime = std::chrono::nanoseconds(ns);
        et.getInPort(1).setInPortSetting(setting);
    }
    std::shared_ptr<Flowlink> link(const std::shared_ptr<ComponentInstanceC>& from,
                                   const std::shared_ptr<ComponentInstanceC>& to) {
        auto l = framework_->createFlowlink();
        framework_->linkFlowlinkSource(l, from, 1);
        framework_->linkFlowlinkDestination(l, to, 1);
        return l;
    }
    void put(ComponentInstanceC& f, const char* column, double value, uint64_t seconds) {
        ASSERT_TRUE(insert_(f.getHandle(), column, &value, sizeof value, base_ + seconds * S)) << column;
    }
    void putInt(ComponentInstanceC& f, const char* column, int32_t value, uint64_t seconds) {
        ASSERT_TRUE(insert_(f.getHandle(), column, &value, sizeof value, base_ + seconds * S)) << column;
    }

    // Every row of the trigger's out-columns, oldest first; rows at the base time or later are
    // given in seconds after it when they carry a source (detections), raw otherwise (time-outs).
    std::vector<Row> rows(ComponentInstanceC& et) {
        auto values = [&](const char* name) {
            db::Column column = et.getOutPort(1).getColumn(name);
            if (column == db::Column(nullptr)) {
                ADD_FAILURE() << "no column " << name << ": is the trigger running?";
                return db::ColumnValueList{};
            }
            return column.getValuesInTimeRange(
                time::QuorTime(1), time::QuorTime::now() + static_cast<int64_t>(86400 * S), false, 1 << 20);
        };
        db::ColumnValueList detect = values("$event_detect"), source = values("$event_source_component"),
                            data = values("$event_data_name");
        std::multimap<uint64_t, std::pair<std::string, std::string>> named;
        for (size_t i = 0; i < source.values.size() && i < data.values.size(); ++i)
            named.emplace(static_cast<uint64_t>(source.values[i].time.nanoseconds()),
                          std::make_pair(std::string(static_cast<const char*>(source.values[i].data)),
                                         std::string(static_cast<const char*>(data.values[i].data))));
        std::vector<Row> out;
        for (const db::ColumnValue& v : detect.values) {
            const auto t = static_cast<uint64_t>(v.time.nanoseconds());
            Row row{t, *static_cast<const uint8_t*>(v.data) != 0, "", ""};
            auto hit = named.find(t);
            if (hit != named.end()) {
                row.source = hit->second.first;
                row.data = hit->second.second;
                row.at = (t - base_) / S;
                named.erase(hit);
            }
            out.push_back(row);
        }
        return out;
    }
    // The "$event_detect" rows as they are stored: raw time and flag, oldest first.
    // Every row of "$event_detect", in time order, from each column the trigger made under that
    // name: the out-columns are made again when a source's rate raises what they must hold, and
    // the rows before stay in the columns they were written to.
    std::vector<std::pair<uint64_t, bool>> detections(ComponentInstanceC& et) {
        std::vector<std::pair<uint64_t, bool>> out;
        if (et.getOutPort(1).getColumn("$event_detect") == db::Column(nullptr)) {
            ADD_FAILURE() << "no column $event_detect: is the trigger running?";
            return out;
        }
        for (const db::Column& column : database_->listColumns(et.getId().text() + "/1/$event_detect:")) {
            const db::ColumnValueList values = column.getValuesInTimeRange(
                time::QuorTime(1), time::QuorTime::now() + static_cast<int64_t>(86400 * S), false, 1 << 22);
            for (const db::ColumnValue& v : values.values)
                out.emplace_back(static_cast<uint64_t>(v.time.nanoseconds()), *static_cast<const uint8_t*>(v.data) != 0);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The window names set on a feeder column, without the trigger's instance id.
    std::vector<std::string> windows(ComponentInstanceC& f, const char* column, ComponentInstanceC& et) {
        std::vector<std::string> names;
        db::Column watched = f.getOutPort(1).getColumn(column);
        if (watched == db::Column(nullptr)) {
            ADD_FAILURE() << "no column " << column << ": is the feeder running?";
            return names;
        }
        for (const std::string& n : watched.windowNames())
            if (n.rfind(et.getId().text(), 0) == 0) names.push_back(n.substr(et.getId().text().size()));
        return names;
    }
    // Runs the trigger until its first tick has stored its status, then stops it.
    QuorStatusImpl statusAfterATick(ComponentInstanceC& et) {
        const size_t before = ticks(et);
        EXPECT_TRUE(eventually([&] { return ticks(et) > before; }));
        return testing::lastStoredStatus(et);
    }
    size_t ticks(ComponentInstanceC& et) { return testing::storedRunStatusCodes(et).size(); }
    // The log's count of a run's refused rows (refused_rows.h): the first at once, the others in
    // the line of the run's end.
    bool logCounts(uint64_t refused) const {
        const std::string log = logText();
        if (refused == 1) return log.find("event insert error (fw_error=") != std::string::npos;
        return log.find("db_error=182273) (" + std::to_string(refused - 1) +
                        " times since the last line, until the run ended)") != std::string::npos;
    }
    static bool hasError(const QuorStatusImpl& status, int index, const std::vector<std::string>& texts) {
        for (const QuorError& e : status.errors) {
            if (e.index != index || e.parameters.size() < texts.size()) continue;
            bool same = true;
            for (size_t i = 0; i < texts.size(); ++i) same = same && e.parameters[i].text == texts[i];
            if (same) return true;
        }
        return false;
    }

    quor::core::testing::TempDir logs_;
    InsertFn insert_ = nullptr;
    uint64_t base_ = 0;
    int ids_ = 0;
};

// Each trigger type over the values 70, 90, 95, 60, 85 with "$VALUE > 80" (results 0 1 1 0 1):
// the rows are exactly the firings of the rule, at the values' own time stamps.
TEST_F(EventTriggerComponent, EachTypeGivesTheRowsOfItsRule) {
    struct Case {
        const char* type;
        std::vector<uint64_t> firings;  // seconds of the values that fire
    } cases[] = {
        {"true", {2, 3, 5}}, {"false", {1, 4}}, {"raise", {2, 5}}, {"Fall", {4}}, {"ANYTIME", {1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        auto f = feeder("press01", "temp:double");
        auto et = trigger(parameter(0, 1440, "reception", {pattern("press01", "temp", c.type)}), {f});
        et->ready().go();
        const double values[] = {70, 90, 95, 60, 85};
        for (int i = 0; i < 5; ++i) put(*f, "temp", values[i], i + 1);
        std::vector<Row> expected;
        for (uint64_t s : c.firings) expected.push_back({s, true, "press01", "temp"});
        EXPECT_EQ(rows(*et), expected) << c.type;
        EXPECT_TRUE(et->stop(true, 20));
        EXPECT_TRUE(windows(*f, "temp", *et).empty()) << c.type << ": a window outlived its instance";
        EXPECT_TRUE(f->stop(true, 20));
    }
}

// Start and end conditions with an ignore time of 120 s: a start during an event is recorded
// within the ignore time, a start after an ended event is dropped until 120 s after the last
// start detection, and an end firing with no event active still writes its row.
TEST_F(EventTriggerComponent, EndConditionsAndTheIgnoreTime) {
    auto f = feeder("press01", "temp:double,stop:int32");
    auto et = trigger(parameter(120, 1440, "regexp", {pattern("press01", "temp", "true")},
                                {pattern("press.*", "stop", "true", "$VALUE = 1", "done")}),
                      {f});
    et->ready().go();
    put(*f, "temp", 90, 0);
    put(*f, "temp", 91, 5);
    putInt(*f, "stop", 1, 10);
    put(*f, "temp", 95, 60);  // dropped: 55 s after the last start detection
    put(*f, "temp", 99, 130);
    putInt(*f, "stop", 0, 135);  // the end condition is false: no row
    putInt(*f, "stop", 1, 140);
    putInt(*f, "stop", 1, 400);  // no event: 270 s after the last start detection
    const std::vector<Row> expected = {
        {0, true, "press01", "temp"},   {5, true, "press01", "temp"},   {10, false, "press01", "stop"},
        {130, true, "press01", "temp"}, {140, false, "press01", "stop"}, {400, false, "press01", "stop"},
    };
    EXPECT_EQ(rows(*et), expected);
    // Two start-side windows would be et1-..., the end condition's is numbered after the starts.
    EXPECT_EQ(windows(*f, "stop", *et), std::vector<std::string>{"et2-done-press01-stop"});
    EXPECT_EQ(windows(*f, "temp", *et), std::vector<std::string>{"et1-hot-press01-temp"});
    EXPECT_TRUE(et->stop(true, 20));
}

// A firing that comes, later than the in-port's delay, behind a row written already cannot be
// written: it is counted as NOT_WRITTEN ["later than the in-port's delay", n], logged, and leaves
// the event state as the rows left it (the event it would have ended goes on). The count is the
// run's total: a later clean detection's tick clears the other errors, not it, and the record of
// the run's end keeps it.
TEST_F(EventTriggerComponent, RowsBehindWrittenOnesAreCountedAndLeaveTheState) {
    auto f = feeder("press01", "temp:double,stop:int32");
    auto et = trigger(parameter(5, 1440, "reception", {pattern("press01", "temp", "true")},
                                {pattern("press01", "stop", "true", "$VALUE = 1", "done")}),
                      {f});
    et->ready().go();
    put(*f, "temp", 90, 100);
    putInt(*f, "stop", 1, 50);  // would end the event, but its rows would go back in time
    put(*f, "temp", 91, 102);   // the event goes on: written, though within 5 s of the start
    putInt(*f, "stop", 1, 60);
    EXPECT_EQ(rows(*et), (std::vector<Row>{{100, true, "press01", "temp"}, {102, true, "press01", "temp"}}));
    EXPECT_NE(logText().find("row of press01:stop at " + std::to_string(base_ + 50 * S) +
                             " not written: later than the in-port's delay (200 ms), behind a row written at " +
                             std::to_string(base_ + 100 * S)),
              std::string::npos);
    auto counted = [](const QuorStatusImpl& s) {
        for (const QuorError& e : s.errors)
            if (e.index == 7 && e.parameters.size() == 2 && e.parameters[0].text == "later than the in-port's delay")
                return e.parameters[1].value.u;
        return uint64_t{0};
    };
    EXPECT_TRUE(eventually([&] { return counted(testing::lastStoredStatus(*et)) == 2; }));
    putInt(*f, "stop", 1, 200);
    EXPECT_TRUE(eventually([&] { return rows(*et).size() == 3; }));
    const QuorStatusImpl after = statusAfterATick(*et);
    EXPECT_EQ(counted(after), 2u);
    EXPECT_EQ(after.errors.size(), 1u);
    EXPECT_EQ(logText().find("event insert error"), std::string::npos);
    EXPECT_TRUE(et->stop(true, 20));
    EXPECT_EQ(counted(testing::lastStoredStatus(*et)), 2u) << "the run's end record";
}

// Rows the out-columns refuse (refused_rows.h: each ring takes 10), from a few to thousands
// between two ticks: the status holds the framework error once with the number of rows refused,
// every one counted, at the ticks and in the run's last record, as the log's lines count them.
TEST_F(EventTriggerComponent, EveryRefusedRowIsCountedInTheStatus) {
    for (const uint64_t refused : {uint64_t{1}, uint64_t{5}, uint64_t{16}, uint64_t{17}, uint64_t{5000}}) {
        SCOPED_TRACE(std::to_string(refused) + " rows refused");
        auto f = feeder("press01", "temp:double");
        auto et = trigger(parameter(0, 1440, "reception", {pattern("press01", "temp", "anytime")}), {f});
        testing::refuseRowsPastTheRing(*database_, *et);
        et->ready().go();
        // 1 ms apart: the burst lies within one interval of the synchronisation, whose ring of
        // slots would otherwise hold rows for it.
        const uint64_t firings = testing::REFUSING_RING_ROWS + refused;
        for (uint64_t i = 0; i < firings; ++i) {
            const double v = static_cast<double>(i);
            ASSERT_TRUE(insert_(f->getHandle(), "temp", &v, sizeof v, base_ + i * 1000000));
        }
        EXPECT_EQ(detections(*et).size(), testing::REFUSING_RING_ROWS);
        // A tick that took the counts while the rows were still refused stores a smaller one.
        EXPECT_TRUE(eventually([&] { return testing::ringRefusals(testing::lastStoredStatus(*et)) >= refused; }));
        size_t entries = 0;
        EXPECT_EQ(testing::ringRefusals(testing::lastStoredStatus(*et), &entries), refused);
        EXPECT_EQ(entries, 1u);
        // Counted once: the record of the run's last tick (and of its end) holds no more.
        EXPECT_TRUE(et->stop(true, 20));
        EXPECT_EQ(testing::lastRegisteredRingRefusals(*et), refused) << "the run's last record";
        EXPECT_TRUE(logCounts(refused));
        EXPECT_TRUE(f->stop(true, 20));
    }
}

// Rows written at the run's end (firings still waiting for the in-port's delay) that the
// out-columns refuse are counted in the run's last record: no tick comes after them.
TEST_F(EventTriggerComponent, RowsRefusedAtTheRunsEndAreCountedInItsRecord) {
    for (const uint64_t refused : {uint64_t{1}, uint64_t{16}, uint64_t{300}}) {
        SCOPED_TRACE(std::to_string(refused) + " rows refused");
        auto f = feeder("press01", "temp:double");
        auto et = trigger(parameter(0, 1440, "reception", {pattern("press01", "temp", "anytime")}), {f});
        testing::refuseRowsPastTheRing(*database_, *et);
        setDelay(*et, 60 * S);
        et->ready().go();
        // From the first tick on the trigger waits 60 s for the rows of the last second. (Its
        // first few ticks only are counted: the run-status column's ring keeps 10 codes.)
        const size_t before = ticks(*et);
        ASSERT_TRUE(eventually([&] { return ticks(*et) > before; }));
        const uint64_t t0 = static_cast<uint64_t>(time::QuorTime::now().nanoseconds()) - S;
        for (uint64_t i = 0; i < testing::REFUSING_RING_ROWS + refused; ++i) {
            const double v = static_cast<double>(i);
            ASSERT_TRUE(insert_(f->getHandle(), "temp", &v, sizeof v, t0 + i * 1000000));
        }
        EXPECT_EQ(testing::ringRefusals(statusAfterATick(*et)), 0u);
        EXPECT_TRUE(detections(*et).empty()) << "a row was written before the run's end";
        EXPECT_TRUE(et->stop(true, 20));
        EXPECT_EQ(testing::lastRegisteredRingRefusals(*et), refused);
        EXPECT_TRUE(logCounts(refused));
        EXPECT_TRUE(f->stop(true, 20));
    }
}

// A status write that storage is slow to take (slow_status.h): the trigger's tick writes its
// status into the run-status column, whose insert is held until the test lets it go. The
// feeder's values are delivered meanwhile, inside the feeder's inserts, and the detection is
// written: the tick does not hold the context lock while it writes its status.
TEST_F(EventTriggerComponent, DeliveriesDoNotWaitForTheStatusWrite) {
    auto f = feeder("press01", "temp:double");
    auto et = trigger(parameter(0, 0, "reception", {pattern("press01", "temp", "raise")}), {f});
    et->ready().go();
    ASSERT_TRUE(eventually([&] { return ticks(*et) > 0; }));
    testing::SlowStatusWrite slow;
    ASSERT_TRUE(slow.hold(*et));
    ASSERT_TRUE(slow.held(std::chrono::seconds(10)));
    bool delivered = true;
    EXPECT_TRUE(slow.feedsWithin(std::chrono::seconds(5), [&] {
        for (auto [value, at] : {std::pair{70.0, 0}, std::pair{90.0, 1}})
            delivered = insert_(f->getHandle(), "temp", &value, sizeof value, base_ + static_cast<uint64_t>(at) * S) &&
                        delivered;
    })) << "the feeder's inserts waited for the trigger's status write";
    EXPECT_TRUE(delivered);
    EXPECT_EQ(rows(*et), (std::vector<Row>{{1, true, "press01", "temp"}}));
    EXPECT_TRUE(et->stop(true, 20));
}

// The trigger's own rows watched through its own in-port: the delivery comes back on the thread
// that holds the context lock while it writes them, and is passed over instead of waiting for
// itself.
TEST_F(EventTriggerComponent, OwnRowsWatchedThroughItsOwnInPort) {
    auto f = feeder("press01", "temp:double");
    auto et = trigger(parameter(0, 1440, "regexp",
                                {pattern("press01", "temp", "true"), pattern("et", "\\$event_detect", "anytime", "", "loop")}),
                      {f});
    link(et, et);
    et->ready().go();
    ASSERT_TRUE(eventually([&] { return windows(*et, "$event_detect", *et).size() == 1; }));
    put(*f, "temp", 90, 1);
    put(*f, "temp", 91, 2);
    // Written at once, or when the look that set the window has ended its pass.
    const std::vector<Row> expected = {{1, true, "press01", "temp"}, {2, true, "press01", "temp"}};
    EXPECT_TRUE(eventually([&] { return rows(*et) == expected; }));
    EXPECT_EQ(rows(*et), expected);
    EXPECT_TRUE(eventually([&] { return logText().find("reached its own window et2-loop-et-$event_detect") != std::string::npos; }));
    EXPECT_TRUE(et->stop(true, 20));
}

// A basic recording time of 0 ends the event at the first tick after the start detection: the
// tick writes "$event_detect" false alone, at its own time less the in-port's delay (where the
// rows have come to). The ignore time still counts from the start detection. A start stamped
// ahead of the clock waits for its time: no time-out comes from a difference that would wrap.
TEST_F(EventTriggerComponent, TimeOutEndsTheEventAtATick) {
    auto f = feeder("press01", "temp:double");
    auto et = trigger(parameter(86400, 0, "reception", {pattern("press01", "temp", "raise")}), {f});
    et->ready().go();
    const uint64_t delay = FIXTURE_DELAY_MS * 1000000;
    put(*f, "temp", 90, 0);
    ASSERT_TRUE(eventually([&] { return rows(*et).size() == 2; }));
    const std::vector<Row> first = rows(*et);
    EXPECT_EQ(first[0], (Row{0, true, "press01", "temp"}));
    EXPECT_FALSE(first[1].detect);
    EXPECT_TRUE(first[1].source.empty()) << "a time-out writes $event_detect alone";
    EXPECT_GT(first[1].at, base_);
    EXPECT_LE(first[1].at, static_cast<uint64_t>(quor_timestamp()) - delay);
    // After the time-out's row: raise, but within the ignore time of the start detection.
    const auto after = static_cast<uint64_t>(first[1].at);
    for (auto [v, ms] : {std::pair{60.0, 100}, std::pair{95.0, 200}}) {
        ASSERT_TRUE(insert_(f->getHandle(), "temp", &v, sizeof v, after + static_cast<uint64_t>(ms) * 1000000));
    }
    // And ahead of the clock.
    const double low = 60, high = 99;
    const auto ahead = static_cast<uint64_t>(quor_timestamp()) + 3600 * S;
    ASSERT_TRUE(insert_(f->getHandle(), "temp", &low, sizeof low, ahead));
    ASSERT_TRUE(insert_(f->getHandle(), "temp", &high, sizeof high, ahead + S));
    const size_t before = ticks(*et);
    ASSERT_TRUE(eventually([&] { return ticks(*et) >= before + 2; }));
    EXPECT_EQ(rows(*et).size(), 2u);
    EXPECT_TRUE(et->stop(true, 20));
}

// premain failures: the first stored error, its parameters (the attribute and, for a value the
// component refuses, the value), and the log line naming the attribute and what it allows. No
// window is left on the feeder's column.
TEST_F(EventTriggerComponent, ParameterFailuresNameTheirAttribute) {
    const std::string ok = pattern("press01", "temp", "raise");
    auto withExpression = [](const std::string& expression) {
        return parameter(0, 1, "reception", {pattern("press01", "temp", "raise", expression)});
    };
    struct Case {
        std::string param;
        int error;
        std::vector<std::string> texts;  // the error's parameters
        std::string log;
    } cases[] = {
        {"{\"event_ignore_time\":", PARSE, {}, "parameter parse error:"},
        {"{\"event_ignore_time\":1e999}", PARSE, {}, "parameter parse error:"},
        {R"({"basic_record_time":1})", FORMAT, {"event_ignore_time", ""},
         "configuration is invalid(attribute='event_ignore_time'):is required"},
        {parameter(86401, 1, "regexp", {ok}), FORMAT, {"event_ignore_time", "86401"},
         "configuration is invalid(attribute='event_ignore_time'):must be a number from 0 to 86400, not 86401"},
        {parameter(-1, 1, "regexp", {ok}), FORMAT, {"event_ignore_time", "-1"},
         "(attribute='event_ignore_time'):must be a number from 0 to 86400, not -1"},
        // The limit of the key as written, in minutes.
        {parameter(0, 1441, "regexp", {ok}), FORMAT, {"basic_record_time", "1441"},
         "configuration is invalid(attribute='basic_record_time'):must be a number from 0 to 1440, not 1441"},
        {R"({"event_ignore_time":"5","basic_record_time":1})", FORMAT, {"event_ignore_time", "5"},
         "(attribute='event_ignore_time'):must be a number from 0 to 86400, not 5"},
        {R"({"event_ignore_time":0,"basic_record_time":1})", FORMAT, {"start_event.pattern_settings"},
         "configuration is invalid (attribute='start_event.pattern_settings'): required item for array type"},
        {parameter(0, 1, "regex", {ok}), FORMAT, {"start_event.setting_option", "regex"},
         "configuration is invalid(attribute='start_event.setting_option'):must be \"regexp\" or \"reception\" "
         "(any letter case), not regex"},
        // A megabyte trigger name made no window when its column came (framework codes alone, the
        // start taken): refused at start, its value cut.
        {parameter(0, 1, "regexp", {pattern("press01", "temp", "true", "$VALUE > 80", std::string(1 << 20, 't'))}),
         FORMAT, {"trigger.trigger_name", std::string(64, 't') + "...(1048512 bytes left out)"},
         "configuration is invalid(attribute='trigger.trigger_name'):must have at most 240 bytes (it is part of every "
         "window name, which holds 255), not 1048576"},
        {parameter(0, 1, "regexp", {pattern("press01", "temp", "up")}), FORMAT, {"trigger.condition_type", "up"},
         "configuration is invalid(attribute='trigger.condition_type'):must be one of \"true\", \"false\", "
         "\"raise\", \"fall\", \"anytime\" (any letter case), not up"},
        {parameter(0, 1, "regexp", {R"({"target":[],"trigger":{"trigger_name":"t","condition_type":"true",
                                    "expression":"$VALUE > 1"}})"}),
         FORMAT, {"target[0].source_name"}, "configuration is invalid(attribute='target[0].source_name'):attribute not found"},
        {parameter(0, 1, "regexp", {R"({"target":[{"source_name":"press01"}],"trigger":{}})"}), FORMAT,
         {"start_event.pattern_settings[0].target[0].data_name", ""},
         "(attribute='start_event.pattern_settings[0].target[0].data_name'):is required"},
        {R"({"event_ignore_time":0,"basic_record_time":1,"start_event":{"setting_option":"regexp",
            "pattern_settings":[]},"end_event":{"pattern_settings":5}})",
         FORMAT, {"end_event.pattern_settings", "5"}, "(attribute='end_event.pattern_settings'):must be an array, not 5"},
        {parameter(0, 1, "reception", {pattern("press01", "te(mp", "raise")}), INVALID_REGEX, {"te(mp"},
         "invalid regex 'te(mp'"},
        // Expressions no window could judge fail the start, not every insert into the column.
        {withExpression("$VALUE >"), FORMAT, {"trigger.expression", "$VALUE >"},
         "configuration is invalid(attribute='trigger.expression'):must be a condition of the expression language "
         "over $VALUE that compiles, not $VALUE >"},
        {withExpression("$VALUE + 1"), FORMAT, {"trigger.expression", "$VALUE + 1"},
         "(attribute='trigger.expression'):must be a condition (true or false) rather than a value, not $VALUE + 1"},
        {withExpression("$FOO > 1"), FORMAT, {"trigger.expression", "$FOO > 1"},
         "(attribute='trigger.expression'):must name no variable but $VALUE, $PVALUE and global variables ($FOO)"},
        {withExpression("$VALUE[1] > 1"), FORMAT, {"trigger.expression", "$VALUE[1] > 1"},
         "global variables ($VALUE[1])"},
        // The expression cannot be quoted: a client could otherwise add window keys of its own.
        {parameter(0, 1, "reception", {pattern("press01", "temp", "true", "1'\"};UDF_LIB=/tmp/x.so;X={")}), FORMAT,
         {"trigger.expression"}, "configuration is invalid(attribute='trigger.expression'):expression cannot be quoted"},
        // A NUL is refused with every text of the parameter, before the expression is read.
        {parameter(0, 1, "reception", {pattern("press01", "temp", "true", std::string("1\0';UDF_LIB=x.so;'", 18))}),
         FORMAT, {"start_event.pattern_settings[0].trigger.expression", "1\\u0000';UDF_LIB=x.so;'"},
         "configuration is invalid(attribute='start_event.pattern_settings[0].trigger.expression'):must not hold a "
         "NUL character (\\u0000), not 1\\u0000';UDF_LIB=x.so;'"},
        // Quoted whole, the keys it spells out stay inside the condition, which does not compile.
        {withExpression("1';UDF_LIB=/nonexistent/evil.so;UDF_FUNC=f;X='"), FORMAT,
         {"trigger.expression", "1';UDF_LIB=/nonexistent/evil.so;UDF_FUNC=f;X='"},
         "(attribute='trigger.expression'):must be a condition of the expression language over $VALUE that compiles"},
        // Texts within their bound that the reader refuses are echoed cut: 64 bytes in the
        // status, 256 in the log line.
        {parameter(0, 1, std::string(256, 'o'), {ok}), FORMAT,
         {"start_event.setting_option", std::string(64, 'o') + "...(192 bytes left out)"},
         "(any letter case), not " + std::string(256, 'o') + "\n"},
        {withExpression(std::string(1023, 'x')), FORMAT,
         {"trigger.expression", std::string(64, 'x') + "...(959 bytes left out)"},
         "not " + std::string(256, 'x') + "...(767 bytes left out)"},
        // What a window carries of an expression is its bound: one byte more is refused by name.
        {withExpression("$VALUE > 1" + std::string(1014, ' ')), FORMAT,
         {"start_event.pattern_settings[0].trigger.expression", "$VALUE > 1" + std::string(54, ' ') + "...(960 bytes left out)"},
         "(attribute='start_event.pattern_settings[0].trigger.expression'):must be a string of at most 1023 bytes"},
    };
    auto f = feeder("press01", "temp:double");
    for (const Case& c : cases) {
        auto et = trigger(c.param, {f});
        EXPECT_ANY_THROW(et->ready()) << c.param;
        EXPECT_TRUE(et->stop(true, 20));
        EXPECT_EQ(et->getStatus(), InstanceStatus::Error) << c.param;
        testing::expectFirstStoredError(*et, c.error, c.texts, c.param);
        EXPECT_NE(logText().find(c.log), std::string::npos) << c.log;
        EXPECT_TRUE(windows(*f, "temp", *et).empty()) << c.param;
    }
    testing::expectRegexpsJudgedWithoutAColumn(
        [&](const std::string& source, const std::string& data) {
            return trigger(parameter(0, 1, "regexp", {pattern(source, data, "raise")}), {});
        },
        INVALID_REGEX);
    // Conditions over the value, the previous one and a global variable, in any letter case,
    // start; so does an anytime condition whose expression is not judged.
    auto et = trigger(parameter(0, 1, "Reception",
                                {pattern("press01", "temp", "RAISE", "$value > $PVALUE AND GVAR1 = 0"),
                                 pattern("press01", "temp", "anytime", "not an expression", "any")}),
                      {f});
    EXPECT_NO_THROW(et->ready().go());
    EXPECT_EQ(windows(*f, "temp", *et).size(), 2u);
    EXPECT_TRUE(et->stop(true, 20));
}

// Conditions with an expression only on scalar numeric columns; anytime on any column; columns
// that match nothing leave COMPONENT_DATA_MISMATCH; the instance runs on.
TEST_F(EventTriggerComponent, WindowsFollowDataTypesAndMatches) {
    auto f = feeder("press01", "arr:double[4],text:string,temp:double");
    auto et = trigger(parameter(0, 1440, "regexp",
                                {pattern("press01", "arr", "raise", "$VALUE > 1", "r"),
                                 pattern("press01", "arr|text", "anytime", "", "any"),
                                 pattern("nobody", ".*", "true", "$VALUE > 1", "none")}),
                      {f});
    et->ready().go();
    EXPECT_TRUE(windows(*f, "arr", *et) == std::vector<std::string>{"et2-any-press01-arr"});
    EXPECT_TRUE(windows(*f, "text", *et) == std::vector<std::string>{"et2-any-press01-text"});
    EXPECT_TRUE(windows(*f, "temp", *et).empty());
    const char* text = "hello";
    ASSERT_TRUE(insert_(f->getHandle(), "text", text, 0, base_ + 7 * S));
    EXPECT_EQ(rows(*et), (std::vector<Row>{{7, true, "press01", "text"}}));
    QuorStatusImpl status = statusAfterATick(*et);
    EXPECT_TRUE(hasError(status, UNAVAILABLE_TYPE, {"press01", "arr"}));
    EXPECT_TRUE(hasError(status, MISMATCH, {"nobody", ".*"}));
    EXPECT_TRUE(hasError(status, MISMATCH, {"press01", "arr"})) << "the raise condition got no window";
    EXPECT_EQ(et->getStatus(), InstanceStatus::Running);
    EXPECT_NE(logText().find("conditional expressions cannot be used with 'arr' "), std::string::npos);
    EXPECT_TRUE(et->stop(true, 20));
}

// Window names join the names with "-": "a-b" + "c" and "a" + "b-c" would share one window state
// and one row; the second column gets no window and COMPONENT_DATA_MISMATCH instead.
TEST_F(EventTriggerComponent, CollidingWindowNamesAreNotShared) {
    auto first = feeder("a-b", "c:double");
    auto second = feeder("a", "b-c:double");
    auto et = trigger(parameter(0, 1440, "regexp", {pattern("a.*", ".*c", "true", "$VALUE > 80", "t")}), {first, second});
    et->ready().go();
    const size_t set = windows(*first, "c", *et).size() + windows(*second, "b-c", *et).size();
    EXPECT_EQ(set, 1u);
    QuorStatusImpl status = statusAfterATick(*et);
    const bool firstHasIt = windows(*first, "c", *et).size() == 1;
    EXPECT_TRUE(firstHasIt ? hasError(status, MISMATCH, {"a", "b-c"}) : hasError(status, MISMATCH, {"a-b", "c"}));
    EXPECT_TRUE(et->stop(true, 20));
}

// The trigger name fits at start, but with a long data name the window name passes the engine's
// 255 bytes: that column's window is refused naming the trigger name, the other column's is set.
TEST_F(EventTriggerComponent, WindowNameTooLongNamesTheTriggerName) {
    const std::string longData(60, 'd');
    const std::string name(200, 't');
    auto f = feeder("press01", "temp:double," + longData + ":double");
    auto et = trigger(parameter(0, 1440, "regexp", {pattern("press01", ".*", "true", "$VALUE > 80", name)}), {f});
    et->ready().go();
    EXPECT_EQ(windows(*f, "temp", *et), std::vector<std::string>{"et1-" + name + "-press01-temp"});
    EXPECT_TRUE(windows(*f, longData.c_str(), *et).empty());
    QuorStatusImpl status = statusAfterATick(*et);
    EXPECT_TRUE(hasError(status, FORMAT, {"trigger.trigger_name", std::string(64, 't') + "...(136 bytes left out)"}));
    EXPECT_FALSE(hasError(status, FRAMEWORK, {}));
    const std::string log = logText();
    EXPECT_NE(log.find("configuration is invalid(attribute='trigger.trigger_name'):must be shorter: with the source "
                       "and data names the window name has 273 bytes, more than 255 (et1-ttt"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("set win failed"), std::string::npos);
    EXPECT_EQ(et->getStatus(), InstanceStatus::Running);
    EXPECT_TRUE(et->stop(true, 20));
}

// A flowlink added while the trigger runs gets its windows at the next tick; one removed takes
// its windows with it; windows confirmed by the pass keep their previous results.
TEST_F(EventTriggerComponent, ColumnListChangesAreFollowed) {
    auto a = feeder("press01", "temp:double");
    auto b = feeder("press02", "temp:double");
    auto et = trigger(parameter(0, 1440, "regexp", {pattern("press.*", "temp", "raise")}), {a});
    et->ready().go();
    put(*a, "temp", 90, 1);  // raise: row; the window's previous result is now 1
    auto link = this->link(b, et);
    ASSERT_TRUE(eventually([&] { return windows(*b, "temp", *et).size() == 1; }));
    put(*a, "temp", 95, 2);  // still 1 after the pass: no second raise
    put(*b, "temp", 85, 3);
    framework_->unlinkFlowlinkDestination(link);
    ASSERT_TRUE(eventually([&] { return windows(*b, "temp", *et).empty(); }));
    put(*b, "temp", 60, 4);
    put(*b, "temp", 99, 5);  // no longer watched
    EXPECT_EQ(rows(*et), (std::vector<Row>{{1, true, "press01", "temp"}, {3, true, "press02", "temp"}}));
    EXPECT_NE(logText().find("proc: column info updated."), std::string::npos);
    EXPECT_NE(logText().find("already set -> et1-hot-press01-temp"), std::string::npos);
    EXPECT_TRUE(et->stop(true, 20));
}

// The feeder's column made anew (stopped, the database's memory keep time changed, started):
// the condition's window follows the new column of the same data.
TEST_F(EventTriggerComponent, ASourceColumnMadeAnewIsFollowed) {
    auto a = feeder("press01", "temp:double");
    auto et = trigger(parameter(0, 1440, "regexp", {pattern("press.*", "temp", "raise")}), {a});
    et->ready().go();
    put(*a, "temp", 90, 1);
    const db::Column old = a->getOutPort(1).getColumn("temp");
    ASSERT_TRUE(a->stop(true, 20));
    database_->setKeepTimes(1800, 100000, 100000, 100000);
    a->ready().go();
    ASSERT_NE(a->getOutPort(1).getColumn("temp").columnId(), old.columnId()) << "the column was not made anew";
    ASSERT_TRUE(eventually([&] { return windows(*a, "temp", *et).size() == 1; })) << logText();
    put(*a, "temp", 60, 3);
    put(*a, "temp", 95, 4);
    EXPECT_EQ(rows(*et), (std::vector<Row>{{1, true, "press01", "temp"}, {4, true, "press01", "temp"}}));
    EXPECT_EQ(et->getStatus(), InstanceStatus::Running);
    EXPECT_TRUE(et->stop(true, 20));
}

// A feeder stopped and started again under a running trigger: a condition true from the new
// run's first value rises at that value's time, also when the value is stored before the trigger,
// which looks at its column list twice a second, has found the column back and set its window
// again. The restart falls at another point of that look each round.
TEST_F(EventTriggerComponent, ARiseAtTheFirstValueOfARestartedSourceIsSeen) {
    auto a = feeder("press01", "temp:double");
    auto et = trigger(parameter(0, 1440, "regexp", {pattern("press.*", "temp", "raise")}), {a});
    et->ready().go();
    std::vector<Row> expected;
    auto putNow = [&](double value, bool rises) {
        const auto t = static_cast<uint64_t>(time::QuorTime::now().nanoseconds());
        ASSERT_TRUE(insert_(a->getHandle(), "temp", &value, sizeof value, t));
        if (rises) expected.push_back({(t - base_) / S, true, "press01", "temp"});
    };
    putNow(60, false);
    // The feeder's port lets its column go at a stop: its windows are seen on the column itself.
    const db::Column watched = a->getOutPort(1).getColumn("temp");
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(a->stop(true, 20));
        ASSERT_TRUE(eventually([&] { return watched.windowNames().empty(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(130 * round));
        a->ready().go();
        putNow(90, true);
        ASSERT_TRUE(eventually([&] { return windows(*a, "temp", *et).size() == 1; }));
        putNow(60, false);
        putNow(95, true);
    }
    EXPECT_TRUE(eventually([&] { return rows(*et) == expected; }));
    EXPECT_EQ(rows(*et), expected);
    EXPECT_TRUE(et->stop(true, 20));
}

// A sine judged by a start condition (raise of "$VALUE > 0") and an end condition (fall of it) on
// one column whose source is stopped and started again. The values a run stores before the
// trigger's tick has set its two windows are computed by each window as it is set: the start
// window ran all of them before the end window ran any, and the end rows, earlier than the start
// rows already written, were refused ("event insert error", 182211). Each value's start and end
// rows are written in the order of the values. Sweep: values 10 ms, 1 ms and 0.1 ms apart x runs
// whose head before the windows is one value, part of a period and many periods.
TEST_F(EventTriggerComponent, StartsAndEndsOfARunsHeadAreWrittenInTheOrderOfTheValues) {
    auto f = feeder("press01", "temp:double");
    const std::string above = "$VALUE > 0";
    auto et = trigger(parameter(0, 1440, "reception", {pattern("press01", "temp", "raise", above, "up")},
                                {pattern("press01", "temp", "fall", above, "down")}),
                      {f});
    et->ready().go();
    const db::Column watched = f->getOutPort(1).getColumn("temp");
    constexpr int PERIOD = 8;  // values 0-3 of a period are below 0, 4-7 above
    std::vector<std::pair<uint64_t, bool>> expected;
    uint64_t next = static_cast<uint64_t>(time::QuorTime::now().nanoseconds());
    for (uint64_t spacing : {10'000'000ULL, 1'000'000ULL, 100'000ULL}) {
        for (int head : {1, 5, 50 * PERIOD + 3}) {
            SCOPED_TRACE("spacing " + std::to_string(spacing) + " ns, head " + std::to_string(head));
            ASSERT_TRUE(f->stop(true, 20));
            ASSERT_TRUE(eventually([&] { return watched.windowNames().empty(); }));
            f->ready().go();
            // Later than the clock and than every value before: the new run is computed whole.
            next = std::max(next + S, static_cast<uint64_t>(time::QuorTime::now().nanoseconds()));
            int k = 0;
            bool above0 = false;
            auto putNext = [&] {
                const double v = std::sin(2 * M_PI * (k % PERIOD + 0.5) / PERIOD + M_PI);
                ASSERT_TRUE(insert_(f->getHandle(), "temp", &v, sizeof v, next));
                if ((v > 0) != above0) expected.emplace_back(next, v > 0);
                above0 = v > 0;
                next += spacing;
                ++k;
            };
            for (int i = 0; i < head; ++i) putNext();
            ASSERT_TRUE(eventually([&] { return windows(*f, "temp", *et).size() == 2; }));
            // Two periods more, ending below 0 as the run began: every start has its end.
            while (k < head + 2 * PERIOD || k % PERIOD != 1) putNext();
        }
    }
    // Firings held by a set-up pass still running are written when it ends.
    EXPECT_TRUE(eventually([&] { return detections(*et).size() >= expected.size(); }));
    const std::vector<std::pair<uint64_t, bool>> got = detections(*et);
    size_t starts = 0;
    for (const auto& row : got) starts += row.second ? 1 : 0;
    EXPECT_EQ(got.size() - starts, starts) << "end rows against start rows";
    EXPECT_EQ(got, expected);
    EXPECT_EQ(logText().find("event insert error"), std::string::npos);
    EXPECT_TRUE(et->stop(true, 20));
}

// Source runs shorter than the trigger's look at its columns, each of its own column, which
// arrives and leaves between two looks and never comes back: each run's rises give their rows,
// once, whatever the run's length (one value, 10 ms, 0.1 to 1.5 s) and rate (100 Hz, 1 kHz,
// 10 kHz). A run of one value rises; longer ones rise at every 100th value and end low.
TEST_F(EventTriggerComponent, EverySourceRunIsJudgedHoweverShort) {
    auto f = feeder("press01", "first:double");
    auto et = trigger(parameter(0, 1440, "regexp", {pattern("press01", ".*", "raise")}), {f});
    et->ready().go();
    ASSERT_TRUE(f->stop(true, 20));
    std::vector<quor_time_t> rises;
    testing::playShortRuns(*f, [&](const std::string& name, int64_t i, int64_t n, quor_time_t t) {
        const bool high = n == 1 || (i % 100 == 99 && i != n - 1);
        const double v = high ? 90 : 70;
        if (high) rises.push_back(t);
        return insert_(f->getHandle(), name.c_str(), &v, sizeof v, t);
    });
    std::sort(rises.begin(), rises.end());
    std::vector<quor_time_t> starts;
    auto read = [&] {
        starts.clear();
        for (const auto& [time, start] : detections(*et))
            if (start) starts.push_back(static_cast<quor_time_t>(time));
    };
    eventually([&] {
        read();
        return starts.size() >= rises.size();
    });
    const auto missing = std::count_if(rises.begin(), rises.end(), [&](quor_time_t t) {
        return !std::binary_search(starts.begin(), starts.end(), t);
    });
    EXPECT_EQ(missing, 0) << "rises without a row, of " << rises.size();
    EXPECT_EQ(starts.size(), rises.size());
    EXPECT_EQ(logText().find("event insert error"), std::string::npos);
    EXPECT_TRUE(et->stop(true, 20));
}

// Source runs shorter than the trigger's look, before its windows ever saw a column at a look:
// the out-columns declare the rate of such a run's column before its rows are written, so that a
// later run of that rate seen at a look leaves them as they are, and every row is in the columns
// the trigger's out-port shows (a query by the instance's and the column's names reads those).
// Made for no rate, they were made again at that look and the short runs' rows stayed behind in
// the columns before. Sweep: the rate x runs of one value, 10 ms and 100 ms, then a run seen at
// a look.
TEST_F(EventTriggerComponent, ShortRunsBeforeTheFirstLookWriteIntoTheShownOutColumns) {
    for (int rate : {100, 1000, 10000}) {
        SCOPED_TRACE("rate " + std::to_string(rate));
        auto f = feeder("press01", "first:double");
        auto et = trigger(parameter(0, 1440, "regexp", {pattern("press01", ".*", "raise")}), {f});
        et->ready().go();
        ASSERT_TRUE(f->stop(true, 20));
        const uint64_t spacing = S / static_cast<uint64_t>(rate);
        std::vector<uint64_t> rises;
        uint64_t next = 0;
        // A run rising at its first value, the others low.
        auto run = [&](const std::string& name, int n, bool seenAtALook) {
            f->setParameter(name + ":double@" + std::to_string(rate), false);
            f->ready().go();
            next = std::max(next, static_cast<uint64_t>(quor_timestamp()));
            rises.push_back(next);
            for (int i = 0; i < n; ++i, next += spacing) {
                const double v = i == 0 ? 90 : 70;
                ASSERT_TRUE(insert_(f->getHandle(), name.c_str(), &v, sizeof v, next));
            }
            if (seenAtALook) {
                ASSERT_TRUE(eventually([&] { return windows(*f, name.c_str(), *et).size() == 1; }));
            }
            ASSERT_TRUE(f->stop(true, 20));
        };
        run("one", 1, false);
        run("ten_ms", rate / 100, false);
        run("hundred_ms", rate / 10, false);
        // Their rows written (in whichever columns) at a look before the next run is seen.
        ASSERT_TRUE(eventually([&] { return detections(*et).size() == 3; }));
        run("seen", rate / 10, true);
        std::vector<uint64_t> starts;
        auto read = [&] {
            starts.clear();
            db::Column shown = et->getOutPort(1).getColumn("$event_detect");
            if (shown == db::Column(nullptr)) return;
            const db::ColumnValueList values = shown.getValuesInTimeRange(
                time::QuorTime(1), time::QuorTime::now() + static_cast<int64_t>(86400 * S), false, 1 << 20);
            for (const db::ColumnValue& v : values.values)
                if (*static_cast<const uint8_t*>(v.data) != 0)
                    starts.push_back(static_cast<uint64_t>(v.time.nanoseconds()));
        };
        eventually([&] {
            read();
            return starts.size() >= rises.size();
        });
        EXPECT_EQ(starts, rises);
        // The rate of one run at a time: the runs that left are over, their rates not summed.
        EXPECT_EQ(et->getOutPort(1).getColumn("$event_detect").info().options.samplingRate, rate);
        EXPECT_EQ(logText().find("event insert error"), std::string::npos);
        EXPECT_TRUE(et->stop(true, 20));
    }
}

// The trigger's out-columns are made again when a source run of a higher rate is seen at a look:
// new engine columns, to which their aliases ("et:$event_detect", ...) move. A query by the alias
// read only the newest, and the rows written before were no longer found by the out-column's
// name. Sweep: made again before the first row, after the first rows, twice; queried while the
// trigger runs and after it stopped. Each alias gives every row its engine columns hold, once, in
// time order; one start row per run.
TEST_F(EventTriggerComponent, QueryByTheAliasReadsEveryRowAcrossRateChanges) {
    const struct {
        const char* label;
        std::vector<int> rates;  // one source run each, seen at a look
    } cases[] = {
        {"made again before its first row", {1000}},
        {"made again after its first rows", {10, 1000}},
        {"made again twice", {10, 100, 1000}},
    };
    const char* const names[] = {"$event_detect", "$event_source_component", "$event_data_name"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto f = feeder("press01", "first:double");
        auto et = trigger(parameter(0, 1440, "regexp", {pattern("press01", ".*", "raise")}), {f});
        et->ready().go();
        ASSERT_TRUE(f->stop(true, 20));
        for (size_t run = 0; run < c.rates.size(); ++run) {
            const std::string column = "run" + std::to_string(run);
            f->setParameter(column + ":double@" + std::to_string(c.rates[run]), false);
            f->ready().go();
            ASSERT_TRUE(eventually([&] { return windows(*f, column.c_str(), *et).size() == 1; }));
            const auto t = static_cast<uint64_t>(quor_timestamp());
            for (int i = 0; i < 5; ++i) {
                const double v = i == 0 ? 90 : 70;  // a rise at the run's first value
                ASSERT_TRUE(insert_(f->getHandle(), column.c_str(), &v, sizeof v, t + static_cast<uint64_t>(i) * 10'000'000));
            }
            ASSERT_TRUE(eventually([&] { return detections(*et).size() >= run + 1; })) << logText();
            ASSERT_TRUE(f->stop(true, 20));
        }
        EXPECT_EQ(et->getOutPort(1).getColumn("$event_detect").info().options.samplingRate, c.rates.back());
        // Every engine column made for the out-column, by time: what the alias must read.
        const auto stored = [&](const char* name) {
            std::vector<std::pair<uint64_t, std::vector<uint8_t>>> rows;
            for (const db::Column& column : database_->listColumns(et->getId().text() + "/1/" + name + ":")) {
                const db::ColumnValueList values = column.getValuesInTimeRange(
                    time::QuorTime(1), time::QuorTime::now() + static_cast<int64_t>(86400 * S), false, 1 << 20);
                for (const db::ColumnValue& v : values.values) {
                    const auto* p = static_cast<const uint8_t*>(v.data);
                    rows.emplace_back(static_cast<uint64_t>(v.time.nanoseconds()), std::vector<uint8_t>(p, p + v.size));
                }
            }
            std::sort(rows.begin(), rows.end());
            return rows;
        };
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "running" : "after the stop");
            const auto starts = stored("$event_detect");
            EXPECT_EQ(std::count_if(starts.begin(), starts.end(), [](const auto& r) { return r.second.at(0) != 0; }),
                      static_cast<std::ptrdiff_t>(c.rates.size()));
            for (const char* name : names) {
                SCOPED_TRACE(name);
                auto want = stored(name);
                auto got = selected(std::string("et:") + name);
                // Texts compared without their terminators, which the two reads count apart.
                if (std::string(name) != "$event_detect") {
                    for (auto* rows : {&want, &got})
                        for (auto& [when, bytes] : *rows) bytes.erase(std::find(bytes.begin(), bytes.end(), 0), bytes.end());
                }
                EXPECT_EQ(got, want);
            }
            if (pass == 0) {
                EXPECT_TRUE(et->stop(true, 20));
            }
        }
    }
}

// A condition true for every value writes a row per value: the out-columns declare the rates of
// the columns the windows watch, so their memory rings hold what they must until it is written.
// Kept one second in memory and written to the data files, rings made for no rate held 10 rows,
// and the rest of a run's rows were refused ("event insert error", FRAMEWORK_ERROR). Sweep: the
// source's rate x one condition or a start and an end condition on the column x the source
// started before the trigger (its rate known at the start) or after it (the columns made again).
TEST_F(EventTriggerComponent, OutColumnsHoldARowForEveryValueAtTheSourcesRate) {
    database_->setKeepTimes(1, 100000, 100000, 100000);
    int round = 0;
    for (int rate : {100, 1000, 10000})
        for (bool both : {false, true})
            for (bool sourceFirst : {true, false}) {
                SCOPED_TRACE("rate " + std::to_string(rate) + (both ? ", start and end" : ", start") +
                             (sourceFirst ? ", source first" : ", trigger first"));
                auto f = createNative("f" + std::to_string(ids_++), FEEDER_BASE);
                ASSERT_NE(f, nullptr);
                f->setName("press01");
                f->setParameter("temp:double@" + std::to_string(rate), false);
                if (sourceFirst) f->ready().go();
                const std::string end = both ? pattern("press01", "temp", "true", "$VALUE > 0", "all") : "";
                auto et = trigger(parameter(0, 1440, "reception", {pattern("press01", "temp", "true", "$VALUE > 0")},
                                            both ? std::vector<std::string>{end} : std::vector<std::string>{}),
                                  {f});
                ColumnSetting stored;
                stored.storageType = db::StorageGroup::Short;
                et->getOutPort(1).setColumnSettings(
                    {TargetColumnSetting(stored, TargetPattern(".*", db::DataTypeBitSet::FULL))});
                et->ready().go();
                if (!sourceFirst) f->ready().go();
                if (insert_ == nullptr)
                    insert_ = reinterpret_cast<InsertFn>(testing::loadedSymbol(EVENT_TEST_FEEDER, "event_feeder_insert"));
                ASSERT_TRUE(eventually([&] { return windows(*f, "temp", *et).size() == (both ? 2u : 1u); }));
                const int count = rate * 3 / 10;
                const auto t0 = static_cast<uint64_t>(time::QuorTime::now().nanoseconds());
                const uint64_t spacing = S / static_cast<uint64_t>(rate);
                for (int i = 0; i < count; ++i) {
                    const double v = 1 + i;
                    ASSERT_TRUE(insert_(f->getHandle(), "temp", &v, sizeof v, t0 + static_cast<uint64_t>(i) * spacing));
                }
                // Firings held by a set-up pass still running are written when it ends.
                const size_t expected = static_cast<size_t>(count) * (both ? 2 : 1);
                EXPECT_TRUE(eventually([&] { return detections(*et).size() >= expected; }));
                EXPECT_EQ(detections(*et).size(), expected);
                EXPECT_TRUE(et->stop(true, 20));
                EXPECT_TRUE(f->stop(true, 20));
                EXPECT_EQ(logText().find("event insert error"), std::string::npos) << "round " << round;
                ++round;
            }
}

// A source stamping its values behind the core's clock (0.5 s to 2 min), started again within its
// lag or after it, before the trigger's next look or after it: the rise at each run's first value
// gives its row. Each case has its own column; the longest lag first, as the rows of all go into
// one out-column in time order.
TEST_F(EventTriggerComponent, ARiseAtTheStartOfARunBehindTheClockIsSeen) {
    const struct {
        int64_t lagMs;
        int64_t gapMs;  // before the restart
    } cases[] = {{120000, 100}, {120000, 1200}, {5000, 100}, {5000, 1200}, {500, 100}, {500, 1200}};
    auto f = feeder("press01", "first:double");
    auto et = trigger(parameter(0, 1440, "regexp", {pattern("press01", ".*", "raise")}), {f});
    et->ready().go();
    ASSERT_TRUE(f->stop(true, 20));
    std::vector<quor_time_t> rises;
    for (const auto& c : cases) {
        const std::string name = "lag" + std::to_string(c.lagMs) + "gap" + std::to_string(c.gapMs);
        SCOPED_TRACE(name);
        f->setParameter(name + ":double", false);
        quor_time_t last = 0;
        for (int run = 0; run < 2; ++run) {
            f->ready().go();
            const quor_time_t first = std::max<quor_time_t>(quor_timestamp() - c.lagMs * 1000000, last + 1000000);
            for (int i = 0; i < 100; ++i) {
                const double v = i == 0 ? 90 : 70;
                last = first + i * 1000000;
                ASSERT_TRUE(insert_(f->getHandle(), name.c_str(), &v, sizeof v, last));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            rises.push_back(first);
            ASSERT_TRUE(f->stop(true, 20));
            std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
        }
    }
    std::sort(rises.begin(), rises.end());
    std::vector<quor_time_t> starts;
    auto read = [&] {
        starts.clear();
        for (const auto& [time, start] : detections(*et))
            if (start) starts.push_back(static_cast<quor_time_t>(time));
    };
    eventually([&] {
        read();
        return starts.size() >= rises.size();
    });
    EXPECT_EQ(starts, rises);
    EXPECT_TRUE(et->stop(true, 20));
}

// Feeders insert in bursts, firing on every other value, while flowlinks come and go and the
// trigger is stopped and started again: every stop ends in bounded time, no window outlives its
// run, and the inserting threads never block for good.
// The feeders pause for a millisecond after each burst of 4 values. Both columns' times run from
// the base alongside, so a row of one column often comes before the newest row of the other and
// its insert is refused (a late row, counted, each refusal an exception thrown and caught), and
// each link of press02 computes every value it stored since the test began, nearly all of them
// late. Unpaced, that history grew with the speed of the build: under the address sanitizer,
// which collects its fake stack after every exception, a round's set-up pass held the trigger's
// lock for minutes and the feeders stood still.
TEST_F(EventTriggerComponent, ChangesAndStopsWhileFeedersInsert) {
    auto a = feeder("press01", "temp:double");
    auto b = feeder("press02", "temp:double");
    auto et = trigger(parameter(0, 1440, "regexp", {pattern("press.*", "temp", "raise")},
                                {pattern("press.*", "temp", "fall", "$VALUE > 80", "cool")}),
                      {a});
    std::atomic<bool> running{true};
    std::atomic<uint64_t> inserted{0};
    auto pump = [&](ComponentInstanceC* f) {
        // Times go on from the base, a microsecond apart, so every value is in order.
        for (uint64_t k = 0; running.load(); ++k) {
            const double v = (k & 1) != 0 ? 90 : 10;
            if (!insert_(f->getHandle(), "temp", &v, sizeof v, base_ + k * 1000)) break;
            inserted.fetch_add(1);
            if ((k & 3) == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::thread ta(pump, a.get()), tb(pump, b.get());
    // A failed assertion returns early: the feeders are stopped and joined all the same, so the
    // failure is reported instead of ending the program.
    struct JoinFeeders {
        std::atomic<bool>& running;
        std::thread &ta, &tb;
        ~JoinFeeders() {
            running = false;
            if (ta.joinable()) ta.join();
            if (tb.joinable()) tb.join();
        }
    } joinFeeders{running, ta, tb};
    for (int round = 0; round < 3; ++round) {
        et->ready().go();
        auto link = this->link(b, et);
        ASSERT_TRUE(eventually([&] { return windows(*b, "temp", *et).size() == 2; }));
        const uint64_t seen = inserted.load();
        ASSERT_TRUE(eventually([&] { return inserted.load() > seen + 100; }));
        framework_->unlinkFlowlinkDestination(link);
        ASSERT_TRUE(eventually([&] { return windows(*b, "temp", *et).empty(); }));
        EXPECT_FALSE(rows(*et).empty());
        ASSERT_TRUE(et->stop(true, 20)) << "round " << round;
        EXPECT_TRUE(windows(*a, "temp", *et).empty());
        framework_->deleteFlowlink(link->id());
    }
    const uint64_t after = inserted.load();
    ASSERT_TRUE(eventually([&] { return inserted.load() > after + 100; })) << "an inserting thread is stuck";
}


// Rows of watched columns whose sources stamp on clocks of their own: three columns on time and
// odd ones behind or ahead of them.
class EventTriggerClocks : public EventTriggerComponent {
protected:
    struct StoredRow {
        uint64_t t;
        bool start;
        std::string column;  // "source:data"; empty for a time-out
        auto operator<=>(const StoredRow&) const = default;
        friend void PrintTo(const StoredRow& r, std::ostream* out) {
            *out << "{" << r.t << "," << r.start << "," << r.column << "}";
        }
    };
    // A watched column and where its source's clock stands against the core's.
    struct Clock {
        std::string name;
        int64_t offsetMs;  // behind < 0, ahead > 0
    };

    // Every row of the three out-columns (of each engine column made under their names), by time;
    // the rows' times are all distinct.
    std::vector<StoredRow> storedRows(ComponentInstanceC& et) {
        auto read = [&](const char* name) {
            std::map<uint64_t, std::string> out;
            for (const db::Column& column : database_->listColumns(et.getId().text() + "/1/" + name + ":")) {
                const db::ColumnValueList values = column.getValuesInTimeRange(
                    time::QuorTime(1), time::QuorTime::now() + static_cast<int64_t>(86400 * S), false, 1 << 22);
                for (const db::ColumnValue& v : values.values)
                    out[static_cast<uint64_t>(v.time.nanoseconds())] = std::string(static_cast<const char*>(v.data), v.size);
            }
            return out;
        };
        const auto detect = read("$event_detect"), source = read("$event_source_component"),
                   data = read("$event_data_name");
        std::vector<StoredRow> rows;
        for (const auto& [t, flag] : detect) {
            StoredRow row{t, !flag.empty() && flag[0] != 0, ""};
            auto s = source.find(t);
            auto d = data.find(t);
            if (s != source.end() && d != data.end())
                row.column = std::string(s->second.c_str()) + ":" + std::string(d->second.c_str());
            rows.push_back(row);
        }
        return rows;
    }
    static uint64_t notWritten(const QuorStatusImpl& status, const std::string& reason) {
        for (const QuorError& e : status.errors)
            if (e.index == 7 && e.parameters.size() >= 2 && e.parameters[0].text == reason &&
                e.parameters[1].type == QuorErrorParameter::UInt)
                return e.parameters[1].value.u;
        return 0;
    }
    static bool contains(const std::vector<StoredRow>& all, const std::vector<StoredRow>& some) {
        return std::includes(all.begin(), all.end(), some.begin(), some.end());
    }
    // One case of the sweep below.
    struct ClockCase {
        const char* label;
        uint64_t delayMs;
        std::vector<Clock> odd;
        bool paced;
        bool both;            // start and end conditions
        bool someNotWritten;  // an odd column behind by more than the delay
    };
    // One trigger over "plc" (columns r0, r1, r2 on time and the odd ones), a condition true for
    // every value (a start condition, or a start and an end condition taking the values in turn),
    // 100 values a second of each column. Each row is at the time stamp of its value; the
    // out-columns take rows in time order only. The rows of the columns on time, those of a
    // column behind them by less than the in-port's delay and those of a column ahead (as the
    // clock comes to them, at the latest at the stop) are all written; a column behind by more
    // has what comes after later rows counted as NOT_WRITTEN ["later than the in-port's delay",
    // n], in the status kept at the run's end, never the others'. Without the wait, the trigger
    // wrote each firing at once: a column behind had its rows refused, one ahead took the rows of
    // every other. Paced cases insert a step every 10 ms of the clock; the others at once,
    // stamped as if they had (lateness is then seen only against the delay, and the stop writes
    // what still waits).
    void runClocks(const std::vector<ClockCase>& cases) {
        constexpr uint64_t MS = 1000000;
        const std::string start = pattern("plc", ".*", "true", "$VALUE > 50", "hot");
        const std::string end = pattern("plc", ".*", "true", "$VALUE < 50", "cool");
        for (const ClockCase& c : cases) {
            SCOPED_TRACE(c.label);
            const uint64_t delay = c.delayMs * MS;
            std::vector<Clock> clocks = {{"r0", 0}, {"r1", 0}, {"r2", 0}};
            clocks.insert(clocks.end(), c.odd.begin(), c.odd.end());
            std::string columns;
            for (const Clock& k : clocks) columns += (columns.empty() ? "" : ",") + k.name + ":double@100";
            auto f = feeder("plc", columns);
            auto et = trigger(parameter(0, 1440, "regexp", {start}, c.both ? std::vector<std::string>{end}
                                                                           : std::vector<std::string>{}),
                              {f});
            setDelay(*et, delay);
            et->ready().go();
            for (const Clock& k : clocks)
                ASSERT_TRUE(eventually([&] { return windows(*f, k.name.c_str(), *et).size() == (c.both ? 2u : 1u); }));

            // The rows due, by column; a column's k-th microsecond keeps every time distinct. Paced
            // steps keep to the clock from the origin, so a slow insert (a sanitizer, a loaded
            // machine) delays one step, not every step after it. A row that still reached the
            // feeder later than the delay after its time stamp (the inserting thread held for
            // longer) may rightly come behind a row already written: such rows are the only ones
            // whose absence is allowed, and each absent one is counted.
            std::vector<StoredRow> expected, onTime, arrivedLate;
            const int steps = 60;
            const auto origin = static_cast<uint64_t>(quor_timestamp());
            const auto paceFrom = std::chrono::steady_clock::now();
            for (int i = 0; i < steps; ++i) {
                if (c.paced) std::this_thread::sleep_until(paceFrom + std::chrono::milliseconds(10 * (i + 1)));
                const double v = c.both && (i % 2) != 0 ? 10 : 90;
                for (size_t k = 0; k < clocks.size(); ++k) {
                    const uint64_t t = origin + static_cast<uint64_t>(i) * 10 * MS +
                                       static_cast<uint64_t>(clocks[k].offsetMs * static_cast<int64_t>(MS)) + k * 1000;
                    ASSERT_TRUE(insert_(f->getHandle(), clocks[k].name.c_str(), &v, sizeof v, t));
                    const StoredRow row{t, v > 50, "plc:" + clocks[k].name};
                    expected.push_back(row);
                    if (static_cast<uint64_t>(quor_timestamp()) > t + delay) arrivedLate.push_back(row);
                    else if (clocks[k].offsetMs == 0) onTime.push_back(row);
                }
            }
            std::sort(expected.begin(), expected.end());
            std::sort(onTime.begin(), onTime.end());
            std::sort(arrivedLate.begin(), arrivedLate.end());
            // While it runs: the columns on time once the delay has passed them, ahead ones or not.
            if (c.delayMs <= 3000) {
                EXPECT_TRUE(eventually([&] { return contains(storedRows(*et), onTime); }));
            }
            EXPECT_TRUE(et->stop(true, 20));
            const std::vector<StoredRow> stored = storedRows(*et);
            EXPECT_TRUE(contains(expected, stored)) << "a row no value fired";
            EXPECT_TRUE(contains(stored, onTime)) << "a row of a column on time is missing";
            const uint64_t missing = expected.size() - stored.size();
            const QuorStatusImpl last = testing::lastStoredStatus(*et);
            EXPECT_EQ(notWritten(last, "later than the in-port's delay"), missing)
                << "the run's end record; rows " << stored.size() << " of " << expected.size();
            if (c.someNotWritten) {
                EXPECT_GT(missing, 0u);
                EXPECT_NE(logText().find("not written: later than the in-port's delay"), std::string::npos);
            } else {
                std::vector<StoredRow> absent;
                std::set_difference(expected.begin(), expected.end(), stored.begin(), stored.end(),
                                    std::back_inserter(absent));
                EXPECT_TRUE(contains(arrivedLate, absent))
                    << absent.size() << " rows absent, " << arrivedLate.size() << " reached the feeder past the delay";
            }
            EXPECT_EQ(logText().find("event insert error"), std::string::npos);
            EXPECT_TRUE(f->stop(true, 20));
        }
    }
};

// The sweep of clocks (runClocks): a column behind the others by less than the in-port's delay.
TEST_F(EventTriggerClocks, RowsOfAColumnBehindByLessThanTheDelayAreWritten) {
    runClocks({
        {"behind 0.1 s, delay 0.3 s", 300, {{"b", -100}}, true, true, false},
        {"behind 0.5 s, delay 1 s", 1000, {{"b", -500}}, true, false, false},
        {"behind 2.5 s, the default delay", 3000, {{"b", -2500}}, true, true, false},
        {"behind 5 s, delay 6 s", 6000, {{"b", -5000}}, false, true, false},
        {"behind 30 s, delay 31 s", 31000, {{"b", -30000}}, false, false, false},
        {"behind 120 s, delay 121 s", 121000, {{"b", -120000}}, false, true, false},
        {"behind 0.1 and 0.3 s, delay 0.5 s", 500, {{"b1", -100}, {"b3", -300}}, true, true, false},
    });
}

// A column behind by more than the delay: its rows behind written ones are counted.
TEST_F(EventTriggerClocks, RowsOfAColumnBehindByMoreAreCounted) {
    runClocks({
        {"behind 0.5 s, delay 0.2 s", 200, {{"b", -500}}, true, true, true},
        {"behind 120 s, delay 0.2 s", 200, {{"b", -120000}}, true, false, true},
        {"behind 0.5 and 5 s, ahead 120 s, delay 0.2 s", 200, {{"b5", -500}, {"b50", -5000}, {"a", 120000}}, true, true,
         true},
    });
}

// A column ahead of the clock: its rows wait for the clock and take none from the others.
TEST_F(EventTriggerClocks, RowsOfAColumnAheadWaitForTheClock) {
    runClocks({
        {"ahead 0.2 s, delay 0.2 s", 200, {{"a", 200}}, true, true, false},
        {"ahead 5 s, delay 0.2 s", 200, {{"a", 5000}}, true, false, false},
        {"ahead 120 s, delay 0.2 s", 200, {{"a", 120000}}, false, true, false},
        {"ahead 120 s, the default delay", 3000, {{"a", 120000}}, true, true, false},
        {"behind 0.1 and 0.3 s, ahead 30 s, delay 0.5 s", 500, {{"b1", -100}, {"b3", -300}, {"a", 30000}}, true, true,
         false},
    });
}

// A basic recording time of 0 ends the event at every tick after a start: the time-out row is
// judged where the rows have come to (the tick's time less the delay), so the rows of a column
// behind by less than the delay that fire after the tick still find their place. At the tick's
// own time, the time-out moved the out-columns past them and they were refused.
TEST_F(EventTriggerClocks, TimeOutRowsKeepTheirPlaceAmongLateRows) {
    constexpr uint64_t MS = 1000000;
    for (int64_t lagMs : {100, 400}) {
        SCOPED_TRACE("behind " + std::to_string(lagMs) + " ms");
        auto f = feeder("plc", "r0:double@20,b:double@20");
        auto et = trigger(parameter(0, 0, "regexp", {pattern("plc", ".*", "true", "$VALUE > 50")}), {f});
        setDelay(*et, 500 * MS);
        et->ready().go();
        for (const char* name : {"r0", "b"}) ASSERT_TRUE(eventually([&] { return windows(*f, name, *et).size() == 1u; }));
        std::vector<StoredRow> expected;
        const size_t ticksBefore = ticks(*et);
        // Over three ticks at least.
        for (int i = 0; i < 40 || ticks(*et) < ticksBefore + 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const double v = 90;
            const auto now = static_cast<uint64_t>(quor_timestamp());
            ASSERT_TRUE(insert_(f->getHandle(), "r0", &v, sizeof v, now));
            ASSERT_TRUE(insert_(f->getHandle(), "b", &v, sizeof v, now - static_cast<uint64_t>(lagMs) * MS + 1000));
            expected.push_back({now, true, "plc:r0"});
            expected.push_back({now - static_cast<uint64_t>(lagMs) * MS + 1000, true, "plc:b"});
        }
        EXPECT_TRUE(et->stop(true, 20));
        std::sort(expected.begin(), expected.end());
        std::vector<StoredRow> starts, timeOuts;
        for (const StoredRow& row : storedRows(*et)) (row.start ? starts : timeOuts).push_back(row);
        EXPECT_EQ(starts, expected);
        EXPECT_FALSE(timeOuts.empty());
        for (const StoredRow& row : timeOuts) EXPECT_TRUE(row.column.empty()) << "a time-out writes $event_detect alone";
        EXPECT_EQ(notWritten(testing::lastStoredStatus(*et), "later than the in-port's delay"), 0u);
        EXPECT_EQ(logText().find("event insert error"), std::string::npos);
        EXPECT_TRUE(f->stop(true, 20));
    }
}


// A column far ahead of the clock fires more than the 262,144 firings that may wait: the latest
// eighth of those waiting is dropped each time the bound is passed and counted as NOT_WRITTEN
// ["over the bound of waiting rows", n]; the column on time beside it keeps every row. Its end
// condition's firings, judged at the stop within the ignore time, write nothing more.
TEST_F(EventTriggerClocks, AColumnFarAheadCostsOnlyItsOwnRows) {
    constexpr uint64_t MS = 1000000;
    constexpr int AHEAD = 300000;
    auto f = feeder("plc", "r0:double@100,a:double@1000");
    auto et = trigger(parameter(86400, 1440, "reception", {pattern("plc", "r0", "true", "$VALUE > 0", "on")},
                                {pattern("plc", "a", "true", "$VALUE > 0", "far")}),
                      {f});
    et->ready().go();
    for (const char* name : {"r0", "a"}) ASSERT_TRUE(eventually([&] { return windows(*f, name, *et).size() == 1u; }));
    const auto origin = static_cast<uint64_t>(quor_timestamp());
    const double v = 1;
    for (int i = 0; i < AHEAD; ++i)
        ASSERT_TRUE(insert_(f->getHandle(), "a", &v, sizeof v, origin + 1000 * S + static_cast<uint64_t>(i) * MS));
    std::vector<StoredRow> onTime;
    for (int i = 0; i < 20; ++i) {
        const uint64_t t = origin + static_cast<uint64_t>(i) * 10 * MS;
        ASSERT_TRUE(insert_(f->getHandle(), "r0", &v, sizeof v, t));
        onTime.push_back({t, true, "plc:r0"});
    }
    EXPECT_TRUE(eventually([&] { return storedRows(*et) == onTime; }));
    EXPECT_TRUE(et->stop(true, 20));
    const QuorStatusImpl last = testing::lastStoredStatus(*et);
    const uint64_t dropped = notWritten(last, "over the bound of waiting rows");
    // Passed at 262,145 waiting, 32,768 dropped each time.
    EXPECT_EQ(dropped, 32768u * ((AHEAD - 262145) / 32768 + 1));
    EXPECT_EQ(notWritten(last, "later than the in-port's delay"), 0u);
    const std::vector<StoredRow> stored = storedRows(*et);
    EXPECT_TRUE(contains(stored, onTime));
    EXPECT_LE(stored.size(), onTime.size() + 1) << "the end firings ahead are within the ignore time but the first";
    EXPECT_NE(logText().find("firings not written: more than 262144 waited for the in-port's delay to pass them"),
              std::string::npos);
    EXPECT_TRUE(f->stop(true, 20));
}

}  // namespace
}  // namespace quor::core::fw
