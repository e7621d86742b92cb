/*
 * wks_debug.cpp - one debug section of a workspace, and the usage of its
 * transaction-area cache.
 *
 * Sections: 0 parameters, 1 block manager, 2 both caches, 3 transaction
 * manager, 4 lock manager, 5 data block counters, 6 I/O counters, 7 block
 * counters of both areas with the data file's size as the I/O layer reads
 * it. Each is framed by empty lines.
 */
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "eci_dbg.h"
#include "eci_io.h"
#include "wks_int.h"

namespace {

/* Where the next text goes: the rest of buf, or standard output. */
struct Out {
  char *pos;
  char *end;
  void line(const char *text) {
    if (pos == nullptr) {
      eci_dbg_println(nullptr, 0, "%s", text);
    } else {
      pos = eci_dbg_println(pos, (int)(end - pos), "%s", text);
    }
  }
  int space() const { return pos == nullptr ? 0 : (int)(end - pos); }
  void adopt(char *p) {
    if (pos != nullptr && p != nullptr) pos = p;
  }
};

void counters(Out &o, ecistm_t *stm, int area, const char *failed) {
  ecibcnt_t c;
  char t[64];
  if (eci_stm_get_block_counter(stm, area, &c) != 0) {
    o.line(failed);
    return;
  }
  snprintf(t, sizeof t, "bcnt:[%d]", (int)c.bcnt);
  o.line(t);
  snprintf(t, sizeof t, "fcnt:[%d]", (int)c.fcnt);
  o.line(t);
}

int section(eciwks_t *w, int which, Out &o) {
  ecistm_t *stm = w->wk_stm;
  char t[96];
  o.line("");
  switch (which) {
  case 0: o.adopt(eci_par_debug(w->wk_par, "*** Parameter ***", o.pos, o.space())); break;
  case 1: o.adopt(eci_bm_debug(stm->stm_bm, "*** Block ***", 0, o.pos, o.space())); break;
  case 2:
    o.adopt(eci_cm_debug(stm->stm_dcm, "*** Cache [DAT] ***", o.pos, o.space()));
    o.line("");
    if (stm->stm_tcm != nullptr) o.adopt(eci_cm_debug(stm->stm_tcm, "*** Cache [TRN] ***", o.pos, o.space()));
    break;
  case 3:
    if (stm->stm_tm != nullptr) o.adopt(eci_tm_debug(stm->stm_tm, "*** Transaction ***", o.pos, o.space()));
    break;
  case 4:
    if (stm->stm_lm != nullptr) o.adopt(eci_lm_debug(stm->stm_lm, "*** Lock ***", o.pos, o.space()));
    break;
  case 5:
    o.line("*** Block Counter ***");
    counters(o, stm, ECI_BM_AREA_DAT, "error debug block info.");
    break;
  case 6:
    o.line("*** IO Counter ***");
    for (int a = 0; a < ECI_BM_AREA_COUNT; a++) {
      eciio_t *io = stm->stm_bm->bm_io[a];
      if (io == nullptr) continue;
      snprintf(t, sizeof t, "write:[%d] read:[%d]", (int)io->io_wcnt, (int)io->io_rcnt);
      o.line(t);
    }
    break;
  case 7: {
    o.line("*** DAT Block Counter ***");
    /* The file's own size, not bcnt blocks: block 0 is the header, and
     * with a WAL the data file lags the counters until a check-point. */
    ecibcnt_t c;
    eciio_t *io = stm->stm_bm->bm_io[ECI_BM_AREA_DAT];
    int64_t size = -1;
    if (eci_stm_get_block_counter(stm, ECI_BM_AREA_DAT, &c) == 0 && io != nullptr)
      size = eci_io_size(io, stm->stm_bm->bm_res);
    if (size < 0) {
      o.line("error debug DAT block info.");
    } else {
      snprintf(t, sizeof t, "bcnt:[%d]", (int)c.bcnt);
      o.line(t);
      snprintf(t, sizeof t, "fcnt:[%d]", (int)c.fcnt);
      o.line(t);
      snprintf(t, sizeof t, "size:[%lld]", (long long)size);
      o.line(t);
    }
    o.line("*** TRN Block Counter ***");
    counters(o, stm, ECI_BM_AREA_TRN, "error debug TRN block info.");
    break;
  }
  default: break;
  }
  o.line("");
  return 0;
}

}  // namespace

extern "C" int eci_wks_debug(eciwks_t *w, int which, char *buf, int size) {
  if (w == nullptr || w->wk_stm == nullptr) return WKS_ERR(ECI_WKS_E_ARG, "[WKS] Workspace is missing.");
  if (buf == nullptr || size < 1) return WKS_ERR(ECI_WKS_E_ARG, "[WKS] Buffer is missing.");
  buf[0] = '\0';
  Out o{buf, buf + size};
  return section(w, which, o);
}

extern "C" int eci_wks_debug_print(eciwks_t *w, int which) {
  if (w == nullptr || w->wk_stm == nullptr) return WKS_ERR(ECI_WKS_E_ARG, "[WKS] Workspace is missing.");
  Out o{nullptr, nullptr};
  return section(w, which, o);
}

extern "C" int eci_wks_get_tc_urate(eciwks_t *w, int kind) {
  if (w == nullptr || w->wk_stm == nullptr || w->wk_stm->stm_tcm == nullptr) return 0;
  ecicm_t *cm = w->wk_stm->stm_tcm;
  if (cm->cm_max <= 0) return 0;
  eci_mutex_lock(w->wk_stm->stm_mutex);
  /* Kind 1: how much the running transaction has changed (pages written,
   * created or freed since the cache was emptied at the end of the last
   * one), which may pass 100 when pages are written again; else the
   * buffers holding a page. */
  int64_t used = kind == 1 ? cm->cm_wcnt : (int64_t)cm->cm_count - cm->cm_rcount;
  eci_mutex_unlock(w->wk_stm->stm_mutex);
  int64_t rate = used * 100 / cm->cm_max;
  return rate > INT_MAX ? INT_MAX : (int)rate;
}
