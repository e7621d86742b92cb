/*
 * crl_chunk.cpp - chunks of record ids in segment units: the first form of
 * every list of both record-list stores.
 */
#include <string.h>

#include "crl_int.h"
#include "eci_rid.h"

// Keeps a list's record ids packed in ascending order in one run of segment units. A filled
// crlchunk gives the layout; the caller holds the list's address and its count n, and each
// operation on a run checks n against the address before relying on the contents. Insertion may
// replace the run and change the address, so the caller must store the address back. Nothing here
// updates n: the caller adjusts it from the result.
int crl_chunk_setup(crlchunk *c, eciseg_t *seg, int32_t unit, int32_t rsize, int32_t rtype,
                    int32_t growth)
{
    int32_t blksz = eci_bm_blksz(seg->sg_stm->stm_bm);
    // A unit that holds at least one id keeps per_unit at 1 or more, which crl_chunk_fits needs as
    // a divisor.
    if (rsize <= 0 || rsize > ECI_CRL_RID_MAX || unit <= 0 || seg->sg_usize < rsize) {
        CRL_ERR(ECI_CRL_E_DAMAGED, "[CRL] record-id size %d does not fit unit %u.", (int)rsize,
                (unsigned)seg->sg_usize);
        return -1;
    }
    c->seg = seg;
    c->rsize = rsize;
    c->rtype = rtype;
    // A unit never holds more ids than its bytes allow, whatever unit count
    // the store was given, so that a chunk cannot be written past its run.
    int32_t room = seg->sg_usize / rsize;
    c->per_unit = unit < room ? unit : room;
    c->e = (blksz - ECI_SEG_DATA_HDR) / seg->sg_usize;
    c->growth = growth;
    return 0;
}

// Halves the range [lo, hi) until it is empty; lo is then the first id greater than rid. With 10,
// 20, 30 and rid 25, mid 1 moves lo to 2, mid 2 moves hi to 2, and *pos is 2.
int crl_bsearch(const uint8_t *base, int32_t n, int32_t rsize, int32_t rtype, const void *rid,
                int32_t *pos)
{
    int32_t lo = 0, hi = n;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int r = eci_rid_cmp2(base + (size_t)mid * rsize, rid, rsize, rtype);
        if (r == 0) {
            *pos = mid;
            return 1;
        }
        if (r < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *pos = lo;
    return 0;
}

static int check_count(const crlchunk *c, const ecisegloc_t *addr, int32_t n)
{
    // A zero address goes only with n = 0, and a tree root (sl_unit 0) is refused. The product is
    // taken in 64 bits so that a large unit count cannot overflow it.
    if (n < 0 || (crl_is_zero(addr) && n > 0) ||
        (!crl_is_zero(addr) && (!crl_is_chunk(addr) ||
                                (int64_t)addr->sl_cnt * c->per_unit < (int64_t)n))) {
        CRL_ERR(ECI_CRL_E_DAMAGED, "[CRL] chunk (%u,%u,%u) cannot hold %d record ids.",
                (unsigned)addr->sl_bno, (unsigned)addr->sl_unit, (unsigned)addr->sl_cnt, (int)n);
        return -1;
    }
    return 0;
}

// After success the caller owes one release, with or without a write.
int crl_chunk_get(const crlchunk *c, const ecisegloc_t *addr, int32_t n, void **ptr)
{
    if (check_count(c, addr, n) < 0) return -1;
    return eci_seg_get(c->seg, addr, ptr);
}

int crl_chunk_insert(const crlchunk *c, ecisegloc_t *addr, int32_t n, const void *rid)
{
    if (check_count(c, addr, n) < 0) return -1;
    int32_t f = crl_is_zero(addr) ? 0 : addr->sl_cnt;
    void *p;
    // True for a full run and also for a list without one, where f and n are both 0.
    bool grown = n >= f * c->per_unit;
    if (grown) {
        // h is the number of units to add: from 3 units, growth 2 gives 6, any other value 9.
        int32_t h = f == 0 ? 1 : (c->growth == 2 ? f : 2 * f);
        // Caps the run at e - 1 units: with e = 16 and f = 6, h drops from 12 to 9. The caller's
        // crl_chunk_fits test leaves at least one unit to add.
        if (f + h >= c->e) h = c->e - f - 1;
        if (eci_seg_realloc(c->seg, h, addr, &p) != 0) return -1;
    } else if (eci_seg_get(c->seg, addr, &p) != 0) {
        return -1;
    }
    uint8_t *b = (uint8_t *)p;
    size_t rs = (size_t)c->rsize;
    int32_t pos = n;
    if (n > 0) {
        // Comparing with the last id first lets ascending insertions append without a search; pos
        // then stays n.
        int r = eci_rid_cmp2(rid, b + (n - 1) * rs, c->rsize, c->rtype);
        if (r == 0 || (r < 0 && crl_bsearch(b, n, c->rsize, c->rtype, rid, &pos))) {
            // A grown chunk is a new run holding the copy: it must be kept.
            int rc = grown ? eci_seg_write_release(c->seg, addr, p) : eci_seg_release(c->seg, addr, p);
            // 1 reports a duplicate: the list is unchanged and must not be counted up.
            return rc != 0 ? -1 : 1;
        }
    }
    memmove(b + (pos + 1) * rs, b + pos * rs, (size_t)(n - pos) * rs);
    eci_rid_copy(b + pos * rs, rid, c->rsize, c->rtype);
    return eci_seg_write_release(c->seg, addr, p) != 0 ? -1 : 0;
}

// The run keeps its units even when its last id goes; giving them back is left to the caller.
int crl_chunk_delete(const crlchunk *c, ecisegloc_t *addr, int32_t n, const void *rid)
{
    void *p;
    if (crl_chunk_get(c, addr, n, &p) != 0) return -1;
    uint8_t *b = (uint8_t *)p;
    size_t rs = (size_t)c->rsize;
    int32_t pos;
    if (!crl_bsearch(b, n, c->rsize, c->rtype, rid, &pos)) {
        eci_seg_release(c->seg, addr, p);
        CRL_ERR(ECI_CRL_E_ABSENT, "[CRL] record id not in the chunk.");
        return -1;
    }
    memmove(b + pos * rs, b + (pos + 1) * rs, (size_t)(n - pos - 1) * rs);
    return eci_seg_write_release(c->seg, addr, p) != 0 ? -1 : 0;
}

int crl_chunk_gettop(const crlchunk *c, ecisegloc_t *addr, int32_t n, void *out)
{
    if (n <= 0) {
        CRL_ERR(ECI_CRL_E_ABSENT, "[CRL] no record id in an empty chunk.");
        return -1;
    }
    void *p;
    if (crl_chunk_get(c, addr, n, &p) != 0) return -1;
    uint8_t *b = (uint8_t *)p;
    size_t rs = (size_t)c->rsize;
    eci_rid_copy(out, b, c->rsize, c->rtype);
    // The smallest id is copied out first, because this shift overwrites it.
    memmove(b, b + rs, (size_t)(n - 1) * rs);
    return eci_seg_write_release(c->seg, addr, p) != 0 ? -1 : 0;
}

// A failed list insertion ends the loop, but the run is still released; ids already added stay in
// the list.
int crl_chunk_getlst(const crlchunk *c, const ecisegloc_t *addr, int32_t n, ecirlst_t *list)
{
    if (n <= 0) return 0;
    void *p;
    if (crl_chunk_get(c, addr, n, &p) != 0) return -1;
    const uint8_t *b = (const uint8_t *)p;
    int rc = 0;
    for (int32_t i = 0; i < n && rc == 0; i++)
        if (eci_rlst_insert(list, b + (size_t)i * c->rsize) != 0) rc = -1;
    eci_seg_release(c->seg, addr, p);
    return rc;
}

// index counts from 0 and must be below n; only n is checked here.
int crl_chunk_read(const crlchunk *c, const ecisegloc_t *addr, int32_t n, int32_t index, void *out)
{
    void *p;
    if (crl_chunk_get(c, addr, n, &p) != 0) return -1;
    eci_rid_copy(out, (const uint8_t *)p + (size_t)index * c->rsize, c->rsize, c->rtype);
    return eci_seg_release(c->seg, addr, p);
}
