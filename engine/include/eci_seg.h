/*
 * eci_seg.h - segments: blocks carved into fixed-size units, so that items
 * smaller than a block (record lists, chunks) can share blocks.
 *
 * A segment is an information block (its root) and a chain of data blocks,
 * newest first through "previous" links. A run of units is handed out from
 * one data block and located by an ecisegloc_t, which callers store inside
 * their own records. The information block keeps up to 64 free runs, best
 * fit first from the end of the table. Units freed inside a block are not
 * given back to the table: a block becomes free again only when its last
 * run is freed and the whole block is released.
 *
 * All pages are reached through the page layer (eci_page.h), so inside a
 * transaction the owner's changes stay in its transaction.
 *
 * Results: 0, a block number or a handle on success; -1, 0 or null after
 * recording an error. A descriptor is not shared between threads.
 */
#ifndef ECI_SEG_H
#define ECI_SEG_H

#include <stdint.h>

#include "eci_stm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_SEG_INFO_MAGIC 0x2222
#define ECI_SEG_DATA_MAGIC 0x4321
#define ECI_SEG_FREE_MAX 64
#define ECI_SEG_DATA_HDR 12 /* bytes before unit 1 of a data block */

#define ECI_SEG_E_ARG 31001   /* missing or zero argument */
/* Information block damaged: bad magic (the magic found), or a unit size,
 * counter or free-run entry out of range. */
#define ECI_SEG_E_INFO 31002
#define ECI_SEG_E_LOC 31005   /* location out of range */
/* Data block damaged: bad magic (the value found), or an allocation count
 * that cannot cover the run being freed. */
#define ECI_SEG_E_DATA 31006
#define ECI_SEG_E_END 31007   /* run passes the end of its block */
#define ECI_SEG_E_GROW 31008  /* grown run does not fit in a block (the size) */

/* Location of a run: 8 bytes, stored little-endian in callers' records. */
typedef struct ecisegloc {
    uint32_t sl_bno;  /* data block, 0 none */
    uint16_t sl_unit; /* first unit, from 1 */
    uint16_t sl_cnt;  /* units */
} ecisegloc_t;

/* An open segment: the information block's fields, then where it lives.
 * A free run uses the location's fields: block (0 empty entry), first free
 * unit, number of free units. */
typedef struct eciseg {
    uint16_t sg_magic;
    uint16_t sg_usize;                       /* unit size in bytes */
    uint32_t sg_newest;                      /* newest data block, 0 none */
    uint32_t sg_bcnt;                        /* data blocks */
    ecisegloc_t sg_free[ECI_SEG_FREE_MAX];   /* descending free count, empties last */
    ecistm_t *sg_stm;
    uint32_t sg_root;                        /* information block */
    int32_t sg_group;                        /* group of its pages */
} eciseg_t;

/* ---- Segments --------------------------------------------------------- */

uint32_t eci_seg_create(ecistm_t *stm, int32_t group, int32_t usize);
eciseg_t *eci_seg_open(ecistm_t *stm, int32_t group, uint32_t root);
/* Frees the descriptor; nothing is written. */
int eci_seg_close(eciseg_t *seg);
/* Frees every data block and the information block. */
int eci_seg_drop(ecistm_t *stm, int32_t group, uint32_t root);
/* Frees every data block and resets the information block. */
int eci_seg_empty(ecistm_t *stm, int32_t group, uint32_t root);

/* ---- Runs ------------------------------------------------------------- */

/* A run of count units (1 to units per block): its location in *loc and
 * the address of its first unit in *ptr, the block pinned. */
int eci_seg_alloc(eciseg_t *seg, int32_t count, ecisegloc_t *loc, void **ptr);
/* Grows the run at *loc by extra units into a new run, which stays pinned
 * at *ptr; *loc is updated. An empty location (block 0) is a plain
 * allocation of extra units. */
int eci_seg_realloc(eciseg_t *seg, int32_t extra, ecisegloc_t *loc, void **ptr);
/* Pins the run's block and returns the run's address in *ptr. */
int eci_seg_get(eciseg_t *seg, const ecisegloc_t *loc, void **ptr);
int eci_seg_release(eciseg_t *seg, const ecisegloc_t *loc, void *ptr);
int eci_seg_write_release(eciseg_t *seg, const ecisegloc_t *loc, void *ptr);
int eci_seg_free(eciseg_t *seg, const ecisegloc_t *loc);
/* Frees a run pinned at ptr; once the location is accepted the pin is
 * consumed, on failure too. */
int eci_seg_free_sd(eciseg_t *seg, const ecisegloc_t *loc, void *ptr);

/* ---- Data blocks ------------------------------------------------------ */

/* Adds a data block as the newest of the chain, pinned in *page. */
uint32_t eci_seg_new_blk(eciseg_t *seg, void **page);
/* Data block bno pinned in *page, its magic checked. */
uint32_t eci_seg_get_blk(eciseg_t *seg, uint32_t bno, void **page);
/* Unlinks the data block pinned once at page from the chain and frees it;
 * the pin is consumed, on failure too. */
int eci_seg_del_blk(eciseg_t *seg, void *page);

/* ---- Descriptors and dump --------------------------------------------- */

eciseg_t *eci_seg_desc_dup(const eciseg_t *seg);
void eci_seg_desc_free(eciseg_t *seg);
/* Dumps the segment at buf (standard output when null) and returns the new
 * write position; chain 1 adds the data blocks from the newest back. */
char *eci_seg_debug(eciseg_t *seg, const char *title, int chain, char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif /* ECI_SEG_H */
