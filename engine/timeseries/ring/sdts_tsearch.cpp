/*
 * sdts_tsearch.cpp - time search in the memory rings of columns.
 *
 * Ring terms: capacity C (SAVE_COUNT), insert count N; the ring holds
 * sample numbers o = max(0, N - C) .. N - 1, sample s at ring index s mod C.
 *
 * H: sample s has time T + floor(s x P). Positions come from arithmetic on
 * the clock; the estimate from the division is then checked against the
 * times it implies, because the floor of the products can put a sample one
 * step to either side of the quotient when P is not a whole number.
 *
 * L: each record starts with its u64 time, times not decreasing from the
 * oldest held record to the newest. bsearch_ts bisects order positions
 * q (0 = oldest, ring index (h + q) mod C with h = N mod C once the ring
 * is full) and finds the first record at or after a time and the last at or
 * before it; among equal times that is the first, respectively the last,
 * of them, so a range never loses samples that share a time.
 *
 * Reading beside the inserter (no lock):
 *
 *   N = count (acquire) --> bisect, copying times; note the oldest sample
 *   touched --> fence --> B = the count the write begun last
 *   will publish (at least the count) --> anything touched at or below
 *   sample B - C - 1 was or is being overwritten --> SDTS_E_WRAPPED
 */
#include "sdts_tsearch.h"

#include <math.h>
#include <string.h>

#include "eci_rtut.h"
#include "sdts_ins.h"
#include "sdts_ins_int.h"
#include "sdts_mm_int.h"
#include "sdts_util.h"

namespace {

using sdts::fail;

const int64_t kNone = -1;

uint64_t ufloor(double x) { return x <= 0 ? 0 : eci_rt_ut_dbl_to_ui64(floor(x)); }
uint64_t uceil(double x) { return x <= 0 ? 0 : eci_rt_ut_dbl_to_ui64(ceil(x)); }

void clear_walk(sdtsmwalk_t *w, sdtscol_t *c, uint64_t n, uint64_t begin, uint64_t end)
{
    memset(w, 0, sizeof *w);
    w->col = c;
    w->icnt = n;
    w->begin = begin;
    w->end = end;
    w->first_idx = w->last_idx = w->cur_idx = -1;
}

/* ---- H ---- */

/* The clock of an H column as one reading saw it. */
struct Clock {
    uint64_t start;
    double period;
    double rate;
    uint64_t n;   // insert count
    uint64_t o;   // oldest held sample number
    uint64_t to;  // its time
    uint64_t tn;  // time of the newest

    uint64_t at(uint64_t s) const { return start + ufloor((double)s * period); }

    /* First held sample at or after t, or kNone. */
    int64_t first_from(uint64_t t) const
    {
        if (t > tn) return kNone;
        if (t <= to) return (int64_t)o;
        uint64_t f = o + uceil((double)(t - to) / period);
        if (f >= n) f = n - 1;
        while (f > o && at(f - 1) >= t) f--;
        while (f < n - 1 && at(f) < t) f++;
        return (int64_t)f;
    }

    /* Last held sample at or before t, or kNone. */
    int64_t last_until(uint64_t t) const
    {
        if (t < to) return kNone;
        if (t >= tn) return (int64_t)(n - 1);
        uint64_t l = o + ufloor((double)(t - to) / period);
        if (l >= n) l = n - 1;
        while (l + 1 < n && at(l + 1) <= t) l++;
        while (l > o && at(l) > t) l--;
        return (int64_t)l;
    }
};

/* The clock of samples o .. n - 1 at start + floor(s x period). */
Clock clock_of(uint64_t start, double period, double rate, uint64_t o, uint64_t n)
{
    Clock k;
    k.start = start;
    k.period = period;
    k.rate = rate;
    k.n = n;
    k.o = o;
    k.to = k.at(o);
    k.tn = k.at(n - 1);
    return k;
}

/* Reads the clock and the count n; 0, or -1 with 82002. A clock that
 * restarts while it is read shows as a changed start. */
int read_clock(const sdtscol_t *c, uint64_t n, Clock *k)
{
    const sdtsrate_t *r = c->rate;
    if (r == nullptr || !(r->period > 0)) {
        fail(SDTS_E_NORATE_H);
        return -1;
    }
    uint64_t cap = (uint64_t)c->save_count;
    *k = clock_of(__atomic_load_n(&r->start, __ATOMIC_ACQUIRE), r->period, r->rate, n > cap ? n - cap : 0, n);
    return 0;
}

/* 0 when neither a restart of the clock nor a ring restart happened since
 * the reading, else -1 with SDTS_E_WRAPPED. */
int check_clock(const sdtscol_t *c, const Clock &k)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    uint64_t n2 = sdts_col_icnt(c);
    if (n2 < k.n || __atomic_load_n(&c->rate->start, __ATOMIC_ACQUIRE) != k.start) {
        fail(SDTS_E_WRAPPED);
        return -1;
    }
    return 0;
}

int select_hi_clock(sdtscol_t *c, sdtsmwalk_t *w, const Clock &k)
{
    if (check_clock(c, k) != 0) return -1;
    if (k.tn < w->begin || w->end < k.to || w->end < w->begin) return 0;
    if (w->begin < k.to) w->begin = k.to;
    if (k.tn < w->end) w->end = k.tn;
    int64_t f = k.first_from(w->begin);
    int64_t l = k.last_until(w->end);
    if (f == kNone || l == kNone || l < f) return 0;
    uint64_t cap = (uint64_t)c->save_count;
    w->found = (uint64_t)(l - f + 1);
    w->first_no = (uint64_t)f;
    w->base_ts = w->cur_ts = k.at((uint64_t)f);
    w->cur_rate = k.rate;
    w->cur_pos = 1;
    w->first_idx = w->cur_idx = (int64_t)((uint64_t)f % cap);
    w->last_idx = (int64_t)((uint64_t)l % cap);
    return 1;
}

int select_cur_hi(sdtscol_t *c, sdtsmwalk_t *w)
{
    Clock k;
    if (read_clock(c, w->icnt, &k) != 0) return -1;
    return select_hi_clock(c, w, k);
}

int search_spos_hi(sdtscol_t *c, int flags, uint64_t t, uint64_t n, sdtsspos_t *out)
{
    Clock k;
    if (read_clock(c, n, &k) != 0) return -1;
    if (check_clock(c, k) != 0) return -1;
    int64_t s = (flags & SDTS_CUR_DESC) != 0 ? k.last_until(t) : k.first_from(t);
    if (s == kNone) return 0;
    out->no = (uint64_t)s;
    return 1;
}

/* ---- L ---- */

/* The ring of an L column as the searches read it: the times they copied
 * are remembered by the lowest sample number among them, so that check()
 * can tell whether the inserter may have overwritten one meanwhile. */
struct LoRing {
    const sdtscol_t *c;
    uint64_t cap;
    uint64_t touched; // lowest sample number whose time was copied

    explicit LoRing(const sdtscol_t *col) : c(col), cap((uint64_t)col->save_count), touched(UINT64_MAX) {}

    /* The time of sample number no, held at ring index idx. */
    uint64_t ts(uint64_t idx, uint64_t no)
    {
        if (no < touched) touched = no;
        return sdts::ring_ld64(c->ring + idx * (uint64_t)c->rec_size);
    }

    /* 0 when nothing copied can have been overwritten since, else -1
     * with SDTS_E_WRAPPED. The write that will publish count b rewrites
     * sample b - 1 - C; it is announced before its slot is touched, so
     * every copy made before the announcement was seen is sound. */
    int check()
    {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        uint64_t b = __atomic_load_n(&c->wbegun, __ATOMIC_RELAXED);
        uint64_t n2 = sdts_col_icnt(c);
        if (b < n2) b = n2;
        if (touched == UINT64_MAX) return 0;
        if (touched + cap < b) {
            fail(SDTS_E_WRAPPED);
            return -1;
        }
        return 0;
    }
};

/* Oldest sample number the ring holds at insert count n. */
uint64_t oldest_no(uint64_t n, uint64_t cap) { return n > cap ? n - cap : 0; }

/* Lower: the first held record with time >= t. Upper: the last with
 * time <= t. */
enum class TsBound { kLower, kUpper };

/* A record found by bsearch_ts: ring index and order position (0 = the
 * oldest held record). */
struct TsHit {
    uint64_t idx;
    uint64_t q;
};

/* Bisects the records held at insert count n for the bound of t; false
 * when there is none. Among equal times the lower bound is the first of
 * them and the upper bound the last. */
inline bool bsearch_ts(LoRing &r, uint64_t t, uint64_t n, TsBound mode, TsHit *hit)
{
    const uint64_t cap = r.cap;
    const uint64_t held = n < cap ? n : cap;
    const uint64_t h = n >= cap ? n % cap : 0; // ring index of the oldest
    const uint64_t o = n - held;
    uint64_t lo = 0, hi = held;
    while (lo < hi) {
        uint64_t m = lo + (hi - lo) / 2;
        uint64_t v = r.ts((h + m) % cap, o + m);
        if (mode == TsBound::kLower ? v < t : v <= t) lo = m + 1;
        else hi = m;
    }
    uint64_t q;
    if (mode == TsBound::kLower) {
        if (lo == held) return false;
        q = lo;
    } else {
        if (lo == 0) return false;
        q = lo - 1;
    }
    hit->q = q;
    hit->idx = (h + q) % cap;
    return true;
}

int select_cur_lo(sdtscol_t *c, sdtsmwalk_t *w)
{
    if (w->end < w->begin) return 0;
    LoRing r(c);
    const uint64_t o = oldest_no(w->icnt, r.cap);
    TsHit f{}, l{};
    bool has_f = bsearch_ts(r, w->begin, w->icnt, TsBound::kLower, &f);
    bool has_l = bsearch_ts(r, w->end, w->icnt, TsBound::kUpper, &l);
    uint64_t first_ts = has_f ? r.ts(f.idx, o + f.q) : 0;
    if (r.check() != 0) return -1;
    if (!has_f || !has_l || l.q < f.q) return 0;
    w->found = l.q - f.q + 1;
    w->first_no = o + f.q;
    w->first_idx = w->cur_idx = (int64_t)f.idx;
    w->last_idx = (int64_t)l.idx;
    w->cur_ts = first_ts;
    w->cur_pos = 1;
    return 1;
}

int search_spos_lo(sdtscol_t *c, int flags, uint64_t t, uint64_t n, sdtsspos_t *out)
{
    LoRing r(c);
    TsHit hit{};
    bool found = bsearch_ts(r, t, n, (flags & SDTS_CUR_DESC) != 0 ? TsBound::kUpper : TsBound::kLower, &hit);
    if (r.check() != 0) return -1;
    if (!found) return 0;
    out->no = oldest_no(n, r.cap) + hit.q;
    return 1;
}

/* ---- M ----
 *
 * The history holds entries oldest first (position k from the oldest);
 * entry sample i (0 <= i < recorded) has time start + floor(i x period),
 * its held samples are i = overwritten .. recorded - 1, the first of them
 * at ring index oldest_slot, and sample i is sample number first_pos - 1
 * + i. The inserter changes the entries without a lock, so the search
 * works on copies and is made again when the count moved while it copied
 * them; SDTS_E_WRAPPED only when it moved at every try.
 */

/* A copy of entry k, 0 when it exists, -1 with 82004 when it is missing. */
int copy_entry(const sdtscol_t *c, int32_t k, sdtsmment_t *e)
{
    const sdtsmment_t *p = sdts_mm_at(c->mm, k);
    if (p == nullptr) {
        fail(SDTS_E_NOCLOCK);
        return -1;
    }
    sdts_mm_copy(p, e);
    return 0;
}

/* The clock of the held samples of an entry, false when it holds none. */
bool entry_clock(const sdtsmment_t &e, Clock *k)
{
    // An entry whose first sample is counted but not yet positioned (a copy
    // taken while the inserter fills it in) holds nothing yet for a reader.
    if (e.recorded == 0 || e.first_pos == 0 || e.overwritten >= e.recorded || !(e.period > 0)) return false;
    *k = clock_of(e.start, e.period, e.rate, e.overwritten, e.recorded);
    return true;
}

int history_of(const sdtscol_t *c)
{
    if (c->mm == nullptr || c->mm->entries == nullptr || c->mm->count <= 0) {
        fail(SDTS_E_NOCLOCK);
        return -1;
    }
    return 0;
}

/* What an M search answers, without recording anything, when the count
 * moved while it copied the history: its copies may disagree, so it is
 * made again (kMovedTries times in all before SDTS_E_WRAPPED). Nothing
 * left the ring for that: the inserter only went on, and an error
 * recorded for each try would be logged as a failure. */
const int kMoved = -2;
const int kMovedTries = 64;

int moved(const sdtscol_t *c, uint64_t n)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return sdts_col_icnt(c) == n ? 0 : kMoved;
}

int select_cur_mi(sdtscol_t *c, sdtsmwalk_t *w)
{
    if (history_of(c) != 0) return -1;
    if (w->end < w->begin) return 0;
    uint64_t cap = (uint64_t)c->save_count;
    int32_t used = sdts_mm_used(c->mm);
    for (int32_t k = 0; k < used; k++) {
        sdtsmment_t e;
        Clock ck;
        if (copy_entry(c, k, &e) != 0) return -1;
        if (!entry_clock(e, &ck)) continue;
        int64_t f = ck.first_from(w->begin);
        int64_t l = ck.last_until(w->end);
        if (f == kNone || l == kNone || l < f) continue;
        // The ring index follows from the sample number. The inserter
        // counts a sample into the entry after it published the count, so
        // the copy may hold overwritten of one step and oldest_slot of the
        // other, which the count check cannot see; first_pos is fixed once
        // the entry holds samples.
        uint64_t fi = e.first_pos - 1 + (uint64_t)f;
        uint64_t li = e.first_pos - 1 + (uint64_t)l;
        if (w->found == 0) {
            w->mm_first = w->mm_cur = (uint32_t)k;
            w->mm_in = (uint64_t)f;
            w->mm_ent = e;
            w->first_idx = w->cur_idx = (int64_t)(fi % cap);
            w->first_no = e.first_pos - 1 + (uint64_t)f;
            w->cur_ts = ck.at((uint64_t)f);
            w->cur_rate = e.rate;
        }
        w->mm_last = (uint32_t)k;
        w->last_idx = (int64_t)(li % cap);
        w->found += (uint64_t)(l - f + 1);
    }
    if (moved(c, w->icnt) != 0) return kMoved;
    if (w->found == 0) return 0;
    w->cur_pos = 1;
    return 1;
}

int search_spos_mi(sdtscol_t *c, int flags, uint64_t t, uint64_t n, sdtsspos_t *out)
{
    if (history_of(c) != 0) return -1;
    bool desc = (flags & SDTS_CUR_DESC) != 0;
    uint64_t now = sdts_col_icnt(c);
    int32_t used = sdts_mm_used(c->mm);
    int found = 0;
    for (int32_t j = 0; j < used && found == 0; j++) {
        // Ascending takes the first held sample at or after t from the
        // oldest entry on, descending the last at or before t from the
        // newest back.
        int32_t k = desc ? used - 1 - j : j;
        sdtsmment_t e;
        Clock ck;
        if (copy_entry(c, k, &e) != 0) return -1;
        if (!entry_clock(e, &ck)) continue;
        int64_t i = desc ? ck.last_until(t) : ck.first_from(t);
        if (i == kNone) continue;
        const uint64_t first_no = e.first_pos - 1;
        if (desc && first_no + (uint64_t)i >= n) {
            // The history describes the ring as it is now, and a caller
            // holding an older count never sees samples beyond it: its
            // last at or before t is then its own newest, in this entry
            // or an older one (times grow with the sample number).
            if (n <= first_no + e.overwritten) continue;
            i = (int64_t)(n - 1 - first_no);
        }
        out->mm_pos = (uint32_t)k;
        out->mm_in = (uint64_t)i;
        out->no = first_no + (uint64_t)i;
        found = 1;
    }
    if (moved(c, now) != 0) return kMoved;
    // Ascending, the first at or after t may lie beyond the caller's count.
    if (found != 0 && out->no >= n) found = 0;
    return found;
}

/* 0 when col can be searched, else -1 with the reason recorded. */
int check_col(const sdtscol_t *c, const void *out)
{
    if (c == nullptr || out == nullptr) {
        fail(SDTS_E_BADVAL);
        return -1;
    }
    if ((c->state & SDTS_CS_ACTIVE) == 0 || c->ring == nullptr) {
        fail(SDTS_E_INACTIVE);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int sdts_select_int(sdtsdb_t *, sdtscol_t *c, uint64_t begin, uint64_t end, int, sdtsmwalk_t *w)
{
    if (check_col(c, w) != 0) return -1;
    clear_walk(w, c, sdts_col_icnt(c), begin, end);
    if (w->icnt == 0) return 0;
    switch (c->kind) {
    case SDTS_CT_H: return select_cur_hi(c, w);
    case SDTS_CT_M:
        for (int k = 0; k < kMovedTries; k++) {
            if (k > 0) clear_walk(w, c, sdts_col_icnt(c), begin, end);
            int r = select_cur_mi(c, w);
            if (r != kMoved) return r;
        }
        fail(SDTS_E_WRAPPED);
        return -1;
    default: return select_cur_lo(c, w);
    }
}

int sdts_select_hi_memo(sdtscol_t *c, uint64_t begin, uint64_t end, sdtshsel_t *m, sdtsmwalk_t *w)
{
    if (check_col(c, w) != 0) return -1;
    if (c->kind != SDTS_CT_H) return sdts_select_int(nullptr, c, begin, end, 0, w);
    const uint64_t n = sdts_col_icnt(c);
    if (n == 0) {
        clear_walk(w, c, n, begin, end);
        return 0;
    }
    const sdtsrate_t *r = c->rate;
    if (r == nullptr || !(r->period > 0)) {
        fail(SDTS_E_NORATE_H);
        return -1;
    }
    // The reading of read_clock, in its order.
    const uint64_t start = __atomic_load_n(&r->start, __ATOMIC_ACQUIRE);
    const double period = r->period, rate = r->rate;
    const uint64_t cap = (uint64_t)c->save_count;
    if (m->valid && m->n == n && m->start == start && m->period == period && m->rate == rate && m->cap == cap &&
        m->begin == begin && m->end == end) {
        Clock k;
        k.n = n;
        k.start = start;
        if (check_clock(c, k) != 0) return -1;
        *w = m->w;
        w->col = c;
        return m->res;
    }
    clear_walk(w, c, n, begin, end);
    const int res = select_hi_clock(c, w, clock_of(start, period, rate, n > cap ? n - cap : 0, n));
    m->valid = res >= 0;
    if (res >= 0) {
        m->n = n;
        m->start = start;
        m->period = period;
        m->rate = rate;
        m->cap = cap;
        m->begin = begin;
        m->end = end;
        m->res = res;
        m->w = *w;
    }
    return res;
}

int sdts_search_spos(void *, sdtscol_t *c, int flags, uint64_t t, uint64_t icnt, sdtsspos_t *out)
{
    if (check_col(c, out) != 0) return -1;
    memset(out, 0, sizeof *out);
    // A count beyond what was published would read records never written.
    uint64_t now = sdts_col_icnt(c);
    if (icnt > now) icnt = now;
    if (icnt == 0) return 0;
    switch (c->kind) {
    case SDTS_CT_H: return search_spos_hi(c, flags, t, icnt, out);
    case SDTS_CT_M:
        for (int k = 0; k < kMovedTries; k++) {
            int r = search_spos_mi(c, flags, t, icnt, out);
            if (r != kMoved) return r;
            memset(out, 0, sizeof *out);
        }
        fail(SDTS_E_WRAPPED);
        return -1;
    default: return search_spos_lo(c, flags, t, icnt, out);
    }
}

} // extern "C"
