/*
 * sdts_tsearch.h - time search in the memory rings of columns: selecting
 * the samples of a time range [begin, end] into a memory walk state, and
 * the position of the sample at or next to one timestamp.
 *
 * H columns compute positions from their rate clock, L columns (fixed and
 * variable) bisect the timestamps stored in their ring records. Both run
 * without locks while one thread inserts: the insert count is read with
 * acquire, the ring's timestamps are copied, and the count is read again;
 * when the inserter overwrote (or may be overwriting) a record the search
 * looked at, the search fails with SDTS_E_WRAPPED rather than answer with
 * newer samples under older times. M columns walk their rate history:
 * each entry is a clock of its own, searched like an H clock.
 */
#ifndef SDTS_TSEARCH_H
#define SDTS_TSEARCH_H

#include <stdint.h>

#include "sdts_col_int.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef SDTS_CUR_DESC
#define SDTS_CUR_DESC 0x40000 /* descending time order */
#endif

#define SDTS_E_NORATE_H 82002 /* H column without rate record */
#define SDTS_E_WRAPPED 182214 /* a sample searched or asked for left the ring */

/* The memory walk state as a selection fills it; readers then step it
 * sample by sample. Ring indexes are -1 while cleared. */
typedef struct sdtsmwalk {
    sdtscol_t *col;
    uint64_t icnt;       /* insert count at selection time */
    uint64_t found;      /* samples found */
    uint64_t begin, end; /* range; H: narrowed to the held samples */
    int64_t first_idx;   /* ring index of the first found sample */
    int64_t last_idx;    /* ring index of the last found sample */
    uint64_t first_no;   /* sample number of the first found sample */
    /* M: rate-history positions of the first and last contributing
     * entries, the current one, the in-entry index of the current sample,
     * and a copy of the first contributing entry. */
    uint32_t mm_first, mm_last, mm_cur;
    uint64_t mm_in;
    sdtsmment_t mm_ent;
    uint64_t base_ts;    /* H: timestamp of the first found sample */
    /* The walk: position (1 = first found sample), ring index, time, rate. */
    uint64_t cur_pos;
    int64_t cur_idx;
    uint64_t cur_ts;
    double cur_rate;
} sdtsmwalk_t;

/* Result of sdts_search_spos: H and L a sample number; M a rate-history
 * position (counted from the history's first entry, not reduced modulo
 * its capacity) and an in-entry index. */
typedef struct sdtsspos {
    uint64_t no;
    uint32_t mm_pos;
    uint64_t mm_in;
} sdtsspos_t;

/* Selects the held samples of [begin, end] into w: 1 found, 0 none, -1
 * error (82002, 82004, SDTS_E_WRAPPED). Flags are not
 * used by the selection. */
int sdts_select_int(sdtsdb_t *db, sdtscol_t *col, uint64_t begin, uint64_t end, int flags, sdtsmwalk_t *w);

/* An H selection as sdts_select_hi_memo remembers it: the clock reading
 * (insert count, clock start, period, rate, ring capacity), the range, and
 * what the selection gave. */
typedef struct sdtshsel {
    int32_t valid;
    int32_t res;
    uint64_t n, start, cap, begin, end;
    double period, rate;
    sdtsmwalk_t w;
} sdtshsel_t;

/* As sdts_select_int; for an H column whose clock reads the same as the
 * one of the selection kept in m, over the same range, the result is
 * that selection's (columns inserted in step share one clock, and a
 * selection is arithmetic on the reading alone), after the same check
 * that the clock did not restart. m then keeps this selection. */
int sdts_select_hi_memo(sdtscol_t *col, uint64_t begin, uint64_t end, sdtshsel_t *m, sdtsmwalk_t *w);

/* The position of the first sample at or after t (with SDTS_CUR_DESC: the
 * last at or before t) among the samples below insert count icnt that are
 * still held: 1 found, 0 none, -1 error. The first argument is not used. */
int sdts_search_spos(void *unused, sdtscol_t *col, int flags, uint64_t t, uint64_t icnt, sdtsspos_t *out);

#ifdef __cplusplus
}
#endif

#endif /* SDTS_TSEARCH_H */
