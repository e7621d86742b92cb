/*
 * eci_str.h - string and number utilities shared by the whole engine.
 *
 * NAME=VALUE item readers (the grammar of every parameter string and of the
 * initialisation string), separated words and numbers, trimming, copies
 * through the engine allocator, bounded copies, n-gram stepping for the
 * full-text indexes, size texts with units, and the 1-9 byte varints of the
 * full-text posting lists.
 *
 * The parsers record no error: they report "nothing left" or a failed
 * conversion by their result. Only eci_str_save and eci_str_ndup allocate.
 */
#ifndef ECI_STR_H
#define ECI_STR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Parameter items ---------------------------------------------------- */

/* Copies the next item of text into name and value (each cut to its size
 * - 1 characters; both set to empty first). Returns where the rest of the
 * text begins (the terminator's position after the last item), or null when
 * no item is left, text is null or empty, or a buffer or size is unusable.
 * Values may be quoted with ", ' or {...}, without escapes. */
char *eci_str_getpar(const char *text, char *name, int name_size,
                     char *value, int value_size, int sep);
/* The same grammar in place: terminators are written into text and *name
 * and *value point into it. Returns the position after the item's
 * separator, or null when the item just taken ended the text (a non-null
 * *name then tells that one was taken), a quoted value is unclosed, or no
 * item was found. */
char *eci_str_getpar2(char *text, char **name, char **value, int sep);

/* ---- Words and numbers -------------------------------------------------- */

/* Copies the next separated word (leading spaces, tabs and separators
 * skipped, trailing spaces and tabs removed) into dst, at most size - 1
 * characters. Returns the position after its separator (or of the
 * terminator), or null when no word is left or an argument is unusable. */
char *eci_str_get_sep_word(const char *text, int sep, char *dst, int size);
/* Number of fields holding something other than spaces and tabs. */
int eci_str_count_sep_word(const char *text, int sep);
/* Field n (from 1), stripped of spaces and tabs, as a decimal integer or a
 * double; 0, or -1 when the field is missing or longer than 20 characters. */
int eci_str_sep_num(const char *text, int sep, int n, int32_t *out);
int eci_str_sep_dnum(const char *text, int sep, int n, double *out);
/* A text of decimal digits only (empty gives 0) into *out; 0, else -1. */
int eci_str_num(const char *text, int32_t *out);
/* 1 when text is non-empty and all decimal digits, else 0. Callers may pass
 * a trailing flag argument; it is ignored. */
int eci_str_is_num(const char *text, ...);
/* The byte of the first two characters read as hexadecimal digits; a
 * non-hexadecimal character counts as 0. */
int eci_str_a2b(const char *text);
/* Copies text without leading (mode 0), trailing (mode 1) or both (other)
 * spaces into dst, at most size - 1 characters; 0, or -1. */
int eci_str_trim(const char *text, int mode, char *dst, int size);

/* ---- Copies ------------------------------------------------------------- */

/* A copy from the engine allocator (empty for null), or null. */
char *eci_str_save(const char *text);
/* A copy of exactly n bytes plus a terminator, or null. */
char *eci_str_ndup(const char *text, size_t n);
/* Bounded copy and append; both return the length they tried to create. */
size_t eci_c_strlcpy(char *dst, const char *src, size_t size);
size_t eci_c_strlcat(char *dst, const char *src, size_t size);
/* Formats behind dst's text into the remaining room; returns dst's old
 * length plus the formatted length. */
size_t eci_c_strlcatf(char *dst, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* ---- N-grams (full-text indexes) ---------------------------------------- */

/* Copies the n characters at pos (fewer at the end) into buf in the
 * encoding of lang, sets *count to their number and returns the next
 * character's position (overlapping n-grams). At the terminator: *count 0
 * and null. buf needs room for n characters and a terminator. */
const char *eci_str_ngram_inc(int lang, int n, const char *pos, int *count,
                              char *buf);
/* As eci_str_ngram_inc, but returns the position after the whole n-gram
 * (non-overlapping) and puts the position after its first character into
 * *next. At the terminator: *count 0 and null; pos itself when nothing was
 * copied (n of 0 or less). Both return null (count 0) for a language code
 * outside 0..4 or a null argument. */
const char *eci_str_ngram_ninc(int lang, int n, const char *pos,
                               const char **next, int *count, char *buf);

/* ---- Sizes -------------------------------------------------------------- */

/* Size unit codes. */
#define ECI_UNIT_BYTE 0
#define ECI_UNIT_KB 1
#define ECI_UNIT_MB 2
#define ECI_UNIT_GB 3

/* Leading decimal digits (as a 32-bit number, none give 0) into *num and
 * the unit code of the character right after them into *unit: "G"/"g" 3,
 * "M"/"m" 2, "K" 1 (upper case only), anything else 0. 0, or -1 for null
 * arguments. */
int eci_unit_cvt_sz_str(const char *text, int32_t *num, int32_t *unit);
/* The number shifted by the unit in 32-bit signed arithmetic, then widened:
 * sizes of 2 GiB and more come out negative or 0. */
int64_t eci_unit_cvt_sz_byte(const char *text);
/* Unit code of one unit letter: "B"/"b" 0, "K" 1, "M"/"m" 2, "G"/"g" 3,
 * any other character -1. */
int egi_unit_cvt_sz_char(int c);

/* ---- Quoting ------------------------------------------------------------ */

#define ECI_QUOTE_UNQUOTABLE (-1) /* the value holds ', " and a brace */
#define ECI_QUOTE_NO_ROOM (-2)    /* out is too small */

/* Writes value into out (size bytes with the terminator) so that the
 * parameter readers give it back whole: bare when it needs no quotes (and
 * force is 0), else in the first of '', "" or {} whose closing character
 * it does not hold. The length written, or one of the negative results
 * above; records no error. */
int eci_str_quote_value(const char *value, char *out, size_t size, int force);

/* ---- Variable-length integers ------------------------------------------- */

/* Longest varint in bytes. */
#define ECI_VARINT_MAX 9

/* Writes value (1-9 bytes, most significant group first) and returns the
 * number of bytes written. */
int eci_put_comp_varint(uint64_t value, uint8_t *dst);
/* Reads one value and returns the number of bytes read, 1 to 9. */
int eci_get_comp_varint(const uint8_t *src, uint64_t *value);

#ifdef __cplusplus
}
#endif

#endif /* ECI_STR_H */
