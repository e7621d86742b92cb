/*
 * Key fields of the key-value store's payloads (byte table in
 * kvssv_int.h): a received key converted to the table's key type, the
 * search conditions of KDVG and KDVD, the records of KDVP, and stored keys
 * written back into replies. Every read is bounded by the bytes received:
 * a key is taken only when all its announced bytes are there.
 */
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "eci_cur.h"
#include "eci_dt.h"
#include "kvssv_int.h"

namespace kvs {

namespace {

// Signed and unsigned types of one size share a class and so one conversion path.
enum Width { kW16, kW32, kWText, kW64, kWLog, kWNone };

// Looks at the low byte alone, so higher bits in keytype do not change the class. A type without a
// case gives kWNone, which key_type_served reports as not served.
Width width_of(int keytype)
{
    switch (keytype & 0xFF) {
    case ECIDT_INT16:
    case ECIDT_UINT16: return kW16;
    case ECIDT_INT32:
    case ECIDT_UINT32: return kW32;
    case ECIDT_VARCHAR: return kWText;
    case ECIDT_INT64:
    case ECIDT_UINT64: return kW64;
    case ECIDT_LOG: return kWLog;
    default: return kWNone;
    }
}

uint64_t be(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

/* The integer sign-extended from n bytes. */
int64_t sext(uint64_t v, int n) { return n >= 8 ? (int64_t)v : (int64_t)(v << (64 - 8 * n)) >> (64 - 8 * n); }

/* Decimal digits only, at most max; false otherwise. */
bool digits(const uint8_t *p, int n, uint64_t max, uint64_t *out)
{
    if (n <= 0) return false;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        unsigned d = p[i] - '0';
        // Tests before multiplying, so v cannot wrap. With max 65535 and v 6553, digit 5 passes
        // because (65535 - 5) / 10 is 6553, while digit 6 gives a bound of 6552 and is refused.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

int64_t now_us()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

template <typename T> void put(Key *k, T v)
{
    memcpy(k->b, &v, sizeof v);
    k->len = (int32_t)sizeof v;
}

}  // namespace

bool key_type_served(int keytype) { return width_of(keytype) != kWNone; }

int key_buf_size(int keytype)
{
    switch (width_of(keytype)) {
    case kW16: return 2;
    case kW32: return 4;
    case kW64: return 8;
    case kWLog: return 16;
    default: return kTextMax + 1;
    }
}

// The header's top bit marks text and the low 15 bits give the length: 0x8003 is three characters,
// 0x0004 a four-byte integer. The caller must have that many readable bytes at p. When the result
// is false, out is left as it was.
bool set_key_value(int keytype, uint16_t hdr, const uint8_t *p, Key *out)
{
    const int n = hdr & 0x7FFF;
    const bool text = (hdr & 0x8000) != 0;
    const Width w = width_of(keytype);
    if (w == kWNone) return false;
    if (text) {
        const int used = n < kTextMax ? n : kTextMax;
        if (w == kWText) {
            memcpy(out->b, p, (size_t)used);
            out->b[used] = '\0';
            out->len = used;
            return true;
        }
        uint64_t v = 0;
        const uint64_t max = w == kW16 ? 0xFFFF : w == kW32 ? 0xFFFFFFFFull : UINT64_MAX;
        if (!digits(p, used, max, &v)) return false;
        if (w == kW16) put(out, (uint16_t)v);
        else if (w == kW32) put(out, (uint32_t)v);
        else if (w == kW64) put(out, v);
        else {
            // A log key is a time followed by a second half of zero; a time of 0 asks for the
            // current one.
            int64_t lk[2] = {v == 0 ? now_us() : (int64_t)v, 0};
            memcpy(out->b, lk, sizeof lk);
            out->len = 16;
        }
        return true;
    }
    if (n != 2 && n != 4 && n != 8) return false;
    const uint64_t v = be(p, n);
    switch (w) {
    case kW16:
        // A wider number fits only when its upper bits are zero: 0x00001234 is taken, a four-byte
        // -1 is refused.
        if (n > 2 && (v >> 16) != 0) return false;
        put(out, (uint16_t)v);
        return true;
    case kW32:
        if (n == 8 && (v >> 32) != 0) return false;
        // The two-byte form is widened with its sign: 0xFFFE becomes 0xFFFFFFFE, still -2 in a
        // signed column.
        put(out, n == 2 ? (uint32_t)(int32_t)sext(v, 2) : (uint32_t)v);
        return true;
    case kW64:
        put(out, sext(v, n));
        return true;
    case kWLog: {
        int64_t t = sext(v, n);
        int64_t lk[2] = {t == 0 ? now_us() : t, 0};
        memcpy(out->b, lk, sizeof lk);
        out->len = 16;
        return true;
    }
    default: { /* text table: the number as decimal text */
        int len = snprintf((char *)out->b, sizeof out->b, "%lld", (long long)sext(v, n));
        out->len = len;
        return true;
    }
    }
}

// Modes 4 and 5 carry no key and return before the reader is touched. Mode 2 has one header for
// both keys, which therefore share form and length: with length 4, eight bytes are read and k2
// starts at the fifth.
bool set_select_cond(int mode, int keytype, svwire::Rd &rd, Cond *c)
{
    const Width w = width_of(keytype);
    if (w == kWNone) return false;
    // A log key is searched by its 8-byte time, though 16 bytes are stored; text has no fixed size
    // and gives 0.
    c->ksize = w == kW16 ? 2 : w == kW32 ? 4 : (w == kW64 || w == kWLog) ? 8 : 0;
    switch (mode) {
    case 1: c->op = ECI_CUR_OP_EQ; break;
    case 2: c->op = ECI_CUR_OP_BETWEEN; break;
    case 3: c->op = ECI_CUR_OP_MATCH; break;
    case 4: c->op = 4; return true;
    case 5: c->op = 5; return true;
    default: return false;
    }
    const uint16_t hdr = rd.u16();
    const int n = hdr & 0x7FFF;
    const uint8_t *p = rd.bytes((size_t)n * (mode == 2 ? 2 : 1));
    if (p == nullptr) return false;
    if (!set_key_value(keytype, hdr, p, &c->k1)) return false;
    return mode != 2 || set_key_value(keytype, hdr, p + n, &c->k2);
}

// Tells two failures apart for reply_put: 1 means the key is missing or does not convert, 2 that
// the value runs past the frame. The value is not copied here, so it must not be used after the
// frame is gone.
int read_put_record(int keytype, svwire::Rd &rd, Key *key, const uint8_t **val, uint16_t *vlen)
{
    const uint16_t hdr = rd.u16();
    const uint8_t *p = rd.bytes(hdr & 0x7FFF);
    if (p == nullptr || !set_key_value(keytype, hdr, p, key)) return 1;
    *vlen = rd.u16();
    *val = rd.bytes(*vlen);
    return rd.ok ? 0 : 2;
}

void write_key(svwire::Wr &w, int keytype, const uint8_t *key)
{
    const Width k = width_of(keytype);
    if (k == kWText) {
        size_t n = strnlen((const char *)key, kTextMax);
        w.u16((uint16_t)(0x8000 | n));
        w.raw(key, n);
        return;
    }
    const int size = k == kW16 ? 2 : k == kW32 ? 4 : 8;
    uint64_t v = 0;
    if (size == 2) {
        uint16_t x;
        memcpy(&x, key, 2);
        v = x;
    } else if (size == 4) {
        uint32_t x;
        memcpy(&x, key, 4);
        v = x;
    } else {
        memcpy(&v, key, 8);
    }
    w.u16((uint16_t)size);
    uint8_t b[8];
    // Highest byte first, the reverse of be: a 16-bit key 0x0102 is sent as length 2, then 01 02.
    // Of a log key only the 8-byte time goes out.
    for (int i = 0; i < size; ++i) b[i] = (uint8_t)(v >> (8 * (size - 1 - i)));
    w.raw(b, (size_t)size);
}

}  // namespace kvs
