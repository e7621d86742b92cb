/*
 * sdts_mm.cpp - the rate history of M columns, their rate changes, and
 * the engine's clock and the shift of an H column's clock.
 *
 * No lock guards the history: the one thread that inserts into a column
 * is also the one that changes its rate (the access layer does both on
 * the component's thread). Readers copy entries without a lock, beside
 * the inserter (sdts_ring.h): every change of an entry, of an entry slot
 * and of the header's used and oldest is a relaxed atomic store, and a
 * new entry's storage is filled before its slot is published (release).
 */
#include <math.h>
#include <string.h>
#include <time.h>

#include "sdts_col.h"
#include "sdts_ins.h"
#include "sdts_ins_int.h"
#include "sdts_mm_int.h"
#include "sdts_rate.h"
#include "sdts_ring.h"
#include "sdts_sync_int.h"
#include "sdts_util.h"

namespace {

using sdts::enter;
using sdts::fail;
using sdts::leave;
using sdts::ring_ld;
using sdts::ring_st;

/* oldest < count and k < count: one subtraction wraps the sum. */
int32_t slot_of(const sdtsmmhdr_t *h, int32_t k)
{
    int32_t i = ring_ld(&h->oldest) + k;
    return i >= h->count ? i - h->count : i;
}

/* The entry in slot i, as a lock-free reader may take it. */
sdtsmment_t *slot_entry(const sdtsmmhdr_t *h, int32_t i) { return __atomic_load_n(&h->entries[i], __ATOMIC_ACQUIRE); }

/* Adds entry e (its contents) as the newest of the history. */
int append_mm(sdtscol_t *c, sdtsmmhdr_t *h, const sdtsmment_t *e)
{
    if (h->entries == nullptr) {
        fail(SDTS_E_NOCLOCK);
        return -1;
    }
    sdtsmment_t *dst = sdts_newest_mm(h);
    if (dst != nullptr && dst->recorded == 0) {
        // A change before any sample leaves one entry.
        sdts::ring_store(dst, e, sizeof *dst);
    } else if (h->used < h->count) {
        // A slot beyond the used ones still holds the storage of an entry
        // whose samples were all overwritten (see sdts_entry_mm): it is
        // reused, only a slot never filled gets new storage, filled
        // before a reader can find it.
        int32_t s = slot_of(h, h->used);
        dst = h->entries[s];
        if (dst == nullptr) {
            dst = (sdtsmment_t *)eci_g_memdrv.mem_malloc(sizeof *dst);
            if (dst == nullptr) {
                fail(1);
                return -1;
            }
            sdts::ring_store(dst, e, sizeof *dst);
            __atomic_store_n(&h->entries[s], dst, __ATOMIC_RELEASE);
        } else {
            sdts::ring_store(dst, e, sizeof *dst);
        }
        ring_st(&h->used, h->used + 1);
    } else {
        // Full: the oldest entry is reused, its samples lose their history.
        dst = h->entries[h->oldest];
        if (dst == nullptr) {
            fail(SDTS_E_NOCLOCK);
            return -1;
        }
        ring_st(&h->oldest, (h->oldest + 1) % h->count);
        sdts::ring_store(dst, e, sizeof *dst);
    }
    if (sdts_col_registers(c) && sdts_sycol_set_hims(c) != 0) return -1;
    return 0;
}

sdtsmment_t entry_of(double rate, uint64_t start)
{
    sdtsmment_t e;
    memset(&e, 0, sizeof e);
    sdts_set_hism_smpl(&e.rate, rate);
    e.start = start;
    return e;
}

/* The sample about to be stored lands on the oldest entry's oldest slot
 * and overwrites that sample. */
void lose_oldest(sdtsmmhdr_t *h, sdtsmment_t *old, int32_t s)
{
    ring_st(&old->overwritten, old->overwritten + 1);
    if (h->used > 1 && old->recorded == old->overwritten) {
        // The entry leaves the history, but its storage stays in its slot
        // until deactivation: a time search copies entries without a lock
        // and may be reading this one.
        ring_st(&h->used, h->used - 1);
        ring_st(&h->oldest, h->oldest + 1 == h->count ? 0 : h->oldest + 1);
    } else {
        ring_st(&old->oldest_slot, old->oldest_slot + 1 == s ? 0 : old->oldest_slot + 1);
    }
}

/* A rate is usable when it is above 0 beyond the rounding of a double. */
bool rate_ok(double r) { return r > fmax(1.0, fabs(r)) * 0x1p-52; }

} // namespace

extern "C" {

void sdts_set_hism_smpl(double *rp, double rate)
{
    rp[0] = rate;
    rp[1] = 1e9 / rate;
}

int sdts_set_mm_smpl(sdtscol_t *c, sdtsmmhdr_t *h, double rate)
{
    sdtsmment_t e = entry_of(rate, 0);
    return append_mm(c, h, &e);
}

int sdts_set_mm_ts(sdtscol_t *c, sdtsmmhdr_t *h, uint64_t start, int restart, double rate)
{
    sdtsmment_t e = entry_of(rate, 0);
    if (sdts_set_hism_ts(c, &e, start, restart) != 0) return -1;
    return append_mm(c, h, &e);
}

int sdts_entry_mm(sdtscol_t *c, int32_t f, int32_t count)
{
    sdtsmmhdr_t *h = c->mm;
    sdtsmment_t *nw = sdts_newest_mm(h);
    if (nw == nullptr || count < 0) {
        fail(SDTS_E_NOCLOCK);
        return -1;
    }
    const int32_t s = c->save_count;
    // The samples are in the ring already: the first of them is number
    // icnt - count.
    if (nw->recorded == 0) {
        ring_st(&nw->first_pos, c->icnt - (uint64_t)count + 1);
        ring_st(&nw->oldest_slot, f);
        // A reader copies the entry without a lock once the count above is
        // published: its position must be in place before it counts samples.
        __atomic_thread_fence(__ATOMIC_RELEASE);
    }
    bool reg = sdts_col_registers(c);
    // Of more samples than the ring holds only the last ring-full was
    // stored, so only those go to the synchronisation.
    int32_t unstored = count > s ? count - s : 0;
    uint64_t n = c->icnt - (uint64_t)count;
    if (count == 1) {
        // The one-sample insert: no runs to find.
        sdtsmment_t *old = h->entries[h->oldest];
        if (old == nullptr) {
            fail(SDTS_E_NOCLOCK);
            return -1;
        }
        if (old->recorded > old->overwritten && old->oldest_slot == f) lose_oldest(h, old, s);
        uint64_t k = nw->recorded;
        ring_st(&nw->recorded, k + 1);
        if (!reg) return 0;
        double x = (double)k * nw->period;
        return sdts_sycol_set_mi(c, n, nw->start + (x <= 0 ? 0 : (uint64_t)floor(x)));
    }
    // Counts m samples into the newest entry from sample j of the call on
    // (ring index f), registering each stored one with its own time.
    int32_t j = 0;
    // Ring index i + m (m >= 0): one subtraction for a run within a ring.
    auto wrap = [s](int32_t i, int32_t m) -> int32_t {
        int64_t x = (int64_t)i + m;
        return (int32_t)(x < s ? x : m <= s ? x - s : x % s);
    };
    auto count_in = [&](int32_t m) -> int {
        if (!reg) {
            ring_st(&nw->recorded, nw->recorded + (uint64_t)m);
            j += m;
            f = wrap(f, m);
            return 0;
        }
        for (int32_t e = j + m; j < e; j++) {
            f = f + 1 == s ? 0 : f + 1;
            uint64_t k = nw->recorded;
            ring_st(&nw->recorded, k + 1);
            if (j < unstored) continue;
            // Each sample goes to the interval of its own time, so that a
            // data file holds only samples of the seconds its name gives.
            double x = (double)k * nw->period;
            uint64_t t = nw->start + (x <= 0 ? 0 : (uint64_t)floor(x));
            if (sdts_sycol_set_mi(c, n + (uint64_t)j, t) != 0) return -1;
        }
        return 0;
    };
    // A sample overwrites the oldest entry's oldest sample when it lands
    // on that entry's oldest slot; the samples before that one overwrite
    // nothing the history counts, and the ones after it overwrite the
    // entry's next samples in turn, so runs are counted at once.
    while (j < count) {
        sdtsmment_t *old = h->entries[h->oldest];
        if (old == nullptr) {
            fail(SDTS_E_NOCLOCK);
            return -1;
        }
        int32_t d = old->oldest_slot >= f ? old->oldest_slot - f : old->oldest_slot + s - f;
        uint64_t held = old->recorded - old->overwritten;
        int32_t m;
        if (d > 0 || held == 0) {
            m = d > 0 && d < count - j ? d : d > 0 ? count - j : 1;
        } else if (h->used > 1 && held == 1) {
            lose_oldest(h, old, s); // its last sample: the entry leaves
            m = 1;
        } else {
            // The only entry keeps as many samples as it loses (it is the
            // newest); an older one loses all but its last.
            uint64_t run = h->used > 1 ? held - 1 : (uint64_t)(count - j);
            m = run < (uint64_t)(count - j) ? (int32_t)run : count - j;
            ring_st(&old->overwritten, old->overwritten + (uint64_t)m);
            ring_st(&old->oldest_slot, wrap(old->oldest_slot, m));
        }
        if (count_in(m) != 0) return -1;
    }
    return 0;
}

/* An entry that holds samples a reader may count on: a copy taken while
 * the inserter fills in its first sample can show the count before the
 * position. */
static bool holds_samples(const sdtsmment_t *e)
{
    return e != nullptr && ring_ld(&e->recorded) > 0 && ring_ld(&e->first_pos) != 0;
}

sdtsmment_t *sdts_search_mm(const sdtsmmhdr_t *h, uint64_t pos)
{
    if (h == nullptr || h->entries == nullptr) return nullptr;
    // Entries holding samples follow each other in the order of their
    // first positions, so the newest one at or before pos is found by
    // bisection: a walk of each sample of a cursor asks for its entry, and
    // a scan of a long history per sample would be quadratic. Only the
    // newest entry can have recorded nothing yet (it has no first position
    // then); should a missing or empty entry turn up in the middle, the
    // history is scanned from the newest as a whole.
    int32_t hi = ring_ld(&h->used);
    while (hi > 0) {
        const sdtsmment_t *e = slot_entry(h, slot_of(h, hi - 1));
        if (holds_samples(e)) break;
        hi--;
    }
    int32_t lo = 0, n = hi; // the answer is the last k < n with first_pos <= pos
    while (lo < hi) {
        int32_t m = lo + (hi - lo) / 2;
        const sdtsmment_t *e = slot_entry(h, slot_of(h, m));
        if (!holds_samples(e)) {
            lo = -1;
            break;
        }
        if (ring_ld(&e->first_pos) <= pos) lo = m + 1;
        else hi = m;
    }
    if (lo > 0) return slot_entry(h, slot_of(h, lo - 1));
    if (lo == 0) return nullptr;
    for (int32_t k = n - 1; k >= 0; k--) {
        sdtsmment_t *e = slot_entry(h, slot_of(h, k));
        if (holds_samples(e) && ring_ld(&e->first_pos) <= pos) return e;
    }
    return nullptr;
}

int sdts_set_smpl_rate_int(sdtsdb_t *db, const char *name, double rate)
{
    if (!sdts_db_check(db)) return -1;
    sdtscol_t *c = sdts_get_icol_name_int(db, name);
    if (c == nullptr) return -1;
    if (!rate_ok(rate)) {
        fail(SDTS_E_BADRATE);
        return -1;
    }
    if (c->kind != SDTS_CT_M || c->mm == nullptr) {
        fail(SDTS_E_COLKIND);
        return -1;
    }
    if ((c->state & SDTS_CS_ACTIVE) == 0 || c->mm->entries == nullptr) {
        fail(SDTS_E_INACTIVE);
        return -1;
    }
    // The rate change closes the current synchronisation slot, which the
    // inserting thread may be registering into.
    sdts_sycol_lock(c);
    int r = sdts_set_mm_smpl(c, c->mm, rate);
    sdts_sycol_unlock(c);
    return r;
}

int sdts_set_smpl_rate(sdtsdb_t *db, const char *name, double rate)
{
    enter();
    return leave(sdts_set_smpl_rate_int(db, name, rate), -1);
}

uint64_t sdts_get_sys_ts(void)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    // Microseconds of the time of day, like every other clock reading of
    // the engine.
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)(t.tv_nsec / 1000) * 1000u;
}

int sdts_adjust_ts_int(sdtsdb_t *db, int32_t cid, int64_t delta)
{
    sdtscol_t *c = sdts_get_icol(db, cid);
    if (c == nullptr) return -1;
    if (c->kind != SDTS_CT_H || c->rate == nullptr) {
        fail(SDTS_E_COLKIND);
        return -1;
    }
    uint64_t start = __atomic_load_n(&c->rate->start, __ATOMIC_ACQUIRE);
    __atomic_store_n(&c->rate->start, start + (uint64_t)delta, __ATOMIC_RELEASE);
    return 0;
}

int sdts_adjust_ts(sdtsdb_t *db, int32_t cid, int64_t delta)
{
    enter();
    return leave(sdts_adjust_ts_int(db, cid, delta), -1);
}

} // extern "C"
