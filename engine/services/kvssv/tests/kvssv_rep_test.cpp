// The key-value store's replication server. Its answers to KRSY (the
// decision table, the refusals) and the order it demands of KRCS and KRCR
// are read over real connections from a master in this process; then a
// master store run by the host program and a replica store in this
// process replicate through the storage engine's replica client
// (egi_syc_rep and KDSC): logs both ways, image copies both ways, and a
// refused pairing.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kvssv_int.h"
#include "kvssv_test_util.h"
#include "svhost_proc.h"

namespace {

using namespace kvst;

class KvsRep : public KvsTest {
 protected:
  void SetUp() override {
    KvsTest::SetUp();
    ASSERT_TRUE(init("[kvdb]\ntype=mem\nrep_par={}\ntable_par={name=kv,key=varchar}\n"
                     "[mapdb]\ntype=map\npath=%D/mapdb\ntable_par={name=kv,key=varchar}\n"
                     "[plain]\ntype=mem\ntable_par={name=kv,key=varchar}\n"))
        << eci_error_msg();
    ASSERT_NO_FATAL_FAILURE(start());
  }
};

TEST_F(KvsRep, DecisionsOfKrsy) {
  struct Case {
    const char *what;
    const char *db;
    int type, opt;
    long long count;
    int decision;
  } cases[] = {
      {"equal counts, memory pair", "kvdb", 1, 0, 0, 0},
      {"replica ahead, memory pair: the replica sends", "kvdb", 1, 0, 10, 1},
      {"equal counts, map replica of an empty master", "kvdb", 2, 1, 0, 1},
      {"equal counts, memory replica of an empty map", "mapdb", 1, 0, 0, 2},
      {"counts differ, memory replica of a map", "mapdb", 1, 0, 5, 2},
      {"forced, memory pair", "kvdb", 1, 2, 0, 1},
      {"forced, map replica", "kvdb", 2, 2, 0, 1},
      {"forced, memory replica of a map", "mapdb", 9, 2, 3, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto cl = client();
    char line[128];
    snprintf(line, sizeof line, "KRSY %s %d %d %lld 0 0", c.db, c.type, c.opt, c.count);
    Reply r = cl->call(line);
    ASSERT_TRUE(r.ok) << r.code << " " << r.msg;
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.msg, "Replication log.");
    EXPECT_EQ(r.count, c.decision);
  }
}

TEST_F(KvsRep, RefusalsEndTheConnection) {
  struct Case {
    const char *what;
    std::string cmd;
    const char *reply;
  } cases[] = {
      {"sync option 3", "KRSY kvdb 1 3 0 0", "-NG"},
      {"compress flag 2", "KRSY kvdb 1 0 0 2", "-NG"},
      {"unknown database", "KRSY nope 1 0 0 0", "-NG 571"},
      {"memory workspace without a change log", "KRSY plain 1 0 0 0", "-NG 571"},
      {"storage replica of a memory master", "KRSY kvdb 4 0 0 0", "-NG 573"},
      {"map replica of a map master", "KRSY mapdb 2 0 0 0", "-NG 573"},
      {"KRCR without KRSY", "KRCR", "-NG 500"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    svtest::RawClient raw("127.0.0.1", port_, dir_.path());
    ASSERT_EQ(raw.login("alice", "secret", "kvs-server").rfind("*OK", 0), 0u);
    raw.send(c.cmd + (c.cmd == "KRCR" ? "" : " 0") + "\r\n");
    svtest::Reply r = raw.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.line.rfind(c.reply, 0), 0u) << r.line;
    EXPECT_TRUE(raw.closed());
  }
  auto cl = client();
  EXPECT_TRUE(cl->call("KDPT kvdb x").ok) << "the store serves on";
}

TEST_F(KvsRep, ImageCopiesOnlyAsDecided) {
  // Equal counts: nothing more is needed, so neither image step is taken
  // (as written any logged-in client could replace the master's data).
  for (const char *copy : {"KRCS 0", "KRCR"}) {
    SCOPED_TRACE(copy);
    svtest::RawClient raw("127.0.0.1", port_, dir_.path());
    ASSERT_EQ(raw.login("alice", "secret", "kvs-server").rfind("*OK", 0), 0u);
    raw.send("KRSY kvdb 1 0 0 0 0\r\n");
    svtest::Reply r = raw.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.line.rfind("*OK 200 0", 0), 0u) << r.line;
    raw.send(std::string(copy) + "\r\n");
    r = raw.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.line.rfind("-NG 500", 0), 0u) << r.line;
    EXPECT_TRUE(raw.closed());
  }
  // A second KRSY on one connection is refused.
  svtest::RawClient raw("127.0.0.1", port_, dir_.path());
  ASSERT_EQ(raw.login("alice", "secret", "kvs-server").rfind("*OK", 0), 0u);
  raw.send("KRSY kvdb 1 0 0 0 0\r\n");
  ASSERT_TRUE(raw.read().ok);
  raw.send("KRSY kvdb 1 0 0 0 0\r\n");
  svtest::Reply r = raw.read();
  EXPECT_EQ(r.line.rfind("-NG 500", 0), 0u) << r.line;
  // The ended connections ended their sync runs: the log is free again.
  auto cl = client();
  Reply ok = cl->call("KRSY kvdb 1 0 0 0 0");
  EXPECT_TRUE(ok.ok) << ok.code;
}

class KvsReplication : public KvsTest {
 protected:
  void SetUp() override {
    KvsTest::SetUp();
    master_home_ = dir_ / "master";
    ASSERT_TRUE(dir_.mkdir("master") && dir_.mkdir("master/conf"));
    master_port_ = master_reserved_.port();
    std::string ini = "[server]\naddress_family=4\naddress_v4=127.0.0.1\nport_no=" + std::to_string(master_port_) +
                      "\nunix_socket_dir=" + master_home_ +
                      "\n[kvdb]\ntype=mem\nrep_par={}\ntable_par={name=kv,key=varchar}\n"
                      "[mapdb]\ntype=map\npath=" + master_home_ + "/mapdb\ntable_par={name=kv,key=varchar}\n"
                      "[mapdb2]\ntype=map\npath=" + master_home_ + "/mapdb2\ntable_par={name=kv,key=varchar}\n";
    ASSERT_TRUE(dir_.put("master/conf/zezizi.ini", ini));
    // The master: the host program serving a store from its own home.
    master_ = std::make_unique<SvHostProc>(
        std::vector<std::string>{"--home", master_home_, "--kvs", "--user", "alice", "--kvs-port",
                                 std::to_string(master_port_)},
        std::vector<std::pair<std::string, std::string>>{{"KVS_PASSWORD", "secret"}});
    ASSERT_TRUE(master_->ready());
    const std::string rep = "rep_par={host=127.0.0.1, port=" + std::to_string(master_port_) +
                            ", user=alice, password=secret, read_timeout=30000}\n";
    ASSERT_TRUE(init("[kvdb]\ntype=mem\n" + rep + "table_par={name=kv,key=varchar}\n"
                     "[mapdb]\ntype=mem\n" + rep + "table_par={name=kv,key=varchar}\n"
                     "[mapdb2]\ntype=map\npath=%D/rmap\n" + rep + "table_par={name=kv,key=varchar}\n"))
        << eci_error_msg();
    ASSERT_NO_FATAL_FAILURE(start());
  }
  void TearDown() override {
    if (master_ != nullptr) {
      EXPECT_EQ(master_->stop(), 0);
    }
    KvsTest::TearDown();
  }
  std::unique_ptr<dbsvc::Client> master() {
    auto c = std::make_unique<dbsvc::Client>("HOST=127.0.0.1;PORT=" + std::to_string(master_port_) +
                                                 ";USER=alice;PASSWORD=secret;READ_TIMEOUT=30000;",
                                             &eci_g_kvs_rep_cldefs, ECI_CS_TYPE_KVS);
    EXPECT_TRUE(c->ok());
    return c;
  }
  static bool put(dbsvc::Client &c, const std::string &db, const std::string &k, const std::string &v) {
    Pay key, p;
    text_key(key, k);
    record(p, key, v);
    Reply r = c.call("KDVP " + db + " kv 1 1", p);
    EXPECT_TRUE(r.ok) << r.code << " " << r.count << " " << r.msg;
    return r.ok;
  }
  /* The value under k, or "<none>". */
  static std::string get(dbsvc::Client &c, const std::string &db, const std::string &k) {
    Pay key;
    Page pg = page_of(c.call("KDVG " + db + " kv 1 1 0", text_key(key, k)));
    return pg.got == 1 ? pg.rec[0].second : "<none>";
  }

  std::string master_home_;
  porttest::Reservation master_reserved_;  /* master_port_, held for the master host */
  int master_port_ = 0;
  std::unique_ptr<SvHostProc> master_;
};

TEST_F(KvsReplication, LogsImagesAndARefusedPairing) {
  auto m = master();
  auto r = client();
  // Changes on both sides meet, for both log exchange types.
  ASSERT_TRUE(put(*m, "kvdb", "from-master", "m1"));
  ASSERT_TRUE(put(*r, "kvdb", "from-replica", "r1"));
  Reply rep = r->call("KDSC kvdb 1");
  ASSERT_TRUE(rep.ok) << rep.code << " " << rep.count << " " << rep.msg;
  EXPECT_EQ(rep.msg, "Sync replication success.");
  EXPECT_EQ(get(*r, "kvdb", "from-master"), "m1");
  EXPECT_EQ(get(*m, "kvdb", "from-replica"), "r1");
  ASSERT_TRUE(put(*m, "kvdb", "from-master", "m2"));
  ASSERT_TRUE(put(*r, "kvdb", "second", "r2"));
  eciwks_t *rk = wks("kvdb")->kw_wks;
  EXPECT_EQ(egi_syc_rep(rk, 1), 0) << eci_error_msg();
  EXPECT_EQ(get(*r, "kvdb", "from-master"), "m2");
  EXPECT_EQ(get(*m, "kvdb", "second"), "r2");

  // Forced, memory pair: the replica's image replaces the master's (KRCS).
  ASSERT_TRUE(put(*m, "kvdb", "only-master", "x"));
  ASSERT_TRUE(put(*r, "kvdb", "only-replica", "y"));
  rep = r->call("KDSC kvdb 5");
  ASSERT_TRUE(rep.ok) << rep.code << " " << rep.count << " " << rep.msg;
  EXPECT_EQ(rep.msg, "Sync forced success.");
  EXPECT_EQ(get(*m, "kvdb", "only-replica"), "y");
  EXPECT_EQ(get(*m, "kvdb", "only-master"), "<none>") << "the image replaced the master's database";

  // Forced, memory replica of a map: the replica takes the master's image
  // (KRCR).
  ASSERT_TRUE(put(*m, "mapdb", "in-map", "z"));
  ASSERT_TRUE(put(*r, "mapdb", "replica-only", "w"));
  EXPECT_EQ(egi_syc_rep(wks("mapdb")->kw_wks, 2), 0) << eci_error_msg();
  EXPECT_EQ(get(*r, "mapdb", "in-map"), "z");
  EXPECT_EQ(get(*r, "mapdb", "replica-only"), "<none>");
  // Both sides keep working after the copies.
  ASSERT_TRUE(put(*r, "mapdb", "after", "a"));
  rep = r->call("KDSC mapdb 1");
  EXPECT_TRUE(rep.ok) << rep.code << " " << rep.count << " " << rep.msg;
  EXPECT_EQ(get(*m, "mapdb", "after"), "a");

  // A map replica of a map master does not pair.
  rep = r->call("KDSC mapdb2 1");
  EXPECT_FALSE(rep.ok);
  EXPECT_EQ(rep.code, kvs::kSyncErr);
  EXPECT_EQ(rep.msg, "Faild to sync replication.");
  EXPECT_TRUE(r->call("KDPT mapdb2 x").ok);
}

}  // namespace
