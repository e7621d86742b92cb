/*
 * sdts_sycol.cpp - the synchronisation slots of tracked columns: which
 * interval each stored sample belongs to, as the insert path registers
 * it, and what the synchronisation reads, closes and frees.
 *
 * Each sample is placed by its own time: H by the clock (start + k x
 * period), M by its history entry (start + k x period), L by its stored
 * time. A slot holds a run of consecutive sample numbers of one interval
 * (and, for M, of one history entry); anything that breaks the run closes
 * the slot and opens the next. The states and the lock are drawn in
 * sdts_sync_int.h.
 */
#include <math.h>
#include <string.h>

#include "eci_error.h"
#include "sdts_col.h"
#include "sdts_ins.h"
#include "sdts_ins_int.h"
#include "sdts_mm_int.h"
#include "sdts_sync_int.h"
#include "sdts_util.h"

namespace {

using sdts::fail;

sdtsslots_t *ring_of(const sdtscol_t *c) { return (sdtsslots_t *)c->sync_slots; }

sdtsslot_t *slot_at(sdtsslots_t *r, int64_t i) { return (sdtsslot_t *)(r->slot + (size_t)i * (size_t)r->size); }

int32_t cur_idx(const sdtscol_t *, const sdtsslots_t *r) { return r->cur; }

int32_t period_of(const sdtscol_t *c) { return c->db->sync != nullptr ? c->db->sync->period[c->kidx] : 0; }

uint64_t interval_of(uint64_t ns, int32_t p)
{
    uint64_t s = ns / 1000000000u;
    return s - s % (uint64_t)p;
}

/* Whether time ns lies in the interval of p seconds starting at second
 * start: interval_of(ns, p) == start, without a division. */
bool in_interval(uint64_t ns, uint64_t start, int32_t p)
{
    uint64_t lo = start * 1000000000u;
    return ns >= lo && ns - lo < (uint64_t)p * 1000000000u;
}

bool closed(const sdtsslot_t *s) { return (s->flags & SDTS_SLOT_CLOSED) != 0; }

/* 0 when a sample at ts ns falls in an interval the data files can name;
 * else -1 with SDTS_E_TSSTORE: it would be written where no read finds it. */
int storable(const sdtscol_t *c, uint64_t ts)
{
    uint64_t first = c->db->sync != nullptr ? c->db->sync->first_ok[c->kidx] : 0;
    if (first == 0 || ts / 1000000000u >= first) return 0;
    eci_error_set(nullptr, 0, SDTS_E_TSSTORE, 0,
                  "[SDTS] sdts_insert:Timestamp %llu ns before the first interval the data files can name "
                  "(%llu s since 1970): the sample could never be read back.",
                  nullptr, 0, (unsigned long long)ts, (unsigned long long)first);
    return -1;
}

/* Whether slot s is still the closed slot the synchronisation copied. */
bool holds(const sdtsslot_t *s, const sdtsslot_t *copy)
{
    return closed(s) && s->start == copy->start && s->first == copy->first && s->count == copy->count;
}

/* Consecutive slots after the current one that are not closed: how far
 * the counter may advance. Counting stops at want: a check needs to know
 * only whether that many are free. */
int32_t free_ahead(const sdtscol_t *c, sdtsslots_t *r, int64_t want)
{
    int32_t k = 0;
    int32_t i = cur_idx(c, r);
    while (k < r->n - 1 && k < want) {
        i = i + 1 == r->n ? 0 : i + 1;
        if (closed(slot_at(r, i))) break;
        k++;
    }
    return k;
}

/* Grows the ring by at least extra free slots after the current one
 * (doubling, up to r->max): the old slots keep their ring order at the
 * front of the new array, the current one last of them, and the new free
 * ones follow it. false when the ring is at its most or memory is short. */
bool grow(sdtsslots_t *r, int64_t extra)
{
    if (r->n >= r->max) return false;
    int64_t n = (int64_t)r->n * 2;
    if (n < (int64_t)r->n + extra) n = (int64_t)r->n + extra;
    if (n > r->max) n = r->max;
    uint8_t *slots = (uint8_t *)eci_g_memdrv.mem_malloc((uint64_t)n * (uint64_t)r->size);
    if (slots == nullptr) return false;
    const size_t size = (size_t)r->size;
    for (int32_t k = 0, i = r->cur; k < r->n; k++) {
        i = i + 1 == r->n ? 0 : i + 1;
        memcpy(slots + (size_t)k * size, slot_at(r, i), size);
    }
    memset(slots + (size_t)r->n * size, 0, (size_t)(n - r->n) * size);
    eci_g_memdrv.mem_free(r->slot);
    r->slot = slots;
    r->cur = r->n - 1;
    r->n = (int32_t)n;
    return true;
}

/* Whether want slots after the current one are free, the ring grown for
 * them when they are not; else -1 with 182222. */
int need_free(const sdtscol_t *c, sdtsslots_t *r, int64_t want)
{
    if (want <= 0) return 0;
    int32_t k = free_ahead(c, r, want);
    if (k >= want || (grow(r, want - k) && free_ahead(c, r, want) >= want)) return 0;
    fail(SDTS_E_SYNC_FULL);
    return -1;
}

/* The index of the closed slot that holds what copy holds: idx when it
 * still does, else where a growth moved it, else -1 (written, or dropped
 * by an H clock restart). */
int32_t find_held(sdtsslots_t *r, int32_t idx, const sdtsslot_t *copy);

/* ---- H: the samples of a clock in an interval ---- */

/* Time of sample number k of the clock, as the insert path computes it. */
uint64_t hi_time(const sdtsrate_t *rt, uint64_t k)
{
    double x = (double)k * rt->period;
    return rt->start + (x <= 0 ? 0 : (uint64_t)floor(x));
}

/* Fills an H slot for the interval of sample number first: its start and
 * how many samples of the clock from first on fall into it (at least 1). */
/* Prepares an H slot from a clock and an interval length given apart
 * from the column, so that a caller trying another clock (a restart)
 * needs no copy of the column record: other threads change some of its
 * fields (the window count) while the inserter reads it. */
static void init_hi_clock(const sdtsrate_t *rt, int32_t p, sdtsslot_h_t *h, uint64_t first)
{
    uint64_t t = hi_time(rt, first);
    h->s.start = interval_of(t, p);
    h->s.first = first;
    h->s.count = 0;
    h->s.flags = 0;
    uint64_t end = (h->s.start + (uint64_t)p) * 1000000000u;
    // The first sample number whose time reaches the interval's end.
    double est = ceil((double)(end - rt->start) / rt->period);
    uint64_t k = est > (double)first ? (uint64_t)est : first + 1;
    while (k > first + 1 && hi_time(rt, k - 1) >= end) k--;
    while (hi_time(rt, k) < end) k++;
    uint64_t e = k - first;
    h->expected = e > (uint64_t)INT32_MAX ? INT32_MAX : (int32_t)e;
    h->zero = 0;
}

void init_hi(const sdtscol_t *c, sdtsslot_h_t *h, uint64_t first) { init_hi_clock(c->rate, period_of(c), h, first); }

/* ---- advancing ---- */

/* Moves the counter onto the next slot, which must be free (else null,
 * with 182222 when report is set, and nothing changes), and prepares it
 * to continue where the current one stopped. */
sdtsslot_t *advance(sdtscol_t *c, sdtsslots_t *r, bool report = true)
{
    int32_t i = cur_idx(c, r);
    int32_t j = i + 1 == r->n ? 0 : i + 1;
    sdtsslot_t *next = slot_at(r, j);
    if (closed(next)) {
        if (report) fail(SDTS_E_SYNC_FULL);
        return nullptr;
    }
    sdtsslot_t *prev = slot_at(r, i);
    uint64_t first = prev->first + (uint64_t)prev->count;
    memset(next, 0, (size_t)r->size);
    c->slot_cnt++;
    r->cur = j;
    if (c->kind == SDTS_CT_H && ((sdtsslot_h_t *)prev)->expected > 0) init_hi(c, (sdtsslot_h_t *)next, first);
    return next;
}

/* The current slot, moved off a closed one first. */
sdtsslot_t *open_current(sdtscol_t *c, sdtsslots_t *r)
{
    sdtsslot_t *s = slot_at(r, cur_idx(c, r));
    return closed(s) ? advance(c, r) : s;
}

/* Closes the current slot and moves on when the next one is free;
 * otherwise the counter stays on the closed slot until it is. */
void close_current(sdtscol_t *c, sdtsslots_t *r, int32_t flags)
{
    sdtsslot_t *s = slot_at(r, cur_idx(c, r));
    s->flags |= SDTS_SLOT_CLOSED | flags;
    advance(c, r, false);
}

int32_t find_held(sdtsslots_t *r, int32_t idx, const sdtsslot_t *copy)
{
    if (idx >= 0 && idx < r->n && holds(slot_at(r, idx), copy)) return idx;
    for (int32_t i = 0; i < r->n; i++)
        if (holds(slot_at(r, i), copy)) return i;
    return -1;
}

/* The history entry a new one would take the place of, when the history
 * is full: its array slot, else -1. */
int32_t entry_replaced(const sdtsmmhdr_t *h) { return h->used < h->count ? -1 : h->oldest; }

/* Whether a slot holds samples of history entry hidx not yet written. */
bool entry_pinned(const sdtsslots_t *r, int32_t hidx)
{
    for (int32_t i = 0; i < r->n; i++) {
        const sdtsslot_m_t *m = (const sdtsslot_m_t *)(r->slot + (size_t)i * (size_t)r->size);
        if (m->s.count > 0 && m->hidx == hidx) return true;
    }
    return false;
}

struct Guard {
    sdtsslots_t *r;
    explicit Guard(sdtsslots_t *x) : r(x)
    {
        if (r != nullptr) eci_mutex_lock(r->lock);
    }
    ~Guard()
    {
        if (r != nullptr) eci_mutex_unlock(r->lock);
    }
};

/* The entry array slot of the newest history entry (oldest < count and
 * used <= count, so one subtraction wraps it). */
int32_t newest_idx(const sdtsmmhdr_t *h)
{
    int32_t i = h->oldest + h->used - 1;
    return i >= h->count ? i - h->count : i;
}

} // namespace

extern "C" {

int sdts_sycol_alloc(sdtscol_t *c)
{
    const sdtssync_t *s = c->db->sync;
    int32_t n = s->scdic[c->kidx], size = s->slot_size[c->kidx];
    sdtsslots_t *r = (sdtsslots_t *)eci_g_memdrv.mem_malloc(sizeof *r);
    uint8_t *slots = (uint8_t *)eci_g_memdrv.mem_malloc((uint64_t)n * (uint64_t)size);
    if (r == nullptr || slots == nullptr) {
        eci_g_memdrv.mem_free(r);
        eci_g_memdrv.mem_free(slots);
        fail(1);
        return -1;
    }
    memset(r, 0, sizeof *r);
    memset(slots, 0, (size_t)n * (size_t)size);
    if ((r->lock = eci_mutex_create()) == nullptr) {
        eci_g_memdrv.mem_free(slots);
        eci_g_memdrv.mem_free(r);
        fail(10);
        return -1;
    }
    r->slot = slots;
    r->n = n;
    r->max = n > SDTS_SLOTS_MAX ? n : SDTS_SLOTS_MAX;
    r->size = size;
    c->sync_slots = r;
    c->slot_cnt = 0;
    // A running H clock places the next sample at once.
    if (c->kind == SDTS_CT_H && c->rate != nullptr && c->rate->start != 0 && s->period[0] > 0)
        init_hi(c, (sdtsslot_h_t *)slot_at(r, 0), c->icnt);
    return 0;
}

void sdts_sycol_free(sdtscol_t *c)
{
    sdtsslots_t *r = ring_of(c);
    if (r == nullptr) return;
    eci_mutex_dispose(r->lock);
    eci_g_memdrv.mem_free(r->slot);
    eci_g_memdrv.mem_free(r);
    c->sync_slots = nullptr;
}

void sdts_sycol_lock(sdtscol_t *c)
{
    if (ring_of(c) != nullptr) eci_mutex_lock(ring_of(c)->lock);
}

void sdts_sycol_unlock(sdtscol_t *c)
{
    if (ring_of(c) != nullptr) eci_mutex_unlock(ring_of(c)->lock);
}

/* ---- checks before storing ---- */

int sdts_sycol_check_hi(sdtscol_t *c, int32_t n, uint64_t restart)
{
    sdtsslots_t *r = ring_of(c);
    if (restart == 0) {
        // Samples that stay inside the current open slot need no other.
        const sdtsslot_h_t *cur = (const sdtsslot_h_t *)slot_at(r, cur_idx(c, r));
        if (!closed(&cur->s) && cur->expected > 0 && (int64_t)cur->s.count + n < cur->expected) return 0;
    }
    // A restart drops every slot and starts the current one at sample 0
    // of the new clock: all others are free.
    // Samples after a storable clock start are storable: only starts are checked.
    if (restart != 0 && storable(c, restart) != 0) return -1;
    sdtsrate_t rt = *c->rate;
    int32_t p = period_of(c);
    sdtsslot_h_t st;
    // Counted up to what the largest ring could hold: more fails anyway.
    int32_t room = r->max - 1, need = 0;
    if (restart != 0) {
        rt.start = restart;
        init_hi_clock(&rt, p, &st, 0);
    } else {
        const sdtsslot_h_t *cur = (const sdtsslot_h_t *)slot_at(r, cur_idx(c, r));
        st = *cur;
        if (closed(&cur->s)) {
            need = 1;
            init_hi_clock(&rt, p, &st, cur->s.first + (uint64_t)cur->s.count);
        } else if (st.expected == 0) {
            init_hi_clock(&rt, p, &st, c->icnt);
        }
    }
    int64_t left = n;
    while (need <= room && (int64_t)st.s.count + left >= st.expected) {
        left -= st.expected - st.s.count;
        need++;
        init_hi_clock(&rt, p, &st, st.s.first + (uint64_t)st.expected);
    }
    if (need > room) {
        fail(SDTS_E_SYNC_FULL);
        return -1;
    }
    // A restart drops every slot: the ring's own size is what it may use.
    if (restart != 0) {
        if (need <= r->n - 1 || grow(r, need - (r->n - 1))) return 0;
        fail(SDTS_E_SYNC_FULL);
        return -1;
    }
    return need_free(c, r, need);
}

int sdts_sycol_check_mi(sdtscol_t *c, uint64_t t_first, uint64_t t_last, int new_entry)
{
    sdtsslots_t *r = ring_of(c);
    int32_t p = period_of(c);
    const sdtsslot_m_t *cur = (const sdtsslot_m_t *)slot_at(r, cur_idx(c, r));
    // Samples that continue the open slot's run inside its interval need
    // no other slot.
    if (!new_entry && !closed(&cur->s) && cur->s.count > 0 && c->mm->used > 0 && cur->hidx == newest_idx(c->mm) &&
        in_interval(t_first, cur->s.start, p) && in_interval(t_last, cur->s.start, p))
        return 0;
    if (storable(c, t_first) != 0) return -1;
    uint64_t a = interval_of(t_first, p), b = interval_of(t_last, p);
    int64_t need = (int64_t)((b - a) / (uint64_t)p);
    if (closed(&cur->s)) {
        need++;
    } else if (cur->s.count > 0) {
        bool same = !new_entry && cur->s.start == a && c->mm->used > 0 && cur->hidx == newest_idx(c->mm);
        if (!same) need++;
    }
    // A new entry that would take the place of one whose samples wait in a
    // slot would leave them without times: the synchronisation could not
    // write them.
    const sdtsmment_t *newest = new_entry ? sdts_newest_mm(c->mm) : nullptr;
    if (newest != nullptr && newest->recorded > 0) {
        int32_t old = entry_replaced(c->mm);
        if (old >= 0 && entry_pinned(r, old)) {
            fail(SDTS_E_SYNC_FULL);
            return -1;
        }
    }
    return need_free(c, r, need);
}

int sdts_sycol_check_lo(sdtscol_t *c, uint64_t ts)
{
    if (storable(c, ts) != 0) return -1;
    sdtsslots_t *r = ring_of(c);
    const sdtsslot_t *cur = slot_at(r, cur_idx(c, r));
    int32_t need = closed(cur) ? 1 : 0;
    if (need == 0 && cur->count > 0 && !in_interval(ts, cur->start, period_of(c))) need = 1;
    return need_free(c, r, need);
}

int sdts_sycol_check_room_slow(sdtscol_t *c, uint64_t n, int restart)
{
    sdtsslots_t *r = ring_of(c);
    if (restart == 0) {
        // Every sample before the oldest one a slot holds is written, or
        // was given up and counted lost.
        uint64_t from = c->icnt;
        for (int32_t i = 0; i < r->n; i++) {
            const sdtsslot_t *s = slot_at(r, i);
            if (s->count > 0 && s->first < from) from = s->first;
        }
        r->safe_until = from + (uint64_t)c->save_count;
        if (c->icnt + n <= r->safe_until) return 0;
    }
    eci_error_set(nullptr, 0, SDTS_E_UNWRITTEN, 0,
                  "[SDTS] sdts_insert:Column %s(%d) would overwrite samples not yet written to storage: its ring of "
                  "%d samples holds less than the synchronisation needs at this rate.Please review SAVE_COUNT.",
                  nullptr, 0, sdts_sycol_name(c), c->cid, c->save_count);
    return -1;
}

/* ---- registration ---- */

int sdts_sycol_restart_hi(sdtscol_t *c, uint64_t start)
{
    if (c->kind != SDTS_CT_H) return 0;
    sdtsslots_t *r = ring_of(c);
    r->safe_until = 0; // sample numbers start again from 0
    for (int32_t i = 0; i < r->n; i++) {
        sdtsslot_t *s = slot_at(r, i);
        r->lost += (uint64_t)(s->count > 0 ? s->count : 0);
        memset(s, 0, (size_t)r->size);
    }
    // The clock the slots are computed from is the new one; the caller
    // sets it once the ring is restarted.
    sdtsrate_t rt = *c->rate;
    rt.start = start;
    init_hi_clock(&rt, period_of(c), (sdtsslot_h_t *)slot_at(r, cur_idx(c, r)), 0);
    return 0;
}

int sdts_sycol_set_hi(sdtscol_t *c, int32_t n)
{
    sdtsslots_t *r = ring_of(c);
    sdtsslot_h_t *h = (sdtsslot_h_t *)open_current(c, r);
    if (h == nullptr) {
        r->lost += (uint64_t)n;
        return -1;
    }
    if (h->expected == 0) init_hi(c, h, c->icnt - (uint64_t)n);
    int64_t left = n;
    while ((int64_t)h->s.count + left >= h->expected) {
        left -= h->expected - h->s.count;
        h->s.count = h->expected;
        h->s.flags |= SDTS_SLOT_CLOSED;
        sdtsslot_h_t *next = (sdtsslot_h_t *)advance(c, r);
        if (next == nullptr) {
            r->lost += (uint64_t)left;
            return -1;
        }
        h = next;
    }
    h->s.count += (int32_t)left;
    return 0;
}

int sdts_sycol_set_mi(sdtscol_t *c, uint64_t n, uint64_t ts)
{
    sdtsslots_t *r = ring_of(c);
    const sdtsmmhdr_t *mh = c->mm;
    const sdtsmment_t *e = sdts_newest_mm(mh);
    if (e == nullptr) {
        fail(SDTS_E_NOCLOCK);
        return -1;
    }
    int32_t p = period_of(c);
    int32_t hidx = newest_idx(mh);
    uint64_t k = e->recorded - 1; // this sample's place in its entry
    sdtsslot_m_t *m = (sdtsslot_m_t *)open_current(c, r);
    if (m == nullptr) {
        r->lost++;
        return -1;
    }
    if (m->s.count > 0) {
        bool run = m->hidx == hidx && in_interval(ts, m->s.start, p) && m->s.first + (uint64_t)m->s.count == n &&
                   m->pos + (uint64_t)m->s.count == k;
        if (run) {
            m->s.count++;
            return 0;
        }
        m->s.flags |= SDTS_SLOT_CLOSED;
        if ((m = (sdtsslot_m_t *)advance(c, r)) == nullptr) {
            r->lost++;
            return -1;
        }
    }
    m->s.start = interval_of(ts, p);
    m->s.first = n;
    m->s.count = 1;
    m->s.flags = 0;
    m->hidx = hidx;
    m->span = 1;
    m->hcnt = k;
    m->pos = k;
    return 0;
}

int sdts_sycol_set_hims(sdtscol_t *c)
{
    // The slot of the previous entry is complete. When the next slot is
    // not free it stays open: the first sample of the new entry closes it
    // (its check makes sure it can).
    sdtsslots_t *r = ring_of(c);
    sdtsslot_t *s = slot_at(r, cur_idx(c, r));
    if (!closed(s) && s->count > 0) close_current(c, r, 0);
    return 0;
}

int sdts_sycol_set_lo(sdtscol_t *c, uint64_t ts)
{
    sdtsslots_t *r = ring_of(c);
    uint64_t n = c->icnt - 1;
    int32_t p = period_of(c);
    sdtsslot_t *s = open_current(c, r);
    if (s == nullptr) {
        r->lost++;
        return -1;
    }
    if (s->count > 0 && in_interval(ts, s->start, p) && s->first + (uint64_t)s->count == n) {
        s->count++;
        return 0;
    }
    uint64_t start = interval_of(ts, p);
    if (s->count > 0) {
        if (start < s->start) {
            // The value stays in the ring but no interval takes it.
            r->lost++;
            fail(SDTS_E_TSORDER);
            return -1;
        }
        if (start == s->start && s->first + (uint64_t)s->count == n) {
            s->count++;
            return 0;
        }
        s->flags |= SDTS_SLOT_CLOSED;
        if ((s = advance(c, r)) == nullptr) {
            r->lost++;
            return -1;
        }
    }
    s->start = start;
    s->first = n;
    s->count = 1;
    s->flags = 0;
    return 0;
}

/* ---- the synchronisation's side ---- */

// The earliest start among the ring's slots that `keep` accepts, into *out
// (1), or 0 when none does; the caller holds the ring's lock. Any order of
// the ring: slots may share a start.
static int oldest_start(sdtsslots_t *r, bool (*keep)(const sdtsslot_t *), uint64_t *out)
{
    int found = 0;
    for (int32_t i = 0; i < r->n; i++) {
        const sdtsslot_t *s = slot_at(r, i);
        if (!keep(s)) continue;
        if (found == 0 || s->start < *out) *out = s->start;
        found = 1;
    }
    return found;
}

int sdts_get_synccdi_most_old_time(sdtscol_t *c, uint64_t *out)
{
    sdtsslots_t *r = ring_of(c);
    if (r == nullptr) return 0;
    Guard g(r);
    return oldest_start(r, [](const sdtsslot_t *s) { return closed(s); }, out);
}

int sdts_get_mi_synccdi(sdtscol_t *c, uint64_t start, sdtsslot_m_t *out, int32_t *idx, int32_t cap)
{
    sdtsslots_t *r = ring_of(c);
    if (r == nullptr) return 0;
    Guard g(r);
    int32_t got = 0;
    int32_t i = cur_idx(c, r);
    // Oldest first: the ring order starting after the current slot.
    for (int32_t k = 0; k < r->n && got < cap; k++) {
        i = i + 1 == r->n ? 0 : i + 1;
        const sdtsslot_t *s = slot_at(r, i);
        if (!closed(s) || s->start != start) continue;
        memset(&out[got], 0, sizeof out[got]);
        memcpy(&out[got], s, (size_t)r->size);
        idx[got++] = i;
    }
    return got;
}

int sdts_get_synccdi(sdtscol_t *c, uint64_t start, sdtsslot_m_t *out)
{
    int32_t idx;
    return sdts_get_mi_synccdi(c, start, out, &idx, 1);
}

int sdts_sycol_holds(sdtscol_t *c, int32_t idx, const sdtsslot_t *copy)
{
    sdtsslots_t *r = ring_of(c);
    if (r == nullptr || idx < 0) return 0;
    Guard g(r);
    return find_held(r, idx, copy) >= 0 ? 1 : 0;
}

int sdts_sycol_advance(sdtscol_t *c, int32_t idx, sdtsslot_m_t *copy, int32_t n, uint64_t lost)
{
    sdtsslots_t *r = ring_of(c);
    if (r == nullptr || idx < 0 || n < 0 || n > copy->s.count) return 0;
    Guard g(r);
    r->lost += lost;
    if ((idx = find_held(r, idx, &copy->s)) < 0) return 0;
    sdtsslot_t *s = slot_at(r, idx);
    s->first += (uint64_t)n;
    s->count -= n;
    copy->s.first = s->first;
    copy->s.count = s->count;
    if (c->kind == SDTS_CT_M) {
        sdtsslot_m_t *m = (sdtsslot_m_t *)s;
        m->pos += (uint64_t)n;
        copy->pos = m->pos;
    }
    return 1;
}

void sdts_sycol_clear(sdtscol_t *c, int32_t idx, const sdtsslot_t *copy, uint64_t lost)
{
    sdtsslots_t *r = ring_of(c);
    if (r == nullptr || idx < 0) return;
    Guard g(r);
    r->lost += lost;
    if ((idx = find_held(r, idx, copy)) < 0) return;
    memset(slot_at(r, idx), 0, (size_t)r->size);
}

int sdts_set_synccdi_shutdown(sdtscol_t *c, sdtssynckind_t *, int mode)
{
    sdtsslots_t *r = ring_of(c);
    if (r == nullptr || mode != 2) return 0;
    Guard g(r);
    sdtsslot_t *s = slot_at(r, cur_idx(c, r));
    if (closed(s) || s->count <= 0) return 0;
    close_current(c, r, SDTS_SLOT_SHUTDOWN);
    return 1;
}

int sdts_sycol_check_close_lo(sdtscol_t *c, uint64_t start)
{
    sdtsslots_t *r = ring_of(c);
    if (r == nullptr || c->kidx != 2) return 0;
    Guard g(r);
    sdtsslot_t *s = slot_at(r, cur_idx(c, r));
    if (closed(s) || s->count <= 0 || s->start > start) return 0;
    close_current(c, r, 0);
    return 1;
}

int sdts_sycol_quiet(sdtscol_t *c, int64_t now, int32_t lag)
{
    sdtsslots_t *r = ring_of(c);
    if (r == nullptr) return 0;
    Guard g(r);
    sdtsslot_t *s = slot_at(r, cur_idx(c, r));
    if (closed(s) || s->count <= 0) return 0;
    if ((int64_t)s->start + period_of(c) + lag > now) return 0;
    close_current(c, r, 0);
    return 1;
}

int sdts_sycol_unwritten(sdtscol_t *c, uint64_t *since)
{
    sdtsslots_t *r = ring_of(c);
    if (r == nullptr) return 2;
    Guard g(r);
    // A slot with samples, open or closed, holds some not yet written: a
    // written part moves the slot past its samples, a written slot is
    // cleared.
    return oldest_start(r, [](const sdtsslot_t *s) { return s->count > 0; }, since);
}

uint64_t sdts_sycol_lost(sdtscol_t *c)
{
    sdtsslots_t *r = ring_of(c);
    if (r == nullptr) return 0;
    Guard g(r);
    return r->lost;
}

int32_t sdts_sycol_count(sdtscol_t *c)
{
    sdtsslots_t *r = ring_of(c);
    if (r == nullptr) return 0;
    Guard g(r);
    return r->n;
}

int sdts_sycol_room(sdtscol_t *c, int32_t *room)
{
    sdtsslots_t *r = ring_of(c);
    if (r == nullptr) return 2;
    Guard g(r);
    int64_t n = (int64_t)free_ahead(c, r, INT32_MAX) + (r->max - r->n);
    if (c->kind == SDTS_CT_M && c->mm != nullptr && c->mm->entries != nullptr) {
        // Entries a new one may take: the unused ones, then from the
        // oldest on those no slot holds samples of.
        const sdtsmmhdr_t *h = c->mm;
        int64_t entries = h->count - h->used;
        for (int32_t k = 0; k < h->used; k++) {
            int32_t i = h->oldest + k >= h->count ? h->oldest + k - h->count : h->oldest + k;
            if (entry_pinned(r, i)) break;
            entries++;
        }
        if (entries < n) n = entries;
    }
    *room = n > INT32_MAX ? INT32_MAX : (int32_t)n;
    return 1;
}

} // extern "C"
