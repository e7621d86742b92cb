/*
 * code_sjis.cpp - Shift_JIS text operations.
 *
 *   BYTES      CHARACTER
 *   00         terminator
 *   01-7F      ASCII
 *   A1-DF      half-width katakana (U+FF61-U+FF9F), one byte
 *   81-9F xx   two-byte character; lead E0-FC likewise.
 *              Well formed when xx is 40-FC and not 7F.
 *   80 A0 FD-FF  single bytes that are not well formed
 *
 * Full-width rows used by the classes and conversions:
 *   81 40      space            82 4F-58   digits 0-9
 *   82 60-79   letters A-Z      82 81-9A   letters a-z
 *   82 9F-F2   hiragana         83 40-96   katakana (7F is skipped)
 *
 * Stepping takes the character length from the lead byte alone; a lead
 * byte right before the terminator makes a one-byte character.
 */
#include <string.h>

#include "code_int.h"

namespace {

inline bool sjis_lead(unsigned c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

inline bool sjis_trail(unsigned c)
{
    return c >= 0x40 && c <= 0xFC && c != 0x7F;
}

inline bool sjis_hankana(unsigned c)
{
    return c >= 0xA1 && c <= 0xDF;
}

int sjis_lead_len(unsigned char lead)
{
    return sjis_lead(lead) ? 2 : 1;
}

int sjis_len(const unsigned char *p)
{
    return code_clip_len(p, sjis_lead_len(*p));
}

/* Full-width forms of U+FF61-U+FF9F: their compatibility mapping, then the
 * spacing sound marks U+309B and U+309C for the two half-width marks. */
const unsigned char sjis_han_to_zen[kCodeHanCount][2] = {
    {0x81, 0x42}, {0x81, 0x75}, {0x81, 0x76}, {0x81, 0x41}, /* FF61 */
    {0x81, 0x45}, {0x83, 0x92}, {0x83, 0x40}, {0x83, 0x42}, /* FF65 */
    {0x83, 0x44}, {0x83, 0x46}, {0x83, 0x48}, {0x83, 0x83}, /* FF69 */
    {0x83, 0x85}, {0x83, 0x87}, {0x83, 0x62}, {0x81, 0x5B}, /* FF6D */
    {0x83, 0x41}, {0x83, 0x43}, {0x83, 0x45}, {0x83, 0x47}, /* FF71 */
    {0x83, 0x49}, {0x83, 0x4A}, {0x83, 0x4C}, {0x83, 0x4E}, /* FF75 */
    {0x83, 0x50}, {0x83, 0x52}, {0x83, 0x54}, {0x83, 0x56}, /* FF79 */
    {0x83, 0x58}, {0x83, 0x5A}, {0x83, 0x5C}, {0x83, 0x5E}, /* FF7D */
    {0x83, 0x60}, {0x83, 0x63}, {0x83, 0x65}, {0x83, 0x67}, /* FF81 */
    {0x83, 0x69}, {0x83, 0x6A}, {0x83, 0x6B}, {0x83, 0x6C}, /* FF85 */
    {0x83, 0x6D}, {0x83, 0x6E}, {0x83, 0x71}, {0x83, 0x74}, /* FF89 */
    {0x83, 0x77}, {0x83, 0x7A}, {0x83, 0x7D}, {0x83, 0x7E}, /* FF8D */
    {0x83, 0x80}, {0x83, 0x81}, {0x83, 0x82}, {0x83, 0x84}, /* FF91 */
    {0x83, 0x86}, {0x83, 0x88}, {0x83, 0x89}, {0x83, 0x8A}, /* FF95 */
    {0x83, 0x8B}, {0x83, 0x8C}, {0x83, 0x8D}, {0x83, 0x8F}, /* FF99 */
    {0x83, 0x93}, {0x81, 0x4A}, {0x81, 0x4B},               /* FF9D */
};

const unsigned char sjis_vu[2] = {0x83, 0x94};

codekind sjis_kind2(unsigned lead, unsigned c)
{
    if (lead == 0x81)
        return c == 0x40 ? CODE_K_ZSPACE : CODE_K_OTHER;
    if (lead != 0x82)
        return CODE_K_OTHER;
    if (c >= 0x4F && c <= 0x58)
        return CODE_K_ZDIGIT;
    if (c >= 0x60 && c <= 0x79)
        return CODE_K_ZUPPER;
    if (c >= 0x81 && c <= 0x9A)
        return CODE_K_ZLOWER;
    if (c >= 0x9F && c <= 0xF2)
        return CODE_K_HIRAGANA;
    return CODE_K_OTHER;
}

/* The one-back byte is tested first so that the byte two back is read only
 * when it can matter, and only when it lies inside the text. */
char *sjis_strdec(const char *start, const char *pos)
{
    if (start == nullptr || pos == nullptr || pos <= start)
        return nullptr;
    const unsigned char *p = (const unsigned char *)pos;
    if (pos - start >= 2 && sjis_trail(p[-1]) && sjis_lead(p[-2]))
        return (char *)pos - 2;
    return (char *)pos - 1;
}

int sjis_strchk(const char *s)
{
    if (s == nullptr)
        return 0;
    for (const unsigned char *p = (const unsigned char *)s; *p != 0;) {
        const unsigned c = *p;
        if (sjis_lead(c)) {
            if (!sjis_trail(p[1]))
                return 0;
            p += 2;
        } else if (c < 0x80 || sjis_hankana(c)) {
            p++;
        } else {
            return 0;
        }
    }
    return 1;
}

int sjis_chrchk(const char *pos, int32_t cls)
{
    if (pos == nullptr || *pos == 0)
        return cls == ECICHR_END;
    const unsigned char *p = (const unsigned char *)pos;
    const unsigned c = p[0];
    switch (cls) {
    case ECICHR_ASCII: return c < 0x80;
    case ECICHR_MULTI: return sjis_lead(c) && sjis_trail(p[1]);
    case ECICHR_ZSPACE: return c == 0x81 && p[1] == 0x40;
    case ECICHR_ZUPPER: return c == 0x82 && p[1] >= 0x60 && p[1] <= 0x79;
    case ECICHR_ZLOWER: return c == 0x82 && p[1] >= 0x81 && p[1] <= 0x9A;
    case ECICHR_ZDIGIT: return c == 0x82 && p[1] >= 0x4F && p[1] <= 0x58;
    case ECICHR_HIRAGANA: return c == 0x82 && p[1] >= 0x9F && p[1] <= 0xF2;
    case ECICHR_KATAKANA: return c == 0x83 && p[1] >= 0x40 && p[1] <= 0x96;
    case ECICHR_HANKANA: return sjis_hankana(c);
    default: return 0;
    }
}

/* Reads the whole input character before writing, so that a caller may
 * convert in place where the output does not grow. */
void sjis_chrcvt(const char **src, char **dst, uint32_t flags)
{
    const unsigned char *s = (const unsigned char *)*src;
    const unsigned c = s[0];
    if (c == 0)
        return;
    int in = 1;
    codekind kind;
    if (sjis_lead(c) && sjis_trail(s[1])) {
        in = 2;
        kind = sjis_kind2(c, s[1]);
    } else if (sjis_hankana(c)) {
        kind = CODE_K_HANKANA;
    } else {
        kind = code_ascii_kind((unsigned char)c);
    }

    unsigned char o[2];
    int out = 1;
    const uint32_t flag = code_cvt_pick(kind, flags);
    switch (flag) {
    case ECICVT_ZDIGIT_TO_ASCII:
    case ECICVT_ZUPPER_TO_ASCII: o[0] = (unsigned char)(s[1] - 0x1F); break;
    case ECICVT_ZLOWER_TO_ASCII: o[0] = (unsigned char)(s[1] - 0x20); break;
    case ECICVT_ZLOWER_TO_ZUPPER:
        o[0] = 0x82;
        o[1] = (unsigned char)(s[1] - 0x21);
        out = 2;
        break;
    case ECICVT_ZUPPER_TO_ZLOWER:
        o[0] = 0x82;
        o[1] = (unsigned char)(s[1] + 0x21);
        out = 2;
        break;
    case ECICVT_HANKANA_TO_ZEN: {
        const int base = (int)c - 0xA1;
        memcpy(o, sjis_han_to_zen[base], 2);
        out = 2;
        if ((s[1] == 0xDE || s[1] == 0xDF) && code_han_merge2(o, base, s[1] - 0xA1, sjis_vu))
            in = 2;
        break;
    }
    case ECICVT_HIRA_TO_KATA:
        /* The katakana row skips 7F, the hiragana row does not. */
        o[0] = 0x83;
        o[1] = (unsigned char)(s[1] - (s[1] < 0xDE ? 0x5F : 0x5E));
        out = 2;
        break;
    default: out = code_cvt_ascii(flag, c, o) ? 1 : 0; break;
    }
    code_byte_cvt_put(src, dst, in, o, out);
}

} // namespace

extern "C" const ecicodefn_t eci_g_sjis_code_fn = {
    .name = "SJIS", /* as listed in eci_g_lang_name */
    .strcpy = strcpy, /* bytes up to the terminator */
    .strncpy = code_byte_strncpy<sjis_len>, /* whole characters */
    .strblen = code_byte_strblen, /* bytes */
    .strlen = code_byte_strlen<sjis_len>, /* one- and two-byte characters */
    .strcmp = strcmp, /* unsigned bytes */
    .strncmp = code_byte_strncmp<sjis_lead_len>, /* per character, byte by byte */
    .strcat = strcat, /* bytes */
    .strinc = code_byte_strinc<sjis_len>, /* length from the lead byte */
    .strdec = sjis_strdec, /* two back only over a lead and a valid second byte */
    .strchk = sjis_strchk, /* lead bytes need a valid second byte */
    .strcvt = code_byte_strcvt<sjis_chrcvt>, /* may grow to twice the input */
    .chrchk = sjis_chrchk, /* classes 0-9 */
    .chrcvt = sjis_chrcvt, /* one character, a merged sound mark included */
    .setnull = code_byte_setnull, /* one zero byte */
};
