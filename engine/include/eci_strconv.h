/*
 * eci_strconv.h - date texts and text codecs of the engine.
 *
 * ISO-8601 date-time texts to times since 1970, local date-time texts of
 * the fixed layout "YYYY-MM-DD hh:mm:ss" to microsecond timestamps, the
 * digit mask check used on date texts, base64, hexadecimal, random
 * alphanumeric texts (login nonces) and the 6-bit character form of
 * integers.
 *
 * These report failure by their result only (-1, 0 or null); none records
 * an error of its own except eci_str_random when the kernel's random source
 * fails. The calendar conversions they call record their own.
 */
#ifndef ECI_STRCONV_H
#define ECI_STRCONV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Error recorded when the kernel's random source cannot be read (SYS). */
#define ECI_STR_ERR_RANDOM 320

/* ---- Date texts ---------------------------------------------------------- */

/* Reads an ISO-8601 text into *out (set to 0 first): nanoseconds since 1970
 * with nano set, else whole seconds (a fraction is then ignored, not even
 * checked). Date YYYY-MM-DD or YYYYMMDD; then the end (midnight: UTC when
 * date_utc is set, else local), or "T" or a blank and hh:mm:ss or hhmmss;
 * an optional ".fraction" (3, 6 or 9 digits with nano); then the end or "Z"
 * (UTC), or "+"/"-" followed by exactly hhmm or hh. 0, or -1 for any other
 * form and for a time before 1970 or beyond what *out can hold. */
int eci_str_iso_to_epoch(const char *text, uint64_t *out, int date_utc,
                         int nano);

/* text null: *out is the current time in microseconds. Otherwise text must
 * be "YYYY-MM-DD hh:mm:ss" in local time; *out is its seconds since 1970
 * times 1000000 plus usec. -1 when the layout does not match, the date or
 * time does not exist in the local zone (02-30, a skipped daylight-saving
 * hour) or it lies before 1970. */
int eci_str_local_to_ts(uint64_t *out, const char *text, int64_t usec);

/* 1 when text matches mask, else 0. "#" matches one decimal digit, "*"
 * matches whatever follows, the end of mask only the end of text, any other
 * character itself. Only the first 255 positions are compared: a "#" or a
 * literal at position 255 never matches. */
int eci_str_date_checkmask(const char *text, const char *mask);

/* ---- Base64 (RFC 4648 alphabet, "=" padding) ---------------------------- */

/* Room for decoding text (decoded bytes plus a terminator), from the run of
 * leading alphabet characters. */
int64_t eci_str_base64_decode_length(const char *text);
/* Decodes the leading alphabet characters of text (stops at "=", a blank,
 * the terminator or any other character) into dst, writes a zero byte
 * behind them and returns their number. A single leftover character is
 * ignored. Never fails. */
int64_t eci_str_base64_decode(void *dst, const char *text);
/* Room for encoding n bytes (text plus terminator). */
int64_t eci_str_base64_encode_length(int64_t n);
/* Encodes n bytes with padding and a terminator; returns the text's length
 * plus one. */
int64_t eci_str_base64_encode(char *dst, const void *data, int64_t n);

/* ---- Other codecs -------------------------------------------------------- */

/* Two hexadecimal digits per byte, high half first, lower case when
 * lower_case is 1, else upper case. No terminator. Returns dst; writes
 * nothing when n is not positive. */
char *eci_str_bin_to_hex(char *dst, const void *data, int64_t n,
                         int lower_case);

/* size - 1 characters from "a-zA-Z0-9" drawn from the kernel's random
 * source, then a terminator; size 1 or less writes only the terminator.
 * 0, or -1 (error ECI_STR_ERR_RANDOM, dst holds the empty text) when the
 * random source fails. */
int eci_str_random(char *dst, int size);

/* n characters of "./0-9A-Za-z", the low 6 bits of value first, then a
 * terminator; n <= 0 writes only the terminator. Returns dst. */
char *eci_str_to64(char *dst, uint64_t value, int n);

#ifdef __cplusplus
}
#endif

#endif /* ECI_STRCONV_H */
