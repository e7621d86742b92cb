/*
 * rlst_int.h - what the record-id list modules share: reading and writing
 * a packed entry at its width, allocation through the memory driver, and
 * taking a private copy of a wrapped list's ids before changing them.
 */
#ifndef CORVANTA_STORAGE_RLST_INT_H
#define CORVANTA_STORAGE_RLST_INT_H

#include <stdint.h>
#include <string.h>

#include "eci_rlst.h"

/* The unsigned value at slot index of a packed array of width bytes. */
static inline uint64_t rlst_load(const uint8_t *arr, int width, int64_t index)
{
    const uint8_t *p = arr + index * width;
    switch (width) {
    case 1: return *p;
    case 2: { uint16_t v; memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; memcpy(&v, p, 4); return v; }
    default: { uint64_t v; memcpy(&v, p, 8); return v; }
    }
}

static inline void rlst_store(uint8_t *arr, int width, int64_t index, uint64_t value)
{
    uint8_t *p = arr + index * width;
    switch (width) {
    case 1: *p = (uint8_t)value; break;
    case 2: { uint16_t v = (uint16_t)value; memcpy(p, &v, 2); break; }
    case 4: { uint32_t v = (uint32_t)value; memcpy(p, &v, 4); break; }
    default: memcpy(p, &value, 8); break;
    }
}

static inline int rlst_cmp_u64(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

/* Bytes of an array of count entries of width; null with error 1 when the
 * driver has none. A size of 0 takes nothing and returns null without an
 * error, so ok tells the two apart. */
uint8_t *rlst_alloc_array(int64_t count, int width, bool *ok);

/* Records error 1 for a request of the given bytes. */
void rlst_error_memory(int64_t bytes);

/* Before a call changes a wrapped list's ids: gives the list a copy of its
 * own, so that the caller's buffer stays as it was. 0, or -1 (error 1). */
int rlst_own_ids(ecirlst_t *list);

/* The one sort routine. by: 0 id then sub value, 1 id, 2 sub value. */
int rlst_sort_by(ecirlst_t *list, int by);

#endif /* CORVANTA_STORAGE_RLST_INT_H */
