/* User functions of windows, loaded by the window tests by path and
 * symbol. Each has the window callback's signature. */
#include <stdint.h>
#include <string.h>

struct sdstat;

/* Pre-processing: doubles the value; drops negative ones. */
int udf_double(int kind, const uint64_t *ts, int32_t nts, const void *vals, int32_t n, const struct sdstat *st,
               int32_t result, void *ctx, int32_t ncols, const void *cols)
{
    double v;
    (void)kind, (void)ts, (void)nts, (void)n, (void)st, (void)result, (void)ctx, (void)ncols, (void)cols;
    memcpy(&v, vals, sizeof v);
    if (v < 0) return 0;
    v *= 2;
    memcpy((void *)vals, &v, sizeof v);
    return 1;
}

/* Condition: 1 when the value is above 2, else 0. */
int udf_above2(int kind, const uint64_t *ts, int32_t nts, const void *vals, int32_t n, const struct sdstat *st,
               int32_t result, void *ctx, int32_t ncols, const void *cols)
{
    double v;
    (void)kind, (void)ts, (void)nts, (void)n, (void)st, (void)result, (void)ctx, (void)ncols, (void)cols;
    memcpy(&v, vals, sizeof v);
    return v > 2 ? 1 : 0;
}

/* Fails every call. */
int udf_fail(int kind, const uint64_t *ts, int32_t nts, const void *vals, int32_t n, const struct sdstat *st,
             int32_t result, void *ctx, int32_t ncols, const void *cols)
{
    (void)kind, (void)ts, (void)nts, (void)vals, (void)n, (void)st, (void)result, (void)ctx, (void)ncols, (void)cols;
    return -1;
}

/* Result callback: counts its calls into the context (an int). */
int udf_count(int kind, const uint64_t *ts, int32_t nts, const void *vals, int32_t n, const struct sdstat *st,
              int32_t result, void *ctx, int32_t ncols, const void *cols)
{
    (void)kind, (void)ts, (void)nts, (void)vals, (void)n, (void)st, (void)result, (void)ncols, (void)cols;
    if (ctx != 0) ++*(int *)ctx;
    return 0;
}
