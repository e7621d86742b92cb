/*
 * jsv_escape.cpp - decoding the content of JSON string literals.
 *
 * \uXXXX gives UTF-8: 1 byte below 0x80, 2 below 0x800, else 3; a high
 * surrogate must be followed at once by \u and a low surrogate, and the
 * pair gives one 4-byte sequence. The decoded text is never longer than
 * the literal, and \u0000 puts a zero byte inside it.
 */
#include <stddef.h>
#include <stdint.h>

#include "eci_error.h"
#include "eci_json.h"
#include "eci_mem.h"
#include "jsv_int.h"

namespace {

constexpr int kErrMemory = 1;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Four hexadecimal digits at s[i..] within len; -1 when they are not
 * there. A zero byte is no digit, so this never reads past the text. */
int32_t read_hex4(const char *s, size_t i, size_t len)
{
    if (len - i < 4)
        return -1;
    int32_t v = 0;
    for (size_t k = 0; k < 4; k++) {
        const int d = hex_digit(s[i + k]);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

int utf8_put(uint32_t cp, char *dst)
{
    if (cp < 0x80) {
        if (dst != nullptr)
            dst[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        if (dst != nullptr) {
            dst[0] = (char)(0xC0 | (cp >> 6));
            dst[1] = (char)(0x80 | (cp & 0x3F));
        }
        return 2;
    }
    if (cp < 0x10000) {
        if (dst != nullptr) {
            dst[0] = (char)(0xE0 | (cp >> 12));
            dst[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
            dst[2] = (char)(0x80 | (cp & 0x3F));
        }
        return 3;
    }
    if (dst != nullptr) {
        dst[0] = (char)(0xF0 | (cp >> 18));
        dst[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
        dst[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
        dst[3] = (char)(0x80 | (cp & 0x3F));
    }
    return 4;
}

char simple_escape(char e)
{
    switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
    }
}

} // namespace

int64_t json_unescape(const char *s, size_t len, char *dst)
{
    int64_t w = 0;
    size_t i = 0;
    while (i < len && s[i] != '\0') {
        const unsigned char c = (unsigned char)s[i];
        if (c < 0x20)
            return -1;
        if (c != '\\') {
            if (dst != nullptr)
                dst[w] = (char)c;
            w++;
            i++;
            continue;
        }
        if (i + 1 >= len)
            return -1;
        const char e = s[i + 1];
        i += 2;
        if (e != 'u') {
            const char out = simple_escape(e);
            if (out == 0)
                return -1;
            if (dst != nullptr)
                dst[w] = out;
            w++;
            continue;
        }
        int32_t cp = read_hex4(s, i, len);
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF))
            return -1;
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (len - i < 2 || s[i] != '\\' || s[i + 1] != 'u')
                return -1;
            const int32_t low = read_hex4(s, i + 2, len);
            if (low < 0xDC00 || low > 0xDFFF)
                return -1;
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) * 0x400) + (low - 0xDC00);
        }
        w += utf8_put((uint32_t)cp, dst != nullptr ? dst + w : nullptr);
    }
    return w;
}

extern "C" char *eci_str_json_escape(const char *text, size_t len,
                                     size_t *out_len)
{
    if (text == nullptr)
        return nullptr;
    const int64_t n = json_unescape(text, len, nullptr);
    if (n < 0)
        return nullptr;
    char *out = (char *)eci_g_memdrv.mem_malloc((uint64_t)n + 1);
    if (out == nullptr) {
        eci_error_set(nullptr, 0, kErrMemory, 0,
                      "[JSON] Failed to decode string[malloc]", nullptr, 0);
        return nullptr;
    }
    json_unescape(text, len, out);
    out[n] = '\0';
    if (out_len != nullptr)
        *out_len = (size_t)n;
    return out;
}
