/*
 * The storage thread: the one thread of the process that performs record
 * operations on storage workspaces, so that all their changes run in one
 * transaction per workspace that lasts across requests and sessions until
 * a client commits or rolls it back (KDSC 2 or 3) or the thread ends.
 *
 *   absent --[eci_kvssv_dbsv_thread_start]--> running
 *   running --[eci_kvssv_dbsv_thread_stop: closed, stopping]--> draining
 *     (queued messages served or skipped, open transactions committed)
 *   draining --thread returns, joined by thread_stop--> absent (queue,
 *     lock and object freed only after the join)
 *
 * Requests reach it through the queue "STO_QUEUE" (10 messages, pushed
 * without waiting: a full queue is refused) and their outcome comes back
 * through the request's ticket (kvssv_int.h).
 *
 * Locks: the thread object's lock guards closed, every ticket's state and
 * abandoned mark; it is taken with no engine lock held. Ticket references
 * are atomic. The object hangs on its service (ks_sto), set by the start
 * before any session exists and cleared by the stop after the last one
 * ended.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "eci_error.h"
#include "eci_log.h"
#include "eci_queue.h"
#include "kvssv_int.h"

struct ecikvsticket {
    ecievent_t *reply;
    int32_t refs;             /* atomic: the session and a queued message */
    int32_t state;            /* kQueued .. kDone; guarded by the thread object's lock */
    int32_t abandoned;        /* guarded by the thread object's lock */
    int32_t result, err, urate;
    char msg[256];
};

namespace {

enum { kIdle, kQueued, kRunning, kDone };

constexpr int kQueueCap = 10;

struct StoThread {
    ecithread_t *thread;
    ecimutex_t *lock;
    eciqueue_t *queue;
    ecikvssv_t *sv;
    int32_t closed;           /* guarded by lock: no more pushes */
    int32_t stopping;         /* atomic: drain and end */
};

/* Set while a storage thread runs in the process (one at most). */
int32_t g_sto_running = 0;

void *alloc_msg_dat(void *) { return eci_g_memdrv.mem_malloc(sizeof(ecikvsmsg_t)); }
void free_msg_dat(void *elem) { eci_g_memdrv.mem_free(elem); }
int copy_msg_dat(void *dst, void *src)
{
    memcpy(dst, src, sizeof(ecikvsmsg_t));
    return 0;
}
const eciqueuefn_t kMsgFn = {alloc_msg_dat, free_msg_dat, copy_msg_dat};

void info(const char *text) { eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "%s", text); }

int rollback(eciwks_t *wks)
{
    info("@@ Rollback transaction @@");
    return egi_rlb_trn(wks);
}

/* Begins the thread's transaction on the workspace unless one is open;
 * refuses more work when the open one fills the cache. */
int ensure_tran(eciwks_t *wks)
{
    if (eci_wtrn_is_own_tran(wks) == 1) {
        int rate = eci_wks_get_tc_urate(wks, 1);
        if (rate <= kvs::kUrateMax) return 0;
        eci_log_print(ECI_LOG_WARN, 0, __FILE__, __LINE__, "[STO-THREAD] transaction limit over.(%d%%)", rate);
        return KVS_ERR(kvs::kLimitOver, "Transaction limit over. (%d)", rate);
    }
    info("@@ Start transaction @@");
    if (egi_bgn_trn(wks) == 0) return 0;
    eci_log_print(ECI_LOG_WARN, 0, __FILE__, __LINE__, "[STO-THREAD] faild to begin tran.");
    return -1;
}

int run(const ecikvsmsg_t *m)
{
    eciwks_t *wks = m->wks;
    const bool tran = eci_wtrn_is_own_tran(wks) == 1;
    int rc;
    switch (m->kind) {
    case KVS_MSG_PUT:
    case KVS_MSG_DEL:
        if (ensure_tran(wks) != 0) return -1;
        rc = m->kind == KVS_MSG_PUT ? eci_kvssv_put_value(m, 0, 1) : eci_kvssv_del_value(m, 1);
        break;
    case KVS_MSG_GET:
        rc = eci_kvssv_select_value(m);
        break;
    case KVS_MSG_COMMIT:
        if (!tran) {
            info("[UPD-THREAD] transaction is not started.");
            return 0;
        }
        if (eci_kvssv_commit_tran(wks) == 0) return 0;
        info("[UPD-THREAD] faild to commit tran.");
        rollback(wks);
        return -1;
    case KVS_MSG_ROLLBACK:
        if (!tran) {
            info("[UPD-THREAD] transaction is not started.");
            return 0;
        }
        if (rollback(wks) == 0) return 0;
        info("[UPD-THREAD] faild to rollback tran.");
        return -1;
    default:
        return KVS_ERR(ECI_KVS_E_ARG, "[STO-THREAD] unknown message kind %d.", (int)m->kind);
    }
    /* A system or internal failure leaves the transaction in doubt. */
    if (rc < 0 && eci_error_code() < 100000 && eci_wtrn_is_own_tran(wks) == 1) rollback(wks);
    return rc;
}

void serve(StoThread *st, const ecikvsmsg_t *m)
{
    ecikvsticket_t *t = m->ticket;
    eci_mutex_lock(st->lock);
    bool skip = t->abandoned != 0;
    if (!skip) t->state = kRunning;
    eci_mutex_unlock(st->lock);
    if (!skip) {
        eci_error_clear_int();
        int rc = run(m);
        int err = rc < 0 ? eci_error_code() : 0;
        const char *msg = rc < 0 ? eci_error_last_msg() : "";
        int rate = eci_wks_get_tc_urate(m->wks, 1);
        eci_mutex_lock(st->lock);
        if (!t->abandoned) {
            t->result = rc;
            t->err = err;
            t->urate = rate;
            snprintf(t->msg, sizeof t->msg, "%s", msg);
        } else {
            skip = true;
        }
        t->state = kDone;
        eci_event_set(t->reply);
        eci_mutex_unlock(st->lock);
    }
    if (skip) info("Session die.");
    eci_kvssv_ticket_release(t);
}

void commit_all(ecikvssv_t *sv)
{
    for (ecikvswks_t *kw = sv->ks_wks; kw != nullptr; kw = kw->kw_next) {
        if ((kw->kw_type & ECI_KVS_T_STO) == 0 || kw->kw_wks == nullptr || eci_wtrn_is_own_tran(kw->kw_wks) != 1) continue;
        eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "[UPD-THREAD] commit tran. (%s)", kw->kw_name);
        if (eci_kvssv_commit_tran(kw->kw_wks) != 0) {
            info("[UPD-THREAD] faild to commit tran.");
            rollback(kw->kw_wks);
        }
    }
}

void *storage_thread(void *arg)
{
    auto *st = (StoThread *)arg;
    info("[STO-THREAD] start storage db thread.");
    ecikvsmsg_t *m = (ecikvsmsg_t *)alloc_msg_dat(nullptr);
    if (m == nullptr) {
        KVS_ERR(1, "Failed to create queue message.");
        return nullptr;
    }
    for (;;) {
        int rc = eci_queue_pop_timedwait(st->queue, m, 100);
        if (rc == 0) {
            serve(st, m);
            continue;
        }
        if (rc < 0 || rc == 1) break;
        if (__atomic_load_n(&st->stopping, __ATOMIC_ACQUIRE) == 0) continue;
        /* Stopping: nothing more is pushed; serve what is left. */
        while (eci_queue_trypop(st->queue, m) == 0) serve(st, m);
        break;
    }
    info("[STO-THREAD] break queue loop.");
    commit_all(st->sv);
    free_msg_dat(m);
    info("terminate storage thread.");
    return nullptr;
}

void free_sto(StoThread *s)
{
    if (s->queue != nullptr) eci_queue_term(s->queue);
    eci_mutex_dispose(s->lock);
    eci_g_memdrv.mem_free(s);
}

}  // namespace

extern "C" {

void eci_kvssv_ticket_release(ecikvsticket_t *t)
{
    if (t == nullptr || __atomic_sub_fetch(&t->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
    eci_event_dispose(t->reply);
    eci_g_memdrv.mem_free(t);
}

int eci_kvssv_dbsv_thread_start(ecikvssv_t *sv)
{
    if (sv->ks_sto != nullptr) return 0;
    int32_t idle = 0;
    if (!__atomic_compare_exchange_n(&g_sto_running, &idle, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return KVS_ERR(ECI_KVS_E_ARG, "Failed to update thread. (another service runs the storage thread)");
    info("start update thread.");
    auto *s = (StoThread *)eci_g_memdrv.mem_malloc(sizeof(StoThread));
    if (s == nullptr) {
        __atomic_store_n(&g_sto_running, 0, __ATOMIC_RELEASE);
        return KVS_ERR(1, "Failed to update thread.[malloc]");
    }
    memset(s, 0, sizeof *s);
    s->sv = sv;
    const char *failed = nullptr;
    if (eci_queue_create(&s->queue, &kMsgFn, "STO_QUEUE", kQueueCap, kQueueCap, 1) != 0) {
        s->queue = nullptr;
        failed = "Failed to create queue.";
    } else if ((s->lock = eci_mutex_create()) == nullptr) {
        failed = "Failed to create lock.";
    } else if ((s->thread = eci_thread_create(storage_thread, s, 0)) == nullptr) {
        failed = "Failed to create thread.";
    }
    if (failed != nullptr) {
        free_sto(s);
        __atomic_store_n(&g_sto_running, 0, __ATOMIC_RELEASE);
        return KVS_ERR(501, "%s", failed);
    }
    sv->ks_sto = s;
    return 0;
}

void eci_kvssv_dbsv_thread_stop(ecikvssv_t *sv)
{
    StoThread *s = sv != nullptr ? (StoThread *)sv->ks_sto : nullptr;
    if (s == nullptr) return;
    info("stop storage thread.");
    info("terminate queue.");
    eci_mutex_lock(s->lock);
    s->closed = 1;
    eci_mutex_unlock(s->lock);
    __atomic_store_n(&s->stopping, 1, __ATOMIC_RELEASE);
    /* The thread may still be committing: it is joined before anything it
     * uses is freed. */
    ecithread_t *th = s->thread;
    eci_thread_joins(&th, 1);
    eci_thread_dispose(th);
    sv->ks_sto = nullptr;
    free_sto(s);
    __atomic_store_n(&g_sto_running, 0, __ATOMIC_RELEASE);
}

int eci_kvssv_dbsv_queue_count(ecikvssv_t *sv)
{
    StoThread *s = (StoThread *)sv->ks_sto;
    if (s == nullptr) return -1;
    eci_mutex_lock(s->queue->mutex);
    int n = s->queue->count;
    eci_mutex_unlock(s->queue->mutex);
    return n;
}

int eci_kvssv_req_sto_thread(ecikvsses_t *s, ecikvsmsg_t *m, int *urate)
{
    StoThread *st = s->sv != nullptr ? (StoThread *)s->sv->ks_sto : nullptr;
    if (st == nullptr) return KVS_ERR(ECI_KVS_E_ARG, "Storage thread not stated.");
    ecikvsticket_t *t = s->ticket;
    if (t != nullptr && __atomic_load_n(&t->refs, __ATOMIC_ACQUIRE) > 1) {
        /* Still held by a message the thread has not dropped yet. */
        eci_kvssv_ticket_release(t);
        s->ticket = t = nullptr;
    }
    if (t == nullptr) {
        t = (ecikvsticket_t *)eci_g_memdrv.mem_malloc(sizeof(ecikvsticket_t));
        if (t == nullptr) return KVS_ERR(1, "Failed to create storage reply. [malloc]");
        memset(t, 0, sizeof *t);
        if ((t->reply = eci_event_create()) == nullptr) {
            eci_g_memdrv.mem_free(t);
            return -1;
        }
        t->refs = 1;
        s->ticket = t;
    }
    eci_event_reset(t->reply);
    t->abandoned = 0;
    t->state = kQueued;
    m->ticket = t;
    __atomic_add_fetch(&t->refs, 1, __ATOMIC_ACQ_REL);
    eci_mutex_lock(st->lock);
    int rc = st->closed ? 1 : eci_queue_trypush(st->queue, m, nullptr);
    eci_mutex_unlock(st->lock);
    if (rc != 0) {
        __atomic_sub_fetch(&t->refs, 1, __ATOMIC_ACQ_REL);
        if (rc == 3) return KVS_ERR(kvs::kQueueFull, "queue is full");
        if (rc == 1) return KVS_ERR(ECI_KVS_E_ARG, "Storage thread not stated.");
        return KVS_ERR(ECI_KVS_E_ARG, "Failed to push data.");
    }
    for (;;) {
        int w = eci_event_wait(t->reply, 100);
        if (w == 0) break;
        if (w < 0 || (s->stop != nullptr && eci_event_wait(s->stop, 0) == 0)) {
            eci_mutex_lock(st->lock);
            t->abandoned = 1;
            bool running = t->state == kRunning;
            eci_mutex_unlock(st->lock);
            eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "[KVS] storage request abandoned (%s).",
                          running ? "running" : "queued");
            /* The thread is using this request's buffers: they stay until
             * it is done with them. */
            while (running && eci_event_wait(t->reply, 100) != 0) {
            }
            return KVS_ERR(kvs::kInterrupt, "Session interrupt.");
        }
    }
    if (t->err != 0) eci_error_set(__FILE__, __LINE__, t->err, 0, "%s", nullptr, 0, t->msg);
    if (urate != nullptr) *urate = t->urate;
    return t->result;
}

}  // extern "C"
