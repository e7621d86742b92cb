/*
 * c_str.cpp - bounded copy, append and formatted append.
 *
 * Each returns the length it tried to create, so that a caller detects
 * truncation by comparing the result with the buffer size.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "eci_str.h"

extern "C" {

size_t eci_c_strlcpy(char *dst, const char *src, size_t size)
{
    const size_t len = src != nullptr ? strlen(src) : 0;
    if (dst == nullptr || size == 0)
        return len;
    const size_t n = len < size - 1 ? len : size - 1;
    if (n > 0)
        memcpy(dst, src, n);
    dst[n] = '\0';
    return len;
}

/* The destination's length is bounded by size so that a destination without
 * a terminator inside its buffer is never read past it. */
size_t eci_c_strlcat(char *dst, const char *src, size_t size)
{
    const size_t dlen = dst != nullptr ? strnlen(dst, size) : 0;
    const size_t slen = src != nullptr ? strlen(src) : 0;
    if (dst != nullptr && dlen + 1 < size)
        eci_c_strlcpy(dst + dlen, src, size - dlen);
    return dlen + slen;
}

size_t eci_c_strlcatf(char *dst, size_t size, const char *format, ...)
{
    const size_t dlen = dst != nullptr ? strnlen(dst, size) : 0;
    if (format == nullptr)
        return dlen;
    va_list ap;
    va_start(ap, format);
    int n;
    if (dst != nullptr && dlen + 1 < size)
        n = vsnprintf(dst + dlen, size - dlen, format, ap);
    else
        n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    return n > 0 ? dlen + (size_t)n : dlen;
}

} // extern "C"
