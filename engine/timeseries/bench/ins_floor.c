/*
 * Functions in the shape of sdts_insert, exported by a shared library of
 * their own so that the insert benchmark can measure what a call through
 * the dynamic linker costs: empty, and with the copy loop's work behind it.
 */
#include <stdint.h>
#include <string.h>

int corvanta_bench_empty(void *db, int32_t cid, uint64_t ts, const void *val, int32_t n)
{
    (void)db;
    (void)cid;
    (void)ts;
    (void)val;
    return n;
}

/* The copy loop's step for the L record (ts, 8-byte value) of number i of
 * the array at dst: 1, or -1 for a value of another size. */
int corvanta_bench_copy(void *dst, int32_t i, uint64_t ts, const void *val, int32_t n)
{
    unsigned char *rec = (unsigned char *)dst + (size_t)i * 16u;
    if (n != 8) return -1;
    memcpy(rec, &ts, 8);
    memcpy(rec + 8, val, 8);
    return 1;
}
