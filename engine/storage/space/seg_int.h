/*
 * seg_int.h - what the segment files share: the block layouts and the
 * checked reading of the information block.
 *
 * Segment information block (the segment's root), little-endian, unlisted
 * bytes 0:
 *
 *   OFFSET   SIZE  DESCRIPTION
 *   0        2     magic 0x2222
 *   2        2     unit size in bytes
 *   4        4     newest data block (0 none)
 *   8        4     number of data blocks
 *   12 + 8i  4     free run i (i = 0..63): data block (0 empty entry)
 *   16 + 8i  2     free run i: first free unit (from 1)
 *   18 + 8i  2     free run i: number of free units from there
 *
 * Segment data block, little-endian:
 *
 *   OFFSET   SIZE  DESCRIPTION
 *   0        2     magic 0x4321
 *   2        2     allocation count: runs handed out and not yet freed
 *   4        4     previous (older) data block, 0 none
 *   8        4     next (newer) data block, 0 none
 *   12       ...   units; unit u (from 1) at 12 + (u - 1) x unit size
 */
#ifndef SEG_INT_H
#define SEG_INT_H

#include <stdint.h>

#include "eci_error.h"
#include "eci_page.h"
#include "eci_seg.h"

#define SEG_I_MAGIC 0
#define SEG_I_USIZE 2
#define SEG_I_NEWEST 4
#define SEG_I_BCNT 8
#define SEG_I_FREE 12
#define SEG_I_FREE_LEN 8
#define SEG_I_END (SEG_I_FREE + ECI_SEG_FREE_MAX * SEG_I_FREE_LEN)

#define SEG_D_MAGIC 0
#define SEG_D_ACNT 2
#define SEG_D_PREV 4
#define SEG_D_NEXT 8

#define SEG_ERR(code, fmt, ...) eci_error_set(nullptr, 0, (code), 0, fmt, nullptr, 0, ##__VA_ARGS__)

static inline uint16_t seg_get16(const void *p, int off)
{
    const uint8_t *b = (const uint8_t *)p + off;
    return (uint16_t)(b[0] | (b[1] << 8));
}
static inline uint32_t seg_get32(const void *p, int off)
{
    const uint8_t *b = (const uint8_t *)p + off;
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}
static inline void seg_put16(void *p, int off, uint16_t v)
{
    uint8_t *b = (uint8_t *)p + off;
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
}
static inline void seg_put32(void *p, int off, uint32_t v)
{
    uint8_t *b = (uint8_t *)p + off;
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)(v >> 16);
    b[3] = (uint8_t)(v >> 24);
}

/* Units per data block for a unit size in blocks of the storage's size;
 * 0 when not even one unit fits, or more than a 16-bit unit number can
 * reach. */
int32_t seg_units_for(const ecistm_t *stm, int32_t usize);
static inline int32_t seg_units(const eciseg_t *seg) { return seg_units_for(seg->sg_stm, seg->sg_usize); }

/* Reads the information block at root into seg (its fields checked; 31002
 * when damaged). */
int seg_read_info(eciseg_t *seg, ecistm_t *stm, int32_t group, uint32_t root);
/* Writes seg's information fields into its root block. */
int seg_write_info(const eciseg_t *seg);
/* Frees every data block of seg's chain, newest first; the chain fields
 * are reset as blocks go. */
int seg_free_chain(eciseg_t *seg);
/* Removes every free-run entry of block bno, keeping the order. */
void seg_forget_block(eciseg_t *seg, uint32_t bno);

#endif /* SEG_INT_H */
