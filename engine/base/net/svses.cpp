/*
 * Server sessions: one detached thread per accepted connection that greets
 * the client, reads requests in 100 ms slices (lines and data may arrive
 * split across any number of reads), enforces the time-outs and answers
 * every ending with its standard reply; requests that arrive together (a
 * client may send the next before it reads a reply) are answered one by
 * one in order; and the listener's side: reaping
 * ended sessions and closing them all when the server stops.
 *
 * Session lifecycle:
 *
 *   listed, running --[session_thread ends: push onto the ended stack,
 *     session_ended event set]--> ended (its thread no longer touches the
 *     record) --[eci_sv_session_cleanup, by the listener]--> unlinked, freed
 *
 * A session is never freed while its thread may still use it, and the
 * server's stop waits for every one of them (eci_sv_session_close_all):
 * a session ends within a 100 ms slice of the stop event wherever it
 * waits (reading, or sending to a client that no longer reads), and a
 * service call in progress is waited for.
 */
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "cs_int.h"
#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "eci_socket.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kSliceMs = 100;
/* How often close_all, still waiting for sessions, writes to the log. */
constexpr int kCloseReportMs = 5000;

/* One entry of the ended-session stack (its payload, copied by value). */
struct EndedItem {
  ecisvses_t *ses;
  ecisvport_t *port;
};
static_assert(sizeof(EndedItem) <= ECI_MSG_PAYLOAD_SIZE, "payload size");

void free_session(ecisvses_t *ses) {
  eci_g_memdrv.mem_free(ses->held);
  eci_event_dispose(ses->stop);
  eci_select_dispose(ses->sel);
  eci_dcomp_dispose(ses->dcomp);
  eci_socket_close(ses->fd);
  eci_thread_dispose(ses->thread);
  memset(ses->nonce, 0, sizeof ses->nonce);
  eci_g_memdrv.mem_free(ses);
}

void unlink_session(ecisvport_t *port, ecisvses_t *ses) {
  eci_mutex_lock(port->mutex);
  for (ecisvses_t **p = &port->sessions; *p != nullptr; p = &(*p)->next)
    if (*p == ses) {
      *p = ses->next;
      break;
    }
  eci_mutex_unlock(port->mutex);
}

/* The reply of a final result, unless the ending has answered already. */
void reply_final(ecisvses_t *ses, ecisvreq_t *req, int result) {
  int ok = 0, code = 0;
  if (eci_sv_comm_reply(result, &ok, &code) == 0) return;
  if (result >= ECI_SVRES_IND_BASE)
    (void)eci_sv_ccs_reply_message(ses, ok, code, eci_sv_comm_message(result));
  else if (result == ECI_SVRES_BAD_REQUEST || result == ECI_SVRES_PROTOCOL) {
    char msg[ECI_CS_LINE_MAX];
    snprintf(msg, sizeof msg, "%s %s", eci_sv_comm_message(result), req->detail);
    (void)eci_sv_ccs_reply_message(ses, ok, code, msg);
  } else if (result == ECI_SVRES_DBI) {
    (void)eci_sv_ccs_reply_message_int(ses, ok, code, eci_error_code(), eci_sv_comm_message(result));
  } else {
    (void)eci_sv_ccs_reply_message(ses, ok, code, eci_sv_comm_message(result));
  }
}

bool has_line_end(const ecisvreq_t *req) {
  return memchr(req->recv, '\r', (size_t)req->fill) != nullptr ||
         memchr(req->recv, '\n', (size_t)req->fill) != nullptr;
}

void reset_request(ecisvreq_t *req) {
  req->line[0] = '\0';
  req->argc = 0;
  memset(req->argv, 0, sizeof req->argv);
  req->code = 0;
  eci_cs_dbuf_clear(req->dbuf);
  req->received = 0;
}

/* The session loop proper; returns the final result and whether it has
 * replied already. */
int serve(ecisvses_t *ses, ecisvreq_t *req, bool *replied) {
  const ecisvcfg_t *cfg = req->cfg;
  int rc = eci_sv_ccs_reply_greet(ses, req);
  if (rc != 0) {
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[SV] Faild to send greeting message.[%d]", rc);
    *replied = true;
    return rc;
  }
  int64_t idle_ms = 0, check_ms = 0;
  bool line_pending = false, data_pending = false;
  /* A read that filled all the room it was given most likely left more
   * behind (a client sending ahead): the next read is tried before any
   * wait, which saves a poll per read while requests stream in. */
  bool read_first = false;
  for (;;) {
    /* Replies held back go out before the session waits: a read tried
     * first (more was left behind) keeps them, so that the replies of a
     * run of requests written together leave in one write, one wake-up of
     * the client. A read that finds nothing comes back here without
     * read_first, and they leave before the wait. */
    ses->hold = 0;
    rc = read_first ? ECI_SVRES_NORMAL : eci_sv_comm_flush(ses);
    if (rc != ECI_SVRES_NORMAL) {
      *replied = true;
      return rc;
    }
    int ev = eci_event_wait(ses->stop, 0);
    if (ev == 0) {
      *replied = true;
      return ECI_SVRES_INTERRUPT;
    }
    if (ev < 0) {
      (void)eci_sv_ccs_reply_message(ses, 0, 500, "Internal server error.");
      *replied = true;
      return ECI_SVRES_INTERNAL;
    }
    eciselret_t ready;
    rc = read_first || eci_select_soon(ses->sel, 0, ECI_CS_LOOK_NS) ? 0 : eci_select_wait(ses->sel, 0, kSliceMs, &ready);
    if (rc < 0) return ECI_SVRES_INTERNAL;
    if (rc != 0) {
      idle_ms += kSliceMs;
      check_ms += kSliceMs;
      if (cfg->session_timeout > 0 && ses->last_recv > 0 && check_ms > 999) {
        int64_t silent = (int64_t)time(nullptr) - ses->last_recv;
        if (silent > cfg->session_timeout) {
          eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "Timeout recv session:%d timeout:%d:", ses->fd,
                        cfg->session_timeout);
          (void)eci_sv_ccs_reply_message(ses, 0, 408, "Request timeout.");
          *replied = true;
          return ECI_SVRES_REQ_TIMEOUT;
        }
        check_ms = 0;
      }
      /* In 64 bits: a time-out of many days in milliseconds overflows 32. */
      if (cfg->recv_timeout > 0 && idle_ms / 1000 >= (int64_t)cfg->recv_timeout) {
        snprintf(req->detail, sizeof req->detail, " ss:%d rs:%d ms:%lld ses:%d s:%d", req->dbuf->len,
                 req->received, (long long)idle_ms, ses->fd, cfg->recv_timeout);
        (void)eci_sv_ccs_reply_message(ses, 0, 601, "Recive timeout.");
        *replied = true;
        return ECI_SVRES_RECV_TIMEOUT;
      }
      continue;
    }
    idle_ms = 0;
    if (!line_pending) {
      if (!data_pending) reset_request(req);
      req->detail[0] = '\0';
      req->fill = 0;
    }
    const int room = ECI_SV_RECV_SIZE - req->fill;
    int n = eci_socket_recv(ses->fd, req->recv + req->fill, room);
    read_first = n == room;
    if (n == ECI_SOCKET_WOULD_BLOCK) continue;
    if (n < 0) {
      snprintf(req->detail, sizeof req->detail, "receive data error.[%d]", eci_error_sys_errno());
      return ECI_SVRES_COMM;
    }
    if (n == 0) {
      snprintf(req->detail, sizeof req->detail, "Client connection closed.");
      return ECI_SVRES_BROKEN;
    }
    req->fill += n;
    req->recv[req->fill] = '\0'; /* the area has one byte beyond its size */
    if (cfg->session_timeout > 0) ses->last_recv = (int64_t)time(nullptr);
    /* One read may hold several requests of a client that sends ahead:
     * each is answered, in order, before the next read. */
    for (;;) {
      req->next = 0;
      ses->hold = 0; /* set again when this request has others behind it */
      if (data_pending) {
        rc = eci_sv_ccs_recv_data(ses, req);
      } else if (has_line_end(req) || req->fill >= ECI_CS_LINE_MAX) {
        /* A line that cannot end within the longest allowed is refused now,
         * never left to fill the area. */
        rc = eci_sv_ccs_recv_request(ses, req);
        if (rc == ECI_SVRES_PENDING && req->code == 0) {
          line_pending = true; /* a CR still waiting for its LF */
          break;
        }
      } else {
        line_pending = true;
        break;
      }
      line_pending = false;
      data_pending = rc == ECI_SVRES_PENDING;
      if (rc != ECI_SVRES_NORMAL && rc != ECI_SVRES_PENDING) return rc;
      if (rc != ECI_SVRES_NORMAL || req->next == 0) break;
      /* The next request's first bytes, moved to the area's start. */
      reset_request(req);
      req->detail[0] = '\0';
      req->fill = req->next;
      req->recv[req->fill] = '\0';
      line_pending = true; /* keeps them when more must be read */
      if (eci_event_wait(ses->stop, 0) == 0) {
        *replied = true;
        return ECI_SVRES_INTERRUPT;
      }
    }
  }
}

void *session_thread(void *arg) {
  auto *ses = (ecisvses_t *)arg;
  ecisv_t *sv = ses->server;
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "Session start -> client addr:%s", ses->peer_addr);
  (void)eci_sv_comm_client(ses, ses->port);
  if (ses->fd >= 0) {
    usleep(5000);
    eci_socket_close(ses->fd);
    ses->fd = -1;
  }
  EndedItem item{ses, ses->port};
  /* After the push the listener owns the session. */
  if (eci_msg_spec_post(sv->ended, ses, &item) != 1) {
    /* The stack holds as many entries as sessions may run; a full stack
     * means a lost entry, so the session is unlinked and freed here. */
    unlink_session(item.port, ses);
    free_session(ses);
  }
  /* Wakes a stopping listener; the server stays alive until the release. */
  eci_event_set(sv->session_ended);
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "Session thread terminate.");
  eci_sv_release(sv);
  return nullptr;
}

}  // namespace

extern "C" {

int eci_sv_comm_client(ecisvses_t *ses, ecisvport_t *port) {
  (void)port;
  auto *req = (ecisvreq_t *)eci_g_memdrv.mem_malloc(sizeof(ecisvreq_t));
  if (req == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "[SV] Failed to alloc eudp request desc. [malloc]", nullptr, 0);
    return ECI_SVRES_INTERNAL;
  }
  memset(req, 0, sizeof *req);
  req->cfg = ses->server->cfg;
  const ecisvdef_t *def = req->cfg->def;
  req->dbuf = eci_cs_dbuf_alloc(ECI_CS_SIDE_SERVER, ses->dcomp);
  req->reply = eci_cs_dbuf_alloc(ECI_CS_SIDE_SERVER, ses->dcomp);
  bool ready = req->dbuf != nullptr && req->reply != nullptr;
  if (ready && def->alloc_req != nullptr) ready = (req->data = def->alloc_req(ses)) != nullptr;
  int rc = ECI_SVRES_INTERNAL;
  bool replied = true;
  if (ready) {
    replied = false;
    rc = serve(ses, req, &replied);
  }
  /* The final reply, if any, leaves after every reply held back. */
  ses->hold = 0;
  if (!replied) reply_final(ses, req, rc);
  (void)eci_sv_comm_flush(ses);
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "Session close :%s %s[%d]", eci_sv_comm_message(rc),
                req->detail, rc);
  if (req->data != nullptr && def->free_req != nullptr) def->free_req(req->data);
  eci_cs_dbuf_free(req->dbuf);
  eci_cs_dbuf_free(req->reply);
  eci_g_memdrv.mem_free(req);
  return rc;
}

int eci_sv_session_create(int fd, ecisv_t *sv, ecisvport_t *port) {
  auto *ses = (ecisvses_t *)eci_g_memdrv.mem_malloc(sizeof(ecisvses_t));
  if (ses == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "[SV] Failed to create session descriptor. [malloc]", nullptr, 0);
    return 0;
  }
  memset(ses, 0, sizeof *ses);
  ses->fd = fd;
  ses->server = sv;
  ses->creator = eci_thread_id();
  ses->port = port;
  ses->stop = eci_event_create();
  (void)eci_socket_get_host_address(fd, ses->local_addr, sizeof ses->local_addr, nullptr);
  (void)eci_socket_get_client_address(fd, ses->peer_addr, sizeof ses->peer_addr, &ses->peer_family);
  ses->sel = eci_select_create();
  ses->dcomp = eci_dcomp_create();
  if (ses->stop == nullptr || ses->sel == nullptr || ses->dcomp == nullptr ||
      eci_select_entry(ses->sel, fd) != 1) {
    ses->fd = -1; /* the listener answers 500 and closes it */
    free_session(ses);
    return 0;
  }
  eci_mutex_lock(port->mutex);
  ecisvses_t **tail = &port->sessions;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = ses;
  eci_mutex_unlock(port->mutex);
  __atomic_add_fetch(&sv->refs, 1, __ATOMIC_ACQ_REL);
  /* The thread may end and be reaped before create returns: the handle is
   * stored by the thread's creator under the port's mutex, which reaping
   * also takes before freeing. */
  eci_mutex_lock(port->mutex);
  ses->thread = eci_thread_create(session_thread, ses, 1);
  bool started = ses->thread != nullptr;
  eci_mutex_unlock(port->mutex);
  if (!started) {
    __atomic_sub_fetch(&sv->refs, 1, __ATOMIC_ACQ_REL);
    unlink_session(port, ses);
    ses->fd = -1;
    free_session(ses);
    return 0;
  }
  return 1;
}

int eci_sv_session_cleanup(ecisv_t *sv) {
  if (sv == nullptr || sv->ended == nullptr) return 0;
  EndedItem item{};
  if (eci_msg_spec_peek(sv->ended, &item) != 1) return 0;
  ecisvses_t *ses = item.ses;
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "Session end -> client addr : %s", ses->peer_addr);
  unlink_session(item.port, ses);
  free_session(ses);
  return 1;
}

void eci_sv_session_close_all(ecisv_t *sv) {
  if (sv == nullptr) return;
  for (int i = 0; i < sv->port_count; ++i) {
    ecisvport_t *port = sv->ports[i];
    eci_mutex_lock(port->mutex);
    for (ecisvses_t *s = port->sessions; s != nullptr; s = s->next) eci_event_set(s->stop);
    eci_mutex_unlock(port->mutex);
  }
  /* Every session is waited for: one left running would go on using what
   * the service's caller frees once the stop returns. The event is reset
   * before the stack and the lists are looked at, so a session that ends
   * after the look sets it again and the wait returns at once. No session
   * pointer is held across the wait. */
  int waited_ms = 0;
  for (;;) {
    eci_event_reset(sv->session_ended);
    while (eci_sv_session_cleanup(sv) == 1) --sv->session_count;
    int running = 0;
    for (int i = 0; i < sv->port_count; ++i) {
      ecisvport_t *port = sv->ports[i];
      eci_mutex_lock(port->mutex);
      for (ecisvses_t *s = port->sessions; s != nullptr; s = s->next) ++running;
      eci_mutex_unlock(port->mutex);
    }
    if (running == 0) break;
    int rc = eci_event_wait(sv->session_ended, kSliceMs);
    if (rc == 0) continue;
    if (rc < 0) usleep(kSliceMs * 1000); /* never spin on a failing wait */
    waited_ms += kSliceMs;
    if (waited_ms % kCloseReportMs == 0)
      eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "Waiting for %d session(s) to end. [%d ms]", running, waited_ms);
  }
}

}  // extern "C"
