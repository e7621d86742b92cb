/*
 * orl_list.cpp - the lists of the ordered store in either form: a chunk
 * until it would outgrow a segment block, then a page list; and the list
 * cursor, which reads a page list whole when it opens.
 */
#include "eci_mem.h"
#include "orl_int.h"

// Routes each list operation by the form its address shows: an empty or short list is a chunk in
// the segment, a longer one a chain of pages. The caller keeps the address and the count n and
// passes both in. An insert that no longer fits a chunk moves the list to pages and rewrites the
// address, after which the page routines take over; a delete does not turn pages back into a
// chunk. Cursors read a chunk entry by entry but a page list from a copy made at opening.
#define ORL_ERR(code, fmt, ...) CRL_ERR(code, fmt, ##__VA_ARGS__)

/* A full chunk moves into the first page of a new batch. */
static int orl_to_pages(eciorl_t *orl, const crlchunk *c, ecisegloc_t *addr, int32_t n)
{
    void *p = nullptr;
    // An empty list has no chunk to read, so p stays null and the later releases are skipped.
    if (!crl_is_zero(addr) && crl_chunk_get(c, addr, n, &p) != 0) return -1;
    // The whole chunk must go into one page, since only the first page of the batch is filled
    // here.
    if (n > orl->or_per_page) {
        eci_seg_release(c->seg, addr, p);
        ORL_ERR(ECI_ORL_E_DAMAGED, "[ORL] chunk of %d record ids does not fit a page.", (int)n);
        return -1;
    }
    uint32_t first;
    void *v = nullptr;
    if (orl_batch(orl, 0, &first) != 0 || eci_page_get(orl->or_stm, first, orl->or_idxid, &v) == 0) {
        if (p != nullptr) eci_seg_release(c->seg, addr, p);
        return -1;
    }
    // The ids are copied in their present order, which the binary search within a page relies on.
    if (n > 0) memcpy(orl_rid(orl, (uint8_t *)v, 0), p, (size_t)n * orl->or_rsize);
    orl_put32((uint8_t *)v, ORL_P_COUNT, (uint32_t)n);
    if (eci_page_write_release(orl->or_stm, v) != 0) {
        if (p != nullptr) eci_seg_release(c->seg, addr, p);
        return -1;
    }
    // The old chunk is freed only after its ids are written to the page, and the address changes
    // last, so a failure up to here leaves addr naming the chunk.
    if (p != nullptr && eci_seg_free_sd(c->seg, addr, p) != 0) return -1;
    addr->sl_bno = first;
    addr->sl_unit = 0;
    addr->sl_cnt = 0;
    return 0;
}

static bool in_chunk(const ecisegloc_t *addr) { return crl_is_zero(addr) || crl_is_chunk(addr); }

extern "C" int eci_orl_insert(eciorl_t *orl, ecisegloc_t *addr, int32_t n, const void *rid)
{
    crlchunk c;
    if (orl_chunk_of(orl, &c) != 0) return -1;
    if (in_chunk(addr)) {
        if (crl_chunk_fits(&c, n)) return crl_chunk_insert(&c, addr, n, rid);
        // After the move addr names the first page, so the new id goes in through the same call as
        // for a list already in pages.
        if (orl_to_pages(orl, &c, addr, n) != 0) return -1;
    }
    return orl_plist_insert(orl, addr, rid);
}

extern "C" int eci_orl_delete(eciorl_t *orl, ecisegloc_t *addr, int32_t n, const void *rid)
{
    crlchunk c;
    if (orl_chunk_of(orl, &c) != 0) return -1;
    if (!in_chunk(addr)) return orl_plist_delete(orl, addr, rid);
    if (crl_is_zero(addr) && n == 0) {
        ORL_ERR(ECI_CRL_E_ABSENT, "[ORL] record id not in an empty list.");
        return -1;
    }
    return crl_chunk_delete(&c, addr, n, rid);
}

extern "C" int eci_orl_gettop(eciorl_t *orl, ecisegloc_t *addr, int32_t n, void *out)
{
    crlchunk c;
    if (orl_chunk_of(orl, &c) != 0) return -1;
    // Ids are ordered within a page but not across pages, as an insert uses the first page with
    // room; the top of a page list is the first id of its first non-empty page.
    if (!in_chunk(addr)) return orl_plist_gettop(orl, addr, out);
    return crl_chunk_gettop(&c, addr, n, out);
}

extern "C" int eci_orl_free(eciorl_t *orl, ecisegloc_t *addr)
{
    if (crl_is_zero(addr)) return 0;
    int rc = crl_is_chunk(addr) ? eci_seg_free(orl->or_seg, addr) : orl_plist_free(orl, addr);
    // On failure addr is kept; it is cleared to the empty form only once the storage is given
    // back.
    if (rc != 0) return -1;
    memset(addr, 0, sizeof *addr);
    return 0;
}

extern "C" int eci_orl_getlst(eciorl_t *orl, ecisegloc_t *addr, int32_t n, ecirlst_t *list,
                              int32_t *intr)
{
    crlchunk c;
    if (orl_chunk_of(orl, &c) != 0) return -1;
    if (!in_chunk(addr)) return orl_plist_getlst(orl, addr, n, list, intr);
    return crl_chunk_getlst(&c, addr, n, list);
}

extern "C" int eci_orl_open_cur(eciorl_t *orl, ecisegloc_t *addr, int32_t n, eciorlcur_t *cur,
                                int direction, int32_t *intr)
{
    // The cursor keeps the pointer, not a copy, so the address must stay in place until the cursor
    // is done.
    cur->oc_addr = addr;
    cur->oc_n = n;
    cur->oc_index = -1;
    if (in_chunk(addr)) return 0;
    // oc_lst must be null or a list from an earlier open, because a list found here is cleared and
    // used again.
    if (cur->oc_lst == nullptr) {
        cur->oc_lst = eci_rlst_alloc(nullptr, orl->or_rsize, 0, -1, 0, 0, nullptr, nullptr, nullptr,
                                     nullptr);
        if (cur->oc_lst == nullptr) {
            ORL_ERR(ECI_CRL_E_MEMORY, "[ORL] out of memory.");
            return -1;
        }
    } else {
        eci_rlst_clear(cur->oc_lst);
    }
    if (orl_plist_getlst(orl, addr, n, cur->oc_lst, intr) != 0) return -1;
    // Direction 1 starts just past the last entry and other directions start at -1, so the caller
    // moves the index before the first read.
    if (direction == 1) cur->oc_index = cur->oc_lst->count;
    return 0;
}

extern "C" int eci_orl_get_cur(eciorl_t *orl, eciorlcur_t *cur, int direction)
{
    (void)direction; // the caller moves the index
    if (in_chunk(cur->oc_addr)) {
        // Returns 1 with an id, 0 when the index is outside the list and -1 on failure.
        if (cur->oc_index < 0 || cur->oc_index >= cur->oc_n) return 0;
        crlchunk c;
        if (orl_chunk_of(orl, &c) != 0) return -1;
        return crl_chunk_read(&c, cur->oc_addr, cur->oc_n, cur->oc_index, cur->oc_rid) != 0 ? -1 : 1;
    }
    if (cur->oc_lst == nullptr || cur->oc_index < 0 || cur->oc_index >= cur->oc_lst->count) return 0;
    const uint8_t *id = cur->oc_lst->ids + (size_t)cur->oc_index * cur->oc_lst->id_width;
    memcpy(cur->oc_rid, id, (size_t)cur->oc_lst->id_width);
    return 1;
}

extern "C" void eci_orl_close_cur(eciorlcur_t *cur)
{
    if (cur == nullptr) return;
    eci_rlst_free(cur->oc_lst);
    // Clearing the pointer lets the cursor be closed twice or opened again.
    cur->oc_lst = nullptr;
}
