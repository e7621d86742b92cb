/*
 * The compression wrapper's second set of names.  Both sets are exported
 * because callers were written against either; these only forward.
 */
#include "eci_dcomp.h"

extern "C" ecidcomp_t *eci_dcmp_create(void) { return eci_dcomp_create(); }

extern "C" void eci_dcmp_dispose(ecidcomp_t *ctx) { eci_dcomp_dispose(ctx); }

extern "C" int eci_dcmp_compress(ecidcomp_t *ctx, const void *data, int len,
                                 char **out, int *outlen) {
  return eci_dcomp_compress(ctx, data, len, out, outlen);
}

extern "C" int eci_dcmp_uncompress(ecidcomp_t *ctx, const void *data, int len,
                                   int expected, char **out, int *outlen) {
  return eci_dcomp_uncompress(ctx, data, len, expected, out, outlen);
}
