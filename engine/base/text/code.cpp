/*
 * code.cpp - the encoding registry and what the encodings share.
 *
 * The language code indexes two parallel arrays, the names (matched against
 * the ECI_LANG setting) and the operation tables. The code values are
 * written into block-file and dump headers, so their order never changes.
 */
#include <string.h>

#include "code_int.h"

extern "C" {

const char *const eci_g_lang_name[ECILANG_COUNT + 1] = {
    "SJIS", "EUC", "UTF-8", "UTF-16LE", "UTF-16BE", nullptr,
};

const ecicodefn_t *const eci_g_code_fn[ECILANG_COUNT + 1] = {
    &eci_g_sjis_code_fn,    &eci_g_euc_code_fn,     &eci_g_utf8_code_fn,
    &eci_g_utf16le_code_fn, &eci_g_utf16be_code_fn, nullptr,
};

/* The B-tree forms the upper bound of a prefix range from the last unit of
 * the prefix; the bound must follow the prefix in the order in which the
 * stored bytes compare, which for UTF-16BE is the big-endian reading. */
uint32_t utf16_next_code(ecilang_t lang, uint32_t code)
{
    if (lang != ECILANG_UTF16BE)
        return code + 1;
    const uint32_t unit = ((code & 0xFF) << 8) | ((code >> 8) & 0xFF);
    const uint32_t next = unit + 1;
    const uint32_t carry = next >> 16;
    const uint32_t swapped = ((next & 0xFF) << 8) | ((next >> 8) & 0xFF);
    return (code & ~(uint32_t)0xFFFF) + (carry << 16) + swapped;
}

} // extern "C"

uint32_t code_cvt_pick(codekind kind, uint32_t flags)
{
    /* Each kind lists the flags that act on it in priority order. */
    uint32_t first = 0, second = 0;
    switch (kind) {
    case CODE_K_ZDIGIT: first = ECICVT_ZDIGIT_TO_ASCII; break;
    case CODE_K_ZUPPER:
        first = ECICVT_ZUPPER_TO_ASCII;
        second = ECICVT_ZUPPER_TO_ZLOWER;
        break;
    case CODE_K_ZLOWER:
        first = ECICVT_ZLOWER_TO_ASCII;
        second = ECICVT_ZLOWER_TO_ZUPPER;
        break;
    case CODE_K_HANKANA: first = ECICVT_HANKANA_TO_ZEN; break;
    case CODE_K_HIRAGANA: first = ECICVT_HIRA_TO_KATA; break;
    case CODE_K_ZSPACE: first = ECICVT_ZSPACE_TO_SPACE; break;
    case CODE_K_TAB: first = ECICVT_TAB_TO_SPACE; break;
    case CODE_K_LOWER: first = ECICVT_LOWER_TO_UPPER; break;
    case CODE_K_UPPER: first = ECICVT_UPPER_TO_LOWER; break;
    case CODE_K_OTHER: break;
    }
    if (first & flags)
        return first;
    if (second & flags)
        return second;
    return 0;
}

/* Only bases whose sound-marked form exists get the mark: adding the mark's
 * increment to any other base would turn it into an unrelated letter (A
 * plus the voiced mark would read as small I), so there the mark stays a
 * character of its own. */
int code_han_merge(int base, int mark)
{
    constexpr int kU = 0x12;               /* U+FF73 */
    constexpr int kKaFirst = 0x15;         /* U+FF76 KA */
    constexpr int kToLast = 0x23;          /* U+FF84 TO */
    constexpr int kHaFirst = 0x29;         /* U+FF8A HA */
    constexpr int kHoLast = 0x2D;          /* U+FF8E HO */
    const bool ha_row = base >= kHaFirst && base <= kHoLast;
    if (mark == kCodeHanSemiVoiced)
        return ha_row ? 2 : 0;
    if (mark != kCodeHanVoiced)
        return 0;
    if (base == kU)
        return CODE_HAN_VU;
    return ha_row || (base >= kKaFirst && base <= kToLast) ? 1 : 0;
}

char *code_byte_setnull(char *dst)
{
    dst[0] = 0;
    return dst;
}

int32_t code_byte_strblen(const char *s, int32_t flag)
{
    if (s == nullptr)
        return 0;
    return (int32_t)strlen(s) + (flag != 0 ? 1 : 0);
}
