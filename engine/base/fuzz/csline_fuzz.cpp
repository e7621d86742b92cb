/*
 * Fuzz target of the service protocol's lines. Input: a mode byte (even:
 * reply lines as a client reads them; odd: request lines as a server
 * reads them), then the received bytes.
 *
 * The bytes sit in an area of exactly their size. A reply line that reads
 * must end in CR LF within the bytes, have a size of 0 or more and a
 * message that fits its field, and read back the same when written again
 * by the server's writer. A request line that parses must name a command
 * of the tables, hold at most 10 arguments without blanks inside the line
 * copy, and take no more than was received.
 */
#include <string.h>

#include <vector>

#include "eci_csproto.h"
#include "fuzz_util.h"

namespace {

const ecicscmd_t kService[] = {
    {"KRSY", 401, 7, 6}, {"KRCS", 402, 2, 1}, {"KRCR", 403, 1, 0}, {"DGDI", 301, 2, 0},
};

void reply(const char *p, int len) {
  ecicsrline_t r;
  int taken = eci_cs_res_parse(p, len, &r);
  FUZZ_CHECK(taken >= -1 && taken <= len);
  if (taken <= 0) return;
  FUZZ_CHECK(taken >= 2 && p[taken - 2] == '\r' && p[taken - 1] == '\n');
  FUZZ_CHECK(r.size >= 0 && (r.ok == 0 || r.ok == 1) && strlen(r.msg) < ECI_CS_MSG_SIZE);
  /* Written again, it reads the same (when the message has no CR LF and
   * still fits the writer's line). */
  if (strstr(r.msg, "\r\n") != nullptr) return;
  char line[ECI_CS_LINE_MAX];
  int n = eci_sv_ccs_set_res(r.ok, r.code, r.count, r.size, r.msg, line, sizeof line);
  if (n < 0) return;
  ecicsrline_t again;
  FUZZ_CHECK(eci_cs_res_parse(line, n, &again) == n);
  FUZZ_CHECK(again.code == r.code && again.count == r.count && again.size == r.size);
  FUZZ_CHECK(again.ok == (r.ok ? 1 : 0));
}

void request(const char *p, int len) {
  ecicsreqln_t r;
  char detail[256];
  int rc = eci_cs_req_parse(p, len, kService, 4, &r, detail, sizeof detail);
  FUZZ_CHECK(rc == 0 || rc == ECI_SVRES_BAD_REQUEST || rc == ECI_SVRES_PENDING);
  FUZZ_CHECK(strlen(detail) < sizeof detail);
  if (rc == ECI_SVRES_PENDING) {
    FUZZ_CHECK(len < ECI_CS_LINE_MAX);
    return;
  }
  if (rc != 0) return;
  FUZZ_CHECK(r.taken > 0 && r.taken <= len && r.taken <= ECI_CS_LINE_MAX);
  FUZZ_CHECK(strlen(r.line) == 4 && r.cmd != nullptr && r.code == r.cmd->code);
  FUZZ_CHECK(memcmp(r.line, p, 4) == 0);
  FUZZ_CHECK(r.argc >= 0 && r.argc <= ECI_CS_REQ_ARGS_MAX);
  for (int i = 0; i < r.argc; ++i) {
    FUZZ_CHECK(r.argv[i] > r.line && r.argv[i] < r.line + ECI_CS_LINE_MAX);
    size_t n = strlen(r.argv[i]);
    FUZZ_CHECK(n > 0 && strpbrk(r.argv[i], " \t\r\n") == nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  fuzz_engine_start();
  std::vector<char> bytes(data + 1, data + size);
  const char *p = bytes.empty() ? "" : bytes.data();
  if (data[0] % 2 == 0)
    reply(p, (int)bytes.size());
  else
    request(p, (int)bytes.size());
  eci_error_clear_all();
  return 0;
}
