/*
 * varint.cpp - variable-length unsigned integers of the full-text posting
 * lists, in the layout of the SQLite file format's varint.
 *
 * Most significant group first. Bytes 1..8 carry 7 value bits each, with
 * the high bit set when another byte follows; a ninth byte carries 8 bits.
 *
 *   value range            bytes  layout
 *   0 .. 0x7F              1      0vvvvvvv
 *   0x80 .. 0x3FFF         2      1vvvvvvv 0vvvvvvv
 *   ...                    k      (1vvvvvvv){k-1} 0vvvvvvv      k <= 8
 *   2^56 .. 2^64-1         9      (1vvvvvvv){8} vvvvvvvv
 */
#include <stdint.h>

#include "eci_str.h"

extern "C" {

int eci_put_comp_varint(uint64_t value, uint8_t *dst)
{
    if ((value & 0xFF00000000000000ull) != 0) {
        dst[8] = (uint8_t)value;
        value >>= 8;
        for (int i = 7; i >= 0; i--) {
            dst[i] = (uint8_t)((value & 0x7F) | 0x80);
            value >>= 7;
        }
        return 9;
    }
    uint8_t groups[8];
    int n = 0;
    do {
        groups[n++] = (uint8_t)((value & 0x7F) | 0x80);
        value >>= 7;
    } while (value != 0);
    groups[0] &= 0x7F;
    for (int i = 0; i < n; i++)
        dst[i] = groups[n - 1 - i];
    return n;
}

int eci_get_comp_varint(const uint8_t *src, uint64_t *value)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        v = (v << 7) | (src[i] & 0x7F);
        if ((src[i] & 0x80) == 0) {
            *value = v;
            return i + 1;
        }
    }
    *value = (v << 8) | src[8];
    return 9;
}

} // extern "C"
