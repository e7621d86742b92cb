/*
 * rtut.cpp - type names and descriptors, and single-value conversions
 * between the numeric type codes.
 *
 * Values are read and written byte by byte in little-endian order, so the
 * stored form does not depend on the host. Floating-point values reach the
 * integer types only through the three truncations below, which settle NaN
 * and out-of-range values explicitly instead of leaving them to the
 * machine's conversion instruction (which differs between x86-64 and
 * AArch64 and is undefined behaviour in C++).
 */
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "eci_error.h"
#include "eci_flt.h"
#include "eci_rtut.h"

namespace {

const int kErrCnvtSize = 147008;
const int kErrCnvtCode = 147009;
const int kErrTypeName = 182108;

void fail(int code) { eci_error_set(nullptr, 0, code, 0, nullptr, nullptr, 0); }

struct NamePrefix {
    const char *prefix;
    uint8_t code;
    uint16_t esize;
};

// Tried in this order, the first prefix that the name starts with decides
// (so "int8" is found before "i8", and "boolean" before "bool").
const NamePrefix kPrefixes[] = {
    {"int8", ECI_DT_INT8, 1},       {"i8", ECI_DT_INT8, 1},
    {"int16", ECI_DT_INT16, 2},     {"i16", ECI_DT_INT16, 2},
    {"int32", ECI_DT_INT32, 4},     {"i32", ECI_DT_INT32, 4},
    {"int64", ECI_DT_INT64, 8},     {"i64", ECI_DT_INT64, 8},
    {"uint8", ECI_DT_UINT8, 1},     {"ui8", ECI_DT_UINT8, 1},
    {"byte", ECI_DT_UINT8, 1},      {"uint16", ECI_DT_UINT16, 2},
    {"ui16", ECI_DT_UINT16, 2},     {"uint32", ECI_DT_UINT32, 4},
    {"ui32", ECI_DT_UINT32, 4},     {"uint64", ECI_DT_UINT64, 8},
    {"ui64", ECI_DT_UINT64, 8},     {"float", ECI_DT_FLOAT, 4},
    {"double", ECI_DT_DOUBLE, 8},   {"string", ECI_DT_STRING, 0},
    {"timestamp", ECI_DT_TIMESTAMP, 8}, {"binary", ECI_DT_BINARY, 0},
    {"boolean", ECI_DT_BOOL, 1},    {"bool", ECI_DT_BOOL, 1},
};

const char *code_name(int code)
{
    switch (code) {
    case ECI_DT_INT8: return "int8";
    case ECI_DT_INT16: return "int16";
    case ECI_DT_INT32: return "int32";
    case ECI_DT_UINT8: return "uint8";
    case ECI_DT_UINT16: return "uint16";
    case ECI_DT_UINT32: return "uint32";
    case ECI_DT_FLOAT: return "float";
    case ECI_DT_DOUBLE: return "double";
    case ECI_DT_STRING: return "string";
    case ECI_DT_DATE: return "date";
    case ECI_DT_TIME: return "time";
    case ECI_DT_TIMESTAMP: return "timestamp";
    case ECI_DT_INT64: return "int64";
    case ECI_DT_UINT64: return "uint64";
    case ECI_DT_BINARY: return "binary";
    case ECI_DT_NANO: return "nano";
    case ECI_DT_BOOL: return "bool";
    default: return nullptr;
    }
}

/* Element size of a numeric code the conversions handle; 0 for any other. */
int num_size(int code)
{
    switch (code) {
    case ECI_DT_INT8:
    case ECI_DT_UINT8:
    case ECI_DT_BOOL: return 1;
    case ECI_DT_INT16:
    case ECI_DT_UINT16: return 2;
    case ECI_DT_INT32:
    case ECI_DT_UINT32:
    case ECI_DT_FLOAT: return 4;
    case ECI_DT_DOUBLE:
    case ECI_DT_INT64:
    case ECI_DT_UINT64: return 8;
    default: return 0;
    }
}

/* The code is checked before the size: a bad code is 147009 whatever the
 * size. */
bool check(int code, int32_t size)
{
    int n = num_size(code);
    if (n == 0) {
        fail(kErrCnvtCode);
        return false;
    }
    if (size < n) {
        fail(kErrCnvtSize);
        return false;
    }
    return true;
}

uint64_t load_le(const void *p, int n)
{
    const unsigned char *b = (const unsigned char *)p;
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | b[i];
    return v;
}

void store_le(void *p, int n, uint64_t v)
{
    unsigned char *b = (unsigned char *)p;
    for (int i = 0; i < n; i++, v >>= 8) b[i] = (unsigned char)v;
}

void store_float(void *p, float f)
{
    uint32_t b;
    memcpy(&b, &f, 4);
    store_le(p, 4, b);
}

void store_double(void *p, double d)
{
    uint64_t b;
    memcpy(&b, &d, 8);
    store_le(p, 8, b);
}

/* Two's-complement sign extension of the low n bytes, without a shift of a
 * negative value. */
int64_t sign_extend(uint64_t v, int n)
{
    if (n == 8) return (int64_t)v;
    uint64_t sign = (uint64_t)1 << (n * 8 - 1);
    uint64_t mask = (sign << 1) - 1;
    v &= mask;
    return (int64_t)((v ^ sign) - sign);
}

double load_double(const void *p)
{
    uint64_t bits = load_le(p, 8);
    double d;
    memcpy(&d, &bits, 8);
    return d;
}

float load_float(const void *p)
{
    uint32_t bits = (uint32_t)load_le(p, 4);
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

/* A read element: integers as their 64-bit pattern with the signedness
 * known, floats widened (exactly) to double. */
struct Elem {
    enum Kind { kSigned, kUnsigned, kReal } kind;
    int64_t i;
    uint64_t u;
    double d;
};

Elem read_elem(const void *val, int code)
{
    Elem e{Elem::kSigned, 0, 0, 0};
    switch (code) {
    case ECI_DT_INT8:
    case ECI_DT_INT16:
    case ECI_DT_INT32:
    case ECI_DT_INT64:
        e.i = sign_extend(load_le(val, num_size(code)), num_size(code));
        break;
    case ECI_DT_UINT8:
    case ECI_DT_UINT16:
    case ECI_DT_UINT32:
    case ECI_DT_UINT64:
        e.kind = Elem::kUnsigned;
        e.u = load_le(val, num_size(code));
        break;
    case ECI_DT_BOOL: e.i = load_le(val, 1) != 0 ? 1 : 0; break;
    case ECI_DT_FLOAT:
        e.kind = Elem::kReal;
        e.d = load_float(val);
        break;
    default:
        e.kind = Elem::kReal;
        e.d = load_double(val);
        break;
    }
    return e;
}

const double kTwo63 = 9223372036854775808.0;
const double kTwo31 = 2147483648.0;

} // namespace

extern "C" {

int32_t eci_rt_ut_dbl_to_i32(double v)
{
    // NaN fails both comparisons; -2^31 - 0.5 still truncates into range.
    if (v > -kTwo31 - 1 && v < kTwo31) return (int32_t)v;
    return INT32_MIN;
}

int64_t eci_rt_ut_dbl_to_i64(double v)
{
    if (v >= -kTwo63 && v < kTwo63) return (int64_t)v;
    return INT64_MIN;
}

uint64_t eci_rt_ut_dbl_to_ui64(double v)
{
    if (v >= kTwo63) return (uint64_t)eci_rt_ut_dbl_to_i64(v - kTwo63) + ((uint64_t)1 << 63);
    return (uint64_t)eci_rt_ut_dbl_to_i64(v);
}

int eci_rt_ut_get_coldtpar(const char *name, ecidtpar_t *dt)
{
    if (dt != nullptr) memset(dt, 0, sizeof(*dt));
    if (name == nullptr || dt == nullptr) {
        fail(kErrTypeName);
        return -1;
    }
    const NamePrefix *hit = nullptr;
    for (const NamePrefix &p : kPrefixes)
        if (strncasecmp(name, p.prefix, strlen(p.prefix)) == 0) {
            hit = &p;
            break;
        }
    if (hit == nullptr) {
        fail(kErrTypeName);
        return -1;
    }
    dt->type = hit->code;
    dt->esize = hit->esize;
    dt->ecount = 1;
    dt->tsize = hit->esize;
    if (hit->esize == 0) return 0; // string and binary: variable size, no array

    size_t len = strlen(name);
    if (len == 0 || name[len - 1] != ']') return 0;
    if (len > ECI_DTNAME_PARSE_MAX) {
        memset(dt, 0, sizeof(*dt));
        fail(kErrTypeName);
        return -1;
    }
    const char *close = name + len - 1;
    const char *open = nullptr;
    for (const char *p = close; p > name;)
        if (*--p == '[') {
            open = p;
            break;
        }
    if (open == nullptr) return 0;

    const char *b = open + 1;
    const char *e = close;
    while (b < e && *b == ' ') b++;
    while (e > b && e[-1] == ' ') e--;
    bool neg = false;
    if (b < e && (*b == '+' || *b == '-')) neg = *b++ == '-';
    // Digits only; a count above 65535 (or a total above it) is refused
    // rather than wrapped into a smaller descriptor.
    long n = 0;
    bool big = false;
    if (b == e) {
        memset(dt, 0, sizeof(*dt));
        fail(kErrTypeName);
        return -1;
    }
    for (const char *p = b; p < e; p++) {
        if (!isdigit((unsigned char)*p)) {
            memset(dt, 0, sizeof(*dt));
            fail(kErrTypeName);
            return -1;
        }
        if (n <= 65535) n = n * 10 + (*p - '0');
        else big = true;
    }
    if (neg || n == 0) return 0; // a count of 0 or less is a scalar
    if (big || n > 65535 || n * hit->esize > 65535) {
        memset(dt, 0, sizeof(*dt));
        fail(kErrTypeName);
        return -1;
    }
    dt->ecount = (uint16_t)n;
    dt->tsize = (uint16_t)(n * hit->esize);
    return 0;
}

int eci_rt_ut_get_dtname(const ecidtpar_t *dt, char *buf)
{
    const char *n = dt != nullptr ? code_name(dt->type) : nullptr;
    if (n == nullptr || buf == nullptr) {
        if (buf != nullptr) buf[0] = '\0';
        fail(kErrTypeName);
        return -1;
    }
    if (dt->ecount > 1)
        snprintf(buf, ECI_DTNAME_MAX, "%s[%u]", n, (unsigned)dt->ecount);
    else
        snprintf(buf, ECI_DTNAME_MAX, "%s", n);
    return 0;
}

int eci_rt_ut_cnvt_to_double(const void *val, int32_t size, int code, double *out)
{
    if (!check(code, size)) return -1;
    Elem e = read_elem(val, code);
    *out = e.kind == Elem::kReal ? e.d : e.kind == Elem::kUnsigned ? (double)e.u : (double)e.i;
    return 0;
}

int eci_rt_ut_cnvt_to_float(const void *val, int32_t size, int code, float *out)
{
    if (!check(code, size)) return -1;
    Elem e = read_elem(val, code);
    // Integers convert to float directly: through double they would be
    // rounded twice.
    *out = e.kind == Elem::kReal ? (float)e.d : e.kind == Elem::kUnsigned ? (float)e.u : (float)e.i;
    return 0;
}

int eci_rt_ut_cnvt_to_i64(const void *val, int32_t size, int code, int64_t *out)
{
    if (!check(code, size)) return -1;
    Elem e = read_elem(val, code);
    *out = e.kind == Elem::kReal ? eci_rt_ut_dbl_to_i64(e.d) : e.kind == Elem::kUnsigned ? (int64_t)e.u : e.i;
    return 0;
}

int eci_rt_ut_cnvt_to_ui64(const void *val, int32_t size, int code, uint64_t *out)
{
    if (!check(code, size)) return -1;
    Elem e = read_elem(val, code);
    *out = e.kind == Elem::kReal ? eci_rt_ut_dbl_to_ui64(e.d) : e.kind == Elem::kUnsigned ? e.u : (uint64_t)e.i;
    return 0;
}

namespace {

/* An integer (as its 64-bit pattern) into any target; real targets get
 * the nearest value of the signed or unsigned reading. */
int from_int(uint64_t bits, bool is_unsigned, int code, void *out, int32_t size)
{
    if (!check(code, size)) return -1;
    switch (code) {
    case ECI_DT_FLOAT: store_float(out, is_unsigned ? (float)bits : (float)(int64_t)bits); break;
    case ECI_DT_DOUBLE: store_double(out, is_unsigned ? (double)bits : (double)(int64_t)bits); break;
    case ECI_DT_BOOL: store_le(out, 1, bits != 0 ? 1 : 0); break;
    default: store_le(out, num_size(code), bits); break;
    }
    return 0;
}

int from_real(int code, void *out, int32_t size, double v, bool is_float)
{
    if (!check(code, size)) return -1;
    switch (code) {
    case ECI_DT_INT8:
    case ECI_DT_INT16:
    case ECI_DT_INT32:
    case ECI_DT_UINT8:
    case ECI_DT_UINT16:
        // Through a 32-bit integer: out of its range the minimum, whose low
        // bytes are 0 in the 8- and 16-bit targets. No saturation.
        store_le(out, num_size(code), (uint32_t)eci_rt_ut_dbl_to_i32(v));
        break;
    case ECI_DT_UINT32: store_le(out, 4, (uint64_t)eci_rt_ut_dbl_to_i64(v)); break;
    case ECI_DT_INT64: store_le(out, 8, (uint64_t)eci_rt_ut_dbl_to_i64(v)); break;
    case ECI_DT_UINT64: store_le(out, 8, eci_rt_ut_dbl_to_ui64(v)); break;
    case ECI_DT_FLOAT: store_float(out, (float)v); break;
    case ECI_DT_DOUBLE: store_double(out, v); break;
    default: {
        int c = is_float ? eci_flt_cmp_float((float)v, 0.0f) : eci_flt_cmp_double(v, 0.0);
        store_le(out, 1, c != 0 ? 1 : 0);
        break;
    }
    }
    return 0;
}

} // namespace

int eci_rt_ut_cnvt_from_i64(int64_t val, int code, void *out, int32_t size)
{
    return from_int((uint64_t)val, false, code, out, size);
}

int eci_rt_ut_cnvt_from_ui64(uint64_t val, int code, void *out, int32_t size)
{
    return from_int(val, true, code, out, size);
}

int eci_rt_ut_cnvt_from_double(int code, void *out, int32_t size, double val)
{
    return from_real(code, out, size, val, false);
}

int eci_rt_ut_cnvt_from_float(int code, void *out, int32_t size, float val)
{
    return from_real(code, out, size, val, true);
}

} // extern "C"
