/*
 * vrow_read.cpp - reading variable rows by row number, and the walk over
 * every row that gives the store's statistics.
 *
 * A row that lies inside one page is read from that page alone; only a
 * row that reaches a page end follows the chain. The statistics walk keeps
 * one page pinned and reads its rows in place.
 */
#include "eci_cache.h"
#include "eci_mem.h"
#include "eci_tm.h"
#include "vrow_int.h"

namespace {

bool out_ok(const void *a, const void *b)
{
    if (a != nullptr && b != nullptr) return true;
    VR_ERR(ECI_VROW_E_ARG, "[VROW] buffer or output missing.");
    return false;
}

/* Makes *bufp hold len bytes: with grow a larger buffer from the memory
 * driver replaces it (the old one freed); false after recording the error. */
bool room_for(uint8_t **bufp, int32_t *bufsiz, uint32_t len, bool grow)
{
    if (len <= (uint32_t)*bufsiz) return true;
    uint8_t *bigger =
        grow && len <= INT32_MAX ? static_cast<uint8_t *>(eci_g_memdrv.mem_malloc((uint64_t)len)) : nullptr;
    if (bigger == nullptr) {
        if (grow)
            VR_ERR(ECI_VROW_E_MEMORY, "[VROW] no memory for a row of %u bytes.", (unsigned)len);
        else
            VR_ERR(ECI_VROW_E_BUFSIZ, "[VROW] buffer of %d bytes too small for a row of %u bytes.", (int)*bufsiz,
                   (unsigned)len);
        return false;
    }
    eci_g_memdrv.mem_free(*bufp);
    *bufp = bigger;
    *bufsiz = (int32_t)len;
    return true;
}

bool memo_holds(const ecivrowmemo_t *m, const VrCtx &c, uint32_t bno, uint64_t gen)
{
    return m->vm_bno == bno && m->vm_stm == c.stm && m->vm_group == c.group && m->vm_gen == gen &&
           m->vm_tid == eci_tm_thread_id();
}

/* Copies pinned page p (block bno) into the memo; gen was read while the
 * page was pinned. Without memory nothing is copied. */
void memo_take(ecivrowmemo_t *m, const VrCtx &c, uint32_t bno, const void *p, uint64_t gen)
{
    m->vm_bno = 0;
    if (m->vm_cap < c.ps) {
        void *a = eci_g_memdrv.mem_realloc(m->vm_pg, (uint64_t)c.ps);
        if (a == nullptr) return;
        m->vm_pg = static_cast<uint8_t *>(a);
        m->vm_cap = c.ps;
    }
    memcpy(m->vm_pg, p, (size_t)c.ps);
    m->vm_stm = c.stm;
    m->vm_group = c.group;
    m->vm_tid = eci_tm_thread_id();
    m->vm_gen = gen;
    m->vm_bno = bno;
}

/* The row at rno: its header, the data copied to *bufp when it is in use
 * and bufp is given, and the place behind it when ebno is given. 2 at the
 * end of the store, 0 otherwise. With grow, a buffer smaller than the row
 * is replaced (room_for) while the page is pinned, so that a caller not
 * knowing the length reads the page once rather than once for the length
 * and once for the data. With memo, the page is copied into it. */
int read_row(const VrCtx &c, const ecivrow_t *vr, uint32_t rno, VrRow *row, uint8_t **bufp, int32_t *bufsiz,
             bool grow, uint32_t *ebno, int32_t *eoff, ecivrowmemo_t *memo = nullptr)
{
    uint32_t bno;
    int32_t off;
    if (!vr_decode(c, vr, rno, &bno, &off)) return -1;
    if (bno == c.last && off >= c.cpos) return 2;
    void *p;
    if (eci_page_get(c.stm, bno, c.group, &p) == 0) return -1;
    if (!vr_row_head(c, p, bno, off, row)) {
        eci_page_release(c.stm, p);
        return -1;
    }
    bool copy = bufp != nullptr && row->mark == ECI_VROW_MARK_USED;
    if (copy && !room_for(bufp, bufsiz, row->len, grow)) {
        eci_page_release(c.stm, p);
        return -1;
    }
    uint8_t *buf = copy ? *bufp : nullptr;
    if (memo != nullptr) memo_take(memo, c, bno, p, eci_cm_content_gen());
    if (off + row->occ < c.ps || (!copy && ebno == nullptr)) {
        if (copy) memcpy(buf, (uint8_t *)p + off + c.hdr, row->len);
        if (ebno != nullptr) *ebno = bno, *eoff = off + (int32_t)row->occ;
        return eci_page_release(c.stm, p) == 0 ? 0 : -1;
    }
    if (eci_page_release(c.stm, p) != 0) return -1;
    int64_t from = c.hdr;
    int64_t to = c.hdr + (int64_t)row->len;
    return vr_span(
        c, bno, off, row->occ, VR_SPAN_END,
        [&](uint8_t *pg, int32_t at, int64_t pos, int32_t n) {
            int64_t lo = pos > from ? pos : from;
            int64_t hi = pos + n < to ? pos + n : to;
            if (copy && lo < hi) memcpy(buf + (lo - from), pg + at + (lo - pos), (size_t)(hi - lo));
            return true;
        },
        ebno, eoff);
}

}  // namespace

extern "C" int eci_vrow_get(ecistm_t *stm, int32_t group, const ecivrow_t *vr, uint32_t rno, void *buf,
                            int32_t bufsiz, int32_t *len, uint32_t *next)
{
    VrCtx c;
    if (!vr_ctx_init(&c, stm, group, vr) || !out_ok(buf, len)) return -1;
    VrRow row;
    uint32_t ebno = 0;
    int32_t eoff = 0;
    uint8_t *out = static_cast<uint8_t *>(buf);
    int rc = read_row(c, vr, rno, &row, &out, &bufsiz, false, next != nullptr ? &ebno : nullptr, &eoff);
    if (rc != 0) return rc;
    if (next != nullptr) *next = vr_encode(vr, ebno, eoff);
    if (row.mark != ECI_VROW_MARK_USED) return 0;
    *len = (int32_t)row.len;
    return 1;
}

extern "C" int eci_vrow_get_grow(ecistm_t *stm, int32_t group, const ecivrow_t *vr, uint32_t rno, uint8_t **buf,
                                 int32_t *cap, int32_t *len)
{
    VrCtx c;
    if (!vr_ctx_init(&c, stm, group, vr) || !out_ok(buf, cap) || !out_ok(len, len)) return -1;
    if (*buf == nullptr && *cap != 0) {
        VR_ERR(ECI_VROW_E_ARG, "[VROW] buffer missing.");
        return -1;
    }
    VrRow row;
    int rc = read_row(c, vr, rno, &row, buf, cap, true, nullptr, nullptr);
    if (rc != 0) return rc;
    if (row.mark != ECI_VROW_MARK_USED) return 0;
    *len = (int32_t)row.len;
    return 1;
}

extern "C" int eci_vrow_get_memo(ecistm_t *stm, int32_t group, const ecivrow_t *vr, uint32_t rno,
                                 ecivrowmemo_t *memo, uint8_t **buf, int32_t *cap, int32_t *len)
{
    VrCtx c;
    if (!out_ok(buf, cap) || !out_ok(len, memo)) return -1;
    /* A scan passes the same descriptor row after row: it is checked again
     * only when it changed. */
    if (stm != nullptr && stm->stm_bm != nullptr && vr != nullptr && memo->vm_vr_stm == stm &&
        memo->vm_vr_ps == eci_bm_blksz(stm->stm_bm) && memcmp(&memo->vm_vr, vr, sizeof *vr) == 0) {
        vr_ctx_fill(&c, stm, group, vr);
    } else {
        if (!vr_ctx_init(&c, stm, group, vr)) return -1;
        memo->vm_vr = *vr;
        memo->vm_vr_stm = stm;
        memo->vm_vr_ps = c.ps;
    }
    if (*buf == nullptr && *cap != 0) {
        VR_ERR(ECI_VROW_E_ARG, "[VROW] buffer missing.");
        return -1;
    }
    const uint64_t gen = eci_cm_content_gen();
    const bool steady = gen == memo->vm_seen;
    memo->vm_seen = gen;
    uint32_t bno;
    int32_t off;
    if (!vr_decode(c, vr, rno, &bno, &off)) return -1;
    VrRow row;
    /* The copy serves the rows that lie inside its page; the same checks
     * as on the page itself, which it equals. */
    if (memo_holds(memo, c, bno, gen) && !(bno == c.last && off >= c.cpos)) {
        if (!vr_row_head(c, memo->vm_pg, bno, off, &row)) return -1;
        if (off + row.occ < c.ps) {
            if (row.mark != ECI_VROW_MARK_USED) return 0;
            if (!room_for(buf, cap, row.len, true)) return -1;
            memcpy(*buf, memo->vm_pg + off + c.hdr, row.len);
            *len = (int32_t)row.len;
            return 1;
        }
    }
    const bool take = steady && !memo_holds(memo, c, bno, gen);
    int rc = read_row(c, vr, rno, &row, buf, cap, true, nullptr, nullptr, take ? memo : nullptr);
    if (rc != 0) return rc;
    if (row.mark != ECI_VROW_MARK_USED) return 0;
    *len = (int32_t)row.len;
    return 1;
}

extern "C" void eci_vrow_memo_free(ecivrowmemo_t *memo)
{
    if (memo == nullptr) return;
    eci_g_memdrv.mem_free(memo->vm_pg);
    memset(memo, 0, sizeof *memo);
}

extern "C" int eci_vrow_get_siz(ecistm_t *stm, int32_t group, const ecivrow_t *vr, uint32_t rno, int32_t *len)
{
    VrCtx c;
    if (!vr_ctx_init(&c, stm, group, vr) || !out_ok(len, len)) return -1;
    VrRow row;
    int rc = read_row(c, vr, rno, &row, nullptr, nullptr, false, nullptr, nullptr);
    if (rc != 0) return rc;
    *len = (int32_t)row.len;
    return 1;
}

extern "C" int eci_vrow_stat(ecistm_t *stm, const ecivrow_t *vr, ecivrowstat_t *st)
{
    VrCtx c;
    if (!vr_ctx_init(&c, stm, 0, vr) || !out_ok(st, st)) return -1;
    ecivrowstat_t s = {};
    s.vs_use_total = (int32_t)((int64_t)(vr->vr_bcnt - 1) * c.ps + c.cpos);
    uint32_t bno = (uint32_t)vr->vr_start;
    int32_t off = VR_P_ROWS;
    int32_t pages = 1;
    void *p;
    if (eci_page_get(stm, bno, 0, &p) == 0) return -1;
    while (!(bno == c.last && off >= c.cpos)) {
        VrRow row;
        if (!vr_row_head(c, p, bno, off, &row)) {
            eci_page_release(stm, p);
            return -1;
        }
        if (row.mark == ECI_VROW_MARK_USED) {
            s.vs_use_rows++;
            s.vs_use_bytes += (int32_t)row.occ;
        } else {
            s.vs_free_rows++;
            s.vs_free_bytes += (int32_t)row.len + c.hdr;
        }
        if (off + row.occ < c.ps) {
            off += (int32_t)row.occ;
            continue;
        }
        /* Bytes of the row behind the current page's end. */
        int64_t beyond = off + row.occ - c.ps;
        for (;;) {
            uint32_t next = vr_get32(p, VR_P_NEXT);
            eci_page_release(stm, p);
            if (bno == c.last) {
                VR_ERR(ECI_VROW_E_MARK, "[VROW] row passes the end of the store at block %u.", (unsigned)bno);
                return -1;
            }
            if (next == 0 || ++pages > vr->vr_bcnt) {
                VR_ERR(ECI_VROW_E_CHAIN, "[VROW] page chain broken after block %u.", (unsigned)bno);
                return -1;
            }
            bno = next;
            if (eci_page_get(stm, bno, 0, &p) == 0) return -1;
            if (beyond < c.ps - VR_P_ROWS) break;
            beyond -= c.ps - VR_P_ROWS;
        }
        off = VR_P_ROWS + (int32_t)beyond;
        if (bno == c.last && off > c.cpos) {
            eci_page_release(stm, p);
            VR_ERR(ECI_VROW_E_MARK, "[VROW] row passes the end of the store at block %u.", (unsigned)bno);
            return -1;
        }
    }
    eci_page_release(stm, p);
    *st = s;
    return 0;
}
