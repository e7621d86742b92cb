/*
 * wlog_sync.cpp - one synchronisation run of a change log: start (waits
 * out a running one, takes the memory workspace's transaction), prepare
 * (packs the own entries into a list frame), execute (merges a received
 * frame, applies the peer's entries, raises the replication id) and end;
 * and the entry point eci_wlog_sync that the replica client serves.
 */
#include <string.h>
#include <unistd.h>

#include "eci_ctime.h"
#include "eci_mem.h"
#include "eci_tm.h"
#include "eci_wlog.h"
#include "eci_widx.h"
#include "wlog_int.h"

namespace {

// Used when the log has no definition: 200 looks with 199 sleeps of 10 ms between them, so about 2
// seconds before the run is refused as busy.
constexpr int32_t kRetry = 200;
constexpr int32_t kSleepMs = 10;
// wlog_apply looks for these two codes to tell a record's unexpected presence or absence, which it
// can handle, from a real failure.
constexpr int kKeyExists = 145108;
constexpr int kNoRecord = 145107;

// Tests and sets the running flag under one hold of the mutex, so two threads cannot both get the
// run. It does not wait; each success needs one release().
bool claim(eciwlog_t *log) {
  eci_mutex_lock(log->wl_mutex);
  bool free = (log->wl_flags & ECI_WLOG_F_RUNNING) == 0;
  if (free) log->wl_flags |= ECI_WLOG_F_RUNNING;
  eci_mutex_unlock(log->wl_mutex);
  return free;
}

void release(eciwlog_t *log) {
  eci_mutex_lock(log->wl_mutex);
  log->wl_flags &= ~(uint32_t)ECI_WLOG_F_RUNNING;
  eci_mutex_unlock(log->wl_mutex);
}

}  // namespace

/* Writes one entry into w without logging it. */
int wlog_apply(eciwks_t *w, const eciwlogent_t *e) {
  // Name, key and data lie back to back after the 16-byte header. With a name length of 6 (NUL
  // included) and a key length of 4, the key starts at offset 22 and the data at 26.
  wlogimg_t h = wlog_img_hdr(e->le_img);
  const char *name = wlog_img_name(e->le_img);
  const void *key = e->le_img + ECI_WLOG_IMG_HDR + h.namelen;
  const void *data = (const uint8_t *)key + h.keylen;
  const void *keys[] = {key, nullptr};
  int32_t len = (int32_t)h.datalen;
  switch (h.cmd) {
  // Insert and update each fall back to the other, so the record ends up with the image's data
  // whether or not it existed. This lets an entry be applied again, or to a database that has
  // drifted from the writer's.
  case 'I':
    if (eci_widx_insert_ext(w, name, keys, data, len, 1) == 0) return 0;
    if (!wlog_has_code(kKeyExists)) return WLOG_ERR(ECI_WLOG_E_APPLY, "[WLOG] Failed to insert.[%d]", eci_error_code());
    // The handled code must leave the stack, or the search after a later failure would find it and
    // take the wrong branch.
    eci_error_clear_int();
    if (eci_widx_update_ext(w, name, keys, data, len, 1) == 0) return 0;
    return WLOG_ERR(ECI_WLOG_E_APPLY, "[WLOG] Failed to update.[%d]", eci_error_code());
  case 'U':
    if (eci_widx_update_ext(w, name, keys, data, len, 1) == 0) return 0;
    if (!wlog_has_code(kNoRecord)) return WLOG_ERR(ECI_WLOG_E_APPLY, "[WLOG] Failed to update.[%d]", eci_error_code());
    eci_error_clear_int();
    if (eci_widx_insert_ext(w, name, keys, data, len, 1) == 0) return 0;
    return WLOG_ERR(ECI_WLOG_E_APPLY, "[WLOG] Failed to insert.[%d]", eci_error_code());
  case 'D':
    if (eci_widx_delete_ext(w, name, keys, nullptr, 1) == 0) return 0;
    // A record that is already gone is what the delete wanted, so this counts as success.
    if (wlog_has_code(kNoRecord)) {
      eci_error_clear_int();
      return 0;
    }
    return WLOG_ERR(ECI_WLOG_E_APPLY, "[WLOG] Failed to delete.[%d]", eci_error_code());
  default:
    return WLOG_ERR(ECI_WLOG_E_CMD, "[WLOG] Log command not supported.[%d]", h.cmd);
  }
}

namespace {

// Owns e from here on: an omitted table's entry is freed, any other goes to wlog_merge, which
// keeps it or frees it. On equal times the received entry wins only on side 0. If both peers
// changed a record at the same time, side 0 takes the peer's version while the other side keeps
// its own, so both end with the same one.
int take_received(void *arg, eciwlogent_t *e) {
  auto *run = (eciwlogsync_t *)arg;
  eciwlog_t *log = run->ws_log;
  if (wlog_omitted(log, wlog_img_name(e->le_img))) {
    wlog_ent_free(log, e);
    return 0;
  }
  run->ws_kept += wlog_merge(log, e, run->ws_side == 0);
  return 0;
}

// Collects pointers only; the entries still belong to the log and the list is valid just until
// they are merged, moved or freed.
int collect(eciwlog_t *log, eciwlogarr_t *out) {
  for (eciwlogent_t *e = log->wl_all; e != nullptr; e = e->le_anext)
    if (wlog_arr_push(out, e) != 0) return -1;
  return 0;
}

}  // namespace

// Claims the running flag first, then begins the memory workspace's transaction; a failure undoes
// what was taken before it. A returned run holds both until eci_wlog_sync_end, which must be
// called even when a later step fails. The send and receive buffers start out null and are for the
// caller to set.
extern "C" eciwlogsync_t *eci_wlog_sync_start(eciwlog_t *log, int side, int type) {
  if (log == nullptr) {
    WLOG_ERR(ECI_WLOG_E_NODEF, "[WLOG] DB is not defined replication definition.");
    return nullptr;
  }
  const ecirepdef_t *def = log->wl_def;
  /* A definition's count of 0 or less means one look and no waiting. */
  int32_t tries = def == nullptr ? kRetry : def->rd_sync_retry > 0 ? def->rd_sync_retry : 1;
  int32_t sleep = def != nullptr && def->rd_sync_sleep > 0 ? def->rd_sync_sleep : kSleepMs;
  bool got = false;
  for (int32_t t = 0; t < tries && !(got = claim(log)); ++t)
    if (t + 1 < tries) usleep((useconds_t)sleep * 1000);
  if (!got) {
    WLOG_ERR(ECI_WLOG_E_BUSY, "[WLOG] Faild to sync, currently in sync.");
    return nullptr;
  }
  auto *run = (eciwlogsync_t *)eci_g_memdrv.mem_malloc(sizeof(eciwlogsync_t));
  if (run == nullptr) {
    release(log);
    WLOG_ERR(1, "[WLOG] Out of memory.");
    return nullptr;
  }
  memset(run, 0, sizeof *run);
  run->ws_side = side;
  run->ws_type = type;
  run->ws_log = log;
  run->ws_thread = eci_tm_thread_self();
  if (eci_wtrn_begin(log->wl_wks, run->ws_thread, 1) != 0) {
    int code = eci_error_code();
    WLOG_ERR(ECI_WLOG_E_BUSY, "[WLOG] Faild to lock db.(lock busy)[%d]", code);
    WLOG_ERR(ECI_WLOG_E_START, "[WLOG] Failed to sync start.");
    eci_g_memdrv.mem_free(run);
    release(log);
    return nullptr;
  }
  return run;
}

// Must come before execute, which merges the peer's entries into the same chain and uses the own
// count gathered here. Without a send buffer only that list is built.
extern "C" int eci_wlog_sync_prepare(eciwlogsync_t *run, int compress) {
  if (run == nullptr) return WLOG_ERR(80001, "[WLOG] Argument is missing.");
  run->ws_own.la_cnt = 0;
  if (collect(run->ws_log, &run->ws_own) != 0)
    return WLOG_ERR(ECI_WLOG_E_LIST, "[WLOG] Failed to get own log list.");
  ecicsdbuf_t *buf = run->ws_send;
  if (buf == nullptr) return 0;
  int64_t size = eci_wlog_list_size(run->ws_own.la_ent, run->ws_own.la_cnt);
  eci_cs_dbuf_clear(buf);
  // The size is checked first, so that the casts to int below cannot overflow. Two entries with
  // images of 40 and 60 bytes need 10 + 18 + 40 + 18 + 60 = 146 bytes; no entries still make a
  // valid list of 10.
  bool ok = size <= INT32_MAX - ECI_CS_COMP_HDR_SIZE && eci_cs_dbuf_set_init(buf) == 0 &&
            eci_cs_dbuf_alloc_buf(buf, (int)size + ECI_CS_COMP_HDR_SIZE) == 0;
  if (ok) {
    eci_wlog_list_write(run->ws_own.la_ent, run->ws_own.la_cnt, (uint8_t *)buf->data + buf->len);
    buf->len += (int32_t)size;
    ok = eci_cs_dbuf_set_end(buf, ECI_CS_TYPE_WLOG, compress) == 0;
  }
  if (!ok) return WLOG_ERR(ECI_WLOG_E_LIST, "[WLOG] Failed to pack send log data.");
  return 0;
}

// Merges the received list, applies what won to the memory database, raises the replication id and
// then disposes of the entries. On an error before that last step the entries stay in the log. A
// missing or empty receive buffer simply means nothing to merge.
extern "C" int eci_wlog_sync_execute(eciwlogsync_t *run) {
  if (run == nullptr) return WLOG_ERR(80001, "[WLOG] Argument is missing.");
  eciwlog_t *log = run->ws_log;
  int rc = 0;
  run->ws_kept = 0;
  if (run->ws_recv != nullptr && run->ws_recv->len > 0) {
    ecicsdget_t got;
    if (eci_cs_dbuf_get(run->ws_recv, ECI_CS_TYPE_WLOG, &got) != 0 ||
        eci_wlog_list_read((const uint8_t *)got.data, got.len, take_received, run) != 0) {
      WLOG_ERR(ECI_WLOG_E_UNPACK, "[WLOG] Faild to unpack recive log data.");
      rc = -1;
    }
  }
  if (rc == 0 && run->ws_kept > 0) {
    run->ws_merged.la_cnt = 0;
    // Collected anew, since the merge has added entries to the chain and may have freed some of
    // the own ones.
    if (collect(log, &run->ws_merged) != 0) {
      rc = WLOG_ERR(ECI_WLOG_E_LIST, "[WLOG] Failed to get marge log list.");
    } else {
      eci_error_clear_int();
      for (int32_t i = 0; i < run->ws_merged.la_cnt && rc == 0; ++i) {
        const eciwlogent_t *e = run->ws_merged.la_ent[i];
        // Only the peer's winning entries are written.
        if (e->le_origin != ECI_WLOG_ORIGIN_PEER || (e->le_flags & ECI_WLOG_EF_OWN) != 0) continue;
        if (wlog_apply(log->wl_wks, e) != 0) rc = WLOG_ERR(ECI_WLOG_E_APPLY, "[WLOG] Failed to sync memory log.");
      }
    }
  }
  // Raised once per run, however many entries it had, and not at all when neither side brought a
  // change. Only the count of ws_own may be used here: the merge may have freed entries it points
  // to.
  if (rc == 0 && (run->ws_kept > 0 || run->ws_own.la_cnt > 0)) {
    log->wl_repid_cnt++;
    log->wl_repid_time = eci_time_epoch();
    uint8_t id[16];
    memcpy(id, &log->wl_repid_cnt, 8);
    memcpy(id + 8, &log->wl_repid_time, 8);
    if (eci_wlog_repid_set(log->wl_wks, id) != 0)
      rc = WLOG_ERR(ECI_WLOG_E_UNPACK, "[WLOG] Failed to sync memory log. set repid");
  }
  /* The own list and the merged list point into the hash table. */
  run->ws_own.la_cnt = 0;
  run->ws_merged.la_cnt = 0;
  if (rc != 0) return rc;
  // Without a storage workspace the entries have served their purpose once memory is up to date.
  if (log->wl_store == nullptr) {
    wlog_free_committed(log);
    return 0;
  }
  if (wlog_store_take_committed(log) != 0) return WLOG_ERR(ECI_WLOG_E_LIST, "[WLOG] Failed to set ms log list.");
  /* Sync type 1 writes storage now; the others leave the entries for a
   * later storage write (or the close). */
  if (run->ws_type == 1) {
    if (wlog_store_write(log) != 0) return WLOG_ERR(ECI_WLOG_E_UNPACK, "[WLOG] Failed to sync storage log.");
    // Freed only after a successful write; after a failed one they stay listed for the next
    // attempt.
    wlog_store_free_list(log);
  }
  return 0;
}

// Frees the run whatever the result, so the pointer is dead afterwards.
extern "C" int eci_wlog_sync_end(eciwlogsync_t *run) {
  if (run == nullptr) return 0;
  eciwlog_t *log = run->ws_log;
  int rc = 0;
  wlog_arr_free(&run->ws_own);
  wlog_arr_free(&run->ws_merged);
  // Taking the database lock for an image already committed the run's transaction, so here there
  // is a lock to give back instead of a commit to make.
  if (run->ws_image) {
    if (eci_wks_unlock(log->wl_wks, run->ws_thread, ECI_WKS_LOCK_DATABASE) != 0)
      rc = WLOG_ERR(ECI_WLOG_E_END, "[WLOG] Failed to unlock db.[%d]", eci_error_code());
  } else if (eci_wtrn_commit(log->wl_wks, run->ws_thread, 1) != 0) {
    rc = WLOG_ERR(ECI_WLOG_E_END, "[WLOG] Failed to commit transaction.[%d]", eci_error_code());
  }
  // Only now, with the transaction or lock gone, may a waiting run start.
  release(log);
  eci_g_memdrv.mem_free(run);
  return rc;
}

// Returns 0 when synchronised, 1 when the database or another run was busy, so that the caller may
// try again, and -1 for any other error.
extern "C" int eci_wlog_sync(eciwks_t *wks, int type) {
  eciwlog_t *log = wks != nullptr ? wks->wk_wlog : nullptr;
  if (log == nullptr || log->wl_def == nullptr)
    return WLOG_ERR(ECI_WLOG_E_NODEF, "[WLOG] DB is not defined replication definition.");
  if ((log->wl_def->rd_role & (ECI_REPDEF_ROLE_0 | ECI_REPDEF_ROLE_1)) == 0)
    return WLOG_ERR(ECI_WLOG_E_ROLE, "[WLOG] DB is not supported replication db type.");
  // After the log was cleared its entries no longer tell all changes, so only type 2 is let
  // through.
  if ((log->wl_flags & ECI_WLOG_F_CLEARED) != 0 && type != 2)
    return WLOG_ERR(ECI_WLOG_E_CLEARED, "[WLOG] DB is after cleaning the log.");
  int answer = 0;
  if (eci_kvssv_repcl_sync(log, type, &answer) == 0) return 0;
  return wlog_has_code(ECI_WKS_E_BUSY) || wlog_has_code(ECI_WLOG_E_BUSY) ? 1 : -1;
}
