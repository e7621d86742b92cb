/*
 * eci_thread.h - the engine's threads, condition variables, mutexes, events
 * and pseudo-random numbers.
 *
 * Handles are engine-allocated and freed only by their own dispose or
 * destroy call. Failures are recorded in the calling thread's error record
 * (eci_error.h) unless a function says otherwise.
 *
 * Timed waits take unsigned milliseconds. eci_thread_cond_timedwait and
 * eci_event_wait measure their deadline on the time of day (the conditions
 * have default attributes); thread end-waits and queue waits (eci_queue.h)
 * run on the monotonic clock, so setting the system clock never stretches
 * them.
 */
#ifndef ECI_THREAD_H
#define ECI_THREAD_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- threads ---------------------------------------------------------- */

/* One engine thread. The handle outlives its thread: it stays valid until
 * eci_thread_dispose, whether or not the thread has ended. */
typedef struct ecithread ecithread_t;

typedef void *(*ecithreadfn_t)(void *arg);

/* Starts start(arg), detached when detached is non-zero, else joinable.
 * The handle, or null (1 memory, 11 attributes, 503 detached state, 501
 * thread not started); nothing is left behind on failure. */
ecithread_t *eci_thread_create(ecithreadfn_t start, void *arg, int detached);

/* Joins the threads in array order; 0. At the first join that fails
 * (null or detached handle, already joined, system failure) records 502
 * and returns -1 without joining the rest. count <= 0 returns 0. */
int eci_thread_joins(ecithread_t **threads, int count);

/* Frees the handle only: the thread is neither joined nor stopped. A
 * running thread keeps what it needs until it ends. Null is ignored. */
void eci_thread_dispose(ecithread_t *thread);

/* Waits up to ms milliseconds (0 means 3000) for the thread to end and
 * logs "eci_thread_terminate timeout. [%d]" at info level when it does
 * not. Never cancels or kills the thread. Null returns at once. */
void eci_thread_terminate(ecithread_t *thread, int ms);

/* Waits up to ms milliseconds for the thread to end: 0 when it has ended,
 * 1 when it still runs, -1 with 10441 for a null handle. */
int eci_thread_wait_alive(ecithread_t *thread, int ms);

/* 1 while the thread of a non-null handle has started and not yet ended,
 * else 0. Known from the handle itself, never by probing a thread id. */
int eci_thread_is_alive(ecithread_t *thread);

pthread_t eci_thread_id(void);
int eci_thread_equal_tid(pthread_t a, pthread_t b); /* 1 when equal, else 0 */
/* Ends the calling thread with result. */
void eci_thread_exit(void *result) __attribute__((noreturn));

/* ---- condition variables and mutexes ---------------------------------- */

typedef struct ecicond ecicond_t;   /* a condition variable */
typedef struct ecimutex ecimutex_t; /* a plain (not recursive) mutex */

/* Null on failure (1 memory, 504 init). */
ecicond_t *eci_thread_cond_create(void);
void eci_thread_cond_destroy(ecicond_t *cond); /* null ignored */
/* Waits without limit: 0 on wake-up, -1 on failure (10441 null argument,
 * 507 wait failed). The caller holds mutex. */
int eci_thread_cond_wait(ecicond_t *cond, ecimutex_t *mutex);
/* 0 on wake-up, 1 on time-out, -1 on failure (10441, 508). */
int eci_thread_cond_timedwait(ecicond_t *cond, ecimutex_t *mutex, uint32_t ms);
int eci_thread_cond_signal(ecicond_t *cond);    /* 0, or -1 with 505 */
int eci_thread_cond_broadcast(ecicond_t *cond); /* 0, or -1 with 506 */

/* Null on failure (1 memory, 10 init). */
ecimutex_t *eci_mutex_create(void);
void eci_mutex_dispose(ecimutex_t *mutex); /* null ignored */
/* 0 when locked; -1 with 10401 for null, -1 with 11 when locking fails. */
int eci_mutex_lock(ecimutex_t *mutex);
/* The system result; null returns 0 and does nothing. */
int eci_mutex_unlock(ecimutex_t *mutex);

/* ---- events ----------------------------------------------------------- */

/* A manual-reset event: once set it stays set, through any number of
 * waits, until eci_event_reset. */
typedef struct ecievent {
    pthread_mutex_t mutex;  /* default attributes */
    pthread_cond_t cond;    /* default attributes: real-time clock */
    int32_t signalled;      /* 0 or 1; guarded by mutex */
} ecievent_t;

/* A new event, not signalled, or null (1 memory, 10 mutex, 504 cond). */
ecievent_t *eci_event_create(void);
void eci_event_dispose(ecievent_t *event); /* null ignored */
/* Sets the flag and wakes the waiters. Null ignored. */
void eci_event_set(ecievent_t *event);
void eci_event_reset(ecievent_t *event);   /* null ignored */
/* 0 when signalled, 1 when not signalled by the deadline, -1 on failure
 * (10411 null, 11 lock, 508 wait). ms 0 only tests the flag; there is no
 * wait without limit. */
int eci_event_wait(ecievent_t *event, uint32_t ms);

/* ---- random numbers --------------------------------------------------- */

/* A pseudo-random integer from 0 to 2147483646 from the system library's
 * generator, seeded from the time at the first call. Not for secrets. */
int eci_rand(void);

#ifdef __cplusplus
}
#endif

#endif /* ECI_THREAD_H */
