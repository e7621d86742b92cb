/*
 * str_base64.cpp - base64 with the RFC 4648 standard alphabet.
 *
 * Decoding is lenient by design: it takes the leading run of alphabet
 * characters and decodes what it can, so padding, a blank or the end of a
 * header field all simply stop it.
 */
#include <stdint.h>

#include "eci_strconv.h"

namespace {

// A character's position here is its 6-bit value. The encoder indexes this string and the decode
// table is inverted from it, so both directions stay in step.
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Value of each byte in the alphabet, -1 for any other byte. */
struct DecodeTable {
    int8_t v[256];
    constexpr DecodeTable() : v()
    {
        for (int i = 0; i < 256; i++)
            v[i] = -1;
        // Stops at 64 so that the literal's own zero byte keeps -1; that is what ends alphabet_run
        // at the end of a text.
        for (int i = 0; i < 64; i++)
            v[(unsigned char)kAlphabet[i]] = (int8_t)i;
    }
};
constexpr DecodeTable kDecode;

// The cast keeps bytes above 7F from becoming negative indexes where char is signed.
int value_of(char c) { return kDecode.v[(unsigned char)c]; }

int64_t alphabet_run(const char *text)
{
    int64_t n = 0;
    while (value_of(text[n]) >= 0)
        n++;
    return n;
}

} // namespace

extern "C" {

int64_t eci_str_base64_decode_length(const char *text)
{
    // An upper bound, terminator included: a run of 6 characters gives 7, though decoding writes 4
    // bytes and a zero.
    const int64_t n = text != nullptr ? alphabet_run(text) : 0;
    return ((n + 3) / 4) * 3 + 1;
}

// Returns the byte count without the zero it appends, whereas eci_str_base64_encode counts its
// terminator.
int64_t eci_str_base64_decode(void *dst, const char *text)
{
    if (dst == nullptr)
        return 0;
    uint8_t *out = (uint8_t *)dst;
    const int64_t n = text != nullptr ? alphabet_run(text) : 0;
    int64_t w = 0;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint32_t g = (uint32_t)value_of(text[i]) << 18 |
                           (uint32_t)value_of(text[i + 1]) << 12 |
                           (uint32_t)value_of(text[i + 2]) << 6 |
                           (uint32_t)value_of(text[i + 3]);
        out[w++] = (uint8_t)(g >> 16);
        out[w++] = (uint8_t)(g >> 8);
        out[w++] = (uint8_t)g;
    }
    const int64_t rest = n - i;
    // A single leftover character carries only 6 bits, less than a byte, and is dropped. Three
    // yield two bytes: "TWE=" has a run of 3 with values 19, 22 and 4, giving 4D 61.
    if (rest >= 2) {
        uint32_t g = (uint32_t)value_of(text[i]) << 18 |
                     (uint32_t)value_of(text[i + 1]) << 12;
        if (rest == 3)
            g |= (uint32_t)value_of(text[i + 2]) << 6;
        out[w++] = (uint8_t)(g >> 16);
        if (rest == 3)
            out[w++] = (uint8_t)(g >> 8);
    }
    out[w] = 0;
    return w;
}

int64_t eci_str_base64_encode_length(int64_t n)
{
    return ((n + 2) / 3) * 4 + 1;
}

int64_t eci_str_base64_encode(char *dst, const void *data, int64_t n)
{
    if (dst == nullptr)
        return 0;
    const uint8_t *in = (const uint8_t *)data;
    int64_t w = 0;
    int64_t i = 0;
    // Null data or n of 0 yields the empty string and a return of 1.
    if (in != nullptr) {
        for (; i + 3 <= n; i += 3) {
            const uint32_t g = (uint32_t)in[i] << 16 |
                               (uint32_t)in[i + 1] << 8 | in[i + 2];
            dst[w++] = kAlphabet[g >> 18];
            dst[w++] = kAlphabet[(g >> 12) & 63];
            dst[w++] = kAlphabet[(g >> 6) & 63];
            dst[w++] = kAlphabet[g & 63];
        }
        const int64_t rest = n - i;
        if (rest > 0) {
            // Missing bytes count as zero bits: the lone byte 4D becomes values 19 and 16, hence
            // "TQ==".
            uint32_t g = (uint32_t)in[i] << 16;
            if (rest == 2)
                g |= (uint32_t)in[i + 1] << 8;
            dst[w++] = kAlphabet[g >> 18];
            dst[w++] = kAlphabet[(g >> 12) & 63];
            dst[w++] = rest == 2 ? kAlphabet[(g >> 6) & 63] : '=';
            dst[w++] = '=';
        }
    }
    dst[w] = '\0';
    return w + 1;
}

} // extern "C"
