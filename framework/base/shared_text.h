// A text read on any thread and replaced as a whole: a reader gets one complete text, old or
// new, and keeps it for as long as it holds the pointer.
//
// Not std::atomic<std::shared_ptr>: libstdc++ 12 releases that type's internal lock with relaxed
// ordering after a load, so a load and a later store of the pointer are not ordered (the thread
// sanitizer reports it). The lock here is held only to copy or swap one pointer, never while
// anything else is done, so a log line never waits behind other work.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace quor::core::fw {

class SharedText {
public:
    explicit SharedText(std::string text = {})
        : text_(std::make_shared<const std::string>(std::move(text))) {}
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    std::shared_ptr<const std::string> load() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void store(std::string text) {
        auto next = std::make_shared<const std::string>(std::move(text));
        {
            std::lock_guard lock(mutex_);
            text_.swap(next);
        }
        // The old text, if this was its last holder, is freed here, outside the lock.
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const std::string> text_;  // guarded by mutex_
};

}  // namespace quor::core::fw
