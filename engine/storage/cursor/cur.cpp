/*
 * cur.cpp - the cursor operations every kind shares: choosing the kind,
 * the storage lock a search may hold from prepare to close, the state
 * flags of execution and interruption, and counting by running a copy.
 */
#include <errno.h>
#include <time.h>

#include "cur_int.h"
#include "eci_mem.h"
#include "eci_tm.h"

// Picks a driver for a search and runs the steps every cursor shares around it, calling through
// this table by the cursor's kind. Prepare chooses the kind, may take a shared storage lock and
// lets the driver build its part; execute has to succeed before a seek, and close hands everything
// back. The kind is read afresh at each call because an AND cursor can turn into a list cursor
// while it executes. State flags carry the progress of an execution to a thread that interrupts
// it. The table's order must match the kind numbers.
extern "C" const ecicurdrv_t *const eci_g_cur_fn[ECI_CUR_KINDS] = {
    &eci_g_cur_lst_fn, /* 0: list */
    &eci_g_cur_non_fn, /* 1: index */
    &eci_g_cur_or_fn,  /* 2: OR */
    &eci_g_cur_and_fn, /* 3: AND */
    &eci_g_cur_mem_fn, /* 4: memory */
};

namespace {

/* The kind a search of op over idx takes, or -1 with 145119. */
int choose_kind(const eciidx_t *idx, int op, int memflag)
{
    // The first matching branch decides: a list index takes the full scan and no other operator,
    // so IN over a list ends in the error below, not in an OR cursor.
    if (cur_is_list_index(idx)) {
        if (op == ECI_CUR_OP_ALL) return ECI_CUR_LST;
    } else if (memflag == 1 && idx->ix_desc.id_kind == ECIIDX_KIND_MW) {
        // IN is absent here, so with memflag 1 an IN search over this index kind is refused.
        switch (op) {
        case ECI_CUR_OP_ALL:
        case ECI_CUR_OP_EQ:
        case ECI_CUR_OP_LT:
        case ECI_CUR_OP_GT:
        case ECI_CUR_OP_LE:
        case ECI_CUR_OP_GE:
        case ECI_CUR_OP_BETWEEN: return ECI_CUR_MEM;
        default: break;
        }
    } else if (op == ECI_CUR_OP_IN) {
        return ECI_CUR_OR;
    } else if (op >= ECI_CUR_OP_ALL && op <= ECI_CUR_OP_BETWEEN_AS && op != 102 && op != 109) {
        return ECI_CUR_NON;
    }
    return cur_err(ECI_CUR_E_OPERATOR, "operator code not valid for the target.");
}

void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so a signal costs no extra wait: 10 ms cut off
    // after 4 resumes with 6.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

ecicur_t *cur_alloc(int kind, ecistm_t *stm, int32_t ridw, int32_t level, int32_t lockthr,
                    int32_t lockmode)
{
    ecicur_t *c = static_cast<ecicur_t *>(eci_g_memdrv.mem_malloc(sizeof(ecicur_t)));
    if (c == nullptr) {
        cur_err(ECI_CUR_E_MEMORY, "no memory for a cursor.");
        return nullptr;
    }
    memset(c, 0, sizeof *c);
    c->cu_kind = kind;
    c->cu_stm = stm;
    c->cu_ridw = ridw;
    c->cu_level = level;
    c->cu_clock = lockthr;
    // -1 means no lock is held. The zero from memset would not do, since close unlocks for any
    // value from 0 up.
    c->cu_olock = -1;
    c->cu_lockmode = lockmode;
    return c;
}

void cur_free_record(ecicur_t *cur) { eci_g_memdrv.mem_free(cur); }

// Tells whether an equality search delivers ascending record ids; the AND cursor then merges it as
// a stream instead of reading it into a sorted list.
int cur_eq_ascending(const eciidx_t *idx)
{
    const eciidxdesc_t &d = idx->ix_desc;
    if (d.id_ridtype != 0) return 0;
    return (int16_t)d.id_worda < 2 || d.id_rlkind != 0;
}

extern "C" ecicur_t *eci_cur_prepare(eciidx_t *idx, int level, int op, int memflag,
                                     const void *const *keys, const int16_t *opts,
                                     int32_t lockthr, int lockmode)
{
    if (idx == nullptr) {
        cur_err(ECI_CUR_E_ARG, "cursor without an index.");
        return nullptr;
    }
    const int kind = choose_kind(idx, op, memflag);
    if (kind < 0) return nullptr;
    int32_t own = -1;
    // The cursor takes its own lock only when the caller names no locking thread (-1); own
    // remembers the thread that has to unlock.
    if (lockmode == ECI_CUR_LOCK_STORAGE && lockthr == -1 && idx->ix_stm != nullptr) {
        const int32_t self = eci_tm_thread_self();
        const int r = eci_stm_lock(idx->ix_stm, self, ECI_STM_LOCK_SHARED);
        if (r < 0) return nullptr;
        if (r > 0) {
            cur_err(ECI_CUR_E_BUSY, "storage lock busy.");
            return nullptr;
        }
        own = self;
    }
    ecicur_t *cur = cur_alloc(kind, idx->ix_stm, idx->ix_desc.id_ridsize, level, lockthr, lockmode);
    if (cur != nullptr) {
        cur->cu_olock = own;
        if (eci_g_cur_fn[kind]->prepare(cur, idx, op, keys, opts) == 0) return cur;
        // The lock is given back once, through own below, so the record drops its claim before it
        // is freed.
        cur->cu_olock = -1;
        cur_free_record(cur);
    }
    if (own >= 0) eci_stm_unlock(idx->ix_stm, own, ECI_STM_LOCK_SHARED);
    return nullptr;
}

extern "C" int eci_cur_execute(ecicur_t *cur)
{
    if (cur_usable(cur) != 0) return -1;
    // Executing again is a no-op. The AND cursor relies on this: it runs nested AND sides first
    // and then executes both sides.
    if (cur_state(cur) & ECI_CUR_S_EXECUTED) return 0;
    cur_state_set(cur, ECI_CUR_S_STARTED);
    if (eci_g_cur_fn[cur_kind(cur)]->execute(cur) != 0) {
        /* An interrupting thread waits only while an execution runs. */
        cur_state_clear(cur, ECI_CUR_S_STARTED);
        return -1;
    }
    cur_state_set(cur, ECI_CUR_S_EXECUTED);
    return 0;
}

extern "C" int eci_cur_intr(ecicur_t *cur)
{
    if (cur == nullptr) return cur_err(ECI_CUR_E_ARG, "cursor missing.");
    // The flag is set before the driver is told and before the wait, so a running execution can
    // notice it and end.
    __atomic_store_n(&cur->cu_intr, 1, __ATOMIC_RELEASE);
    cur_state_set(cur, ECI_CUR_S_INTR);
    eci_g_cur_fn[cur_kind(cur)]->intr(cur);
    for (;;) {
        const uint16_t st = cur_state(cur);
        // STARTED stays set after a success, so EXECUTED must be tested too, or the wait would
        // never end.
        if (!(st & ECI_CUR_S_STARTED) || (st & ECI_CUR_S_EXECUTED)) return 0;
        sleep_ms(10);
    }
}

extern "C" int eci_cur_exec_is_intr(const ecicur_t *cur)
{
    return cur != nullptr && cur_intr(cur) ? ECI_CUR_S_INTR : 0;
}

extern "C" int eci_cur_fetch(ecicur_t *cur, int direction)
{
    if (cur_usable(cur) != 0) return -1;
    if (direction < ECI_CUR_NEXT || direction > ECI_CUR_AFTER_LAST)
        return cur_err(ECI_CUR_E_ARG, "fetch direction outside 0 to 3.");
    const int kind = cur_kind(cur);
    const int r = kind == ECI_CUR_NON ? cur_non_fetch(cur, direction)
                                      : eci_g_cur_fn[kind]->fetch(cur, direction);
    // End, error and a move to either end leave no current record, even when the move itself
    // returned 1.
    if (r <= 0 || direction >= ECI_CUR_BEFORE_FIRST) {
        cur->cu_did = nullptr;
        cur->cu_didlen = 0;
    }
    // Only steps (0 and 1) are remembered as the direction, also when they hit an end.
    if (direction <= ECI_CUR_PREV) cur->cu_dir = direction;
    return r;
}

extern "C" int eci_cur_seek(ecicur_t *cur, const void *key, int direction)
{
    if (cur_usable(cur) != 0) return -1;
    if (key == nullptr || (direction != ECI_CUR_NEXT && direction != ECI_CUR_PREV))
        return cur_err(ECI_CUR_E_ARG, "seek without a key or with a direction other than 0 or 1.");
    if (!(cur_state(cur) & ECI_CUR_S_EXECUTED)) return cur_err(ECI_CUR_E_ARG, "seek before execute.");
    if (cur_kind(cur) != ECI_CUR_NON) return cur_err(ECI_CUR_E_UNSUPPORTED, "seek in a cursor over no index.");
    const int r = cur_non_seek(cur, key, direction);
    if (r <= 0) {
        cur->cu_did = nullptr;
        cur->cu_didlen = 0;
    }
    cur->cu_dir = direction;
    return r;
}

extern "C" int eci_cur_get_did(ecicur_t *cur, const void **did, int32_t *len)
{
    if (cur_usable(cur) != 0) return -1;
    if (did == nullptr || len == nullptr) return cur_err(ECI_CUR_E_ARG, "result place missing.");
    *did = cur->cu_did;
    *len = cur->cu_did != nullptr ? cur->cu_didlen : 0;
    return 0;
}

extern "C" int eci_cur_get_key(ecicur_t *cur, void *buf, int32_t size)
{
    if (cur_usable(cur) != 0) return -1;
    if (buf == nullptr || size <= 0) return cur_err(ECI_CUR_E_ARG, "key buffer missing.");
    return eci_g_cur_fn[cur_kind(cur)]->get_key(cur, buf, size);
}

extern "C" int eci_cur_get_cnt(ecicur_t *cur, int64_t *count)
{
    if (count == nullptr) return cur_err(ECI_CUR_E_ARG, "result place missing.");
    *count = 0;
    if (cur_usable(cur) != 0) return -1;
    const eciidx_t *idx = cur_non_index(cur);
    if (idx != nullptr && idx->ix_desc.id_kind == ECIIDX_KIND_FT2)
        return eci_idx_cur_getcnt(cur->cu_k.non.icur, count) < 0 ? -1 : 0;
    const ecicurdrv_t *drv = eci_g_cur_fn[cur_kind(cur)];
    if (drv->copy == nullptr) return cur_err(ECI_CUR_E_UNSUPPORTED, "this cursor cannot be counted.");
    ecicur_t *copy = drv->copy(cur);
    if (copy == nullptr) return -1;
    /* An interruption of cur reaches the copy and everything below it. */
    copy->cu_parent = cur;
    copy->cu_src = cur;
    int r = eci_cur_execute(copy);
    if (r == 0) r = eci_cur_fetch(copy, ECI_CUR_BEFORE_FIRST) < 0 ? -1 : 0;
    while (r == 0) {
        const int f = eci_cur_fetch(copy, ECI_CUR_NEXT);
        if (f < 0) r = -1;
        // Three records give 1, 1, 1, 0 and a count of 3; on an error the count so far stays in
        // the result.
        if (f <= 0) break;
        (*count)++;
    }
    eci_cur_close(copy);
    return r;
}

extern "C" void eci_cur_close(ecicur_t *cur)
{
    if (cur == nullptr) return;
    // The driver closes its part while the storage lock is still held; the record goes last
    // because the unlock reads it.
    eci_g_cur_fn[cur_kind(cur)]->close(cur);
    if (cur->cu_olock >= 0) eci_stm_unlock(cur->cu_stm, cur->cu_olock, ECI_STM_LOCK_SHARED);
    cur_free_record(cur);
}
