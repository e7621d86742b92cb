/*
 * An empty function in the shape of sdts_insert, exported by a shared
 * library of its own so that the insert benchmark can measure what a call
 * through the dynamic linker costs before any work is done.
 */
#include <stdint.h>

int corvanta_bench_empty(void *db, int32_t cid, uint64_t ts, const void *val, int32_t n)
{
    (void)db;
    (void)cid;
    (void)ts;
    (void)val;
    return n;
}
