/*
 * unit.cpp - size texts with a unit letter: "64K", "2m", "1G".
 *
 * Only an upper-case K means kibibytes here; "64k" is 64 bytes. The
 * settings reader has its own, different size rules.
 */
#include <stdint.h>

#include "eci_str.h"

extern "C" {

int eci_unit_cvt_sz_str(const char *text, int32_t *num, int32_t *unit)
{
    if (num != nullptr)
        *num = 0;
    if (unit != nullptr)
        *unit = ECI_UNIT_BYTE;
    if (text == nullptr || num == nullptr || unit == nullptr)
        return -1;
    /* Digits are read straight from the text, however many there are; a
     * number beyond 32 bits is held at the largest one rather than wrapped
     * into a small, plausible size. */
    const char *p = text;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (v <= INT32_MAX)
            v = v * 10 + (*p - '0');
    }
    *num = v > INT32_MAX ? INT32_MAX : (int32_t)v;
    switch (*p) {
    case 'G':
    case 'g': *unit = ECI_UNIT_GB; break;
    case 'M':
    case 'm': *unit = ECI_UNIT_MB; break;
    case 'K': *unit = ECI_UNIT_KB; break;
    default: *unit = ECI_UNIT_BYTE; break;
    }
    return 0;
}

/* The shift is done on 32 bits: sizes of 2 GiB and more come out negative
 * or 0, and callers take only positive results. */
int64_t eci_unit_cvt_sz_byte(const char *text)
{
    int32_t num, unit;
    if (eci_unit_cvt_sz_str(text, &num, &unit) != 0)
        return 0;
    const uint32_t bits = (uint32_t)num << (10 * unit);
    return (int64_t)(int32_t)bits;
}

int egi_unit_cvt_sz_char(int c)
{
    switch (c) {
    case 'B':
    case 'b': return ECI_UNIT_BYTE;
    case 'K': return ECI_UNIT_KB;
    case 'M':
    case 'm': return ECI_UNIT_MB;
    case 'G':
    case 'g': return ECI_UNIT_GB;
    default: return -1;
    }
}

} // extern "C"
