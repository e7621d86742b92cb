/*
 * Tests of the transaction manager under failing I/O: a file driver fails
 * the k-th write, sync, read or truncation, for every k a commit reaches,
 * and a reopen with warm restart must leave the database with the commit
 * entirely or not at all (entirely when it was reported committed). Then
 * the failed state: a commit that stopped inside the data file keeps its
 * journal and is re-applied by the next begin or open, also when another
 * opening (process) left it behind; a database whose file write failed
 * refuses writing until it is reopened; a WAL map append that fails leaves
 * counters and map as they were.
 */
#include <filesystem>
#include <memory>
#include <string>

#include "trn_tm_test_util.h"

namespace {

struct FaultCase {
  const char *name;
  const char *extra;
  TmFaultKind kind;
  bool after;  /* the write happens, then fails */
  int base;    /* pages of the first commit: brings a WAL near its check-point */
};

const FaultCase kFaultCases[] = {
    {"TrnWrite", "", kTmFaultWrite, false, 2},
    {"TrnWriteAfter", "", kTmFaultWrite, true, 2},
    {"TrnSync", "", kTmFaultSync, false, 2},
    {"TrnTruncate", "", kTmFaultTruncate, false, 2},
    {"PrevWrite", "CHECK_PREV=on;", kTmFaultWrite, false, 2},
    {"PrevSync", "CHECK_PREV=on;", kTmFaultSync, true, 2},
    {"CrcWriteAfter", "CHECK_CRC=on;", kTmFaultWrite, true, 2},
    {"WalWrite", "WAL=on;", kTmFaultWrite, false, 2},
    {"WalWriteAfter", "WAL=on;", kTmFaultWrite, true, 2},
    {"WalSync", "WAL=on;", kTmFaultSync, false, 2},
    /* 250 pages and the second commit's 5 blocks pass 1 MiB: the second
     * commit makes a check-point, whose writes the loop then fails. */
    {"WalCheckpointWrite", "WAL=on;CHECK_POINT_SIZE=1;", kTmFaultWrite, false, 250},
    {"WalCheckpointTruncate", "WAL=on;CHECK_POINT_SIZE=1;", kTmFaultTruncate, false, 250},
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class TmFaultLoopTest : public ScratchTest<::testing::TestWithParam<FaultCase>> {};

/* For k = 1, 2, ...: commit a base, then a second transaction (two pages
 * changed, one added) with the k-th operation failing; reopen. The loop
 * ends at the first k that the second transaction never reaches. */
TEST_P(TmFaultLoopTest, CommitIsAllOrNothingForEveryFailingOperation) {
  const FaultCase &fc = GetParam();
  bool reached_end = false;
  /* A check-point writes hundreds of blocks alike: past the first few,
   * every seventh of them is enough. */
  const int stride = fc.base > 2 ? 7 : 1;
  for (int k = 1; k < 600 && !reached_end; k += k < 12 ? 1 : stride) {
    SCOPED_TRACE("k = " + std::to_string(k));
    std::string sub = dir_.path() + "/k" + std::to_string(k);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    TmFaultDriver fd;
    std::vector<uint32_t> base;
    uint32_t bcnt0;
    {
      TmDb db(sub, fc.extra);
      ASSERT_TRUE(db.create()) << eci_error_msg();
      ASSERT_EQ(db.begin(), 0);
      for (int i = 0; i < fc.base; i++) base.push_back(db.new_page(1));
      ASSERT_EQ(db.commit(), 0) << eci_error_msg();
      bcnt0 = db.dat_bcnt();

      fd.arm(fc.kind, k, {}, fc.after);
      int rc = db.begin();
      if (rc == 0 && (!db.put(base[0], 2) || !db.put(base[1], 2) || db.new_page(2) == 0)) rc = -1;
      if (rc == 0) rc = db.commit();
      bool committed = rc == 0;
      reached_end = !fd.fired();
      fd.disarm();
      eci_error_clear_all();
      db.close();

      TmDb again(sub, fc.extra);
      ASSERT_TRUE(again.open()) << eci_error_msg();
      int a = again.fresh_salt_of(base[0]), b = again.fresh_salt_of(base[1]);
      ASSERT_TRUE(a == 1 || a == 2) << a;
      EXPECT_EQ(b, a) << "half a commit";
      if (committed) {
        EXPECT_EQ(a, 2) << "a reported commit was lost";
      }
      EXPECT_EQ(again.dat_bcnt(), bcnt0 + (a == 2 ? 1u : 0u));
      if (a == 2) {
        EXPECT_EQ(again.fresh_salt_of(bcnt0 + 1), 2);
      }
      for (size_t i = 2; i < base.size(); i += 61) EXPECT_EQ(again.fresh_salt_of(base[i]), 1);

      /* The database takes the next transaction. */
      ASSERT_EQ(again.begin(), 0) << eci_error_msg();
      ASSERT_TRUE(again.put(base[0], 3));
      ASSERT_EQ(again.commit(), 0) << eci_error_msg();
      ASSERT_TRUE(again.reopen()) << eci_error_msg();
      EXPECT_EQ(again.fresh_salt_of(base[0]), 3);
      EXPECT_EQ(again.fresh_salt_of(base[1]), a);
    }
    eci_error_clear_all();
  }
  EXPECT_TRUE(reached_end) << "the loop never got past the last operation";
}

INSTANTIATE_TEST_SUITE_P(Faults, TmFaultLoopTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

/* The second transaction prepared but not committed. */
class TmFailedTest : public SecondTxnTest {
 protected:
  /* What a new opening of the files sees. */
  void expect_second_applied(bool applied) {
    TmDb other(dir_.path(), extra_);
    ASSERT_TRUE(other.open()) << eci_error_msg();
    expect_second(other, applied);
  }
};

/* The copy stops at its second journal read (the data file already holds
 * the first page): the commit fails, the manager is failed, a rollback
 * keeps the journal, and the next begin re-applies it under the exclusive
 * lock. */
TEST_F(TmFailedTest, CommitStoppedInsideDataFileIsReappliedByNextBegin) {
  TmFaultDriver fd;
  prepare_second("");
  // The copy reads back from the journal only the images the transaction
  // cache no longer holds.
  ASSERT_EQ(eci_cm_release_cache_all(db_->trn()), 0);
  int64_t jsize = file_size(db_->path(".trn"));
  fd.arm(kTmFaultRead, 2, {".trn"});
  EXPECT_EQ(db_->commit_only(), -1);
  fd.disarm();
  EXPECT_TRUE(code_recorded(ECI_TM_E_APPLY));
  EXPECT_EQ(db_->tm()->tm_failed, ECI_TM_E_APPLY);
  EXPECT_EQ(db_->fresh_salt_of(a_), 2) << "the first page was copied";
  EXPECT_EQ(db_->commit_only(), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_TM_E_FAILED);

  EXPECT_EQ(db_->rollback(), 0);
  EXPECT_EQ(file_size(db_->path(".trn")), jsize) << "the journal is the only full copy";

  ASSERT_EQ(db_->begin(), 0) << eci_error_msg();
  EXPECT_EQ(db_->tm()->tm_failed, 0);
  EXPECT_EQ(db_->salt_of(b_), 2);
  EXPECT_EQ(db_->salt_of(c_), 2);
  ASSERT_TRUE(db_->put(c_, 3));
  ASSERT_EQ(db_->commit(), 0) << eci_error_msg();
  ASSERT_EQ(eci_lm_unlock(db_->lm(), TmDb::self(), LKT_NUL, 0), 0);
  db_->close();
  TmDb other(dir_.path(), "");
  ASSERT_TRUE(other.open());
  EXPECT_EQ(other.fresh_salt_of(a_), 2);
  EXPECT_EQ(other.fresh_salt_of(b_), 2);
  EXPECT_EQ(other.fresh_salt_of(c_), 3);
}

/* The images the transaction cache still holds as written to the journal
 * go into the data file from there, the others are read back: with every
 * journal read failing, a commit whose pages all stayed cached completes,
 * and one whose cache lost them fails inside the copy. */
TEST_F(TmFailedTest, CommitTakesCachedImagesAndReadsBackTheOthers) {
  TmFaultDriver fd;
  prepare_second("");
  fd.arm(kTmFaultRead, 1, {".trn"});
  EXPECT_EQ(db_->commit_only(), 0) << eci_error_msg();
  fd.disarm();
  db_->close();
  expect_second_applied(true);

  db_ = std::make_unique<TmDb>(dir_.path(), "");
  ASSERT_TRUE(db_->open()) << eci_error_msg();
  ASSERT_EQ(db_->begin(), 0) << eci_error_msg();
  ASSERT_TRUE(db_->put(a_, 3));
  ASSERT_EQ(db_->prepare(), 0) << eci_error_msg();
  ASSERT_EQ(eci_cm_release_cache_all(db_->trn()), 0);
  fd.arm(kTmFaultRead, 1, {".trn"});
  EXPECT_EQ(db_->commit_only(), -1);
  fd.disarm();
  EXPECT_TRUE(code_recorded(ECI_TM_E_JREAD));
}

/* Without a lock manager the begin cannot take the exclusive lock: it
 * fails and leaves the journal alone; the next open applies it. */
TEST_F(TmFailedTest, FailedManagerWithoutLockRefusesBegin) {
  TmFaultDriver fd;
  prepare_second("");
  ASSERT_EQ(eci_cm_release_cache_all(db_->trn()), 0);
  fd.arm(kTmFaultRead, 2, {".trn"});
  EXPECT_EQ(db_->commit_only(), -1);
  fd.disarm();
  int64_t jsize = file_size(db_->path(".trn"));
  EXPECT_EQ(eci_tm_cleanup(db_->tm()), 0);
  eci_tm_set_lock(db_->tm(), nullptr);
  EXPECT_EQ(db_->begin(), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_TM_E_PENDING);
  EXPECT_EQ(file_size(db_->path(".trn")), jsize);
  db_->close();
  expect_second_applied(true);
}

/* A data file write fails: its contents are unknown, so nothing is written
 * until the database is reopened; the reopen applies the kept commit. */
TEST_F(TmFailedTest, FailedDataWriteRefusesWritesUntilReopen) {
  TmFaultDriver fd;
  prepare_second("");
  fd.arm(kTmFaultWrite, 2, {".dat"});
  EXPECT_EQ(db_->commit_only(), -1);
  fd.disarm();
  EXPECT_EQ(db_->rollback(), 0);
  EXPECT_EQ(db_->begin(), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_TM_E_FAILED);
  EXPECT_EQ(db_->tm()->tm_depth, 0);
  db_->close();
  expect_second_applied(true);
}

/* The journal flush fails during prepare. The records and the header with
 * 'W' go out under that one flush, so whether the commit counts is not
 * known: the prepare fails and the database refuses writes. The writes
 * themselves reached the file, so the reopen finds the commit whole and
 * applies it: all of it, never part. */
TEST_F(TmFailedTest, FailedJournalFlushRefusesWritesUntilReopen) {
  TmFaultDriver fd;
  ASSERT_NO_FATAL_FAILURE(commit_base(""));
  ASSERT_NO_FATAL_FAILURE(begin_second(false));
  fd.arm(kTmFaultSync, 1, {".trn"});
  EXPECT_EQ(db_->prepare(), -1);
  fd.disarm();
  EXPECT_TRUE(code_recorded(ECI_TM_E_PREPARE));
  db_->rollback();
  EXPECT_EQ(db_->begin(), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_TM_E_FAILED);
  db_->close();
  expect_second_applied(true);
}

/* Another opening (another process) dies in the middle of its commit. The
 * surviving opening's next begin finds the prepared commit in the journal
 * and applies it before anything else; its cache no longer serves the old
 * pages. */
TEST_F(TmFailedTest, CommitLeftByAnotherOpeningIsAppliedBeforeBegin) {
  TmFaultDriver fd;
  TmDb *survivor = nullptr;
  std::unique_ptr<TmDb> keep;
  {
    ASSERT_NO_FATAL_FAILURE(commit_base(""));
    keep = std::make_unique<TmDb>(dir_.path(), "");
    ASSERT_TRUE(keep->open());
    survivor = keep.get();
    ASSERT_EQ(survivor->salt_of(a_), 1) << "cached in the survivor";
    ASSERT_NO_FATAL_FAILURE(begin_second());
    fd.arm(kTmFaultWrite, 2, {".dat"});
    EXPECT_EQ(db_->commit_only(), -1);
    fd.disarm();
    db_->drop();
  }
  int64_t jsize = file_size(dir_ / "db.trn");
  ASSERT_GT(jsize, 0);
  eci_tm_set_lock(survivor->tm(), nullptr);
  EXPECT_EQ(survivor->begin(), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_TM_E_PENDING);
  EXPECT_EQ(file_size(dir_ / "db.trn"), jsize) << "a begin must not empty it";

  eci_tm_set_lock(survivor->tm(), survivor->lm());
  ASSERT_EQ(survivor->begin(), 0) << eci_error_msg();
  EXPECT_EQ(survivor->salt_of(a_), 2);
  EXPECT_EQ(survivor->salt_of(c_), 2);
  ASSERT_TRUE(survivor->put(b_, 4));
  ASSERT_EQ(survivor->commit(), 0) << eci_error_msg();
  ASSERT_EQ(eci_lm_unlock(survivor->lm(), TmDb::self(), LKT_NUL, 0), 0);
  EXPECT_EQ(survivor->salt_of(a_), 2);
  keep.reset();
  TmDb other(dir_.path(), "");
  ASSERT_TRUE(other.open());
  EXPECT_EQ(other.fresh_salt_of(a_), 2);
  EXPECT_EQ(other.fresh_salt_of(b_), 4);
  EXPECT_EQ(other.fresh_salt_of(c_), 2);
}

/* Another opening dies between merging its commit into the WAL map and
 * writing the WAL header. The survivor's next begin finds a map the header
 * does not vouch for, rebuilds it from the header's commit chain under the
 * exclusive lock, and the unfinished commit never shows. */
TEST_F(TmFailedTest, WalCommitLeftHalfByAnotherOpeningIsUndoneBeforeBegin) {
  TmFaultDriver fd;
  const std::string wal = "WAL=on;";
  db_ = std::make_unique<TmDb>(dir_.path(), wal);
  ASSERT_TRUE(db_->create());
  ASSERT_EQ(db_->begin(), 0);
  a_ = db_->new_page(1);
  ASSERT_EQ(db_->commit(), 0);
  TmDb survivor(dir_.path(), wal);
  ASSERT_TRUE(survivor.open());
  ASSERT_EQ(db_->begin(), 0);
  ASSERT_TRUE(db_->put(a_, 2));
  b_ = db_->new_page(2);
  ASSERT_EQ(db_->prepare(), 0);
  fd.arm(kTmFaultWrite, 1, {".wal"});
  EXPECT_EQ(db_->commit_only(), -1);
  fd.disarm();
  db_->drop();
  eci_error_clear_all();

  ASSERT_EQ(survivor.begin(), 0) << eci_error_msg();
  EXPECT_EQ(survivor.salt_of(a_), 1);
  ASSERT_TRUE(survivor.put(a_, 3));
  ASSERT_EQ(survivor.commit(), 0) << eci_error_msg();
  ASSERT_EQ(eci_lm_unlock(survivor.lm(), TmDb::self(), LKT_NUL, 0), 0);
  survivor.close();
  TmDb other(dir_.path(), wal);
  ASSERT_TRUE(other.open());
  EXPECT_EQ(other.fresh_salt_of(a_), 3);
  EXPECT_EQ(other.dat_bcnt(), a_) << "the unfinished commit's block is not there";
}

/* The WAL map cannot grow (its file cannot be extended): the commit fails,
 * the data counters and update count are what they were, the manager is
 * not failed, and the next transaction commits. The first commit fills
 * the map's first 16384 bytes but for a few entries. */
TEST_F(TmFailedTest, WalMapAppendFailureRestoresCounters) {
  TmFaultDriver fd;
  db_ = std::make_unique<TmDb>(dir_.path(), "WAL=on;");
  ASSERT_TRUE(db_->create());
  ASSERT_EQ(db_->begin(), 0);
  const int fill = (ECI_MAP_STEP - ECI_MAP_HDR_SIZE) / ECI_MAP_ENTRY_SIZE - 1;
  for (int i = 0; i < fill; i++) ASSERT_NE(db_->new_page(1), 0u);
  ASSERT_EQ(db_->commit(), 0) << eci_error_msg();
  uint32_t bcnt = db_->dat_bcnt();
  int64_t ucnt = db_->dat_ucnt();
  ASSERT_EQ(db_->begin(), 0);
  a_ = db_->new_page(1);
  ASSERT_NE(db_->new_page(1), 0u);
  ASSERT_EQ(db_->prepare(), 0);
  fd.arm(kTmFaultWrite, 1, {".map"});
  EXPECT_EQ(db_->commit_only(), -1);
  fd.disarm();
  EXPECT_TRUE(code_recorded(ECI_TM_E_MAP_APPEND));
  EXPECT_EQ(db_->dat_bcnt(), bcnt);
  EXPECT_EQ(db_->dat_ucnt(), ucnt);
  EXPECT_EQ(db_->tm()->tm_failed, 0);
  ASSERT_EQ(db_->rollback(), 0);

  ASSERT_EQ(db_->begin(), 0) << eci_error_msg();
  b_ = db_->new_page(3);
  EXPECT_EQ(b_, a_) << "the failed commit's blocks are free again";
  ASSERT_EQ(db_->commit(), 0) << eci_error_msg();
  db_->close();
  TmDb other(dir_.path(), "WAL=on;");
  ASSERT_TRUE(other.open());
  EXPECT_EQ(other.fresh_salt_of(b_), 3);
  EXPECT_EQ(other.dat_ucnt(), ucnt + 1);
}

/* A commit leaves its pages in the data cache. A later transaction over
 * the same blocks that is rolled back, after its commit failed in a way
 * that leaves the storage usable or without any failure, leaves this
 * process reading the committed pages, and the next commit goes through.
 * A WAL map append that failed while growing the map file once left the
 * map unmapped, so the pages that only the WAL holds were read from the
 * data file. */
TEST_F(TmFailedTest, RollbackAfterAFailedCommitLeavesTheCommittedPagesReadable) {
  struct Case {
    const char *name;
    const char *extra;
    std::vector<std::string> files; /* whose first write at commit fails; none: no failure */
  } cases[] = {
      {"journal file, no failure", "", {}},
      {"WAL, no failure", "WAL=on;", {}},
      {"WAL map append failed", "WAL=on;", {".map"}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TmFaultDriver fd;
    const std::string dir = dir_.path() + "/case" + std::to_string(n++);
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    TmDb db(dir, std::string(c.extra) + "CACHE_SIZE_DAT=256;");
    ASSERT_TRUE(db.create()) << eci_error_msg();
    ASSERT_EQ(db.begin(), 0);
    // Enough pages that the next commit's map entries need the map file to
    // grow; a and b, the last ones, are still in the transaction cache.
    const int fill = (ECI_MAP_STEP - ECI_MAP_HDR_SIZE) / ECI_MAP_ENTRY_SIZE - 3;
    for (int i = 0; i < fill; i++) ASSERT_NE(db.new_page(1), 0u);
    const uint32_t a = db.new_page(1), b = db.new_page(1);
    ASSERT_EQ(db.commit(), 0) << eci_error_msg();
    EXPECT_EQ(db.trn()->cm_count, 0);
    ASSERT_NE(eci_cm_search_cache(db.dat(), a), nullptr) << "in the data cache";
    EXPECT_EQ(db.salt_of(a), 1);

    ASSERT_EQ(db.begin(), 0);
    ASSERT_TRUE(db.put(a, 2));
    ASSERT_TRUE(db.put(b, 2));
    // Two blocks more than the WAL map holds: its append grows the file.
    ASSERT_NE(db.new_page(2), 0u);
    ASSERT_NE(db.new_page(2), 0u);
    ASSERT_EQ(db.prepare(), 0) << eci_error_msg();
    if (!c.files.empty()) {
      fd.arm(kTmFaultWrite, 1, c.files);
      EXPECT_EQ(db.commit_only(), -1);
      EXPECT_TRUE(fd.fired());
      fd.disarm();
    }
    ASSERT_EQ(db.rollback(), 0) << eci_error_msg();
    EXPECT_EQ(db.salt_of(a), 1);
    EXPECT_EQ(db.salt_of(b), 1);
    EXPECT_EQ(db.fresh_salt_of(a), 1);

    eci_error_clear_all();
    ASSERT_EQ(db.begin(), 0) << eci_error_msg();
    ASSERT_TRUE(db.put(a, 3));
    ASSERT_EQ(db.commit(), 0) << eci_error_msg();
    EXPECT_EQ(db.salt_of(a), 3);
    EXPECT_EQ(db.salt_of(b), 1);
  }
}

}  // namespace

namespace {

/* The journal's size call fails while on. */
struct SizeFails {
  static inline bool on = false;
  static int64_t size(int64_t fd) { return on ? -1 : eci_g_iodrv_fio.size(fd); }
};

/* A prepare that fails before the last page images it gathered reach the
 * journal (here its look at the journal's size) still writes them: the
 * level already names their journal blocks and the pages are clean, so a
 * second prepare that succeeds commits those blocks as they are on disk.
 * In WAL mode they are what every reader reads. */
TEST_F(TmFailedTest, PrepareAfterAFailedOneCommitsThePageImages) {
  db_ = std::make_unique<TmDb>(dir_.path(), "WAL=on;");
  ASSERT_TRUE(db_->create()) << eci_error_msg();
  ASSERT_EQ(db_->begin(), 0);
  a_ = db_->new_page(1);
  b_ = db_->new_page(1);
  ASSERT_EQ(db_->commit(), 0) << eci_error_msg();

  ASSERT_EQ(db_->begin(), 0) << eci_error_msg();
  ASSERT_TRUE(db_->put(a_, 2));
  ASSERT_TRUE(db_->put(b_, 2));
  // Every size of the journal is asked of the file, so the failure lands.
  eci_bm_trn_len_trust(db_->bm(), 0);
  {
    BrokenDriver broken([](eciiodrv_t &d) { d.size = SizeFails::size; });
    SizeFails::on = true;
    EXPECT_EQ(db_->prepare(), -1);
    SizeFails::on = false;
  }
  eci_error_clear_all();
  ASSERT_EQ(db_->prepare(), 0) << eci_error_msg();
  ASSERT_EQ(db_->commit_only(), 0) << eci_error_msg();
  EXPECT_EQ(db_->fresh_salt_of(a_), 2);
  EXPECT_EQ(db_->fresh_salt_of(b_), 2);
  db_->close();
  TmDb other(dir_.path(), "WAL=on;");
  ASSERT_TRUE(other.open()) << eci_error_msg();
  EXPECT_EQ(other.fresh_salt_of(a_), 2);
  EXPECT_EQ(other.fresh_salt_of(b_), 2);
}

}  // namespace
