/*
 * page.cpp - the page layer: cache choice for the calling thread and one
 * cache call at a time under the storage manager's mutex.
 *
 * The transaction manager's owner (tm_tid) changes only on the owner's own
 * thread, so a thread that finds itself the owner under the mutex stays the
 * owner for the call; any other thread cannot become the owner in between
 * and read the transaction cache by mistake.
 */
#include "eci_page.h"

#include "eci_error.h"

namespace {

struct Route {
    ecicm_t *cm;
    const ecicmtrn_t *trn;
};

/* Called with stm_mutex held. */
Route route_of(ecistm_t *stm)
{
    ecitm_t *tm = stm->stm_tm;
    if (tm == nullptr || stm->stm_tcm == nullptr || eci_bm_dbtype(stm->stm_bm) == 1) return {stm->stm_dcm, nullptr};
    const int32_t owner = __atomic_load_n(&tm->tm_tid, __ATOMIC_ACQUIRE);
    if (owner != -1 && owner == eci_tm_thread_self())
        return {stm->stm_tcm, eci_tm_cache_trn(tm)};
    return {stm->stm_dcm, nullptr};
}

/* The transaction to pass for a page already handed out: the page's own
 * cache decides, so that a data-cache page pinned before a begin is never
 * written back as part of the transaction. Called with stm_mutex held. */
const ecicmtrn_t *trn_of_page(ecistm_t *stm, void *page)
{
    Route r = route_of(stm);
    if (r.trn == nullptr) return nullptr;
    return eci_cm_page_of(page)->pg_cache == stm->stm_tcm ? r.trn : nullptr;
}

bool check(const ecistm_t *stm, const void *out)
{
    if (stm != nullptr && stm->stm_bm != nullptr && stm->stm_dcm != nullptr &&
        stm->stm_mutex != nullptr && out != nullptr)
        return true;
    eci_error_set(nullptr, 0, ECI_PAGE_E_ARG, 0, "[PAGE] storage manager or page missing.", nullptr, 0);
    return false;
}

bool lock(ecistm_t *stm) { return eci_mutex_lock(stm->stm_mutex) == 0; }

void unlock(ecistm_t *stm) { eci_mutex_unlock(stm->stm_mutex); }

/* A failed cache call may have been a failed write-back; the storage
 * manager latches that into its failed state. */
template <typename T>
T done(ecistm_t *stm, T rc, T failure)
{
    if (rc == failure) eci_stm_failed(stm);
    return rc;
}

}  // namespace

extern "C" uint32_t eci_page_new(ecistm_t *stm, int32_t group, void **page)
{
    if (!check(stm, page) || !lock(stm)) return 0;
    Route r = route_of(stm);
    uint32_t bno = eci_cm_new(r.cm, group, page, r.trn);
    unlock(stm);
    return done<uint32_t>(stm, bno, 0);
}

extern "C" uint32_t eci_page_get(ecistm_t *stm, uint32_t bno, int32_t group, void **page)
{
    if (!check(stm, page) || !lock(stm)) return 0;
    Route r = route_of(stm);
    uint32_t got = eci_cm_get(r.cm, bno, group, page, r.trn);
    unlock(stm);
    return done<uint32_t>(stm, got, 0);
}

extern "C" int eci_page_release(ecistm_t *stm, void *page)
{
    if (!check(stm, page) || !lock(stm)) return -1;
    int rc = eci_cm_release(page);
    unlock(stm);
    return done(stm, rc, -1);
}

extern "C" int eci_page_release_memo(ecistm_t *stm, void *page, ecipagememo_t *memo)
{
    if (!check(stm, page) || memo == nullptr || !lock(stm)) return -1;
    const ecicmpage_t *pg = eci_cm_page_of(page);
    /* Taken before the release: once unpinned, the page may go to another
     * thread's lookup as soon as the mutex is let go. */
    *memo = ecipagememo_t{page, pg->pg_cache, eci_cm_buffer_epoch(), pg->pg_bno, pg->pg_stamp};
    int rc = eci_cm_release(page);
    if (rc != 0) memo->pm_data = nullptr;
    unlock(stm);
    return done(stm, rc, -1);
}

extern "C" int eci_page_read_memo(ecistm_t *stm, ecipagememo_t *memo, uint32_t bno,
                                  ecipage_read_fn fn, void *arg)
{
    if (memo == nullptr || memo->pm_data == nullptr || memo->pm_bno != bno || bno == 0 ||
        !check(stm, stm))
        return ECI_PAGE_STALE;
    if (!lock(stm)) return -1;
    int rc = ECI_PAGE_STALE;
    /* The cache and the epoch first: a buffer freed since may no longer be
     * memory of ours, and its header must not be read. The mutex keeps
     * every other thread's lookups, discards and commit copies off the
     * data cache meanwhile; the transaction cache changes only on its
     * owner's thread, which is this one when the route leads there. */
    Route r = route_of(stm);
    if (r.cm == memo->pm_cache && memo->pm_epoch == eci_cm_buffer_epoch()) {
        const ecicmpage_t *pg = eci_cm_page_of(memo->pm_data);
        if (pg->pg_stamp == memo->pm_stamp && pg->pg_bno == bno && pg->pg_cache == r.cm &&
            (pg->pg_flags & ECI_CM_F_BLOCK))
            rc = fn(memo->pm_data, arg);
    }
    if (rc == ECI_PAGE_STALE) memo->pm_data = nullptr;
    unlock(stm);
    return rc;
}

extern "C" int eci_page_write_release(ecistm_t *stm, void *page)
{
    if (!check(stm, page) || !lock(stm)) return -1;
    int rc = eci_cm_write_release(page, trn_of_page(stm, page));
    unlock(stm);
    return done(stm, rc, -1);
}

extern "C" int eci_page_delete(ecistm_t *stm, void *page)
{
    if (!check(stm, page) || !lock(stm)) return -1;
    int rc = eci_cm_delete(page, trn_of_page(stm, page));
    unlock(stm);
    return done(stm, rc, -1);
}

extern "C" int eci_page_drop(ecistm_t *stm, uint32_t bno)
{
    if (!check(stm, stm) || !lock(stm)) return -1;
    Route r = route_of(stm);
    int rc = eci_cm_drop(r.cm, bno, r.trn);
    unlock(stm);
    return done(stm, rc, -1);
}

extern "C" void *eci_page_find_pinned(ecistm_t *stm, uint32_t bno)
{
    if (stm == nullptr || stm->stm_dcm == nullptr || stm->stm_mutex == nullptr || bno == 0 || !lock(stm))
        return nullptr;
    // A page pinned in the data cache before a transaction began stays
    // there, so the data cache is searched when the thread's own has none.
    Route r = route_of(stm);
    void *data = eci_cm_search_cache(r.cm, bno);
    if ((data == nullptr || eci_cm_page_of(data)->pg_pin <= 0) && r.cm != stm->stm_dcm)
        data = eci_cm_search_cache(stm->stm_dcm, bno);
    if (data != nullptr && eci_cm_page_of(data)->pg_pin <= 0) data = nullptr;
    unlock(stm);
    return data;
}

extern "C" int eci_page_drop_range(ecistm_t *stm, int32_t group, uint32_t first, uint32_t last,
                                   uint32_t count)
{
    if (!check(stm, stm) || !lock(stm)) return -1;
    Route r = route_of(stm);
    int rc = eci_cm_drop_range(r.cm, group, first, last, count, r.trn);
    unlock(stm);
    return done(stm, rc, -1);
}
