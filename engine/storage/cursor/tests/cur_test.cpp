/*
 * Tests of cursors over one index and over lists: every operator code
 * against the keys it must find, every fetch direction against a model of
 * the position on each cursor kind, list indexes, counting, the storage
 * lock, key reads and the errors of the operations.
 */
#include <algorithm>
#include <random>

#include "cur_test_util.h"

namespace {

/* ---- Operator codes --------------------------------------------------- */

class CurOpTest : public CurTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CurTest::SetUp());
    uniq_ = index(IdxDef{});
    ASSERT_NE(uniq_, nullptr) << eci_error_msg();
    /* Keys 10 to 100; record ids fall as keys rise, so key order and id
     * order are told apart. */
    for (int k = 10; k <= 100; k += 10) ASSERT_NO_FATAL_FAILURE(put(uniq_, ikey(k), 1000 - k));
  }
  static Ids rids_of_keys(std::vector<int> keys) {
    Ids v;
    for (int k : keys) v.push_back(1000 - (uint64_t)k);
    return v;
  }
  eciidx_t *uniq_ = nullptr;
};

TEST_F(CurOpTest, EveryOperatorFindsItsKeys) {
  struct Case {
    const char *what;
    int op;
    std::vector<int32_t> keys;
    std::vector<int> found; /* keys, in the order the cursor hands them out */
    int kind;
  };
  const Case cases[] = {
      {"all", 100, {}, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, ECI_CUR_NON},
      {"equal", 101, {50}, {50}, ECI_CUR_NON},
      {"equal, absent", 101, {55}, {}, ECI_CUR_NON},
      {"less", 103, {50}, {10, 20, 30, 40}, ECI_CUR_NON},
      {"greater", 104, {50}, {60, 70, 80, 90, 100}, ECI_CUR_NON},
      {"at most", 105, {50}, {10, 20, 30, 40, 50}, ECI_CUR_NON},
      {"at least", 106, {50}, {50, 60, 70, 80, 90, 100}, ECI_CUR_NON},
      {"at least, beyond", 106, {101}, {}, ECI_CUR_NON},
      {"between", 110, {20, 40}, {20, 30, 40}, ECI_CUR_NON},
      {"between, reversed", 110, {40, 20}, {20, 30, 40}, ECI_CUR_NON},
      {"between, equal bounds", 110, {30, 30}, {30}, ECI_CUR_NON},
      {"between as given", 111, {20, 40}, {20, 30, 40}, ECI_CUR_NON},
      {"between, unmatched bounds", 110, {15, 45}, {20, 30, 40}, ECI_CUR_NON},
      /* in record id order: 970 (30), 980 (20), 990 (10) */
      {"any of a list", 108, {10, 30, 20}, {30, 20, 10}, ECI_CUR_OR},
      {"any of a list, some absent", 108, {35, 100, 5}, {100}, ECI_CUR_OR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ecicur_t *cur = prep_exec(uniq_, c.op, c.keys);
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(cur->cu_kind, c.kind);
    const Ids want = rids_of_keys(c.found);
    EXPECT_EQ(drain(cur, ECI_CUR_NEXT), want);
    Ids back = drain(cur, ECI_CUR_PREV);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, want);
    eci_cur_close(cur);
  }
}

TEST_F(CurOpTest, OperatorsWithoutASearchAreRefused) {
  struct Case {
    int op;
    std::vector<int32_t> keys;
    int code;
  };
  const Case cases[] = {
      {99, {}, ECI_CUR_E_OPERATOR},       {102, {1}, ECI_CUR_E_OPERATOR},
      {109, {1}, ECI_CUR_E_OPERATOR},     {112, {1, 2}, ECI_CUR_E_OPERATOR},
      {101, {}, ECI_CUR_E_ARG},           {110, {1}, ECI_CUR_E_ARG},
      {108, {}, ECI_CUR_E_ARG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(prep(uniq_, c.op, c.keys), nullptr);
    EXPECT_EQ(last_code(), c.code);
  }
}

TEST_F(CurOpTest, KindsNotBuiltInAreRefused) {
  /* Every kind is built in: one taken out for the test stands for a
   * library without it. */
  const eciidxdrv_t *saved = eci_g_idx_fn[ECIIDX_KIND_KT];
  eci_g_idx_fn[ECIIDX_KIND_KT] = nullptr;
  eciidx_t fake = *uniq_;
  fake.ix_desc.id_kind = (uint16_t)ECIIDX_KIND_KT;
  for (int op : {ECI_CUR_OP_ALL, ECI_CUR_OP_IN}) {
    const int32_t k = 10;
    const void *keys[] = {&k, nullptr};
    EXPECT_EQ(eci_cur_prepare(&fake, 0, op, 0, keys, nullptr, -1, 0), nullptr);
    EXPECT_EQ(last_code(), ECI_IDX_E_NOTABLE);
  }
  eci_g_idx_fn[ECIIDX_KIND_KT] = saved;
}

TEST_F(CurOpTest, MatchOnAStringKey) {
  IdxDef s;
  s.ktype = ECIDT_VARCHAR;
  s.keysize = 20;
  eciidx_t *v = index(s);
  ASSERT_NE(v, nullptr) << eci_error_msg();
  const char *words[] = {"apple", "apricot", "banana", "ap"};
  for (uint64_t i = 0; i < 4; i++) ASSERT_NO_FATAL_FAILURE(put(v, skey(words[i]), i + 1));
  const Key p = skey("ap");
  const void *keys[] = {p.data(), nullptr};
  ecicur_t *c = eci_cur_prepare(v, 0, ECI_CUR_OP_MATCH, 0, keys, nullptr, -1, 0);
  ASSERT_NE(c, nullptr) << eci_error_msg();
  ASSERT_EQ(eci_cur_execute(c), 0) << eci_error_msg();
  EXPECT_EQ(drain(c), (Ids{4, 1, 2}));
  /* The current key comes back with its terminator. */
  ASSERT_EQ(eci_cur_fetch(c, ECI_CUR_BEFORE_FIRST), 1);
  ASSERT_EQ(eci_cur_fetch(c, ECI_CUR_NEXT), 1);
  ASSERT_EQ(eci_cur_fetch(c, ECI_CUR_NEXT), 1);
  char buf[32];
  memset(buf, 'x', sizeof buf);
  ASSERT_EQ(eci_cur_get_key(c, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "apple");
  eci_cur_close(c);
}

TEST_F(CurOpTest, KeyReads) {
  ecicur_t *c = prep_exec(uniq_, ECI_CUR_OP_GE, {90});
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(eci_cur_fetch(c, ECI_CUR_NEXT), 1);
  int32_t k = 0;
  ASSERT_EQ(eci_cur_get_key(c, &k, 4), 0) << eci_error_msg();
  EXPECT_EQ(k, 90);
  uint8_t small[3];
  EXPECT_EQ(eci_cur_get_key(c, small, 3), -1);
  EXPECT_EQ(last_code(), ECI_CUR_E_BUFSIZE);
  eci_cur_close(c);

  ecicur_t *o = prep_exec(uniq_, ECI_CUR_OP_IN, {10, 20});
  ASSERT_EQ(eci_cur_fetch(o, ECI_CUR_NEXT), 1);
  EXPECT_EQ(eci_cur_get_key(o, &k, 4), -1);
  EXPECT_EQ(last_code(), ECI_CUR_E_UNSUPPORTED);
  eci_cur_close(o);
}

/* ---- Fetch directions on every kind ----------------------------------- */

/* The position model every kind follows: -1 before the first record, n
 * past the last; 0 and 1 step and give a record inside, 2 and 3 jump to
 * the ends and give 1. */
struct Model {
  Ids seq;
  int64_t p = -1;
  /* The answer and the record id expected. */
  std::pair<int, uint64_t> step(int dir) {
    const int64_t n = (int64_t)seq.size();
    switch (dir) {
    case 2: p = -1; return {1, 0};
    case 3: p = n; return {1, 0};
    case 0: p = std::min(p + 1, n); break;
    default: p = std::max(p - 1, (int64_t)-1); break;
    }
    if (p < 0 || p >= n) return {0, 0};
    return {1, seq[(size_t)p]};
  }
};

class CurDirTest : public CurTest {
 public:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CurTest::SetUp());
    a_ = multi();
    b_ = multi();
    u_ = index(IdxDef{});
    ASSERT_NE(a_, nullptr) << eci_error_msg();
    ASSERT_NE(b_, nullptr) << eci_error_msg();
    ASSERT_NE(u_, nullptr) << eci_error_msg();
    /* One record id per key: a fetch moves on to the next key once the
     * key's id is out, without asking the key for another. */
    for (int32_t k = 0; k < 40; k++) ASSERT_NO_FATAL_FAILURE(put(u_, ikey(k), (uint64_t)k + 1000));
    /* Key 1 carries many record ids, so that turning inside a key walks
     * its group slots and its overflow list both ways. */
    std::mt19937 rng(7);
    for (uint64_t r = 1; r <= 240; r++) {
      ASSERT_NO_FATAL_FAILURE(put(a_, ikey(r % 3 == 0 ? 1 : (int32_t)(rng() % 6)), r));
      ASSERT_NO_FATAL_FAILURE(put(b_, ikey((int32_t)(rng() % 2)), r));
    }
  }

  /* Runs script on a freshly executed cursor against the model over the
   * records the cursor yields forward. */
  void run(ecicur_t *c, const std::vector<int> &script) {
    Model m;
    m.seq = drain(c);
    ASSERT_FALSE(m.seq.empty());
    ASSERT_EQ(eci_cur_fetch(c, ECI_CUR_BEFORE_FIRST), 1);
    for (size_t i = 0; i < script.size(); i++) {
      const auto want = m.step(script[i]);
      const int got = eci_cur_fetch(c, script[i]);
      ASSERT_EQ(got, want.first) << "step " << i << " direction " << script[i];
      if (got == 1 && script[i] < 2) {
        ASSERT_EQ(did(c), want.second) << "step " << i;
      }
      const void *p;
      int32_t len;
      ASSERT_EQ(eci_cur_get_did(c, &p, &len), 0);
      if (got == 0 || script[i] >= 2) {
        EXPECT_EQ(p, nullptr) << "no current record";
      }
    }
  }

  eciidx_t *a_ = nullptr, *b_ = nullptr, *u_ = nullptr;
  using CurTest::stm_;
};

TEST_F(CurDirTest, EveryKindFollowsThePositionModel) {
  std::vector<std::vector<int>> scripts = {
      {0, 0, 0, 1, 1, 1, 1},    /* out and back past the start */
      {1, 0, 1},                /* backward from before the first: nothing */
      {3, 1, 1, 1, 0, 0},       /* from past the last */
      {3, 0, 1},                /* forward from past the last: nothing */
      {0, 2, 0, 3, 1},          /* the ends reset the position */
  };
  /* Forward off the end, then back: the last record again. */
  std::vector<int> off_end(400, 0);
  off_end.insert(off_end.end(), {0, 0, 1, 1});
  scripts.push_back(off_end);
  std::mt19937 rng(11);
  for (int s = 0; s < 6; s++) {
    std::vector<int> r;
    for (int i = 0; i < 300; i++) r.push_back(rng() % 8 == 0 ? (int)(2 + rng() % 2) : (int)(rng() % 2));
    scripts.push_back(r);
  }

  struct Kind {
    const char *what;
    ecicur_t *(*make)(CurDirTest *t);
  };
  const Kind kinds[] = {
      {"index cursor, range over groups and lists",
       [](CurDirTest *t) { return prep_exec(t->a_, ECI_CUR_OP_BETWEEN, {0, 4}); }},
      {"index cursor, one key with an overflow list",
       [](CurDirTest *t) { return prep_exec(t->a_, ECI_CUR_OP_EQ, {1}); }},
      {"index cursor, a unique index",
       [](CurDirTest *t) { return prep_exec(t->u_, ECI_CUR_OP_BETWEEN, {3, 30}); }},
      {"index cursor, one key of a unique index",
       [](CurDirTest *t) { return prep_exec(t->u_, ECI_CUR_OP_EQ, {7}); }},
      {"OR cursor",
       [](CurDirTest *t) { return prep_exec(t->a_, ECI_CUR_OP_IN, {4, 1, 2}); }},
      {"AND cursor, streaming",
       [](CurDirTest *t) {
         ecicur_t *c = eci_cur_and_prepare(prep(t->a_, ECI_CUR_OP_EQ, {1}),
                                           prep(t->b_, ECI_CUR_OP_EQ, {0}), 1);
         EXPECT_EQ(eci_cur_execute(c), 0) << eci_error_msg();
         EXPECT_EQ(c->cu_kind, ECI_CUR_AND);
         return c;
       }},
      {"AND cursor, list result",
       [](CurDirTest *t) {
         ecicur_t *c = eci_cur_and_prepare(prep(t->a_, ECI_CUR_OP_GE, {1}),
                                           prep(t->b_, ECI_CUR_OP_LE, {0}), 2);
         EXPECT_EQ(eci_cur_execute(c), 0) << eci_error_msg();
         EXPECT_EQ(c->cu_kind, ECI_CUR_LST);
         return c;
       }},
      {"list cursor",
       [](CurDirTest *t) {
         eciidx_t *ls = eci_ls_create_user(t->stm_, nullptr, 8, 4, 4, 0);
         for (uint64_t r : {9, 3, 7, 1, 12, 5}) EXPECT_EQ(eci_ls_insert(ls, &r), 0);
         /* an inner list, so that the cursor owns and drops it */
         ecirlst_t *l = eci_rlst_copy(eci_ls_list(ls));
         eci_ls_drop(ls);
         ecicur_t *c = eci_cur_prepare(eci_ls_create_inner(t->stm_, l, 8), 0, 100, 0, nullptr,
                                       nullptr, -1, 0);
         EXPECT_EQ(eci_cur_execute(c), 0);
         return c;
       }},
  };
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.what);
    for (size_t s = 0; s < scripts.size(); s++) {
      SCOPED_TRACE(s);
      ecicur_t *c = k.make(this);
      ASSERT_NE(c, nullptr) << eci_error_msg();
      ASSERT_NO_FATAL_FAILURE(run(c, scripts[s]));
      eci_cur_close(c);
    }
  }
}

TEST_F(CurDirTest, FetchStraightAfterExecuteStartsAtTheFirstRecord) {
  ecicur_t *c = prep_exec(a_, ECI_CUR_OP_EQ, {1});
  const Ids all = drain(c);
  eci_cur_close(c);
  c = prep_exec(a_, ECI_CUR_OP_EQ, {1});
  ASSERT_EQ(eci_cur_fetch(c, ECI_CUR_NEXT), 1);
  EXPECT_EQ(did(c), all[0]);
  eci_cur_close(c);
  c = prep_exec(a_, ECI_CUR_OP_EQ, {1});
  EXPECT_EQ(eci_cur_fetch(c, ECI_CUR_PREV), 0) << "nothing before the first record";
  EXPECT_EQ(eci_cur_fetch(c, 4), -1);
  EXPECT_EQ(last_code(), ECI_CUR_E_ARG);
  eci_cur_close(c);
}

/* ---- List indexes and list cursors ------------------------------------ */

class CurListTest : public CurTest {};

TEST_F(CurListTest, UserListsChangeAndStayTheCallers) {
  eciidx_t *ls = eci_ls_create_user(stm_, nullptr, 4, 2, 2, 1);
  ASSERT_NE(ls, nullptr) << eci_error_msg();
  for (uint32_t r : {30u, 10u, 20u, 40u}) ASSERT_EQ(eci_ls_insert(ls, &r), 0) << eci_error_msg();
  uint32_t gone = 20;
  ASSERT_EQ(eci_ls_delete(ls, &gone), 0);
  EXPECT_EQ(eci_ls_delete(ls, &gone), -1);
  EXPECT_EQ(last_code(), ECI_RLST_E_NOT_FOUND);

  ecicur_t *c = eci_cur_prepare(ls, 0, ECI_CUR_OP_ALL, 0, nullptr, nullptr, -1, 0);
  ASSERT_NE(c, nullptr) << eci_error_msg();
  EXPECT_EQ(c->cu_kind, ECI_CUR_LST);
  EXPECT_EQ(c->cu_owned, 0);
  EXPECT_EQ(eci_cur_execute(c), 0);
  EXPECT_EQ(drain(c), (Ids{10, 30, 40})) << "a sorted list keeps its order";
  /* fetch 3, then backward from the last entry */
  ASSERT_EQ(eci_cur_fetch(c, ECI_CUR_AFTER_LAST), 1);
  ASSERT_EQ(eci_cur_fetch(c, ECI_CUR_PREV), 1);
  EXPECT_EQ(did(c), 40u);
  int32_t key;
  EXPECT_EQ(eci_cur_get_key(c, &key, 4), -1);
  EXPECT_EQ(last_code(), ECI_CUR_E_UNSUPPORTED);
  int64_t n = -1;
  EXPECT_EQ(eci_cur_get_cnt(c, &n), 0);
  EXPECT_EQ(n, 3);
  eci_cur_close(c);
  /* The caller's list outlives the cursor. */
  EXPECT_EQ(eci_ls_list(ls)->count, 3);
  eci_ls_drop(ls);
}

TEST_F(CurListTest, ChangesThatListsRefuse) {
  uint64_t buf[3] = {5, 6, 7};
  eciidx_t *wrapped = eci_ls_create_user(stm_, buf, 8, 3, 0, 0);
  ASSERT_NE(wrapped, nullptr) << eci_error_msg();
  ecirlst_t *l = eci_rlst_alloc(nullptr, 8, 0, -1, 0, 0, nullptr, nullptr, nullptr, nullptr);
  eciidx_t *inner = eci_ls_create_inner(stm_, l, 8);
  ASSERT_NE(inner, nullptr);
  uint64_t r = 8;
  struct Case {
    const char *what;
    eciidx_t *ls;
    const void *rid;
    int code;
  };
  const Case cases[] = {
      {"wrapped buffer", wrapped, &r, ECI_RLST_E_UNSUPPORTED},
      {"inner list", inner, &r, ECI_CUR_E_UNSUPPORTED},
      {"no list", nullptr, &r, ECI_CUR_E_ARG},
      {"no record id", wrapped, nullptr, ECI_CUR_E_ARG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(eci_ls_insert(c.ls, c.rid), -1);
    EXPECT_EQ(last_code(), c.code);
    EXPECT_EQ(eci_ls_delete(c.ls, c.rid), -1);
    EXPECT_EQ(last_code(), c.code);
  }
  /* A wrapped buffer is read as it is, and stays the caller's. */
  ecicur_t *c = eci_cur_prepare(wrapped, 0, ECI_CUR_OP_ALL, 0, nullptr, nullptr, -1, 0);
  EXPECT_EQ(drain(c), (Ids{5, 6, 7}));
  EXPECT_EQ(eci_cur_prepare(wrapped, 0, ECI_CUR_OP_EQ, 0, nullptr, nullptr, -1, 0), nullptr);
  EXPECT_EQ(last_code(), ECI_CUR_E_OPERATOR);
  eci_cur_close(c);
  EXPECT_EQ(buf[1], 6u);
  eci_ls_drop(wrapped);
  eci_ls_drop(inner);
  EXPECT_EQ(eci_ls_create_user(stm_, nullptr, 3, 4, 4, 0), nullptr);
  EXPECT_EQ(last_code(), ECI_CUR_E_ARG);
}

TEST_F(CurListTest, ConversionsKeepOrHandOverTheList) {
  eciidx_t *ls = eci_ls_create_user(stm_, nullptr, 8, 8, 8, 0);
  for (uint64_t r : {9, 3, 7, 1}) ASSERT_EQ(eci_ls_insert(ls, &r), 0);
  ecicur_t *c = eci_cur_prepare(ls, 0, ECI_CUR_OP_ALL, 0, nullptr, nullptr, -1, 0);
  /* Sorting a user list's cursor sorts a copy the cursor owns. */
  ASSERT_EQ(eci_cur_lst_sort(c), 0) << eci_error_msg();
  EXPECT_EQ(c->cu_owned, 1);
  EXPECT_EQ(drain(c), (Ids{1, 3, 7, 9}));
  EXPECT_EQ(eci_ls_list(ls)->ids[0], 9) << "the caller's list is untouched";
  eci_cur_close(c);

  /* With positions, the earlier order survives a sort by id. */
  c = eci_cur_prepare(ls, 0, ECI_CUR_OP_ALL, 0, nullptr, nullptr, -1, 0);
  ASSERT_EQ(eci_cur_lst_sort_cnv(c), c);
  const ecirlst_t *l = eci_ls_list(c->cu_k.lst.list);
  ASSERT_EQ(l->sub_width, 4);
  for (int i = 0; i < l->count; i++) {
    uint8_t e[12];
    eci_rlst_get_id(l, i, e);
    uint32_t pos;
    memcpy(&pos, e + 8, 4);
    EXPECT_EQ(pos, (uint32_t)i);
  }
  eci_cur_close(c);

  /* Merges of a list with an empty list and of disjoint lists are empty. */
  for (Ids other : {Ids{}, Ids{2, 4}}) {
    eciidx_t *o = eci_ls_create_user(stm_, nullptr, 8, 4, 4, 0);
    for (uint64_t r : other) ASSERT_EQ(eci_ls_insert(o, &r), 0);
    for (int mode = 1; mode <= 3; mode++) {
      ecicur_t *m = eci_cur_lst_merge(
          eci_cur_prepare(ls, 0, 100, 0, nullptr, nullptr, -1, 0),
          eci_cur_prepare(o, 0, 100, 0, nullptr, nullptr, -1, 0), mode);
      ASSERT_NE(m, nullptr) << eci_error_msg();
      EXPECT_EQ(drain(m), Ids{});
      eci_cur_close(m);
    }
    eci_ls_drop(o);
  }
  eci_ls_drop(ls);
}

/* ---- Counting --------------------------------------------------------- */

TEST_F(CurDirTest, CountingRunsACopyAndLeavesThePosition) {
  struct Case {
    const char *what;
    ecicur_t *cur;
  };
  const Case cases[] = {
      {"index cursor, unexecuted", prep(a_, ECI_CUR_OP_BETWEEN, {1, 3})},
      {"index cursor", prep_exec(a_, ECI_CUR_OP_GE, {2})},
      {"OR cursor", prep_exec(a_, ECI_CUR_OP_IN, {5, 0})},
      {"AND cursor", eci_cur_and_prepare(prep(a_, ECI_CUR_OP_EQ, {1}),
                                         prep(b_, ECI_CUR_OP_LT, {1}), 1)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.cur, nullptr) << eci_error_msg();
    int64_t n = -1;
    ASSERT_EQ(eci_cur_get_cnt(c.cur, &n), 0) << eci_error_msg();
    if (!(c.cur->cu_state & ECI_CUR_S_EXECUTED)) {
      EXPECT_EQ(c.cur->cu_state, 0) << "counting does not execute the cursor itself";
      ASSERT_EQ(eci_cur_execute(c.cur), 0) << eci_error_msg();
    }
    ASSERT_EQ(eci_cur_fetch(c.cur, ECI_CUR_BEFORE_FIRST), 1);
    ASSERT_EQ(eci_cur_fetch(c.cur, ECI_CUR_NEXT), 1);
    const uint64_t first = did(c.cur);
    ASSERT_EQ(eci_cur_get_cnt(c.cur, &n), 0);
    EXPECT_EQ(did(c.cur), first) << "the cursor keeps its record";
    EXPECT_EQ(n, (int64_t)drain(c.cur).size());
    EXPECT_GT(n, 0);
    eci_cur_close(c.cur);
  }
}

/* ---- The storage lock ------------------------------------------------- */

TEST_F(CurDirTest, StorageLockHeldFromPrepareToClose) {
  /* Another thread's exclusive lock, by its thread id. */
  const int32_t other = eci_tm_thread_self() + 100000;
  ecicur_t *c = eci_cur_prepare(a_, 0, ECI_CUR_OP_ALL, 0, nullptr, nullptr, -1,
                                ECI_CUR_LOCK_STORAGE);
  ASSERT_NE(c, nullptr) << eci_error_msg();
  EXPECT_EQ(c->cu_olock, eci_tm_thread_self());
  ASSERT_EQ(eci_stm_lock(stm_, other, ECI_STM_LOCK_RESERVED), 0) << eci_error_msg();
  EXPECT_EQ(eci_stm_lock(stm_, other, ECI_STM_LOCK_EXCLUSIVE), 1) << "the cursor's shared lock";
  ASSERT_EQ(eci_cur_execute(c), 0);
  EXPECT_FALSE(drain(c).empty());
  /* A conversion hands the lock to the list cursor that replaces it. */
  ecicur_t *l = eci_cur_lst_cnv(c);
  ASSERT_NE(l, nullptr) << eci_error_msg();
  EXPECT_EQ(eci_stm_lock(stm_, other, ECI_STM_LOCK_EXCLUSIVE), 1);
  eci_cur_close(l);
  ASSERT_EQ(eci_stm_lock(stm_, other, ECI_STM_LOCK_EXCLUSIVE), 0) << "released at close";

  /* Now the other thread holds it: prepare is refused, and no lock kept. */
  EXPECT_EQ(eci_cur_prepare(a_, 0, ECI_CUR_OP_ALL, 0, nullptr, nullptr, -1, 1), nullptr);
  EXPECT_EQ(last_code(), ECI_CUR_E_BUSY);
  /* A caller that holds the lock itself passes its thread: no lock taken. */
  c = eci_cur_prepare(a_, 0, ECI_CUR_OP_ALL, 0, nullptr, nullptr, other, 1);
  ASSERT_NE(c, nullptr) << eci_error_msg();
  EXPECT_EQ(c->cu_olock, -1);
  eci_cur_close(c);
  ASSERT_EQ(eci_stm_unlock(stm_, other, ECI_STM_LOCK_RESERVED), 0);
  /* A prepare that fails after locking releases the lock. */
  c = eci_cur_prepare(a_, 0, ECI_CUR_OP_EQ, 0, nullptr, nullptr, -1, 1);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(last_code(), ECI_CUR_E_ARG);
  ASSERT_EQ(eci_stm_lock(stm_, other, ECI_STM_LOCK_RESERVED), 0);
  EXPECT_EQ(eci_stm_lock(stm_, other, ECI_STM_LOCK_EXCLUSIVE), 0);
  ASSERT_EQ(eci_stm_unlock(stm_, other, ECI_STM_LOCK_RESERVED), 0);
}

}  // namespace
