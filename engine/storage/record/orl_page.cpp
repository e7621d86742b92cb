/*
 * orl_page.cpp - page lists of the ordered store: the checked walk, taking
 * batches of pages (recycled through the free list or newly allocated) and
 * the changes and reads of a list held in pages.
 */
#include "eci_mem.h"
#include "eci_rid.h"
#include "orl_int.h"

#define ORL_ERR(code, fmt, ...) CRL_ERR(code, fmt, ##__VA_ARGS__)

int orl_walk_next(orlwalk *w)
{
    if (w->bno == 0) return 0;
    eciorl_t *orl = w->orl;
    void *v;
    if (eci_page_get(orl->or_stm, w->bno, orl->or_idxid, &v) == 0) return -1;
    uint8_t *p = (uint8_t *)v;
    uint32_t count = orl_get32(p, ORL_P_COUNT);
    // Each page names the page before it; as long as every link back agrees
    // no page can be reached twice, so the walk always ends.
    if (count > (uint32_t)orl->or_per_page || orl_get32(p, ORL_P_PREV) != w->prev) {
        ORL_ERR(ECI_ORL_E_DAMAGED, "[ORL] list page %u damaged (count %u, previous %u, expected %u).",
                (unsigned)w->bno, (unsigned)count, (unsigned)orl_get32(p, ORL_P_PREV),
                (unsigned)w->prev);
        eci_page_release(orl->or_stm, v);
        return -1;
    }
    w->page = p;
    w->count = (int32_t)count;
    return 1;
}

int orl_walk_done(orlwalk *w, bool dirty)
{
    uint32_t next = orl_get32(w->page, ORL_P_NEXT);
    ecistm_t *stm = w->orl->or_stm;
    int rc = dirty ? eci_page_write_release(stm, w->page) : eci_page_release(stm, w->page);
    w->page = nullptr;
    w->prev = w->bno;
    w->bno = next;
    return rc;
}

static void walk_start(orlwalk *w, eciorl_t *orl, const ecisegloc_t *addr)
{
    w->orl = orl;
    w->prev = 0;
    w->bno = addr->sl_bno;
    w->page = nullptr;
    w->count = 0;
}

/* Pops a page off the free list. */
static uint32_t pop_free(eciorl_t *orl)
{
    uint32_t bno = orl->or_free;
    void *v;
    if (eci_page_get(orl->or_stm, bno, orl->or_idxid, &v) == 0) return 0;
    orl->or_free = orl_get32((const uint8_t *)v, ORL_P_FREE);
    eci_page_release(orl->or_stm, v);
    return bno;
}

/* A new page at the head of the allocation chain. */
static uint32_t new_page(eciorl_t *orl)
{
    void *v;
    uint32_t bno = eci_page_new(orl->or_stm, orl->or_idxid, &v);
    if (bno == 0) return 0;
    orl_put32((uint8_t *)v, ORL_P_ALLOC, orl->or_last_alloc);
    if (eci_page_write_release(orl->or_stm, v) != 0) return 0;
    orl->or_last_alloc = bno;
    return bno;
}

static int set_links(eciorl_t *orl, uint32_t bno, uint32_t prev, uint32_t next)
{
    void *v;
    if (eci_page_get(orl->or_stm, bno, orl->or_idxid, &v) == 0) return -1;
    uint8_t *p = (uint8_t *)v;
    orl_put32(p, ORL_P_FREE, 0);
    orl_put32(p, ORL_P_COUNT, 0);
    orl_put32(p, ORL_P_PREV, prev);
    orl_put32(p, ORL_P_NEXT, next);
    return eci_page_write_release(orl->or_stm, v);
}

int orl_batch(eciorl_t *orl, uint32_t last, uint32_t *first)
{
    int32_t m = orl->or_cblk;
    uint32_t *pages = (uint32_t *)eci_g_memdrv.mem_malloc((uint64_t)m * sizeof(uint32_t));
    if (pages == nullptr) {
        ORL_ERR(ECI_CRL_E_MEMORY, "[ORL] out of memory.");
        return -1;
    }
    // A freed list was pushed in list order, so popping gives its last batch
    // last page first: the popped pages go into the batch back to front.
    int32_t popped = 0;
    while (popped < m && orl->or_free != 0) {
        uint32_t bno = pop_free(orl);
        if (bno == 0) goto fail;
        pages[m - 1 - popped++] = bno;
    }
    if (popped > 0 && popped < m) memmove(pages, pages + (m - popped), (size_t)popped * 4);
    for (int32_t i = popped; i < m; i++)
        if ((pages[i] = new_page(orl)) == 0) goto fail;
    // The links are rewritten whole: for pages of a freed batch they come out
    // as they were, and pages from a short free list join the new ones.
    for (int32_t i = 0; i < m; i++)
        if (set_links(orl, pages[i], i == 0 ? last : pages[i - 1], i + 1 < m ? pages[i + 1] : 0) != 0)
            goto fail;
    if (last != 0) {
        void *v;
        if (eci_page_get(orl->or_stm, last, orl->or_idxid, &v) == 0) goto fail;
        orl_put32((uint8_t *)v, ORL_P_NEXT, pages[0]);
        if (eci_page_write_release(orl->or_stm, v) != 0) goto fail;
    }
    if (orl_hdr_write(orl) != 0) goto fail;
    *first = pages[0];
    eci_g_memdrv.mem_free(pages);
    return 0;
fail:
    eci_g_memdrv.mem_free(pages);
    return -1;
}

/* Puts rid in its place among the count ids of a page with room. */
static void page_put(eciorl_t *orl, uint8_t *page, int32_t count, int32_t pos, const void *rid)
{
    memmove(orl_rid(orl, page, pos + 1), orl_rid(orl, page, pos), (size_t)(count - pos) * orl->or_rsize);
    eci_rid_copy(orl_rid(orl, page, pos), rid, orl->or_rsize, (int16_t)orl->or_rtype);
    orl_put32(page, ORL_P_COUNT, (uint32_t)(count + 1));
}

int orl_plist_insert(eciorl_t *orl, const ecisegloc_t *addr, const void *rid)
{
    // Every page is searched, not only those before the first with room: a
    // delete can open room in front of the page that holds rid, and a record
    // id stored twice would outlive its deletion. Appends fill the pages in
    // order, so the walk reaches the last page in the usual case anyway.
    orlwalk w;
    walk_start(&w, orl, addr);
    uint32_t room = 0, last = 0;
    int r;
    while ((r = orl_walk_next(&w)) == 1) {
        int32_t pos;
        if (crl_bsearch(orl_rid(orl, w.page, 0), w.count, orl->or_rsize, (int16_t)orl->or_rtype, rid,
                        &pos))
            return orl_walk_done(&w, false) != 0 ? -1 : 1;
        if (room == 0 && w.count < orl->or_per_page) room = w.bno;
        last = w.bno;
        if (orl_walk_done(&w, false) != 0) return -1;
    }
    if (r < 0) return -1;
    void *v;
    if (room != 0) {
        if (eci_page_get(orl->or_stm, room, orl->or_idxid, &v) == 0) return -1;
        uint8_t *p = (uint8_t *)v;
        int32_t count = (int32_t)orl_get32(p, ORL_P_COUNT), pos;
        crl_bsearch(orl_rid(orl, p, 0), count, orl->or_rsize, (int16_t)orl->or_rtype, rid, &pos);
        page_put(orl, p, count, pos, rid);
        return eci_page_write_release(orl->or_stm, v) != 0 ? -1 : 0;
    }
    uint32_t first;
    if (orl_batch(orl, last, &first) != 0) return -1;
    if (eci_page_get(orl->or_stm, first, orl->or_idxid, &v) == 0) return -1;
    page_put(orl, (uint8_t *)v, 0, 0, rid);
    return eci_page_write_release(orl->or_stm, v) != 0 ? -1 : 0;
}

int orl_plist_delete(eciorl_t *orl, const ecisegloc_t *addr, const void *rid)
{
    orlwalk w;
    walk_start(&w, orl, addr);
    int r;
    while ((r = orl_walk_next(&w)) == 1) {
        int32_t pos;
        if (!crl_bsearch(orl_rid(orl, w.page, 0), w.count, orl->or_rsize, (int16_t)orl->or_rtype, rid,
                         &pos)) {
            if (orl_walk_done(&w, false) != 0) return -1;
            continue;
        }
        memmove(orl_rid(orl, w.page, pos), orl_rid(orl, w.page, pos + 1),
                (size_t)(w.count - pos - 1) * orl->or_rsize);
        orl_put32(w.page, ORL_P_COUNT, (uint32_t)(w.count - 1));
        return orl_walk_done(&w, true) != 0 ? -1 : 0;
    }
    if (r < 0) return -1;
    ORL_ERR(ECI_ORL_E_ABSENT, "[ORL] record id not in the page list.");
    return -1;
}

int orl_plist_gettop(eciorl_t *orl, const ecisegloc_t *addr, void *out)
{
    orlwalk w;
    walk_start(&w, orl, addr);
    int r;
    while ((r = orl_walk_next(&w)) == 1) {
        if (w.count == 0) {
            if (orl_walk_done(&w, false) != 0) return -1;
            continue;
        }
        eci_rid_copy(out, orl_rid(orl, w.page, 0), orl->or_rsize, (int16_t)orl->or_rtype);
        memmove(orl_rid(orl, w.page, 0), orl_rid(orl, w.page, 1),
                (size_t)(w.count - 1) * orl->or_rsize);
        orl_put32(w.page, ORL_P_COUNT, (uint32_t)(w.count - 1));
        return orl_walk_done(&w, true) != 0 ? -1 : 0;
    }
    if (r < 0) return -1;
    ORL_ERR(ECI_ORL_E_ABSENT, "[ORL] no record id in the page list.");
    return -1;
}

int orl_plist_free(eciorl_t *orl, const ecisegloc_t *addr)
{
    orlwalk w;
    walk_start(&w, orl, addr);
    int r;
    while ((r = orl_walk_next(&w)) == 1) {
        orl_put32(w.page, ORL_P_FREE, orl->or_free);
        orl->or_free = w.bno;
        if (orl_walk_done(&w, true) != 0) return -1;
    }
    // Pages pushed before a damaged page stay free; the header must say so.
    int rc = orl_hdr_write(orl);
    return r < 0 || rc != 0 ? -1 : 0;
}

int orl_plist_getlst(eciorl_t *orl, const ecisegloc_t *addr, int32_t n, ecirlst_t *list,
                     int32_t *intr)
{
    orlwalk w;
    walk_start(&w, orl, addr);
    int32_t added = 0;
    int r;
    while (added < n) {
        if (intr != nullptr && __atomic_load_n(intr, __ATOMIC_RELAXED) != 0) {
            ORL_ERR(ECI_ORL_E_INTR, "[ORL] page list read interrupted.");
            return -1;
        }
        if ((r = orl_walk_next(&w)) != 1) return r;
        for (int32_t i = 0; i < w.count && added < n; i++, added++) {
            if (eci_rlst_insert(list, orl_rid(orl, w.page, i)) != 0) {
                orl_walk_done(&w, false);
                return -1;
            }
        }
        if (orl_walk_done(&w, false) != 0) return -1;
    }
    return 0;
}
