/*
 * wmem_sync.cpp - writes the filled pages of a memory window into its
 * index's B-tree: whole ring pages become leaves (eci_bt_tree_page_insert),
 * and the page that went to storage while it was being filled replaces
 * the tree's last leaf when it goes again (eci_bt_tree_mll_page_update).
 *
 * The window's hand-over is held from the first batch to the end of the
 * transaction and published only after the commit (eci_mw_take_begin ..
 * eci_mw_take_end): a failed batch, write or commit rolls back and leaves
 * every page waiting, so that none is lost and none is written twice.
 * The hold is taken inside the transaction (after the reserved lock), so
 * that two writers never wait for each other the other way round.
 */
#include <unistd.h>

#include "eci_bttree.h"
#include "eci_mt.h"
#include "eci_mw.h"
#include "eci_tm.h"
#include "wlog_int.h"

namespace {

/* The window of idx at level, or null with 80005. */
ecimw_t *window_at(eciidx_t *idx, int level) {
  ecimt_t *mt = idx->ix_desc.id_kind == ECIIDX_KIND_MW && level >= 0 && level < ECIIDX_LEVELS
                    ? static_cast<ecimt_t *>(idx->ix_level[level])
                    : nullptr;
  if (mt == nullptr || mt->mt_win == nullptr) {
    WLOG_ERR(ECI_WMEM_E_NOWIN, "[WMEM] Not a memory window index.(%s)", idx->ix_desc.id_name);
    return nullptr;
  }
  return mt->mt_win;
}

/* The first key of ring page image pg. */
const uint8_t *first_key(const ecimw_t *mw, const uint8_t *pg) {
  return pg + ECI_MW_PAGE_HDR + (mw->mw_set.ms_mode == 5 ? 2 : mw->mw_set.ms_vlen);
}

/* Appends page image pg as the tree's new last leaf. Its keys must lie
 * above every stored key: a leaf put below would break the tree's order
 * (147003), which happens when the window was refilled with older keys. */
int append_page(ecimw_t *mw, ecibt_t *bt, ecibtper_t *per, const uint8_t *pg) {
  ecibtpath_t path;
  int cmp = 0;
  if (eci_bt_tree_cmp_lastkey(bt, first_key(mw, pg), &path, &per->pe_item, per, &cmp) != 0) return -1;
  if (cmp <= 0)
    return WLOG_ERR(ECI_MW_E_SMALLER, "[WMEM] Window page not above the stored keys.");
  return eci_bt_tree_page_insert(bt, pg, per);
}

/* Holds the window's hand-over; a hold still taken can only be another
 * writer's between its commit and its publish, so it is waited for as a
 * begin waits for the reserved lock. */
int hold(eciwks_t *w, ecimw_t *mw, ecimwtake_t *tk) {
  int32_t tries = w->wk_par->wp_begin_retry + 1;
  if (tries < 1) tries = 1;
  for (int32_t t = 0; t < tries; t++) {
    int r = eci_mw_take_begin(mw, tk);
    if (r <= 0) return r;
    if (t + 1 < tries && w->wk_par->wp_begin_sleep > 0)
      usleep((useconds_t)w->wk_par->wp_begin_sleep * 1000);
  }
  return WLOG_ERR(ECI_WLOG_E_BUSY, "[WMEM] Memory window held by another write.");
}

/* The batches (step 4): 0 nothing written, 1 all written, 2 more remain,
 * -1. */
int write_batches(eciidx_t *idx, int level, ecimw_t *mw, ecimwtake_t *tk, ecibt_t *bt,
                  ecibtper_t *per, int repeat) {
  const size_t pg = (size_t)mw->mw_set.ms_pgsize;
  bool wrote = false;
  for (int batch = 0;; batch++) {
    int32_t waiting = 0, copied = 0;
    int cont = 0;
    if (eci_mw_take_batch(mw, tk, &waiting, &copied, &cont) != 0) return -1;
    if (copied == 0) return wrote ? 1 : 0;
    if (eci_idx_auto_delete(idx, level, (int32_t)((size_t)copied * pg)) < 0) return -1;
    for (int32_t i = 0; i < copied; i++) {
      const uint8_t *page = mw->mw_wbuf + (size_t)i * pg;
      if (i == 0 && batch == 0 && cont) {
        const int u = eci_bt_tree_mll_page_update(bt, page, per);
        if (u < 0) return -1;
        /* 1: the tree lost the leaf meanwhile (emptied); the whole page
         * goes in as a new one rather than being dropped. */
        if (u == 0) continue;
      }
      if (append_page(mw, bt, per, page) != 0) return -1;
    }
    wrote = true;
    if (waiting == 0) return 1;
    if (!repeat) return 2;
  }
}

}  // namespace

extern "C" int eci_wmem_sync(eciwks_t *w, const char *name, int repeat) {
  if (w == nullptr || name == nullptr) return WLOG_ERR(80001, "[WMEM] Argument is missing.");
  const int32_t me = eci_tm_thread_self();
  int level = 0;
  eciidx_t *idx = eci_widx_open_at(w, me, name, &level);
  if (idx == nullptr) return -1;
  ecimw_t *mw = window_at(idx, level);
  if (mw == nullptr) return -1;
  const int waits = eci_mw_is_wpage(mw);
  if (waits <= 0) return waits;

  const int began = eci_wtrn_begin_auto(w, me, 1);
  if (began < 0) return -1;
  int rc = -1;
  ecimwtake_t tk;
  bool held = false;
  ecibtper_t *per = nullptr;
  /* The transaction's level holds the copies the writes go into. */
  if ((idx = eci_widx_open_at(w, me, name, &level)) != nullptr &&
      (mw = window_at(idx, level)) != nullptr && (per = eci_bt_alloc_per()) != nullptr &&
      hold(w, mw, &tk) == 0) {
    held = true;
    rc = write_batches(idx, level, mw, &tk, static_cast<ecimt_t *>(idx->ix_level[level])->mt_bt,
                       per, repeat);
  }
  eci_bt_free_per(per);
  if (began == 1) {
    if (rc >= 0) {
      if (eci_wtrn_commit(w, me, 1) != 0) rc = -1;
    } else if (eci_wtrn_is_own_tran(w) == 1) {
      eci_wtrn_rollback(w, me, 1);
    }
  }
  if (held) eci_mw_take_end(mw, &tk, rc > 0);
  return rc;
}
