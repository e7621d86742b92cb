// The lock of an event component's context, shared by the Event Trigger and Event Data
// components. The engine calls their window callbacks inside other components' inserts, and
// while one holds its context lock it inserts into its own out-columns: when such a column is
// watched through the component's own in-port, the delivery comes back on the same thread. The
// holder mark lets the callback recognise that instead of waiting for itself.
#pragma once

#include <pthread.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

#include "quorframework.h"

namespace corvantaquor::component::standard::event {

// Context: has std::mutex lock and std::atomic<pthread_t> holder. The holder is compared with
// the thread's own id only: another thread's write can never make it equal, so relaxed order is
// enough, and the test costs no thread-local lookup on the insert path.
template <typename Context>
class BasicContextLock {
public:
    explicit BasicContextLock(Context* context) : context_(context), held_(context->lock) { mark(pthread_self()); }
    ~BasicContextLock() {
        if (held_.owns_lock()) mark(pthread_t{});
    }
    BasicContextLock(const BasicContextLock&) = delete;
    BasicContextLock& operator=(const BasicContextLock&) = delete;
    // For calls that must run with the lock let go; the thread stays marked meanwhile, which
    // matters only to its own deliveries, and it makes none while the lock is let go.
    std::unique_lock<std::mutex>& held() { return held_; }
    static bool held_by_this_thread(const Context* context) {
        return pthread_equal(context->holder.load(std::memory_order_relaxed), pthread_self()) != 0;
    }

private:
    void mark(pthread_t thread) { context_->holder.store(thread, std::memory_order_relaxed); }
    Context* context_;
    std::unique_lock<std::mutex> held_;
};

// Lets the context lock go for one framework call and takes it again, also when the call throws.
template <typename Call>
auto unlocked(std::unique_lock<std::mutex>& held, Call call) {
    held.unlock();
    struct Relock {
        std::unique_lock<std::mutex>& held;
        ~Relock() { held.lock(); }
    } relock{held};
    return call();
}

// The body of a window callback: deliver() under the context lock. The engine calls it inside
// another component's insert, so nothing may leave it: a failure is logged once (who names the
// component). A delivery that comes back on the thread holding the lock (the component's own
// value, watched through its own in-port) would wait for itself: it is passed over, logged once
// ("such values are not " + what).
template <typename Context, typename Deliver>
void deliver_guarded(Context* context, const std::string& window_name, const char* who, const char* what,
                     Deliver deliver) {
    try {
        if (BasicContextLock<Context>::held_by_this_thread(context)) {
            if (!context->callback_failure_logged.exchange(true))
                quor_log_component(context->component, QUOR_LOG_LEVEL_ERROR,
                                   "%s: a value written by this component reached its own window %s; "
                                   "such values are not %s",
                                   who, window_name.c_str(), what);
            return;
        }
        BasicContextLock<Context> lock(context);
        deliver();
    } catch (const std::exception& e) {
        if (!context->callback_failure_logged.exchange(true))
            quor_log_component(context->component, QUOR_LOG_LEVEL_ERROR, "%s callback failed: %s", who, e.what());
    } catch (...) {
        if (!context->callback_failure_logged.exchange(true))
            quor_log_component(context->component, QUOR_LOG_LEVEL_ERROR, "%s callback failed", who);
    }
}

}  // namespace corvantaquor::component::standard::event
