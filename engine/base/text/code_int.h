/*
 * code_int.h - pieces shared by the encoding modules (code_*.cpp).
 *
 * Each encoding sorts the character at a position into one conversion kind;
 * code_cvt_pick then says which conversion flag, if any, acts on it, so the
 * priority order of the flags lives in one place. The half-width katakana
 * tables of all encodings are indexed alike (U+FF61 first) and share the
 * rule of which sound marks may be merged into which base.
 */
#ifndef ECI_CODE_INT_H
#define ECI_CODE_INT_H

#include <stdint.h>
#include <string.h>

#include "eci_code.h"

/* Shared between the encoding modules only, never exported. */
#define CODE_INTERNAL __attribute__((visibility("hidden")))

/* What a character is, as far as the conversions care. */
enum codekind {
    CODE_K_OTHER = 0,
    CODE_K_ZDIGIT,   /* full-width digit */
    CODE_K_ZUPPER,   /* full-width upper-case letter */
    CODE_K_ZLOWER,   /* full-width lower-case letter */
    CODE_K_HANKANA,  /* half-width katakana block, sound marks included */
    CODE_K_HIRAGANA,
    CODE_K_ZSPACE,   /* full-width space */
    CODE_K_TAB,
    CODE_K_LOWER,    /* ASCII a-z */
    CODE_K_UPPER     /* ASCII A-Z */
};

/* The conversion flag that acts on a character of this kind under flags,
 * or 0 when the character is copied unchanged. */
CODE_INTERNAL uint32_t code_cvt_pick(codekind kind, uint32_t flags);

/* Kind of an ASCII byte (tab, letters, anything else). */
inline codekind code_ascii_kind(unsigned char c)
{
    if (c == 0x09)
        return CODE_K_TAB;
    if (c >= 'a' && c <= 'z')
        return CODE_K_LOWER;
    if (c >= 'A' && c <= 'Z')
        return CODE_K_UPPER;
    return CODE_K_OTHER;
}

/* The half-width block holds 63 characters, U+FF61 to U+FF9F. */
constexpr int kCodeHanCount = 63;
constexpr int kCodeHanVoiced = 0x3D;     /* index of U+FF9E */
constexpr int kCodeHanSemiVoiced = 0x3E; /* index of U+FF9F */

/* What merging the sound mark with index mark into the full-width form of
 * the half-width character base does: 1 or 2 when the voiced or semi-voiced
 * form is that many code points (and, in every table, last bytes) further
 * on, CODE_HAN_VU when the result is U+30F4 (VU, which lies elsewhere), 0
 * when the base has no such form and the mark must stand on its own. */
constexpr int CODE_HAN_VU = -1;
CODE_INTERNAL int code_han_merge(int base, int mark);

/* The same for a two-byte full-width form o, whose voiced forms differ in
 * the last byte only: merges the mark into o (vu is the encoding's VU) and
 * says whether the mark was taken. */
inline bool code_han_merge2(unsigned char *o, int base, int mark, const unsigned char *vu)
{
    const int merge = code_han_merge(base, mark);
    if (merge == CODE_HAN_VU)
        memcpy(o, vu, 2);
    else
        o[1] = (unsigned char)(o[1] + merge);
    return merge != 0;
}

/* The plain byte length, shared by the byte encodings. */
CODE_INTERNAL int32_t code_byte_strblen(const char *s, int32_t flag);

/* Character-wise comparison shared by the byte encodings: len gives the
 * byte length of the character starting with a lead byte. Bytes are
 * compared one by one and the scan stops at the first unequal byte or at a
 * terminator both strings share, so a character cut short by either
 * terminator is never read past. */
template <int (*len)(unsigned char lead)>
int code_byte_strncmp(const char *a, const char *b, int32_t n)
{
    const unsigned char *p = (const unsigned char *)a;
    const unsigned char *q = (const unsigned char *)b;
    for (; n > 0; n--) {
        const int l = len(*p);
        for (int i = 0; i < l; i++, p++, q++) {
            if (*p != *q)
                return (int)*p - (int)*q;
            if (*p == 0)
                return 0;
        }
    }
    return 0;
}

/* Byte length of a character whose lead byte says lead_len bytes, cut at
 * the first terminator inside it. */
inline int code_clip_len(const unsigned char *p, int lead_len)
{
    int l = 1;
    while (l < lead_len && p[l] != 0)
        l++;
    return l;
}

/* Stepping, counting, copying and converting whole strings are alike in the
 * byte encodings; clen gives the byte length of the (non-terminator)
 * character at a position, already cut at a terminator inside it. */
template <int (*clen)(const unsigned char *p)>
char *code_byte_strinc(const char *pos)
{
    if (pos == nullptr || *pos == 0)
        return nullptr;
    return (char *)pos + clen((const unsigned char *)pos);
}

template <int (*clen)(const unsigned char *p)>
int32_t code_byte_strlen(const char *s)
{
    int32_t n = 0;
    if (s == nullptr)
        return 0;
    for (const unsigned char *p = (const unsigned char *)s; *p != 0; p += clen(p))
        n++;
    return n;
}

template <int (*clen)(const unsigned char *p)>
char *code_byte_strncpy(char *dst, const char *src, int32_t n)
{
    const unsigned char *p = (const unsigned char *)src;
    char *d = dst;
    for (; n > 0 && *p != 0; n--) {
        const int l = clen(p);
        for (int i = 0; i < l; i++)
            *d++ = (char)*p++;
    }
    *d = 0;
    return dst;
}

template <void (*chrcvt)(const char **src, char **dst, uint32_t flags)>
char *code_byte_strcvt(const char *src, char *dst, uint32_t flags)
{
    char *d = dst;
    while (*src != 0)
        chrcvt(&src, &d, flags);
    *d = 0;
    return dst;
}

/* The conversions whose result is one ASCII character, alike in every
 * encoding: c is the character's first byte or its unit, o receives the
 * result. false when flag is none of them. */
template <typename Out>
inline bool code_cvt_ascii(uint32_t flag, unsigned c, Out *o)
{
    switch (flag) {
    case ECICVT_ZSPACE_TO_SPACE:
    case ECICVT_TAB_TO_SPACE: *o = (Out)' '; return true;
    case ECICVT_LOWER_TO_UPPER: *o = (Out)(c - 0x20); return true;
    case ECICVT_UPPER_TO_LOWER: *o = (Out)(c + 0x20); return true;
    default: return false;
    }
}

/* Ends one character's conversion in a byte encoding: writes the out bytes
 * of o, or with out 0 the in input bytes unchanged, and moves both
 * positions on. The copy is a memmove because a caller may convert in
 * place. */
inline void code_byte_cvt_put(const char **src, char **dst, int in,
                              const unsigned char *o, int out)
{
    if (out == 0) {
        memmove(*dst, *src, (size_t)in);
        out = in;
    } else {
        memcpy(*dst, o, (size_t)out);
    }
    *src += in;
    *dst += out;
}

/* One zero byte; shared by the byte encodings' tables. */
CODE_INTERNAL char *code_byte_setnull(char *dst);

#endif /* ECI_CODE_INT_H */
