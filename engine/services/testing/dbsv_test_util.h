/*
 * Test fixture of the database service: the engine started, a database in
 * a scratch folder with one column of each kind, the service started on a
 * free loopback port, and clients connected to it.
 */
#ifndef CORVANTA_TESTS_DBSV_TEST_UTIL_H
#define CORVANTA_TESTS_DBSV_TEST_UTIL_H

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "../../base/net/tests/sv_test_util.h"
#include "dbsv_client.h"
#include "eci_socket.h"
#include "scratch_dir.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_cur.h"
#include "sdts_dbsv.h"
#include "sdts_ins.h"

namespace dbsvt {

constexpr uint64_t kNs = 1000000000ull;
constexpr uint64_t T0 = 1700000000ull * kNs;

/* A port that was free a moment ago: a server starts through
 * porttest::start_on_free_port, which takes another when it was taken
 * meanwhile. */
inline int free_port() { return porttest::free_port(); }

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DBSV_HOME");
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(sd_init(nullptr), 0) << sd_get_err_msg();
    db_ = sdts_open_db(("DB_PATH=" + dir_ / "db" + ";" + db_par()).c_str());
    ASSERT_NE(db_, nullptr) << sd_get_err_msg();
    port_ = free_port();
  }
  void TearDown() override {
    if (sv_ != nullptr) sdts_dbsv_stop(sv_);
    if (db_ != nullptr) sdts_close_db(db_);
    sd_end();
  }
  virtual std::string db_par() { return ""; }

  /* Starts the service with extra keys of the parameter string, on a port
   * free a moment before (port_). */
  void start(const std::string &extra = "") {
    sv_ = porttest::start_on_free_port(&port_, [&](int port) {
      std::string par = "address_family=4;address_v4=127.0.0.1;port_no=" + std::to_string(port) +
                        ";unix_socket_dir=" + dir_.path() + ";account=alice:secret;" + extra;
      return sdts_dbsv_start(db_, par.c_str());
    });
    ASSERT_NE(sv_, nullptr) << sd_get_err() << " " << sd_get_err_msg();
  }
  std::string connect(const std::string &extra = "") const {
    return "HOST=127.0.0.1;PORT=" + std::to_string(port_) + ";USER=alice;PASSWORD=secret;READ_TIMEOUT=10000;" +
           extra;
  }
  std::unique_ptr<dbsvc::Client> client() {
    auto c = std::make_unique<dbsvc::Client>(connect());
    EXPECT_TRUE(c->ok()) << eci_error_code();
    return c;
  }

  /* A request whose failure ends the session: the service's "-NG" line
   * and the framework's closing line arrive together, so they are read
   * with a plain socket client. Returns the reply lines, the connection's
   * end marked "closed". */
  std::vector<std::string> ending_request(const std::string &cmd, const std::string &payload) {
    std::vector<std::string> lines;
    svtest::RawClient raw("127.0.0.1", port_, dir_.path());
    if (raw.login("alice", "secret", "DBCS").rfind("*OK", 0) != 0) return lines;
    std::string frame(8, '\0');
    frame[0] = (char)ECI_CS_MARK_CLIENT;
    frame[1] = (char)ECI_CS_TYPE_DBSV;
    uint32_t n = (uint32_t)payload.size();
    for (int i = 0; i < 4; i++) frame[4 + i] = (char)(n >> (24 - 8 * i));
    frame += payload;
    raw.send(cmd + " " + std::to_string(frame.size()) + "\r\n" + frame);
    for (svtest::Reply r = raw.read(); r.ok; r = raw.read()) lines.push_back(r.line);
    if (raw.closed()) lines.push_back("closed");
    return lines;
  }

  /* One column of each kind; returns the column number. */
  int32_t col(const char *name, const char *par) {
    int32_t id = sdts_create_col(db_, name, par);
    EXPECT_GT(id, 0) << sd_get_err() << " " << sd_get_err_msg();
    return id;
  }
  void make_columns() {
    h_ = col("h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=4096");
    m_ = col("m", "COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=1;SAVE_COUNT=64");
    lf_ = col("lf", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=4096");
    lv_ = col("lv", "COL_TYPE=L;DATA_TYPE=string;LV_MAX=64;SAVE_COUNT=64");
  }
  /* n doubles 0, 1, ... into the fixed low-rate column, one a second. */
  void fill_lf(int n) {
    for (int i = 0; i < n; i++) {
      double d = i;
      ASSERT_GE(sdts_insert(db_, lf_, T0 + (uint64_t)i * kNs, &d, 1), 0) << sd_get_err();
    }
  }

  ScratchDir dir_;
  sdtsdb_t *db_ = nullptr;
  void *sv_ = nullptr;
  int port_ = 0;
  int32_t h_ = 0, m_ = 0, lf_ = 0, lv_ = 0;
};

}  // namespace dbsvt

#endif /* CORVANTA_TESTS_DBSV_TEST_UTIL_H */
