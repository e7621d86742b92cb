/*
 * krc.cpp - the change-log replica client: one synchronisation of a
 * change log against the key-value store service of its replica, over a
 * bare client connection (service id 4).
 *
 *   start run --no peer configured--> type 2: clear the cleared flag, done
 *                                     types 0, 1: KRSY locally
 *   start run --connect fails--> types 0, 2: fail (192432)
 *                                type 1: KRSY locally (no peer)
 *   start run --connected--> KRSY --next step 1--> KRCS
 *                                 --next step 2--> KRCR
 *                                 --else--> done
 *   every path after the start ends the run.
 *
 * The protocol has no way to authenticate the server: the client logs in
 * to it, but a false server at the configured address would be believed.
 * What such a server can send is limited by the checks of the frame
 * readers (wlog_frame.cpp, wlog_image.cpp): nothing is used before its
 * lengths were checked against what arrived.
 */
#include <stdio.h>

#include "eci_cl.h"
#include "eci_svdefs.h"
#include "eci_wlog.h"
#include "wlog_int.h"

namespace {

constexpr int kSvidKvs = 4;

/* One "KRSY" exchange; cl null runs it locally. */
int krsy(eciwlogsync_t *run, ecicl_t *cl, int *answer) {
  eciwlog_t *log = run->ws_log;
  const ecirepdef_t *def = log->wl_def;
  int type = run->ws_type;
  if (type != 2) {
    run->ws_send = cl != nullptr ? cl->send : nullptr;
    if (eci_wlog_sync_prepare(run, def->rd_comp) != 0)
      return WLOG_ERR(ECI_KRC_E_PREPARE, "[KRC] Failed to prepare replication sync.");
  }
  if (cl == nullptr) {
    run->ws_recv = nullptr;
    if (eci_wlog_sync_execute(run) == 0) return 0;
    return WLOG_ERR(ECI_KRC_E_EXECUTE, "[KRC] Failed to execute replication storage sync.");
  }
  int size = type != 2 ? cl->send->len : 0;
  if (type == 2) eci_cs_dbuf_clear(cl->send);
  char line[512];
  snprintf(line, sizeof line, "KRSY %s %d %d %lld %d %d\r\n", def->rd_name != nullptr ? def->rd_name : "",
           (int)def->rd_role, type, (long long)log->wl_repid_cnt, (int)def->rd_comp, size);
  if (eci_cl_send_request(cl, line, cl->send) != 0)
    return WLOG_ERR(ECI_KRC_E_KRSY, "[KRC] Failed to send command and data");
  if (eci_cl_res_read(cl, cl->res) != 0)
    return WLOG_ERR(ECI_KRC_E_KRSY, "[KRC] Failed to receive command response.");
  ecicsres_t *res = cl->res;
  *answer = res->count;
  if (res->ok && res->code == 200) {
    run->ws_recv = res->dbuf;
  } else {
    run->ws_recv = nullptr;
    WLOG_ERR(ECI_KRC_E_KRSY, "[KRC-KRSY] Failed to execute command on server. [%d][%d][%s]", res->code,
             res->count, res->msg);
    if (type != 1) return -1;
  }
  if (type == 2) return 0;
  if (eci_wlog_sync_execute(run) != 0)
    return WLOG_ERR(ECI_KRC_E_EXECUTE, "[KRC] Failed to execute replication net sync.");
  return 0;
}

int krcs(eciwlogsync_t *run, ecicl_t *cl, int *answer) {
  run->ws_send = cl->send;
  eci_cs_dbuf_clear(cl->send);
  if (eci_wlog_get_dbimg(run, run->ws_log->wl_def->rd_comp) != 0)
    return WLOG_ERR(ECI_KRC_E_COPY, "[KRC] Failed to get db image.");
  char line[64];
  snprintf(line, sizeof line, "KRCS %d\r\n", (int)cl->send->len);
  if (eci_cl_send_request(cl, line, cl->send) != 0) return WLOG_ERR(ECI_KRC_E_COPY, "[KRC] Failed to send command.");
  if (eci_cl_res_read(cl, cl->res) != 0)
    return WLOG_ERR(ECI_KRC_E_COPY, "[KRC] Failed to receive command response.");
  ecicsres_t *res = cl->res;
  if (res->ok && res->code == 200) return 0;
  *answer = res->count;
  return WLOG_ERR(ECI_KRC_E_REFUSED, "[KRC-KRCS] Failed to execute command on server. [%d][%d][%s]", res->code,
                  res->count, res->msg);
}

int krcr(eciwlogsync_t *run, ecicl_t *cl, int *answer) {
  if (eci_cl_send_data(cl, "KRCR\r\n", 6) != 0) return WLOG_ERR(ECI_KRC_E_KRCR_SEND, "[KRC] Failed to send command.");
  if (eci_cl_res_read(cl, cl->res) != 0)
    return WLOG_ERR(ECI_KRC_E_COPY, "[KRC] Failed to receive command response.");
  ecicsres_t *res = cl->res;
  if (res->ok && res->code == 200) {
    run->ws_recv = res->dbuf;
    if (eci_wlog_set_dbimg(run) != 0) return WLOG_ERR(ECI_KRC_E_COPY, "[KRC] Failed to set db image.");
    return 0;
  }
  *answer = res->count;
  return WLOG_ERR(ECI_KRC_E_REFUSED, "[KRC-KRCR] Failed to execute command on server. [%d][%d][%s]", res->code,
                  res->count, res->msg);
}

/* The errors recorded so far, kept across the connection's close, which
 * empties the thread's error record. */
struct SavedErrors {
  struct Entry {
    int code;
    char msg[256];
  } e[ECI_ERR_STACK_MAX];
  int n = 0;
  void save() {
    n = 0;
    const ecieinf_t *first = eci_error_get_stack(), *last = eci_error_get_last_einf();
    for (const ecieinf_t *p = first; first != nullptr && last != nullptr && p <= last; ++p, ++n) {
      e[n].code = p->code;
      snprintf(e[n].msg, sizeof e[n].msg, "%s", p->msg != nullptr ? p->msg : "");
    }
  }
  void restore() const {
    for (int i = 0; i < n; ++i) eci_error_set(nullptr, 0, e[i].code, 0, "%s", nullptr, 0, e[i].msg);
  }
};

bool has_peer(const ecirepdef_t *def) {
  return def->rd_rep_prop != nullptr && def->rd_peer != nullptr && def->rd_peer[0] != '\0';
}

}  // namespace

extern "C" int eci_kvssv_repcl_sync(eciwlog_t *log, int type, int *answer) {
  int dummy = 0;
  if (answer == nullptr) answer = &dummy;
  *answer = 0;
  if (log == nullptr || log->wl_def == nullptr)
    return WLOG_ERR(ECI_WLOG_E_NODEF, "[WLOG] DB is not defined replication definition.");
  eciwlogsync_t *run = eci_wlog_sync_start(log, 0, type);
  if (run == nullptr) return WLOG_ERR(ECI_KRC_E_START, "[KRC] Failed to start replication sync.");
  const ecirepdef_t *def = log->wl_def;
  int rc = 0;
  if (has_peer(def)) {
    ecicl_t *cl = eci_cl_connect(eci_cs_get_cldefs(kSvidKvs), def->rd_peer, nullptr);
    if (cl != nullptr) {
      eci_cs_dbuf_clear(cl->send);
      rc = krsy(run, cl, answer);
      if (rc == 0 && *answer == 1) rc = krcs(run, cl, answer);
      else if (rc == 0 && *answer == 2) rc = krcr(run, cl, answer);
      run->ws_send = nullptr;
      run->ws_recv = nullptr;
      SavedErrors saved;
      if (rc != 0) saved.save();
      eci_cl_disconnect(cl);
      if (rc != 0) saved.restore();
    } else {
      WLOG_ERR(ECI_WLOG_E_CONNECT, "[KRC] Failed to connect replication sync.");
      if (type != 1) {
        rc = -1;
      } else {
        run->ws_flags |= ECI_WLOG_SF_NOPEER;
        rc = krsy(run, nullptr, answer);
      }
    }
  } else if (type != 2) {
    rc = krsy(run, nullptr, answer);
  }
  if (rc == 0 && type == 2) log->wl_flags &= ~(uint32_t)ECI_WLOG_F_CLEARED;
  if (eci_wlog_sync_end(run) != 0) WLOG_ERR(ECI_KRC_E_END, "[KRS] Failed to cleanup replication sync.");
  return rc;
}
