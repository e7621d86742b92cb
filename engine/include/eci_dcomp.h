/*
 * LZ4 compression wrapper.  Blocks are raw LZ4 blocks as made by
 * LZ4_compress_default: no frame, header, length or checksum is added, so
 * whoever keeps a compressed block also keeps its compressed length and
 * its uncompressed length.
 */
#ifndef ECI_DCOMP_H
#define ECI_DCOMP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A reusable output buffer; one context serves one thread or one I/O
 * resource at a time. */
typedef struct ecidcomp {
  char *buf;       /* owned, from the memory driver; null until first use */
  int32_t bufsize; /* capacity of buf in bytes */
} ecidcomp_t;

ecidcomp_t *eci_dcomp_create(void);
void eci_dcomp_dispose(ecidcomp_t *ctx);
/* Compresses into the context's buffer; *out stays owned by the context
 * and is overwritten by the next call.  Errors 11901, 11903, 1. */
int eci_dcomp_compress(ecidcomp_t *ctx, const void *data, int len,
                       char **out, int *outlen);
/* Decompresses a block whose uncompressed length is expected into the
 * context's buffer.  Errors 11901, 11905, 1. */
int eci_dcomp_uncompress(ecidcomp_t *ctx, const void *data, int len,
                         int expected, char **out, int *outlen);

/* The same four operations under their second name. */
ecidcomp_t *eci_dcmp_create(void);
void eci_dcmp_dispose(ecidcomp_t *ctx);
int eci_dcmp_compress(ecidcomp_t *ctx, const void *data, int len,
                      char **out, int *outlen);
int eci_dcmp_uncompress(ecidcomp_t *ctx, const void *data, int len,
                        int expected, char **out, int *outlen);

/* LZ4 compress bound of len. */
int eci_dcomp_simple_getmaxsize(int len);
/* Compressed length, or -1 with error 11903. */
int eci_dcomp_simple_compress(const void *data, int len, void *out, int capacity);
/* Decompressed length, or -1 with error 11903. */
int eci_dcomp_simple_uncompress(const void *data, int len, void *out, int capacity);

#ifdef __cplusplus
}
#endif

#endif
