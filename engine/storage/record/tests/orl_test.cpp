/*
 * Tests of what only the ordered record-list store has: its header page,
 * batches of list pages taken, freed and taken again, emptying and
 * dropping the store, interrupted reads, and damaged headers and list
 * pages refused instead of walked.
 */
#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orl_int.h"
#include "rl_test_util.h"

namespace {

// Fills record lists until they move from a chunk to linked pages, then checks the store's header
// page and those pages word by word. The fixture opens one ordered store for a test; fill inserts
// ids and keeps a model beside the list, while word, set_word and pages reach the pages directly,
// past the store's own calls. A test that changes a page puts the old word back before it expects
// the store to work again. In the settings, 16 is the chunk unit in ids and the last 3 is the
// number of pages taken in a batch.
constexpr RlCfg kOrl = {"orl", RlKind::Ordered, 16, 0, 3};
// Whole ids only; a remainder too small for one id stays unused. The tests size their lists by
// this to land exactly on a page boundary or one id past it.
constexpr int32_t kPerPage = (kStmBlk - ECI_ORL_PAGE_HDR) / kRid;  // 509

// Adds an ordered store to the common record-list fixture, along with direct access to its page
// words.
class OrlTest : public RlTest {
 protected:
  // The base goes first because the store is built on stm_; if the base fails, no store is made.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RlTest::SetUp());
    rs_ = std::make_unique<RlStore>(stm_, kOrl);
    ASSERT_TRUE(rs_->ok()) << eci_error_msg();
  }
  // The reverse of SetUp: the store goes before the base takes down what it was built on.
  void TearDown() override {
    rs_.reset();
    RlTest::TearDown();
  }
  eciorl_t *orl() { return rs_->orl(); }

  // Inserts the ids base to base + count - 1. The model gets an id only after its insert, so the
  // count passed in is the one before the insert. Later fills of the same list use a base far
  // away, so the ids do not meet.
  void fill(RlList &l, int32_t count, uint64_t base = 0) {
    for (int32_t i = 0; i < count; i++) {
      uint64_t id = base + (uint64_t)i;
      ASSERT_EQ(rs_->insert(&l.addr, l.n(), id), 0) << eci_error_msg();
      l.model.insert(id);
    }
  }
  // Gives ~0u when the page cannot be had, so a comparison fails without the helper stopping the
  // test.
  uint32_t word(uint32_t bno, int off) {
    void *p;
    if (eci_page_get(stm_, bno, kRlIdx, &p) != bno) return ~0u;
    uint32_t v = orl_get32((const uint8_t *)p, off);
    eci_page_release(stm_, p);
    return v;
  }
  // Writes past the store's checks, which is how the damage tests plant a wrong word. The page is
  // written and released in one call.
  void set_word(uint32_t bno, int off, uint32_t v) {
    void *p;
    ASSERT_EQ(eci_page_get(stm_, bno, kRlIdx, &p), bno);
    orl_put32((uint8_t *)p, off, v);
    ASSERT_EQ(eci_page_write_release(stm_, p), 0);
  }
  /* The pages of a page list in list order, with their counts. */
  std::vector<std::pair<uint32_t, uint32_t>> pages(const RlList &l) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    // The limit of 100 ends the walk when links run in a circle.
    for (uint32_t b = l.addr.sl_bno; b != 0 && out.size() < 100; b = word(b, ORL_P_NEXT))
      out.push_back({b, word(b, ORL_P_COUNT)});
    return out;
  }

  std::unique_ptr<RlStore> rs_;
};

TEST_F(OrlTest, CreateWritesTheHeaderPage) {
  const uint32_t h = rs_->root();
  EXPECT_EQ(word(h, ORL_H_IDXID), (uint32_t)kRlIdx);
  EXPECT_EQ(word(h, ORL_H_LAST), 0u);
  EXPECT_EQ(word(h, ORL_H_FREE), 0u);
  EXPECT_EQ(word(h, ORL_H_SEG), orl()->or_seg_root);
  EXPECT_EQ(word(h, ORL_H_RSIZE) & 0xFFFF, (uint32_t)kRid);
  // One word holds two settings: the pages a batch in the low half and the chunk unit in the high
  // half.
  EXPECT_EQ(word(h, ORL_H_CBLK) & 0xFFFF, 3u);
  EXPECT_EQ(word(h, ORL_H_CBLK) >> 16, 16u) << "chunk unit at 22";
  EXPECT_EQ(orl()->or_per_page, kPerPage);
  EXPECT_EQ(orl()->or_seg->sg_usize, 16 * kRid);
  // Each case sets one of record-id size, chunk unit and batch size to 0 and leaves the other two
  // valid.
  for (auto bad : {std::make_tuple(0, 16, 3), std::make_tuple(8, 0, 3), std::make_tuple(8, 16, 0)}) {
    EXPECT_EQ(eci_orl_create(stm_, std::get<0>(bad), 0, kRlIdx, std::get<1>(bad), std::get<2>(bad)), 0u);
    EXPECT_EQ(last_code(), ECI_SEG_E_ARG);
  }
}

TEST_F(OrlTest, PagesComeInBatchesLinkedBothWays) {
  RlList l;
  // 480 ids are 30 units of 16, the most a chunk takes here. One more id moves them all into
  // pages, and they fit into the first page of 509.
  ASSERT_NO_FATAL_FAILURE(fill(l, 481));  // the chunk's 480 move into page 1
  auto p = pages(l);
  ASSERT_EQ(p.size(), 3u) << "one batch";
  EXPECT_EQ(p[0].second, 481u);
  EXPECT_EQ(p[1].second, 0u);
  EXPECT_EQ(word(p[0].first, ORL_P_PREV), 0u);
  EXPECT_EQ(word(p[1].first, ORL_P_PREV), p[0].first);
  EXPECT_EQ(word(p[2].first, ORL_P_PREV), p[1].first);
  EXPECT_EQ(word(rs_->root(), ORL_H_LAST), p[2].first);
  EXPECT_EQ(word(p[2].first, ORL_P_ALLOC), p[1].first) << "allocation chain, newest first";

  // Brings the list to 3 * 509 + 1 = 1528 ids. Three pages are full and the last id needs a
  // fourth, which brings a whole second batch.
  ASSERT_NO_FATAL_FAILURE(fill(l, 3 * kPerPage - 481 + 1, 100000));
  p = pages(l);
  ASSERT_EQ(p.size(), 6u) << "a full batch takes the next one";
  EXPECT_EQ(p[3].second, 1u);
  EXPECT_EQ(word(p[3].first, ORL_P_PREV), p[2].first);
}

TEST_F(OrlTest, AFreedListsPagesAreTakenAgainBatchByBatch) {
  RlList a;
  // 2036 ids fill exactly four pages, and batches of three round that up to six.
  ASSERT_NO_FATAL_FAILURE(fill(a, 4 * kPerPage));  // two batches
  auto before = pages(a);
  ASSERT_EQ(before.size(), 6u);
  const uint32_t last_alloc = word(rs_->root(), ORL_H_LAST);
  ASSERT_EQ(rs_->free(&a.addr), 0) << eci_error_msg();
  EXPECT_TRUE(a.zero());
  // Each freed page becomes the new head of the free list, so the page freed last, the last one of
  // the old list, is on top.
  EXPECT_EQ(word(rs_->root(), ORL_H_FREE), before.back().first) << "pushed in list order";

  RlList b;
  ASSERT_NO_FATAL_FAILURE(fill(b, 4 * kPerPage, 7000000));
  auto after = pages(b);
  ASSERT_EQ(after.size(), before.size());
  std::vector<uint32_t> want, got;
  for (auto &x : before) want.push_back(x.first);
  for (auto &x : after) got.push_back(x.first);
  // Pages come back off the free list in another order than they were first used, so only the set
  // of numbers is compared.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want) << "the same pages again";
  EXPECT_EQ(word(rs_->root(), ORL_H_FREE), 0u);
  EXPECT_EQ(word(rs_->root(), ORL_H_LAST), last_alloc) << "no page allocated";
  std::vector<uint64_t> ids;
  ASSERT_EQ(rs_->getlst(&b.addr, b.n(), &ids), 0);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, std::vector<uint64_t>(b.model.begin(), b.model.end()));
}

TEST_F(OrlTest, EmptiedPagesStayInTheListAndAreSkipped) {
  RlList l;
  // Page 1 gets the ids 0 to 508 and page 2 the ids 509 to 518. Deleting the first 509 empties
  // page 1 alone.
  ASSERT_NO_FATAL_FAILURE(fill(l, kPerPage + 10));
  auto p = pages(l);
  for (uint64_t id = 0; id < (uint64_t)kPerPage; id++) {
    ASSERT_EQ(rs_->del(&l.addr, l.n(), id), 0) << eci_error_msg();
    l.model.erase(id);
  }
  // Ten ids are left, few enough for a chunk, yet the list keeps its pages.
  EXPECT_EQ(pages(l).size(), p.size());
  EXPECT_EQ(pages(l)[0].second, 0u);
  uint64_t top;
  ASSERT_EQ(rs_->gettop(&l.addr, l.n(), &top), 0) << eci_error_msg();
  EXPECT_EQ(top, (uint64_t)kPerPage);
  // The id has left the list, so the model must drop it too before its size is used as the count
  // for the next insert.
  l.model.erase(top);
  ASSERT_EQ(rs_->insert(&l.addr, l.n(), 5), 0) << "the emptied first page takes it";
  EXPECT_EQ(pages(l)[0].second, 1u);
}

TEST_F(OrlTest, EmptyLeavesNoFreeListAndFreshPagesFollow) {
  RlList a, b;
  ASSERT_NO_FATAL_FAILURE(fill(a, 2000));
  // 20 ids stay in a chunk, so the segment has something to empty besides the list pages.
  ASSERT_NO_FATAL_FAILURE(fill(b, 20));
  ASSERT_EQ(rs_->free(&a.addr), 0);
  ASSERT_NE(word(rs_->root(), ORL_H_FREE), 0u);
  // The store is closed before it is emptied by its root number and opened again afterwards, so
  // the new handle reads the header as it is now.
  rs_->close();
  ASSERT_EQ(eci_orl_empty(stm_, kRlIdx, rs_->root()), 0) << eci_error_msg();
  EXPECT_EQ(word(rs_->root(), ORL_H_FREE), 0u);
  EXPECT_EQ(word(rs_->root(), ORL_H_LAST), 0u);
  rs_->open(stm_);
  ASSERT_TRUE(rs_->ok()) << eci_error_msg();
  EXPECT_EQ(rs_->orl()->or_seg->sg_bcnt, 0u) << "the segment is emptied too";
  RlList c;
  ASSERT_NO_FATAL_FAILURE(fill(c, 600));
  EXPECT_EQ(word(rs_->root(), ORL_H_FREE), 0u);
  EXPECT_EQ(pages(c).size(), 3u);
  EXPECT_EQ(word(word(rs_->root(), ORL_H_LAST), ORL_P_ALLOC), pages(c)[1].first)
      << "the chain starts again from the new batch";
}

TEST_F(OrlTest, DropGivesBackEveryPage) {
  RlList a;
  ASSERT_NO_FATAL_FAILURE(fill(a, 1600));
  // Taken with the list still full, so the difference afterwards is what the drop alone gives
  // back. 1600 ids need four pages, which batches of three make six.
  const uint32_t before = stm_->stm_bm->bm_cnt[ECI_BM_AREA_DAT].fcnt;
  rs_->close();
  ASSERT_EQ(eci_orl_drop(stm_, kRlIdx, rs_->root()), 0) << eci_error_msg();
  // header, segment information block and 6 list pages
  EXPECT_EQ(stm_->stm_bm->bm_cnt[ECI_BM_AREA_DAT].fcnt, before + 8);
}

/* Sets the interrupt flag once the first page's ids are in the list. */
int stop_after_first_page(const void *, const void *, void *ctx, void *) {
  auto *state = static_cast<std::pair<int32_t, int32_t *> *>(ctx);
  // Counts the ids offered to the list and raises the flag at number 509, the last of the first
  // page. Answering 1 keeps each id.
  if (++state->first == kPerPage) *state->second = 1;
  return 1;
}

TEST_F(OrlTest, AnInterruptStopsAPageListReadBeforeTheNextPage) {
  RlList l;
  ASSERT_NO_FATAL_FAILURE(fill(l, 3 * kPerPage));
  int32_t intr = 0;
  std::pair<int32_t, int32_t *> state{0, &intr};
  ecirlst_t *lst = eci_rlst_alloc(nullptr, kRid, 0, -1, 0, 0, stop_after_first_page, &state, nullptr,
                                  nullptr);
  EXPECT_EQ(eci_orl_getlst(orl(), &l.addr, l.n(), lst, &intr), -1);
  EXPECT_EQ(last_code(), ECI_ORL_E_INTR);
  // The flag goes up while page 1 is being read, so its ids are all there and none of page 2.
  EXPECT_EQ(lst->count, kPerPage);
  eci_rlst_free(lst);

  eciorlcur_t cur{};
  EXPECT_EQ(eci_orl_open_cur(orl(), &l.addr, l.n(), &cur, 0, &intr), -1);
  EXPECT_EQ(last_code(), ECI_ORL_E_INTR);
  // The same cursor is opened again without a close in between, so the list left by the failed
  // open must be reused and not added to.
  intr = 0;
  ASSERT_EQ(eci_orl_open_cur(orl(), &l.addr, l.n(), &cur, 1, &intr), 0) << eci_error_msg();
  EXPECT_EQ(cur.oc_index, 3 * kPerPage) << "a backward cursor starts past the end";
  EXPECT_EQ(cur.oc_lst->count, 3 * kPerPage) << "a reused cursor list starts empty";
  eci_orl_close_cur(&cur);
}

TEST_F(OrlTest, DamagedListPagesAreRefusedNotWalked) {
  RlList l;
  // Five full pages out of six. An absent id has no room in them and is not found there, so insert
  // and delete must go on far enough to meet the damage.
  ASSERT_NO_FATAL_FAILURE(fill(l, 5 * kPerPage));
  auto p = pages(l);
  ASSERT_GE(p.size(), 5u);
  struct Case {
    const char *name;
    int page, off;
    uint32_t value;  /* ~0u: the first page's number */
  } cases[] = {
      {"count beyond the page", 1, ORL_P_COUNT, (uint32_t)kPerPage + 1},
      {"link back to the first page", 3, ORL_P_NEXT, ~0u},
      {"previous link that disagrees", 2, ORL_P_PREV, 12345},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t bno = p[(size_t)c.page].first;
    const uint32_t old = word(bno, c.off);
    ASSERT_NO_FATAL_FAILURE(set_word(bno, c.off, c.value == ~0u ? p[0].first : c.value));
    std::vector<uint64_t> ids;
    uint64_t absent = 99999999, out;
    // The count is set 5090 ids too high so that it cannot end the read early. With the link back
    // to page 1 the true count of 2545 would be reached on the second round.
    EXPECT_EQ(rs_->getlst(&l.addr, l.n() + 10 * kPerPage, &ids), -1);
    EXPECT_EQ(last_code(), ECI_ORL_E_DAMAGED);
    EXPECT_EQ(rs_->insert(&l.addr, l.n(), absent), -1);
    EXPECT_EQ(last_code(), ECI_ORL_E_DAMAGED);
    EXPECT_EQ(rs_->del(&l.addr, l.n(), absent), -1);
    EXPECT_EQ(last_code(), ECI_ORL_E_DAMAGED);
    (void)out;
    // The old word goes back so that each case meets only its own damage, and the final read can
    // expect a whole list.
    ASSERT_NO_FATAL_FAILURE(set_word(bno, c.off, old));
  }
  std::vector<uint64_t> ids;
  EXPECT_EQ(rs_->getlst(&l.addr, l.n(), &ids), 0) << "whole again once mended";
  EXPECT_EQ((int32_t)ids.size(), l.n());
}

TEST_F(OrlTest, ADamagedHeaderIsRefused) {
  struct Case {
    const char *name;
    int off;
    uint32_t value;
  } cases[] = {
      {"another index's header", ORL_H_IDXID, kRlIdx + 1},
      {"record-id size 0", ORL_H_RSIZE, 0},
      {"no segment", ORL_H_SEG, 0},
  };
  const uint32_t h = rs_->root();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t old = word(h, c.off);
    // The record-id size is only the low half of its word, so that half is cleared and the rest
    // kept; the value in the table is not used for this case.
    uint32_t v = c.off == ORL_H_RSIZE ? (old & 0xFFFF0000u) : c.value;
    ASSERT_NO_FATAL_FAILURE(set_word(h, c.off, v));
    EXPECT_EQ(eci_orl_open(stm_, kRlIdx, h), nullptr);
    EXPECT_EQ(last_code(), ECI_ORL_E_DAMAGED);
    // Dropping reads the same header to find what to give back, so it has to refuse as open does.
    EXPECT_EQ(eci_orl_drop(stm_, kRlIdx, h), -1);
    EXPECT_EQ(last_code(), ECI_ORL_E_DAMAGED);
    ASSERT_NO_FATAL_FAILURE(set_word(h, c.off, old));
  }
}

TEST_F(OrlTest, DuplicateHasItsOwnSegmentHandle) {
  EXPECT_EQ(eci_orl_desc_dup(nullptr), nullptr);
  EXPECT_EQ(last_code(), ECI_ORL_E_DUP);
  eciorl_t *d = eci_orl_desc_dup(orl());
  ASSERT_NE(d, nullptr) << eci_error_msg();
  // The copy has a segment handle of its own but names the same header page, so both work on one
  // store and freeing the copy leaves the first handle usable by TearDown.
  EXPECT_NE(d->or_seg, orl()->or_seg);
  EXPECT_EQ(d->or_hdr, orl()->or_hdr);
  eci_orl_desc_free(d);
}

}  // namespace
