/*
 * Engine threads: start, join, end-waits and liveness.
 *
 * Whether a thread still runs is known from its record, never by sending
 * signal 0 to its system id: the id of a detached or joined thread that has
 * ended may already belong to another thread, and probing a released id is
 * undefined. The record is shared by the handle and the running thread and
 * freed by whichever lets go of it last, so eci_thread_dispose may come
 * before or after the thread ends.
 *
 * Life of a record:
 *
 *   STARTING --pthread_create ok--> RUNNING --start returns or
 *       |                             eci_thread_exit [on_thread_exit]--> ENDED
 *       +--pthread_create fails: freed at once (eci_thread_create)
 *   ENDED --eci_thread_joins--> JOINED (joinable records only)
 *
 * refs counts the holders: the handle until eci_thread_dispose, the thread
 * until on_thread_exit. The end is noted by a key destructor, so it is seen
 * whether the start routine returns or calls eci_thread_exit.
 *
 * Lock order: a record's lock is a leaf; nothing is taken while it is held.
 */
#include <errno.h>
#include <string.h>

#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "thread_int.h"

struct ecithread {
  pthread_t tid;           /* written by the creator only */
  ecithreadfn_t start;
  void *arg;
  int detached;            /* set before the thread starts, then read-only */
  pthread_mutex_t lock;
  pthread_cond_t ended_cv; /* monotonic; broadcast when ended becomes 1 */
  int ended;               /* guarded by lock */
  int join_claimed;        /* guarded by lock; a thread is joined only once */
  int refs;                /* guarded by lock */
};

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrAttr = 11;
constexpr int kErrCreate = 501;
constexpr int kErrJoin = 502;
constexpr int kErrDetach = 503;
constexpr int kErrArg = 10441;

constexpr int kLogInfo = 2;
constexpr int kDefaultTerminateMs = 3000;

pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_self_key;
bool g_key_ok; /* written once under g_key_once */

void destroy_record(ecithread_t *t) {
  pthread_cond_destroy(&t->ended_cv);
  pthread_mutex_destroy(&t->lock);
  eci_g_memdrv.mem_free(t);
}

/* Drops one holder; the last one frees the record. */
void release(ecithread_t *t) {
  pthread_mutex_lock(&t->lock);
  bool last = --t->refs == 0;
  pthread_mutex_unlock(&t->lock);
  if (last) destroy_record(t);
}

void on_thread_exit(void *value) {
  auto *t = static_cast<ecithread_t *>(value);
  pthread_mutex_lock(&t->lock);
  t->ended = 1;
  pthread_cond_broadcast(&t->ended_cv);
  pthread_mutex_unlock(&t->lock);
  release(t);
}

void make_key() { g_key_ok = pthread_key_create(&g_self_key, on_thread_exit) == 0; }

void *trampoline(void *value) {
  auto *t = static_cast<ecithread_t *>(value);
  if (pthread_setspecific(g_self_key, t) == 0) return t->start(t->arg);
  /* Without the key only a normal return can be seen. */
  void *result = t->start(t->arg);
  on_thread_exit(t);
  return result;
}

int init_record(ecithread_t *t) {
  int rc = pthread_mutex_init(&t->lock, nullptr);
  if (rc != 0) return rc;
  pthread_condattr_t attr;
  rc = pthread_condattr_init(&attr);
  if (rc == 0) {
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(&t->ended_cv, &attr);
    pthread_condattr_destroy(&attr);
  }
  if (rc != 0) pthread_mutex_destroy(&t->lock);
  return rc;
}

void record_error(int code, int rc, const char *text) {
  errno = rc;
  eci_error_set(nullptr, 0, code, 0, text, nullptr, 0);
}

/* 0 once the thread has ended, 1 when it still runs at the deadline. */
int wait_end(ecithread_t *t, int ms) {
  struct timespec deadline = eci_thread_deadline(CLOCK_MONOTONIC, ms > 0 ? static_cast<uint32_t>(ms) : 0);
  pthread_mutex_lock(&t->lock);
  while (!t->ended) {
    if (pthread_cond_timedwait(&t->ended_cv, &t->lock, &deadline) == ETIMEDOUT) break;
  }
  int ended = t->ended;
  pthread_mutex_unlock(&t->lock);
  return ended ? 0 : 1;
}

}  // namespace

extern "C" {

ecithread_t *eci_thread_create(ecithreadfn_t start, void *arg, int detached) {
  auto *t = static_cast<ecithread_t *>(eci_g_memdrv.mem_malloc(sizeof(ecithread_t)));
  if (t == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "[THREAD] Failed to create thread. [malloc]", nullptr, 0);
    return nullptr;
  }
  memset(t, 0, sizeof *t);
  t->start = start;
  t->arg = arg;
  t->detached = detached != 0;
  t->refs = 2;

  pthread_once(&g_key_once, make_key);
  int rc = g_key_ok ? init_record(t) : EAGAIN;
  if (rc != 0) {
    eci_g_memdrv.mem_free(t);
    record_error(kErrAttr, rc, "[THREAD] Failed to create thread. [pthread_attr_init]");
    return nullptr;
  }
  pthread_attr_t attr;
  rc = pthread_attr_init(&attr);
  if (rc != 0) {
    destroy_record(t);
    record_error(kErrAttr, rc, "[THREAD] Failed to create thread. [pthread_attr_init]");
    return nullptr;
  }
  rc = pthread_attr_setdetachstate(&attr, t->detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    destroy_record(t);
    record_error(kErrDetach, rc, "[THREAD] Failed to create thread. [pthread_attr_setdetachstate]");
    return nullptr;
  }
  rc = pthread_create(&t->tid, &attr, trampoline, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    destroy_record(t);
    record_error(kErrCreate, rc, "[THREAD] Failed to create thread. [pthread_create]");
    return nullptr;
  }
  return t;
}

int eci_thread_joins(ecithread_t **threads, int count) {
  for (int i = 0; i < count; ++i) {
    ecithread_t *t = threads != nullptr ? threads[i] : nullptr;
    int rc = EINVAL;
    if (t != nullptr && !t->detached) {
      pthread_mutex_lock(&t->lock);
      bool mine = !t->join_claimed;
      t->join_claimed = 1;
      pthread_mutex_unlock(&t->lock);
      if (mine) rc = pthread_join(t->tid, nullptr);
    }
    if (rc != 0) {
      record_error(kErrJoin, rc, "[THREAD] Failed to join thread. [pthread_join]");
      return -1;
    }
  }
  return 0;
}

void eci_thread_dispose(ecithread_t *thread) {
  if (thread != nullptr) release(thread);
}

void eci_thread_terminate(ecithread_t *thread, int ms) {
  if (thread == nullptr) return;
  int limit = ms == 0 ? kDefaultTerminateMs : ms;
  if (wait_end(thread, limit) != 0) {
    eci_log_print(kLogInfo, 0, nullptr, 0, "eci_thread_terminate timeout. [%d]", limit);
  }
}

int eci_thread_wait_alive(ecithread_t *thread, int ms) {
  if (thread == nullptr) {
    eci_error_set(nullptr, 0, kErrArg, 0, "[THREAD] Failed to wait thread alive.(argument error)", nullptr, 0);
    return -1;
  }
  return wait_end(thread, ms);
}

int eci_thread_is_alive(ecithread_t *thread) {
  if (thread == nullptr) return 0;
  pthread_mutex_lock(&thread->lock);
  int alive = !thread->ended;
  pthread_mutex_unlock(&thread->lock);
  return alive;
}

pthread_t eci_thread_id(void) { return pthread_self(); }

int eci_thread_equal_tid(pthread_t a, pthread_t b) { return pthread_equal(a, b) ? 1 : 0; }

void eci_thread_exit(void *result) { pthread_exit(result); }

}  // extern "C"
