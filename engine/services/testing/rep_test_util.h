/*
 * Test fixture of column replication: the engine started, two databases in
 * a scratch folder (the service's and the client's), the service started
 * on a loopback port the fixture holds, and clients that run on their own
 * thread or are driven exchange by exchange by the test; samples of every
 * column kind and their read-back as (time, bytes) records.
 */
#ifndef CORVANTA_TESTS_REP_TEST_UTIL_H
#define CORVANTA_TESTS_REP_TEST_UTIL_H

#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dbsv_test_util.h"
#include "eci_cl.h"
#include "rep_int.h"
#include "sdts_rate.h"
#include "sdts_rep.h"

namespace rept {

using dbsvt::kNs;
using dbsvt::T0;

/* One column of each kind, by kind letter. */
struct ColDef {
  const char *name;
  const char *par;
};
inline const ColDef kCols[] = {
    {"h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=4096"},
    {"m", "COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=2;SAVE_COUNT=4096"},
    {"lf", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=4096"},
    {"lv", "COL_TYPE=L;DATA_TYPE=string;LV_MAX=64;SAVE_COUNT=4096"},
};

/* A stored sample: its time and value bytes. */
using Rec = std::pair<uint64_t, std::string>;

/* Every sample of column cid in memory, oldest first. */
inline std::vector<Rec> read_col(sdtsdb_t *db, int32_t cid) {
  std::vector<Rec> out;
  sdtscur_t *c = sdts_open_cur(db, &cid, 1, 1, 0, 0, 0);
  if (c == nullptr) return out;
  sdtscurval_t v;
  while (sdts_fetch_cur(c) == 1 && sdts_get_cur_dat(c, &v) == 0)
    if (v.value != nullptr) out.emplace_back(v.ts, std::string((const char *)v.value, (size_t)v.len));
  sdts_close_cur(c);
  return out;
}

inline uint64_t icnt(sdtsdb_t *db, int32_t cid) {
  sdtscol_t *c = sdts_get_icol(db, cid);
  return c != nullptr ? __atomic_load_n(&c->icnt, __ATOMIC_ACQUIRE) : 0;
}

/* Waits until pred holds; false after a minute (the test then fails on
 * the state it checks, never on the time). */
inline bool wait_for(const std::function<bool()> &pred) {
  for (int i = 0; i < 6000; i++) {
    if (pred()) return true;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return pred();
}

/* A client connection the test drives: set-up and one exchange per step,
 * on the test's thread, over a real connection. */
class Driven {
 public:
  Driven(const std::string &connect, sdtsdb_t *db) { cl_ = eci_cl_connect(&eci_g_rep_cldefs, connect.c_str(), db); }
  ~Driven() { if (cl_ != nullptr) eci_cl_disconnect(cl_); }
  Driven(const Driven &) = delete;
  Driven &operator=(const Driven &) = delete;
  bool ok() const { return cl_ != nullptr; }
  int start() { return eci_g_rep_cldefs.start(cl_); }
  int step() { return eci_g_rep_cldefs.loop(cl_); }
  ecirep_t *rep() const { return (ecirep_t *)cl_->obj; }
  ecicl_t *cl() const { return cl_; }

 private:
  ecicl_t *cl_ = nullptr;
};

class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(sd_init(nullptr), 0) << sd_get_err_msg();
    sv_db_ = sdts_open_db(("DB_PATH=" + dir_ / "sv" + ";" + sv_par()).c_str());
    cl_db_ = sdts_open_db(("DB_PATH=" + dir_ / "cl" + ";" + cl_par()).c_str());
    ASSERT_NE(sv_db_, nullptr) << sd_get_err_msg();
    ASSERT_NE(cl_db_, nullptr) << sd_get_err_msg();
    port_ = reserved_.port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    if (client_ != nullptr) sdts_repcl_dispose(client_);
    if (sv_ != nullptr) sdts_repsv_stop(sv_);
    if (sv_db_ != nullptr) sdts_close_db(sv_db_);
    if (cl_db_ != nullptr) sdts_close_db(cl_db_);
    sd_end();
  }
  virtual std::string sv_par() { return ""; }
  virtual std::string cl_par() { return ""; }

  /* On the port the fixture holds (port_) from its start to its end: a
   * service started again (after stop_service) keeps it, a client's peer,
   * and no other process binds it while the service is stopped (a second
   * test command on the machine could take a port let go meanwhile). */
  void start_service() {
    std::string par = "address_family=4;address_v4=127.0.0.1;port_no=" + std::to_string(port_) +
                      ";unix_socket_dir=" + dir_.path() + ";account=rep:secret;";
    sv_ = sdts_repsv_start(sv_db_, par.c_str());
    ASSERT_NE(sv_, nullptr) << sd_get_err() << " " << sd_get_err_msg();
  }
  void stop_service() {
    ASSERT_EQ(sdts_repsv_stop(sv_), 0);
    sv_ = nullptr;
  }
  std::string connect(const std::string &mode, const std::string &cols, const std::string &extra = "") const {
    return "HOST=127.0.0.1;PORT=" + std::to_string(port_) + ";USER=rep;PASSWORD=secret;READ_TIMEOUT=30;MODE=" + mode +
           ";COLS=" + cols + ";INTERVAL=0;" + extra;
  }

  /* The four columns in db; their numbers in kind order. */
  std::vector<int32_t> make_cols(sdtsdb_t *db) {
    std::vector<int32_t> ids;
    for (const ColDef &c : kCols) {
      int32_t id = sdts_create_col(db, c.name, c.par);
      EXPECT_GT(id, 0) << c.name << " " << sd_get_err() << " " << sd_get_err_msg();
      ids.push_back(id);
    }
    return ids;
  }
  /* Samples from to to (inclusive) into each of the four columns: value i,
   * H and M on their clocks from T0, L one a second from T0. */
  void fill(sdtsdb_t *db, const std::vector<int32_t> &ids, int from, int to) {
    for (int i = from; i <= to; i++) {
      double d = i;
      int32_t k = i;
      std::string t = "v" + std::to_string(i);
      uint64_t ts = T0 + (uint64_t)i * kNs;
      ASSERT_GE(sdts_insert(db, ids[0], i == 1 ? T0 : 0, &d, 1), 0) << sd_get_err();
      ASSERT_GE(sdts_insert(db, ids[1], i == 1 ? T0 : 0, &k, 1), 0) << sd_get_err();
      ASSERT_GE(sdts_insert(db, ids[2], ts, &d, 1), 0) << sd_get_err();
      ASSERT_GE(sdts_insert(db, ids[3], ts, t.data(), (int32_t)t.size()), 0) << sd_get_err();
    }
  }

  ScratchDir dir_;
  sdtsdb_t *sv_db_ = nullptr;
  sdtsdb_t *cl_db_ = nullptr;
  void *sv_ = nullptr;
  void *client_ = nullptr;
  porttest::Reservation reserved_; /* bound, never listening: the service listens beside it */
  int port_ = 0;
};

}  // namespace rept

#endif /* CORVANTA_TESTS_REP_TEST_UTIL_H */
