/* Engine-internal allocation helpers beside the allocator table. */
#ifndef MEM_INT_H
#define MEM_INT_H

#include <stdint.h>

/* A zeroed block of n bytes from the allocator in force, or null. With the
 * system library in force it is calloc's: fresh pages of a large block come
 * zeroed from the kernel and stay untouched until written, where a memset
 * would fault in and clear every page of every column's ring at creation. */
void *eci_mem_zalloc(uint64_t n);

#endif /* MEM_INT_H */
