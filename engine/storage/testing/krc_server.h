/*
 * A test-only replication server for the change-log replica client: the
 * key-value store's replication service (service id 4) reduced to
 * "KRSY", "KRCS" and "KRCR" over one replicated memory workspace, run on
 * the service framework in the calling process. Used by the replica
 * client's tests and its benchmark; the real server is part of the
 * network services.
 *
 *   "KRSY" name role type counter comp size: 571 for another database
 *          name, 573 for roles that do not pair (one must hold bit 0, the
 *          other bit 1), session result 15 when the server's own sync run
 *          fails (for example its log is busy); else "*OK" 200 with the
 *          next step (type 2: 2 when the server holds role bit 0, else 1)
 *          and the server's entries as a kind 5 frame
 *   "KRCS" size: takes the client's image; "KRCR": sends its own
 */
#ifndef CORVANTA_TESTING_KRC_SERVER_H
#define CORVANTA_TESTING_KRC_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "eci_cl.h"
#include "eci_sv.h"
#include "eci_svdefs.h"
#include "eci_wlog.h"
#include "../../base/testing/port_test_util.h"

namespace krcsrv {

/* The server's side of one replicated database, and what the test makes
 * it answer. */
struct ServerState {
  eciwks_t *wks = nullptr;
  const char *name = "kvdb";
  uint8_t role = ECI_REPDEF_ROLE_1;
  int force_next = -1;     /* >= 0: the next step "KRSY" answers */
  int refuse_code = 0;     /* non-zero: "KRSY" is refused with it */
  std::atomic<int> requests{0};
};

inline ServerState *g_srv = nullptr;

/* A TCP port that was free a moment ago (port_test_util.h). */
inline int free_port() { return porttest::free_port(); }

inline constexpr int kKrsy = 401, kKrcs = 402, kKrcr = 403;
inline constexpr int kSesFail = 15;

inline const ecicscmd_t kCmds[] = {{"KRSY", kKrsy, 7, 6}, {"KRCS", kKrcs, 2, 1}, {"KRCR", kKrcr, 1, 0}};

inline int auth(ecisvreq_t *, void *, const char *kind) {
  return strcmp(kind, "kvs-server") == 0 ? 0 : ECI_SVRES_UNAUTHORIZED;
}
inline int check(ecisvses_t *, ecisvreq_t *) { return 0; }
inline void *alloc_req(ecisvses_t *ses) { return ses; }

/* Runs one server-side sync run over the request's frame; the reply frame
 * (entries or image) is left in out. */
inline int serve(ecisvreq_t *req, int type, ecicsdbuf_t *out) {
  eciwlogsync_t *run = eci_wlog_sync_start(g_srv->wks->wk_wlog, 1, type);
  if (run == nullptr) return -1;
  int rc = 0;
  if (req->code == kKrsy && type != 2) {
    run->ws_send = out;
    run->ws_recv = req->dbuf->len > 0 ? req->dbuf : nullptr;
    rc = eci_wlog_sync_prepare(run, 0);
    if (rc == 0) rc = eci_wlog_sync_execute(run);
  } else if (req->code == kKrcs) {
    run->ws_recv = req->dbuf;
    rc = eci_wlog_set_dbimg(run);
  } else if (req->code == kKrcr) {
    run->ws_send = out;
    rc = eci_wlog_get_dbimg(run, 0);
  }
  if (eci_wlog_sync_end(run) != 0) rc = -1;
  return rc;
}

inline int reply(ecisvses_t *ses, ecisvreq_t *req) {
  g_srv->requests++;
  ecicsdbuf_t *out = eci_cs_dbuf_alloc(ECI_CS_SIDE_SERVER, nullptr);
  int res = 0;
  if (req->code == kKrsy) {
    // argv holds the arguments after the command name.
    int role = atoi(req->argv[1]), type = atoi(req->argv[2]);
    if (strcmp(req->argv[0], g_srv->name) != 0) {
      res = eci_sv_ccs_reply_message(ses, 0, 571, "Database is not found.");
    } else if ((role & g_srv->role) != 0 || (role | g_srv->role) != 3) {
      res = eci_sv_ccs_reply_message(ses, 0, 573, "Replication role mismatch.");
    } else if (g_srv->refuse_code != 0) {
      res = eci_sv_ccs_reply_message(ses, 0, g_srv->refuse_code, "Refused.");
    } else if (serve(req, type, out) != 0) {
      res = kSesFail;
    } else {
      // Sync type 2 goes by the roles: the side with role bit 0 holds the
      // master image.
      int next = type == 2 ? ((g_srv->role & ECI_REPDEF_ROLE_0) ? 2 : 1) : 0;
      if (g_srv->force_next >= 0) next = g_srv->force_next;
      res = out->len > 0 ? eci_sv_ccs_reply_dbuf_int(ses, 1, 200, next, "Replication log.", out)
                         : eci_sv_ccs_reply_message_int(ses, 1, 200, next, "Replication log.");
    }
  } else if (req->code == kKrcs) {
    int rc = serve(req, 2, out);
    if (rc == 0) g_srv->wks->wk_wlog->wl_flags &= ~(uint32_t)ECI_WLOG_F_CLEARED;
    res = rc == 0 ? eci_sv_ccs_reply_message_int(ses, 1, 200, 0, "Copy db") : kSesFail;
  } else if (req->code == kKrcr) {
    res = serve(req, 2, out) == 0 ? eci_sv_ccs_reply_dbuf_int(ses, 1, 200, 0, "Copy db", out) : kSesFail;
  }
  eci_cs_dbuf_free(out);
  return res;
}

inline const ecisvdef_t kSvDef = {
    4, "zezizi", 0, 0, 1, 0, nullptr, "conf", nullptr, "ruravuzozud", 33641,
    kCmds, 3, nullptr, nullptr, nullptr, nullptr, alloc_req, nullptr, auth, check, reply,
};

/* Installs the server's definition in slot 4 and starts it on port with
 * its Unix socket in dir; null on failure. *saved receives the slot's old
 * definition, to be put back after eci_server_stop. */
inline ecisv_t *start(ServerState *st, int port, const std::string &dir, const ecisvdef_t **saved) {
  *saved = g_psvdefs[3];
  g_psvdefs[3] = &kSvDef;
  g_srv = st;
  std::string spar = "port_no=" + std::to_string(port) + ";unix_socket_dir=" + dir +
                     ";account=alice:secret;max_data_size=1073741824";
  return eci_server_start_int(4, spar.c_str(), nullptr, nullptr, nullptr);
}

/* start on a port free a moment ago, and on another while the bind finds
 * the port taken meanwhile; *port is the one it listens on. */
inline ecisv_t *start_on_free_port(ServerState *st, const std::string &dir, const ecisvdef_t **saved, int *port) {
  return porttest::start_on_free_port(port, [&](int p) {
    ecisv_t *sv = start(st, p, dir, saved);
    if (sv == nullptr) g_psvdefs[3] = *saved;
    return sv;
  });
}

/* The replica client's connect string for that server. */
inline std::string peer(int port, const std::string &dir) {
  return "PORT=" + std::to_string(port) + ";DOMAIN_DIR=" + dir + ";USER=alice;PASSWORD=secret;READ_TIMEOUT=60";
}

}  // namespace krcsrv

#endif
