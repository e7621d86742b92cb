/*
 * rt_thread.cpp - the worker of a window defined with WIN_THREAD=T: the
 * inserting thread copies each closed window into a bounded queue and
 * returns; the worker computes statistics, the spectrum, saves results and
 * calls the callback on its own thread.
 *
 *   inserter: trypush --full--> 154008 (counted; the insert reports it)
 *                |
 *              queue (WIN_QUEUE_SIZE elements, each owning its copies)
 *                |
 *   worker:   pop (timed) --> stats --> FFT --> save --> condition/callback
 *
 * The inserter never waits: a full queue is an error of the insert that
 * closed the window, never a wait. An element owns a copy of the window
 * buffer, a statistics context of its own and copies of the companion
 * samples, so the inserter refills the window meanwhile.
 *
 * Stop: the state and event are set and the queue's waiters woken, again
 * every slice of the wait, so a worker that had not begun to wait at the
 * first wake-up still hears it; it ends as soon as its current callback
 * returns. A worker still inside a callback after the stop wait is left
 * its record, its queue and its window (logged at ERROR by the caller):
 * freeing them would pull them from under the callback, so the worker
 * frees them itself once the callback returns.
 */
#include <string.h>

#include "eci_environ.h"
#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "rtwin_int.h"

using namespace rtw;

struct rtworker {
    ecithread_t *thread;
    ecievent_t *stop;
    eciqueue_t *queue;
    rtwset *set;
    Win *win;
    uint64_t full;  /* hand-offs refused for a full queue; atomic */
    int32_t state;  /* Life below; atomic */
};

/* A worker's life, changed by compare-and-swap so that the stopping thread
 * and the worker agree on who frees the window:
 *
 *   kRun --stop--> kStopping --worker ends--> kEnded    (the stopper frees)
 *    |                  \
 *    |                   --stop wait runs out--> kOrphaned (the worker frees
 *    |                                             all when its callback returns)
 *    --worker ends on an error--> kEnded
 */
enum Life { kRun = 0, kStopping = 1, kEnded = 2, kOrphaned = 3 };

namespace {

/* How long a stop waits for the worker, twice (ms); tests shorten it. */
int g_stop_wait[2] = {5000, 3000};
/* A stop wakes the worker's pop again at this interval (ms): a wake-up
 * given just before the worker began to wait would be lost otherwise. */
constexpr int kWakeSlice = 20;

/* The worker running on this thread, so that a stop called from its own
 * callback (removing its window or dropping its column) is told apart: the
 * worker cannot end while it waits for itself. */
thread_local rtworker *t_self = nullptr;

struct Elem {
    uint64_t ts[4];
    int32_t nts;
    uint8_t *buf;           /* copy of the window buffer, or null */
    uint64_t len;
    eci_rtstat_t *stat;     /* own context, or null */
    sdtswcol_t *cols;       /* companion descriptors, then their pair sides, then their samples */
    eci_rtstat_src_t *srcs; /* the copies as pair statistics read them */
    int32_t ncols;
};

void clear_thrt_dat(Elem *e)
{
    mfree(e->buf);
    eci_rt_stat_end(e->stat);
    mfree(e->cols);
    memset(e, 0, sizeof *e);
}

void *alloc_elem(void *)
{
    void *p = eci_g_memdrv.mem_malloc(sizeof(Elem));
    if (p != nullptr) memset(p, 0, sizeof(Elem));
    return p;
}

void free_win_q_elem(void *p)
{
    if (p == nullptr) return;
    clear_thrt_dat(static_cast<Elem *>(p));
    eci_g_memdrv.mem_free(p);
}

/* Moves the element: the source gives up what it owned. */
int copy_win_q_elem(void *dst, void *src)
{
    memcpy(dst, src, sizeof(Elem));
    memset(src, 0, sizeof(Elem));
    return 0;
}

const eciqueuefn_t win_q_ftbl = {alloc_elem, free_win_q_elem, copy_win_q_elem};

void notify_error(Win *w)
{
    int code = eci_error_code();
    eci_error_save();
    if (w->ncf != nullptr && w->ncf->cb != nullptr)
        w->ncf->cb(SDTS_WCB_ERROR, nullptr, 0, nullptr, 0, nullptr, code, w->ncf->ctx, 0, nullptr);
    if (eci_g_envtbl[ECIENV_ERROR_CLEAR_SELF].value.num == 0) eci_error_clear_all();
}

/* Copies the companion samples read for this firing, and makes the
 * element's statistics context, whose pairs read those copies. */
int copy_companions(Win *w, eci_rtstat_t *stat, Elem *e)
{
    int32_t n = 0;
    uint64_t bytes = 0;
    for (Comp *c = w->comps; c != nullptr; c = c->next) {
        if (c->own != nullptr) continue;
        n++;
        bytes += c->bytes;
    }
    const eci_rtstat_src_t *from[kMaxCompanions], *to[kMaxCompanions];
    if (n > 0) {
        uint64_t head = (uint64_t)n * (sizeof(sdtswcol_t) + sizeof(eci_rtstat_src_t));
        uint8_t *p = (uint8_t *)zalloc(head + bytes);
        if (p == nullptr) return -1;
        e->cols = reinterpret_cast<sdtswcol_t *>(p);
        e->srcs = reinterpret_cast<eci_rtstat_src_t *>(p + (uint64_t)n * sizeof(sdtswcol_t));
        e->ncols = n;
        uint8_t *at = p + head;
        int32_t k = n;
        for (Comp *c = w->comps; c != nullptr; c = c->next) {
            if (c->own != nullptr) continue;
            --k;  // the list is newest first
            sdtswcol_t &d = e->cols[k];
            d.cid = c->cid;
            d.count = c->count;
            d.kind = c->kind;
            d.esize = c->dt.tsize;
            d.samples = at;
            if (c->bytes > 0) memcpy(at, c->buf, c->bytes);
            e->srcs[k] = c->src;
            e->srcs[k].samples = at;
            from[k] = &c->src;
            to[k] = &e->srcs[k];
            at += c->bytes;
        }
    }
    if (stat != nullptr && (e->stat = eci_rt_stat_copy(stat, from, to, n)) == nullptr) return -1;
    return 0;
}

void run_elem(rtworker *wk, Elem *e)
{
    Win *w = wk->win;
    Wag *g = w->wag;
    const int32_t n = (int32_t)(e->len / (uint64_t)g->esize);
    uint64_t t1 = e->nts >= 2 ? e->ts[1] : e->ts[0];
    if (e->stat != nullptr && eci_rt_proc_stat_calc(e->stat, wk->set, w, e->ts[0], t1, e->buf, n) != 0) {
        notify_error(w);
        return;
    }
    if (w->kind == SDTS_WIN_FFT) {
        const size_t vs = g->fft_type == ECI_DT_FLOAT ? 4 : 8;
        uint8_t *vals = (uint8_t *)eci_g_memdrv.mem_malloc((uint64_t)(n > 0 ? n : 1) * vs);
        if (vals == nullptr) {
            fail(1);
            notify_error(w);
            return;
        }
        const int32_t head = is_h(w->col) ? 0 : 8;
        const int32_t vsz = value_size(w->col);
        const int type = w->col->dt[2].type;
        bool ok = n >= g->length;
        if (!ok) fail(SDTS_E_WIN_QUEUE);
        for (int32_t i = 0; i < n && ok; i++) {
            const uint8_t *at = e->buf + (uint64_t)i * (uint64_t)g->esize + head;
            ok = (vs == 4 ? eci_rt_ut_cnvt_to_float(at, vsz, type, (float *)vals + i)
                          : eci_rt_ut_cnvt_to_double(at, vsz, type, (double *)vals + i)) == 0;
        }
        const void *bins = ok ? eci_rt_proc_fft(g, vals) : nullptr;
        if (bins == nullptr) {
            notify_error(w);
        } else if (w->ncf != nullptr && eci_rt_proc_run_ncf(wk->set, w, w->ncf, e->ts, e->nts, g, e->stat, bins,
                                                            g->length / 2, e->cols, e->ncols) != 0) {
            notify_error(w);
        }
        mfree(vals);
        if (bins == nullptr) return;
    }
    // A spectrum's callback comes before its saving: a window removed (or
    // its database closing) meanwhile saves nothing more, since the result
    // column may be gone by now.
    if (g->save && __atomic_load_n(&wk->state, __ATOMIC_ACQUIRE) == kRun &&
        eci_rt_save_wag(wk->set, w, g, e->stat, t1) != 0) {
        notify_error(w);
        return;
    }
    if (w->kind != SDTS_WIN_FFT && w->ncf != nullptr) {
        int32_t count = w->kind == SDTS_WIN_COUNT ? g->length : n;
        if (count > n) count = n;
        if (eci_rt_proc_run_ncf(wk->set, w, w->ncf, e->ts, e->nts, g, e->stat, e->buf, count, e->cols, e->ncols) != 0)
            notify_error(w);
    }
}

void *proc_thread(void *arg)
{
    rtworker *wk = static_cast<rtworker *>(arg);
    t_self = wk;
    Elem e;
    memset(&e, 0, sizeof e);
    while (__atomic_load_n(&wk->state, __ATOMIC_ACQUIRE) == kRun) {
        int r = eci_queue_pop(wk->queue, &e);
        if (r == 1) break;
        if (r == 2 || r == 4) continue;
        if (r != 0) {
            fail(SDTS_E_WIN_QUEUE);
            notify_error(wk->win);
            break;
        }
        run_elem(wk, &e);
        clear_thrt_dat(&e);
    }
    clear_thrt_dat(&e);
    int32_t st = __atomic_load_n(&wk->state, __ATOMIC_ACQUIRE);
    while (st != kOrphaned && !__atomic_compare_exchange_n(&wk->state, &st, kEnded, false, __ATOMIC_ACQ_REL,
                                                          __ATOMIC_ACQUIRE)) {
    }
    if (st == kOrphaned) {
        // The remover gave up waiting for this worker and left the window
        // to it: now that no callback runs, everything goes.
        Win *w = wk->win;
        w->worker = nullptr;
        free_wdi(w);
        eci_queue_term(wk->queue);
        eci_event_dispose(wk->stop);
        eci_thread_dispose(wk->thread);
        mfree(wk);
    }
    return nullptr;
}

} // namespace

extern "C" {

/* Shortens the stop waits (tests). */
void eci_rt_thread_set_stop_wait(int first_ms, int second_ms)
{
    g_stop_wait[0] = first_ms;
    g_stop_wait[1] = second_ms;
}

rtworker *eci_rt_thread_start(rtwset *set, Win *win)
{
    rtworker *wk = (rtworker *)zalloc(sizeof(rtworker));
    if (wk == nullptr) return nullptr;
    wk->set = set;
    wk->win = win;
    uint16_t q = (uint16_t)win->wag->qsize;
    if (eci_queue_create(&wk->queue, &win_q_ftbl, win->name, q, q, 1) != 0) {
        wk->queue = nullptr;
        fail(SDTS_E_WIN_NOSAVE);
        mfree(wk);
        return nullptr;
    }
    if ((wk->stop = eci_event_create()) == nullptr) {
        fail(SDTS_E_WIN_NOSAVE);
        eci_queue_term(wk->queue);
        mfree(wk);
        return nullptr;
    }
    if ((wk->thread = eci_thread_create(proc_thread, wk, 1)) == nullptr) {
        eci_event_dispose(wk->stop);
        eci_queue_term(wk->queue);
        mfree(wk);
        return nullptr;
    }
    return wk;
}

int eci_rt_thread_push_wag(rtworker *wk, const uint64_t *ts, int32_t nts, eci_rtstat_t *stat, const uint8_t *buf,
                           uint64_t used)
{
    Elem e;
    memset(&e, 0, sizeof e);
    e.nts = nts > 4 ? 4 : nts;
    for (int32_t i = 0; i < e.nts; i++) e.ts[i] = ts[i];
    if (used > 0) {
        if ((e.buf = (uint8_t *)eci_g_memdrv.mem_malloc(used)) == nullptr) return fail(1);
        memcpy(e.buf, buf, used);
        e.len = used;
    }
    if (copy_companions(wk->win, stat, &e) != 0) {
        clear_thrt_dat(&e);
        return -1;
    }
    int r = eci_queue_trypush(wk->queue, &e, nullptr);
    if (r == 0) return 0;
    clear_thrt_dat(&e);
    if (r == 3) {
        __atomic_add_fetch(&wk->full, 1, __ATOMIC_RELAXED);
        return fail(SDTS_E_WIN_QFULL);
    }
    return fail(SDTS_E_WIN_QUEUE);
}

int eci_rt_thread_stop(rtworker *wk)
{
    if (wk == nullptr) return 0;
    if (t_self == wk) {
        // Called from the worker's own callback: it ends when the callback
        // returns, and frees everything then; waiting here would only wait
        // out both stop waits for a thread that cannot end meanwhile.
        __atomic_store_n(&wk->state, kOrphaned, __ATOMIC_RELEASE);
        return 2;
    }
    int32_t run = kRun;
    __atomic_compare_exchange_n(&wk->state, &run, kStopping, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    eci_event_set(wk->stop);
    int alive = 1;
    for (int round = 0; round < 2 && alive == 1; round++) {
        if (round == 1) eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "eci_thread_terminate timeout. [%d]", g_stop_wait[0]);
        for (int waited = 0; waited < g_stop_wait[round] && alive == 1; waited += kWakeSlice) {
            eci_queue_interrupt_all(wk->queue);
            int slice = g_stop_wait[round] - waited < kWakeSlice ? g_stop_wait[round] - waited : kWakeSlice;
            alive = eci_thread_wait_alive(wk->thread, slice);
        }
    }
    if (alive == 1) {
        int32_t st = kStopping;
        if (__atomic_compare_exchange_n(&wk->state, &st, kOrphaned, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return 1;
        // The worker ended its loop just now: it is leaving its thread.
        while (eci_thread_wait_alive(wk->thread, 1000) == 1) {
        }
    }
    eci_queue_term(wk->queue);
    eci_thread_dispose(wk->thread);
    eci_event_dispose(wk->stop);
    mfree(wk);
    return 0;
}

uint64_t eci_rt_thread_full_count(const rtworker *wk)
{
    return wk == nullptr ? 0 : __atomic_load_n(&wk->full, __ATOMIC_RELAXED);
}

} // extern "C"
