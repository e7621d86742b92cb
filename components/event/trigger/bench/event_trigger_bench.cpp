// Inserts per second into a column an Event Trigger watches with a condition that never fires
// (the component's window callback: lock, ignore test, firing rule), beside the same inserts
// into a second column of the same feeder carrying the same engine window with an empty
// callback: the engine's own cost is the limit. Target: ratio (trigger time / empty-callback
// time) at most 1.2.
//
// Both columns are live all through the run, so the two sides alternate in short batches and
// meet the same machine load; each batch's order flips every round. The figure is the best batch
// of each side (the run least disturbed by other processes), with the median of the per-round
// ratios beside it as a check that the best batches were not luck.
//
//   event_trigger_bench [--tiny | --rounds N | --only trigger|empty]
//
// --only runs one side alone for as long as a full run, for a profiler.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../../../core/foundation/tests/test_dir.h"
#include "component_framework.h"
#include "component_instance_c.h"
#include "database.h"
#include "database_corvanta.h"
#include "flowlink.h"

namespace {

using namespace quor::core;
using Clock = std::chrono::steady_clock;
using ColumnFn = QUOR_OUTCOLUMN (*)(QUOR_COMPONENT, const char*);

const fw::BaseId ET_BASE(std::string("187de11d-7716-ff2c-f403-a2f68c3f273a"));
const fw::BaseId FEEDER_BASE(std::string("5e0c1a2b-3d4e-4f50-8a61-0000000000e7"));
const char* CONDITION = "$VALUE > 1000000000";

int emptyCallback(int, const uint64_t*, int32_t, const void*, int32_t, const struct sdstat*, int32_t, void*, int32_t,
                  const void*) {
    return 1;
}

// The address of a symbol of a library the framework has loaded already.
void* loadedSymbol(const char* path, const char* symbol) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    void* address = dlsym(handle, symbol);
    dlclose(handle);
    return address;
}

void describe(fw::ComponentFramework& framework, const fw::BaseId& base, const char* path) {
    auto info = std::make_unique<fw::ComponentInfo>();
    info->id = base;
    info->type = fw::CompType::Native;
    info->target = path;
    framework.addComponentInfo(std::move(info));
}

struct Options {
    int batch = 20'000;  // inserts per side and round
    int rounds = 200;
    bool tiny = false;
    const char* only = nullptr;  // "trigger" or "empty"
};

bool readOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tiny") == 0) {
            options.tiny = true;
            options.batch = 2'000;
            options.rounds = 2;
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            options.rounds = std::atoi(argv[++i]);
            if (options.rounds < 1) return false;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            options.only = argv[++i];
            if (std::strcmp(options.only, "trigger") != 0 && std::strcmp(options.only, "empty") != 0) return false;
        } else {
            return false;
        }
    }
    return true;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!readOptions(argc, argv, options)) {
        std::printf("usage: event_trigger_bench [--tiny | --rounds N | --only trigger|empty]\n");
        return 2;
    }
    quor::core::testing::TempDir tmp;
    db::Database engine = db::init("");
    auto database = db::openCorvanta((tmp / "db").string(), tmp / "files", "");
    database->setKeepTimes(3600, 100000, 100000, 100000);
    auto framework = fw::ComponentFramework::getFramework();
    framework->setDatabase(database);
    describe(*framework, ET_BASE, EVENT_TRIGGER_PLUGIN);
    describe(*framework, FEEDER_BASE, EVENT_TEST_FEEDER);

    // "temp" is watched by the trigger, "base" carries the empty-callback window.
    auto feeder = std::dynamic_pointer_cast<fw::ComponentInstanceC>(
        framework->createComponentInstance(FEEDER_BASE, fw::FrameworkId("feeder")));
    feeder->setName("press01");
    feeder->setParameter("temp:double,base:double", false);
    feeder->ready().go();
    auto columnOf = reinterpret_cast<ColumnFn>(loadedSymbol(EVENT_TEST_FEEDER, "event_feeder_column"));
    if (columnOf == nullptr) {
        std::printf("the feeder plug-in is not loaded\n");
        return 1;
    }
    auto trigger = std::dynamic_pointer_cast<fw::ComponentInstanceC>(
        framework->createComponentInstance(ET_BASE, fw::FrameworkId("trigger")));
    trigger->setName("et");
    trigger->setParameter(std::string(R"({"event_ignore_time":0,"basic_record_time":1440,"start_event":{
        "setting_option":"reception","pattern_settings":[{"target":[{"source_name":"press01","data_name":"temp"}],
        "trigger":{"trigger_name":"hot","condition_type":"raise","expression":")") +
                              CONDITION + "\"}}]}}",
                          true);
    auto link = framework->createFlowlink();
    framework->linkFlowlinkSource(link, feeder, 1);
    framework->linkFlowlinkDestination(link, trigger, 1);
    trigger->ready().go();

    db::Column watched = feeder->getOutPort(1).getColumn("temp");
    db::Column base = feeder->getOutPort(1).getColumn("base");
    base.setWindow("empty", 1, std::string("NCF_COND='") + CONDITION + "';NCF_CBFLG=a", emptyCallback, nullptr);
    if (watched.windowNames().size() != 1 || base.windowNames().size() != 1) {
        std::printf("the windows are not set as planned\n");
        return 1;
    }
    QUOR_OUTCOLUMN triggerColumn = columnOf(feeder->getHandle(), "temp");
    QUOR_OUTCOLUMN emptyColumn = columnOf(feeder->getHandle(), "base");

    // Times go on from a minute ago, a microsecond apart, across both columns.
    quor_time_t next = static_cast<quor_time_t>(time::QuorTime::now().nanoseconds()) - 60'000'000'000ULL;
    bool failed = false;
    auto run = [&](QUOR_OUTCOLUMN column) {
        auto begin = Clock::now();
        for (int k = 0; k < options.batch; ++k) {
            const double v = static_cast<double>(k & 1023);
            if (!quor_outcolumn_insert_binary_ts(column, &v, sizeof v, next)) failed = true;
            next += 1000;
        }
        return std::chrono::duration<double>(Clock::now() - begin).count();
    };

    if (options.only != nullptr) {
        QUOR_OUTCOLUMN column = std::strcmp(options.only, "trigger") == 0 ? triggerColumn : emptyColumn;
        double best = 1e30;
        for (int r = 0; r < 2 * options.rounds && !failed; ++r) best = std::min(best, run(column));
        trigger->stop(true, 20);
        feeder->stop(true, 20);
        std::printf("%s alone: %.0f inserts/s\n", options.only, options.batch / best);
        return failed ? 1 : 0;
    }

    double bestTrigger = 1e30, bestEmpty = 1e30;
    std::vector<double> ratios;
    for (int r = 0; r < options.rounds && !failed; ++r) {
        double triggerTime, emptyTime;
        if (r % 2 == 0) {
            triggerTime = run(triggerColumn);
            emptyTime = run(emptyColumn);
        } else {
            emptyTime = run(emptyColumn);
            triggerTime = run(triggerColumn);
        }
        bestTrigger = std::min(bestTrigger, triggerTime);
        bestEmpty = std::min(bestEmpty, emptyTime);
        ratios.push_back(triggerTime / emptyTime);
    }
    trigger->stop(true, 20);
    base.unsetWindow("empty");
    feeder->stop(true, 20);
    if (failed) {
        std::printf("an insert failed\n");
        return 1;
    }
    std::printf("%d inserts per batch into watched double columns, %d rounds of both sides\n", options.batch,
                options.rounds);
    std::printf("  Event Trigger window    %12.0f inserts/s (best batch)\n", options.batch / bestTrigger);
    std::printf("  same window, empty cb   %12.0f inserts/s (best batch)\n", options.batch / bestEmpty);
    std::printf("  ratio (trigger time / empty-callback time) %.3f best, %.3f median of rounds "
                "(target: at most 1.2)\n",
                bestTrigger / bestEmpty, median(ratios));
    return 0;
}
