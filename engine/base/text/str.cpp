/*
 * str.cpp - separated words and numbers, trimming and allocated copies.
 *
 * The word operations treat only spaces and tabs as blanks (trim: only the
 * space); they copy into caller buffers of fixed size and never allocate.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "eci_error.h"
#include "eci_mem.h"
#include "eci_str.h"

namespace {

constexpr int ERR_MEMORY = 1;
/* A numeric field longer than this is refused rather than converted. */
constexpr size_t FIELD_MAX = 20;

bool is_space_tab(char c) { return c == ' ' || c == '\t'; }

bool is_sep(char c, int sep) { return c != '\0' && c == (char)sep; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

/* Copies field n (from 1) of text, stripped of spaces and tabs, into buf
 * (FIELD_MAX + 1 bytes); -1 when the field is missing or too long. */
int take_field(const char *text, int sep, int n, char *buf)
{
    if (text == nullptr || *text == '\0' || n < 1)
        return -1;
    const char *p = text;
    for (int i = 1; i < n; i++) {
        while (*p != '\0' && !is_sep(*p, sep))
            p++;
        if (*p == '\0')
            return -1;
        p++;
    }
    while (is_space_tab(*p))
        p++;
    const char *end = p;
    while (*end != '\0' && !is_sep(*end, sep))
        end++;
    while (end > p && is_space_tab(end[-1]))
        end--;
    const size_t len = (size_t)(end - p);
    if (len > FIELD_MAX)
        return -1;
    memcpy(buf, p, len);
    buf[len] = '\0';
    return 0;
}

char *alloc_text(size_t size)
{
    char *s = (char *)eci_g_memdrv.mem_malloc(size);
    if (s == nullptr)
        eci_error_set(nullptr, 0, ERR_MEMORY, 0, "Failed to allocate memory.(%lu)",
                      nullptr, 0, (unsigned long)size);
    return s;
}

} // namespace

extern "C" {

char *eci_str_get_sep_word(const char *text, int sep, char *dst, int size)
{
    if (dst == nullptr || size <= 0)
        return nullptr;
    dst[0] = '\0';
    if (text == nullptr || *text == '\0')
        return nullptr;
    const char *p = text;
    while (is_space_tab(*p) || is_sep(*p, sep))
        p++;
    if (*p == '\0')
        return nullptr;
    int n = 0;
    for (; *p != '\0' && !is_sep(*p, sep); p++) {
        if (n < size - 1)
            dst[n++] = *p;
    }
    while (n > 1 && is_space_tab(dst[n - 1]))
        n--;
    dst[n] = '\0';
    return const_cast<char *>(*p != '\0' ? p + 1 : p);
}

int eci_str_count_sep_word(const char *text, int sep)
{
    if (text == nullptr)
        return 0;
    int count = 0;
    const char *p = text;
    for (;;) {
        while (is_space_tab(*p))
            p++;
        if (*p != '\0' && !is_sep(*p, sep))
            count++;
        while (*p != '\0' && !is_sep(*p, sep))
            p++;
        if (*p == '\0')
            return count;
        p++;
    }
}

int eci_str_sep_num(const char *text, int sep, int n, int32_t *out)
{
    char buf[FIELD_MAX + 1];
    if (out == nullptr || take_field(text, sep, n, buf) != 0)
        return -1;
    /* 20 characters can exceed 32 bits; clamp as strtol does at its own
     * limits instead of wrapping into a wrong value. */
    const long v = strtol(buf, nullptr, 10);
    if (v > INT32_MAX)
        *out = INT32_MAX;
    else if (v < INT32_MIN)
        *out = INT32_MIN;
    else
        *out = (int32_t)v;
    return 0;
}

int eci_str_sep_dnum(const char *text, int sep, int n, double *out)
{
    char buf[FIELD_MAX + 1];
    if (out == nullptr || take_field(text, sep, n, buf) != 0)
        return -1;
    *out = strtod(buf, nullptr);
    return 0;
}

int eci_str_num(const char *text, int32_t *out)
{
    if (text == nullptr || out == nullptr)
        return -1;
    int64_t v = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (!is_digit(*p))
            return -1;
        v = v * 10 + (*p - '0');
        /* A number that does not fit is no 32-bit decimal integer. */
        if (v > INT32_MAX)
            return -1;
    }
    *out = (int32_t)v;
    return 0;
}

int eci_str_is_num(const char *text, ...)
{
    if (text == nullptr || *text == '\0')
        return 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (!is_digit(*p))
            return 0;
    }
    return 1;
}

int eci_str_a2b(const char *text)
{
    if (text == nullptr)
        return 0;
    const int hi = hex_value(text[0]);
    /* Never read past a terminator in first place. */
    const int lo = text[0] != '\0' ? hex_value(text[1]) : 0;
    return hi * 16 + lo;
}

int eci_str_trim(const char *text, int mode, char *dst, int size)
{
    if (text == nullptr || dst == nullptr || size <= 0)
        return -1;
    const char *start = text;
    const char *end = text + strlen(text);
    if (mode != 1) {
        while (*start == ' ')
            start++;
    }
    if (mode != 0) {
        while (end > start && end[-1] == ' ')
            end--;
    }
    size_t len = (size_t)(end - start);
    if (len > (size_t)size - 1)
        len = (size_t)size - 1;
    memmove(dst, start, len);
    dst[len] = '\0';
    return 0;
}

char *eci_str_save(const char *text)
{
    const size_t len = text != nullptr ? strlen(text) : 0;
    char *s = alloc_text(len + 1);
    if (s == nullptr)
        return nullptr;
    if (len > 0)
        memcpy(s, text, len);
    s[len] = '\0';
    return s;
}

char *eci_str_ndup(const char *text, size_t n)
{
    if (n == SIZE_MAX) {
        eci_error_set(nullptr, 0, ERR_MEMORY, 0, "Failed to allocate memory.(%lu)",
                      nullptr, 0, (unsigned long)n);
        return nullptr;
    }
    char *s = alloc_text(n + 1);
    if (s == nullptr)
        return nullptr;
    /* A null text stands for the empty text, as in eci_str_save. */
    if (text != nullptr)
        memcpy(s, text, n);
    else
        memset(s, 0, n);
    s[n] = '\0';
    return s;
}

} // extern "C"
