/*
 * dt_user.cpp - the table of user data types.
 *
 * Kind 19 keys take their size, order and copy from a description found by
 * the sub-kind: entry n - 1 of g_userdt holds user type n. Type 1 is built
 * in (two unsigned 64-bit halves, the log index's key); the time-series
 * database registers its own key type under a higher number at start-up,
 * before any thread reads the table, so the table needs no lock.
 */
#include <string.h>

#include "eci_dt.h"
#include "eci_error.h"

namespace {

uint64_t read_half(const void *p, bool reversed)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return reversed ? __builtin_bswap64(v) : v;
}

int userdt1_cmp(int, ecidt_t, const void *a, int aform, const void *b, int bform, int swap)
{
    const uint8_t *pa = static_cast<const uint8_t *>(a);
    const uint8_t *pb = static_cast<const uint8_t *>(b);
    // Keys of a big-endian workspace arrive byte-reversed in any form but 0.
    const bool ra = swap != 0 && aform != 0;
    const bool rb = swap != 0 && bform != 0;
    for (int half = 0; half < 2; half++) {
        uint64_t x = read_half(pa + 8 * half, ra);
        uint64_t y = read_half(pb + 8 * half, rb);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

int userdt1_copy(int, ecidt_t, void *out, const void *in, int direction, int swap)
{
    if (direction != 0 && swap != 0) {
        uint8_t *dst = static_cast<uint8_t *>(out);
        const uint8_t *src = static_cast<const uint8_t *>(in);
        for (int half = 0; half < 2; half++) {
            uint64_t v = read_half(src + 8 * half, true);
            memcpy(dst + 8 * half, &v, sizeof v);
        }
    } else {
        memmove(out, in, 16);
    }
    return 0;
}

const eciuserdt_t g_userdt1 = {
    16,           /* two 64-bit halves */
    userdt1_cmp,  /* first half, then second, unsigned */
    userdt1_copy, /* byte-reversed only to stored form with swap */
};

const eciuserdt_t *g_userdt[ECIDT_USER_MAX] = {&g_userdt1};

}  // namespace

extern "C" {

int eci_dt_set_userdt(const eciuserdt_t *desc, int number)
{
    if (number < 2 || number > ECIDT_USER_MAX) {
        eci_error_set(nullptr, 0, ECIDT_ERR_USERNO, 0, nullptr, nullptr, 0, number);
        return -1;
    }
    g_userdt[number - 1] = desc;
    return 0;
}

const eciuserdt_t *eci_dt_get_userdt(ecidt_t type)
{
    const int number = ECIDT_SUB(type);
    const eciuserdt_t *desc = (number >= 1 && number <= ECIDT_USER_MAX) ? g_userdt[number - 1] : nullptr;
    if (desc == nullptr) {
        eci_error_set(nullptr, 0, ECIDT_ERR_NOUSER, 0, nullptr, nullptr, 0, (int)type);
        return nullptr;
    }
    return desc;
}

}  // extern "C"
