/*
 * bt_walk.cpp - walking a range of leaf items page by page, handing each
 * to the work area's callback, and the text dump of one page.
 */
#include <stdarg.h>
#include <stdio.h>

#include <atomic>

#include "bt_int.h"
#include "eci_ctime.h"
#include "eci_error.h"
#include "eci_page.h"
#include "eci_rid.h"

// Steps along the leaf chain from a start to an optional end position with one page pinned at a
// time, reads the items in range into the caller's item and gives the page and position of each to
// pe_itemfn if one is set. The next read overwrites that item. The other half turns one page image
// into text: bt_body_debug opens a view and has eci_bt_com_debug format item after item, and the
// pieces go through put, which hands on the next write position and keeps the text within len.
int bt_body_cross(ecibt_t *bt, uint32_t spage, int32_t spos, uint32_t epage, int32_t epos,
                  int sinc, int einc, ecibtitem_t *item, ecibtper_t *per, void *arg1, void *arg2)
{
    uint32_t pg = spage;
    uint32_t from = 0;  // the page we stepped from: a damaged chain must link back to it
    while (pg != 0) {
        void *p;
        if (eci_page_get(bt->bt_stm, pg, bt->bt_group, &p) != pg) return -1;
        if (from != 0 && bt_word(p, BT_PREV) != from) {
            eci_page_release(bt->bt_stm, p);
            return bt_damaged(pg, "page does not link back");
        }
        btview v;
        if (bt_view_open_pinned(bt, per, static_cast<uint8_t *>(p), pg, &v) != 0) {
            eci_page_release(bt->bt_stm, p);
            return -1;
        }
        const int at_end = epage != 0 && pg == epage;
        // The range is first up to but not including last. Start 3 without sinc and end 5 with
        // einc on one page give first 4 and last 6, so items 4 and 5 are read.
        int32_t first = pg == spage ? spos + (sinc ? 0 : 1) : 0;
        int32_t last = at_end ? epos + (einc ? 1 : 0) : v.n;
        // A start before the first item or an end past the last one is cut to the page; if first
        // then reaches last, the page yields nothing and the walk goes on.
        if (first < 0) first = 0;
        if (last > v.n) last = v.n;
        for (int32_t i = first; i < last; i++) {
            // Only a negative callback result stops the walk, and the caller sees the same -1 as
            // for a failed read.
            if (eci_bt_com_getitem(bt, v, i, item) != 0 ||
                (per->pe_itemfn != nullptr && per->pe_itemfn(bt, per, pg, i, arg1, arg2) < 0)) {
                eci_page_release(bt->bt_stm, p);
                return -1;
            }
        }
        // Read while the page is still pinned, since p must not be used after the release.
        const uint32_t next = bt_word(p, BT_NEXT);
        if (eci_page_release(bt->bt_stm, p) != 0) return -1;
        if (at_end) break;
        // The link-back test alone would pass a page whose both links name itself, and the walk
        // would never end.
        if (next == pg) return bt_damaged(pg, "page linked to itself");
        from = pg;
        pg = next;
    }
    return 0;
}

/* Appends to text within len bytes in all; the new position. */
static int put(char *text, int at, int len, const char *fmt, ...)
{
    // Keeps the last byte for the terminator and keeps len - at positive before it is cast to
    // size_t.
    if (at >= len - 1) return at;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text + at, (size_t)(len - at), fmt, ap);
    va_end(ap);
    if (n < 0) return at;
    // vsnprintf returns the length it wanted, not what fitted. With len 10, at 6 and n 8 it stores
    // three characters and the terminator, and the result is 9, not 14; later calls then add
    // nothing.
    return at + n < len - 1 ? at + n : len - 1;
}

// Values are copied out with memcpy because a key need not be aligned for its type. A VARCHAR key
// is printed with %s and so must end in a zero byte.
static int put_key(const ecibt_t *bt, const uint8_t *k, char *text, int at, int len)
{
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    uint64_t u64;
    float f;
    double d;
    ecictime_t t;
    switch (ECIDT_KIND(bt->bt_ktype)) {
    case ECIDT_INT8: memcpy(&i8, k, 1); return put(text, at, len, "i8:[%d] ", i8);
    case ECIDT_INT16: memcpy(&i16, k, 2); return put(text, at, len, "i16:[%d] ", i16);
    case ECIDT_INT32: memcpy(&i32, k, 4); return put(text, at, len, "i32:[%d] ", i32);
    case ECIDT_UINT8: return put(text, at, len, "ui8:[%d] ", k[0]);
    // The cast undoes the sign: 65535 is read into i16 as -1 and printed as 65535 again.
    case ECIDT_UINT16: memcpy(&i16, k, 2); return put(text, at, len, "ui16:[%d] ", (uint16_t)i16);
    case ECIDT_UINT32:
    case ECIDT_U32: memcpy(&i32, k, 4); return put(text, at, len, "ui32:[%d] ", i32);
    case ECIDT_FLOAT: memcpy(&f, k, 4); return put(text, at, len, "float:[%f] ", f);
    case ECIDT_DOUBLE: memcpy(&d, k, 8); return put(text, at, len, "double:[%.g] ", d);
    case ECIDT_VARCHAR: return put(text, at, len, "varchar:[%s] ", k);
    case ECIDT_DATE:
        // Fills only the first 4 bytes of t; the rest stays unset and must not be printed.
        memcpy(&t, k, 4);
        return put(text, at, len, "date:[%04d%02d%02d] ", t.year, t.month, t.day);
    case ECIDT_TIME:
        memcpy(&t, k, 8);
        return put(text, at, len, "time:[%04d%02d%02d%02d%02d%02d] ", t.year, t.month, t.day,
                   t.hour, t.minute, t.second);
    case ECIDT_TIMESTAMP:
        memcpy(&t, k, sizeof t);
        return put(text, at, len, "ms:[%04d%02d%02d%02d%02d%02d%06ld] ", t.year, t.month, t.day,
                   t.hour, t.minute, t.second, (long)t.usec);
    case ECIDT_INT64: memcpy(&i64, k, 8); return put(text, at, len, "i64:[%ld] ", (long)i64);
    case ECIDT_UINT64:
    case ECIDT_U64: memcpy(&u64, k, 8); return put(text, at, len, "ui64:[%ld] ", (long)u64);
    default: return at;
    }
}

/* One item of v, read into the work area's buffer, as text. */
int eci_bt_com_debug(ecibt_t *bt, ecibtper_t *per, const btview &v, int32_t i, char *text,
                     int at, int len)
{
    // Overwrites whatever item the work area held before the dump.
    ecibtitem_t *it = &per->pe_item;
    if (eci_bt_com_getitem(bt, v, i, it) != 0) return -1;
    if (v.inner) {
        at = put(text, at, len, "bno :[%ld] ", (long)it->it_child);
    } else if (bt->bt_kind >= ECI_BT_KIND_FIXVAL) {
        at = put(text, at, len, "rno:sz[%d]", it->it_vlen);
    } else {
        int nrid = 1;
        if (bt->bt_gsize > 1) {
            at = put(text, at, len, "d:%ld b:%ld p:%d c:%d ", (long)it->it_rcnt,
                     (long)it->it_lpage, it->it_lunit, it->it_lucnt);
            nrid = bt->bt_gsize;
        }
        at = put(text, at, len, "rno:sz[%d]", bt->bt_ridsize);
        char rid[48];
        // Runs over all slots of the group, not just the it_rcnt used ones, so unused slots are
        // printed too.
        for (int s = 0; s < nrid; s++)
            at = put(text, at, len, "%s ", eci_rid_debug(rid, it->it_rid[s], bt->bt_ridsize,
                                                         bt->bt_ridtype));
    }
    return put_key(bt, it->it_key, text, at, len);
}

int bt_body_debug(ecibt_t *bt, uint32_t page, ecibtper_t *per, int list, char *text, int at,
                  int len, const void *image)
{
    /* Item numbers run on across every dump of the process, so that lines
     * of several pages can be told apart. */
    static std::atomic<int32_t> seq{0};
    (void)list;
    btview v;
    if (bt_view_open(bt, per, static_cast<uint8_t *>(const_cast<void *>(image)), page, &v) != 0)
        return -1;
    at = put(text, at, len, " == %s : %s BLOCK START [%ld]== count :[%ld]\n",
             v.fixed ? "FIX" : "VAR", v.inner ? "NODE" : "LEAF", (long)page, (long)v.n);
    for (int32_t i = 0; i < v.n; i++) {
        // The atomic increment gives dumps running in several threads different numbers; the first
        // item gets 1.
        const int32_t no = ++seq;
        // Positions are printed from 1 although the code counts from 0. Variable pages also show
        // the item's byte offset in the page.
        if (v.fixed)
            at = put(text, at, len, "[%08d][%04d] ", no, i + 1);
        else
            at = put(text, at, len, "[%08d][%04d][%d] ", no, i + 1,
                     ECI_BT_HDR_SIZE + bt_ioff(v, i));
        at = eci_bt_com_debug(bt, per, v, i, text, at, len);
        if (at < 0) return -1;
        at = put(text, at, len, "\n");
    }
    return at;
}
