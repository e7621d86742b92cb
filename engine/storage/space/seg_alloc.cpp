/*
 * seg_alloc.cpp - runs of units: best-fit allocation from the free-run
 * table, growth by moving, access and freeing.
 *
 * The free-run table is kept in descending order of free units, so a scan
 * from the last entry up meets the smallest run that still fits first.
 * Units freed inside a block are not tracked; a block returns to the free
 * list only when its allocation count falls to 0.
 */
#include <string.h>

#include "seg_int.h"

namespace {

bool check_loc(const ecisegloc_t *loc, int32_t units)
{
    if (loc->sl_bno != 0 && loc->sl_unit >= 1 && loc->sl_unit <= units && loc->sl_cnt >= 1 &&
        loc->sl_cnt <= units)
        return true;
    SEG_ERR(ECI_SEG_E_LOC, "[SEG] location out of range.(%u, %u, %u)", (unsigned)loc->sl_bno,
            (unsigned)loc->sl_unit, (unsigned)loc->sl_cnt);
    return false;
}

bool check_end(const ecisegloc_t *loc, int32_t units)
{
    if ((int32_t)loc->sl_unit + loc->sl_cnt - 1 <= units) return true;
    SEG_ERR(ECI_SEG_E_END, "[SEG] run passes the end of its block.(%u, %u)", (unsigned)loc->sl_unit,
            (unsigned)loc->sl_cnt);
    return false;
}

uint8_t *unit_addr(const eciseg_t *seg, void *page, uint16_t unit)
{
    return (uint8_t *)page + ECI_SEG_DATA_HDR + (size_t)(unit - 1) * seg->sg_usize;
}

/* Takes the best-fitting recorded run of at least count units out of the
 * table into *run; false when none fits. */
bool take_run(eciseg_t *seg, int32_t count, ecisegloc_t *run)
{
    for (int i = ECI_SEG_FREE_MAX - 1; i >= 0; i--) {
        const ecisegloc_t &f = seg->sg_free[i];
        if (f.sl_bno == 0 || f.sl_cnt < count) continue;
        *run = f;
        memmove(&seg->sg_free[i], &seg->sg_free[i + 1],
                sizeof(ecisegloc_t) * (size_t)(ECI_SEG_FREE_MAX - 1 - i));
        seg->sg_free[ECI_SEG_FREE_MAX - 1] = ecisegloc_t{0, 0, 0};
        return true;
    }
    return false;
}

/* Puts a run back in order; the entry pushed off the end is forgotten, and
 * a run no larger than a full table's last entry is not recorded. */
void put_run(eciseg_t *seg, const ecisegloc_t &rest)
{
    int pos = 0;
    for (int i = ECI_SEG_FREE_MAX - 1; i >= 0; i--) {
        const ecisegloc_t &f = seg->sg_free[i];
        if (f.sl_bno != 0 && f.sl_cnt >= rest.sl_cnt) {
            pos = i + 1;
            break;
        }
    }
    if (pos >= ECI_SEG_FREE_MAX) return;
    memmove(&seg->sg_free[pos + 1], &seg->sg_free[pos],
            sizeof(ecisegloc_t) * (size_t)(ECI_SEG_FREE_MAX - 1 - pos));
    seg->sg_free[pos] = rest;
}

/* Frees the run at loc in the data block pinned at page; the pin is
 * consumed. */
int free_pinned(eciseg_t *seg, const ecisegloc_t *loc, void *page)
{
    uint16_t acnt = seg_get16(page, SEG_D_ACNT);
    if (acnt == 0) {
        eci_page_release(seg->sg_stm, page);
        SEG_ERR(ECI_SEG_E_DATA, "[SEG] free in a block without runs.(%u)", (unsigned)loc->sl_bno);
        return -1;
    }
    if (acnt > 1) {
        seg_put16(page, SEG_D_ACNT, (uint16_t)(acnt - 1));
        if (eci_page_write_release(seg->sg_stm, page) != 0) return -1;
        return seg_write_info(seg);
    }
    if (eci_seg_del_blk(seg, page) != 0) return -1;
    return seg_write_info(seg);
}

/* Marks the pinned block dirty while keeping it pinned at the same address:
 * the raised allocation count must reach the disk even when the caller
 * only reads the run and releases it clean. A new block is dirty already. */
int mark_dirty(eciseg_t *seg, uint32_t bno, void *page)
{
    void *again;
    if (eci_page_get(seg->sg_stm, bno, seg->sg_group, &again) == 0) return -1;
    return eci_page_write_release(seg->sg_stm, page);
}

bool seg_ok(const eciseg_t *seg, const void *a, const void *b)
{
    if (seg != nullptr && seg->sg_stm != nullptr && a != nullptr && b != nullptr) return true;
    SEG_ERR(ECI_SEG_E_ARG, "[SEG] segment or argument missing.");
    return false;
}

}  // namespace

extern "C" int eci_seg_alloc(eciseg_t *seg, int32_t count, ecisegloc_t *loc, void **ptr)
{
    if (!seg_ok(seg, loc, ptr)) return -1;
    int32_t units = seg_units(seg);
    if (count < 1 || count > units) {
        SEG_ERR(ECI_SEG_E_ARG, "[SEG] unit count out of range.(%d, %d)", (int)count, (int)units);
        return -1;
    }
    ecisegloc_t saved[ECI_SEG_FREE_MAX];
    memcpy(saved, seg->sg_free, sizeof saved);
    ecisegloc_t run;
    void *page = nullptr;
    bool fresh = false;
    if (take_run(seg, count, &run)) {
        if (eci_seg_get_blk(seg, run.sl_bno, &page) == 0) {
            memcpy(seg->sg_free, saved, sizeof saved);
            return -1;
        }
    } else {
        uint32_t bno = eci_seg_new_blk(seg, &page);
        if (bno == 0) return -1;
        run = ecisegloc_t{bno, 1, (uint16_t)units};
        fresh = true;
    }
    uint16_t acnt = seg_get16(page, SEG_D_ACNT);
    if (acnt == 0xFFFF) {
        // Cannot happen with at most 65535 units; a damaged count it is.
        eci_page_release(seg->sg_stm, page);
        memcpy(seg->sg_free, saved, sizeof saved);
        SEG_ERR(ECI_SEG_E_DATA, "[SEG] allocation count overflow.(%u)", (unsigned)run.sl_bno);
        return -1;
    }
    seg_put16(page, SEG_D_ACNT, (uint16_t)(acnt + 1));
    if (!fresh && mark_dirty(seg, run.sl_bno, page) != 0) {
        seg_put16(page, SEG_D_ACNT, acnt);
        eci_page_release(seg->sg_stm, page);
        memcpy(seg->sg_free, saved, sizeof saved);
        return -1;
    }
    if (run.sl_cnt > count)
        put_run(seg, ecisegloc_t{run.sl_bno, (uint16_t)(run.sl_unit + count), (uint16_t)(run.sl_cnt - count)});
    if (seg_write_info(seg) != 0) {
        eci_page_write_release(seg->sg_stm, page);
        return -1;
    }
    *loc = ecisegloc_t{run.sl_bno, run.sl_unit, (uint16_t)count};
    *ptr = unit_addr(seg, page, run.sl_unit);
    return 0;
}

extern "C" int eci_seg_get(eciseg_t *seg, const ecisegloc_t *loc, void **ptr)
{
    if (!seg_ok(seg, loc, ptr)) return -1;
    int32_t units = seg_units(seg);
    if (!check_loc(loc, units) || !check_end(loc, units)) return -1;
    void *page;
    if (eci_seg_get_blk(seg, loc->sl_bno, &page) == 0) return -1;
    *ptr = unit_addr(seg, page, loc->sl_unit);
    return 0;
}

namespace {

/* The start of the data block that holds the run at loc whose address is
 * ptr, its magic checked; null after recording an error. The block is found
 * by its number among the pinned pages and ptr must be exactly the run's
 * address in it: a start computed back from ptr alone could lie outside any
 * page, or on user data that merely looks like the magic. */
void *block_of(const eciseg_t *seg, const ecisegloc_t *loc, void *ptr)
{
    uint8_t *page = (uint8_t *)eci_page_find_pinned(seg->sg_stm, loc->sl_bno);
    if (page == nullptr || unit_addr(seg, page, loc->sl_unit) != ptr) {
        SEG_ERR(ECI_SEG_E_DATA, "[SEG] pointer is not the run's address in its pinned block.(%u, %u)",
                (unsigned)loc->sl_bno, (unsigned)loc->sl_unit);
        return nullptr;
    }
    uint16_t magic = seg_get16(page, SEG_D_MAGIC);
    if (magic == ECI_SEG_DATA_MAGIC) return page;
    SEG_ERR(ECI_SEG_E_DATA, "[SEG] bad segment block magic.(0x%04x, %u)", (unsigned)magic,
            (unsigned)loc->sl_bno);
    return nullptr;
}

}  // namespace

extern "C" int eci_seg_release(eciseg_t *seg, const ecisegloc_t *loc, void *ptr)
{
    if (!seg_ok(seg, loc, ptr) || !check_loc(loc, seg_units(seg))) return -1;
    void *page = block_of(seg, loc, ptr);
    if (page == nullptr) return -1;
    return eci_page_release(seg->sg_stm, page);
}

extern "C" int eci_seg_write_release(eciseg_t *seg, const ecisegloc_t *loc, void *ptr)
{
    if (!seg_ok(seg, loc, ptr)) return -1;
    int32_t units = seg_units(seg);
    if (!check_loc(loc, units) || !check_end(loc, units)) return -1;
    void *page = block_of(seg, loc, ptr);
    if (page == nullptr) return -1;
    return eci_page_write_release(seg->sg_stm, page);
}

extern "C" int eci_seg_free(eciseg_t *seg, const ecisegloc_t *loc)
{
    if (!seg_ok(seg, loc, loc)) return -1;
    int32_t units = seg_units(seg);
    if (!check_loc(loc, units) || !check_end(loc, units)) return -1;
    void *page;
    if (eci_seg_get_blk(seg, loc->sl_bno, &page) == 0) return -1;
    return free_pinned(seg, loc, page);
}

extern "C" int eci_seg_free_sd(eciseg_t *seg, const ecisegloc_t *loc, void *ptr)
{
    if (!seg_ok(seg, loc, ptr)) return -1;
    int32_t units = seg_units(seg);
    if (!check_loc(loc, units) || !check_end(loc, units)) return -1;
    void *page = block_of(seg, loc, ptr);
    if (page == nullptr) return -1;
    return free_pinned(seg, loc, page);
}

extern "C" int eci_seg_realloc(eciseg_t *seg, int32_t extra, ecisegloc_t *loc, void **ptr)
{
    if (!seg_ok(seg, loc, ptr)) return -1;
    if (loc->sl_bno == 0) return eci_seg_alloc(seg, extra, loc, ptr);
    int32_t units = seg_units(seg);
    if (extra < 1) {
        SEG_ERR(ECI_SEG_E_ARG, "[SEG] extra units missing.(%d)", (int)extra);
        return -1;
    }
    if (!check_loc(loc, units) || !check_end(loc, units)) return -1;
    int32_t grown = (int32_t)loc->sl_cnt + extra;
    if (grown > units) {
        SEG_ERR(ECI_SEG_E_GROW, "[SEG] grown run does not fit in a block.(%d)", (int)grown);
        return -1;
    }
    void *old;
    if (eci_seg_get(seg, loc, &old) != 0) return -1;
    ecisegloc_t nloc;
    void *nptr;
    if (eci_seg_alloc(seg, grown, &nloc, &nptr) != 0) {
        eci_seg_release(seg, loc, old);
        return -1;
    }
    memcpy(nptr, old, (size_t)loc->sl_cnt * seg->sg_usize);
    // The old run is freed after its pin is gone: freeing its block's last
    // run deletes the page, which must then be pinned once.
    if (eci_seg_release(seg, loc, old) != 0 || eci_seg_free(seg, loc) != 0) {
        eci_seg_write_release(seg, &nloc, nptr);
        eci_seg_free(seg, &nloc);
        return -1;
    }
    *loc = nloc;
    *ptr = nptr;
    return 0;
}
