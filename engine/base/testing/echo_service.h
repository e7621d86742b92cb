/*
 * A test service for the service framework, installed as service id 2 (a
 * slot no shipped service uses), and its client definition.
 *
 *   "ECHO <size>"  carries a data frame of size bytes; answered "*OK 200"
 *                  with the same bytes as data
 *   "REFU"         always refused by check_req (7, detail "refused here")
 *
 * Logins come from the parameter string's "account" keys; the client kind
 * must be "echo-client".
 */
#ifndef CORVANTA_TESTING_ECHO_SERVICE_H
#define CORVANTA_TESTING_ECHO_SERVICE_H

#include <stdio.h>
#include <string.h>

#include "eci_cl.h"
#include "eci_error.h"
#include "eci_sv.h"

namespace echosvc {

constexpr int kId = 2;
constexpr int kEchoCode = 901;
constexpr int kRefuseCode = 902;

inline const ecicscmd_t kCmds[] = {
    {"ECHO", kEchoCode, 2, 1},
    {"REFU", kRefuseCode, 1, 0},
};

inline int auth(ecisvreq_t *, void *, const char *kind) {
  return strcmp(kind, "echo-client") == 0 ? 0 : ECI_SVRES_UNAUTHORIZED;
}

inline int check(ecisvses_t *, ecisvreq_t *req) {
  if (req->code != kRefuseCode) return 0;
  snprintf(req->detail, sizeof req->detail, "refused here");
  return ECI_SVRES_BAD_REQUEST;
}

inline int reply(ecisvses_t *ses, ecisvreq_t *req) {
  if (req->code != kEchoCode) return 0;
  return eci_sv_ccs_reply_data(ses, 1, 200, "echo", req->dbuf->data, req->dbuf->len);
}

inline void *alloc_req(ecisvses_t *ses) { return ses; }

inline const ecisvdef_t kDef = {
    kId, "echo", 0, 1, 2, 3, nullptr, "conf", "echo.ini", "echopasswd", 33741,
    kCmds, 2, nullptr, nullptr, nullptr, nullptr, alloc_req, nullptr, auth, check, reply,
};

/* Installs the definitions; returns what was there before. */
inline const ecisvdef_t *install() {
  const ecisvdef_t *old = g_psvdefs[kId - 1];
  g_psvdefs[kId - 1] = &kDef;
  return old;
}

/* ---- client ------------------------------------------------------------- */

/* One echo round trip of len bytes on a connection; 0, or -1 with the
 * error recorded (a refused request records 500000 + the reply code). */
inline int echo(ecicl_t *cl, const char *data, int len) {
  ecicsdbuf_t *buf = cl->send;
  eci_cs_dbuf_clear(buf);
  if (len > 0 && eci_cs_dbuf_set_dat(buf, data, len) != 0) return -1;
  char line[64];
  snprintf(line, sizeof line, "ECHO %d\r\n", len);
  if (eci_cl_send_request(cl, line, buf) != 0 || eci_cl_res_read(cl, cl->res) != 0) return -1;
  if (!cl->res->ok) {
    eci_error_set(nullptr, 0, 500000 + cl->res->code, 0, "%s", nullptr, 0, cl->res->msg);
    return -1;
  }
  return cl->res->dbuf->len == len && memcmp(cl->res->dbuf->data, data, (size_t)len) == 0 ? 0 : -1;
}

/* What a client thread's loop reports to its test (the user argument). */
struct Probe {
  int refuse = 0;  /* non-zero: each pass sends "REFU" */
  int echoes = 0;  /* passes that echoed, read and written atomically */
};

/* Client thread callbacks: each loop pass sends one echo, or "REFU". */
inline int cl_start(ecicl_t *) { return 0; }
inline int cl_loop(ecicl_t *cl) {
  auto *probe = (Probe *)cl->obj;
  if (probe->refuse) {
    if (eci_cl_send_data(cl, "REFU\r\n", 6) != 0 || eci_cl_res_read(cl, cl->res) != 0) return -1;
    eci_error_set(nullptr, 0, 500000 + cl->res->code, 0, "%s", nullptr, 0, cl->res->msg);
    return -1;
  }
  if (echo(cl, "ping", 4) != 0) return -1;
  __atomic_add_fetch(&probe->echoes, 1, __ATOMIC_RELAXED);
  return 0;
}
inline void cl_stop(ecicl_t *) {}
inline void *cl_alloc(ecicl_t *, void *arg) {
  static Probe idle;
  return arg != nullptr ? arg : &idle;
}

inline const ecicldef_t kClDef = {
    "echo", nullptr, "echo-client", 1, 2, 3, 33741, cl_start, cl_loop, cl_stop, cl_alloc, nullptr,
    0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace echosvc

#endif /* CORVANTA_TESTING_ECHO_SERVICE_H */
