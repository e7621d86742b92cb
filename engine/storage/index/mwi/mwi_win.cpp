/*
 * mwi_win.cpp - the memory window: open and close, activation, batch
 * appends into the ring with the oldest page recycled in place, and the
 * write-page hand-over to the change log.
 *
 * Ring states (all under the window's mutex):
 *
 *   empty (used 0) --append [switch_page]--> filling ring page 0
 *   filling page p --append, no room [switch_page]--> filling p + 1, p waits
 *   ring full --append, no room [switch_page]--> oldest page cleared and
 *                                                 reused as the newest
 *   any --eci_mw_reset_wpage--> a fresh page if the current one holds
 *                                entries; nothing waits
 *   inactive --eci_mw_set_act(1) [clear]--> empty (without storage option)
 */
#include <atomic>

#include "eci_ctime.h"
#include "eci_mch.h"
#include "eci_mem.h"
#include "mwi_int.h"

namespace {

/* The automatic sequence of every window of the process. */
std::atomic<uint64_t> g_mw_seq{0};

void put16(uint8_t *p, int off, int32_t v)
{
    const uint16_t x = (uint16_t)v;
    memcpy(p + off, &x, 2);
}

void write_header(ecimw_t *mw)
{
    uint8_t *h = mw->mw_buf;
    memset(h, 0, 28);
    memcpy(h, "MDC", 4);
    put16(h, 4, mw->mw_used);
    put16(h, 6, mw->mw_oldest);
    put16(h, 8, mw->mw_newest);
    put16(h, 10, mw->mw_woff);
    put16(h, 12, mw->mw_hand);
    h[18] = (uint8_t)(mw->mw_waiting != 0);
    const uint32_t w = (uint32_t)mw->mw_waitcnt, t = (uint32_t)mw->mw_total;
    memcpy(h + 20, &w, 4);
    memcpy(h + 24, &t, 4);
}

void clear(ecimw_t *mw)
{
    mw->mw_used = mw->mw_oldest = mw->mw_newest = mw->mw_hand = 0;
    mw->mw_woff = ECI_MW_PAGE_HDR;
    mw->mw_waitcnt = mw->mw_waiting = 0;
    mw->mw_total = 0;
    mw->mw_haslast = 0;
    mw->mw_cont = 0;
    mw->mw_hgen++;
    write_header(mw);
}

void start_page(ecimw_t *mw, int32_t ring)
{
    memset(mwi_page(mw, ring), 0, (size_t)mw->mw_set.ms_pgsize);
    mw->mw_pord[ring] = mw->mw_nextord;
}

/* Makes a fresh newest page: the next free one, or the oldest when the
 * ring is full. */
void switch_page(ecimw_t *mw)
{
    mw->mw_woff = ECI_MW_PAGE_HDR;
    if (mw->mw_used == 0) {
        mw->mw_used = 1;
        mw->mw_oldest = mw->mw_newest = mw->mw_hand = 0;
        start_page(mw, 0);
        return;
    }
    const int32_t prev = mw->mw_newest;
    if (mw->mw_used < mw->mw_ring) {
        mw->mw_newest = (mw->mw_newest + 1) % mw->mw_ring;
        mw->mw_used++;
    } else {
        mw->mw_total -= mwi_count(mw, mw->mw_oldest);
        mw->mw_newest = mw->mw_oldest;
        mw->mw_oldest = (mw->mw_oldest + 1) % mw->mw_ring;
    }
    start_page(mw, mw->mw_newest);
    if (mw->mw_newest != prev) mw->mw_waitcnt++;
}

/* Appends one entry; a refused entry leaves the window as it was. */
int append(ecimw_t *mw, const ecimwent_t *e)
{
    const ecimwset_t &s = mw->mw_set;
    if (!mw->mw_active) return mwi_err(ECI_MW_E_INACTIVE, "window inactive.");
    if (e->me_len > ECI_MW_VALUE_MAX) return mwi_err(ECI_MW_E_VALLEN, "value over 256 bytes.");
    if (e->me_len < 0 || e->me_key == nullptr || (e->me_len > 0 && e->me_val == nullptr) ||
        (s.ms_mode == 4 && e->me_len != s.ms_vlen))
        return mwi_err(ECI_MW_E_ARG, "entry without key or value of the window's length.");
    if (mw->mw_haslast) {
        int c;
        if (eci_mw_cmp_key(mw, e->me_key, mw->mw_lastkey, &c) != 0) return -1;
        if (c == 0) return mwi_err(ECI_MW_E_EQUAL, "key equal to the last one.");
        if (c < 0) return mwi_err(ECI_MW_E_SMALLER, "key smaller than the last one.");
    } else if (mw->mw_total > 0) {
        return mwi_err(ECI_MW_E_NOLAST, "no last entry known.");
    }
    const int32_t size = mwi_esize(mw, e->me_len);
    /* A full entry table closes the page as a full page does, so that
     * small entries on large pages never stop the window. */
    if (mw->mw_used == 0 || s.ms_pgsize - mw->mw_woff - ECI_MW_PAGE_HDR < size ||
        (s.ms_mode == 5 && mwi_count(mw, mw->mw_newest) >= ECI_MW_PAGE_ENTRIES))
        switch_page(mw);
    uint8_t *p = mwi_page(mw, mw->mw_newest) + mw->mw_woff;
    if (s.ms_mode == 5) {
        put16(p, 0, size);
        memcpy(p + 2, e->me_key, (size_t)s.ms_ksize);
        if (e->me_len > 0) memcpy(p + 2 + s.ms_ksize, e->me_val, (size_t)e->me_len);
    } else {
        memcpy(p, e->me_val, (size_t)e->me_len);
        memcpy(p + e->me_len, e->me_key, (size_t)s.ms_ksize);
    }
    mwi_set_count(mw, mw->mw_newest, mwi_count(mw, mw->mw_newest) + 1);
    mw->mw_total++;
    mw->mw_nextord++;
    mw->mw_woff += size;
    memcpy(mw->mw_lastkey, e->me_key, (size_t)s.ms_ksize);
    mw->mw_haslast = 1;
    mw->mw_waiting = 1;
    write_header(mw);
    return 0;
}

/* The sequence or time part of automatic keys. */
uint64_t auto_value(const ecimw_t *mw)
{
    if (mw->mw_set.ms_kflags & ECI_MW_KF_SEQ) return g_mw_seq.fetch_add(1) + 1;
    return (uint64_t)eci_time_epoch();
}

struct sort_ctx {
    const ecimw_t *mw;
    int failed;
};

int cmp_entries(const void *a, const void *b, void *user)
{
    sort_ctx *sc = static_cast<sort_ctx *>(user);
    int c = 0;
    if (eci_mw_cmp_key(sc->mw, static_cast<const ecimwent_t *>(a)->me_key,
                       static_cast<const ecimwent_t *>(b)->me_key, &c) != 0)
        sc->failed = 1;
    return c;
}

/* Sorts a batch given out of key order; 47009 when two keys are equal. */
int order_batch(ecimw_t *mw, ecimwent_t *ents, int32_t count)
{
    sort_ctx sc = {mw, 0};
    int sorted = 1;
    for (int32_t i = 0; i + 1 < count && sorted; i++)
        if (cmp_entries(&ents[i], &ents[i + 1], &sc) > 0) sorted = 0;
    if (!sorted) eci_c_qsort(ents, (size_t)count, sizeof *ents, cmp_entries, &sc);
    for (int32_t i = 0; i + 1 < count && !sc.failed; i++)
        if (cmp_entries(&ents[i], &ents[i + 1], &sc) == 0 && !sc.failed)
            return mwi_err(ECI_MW_E_BATCHDUP, "equal keys in a batch.");
    return sc.failed ? mwi_err(ECI_MW_E_CMP, "key comparison failed.") : 0;
}

}  // namespace

extern "C" ecimw_t *eci_mw_open(const ecimwset_t *set)
{
    if (set == nullptr || set->ms_pages < 2 || set->ms_pgsize <= 0 || set->ms_ksize <= 0 ||
        set->ms_ksize > ECI_MW_KEY_MAX ||
        (ECIDT_KIND(set->ms_ktype) != ECIDT_USER && ECIDT_KIND(set->ms_ktype) != ECIDT_LOG) ||
        (set->ms_mode != 4 && set->ms_mode != 5) ||
        (set->ms_mode == 4 && (set->ms_vlen < 1 || set->ms_vlen > ECI_MW_VALUE_MAX))) {
        mwi_err(ECI_MW_E_ARG, "window without pages, page size, key size, key type or mode.");
        return nullptr;
    }
    if (ECIDT_KIND(set->ms_ktype) == ECIDT_USER && eci_dt_get_userdt(set->ms_ktype) == nullptr)
        return nullptr;
    /* Automatic keys take 8 bytes; the largest entry must fit an empty
     * page with the reserve the room test keeps. */
    const int32_t emax = set->ms_ksize + ECI_MW_VALUE_MAX + 2;
    if ((!(set->ms_kflags & ECI_MW_KF_CALLER) && set->ms_ksize < 8) ||
        set->ms_pgsize < 2 * ECI_MW_PAGE_HDR + emax || set->ms_pgsize > 65535) {
        mwi_err(ECI_MW_E_ARG, "key or page size cannot hold the window's entries.");
        return nullptr;
    }
    ecimw_t *mw = static_cast<ecimw_t *>(eci_g_memdrv.mem_malloc(sizeof(ecimw_t)));
    if (mw == nullptr) {
        mwi_err(ECI_MW_E_NOMEM, "no memory for a window.");
        return nullptr;
    }
    memset(mw, 0, sizeof *mw);
    mw->mw_set = *set;
    mw->mw_ring = set->ms_pages - 1;
    mw->mw_nextord = 1;
    mw->mw_buf = static_cast<uint8_t *>(
        eci_g_memdrv.mem_malloc((uint64_t)set->ms_pages * (uint64_t)set->ms_pgsize));
    mw->mw_pord = static_cast<uint64_t *>(
        eci_g_memdrv.mem_malloc((uint64_t)mw->mw_ring * sizeof(uint64_t)));
    int ok = mw->mw_buf != nullptr && mw->mw_pord != nullptr;
    if (ok && set->ms_wpages > 0 && set->ms_storage == 0) {
        mw->mw_wbuf = static_cast<uint8_t *>(
            eci_g_memdrv.mem_malloc((uint64_t)set->ms_wpages * (uint64_t)set->ms_pgsize));
        ok = mw->mw_wbuf != nullptr;
    }
    if (!ok) {
        mwi_err(ECI_MW_E_NOMEM, "no memory for the window's pages.");
        eci_mw_close(mw);
        return nullptr;
    }
    mw->mw_mutex = eci_mutex_create();
    if (mw->mw_mutex == nullptr) {
        mwi_err(ECI_MW_E_MUTEX, "window mutex not created.");
        eci_mw_close(mw);
        return nullptr;
    }
    memset(mw->mw_buf, 0, (size_t)set->ms_pgsize);
    clear(mw);
    if (eci_mw_set_act(mw, 1) != 0) {
        eci_mw_close(mw);
        return nullptr;
    }
    return mw;
}

extern "C" void eci_mw_close(ecimw_t *mw)
{
    if (mw == nullptr) return;
    eci_mutex_dispose(mw->mw_mutex);
    eci_g_memdrv.mem_free(mw->mw_wbuf);
    eci_g_memdrv.mem_free(mw->mw_pord);
    eci_g_memdrv.mem_free(mw->mw_buf);
    eci_g_memdrv.mem_free(mw);
}

extern "C" int eci_mw_set_act(ecimw_t *mw, int active)
{
    if (mw == nullptr) return mwi_err(ECI_MW_E_ARG, "activation without a window.");
    if (eci_mutex_lock(mw->mw_mutex) != 0) return -1;
    if (!mw->mw_active && active && mw->mw_set.ms_storage == 0) clear(mw);
    mw->mw_active = active != 0;
    eci_mutex_unlock(mw->mw_mutex);
    return 0;
}

extern "C" int eci_mw_insert(ecimw_t *mw, ecimwent_t *ents, int32_t count)
{
    if (mw == nullptr || ents == nullptr || count < 1)
        return mwi_err(ECI_MW_E_ARG, "insert without window or entries.");
    for (int32_t i = 0; i < count; i++)
        if (ents[i].me_key == nullptr) return mwi_err(ECI_MW_E_ARG, "entry without a key.");
    if (eci_mutex_lock(mw->mw_mutex) != 0) return -1;
    /* The automatic part is set before the batch is ordered, so that the
     * order is the one of the keys as stored; it is taken under the mutex,
     * so that batches reach the window in the order of their keys. */
    if (!(mw->mw_set.ms_kflags & ECI_MW_KF_CALLER)) {
        const uint64_t v = auto_value(mw);
        for (int32_t i = 0; i < count; i++) memcpy(ents[i].me_key, &v, 8);
    }
    int rc = count > 1 ? order_batch(mw, ents, count) : 0;
    for (int32_t i = 0; i < count && rc == 0; i++) rc = append(mw, &ents[i]);
    eci_mutex_unlock(mw->mw_mutex);
    return rc;
}

extern "C" int eci_mw_insert_stat_int(ecimw_t *mw, const void *key, int32_t len, const void *value)
{
    if (mw == nullptr || value == nullptr || len < 0 || len > 16 || (len > 0 && key == nullptr))
        return mwi_err(ECI_MW_E_ARG, "statistics entry without window, key or value.");
    uint8_t k[ECI_MW_KEY_MAX];
    memset(k, 0, sizeof k);
    const int32_t room = mw->mw_set.ms_ksize - 8;
    if (len > 0 && room > 0) memcpy(k + 8, key, (size_t)(len < room ? len : room));
    ecimwent_t e = {ECI_MW_STAT_VALUE, value, k};
    if (eci_mutex_lock(mw->mw_mutex) != 0) return -1;
    const uint64_t v = auto_value(mw);
    memcpy(k, &v, 8);
    const int rc = append(mw, &e);
    eci_mutex_unlock(mw->mw_mutex);
    return rc;
}

/* ---- Write-page hand-over ---------------------------------------------
 *
 * The hand-over state is mw_hand (the next page to hand over), mw_waitcnt
 * (completed pages from mw_hand on) and mw_cont (the page at mw_hand is in
 * storage in part). A batch copies from a cursor (ecimwtake_t) and changes
 * nothing; publishing moves the state to the cursor. eci_mw_get_wpage does
 * both at once; a storage write publishes only after its commit:
 *
 *   FREE --eci_mw_take_begin--> HELD (cursor = the state)
 *   HELD --eci_mw_take_batch--> HELD (pages copied, cursor moved on)
 *   HELD --eci_mw_take_end(publish)--> FREE (state = cursor)
 *   HELD --eci_mw_take_end(forget)--> FREE (state unchanged: the pages
 *          wait for the next write)
 *
 * Appends meanwhile only complete pages (mw_waitcnt rises) or recycle the
 * oldest; a reset or an activation raises mw_hgen, and a hold begun before
 * publishes nothing.
 */

namespace {

void take_from_state(const ecimw_t *mw, ecimwtake_t *tk)
{
    memset(tk, 0, sizeof *tk);
    tk->mk_hand = mw->mw_hand;
    tk->mk_gen = mw->mw_hgen;
}

/* Copies the next batch from the cursor: the completed pages waiting and
 * the page being filled when it holds entries, at most the write buffer's
 * pages. Under the mutex. */
int take_locked(ecimw_t *mw, ecimwtake_t *tk, int32_t *waiting, int32_t *copied, int *cont)
{
    if (tk->mk_gen != mw->mw_hgen)
        return mwi_err(ECI_MW_E_ARG, "hand-over reset while a storage write held it.");
    int32_t wait = mw->mw_waitcnt - tk->mk_done;
    int lost = 0;
    /* At most every ring page but the one being filled can wait; more
     * means waiting pages were recycled before they were taken. */
    if (wait > mw->mw_ring - 1) {
        if (!mw->mw_set.ms_ovwr)
            return mwi_err(ECI_MW_E_OVERWRITTEN, "pages overwritten before the change log took them.");
        tk->mk_hand = mw->mw_oldest;
        tk->mk_done += wait - (mw->mw_used - 1);
        wait = mw->mw_used - 1;
        lost = 1;
    }
    const int filling = mw->mw_used > 0 && mwi_count(mw, mw->mw_newest) > 0;
    int32_t n = wait + (filling ? 1 : 0);
    if (n > mw->mw_set.ms_wpages) n = mw->mw_set.ms_wpages;
    /* Only the first page of a write can continue the stored leaf, and only
     * while it is still the page that went to storage in part. */
    *cont = n > 0 && tk->mk_batches == 0 && !lost && mw->mw_cont &&
            mw->mw_pord[tk->mk_hand] == mw->mw_cont_ord;
    const size_t pg = (size_t)mw->mw_set.ms_pgsize;
    for (int32_t i = 0; i < n; i++)
        memcpy(mw->mw_wbuf + (size_t)i * pg, mwi_page(mw, (tk->mk_hand + i) % mw->mw_ring), pg);
    /* Completed pages leave the queue; the page being filled stays at the
     * hand and goes again next time, with what it has gained by then. */
    const int32_t done = n < wait ? n : wait;
    tk->mk_partial = n > done;
    if (tk->mk_partial) tk->mk_partord = mw->mw_pord[(tk->mk_hand + done) % mw->mw_ring];
    if (mw->mw_used > 0) tk->mk_hand = (tk->mk_hand + done) % mw->mw_ring;
    tk->mk_done += done;
    if (n > 0) tk->mk_batches++;
    tk->mk_nextord = mw->mw_nextord;
    *waiting = wait - done;
    *copied = n;
    tk->mk_left = wait - done + (filling && !tk->mk_partial ? 1 : 0);
    return 0;
}

/* Moves the hand-over state to the cursor. Under the mutex. */
void publish_locked(ecimw_t *mw, const ecimwtake_t *tk)
{
    if (tk->mk_gen != mw->mw_hgen || tk->mk_batches == 0) return;
    mw->mw_hand = tk->mk_hand;
    mw->mw_waitcnt -= tk->mk_done;
    if (mw->mw_waitcnt < 0) mw->mw_waitcnt = 0;
    mw->mw_cont = tk->mk_partial;
    mw->mw_cont_ord = tk->mk_partial ? tk->mk_partord : 0;
    /* Nothing waits once the page being filled went whole: no page
     * completed and no entry came since the copy. */
    if (tk->mk_partial && mw->mw_waitcnt == 0 && mw->mw_nextord == tk->mk_nextord)
        mw->mw_waiting = 0;
    write_header(mw);
}

int need_wbuf(const ecimw_t *mw)
{
    if (mw == nullptr || mw->mw_wbuf == nullptr)
        return mwi_err(ECI_MW_E_ARG, "hand-over without window or write buffer.");
    return 0;
}

}  // namespace

extern "C" int eci_mw_get_wpage(ecimw_t *mw, int32_t *waiting, int32_t *copied)
{
    if (need_wbuf(mw) != 0) return -1;
    if (waiting == nullptr || copied == nullptr)
        return mwi_err(ECI_MW_E_ARG, "hand-over without window or write buffer.");
    if (eci_mutex_lock(mw->mw_mutex) != 0) return -1;
    int rc;
    if (mw->mw_claimed) {
        rc = mwi_err(ECI_MW_E_ARG, "hand-over held by a storage write.");
    } else {
        ecimwtake_t tk;
        take_from_state(mw, &tk);
        int cont;
        rc = take_locked(mw, &tk, waiting, copied, &cont);
        if (rc == 0) publish_locked(mw, &tk);
    }
    eci_mutex_unlock(mw->mw_mutex);
    return rc;
}

extern "C" int eci_mw_take_begin(ecimw_t *mw, ecimwtake_t *tk)
{
    if (need_wbuf(mw) != 0) return -1;
    if (tk == nullptr) return mwi_err(ECI_MW_E_ARG, "hand-over without a cursor.");
    if (eci_mutex_lock(mw->mw_mutex) != 0) return -1;
    const int busy = mw->mw_claimed;
    if (!busy) {
        mw->mw_claimed = 1;
        take_from_state(mw, tk);
    }
    eci_mutex_unlock(mw->mw_mutex);
    return busy;
}

extern "C" int eci_mw_take_batch(ecimw_t *mw, ecimwtake_t *tk, int32_t *waiting, int32_t *copied,
                                 int *cont)
{
    if (need_wbuf(mw) != 0) return -1;
    if (tk == nullptr || waiting == nullptr || copied == nullptr || cont == nullptr)
        return mwi_err(ECI_MW_E_ARG, "hand-over without a cursor.");
    if (eci_mutex_lock(mw->mw_mutex) != 0) return -1;
    const int rc = take_locked(mw, tk, waiting, copied, cont);
    eci_mutex_unlock(mw->mw_mutex);
    if (rc == 0) *waiting = tk->mk_left;
    return rc;
}

extern "C" int eci_mw_take_end(ecimw_t *mw, ecimwtake_t *tk, int publish)
{
    if (need_wbuf(mw) != 0) return -1;
    if (tk == nullptr) return mwi_err(ECI_MW_E_ARG, "hand-over without a cursor.");
    if (eci_mutex_lock(mw->mw_mutex) != 0) return -1;
    if (publish) publish_locked(mw, tk);
    mw->mw_claimed = 0;
    eci_mutex_unlock(mw->mw_mutex);
    return 0;
}

extern "C" int eci_mw_is_wpage(ecimw_t *mw)
{
    if (need_wbuf(mw) != 0) return -1;
    if (eci_mutex_lock(mw->mw_mutex) != 0) return -1;
    const int r = mw->mw_waitcnt > 0 || mw->mw_waiting != 0;
    eci_mutex_unlock(mw->mw_mutex);
    return r;
}

extern "C" int eci_mw_reset_wpage(ecimw_t *mw)
{
    if (need_wbuf(mw) != 0) return -1;
    if (eci_mutex_lock(mw->mw_mutex) != 0) return -1;
    if (mw->mw_used > 0 && mwi_count(mw, mw->mw_newest) > 0) switch_page(mw);
    mw->mw_waitcnt = 0;
    mw->mw_waiting = 0;
    mw->mw_hand = mw->mw_newest;
    mw->mw_cont = 0;
    mw->mw_hgen++;
    write_header(mw);
    eci_mutex_unlock(mw->mw_mutex);
    return 0;
}
