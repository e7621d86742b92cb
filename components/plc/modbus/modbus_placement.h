// Placing the values of a Modbus reply into a register's data: register words converted to
// native elements, bits spread over bytes of 0 or 1. Each has a plain form and vector forms
// (SSE2: 16 bytes a step; AVX2: 32 register bytes or 32 bits a step); the exchange uses the best
// form the machine has (asked once), and the tests run every form the machine can run against a
// plain reading of the reply, so that the forms a machine without AVX2 takes are tested too.
// Internal to the library and its tests.
#pragma once

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>

#include "cfg.h"

namespace corvantaquor::component::standard::commons::plc::modbus::placement {

enum class Vectors { NONE, SSE2, AVX2 };

// The best form this machine runs.
inline Vectors best() {
#ifdef __SSE2__
    __builtin_cpu_init();  // static initialisers may run before the library's own
    return __builtin_cpu_supports("avx2") ? Vectors::AVX2 : Vectors::SSE2;
#else
    return Vectors::NONE;
#endif
}

#ifdef __SSE2__
// Sixteen bytes of registers converted: the bytes of each register swapped, then for 4- and
// 8-byte elements with the most significant word first (Whole 4 or 8) the registers of each
// element reversed; that is, every unit of 2, 4 or 8 bytes reversed.
template <int Whole>
inline __m128i convert16(__m128i v) {
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    if constexpr (Whole == 4)
        v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
    else if constexpr (Whole == 8)
        v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3)), _MM_SHUFFLE(0, 1, 2, 3));
    return v;
}

// The first want (at least 16) bytes converted sixteen at a time; the bytes the steps leave are
// covered by one more step over the last sixteen when that starts on a unit boundary (it writes
// some bytes twice, with the same values). Where the steps stopped.
template <int Whole>
long place_vectors(const unsigned char* wire, unsigned char* out, long want) {
    long at = 0;
    for (; at + 16 <= want; at += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at),
                         convert16<Whole>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wire + at))));
    const long last = want - 16;
    if (at < want && last % (Whole == 0 ? 2 : Whole) == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + last),
                         convert16<Whole>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wire + last))));
        at = want;
    }
    return at;
}

// The same with 32-byte steps, one byte shuffle each (machines with AVX2).
__attribute__((target("avx2"))) inline void shuffle32(const unsigned char* wire, unsigned char* out,
                                                      const char* order) {
    const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(order));
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wire));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_shuffle_epi8(v, mask));
}

// Byte positions reversing every unit of 2, 4 or 8 bytes, for both 16-byte lanes.
struct UnitOrder {
    alignas(32) char order[32];
    explicit constexpr UnitOrder(int unit) : order{} {
        for (int i = 0; i < 32; ++i) order[i] = static_cast<char>((i & 15) - i % unit + (unit - 1 - i % unit));
    }
};

template <int Whole>
__attribute__((target("avx2"))) long place_vectors_avx2(const unsigned char* wire, unsigned char* out, long want) {
    constexpr int unit = Whole == 0 ? 2 : Whole;
    static constexpr UnitOrder ORDER(unit);
    if (want < 32) return place_vectors<Whole>(wire, out, want);
    long at = 0;
    for (; at + 32 <= want; at += 32) shuffle32(wire + at, out + at, ORDER.order);
    const long last = want - 32;
    if (at < want && last % unit == 0) {
        shuffle32(wire + last, out + last, ORDER.order);
        at = want;
    }
    return at;
}

#endif

// The first steps of a conversion of want (at least 16) bytes in the given form; where they stopped.
template <Vectors V, int Whole>
long vectors(const unsigned char* wire, unsigned char* out, long want) {
#ifdef __SSE2__
    if constexpr (V == Vectors::AVX2)
        return place_vectors_avx2<Whole>(wire, out, want);
    else if constexpr (V == Vectors::SSE2)
        return place_vectors<Whole>(wire, out, want);
#endif
    (void)wire, (void)out, (void)want;
    return 0;
}

// nregs registers from the wire into native elements: 4- and 8-byte elements with the most
// significant word first are reversed whole; otherwise each register's two bytes swap (which,
// with the least significant word first, gives the native order too). The conversion reads the
// reply and writes only the register's own data, so registers sharing reply bytes never see
// each other's swaps. Vector or word loads and byte swaps, never byte by byte: this runs for
// every register of every exchange.
template <Vectors V>
void words(_reg_t* reg, const unsigned char* wire, int nregs) {
    if (nregs > 125) nregs = 125;
    const long bytes = 2L * nregs;
    const int size = reg->dtype == DT_STR ? 1 : reg->dtype_size;
    long want = long(reg->count) * size;
    if (want > bytes) want = bytes;
    const long room = reg->data_size < 4 ? 4 : reg->data_size;
    if (want > room) want = room;
    auto* out = static_cast<unsigned char*>(reg->data);
    const bool whole_big = reg->endian == PLC_ENDIAN_BIG && (size == 4 || size == 8);
    long at = 0;
    if (V != Vectors::NONE && want >= 16) {
        if (!whole_big)
            at = vectors<V, 0>(wire, out, want);
        else if (size == 4)
            at = vectors<V, 4>(wire, out, want);
        else
            at = vectors<V, 8>(wire, out, want);
    }
    if (whole_big && size == 8) {
        for (; at + 8 <= want; at += 8) {
            uint64_t v;
            memcpy(&v, wire + at, 8);
            v = __builtin_bswap64(v);
            memcpy(out + at, &v, 8);
        }
    } else if (whole_big) {
        for (; at + 4 <= want; at += 4) {
            uint32_t v;
            memcpy(&v, wire + at, 4);
            v = __builtin_bswap32(v);
            memcpy(out + at, &v, 4);
        }
    } else {
        for (; at + 2 <= want; at += 2) {
            uint16_t v;
            memcpy(&v, wire + at, 2);
            v = __builtin_bswap16(v);
            memcpy(out + at, &v, 2);
        }
    }
    if (at < want) {
        // A part of an element (an odd string length, or less room than the reply holds): its
        // bytes are those of the whole element converted, as far as they go; an element the
        // reply holds only in part stays as received.
        unsigned char tmp[8];
        const int whole = whole_big ? size : 2;
        if (at + whole <= bytes)
            for (int i = 0; i < whole; ++i) tmp[i] = wire[at + (whole == 2 ? (i ^ 1) : whole - 1 - i)];
        else
            memcpy(tmp, wire + at, static_cast<size_t>(bytes - at));
        memcpy(out + at, tmp, static_cast<size_t>(want - at));
    }
}

// Each byte value spread over eight bytes of 0 or 1, least significant bit first (the host is
// little-endian, as every placement here assumes).
constexpr uint64_t spread(unsigned v) {
    uint64_t out = 0;
    for (int b = 0; b < 8; ++b) out |= uint64_t((v >> b) & 1) << (8 * b);
    return out;
}
constexpr auto make_spread_table() {
    std::array<uint64_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) t[v] = spread(v);
    return t;
}
inline constexpr std::array<uint64_t, 256> SPREAD = make_spread_table();

#ifdef __SSE2__
// The low 32 bits of the 8-byte word in each lane (least significant first) as 32 bytes of 0 or
// 1: each byte of the bits copied to eight output bytes, masked with its own bit, and every
// nonzero byte made 1.
__attribute__((target("avx2"))) inline void spread32(__m256i words, unsigned char* out) {
    const __m256i which = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                           2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    __m256i v = _mm256_shuffle_epi8(words, which);
    v = _mm256_and_si256(v, _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL)));
    v = _mm256_min_epu8(v, _mm256_set1_epi8(1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
}

// 32 bits of the field from bit `bit` on, the bits ending before byte limit: read as one word
// from the bit's byte, or as the word that ends at the limit, or (a field of fewer than 8
// bytes) byte by byte.
__attribute__((target("avx2"))) inline uint32_t bits32(const unsigned char* field, int bit, int limit) {
    const int at = bit >> 3;
    uint64_t w = 0;
    if (at + 8 <= limit) {
        memcpy(&w, field + at, 8);
        return static_cast<uint32_t>(w >> (bit & 7));
    }
    if (limit >= 8) {
        memcpy(&w, field + limit - 8, 8);
        return static_cast<uint32_t>(w >> (bit - 8 * (limit - 8)));
    }
    for (int k = 0; at + k < limit; ++k) w |= uint64_t(field[at + k]) << (8 * k);
    return static_cast<uint32_t>(w >> (bit & 7));
}

// nbits (at least 32) bits from bit first_bit on, 32 a step; the last step, when the others
// leave some, covers the last 32 bits (placing some twice, with the same values). Only the
// limit bytes that hold wanted bits are read. Every step but the last starts at the same bit
// of a byte, so its word is loaded straight into the vector and shifted there.
__attribute__((target("avx2"))) inline void place_bits_avx2(unsigned char* out, const unsigned char* field,
                                                            int first_bit, int nbits, int limit) {
    const __m256i shift = _mm256_set1_epi64x(first_bit & 7);
    const unsigned char* in = field + (first_bit >> 3);
    // Step k reads the 8 bytes from in + 4k: the steps whose bytes lie inside, counted first.
    const int safe = limit - (first_bit >> 3) - 8;
    int steps = safe < 0 ? 0 : safe / 4 + 1;
    if (steps > nbits / 32) steps = nbits / 32;
    unsigned char* to = out;
#pragma GCC unroll 4
    for (int k = 0; k < steps; ++k, in += 4, to += 32) {
        long long w;
        memcpy(&w, in, 8);
        spread32(_mm256_srlv_epi64(_mm256_set1_epi64x(w), shift), to);
    }
    int i = 32 * steps;
    for (; i + 32 <= nbits; i += 32) spread32(_mm256_set1_epi64x(bits32(field, first_bit + i, limit)), out + i);
    if (i < nbits) spread32(_mm256_set1_epi64x(bits32(field, first_bit + nbits - 32, limit)), out + nbits - 32);
}
#endif

// nbits bits from bit first_bit of the field into bytes of 0 or 1: 32 at a time in the AVX2
// form, else eight at a time (a table lookup and one 8-byte store each).
// A byte of the field is read only when it holds a wanted bit.
template <Vectors V>
void bits(_reg_t* reg, const unsigned char* field, int first_bit, int nbits) {
    auto* out = static_cast<unsigned char*>(reg->data);
    const int room = reg->data_size < 4 ? 4 : reg->data_size;
    if (nbits > room) nbits = room;
#ifdef __SSE2__
    if (V == Vectors::AVX2 && nbits >= 32) {
        place_bits_avx2(out, field, first_bit, nbits, (first_bit + nbits + 7) >> 3);
        return;
    }
#endif
    const int whole = nbits & ~7;
    int i = 0;
    const unsigned shift = static_cast<unsigned>(first_bit & 7);
    const unsigned char* in = field + (first_bit >> 3);
    if (shift == 0) {
        for (; i < whole; i += 8, ++in) memcpy(out + i, &SPREAD[in[0]], 8);
    } else {
        for (; i < whole; i += 8, ++in) {
            const unsigned v = (unsigned(in[0]) >> shift | unsigned(in[1]) << (8 - shift)) & 0xFF;
            memcpy(out + i, &SPREAD[v], 8);
        }
    }
    if (i < nbits) {
        const int take = nbits - i;
        unsigned v = unsigned(in[0]) >> shift;
        if (shift != 0 && take > static_cast<int>(8 - shift)) v |= unsigned(in[1]) << (8 - shift);
        const uint64_t spread_bits = SPREAD[v & 0xFF];
        memcpy(out + i, &spread_bits, static_cast<size_t>(take));
    }
}

// The placements in the form v, chosen at run time (bits have no SSE2 form: it places as the plain one).
inline void words_in(Vectors v, _reg_t* reg, const unsigned char* wire, int nregs) {
    switch (v) {
        case Vectors::AVX2:
            return words<Vectors::AVX2>(reg, wire, nregs);
        case Vectors::SSE2:
            return words<Vectors::SSE2>(reg, wire, nregs);
        case Vectors::NONE:
            break;
    }
    words<Vectors::NONE>(reg, wire, nregs);
}

inline void bits_in(Vectors v, _reg_t* reg, const unsigned char* field, int first_bit, int nbits) {
    if (v == Vectors::AVX2)
        bits<Vectors::AVX2>(reg, field, first_bit, nbits);
    else
        bits<Vectors::NONE>(reg, field, first_bit, nbits);
}

}  // namespace corvantaquor::component::standard::commons::plc::modbus::placement
