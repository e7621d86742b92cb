/*
 * egi_cur.cpp - the workspace interface's record writes, value reads,
 * cursors and record-id lists.
 */
#include <stdio.h>
#include <string.h>

#include "eci_bt.h"
#include "eci_btrlst.h"
#include "eci_dt.h"
#include "eci_ft.h"
#include "eci_kt.h"
#include "eci_mt.h"
#include "egi_int.h"

/* ---- Data ----------------------------------------------------------------- */

namespace {

// Shared guard of the three writers that take a key list. Insert and update pass need_data as
// true; egi_del_dat passes false, so null data is a valid request there. Only the first key part
// is tested: later null parts go on to the index layer as they are.
int check_write(eciwks_t *wks, const char *name, const void *const *keys, bool need_data,
                const void *data)
{
    if (wks == nullptr || name == nullptr || keys == nullptr || (need_data && data == nullptr))
        return egi_err(EGI_E_ARG, "workspace, name, key list or data missing.");
    // This must follow the null test of keys above, since it reads through the list.
    if (keys[0] == nullptr) return egi_err(ECI_CUR_E_CONVERT, "first key part missing.");
    return 0;
}

}  // namespace

// Any result of zero or more from the index layer counts as success and comes back as 0, so
// callers can test for nonzero alone.
extern "C" int egi_ins_dat(eciwks_t *wks, const char *name, const void *const *keys,
                           const void *data, int32_t len)
{
    egi_reset();
    if (check_write(wks, name, keys, true, data) != 0) return -1;
    return eci_widx_insert_ext(wks, name, keys, data, len, 0) < 0 ? -1 : 0;
}

// A count of 0 passes the check and only a negative one is refused. ctx is handed on untested, so
// a record source that needs no context may be given null.
extern "C" int egi_ins_bat(eciwks_t *wks, const char *name, int32_t count, eciwidx_rec_fn rec,
                           void *ctx)
{
    egi_reset();
    if (wks == nullptr || name == nullptr || rec == nullptr || count < 0)
        return egi_err(EGI_E_ARG, "workspace, name or record source missing.");
    return eci_widx_insert_batch(wks, name, count, rec, ctx, 0) < 0 ? -1 : 0;
}

// The index kind isn't tested here, unlike in egi_get_mtd_ext. Whether a kind can update is left
// to the layers below: the Z-order driver, for one, answers an update with an error.
extern "C" int egi_upd_mtd(eciwks_t *wks, const char *name, const void *const *keys,
                           const void *data, int32_t len)
{
    egi_reset();
    if (check_write(wks, name, keys, true, data) != 0) return -1;
    return eci_widx_update_ext(wks, name, keys, data, len, 0) < 0 ? -1 : 0;
}

// Null data is let through to the delete call. In the Z-order driver, for example, a delete with a
// record id removes that pair, while one without takes a separate path by key alone.
extern "C" int egi_del_dat(eciwks_t *wks, const char *name, const void *const *keys,
                           const void *data)
{
    egi_reset();
    if (check_write(wks, name, keys, false, data) != 0) return -1;
    if (eci_widx_delete_ext(wks, name, keys, data, 0) >= 0) return 0;
    // The code of the failed delete is read before eci_error_set puts another in its place. A
    // missing key and a missing record id both become ECI_CUR_E_NOKEY, so callers have one code to
    // test; other failures keep the error already set.
    const int code = eci_error_last_code();
    if (code == ECI_BT_E_NOKEY || code == ECI_BT_E_NORID)
        eci_error_set(nullptr, 0, ECI_CUR_E_NOKEY, 1, "%s", nullptr, 0, "no such key or record.");
    return -1;
}

extern "C" int egi_del_ids(eciwks_t *wks, const char *name, const void *ids, int32_t count)
{
    egi_reset();
    if (wks == nullptr || name == nullptr || ids == nullptr)
        return egi_err(EGI_E_ARG, "workspace, name or ids missing.");
    return eci_widx_delete_ids(wks, name, ids, count) < 0 ? -1 : 0;
}

// Once the lock step has succeeded, all outcomes run down to the single unlock at the end, with rc
// staying -1 unless the value is read. An early return added in between would leave the lock held.
// A result of zero or more from the read is returned unchanged, not folded to 0.
extern "C" int egi_get_mtd_ext(eciwks_t *wks, const char *name, const void *key, void *buf,
                               int32_t size, int lockmode)
{
    egi_reset();
    if (wks == nullptr || name == nullptr) return egi_err(EGI_E_ARG, "workspace or name missing.");
    const int taken = egi_cursor_lock(wks, lockmode);
    if (taken < 0) return -1;
    const int32_t me = eci_tm_thread_self();
    int rc = -1;
    int level = 0;
    eciidx_t *idx = eci_widx_open_at(wks, me, name, &level);
    if (idx != nullptr) {
        // The kind must be settled before the level's state is cast to ecimt_t below, because
        // ix_level holds untyped state and the cast itself checks nothing.
        if (idx->ix_desc.id_kind != ECIIDX_KIND_MT) {
            egi_err(EGI_E_KIND, "not a multi-value index.");
        } else {
            /* The thread's own level when its transaction touched the
             * index, else the newest level below it. */
            while (level > 0 && idx->ix_level[level] == nullptr) level--;
            // If the thread is at level 2 and slots 2 and 1 are empty, the loop above ends at 0
            // and the value comes from the level 0 state.
            rc = eci_mt_idx_get_vdat(static_cast<ecimt_t *>(idx->ix_level[level]), key, buf, size);
            if (rc < 0) rc = -1;
        }
    }
    egi_cursor_unlock(wks, taken);
    return rc;
}

extern "C" int egi_get_mtd(eciwks_t *wks, const char *name, const void *key, void *buf,
                           int32_t size)
{
    return egi_get_mtd_ext(wks, name, key, buf, size, ECI_CUR_LOCK_STORAGE);
}

/* ---- Cursors -------------------------------------------------------------- */

namespace {

// The list must end with a null pointer, as nothing else bounds the loop: {a, b, nullptr} gives 2.
// A null list gives 0, the same as an empty one.
int count_keys(const void *const *keys)
{
    int n = 0;
    if (keys != nullptr)
        while (keys[n] != nullptr) n++;
    return n;
}

/* 180010 unless n keys suit op: none never; one not for 110 and 111; two
 * only for 108, 110, 111; three or more only for 108. */
int check_key_count(int op, int n)
{
    bool ok;
    // No keys fails for whatever operator, ECI_CUR_OP_ALL included. Searches that may run without
    // keys therefore use check_all or check_ktc, which don't come through here.
    if (n == 0)
        ok = false;
    else if (n == 1)
        ok = op != ECI_CUR_OP_BETWEEN && op != ECI_CUR_OP_BETWEEN_AS;
    else if (n == 2)
        ok = op == ECI_CUR_OP_IN || op == ECI_CUR_OP_BETWEEN || op == ECI_CUR_OP_BETWEEN_AS;
    else
        ok = op == ECI_CUR_OP_IN;
    return ok ? 0 : egi_err(EGI_E_KEYCOUNT, "wrong number of keys for the operator.");
}

bool string_key(const eciidx_t *idx)
{
    const int code = ECIDT_KIND(idx->ix_desc.id_keytype);
    return code == ECIDT_VARCHAR || code == ECIDT_TEXT;
}

/* What a search function checks once its index is open. */
typedef int (*search_check_t)(const eciidx_t *idx, int op, const void *const *keys);

// Tests run in the order kind, operator, key count, and the first that fails sets the error. The
// range ends at ECI_CUR_OP_BETWEEN (110), so 111 is refused here even with two keys, although
// check_key_count would accept that pair.
int check_btc(const eciidx_t *idx, int op, const void *const *keys)
{
    const int kind = idx->ix_desc.id_kind;
    if (kind != ECIIDX_KIND_BT && kind != ECIIDX_KIND_MT)
        return egi_err(EGI_E_KIND, "not a B-tree or multi-value index.");
    if (op < ECI_CUR_OP_EQ || op > ECI_CUR_OP_BETWEEN || (op == ECI_CUR_OP_MATCH && !string_key(idx)))
        return egi_err(EGI_E_OPERATOR, "operator not allowed here.");
    return check_key_count(op, count_keys(keys));
}

// Differs from check_btc only in also admitting memory window indexes. Operator 108 lies within
// the range tested here, but egi_pre_mtc_ext has already turned it away.
int check_mtc(const eciidx_t *idx, int op, const void *const *keys)
{
    const int kind = idx->ix_desc.id_kind;
    if (kind != ECIIDX_KIND_BT && kind != ECIIDX_KIND_MT && kind != ECIIDX_KIND_MW)
        return egi_err(EGI_E_KIND, "not a B-tree, multi-value or memory window index.");
    if (op < ECI_CUR_OP_EQ || op > ECI_CUR_OP_BETWEEN || (op == ECI_CUR_OP_MATCH && !string_key(idx)))
        return egi_err(EGI_E_OPERATOR, "operator not allowed here.");
    return check_key_count(op, count_keys(keys));
}

// Accepts an index of whatever kind; prepare calls its check unconditionally, so a search without
// conditions still has to supply one.
int check_all(const eciidx_t *, int, const void *const *) { return 0; }

// Operator and keys go unchecked because egi_pre_ftc_ext builds both itself: a match with exactly
// one key.
int check_ftc(const eciidx_t *idx, int, const void *const *)
{
    const int kind = idx->ix_desc.id_kind;
    if (kind != ECIIDX_KIND_FT && kind != ECIIDX_KIND_FT2)
        return egi_err(EGI_E_KIND, "not a full-text index.");
    return 0;
}

// The keys aren't counted, because a type-ahead state with no text yet searches with a null list,
// which check_key_count would reject.
int check_ktc(const eciidx_t *idx, int, const void *const *)
{
    if (idx->ix_desc.id_kind != ECIIDX_KIND_KT) return egi_err(EGI_E_KIND, "not a key tree index.");
    return 0;
}

int check_ztc(const eciidx_t *idx, int op, const void *const *keys)
{
    if (idx->ix_desc.id_kind != ECIIDX_KIND_ZT) return egi_err(EGI_E_KIND, "not a Z-order index.");
    return check_key_count(op, count_keys(keys));
}

/* The common part of the index cursors: the cursor lock, the index at the
 * thread's level, the kind's checks, the prepared cursor. The lock goes
 * again when anything fails. */
ecicur_t *prepare(eciwks_t *wks, const char *name, int op, const void *const *keys, int lockmode,
                  search_check_t check, const int16_t *opts = nullptr)
{
    // A negative result is a failure, 0 means that no lock was taken for this call, and a positive
    // one that it was. The value is kept because both the unlock on failure and the lock mode
    // recorded in the cursor depend on it.
    const int taken = egi_cursor_lock(wks, lockmode);
    if (taken < 0) return nullptr;
    const int32_t me = eci_tm_thread_self();
    ecicur_t *cur = nullptr;
    int level = 0;
    eciidx_t *idx = eci_widx_open_at(wks, me, name, &level);
    if (idx != nullptr && check(idx, op, keys) == 0) {
        /* The cursor names this thread as the lock's holder in any case, so
         * that it never takes a lock itself; it records lock mode 1 only
         * when the lock was taken for it and egi_cls_cur must give it back. */
        cur = eci_cur_prepare(idx, level, op, 0, keys, opts, me,
                              taken > 0 ? ECI_CUR_LOCK_STORAGE : ECI_CUR_LOCK_NONE);
    }
    // On success the lock stays held beyond this function, for as long as the cursor is open;
    // egi_cls_cur gives it back.
    if (cur == nullptr) egi_cursor_unlock(wks, taken);
    return cur;
}

}  // namespace

extern "C" ecicur_t *egi_pre_btc_ext(eciwks_t *wks, const char *name, int op,
                                     const void *const *keys, int lockmode)
{
    egi_reset();
    if (wks == nullptr || name == nullptr || op == 0) {
        egi_err(EGI_E_ARG, "workspace, name or operator missing.");
        return nullptr;
    }
    return prepare(wks, name, op, keys, lockmode, check_btc);
}

extern "C" ecicur_t *egi_pre_btc(eciwks_t *wks, const char *name, int op, const void *const *keys)
{
    return egi_pre_btc_ext(wks, name, op, keys, ECI_CUR_LOCK_STORAGE);
}

extern "C" ecicur_t *egi_pre_mtc_ext(eciwks_t *wks, const char *name, int op,
                                     const void *const *keys, int lockmode)
{
    egi_reset();
    if (wks == nullptr || name == nullptr) {
        egi_err(EGI_E_ARG, "workspace or name missing.");
        return nullptr;
    }
    // Refused before prepare runs, so no lock is taken and no index opened for it.
    if (op == ECI_CUR_OP_IN) {
        egi_err(EGI_E_OPERATOR, "operator 108 not allowed here.");
        return nullptr;
    }
    return prepare(wks, name, op, keys, lockmode, check_mtc);
}

extern "C" ecicur_t *egi_pre_mtc(eciwks_t *wks, const char *name, int op, const void *const *keys)
{
    return egi_pre_mtc_ext(wks, name, op, keys, ECI_CUR_LOCK_STORAGE);
}

extern "C" ecicur_t *egi_pre_all_ext(eciwks_t *wks, const char *name, int lockmode)
{
    egi_reset();
    if (wks == nullptr || name == nullptr) {
        egi_err(EGI_E_ARG, "workspace or name missing.");
        return nullptr;
    }
    return prepare(wks, name, ECI_CUR_OP_ALL, nullptr, lockmode, check_all);
}

extern "C" ecicur_t *egi_pre_all(eciwks_t *wks, const char *name)
{
    return egi_pre_all_ext(wks, name, ECI_CUR_LOCK_STORAGE);
}

extern "C" ecicur_t *egi_pre_ftc_ext(eciwks_t *wks, const char *name, const char *text,
                                     const int16_t *cols, int lockmode)
{
    egi_reset();
    if (wks == nullptr || name == nullptr || text == nullptr) {
        egi_err(EGI_E_ARG, "workspace, name or search text missing.");
        return nullptr;
    }
    // check_ftc ignores this list, but it is still closed with a null like the others, the form
    // count_keys relies on. The column choice travels separately, as the opts argument that the
    // other searches leave null.
    const void *keys[] = {text, nullptr};
    return prepare(wks, name, ECI_CUR_OP_MATCH, keys, lockmode, check_ftc, cols);
}

extern "C" ecicur_t *egi_pre_ftc(eciwks_t *wks, const char *name, const char *text,
                                 const int16_t *cols)
{
    return egi_pre_ftc_ext(wks, name, text, cols, ECI_CUR_LOCK_STORAGE);
}

extern "C" int egi_get_ftc_did(ecicur_t *cur, uint32_t *did, int32_t *count, const void **positions)
{
    egi_reset();
    // The order of these tests matters: cu_k.non is looked at only once cu_kind says that this
    // member applies, and each pointer is tested before the next is reached through it. An AND
    // cursor is refused, and so is one over the older full-text kind, although egi_pre_ftc accepts
    // both kinds.
    if (cur == nullptr || cur->cu_kind != ECI_CUR_NON || cur->cu_k.non.icur == nullptr ||
        cur->cu_k.non.icur->ic_idx == nullptr ||
        cur->cu_k.non.icur->ic_idx->ix_desc.id_kind != ECIIDX_KIND_FT2)
        return egi_err(EGI_E_ARG, "not a cursor over a full text 2 index.");
    return eci_ft2_cur_get_did(cur->cu_k.non.icur, did, count, positions) < 0 ? -1 : 0;
}

// Relies on egi_sch_ton having filled in ki_handle, ki_wks and ki_name. The handle is only tested
// for null; the index is opened again by name under this cursor's own lock, as egi_sch_ton gave
// its lock back before returning.
extern "C" ecicur_t *egi_pre_ktc_ext(eciktinc_t *st, int lockmode)
{
    egi_reset();
    if (st == nullptr || st->ki_handle == nullptr || st->ki_wks == nullptr) {
        egi_err(EGI_E_ARG, "type-ahead state, its index or workspace missing.");
        return nullptr;
    }
    /* The records the typed text matches: every record before anything is
     * typed. */
    const void *keys[] = {st->ki_text, nullptr};
    const bool none = st->ki_text[0] == '\0';
    return prepare(static_cast<eciwks_t *>(st->ki_wks), st->ki_name,
                   none ? ECI_CUR_OP_ALL : ECI_CUR_OP_MATCH, none ? nullptr : keys, lockmode, check_ktc);
}

extern "C" ecicur_t *egi_pre_ktc(eciktinc_t *st) { return egi_pre_ktc_ext(st, ECI_CUR_LOCK_STORAGE); }

// A null state is accepted only with mode 2. Both outputs are cleared before the arguments are
// checked, so after a failure the caller finds an empty string and a count of 0 rather than old
// values.
extern "C" eciktinc_t *egi_sch_ton(eciwks_t *wks, const char *name, eciktinc_t *st, int ch, int mode,
                                   char *next, int32_t size, int64_t *count)
{
    egi_reset();
    if (next != nullptr && size > 0) next[0] = '\0';
    if (count != nullptr) *count = 0;
    if (wks == nullptr || name == nullptr || (st == nullptr && mode != 2)) {
        egi_err(EGI_E_ARG, "workspace, name or type-ahead state missing.");
        return nullptr;
    }
    const int taken = egi_cursor_lock(wks, ECI_CUR_LOCK_STORAGE);
    if (taken < 0) return nullptr;
    int level = 0;
    eciidx_t *idx = eci_widx_open_at(wks, eci_tm_thread_self(), name, &level);
    eciktinc_t *out = nullptr;
    if (idx != nullptr && idx->ix_desc.id_kind != ECIIDX_KIND_KT) {
        egi_err(EGI_E_NOTKT, "not a key tree index.");
    } else if (idx != nullptr) {
        /* The thread's own level when its transaction touched the index,
         * else the newest level below it. */
        while (level > 0 && idx->ix_level[level] == nullptr) level--;
        eciktinc_t *s = eci_kt_inc_search(static_cast<struct ecikt *>(idx->ix_level[level]), st, mode, ch);
        if (s != nullptr) {
            s->ki_handle = idx;
            s->ki_wks = wks;
            snprintf(s->ki_name, sizeof s->ki_name, "%s", name);
            if (s->ki_status == 1) {
                // With a buffer, the count is what eci_kt_inc_next returns while filling it;
                // without one, the count already in the state serves. A negative count leaves out
                // null, and the call then fails.
                const int64_t n = next != nullptr && size > 0 ? eci_kt_inc_next(s, next, size) : s->ki_count;
                if (n >= 0) {
                    if (count != nullptr) *count = n;
                    out = s;
                }
            } else {
                eci_error_set(nullptr, 0, ECI_KT_E_NOMATCH, 1, "%s", nullptr, 0, "typed text matches nothing.");
            }
            // With no state passed in, s was made by this call and the caller will never see it,
            // so it is ended here. A state the caller passed in remains the caller's to end,
            // through egi_ton_end, even when the search fails.
            if (out == nullptr && st == nullptr) eci_kt_inc_end(s);
        }
    }
    egi_cursor_unlock(wks, taken);
    return out;
}

extern "C" void egi_ton_end(eciktinc_t *st) { eci_kt_inc_end(st); }

extern "C" ecicur_t *egi_pre_ztc_ext(eciwks_t *wks, const char *name, const void *first,
                                     const void *second, int lockmode)
{
    egi_reset();
    if (wks == nullptr || name == nullptr || first == nullptr) {
        egi_err(EGI_E_ARG, "workspace, name or first point missing.");
        return nullptr;
    }
    /* One point finds that point; two the rectangle between them, as
     * given. */
    const void *keys[] = {first, second, nullptr};
    // The Z-order filter keeps a point only if first <= it <= second on both axes, so first must
    // be the lower corner. From (10,10) to (20,20), the point (15,12) is kept; with the corners
    // exchanged, x would have to be at least 20 and at most 10, and nothing matches.
    const int op = second != nullptr ? ECI_CUR_OP_BETWEEN_AS : ECI_CUR_OP_EQ;
    return prepare(wks, name, op, keys, lockmode, check_ztc);
}

extern "C" ecicur_t *egi_pre_ztc(eciwks_t *wks, const char *name, const void *first,
                                 const void *second)
{
    return egi_pre_ztc_ext(wks, name, first, second, ECI_CUR_LOCK_STORAGE);
}

extern "C" ecicur_t *egi_pre_lst_ext(eciidx_t *list, int lockmode)
{
    egi_reset();
    if (list == nullptr) {
        egi_err(EGI_E_ARG, "list index missing.");
        return nullptr;
    }
    /* The cursor takes the storage lock itself (no lock thread given),
     * when this thread needs one. */
    eciwks_t *wks = static_cast<eciwks_t *>(list->ix_wks);
    // A list without a workspace skips this step and keeps the lock mode as given.
    if (wks != nullptr) {
        const int need = egi_cursor_lock_needed(wks, lockmode);
        if (need < 0) return nullptr;
        if (need == 0) lockmode = ECI_CUR_LOCK_NONE;
    }
    // The -1 stands for no lock thread. collect_locks passes over cursors whose cu_clock is
    // negative, so egi_cls_cur releases no lock on behalf of such a cursor.
    return eci_cur_prepare(list, 0, ECI_CUR_OP_ALL, 0, nullptr, nullptr, -1, lockmode);
}

extern "C" ecicur_t *egi_pre_lst(eciidx_t *list) { return egi_pre_lst_ext(list, ECI_CUR_LOCK_STORAGE); }

// One side may be null; only two missing cursors are refused here. The result owns its sides, and
// egi_cls_cur on it also gives back the locks taken for them.
extern "C" ecicur_t *egi_pre_and(ecicur_t *left, ecicur_t *right, int mode)
{
    egi_reset();
    if (left == nullptr && right == nullptr) {
        egi_err(EGI_E_ARG, "both cursors missing.");
        return nullptr;
    }
    return eci_cur_prepare_and(left, right, mode);
}

// Contains a return, so it fits only functions whose result can carry egi_err's value. The
// do/while makes it a single statement that takes a semicolon.
#define EGI_CUR_CHECK(cur)                                                  \
    do {                                                                    \
        egi_reset();                                                        \
        if ((cur) == nullptr) return egi_err(EGI_E_ARG, "cursor missing."); \
    } while (0)

extern "C" int egi_exe_cur(ecicur_t *cur)
{
    EGI_CUR_CHECK(cur);
    return eci_cur_execute(cur) < 0 ? -1 : 0;
}

extern "C" int egi_int_cur(ecicur_t *cur)
{
    EGI_CUR_CHECK(cur);
    return eci_cur_intr(cur) < 0 ? -1 : 0;
}

// The fetch result is returned unchanged, as is that of egi_sek_cur, whereas the neighbouring
// calls fold theirs to 0 or -1. Callers can thus see whatever the cursor layer distinguishes.
extern "C" int egi_mov_cur(ecicur_t *cur, int direction)
{
    EGI_CUR_CHECK(cur);
    return eci_cur_fetch(cur, direction);
}

extern "C" int egi_sek_cur(ecicur_t *cur, const void *key, int direction)
{
    EGI_CUR_CHECK(cur);
    return eci_cur_seek(cur, key, direction);
}

extern "C" int egi_get_key(ecicur_t *cur, void *buf, int32_t size)
{
    EGI_CUR_CHECK(cur);
    return eci_cur_get_key(cur, buf, size) < 0 ? -1 : 0;
}

extern "C" int egi_get_dat(ecicur_t *cur, const void **ref, int32_t *len)
{
    EGI_CUR_CHECK(cur);
    return eci_cur_get_did(cur, ref, len) < 0 ? -1 : 0;
}

// Count and failure share the return value: 0 is a valid count, and -1 means an error.
extern "C" int64_t egi_get_cnt(ecicur_t *cur)
{
    EGI_CUR_CHECK(cur);
    int64_t n = 0;
    return eci_cur_get_cnt(cur, &n) < 0 ? -1 : n;
}

namespace {

/* The storage locks egi_ functions took for cur and the cursors an AND
 * cursor owns: at most one per distinct (storage, thread). */
struct HeldLock {
    ecistm_t *stm;
    int32_t thread;
};

// Walks the tree of AND cursors, sides first, adding to one array through the shared counter n,
// which the caller must set to 0.
void collect_locks(const ecicur_t *cur, HeldLock *held, int *n, int max)
{
    if (cur == nullptr) return;
    if (cur->cu_kind == ECI_CUR_AND) {
        collect_locks(cur->cu_k.and_.left, held, n, max);
        collect_locks(cur->cu_k.and_.right, held, n, max);
    }
    // prepare records ECI_CUR_LOCK_STORAGE only when the lock was taken for that cursor. One
    // opened while no lock was needed carries ECI_CUR_LOCK_NONE and is skipped, or closing it
    // would release a lock that someone else still counts on.
    if (cur->cu_clock < 0 || cur->cu_lockmode != ECI_CUR_LOCK_STORAGE || cur->cu_stm == nullptr)
        return;
    // Two sides that both name storage S and thread 5 give one entry, so the lock is released
    // once.
    for (int i = 0; i < *n; i++)
        if (held[i].stm == cur->cu_stm && held[i].thread == cur->cu_clock) return;
    if (*n < max) held[(*n)++] = {cur->cu_stm, cur->cu_clock};
}

}  // namespace

extern "C" void egi_cls_cur(ecicur_t *cur)
{
    if (cur == nullptr) return;
    egi_reset();
    HeldLock held[8];
    int n = 0;
    // The locks have to be gathered before the close, since the cursors they are read from are
    // gone afterwards. The unlocking waits until after it, so that the close still runs under the
    // lock.
    collect_locks(cur, held, &n, 8);
    eci_cur_close(cur);
    // Each lock is released in the name of the thread recorded in the cursor, not of the thread
    // that happens to call.
    for (int i = 0; i < n; i++) eci_stm_unlock(held[i].stm, held[i].thread, ECI_STM_LOCK_SHARED);
}

/* ---- Record-id lists ------------------------------------------------------ */

extern "C" eciidx_t *egi_cre_lst(eciwks_t *wks, int width, int capacity, int grow, int sorted)
{
    egi_reset();
    return eci_widx_ls_create_user(wks, nullptr, width, capacity, grow, sorted);
}

extern "C" eciidx_t *egi_cre_arr(eciwks_t *wks, int width, void *array, int count)
{
    egi_reset();
    // egi_cre_lst passes a null array to this same create call to ask for a list without a
    // caller's array, so a null has to be stopped here to keep the two requests apart.
    if (array == nullptr) {
        egi_err(EGI_E_ARG, "array missing.");
        return nullptr;
    }
    // The caller's element count takes the place of the capacity, with -1 for grow and 0 for
    // sorted.
    return eci_widx_ls_create_user(wks, array, width, count, -1, 0);
}

extern "C" int egi_add_lst(eciidx_t *list, const void *id)
{
    egi_reset();
    return eci_ls_insert(list, id) < 0 ? -1 : 0;
}

extern "C" int egi_del_lst(eciidx_t *list, const void *id)
{
    egi_reset();
    return eci_ls_delete(list, id) < 0 ? -1 : 0;
}

// Only lists of kind ECI_LS_USER are dropped; null or an index of another kind is ignored without
// an error. egi_reset isn't called here, unlike in the other list functions.
extern "C" void egi_rel_lst(eciidx_t *list)
{
    if (list != nullptr && list->ix_desc.id_kind == ECI_LS_USER) eci_ls_drop(list);
}
