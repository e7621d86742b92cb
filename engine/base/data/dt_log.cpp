/*
 * dt_log.cpp - packing of log keys between their memory and stored forms.
 *
 * A log key in memory is two unsigned 64-bit numbers in host order: a time
 * in microseconds and a second number. Stored forms (host order except the
 * 6-byte time, which is big-endian so that it reads as milliseconds):
 *
 *   form  bytes  first number                  second number
 *   0     16     8 bytes                       8 bytes
 *   1     12     8 bytes                       4 bytes
 *   2     10     8 bytes                       2 bytes
 *   3     14     6 bytes big-endian, / 1000    8 bytes
 *   4     10     6 bytes big-endian, / 1000    4 bytes
 *   5      8     6 bytes big-endian, / 1000    2 bytes
 *
 * The 6-byte forms keep milliseconds only: reading multiplies by 1000 and
 * the last three decimal digits are gone.
 */
#include <string.h>

#include "dt_int.h"
#include "eci_error.h"

const uint8_t g_logkeysz[ECIDT_LOG_FORMS] = {16, 12, 10, 14, 10, 8};

namespace {

/* 1000 x 2^48 - 1: the largest time whose milliseconds fit in 6 bytes. */
constexpr uint64_t kMaxMilliTime = 281474976710655999ULL;

/* Bytes of the second number, by form. */
constexpr uint8_t kSecondSize[ECIDT_LOG_FORMS] = {8, 4, 2, 8, 4, 2};

bool short_time(int form) { return form >= 3; }

}  // namespace

int dt_log_pack(int form, void *out, const void *in)
{
    uint64_t key[2];
    memcpy(key, in, sizeof key);
    uint8_t *dst = static_cast<uint8_t *>(out);

    if (short_time(form) && key[0] > kMaxMilliTime) {
        eci_error_set(nullptr, 0, ECIDT_ERR_LOGFIRST, 0, nullptr, nullptr, 0);
        return -1;
    }
    const int second_size = kSecondSize[form];
    if ((second_size == 4 && key[1] > 0xFFFFFFFFULL) || (second_size == 2 && key[1] > 0xFFFFULL)) {
        eci_error_set(nullptr, 0, ECIDT_ERR_LOGSECOND, 0, nullptr, nullptr, 0);
        return -1;
    }

    int pos;
    if (short_time(form)) {
        uint64_t ms = key[0] / 1000;
        for (int i = 5; i >= 0; i--) {
            dst[i] = (uint8_t)(ms & 0xFF);
            ms >>= 8;
        }
        pos = 6;
    } else {
        memcpy(dst, &key[0], 8);
        pos = 8;
    }
    if (second_size == 8) {
        memcpy(dst + pos, &key[1], 8);
    } else if (second_size == 4) {
        uint32_t v = (uint32_t)key[1];
        memcpy(dst + pos, &v, 4);
    } else {
        uint16_t v = (uint16_t)key[1];
        memcpy(dst + pos, &v, 2);
    }
    return pos + second_size;
}

void dt_log_unpack(int form, uint64_t out[2], const void *in)
{
    const uint8_t *src = static_cast<const uint8_t *>(in);
    int pos;
    if (short_time(form)) {
        uint64_t ms = 0;
        for (int i = 0; i < 6; i++) ms = (ms << 8) | src[i];
        out[0] = ms * 1000;
        pos = 6;
    } else {
        memcpy(&out[0], src, 8);
        pos = 8;
    }
    const int second_size = kSecondSize[form];
    if (second_size == 8) {
        memcpy(&out[1], src + pos, 8);
    } else if (second_size == 4) {
        uint32_t v;
        memcpy(&v, src + pos, 4);
        out[1] = v;
    } else {
        uint16_t v;
        memcpy(&v, src + pos, 2);
        out[1] = v;
    }
}
