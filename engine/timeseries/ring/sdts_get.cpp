/*
 * sdts_get.cpp - reading the samples of one column back from its memory
 * ring: by time range, the newest value, by ring index and by absolute
 * position, and stepping a memory walk sample by sample.
 *
 * Reading beside the inserter (no lock on fixed-size rings):
 *
 *   N = count (acquire) --> locate (sdts_select_int) --> copy -->
 *   fence --> B = the count the write begun last will publish (at least
 *   the count) --> the oldest copied sample s must satisfy s + C >= B,
 *   else it was or is being overwritten: SDTS_E_LEFTRING
 *
 * H columns also compare the clock start before and after, because a
 * clock restart starts the ring over at sample 0. The inserter announces
 * each write before it touches the ring (sdts_ins.cpp), so the check
 * sees a bulk copy that is still under way. The copies themselves are
 * relaxed atomic word loads (sdts_ring.h), so meeting a write is no data
 * race, only a value the check throws away.
 */
#include "sdts_get_int.h"

#include <math.h>
#include <sched.h>
#include <string.h>

#include "eci_bit.h"
#include "eci_flt.h"
#include "eci_rtut.h"
#include "sdts_ins.h"
#include "sdts_ins_int.h"
#include "sdts_mm_int.h"
#include "sdts_ring.h"
#include "sdts_util.h"

namespace {

using sdts::enter;
using sdts::fail;
using sdts::leave;
using sdts::ring_ld64;
using sdts::ring_load;

/* An M selection fails when the inserter moves the count while the
 * history is walked; it is taken again this often before giving up. */
const int kSelectTries = 64;

uint64_t ufloor(double x) { return x <= 0 ? 0 : eci_rt_ut_dbl_to_ui64(floor(x)); }

uint64_t cap_of(const sdtscol_t *c) { return (uint64_t)c->save_count; }

/* The count the newest announced or published write reaches. */
uint64_t reach(const sdtscol_t *c)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    uint64_t b = __atomic_load_n(&c->wbegun, __ATOMIC_RELAXED);
    uint64_t n = sdts_col_icnt(c);
    return b > n ? b : n;
}

int left_ring()
{
    fail(SDTS_E_LEFTRING);
    return -1;
}

/* 0 when sample s, and so every later one, was held through the copy. */
int check_held(const sdtscol_t *c, uint64_t s) { return s + cap_of(c) < reach(c) ? left_ring() : 0; }

uint64_t clock_start(const sdtscol_t *c) { return __atomic_load_n(&c->rate->start, __ATOMIC_ACQUIRE); }

/* H: 0 when the clock read as start at count n did not restart since. */
int check_clock(const sdtscol_t *c, uint64_t start, uint64_t n)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (sdts_col_icnt(c) < n || clock_start(c) != start) return left_ring();
    return 0;
}

uint64_t rec_ts(const sdtscol_t *c, uint64_t idx)
{
    int32_t rec = c->kind == SDTS_CT_LV ? SDTS_LV_SLOT : c->rec_size;
    return ring_ld64(c->ring + idx * (uint64_t)rec);
}

/* The value copy and length of an L variable slot (under the lock). */
const uint8_t *lv_value(const sdtscol_t *c, uint64_t idx, int32_t *len)
{
    const uint8_t *slot = c->ring + idx * SDTS_LV_SLOT;
    const uint8_t *p;
    memcpy(&p, slot + 8, sizeof p);
    memcpy(len, slot + 16, sizeof *len);
    if (p == nullptr || *len < 0) *len = 0;
    return p;
}

/* Bytes one M sample reads out as: boolean elements one byte each. */
int32_t m_out_size(const sdtscol_t *c)
{
    if (c->dt[2].type == ECI_DT_BOOL) return c->dt[2].ecount > 0 ? c->dt[2].ecount : 1;
    return c->dsize;
}

/* Bytes one sample of a fixed-size kind reads out as. */
int32_t value_size(const sdtscol_t *c) { return c->kind == SDTS_CT_M ? m_out_size(c) : c->dsize; }

/* Selects [from, to]; an M selection that lost the race with the inserter
 * is taken again. */
int select_range(sdtscol_t *c, uint64_t from, uint64_t to, sdtsmwalk_t *w)
{
    for (int k = 0;; k++) {
        int r = sdts_select_int(c->db, c, from, to, 0, w);
        if (r >= 0 || c->kind != SDTS_CT_M || eci_error_last_code() != SDTS_E_LEFTRING || k + 1 >= kSelectTries)
            return r;
    }
}

int short_buf()
{
    fail(SDTS_E_BUFSHORT);
    return -1;
}

/* 0 when positions first .. last (1-based) are stored and still held at
 * count n; their first ring index and count. */
int abs_range(const sdtscol_t *c, uint64_t first, uint64_t last, uint64_t n, int32_t *idx, int64_t *count)
{
    if (first < 1 || last < first || last > n) {
        fail(SDTS_E_RANGECNT);
        return -1;
    }
    if (first - 1 + cap_of(c) < n) return left_ring();
    *idx = (int32_t)((first - 1) % cap_of(c));
    *count = (int64_t)(last - first + 1);
    return 0;
}

sdtscol_t *active_col(sdtsdb_t *db, int32_t cid)
{
    sdtscol_t *c = sdts_get_icol(db, cid);
    if (c == nullptr) return nullptr;
    if ((c->state & SDTS_CS_ACTIVE) == 0 || c->ring == nullptr) {
        fail(SDTS_E_INACTIVE);
        return nullptr;
    }
    return c;
}

/* M: the newest entry holding samples whose first is at or before
 * sample number s, copied; 0, or -1 with 82004. */
int mm_entry_of(const sdtscol_t *c, uint64_t s, sdtsmment_t *e)
{
    const sdtsmmhdr_t *h = c->mm;
    const sdtsmment_t *p = h != nullptr && h->entries != nullptr ? sdts_search_mm(h, s + 1) : nullptr;
    if (p == nullptr) {
        fail(SDTS_E_NOCLOCK);
        return -1;
    }
    sdts_mm_copy(p, e);
    if (s + 1 < e->first_pos || s + 1 - e->first_pos >= e->recorded) {
        fail(SDTS_E_NOCLOCK);
        return -1;
    }
    return 0;
}

uint64_t mm_time(const sdtsmment_t &e, uint64_t s) { return e.start + ufloor((double)(s + 1 - e.first_pos) * e.period); }

} // namespace

extern "C" {

/* ---- copies by ring index ---- */

void copy_dat_asc(const sdtscol_t *c, int32_t rec, int32_t start, int64_t count, void *dst)
{
    uint64_t cap = cap_of(c);
    uint64_t first = (uint64_t)count < cap - (uint64_t)start ? (uint64_t)count : cap - (uint64_t)start;
    uint8_t *out = (uint8_t *)dst;
    ring_load(out, c->ring + (uint64_t)start * (uint64_t)rec, first * (uint64_t)rec);
    if ((uint64_t)count > first) ring_load(out + first * (uint64_t)rec, c->ring, ((uint64_t)count - first) * (uint64_t)rec);
}

void copy_dat_des(const sdtscol_t *c, int32_t rec, int32_t start, int64_t count, void *dst)
{
    uint64_t cap = cap_of(c);
    uint8_t *out = (uint8_t *)dst;
    uint64_t idx = (uint64_t)start;
    for (int64_t k = 0; k < count; k++) {
        ring_load(out + (uint64_t)k * (uint64_t)rec, c->ring + idx * (uint64_t)rec, (size_t)rec);
        idx = idx == 0 ? cap - 1 : idx - 1;
    }
}

namespace {

int64_t copy_vdat(sdtscol_t *c, int32_t start, int64_t count, void *dst, int64_t size, bool hdr)
{
    uint8_t *out = (uint8_t *)dst;
    uint64_t cap = cap_of(c);
    int64_t used = 0;
    eci_mutex_lock(c->lock);
    uint64_t idx = (uint64_t)start;
    for (int64_t k = 0; k < count; k++, idx = idx + 1 == cap ? 0 : idx + 1) {
        int32_t len;
        const uint8_t *v = lv_value(c, idx, &len);
        int64_t need = len + (hdr ? SDTS_VREC_HDR : 0);
        if (used + need > size) {
            eci_mutex_unlock(c->lock);
            return short_buf();
        }
        if (hdr) {
            uint64_t t = rec_ts(c, idx);
            uint16_t l16 = (uint16_t)len;
            memcpy(out + used, &t, 8);
            memcpy(out + used + 8, &l16, 2);
        }
        if (len > 0) memcpy(out + used + (hdr ? SDTS_VREC_HDR : 0), v, (size_t)len);
        used += need;
    }
    eci_mutex_unlock(c->lock);
    return used;
}

} // namespace

int64_t copy_vdat_asc(sdtscol_t *c, int32_t start, int64_t count, void *dst, int64_t size)
{
    return copy_vdat(c, start, count, dst, size, true);
}

int64_t copy_vdat_real(sdtscol_t *c, int32_t start, int64_t count, void *dst, int64_t size)
{
    return copy_vdat(c, start, count, dst, size, false);
}

int copy_cval_hi_mi(sdtscol_t *c, int32_t idx, void *buf, int32_t *len, sdtsdcache_t *cache)
{
    if (c->kind == SDTS_CT_M) {
        if (get_mi_dat_one(c, idx, buf, cache) != 0) return -1;
        *len = m_out_size(c);
        return 0;
    }
    ring_load(buf, c->ring + (uint64_t)idx * c->dsize, c->dsize);
    *len = c->dsize;
    return 0;
}

int copy_cval_lo_fix(sdtscol_t *c, int32_t idx, void *buf, int32_t *len, sdtsdcache_t *)
{
    ring_load(buf, c->ring + (uint64_t)idx * (uint64_t)c->rec_size + 8, c->dsize);
    *len = c->dsize;
    return 0;
}

int copy_cval_lo_var(sdtscol_t *c, int32_t idx, void *buf, int32_t *len, sdtsdcache_t *)
{
    eci_mutex_lock(c->lock);
    int32_t n;
    const uint8_t *v = lv_value(c, (uint64_t)idx, &n);
    if (n > c->lv_max) {
        eci_mutex_unlock(c->lock);
        return short_buf();
    }
    if (n > 0) memcpy(buf, v, (size_t)n);
    eci_mutex_unlock(c->lock);
    *len = n;
    return 0;
}

int sdts_copy_col_val(sdtscol_t *c, int32_t idx, void *buf, int32_t *len, sdtsdcache_t *cache)
{
    if (c == nullptr || buf == nullptr || len == nullptr || idx < 0 || idx >= c->save_count || c->ring == nullptr) {
        fail(SDTS_E_RANGECNT);
        return -1;
    }
    switch (c->kind) {
    case SDTS_CT_H:
    case SDTS_CT_M: return copy_cval_hi_mi(c, idx, buf, len, cache);
    case SDTS_CT_LF: return copy_cval_lo_fix(c, idx, buf, len, cache);
    default: return copy_cval_lo_var(c, idx, buf, len, cache);
    }
}

int sdts_get_mdat_asc(sdtscol_t *c, int32_t start, int32_t end, int32_t count, sdtsdcache_t *cache, void *buf,
                      int64_t size)
{
    if (c == nullptr || c->ring == nullptr || start < 0 || start >= c->save_count || count < 0 ||
        count > c->save_count) {
        fail(SDTS_E_RANGECNT);
        return -1;
    }
    if (c->kind == SDTS_CT_LV) return copy_vdat_real(c, start, count, buf, size) < 0 ? -1 : 0;
    int32_t rec = c->kind == SDTS_CT_LF ? c->rec_size : value_size(c);
    if ((int64_t)count * rec > size) return short_buf();
    if (c->kind == SDTS_CT_M) return get_mi_dat_asc(c, start, end, count, buf, cache);
    copy_dat_asc(c, rec, start, count, buf);
    return 0;
}

int64_t sdts_get_dsz_mem_vdat(sdtscol_t *c, int32_t start, int32_t end, int hdr)
{
    if (c == nullptr || c->kind != SDTS_CT_LV || c->ring == nullptr || start < 0 || end < 0 ||
        start >= c->save_count || end >= c->save_count) {
        fail(SDTS_E_RANGECNT);
        return -1;
    }
    int64_t count = end >= start ? end - start + 1 : (int64_t)c->save_count - start + end + 1;
    int64_t sum = 0;
    uint64_t cap = cap_of(c), idx = (uint64_t)start;
    eci_mutex_lock(c->lock);
    for (int64_t k = 0; k < count; k++, idx = idx + 1 == cap ? 0 : idx + 1) {
        int32_t len;
        lv_value(c, idx, &len);
        sum += len + (hdr != 0 ? SDTS_VREC_HDR : 0);
    }
    eci_mutex_unlock(c->lock);
    return sum;
}

/* ---- copies by absolute position ---- */

int64_t sdts_get_dsz_abs_pos(sdtscol_t *c, uint64_t first, uint64_t last)
{
    int32_t idx;
    int64_t count;
    if (c == nullptr || c->ring == nullptr) {
        fail(SDTS_E_RANGECNT);
        return -1;
    }
    if (abs_range(c, first, last, sdts_col_icnt(c), &idx, &count) != 0) return -1;
    switch (c->kind) {
    case SDTS_CT_H:
    case SDTS_CT_M: return count * value_size(c);
    case SDTS_CT_LF: return count * c->rec_size;
    default: {
        int32_t end = (int32_t)(((uint64_t)idx + (uint64_t)count - 1) % cap_of(c));
        int64_t r = sdts_get_dsz_mem_vdat(c, idx, end, 1);
        return r < 0 || check_held(c, first - 1) != 0 ? -1 : r;
    }
    }
}

int sdts_copy_abs_pos(sdtscol_t *c, uint64_t first, uint64_t last, void *buf, int64_t size)
{
    int32_t idx;
    int64_t count;
    if (c == nullptr || c->ring == nullptr || buf == nullptr) {
        fail(SDTS_E_RANGECNT);
        return -1;
    }
    if (abs_range(c, first, last, sdts_col_icnt(c), &idx, &count) != 0) return -1;
    int32_t end = (int32_t)(((uint64_t)idx + (uint64_t)count - 1) % cap_of(c));
    int r;
    if (c->kind == SDTS_CT_LV) r = copy_vdat_asc(c, idx, count, buf, size) < 0 ? -1 : 0;
    else r = sdts_get_mdat_asc(c, idx, end, (int32_t)count, nullptr, buf, size);
    if (r != 0) return -1;
    return check_held(c, first - 1);
}

int sdts_copy_lovar(sdtscol_t *c, uint64_t first, uint64_t last, void *buf, int64_t size, void **orig)
{
    int32_t idx;
    int64_t count;
    if (c == nullptr || c->kind != SDTS_CT_LV || c->ring == nullptr || buf == nullptr || orig == nullptr) {
        fail(SDTS_E_RANGECNT);
        return -1;
    }
    if (abs_range(c, first, last, sdts_col_icnt(c), &idx, &count) != 0) return -1;
    if (size < count * SDTS_LV_SLOT) return short_buf();
    uint64_t cap = cap_of(c), at = (uint64_t)idx;
    uint8_t *out = (uint8_t *)buf;
    memset(out, 0, (size_t)(count * SDTS_LV_SLOT));
    int64_t k = 0;
    // The values are copied under the lock: an insert swaps a slot's value
    // under it and frees the old one only after.
    eci_mutex_lock(c->lock);
    for (; k < count; k++, at = at + 1 == cap ? 0 : at + 1) {
        const uint8_t *slot = c->ring + at * SDTS_LV_SLOT;
        uint8_t *o = out + k * SDTS_LV_SLOT;
        memcpy(o, slot, SDTS_LV_SLOT);
        void *val;
        int32_t len;
        memcpy(&val, slot + 8, sizeof val);
        memcpy(&len, slot + 16, sizeof len);
        orig[k] = val;
        void *copy = nullptr;
        if (val != nullptr && len > 0) {
            if ((copy = eci_g_memdrv.mem_malloc((uint64_t)len)) == nullptr) break;
            memcpy(copy, val, (size_t)len);
        }
        memcpy(o + 8, &copy, sizeof copy);
    }
    eci_mutex_unlock(c->lock);
    if (k == count) return 0;
    for (int64_t j = 0; j < k; j++) {
        void *copy;
        memcpy(&copy, out + j * SDTS_LV_SLOT + 8, sizeof copy);
        sdts::mfree(copy);
    }
    fail(1);
    return -1;
}

void sdts_clear_lovar(sdtscol_t *c, uint64_t first, uint64_t last, void *const *orig)
{
    if (c == nullptr || c->kind != SDTS_CT_LV || c->ring == nullptr || orig == nullptr || first < 1 || last < first)
        return;
    const uint64_t cap = cap_of(c);
    for (uint64_t k = first; k <= last; k++) {
        void *val = orig[k - first];
        if (val == nullptr) continue;
        uint8_t *slot = c->ring + ((k - 1) % cap) * SDTS_LV_SLOT;
        void *now;
        eci_mutex_lock(c->lock);
        memcpy(&now, slot + 8, sizeof now);
        // A slot written over since holds another value: it stays.
        const bool same = now == val;
        if (same)
            for (int w = 0; w < SDTS_LV_SLOT; w += 8) sdts::ring_st64(slot + w, 0);
        eci_mutex_unlock(c->lock);
        if (same) sdts::mfree(val);
    }
}

/* ---- stepping a memory walk ---- */

int sdts_get_next_ts_colcur(sdtsmwalk_t *w)
{
    if (w == nullptr || w->col == nullptr) {
        fail(SDTS_E_RANGECNT);
        return -1;
    }
    sdtscol_t *c = w->col;
    if (w->cur_pos >= w->found) return 0;
    uint64_t s = w->first_no + w->cur_pos; // sample number of the next sample
    uint64_t idx = w->cur_idx < 0 ? s % cap_of(c) : ((uint64_t)w->cur_idx + 1) % cap_of(c);
    uint64_t t;
    switch (c->kind) {
    case SDTS_CT_H: {
        uint64_t start = clock_start(c);
        // The walk's base is the time of its first sample under the clock
        // it was selected with; another start means the ring restarted.
        if (start + ufloor((double)w->first_no * c->rate->period) != w->base_ts) return left_ring();
        t = start + ufloor((double)s * c->rate->period);
        break;
    }
    case SDTS_CT_M: {
        sdtsmment_t &e = w->mm_ent;
        if (s + 1 < e.first_pos || s + 1 - e.first_pos >= e.recorded) {
            // Past the copied entry: the next one, or the same one grown.
            sdtsmment_t nx;
            if (mm_entry_of(c, s, &nx) != 0) return -1;
            if (nx.first_pos != e.first_pos) w->mm_cur++;
            e = nx;
        }
        w->mm_in = s + 1 - e.first_pos;
        w->cur_rate = e.rate;
        t = mm_time(e, s);
        break;
    }
    default: t = rec_ts(c, idx); break;
    }
    if (check_held(c, s) != 0) return -1;
    w->cur_pos++;
    w->cur_idx = (int64_t)idx;
    w->cur_ts = t;
    return 1;
}

int64_t sdts_get_next_ts_mrun(sdtsmwalk_t *w, int64_t max, void *ts, size_t stride)
{
    if (w == nullptr || w->col == nullptr || w->col->kind != SDTS_CT_M || max <= 0 || w->cur_pos >= w->found)
        return 0;
    sdtscol_t *c = w->col;
    const sdtsmment_t &e = w->mm_ent;
    const uint64_t s0 = w->first_no + w->cur_pos;
    if (s0 + 1 < e.first_pos || s0 + 1 - e.first_pos >= e.recorded) return 0;
    const uint64_t k0 = s0 + 1 - e.first_pos;
    uint64_t n = e.recorded - k0;
    if (n > w->found - w->cur_pos) n = w->found - w->cur_pos;
    if (n > (uint64_t)max) n = (uint64_t)max;
    // mm_time's product, exact in a double while the period is a whole
    // number of ns and the product stays below 2^53: then it steps in
    // integers with the same results.
    const double period = e.period;
    const uint64_t iper = period >= 1 && period < 9007199254740992.0 ? (uint64_t)period : 0;
    uint64_t lim;
    const bool exact = iper != 0 && (double)iper == period && !__builtin_mul_overflow(k0 + n, iper, &lim) &&
                       lim < 9007199254740992ull;
    uint8_t *out = (uint8_t *)ts;
    uint64_t t = 0;
    if (exact) {
        t = e.start + k0 * iper;
        for (uint64_t i = 0; i < n; i++, t += iper, out += stride) memcpy(out, &t, 8);
        t -= iper;
    } else {
        for (uint64_t i = 0; i < n; i++, out += stride) {
            t = mm_time(e, s0 + i);
            memcpy(out, &t, 8);
        }
    }
    // The oldest sample of the run, checked after the run was timed: a
    // later sample is overwritten only after it.
    if (check_held(c, s0) != 0) return -1;
    const uint64_t cap = cap_of(c);
    w->cur_idx = (int64_t)(w->cur_idx < 0 ? (s0 + n - 1) % cap : ((uint64_t)w->cur_idx + n) % cap);
    w->cur_pos += n;
    w->mm_in = k0 + n - 1;
    w->cur_ts = t;
    return (int64_t)n;
}

/* ---- range reads ---- */

int get_dat_hi(sdtscol_t *c, uint64_t from, uint64_t to, void *buf, int64_t size, uint64_t *first_ts)
{
    sdtsmwalk_t w;
    int r = select_range(c, from, to, &w);
    if (r <= 0) return r;
    if ((int64_t)w.found * c->dsize > size) return short_buf();
    uint64_t start = clock_start(c);
    if (start + ufloor((double)w.first_no * c->rate->period) != w.base_ts) return left_ring();
    copy_dat_asc(c, c->dsize, (int32_t)w.first_idx, (int64_t)w.found, buf);
    if (check_clock(c, start, w.icnt) != 0 || check_held(c, w.first_no) != 0) return -1;
    if (first_ts != nullptr) *first_ts = w.base_ts;
    return (int)w.found;
}

int get_dat_mi(sdtscol_t *c, uint64_t from, uint64_t to, void *buf, int64_t size)
{
    sdtsmwalk_t w;
    int r = select_range(c, from, to, &w);
    if (r <= 0) return r;
    int64_t vs = m_out_size(c), rec = 8 + vs, n = (int64_t)w.found;
    if (n * rec > size) return short_buf();
    uint8_t *out = (uint8_t *)buf;
    // The values go to the tail first and are spread into their records
    // front to back; a record never reaches a value not yet moved.
    uint8_t *tail = out + n * 8;
    // The ring index follows from the sample number; the entry fields the
    // selection derived it from are counted after the count is published.
    uint64_t cap = cap_of(c);
    int32_t first_idx = (int32_t)(w.first_no % cap), last_idx = (int32_t)((w.first_no + (uint64_t)n - 1) % cap);
    if (get_mi_dat_asc(c, first_idx, last_idx, (int32_t)n, tail, nullptr) != 0) return -1;
    for (int64_t k = 0; k < n; k++) {
        if (k > 0 && sdts_get_next_ts_colcur(&w) != 1) return -1;
        memmove(out + k * rec + 8, tail + k * vs, (size_t)vs);
        memcpy(out + k * rec, &w.cur_ts, 8);
    }
    if (check_held(c, w.first_no) != 0) return -1;
    return (int)n;
}

int get_dat_lo_fix(sdtscol_t *c, uint64_t from, uint64_t to, void *buf, int64_t size)
{
    sdtsmwalk_t w;
    int r = select_range(c, from, to, &w);
    if (r <= 0) return r;
    if ((int64_t)w.found * c->rec_size > size) return short_buf();
    copy_dat_asc(c, c->rec_size, (int32_t)w.first_idx, (int64_t)w.found, buf);
    if (check_held(c, w.first_no) != 0) return -1;
    return (int)w.found;
}

int get_dat_lo_var(sdtscol_t *c, uint64_t from, uint64_t to, void *buf, int64_t size)
{
    sdtsmwalk_t w;
    int r = select_range(c, from, to, &w);
    if (r <= 0) return r;
    if (copy_vdat_asc(c, (int32_t)w.first_idx, (int64_t)w.found, buf, size) < 0) return -1;
    if (check_held(c, w.first_no) != 0) return -1;
    return (int)w.found;
}

/* ---- newest values ---- */

namespace {

/* A compressed M column's newest samples are still in its staging block:
 * position s mod unit holds sample s until the write of sample s + unit
 * begins. The copy is taken without the lock and kept only when no such
 * write was announced meanwhile; false sends the caller to the blocks. */
bool staged_value(const sdtscol_t *c, uint64_t s, void *buf)
{
    if (c->blk == nullptr || c->blk->unit == 0) return false;
    uint64_t u = c->blk->unit;
    if (s + u < reach(c)) return false;
    ring_load(buf, (const uint8_t *)(c->blk + 1) + (s % u) * c->dsize, c->dsize);
    return s + u >= reach(c);
}

} // namespace


int sdts_get_val_no(sdtscol_t *c, uint64_t s, void *buf, int32_t size, int32_t *len, sdtsdcache_t *cache)
{
    if (c == nullptr || c->ring == nullptr || buf == nullptr || len == nullptr || s >= sdts_col_icnt(c)) {
        fail(SDTS_E_RANGECNT);
        return -1;
    }
    if (check_held(c, s) != 0) return -1;
    int32_t need = c->kind == SDTS_CT_LV ? c->lv_max : value_size(c);
    if (size < need) return short_buf();
    const int32_t idx = (int32_t)(s % cap_of(c));
    if (c->kind == SDTS_CT_M && c->dt[2].type != ECI_DT_BOOL && staged_value(c, s, buf)) {
        *len = c->dsize;
    } else if (sdts_copy_col_val(c, idx, buf, len, cache) != 0) {
        return -1;
    }
    // A copy the inserter overwrote meanwhile is not the sample asked for.
    return check_held(c, s);
}

int get_lval_hi(sdtscol_t *c, uint64_t *ts, void *buf, int32_t size)
{
    uint64_t n = sdts_col_icnt(c);
    if (n == 0) return 0;
    if (size < c->dsize) return short_buf();
    uint64_t start = clock_start(c);
    ring_load(buf, c->ring + ((n - 1) % cap_of(c)) * c->dsize, c->dsize);
    if (check_clock(c, start, n) != 0 || check_held(c, n - 1) != 0) return -1;
    *ts = start + ufloor((double)(n - 1) * c->rate->period);
    return c->dsize;
}

int get_lval_mi(sdtscol_t *c, uint64_t *ts, void *buf, int32_t size)
{
    int32_t vs = m_out_size(c);
    const sdtsmmhdr_t *h = c->mm;
    for (int k = 0; k < kSelectTries; k++) {
        uint64_t n = sdts_col_icnt(c);
        if (n == 0) return 0;
        if (size < vs) return short_buf();
        // Samples are stored before they are counted into their entry; the
        // newest value is the newest one the history already gives a time.
        // Right after the very first store no entry does yet: the inserter
        // is given the moment it needs.
        const sdtsmment_t *p = h != nullptr && h->entries != nullptr ? sdts_search_mm(h, n) : nullptr;
        sdtsmment_t e;
        if (p != nullptr) sdts_mm_copy(p, &e);
        if (p == nullptr || e.recorded == 0 || e.first_pos == 0 || e.first_pos > n) {
            sched_yield();
            continue;
        }
        uint64_t s = e.first_pos - 1 + e.recorded - 1;
        if (s > n - 1) s = n - 1;
        if (!staged_value(c, s, buf) && get_mi_dat_one(c, (int32_t)(s % cap_of(c)), buf, nullptr) != 0) return -1;
        if (check_held(c, s) != 0) return -1;
        *ts = mm_time(e, s);
        return vs;
    }
    fail(SDTS_E_NOCLOCK);
    return -1;
}

int get_lval_lo_fix(sdtscol_t *c, uint64_t *ts, void *buf, int32_t size)
{
    uint64_t n = sdts_col_icnt(c);
    if (n == 0) return 0;
    if (size < c->dsize) return short_buf();
    uint64_t idx = (n - 1) % cap_of(c);
    uint64_t t = rec_ts(c, idx);
    ring_load(buf, c->ring + idx * (uint64_t)c->rec_size + 8, c->dsize);
    if (check_held(c, n - 1) != 0) return -1;
    *ts = t;
    return c->dsize;
}

int get_lval_lo_var(sdtscol_t *c, uint64_t *ts, void *buf, int32_t size)
{
    uint64_t n = sdts_col_icnt(c);
    if (n == 0) return 0;
    uint64_t idx = (n - 1) % cap_of(c);
    eci_mutex_lock(c->lock);
    int32_t len;
    const uint8_t *v = lv_value(c, idx, &len);
    if (len > size) {
        eci_mutex_unlock(c->lock);
        return short_buf();
    }
    uint64_t t = rec_ts(c, idx);
    if (len > 0) memcpy(buf, v, (size_t)len);
    eci_mutex_unlock(c->lock);
    if (check_held(c, n - 1) != 0) return -1;
    *ts = t;
    return len;
}

/* ---- first and last times in memory ---- */

int get_setime_hi(sdtscol_t *c, uint64_t *st, uint64_t *et)
{
    uint64_t n = sdts_col_icnt(c);
    if (n == 0) return 0;
    if (c->rate == nullptr || !(c->rate->period > 0)) {
        fail(SDTS_E_NORATE_H);
        return -1;
    }
    uint64_t start = clock_start(c), cap = cap_of(c);
    *st = start + ufloor((double)(n > cap ? n - cap : 0) * c->rate->period);
    *et = start + ufloor((double)(n - 1) * c->rate->period);
    return check_clock(c, start, n) == 0 ? 1 : -1;
}

int get_setime_mi(sdtscol_t *c, uint64_t *st, uint64_t *et)
{
    const sdtsmmhdr_t *h = c->mm;
    if (h == nullptr || h->entries == nullptr || h->count <= 0) {
        fail(SDTS_E_NOCLOCK);
        return -1;
    }
    for (int k = 0; k < kSelectTries; k++) {
        uint64_t n = sdts_col_icnt(c);
        if (n == 0) return 0;
        bool any = false;
        int32_t used = sdts_mm_used(h);
        for (int32_t j = 0; j < used; j++) {
            const sdtsmment_t *p = sdts_mm_at(h, j);
            if (p == nullptr) {
                fail(SDTS_E_NOCLOCK);
                return -1;
            }
            sdtsmment_t e;
            sdts_mm_copy(p, &e);
            if (e.recorded == 0 || e.overwritten >= e.recorded) continue;
            if (!any) *st = e.start + ufloor((double)e.overwritten * e.period);
            *et = e.start + ufloor((double)(e.recorded - 1) * e.period);
            any = true;
        }
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (sdts_col_icnt(c) == n) return any ? 1 : 0;
    }
    return left_ring();
}

int get_setime_lo(sdtscol_t *c, uint64_t *st, uint64_t *et)
{
    uint64_t n = sdts_col_icnt(c), cap = cap_of(c);
    if (n == 0) return 0;
    uint64_t oldest = n > cap ? n - cap : 0;
    *st = rec_ts(c, oldest % cap);
    *et = rec_ts(c, (n - 1) % cap);
    return check_held(c, oldest) == 0 ? 1 : -1;
}

int sdts_get_col_setime(sdtscol_t *c, uint64_t *st, uint64_t *et)
{
    switch (c->kind) {
    case SDTS_CT_H: return get_setime_hi(c, st, et);
    case SDTS_CT_M: return get_setime_mi(c, st, et);
    default: return get_setime_lo(c, st, et);
    }
}

/* ---- memory blocks of a cursor ----
 *
 * The read position counts sample numbers: ascending, pos is the next
 * sample and stop one past the last of the range; descending, pos is one
 * past the next sample (newest first) and stop the lowest of the range.
 * Either way the samples left are those between the two. A descending
 * read also ends at the oldest sample the ring still holds: what lies
 * below it is read from storage.
 */

namespace {

/* Opens the memory part of [begin, end] at the first call. 1, 0 when
 * memory holds none of the range, -1 on error. */
int open_mem(sdtscol_t *c, int flags, uint64_t begin, uint64_t end, sdtsrdpos_t *rd)
{
    if (rd->mem_open != 0) return 1;
    bool desc = (flags & SDTS_CUR_DESC) != 0;
    rd->icnt = sdts_col_icnt(c);
    rd->mem_open = 1;
    rd->pos = rd->stop = 0;
    sdtsspos_t lo, hi;
    int r1 = sdts_search_spos(nullptr, c, 0, begin, rd->icnt, &lo);
    if (r1 <= 0) return r1;
    int r2 = sdts_search_spos(nullptr, c, SDTS_CUR_DESC, end, rd->icnt, &hi);
    if (r2 <= 0 || hi.no < lo.no) return r2 < 0 ? -1 : 0;
    rd->pos = desc ? hi.no + 1 : lo.no;
    rd->stop = desc ? lo.no : hi.no + 1;
    return 1;
}

/* The oldest sample number the ring holds now. */
uint64_t oldest_now(const sdtscol_t *c)
{
    uint64_t b = reach(c);
    return b > cap_of(c) ? b - cap_of(c) : 0;
}

uint64_t time_of(const sdtscol_t *c, uint64_t s)
{
    if (c->kind == SDTS_CT_H) return clock_start(c) + ufloor((double)s * c->rate->period);
    return rec_ts(c, s % cap_of(c));
}

/* Samples left, the next one, and the lowest a descending read may take. */
struct MemLeft {
    uint64_t left, next, floor;
};

MemLeft mem_left(const sdtscol_t *c, bool desc, const sdtsrdpos_t *rd)
{
    MemLeft m{0, 0, rd->stop};
    if (desc) {
        uint64_t o = oldest_now(c);
        if (o > m.floor) m.floor = o;
        m.next = rd->pos > 0 ? rd->pos - 1 : 0;
        m.left = rd->pos > m.floor ? rd->pos - m.floor : 0;
    } else {
        m.next = rd->pos;
        m.left = rd->stop > rd->pos ? rd->stop - rd->pos : 0;
    }
    return m;
}

/* The common start of a memory block: 0 with what is left in *m, or the
 * status to return (SDTS_BLK_MEMEND, -1). */
int start_block(sdtscol_t *c, int flags, uint64_t begin, uint64_t end, sdtsrdpos_t *rd, int32_t *count, MemLeft *m)
{
    *count = 0;
    int o = open_mem(c, flags, begin, end, rd);
    if (o <= 0) return o < 0 ? -1 : SDTS_BLK_MEMEND;
    *m = mem_left(c, (flags & SDTS_CUR_DESC) != 0, rd);
    if (m->left == 0) return SDTS_BLK_MEMEND;
    return m->next < oldest_now(c) ? left_ring() : 0;
}

uint64_t min3(uint64_t a, uint64_t b, uint64_t c)
{
    uint64_t m = a < b ? a : b;
    return m < c ? m : c;
}

} // namespace

int get_mdat_hi_lo(sdtscol_t *c, int flags, uint64_t begin, uint64_t end, sdtsrdpos_t *rd, int32_t room, void *buf,
                   int64_t size, int32_t *count, sdtsrdrate_t *rate)
{
    bool desc = (flags & SDTS_CUR_DESC) != 0;
    MemLeft m;
    int st = start_block(c, flags, begin, end, rd, count, &m);
    if (st != 0) return st;
    uint64_t start = c->kind == SDTS_CT_H ? clock_start(c) : 0;
    uint64_t k;
    rate->rate = c->kind == SDTS_CT_H ? c->rate->rate : 0;
    rate->ts = time_of(c, m.next);
    rate->start = start;
    rate->no = m.next;
    if (c->kind == SDTS_CT_LV) {
        // Records with their 10-byte header, as many as the buffer takes.
        uint8_t *out = (uint8_t *)buf;
        int64_t used = 0;
        uint64_t want = min3(m.left, (uint64_t)(room > 0 ? room : 0), ~0ull);
        for (k = 0; k < want; k++) {
            uint64_t s = desc ? m.next - k : m.next + k;
            int64_t w = copy_vdat_asc(c, (int32_t)(s % cap_of(c)), 1, out + used, size - used);
            if (w < 0) {
                if (k == 0) return -1;
                eci_error_clear_int();
                break;
            }
            used += w;
        }
    } else {
        int32_t rec = c->kind == SDTS_CT_H ? c->dsize : c->rec_size;
        k = min3(m.left, (uint64_t)(room > 0 ? room : 0), (uint64_t)(size > 0 ? size / rec : 0));
        if (k == 0) return room > 0 ? short_buf() : SDTS_BLK_MORE;
        int32_t idx = (int32_t)(m.next % cap_of(c));
        if (desc) copy_dat_des(c, rec, idx, (int64_t)k, buf);
        else copy_dat_asc(c, rec, idx, (int64_t)k, buf);
    }
    if (check_held(c, desc ? m.next - k + 1 : m.next) != 0) return -1;
    if (c->kind == SDTS_CT_H && check_clock(c, start, rd->icnt) != 0) return -1;
    *count = (int32_t)k;
    rd->last_ts = time_of(c, desc ? m.next - k + 1 : m.next + k - 1);
    if (desc) rd->pos -= k;
    else rd->pos += k;
    m = mem_left(c, desc, rd);
    if (m.left == 0) return SDTS_BLK_MEMEND;
    rd->ts = time_of(c, m.next);
    return SDTS_BLK_MORE;
}

int get_mdat_mi(sdtscol_t *c, int flags, uint64_t begin, uint64_t end, sdtsrdpos_t *rd, int32_t room, void *buf,
                int64_t size, int32_t *count, sdtsrdrate_t *rate)
{
    bool desc = (flags & SDTS_CUR_DESC) != 0;
    MemLeft m;
    int st = start_block(c, flags, begin, end, rd, count, &m);
    if (st != 0) return st;
    // A block stays inside one rate-history entry.
    sdtsmment_t e;
    if (mm_entry_of(c, m.next, &e) != 0) return -1;
    rd->mm_first = e.first_pos;
    uint64_t e_lo = e.first_pos - 1, e_hi = e_lo + e.recorded; // [e_lo, e_hi)
    uint64_t in_entry = desc ? m.next - e_lo + 1 : e_hi - m.next;
    int32_t vs = m_out_size(c);
    uint64_t k = min3(min3(m.left, in_entry, ~0ull), (uint64_t)(room > 0 ? room : 0),
                      (uint64_t)(size > 0 ? size / vs : 0));
    if (k == 0) return room > 0 ? short_buf() : SDTS_BLK_MORE;
    uint64_t first = desc ? m.next - k + 1 : m.next;
    uint64_t cap = cap_of(c);
    uint8_t *out = (uint8_t *)buf;
    if (get_mi_dat_asc(c, (int32_t)(first % cap), (int32_t)((first + k - 1) % cap), (int32_t)k, out, nullptr) != 0)
        return -1;
    if (desc) {
        // Newest first within the block.
        uint8_t tmp[64];
        for (uint64_t a = 0, b = k - 1; a < b; a++, b--) {
            for (int32_t off = 0; off < vs; off += (int32_t)sizeof tmp) {
                size_t n = (size_t)(vs - off) < sizeof tmp ? (size_t)(vs - off) : sizeof tmp;
                memcpy(tmp, out + a * vs + off, n);
                memcpy(out + a * vs + off, out + b * vs + off, n);
                memcpy(out + b * vs + off, tmp, n);
            }
        }
    }
    if (check_held(c, first) != 0) return -1;
    *count = (int32_t)k;
    rate->rate = e.rate;
    rate->ts = mm_time(e, m.next);
    rate->start = e.start;
    rate->no = m.next + 1 - e.first_pos;
    rd->last_ts = mm_time(e, desc ? first : first + k - 1);
    if (desc) rd->pos -= k;
    else rd->pos += k;
    MemLeft after = mem_left(c, desc, rd);
    if (after.left == 0) return SDTS_BLK_MEMEND;
    bool crossed = desc ? after.next < e_lo : after.next >= e_hi;
    if (!crossed) {
        rd->ts = mm_time(e, after.next);
        return SDTS_BLK_MORE;
    }
    sdtsmment_t nx;
    if (mm_entry_of(c, after.next, &nx) != 0) return -1;
    rd->mm_first = nx.first_pos;
    rd->ts = mm_time(nx, after.next);
    return eci_flt_cmp_double(nx.rate, e.rate) == 0 ? SDTS_BLK_NEWSEG : SDTS_BLK_NEWRATE;
}

/* ---- the public reads ---- */

int sdts_get_col_dat_int(sdtsdb_t *db, int32_t cid, uint64_t from, uint64_t to, void *buf, int32_t size,
                         uint64_t *first_ts)
{
    if (!sdts_db_check(db)) return -1;
    if (buf == nullptr || size <= 0) {
        fail(SDTS_E_BUFARG);
        return -1;
    }
    if (from == 0 || to == 0 || to < from) {
        fail(SDTS_E_TSRANGE);
        return -1;
    }
    sdtscol_t *c = active_col(db, cid);
    if (c == nullptr) return -1;
    switch (c->kind) {
    case SDTS_CT_H: return get_dat_hi(c, from, to, buf, size, first_ts);
    case SDTS_CT_M: return get_dat_mi(c, from, to, buf, size);
    case SDTS_CT_LF: return get_dat_lo_fix(c, from, to, buf, size);
    default: return get_dat_lo_var(c, from, to, buf, size);
    }
}

int sdts_get_col_dat(sdtsdb_t *db, int32_t cid, uint64_t from, uint64_t to, void *buf, int32_t size,
                     uint64_t *first_ts)
{
    enter();
    return leave(sdts_get_col_dat_int(db, cid, from, to, buf, size, first_ts), -1);
}

int sdts_get_col_lval_int(sdtsdb_t *db, int32_t cid, uint64_t *ts, void *buf, int32_t size)
{
    if (!sdts_db_check(db)) return -1;
    sdtscol_t *c = sdts_get_icol(db, cid);
    if (c == nullptr) return -1;
    if (ts == nullptr) {
        fail(SDTS_E_TSOUT);
        return -1;
    }
    if (buf == nullptr || size <= 0) {
        fail(SDTS_E_BUFARG);
        return -1;
    }
    if ((c = active_col(db, cid)) == nullptr) return -1;
    switch (c->kind) {
    case SDTS_CT_H: return get_lval_hi(c, ts, buf, size);
    case SDTS_CT_M: return get_lval_mi(c, ts, buf, size);
    case SDTS_CT_LF: return get_lval_lo_fix(c, ts, buf, size);
    default: return get_lval_lo_var(c, ts, buf, size);
    }
}

int sdts_get_col_lval(sdtsdb_t *db, int32_t cid, uint64_t *ts, void *buf, int32_t size)
{
    enter();
    return leave(sdts_get_col_lval_int(db, cid, ts, buf, size), -1);
}

int sdts_get_mem_st_et(sdtsdb_t *db, const int32_t *cids, int32_t count, uint64_t *st, uint64_t *et)
{
    if (!sdts_db_check(db)) return -1;
    if ((cids == nullptr && count > 0) || count < 0 || st == nullptr || et == nullptr) {
        fail(SDTS_E_RANGECNT);
        return -1;
    }
    int any = 0;
    for (int32_t i = 0; i < count; i++) {
        sdtscol_t *c = sdts_get_icol(db, cids[i]);
        if (c == nullptr) return -1;
        if ((c->state & SDTS_CS_ACTIVE) == 0 || c->ring == nullptr) continue;
        uint64_t s, e;
        int r = sdts_get_col_setime(c, &s, &e);
        if (r < 0) return -1;
        if (r == 0) continue;
        if (any == 0 || s < *st) *st = s;
        if (any == 0 || e > *et) *et = e;
        any = 1;
    }
    return any;
}

int64_t sdts_get_cnt_mem(sdtsdb_t *db, int32_t cid, uint64_t from, uint64_t to)
{
    if (!sdts_db_check(db)) return -1;
    sdtscol_t *c = active_col(db, cid);
    if (c == nullptr) return -1;
    sdtsmwalk_t w;
    int r = select_range(c, from, to, &w);
    return r < 0 ? -1 : r == 0 ? 0 : (int64_t)w.found;
}

} // extern "C"
