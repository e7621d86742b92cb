/*
 * code_euc.cpp - EUC-JP text operations.
 *
 *   BYTES         CHARACTER
 *   00            terminator
 *   01-7F         ASCII
 *   8E xx         half-width katakana when xx is A1-DF (U+FF61-U+FF9F)
 *   8F xx yy      supplementary three-byte set
 *   lead xx       two-byte character; lead is 8E-FE but not 8F or A0
 *                 Every trailing byte (xx, yy) of a well-formed character
 *                 is A1-FE; other single bytes 80 and up are not well formed.
 *
 * Full-width rows used by the classes and conversions:
 *   A1 A1      space            A3 B0-B9   digits 0-9
 *   A3 C1-DA   letters A-Z      A3 E1-FA   letters a-z
 *   A4 A1-F3   hiragana         A5 A1-F6   katakana
 *
 * Stepping takes the character length from the lead byte alone; a
 * character cut short by the terminator ends before it.
 */
#include <stddef.h>
#include <string.h>

#include "code_int.h"

namespace {

inline bool euc_lead2(unsigned c)
{
    return c >= 0x8E && c <= 0xFE && c != 0x8F && c != 0xA0;
}

inline bool euc_trail(unsigned c)
{
    return c >= 0xA1 && c <= 0xFE;
}

constexpr unsigned kSs3 = 0x8F; /* introduces the three-byte set */
constexpr unsigned kSs2 = 0x8E; /* introduces half-width katakana */

int euc_lead_len(unsigned char lead)
{
    if (lead == kSs3)
        return 3;
    return euc_lead2(lead) ? 2 : 1;
}

int euc_len(const unsigned char *p)
{
    return code_clip_len(p, euc_lead_len(*p));
}

/* Length of the well-formed character at p, or 0 when it is not one. */
int euc_wellformed_len(const unsigned char *p)
{
    if (p[0] == kSs3)
        return euc_trail(p[1]) && euc_trail(p[2]) ? 3 : 0;
    if (euc_lead2(p[0]))
        return euc_trail(p[1]) ? 2 : 0;
    return p[0] < 0x80 ? 1 : 0;
}

/* Full-width forms of U+FF61-U+FF9F: their compatibility mapping, then the
 * spacing sound marks U+309B and U+309C for the two half-width marks. */
const unsigned char euc_han_to_zen[kCodeHanCount][2] = {
    {0xA1, 0xA3}, {0xA1, 0xD6}, {0xA1, 0xD7}, {0xA1, 0xA2},  /* FF61 */
    {0xA1, 0xA6}, {0xA5, 0xF2}, {0xA5, 0xA1}, {0xA5, 0xA3},  /* FF65 */
    {0xA5, 0xA5}, {0xA5, 0xA7}, {0xA5, 0xA9}, {0xA5, 0xE3},  /* FF69 */
    {0xA5, 0xE5}, {0xA5, 0xE7}, {0xA5, 0xC3}, {0xA1, 0xBC},  /* FF6D */
    {0xA5, 0xA2}, {0xA5, 0xA4}, {0xA5, 0xA6}, {0xA5, 0xA8},  /* FF71 */
    {0xA5, 0xAA}, {0xA5, 0xAB}, {0xA5, 0xAD}, {0xA5, 0xAF},  /* FF75 */
    {0xA5, 0xB1}, {0xA5, 0xB3}, {0xA5, 0xB5}, {0xA5, 0xB7},  /* FF79 */
    {0xA5, 0xB9}, {0xA5, 0xBB}, {0xA5, 0xBD}, {0xA5, 0xBF},  /* FF7D */
    {0xA5, 0xC1}, {0xA5, 0xC4}, {0xA5, 0xC6}, {0xA5, 0xC8},  /* FF81 */
    {0xA5, 0xCA}, {0xA5, 0xCB}, {0xA5, 0xCC}, {0xA5, 0xCD},  /* FF85 */
    {0xA5, 0xCE}, {0xA5, 0xCF}, {0xA5, 0xD2}, {0xA5, 0xD5},  /* FF89 */
    {0xA5, 0xD8}, {0xA5, 0xDB}, {0xA5, 0xDE}, {0xA5, 0xDF},  /* FF8D */
    {0xA5, 0xE0}, {0xA5, 0xE1}, {0xA5, 0xE2}, {0xA5, 0xE4},  /* FF91 */
    {0xA5, 0xE6}, {0xA5, 0xE8}, {0xA5, 0xE9}, {0xA5, 0xEA},  /* FF95 */
    {0xA5, 0xEB}, {0xA5, 0xEC}, {0xA5, 0xED}, {0xA5, 0xEF},  /* FF99 */
    {0xA5, 0xF3}, {0xA1, 0xAB}, {0xA1, 0xAC},                /* FF9D */
};

const unsigned char euc_vu[2] = {0xA5, 0xF4};

codekind euc_kind2(unsigned lead, unsigned c)
{
    switch (lead) {
    case kSs2: return c <= 0xDF ? CODE_K_HANKANA : CODE_K_OTHER;
    case 0xA1: return c == 0xA1 ? CODE_K_ZSPACE : CODE_K_OTHER;
    case 0xA3:
        if (c >= 0xB0 && c <= 0xB9)
            return CODE_K_ZDIGIT;
        if (c >= 0xC1 && c <= 0xDA)
            return CODE_K_ZUPPER;
        if (c >= 0xE1 && c <= 0xFA)
            return CODE_K_ZLOWER;
        return CODE_K_OTHER;
    case 0xA4: return c <= 0xF3 ? CODE_K_HIRAGANA : CODE_K_OTHER;
    default: return CODE_K_OTHER;
    }
}

/* Bytes further back are read only when the nearer ones leave the question
 * open (a byte one back outside A1-FE always ends a one-byte step) and only
 * when they lie inside the text. */
char *euc_strdec(const char *start, const char *pos)
{
    if (start == nullptr || pos == nullptr || pos <= start)
        return nullptr;
    const unsigned char *p = (const unsigned char *)pos;
    const ptrdiff_t room = pos - start;
    if (room < 2 || !euc_trail(p[-1]))
        return (char *)pos - 1;
    if (room >= 3 && euc_trail(p[-2]) && p[-3] == kSs3)
        return (char *)pos - 3;
    if (euc_lead2(p[-2]))
        return (char *)pos - 2;
    return (char *)pos - 1;
}

int euc_strchk(const char *s)
{
    if (s == nullptr)
        return 0;
    for (const unsigned char *p = (const unsigned char *)s; *p != 0;) {
        const int l = euc_wellformed_len(p);
        if (l == 0)
            return 0;
        p += l;
    }
    return 1;
}

/* Class 8 recognises the katakana row A5 A1-F6, the row that hiragana
 * conversion writes. */
int euc_chrchk(const char *pos, int32_t cls)
{
    if (pos == nullptr || *pos == 0)
        return cls == ECICHR_END;
    const unsigned char *p = (const unsigned char *)pos;
    const unsigned c = p[0];
    switch (cls) {
    case ECICHR_ASCII: return c < 0x80;
    case ECICHR_MULTI: return c >= 0x80 && euc_wellformed_len(p) != 0;
    case ECICHR_ZSPACE: return c == 0xA1 && p[1] == 0xA1;
    case ECICHR_ZUPPER: return c == 0xA3 && p[1] >= 0xC1 && p[1] <= 0xDA;
    case ECICHR_ZLOWER: return c == 0xA3 && p[1] >= 0xE1 && p[1] <= 0xFA;
    case ECICHR_ZDIGIT: return c == 0xA3 && p[1] >= 0xB0 && p[1] <= 0xB9;
    case ECICHR_HIRAGANA: return c == 0xA4 && p[1] >= 0xA1 && p[1] <= 0xF3;
    case ECICHR_KATAKANA: return c == 0xA5 && p[1] >= 0xA1 && p[1] <= 0xF6;
    case ECICHR_HANKANA: return c == kSs2 && p[1] >= 0xA1 && p[1] <= 0xDF;
    default: return 0;
    }
}

/* Reads the whole input character (and a following sound mark) before
 * writing, so that a caller may convert in place: no output is longer than
 * its input. */
void euc_chrcvt(const char **src, char **dst, uint32_t flags)
{
    const unsigned char *s = (const unsigned char *)*src;
    const unsigned c = s[0];
    if (c == 0)
        return;
    int in = euc_wellformed_len(s);
    codekind kind = CODE_K_OTHER;
    if (in == 0)
        in = 1; /* a lead byte without valid trailing bytes stands alone */
    else if (in == 2)
        kind = euc_kind2(c, s[1]);
    else if (in == 1)
        kind = code_ascii_kind((unsigned char)c);

    unsigned char o[2];
    int out = 1;
    const uint32_t flag = code_cvt_pick(kind, flags);
    switch (flag) {
    case ECICVT_ZDIGIT_TO_ASCII:
    case ECICVT_ZUPPER_TO_ASCII:
    case ECICVT_ZLOWER_TO_ASCII: o[0] = (unsigned char)(s[1] - 0x80); break;
    case ECICVT_ZLOWER_TO_ZUPPER:
        o[0] = 0xA3;
        o[1] = (unsigned char)(s[1] - 0x20);
        out = 2;
        break;
    case ECICVT_ZUPPER_TO_ZLOWER:
        o[0] = 0xA3;
        o[1] = (unsigned char)(s[1] + 0x20);
        out = 2;
        break;
    case ECICVT_HANKANA_TO_ZEN: {
        const int base = (int)s[1] - 0xA1;
        memcpy(o, euc_han_to_zen[base], 2);
        out = 2;
        if (s[2] == kSs2 && (s[3] == 0xDE || s[3] == 0xDF) &&
            code_han_merge2(o, base, s[3] - 0xA1, euc_vu))
            in = 4;
        break;
    }
    case ECICVT_HIRA_TO_KATA:
        o[0] = 0xA5;
        o[1] = s[1];
        out = 2;
        break;
    default: out = code_cvt_ascii(flag, c, o) ? 1 : 0; break;
    }
    code_byte_cvt_put(src, dst, in, o, out);
}

} // namespace

extern "C" const ecicodefn_t eci_g_euc_code_fn = {
    .name = "EUC", /* as listed in eci_g_lang_name */
    .strcpy = strcpy, /* bytes up to the terminator */
    .strncpy = code_byte_strncpy<euc_len>, /* whole characters */
    .strblen = code_byte_strblen, /* bytes */
    .strlen = code_byte_strlen<euc_len>, /* one-, two- and three-byte characters */
    .strcmp = strcmp, /* unsigned bytes */
    .strncmp = code_byte_strncmp<euc_lead_len>, /* per character, byte by byte */
    .strcat = strcat, /* bytes */
    .strinc = code_byte_strinc<euc_len>, /* length from the lead byte */
    .strdec = euc_strdec, /* three, two or one back by the trailing bytes */
    .strchk = euc_strchk, /* trailing bytes A1-FE, single bytes below 80 */
    .strcvt = code_byte_strcvt<euc_chrcvt>, /* never grows */
    .chrchk = euc_chrchk, /* classes 0-9 */
    .chrcvt = euc_chrcvt, /* one character, a merged sound mark included */
    .setnull = code_byte_setnull, /* one zero byte */
};
