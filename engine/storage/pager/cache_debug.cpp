/*
 * cache_debug.cpp - the block cache dumped for diagnosis: its limits, its
 * counters next to the lengths of its lists as walked, and one line per
 * page from the most to the least recently used.
 *
 * The counters are kept apart from the lists, so the dump walks every list
 * itself; a walk stops after as many steps as there are buffers, so a
 * damaged ring shows as a count that disagrees instead of looping.
 */
#include "cache_int.h"
#include "eci_dbg.h"

#define PRN(...) pos = eci_dbg_println(pos, pos != nullptr ? (int)(end - pos) : 0, __VA_ARGS__)

namespace {

int32_t ring_length(const ecicm_t *cm)
{
    if (cm->cm_mru == nullptr) return 0;
    int32_t n = 0;
    const ecicmpage_t *pg = cm->cm_mru;
    do {
        n++;
        pg = pg->pg_lru_next;
    } while (pg != cm->cm_mru && n <= cm->cm_count);
    return n;
}

int32_t list_length(const ecicmpage_t *pg, bool release, int32_t bound)
{
    int32_t n = 0;
    for (; pg != nullptr && n <= bound; pg = release ? pg->pg_rel_next : pg->pg_all_next) n++;
    return n;
}

}  // namespace

char *eci_cm_debug(ecicm_t *cm, const char *title, char *buf, int size)
{
    char *pos = buf;
    char *end = buf != nullptr ? buf + size : nullptr;
    if (title != nullptr) PRN("%s", title);
    if (cm == nullptr) return pos;
    PRN("%s", "[Cache Manager : paramater ]");
    PRN(" cache max count          : %d", cm->cm_max);
    PRN(" hash table size          : %d", cm->cm_hsize);
    PRN(" wait retry count         : %d", cm->cm_rtc);
    PRN(" wait sleep count         : %d", cm->cm_rts);
    PRN(" storage area             : %d", cm->cm_area);
    PRN("%s", "");
    PRN("%s", "[Cache Manager : counter ]");
    PRN(" cache cur count          : %d", cm->cm_count);
    PRN(" cache lock count         : %d", cm->cm_pins);
    PRN(" cache release count      : %d", cm->cm_rcount);
    PRN(" cache active count       : %d", cm->cm_count - cm->cm_rcount);
    PRN(" cache lru/mru list count : %d", ring_length(cm));
    PRN(" cache release list count : %d", list_length(cm->cm_rel, true, cm->cm_count));
    PRN(" cache list count         : %d", list_length(cm->cm_all, false, cm->cm_count));
    PRN("%s", "");
    PRN("%s", "[Cache Manager : current information ]");
    PRN("%s", "");
    PRN("%s", "[Cache Manager : page - mru]");
    if (cm->cm_mru == nullptr) return pos;
    // Backwards from the most recent page: the forward link leads to the
    // least recent one.
    const ecicmpage_t *pg = cm->cm_mru;
    int32_t i = 0;
    do {
        if (pg->pg_ent.te_dno != 0)
            PRN("%d:m[0x%x]s[%d]c[%d]b[%d]g[%d] mi:d[%d]t[%d]", i, (unsigned)pg->pg_magic,
                (int)pg->pg_flags, pg->pg_pin, (int)pg->pg_bno, pg->pg_group, (int)pg->pg_ent.te_dno,
                (int)pg->pg_ent.te_tno);
        else
            PRN("%d:m[0x%x]s[%d]c[%d]b[%d]g[%d]", i, (unsigned)pg->pg_magic, (int)pg->pg_flags,
                pg->pg_pin, (int)pg->pg_bno, pg->pg_group);
        i++;
        pg = pg->pg_lru_prev;
    } while (pg != cm->cm_mru && i < cm->cm_count);
    return pos;
}
