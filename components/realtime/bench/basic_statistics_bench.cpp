// Inserts per second into a source column watched by the basic statistics component (all 35
// statistics, windows of 100 samples) beside the same inserts into a column carrying the same
// engine window with an empty callback: the engine's own work is the limit, the difference is
// what the component adds per result (35 values picked and inserted under its mutex). Target:
// ratio (component / empty callback time) at most 1.5. Best of alternating rounds.
//
// The same for the moving average component (periods 10, 20, 50, every kind: a result and 12
// out-column inserts at every sample) against its engine window with an empty callback, and
// against plain inserts into a column carrying no window at all.
//
//   basic_statistics_bench [--tiny]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>

#include "../../../core/foundation/tests/test_dir.h"
#include "component_framework.h"
#include "component_instance_c.h"
#include "database.h"
#include "database_corvanta.h"

namespace {

using namespace quor::core;
using Clock = std::chrono::steady_clock;

// The same text as the first field of the basic statistics plug-in's definition record; describe
// ties it to the library path below.
const fw::BaseId BS_BASE(std::string("31c0734d-57e3-47c6-852a-0dda0fbb3847"));
const fw::BaseId MA_BASE(std::string("dbb76b38-7d59-4c16-ab43-4e63185673c6"));
const fw::BaseId SOURCE_BASE(std::string("5e0c1a2b-3d4e-4f50-8a61-0000000000a1"));
// The component's side of the comparison asks for the same window in JSON, all 35 statistics over
// 100 samples. Change one and the other must follow, or the ratio compares different engine work.
const char* const OPTIONS = "WIN_STAT=true|ex1|ex2|ci;WIN_COUNT=100;";
// Matches the moving average parameters below: periods 10, 20 and 50, with sma, wma, ema and teq.
const char* const MA_OPTIONS = "WIN_STAT=sma;STAT_MA_EX=wma|ema|teq;STAT_MA_PERIOD=10,20,50;STAT_EMA_ALPHA=0.000,0.000,0.000;";

// Has the engine's callback signature and ignores its arguments, so a window carrying it costs the
// engine's computing and the call itself, nothing more.
int empty_callback(int, const uint64_t*, int32_t, const void*, int32_t, const struct sdstat*, int32_t, void*, int32_t,
                   const void*) {
    return 0;
}

// Registers a plug-in library under its base id. It has to run before createComponentInstance is
// asked for that id.
void describe(fw::ComponentFramework& framework, const fw::BaseId& base, const char* path) {
    auto info = std::make_unique<fw::ComponentInfo>();
    info->id = base;
    info->type = fw::CompType::Native;
    info->target = path;
    framework.addComponentInfo(std::move(info));
}

// Returns the seconds taken by count inserts. The timestamp is read and written back through t, so
// the next round on the same column carries on with later times instead of repeating old ones.
double insert_run(QUOR_OUTCOLUMN column, long count, quor_time_t* t) {
    auto begin = Clock::now();
    for (long i = 0; i < count; ++i) {
        // A sawtooth from 0 to 488 in steps of 0.5 that starts again at 0 in each run, so the
        // columns being compared receive identical values.
        double v = static_cast<double>(i % 977) * 0.5;
        *t += 1000;
        // A refused insert ends the process with status 1, because a time measured over missing
        // inserts would mean nothing.
        if (!quor_outcolumn_insert_ts(column, &v, *t)) {
            std::fprintf(stderr, "insert refused\n");
            std::exit(1);
        }
    }
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    const long count = tiny ? 2000 : 500000;
    const int rounds = tiny ? 1 : 5;

    testing::TempDir tmp;
    db::Database engine = db::init("");
    auto database = db::openCorvanta((tmp / "db").string(), tmp / "files", "");
    database->setKeepTimes(3600, 100000, 100000, 100000);
    {
        // The inner block makes the framework, the instances and the column handles go out of
        // scope before the database, the engine and the temporary directory declared above.
        auto framework = fw::ComponentFramework::getFramework();
        framework->setDatabase(database);
        describe(*framework, SOURCE_BASE, QUOR_TEST_COLUMN_SOURCE);
        describe(*framework, BS_BASE, BASIC_STATISTICS_PLUGIN);
        describe(*framework, MA_BASE, MOVING_AVERAGE_PLUGIN);
        auto source = framework->createComponentInstance(SOURCE_BASE, fw::FrameworkId("src"));
        source->setName("plc1");
        // The order of these names matters: the timed loops address the columns by position,
        // watched as columns[0], plain as 1, ma_watched as 2, ma_plain as 3 and bare as 4.
        source->setParameter("watched:double,plain:double,ma_watched:double,ma_plain:double,bare:double", false);
        source->ready().go();
        // Builds the inside of a JSON object, "sum":true,"sumsq":true and so on, with a comma
        // before each name but the first.
        std::string statistics;
        for (const char* name : {"sum", "sumsq", "sumsqd", "min", "max", "rng", "mean", "var", "stdev", "uvar",
                                 "ustdev", "stder", "cv", "count", "median", "quart_min", "quart_1", "quart_2",
                                 "quart_3", "quart_max", "mode", "mcnt", "mdev", "hmean", "gmean", "kurt", "skew",
                                 "ci_t", "ci_c1", "ci_c2", "ci_p1", "ci_p2", "ci_v", "ci_vl", "ci_vh"})
            statistics += std::string(statistics.empty() ? "" : ",") + "\"" + name + "\":true";
        auto bs = framework->createComponentInstance(BS_BASE, fw::FrameworkId("bs"));
        bs->setName("bs");
        bs->setParameter(R"({"setting_option":"reception","pattern_settings":[{"target":[{"source_name":"plc1",
            "data_name":"watched"}],"basic_stats":{"window_width":100,"analysis_unit":"count","statistics":{)" +
                             statistics + "}}}]}",
                         true);
        auto link = framework->createFlowlink();
        framework->linkFlowlinkSource(link, source, 1);
        framework->linkFlowlinkDestination(link, bs, 1);
        bs->ready().go();
        auto ma = framework->createComponentInstance(MA_BASE, fw::FrameworkId("ma"));
        ma->setName("ma");
        // Three periods times four kinds give the 12 out-columns checked at the end.
        ma->setParameter(R"({"setting_option":"reception","pattern_settings":[{"target":[{"source_name":"plc1",
            "data_name":"ma_watched"}],"moving_average":{"period_1":10,"period_2":20,"period_3":50,
            "analysis":{"sma":true,"wma":true,"ema":true,"teq":true}}}]})",
                         true);
        auto ma_link = framework->createFlowlink();
        framework->linkFlowlinkSource(ma_link, source, 1);
        framework->linkFlowlinkDestination(ma_link, ma, 1);
        ma->ready().go();

        // RTLD_NOLOAD gives a handle only to a library that is already loaded, so this finds the
        // column array of the very copy the running source uses. The dlclose drops just the
        // reference taken here.
        void* library = dlopen(QUOR_TEST_COLUMN_SOURCE, RTLD_NOW | RTLD_NOLOAD);
        auto* columns = static_cast<QUOR_OUTCOLUMN*>(dlsym(library, "column_source_columns"));
        dlclose(library);
        // Exactly one match is required, since the empty window has to sit on the same column that
        // columns[1] feeds.
        std::vector<db::Column> plain = database->listColumns("src/1/plain:");
        if (plain.size() != 1) return 1;
        plain[0].setWindow("empty", 2, OPTIONS, empty_callback, nullptr);
        std::vector<db::Column> ma_plain = database->listColumns("src/1/ma_plain:");
        if (ma_plain.size() != 1) return 1;
        ma_plain[0].setWindow("empty", 1, MA_OPTIONS, empty_callback, nullptr);

        // Starts far enough back that the inserts stay behind the present: a full run moves a
        // column on by 5 * 500000 * 1000 = 2.5e9, against the 3.6e12 subtracted here.
        quor_time_t t_watched = quor_timestamp() - 3600000000000ULL, t_plain = t_watched;
        double best_component = 1e9, best_empty = 1e9;
        // Both sides are timed in every round, so a slow spell of the machine can touch both, and
        // the minimum keeps the least disturbed run of each.
        for (int r = 0; r < rounds; ++r) {
            best_empty = std::min(best_empty, insert_run(columns[1], count, &t_plain));
            best_component = std::min(best_component, insert_run(columns[0], count, &t_watched));
        }
        std::vector<db::Column> results = database->listColumns("bs/1/rt1-plc1-watched-");
        std::printf("%ld inserts, windows of 100, best of %d rounds\n", count, rounds);
        // For example, 500000 inserts in 0.25 s print as 2000000 inserts/s and 0.500 us/insert.
        std::printf("%-32s %12.0f inserts/s %8.3f us/insert\n", "empty callback", count / best_empty,
                    best_empty / count * 1e6);
        std::printf("%-32s %12.0f inserts/s %8.3f us/insert\n", "basic statistics (35)", count / best_component,
                    best_component / count * 1e6);
        // The target is only printed; missing it does not change the exit status.
        std::printf("ratio component / empty callback  %.3f  (target at most 1.5)\n", best_component / best_empty);

        // Each column gets its own clock because insert_run advances it separately. These columns
        // have had no inserts yet, so they can all begin where t_watched ended.
        quor_time_t t_ma = t_watched, t_ma_plain = t_watched, t_bare = t_watched;
        double best_ma = 1e9, best_ma_empty = 1e9, best_bare = 1e9;
        for (int r = 0; r < rounds; ++r) {
            best_bare = std::min(best_bare, insert_run(columns[4], count, &t_bare));
            best_ma_empty = std::min(best_ma_empty, insert_run(columns[3], count, &t_ma_plain));
            best_ma = std::min(best_ma, insert_run(columns[2], count, &t_ma));
        }
        std::vector<db::Column> ma_results = database->listColumns("ma/1/rt1-plc1-ma_watched-");
        std::printf("\n%ld inserts, moving averages of 10, 20, 50 (sma, wma, ema, teq), best of %d rounds\n", count,
                    rounds);
        std::printf("%-32s %12.0f inserts/s %8.3f us/insert\n", "plain insert, no window", count / best_bare,
                    best_bare / count * 1e6);
        std::printf("%-32s %12.0f inserts/s %8.3f us/insert\n", "empty callback", count / best_ma_empty,
                    best_ma_empty / count * 1e6);
        std::printf("%-32s %12.0f inserts/s %8.3f us/insert\n", "moving average (12)", count / best_ma,
                    best_ma / count * 1e6);
        std::printf("ratio component / empty callback  %.3f\n", best_ma / best_ma_empty);
        std::printf("ratio component / plain insert    %.3f  (target at most 1.3)\n", best_ma / best_bare);

        plain[0].unsetWindow("empty");
        ma_plain[0].unsetWindow("empty");
        // The two consumers stop before the source that feeds them.
        ma->stop(true, 20);
        bs->stop(true, 20);
        source->stop(true, 20);
        // Checked after the shutdown, so a wrong count still stops the components in order. There
        // should be one out-column for each statistic switched on.
        if (results.size() != 35) {
            std::fprintf(stderr, "%zu result columns, not 35\n", results.size());
            return 1;
        }
        if (ma_results.size() != 12) {
            std::fprintf(stderr, "%zu moving average columns, not 12\n", ma_results.size());
            return 1;
        }
    }
    return 0;
}
