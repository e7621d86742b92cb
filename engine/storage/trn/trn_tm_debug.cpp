/*
 * trn_tm_debug.cpp - the transaction manager's dump: the owner, the depth
 * and every level with its block map.
 */
#include "eci_dbg.h"
#include "trn_tm_int.h"

// Prints the state as text lines into the caller's buffer, threading the write position through
// every print call and returning the last one, so a caller can append after it; a null manager
// yields at most the title.
extern "C" char *eci_tm_debug(ecitm_t *tm, const char *title, char *buf, int size) {
    char *pos = buf;
    char *const end = buf != nullptr ? buf + (size > 0 ? size : 0) : nullptr;
    // Recomputed from pos at each call, so a line gets only the room earlier lines left; 0 without
    // a buffer.
    auto space = [&]() { return buf != nullptr ? (int)(end - pos) : 0; };

    if (title != nullptr && title[0] != '\0') pos = eci_dbg_println(pos, space(), "%s", title);
    if (tm == nullptr) return pos;
    if (tm->tm_depth <= 0) return eci_dbg_println(pos, space(), "%s", " transaction not running.");
    pos = eci_dbg_println(pos, space(), " transaction running. tid[%d] level[%d] hsz[%d]", (int)tm->tm_tid,
                          (int)tm->tm_depth, (int)tm->tm_hsz);
    // Runs from the outermost level inwards; index 0 is printed as level 1.
    for (int d = 0; d < tm->tm_depth; d++) {
        const ecitmlvl_t *lvl = tm->tm_lvl[d];
        if (lvl == nullptr) continue;
        pos = eci_dbg_println(pos, space(), " --- transaction level %d information ---", d + 1);
        pos = eci_dbg_println(pos, space(), " %d : hsz[%d] bcnt[%d] fcnt[%d] flst[%d] icnt[%d]", d + 1,
                              (int)lvl->tl_hsz, (int)lvl->tl_cnt.bcnt, (int)lvl->tl_cnt.fcnt,
                              (int)lvl->tl_cnt.flst, (int)lvl->tl_icnt);
        for (int32_t b = 0; b < lvl->tl_hsz; b++) {
            const ecitmitem_t *it = lvl->tl_hash[b];
            // Empty buckets print nothing, so the table heading below appears once per occupied
            // bucket.
            if (it == nullptr) continue;
            pos = eci_dbg_println(pos, space(), "%s", "\t           --- transaction hash table ---");
            pos = eci_dbg_println(pos, space(), "           %d : dno[%d] tno[%d]", (int)b, (int)it->ti_dno,
                                  (int)it->ti_tno);
            // Starts at the second entry because the bucket's head is printed above: a chain of
            // three gives two list lines.
            for (it = it->ti_next; it != nullptr; it = it->ti_next)
                pos = eci_dbg_println(pos, space(), "             %d =>list : dno[%d] tno[%d]", (int)b,
                                      (int)it->ti_dno, (int)it->ti_tno);
        }
    }
    return pos;
}
