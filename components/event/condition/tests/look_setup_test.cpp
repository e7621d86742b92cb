// What Event Data and Event Trigger set up at a look at their in-port (their source started after
// them, the order of every graph rebuilt after a core restart) against the same set-up at their
// start; a stop during a long look; and a stop before the first look at a column, which still
// judges what the column stored in that run. Both plug-ins through one table, on the real
// framework and engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "component_base_c.h"
#include "component_instance_c.h"
#include "flowlink.h"
#include "logging.h"
#include "look_setup.h"
#include "native_fixture.h"
#include "quorcomp_start_list.h"
#include "target_pattern.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using Clock = testing::LookClock;
using testing::outColumns;
using testing::secondsSince;

const BaseId ED_BASE(std::string("0d4918a2-e115-1c20-d3f3-7bf98f4a0fde"));
const BaseId ET_BASE(std::string("187de11d-7716-ff2c-f403-a2f68c3f273a"));
const BaseId FEEDER_BASE(std::string("5e0c1a2b-3d4e-4f50-8a61-0000000000e7"));

// Both components look at their in-port every 500 ms, the first look 500 ms after main begins.
constexpr int LOOK_MS = 500;

using InsertFn = bool (*)(QUOR_COMPONENT, const char*, const void*, size_t, quor_time_t);

// The test plug-in as a source of many columns: premain makes "c<i>" for i below its parameter's
// number, each declaring one value a second (the trigger's out-columns are made again for their
// sum), main waits for the stop.
bool manyColumnsPremain(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS) {
    QUOR_COLUMN_OPTIONS options{};
    options.type = column_type_low;
    options.sampling_rate = 1;
    return testing::createManyColumns(c, parameter, options);
}

// One condition, true for every positive value: Event Data copies each, Event Trigger writes a
// row for each (its event lasts a day, no ignore time).
nlohmann::json everyValue(const std::string& source, const std::string& data) {
    return {{"target", {{{"source_name", source}, {"data_name", data}}}},
            {"trigger", {{"trigger_name", "all"}, {"condition_type", "true"}, {"expression", "$VALUE > 0"}}}};
}

struct Plugin {
    const char* label;
    const BaseId* base;
    bool trigger;  // Event Trigger: three out-columns made again; Event Data: one per window
};

const Plugin PLUGINS[] = {{"event data", &ED_BASE, false}, {"event trigger", &ET_BASE, true}};

std::string parameter(const Plugin& p, const std::string& source, const std::string& data) {
    const nlohmann::json settings = {{"setting_option", "regexp"}, {"pattern_settings", {everyValue(source, data)}}};
    nlohmann::json param = {{"event_ignore_time", 0}};
    if (p.trigger) {
        param["basic_record_time"] = 1440;
        param["start_event"] = settings;
    } else {
        param["event_data"] = settings;
    }
    return param.dump();
}

class EventLookSetUp : public testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        describe(ED_BASE, EVENT_DATA_PLUGIN);
        describe(ET_BASE, EVENT_TRIGGER_PLUGIN);
        describe(FEEDER_BASE, EVENT_TEST_FEEDER);
        LogWriter::init(logs_.path(), 1, Level::INFO, 10, 5, true);
        // Rings of a minute: every run here is shorter, and 10 kHz rings of an hour are large.
        database_->setKeepTimes(60, 100000, 100000, 100000);
        hooks_->premain = manyColumnsPremain;
        hooks_->main = testing::waitForStop;
    }
    void TearDown() override {
        NativeInstance::TearDown();
        // The writer goes last: an instance thread started late may still be logging until the
        // stop above, and would write through the deleted writer.
        logger.reset();
    }
    std::string logText() const { return quor::core::testing::readFile(logs_.path() / LOG_FILE_NAME); }
    // A stopped source of n columns (the test plug-in), named name.
    std::shared_ptr<ComponentInstanceC> manySource(const std::string& id, const std::string& name, int n) {
        auto source = createNative(id);
        source->setName(name);
        source->setParameter(std::to_string(n), false);
        return source;
    }
    // An instance of p over every column of the source named sourceName, linked to source; not
    // started.
    std::shared_ptr<ComponentInstanceC> instanceOf(const std::string& id, const Plugin& p,
                                                   const std::shared_ptr<ComponentInstanceC>& source,
                                                   const std::string& sourceName, const std::string& data = ".*") {
        auto made = createNative(id, *p.base);
        made->setName(id);
        made->setParameter(parameter(p, sourceName, data), true);
        testing::linkPorts(*framework_, source, made, links_);
        return made;
    }
    static size_t windowsOn(ComponentInstanceC& source, ComponentInstanceC& of) {
        size_t n = 0;
        for (const db::Column& column : source.getOutPort(1).getColumns(TargetPattern(".*", db::DataTypeBitSet::FULL)))
            for (const std::string& name : column.windowNames())
                if (name.rfind(of.getId().text(), 0) == 0) ++n;
        return n;
    }
    // Whether the look's set-up of p over n columns is done: Event Data has an out-column per
    // column; Event Trigger has made its three row columns again for the rate of n windows, after
    // setting them (a look while the source's premain was still making its columns, on a slow
    // machine, made them again for the windows of the columns it saw).
    bool setUp(const Plugin& p, ComponentInstanceC& instance, size_t n) {
        if (!p.trigger) return outColumns(instance) >= n;
        return logText().find("[" + instance.getId().text() + "] out-columns made again for the windows' rate of " +
                              std::to_string(n) + " values a second") != std::string::npos;
    }
    // The times of every value of the engine columns made for an out-column name (one per rate it
    // was made with); for the trigger's "$event_detect", those of the detections.
    std::vector<quor_time_t> resultTimes(ComponentInstanceC& instance, const std::string& name) {
        std::vector<quor_time_t> at;
        for (const db::Column& column : database_->listColumns(instance.getOutPort(1).getColumnPrefix() + name + ":")) {
            db::ColumnValueList list;
            try {
                list = column.getValuesInTimeRange(time::QuorTime(1), time::QuorTime(INT64_MAX), false, 1 << 22);
            } catch (const QuorException&) {
                continue;  // made again before its first value and let go: it holds nothing
            }
            for (const db::ColumnValue& v : list.values)
                if (name != "$event_detect" || *static_cast<const uint8_t*>(v.data) != 0)
                    at.push_back(v.time.nanoseconds());
        }
        std::sort(at.begin(), at.end());
        return at;
    }

    quor::core::testing::TempDir logs_;
    std::vector<std::shared_ptr<Flowlink>> links_;
};

// The set-up of columns new at a look, timed from the look's tick to its end (Event Data: its
// last out-column; Event Trigger: its row columns made again for the windows' rates, after every
// window; then the tick's status, stored once the pass is committed), within three times the
// same set-up at the start (premain), both measured in this run.
// The fault: a durable commit of the dictionary per column made at the look, where premain makes
// them all in one transaction.
TEST_F(EventLookSetUp, SetUpAtALookCostsWhatItCostsAtTheStart) {
    std::vector<int> sizes{100, 1000};
    // 10,000 columns take minutes on a loaded machine: run on demand, not in CI.
    if (std::getenv("QUOR_LOOK_SETUP_10000") != nullptr) sizes.push_back(10000);
    for (const Plugin& p : PLUGINS) {
        for (int n : sizes) {
            const std::string tag = std::string(p.trigger ? "t" : "d") + std::to_string(n);
            SCOPED_TRACE(std::string(p.label) + " over " + std::to_string(n) + " columns");
            // At the start: the source runs, premain sets up every column.
            auto early = manySource("se" + tag, "early" + tag, n);
            early->ready().go();
            auto atStart = instanceOf("as" + tag, p, early, "early" + tag);
            const auto began = Clock::now();
            auto starter = atStart->ready();
            const double startSeconds = secondsSince(began);
            starter.go();
            const size_t perStart = p.trigger ? windowsOn(*early, *atStart) : outColumns(*atStart);
            ASSERT_EQ(perStart, static_cast<size_t>(n));

            // At a look: the instance runs first; its source starts between two looks, and the
            // next look sets up every column.
            auto late = manySource("sl" + tag, "late" + tag, n);
            auto atLook = instanceOf("al" + tag, p, late, "late" + tag);
            const auto tick = testing::startAheadOfSource(*atLook, *late, LOOK_MS, 50);
            const size_t statuses = testing::storedRunStatusCodes(*atLook).size();
            while (!setUp(p, *atLook, perStart) && secondsSince(tick) < 600)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            while (testing::storedRunStatusCodes(*atLook).size() <= statuses && secondsSince(tick) < 600)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const double lookSeconds = secondsSince(tick);
            EXPECT_EQ(p.trigger ? windowsOn(*late, *atLook) : outColumns(*atLook), perStart);
            // A bound far from a busy machine's noise at the small sizes (0.3 s) and from the
            // fault at every size (1,000 columns: 27 s against 1 s).
            EXPECT_LE(lookSeconds, 3 * startSeconds + 0.3) << "start " << startSeconds << " s";
            std::printf("%s %d columns: start %.3f s, look %.3f s\n", p.label, n, startSeconds, lookSeconds);
            EXPECT_TRUE(atLook->stop(true, 60));
            EXPECT_TRUE(atStart->stop(true, 60));
            EXPECT_TRUE(late->stop(true, 20));
            EXPECT_TRUE(early->stop(true, 20));
        }
    }
}

// A stop of Event Data during a long look's set-up (1,000 columns) at moments across the pass:
// answered within twice what a run started with every column set up costs to start and to stop,
// and a second; every column set up by the run's end all the same. A stop at the look's
// beginning pays the run end's set-up of every column and a stop's teardown, as much as that
// run's start and stop, each as busy as the machine is then. The fault: the stop answered when
// the pass ended, 27 s later.
TEST_F(EventLookSetUp, AStopDuringALooksSetUpIsAnswered) {
    const Plugin& p = PLUGINS[0];
    const int n = 1000;
    auto early = manySource("se", "early", n);
    early->ready().go();
    auto atStart = instanceOf("as", p, early, "early");
    const auto began = Clock::now();
    atStart->ready().go();
    const double startSeconds = secondsSince(began);
    const size_t perStart = outColumns(*atStart);
    const auto stopping = Clock::now();
    EXPECT_TRUE(atStart->stop(true, 60));
    const double runSeconds = startSeconds + secondsSince(stopping);

    for (int delayMs : {0, 50, 150, 300, 600}) {
        SCOPED_TRACE("stopped " + std::to_string(delayMs) + " ms after the look");
        const std::string tag = std::to_string(delayMs);
        auto late = manySource("sl" + tag, "late" + tag, n);
        auto atLook = instanceOf("al" + tag, p, late, "late" + tag);
        const auto tick = testing::startAheadOfSource(*atLook, *late, LOOK_MS, 50);
        std::this_thread::sleep_until(tick + std::chrono::milliseconds(delayMs));
        const auto asked = Clock::now();
        EXPECT_TRUE(atLook->stop(true, 120));
        const double answered = secondsSince(asked);
        EXPECT_LE(answered, 2 * runSeconds + 1.0) << "start and stop " << runSeconds << " s";
        std::printf("stop %d ms into the look: answered in %.3f s (start and stop %.3f s)\n", delayMs, answered,
                    runSeconds);
        EXPECT_EQ(database_->listColumns(atLook->getOutPort(1).getColumnPrefix()).size(), perStart)
            << "every listed column set up by the run's end";
        EXPECT_TRUE(late->stop(true, 20));
    }
}

// An instance stopped 2 ms to 1.2 s after its source's start (before its first look at the
// column, or after it), the source at 100 Hz, 1 kHz and 10 kHz, and started again at once: every
// value stored before the stop is copied (Event Data) or has its row (Event Trigger), once. The
// fault: a run stopped before its first look at a column judged nothing of it.
TEST_F(EventLookSetUp, AStopBeforeTheFirstLookJudgesWhatTheColumnStored) {
    // The feeder's library is opened by its first instance.
    ComponentBaseC warmUp(EVENT_TEST_FEEDER);
    const auto insert = reinterpret_cast<InsertFn>(testing::loadedSymbol(EVENT_TEST_FEEDER, "event_feeder_insert"));
    ASSERT_NE(insert, nullptr);
    int k = 0;
    for (const Plugin& p : PLUGINS) {
        for (int rate : {100, 1000, 10000}) {
            // The first look comes 350 ms after the source's start: before it, just before and
            // just after it, and after the second.
            for (int stopMs : {2, 100, 300, 400, 1200}) {
                const std::string name = "p" + std::to_string(k++);
                SCOPED_TRACE(std::string(p.label) + " at " + std::to_string(rate) + " Hz stopped " +
                             std::to_string(stopMs) + " ms after the source's start");
                auto feeder = createNative("f" + name, FEEDER_BASE);
                feeder->setName(name);
                feeder->setParameter("x:double@" + std::to_string(rate), false);
                auto instance = instanceOf("i" + name, p, feeder, name, "x");
                instance->ready().go();
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                feeder->ready().go();
                testing::PacedInserts values(rate, [&](int64_t i, quor_time_t at) {
                    const double v = 1 + static_cast<double>(i);
                    return insert(feeder->getHandle(), "x", &v, sizeof v, at);
                });
                const quor_time_t first = values.first;
                const int64_t step = values.step;
                std::this_thread::sleep_until(values.from + std::chrono::milliseconds(stopMs));
                const int64_t owed = values.inserted();
                EXPECT_TRUE(instance->stop(true, 20));
                instance->ready().go();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                values.stop();
                EXPECT_TRUE(instance->stop(true, 20));
                EXPECT_TRUE(feeder->stop(true, 20));
                const std::vector<quor_time_t> results =
                    resultTimes(*instance, p.trigger ? "$event_detect" : "ed1-" + name + "-x");
                const auto computed = std::count_if(results.begin(), results.end(),
                                                    [&](quor_time_t t) { return t < first + owed * step; });
                EXPECT_EQ(computed, owed) << "values stored before the stop judged";
                EXPECT_EQ(std::adjacent_find(results.begin(), results.end()), results.end()) << "a value judged twice";
                EXPECT_LE(results.size(), static_cast<size_t>(values.inserted()));
            }
        }
    }
    const std::string log = logText();
    EXPECT_EQ(log.find("event data insert error"), std::string::npos);
    EXPECT_EQ(log.find("event insert error"), std::string::npos);
}

// COMPONENT_DATA_MISMATCH names a condition while no listed column carries its window, and only
// then. Two conditions, on sources b and a (a listed last: the flag the clearing of the status
// asks for follows the last condition). a's source starts before the instance or 0 to 700 ms
// after it, across a look: the look that sets its window takes a's mismatch away, without
// waiting for a detection. Then, once per plug-in: b's stays through detections on a at two
// ticks; b's source starting takes it away, b's flowlink removed brings it back. The faults: a's
// mismatch kept until a second detection; b's dropped by the clearing at that detection.
TEST_F(EventLookSetUp, ADataMismatchIsNamedWhileItHolds) {
    ComponentBaseC warmUp(EVENT_TEST_FEEDER);
    const auto insert = reinterpret_cast<InsertFn>(testing::loadedSymbol(EVENT_TEST_FEEDER, "event_feeder_insert"));
    ASSERT_NE(insert, nullptr);
    constexpr int MISMATCH = 4;
    auto named = [](ComponentInstanceC& instance, const std::string& source) {
        for (const QuorError& e : testing::lastStoredStatus(instance).errors)
            if (e.index == MISMATCH && !e.parameters.empty() && e.parameters[0].text == source) return true;
        return false;
    };
    // A status stored by a tick begun after this call: the second from now (a window set by a
    // look is seen before that look stores its status: the first then).
    auto afterATick = [](ComponentInstanceC& instance, size_t statuses = 2) {
        const size_t before = testing::storedRunStatusCodes(instance).size();
        return testing::eventually(
            [&] { return testing::storedRunStatusCodes(instance).size() >= before + statuses; });
    };
    const std::vector<int> moments{-1, 0, 200, 400, 700};
    int k = 0;
    for (const Plugin& p : PLUGINS) {
        for (int startMs : moments) {
            const std::string tag = std::to_string(k++);
            const std::string a = "ma" + tag, b = "mb" + tag;
            SCOPED_TRACE(std::string(p.label) + ", a's source started " +
                         (startMs < 0 ? std::string("first") : std::to_string(startMs) + " ms after it"));
            const nlohmann::json settings = {{"setting_option", "regexp"},
                                             {"pattern_settings", {everyValue(b, "x"), everyValue(a, "x")}}};
            nlohmann::json param = {{"event_ignore_time", 0}};
            if (p.trigger) {
                param["basic_record_time"] = 1440;
                param["start_event"] = settings;
            } else {
                param["event_data"] = settings;
            }
            auto fa = createNative("f" + a, FEEDER_BASE);
            fa->setName(a);
            fa->setParameter("x:double", false);
            auto fb = createNative("f" + b, FEEDER_BASE);
            fb->setName(b);
            fb->setParameter("x:double", false);
            auto instance = createNative("i" + tag, *p.base);
            instance->setName("i" + tag);
            instance->setParameter(param.dump(), true);
            testing::linkPorts(*framework_, fa, instance, links_);
            auto linkB = framework_->createFlowlink();
            framework_->linkFlowlinkSource(linkB, fb, 1);
            framework_->linkFlowlinkDestination(linkB, instance, 1);

            if (startMs < 0) fa->ready().go();
            instance->ready().go();
            if (startMs >= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(startMs));
                fa->ready().go();
            }
            ASSERT_TRUE(testing::eventually([&] { return windowsOn(*fa, *instance) == 1; }));
            ASSERT_TRUE(afterATick(*instance, 1));
            EXPECT_FALSE(named(*instance, a)) << "a's column came";
            EXPECT_TRUE(named(*instance, b));

            if (startMs == moments.back()) {
                // Stamped past the in-port's delay (3 s): the trigger judges and writes them at once.
                for (int i = 1; i <= 2; ++i) {
                    const double v = i;
                    ASSERT_TRUE(insert(fa->getHandle(), "x", &v, sizeof v, quor_timestamp() - 5'000'000'000ULL));
                    ASSERT_TRUE(afterATick(*instance));
                    EXPECT_TRUE(named(*instance, b)) << "after detection " << i;
                }
                EXPECT_EQ(resultTimes(*instance, p.trigger ? "$event_detect" : "ed2-" + a + "-x").size(), 2u);

                fb->ready().go();
                ASSERT_TRUE(testing::eventually([&] { return windowsOn(*fb, *instance) == 1; }));
                ASSERT_TRUE(afterATick(*instance, 1));
                EXPECT_FALSE(named(*instance, a));
                EXPECT_FALSE(named(*instance, b)) << "b's column came";

                framework_->unlinkFlowlinkDestination(linkB);
                ASSERT_TRUE(testing::eventually([&] { return windowsOn(*fb, *instance) == 0; }));
                ASSERT_TRUE(afterATick(*instance));
                EXPECT_TRUE(named(*instance, b)) << "b's column left";
                EXPECT_FALSE(named(*instance, a));
                EXPECT_TRUE(fb->stop(true, 20));
            }
            EXPECT_TRUE(instance->stop(true, 20));
            EXPECT_TRUE(fa->stop(true, 20));
        }
    }
}

// A source of 1,000 columns started just after a look and stopped at once: its columns arrive and
// leave between two looks (or, on a slow machine, are listed at one and leave before the next).
// The look that hands them names them as a start's list is: the first 16, then one count (the
// fault: a line for each column).
TEST_F(EventLookSetUp, ColumnsThatArriveAndLeaveBetweenTwoLooksAreNamedAsAList) {
    auto occurrences = [](const std::string& text, const std::string& what) {
        size_t found = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
        return found;
    };
    const int n = 1000;
    for (const Plugin& p : PLUGINS) {
        SCOPED_TRACE(p.label);
        const std::string tag = p.trigger ? "t" : "d";
        const size_t closing = occurrences(logText(), "more columns that arrived and left between two looks");
        auto source = manySource("sb" + tag, "between" + tag, n);
        auto instance = instanceOf("ib" + tag, p, source, "between" + tag);
        const auto tick = testing::startAheadOfSource(*instance, *source, LOOK_MS, 50);
        ASSERT_TRUE(source->stop(true, 60));
        std::this_thread::sleep_until(tick + std::chrono::milliseconds(3 * LOOK_MS));
        EXPECT_TRUE(instance->stop(true, 60));
        const std::string text = logText();
        const size_t arrived = occurrences(text, "column between" + tag + ":");
        std::printf("%s: %zu lines of columns that arrived and left\n", p.label, arrived);
        EXPECT_LE(arrived, static_cast<size_t>(quorcomp::START_LIST_AT_INFO));
        if (arrived > 0) {
            EXPECT_EQ(occurrences(text, "more columns that arrived and left between two looks"), closing + 1);
        }
    }
}

}  // namespace
}  // namespace quor::core::fw
