// One trim at a time: calls that come while the task runs neither wait nor run it beside the
// running one, and are served by one run after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "trim_memory.h"

namespace quor::core {
namespace {

using namespace std::chrono_literals;

TEST(CoalescedRun, CallsDuringARunReturnAtOnceAndAddOneRunAfterIt) {
    std::atomic<int> runs{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    CoalescedRun once([&] {
        if (runs.fetch_add(1) == 0) {
            inside.store(true);
            while (!release.load()) std::this_thread::sleep_for(1ms);
        }
    });
    std::thread first([&] { once.run(); });
    while (!inside.load()) std::this_thread::sleep_for(1ms);

    auto meanwhile = std::async(std::launch::async, [&] {
        for (int i = 0; i < 3; ++i) once.run();
    });
    const bool returned = meanwhile.wait_for(5s) == std::future_status::ready;
    const int runsMeanwhile = runs.load();
    release.store(true);
    first.join();
    meanwhile.get();
    EXPECT_TRUE(returned) << "a call waited for the running task";
    EXPECT_EQ(runsMeanwhile, 1);
    EXPECT_EQ(runs.load(), 2);  // the three calls: one run after the first ended

    once.run();
    EXPECT_EQ(runs.load(), 3);
}

}  // namespace
}  // namespace quor::core
