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

#ifdef __cplusplus
}
#endif

#endif /* ECI_PAGE_H */
