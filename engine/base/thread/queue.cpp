/*
 * Bounded blocking queues whose ring grows in steps up to a capacity.
 *
 * Elements are carried by the caller's function table: an element object is
 * made for a slot the first time the slot is used and stays there, reused
 * by later pushes, until the queue ends. A waiting push or pop waits for
 * one wake-up only and then answers 2 if it still cannot proceed; callers
 * loop on that themselves.
 *
 *   OPEN --eci_queue_term--> TERMINATED --last caller leaves--> freed
 *
 * While TERMINATED every call answers 1. eci_queue_term frees nothing until
 * the callers counted in users have left, so a thread woken by the
 * termination never touches freed memory.
 *
 * Ring invariant: the queued elements are the count slots from rindex
 * onward, wrapping at ring. A full ring has windex == rindex, so a ring
 * that cannot grow must never take one more element: it would overwrite
 * the oldest.
 */
#include "eci_queue.h"

#include <stdio.h>
#include <string.h>

#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "thread_int.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kLogWarn = 1;
constexpr int kLogMessage = 3;

/* Slice of the termination's wait for callers to leave; every leaving
 * caller signals, the slice only guards against a lost signal. */
constexpr uint32_t kDrainSliceMs = 250;

enum Result { kDone = 0, kTerminated = 1, kWoken = 2, kFullEmpty = 3, kTimedOut = 4, kFailed = -1 };

void warn(const char *text) { eci_log_print(kLogWarn, 0, nullptr, 0, "%s", text); }

uint16_t next_slot(uint16_t index, uint16_t ring) { return static_cast<uint16_t>(index + 1 == ring ? 0 : index + 1); }

/* Counts the caller in and takes the mutex; false (caller not counted)
 * when the mutex cannot be taken. */
bool enter(eciqueue_t *q) {
  __atomic_add_fetch(&q->users, 1, __ATOMIC_ACQ_REL);
  if (eci_mutex_lock(q->mutex) == 0) return true;
  __atomic_sub_fetch(&q->users, 1, __ATOMIC_ACQ_REL);
  return false;
}

/* Counts the caller out and releases the mutex; the last caller out of a
 * terminated queue lets eci_queue_term go on. */
void leave(eciqueue_t *q) {
  if (__atomic_sub_fetch(&q->users, 1, __ATOMIC_ACQ_REL) == 0 && q->terminated) eci_thread_cond_signal(q->drained);
  eci_mutex_unlock(q->mutex);
}

/* One wait on cond with the caller counted in *waiting: 0 woken, 4 timed
 * out, -1 failed. ms 0 waits without limit. */
int wait_once(eciqueue_t *q, ecicond_t *cond, uint16_t *waiting, uint32_t ms) {
  ++*waiting;
  int rc = ms == 0 ? eci_thread_cond_wait(cond, q->mutex) : eci_thread_cond_timedwait(cond, q->mutex, ms);
  --*waiting;
  if (rc == 1) return kTimedOut;
  return rc == 0 ? kDone : kFailed;
}

/* Makes the element object of a slot when it has none yet. */
bool ensure_elem(eciqueue_t *q, uint16_t slot, void *arg) {
  if (q->slots[slot] == nullptr) q->slots[slot] = q->fn->alloc(arg);
  return q->slots[slot] != nullptr;
}

/* Widens a full ring by the growth step, keeping the elements in order.
 * On failure nothing of the ring's shape changes, so a later push can try
 * again; element objects made meanwhile stay in their slots for reuse. */
int grow(eciqueue_t *q, void *arg) {
  const uint16_t old = q->ring;
  const int wanted = old + q->step;
  const uint16_t size = static_cast<uint16_t>(wanted < q->capacity ? wanted : q->capacity);
  uint16_t windex = q->windex;
  if (q->windex > q->rindex) {
    /* contiguous already */
  } else if (q->rindex == 0) {
    windex = size == old ? 0 : old;
  } else {
    /* The wrapped head (slots 0 up to rindex) moves behind the old end. A
     * source slot i is overwritten only as destination i - step, after it
     * has been copied. */
    uint16_t dst = old;
    for (uint16_t i = 0; i < q->rindex; ++i) {
      if (!ensure_elem(q, dst, arg) || q->fn->copy(q->slots[dst], q->slots[i]) != 0) return kFailed;
      dst = static_cast<uint16_t>(dst + 1 == size ? 0 : dst + 1);
    }
    windex = dst;
  }
  q->windex = windex;
  q->ring = size;
  return kDone;
}

int push_locked(eciqueue_t *q, void *data, void *arg, bool waits, uint32_t ms) {
  if (q->terminated) return kTerminated;
  if (q->count >= q->capacity) {
    if (!waits) return kFullEmpty;
    int rc = wait_once(q, q->not_full, &q->wait_push, ms);
    if (rc != kDone) return rc;
    if (q->terminated) return kTerminated;
    if (q->count >= q->capacity) return kWoken;
  }
  /* Only after an earlier failed growth is the ring full below capacity. */
  if (q->count == q->ring && grow(q, arg) != kDone) return kFailed;
  if (!ensure_elem(q, q->windex, arg)) {
    warn(waits ? "[QUEUE] Failed to push.[queue_alloc_elem]" : "[QUEUE] Failed to try push.[queue_alloc_elem]");
    return kFailed;
  }
  if (q->fn->copy(q->slots[q->windex], data) != 0) {
    warn(waits ? "[QUEUE] Failed to push.[queue_copy_elem]" : "[QUEUE] Failed to try push.[queue_copy_elem]");
    return kFailed;
  }
  q->windex = next_slot(q->windex, q->ring);
  ++q->count;
  if (q->count > q->high_water) q->high_water = q->count;

  int result = kDone;
  if (q->count == q->ring && q->ring < q->capacity && grow(q, arg) != kDone) result = kFailed;
  /* The element is queued even when growth failed, so poppers still hear of it. */
  if (q->wait_pop > 0 && eci_thread_cond_signal(q->not_empty) != 0) result = kFailed;
  return result;
}

int pop_locked(eciqueue_t *q, void *buf, bool waits, uint32_t ms) {
  if (q->terminated) return kTerminated;
  if (q->count == 0) {
    if (!waits) return kFullEmpty;
    int rc = wait_once(q, q->not_empty, &q->wait_pop, ms);
    if (rc != kDone) return rc;
    if (q->terminated) return kTerminated;
    if (q->count == 0) return kWoken;
  }
  if (q->fn->copy(buf, q->slots[q->rindex]) != 0) return kFailed;
  q->rindex = next_slot(q->rindex, q->ring);
  --q->count;
  if (q->wait_push > 0 && eci_thread_cond_signal(q->not_full) != 0) return kFailed;
  return kDone;
}

int push(eciqueue_t *q, void *data, void *arg, bool waits, uint32_t ms) {
  if (q == nullptr) return kTerminated;
  if (!enter(q)) return kFailed;
  int result = push_locked(q, data, arg, waits, ms);
  leave(q);
  return result;
}

int pop(eciqueue_t *q, void *buf, bool waits, uint32_t ms) {
  if (q == nullptr) return kTerminated;
  if (!enter(q)) return kFailed;
  int result = pop_locked(q, buf, waits, ms);
  leave(q);
  return result;
}

void destroy(eciqueue_t *q) {
  if (q->slots != nullptr) {
    /* Slots past the ring may hold objects made by a failed growth. */
    for (int i = 0; i < q->capacity; ++i) {
      if (q->slots[i] != nullptr) q->fn->free(q->slots[i]);
    }
    eci_g_memdrv.mem_free(q->slots);
  }
  eci_thread_cond_destroy(q->drained);
  eci_thread_cond_destroy(q->not_full);
  eci_thread_cond_destroy(q->not_empty);
  eci_mutex_dispose(q->mutex);
  eci_g_memdrv.mem_free(q);
}

}  // namespace

extern "C" {

int eci_queue_create(eciqueue_t **out, const eciqueuefn_t *fn, const char *name, uint16_t capacity,
                     uint16_t initial, uint16_t step) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || fn == nullptr || fn->alloc == nullptr || fn->free == nullptr || fn->copy == nullptr) {
    warn("[QUEUE] Failed to create queue.[function table is null]");
    return -1;
  }
  auto *q = static_cast<eciqueue_t *>(eci_g_memdrv.mem_malloc(sizeof(eciqueue_t)));
  if (q == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "[QUEUE] Failed to create queue.[malloc]", nullptr, 0);
    return -1;
  }
  memset(q, 0, sizeof *q);
  q->fn = fn;
  snprintf(q->name, sizeof q->name, "%s", name != nullptr ? name : "");
  const uint64_t slot_bytes = sizeof(void *) * (capacity > 0 ? capacity : 1);
  q->slots = static_cast<void **>(eci_g_memdrv.mem_malloc(slot_bytes));
  if (q->slots == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "[QUEUE] Failed to create queue.[malloc]", nullptr, 0);
    destroy(q);
    return -1;
  }
  memset(q->slots, 0, slot_bytes);
  q->capacity = capacity;
  /* A ring of no slots, or a step of none, could never hold or make room
   * for an element below the capacity. */
  q->ring = initial < capacity ? initial : capacity;
  if (q->ring == 0 && capacity > 0) q->ring = 1;
  q->step = step > 0 ? step : 1;

  if ((q->mutex = eci_mutex_create()) == nullptr) {
    warn("[QUEUE] Failed to create queue.[eci_mutex_create]");
    destroy(q);
    return -1;
  }
  if ((q->not_empty = eci_thread_cond_create_clock(CLOCK_MONOTONIC)) == nullptr) {
    warn("[QUEUE] Failed to create queue.[eci_thread_cond_create]");
    destroy(q);
    return -1;
  }
  if ((q->not_full = eci_thread_cond_create_clock(CLOCK_MONOTONIC)) == nullptr ||
      (q->drained = eci_thread_cond_create_clock(CLOCK_MONOTONIC)) == nullptr) {
    warn("[QUEUE] Failed to create queue.[eci_thre_cond_create]");
    destroy(q);
    return -1;
  }
  *out = q;
  return 0;
}

int eci_queue_trypush(eciqueue_t *queue, void *data, void *arg) { return push(queue, data, arg, false, 0); }

int eci_queue_trypop(eciqueue_t *queue, void *buf) { return pop(queue, buf, false, 0); }

int eci_queue_push_timedwait(eciqueue_t *queue, void *data, void *arg, uint32_t ms) {
  return push(queue, data, arg, true, ms);
}

int eci_queue_pop_timedwait(eciqueue_t *queue, void *buf, uint32_t ms) { return pop(queue, buf, true, ms); }

int eci_queue_push(eciqueue_t *queue, void *data, void *arg) { return push(queue, data, arg, true, 0); }

int eci_queue_pop(eciqueue_t *queue, void *buf) { return pop(queue, buf, true, 0); }

int eci_queue_interrupt_all(eciqueue_t *queue) {
  if (queue == nullptr || !enter(queue)) return -1;
  int result = 0;
  if (eci_thread_cond_broadcast(queue->not_full) != 0) result = -1;
  if (eci_thread_cond_broadcast(queue->not_empty) != 0) result = -1;
  leave(queue);
  return result;
}

int eci_queue_term(eciqueue_t *queue) {
  if (queue == nullptr) return 0;
  /* Without the mutex nobody can be told to leave; leaking the queue is
   * the only safe answer. */
  if (eci_mutex_lock(queue->mutex) != 0) return -1;
  queue->terminated = 1;
  eci_thread_cond_broadcast(queue->not_full);
  eci_thread_cond_broadcast(queue->not_empty);
  eci_log_print(kLogMessage, 0, nullptr, 0, "queue:[%s] max elements count is %d", queue->name,
                static_cast<int>(queue->high_water));
  while (__atomic_load_n(&queue->users, __ATOMIC_ACQUIRE) > 0) {
    eci_thread_cond_timedwait(queue->drained, queue->mutex, kDrainSliceMs);
  }
  eci_mutex_unlock(queue->mutex);
  destroy(queue);
  return 0;
}

void eci_queue_debug_status(void) {}

}  // extern "C"
