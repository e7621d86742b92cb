// A reader-writer lock on which a waiting writer goes before readers that come after it.
//
// std::shared_mutex lets a new reader in while others read, whoever waits for the exclusive
// side: readers that overlap without a pause keep a writer out for as long as they come (a
// change waited seconds behind a stream of costly reads). Here a reader that arrives while a
// writer waits waits behind it. The shared side is not recursive: a thread that holds it and
// takes it again waits for the writer, which waits for that thread.
//
// It meets the SharedMutex requirements, so std::shared_lock and std::unique_lock take it.
#pragma once

#include <pthread.h>

#include <system_error>

namespace quor::core {

class WriterFirstMutex {
public:
    WriterFirstMutex() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        int failed = pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
        if (failed != 0) throw std::system_error(failed, std::generic_category(), "pthread_rwlock_init");
    }
    ~WriterFirstMutex() { pthread_rwlock_destroy(&lock_); }
    WriterFirstMutex(const WriterFirstMutex&) = delete;
    WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

    void lock() { check(pthread_rwlock_wrlock(&lock_), "pthread_rwlock_wrlock"); }
    bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() { pthread_rwlock_unlock(&lock_); }

    void lock_shared() { check(pthread_rwlock_rdlock(&lock_), "pthread_rwlock_rdlock"); }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    // Only a deadlock the library sees (EDEADLK) or too many readers (EAGAIN) fail a lock.
    static void check(int result, const char* what) {
        if (result != 0) throw std::system_error(result, std::generic_category(), what);
    }

    pthread_rwlock_t lock_;
};

}  // namespace quor::core
