/*
 * wtrn.cpp - the transactions of a workspace's threads.
 *
 * A transaction is the workspace and the thread that began it: the thread
 * holds the reserved storage lock from begin to its end and owns the
 * storage manager's transaction. Index handles carry level copies and the
 * catalogue its counters per level (eci_idx.h, eci_widx.h).
 *
 *   NONE   --begin [wtrn_begin_int]: reserved lock (waits BEGIN_RETRY x
 *            BEGIN_SLEEP), update check, storage begin, counters of level 0
 *            copied to 1, change log 'b'--> OPEN
 *   OPEN   --commit [eci_wtrn_commit]: prepare, exclusive lock, level
 *            copies committed, storage commit; then counters to level 0,
 *            change log 'c'--> NONE
 *   OPEN   --rollback, or any failure of commit [wtrn_end_rollback]: level
 *            copies dropped, counters of level 1 zeroed, storage rollback,
 *            change log 'r'--> NONE
 *
 * Invariants:
 * - The reserved lock is released only after the storage transaction has
 *   ended, whatever failed before, so that no other writer can begin over
 *   a transaction still running.
 * - The change log's pending entries are committed ('c') only once the
 *   storage commit succeeded; every other logged end discards them ('r').
 * - After any failed commit every cached handle is closed: level copies
 *   may already have reached level 0 when the storage commit failed, and
 *   level 0 must reopen from what the storage really holds.
 * - The no-log flag spares the mark of the call it is given to: a begin,
 *   commit or rollback with it writes none. Callers that write without the
 *   change log (catalogue changes, dump loads) begin and end with the flag
 *   alike. A transaction whose begin was logged ends with its mark even
 *   when its end carries the flag: its pending entries would otherwise
 *   wait for the next mark, and a later unlogged begin followed by a
 *   logged commit would commit them, rolled back or not.
 */
#include <string.h>
#include <unistd.h>

#include "wks_int.h"

namespace {

int no_wks() { return WKS_ERR(ECI_WKS_E_ARG, "[WKS] Workspace is missing."); }

/* The owner thread and depth, read under the storage mutex as the page
 * layer reads them. */
void tran_state(eciwks_t *w, int32_t *owner, int32_t *depth) {
  eci_mutex_lock(w->wk_stm->stm_mutex);
  *owner = __atomic_load_n(&w->wk_stm->stm_tm->tm_tid, __ATOMIC_ACQUIRE);
  *depth = __atomic_load_n(&w->wk_stm->stm_tm->tm_depth, __ATOMIC_ACQUIRE);
  eci_mutex_unlock(w->wk_stm->stm_mutex);
}

/* Applies fn to every cached handle, under the workspace mutex. */
template <typename F>
void each_handle(eciwks_t *w, F fn) {
  if (w->wk_mutex == nullptr) return;
  eci_mutex_lock(w->wk_mutex);
  for (int c = 0; c < ECI_WKS_CHAINS; c++)
    for (eciidx_t *i = w->wk_chain[c]; i != nullptr; i = i->ix_next) fn(i);
  eci_mutex_unlock(w->wk_mutex);
}

/* Ends the owner's transaction without committing: level copies dropped,
 * level-1 counters zeroed, the storage transaction rolled back, and only
 * then the locks released. close_all forces the handles closed (after a
 * failed commit whose level copies already reached level 0); nolog spares
 * the change log's 'r' of a transaction begun without a mark. */
int wtrn_end_rollback(eciwks_t *w, int32_t thread, bool close_all, int nolog) {
  int rc = 0;
  each_handle(w, [&](eciidx_t *i) {
    if (i->ix_level[1] != nullptr && eci_idx_rollback(i, 1) != 0) rc = -1;
  });
  memset(&w->wk_cnt[1], 0, sizeof w->wk_cnt[1]);
  if (eci_tm_is_owner(w->wk_stm->stm_tm, thread) && eci_stm_rollback(w->wk_stm, thread) != 0)
    rc = -1;
  if (close_all || (w->wk_flags & ECI_WKS_F_CATALOGUE) != 0) eci_widx_all_close(w);
  bool dblock = (w->wk_flags & ECI_WKS_F_DBLOCK) != 0;
  const bool mark = !nolog || (w->wk_flags & ECI_WKS_F_LOGGED) != 0;
  w->wk_flags = 0;
  if (mark) wks_log_mark(w, 'r');
  if (eci_stm_unlock(w->wk_stm, thread, ECI_STM_LOCK_RESERVED) != 0) rc = -1;
  if (dblock && eci_stm_unlock(w->wk_stm, thread, ECI_STM_LOCK_DATABASE) != 0) rc = -1;
  return rc;
}

/* The checks that commit and rollback share: 0 when thread owns the open
 * transaction. */
int check_owner(eciwks_t *w, int32_t thread) {
  if (wks_temp(w)) return WKS_ERR(ECI_WKS_E_OWNER, "[WKS] No transaction on temporary storage.");
  int own = eci_stm_is_lock(w->wk_stm, thread, ECI_STM_ASK_RESERVED_OWN);
  if (own < 0) return -1;
  if (own == 0)
    return WKS_ERR(ECI_WKS_E_NOLOCK, "[WKS] The thread holds no reserved lock.(%d)", (int)thread);
  int32_t owner, depth;
  tran_state(w, &owner, &depth);
  if (owner != thread || depth <= 0)
    return WKS_ERR(ECI_WKS_E_OWNER, "[WKS] The thread does not own the transaction.(%d)",
                   (int)thread);
  return 0;
}

void sleep_ms(int32_t ms) {
  if (ms > 0) usleep((useconds_t)ms * 1000);
}

/* 1 began, 0 joined (automatic only), -1 failed. */
int wtrn_begin_int(eciwks_t *w, int32_t thread, int nolog, bool automatic) {
  if (w == nullptr || w->wk_stm == nullptr) return no_wks();
  if (wks_temp(w)) return 0;
  int own = eci_stm_is_lock(w->wk_stm, thread, ECI_STM_ASK_RESERVED_OWN);
  if (own < 0) return -1;
  if (own == 1) {
    int32_t owner, depth;
    tran_state(w, &owner, &depth);
    if (depth > 0 && owner != -1) {
      if (owner != thread)
        return WKS_ERR(ECI_WKS_E_OWNER, "[WKS] Transaction of another thread.(%d)", (int)owner);
      if (automatic) return 0;
      return WKS_ERR(ECI_WKS_E_NESTED, "[WKS] Transaction already begun.");
    }
    int db = eci_stm_is_lock(w->wk_stm, thread, ECI_STM_ASK_DBLOCK_OWN);
    if (db < 0) return -1;
    if (db == 0)
      return WKS_ERR(ECI_WKS_E_OWNER, "[WKS] Reserved lock held without a transaction.");
  }
  int32_t tries = w->wk_par->wp_begin_retry + 1;
  if (tries < 1) tries = 1;
  /* One attempt at the reserved lock per try: busy is answered by the
   * attempt itself (it gives the shared level back), so an uncontended
   * begin asks the file once instead of first testing for another writer;
   * the waits between tries are BEGIN_SLEEP's, not the lock manager's. */
  for (int32_t t = 0; t < tries; t++) {
    int lk = eci_wks_lock_once(w, thread, ECI_STM_LOCK_RESERVED, 1, nullptr);
    if (lk < 0) return -1;
    if (lk == 0) {
      if (eci_stm_begin(w->wk_stm, thread) != 0) {
        eci_stm_unlock(w->wk_stm, thread, ECI_STM_LOCK_RESERVED);
        return -1;
      }
      int32_t owner, depth;
      tran_state(w, &owner, &depth);
      if (depth >= 1 && depth < ECI_WKS_LEVELS) w->wk_cnt[depth] = w->wk_cnt[depth - 1];
      w->wk_flags = nolog ? 0 : ECI_WKS_F_LOGGED;
      if (!nolog) wks_log_mark(w, 'b');
      return 1;
    }
    if (t + 1 < tries) sleep_ms(w->wk_par->wp_begin_sleep);
  }
  return WKS_ERR(ECI_WKS_E_BUSY, "[WKS] Reserved lock busy after %d attempts.", (int)tries);
}

}  // namespace

extern "C" int eci_wtrn_level(eciwks_t *w, int32_t thread) {
  if (w == nullptr || w->wk_stm == nullptr || wks_temp(w)) return 0;
  int32_t owner, depth;
  tran_state(w, &owner, &depth);
  return owner == thread && depth > 0 ? depth : 0;
}

extern "C" int eci_wtrn_begin(eciwks_t *w, int32_t thread, int nolog) {
  return wtrn_begin_int(w, thread, nolog, false) < 0 ? -1 : 0;
}

extern "C" int eci_wtrn_begin_auto(eciwks_t *w, int32_t thread, int nolog) {
  return wtrn_begin_int(w, thread, nolog, true);
}

extern "C" int eci_wtrn_commit(eciwks_t *w, int32_t thread, int nolog) {
  if (w == nullptr || w->wk_stm == nullptr) return no_wks();
  if (check_owner(w, thread) != 0) return -1;
  if (eci_stm_prepare(w->wk_stm, thread) != 0) {
    wtrn_end_rollback(w, thread, true, nolog);
    return -1;
  }
  int lk = eci_wks_lock_excl(w, thread);
  if (lk != 0) {
    if (lk == 1) WKS_ERR(ECI_WKS_E_BUSY, "[WKS] Exclusive lock busy at commit.");
    wtrn_end_rollback(w, thread, true, nolog);
    return -1;
  }
  /* From here on level 0 of the handles may hold this transaction's state. */
  int rc = 0;
  each_handle(w, [&](eciidx_t *i) {
    if (rc == 0 && i->ix_level[1] != nullptr && eci_idx_commit(i, 1) != 0) rc = -1;
  });
  if (rc == 0 && eci_stm_commit(w->wk_stm, thread) != 0) rc = -1;
  if (rc != 0) {
    wtrn_end_rollback(w, thread, true, nolog);
    return -1;
  }
  w->wk_cnt[0] = w->wk_cnt[1];
  memset(&w->wk_cnt[1], 0, sizeof w->wk_cnt[1]);
  if ((w->wk_flags & ECI_WKS_F_CATALOGUE) != 0) eci_widx_all_close(w);
  bool dblock = (w->wk_flags & ECI_WKS_F_DBLOCK) != 0;
  const bool mark = !nolog || (w->wk_flags & ECI_WKS_F_LOGGED) != 0;
  w->wk_flags = 0;
  if (mark) wks_log_mark(w, 'c');
  eci_stm_unlock(w->wk_stm, thread, ECI_STM_LOCK_RESERVED);
  if (dblock) eci_stm_unlock(w->wk_stm, thread, ECI_STM_LOCK_DATABASE);
  return 0;
}

extern "C" int eci_wtrn_rollback(eciwks_t *w, int32_t thread, int nolog) {
  if (w == nullptr || w->wk_stm == nullptr) return no_wks();
  if (check_owner(w, thread) != 0) return -1;
  return wtrn_end_rollback(w, thread, false, nolog);
}

extern "C" void eci_wtrn_clear_tran(eciwks_t *w) {
  if (w == nullptr || w->wk_stm == nullptr || wks_temp(w)) return;
  int32_t owner, depth;
  tran_state(w, &owner, &depth);
  if (depth <= 0 || owner == -1) return;
  for (int32_t l = depth; l >= 1; l--) {
    if (l < ECI_WKS_LEVELS) {
      each_handle(w, [&](eciidx_t *i) {
        if (i->ix_level[l] != nullptr) eci_idx_rollback(i, l);
      });
      memset(&w->wk_cnt[l], 0, sizeof w->wk_cnt[l]);
    }
    eci_stm_rollback(w->wk_stm, owner);
  }
  w->wk_flags = 0;
}

extern "C" int eci_wtrn_is_tran(eciwks_t *w) {
  if (w == nullptr || w->wk_stm == nullptr) return no_wks();
  if (wks_temp(w)) return 0;
  int32_t owner, depth;
  tran_state(w, &owner, &depth);
  return depth > 0 && owner != -1 ? 1 : 0;
}

extern "C" int eci_wtrn_is_own_tran(eciwks_t *w) {
  if (w == nullptr || w->wk_stm == nullptr) return no_wks();
  if (wks_temp(w)) return 0;
  int32_t owner, depth;
  tran_state(w, &owner, &depth);
  return owner == eci_tm_thread_self() ? 1 : 0;
}
