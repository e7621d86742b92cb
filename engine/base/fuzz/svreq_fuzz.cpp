/*
 * Fuzz target of a server session's request reader: the bytes a client
 * sent, in at most two receipts, go through eci_sv_ccs_recv_request (and
 * eci_sv_ccs_recv_data for announced data), and the session result comes
 * out. Replies go to the other end of a socket pair, drained after each
 * input. Input: a flags byte (bit 0: the session is logged in; bits 1-7:
 * where the bytes split into two receipts), then the bytes.
 *
 * Checks: the result is a session result; the detail is a terminated text
 * within its field; a dispatched or pending request names a command; data
 * received never passes the announced size, which never passes the
 * service's maximum; what is kept for the next request never passes what
 * arrived. The same bytes, as a text, go through the two
 * argument checks.
 */
#include <string.h>
#include <sys/socket.h>

#include <memory>

#include "eci_socket.h"
#include "eci_sv.h"
#include "fuzz_util.h"

namespace {

const ecicscmd_t kCmds[] = {{"ECHO", 901, 2, 1}, {"KRSY", 401, 7, 6}, {"DGDI", 301, 2, 0}};

int reply(ecisvses_t *ses, ecisvreq_t *req) {
  return req->code == 901 ? eci_sv_ccs_reply_data(ses, 1, 200, "echo", req->dbuf->data, req->dbuf->len) : 0;
}

const ecisvdef_t kDef = {2, "fuzz", 0, 1, 0, 0, nullptr, nullptr, nullptr, "passwd", 1,
                         kCmds, 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, reply};

constexpr int kMaxData = 4096;

struct Fixture {
  ecisvcfg_t cfg{};
  ecisv_t sv{};
  ecisvses_t ses{};
  int peer = -1;
  Fixture() {
    cfg.def = &kDef;
    cfg.max_data_size = kMaxData;
    cfg.send_timeout = 1;
    sv.cfg = &cfg;
    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0);
    ses.fd = fds[0];
    peer = fds[1];
    ses.server = &sv;
    ses.sel = eci_select_create();
    FUZZ_CHECK(ses.sel != nullptr && eci_select_entry(ses.sel, ses.fd) == 1);
    ses.stop = eci_event_create();
    memcpy(ses.nonce, "abcdefghijklmnopqrstuvwxyzABCDEF", 33);
  }
  void drain() {
    char buf[8192];
    while (eci_socket_recv(peer, buf, sizeof buf) > 0) {
    }
  }
};

bool is_result(int rc) { return (rc >= 0 && rc <= 15) || (rc > 1000 && rc <= 1008); }

void check_detail(const ecisvreq_t *req) {
  FUZZ_CHECK(memchr(req->detail, '\0', sizeof req->detail) != nullptr);
}

void checks_of_text(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  text = text.c_str(); /* up to the first NUL */
  char detail[ECI_SV_DETAIL_SIZE];
  int v = -1;
  int rc = eci_sv_ccs_check_nval(text.c_str(), 0, kMaxData, "data size (ECHO)", detail, sizeof detail, &v);
  FUZZ_CHECK(rc == 0 || rc == ECI_SVRES_BAD_REQUEST);
  if (rc == 0) FUZZ_CHECK(v >= 0 && v <= kMaxData);
  rc = eci_sv_ccs_check_sval(text.c_str(), 3, 32, "user name (AUTH)", detail, sizeof detail);
  FUZZ_CHECK(rc == 0 || (rc == ECI_SVRES_BAD_REQUEST && strlen(detail) < sizeof detail));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Fixture *fx = new Fixture();
  if (size < 1) return 0;
  uint8_t flags = data[0];
  ++data;
  --size;
  if (size > ECI_SV_RECV_SIZE) size = ECI_SV_RECV_SIZE;
  checks_of_text(data, size);
  auto req = std::make_unique<ecisvreq_t>();
  req->cfg = &fx->cfg;
  req->dbuf = eci_cs_dbuf_alloc(ECI_CS_SIDE_SERVER, nullptr);
  fx->ses.authenticated = flags & 1;
  size_t split = (size_t)(flags >> 1) * size / 128;
  memcpy(req->recv, data, split);
  req->fill = (int)split;
  req->recv[req->fill] = '\0';
  int rc = eci_sv_ccs_recv_request(&fx->ses, req.get());
  FUZZ_CHECK(is_result(rc));
  check_detail(req.get());
  if (rc == ECI_SVRES_PENDING && req->code != 0 && size > split) {
    FUZZ_CHECK(req->dbuf->len > req->received && req->dbuf->len <= kMaxData);
    memcpy(req->recv, data + split, size - split);
    req->fill = (int)(size - split);
    rc = eci_sv_ccs_recv_data(&fx->ses, req.get());
    FUZZ_CHECK(is_result(rc));
    check_detail(req.get());
  }
  if (rc == ECI_SVRES_NORMAL || (rc == ECI_SVRES_PENDING && req->code != 0)) {
    FUZZ_CHECK(req->code != 0);
    FUZZ_CHECK(req->received >= 0 && req->received <= req->dbuf->len);
  }
  /* Bytes past a whole request are kept for the next one, never more than
   * arrived. */
  if (rc == ECI_SVRES_NORMAL) FUZZ_CHECK(req->next >= 0 && (size_t)req->next <= size);
  /* Replies held for requests behind this one go no further here. */
  fx->ses.hold = 0;
  fx->ses.held_len = 0;
  fx->drain();
  eci_cs_dbuf_free(req->dbuf);
  eci_error_clear_all();
  return 0;
}
