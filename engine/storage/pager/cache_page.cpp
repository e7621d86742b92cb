/*
 * cache_page.cpp - the block cache's page calls: allocating a block from
 * the free list or the end of the file, getting a block pinned, unpinning,
 * freeing blocks onto the free list.
 *
 * The free list is a chain through the first four bytes of each free block
 * (little-endian), counted by fcnt and headed by flst; blocks 1..bcnt
 * exist. Inside a transaction the counters are the innermost level's, so a
 * rolled-back level takes its allocations with it. Links read from a block
 * are checked against bcnt before they become flst: a damaged chain is
 * reported (21002), never followed outside the file.
 *
 * Every call checks what it can before changing anything, so a failure
 * leaves the counters and the free list as they were.
 */
#include "cache_int.h"

namespace {

uint32_t fail_block(int code, const char *fmt, uint32_t a, uint32_t b = 0)
{
    eci_error_set(nullptr, 0, code, 0, fmt, nullptr, 0, (unsigned)a, (unsigned)b);
    return 0;
}

/* Frees the block of a page pinned exactly once onto the free list; the
 * pin is dropped. A free block, as written here and by
 * eci_cm_drop_range (which sets only the link of the range's last block):
 *
 *   OFFSET  SIZE            DESCRIPTION
 *   0       4               next free block, little-endian; 0 ends the list
 *   4       block size - 4  zero
 */
int cm_delete(ecicmpage_t *pg, const ecicmtrn_t *trn)
{
    ecicm_t *cm = pg->pg_cache;
    if (pg->pg_pin != 1) {
        eci_error_set(nullptr, 0, ECI_CM_E_PIN, 0, "[CM] page to free not pinned once.(%d)", nullptr,
                      0, pg->pg_pin);
        return -1;
    }
    ecibcnt_t *c = eci_cm_int_counters(cm, trn);
    if (c == nullptr) return -1;
    if (c->fcnt >= c->bcnt) {
        eci_error_set(nullptr, 0, ECI_CM_E_FREELIST, 0, "[CM] free list damaged.(fcnt %u, bcnt %u)",
                      nullptr, 0, (unsigned)c->fcnt, (unsigned)c->bcnt);
        return -1;
    }
    pg->pg_pin--;
    cm->cm_pins--;
    uint8_t *d = cm_data(pg);
    cm_put_link(d, c->flst);
    memset(d + 4, 0, (size_t)cm->cm_blksz - 4);
    c->fcnt++;
    c->flst = pg->pg_bno;
    cm_set_dirty(pg);
    cm_touch(pg);
    cm_count_change(pg);
    return 0;
}

}  // namespace

uint32_t eci_cm_new(ecicm_t *cm, int32_t group, void **page, const ecicmtrn_t *trn)
{
    if (cm == nullptr || page == nullptr)
        return fail_block(ECI_CM_E_ARG, "[CM] invalid argument.(%u)", 0);
    ecibcnt_t *c = eci_cm_int_counters(cm, trn);
    if (c == nullptr) return 0;
    ecicmpage_t *pg;
    uint32_t bno;
    if (c->fcnt == 0 && c->flst == 0) {
        if (c->bcnt == UINT32_MAX) return fail_block(ECI_CM_E_OVERFLOW, "[CM] block number overflow.(%u)", c->bcnt);
        bno = c->bcnt + 1;
        if (eci_bm_check_range(cm->cm_bm, ECI_BM_AREA_DAT, bno))
            return fail_block(ECI_CM_E_LIMIT, "Database file size limit over. (block %u)", bno);
        if (eci_cm_int_lookup(cm, bno, group, trn, &pg) < 0)
            return fail_block(ECI_CM_E_LOOKUP, "[CM] lookup failed.(%u)", bno);
        c->bcnt = bno;
    } else if (c->fcnt > 0 && c->flst != 0) {
        bno = c->flst;
        if (bno > c->bcnt || c->fcnt > c->bcnt)
            return fail_block(ECI_CM_E_FREELIST, "[CM] free list damaged.(flst %u, bcnt %u)", bno, c->bcnt);
        int r = eci_cm_int_lookup(cm, bno, group, trn, &pg);
        if (r < 0) return fail_block(ECI_CM_E_LOOKUP, "[CM] lookup failed.(%u)", bno);
        uint32_t next = 0;
        // The last free block's link is not needed, so it is not read.
        if (c->fcnt != 1) {
            if (r == 0 && eci_cm_int_read_block(cm, pg, trn) != 0) {
                eci_cm_int_unlink(cm, pg);
                return fail_block(ECI_CM_E_NOTREAD, "[CM] block not read.(%u)", bno);
            }
            next = cm_get_link(cm_data(pg));
            if (next == 0 || next > c->bcnt || next == bno)
                return fail_block(ECI_CM_E_FREELIST, "[CM] free list damaged.(block %u links to %u)", bno, next);
        }
        c->flst = next;
        c->fcnt--;
    } else {
        return fail_block(ECI_CM_E_FREELIST, "[CM] free list damaged.(fcnt %u, flst %u)", c->fcnt, c->flst);
    }
    memset(cm_data(pg), 0, (size_t)cm->cm_blksz);
    cm_touch(pg);
    // A reused block is dirty as well: were it evicted clean, a later read
    // would bring back its old free-list link instead of the cleared page.
    cm_set_dirty(pg);
    cm_count_change(pg);
    cm_pin(pg);
    *page = cm_data(pg);
    return bno;
}

uint32_t eci_cm_get(ecicm_t *cm, uint32_t bno, int32_t group, void **page, const ecicmtrn_t *trn)
{
    if (cm == nullptr || page == nullptr)
        return fail_block(ECI_CM_E_ARG, "[CM] invalid argument.(%u)", bno);
    ecibcnt_t *c = eci_cm_int_counters(cm, trn);
    if (c == nullptr) return 0;
    if (bno == 0 || bno > c->bcnt)
        return fail_block(ECI_CM_E_RANGE, "[CM] block out of range.(%u, bcnt %u)", bno, c->bcnt);
    ecicmpage_t *pg;
    int r = eci_cm_int_lookup(cm, bno, group, trn, &pg);
    if (r < 0) return fail_block(ECI_CM_E_LOOKUP, "[CM] lookup failed.(%u)", bno);
    if (r == 0 && eci_cm_int_read_block(cm, pg, trn) != 0) {
        // The buffer carries no data; left cached it would pass for the block.
        eci_cm_int_unlink(cm, pg);
        return fail_block(ECI_CM_E_NOTREAD, "[CM] block not read.(%u)", bno);
    }
    cm_pin(pg);
    *page = cm_data(pg);
    return bno;
}

int eci_cm_release(void *page)
{
    ecicmpage_t *pg = eci_cm_int_check_page(page);
    if (pg == nullptr) return -1;
    if (pg->pg_pin <= 0) {
        eci_error_set(nullptr, 0, ECI_CM_E_REL_UNPIN, 0, "[CM] release of an unpinned page.(%u)",
                      nullptr, 0, (unsigned)pg->pg_bno);
        return -1;
    }
    pg->pg_pin--;
    pg->pg_cache->cm_pins--;
    return 0;
}

int eci_cm_write_release(void *page, const ecicmtrn_t *trn)
{
    (void)trn;  // the page is written back later, by whoever evicts or flushes it
    ecicmpage_t *pg = eci_cm_int_check_page(page);
    if (pg == nullptr) return -1;
    if (pg->pg_pin <= 0) {
        eci_error_set(nullptr, 0, ECI_CM_E_WREL_UNPIN, 0,
                      "[CM] write-release of an unpinned page.(%u)", nullptr, 0, (unsigned)pg->pg_bno);
        return -1;
    }
    cm_set_dirty(pg);
    cm_touch(pg);
    cm_count_change(pg);
    pg->pg_pin--;
    pg->pg_cache->cm_pins--;
    return 0;
}

int eci_cm_delete(void *page, const ecicmtrn_t *trn)
{
    ecicmpage_t *pg = eci_cm_int_check_page(page);
    if (pg == nullptr) return -1;
    return cm_delete(pg, trn);
}

int eci_cm_drop(ecicm_t *cm, uint32_t bno, const ecicmtrn_t *trn)
{
    void *page;
    if (eci_cm_get(cm, bno, 0, &page, trn) == 0) {
        fail_block(ECI_CM_E_DROP, "[CM] drop failed.(%u)", bno);
        return -1;
    }
    if (cm_delete(eci_cm_page_of(page), trn) != 0) {
        eci_cm_release(page);
        fail_block(ECI_CM_E_DROP, "[CM] drop failed.(%u)", bno);
        return -1;
    }
    return 0;
}

int eci_cm_drop_range(ecicm_t *cm, int32_t group, uint32_t first, uint32_t last, uint32_t count,
                      const ecicmtrn_t *trn)
{
    if (cm == nullptr || first == 0 || last == 0 || count == 0) {
        fail_block(ECI_CM_E_ARG, "[CM] invalid range.(%u, %u)", first, last);
        return -1;
    }
    ecibcnt_t *c = eci_cm_int_counters(cm, trn);
    if (c == nullptr) return -1;
    // Free blocks are a subset of blocks 1..bcnt.
    if (first > c->bcnt || count > c->bcnt - c->fcnt) {
        fail_block(ECI_CM_E_ARG, "[CM] invalid range.(first %u, count %u)", first, count);
        return -1;
    }
    void *page;
    if (eci_cm_get(cm, last, group, &page, trn) == 0) {
        fail_block(ECI_CM_E_LOOKUP, "[CM] lookup failed.(%u)", last);
        return -1;
    }
    cm_put_link((uint8_t *)page, c->flst);
    if (eci_cm_write_release(page, trn) != 0) {
        fail_block(ECI_CM_E_WRITEBACK, "[CM] write-back failed.(%u)", last);
        return -1;
    }
    c->fcnt += count;
    c->flst = first;
    return 0;
}

int eci_cm_clear(void *page)
{
    ecicmpage_t *pg = eci_cm_int_check_page(page);
    if (pg == nullptr) return -1;
    memset(page, 0, (size_t)pg->pg_cache->cm_blksz);
    cm_touch(pg);
    return 0;
}
