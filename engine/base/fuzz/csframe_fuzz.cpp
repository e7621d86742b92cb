/*
 * Fuzz target of the service protocol's data frames and the greeting's
 * nonce. Input: a mode byte (bit 0 the receiving side is a server, bit 1
 * the receiver has a compression context, bits 2..4 the expected type),
 * then the frame as received.
 *
 * The frame sits in an area of exactly its size, so a read past what was
 * received is an overrun under the sanitizers. A frame that unpacks must
 * carry the expected type and a payload no larger than the frame allows;
 * an uncompressed one must be what the sender side builds from its
 * payload. Every payload is also sent back through a compressing sender
 * and must arrive unchanged.
 */
#include <string.h>

#include "eci_csproto.h"
#include "eci_mem.h"
#include "fuzz_util.h"

namespace {

/* Builds payload as side would (compressed when asked) and unpacks it on
 * the other side; the payload must come back unchanged. */
void round_trip(const char *payload, int len, int type, ecidcomp_t *ctx) {
  ecicsdbuf_t *out = eci_cs_dbuf_alloc(ECI_CS_SIDE_CLIENT, ctx);
  ecicsdbuf_t *in = eci_cs_dbuf_alloc(ECI_CS_SIDE_SERVER, ctx);
  FUZZ_CHECK(out != nullptr && in != nullptr);
  FUZZ_CHECK(eci_cs_dbuf_set_init(out) == 0);
  FUZZ_CHECK(eci_cs_dbuf_set_dat(out, payload, len) == 0);
  if (eci_cs_dbuf_set_end(out, type, len > 0) == 0) {
    FUZZ_CHECK(eci_cs_dbuf_alloc_buf(in, out->len) == 0);
    memcpy(in->data, out->data, (size_t)out->len);
    in->len = out->len;
    ecicsdget_t got;
    FUZZ_CHECK(eci_cs_dbuf_get(in, type, &got) == 0);
    FUZZ_CHECK(got.len == len && memcmp(got.data, payload, (size_t)len) == 0);
  }
  eci_cs_dbuf_free(out);
  eci_cs_dbuf_free(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  fuzz_engine_start();
  const int mode = data[0];
  const int side = mode & 1 ? ECI_CS_SIDE_SERVER : ECI_CS_SIDE_CLIENT;
  const int type = (mode >> 2) & 7;
  const int len = (int)size - 1;
  ecidcomp_t *ctx = eci_dcomp_create();
  FUZZ_CHECK(ctx != nullptr);
  ecicsdbuf_t *buf = eci_cs_dbuf_alloc(side, mode & 2 ? ctx : nullptr);
  FUZZ_CHECK(buf != nullptr);
  buf->data = (char *)eci_g_memdrv.mem_malloc(len > 0 ? (uint64_t)len : 1);
  FUZZ_CHECK(buf->data != nullptr);
  memcpy(buf->data, data + 1, (size_t)len);
  buf->size = len;
  buf->len = len;

  ecicsdget_t got;
  if (eci_cs_dbuf_get(buf, type, &got) == 0) {
    FUZZ_CHECK(got.type == type && got.len >= 0);
    FUZZ_CHECK(got.data >= buf->data && got.data + got.len <= buf->data + buf->len);
    const bool compressed = data[1 + 2] != 0;
    if (compressed) {
      FUZZ_CHECK((int64_t)got.len <= (int64_t)(len - 12) * 255 + 16);
    } else {
      FUZZ_CHECK(got.len == len - 8);
      /* The sender's own frame of this payload has the same bytes but the
       * reserved one. */
      ecicsdbuf_t *again = eci_cs_dbuf_alloc(side == ECI_CS_SIDE_SERVER ? ECI_CS_SIDE_CLIENT
                                                                        : ECI_CS_SIDE_SERVER,
                                             nullptr);
      FUZZ_CHECK(again != nullptr && eci_cs_dbuf_set_init(again) == 0);
      FUZZ_CHECK(eci_cs_dbuf_set_dat(again, got.data, got.len) == 0);
      FUZZ_CHECK(eci_cs_dbuf_set_end(again, type, 0) == 0 && again->len == len);
      FUZZ_CHECK(memcmp(again->data, data + 1, 3) == 0 &&
                 memcmp(again->data + 4, data + 5, (size_t)len - 4) == 0);
      eci_cs_dbuf_free(again);
    }
    round_trip(got.data, got.len, type, ctx);
    if (type == ECI_CS_TYPE_NONCE && side == ECI_CS_SIDE_CLIENT) {
      /* Unpacked again from the original bytes: the nonce must be exact. */
      ecicsdbuf_t *greet = eci_cs_dbuf_alloc(side, buf->dcomp);
      FUZZ_CHECK(greet != nullptr && eci_cs_dbuf_alloc_buf(greet, len) == 0);
      memcpy(greet->data, data + 1, (size_t)len);
      greet->len = len;
      char nonce[ECI_CS_NONCE_SIZE];
      if (eci_cs_greet_nonce(greet, nonce, sizeof nonce) == 0) FUZZ_CHECK(strlen(nonce) == 32);
      eci_cs_dbuf_free(greet);
    }
  }
  eci_cs_dbuf_free(buf);
  eci_dcomp_dispose(ctx);
  eci_error_clear_all();
  return 0;
}
