/*
 * seg_debug.cpp - a segment dumped for diagnosis: the information block's
 * fields and free-run table, where the descriptor lives, and optionally the
 * chain of data blocks from the newest back.
 *
 * The chain walk stops after as many blocks as the count says, so a link
 * that loops shows as a short or disagreeing listing, never as an endless
 * dump.
 */
#include "eci_dbg.h"
#include "seg_int.h"

#define PRN(...) pos = eci_dbg_println(pos, pos != nullptr ? (int)(end - pos) : 0, __VA_ARGS__)

extern "C" char *eci_seg_debug(eciseg_t *seg, const char *title, int chain, char *buf, int size)
{
    char *pos = buf;
    char *end = buf != nullptr ? buf + size : nullptr;
    if (title != nullptr) PRN("%s", title);
    if (seg == nullptr) return pos;
    PRN("%s", "[store information]");
    PRN("  segment byte size             : %d", (int)seg->sg_usize);
    PRN("  segment max count             : %d", (int)seg_units(seg));
    PRN("  segment block list            : %ld", (long)seg->sg_newest);
    PRN("  segment block total count     : %ld", (long)seg->sg_bcnt);
    PRN("%s", "  segment free table            ");
    PRN("%s", "   ---------------");
    for (int i = 0; i < ECI_SEG_FREE_MAX; i++)
        PRN("    [%d]  sb:[%ld] sp:[%d] sc:[%d]", i, (long)seg->sg_free[i].sl_bno,
            (int)seg->sg_free[i].sl_unit, (int)seg->sg_free[i].sl_cnt);
    PRN("%s", "   ---------------");
    PRN("%s", "");
    PRN("%s", "[memory information]");
    PRN("  segment root                  : %ld", (long)seg->sg_root);
    PRN("  group no                      : %ld", (long)seg->sg_group);
    PRN("%s", "   ---------------");
    if (!chain) return pos;
    PRN("%s", "[page chain information]");
    uint32_t bno = seg->sg_newest;
    for (uint32_t n = 0; bno != 0 && n < seg->sg_bcnt; n++) {
        void *p;
        if (eci_seg_get_blk(seg, bno, &p) == 0) {
            PRN("bno[%d] unreadable", (int)bno);
            break;
        }
        uint32_t prev = seg_get32(p, SEG_D_PREV);
        PRN("bno[%d] prev[%d] next[%d] acnt[%d]", (int)bno, (int)prev, (int)seg_get32(p, SEG_D_NEXT),
            (int)seg_get16(p, SEG_D_ACNT));
        eci_page_release(seg->sg_stm, p);
        bno = prev;
    }
    return pos;
}
