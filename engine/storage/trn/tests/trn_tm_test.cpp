/*
 * Tests of the transaction manager's transactions: commit and rollback at
 * every nesting depth in both journal modes, read back through a fresh
 * cache after reopening, nested rollback after write-back, and the
 * refusals and edge cases of begin, prepare and commit.
 */
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "eci_crc.h"
#include "trn_tm_test_util.h"

namespace {

struct TmMode {
  const char *name;
  const char *extra;
};
const TmMode kTmModes[] = {{"TrnFile", ""}, {"TrnFilePrev", "CHECK_PREV=on;"}, {"Wal", "WAL=on;"},
                       {"ProtWrOvfl", "PROT_WR_OVFL=on;"}};
void PrintTo(const TmMode &m, std::ostream *os) { *os << m.name; }

/* The seal the newest prepared commit carries, against one computed here
 * from what the journal holds: its entries and the CRC of every page image
 * they name. Nothing else reads the seal but warm restart after a power
 * loss, so a seal taken over the wrong bytes would go unnoticed. */
::testing::AssertionResult seal_matches_journal(ecibm_t *bm) {
  const ecitrnpos_t pos{bm->bm_trn.tr_pos, bm->bm_trn.tr_sz, bm->bm_trn.tr_bno};
  uint32_t seal = 0;
  if (eci_bm_trn_read_seal(bm, &pos, &seal) != 1) return ::testing::AssertionFailure() << "not sealed";
  ecitrnimg_t img;
  const int32_t n = eci_bm_trn_read_commit(bm, &pos, &img, nullptr, 0);
  std::vector<ecitrnent_t> ent((size_t)std::max(n, 1));
  if (n < 0 || eci_bm_trn_read_commit(bm, &pos, &img, ent.data(), n) != n)
    return ::testing::AssertionFailure() << "entries unreadable: " << eci_error_msg();
  std::vector<uint32_t> crc((size_t)std::max(n, 1));
  std::vector<uint8_t> b(kTmBlk);
  for (int32_t i = 0; i < n; i++) {
    if (eci_bm_read(bm, ECI_BM_AREA_TRN, ent[i].te_tno, b.data()) != 0)
      return ::testing::AssertionFailure() << "image unreadable: " << ent[i].te_tno;
    crc[i] = eci_crc_32c(b.data(), b.size());
  }
  if (eci_trnrec_seal(ent.data(), crc.data(), n) != seal)
    return ::testing::AssertionFailure() << "seal does not match the journal (" << n << " entries)";
  return ::testing::AssertionSuccess();
}

class TmModeTest : public ScratchTest<::testing::TestWithParam<TmMode>> {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    db_ = std::make_unique<TmDb>(dir_.path(), GetParam().extra);
    ASSERT_TRUE(db_->create()) << eci_error_msg();
  }
  void TearDown() override {
    db_.reset();
    ScratchTest::TearDown();
  }
  bool wal() const { return eci_bm_is_wal(db_->bm()); }
  std::unique_ptr<TmDb> db_;
};

/* A committed base block, then four nested levels that each change it and
 * add a block, rolled back down to depth r and committed from there. After
 * every rollback the block reads as the enclosing level left it, also when
 * the inner level's page had already been written to the journal; after
 * reopening a fresh cache sees exactly the committed levels. */
TEST_P(TmModeTest, RollbackToEveryDepthThenCommit) {
  ASSERT_EQ(db_->begin(), 0);
  uint32_t base = db_->new_page(1);
  ASSERT_NE(base, 0u);
  ASSERT_EQ(db_->commit(), 0) << eci_error_msg();
  int committed = 1;

  for (int r = 0; r <= ECI_TM_MAX_DEPTH; r++) {
    SCOPED_TRACE(r);
    uint32_t bcnt0 = db_->dat_bcnt();
    int64_t ucnt0 = db_->dat_ucnt();
    std::vector<uint32_t> added;
    auto salt_at = [&](int level) { return 100 + r * 10 + level; };
    for (int level = 1; level <= ECI_TM_MAX_DEPTH; level++) {
      ASSERT_EQ(db_->begin(), 0) << eci_error_msg();
      ASSERT_TRUE(db_->put(base, (uint8_t)salt_at(level))) << eci_error_msg();
      uint32_t bno = db_->new_page((uint8_t)level);
      ASSERT_NE(bno, 0u) << eci_error_msg();
      added.push_back(bno);
      /* Every other level's pages go to the journal before the next step,
       * as eviction would do. */
      if (level % 2 == 0) {
        ASSERT_TRUE(db_->spill()) << eci_error_msg();
      }
    }
    for (int depth = ECI_TM_MAX_DEPTH; depth > r; depth--) {
      ASSERT_EQ(db_->rollback(), 0) << eci_error_msg();
      int want = depth - 1 >= 1 ? salt_at(depth - 1) : committed;
      EXPECT_EQ(db_->salt_of(base), want) << "after rolling back depth " << depth;
    }
    for (int depth = r; depth >= 1; depth--) ASSERT_EQ(db_->commit(), 0) << eci_error_msg();
    ASSERT_FALSE(db_->in_trn());
    if (r > 0) committed = salt_at(r);

    EXPECT_EQ(db_->dat_bcnt(), bcnt0 + (uint32_t)r);
    EXPECT_EQ(db_->dat_ucnt(), ucnt0 + (r > 0 ? 1 : 0));
    EXPECT_EQ(db_->salt_of(base), committed);
    ASSERT_TRUE(db_->reopen()) << eci_error_msg();
    EXPECT_EQ(db_->fresh_salt_of(base), committed);
    for (int level = 1; level <= r; level++) EXPECT_EQ(db_->fresh_salt_of(added[level - 1]), level);
  }
}

/* A page the outer level wrote to the journal, changed and written again
 * by a nested level (a nested begin writes the pages of the level below):
 * the nested write takes its own journal block, so the nested rollback
 * finds the outer image. */
TEST_P(TmModeTest, NestedWriteBackKeepsOuterImage) {
  ASSERT_EQ(db_->begin(), 0);
  uint32_t b = db_->new_page(1);
  ASSERT_EQ(db_->commit(), 0);

  ASSERT_EQ(db_->begin(), 0);
  ASSERT_TRUE(db_->put(b, 2));
  ASSERT_EQ(db_->begin(), 0);
  ASSERT_NE(eci_tm_search(db_->tm(), b), nullptr);
  uint32_t outer_tno = eci_tm_search(db_->tm(), b)->ti_tno;
  ASSERT_TRUE(db_->put(b, 3));
  ASSERT_EQ(db_->begin(), 0);
  ASSERT_NE(eci_tm_search(db_->tm(), b)->ti_tno, outer_tno);
  ASSERT_EQ(db_->rollback(), 0);
  ASSERT_EQ(db_->rollback(), 0);
  EXPECT_EQ(eci_tm_search(db_->tm(), b)->ti_tno, outer_tno);
  EXPECT_EQ(db_->salt_of(b), 2);
  ASSERT_EQ(db_->commit(), 0);
  ASSERT_TRUE(db_->reopen());
  EXPECT_EQ(db_->fresh_salt_of(b), 2);
}

/* Other threads read the last committed state while the owner changes a
 * page, and see the change once it is committed. */
TEST_P(TmModeTest, OtherThreadsSeeCommittedState) {
  ASSERT_EQ(db_->begin(), 0);
  uint32_t b = db_->new_page(1);
  ASSERT_EQ(db_->commit(), 0);
  ASSERT_EQ(db_->begin(), 0);
  ASSERT_TRUE(db_->put(b, 2));
  ASSERT_TRUE(db_->spill());
  int seen = -1;
  std::thread([&] { seen = db_->salt_of(b); }).join();
  EXPECT_EQ(seen, 1);
  ASSERT_EQ(db_->commit(), 0);
  std::thread([&] { seen = db_->salt_of(b); }).join();
  EXPECT_EQ(seen, 2);
}

/* A transaction that changes nothing commits nothing: the update count
 * stays and the data file is not touched. */
TEST_P(TmModeTest, TransactionWithoutPagesWritesNothing) {
  int64_t ucnt = db_->dat_ucnt();
  std::string before = dir_.get("db.dat");
  ASSERT_EQ(db_->begin(), 0);
  ASSERT_EQ(db_->prepare(), 0);
  EXPECT_EQ(db_->tm()->tm_pstat, ECI_TRN_TSTAT_NOPAGE);
  ASSERT_EQ(db_->commit_only(), 0);
  EXPECT_EQ(db_->dat_ucnt(), ucnt);
  EXPECT_EQ(dir_.get("db.dat"), before);
}

/* Commit without prepare is refused, also in WAL mode after a commit,
 * where the WAL header on disk keeps its 'W'. */
TEST_P(TmModeTest, CommitWithoutPrepareRefused) {
  ASSERT_EQ(db_->begin(), 0);
  ASSERT_NE(db_->new_page(1), 0u);
  ASSERT_EQ(db_->commit(), 0);
  ASSERT_EQ(db_->begin(), 0);
  ASSERT_NE(db_->new_page(2), 0u);
  EXPECT_EQ(db_->commit_only(), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_TM_E_NOPREP);
  EXPECT_TRUE(db_->in_trn());
  EXPECT_EQ(db_->rollback(), 0);
}

/* 1019 pages at block size 4096: two full item blocks of 509 entries and
 * one with a single entry, then the commit block; all pages come back. */
TEST_P(TmModeTest, ItemBlocksOfALargeCommit) {
  if (db_->bm()->bm_par->wp_prot_wr_ovfl) GTEST_SKIP() << "the transaction cache bounds the transaction";
  ASSERT_EQ(db_->begin(), 0);
  std::vector<uint32_t> pages;
  for (int i = 0; i < 1019; i++) {
    pages.push_back(db_->new_page(7));
    ASSERT_NE(pages.back(), 0u) << eci_error_msg();
  }
  ASSERT_EQ(db_->prepare(), 0) << eci_error_msg();
  EXPECT_TRUE(seal_matches_journal(db_->bm()));
  std::string j = db_->path(wal() ? ".wal" : ".trn");
  /* Header, 1019 images, 3 item blocks, the commit block. */
  EXPECT_EQ(file_size(j), 1024LL * kTmBlk);
  std::vector<uint8_t> last_item = read_bytes(j, 1022LL * kTmBlk, kTmBlk);
  ASSERT_EQ(last_item.size(), (size_t)kTmBlk);
  EXPECT_EQ(le32(last_item, 0), ECI_TRN_ITEM_MARKER);
  EXPECT_EQ(le32(last_item, 20), pages.back());
  EXPECT_EQ(le32(last_item, 28), 0u);
  ASSERT_EQ(db_->commit_only(), 0) << eci_error_msg();
  ASSERT_TRUE(db_->reopen());
  for (uint32_t b : {pages.front(), pages[508], pages[509], pages.back()}) EXPECT_EQ(db_->fresh_salt_of(b), 7);
}

/* A transaction larger than its cache: pages written back on eviction,
 * some written back again in place after a later change, some changed in a
 * nested level that is then merged, some only in the cache at prepare.
 * The seal covers exactly the images the commit names. */
TEST_P(TmModeTest, SealCoversThePagesTheCommitNames) {
  if (db_->bm()->bm_par->wp_prot_wr_ovfl) GTEST_SKIP() << "the transaction cache bounds the transaction";
  std::string sub = dir_.path() + "/small";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  TmDb db(sub, std::string(GetParam().extra) + "CACHE_SIZE_TRN=32;HASH_SIZE_TRN=32;");
  ASSERT_TRUE(db.create()) << eci_error_msg();
  ASSERT_EQ(db.begin(), 0);
  std::vector<uint32_t> pages;
  for (int i = 0; i < 200; i++) pages.push_back(db.new_page(1));
  ASSERT_EQ(db.commit(), 0) << eci_error_msg();
  ASSERT_EQ(db.begin(), 0);
  for (int round = 2; round <= 4; round++)
    for (size_t i = 0; i < pages.size(); i += (size_t)round) ASSERT_TRUE(db.put(pages[i], (uint8_t)round));
  ASSERT_EQ(db.begin(), 0) << "nested";
  for (size_t i = 1; i < pages.size(); i += 7) ASSERT_TRUE(db.put(pages[i], 9));
  ASSERT_EQ(db.commit(), 0) << "nested merged";
  for (int i = 0; i < 5; i++) pages.push_back(db.new_page(5));
  ASSERT_EQ(db.prepare(), 0) << eci_error_msg();
  EXPECT_TRUE(seal_matches_journal(db.bm()));
  ASSERT_EQ(db.commit_only(), 0) << eci_error_msg();
  ASSERT_TRUE(db.reopen());
  EXPECT_EQ(db.fresh_salt_of(pages[0]), 4);
  EXPECT_EQ(db.fresh_salt_of(pages[1]), 9);
  EXPECT_EQ(db.fresh_salt_of(pages[3]), 3);
  EXPECT_EQ(db.fresh_salt_of(pages.back()), 5);
}

INSTANTIATE_TEST_SUITE_P(Modes, TmModeTest, ::testing::ValuesIn(kTmModes),
                         [](const ::testing::TestParamInfo<TmMode> &i) { return std::string(i.param.name); });

class TmRuleTest : public ScratchTest<> {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    db_ = std::make_unique<TmDb>(dir_.path(), "");
    ASSERT_TRUE(db_->create()) << eci_error_msg();
  }
  void TearDown() override {
    db_.reset();
    ScratchTest::TearDown();
  }
  std::unique_ptr<TmDb> db_;
};

TEST_F(TmRuleTest, FifthNestedBeginRefused) {
  for (int i = 0; i < ECI_TM_MAX_DEPTH; i++) ASSERT_EQ(db_->begin(), 0);
  EXPECT_EQ(db_->begin(), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_TM_E_DEPTH);
  EXPECT_EQ(db_->tm()->tm_depth, ECI_TM_MAX_DEPTH);
  EXPECT_EQ(db_->tm()->tm_tid, TmDb::self());
  EXPECT_EQ(eci_tm_cleanup(db_->tm()), 0);
  EXPECT_EQ(db_->tm()->tm_depth, 0);
}

/* Another thread can neither join nor end the owner's transaction. */
TEST_F(TmRuleTest, OtherThreadRefused) {
  ASSERT_EQ(db_->begin(), 0);
  std::vector<int> codes;
  std::thread([&] {
    int32_t me = eci_tm_thread_self();
    ecitm_t *tm = db_->tm();
    for (auto op : {eci_tm_begin, eci_tm_prepare, eci_tm_commit, eci_tm_rollback}) {
      codes.push_back(op(tm, me) == -1 ? eci_error_last_code() : 0);
      eci_error_clear_all();
    }
  }).join();
  for (int c : codes) EXPECT_EQ(c, ECI_TM_E_OWNER);
  EXPECT_EQ(db_->tm()->tm_depth, 1);
  EXPECT_EQ(eci_tm_begin(db_->tm(), -1), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_TM_E_ARG);
  EXPECT_EQ(db_->rollback(), 0);
  EXPECT_EQ(db_->rollback(), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_TM_E_OWNER);
}

TEST_F(TmRuleTest, OwnerIsTheKernelThreadId) {
  EXPECT_EQ(eci_tm_thread_self(), (int32_t)syscall(SYS_gettid));
  ASSERT_EQ(db_->begin(), 0);
  EXPECT_EQ(db_->tm()->tm_tid, (int32_t)syscall(SYS_gettid));
}

/* The id is kept per thread: another thread and a forked child (which
 * starts with the parent's copy) must each see their own. */
TEST(TmThreadSelf, EachThreadAndForkedChildSeesItsOwnId) {
  int32_t mine = eci_tm_thread_self();
  int32_t other = -1, other_kernel = -2;
  std::thread([&] {
    other = eci_tm_thread_self();
    other_kernel = (int32_t)syscall(SYS_gettid);
  }).join();
  EXPECT_EQ(other, other_kernel);
  EXPECT_NE(other, mine);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(eci_tm_thread_self() == (int32_t)syscall(SYS_gettid) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(eci_tm_thread_self(), mine);
}

TEST_F(TmRuleTest, DumpShowsLevelsAndEntries) {
  char buf[4096];
  eci_tm_debug(db_->tm(), nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, " transaction not running.\n");
  ASSERT_EQ(db_->begin(), 0);
  uint32_t b = db_->new_page(1);
  ASSERT_TRUE(db_->spill());
  eci_tm_debug(db_->tm(), "T", buf, sizeof buf);
  std::string s(buf);
  EXPECT_NE(s.find(" transaction running. tid["), std::string::npos);
  EXPECT_NE(s.find(" --- transaction level 1 information ---"), std::string::npos);
  EXPECT_NE(s.find("dno[" + std::to_string(b) + "] tno[1]"), std::string::npos);
}

}  // namespace
