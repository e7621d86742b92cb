/*
 * bit.cpp - packing of one-byte flags into bits and back.
 */
#include "eci_bit.h"

namespace {

bool usable(const void *a, const void *b, int start, int count, int width)
{
    return a != nullptr && b != nullptr && start >= 0 && count > 0 && width > 0;
}

}  // namespace

extern "C" {

void eci_store_bit(uint8_t *bytes, const uint8_t *flags, int start, int count, int width)
{
    if (!usable(bytes, flags, start, count, width)) return;
    // Bit positions run in 64 bits: start x width overflows 32 bits for
    // large arrays of wide elements.
    const int64_t n = (int64_t)count * width;
    int64_t bit = (int64_t)start * width;
    for (int64_t i = 0; i < n; ++i, ++bit) {
        const uint8_t mask = (uint8_t)(1u << (bit & 7));
        if (flags[i] != 0)
            bytes[bit >> 3] |= mask;
        else
            bytes[bit >> 3] &= (uint8_t)~mask;
    }
}

void eci_restore_bit(uint8_t *flags, const uint8_t *bytes, int start, int count, int width)
{
    if (!usable(flags, bytes, start, count, width)) return;
    const int64_t n = (int64_t)count * width;
    int64_t bit = (int64_t)start * width;
    for (int64_t i = 0; i < n; ++i, ++bit) flags[i] = (uint8_t)((bytes[bit >> 3] >> (bit & 7)) & 1u);
}

}  // extern "C"
