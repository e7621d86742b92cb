/*
 * str_text.cpp - hexadecimal texts, random alphanumeric texts and the
 * 6-bit character form of integers.
 */
#include <errno.h>
#include <stdint.h>
#include <sys/random.h>

#include "eci_error.h"
#include "eci_strconv.h"

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kRandomAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr unsigned kRandomAlphabetSize = sizeof(kRandomAlphabet) - 1;
/* Bytes at or above this are drawn again so that every character is
 * equally likely (248 = 4 * 62). */
constexpr unsigned kRandomByteLimit = 256 / kRandomAlphabetSize * kRandomAlphabetSize;
constexpr char k64Alphabet[] =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

static_assert(kRandomAlphabetSize == 62, "random alphabet has 62 characters");
static_assert(sizeof(k64Alphabet) - 1 == 64, "6-bit alphabet has 64 characters");

/* Fills buf from the kernel's random source; false when it cannot be read. */
bool fill_random(uint8_t *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(buf + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += (size_t)r;
    }
    return true;
}

} // namespace

extern "C" {

char *eci_str_bin_to_hex(char *dst, const void *data, int64_t n,
                         int lower_case)
{
    if (dst == nullptr || data == nullptr || n <= 0)
        return dst;
    const char *digits = lower_case == 1 ? kHexLower : kHexUpper;
    const uint8_t *in = (const uint8_t *)data;
    for (int64_t i = 0; i < n; i++) {
        dst[2 * i] = digits[in[i] >> 4];
        dst[2 * i + 1] = digits[in[i] & 15];
    }
    return dst;
}

/* A login nonce is drawn from here, so the characters come from the kernel
 * rather than a seeded pseudo-random sequence that could be predicted. */
int eci_str_random(char *dst, int size)
{
    if (dst == nullptr)
        return -1;
    dst[0] = '\0';
    if (size <= 1)
        return 0;
    uint8_t pool[64];
    size_t avail = 0;
    size_t pos = 0;
    for (int w = 0; w < size - 1;) {
        if (pos == avail) {
            if (!fill_random(pool, sizeof pool)) {
                dst[0] = '\0';
                eci_error_set(nullptr, 0, ECI_STR_ERR_RANDOM, 0,
                              "Failed to read random source.[getrandom]",
                              nullptr, 0);
                return -1;
            }
            avail = sizeof pool;
            pos = 0;
        }
        const uint8_t b = pool[pos++];
        if (b < kRandomByteLimit)
            dst[w++] = kRandomAlphabet[b % kRandomAlphabetSize];
    }
    dst[size - 1] = '\0';
    return 0;
}

char *eci_str_to64(char *dst, uint64_t value, int n)
{
    if (dst == nullptr)
        return dst;
    int i = 0;
    for (; i < n; i++) {
        dst[i] = k64Alphabet[value & 63];
        value >>= 6;
    }
    dst[i] = '\0';
    return dst;
}

} // extern "C"
