/*
 * The data-frame buffer of the service protocol: one area in which a frame
 * is built (set_init, set_dat, set_end, then a line inserted in front) or
 * received and unpacked (alloc_buf, then eci_cs_dbuf_get). The frame
 * layout is in eci_csdbuf.h.
 *
 * A received frame is outside input: every field is checked against the
 * bytes actually held before it is used, and a compressed frame's declared
 * size is bounded by what its block can expand to (LZ4 writes at most 255
 * bytes per block byte) before the decompression buffer is allocated, so
 * a 12-byte frame cannot make the receiver allocate gigabytes.
 */
#include "eci_csdbuf.h"

#include <string.h>

#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"

namespace {

constexpr int kErrMemory = 1;
/* LZ4's largest expansion: one block byte becomes at most 255 output
 * bytes; the slack covers the last literals of a tiny block. */
constexpr int64_t kLz4Ratio = 255;
constexpr int64_t kLz4Slack = 16;

// A null buffer counts as the client side, so error paths can call this before they know that buf
// is valid.
const char *tag(const ecicsdbuf_t *buf) {
  return buf != nullptr && buf->side == ECI_CS_SIDE_SERVER ? "SV" : "CL";
}

// High byte first, whatever the machine's own order: 258 is stored as 0, 0, 1, 2.
void put_be32(char *p, uint32_t v) {
  p[0] = (char)(v >> 24);
  p[1] = (char)(v >> 16);
  p[2] = (char)(v >> 8);
  p[3] = (char)v;
}

uint32_t get_be32(const char *p) {
  // Read as unsigned: where char is signed, a byte of 0xF0 would widen to 0xFFFFFFF0 and spoil the
  // higher bytes.
  const unsigned char *u = (const unsigned char *)p;
  return (uint32_t)u[0] << 24 | (uint32_t)u[1] << 16 | (uint32_t)u[2] << 8 | u[3];
}

/* Area size for need bytes: the next step strictly above, or -1 when that
 * passes what a 32-bit length can hold. */
int64_t step_size(int64_t need) {
  // A need that is an exact multiple of the step still gets one step more, so the area is at least
  // one byte larger than what it must hold.
  int64_t size = need / ECI_CS_DBUF_STEP * ECI_CS_DBUF_STEP + ECI_CS_DBUF_STEP;
  return size > INT32_MAX ? -1 : size;
}

/* Makes room for add more bytes, keeping the contents. */
int grow(ecicsdbuf_t *buf, int add) {
  // Summed in 64 bits, because len + add can pass INT32_MAX; step_size then turns such a need
  // down.
  int64_t need = (int64_t)buf->len + add;
  if (buf->data != nullptr && need < buf->size) return 0;
  int64_t size = step_size(need);
  if (size < 0) {
    eci_error_set(nullptr, 0, ECI_CS_E_NOT_SET, 0,
                  "[%s] Failed to alloc data buffer.invalid max size [%d][%d]", nullptr, 0,
                  tag(buf), buf->len, add);
    return -1;
  }
  bool first = buf->data == nullptr;
  char *p = (char *)eci_g_memdrv.mem_realloc(buf->data, (uint64_t)size);
  if (p == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0,
                  first ? "[%s] Failed to allocate memory. initialize set data [malloc]"
                        : "[%s] Failed to allocate memory. set data [malloc]",
                  nullptr, 0, tag(buf));
    return -1;
  }
  // The fields change only once the allocation has succeeded, so a failed grow leaves them as they
  // were. The area may have moved: pointers taken into it earlier are no longer valid.
  buf->data = p;
  buf->size = (int32_t)size;
  return 0;
}

// Null bytes pass only with a count of 0, which eci_cs_dbuf_set_init uses to test buf alone.
int bad_bytes(const ecicsdbuf_t *buf, int count, const void *bytes) {
  if (buf != nullptr && count >= 0 && (count == 0 || bytes != nullptr)) return 0;
  eci_error_set(nullptr, 0, ECI_CS_E_NOT_SET, 0, "[%s] error set data. not set.", nullptr, 0,
                tag(buf));
  return -1;
}

// Gives back -1 so that a failed check can return it directly; formats with a single number leave
// b unused.
int refuse(const ecicsdbuf_t *buf, const char *fmt, int a, int b = 0) {
  eci_error_set(nullptr, 0, ECI_CS_E_FRAME, 0, fmt, nullptr, 0, tag(buf), a, b);
  return -1;
}

/* Unpacks a compressed payload into the buffer itself. */
int uncompress_into(ecicsdbuf_t *buf, ecicsdget_t *out) {
  if (buf->dcomp == nullptr)
    return refuse(buf, "[%s] receive data is wrong. compressed data without context [%d]",
                  buf->data[2]);
  if (buf->len <= ECI_CS_COMP_HDR_SIZE)
    return refuse(buf, "[%s] receive data is wrong. invalid compress data size [%d]", buf->len);
  int64_t block = buf->len - ECI_CS_COMP_HDR_SIZE;
  uint32_t declared = get_be32(buf->data + ECI_CS_HDR_SIZE);
  // A one-byte block may declare at most 1 * 255 + 16 = 271 bytes. The product is taken in 64 bits
  // so that a large block cannot wrap it, and the INT32_MAX bound keeps the later casts of
  // declared to int exact.
  if (declared == 0 || declared > (uint32_t)INT32_MAX - ECI_CS_HDR_SIZE ||
      (int64_t)declared > block * kLz4Ratio + kLz4Slack)
    return refuse(buf, "[%s] receive data is wrong. invalid uncompress data size [%d][%d]",
                  (int)block, (int)(declared > INT32_MAX ? INT32_MAX : declared));
  char *plain = nullptr;
  int plain_len = 0;
  if (eci_dcomp_uncompress(buf->dcomp, buf->data + ECI_CS_COMP_HDR_SIZE, (int)block,
                           (int)declared, &plain, &plain_len) != 0) {
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[%s] error data uncompress.", tag(buf));
    return -1;
  }
  if (plain_len != (int)declared)
    return refuse(buf, "[%s] receive data is wrong. different uncompress data size[%d][%d]",
                  plain_len, (int)declared);
  int org = buf->len;
  // This may free the area together with the compressed frame. The block has been expanded into
  // plain by now, so only the old length had to be saved, for the log.
  if (eci_cs_dbuf_alloc_buf(buf, plain_len) != 0) {
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[%s] error uncompress data", tag(buf));
    return -1;
  }
  // From here the buffer holds the bare payload without a header, so a compressed frame can be
  // unpacked only once: a second eci_cs_dbuf_get would take payload bytes for the header.
  memcpy(buf->data, plain, (size_t)plain_len);
  buf->len = plain_len;
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "uncompress org[%d] csz[%d] outsz[%d] orig[%d]", org,
                (int)block, plain_len, (int)declared);
  out->data = buf->data;
  out->len = plain_len;
  return 0;
}

/* Compresses the payload of a frame whose header is written, when that
 * saves more than 3 bytes. */
int compress_payload(ecicsdbuf_t *buf) {
  int n = buf->len - ECI_CS_HDR_SIZE;
  char *block = nullptr;
  int block_len = 0;
  if (eci_dcomp_compress(buf->dcomp, buf->data + ECI_CS_HDR_SIZE, n, &block, &block_len) != 0) {
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[%s] error data compress.", tag(buf));
    return -1;
  }
  // The compressed form carries four extra bytes for the plain size. With n = 100, a block of 96
  // is used and gives 96 + 12 = 108 bytes, no more than the plain 100 + 8; a block of 97 would
  // give 109 and is dropped.
  if (n - block_len > 3) {
    /* block_len + 12 < n + 8 = len: the block fits in the area. */
    int org = buf->len;
    // Overwrites the first four payload bytes, so it must come after the whole payload has been
    // compressed.
    put_be32(buf->data + ECI_CS_HDR_SIZE, (uint32_t)n);
    memcpy(buf->data + ECI_CS_COMP_HDR_SIZE, block, (size_t)block_len);
    buf->len = block_len + ECI_CS_COMP_HDR_SIZE;
    eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "compress org[%d] dsz[%d] outsz[%d] new[%d]", org, n,
                  block_len, buf->len);
  } else {
    // Takes back the flag set by eci_cs_dbuf_set_end, since the payload stays plain and the
    // receiver must not try to expand it.
    buf->data[2] = 0;
    eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "not need compress [%d]", n - block_len);
  }
  return 0;
}

}  // namespace

extern "C" {

// The buffer borrows dcomp and eci_cs_dbuf_free leaves it alone, so the context must outlive the
// buffer's use. The data area is allocated on first need.
ecicsdbuf_t *eci_cs_dbuf_alloc(int side, ecidcomp_t *dcomp) {
  auto *buf = (ecicsdbuf_t *)eci_g_memdrv.mem_malloc(sizeof(ecicsdbuf_t));
  if (buf == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "[%s] Failed to allocate memory. initialize dbuf [malloc]",
                  nullptr, 0, side == ECI_CS_SIDE_SERVER ? "SV" : "CL");
    return nullptr;
  }
  memset(buf, 0, sizeof *buf);
  buf->side = side;
  buf->dcomp = dcomp;
  return buf;
}

void eci_cs_dbuf_free(ecicsdbuf_t *buf) {
  if (buf == nullptr) return;
  eci_g_memdrv.mem_free(buf->data);
  eci_g_memdrv.mem_free(buf);
}

// Keeps the area for the next frame; only the fill state is reset.
void eci_cs_dbuf_clear(ecicsdbuf_t *buf) {
  if (buf == nullptr) return;
  buf->len = 0;
  buf->mark = 0;
}

int eci_cs_dbuf_set_init(ecicsdbuf_t *buf) {
  if (bad_bytes(buf, 0, nullptr) != 0) return -1;
  buf->len = 0;
  if (grow(buf, ECI_CS_HDR_SIZE) != 0) return -1;
  // The header bytes are only set aside here and hold no defined values until eci_cs_dbuf_set_end
  // writes them.
  buf->len = ECI_CS_HDR_SIZE;
  return 0;
}

// bytes must not point into the buffer's own area, because grow may move that area before the
// copy.
int eci_cs_dbuf_set_dat(ecicsdbuf_t *buf, const void *bytes, int count) {
  if (bad_bytes(buf, count, bytes) != 0) return -1;
  if (count == 0) return 0;
  if (grow(buf, count) != 0) return -1;
  memcpy(buf->data + buf->len, bytes, (size_t)count);
  buf->len += count;
  return 0;
}

// Leaves len unchanged. Later additions of up to count bytes in total then need no reallocation.
int eci_cs_dbuf_reserve(ecicsdbuf_t *buf, int count) {
  if (bad_bytes(buf, count, "") != 0) return -1;
  return grow(buf, count);
}

int eci_cs_dbuf_ins_dat(ecicsdbuf_t *buf, int pos, const void *bytes, int count) {
  if (bad_bytes(buf, count, bytes) != 0) return -1;
  if (pos < 0 || pos > buf->len) {
    eci_error_set(nullptr, 0, ECI_CS_E_NOT_SET, 0, "[%s] error set data. invalid position [%d][%d]",
                  nullptr, 0, tag(buf), pos, buf->len);
    return -1;
  }
  if (count == 0) return 0;
  if (grow(buf, count) != 0) return -1;
  // Source and target can overlap: with len 10, pos 4 and count 3, six bytes move from 4 to 7.
  memmove(buf->data + pos + count, buf->data + pos, (size_t)(buf->len - pos));
  memcpy(buf->data + pos, bytes, (size_t)count);
  buf->len += count;
  return 0;
}

// Call once per frame, after the last payload byte, since the length and the compression depend on
// the whole payload. After a failure the header is incomplete and the frame must not be sent.
int eci_cs_dbuf_set_end(ecicsdbuf_t *buf, int type, int compress) {
  if (buf == nullptr || buf->data == nullptr || buf->len < ECI_CS_HDR_SIZE) {
    eci_error_set(nullptr, 0, ECI_CS_E_NOT_SET, 0, "[%s] error set data. not set.", nullptr, 0,
                  tag(buf));
    return -1;
  }
  buf->data[0] = (char)(buf->side == ECI_CS_SIDE_SERVER ? ECI_CS_MARK_SERVER : ECI_CS_MARK_CLIENT);
  buf->data[1] = (char)type;
  buf->data[2] = (char)(compress != 0 ? 1 : 0);
  buf->data[3] = 0;
  if (compress != 0 && buf->dcomp != nullptr) {
    if (compress_payload(buf) != 0) return -1;
  } else {
    buf->data[2] = 0;
  }
  // Counts everything after the 8 header bytes, including the plain size of a compressed frame: a
  // 60-byte block gives len 72 and a length of 64. Bytes later inserted at position 0 do not
  // change this value.
  put_be32(buf->data + 4, (uint32_t)(buf->len - ECI_CS_HDR_SIZE));
  return 0;
}

// Unlike grow, this does not preserve the contents when it reallocates, and it does not touch len:
// the caller sets len after filling the area.
int eci_cs_dbuf_alloc_buf(ecicsdbuf_t *buf, int size) {
  int64_t want = size < 0 ? -1 : step_size(size);
  if (buf == nullptr || want < 0) {
    eci_error_set(nullptr, 0, ECI_CS_E_NOT_SET, 0,
                  "[%s] Failed to alloc data buffer.invalid max size [%d][%d]", nullptr, 0,
                  tag(buf), size, buf != nullptr ? buf->size : 0);
    return -1;
  }
  if (buf->data != nullptr && buf->size > size) return 0;
  eci_g_memdrv.mem_free(buf->data);
  // Cleared before the allocation, so that a failure leaves a null area with size 0, which
  // eci_cs_dbuf_get refuses.
  buf->size = 0;
  buf->data = (char *)eci_g_memdrv.mem_malloc((uint64_t)want);
  if (buf->data == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "[%s] Failed to alloc data buffer. [malloc]", nullptr,
                  0, tag(buf));
    return -1;
  }
  buf->size = (int32_t)want;
  return 0;
}

int eci_cs_dbuf_get(ecicsdbuf_t *buf, int type, ecicsdget_t *out) {
  if (buf == nullptr || out == nullptr || buf->data == nullptr || buf->len < ECI_CS_HDR_SIZE ||
      buf->len > buf->size)
    return refuse(buf, "[%s] receive data is wrong. invalid data size [%d]",
                  buf != nullptr ? buf->len : 0);
  const unsigned char *h = (const unsigned char *)buf->data;
  // A frame must carry the mark of the opposite side, so a buffer refuses frames built by its own
  // side.
  int want_mark = buf->side == ECI_CS_SIDE_SERVER ? ECI_CS_MARK_CLIENT : ECI_CS_MARK_SERVER;
  if (h[0] != want_mark) return refuse(buf, "[%s] receive data is wrong. invalid hdr magic [%d]", h[0]);
  if (h[1] != (unsigned)type)
    return refuse(buf, "[%s] receive data is wrong. invalid data type[%d][%d]", h[1], type);
  uint32_t hdr_len = get_be32(buf->data + 4);
  // Compared in 64 bits, so a length field above INT32_MAX cannot turn negative and match.
  if ((int64_t)hdr_len != (int64_t)buf->len - ECI_CS_HDR_SIZE)
    return refuse(buf, "[%s] receive data is wrong. different data size[%d][%d]",
                  buf->len - ECI_CS_HDR_SIZE, (int)(hdr_len > INT32_MAX ? INT32_MAX : hdr_len));
  out->type = h[1];
  if (h[2] != 0) return uncompress_into(buf, out);
  // The result points into the buffer and is not a copy: it holds only until the buffer is
  // refilled, grown or freed.
  out->data = buf->data + ECI_CS_HDR_SIZE;
  out->len = (int32_t)hdr_len;
  return 0;
}

}  // extern "C"
