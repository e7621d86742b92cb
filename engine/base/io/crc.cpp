/*
 * crc.cpp - CRC-32C and the string hash.
 *
 * The tables are computed at compile time. The table engine works eight
 * bytes per step (slicing-by-8); on x86-64 processors with SSE4.2 the crc32
 * instruction does the same work, chosen once at the first call.
 *
 * The instruction takes three cycles but can start one every cycle, so a
 * single chain of it runs at a third of its rate. Long inputs are cut into
 * three equal runs whose registers are computed side by side (the second
 * and third from 0) and then joined: the register is linear, so
 *   crc(r, A B) = shift(crc(r, A), |B|) ^ crc(0, B),
 * where shift multiplies by x^(8 |B|) modulo the polynomial. For the few
 * run lengths used, shift is four table lookups, one per byte of the
 * register, with tables computed at compile time.
 */
#include "eci_crc.h"

#include <string.h>

#include "crc_int.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

constexpr uint32_t kPolyCrc32c = 0x82F63B78u;
constexpr uint32_t kPolyCrc32 = 0xEDB88320u;

constexpr uint32_t byte_entry(uint32_t poly, uint32_t i)
{
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1u) ? (r >> 1) ^ poly : r >> 1;
    return r;
}

/* Slice k advances a byte that sits k positions before the end of an
 * eight-byte step; slice 0 is the ordinary byte table. */
struct Slices {
    uint32_t t[8][256];
};

constexpr Slices make_slices()
{
    Slices s{};
    for (uint32_t i = 0; i < 256; ++i) s.t[0][i] = byte_entry(kPolyCrc32c, i);
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) s.t[k][i] = (s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xFFu];
    return s;
}

alignas(64) constexpr Slices kSlices = make_slices();

/* a * b modulo the polynomial, both bit-reflected (x^0 in the top bit). */
constexpr uint32_t mul_mod(uint32_t a, uint32_t b)
{
    uint32_t m = 1u << 31, p = 0;
    for (;;) {
        if (a & m) {
            p ^= b;
            if ((a & (m - 1)) == 0) break;
        }
        m >>= 1;
        b = (b & 1u) ? (b >> 1) ^ kPolyCrc32c : b >> 1;
    }
    return p;
}

/* x^(8 n) modulo the polynomial, reflected. */
constexpr uint32_t x_pow_bytes(uint32_t n)
{
    uint32_t r = 1u << 31;  // x^0
    for (uint32_t i = 0; i < 8 * n; ++i) r = (r & 1u) ? (r >> 1) ^ kPolyCrc32c : r >> 1;
    return r;
}

/* shift(reg) = reg * x^(8 n): linear in reg, so one table per register
 * byte. */
struct Shift {
    uint32_t t[4][256];
    uint32_t apply(uint32_t reg) const
    {
        return t[0][reg & 0xFF] ^ t[1][(reg >> 8) & 0xFF] ^ t[2][(reg >> 16) & 0xFF] ^ t[3][reg >> 24];
    }
};

constexpr Shift make_shift(uint32_t n)
{
    Shift s{};
    const uint32_t x = x_pow_bytes(n);
    for (int k = 0; k < 4; ++k)
        for (uint32_t i = 0; i < 256; ++i) s.t[k][i] = mul_mod(x, i << (8 * k));
    return s;
}

/* Run lengths of the three-way split, longest first: every multiple of 8
 * works; these leave at most 63 bytes of a 4 KiB block to a single chain. */
constexpr size_t kRunLong = 1024, kRunMid = 256, kRunShort = 64;
alignas(64) constexpr Shift kShiftLong = make_shift(kRunLong);
alignas(64) constexpr Shift kShiftMid = make_shift(kRunMid);
alignas(64) constexpr Shift kShiftShort = make_shift(kRunShort);

inline uint64_t load_le64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

using UpdateFn = uint32_t (*)(uint32_t, const uint8_t *, size_t);

UpdateFn pick_update()
{
    return eci_crc_32c_hw_available() ? eci_crc_32c_update_hw : eci_crc_32c_update_sw;
}

inline uint32_t update(uint32_t reg, const uint8_t *p, size_t n)
{
    static const UpdateFn fn = pick_update();
    return fn(reg, p, n);
}

}  // namespace

#define ECI_CRC_E1(poly, i) byte_entry(poly, (i))
#define ECI_CRC_E4(poly, i) \
    ECI_CRC_E1(poly, i), ECI_CRC_E1(poly, (i) + 1), ECI_CRC_E1(poly, (i) + 2), ECI_CRC_E1(poly, (i) + 3)
#define ECI_CRC_E16(poly, i) \
    ECI_CRC_E4(poly, i), ECI_CRC_E4(poly, (i) + 4), ECI_CRC_E4(poly, (i) + 8), ECI_CRC_E4(poly, (i) + 12)
#define ECI_CRC_E64(poly, i) \
    ECI_CRC_E16(poly, i), ECI_CRC_E16(poly, (i) + 16), ECI_CRC_E16(poly, (i) + 32), ECI_CRC_E16(poly, (i) + 48)
#define ECI_CRC_E256(poly) \
    ECI_CRC_E64(poly, 0u), ECI_CRC_E64(poly, 64u), ECI_CRC_E64(poly, 128u), ECI_CRC_E64(poly, 192u)

extern "C" {

const uint32_t g_crc32c_table[256] = {ECI_CRC_E256(kPolyCrc32c)};
const uint32_t g_hshtab[256] = {ECI_CRC_E256(kPolyCrc32)};

uint32_t eci_crc_32c_update_sw(uint32_t reg, const uint8_t *p, size_t n)
{
    const auto &t = kSlices.t;
    for (; n >= 8; p += 8, n -= 8) {
        const uint64_t w = load_le64(p) ^ reg;
        reg = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
              t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
    }
    for (; n > 0; ++p, --n) reg = (reg >> 8) ^ t[0][(reg ^ *p) & 0xFF];
    return reg;
}

#if defined(__x86_64__)

namespace {

/* Advances reg over 3 * run bytes at p in three interleaved chains. */
__attribute__((target("sse4.2"))) inline uint32_t three_runs(uint32_t reg, const uint8_t *p,
                                                             size_t run, const Shift &shift)
{
    uint64_t a = reg, b = 0, c = 0;
    const uint8_t *pb = p + run, *pc = p + 2 * run;
    for (size_t i = 0; i < run; i += 8) {
        a = _mm_crc32_u64(a, load_le64(p + i));
        b = _mm_crc32_u64(b, load_le64(pb + i));
        c = _mm_crc32_u64(c, load_le64(pc + i));
    }
    return shift.apply(shift.apply((uint32_t)a) ^ (uint32_t)b) ^ (uint32_t)c;
}

}  // namespace

__attribute__((target("sse4.2"))) uint32_t eci_crc_32c_update_hw(uint32_t reg, const uint8_t *p, size_t n)
{
    for (; n >= 3 * kRunLong; p += 3 * kRunLong, n -= 3 * kRunLong)
        reg = three_runs(reg, p, kRunLong, kShiftLong);
    for (; n >= 3 * kRunMid; p += 3 * kRunMid, n -= 3 * kRunMid)
        reg = three_runs(reg, p, kRunMid, kShiftMid);
    for (; n >= 3 * kRunShort; p += 3 * kRunShort, n -= 3 * kRunShort)
        reg = three_runs(reg, p, kRunShort, kShiftShort);
    uint64_t r = reg;
    for (; n >= 8; p += 8, n -= 8) r = _mm_crc32_u64(r, load_le64(p));
    uint32_t r32 = (uint32_t)r;
    for (; n > 0; ++p, --n) r32 = _mm_crc32_u8(r32, *p);
    return r32;
}

int eci_crc_32c_hw_available(void)
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") ? 1 : 0;
}

#else

uint32_t eci_crc_32c_update_hw(uint32_t reg, const uint8_t *p, size_t n)
{
    return eci_crc_32c_update_sw(reg, p, n);
}

int eci_crc_32c_hw_available(void) { return 0; }

#endif

uint32_t eci_crc_32c(const void *data, size_t length)
{
    if (data == nullptr || length == 0) return 0;
    return ~update(0xFFFFFFFFu, static_cast<const uint8_t *>(data), length);
}

uint32_t eci_crc_32c_array(const ecicrcpiece_t *pieces, int count)
{
    if (pieces == nullptr || count <= 0) return 0;
    uint32_t reg = 0xFFFFFFFFu;
    for (int i = 0; i < count; ++i) {
        if (pieces[i].data == nullptr || pieces[i].len == 0) continue;
        reg = update(reg, static_cast<const uint8_t *>(pieces[i].data), pieces[i].len);
    }
    return ~reg;
}

uint32_t eci_crc_str_hash(const char *text)
{
    if (text == nullptr) return 0;
    const size_t len = strlen(text);
    uint32_t h = (uint32_t)len;
    for (size_t i = 0; i < len; ++i) h = (h >> 8) ^ g_hshtab[(h ^ (uint8_t)text[i]) & 0xFF];
    return h;
}

}  // extern "C"
