/*
 * Manual-reset events: a signalled flag guarded by a mutex and a condition.
 *
 * Setting wakes every waiter, not one: the flag stays set, so each waiter
 * is entitled to see it, and a waiter left asleep would report a time-out
 * for an event that was set all along.
 */
#include <errno.h>
#include <string.h>

#include "eci_error.h"
#include "eci_mem.h"
#include "thread_int.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrMutexInit = 10;
constexpr int kErrLock = 11;
constexpr int kErrCondInit = 504;
constexpr int kErrWait = 508;
constexpr int kErrArg = 10411;

void record_error(int code, int rc, const char *text) {
  errno = rc;
  eci_error_set(nullptr, 0, code, 0, text, nullptr, 0);
}

}  // namespace

extern "C" {

ecievent_t *eci_event_create(void) {
  auto *e = static_cast<ecievent_t *>(eci_g_memdrv.mem_malloc(sizeof(ecievent_t)));
  if (e == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "[EVENT] Failed to create event. [malloc]", nullptr, 0);
    return nullptr;
  }
  int rc = pthread_mutex_init(&e->mutex, nullptr);
  if (rc != 0) {
    eci_g_memdrv.mem_free(e);
    record_error(kErrMutexInit, rc, "[EVENT] Failed to create event. [pthread_mutex_init]");
    return nullptr;
  }
  rc = pthread_cond_init(&e->cond, nullptr);
  if (rc != 0) {
    pthread_mutex_destroy(&e->mutex);
    eci_g_memdrv.mem_free(e);
    record_error(kErrCondInit, rc, "[EVENT] Failed to create event. [pthread_cond_init]");
    return nullptr;
  }
  e->signalled = 0;
  return e;
}

void eci_event_dispose(ecievent_t *event) {
  if (event == nullptr) return;
  pthread_cond_destroy(&event->cond);
  pthread_mutex_destroy(&event->mutex);
  eci_g_memdrv.mem_free(event);
}

void eci_event_set(ecievent_t *event) {
  if (event == nullptr) return;
  pthread_mutex_lock(&event->mutex);
  event->signalled = 1;
  pthread_cond_broadcast(&event->cond);
  pthread_mutex_unlock(&event->mutex);
}

void eci_event_reset(ecievent_t *event) {
  if (event == nullptr) return;
  pthread_mutex_lock(&event->mutex);
  event->signalled = 0;
  pthread_mutex_unlock(&event->mutex);
}

int eci_event_wait(ecievent_t *event, uint32_t ms) {
  if (event == nullptr) {
    eci_error_set(nullptr, 0, kErrArg, 0, "[EVENT] Failed to wait event.(argument error)", nullptr, 0);
    return -1;
  }
  int rc = pthread_mutex_lock(&event->mutex);
  if (rc != 0) {
    record_error(kErrLock, rc, "[EVENT] Failed to event wait. [pthread_mutex_lock]");
    return -1;
  }
  struct timespec deadline = eci_thread_deadline(CLOCK_REALTIME, ms);
  int result = 0;
  /* A test of the flag needs no timed wait: the service framework tests
   * its stop events before every read and write. */
  if (!event->signalled && ms == 0) result = 1;
  if (!event->signalled && ms != 0) {
    for (;;) {
      rc = pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
      /* A set that coincides with the deadline still counts as a time-out. */
      if (rc == ETIMEDOUT) {
        result = 1;
        break;
      }
      if (rc != 0) {
        record_error(kErrWait, rc, "[EVENT] Failed to event wait. [pthread_cond_timedwait]");
        result = -1;
        break;
      }
      if (event->signalled) break;
    }
  }
  pthread_mutex_unlock(&event->mutex);
  return result;
}

}  // extern "C"
