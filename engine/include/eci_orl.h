/*
 * eci_orl.h - ordered record lists: the other store of a non-unique
 * B-tree's overflow lists.
 *
 * A list starts as a chunk of segment units, as in the chunked store
 * (eci_crl.h); a chunk that would outgrow one segment block becomes a
 * chain of whole list pages, taken and recycled in batches of the store's
 * pages per allocation. Addresses: all zero none; block, unit >= 1, count
 * a chunk; first list page, 0, 0 a page list.
 *
 * Header page of a store (host order):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *   0       4     index id (page group)
 *   4       4     last list page allocated: head of the allocation chain
 *   8       4     head of the free page list
 *   12      4     segment id
 *   16      2     record-id size R
 *   18      2     record-id type
 *   20      2     pages per allocation
 *   22      2     chunk unit
 *
 * List page (host order):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *   0       4     allocation chain: the page allocated before this one
 *   4       4     free link: next free page while the page is free
 *   8       4     record-id count in this page
 *   12      4     previous page of its list
 *   16      4     next page of its list
 *   20      ...   record ids, ascending within the page
 */
#ifndef ECI_ORL_H
#define ECI_ORL_H

#include <stdint.h>

#include "eci_crl.h"
#include "eci_rlst.h"
#include "eci_seg.h"
#include "eci_stm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_ORL_E_DUP 31201       /* duplicating a missing handle */
/* A header or list page that cannot be trusted: bad sizes, a count beyond
 * a page's room, list links that do not agree, a chain without end. */
#define ECI_ORL_E_DAMAGED 31202
#define ECI_ORL_E_INTR 145106     /* page list read interrupted */
#define ECI_ORL_E_ABSENT 145107   /* record id absent from a page list */

#define ECI_ORL_PAGE_HDR 20

typedef struct eciorl {
    int32_t or_idxid;
    uint32_t or_last_alloc;
    uint32_t or_free;
    uint32_t or_seg_root;
    uint16_t or_rsize;
    uint16_t or_rtype;
    uint16_t or_cblk;     /* pages per allocation */
    uint16_t or_unit;     /* chunk unit */
    ecistm_t *or_stm;
    uint32_t or_hdr;      /* header page */
    eciseg_t *or_seg;
    int32_t or_per_page;  /* record ids per list page */
} eciorl_t;

typedef struct eciorlcur {
    ecisegloc_t *oc_addr;
    int32_t oc_n;
    ecirlst_t *oc_lst;    /* a page list's record ids, loaded at open */
    int32_t oc_index;
    uint8_t oc_rid[ECI_CRL_RID_MAX];
} eciorlcur_t;

/* Header page number, 0 on failure. */
uint32_t eci_orl_create(ecistm_t *stm, int32_t rsize, int32_t rtype, int32_t idxid, int32_t unit,
                        int32_t cblk);
eciorl_t *eci_orl_open(ecistm_t *stm, int32_t idxid, uint32_t hdr);
int eci_orl_close(eciorl_t *orl);
int eci_orl_drop(ecistm_t *stm, int32_t idxid, uint32_t hdr);
int eci_orl_empty(ecistm_t *stm, int32_t idxid, uint32_t hdr);

int eci_orl_insert(eciorl_t *orl, ecisegloc_t *addr, int32_t n, const void *rid);
/* 0, or -1 (chunk: 31102, page list: 145107 when absent). */
int eci_orl_delete(eciorl_t *orl, ecisegloc_t *addr, int32_t n, const void *rid);
int eci_orl_gettop(eciorl_t *orl, ecisegloc_t *addr, int32_t n, void *out);
int eci_orl_free(eciorl_t *orl, ecisegloc_t *addr);
/* intr (may be null) is tested before each page. */
int eci_orl_getlst(eciorl_t *orl, ecisegloc_t *addr, int32_t n, ecirlst_t *list, int32_t *intr);

int eci_orl_open_cur(eciorl_t *orl, ecisegloc_t *addr, int32_t n, eciorlcur_t *cur, int direction,
                     int32_t *intr);
/* The record id at the cursor's index: 1, 0 none, -1. */
int eci_orl_get_cur(eciorl_t *orl, eciorlcur_t *cur, int direction);
void eci_orl_close_cur(eciorlcur_t *cur);

eciorl_t *eci_orl_desc_dup(const eciorl_t *orl);
void eci_orl_desc_free(eciorl_t *orl);

#ifdef __cplusplus
}
#endif

#endif /* ECI_ORL_H */
