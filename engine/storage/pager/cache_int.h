/*
 * cache_int.h - what the block cache's modules share: the lookup that finds
 * or frees a buffer for a block (cache.cpp), the routing of block reads and
 * write-backs (cache_io.cpp), page checks and the little-endian free-list
 * link.
 *
 * A page buffer moves through these states:
 *
 *   RELEASED (on the release list, no block)
 *     -> CLEAN      [eci_cm_int_lookup, then eci_cm_int_read_block]
 *   CLEAN -> DIRTY  [eci_cm_write_release, eci_cm_new, eci_cm_delete]
 *   DIRTY -> CLEAN  [eci_cm_int_write_block: eviction, eci_cm_write_cache]
 *   CLEAN or DIRTY -> RELEASED
 *                   [eci_cm_int_unlink: the discards, a failed read]
 *   CLEAN -> (another block) [eci_cm_int_lookup evicting it]
 *
 * Pin counts are orthogonal: any CLEAN or DIRTY page may be pinned, and an
 * eviction takes only unpinned ones. Invariants: a buffer is on the release
 * list exactly when it holds no block; a buffer holding a block is in its
 * hash chain and in the LRU ring; cm_dirty counts the DIRTY pages and
 * cm_pins the pins of all pages. cm_wcnt counts the page changes
 * (write-release, new, delete) since the cache was last emptied; a
 * write-back does not lower it.
 */
#ifndef ECI_CACHE_INT_H
#define ECI_CACHE_INT_H

#include <stdint.h>
#include <string.h>

#include "eci_cache.h"
#include "eci_error.h"

static_assert(sizeof(ecicmpage_t) % 16 == 0, "block data must stay 16-byte aligned");

static inline uint8_t *cm_data(ecicmpage_t *pg) { return (uint8_t *)(pg + 1); }

/* The free-list link in a block's first four bytes, little-endian like
 * every field of the block file. */
static inline uint32_t cm_get_link(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline void cm_put_link(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static inline void cm_set_dirty(ecicmpage_t *pg)
{
    if (!(pg->pg_flags & ECI_CM_F_DIRTY)) {
        pg->pg_flags |= ECI_CM_F_DIRTY;
        pg->pg_cache->cm_dirty++;
    }
}
static inline void cm_set_clean(ecicmpage_t *pg)
{
    if (pg->pg_flags & ECI_CM_F_DIRTY) {
        pg->pg_flags &= (uint16_t)~ECI_CM_F_DIRTY;
        pg->pg_cache->cm_dirty--;
    }
}
/* What a block holds may have changed: the buffer's data (see pg_stamp)
 * and, for every reader of private copies, the content generation. */
static inline void cm_touch(ecicmpage_t *pg)
{
    pg->pg_stamp++;
    __atomic_fetch_add(&eci_g_cm_content_gen, 1, __ATOMIC_RELEASE);
}
/* The buffer's bytes now are, or are about to be, another copy of what the
 * block already held: a block read into it, or the buffer handed to
 * another block. Whatever was derived from the buffer itself goes (the
 * stamp); a private copy of any block still shows it as it is, so the
 * content generation stays. Every way a block's content can differ at its
 * next read (a write, a commit, a rollback, another process's commit) goes
 * through cm_touch or a discard, which raise it. */
static inline void cm_restamp(ecicmpage_t *pg) { pg->pg_stamp++; }
/* A discard: blocks this cache may have held are to be read again from
 * where they now lie, which may hold other content. Raised whether the
 * block was cached or not, since a copy may outlive the buffer it was
 * taken from. */
static inline void cm_content_changed(void)
{
    __atomic_fetch_add(&eci_g_cm_content_gen, 1, __ATOMIC_RELEASE);
}
/* One page written, created or freed: counted for the cache's usage. */
static inline void cm_count_change(ecicmpage_t *pg) { pg->pg_cache->cm_wcnt++; }
static inline void cm_pin(ecicmpage_t *pg)
{
    pg->pg_pin++;
    pg->pg_cache->cm_pins++;
}

/* The page of a caller's data pointer, checked: 21001 null, 21004 bad
 * magic, 21009 no owning cache. Null after recording the error. */
ecicmpage_t *eci_cm_int_check_page(void *data);

/* The counters allocation and freeing use: the innermost level's inside a
 * transaction (21010 when it has none), else the block manager's of the
 * cache's area. */
ecibcnt_t *eci_cm_int_counters(ecicm_t *cm, const ecicmtrn_t *trn);

/* Finds the buffer of block bno, making it the most recently used page:
 * 1 when it was cached, 0 when a buffer now carries the block with no data
 * yet (clean, unpinned), -1 on failure (1, 21008, 121002, or a failed
 * write-back of the evicted page, which stays cached and dirty). */
int eci_cm_int_lookup(ecicm_t *cm, uint32_t bno, int32_t group, const ecicmtrn_t *trn,
                      ecicmpage_t **out);
/* Takes the page out of its hash chain and the ring, clears it and puts its
 * buffer on the release list. Nothing is written. */
void eci_cm_int_unlink(ecicm_t *cm, ecicmpage_t *pg);

/* Reads the current copy of the page's block: a journal block of the
 * transaction, else the WAL, else the data file (or the cache's own area
 * outside a transaction). 0, or -1 (21011 with the block). */
int eci_cm_int_read_block(ecicm_t *cm, ecicmpage_t *pg, const ecicmtrn_t *trn);
/* Writes a dirty page back: inside a transaction to the journal block the
 * innermost level records for it (a new one when it records none), else
 * to the cache's area. On success the page is clean; on failure (21001,
 * 21012, 21013, 21017, 121001) it stays dirty. */
int eci_cm_int_write_block(ecicm_t *cm, ecicmpage_t *pg, const ecicmtrn_t *trn);

#endif /* ECI_CACHE_INT_H */
