/*
 * egi_wks.cpp - the workspace interface's engine, workspace, transaction,
 * lock and error functions.
 */
#include <string.h>

#include "eci_blk.h"
#include "eci_init.h"
#include "eci_wlog.h"
#include "egi_int.h"

/* ---- Engine --------------------------------------------------------------- */

extern "C" int egi_ini_api(const char *initstr) { return eci_init(initstr, 0) < 0 ? -1 : 0; }

// The order is fixed: the error state is prepared before the engine goes down, and eci_error_save
// runs only after eci_end has failed, when there is something to report.
extern "C" int egi_end_api(void)
{
    eci_error_save_clear_int();
    if (eci_end() == 0) return 0;
    eci_error_save();
    return -1;
}

/* ---- Workspaces ----------------------------------------------------------- */

extern "C" int egi_cre_wks(const char *pstr)
{
    // Clears errors of earlier calls unless ECIENV_ERROR_CLEAR_SELF is nonzero; then they stay
    // until the caller uses egi_clr_err.
    egi_reset();
    if (egi_empty(pstr)) return egi_err(EGI_E_EMPTY, "workspace parameter string is empty.");
    return eci_wks_create(pstr) < 0 ? -1 : 0;
}

extern "C" int egi_del_wks(const char *pstr)
{
    egi_reset();
    if (egi_empty(pstr)) return egi_err(EGI_E_EMPTY, "workspace parameter string is empty.");
    return eci_wks_delete(pstr) < 0 ? -1 : 0;
}

// Gives null on failure, with the cause in the error store. A workspace opened here is given back
// with egi_cls_wks.
extern "C" eciwks_t *egi_opn_wks(const char *pstr)
{
    egi_reset();
    if (egi_empty(pstr)) {
        // The -1 of egi_err is dropped, since this function reports failure through a null
        // pointer.
        egi_err(EGI_E_EMPTY, "workspace parameter string is empty.");
        return nullptr;
    }
    return eci_wks_open(pstr);
}

extern "C" eciwks_t *egi_opn_wks_int(const char *pstr, const ecirepdef_t *def)
{
    egi_reset();
    if (egi_empty(pstr)) {
        egi_err(EGI_E_EMPTY, "workspace parameter string is empty.");
        return nullptr;
    }
    // Has to come before the open, which receives the definition. With a null def nothing is
    // installed.
    if (def != nullptr) eci_wlog_install();
    return eci_wks_open_int(pstr, def);
}

extern "C" int egi_syc_rep(eciwks_t *wks, int type)
{
    if (wks == nullptr || type < 0 || type > 2) return egi_err(EGI_E_ARG, "argument is missing.");
    // The result is passed on unchanged, so callers may see values other than 0 and -1.
    return eci_wlog_sync(wks, type);
}

extern "C" int egi_cls_wks(eciwks_t *wks)
{
    if (wks == nullptr) return egi_err(EGI_E_NOWKS, "workspace is missing.");
    return eci_wks_close(wks) < 0 ? -1 : 0;
}

extern "C" int egi_chk_wks(const char *pstr)
{
    if (egi_empty(pstr)) return egi_err(EGI_E_ARG, "workspace parameter string is empty.");
    // Only an answer of 1 counts as success; 0 and negative answers both become -1.
    return eci_bm_chk_file(pstr) == 1 ? 0 : -1;
}

extern "C" int egi_ref_mem(eciwks_t *wks)
{
    if (wks == nullptr) return egi_err(EGI_E_ARG, "workspace is missing.");
    return eci_widx_reset(wks) < 0 ? -1 : 0;
}

extern "C" int egi_syc_wal(eciwks_t *wks)
{
    if (wks == nullptr) return egi_err(EGI_E_ARG, "workspace is missing.");
    // Works on the storage manager below the workspace, so wks must be open.
    return eci_stm_wal_sync(wks->wk_stm) < 0 ? -1 : 0;
}

extern "C" int egi_get_tca_ura(eciwks_t *wks, int kind) { return eci_wks_get_tc_urate(wks, kind); }

// Prints sections 0 to 4. A section that fails does not stop the later ones, but the result is
// then -1.
extern "C" int egi_dbg_wks(eciwks_t *wks)
{
    int rc = 0;
    for (int section = 0; section <= 4; section++)
        if (eci_wks_debug_print(wks, section) < 0) rc = -1;
    return rc;
}

extern "C" int egi_dbg_wks_ext(eciwks_t *wks, int section, char *buf, int size)
{
    // A missing workspace gives 0 here, not -1, and records no error.
    if (wks == nullptr) return 0;
    return eci_wks_debug(wks, section, buf, size);
}

extern "C" void egi_get_mst(ecimemstat_t *stat)
{
    if (stat != nullptr) eci_g_memdrv.mem_stat(stat);
}

extern "C" int egi_get_ver(const char *pstr, int32_t *major, int32_t *minor, int32_t *release)
{
    egi_reset();
    return eci_winf_get_vers(pstr, major, minor, release) < 0 ? -1 : 0;
}

// Fills a packed layout: bytes 0 to 5 hold the first six numbers, bytes 6 and 7 are left
// untouched, and bytes 8 to 11 hold the seventh in the machine's byte order. The caller's buffer
// must have at least 12 bytes.
extern "C" int egi_get_lbv(void *buf)
{
    egi_reset();
    if (buf == nullptr) return egi_err(EGI_E_ARG, "version buffer is missing.");
    int32_t v[7];
    if (eci_winf_get_lib_vers(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) < 0) return -1;
    uint8_t *b = static_cast<uint8_t *>(buf);
    // Each number keeps only its low 8 bits, so 300 would be stored as 44.
    for (int i = 0; i < 6; i++) b[i] = (uint8_t)v[i];
    memcpy(b + 8, &v[6], 4);
    return 0;
}

extern "C" int egi_get_wis(eciwks_t *wks, const char *key, char *buf, int size)
{
    egi_reset();
    if (wks == nullptr || key == nullptr || buf == nullptr || size <= 0)
        return egi_err(EGI_E_NOWKS, "workspace, key or buffer is missing.");
    return eci_winf_get_par_str(wks, key, buf, size) < 0 ? -1 : 0;
}

extern "C" int egi_get_wii(eciwks_t *wks, const char *key, int32_t *out)
{
    egi_reset();
    if (wks == nullptr || key == nullptr || out == nullptr)
        return egi_err(EGI_E_NOWKS, "workspace, key or result is missing.");
    return eci_winf_get_par_i32(wks, key, out) < 0 ? -1 : 0;
}

// The same lookup as egi_get_wii with a 64-bit result, for values that can exceed 32 bits.
extern "C" int egi_get_wii_64b(eciwks_t *wks, const char *key, int64_t *out)
{
    egi_reset();
    if (wks == nullptr || key == nullptr || out == nullptr)
        return egi_err(EGI_E_NOWKS, "workspace, key or result is missing.");
    return eci_winf_get_par_i64(wks, key, out) < 0 ? -1 : 0;
}

/* ---- Transactions --------------------------------------------------------- */

extern "C" int egi_bgn_trn(eciwks_t *wks)
{
    egi_reset();
    if (wks == nullptr) return egi_err(EGI_E_NOWKS, "workspace is missing.");
    // The transaction is begun under the calling thread's id. Commit and rollback pass the id of
    // their own caller, so all three belong on the same thread.
    return eci_wtrn_begin(wks, eci_tm_thread_self(), 0) < 0 ? -1 : 0;
}

extern "C" int egi_cmt_trn(eciwks_t *wks)
{
    egi_reset();
    if (wks == nullptr) return egi_err(EGI_E_NOWKS, "workspace is missing.");
    return eci_wtrn_commit(wks, eci_tm_thread_self(), 0) < 0 ? -1 : 0;
}

extern "C" int egi_rlb_trn(eciwks_t *wks)
{
    egi_reset();
    if (wks == nullptr) return egi_err(EGI_E_NOWKS, "workspace is missing.");
    return eci_wtrn_rollback(wks, eci_tm_thread_self(), 0) < 0 ? -1 : 0;
}

/* ---- Locks ---------------------------------------------------------------- */

/* Lock kinds 0 and 1 are the storage modes of the same number; kind 2 is
 * the whole-database lock. */
static int storage_mode(int kind) { return kind == EGI_LCK_DATABASE ? ECI_STM_LOCK_DATABASE : kind; }

extern "C" int egi_set_lck(eciwks_t *wks, int kind, int reset, int *changed)
{
    if (wks == nullptr || kind < 0 || kind > EGI_LCK_DATABASE)
        return egi_err(EGI_E_ARG, "workspace missing or lock kind outside 0 to 2.");
    // The answer has three outcomes: negative is an error already recorded below, positive means
    // another holder is in the way, and 0 means the lock is held. Only the busy case needs an
    // error recorded here. changed may be null, as in egi_cursor_lock.
    const int r = eci_wks_lock(wks, eci_tm_thread_self(), storage_mode(kind), reset, changed);
    if (r < 0) return -1;
    if (r > 0) return egi_err(EGI_E_BUSY, "lock busy.");
    return 0;
}

extern "C" int egi_clr_lck(eciwks_t *wks, int kind)
{
    if (wks == nullptr || kind < 0 || kind > EGI_LCK_DATABASE)
        return egi_err(EGI_E_ARG, "workspace missing or lock kind outside 0 to 2.");
    // Uses the same mapping as egi_set_lck, so a lock is released with the kind it was taken with.
    return eci_wks_unlock(wks, eci_tm_thread_self(), storage_mode(kind)) < 0 ? -1 : 0;
}

extern "C" int egi_chk_lck(eciwks_t *wks, int type, int *answer)
{
    if (wks == nullptr || answer == nullptr || type < EGI_CHK_RESERVED_OWN ||
        type > EGI_CHK_DBLOCK_OWN)
        return egi_err(EGI_E_ARG, "workspace or answer missing, or check type not 10, 11, 12.");
    // Check types 10, 11 and 12 become the storage questions 0, 1 and 2. The answer is written
    // only when the question succeeds.
    const int r = eci_stm_is_lock(wks->wk_stm, eci_tm_thread_self(), type - EGI_CHK_RESERVED_OWN);
    if (r < 0) return -1;
    *answer = r;
    return 0;
}

int egi_cursor_lock_needed(eciwks_t *wks, int lockmode)
{
    // Settled without asking the storage manager, so these cases cannot fail.
    if (lockmode != ECI_CUR_LOCK_STORAGE || eci_wks_is_temp(wks)) return 0;
    /* A thread holding the reserved lock (its own transaction) or the
     * whole-database lock already keeps every other commit out; a shared
     * lock on top could not be given back before its transaction ends. */
    const int32_t me = eci_tm_thread_self();
    const int res = eci_stm_is_lock(wks->wk_stm, me, ECI_STM_ASK_RESERVED_OWN);
    // The second question is asked only when the first answered 0. If res is 1 or -1, db stays 0
    // and res alone decides: 1 gives 0 (no lock needed), -1 gives -1.
    const int db = res == 0 ? eci_stm_is_lock(wks->wk_stm, me, ECI_STM_ASK_DBLOCK_OWN) : 0;
    if (res < 0 || db < 0) return -1;
    return res == 0 && db == 0 ? 1 : 0;
}

// The caller must keep the result and pass it to egi_cursor_unlock. Only 1 means a shared lock was
// taken; 0 means the cursor may run without one.
int egi_cursor_lock(eciwks_t *wks, int lockmode)
{
    const int need = egi_cursor_lock_needed(wks, lockmode);
    if (need <= 0) return need;
    const int r = eci_wks_lock(wks, eci_tm_thread_self(), ECI_WKS_LOCK_SHARED, 1, nullptr);
    if (r < 0) return -1;
    if (r > 0) return egi_err(EGI_E_BUSY, "storage lock busy.");
    return 1;
}

void egi_cursor_unlock(eciwks_t *wks, int taken)
{
    // Does nothing for 0 or -1, so the result of egi_cursor_lock can be passed in unconditionally.
    // This keeps a cursor from releasing a lock it did not take.
    if (taken > 0) eci_wks_unlock(wks, eci_tm_thread_self(), ECI_WKS_LOCK_SHARED);
}

/* ---- Errors --------------------------------------------------------------- */

extern "C" int egi_get_err(void) { return eci_error_code(); }

// Writes the recorded errors into buf under the heading given here. The result is 0 in every case
// and says nothing about whether an error was recorded.
extern "C" int egi_get_err_inf(char *buf, int size)
{
    eci_error_get_stack_message("[EGI error information]", buf, size);
    return 0;
}

// Clears unconditionally, whereas egi_reset first looks at ECIENV_ERROR_CLEAR_SELF.
extern "C" void egi_clr_err(void) { eci_error_clear_all(); }
