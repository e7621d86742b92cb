// The lock of an event component's context, shared by the Event Trigger and Event Data
// components. The engine calls their window callbacks inside other components' inserts, and
// while one holds its context lock it inserts into its own out-columns: when such a column is
// watched through the component's own in-port, the delivery comes back on the same thread. The
// holder mark lets the callback recognise that instead of waiting for itself.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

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

}  // namespace corvantaquor::component::standard::event
