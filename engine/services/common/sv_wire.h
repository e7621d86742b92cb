/*
 * Payload helpers shared by the network services: a growing reply area
 * built behind the 8 bytes of its frame header, a reader bounded by the
 * bytes received, a big-endian writer, and the sending of a built area as
 * one data frame.
 */
#ifndef CORVANTA_SV_WIRE_H
#define CORVANTA_SV_WIRE_H

#include <stdint.h>
#include <string.h>

#include "eci_csdbuf.h"
#include "eci_mem.h"
#include "eci_sv.h"

namespace svwire {

/* The reply payload under construction: a growing byte area whose appends
 * are a bounds check and a copy (a cursor reply takes ten per record). */
class Buf {
public:
    Buf() = default;
    ~Buf() { eci_g_memdrv.mem_free(p_); }
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
    size_t size() const { return n_; }
    uint8_t *data() { return p_; }
    uint8_t &operator[](size_t i) { return p_[i]; }
    void clear() { n_ = 0; }
    bool reserve(size_t k) {
        if (k <= cap_) return true;
        void *q = eci_g_memdrv.mem_realloc(p_, k);
        if (q == nullptr) return false;
        p_ = (uint8_t *)q;
        cap_ = k;
        return true;
    }
    /* k more bytes at the end, uninitialised; null when memory runs out. */
    uint8_t *grow(size_t k) {
        if (n_ + k > cap_ && !reserve((n_ + k) * 2)) return nullptr;
        uint8_t *r = p_ + n_;
        n_ += k;
        return r;
    }
    /* The size n, new bytes zero. */
    bool resize(size_t n) {
        if (n > n_) {
            uint8_t *r = grow(n - n_);
            if (r == nullptr) return false;
            memset(r, 0, (size_t)(p_ + n_ - r));
        }
        n_ = n;
        return true;
    }
    bool failed() const { return failed_; }
    void fail() { failed_ = true; }
    void reset_fail() { failed_ = false; }

private:
    uint8_t *p_ = nullptr;
    size_t n_ = 0;
    size_t cap_ = 0;
    bool failed_ = false;
};

/* Reads a request payload; every read is checked against what is left,
 * and a short payload only clears ok (the caller refuses the request). */
struct Rd {
    const uint8_t *p;
    size_t n;
    bool ok = true;
    bool take(size_t k) {
        if (!ok || k > n) return ok = false;
        return true;
    }
    uint16_t u16() {
        if (!take(2)) return 0;
        uint16_t x = (uint16_t)(p[0] << 8 | p[1]);
        p += 2;
        n -= 2;
        return x;
    }
    uint32_t u32() {
        if (!take(4)) return 0;
        uint32_t x = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
        p += 4;
        n -= 4;
        return x;
    }
    uint64_t u64() {
        uint64_t hi = u32();
        uint64_t lo = u32();
        return ok ? hi << 32 | lo : 0;
    }
    const uint8_t *bytes(size_t k) {
        if (!take(k)) return nullptr;
        const uint8_t *r = p;
        p += k;
        n -= k;
        return r;
    }
};

/* Appends big-endian fields to a payload. */
struct Wr {
    Buf &v;
    uint8_t *at(size_t k) {
        uint8_t *p = v.grow(k);
        if (p == nullptr) v.fail();
        return p;
    }
    void u8(uint8_t x) {
        if (uint8_t *p = at(1)) *p = x;
    }
    void u16(uint16_t x) {
        if (uint8_t *p = at(2)) {
            p[0] = (uint8_t)(x >> 8);
            p[1] = (uint8_t)x;
        }
    }
    void u32(uint32_t x) {
        if (uint8_t *p = at(4)) {
            p[0] = (uint8_t)(x >> 24);
            p[1] = (uint8_t)(x >> 16);
            p[2] = (uint8_t)(x >> 8);
            p[3] = (uint8_t)x;
        }
    }
    void u64(uint64_t x) {
        u32((uint32_t)(x >> 32));
        u32((uint32_t)x);
    }
    void dbl(double d) {
        uint64_t x;
        memcpy(&x, &d, 8);
        u64(x);
    }
    void raw(const void *src, size_t k) {
        if (k == 0) return;
        if (uint8_t *p = at(k)) memcpy(p, src, k);
    }
    void zeros(size_t k) {
        if (k == 0) return;
        if (uint8_t *p = at(k)) memset(p, 0, k);
    }
    void text(const void *p, size_t k) { u32((uint32_t)k); raw(p, k); }
};

/* Sends v (built behind 8 reserved bytes, which become the frame header
 * in place, so the payload leaves without another copy) as a data frame
 * of the given type after the reply line; result 4 when building failed
 * or the area passes max bytes. */
inline int send(ecisvses_t *ses, Buf &v, int type, int max, int ok, int code, int count, const char *text)
{
    if (v.failed() || v.size() < ECI_CS_HDR_SIZE || v.size() > (size_t)max) return ECI_SVRES_INTERNAL;
    ecicsdbuf_t frame;
    memset(&frame, 0, sizeof frame);
    frame.side = ECI_CS_SIDE_SERVER;
    frame.len = (int32_t)v.size();
    frame.size = (int32_t)v.size();
    frame.data = (char *)v.data();
    if (eci_cs_dbuf_set_end(&frame, type, 0) != 0) return ECI_SVRES_INTERNAL;
    return eci_sv_ccs_reply_data_int(ses, ok, code, count, text, frame.data, frame.len);
}

}  // namespace svwire

#endif /* CORVANTA_SV_WIRE_H */
