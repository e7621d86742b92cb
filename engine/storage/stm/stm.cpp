/*
 * stm.cpp - the storage manager's life cycle: creating a database's files,
 * a temporary storage, opening with warm restart, closing; and the failed
 * state that a write or flush failure leaves behind.
 *
 * Members are built in the order of the record and freed in the order
 * close gives: data cache, transaction cache, lock manager, transaction
 * manager, block manager (which closes the WAL map and the files, and with
 * the data file every byte-range lock of this process), mutex.
 */
#include <string.h>

#include "eci_init.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "stm_int.h"

namespace {

/* Frees what is built; never fails. */
void stm_free(ecistm_t *stm)
{
    if (stm == nullptr) return;
    eci_cm_destroy(stm->stm_dcm);
    eci_cm_destroy(stm->stm_tcm);
    eci_lm_destroy(stm->stm_lm);
    eci_tm_destroy(stm->stm_tm);
    eci_bm_close(stm->stm_bm);
    eci_mutex_dispose(stm->stm_mutex);
    eci_g_memdrv.mem_free(stm);
}

/* A fresh record with its mutex, or null after recording the error. */
ecistm_t *stm_alloc(const eciwkspar_t *par)
{
    if (!eci_is_init()) {
        STM_ERR(ECI_STM_E_NOINIT, "[STM] engine not initialised.");
        return nullptr;
    }
    if (par == nullptr) {
        STM_ERR(ECI_STM_E_ARG, "[STM] parameters missing.");
        return nullptr;
    }
    ecistm_t *stm = (ecistm_t *)eci_g_memdrv.mem_malloc(sizeof *stm);
    if (stm == nullptr) {
        STM_ERR(ECI_STM_E_MEMORY, "Failed to allocate memory.(%d)", (int)sizeof *stm);
        return nullptr;
    }
    memset(stm, 0, sizeof *stm);
    stm->stm_mutex = eci_mutex_create();
    if (stm->stm_mutex == nullptr) {
        STM_ERR(ECI_STM_E_MUTEX, "[STM] storage mutex not created.");
        stm_free(stm);
        return nullptr;
    }
    return stm;
}

/* The data cache, and the transaction cache when the storage has
 * transactions; -1 with 25003. */
int make_caches(ecistm_t *stm, eciwkspar_t *par, bool with_trn)
{
    stm->stm_dcm = eci_cm_create(stm->stm_bm, ECI_BM_AREA_DAT, par);
    if (stm->stm_dcm != nullptr && with_trn) stm->stm_tcm = eci_cm_create(stm->stm_bm, ECI_BM_AREA_TRN, par);
    if (stm->stm_dcm == nullptr || (with_trn && stm->stm_tcm == nullptr))
        return STM_ERR(ECI_STM_E_CACHE, "[STM] cache not created.");
    /* A commit then hands its pages to the data cache without a copy. */
    if (with_trn && eci_cm_share_buffers(stm->stm_tcm, stm->stm_dcm) != 0)
        return STM_ERR(ECI_STM_E_CACHE, "[STM] cache not created.");
    return 0;
}

/* The transaction manager over both caches; it may take the exclusive lock
 * at begin to apply a commit another process left in the journal. */
int make_tm(ecistm_t *stm, eciwkspar_t *par)
{
    ecicm_t *caches[2];
    caches[ECI_TM_CACHE_DAT] = stm->stm_dcm;
    caches[ECI_TM_CACHE_TRN] = stm->stm_tcm;
    stm->stm_tm = eci_tm_create(stm->stm_bm, caches, par);
    if (stm->stm_tm == nullptr) return STM_ERR(ECI_STM_E_MANAGER, "[STM] transaction manager not created.");
    eci_tm_set_lock(stm->stm_tm, stm->stm_lm);
    return 0;
}

/* Takes block 1 for the byte-range locks: allocated, cleared and written
 * back through the data cache with the header, so that the first page
 * anyone else gets is block 2. */
int take_lock_block(ecistm_t *stm)
{
    void *page = nullptr;
    uint32_t bno = eci_cm_new(stm->stm_dcm, 0, &page, nullptr);
    if (bno == 0) return STM_ERR(ECI_STM_E_FIRST_NEW, "[STM] first block not allocated.");
    if (bno != 1) {
        eci_cm_release(page);
        return STM_ERR(ECI_STM_E_FIRST_NEW, "[STM] first block not allocated.(block %u)", (unsigned)bno);
    }
    if (eci_cm_clear(page) != 0) {
        eci_cm_release(page);
        return STM_ERR(ECI_STM_E_FIRST_CLR, "[STM] first block not cleared.");
    }
    if (eci_cm_write_release(page, nullptr) != 0)
        return STM_ERR(ECI_STM_E_FIRST_WR, "[STM] first block not written.");
    /* The header on disk must count block 1 at once: the first transaction
     * re-reads its counters from there and would otherwise hand block 1 out
     * again as a page. */
    ecibm_t *bm = stm->stm_bm;
    if (eci_cm_write_cache(stm->stm_dcm, nullptr) != 0 || eci_bm_write_header(bm, ECI_BM_AREA_DAT) != 0 ||
        eci_bm_sync(bm, ECI_BM_AREA_DAT) != 0)
        return STM_ERR(ECI_STM_E_FIRST_WR, "[STM] first block not written.");
    return 0;
}

/* How a storage comes to be: which block manager call makes its files, and
 * which members it gets. */
enum class Make { kCreate, kTemp, kOpen };

/* Builds the members in the order of the record; -1 with the error
 * recorded, the members built so far left for stm_free. A temporary
 * storage has its data cache only. Opening reports a failed block or lock
 * manager with codes of its own. New files get block 1 taken for the locks
 * before the transaction manager exists. */
int build(ecistm_t *stm, eciwkspar_t *par, Make how)
{
    const bool open = how == Make::kOpen;
    if (open)
        stm->stm_bm = eci_bm_open(par);
    else
        stm->stm_bm = eci_bm_create(par, how == Make::kTemp ? ECI_BM_DBTYPE_TEMP : ECI_BM_DBTYPE_REGULAR);
    if (stm->stm_bm == nullptr) {
        if (open) return STM_ERR(ECI_STM_E_OPEN, "[STM] block manager not opened.");
        return STM_ERR(ECI_STM_E_BM, "[STM] block manager not created.");
    }
    if (make_caches(stm, par, how != Make::kTemp) != 0) return -1;
    if (how == Make::kTemp) return 0;
    stm->stm_lm = eci_lm_create(stm->stm_bm);
    if (stm->stm_lm == nullptr)
        return STM_ERR(open ? ECI_STM_E_LM_OPEN : ECI_STM_E_MANAGER, "[STM] lock manager not created.");
    if (!open && take_lock_block(stm) != 0) return -1;
    return make_tm(stm, par);
}

/* A storage with every member of its kind, or null with the error
 * recorded and nothing left behind. */
ecistm_t *stm_make(eciwkspar_t *par, Make how)
{
    ecistm_t *stm = stm_alloc(par);
    if (stm == nullptr) return nullptr;
    if (build(stm, par, how) != 0) {
        stm_free(stm);
        return nullptr;
    }
    stm->stm_par = par;
    return stm;
}

}  // namespace

/* ---- Shared with the other modules ------------------------------------ */

namespace {

const char *lock_name(int level)
{
    static const char *const names[] = {"no lock", "the shared lock", "the reserved lock",
                                        "a pending lock", "the exclusive lock"};
    return level >= LKT_NUL && level <= LKT_EXC ? names[level] : "an unknown lock";
}

}  // namespace

int stm_check_any(const ecistm_t *stm)
{
    if (stm != nullptr && stm->stm_bm != nullptr && stm->stm_dcm != nullptr && stm->stm_mutex != nullptr)
        return 1;
    STM_ERR(ECI_STM_E_ARG, "[STM] storage manager missing.");
    return 0;
}

int stm_check_regular(const ecistm_t *stm)
{
    if (!stm_check_any(stm)) return 0;
    if (stm->stm_tcm != nullptr && stm->stm_tm != nullptr && stm->stm_lm != nullptr) return 1;
    STM_ERR(ECI_STM_E_ARG, "[STM] not available for this storage.");
    return 0;
}

int stm_latch_failed(ecistm_t *stm)
{
    if (__atomic_load_n(&stm->stm_failed, __ATOMIC_ACQUIRE) != 0) return 1;
    int32_t cause = 0;
    if (stm->stm_bm != nullptr) {
        for (int a = 0; a < ECI_BM_AREA_COUNT && cause == 0; a++)
            cause = __atomic_load_n(&stm->stm_bm->bm_failed[a], __ATOMIC_ACQUIRE);
    }
    if (cause == 0 && stm->stm_tm != nullptr)
        cause = __atomic_load_n(&stm->stm_tm->tm_failed, __ATOMIC_ACQUIRE);
    if (cause == 0) return 0;
    int32_t none = 0;
    if (__atomic_compare_exchange_n(&stm->stm_failed, &none, (int32_t)ECI_STM_E_FAILED, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        eci_log_print(ECI_LOG_ERROR, 0, nullptr, 0,
                      "[STM] storage failed after a write or flush failure; close and open it again.(%d)",
                      (int)cause);
    return 1;
}

int stm_refuse_failed(ecistm_t *stm)
{
    if (!stm_latch_failed(stm)) return 0;
    STM_ERR(ECI_STM_E_FAILED, "[STM] storage failed, close and open it again to recover.");
    return 1;
}

int stm_refuse_order(ecistm_t *stm, int32_t me, int level, int code, const char *what)
{
    if (stm->stm_lm == nullptr) return 0;
    int have = eci_lm_thread_level(stm->stm_lm, me);
    if (have < 0) return 1;
    if (have >= level) return 0;
    STM_ERR(code, "[STM] %s: the thread holds %s, the call needs %s.(%d)", what, lock_name(have),
            lock_name(level), (int)me);
    return 1;
}

extern "C" int eci_stm_failed(ecistm_t *stm)
{
    if (stm == nullptr) return 0;
    return stm_latch_failed(stm) ? ECI_STM_E_FAILED : 0;
}

/* ---- Life cycle ------------------------------------------------------- */

extern "C" ecistm_t *eci_stm_create(eciwkspar_t *par) { return stm_make(par, Make::kCreate); }

extern "C" ecistm_t *eci_stm_tmp_create(eciwkspar_t *par) { return stm_make(par, Make::kTemp); }

extern "C" ecistm_t *eci_stm_open(eciwkspar_t *par)
{
    ecistm_t *stm = stm_make(par, Make::kOpen);
    if (stm == nullptr) return nullptr;
    /* A memory database lives in this process alone and has no journal to
     * recover from. Another user of the database (busy lock) means its
     * files are in use and must be left as they are. */
    if (stm->stm_bm->bm_image[ECI_BMH_STYPE] != ECI_PAR_STYPE_MEMORY &&
        eci_tm_open_restart(stm->stm_tm, stm->stm_lm, eci_tm_thread_self()) != 0) {
        stm_free(stm);
        return nullptr;
    }
    return stm;
}

extern "C" int eci_stm_close(ecistm_t *stm)
{
    if (stm == nullptr) return STM_ERR(ECI_STM_E_ARG, "[STM] storage manager missing.");
    int rc = 0;
    if (stm->stm_keep_free != nullptr) stm->stm_keep_free(stm->stm_keep);
    stm->stm_keep = nullptr;
    if (stm->stm_tm != nullptr && eci_tm_cleanup(stm->stm_tm) != 0) rc = -1;
    eci_cm_destroy(stm->stm_dcm);
    eci_cm_destroy(stm->stm_tcm);
    eci_lm_destroy(stm->stm_lm);
    eci_tm_destroy(stm->stm_tm);
    stm->stm_dcm = stm->stm_tcm = nullptr;
    stm->stm_lm = nullptr;
    stm->stm_tm = nullptr;
    if (eci_bm_close(stm->stm_bm) != 0) rc = -1;
    stm->stm_bm = nullptr;
    stm_free(stm);
    return rc;
}
