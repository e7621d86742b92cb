/*
 * widx.cpp - the open-index cache and the catalogue operations of a
 * workspace (create, drop, empty, rename, change of automatic deletion and
 * of kind parameters, CSV import).
 *
 * Every catalogue operation runs in the calling thread's transaction (an
 * automatic one when it has none) with the counters of the thread's level,
 * and sets the catalogue-changed flag, so that the transaction's end closes
 * every cached handle and a rollback leaves catalogue, counters and cache
 * as they were.
 */
#include <string.h>

#include "eci_crc.h"
#include "eci_dt.h"
#include "eci_mem.h"
#include "wks_int.h"

namespace {

int widx_arg(const char *what) {
  return WKS_ERR(ECI_WIDX_E_ARG, "[WIDX] Invalid argument.(%s)", what);
}

eciidx_t **chain_of(eciwks_t *w, uint32_t hash) { return &w->wk_chain[hash % ECI_WKS_CHAINS]; }

/* Unlinks idx from its chain; 1 when it was there. Under wk_mutex. */
int unlink_handle(eciwks_t *w, eciidx_t *idx) {
  // p points at the link that leads to the current handle, so the chain head and a middle link are
  // rewritten the same way. The pointer comparison matters: another handle of the same name is not
  // taken out by mistake.
  for (eciidx_t **p = chain_of(w, idx->ix_hash); *p != nullptr; p = &(*p)->ix_next)
    if (*p == idx) {
      *p = idx->ix_next;
      return 1;
    }
  return 0;
}

int check_name(const char *name) {
  size_t n = strlen(name);
  if (n == 0) return WKS_ERR(ECI_WIDX_E_NONAME, "[WIDX] Index name is empty.");
  if (n > ECI_WIDX_NAME_MAX)
    return WKS_ERR(ECI_WIDX_E_LONGNAME, "[WIDX] Index name is too long.(%s)", name);
  return 0;
}

int64_t unit_bytes(uint32_t unit, int32_t blksz) {
  switch (unit) {
  case ECI_WIDX_UNIT_KIB: return 1024;
  case ECI_WIDX_UNIT_MIB: return 1024 * 1024;
  case ECI_WIDX_UNIT_GIB: return 1024LL * 1024 * 1024;
  default: return blksz;
  }
}

/* An amount in its unit as blocks. */
int64_t amount_blocks(uint32_t amount, uint32_t unit, int32_t blksz) {
  // The product is formed in 64 bits and the division rounds down. With 4096-byte blocks, 1 MiB is
  // 256 blocks and 10 KiB is 2, while 3 KiB gives 0, which the callers refuse. A unit other than
  // KiB, MiB or GiB counts blocks, so the amount comes back unchanged.
  return (int64_t)amount * unit_bytes(unit, blksz) / blksz;
}

/* Checks a deletion by size of a create and fills thr/amt in blocks. */
int size_rule(eciwks_t *w, const eciwidxcre_t *r, uint32_t *thr, uint32_t *amt) {
  if (r->wr_delthr < 1) return WKS_ERR(ECI_WIDX_E_THRESHOLD, "[WIDX] Invalid threshold.");
  if (r->wr_delamt < 1) return WKS_ERR(ECI_WIDX_E_AMOUNT, "[WIDX] Invalid amount.");
  if (r->wr_thrunit != ECI_WIDX_UNIT_MIB && r->wr_thrunit != ECI_WIDX_UNIT_GIB)
    return WKS_ERR(ECI_WIDX_E_THR_UNIT, "[WIDX] Invalid threshold unit.(%u)", r->wr_thrunit);
  if (r->wr_amtunit > 4)
    return WKS_ERR(ECI_WIDX_E_AMT_UNIT, "[WIDX] Invalid amount unit.(%u)", r->wr_amtunit);
  int32_t bs = eci_bm_blksz(w->wk_stm->stm_bm);
  uint32_t limit = eci_bm_limit(w->wk_stm->stm_bm, ECI_BM_AREA_DAT);
  // A limit already set on the data area takes the place of the requested threshold, so the amount
  // is then measured against that limit.
  int64_t blocks = limit != 0 ? (int64_t)limit : amount_blocks(r->wr_delthr, r->wr_thrunit, bs);
  if (blocks < 1 || blocks > UINT32_MAX)
    return WKS_ERR(ECI_WIDX_E_BLOCKS, "[WIDX] Threshold gives no blocks.");
  int64_t a = amount_blocks(r->wr_delamt, r->wr_amtunit, bs);
  // One deletion may free at most half of the blocks: with 256 blocks, an amount of 128 passes and
  // 129 is refused. The half is taken before the reserve is subtracted.
  if (a < 1 || a > blocks / 2) return WKS_ERR(ECI_WIDX_E_HALF, "[WIDX] Invalid amount.");
  if (blocks - ECI_WIDX_SIZE_RESERVE < 1)
    return WKS_ERR(ECI_WIDX_E_BLOCKS, "[WIDX] Threshold gives no blocks.");
  *thr = (uint32_t)(blocks - ECI_WIDX_SIZE_RESERVE);
  *amt = (uint32_t)a;
  return 0;
}

// Checks everything that can be refused before it touches storage, then creates the index, enters
// it in the catalogue and updates the counters of this level. A failure after the checks undoes
// nothing here; that is left to the rollback of the surrounding transaction.
int ddl_create(eciwks_t *w, int level, const char *name, const eciwidxcre_t *r) {
  eciwkscnt_t *c = &w->wk_cnt[level];
  if (check_name(name) != 0) return -1;
  if (c->wc_idxcnt > ECI_WIDX_MAX - 1)
    return WKS_ERR(ECI_WIDX_E_TOOMANY, "[WIDX] Too many indexes.(%d)", (int)c->wc_idxcnt);
  if (r->wr_kind >= ECIIDX_KIND_COUNT)
    return WKS_ERR(ECI_WIDX_E_KIND, "[WIDX] Invalid index kind.(%d)", (int)r->wr_kind);
  int ex = eci_wibt_is_exists(w, name);
  if (ex < 0) return -1;
  if (ex == 1) return WKS_ERR(ECI_WIDX_E_EXISTS, "[WIDX] Index already exists.(%s)", name);
  uint32_t thr = r->wr_delthr, amt = r->wr_delamt;
  if (r->wr_delmode == ECIIDX_DEL_SIZE) {
    // Deletion by size tolerates no second index. This test keeps such an index from joining
    // others, and the wc_sizedel test below keeps others from joining it.
    if (c->wc_idxcnt != 0)
      return WKS_ERR(ECI_WIDX_E_SIZE_NOTFIRST, "[WIDX] Size deletion needs an empty workspace.");
    if (size_rule(w, r, &thr, &amt) != 0) return -1;
  } else {
    if (c->wc_sizedel)
      return WKS_ERR(ECI_WIDX_E_SIZE_EXISTS, "[WIDX] An index deletes by size.");
    if (r->wr_delmode == ECIIDX_DEL_COUNT) {
      if (r->wr_delthr < 1) return WKS_ERR(ECI_WIDX_E_THRESHOLD, "[WIDX] Invalid threshold.");
      // The half is an integer division: a threshold of 5 allows an amount of 2 at most, and a
      // threshold of 1 allows none.
      if (r->wr_delamt < 1 || r->wr_delamt > r->wr_delthr / 2)
        return WKS_ERR(ECI_WIDX_E_AMOUNT, "[WIDX] Invalid amount.");
      if (r->wr_delthr <= r->wr_delamt) return WKS_ERR(ECI_WIDX_E_HALF, "[WIDX] Invalid amount.");
      if (c->wc_cntdel >= ECI_WIDX_COUNTDEL_MAX)
        return WKS_ERR(ECI_WIDX_E_COUNTDEL, "[WIDX] Too many count-deleting indexes.");
    }
  }
  eciidxdesc_t d;
  // The catalogue stores the descriptor byte for byte, so bytes that are not set below must not
  // carry stack contents. It also supplies the NUL behind a name of full length.
  memset(&d, 0, sizeof d);
  memcpy(&d, r, 18);
  d.id_keycols = 1;
  d.id_ridtype = 0;
  d.id_delmode = r->wr_delmode;
  d.id_delthr = thr;
  d.id_delamt = amt;
  d.id_thrunit = r->wr_thrunit;
  d.id_amtunit = r->wr_amtunit;
  strncpy(d.id_name, name, ECIIDX_NAME_SIZE - 1);
  d.id_idxno = next_index_number(c);
  memcpy(d.id_kparm, r->wr_kparm, sizeof d.id_kparm);
  if (eci_idx_create(w->wk_stm, &d) != 0) return -1;
  if (eci_wibt_insert(w, name, &d) != 0) return -1;
  // The counters change only once both the index and its catalogue entry exist, and are then
  // written out for the same level.
  c->wc_idxcnt++;
  c->wc_nextno = (int32_t)d.id_idxno;
  if (r->wr_delmode == ECIIDX_DEL_SIZE) c->wc_sizedel = 1;
  if (r->wr_delmode == ECIIDX_DEL_COUNT) c->wc_cntdel++;
  return wks_write_counters(w, level);
}

/* The descriptor of an open index; the handle is closed again. */
int take_desc(eciwks_t *w, int32_t me, const char *name, eciidxdesc_t *d) {
  // Opening goes through the cache, so the copy reflects a handle that is already open and not
  // just the catalogue entry. Closing it also takes it out of the cache, so no handle with the old
  // descriptor stays behind when the caller replaces the entry.
  eciidx_t *idx = eci_widx_open_int(w, me, name);
  if (idx == nullptr) return -1;
  *d = idx->ix_desc;
  return eci_widx_close(idx);
}

int replace_desc(eciwks_t *w, const char *name, const eciidxdesc_t *d) {
  // The tree refuses duplicate keys, so the old entry has to go before the new one can be inserted
  // under the same name.
  if (eci_wibt_delete(w, name) != 0) return -1;
  return eci_wibt_insert(w, d->id_name, d);
}

// Changes the thresholds of an index that already deletes in the given way; it cannot switch
// between count and size. A count threshold may stay equal or grow, a block threshold has to grow.
// An amount below 1 keeps the stored amount.
int ddl_autodel(eciwks_t *w, int32_t me, const char *name, const eciwidxcre_t *r, int opt) {
  eciidxdesc_t d;
  if (take_desc(w, me, name, &d) != 0) return -1;
  if (opt == ECIIDX_DEL_COUNT) {
    if (d.id_delmode != ECIIDX_DEL_COUNT)
      return WKS_ERR(ECI_WIDX_E_MODE, "[WIDX] The index does not delete by count.");
    if (r->wr_delthr < 1 || r->wr_delthr < d.id_delthr)
      return WKS_ERR(ECI_WIDX_E_THRESHOLD, "[WIDX] Invalid threshold.");
    // The kept amount is checked against the new threshold as well, since both end up in the same
    // descriptor.
    uint32_t amt = r->wr_delamt < 1 ? d.id_delamt : r->wr_delamt;
    if (amt > r->wr_delthr / 2) return WKS_ERR(ECI_WIDX_E_AMOUNT, "[WIDX] Invalid amount.");
    d.id_delthr = r->wr_delthr;
    d.id_delamt = amt;
  } else {
    if (d.id_delmode != ECIIDX_DEL_SIZE)
      return WKS_ERR(ECI_WIDX_E_MODE, "[WIDX] The index does not delete by size.");
    if (r->wr_delthr < 1) return WKS_ERR(ECI_WIDX_E_THRESHOLD, "[WIDX] Invalid threshold.");
    if (r->wr_thrunit != ECI_WIDX_UNIT_MIB && r->wr_thrunit != ECI_WIDX_UNIT_GIB)
      return WKS_ERR(ECI_WIDX_E_THR_UNIT, "[WIDX] Invalid threshold unit.(%u)", r->wr_thrunit);
    int32_t bs = eci_bm_blksz(w->wk_stm->stm_bm);
    // The stored threshold is already in blocks with the reserve taken off, so the new one is
    // brought to the same form before the two are compared.
    int64_t thr = amount_blocks(r->wr_delthr, r->wr_thrunit, bs) - ECI_WIDX_SIZE_RESERVE;
    if (thr < 1 || thr <= (int64_t)d.id_delthr || thr > UINT32_MAX - ECI_WIDX_SIZE_RESERVE)
      return WKS_ERR(ECI_WIDX_E_BLOCKS, "[WIDX] Invalid block threshold.");
    uint32_t amt = d.id_delamt, amtunit = d.id_amtunit;
    if (r->wr_delamt >= 1) {
      if (r->wr_amtunit > 4)
        return WKS_ERR(ECI_WIDX_E_AMT_UNIT, "[WIDX] Invalid amount unit.(%u)", r->wr_amtunit);
      int64_t a = amount_blocks(r->wr_delamt, r->wr_amtunit, bs);
      if (a < 1 || a > thr / 2) return WKS_ERR(ECI_WIDX_E_HALF, "[WIDX] Invalid amount.");
      amt = (uint32_t)a;
      amtunit = r->wr_amtunit;
    }
    uint32_t limit = eci_bm_limit(w->wk_stm->stm_bm, ECI_BM_AREA_DAT);
    // The reserve is added back because the area limit covers the whole data area. An area without
    // a limit, or with a large enough one, is left alone.
    uint32_t need = (uint32_t)thr + ECI_WIDX_SIZE_RESERVE;
    if (limit != 0 && limit < need && eci_bm_ext_limit(w->wk_stm->stm_bm, ECI_BM_AREA_DAT, need) != 0)
      return -1;
    d.id_delthr = (uint32_t)thr;
    d.id_delamt = amt;
    d.id_thrunit = r->wr_thrunit;
    d.id_amtunit = amtunit;
  }
  return replace_desc(w, name, &d);
}

int ddl_run(eciwks_t *w, int32_t me, int level, int op, const char *name, const void *rec,
            const char *text, int opt) {
  eciwkscnt_t *c = &w->wk_cnt[level];
  switch (op) {
  case ECI_WIDX_DDL_CREATE: return ddl_create(w, level, name, (const eciwidxcre_t *)rec);
  case ECI_WIDX_DDL_DROP: {
    eciidx_t *idx = eci_widx_open_int(w, me, name);
    if (idx == nullptr) return -1;
    // The descriptor is copied because the handle is closed before the deletion mode is needed for
    // the counters.
    eciidxdesc_t d = idx->ix_desc;
    int rc = eci_idx_drop(idx, level);
    eci_widx_close(idx);
    if (rc != 0 || eci_wibt_delete(w, name) != 0) return -1;
    c->wc_idxcnt--;
    // A plain reset is enough: ddl_create admits a size-deleting index only into an empty
    // workspace, so there is no second one to account for.
    if (d.id_delmode == ECIIDX_DEL_SIZE) c->wc_sizedel = 0;
    if (d.id_delmode == ECIIDX_DEL_COUNT && c->wc_cntdel > 0) c->wc_cntdel--;
    return wks_write_counters(w, level);
  }
  case ECI_WIDX_DDL_EMPTY: {
    eciidx_t *idx = eci_widx_open_int(w, me, name);
    return idx == nullptr ? -1 : eci_idx_empty(idx, level);
  }
  case ECI_WIDX_DDL_RENAME: {
    // Renaming an index to its present name is refused here too, since that name is found in the
    // catalogue.
    int ex = eci_wibt_is_exists(w, text);
    if (ex < 0) return -1;
    if (ex == 1) return WKS_ERR(ECI_WIDX_E_EXISTS, "[WIDX] Index already exists.(%s)", text);
    eciidxdesc_t d;
    if (take_desc(w, me, name, &d) != 0) return -1;
    memset(d.id_name, 0, sizeof d.id_name);
    strncpy(d.id_name, text, ECIIDX_NAME_SIZE - 1);
    // The new entry goes in before the old one is removed. The keys differ, so both can exist for
    // a moment, and a failed insert leaves the old entry in place.
    if (eci_wibt_insert(w, text, &d) != 0) return -1;
    return eci_wibt_delete(w, name);
  }
  case ECI_WIDX_DDL_AUTODEL: return ddl_autodel(w, me, name, (const eciwidxcre_t *)rec, opt);
  case ECI_WIDX_DDL_KPARM: {
    eciidxdesc_t d;
    if (take_desc(w, me, name, &d) != 0) return -1;
    memcpy(d.id_kparm, ((const eciwidxcre_t *)rec)->wr_kparm, sizeof d.id_kparm);
    return replace_desc(w, name, &d);
  }
  default: { /* CSV import */
    eciidx_t *idx = eci_widx_open_int(w, me, name);
    if (idx == nullptr) return -1;
    int rc = eci_idx_csvimpt(idx, level, (ecicsv_t *)const_cast<void *>(rec), text);
    eci_widx_close(idx);
    return rc;
  }
  }
}

}  // namespace

/* ---- Open-index cache ------------------------------------------------- */

extern "C" eciidx_t *eci_widx_open_int(eciwks_t *w, int32_t me, const char *name) {
  int depth;
  return eci_widx_open_at(w, me, name, &depth);
}

// Finds the handle in its chain or builds it from the catalogue, then brings it up to the
// transaction depth of thread me. The mutex is held from lookup to linking, so two threads that
// miss the same name cannot both add a handle. out_depth is written only on success.
extern "C" eciidx_t *eci_widx_open_at(eciwks_t *w, int32_t me, const char *name, int *out_depth) {
  if (w == nullptr || name == nullptr || w->wk_mutex == nullptr) {
    widx_arg("workspace or name");
    return nullptr;
  }
  uint32_t hash = eci_crc_str_hash(name);
  eci_mutex_lock(w->wk_mutex);
  eciidx_t *idx = *chain_of(w, hash);
  while (idx != nullptr && !(idx->ix_hash == hash && strcmp(idx->ix_desc.id_name, name) == 0))
    idx = idx->ix_next;
  if (idx == nullptr) {
    eciidxdesc_t d;
    if (eci_wibt_search_info(w, name, &d) != 0 || (idx = eci_idx_open(w->wk_stm, &d)) == nullptr) {
      eci_mutex_unlock(w->wk_mutex);
      return nullptr;
    }
    // Functions registered under this name are attached before the handle is linked, so no other
    // thread can pick it up from the chain without them.
    for (eciwkssfn_t *s = w->wk_sfn; s != nullptr; s = s->sf_next)
      if (strcmp(s->sf_name, name) == 0) {
        eci_idx_set_sfn(idx, s->sf_sfn, s->sf_cfn);
        break;
      }
    idx->ix_hash = hash;
    idx->ix_wks = w;
    idx->ix_next = *chain_of(w, hash);
    *chain_of(w, hash) = idx;
  }
  int depth = eci_wtrn_level(w, me);
  // A cached handle may have been opened at a lower depth, so only the levels it lacks are begun,
  // lowest first. At depth 2, a handle that already has level 1 gets just level 2, and a new one
  // gets both.
  for (int l = 1; l <= depth && l < ECIIDX_LEVELS; l++)
    if (idx->ix_level[l] == nullptr && eci_idx_begin(idx, l) != 0) {
      eci_mutex_unlock(w->wk_mutex);
      return nullptr;
    }
  eci_mutex_unlock(w->wk_mutex);
  /* Only this thread changes its own depth: it holds after the unlock. */
  *out_depth = depth;
  return idx;
}

extern "C" eciidx_t *eci_widx_open(eciwks_t *w, const char *name) {
  return eci_widx_open_int(w, eci_tm_thread_self(), name);
}

extern "C" int eci_widx_close(eciidx_t *idx) {
  if (idx == nullptr) return widx_arg("index");
  eciwks_t *w = (eciwks_t *)idx->ix_wks;
  if (w != nullptr) {
    eci_mutex_lock(w->wk_mutex);
    // The result is ignored because the handle may already have left its chain, for instance
    // through eci_widx_all_close.
    unlink_handle(w, idx);
    eci_mutex_unlock(w->wk_mutex);
    int depth = eci_wtrn_level(w, eci_tm_thread_self());
    // Levels are rolled back from the deepest down, and the start is capped so that ix_level is
    // not read past its end.
    for (int l = depth < ECIIDX_LEVELS ? depth : ECIIDX_LEVELS - 1; l >= 1; l--)
      if (idx->ix_level[l] != nullptr) eci_idx_rollback(idx, l);
  }
  eci_idx_close(idx);
  return 0;
}

/* Drops every cached handle, so that the next open reads committed storage.
 * A handle a cursor still holds is only unlinked here: eci_idx_close leaves
 * freeing it to that cursor's close. */
extern "C" void eci_widx_all_close(eciwks_t *w) {
  if (w == nullptr || w->wk_mutex == nullptr) return;
  eci_mutex_lock(w->wk_mutex);
  for (int c = 0; c < ECI_WKS_CHAINS; c++) {
    for (eciidx_t *i = w->wk_chain[c]; i != nullptr;) {
      // The next pointer is read first because closing may free the handle.
      eciidx_t *n = i->ix_next;
      eci_idx_close(i);
      i = n;
    }
    w->wk_chain[c] = nullptr;
  }
  eci_mutex_unlock(w->wk_mutex);
}

extern "C" int eci_widx_reset(eciwks_t *w) {
  if (w == nullptr || w->wk_mutex == nullptr) return widx_arg("workspace");
  // The counters are read first, so a failed read returns with the cache still intact.
  if (eci_widx_read_counters(w) != 0) return -1;
  eci_widx_all_close(w);
  return 0;
}

/* ---- Catalogue operations --------------------------------------------- */

extern "C" int eci_widx_ddl(eciwks_t *w, int op, const char *name, const void *rec,
                            const char *text, int opt) {
  // Checks the arguments, takes the database lock where needed, joins or begins a transaction and
  // runs the operation in it. Only a transaction begun here is ended here; after a failure inside
  // a joined one, the caller gets the error and has to decide on the rollback.
  if (w == nullptr || name == nullptr || op < 0 || op > ECI_WIDX_DDL_CSV)
    return widx_arg("workspace, name or operation");
  /* A CSV import without its open file would hand the kind a null table. */
  if ((op == ECI_WIDX_DDL_CREATE || op == ECI_WIDX_DDL_KPARM || op == ECI_WIDX_DDL_CSV) &&
      rec == nullptr)
    return widx_arg("record");
  if (op == ECI_WIDX_DDL_RENAME && text == nullptr) return widx_arg("new name");
  if (op == ECI_WIDX_DDL_AUTODEL && (rec == nullptr || (opt != 1 && opt != 2)))
    return widx_arg("deletion change");
  if (op == ECI_WIDX_DDL_RENAME && check_name(text) != 0) return -1;
  int32_t me = eci_tm_thread_self();
  bool dblock = false;
  if (op == ECI_WIDX_DDL_AUTODEL || op == ECI_WIDX_DDL_KPARM) {
    // A lock the thread already holds is neither taken again nor released here; dblock records
    // only a lock that this call acquired.
    int own = eci_stm_is_lock(w->wk_stm, me, ECI_STM_ASK_DBLOCK_OWN);
    if (own < 0) return -1;
    if (own == 0) {
      int lk = eci_stm_lock(w->wk_stm, me, ECI_STM_LOCK_DATABASE);
      if (lk != 0) {
        if (lk == 1) WKS_ERR(ECI_WKS_E_BUSY, "[WIDX] Database lock busy.");
        return -1;
      }
      dblock = true;
    }
  }
  int began = eci_wtrn_begin_auto(w, me, 1);
  int rc = -1;
  if (began >= 0) {
    // The flag is set before the operation runs, so the cached handles are dropped even if it
    // fails half-way.
    w->wk_flags |= ECI_WKS_F_CATALOGUE;
    // The level is asked for after the begin, so that it includes a transaction just started.
    rc = ddl_run(w, me, eci_wtrn_level(w, me), op, name, rec, text, opt);
    if (began == 1) {
      if (rc == 0)
        rc = eci_wtrn_commit(w, me, 1);
      else
        eci_wtrn_rollback(w, me, 1);
    } else if (dblock && eci_wtrn_level(w, me) > 0) {
      /* Joined the caller's transaction: the lock goes with its end. */
      w->wk_flags |= ECI_WKS_F_DBLOCK;
      dblock = false;
    }
  }
  // Reached with dblock set when the transaction was begun and ended here, or when none could be
  // begun. Unlocking after the commit keeps the database lock in place until the change is
  // complete.
  if (dblock) eci_stm_unlock(w->wk_stm, me, ECI_STM_LOCK_DATABASE);
  return rc;
}
