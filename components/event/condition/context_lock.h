// The lock of an event component's context, shared by the Event Trigger and Event Data
// components. The engine calls their window callbacks inside other components' inserts, and
// while one holds its context lock it inserts into its own out-columns: when such a column is
// watched through the component's own in-port, the delivery comes back on the same thread. The
// lock knows its holder, so the callback recognises that instead of waiting for itself.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "quorframework.h"

namespace corvantaquor::component::standard::event {

// A non-recursive mutex for a hold that is almost never contended: every delivery to the
// component takes it and lets it go within the inserting thread's insert, while the instance
// thread's proc tick wants it twice a second. On the insert path an atomic read-modify-write
// costs as much as the rest of the callback, so the lock makes do with one:
//
//     word   0 (free) or the holder's thread id (pthread_self, never 0)
//     take   compare-and-swap 0 -> own id          (lock, try_lock, enter)
//     leave  plain store of 0, release order        (unlock)
//
// A release that is a plain store cannot see whether anyone waits, so nobody waits to be woken:
// a waiter spins a little (a delivery holds the lock for tens of nanoseconds), then yields, then
// naps for growing spans up to 200 microseconds (a set-up pass holds it across framework calls).
// Only its holder writes a thread's id into the word, so a thread that reads its own id there
// holds the lock; no other thread's write can make it look so.
class ContextMutex {
public:
    enum class Entry { taken, held_already };

    ContextMutex() = default;
    ContextMutex(const ContextMutex&) = delete;
    ContextMutex& operator=(const ContextMutex&) = delete;

    void lock() {
        const std::uintptr_t self = own_id();
        if (!try_take(self)) wait_and_take(self);
    }
    bool try_lock() { return try_take(own_id()); }
    void unlock() { word_.store(0, std::memory_order_release); }

    // Takes the lock, unless this thread holds it already: then it is left as it is (and must
    // not be let go by the caller). One compare-and-swap tells both.
    Entry enter() {
        const std::uintptr_t self = own_id();
        std::uintptr_t seen = 0;
        if (word_.compare_exchange_strong(seen, self, std::memory_order_acquire, std::memory_order_relaxed))
            return Entry::taken;
        if (seen == self) return Entry::held_already;
        wait_and_take(self);
        return Entry::taken;
    }

private:
    static std::uintptr_t own_id() {
        static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t), "a thread id fits the lock word");
        return static_cast<std::uintptr_t>(pthread_self());
    }
    bool try_take(std::uintptr_t self) {
        std::uintptr_t expected = 0;
        return word_.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed);
    }
    // Out of line: the contended path, kept out of the callers' code.
    void wait_and_take(std::uintptr_t self);

    std::atomic<std::uintptr_t> word_{0};
};

// The held context lock, as the set-up passes receive it: they let it go around each framework
// window call (unlocked below) and hold it again on return.
using HeldLock = std::unique_lock<ContextMutex>;

// Holds a context's lock for a scope.
class ContextLock {
public:
    template <typename Context>
    explicit ContextLock(Context* context) : held_(context->lock) {}
    ContextLock(const ContextLock&) = delete;
    ContextLock& operator=(const ContextLock&) = delete;
    HeldLock& held() { return held_; }

private:
    HeldLock held_;
};

// Lets the context lock go for one framework call and takes it again, also when the call throws.
template <typename Call>
auto unlocked(HeldLock& held, Call call) {
    held.unlock();
    struct Relock {
        HeldLock& held;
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
        if (context->lock.enter() == ContextMutex::Entry::held_already) {
            if (!context->callback_failure_logged.exchange(true))
                quor_log_component(context->component, QUOR_LOG_LEVEL_ERROR,
                                   "%s: a value written by this component reached its own window %s; "
                                   "such values are not %s",
                                   who, window_name.c_str(), what);
            return;
        }
        std::unique_lock<ContextMutex> held(context->lock, std::adopt_lock);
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
