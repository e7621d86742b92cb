/*
 * LZ4 compression wrapper for the service protocol's data frames, the I/O
 * layer's compressed blocks and the time-series data files.
 *
 * Compressed block, as LZ4_compress_default writes it (nothing added):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *   0       n     raw LZ4 block: sequences of token, literals, offset,
 *                 match length; the last sequence holds literals only
 *
 * The block carries neither its own length nor the uncompressed length;
 * the owner of a block stores both beside it.  Decoding goes through
 * LZ4_decompress_safe only, which stops at the received length and at the
 * output capacity, so a damaged or truncated block fails instead of
 * reading or writing outside either buffer.
 */
#include "eci_dcomp.h"

#include <lz4.h>
#include <stdint.h>

#include "eci_error.h"
#include "eci_mem.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrArgument = 11901;
constexpr int kErrCompress = 11903;
constexpr int kErrUncompress = 11905;

/* Buffers grow with 10 percent room so that nearby sizes reuse them. */
int32_t with_room(int32_t size) {
  int64_t grown = (int64_t)size * 11 / 10;
  return grown > INT32_MAX ? size : (int32_t)grown;
}

/* Makes the context's buffer hold at least need bytes; the old contents
 * are not kept, every caller overwrites them. */
int reserve(ecidcomp_t *ctx, int32_t need) {
  if (ctx->bufsize >= need) return 0;
  int32_t size = with_room(need);
  eci_g_memdrv.mem_free(ctx->buf);
  ctx->buf = (char *)eci_g_memdrv.mem_malloc((uint64_t)size);
  if (ctx->buf == nullptr) {
    ctx->bufsize = 0;
    eci_error_set(nullptr, 0, kErrMemory, 0, "Failed to allocate memory.(%d)",
                  nullptr, 0, (int)size);
    return -1;
  }
  ctx->bufsize = size;
  return 0;
}

/* A failed codec call. The uncompress code is the caller's, as the two
 * forms differ: the context form records kErrUncompress, the simple form
 * kErrCompress. */
int compress_failed() {
  eci_error_set(nullptr, 0, kErrCompress, 0,
                "[DCOMP] data commpress error[LZ4_compress_default]", nullptr, 0);
  return -1;
}

int uncompress_failed(int code, int n) {
  eci_error_set(nullptr, 0, code, 0,
                "[DCOMP] data uncompress error[LZ4_decompress_safe](%d)", nullptr, 0, n);
  return -1;
}

/* The simple forms write into the caller's buffer, so only the pointers
 * and sizes can be wrong. */
bool simple_args_ok(const void *data, int len, const void *out, int capacity) {
  if (data != nullptr && out != nullptr && len >= 0 && capacity >= 0) return true;
  eci_error_set(nullptr, 0, kErrArgument, 0,
                "[DCOMP] invalid argument.(len:%d capacity:%d)", nullptr, 0,
                len, capacity);
  return false;
}

/* The input must not live in the buffer that growing would free and the
 * codec would overwrite. */
bool inside_buffer(const ecidcomp_t *ctx, const void *data) {
  const char *p = (const char *)data;
  return ctx->buf != nullptr && p >= ctx->buf && p < ctx->buf + ctx->bufsize;
}

}  // namespace

extern "C" ecidcomp_t *eci_dcomp_create(void) {
  ecidcomp_t *ctx = (ecidcomp_t *)eci_g_memdrv.mem_malloc(sizeof(ecidcomp_t));
  if (ctx == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "Failed to allocate memory.(%d)",
                  nullptr, 0, (int)sizeof(ecidcomp_t));
    return nullptr;
  }
  ctx->buf = nullptr;
  ctx->bufsize = 0;
  return ctx;
}

extern "C" void eci_dcomp_dispose(ecidcomp_t *ctx) {
  if (ctx == nullptr) return;
  eci_g_memdrv.mem_free(ctx->buf);
  eci_g_memdrv.mem_free(ctx);
}

extern "C" int eci_dcomp_compress(ecidcomp_t *ctx, const void *data, int len,
                                  char **out, int *outlen) {
  if (ctx == nullptr || data == nullptr || out == nullptr || outlen == nullptr ||
      len <= 0 || inside_buffer(ctx, data)) {
    eci_error_set(nullptr, 0, kErrArgument, 0,
                  "[DCOMP] invalid argument.(len:%d)", nullptr, 0, len);
    return -1;
  }
  int bound = LZ4_compressBound(len);
  /* Above LZ4_MAX_INPUT_SIZE: LZ4 cannot take it at all. */
  if (bound <= 0) return compress_failed();
  if (reserve(ctx, bound) != 0) return -1;
  int n = LZ4_compress_default((const char *)data, ctx->buf, len, ctx->bufsize);
  if (n <= 0) return compress_failed();
  *out = ctx->buf;
  *outlen = n;
  return 0;
}

extern "C" int eci_dcomp_uncompress(ecidcomp_t *ctx, const void *data, int len,
                                    int expected, char **out, int *outlen) {
  if (ctx == nullptr || data == nullptr || out == nullptr || outlen == nullptr ||
      len <= 0 || expected <= 0 || inside_buffer(ctx, data)) {
    eci_error_set(nullptr, 0, kErrArgument, 0,
                  "[DCOMP] invalid argument.(len:%d expected:%d)", nullptr, 0,
                  len, expected);
    return -1;
  }
  if (reserve(ctx, expected) != 0) return -1;
  int n = LZ4_decompress_safe((const char *)data, ctx->buf, len, ctx->bufsize);
  if (n <= 0) return uncompress_failed(kErrUncompress, n);
  *out = ctx->buf;
  *outlen = n;
  return 0;
}

extern "C" int eci_dcomp_simple_getmaxsize(int len) {
  return LZ4_compressBound(len);
}

extern "C" int eci_dcomp_simple_compress(const void *data, int len, void *out,
                                         int capacity) {
  if (!simple_args_ok(data, len, out, capacity)) return -1;
  int n = LZ4_compress_default((const char *)data, (char *)out, len, capacity);
  return n > 0 ? n : compress_failed();
}

extern "C" int eci_dcomp_simple_uncompress(const void *data, int len, void *out,
                                           int capacity) {
  if (!simple_args_ok(data, len, out, capacity)) return -1;
  int n = LZ4_decompress_safe((const char *)data, (char *)out, len, capacity);
  return n > 0 ? n : uncompress_failed(kErrCompress, n);
}
