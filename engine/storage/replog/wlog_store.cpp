/*
 * wlog_store.cpp - the write-back of a replication type 2 workspace: the
 * change log keeps the database's own storage workspace open and writes
 * the logged entries into it, sorted by index name and key, in one
 * transaction that also carries the log's replication id in block 4.
 */
#include <stdlib.h>
#include <string.h>

#include "eci_wlog.h"
#include "eci_dt.h"
#include "eci_environ.h"
#include "eci_mem.h"
#include "eci_opndb.h"
#include "eci_tm.h"
#include "wlog_int.h"

namespace {

// The sort reads this from a file-level variable because qsort passes its comparison function
// nothing but the two elements.
int g_lang;  /* the encoding the sort compares text keys in; set before each sort */

// The arguments point at array elements, which are themselves entry pointers, hence the double
// indirection. One record can be in the storage list several times, once per sync, so the time
// decides last: logged at 5 and at 9, it is written in that order and the later image stays. Keys
// that cannot be compared count as equal and also fall back to the time.
int by_name_then_key(const void *pa, const void *pb) {
  const eciwlogent_t *a = *(eciwlogent_t *const *)pa, *b = *(eciwlogent_t *const *)pb;
  int c = strcmp(wlog_img_name(a->le_img), wlog_img_name(b->le_img));
  if (c != 0) return c;
  wlogimg_t ha = wlog_img_hdr(a->le_img), hb = wlog_img_hdr(b->le_img);
  int r = 0;
  if (eci_dt_cmp(g_lang, (ecidt_t)ha.keytype, a->le_img + ECI_WLOG_IMG_HDR + ha.namelen, ECIDT_FORM_MEM,
                 b->le_img + ECI_WLOG_IMG_HDR + hb.namelen, ECIDT_FORM_MEM, &r) != 0) {
    eci_error_clear_int();
    r = 0;
  }
  /* Equal keys keep their order of logging. */
  return r != 0 ? r : (a->le_time < b->le_time ? -1 : a->le_time > b->le_time);
}

// Gives up one use of the workspace and closes it only when eci_opndb_unset returns 0.
void release_store(eciwks_t *store) {
  if (eci_opndb_unset(store) == 0) eci_wks_close_int(store);
}

}  // namespace

// Returns a new array of borrowed pointers, which the caller frees with mem_free; the entries stay
// with the list. An empty list still gives a non-null array, so null means only that memory ran
// out.
extern "C" eciwlogent_t **eci_wlog_store_sort(const eciwlogarr_t *l) {
  auto **sorted = (eciwlogent_t **)eci_g_memdrv.mem_malloc((uint64_t)(l->la_cnt > 0 ? l->la_cnt : 1) *
                                                           sizeof(eciwlogent_t *));
  if (sorted == nullptr) {
    WLOG_ERR(1, "[WLOG] Out of memory.");
    return nullptr;
  }
  if (l->la_cnt == 0) return sorted;
  memcpy(sorted, l->la_ent, (size_t)l->la_cnt * sizeof *sorted);
  g_lang = eci_g_envtbl[ECIENV_LANG].value.num;
  qsort(sorted, (size_t)l->la_cnt, sizeof *sorted, by_name_then_key);
  return sorted;
}

// Entries and replication id go into one transaction, so storage does not show an id without the
// changes it stands for. With no store or an empty list nothing is written, not even the id.
int wlog_store_write(eciwlog_t *log) {
  eciwks_t *st = log->wl_store;
  eciwlogarr_t *l = &log->wl_store_list;
  if (st == nullptr || l->la_cnt == 0) return 0;
  eciwlogent_t **sorted = eci_wlog_store_sort(l);
  if (sorted == nullptr) return -1;
  int32_t me = eci_tm_thread_self();
  int rc = 0;
  if (eci_wtrn_begin(st, me, 1) != 0) {
    rc = WLOG_ERR(ECI_WLOG_E_APPLY, "[WLOG] Faild to begin transaction.[%d]", eci_error_code());
  } else {
    // wlog_apply searches the whole error stack for a code, so one left from earlier work must not
    // be there.
    eci_error_clear_int();
    for (int32_t i = 0; i < l->la_cnt && rc == 0; ++i) {
      eciwlogent_t *e = sorted[i];
      if ((e->le_flags & ECI_WLOG_EF_STORED) != 0) continue;
      if (wlog_apply(st, e) != 0) rc = -1;
      else e->le_flags |= ECI_WLOG_EF_STORED;
    }
    uint8_t id[16];
    memcpy(id, &log->wl_repid_cnt, 8);
    memcpy(id + 8, &log->wl_repid_time, 8);
    if (rc == 0 && eci_wlog_repid_set(st, id) != 0)
      rc = WLOG_ERR(ECI_WLOG_E_UNPACK, "[WLOG] Failed to sync storage log. set repid");
    if (rc == 0 && eci_wtrn_commit(st, me, 1) != 0)
      rc = WLOG_ERR(ECI_WLOG_E_APPLY, "[WLOG] Faild to commit transaction.[%d]", eci_error_code());
    if (rc != 0 && eci_wtrn_is_own_tran(st)) eci_wtrn_rollback(st, me, 1);
    /* What the rolled-back transaction wrote is not in storage. */
    if (rc != 0)
      for (int32_t i = 0; i < l->la_cnt; ++i) sorted[i]->le_flags &= (uint16_t)~ECI_WLOG_EF_STORED;
  }
  eci_g_memdrv.mem_free(sorted);
  return rc;
}

int wlog_store_take_committed(eciwlog_t *log) {
  for (eciwlogent_t *e = log->wl_all; e != nullptr; e = e->le_anext)
    if (wlog_arr_push(&log->wl_store_list, e) != 0) return -1;
  /* The entries now belong to the storage list. */
  log->wl_all = nullptr;
  log->wl_all_cnt = 0;
  // The buckets still point at entries the storage list will free, so they are emptied together
  // with the chain.
  memset(log->wl_hash, 0, (size_t)log->wl_hash_size * sizeof *log->wl_hash);
  log->wl_hash_cnt = 0;
  return 0;
}

void wlog_store_free_list(eciwlog_t *log) {
  for (int32_t i = 0; i < log->wl_store_list.la_cnt; ++i) wlog_ent_free(log, log->wl_store_list.la_ent[i]);
  log->wl_store_list.la_cnt = 0;
}

// A failed write does not stop the close: the store is given up in either case and the error is
// returned at the end.
int wlog_store_close(eciwlog_t *log) {
  if (log->wl_store == nullptr) return 0;
  int rc = 0;
  if (log->wl_close_commit) {
    if (wlog_store_take_committed(log) != 0 || wlog_store_write(log) != 0)
      rc = WLOG_ERR(ECI_WLOG_E_CLOSE, "[WLOG] Failed to sync remain log.");
  }
  // Negative is a failure, 0 means the last use is gone and the workspace is closed, and a
  // positive result leaves it open.
  int left = eci_opndb_unset(log->wl_store);
  if (left < 0) rc = WLOG_ERR(ECI_WLOG_E_CLOSE, "[WLOG] Failed to check opened db.[%d]", left);
  else if (left == 0) eci_wks_close_int(log->wl_store);
  log->wl_store = nullptr;
  return rc;
}

// Takes over the store even on failure: every error path releases it, so the caller must not. On
// success the log adopts the replication id found in storage.
extern "C" int eci_wlog_set_store(eciwlog_t *log, eciwks_t *store) {
  if (log == nullptr || store == nullptr) {
    if (store != nullptr) release_store(store);
    return WLOG_ERR(80001, "[WLOG] Argument is missing.");
  }
  uint8_t id[16];
  if (eci_wlog_repid_get(store, id) != 0) {
    release_store(store);
    return WLOG_ERR(ECI_WLOG_E_IMGTRN, "[WLOG] Failed to get repid.");
  }
  memcpy(&log->wl_repid_cnt, id, 8);
  memcpy(&log->wl_repid_time, id + 8, 8);
  log->wl_store = store;
  return 0;
}
