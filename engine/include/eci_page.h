/*
 * eci_page.h - the page layer: the one door through which index structures
 * reach blocks.
 *
 * Every call picks the cache for the calling thread and makes exactly one
 * cache call under the storage manager's mutex. The thread that owns the
 * database's running transaction goes to the transaction cache with that
 * transaction; every other thread (and temporary storage) goes to the data
 * cache without one, so it sees the data as last committed and never the
 * running transaction's changes.
 *
 * A cache call that fails makes the page layer ask eci_stm_failed, so that
 * a failed write-back fails the storage at once.
 *
 * Results: functions that hand out a block number return it, or 0 on
 * failure; the others 0 or -1. 23001 for a missing storage manager, page
 * or output.
 */
#ifndef ECI_PAGE_H
#define ECI_PAGE_H

#include <stdint.h>

#include "eci_stm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_PAGE_E_ARG 23001

/* A new block, returned pinned and cleared in *page; its number. */
uint32_t eci_page_new(ecistm_t *stm, int32_t group, void **page);
/* Block bno pinned in *page; bno. */
uint32_t eci_page_get(ecistm_t *stm, uint32_t bno, int32_t group, void **page);
/* Unpins a page. */
int eci_page_release(ecistm_t *stm, void *page);
/* Marks a page dirty and unpins it. */
int eci_page_write_release(ecistm_t *stm, void *page);
/* Frees a block pinned exactly once; the page is unpinned. */
int eci_page_delete(ecistm_t *stm, void *page);
/* Frees block bno. */
int eci_page_drop(ecistm_t *stm, uint32_t bno);
/* Frees count blocks linked from first to last through their first four
 * bytes (little-endian block numbers). */
int eci_page_drop_range(ecistm_t *stm, int32_t group, uint32_t first, uint32_t last, uint32_t count);
/* The data of block bno while the calling thread's cache, or the data cache,
 * holds it pinned; null otherwise (nothing is recorded). Takes no pin: it
 * lets a caller check a page address it was handed before reading through
 * it. */
void *eci_page_find_pinned(ecistm_t *stm, uint32_t bno);

/* A page remembered at its release, so that the next read of the same
 * block can skip the pin and the cache lookup: it still holds the block
 * while the buffer keeps its stamp, no page buffers were freed since and
 * the calling thread still reads the cache it lay in (a begin or a commit
 * moves a thread between the data and the transaction cache). No pin is
 * kept, so the page stays free for eviction and freeing. */
typedef struct ecipagememo {
    void *pm_data;        /* page data, null when nothing is remembered */
    const void *pm_cache; /* the cache the page lay in */
    uint64_t pm_epoch;    /* eci_cm_buffer_epoch at the release */
    uint32_t pm_bno;      /* block number */
    uint32_t pm_stamp;    /* the buffer's pg_stamp at the release */
} ecipagememo_t;

/* What eci_page_read_memo answers when memo no longer holds its page. */
#define ECI_PAGE_STALE (-2)

/* Reads a remembered page; fn gets the page data and arg, and returns
 * -1 or above. */
typedef int (*ecipage_read_fn)(void *data, void *arg);

/* As eci_page_release, remembering the page in *memo (cleared when the
 * release fails). */
int eci_page_release_memo(ecistm_t *stm, void *page, ecipagememo_t *memo);
/* Runs fn on memo's page when it still holds block bno unchanged, under
 * the storage manager's mutex in place of a pin (fn must make no page
 * call): fn's result. ECI_PAGE_STALE, with memo cleared, when the page
 * went or changed; -1 when the mutex fails. */
int eci_page_read_memo(ecistm_t *stm, ecipagememo_t *memo, uint32_t bno, ecipage_read_fn fn,
                       void *arg);

#ifdef __cplusplus
}
#endif

#endif /* ECI_PAGE_H */
