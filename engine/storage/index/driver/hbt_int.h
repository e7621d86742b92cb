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

/* Creates the B-tree of btdesc (which creation completes), then writes the
 * header (n bytes, holding btdesc) into a new page of the index's page
 * group and names it in desc's root block: 0, or -1. */
int hbt_create(ecistm_t *stm, eciidxdesc_t *desc, eciidxdesc_t *btdesc, const void *hdr, size_t n);
/* A zeroed open state of size bytes whose head names stm and idx's
 * descriptor, with the header page read into it at hdr_off (n bytes);
 * null on failure. */
void *hbt_open_state(ecistm_t *stm, const eciidx_t *idx, size_t size, size_t hdr_off, size_t n);
/* Opens the B-tree of btdesc (inside the state) into the state's head:
 * the state, or null with the state freed. */
void *hbt_open_tree(void *state, const eciidxdesc_t *btdesc);
/* Frees a state whose B-tree is not open yet. */
void hbt_discard(void *state);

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
