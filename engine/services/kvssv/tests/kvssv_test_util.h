/*
 * Test fixture of the key-value store: a scratch home with its
 * zezizi.ini and password file, the store initialised (which starts the
 * engine) and served on a free loopback port, and clients of it built on
 * the database service's test client with the store's definition and
 * frame type. Key fields are built here as the wire carries them.
 */
#ifndef CORVANTA_TESTS_KVSSV_TEST_UTIL_H
#define CORVANTA_TESTS_KVSSV_TEST_UTIL_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../../base/net/tests/sv_test_util.h"
#include "dbsv_client.h"
#include "dbsv_test_util.h"
#include "eci_kvssv.h"
#include "eci_log.h"
#include "eci_svcfg.h"
#include "eci_svdefs.h"
#include "scratch_dir.h"

namespace kvst {

using dbsvc::Get;
using dbsvc::Pay;
using dbsvc::Reply;

/* A text key field. */
inline Pay &text_key(Pay &p, const std::string &k) {
  p.u16((uint16_t)(0x8000 | k.size()));
  return p.raw(k);
}
/* A big-endian integer key field of size bytes. */
inline Pay &int_key(Pay &p, uint64_t v, int size) {
  p.u16((uint16_t)size);
  for (int i = size - 1; i >= 0; --i) p.u8((uint8_t)(v >> (8 * i)));
  return p;
}
/* One KDVP record. */
inline Pay &record(Pay &p, const Pay &key, const std::string &value) {
  p.raw(key.b);
  p.u16((uint16_t)value.size());
  return p.raw(value);
}

/* A KDVG reply's records, keys as text ("12" for integers). */
struct Page {
  uint32_t total = 0, got = 0, next = 0;
  std::vector<std::pair<std::string, std::string>> rec;
  bool ok = false;
};
inline Page page_of(const Reply &r) {
  Page pg;
  Get g{r.data};
  pg.total = g.u32();
  pg.got = g.u32();
  pg.next = g.u32();
  for (uint32_t i = 0; i < pg.got && g.ok; ++i) {
    uint16_t h = g.u16();
    std::string key;
    if (h & 0x8000) {
      key = g.raw(h & 0x7FFF);
    } else {
      uint64_t v = 0;
      for (int j = 0; j < (h & 0x7FFF); ++j) v = v << 8 | g.u8();
      key = std::to_string(v);
    }
    std::string val = g.raw(g.u16());
    pg.rec.emplace_back(key, val);
  }
  pg.ok = g.ok && g.left() == 0;
  return pg;
}

/* The store served from a scratch home; sections is the workspace part
 * of zezizi.ini (%D stands for the home). */
class KvsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  void TearDown() override {
    if (sv_ != nullptr) eci_kvssv_end(sv_);
  }
  static std::string expand(std::string s, const std::string &home) {
    for (size_t at; (at = s.find("%D")) != std::string::npos;) s.replace(at, 2, home);
    return s;
  }
  /* Writes zezizi.ini and initialises the store; false when init fails. */
  bool init(const std::string &sections, const std::string &environ = "", const std::string &env_header = "[environ]") {
    port_ = reserved_.port();
    std::string ini = env_header + "\nECI_LOG_FILE=" + dir_ / "kvs" + "\nECI_LOG_LEVEL=info\n" + environ +
                      "[server]\naddress_family=4\naddress_v4=127.0.0.1\nport_no=" + std::to_string(port_) +
                      "\nunix_socket_dir=" + dir_.path() + "\n" + server_extra_ + expand(sections, dir_.path());
    if (!dir_.exists("conf")) dir_.mkdir("conf");
    if (!dir_.put("conf/zezizi.ini", ini)) return false;
    sv_ = eci_kvssv_init(dir_.path().c_str(), 0);
    return sv_ != nullptr;
  }
  void start() {
    ASSERT_EQ(eci_sv_auth_create_pass(ECI_SVID_KVS, "alice", "secret", (dir_ / "conf/ruravuzozud").c_str()), 0);
    ASSERT_EQ(eci_kvssv_start(sv_), 0) << eci_error_msg();
  }
  std::string connect() const {
    return "HOST=127.0.0.1;PORT=" + std::to_string(port_) + ";USER=alice;PASSWORD=secret;READ_TIMEOUT=30000;";
  }
  std::unique_ptr<dbsvc::Client> client() {
    auto c = std::make_unique<dbsvc::Client>(connect(), &eci_g_kvs_rep_cldefs, ECI_CS_TYPE_KVS);
    EXPECT_TRUE(c->ok()) << eci_error_code();
    return c;
  }
  /* The engine log written so far. */
  std::string log() const {
    char path[ECI_LOG_PATH_SIZE];
    if (eci_log_get_path(ECI_LOG_STREAM_INF, path) != 0) return "";
    std::string p = path;
    return dir_.get(p.substr(p.rfind('/') + 1));
  }
  ecikvswks_t *wks(const char *name) { return eci_kvssv_find_wks(sv_, name); }

  /* A request whose failure ends the session, read with a plain socket
   * client: the reply lines and "closed" when the connection ended. */
  std::vector<std::string> ending_request(const std::string &cmd, const std::string &frame) {
    std::vector<std::string> lines;
    svtest::RawClient raw("127.0.0.1", port_, dir_.path());
    if (raw.login("alice", "secret", "kvs-server").rfind("*OK", 0) != 0) return lines;
    raw.send(cmd + " " + std::to_string(frame.size()) + "\r\n" + frame);
    for (svtest::Reply r = raw.read(); r.ok; r = raw.read()) lines.push_back(r.line);
    if (raw.closed()) lines.push_back("closed");
    return lines;
  }

  ScratchDir dir_;
  ecikvssv_t *sv_ = nullptr;
  porttest::Reservation reserved_;  /* port_, held for the store's server */
  int port_ = 0;
  std::string server_extra_;  /* more [server] lines */
};

/* A frame around payload as a client sends it. */
inline std::string frame_of(const std::string &payload, int type = ECI_CS_TYPE_KVS, int mark = ECI_CS_MARK_CLIENT) {
  std::string f(8, '\0');
  f[0] = (char)mark;
  f[1] = (char)type;
  uint32_t n = (uint32_t)payload.size();
  for (int i = 0; i < 4; i++) f[4 + i] = (char)(n >> (24 - 8 * i));
  return f + payload;
}

}  // namespace kvst

#endif /* CORVANTA_TESTS_KVSSV_TEST_UTIL_H */
