/*
 * seg.cpp - segment life cycle: the information block (created, read with
 * every field checked, written back), the chain of data blocks, and
 * descriptors.
 *
 * The chain is walked only as far as the block count says: a damaged link
 * that loops shows as a count that disagrees, never as an endless walk.
 */
#include <string.h>

#include "eci_mem.h"
#include "seg_int.h"

// Keeps a segment as one information block, found by its root number, and a doubly linked chain of
// data blocks divided into equal units. A descriptor is a memory copy of the information block:
// seg_read_info fills it, adding or deleting a block changes it, and seg_write_info carries those
// changes back to the page, so a caller that changes the chain must write the information
// afterwards. Data blocks are handed out pinned, and a release, write-release or delete gives the
// pin back. The unit count worked out here bounds every free-run entry; 0 means the unit size
// cannot be used.
int32_t seg_units_for(const ecistm_t *stm, int32_t usize)
{
    int32_t blksz = eci_bm_blksz(stm->stm_bm);
    if (usize <= 0 || usize > 0xFFFF || blksz <= ECI_SEG_DATA_HDR) return 0;
    // The division rounds down and the remainder stays unused: 4000 bytes behind the header with
    // 300-byte units give 13 units and leave 100 bytes over.
    int32_t units = (blksz - ECI_SEG_DATA_HDR) / usize;
    // Unit numbers and run lengths are stored in 16 bits, so a block that would hold more than
    // 65535 units is refused.
    return units <= 0xFFFF ? units : 0;
}

namespace {

bool stm_ok(const ecistm_t *stm) { return stm != nullptr && stm->stm_bm != nullptr; }

/* Free-run entries: a non-empty entry must lie inside one block, and no
 * non-empty entry may follow an empty one. */
bool free_table_ok(const eciseg_t *seg, int32_t units)
{
    bool empty_seen = false;
    for (int i = 0; i < ECI_SEG_FREE_MAX; i++) {
        const ecisegloc_t &f = seg->sg_free[i];
        if (f.sl_bno == 0) {
            empty_seen = true;
            continue;
        }
        // Units count from 1, so a run starting at sl_unit has units - sl_unit + 1 units up to the
        // block's end. With 10 units, a run at unit 8 may be 3 long (8, 9, 10) but not 4.
        if (empty_seen || f.sl_unit < 1 || f.sl_cnt < 1 || f.sl_unit > units ||
            f.sl_cnt > units - f.sl_unit + 1)
            return false;
    }
    return true;
}

}  // namespace

// Fills seg from the block at root and returns 0, or -1 when the page cannot be read or a check
// fails. After a failed check seg already holds the rejected values, so the caller must not use
// it.
int seg_read_info(eciseg_t *seg, ecistm_t *stm, int32_t group, uint32_t root)
{
    void *p;
    if (eci_page_get(stm, root, group, &p) == 0) return -1;
    memset(seg, 0, sizeof *seg);
    seg->sg_magic = seg_get16(p, SEG_I_MAGIC);
    seg->sg_usize = seg_get16(p, SEG_I_USIZE);
    seg->sg_newest = seg_get32(p, SEG_I_NEWEST);
    seg->sg_bcnt = seg_get32(p, SEG_I_BCNT);
    for (int i = 0; i < ECI_SEG_FREE_MAX; i++) {
        int off = SEG_I_FREE + i * SEG_I_FREE_LEN;
        seg->sg_free[i].sl_bno = seg_get32(p, off);
        seg->sg_free[i].sl_unit = seg_get16(p, off + 4);
        seg->sg_free[i].sl_cnt = seg_get16(p, off + 6);
    }
    // All fields are copied by now, so the pin goes back before the checks and their error returns
    // need no release.
    eci_page_release(stm, p);
    seg->sg_stm = stm;
    seg->sg_root = root;
    seg->sg_group = group;
    if (seg->sg_magic != ECI_SEG_INFO_MAGIC) {
        SEG_ERR(ECI_SEG_E_INFO, "[SEG] bad segment magic.(0x%04x)", (unsigned)seg->sg_magic);
        return -1;
    }
    int32_t units = seg_units(seg);
    if (units == 0) {
        SEG_ERR(ECI_SEG_E_INFO, "[SEG] segment unit size out of range.(%u)", (unsigned)seg->sg_usize);
        return -1;
    }
    // The newest block and the block count must be both zero or both set: a count of 3 without a
    // newest block is refused, as is a newest block with count 0.
    if ((seg->sg_newest == 0) != (seg->sg_bcnt == 0) || !free_table_ok(seg, units)) {
        SEG_ERR(ECI_SEG_E_INFO, "[SEG] segment information damaged.(%u)", (unsigned)root);
        return -1;
    }
    return 0;
}

// Pins the root page afresh, overwrites every field from the descriptor and gives the pin back
// with the write, so no pin on the information block is held between calls.
int seg_write_info(const eciseg_t *seg)
{
    void *p;
    if (eci_page_get(seg->sg_stm, seg->sg_root, seg->sg_group, &p) == 0) return -1;
    seg_put16(p, SEG_I_MAGIC, ECI_SEG_INFO_MAGIC);
    seg_put16(p, SEG_I_USIZE, seg->sg_usize);
    seg_put32(p, SEG_I_NEWEST, seg->sg_newest);
    seg_put32(p, SEG_I_BCNT, seg->sg_bcnt);
    for (int i = 0; i < ECI_SEG_FREE_MAX; i++) {
        int off = SEG_I_FREE + i * SEG_I_FREE_LEN;
        seg_put32(p, off, seg->sg_free[i].sl_bno);
        seg_put16(p, off + 4, seg->sg_free[i].sl_unit);
        seg_put16(p, off + 6, seg->sg_free[i].sl_cnt);
    }
    return eci_page_write_release(seg->sg_stm, p);
}

// Removes every run of block bno by moving the kept entries forward in place, which preserves
// their order and leaves no gap that free_table_ok would reject. Forgetting block 7 in a table of
// blocks 7, 9, 7, 4 leaves 9, 4 and then empty entries. Only the descriptor changes.
void seg_forget_block(eciseg_t *seg, uint32_t bno)
{
    int to = 0;
    for (int i = 0; i < ECI_SEG_FREE_MAX; i++)
        if (seg->sg_free[i].sl_bno != bno) seg->sg_free[to++] = seg->sg_free[i];
    for (; to < ECI_SEG_FREE_MAX; to++) seg->sg_free[to] = ecisegloc_t{0, 0, 0};
}

// Deletes the data blocks from the newest back along the previous links, leaving the information
// block to the caller.
int seg_free_chain(eciseg_t *seg)
{
    uint32_t left = seg->sg_bcnt;
    while (seg->sg_newest != 0) {
        if (left == 0) {
            SEG_ERR(ECI_SEG_E_INFO, "[SEG] segment chain longer than its count.(%u)",
                    (unsigned)seg->sg_root);
            return -1;
        }
        void *p;
        if (eci_seg_get_blk(seg, seg->sg_newest, &p) == 0) return -1;
        // The link must be read before the delete, which gives up the page it is stored in.
        uint32_t prev = seg_get32(p, SEG_D_PREV);
        if (eci_page_delete(seg->sg_stm, p) != 0) {
            eci_page_release(seg->sg_stm, p);
            return -1;
        }
        // Newest block and count move on after each delete, so after a failure they start at the
        // first block not yet deleted.
        seg->sg_newest = prev;
        seg->sg_bcnt--;
        left--;
    }
    seg->sg_bcnt = 0;
    memset(seg->sg_free, 0, sizeof seg->sg_free);
    return 0;
}

/* ---- Segments --------------------------------------------------------- */

extern "C" uint32_t eci_seg_create(ecistm_t *stm, int32_t group, int32_t usize)
{
    if (!stm_ok(stm) || seg_units_for(stm, usize) == 0) {
        SEG_ERR(ECI_SEG_E_ARG, "[SEG] storage manager missing or unit size out of range.(%d)", (int)usize);
        return 0;
    }
    void *p;
    uint32_t root = eci_page_new(stm, group, &p);
    if (root == 0) return 0;
    // The page comes cleared: no data blocks and an empty free table.
    seg_put16(p, SEG_I_MAGIC, ECI_SEG_INFO_MAGIC);
    // The cast loses nothing, since seg_units_for has refused unit sizes above 65535.
    seg_put16(p, SEG_I_USIZE, (uint16_t)usize);
    if (eci_page_write_release(stm, p) != 0) return 0;
    return root;
}

// Returns a descriptor on the heap that belongs to the caller, to be given back with eci_seg_close
// or eci_seg_desc_free.
extern "C" eciseg_t *eci_seg_open(ecistm_t *stm, int32_t group, uint32_t root)
{
    if (!stm_ok(stm) || root == 0) {
        SEG_ERR(ECI_SEG_E_ARG, "[SEG] storage manager or root missing.");
        return nullptr;
    }
    eciseg_t *seg = (eciseg_t *)eci_g_memdrv.mem_malloc(sizeof *seg);
    if (seg == nullptr) {
        SEG_ERR(1, "[SEG] no memory for a segment descriptor.");
        return nullptr;
    }
    if (seg_read_info(seg, stm, group, root) != 0) {
        eci_g_memdrv.mem_free(seg);
        return nullptr;
    }
    return seg;
}

// Frees the descriptor without writing it, so changes not yet stored with seg_write_info are lost
// here.
extern "C" int eci_seg_close(eciseg_t *seg)
{
    if (seg == nullptr) {
        SEG_ERR(ECI_SEG_E_ARG, "[SEG] segment missing.");
        return -1;
    }
    eci_g_memdrv.mem_free(seg);
    return 0;
}

extern "C" int eci_seg_drop(ecistm_t *stm, int32_t group, uint32_t root)
{
    if (!stm_ok(stm) || root == 0) {
        SEG_ERR(ECI_SEG_E_ARG, "[SEG] storage manager or root missing.");
        return -1;
    }
    eciseg_t seg;
    // The chain goes first because its head is recorded only in the root block, which is dropped
    // last.
    if (seg_read_info(&seg, stm, group, root) != 0 || seg_free_chain(&seg) != 0) return -1;
    return eci_page_drop(stm, root);
}

// Frees the data blocks but keeps the root and its unit size, so the segment can be filled again
// under the same number.
extern "C" int eci_seg_empty(ecistm_t *stm, int32_t group, uint32_t root)
{
    if (!stm_ok(stm) || root == 0) {
        SEG_ERR(ECI_SEG_E_ARG, "[SEG] storage manager or root missing.");
        return -1;
    }
    eciseg_t seg;
    if (seg_read_info(&seg, stm, group, root) != 0) return -1;
    int rc = seg_free_chain(&seg);
    // Whatever was freed is gone from the chain: record it even on failure.
    if (seg_write_info(&seg) != 0) return -1;
    return rc;
}

/* ---- Data blocks ------------------------------------------------------ */

extern "C" uint32_t eci_seg_get_blk(eciseg_t *seg, uint32_t bno, void **page)
{
    if (seg == nullptr || bno == 0 || page == nullptr) {
        SEG_ERR(ECI_SEG_E_ARG, "[SEG] segment, block or page missing.");
        return 0;
    }
    void *p;
    if (eci_page_get(seg->sg_stm, bno, seg->sg_group, &p) == 0) return 0;
    uint16_t magic = seg_get16(p, SEG_D_MAGIC);
    if (magic != ECI_SEG_DATA_MAGIC) {
        eci_page_release(seg->sg_stm, p);
        SEG_ERR(ECI_SEG_E_DATA, "[SEG] bad segment block magic.(0x%04x, %u)", (unsigned)magic, (unsigned)bno);
        return 0;
    }
    *page = p;
    return bno;
}

// Appends a block as the newest and hands it out pinned, its header filled in but not yet written.
// The caller must write-release the page and store the descriptor.
extern "C" uint32_t eci_seg_new_blk(eciseg_t *seg, void **page)
{
    if (seg == nullptr || page == nullptr) {
        SEG_ERR(ECI_SEG_E_ARG, "[SEG] segment or page missing.");
        return 0;
    }
    void *p;
    uint32_t bno = eci_page_new(seg->sg_stm, seg->sg_group, &p);
    if (bno == 0) return 0;
    uint32_t old = seg->sg_newest;
    if (old != 0) {
        void *o;
        if (eci_seg_get_blk(seg, old, &o) == 0) {
            eci_page_delete(seg->sg_stm, p);
            return 0;
        }
        // If block 12 was the newest and 15 is new, 12 gets next 15, and 15 gets previous 12 and
        // next 0. The descriptor changes only once this link is written, so a failure before that
        // leaves it as it was.
        seg_put32(o, SEG_D_NEXT, bno);
        if (eci_page_write_release(seg->sg_stm, o) != 0) {
            eci_page_delete(seg->sg_stm, p);
            return 0;
        }
    }
    seg_put16(p, SEG_D_MAGIC, ECI_SEG_DATA_MAGIC);
    seg_put16(p, SEG_D_ACNT, 0);
    seg_put32(p, SEG_D_PREV, old);
    seg_put32(p, SEG_D_NEXT, 0);
    seg->sg_newest = bno;
    seg->sg_bcnt++;
    *page = p;
    return bno;
}

namespace {

/* Points the neighbour's link at off to to. */
int relink(eciseg_t *seg, uint32_t bno, int off, uint32_t to)
{
    void *p;
    if (eci_seg_get_blk(seg, bno, &p) == 0) return -1;
    seg_put32(p, off, to);
    return eci_page_write_release(seg->sg_stm, p);
}

}  // namespace

// Takes a pinned block out of the chain and deletes it. Once the arguments are accepted the pin is
// used up on failure too, so the caller must not release the page again. The changed descriptor is
// left for the caller to write.
extern "C" int eci_seg_del_blk(eciseg_t *seg, void *page)
{
    if (seg == nullptr || page == nullptr) {
        SEG_ERR(ECI_SEG_E_ARG, "[SEG] segment or page missing.");
        return -1;
    }
    uint16_t magic = seg_get16(page, SEG_D_MAGIC);
    if (magic != ECI_SEG_DATA_MAGIC) {
        eci_page_release(seg->sg_stm, page);
        SEG_ERR(ECI_SEG_E_DATA, "[SEG] bad segment block magic.(0x%04x)", (unsigned)magic);
        return -1;
    }
    // Number and links are saved now, as the page may not be read after the delete.
    uint32_t bno = eci_cm_page_of(page)->pg_bno;
    uint32_t prev = seg_get32(page, SEG_D_PREV);
    uint32_t next = seg_get32(page, SEG_D_NEXT);
    // With blocks 5, 8, 9 from oldest to newest, deleting 8 gives 5 the next link 9 and 9 the
    // previous link 5. A zero link marks an end of the chain and has no neighbour to change.
    if ((prev != 0 && relink(seg, prev, SEG_D_NEXT, next) != 0) ||
        (next != 0 && relink(seg, next, SEG_D_PREV, prev) != 0)) {
        eci_page_release(seg->sg_stm, page);
        return -1;
    }
    if (eci_page_delete(seg->sg_stm, page) != 0) {
        eci_page_release(seg->sg_stm, page);
        return -1;
    }
    if (seg->sg_newest == bno) seg->sg_newest = prev;
    if (seg->sg_bcnt > 0) seg->sg_bcnt--;
    // Recorded runs in the deleted block must go, or a later allocation would pick one and look
    // for a block that is no longer there.
    seg_forget_block(seg, bno);
    return 0;
}

/* ---- Descriptors ------------------------------------------------------ */

extern "C" eciseg_t *eci_seg_desc_dup(const eciseg_t *seg)
{
    if (seg == nullptr) {
        SEG_ERR(ECI_SEG_E_ARG, "[SEG] segment missing.");
        return nullptr;
    }
    eciseg_t *dup = (eciseg_t *)eci_g_memdrv.mem_malloc(sizeof *dup);
    if (dup == nullptr) {
        SEG_ERR(1, "[SEG] no memory for a segment descriptor.");
        return nullptr;
    }
    *dup = *seg;
    return dup;
}

extern "C" void eci_seg_desc_free(eciseg_t *seg) { eci_g_memdrv.mem_free(seg); }
