/*
 * Client connections: the connect string read and checked, the socket
 * opened, the greeting checked and the digest login; requests sent and
 * replies read in 100 ms slices so that a stop event or a time-out ends
 * them; the polite disconnect.
 *
 * A reply's size field comes from the peer: it is checked (a number, 0 or
 * more, at most INT32_MAX - 1024) and the data buffer grows as bytes
 * arrive, so a hostile size never makes the client allocate it up front.
 *
 * Requests may be sent ahead of their replies (the server answers a
 * connection's requests in order): the connection counts the replies it
 * still owes its caller, and while a later one is owed, bytes that arrive
 * past the reply being read are kept as the start of the next instead of
 * being refused.
 */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "cs_int.h"
#include "eci_cl.h"
#include "eci_digest.h"
#include "eci_environ.h"
#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "eci_socket.h"
#include "eci_str.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kSliceMs = 100;
constexpr int kDefaultTimeoutMs = 30000;
constexpr int32_t kMaxReplySize = INT32_MAX - 1024;

int fail(int code, const char *text) {
  eci_error_set(nullptr, 0, code, 0, "%s", nullptr, 0, text);
  return -1;
}

int warn(const char *text) {
  eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "%s", text);
  return -1;
}

void clear_errors() {
  if (eci_g_envtbl[ECIENV_ERROR_CLEAR_SELF].value.num == 0) eci_error_clear_all();
}

const char *value(const ecipkval_t *param, const char *key) {
  const char *v = key != nullptr ? eci_pkval_search(param, key) : nullptr;
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

/* Seconds as milliseconds, computed in 64 bits; an overflowing product
 * falls back to the default. */
int read_timeout(const char *v, int32_t *out, const char *text) {
  if (v == nullptr) {
    *out = kDefaultTimeoutMs;
    return 0;
  }
  if (!eci_str_is_num(v) || strlen(v) > 18) return fail(ECI_CL_E_TIMEOUT, text);
  int64_t ms = strtoll(v, nullptr, 10) * 1000;
  *out = ms > INT32_MAX ? kDefaultTimeoutMs : (int32_t)ms;
  return 0;
}

int read_keys(ecicl_t *cl, const char *connect) {
  cl->param = eci_pkval_create(connect);
  if (cl->param == nullptr) return -1;
  const ecipkval_t *p = cl->param;
  const ecicldef_t *def = cl->def;
  cl->host = value(p, "HOST");
  const char *port = value(p, "PORT");
  if (port == nullptr) {
    cl->port = def->port;
  } else {
    if (!eci_str_is_num(port) || strlen(port) > 5 || atoi(port) > 65535)
      return fail(ECI_CL_E_PORT, "[CL] Invalid connect paramatar. not specify PORT");
    cl->port = (uint16_t)atoi(port);
  }
  const char *kind = value(p, def->connect_key);
  cl->kind = kind != nullptr ? kind : def->kind;
  cl->user = value(p, "USER");
  cl->password = value(p, "PASSWORD");
  if (!def->raw && cl->user == nullptr)
    return fail(ECI_CL_E_USER, "[CL] Invalid connect paramatar. not specify USER");
  if (!def->raw && cl->password == nullptr)
    return fail(ECI_CL_E_PASSWORD, "[CL] Invalid connect paramatar. not specify PASSWORD");
  if (read_timeout(value(p, "READ_TIMEOUT"), &cl->read_timeout,
                   "[CL] Invalid connect paramatar. invalid value READ_TIMEOUT") != 0 ||
      read_timeout(value(p, "WRITE_TIMEOUT"), &cl->write_timeout,
                   "[CL] Invalid connect paramatar. invalid value WRITE_TIMEOUT") != 0)
    return -1;
  const char *retry = value(p, "LOOP_RETRY");
  cl->loop_retry = retry != nullptr ? atoi(retry) : -1;
  const char *sleep = value(p, "LOOP_SLEEP");
  cl->loop_sleep = sleep != nullptr ? atoi(sleep) : 1000;
  const char *dir = value(p, "DOMAIN_DIR");
  cl->domain_dir = dir != nullptr ? dir : ECI_SOCKET_UNIX_DIR;
  const char *ssl = value(p, "USE_SSL");
  if (ssl != nullptr) {
    if (strcasecmp(ssl, "true") == 0)
      cl->ssl = 1;
    else if (strcasecmp(ssl, "false") != 0)
      return fail(ECI_CL_E_SSL_VALUE, "[CL] Invalid connect paramatar. invalid value USE_SSL");
    if (cl->ssl && cl->host == nullptr)
      return fail(ECI_CL_E_HOST, "[CL] Invalid connect paramatar. not specify HOST");
  }
  const char *verify = value(p, "VERIFY");
  if (verify != nullptr) {
    if (strcmp(verify, "CA") == 0)
      cl->verify = 1;
    else if (strcmp(verify, "FULL") == 0)
      cl->verify = 2;
    else
      return fail(ECI_CL_E_SSL_VALUE, "[CL] Invalid connect paramatar. invalid value VERIFY");
  }
  const char *cacert = value(p, "CACERT");
  if (cacert != nullptr) {
    if (strlen(cacert) >= sizeof cl->cacert)
      return fail(ECI_CL_E_SSL_VALUE, "[CL] Invalid connect paramatar. invalid value CACERT");
    snprintf(cl->cacert, sizeof cl->cacert, "%s", cacert);
  }
  const char *version = value(p, "SSL_VERSION");
  if (version != nullptr) {
    static const char *const kVersions[] = {"TLSv1", "TLSv1.1", "TLSv1.2"};
    for (int i = 0; i < 3; ++i)
      if (strcmp(version, kVersions[i]) == 0) cl->ssl_version = i + 1;
    if (cl->ssl_version == 0)
      return fail(ECI_CL_E_SSL_VALUE, "[CL] Invalid connect paramatar. invalid value SSL_VERSION");
  }
  cl->ciphers = value(p, "CIPHERS");
  return 0;
}

void free_connection(ecicl_t *cl) {
  eci_pkval_destroy(cl->param);
  eci_select_dispose(cl->sel);
  eci_socket_close(cl->fd);
  cl->fd = -1;
  eci_dcomp_dispose(cl->dcomp);
  if (!cl->stop_shared) eci_event_dispose(cl->stop);
  eci_cs_dbuf_free(cl->send);
  eci_mutex_dispose(cl->mutex);
  if (cl->res != nullptr) {
    eci_cs_dbuf_free(cl->res->dbuf);
    eci_g_memdrv.mem_free(cl->res);
  }
  if (cl->obj != nullptr && cl->def->free != nullptr) cl->def->free(cl->obj);
  cl->mark = 0;
  eci_g_memdrv.mem_free(cl);
}

int make_parts(ecicl_t *cl) {
  cl->res = (ecicsres_t *)eci_g_memdrv.mem_malloc(sizeof(ecicsres_t));
  if (cl->res == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "[CL] Failed to connect server.[malloc]", nullptr, 0);
    return -1;
  }
  memset(cl->res, 0, sizeof *cl->res);
  if (!cl->def->raw && (cl->dcomp = eci_dcomp_create()) == nullptr)
    return warn("[CL] Failed to connect server.[initialize compress]");
  if ((cl->send = eci_cs_dbuf_alloc(ECI_CS_SIDE_CLIENT, cl->dcomp)) == nullptr)
    return warn("[CL] Failed to connect server.[alloc send buffer]");
  if ((cl->res->dbuf = eci_cs_dbuf_alloc(ECI_CS_SIDE_CLIENT, cl->dcomp)) == nullptr)
    return warn("[CL] Failed to connect server.[alloc receive buffer]");
  if (cl->stop == nullptr && (cl->stop = eci_event_create()) == nullptr)
    return warn("[CL] Failed to connect server.[create envent]");
  if ((cl->mutex = eci_mutex_create()) == nullptr) return warn("[CL] Failed to connect server.[create mutex]");
  return 0;
}

int open_socket(ecicl_t *cl) {
  cl->fd = cl->host != nullptr ? eci_socket_open_client(cl->host, cl->port)
                               : eci_socket_open_client_unix(cl->port, cl->domain_dir);
  if (cl->fd < 0) return warn("[CL] Failed to connect server.[open socket]");
  if (cl->host != nullptr) eci_socket_set_nodelay(cl->fd);
  eci_error_sys_errno_clear();
  if ((cl->sel = eci_select_create()) == nullptr) return warn("[CL] Failed to connect server.[select]");
  if (eci_select_entry(cl->sel, cl->fd) != 1) return warn("[CL] Failed to connect server.[select entry]");
  return 0;
}

int greet_and_login(ecicl_t *cl) {
  if (cl->def->raw) return cl->def->raw_connect != nullptr ? cl->def->raw_connect(cl) : 0;
  if (eci_cl_res_greeting(cl, cl->res) != 0) return -1;
  char nonce[ECI_CS_NONCE_SIZE];
  if (eci_cs_greet_nonce(cl->res->dbuf, nonce, sizeof nonce) != 0) return -1;
  return eci_cl_req_auth(cl, nonce);
}

/* Keeps the n bytes at from as the start of the next reply. */
void keep_next(ecicsres_t *res, int from, int n) {
  if (n > 0) memmove(res->recv, res->recv + from, (size_t)n);
  res->next = n;
  res->recv[n] = '\0';
}

/* The reply's size field was read by the line parser; the size check
 * keeps a hostile value from reaching any allocation. more: a later
 * request is outstanding, so bytes past this reply are its reply's start. */
int take_line(ecicsres_t *res, bool more, bool *done) {
  ecicsrline_t line;
  int taken = eci_cs_res_parse(res->recv, res->fill, &line);
  if (taken < 0) return -1;
  if (taken == 0) {
    if (res->fill >= ECI_CL_RECV_SIZE)
      return fail(ECI_CL_E_FORMAT, "Failed to receive data. Invalid command format");
    return 0;
  }
  if (line.size > kMaxReplySize) return fail(ECI_CL_E_FORMAT, "Failed to receive data. Invalid command format");
  res->ok = line.ok;
  res->code = line.code;
  res->count = line.count;
  memcpy(res->msg, line.msg, sizeof res->msg);
  eci_cs_dbuf_clear(res->dbuf);
  int size = line.size;
  int extra = res->fill - taken;
  /* A reply without data is whole at its line. A session-ending failure
   * is answered twice (the operation's own "-NG", then the framework's
   * final line) and both often arrive in one read: the bytes after a
   * data-less line are that final line, never this reply's data, and
   * refusing them would lose the operation's answer to a size error.
   * With a later request outstanding they are its answer. */
  if (size == 0) {
    res->received = 0;
    res->fill = 0;
    if (more) keep_next(res, taken, extra);
    *done = true;
    return 0;
  }
  int mine = extra;
  if (extra > size) {
    if (!more) {
      eci_error_set(nullptr, 0, ECI_CL_E_DATA_SIZE, 0,
                    "Failed to receive data. specified data size is wrong.[%d][%d]", nullptr, 0, extra, size);
      return -1;
    }
    mine = size;
  }
  if (mine > 0 && eci_cs_dbuf_set_dat(res->dbuf, res->recv + taken, mine) != 0) return -1;
  res->received = mine;
  res->fill = 0;
  if (extra > mine) keep_next(res, taken + mine, extra - mine);
  res->count = line.count;
  *done = mine == size;
  return size;
}

}  // namespace

ecicl_t *eci_cl_connect_on(const ecicldef_t *def, const char *connect, void *arg, ecievent_t *stop) {
  clear_errors();
  if (def == nullptr) {
    fail(ECI_CL_E_ARGS, "[CL] Not initialize server.");
    return nullptr;
  }
  auto *cl = (ecicl_t *)eci_g_memdrv.mem_malloc(sizeof(ecicl_t));
  if (cl == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "[CL] Failed to connect server.[malloc]", nullptr, 0);
    return nullptr;
  }
  memset(cl, 0, sizeof *cl);
  cl->mark = ECI_CL_MARK;
  cl->fd = -1;
  cl->def = def;
  cl->port = def->port;
  cl->kind = def->kind;
  /* Set from here on, so that the greeting and the login of a connection
   * being made also end when the event is set. */
  cl->stop = stop;
  cl->stop_shared = stop != nullptr ? 1 : 0;
  bool ok = true;
  /* Without a connect string there is no user to log in with: refused
   * like a string without USER. */
  if (connect == nullptr || connect[0] == '\0') {
    cl->read_timeout = cl->write_timeout = kDefaultTimeoutMs;
    cl->domain_dir = ECI_SOCKET_UNIX_DIR;
    if (!def->raw) ok = fail(ECI_CL_E_USER, "[CL] Invalid connect paramatar. not specify USER") == 0;
  } else {
    ok = read_keys(cl, connect) == 0;
  }
  if (ok && def->alloc != nullptr) ok = (cl->obj = def->alloc(cl, arg)) != nullptr;
  if (ok && cl->ssl) ok = fail(ECI_CL_E_SSL, "[CL] not support SSL") == 0;
  ok = ok && make_parts(cl) == 0 && open_socket(cl) == 0 && greet_and_login(cl) == 0;
  if (ok && def->connected != nullptr) ok = def->connected(cl) >= 0;
  if (!ok) {
    free_connection(cl);
    return nullptr;
  }
  return cl;
}

extern "C" {

ecicl_t *eci_cl_connect(const ecicldef_t *def, const char *connect, void *arg) {
  return eci_cl_connect_on(def, connect, arg, nullptr);
}

void eci_cl_disconnect(ecicl_t *cl) {
  clear_errors();
  if (cl == nullptr || cl->mark != ECI_CL_MARK) return;
  if (cl->def->pre_disconnect != nullptr) cl->def->pre_disconnect(cl);
  /* Replies of requests sent ahead come before QUIT's; a read that fails
   * leaves the rest (the connection is gone or out of step). */
  while (!cl->def->raw && cl->unread > 0)
    if (eci_cl_res_read(cl, cl->res) != 0) cl->unread = 0;
  if (cl->def->raw) {
    if (cl->def->raw_disconnect != nullptr) cl->def->raw_disconnect(cl);
  } else if (eci_cl_send_data(cl, "QUIT\r\n", 6) == 0) {
    if (eci_cl_res_read(cl, cl->res) != 0)
      warn("[CL] Failed to disconnect.(read error)");
    else if (!cl->res->ok || cl->res->code != 200)
      eci_error_set(nullptr, 0, ECI_CL_E_DISCONNECT, 0, "[CL] Failed to disconnect. [%d][%s]", nullptr, 0,
                    cl->res->code, cl->res->msg);
  }
  free_connection(cl);
}

int eci_cl_send_data(ecicl_t *cl, const void *data, int len) {
  if (cl == nullptr || cl->mark != ECI_CL_MARK || len < 0 || (len > 0 && data == nullptr))
    return fail(ECI_CL_E_ARGS, "[CL] Failed to send data. (arguments error)");
  const char *p = (const char *)data;
  int64_t idle_ms = 0;
  /* A write is tried first and a wait for writability made only after one
   * would block: a request nearly always fits the socket at once. */
  bool wait = false;
  while (len > 0) {
    if (eci_event_wait(cl->stop, 0) == 0) return fail(ECI_CL_E_STOPPED, "");
    if (wait) {
      eciselret_t ready;
      int rc = eci_select_wait(cl->sel, ECI_SELECT_WRITE, kSliceMs, &ready);
      if (rc < 0) return warn("[CL] Failed to send data [select]");
      if (rc != 0) {
        idle_ms += kSliceMs;
        if (cl->write_timeout > 0 && idle_ms > cl->write_timeout)
          return fail(ECI_CL_E_WRITE_TIMEOUT, "[CL] Failed to send data. write timeout");
        continue;
      }
    }
    if (cl->ssl) return fail(ECI_CL_E_SSL, "[CL] Failed to send data. not support SSL");
    int n = eci_socket_send(cl->fd, p, len);
    wait = n == ECI_SOCKET_WOULD_BLOCK;
    if (wait) continue;
    if (n < 0) return warn("[CL] Failed to send data. [send]");
    if (n == 0) return fail(ECI_CL_E_CLOSED, "[CL] Failed to send data. no write.");
    p += n;
    len -= n;
  }
  return 0;
}

int eci_cl_send_request(ecicl_t *cl, const char *line, ecicsdbuf_t *buf) {
  if (cl == nullptr || line == nullptr) return fail(ECI_CL_E_ARGS, "[CL] Failed to send data. (arguments error)");
  int n = (int)strlen(line);
  int rc;
  if (buf == nullptr || buf->len <= 0) {
    rc = eci_cl_send_data(cl, line, n);
  } else {
    if (eci_cs_dbuf_ins_dat(buf, 0, line, n) != 0) return -1;
    rc = eci_cl_send_data(cl, buf->data, buf->len);
  }
  if (rc == 0) cl->unread++;
  return rc;
}

int eci_cl_res_read(ecicl_t *cl, ecicsres_t *res) {
  if (cl == nullptr || res == nullptr || cl->mark != ECI_CL_MARK)
    return fail(ECI_CL_E_ARGS, "[CL] Failed to receive data. (arguments error)");
  const bool raw = cl->def->raw != 0;
  const bool more = !raw && cl->unread > 1;
  if (cl->unread > 0) cl->unread--;
  /* What an earlier read took past its reply starts this one. */
  res->fill = raw ? 0 : res->next;
  res->next = 0;
  res->received = 0;
  bool in_line = true;
  int size = 0;
  int64_t idle_ms = 0;
  /* The first read waits (the reply to a request just sent is seldom
   * there yet); after a read that brought bytes the next is tried at once
   * and waits only when it would block, so a large reply that is already
   * queued costs no wait per piece. Kept bytes are looked at first. */
  bool wait = true;
  bool have = res->fill > 0;
  for (;;) {
    if (!have) {
      if (eci_event_wait(cl->stop, 0) == 0) return fail(ECI_CL_E_STOPPED, "");
      if (wait && eci_select_soon(cl->sel, 0, ECI_CS_LOOK_NS)) wait = false;
      if (wait) {
        eciselret_t ready;
        int rc = eci_select_wait(cl->sel, 0, kSliceMs, &ready);
        if (rc < 0) return warn("[CL] Failed to receive data [select]");
        if (rc != 0) {
          idle_ms += kSliceMs;
          if (cl->read_timeout > 0 && cl->read_timeout < idle_ms) {
            eci_error_set(nullptr, 0, ECI_CL_E_READ_TIMEOUT, 0,
                          "[CL] Failed to receive data. receive timeout[%d][%d]", nullptr, 0, cl->read_timeout,
                          (int)idle_ms);
            return -1;
          }
          continue;
        }
      }
      if (cl->ssl) return fail(ECI_CL_E_SSL, "[CL] Failed to receive data. not support SSL");
      if (!in_line && !raw) {
        /* The data phase reads straight into the data buffer, at most one
         * byte more than the size still lacks (a byte past the size is the
         * peer's fault, refused as before) or, with a later request
         * outstanding, exactly what it lacks (what follows is the next
         * reply); the buffer grows with what has arrived (at most
         * doubling), never to a size the peer merely announced. */
        ecicsdbuf_t *d = res->dbuf;
        int want = size - res->received;
        int room = d->len > ECI_CL_RECV_SIZE ? d->len : ECI_CL_RECV_SIZE;
        if (room > want) room = more ? want : want + 1;
        if (eci_cs_dbuf_reserve(d, room) != 0) return -1;
        int n = eci_socket_recv(cl->fd, d->data + d->len, room);
        wait = n == ECI_SOCKET_WOULD_BLOCK;
        if (wait) continue;
        if (n < 0) return warn("[CL] Failed to receive data. [receive]");
        if (n == 0) return fail(ECI_CL_E_CLOSED, "[CL] Failed to receive data. no read data.");
        if (n > want) {
          eci_error_set(nullptr, 0, ECI_CL_E_DATA_LONG, 0, "receive data size is too long ss:[%d] rs:[%d]", nullptr,
                        0, size, res->received + n);
          return -1;
        }
        d->len += n;
        res->received += n;
        if (res->received == size) return 0;
        continue;
      }
      int n = eci_socket_recv(cl->fd, res->recv + res->fill, ECI_CL_RECV_SIZE - res->fill);
      wait = n == ECI_SOCKET_WOULD_BLOCK;
      if (wait) continue;
      if (n < 0) return warn("[CL] Failed to receive data. [receive]");
      if (n == 0) return fail(ECI_CL_E_CLOSED, "[CL] Failed to receive data. no read data.");
      res->fill += n;
      res->recv[res->fill] = '\0';
    }
    have = false;
    if (in_line) {
      if (raw && cl->def->raw_reply != nullptr) {
        int rc = cl->def->raw_reply(cl, res);
        if (rc < 0) return -1;
        if (rc == 0) return 0;
        if (rc == 2) continue;
        size = res->dbuf->len;
        in_line = false;
        continue;
      }
      bool done = false;
      size = take_line(res, more, &done);
      if (size < 0) return -1;
      if (res->fill > 0) continue; /* no line end yet */
      if (done) return 0;
      in_line = false;
      continue;
    }
    if (res->received + res->fill > size) {
      eci_error_set(nullptr, 0, ECI_CL_E_DATA_LONG, 0, "receive data size is too long ss:[%d] rs:[%d]", nullptr,
                    0, size, res->received + res->fill);
      return -1;
    }
    if (eci_cs_dbuf_set_dat(res->dbuf, res->recv, res->fill) != 0) return -1;
    res->received += res->fill;
    res->fill = 0;
    if (res->received == size) return 0;
  }
}

int eci_cl_res_greeting(ecicl_t *cl, ecicsres_t *res) {
  if (eci_cl_res_read(cl, res) != 0) return warn("[CL] Failed to connect. greeting error(read error). ");
  if (!res->ok || res->code != 200) {
    eci_error_set(nullptr, 0, ECI_CS_E_GREETING, 0, "[CL] Failed to connect. greeting error[%d][%s]", nullptr, 0,
                  res->code, res->msg);
    return -1;
  }
  char prefix[128];
  snprintf(prefix, sizeof prefix, "%s ", cl->def->name);
  if (strncasecmp(res->msg, prefix, strlen(prefix)) != 0) {
    eci_error_set(nullptr, 0, ECI_CL_E_SERVER, 0, "[CL] Failed to connect. diffrent server[%s]", nullptr, 0,
                  res->msg);
    return -1;
  }
  return 0;
}

int eci_cl_req_auth(ecicl_t *cl, const char *nonce) {
  if (cl == nullptr || cl->mark != ECI_CL_MARK) return fail(ECI_CL_E_ARGS, "[CL] Failed to authenticaiton.");
  char line[ECI_CS_LINE_MAX];
  /* A login is never sent without a digest: an empty nonce fails here
   * instead of sending part of the password. */
  if (eci_digest_auth_line(line, sizeof line, cl->user, cl->password, nonce, cl->kind) < 0)
    return warn("[CL] Failed to authenticaiton. generate key");
  int rc = eci_cl_send_data(cl, line, (int)strlen(line));
  memset(line, 0, sizeof line);
  if (rc != 0) return -1;
  if (eci_cl_res_read(cl, cl->res) != 0) return warn("[CL] Failed to authenticaiton.(read error)");
  ecicsres_t *res = cl->res;
  if (res->ok && res->code == 200) return 0;
  if (res->code == 401)
    eci_error_set(nullptr, 0, ECI_CL_E_UNAUTHORIZED, 0, "Unauthorized [%d][%s]", nullptr, 0, res->code, res->msg);
  else if (res->code == 571)
    eci_error_set(nullptr, 0, ECI_CL_E_DB_NOT_FOUND, 0, "%s", nullptr, 0, res->msg);
  else
    eci_error_set(nullptr, 0, ECI_CL_E_AUTH, 0, "Authorization error [%d][%s]", nullptr, 0, res->code, res->msg);
  return -1;
}

}  // extern "C"
