/*
 * wks.cpp - creating, opening, sharing, locking and closing workspaces.
 *
 * Create and open run under the open-database registry's mutex, so that two
 * threads opening one database get one object; close updates the registry
 * under it too. A failed last close puts the workspace back into the
 * registry with its one user, so that the caller still holds a valid,
 * findable workspace and may close it again later.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "eci_environ.h"
#include "eci_mem.h"
#include "eci_opndb.h"
#include "eci_page.h"
#include "wks_int.h"

// Creating a workspace builds a temporary object, writes or copies the database through it and
// frees it again. Opening turns the parameter string into a full path and returns the registered
// workspace for that path, or builds a new one: change log, storage, counters, mutex, and
// registration last. The functions ending in _locked expect the caller to hold the registry mutex,
// which lets replication and mapping create or open a second workspace inside an open. Closing
// gives back one use, and the last one tears the object down. Storage locks and named sort
// functions work on an open workspace.
const eciwloghook_t *eci_g_wlog_hook = nullptr;

namespace {

eciwks_t *wks_alloc() {
  eciwks_t *w = (eciwks_t *)eci_g_memdrv.mem_malloc(sizeof(eciwks_t));
  if (w == nullptr) {
    WKS_ERR(ECI_WKS_E_MEMORY, "[WKS] Failed to allocate memory.(%d)", (int)sizeof(eciwks_t));
    return nullptr;
  }
  // The zeroed fields let wks_free tell what an unfinished workspace has acquired so far.
  memset(w, 0, sizeof *w);
  return w;
}

eciwkspar_t *wks_parse(const char *pstr) {
  eciwkspar_t *par = eci_par_create(pstr, ECI_PAR_UTYPE_EGI);
  if (par == nullptr) WKS_ERR(ECI_WKS_E_PARSE, "[WKS] Invalid parameter string.");
  return par;
}

int bad_string(const char *pstr) {
  if (pstr == nullptr || *pstr == '\0')
    return WKS_ERR(ECI_WKS_E_ARG, "[WKS] Parameter string is missing.");
  return 0;
}

/* Block 2's counters, or zeros for a new block. */
void counters_encode(const eciwkscnt_t *c, uint8_t *p) {
  // Layout of the block: bytes 0 to 3 and 4 to 7 hold the two 32-bit counters in the machine's
  // byte order, bytes 8 and 9 the two flags, bytes 10 and 11 zero. eci_widx_read_counters reads
  // the same offsets, so the two must change together.
  memcpy(p, &c->wc_idxcnt, 4);
  memcpy(p + 4, &c->wc_nextno, 4);
  p[8] = c->wc_sizedel;
  p[9] = c->wc_cntdel;
  p[10] = p[11] = 0;
}

/* A new zeroed page that must come out as block bno. */
int new_fixed_page(ecistm_t *stm, uint32_t bno) {
  void *p = nullptr;
  uint32_t got = eci_page_new(stm, 0, &p);
  if (got == 0) return -1;
  memset(p, 0, (size_t)eci_bm_blksz(stm->stm_bm));
  if (eci_page_write_release(stm, p) != 0) return -1;
  // Compared after the page has been released, so that a mismatch does not leave the page held.
  if (got != bno)
    return WKS_ERR(ECI_WKS_E_ROOT, "[WKS] Fixed block came out as %u, not %u.", got, bno);
  return 0;
}

/* Releases what an unfinished or closing workspace holds. */
int wks_free(eciwks_t *w) {
  // A failure is remembered but does not stop the release, so the workspace is gone even when -1
  // is returned and must not be used or closed again.
  int rc = 0;
  // The change log goes first, while the storage and the rest of the workspace still exist for its
  // close function.
  if (w->wk_wlog != nullptr && eci_g_wlog_hook != nullptr && eci_g_wlog_hook->close != nullptr)
    if (eci_g_wlog_hook->close(w->wk_wlog) != 0) rc = -1;
  w->wk_wlog = nullptr;
  for (eciwkssfn_t *s = w->wk_sfn; s != nullptr;) {
    eciwkssfn_t *n = s->sf_next;
    eci_g_memdrv.mem_free(s);
    s = n;
  }
  w->wk_sfn = nullptr;
  if (w->wk_stm != nullptr) {
    // Transaction state and open indexes depend on the storage object, so they are dropped before
    // it is closed.
    eci_wtrn_clear_tran(w);
    eci_widx_all_close(w);
    if (eci_stm_close(w->wk_stm) != 0) rc = -1;
  }
  eci_par_destroy(w->wk_par);
  eci_mutex_dispose(w->wk_mutex);
  eci_g_memdrv.mem_free(w->wk_path);
  eci_g_memdrv.mem_free(w);
  return rc;
}

/* The storage workspace named by a DBMAP text, copied into the memory
 * database that par describes, under the storage's shared lock so that no
 * commit is copied half. */
/* With keep set, the storage workspace stays open and registered and is
 * handed back in *keep instead of being closed. */
int map_into(const char *dbmap, eciwkspar_t *par, eciwks_t **keep = nullptr) {
  char buf[1200];
  // The wrapping text adds 8 characters, so a name of up to 1191 fits with its terminator; 1192
  // makes snprintf return 1200 and is refused rather than cut short.
  if (snprintf(buf, sizeof buf, "name='%s';", dbmap) >= (int)sizeof buf)
    return WKS_ERR(ECI_WKS_E_PARSE, "[WKS] DBMAP name too long.");
  // The registry mutex is already held here; eci_wks_open would try to take it again.
  eciwks_t *src = wks_open_locked(buf, nullptr);
  if (src == nullptr) return -1;
  int32_t me = eci_tm_thread_self();
  int rc = -1;
  // A result of 1 means busy and gets its error here; other non-zero results simply leave rc at
  // -1.
  int lk = eci_stm_lock(src->wk_stm, me, ECI_STM_LOCK_SHARED);
  if (lk == 1) WKS_ERR(ECI_WKS_E_BUSY, "[WKS] Storage lock busy.");
  if (lk == 0) {
    if (eci_stm_crit_read(src->wk_stm) == 0 && eci_bm_mmap(src->wk_stm->stm_bm, par) == 0) rc = 0;
    eci_stm_unlock(src->wk_stm, me, ECI_STM_LOCK_SHARED);
  }
  // The use counted by the open above passes to the receiver with the pointer, so it must not be
  // given back here.
  if (rc == 0 && keep != nullptr) {
    *keep = src;
    return 0;
  }
  /* The registry's count of src was raised by this open. */
  if (eci_opndb_unset(src) == 0) eci_wks_close_int(src);
  return rc;
}

int create_storage(eciwks_t *w) {
  eciwkspar_t *par = w->wk_par;
  par->wp_appver = ECI_WKS_APPVER;
  int32_t bs = par->io.ip_blksz;
  if (bs != 4096 && bs != 8192 && bs != 16384)
    return WKS_ERR(ECI_WKS_E_BLKSZ, "[WKS] Invalid block size.(%d)", (int)bs);
  if (par->wp_lang < 0 || par->wp_lang > 4)
    return WKS_ERR(ECI_WKS_E_LANG, "[WKS] Invalid language code.(%d)", (int)par->wp_lang);
  w->wk_stm = eci_stm_create(par);
  if (w->wk_stm == nullptr) return -1;
  eci_wibt_set(w);
  // The order of these steps fixes the block numbers: counters page, then what eci_wibt_create
  // allocates, then the replication id page. Allocating anything in between shifts the later
  // numbers, and new_fixed_page then fails the creation.
  if (new_fixed_page(w->wk_stm, ECI_WKS_BLK_COUNTERS) != 0) return -1;
  if (eci_wibt_create(w) != 0) return -1;
  if (new_fixed_page(w->wk_stm, ECI_WKS_BLK_REPID) != 0) return -1;
  return eci_stm_sync(w->wk_stm);
}

// Runs before the workspace's own storage is opened, because the memory and map types first have
// to produce the database that is then opened. The log stays in a local variable until everything
// has succeeded.
int open_replication(eciwks_t *w, const char *pstr) {
  if (w->wk_repdef == nullptr)
    return WKS_ERR(ECI_WKS_E_REP_NODEF, "[WKS] Replication definition is missing.");
  if (w->wk_par->wp_rep == ECI_PAR_REP_STORAGE)
    return WKS_ERR(ECI_WKS_E_REP_TYPE, "[WKS] Replication type not supported.(%d)",
                   (int)w->wk_par->wp_rep);
  const eciwloghook_t *hook = eci_g_wlog_hook;
  if (hook == nullptr || hook->open == nullptr)
    return WKS_ERR(ECI_IDX_E_UNSUPPORTED, "[WKS] Change log is not available.");
  eciwlog_t *log = hook->open(w, w->wk_repdef);
  if (log == nullptr) return -1;
  int rc = 0;
  if (w->wk_par->wp_rep == ECI_PAR_REP_MEMORY) {
    /* Recreated empty at every first open; the change log fills it. */
    if (eci_bm_remove(w->wk_par) != 0) eci_error_clear_int();
    // A failed removal, for instance when there is no earlier database, has had its error cleared;
    // the result of this creation decides.
    rc = wks_create_locked(pstr);
  } else if (w->wk_par->wp_rep == ECI_PAR_REP_MAP) {
    char path[1024];
    if (eci_par_get_path(w->wk_par, path, sizeof path) != 0) {
      rc = WKS_ERR(ECI_WKS_E_PARSE, "[WKS] Invalid path.");
    } else {
      // The string is parsed a second time so that map_into works on its own parameter object,
      // which can be destroyed right after the copy while wk_par stays with the workspace.
      eciwkspar_t *mem = wks_parse(pstr);
      eciwks_t *store = nullptr;
      // The storage workspace is kept open only if the hook has set_store to receive it; otherwise
      // map_into closes its use after copying.
      rc = mem == nullptr ? -1 : map_into(path, mem, hook->set_store != nullptr ? &store : nullptr);
      eci_par_destroy(mem);
      /* The change log writes back into the storage workspace and
       * releases it. */
      if (rc == 0 && store != nullptr) rc = hook->set_store(log, store);
    }
  }
  // wk_wlog is not set yet, so wks_free would not find this log and it has to be closed here.
  if (rc != 0) {
    if (hook->close != nullptr) hook->close(log);
    return -1;
  }
  w->wk_wlog = log;
  return 0;
}

}  // namespace

// A workspace without a transaction manager counts as temporary, whatever its database type.
// wk_stm must be set, which eci_wks_is_temp checks first.
int wks_temp(const eciwks_t *w) {
  return w->wk_stm->stm_tm == nullptr || eci_bm_dbtype(w->wk_stm->stm_bm) == ECI_BM_DBTYPE_TEMP;
}

int wks_error_clear_self(void) { return eci_g_envtbl[ECIENV_ERROR_CLEAR_SELF].value.num != 0; }

void wks_log_mark(eciwks_t *w, int mark) {
  const eciwloghook_t *hook = eci_g_wlog_hook;
  if (w->wk_wlog != nullptr && hook != nullptr && hook->set_dcl != nullptr)
    hook->set_dcl(w->wk_wlog, mark);
}

// Writes the counters of the given transaction level into the fixed block. eci_page_get returns
// the block number on success, hence the comparison with the number asked for.
int wks_write_counters(eciwks_t *w, int level) {
  void *p = nullptr;
  if (eci_page_get(w->wk_stm, ECI_WKS_BLK_COUNTERS, 0, &p) != ECI_WKS_BLK_COUNTERS) return -1;
  counters_encode(&w->wk_cnt[level], (uint8_t *)p);
  return eci_page_write_release(w->wk_stm, p);
}

extern "C" int eci_widx_read_counters(eciwks_t *w) {
  void *p = nullptr;
  if (eci_page_get(w->wk_stm, ECI_WKS_BLK_COUNTERS, 0, &p) != ECI_WKS_BLK_COUNTERS) return -1;
  const uint8_t *b = (const uint8_t *)p;
  // Values from storage always land in level 0.
  eciwkscnt_t *c = &w->wk_cnt[0];
  memcpy(&c->wc_idxcnt, b, 4);
  memcpy(&c->wc_nextno, b + 4, 4);
  c->wc_sizedel = b[8];
  c->wc_cntdel = b[9];
  return eci_page_release(w->wk_stm, p);
}

// The registry mutex must be held. The workspace built here is a working object that is never
// registered, so creating leaves nothing open.
int wks_create_locked(const char *pstr) {
  if (bad_string(pstr) != 0) return -1;
  eciwks_t *w = wks_alloc();
  if (w == nullptr) return -1;
  int rc = -1;
  w->wk_par = wks_parse(pstr);
  if (w->wk_par != nullptr) {
    const char *dbmap = w->wk_par->wp_dbmap;
    // A memory database with a DBMAP name starts as a copy of that storage database; otherwise an
    // empty one is created.
    if (w->wk_par->io.ip_stype == ECI_PAR_STYPE_MEMORY && dbmap != nullptr && *dbmap != '\0')
      rc = map_into(dbmap, w->wk_par);
    else
      rc = create_storage(w);
  }
  // Closing is part of creating: if it fails, the creation is reported as failed.
  if (wks_free(w) != 0) rc = -1;
  return rc;
}

eciwks_t *wks_open_locked(const char *pstr, const ecirepdef_t *def) {
  if (bad_string(pstr) != 0) return nullptr;
  eciwkspar_t *par = wks_parse(pstr);
  if (par == nullptr) return nullptr;
  char *path = eci_bm_int_create_fullpath(par);
  if (path == nullptr) {
    eci_par_destroy(par);
    WKS_ERR(ECI_WKS_E_PARSE, "[WKS] Invalid path.");
    return nullptr;
  }
  // A successful search also counts one more use, which the caller gives back with eci_wks_close.
  eciwks_t *found = (eciwks_t *)eci_opndb_search(path);
  if (found != nullptr) {
    // The open workspace keeps the parameters and replication definition of its first open; the
    // ones passed now have no effect.
    eci_par_destroy(par);
    eci_g_memdrv.mem_free(path);
    return found;
  }
  eciwks_t *w = wks_alloc();
  if (w == nullptr) {
    eci_par_destroy(par);
    eci_g_memdrv.mem_free(path);
    return nullptr;
  }
  // From here the workspace owns par and path, and wks_free releases them on failure.
  w->wk_par = par;
  w->wk_path = path;
  w->wk_repdef = def;
  int32_t me = eci_tm_thread_self();
  bool ok = par->wp_rep == ECI_PAR_REP_NONE || open_replication(w, pstr) == 0;
  ok = ok && (w->wk_stm = eci_stm_open(par)) != nullptr;
  if (ok) {
    int lk = eci_stm_lock(w->wk_stm, me, ECI_STM_LOCK_SHARED);
    if (lk == 1) WKS_ERR(ECI_WKS_E_BUSY, "[WKS] Storage lock busy.");
    ok = lk == 0;
    if (ok) {
      // The storage state is read under the shared lock before the block size and counters are
      // taken from it, so another process's commit cannot come between them.
      ok = eci_stm_crit_read(w->wk_stm) == 0;
      if (ok && !par->wp_orl_cblk_given) {
        int32_t bs = eci_bm_blksz(w->wk_stm->stm_bm);
        // The default keeps the total at 32768 bytes for each block size that create_storage
        // accepts: 8 x 4096, 4 x 8192, 2 x 16384.
        par->wp_orl_cblk_cnt = bs == 4096 ? 8 : bs == 8192 ? 4 : 2;
      }
      eci_wibt_set(w);
      ok = ok && eci_widx_read_counters(w) == 0;
      eci_stm_unlock(w->wk_stm, me, ECI_STM_LOCK_SHARED);
    }
  }
  if (ok && (w->wk_mutex = eci_mutex_create()) == nullptr) {
    WKS_ERR(ECI_WKS_E_MUTEX, "[WKS] Failed to create the workspace mutex.");
    ok = false;
  }
  if (ok && w->wk_wlog != nullptr) {
    const uint8_t *v = w->wk_stm->stm_bm->bm_image + ECI_BMH_APPVER;
    // Replication needs a data file of version 6.3 or later: 6.2 is refused, while 6.3 and 7.0
    // pass.
    if (v[0] < 6 || (v[0] == 6 && v[1] < 3)) {
      WKS_ERR(ECI_WKS_E_REP_OLD, "[WKS] Data file too old for replication.(%d.%d)", v[0], v[1]);
      ok = false;
    }
  }
  // Registration comes last because wks_free does not unregister; a failed open must not leave a
  // freed workspace findable.
  ok = ok && eci_opndb_set(w->wk_path, w) == 0;
  if (!ok) {
    wks_free(w);
    return nullptr;
  }
  return w;
}

extern "C" int eci_wks_create(const char *pstr) {
  if (bad_string(pstr) != 0) return -1;
  eci_opndb_lock();
  int rc = wks_create_locked(pstr);
  eci_opndb_unlock();
  return rc;
}

extern "C" eciwks_t *eci_wks_open_int(const char *pstr, const ecirepdef_t *def) {
  if (bad_string(pstr) != 0) return nullptr;
  eci_opndb_lock();
  eciwks_t *w = wks_open_locked(pstr, def);
  eci_opndb_unlock();
  return w;
}

extern "C" eciwks_t *eci_wks_open(const char *pstr) { return eci_wks_open_int(pstr, nullptr); }

extern "C" int eci_wks_close(eciwks_t *w) {
  if (w == nullptr) return WKS_ERR(ECI_WKS_E_ARG, "[WKS] Workspace is missing.");
  eci_opndb_lock();
  int left = eci_opndb_unset(w);
  // A positive count means other users remain and this close is finished; a negative one is a
  // registry failure. Teardown continues only at 0.
  if (left != 0) {
    eci_opndb_unlock();
    return left > 0 ? 0 : -1;
  }
  int rc;
  if (w->wk_stm->stm_lm != nullptr && eci_lm_wait_thread_lock_none(w->wk_stm->stm_lm) != 0) {
    /* Other threads still hold storage locks and may be inside the
     * workspace: keep it, registered again with this one user. The close
     * callback has not run, so the opener's data is still there for the
     * close that will follow. */
    WKS_ERR(ECI_WKS_E_BUSY, "[WKS] Storage locks are still held at close.");
    eci_opndb_set(w->wk_path, w);
    rc = -1;
  } else {
    // The callback runs while the workspace is still whole, since the next call frees it.
    if (w->wk_close_cb != nullptr) w->wk_close_cb(w);
    rc = eci_wks_close_int(w);
  }
  eci_opndb_unlock();
  return rc;
}

// Skips the registry, the lock check and the close callback, so the caller must already have given
// back the last registered use, as eci_wks_close and map_into do.
extern "C" int eci_wks_close_int(eciwks_t *w) {
  if (w == nullptr) return WKS_ERR(ECI_WKS_E_ARG, "[WKS] Workspace is missing.");
  return wks_free(w);
}

extern "C" int eci_wks_delete(const char *pstr) {
  if (bad_string(pstr) != 0) return -1;
  eciwkspar_t *par = wks_parse(pstr);
  if (par == nullptr) return -1;
  /* Removing the files under a workspace this process has open would
   * leave its users writing into files that no longer exist. */
  char *path = eci_bm_int_create_fullpath(par);
  // The mutex is held from the search through the removal, so no thread can open the database in
  // between.
  eci_opndb_lock();
  eciwks_t *open = path != nullptr ? (eciwks_t *)eci_opndb_search(path) : nullptr;
  int rc;
  if (open != nullptr) {
    // The search counted a use, which is given back so that the real users' count stays right.
    eci_opndb_unset(open);
    rc = WKS_ERR(ECI_WKS_E_BUSY, "[WKS] Workspace is open.(%s)", path);
  } else {
    rc = eci_bm_remove(par);
  }
  eci_opndb_unlock();
  eci_g_memdrv.mem_free(path);
  eci_par_destroy(par);
  return rc;
}

// Existence is tested by a real open, so a database that is present but cannot be opened, for
// example because its lock is busy, also gives 0. The error is cleared unless the environment
// setting leaves that to the caller.
extern "C" int eci_wks_is_exist(const char *pstr) {
  eciwks_t *w = eci_wks_open(pstr);
  if (w == nullptr) {
    if (!wks_error_clear_self()) eci_error_clear_int();
    return 0;
  }
  eci_wks_close(w);
  return 1;
}

extern "C" int eci_wks_is_temp(const eciwks_t *w) { return w != nullptr && w->wk_stm != nullptr && wks_temp(w); }

/* ---- Storage locks ---------------------------------------------------- */

namespace {

int wks_lock(eciwks_t *w, int32_t thread, int mode, int reset, int *changed, bool wait) {
  if (w == nullptr || w->wk_stm == nullptr)
    return WKS_ERR(ECI_WKS_E_ARG, "[WKS] Workspace is missing.");
  if (!wait && mode == ECI_STM_LOCK_DATABASE)
    return WKS_ERR(ECI_WKS_E_ARG, "[WKS] The database lock is taken with waiting.");
  // Non-zero results, including 1 for busy, go back unchanged, and changed is not written.
  int rc = wait ? eci_stm_lock(w->wk_stm, thread, mode) : eci_stm_lock_once(w->wk_stm, thread, mode);
  if (rc != 0) return rc;
  // Checked once the lock is held, so the answer stays true while the caller works. A positive
  // value means the storage was updated, and cached index state is then reset if the caller asked
  // for it.
  int c = eci_stm_check_update(w->wk_stm);
  if (c > 0 && reset && eci_widx_reset(w) != 0) c = -1;
  if (c < 0) {
    // A failed check must not leave the caller holding a lock it was told it did not get. Modes
    // other than database and shared are released as reserved.
    eci_stm_unlock(w->wk_stm, thread,
                   mode == ECI_STM_LOCK_DATABASE   ? ECI_STM_LOCK_DATABASE
                   : mode == ECI_STM_LOCK_SHARED ? ECI_STM_LOCK_SHARED
                                                 : ECI_STM_LOCK_RESERVED);
    return -1;
  }
  if (changed != nullptr) *changed = c;
  return 0;
}

}  // namespace

extern "C" int eci_wks_lock(eciwks_t *w, int32_t thread, int mode, int reset, int *changed) {
  return wks_lock(w, thread, mode, reset, changed, true);
}

extern "C" int eci_wks_lock_once(eciwks_t *w, int32_t thread, int mode, int reset, int *changed) {
  return wks_lock(w, thread, mode, reset, changed, false);
}

extern "C" int eci_wks_unlock(eciwks_t *w, int32_t thread, int mode) {
  if (w == nullptr || w->wk_stm == nullptr)
    return WKS_ERR(ECI_WKS_E_ARG, "[WKS] Workspace is missing.");
  return eci_stm_unlock(w->wk_stm, thread, mode);
}

// Takes the lock without the update check or index reset that eci_wks_lock performs.
extern "C" int eci_wks_lock_excl(eciwks_t *w, int32_t thread) {
  if (w == nullptr || w->wk_stm == nullptr)
    return WKS_ERR(ECI_WKS_E_ARG, "[WKS] Workspace is missing.");
  return eci_stm_lock(w->wk_stm, thread, ECI_STM_LOCK_EXCLUSIVE);
}

/* ---- Sort functions --------------------------------------------------- */

extern "C" int eci_wks_set_sfn(eciwks_t *w, const char *name, eciidx_sfn_t sfn, eciidx_cfn_t cfn) {
  if (w == nullptr || name == nullptr) return WKS_ERR(ECI_WKS_E_ARG, "[WKS] Argument is missing.");
  eci_mutex_lock(w->wk_mutex);
  // Setting a known name again replaces its functions in place, so the list does not grow.
  for (eciwkssfn_t *s = w->wk_sfn; s != nullptr; s = s->sf_next)
    if (strcmp(s->sf_name, name) == 0) {
      s->sf_sfn = sfn;
      s->sf_cfn = cfn;
      eci_mutex_unlock(w->wk_mutex);
      return 0;
    }
  eciwkssfn_t *s = (eciwkssfn_t *)eci_g_memdrv.mem_malloc(sizeof(eciwkssfn_t));
  if (s == nullptr) {
    eci_mutex_unlock(w->wk_mutex);
    return WKS_ERR(ECI_WKS_E_MEMORY, "[WKS] Failed to allocate memory.");
  }
  memset(s, 0, sizeof *s);
  snprintf(s->sf_name, sizeof s->sf_name, "%s", name);
  s->sf_sfn = sfn;
  s->sf_cfn = cfn;
  // The entry is filled in completely before it becomes the head of the list, and the list owns it
  // until wks_free.
  s->sf_next = w->wk_sfn;
  w->wk_sfn = s;
  eci_mutex_unlock(w->wk_mutex);
  return 0;
}
