/*
 * crl.cpp - the chunked record-list store: opening it, the block and key
 * operations of its in-block trees, and the changes of a list (insert,
 * delete, take the first, free) in either form.
 */
#include <string.h>

#include "crl_int.h"
#include "eci_mem.h"
#include "eci_page.h"
#include "eci_rid.h"
#include "seg_int.h"

/* ---- Tree operations: blocks are segment data blocks ------------------ */

// A tree block joins or leaves the segment's chain of data blocks; the
// information block is written at once so that the chain, and with it drop
// and empty, still reaches every block after the handle is gone.
static uint32_t crl_blk_new(void *owner, void **blk)
{
    eciseg_t *seg = (eciseg_t *)owner;
    uint32_t bno = eci_seg_new_blk(seg, blk);
    if (bno == 0) return 0;
    if (seg_write_info(seg) != 0) {
        eci_seg_del_blk(seg, *blk);
        return 0;
    }
    return bno;
}
static void *crl_blk_get(void *owner, uint32_t bno)
{
    void *p = nullptr;
    return eci_seg_get_blk((eciseg_t *)owner, bno, &p) == 0 ? nullptr : p;
}
static void crl_blk_release(void *owner, uint32_t, void *blk)
{
    eci_page_release(((eciseg_t *)owner)->sg_stm, blk);
}
static int crl_blk_write(void *owner, uint32_t, void *blk)
{
    return eci_page_write_release(((eciseg_t *)owner)->sg_stm, blk);
}
static int crl_blk_delete(void *owner, uint32_t, void *blk)
{
    eciseg_t *seg = (eciseg_t *)owner;
    return eci_seg_del_blk(seg, blk) != 0 || seg_write_info(seg) != 0 ? -1 : 0;
}
static int crl_key_cmp(const void *probe, const void *stored, int16_t key_size, int16_t key_type,
                       int *result)
{
    int r = eci_rid_cmp2(probe, stored, key_size, key_type);
    *result = r < 0 ? -1 : (r > 0 ? 1 : 0);
    return 0;
}
static void crl_key_copy(void *dst, const void *src, int16_t key_size, int16_t key_type)
{
    eci_rid_copy(dst, src, key_size, key_type);
}

static void crl_fill_def(ecicrl_t *crl, int32_t idxid)
{
    eciibt_t *d = &crl->cr_ibt;
    memset(d, 0, sizeof *d);
    d->owner = crl->cr_seg;
    d->group = (uint32_t)idxid;
    d->key_size = (int16_t)crl->cr_rsize;
    d->key_type = (int16_t)crl->cr_rtype;
    d->value_size = 0;
    d->usable = (int16_t)(eci_bm_blksz(crl->cr_seg->sg_stm->stm_bm) - ECI_SEG_DATA_HDR);
    d->hdr_offset = ECI_SEG_DATA_HDR;
    d->blk_new = crl_blk_new;
    d->blk_get = crl_blk_get;
    d->blk_release = crl_blk_release;
    d->blk_write = crl_blk_write;
    d->blk_delete = crl_blk_delete;
    d->key_cmp = crl_key_cmp;
    d->key_list = crl_ibt_get;
    d->key_copy_in = crl_key_copy;
    d->key_copy_out = crl_key_copy;
    d->split_pct = crl->cr_par1;
    d->str_key = 0;
}

int crl_chunk_of(const ecicrl_t *crl, crlchunk *c)
{
    return crl_chunk_setup(c, crl->cr_seg, crl->cr_unit, crl->cr_rsize, (int16_t)crl->cr_rtype,
                           crl->cr_par2);
}

extern "C" ecicrl_t *eci_crl_open(ecistm_t *stm, int32_t idxid, uint32_t seg_root, int32_t unit,
                                  int32_t rsize, int32_t rtype, int32_t par1, int32_t par2)
{
    // Its trees keep record ids as in-block tree keys, which are at most 64
    // bytes; a longer id could never leave the chunk form.
    if (rsize <= 0 || rsize > ECI_IBT_MAX_KEY || unit <= 0 || unit > 0xFFFF) {
        CRL_ERR(ECI_CRL_E_DAMAGED, "[CRL] record-id size %d or chunk unit %d out of range.",
                (int)rsize, (int)unit);
        return nullptr;
    }
    ecicrl_t *crl = (ecicrl_t *)eci_g_memdrv.mem_malloc(sizeof(ecicrl_t));
    if (crl == nullptr) {
        CRL_ERR(ECI_CRL_E_MEMORY, "[CRL] out of memory.");
        return nullptr;
    }
    memset(crl, 0, sizeof *crl);
    crl->cr_seg = eci_seg_open(stm, idxid, seg_root);
    if (crl->cr_seg == nullptr) {
        eci_g_memdrv.mem_free(crl);
        return nullptr;
    }
    crl->cr_unit = (uint16_t)unit;
    crl->cr_rsize = (uint16_t)rsize;
    crl->cr_rtype = (uint16_t)rtype;
    crl->cr_par1 = (uint16_t)par1;
    crl->cr_par2 = (uint16_t)par2;
    crlchunk c;
    if (crl_chunk_of(crl, &c) < 0) {
        eci_crl_close(crl);
        return nullptr;
    }
    crl_fill_def(crl, idxid);
    return crl;
}

extern "C" int eci_crl_close(ecicrl_t *crl) { return rl_handle_close(crl, &ecicrl_t::cr_seg); }

extern "C" ecicrl_t *eci_crl_desc_dup(const ecicrl_t *crl)
{
    ecicrl_t *d = rl_handle_dup(crl, &ecicrl_t::cr_seg, ECI_CRL_E_DUP, "[CRL]");
    if (d == nullptr) return nullptr;
    d->cr_ibt.owner = d->cr_seg;
    return d;
}

extern "C" void eci_crl_desc_free(ecicrl_t *crl)
{
    if (crl == nullptr) return;
    eci_seg_desc_free(crl->cr_seg);
    eci_g_memdrv.mem_free(crl);
}

/* ---- Changes ---------------------------------------------------------- */

/* A chunk that has reached a block's worth becomes a one-block tree. */
static int crl_to_tree(ecicrl_t *crl, const crlchunk *c, ecisegloc_t *addr, int32_t n)
{
    void *p;
    if (crl_chunk_get(c, addr, n, &p) != 0) return -1;
    uint32_t root = n > 0 ? eci_ibt_create_copy(&crl->cr_ibt, p, n) : eci_ibt_create(&crl->cr_ibt);
    if (root == 0) {
        eci_seg_release(c->seg, addr, p);
        return -1;
    }
    if (eci_seg_free_sd(c->seg, addr, p) != 0) return -1;
    addr->sl_bno = root;
    addr->sl_unit = 0;
    addr->sl_cnt = 0;
    return 0;
}

extern "C" int eci_crl_insert(ecicrl_t *crl, ecisegloc_t *addr, int32_t n, const void *rid)
{
    crlchunk c;
    if (crl_chunk_of(crl, &c) < 0) return -1;
    if (crl_is_zero(addr) || crl_is_chunk(addr)) {
        if (crl_chunk_fits(&c, n)) return crl_chunk_insert(&c, addr, n, rid);
        if (crl_is_zero(addr)) {
            uint32_t root = eci_ibt_create(&crl->cr_ibt);
            if (root == 0) return -1;
            addr->sl_bno = root;
        } else if (crl_to_tree(crl, &c, addr, n) != 0) {
            return -1;
        }
    }
    return eci_ibt_insert(&crl->cr_ibt, addr->sl_bno, rid, nullptr, nullptr);
}

extern "C" int eci_crl_delete(ecicrl_t *crl, ecisegloc_t *addr, int32_t n, const void *rid)
{
    crlchunk c;
    if (crl_chunk_of(crl, &c) < 0) return -1;
    if (crl_is_zero(addr) || crl_is_chunk(addr)) {
        if (crl_is_zero(addr) && n == 0) {
            CRL_ERR(ECI_CRL_E_ABSENT, "[CRL] record id not in an empty list.");
            return -1;
        }
        return crl_chunk_delete(&c, addr, n, rid);
    }
    if (eci_ibt_delete(&crl->cr_ibt, addr->sl_bno, rid) == 0) return 0;
    if (eci_error_last_code() == ECI_IBT_E_NOKEY)
        CRL_ERR(ECI_CRL_E_ABSENT, "[CRL] record id not in the tree list.");
    return -1;
}

extern "C" int eci_crl_gettop(ecicrl_t *crl, ecisegloc_t *addr, int32_t n, void *out)
{
    crlchunk c;
    if (crl_chunk_of(crl, &c) < 0) return -1;
    if (crl_is_zero(addr) || crl_is_chunk(addr)) return crl_chunk_gettop(&c, addr, n, out);
    crlctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.mode = CRL_GET_COPY;
    ctx.buf = out;
    if (eci_ibt_get(&crl->cr_ibt, addr->sl_bno, 1, &ctx) != 0) return -1;
    if (ctx.seen == 0) {
        CRL_ERR(ECI_CRL_E_ABSENT, "[CRL] no record id in an empty tree list.");
        return -1;
    }
    return eci_ibt_delete(&crl->cr_ibt, addr->sl_bno, out) != 0 ? -1 : 0;
}

extern "C" int eci_crl_free(ecicrl_t *crl, ecisegloc_t *addr)
{
    if (crl_is_zero(addr)) return 0;
    if (crl_is_chunk(addr)) {
        if (eci_seg_free(crl->cr_seg, addr) != 0) return -1;
    } else {
        // A list is freed once it is empty, when the tree is its root alone;
        // a tree freed with entries left is first emptied so that none of its
        // blocks is lost.
        int64_t blocks = 0, bytes = 0;
        if (eci_ibt_get_sts(&crl->cr_ibt, addr->sl_bno, &blocks, &bytes) != 0) return -1;
        uint8_t rid[ECI_CRL_RID_MAX];
        while (blocks > 1) {
            if (eci_crl_gettop(crl, addr, 1, rid) != 0) return -1;
            if (eci_ibt_get_sts(&crl->cr_ibt, addr->sl_bno, &blocks, &bytes) != 0) return -1;
        }
        void *p = crl_blk_get(crl->cr_seg, addr->sl_bno);
        if (p == nullptr || crl_blk_delete(crl->cr_seg, addr->sl_bno, p) != 0) return -1;
    }
    memset(addr, 0, sizeof *addr);
    return 0;
}
