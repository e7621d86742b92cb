/*
 * eci_code.h - the engine's character encodings.
 *
 * Text is stored and compared in one of five encodings. Everything that must
 * know where a character starts and ends goes through one table of text
 * operations per encoding; a call site picks its table once, by indexing
 * eci_g_code_fn with the language code, and then calls through the slots.
 *
 * Positions are byte pointers in every encoding, UTF-16 included: a UTF-16
 * string is a run of 16-bit units in the table's byte order (no alignment is
 * required) ended by one zero unit.
 *
 * No operation allocates, locks or reads a setting. No stepping, counting,
 * copying or conversion passes the terminator, also when a multi-byte
 * character is cut short by it (such a truncated character counts as one
 * character made of the bytes before the terminator). The tables and arrays
 * are constant and shared by all threads.
 */
#ifndef ECI_CODE_H
#define ECI_CODE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Language code: an index into eci_g_lang_name and eci_g_code_fn; the same
 * numbers are written into block-file and dump headers. */
typedef int32_t ecilang_t;

#define ECILANG_SJIS 0
#define ECILANG_EUC 1
#define ECILANG_UTF8 2
#define ECILANG_UTF16LE 3
#define ECILANG_UTF16BE 4
#define ECILANG_COUNT 5

/* Character classes of chrchk. */
#define ECICHR_END 0        /* the terminator, or a null position */
#define ECICHR_ASCII 1      /* single-byte (ASCII) character */
#define ECICHR_MULTI 2      /* multi-byte character */
#define ECICHR_ZSPACE 3     /* full-width space */
#define ECICHR_ZUPPER 4     /* full-width upper-case letter */
#define ECICHR_ZLOWER 5     /* full-width lower-case letter */
#define ECICHR_ZDIGIT 6     /* full-width digit */
#define ECICHR_HIRAGANA 7   /* hiragana */
#define ECICHR_KATAKANA 8   /* (full-width) katakana */
#define ECICHR_HANKANA 9    /* half-width katakana and its punctuation */

/* Conversion flags of chrcvt and strcvt; any combination. Where several
 * apply to one character, the lowest bit wins. */
#define ECICVT_ZDIGIT_TO_ASCII 0x001 /* full-width digit to ASCII digit */
#define ECICVT_ZUPPER_TO_ASCII 0x002 /* full-width upper case to ASCII */
#define ECICVT_ZLOWER_TO_ASCII 0x004 /* full-width lower case to ASCII */
#define ECICVT_ZLOWER_TO_ZUPPER 0x008
#define ECICVT_ZUPPER_TO_ZLOWER 0x010
#define ECICVT_HANKANA_TO_ZEN 0x020  /* a following sound mark is merged */
#define ECICVT_HIRA_TO_KATA 0x040
#define ECICVT_ZSPACE_TO_SPACE 0x080
#define ECICVT_TAB_TO_SPACE 0x100
#define ECICVT_LOWER_TO_UPPER 0x200  /* ASCII letters only */
#define ECICVT_UPPER_TO_LOWER 0x400  /* with 0x200 the cases are swapped */

/* One encoding's text operations; the slot order is fixed. Counts are in
 * characters unless they say bytes. */
typedef struct ecicodefn {
    /* The encoding's name, the same text as in eci_g_lang_name. */
    const char *name;
    /* Copies src up to and including its terminator; returns dst. */
    char *(*strcpy)(char *dst, const char *src);
    /* Copies at most n whole characters of src and a terminator; returns
     * dst. */
    char *(*strncpy)(char *dst, const char *src, int32_t n);
    /* Size in bytes without the terminator; a non-zero flag adds the
     * terminator's size (1 byte; 2 for UTF-16). */
    int32_t (*strblen)(const char *s, int32_t flag);
    /* Number of characters. */
    int32_t (*strlen)(const char *s);
    /* Signed difference of the first unequal bytes (UTF-16: units). */
    int (*strcmp)(const char *a, const char *b);
    /* As strcmp over at most n characters. */
    int (*strncmp)(const char *a, const char *b, int32_t n);
    /* Appends src to dst; returns dst. */
    char *(*strcat)(char *dst, const char *src);
    /* Start of the next character; null when pos is null or at the
     * terminator. */
    char *(*strinc)(const char *pos);
    /* Start of the character before pos in the text that begins at start;
     * null when pos is null or not after start. Nothing before start is
     * read, so a truncated or stray character at the start of the text
     * never takes the step outside it. */
    char *(*strdec)(const char *start, const char *pos);
    /* 1 when the whole string is well formed in the encoding, else 0. */
    int (*strchk)(const char *s);
    /* Converts src with chrcvt into dst and terminates it; returns dst.
     * dst must hold the result (SJIS can double the size; the other
     * encodings never grow). */
    char *(*strcvt)(const char *src, char *dst, uint32_t flags);
    /* 1 when the character at pos belongs to class cls (ECICHR_), else 0. */
    int (*chrchk)(const char *pos, int32_t cls);
    /* Converts the character at *src into *dst under flags (ECICVT_) and
     * advances both past what was consumed and produced; at the terminator
     * nothing moves. */
    void (*chrcvt)(const char **src, char **dst, uint32_t flags);
    /* Writes an empty string into dst; returns dst. */
    char *(*setnull)(char *dst);
} ecicodefn_t;

extern const ecicodefn_t eci_g_sjis_code_fn;
extern const ecicodefn_t eci_g_euc_code_fn;
extern const ecicodefn_t eci_g_utf8_code_fn;
extern const ecicodefn_t eci_g_utf16le_code_fn;
extern const ecicodefn_t eci_g_utf16be_code_fn;

/* "SJIS", "EUC", "UTF-8", "UTF-16LE", "UTF-16BE", then null. */
extern const char *const eci_g_lang_name[ECILANG_COUNT + 1];
/* The five tables in language-code order, then null. Callers index it with
 * a code of 0 to 4 only. */
extern const ecicodefn_t *const eci_g_code_fn[ECILANG_COUNT + 1];

/* The UTF-8 strinc, for callers that do not go through a table. */
char *eci_utf8_strinc(const char *pos);

/* The code value after a 16-bit code in the unit order of lang: for
 * UTF-16BE the low 16 bits are a big-endian unit that grows by one (a carry
 * goes to the bits above); for every other code, code + 1. */
uint32_t utf16_next_code(ecilang_t lang, uint32_t code);

#ifdef __cplusplus
}
#endif

#endif /* ECI_CODE_H */
