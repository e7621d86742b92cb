/*
 * vrow_int.h - what the variable-row files share: the page and row
 * layouts, the checked call context and the walk over the pages a row
 * occupies.
 *
 * Page of the chain, native byte order:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *   0       4     previous page (0 for the first)
 *   4       4     next page (0 for the last)
 *   8       4     bytes in use on this page (rows and row parts not deleted)
 *   12      4     reserved, not read
 *   16      ...   rows
 *
 * Row, at an offset that is a multiple of the align size; it continues on
 * the next page at offset 16 when it does not fit:
 *
 *   OFFSET     SIZE         DESCRIPTION
 *   0          1            marker: 'A' in use, 'D' deleted
 *   1          length size  length, unsigned, native byte order: the data
 *                           length, or for a deleted row the bytes that
 *                           follow up to its end
 *   1 + lsize  length       data
 *   ...        to align     zero bytes
 *
 * Invariants: the current position is below the page size (a row that
 * ends at the page end makes the next page at once), and every page's row
 * area is a multiple of the align size, so a row header (3 or 5 bytes,
 * less than one align unit) never crosses a page end, and a deleted part
 * never spans pages.
 */
#ifndef VROW_INT_H
#define VROW_INT_H

#include <stdint.h>
#include <string.h>

#include "eci_error.h"
#include "eci_page.h"
#include "eci_vrow.h"

#define VR_P_PREV 0
#define VR_P_NEXT 4
#define VR_P_INUSE 8
#define VR_P_ROWS 16

#define VR_ERR(code, fmt, ...) eci_error_set(nullptr, 0, (code), 0, fmt, nullptr, 0, ##__VA_ARGS__)

static inline uint32_t vr_get32(const void *p, int off)
{
    uint32_t v;
    memcpy(&v, (const uint8_t *)p + off, 4);
    return v;
}
static inline void vr_put32(void *p, int off, uint32_t v) { memcpy((uint8_t *)p + off, &v, 4); }

/* One call's checked view of the store. */
struct VrCtx {
    ecistm_t *stm;
    int32_t group;
    int32_t ps;      /* page size */
    int32_t hdr;     /* marker and length field */
    int32_t align;
    uint32_t last;   /* last use block */
    int32_t cpos;    /* current position in the last page */
    int32_t maxpg;   /* pages a walk may visit before the chain counts as looping */
};

/* A row's header as read. */
struct VrRow {
    uint8_t mark;
    uint32_t len;
    int64_t occ;     /* occupied size */
};

/* Checks the storage manager and the descriptor and fills c; 30101. */
bool vr_ctx_init(VrCtx *c, ecistm_t *stm, int32_t group, const ecivrow_t *vr);
/* Fills c from a descriptor vr_ctx_init accepted for stm before. */
void vr_ctx_fill(VrCtx *c, ecistm_t *stm, int32_t group, const ecivrow_t *vr);
/* The place of a row number; 30101 when it names none. */
bool vr_decode(const VrCtx &c, const ecivrow_t *vr, uint32_t rno, uint32_t *bno, int32_t *off);
uint32_t vr_encode(const ecivrow_t *vr, uint32_t bno, int32_t off);
/* Whether a row number can carry page bno. */
bool vr_bno_ok(int32_t sepbit, uint32_t bno);
static inline int64_t vr_occupied(const VrCtx &c, int64_t len)
{
    int64_t raw = len + c.hdr;
    return (raw + c.align - 1) / c.align * c.align;
}
/* The header of the row at off of a pinned page, checked against the page
 * and the end of the store; 30102 for a bad marker or length. */
bool vr_row_head(const VrCtx &c, const void *page, uint32_t bno, int32_t off, VrRow *row);
/* Writes the part [pos, pos + n) of a row (header, data, padding) at dst. */
void vr_row_fill(const VrCtx &c, uint8_t *dst, int64_t pos, int32_t n, uint8_t mark, uint32_t len,
                 const void *data);

/* Span modes. */
#define VR_SPAN_WRITE 1 /* pages are written back */
#define VR_SPAN_END 2   /* the span must end at or before the current position */
#define VR_SPAN_INUSE 4 /* each page's bytes in use grow by its part */

/*
 * Visits the size bytes from (bno, off) page part by page part, following
 * next-page references: part(page, off, pos, n) gets the pinned page, the
 * part's offset, its position inside the span and its size, and returns
 * false after recording an error. The place just behind the span goes to
 * *ebno, *eoff when ebno is given (the next page at 16 when the span ends
 * at a page end).
 */
template <class F>
int vr_span(const VrCtx &c, uint32_t bno, int32_t off, int64_t size, int mode, F &&part, uint32_t *ebno,
            int32_t *eoff)
{
    int64_t done = 0;
    for (int32_t pages = 1;; pages++) {
        void *p;
        if (eci_page_get(c.stm, bno, c.group, &p) == 0) return -1;
        int32_t n = (int32_t)(size - done < c.ps - off ? size - done : c.ps - off);
        if ((mode & VR_SPAN_END) && bno == c.last && off + n > c.cpos) {
            eci_page_release(c.stm, p);
            VR_ERR(ECI_VROW_E_MARK, "[VROW] row passes the end of the store at block %u.", (unsigned)bno);
            return -1;
        }
        uint32_t inuse = vr_get32(p, VR_P_INUSE);
        if ((mode & VR_SPAN_INUSE) && inuse > (uint32_t)(c.ps - VR_P_ROWS - n)) {
            eci_page_release(c.stm, p);
            VR_ERR(ECI_VROW_E_CHAIN, "[VROW] bytes in use of block %u out of range (%u).", (unsigned)bno,
                   (unsigned)inuse);
            return -1;
        }
        if (!part((uint8_t *)p, off, done, n)) {
            eci_page_release(c.stm, p);
            return -1;
        }
        if (mode & VR_SPAN_INUSE) vr_put32(p, VR_P_INUSE, inuse + (uint32_t)n);
        uint32_t next = vr_get32(p, VR_P_NEXT);
        int rc = (mode & VR_SPAN_WRITE) ? eci_page_write_release(c.stm, p) : eci_page_release(c.stm, p);
        if (rc != 0) return -1;
        done += n;
        off += n;
        if (off < c.ps) {
            if (ebno != nullptr) *ebno = bno, *eoff = off;
            return 0;
        }
        if (done == size && ebno == nullptr) return 0;
        if (next == 0 || pages >= c.maxpg) {
            VR_ERR(ECI_VROW_E_CHAIN, "[VROW] page chain broken after block %u.", (unsigned)bno);
            return -1;
        }
        bno = next;
        off = VR_P_ROWS;
        if (done == size) {
            *ebno = bno, *eoff = off;
            return 0;
        }
    }
}

/* Marks the size bytes from (bno, off) deleted, part by part, and lets go
 * of pages that become empty. */
int vr_kill(const VrCtx &c, ecivrow_t *vr, uint32_t bno, int32_t off, int64_t size);
/* Appends a row; its row number or 0. */
uint32_t vr_append(VrCtx &c, ecivrow_t *vr, const void *data, int32_t len);

#endif /* VROW_INT_H */
