/*
 * lock.cpp - the lock manager's public calls: argument checks, the retry
 * loop around one attempt (lock_level.cpp), the whole-database lock and the
 * questions the storage manager asks.
 *
 * Waiting sleeps with no mutex held, so a thread that waits never keeps the
 * thread it waits for from releasing. Lock order: registry mutex, then
 * lm_mutex (eci_lock.h).
 */
#include "eci_lock.h"

#include <errno.h>
#include <time.h>

#include "eci_environ.h"
#include "eci_error.h"
#include "eci_mem.h"
#include "lock_int.h"

namespace {

bool lock_disabled() { return eci_g_envtbl[ECIENV_LOCK_DISABLE].value.num != 0; }

bool check(const ecilm_t *lm, int32_t tid) {
  if (lm == nullptr || tid == -1) {
    eci_error_set(nullptr, 0, ECI_LM_E_ARG, 0, "[LM] invalid argument.(lm:%p tid:%d)", nullptr, 0,
                  (const void *)lm, tid);
    return false;
  }
  return true;
}

int bad_level(int level) {
  eci_error_set(nullptr, 0, ECI_LM_E_ARG, 0, "[LM] invalid lock level.(%d)", nullptr, 0, level);
  return -1;
}

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* Mutex held for the life of the object. */
class Held {
 public:
  explicit Held(ecilm_t *lm) : m_(lm->lm_mutex) { pthread_mutex_lock(m_); }
  ~Held() { pthread_mutex_unlock(m_); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;

 private:
  pthread_mutex_t *m_;
};

/* One attempt at level for the thread; lm_mutex held. */
int attempt(ecilm_t *lm, int32_t tid, int level) {
  if (lm->lm_dbowner == tid && lm->lm_level == LKT_EXC) return 0;
  int before = eci_lm_int_level(lm, tid);
  if (level == LKT_RES && before == LKT_NUL) {
    int rc = eci_lm_int_join_as_writer(lm, tid);
    if (rc <= 0) return rc;
  }
  // A writer is a reader first, so that it is counted among the sharers
  // and its leaving releases the file's ranges with the last of them.
  if (level > LKT_SHA && before == LKT_NUL) {
    int rc = eci_lm_int_acquire(lm, tid, LKT_SHA);
    if (rc != 0) return rc;
  }
  int rc = eci_lm_int_acquire(lm, tid, level);
  if (rc == 0) return 0;
  ecilmslot_t *slot = eci_lm_int_find(lm, tid);
  if (slot == nullptr) return rc;
  if (level == LKT_RES) {
    // Giving up the shared level lets a writer of another process that
    // waits for our readers finish instead of both waiting out the retries.
    eci_lm_int_release(lm, slot, LKT_NUL, 0);
  } else if (level == LKT_EXC && before == LKT_NUL && slot->ls_level == LKT_SHA) {
    eci_lm_int_release(lm, slot, LKT_NUL, 0);
  }
  return rc;
}

}  // namespace

extern "C" ecilm_t *eci_lm_create(ecibm_t *bm) {
  if (bm == nullptr) {
    eci_error_set(nullptr, 0, ECI_LM_E_ARG, 0, "[LM] block manager missing.", nullptr, 0);
    return nullptr;
  }
  ecilm_t *lm = (ecilm_t *)eci_g_memdrv.mem_malloc(sizeof(ecilm_t));
  if (lm == nullptr) {
    eci_error_set(nullptr, 0, ECI_LM_E_MEMORY, 0, "Failed to allocate memory.(%d)", nullptr, 0,
                  (int)sizeof(ecilm_t));
    return nullptr;
  }
  lm->lm_level = LKT_NUL;
  lm->lm_nshared = 0;
  for (ecilmslot_t &s : lm->lm_slot) {
    s.ls_tid = -1;
    s.ls_level = LKT_NUL;
  }
  lm->lm_mutex = eci_sys_lock_init();
  if (lm->lm_mutex == nullptr) {
    eci_error_set(nullptr, 0, ECI_LM_E_MUTEX, 0, "[LM] mutex not created.", nullptr, 0);
    eci_g_memdrv.mem_free(lm);
    return nullptr;
  }
  lm->lm_bm = bm;
  const eciwkspar_t *par = bm->bm_par;
  lm->lm_sleep = par != nullptr && par->wp_lock_sleep >= 1 ? par->wp_lock_sleep : ECI_LM_DEFAULT_SLEEP;
  lm->lm_retry = par != nullptr && par->wp_lock_retry >= 1 ? par->wp_lock_retry : ECI_LM_DEFAULT_RETRY;
  lm->lm_dbowner = -1;
  lm->lm_wgen = 1;
  return lm;
}

extern "C" void eci_lm_destroy(ecilm_t *lm) {
  if (lm == nullptr) return;
  eci_sys_lock_end(lm->lm_mutex);
  eci_g_memdrv.mem_free(lm);
}

extern "C" int eci_lm_lock(ecilm_t *lm, int32_t tid, int level, int wait) {
  if (lock_disabled()) return 0;
  if (!check(lm, tid)) return -1;
  if (level != LKT_SHA && level != LKT_RES && level != LKT_EXC) return bad_level(level);
  int rc = 0;
  for (int i = 0;; ++i) {
    {
      Held h(lm);
      rc = attempt(lm, tid, level);
    }
    if (rc != 1 || !wait || i >= lm->lm_retry) return rc;
    sleep_ms(lm->lm_sleep);
  }
}

extern "C" int eci_lm_unlock(ecilm_t *lm, int32_t tid, int target, int shared_only) {
  if (lock_disabled()) return 0;
  if (!check(lm, tid)) return -1;
  if (target != LKT_NUL && target != LKT_SHA) return bad_level(target);
  Held h(lm);
  if (lm->lm_dbowner == tid && lm->lm_level == LKT_EXC) return 0;
  ecilmslot_t *slot = eci_lm_int_find(lm, tid);
  if (slot == nullptr) {
    eci_error_set(nullptr, 0, ECI_LM_E_NOSLOT, 0, "[LM] thread holds no lock.(%d)", nullptr, 0,
                  tid);
    return -1;
  }
  return eci_lm_int_release(lm, slot, target, shared_only);
}

extern "C" int eci_lm_dblock(ecilm_t *lm, int32_t tid) {
  if (!check(lm, tid)) return -1;
  int before;
  {
    Held h(lm);
    if (lm->lm_dbowner == tid) return 0;
    before = eci_lm_int_level(lm, tid);
  }
  int rc = eci_lm_lock(lm, tid, LKT_RES, 1);
  if (rc == 0) rc = eci_lm_lock(lm, tid, LKT_EXC, 1);
  Held h(lm);
  if (rc == 0) {
    lm->lm_dbowner = tid;
    return 0;
  }
  if (rc != 1) return rc;
  ecilmslot_t *slot = eci_lm_int_find(lm, tid);
  if (slot == nullptr) return 1;
  // A writer that asked for the database lock inside its transaction keeps
  // its reserved level; dropping it would leave the transaction running
  // with no lock that could end it.
  if (before >= LKT_RES) return eci_lm_int_pending_to_reserved(lm, slot) == 0 ? 1 : -1;
  if (slot->ls_level > LKT_SHA && eci_lm_int_release(lm, slot, LKT_SHA, 0) != 0) return -1;
  return 1;
}

extern "C" int eci_lm_dbunlock(ecilm_t *lm, int32_t tid) {
  if (!check(lm, tid)) return -1;
  Held h(lm);
  if (lm->lm_dbowner != tid) return 0;
  lm->lm_dbowner = -1;
  ecilmslot_t *slot = eci_lm_int_find(lm, tid);
  return slot != nullptr ? eci_lm_int_release(lm, slot, LKT_NUL, 0) : 0;
}

extern "C" int eci_lm_is_reserved_lock_own(ecilm_t *lm, int32_t tid) {
  if (!check(lm, tid)) return -1;
  Held h(lm);
  return lm->lm_dbowner == tid || eci_lm_int_level(lm, tid) >= LKT_RES ? 1 : 0;
}

extern "C" int eci_lm_is_reserved_lock_other(ecilm_t *lm, int32_t tid) {
  if (!check(lm, tid)) return -1;
  Held h(lm);
  if (lm->lm_dbowner == tid || eci_lm_int_level(lm, tid) >= LKT_RES) return 0;
  if (lm->lm_level > LKT_SHA) return 1;
  return eci_lm_int_reserved_elsewhere(lm);
}

extern "C" uint64_t eci_lm_writer_gen(ecilm_t *lm, int32_t tid) {
  if (lm == nullptr || tid == -1 || lock_disabled()) return 0;
  Held h(lm);
  bool writer = (lm->lm_dbowner == tid && lm->lm_level == LKT_EXC) || eci_lm_int_level(lm, tid) >= LKT_RES;
  return writer ? lm->lm_wgen : 0;
}

extern "C" int eci_lm_is_dblock_own(ecilm_t *lm, int32_t tid) {
  if (!check(lm, tid)) return -1;
  Held h(lm);
  return lm->lm_dbowner == tid ? 1 : 0;
}

extern "C" int eci_lm_disabled(void) { return lock_disabled() ? 1 : 0; }

extern "C" int eci_lm_thread_level(ecilm_t *lm, int32_t tid) {
  if (lock_disabled()) return LKT_EXC;
  if (!check(lm, tid)) return -1;
  Held h(lm);
  if (lm->lm_dbowner == tid && lm->lm_level == LKT_EXC) return LKT_EXC;
  return eci_lm_int_level(lm, tid);
}

extern "C" int eci_lm_step_down(ecilm_t *lm, int32_t tid, int level) {
  if (lock_disabled()) return 0;
  if (!check(lm, tid)) return -1;
  if (level != LKT_SHA && level != LKT_RES) return bad_level(level);
  Held h(lm);
  if (lm->lm_dbowner == tid) return 0;
  ecilmslot_t *slot = eci_lm_int_find(lm, tid);
  if (slot == nullptr) {
    eci_error_set(nullptr, 0, ECI_LM_E_NOSLOT, 0, "[LM] thread holds no lock.(%d)", nullptr, 0,
                  tid);
    return -1;
  }
  return eci_lm_int_step_down(lm, slot, level);
}

extern "C" int eci_lm_wait_thread_lock_none(ecilm_t *lm) {
  if (lm == nullptr) {
    eci_error_set(nullptr, 0, ECI_LM_E_ARG, 0, "[LM] lock manager missing.", nullptr, 0);
    return -1;
  }
  for (int i = 0;; ++i) {
    int level;
    {
      Held h(lm);
      level = lm->lm_level;
    }
    if (level == LKT_NUL) return 0;
    if (i >= lm->lm_retry) return 1;
    sleep_ms(lm->lm_sleep);
  }
}
