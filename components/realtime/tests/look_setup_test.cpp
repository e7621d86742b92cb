// The set-up an analysis instance does at a look at its in-port (its source started after it, the
// order of every graph rebuilt after a core restart) against the same set-up at its start; a stop
// during a long look; and a stop before the first look at a column, which still computes what the
// column stored in that run. The moving average, basic statistics and FFT plug-ins on the real
// framework and engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "basic_statistics_fixture.h"
#include "look_setup.h"
#include "quorcomp_start_list.h"
#include "target_pattern.h"

namespace quor::core::fw {
namespace {

using Clock = testing::LookClock;
using testing::outColumns;
using testing::secondsSince;

inline const BaseId LOOK_MA_BASE(std::string("dbb76b38-7d59-4c16-ab43-4e63185673c6"));
inline const BaseId LOOK_FFT_BASE(std::string("9b38ac82-0dc6-4070-87aa-a1694785707f"));

// The analyses look at their in-port every second, the first look a second after main begins.
constexpr int LOOK_MS = 1000;

// The test plug-in as a source of many columns: premain makes "c<i>" for i below its parameter's
// number, each of a fixed 100 Hz (the FFT takes no other), main waits for the stop.
bool manyColumnsPremain(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS) {
    QUOR_COLUMN_OPTIONS options{};
    options.type = column_type_middle;
    options.sampling_rate = 100;
    return testing::createManyColumns(c, parameter, options);
}

struct Analysis {
    const char* label;
    int kind;  // 0 moving average, 1 basic statistics, 2 FFT
    const char* settings;
};

const Analysis ANALYSES[] = {
    {"moving average", 0, R"("moving_average":{"period_1":1,"analysis":{"sma":true,"wma":false,"ema":false}})"},
    {"basic statistics", 1,
     R"("basic_stats":{"window_width":1,"analysis_unit":"count","statistics":{"mean":true}})"},
    {"fft", 2, R"("fft":{"count":256,"window_function":"hanning","overlap":0})"},
};

class LookSetUpTest : public BasicStatisticsTest {
protected:
    LookSetUpTest() { logLevel_ = Level::INFO; }
    void SetUp() override {
        BasicStatisticsTest::SetUp();
        describe(LOOK_MA_BASE, MOVING_AVERAGE_PLUGIN);
        describe(LOOK_FFT_BASE, FFT_PLUGIN);
        hooks_->premain = manyColumnsPremain;
        hooks_->main = testing::waitForStop;
    }
    void use(const Analysis& a) { analysisBase_ = a.kind == 0 ? LOOK_MA_BASE : a.kind == 1 ? BS_BASE : LOOK_FFT_BASE; }
    static std::string parameter(const Analysis& a, const std::string& source) {
        return R"({"setting_option":"regexp","pattern_settings":[{"target":[{"source_name":")" + source +
               R"(","data_name":".*"}],)" + a.settings + "}]}";
    }
    // A stopped source of columns columns, named name.
    std::shared_ptr<ComponentInstanceC> manySource(const std::string& id, const std::string& name) {
        auto source = createNative(id);
        source->setName(name);
        return source;
    }
    // An analysis instance linked to source alone; not started.
    std::shared_ptr<ComponentInstanceC> analysisOf(const std::string& id, const Analysis& a,
                                                   const std::shared_ptr<ComponentInstanceC>& source,
                                                   const std::string& sourceName) {
        use(a);
        auto made = createNative(id, analysisBase_);
        made->setName(id);
        made->setParameter(parameter(a, sourceName), true);
        testing::linkPorts(*framework_, source, made, links_);
        return made;
    }
    std::vector<quor_time_t> resultTimes(const std::string& id, const std::string& name) {
        db::Column out = outColumn(id, name);
        if (out == db::Column(nullptr)) return {};
        db::ColumnValueList list = out.getValuesInTimeRange(time::QuorTime(1), time::QuorTime(INT64_MAX), false, 1 << 22);
        std::vector<quor_time_t> at;
        for (const db::ColumnValue& v : list.values) at.push_back(v.time.nanoseconds());
        return at;
    }
};

// The set-up of columns new at a look, timed from the look's tick to its last out-column, within
// three times the same set-up at the start (premain), both measured in this run. The fault: a
// durable commit per column at the look, a hundred times premain's one transaction.
TEST_F(LookSetUpTest, SetUpAtALookCostsWhatItCostsAtTheStart) {
    std::vector<int> sizes{100, 1000};
    // 10,000 columns take minutes on a loaded machine: run on demand, not in CI.
    if (std::getenv("QUOR_LOOK_SETUP_10000") != nullptr) sizes.push_back(10000);
    for (const Analysis& a : ANALYSES) {
        for (int n : sizes) {
            const std::string tag = std::to_string(a.kind) + "n" + std::to_string(n);
            SCOPED_TRACE(std::string(a.label) + " over " + std::to_string(n) + " columns");
            // At the start: the source runs, the analysis's premain sets up every column.
            auto early = manySource("se" + tag, "early" + tag);
            early->setParameter(std::to_string(n), false);
            early->ready().go();
            auto atStart = analysisOf("as" + tag, a, early, "early" + tag);
            const auto began = Clock::now();
            auto starter = atStart->ready();
            const double startSeconds = secondsSince(began);
            starter.go();
            const size_t perStart = outColumns(*atStart);
            ASSERT_GE(perStart, static_cast<size_t>(n));

            // At a look: the analysis runs first; its source starts just after a look, its
            // premain done long before the next, which sets up every column.
            auto late = manySource("sl" + tag, "late" + tag);
            late->setParameter(std::to_string(n), false);
            auto atLook = analysisOf("al" + tag, a, late, "late" + tag);
            const auto tick = testing::startAheadOfSource(*atLook, *late, LOOK_MS, 100);
            while (outColumns(*atLook) < perStart && secondsSince(tick) < 600)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const double lookSeconds = secondsSince(tick);
            EXPECT_EQ(outColumns(*atLook), perStart);
            // A bound far from a busy machine's noise at the small sizes (0.3 s) and from the
            // fault at every size (2,000 columns: 128 s against 1 s).
            EXPECT_LE(lookSeconds, 3 * startSeconds + 0.3) << "start " << startSeconds << " s";
            std::printf("%s %d columns: start %.3f s, look %.3f s\n", a.label, n, startSeconds, lookSeconds);
            EXPECT_TRUE(atLook->stop(true, 60));
            EXPECT_TRUE(atStart->stop(true, 60));
            EXPECT_TRUE(late->stop(true, 20));
            EXPECT_TRUE(early->stop(true, 20));
        }
    }
}

// A stop during a long look's set-up at moments across the pass (the moving average over 2,000
// columns, basic statistics over 500): answered within twice what a run started with every column
// set up costs to start and to stop, and a second; every column set up by the run's end all the
// same (its windows computed what the column stored). A stop at the look's beginning pays the
// run end's set-up of every column and a stop's teardown, as much as that run's start and stop:
// under the debug sanitizer on a machine busy on every core a start took 3.6 s and such stops
// 4.4-5.7 s. The fault: the stop answered when the pass ended (basic statistics over 500
// columns: 25-67 s; the moving average over 2,000: 128 s).
TEST_F(LookSetUpTest, AStopDuringALooksSetUpIsAnswered) {
    const struct {
        const Analysis& analysis;
        int n;
    }
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer shadows each column's memory in mappings of their own, which do not
    // merge as the column's do: over 2,000 columns (or 1,000) six times, the process passed the
    // kernel's 65,530 mappings (its own: under 200) and the sanitizer stopped, unable to unmap.
    cases[] = {{ANALYSES[0], 500}, {ANALYSES[1], 250}};
#else
    cases[] = {{ANALYSES[0], 2000}, {ANALYSES[1], 500}};
#endif
    for (const auto& c : cases) {
        const Analysis& a = c.analysis;
        const int n = c.n;
        SCOPED_TRACE(std::string(a.label) + " over " + std::to_string(n) + " columns");
        const std::string kind = std::to_string(a.kind);
        auto early = manySource("se" + kind, "early" + kind);
        early->setParameter(std::to_string(n), false);
        early->ready().go();
        auto atStart = analysisOf("as" + kind, a, early, "early" + kind);
        const auto began = Clock::now();
        atStart->ready().go();
        const double startSeconds = secondsSince(began);
        const size_t perStart = outColumns(*atStart);
        const auto stopping = Clock::now();
        EXPECT_TRUE(atStart->stop(true, 60));
        const double runSeconds = startSeconds + secondsSince(stopping);

        for (int delayMs : {0, 50, 150, 300, 600}) {
            SCOPED_TRACE("stopped " + std::to_string(delayMs) + " ms after the look");
            const std::string tag = kind + "d" + std::to_string(delayMs);
            auto late = manySource("sl" + tag, "late" + tag);
            late->setParameter(std::to_string(n), false);
            auto atLook = analysisOf("al" + tag, a, late, "late" + tag);
            const auto tick = testing::startAheadOfSource(*atLook, *late, LOOK_MS, 100);
            std::this_thread::sleep_until(tick + std::chrono::milliseconds(delayMs));
            const auto asked = Clock::now();
            EXPECT_TRUE(atLook->stop(true, 120));
            const double answered = secondsSince(asked);
            EXPECT_LE(answered, 2 * runSeconds + 1.0) << "start and stop " << runSeconds << " s";
            std::printf("%s: stop %d ms into the look: answered in %.3f s (start and stop %.3f s)\n", a.label,
                        delayMs, answered, runSeconds);
            EXPECT_EQ(outColumns(*atLook), 0u);  // cleared with the run
            EXPECT_EQ(outColumnCount("al" + tag), perStart) << "every listed column set up by the run's end";
            EXPECT_TRUE(late->stop(true, 20));
        }
    }
}

// The longest the database's maintenance lock was held while a probe asked for it every 20 ms:
// the wait of each probe, from the start until stopped.
class MaintenanceProbe {
public:
    explicit MaintenanceProbe(db::Corvanta& database)
        : thread_([this, &database] {
              while (!done_.load()) {
                  const auto asked = Clock::now();
                  { auto held = database.lockMaintenance(); }
                  const double waited = secondsSince(asked);
                  if (waited > longest_.load()) longest_.store(waited);
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~MaintenanceProbe() { stop(); }
    double stop() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
        return longest_.load();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<double> longest_{0};
    std::thread thread_;
};

// An analysis whose source stopped, every column gone from its in-port, stopped at once (its run's
// end lets every window go) or a look later (the look lets them go); and one stopped half way
// through its start's set-up, its source running. The stop, asked without waiting and then waited
// for as the core's shutdown does, is answered within three times the start over the same columns
// measured in this run, and half a second (far from a busy machine's noise at the small widths and
// from the fault: 20,000 columns, a start of 2.4 s, an end past 30 s, every window's out-column
// names swept once per window). The windows let go are named as a start's list is (the first 16,
// then one count; a list for each pass that lets some go), not one line each (the fault: 20,000
// lines), and the maintenance lock is waited for less than a second meanwhile (the fault: the
// end's pass held it while it let every window go). Over 20,000 columns a start takes 2-6 s, the
// test 30 s in all.
TEST_F(LookSetUpTest, ARunsEndCostsWhatItsStartCosts) {
    struct Width {
        const Analysis& analysis;
        int n;
    };
#if defined(__SANITIZE_THREAD__) || (defined(__SANITIZE_ADDRESS__) && !defined(NDEBUG))
    // The thread sanitizer's mappings of each column's shadow (see the test above); unoptimised
    // under the address sanitizer, 20,000 columns took a start of 51 s and the test past its 300 s.
    const std::vector<Width> widths{{ANALYSES[0], 100}, {ANALYSES[1], 100}, {ANALYSES[2], 100}, {ANALYSES[0], 500}};
#else
    const std::vector<Width> widths{
        {ANALYSES[0], 100}, {ANALYSES[1], 100}, {ANALYSES[2], 100}, {ANALYSES[0], 2000}, {ANALYSES[0], 20000}};
#endif
    for (const Width& w : widths) {
        const Analysis& a = w.analysis;
        double widthStart = 0;
        for (int lookMs : {0, LOOK_MS + 200}) {
            const std::string tag = std::to_string(a.kind) + "n" + std::to_string(w.n) + "l" + std::to_string(lookMs);
            SCOPED_TRACE(std::string(a.label) + " over " + std::to_string(w.n) + " columns, stopped " +
                         std::to_string(lookMs) + " ms after its source");
            auto source = manySource("se" + tag, "end" + tag);
            source->setParameter(std::to_string(w.n), false);
            source->ready().go();
            auto analysis = analysisOf("ae" + tag, a, source, "end" + tag);
            const auto began = Clock::now();
            auto starter = analysis->ready();
            const double startSeconds = secondsSince(began);
            widthStart = std::max(widthStart, startSeconds);
            starter.go();
            ASSERT_GE(outColumns(*analysis), static_cast<size_t>(w.n));

            ASSERT_TRUE(source->stop(true, 60));
            const size_t closingLines = occurrences(log(), "more windows let go");
            MaintenanceProbe probe(*database_);
            std::this_thread::sleep_for(std::chrono::milliseconds(lookMs));
            const auto asked = Clock::now();
            analysis->stop(false, 0);
            EXPECT_TRUE(analysis->stop(true, 120));
            const double answered = secondsSince(asked);
            const double held = probe.stop();
            EXPECT_LE(answered, 3 * startSeconds + 0.5) << "start " << startSeconds << " s";
            EXPECT_LT(held, 1.0) << "the maintenance lock waited for";
            std::printf(
                "%s over %d columns, stopped %d ms after its source: start %.3f s, stop %.3f s, "
                "maintenance lock waited for %.3f s at most\n",
                a.label, w.n, lookMs, startSeconds, answered, held);
            // A look may find part of the columns gone and the next look or the run's end the
            // rest: two lists at most.
            const std::string text = log();
            EXPECT_LE(occurrences(text, "window end" + tag + "-"),
                      static_cast<size_t>(2 * quorcomp::START_LIST_AT_INFO))
                << "lines naming a window";
            const size_t closing = occurrences(text, "more windows let go") - closingLines;
            if (w.n > 2 * quorcomp::START_LIST_AT_INFO) {
                EXPECT_GE(closing, 1u);
            }
            EXPECT_LE(closing, 2u);
        }
        // Stopped half way through its start's set-up, the source running: the set-up goes on to
        // its end (what it set, the run's end finds set), the start is not carried out.
        const std::string tag = std::to_string(a.kind) + "n" + std::to_string(w.n) + "s";
        SCOPED_TRACE(std::string(a.label) + " over " + std::to_string(w.n) + " columns, stopped during its start");
        auto source = manySource("se" + tag, "end" + tag);
        source->setParameter(std::to_string(w.n), false);
        source->ready().go();
        auto analysis = analysisOf("ae" + tag, a, source, "end" + tag);
        std::thread starting([&analysis] {
            try {
                analysis->ready().go();
            } catch (const std::exception&) {
                // refused: the stop came during premain
            }
        });
        std::this_thread::sleep_for(std::chrono::duration<double>(widthStart / 2));
        const auto asked = Clock::now();
        analysis->stop(false, 0);
        EXPECT_TRUE(analysis->stop(true, 120));
        const double answered = secondsSince(asked);
        starting.join();
        EXPECT_LE(answered, 3 * widthStart + 0.5) << "start " << widthStart << " s";
        std::printf("%s over %d columns, stopped during its start: stop %.3f s (start %.3f s)\n", a.label, w.n,
                    answered, widthStart);
        EXPECT_TRUE(source->stop(true, 60));
    }
}

// A source of 2,000 columns started just after a look and stopped at once: its columns arrive and
// leave between two looks (or, on a slow machine, are listed at one and leave before the next).
// The look that hands them (their windows set, computing what they stored, and let go at once)
// names them as a start's list is: the first 16, then one count (the fault: a line for each
// column, twice). Under the thread sanitizer a look often catches the source's premain half way.
TEST_F(LookSetUpTest, ColumnsThatArriveAndLeaveBetweenTwoLooksAreNamedAsAList) {
    const int n = 2000;
    auto source = manySource("sb", "between");
    source->setParameter(std::to_string(n), false);
    auto analysis = analysisOf("ab", ANALYSES[0], source, "between");
    const auto tick = testing::startAheadOfSource(*analysis, *source, LOOK_MS, 100);
    ASSERT_TRUE(source->stop(true, 60));
    std::this_thread::sleep_until(tick + std::chrono::milliseconds(2 * LOOK_MS + 500));
    EXPECT_TRUE(analysis->stop(true, 60));
    const std::string text = log();
    const size_t arrived = occurrences(text, "column between:");
    const size_t letGo = occurrences(text, "window between-");
    std::printf("%zu lines of columns that arrived and left, %zu of windows let go\n", arrived, letGo);
    EXPECT_GT(arrived + letGo, 0u) << "the columns were handed";
    // A look lets windows go in two lists at most: those of columns listed at an earlier look,
    // then those it set on the columns that arrived and left.
    EXPECT_LE(arrived, static_cast<size_t>(quorcomp::START_LIST_AT_INFO));
    EXPECT_LE(letGo, static_cast<size_t>(2 * quorcomp::START_LIST_AT_INFO));
    EXPECT_LE(occurrences(text, "more columns that arrived and left between two looks"), 1u);
    EXPECT_LE(occurrences(text, "more windows let go"), 2u);
}

// An analysis stopped 0 to 1.2 s after its source's start (before its first look at the column,
// or after it), the source at 100 Hz, 1 kHz and 10 kHz, and started again at once: every value
// stored before the stop has its result, and none has two.
TEST_F(LookSetUpTest, AStopBeforeTheFirstLookComputesWhatTheColumnStored) {
    for (const Analysis& a : ANALYSES) {
        for (int rate : {100, 1000, 10000}) {
            for (int stopMs : {2, 100, 400, 800, 1030, 1200}) {
                const std::string name = "k" + std::to_string(a.kind) + "r" + std::to_string(rate) + "s" +
                                         std::to_string(stopMs);
                SCOPED_TRACE(std::string(a.label) + " " + name);
                *static_cast<int*>(testing::loadedSymbol(QUOR_TEST_COLUMN_SOURCE, "column_source_count")) = 0;
                auto src = startSource(name + ":double:0:" + std::to_string(rate), "src" + name, "p" + name);
                use(a);
                auto analysis = createNative("an" + name, analysisBase_);
                analysis->setName("an" + name);
                analysis->setParameter(parameter(a, "p" + name), true);
                testing::linkPorts(*framework_, src, analysis, links_);
                ASSERT_TRUE(src->stop(true, 20));
                analysis->ready().go();
                // Its first look comes a second after its start: the source starts just after it.
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                *static_cast<int*>(testing::loadedSymbol(QUOR_TEST_COLUMN_SOURCE, "column_source_count")) = 0;
                src->ready().go();
                const QUOR_OUTCOLUMN out = sourceColumn(0);
                testing::PacedInserts feeder(rate, [out](int64_t i, quor_time_t at) {
                    const double v = std::sin(0.3 * static_cast<double>(i));
                    return quor_outcolumn_insert_ts(out, &v, at);
                });
                const quor_time_t first = feeder.first;
                const int64_t step = feeder.step;
                std::this_thread::sleep_until(feeder.from + std::chrono::milliseconds(stopMs));
                const int64_t owed = feeder.inserted();
                EXPECT_TRUE(analysis->stop(true, 20));
                analysis->ready().go();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                feeder.stop();
                EXPECT_TRUE(analysis->stop(true, 20));
                EXPECT_TRUE(src->stop(true, 20));
                const std::string result = a.kind == 0 ? "sma1" : a.kind == 1 ? "mean" : "fft-freq1";
                const std::vector<quor_time_t> results = resultTimes("an" + name, "rt1-p" + name + "-" + name + "-" + result);
                if (a.kind == 2) {
                    // A spectrum for every whole block of 256 values stored before the stop.
                    const auto upTo = std::count_if(results.begin(), results.end(), [&](quor_time_t t) {
                        return t < first + owed * step;
                    });
                    EXPECT_GE(upTo, owed / 256) << owed << " values owed";
                    continue;
                }
                const auto computed = std::count_if(results.begin(), results.end(), [&](quor_time_t t) {
                    return t < first + owed * step;
                });
                EXPECT_EQ(computed, owed) << "values stored before the stop with a result";
                EXPECT_LE(results.size(), static_cast<size_t>(feeder.inserted()));
            }
        }
    }
    EXPECT_EQ(log().find("statistic insert error"), std::string::npos);
}

// COMPONENT_DATA_MISMATCH names a setting while no listed column carries its window, and only
// then. Two settings, on sources b and a (a listed last: the flag the clearing of the status asks
// for follows the last setting). a's source starts before the moving average or 0 to 1.6 s after
// it, across its looks (the other two analyses at one moment: the manager the three share does
// the work): the look that sets a's windows takes a's mismatch away, without waiting for results.
// Then, for the moving average: b's stays through three looks with results; b's source starting
// takes it away, b's flowlink removed brings it back. The faults: a's mismatch kept until the
// second look with results; b's dropped by the clearing at that look.
TEST_F(LookSetUpTest, ADataMismatchIsNamedWhileItHolds) {
    constexpr int MISMATCH = 4;
    auto named = [](ComponentInstanceC& instance, const std::string& source) {
        for (const QuorError& e : testing::lastStoredStatus(instance).errors)
            if (e.index == MISMATCH && !e.parameters.empty() && e.parameters[0].text == source) return true;
        return false;
    };
    // A status stored by a look begun after this call: the second from now (windows set by a
    // look are seen before that look stores its status: the first then).
    auto afterALook = [](ComponentInstanceC& instance, size_t statuses = 2) {
        const size_t before = testing::storedRunStatusCodes(instance).size();
        return testing::eventually(
            [&] { return testing::storedRunStatusCodes(instance).size() >= before + statuses; });
    };
    auto windowsOn = [&](const std::string& sourceId, const std::string& analysisId) {
        size_t n = 0;
        for (const db::Column& column : database_->listColumns(sourceId + "/1/"))
            for (const std::string& name : column.windowNames())
                if (name.rfind(analysisId, 0) == 0) ++n;
        return n;
    };
    const std::vector<int> moments{-1, 0, 600, 1600};
    int k = 0;
    for (const Analysis& an : ANALYSES) {
        for (int startMs : moments) {
            if (an.kind != 0 && startMs != 600) continue;
            const std::string tag = std::to_string(k++);
            const std::string a = "ma" + tag, b = "mb" + tag, id = "an" + tag;
            SCOPED_TRACE(std::string(an.label) + ", a's source started " +
                         (startMs < 0 ? std::string("first") : std::to_string(startMs) + " ms after it"));
            auto setting = [&](const std::string& source) {
                return R"({"target":[{"source_name":")" + source + R"(","data_name":".*"}],)" + an.settings + "}";
            };
            use(an);
            auto analysis = createNative(id, analysisBase_);
            analysis->setName(id);
            analysis->setParameter(R"({"setting_option":"regexp","pattern_settings":[)" + setting(b) + "," +
                                       setting(a) + "]}",
                                   true);
            auto fa = createNative("s" + a, SOURCE_BASE);
            fa->setName(a);
            fa->setParameter("x:double:0:100", false);
            auto fb = createNative("s" + b, SOURCE_BASE);
            fb->setName(b);
            fb->setParameter("x:double:0:100", false);
            testing::linkPorts(*framework_, fa, analysis, links_);
            auto linkB = framework_->createFlowlink();
            framework_->linkFlowlinkSource(linkB, fb, 1);
            framework_->linkFlowlinkDestination(linkB, analysis, 1);

            *static_cast<int*>(testing::loadedSymbol(QUOR_TEST_COLUMN_SOURCE, "column_source_count")) = 0;
            if (startMs < 0) fa->ready().go();
            analysis->ready().go();
            if (startMs >= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(startMs));
                fa->ready().go();
            }
            ASSERT_TRUE(testing::eventually([&] { return windowsOn("s" + a, id) == 1; }));
            ASSERT_TRUE(afterALook(*analysis, 1));
            EXPECT_FALSE(named(*analysis, a)) << "a's column came";
            EXPECT_TRUE(named(*analysis, b));

            if (an.kind == 0 && startMs == moments.back()) {
                const QUOR_OUTCOLUMN x = sourceColumn(0);
                quor_time_t at = quor_timestamp() - 60 * 1000000000LL;
                for (int look = 1; look <= 3; ++look) {
                    for (int i = 0; i < 300; ++i, at += 10 * MS) {
                        const double v = i;
                        ASSERT_TRUE(quor_outcolumn_insert_ts(x, &v, at));
                    }
                    ASSERT_TRUE(afterALook(*analysis));
                    EXPECT_TRUE(named(*analysis, b)) << "after look " << look << " with results";
                }
                EXPECT_FALSE(resultTimes(id, "rt2-" + a + "-x-sma1").empty());

                fb->ready().go();
                ASSERT_TRUE(testing::eventually([&] { return windowsOn("s" + b, id) == 1; }));
                ASSERT_TRUE(afterALook(*analysis, 1));
                EXPECT_FALSE(named(*analysis, a));
                EXPECT_FALSE(named(*analysis, b)) << "b's column came";

                framework_->unlinkFlowlinkDestination(linkB);
                ASSERT_TRUE(testing::eventually([&] { return windowsOn("s" + b, id) == 0; }));
                ASSERT_TRUE(afterALook(*analysis));
                EXPECT_TRUE(named(*analysis, b)) << "b's column left";
                EXPECT_FALSE(named(*analysis, a));
                EXPECT_TRUE(fb->stop(true, 20));
            }
            EXPECT_TRUE(analysis->stop(true, 20));
            EXPECT_TRUE(fa->stop(true, 20));
        }
    }
}

// UNAVAILABLE_DATA_TYPE names a matched column of a type the setting cannot watch (a text) once
// while it is listed, whatever the looks set up meanwhile, and not after it left. The columns
// change three times (a source linked each time): the fault added the entry again at each
// change and kept it after the column's flowlink was removed.
TEST_F(LookSetUpTest, AColumnOfAnUnusableTypeIsNamedOnceWhileItIsListed) {
    constexpr int UNUSABLE = 8;
    auto entries = [](ComponentInstanceC& instance) {
        std::size_t n = 0;
        for (const QuorError& e : testing::lastStoredStatus(instance).errors)
            if (e.index == UNUSABLE && e.parameters.size() >= 2 && e.parameters[0].text == "mixed" &&
                e.parameters[1].text == "s")
                ++n;
        return n;
    };
    auto afterALook = [](ComponentInstanceC& instance) {
        const size_t before = testing::storedRunStatusCodes(instance).size();
        return testing::eventually([&] { return testing::storedRunStatusCodes(instance).size() >= before + 2; });
    };
    use(ANALYSES[0]);
    auto analysis = createNative("anu", analysisBase_);
    analysis->setName("anu");
    analysis->setParameter(parameter(ANALYSES[0], "mixed"), true);
    auto mixed = createNative("smixed", SOURCE_BASE);
    mixed->setName("mixed");
    mixed->setParameter("x:double:0:100,s:string", false);
    auto link = framework_->createFlowlink();
    framework_->linkFlowlinkSource(link, mixed, 1);
    framework_->linkFlowlinkDestination(link, analysis, 1);
    mixed->ready().go();
    analysis->ready().go();
    ASSERT_TRUE(afterALook(*analysis));
    EXPECT_EQ(entries(*analysis), 1u);
    std::vector<std::shared_ptr<ComponentInstanceC>> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(createNative("sother" + std::to_string(i), SOURCE_BASE));
        others.back()->setName("other" + std::to_string(i));
        others.back()->setParameter("y:double:0:100", false);
        testing::linkPorts(*framework_, others.back(), analysis, links_);
        others.back()->ready().go();
        ASSERT_TRUE(afterALook(*analysis));
        EXPECT_EQ(entries(*analysis), 1u) << "after " << i + 1 << " changes of the columns";
    }
    framework_->unlinkFlowlinkDestination(link);
    ASSERT_TRUE(afterALook(*analysis));
    EXPECT_EQ(entries(*analysis), 0u) << "its column left";
    EXPECT_TRUE(analysis->stop(true, 20));
    for (auto& other : others) EXPECT_TRUE(other->stop(true, 20));
    EXPECT_TRUE(mixed->stop(true, 20));
}

}  // namespace
}  // namespace quor::core::fw
