/*
 * code_utf8.cpp - UTF-8 text operations.
 *
 *   LEAD BYTE   LEADING ONES  CHARACTER LENGTH
 *   00          -             terminator
 *   01-7F       0             1
 *   80-BF       1             1 (a stray continuation byte, not well formed)
 *   C0-DF       2             2
 *   E0-EF       3             3
 *   F0-F7       4             4
 *   F8-FB       5             5
 *   FC-FF       6 or more     6 (FE and FF are not well formed)
 *
 * Every following byte of a well-formed character is 80-BF. Overlong forms
 * and surrogate code points are accepted: stored text is compared and
 * stepped, never decoded to code points beyond the Japanese blocks below.
 *
 *   E3 80 80           U+3000 full-width space
 *   EF BC 90-99        U+FF10-FF19 full-width digits
 *   EF BC A1-BA        U+FF21-FF3A full-width A-Z
 *   EF BD 81-9A        U+FF41-FF5A full-width a-z
 *   E3 81 81-E3 82 96  U+3041-3096 hiragana
 *   E3 82 A1-E3 83 BE  U+30A1-30FE katakana
 *   EF BD A1-EF BE 9F  U+FF61-FF9F half-width katakana
 *
 * Stepping takes the length from the lead byte; a character cut short by
 * the terminator ends before it.
 */
#include <string.h>

#include "code_int.h"

namespace {

inline bool utf8_cont(unsigned c)
{
    return c >= 0x80 && c <= 0xBF;
}

int utf8_lead_len(unsigned char lead)
{
    if (lead < 0xC0)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    if (lead < 0xF8)
        return 4;
    if (lead < 0xFC)
        return 5;
    return 6;
}

int utf8_len(const unsigned char *p)
{
    return code_clip_len(p, utf8_lead_len(*p));
}

/* Length of the well-formed character at p, or 0 when it is not one. */
int utf8_wellformed_len(const unsigned char *p)
{
    const unsigned c = p[0];
    if (c < 0x80)
        return 1;
    if (utf8_cont(c) || c >= 0xFE)
        return 0;
    const int l = utf8_lead_len((unsigned char)c);
    for (int i = 1; i < l; i++)
        if (!utf8_cont(p[i]))
            return 0;
    return l;
}

inline bool in3(const unsigned char *p, unsigned b0, unsigned b1, unsigned lo,
                unsigned hi)
{
    return p[0] == b0 && p[1] == b1 && p[2] >= lo && p[2] <= hi;
}

inline uint32_t utf8_decode3(const unsigned char *p)
{
    return ((uint32_t)(p[0] & 0x0F) << 12) | ((uint32_t)(p[1] & 0x3F) << 6) |
           (uint32_t)(p[2] & 0x3F);
}

inline void utf8_encode3(uint32_t cp, unsigned char *o)
{
    o[0] = (unsigned char)(0xE0 | (cp >> 12));
    o[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    o[2] = (unsigned char)(0x80 | (cp & 0x3F));
}

/* Full-width forms of U+FF61-U+FF9F: their compatibility mapping, then the
 * spacing sound marks U+309B and U+309C for the two half-width marks. */
const unsigned char utf8_han_to_zen[kCodeHanCount][3] = {
    {0xE3, 0x80, 0x82}, {0xE3, 0x80, 0x8C}, {0xE3, 0x80, 0x8D}, /* FF61 */
    {0xE3, 0x80, 0x81}, {0xE3, 0x83, 0xBB}, {0xE3, 0x83, 0xB2}, /* FF64 */
    {0xE3, 0x82, 0xA1}, {0xE3, 0x82, 0xA3}, {0xE3, 0x82, 0xA5}, /* FF67 */
    {0xE3, 0x82, 0xA7}, {0xE3, 0x82, 0xA9}, {0xE3, 0x83, 0xA3}, /* FF6A */
    {0xE3, 0x83, 0xA5}, {0xE3, 0x83, 0xA7}, {0xE3, 0x83, 0x83}, /* FF6D */
    {0xE3, 0x83, 0xBC}, {0xE3, 0x82, 0xA2}, {0xE3, 0x82, 0xA4}, /* FF70 */
    {0xE3, 0x82, 0xA6}, {0xE3, 0x82, 0xA8}, {0xE3, 0x82, 0xAA}, /* FF73 */
    {0xE3, 0x82, 0xAB}, {0xE3, 0x82, 0xAD}, {0xE3, 0x82, 0xAF}, /* FF76 */
    {0xE3, 0x82, 0xB1}, {0xE3, 0x82, 0xB3}, {0xE3, 0x82, 0xB5}, /* FF79 */
    {0xE3, 0x82, 0xB7}, {0xE3, 0x82, 0xB9}, {0xE3, 0x82, 0xBB}, /* FF7C */
    {0xE3, 0x82, 0xBD}, {0xE3, 0x82, 0xBF}, {0xE3, 0x83, 0x81}, /* FF7F */
    {0xE3, 0x83, 0x84}, {0xE3, 0x83, 0x86}, {0xE3, 0x83, 0x88}, /* FF82 */
    {0xE3, 0x83, 0x8A}, {0xE3, 0x83, 0x8B}, {0xE3, 0x83, 0x8C}, /* FF85 */
    {0xE3, 0x83, 0x8D}, {0xE3, 0x83, 0x8E}, {0xE3, 0x83, 0x8F}, /* FF88 */
    {0xE3, 0x83, 0x92}, {0xE3, 0x83, 0x95}, {0xE3, 0x83, 0x98}, /* FF8B */
    {0xE3, 0x83, 0x9B}, {0xE3, 0x83, 0x9E}, {0xE3, 0x83, 0x9F}, /* FF8E */
    {0xE3, 0x83, 0xA0}, {0xE3, 0x83, 0xA1}, {0xE3, 0x83, 0xA2}, /* FF91 */
    {0xE3, 0x83, 0xA4}, {0xE3, 0x83, 0xA6}, {0xE3, 0x83, 0xA8}, /* FF94 */
    {0xE3, 0x83, 0xA9}, {0xE3, 0x83, 0xAA}, {0xE3, 0x83, 0xAB}, /* FF97 */
    {0xE3, 0x83, 0xAC}, {0xE3, 0x83, 0xAD}, {0xE3, 0x83, 0xAF}, /* FF9A */
    {0xE3, 0x83, 0xB3}, {0xE3, 0x82, 0x9B}, {0xE3, 0x82, 0x9C}, /* FF9D */
};

const unsigned char utf8_vu[3] = {0xE3, 0x83, 0xB4};

codekind utf8_kind3(const unsigned char *p)
{
    if (p[0] == 0xE3) {
        if (p[1] == 0x80 && p[2] == 0x80)
            return CODE_K_ZSPACE;
        if (in3(p, 0xE3, 0x81, 0x81, 0xBF) || in3(p, 0xE3, 0x82, 0x80, 0x96))
            return CODE_K_HIRAGANA;
        return CODE_K_OTHER;
    }
    if (in3(p, 0xEF, 0xBC, 0x90, 0x99))
        return CODE_K_ZDIGIT;
    if (in3(p, 0xEF, 0xBC, 0xA1, 0xBA))
        return CODE_K_ZUPPER;
    if (in3(p, 0xEF, 0xBD, 0x81, 0x9A))
        return CODE_K_ZLOWER;
    if (in3(p, 0xEF, 0xBD, 0xA1, 0xBF) || in3(p, 0xEF, 0xBE, 0x80, 0x9F))
        return CODE_K_HANKANA;
    return CODE_K_OTHER;
}

/* No character has more than five continuation bytes, so a run of stray
 * ones is not followed further back than that, nor past the start of the
 * text (a continuation byte there stands for a character of its own). */
char *utf8_strdec(const char *start, const char *pos)
{
    if (start == nullptr || pos == nullptr || pos <= start)
        return nullptr;
    const unsigned char *first = (const unsigned char *)start;
    const unsigned char *p = (const unsigned char *)pos - 1;
    for (int i = 0; i < 5 && p > first && utf8_cont(*p); i++)
        p--;
    return (char *)p;
}

int utf8_strchk(const char *s)
{
    if (s == nullptr)
        return 0;
    for (const unsigned char *p = (const unsigned char *)s; *p != 0;) {
        const int l = utf8_wellformed_len(p);
        if (l == 0)
            return 0;
        p += l;
    }
    return 1;
}

int utf8_chrchk(const char *pos, int32_t cls)
{
    if (pos == nullptr || *pos == 0)
        return cls == ECICHR_END;
    const unsigned char *p = (const unsigned char *)pos;
    switch (cls) {
    case ECICHR_ASCII: return p[0] < 0x80;
    case ECICHR_MULTI: return p[0] >= 0xC0;
    case ECICHR_ZSPACE: return in3(p, 0xE3, 0x80, 0x80, 0x80);
    case ECICHR_ZUPPER: return in3(p, 0xEF, 0xBC, 0xA1, 0xBA);
    case ECICHR_ZLOWER: return in3(p, 0xEF, 0xBD, 0x81, 0x9A);
    case ECICHR_ZDIGIT: return in3(p, 0xEF, 0xBC, 0x90, 0x99);
    case ECICHR_HIRAGANA:
        return in3(p, 0xE3, 0x81, 0x81, 0xBF) || in3(p, 0xE3, 0x82, 0x80, 0x96);
    case ECICHR_KATAKANA:
        return in3(p, 0xE3, 0x82, 0xA1, 0xBF) || in3(p, 0xE3, 0x83, 0x80, 0xBE);
    case ECICHR_HANKANA:
        return in3(p, 0xEF, 0xBD, 0xA1, 0xBF) || in3(p, 0xEF, 0xBE, 0x80, 0x9F);
    default: return 0;
    }
}

/* Reads the whole input character (and a following sound mark) before
 * writing, so that a caller may convert in place: no output is longer than
 * its input. */
void utf8_chrcvt(const char **src, char **dst, uint32_t flags)
{
    const unsigned char *s = (const unsigned char *)*src;
    const unsigned c = s[0];
    if (c == 0)
        return;
    int in = utf8_wellformed_len(s);
    codekind kind = CODE_K_OTHER;
    if (in == 0)
        in = 1; /* a malformed lead byte stands alone */
    else if (in == 1)
        kind = code_ascii_kind((unsigned char)c);
    else if (in == 3)
        kind = utf8_kind3(s);

    unsigned char o[3];
    int out = 1;
    const uint32_t flag = code_cvt_pick(kind, flags);
    switch (flag) {
    case ECICVT_ZDIGIT_TO_ASCII:
    case ECICVT_ZUPPER_TO_ASCII: o[0] = (unsigned char)(s[2] - 0x60); break;
    case ECICVT_ZLOWER_TO_ASCII: o[0] = (unsigned char)(s[2] - 0x20); break;
    case ECICVT_ZLOWER_TO_ZUPPER:
        utf8_encode3(utf8_decode3(s) - 0x20, o);
        out = 3;
        break;
    case ECICVT_ZUPPER_TO_ZLOWER:
        utf8_encode3(utf8_decode3(s) + 0x20, o);
        out = 3;
        break;
    case ECICVT_HANKANA_TO_ZEN: {
        const int base = (int)(utf8_decode3(s) - 0xFF61);
        memcpy(o, utf8_han_to_zen[base], 3);
        out = 3;
        if (s[3] == 0xEF && s[4] == 0xBE && (s[5] == 0x9E || s[5] == 0x9F)) {
            const int merge = code_han_merge(base, s[5] - 0x9E + kCodeHanVoiced);
            if (merge == CODE_HAN_VU) {
                memcpy(o, utf8_vu, 3);
            } else if (merge != 0) {
                /* TA (E3 82 BF) plus one leaves the continuation range and
                 * carries into the middle byte: DA is E3 83 80. */
                unsigned last = o[2] + (unsigned)merge;
                if (last > 0xBF) {
                    last -= 0x40;
                    o[1]++;
                }
                o[2] = (unsigned char)last;
            }
            if (merge != 0)
                in = 6;
        }
        break;
    }
    case ECICVT_HIRA_TO_KATA:
        utf8_encode3(utf8_decode3(s) + 0x60, o);
        out = 3;
        break;
    default: out = code_cvt_ascii(flag, c, o) ? 1 : 0; break;
    }
    code_byte_cvt_put(src, dst, in, o, out);
}

} // namespace

extern "C" {

char *eci_utf8_strinc(const char *pos)
{
    return code_byte_strinc<utf8_len>(pos);
}

/* strncmp: characters of different lengths have different lead bytes, and
 * a string that ends first meets a zero byte against a non-zero one, so the
 * byte by byte scan gives the same results as comparing character by
 * character. */
const ecicodefn_t eci_g_utf8_code_fn = {
    .name = "UTF-8", /* as listed in eci_g_lang_name */
    .strcpy = strcpy, /* bytes up to the terminator */
    .strncpy = code_byte_strncpy<utf8_len>, /* whole characters */
    .strblen = code_byte_strblen, /* bytes */
    .strlen = code_byte_strlen<utf8_len>, /* characters of 1 to 6 bytes */
    .strcmp = strcmp, /* unsigned bytes */
    .strncmp = code_byte_strncmp<utf8_lead_len>, /* per character, byte by byte */
    .strcat = strcat, /* bytes */
    .strinc = code_byte_strinc<utf8_len>, /* length from the lead byte's leading ones */
    .strdec = utf8_strdec, /* back over continuation bytes */
    .strchk = utf8_strchk, /* leads C0-FD with their continuation bytes */
    .strcvt = code_byte_strcvt<utf8_chrcvt>, /* never grows */
    .chrchk = utf8_chrchk, /* classes 0-9 */
    .chrcvt = utf8_chrcvt, /* one character, a merged sound mark included */
    .setnull = code_byte_setnull, /* one zero byte */
};

} // extern "C"
