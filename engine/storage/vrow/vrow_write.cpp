/*
 * vrow_write.cpp - changing variable rows: append, rewrite in place,
 * delete, and the release of pages that deletion empties.
 *
 * Failure part-way: an append takes every page it needs before it writes a
 * byte, so a refused page leaves the store as it was. A page error while
 * the row is written leaves the descriptor unchanged, so readers still end
 * at the old current position; at worst the pages taken stay linked behind
 * the last use block, unused. The descriptor is changed only after the
 * pages are written.
 */
#include "eci_mem.h"
#include "vrow_int.h"

namespace {

int chain_err(uint32_t bno)
{
    VR_ERR(ECI_VROW_E_CHAIN, "[VROW] page chain broken at block %u.", (unsigned)bno);
    return -1;
}

/* Reads the previous and next references and the bytes in use of a page. */
int page_links(const VrCtx &c, uint32_t bno, uint32_t *prev, uint32_t *next, uint32_t *inuse)
{
    void *p;
    if (eci_page_get(c.stm, bno, c.group, &p) == 0) return -1;
    *prev = vr_get32(p, VR_P_PREV);
    *next = vr_get32(p, VR_P_NEXT);
    *inuse = vr_get32(p, VR_P_INUSE);
    return eci_page_release(c.stm, p);
}

int set_link(const VrCtx &c, uint32_t bno, int off, uint32_t value)
{
    void *p;
    if (eci_page_get(c.stm, bno, c.group, &p) == 0) return -1;
    vr_put32(p, off, value);
    return eci_page_write_release(c.stm, p);
}

int free_page(const VrCtx &c, uint32_t bno)
{
    void *p;
    if (eci_page_get(c.stm, bno, c.group, &p) == 0) return -1;
    return eci_page_delete(c.stm, p);
}

/* The last page (the one after the first) is given up: the first page,
 * empty too, becomes the last use block and is refilled from the start. */
int fold_into_first(const VrCtx &c, ecivrow_t *vr, uint32_t first, uint32_t last)
{
    if (free_page(c, last) != 0 || set_link(c, first, VR_P_NEXT, 0) != 0) return -1;
    vr->vr_last = (int32_t)first;
    vr->vr_bcnt--;
    vr->vr_cpos = VR_P_ROWS;
    return 0;
}

/* Page x's bytes in use reached 0. */
int page_emptied(const VrCtx &c, ecivrow_t *vr, uint32_t x)
{
    uint32_t prev, next, inuse;
    uint32_t start = (uint32_t)vr->vr_start;
    uint32_t last = (uint32_t)vr->vr_last;
    if (page_links(c, x, &prev, &next, &inuse) != 0) return -1;
    if (prev == 0) {
        /* The first page is never given up. */
        if (x != start) return chain_err(x);
        if (x == last) {
            vr->vr_bcnt = 1;
            vr->vr_cpos = VR_P_ROWS;
            return 0;
        }
        uint32_t np, nn, ninuse;
        if (next == last) {
            if (page_links(c, next, &np, &nn, &ninuse) != 0) return -1;
            if (ninuse == 0) return fold_into_first(c, vr, x, last);
        }
        return 0;
    }
    if (x == last) {
        /* Kept, and refilled from the start. */
        vr->vr_cpos = VR_P_ROWS;
        if (prev != start) return 0;
        uint32_t pp, pn, pinuse;
        if (page_links(c, prev, &pp, &pn, &pinuse) != 0) return -1;
        return pinuse == 0 ? fold_into_first(c, vr, prev, x) : 0;
    }
    if (next == 0 || x == start) return chain_err(x);
    if (set_link(c, prev, VR_P_NEXT, next) != 0 || set_link(c, next, VR_P_PREV, prev) != 0) return -1;
    if (free_page(c, x) != 0) return -1;
    vr->vr_bcnt--;
    if (prev == start && next == last && (uint16_t)vr->vr_cpos == VR_P_ROWS) {
        uint32_t sp, sn, sinuse;
        if (page_links(c, prev, &sp, &sn, &sinuse) != 0) return -1;
        if (sinuse == 0) return fold_into_first(c, vr, prev, next);
    }
    return 0;
}

/* Takes count pages linked behind each other, the first one's previous
 * reference being after; their numbers go to out. All or none. */
int take_pages(const VrCtx &c, const ecivrow_t *vr, uint32_t after, uint32_t *out, int32_t count)
{
    void *held = nullptr;
    int32_t got = 0;
    for (; got < count; got++) {
        void *p;
        uint32_t bno = eci_page_new(c.stm, c.group, &p);
        if (bno == 0) break;
        if (!vr_bno_ok(vr->vr_sepbit, bno)) {
            eci_page_delete(c.stm, p);
            VR_ERR(ECI_VROW_E_RNO, "[VROW] block %u beyond the reach of row numbers.", (unsigned)bno);
            break;
        }
        /* the new page is cleared: next 0, nothing in use */
        vr_put32(p, VR_P_PREV, got == 0 ? after : out[got - 1]);
        out[got] = bno;
        if (held != nullptr) {
            vr_put32(held, VR_P_NEXT, bno);
            int rc = eci_page_write_release(c.stm, held);
            held = nullptr;
            if (rc != 0) {
                eci_page_delete(c.stm, p);
                break;
            }
        }
        held = p;
    }
    bool ok = got == count;
    if (held != nullptr && eci_page_write_release(c.stm, held) != 0) ok = false;
    if (ok) return 0;
    for (int32_t i = 0; i < got; i++) eci_page_drop(c.stm, out[i]);
    return -1;
}

/* The row at (bno, off) must be in use; its header. */
int used_row(const VrCtx &c, uint32_t bno, int32_t off, VrRow *row)
{
    void *p;
    if (eci_page_get(c.stm, bno, c.group, &p) == 0) return -1;
    bool ok = vr_row_head(c, p, bno, off, row);
    eci_page_release(c.stm, p);
    if (!ok) return -1;
    if (row->mark != ECI_VROW_MARK_USED) {
        VR_ERR(ECI_VROW_E_MARK, "[VROW] row at block %u offset %d is not in use.", (unsigned)bno, (int)off);
        return -1;
    }
    return 0;
}

/* A damaged length could reach pages the row never had; a spanning row is
 * walked once read-only before anything of it is changed. */
int check_span(const VrCtx &c, uint32_t bno, int32_t off, int64_t occ)
{
    if (off + occ < c.ps) return 0;
    return vr_span(c, bno, off, occ, VR_SPAN_END, [](uint8_t *, int32_t, int64_t, int32_t) { return true; },
                   nullptr, nullptr);
}

bool data_ok(const VrCtx &c, const void *data, int32_t len)
{
    if (data == nullptr || len <= 0) {
        VR_ERR(ECI_VROW_E_ARG, "[VROW] row data missing or empty.");
        return false;
    }
    if (c.hdr == 3 && vr_occupied(c, len) > 0xFFFF) {
        VR_ERR(ECI_VROW_E_LONG, "[VROW] row of %d bytes too long for a 2-byte length.", (int)len);
        return false;
    }
    return true;
}

}  // namespace

int vr_kill(const VrCtx &c, ecivrow_t *vr, uint32_t bno, int32_t off, int64_t size)
{
    for (int32_t pages = 1; size > 0; pages++) {
        void *p;
        if (eci_page_get(c.stm, bno, c.group, &p) == 0) return -1;
        int32_t n = (int32_t)(size < c.ps - off ? size : c.ps - off);
        uint32_t inuse = vr_get32(p, VR_P_INUSE);
        if (inuse < (uint32_t)n || inuse > (uint32_t)(c.ps - VR_P_ROWS)) {
            eci_page_release(c.stm, p);
            VR_ERR(ECI_VROW_E_CHAIN, "[VROW] bytes in use of block %u (%u) below the part deleted (%d).",
                   (unsigned)bno, (unsigned)inuse, (int)n);
            return -1;
        }
        uint8_t *at = (uint8_t *)p + off;
        vr_row_fill(c, at, 0, c.hdr, ECI_VROW_MARK_DELETED, (uint32_t)(n - c.hdr), nullptr);
        inuse -= (uint32_t)n;
        vr_put32(p, VR_P_INUSE, inuse);
        uint32_t next = vr_get32(p, VR_P_NEXT);
        if (eci_page_write_release(c.stm, p) != 0) return -1;
        size -= n;
        bool was_last = bno == (uint32_t)vr->vr_last;
        if (inuse == 0 && page_emptied(c, vr, bno) != 0) return -1;
        if (size == 0) return 0;
        if (was_last || next == 0 || pages >= c.maxpg) return chain_err(bno);
        bno = next;
        off = VR_P_ROWS;
    }
    return 0;
}

/* Writes one row in use ('A', length, data, padding) over occ bytes from
 * (bno, off); the span ends at (*ebno, *eoff). 0 or -1. */
int write_used(VrCtx &c, uint32_t bno, int32_t off, int64_t occ, int flags, const void *data,
               int32_t len, uint32_t *ebno, int32_t *eoff)
{
    return vr_span(
        c, bno, off, occ, VR_SPAN_WRITE | flags,
        [&](uint8_t *p, int32_t at, int64_t pos, int32_t n) {
            vr_row_fill(c, p + at, pos, n, ECI_VROW_MARK_USED, (uint32_t)len, data);
            return true;
        },
        ebno, eoff);
}

uint32_t vr_append(VrCtx &c, ecivrow_t *vr, const void *data, int32_t len)
{
    int64_t occ = vr_occupied(c, len);
    uint32_t first = c.last;
    int32_t at = c.cpos;
    int64_t beyond = at + occ - c.ps;
    int64_t want = beyond >= 0 ? 1 + beyond / (c.ps - VR_P_ROWS) : 0;
    if (want > 0x7FFFFFFF - vr->vr_bcnt) {
        VR_ERR(ECI_VROW_E_ARG, "[VROW] row of %d bytes too long.", (int)len);
        return 0;
    }
    uint32_t *pages = nullptr;
    if (want > 0) {
        pages = (uint32_t *)eci_g_memdrv.mem_malloc((size_t)want * sizeof *pages);
        if (pages == nullptr) {
            VR_ERR(ECI_VROW_E_MEMORY, "[VROW] no memory for %ld page numbers.", (long)want);
            return 0;
        }
        if (take_pages(c, vr, first, pages, (int32_t)want) != 0) {
            eci_g_memdrv.mem_free(pages);
            return 0;
        }
        if (set_link(c, first, VR_P_NEXT, pages[0]) != 0) {
            for (int64_t i = 0; i < want; i++) eci_page_drop(c.stm, pages[i]);
            eci_g_memdrv.mem_free(pages);
            return 0;
        }
    }
    c.maxpg = vr->vr_bcnt + (int32_t)want;
    uint32_t ebno = 0;
    int32_t eoff = 0;
    int rc = write_used(c, first, at, occ, VR_SPAN_INUSE, data, len, &ebno, &eoff);
    c.maxpg = vr->vr_bcnt;
    eci_g_memdrv.mem_free(pages);
    if (rc != 0) return 0;
    vr->vr_last = (int32_t)ebno;
    vr->vr_bcnt += (int32_t)want;
    vr->vr_cpos = (int16_t)eoff;
    vr->vr_rcnt++;
    c.last = ebno;
    c.cpos = eoff;
    c.maxpg = vr->vr_bcnt;
    return vr_encode(vr, first, at);
}

extern "C" uint32_t eci_vrow_insert(ecistm_t *stm, int32_t group, ecivrow_t *vr, const void *data, int32_t len)
{
    VrCtx c;
    if (!vr_ctx_init(&c, stm, group, vr) || !data_ok(c, data, len)) return 0;
    return vr_append(c, vr, data, len);
}

extern "C" uint32_t eci_vrow_update(ecistm_t *stm, int32_t group, ecivrow_t *vr, uint32_t rno, const void *data,
                                    int32_t len)
{
    VrCtx c;
    uint32_t bno;
    int32_t off;
    VrRow row;
    if (!vr_ctx_init(&c, stm, group, vr) || !vr_decode(c, vr, rno, &bno, &off) || !data_ok(c, data, len))
        return 0;
    if (used_row(c, bno, off, &row) != 0 || check_span(c, bno, off, row.occ) != 0) return 0;
    int64_t occ = vr_occupied(c, len);
    if (occ > row.occ) {
        uint32_t moved = vr_append(c, vr, data, len);
        if (moved == 0) return 0;
        if (vr_kill(c, vr, bno, off, row.occ) != 0) return 0;
        vr->vr_rcnt--;
        return moved;
    }
    uint32_t ebno = 0;
    int32_t eoff = 0;
    int rc = write_used(c, bno, off, occ, VR_SPAN_END, data, len, &ebno, &eoff);
    if (rc != 0) return 0;
    if (occ < row.occ && vr_kill(c, vr, ebno, eoff, row.occ - occ) != 0) return 0;
    return rno;
}

extern "C" int eci_vrow_delete(ecistm_t *stm, int32_t group, ecivrow_t *vr, uint32_t rno)
{
    VrCtx c;
    uint32_t bno;
    int32_t off;
    VrRow row;
    if (!vr_ctx_init(&c, stm, group, vr) || !vr_decode(c, vr, rno, &bno, &off)) return -1;
    if (used_row(c, bno, off, &row) != 0 || check_span(c, bno, off, row.occ) != 0) return -1;
    if (vr_kill(c, vr, bno, off, row.occ) != 0) return -1;
    vr->vr_rcnt--;
    return 0;
}
