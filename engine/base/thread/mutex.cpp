/*
 * Plain mutex handles: one system mutex with default attributes each.
 */
#include <errno.h>
#include <string.h>

#include "eci_error.h"
#include "eci_mem.h"
#include "thread_int.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrInit = 10;
constexpr int kErrLock = 11;
constexpr int kErrArg = 10401;

}  // namespace

extern "C" {

// The caller owns the handle and ends it with eci_mutex_dispose; null means failure.
ecimutex_t *eci_mutex_create(void) {
  auto *m = static_cast<ecimutex_t *>(eci_g_memdrv.mem_malloc(sizeof(ecimutex_t)));
  if (m == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "[MUTEX] Failed to create lock.[malloc]", nullptr, 0);
    return nullptr;
  }
  int rc = pthread_mutex_init(&m->mutex, nullptr);
  if (rc != 0) {
    eci_g_memdrv.mem_free(m);
    // pthread functions return their error code, so it is copied to errno by hand, and after
    // mem_free, which might change errno.
    errno = rc;
    eci_error_set(nullptr, 0, kErrInit, 0, "[MUTEX] Failed to create lock. [pthread_mutex_init]", nullptr, 0);
    return nullptr;
  }
  return m;
}

// No thread may hold or wait for the mutex any more: destroying a locked one is undefined.
void eci_mutex_dispose(ecimutex_t *mutex) {
  if (mutex == nullptr) return;
  pthread_mutex_destroy(&mutex->mutex);
  eci_g_memdrv.mem_free(mutex);
}

// Default attributes promise no recursion, so a thread must not lock a handle it already holds.
int eci_mutex_lock(ecimutex_t *mutex) {
  if (mutex == nullptr) {
    eci_error_set(nullptr, 0, kErrArg, 0, "[MUTEX] Failed to wait event.(argument error)", nullptr, 0);
    return -1;
  }
  int rc = pthread_mutex_lock(&mutex->mutex);
  if (rc != 0) {
    errno = rc;
    eci_error_set(nullptr, 0, kErrLock, 0, "[MUTEX] Failed to lock. [pthread_mutex_lock]", nullptr, 0);
    return -1;
  }
  return 0;
}

int eci_mutex_unlock(ecimutex_t *mutex) {
  // Null counts as success here, while eci_mutex_lock refuses it.
  if (mutex == nullptr) return 0;
  return pthread_mutex_unlock(&mutex->mutex);
}

}  // extern "C"
