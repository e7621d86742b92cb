/*
 * Running services: the registry of at most five servers, starting a
 * server (listening sockets, listener thread), the listener itself, and
 * stopping.
 *
 * Server lifecycle:
 *
 *   configured --[eci_sv_start]--> listening --[stop event, eci_sv_stop]-->
 *     closing (eci_sv_session_close_all: every session ended and freed)
 *     --> listener ended --[every session thread let go: idle event]-->
 *     idle --[owner's reference, eci_sv_release]--> freed (stop_server
 *     called, sockets closed)
 *
 * The caller of eci_sv_stop, the listener and each live session thread
 * hold a reference. eci_sv_stop waits, without a limit, until its own is
 * the last one and then frees the record on the caller's thread: a
 * service's stop_server and the data its sessions use are never reached
 * after the stop has returned. Nothing is ever cancelled; a stop that
 * waits long says so in the engine log.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "cs_int.h"
#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "eci_socket.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kListenSliceMs = 300;
/* How often a stop still waiting for its sessions writes to the log. */
constexpr int kStopReportMs = 5000;

int not_init(int code) {
  eci_error_set(nullptr, 0, code, 0, "[SV] Not initialize server.", nullptr, 0);
  return -1;
}

void free_ports(ecisv_t *sv) {
  for (int i = 0; i < sv->port_count; ++i) {
    ecisvport_t *p = sv->ports[i];
    if (p == nullptr) continue;
    eci_socket_close(p->fd);
    eci_mutex_dispose(p->mutex);
    eci_g_memdrv.mem_free(p);
    sv->ports[i] = nullptr;
  }
  sv->port_count = 0;
}

void free_server(ecisv_t *sv) {
  if (sv->cfg != nullptr && sv->cfg->def != nullptr && sv->cfg->def->stop_server != nullptr &&
      sv->svobj != nullptr)
    sv->cfg->def->stop_server(sv->svobj);
  free_ports(sv);
  eci_event_dispose(sv->stop);
  eci_event_dispose(sv->session_ended);
  eci_event_dispose(sv->idle);
  eci_thread_dispose(sv->thread);
  eci_msg_spec_end(sv->ended);
  eci_sv_cfg_free(sv->cfg);
  eci_g_memdrv.mem_free(sv);
}

int add_port(ecisv_t *sv, int fd, int kind, int port) {
  if (fd < 0) return -1;
  auto *p = (ecisvport_t *)eci_g_memdrv.mem_malloc(sizeof(ecisvport_t));
  ecimutex_t *m = p != nullptr ? eci_mutex_create() : nullptr;
  if (p == nullptr || m == nullptr || sv->port_count >= ECI_SV_MAX_PORTS) {
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[SV] Failed to prepare socket.(create lock error)");
    eci_mutex_dispose(m);
    eci_g_memdrv.mem_free(p);
    eci_socket_close(fd);
    return -1;
  }
  memset(p, 0, sizeof *p);
  p->fd = fd;
  p->mutex = m;
  p->kind = (uint16_t)kind;
  p->port = (uint16_t)port;
  sv->ports[sv->port_count++] = p;
  return 0;
}

int open_sockets(ecisv_t *sv) {
  const ecisvcfg_t *c = sv->cfg;
  if ((c->port_count <= 0 && c->ssl_port_count <= 0) ||
      (c->family == 0 && (c->port_count > 2 || c->ssl_port_count > 2))) {
    eci_error_set(nullptr, 0, ECI_SV_E_PORT_COUNT, 0, "[SV] Illegal specified port count.[open_sockets]",
                  nullptr, 0);
    return -1;
  }
  for (int i = 0; i < c->port_count; ++i) {
    int port = c->ports[i];
    int rc = 0;
    switch (c->family) {
      case 4:
        rc = c->addr_v4[0] != '\0'
                 ? add_port(sv, eci_socket_open_v4(c->addr_v4, port), ECI_SV_KIND_V4, port)
                 : add_port(sv, eci_socket_open_v4_any(port), ECI_SV_KIND_V4_ANY, port);
        break;
      case 6:
        if (c->addr_v6[0] == '\0') {
          eci_error_set(nullptr, 0, ECI_SV_E_NO_V6, 0, "[SV] Not specified 'address_v6'.[open_sockets]",
                        nullptr, 0);
          rc = -1;
        } else {
          rc = add_port(sv, eci_socket_open_v6(c->addr_v6, port), ECI_SV_KIND_V6, port);
        }
        break;
      case 0:
        rc = add_port(sv, eci_socket_open_v6_any(port), ECI_SV_KIND_V6_ANY, port);
        break;
      default: /* 1 and unknown families: Unix-domain sockets only */
        break;
    }
    if (rc == 0)
      rc = add_port(sv, eci_socket_open_unix(port, c->unix_dir, c->unix_perm), ECI_SV_KIND_UNIX, port);
    if (rc != 0) {
      eci_log_print(ECI_LOG_MESSAGE, 0, nullptr, 0, "error");
      return -1;
    }
  }
  if (sv->port_count == 0) {
    eci_error_set(nullptr, 0, ECI_SV_E_CONFIG, 0, "[SV] Failed to start server.(invalid configuration)",
                  nullptr, 0);
    return -1;
  }
  return 0;
}

ecisvport_t *port_of(ecisv_t *sv, int fd) {
  for (int i = 0; i < sv->port_count; ++i)
    if (sv->ports[i]->fd == fd) return sv->ports[i];
  return nullptr;
}

void reap(ecisv_t *sv) {
  while (eci_sv_session_cleanup(sv) == 1) --sv->session_count;
}

void accept_on(ecisv_t *sv, ecisvport_t *port) {
  int fd = eci_socket_accept(port->fd);
  if (fd < 0) {
    eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "Socket accept error.");
    return;
  }
  int limit = sv->cfg->max_session;
  if (sv->session_count >= limit) {
    (void)eci_sv_ccs_reply_direct_message(fd, 0, 503, "Server too busy.");
    eci_socket_close(fd);
    eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "Exceeded the maximum number of sessions. [%d]", limit);
    return;
  }
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "Connect client. [scnt:%d]", sv->session_count + 1);
  if (eci_sv_session_create(fd, sv, port) == 1) {
    ++sv->session_count;
    return;
  }
  (void)eci_sv_ccs_reply_direct_message(fd, 0, 500, "Internal server error.");
  eci_socket_close(fd);
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "Internal server error. Can't create session.");
}

void *listener(void *arg) {
  auto *sv = (ecisv_t *)arg;
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "start server thread ...");
  eciselect_t *sel = eci_select_create();
  for (int i = 0; sel != nullptr && i < sv->port_count; ++i)
    if (eci_select_entry(sel, sv->ports[i]->fd) != 1) {
      eci_select_dispose(sel);
      sel = nullptr;
    }
  while (sel != nullptr && eci_event_wait(sv->stop, 0) == 1) {
    eciselret_t ready;
    int rc = eci_select_wait(sel, 0, kListenSliceMs, &ready);
    if (rc < 0) {
      eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[SV] server select wait error.");
      break;
    }
    reap(sv);
    if (rc != 0) continue;
    for (int i = 0; i < ready.count; ++i) {
      ecisvport_t *port = port_of(sv, ready.fds[i]);
      if (port != nullptr) accept_on(sv, port);
    }
  }
  eci_select_dispose(sel);
  eci_sv_session_close_all(sv);
  for (int i = 0; i < sv->port_count; ++i) {
    eci_socket_close(sv->ports[i]->fd);
    sv->ports[i]->fd = -1;
  }
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "end server thread ...");
  eci_sv_release(sv);
  return nullptr;
}

}  // namespace

pthread_mutex_t *g_cslck = nullptr;
ecisv_t *g_sv_registry[ECI_SV_MAX_SERVERS];

void eci_sv_release(ecisv_t *sv) {
  int32_t left = __atomic_sub_fetch(&sv->refs, 1, __ATOMIC_ACQ_REL);
  if (left == 0) {
    free_server(sv);
  } else if (left == 1) {
    /* Only the owner is left (references are added only by the listener,
     * which holds its own until it ends): it waits for this event before
     * it frees the record, so the record outlives the set. */
    eci_event_set(sv->idle);
  }
}

extern "C" {

void eci_sv_init(void) { memset(g_sv_registry, 0, sizeof g_sv_registry); }

void eci_sv_term(void) {
  for (ecisv_t *&sv : g_sv_registry) {
    if (sv != nullptr) eci_sv_stop(sv);
    sv = nullptr;
  }
}

int eci_sv_get_version(int svid, const char **name, int *major, int *minor, int *patch) {
  const ecisvdef_t *def = eci_sv_get_svdefs(svid);
  if (name != nullptr) *name = def != nullptr ? def->name : nullptr;
  if (major != nullptr) *major = def != nullptr ? def->major : -1;
  if (minor != nullptr) *minor = def != nullptr ? def->minor : -1;
  if (patch != nullptr) *patch = def != nullptr ? def->patch : -1;
  return def != nullptr ? def->patch : 0;
}

ecisv_t *eci_sv_start(const ecisvdef_t *def, ecisvcfg_t *cfg, void *arg) {
  if (def == nullptr || cfg == nullptr) {
    eci_sv_cfg_free(cfg);
    eci_error_set(nullptr, 0, ECI_SV_E_ARGS, 0, "[SV] Failed to start server. not spec args", nullptr, 0);
    return nullptr;
  }
  auto *sv = (ecisv_t *)eci_g_memdrv.mem_malloc(sizeof(ecisv_t));
  if (sv == nullptr) {
    eci_sv_cfg_free(cfg);
    eci_error_set(nullptr, 0, kErrMemory, 0, "[SV] Failed to start server. [malloc]", nullptr, 0);
    return nullptr;
  }
  memset(sv, 0, sizeof *sv);
  sv->cfg = cfg;
  sv->refs = 1;
  if (def->start_server != nullptr) {
    sv->svobj = def->start_server(sv, arg);
    if (sv->svobj == nullptr) {
      eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[SV] Failed to start server. (start '%s')", def->name);
      free_server(sv);
      return nullptr;
    }
  }
  sv->ended = eci_msg_spec_init(cfg->max_session);
  if (sv->ended == nullptr) {
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[SV] Failed to start server. (message initialize error)");
    free_server(sv);
    return nullptr;
  }
  if (open_sockets(sv) != 0) {
    free_server(sv);
    return nullptr;
  }
  sv->stop = eci_event_create();
  sv->session_ended = eci_event_create();
  sv->idle = eci_event_create();
  if (sv->stop == nullptr || sv->session_ended == nullptr || sv->idle == nullptr) {
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[SV] Failed to start server.(create event error)");
    free_server(sv);
    return nullptr;
  }
  sv->refs = 2; /* the owner and the listener */
  sv->thread = eci_thread_create(listener, sv, 1);
  if (sv->thread == nullptr) {
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[SV] Failed to start server. (create thread error)");
    free_server(sv);
    return nullptr;
  }
  return sv;
}

void eci_sv_stop(ecisv_t *sv) {
  if (sv == nullptr) return;
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "server stop.");
  if (sv->thread != nullptr) {
    eci_event_set(sv->stop);
    /* The listener closes every session before it ends; the idle event
     * comes when it and every session thread have let go. Sessions notice
     * the stop within a slice, so this waits for a service call still in
     * progress at most. Only the event tells that the last other holder
     * is done with the record (a count read here could run ahead of it). */
    int waited_ms = 0;
    for (;;) {
      int rc = eci_event_wait(sv->idle, kStopReportMs);
      if (rc == 0) break;
      if (rc < 0) {
        usleep(10 * 1000); /* never spin on a failing wait */
        continue;
      }
      waited_ms += kStopReportMs;
      eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "server stop: waiting for %d thread(s) to end. [%d ms]",
                    (int)__atomic_load_n(&sv->refs, __ATOMIC_ACQUIRE) - 1, waited_ms);
    }
  }
  eci_sv_release(sv);
}

ecisv_t *eci_server_start_int(int svid, const char *spar, void *arg, const eciprop_t *conf,
                              const char *sect) {
  const ecisvdef_t *def = eci_sv_get_svdefs(svid);
  if (def == nullptr) {
    not_init(ECI_SV_E_ARGS);
    return nullptr;
  }
  if (g_cslck == nullptr) {
    not_init(ECI_SV_E_NOT_INIT);
    return nullptr;
  }
  ecisv_t *sv = nullptr;
  ecisvcfg_t *cfg = eci_sv_cfg_get(def, spar, arg, conf, sect);
  if (cfg != nullptr) {
    pthread_mutex_lock(g_cslck);
    int slot = -1;
    for (int i = 0; i < ECI_SV_MAX_SERVERS && slot < 0; ++i)
      if (g_sv_registry[i] == nullptr) slot = i;
    if (slot < 0) {
      eci_sv_cfg_free(cfg);
      eci_error_set(nullptr, 0, ECI_SV_E_MAX_SERVER, 0, "[SV] Failed to initialize server. max start server",
                    nullptr, 0);
    } else {
      sv = eci_sv_start(def, cfg, arg);
      g_sv_registry[slot] = sv;
    }
    pthread_mutex_unlock(g_cslck);
  }
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "server start %s '%s'", sv != nullptr ? "suceess" : "failed",
                def->name);
  return sv;
}

int eci_server_stop(ecisv_t *sv) {
  if (sv == nullptr) return not_init(ECI_SV_E_ARGS);
  if (g_cslck == nullptr) return not_init(ECI_SV_E_NOT_INIT);
  pthread_mutex_lock(g_cslck);
  for (ecisv_t *&slot : g_sv_registry)
    if (slot == sv) slot = nullptr;
  eci_sv_stop(sv);
  pthread_mutex_unlock(g_cslck);
  return 0;
}

}  // extern "C"
