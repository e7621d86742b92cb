/*
 * bti_debug.cpp - the debug reports of a B-tree index: its descriptor, the
 * page dumps of one or every level, the status report with per-level
 * counts, and the size summary.
 *
 * The reports walk each level along its next links from the page that a
 * descent along the left edge found; a chain that does not link back, or
 * runs longer than the file has blocks, ends the walk as damage.
 */
#include <stdarg.h>
#include <stdio.h>

#include "bti_int.h"
#include "eci_blk.h"

namespace {

/* Appends to text within len bytes; the new position. */
int put(char *text, int at, int len, const char *fmt, ...)
{
    // len is the size of the whole buffer, not the room left after at. A null text or a full
    // buffer gives at back unchanged, so callers can chain calls without testing each one.
    if (text == nullptr || at >= len - 1) return at;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text + at, (size_t)(len - at), fmt, ap);
    va_end(ap);
    if (n < 0) return at;
    // vsnprintf returns the length it wanted, not what it stored, so the position is held at the
    // terminator. With len 10 and at 6, an 8-character text stores 3 characters and the result is
    // 9, not 14; later calls then add nothing.
    return at + n < len - 1 ? at + n : len - 1;
}

/* What one level's pages hold. */
struct levelstat {
    // walk_level fills these three; used counts the page headers as well as the items.
    int64_t pages, used, items;
    // leaf_groups fills the rest, so they stay zero for the levels above the leaf.
    int64_t grp_items, ovfl_items, max_dup, min_dup, sum_dup;
    int64_t seg_items, seg_phys, seg_use, ibt_items, ibt_use;
};

/* Bytes of items in a page image, lengths checked against the page. */
int page_use(const ecibt_t *bt, const uint8_t *pg, int64_t *used)
{
    // The header fields are copied out with memcpy, which needs no alignment of the page image.
    uint32_t n, right;
    memcpy(&right, pg + 8, 4);
    memcpy(&n, pg + 12, 4);
    const int32_t usable = bt->bt_blksize - ECI_BT_HDR_SIZE;
    // In the FIXVAL kind only pages with a nonzero right have items of one size; its other pages
    // go through the length-prefixed walk below.
    const int fixed = bt->bt_kind == ECI_BT_KIND_FIX || (bt->bt_kind == ECI_BT_KIND_FIXVAL && right != 0);
    if (fixed) {
        // A nonzero right selects the node item, 4 bytes plus the key; otherwise the item is value
        // plus key. With an 8-byte key, 100 node items take 1200 bytes plus the header. The 64-bit
        // product keeps a damaged count from wrapping past the capacity check.
        const int64_t isz = right != 0 ? 4 + bt->bt_ksize : bt->bt_vsize + bt->bt_ksize;
        if ((int64_t)n * isz > usable) return bti_err(ECI_BT_E_DAMAGED, "item count above capacity.");
        *used = ECI_BT_HDR_SIZE + (int64_t)n * isz;
        return 0;
    }
    // Each item starts with a 2-byte length that counts itself, so lengths 10 and 14 bring off to
    // 24. Since a length below 3 is refused, off grows on every pass and even a huge damaged count
    // ends at the page end.
    int32_t off = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint16_t l;
        if (off + 2 > usable) return bti_err(ECI_BT_E_DAMAGED, "item past the page end.");
        memcpy(&l, pg + ECI_BT_HDR_SIZE + off, 2);
        if (l < 3 || l > usable - off) return bti_err(ECI_BT_E_DAMAGED, "item length.");
        off += l;
    }
    *used = ECI_BT_HDR_SIZE + off;
    return 0;
}

/* Pages, bytes and items of the level that starts at first. */
int walk_level(ecibt_t *bt, uint32_t first, levelstat *st)
{
    /* No level has more pages than the file has blocks. */
    ecibcnt_t c;
    if (eci_stm_get_block_counter(bt->bt_stm, ECI_BM_AREA_DAT, &c) != 0) return -1;
    // from starts at 0, so the first page must have no previous page; a start in the middle of a
    // chain is reported as damage.
    uint32_t page = first, from = 0;
    for (int64_t steps = 0; page != 0; steps++) {
        if (steps > (int64_t)c.bcnt) return bti_err(ECI_BT_E_DAMAGED, "level chain without end.");
        void *p;
        if (eci_page_get(bt->bt_stm, page, bt->bt_group, &p) != page) return -1;
        const uint8_t *pg = static_cast<const uint8_t *>(p);
        uint32_t prev, next, n;
        memcpy(&prev, pg, 4);
        memcpy(&next, pg + 4, 4);
        memcpy(&n, pg + 12, 4);
        int64_t used = 0;
        // The page is judged while it is still held, then released on both outcomes. The link and
        // count used further down are local copies, so nothing reads pg after the release.
        const int rc = prev != from ? bti_err(ECI_BT_E_DAMAGED, "level link does not lead back.")
                                    : page_use(bt, pg, &used);
        eci_page_release(bt->bt_stm, p);
        if (rc != 0) return -1;
        st->pages++;
        st->used += used;
        st->items += n;
        if (next == page) return bti_err(ECI_BT_E_DAMAGED, "page linked to itself.");
        from = page;
        page = next;
    }
    return 0;
}

/* The record-id groups of the leaf level, read through a cursor. */
int leaf_groups(ecibt_t *bt, ecibtcur_t *cur, levelstat *st)
{
    // Indexes without such groups return success with the group figures untouched, and the status
    // report then prints zeros for them.
    if (bt->bt_gsize < 2 || bt->bt_kind >= ECI_BT_KIND_FIXVAL) return 0;
    cur->bc_bt = bt;
    if (eci_bt_cur_open(cur, ECI_BT_S_ALL, nullptr, nullptr) != 0) return -1;
    eci_bt_cur_setdir(cur, ECI_BT_FORWARD);
    // -1 marks that no group has been seen yet; it becomes 0 at the end if the scan found none, so
    // the marker is never printed after a successful scan.
    st->min_dup = -1;
    for (;;) {
        const int f = eci_bt_cur_fetch(cur);
        // Zero is the normal end of the scan and a negative value a failure; both are passed on,
        // and the caller treats only nonzero as an error.
        if (f <= 0) {
            if (st->min_dup < 0) st->min_dup = 0;
            return f;
        }
        const ecibtitem_t *it = &cur->bc_item;
        const int64_t d = it->it_rcnt;
        st->grp_items++;
        st->sum_dup += d;
        if (d > st->max_dup) st->max_dup = d;
        if (st->min_dup < 0 || d < st->min_dup) st->min_dup = d;
        if (d <= bt->bt_gsize) continue;
        st->ovfl_items++;
        // Only the ids beyond bt_gsize count as overflow. With a group size of 4, 8-byte ids and
        // 10 ids in the group, that is 6 * 8 = 48 bytes.
        const int64_t use = (d - bt->bt_gsize) * bt->bt_ridsize;
        if (it->it_lunit != 0) {
            /* A chunk: its units, each sized for the store's chunk unit. */
            const int64_t unit = (int64_t)bt->bt_ridsize * (bt->bt_unit > 16 ? bt->bt_unit : 16);
            st->seg_items++;
            st->seg_phys += (int64_t)it->it_lucnt * unit;
            st->seg_use += use;
        } else {
            st->ibt_items++;
            st->ibt_use += use;
        }
    }
}

// Multiplies before dividing, so 3 of 8 gives 37 rather than 0. An empty total gives 0 instead of
// a division by zero.
int pct(int64_t a, int64_t b) { return b > 0 ? (int)(a * 100 / b) : 0; }

// Rounds up to whole blocks: 4097 bytes in 4096-byte blocks become 8192, while 0 stays 0. blk must
// be positive.
int64_t round_blocks(int64_t bytes, int64_t blk) { return (bytes + blk - 1) / blk * blk; }

int status_report(ecibt_t *bt, ecibtcur_t *cur, char *text, int at, int len)
{
    ecibtpath_t path;
    // The descent leaves the leftmost page of each level in path.bp_lv, with the root at index 0
    // and the leaf at bp_leaf; those pages are where the level walks start.
    if (eci_bt_tree_offset(bt, bt->bt_root, 0, &path) != 0) return -1;
    const int levels = path.bp_leaf + 1;
    const int64_t blk = bt->bt_blksize;
    const int fixed = bt->bt_kind == ECI_BT_KIND_FIX;
    at = put(text, at, len, "----------------------------------\n");
    at = put(text, at, len, "           INDEX STATUS           \n");
    at = put(text, at, len, "----------------------------------\n");
    at = put(text, at, len, "************** BASIC *************\n");
    at = put(text, at, len, "    BLOCK SIZE : %ld\n", (long)blk);
    if (fixed) {
        at = put(text, at, len, "    BTREE TYPE  : FIXED\n");
        at = put(text, at, len, "    BTREE NODE MAX ITEM COUNT: %d\n", bt->bt_icap);
        at = put(text, at, len, "    BTREE LEAF MAX ITEM COUNT: %d\n", bt->bt_lcap);
    } else {
        at = put(text, at, len, "    BTREE TYPE  : VARIABLE\n");
    }
    at = put(text, at, len, "\n******* TREE-LEVEL INFORMATION ********\n");
    at = put(text, at, len, "    BTREE LEVEL : %d\n", levels);
    levelstat total;
    memset(&total, 0, sizeof total);
    for (int l = 0; l < levels; l++) {
        levelstat st;
        memset(&st, 0, sizeof st);
        if (walk_level(bt, (uint32_t)path.bp_lv[l].page, &st) != 0) return -1;
        // The group scan covers the whole index through the cursor, so it runs once, for the leaf
        // level only.
        if (l == levels - 1 && leaf_groups(bt, cur, &st) != 0) return -1;
        // The root test comes first, so a tree of one level is labelled root although its leaf
        // groups are still counted.
        const char *what = l == 0 ? "root" : (l == levels - 1 ? "leaf" : "node");
        at = put(text, at, len, "+++++++++++++++++++++++++++++++++++++\n");
        at = put(text, at, len, "    LEVEL %d (%s)\n", l + 1, what);
        at = put(text, at, len, "+++++++++++++++++++++++++++++++++++++\n");
        at = put(text, at, len, "    BLOCK COUNT              : %ld\n", (long)st.pages);
        at = put(text, at, len, "    USE SIZE                 : %ld\n", (long)st.used);
        at = put(text, at, len, "    ITEM COUNT               : %ld\n", (long)st.items);
        at = put(text, at, len, "\n");
        at = put(text, at, len, "    ITEM COUNT(HAVING OVFL)  : %ld\n", (long)st.ovfl_items);
        at = put(text, at, len, "    ITEM COUNT(NOT OVFL)     : %ld\n", (long)st.grp_items);
        at = put(text, at, len, "    MAX DUPLICATE COUNT      : %ld\n", (long)st.max_dup);
        at = put(text, at, len, "    MIM DUPLICATE COUNT      : %ld\n", (long)st.min_dup);
        at = put(text, at, len, "    AVG DUPLICATE COUNT      : %ld\n",
                 (long)(st.items > 0 ? st.sum_dup / st.items : 0));
        at = put(text, at, len, "\n");
        at = put(text, at, len, "    HAVE SEGMENT ITEM COUNT  : %ld\n", (long)st.seg_items);
        at = put(text, at, len, "    SEGMENT SIZE(PHY)        : %ld\n", (long)st.seg_phys);
        at = put(text, at, len, "    SEGMENT SIZE(USE)        : %ld\n", (long)st.seg_use);
        at = put(text, at, len, "\n");
        at = put(text, at, len, "    HAVE IBT(ORL) ITEM COUNT : %ld\n", (long)st.ibt_items);
        at = put(text, at, len, "\n");
        total.pages += st.pages;
        total.used += st.used;
        total.seg_phys += st.seg_phys;
        total.seg_use += st.seg_use;
        total.ibt_use += st.ibt_use;
    }
    const int64_t tsize = total.pages * blk;
    // Rounding is applied to the sum, not to each item: three chunks of 384 bytes make 1152 and
    // count as one 4096-byte block.
    const int64_t seg_phys = round_blocks(total.seg_phys, blk);
    const int64_t ibt_phys = round_blocks(total.ibt_use, blk);
    at = put(text, at, len, "******* B-TREE-TOTAL INFORMATION ********\n");
    at = put(text, at, len, "    TOTAL BLOCK COUNT : %ld\n", (long)total.pages);
    at = put(text, at, len, "    TOTAL USE SIZE    : %ld\n", (long)total.used);
    at = put(text, at, len, "    TOTAL SIZE        : %ld\n", (long)tsize);
    at = put(text, at, len, "    UTILIZATION       : %ld%%\n", (long)pct(total.used, tsize));
    at = put(text, at, len, "\n******* SEGMENT-TOTAL INFORMATION ********\n");
    at = put(text, at, len, "    TOTAL SIZE(PHY)   : %ld\n", (long)seg_phys);
    at = put(text, at, len, "    TOTAL SIZE(USE)   : %ld\n", (long)total.seg_use);
    at = put(text, at, len, "\n******* IBT-TOTAL INFORMATION ********\n");
    at = put(text, at, len, "    TOTAL SIZE(PHY)   : %ld\n", (long)ibt_phys);
    at = put(text, at, len, "    TOTAL SIZE(USE)   : %ld\n", (long)total.ibt_use);
    // All three parts are multiples of blk, so the block count printed below divides evenly. Five
    // tree pages plus one rounded segment block give 6.
    const int64_t phys = tsize + seg_phys + ibt_phys;
    const int64_t use = total.used + total.seg_use + total.ibt_use;
    at = put(text, at, len, "\n******* INDEX-TOTAL INFORMATION ********\n");
    at = put(text, at, len, "    TOTAL SIZE(PHY)   : %ld\n", (long)phys);
    at = put(text, at, len, "    TOTAL BLOCK COUNT : %ld\n", (long)(phys / blk));
    at = put(text, at, len, "    TOTAL USE SIZE    : %ld\n", (long)use);
    at = put(text, at, len, "    UTILIZATION       : %ld%%\n", (long)pct(use, phys));
    return at;
}

int desc_report(ecibt_t *bt, char *text, int at, int len)
{
    at = put(text, at, len, " *** BTREE DESC  ***\n");
    at = put(text, at, len, " [common]\n");
    at = put(text, at, len, "type            :%d\n", bt->bt_kind);
    at = put(text, at, len, "bsz             :%d\n", bt->bt_ridsize);
    // This is the room for items in a page, after the header, whereas the status report prints the
    // full block size.
    at = put(text, at, len, "block size      :%d\n", bt->bt_blksize - ECI_BT_HDR_SIZE);
    at = put(text, at, len, "leaf psz        :%d\n", bt->bt_vsize);
    at = put(text, at, len, "\n [fixed]\n");
    // These two sizes follow the same formulas that page_use applies to fixed items, so they must
    // change together.
    at = put(text, at, len, "fixed node isz  :%d\n", 4 + bt->bt_ksize);
    at = put(text, at, len, "fixed leaf isz  :%d\n", bt->bt_vsize + bt->bt_ksize);
    at = put(text, at, len, "fixed node mcnt :%d\n", bt->bt_icap);
    at = put(text, at, len, "fixed leaf mcnt :%d\n", bt->bt_lcap);
    at = put(text, at, len, "data type[%d]   :type :%o dsize :%d isize :%d\n", 0,
             (unsigned)bt->bt_ktype, bt->bt_dsize, bt->bt_ksize);
    at = put(text, at, len, "\n");
    // eci_crl_debug writes straight into the buffer, so the null and room tests that put makes for
    // itself are needed here. It returns an end pointer, which is turned back into a position and
    // held below len.
    if (bt->bt_crl != nullptr && text != nullptr && at < len - 1) {
        char *end = eci_crl_debug(bt->bt_crl, "--- row id list ---", text + at, len - at);
        if (end != nullptr) at = (int)(end - text);
        if (at > len - 1) at = len - 1;
    }
    return at;
}

/* Dumps the level of path level l under its level line. */
int level_dump(ecibt_t *bt, const ecibtpath_t &path, int l, int list, ecibtper_t *per, char *text,
               int at, int len)
{
    // Levels are numbered from 0 at the root here, while the status report starts at 1.
    at = put(text, at, len, " *** BTREE LEVEL : %d ***\n", l);
    if (at >= len - 1) return at;
    // The dump gets only the remaining room and returns a length relative to text + at, hence the
    // addition. A negative result becomes -1, which the caller uses to drop the report.
    const int r = eci_bt_tree_debug(bt, (uint32_t)path.bp_lv[l].page, 0, per, list, text + at,
                                    len - at, nullptr);
    return r < 0 ? -1 : at + r;
}

}  // namespace

extern "C" int eci_bt_debug(ecibt_t *bt, int type, void *ctx, char *text, int pos, int len)
{
    // ctx must point to an ecibtcur_t: the dumps use its bc_per and the status report scans with
    // the cursor itself. The result is the position after the new text, or pos when nothing is to
    // be counted as written.
    if (bt == nullptr || ctx == nullptr) {
        bti_err(ECI_BT_E_MISSING, "debug without handle or context.");
        return pos;
    }
    if (text == nullptr || len <= 0 || pos < 0 || pos >= len) return pos;
    ecibtcur_t *cur = static_cast<ecibtcur_t *>(ctx);
    ecibtpath_t path;
    int at = pos;
    switch (type) {
    case 1: at = desc_report(bt, text, at, len); break;
    case 2:
    case 3:
        if (eci_bt_tree_offset(bt, bt->bt_root, 0, &path) != 0) return pos;
        // Types 2 and 3 both dump the leaf level and differ only in the list flag, which is 1 for
        // type 2.
        at = level_dump(bt, path, path.bp_leaf, type == 2, cur->bc_per, text, at, len);
        break;
    case 4:
        if (eci_bt_tree_offset(bt, bt->bt_root, 0, &path) != 0) return pos;
        // Goes from the leaf level up to the root and stops at the first level that fails.
        for (int l = path.bp_leaf; l >= 0 && at >= 0; l--)
            at = level_dump(bt, path, l, 0, cur->bc_per, text, at, len);
        break;
    case 5: at = status_report(bt, cur, text, at, len); break;
    case 6: {
        if (eci_bt_tree_offset(bt, bt->bt_root, 0, &path) != 0) return pos;
        int64_t pages = 0;
        for (int l = 0; l <= path.bp_leaf; l++) {
            levelstat st;
            memset(&st, 0, sizeof st);
            // All levels are walked before anything is printed, so a damaged chain leaves the
            // buffer as it was.
            if (walk_level(bt, (uint32_t)path.bp_lv[l].page, &st) != 0) return pos;
            pages += st.pages;
        }
        at = put(text, at, len, "  BLOCK SIZE        : %ld\n", (long)bt->bt_blksize);
        at = put(text, at, len, "  TOTAL BLOCK COUNT : %d\n", (int)pages);
        at = put(text, at, len, "  TOTAL SIZE        : %ld\n", (long)(pages * bt->bt_blksize));
        break;
    }
    default: break;
    }
    // A failed report gives back the starting position. Text put there before the failure stays in
    // the buffer but is not counted. An unknown type also ends here with pos.
    return at < 0 ? pos : at;
}
