/*
 * wlog_frame.cpp - change-log entry images and the list frame (data frame
 * kind 5) that carries them between peers, with the checks a received
 * frame passes before anything of it is used.
 *
 * Entry image, in the writer's byte order (the mark shows it):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     2  mark 0x3271
 *        2     2  command 'I' 73, 'U' 85, 'D' 68
 *        4     2  index name length, NUL included
 *        6     2  key columns of the index
 *        8     2  key length
 *       10     2  key data type
 *       12     4  data length
 *       16     n  name with its NUL, key, data
 *
 * List frame payload (after the frame's 8-byte header), big-endian:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     2  0x4C 0x28 ("L(")
 *        2     4  total: 18 + per entry 18 + image length (the frame
 *                 header's 8 bytes counted in)
 *        6     4  entry count
 *       10     .  entries:
 *                   0  2  0x44 0x29 ("D)")
 *                   2  8  time, microseconds since 1970
 *                  10  4  image length
 *                  14  4  hash
 *                  18  n  image
 */
#include <string.h>

#include "eci_crc.h"
#include "eci_dt.h"
#include "eci_mem.h"
#include "eci_wlog.h"
#include "wlog_int.h"

namespace {

void put_be(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = (uint8_t)v;
}

uint64_t get_be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

int broken(int n) { return WLOG_ERR(ECI_WLOG_E_BROKEN, "[WLOG] Log data is broken.(%d)", n); }

}  // namespace

extern "C" eciwlogent_t *eci_wlog_ent_alloc(uint32_t len) {
  auto *e = (eciwlogent_t *)eci_g_memdrv.mem_malloc(sizeof(eciwlogent_t) + len);
  if (e == nullptr) {
    WLOG_ERR(1, "[WLOG] Out of memory.");
    return nullptr;
  }
  memset(e, 0, sizeof *e);
  e->le_len = len;
  return e;
}

extern "C" uint32_t eci_wlog_image_hash(const uint8_t *img) {
  wlogimg_t h = wlog_img_hdr(img);
  return eci_crc_32c(img + ECI_WLOG_IMG_HDR, (size_t)h.namelen + h.keylen);
}

extern "C" int eci_wlog_image_check(const uint8_t *img, uint32_t len) {
  if (len < ECI_WLOG_IMG_HDR) return broken(4);
  uint16_t mark;
  memcpy(&mark, img, 2);
  if (mark == ECI_WLOG_MARK_SWAP) return WLOG_ERR(ECI_WLOG_E_ENDIAN, "[WLOG] Not supported data endian.");
  if (mark != ECI_WLOG_MARK) return broken(3);
  wlogimg_t h = wlog_img_hdr(img);
  if ((uint64_t)ECI_WLOG_IMG_HDR + h.namelen + h.keylen + h.datalen != len) return broken(5);
  const uint8_t *name = img + ECI_WLOG_IMG_HDR;
  if (h.namelen < 2 || h.namelen > ECIIDX_NAME_SIZE || name[h.namelen - 1] != 0 ||
      memchr(name, 0, h.namelen) != name + h.namelen - 1)
    return broken(6);
  const uint8_t *key = name + h.namelen;
  if (h.keytype == ECIDT_VARCHAR) {
    if (h.keylen == 0 || memchr(key, 0, h.keylen) != key + h.keylen - 1) return broken(7);
  } else {
    int sz = eci_dt_size((ecidt_t)h.keytype, 0, ECIDT_FORM_MEM);
    if (sz <= 0 || sz != h.keylen) {
      eci_error_clear_int();
      return broken(7);
    }
  }
  return 0;
}

extern "C" int64_t eci_wlog_list_size(eciwlogent_t *const *ent, int32_t count) {
  int64_t n = ECI_WLOG_LIST_HDR;
  for (int32_t i = 0; i < count; ++i) n += ECI_WLOG_ENT_HDR + ent[i]->le_len;
  return n;
}

extern "C" void eci_wlog_list_write(eciwlogent_t *const *ent, int32_t count, uint8_t *out) {
  int64_t total = eci_wlog_list_size(ent, count) + ECI_CS_HDR_SIZE;
  out[0] = 0x4C;
  out[1] = 0x28;
  put_be(out + 2, (uint64_t)total, 4);
  put_be(out + 6, (uint64_t)count, 4);
  uint8_t *p = out + ECI_WLOG_LIST_HDR;
  for (int32_t i = 0; i < count; ++i) {
    const eciwlogent_t *e = ent[i];
    p[0] = 0x44;
    p[1] = 0x29;
    put_be(p + 2, (uint64_t)e->le_time, 8);
    put_be(p + 10, e->le_len, 4);
    put_be(p + 14, e->le_hash, 4);
    memcpy(p + ECI_WLOG_ENT_HDR, e->le_img, e->le_len);
    p += ECI_WLOG_ENT_HDR + e->le_len;
  }
}

namespace {

/* Walks the entries of a list payload; with take null only checks them. */
int walk(const uint8_t *p, int64_t len, int (*take)(void *arg, eciwlogent_t *ent), void *arg) {
  uint32_t count = (uint32_t)get_be(p + 6, 4);
  int64_t off = ECI_WLOG_LIST_HDR;
  for (uint32_t i = 0; i < count; ++i) {
    /* The count is only believed entry by entry, as the bytes are there. */
    if (len - off < ECI_WLOG_ENT_HDR) return broken(9);
    const uint8_t *q = p + off;
    if (q[0] != 0x44 || q[1] != 0x29) return broken(2);
    uint32_t ilen = (uint32_t)get_be(q + 10, 4);
    if ((uint64_t)ilen > (uint64_t)(len - off - ECI_WLOG_ENT_HDR)) return broken(9);
    const uint8_t *img = q + ECI_WLOG_ENT_HDR;
    off += ECI_WLOG_ENT_HDR + ilen;
    if (take == nullptr) {
      if (eci_wlog_image_check(img, ilen) != 0) return -1;
      if ((uint32_t)get_be(q + 14, 4) != eci_wlog_image_hash(img)) return broken(10);
      continue;
    }
    eciwlogent_t *e = eci_wlog_ent_alloc(ilen);
    if (e == nullptr) return -1;
    e->le_time = (int64_t)get_be(q + 2, 8);
    e->le_hash = (uint32_t)get_be(q + 14, 4);
    e->le_origin = ECI_WLOG_ORIGIN_PEER;
    memcpy(e->le_img, img, ilen);
    if (take(arg, e) != 0) return -1;
  }
  if (off != len) return broken(8);
  return 0;
}

}  // namespace

extern "C" int eci_wlog_list_read(const uint8_t *p, int64_t len,
                                  int (*take)(void *arg, eciwlogent_t *ent), void *arg) {
  if (len < ECI_WLOG_LIST_HDR || p[0] != 0x4C || p[1] != 0x28) return broken(1);
  if ((int64_t)get_be(p + 2, 4) != len + ECI_CS_HDR_SIZE) return broken(8);
  /* The whole frame is checked before its first entry is handed on, so
   * that a damaged frame changes nothing. */
  if (walk(p, len, nullptr, nullptr) != 0) return -1;
  return walk(p, len, take, arg);
}
