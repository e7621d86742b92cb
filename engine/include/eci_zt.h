/*
 * eci_zt.h - the Z-order index: index kind 3 of the index driver layer
 * (eci_g_idx_zt). It keeps points (x, y) of two unsigned 32-bit numbers:
 * each point becomes one 64-bit Z-order code (the bits of x and y
 * interleaved), and the code is the key (type 14, two unsigned 32-bit
 * words compared word 0 first) of an ordinary B-tree (eci_bt.h). Every
 * point of a rectangle has a code between the codes of its lower and its
 * upper corner, so a rectangle search is a B-tree range search between
 * the two codes plus a filter that decodes each code and drops the points
 * outside the rectangle.
 *
 * Z-order code, for j = 0 to 15:
 *
 *   WORD  BIT    HOLDS
 *   1     2j     bit j of x
 *   1     2j+1   bit j of y
 *   0     2j     bit 16+j of y
 *   0     2j+1   bit 16+j of x
 *
 * so every bit of either coordinate keeps its rank of significance in the
 * code (word 0 is the more significant half), and the code grows when one
 * coordinate grows with the other fixed.
 *
 * Header page (one page in the index's page group, its number in the
 * index descriptor's root block; native byte order; no magic):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     2  record-id group size: ZORDER_MASTER when 0 to 16, else 2
 *        2     2  overflow unit: ZORDER_OVFL when 16 to 128, else 32
 *        4     2  2
 *        6     2  0
 *        8   120  the B-tree's descriptor: kind 0, the two words above,
 *                 sub-kind 2, key type 14, the index's record id size and
 *                 record-list store kind, page group 0, as completed by
 *                 B-tree creation
 *
 * Searches (cursor open modes of eci_bt.h): 0 the codes of one point, 2
 * the rectangle between two points (inclusive), 3 every point; the other
 * modes read a second point for their filter and refuse a search without
 * one (180012).
 *
 * No locking of its own: calls run under the workspace's storage lock.
 *
 * Results: 0, a count or a handle on success; -1 or null after recording
 * an error in the calling thread's record.
 */
#ifndef ECI_ZT_H
#define ECI_ZT_H

#include <stdint.h>

#include "eci_bt.h"
#include "eci_idx.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_ZT_E_NOPOINT 180012 /* a search mode that needs a second point got none */

/* The header page. */
typedef struct ecizthdr {
    uint16_t zh_group; /* record-id group size */
    uint16_t zh_ovfl;  /* overflow unit */
    uint16_t zh_two;   /* 2 */
    uint16_t zh_zero;  /* 0 */
    eciidxdesc_t zh_btdesc;
} ecizthdr_t;

/* An open Z-order index: one per transaction level (desc_dup copies it,
 * with its own B-tree handle copy). */
typedef struct ecizt {
    ecihbt_t zt_hb;    /* storage, the index's descriptor, the B-tree */
    ecizthdr_t zt_hdr; /* copy of the header page */
} ecizt_t;

/* A cursor: the two search points as given and as codes, and the B-tree
 * cursor. The filter reads the points from here, never from the caller. */
typedef struct eciztcur {
    ecizt_t *zc_zt;
    uint32_t zc_pt1[2]; /* first point (x, y) */
    uint32_t zc_pt2[2]; /* second point */
    uint32_t zc_key1[2]; /* their codes, word 0 first */
    uint32_t zc_key2[2];
    int32_t zc_mode;     /* search mode of the last open */
    ecibtcur_t *zc_bt;
} eciztcur_t;

/* The code of (x, y): word 0 into *w0, word 1 into *w1. */
void eci_zorder_encode(uint32_t x, uint32_t y, uint32_t *w0, uint32_t *w1);
/* The point of a code; both outputs are cleared first. */
void eci_zorder_decode(uint32_t w0, uint32_t w1, uint32_t *x, uint32_t *y);
/* 1 when the point of code (two words, word 0 first) lies in the
 * rectangle from (*lx, *ly) to (*ux, *uy), bounds included; else 0. */
int eci_zorder_is_include(const uint32_t *code, const uint32_t *lx, const uint32_t *ly,
                          const uint32_t *ux, const uint32_t *uy);

/* The driver table of kind 3. */
extern const eciidxdrv_t eci_g_idx_zt;

#ifdef __cplusplus
}
#endif

#endif /* ECI_ZT_H */
