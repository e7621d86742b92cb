/*
 * MD5 as RFC 1321 defines it, for the service login's digests (the engine
 * links no crypto library). Little-endian words, 64-byte blocks, four
 * rounds of sixteen steps; the message is padded with 0x80, zeros and its
 * length in bits as a 64-bit little-endian number.
 */
#include <string.h>

#include "eci_digest.h"

namespace {

/* floor(abs(sin(i + 1)) * 2^32) */
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

/* Left-rotation amounts, four per round. */
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must stay between 1 and 31, since a shift by 32 is undefined for a 32-bit word; kShift holds 4
// to 23.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Folds one full block into state. Callers pass exactly 64 readable bytes, either the context's
// own block or a stretch of the input.
void transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t m[16];
  // Words are assembled byte by byte, so the result depends on neither the host's byte order nor
  // the alignment of block.
  for (int i = 0; i < 16; ++i)
    m[i] = (uint32_t)block[i * 4] | (uint32_t)block[i * 4 + 1] << 8 |
           (uint32_t)block[i * 4 + 2] << 16 | (uint32_t)block[i * 4 + 3] << 24;
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    int round = i / 16;
    uint32_t f;
    int g;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        // Steps 16, 17 and 18 read words 1, 6 and 11. The factors 5, 3 and 7 are odd, so each
        // round still uses every word exactly once.
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    // The order matters: b is copied to c before it changes, and its new value needs the old a,
    // which is overwritten last.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kSine[i] + m[g], kShift[round][i % 4]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

extern "C" {

void eci_md5_init(ecimd5_t *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->count = 0;
}

// Input may come in pieces of any length. Between calls, block holds the count % 64 bytes that do
// not yet fill a block.
void eci_md5_append(ecimd5_t *ctx, const void *data, size_t len) {
  const uint8_t *p = (const uint8_t *)data;
  // Must be read before count grows, as it is the offset of the first free byte in block.
  size_t have = (size_t)(ctx->count % 64);
  ctx->count += len;
  if (have > 0) {
    size_t take = 64 - have < len ? 64 - have : len;
    memcpy(ctx->block + have, p, take);
    p += take;
    len -= take;
    if (have + take < 64) return;
    transform(ctx->state, ctx->block);
  }
  for (; len >= 64; p += 64, len -= 64) transform(ctx->state, p);
  if (len > 0) memcpy(ctx->block, p, len);
}

void eci_md5_finish(ecimd5_t *ctx, uint8_t digest[ECI_MD5_SIZE]) {
  // Taken before padding, because the appends below also raise count.
  uint64_t bits = ctx->count * 8;
  static const uint8_t kPad[64] = {0x80};
  size_t have = (size_t)(ctx->count % 64);
  // Pads to 56 bytes past a block boundary, adding 1 to 64 bytes: with 3 pending it adds 53, with
  // 56 pending it adds 64.
  eci_md5_append(ctx, kPad, have < 56 ? 56 - have : 120 - have);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = (uint8_t)(bits >> (8 * i));
  // These 8 bytes complete the block, so this append runs the last transform.
  eci_md5_append(ctx, len, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[i * 4 + j] = (uint8_t)(ctx->state[i] >> (8 * j));
}

// Finishing pads the context, so it needs eci_md5_init before another message.
void eci_md5_finish_hex(ecimd5_t *ctx, char out[ECI_DIGEST_HEX_SIZE]) {
  static const char kHex[] = "0123456789abcdef";
  uint8_t d[ECI_MD5_SIZE];
  eci_md5_finish(ctx, d);
  for (int i = 0; i < ECI_MD5_SIZE; ++i) {
    out[i * 2] = kHex[d[i] >> 4];
    out[i * 2 + 1] = kHex[d[i] & 15];
  }
  out[ECI_DIGEST_HEX_LEN] = '\0';
}

void eci_md5_hex(const void *data, size_t len, char out[ECI_DIGEST_HEX_SIZE]) {
  ecimd5_t ctx;
  eci_md5_init(&ctx);
  eci_md5_append(&ctx, data, len);
  eci_md5_finish_hex(&ctx, out);
}

}  // extern "C"
