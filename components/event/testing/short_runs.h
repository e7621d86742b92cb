// The source runs shorter than a component's look at its in-port that both event components'
// tests sweep: each run on a column of its own ("r<rate>w<wall + 1>") that arrives and leaves
// between two looks and never comes back, one value or 10 ms to 1.5 s long, at 100 Hz, 1 kHz and
// 10 kHz.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "component_instance_c.h"
#include "quorframework.h"

namespace quor::core::fw::testing {

// Runs every short run on feeder, stopped before the first and after each: put(name, i, n, t)
// inserts the run's value i of n at t (stamped at the run's rate from the clock at its start),
// false on failure. The values are spread over the run's wall time, as a source at that rate
// stores them.
template <class Put>
void playShortRuns(ComponentInstanceC& feeder, Put put) {
    for (int rate : {100, 1000, 10000}) {
        for (int64_t wall : {-1, 10, 100, 300, 700, 1500}) {
            const std::string name = "r" + std::to_string(rate) + "w" + std::to_string(wall + 1);
            SCOPED_TRACE(name);
            const int64_t n = wall < 0 ? 1 : std::max<int64_t>(1, rate * wall / 1000);
            const quor_time_t first = quor_timestamp();
            feeder.setParameter(name + ":double@" + std::to_string(rate), false);
            feeder.ready().go();
            const auto began = std::chrono::steady_clock::now();
            for (int64_t i = 0; i < n; ++i) {
                if (wall > 0 && i % std::max<int64_t>(1, n / (wall / 10)) == 0)
                    std::this_thread::sleep_until(began + std::chrono::milliseconds(wall * i / n));
                ASSERT_TRUE(put(name, i, n, first + i * (1000000000LL / rate)));
            }
            std::this_thread::sleep_until(began + std::chrono::milliseconds(std::max<int64_t>(wall, 0)));
            ASSERT_TRUE(feeder.stop(true, 20));
        }
    }
}

}  // namespace quor::core::fw::testing
