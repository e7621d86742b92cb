// What the components' look set-up tests share: the test plug-in (native_fixture.h) as a source
// of many columns, an instance started ahead of its source so that a look at its in-port, not its
// premain, sets up the source's columns, and values inserted at a fixed rate on a thread of their
// own while the test stops and starts the instance.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "component_instance_c.h"
#include "flowlink.h"
#include "target_pattern.h"
#include "test_component.h"

namespace quor::core::fw::testing {

using LookClock = std::chrono::steady_clock;

inline double secondsSince(LookClock::time_point from) {
    return std::chrono::duration<double>(LookClock::now() - from).count();
}

// For a premain of the test plug-in as a source of many columns: makes "c<i>" for i below the
// number the parameter holds, each a double with the options given.
inline bool createManyColumns(QUOR_COMPONENT c, const char* parameter, const QUOR_COLUMN_OPTIONS& options) {
    const int n = std::atoi(parameter);
    for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "c%05d", i);
        if (quor_outport_create_column(c, 1, name, QUOR_DATA_TYPE_FROM_NAME("double"), options) == nullptr)
            return false;
    }
    return true;
}

// A main of the test plug-in that waits for the stop.
inline bool waitForStop(QUOR_COMPONENT c, const char*, QUOR_STATUS) {
    while (quor_component_runnable(c)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

inline size_t outColumns(ComponentInstanceC& instance) {
    return instance.getOutPort(1).getColumns(TargetPattern(".*", db::DataTypeBitSet::FULL)).size();
}

// Links out-port 1 of source to in-port 1 of destination; links keeps the link for the test.
inline void linkPorts(ComponentFramework& framework, const std::shared_ptr<ComponentInstanceC>& source,
                      const std::shared_ptr<ComponentInstanceC>& destination,
                      std::vector<std::shared_ptr<Flowlink>>& links) {
    auto link = framework.createFlowlink();
    framework.linkFlowlinkSource(link, source, 1);
    framework.linkFlowlinkDestination(link, destination, 1);
    links.push_back(link);
}

// Starts instance, which looks at its in-port every lookMs from lookMs after its main begins,
// then its source afterMs past the first look: the source's premain is done long before the next
// look, which sets up its columns. Returns the moment of that look.
inline LookClock::time_point startAheadOfSource(ComponentInstanceC& instance, ComponentInstanceC& source, int lookMs,
                                                int afterMs) {
    auto starter = instance.ready();
    const auto mainFrom = LookClock::now();
    starter.go();
    std::this_thread::sleep_until(mainFrom + std::chrono::milliseconds(lookMs + afterMs));
    source.ready().go();
    const auto looks = static_cast<int64_t>(std::ceil(secondsSince(mainFrom) * 1000 / lookMs));
    return mainFrom + std::chrono::milliseconds(looks * lookMs);
}

// Inserts value i at first + i * step on a thread of its own, each at its moment from the start,
// until stopped or an insert is refused; counts the values stored.
class PacedInserts {
public:
    // insert stores value i at the time given, false where refused.
    PacedInserts(int rate, std::function<bool(int64_t i, quor_time_t at)> insert)
        : first(quor_timestamp()),
          step(1000000000LL / rate),
          from(LookClock::now()),
          insert_(std::move(insert)),
          thread_([this] { run(); }) {}
    ~PacedInserts() { stop(); }
    void stop() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    int64_t inserted() const { return inserted_.load(); }

    const quor_time_t first;
    const int64_t step;
    const LookClock::time_point from;

private:
    void run() {
        for (int64_t i = 0; !done_.load(); ++i) {
            std::this_thread::sleep_until(from + std::chrono::nanoseconds(i * step));
            if (!insert_(i, first + i * step)) break;
            inserted_.store(i + 1);
        }
    }

    std::function<bool(int64_t, quor_time_t)> insert_;
    std::atomic<bool> done_{false};
    std::atomic<int64_t> inserted_{0};
    std::thread thread_;
};

}  // namespace quor::core::fw::testing
