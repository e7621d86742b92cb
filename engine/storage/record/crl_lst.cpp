/*
 * crl_lst.cpp - reading chunked record lists: the list operation of their
 * trees, collecting a list, list cursors and the debug listings.
 */
#include <string.h>

#include "crl_int.h"
#include "eci_dbg.h"
#include "eci_rid.h"

// Needs locals named pos and end in the caller. A null pos is passed on with room 0, and the
// returned position is stored back so that the next call continues there.
#define PRN(...) pos = eci_dbg_println(pos, pos != nullptr ? (int)(end - pos) : 0, __VA_ARGS__)

// Runs once for each leaf entry that eci_ibt_get visits. A leaf entry holds its value first and
// its key after it, so the record id starts value_size bytes in. A negative return ends the walk.
int crl_ibt_get(const void *entry, int16_t value_size, int16_t key_size, int16_t key_type, void *ctx)
{
    crlctx *c = (crlctx *)ctx;
    const uint8_t *rid = (const uint8_t *)entry + value_size;
    // Counting comes before the switch, so the first printed entry is numbered 000001.
    c->seen++;
    switch (c->mode) {
    case CRL_GET_COPY:
        eci_rid_copy(c->buf, rid, key_size, key_type);
        return 0;
    case CRL_GET_RLST:
        return eci_rlst_insert(c->list, rid) != 0 ? -1 : 0;
    case CRL_GET_PRINT: {
        char text[48];
        char *pos = c->pos, *end = c->end;
        PRN("%06d rno:%s", (int)c->seen, eci_rid_debug(text, rid, key_size, key_type));
        c->pos = pos;
        return 0;
    }
    default:
        return -1;
    }
}

// A zero or chunk address is read as a chunk of n entries. Otherwise sl_bno is the root of a tree,
// and the count of 0 lists its entries to the end without using n.
extern "C" int eci_crl_getlst(ecicrl_t *crl, ecisegloc_t *addr, int32_t n, ecirlst_t *list)
{
    crlchunk c;
    if (crl_chunk_of(crl, &c) < 0) return -1;
    if (crl_is_zero(addr) || crl_is_chunk(addr)) return crl_chunk_getlst(&c, addr, n, list);
    crlctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.mode = CRL_GET_RLST;
    ctx.list = list;
    return eci_ibt_get(&crl->cr_ibt, addr->sl_bno, 0, &ctx) != 0 ? -1 : 0;
}

// The cursor keeps the address pointer itself, so addr must outlive it. For a chunk, cc_index of
// -1 makes eci_crl_get_cur return 0 until an index is set.
extern "C" int eci_crl_open_cur(ecicrl_t *crl, ecisegloc_t *addr, int32_t n, ecicrlcur_t *cur,
                                int direction)
{
    memset(&cur->cc_ibt, 0, sizeof cur->cc_ibt);
    cur->cc_addr = addr;
    cur->cc_n = n;
    cur->cc_index = -1;
    if (crl_is_zero(addr) || crl_is_chunk(addr)) return 0;
    return eci_ibt_cur_open(&crl->cr_ibt, addr->sl_bno, &cur->cc_ibt, direction) != 0 ? -1 : 0;
}

// Returns 1 with the entry in cc_rid, 0 when there is none and -1 on error. A tree cursor moves by
// direction; a chunk read takes cc_index as it stands and does not advance it.
extern "C" int eci_crl_get_cur(ecicrl_t *crl, ecicrlcur_t *cur, int direction)
{
    const ecisegloc_t *addr = cur->cc_addr;
    if (!crl_is_zero(addr) && !crl_is_chunk(addr))
        return eci_ibt_cur_fetch(&crl->cr_ibt, &cur->cc_ibt, cur->cc_rid, direction);
    // Entry n is one past the end as well: only 0 to n - 1 hold record ids.
    if (cur->cc_index < 0 || cur->cc_index >= cur->cc_n) return 0;
    crlchunk c;
    if (crl_chunk_of(crl, &c) < 0) return -1;
    return crl_chunk_read(&c, addr, cur->cc_n, cur->cc_index, cur->cc_rid) != 0 ? -1 : 1;
}

extern "C" char *eci_crl_debug(ecicrl_t *crl, const char *title, char *buf, int size)
{
    char *pos = buf;
    char *end = buf != nullptr ? buf + size : nullptr;
    PRN("%s", title != nullptr ? title : "");
    if (crl == nullptr) return pos;
    PRN(" per chunk item count       : %d", (int)crl->cr_unit);
    PRN(" item size                  : %d", (int)crl->cr_rsize);
    PRN(" par 1                      : %d", (int)crl->cr_par1);
    PRN(" par 2                      : %d", (int)crl->cr_par2);
    return eci_seg_debug(crl->cr_seg, " --- Segment Information ---", 0, pos,
                         pos != nullptr ? (int)(end - pos) : 0);
}

extern "C" char *eci_crl_debug_lst(ecicrl_t *crl, ecisegloc_t *addr, int32_t n, char *buf, int size)
{
    char *pos = buf;
    char *end = buf != nullptr ? buf + size : nullptr;
    if (n <= 0) {
        PRN("%s", " *** CRL DEBUG LIST: counter 0 ***");
        return pos;
    }
    if (crl_is_zero(addr)) {
        PRN("%s", " *** CRL DBEUG LIST: segment ptr not found ***");
        return pos;
    }
    if (!crl_is_chunk(addr)) {
        crlctx ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.mode = CRL_GET_PRINT;
        ctx.pos = pos;
        ctx.end = end;
        eci_ibt_get(&crl->cr_ibt, addr->sl_bno, 0, &ctx);
        // The list operation moved ctx.pos on with each line, so this is the end of the text even
        // when the walk stopped early.
        return ctx.pos;
    }
    crlchunk c;
    void *p;
    // From here the chunk is held through p until eci_seg_release, so the loop between must not
    // return.
    if (crl_chunk_of(crl, &c) < 0 || crl_chunk_get(&c, addr, n, &p) != 0) return pos;
    char text[48];
    for (int32_t i = 0; i < n; i++)
        PRN("%03d rno:%s", (int)(i + 1),
            eci_rid_debug(text, (const uint8_t *)p + (size_t)i * c.rsize, c.rsize, c.rtype));
    eci_seg_release(c.seg, addr, p);
    return pos;
}
