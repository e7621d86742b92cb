/*
 * vrow_debug.cpp - a variable-row descriptor written out for diagnosis.
 */
#include "eci_dbg.h"
#include "vrow_int.h"

// Needs the locals pos and end: each print starts where the previous one stopped, and a null pos
// passes size 0 instead of being subtracted from end.
#define PRN(...) pos = eci_dbg_println(pos, pos != nullptr ? (int)(end - pos) : 0, __VA_ARGS__)

extern "C" char *eci_vrow_debug(const ecivrow_t *vr, int detail, int flag, const char *title, char *buf, int size)
{
    char *pos = buf;
    char *end = buf != nullptr ? buf + size : nullptr;
    if (title != nullptr) PRN("%s", title);
    if (vr == nullptr) return pos;
    PRN("%s", "-- Variable row : --");
    // At detail 0 or below, flag decides whether the row count is printed; above 0 flag is
    // ignored.
    if (detail <= 0) {
        if (flag) PRN(" Row count                    : %ld", (long)vr->vr_rcnt);
        return pos;
    }
    PRN(" Row count                    : %ld", (long)vr->vr_rcnt);
    PRN(" Use block count              : %ld", (long)vr->vr_bcnt);
    PRN(" Start block                  : %ld", (long)vr->vr_start);
    PRN(" Last use block               : %ld", (long)vr->vr_last);
    // The position is kept in 16 signed bits: 40000 is stored as -25536, and the uint16_t cast
    // turns it back into 40000.
    PRN(" Current position             : %d", (int)(uint16_t)vr->vr_cpos);
    PRN(" Align size                   : %d", (int)vr->vr_align);
    PRN(" Length size                  : %d", (int)vr->vr_lsize);
    PRN(" Separator bit                : %d", (int)vr->vr_sepbit);
    return pos;
}
