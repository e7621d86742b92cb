/*
 * code_utf16.cpp - UTF-16 text operations, both byte orders.
 *
 *   UNITS                  CHARACTER
 *   0000                   terminator (two zero bytes)
 *   D800-DBFF DC00-DFFF    one character (a surrogate pair)
 *   any other unit         one character, an unpaired surrogate included
 *
 *   BYTE ORDER   UNIT 0x3042 IN MEMORY
 *   UTF-16LE     42 30
 *   UTF-16BE     30 42
 *
 * Units are assembled from bytes, so strings need no alignment. Every
 * UTF-16 string counts as well formed. Copying, sizing, appending and the
 * empty string look only for the zero unit, which reads the same in both
 * orders, and are shared; everything that reads unit values is built once
 * per byte order from the same code.
 */
#include <string.h>

#include "code_int.h"

namespace {

inline bool is_high(unsigned u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

inline bool is_low(unsigned u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

inline bool is_end(const unsigned char *p)
{
    return p[0] == 0 && p[1] == 0;
}

struct order_le {
    static unsigned get(const unsigned char *p) { return p[0] | (unsigned)p[1] << 8; }
    static void put(unsigned char *p, unsigned u)
    {
        p[0] = (unsigned char)u;
        p[1] = (unsigned char)(u >> 8);
    }
};

struct order_be {
    static unsigned get(const unsigned char *p) { return (unsigned)p[0] << 8 | p[1]; }
    static void put(unsigned char *p, unsigned u)
    {
        p[0] = (unsigned char)(u >> 8);
        p[1] = (unsigned char)u;
    }
};

/* Full-width forms of U+FF61-U+FF9F: their compatibility mapping, then the
 * spacing sound marks U+309B and U+309C for the two half-width marks. */
const uint16_t utf16_han_to_zen[kCodeHanCount] = {
    0x3002, 0x300C, 0x300D, 0x3001, 0x30FB, 0x30F2, 0x30A1, 0x30A3, /* FF61 */
    0x30A5, 0x30A7, 0x30A9, 0x30E3, 0x30E5, 0x30E7, 0x30C3, 0x30FC, /* FF69 */
    0x30A2, 0x30A4, 0x30A6, 0x30A8, 0x30AA, 0x30AB, 0x30AD, 0x30AF, /* FF71 */
    0x30B1, 0x30B3, 0x30B5, 0x30B7, 0x30B9, 0x30BB, 0x30BD, 0x30BF, /* FF79 */
    0x30C1, 0x30C4, 0x30C6, 0x30C8, 0x30CA, 0x30CB, 0x30CC, 0x30CD, /* FF81 */
    0x30CE, 0x30CF, 0x30D2, 0x30D5, 0x30D8, 0x30DB, 0x30DE, 0x30DF, /* FF89 */
    0x30E0, 0x30E1, 0x30E2, 0x30E4, 0x30E6, 0x30E8, 0x30E9, 0x30EA, /* FF91 */
    0x30EB, 0x30EC, 0x30ED, 0x30EF, 0x30F3, 0x309B, 0x309C,  /* FF99 */
};

constexpr unsigned kVu = 0x30F4;
constexpr unsigned kHanFirst = 0xFF61;
constexpr unsigned kHanVoicedMark = 0xFF9E;
constexpr unsigned kHanSemiVoicedMark = 0xFF9F;

/* ---- Shared by both byte orders --------------------------------------- */

char *utf16_strcpy(char *dst, const char *src)
{
    const unsigned char *s = (const unsigned char *)src;
    unsigned char *d = (unsigned char *)dst;
    for (;; s += 2, d += 2) {
        d[0] = s[0];
        d[1] = s[1];
        if (is_end(s))
            return dst;
    }
}

int32_t utf16_strblen(const char *s, int32_t flag)
{
    if (s == nullptr)
        return 0;
    const unsigned char *p = (const unsigned char *)s;
    while (!is_end(p))
        p += 2;
    return (int32_t)(p - (const unsigned char *)s) + (flag != 0 ? 2 : 0);
}

char *utf16_strcat(char *dst, const char *src)
{
    utf16_strcpy(dst + utf16_strblen(dst, 0), src);
    return dst;
}

int utf16_strchk(const char *)
{
    return 1;
}

char *utf16_setnull(char *dst)
{
    dst[0] = 0;
    dst[1] = 0;
    return dst;
}

/* ---- Per byte order --------------------------------------------------- */

template <class O>
struct utf16 {
    /* Units (1 or 2) of the non-terminator character at p. A high surrogate
     * before the terminator is a character of its own. */
    static int units(const unsigned char *p)
    {
        return is_high(O::get(p)) && is_low(O::get(p + 2)) ? 2 : 1;
    }

    static char *strncpy(char *dst, const char *src, int32_t n)
    {
        const unsigned char *s = (const unsigned char *)src;
        unsigned char *d = (unsigned char *)dst;
        for (; n > 0 && !is_end(s); n--) {
            const size_t bytes = (size_t)units(s) * 2;
            memcpy(d, s, bytes);
            s += bytes;
            d += bytes;
        }
        d[0] = 0;
        d[1] = 0;
        return dst;
    }

    static int32_t strlen(const char *s)
    {
        int32_t n = 0;
        if (s == nullptr)
            return 0;
        for (const unsigned char *p = (const unsigned char *)s; !is_end(p);
             p += units(p) * 2)
            n++;
        return n;
    }

    static int strcmp(const char *a, const char *b)
    {
        const unsigned char *p = (const unsigned char *)a;
        const unsigned char *q = (const unsigned char *)b;
        for (;; p += 2, q += 2) {
            const unsigned u = O::get(p), v = O::get(q);
            if (u != v)
                return (int)u - (int)v;
            if (u == 0)
                return 0;
        }
    }

    static int strncmp(const char *a, const char *b, int32_t n)
    {
        const unsigned char *p = (const unsigned char *)a;
        const unsigned char *q = (const unsigned char *)b;
        for (; n > 0; n--) {
            const int l = units(p);
            for (int i = 0; i < l; i++, p += 2, q += 2) {
                const unsigned u = O::get(p), v = O::get(q);
                if (u != v)
                    return (int)u - (int)v;
                if (u == 0)
                    return 0;
            }
        }
        return 0;
    }

    static char *strinc(const char *pos)
    {
        if (pos == nullptr || is_end((const unsigned char *)pos))
            return nullptr;
        return (char *)pos + units((const unsigned char *)pos) * 2;
    }

    /* The unit one back is tested first so that the one two back is read
     * only when it can complete a pair and lies inside the text. */
    static char *strdec(const char *start, const char *pos)
    {
        if (start == nullptr || pos == nullptr || pos - start < 2)
            return nullptr;
        const unsigned char *p = (const unsigned char *)pos;
        if (pos - start >= 4 && is_low(O::get(p - 2)) && is_high(O::get(p - 4)))
            return (char *)pos - 4;
        return (char *)pos - 2;
    }

    static int chrchk(const char *pos, int32_t cls)
    {
        if (pos == nullptr || is_end((const unsigned char *)pos))
            return cls == ECICHR_END;
        const unsigned u = O::get((const unsigned char *)pos);
        switch (cls) {
        case ECICHR_ASCII: return u < 0x80;
        case ECICHR_MULTI: return 1;
        case ECICHR_ZSPACE: return u == 0x3000;
        case ECICHR_ZUPPER: return u >= 0xFF21 && u <= 0xFF3A;
        case ECICHR_ZLOWER: return u >= 0xFF41 && u <= 0xFF5A;
        case ECICHR_ZDIGIT: return u >= 0xFF10 && u <= 0xFF19;
        case ECICHR_HIRAGANA: return u >= 0x3041 && u <= 0x3096;
        case ECICHR_KATAKANA: return u >= 0x30A1 && u <= 0x30FE;
        case ECICHR_HANKANA: return u >= kHanFirst && u <= kHanSemiVoicedMark;
        default: return 0;
        }
    }

    static codekind kind(unsigned u)
    {
        if (u < 0x80)
            return code_ascii_kind((unsigned char)u);
        if (u == 0x3000)
            return CODE_K_ZSPACE;
        if (u >= 0xFF10 && u <= 0xFF19)
            return CODE_K_ZDIGIT;
        if (u >= 0xFF21 && u <= 0xFF3A)
            return CODE_K_ZUPPER;
        if (u >= 0xFF41 && u <= 0xFF5A)
            return CODE_K_ZLOWER;
        if (u >= 0x3041 && u <= 0x3096)
            return CODE_K_HIRAGANA;
        if (u >= kHanFirst && u <= kHanSemiVoicedMark)
            return CODE_K_HANKANA;
        return CODE_K_OTHER;
    }

    /* Reads the whole input character (and a following sound mark) before
     * writing, so that a caller may convert in place: the output is always
     * one unit or the unchanged input. */
    static void chrcvt(const char **src, char **dst, uint32_t flags)
    {
        const unsigned char *s = (const unsigned char *)*src;
        const unsigned u = O::get(s);
        if (u == 0)
            return;
        int in = units(s);
        unsigned o;
        const uint32_t flag = code_cvt_pick(in == 1 ? kind(u) : CODE_K_OTHER, flags);
        switch (flag) {
        case ECICVT_ZDIGIT_TO_ASCII:
        case ECICVT_ZUPPER_TO_ASCII:
        case ECICVT_ZLOWER_TO_ASCII: o = u - 0xFEE0; break;
        case ECICVT_ZLOWER_TO_ZUPPER: o = u - 0x20; break;
        case ECICVT_ZUPPER_TO_ZLOWER: o = u + 0x20; break;
        case ECICVT_HANKANA_TO_ZEN: {
            const int base = (int)(u - kHanFirst);
            o = utf16_han_to_zen[base];
            const unsigned next = O::get(s + 2);
            if (next == kHanVoicedMark || next == kHanSemiVoicedMark) {
                const int merge =
                    code_han_merge(base, (int)(next - kHanFirst));
                o = merge == CODE_HAN_VU ? kVu : o + (unsigned)merge;
                if (merge != 0)
                    in = 2;
            }
            break;
        }
        case ECICVT_HIRA_TO_KATA: o = u + 0x60; break;
        default:
            if (code_cvt_ascii(flag, u, &o))
                break;
            memmove(*dst, s, (size_t)in * 2);
            *src += in * 2;
            *dst += in * 2;
            return;
        }
        O::put((unsigned char *)*dst, o);
        *src += in * 2;
        *dst += 2;
    }

    static char *strcvt(const char *src, char *dst, uint32_t flags)
    {
        char *d = dst;
        while (!is_end((const unsigned char *)src))
            chrcvt(&src, &d, flags);
        d[0] = 0;
        d[1] = 0;
        return dst;
    }
};

/* The two tables differ only in their name and the byte order the unit
 * reading entries are built for. */
template <class O>
constexpr ecicodefn_t utf16_table(const char *name)
{
    using U = utf16<O>;
    return {
        .name = name, /* as listed in eci_g_lang_name */
        .strcpy = utf16_strcpy, /* units up to the zero unit */
        .strncpy = U::strncpy, /* whole characters, pairs kept together */
        .strblen = utf16_strblen, /* bytes; the terminator adds 2 */
        .strlen = U::strlen, /* a surrogate pair counts once */
        .strcmp = U::strcmp, /* unsigned units in the table's byte order */
        .strncmp = U::strncmp, /* as strcmp, n characters */
        .strcat = utf16_strcat, /* units */
        .strinc = U::strinc, /* one unit, or two for a pair */
        .strdec = U::strdec, /* two units back only over a pair */
        .strchk = utf16_strchk, /* always 1 */
        .strcvt = U::strcvt, /* never grows */
        .chrchk = U::chrchk, /* classes 0-9 by unit value */
        .chrcvt = U::chrcvt, /* one character, a merged sound mark included */
        .setnull = utf16_setnull, /* one zero unit */
    };
}

} // namespace

extern "C" {

constinit const ecicodefn_t eci_g_utf16le_code_fn = utf16_table<order_le>("UTF-16LE");
constinit const ecicodefn_t eci_g_utf16be_code_fn = utf16_table<order_be>("UTF-16BE");

} // extern "C"
