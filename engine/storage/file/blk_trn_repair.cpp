/*
 * blk_trn_repair.cpp - compare and repair against the previous transaction
 * file. With CHECK_PREV an applied transaction file is kept under its name
 * with "_" appended; after an unclean end the data file may hold only part
 * of what that transaction wrote (a crash inside the copy, or a lost write
 * the file system reported too late). Every page the last transaction
 * changed is compared with its journal image and rewritten where they
 * differ, so the data file ends as that commit left it.
 *
 * Only blocks that differ are written: a healthy data file costs reads
 * alone and no flush.
 */
#include <string.h>

#include "blk_bm_int.h"
#include "eci_bmtrn.h"
#include "eci_error.h"
#include "eci_mem.h"

namespace {

int repair_error(int code, const char *fmt, long long a = 0) {
  eci_error_set(nullptr, 0, code, 0, fmt, nullptr, 0, a);
  eci_error_set(nullptr, 0, ECI_TRN_E_APPLY, 0, "[TRN] data file not repaired.", nullptr, 0);
  return -1;
}

/* Compares and repairs one entry; 1 when the data block was written. */
int repair_one(ecibm_t *bm, const ecitrnent_t *e, uint8_t *jblk, uint8_t *dblk,
               ecitrndiscard_t discard, void *arg) {
  if (eci_bm_read(bm, ECI_BM_AREA_TRN, e->te_tno, jblk) != 0)
    return repair_error(ECI_TRN_E_JREAD, "[TRN] journal block not read.(%lld)", e->te_tno);
  int written = 0;
  bool same = e->te_dno <= bm->bm_cnt[ECI_BM_AREA_DAT].bcnt &&
              eci_bm_read(bm, ECI_BM_AREA_DAT, e->te_dno, dblk) == 0 &&
              memcmp(jblk, dblk, (size_t)bm->bm_par->io.ip_blksz) == 0;
  if (!same) {
    /* A data block that cannot be read is rewritten, not reported: the
     * crash may have cut the file short of it. */
    if (eci_bm_write(bm, ECI_BM_AREA_DAT, e->te_dno, jblk) != 0)
      return repair_error(ECI_TRN_E_DWRITE, "[TRN] data block not written.(%lld)", e->te_dno);
    written = 1;
  }
  if (discard != nullptr && discard(arg, e->te_dno) != 0)
    return repair_error(ECI_TRN_E_DISCARD, "[TRN] cache page not discarded.(%lld)", e->te_dno);
  return written;
}

}  // namespace

extern "C" int32_t eci_bm_trn_compare_repair(ecibm_t *bm, const ecitrnpos_t *pos,
                                             ecitrndiscard_t discard, void *arg) {
  if (bm == nullptr || bm->bm_par == nullptr || pos == nullptr) {
    eci_error_set(nullptr, 0, ECI_TRN_E_ARG, 0, "[TRN] block manager or position missing.", nullptr,
                  0);
    return -1;
  }
  ecitrnimg_t img;
  int32_t n = eci_bm_trn_read_commit(bm, pos, &img, nullptr, 0);
  if (n < 0) return repair_error(ECI_TRN_E_APPLY, "[TRN] commit not read.");
  ecitrnent_t *ent = nullptr;
  if (n > 0) {
    ent = (ecitrnent_t *)eci_g_memdrv.mem_malloc((uint64_t)n * sizeof *ent);
    if (ent == nullptr) {
      eci_error_set(nullptr, 0, ECI_TRN_E_MEMORY, 0, "Failed to allocate memory.(%lld)", nullptr, 0,
                    (long long)n * (long long)sizeof *ent);
      return -1;
    }
    if (eci_bm_trn_read_commit(bm, pos, &img, ent, n) != n) {
      eci_g_memdrv.mem_free(ent);
      return repair_error(ECI_TRN_E_APPLY, "[TRN] commit not read.");
    }
  }
  int32_t written = 0;
  uint32_t limit = eci_bm_limit(bm, ECI_BM_AREA_DAT);
  int32_t blksz = bm->bm_par->io.ip_blksz;
  uint8_t *jblk = nullptr, *dblk = nullptr;
  if (n > 0 && limit != 0 && ent[n - 1].te_dno >= limit) {
    written = repair_error(ECI_TRN_E_LIMIT, "[TRN] block beyond the data size limit.(%lld)",
                           ent[n - 1].te_dno);
  } else if (n > 0) {
    jblk = bm_alloc_block(blksz);
    dblk = bm_alloc_block(blksz);
    if (jblk == nullptr || dblk == nullptr) written = -1;
  }
  for (int32_t i = 0; i < n && written >= 0; i++) {
    int rc = repair_one(bm, &ent[i], jblk, dblk, discard, arg);
    written = rc < 0 ? -1 : written + rc;
  }
  bm_free_block(jblk);
  bm_free_block(dblk);
  eci_g_memdrv.mem_free(ent);
  if (written > 0 && eci_bm_sync(bm, ECI_BM_AREA_DAT) != 0)
    return repair_error(ECI_TRN_E_FLUSH, "[TRN] data file not flushed.");
  return written;
}
