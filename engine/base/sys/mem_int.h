/* Engine-internal allocation helpers beside the allocator table. */
#ifndef MEM_INT_H
#define MEM_INT_H

#include <stdint.h>

/* A zeroed block of n bytes from the allocator in force, or null. With the
 * system library in force it is calloc's, which skips clearing what comes
 * fresh from the kernel; a block the heap reuses is cleared page by page. */
void *eci_mem_zalloc(uint64_t n);

/* A zeroed block of n bytes that lives long and is written once over
 * (a column's ring), or null. With the system library in force a block of
 * ECI_MEM_PAGES_MIN bytes or more is mapped from the kernel directly and
 * *mapped set to 1: its pages are faulted in as the ring is first written
 * and go back whole when it is freed, whatever the heap keeps
 * (eci_mem_keep_freed has the heap serve blocks up to 16 MiB, and calloc
 * clears a reused heap block page by page). Otherwise it is
 * eci_mem_zalloc's block, so a memory limit counts it, and *mapped is 0.
 * Freed with eci_mem_free_pages, the same n and that mapped. */
#define ECI_MEM_PAGES_MIN (128 * 1024)
void *eci_mem_zalloc_pages(uint64_t n, int32_t *mapped);
void eci_mem_free_pages(void *block, uint64_t n, int32_t mapped);

#endif /* MEM_INT_H */
