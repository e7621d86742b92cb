/*
 * Condition variable handles and the deadline arithmetic of timed waits.
 *
 * A handle remembers the clock it was created on so that one timed-wait
 * function serves both the callers' real-time conditions and the engine's
 * monotonic ones (queues), whose time-outs must not move when the system
 * clock is set.
 */
#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include "eci_error.h"
#include "eci_mem.h"
#include "thread_int.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrInit = 504;
constexpr int kErrSignal = 505;
constexpr int kErrBroadcast = 506;
constexpr int kErrWait = 507;
constexpr int kErrTimedWait = 508;
constexpr int kErrArg = 10441;

constexpr long kNsPerSec = 1000000000L;

// Returns the pthread error number itself, so the caller can put it in errno. The real-time clock
// is the pthread default and needs no attribute object. Any other clock must be set before the
// init, because a condition's clock cannot be changed later.
int init_cond(pthread_cond_t *cond, clockid_t clock) {
  if (clock == CLOCK_REALTIME) return pthread_cond_init(cond, nullptr);
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_condattr_setclock(&attr, clock);
  if (rc == 0) rc = pthread_cond_init(cond, &attr);
  // Reached on success and failure alike. An initialised condition no longer depends on its
  // attribute object.
  pthread_condattr_destroy(&attr);
  return rc;
}

// True means the arguments were refused and the error is already recorded, so the waits just
// return -1.
bool bad_args(ecicond_t *cond, ecimutex_t *mutex) {
  if (cond != nullptr && mutex != nullptr) return false;
  eci_error_set(nullptr, 0, kErrArg, 0, "[THREAD] Failed to wait thread cond.(argument error)", nullptr, 0);
  return true;
}

}  // namespace

struct timespec eci_thread_deadline(clockid_t clock, uint32_t ms) {
  struct timespec ts;
  if (clock == CLOCK_REALTIME) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Both terms are below one second, so at most one second carries over. With tv_usec 700000 and
    // ms 1500, v is 1200000: tv_sec grows by 1 + 1 and tv_nsec becomes 200000000.
    uint64_t v = static_cast<uint64_t>(tv.tv_usec) + static_cast<uint64_t>(ms % 1000) * 1000;
    ts.tv_sec = tv.tv_sec + ms / 1000 + static_cast<time_t>(v / 1000000);
    ts.tv_nsec = static_cast<long>(v % 1000000) * 1000;
    return ts;
  }
  clock_gettime(clock, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // pthread_cond_timedwait rejects a tv_nsec of a full second or more with EINVAL. One subtraction
  // is enough, since both addends were below a second.
  if (ts.tv_nsec >= kNsPerSec) {
    ts.tv_sec += 1;
    ts.tv_nsec -= kNsPerSec;
  }
  return ts;
}

ecicond_t *eci_thread_cond_create_clock(clockid_t clock) {
  auto *c = static_cast<ecicond_t *>(eci_g_memdrv.mem_malloc(sizeof(ecicond_t)));
  if (c == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "[THREAD] Failed to create thread condition. [malloc]", nullptr, 0);
    return nullptr;
  }
  int rc = init_cond(&c->cond, clock);
  if (rc != 0) {
    eci_g_memdrv.mem_free(c);
    // pthread calls return their error instead of setting errno. It is stored after mem_free so
    // that freeing cannot overwrite it.
    errno = rc;
    eci_error_set(nullptr, 0, kErrInit, 0, "[THREAD] Failed to create thread condition. [pthread_cond_init]",
                  nullptr, 0);
    return nullptr;
  }
  // Must be the clock given to init_cond, because timed waits compute their deadline from this
  // field.
  c->clock = clock;
  return c;
}

extern "C" {

ecicond_t *eci_thread_cond_create(void) { return eci_thread_cond_create_clock(CLOCK_REALTIME); }

// No thread may still be waiting on the condition, as destroying it then is undefined.
void eci_thread_cond_destroy(ecicond_t *cond) {
  if (cond == nullptr) return;
  pthread_cond_destroy(&cond->cond);
  eci_g_memdrv.mem_free(cond);
}

// The caller must hold the mutex, which is released while blocked and held again on return.
// Wakeups can be spurious, so recheck the awaited state in a loop.
int eci_thread_cond_wait(ecicond_t *cond, ecimutex_t *mutex) {
  if (bad_args(cond, mutex)) return -1;
  int rc = pthread_cond_wait(&cond->cond, &mutex->mutex);
  if (rc != 0) {
    errno = rc;
    eci_error_set(nullptr, 0, kErrWait, 0, "[THREAD] Failed to thread condtion wait. (%d)[pthread_cond_wait]",
                  nullptr, 0, rc);
    return -1;
  }
  return 0;
}

int eci_thread_cond_timedwait(ecicond_t *cond, ecimutex_t *mutex, uint32_t ms) {
  if (bad_args(cond, mutex)) return -1;
  // The deadline is taken afresh on each call, so a loop that waits again with the same ms starts
  // a full new period.
  struct timespec deadline = eci_thread_deadline(cond->clock, ms);
  int rc = pthread_cond_timedwait(&cond->cond, &mutex->mutex, &deadline);
  if (rc == 0) return 0;
  // A time-out is an ordinary result: no error is recorded, and the mutex is held again here too.
  if (rc == ETIMEDOUT) return 1;
  errno = rc;
  eci_error_set(nullptr, 0, kErrTimedWait, 0,
                "[THREAD] Failed to thread condtion wait. (%d)[pthread_cond_timedwait]", nullptr, 0, rc);
  return -1;
}

int eci_thread_cond_signal(ecicond_t *cond) {
  // A null handle becomes EINVAL and shares the failure path below. A signal sent while nobody
  // waits is not remembered.
  int rc = cond == nullptr ? EINVAL : pthread_cond_signal(&cond->cond);
  if (rc != 0) {
    errno = rc;
    eci_error_set(nullptr, 0, kErrSignal, 0, "[THREAD] Failed to thread condtion wait.(%d) [pthread_cond_signal]",
                  nullptr, 0, rc);
    return -1;
  }
  return 0;
}

int eci_thread_cond_broadcast(ecicond_t *cond) {
  int rc = cond == nullptr ? EINVAL : pthread_cond_broadcast(&cond->cond);
  if (rc != 0) {
    errno = rc;
    eci_error_set(nullptr, 0, kErrBroadcast, 0,
                  "[THREAD] Failed to thread condtion wait.(%d) [pthread_cond_broadcast]", nullptr, 0, rc);
    return -1;
  }
  return 0;
}

}  // extern "C"
