/*
 * eci_bit.h - packing of one-byte flags into bits.
 *
 * Bit n of a byte array is bit (n mod 8) of byte n / 8, counted from the
 * least significant bit. An element of width w at index i occupies bits
 * i x w to i x w + w - 1.
 */
#ifndef ECI_BIT_H
#define ECI_BIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes count x width flags (non-zero is 1) as bits from bit start x width
 * on; the other bits of bytes are kept. Null arrays or a non-positive
 * count or width, or a negative start, do nothing. */
void eci_store_bit(uint8_t *bytes, const uint8_t *flags, int start, int count, int width);
/* Reads count x width bits from bit start x width into flags of 0 or 1;
 * same argument rules. */
void eci_restore_bit(uint8_t *flags, const uint8_t *bytes, int start, int count, int width);

#ifdef __cplusplus
}
#endif

#endif /* ECI_BIT_H */
