// The change log on real replicated memory workspaces: entries merged to
// one per record, what a rollback, the entry limit and the omitted tables
// leave, the repid of block 4, a local sync run, and list frames damaged
// byte by byte refused before anything of them is used.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "wlog_test_util.h"

namespace {

using namespace wlogtest;

using WlogCoreTest = WlogTest;

// The helper entries() renders the log as command letter plus key, so "Ua " is an update of a and
// "Db " a delete of b. Outside a transaction, a change is already in the committed part of the log
// when the call returns.
TEST_F(WlogCoreTest, ChangesMergeToTheNewestEntryPerRecord) {
  Def d;
  eciwks_t *w = open_rep("m1", d);
  ASSERT_NE(w, nullptr);
  eciwlog_t *log = w->wk_wlog;
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(put(w, "a", "1"), 0) << errs();
  ASSERT_EQ(upd(w, "a", "2"), 0) << errs();
  ASSERT_EQ(put(w, "b", "x"), 0);
  ASSERT_EQ(del(w, "b"), 0) << errs();
  // Four writes touch two records, so two entries remain. The delete of b replaces its insert
  // instead of cancelling it, so a peer that already has b would still learn of the delete.
  EXPECT_EQ(log->wl_hash_cnt, 2);
  EXPECT_EQ(log->wl_pending.la_cnt, 0);
  std::string e = entries(log);
  EXPECT_NE(e.find("Ua "), std::string::npos) << e;
  EXPECT_NE(e.find("Db "), std::string::npos) << e;
  // Inside one transaction the entries wait until the commit.
  ASSERT_EQ(eci_wtrn_begin(w, eci_tm_thread_self(), 0), 0);
  ASSERT_EQ(put(w, "c", "3"), 0);
  // wl_pending holds the uncommitted entry while wl_hash_cnt counts the committed ones: c is
  // pending at 1 and 2, and the commit moves it over to make 3.
  EXPECT_EQ(log->wl_pending.la_cnt, 1);
  EXPECT_EQ(log->wl_hash_cnt, 2);
  ASSERT_EQ(eci_wtrn_commit(w, eci_tm_thread_self(), 0), 0) << errs();
  EXPECT_EQ(log->wl_hash_cnt, 3);
  EXPECT_EQ(eci_wks_close(w), 0);
}

TEST_F(WlogCoreTest, RollbackAndRefusedWritesLeaveNoEntry) {
  Def d;
  eciwks_t *w = open_rep("m2", d);
  ASSERT_NE(w, nullptr);
  eciwlog_t *log = w->wk_wlog;
  int32_t me = eci_tm_thread_self();
  ASSERT_EQ(eci_wtrn_begin(w, me, 0), 0);
  ASSERT_EQ(put(w, "a", "1"), 0);
  ASSERT_EQ(eci_wtrn_rollback(w, me, 0), 0);
  EXPECT_EQ(log->wl_pending.la_cnt, 0);
  EXPECT_EQ(log->wl_hash_cnt, 0);
  // A write that fails (duplicate key) logs nothing either.
  ASSERT_EQ(put(w, "b", "1"), 0);
  // The refused insert must leave both sides as they were: the log still counts the one entry of
  // the first put, and the record keeps the value "1".
  EXPECT_EQ(put(w, "b", "2"), -1);
  EXPECT_EQ(log->wl_hash_cnt, 1);
  EXPECT_EQ(get(w, "b"), "1");
  EXPECT_EQ(eci_wks_close(w), 0);
}

// With log_max_cnt=2 it is already the second write that meets the limit. Without log_clear that
// write fails and is undone; with log_clear=auto it succeeds, at the price of the entries logged
// before it.
TEST_F(WlogCoreTest, EntryLimitRefusesOrClears) {
  {
    Def d("log_max_cnt=2;");
    eciwks_t *w = open_rep("m3", d);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(put(w, "a", "1"), 0);
    EXPECT_EQ(put(w, "b", "1"), -1);
    EXPECT_TRUE(wlog_has_code_for_test(ECI_WLOG_E_LIMIT)) << errs();
    EXPECT_EQ(get(w, "b"), "<none>") << "the refused write's automatic transaction stayed";
    EXPECT_EQ(w->wk_wlog->wl_hash_cnt, 1);
    EXPECT_EQ(w->wk_wlog->wl_flags & ECI_WLOG_F_CLEARED, 0u);
    EXPECT_EQ(eci_wks_close(w), 0);
  }
  {
    Def d("log_max_cnt=2;log_clear=auto;");
    eciwks_t *w = open_rep("m4", d);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(put(w, "a", "1"), 0);
    ASSERT_EQ(put(w, "b", "1"), 0) << errs();
    EXPECT_EQ(get(w, "b"), "1");
    // Two writes succeeded but one entry is counted, which shows that the log was emptied on the
    // way. The cleared flag records that the log no longer describes every change.
    EXPECT_EQ(w->wk_wlog->wl_hash_cnt, 1);
    EXPECT_NE(w->wk_wlog->wl_flags & ECI_WLOG_F_CLEARED, 0u);
    // A cleared log only allows the forced image copy.
    EXPECT_EQ(eci_wlog_sync(w, 0), -1);
    EXPECT_EQ(eci_error_code(), ECI_WLOG_E_CLEARED);
    EXPECT_EQ(eci_wks_close(w), 0);
  }
}

TEST_F(WlogCoreTest, OmittedTablesAndOtherIndexKinds) {
  // The blanks around the names are deliberate: the list must still match the table "skip".
  Def d("table= skip , other;");
  eciwks_t *w = open_rep("m5", d);
  ASSERT_NE(w, nullptr);
  eciwidxcre_t r = kv_record();
  ASSERT_EQ(eci_widx_ddl(w, ECI_WIDX_DDL_CREATE, "skip", &r, nullptr, 0), 0);
  ASSERT_EQ(put(w, "a", "1", "skip"), 0) << errs();
  EXPECT_EQ(w->wk_wlog->wl_hash_cnt, 0);
  // A B-tree index cannot be logged: its writes are refused.
  eciwidxcre_t bt = bt_record();
  ASSERT_EQ(eci_widx_ddl(w, ECI_WIDX_DDL_CREATE, "bt", &bt, nullptr, 0), 0);
  // The leading :: selects the global put, called here with the integers 7 and 1, instead of the
  // string helper used elsewhere in these tests.
  EXPECT_EQ(::put(w, "bt", 7, 1), -1);
  EXPECT_TRUE(wlog_has_code_for_test(ECI_WLOG_E_KIND)) << errs();
  EXPECT_EQ(records(w, "bt"), 0);
  EXPECT_EQ(eci_wks_close(w), 0);
}

TEST_F(WlogCoreTest, LocalSyncEmptiesTheLogAndRaisesTheRepid) {
  Def d;  // no replication properties: types 0 and 1 run locally
  eciwks_t *w = open_rep("m6", d);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(put(w, "a", "1"), 0);
  uint8_t id0[16], id1[16];
  ASSERT_EQ(eci_wlog_repid_get(w, id0), 0) << errs();
  EXPECT_EQ(eci_wlog_sync(w, 0), 0) << errs();
  EXPECT_EQ(w->wk_wlog->wl_hash_cnt, 0);
  ASSERT_EQ(eci_wlog_repid_get(w, id1), 0);
  // The first 8 bytes of the 16-byte replication id are a counter in host byte order. They are
  // copied out with memcpy because a byte array need not be aligned for int64_t. One sync run
  // raises the counter by exactly one.
  int64_t c0, c1;
  memcpy(&c0, id0, 8);
  memcpy(&c1, id1, 8);
  EXPECT_EQ(c1, c0 + 1);
  // Type 2 without a peer is done at once and lifts the cleared flag.
  eci_wlog_log_clear(w->wk_wlog);
  EXPECT_EQ(eci_wlog_sync(w, 2), 0) << errs();
  EXPECT_EQ(w->wk_wlog->wl_flags & ECI_WLOG_F_CLEARED, 0u);
  // Clearing the log drops entries, not records, and a type 2 run without a peer copies no image,
  // so the value is still there.
  EXPECT_EQ(get(w, "a"), "1");
  EXPECT_EQ(eci_wks_close(w), 0);
}

TEST_F(WlogCoreTest, DefinitionChecksOfTheSyncEntry) {
  // A role of 0 sets no role bit, which the sync entry refuses before it looks for a peer.
  Def norole("", 0);
  eciwks_t *w = open_rep("m7", norole);
  ASSERT_NE(w, nullptr);
  // egi_syc_rep leaves the error record as it is: each case starts clean.
  struct Case {
    const char *what;
    eciwks_t *wks;
    int type;
    int code;
  } cases[] = {
      {"no role bit", w, 0, ECI_WLOG_E_ROLE},
      {"type 3", w, 3, 180001},
      {"type -1", w, -1, 180001},
      {"no workspace", nullptr, 0, 180001},
  };
  for (const Case &c : cases) {
    eci_error_clear_all();
    EXPECT_EQ(egi_syc_rep(c.wks, c.type), -1) << c.what;
    EXPECT_EQ(eci_error_code(), c.code) << c.what;
  }
  EXPECT_EQ(eci_wks_close(w), 0);
  // This workspace is opened without a replication definition, so the call fails with the missing
  // definition and not with a role error.
  eciwks_t *plain = fresh();
  ASSERT_NE(plain, nullptr);
  eci_error_clear_all();
  EXPECT_EQ(egi_syc_rep(plain, 0), -1);
  EXPECT_EQ(eci_error_code(), ECI_WLOG_E_NODEF);
  EXPECT_EQ(eci_wks_close(plain), 0);
}

/* ---- list frames ---------------------------------------------------------- */

/* The payload of a list frame holding the log's entries. */
std::string capture_list(eciwks_t *w) {
  // The run serves just to build the send side: prepare writes the list into ws_send, and the run
  // is ended without an execute step.
  eciwlogsync_t *run = eci_wlog_sync_start(w->wk_wlog, 0, 0);
  EXPECT_NE(run, nullptr) << errs();
  ecicsdbuf_t *buf = eci_cs_dbuf_alloc(ECI_CS_SIDE_CLIENT, nullptr);
  run->ws_send = buf;
  EXPECT_EQ(eci_wlog_sync_prepare(run, 0), 0) << errs();
  // An uncompressed frame: the payload follows the 8-byte header.
  std::string out(buf->data + ECI_CS_HDR_SIZE, (size_t)(buf->len - ECI_CS_HDR_SIZE));
  eci_cs_dbuf_free(buf);
  // The buffer is already freed, so the run must not keep a pointer to it when it is ended.
  run->ws_send = nullptr;
  EXPECT_EQ(eci_wlog_sync_end(run), 0);
  return out;
}

// The reader hands over ownership of the entry, so the callback has to free it, with the same
// memory driver that other entries use. Returning 0 tells the reader to go on.
int count_taken(void *arg, eciwlogent_t *e) {
  ++*(int *)arg;
  eci_g_memdrv.mem_free(e);
  return 0;
}

// Clears the count and the error record first, so that what the caller checks afterwards comes
// from this read and not from an earlier damaged frame.
int read_list(const std::string &p, int *taken) {
  *taken = 0;
  eci_error_clear_int();
  return eci_wlog_list_read((const uint8_t *)p.data(), (int64_t)p.size(), count_taken, taken);
}

TEST_F(WlogCoreTest, DamagedListFramesAreRefused) {
  Def d;
  eciwks_t *w = open_rep("m8", d);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(put(w, "alpha", "value-1"), 0);
  const std::string good = capture_list(w);
  int taken = 0;
  ASSERT_EQ(read_list(good, &taken), 0) << errs();
  EXPECT_EQ(taken, 1);
  // The 60 bytes are a list header of 10, an entry header of 18, an image header of 16, "kv" and
  // "alpha" with their ending zeros (3 and 6), and the 7 data bytes without one. The offsets below
  // depend on this layout.
  ASSERT_EQ(good.size(), 10u + 18 + 16 + 3 + 6 + 7);
  const size_t img = 10 + 18;
  struct Case {
    const char *what;
    size_t at;
    uint8_t value;
    int code;
  };
  // List and entry headers are big-endian, so byte 9 is the low byte of the count and byte 6 its
  // high byte. The image length is 32: 0x7f claims 127 bytes, 0x10 covers the image header alone.
  // The fields inside the image are in host order, so the changes at img + 4, 8 and 12 hit the low
  // bytes on a little-endian machine. The ending zeros lie at 46 for the name and 52 for the key.
  const Case cases[] = {
      {"list mark", 0, 'X', ECI_WLOG_E_BROKEN},
      {"total", 5, 0x7f, ECI_WLOG_E_BROKEN},
      {"count too high", 9, 2, ECI_WLOG_E_BROKEN},
      {"count huge", 6, 0x7f, ECI_WLOG_E_BROKEN},
      {"entry mark", 10, 'X', ECI_WLOG_E_BROKEN},
      {"image length past the end", 23, 0x7f, ECI_WLOG_E_BROKEN},
      {"image length short", 23, 0x10, ECI_WLOG_E_BROKEN},
      {"hash", 27, 0, ECI_WLOG_E_BROKEN},
      {"image mark", img + 0, 0x99, ECI_WLOG_E_BROKEN},
      {"byte order", img + 0, 0x32, ECI_WLOG_E_ENDIAN},
      {"name length", img + 4, 2, ECI_WLOG_E_BROKEN},
      {"name not ended", img + 16 + 2, 'x', ECI_WLOG_E_BROKEN},
      {"key length", img + 8, 3, ECI_WLOG_E_BROKEN},
      {"key not ended", img + 16 + 3 + 5, 'x', ECI_WLOG_E_BROKEN},
      {"data length", img + 12, 99, ECI_WLOG_E_BROKEN},
  };
  for (const Case &c : cases) {
    std::string bad = good;
    // This case has to change two bytes of the mark. One wrong byte alone is reported as a broken
    // frame, as the "image mark" case shows.
    if (c.code == ECI_WLOG_E_ENDIAN) {
      bad[c.at] = 0x32;
      bad[c.at + 1] = 0x71;
    } else {
      bad[c.at] = (char)c.value;
    }
    EXPECT_EQ(read_list(bad, &taken), -1) << c.what;
    EXPECT_TRUE(wlog_has_code_for_test(c.code)) << c.what << ": " << errs();
    // A damaged entry must be refused before it reaches the callback, otherwise a caller could
    // have merged part of a bad list.
    EXPECT_EQ(taken, 0) << c.what;
  }
  // Cut anywhere, the frame is refused.
  for (size_t n = 0; n < good.size(); n += 7) EXPECT_EQ(read_list(good.substr(0, n), &taken), -1) << n;
  EXPECT_EQ(eci_wks_close(w), 0);
}

TEST_F(WlogCoreTest, ReceivedFrameIsMergedAndApplied) {
  Def d1, d2;
  eciwks_t *a = open_rep("ma", d1);
  eciwks_t *b = open_rep("mb", d2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(put(a, "k1", "from-a"), 0);
  ASSERT_EQ(put(a, "gone", "x"), 0);
  ASSERT_EQ(del(a, "gone"), 0);
  ASSERT_EQ(put(b, "k2", "from-b"), 0);
  std::string frame = capture_list(a);
  // b takes a's entries as the initiator would take a server's.
  eciwlogsync_t *run = eci_wlog_sync_start(b->wk_wlog, 0, 0);
  ASSERT_NE(run, nullptr);
  // Built as the server builds its reply, read as the client reads it.
  ecicsdbuf_t *in = eci_cs_dbuf_alloc(ECI_CS_SIDE_SERVER, nullptr);
  // capture_list returned the bare payload, so a frame header is built around it again. The side
  // is then switched to client, because the same buffer is read next in the other direction.
  ASSERT_EQ(eci_cs_dbuf_set_init(in), 0);
  ASSERT_EQ(eci_cs_dbuf_set_dat(in, frame.data(), (int)frame.size()), 0);
  ASSERT_EQ(eci_cs_dbuf_set_end(in, ECI_CS_TYPE_WLOG, 0), 0);
  in->side = ECI_CS_SIDE_CLIENT;
  run->ws_recv = in;
  ASSERT_EQ(eci_wlog_sync_prepare(run, 0), 0);
  EXPECT_EQ(eci_wlog_sync_execute(run), 0) << errs();
  // The frame brings two entries, k1 and the delete that gone was merged to. Since b has no entry
  // for either record, none of them loses to a newer one.
  EXPECT_EQ(run->ws_kept, 2);
  EXPECT_EQ(eci_wlog_sync_end(run), 0) << errs();
  // The run refers to this buffer through ws_recv, so it is freed only after the run has ended.
  eci_cs_dbuf_free(in);
  EXPECT_EQ(get(b, "k1"), "from-a");
  EXPECT_EQ(get(b, "k2"), "from-b");
  EXPECT_EQ(get(b, "gone"), "<none>") << "a delete of a missing record applies";
  EXPECT_EQ(b->wk_wlog->wl_hash_cnt, 0);
  EXPECT_EQ(eci_wks_close(a), 0);
  EXPECT_EQ(eci_wks_close(b), 0);
}

}  // namespace

namespace {

using namespace wlogtest;

/* A kind 6 frame as a peer's reply: block size bs, then n blocks. */
ecicsdbuf_t *image_frame(int32_t bs, int64_t body) {
  ecicsdbuf_t *b = eci_cs_dbuf_alloc(ECI_CS_SIDE_SERVER, nullptr);
  // The body is given in bytes, not blocks, so that a case can end inside a block. It follows the
  // 4-byte block size, which is big-endian: 4096 is sent as 00 00 10 00.
  std::string p(4 + (size_t)body, '\0');
  p[0] = (char)(bs >> 24);
  p[1] = (char)(bs >> 16);
  p[2] = (char)(bs >> 8);
  p[3] = (char)bs;
  EXPECT_EQ(eci_cs_dbuf_set_init(b), 0);
  EXPECT_EQ(eci_cs_dbuf_set_dat(b, p.data(), (int)p.size()), 0);
  EXPECT_EQ(eci_cs_dbuf_set_end(b, ECI_CS_TYPE_WIMG, 0), 0);
  b->side = ECI_CS_SIDE_CLIENT;
  return b;
}

TEST_F(WlogCoreTest, DamagedImageFramesAreRefusedBeforeAnyLock) {
  Def d;
  eciwks_t *w = open_rep("mi", d);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(put(w, "keep", "me"), 0);
  // Each case breaks one rule: six whole blocks of the wrong size, an empty body, 24575 bytes that
  // do not divide by 4096, and three whole blocks where the fixed ones alone need more.
  struct Case {
    const char *what;
    int32_t bs;
    int64_t body;
  } cases[] = {
      {"other block size", 8192, 8192 * 6},
      {"no blocks", 4096, 0},
      {"part of a block", 4096, 4096 * 6 - 1},
      {"fewer than the fixed blocks", 4096, 4096 * 3},
  };
  for (const Case &c : cases) {
    eciwlogsync_t *run = eci_wlog_sync_start(w->wk_wlog, 0, 2);
    ASSERT_NE(run, nullptr) << c.what;
    ecicsdbuf_t *in = image_frame(c.bs, c.body);
    run->ws_recv = in;
    eci_error_clear_all();
    EXPECT_EQ(eci_wlog_set_dbimg(run), -1) << c.what;
    EXPECT_TRUE(wlog_has_code_for_test(ECI_WLOG_E_IMAGE)) << c.what << errs();
    EXPECT_EQ(run->ws_image, 0) << c.what << ": the whole-database lock was taken";
    EXPECT_EQ(eci_wlog_sync_end(run), 0) << errs();
    eci_cs_dbuf_free(in);
    // Reading the record after the run shows that the refused image left the database both
    // unchanged and usable.
    EXPECT_EQ(get(w, "keep"), "me") << c.what;
  }
  EXPECT_EQ(eci_wks_close(w), 0);
}

}  // namespace

namespace {

using namespace wlogtest;

/* Replication type 2: the memory copy of a database's own files, whose
 * change log writes back into them. */
class WlogStoreTest : public WlogTest {
 protected:
  std::string store() const { return "PATH=" + dir_.path() + ";NAME=db;BLOCK_SIZE=4096;"; }
  // Names the same files as store(), with REP=map added so that the workspace is a memory copy of
  // them.
  std::string mapped() const { return store() + "REP=map;LOCK_RETRY=3;LOCK_SLEEP=5;"; }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WlogTest::SetUp());
    ASSERT_EQ(eci_wks_create(store().c_str()), 0) << errs();
    eciwks_t *s = eci_wks_open(store().c_str());
    ASSERT_NE(s, nullptr);
    eciwidxcre_t r = kv_record();
    ASSERT_EQ(eci_widx_ddl(s, ECI_WIDX_DDL_CREATE, kIdx, &r, nullptr, 0), 0) << errs();
    ASSERT_EQ(put(s, "old", "stored"), 0);
    ASSERT_EQ(eci_wks_close(s), 0);
  }
  /* The value under key in the storage files, read with no replication. */
  std::string stored(const char *key) {
    // While a mapped workspace is open, this returns its storage workspace, which the registry
    // shares, and the close below gives up just this use of it. After the mapped workspace has
    // closed, the files are opened afresh.
    eciwks_t *s = eci_wks_open(store().c_str());
    EXPECT_NE(s, nullptr) << errs();
    std::string v = s != nullptr ? get(s, key) : "<no open>";
    if (s != nullptr) {
      EXPECT_EQ(eci_wks_close(s), 0);
    }
    return v;
  }
};

TEST_F(WlogStoreTest, TypeOneSyncWritesStorage) {
  Def d;
  eciwks_t *w = eci_wks_open_int(mapped().c_str(), &d.def);
  ASSERT_NE(w, nullptr) << errs();
  ASSERT_NE(w->wk_wlog->wl_store, nullptr);
  EXPECT_EQ(get(w, "old"), "stored") << "the memory copy starts from the files";
  ASSERT_EQ(put(w, "zeta", "z"), 0);
  ASSERT_EQ(put(w, "alpha", "a"), 0);
  ASSERT_EQ(del(w, "old"), 0);
  // No peer is configured, so the run is a local one, and type 1 also writes the storage list to
  // the files before it returns.
  EXPECT_EQ(eci_wlog_sync(w, 1), 0) << errs();
  EXPECT_EQ(w->wk_wlog->wl_store_list.la_cnt, 0);
  uint8_t mem_id[16], sto_id[16];
  ASSERT_EQ(eci_wlog_repid_get(w, mem_id), 0);
  ASSERT_EQ(eci_wlog_repid_get(w->wk_wlog->wl_store, sto_id), 0);
  EXPECT_EQ(memcmp(mem_id, sto_id, 16), 0) << "the storage carries the log's replication id";
  // Read through a second user of the same storage workspace.
  eciwks_t *s = eci_wks_open(store().c_str());
  ASSERT_EQ(s, w->wk_wlog->wl_store) << "the registry hands out the open storage workspace";
  EXPECT_EQ(get(s, "zeta"), "z");
  EXPECT_EQ(get(s, "alpha"), "a");
  EXPECT_EQ(get(s, "old"), "<none>");
  EXPECT_EQ(eci_wks_close(s), 0);
  EXPECT_EQ(eci_wks_close(w), 0) << errs();
}

TEST_F(WlogStoreTest, OtherSyncTypesLeaveTheWriteToTheClose) {
  // The order of the cases matters: both use the same files. The second expects the value that the
  // first one wrote, because its own update is dropped at the close.
  struct Case {
    const char *props;
    const char *value;
    const char *stored_after;
  } cases[] = {
      {"", "written at close", "written at close"},
      {"close_commit=false;", "never written", "written at close"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.props);
    Def d(c.props);
    eciwks_t *w = eci_wks_open_int(mapped().c_str(), &d.def);
    ASSERT_NE(w, nullptr) << errs();
    ASSERT_EQ(upd(w, "old", c.value), 0);
    EXPECT_EQ(eci_wlog_sync(w, 0), 0) << errs();
    // The local sync has emptied the log itself, but the entry moved to the storage list, where it
    // waits for the close or a later type 1 sync.
    EXPECT_EQ(w->wk_wlog->wl_store_list.la_cnt, 1);
    EXPECT_EQ(w->wk_wlog->wl_hash_cnt, 0);
    EXPECT_EQ(eci_wks_close(w), 0) << errs();
    EXPECT_EQ(stored("old"), c.stored_after);
  }
}

TEST_F(WlogStoreTest, TheStorageWriteGoesByIndexNameThenKey) {
  // Turning the commit at close off keeps the entries out of the files, so the test looks at the
  // sort order alone.
  Def d("close_commit=false;");
  eciwks_t *w = eci_wks_open_int(mapped().c_str(), &d.def);
  ASSERT_NE(w, nullptr) << errs();
  eciwidxcre_t r = kv_record();
  ASSERT_EQ(eci_widx_ddl(w, ECI_WIDX_DDL_CREATE, "a_idx", &r, nullptr, 0), 0) << errs();
  for (const char *k : {"zeta", "alpha", "mid"}) ASSERT_EQ(put(w, k, "v"), 0);
  for (const char *k : {"z", "b"}) ASSERT_EQ(put(w, k, "v", "a_idx"), 0);
  ASSERT_EQ(upd(w, "alpha", "newer"), 0);
  // A sync of type 0 leaves the entries in the storage list.
  ASSERT_EQ(eci_wlog_sync(w, 0), 0) << errs();
  const eciwlogarr_t *l = &w->wk_wlog->wl_store_list;
  // Six writes give five entries, since the update of alpha merged with its insert.
  ASSERT_EQ(l->la_cnt, 5);
  eciwlogent_t **sorted = eci_wlog_store_sort(l);
  ASSERT_NE(sorted, nullptr);
  std::string order;
  for (int32_t i = 0; i < l->la_cnt; i++) {
    const uint8_t *img = sorted[i]->le_img;
    uint16_t namelen;
    // The name length counts its ending zero, so the key starts right behind it: for "kv" it is 3,
    // which puts the key at offset 19 of the image.
    memcpy(&namelen, img + 4, 2);
    order += std::string((const char *)img + ECI_WLOG_IMG_HDR) + ":" +
             std::string((const char *)img + ECI_WLOG_IMG_HDR + namelen) + " ";
  }
  // The sort returns a newly allocated array of pointers. The entries still belong to the storage
  // list, so the array alone is freed.
  eci_g_memdrv.mem_free(sorted);
  EXPECT_EQ(order, "a_idx:b a_idx:z kv:alpha kv:mid kv:zeta ");
  EXPECT_EQ(eci_wks_close(w), 0) << errs();
}

TEST_F(WlogStoreTest, AFailedStorageCommitKeepsTheEntriesForTheNextWrite) {
  Def d;
  eciwks_t *w = eci_wks_open_int(mapped().c_str(), &d.def);
  ASSERT_NE(w, nullptr) << errs();
  eciwks_t *st = w->wk_wlog->wl_store;
  ASSERT_EQ(put(w, "zeta", "z"), 0);
  ASSERT_EQ(upd(w, "old", "changed"), 0);

  // A reader of the storage workspace refuses the write's commit its
  // exclusive lock.
  std::atomic<int> stage{0};
  // The lock is held under a thread id, so the reader needs a thread of its own. Stage 1 says that
  // the lock is taken, stage 2 asks for its release.
  std::thread reader([&] {
    EXPECT_EQ(eci_wks_lock(st, eci_tm_thread_self(), ECI_WKS_LOCK_SHARED, 0, nullptr), 0);
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    eci_wks_unlock(st, eci_tm_thread_self(), ECI_WKS_LOCK_SHARED);
  });
  while (stage != 1) std::this_thread::yield();
  // EXPECT is used while the reader runs: a failing ASSERT would return from the test and destroy
  // a thread that was not joined, which ends the process.
  EXPECT_NE(eci_wlog_sync(w, 1), 0);
  EXPECT_TRUE(wlog_has_code_for_test(ECI_WKS_E_BUSY)) << errs();
  // Must come before the join, since the reader spins until it sees this value.
  stage = 2;
  reader.join();
  const eciwlogarr_t *l = &w->wk_wlog->wl_store_list;
  ASSERT_EQ(l->la_cnt, 2) << "the entries wait in the storage list";
  for (int32_t i = 0; i < l->la_cnt; i++)
    EXPECT_EQ(l->la_ent[i]->le_flags & ECI_WLOG_EF_STORED, 0) << "marked stored by a rolled-back write";
  EXPECT_EQ(stored("zeta"), "<none>");
  EXPECT_EQ(stored("old"), "stored");

  // No new change is made before this second sync, so what reaches the files now are the two
  // entries kept from the failed write.
  EXPECT_EQ(eci_wlog_sync(w, 1), 0) << errs();
  EXPECT_EQ(l->la_cnt, 0);
  EXPECT_EQ(stored("zeta"), "z");
  EXPECT_EQ(stored("old"), "changed");
  EXPECT_EQ(eci_wks_close(w), 0) << errs();
}

}  // namespace
