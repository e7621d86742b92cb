/*
 * thread_int.h - the records behind the mutex and condition handles of
 * eci_thread.h, and the deadline arithmetic shared by every timed wait.
 */
#ifndef ECI_THREAD_INT_H
#define ECI_THREAD_INT_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "eci_thread.h"

struct ecimutex {
  pthread_mutex_t mutex;
};

struct ecicond {
  pthread_cond_t cond;
  /* The clock its deadlines are measured on: CLOCK_REALTIME for handles of
   * eci_thread_cond_create, CLOCK_MONOTONIC for the engine's own waits. */
  clockid_t clock;
};

/* A condition on the given clock, or null with the error recorded as for
 * eci_thread_cond_create. */
ecicond_t *eci_thread_cond_create_clock(clockid_t clock);

/* The absolute deadline ms milliseconds from now on the given clock. On the
 * real-time clock it is taken from the time of day in microseconds, as
 * every real-time wait of the engine has always computed it. */
struct timespec eci_thread_deadline(clockid_t clock, uint32_t ms);

#endif /* ECI_THREAD_INT_H */
