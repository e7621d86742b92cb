/*
 * eci_select.h - readiness wait over up to twelve descriptors.
 *
 * Results of eci_select_wait: 0 with the result filled, 1 time-out, 2
 * interrupted by a signal, -1 failure.
 */
#ifndef ECI_SELECT_H
#define ECI_SELECT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_SELECT_MAX 12

/* Mode bit asking for writability; without it the wait is for readable. */
#define ECI_SELECT_WRITE 0x4

typedef struct eciselect {
    int32_t maxfd;               /* largest descriptor entered, 0 when none */
    int32_t fds[ECI_SELECT_MAX];
    int32_t count;               /* slots in use */
    /* eci_select_soon's memory of how its looks went: the halvings of
     * the next look's length, and waits left to make without a look. */
    int32_t look_shift;
    int32_t look_skip;
} eciselect_t;

typedef struct eciselret {
    int32_t fds[ECI_SELECT_MAX]; /* descriptors that became ready */
    int32_t pos[ECI_SELECT_MAX]; /* each one's slot in the readiness set */
    int32_t count;
    int32_t mode;                /* the wait's mode masked with 7 */
} eciselret_t;

/* An empty set, or null (1). */
eciselect_t *eci_select_create(void);
void eci_select_dispose(eciselect_t *set); /* null ignored */
/* Adds a descriptor: 1 when added, 0 on failure (10451 null set or
 * negative descriptor, 10452 all slots used). */
int eci_select_entry(eciselect_t *set, int fd);
/* Waits up to ms milliseconds (0 only polls, never unlimited) for any
 * descriptor of the set to become ready. On 0 the result lists the ready
 * descriptors in slot order. Failures: 10451 null argument, 601 wait. */
int eci_select_wait(eciselect_t *set, int mode, int ms, eciselret_t *result);
/* 1 when a descriptor of the set becomes ready (readable, or writable with
 * ECI_SELECT_WRITE) within ns nanoseconds, looked at without sleeping; else
 * 0. Sockets that wait for a peer's answer look this long before they sleep
 * in eci_select_wait: an answer that follows within tens of microseconds (a
 * batch read ahead, the next request of a client sending ahead) then finds
 * the thread awake, and the peer's send need not wake it, which on a
 * paravirtualised machine is the larger part of the send.
 * A look that finds nothing halves the set's next one; past a sixteenth of
 * ns the set makes its next 64 waits without looking, then looks for ns
 * again. On a busy machine the peer often shares the looking thread's core
 * and cannot answer until the look ends, so each such look only delayed
 * it; a look that finds its answer restores the whole length. */
int eci_select_soon(eciselect_t *set, int mode, int64_t ns);

#ifdef __cplusplus
}
#endif

#endif /* ECI_SELECT_H */
