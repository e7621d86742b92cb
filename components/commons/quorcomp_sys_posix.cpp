// Locks, semaphores, manual-reset events, threads and sleeping over POSIX.
//
// Thread handles and their control block
// --------------------------------------
// A handle points to a control block that the handle and the running thread share, counted by
// references: the start routine runs inside a wrapper that marks the block "ended" when the
// routine returns or the thread exits or is cancelled, and then drops the thread's reference;
// quorcomp_sys_thread_dispose drops the handle's. Liveness is read from that mark, never by
// probing a thread id, which may name a thread that was joined or ended detached and whose id
// the system has since given to another thread.
//
//   created --[start routine returns / pthread_exit / cancel: EndMark]--> ended
//   block freed when both references are gone [releaseBlock]
//
// Events
// ------
//   cleared --[quorcomp_sys_event_set: flag = 1, broadcast]--> set
//   set     --[quorcomp_sys_event_reset: flag = 0]--> cleared
// A wait returns 0 whenever it finds the flag set, also at its deadline; waiting never clears it.
#include <errno.h>
#include <semaphore.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <new>

#include "quorcomp_common.h"
#include "quorcomp_log.h"

struct quorcomp_lock_impl {
    pthread_mutex_t mutex;
};

struct quorcomp_sem_impl {
    sem_t sem;
};

struct event_impl {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint8_t signalled;  // guarded by mutex
};

struct quorcomp_thread_impl {
    pthread_t tid;
    void* (*start)(void*);
    void* arg;
    std::atomic<bool> ended{false};
    std::atomic<int> references{2};  // the handle's and the thread's
};

namespace {

// The polling step of the thread waits.
constexpr unsigned int THREAD_POLL_MS = 20;

void releaseBlock(quorcomp_thread_impl* block) {
    if (block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block;
}

// Marks the end however the thread leaves its start routine: return, pthread_exit and
// cancellation all unwind through this object.
struct EndMark {
    quorcomp_thread_impl* block;
    ~EndMark() {
        block->ended.store(true, std::memory_order_release);
        releaseBlock(block);
    }
};

void* runThread(void* argument) {
    auto* block = static_cast<quorcomp_thread_impl*>(argument);
    EndMark mark{block};
    return block->start(block->arg);
}

timespec realtimeDeadline(int64_t addSeconds, int64_t addNanoseconds) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(addSeconds);
    deadline.tv_nsec += static_cast<long>(addNanoseconds);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

}  // namespace

extern "C" {

/* ---- Locks ---- */

quorcomp_lock_t quorcomp_sys_lock_create(void) {
    auto* lock = static_cast<quorcomp_lock_impl*>(malloc(sizeof(quorcomp_lock_impl)));
    if (lock == nullptr) {
        quorcomp::logSysError("Failed to create lock.[malloc]", errno);
        return nullptr;
    }
    int rc = pthread_mutex_init(&lock->mutex, nullptr);
    if (rc != 0) {
        quorcomp::logSysError("Failed to create lock. [pthread_mutex_init]", rc);
        free(lock);
        return nullptr;
    }
    return lock;
}

void quorcomp_sys_lock_dispose(quorcomp_lock_t lock) {
    if (lock == nullptr) return;
    pthread_mutex_destroy(&lock->mutex);
    free(lock);
}

int quorcomp_sys_lock(quorcomp_lock_t lock) {
    if (lock == nullptr) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", "Failed to lock. (arguments error.)");
        return -1;
    }
    int rc = pthread_mutex_lock(&lock->mutex);
    if (rc != 0) {
        quorcomp::logSysError("Failed to lock. [pthread_mutex_lock]", rc);
        return -1;
    }
    return 0;
}

int quorcomp_sys_unlock(quorcomp_lock_t lock) { return lock != nullptr ? pthread_mutex_unlock(&lock->mutex) : 0; }

/* ---- Semaphores ---- */

quorcomp_sem_t sys_quorcomp_sem_create(int value) {
    auto* sem = static_cast<quorcomp_sem_impl*>(malloc(sizeof(quorcomp_sem_impl)));
    if (sem == nullptr) return nullptr;
    // sem_init takes an unsigned value: a negative one would become a huge count.
    if (value < 0 || sem_init(&sem->sem, 0, static_cast<unsigned int>(value)) != 0) {
        quorcomp::logSysError("Failed to create semaphore. [sem_init]", value < 0 ? EINVAL : errno);
        free(sem);
        return nullptr;
    }
    return sem;
}

void sys_quorcomp_sem_dispose(quorcomp_sem_t sem) {
    sem_destroy(&sem->sem);
    free(sem);
}

int sys_quorcomp_sem_inc(quorcomp_sem_t sem) {
    if (sem_post(&sem->sem) != 0) {
        quorcomp::logSysError("Failed to increment semaphore. [sem_post]", errno);
        return -1;
    }
    return 0;
}

int sys_quorcomp_sem_dec(quorcomp_sem_t sem, int timeout) {
    if (timeout < 0) {
        if (sem_wait(&sem->sem) == 0) return 0;
        quorcomp::logSysError("Failed to decrement semaphore. [sem_wait]", errno);
        return -1;
    }
    if (timeout == 0) {
        if (sem_trywait(&sem->sem) == 0) return 0;
        if (errno == EAGAIN) return 1;
        quorcomp::logSysError("Failed to decrement semaphore. [sem_trywait]", errno);
        return -1;
    }
    timespec deadline = realtimeDeadline(timeout / 1000000, static_cast<int64_t>(timeout % 1000000) * 1000);
    if (sem_timedwait(&sem->sem, &deadline) == 0) return 0;
    if (errno == ETIMEDOUT) return 1;
    quorcomp::logSysError("Failed to decrement semaphore. [sem_timedwait]", errno);
    return -1;
}

int sys_quorcomp_sem_value(quorcomp_sem_t sem, int* out) {
    if (out == nullptr || sem_getvalue(&sem->sem, out) != 0) {
        quorcomp::logSysError("Failed to get semaphore value. [sem_getvalue]", out == nullptr ? EINVAL : errno);
        return -1;
    }
    return 0;
}

/* ---- Events ---- */

event_t* quorcomp_sys_event_create(void) {
    auto* event = static_cast<event_t*>(malloc(sizeof(event_t)));
    if (event == nullptr) {
        quorcomp::logSysError("Failed to create event. [malloc]", errno);
        return nullptr;
    }
    int rc = pthread_mutex_init(&event->mutex, nullptr);
    if (rc != 0) {
        quorcomp::logSysError("Failed to create event. [pthread_mutex_init]", rc);
        free(event);
        return nullptr;
    }
    rc = pthread_cond_init(&event->cond, nullptr);
    if (rc != 0) {
        quorcomp::logSysError("Failed to create event. [pthread_cond_init]", rc);
        pthread_mutex_destroy(&event->mutex);
        free(event);
        return nullptr;
    }
    event->signalled = 0;
    return event;
}

void quorcomp_sys_event_dispose(event_t* event) {
    if (event == nullptr) return;
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->mutex);
    free(event);
}

int quorcomp_sys_event_wait(event_t* event, unsigned int ms) {
    if (event == nullptr) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", "Failed to event wait. (argument error)");
        return -1;
    }
    int rc = pthread_mutex_lock(&event->mutex);
    if (rc != 0) {
        quorcomp::logSysError("Failed to event wait. [pthread_mutex_lock]", rc);
        return -1;
    }
    int result = 0;
    if (ms == 0) {
        result = event->signalled ? 0 : 1;
    } else {
        const timespec deadline = realtimeDeadline(ms / 1000, static_cast<int64_t>(ms % 1000) * 1000000);
        while (!event->signalled) {
            rc = pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
            if (rc == ETIMEDOUT) {
                // A set that raced the deadline still counts: a set event is never a time-out.
                result = event->signalled ? 0 : 1;
                break;
            }
            if (rc != 0) {
                quorcomp::logSysError("Failed to event wait. [pthread_cond_timedwait]", rc);
                result = -1;
                break;
            }
        }
    }
    pthread_mutex_unlock(&event->mutex);
    return result;
}

void quorcomp_sys_event_set(event_t* event) {
    if (event == nullptr) return;
    pthread_mutex_lock(&event->mutex);
    event->signalled = 1;
    pthread_mutex_unlock(&event->mutex);
    // Every waiter: the event stays set, so each of them must see it now, not at its deadline.
    pthread_cond_broadcast(&event->cond);
}

void quorcomp_sys_event_reset(event_t* event) {
    if (event == nullptr) return;
    pthread_mutex_lock(&event->mutex);
    event->signalled = 0;
    pthread_mutex_unlock(&event->mutex);
}

/* ---- Threads ---- */

quorcomp_thread_t quorcomp_sys_thread_create(void* (*start)(void*), void* arg, char detached) {
    auto* block = new (std::nothrow) quorcomp_thread_impl;
    if (block == nullptr) {
        quorcomp::logSysError("Failed to create thread. [malloc]", ENOMEM);
        return nullptr;
    }
    block->start = start;
    block->arg = arg;
    pthread_attr_t attributes;
    pthread_attr_t* used = nullptr;
    if (detached != 0) {
        int rc = pthread_attr_init(&attributes);
        if (rc != 0) {
            quorcomp::logSysError("Failed to create thread. [pthread_attr_init]", rc);
            delete block;
            return nullptr;
        }
        rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        if (rc != 0) {
            quorcomp::logSysError("Failed to create thread. [pthread_attr_setdetachstate]", rc);
            pthread_attr_destroy(&attributes);
            delete block;
            return nullptr;
        }
        used = &attributes;
    }
    int rc = pthread_create(&block->tid, used, runThread, block);
    if (used != nullptr) pthread_attr_destroy(used);
    if (rc != 0) {
        quorcomp::logSysError("Failed to create thread. [pthread_create]", rc);
        delete block;
        return nullptr;
    }
    return block;
}

int quorcomp_sys_thread_joins(quorcomp_thread_t* threads, int count) {
    for (int i = 0; i < count; ++i) {
        int rc = (threads == nullptr || threads[i] == nullptr) ? EINVAL : pthread_join(threads[i]->tid, nullptr);
        if (rc != 0) {
            quorcomp::logSysError("Failed to join thread. [pthread_join]", rc);
            return -1;
        }
    }
    return 0;
}

void quorcomp_sys_thread_dispose(quorcomp_thread_t thread) {
    if (thread != nullptr) releaseBlock(thread);
}

bool quorcomp_sys_thread_is_alive(quorcomp_thread_t thread) {
    return thread != nullptr && !thread->ended.load(std::memory_order_acquire);
}

int quorcomp_sys_thread_wait_alive(quorcomp_thread_t thread, unsigned int ms) {
    if (thread == nullptr) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", "Failed to wait thread alive.(argument error)");
        return -1;
    }
    // Probe, then sleep and probe again while the elapsed time is at most ms.
    for (unsigned long long elapsed = 0;; elapsed += THREAD_POLL_MS) {
        if (!quorcomp_sys_thread_is_alive(thread)) return 0;
        if (elapsed > ms) return 1;
        quorcomp_sys_sleep(THREAD_POLL_MS);
    }
}

void quorcomp_sys_thread_terminate(quorcomp_thread_t thread, unsigned int ms) {
    if (thread == nullptr) return;
    if (ms == 0) {
        while (quorcomp_sys_thread_is_alive(thread)) quorcomp_sys_sleep(THREAD_POLL_MS);
        return;
    }
    if (quorcomp_sys_thread_wait_alive(thread, ms) == 1)
        quor_log(QUOR_LOG_LEVEL_INFO, "quorcomp_sys_thread_terminate timeout. [%d]", static_cast<int>(ms));
}

quorcomp_tid_t quorcomp_sys_thread_id(void) { return pthread_self(); }

bool quorcomp_sys_equal_tid(quorcomp_tid_t a, quorcomp_tid_t b) { return pthread_equal(a, b) != 0; }

void quorcomp_sys_thread_exit(void* result) { pthread_exit(result); }

int quorcomp_sys_sleep(int ms) {
    if (ms <= 0) return 0;
    const int64_t us = static_cast<int64_t>(ms) * 1000;
    timespec duration{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    return nanosleep(&duration, nullptr) == 0 ? 0 : -1;
}

}  // extern "C"
