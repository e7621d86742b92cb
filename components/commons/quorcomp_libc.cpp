// The bounded ("_s") string functions, the BSD strlcpy family, localtime_s and ctime_s.
//
// Components call these with the size of their destination; every write stays inside it (inside
// min(size, count) where a count is given). A result that fits is written as the plain C
// function would write it; one that does not is cut and terminated, and the copies and appends
// say so with -1, while the formatters return the full length as vsnprintf does.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "quorcomp_common.h"

extern "C" {

int quorcomp_strcpy_s(char* dst, size_t size, const char* src) {
    if (dst == nullptr || src == nullptr || size == 0) return -1;
    size_t length = strnlen(src, size);
    if (length < size) {
        memcpy(dst, src, length + 1);
        return 0;
    }
    memcpy(dst, src, size - 1);
    dst[size - 1] = '\0';
    return -1;
}

int quorcomp_strncpy_s(char* dst, size_t size, const char* src, size_t count) {
    if (dst == nullptr || src == nullptr) return -1;
    if (count <= size) {
        // strncpy's own contract fits: zero-filled to count, unterminated when src is longer.
        strncpy(dst, src, count);
        return 0;
    }
    if (size == 0) return -1;
    size_t length = strnlen(src, size);
    if (length < size) {
        strncpy(dst, src, size);
        return 0;
    }
    memcpy(dst, src, size - 1);
    dst[size - 1] = '\0';
    return -1;
}

int quorcomp_strcat_s(char* dst, size_t size, const char* src) {
    if (dst == nullptr || src == nullptr) return -1;
    size_t length = strnlen(dst, size);
    if (length == size) return -1;  // no terminator inside the buffer: nothing to append to
    return quorcomp_strcpy_s(dst + length, size - length, src);
}

int quorcomp_memcpy_s(void* dst, size_t size, const void* src, size_t count) {
    if (count > size) return -1;
    if (count == 0) return 0;
    if (dst == nullptr || src == nullptr) return -1;
    memcpy(dst, src, count);
    return 0;
}

void* quorcomp_memset_s(void* dst, size_t size, int value, size_t count) {
    if (dst != nullptr) memset(dst, value, std::min(size, count));
    return dst;
}

int quorcomp_vsnprintf_s(char* buf, size_t size, size_t count, const char* format, va_list args) {
    if (format == nullptr) return -1;
    size_t bound = std::min(size, count);
    return vsnprintf(bound == 0 ? nullptr : buf, buf == nullptr ? 0 : bound, format, args);
}

int quorcomp_vsprintf_s(char* buf, size_t size, const char* format, va_list args) {
    return quorcomp_vsnprintf_s(buf, size, size, format, args);
}

int quorcomp_sprintf_s(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = quorcomp_vsnprintf_s(buf, size, size, format, args);
    va_end(args);
    return length;
}

int quorcomp_snprintf_s(char* buf, size_t size, size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = quorcomp_vsnprintf_s(buf, size, count, format, args);
    va_end(args);
    return length;
}

size_t strlcpy(char* dst, const char* src, size_t size) {
    size_t length = strlen(src);
    if (size > 0) {
        size_t copied = std::min(length, size - 1);
        memcpy(dst, src, copied);
        dst[copied] = '\0';
    }
    return length;
}

size_t strlcat(char* dst, const char* src, size_t size) {
    size_t length = strlen(dst);
    if (length + 1 < size) return length + strlcpy(dst + length, src, size - length);
    return length + strlen(src);
}

long strlcatf(char* dst, size_t size, const char* format, ...) {
    size_t length = strlen(dst);
    size_t room = size > length ? size - length : 0;
    va_list args;
    va_start(args, format);
    int added = quorcomp_vsnprintf_s(dst + length, room, room, format, args);
    va_end(args);
    return static_cast<long>(length) + added;
}

int localtime_s(struct tm* out, const time_t* t) {
    if (out == nullptr || t == nullptr) return EINVAL;
    errno = 0;
    if (localtime_r(t, out) == nullptr) return errno != 0 ? errno : EOVERFLOW;
    return 0;
}

int ctime_s(char* buf, size_t size, const time_t* t) {
    // "Www Mmm dd hh:mm:ss yyyy\n" and the terminator.
    constexpr size_t CTIME_SIZE = 26;
    if (buf == nullptr || t == nullptr) return EINVAL;
    if (size < CTIME_SIZE) return ERANGE;
    char text[64];  // more than ctime_r ever writes
    errno = 0;
    if (ctime_r(t, text) == nullptr) return errno != 0 ? errno : EOVERFLOW;
    size_t length = strnlen(text, sizeof text);
    if (length >= size) return ERANGE;
    memcpy(buf, text, length + 1);
    return 0;
}

}  // extern "C"
