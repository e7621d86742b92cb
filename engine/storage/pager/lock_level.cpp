/*
 * lock_level.cpp - the lock manager's state machine: one attempt to raise
 * or lower a thread's level, and the byte-range locks that carry the
 * process's level to other processes. Every function runs with lm_mutex
 * held (lock order: registry mutex, then lm_mutex); none of them waits.
 *
 * A thread's level (its slot), with the function of each transition:
 *
 *   LKT_NUL --acquire(SHA)--> LKT_SHA --acquire(RES)--> LKT_RES
 *                                                          |
 *                                   acquire(EXC)           | acquire(EXC)
 *                          +------ other readers remain ---+------------+
 *                          v                                            v
 *                       LKT_PEN --acquire(EXC), last reader gone--> LKT_EXC
 *                          |
 *                          +--pending_to_reserved--> LKT_RES   (failed database lock)
 *
 *   step_down(SHA or RES): LKT_PEN, LKT_EXC -> the level the thread held
 *   before it climbed for a recovery, keeping its place among the sharers
 *
 *   release(SHA): LKT_RES, LKT_EXC -> LKT_SHA; LKT_PEN -> LKT_NUL (leaves)
 *   release(NUL): any level -> LKT_NUL (leaves)
 *   acquire(EXC) is also allowed from LKT_SHA when the thread carries the
 *   process's level (no writer in the process): it goes LKT_SHA -> LKT_PEN
 *   or LKT_EXC without the reserved byte.
 *
 *   Invariants: a slot is free (thread -1, LKT_NUL) or at LKT_SHA or above;
 *   lm_nshared counts the slots that are not free; at most one slot is
 *   above LKT_SHA, and then its level equals lm_level.
 *
 * The byte ranges the process holds, by its highest thread's level:
 *
 *   LKT_NUL  nothing
 *   LKT_SHA  shared range read
 *   LKT_RES  shared range read, reserved byte write; the pending byte read
 *            too when the writer came straight from LKT_NUL
 *   LKT_PEN  shared range read, reserved and pending bytes write
 *   LKT_EXC  shared range write, reserved and pending bytes write
 *
 *   A writer that comes from LKT_NUL (join_as_writer) read-locks the three
 *   ranges at once, which is refused by the same locks that would refuse
 *   its step-by-step entry (a pending or reserved byte held for writing, an
 *   exclusive shared range), and then turns the reserved byte into a write
 *   lock. It keeps the pending byte's read lock until it gives up the
 *   reserved byte: that keeps out only a process that wants the exclusive
 *   lock, which this writer's shared range keeps out anyway. From LKT_RES
 *   with no other sharer in the process, the exclusive lock is the whole
 *   block in one write lock; only when that is refused does the writer
 *   take the pending byte alone and wait for the readers.
 *
 *   The process's level (lm_level) rises with the thread that climbs and
 *   falls to LKT_NUL only when the last sharer leaves (every range released
 *   at once), so after a downgrade it stays above every slot. A reader from
 *   outside the process first read-locks the pending byte, so a process at
 *   LKT_PEN or LKT_EXC keeps new readers out while its own readers drain.
 */
#include "eci_bmtrn.h"
#include "eci_error.h"
#include "eci_io.h"
#include "lock_int.h"

const char *const eci_lm_int_lock_name[LKT_EXC + 1] = {"LKT_NUL", "LKT_SHA", "LKT_RES",
                                                        "LKT_PEN", "LKT_EXC"};

namespace {

eciio_t *lock_file(const ecilm_t *lm) { return lm->lm_bm->bm_io[ECI_BM_AREA_DAT]; }

/* Block 1 starts here; its bytes are never used as data. */
int64_t base_offset(const ecilm_t *lm) {
  int32_t b = eci_bm_blksz(lm->lm_bm);
  if (b <= 0 && lm->lm_bm->bm_par != nullptr) b = lm->lm_bm->bm_par->io.ip_blksz;
  return b;
}

int range_lock(ecilm_t *lm, int type, int off, int len) {
  return eci_io_lock(lock_file(lm), type, base_offset(lm) + off, len);
}

int range_unlock(ecilm_t *lm, int off, int len) {
  return eci_io_unlock(lock_file(lm), base_offset(lm) + off, len, 1);
}

/* Tells the block manager whether this process is now the only one that
 * can write the journal (it remembers the journal's length meanwhile). */
void sole_writer(ecilm_t *lm, bool on) { eci_bm_trn_len_trust(lm->lm_bm, on ? 1 : 0); }

/* Every byte range the lock manager uses: pending, reserved, shared. */
constexpr int kAllLen = ECI_LM_SHARED_OFF + ECI_LM_SHARED_LEN - ECI_LM_PENDING_OFF;
static_assert(ECI_LM_RESERVED_OFF == ECI_LM_PENDING_OFF + 1 &&
                  ECI_LM_SHARED_OFF == ECI_LM_RESERVED_OFF + 1,
              "one range call covers pending, reserved and shared bytes");

void free_slot(ecilmslot_t *slot) {
  slot->ls_tid = -1;
  slot->ls_level = LKT_NUL;
}

/* The thread gives up its slot. The last sharer out releases every range
 * of the file and takes the process's level back to LKT_NUL. */
int leave(ecilm_t *lm, ecilmslot_t *slot) {
  if (lm->lm_nshared == 1) {
    if (lm->lm_level > LKT_SHA) sole_writer(lm, false);
    if (eci_io_unlock(lock_file(lm), 0, 0, 1) != 0) return -1;
    lm->lm_level = LKT_NUL;
  }
  --lm->lm_nshared;
  free_slot(slot);
  return 0;
}

int join_shared(ecilm_t *lm, ecilmslot_t *slot, int32_t tid) {
  if (lm->lm_level == LKT_NUL) {
    // The pending byte is read-locked only for the moment of entry: a
    // process at LKT_PEN or LKT_EXC holds it for writing and so refuses us.
    int rc = range_lock(lm, ECI_IO_LOCK_SHARED, ECI_LM_PENDING_OFF, 1);
    if (rc != 0) return rc;
    rc = range_lock(lm, ECI_IO_LOCK_SHARED, ECI_LM_SHARED_OFF, ECI_LM_SHARED_LEN);
    int urc = range_unlock(lm, ECI_LM_PENDING_OFF, 1);
    if (rc != 0) return rc;
    if (urc != 0) {
      eci_io_unlock(lock_file(lm), base_offset(lm) + ECI_LM_SHARED_OFF, ECI_LM_SHARED_LEN, 0);
      return -1;
    }
    lm->lm_level = LKT_SHA;
  }
  slot->ls_tid = tid;
  slot->ls_level = LKT_SHA;
  ++lm->lm_nshared;
  return 0;
}

int take_reserved(ecilm_t *lm, ecilmslot_t *slot) {
  int rc = range_lock(lm, ECI_IO_LOCK_EXCL, ECI_LM_RESERVED_OFF, 1);
  if (rc != 0) return rc;
  slot->ls_level = LKT_RES;
  lm->lm_level = LKT_RES;
  lm->lm_wgen++;
  sole_writer(lm, true);
  return 0;
}

int take_exclusive(ecilm_t *lm, ecilmslot_t *slot) {
  // The process's only sharer, already the writer: pending, reserved and
  // shared bytes in one write lock. Readers elsewhere refuse it; then the
  // pending byte is taken alone below, to keep new readers out while they
  // drain.
  if (slot->ls_level == LKT_RES && lm->lm_nshared == 1) {
    int rc = range_lock(lm, ECI_IO_LOCK_EXCL, ECI_LM_PENDING_OFF, kAllLen);
    if (rc < 0) return rc;
    if (rc == 0) {
      slot->ls_level = LKT_EXC;
      lm->lm_level = LKT_EXC;
      return 0;
    }
  }
  const bool was_writer = slot->ls_level >= LKT_RES;
  if (slot->ls_level != LKT_PEN) {
    int rc = range_lock(lm, ECI_IO_LOCK_EXCL, ECI_LM_PENDING_OFF, 1);
    if (rc != 0) return rc;
    if (slot->ls_level < LKT_RES) lm->lm_wgen++;
  }
  slot->ls_level = LKT_PEN;
  lm->lm_level = LKT_PEN;
  if (lm->lm_nshared > 1) return 1;
  int rc = range_lock(lm, ECI_IO_LOCK_EXCL, ECI_LM_SHARED_OFF, ECI_LM_SHARED_LEN);
  if (rc != 0) return rc;
  slot->ls_level = LKT_EXC;
  lm->lm_level = LKT_EXC;
  // From LKT_SHA the pending byte alone let another process's writer go
  // on; only the exclusive range stops it.
  if (!was_writer) sole_writer(lm, true);
  return 0;
}

}  // namespace

ecilmslot_t *eci_lm_int_find(ecilm_t *lm, int32_t tid) {
  for (ecilmslot_t &s : lm->lm_slot) {
    if (s.ls_tid == tid) return &s;
  }
  return nullptr;
}

int eci_lm_int_level(ecilm_t *lm, int32_t tid) {
  const ecilmslot_t *s = eci_lm_int_find(lm, tid);
  return s != nullptr ? s->ls_level : LKT_NUL;
}

int eci_lm_int_acquire(ecilm_t *lm, int32_t tid, int level) {
  ecilmslot_t *slot = eci_lm_int_find(lm, tid);
  if (slot == nullptr) {
    for (ecilmslot_t &s : lm->lm_slot) {
      if (s.ls_level == LKT_NUL) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) {
      eci_error_set(nullptr, 0, ECI_LM_E_SLOTS, 0, "[LM] no free thread slot.(%d)", nullptr, 0,
                    ECI_LM_SLOTS);
      return -1;
    }
  }
  if (slot->ls_level >= level) return 0;
  if (slot->ls_level == LKT_NUL && level != LKT_SHA) {
    // Climbing starts by joining: a writer is counted among the sharers.
    eci_error_set(nullptr, 0, ECI_LM_E_ARG, 0, "[LM] thread not at LKT_SHA.(%d)", nullptr, 0, tid);
    return -1;
  }
  // Only the thread that carries the process's level may climb; the others
  // may still join as readers while no writer waits for readers to leave.
  if (slot->ls_level != lm->lm_level && (level != LKT_SHA || lm->lm_level > LKT_RES)) return 1;
  switch (level) {
    case LKT_SHA:
      return join_shared(lm, slot, tid);
    case LKT_RES:
      return take_reserved(lm, slot);
    case LKT_EXC:
      return take_exclusive(lm, slot);
  }
  return 1;
}

/*
 * Lowering:
 * - shared_only: only a thread at LKT_SHA leaves; any other is left as it is.
 * - a target at or above the thread's level changes nothing.
 * - LKT_SHA leaves.
 * - LKT_RES, LKT_PEN or LKT_EXC to LKT_SHA: the shared range goes back to a
 *   read lock, the pending and reserved bytes are given up; LKT_RES and
 *   LKT_EXC become LKT_SHA, LKT_PEN leaves.
 * - LKT_RES, LKT_PEN or LKT_EXC to LKT_NUL: pending and reserved bytes
 *   given up, the thread leaves.
 * An I/O failure leaves the slot as it was.
 */
int eci_lm_int_release(ecilm_t *lm, ecilmslot_t *slot, int target, int shared_only) {
  if (shared_only) return slot->ls_level == LKT_SHA ? leave(lm, slot) : 0;
  if (target >= slot->ls_level) return 0;
  if (slot->ls_level == LKT_SHA) return leave(lm, slot);
  sole_writer(lm, false);
  if (target == LKT_SHA) {
    if (range_lock(lm, ECI_IO_LOCK_SHARED, ECI_LM_SHARED_OFF, ECI_LM_SHARED_LEN) != 0) return -1;
    if (range_unlock(lm, ECI_LM_PENDING_OFF, 2) != 0) return -1;
    if (slot->ls_level == LKT_PEN) return leave(lm, slot);
    slot->ls_level = LKT_SHA;
    return 0;
  }
  // The last sharer's leaving gives up every range of the file at once,
  // the pending and reserved bytes with them.
  if (lm->lm_nshared > 1 && range_unlock(lm, ECI_LM_PENDING_OFF, 2) != 0) return -1;
  return leave(lm, slot);
}

int eci_lm_int_pending_to_reserved(ecilm_t *lm, ecilmslot_t *slot) {
  if (slot->ls_level != LKT_PEN) return 0;
  if (range_unlock(lm, ECI_LM_PENDING_OFF, 1) != 0) return -1;
  slot->ls_level = LKT_RES;
  lm->lm_level = LKT_RES;
  return 0;
}

int eci_lm_int_step_down(ecilm_t *lm, ecilmslot_t *slot, int level) {
  if (slot->ls_level <= level) return 0;
  if (level < LKT_RES) sole_writer(lm, false);
  if (slot->ls_level == LKT_EXC &&
      range_lock(lm, ECI_IO_LOCK_SHARED, ECI_LM_SHARED_OFF, ECI_LM_SHARED_LEN) != 0)
    return -1;
  // From LKT_SHA the reserved byte was never taken; giving up a byte range
  // this process does not hold changes nothing.
  if (range_unlock(lm, ECI_LM_PENDING_OFF, level == LKT_RES ? 1 : 2) != 0) return -1;
  // This slot was the only one above LKT_SHA and carried the process's
  // level, so the process's level follows it down.
  slot->ls_level = level;
  lm->lm_level = level;
  return 0;
}

int eci_lm_int_join_as_writer(ecilm_t *lm, int32_t tid) {
  if (lm->lm_level != LKT_NUL || eci_lm_int_find(lm, tid) != nullptr) return 1;
  ecilmslot_t *slot = nullptr;
  for (ecilmslot_t &s : lm->lm_slot) {
    if (s.ls_level == LKT_NUL) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) return 1;
  int rc = range_lock(lm, ECI_IO_LOCK_SHARED, ECI_LM_PENDING_OFF, kAllLen);
  if (rc != 0) return rc;
  rc = range_lock(lm, ECI_IO_LOCK_EXCL, ECI_LM_RESERVED_OFF, 1);
  if (rc != 0) {
    // Another process read-locked the reserved byte on its own way in; we
    // both step back and go in step by step.
    if (eci_io_unlock(lock_file(lm), 0, 0, 1) != 0) return -1;
    return rc;
  }
  slot->ls_tid = tid;
  slot->ls_level = LKT_RES;
  ++lm->lm_nshared;
  lm->lm_level = LKT_RES;
  lm->lm_wgen++;
  sole_writer(lm, true);
  return 0;
}

int eci_lm_int_reserved_elsewhere(ecilm_t *lm) {
  // A read-lock probe conflicts only with a write lock.
  return eci_io_islock(lock_file(lm), ECI_IO_LOCK_SHARED, base_offset(lm) + ECI_LM_RESERVED_OFF, 1);
}
