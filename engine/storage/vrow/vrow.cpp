/*
 * vrow.cpp - variable-row stores: creation, drop, descriptors, row numbers
 * and the checks every call makes before it touches a page.
 *
 * The descriptor comes from the owner's header page, so it is checked as
 * stored data: a length size, align size or separator bit that disagrees
 * with the page size, or a current position outside the page, is refused
 * before any row number is decoded with it.
 */
#include "eci_mem.h"
#include "vrow_int.h"

namespace {

int32_t sepbit_for(int32_t ps, int32_t align)
{
    int32_t q = ps / align;
    int32_t s = 0;
    if (q <= 1) return 0;
    while ((1L << s) < q) s++;
    return s;
}

int32_t align_for(int32_t lsize) { return lsize == 2 ? 8 : 16; }

/* Pages must hold whole align units behind their header, and a current
 * position below the page size must fit the descriptor's 16 bits. */
bool page_size_ok(int32_t ps) { return ps > VR_P_ROWS && ps <= 65536 && ps % 16 == 0; }

}  // namespace

bool vr_bno_ok(int32_t sepbit, uint32_t bno) { return bno != 0 && ((uint64_t)bno << sepbit) <= 0xFFFFFFFFu; }

uint32_t vr_encode(const ecivrow_t *vr, uint32_t bno, int32_t off)
{
    return (bno << vr->vr_sepbit) | (uint32_t)(off / vr->vr_align);
}

bool vr_ctx_init(VrCtx *c, ecistm_t *stm, int32_t group, const ecivrow_t *vr)
{
    if (stm == nullptr || stm->stm_bm == nullptr || vr == nullptr) {
        VR_ERR(ECI_VROW_E_ARG, "[VROW] storage manager or descriptor missing.");
        return false;
    }
    int32_t ps = eci_bm_blksz(stm->stm_bm);
    int32_t cpos = (uint16_t)vr->vr_cpos;
    bool ok = page_size_ok(ps) && (vr->vr_lsize == 2 || vr->vr_lsize == 4) &&
              vr->vr_align == align_for(vr->vr_lsize) && vr->vr_sepbit == sepbit_for(ps, vr->vr_align) &&
              vr->vr_start > 0 && vr->vr_last > 0 && vr->vr_bcnt >= 1 && vr->vr_rcnt >= 0 &&
              cpos >= VR_P_ROWS && cpos < ps && cpos % vr->vr_align == 0 &&
              vr_bno_ok(vr->vr_sepbit, (uint32_t)vr->vr_last);
    if (!ok) {
        VR_ERR(ECI_VROW_E_ARG, "[VROW] variable-row descriptor damaged.");
        return false;
    }
    vr_ctx_fill(c, stm, group, vr);
    return true;
}

void vr_ctx_fill(VrCtx *c, ecistm_t *stm, int32_t group, const ecivrow_t *vr)
{
    c->stm = stm;
    c->group = group;
    c->ps = eci_bm_blksz(stm->stm_bm);
    c->hdr = 1 + vr->vr_lsize;
    c->align = vr->vr_align;
    c->last = (uint32_t)vr->vr_last;
    c->cpos = (uint16_t)vr->vr_cpos;
    c->maxpg = vr->vr_bcnt;
}

bool vr_decode(const VrCtx &c, const ecivrow_t *vr, uint32_t rno, uint32_t *bno, int32_t *off)
{
    uint32_t b = rno >> vr->vr_sepbit;
    uint64_t o = (uint64_t)(rno & ((1u << vr->vr_sepbit) - 1)) * (uint64_t)c.align;
    if (rno == 0 || b == 0 || o < VR_P_ROWS || o >= (uint64_t)c.ps) {
        VR_ERR(ECI_VROW_E_ARG, "[VROW] row number %u names no row.", (unsigned)rno);
        return false;
    }
    *bno = b;
    *off = (int32_t)o;
    return true;
}

bool vr_row_head(const VrCtx &c, const void *page, uint32_t bno, int32_t off, VrRow *row)
{
    const uint8_t *p = (const uint8_t *)page + off;
    row->mark = p[0];
    if (c.hdr == 3) {
        uint16_t l;
        memcpy(&l, p + 1, 2);
        row->len = l;
    } else {
        memcpy(&row->len, p + 1, 4);
    }
    row->occ = vr_occupied(c, row->len);
    if (row->mark != ECI_VROW_MARK_USED && row->mark != ECI_VROW_MARK_DELETED) {
        VR_ERR(ECI_VROW_E_MARK, "[VROW] bad row marker 0x%02x at block %u offset %d.", (unsigned)row->mark,
               (unsigned)bno, (int)off);
        return false;
    }
    /* A deleted part never leaves its page; no row reaches past the pages
     * of the chain or past the end of the store on the last page. */
    bool bad = (row->mark == ECI_VROW_MARK_DELETED && off + row->occ > c.ps) ||
               (bno == c.last && off + row->occ > c.cpos) || (c.hdr == 3 && row->occ > 0xFFFF) ||
               row->occ > (int64_t)c.maxpg * c.ps;
    if (bad) {
        VR_ERR(ECI_VROW_E_MARK, "[VROW] row length %u at block %u offset %d runs past its space.",
               (unsigned)row->len, (unsigned)bno, (int)off);
        return false;
    }
    return true;
}

namespace {

/* Copies the overlap of [pos, pos + n) with [from, from + len) of src
 * (zeros for a null src) to the matching place at dst. */
void put_range(uint8_t *dst, int64_t pos, int64_t n, int64_t from, int64_t len, const uint8_t *src)
{
    int64_t lo = pos > from ? pos : from;
    int64_t hi = pos + n < from + len ? pos + n : from + len;
    if (lo >= hi) return;
    if (src != nullptr)
        memcpy(dst + (lo - pos), src + (lo - from), (size_t)(hi - lo));
    else
        memset(dst + (lo - pos), 0, (size_t)(hi - lo));
}

}  // namespace

void vr_row_fill(const VrCtx &c, uint8_t *dst, int64_t pos, int32_t n, uint8_t mark, uint32_t len,
                 const void *data)
{
    uint8_t head[5];
    head[0] = mark;
    if (c.hdr == 3) {
        uint16_t l = (uint16_t)len;
        memcpy(head + 1, &l, 2);
    } else {
        memcpy(head + 1, &len, 4);
    }
    put_range(dst, pos, n, 0, c.hdr, head);
    put_range(dst, pos, n, c.hdr, len, (const uint8_t *)data);
    put_range(dst, pos, n, c.hdr + (int64_t)len, vr_occupied(c, len) - c.hdr - len, nullptr);
}

extern "C" int eci_vrow_create(ecistm_t *stm, int32_t lsize, ecivrow_t *vr)
{
    if (stm == nullptr || stm->stm_bm == nullptr || vr == nullptr || (lsize != 2 && lsize != 4)) {
        VR_ERR(ECI_VROW_E_ARG, "[VROW] storage manager, descriptor or length size missing.");
        return -1;
    }
    int32_t ps = eci_bm_blksz(stm->stm_bm);
    if (!page_size_ok(ps)) {
        VR_ERR(ECI_VROW_E_ARG, "[VROW] page size %d unusable for variable rows.", (int)ps);
        return -1;
    }
    int32_t align = align_for(lsize);
    int32_t sepbit = sepbit_for(ps, align);
    void *p;
    uint32_t bno = eci_page_new(stm, 0, &p);
    if (bno == 0) return -1;
    if (!vr_bno_ok(sepbit, bno)) {
        eci_page_delete(stm, p);
        VR_ERR(ECI_VROW_E_RNO, "[VROW] block %u beyond the reach of row numbers.", (unsigned)bno);
        return -1;
    }
    memset(p, 0, VR_P_ROWS);
    if (eci_page_write_release(stm, p) != 0) return -1;
    vr->vr_start = (int32_t)bno;
    vr->vr_last = (int32_t)bno;
    vr->vr_bcnt = 1;
    vr->vr_rcnt = 0;
    vr->vr_cpos = VR_P_ROWS;
    vr->vr_align = (int16_t)align;
    vr->vr_lsize = (int16_t)lsize;
    vr->vr_sepbit = (int16_t)sepbit;
    return 0;
}

extern "C" int eci_vrow_drop(ecistm_t *stm, int32_t group, ecivrow_t *vr)
{
    VrCtx c;
    if (!vr_ctx_init(&c, stm, group, vr)) return -1;
    uint32_t bno = (uint32_t)vr->vr_start;
    /* Pages beyond the last use block are not the store's: a failed append
     * may have linked some there. */
    for (int32_t n = 0; bno != 0; n++) {
        if (n >= vr->vr_bcnt) {
            VR_ERR(ECI_VROW_E_CHAIN, "[VROW] page chain longer than its %d pages.", (int)vr->vr_bcnt);
            return -1;
        }
        void *p;
        if (eci_page_get(stm, bno, group, &p) == 0) return -1;
        uint32_t next = bno == c.last ? 0 : vr_get32(p, VR_P_NEXT);
        if (eci_page_delete(stm, p) != 0) return -1;
        bno = next;
    }
    memset(vr, 0, sizeof *vr);
    return 0;
}

extern "C" int eci_vrow_empty(ecistm_t *stm, int32_t group, ecivrow_t *vr)
{
    if (vr == nullptr) {
        VR_ERR(ECI_VROW_E_ARG, "[VROW] descriptor missing.");
        return -1;
    }
    int32_t lsize = vr->vr_lsize;
    if (eci_vrow_drop(stm, group, vr) != 0) return -1;
    return eci_vrow_create(stm, lsize, vr);
}

extern "C" uint32_t eci_vrow_cvt_pos_to_rno(const ecivrow_t *vr, uint32_t page, int32_t offset, int32_t *rest)
{
    if (vr == nullptr || vr->vr_align <= 0 || vr->vr_sepbit < 0 || vr->vr_sepbit > 31 || offset < 0) {
        VR_ERR(ECI_VROW_E_ARG, "[VROW] descriptor missing or damaged.");
        return 0;
    }
    if (rest != nullptr) *rest = offset % vr->vr_align;
    return vr_encode(vr, page, offset);
}

extern "C" ecivrow_t *eci_vrow_desc_dup(const ecivrow_t *vr)
{
    if (vr == nullptr) {
        VR_ERR(ECI_VROW_E_ARG, "[VROW] descriptor missing.");
        return nullptr;
    }
    ecivrow_t *dup = (ecivrow_t *)eci_g_memdrv.mem_malloc(sizeof *dup);
    if (dup == nullptr) {
        VR_ERR(ECI_VROW_E_MEMORY, "[VROW] no memory for a descriptor copy.");
        return nullptr;
    }
    *dup = *vr;
    return dup;
}

extern "C" void eci_vrow_desc_free(ecivrow_t *vr) { eci_g_memdrv.mem_free(vr); }

static_assert(sizeof(ecivrow_t) == 24, "the descriptor is stored in its owner's header page");
