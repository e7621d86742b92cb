// The key-value store's record requests over real connections: KDPT,
// KDVP, KDVG (with paging), KDVD and KDSC on memory, map and storage
// workspaces for every key type served, the refusals each request gives,
// damaged payloads (the session ends, the store serves the next client),
// and the storage thread's full queue and interrupted sessions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kvssv_int.h"
#include "kvssv_test_util.h"

namespace {

using namespace kvst;

// The same six tables go into each of the three workspaces, so a test can change the workspace
// name and keep the rest of its request. The table fix is the one with a fixed value size, 8
// bytes.
const char *kTables =
    "table_par={name=i16,key=int16}\n"
    "table_par={name=u32,key=uint32}\n"
    "table_par={name=txt,key=varchar}\n"
    "table_par={name=i64,key=int64}\n"
    "table_par={name=lg,key=log}\n"
    "table_par={name=fix,key=int32,vsize=8}\n";

class KvsReq : public KvsTest {
 protected:
  void SetUp() override {
    KvsTest::SetUp();
    std::string t = kTables;
    // The large begin_retry makes the storage thread keep trying while another thread holds a
    // transaction. The queue tests depend on this: with few retries the blocked request would fail
    // before they had looked at the queue.
    sections_ = "[mem]\ntype=mem\n" + t + "[map]\ntype=map\npath=%D/map\n" + t +
                "[sto]\ntype=sto\npath=%D/sto\nopen_par={begin_retry=100000, begin_sleep=1, cache_size_trn=4096}\n" + t;
    ASSERT_TRUE(init(sections_)) << eci_error_msg();
    // A fatal assertion inside start() leaves just that function, so the macro is needed to stop
    // SetUp as well.
    ASSERT_NO_FATAL_FAILURE(start());
  }
  /* The store ended and served again from the same files. */
  void restart() {
    // The old service must end before init loads the sections again. Memory workspaces start empty
    // after this, while map and storage find the files under their unchanged paths.
    ASSERT_EQ(eci_kvssv_end(sv_), 0);
    sv_ = nullptr;
    ASSERT_TRUE(init(sections_)) << eci_error_msg();
    ASSERT_NO_FATAL_FAILURE(start());
  }
  std::string sections_;
};

/* The key field of record i for a table: text tables "k01".., log tables
 * i as a 64-bit number, the others i in the table's own width. */
Pay key_of(const std::string &table, int i) {
  Pay p;
  // The zero padding makes text order agree with number order for i up to 99. Without it "k10"
  // would sort before "k3", and the range and paging checks could not use the same numbers for
  // text tables.
  if (table == "txt") {
    char k[16];
    snprintf(k, sizeof k, "k%02d", i);
    return text_key(p, k);
  }
  int size = table == "i16" ? 2 : table == "i64" || table == "lg" ? 8 : 4;
  return int_key(p, (uint64_t)i, size);
}
// Gives the key in the form the checks read from a page: record 7 is "k07" in txt and "7" in the
// number tables.
std::string shown_key(const std::string &table, int i) {
  char k[16];
  snprintf(k, sizeof k, table == "txt" ? "k%02d" : "%d", i);
  return k;
}
std::string value_of(const std::string &table, int i) {
  std::string v = "v" + std::to_string(i);
  // A fixed-size table returns the whole 8 bytes, so "v7" comes back followed by six zero bytes.
  // The text must not be longer than 8 characters, or the subtraction would wrap round.
  return table == "fix" ? v + std::string(8 - v.size(), '\0') : v;
}

TEST_F(KvsReq, TestRequestAndUnknownWorkspace) {
  auto c = client();
  Reply r = c->call("KDPT mem x");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.msg, "TEST success.");
  r = c->call("KDPT nope x");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, ECI_KVS_E_NOWKS);
  EXPECT_EQ(r.msg, "db not found.");
  EXPECT_TRUE(c->call("KDPT MEM x").ok) << "names match without regard to case";
}

// Runs one sequence of requests over 3 workspaces and 6 tables. The numbers after the table name
// in KDVG are the kind of search, the page size and the page, counted from 0. The kinds used here
// are 1 for an exact key, 2 for a range, 4 for the last record and 5 for a key and what follows
// it.
TEST_F(KvsReq, PutGetDeleteOnEveryWorkspaceAndKeyType) {
  auto c = client();
  for (const char *ws : {"mem", "map", "sto"}) {
    for (const char *tbl : {"i16", "u32", "txt", "i64", "lg", "fix"}) {
      SCOPED_TRACE(std::string(ws) + "/" + tbl);
      const std::string pre = std::string(ws) + " " + tbl;
      Pay put;
      for (int i = 1; i <= 25; ++i) record(put, key_of(tbl, i), "v" + std::to_string(i));
      Reply r = c->call("KDVP " + pre + " 25 0", put);
      ASSERT_TRUE(r.ok) << r.code << " " << r.count << " " << r.msg;
      EXPECT_EQ(r.msg, "DB Put.");
      // The payload of the answer begins with a 32-bit number, here the count of records stored.
      Get g{r.data};
      EXPECT_EQ(g.u32(), 25u);

      // One key, present and missing.
      Page pg = page_of(c->call("KDVG " + pre + " 1 10 0", key_of(tbl, 7)));
      ASSERT_TRUE(pg.ok);
      EXPECT_EQ(pg.total, 1u);
      ASSERT_EQ(pg.got, 1u);
      EXPECT_EQ(pg.rec[0].first, shown_key(tbl, 7));
      EXPECT_EQ(pg.rec[0].second, value_of(tbl, 7));
      pg = page_of(c->call("KDVG " + pre + " 1 10 0", key_of(tbl, 99)));
      EXPECT_TRUE(pg.ok);
      // A missing key is a successful answer with nothing in it. The three counts are unsigned, so
      // a sum of zero shows each of them to be zero.
      EXPECT_EQ(pg.total + pg.got + pg.next, 0u);

      // Pages of ten over 25 records.
      pg = page_of(c->call("KDVG " + pre + " 5 10 1", key_of(tbl, 1)));
      EXPECT_EQ(pg.total, 25u);
      EXPECT_EQ(pg.got, 10u);
      EXPECT_EQ(pg.next, 2u);
      ASSERT_EQ(pg.rec.size(), 10u);
      EXPECT_EQ(pg.rec[0].first, shown_key(tbl, 11));
      pg = page_of(c->call("KDVG " + pre + " 5 10 2", key_of(tbl, 1)));
      EXPECT_EQ(pg.got, 5u);
      EXPECT_EQ(pg.next, 0u);

      // A range: one header, the two keys right after it.
      Pay range = key_of(tbl, 3);
      Pay hi = key_of(tbl, 6);
      // substr(2) drops the 2-byte header of the second key. For i16 the field is then 2 + 2 + 2 =
      // 6 bytes. One header can serve both keys because they have the same length, which for text
      // holds since "k03" and "k06" are both three characters.
      range.raw(hi.b.substr(2));
      pg = page_of(c->call("KDVG " + pre + " 2 100 0", range));
      EXPECT_EQ(pg.got, 4u);
      ASSERT_EQ(pg.rec.size(), 4u);
      EXPECT_EQ(pg.rec[3].first, shown_key(tbl, 6));

      // The last record.
      pg = page_of(c->call("KDVG " + pre + " 4 1 0", key_of(tbl, 1)));
      EXPECT_EQ(pg.total, 1u);
      ASSERT_EQ(pg.rec.size(), 1u);
      EXPECT_EQ(pg.rec[0].first, shown_key(tbl, 25));

      // Log tables refuse deletion, so they take the other branch and must answer with kLogDel.
      if (std::string(tbl) != "lg") {
        r = c->call("KDVD " + pre + " 1", key_of(tbl, 7));
        ASSERT_TRUE(r.ok) << r.code << " " << r.msg;
        EXPECT_EQ(r.msg, "Delete success.");
        Get d{r.data};
        EXPECT_EQ(d.u32(), 1u);
        EXPECT_EQ(page_of(c->call("KDVG " + pre + " 1 10 0", key_of(tbl, 7))).got, 0u);
        // The range 3 to 6 does not include key 7, which was deleted just before, so the expected
        // count is the full 4.
        r = c->call("KDVD " + pre + " 2", range);
        EXPECT_TRUE(r.ok);
        Get d2{r.data};
        EXPECT_EQ(d2.u32(), 4u);
      } else {
        r = c->call("KDVD " + pre + " 1", key_of(tbl, 7));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, kvs::kLogDel);
      }
    }
    // Storage changes stay in one open transaction across requests, so the work on the six tables
    // is committed once, after the last of them.
    if (std::string(ws) == "sto") {
      Reply r = c->call("KDSC sto 2");
      EXPECT_TRUE(r.ok) << r.code << " " << r.msg;
      EXPECT_EQ(r.msg, "Commit storage db.");
    }
  }
}

// A key may be sent as a number or as its text, and both must reach the same record. The text
// "65535" fits the int16 table, so its range here is that of an unsigned 16-bit number.
TEST_F(KvsReq, KeysInTextFormAndTheirRefusals) {
  auto c = client();
  Pay put;
  record(put, key_of("i16", 1), "one");
  Pay textkey;
  record(put, text_key(textkey, "65535"), "max");
  ASSERT_TRUE(c->call("KDVP mem i16 2 0", put).ok);
  Pay k;
  // Record 1 was stored with a binary key and is found by the text "1".
  EXPECT_EQ(page_of(c->call("KDVG mem i16 1 1 0", text_key(k, "1"))).got, 1u);
  struct Case {
    const char *what;
    std::string table;
    Pay key;
  } cases[] = {
      {"16-bit table, 4-byte key with upper bytes set", "i16", [] { Pay p; return int_key(p, 0x10001, 4); }()},
      {"16-bit table, text above 65535", "i16", [] { Pay p; return text_key(p, "65536"); }()},
      {"text that is no number", "u32", [] { Pay p; return text_key(p, "12a"); }()},
      {"integer of 3 bytes", "i64", [] { Pay p; return int_key(p, 5, 3); }()},
      {"32-bit table, 8-byte key above 32 bits", "u32", [] { Pay p; return int_key(p, 1ull << 40, 8); }()},
      {"key announced longer than sent", "txt", [] { Pay p; p.u16(0x8000 | 10); return p.raw("abc"); }()},
      {"no key at all", "txt", Pay{}},
  };
  // The oversized keys must be refused, not cut down. 0x10001 cut to 16 bits would be 1, the key
  // of a stored record, and the request would then return the wrong record as a hit.
  for (const Case &x : cases) {
    SCOPED_TRACE(x.what);
    Reply r = c->call("KDVG mem " + x.table + " 1 1 0", x.key);
    ASSERT_TRUE(r.sent);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, kvs::kBadKey);
    EXPECT_EQ(r.msg, "Invalid key data.");
  }
  // A range needs both keys.
  Pay half = key_of("u32", 1);
  // Search kind 2 expects a second key after the first. One 4-byte key leaves nothing to read for
  // the upper end.
  Reply r = c->call("KDVG mem u32 2 10 0", half);
  EXPECT_EQ(r.code, kvs::kBadKey);
  EXPECT_TRUE(c->call("KDPT mem x").ok) << "the session goes on";
}

// The last number of KDVP is the overwrite flag. With 0 an existing key is refused as a duplicate;
// with 1 its value is replaced.
TEST_F(KvsReq, PutRefusalsAndOverwrite) {
  auto c = client();
  Pay p1;
  record(p1, key_of("u32", 1), "same");
  ASSERT_TRUE(c->call("KDVP mem u32 1 0", p1).ok);
  Reply r = c->call("KDVP mem u32 1 0", p1);
  EXPECT_EQ(r.code, kvs::kDup);
  EXPECT_EQ(r.count, 145108);
  r = c->call("KDVP mem u32 1 1", p1);
  EXPECT_TRUE(r.ok) << "an identical value with overwrite changes nothing";
  EXPECT_EQ(r.msg, "DB Put.");
  Pay p2;
  record(p2, key_of("u32", 1), "changed");
  ASSERT_TRUE(c->call("KDVP mem u32 1 1", p2).ok);
  EXPECT_EQ(page_of(c->call("KDVG mem u32 1 1 0", key_of("u32", 1))).rec.at(0).second, "changed");

  // Fixed 8-byte values: a 10-byte value refuses the request, and on a
  // memory workspace none of its records remain.
  Pay fix;
  record(fix, key_of("fix", 1), "ok");
  record(fix, key_of("fix", 2), "0123456789");
  r = c->call("KDVP mem fix 2 0", fix);
  EXPECT_EQ(r.code, kvs::kSizeOver);
  EXPECT_EQ(r.msg, "size over fixed-value");
  EXPECT_EQ(page_of(c->call("KDVG mem fix 1 1 0", key_of("fix", 1))).got, 0u);

  r = c->call("KDVP mem none 1 0", p1);
  EXPECT_EQ(r.code, kvs::kTblNotFound);
  // The kinds of KDSC depend on the workspace. A memory workspace without rep_par refuses both 1
  // and 2, and a storage workspace refuses 4, which on a map clears the log.
  r = c->call("KDSC mem 2");
  EXPECT_EQ(r.code, kvs::kUnsupported);
  EXPECT_EQ(r.msg, "Unsupported storage sync command.");
  r = c->call("KDSC mem 1");
  EXPECT_EQ(r.code, kvs::kUnsupported);
  r = c->call("KDSC sto 4");
  EXPECT_EQ(r.code, kvs::kUnsupported);
}

// Both clients' storage requests run on the one storage thread and so share its transaction. That
// is why the second client sees a record the first has not committed, and why it loses sight of it
// after the rollback.
TEST_F(KvsReq, StorageTransactionSpansRequestsUntilCommitOrRollback) {
  auto c = client();
  auto other = client();
  Pay p;
  record(p, key_of("u32", 1), "a");
  ASSERT_TRUE(c->call("KDVP sto u32 1 0", p).ok);
  // Another session sees the storage thread's open transaction.
  EXPECT_EQ(page_of(other->call("KDVG sto u32 1 1 0", key_of("u32", 1))).got, 1u);
  Reply r = c->call("KDSC sto 3");
  EXPECT_TRUE(r.ok) << r.code;
  EXPECT_EQ(r.msg, "Rollback storage db.");
  EXPECT_EQ(page_of(other->call("KDVG sto u32 1 1 0", key_of("u32", 1))).got, 0u);
  // The same put without overwrite succeeds again, which it could not do if the rollback had left
  // the record in place.
  ASSERT_TRUE(c->call("KDVP sto u32 1 0", p).ok);
  ASSERT_TRUE(c->call("KDSC sto 2").ok);
  EXPECT_TRUE(c->call("KDSC sto 3").ok) << "nothing open: still a success";
  EXPECT_EQ(page_of(other->call("KDVG sto u32 1 1 0", key_of("u32", 1))).got, 1u);
}

// Record 1 goes to the storage by an ordinary synchronisation. Record 2 is written afterwards and
// its log entry is cleared, so the ordinary request is refused and the forced one (5) has to carry
// it over.
TEST_F(KvsReq, MapSyncsToItsStorage) {
  {
    // The inner block closes this client before the store is ended and started again.
    auto c = client();
    Pay p;
    record(p, key_of("u32", 1), "kept");
    ASSERT_TRUE(c->call("KDVP map u32 1 0", p).ok);
    Reply r = c->call("KDSC map 2");
    ASSERT_TRUE(r.ok) << r.code << " " << r.count << " " << r.msg;
    EXPECT_EQ(r.msg, "Sync storage.");
    Pay q;
    record(q, key_of("u32", 2), "after");
    ASSERT_TRUE(c->call("KDVP map u32 1 0", q).ok);
    r = c->call("KDSC map 4");
    ASSERT_TRUE(r.ok) << r.code << " " << r.count << " " << r.msg;
    EXPECT_EQ(r.msg, "Sync log clear success.");
    r = c->call("KDSC map 2");
    EXPECT_EQ(r.code, ECI_WLOG_E_CLEARED) << "a cleared log takes only a forced synchronisation";
    EXPECT_EQ(r.msg, "log cleared.");
    r = c->call("KDSC map 5");
    EXPECT_TRUE(r.ok) << r.code << " " << r.count << " " << r.msg;
    EXPECT_EQ(r.msg, "Sync forced success.");
    r = c->call("KDSC map 1");
    EXPECT_EQ(r.code, kvs::kUnsupported);
    EXPECT_EQ(r.msg, "Sync comman is not support.");
  }
  // The map is a copy of its storage made at open: what reached the
  // storage is there after a restart.
  ASSERT_NO_FATAL_FAILURE(restart());
  auto c = client();
  EXPECT_EQ(page_of(c->call("KDVG map u32 1 1 0", key_of("u32", 1))).got, 1u);
  EXPECT_EQ(page_of(c->call("KDVG map u32 1 1 0", key_of("u32", 2))).got, 1u) << "written before the log was cleared";
}

// Each damaged request must get a -NG line and then lose its connection, while a new client is
// served at once.
TEST_F(KvsReq, DamagedPayloadsEndOnlyTheirSession) {
  Pay good;
  record(good, key_of("u32", 1), "v");
  // The value "v" is one byte long, so cutting the last byte leaves a record that announces one
  // byte of value with none behind it.
  std::string past = good.b.substr(0, good.b.size() - 1);  // value one byte short
  struct Case {
    const char *what;
    std::string cmd;
    std::string frame;
  } cases[] = {
      {"frame of another service's type", "KDVP mem u32 1 0", frame_of(good.b, ECI_CS_TYPE_DBSV)},
      {"frame marked as the server's", "KDVP mem u32 1 0", frame_of(good.b, ECI_CS_TYPE_KVS, ECI_CS_MARK_SERVER)},
      {"value past the payload", "KDVP mem u32 1 0", frame_of(past)},
      {"compressed flag on a plain payload", "KDVG mem u32 1 1 0",
       [&] { std::string f = frame_of(key_of("u32", 1).b); f[2] = 1; return f; }()},
  };
  for (const Case &x : cases) {
    SCOPED_TRACE(x.what);
    std::vector<std::string> lines = ending_request(x.cmd, x.frame);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("-NG", 0), 0u) << lines.front();
    EXPECT_EQ(lines.back(), "closed");
    auto next = client();
    EXPECT_TRUE(next->call("KDPT mem x").ok) << "the store serves the next client";
  }
  auto c = client();
  // The damaged puts were all aimed at key 1, so finding nothing there shows that none was carried
  // out in part.
  EXPECT_EQ(page_of(c->call("KDVG mem u32 1 1 0", key_of("u32", 1))).got, 0u) << "nothing was stored";
  // A request line the checks refuse ends the session too.
  std::vector<std::string> lines = ending_request("KDVG mem u32 6 1 0", frame_of(key_of("u32", 1).b));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "closed");
}

// The fixture's service already has the storage thread when this test begins. The second service
// is a zeroed structure, which is enough to see the start refused and ks_sto left null.
TEST_F(KvsReq, OneStorageThreadPerProcess) {
  // A second service started in this process gets no storage thread of
  // its own, and never reaches the first one's.
  ecikvssv_t other;
  memset(&other, 0, sizeof other);
  EXPECT_EQ(eci_kvssv_dbsv_thread_start(&other), -1);
  EXPECT_EQ(other.ks_sto, nullptr);
  ecikvsses_t s;
  memset(&s, 0, sizeof s);
  s.sv = &other;
  ecikvsmsg_t m;
  memset(&m, 0, sizeof m);
  eci_error_clear_int();
  // The request has to fail at once with an argument error. Passing it to the running thread would
  // put work of one service into the queue of another.
  EXPECT_EQ(eci_kvssv_req_sto_thread(&s, &m, nullptr), -1);
  EXPECT_EQ(eci_error_code(), ECI_KVS_E_ARG);
  // Stopping a service that has no thread must leave the first one's thread running, which the
  // commit below confirms.
  eci_kvssv_dbsv_thread_stop(&other);
  auto c = client();
  EXPECT_TRUE(c->call("KDSC sto 2").ok) << "the first service's thread still serves";
}

using KvsLimit = KvsTest;

TEST_F(KvsLimit, PageAboveTheDataLimitIsRefused) {
  // The limit is set before init() because it has to be in the configuration the service loads.
  server_extra_ = "max_data_size=4096\n";
  ASSERT_TRUE(init("[mem]\ntype=mem\ntable_par={name=t,key=int32}\n"));
  ASSERT_NO_FATAL_FAILURE(start());
  auto c = client();
  // The nine records go in as three puts of about 3000 bytes, since a single put of about 9000
  // would itself exceed the limit of 4096. The keys r * 3 + i run from 0 to 8.
  for (int r = 0; r < 3; ++r) {
    Pay p;
    for (int i = 0; i < 3; ++i) record(p, key_of("t", r * 3 + i), std::string(1000, 'a' + i));
    ASSERT_TRUE(c->call("KDVP mem t 3 0", p).ok);
  }
  Reply r = c->call("KDVG mem t 5 2 0", key_of("t", 0));
  EXPECT_TRUE(r.ok) << "two records fit";
  EXPECT_EQ(page_of(r).got, 2u);
  r = c->call("KDVG mem t 5 100 0", key_of("t", 0));
  EXPECT_FALSE(r.ok) << "nine do not: refused, not built";
  EXPECT_EQ(r.code, kvs::kGetErr);
  EXPECT_EQ(r.msg, "Get faild.");
  EXPECT_TRUE(c->call("KDPT mem x").ok);
}

/* Polls cond (state, not time) until it holds. */
template <typename F> bool eventually(F cond) {
  // The condition is tried before each sleep, so one that already holds costs no wait. 20000
  // sleeps of 1000 microseconds give up after at least 20 seconds.
  for (int i = 0; i < 20000; ++i) {
    if (cond()) return true;
    usleep(1000);
  }
  return false;
}

TEST_F(KvsReq, FullQueueIsRefused) {
  eciwks_t *sto = wks("sto")->kw_wks;
  // This thread's transaction keeps the storage thread waiting at its
  // first begin.
  ASSERT_EQ(egi_bgn_trn(sto), 0) << eci_error_msg();
  std::vector<std::thread> waiting;
  std::atomic<int> ok{0};
  // Eleven requests are needed to fill the queue of ten, because the storage thread takes the
  // first one out and holds it. Each uses its own key, 100 to 110, so none can fail as a
  // duplicate.
  for (int i = 0; i < 11; ++i) {
    waiting.emplace_back([this, i, &ok] {
      auto c = client();
      Pay p;
      record(p, key_of("u32", 100 + i), "q");
      if (c->call("KDVP sto u32 1 0", p).ok) ok++;
    });
    // The first request must have left the queue before the others are sent. If all eleven arrived
    // while it was still queued, one of them would be refused in place of the request meant to be.
    if (i == 0) {
      ASSERT_TRUE(eventually([this] { return log().find("@@ Start transaction @@") != std::string::npos; })) << log();
    }
  }
  ASSERT_TRUE(eventually([this] { return eci_kvssv_dbsv_queue_count(sv_) == 10; }));
  auto c = client();
  Pay p;
  record(p, key_of("u32", 200), "refused");
  // With one request held and ten queued, this one is refused without waiting. The code is the
  // general put error, and the count field tells that the queue was full.
  Reply r = c->call("KDVP sto u32 1 0", p);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, kvs::kPutErr);
  EXPECT_EQ(r.msg, "Put error");
  EXPECT_EQ(r.count, kvs::kQueueFull);
  // The rollback lets the storage thread begin its own transaction. It must come before the joins,
  // as the clients wait for answers that depend on it.
  ASSERT_EQ(egi_rlb_trn(sto), 0);
  for (std::thread &t : waiting) t.join();
  EXPECT_EQ(ok.load(), 11);
  EXPECT_TRUE(c->call("KDSC sto 2").ok);
  // Searching from key 1 upwards finds 100 to 110. Key 200 would appear as a twelfth record if the
  // refused put had been stored after all.
  EXPECT_EQ(page_of(c->call("KDVG sto u32 5 100 0", key_of("u32", 1))).got, 11u);
}

TEST_F(KvsReq, InterruptedSessionsLoseTheirOutcome) {
  eciwks_t *sto = wks("sto")->kw_wks;
  ASSERT_EQ(egi_bgn_trn(sto), 0) << eci_error_msg();
  std::vector<std::thread> waiting;
  // The vector has its full size before the threads start, so each one writes its own element and
  // no element moves. The answers are read after the joins.
  std::vector<Reply> replies(2);
  for (int i = 0; i < 2; ++i) {
    waiting.emplace_back([this, i, &replies] {
      auto c = client();
      Pay p;
      record(p, key_of("u32", 500 + i), "x");
      replies[i] = c->call("KDVP sto u32 1 0", p);
    });
    // Waiting here fixes the roles: key 500 is the request being run and key 501 the one left in
    // the queue.
    if (i == 0) {
      ASSERT_TRUE(eventually([this] { return log().find("@@ Start transaction @@") != std::string::npos; }));
    }
  }
  ASSERT_TRUE(eventually([this] { return eci_kvssv_dbsv_queue_count(sv_) == 1; }));
  // Stopping the server interrupts both waiting sessions: the queued
  // request is dropped unserved, the running one finishes unheard.
  std::thread stopper([this] { eci_kvssv_stop(sv_); });
  ASSERT_TRUE(eventually([this] {
    std::string t = log();
    return t.find("request abandoned (running)") != std::string::npos &&
           t.find("request abandoned (queued)") != std::string::npos;
  }));
  // Released after both sessions have given up, so the running request completes with nobody left
  // to take its answer.
  ASSERT_EQ(egi_rlb_trn(sto), 0);
  stopper.join();
  for (std::thread &t : waiting) t.join();
  for (const Reply &r : replies) EXPECT_FALSE(r.ok);
  std::string text = log();
  // The second search starts one character after the first match, so it needs a separate "Session
  // die." line for the other session.
  size_t first = text.find("Session die.");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("Session die.", first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("terminate storage thread."), std::string::npos);
  char buf[16];
  uint32_t k500 = 500, k501 = 501;
  // The server is stopped, so the records are read straight from the engine. A result of 0 or more
  // means found. Key 500 is there although no client sent a commit.
  EXPECT_GE(egi_get_mtd(sto, "u32", &k500, buf, sizeof buf), 0) << "the running request was done and committed";
  EXPECT_LT(egi_get_mtd(sto, "u32", &k501, buf, sizeof buf), 0) << "the queued one never ran";
}

}  // namespace
