// The Event Data plug-in run by the real framework over the real engine: the test feeder plug-in
// (testing/feeder.c) writes the values the test chooses, on the test's thread; a flowlink
// makes its columns Event Data's in-columns, whose engine windows call back inside each insert.
// Copied values per window, parameter failures, names, and changes and stops while feeders
// insert without pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <cstring>
#include <fstream>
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

const BaseId ED_BASE(std::string("0d4918a2-e115-1c20-d3f3-7bf98f4a0fde"));
const BaseId FEEDER_BASE(std::string("5e0c1a2b-3d4e-4f50-8a61-0000000000e7"));
constexpr uint64_t S = 1000000000ULL;

enum EdError { NO_MEMORY, PARSE, FORMAT, INVALID_REGEX, MISMATCH, FRAMEWORK, UNAVAILABLE_TYPE };

using InsertFn = bool (*)(QUOR_COMPONENT, const char*, const void*, size_t, quor_time_t);

std::string pattern(const std::string& source, const std::string& data, const std::string& type,
                    const std::string& expression = "$VALUE > 80", const std::string& name = "hot") {
    nlohmann::json p = {{"target", {{{"source_name", source}, {"data_name", data}}}},
                        {"trigger", {{"trigger_name", name}, {"condition_type", type}, {"expression", expression}}}};
    return p.dump();
}

std::string parameter(int ignore, const std::string& option, const std::vector<std::string>& settings) {
    std::string list = "[";
    for (size_t i = 0; i < settings.size(); ++i) list += (i ? "," : "") + settings[i];
    return R"({"event_ignore_time":)" + std::to_string(ignore) + R"(,"event_data":{"setting_option":")" + option +
           R"(","pattern_settings":)" + list + "]}}";
}

class EventDataComponent : public testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        describe(ED_BASE, EVENT_DATA_PLUGIN);
        describe(FEEDER_BASE, EVENT_TEST_FEEDER);
        LogWriter::init(logs_.path(), 1, Level::DEBUG, 10, 5, false);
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
    std::shared_ptr<ComponentInstanceC> eventData(const std::string& param,
                                                  const std::vector<std::shared_ptr<ComponentInstanceC>>& sources) {
        auto ed = createNative("ed" + std::to_string(ids_++), ED_BASE);
        EXPECT_NE(ed, nullptr);
        ed->setName("ed");
        ed->setParameter(param, true);
        for (const auto& source : sources) link(source, ed);
        return ed;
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
    // Every value of an out-column, oldest first: seconds after the base and the bytes.
    std::vector<std::pair<uint64_t, std::string>> copied(ComponentInstanceC& ed, const std::string& name) {
        std::vector<std::pair<uint64_t, std::string>> out;
        db::Column column = ed.getOutPort(1).getColumn(name);
        if (column == db::Column(nullptr)) return out;
        db::ColumnValueList list = column.getValuesInTimeRange(
            time::QuorTime(1), time::QuorTime::now() + static_cast<int64_t>(3600 * S), false, 1 << 20);
        for (const db::ColumnValue& v : list.values)
            out.emplace_back((static_cast<uint64_t>(v.time.nanoseconds()) - base_) / S,
                             std::string(static_cast<const char*>(v.data), v.size));
        return out;
    }
    std::vector<std::pair<uint64_t, double>> doubles(ComponentInstanceC& ed, const std::string& name) {
        std::vector<std::pair<uint64_t, double>> out;
        for (const auto& [at, bytes] : copied(ed, name)) {
            double d = 0;
            if (bytes.size() == sizeof d) std::memcpy(&d, bytes.data(), sizeof d);
            out.emplace_back(at, d);
        }
        return out;
    }
    std::vector<std::string> windows(ComponentInstanceC& f, const char* column, ComponentInstanceC& ed) {
        std::vector<std::string> names;
        db::Column watched = f.getOutPort(1).getColumn(column);
        if (watched == db::Column(nullptr)) return names;
        for (const std::string& n : watched.windowNames())
            if (n.rfind(ed.getId().text(), 0) == 0) names.push_back(n.substr(ed.getId().text().size()));
        return names;
    }
    QuorStatusImpl statusAfterATick(ComponentInstanceC& ed) {
        const size_t before = testing::storedRunStatusCodes(ed).size();
        EXPECT_TRUE(eventually([&] { return testing::storedRunStatusCodes(ed).size() > before; }));
        return testing::lastStoredStatus(ed);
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

using Values = std::vector<std::pair<uint64_t, double>>;

// Value sequences through one or two conditions: the values each out-column receives, at their
// own time stamps.
TEST_F(EventDataComponent, FiringValuesAreCopied) {
    struct Case {
        const char* what;
        int ignore;
        std::vector<std::string> settings;
        std::vector<std::pair<uint64_t, double>> temp;  // values of press01/temp (seconds, value)
        std::vector<std::pair<uint64_t, double>> press;  // values of press01/press
        Values ed1temp, ed2temp, ed1press;
    } cases[] = {
        {"raise, no ignore time: the second and fifth",
         0,
         {pattern("press01", "temp", "raise")},
         {{1, 70}, {2, 90}, {3, 95}, {4, 60}, {5, 85}},
         {},
         {{2, 90}, {5, 85}},
         {},
         {}},
        {"ignore 10 s counts per window from its own last firing",
         10,
         {pattern("press01", "temp|press", "anytime", "", "any")},
         {{0, 1}, {4, 2}, {12, 3}},
         {{4, 7}},
         {{0, 1}, {12, 3}},
         {},
         {{4, 7}}},
        {"an ignored value still counts as the previous result",
         10,
         {pattern("press01", "temp", "raise")},
         {{0, 90}, {5, 70}, {8, 95}, {12, 99}},  // 8 s is ignored, yet 12 s is no raise after it
         {},
         {{0, 90}},
         {},
         {}},
        {"two conditions on one column",
         0,
         {pattern("press01", "temp", "true"), pattern("press01", "temp", "false", "$VALUE > 80", "cold")},
         {{1, 70}, {2, 90}, {3, 60}},
         {},
         {{2, 90}},
         {{1, 70}, {3, 60}},
         {}},
    };
    for (const Case& c : cases) {
        auto f = feeder("press01", "temp:double,press:double");
        auto ed = eventData(parameter(c.ignore, "regexp", c.settings), {f});
        ed->ready().go();
        size_t t = 0, p = 0;
        while (t < c.temp.size() || p < c.press.size()) {
            if (p == c.press.size() || (t < c.temp.size() && c.temp[t].first <= c.press[p].first)) {
                put(*f, "temp", c.temp[t].second, c.temp[t].first);
                ++t;
            } else {
                put(*f, "press", c.press[p].second, c.press[p].first);
                ++p;
            }
        }
        EXPECT_EQ(doubles(*ed, "ed1-press01-temp"), c.ed1temp) << c.what;
        EXPECT_EQ(doubles(*ed, "ed2-press01-temp"), c.ed2temp) << c.what;
        EXPECT_EQ(doubles(*ed, "ed1-press01-press"), c.ed1press) << c.what;
        EXPECT_TRUE(ed->stop(true, 20));
        EXPECT_TRUE(windows(*f, "temp", *ed).empty()) << c.what << ": a window outlived its instance";
        EXPECT_TRUE(f->stop(true, 20));
    }
}

// Columns whose sources stamp behind or ahead of the others' (as the Event Trigger's rows are
// swept): each window writes into an out-column of its own, fed by its one column in that
// column's order, so no column's clock costs another's values. Every value of every column is
// copied, at once, with no refusal, whatever the others' clocks; paced at 100 values a second or
// stamped so at once.
TEST_F(EventDataComponent, EveryColumnsValuesWhateverTheOthersClocks) {
    constexpr uint64_t MS = 1000000;
    const struct {
        const char* label;
        std::vector<std::pair<std::string, int64_t>> odd;  // name, ms ahead (behind < 0)
        bool paced;
    } cases[] = {
        {"behind 0.5 s", {{"b", -500}}, true},
        {"behind 120 s", {{"b", -120000}}, false},
        {"ahead 120 s", {{"a", 120000}}, true},
        {"behind 0.1 s and 5 s, ahead 0.2 s and 30 s", {{"b1", -100}, {"b50", -5000}, {"a2", 200}, {"a300", 30000}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::pair<std::string, int64_t>> clocks = {{"r0", 0}, {"r1", 0}, {"r2", 0}};
        clocks.insert(clocks.end(), c.odd.begin(), c.odd.end());
        std::string columns;
        for (const auto& [name, offset] : clocks) columns += (columns.empty() ? "" : ",") + name + ":double@100";
        auto f = feeder("plc", columns);
        auto ed = eventData(parameter(0, "regexp", {pattern("plc", ".*", "true", "$VALUE > 0", "all")}), {f});
        ed->ready().go();
        for (const auto& [name, offset] : clocks)
            ASSERT_TRUE(eventually([&] { return windows(*f, name.c_str(), *ed).size() == 1u; }));
        std::map<std::string, std::vector<std::pair<uint64_t, double>>> expected;
        const auto origin = static_cast<uint64_t>(quor_timestamp());
        for (int i = 0; i < 60; ++i) {
            if (c.paced) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (const auto& [name, offset] : clocks) {
                const double v = 1 + i;
                const uint64_t t = origin + static_cast<uint64_t>(i) * 10 * MS + static_cast<uint64_t>(offset * 1000000);
                ASSERT_TRUE(insert_(f->getHandle(), name.c_str(), &v, sizeof v, t));
                expected[name].emplace_back((t - base_) / S, v);
            }
        }
        for (const auto& [name, values] : expected) EXPECT_EQ(doubles(*ed, "ed1-plc-" + name), values) << name;
        EXPECT_TRUE(ed->stop(true, 20));
        EXPECT_EQ(logText().find("event data insert error"), std::string::npos);
        EXPECT_TRUE(f->stop(true, 20));
    }
}

// Values the out-columns refuse (refused_rows.h: each ring takes 10), from a few to thousands
// between two ticks, of one window or two (each with its out-column and its log line, the same
// error): the status holds the framework error once with the number of values refused, every one
// counted, at the ticks and in the run's last record, also for values refused just before the
// stop; the log's lines count each window's.
TEST_F(EventDataComponent, EveryRefusedValueIsCountedInTheStatus) {
    const struct {
        int windows;
        uint64_t refused;  // a window's
        bool stopAtOnce;   // the stop before a tick has taken the refusals
    } cases[] = {
        {1, 1, false}, {1, 5, false},    {1, 16, false}, {1, 17, false}, {1, 5000, false},
        {2, 8, false}, {2, 2500, false}, {1, 300, true}, {2, 40, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.windows) + " windows, " + std::to_string(c.refused) + " values refused each" +
                     (c.stopAtOnce ? ", then stopped at once" : ""));
        auto f = feeder("press01", "temp:double");
        std::vector<std::string> settings = {pattern("press01", "temp", "anytime", "", "all")};
        if (c.windows == 2) settings.push_back(pattern("press01", "temp", "true", "$VALUE > -1", "hot"));
        auto ed = eventData(parameter(0, "reception", settings), {f});
        testing::refuseRowsPastTheRing(*database_, *ed);
        ed->ready().go();
        // 1 ms apart: the burst lies within one interval of the synchronisation, whose ring of
        // slots would otherwise hold values for it.
        const uint64_t values = testing::REFUSING_RING_ROWS + c.refused;
        for (uint64_t i = 0; i < values; ++i) {
            const double v = static_cast<double>(i);
            ASSERT_TRUE(insert_(f->getHandle(), "temp", &v, sizeof v, base_ + i * 1000000));
        }
        const uint64_t refused = c.refused * static_cast<uint64_t>(c.windows);
        if (!c.stopAtOnce) {
            // A tick that took the counts while values were still refused stores a smaller one.
            EXPECT_TRUE(eventually([&] { return testing::ringRefusals(testing::lastStoredStatus(*ed)) >= refused; }));
            size_t entries = 0;
            EXPECT_EQ(testing::ringRefusals(testing::lastStoredStatus(*ed), &entries), refused);
            EXPECT_EQ(entries, 1u);
        }
        for (int w = 1; w <= c.windows; ++w)
            EXPECT_EQ(copied(*ed, "ed" + std::to_string(w) + "-press01-temp").size(), testing::REFUSING_RING_ROWS);
        // Counted once: the record of the run's last tick and of its end holds no more.
        EXPECT_TRUE(ed->stop(true, 20));
        EXPECT_EQ(testing::lastRegisteredRingRefusals(*ed), refused) << "the run's last record";
        if (c.refused > 1) {
            const std::string closing = "db_error=182273) (" + std::to_string(c.refused - 1) +
                                        " times since the last line, until the run ended)";
            const std::string log = logText();
            size_t lines = 0;
            for (size_t at = log.find(closing); at != std::string::npos; at = log.find(closing, at + 1)) ++lines;
            EXPECT_EQ(lines, static_cast<size_t>(c.windows));
        }
        EXPECT_TRUE(f->stop(true, 20));
    }
}

// A status write that storage is slow to take (slow_status.h): the values delivered meanwhile,
// inside the feeder's inserts, are copied without waiting for it: the tick does not hold the
// context lock while it writes its status.
TEST_F(EventDataComponent, DeliveriesDoNotWaitForTheStatusWrite) {
    auto f = feeder("press01", "temp:double");
    auto ed = eventData(parameter(0, "reception", {pattern("press01", "temp", "raise")}), {f});
    ed->ready().go();
    ASSERT_TRUE(eventually([&] { return !testing::storedRunStatusCodes(*ed).empty(); }));
    testing::SlowStatusWrite slow;
    ASSERT_TRUE(slow.hold(*ed));
    ASSERT_TRUE(slow.held(std::chrono::seconds(10)));
    bool delivered = true;
    EXPECT_TRUE(slow.feedsWithin(std::chrono::seconds(5), [&] {
        for (auto [value, at] : {std::pair{70.0, 1}, std::pair{90.0, 2}})
            delivered = insert_(f->getHandle(), "temp", &value, sizeof value, base_ + static_cast<uint64_t>(at) * S) &&
                        delivered;
    })) << "the feeder's inserts waited for the status write";
    EXPECT_TRUE(delivered);
    EXPECT_EQ(doubles(*ed, "ed1-press01-temp"), (std::vector<std::pair<uint64_t, double>>{{2, 90}}));
    EXPECT_TRUE(ed->stop(true, 20));
}

// Source runs shorter than the instance's look at its columns, each of its own column, which
// arrives and leaves between two looks and never comes back: every value of each is copied by an
// "anytime" condition, once, whatever the run's length (one value, 10 ms, 0.1 to 1.5 s) and rate
// (100 Hz, 1 kHz, 10 kHz).
TEST_F(EventDataComponent, EverySourceRunIsCopiedHoweverShort) {
    auto f = feeder("press01", "first:double");
    auto ed = eventData(parameter(0, "regexp", {pattern("press01", ".*", "anytime")}), {f});
    ed->ready().go();
    ASSERT_TRUE(f->stop(true, 20));
    std::map<std::string, std::vector<quor_time_t>> times;
    testing::playShortRuns(*f, [&](const std::string& name, int64_t i, int64_t, quor_time_t t) {
        const double v = static_cast<double>(i);
        times[name].push_back(t);
        return insert_(f->getHandle(), name.c_str(), &v, sizeof v, t);
    });
    for (const auto& [name, expected] : times) {
        SCOPED_TRACE(name);
        std::vector<quor_time_t> at;
        auto read = [&] {
            at.clear();
            db::Column column = ed->getOutPort(1).getColumn("ed1-press01-" + name);
            if (column == db::Column(nullptr)) return;
            for (const db::ColumnValue& v :
                 column.getValuesInTimeRange(time::QuorTime(1), time::QuorTime(INT64_MAX), false, 1 << 22).values)
                at.push_back(v.time.nanoseconds());
        };
        eventually([&] {
            read();
            return at.size() >= expected.size();
        });
        const auto missing = std::count_if(expected.begin(), expected.end(), [&](quor_time_t t) {
            return !std::binary_search(at.begin(), at.end(), t);
        });
        EXPECT_EQ(missing, 0) << "values not copied, of " << expected.size();
        EXPECT_EQ(at.size(), expected.size());
    }
    EXPECT_EQ(logText().find("event data insert error"), std::string::npos);
    EXPECT_TRUE(ed->stop(true, 20));
}

// Strings are copied within their length, binary values with their size (NUL bytes included);
// a condition with an expression gets no window on them.
TEST_F(EventDataComponent, StringAndBinaryValues) {
    auto f = feeder("press01", "text:string,blob:binary");
    auto ed = eventData(parameter(0, "regexp",
                                  {pattern("press01", "text|blob", "anytime", "", "any"),
                                   pattern("press01", "text", "true", "$VALUE > 1", "cond")}),
                        {f});
    ed->ready().go();
    ASSERT_TRUE(insert_(f->getHandle(), "text", "hello", 0, base_ + 1 * S));
    ASSERT_TRUE(insert_(f->getHandle(), "text", "", 0, base_ + 2 * S));
    const std::string blob("a\0b\0\xff", 5);
    ASSERT_TRUE(insert_(f->getHandle(), "blob", blob.data(), blob.size(), base_ + 3 * S));
    auto text = copied(*ed, "ed1-press01-text");
    ASSERT_EQ(text.size(), 2u);
    EXPECT_EQ(text[0].first, 1u);
    EXPECT_STREQ(text[0].second.c_str(), "hello");
    EXPECT_STREQ(text[1].second.c_str(), "");
    EXPECT_EQ(copied(*ed, "ed1-press01-blob"), (std::vector<std::pair<uint64_t, std::string>>{{3, blob}}));
    EXPECT_EQ(windows(*f, "text", *ed), std::vector<std::string>{"ed1-any-press01-text"});
    QuorStatusImpl status = statusAfterATick(*ed);
    EXPECT_TRUE(hasError(status, UNAVAILABLE_TYPE, {"press01", "text"}));
    EXPECT_TRUE(hasError(status, MISMATCH, {"press01", "text"})) << "the second condition got no window";
    EXPECT_TRUE(ed->stop(true, 20));
}

// premain failures: the stored error, its parameters (the attribute and, for a value the
// component refuses, the value) and the log line; no window is left.
TEST_F(EventDataComponent, ParameterFailures) {
    const std::string ok = pattern("press01", "temp", "raise");
    struct Case {
        std::string param;
        int error;
        std::vector<std::string> texts;
        std::string log;
    } cases[] = {
        {"{\"event_ignore_time\":", PARSE, {}, "parameter parse error:"},
        {"{\"event_ignore_time\":1e999}", PARSE, {}, "parameter parse error:"},
        {R"({"event_data":{}})", FORMAT, {"event_ignore_time", ""},
         "configuration is invalid(attribute='event_ignore_time'):is required"},
        {parameter(86401, "regexp", {ok}), FORMAT, {"event_ignore_time", "86401"},
         "configuration is invalid(attribute='event_ignore_time'):must be a number from 0 to 86400, not 86401"},
        {R"({"event_ignore_time":0,"basic_record_time":1})", FORMAT, {"event_data.pattern_settings"},
         "configuration is invalid (attribute='event_data.pattern_settings'): required item for array type"},
        {R"({"event_ignore_time":0,"event_data":{"pattern_settings":[]}})", FORMAT, {"event_data.setting_option", ""},
         "(attribute='event_data.setting_option'):is required"},
        {parameter(0, "regex", {ok}), FORMAT, {"event_data.setting_option", "regex"},
         "configuration is invalid(attribute='event_data.setting_option'):must be \"regexp\" or \"reception\" "
         "(any letter case), not regex"},
        {parameter(0, "regexp", {pattern("press01", "temp", "up")}), FORMAT, {"trigger.condition_type", "up"},
         "configuration is invalid(attribute='trigger.condition_type'):must be one of \"true\", \"false\", "
         "\"raise\", \"fall\", \"anytime\" (any letter case), not up"},
        {parameter(0, "regexp", {R"({"target":[{"source_name":"press01","data_name":7}],"trigger":{}})"}), FORMAT,
         {"event_data.pattern_settings[0].target[0].data_name", "7"},
         "(attribute='event_data.pattern_settings[0].target[0].data_name'):must be a string of at most 1024 bytes, not 7"},
        // Texts within their bound that the reader refuses are echoed cut: 64 bytes in the
        // status, 256 in the log line.
        {parameter(0, std::string(256, 'o'), {ok}), FORMAT,
         {"event_data.setting_option", std::string(64, 'o') + "...(192 bytes left out)"},
         "(any letter case), not " + std::string(256, 'o') + "\n"},
        {parameter(0, "reception", {pattern("press01", "temp", "true", std::string(1023, 'x'))}), FORMAT,
         {"trigger.expression", std::string(64, 'x') + "...(959 bytes left out)"},
         "not " + std::string(256, 'x') + "...(767 bytes left out)"},
        // What a window carries of an expression is its bound: one byte more is refused by name.
        {parameter(0, "reception", {pattern("press01", "temp", "true", "$VALUE > 1" + std::string(1014, ' '))}), FORMAT,
         {"event_data.pattern_settings[0].trigger.expression", "$VALUE > 1" + std::string(54, ' ') + "...(960 bytes left out)"},
         "(attribute='event_data.pattern_settings[0].trigger.expression'):must be a string of at most 1023 bytes"},
        {parameter(0, "regexp", {pattern("press01", "te(mp", "raise")}), INVALID_REGEX, {"te(mp"},
         "invalid regex 'te(mp'"},
        {parameter(0, "reception", {pattern("press01", "temp", "true", "$VALUE >")}), FORMAT,
         {"trigger.expression", "$VALUE >"},
         "(attribute='trigger.expression'):must be a condition of the expression language over $VALUE that compiles"},
        // An expression that cannot be quoted whole: a client could otherwise add window keys.
        {parameter(0, "reception", {pattern("press01", "temp", "true", "1'\"};UDF_LIB=/tmp/x.so;X={")}), FORMAT,
         {"trigger.expression"}, "configuration is invalid(attribute='trigger.expression'):expression cannot be quoted"},
        // Quoted whole, the keys it spells out stay inside the condition, which does not compile.
        {parameter(0, "reception", {pattern("press01", "temp", "true", "1';UDF_LIB=/nonexistent/evil.so;UDF_FUNC=f;X='")}),
         FORMAT, {"trigger.expression", "1';UDF_LIB=/nonexistent/evil.so;UDF_FUNC=f;X='"},
         "(attribute='trigger.expression'):must be a condition of the expression language over $VALUE that compiles"},
    };
    auto f = feeder("press01", "temp:double");
    for (const Case& c : cases) {
        auto ed = eventData(c.param, {f});
        EXPECT_ANY_THROW(ed->ready()) << c.param;
        EXPECT_TRUE(ed->stop(true, 20));
        testing::expectFirstStoredError(*ed, c.error, c.texts, c.param);
        EXPECT_NE(logText().find(c.log), std::string::npos) << c.log;
        EXPECT_TRUE(windows(*f, "temp", *ed).empty()) << c.param;
    }
    testing::expectRegexpsJudgedWithoutAColumn(
        [&](const std::string& source, const std::string& data) {
            return eventData(parameter(0, "regexp", {pattern(source, data, "raise")}), {});
        },
        INVALID_REGEX);
    // basic_record_time belongs to the Event Trigger component: accepted and ignored here.
    auto ed = eventData(R"({"event_ignore_time":0,"basic_record_time":5,"event_data":{"setting_option":"Reception",
        "pattern_settings":[)" + ok + "]}}",
                        {f});
    EXPECT_NO_THROW(ed->ready().go());
    EXPECT_EQ(windows(*f, "temp", *ed), std::vector<std::string>{"ed1-hot-press01-temp"});
    EXPECT_TRUE(ed->stop(true, 20));
}

// "a-b" + "c" and "a" + "b-c" would share one window name and one out-column: the second column
// gets neither, and COMPONENT_DATA_MISMATCH instead.
TEST_F(EventDataComponent, CollidingNamesAreNotShared) {
    auto first = feeder("a-b", "c:double");
    auto second = feeder("a", "b-c:double");
    auto ed = eventData(parameter(0, "regexp", {pattern("a.*", ".*c", "anytime", "", "t")}), {first, second});
    ed->ready().go();
    EXPECT_EQ(windows(*first, "c", *ed).size() + windows(*second, "b-c", *ed).size(), 1u);
    const bool firstHasIt = windows(*first, "c", *ed).size() == 1;
    QuorStatusImpl status = statusAfterATick(*ed);
    EXPECT_TRUE(firstHasIt ? hasError(status, MISMATCH, {"a", "b-c"}) : hasError(status, MISMATCH, {"a-b", "c"}));
    put(firstHasIt ? *first : *second, firstHasIt ? "c" : "b-c", 5, 1);
    EXPECT_EQ(doubles(*ed, "ed1-a-b-c"), (Values{{1, 5}}));
    EXPECT_TRUE(ed->stop(true, 20));
}

// The trigger name fits at start, but with a long data name the window name passes the engine's
// 255 bytes: that column gets neither window nor out-column and the refusal names the trigger
// name; the other column's window is set.
TEST_F(EventDataComponent, WindowNameTooLongNamesTheTriggerName) {
    const std::string longData(60, 'd');
    const std::string name(200, 't');
    auto f = feeder("press01", "temp:double," + longData + ":double");
    auto ed = eventData(parameter(0, "regexp", {pattern("press01", ".*", "anytime", "", name)}), {f});
    ed->ready().go();
    EXPECT_EQ(windows(*f, "temp", *ed), std::vector<std::string>{"ed1-" + name + "-press01-temp"});
    EXPECT_TRUE(windows(*f, longData.c_str(), *ed).empty());
    EXPECT_EQ(ed->getOutPort(1).getColumn("ed1-press01-" + longData), db::Column(nullptr));
    QuorStatusImpl status = statusAfterATick(*ed);
    EXPECT_TRUE(hasError(status, FORMAT, {"trigger.trigger_name", std::string(64, 't') + "...(136 bytes left out)"}));
    EXPECT_FALSE(hasError(status, FRAMEWORK, {}));
    const std::string log = logText();
    EXPECT_NE(log.find("configuration is invalid(attribute='trigger.trigger_name'):must be shorter: with the source "
                       "and data names the window name has 273 bytes, more than 255 (ed1-ttt"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("set win failed"), std::string::npos);
    EXPECT_TRUE(ed->stop(true, 20));
}

// Its own out-columns watched through its own in-port: the copy comes back on the thread that
// holds the context lock and is passed over instead of waiting for itself.
TEST_F(EventDataComponent, OwnValuesWatchedThroughItsOwnInPort) {
    auto f = feeder("press01", "temp:double");
    auto ed = eventData(parameter(0, "regexp", {pattern("press01|ed", "temp|ed1-press01-temp", "anytime", "", "loop")}),
                        {f});
    link(ed, ed);
    ed->ready().go();
    put(*f, "temp", 1, 1);  // creates nothing new: ed1-press01-temp exists since premain
    ASSERT_TRUE(eventually([&] { return windows(*ed, "ed1-press01-temp", *ed).size() == 1; }));
    put(*f, "temp", 2, 2);
    EXPECT_EQ(doubles(*ed, "ed1-press01-temp"), (Values{{1, 1}, {2, 2}}));
    EXPECT_NE(logText().find("reached its own window"), std::string::npos);
    EXPECT_TRUE(ed->stop(true, 20));
}

// Feeders insert without pause, every value copied, while flowlinks come and go and the
// instance is stopped and started again: every stop ends in bounded time, no window outlives
// its run, and the inserting threads never block for good.
TEST_F(EventDataComponent, ChangesAndStopsWhileFeedersInsert) {
    auto a = feeder("press01", "temp:double");
    auto b = feeder("press02", "temp:double");
    auto ed = eventData(parameter(0, "regexp",
                                  {pattern("press.*", "temp", "anytime", "", "all"), pattern("press.*", "temp", "raise")}),
                        {a});
    std::atomic<bool> running{true};
    std::atomic<uint64_t> inserted{0};
    auto pump = [&](ComponentInstanceC* f) {
        for (uint64_t k = 0; running.load(); ++k) {
            const double v = (k & 1) != 0 ? 90 : 10;
            if (!insert_(f->getHandle(), "temp", &v, sizeof v, base_ + k * 1000)) break;
            inserted.fetch_add(1);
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
        ed->ready().go();
        auto l = link(b, ed);
        ASSERT_TRUE(eventually([&] { return windows(*b, "temp", *ed).size() == 2; }));
        const uint64_t seen = inserted.load();
        ASSERT_TRUE(eventually([&] { return inserted.load() > seen + 100; }));
        framework_->unlinkFlowlinkDestination(l);
        ASSERT_TRUE(eventually([&] { return windows(*b, "temp", *ed).empty(); }));
        EXPECT_FALSE(copied(*ed, "ed2-press01-temp").empty());
        ASSERT_TRUE(ed->stop(true, 20)) << "round " << round;
        EXPECT_TRUE(windows(*a, "temp", *ed).empty());
        framework_->deleteFlowlink(l->id());
    }
    const uint64_t after = inserted.load();
    ASSERT_TRUE(eventually([&] { return inserted.load() > after + 100; })) << "an inserting thread is stuck";
}

}  // namespace
}  // namespace quor::core::fw
