/*
 * orl_int.h - what the ordered-list files share: the header and list page
 * layouts (see eci_orl.h), checked page reads and the page-list walk.
 */
#ifndef ORL_INT_H
#define ORL_INT_H

#include <stdint.h>
#include <string.h>

#include "crl_int.h"
#include "eci_orl.h"
#include "eci_page.h"

#define ORL_H_IDXID 0
#define ORL_H_LAST 4
#define ORL_H_FREE 8
#define ORL_H_SEG 12
#define ORL_H_RSIZE 16
#define ORL_H_RTYPE 18
#define ORL_H_CBLK 20
#define ORL_H_UNIT 22

#define ORL_P_ALLOC 0
#define ORL_P_FREE 4
#define ORL_P_COUNT 8
#define ORL_P_PREV 12
#define ORL_P_NEXT 16

static inline uint32_t orl_get32(const uint8_t *p, int off)
{
    uint32_t v;
    memcpy(&v, p + off, 4);
    return v;
}
static inline void orl_put32(uint8_t *p, int off, uint32_t v) { memcpy(p + off, &v, 4); }
static inline uint16_t orl_get16(const uint8_t *p, int off)
{
    uint16_t v;
    memcpy(&v, p + off, 2);
    return v;
}
static inline void orl_put16(uint8_t *p, int off, uint16_t v) { memcpy(p + off, &v, 2); }
static inline uint8_t *orl_rid(const eciorl_t *orl, uint8_t *page, int32_t i)
{
    return page + ECI_ORL_PAGE_HDR + (size_t)i * orl->or_rsize;
}

/* The header page's fields into orl (storage, header page and per-page
 * count set); -1 (31202) when they cannot be trusted. */
int orl_hdr_read(ecistm_t *stm, int32_t idxid, uint32_t hdr, eciorl_t *orl);
/* Writes the allocation-chain and free-list heads back. */
int orl_hdr_write(eciorl_t *orl);
/* The chunk layout of the store. */
int orl_chunk_of(const eciorl_t *orl, crlchunk *c);
/* Most steps a walk of the store's pages may take before it is taken for
 * a loop. */
uint32_t orl_walk_bound(const eciorl_t *orl);

/* A walk of a page list from its first page; each page's count and its
 * link back to the page before are checked, so that a damaged list ends
 * the walk with 31202 instead of running on. */
struct orlwalk {
    eciorl_t *orl;
    uint32_t prev;  /* page before the current one */
    uint32_t bno;   /* current page, 0 at the end */
    uint8_t *page;  /* pinned current page */
    int32_t count;  /* its record ids */
};
/* 1 with the next page pinned, 0 at the end, -1. The caller ends each
 * page's pin with orl_walk_done before asking for the next. */
int orl_walk_next(orlwalk *w);
/* Ends the current page's pin: written back when dirty. */
int orl_walk_done(orlwalk *w, bool dirty);

/* A batch of pages per allocation linked after last (0: a new list); its
 * first page in *first. */
int orl_batch(eciorl_t *orl, uint32_t last, uint32_t *first);

int orl_plist_insert(eciorl_t *orl, const ecisegloc_t *addr, const void *rid);
int orl_plist_delete(eciorl_t *orl, const ecisegloc_t *addr, const void *rid);
int orl_plist_gettop(eciorl_t *orl, const ecisegloc_t *addr, void *out);
int orl_plist_free(eciorl_t *orl, const ecisegloc_t *addr);
int orl_plist_getlst(eciorl_t *orl, const ecisegloc_t *addr, int32_t n, ecirlst_t *list,
                     int32_t *intr);

#endif /* ORL_INT_H */
