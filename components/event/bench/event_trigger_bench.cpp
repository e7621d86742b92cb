// Inserts per second into a column an Event Trigger watches with a condition that never fires
// (the component's window callback: lock, ignore test, firing rule), beside the same inserts
// through the same engine window with an empty callback: the engine's own cost is the limit.
// Both go through the framework's insert of the same feeder plug-in. Target: ratio (trigger
// time / empty-callback time) at most 1.2. Best of alternating rounds.
//
//   event_trigger_bench [--tiny]
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "../../../core/tests/test_dir.h"
#include "component_framework.h"
#include "component_instance_c.h"
#include "database.h"
#include "database_corvanta.h"
#include "flowlink.h"

namespace {

using namespace quor::core;
using Clock = std::chrono::steady_clock;
using InsertFn = bool (*)(QUOR_COMPONENT, const char*, const void*, size_t, quor_time_t);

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

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    const int count = tiny ? 2'000 : 100'000;
    const int rounds = tiny ? 1 : 15;
    quor::core::testing::TempDir tmp;
    db::Database engine = db::init("");
    auto database = db::openCorvanta((tmp / "db").string(), tmp / "files", "");
    database->setKeepTimes(3600, 100000, 100000, 100000);
    auto framework = fw::ComponentFramework::getFramework();
    framework->setDatabase(database);
    describe(*framework, ET_BASE, EVENT_TRIGGER_PLUGIN);
    describe(*framework, FEEDER_BASE, EVENT_TEST_FEEDER);

    auto feeder = std::dynamic_pointer_cast<fw::ComponentInstanceC>(
        framework->createComponentInstance(FEEDER_BASE, fw::FrameworkId("feeder")));
    feeder->setName("press01");
    feeder->setParameter("temp:double", false);
    feeder->ready().go();
    auto insert = reinterpret_cast<InsertFn>(loadedSymbol(EVENT_TEST_FEEDER, "event_feeder_insert"));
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
    if (insert == nullptr) {
        std::printf("the feeder plug-in is not loaded\n");
        return 1;
    }
    db::Column watched = feeder->getOutPort(1).getColumn("temp");
    const std::string emptyOptions = std::string("NCF_COND='") + CONDITION + "';NCF_CBFLG=a";

    // Times go on from a minute ago, a microsecond apart, across both kinds of round.
    quor_time_t next = static_cast<quor_time_t>(time::QuorTime::now().nanoseconds()) - 60'000'000'000ULL;
    bool failed = false;
    auto run = [&] {
        auto begin = Clock::now();
        for (int k = 0; k < count; ++k) {
            const double v = static_cast<double>(k & 1023);
            if (!insert(feeder->getHandle(), "temp", &v, sizeof v, next)) failed = true;
            next += 1000;
        }
        return std::chrono::duration<double>(Clock::now() - begin).count();
    };
    double bestTrigger = 1e30, bestEmpty = 1e30;
    for (int r = 0; r < rounds && !failed; ++r) {
        trigger->ready().go();
        if (watched.windowNames().size() != 1) {
            std::printf("the trigger set no window\n");
            return 1;
        }
        bestTrigger = std::min(bestTrigger, run());
        trigger->stop(true, 20);
        watched.setWindow("empty", 1, emptyOptions, emptyCallback, nullptr);
        bestEmpty = std::min(bestEmpty, run());
        watched.unsetWindow("empty");
    }
    feeder->stop(true, 20);
    if (failed) {
        std::printf("an insert failed\n");
        return 1;
    }
    std::printf("%d inserts into a watched double column, best of %d rounds\n", count, rounds);
    std::printf("  Event Trigger window    %12.0f inserts/s\n", count / bestTrigger);
    std::printf("  same window, empty cb   %12.0f inserts/s\n", count / bestEmpty);
    std::printf("  ratio (trigger time / empty-callback time) %.2f (target: at most 1.2)\n", bestTrigger / bestEmpty);
    return 0;
}
