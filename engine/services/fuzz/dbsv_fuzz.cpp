/*
 * Fuzz target of the database service's request payload readers: one
 * request per input, sent over a fresh loopback connection to the service
 * running on a small database (columns 1 "h" fixed rate, 2 "m" rate
 * history, 3 "lf" low rate double, 4 "lv" low rate text, a few samples
 * each).
 *
 * Input: byte 0 picks the command (modulo the table below); for the
 * cursor commands byte 1 is the cursor number (modulo 10); the rest is the
 * payload of the request's data frame (none for DMOV and DCLS).
 *
 * Whatever the payload, a reply must come back, and only one of the
 * service's answers: 200, 400 (bad request), 500, 581 or 582.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "../testing/dbsv_client.h"
#include "eci_socket.h"
#include "fuzz_check.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_dbsv.h"
#include "sdts_ins.h"

namespace {

struct Cmd {
  const char *name;
  bool cursor;   /* takes a cursor number */
  bool payload;  /* carries a data frame */
};

const Cmd kCmds[] = {
    {"DGCO", false, true}, {"DINS", false, true}, {"DOPN", false, true}, {"DGCD", false, true},
    {"DGCL", false, true}, {"DSSR", false, true}, {"DOPE", false, true}, {"DGCI", false, true},
    {"DEXT", true, true},  {"DGCS", true, true},  {"DMOV", true, false}, {"DCLS", true, false},
};

constexpr uint64_t kNs = 1000000000ull;
constexpr uint64_t T0 = 1700000000ull * kNs;

std::string g_connect;
std::string g_dir;  // the database's folder, removed when the process ends

void remove_dir()
{
  std::error_code ignored;
  std::filesystem::remove_all(g_dir, ignored);
}

bool setup()
{
  char dir[] = "/tmp/dbsv_fuzz_XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  g_dir = dir;
  std::atexit(remove_dir);
  if (sd_init(nullptr) != 0) return false;
  sdtsdb_t *db = sdts_open_db((std::string("DB_PATH=") + dir + "/db;").c_str());
  if (db == nullptr) return false;
  const char *pars[] = {"COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=64",
                        "COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=1;SAVE_COUNT=64",
                        "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64",
                        "COL_TYPE=L;DATA_TYPE=string;LV_MAX=32;SAVE_COUNT=64"};
  const char *names[] = {"h", "m", "lf", "lv"};
  for (int c = 0; c < 4; c++)
    if (sdts_create_col(db, names[c], pars[c]) != c + 1) return false;
  for (int i = 0; i < 8; i++) {
    double d = i;
    int32_t k = i;
    sdts_insert(db, 1, T0 + (uint64_t)i * kNs, &d, 1);
    sdts_insert(db, 2, T0 + (uint64_t)i * kNs, &k, 1);
    sdts_insert(db, 3, T0 + (uint64_t)i * kNs, &d, 1);
    sdts_insert(db, 4, T0 + (uint64_t)i * kNs, "text", 4);
  }
  int fd = eci_socket_open_v4("127.0.0.1", 0);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, (sockaddr *)&sa, &len);
  eci_socket_close(fd);
  int port = ntohs(sa.sin_port);
  /* A small data limit, so that large buffer sizes meet the cap. */
  std::string spar = "address_family=4;address_v4=127.0.0.1;port_no=" + std::to_string(port) +
                     ";unix_socket_dir=" + dir + ";account=fuzz:fuzz;MAX_REC_CNT=16;max_data_size=1048576;";
  if (sdts_dbsv_start(db, spar.c_str()) == nullptr) return false;
  g_connect = "HOST=127.0.0.1;PORT=" + std::to_string(port) + ";USER=fuzz;PASSWORD=fuzz;READ_TIMEOUT=20000";
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool ready = setup();
  FUZZ_CHECK(ready);
  if (size < 2 || size > 65536) return 0;
  const Cmd &cmd = kCmds[data[0] % (sizeof kCmds / sizeof kCmds[0])];
  std::string line = cmd.name;
  if (cmd.cursor) line += " " + std::to_string(data[1] % 10);
  std::string payload((const char *)data + 2, size - 2);
  dbsvc::Client cl(g_connect);
  FUZZ_CHECK(cl.ok());
  /* Open a cursor first, so that the cursor commands meet a live one. */
  if (cmd.cursor) {
    dbsvc::Pay p;
    p.u32(2).u32(3).u32(4).u64(T0).u64(T0 + 7 * kNs).u64(0).u32(0);
    FUZZ_CHECK(cl.call("DOPN", p).ok);
  }
  dbsvc::Reply r = cl.call(line, cmd.payload ? &payload : nullptr);
  FUZZ_CHECK(r.sent);
  FUZZ_CHECK(r.code == 200 || r.code == 400 || r.code == 500 || r.code == 581 || r.code == 582);
  if (r.ok && (strcmp(cmd.name, "DOPN") == 0 || strcmp(cmd.name, "DOPE") == 0 || strcmp(cmd.name, "DMOV") == 0 ||
               strcmp(cmd.name, "DEXT") == 0)) {
    dbsvc::Get g{r.data};
    dbsvc::cur_head(g);
    FUZZ_CHECK(g.ok);
  }
  return 0;
}
