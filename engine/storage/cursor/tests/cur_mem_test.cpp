/*
 * Tests of cursors over the memory-window and multi-value index kinds:
 * memory cursors per operator in both directions, what they refuse, and
 * the combinations these kinds may and may not enter.
 */
#include "cur_test_util.h"
#include "eci_mw.h"
#include "mt_idx_test_util.h"

namespace {

/* A log key in memory form. */
struct MemLogKey {
  uint64_t first, second;
};

// Each test starts with 20 entries placed through eci_mw_insert in the window index's memory part:
// keys 10 to 200 in tens, each with a value of three times its key. Cursors are checked by those
// values, so 450 identifies key 150.
class CurMemTest : public CurTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CurTest::SetUp());
    MtDef s;
    s.mode = 4;
    s.ktype = ECIDT_LOG;
    s.ridsize = 8;
    eciidxdesc_t d = mt_desc(s, 40);
    d.id_kind = ECIIDX_KIND_MW;
    d.id_split = 100;
    d.id_kparm[0] = 8; /* window blocks */
    d.id_kparm[2] = 2; /* write-buffer blocks */
    d.id_kparm[5] = ECI_MW_KF_CALLER;
    ASSERT_EQ(eci_idx_create(stm_, &d), 0) << eci_error_msg();
    mw_ = eci_idx_open(stm_, &d);
    ASSERT_NE(mw_, nullptr) << eci_error_msg();
    // Registered so that TearDown closes it; the tests close only their cursors.
    open_.push_back(mw_);
    ecimw_t *w = eci_mw_of(mw_);
    ASSERT_NE(w, nullptr);
    for (uint64_t k = 10; k <= 200; k += 10) {
      MemLogKey key{k, 0};
      uint64_t v = k * 3;
      ecimwent_t e = {8, &v, reinterpret_cast<uint8_t *>(&key)};
      ASSERT_EQ(eci_mw_insert(w, &e, 1), 0) << eci_error_msg();
    }
  }
  // All keys are stored in ks before any address is taken, because a growing vector would move
  // them and leave kp dangling. The null entry ends the key array, so an empty firsts passes no
  // keys at all.
  ecicur_t *mem(int op, const std::vector<uint64_t> &firsts, int memflag = 1) {
    std::vector<MemLogKey> ks;
    for (uint64_t f : firsts) ks.push_back(MemLogKey{f, 0});
    std::vector<const void *> kp;
    for (const MemLogKey &k : ks) kp.push_back(&k);
    kp.push_back(nullptr);
    return eci_cur_prepare(mw_, 0, op, memflag, kp.data(), nullptr, -1, 0);
  }
  // Expects from to be one of the stored keys: values(50, 80) gives 150, 180, 210, 240.
  static Ids values(uint64_t from, uint64_t to) {
    Ids v;
    for (uint64_t k = from; k <= to; k += 10) v.push_back(k * 3);
    return v;
  }
  eciidx_t *mw_ = nullptr;
};

TEST_F(CurMemTest, MemoryCursorPerOperator) {
  struct Case {
    const char *what;
    int op;
    std::vector<uint64_t> keys;
    Ids want;
  };
  const Case cases[] = {
      {"all", 100, {}, values(10, 200)},
      {"equal", 101, {50}, values(50, 50)},
      {"equal, absent", 101, {55}, {}},
      {"below", 103, {50}, values(10, 40)},
      {"between", 110, {50, 80}, values(50, 80)},
      {"between, reversed", 110, {80, 50}, values(50, 80)},
      {"between, equal bounds", 110, {60, 60}, values(60, 60)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ecicur_t *cur = mem(c.op, c.keys);
    ASSERT_NE(cur, nullptr) << eci_error_msg();
    EXPECT_EQ(cur->cu_kind, ECI_CUR_MEM);
    ASSERT_EQ(eci_cur_execute(cur), 0);
    EXPECT_EQ(drain(cur), c.want);
    // drain moves to the far end itself, so the same executed cursor serves both passes.
    Ids back = drain(cur, ECI_CUR_PREV);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, c.want);
    eci_cur_close(cur);
  }
}

TEST_F(CurMemTest, KeysCountsAndRefusals) {
  ecicur_t *c = mem(ECI_CUR_OP_GE, {150});
  ASSERT_NE(c, nullptr) << eci_error_msg();
  MemLogKey k{};
  EXPECT_EQ(eci_cur_get_key(c, &k, sizeof k), -1) << "no current entry";
  EXPECT_EQ(last_code(), ECI_CUR_E_NOKEY);
  /* The cursor stands before its first entry from prepare on. */
  ASSERT_EQ(eci_cur_fetch(c, ECI_CUR_NEXT), 1);
  ASSERT_EQ(eci_cur_get_key(c, &k, sizeof k), 0);
  EXPECT_EQ(k.first, 150u);
  EXPECT_EQ(did(c), 450u);
  int64_t n = -1;
  EXPECT_EQ(eci_cur_get_cnt(c, &n), -1);
  EXPECT_EQ(last_code(), ECI_CUR_E_UNSUPPORTED);
  eci_cur_close(c);

  // Two keys are given so that a shortage of keys cannot be what is refused. Codes 108 and 111 do
  // work on a plain B-tree index; here the memory flag rules them out.
  for (int op : {102, 107, 108, 109, 111}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(mem(op, {10, 20}), nullptr);
    EXPECT_EQ(last_code(), ECI_CUR_E_OPERATOR);
  }
  EXPECT_EQ(mem(ECI_CUR_OP_EQ, {}), nullptr);
  EXPECT_EQ(last_code(), ECI_CUR_E_ARG);
  /* Without the memory flag the index's B-tree is searched. */
  c = mem(ECI_CUR_OP_ALL, {}, 0);
  ASSERT_NE(c, nullptr) << eci_error_msg();
  EXPECT_EQ(c->cu_kind, ECI_CUR_NON);
  eci_cur_close(c);
  /* A window index whose state has no memory part. */
  eciidx_t bare;
  memset(&bare, 0, sizeof bare);
  // Only the descriptor and storage are filled in, so the index claims the window kind while its
  // state stays null. It was never opened and must stay out of open_.
  bare.ix_desc = mw_->ix_desc;
  bare.ix_stm = stm_;
  EXPECT_EQ(eci_cur_prepare(&bare, 0, ECI_CUR_OP_ALL, 1, nullptr, nullptr, -1, 0), nullptr);
  EXPECT_EQ(last_code(), ECI_CUR_E_NOMEMPART);
}

TEST_F(CurMemTest, CombinationsOfTheseKinds) {
  /* A memory cursor delivers in key order: it is gathered and sorted. */
  eciidx_t *ls = eci_ls_create_user(stm_, nullptr, 8, 8, 8, 0);
  for (uint64_t r : {999, 240, 150, 180}) ASSERT_EQ(eci_ls_insert(ls, &r), 0);
  // The reversed bounds select keys 50 to 120, hence values 150 to 360 in steps of 30. Of the
  // list's ids, 999 matches none of these, and the other three come out ascending although they
  // went in unsorted.
  ecicur_t *a = eci_cur_and_prepare(mem(ECI_CUR_OP_BETWEEN, {120, 50}),
                                    eci_cur_prepare(ls, 0, 100, 0, nullptr, nullptr, -1, 0), 1);
  ASSERT_NE(a, nullptr) << eci_error_msg();
  ASSERT_EQ(eci_cur_execute(a), 0) << eci_error_msg();
  EXPECT_EQ(drain(a), (Ids{150, 180, 240}));
  // Closing the AND cursor also disposes of its two inputs, which have no other handle here. The
  // user list remains the caller's and is dropped afterwards.
  eci_cur_close(a);
  eci_ls_drop(ls);

  /* A multi-value index delivers values, which an AND cannot match. */
  MtDef s;
  s.mode = 4;
  s.ridsize = 8;
  eciidxdesc_t d = mt_desc(s, 41);
  ASSERT_EQ(eci_idx_create(stm_, &d), 0) << eci_error_msg();
  eciidx_t *mt = eci_idx_open(stm_, &d);
  ASSERT_NE(mt, nullptr) << eci_error_msg();
  open_.push_back(mt);
  ecicur_t *m = prep(mt, ECI_CUR_OP_ALL, {});
  ecicur_t *other = mem(ECI_CUR_OP_ALL, {});
  ASSERT_NE(m, nullptr) << eci_error_msg();
  // The index behind m is empty, so the refusal depends on its kind and not its contents. Both
  // argument orders are tried, and a refused AND leaves the inputs with the caller: they are
  // reused for the second call and closed separately below.
  EXPECT_EQ(eci_cur_and_prepare(m, other, 1), nullptr);
  EXPECT_EQ(last_code(), ECI_CUR_E_UNSUPPORTED);
  EXPECT_EQ(eci_cur_and_prepare(other, m, 1), nullptr);
  EXPECT_EQ(last_code(), ECI_CUR_E_UNSUPPORTED);
  eci_cur_close(m);
  eci_cur_close(other);
}

}  // namespace
