// The replica client against a test-only replication server run in this
// process on the service framework: a primary and a replica workspace
// converge over a real connection for every sync type, images are copied
// both ways, and the server's refusals (571, 573, busy) reach the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <string>

#include "krc_server.h"
#include "wlog_test_util.h"

namespace {

using namespace wlogtest;

using namespace krcsrv;

class KrcTest : public WlogTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WlogTest::SetUp());
    ASSERT_EQ(eci_cs_init(), 1);
    srv_.wks = open_rep("server", srv_def_);
    ASSERT_NE(srv_.wks, nullptr);
    sv_ = krcsrv::start_on_free_port(&srv_, dir_.path(), &saved_sv_, &port_);
    ASSERT_NE(sv_, nullptr) << errs();
    peer_ = krcsrv::peer(port_, dir_.path());
  }
  void TearDown() override {
    if (sv_ != nullptr) {
      EXPECT_EQ(eci_server_stop(sv_), 0);
    }
    if (srv_.wks != nullptr) {
      EXPECT_EQ(eci_wks_close(srv_.wks), 0);
    }
    g_srv = nullptr;
    g_psvdefs[3] = saved_sv_;
    WlogTest::TearDown();
  }
  /* The client's definition: replication properties and the peer. */
  void client_def(Def &d) { d.def.rd_peer = peer_.c_str(); }

  const ecisvdef_t *saved_sv_ = nullptr;
  Def srv_def_{"hash_size=16;", ECI_REPDEF_ROLE_1};
  ServerState srv_;
  ecisv_t *sv_ = nullptr;
  int port_ = 0;
  std::string peer_;
};

TEST_F(KrcTest, LogExchangeConvergesBothWays) {
  Def d("hash_size=16;");
  client_def(d);
  eciwks_t *c = open_rep("client", d);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(put(c, "c1", "client"), 0);
  ASSERT_EQ(put(srv_.wks, "s1", "server"), 0);
  ASSERT_EQ(put(c, "both", "old"), 0);
  ASSERT_EQ(put(srv_.wks, "both", "newer"), 0);  // written later: the newer time wins
  std::string latest = "client";
  for (int type : {0, 1}) {
    SCOPED_TRACE(type);
    int answer = -1;
    EXPECT_EQ(eci_kvssv_repcl_sync(c->wk_wlog, type, &answer), 0) << errs();
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(get(c, "s1"), "server");
    EXPECT_EQ(get(srv_.wks, "c1"), latest);
    EXPECT_EQ(get(c, "both"), "newer");
    EXPECT_EQ(get(srv_.wks, "both"), "newer");
    EXPECT_EQ(c->wk_wlog->wl_hash_cnt, 0);
    EXPECT_EQ(srv_.wks->wk_wlog->wl_hash_cnt, 0);
    latest = "after type " + std::to_string(type);
    ASSERT_EQ(upd(c, "c1", latest), 0);
  }
  EXPECT_EQ(get(srv_.wks, "c1"), "after type 0");
  EXPECT_EQ(egi_syc_rep(c, 0), 0) << errs();
  EXPECT_EQ(get(srv_.wks, "c1"), "after type 1");
  EXPECT_EQ(eci_wks_close(c), 0);
}

TEST_F(KrcTest, ImageCopiesBothWays) {
  Def d("hash_size=16;");
  client_def(d);
  eciwks_t *c = open_rep("client", d);
  ASSERT_NE(c, nullptr);
  // Server role 1 answers type 2 with next step 1: the client sends its image.
  ASSERT_EQ(put(c, "only-client", "c"), 0);
  ASSERT_EQ(put(srv_.wks, "only-server", "s"), 0);
  eci_wlog_log_clear(c->wk_wlog);
  int answer = -1;
  EXPECT_EQ(eci_kvssv_repcl_sync(c->wk_wlog, 2, &answer), 0) << errs();
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(c->wk_wlog->wl_flags & ECI_WLOG_F_CLEARED, 0u);
  EXPECT_EQ(get(srv_.wks, "only-client"), "c");
  EXPECT_EQ(get(srv_.wks, "only-server"), "<none>") << "the image replaced the server's database";
  // Next step 2: the client fetches the server's image.
  ASSERT_EQ(put(srv_.wks, "fresh", "s2"), 0);
  srv_.force_next = 2;
  EXPECT_EQ(eci_kvssv_repcl_sync(c->wk_wlog, 2, &answer), 0) << errs();
  EXPECT_EQ(answer, 2);
  EXPECT_EQ(get(c, "fresh"), "s2");
  // Both still work after the copies.
  ASSERT_EQ(put(c, "after", "1"), 0) << errs();
  srv_.force_next = -1;
  EXPECT_EQ(eci_kvssv_repcl_sync(c->wk_wlog, 0, &answer), 0) << errs();
  EXPECT_EQ(get(srv_.wks, "after"), "1");
  EXPECT_EQ(eci_wks_close(c), 0);
}

TEST_F(KrcTest, RefusalsAndAnUnreachablePeer) {
  struct Case {
    const char *what;
    const char *name;
    uint8_t role;
    int type;
    int rc;
    int code;
    int answer;
  } cases[] = {
      {"unknown database, type 0", "other", ECI_REPDEF_ROLE_0, 0, -1, ECI_KRC_E_KRSY, 0},
      {"unknown database, type 1 goes on", "other", ECI_REPDEF_ROLE_0, 1, 0, 0, 0},
      {"roles that do not pair", "kvdb", ECI_REPDEF_ROLE_1, 0, -1, ECI_KRC_E_KRSY, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Def d("hash_size=16;", k.role, k.name);
    client_def(d);
    eciwks_t *c = open_rep("client", d);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(put(c, "x", "1"), 0);
    int answer = -1;
    eci_error_clear_all();
    EXPECT_EQ(eci_kvssv_repcl_sync(c->wk_wlog, k.type, &answer), k.rc);
    if (k.code != 0) {
      EXPECT_TRUE(wlog_has_code_for_test(k.code)) << errs();
    }
    EXPECT_EQ(answer, k.answer);
    EXPECT_EQ(get(srv_.wks, "x"), "<none>");
    EXPECT_EQ(eci_wks_close(c), 0);
  }
  // The server failing a request (session result 15) is a failed exchange.
  {
    Def d("hash_size=16;");
    client_def(d);
    eciwks_t *c = open_rep("client", d);
    ASSERT_NE(c, nullptr);
    // The server's log is held by a run of its own: "KRSY" finds it busy.
    eciwlogsync_t *held = nullptr;
    std::thread([&] { held = eci_wlog_sync_start(srv_.wks->wk_wlog, 1, 0); }).join();
    ASSERT_NE(held, nullptr);
    int answer = -1;
    EXPECT_EQ(eci_kvssv_repcl_sync(c->wk_wlog, 0, &answer), -1);
    EXPECT_TRUE(wlog_has_code_for_test(ECI_KRC_E_KRSY)) << errs();
    std::thread([&] { EXPECT_EQ(eci_wlog_sync_end(held), 0) << errs(); }).join();
    EXPECT_EQ(eci_wks_close(c), 0);
  }
  // Nobody listens: type 0 fails with 192432, type 1 syncs locally.
  ASSERT_EQ(eci_server_stop(sv_), 0);
  sv_ = nullptr;
  Def d("hash_size=16;");
  client_def(d);
  eciwks_t *c = open_rep("client", d);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(put(c, "y", "1"), 0);
  EXPECT_EQ(eci_kvssv_repcl_sync(c->wk_wlog, 0, nullptr), -1);
  EXPECT_TRUE(wlog_has_code_for_test(ECI_WLOG_E_CONNECT)) << errs();
  EXPECT_EQ(c->wk_wlog->wl_hash_cnt, 1);
  EXPECT_EQ(eci_kvssv_repcl_sync(c->wk_wlog, 1, nullptr), 0) << errs();
  EXPECT_EQ(c->wk_wlog->wl_hash_cnt, 0);
  EXPECT_EQ(eci_wks_close(c), 0);
}

}  // namespace
