// A status write that storage is slow to take, for the event components' tests: an engine window
// on an instance's run-status column whose callback holds up the insert of the instance's next
// status (on its instance thread, inside its tick) until the test lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "component_instance.h"
#include "sd.h"

namespace quor::core::fw::testing {

class SlowStatusWrite {
public:
    SlowStatusWrite() = default;
    SlowStatusWrite(const SlowStatusWrite&) = delete;
    SlowStatusWrite& operator=(const SlowStatusWrite&) = delete;
    // The window goes before its context: a test that stopped early lets the insert go first.
    ~SlowStatusWrite() {
        {
            std::lock_guard lock(m_);
            open_ = true;
            cv_.notify_all();
        }
        if (column_ != db::Column(nullptr)) column_.unsetWindow("slow-status");
    }
    // Sets the window; false when the instance has no run-status column yet.
    bool hold(ComponentInstance& instance) {
        column_ = instance.getRunStatus().getRunStatusColumn();
        if (column_ == db::Column(nullptr)) return false;
        column_.setWindow("slow-status", 1, "NCF_CBFLG=A", &SlowStatusWrite::callback, this);
        return true;
    }
    // Waits until a status insert is held, at most a while.
    bool held(std::chrono::seconds within) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, within, [&] { return entered_; });
    }
    // Runs feed on a thread of its own while the status insert is held: true when it returned
    // within the bound. The status insert is let go and the window removed in either case.
    template <typename Feed> bool feedsWithin(std::chrono::seconds bound, Feed feed) {
        std::thread source([&] {
            feed();
            std::lock_guard lock(m_);
            fed_ = true;
            cv_.notify_all();
        });
        bool inTime;
        {
            std::unique_lock lock(m_);
            inTime = cv_.wait_for(lock, bound, [&] { return fed_; });
            open_ = true;
            cv_.notify_all();
        }
        source.join();
        column_.unsetWindow("slow-status");
        column_ = db::Column(nullptr);
        return inTime;
    }

private:
    static int callback(int, const uint64_t*, int32_t, const void*, int32_t, const sdstat_t*, int32_t, void* ctx,
                        int32_t, const void*) {
        auto& self = *static_cast<SlowStatusWrite*>(ctx);
        std::unique_lock lock(self.m_);
        self.entered_ = true;
        self.cv_.notify_all();
        self.cv_.wait_for(lock, std::chrono::seconds(60), [&self] { return self.open_; });
        return 0;
    }

    db::Column column_{nullptr};
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false, fed_ = false, open_ = false;
};

}  // namespace quor::core::fw::testing
