/*
 * lock_debug.cpp - the lock manager's dump: the process's level, the
 * sharers, the database-lock owner and every thread that holds a level.
 */
#include <unistd.h>

#include "eci_dbg.h"
#include "lock_int.h"

// Each print returns the position where the next one starts, and the last position goes back to
// the caller; a null lm ends the dump after the title. The mutex is held from the first read of
// the lock state to the last, so level, sharer count and slots belong to one moment.
extern "C" char *eci_lm_debug(ecilm_t *lm, const char *title, char *buf, int size) {
  char *pos = buf;
  // A negative size counts as 0, so end never lies before buf.
  char *const end = buf != nullptr ? buf + (size > 0 ? size : 0) : nullptr;
  auto space = [&]() { return buf != nullptr ? (int)(end - pos) : 0; };

  if (title != nullptr && title[0] != '\0') pos = eci_dbg_println(pos, space(), "%s", title);
  if (lm == nullptr) return pos;
  pthread_mutex_lock(lm->lm_mutex);
  int level = lm->lm_level;
  pos = eci_dbg_println(pos, space(), "%s", "");
  pos = eci_dbg_println(pos, space(), "--- %s ---", "current lock states");
  pos = eci_dbg_println(pos, space(), "cur pid  : %d", (int)getpid());
  pos = eci_dbg_println(pos, space(), "cur tid  : %d", (int)gettid());
  // The range check keeps the index inside the name table.
  pos = eci_dbg_println(pos, space(), "lock_type: %s",
                        level >= LKT_NUL && level <= LKT_EXC ? eci_lm_int_lock_name[level]
                                                             : "unkonw type lock");
  pos = eci_dbg_println(pos, space(), "nshared  : %d", lm->lm_nshared);
  // Prints -1 while no thread owns the database lock.
  pos = eci_dbg_println(pos, space(), "dblock   : %d", lm->lm_dbowner);
  for (int i = 0; i < ECI_LM_SLOTS; ++i) {
    const ecilmslot_t &s = lm->lm_slot[i];
    // Free slots are skipped, and numbering starts at 1, so lm_slot[0] prints as [1].
    if (s.ls_level <= LKT_NUL) continue;
    pos = eci_dbg_println(pos, space(), "  [%d] tid[%d] type[%s]", i + 1, s.ls_tid,
                          s.ls_level <= LKT_EXC ? eci_lm_int_lock_name[s.ls_level]
                                                : "unkonw type lock");
  }
  pos = eci_dbg_println(pos, space(), "%s", "--------------------------");
  pthread_mutex_unlock(lm->lm_mutex);
  return pos;
}
