/*
 * sdts_mm_int.h - the rate history of M columns: a ring of at most
 * MM_COUNT entries, entry k (0 = oldest) at (oldest + k) mod MM_COUNT.
 *
 * Appending an entry:
 *
 *   newest recorded nothing yet --> its contents are replaced
 *   used < MM_COUNT             --> a new entry in the next slot
 *   full                        --> the oldest entry becomes the newest
 *
 * Samples are counted into the newest entry after they are stored; the
 * oldest entry counts the samples the ring overwrites and leaves the
 * history when its last one goes, unless it is the only entry. Its
 * storage stays in its slot and is reused by the next entry appended
 * there: readers copy entries without a lock, so entry storage is freed
 * only when the column is deactivated.
 */
#ifndef SDTS_MM_INT_H
#define SDTS_MM_INT_H

#include <stdint.h>

#include "sdts_col_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes rate and period = 1e9 / rate into the leading pair of an entry
 * or an H rate record (both begin with {double rate; double period}). */
void sdts_set_hism_smpl(double *rate_period, double rate);
/* Starts a rate clock at ts ns (0: now, sdts_get_sys_ts): the H column's
 * rate record or an M history entry (rec), both keeping their start at
 * the same place. With flag, a column registered for the synchronisation
 * first restarts its current slot for the clock (H; an M slot takes its
 * start from its first sample, which is the entry's first). An H clock
 * restarts the ring as well: the insert count goes to 0 before the new
 * start is published, so no reader sees old samples under the new clock.
 * The caller holds the column's slot ring. 0, or -1 with the
 * synchronisation's error. */
int sdts_set_hism_ts(sdtscol_t *col, void *rec, uint64_t ts, int flag);

/* Appends an entry with the rate and no start time. 0, or -1 (1, 82004,
 * or the synchronisation's error). */
int sdts_set_mm_smpl(sdtscol_t *col, sdtsmmhdr_t *h, double rate);
/* Appends an entry with the rate starting at start (0 = now); with
 * restart the column's current synchronisation slot starts there too. */
int sdts_set_mm_ts(sdtscol_t *col, sdtsmmhdr_t *h, uint64_t start, int restart, double rate);

/* The newest entry, or null when none is in use. Inline: every M sample
 * insert asks for it. */
static inline sdtsmment_t *sdts_newest_mm(const sdtsmmhdr_t *h)
{
    if (h == nullptr || h->entries == nullptr || h->used <= 0) return nullptr;
    int32_t i = h->oldest + h->used - 1; /* oldest < count, used <= count */
    return h->entries[i >= h->count ? i - h->count : i];
}

/* The newest entry that holds samples and whose first sample is at or
 * before absolute position pos; null when there is none. */
sdtsmment_t *sdts_search_mm(const sdtsmmhdr_t *h, uint64_t pos);

/* Synchronisation of M columns: a history change, and sample number n of
 * the newest entry (counted into it already) with its time ts ns. */
int sdts_sycol_set_hims(sdtscol_t *col);
int sdts_sycol_set_mi(sdtscol_t *col, uint64_t n, uint64_t ts);

#ifdef __cplusplus
}

#include "sdts_ring.h"

/* The history as a lock-free reader takes it beside the inserter
 * (sdts_ring.h): entries in use, entry k from the oldest (null when its
 * slot is empty), and a copy of an entry. */
inline int32_t sdts_mm_used(const sdtsmmhdr_t *h) { return sdts::ring_ld(&h->used); }
inline const sdtsmment_t *sdts_mm_at(const sdtsmmhdr_t *h, int32_t k)
{
    int64_t i = ((int64_t)sdts::ring_ld(&h->oldest) + k) % h->count;
    return __atomic_load_n(&h->entries[i], __ATOMIC_ACQUIRE);
}
inline void sdts_mm_copy(const sdtsmment_t *p, sdtsmment_t *out)
{
    static_assert(sizeof *p == 56 && alignof(sdtsmment_t) == 8, "an entry is seven aligned words");
    uint64_t w[7];
    const uint64_t *src = (const uint64_t *)(const void *)p;
    for (int k = 0; k < 7; k++) w[k] = sdts::ring_ld(src + k);
    memcpy(out, w, sizeof w);
}
#endif

#endif /* SDTS_MM_INT_H */
