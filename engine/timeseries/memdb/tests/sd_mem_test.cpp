// The memory database of the sd interface: the Part's edge cases as a
// table, a database synced batch by batch and reopened with every record
// found, cursors in both modes beside a writer, the record print against
// a golden text, and the mends (a workspace string beyond 1024 bytes, a
// sample record too small for a value, a failed last write keeping the
// database open).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "eci_dt.h"
#include "eci_wks.h"
#include "egi.h"
#include "scratch_dir.h"
#include "sd.h"
#include "sdts_test_util.h"

namespace {

/* Small windows, so that a few hundred records fill several batches: 16
 * window pages of 4096 bytes, a write buffer of two. */
constexpr const char *kOpts = "TEST_NOSET_TS=T;DB_AUTO_DEL_ALLOC=F;DB_MEM_MAX_SIZE=64K;DB_MEM_WBUF_SIZE=8K;";
// Each value is padded to this length, so each record takes the same room and the batch counts can
// be worked out beforehand.
constexpr int kValue = 32;
/* Records of a 32-byte value per 4096-byte page: 16 + 32 + 2 bytes each. */
constexpr int kPerPage = (4096 - 32) / 50;

// The 16 bytes of the built-in key: the timestamp first, then the id. Tests copy it in and out of
// sddat_t's key with memcpy, so field order and widths must stay as they are.
struct Rec {
  uint64_t ts;
  int64_t id;
};

// The tests share one handle, db_. A test that closes it must set it back to null, or TearDown
// closes it a second time.
class SdMemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.ok());
    ASSERT_TRUE(dir_.ok());
    name_ = dir_ / "mem";
  }
  void TearDown() override {
    if (db_ != nullptr) {
      EXPECT_EQ(sd_close(db_), 0) << sd_get_err();
    }
  }
  void make(const std::string &extra = "") {
    // A null key description selects the built-in key. TEST_NOSET_TS=T in kOpts keeps the caller's
    // keys, which the tests rely on when they compare timestamps.
    ASSERT_EQ(sd_create(name_.c_str(), (std::string(kOpts) + extra).c_str(), nullptr), 0) << sd_get_err();
  }
  /* Short lock and begin waits, so that a refused commit answers soon. */
  void open(const std::string &opts = "DB_MEM_SYNC_PERMIT=T;") {
    const std::string all = "LOCK_RETRY=3;LOCK_SLEEP=5;BEGIN_RETRY=3;BEGIN_SLEEP=5;" + opts;
    db_ = sd_open(name_.c_str(), all.c_str(), nullptr);
    ASSERT_NE(db_, nullptr) << sd_get_err();
  }
  /* Inserts records ts from..to (id ts % 7), 16 at a time. */
  void add(uint64_t from, uint64_t to) {
    std::vector<sddat_t> recs;
    std::vector<std::string> vals;
    // The values are all built before a pointer into them is taken, because a growing vector may
    // move its strings and leave d.val dangling.
    for (uint64_t t = from; t <= to; t++) vals.push_back(value_of(t));
    for (uint64_t t = from; t <= to; t++) {
      sddat_t d;
      memset(&d, 0, sizeof d);
      d.len = kValue;
      d.cap = kValue;
      d.val = const_cast<char *>(vals[t - from].data());
      Rec k{t, (int64_t)(t % 7)};
      memcpy(d.key, &k, sizeof k);
      recs.push_back(d);
      // Sixteen is the most sd_insert_multi accepts. The second condition sends the shorter rest:
      // 50 records go as 16, 16, 16 and 2.
      if (recs.size() == 16 || t == to) {
        ASSERT_EQ(sd_insert_multi(db_, recs.data(), (int)recs.size()), 0) << t << " " << sd_get_err();
        recs.clear();
      }
    }
  }
  static std::string value_of(uint64_t t) {
    // Short text is filled up with dots, so timestamp 10 gives "value-10" and 24 dots, 32
    // characters without a terminator.
    std::string v = "value-" + std::to_string(t);
    v.resize(kValue, '.');
    return v;
  }
  /* The timestamps a cursor delivers, each value checked. */
  std::vector<uint64_t> read(uint64_t start, uint64_t end, int dir = 0,
                             const std::vector<int64_t> &ids = {}) {
    // The cursor takes an array of pointers to ids. An empty list is passed as null with a count
    // of 0, and then records of every id are delivered.
    std::vector<const void *> p;
    for (const int64_t &i : ids) p.push_back(&i);
    sdmemcur_t *c = sd_open_cur(db_, start, end, p.empty() ? nullptr : p.data(), (int)p.size(), dir);
    // Fatal assertions need a function returning void, so a failed open is recorded here and an
    // empty list returned.
    EXPECT_NE(c, nullptr) << sd_get_err();
    std::vector<uint64_t> out;
    if (c == nullptr) return out;
    char buf[256];
    sddat_t d;
    memset(&d, 0, sizeof d);
    d.val = buf;
    d.cap = sizeof buf;
    int r;
    while ((r = sd_fetch_cur(c)) == 1) {
      EXPECT_EQ(sd_get_cur(c, &d), 0) << sd_get_err();
      Rec k;
      memcpy(&k, d.key, sizeof k);
      EXPECT_EQ(std::string(buf, (size_t)d.len), value_of(k.ts));
      EXPECT_EQ(k.id, (int64_t)(k.ts % 7));
      out.push_back(k.ts);
    }
    // The loop ends on any result but 1. Only 0 is the regular end of the range; a failed move
    // gives -1 and must not pass for a short result.
    EXPECT_EQ(r, 0) << sd_get_err();
    sd_close_cur(c);
    return out;
  }
  static std::vector<uint64_t> range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t t = from; t <= to; t++) v.push_back(t);
    return v;
  }

  EngineStarted engine_;
  ScratchDir dir_;
  std::string name_;
  eciwks_t *db_ = nullptr;
};

TEST_F(SdMemTest, EdgeCases) {
  ASSERT_NO_FATAL_FAILURE(make());
  ASSERT_NO_FATAL_FAILURE(open("DB_MEM_SYNC_PERMIT=N;"));
  char v[kValue] = "x";
  struct Case {
    const char *name;
    std::function<int()> call;
    int code;
  } cases[] = {
      {"17 records", [&] {
         // One record over the limit of 16. The count is checked before the records are looked at,
         // so valid contents make no difference.
         sddat_t d[17];
         memset(d, 0, sizeof d);
         for (sddat_t &x : d) x.val = v, x.len = kValue;
         return sd_insert_multi(db_, d, 17);
       }, SD_E_COUNT},
      {"a zero-length record among valid ones", [&] {
         // Only the middle record is bad. The insert checks the whole array before it hands
         // anything to the window, so the valid first record is refused with it.
         sddat_t d[3];
         memset(d, 0, sizeof d);
         for (int i = 0; i < 3; i++) d[i].val = v, d[i].len = i == 1 ? 0 : kValue, d[i].key[0] = (uint8_t)(i + 1);
         return sd_insert_multi(db_, d, 3);
       }, SD_E_RECORD},
      {"sync without permission", [&] { return sd_sync(db_); }, SD_E_NOSYNC},
      {"129 ids", [&] {
         std::vector<int64_t> ids(129, 1);
         std::vector<const void *> p;
         for (int64_t &i : ids) p.push_back(&i);
         return sd_open_cur(db_, 0, 0, p.data(), 129, 0) == nullptr ? -1 : 0;
       }, SD_E_IDS},
      {"a direction of 2", [&] { return sd_open_cur(db_, 0, 0, nullptr, 0, 2) == nullptr ? -1 : 0; }, SD_E_DIRECTION},
      {"a handle that is none", [&] { return sd_sync(reinterpret_cast<eciwks_t *>(v)); }, SD_E_HANDLE},
      {"DB_VAL_FIX_SIZE 300", [&] { return sd_create((dir_ / "fix").c_str(), "DB_VAL_FIX_SIZE=300;", nullptr); }, 180044},
      {"an empty name", [&] { return sd_create("", kOpts, nullptr); }, SD_E_NONAME},
      {"an empty option change", [&] { return sd_chg_opt(db_, ""); }, SD_E_OPTS},
  };
  // Each call must both return -1 and leave its own code, which shows that it was refused for the
  // intended reason and not by an earlier check.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(sd_get_err(), c.code);
  }
  EXPECT_EQ(read(0, 0), std::vector<uint64_t>{});
  // The database was opened with DB_MEM_SYNC_PERMIT=N, so without this step the sync below would
  // fail with SD_E_NOSYNC.
  EXPECT_EQ(sd_sync_permit(db_, 1), 0) << sd_get_err();
  EXPECT_EQ(sd_sync(db_), 0) << "nothing was inserted by the refused calls";
}

TEST_F(SdMemTest, BatchesAreSyncedOneByOneAndFoundAfterAReopen) {
  ASSERT_NO_FATAL_FAILURE(make());
  ASSERT_NO_FATAL_FAILURE(open("DB_MEM_SYNC_PERMIT=N;"));
  // With 81 records to a page, n is 415. A batch of two pages holds 162, so a sync run writes 162,
  // 162 and 91 records.
  const uint64_t n = 5 * kPerPage + 10;  /* three batches of two pages */
  ASSERT_NO_FATAL_FAILURE(add(1, n));
  // Going from forbidden to permitted resets the waiting pages, so records 1 to 415 are dropped.
  // That is why the later reads start at n + 1.
  ASSERT_EQ(sd_sync_permit(db_, 1), 0) << sd_get_err();
  EXPECT_EQ(read(0, 0).size(), 0u) << "permission forgets what waited";
  ASSERT_NO_FATAL_FAILURE(add(n + 1, 2 * n));
  std::vector<int> results;
  // A sync answers 2 while more batches wait. The bound of ten keeps the test from looping forever
  // if that answer never changes.
  for (int i = 0; i < 10; i++) {
    const int r = sd_sync(db_);
    ASSERT_GE(r, 0) << sd_get_err();
    results.push_back(r);
    if (r != 2) break;
  }
  EXPECT_EQ(results, (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(sd_sync(db_), 0);
  // These 40 records are left unsynced on purpose: the close below is the last one and has to
  // write them itself.
  ASSERT_NO_FATAL_FAILURE(add(2 * n + 1, 2 * n + 40));
  ASSERT_EQ(sd_close(db_), 0) << sd_get_err();
  db_ = nullptr;
  ASSERT_NO_FATAL_FAILURE(open("DB_MEM_SYNC_PERMIT=T;"));
  EXPECT_EQ(read(0, 0), range(n + 1, 2 * n + 40)) << "the last close wrote what waited";
  EXPECT_EQ(read(n + 50, n + 60), range(n + 50, n + 60));
  // A bound of 0 leaves that side open: here the read starts at the oldest stored record, and the
  // next one runs to the newest.
  EXPECT_EQ(read(0, n + 3), range(n + 1, n + 3));
  EXPECT_EQ(read(2 * n + 38, 0), range(2 * n + 38, 2 * n + 40));
  std::vector<uint64_t> down = read(n + 1, n + 5, 1);
  EXPECT_EQ(down, (std::vector<uint64_t>{n + 5, n + 4, n + 3, n + 2, n + 1})) << "newest first";
  // The range is 416 to 445, and 416 % 7 is 3. Four full rounds of seven give two matches each,
  // and 444 adds one more with id 3, nine in all.
  std::vector<uint64_t> threes = read(n + 1, n + 30, 0, {3, 5});
  for (uint64_t t : threes) EXPECT_TRUE(t % 7 == 3 || t % 7 == 5) << t;
  EXPECT_EQ(threes.size(), 9u);
}

TEST_F(SdMemTest, SelectMemPrintsEveryStoredRecord) {
  ASSERT_NO_FATAL_FAILURE(make());
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(add(10, 12));
  ASSERT_EQ(sd_sync(db_), 1) << sd_get_err();
  testing::internal::CaptureStdout();
  EXPECT_EQ(sd_select_mem(db_), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // The ids follow from ts % 7: 10 gives 3, 11 gives 4 and 12 gives 5. The number in brackets
  // after the value is its length.
  EXPECT_EQ(out,
            "[1]   key.ts: 10 key.id: 3, dat:" + value_of(10) + "[32]\n"
            "[2]   key.ts: 11 key.id: 4, dat:" + value_of(11) + "[32]\n"
            "[3]   key.ts: 12 key.id: 5, dat:" + value_of(12) + "[32]\n"
            "   count: 3\n");
}

TEST_F(SdMemTest, ASampleRecordTooSmallForTheValueIsRefusedUnwritten) {
  ASSERT_NO_FATAL_FAILURE(make());
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(add(1, 3));
  ASSERT_EQ(sd_sync(db_), 1) << sd_get_err();
  sdmemcur_t *c = sd_open_cur(db_, 0, 0, nullptr, 0, 0);
  ASSERT_NE(c, nullptr) << sd_get_err();
  ASSERT_EQ(sd_fetch_cur(c), 1);
  char buf[40];
  // The fill pattern shows whether a refused call touched the buffer: the first byte must still be
  // '#' afterwards.
  memset(buf, '#', sizeof buf);
  sddat_t d;
  memset(&d, 0, sizeof d);
  d.val = buf;
  // The stored value has 32 bytes, so a capacity of 8 must be refused whole, not filled with a cut
  // value.
  d.cap = 8;
  EXPECT_EQ(sd_get_cur(c, &d), -1);
  EXPECT_EQ(sd_get_err(), SD_E_SDAT_LEN);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(d.len, 0);
  EXPECT_EQ(sd_get_cur(c, nullptr), -1);
  EXPECT_EQ(sd_get_err(), SD_E_NOSDAT);
  EXPECT_EQ(sd_close_cur(c), 0);
}

TEST_F(SdMemTest, AWorkspaceStringBeyond1024BytesIsRefused) {
  // The options are copied whole into the workspace string, so the 1100 bytes of padding alone
  // exceed its 1024.
  std::string opts = std::string(kOpts) + "PAD=" + std::string(1100, 'p') + ";";
  EXPECT_EQ(sd_create(name_.c_str(), opts.c_str(), nullptr), -1);
  EXPECT_EQ(sd_get_err(), SD_E_PSTR);
  // The string is built before the workspace is opened, so the error is the length and not a
  // missing database.
  EXPECT_EQ(sd_open(name_.c_str(), opts.c_str(), nullptr), nullptr);
  EXPECT_EQ(sd_get_err(), SD_E_PSTR);
}

TEST_F(SdMemTest, AFailedLastWriteKeepsTheDatabaseOpen) {
  ASSERT_NO_FATAL_FAILURE(make());
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(add(1, 50));
  // A reader's shared lock refuses the write's commit.
  std::atomic<int> stage{0};
  // The stage variable orders the two threads: 1 means the reader has tried to take its lock, 2
  // lets it release. The lock is thus held across the whole close.
  std::thread reader([&] {
    int changed = 0;
    EXPECT_EQ(egi_set_lck(db_, EGI_LCK_SHARED, 0, &changed), 0);
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    egi_clr_lck(db_, EGI_LCK_SHARED);
  });
  while (stage != 1) std::this_thread::yield();
  // This is the only open, so the close first syncs, and a failed sync returns before the
  // workspace is closed. A fatal assertion here would leave the reader thread unjoined.
  EXPECT_EQ(sd_close(db_), -1);
  stage = 2;
  reader.join();
  EXPECT_EQ(read(0, 0).size(), 0u) << "the handle is still open and its pages wait";
  // With the lock gone the same handle closes normally, and this second try writes the 50 waiting
  // records.
  ASSERT_EQ(sd_close(db_), 0) << sd_get_err();
  db_ = nullptr;
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(read(0, 0), range(1, 50));
}

TEST_F(SdMemTest, CursorsBesideAWriter) {
  ASSERT_NO_FATAL_FAILURE(make());
  for (const char *mode : {"CUR_LOCK_WR_PRIORITY=F;", "CUR_LOCK_WR_PRIORITY=T;"}) {
    SCOPED_TRACE(mode);
    ASSERT_NO_FATAL_FAILURE(open(std::string("DB_MEM_SYNC_PERMIT=T;") + mode));
    // Timestamps run from 1 without gaps, so the count is also the highest one: 0 in the first
    // pass and 400 in the second, which goes on in the same database.
    const uint64_t base = read(0, 0).size();
    ASSERT_NO_FATAL_FAILURE(add(base + 1, base + 300));
    // Syncs until no further batch waits. The 300 records need two: 162, then 138.
    while (sd_sync(db_) == 2) {
    }
    const std::vector<uint64_t> before = read(0, 0);
    ASSERT_EQ(before, range(1, base + 300));
    // A writer inserts and syncs while the cursor reads; the cursor sees
    // every record of its range once, in order.
    sdmemcur_t *c = sd_open_cur(db_, 1, 0, nullptr, 0, 0);
    ASSERT_NE(c, nullptr) << sd_get_err();
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (uint64_t t = base + 301; t <= base + 400; t += 20) {
        add(t, t + 19);
        // The result is not checked, since a commit may be refused while the cursor reads. Pages
        // still waiting are written by the sync loop after the join.
        sd_sync(db_);
      }
      done = true;
    });
    std::vector<uint64_t> got;
    char buf[256];
    sddat_t d;
    memset(&d, 0, sizeof d);
    d.val = buf;
    d.cap = sizeof buf;
    int fr;
    for (;;) {
      fr = sd_fetch_cur(c);
      // A locking cursor gives way to a committing writer: a move that
      // finds the lock taken fails, with the cursor where it was.
      if (fr == -1 && sd_get_err() == EGI_E_BUSY) {
        std::this_thread::yield();
        continue;
      }
      if (fr != 1) break;
      ASSERT_EQ(sd_get_cur(c, &d), 0) << sd_get_err();
      Rec k;
      memcpy(&k, d.key, sizeof k);
      got.push_back(k.ts);
      if (got.size() == 100) std::this_thread::yield();
    }
    EXPECT_EQ(fr, 0) << sd_get_err();
    writer.join();
    EXPECT_EQ(sd_close_cur(c), 0);
    // The cursor has no upper bound, so it may also deliver records the writer commits meanwhile.
    // Only the first part is compared exactly; the rest must be strictly ascending, which rules
    // out repeats.
    ASSERT_GE(got.size(), before.size());
    EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.begin() + (long)before.size()), before);
    for (size_t i = 1; i < got.size(); i++) EXPECT_LT(got[i - 1], got[i]);
    while (sd_sync(db_) == 2) {
    }
    EXPECT_EQ(read(0, 0), range(1, base + 400));
    ASSERT_EQ(sd_close(db_), 0) << sd_get_err();
    db_ = nullptr;
  }
}

/* Another process commits between two moves of a locking-mode cursor:
 * the cursor opens again over what it has not read and goes on from its
 * current key, each record once, up to the last key it saw at open. */
TEST_F(SdMemTest, LockingCursorGoesOnAfterAnotherProcessCommitted) {
  ASSERT_NO_FATAL_FAILURE(make());
  // Two one-way signals: the parent writes to go to start the child's commit, and the child writes
  // to done when it has closed the database.
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  // The fork comes before the parent opens the database, so the child inherits no open handle and
  // opens its own.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Each process closes the ends it does not use. Otherwise a read would not see end of file
    // when the other process exits early, and would block for good.
    close(go[1]);
    close(done[0]);
    char c;
    // The scope operator is needed because the fixture's own read hides the system call. Each
    // failing step has its own exit code, so the status names the step.
    if (::read(go[0], &c, 1) != 1) _exit(2);
    db_ = sd_open(name_.c_str(), "DB_MEM_SYNC_PERMIT=T;", nullptr);
    if (db_ == nullptr) _exit(3);
    add(301, 340);
    // A fatal assertion inside add only returns from add, so the child has to ask for recorded
    // failures itself.
    if (::testing::Test::HasFailure()) _exit(4);
    if (sd_sync(db_) != 1) _exit(5);
    if (sd_close(db_) != 0) _exit(6);
    if (::write(done[1], "d", 1) != 1) _exit(7);
    _exit(0);
  }
  close(go[0]);
  close(done[1]);
  ASSERT_NO_FATAL_FAILURE(open("DB_MEM_SYNC_PERMIT=T;CUR_LOCK_WR_PRIORITY=Y;"));
  ASSERT_NO_FATAL_FAILURE(add(1, 300));
  while (sd_sync(db_) == 2) {
  }
  sdmemcur_t *c = sd_open_cur(db_, 1, 0, nullptr, 0, 0);
  ASSERT_NE(c, nullptr) << sd_get_err();
  std::vector<uint64_t> got;
  char buf[256];
  sddat_t d;
  memset(&d, 0, sizeof d);
  d.val = buf;
  d.cap = sizeof buf;
  int r;
  while ((r = sd_fetch_cur(c)) == 1) {
    ASSERT_EQ(sd_get_cur(c, &d), 0) << sd_get_err();
    Rec k;
    memcpy(&k, d.key, sizeof k);
    got.push_back(k.ts);
    // At record 100 the cursor is past its first page of 81 and has 200 records left, so the
    // commit falls in the middle of its range.
    if (got.size() == 100) {
      ASSERT_EQ(::write(go[1], "g", 1), 1);
      char x;
      ASSERT_EQ(::read(done[0], &x, 1), 1) << "the child did not commit";
    }
  }
  EXPECT_EQ(r, 0) << sd_get_err();
  sd_close_cur(c);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(go[1]);
  close(done[0]);
  EXPECT_EQ(got, range(1, 300));
  EXPECT_EQ(read(0, 0), range(1, 340)) << "a new cursor sees the other process's records";
}

TEST_F(SdMemTest, OptionChangesAndDrop) {
  ASSERT_NO_FATAL_FAILURE(make());
  ASSERT_NO_FATAL_FAILURE(open());
  // The text holds none of the three changeable options, so the call returns before it syncs or
  // replaces the window.
  EXPECT_EQ(sd_chg_opt(db_, "UNRELATED=1;"), 0) << "nothing to change";
  // Records waiting in the window are written before new settings start a
  // new window.
  ASSERT_NO_FATAL_FAILURE(add(1, 10));
  // Writing is permitted here, so the ten records are synced under the record's lock before the
  // settings change. The read below finds them without a sync of its own.
  EXPECT_EQ(sd_chg_opt(db_, "DB_MEM_WBUF_SIZE=16K;"), 0) << sd_get_err();
  EXPECT_EQ(read(0, 0), range(1, 10));
  egiidxdef_t def;
  egideldef_t del;
  egiwinpar_t win;
  ASSERT_EQ(egi_get_ixi_ext2(db_, SD_MEM_IDX, &def, &del, &win), 0);
  // 16K is kept as the number 16 with unit 1, KiB; it is not turned into bytes.
  EXPECT_EQ(win.wbuf_size, 16u);
  EXPECT_EQ(win.wbuf_unit, 1u);
  // Inserts through the same handle must reach the new window, because each call looks the window
  // up again by the index name.
  ASSERT_NO_FATAL_FAILURE(add(11, 20));
  EXPECT_EQ(sd_sync(db_), 1) << sd_get_err();
  EXPECT_EQ(read(0, 0), range(1, 20));
  ASSERT_EQ(sd_close(db_), 0);
  db_ = nullptr;
  EXPECT_EQ(sd_drop(name_.c_str()), 0) << sd_get_err();
  EXPECT_EQ(sd_open(name_.c_str(), nullptr, nullptr), nullptr);
  EXPECT_EQ(sd_drop(""), -1);
  EXPECT_EQ(sd_get_err(), SD_E_NONAME);
}

}  // namespace
