/*
 * eci_crl.h - chunked record lists: the overflow lists of record ids that a
 * non-unique B-tree key keeps beyond its leaf slots.
 *
 * A list starts as a chunk, a run of segment units holding its record ids
 * sorted; a chunk that would outgrow one segment block becomes an in-block
 * B-tree of record ids in segment blocks and stays one. Each list is named
 * by an 8-byte list address (an ecisegloc_t) kept by the caller:
 *
 *   all zero                 no list
 *   block, unit >= 1, count  a chunk
 *   root block, 0, 0         an in-block tree
 *
 * Every operation takes the address and n, the number of record ids the
 * list holds, and updates the address when the list moves or changes form.
 * No lock of its own: pages and segments are serialised by the storage
 * manager.
 */
#ifndef ECI_CRL_H
#define ECI_CRL_H

#include <stdint.h>

#include "eci_ibt.h"
#include "eci_rlst.h"
#include "eci_seg.h"
#include "eci_stm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_CRL_E_MEMORY 1
#define ECI_CRL_E_DUP 31101     /* duplicating a missing handle */
#define ECI_CRL_E_ABSENT 31102  /* record id absent from a chunk or tree list */
/* A list address, count or argument that cannot be trusted: a chunk too
 * small for the count it is said to hold, a count without a list, a
 * record-id size the store cannot keep. */
#define ECI_CRL_E_DAMAGED 31103

#define ECI_CRL_RID_MAX 256 /* longest record id a list cursor can hand out */

/* An open chunked store. */
typedef struct ecicrl {
    eciseg_t *cr_seg;
    eciibt_t cr_ibt;    /* definition of its trees */
    uint16_t cr_unit;   /* record ids per chunk unit */
    uint16_t cr_rsize;  /* record-id size */
    uint16_t cr_rtype;  /* record-id type (an int16 -1 for opaque ids) */
    uint16_t cr_par1;   /* split percent of its trees */
    uint16_t cr_par2;   /* growth mode: 2 grows a chunk by its size, else by twice */
} ecicrl_t;

/* A cursor over one list; index is set by the caller for chunks. */
typedef struct ecicrlcur {
    ecisegloc_t *cc_addr;
    int32_t cc_n;
    eciibtcur_t cc_ibt;
    int32_t cc_index;
    uint8_t cc_rid[ECI_CRL_RID_MAX];
} ecicrlcur_t;

ecicrl_t *eci_crl_open(ecistm_t *stm, int32_t idxid, uint32_t seg_root, int32_t unit,
                       int32_t rsize, int32_t rtype, int32_t par1, int32_t par2);
int eci_crl_close(ecicrl_t *crl);

/* 0 added, 1 already present, -1. */
int eci_crl_insert(ecicrl_t *crl, ecisegloc_t *addr, int32_t n, const void *rid);
/* 0, or -1 (31102 when absent). */
int eci_crl_delete(ecicrl_t *crl, ecisegloc_t *addr, int32_t n, const void *rid);
/* 0 with the first record id removed and copied to out. */
int eci_crl_gettop(ecicrl_t *crl, ecisegloc_t *addr, int32_t n, void *out);
/* Releases the list's space and zeroes the address. */
int eci_crl_free(ecicrl_t *crl, ecisegloc_t *addr);
/* Adds the list's record ids to list. */
int eci_crl_getlst(ecicrl_t *crl, ecisegloc_t *addr, int32_t n, ecirlst_t *list);

/* direction 0 forward, 1 backward. */
int eci_crl_open_cur(ecicrl_t *crl, ecisegloc_t *addr, int32_t n, ecicrlcur_t *cur, int direction);
/* 1 with a record id in the cursor's buffer, 0 none, -1. */
int eci_crl_get_cur(ecicrl_t *crl, ecicrlcur_t *cur, int direction);

/* A copy with its own segment handle (31101 for a missing handle). */
ecicrl_t *eci_crl_desc_dup(const ecicrl_t *crl);
void eci_crl_desc_free(ecicrl_t *crl);

/* Parameter lines and the segment information into buf (standard output
 * when null); the new write position. */
char *eci_crl_debug(ecicrl_t *crl, const char *title, char *buf, int size);
/* One line per record id of the list. */
char *eci_crl_debug_lst(ecicrl_t *crl, ecisegloc_t *addr, int32_t n, char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif /* ECI_CRL_H */
