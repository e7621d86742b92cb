/*
 * Client threads: a definition's loop run on its own thread until stopped,
 * reconnecting after communication errors; and the registry of at most 20
 * started client threads.
 *
 * Thread lifecycle (the record's creator owns the thread):
 *
 *   start [eci_cl_create: connected, start run, thread made joinable]
 *     --> running (loop, reconnects) --[stop event set: eci_cl_stop]-->
 *     ending (the current wait ends within a slice; stop callback,
 *     disconnect) --> ended (running 0, last error kept) --[eci_cl_stop or
 *     eci_cl_dispose: wait for the end, join]--> joined --[eci_cl_dispose]
 *     --> freed
 *
 * The thread may also end by itself (a failure it does not reconnect
 * for, retries over); it is joined by the owner's next stop or dispose.
 * The record is freed only by eci_cl_dispose, after the join, so the
 * thread never touches a freed record.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "cs_int.h"
#include "eci_cl.h"
#include "eci_ctime.h"
#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"

namespace {

constexpr int kErrMemory = 1;
/* How often a stop still waiting for the thread writes to the log. */
constexpr int kStopReportMs = 5000;
constexpr int kStopPauseUs = 500 * 1000;
constexpr int kStartPauseUs = 10 * 1000;

/* Guarded by g_cslck. */
eciclthr_t *g_cl_registry[ECI_CL_MAX_CLIENTS];

bool reconnectable(int code) {
  return (code >= 400101 && code <= 400199) || code == 1012 || code == 1013;
}

void free_record(eciclthr_t *t) {
  eci_thread_dispose(t->thread);
  eci_event_dispose(t->stop);
  if (t->mutex != nullptr) eci_sys_lock_end(t->mutex);
  eci_g_memdrv.mem_free(t->connect);
  eci_g_memdrv.mem_free(t);
}

/* Sleeps ms in slices, ending early when the stop event is set. */
void nap(eciclthr_t *t, int ms) {
  if (ms > 0) (void)eci_event_wait(t->stop, (uint32_t)ms);
}

int run_loop(eciclthr_t *t) {
  while (eci_event_wait(t->stop, 0) != 0) {
    if (t->def->loop(t->cl) < 0) {
      /* A pass cut short by the stop (its waits fail with 400104) is the
       * stop, not a failure of the connection. */
      if (eci_event_wait(t->stop, 0) == 0) return 0;
      int code = eci_error_code();
      eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "LOOP ERROR err[%d]", code);
      return code != 0 ? code : -1;
    }
  }
  return 0;
}

void *client_thread(void *arg) {
  auto *t = (eciclthr_t *)arg;
  int retry = t->cl->loop_retry;
  int sleep_ms = t->cl->loop_sleep;
  bool may_reconnect = retry != 0 && sleep_ms > 0;
  pthread_mutex_lock(t->mutex);
  t->running = 1;
  pthread_mutex_unlock(t->mutex);
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "loop client thread ...");
  int code = 0;
  for (;;) {
    code = run_loop(t);
    bool failed = code != 0;
    if (t->cl != nullptr) {
      t->def->stop(t->cl);
      eci_cl_disconnect(t->cl);
      t->cl = nullptr;
    }
    eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "loop socket error 1...[%d][%d][%d][%d]", failed ? 1 : 0, code,
                  retry, sleep_ms);
    if (!failed || !may_reconnect || !reconnectable(code)) break;
    eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "loop socket error ...");
    bool back = false;
    for (int i = 0; !back && eci_event_wait(t->stop, 0) != 0; ++i) {
      if (retry != -1 && i >= retry) {
        eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "loop socket retry over[%d]", i);
        break;
      }
      nap(t, sleep_ms);
      if (eci_event_wait(t->stop, 0) == 0) break;
      ecicl_t *cl = eci_cl_connect_on(t->def, t->connect, t->arg, t->stop);
      if (cl == nullptr) {
        eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "[CL] Failed to start client.connect error");
        continue;
      }
      if (t->def->start(cl) < 0) {
        eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[CL] Failed to start client. (start '%s')", t->def->name);
        eci_cl_disconnect(cl);
        continue;
      }
      t->cl = cl;
      back = true;
    }
    if (!back) break;
  }
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "end client thread ...[%d][%d]", code, retry);
  pthread_mutex_lock(t->mutex);
  t->running = 0;
  t->last_error = code;
  pthread_mutex_unlock(t->mutex);
  return nullptr;
}

/* Sets the stop event, waits for the thread to end and joins it; once
 * joined, a later call does nothing. Every wait of the thread and of its
 * connection ends within a slice of the event, so this waits for a loop
 * call busy outside the connection at most; it says so in the log when
 * that takes long, and never gives up on the thread. */
void end_thread(eciclthr_t *t) {
  if (t->thread == nullptr || t->joined) return;
  eci_event_set(t->stop);
  int waited_ms = 0;
  while (eci_thread_wait_alive(t->thread, kStopReportMs) == 1) {
    waited_ms += kStopReportMs;
    eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "stop client: waiting for the client thread to end. [%d ms]",
                  waited_ms);
  }
  if (eci_thread_joins(&t->thread, 1) != 0)
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[CL] Failed to join the client thread.");
  t->joined = 1;
}

eciclthr_t *fail_create(eciclthr_t *t, const char *log) {
  if (log != nullptr) eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "%s", log);
  if (t->cl != nullptr) {
    /* The disconnect starts by clearing the thread's error record: the
     * failure that ended the start is recorded again after it, so the
     * caller of eci_cl_create learns why. */
    int code = eci_error_code();
    const ecieinf_t *cause = eci_error_get_stack();
    char msg[ECI_CS_MSG_SIZE];
    snprintf(msg, sizeof msg, "%s", cause != nullptr && cause->msg != nullptr ? cause->msg : "");
    eci_cl_disconnect(t->cl);
    if (code != 0) eci_error_set(nullptr, 0, code, 0, "%s", nullptr, 0, msg);
  }
  free_record(t);
  return nullptr;
}

char *dup_text(const char *v) {
  if (v == nullptr) return nullptr;
  size_t n = strlen(v);
  char *p = (char *)eci_g_memdrv.mem_malloc(n + 1);
  if (p != nullptr) memcpy(p, v, n + 1);
  return p;
}

}  // namespace

extern "C" {

eciclthr_t *eci_cl_create(const ecicldef_t *def, const char *connect, void *arg) {
  if (def == nullptr || def->start == nullptr || def->loop == nullptr || def->stop == nullptr) {
    eci_error_set(nullptr, 0, ECI_CL_E_NO_THREAD, 0, " Failed to start client. client thread not support",
                  nullptr, 0);
    return nullptr;
  }
  auto *t = (eciclthr_t *)eci_g_memdrv.mem_malloc(sizeof(eciclthr_t));
  if (t == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "[SV] Failed to start client. [malloc]", nullptr, 0);
    return nullptr;
  }
  memset(t, 0, sizeof *t);
  t->def = def;
  t->arg = arg;
  /* Reconnects read the string long after the caller's call returned. */
  if (connect != nullptr && (t->connect = dup_text(connect)) == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "[SV] Failed to start client. [malloc]", nullptr, 0);
    return fail_create(t, nullptr);
  }
  if ((t->stop = eci_event_create()) == nullptr)
    return fail_create(t, "[CL] Failed to start client.(create event error)");
  if ((t->mutex = eci_sys_lock_init()) == nullptr)
    return fail_create(t, "[CL] Failed to start client.(initialize lock error)");
  t->cl = eci_cl_connect_on(def, t->connect, arg, t->stop);
  if (t->cl == nullptr) return fail_create(t, "[CL] Failed to start client connect.");
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "client connecnt OK");
  if (def->start(t->cl) < 0) {
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[CL] Failed to start client. (start '%s')", def->name);
    return fail_create(t, nullptr);
  }
  t->running = 1;
  t->thread = eci_thread_create(client_thread, t, 0);
  if (t->thread == nullptr) {
    def->stop(t->cl);
    return fail_create(t, "[CL] Failed to start client. (create thread error)");
  }
  usleep(kStartPauseUs);
  return t;
}

void eci_cl_stop(eciclthr_t *t) {
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "stop client.");
  if (t == nullptr) return;
  end_thread(t);
  pthread_mutex_lock(t->mutex);
  t->running = 0;
  pthread_mutex_unlock(t->mutex);
  usleep(kStopPauseUs);
}

void eci_cl_dispose(eciclthr_t *t) {
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "dispose client.");
  if (t == nullptr) return;
  pthread_mutex_lock(t->mutex);
  bool running = t->running != 0;
  pthread_mutex_unlock(t->mutex);
  if (running)
    eci_cl_stop(t);
  else
    end_thread(t); /* ended by itself: joined here */
  free_record(t);
}

int eci_cl_is_alive(eciclthr_t *t, int *err) {
  if (t == nullptr) return 0;
  pthread_mutex_lock(t->mutex);
  int running = t->running;
  int last = t->last_error;
  pthread_mutex_unlock(t->mutex);
  if (err != nullptr) *err = last;
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "IS ALIVE [%d][%d]", running, last);
  return running;
}

void eci_cl_registry_init(void) { memset(g_cl_registry, 0, sizeof g_cl_registry); }

void eci_cl_registry_term(void) {
  for (eciclthr_t *&t : g_cl_registry) {
    if (t != nullptr) eci_cl_stop(t);
    t = nullptr;
  }
}

int eci_cs_cl_get_version(int svid, const char **name, int *major, int *minor, int *patch) {
  const ecicldef_t *def = eci_cs_get_cldefs(svid);
  if (name != nullptr) *name = def != nullptr ? def->name : nullptr;
  if (major != nullptr) *major = def != nullptr ? def->major : -1;
  if (minor != nullptr) *minor = def != nullptr ? def->minor : -1;
  if (patch != nullptr) *patch = def != nullptr ? def->patch : -1;
  return def != nullptr ? def->patch : 0;
}

eciclthr_t *eci_client_start(int svid, const char *connect, void *arg) {
  const ecicldef_t *def = svid >= 1 && svid <= 4 ? eci_cs_get_cldefs(svid) : nullptr;
  if (def == nullptr || connect == nullptr) {
    eci_error_set(nullptr, 0, ECI_CL_E_ARGS, 0, "[CL] Not initialize server.", nullptr, 0);
    return nullptr;
  }
  if (g_cslck == nullptr) {
    eci_error_set(nullptr, 0, ECI_CL_E_NOT_INIT, 0, "[CL] Not initialize server.", nullptr, 0);
    return nullptr;
  }
  eciclthr_t *t = nullptr;
  pthread_mutex_lock(g_cslck);
  int slot = -1;
  for (int i = 0; i < ECI_CL_MAX_CLIENTS && slot < 0; ++i)
    if (g_cl_registry[i] == nullptr) slot = i;
  if (slot < 0) {
    eci_error_set(nullptr, 0, ECI_CL_E_MAX_CLIENT, 0, "[CL] Failed to initialize server. max start client",
                  nullptr, 0);
  } else {
    t = eci_cl_create(def, connect, arg);
    g_cl_registry[slot] = t;
  }
  pthread_mutex_unlock(g_cslck);
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "client start %s '%s'", t != nullptr ? "suceess" : "failed",
                def->name);
  return t;
}

int eci_client_stop(eciclthr_t *t) {
  if (t == nullptr || g_cslck == nullptr) {
    eci_error_set(nullptr, 0, t == nullptr ? ECI_CL_E_ARGS : ECI_CL_E_NOT_INIT, 0, "[SV] Not initialize server.",
                  nullptr, 0);
    return -1;
  }
  pthread_mutex_lock(g_cslck);
  eci_cl_stop(t);
  for (eciclthr_t *&slot : g_cl_registry)
    if (slot == t) slot = nullptr;
  pthread_mutex_unlock(g_cslck);
  return 0;
}

}  // extern "C"
