// The workspace interface: argument checks and what each leaves in the
// thread's error record, the translation of index definitions, the key
// type names, a workspace used only through egi_ calls (writes in
// automatic and explicit transactions, every search operator), dump files
// through the interface with their failure paths, and memory statistics.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "drv_test_util.h"
#include "dump_file_util.h"
#include "egi.h"
#include "egi_test_util.h"
#include "eci_environ.h"
#include "eci_widx.h"
#include "wks_test_util.h"

namespace {

// Put into the thread's record before each argument check; it has to differ from the codes the
// table expects, or a call that keeps the record could not be told from one that replaces it.
constexpr int kPlanted = 99001;

// Fills in the two fields that egi_def does not take. The argument order is type, record id size,
// key type, key size, sub-kind, split, so idx_def(5, 8, 3, 0, 1) is type 5 with 8-byte ids, key
// type 3, key size 0 and sub-kind 1.
egiidxdef_t idx_def(uint16_t type, uint16_t ridsize, uint16_t keytype, uint16_t keysize = 0,
                   uint16_t subkind = 0, uint16_t split = 0) {
  egiidxdef_t d = egi_def(type, ridsize, keytype, keysize);
  d.subkind = subkind;
  d.split = split;
  return d;
}

// The structure is zeroed before its fields are set because the definitions test compares it byte
// for byte with what lands in the creation record; a field or padding byte left unset would make
// that comparison random.
egiwinpar_t window() {
  egiwinpar_t w;
  memset(&w, 0, sizeof w);
  w.win_size = 1;
  w.win_unit = 2;
  w.wbuf_size = 1;
  w.wbuf_unit = 2;
  return w;
}

// Puts the number together byte by byte, so the host's byte order plays no part: 01 00 00 00 gives
// 1. The casts come before the shifts because a promoted int shifted by 24 could reach the sign
// bit. The caller makes sure that at + 3 is inside the vector.
uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

// Counts the directory entries of the process's descriptor list. The total includes "." and ".."
// and the descriptor opendir itself holds, so only the difference between two calls means
// anything. It gives -1 when the directory cannot be opened.
int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

/* A workspace made through the interface with a unique B-tree "bt"
 * (int32 keys, 8-byte record ids), a string-key B-tree "names", a
 * multi-value index "mv" and a memory window "win". */
class EgiTest : public WksTest {
 protected:
  // The base set-up runs under ASSERT_NO_FATAL_FAILURE because a fatal assertion returns only from
  // the function it stands in; without the wrapper this function would go on with a half-made
  // directory.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WksTest::SetUp());
    ASSERT_EQ(egi_cre_wks(pstr().c_str()), 0) << eci_error_msg();
    w_ = egi_opn_wks(pstr().c_str());
    ASSERT_NE(w_, nullptr) << eci_error_msg();
    egiidxdef_t bt = idx_def(EGI_IDX_BT, 8, ECIDT_INT32);
    egiidxdef_t names = idx_def(EGI_IDX_BT, 8, ECIDT_VARCHAR, 16);
    egiidxdef_t mv = idx_def(EGI_IDX_MT, 8, ECIDT_INT32, 0, 1);
    // These values are ones the definitions table below accepts for a window: a log key, sub-kind
    // 4, a non-zero inline size and split 100. A window also needs its parameters, so it is
    // created through the ext2 call, the one that takes them.
    egiidxdef_t win = idx_def(EGI_IDX_MW, 16, ECIDT_LOG, 0, 4, 100);
    egiwinpar_t wp = window();
    ASSERT_EQ(egi_cre_idx(w_, "bt", &bt), 0) << eci_error_msg();
    ASSERT_EQ(egi_cre_idx(w_, "names", &names), 0) << eci_error_msg();
    ASSERT_EQ(egi_cre_idx(w_, "mv", &mv), 0) << eci_error_msg();
    ASSERT_EQ(egi_cre_idx_ext2(w_, "win", &win, nullptr, &wp), 0) << eci_error_msg();
  }
  // Closes the workspace before the base class cleans up. The handle is null when SetUp failed
  // before the open, or when a test closed the workspace itself and cleared w_.
  void TearDown() override {
    if (w_ != nullptr) egi_cls_wks(w_);
    WksTest::TearDown();
  }
  // The key array ends with a null pointer, which is how the interface learns the number of keys.
  // The eight bytes of rid are the record id in a B-tree and the stored value in the multi-value
  // index. The result is passed on unjudged, since several tests expect the insert to fail.
  int ins(const char *idx, int32_t key, uint64_t rid) {
    const void *keys[] = {&key, nullptr};
    return egi_ins_dat(w_, idx, keys, &rid, 8);
  }
  /* The int32 keys a cursor yields, in order; {-1} when it fails. */
  static std::vector<int32_t> keys_of(ecicur_t *c) {
    std::vector<int32_t> out;
    // Null is accepted so that a test can pass the result of an egi_pre_ call straight in; a
    // failed preparation then shows up as {-1} in the comparison.
    if (c == nullptr || egi_exe_cur(c) != 0) return {-1};
    int r;
    // A move gives 1 for an item, 0 at the end and a negative value on failure, so the last result
    // is kept to tell a finished scan from a broken one.
    while ((r = egi_mov_cur(c, ECI_CUR_NEXT)) == 1) {
      int32_t k = 0;
      if (egi_get_key(c, &k, sizeof k) != 0) return {-1};
      out.push_back(k);
    }
    // A scan that breaks off adds -1 to the keys already read, so it cannot pass for a shorter but
    // complete result.
    if (r < 0) out.push_back(-1);
    // The cursor is handed over by the caller and closed here, which also gives back its shared
    // lock; a later write by another thread depends on that.
    egi_cls_cur(c);
    return out;
  }
  // One handle shared by the test's threads. Transactions and error records belong to the thread
  // that uses it, so two threads working through this handle still act as separate writers.
  eciwks_t *w_ = nullptr;
};

/* ---- Argument checks ------------------------------------------------------ */

struct ArgCase {
  const char *what;
  // Calls that return a pointer or a count are wrapped in the rows to give an int, so that one
  // loop can judge them all.
  std::function<int(eciwks_t *)> call; /* -1 expected */
  int code;
  bool resets; /* the call clears the thread's record first */
};

// Every row runs on the same open workspace and is expected to fail, so the rows leave the indexes
// as SetUp made them. For each one the loop checks the result, the newest code and the code
// egi_get_err reports.
TEST_F(EgiTest, ArgumentChecksRecordTheirCodeAndKeepOrClearTheRecord) {
  // These are static so that the lambdas can use them without a capture; only rows that need a
  // local, such as null_cur or missing, capture by reference.
  static char buf[64];
  static int32_t i32;
  static int64_t i64;
  static int answer;
  static int32_t k7 = 7;
  // The four arrays hold zero, one, two and three keys before the closing null pointer. The key
  // count rows rest on that: operator 110 with one key and operator 101 with two are both refused
  // with EGI_E_KEYCOUNT.
  static const void *nokey[] = {nullptr};
  static const void *one[] = {&k7, nullptr};
  static const void *two[] = {&k7, &k7, nullptr};
  static const void *three[] = {&k7, &k7, &k7, nullptr};
  static egiidxdef_t bt = idx_def(EGI_IDX_BT, 8, ECIDT_INT32);
  static egideldef_t badmode = {3, 1, 1, 1, 1};
  // Turns a returned cursor into the -1 or 0 the table works with. A cursor that comes back
  // against expectation is closed at once, so its lock does not disturb the rows after it.
  auto null_cur = [](ecicur_t *c) { return c == nullptr ? -1 : (egi_cls_cur(c), 0); };
  auto null_wks = [](eciwks_t *w) { return w == nullptr ? -1 : (egi_cls_wks(w), 0); };
  // The parent directory does not exist, so the path can neither be read nor created. The same
  // string therefore serves the CSV import, the dump import and the dump export.
  const std::string missing = dir_.path() + "/missing/dump";
  // The two cursor functions do not take the same operators and keys: egi_pre_mtc refuses 108 with
  // three keys here, while the operator test below runs 108 with three keys through egi_pre_btc.
  const ArgCase cases[] = {
      {"cre_wks null", [](eciwks_t *) { return egi_cre_wks(nullptr); }, EGI_E_EMPTY, true},
      {"cre_wks empty", [](eciwks_t *) { return egi_cre_wks(""); }, EGI_E_EMPTY, true},
      {"del_wks empty", [](eciwks_t *) { return egi_del_wks(""); }, EGI_E_EMPTY, true},
      {"opn_wks empty", [&](eciwks_t *) { return null_wks(egi_opn_wks("")); }, EGI_E_EMPTY, true},
      {"opn_wks_int empty", [&](eciwks_t *) { return null_wks(egi_opn_wks_int(nullptr, nullptr)); },
       EGI_E_EMPTY, true},
      {"cls_wks null", [](eciwks_t *) { return egi_cls_wks(nullptr); }, EGI_E_NOWKS, false},
      {"chk_wks empty", [](eciwks_t *) { return egi_chk_wks(""); }, EGI_E_ARG, false},
      {"ref_mem null", [](eciwks_t *) { return egi_ref_mem(nullptr); }, EGI_E_ARG, false},
      {"syc_wal null", [](eciwks_t *) { return egi_syc_wal(nullptr); }, EGI_E_ARG, false},
      {"get_lbv null", [](eciwks_t *) { return egi_get_lbv(nullptr); }, EGI_E_ARG, true},
      {"get_wis size 0", [](eciwks_t *w) { return egi_get_wis(w, "NAME", buf, 0); }, EGI_E_NOWKS, true},
      {"get_wii null", [](eciwks_t *) { return egi_get_wii(nullptr, "NAME", &i32); }, EGI_E_NOWKS, true},
      {"get_wii_64b null", [](eciwks_t *) { return egi_get_wii_64b(nullptr, "NAME", &i64); },
       EGI_E_NOWKS, true},
      {"bgn_trn null", [](eciwks_t *) { return egi_bgn_trn(nullptr); }, EGI_E_NOWKS, true},
      {"cmt_trn null", [](eciwks_t *) { return egi_cmt_trn(nullptr); }, EGI_E_NOWKS, true},
      {"rlb_trn null", [](eciwks_t *) { return egi_rlb_trn(nullptr); }, EGI_E_NOWKS, true},
      {"set_lck kind 3", [](eciwks_t *w) { return egi_set_lck(w, 3, 0, nullptr); }, EGI_E_ARG, false},
      {"clr_lck null", [](eciwks_t *) { return egi_clr_lck(nullptr, 0); }, EGI_E_ARG, false},
      {"chk_lck type 13", [](eciwks_t *w) { return egi_chk_lck(w, 13, &answer); }, EGI_E_ARG, false},
      /* The creation resets only once its arguments passed. */
      {"cre_idx null name", [](eciwks_t *w) { return egi_cre_idx(w, nullptr, &bt); }, EGI_E_ARG, false},
      {"cre_idx null definition", [](eciwks_t *w) { return egi_cre_idx_ext(w, "x", nullptr, nullptr); },
       EGI_E_ARG, false},
      {"cre_idx bad record id size",
       [](eciwks_t *w) {
         // A record id size of 3 gets past the null checks, so the record has been cleared by the
         // time the definition is refused; that is why this row expects a reset and the two null
         // rows above do not.
         egiidxdef_t d = idx_def(EGI_IDX_KT, 3, ECIDT_VARCHAR, 8);
         return egi_cre_idx(w, "x", &d);
       },
       EGI_E_RIDSIZE, true},
      {"del_idx null", [](eciwks_t *w) { return egi_del_idx(w, nullptr); }, EGI_E_ARG, true},
      {"clr_idx null", [](eciwks_t *) { return egi_clr_idx(nullptr, "bt"); }, EGI_E_ARG, true},
      {"ren_idx null", [](eciwks_t *w) { return egi_ren_idx(w, "bt", nullptr); }, EGI_E_ARG, false},
      {"chg_opt mode 3", [](eciwks_t *w) { return egi_chg_opt(w, "bt", &badmode); }, EGI_E_ARG, true},
      {"chg_opt2 null", [](eciwks_t *w) { return egi_chg_opt2(w, "win", nullptr); }, EGI_E_ARG, true},
      {"imp_csv no file", [&](eciwks_t *w) { return egi_imp_csv(w, "bt", missing.c_str(), ""); },
       EGI_E_FILE, true},
      {"get_ixi null output", [](eciwks_t *w) { return egi_get_ixi(w, "bt", nullptr); }, EGI_E_ARG, true},
      {"set_sfn null", [](eciwks_t *) { return egi_set_sfn(nullptr, "bt", nullptr, nullptr); },
       EGI_E_ARG, true},
      {"set_sfn int key", [](eciwks_t *w) { return egi_set_sfn(w, "bt", nullptr, nullptr); },
       EGI_E_UNSUITABLE, true},
      {"dbg_idx null", [](eciwks_t *w) { return egi_dbg_idx(w, nullptr, nullptr); }, EGI_E_ARG, true},
      {"get_kdt int128", [](eciwks_t *) { int c, s; return egi_get_kdt("int128", &c, &s); },
       EGI_E_KDTNAME, false},
      {"ins_dat null data", [](eciwks_t *w) { return egi_ins_dat(w, "bt", one, nullptr, 8); }, EGI_E_ARG, true},
      {"ins_dat no first key", [](eciwks_t *w) { return egi_ins_dat(w, "bt", nokey, &k7, 4); },
       ECI_CUR_E_CONVERT, true},
      {"upd_mtd null keys", [](eciwks_t *w) { return egi_upd_mtd(w, "mv", nullptr, &k7, 4); }, EGI_E_ARG, true},
      {"upd_mtd no first key", [](eciwks_t *w) { return egi_upd_mtd(w, "mv", nokey, &k7, 4); },
       ECI_CUR_E_CONVERT, true},
      {"del_dat null name", [](eciwks_t *w) { return egi_del_dat(w, nullptr, one, nullptr); }, EGI_E_ARG, true},
      {"del_dat no first key", [](eciwks_t *w) { return egi_del_dat(w, "bt", nokey, nullptr); },
       ECI_CUR_E_CONVERT, true},
      {"del_dat missing key", [](eciwks_t *w) { return egi_del_dat(w, "bt", one, nullptr); },
       ECI_CUR_E_NOKEY, true},
      {"del_ids null", [](eciwks_t *w) { return egi_del_ids(w, "bt", nullptr, 1); }, EGI_E_ARG, true},
      {"get_mtd null name", [](eciwks_t *w) { return egi_get_mtd(w, nullptr, &k7, buf, 8); }, EGI_E_ARG, true},
      {"get_mtd on a B-tree", [](eciwks_t *w) { return egi_get_mtd(w, "bt", &k7, buf, 8); }, EGI_E_KIND, true},
      {"pre_btc operator 0", [&](eciwks_t *w) { return null_cur(egi_pre_btc(w, "bt", 0, one)); }, EGI_E_ARG, true},
      {"pre_btc 107 on int32", [&](eciwks_t *w) { return null_cur(egi_pre_btc(w, "bt", 107, one)); },
       EGI_E_OPERATOR, true},
      {"pre_btc 110 one key", [&](eciwks_t *w) { return null_cur(egi_pre_btc(w, "bt", 110, one)); },
       EGI_E_KEYCOUNT, true},
      {"pre_btc 111", [&](eciwks_t *w) { return null_cur(egi_pre_btc(w, "bt", 111, two)); },
       EGI_E_OPERATOR, true},
      {"pre_btc on a window", [&](eciwks_t *w) { return null_cur(egi_pre_btc(w, "win", 101, one)); },
       EGI_E_KIND, true},
      {"pre_mtc 108", [&](eciwks_t *w) { return null_cur(egi_pre_mtc(w, "bt", 108, three)); },
       EGI_E_OPERATOR, true},
      {"pre_mtc 100", [&](eciwks_t *w) { return null_cur(egi_pre_mtc(w, "bt", 100, one)); },
       EGI_E_OPERATOR, true},
      {"pre_mtc no keys", [&](eciwks_t *w) { return null_cur(egi_pre_mtc(w, "bt", 101, nullptr)); },
       EGI_E_KEYCOUNT, true},
      {"pre_mtc two keys for 101", [&](eciwks_t *w) { return null_cur(egi_pre_mtc(w, "bt", 101, two)); },
       EGI_E_KEYCOUNT, true},
      {"pre_mtc three keys for 110", [&](eciwks_t *w) { return null_cur(egi_pre_mtc(w, "bt", 110, three)); },
       EGI_E_KEYCOUNT, true},
      {"pre_mtc null name", [&](eciwks_t *w) { return null_cur(egi_pre_mtc(w, nullptr, 101, one)); },
       EGI_E_ARG, true},
      {"pre_all null", [&](eciwks_t *) { return null_cur(egi_pre_all(nullptr, "bt")); }, EGI_E_ARG, true},
      {"pre_lst null", [&](eciwks_t *) { return null_cur(egi_pre_lst(nullptr)); }, EGI_E_ARG, true},
      {"pre_and both null", [&](eciwks_t *) { return null_cur(egi_pre_and(nullptr, nullptr, 1)); },
       EGI_E_ARG, true},
      {"exe_cur null", [](eciwks_t *) { return egi_exe_cur(nullptr); }, EGI_E_ARG, true},
      {"int_cur null", [](eciwks_t *) { return egi_int_cur(nullptr); }, EGI_E_ARG, true},
      {"mov_cur null", [](eciwks_t *) { return egi_mov_cur(nullptr, 0); }, EGI_E_ARG, true},
      {"get_key null", [](eciwks_t *) { return egi_get_key(nullptr, buf, 4); }, EGI_E_ARG, true},
      {"get_dat null", [](eciwks_t *) { const void *p; int32_t n; return egi_get_dat(nullptr, &p, &n); },
       EGI_E_ARG, true},
      {"get_cnt null", [](eciwks_t *) { return (int)egi_get_cnt(nullptr); }, EGI_E_ARG, true},
      {"cre_arr null array", [](eciwks_t *w) { return egi_cre_arr(w, 8, nullptr, 4) ? 0 : -1; }, EGI_E_ARG, true},
      {"exp_dmp null path", [&](eciwks_t *) { return egi_exp_dmp(pstr().c_str(), nullptr, nullptr); },
       EGI_E_ARG, true},
      {"exp_dmp unopenable file", [&](eciwks_t *) { return egi_exp_dmp(pstr().c_str(), nullptr, missing.c_str()); },
       EGI_E_FILE, true},
      {"imp_dmp null string", [&](eciwks_t *) { return egi_imp_dmp(nullptr, missing.c_str()); }, EGI_E_ARG, true},
      {"imp_dmp missing file", [&](eciwks_t *) { return egi_imp_dmp(pstr().c_str(), missing.c_str()); },
       EGI_E_FILE, true},
  };
  for (const ArgCase &c : cases) {
    // Clearing and then planting gives each row exactly one known entry to start from, whatever
    // the row before it left.
    eci_error_clear_all();
    eci_error_set(nullptr, 0, kPlanted, 0, "planted", nullptr, 0);
    EXPECT_EQ(c.call(w_), -1) << c.what;
    // This is the newest entry, which has to be the call's own code whether or not the record was
    // cleared.
    EXPECT_EQ(eci_error_last_code(), c.code) << c.what << ": " << eci_error_last_msg();
    // When the call cleared the record, its own error is the only one and both readings agree.
    // When it did not, the planted entry is still the one reported: closing a null workspace gives
    // EGI_E_NOWKS as the last code but 99001 here.
    EXPECT_EQ(egi_get_err(), c.resets ? c.code : kPlanted) << c.what;
  }
  // The record belongs to the thread, and the next test runs on the same one, so the last row's
  // errors are removed.
  eci_error_clear_all();
}

TEST_F(EgiTest, WithClearSelfOnAnEarlierErrorOutlivesASuccessfulCall) {
  // With this setting on, the interface calls no longer clear the record when they start, so the
  // error of the null transaction is still reported after the insert that succeeded.
  eci_env_set("ECI_ERROR_CLEAR_SELF", "ON");
  ASSERT_EQ(egi_bgn_trn(nullptr), -1);
  EXPECT_EQ(ins("bt", 1, 1), 0) << eci_error_msg();
  EXPECT_EQ(egi_get_err(), EGI_E_NOWKS);
  // Switched off again, the next insert clears the record first, and a successful call leaves 0.
  // Leaving the setting on would carry old errors into checks that expect 0.
  eci_env_set("ECI_ERROR_CLEAR_SELF", "OFF");
  EXPECT_EQ(ins("bt", 2, 2), 0);
  EXPECT_EQ(egi_get_err(), 0);
}

/* ---- Index definitions ---------------------------------------------------- */

struct DefCase {
  const char *what;
  egiidxdef_t def;
  // Null is passed for the deletion rules unless this is set, so a row's empty del is never handed
  // to the call; with_win does the same for the window parameters.
  bool with_del;
  egideldef_t del;
  bool with_win;
  int code;          /* 0: accepted */
  // The expected fields of the creation record, in the order the rows list them. They are compared
  // only for accepted rows, so refused rows end at their code.
  uint16_t kind = 0, worda = 0, wordb = 0, subkind = 0, split = 0, ridsize = 0, keytype = 0, keysize = 0;
};

// Checks the translation alone, without a workspace. Index type and stored kind are numbered
// differently: types 0 and 1 both become kind 0 and are told apart by word a, which is 1 for the
// unique tree and 2 for record lists, while types 3, 4, 5, 6 and 7 become kinds 1, 3, 4, 5 and 6.
TEST(EgiCreIdxPar, DefinitionsBecomeCreationRecordsOrAreRefused) {
  // Mode 1 is accepted on a unique B-tree and refused on record lists; mode 2 in the next line is
  // used to show a refusal on a window, and mode 3 is refused outright.
  const egideldef_t size_del = {1, 10, 2, 2, 2};
  const egideldef_t count_del = {2, 1000, 100, 0, 0};
  const egideldef_t bad_del = {3, 1, 1, 0, 0};
  // Many rows sit on either side of a limit: inline size 256 passes and 300 does not, a user key
  // of 12 passes and 0 or 129 do not. Others show values being filled in or packed: a multi-value
  // split of 0 becomes 100 while 60 stays, sub-kind 2 becomes 0, and a log key of level 3 moves
  // its level into the high byte of the key type, 3 * 256 + 20 = 788, leaving key size 0.
  const DefCase cases[] = {
      {"unique B-tree", idx_def(0, 8, 3), false, {}, false, 0, 0, 1, 0, 0, 0, 8, 3, 0},
      {"unique B-tree with a split ratio stays unique", idx_def(0, 4, 3, 0, 0, 70), false, {}, false, 0,
       0, 1, 0, 0, 70, 4, 3, 0},
      {"B-tree with record lists", idx_def(1, 4, 9, 24), false, {}, false, 0, 0, 2, 32, 0, 0, 4, 9, 24},
      {"key tree", idx_def(2, 8, 9, 40), false, {}, false, 0, 2, 2, 32, 0, 0, 8, 9, 40},
      {"key tree, record id size 3", idx_def(2, 3, 9, 40), false, {}, false, EGI_E_RIDSIZE},
      {"full text defaults", idx_def(3, 4, 9, 40), false, {}, false, 0, 1, 2, 1, 0, 0, 4, 9, 40},
      {"Z-order", idx_def(4, 8, 3), false, {}, false, 0, 3, 2, 32, 0, 0, 8, 3, 0},
      {"type 8", idx_def(8, 8, 3), false, {}, false, EGI_E_TYPE},
      {"multi-value in rows", idx_def(5, 8, 3, 0, 1), false, {}, false, 0, 4, 1, 0, 1, 100, 8, 3, 0},
      {"multi-value unknown mode", idx_def(5, 8, 3, 0, 2, 60), false, {}, false, 0, 4, 1, 0, 0, 60, 8, 3, 0},
      {"multi-value inline 300", idx_def(5, 300, 3, 0, 4), false, {}, false, EGI_E_INLINE},
      {"multi-value inline 256", idx_def(5, 256, 3, 0, 4), false, {}, false, 0, 4, 1, 0, 4, 100, 256, 3, 0},
      {"multi-value mode 5 string key", idx_def(5, 8, 9, 10, 5), false, {}, false, EGI_E_INLINE0},
      {"multi-value mode 6", idx_def(5, 8, 3, 10, 6), false, {}, false, 0, 4, 1, 0, 6, 100, 0, 9, 0},
      {"multi-value log3 key", idx_def(5, 8, 20, 3, 1), false, {}, false, 0, 4, 1, 0, 1, 100, 8, 3 * 256 + 20, 0},
      {"log key on a B-tree", idx_def(0, 8, 20, 1), false, {}, false, EGI_E_LOGTYPE},
      {"log key level 6", idx_def(5, 8, 20, 6, 1), false, {}, false, EGI_E_LOGLEVEL},
      {"user key on a B-tree", idx_def(0, 8, 19, 12), false, {}, false, 0, 0, 1, 0, 0, 0, 8, 12 * 256 + 19, 0},
      {"user key on a key tree", idx_def(2, 8, 19, 12), false, {}, false, EGI_E_USERTYPE},
      {"user key size 0", idx_def(0, 8, 19, 0), false, {}, false, EGI_E_USERSIZE},
      {"user key size 129", idx_def(1, 8, 19, 129), false, {}, false, EGI_E_USERSIZE},
      {"key type 0", idx_def(0, 8, 0), false, {}, false, EGI_E_KEYTYPE},
      {"key type 22", idx_def(5, 8, 22, 0, 1), false, {}, false, EGI_E_KEYTYPE},
      {"window", idx_def(6, 16, 20, 0, 4, 100), false, {}, true, 0, 5, 1, 0, 4, 100, 16, 20, 0},
      {"window without parameters", idx_def(6, 16, 20, 0, 4, 100), false, {}, false, EGI_E_WPARAM},
      {"window sub-kind 1", idx_def(6, 16, 20, 0, 1, 100), false, {}, true, EGI_E_WSUBKIND},
      {"window split 90", idx_def(6, 16, 20, 0, 4, 90), false, {}, true, EGI_E_WSPLIT},
      {"window inline 0 under sub-kind 4", idx_def(6, 0, 20, 0, 4, 100), false, {}, true, EGI_E_INLINE},
      {"window inline under sub-kind 5", idx_def(6, 8, 20, 0, 5, 100), false, {}, true, EGI_E_INLINE0},
      {"window int32 key", idx_def(6, 16, 3, 0, 4, 100), false, {}, true, EGI_E_WKEY},
      {"window deleting by count", idx_def(6, 16, 20, 0, 4, 100), true, count_del, true, EGI_E_WDELCNT},
      {"full text 2", idx_def(7, 4, 0), false, {}, false, 0, 6, 1, 0, 6, 100, 0, 9, 12},
      {"store kind 2", [] { egiidxdef_t d = idx_def(1, 8, 3); d.rlkind = 2; return d; }(), false, {}, false,
       EGI_E_RLKIND},
      {"deletion by size", idx_def(0, 8, 3), true, size_del, false, 0, 0, 1, 0, 0, 0, 8, 3, 0},
      {"deletion mode 3", idx_def(0, 8, 3), true, bad_del, false, EGI_E_DELMODE},
      {"deletion on record lists", idx_def(1, 8, 3), true, size_del, false, EGI_E_DELTYPE},
  };
  for (const DefCase &c : cases) {
    eciwidxcre_t r;
    // Built afresh for each row, so it also serves as the reference copy when the window's stored
    // parameters are compared.
    egiwinpar_t win = window();
    int rc = egi_set_cre_idx_par(&c.def, c.with_del ? &c.del : nullptr, c.with_win ? &win : nullptr, &r);
    if (c.code != 0) {
      EXPECT_EQ(rc, -1) << c.what;
      EXPECT_EQ(last_code(), c.code) << c.what;
      // After a refusal the record is not looked at, because it was never initialised here and the
      // call made no promise about it.
      continue;
    }
    // Fatal rather than an expectation: the comparisons below would read an unset record if the
    // call had failed.
    ASSERT_EQ(rc, 0) << c.what << ": " << eci_error_msg();
    EXPECT_EQ(r.wr_kind, c.kind) << c.what;
    EXPECT_EQ(r.wr_worda, c.worda) << c.what;
    EXPECT_EQ(r.wr_wordb, c.wordb) << c.what;
    EXPECT_EQ(r.wr_subkind, c.subkind) << c.what;
    EXPECT_EQ(r.wr_split, c.split) << c.what;
    EXPECT_EQ(r.wr_ridsize, c.ridsize) << c.what;
    EXPECT_EQ(r.wr_keytype, c.keytype) << c.what;
    EXPECT_EQ(r.wr_keysize, c.keysize) << c.what;
    // Without deletion rules the record has to say mode 0; the threshold is compared only when
    // rules were given.
    EXPECT_EQ(r.wr_delmode, c.with_del ? c.del.mode : 0) << c.what;
    if (c.with_del) {
      EXPECT_EQ(r.wr_delthr, c.del.threshold) << c.what;
    }
    // A window's parameters have to arrive unchanged, so they are compared as raw bytes over the
    // size of the record's own field.
    if (c.kind == ECIIDX_KIND_MW) {
      EXPECT_EQ(0, memcmp(r.wr_kparm, &win, sizeof r.wr_kparm)) << c.what;
    }
  }
}

// A code of -1 in the table means the name has to be refused. A digit after "log" is split off as
// the level, so "log3" gives 20 and 3, while "log6" is refused just as level 6 is in the
// definitions test.
TEST(EgiKdt, NamesGiveCodesIgnoringCase) {
  const struct {
    const char *name;
    int code, subkind;
  } cases[] = {{"UI16", 5, 0},  {"int64", 16, 0},  {"i8", 1, 0},          {"log3", 20, 3},
               {"LOG", 20, 0},  {"VarChar", 9, 0}, {"timestamp", 13, 0},  {"ui64", 17, 0},
               {"int128", -1, 0}, {"log6", -1, 0}, {"", -1, 0}};
  for (const auto &c : cases) {
    // The table expects -7 in neither output, so an output the call forgot to write is noticed.
    int code = -7, sub = -7;
    int rc = egi_get_kdt(c.name, &code, &sub);
    if (c.code < 0) {
      EXPECT_EQ(rc, -1) << c.name;
      EXPECT_EQ(last_code(), EGI_E_KDTNAME) << c.name;
    } else {
      EXPECT_EQ(rc, 0) << c.name;
      EXPECT_EQ(code, c.code) << c.name;
      EXPECT_EQ(sub, c.subkind) << c.name;
    }
  }
}

/* ---- A workspace through the interface ------------------------------------ */

TEST_F(EgiTest, EveryOperatorFindsWhatWasInserted) {
  // Record ids are the key plus 100, which lets the later checks on ids be traced back to keys.
  for (int32_t k = 0; k < 10; k++) ASSERT_EQ(ins("bt", k, 100 + k), 0) << eci_error_msg();
  // The record id 1 is new, so it is the repeated key 3 that makes the insert fail.
  EXPECT_EQ(ins("bt", 3, 1), -1) << "unique key twice";
  int32_t a = 5, b = 7, c = 3, d = 1;
  const void *k5[] = {&a, nullptr};
  // The bounds are given high before low, 7 then 3, and the search still has to return 3 to 7 with
  // both ends included.
  const void *k73[] = {&b, &c, nullptr};
  // The three values 1, 5 and 3 are out of order on purpose; the OR search below must find one
  // record for each.
  const void *k153[] = {&d, &a, &c, nullptr};
  // With keys 0 to 9 and the operand 5, the expected lists show each operator's meaning: 101
  // equal, 103 below, 104 above, 105 up to and including, 106 from and including.
  const struct {
    int op;
    const void *const *keys;
    std::vector<int32_t> want;
  } cases[] = {
      {101, k5, {5}},
      {103, k5, {0, 1, 2, 3, 4}},
      {104, k5, {6, 7, 8, 9}},
      {105, k5, {0, 1, 2, 3, 4, 5}},
      {106, k5, {5, 6, 7, 8, 9}},
      {110, k73, {3, 4, 5, 6, 7}},
  };
  for (const auto &cs : cases) {
    // Each search is run through both cursor functions and must give the same list. Every cursor
    // is closed inside keys_of before the next one is prepared.
    EXPECT_EQ(keys_of(egi_pre_mtc(w_, "bt", cs.op, cs.keys)), cs.want) << cs.op;
    EXPECT_EQ(keys_of(egi_pre_btc(w_, "bt", cs.op, cs.keys)), cs.want) << cs.op;
  }
  /* The OR search takes any number of keys through the B-tree function;
   * it hands out record ids, not keys. */
  ecicur_t *in = egi_pre_btc(w_, "bt", 108, k153);
  ASSERT_NE(in, nullptr) << eci_error_msg();
  // The count is available before the cursor has been executed.
  EXPECT_EQ(egi_get_cnt(in), 3);
  ASSERT_EQ(egi_exe_cur(in), 0);
  std::vector<uint64_t> in_rids;
  while (egi_mov_cur(in, ECI_CUR_NEXT) == 1) {
    const void *ref = nullptr;
    int32_t len = 0;
    ASSERT_EQ(egi_get_dat(in, &ref, &len), 0);
    uint64_t rid;
    // Copied out with memcpy because the call gives an untyped pointer, whose alignment for a
    // 64-bit read is not known here.
    memcpy(&rid, ref, 8);
    in_rids.push_back(rid);
  }
  egi_cls_cur(in);
  // The OR search is not held to an order, so the ids are sorted before they are compared with 100
  // plus each key.
  std::sort(in_rids.begin(), in_rids.end());
  EXPECT_EQ(in_rids, (std::vector<uint64_t>{101, 103, 105}));

  /* Prefix match on a string key, and the record id a cursor stands on. */
  const char *words[] = {"pump", "pumpkin", "press", "valve"};
  // The loop index is the record id, so "pump" is 0 and "pumpkin" is 1. "press" shares only its
  // first letter with the prefix and is the near miss.
  for (uint64_t i = 0; i < 4; i++) {
    const void *keys[] = {words[i], nullptr};
    ASSERT_EQ(egi_ins_dat(w_, "names", keys, &i, 8), 0) << eci_error_msg();
  }
  const void *pre[] = {"pum", nullptr};
  ecicur_t *m = egi_pre_mtc(w_, "names", 107, pre);
  ASSERT_NE(m, nullptr) << eci_error_msg();
  ASSERT_EQ(egi_exe_cur(m), 0);
  std::vector<std::string> found;
  std::vector<uint64_t> rids;
  while (egi_mov_cur(m, ECI_CUR_NEXT) == 1) {
    // Zeroed and larger than the 16-byte key, so the text ends in a zero byte when it is turned
    // into a string.
    char key[32] = {0};
    ASSERT_EQ(egi_get_key(m, key, sizeof key), 0) << eci_error_msg();
    const void *ref = nullptr;
    int32_t len = 0;
    ASSERT_EQ(egi_get_dat(m, &ref, &len), 0);
    ASSERT_EQ(len, 8);
    uint64_t rid;
    memcpy(&rid, ref, 8);
    found.push_back(key);
    rids.push_back(rid);
  }
  egi_cls_cur(m);
  EXPECT_EQ(found, (std::vector<std::string>{"pump", "pumpkin"}));
  EXPECT_EQ(rids, (std::vector<uint64_t>{0, 1}));

  // Still ten records: the refused second key 3 added nothing.
  EXPECT_EQ(keys_of(egi_pre_all(w_, "bt")).size(), 10u);

  /* A memory window is searched through its stored part. */
  uint64_t logkey[2] = {1000, 0};
  const void *lk[] = {logkey, nullptr};
  ecicur_t *wc = egi_pre_mtc(w_, "win", 106, lk);
  ASSERT_NE(wc, nullptr) << eci_error_msg();
  ASSERT_EQ(egi_exe_cur(wc), 0) << eci_error_msg();
  // Nothing was written to the window, so the first move reports the end with 0 and not an error.
  EXPECT_EQ(egi_mov_cur(wc, ECI_CUR_NEXT), 0);
  egi_cls_cur(wc);

  /* Records go by their ids as well. */
  const uint64_t ids[] = {101, 103};
  // The ids 101 and 103 belong to keys 1 and 3, which is why exactly those two are missing from
  // the list below.
  ASSERT_EQ(egi_del_ids(w_, "bt", ids, 2), 0) << eci_error_msg();
  EXPECT_EQ(keys_of(egi_pre_all(w_, "bt")), (std::vector<int32_t>{0, 2, 4, 5, 6, 7, 8, 9}));
}

TEST_F(EgiTest, WritesInAutomaticAndExplicitTransactions) {
  // Outside an explicit transaction each insert commits by itself, so these five are in storage
  // before the one below begins.
  for (int32_t k = 0; k < 5; k++) ASSERT_EQ(ins("bt", k, k), 0);
  /* An explicit transaction sees its own writes; a rollback drops them. */
  ASSERT_EQ(egi_bgn_trn(w_), 0) << eci_error_msg();
  int ans = -1;
  // The reserved lock is already held after the begin, before anything has been written.
  ASSERT_EQ(egi_chk_lck(w_, EGI_CHK_RESERVED_OWN, &ans), 0);
  EXPECT_EQ(ans, 1);
  for (int32_t k = 5; k < 8; k++) ASSERT_EQ(ins("bt", k, k), 0) << eci_error_msg();
  int32_t two = 2;
  const void *k2[] = {&two, nullptr};
  ASSERT_EQ(egi_del_dat(w_, "bt", k2, nullptr), 0) << eci_error_msg();
  // Inside the transaction the scan shows 5, 6 and 7 added and 2 gone, though none of it is
  // committed.
  EXPECT_EQ(keys_of(egi_pre_all(w_, "bt")), (std::vector<int32_t>{0, 1, 3, 4, 5, 6, 7}));
  ASSERT_EQ(egi_rlb_trn(w_), 0) << eci_error_msg();
  EXPECT_EQ(keys_of(egi_pre_all(w_, "bt")), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  ASSERT_EQ(egi_chk_lck(w_, EGI_CHK_RESERVED_OWN, &ans), 0);
  // The rollback gave back the reserved lock along with the changes, so the next begin starts from
  // a free workspace.
  EXPECT_EQ(ans, 0);

  /* A commit keeps them; another thread then sees them. */
  ASSERT_EQ(egi_bgn_trn(w_), 0);
  for (int32_t k = 5; k < 8; k++) ASSERT_EQ(ins("bt", k, k), 0);
  ASSERT_EQ(egi_del_dat(w_, "bt", k2, nullptr), 0);
  ASSERT_EQ(egi_cmt_trn(w_), 0) << eci_error_msg();
  // The read runs on a second thread, which has no part in this thread's transaction and so sees
  // what was committed. The join comes before the vector is compared, so the two threads never use
  // it at once.
  std::vector<int32_t> seen;
  std::thread([&] { seen = keys_of(egi_pre_all(w_, "bt")); }).join();
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 3, 4, 5, 6, 7}));

  /* Deleting what is gone names nothing found. */
  EXPECT_EQ(egi_del_dat(w_, "bt", k2, nullptr), -1);
  // Deleting an absent key is a failure with its own code, not a success that removed nothing.
  EXPECT_EQ(egi_get_err(), ECI_CUR_E_NOKEY);
}

TEST_F(EgiTest, MultiValueValuesAreReadUpdatedAndDeleted) {
  const std::string v1 = "first value", v2 = "a longer second value";
  int32_t k = 42;
  const void *keys[] = {&k, nullptr};
  ASSERT_EQ(egi_ins_dat(w_, "mv", keys, v1.data(), (int32_t)v1.size()), 0) << eci_error_msg();
  char buf[64] = {0};
  // The return value is the length of the value in bytes, 11 for the first and 21 for the second.
  // That difference is what tells the two apart in the checks below.
  ASSERT_EQ(egi_get_mtd(w_, "mv", &k, buf, sizeof buf), (int)v1.size()) << eci_error_msg();
  EXPECT_EQ(std::string(buf, v1.size()), v1);
  ASSERT_EQ(egi_upd_mtd(w_, "mv", keys, v2.data(), (int32_t)v2.size()), 0) << eci_error_msg();
  /* Inside a transaction the value read is the transaction's own. */
  ASSERT_EQ(egi_bgn_trn(w_), 0);
  ASSERT_EQ(egi_upd_mtd(w_, "mv", keys, v1.data(), (int32_t)v1.size()), 0);
  // A length of 11 shows that the transaction's uncommitted value was read; the committed one has
  // 21 bytes.
  EXPECT_EQ(egi_get_mtd_ext(w_, "mv", &k, buf, sizeof buf, 0), (int)v1.size());
  ASSERT_EQ(egi_rlb_trn(w_), 0);
  // The buffer still holds the first value from the read inside the transaction, so it is cleared
  // before the read that has to show the rollback restored the second.
  memset(buf, 0, sizeof buf);
  ASSERT_EQ(egi_get_mtd(w_, "mv", &k, buf, sizeof buf), (int)v2.size());
  EXPECT_EQ(std::string(buf, v2.size()), v2);
  EXPECT_EQ(keys_of(egi_pre_mtc(w_, "mv", 101, keys)), (std::vector<int32_t>{42}));
  ASSERT_EQ(egi_del_dat(w_, "mv", keys, nullptr), 0) << eci_error_msg();
  // A key that is gone gives -1, which keeps it apart from a length.
  EXPECT_EQ(egi_get_mtd(w_, "mv", &k, buf, sizeof buf), -1);
}

TEST_F(EgiTest, ACursorHoldsTheSharedLockUntilItIsClosed) {
  ASSERT_EQ(ins("bt", 1, 1), 0);
  // Preparing the cursor is enough to take the shared lock; it is not executed here.
  ecicur_t *c = egi_pre_all(w_, "bt");
  ASSERT_NE(c, nullptr);
  /* Another thread's commit needs the exclusive lock: it waits out its
   * retries while the cursor is open, and goes through once it closed. */
  int rc = 0;
  std::thread([&] { rc = ins("bt", 2, 2); }).join();
  // The join has ended the other thread, so rc can be read without further locking.
  EXPECT_EQ(rc, -1);
  egi_cls_cur(c);
  // The same key goes in now, on a unique index, which also shows that the failed attempt left no
  // entry behind.
  std::thread([&] { rc = ins("bt", 2, 2); }).join();
  EXPECT_EQ(rc, 0) << eci_error_msg();
  /* Lock mode 0 takes nothing. */
  c = egi_pre_all_ext(w_, "bt", 0);
  ASSERT_NE(c, nullptr);
  std::thread([&] { rc = ins("bt", 3, 3); }).join();
  EXPECT_EQ(rc, 0);
  egi_cls_cur(c);
  /* A failed preparation gives the lock back. */
  EXPECT_EQ(egi_pre_btc(w_, "bt", 107, nullptr), nullptr);
  // Each step inserts a key not used before, so a failure could come only from a lock and not from
  // a duplicate.
  std::thread([&] { rc = ins("bt", 4, 4); }).join();
  EXPECT_EQ(rc, 0);
}

/* A failed commit makes the workspace drop its cached index handles, so
 * that the next use reopens them from committed storage; a cursor that was
 * open across it keeps its own handle alive and readable until it closes. */
TEST_F(EgiTest, ACursorOpenAcrossAFailedCommitKeepsItsIndex) {
  ASSERT_EQ(ins("bt", 1, 1), 0);
  ecicur_t *c = egi_pre_all(w_, "bt");
  ASSERT_NE(c, nullptr) << eci_error_msg();
  // Fetches the handle directly from the layer below the interface, so that its address can be
  // compared after the failed commit.
  eciidx_t *before = eci_widx_open(w_, "bt");
  ASSERT_NE(before, nullptr);
  int rc = 0;
  // The insert runs on another thread so that it has a transaction of its own; its commit cannot
  // get the exclusive lock while c is open.
  std::thread([&] { rc = ins("bt", 2, 2); }).join();
  ASSERT_EQ(rc, -1) << "the commit fails against the cursor's shared lock";
  /* The old handle is still allocated, so a new address means a reopen. */
  eciidx_t *after = eci_widx_open(w_, "bt");
  ASSERT_NE(after, nullptr) << eci_error_msg();
  EXPECT_NE(after, before);
  // Reads through the old handle and then closes the cursor. The close also gives back the shared
  // lock, which lets the repeated insert below succeed.
  EXPECT_EQ(keys_of(c), (std::vector<int32_t>{1}));
  std::thread([&] { rc = ins("bt", 2, 2); }).join();
  EXPECT_EQ(rc, 0) << eci_error_msg();
  EXPECT_EQ(keys_of(egi_pre_all(w_, "bt")), (std::vector<int32_t>{1, 2}));
}

TEST_F(EgiTest, CursorsInsideTheThreadsTransactionLeaveNoErrorBehind) {
  ASSERT_EQ(ins("bt", 1, 1), 0);
  ASSERT_EQ(egi_bgn_trn(w_), 0);
  ASSERT_EQ(ins("bt", 2, 2), 0);
  ecicur_t *c = egi_pre_all(w_, "bt");
  ASSERT_NE(c, nullptr) << eci_error_msg();
  // Key 2 is not committed yet, so the scan has to read the transaction's own state. The cursor is
  // closed by the helper.
  EXPECT_EQ(keys_of(c), (std::vector<int32_t>{1, 2}));
  // The thread already holds the reserved lock when the cursor takes its shared one; whatever the
  // library does to settle that must not show up as an error to the caller.
  EXPECT_EQ(egi_get_err(), 0) << eci_error_msg();
  eciidx_t *ls = egi_cre_lst(w_, 8, 2, 2, 0);
  ASSERT_NE(ls, nullptr);
  uint64_t id = 5;
  ASSERT_EQ(egi_add_lst(ls, &id), 0);
  ecicur_t *l = egi_pre_lst(ls);
  ASSERT_NE(l, nullptr) << eci_error_msg();
  // The cursor is closed before the list it reads from is released.
  egi_cls_cur(l);
  EXPECT_EQ(egi_get_err(), 0) << eci_error_msg();
  egi_rel_lst(ls);
  EXPECT_EQ(egi_cmt_trn(w_), 0) << eci_error_msg();
  // Starts at 1 so that the 0 below has to come from the call.
  int ans = 1;
  ASSERT_EQ(egi_chk_lck(w_, EGI_CHK_RESERVED_OWN, &ans), 0);
  EXPECT_EQ(ans, 0);
  EXPECT_EQ(keys_of(egi_pre_all(w_, "bt")), (std::vector<int32_t>{1, 2}));
}

/* A scan reads most items from its copy of the leaf it stands on; a
 * change made while its cursor is open, by its own transaction or by
 * another thread's commit, is in what the next steps read: a key put in
 * or taken out after the cursor's place on the same leaf, a value
 * replaced, leaves ahead split by many new keys, the leaf the cursor
 * stands on split by its own transaction (the items before the split
 * point move to a new page), keys put in before its place on its leaf.
 * Either direction: every key that was there and still is comes once
 * and in order, and a new key ahead of the place comes as on an
 * unsplit leaf; the same whether the transaction wrote to the index
 * before the cursor opened ("primed": the cursor reads the transaction's
 * copy of the handle) or only after. Keys of both integer widths the copy
 * is read at, and the multi-value index (its own step, over another
 * thread's commits too). */
TEST_F(EgiTest, AScanSeesChangesMadeUnderItsOpenCursor) {
  using Pairs = std::vector<std::pair<int64_t, uint64_t>>;
  struct Shape {
    const char *name;
    egiidxdef_t def;
    // Decides how a key is laid out and how many bytes are read back. A width of 16 holds the key
    // in its first eight bytes and zeros in the rest.
    int width;  // key bytes
    bool mt;
  };
  const Shape shapes[] = {
      {"bt32", idx_def(EGI_IDX_BT, 8, ECIDT_INT32), 4, false},
      {"bt64", idx_def(EGI_IDX_BT, 8, ECIDT_INT64), 8, false},
      {"mv32", idx_def(EGI_IDX_MT, 8, ECIDT_INT32, 0, 1), 4, true},
      // User type 1 (two unsigned 64-bit halves, the log's key): keys whose copy runs user code.
      {"bt user", idx_def(EGI_IDX_BT, 8, ECIDT_USER, 1), 16, false},
      {"mv user", idx_def(EGI_IDX_MT, 8, ECIDT_USER, 1, 1), 16, true},
  };
  struct Case {
    const char *name;
    bool other_thread;  // committed by another thread, else the cursor's own transaction
    // Keeps the row away from the multi-value shapes; the loop skips it there.
    bool bt_only;
    std::vector<int64_t> put;      // new keys, value key * 10 + 1
    std::vector<int64_t> remove;   // keys taken out
    std::vector<int64_t> replace;  // keys whose value becomes key * 10 + 1
    bool desc = false;             // a descending scan from the last key
    bool primed = false;           // the transaction wrote to the index before the cursor opened
    bool batch = false;            // another thread's changes in one transaction, else one each
  };
  const int64_t n = 2000;  // keys 10, 20, .. n * 10: several leaves
  const int kRead = 5;     // items read before the change: up to key 50, down to n * 10 - 40
  // Multiples of ten are left out because the loaded index already holds them, and a unique index
  // would refuse them. From 51 to 1199 that leaves 1149 - 114 = 1035 new keys.
  auto fill = [](int64_t from, int64_t to) {  // the keys in [from, to] that are not there yet
    std::vector<int64_t> v;
    for (int64_t k = from; k <= to; k++)
      if (k % 10 != 0) v.push_back(k);
    return v;
  };
  // Far past the first leaf: the leaves there split.
  const std::vector<int64_t> ahead = fill(8001, 11999);
  /* Enough new keys right after (or before) the place to split its leaf
   * several times over. */
  const std::vector<int64_t> split_up = fill(51, 1199);
  // The mirror image for a descending scan, whose place is 19960: the new keys run from 18801 to
  // 19959, just ahead of it in the direction of travel.
  const std::vector<int64_t> split_down = fill(n * 10 - 1199, n * 10 - 41);
  const int64_t last = n * 10;
  // To trace one row: with the place at 50, putting in 35, 55 and 57 and removing 40 and 60 means
  // the rest of the scan starts 55, 57, 70. Key 35 lies behind the place and must not appear.
  const std::vector<Case> cases = {
      {"own insert after the place", false, false, {65, 75}, {}, {}},
      {"own removal of the next keys", false, false, {}, {60, 70}, {}},
      {"own replaced value", false, false, {}, {}, {80}},
      {"own splits ahead", false, false, ahead, {}, {}},
      {"committed insert, removal and value", true, true, {65}, {70}, {90}},
      /* Another thread's commit under a lock-free cursor: the cursor's
       * handle is the one the commit brings up to date, not a copy freed
       * under it. */
      {"committed splits ahead", true, false, ahead, {}, {}, false, false, true},
      {"committed split of the place's leaf", true, false, split_up, {}, {}, false, false, true},
      {"own insert before the place", false, false, {15, 25, 45}, {}, {}, false, true},
      {"own split of the place's leaf", false, false, split_up, {}, {}, false, true},
      {"own split of the place's leaf, unprimed", false, false, split_up, {}, {}},
      {"own removals and inserts around the place", false, false, {35, 55, 57}, {40, 60}, {},
       false, true},
      {"own removal of the place's key, then a split", false, false, split_up, {50}, {}, false,
       true},
      {"descending: own insert after the place", false, false, {last - 45, last - 55}, {}, {}, true,
       true},
      {"descending: own insert before the place", false, false, {last - 5, last - 15}, {}, {}, true,
       true},
      {"descending: own split of the place's leaf", false, false, split_down, {}, {}, true, true},
      {"descending: own split of the place's leaf, unprimed", false, false, split_down, {}, {},
       true},
      {"descending: own removal of the place's key, then a split", false, false, split_down,
       {last - 40}, {}, true, true},
  };
  // Gives every run an index name of its own.
  int no = 0;
  for (const Shape &sh : shapes) {
    for (const Case &c : cases) {
      if (sh.mt && c.bt_only) continue;
      SCOPED_TRACE(std::string(sh.name) + ": " + c.name);
      const std::string name = "chg" + std::to_string(no++);
      ASSERT_EQ(egi_cre_idx(w_, name.c_str(), &sh.def), 0) << eci_error_msg();
      // Writes the key in the shape's own layout. It is narrowed to 32 bits before the copy
      // instead of copying half of the 64-bit value, which would depend on the byte order; the
      // largest key, 20000, fits.
      auto key = [&](int64_t k, void *buf) {
        const int32_t k32 = (int32_t)k;
        if (sh.width == 4)
          memcpy(buf, &k32, 4);
        else
          memcpy(buf, &k, 8);
        if (sh.width == 16) memset(static_cast<uint8_t *>(buf) + 8, 0, 8);
      };
      auto put = [&](int64_t k, uint64_t v) {
        uint8_t kb[16];
        key(k, kb);
        const void *keys[] = {kb, nullptr};
        return egi_ins_dat(w_, name.c_str(), keys, &v, 8);
      };
      auto del = [&](int64_t k) {
        uint8_t kb[16];
        key(k, kb);
        const void *keys[] = {kb, nullptr};
        return egi_del_dat(w_, name.c_str(), keys, nullptr);
      };
      ASSERT_EQ(egi_bgn_trn(w_), 0) << eci_error_msg();
      // The load runs in one transaction, so 2000 inserts cost one commit. Each value is ten times
      // its key and each changed value is that plus one, so key 80 goes from 800 to 801 and a
      // stale value is easy to spot.
      for (int64_t k = 1; k <= n; k++) ASSERT_EQ(put(k * 10, (uint64_t)k * 100), 0) << eci_error_msg();
      ASSERT_EQ(egi_cmt_trn(w_), 0) << eci_error_msg();
      // Insertions run first, then removals, then replacements. A replacement is a delete followed
      // by an insert, since the same key cannot be put in twice.
      auto change = [&] {
        for (int64_t k : c.put) ASSERT_EQ(put(k, (uint64_t)k * 10 + 1), 0) << k << eci_error_msg();
        for (int64_t k : c.remove) ASSERT_EQ(del(k), 0) << k << eci_error_msg();
        for (int64_t k : c.replace) {
          ASSERT_EQ(del(k), 0) << k << eci_error_msg();
          ASSERT_EQ(put(k, (uint64_t)k * 10 + 1), 0) << k << eci_error_msg();
        }
      };
      /* What the whole index holds after the change, past the place. */
      std::map<int64_t, uint64_t> want_all;
      for (int64_t k = 1; k <= n; k++) want_all[k * 10] = (uint64_t)k * 100;
      for (int64_t k : c.put) want_all[k] = (uint64_t)k * 10 + 1;
      for (int64_t k : c.remove) want_all.erase(k);
      for (int64_t k : c.replace) want_all[k] = (uint64_t)k * 10 + 1;
      // The last key read before the change: the fifth from the start is 50, the fifth from the
      // end is 20000 - 40 = 19960.
      const int64_t place = c.desc ? last - 40 : 50;
      Pairs want;
      // Only keys strictly past the place are expected. The place's own key must not come a second
      // time, and keys put in behind it must not come at all.
      for (const auto &[k, v] : want_all)
        if (c.desc ? k < place : k > place) want.push_back({k, v});
      if (c.desc) std::reverse(want.begin(), want.end());

      // The transaction begins before the cursor is prepared, so that the cursor belongs to it.
      if (!c.other_thread) {
        ASSERT_EQ(egi_bgn_trn(w_), 0) << eci_error_msg();
      }
      if (c.primed) {
        /* A key far from the place, taken out and put back as it was. */
        ASSERT_EQ(del(10000), 0) << eci_error_msg();
        // 100000 is the value key 10000 was loaded with, so the index is written to but the
        // expected result stays the same.
        ASSERT_EQ(put(10000, 100000), 0) << eci_error_msg();
      }
      /* Lock mode 0: the cursor takes no shared lock, which would keep the
       * other thread's commit out. */
      ecicur_t *cur = egi_pre_all_ext(w_, name.c_str(), c.other_thread ? 0 : ECI_CUR_LOCK_STORAGE);
      ASSERT_NE(cur, nullptr) << eci_error_msg();
      ASSERT_EQ(egi_exe_cur(cur), 0) << eci_error_msg();
      if (c.desc) {
        // A descending scan starts behind the last item. No item is under the cursor there, so any
        // non-negative result will do, and the first step back gives the last key.
        ASSERT_GE(egi_mov_cur(cur, ECI_CUR_AFTER_LAST), 0) << eci_error_msg();
      }
      // Takes one step, adds the key and value to the list and returns false when there is no
      // further item. A negative result ends the scan too, but is reported as a failure first.
      auto next = [&](Pairs &out) {
        const int r = egi_mov_cur(cur, c.desc ? ECI_CUR_PREV : ECI_CUR_NEXT);
        if (r != 1) {
          EXPECT_EQ(r, 0) << eci_error_msg();
          return false;
        }
        uint8_t kb[16] = {};
        const void *p = nullptr;
        int32_t len = 0;
        EXPECT_EQ(egi_get_key(cur, kb, sh.width), 0) << eci_error_msg();
        EXPECT_EQ(egi_get_dat(cur, &p, &len), 0) << eci_error_msg();
        EXPECT_EQ(len, 8);
        uint64_t v = 0;
        // If the read failed, the value stays 0 and the comparison fails, instead of a null
        // pointer being followed.
        if (p != nullptr && len == 8) memcpy(&v, p, 8);
        int64_t k;
        if (sh.width == 4) {
          int32_t k32;
          memcpy(&k32, kb, 4);
          k = k32;
        } else {
          memcpy(&k, kb, 8);
        }
        out.push_back({k, v});
        return true;
      };
      Pairs first;
      for (int i = 0; i < kRead; i++) ASSERT_TRUE(next(first));
      Pairs first_want;
      for (int i = 0; i < kRead; i++) {
        // Going down, the first item is n, key 20000; going up, it is 1, key 10.
        const int64_t k = c.desc ? n - i : i + 1;
        first_want.push_back({k * 10, (uint64_t)k * 100});
      }
      ASSERT_EQ(first, first_want);
      if (c.other_thread) {
        // The change runs on a thread of its own so that it does not join a transaction of the
        // cursor's thread.
        std::thread t([&] {
          // A single transaction for the rows with many keys; otherwise each insert or delete
          // commits by itself while the cursor stays open.
          if (c.batch) {
            ASSERT_EQ(egi_bgn_trn(w_), 0) << eci_error_msg();
          }
          change();
          if (c.batch) {
            ASSERT_EQ(egi_cmt_trn(w_), 0) << eci_error_msg();
          }
        });
        // Waiting here puts the whole change between two steps of the cursor, so the outcome does
        // not depend on timing.
        t.join();
      } else {
        // Assertions inside a lambda leave only the lambda, so a failed change has to be turned
        // into an end of the test here.
        ASSERT_NO_FATAL_FAILURE(change());
      }
      Pairs rest;
      while (next(rest)) {
      }
      // Comparing keys and values in order catches a lost key, a repeated key, a wrong order and
      // an outdated value at once.
      EXPECT_EQ(rest, want);
      egi_cls_cur(cur);
      if (!c.other_thread) {
        ASSERT_EQ(egi_cmt_trn(w_), 0) << eci_error_msg();
      }
      // The index is dropped after each run, so the workspace does not grow with the number of
      // shapes and cases.
      ASSERT_EQ(egi_del_idx(w_, name.c_str()), 0) << eci_error_msg();
    }
  }
}

/* A cursor that reads its own transaction's copy of the handle and is
 * still open when the transaction ends: after a commit it reads on into
 * what was committed; after a rollback it reads no freed memory (what it
 * finds then is not promised) and closes. Both index kinds with level
 * copies. */
TEST_F(EgiTest, ACursorOutlivesItsTransactionsEnd) {
  for (const char *name : {"bt", "mv"}) {
    // The commit run comes first and removes its keys at the end, because the rollback run expects
    // to find the index empty afterwards.
    for (const bool commit : {true, false}) {
      SCOPED_TRACE(std::string(name) + (commit ? ": commit" : ": rollback"));
      ASSERT_EQ(egi_bgn_trn(w_), 0) << eci_error_msg();
      // Writing before the cursor is opened is what makes it read the transaction's copy of the
      // handle.
      for (int32_t k = 1; k <= 3; k++) ASSERT_EQ(ins(name, k, (uint64_t)k), 0) << eci_error_msg();
      ecicur_t *c = egi_pre_all(w_, name);
      ASSERT_NE(c, nullptr) << eci_error_msg();
      ASSERT_EQ(egi_exe_cur(c), 0) << eci_error_msg();
      ASSERT_EQ(egi_mov_cur(c, ECI_CUR_NEXT), 1) << eci_error_msg();
      if (commit) {
        ASSERT_EQ(egi_cmt_trn(w_), 0) << eci_error_msg();
      } else {
        ASSERT_EQ(egi_rlb_trn(w_), 0) << eci_error_msg();
      }
      std::vector<int32_t> rest;
      int r;
      // After a rollback the loop only has to end; neither its last result nor the keys it found
      // are judged.
      while ((r = egi_mov_cur(c, ECI_CUR_NEXT)) == 1) {
        int32_t k = 0;
        ASSERT_EQ(egi_get_key(c, &k, sizeof k), 0) << eci_error_msg();
        rest.push_back(k);
      }
      if (commit) {
        EXPECT_EQ(r, 0) << eci_error_msg();
        // Key 1 was read before the commit, so the same cursor has 2 and 3 left.
        EXPECT_EQ(rest, (std::vector<int32_t>{2, 3}));
      }
      egi_cls_cur(c);
      /* The handle's next transaction and cursor work as ever. */
      const std::vector<int32_t> want =
          commit ? std::vector<int32_t>{1, 2, 3} : std::vector<int32_t>{};
      EXPECT_EQ(keys_of(egi_pre_all(w_, name)), want);
      // An empty transaction, to show that one can still be begun and committed after the cursor
      // outlived the last.
      ASSERT_EQ(egi_bgn_trn(w_), 0) << eci_error_msg();
      ASSERT_EQ(egi_cmt_trn(w_), 0) << eci_error_msg();
      if (commit) {
        ASSERT_EQ(egi_bgn_trn(w_), 0) << eci_error_msg();
        for (int32_t k = 1; k <= 3; k++) {
          const void *keys[] = {&k, nullptr};
          ASSERT_EQ(egi_del_dat(w_, name, keys, nullptr), 0) << eci_error_msg();
        }
        ASSERT_EQ(egi_cmt_trn(w_), 0) << eci_error_msg();
      }
    }
  }
}

/* A scan turned back in the middle of a leaf, and across leaves, reads
 * the keys back from where it stood, from the copy of each leaf as from
 * the page. */
TEST_F(EgiTest, AScanTurnedBackReadsTheKeysBack) {
  const egiidxdef_t d = idx_def(EGI_IDX_BT, 8, ECIDT_INT64);
  ASSERT_EQ(egi_cre_idx(w_, "back", &d), 0) << eci_error_msg();
  const int64_t n = 1500;  // several leaves
  ASSERT_EQ(egi_bgn_trn(w_), 0) << eci_error_msg();
  // Each value is seven times its key, so the walk can check that key and value come from the same
  // record.
  for (int64_t k = 1; k <= n; k++) {
    const void *keys[] = {&k, nullptr};
    const uint64_t v = (uint64_t)k * 7;
    ASSERT_EQ(egi_ins_dat(w_, "back", keys, &v, 8), 0) << eci_error_msg();
  }
  ASSERT_EQ(egi_cmt_trn(w_), 0) << eci_error_msg();
  ecicur_t *c = egi_pre_all(w_, "back");
  ASSERT_NE(c, nullptr) << eci_error_msg();
  ASSERT_EQ(egi_exe_cur(c), 0) << eci_error_msg();
  /* The keys read, each checked against its value. */
  auto walk = [&](int dir, int count) {
    std::vector<int64_t> got;
    for (int i = 0; i < count; i++) {
      const int r = egi_mov_cur(c, dir);
      if (r != 1) {
        EXPECT_EQ(r, 0) << eci_error_msg();
        break;
      }
      int64_t k = 0;
      const void *p = nullptr;
      int32_t len = 0;
      EXPECT_EQ(egi_get_key(c, &k, 8), 0);
      EXPECT_EQ(egi_get_dat(c, &p, &len), 0);
      uint64_t v = 0;
      if (p != nullptr && len == 8) memcpy(&v, p, 8);
      EXPECT_EQ(v, (uint64_t)k * 7) << k;
      got.push_back(k);
    }
    return got;
  };
  // Both ends are included and the direction follows from them: range(3, 1) gives 3, 2, 1.
  auto range = [](int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t k = from; from <= to ? k <= to : k >= to; k += from <= to ? 1 : -1) v.push_back(k);
    return v;
  };
  EXPECT_EQ(walk(ECI_CUR_NEXT, 700), range(1, 700));
  // The cursor stands on 700, so the first step back gives 699, and 650 steps end on 50. The next
  // walk forward therefore starts at 51.
  EXPECT_EQ(walk(ECI_CUR_PREV, 650), range(699, 50));
  EXPECT_EQ(walk(ECI_CUR_NEXT, 20), range(51, 70));
  // From 70 only 69 keys lie below, so 100 steps come to an early end before the first key.
  EXPECT_EQ(walk(ECI_CUR_PREV, 100), range(69, 1)) << "and stops before the first key";
  // Turned round from before the first key, the cursor starts again at 1; 2000 steps are more than
  // the 1500 keys, so the walk ends behind the last.
  EXPECT_EQ(walk(ECI_CUR_NEXT, 2000), range(1, n)) << "and after the last";
  egi_cls_cur(c);
}

TEST_F(EgiTest, IndexCatalogueThroughTheInterface) {
  int32_t n = 0;
  // With no buffer the call only reports the number of indexes, here the four from SetUp; that
  // number then sizes the buffer at 32 bytes a name.
  ASSERT_EQ(egi_get_ixl(w_, nullptr, &n), 0);
  EXPECT_EQ(n, 4);
  std::vector<char> names((size_t)n * 32);
  ASSERT_EQ(egi_get_ixl(w_, names.data(), &n), 0);
  egiidxdef_t d;
  egiwinpar_t wp;
  ASSERT_EQ(egi_get_ixi_ext2(w_, "win", &d, nullptr, &wp), 0) << eci_error_msg();
  EXPECT_EQ(d.type, EGI_IDX_MW);
  EXPECT_EQ(wp.win_size, 1u);
  egiwinpar_t bigger = window();
  bigger.win_size = 3;
  ASSERT_EQ(egi_chg_opt2(w_, "win", &bigger), 0) << eci_error_msg();
  // The definition is read again after the change, since only a fresh read shows that the new
  // window size was stored.
  ASSERT_EQ(egi_get_ixi_ext2(w_, "win", &d, nullptr, &wp), 0);
  EXPECT_EQ(wp.win_size, 3u);
  ASSERT_EQ(egi_get_ixi(w_, "names", &d), 0);
  EXPECT_EQ(d.type, EGI_IDX_BT);
  EXPECT_EQ(d.keysize, 16);
  // One record is put in before the renaming, so the scan under the new name can show that the
  // contents moved along.
  ASSERT_EQ(ins("bt", 1, 1), 0);
  ASSERT_EQ(egi_ren_idx(w_, "bt", "bt2"), 0) << eci_error_msg();
  EXPECT_EQ(keys_of(egi_pre_all(w_, "bt2")), (std::vector<int32_t>{1}));
  ASSERT_EQ(egi_clr_idx(w_, "bt2"), 0) << eci_error_msg();
  // Clearing empties the index but leaves it in the catalogue, so a cursor can still be prepared
  // on it; after the deletion below even its definition is gone.
  EXPECT_TRUE(keys_of(egi_pre_all(w_, "bt2")).empty());
  ASSERT_EQ(egi_del_idx(w_, "bt2"), 0) << eci_error_msg();
  EXPECT_EQ(egi_get_ixi(w_, "bt2", &d), -1);
  EXPECT_EQ(egi_get_err(), ECI_WIDX_E_NOTFOUND);
}

TEST_F(EgiTest, ListCursorsAndTheirCombination) {
  for (int32_t k = 0; k < 6; k++) ASSERT_EQ(ins("bt", k, 10 + k), 0);
  eciidx_t *ls = egi_cre_lst(w_, 8, 4, 4, 1);
  ASSERT_NE(ls, nullptr) << eci_error_msg();
  // The id 99 belongs to no record in "bt" and is taken out again before the list is used.
  for (uint64_t id : {11ull, 13ull, 99ull}) ASSERT_EQ(egi_add_lst(ls, &id), 0) << eci_error_msg();
  uint64_t gone = 99;
  ASSERT_EQ(egi_del_lst(ls, &gone), 0);
  int32_t lo = 1, hi = 4;
  const void *range[] = {&lo, &hi, nullptr};
  // The range 1 to 4 gives the ids 11 to 14 and the list holds 11 and 13, so 11 and 13 remain. The
  // combination takes over both cursors: only the combined one is closed below.
  ecicur_t *both = egi_pre_and(egi_pre_btc(w_, "bt", 110, range), egi_pre_lst(ls), ECI_CUR_AND_ID);
  ASSERT_NE(both, nullptr) << eci_error_msg();
  ASSERT_EQ(egi_exe_cur(both), 0) << eci_error_msg();
  std::vector<uint64_t> ids;
  while (egi_mov_cur(both, ECI_CUR_NEXT) == 1) {
    const void *ref;
    int32_t len;
    ASSERT_EQ(egi_get_dat(both, &ref, &len), 0);
    uint64_t id;
    memcpy(&id, ref, 8);
    ids.push_back(id);
  }
  egi_cls_cur(both);
  EXPECT_EQ(ids, (std::vector<uint64_t>{11, 13}));
  // The list itself is not part of what the cursor owns, so it is released separately, after the
  // cursor that reads it has been closed.
  egi_rel_lst(ls);
  /* Both cursors' locks are gone with the combination. */
  int rc = -1;
  std::thread([&] { rc = ins("bt", 9, 9); }).join();
  EXPECT_EQ(rc, 0);
}

namespace {
// Has the variable argument list that the sort function's type asks for, but uses only the two
// keys, compared as zero-terminated strings.
int by_bytes(void *, const void *a, const void *b, ...) { return strcmp((const char *)a, (const char *)b); }
}  // namespace

TEST_F(EgiTest, WorkspaceQueriesLocksAndSortFunctions) {
  EXPECT_EQ(egi_chk_wks(pstr().c_str()), 0);
  // The directory exists but holds no workspace of that name, so the check fails.
  EXPECT_EQ(egi_chk_wks(("PATH=" + dir_.path() + ";NAME=none;").c_str()), -1);
  int32_t bs = 0;
  ASSERT_EQ(egi_get_wii(w_, "BLOCK_SIZE", &bs), 0) << eci_error_msg();
  EXPECT_EQ(bs, 4096);
  char name[16] = {0};
  ASSERT_EQ(egi_get_wis(w_, "NAME", name, sizeof name), 0) << eci_error_msg();
  EXPECT_STREQ(name, "db");
  uint8_t lbv[12];
  EXPECT_EQ(egi_get_lbv(lbv), 0);

  /* The whole-database lock: ours, and refused to another thread. */
  ASSERT_EQ(egi_set_lck(w_, EGI_LCK_DATABASE, 0, nullptr), 0) << eci_error_msg();
  int ans = 0;
  ASSERT_EQ(egi_chk_lck(w_, EGI_CHK_DBLOCK_OWN, &ans), 0);
  EXPECT_EQ(ans, 1);
  int rc = 0, code = 0;
  // The error code is fetched inside the thread, because the record is kept per thread and the
  // main thread's would not show this failure.
  std::thread([&] {
    rc = egi_set_lck(w_, EGI_LCK_DATABASE, 0, nullptr);
    code = eci_error_last_code();
  }).join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(code, EGI_E_BUSY);
  /* A dump needs it too. */
  std::thread([&] {
    rc = egi_exp_dmp(pstr().c_str(), nullptr, (dir_.path() + "/busy.dump").c_str());
    code = egi_get_err();
  }).join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(code, EGI_E_BUSY);
  ASSERT_EQ(egi_clr_lck(w_, EGI_LCK_DATABASE), 0);
  ASSERT_EQ(egi_chk_lck(w_, EGI_CHK_DBLOCK_OWN, &ans), 0);
  EXPECT_EQ(ans, 0);

  /* A kind the library was built without refuses creation cleanly. */
  const eciidxdrv_t *saved = eci_g_idx_fn[ECIIDX_KIND_ZT];
  // The entry in the global driver table is taken out for one call. The checks up to its
  // restoration are expectations and not assertions, so a failure cannot leave the table without
  // this driver for later tests.
  eci_g_idx_fn[ECIIDX_KIND_ZT] = nullptr;
  egiidxdef_t zt = idx_def(EGI_IDX_ZT, 4, ECIDT_U32PAIR);
  EXPECT_EQ(egi_cre_idx(w_, "later", &zt), -1);
  EXPECT_EQ(egi_get_err(), ECI_IDX_E_NOTABLE) << eci_error_msg();
  eci_g_idx_fn[ECIIDX_KIND_ZT] = saved;

  /* Sort functions only on string keys. */
  EXPECT_EQ(egi_set_sfn(w_, "names", by_bytes, nullptr), 0) << eci_error_msg();
  // "mv" has int32 keys, so the same function that "names" accepts is refused here.
  EXPECT_EQ(egi_set_sfn(w_, "mv", by_bytes, nullptr), -1);
  EXPECT_EQ(egi_get_err(), EGI_E_UNSUITABLE);
}

/* ---- Dump files ----------------------------------------------------------- */

class EgiDumpTest : public EgiTest {
 protected:
  std::string dump() const { return dir_.path() + "/ws.dump"; }
  // Names a second workspace in the same directory. No test creates it beforehand; the import
  // does.
  std::string copy() const { return "PATH=" + dir_.path() + ";NAME=copy;BLOCK_SIZE=4096;TRAN_SYNC=off;"; }
  // The contents are chosen so that they can be checked after a round trip: key k in "mv" holds 10
  // + k copies of the letter k places after 'a', so key 13 has 23 times 'n'.
  void fill() {
    for (int32_t k = 0; k < 200; k++) ASSERT_EQ(ins("bt", k, 7 * k), 0) << eci_error_msg();
    for (int32_t k = 0; k < 20; k++) {
      const void *keys[] = {&k, nullptr};
      std::string v(10 + k, (char)('a' + k));
      ASSERT_EQ(egi_ins_dat(w_, "mv", keys, v.data(), (int32_t)v.size()), 0) << eci_error_msg();
    }
  }
  /* The database lock is free when another thread can take it. */
  bool dblock_free() {
    int rc = -1;
    std::thread([&] {
      rc = egi_set_lck(w_, EGI_LCK_DATABASE, 0, nullptr);
      // The lock is given back on the thread that took it, so the probe leaves the workspace as it
      // found it.
      if (rc == 0) egi_clr_lck(w_, EGI_LCK_DATABASE);
    }).join();
    return rc == 0;
  }
};

TEST_F(EgiDumpTest, ExportAndImportRoundTrip) {
  ASSERT_NO_FATAL_FAILURE(fill());
  ASSERT_EQ(egi_exp_dmp(pstr().c_str(), nullptr, dump().c_str()), 0) << eci_error_msg();
  // Checked from another thread, because the export has to give back the database lock when it
  // succeeds as well as when it fails.
  EXPECT_TRUE(dblock_free());
  ASSERT_EQ(egi_imp_dmp(copy().c_str(), dump().c_str()), 0) << eci_error_msg();
  eciwks_t *c = egi_opn_wks(copy().c_str());
  ASSERT_NE(c, nullptr) << eci_error_msg();
  std::vector<int32_t> keys = keys_of(egi_pre_all(c, "bt"));
  ASSERT_EQ(keys.size(), 200u);
  EXPECT_EQ(keys.back(), 199);
  int32_t k = 13;
  char buf[64];
  ASSERT_EQ(egi_get_mtd(c, "mv", &k, buf, sizeof buf), 23) << eci_error_msg();
  EXPECT_EQ(buf[0], 'a' + 13);
  int32_t n = 0;
  ASSERT_EQ(egi_get_ixl(c, nullptr, &n), 0);
  EXPECT_EQ(n, 4);
  ASSERT_EQ(egi_cls_wks(c), 0);

  /* A list of names dumps only those; an empty list none. */
  const char *only[] = {"mv", nullptr};
  // A null list, as in the export above, means every index; a list that holds only the closing
  // null means none.
  ASSERT_EQ(egi_exp_dmp(pstr().c_str(), only, dump().c_str()), 0) << eci_error_msg();
  std::vector<uint8_t> b = DumpFile::bytes(dump());
  // Makes sure the four bytes at offset 24 are there before they are read; with one index listed
  // they have to give 1.
  ASSERT_GE(b.size(), 92u);
  EXPECT_EQ(le32(b, 24), 1u);
  const char *none[] = {nullptr};
  ASSERT_EQ(egi_exp_dmp(pstr().c_str(), none, dump().c_str()), 0);
  // 92 bytes is a dump without any index. The longer dump before it went to the same path, so
  // leftover bytes would show in the size.
  EXPECT_EQ(DumpFile::bytes(dump()).size(), 92u) << "the file is emptied first";
}

TEST_F(EgiDumpTest, FailuresGiveBackTheLockTheFileAndTheWorkspace) {
  ASSERT_NO_FATAL_FAILURE(fill());
  // Taken while the fixture's workspace is open, so the later counts have to match this number and
  // not zero.
  const int fds = open_fds();
  /* An index that is not there fails after the lock was taken. */
  const char *bad[] = {"bt", "nosuch", nullptr};
  // The first name exists, so the export has already accepted one index when it meets the missing
  // one.
  EXPECT_EQ(egi_exp_dmp(pstr().c_str(), bad, dump().c_str()), -1);
  EXPECT_EQ(egi_get_err(), ECI_WIDX_E_NOTFOUND);
  EXPECT_TRUE(dblock_free());
  EXPECT_EQ(open_fds(), fds);

  /* The disk refuses the dump's writes. */
  static std::atomic<bool> fail{false};
  {
    // Swaps the write function while the object lives. The replacement captures nothing and reads
    // a static flag, and it passes the call on to the real file driver while the flag is down.
    BrokenDriver broken([](eciiodrv_t &d) {
      d.write = [](int64_t fd, const void *p, int64_t len, int64_t off) -> int64_t {
        return fail ? -1 : eci_g_iodrv_fio.write(fd, p, len, off);
      };
    });
    // Raised only around the export, so writes made while the driver is being swapped in or out
    // still go through.
    fail = true;
    EXPECT_EQ(egi_exp_dmp(pstr().c_str(), nullptr, dump().c_str()), -1);
    fail = false;
  }
  EXPECT_TRUE(dblock_free());
  EXPECT_EQ(open_fds(), fds);

  /* A damaged dump fails the import part way; nothing stays open. */
  ASSERT_EQ(egi_exp_dmp(pstr().c_str(), nullptr, dump().c_str()), 0);
  // The complete dump is imported first, which shows the file was good before it is cut and leaves
  // the copy's files for the deletion below.
  ASSERT_EQ(egi_imp_dmp(copy().c_str(), dump().c_str()), 0) << eci_error_msg();
  std::vector<uint8_t> b = DumpFile::bytes(dump());
  // Cutting off the last 50 bytes keeps the beginning readable, so the import gets under way
  // before it runs out of data.
  b.resize(b.size() - 50);
  DumpFile::write(dump(), b);
  EXPECT_EQ(egi_imp_dmp(copy().c_str(), dump().c_str()), -1);
  EXPECT_EQ(open_fds(), fds);

  /* Each failed call closed its open of the workspace: with ours closed
   * too, nothing holds the files. */
  ASSERT_EQ(egi_cls_wks(w_), 0);
  // Keeps TearDown from closing the same handle a second time.
  w_ = nullptr;
  EXPECT_EQ(egi_del_wks(pstr().c_str()), 0) << eci_error_msg();
  EXPECT_EQ(egi_del_wks(copy().c_str()), 0) << eci_error_msg();
}

/* ---- Memory statistics ---------------------------------------------------- */

TEST(EgiMst, StatisticsWithAndWithoutTheMemoryLimit) {
  // Null is accepted and does nothing that this test could notice; the call has to come back.
  egi_get_mst(nullptr);
  ecimemstat_t st;
  // Filled with a non-zero pattern, so the zeros expected below have to be written by the call.
  memset(&st, 0x5a, sizeof st);
  ASSERT_EQ(egi_ini_api(nullptr), 0);
  egi_get_mst(&st);
  EXPECT_EQ(st.mode, 0);
  EXPECT_EQ(st.alloc_cnt, 0);
  EXPECT_EQ(st.arena_size, 0);
  ASSERT_EQ(egi_end_api(), 0);

  ASSERT_EQ(egi_ini_api("ECI_MEM_LIMIT_SIZE=4;"), 0) << eci_error_msg();
  egi_get_mst(&st);
  EXPECT_EQ(st.mode, 1);
  // The setting counts in megabytes: 4 gives an arena of 4194304 bytes.
  EXPECT_EQ(st.arena_size, 4 * 1024 * 1024);
  // Starting the library may already have allocated from the arena, so the test compares with this
  // count and not with zero.
  const int32_t before = st.alloc_cnt;
  // Allocated through the library's own memory table and not with malloc, since only that goes
  // through the counted arena.
  void *p = eci_g_memdrv.mem_malloc(1000);
  ASSERT_NE(p, nullptr);
  egi_get_mst(&st);
  EXPECT_EQ(st.alloc_cnt, before + 1);
  EXPECT_GE(st.max_size, 1000);
  EXPECT_GT(st.use_size, 0);
  // Given back before the library is shut down, while the arena it came from still exists.
  eci_g_memdrv.mem_free(p);
  ASSERT_EQ(egi_end_api(), 0);
}

}  // namespace
