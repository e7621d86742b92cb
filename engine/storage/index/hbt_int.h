/*
 * hbt_int.h - what the index kinds kept in one B-tree beside a header page
 * share (the Z-order and the n-gram full-text index): their open state
 * begins with an ecihbt_t, so that the slots that only pass a call to the
 * B-tree, the level copies and the header page's write and read serve both.
 */
#ifndef CORVANTA_STORAGE_HBT_INT_H
#define CORVANTA_STORAGE_HBT_INT_H

#include <stddef.h>

#include "eci_bt.h"

/* Writes the header (n bytes) into a new page of group: its number, or 0. */
uint32_t hbt_put_header(ecistm_t *stm, int32_t group, const void *hdr, size_t n);
/* Reads n bytes of the header page into hdr: 0, or -1. */
int hbt_get_header(ecistm_t *stm, uint32_t page, int32_t group, void *hdr, size_t n);

/* A copy of state (size bytes, beginning with an ecihbt_t) with its own
 * B-tree handle copy, for a transaction level; null on failure. */
void *hbt_dup(const void *state, size_t size);

/* Slots of the driver table, for a state that begins with an ecihbt_t. */
int hbt_export(void *state, eciio_t *file);
int hbt_import(void *state, eciio_t *file, int64_t offset, int32_t *format);
int hbt_drop(void *state, int level);  /* the B-tree, then the header page */
int hbt_empty(void *state, int level);
void hbt_close(void *state);           /* level 0 */
void hbt_desc_free(void *state);       /* a level copy */
void hbt_desc_commit(void *to, void *from);
void hbt_debug(void *state, void *out);

#endif /* CORVANTA_STORAGE_HBT_INT_H */
