/*
 * Tests of the page layer: which cache a call reaches (the transaction's
 * owner its transaction, every other thread the committed data), freeing
 * blocks singly and as a linked range, and the refusals of its arguments.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "eci_page.h"
#include "stm_test_util.h"

namespace {

// Every check rests on a pattern that encodes a sequence number and the block number, so the
// sequence read back tells which version of a block a thread got. The helpers write and read
// through the page layer on the calling thread, or read on a fresh one. Because the layer picks
// the cache by thread, comparing the two readers separates a transaction's private copy from the
// committed one. Each page obtained is pinned and has to be given back by a release, write-release
// or delete.
class PageTest : public StoreTest {
 protected:

  /* Writes pattern (seq, block) through the page layer. */
  bool put(uint32_t bno, uint32_t seq) {
    void *p;
    // A successful get returns the block number itself, so one comparison covers failure. The
    // block must already have been allocated.
    if (eci_page_get(stm_, bno, 0, &p) != bno) return false;
    fill(p, seq, bno);
    return eci_page_write_release(stm_, p) == 0;
  }
  /* The sequence number block bno holds as this thread sees it, 0 when it
   * cannot be read or is torn. */
  uint32_t seen(uint32_t bno) {
    void *p;
    if (eci_page_get(stm_, bno, 0, &p) != bno) return 0;
    uint32_t seq = get32(p, 0);
    // The pattern is checked while the page is still pinned. Since 0 reports failure, tests must
    // use sequence numbers from 1 up.
    bool whole = holds(p, seq, bno);
    eci_page_release(stm_, p);
    return whole ? seq : 0;
  }
  // The new thread cannot own the transaction, so it gets the committed view. Joining before the
  // return makes its write to seq visible and keeps the captured reference valid.
  uint32_t seen_elsewhere(uint32_t bno) {
    uint32_t seq = 0;
    std::thread t([&] { seq = seen(bno); });
    t.join();
    return seq;
  }

};

TEST_F(PageTest, NewPageIsBlockTwoClearedAndPinned) {
  void *p;
  uint32_t b = eci_page_new(stm_, 5, &p);
  ASSERT_EQ(b, 2u) << eci_error_msg();
  EXPECT_EQ(eci_cm_page_of(p)->pg_pin, 1);
  EXPECT_EQ(eci_cm_page_of(p)->pg_group, 5);
  const uint8_t *d = (const uint8_t *)p;
  EXPECT_TRUE(std::all_of(d, d + kStmBlk, [](uint8_t c) { return c == 0; }));
  EXPECT_EQ(eci_page_release(stm_, p), 0);
  EXPECT_EQ(eci_cm_page_of(p)->pg_pin, 0);
}

TEST_F(PageTest, OwnerSeesItsChangesOtherThreadsTheCommittedCopy) {
  void *p;
  ASSERT_EQ(eci_page_new(stm_, 0, &p), 2u);
  fill(p, 1, 2);
  ASSERT_EQ(eci_page_write_release(stm_, p), 0);
  // Sequence 1 is settled before the transaction begins, giving the other thread an older version
  // to see.
  ASSERT_EQ(eci_stm_sync(stm_), 0) << eci_error_msg();

  ASSERT_EQ(run_txn(stm_, [&] {
              EXPECT_TRUE(put(2, 2));
              EXPECT_EQ(seen(2), 2u);
              EXPECT_EQ(seen_elsewhere(2), 1u);
              // A page the owner allocates in the transaction lives only
              // there until commit.
              void *n;
              uint32_t b = eci_page_new(stm_, 0, &n);
              EXPECT_EQ(b, 3u);
              EXPECT_EQ(eci_cm_page_of(n)->pg_cache, stm_->stm_tcm);
              fill(n, 2, b);
              EXPECT_EQ(eci_page_write_release(stm_, n), 0);
              // EXPECT failures do not leave the lambda, so they are passed on through its result.
              return !HasFailure();
            }),
            0)
      << eci_error_msg();
  EXPECT_EQ(seen_elsewhere(2), 2u);
  EXPECT_EQ(seen_elsewhere(3), 2u);
  EXPECT_EQ(seen(3), 2u);
}

TEST_F(PageTest, RolledBackChangesNeverReachOtherThreads) {
  ASSERT_EQ(eci_stm_sync(stm_), 0) << eci_error_msg();
  ASSERT_EQ(run_txn(stm_, [&] {
              void *p;
              if (eci_page_new(stm_, 0, &p) != 2) return false;
              fill(p, 1, 2);
              return eci_page_write_release(stm_, p) == 0;
            }),
            0)
      << eci_error_msg();
  // The steps are spelled out because this transaction must end in a rollback. The reserved lock
  // is taken before begin and given up after the rollback, all under the same thread number.
  int32_t me = eci_tm_thread_self();
  ASSERT_EQ(eci_stm_lock(stm_, me, ECI_STM_LOCK_RESERVED), 0);
  ASSERT_EQ(eci_stm_begin(stm_, me), 0);
  ASSERT_TRUE(put(2, 9));
  EXPECT_EQ(seen_elsewhere(2), 1u);
  ASSERT_EQ(eci_stm_rollback(stm_, me), 0);
  eci_stm_unlock(stm_, me, ECI_STM_LOCK_RESERVED);
  // The former owner must also be back at 1, which shows that its private copy with 9 is gone.
  EXPECT_EQ(seen(2), 1u);
  EXPECT_EQ(seen_elsewhere(2), 1u);
}

TEST_F(PageTest, DeletedAndDroppedBlocksAreHandedOutAgain) {
  void *p[4];
  for (uint32_t i = 0; i < 4; i++) {
    ASSERT_EQ(eci_page_new(stm_, 0, &p[i]), 2 + i);
    ASSERT_EQ(eci_page_write_release(stm_, p[i]), 0);
  }
  // Delete takes a pinned page, so block 3 is fetched again first; drop needs only the number.
  ASSERT_EQ(eci_page_get(stm_, 3, 0, &p[0]), 3u);
  ASSERT_EQ(eci_page_delete(stm_, p[0]), 0) << eci_error_msg();
  ASSERT_EQ(eci_page_drop(stm_, 5), 0) << eci_error_msg();
  std::vector<uint32_t> again;
  for (int i = 0; i < 3; i++) {
    void *q;
    uint32_t b = eci_page_new(stm_, 0, &q);
    ASSERT_NE(b, 0u) << eci_error_msg();
    again.push_back(b);
    ASSERT_EQ(eci_page_release(stm_, q), 0);
  }
  // Two allocations reuse 3 and 5 and the third extends to 6. Sorting leaves the order of reuse
  // unchecked.
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, (std::vector<uint32_t>{3, 5, 6}));
}

TEST_F(PageTest, DropRangeFreesALinkedChain) {
  // Blocks 2..5, with 3 -> 4 -> 5 linked through their first four bytes.
  for (uint32_t b = 2; b <= 5; b++) {
    void *p;
    ASSERT_EQ(eci_page_new(stm_, 0, &p), b);
    // Block 3 gets 4, block 4 gets 5, and blocks 2 and 5 get 0, so block 2 stays outside the
    // chain.
    put32(p, 0, b >= 3 && b < 5 ? b + 1 : 0);
    ASSERT_EQ(eci_page_write_release(stm_, p), 0);
  }
  ecibcnt_t before;
  ASSERT_EQ(eci_stm_get_block_counter(stm_, ECI_BM_AREA_DAT, &before), 0);
  // The range is given as first block 3, last block 5 and a count of 3, which must agree with the
  // links.
  ASSERT_EQ(eci_page_drop_range(stm_, 0, 3, 5, 3), 0) << eci_error_msg();
  ecibcnt_t after;
  ASSERT_EQ(eci_stm_get_block_counter(stm_, ECI_BM_AREA_DAT, &after), 0);
  EXPECT_EQ(after.fcnt, before.fcnt + 3);
  EXPECT_EQ(after.flst, 3u);
  std::vector<uint32_t> again;
  for (int i = 0; i < 3; i++) {
    void *q;
    again.push_back(eci_page_new(stm_, 0, &q));
    ASSERT_EQ(eci_page_release(stm_, q), 0);
  }
  // Unsorted on purpose: the free list starts at 3 and is handed out in link order.
  EXPECT_EQ(again, (std::vector<uint32_t>{3, 4, 5}));
}

TEST_F(PageTest, MissingArgumentsAndBadBlocksAreRefused) {
  void *p = nullptr;
  struct Case {
    const char *name;
    std::function<long()> call;
    // Calls that return a block number fail with 0, the others with -1; the cast to long lets one
    // table hold both.
    long failure;
    int code;
  } cases[] = {
      {"new without stm", [&] { return (long)eci_page_new(nullptr, 0, &p); }, 0, ECI_PAGE_E_ARG},
      {"new without out", [&] { return (long)eci_page_new(stm_, 0, nullptr); }, 0, ECI_PAGE_E_ARG},
      {"get without out", [&] { return (long)eci_page_get(stm_, 1, 0, nullptr); }, 0, ECI_PAGE_E_ARG},
      {"get block 0", [&] { return (long)eci_page_get(stm_, 0, 0, &p); }, 0, ECI_CM_E_RANGE},
      {"get past the end", [&] { return (long)eci_page_get(stm_, 99, 0, &p); }, 0, ECI_CM_E_RANGE},
      {"release null", [&] { return (long)eci_page_release(stm_, nullptr); }, -1, ECI_PAGE_E_ARG},
      {"write-release null", [&] { return (long)eci_page_write_release(stm_, nullptr); }, -1, ECI_PAGE_E_ARG},
      {"delete null", [&] { return (long)eci_page_delete(stm_, nullptr); }, -1, ECI_PAGE_E_ARG},
      {"drop without stm", [&] { return (long)eci_page_drop(nullptr, 2); }, -1, ECI_PAGE_E_ARG},
      {"drop range without stm", [&] { return (long)eci_page_drop_range(nullptr, 0, 2, 2, 1); }, -1,
       ECI_PAGE_E_ARG},
  };
  for (const Case &c : cases) {
    // Clearing first keeps a code left by the previous case from passing for this one.
    eci_error_clear_all();
    EXPECT_EQ(c.call(), c.failure) << c.name;
    EXPECT_EQ(eci_error_last_code(), c.code) << c.name;
  }
  // Refused arguments are no write failure: the storage stays usable.
  EXPECT_EQ(eci_stm_failed(stm_), 0);
}

TEST_F(StmTest, TemporaryStorageUsesItsDataCache) {
  Store s(dir_.path(), "");
  ASSERT_TRUE(s.tmp_create()) << eci_error_msg();
  void *p;
  uint32_t b = eci_page_new(s.stm(), 0, &p);
  ASSERT_NE(b, 0u) << eci_error_msg();
  EXPECT_EQ(eci_cm_page_of(p)->pg_cache, s.stm()->stm_dcm);
  fill(p, 4, b);
  ASSERT_EQ(eci_page_write_release(s.stm(), p), 0);
  // The write-release gave up the pin, so the block is fetched again, both to check its contents
  // and to have a pinned page for the delete.
  ASSERT_EQ(eci_page_get(s.stm(), b, 0, &p), b);
  EXPECT_TRUE(holds(p, 4, b));
  EXPECT_EQ(eci_page_delete(s.stm(), p), 0) << eci_error_msg();
}

TEST_F(PageTest, ReleasingAnUnpinnedPageFails) {
  void *p;
  ASSERT_EQ(eci_page_new(stm_, 0, &p), 2u);
  ASSERT_EQ(eci_page_release(stm_, p), 0);
  // The first release took the pin count from 1 to 0, so this one has nothing to give back and
  // must fail rather than go below zero.
  EXPECT_EQ(eci_page_release(stm_, p), -1);
  EXPECT_EQ(eci_error_last_code(), ECI_CM_E_REL_UNPIN);
}

}  // namespace
