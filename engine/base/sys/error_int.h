/*
 * error_int.h - the thread's error record as the library's own public
 * calls see it on entry.
 *
 * Every public call starts by emptying the record's stack and dropping a
 * saved error (eci_error_save_clear_int). On the hot paths (a sample
 * insert costs a few nanoseconds) the call itself and the stores were a
 * fifth of the work, although the record is almost always empty already:
 * the inline check calls out only when there is something to clear. The
 * record and the count stay inside the library (hidden).
 */
#ifndef ECI_ERROR_INT_H
#define ECI_ERROR_INT_H

#include "eci_error.h"

#ifdef __cplusplus
extern "C" {
#endif

extern __thread ecierr_t eci_t_err __attribute__((visibility("hidden")));

/* The number of threads whose record holds anything the entry clear
 * removes, each thread moving only its own part (error.cpp). While it is
 * 0, no thread's record needs the clear and the call reads no
 * thread-local at all: through the TLS descriptor that read was a fifth
 * of a one-sample insert. */
extern int eci_g_err_due __attribute__((visibility("hidden")));

/* 1 when eci_error_save_clear_int would change the record: the stack,
 * the pool or the saved error holds anything. */
static inline int eci_error_save_clear_due(void)
{
    if (__atomic_load_n(&eci_g_err_due, __ATOMIC_RELAXED) == 0) return 0;
    const ecierr_t *e = &eci_t_err;
    return (e->count | e->pool_used) != 0 || e->save.time.year > 0;
}

/* 1 while the thread's record has a cause, that is while
 * eci_error_clear_int has work: kept beside the record, initial-exec, so
 * that the public calls that clear the record on entry (a cursor step
 * costs some ten nanoseconds) read one byte off the thread pointer
 * instead of calling out and through the TLS descriptor. */
extern __thread uint8_t eci_t_err_caused
    __attribute__((tls_model("initial-exec"), visibility("hidden")));

/* eci_error_clear_int, calling out only when it has work. */
static inline void eci_error_clear_fast(void)
{
    if (__builtin_expect(eci_t_err_caused != 0, 0)) eci_error_clear_int();
}

/* A copy of the calling thread's whole record, for a step that resets the
 * record (every egi_ call clears it on entry) but runs after a failure that
 * must stay the one the public call reports: keep before the step, put back
 * after it. The copy's references point into this thread's record, so it is
 * put back on the thread that kept it. What the step recorded meanwhile is
 * dropped from the record (it was written to the engine log). */
void eci_error_keep(ecierr_t *copy) __attribute__((visibility("hidden")));
void eci_error_put_back(const ecierr_t *copy) __attribute__((visibility("hidden")));

/* eci_error_save_clear_int, calling out only when it has work. */
static inline void eci_error_save_clear_fast(void)
{
    if (eci_error_save_clear_due()) eci_error_save_clear_int();
}

#ifdef __cplusplus
}
#endif

#endif /* ECI_ERROR_INT_H */
