/*
 * sdts_ins.cpp - the insert path into the memory rings of columns.
 *
 * One thread inserts into a column at a time; readers of fixed-size rings
 * take no lock. The insert count is therefore published with a release
 * store after the sample's bytes are in the ring, and readers load it with
 * acquire (sdts_col_icnt): every sample number below the count they see is
 * complete. The value copies of L variable slots are replaced under the
 * column lock, which readers of those slots take too.
 *
 * Order of one insert (every kind):
 *
 *   validate --> order check (L) --> registration and room checks
 *   (tracked: a free slot, and no unwritten sample overwritten) -->
 *   [pre-step: drop? --> return] --> write ring --> publish count -->
 *   count into the history (M) and register --> post-step
 *
 * Nothing reaches the ring before every refusal that can be known in
 * advance has been made, so a refused sample never becomes visible. The
 * post-step comes last: it may fail the call (a worker queue full) after
 * the sample is stored, and a stored sample is then counted, registered
 * and read back like any other.
 *
 * A tracked column's slot ring (sdts_sync_int.h) is held around the
 * checks, the store and the registration, never around a window step:
 * the windows' callbacks may wait on their own locks, and the
 * synchronisation takes every column's slot ring in turn, so one slow
 * consumer would stall the synchronisation of all columns. With windows
 * the call checks its samples together first, then each sample is
 * checked again, stored and registered under the ring on its own, the
 * steps running between: the synchronisation may have closed a slot
 * meanwhile (a quiet column), and a sample it refuses then is refused
 * before it is stored, with the samples before it stored and registered.
 */
#include <math.h>
#include <stddef.h>
#include <string.h>

#include "eci_rtut.h"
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
using sdts::mfree;
using sdts::ring_st;
using sdts::ring_st64;
using sdts::ring_store;
using sdts::ring_store_value;

const int32_t kLvSlot = 24; /* {u64 ts, value copy, i32 length, zero} */

uint64_t ufloor(double x) { return x <= 0 ? 0 : eci_rt_ut_dbl_to_ui64(floor(x)); }

void publish(sdtscol_t *c, uint64_t n) { __atomic_store_n(&c->icnt, n, __ATOMIC_RELEASE); }

/* Announces the write of the record that will make the count n before its
 * slot is touched: the fence keeps the slot's stores after the
 * announcement (a compiler barrier only on x86). */
void begin_write(sdtscol_t *c, uint64_t n)
{
    __atomic_store_n(&c->wbegun, n, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

/* The ring index of sample number n; from the memo when it covers n, so
 * a steady stream of inserts divides once a ring lap at most. */
uint64_t ring_index(const sdtscol_t *c, uint64_t n)
{
    uint64_t s = (uint64_t)c->save_count;
    if ((uint64_t)c->ring_cap == s && n - c->ring_base < s) return n - c->ring_base;
    return n % s;
}

/* Publishes insert count n whose ring index is idx (n mod SAVE_COUNT).
 * The memo is written only when it changes, once a lap: a store on every
 * call would chain each insert to the one before through memory. */
void publish_at(sdtscol_t *c, uint64_t n, uint64_t idx)
{
    if (c->ring_base != n - idx) c->ring_base = n - idx;
    if (c->ring_cap != c->save_count) c->ring_cap = c->save_count;
    publish(c, n);
}

/* The ring index of sample number cnt, the memo made to cover it. */
inline uint64_t ring_slot(sdtscol_t *c, uint64_t cnt)
{
    uint64_t s = (uint64_t)c->save_count;
    uint64_t idx = cnt - c->ring_base;
    if (__builtin_expect((uint64_t)c->ring_cap != s || idx >= s, 0)) {
        idx = cnt % s;
        c->ring_base = cnt - idx;
        c->ring_cap = c->save_count;
    }
    return idx;
}

/* The memo after one sample, number cnt, went to ring index idx (from
 * ring_slot): it moves a lap on when the ring wraps. */
inline void ring_step(sdtscol_t *c, uint64_t cnt, uint64_t idx)
{
    if (__builtin_expect(idx + 1 == (uint64_t)c->save_count, 0)) c->ring_base = cnt + 1;
}

/* One value of d bytes into the ring, where lock-free readers may be
 * copying (sdts_ring.h): the common 8-byte value is one store. */
inline void copy_value(uint8_t *dst, const uint8_t *src, uint64_t d) { ring_store_value(dst, src, d); }

/* idx + k wrapped into a ring of s (k <= s). */
uint64_t ring_add(uint64_t idx, uint64_t k, uint64_t s) { return idx + k >= s ? idx + k - s : idx + k; }

/* A type conversion on input is the pre-step's work. */
bool converts(const sdtscol_t *c)
{
    return c->dt[1].origin != 0 && c->dt[2].type != 0 && c->dt[1].type != c->dt[2].type;
}

/* Windows or a conversion. The column record keeps its window count, so
 * the common column without either costs no call here. */
bool has_prestep(const sdtscol_t *c) { return __atomic_load_n(&c->win_count, __ATOMIC_ACQUIRE) > 0 || converts(c); }

bool registers(const sdtscol_t *c) { return sdts_col_registers(c) != 0; }

/* Holds a registering column's slot ring from the check before the store
 * to the registration after it, so that the synchronisation cannot take
 * the free slot the check counted on. Never held around a window step. */
struct SlotHold {
    sdtscol_t *c;
    SlotHold(sdtscol_t *col, bool reg) : c(reg ? col : nullptr)
    {
        if (c != nullptr) sdts_sycol_lock(c);
    }
    ~SlotHold()
    {
        if (c != nullptr) sdts_sycol_unlock(c);
    }
};

sdtsstg_t *staging(sdtscol_t *c)
{
    if (c->staging == nullptr) {
        void *p = eci_g_memdrv.mem_malloc(sizeof(sdtsstg_t) + c->stg_cap);
        if (p == nullptr) {
            fail(1);
            return nullptr;
        }
        sdtsstg_t *s = (sdtsstg_t *)p;
        s->len = 0;
        s->cap = c->stg_cap;
        s->val = (uint8_t *)p + sizeof(sdtsstg_t);
        s->ts = 0;
        c->staging = p;
    }
    return (sdtsstg_t *)c->staging;
}

/* Copies one fixed-size value into the ring; boolean elements become 0
 * or 1. */
void put_value(const sdtscol_t *c, uint8_t *dst, const uint8_t *src)
{
    if (c->dt[2].type != ECI_DT_BOOL) {
        ring_store(dst, src, c->dsize);
        return;
    }
    int32_t es = c->dt[2].esize > 0 ? c->dt[2].esize : 1;
    for (int32_t i = 0; i + es <= c->dsize; i += es) {
        uint8_t any = 0;
        for (int32_t k = 0; k < es; k++) any |= src[i + k];
        ring_st(dst + i, (uint8_t)(any != 0));
        for (int32_t k = 1; k < es; k++) ring_st(dst + i + k, (uint8_t)0);
    }
}

/* The timestamp of the newest held sample of an L column, whose next
 * sample goes to ring index idx. */
uint64_t newest_ts(const sdtscol_t *c, uint64_t idx)
{
    uint64_t prev = idx == 0 ? (uint64_t)c->save_count - 1 : idx - 1;
    uint64_t t;
    memcpy(&t, c->ring + prev * (uint64_t)c->rec_size, sizeof t);
    return t;
}

/* ---- H ---- */

int ins_dat_hi(sdtscol_t *c, uint64_t ts, const uint8_t *in, int32_t count)
{
    if (count < 1) {
        fail(SDTS_E_BADVAL);
        return -1;
    }
    sdtsrate_t *r = c->rate;
    if (r == nullptr || !(r->rate > 0)) {
        fail(SDTS_E_NOCLOCK);
        return -1;
    }
    bool reg = registers(c);
    uint64_t start = r->start == 0 || ts != 0 ? (ts != 0 ? ts : sdts_get_sys_ts()) : 0;
    {
        SlotHold hold(c, reg);
        if (reg && sdts_sycol_check_hi(c, count, start) != 0) return -1;
        if (reg && (start != 0 ? sdts_sycol_check_room_restart(c, (uint64_t)count)
                               : sdts_sycol_check_room(c, (uint64_t)count)) != 0)
            return -1;
        if (start != 0 && sdts_set_hism_ts(c, r, start, 1) != 0) return -1;
        if (!has_prestep(c)) {
            int32_t stored = ins_bulk_dat(c, in, count);
            return reg && sdts_sycol_set_hi(c, stored) != 0 ? -1 : stored;
        }
    }
    // The windows run without the slot ring held: each sample is checked,
    // stored and registered under it on its own.
    int32_t stored = 0;
    for (int32_t j = 0; j < count; j++) {
        if (c->icnt == 0) eci_rt_proc_clear(c);
        sdtsstg_t *s = staging(c);
        if (s == nullptr) return -1;
        s->ts = r->start + ufloor((double)c->icnt * r->period);
        memcpy(s->val, in + (size_t)j * c->in_size, c->in_size);
        s->len = c->in_size;
        int keep = eci_rt_proc_pre(c, s);
        if (keep < 0) return -1;
        if (keep == 0) continue; // the next sample takes this time
        {
            SlotHold hold(c, reg);
            if (reg && (sdts_sycol_check_hi(c, 1, 0) != 0 || sdts_sycol_check_room(c, 1) != 0)) return -1;
            ins_bulk_dat(c, s->val, 1);
            stored++;
            if (reg && sdts_sycol_set_hi(c, 1) != 0) return -1;
        }
        if (eci_rt_proc_post(c, s) < 0) return -1;
    }
    return stored;
}

/* ---- M ---- */

/* Where the samples of an M insert go in the history, worked out before
 * anything is stored and applied after the first sample is. */
struct MmPlan {
    enum { kContinue, kStart, kOpen } how;
    uint64_t start;   /* start of the entry the samples go to */
    uint64_t done;    /* samples that entry holds already */
    double period;
    double rate;
};

int mm_apply(sdtscol_t *c, const MmPlan &p, bool reg)
{
    if (p.how == MmPlan::kStart) {
        if (sdts_set_hism_ts(c, sdts_newest_mm(c->mm), p.start, reg ? 1 : 0) != 0) return -1;
    } else if (p.how == MmPlan::kOpen) {
        return sdts_set_mm_ts(c, c->mm, p.start, 1, p.rate);
    }
    return 0;
}

/* Stores n samples at the insert count: bit store, block or bytes. */
int mm_store(sdtscol_t *c, const uint8_t *in, int32_t n)
{
    if (c->blk == nullptr) return ins_bulk_dat(c, in, n);
    uint64_t cnt = c->icnt, next = cnt + (uint64_t)n, s = (uint64_t)c->save_count;
    uint64_t idx = ring_index(c, cnt);
    begin_write(c, next);
    // A sample that does not complete the block being filled only joins
    // its staging block; the block's position follows from the current
    // block without a division.
    const sdtsblk_t *b = c->blk;
    uint64_t k = idx - (uint64_t)b->cur * b->unit;
    if (n == 1 && k < (uint64_t)b->unit - 1u) {
        copy_value((uint8_t *)(b + 1) + k * c->dsize, in, c->dsize);
    } else if (ins_comp_dat(c, in, n) < 0) {
        return -1;
    }
    publish_at(c, next, (uint64_t)n < s ? ring_add(idx, (uint64_t)n, s) : next % s);
    return n;
}

int ins_dat_mi(sdtscol_t *c, uint64_t ts, const uint8_t *in, int32_t count)
{
    if (count < 1) {
        fail(SDTS_E_BADVAL);
        return -1;
    }
    if (c->mm == nullptr || c->mm->entries == nullptr) {
        fail(SDTS_E_NOCLOCK);
        return -1;
    }
    if (c->mm->used == 0) {
        fail(SDTS_E_NORATE);
        return -1;
    }
    const sdtsmment_t *e = sdts_newest_mm(c->mm);
    if (e == nullptr || !(e->period > 0)) {
        fail(SDTS_E_NOCLOCK);
        return -1;
    }
    MmPlan p = {MmPlan::kContinue, e->start, e->recorded, e->period, e->rate};
    if (e->start != 0 && ts != 0) {
        uint64_t expected = e->start + ufloor((double)e->recorded * e->period);
        // A time before the next expected one would put samples out of order.
        if (ts != 0 && ts < expected) {
            fail(SDTS_E_TSORDER);
            return -1;
        }
        if (ts > expected) {
            // The stream paused: a new entry at the same rate from ts.
            p.how = MmPlan::kOpen;
            p.start = ts;
            p.done = 0;
        }
    } else if (e->start == 0) {
        p.how = MmPlan::kStart;
        p.start = ts != 0 ? ts : sdts_get_sys_ts();
    }
    bool reg = registers(c);
    {
        SlotHold hold(c, reg);
        if (reg) {
            uint64_t t_first = p.start + ufloor((double)p.done * p.period);
            uint64_t t_last =
                count == 1 ? t_first : p.start + ufloor((double)(p.done + (uint64_t)count - 1) * p.period);
            if (sdts_sycol_check_mi(c, t_first, t_last, p.how == MmPlan::kOpen) != 0) return -1;
            if (sdts_sycol_check_room(c, (uint64_t)count) != 0) return -1;
        }
        // The samples are stored first and then counted into the history, so
        // a refused store leaves the history as it was, and the history and
        // the synchronisation see exactly the samples the ring holds.
        if (!has_prestep(c)) {
            uint64_t n = c->icnt;
            int32_t f = (int32_t)ring_index(c, n);
            if (mm_store(c, in, count) < 0) return -1;
            if (mm_apply(c, p, reg) != 0) return -1;
            return sdts_entry_mm(c, f, count) < 0 ? -1 : count;
        }
    }
    // The windows run without the slot ring held, as for H.
    if (p.how != MmPlan::kContinue) eci_rt_proc_clear(c);
    bool applied = false;
    uint64_t kept = 0;
    for (int32_t j = 0; j < count; j++) {
        sdtsstg_t *s = staging(c);
        if (s == nullptr) return -1;
        s->ts = p.start + ufloor((double)(p.done + kept) * p.period);
        memcpy(s->val, in + (size_t)j * c->in_size, c->in_size);
        s->len = c->in_size;
        int keep = eci_rt_proc_pre(c, s);
        if (keep < 0) return -1;
        if (keep == 0) continue; // the next sample takes this time
        {
            SlotHold hold(c, reg);
            if (reg && (sdts_sycol_check_mi(c, s->ts, s->ts, !applied && p.how == MmPlan::kOpen) != 0 ||
                        sdts_sycol_check_room(c, 1) != 0))
                return -1;
            int32_t f = (int32_t)ring_index(c, c->icnt);
            if (mm_store(c, s->val, 1) < 0) return -1;
            if (!applied && mm_apply(c, p, reg) != 0) return -1;
            applied = true;
            kept++;
            // Counted (and registered) before the windows run: a window that
            // refuses the sample afterwards (a full worker queue) fails the
            // call, but the sample is stored and must read back at its time.
            if (sdts_entry_mm(c, f, 1) < 0) return -1;
        }
        if (eci_rt_proc_post(c, s) < 0) return -1;
    }
    return count;
}

/* ---- L ---- */

/* The checks of a registering L column before a value at ts is stored,
 * with its slot ring held: 0, or -1 with the refusal recorded. */
int check_lo(sdtscol_t *c, uint64_t ts)
{
    return sdts_sycol_check_lo(c, ts) != 0 || sdts_sycol_check_room(c, 1) != 0 ? -1 : 0;
}

int ins_dat_lf(sdtscol_t *c, uint64_t ts, const uint8_t *in, bool reg, uint64_t idx)
{
    uint64_t n = c->icnt;
    uint8_t *rec = c->ring + idx * (uint64_t)c->rec_size;
    const uint8_t *val = in;
    sdtsstg_t *s = nullptr;
    if (has_prestep(c)) {
        // Refused before the windows see the value; checked again below,
        // as the synchronisation may close a slot while the windows run.
        {
            SlotHold hold(c, reg);
            if (reg && check_lo(c, ts) != 0) return -1;
        }
        if (n == 0) eci_rt_proc_clear(c);
        if ((s = staging(c)) == nullptr) return -1;
        s->ts = ts;
        memcpy(s->val, in, c->in_size);
        s->len = c->in_size;
        int keep = eci_rt_proc_pre(c, s);
        if (keep <= 0) return keep;
        val = s->val;
    }
    {
        SlotHold hold(c, reg);
        if (reg && check_lo(c, ts) != 0) return -1;
        // Time and value of a kept sample go in together.
        begin_write(c, n + 1);
        ring_st64(rec, ts);
        put_value(c, rec + 8, val);
        publish_at(c, n + 1, ring_add(idx, 1, (uint64_t)c->save_count));
        // Registered before the windows run, which may still fail the call
        // with the sample stored: a stored sample reaches the data files.
        if (reg && sdts_sycol_set_lo(c, ts) != 0) return -1;
    }
    if (s != nullptr && eci_rt_proc_post(c, s) < 0) return -1;
    return 1;
}

int ins_dat_lv(sdtscol_t *c, uint64_t ts, const uint8_t *in, int32_t len, bool reg, uint64_t idx)
{
    uint64_t n = c->icnt;
    uint8_t *slot = c->ring + idx * (uint64_t)kLvSlot;
    {
        SlotHold hold(c, reg);
        if (reg && check_lo(c, ts) != 0) return -1;
        // The new copy is made before the slot is touched, so a failed
        // allocation leaves the slot as it was.
        uint8_t *copy = (uint8_t *)eci_g_memdrv.mem_malloc((uint64_t)len);
        if (copy == nullptr) {
            fail(1);
            return -1;
        }
        memcpy(copy, in, (size_t)len);
        void *old;
        begin_write(c, n + 1);
        eci_mutex_lock(c->lock);
        memcpy(&old, slot + 8, sizeof old);
        // The time is read without the lock (time search, cursor walks).
        ring_st64(slot, ts);
        memcpy(slot + 8, &copy, sizeof copy);
        memcpy(slot + 16, &len, sizeof len);
        eci_mutex_unlock(c->lock);
        mfree(old);
        publish_at(c, n + 1, ring_add(idx, 1, (uint64_t)c->save_count));
        if (reg && sdts_sycol_set_lo(c, ts) != 0) return -1;
    }
    if (eci_rt_proc_lv_notify(c)) {
        sdtsstg_t s = {len, 0, const_cast<uint8_t *>(in), ts};
        if (eci_rt_proc_post(c, &s) < 0) return -1;
    }
    return 1;
}

int ins_dat_lo(sdtscol_t *c, uint64_t ts, const uint8_t *in, int32_t len)
{
    if (ts == 0) ts = sdts_get_sys_ts();
    if (c->kind == SDTS_CT_LV && (len < 1 || len > c->lv_max)) {
        fail(SDTS_E_LVLEN);
        return -1;
    }
    // Times of an L column never go back; equal times are allowed.
    uint64_t n = c->icnt;
    uint64_t idx = ring_index(c, n);
    if (n > 0 && ts < newest_ts(c, idx)) {
        fail(SDTS_E_TSORDER);
        return -1;
    }
    bool reg = registers(c);
    return c->kind == SDTS_CT_LV ? ins_dat_lv(c, ts, in, len, reg, idx) : ins_dat_lf(c, ts, in, reg, idx);
}

/* ---- one sample into a plain column ---- */

/* The column of a call that every check of sdts_insert_int passes, or
 * null: the general path then makes (and reports) the checks. */
inline sdtscol_t *valid_col(sdtsdb_t *db, int32_t cid, const void *val)
{
    if (db == nullptr || db->magic != SDTS_DB_MAGIC || val == nullptr) return nullptr;
    sdtscol_t *c = sdts_col_at(db, cid);
    if (c == nullptr || (c->state & SDTS_CS_ACTIVE) == 0 || c->ring == nullptr) return nullptr;
    return c;
}

/* Stores one sample of a column without a pre-step when it needs nothing
 * beyond its ring, its history's newest entry and its open slot: an H
 * sample on a running clock, an M sample continuing its rate entry (into
 * the staging block of a compressed column unless it completes it), an
 * L fixed value in time order. 1 when stored; -1 when the registration
 * check refused it (recorded, nothing stored: the refusal the general
 * path would make at the same point); 0 when the general path must take
 * the call (a time to act on, a clock to start, a refusal to report, a
 * bit or block store, a history entry to open), nothing stored. An L
 * time of 0 is replaced by the clock reading here, once, and handed on. */
template <bool reg> inline int ins_one(sdtscol_t *c, uint64_t &ts, const uint8_t *in, int32_t n)
{
    uint64_t cnt = c->icnt, s = (uint64_t)c->save_count;
    uint64_t idx = ring_index(c, cnt);
    uint64_t next = idx + 1 == s ? 0 : idx + 1;
    switch (c->kind) {
    case SDTS_CT_H: {
        const sdtsrate_t *r = c->rate;
        if (n != 1 || ts != 0 || r == nullptr || !(r->rate > 0) || r->start == 0) return 0;
        SlotHold hold(c, reg);
        if constexpr (reg)
            if (sdts_sycol_check_hi(c, 1, 0) != 0 || sdts_sycol_check_room(c, 1) != 0) return -1;
        begin_write(c, cnt + 1);
        copy_value(c->ring + idx * c->dsize, in, c->dsize);
        publish_at(c, cnt + 1, next);
        if constexpr (reg)
            if (sdts_sycol_set_hi(c, 1) != 0) return -1;
        return 1;
    }
    case SDTS_CT_M: {
        const sdtsmmhdr_t *h = c->mm;
        if (n != 1 || ts != 0 || c->dt[2].type == ECI_DT_BOOL) return 0;
        if (h == nullptr || h->entries == nullptr || h->used == 0) return 0;
        const sdtsmment_t *e = sdts_newest_mm(h);
        if (e == nullptr || !(e->period > 0) || e->start == 0 || e->recorded == 0) return 0;
        uint8_t *dst = c->ring + idx * c->dsize;
        if (const sdtsblk_t *b = c->blk) {
            uint64_t k = idx - (uint64_t)b->cur * b->unit;
            if (k >= (uint64_t)b->unit - 1u) return 0; // completes the block
            dst = (uint8_t *)(b + 1) + k * c->dsize;
        }
        SlotHold hold(c, reg);
        if constexpr (reg) {
            uint64_t t = e->start + ufloor((double)e->recorded * e->period);
            if (sdts_sycol_check_mi(c, t, t, 0) != 0 || sdts_sycol_check_room(c, 1) != 0) return -1;
        }
        begin_write(c, cnt + 1);
        copy_value(dst, in, c->dsize);
        publish_at(c, cnt + 1, next);
        // Counted into the newest entry, which exists; registered there.
        return sdts_entry_mm(c, (int32_t)idx, 1) < 0 ? -1 : 1;
    }
    case SDTS_CT_LF: {
        if (c->dt[2].type == ECI_DT_BOOL) return 0;
        if (ts == 0) ts = sdts_get_sys_ts();
        if (cnt > 0 && ts < newest_ts(c, idx)) return 0;
        SlotHold hold(c, reg);
        if constexpr (reg)
            if (sdts_sycol_check_lo(c, ts) != 0 || sdts_sycol_check_room(c, 1) != 0) return -1;
        uint8_t *rec = c->ring + idx * (uint64_t)c->rec_size;
        begin_write(c, cnt + 1);
        ring_st64(rec, ts);
        copy_value(rec + 8, in, c->dsize);
        publish_at(c, cnt + 1, next);
        if constexpr (reg)
            if (sdts_sycol_set_lo(c, ts) != 0) return -1;
        return 1;
    }
    default: return 0;
    }
}

/* The general path of a call: every check made and reported. */
__attribute__((noinline)) int ins_general(sdtsdb_t *db, int32_t cid, uint64_t ts, const void *val, int32_t n)
{
    int r = sdts_insert_int(db, cid, ts, val, n);
    return r < 0 ? leave(-1, -1) : r;
}

/* One sample of a column without a pre-step that the inline path leaves
 * (M, a registering column, an L time of 0); kept out of line, as the
 * slot lock and the history calls need a frame that the H and L fixed
 * path does without. */
__attribute__((noinline)) int ins_one_out(sdtscol_t *c, sdtsdb_t *db, int32_t cid, uint64_t ts, const void *val,
                                          int32_t n)
{
    const uint8_t *in = (const uint8_t *)val;
    int r = (c->sflags & SDTS_CF_WRITE) != 0 && registers(c) ? ins_one<true>(c, ts, in, n)
                                                               : ins_one<false>(c, ts, in, n);
    if (r > 0) return r;
    if (r < 0) return leave(-1, -1);
    return ins_general(db, cid, ts, val, n);
}

/* The call after the entry clear: an 8-byte sample of an H column on a
 * running clock or of an L fixed column in time order, neither
 * registered, is stored here (the same bytes, count and memo as ins_one);
 * everything else goes on by a tail call, so the common case saves no
 * registers and makes no call. */
__attribute__((always_inline)) inline int ins_body(sdtsdb_t *db, int32_t cid, uint64_t ts, const void *val, int32_t n)
{
    sdtscol_t *c = valid_col(db, cid, val);
    if (c == nullptr || has_prestep(c)) return ins_general(db, cid, ts, val, n);
    if ((c->sflags & SDTS_CF_WRITE) == 0 && c->dsize == 8) {
        // The record is the 8-byte value (H) or the time and the value
        // (L fixed, 16 bytes).
        if (c->kind == SDTS_CT_H) {
            const sdtsrate_t *r = c->rate;
            if (n != 1 || ts != 0 || r == nullptr || !(r->rate > 0) || r->start == 0)
                return ins_general(db, cid, ts, val, n);
            uint64_t cnt = c->icnt;
            uint64_t idx = ring_slot(c, cnt);
            begin_write(c, cnt + 1);
            sdts::ring_put8(c->ring + idx * 8, val);
            ring_step(c, cnt, idx);
            publish(c, cnt + 1);
            return 1;
        }
        if (c->kind == SDTS_CT_LF && ts != 0) {
            uint64_t cnt = c->icnt;
            uint64_t idx = ring_slot(c, cnt);
            uint8_t *rec = c->ring + idx * 16;
            if (c->dt[2].type == ECI_DT_BOOL) return ins_general(db, cid, ts, val, n);
            if (cnt > 0) {
                // Times never go back: the newest held record is the one before.
                const uint8_t *prev = idx > 0 ? rec - 16 : c->ring + ((uint64_t)c->save_count - 1) * 16;
                uint64_t t;
                memcpy(&t, prev, sizeof t);
                if (ts < t) return ins_general(db, cid, ts, val, n);
            }
            begin_write(c, cnt + 1);
            sdts::ring_put8(rec, &ts);
            sdts::ring_put8(rec + 8, val);
            ring_step(c, cnt, idx);
            publish(c, cnt + 1);
            return 1;
        }
    }
    return ins_one_out(c, db, cid, ts, val, n);
}

/* A call that finds the thread's error record to clear. */
__attribute__((noinline)) int ins_cleared(sdtsdb_t *db, int32_t cid, uint64_t ts, const void *val, int32_t n)
{
    eci_error_save_clear_int();
    return ins_body(db, cid, ts, val, n);
}

} // namespace

extern "C" {

int sdts_set_hism_ts(sdtscol_t *c, void *rec, uint64_t ts, int flag)
{
    static_assert(offsetof(sdtsrate_t, start) == offsetof(sdtsmment_t, start), "both clocks keep their start alike");
    if (ts == 0) ts = sdts_get_sys_ts();
    if (flag != 0 && registers(c) && sdts_sycol_restart_hi(c, ts) != 0) return -1;
    if (c->kind != SDTS_CT_H) {
        ring_st(&static_cast<sdtsmment_t *>(rec)->start, ts);
        return 0;
    }
    // The ring restarts: readers see an empty ring before the new clock
    // (and no write of the old ring still announced).
    publish(c, 0);
    __atomic_store_n(&c->wbegun, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&static_cast<sdtsrate_t *>(rec)->start, ts, __ATOMIC_RELEASE);
    return 0;
}

int sdts_col_registers(const sdtscol_t *c)
{
    const sdtssync_t *s = c->db->sync;
    return (c->sflags & SDTS_CF_WRITE) != 0 && s != nullptr && s->period[c->kidx] > 0 && c->sync_slots != nullptr;
}

int ins_bulk_dat(sdtscol_t *c, const void *src, int32_t count)
{
    if (count <= 0) return count;
    const uint8_t *in = (const uint8_t *)src;
    uint64_t n = c->icnt;
    uint64_t s = (uint64_t)c->save_count;
    uint64_t d = c->dsize;
    // Of more samples than the ring holds only the last ring-full survives.
    uint64_t skip = (uint64_t)count > s ? (uint64_t)count - s : 0;
    uint64_t left = (uint64_t)count - skip;
    uint64_t idx = ring_index(c, n + skip);
    in += skip * d;
    begin_write(c, n + (uint64_t)count);
    if (c->kind == SDTS_CT_M && c->dt[2].type == ECI_DT_BOOL) {
        int w = c->dt[2].ecount > 0 ? c->dt[2].ecount : 1;
        for (uint64_t k = 0; k < left; k++) {
            sdts::ring_store_bits(c->ring, in + k * d, (int64_t)((idx + k) % s), 1, w);
        }
    } else if (left == 1) {
        copy_value(c->ring + idx * d, in, d);
    } else {
        uint64_t first = left < s - idx ? left : s - idx;
        ring_store(c->ring + idx * d, in, first * d);
        if (left > first) ring_store(c->ring, in + first * d, (left - first) * d);
    }
    publish_at(c, n + (uint64_t)count, ring_add(idx, left, s));
    return count;
}

int sdts_insert_int(sdtsdb_t *db, int32_t cid, uint64_t ts, const void *val, int32_t n)
{
    if (db == nullptr || db->magic != SDTS_DB_MAGIC) {
        fail(SDTS_E_HANDLE);
        return -1;
    }
    if (val == nullptr) {
        fail(SDTS_E_BADVAL);
        return -1;
    }
    // Column numbers run from 1 to the highest in use.
    sdtscol_t *c = sdts_col_at(db, cid);
    if (c == nullptr) {
        fail(SDTS_E_COLNUM);
        return -1;
    }
    if ((c->state & SDTS_CS_ACTIVE) == 0 || c->ring == nullptr) {
        fail(SDTS_E_INACTIVE);
        return -1;
    }
    const uint8_t *in = (const uint8_t *)val;
    switch (c->kind) {
    case SDTS_CT_H: return ins_dat_hi(c, ts, in, n);
    case SDTS_CT_M: return ins_dat_mi(c, ts, in, n);
    default: return ins_dat_lo(c, ts, in, n);
    }
}

int sdts_insert(sdtsdb_t *db, int32_t cid, uint64_t ts, const void *val, int32_t n)
{
    // enter(), with the rare clear out of line.
    if (__builtin_expect(eci_error_save_clear_due(), 0) && eci_g_envtbl[ECIENV_ERROR_CLEAR_SELF].value.num == 0)
        return ins_cleared(db, cid, ts, val, n);
    return ins_body(db, cid, ts, val, n);
}

uint64_t sdts_cnvt_mem2abs_pos(uint64_t icnt, int32_t s, int32_t m)
{
    uint64_t cap = (uint64_t)s;
    uint64_t h = icnt > cap ? icnt % cap : 0;
    uint64_t d = ((uint64_t)m + cap - h) % cap;
    return d + (icnt > cap ? icnt - cap : 0);
}

int64_t sdts_cnvt_abs2mem_pos(uint64_t icnt, int32_t s, uint64_t n)
{
    uint64_t cap = (uint64_t)s;
    if (icnt <= cap) return (int64_t)(n >= cap ? n - cap : n);
    if (n < icnt - cap) return -1;
    return (int64_t)((n - (icnt - cap) + icnt % cap) % cap);
}

int sdts_set_pstr(const char *text, char *buf, int32_t size)
{
    size_t len = text != nullptr ? strlen(text) : 0;
    if (text == nullptr || buf == nullptr || size < 0 || len >= (size_t)size) {
        fail(SDTS_E_PARBUF);
        return -1;
    }
    memcpy(buf, text, len + 1);
    return (int)len;
}

} // extern "C"
