/*
 * sdts_ring.h - the accesses to memory that the inserting thread writes
 * while lock-free readers copy it: the rings of fixed-size columns, the
 * staging block of compressed M columns, the rate-history entries of M
 * columns and the history header's indexes.
 *
 * The readers work as under a sequence lock: they load the insert count
 * (acquire), copy what they need, fence (acquire) and then load the write
 * the inserter announced last (sdts_ins.cpp: announce, fence (release),
 * write, publish the count (release)); what the second load says may have
 * been rewritten is thrown away. The copies may therefore meet a write in
 * progress, and both sides go through relaxed atomic accesses so that
 * such a meeting is no data race in the language's terms: a torn value is
 * possible, undefined behaviour is not, and the check discards the torn
 * value. On x86-64 and AArch64 a relaxed access is a plain load or store;
 * what the word copies cost against memcpy is that the compiler does not
 * widen them into vector moves.
 *
 * Copies go by the widest naturally aligned word (8, 4, 2 or 1 bytes) of
 * the shared address, so a ring of 8-byte records is copied in 8-byte
 * words. Both sides cut the same address range alike only when they copy
 * the same range; where they do not (a range copy over single-value
 * stores), words of different widths overlap, which the processors and
 * the thread sanitizer treat as atomic accesses like any other.
 */
#ifndef SDTS_RING_H
#define SDTS_RING_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace sdts {

template <typename T> inline T ring_ld(const T *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
template <typename T> inline void ring_st(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

/* The widest aligned word at address a that n bytes still fill. */
inline size_t ring_word(uintptr_t a, size_t n)
{
    if ((a & 7) == 0 && n >= 8) return 8;
    if ((a & 3) == 0 && n >= 4) return 4;
    if ((a & 1) == 0 && n >= 2) return 2;
    return 1;
}

/* One word of w bytes between shared memory and a private buffer. */
inline void ring_ld_word(uint8_t *d, const uint8_t *s, size_t w)
{
    switch (w) {
    case 8: {
        uint64_t v = ring_ld((const uint64_t *)s);
        memcpy(d, &v, 8);
        break;
    }
    case 4: {
        uint32_t v = ring_ld((const uint32_t *)s);
        memcpy(d, &v, 4);
        break;
    }
    case 2: {
        uint16_t v = ring_ld((const uint16_t *)s);
        memcpy(d, &v, 2);
        break;
    }
    default: *d = ring_ld(s); break;
    }
}

inline void ring_st_word(uint8_t *d, const uint8_t *s, size_t w)
{
    switch (w) {
    case 8: {
        uint64_t v;
        memcpy(&v, s, 8);
        ring_st((uint64_t *)d, v);
        break;
    }
    case 4: {
        uint32_t v;
        memcpy(&v, s, 4);
        ring_st((uint32_t *)d, v);
        break;
    }
    case 2: {
        uint16_t v;
        memcpy(&v, s, 2);
        ring_st((uint16_t *)d, v);
        break;
    }
    default: ring_st(d, *s); break;
    }
}

/* Copies n bytes out of shared memory src (the reader's side). */
inline void ring_load_any(void *dst, const void *src, size_t n)
{
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    while (n > 0 && ((uintptr_t)s & 7) != 0) {
        size_t w = ring_word((uintptr_t)s, n);
        ring_ld_word(d, s, w);
        d += w, s += w, n -= w;
    }
    // The body: aligned 8-byte words, four at a time.
    for (; n >= 32; d += 32, s += 32, n -= 32) {
        uint64_t v0 = ring_ld((const uint64_t *)s), v1 = ring_ld((const uint64_t *)(s + 8));
        uint64_t v2 = ring_ld((const uint64_t *)(s + 16)), v3 = ring_ld((const uint64_t *)(s + 24));
        memcpy(d, &v0, 8);
        memcpy(d + 8, &v1, 8);
        memcpy(d + 16, &v2, 8);
        memcpy(d + 24, &v3, 8);
    }
    while (n > 0) {
        size_t w = ring_word((uintptr_t)s, n);
        ring_ld_word(d, s, w);
        d += w, s += w, n -= w;
    }
}

/* ring_load_any with the one-word copy (a value, a time) inline. */
__attribute__((always_inline)) inline void ring_load(void *dst, const void *src, size_t n)
{
    if (n == 8 && ((uintptr_t)src & 7) == 0) {
        ring_ld_word((uint8_t *)dst, (const uint8_t *)src, 8);
        return;
    }
    ring_load_any(dst, src, n);
}

/* Copies n bytes into shared memory dst (the inserter's side). */
inline void ring_store(void *dst, const void *src, size_t n)
{
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    while (n > 0 && ((uintptr_t)d & 7) != 0) {
        size_t w = ring_word((uintptr_t)d, n);
        ring_st_word(d, s, w);
        d += w, s += w, n -= w;
    }
    for (; n >= 32; d += 32, s += 32, n -= 32) {
        uint64_t v0, v1, v2, v3;
        memcpy(&v0, s, 8);
        memcpy(&v1, s + 8, 8);
        memcpy(&v2, s + 16, 8);
        memcpy(&v3, s + 24, 8);
        ring_st((uint64_t *)d, v0);
        ring_st((uint64_t *)(d + 8), v1);
        ring_st((uint64_t *)(d + 16), v2);
        ring_st((uint64_t *)(d + 24), v3);
    }
    while (n > 0) {
        size_t w = ring_word((uintptr_t)d, n);
        ring_st_word(d, s, w);
        d += w, s += w, n -= w;
    }
}

/* The 8-byte value src into the ring at p, which the caller knows to be
 * aligned: a ring starts 8-aligned (both memory drivers hand out blocks
 * so), and records of 8 or 16 bytes keep every slot so. */
inline void ring_put8(uint8_t *p, const void *src)
{
    uint64_t v;
    memcpy(&v, src, 8);
    ring_st((uint64_t *)(void *)p, v);
}

/* One value of n bytes into the ring: the common aligned 8-byte value is
 * one store. */
inline void ring_store_value(uint8_t *dst, const uint8_t *src, size_t n)
{
    if (n == 8 && ((uintptr_t)dst & 7) == 0) ring_st_word(dst, src, 8);
    else ring_store(dst, src, n);
}

/* The 8-byte value at a shared address: one access when it is aligned
 * (records of L columns with values of 4 bytes, say, are not all). */
inline uint64_t ring_ld64(const uint8_t *p)
{
    if (((uintptr_t)p & 7) == 0) return ring_ld((const uint64_t *)p);
    uint64_t v;
    ring_load(&v, p, 8);
    return v;
}
inline void ring_st64(uint8_t *p, uint64_t v)
{
    if (((uintptr_t)p & 7) == 0) ring_st((uint64_t *)p, v);
    else ring_store(p, &v, 8);
}

/* Bit-packed rings (boolean M columns): flags of count samples of width
 * bits each from sample start, like eci_store_bit and eci_restore_bit,
 * one byte access at a time. Only the inserter writes, so its
 * read-modify-write of a byte needs no atomic exchange. */
inline void ring_store_bits(uint8_t *bytes, const uint8_t *flags, int64_t start, int64_t count, int64_t width)
{
    int64_t bit = start * width;
    for (int64_t i = 0; i < count * width; ++i, ++bit) {
        uint8_t *b = bytes + (bit >> 3);
        uint8_t mask = (uint8_t)(1u << (bit & 7));
        uint8_t v = ring_ld(b);
        ring_st(b, flags[i] != 0 ? (uint8_t)(v | mask) : (uint8_t)(v & ~mask));
    }
}

inline void ring_load_bits(uint8_t *flags, const uint8_t *bytes, int64_t start, int64_t count, int64_t width)
{
    int64_t bit = start * width;
    for (int64_t i = 0; i < count * width; ++i, ++bit) flags[i] = (uint8_t)((ring_ld(bytes + (bit >> 3)) >> (bit & 7)) & 1u);
}

} // namespace sdts

#endif /* SDTS_RING_H */
