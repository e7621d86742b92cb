/*
 * xorbased.h - the XOR coding of consecutive doubles that compressed
 * middle-rate columns keep their blocks in, and that their data in the
 * data files is written with.
 *
 * The coded form is a bit stream: bit k is bit (k mod 8) of byte k / 8,
 * and a field of several bits has its least significant bit first.
 *
 *   bits            meaning
 *   64              first value, unchanged
 *   then per value v after p (x = v ^ p):
 *   1: 0            x == 0, v repeats p
 *   2: 1 1 | n      x in the current window: n = 64 - L0 - T0 bits of x >> T0
 *   2: 1 0 | 5 | 6 | w
 *                   new window: lead (capped at 31), w - 1, then w bits of
 *                   x >> trail; L0 = lead, T0 = 64 - lead - w
 *
 * The window starts as L0 = T0 = 0 (all 64 bits). The new window is
 * taken unless x fits the current one and the current one is less than
 * 11 bits wider than x's meaningful bits.
 */
#ifndef XORBASED_H
#define XORBASED_H

#include <stddef.h>
#include <stdint.h>

#define SDTS_E_XORDATA 82910 /* XOR coded stream ends early or is damaged */

/* Codes count values into out (out_bytes long, cleared first). Returns the
 * number of bits written (64 for one value, 0 for none), or -1 when out
 * is too small; nothing is recorded, the caller keeps the raw bytes. */
int64_t eci_xor_enc_dbl(const double *values, int32_t count, void *out, size_t out_bytes);

/* Decodes count values from coded (coded_bytes long) into out. Returns
 * the bits consumed, or -1 with SDTS_E_XORDATA when the stream ends before
 * count values or holds a window that does not fit 64 bits; the reader
 * never looks past coded_bytes. A count below 2 copies the first value
 * only (none for 0). */
int64_t eci_xor_dec_dbl(const void *coded, size_t coded_bytes, double *out, int32_t count);

#endif /* XORBASED_H */
