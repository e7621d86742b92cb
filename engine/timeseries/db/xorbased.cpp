/*
 * xorbased.cpp - XOR coding of consecutive doubles (layout in xorbased.h).
 */
#include "xorbased.h"

#include <string.h>

#include "eci_error.h"

namespace {

/* Appends bits to a cleared byte buffer, least significant bit first;
 * sticky: once a write would pass the end, every later one is dropped. */
struct BitWriter {
    uint8_t *buf;
    uint64_t cap_bits;
    uint64_t pos = 0;
    bool full = false;

    void put(uint64_t v, unsigned n)
    {
        if (full || n > cap_bits - pos) {
            full = true;
            return;
        }
        for (unsigned done = 0; done < n;) {
            unsigned bit = (unsigned)(pos & 7);
            unsigned take = 8 - bit;
            if (take > n - done) take = n - done;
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
            v |= part << done;
            pos += take;
            done += take;
        }
        return v;
    }
};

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

int64_t damaged()
{
    eci_error_set(nullptr, 0, SDTS_E_XORDATA, 0, "XOR coded values end early or are damaged", nullptr, 0);
    return -1;
}

} // namespace

int64_t eci_xor_enc_dbl(const double *values, int32_t count, void *out, size_t out_bytes)
{
    if (out_bytes > 0) memset(out, 0, out_bytes);
    if (count <= 0) return 0;
    BitWriter w{(uint8_t *)out, (uint64_t)out_bytes * 8};
    uint64_t prev = bits_of(values[0]);
    w.put(prev, 64);
    unsigned l0 = 0, t0 = 0;
    for (int32_t i = 1; i < count && !w.full; i++) {
        uint64_t v = bits_of(values[i]);
        uint64_t x = v ^ prev;
        prev = v;
        if (x == 0) {
            w.put(0, 1);
            continue;
        }
        unsigned lead = (unsigned)__builtin_clzll(x);
        if (lead > 31) lead = 31;
        unsigned trail = (unsigned)__builtin_ctzll(x);
        unsigned width = 64 - lead - trail;
        unsigned cur = 64 - l0 - t0;
        if (lead >= l0 && trail >= t0 && cur < width + 11) {
            w.put(0x3, 2); // 1, then 1: window reused
            w.put(x >> t0, cur);
        } else {
            w.put(0x1, 2); // 1, then 0: new window
            w.put(lead, 5);
            w.put(width - 1, 6);
            w.put(x >> trail, width);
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
        if (r.get(1) != 0) {
            if (r.get(1) == 0) {
                unsigned lead = (unsigned)r.get(5);
                unsigned width = (unsigned)r.get(6) + 1;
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
