/*
 * Fuzz target of a client connection's reply reader when requests were
 * sent ahead: the bytes a server sent, then its end of the connection
 * closed, are read as the replies of the requests still owed, one
 * eci_cl_res_read each. Input: a byte whose low 3 bits + 1 are the
 * replies owed, then the bytes (at most 64 KiB).
 *
 * Checks: every read ends (the closed end finishes a short stream); a
 * read that succeeds holds exactly the data its line announced, taken
 * from the bytes received; what a read keeps for the next lies within the
 * receive area; the replies owed count down to 0; and the reads together
 * never take more bytes than were sent.
 */
#include <string.h>
#include <sys/socket.h>

#include "eci_cl.h"
#include "eci_socket.h"
#include "fuzz_util.h"

namespace {

const ecicldef_t kDef = {"fuzz", nullptr, "fuzz-client", 1, 0, 0, 1, nullptr, nullptr, nullptr, nullptr,
                         nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

constexpr size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int owed = (data[0] & 7) + 1;
  ++data;
  --size;
  if (size > kMaxInput) size = kMaxInput;
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0);
  int one = 1 << 20;
  (void)setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
  size_t put = 0;
  while (put < size) {
    int n = eci_socket_send(fds[1], data + put, (int)(size - put));
    if (n <= 0) break; /* a full pair takes what fits */
    put += (size_t)n;
  }
  eci_socket_close(fds[1]);

  ecicl_t cl{};
  ecicsres_t res{};
  cl.mark = ECI_CL_MARK;
  cl.def = &kDef;
  cl.fd = fds[0];
  cl.sel = eci_select_create();
  FUZZ_CHECK(cl.sel != nullptr && eci_select_entry(cl.sel, cl.fd) == 1);
  cl.stop = eci_event_create();
  cl.read_timeout = 1000;
  cl.unread = owed;
  res.dbuf = eci_cs_dbuf_alloc(ECI_CS_SIDE_CLIENT, nullptr);
  FUZZ_CHECK(cl.stop != nullptr && res.dbuf != nullptr);
  size_t taken = 0;
  for (int i = 0; i < owed; i++) {
    int rc = eci_cl_res_read(&cl, &res);
    FUZZ_CHECK(rc == 0 || rc == -1);
    FUZZ_CHECK(res.next >= 0 && res.next <= ECI_CL_RECV_SIZE);
    if (rc != 0) break;
    FUZZ_CHECK(res.dbuf->len >= 0 && res.received == res.dbuf->len);
    FUZZ_CHECK(memchr(res.msg, '\0', sizeof res.msg) != nullptr);
    taken += (size_t)res.dbuf->len;
    FUZZ_CHECK(taken + (size_t)res.next <= put);
  }
  FUZZ_CHECK(cl.unread >= 0 && cl.unread < owed);
  eci_cs_dbuf_free(res.dbuf);
  eci_event_dispose(cl.stop);
  eci_select_dispose(cl.sel);
  eci_socket_close(fds[0]);
  eci_error_clear_all();
  return 0;
}
