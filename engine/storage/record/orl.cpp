/*
 * orl.cpp - the ordered record-list store's life: creating its header page
 * and segment, opening, duplicating and closing a handle, and dropping or
 * emptying the whole store.
 */
#include "eci_mem.h"
#include "orl_int.h"

// Creates, opens, empties and drops a store whose state sits in one header page: the segment root,
// the record id layout and the heads of two page chains. Opening copies that header into a handle
// in memory, while dropping and emptying make do with a handle on the stack and the segment's root
// number. Pages taken for long lists hang on the allocation chain whether they are in use or on
// the free list, so one walk of that chain frees them. Changed chain heads reach the header page
// through orl_hdr_write.
#define ORL_ERR(code, fmt, ...) CRL_ERR(code, fmt, ##__VA_ARGS__)

int orl_hdr_read(ecistm_t *stm, int32_t idxid, uint32_t hdr, eciorl_t *orl)
{
    void *v;
    if (eci_page_get(stm, hdr, idxid, &v) == 0) return -1;
    const uint8_t *p = (const uint8_t *)v;
    // Clearing first leaves or_seg null and or_per_page 0, so a zero record id size skips the
    // division below and is then rejected by the check.
    memset(orl, 0, sizeof *orl);
    orl->or_idxid = (int32_t)orl_get32(p, ORL_H_IDXID);
    orl->or_last_alloc = orl_get32(p, ORL_H_LAST);
    orl->or_free = orl_get32(p, ORL_H_FREE);
    orl->or_seg_root = orl_get32(p, ORL_H_SEG);
    orl->or_rsize = orl_get16(p, ORL_H_RSIZE);
    orl->or_rtype = orl_get16(p, ORL_H_RTYPE);
    orl->or_cblk = orl_get16(p, ORL_H_CBLK);
    orl->or_unit = orl_get16(p, ORL_H_UNIT);
    eci_page_release(stm, v);
    orl->or_stm = stm;
    orl->or_hdr = hdr;
    int32_t blksz = eci_bm_blksz(stm->stm_bm);
    // Whole ids only: with 4000 bytes left after the page header and 12-byte ids, a page holds 333
    // and 4 bytes stay unused.
    if (orl->or_rsize > 0) orl->or_per_page = (blksz - ECI_ORL_PAGE_HDR) / orl->or_rsize;
    // The stored store id must match the caller's, which catches a page number that belongs to
    // something else.
    if (orl->or_idxid != idxid || orl->or_rsize == 0 || orl->or_rsize > ECI_CRL_RID_MAX ||
        orl->or_cblk == 0 || orl->or_unit == 0 || orl->or_seg_root == 0 || orl->or_per_page < 1) {
        ORL_ERR(ECI_ORL_E_DAMAGED, "[ORL] header page %u damaged.", (unsigned)hdr);
        return -1;
    }
    return 0;
}

// Only the two chain heads change after creation, so the other header fields are left as
// eci_orl_create wrote them.
int orl_hdr_write(eciorl_t *orl)
{
    void *v;
    if (eci_page_get(orl->or_stm, orl->or_hdr, orl->or_idxid, &v) == 0) return -1;
    orl_put32((uint8_t *)v, ORL_H_LAST, orl->or_last_alloc);
    orl_put32((uint8_t *)v, ORL_H_FREE, orl->or_free);
    return eci_page_write_release(orl->or_stm, v);
}

int orl_chunk_of(const eciorl_t *orl, crlchunk *c)
{
    // The ordered store always grows a chunk by twice its size.
    return crl_chunk_setup(c, orl->or_seg, orl->or_unit, orl->or_rsize, (int16_t)orl->or_rtype, 3);
}

uint32_t orl_walk_bound(const eciorl_t *orl)
{
    const ecibm_t *bm = orl->or_stm->stm_bm;
    // The cast makes the sum 64 bits wide, so it can be capped below instead of wrapping to a
    // small bound that would stop a sound walk early.
    uint64_t b = (uint64_t)bm->bm_cnt[ECI_BM_AREA_DAT].bcnt + bm->bm_cnt[ECI_BM_AREA_TRN].bcnt +
                 eci_bm_file_end(bm, ECI_BM_AREA_DAT) + 1024;
    return b > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)b;
}

extern "C" uint32_t eci_orl_create(ecistm_t *stm, int32_t rsize, int32_t rtype, int32_t idxid,
                                   int32_t unit, int32_t cblk)
{
    // Unit and page count are stored in 16-bit header fields, hence the limit of 0xFFFF.
    if (stm == nullptr || rsize <= 0 || rsize > ECI_CRL_RID_MAX || unit <= 0 || unit > 0xFFFF ||
        cblk <= 0 || cblk > 0xFFFF) {
        ORL_ERR(ECI_SEG_E_ARG, "[ORL] bad store arguments (size %d, unit %d, pages %d).", (int)rsize,
                (int)unit, (int)cblk);
        return 0;
    }
    // The segment comes first because the header must record its root; if no header page can be
    // had, the segment is dropped again.
    uint32_t seg = eci_seg_create(stm, idxid, unit * rsize);
    if (seg == 0) return 0;
    void *v;
    uint32_t hdr = eci_page_new(stm, idxid, &v);
    if (hdr == 0) {
        eci_seg_drop(stm, idxid, seg);
        return 0;
    }
    uint8_t *p = (uint8_t *)v;
    orl_put32(p, ORL_H_IDXID, (uint32_t)idxid);
    // Page number 0 ends a chain, so both chains start empty.
    orl_put32(p, ORL_H_LAST, 0);
    orl_put32(p, ORL_H_FREE, 0);
    orl_put32(p, ORL_H_SEG, seg);
    orl_put16(p, ORL_H_RSIZE, (uint16_t)rsize);
    orl_put16(p, ORL_H_RTYPE, (uint16_t)rtype);
    orl_put16(p, ORL_H_CBLK, (uint16_t)cblk);
    orl_put16(p, ORL_H_UNIT, (uint16_t)unit);
    if (eci_page_write_release(stm, v) != 0) return 0;
    return hdr;
}

extern "C" eciorl_t *eci_orl_open(ecistm_t *stm, int32_t idxid, uint32_t hdr)
{
    // The header is read into a local first, so a damaged one is refused before any memory is
    // taken.
    eciorl_t tmp;
    if (orl_hdr_read(stm, idxid, hdr, &tmp) != 0) return nullptr;
    eciorl_t *orl = (eciorl_t *)eci_g_memdrv.mem_malloc(sizeof(eciorl_t));
    if (orl == nullptr) {
        ORL_ERR(ECI_CRL_E_MEMORY, "[ORL] out of memory.");
        return nullptr;
    }
    *orl = tmp;
    orl->or_seg = eci_seg_open(stm, idxid, orl->or_seg_root);
    crlchunk c;
    // The chunk layout is thrown away here; building it once makes open fail for a store whose
    // list operations would all fail at the same step.
    if (orl->or_seg == nullptr || orl_chunk_of(orl, &c) != 0) {
        eci_orl_close(orl);
        return nullptr;
    }
    return orl;
}

extern "C" int eci_orl_close(eciorl_t *orl) { return rl_handle_close(orl, &eciorl_t::or_seg); }

extern "C" eciorl_t *eci_orl_desc_dup(const eciorl_t *orl)
{
    return rl_handle_dup(orl, &eciorl_t::or_seg, ECI_ORL_E_DUP, "[ORL]");
}

extern "C" void eci_orl_desc_free(eciorl_t *orl)
{
    if (orl == nullptr) return;
    eci_seg_desc_free(orl->or_seg);
    eci_g_memdrv.mem_free(orl);
}

/* Frees every page on the allocation chain. */
static int orl_free_chain(eciorl_t *orl)
{
    uint32_t bound = orl_walk_bound(orl);
    // Each page names the one allocated before it, so the walk runs from newest to oldest.
    uint32_t bno = orl->or_last_alloc;
    for (uint32_t steps = 0; bno != 0; steps++) {
        if (steps >= bound) {
            ORL_ERR(ECI_ORL_E_DAMAGED, "[ORL] allocation chain without end at %u.", (unsigned)bno);
            return -1;
        }
        void *v;
        if (eci_page_get(orl->or_stm, bno, orl->or_idxid, &v) == 0) return -1;
        // The link must be read before the delete, which gives up the page.
        uint32_t before = orl_get32((const uint8_t *)v, ORL_P_ALLOC);
        if (eci_page_delete(orl->or_stm, v) != 0) return -1;
        bno = before;
    }
    return 0;
}

extern "C" int eci_orl_drop(ecistm_t *stm, int32_t idxid, uint32_t hdr)
{
    eciorl_t orl;
    if (orl_hdr_read(stm, idxid, hdr, &orl) != 0) return -1;
    // The header's values are already copied into orl, so the segment root and the chain head
    // outlive the header page.
    if (eci_page_drop(stm, hdr) != 0 || eci_seg_drop(stm, idxid, orl.or_seg_root) != 0) return -1;
    return orl_free_chain(&orl);
}

extern "C" int eci_orl_empty(ecistm_t *stm, int32_t idxid, uint32_t hdr)
{
    eciorl_t orl;
    if (orl_hdr_read(stm, idxid, hdr, &orl) != 0) return -1;
    if (eci_seg_empty(stm, idxid, orl.or_seg_root) != 0 || orl_free_chain(&orl) != 0) return -1;
    // The free list's pages were on the allocation chain too, so both heads must go to 0; an old
    // free head would hand out deleted pages.
    orl.or_last_alloc = 0;
    orl.or_free = 0;
    return orl_hdr_write(&orl);
}
