/*
 * eci_queue.h - a bounded blocking queue of elements carried through a
 * function table.
 *
 * The ring starts small and grows in steps up to its capacity; element
 * objects stay in their slots after a pop and are reused by later pushes,
 * and are released only when the queue ends (eci_queue_term).
 *
 * Results of every push and pop:
 *   0  the element was pushed or popped
 *   1  the queue is null or terminated
 *   2  a waiting call was woken but the queue was still full or empty
 *   3  try forms only: the queue is full (push) or empty (pop)
 *   4  the timed wait ran out
 *  -1  failure: mutex, element allocation, copy, growth or signal
 */
#ifndef ECI_QUEUE_H
#define ECI_QUEUE_H

#include <stdint.h>

#include "eci_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How the queue handles element objects; the slot order is fixed. The
 * table is not owned by the queue and must outlive it. */
typedef struct eciqueuefn {
    /* A new element object for a slot, or null; arg is the argument of
     * the push that needs the slot. */
    void *(*alloc)(void *arg);
    /* Releases an element object. */
    void (*free)(void *elem);
    /* Copies element contents: (slot, caller data) on a push, (caller
     * buffer, slot) on a pop, (new slot, old slot) when the ring grows.
     * 0 on success. Runs under the queue's mutex: it must not call back
     * into the queue. */
    int (*copy)(void *dst, void *src);
} eciqueuefn_t;

#define ECI_QUEUE_NAME_SIZE 64

/* Lock order: mutex is a leaf lock; nothing else is taken while it is held
 * apart from the element table's own work. */
typedef struct eciqueue {
    char name[ECI_QUEUE_NAME_SIZE]; /* cut to its first 63 characters */
    void **slots;           /* capacity entries, null until first used */
    uint16_t count;         /* elements queued; guarded by mutex */
    uint16_t windex;        /* slot of the next push; guarded by mutex */
    uint16_t rindex;        /* slot of the next pop; guarded by mutex */
    uint16_t capacity;      /* largest number of slots */
    uint16_t ring;          /* slots in use now; guarded by mutex */
    uint16_t step;          /* slots added when the ring fills */
    uint16_t high_water;    /* largest count seen; guarded by mutex */
    ecimutex_t *mutex;
    uint16_t wait_push;     /* pushers waiting on not_full; guarded by mutex */
    uint16_t wait_pop;      /* poppers waiting on not_empty; guarded by mutex */
    ecicond_t *not_empty;   /* poppers wait here */
    ecicond_t *not_full;    /* pushers wait here */
    int32_t terminated;     /* guarded by mutex */
    const eciqueuefn_t *fn;
    /* Callers inside a queue call, counted before they take the mutex
     * (atomic increment) so that eci_queue_term frees nothing while one of
     * them still needs it; decremented under mutex. */
    int32_t users;
    ecicond_t *drained;     /* eci_queue_term waits here for users to leave */
} eciqueue_t;

/* 0 and the new queue in *out, or -1 (the out argument is then not to be
 * used). The ring starts at the smaller of initial and capacity (at least
 * one slot) and grows by step (at least one) when it fills. */
int eci_queue_create(eciqueue_t **out, const eciqueuefn_t *fn, const char *name,
                     uint16_t capacity, uint16_t initial, uint16_t step);

int eci_queue_trypush(eciqueue_t *queue, void *data, void *arg);
int eci_queue_trypop(eciqueue_t *queue, void *buf);
/* Wait while full or empty; ms 0 waits without limit. A waiting call waits
 * for one wake-up only, then answers 2 if still full or empty. */
int eci_queue_push_timedwait(eciqueue_t *queue, void *data, void *arg, uint32_t ms);
int eci_queue_pop_timedwait(eciqueue_t *queue, void *buf, uint32_t ms);
int eci_queue_push(eciqueue_t *queue, void *data, void *arg);
int eci_queue_pop(eciqueue_t *queue, void *buf);

/* Wakes every waiting pusher and popper: 0, or -1 when the mutex cannot be
 * taken. */
int eci_queue_interrupt_all(eciqueue_t *queue);

/* Marks the queue terminated, wakes every waiter, logs its high-water
 * mark, waits until no caller is left inside the queue, then frees the
 * element objects and the queue. 0, also for null. */
int eci_queue_term(eciqueue_t *queue);

void eci_queue_debug_status(void);

#ifdef __cplusplus
}
#endif

#endif /* ECI_QUEUE_H */
