// A reader-writer lock on which writers take their turns in the order they came, each before
// the readers that came after it.
//
// std::shared_mutex lets a new reader in while others read, whoever waits for the exclusive
// side: readers that overlap without a pause keep a writer out for as long as they come (a
// change waited seconds behind a stream of costly reads). And among writers the library's lock
// lets whoever wakes first in: a change could lose its turn to several 0.4-s method calls in a
// row. Here a writer draws a ticket and goes when its number comes up and the readers in front
// of it are done; a reader waits while any writer holds or waits. The shared side is not
// recursive: a thread that holds it and takes it again waits behind a waiting writer, which
// waits for that thread.
//
// It meets the SharedMutex requirements, so std::shared_lock and std::unique_lock take it. A
// writer may go on as a reader (unlock_and_lock_shared), so that a change can let reads in while
// it waits for work that changes nothing the reads see, and still keep other changes out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quor::core {

class WriterFirstMutex {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        const uint64_t ticket = nextTicket_++;
        turn_.wait(guard, [&] { return serving_ == ticket && readers_ == 0; });
    }
    bool try_lock() {
        std::lock_guard guard(mutex_);
        if (nextTicket_ != serving_ || readers_ != 0) return false;
        ++nextTicket_;
        return true;
    }
    void unlock() {
        {
            std::lock_guard guard(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

    // The writer holding the lock goes on as a reader, with no writer let in between: the
    // readers waiting behind it come in at once unless another writer waits, which then waits for
    // this reader as for any other.
    void unlock_and_lock_shared() {
        {
            std::lock_guard guard(mutex_);
            ++serving_;
            ++readers_;
        }
        turn_.notify_all();
    }

    void lock_shared() {
        std::unique_lock guard(mutex_);
        turn_.wait(guard, [&] { return nextTicket_ == serving_; });
        ++readers_;
    }
    bool try_lock_shared() {
        std::lock_guard guard(mutex_);
        if (nextTicket_ != serving_) return false;
        ++readers_;
        return true;
    }
    void unlock_shared() {
        bool last;
        {
            std::lock_guard guard(mutex_);
            last = --readers_ == 0;
        }
        if (last) turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    // Tickets drawn and the one whose turn it is: they differ while a writer holds or waits.
    uint64_t nextTicket_ = 0;
    uint64_t serving_ = 0;
    uint64_t readers_ = 0;
};

}  // namespace quor::core
