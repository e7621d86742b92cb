/*
 * lock_int.h - the lock manager's level transitions (lock_level.cpp),
 * shared by the public calls (lock.cpp) and the dump (lock_debug.cpp).
 *
 * Every function here runs with lm_mutex held by its caller.
 */
#ifndef ECI_LOCK_INT_H
#define ECI_LOCK_INT_H

#include "eci_lock.h"

/* Names of the levels LKT_NUL..LKT_EXC. */
extern const char *const eci_lm_int_lock_name[LKT_EXC + 1];

/* The thread's slot, or null when it holds none. */
ecilmslot_t *eci_lm_int_find(ecilm_t *lm, int32_t tid);
/* The thread's level: its slot's, LKT_NUL without one. */
int eci_lm_int_level(ecilm_t *lm, int32_t tid);

/* One attempt to raise the thread to level, without waiting: 0 granted, 1
 * busy, -1 (24005, I/O). LKT_RES and LKT_EXC only for a thread already at
 * LKT_SHA or above (24001 otherwise). */
int eci_lm_int_acquire(ecilm_t *lm, int32_t tid, int level);
/* One attempt of a thread of a process that holds no lock to go straight
 * to LKT_RES in two range calls instead of four: 0 granted, 1 not this
 * way (the process or the thread holds a level already, no free slot, or
 * a range was refused: nothing is held then, and the caller goes in step
 * by step, which answers busy as before), -1 (I/O). */
int eci_lm_int_join_as_writer(ecilm_t *lm, int32_t tid);
/* Lowers the thread of slot to target (LKT_NUL or LKT_SHA); see
 * lock_level.cpp. 0 or -1 (I/O). */
int eci_lm_int_release(ecilm_t *lm, ecilmslot_t *slot, int target, int shared_only);
/* Takes a thread at LKT_PEN back to LKT_RES, giving up the pending byte.
 * 0 or -1 (I/O). */
int eci_lm_int_pending_to_reserved(ecilm_t *lm, ecilmslot_t *slot);

/* Takes a thread at LKT_PEN or LKT_EXC back to level (LKT_SHA or LKT_RES)
 * without leaving: the shared range back to a read lock, the pending byte
 * (and, for LKT_SHA, the reserved byte) given up. 0 or -1 (I/O). */
int eci_lm_int_step_down(ecilm_t *lm, ecilmslot_t *slot, int level);

/* 1 when another process holds a write lock on the reserved byte, 0 when
 * not, -1 (I/O). */
int eci_lm_int_reserved_elsewhere(ecilm_t *lm);

#endif /* ECI_LOCK_INT_H */
