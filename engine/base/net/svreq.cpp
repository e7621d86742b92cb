/*
 * One request of a server session: the request line read and checked
 * against the common and the service's command tables, the announced data
 * collected, the login enforced, and the request handed to the service;
 * and the replies the services answer with.
 *
 * Nothing is read past the receive area's fill, and every length that
 * arrives on the wire (the data size argument) is checked against the
 * service's maximum before any room is made for it.
 */
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "cs_int.h"
#include "eci_digest.h"
#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "eci_socket.h"
#include "eci_sv.h"

namespace {

constexpr int kSliceMs = 100;
constexpr int kHa1Max = 128;

__attribute__((format(printf, 3, 4))) void set_detail(char *detail, int size, const char *fmt, ...) {
  if (detail == nullptr || size <= 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(detail, (size_t)size, fmt, ap);
  va_end(ap);
}

int args_error() {
  eci_error_set(nullptr, 0, ECI_SV_E_ARGS, 0, "[SV] Failed to reply message. (arguments error)", nullptr, 0);
  return ECI_SVRES_INTERNAL;
}

/* A line that cannot be formatted (message too long) is never sent. */
int reply_line(ecisvses_t *ses, int ok, int code, int count, int size, const char *msg, char *line) {
  if (ses == nullptr || ses->fd < 0 || msg == nullptr) return -1;
  return eci_sv_ccs_set_res(ok, code, count, size, msg, line, ECI_CS_LINE_MAX);
}

int check_arg_count(ecisvreq_t *req, const ecicscmd_t *cmd) {
  if (req->argc == cmd->tokens - 1) return 0;
  set_detail(req->detail, sizeof req->detail, "command arguments count error[%d]. (%s)", req->argc,
             req->line);
  return ECI_SVRES_BAD_REQUEST;
}

int auth_args(ecisvses_t *ses, ecisvreq_t *req) {
  int rc = eci_sv_ccs_check_sval(req->argv[0], 3, ECI_SV_USER_MAX, "user name (AUTH)", req->detail,
                                 sizeof req->detail);
  if (rc == 0)
    rc = eci_sv_ccs_check_sval(req->argv[1], 3, ECI_SV_USER_MAX, "password (AUTH)", req->detail,
                               sizeof req->detail);
  if (rc == 0)
    rc = eci_sv_ccs_check_sval(req->argv[2], 1, ECI_SV_KIND_SIZE - 1, "auth param (AUTH)", req->detail,
                               sizeof req->detail);
  if (rc != 0) return rc;
  snprintf(ses->user, sizeof ses->user, "%s", req->argv[0]);
  snprintf(ses->response, sizeof ses->response, "%s", req->argv[1]);
  snprintf(req->kind, sizeof req->kind, "%s", req->argv[2]);
  return 0;
}

int login(ecisvses_t *ses, ecisvreq_t *req) {
  int rc = eci_sv_auth_check(ses);
  if (rc != 0) return rc;
  const ecisvdef_t *def = req->cfg->def;
  if (def->auth_req != nullptr) {
    rc = def->auth_req(req, req->data, req->kind);
    if (rc != 0) {
      ses->authenticated = 0;
      return rc;
    }
  }
  return eci_sv_ccs_reply_message(ses, 1, 200, "Authenticated.");
}

int dispatch(ecisvses_t *ses, ecisvreq_t *req) {
  if (req->code == ECI_CCS_CMD_AUTH) return login(ses, req);
  if (req->code == ECI_CCS_CMD_QUIT) return ECI_SVRES_QUIT;
  const ecisvdef_t *def = req->cfg->def;
  return def->reply_req != nullptr ? def->reply_req(ses, req) : ECI_SVRES_NORMAL;
}

/* The n bytes at from, past a complete request, begin the next one (sent
 * before this one's reply was read); they move to the area's start for the
 * session loop. */
void keep_next(ecisvses_t *ses, ecisvreq_t *req, int from, int n) {
  if (n > 0) memmove(req->recv, req->recv + from, (size_t)n);
  req->next = n;
  ses->hold = n > 0;
}

int checked(ecisvreq_t *req, int rc) {
  if (rc != 0) eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "Check request command . [%d] %s", rc, req->detail);
  return rc;
}

int dispatched(ecisvreq_t *req, int rc) {
  if (rc != 0) eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "Reply request. [%d] %s", rc, req->detail);
  return rc;
}

/* ---- replies ------------------------------------------------------------------ */

/* Sends head then data (either may be empty) as if one area. A write is
 * tried before any wait: the socket nearly always has room, and a wait
 * for writability first would cost a poll per reply. Only a write that
 * would block waits, in slices, with the send time-out counted over the
 * empty slices. */
int comm_send_parts(ecisvses_t *ses, const char *head, int head_len, const char *data, int len) {
  int64_t idle_ms = 0;
  int timeout = ses->server != nullptr ? ses->server->cfg->send_timeout : 0;
  while (head_len > 0 || len > 0) {
    int ev = eci_event_wait(ses->stop, 0);
    if (ev == 0) return ECI_SVRES_INTERRUPT;
    if (ev < 0) return ECI_SVRES_INTERNAL;
    int n;
    if (head_len > 0 && len > 0)
      n = eci_socket_send2(ses->fd, head, head_len, data, len);
    else if (head_len > 0)
      n = eci_socket_send(ses->fd, head, head_len);
    else
      n = eci_socket_send(ses->fd, data, len);
    if (n == ECI_SOCKET_WOULD_BLOCK) {
      eciselret_t ready;
      int rc = eci_select_wait(ses->sel, ECI_SELECT_WRITE, kSliceMs, &ready);
      if (rc < 0) return ECI_SVRES_INTERNAL;
      if (rc != 0) {
        idle_ms += kSliceMs;
        if (timeout > 0 && idle_ms / 1000 >= timeout) {
          eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "ses:%d ms:%lld: wsz:%d s:%d", ses->fd,
                        (long long)idle_ms, head_len + len, timeout);
          return ECI_SVRES_SEND_TIMEOUT;
        }
      } else {
        idle_ms = 0;
      }
      continue;
    }
    if (n < 0) return ECI_SVRES_COMM;
    if (n == 0) return ECI_SVRES_BROKEN;
    idle_ms = 0;
    int from_head = n < head_len ? n : head_len;
    head += from_head;
    head_len -= from_head;
    n -= from_head;
    data += n;
    len -= n;
  }
  return ECI_SVRES_NORMAL;
}

/* Every reply of a session goes out here, in order: held back while the
 * session answers a request with others already received behind it (and
 * the reply is small), else sent after what is held, in one write. */
int send_reply(ecisvses_t *ses, const char *head, int head_len, const char *data, int len) {
  const bool fits = ses->held_len + head_len + len <= ECI_SV_HOLD_MAX;
  if (ses->hold && fits && ses->held == nullptr)
    ses->held = (char *)eci_g_memdrv.mem_malloc(ECI_SV_HOLD_MAX + ECI_CS_LINE_MAX);
  if (ses->hold && fits && ses->held != nullptr) {
    if (head_len > 0) memcpy(ses->held + ses->held_len, head, (size_t)head_len);
    if (len > 0) memcpy(ses->held + ses->held_len + head_len, data, (size_t)len);
    ses->held_len += head_len + len;
    return ECI_SVRES_NORMAL;
  }
  if (ses->held_len == 0) return comm_send_parts(ses, head, head_len, data, len);
  /* A head is a reply line (at most ECI_CS_LINE_MAX bytes) and always
   * fits behind what is held; the data goes as the second part. */
  if (head_len > 0 && head_len <= ECI_CS_LINE_MAX) {
    memcpy(ses->held + ses->held_len, head, (size_t)head_len);
    ses->held_len += head_len;
    head_len = 0;
  }
  int n = ses->held_len;
  ses->held_len = 0;
  int rc = comm_send_parts(ses, ses->held, n, head_len > 0 ? head : data, head_len > 0 ? head_len : len);
  if (rc == ECI_SVRES_NORMAL && head_len > 0) rc = comm_send_parts(ses, nullptr, 0, data, len);
  return rc;
}

}  // namespace

int eci_sv_comm_flush(ecisvses_t *ses) {
  if (ses == nullptr || ses->held_len == 0) return ECI_SVRES_NORMAL;
  int n = ses->held_len;
  ses->held_len = 0;
  if (ses->fd < 0) return ECI_SVRES_INTERNAL;
  return comm_send_parts(ses, ses->held, n, nullptr, 0);
}

extern "C" {

int eci_sv_comm_send(ecisvses_t *ses, const void *data, int len) {
  if (ses == nullptr || ses->fd < 0 || (data == nullptr && len > 0)) return ECI_SVRES_INTERNAL;
  return send_reply(ses, nullptr, 0, (const char *)data, len);
}

int eci_sv_ccs_reply_message_int(ecisvses_t *ses, int ok, int code, int count, const char *msg) {
  char line[ECI_CS_LINE_MAX];
  int n = reply_line(ses, ok, code, count, 0, msg, line);
  if (n < 0) return args_error();
  return eci_sv_comm_send(ses, line, n);
}

int eci_sv_ccs_reply_message(ecisvses_t *ses, int ok, int code, const char *msg) {
  return eci_sv_ccs_reply_message_int(ses, ok, code, 0, msg);
}

int eci_sv_ccs_reply_dbuf_int(ecisvses_t *ses, int ok, int code, int count, const char *msg,
                              ecicsdbuf_t *buf) {
  if (buf == nullptr || buf->len < 0 || (buf->len > 0 && buf->data == nullptr)) return args_error();
  char line[ECI_CS_LINE_MAX];
  int n = reply_line(ses, ok, code, count, buf->len, msg, line);
  if (n < 0) return args_error();
  if (eci_cs_dbuf_ins_dat(buf, 0, line, n) != 0) return ECI_SVRES_INTERNAL;
  return eci_sv_comm_send(ses, buf->data, buf->len);
}

int eci_sv_ccs_reply_dbuf(ecisvses_t *ses, int ok, int code, const char *msg, ecicsdbuf_t *buf) {
  return eci_sv_ccs_reply_dbuf_int(ses, ok, code, 0, msg, buf);
}

int eci_sv_ccs_reply_data_int(ecisvses_t *ses, int ok, int code, int count, const char *msg,
                              const void *data, int len) {
  if (len < 0 || (len > 0 && data == nullptr)) return args_error();
  char line[ECI_CS_LINE_MAX];
  int n = reply_line(ses, ok, code, count, len, msg, line);
  if (n < 0) return args_error();
  /* Line and data leave in one write: the client waits for both, and
   * every extra write is an extra wake-up on its side. */
  if (len == 0) return eci_sv_comm_send(ses, line, n);
  if (ses->fd < 0) return ECI_SVRES_INTERNAL;
  return send_reply(ses, line, n, (const char *)data, len);
}

int eci_sv_ccs_reply_data(ecisvses_t *ses, int ok, int code, const char *msg, const void *data,
                          int len) {
  return eci_sv_ccs_reply_data_int(ses, ok, code, 0, msg, data, len);
}

int eci_sv_ccs_reply_direct_message_int(int fd, int ok, int code, int count, const char *msg) {
  if (fd < 0 || msg == nullptr) {
    args_error();
    return -1;
  }
  char line[ECI_CS_LINE_MAX];
  int n = eci_sv_ccs_set_res(ok, code, count, 0, msg, line, sizeof line);
  if (n < 0) return -1;
  return eci_socket_send(fd, line, n) == n ? 0 : -1;
}

int eci_sv_ccs_reply_direct_message(int fd, int ok, int code, const char *msg) {
  return eci_sv_ccs_reply_direct_message_int(fd, ok, code, 0, msg);
}

int eci_sv_ccs_reply_greet(ecisvses_t *ses, ecisvreq_t *req) {
  if (ses == nullptr || req == nullptr || req->reply == nullptr) return args_error();
  const ecisvdef_t *def = req->cfg->def;
  if (eci_digest_generate_nonce(ses->nonce, sizeof ses->nonce) != 0 ||
      eci_cs_greet_build(req->reply, def->name, def->major, def->minor, def->patch, ses->nonce) != 0)
    return ECI_SVRES_INTERNAL;
  return eci_sv_comm_send(ses, req->reply->data, req->reply->len);
}

/* ---- checks ------------------------------------------------------------------- */

int eci_sv_ccs_check_sval(const char *text, int least, int most, const char *label, char *detail,
                          int size) {
  if (text == nullptr || text[0] == '\0') {
    set_detail(detail, size, "Not specified %s.", label);
    return ECI_SVRES_BAD_REQUEST;
  }
  size_t n = strlen(text);
  if (n < (size_t)least) {
    set_detail(detail, size, "%s too small.", label);
    return ECI_SVRES_BAD_REQUEST;
  }
  if (n > (size_t)most) {
    set_detail(detail, size, "%s too long.", label);
    return ECI_SVRES_BAD_REQUEST;
  }
  return 0;
}

int eci_sv_ccs_check_nval(const char *text, int least, int most, const char *label, char *detail,
                          int size, int *value) {
  if (text == nullptr || text[0] == '\0') {
    set_detail(detail, size, "Not specified %s.", label);
    return ECI_SVRES_BAD_REQUEST;
  }
  int64_t v = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      set_detail(detail, size, "Not number %s.", label);
      return ECI_SVRES_BAD_REQUEST;
    }
    if (v <= INT_MAX) v = v * 10 + (*p - '0');
  }
  /* Beyond 32 bits the value reads as the largest one, never wraps. */
  int shown = v > INT_MAX ? INT_MAX : (int)v;
  if (v < least) {
    set_detail(detail, size, "%s too minmam.[size:%d][min:%d]", label, shown, least);
    return ECI_SVRES_BAD_REQUEST;
  }
  if (v > most) {
    set_detail(detail, size, "%s too maxmam.[size:%d][max:%d]", label, shown, most);
    return ECI_SVRES_BAD_REQUEST;
  }
  if (value != nullptr) *value = shown;
  return 0;
}

int eci_sv_auth_check(ecisvses_t *ses) {
  if (ses == nullptr || ses->server == nullptr) return ECI_SVRES_INTERNAL;
  ses->authenticated = 0;
  char ha1[kHa1Max + 1];
  int rc = eci_sv_auth_get_pass(ses->server->cfg, ses->user, ha1, kHa1Max);
  if (rc < 0) return ECI_SVRES_INTERNAL;
  if (rc == 0) return ECI_SVRES_UNAUTHORIZED;
  rc = eci_digest_validate_auth(ha1, ses->nonce, ses->response);
  memset(ha1, 0, sizeof ha1);
  if (rc < 0) return ECI_SVRES_INTERNAL;
  if (rc == 0) return ECI_SVRES_UNAUTHORIZED;
  ses->authenticated = 1;
  return 0;
}

/* ---- requests ----------------------------------------------------------------- */

int eci_sv_ccs_recv_request(ecisvses_t *ses, ecisvreq_t *req) {
  if (ses == nullptr || req == nullptr || req->cfg == nullptr) {
    eci_error_set(nullptr, 0, ECI_SV_E_ARGS, 0, "[SV] Failed to receive request. (arguments error)",
                  nullptr, 0);
    return ECI_SVRES_INTERNAL;
  }
  const ecisvdef_t *def = req->cfg->def;
  ecicsreqln_t ln;
  int rc = eci_cs_req_parse(req->recv, req->fill, def->cmds, def->cmd_count, &ln, req->detail,
                            sizeof req->detail);
  if (rc == ECI_SVRES_PENDING) {
    /* The session loop calls here only once a CR or LF has arrived: a CR
     * still waiting for its LF is the only pending case. */
    return ECI_SVRES_PENDING;
  }
  if (rc != 0) return checked(req, rc);
  memcpy(req->line, ln.line, sizeof req->line);
  req->argc = ln.argc;
  for (int i = 0; i < ECI_CS_REQ_ARGS_MAX; ++i)
    req->argv[i] = i < ln.argc ? req->line + (ln.argv[i] - ln.line) : nullptr;
  req->code = ln.code;
  const ecicscmd_t *cmd = ln.cmd;
  if (req->code == ECI_CCS_CMD_AUTH) {
    if (ses->authenticated) {
      set_detail(req->detail, sizeof req->detail, "Already authenticated.");
      return checked(req, ECI_SVRES_PROTOCOL);
    }
    if ((rc = check_arg_count(req, cmd)) != 0 || (rc = auth_args(ses, req)) != 0) return checked(req, rc);
  } else {
    if (!ses->authenticated) return checked(req, ECI_SVRES_UNAUTHORIZED);
    if ((rc = check_arg_count(req, cmd)) != 0) return checked(req, rc);
    if (def->check_req != nullptr && (rc = def->check_req(ses, req)) != 0) {
      /* A refusal is answered (its standard reply), so a client does not
       * reconnect and send the same request again. */
      if (eci_sv_comm_reply(rc, nullptr, nullptr) == 0) rc = ECI_SVRES_BAD_REQUEST;
      return checked(req, rc);
    }
  }
  int extra = req->fill - ln.taken;
  int mine = 0; /* bytes after the line that are this request's data */
  if (cmd->size_arg > 0) {
    char label[32];
    snprintf(label, sizeof label, "data size (%.4s)", req->line);
    int size = 0;
    rc = eci_sv_ccs_check_nval(req->argv[cmd->size_arg - 1], 0, req->cfg->max_data_size, label,
                               req->detail, sizeof req->detail, &size);
    if (rc != 0) return checked(req, rc);
    if (eci_cs_dbuf_alloc_buf(req->dbuf, size) != 0) return ECI_SVRES_INTERNAL;
    req->dbuf->len = size;
    mine = extra < size ? extra : size;
    if (mine > 0) memcpy(req->dbuf->data, req->recv + ln.taken, (size_t)mine);
    req->received = mine;
    if (mine < size) return ECI_SVRES_PENDING;
  }
  keep_next(ses, req, ln.taken + mine, extra - mine);
  return dispatched(req, dispatch(ses, req));
}

int eci_sv_ccs_recv_data(ecisvses_t *ses, ecisvreq_t *req) {
  if (ses == nullptr || req == nullptr || req->dbuf == nullptr) return ECI_SVRES_INTERNAL;
  if (req->dbuf->data == nullptr) {
    set_detail(req->detail, sizeof req->detail, "not found append data.");
    return ECI_SVRES_BAD_REQUEST;
  }
  int size = req->dbuf->len;
  int mine = req->fill < size - req->received ? req->fill : size - req->received;
  memcpy(req->dbuf->data + req->received, req->recv, (size_t)mine);
  req->received += mine;
  if (req->received < size) return ECI_SVRES_PENDING;
  keep_next(ses, req, mine, req->fill - mine);
  int rc = dispatched(req, dispatch(ses, req));
  if (rc == 0)
    eci_log_print(ECI_LOG_MESSAGE, 0, nullptr, 0, "Request OK (cont receive):[%s] total[%d] size[%d]",
                  req->line, req->received, size);
  return rc;
}

}  // extern "C"
