/*
 * xorbased.cpp - XOR coding of consecutive doubles (layout in xorbased.h).
 */
#include "xorbased.h"

#include <endian.h>
#include <string.h>

#include "eci_bit.h"
#include "eci_dcomp.h"
#include "eci_error.h"
#include "eci_mem.h"
#include "eci_rtut.h"
#include "eci_thread.h"
#include "sdts_col_int.h"
#include "sdts_db.h"
#include "sdts_ins_int.h"
#include "sdts_ring.h"

namespace {

/* Appends bits to a cleared byte buffer, least significant bit first;
 * sticky: once a write would pass the end, every later one is dropped. */
struct BitWriter {
    // Must be zero from pos onward: both write paths OR bits in, so a stale 1 bit would survive
    // into the stream.
    uint8_t *buf;
    uint64_t cap_bits;
    // Stays at or below cap_bits, which keeps the subtraction cap_bits - pos in put from wrapping
    // around.
    uint64_t pos = 0;
    bool full = false;

    /* ORs bits into the 8 bytes at byte offset off (little-endian). */
    void or_word(uint64_t off, uint64_t bits)
    {
        uint64_t w;
        memcpy(&w, buf + off, 8);
        // The conversion keeps bit k in byte k / 8 on big-endian hosts too, so words and single
        // bytes written by put form the same stream.
        w |= htole64(bits);
        memcpy(buf + off, &w, 8);
    }

    void put(uint64_t v, unsigned n)
    {
        // A field that does not fit is dropped whole and pos stays put; the caller learns of it
        // from full, not from a return value.
        if (full || n > cap_bits - pos) {
            full = true;
            return;
        }
        // Whole 64-bit words while the buffer holds both words the bits
        // may touch; byte by byte near its end.
        uint64_t off = (pos >> 6) * 8;
        if (off + 16 <= cap_bits / 8) {
            unsigned bit = (unsigned)(pos & 63);
            // Bits above n would otherwise be ORed into the place of the next field. A shift by 64
            // is undefined, hence the separate case for a full word.
            v = n >= 64 ? v : v & ((uint64_t{1} << n) - 1);
            or_word(off, v << bit);
            // The sum exceeds 64 only when bit is at least 1, so the right shift stays below 64.
            // With bit = 60 and n = 10, four bits go into this word and the upper six into the
            // next.
            if (bit + n > 64) or_word(off + 8, v >> (64 - bit));
            pos += n;
            return;
        }
        for (unsigned done = 0; done < n;) {
            unsigned bit = (unsigned)(pos & 7);
            unsigned take = 8 - bit;
            if (take > n - done) take = n - done;
            // Takes the next bits of v from the low end. At pos = 6 with n = 5, the first round
            // puts 2 bits at the top of one byte and the second puts 3 bits at the bottom of the
            // next.
            uint8_t part = (uint8_t)((v >> done) & ((1u << take) - 1));
            buf[pos >> 3] |= (uint8_t)(part << bit);
            pos += take;
            done += take;
        }
    }
};

/* Reads bits back in the same order; sticky: a read past the end fails
 * it and every later one. */
struct BitReader {
    const uint8_t *buf;
    uint64_t cap_bits;
    uint64_t pos = 0;
    bool short_ = false;

    uint64_t get(unsigned n)
    {
        // Callers may read several fields and test short_ once afterwards, because each failed
        // read yields 0 and leaves pos unchanged.
        if (short_ || n > cap_bits - pos) {
            short_ = true;
            return 0;
        }
        uint64_t v = 0;
        for (unsigned done = 0; done < n;) {
            unsigned bit = (unsigned)(pos & 7);
            unsigned take = 8 - bit;
            if (take > n - done) take = n - done;
            uint64_t part = (uint64_t)(buf[pos >> 3] >> bit) & ((1u << take) - 1);
            // Earlier bytes supply the lower bits, mirroring the order in which put consumed them.
            v |= part << done;
            pos += take;
            done += take;
        }
        return v;
    }
};

// Works on the representation, not the value: 0.0 and -0.0 differ here, and a NaN equals itself
// when its bits match. The coder depends on this to keep each bit pattern.
inline uint64_t bits_of(double d)
{
    uint64_t u;
    memcpy(&u, &d, 8);
    return u;
}

inline double double_of(uint64_t u)
{
    double d;
    memcpy(&d, &u, 8);
    return d;
}

/* The low n bits (n in 1..64). */
inline uint64_t low_bits(uint64_t v, unsigned n) { return n >= 64 ? v : v & ((uint64_t{1} << n) - 1); }

// Returns -1 so that decoders can record the error and leave in one statement; callers returning
// int cast it.
int64_t damaged()
{
    eci_error_set(nullptr, 0, SDTS_E_XORDATA, 0, "coded samples end early or are damaged", nullptr, 0);
    return -1;
}

} // namespace

int64_t eci_xor_enc_dbl(const double *values, int32_t count, void *out, size_t out_bytes)
{
    // BitWriter needs cleared memory. The whole buffer is cleared, even when count is 0, so bytes
    // behind the stream end up zero as well.
    if (out_bytes > 0) memset(out, 0, out_bytes);
    if (count <= 0) return 0;
    BitWriter w{(uint8_t *)out, (uint64_t)out_bytes * 8};
    uint64_t prev = bits_of(values[0]);
    w.put(prev, 64);
    // The first change is measured against a full 64-bit window. Reuse then costs 64 bits, so a
    // new window is opened when the meaningful width is 53 or less.
    unsigned l0 = 0, t0 = 0;
    for (int32_t i = 1; i < count && !w.full; i++) {
        uint64_t v = bits_of(values[i]);
        uint64_t x = v ^ prev;
        prev = v;
        if (x == 0) {
            w.put(0, 1);
            continue;
        }
        // The count of leading zeros is undefined for 0, which the repeat case above has already
        // taken out.
        unsigned lead = (unsigned)__builtin_clzll(x);
        // The field has 5 bits. Capping only widens the window: x = 1 has 63 leading zeros, is
        // treated as having 31, and is coded in 33 bits.
        if (lead > 31) lead = 31;
        unsigned trail = (unsigned)__builtin_ctzll(x);
        // Lies in 1..64 because x has at least one set bit, so width - 1 fits the 6-bit field.
        unsigned width = 64 - lead - trail;
        unsigned cur = 64 - l0 - t0;
        // The 11 is the cost of the 5-bit and 6-bit window fields. After a window of 31/0, x = 2
        // has width 32 and cur is 33; 33 < 43, so the window is reused. On equal cost a new window
        // is opened.
        if (lead >= l0 && trail >= t0 && cur < width + 11) {
            w.put(0x3, 2); // 1, then 1: window reused
            w.put(x >> t0, cur);
        } else {
            w.put(0x1, 2); // 1, then 0: new window
            w.put(lead, 5);
            w.put(width - 1, 6);
            w.put(x >> trail, width);
            // The decoder updates its window at the same point. Changing l0 or t0 anywhere else
            // would make the two disagree on the length of the next reused field.
            l0 = lead;
            t0 = trail;
        }
    }
    return w.full ? -1 : (int64_t)w.pos;
}

int64_t eci_xor_dec_dbl(const void *coded, size_t coded_bytes, double *out, int32_t count)
{
    if (count <= 0) return 0;
    BitReader r{(const uint8_t *)coded, (uint64_t)coded_bytes * 8};
    uint64_t prev = r.get(64);
    if (r.short_) return damaged();
    out[0] = double_of(prev);
    unsigned l0 = 0, t0 = 0;
    for (int32_t i = 1; i < count; i++) {
        // A read past the end returns 0 and so looks like a repeat; the check of short_ below
        // catches it before out[i] is written.
        if (r.get(1) != 0) {
            if (r.get(1) == 0) {
                unsigned lead = (unsigned)r.get(5);
                unsigned width = (unsigned)r.get(6) + 1;
                // Must come before t0 is computed, since the unsigned subtraction would wrap. Lead
                // 31 with width 64 gives 95 and is refused; width is at least 1, so an accepted t0
                // is at most 63.
                if (lead + width > 64) return damaged();
                l0 = lead;
                t0 = 64 - lead - width;
            }
            uint64_t x = r.get(64 - l0 - t0);
            // A window that holds no set bit codes a repeat as a change,
            // which the coder never writes: the stream is not ours.
            if (low_bits(x, 64 - l0 - t0) == 0 && !r.short_) return damaged();
            prev ^= x << t0;
        }
        if (r.short_) return damaged();
        out[i] = double_of(prev);
    }
    return (int64_t)r.pos;
}

/* ---- Compressed M rings ---- */

namespace {

void *alloc(uint64_t n)
{
    // Asking for at least one byte leaves a null result with one meaning, failure, even for an
    // empty request.
    void *p = eci_g_memdrv.mem_malloc(n == 0 ? 1 : n);
    if (p == nullptr) eci_error_set(nullptr, 0, 1, 0, nullptr, nullptr, 0);
    return p;
}

void release(void *p)
{
    // Accepting null lets callers release optional buffers, such as a cache that was not created,
    // without a test of their own.
    if (p != nullptr) eci_g_memdrv.mem_free(p);
}

uint8_t *staging_of(sdtsblk_t *d) { return (uint8_t *)(d + 1); }

// For a compressed column the ring memory is an array of block records, not of samples.
sdtsblkent_t *entry_of(sdtscol_t *c, uint32_t b) { return (sdtsblkent_t *)c->ring + b; }

bool is_double(const sdtscol_t *c) { return c->dt[2].type == ECI_DT_DOUBLE; }

/* Codes the full staging block into a new entry. */
int code_block(sdtscol_t *c, sdtsblkent_t *out)
{
    sdtsblk_t *d = c->blk;
    const uint8_t *raw = staging_of(d);
    uint32_t raw_bytes = (uint32_t)d->unit * c->dsize;
    uint8_t *coded = nullptr;
    int64_t len = -1;
    if (is_double(c)) {
        // Values that keep opening wide windows can cost up to 77 bits each and outgrow this room.
        // The coder then returns -1, len stays negative, and the block is stored raw.
        uint64_t cap = (uint64_t)d->elems * 8 + 64;
        if ((coded = (uint8_t *)alloc(cap)) == nullptr) return -1;
        int64_t bits = eci_xor_enc_dbl((const double *)raw, d->elems, coded, cap);
        if (bits >= 0) len = (bits + 7) / 8;
    } else {
        int cap = eci_dcomp_simple_getmaxsize((int)raw_bytes);
        if (cap < 0) return -1;
        if ((coded = (uint8_t *)alloc((uint64_t)cap)) == nullptr) return -1;
        if ((len = eci_dcomp_simple_compress(raw, (int)raw_bytes, coded, cap)) < 0) {
            release(coded);
            return -1;
        }
    }
    // A coded form as long as the raw one counts as no gain and is dropped, so decoding is paid
    // for only when it saves space.
    if (len >= 0 && len < raw_bytes) {
        // Keep only the coded bytes, not the coder's room.
        uint8_t *kept = (uint8_t *)alloc((uint64_t)len);
        if (kept == nullptr) {
            release(coded);
            return -1;
        }
        memcpy(kept, coded, (size_t)len);
        release(coded);
        *out = sdtsblkent_t{kept, (uint32_t)len, 1, 0};
        return 0;
    }
    release(coded);
    uint8_t *copy = (uint8_t *)alloc(raw_bytes);
    if (copy == nullptr) return -1;
    memcpy(copy, raw, raw_bytes);
    *out = sdtsblkent_t{copy, raw_bytes, 0, 0};
    return 0;
}

/* Fills the cache with block b, under the column lock. */
int load_block(sdtscol_t *c, sdtsdcache_t *k, uint32_t b)
{
    sdtsblk_t *d = c->blk;
    uint8_t *dst = (uint8_t *)(k + 1);
    int32_t raw_bytes = (int32_t)((uint32_t)d->unit * c->dsize);
    int r = 0;
    // Held through the decoding, because ins_comp_dat frees a replaced block right after its swap;
    // the lock also keeps d->cur and the record consistent with each other.
    eci_mutex_lock(c->lock);
    const sdtsblkent_t *e = entry_of(c, b);
    if (b == d->cur) {
        // Only samples both the reader's fill mark and the insert count
        // hold are taken from the staging block. Past the count the staging
        // block still holds the block before (the inserter writes there
        // without the lock), and a mark one ring lap old may point past it.
        uint64_t live = sdts_col_icnt(c) % (uint64_t)c->save_count;
        // With SAVE_COUNT 100, unit 10 and an insert count of 234, live is 34: block 3 holds 4 new
        // samples. Any other block gets 0.
        uint32_t now = live / d->unit == b ? (uint32_t)(live % d->unit) : 0;
        uint32_t mark = (uint32_t)k->fill / d->unit == b ? (uint32_t)k->fill % d->unit : 0;
        // A reader that started at fill 33 while the count now stands at 36 takes 3 samples of
        // block 3, not 6, so its view does not grow during the read.
        uint32_t keep = now < mark ? now : mark;
        if (e->stored != nullptr) {
            // The previous generation, with the refilled samples laid over it.
            r = exec_decomp_dat(c, e, d, dst, raw_bytes);
            if (r == 0) sdts::ring_load(dst, staging_of(d), (size_t)keep * c->dsize);
        } else {
            sdts::ring_load(dst, staging_of(d), (size_t)keep * c->dsize);
            // On the first lap there is no older generation to show, so places not yet filled read
            // as zero bytes.
            memset(dst + (size_t)keep * c->dsize, 0, (size_t)raw_bytes - (size_t)keep * c->dsize);
        }
    } else if (e->stored != nullptr) {
        r = exec_decomp_dat(c, e, d, dst, raw_bytes);
    } else {
        memset(dst, 0, (size_t)raw_bytes); // never completed: nothing stored yet
    }
    eci_mutex_unlock(c->lock);
    // A failed decode may have overwritten part of the cached samples, so the cache is marked
    // empty rather than left naming its former block.
    k->block = r == 0 ? (int32_t)b : -1;
    return r;
}

} // namespace

extern "C" {

int ins_comp_dat(sdtscol_t *c, const void *samples, int32_t count)
{
    sdtsblk_t *d = c->blk;
    const uint8_t *in = (const uint8_t *)samples;
    // Only this local copy advances; c->icnt is left for the caller to move once the store has
    // succeeded.
    uint64_t n = c->icnt;
    uint32_t u = d->unit;
    size_t ds = c->dsize;
    while (count > 0) {
        uint32_t k = (uint32_t)(n % u);
        uint32_t room = u - k;
        // Readers copy the staging block without the lock (sdts_ring.h).
        if ((uint32_t)count < room) {
            sdts::ring_store(staging_of(d) + k * ds, in, (size_t)count * ds);
            return 0;
        }
        sdts::ring_store(staging_of(d) + k * ds, in, room * ds);
        // The block's place follows from its sample numbers, so a store
        // that failed part way (the insert count not advanced) and is
        // repeated codes the same block into the same record again.
        uint32_t b = (uint32_t)((n % (uint64_t)c->save_count) / u);
        in += room * ds;
        count -= (int32_t)room;
        n += room;
        sdtsblkent_t fresh;
        // Coding runs before the lock is taken, so readers wait only for the record swap. On
        // failure the old record and d->cur stay as they were.
        if (code_block(c, &fresh) != 0) return -1;
        // Readers decode under the same lock, so none sees the old bytes
        // freed under it.
        eci_mutex_lock(c->lock);
        sdtsblkent_t *e = entry_of(c, b);
        void *old = e->stored;
        *e = fresh;
        d->cur = b + 1 >= d->nblocks ? 0 : b + 1;
        eci_mutex_unlock(c->lock);
        // Freeing after the unlock is possible because the record no longer points here and
        // readers do not keep the pointer beyond the lock.
        release(old);
    }
    return 0;
}

int exec_decomp_dat(sdtscol_t *c, const sdtsblkent_t *e, const sdtsblk_t *d, void *dst, int32_t raw_bytes)
{
    // A raw block must have exactly the expected length, otherwise the copy would read past the
    // stored bytes or leave part of dst unset.
    if (e->coded == 0) {
        if (e->len != (uint32_t)raw_bytes) return damaged();
        memcpy(dst, e->stored, (size_t)raw_bytes);
        return 0;
    }
    if (is_double(c)) return eci_xor_dec_dbl(e->stored, e->len, (double *)dst, d->elems) < 0 ? -1 : 0;
    int n = eci_dcomp_simple_uncompress(e->stored, (int)e->len, dst, raw_bytes);
    if (n < 0) return -1;
    if (n != raw_bytes) return damaged();
    return 0;
}

sdtsdcache_t *sdts_get_decomp_init(sdtscol_t *c)
{
    uint64_t bytes = (uint64_t)c->blk->unit * c->dsize;
    sdtsdcache_t *k = (sdtsdcache_t *)alloc(sizeof *k + bytes);
    if (k == nullptr) return nullptr;
    k->block = -1;
    // Freezes how far this reader sees into the block being filled; load_block combines it with
    // the count at load time.
    k->fill = (int32_t)(sdts_col_icnt(c) % (uint64_t)c->save_count);
    return k;
}

void sdts_get_decomp_finish(sdtsdcache_t *k) { release(k); }

int get_decomp_dat(sdtscol_t *c, int32_t idx, int32_t count, void *dst, sdtsdcache_t *k)
{
    uint32_t u = c->blk->unit;
    size_t ds = c->dsize;
    // The sum is formed in 64 bits so that a large idx and count cannot overflow before the
    // comparison.
    if (idx < 0 || count < 0 || (int64_t)idx + count > c->save_count) {
        eci_error_set(nullptr, 0, SDTS_E_RANGECNT, 0, nullptr, nullptr, 0);
        return -1;
    }
    uint8_t *out = (uint8_t *)dst;
    while (count > 0) {
        // With unit 10, idx 25 and count 12, the first round copies 5 samples from position 5 of
        // block 2, the second 7 from the start of block 3.
        uint32_t b = (uint32_t)idx / u, pos = (uint32_t)idx % u;
        // Passing the same cache to successive calls saves decoding: a block is loaded only when
        // it differs from the one held.
        if (k->block != (int32_t)b && load_block(c, k, b) != 0) return -1;
        uint32_t take = u - pos < (uint32_t)count ? u - pos : (uint32_t)count;
        memcpy(out, (const uint8_t *)(k + 1) + pos * ds, take * ds);
        out += take * ds;
        idx += (int32_t)take;
        count -= (int32_t)take;
    }
    return 0;
}

int get_decomp_asc(sdtscol_t *c, int32_t start, int32_t end, int32_t count, void *dst, sdtsdcache_t *k)
{
    sdtsdcache_t *own = nullptr;
    if (k == nullptr && (k = own = sdts_get_decomp_init(c)) == nullptr) return -1;
    int32_t first = count;
    // With SAVE_COUNT 100, start 95, end 4 and count 10, 5 samples come from index 95 and 5 from
    // index 0. Without a wrap first stays at count, and get_decomp_dat refuses a range past the
    // ring's end.
    if (end < start && count > c->save_count - start) first = c->save_count - start;
    int r = get_decomp_dat(c, start, first, dst, k);
    if (r == 0 && first < count)
        r = get_decomp_dat(c, 0, count - first, (uint8_t *)dst + (size_t)first * c->dsize, k);
    // Frees only a cache made here; own is null when the caller supplied one, which stays with the
    // caller.
    sdts_get_decomp_finish(own);
    return r;
}

int get_mi_dat_asc(sdtscol_t *c, int32_t start, int32_t end, int32_t count, void *dst, sdtsdcache_t *k)
{
    int32_t s = c->save_count;
    if (start < 0 || start >= s || count < 0 || count > s) {
        eci_error_set(nullptr, 0, SDTS_E_RANGECNT, 0, nullptr, nullptr, 0);
        return -1;
    }
    if (c->blk != nullptr) return get_decomp_asc(c, start, end, count, dst, k);
    int32_t first = end < start && count > s - start ? s - start : count;
    if (end >= start && start + count > s) {
        eci_error_set(nullptr, 0, SDTS_E_RANGECNT, 0, nullptr, nullptr, 0);
        return -1;
    }
    uint8_t *out = (uint8_t *)dst;
    size_t ds = c->dsize;
    if (c->dt[2].type == ECI_DT_BOOL) {
        // Elements per sample; a count of zero or less is taken as a single element.
        int w = c->dt[2].ecount > 0 ? c->dt[2].ecount : 1;
        sdts::ring_load_bits(out, c->ring, start, first, w);
        if (first < count) sdts::ring_load_bits(out + (size_t)first * (size_t)w, c->ring, 0, count - first, w);
        return 0;
    }
    sdts::ring_load(out, c->ring + (size_t)start * ds, (size_t)first * ds);
    if (first < count) sdts::ring_load(out + (size_t)first * ds, c->ring, (size_t)(count - first) * ds);
    return 0;
}

int get_mi_dat_one(sdtscol_t *c, int32_t idx, void *dst, sdtsdcache_t *k)
{
    // Equal start and end mean no wrap, and the count of 1 stays within the ring for any valid
    // index.
    return get_mi_dat_asc(c, idx, idx, 1, dst, k);
}

int32_t sdts_get_sync_mdat(sdtscol_t *c, int32_t start, int32_t count, void *buf, int32_t cap)
{
    if (count <= 0 || count > c->save_count || cap < 0) {
        eci_error_set(nullptr, 0, SDTS_E_RANGECNT, 0, nullptr, nullptr, 0);
        return -1;
    }
    bool is_bool = c->dt[2].type == ECI_DT_BOOL;
    int32_t w = c->dt[2].ecount > 0 ? c->dt[2].ecount : 1;
    // Boolean samples are read out as one byte per element, so their raw size follows from w and
    // not from the stored sample size.
    uint64_t raw_bytes = (uint64_t)count * (is_bool ? (uint64_t)w : c->dsize);
    uint8_t *raw = (uint8_t *)alloc(raw_bytes);
    if (raw == nullptr) return -1;
    // Index of the last sample. With SAVE_COUNT 100, start 95 and count 10 it is 4, and being
    // below start it tells get_mi_dat_asc to wrap.
    int32_t end = (int32_t)(((int64_t)start + count - 1) % c->save_count);
    int64_t len = -1;
    if (get_mi_dat_asc(c, start, end, count, raw, nullptr) != 0) {
        release(raw);
        return -1;
    }
    if (is_bool) {
        len = ((int64_t)count * w + 7) / 8;
        // When the bits do not fit, buf is left untouched and the length check at the end answers
        // SDTS_NOROOM.
        if (len <= cap) {
            memset(buf, 0, (size_t)len);
            eci_store_bit((uint8_t *)buf, raw, 0, count, w);
        }
    } else if (is_double(c)) {
        if (raw_bytes / 8 > INT32_MAX) {
            release(raw);
            eci_error_set(nullptr, 0, SDTS_E_RANGECNT, 0, nullptr, nullptr, 0);
            return -1;
        }
        int64_t bits = eci_xor_enc_dbl((const double *)raw, (int32_t)(raw_bytes / 8), buf, (size_t)cap);
        // The coder reports lack of room without a length, so one more than cap stands in for it
        // and leads to the same SDTS_NOROOM answer.
        len = bits < 0 ? (int64_t)cap + 1 : (bits + 7) / 8;
    } else {
        // LZ4 records an error when it runs out of room: below the bound the samples are coded
        // aside, so that not fitting stays an answer. A failure with room is a failure.
        const int bound = eci_dcomp_simple_getmaxsize((int)raw_bytes);
        uint8_t *aside = cap < bound ? (uint8_t *)alloc((uint64_t)bound) : nullptr;
        if (cap < bound && aside == nullptr) {
            release(raw);
            return -1;
        }
        len = eci_dcomp_simple_compress(raw, (int)raw_bytes, aside != nullptr ? aside : buf,
                                        aside != nullptr ? bound : cap);
        if (len >= 0 && len <= cap && aside != nullptr) memcpy(buf, aside, (size_t)len);
        release(aside);
        if (len < 0) {
            release(raw);
            return -1;
        }
    }
    release(raw);
    if (len > cap) return SDTS_NOROOM;
    return (int32_t)len;
}

int sdts_decode_mdat(sdtscol_t *c, const void *data, int32_t len, int32_t count, void *dst)
{
    if (count < 0 || len < 0) {
        eci_error_set(nullptr, 0, SDTS_E_RANGECNT, 0, nullptr, nullptr, 0);
        return -1;
    }
    if (c->dt[2].type == ECI_DT_BOOL) {
        int32_t w = c->dt[2].ecount > 0 ? c->dt[2].ecount : 1;
        // Checked before unpacking, which is given no input length. Three samples of 3 elements
        // need 9 bits, so at least 2 bytes.
        if (((int64_t)count * w + 7) / 8 > len) return (int)damaged();
        eci_restore_bit((uint8_t *)dst, (const uint8_t *)data, 0, count, w);
        return 0;
    }
    int64_t raw_bytes = (int64_t)count * c->dsize;
    if (raw_bytes / 8 > INT32_MAX) return (int)damaged();
    if (is_double(c)) return eci_xor_dec_dbl(data, (size_t)len, (double *)dst, (int32_t)(raw_bytes / 8)) < 0 ? -1 : 0;
    if (raw_bytes > INT32_MAX) return (int)damaged();
    int n = eci_dcomp_simple_uncompress(data, len, dst, (int)raw_bytes);
    if (n < 0) return -1;
    // Fewer bytes than count samples need is damage, even if the decompression itself succeeded.
    return n == raw_bytes ? 0 : (int)damaged();
}

} // extern "C"
