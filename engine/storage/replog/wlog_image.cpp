/*
 * wlog_image.cpp - the whole memory database as one frame (data frame
 * kind 6), sent when peers have drifted apart, and taken in place of the
 * receiver's database. Both sides hold the whole-database lock from the
 * transfer to the end of the sync run.
 *
 * Image frame payload:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  block size, big-endian
 *        4   n*b  blocks 0 .. n-1 of the memory database, back to back
 *
 * A received payload is checked whole before any lock is taken or any
 * block written: the block size is the workspace's, and what follows it
 * is a positive whole number of blocks, at least the fixed blocks every
 * workspace has.
 */
#include <string.h>

#include "eci_wlog.h"
#include "eci_cache.h"
#include "eci_mem.h"
#include "eci_page.h"
#include "eci_wlog.h"
#include "eci_widx.h"
#include "wlog_int.h"

namespace {

eciio_t *memory_store(eciwks_t *w) {
  ecibm_t *bm = w->wk_stm != nullptr ? w->wk_stm->stm_bm : nullptr;
  eciio_t *io = bm != nullptr ? bm->bm_io[ECI_BM_AREA_DAT] : nullptr;
  if (io == nullptr || io->io_drv != ECI_IODRV_MIO) {
    WLOG_ERR(ECI_WLOG_E_IMAGE, "[WLOG] Failed to get mem db desc.");
    return nullptr;
  }
  return io;
}

int lock_db(eciwlogsync_t *run) {
  eciwks_t *w = run->ws_log->wl_wks;
  int lk = eci_wks_lock(w, run->ws_thread, ECI_WKS_LOCK_DATABASE, 0, nullptr);
  if (lk != 0)
    return WLOG_ERR(ECI_WLOG_E_DBLOCK, "[WLOG] Failed to lock db. lock busy[%d][%d]", lk, eci_error_code());
  run->ws_image = 1;
  if (eci_wtrn_commit(w, run->ws_thread, 1) != 0)
    return WLOG_ERR(ECI_WLOG_E_IMGTRN, "[WLOG] Failed to commit transaction.[%d]", eci_error_code());
  return 0;
}

}  // namespace

extern "C" int eci_wlog_image_check_payload(const uint8_t *p, int64_t len, int32_t blksz) {
  if (len < 4) return WLOG_ERR(ECI_WLOG_E_IMAGE, "[WLOG] Image data is broken.(%lld)", (long long)len);
  int32_t bs = (int32_t)(((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3]);
  if (bs != blksz)
    return WLOG_ERR(ECI_WLOG_E_IMAGE, "[WLOG] It is different from the block size of the DB.[%d][%d]", bs, blksz);
  int64_t body = len - 4;
  if (body <= 0 || body % blksz != 0 || body / blksz <= ECI_WKS_BLK_REPID || body / blksz > UINT32_MAX)
    return WLOG_ERR(ECI_WLOG_E_IMAGE, "[WLOG] Image data is broken.(%lld)", (long long)len);
  return 0;
}

extern "C" int eci_wlog_get_dbimg(eciwlogsync_t *run, int compress) {
  if (run == nullptr || run->ws_send == nullptr) return WLOG_ERR(80001, "[WLOG] Argument is missing.");
  eciwks_t *w = run->ws_log->wl_wks;
  if (lock_db(run) != 0) return -1;
  eciio_t *io = memory_store(w);
  if (io == nullptr) return -1;
  ecibm_t *bm = w->wk_stm->stm_bm;
  int32_t bs = eci_bm_blksz(bm);
  int64_t size = eci_io_size(io, bm->bm_res);
  if (size < 0) return WLOG_ERR(ECI_WLOG_E_IMAGE, "[WLOG] Failed to get mem db desc.");
  int64_t count = size / bs;
  if (count * bs + ECI_CS_COMP_HDR_SIZE + 4 > INT32_MAX)
    return WLOG_ERR(ECI_WLOG_E_IMAGE, "[WLOG] Failed to get mem db desc.");
  ecicsdbuf_t *buf = run->ws_send;
  eci_cs_dbuf_clear(buf);
  if (eci_cs_dbuf_set_init(buf) != 0 ||
      eci_cs_dbuf_alloc_buf(buf, (int)(count * bs) + 4 + ECI_CS_COMP_HDR_SIZE) != 0)
    return -1;
  uint8_t *p = (uint8_t *)buf->data + buf->len;
  p[0] = (uint8_t)(bs >> 24);
  p[1] = (uint8_t)(bs >> 16);
  p[2] = (uint8_t)(bs >> 8);
  p[3] = (uint8_t)bs;
  int64_t n = 0;
  for (; n < count; ++n)
    if (eci_io_read(io, (uint32_t)n, p + 4 + n * bs, bm->bm_res) != 0) break;
  eci_error_clear_int();
  buf->len += (int32_t)(4 + n * bs);
  return eci_cs_dbuf_set_end(buf, ECI_CS_TYPE_WIMG, compress);
}

extern "C" int eci_wlog_set_dbimg(eciwlogsync_t *run) {
  if (run == nullptr || run->ws_recv == nullptr) return WLOG_ERR(80001, "[WLOG] Argument is missing.");
  eciwlog_t *log = run->ws_log;
  eciwks_t *w = log->wl_wks;
  ecicsdget_t got;
  if (eci_cs_dbuf_get(run->ws_recv, ECI_CS_TYPE_WIMG, &got) != 0)
    return WLOG_ERR(ECI_WLOG_E_IMAGE, "[WLOG] Image data is broken.(%d)", 0);
  eciio_t *io = memory_store(w);
  if (io == nullptr) return -1;
  ecistm_t *stm = w->wk_stm;
  int32_t bs = eci_bm_blksz(stm->stm_bm);
  const uint8_t *p = (const uint8_t *)got.data;
  if (eci_wlog_image_check_payload(p, got.len, bs) != 0) return -1;
  int64_t count = (got.len - 4) / bs;
  if (lock_db(run) != 0) return -1;
  eci_widx_all_close(w);
  eci_cm_release_cache_all(stm->stm_dcm);
  if (stm->stm_tcm != nullptr) eci_cm_release_cache_all(stm->stm_tcm);
  for (int64_t i = 0; i < count; ++i)
    if (eci_io_write(io, (uint32_t)i, p + 4 + i * bs, stm->stm_bm->bm_res) != 0) {
      const int code = eci_error_code();
      /* Part of the image is there: nothing read before stays trusted. */
      eci_cm_release_cache_all(stm->stm_dcm);
      return WLOG_ERR(ECI_WLOG_E_IMGTRN, "[WLOG] Failed to write db image.[%d]", code);
    }
  /* A larger database before keeps no blocks of its own past the image. */
  int64_t had = eci_io_size(io, stm->stm_bm->bm_res);
  const bool cut = had <= count * bs || eci_io_truncate(io, count * bs, stm->stm_bm->bm_res) == 0;
  /* The blocks were written under the caches: once more, so that no page
   * or private copy taken before the last write is trusted after it. */
  eci_cm_release_cache_all(stm->stm_dcm);
  if (!cut || eci_stm_read_header(stm) != 0 ||
      eci_widx_read_counters(w) != 0)
    return WLOG_ERR(ECI_WLOG_E_IMGTRN, "[WLOG] Failed to read the storage header.[%d]", eci_error_code());
  void *page = nullptr;
  if (eci_page_get(stm, ECI_WKS_BLK_REPID, 0, &page) != ECI_WKS_BLK_REPID)
    return WLOG_ERR(ECI_WLOG_E_IMGTRN, "[WLOG] Failed to get repid.");
  memcpy(&log->wl_repid_cnt, page, 8);
  memcpy(&log->wl_repid_time, (uint8_t *)page + 8, 8);
  eci_page_release(stm, page);
  return 0;
}
