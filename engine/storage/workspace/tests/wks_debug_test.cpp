// Workspace debug sections and the transaction cache's usage rate: every
// section's framing and title, the data file's real size in section 7
// (block 0 and a WAL that holds the data make it differ from bcnt blocks),
// buffers too small or missing, and usage kind 1 counting the page changes
// of the running transaction, kept through write-backs and cleared when
// the transaction ends.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "eci_cache.h"
#include "eci_page.h"
#include "wks_test_util.h"

namespace {

using WksDebugTest = WksTest;

int32_t self() { return eci_tm_thread_self(); }

std::vector<std::string> lines_of(const char *text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

/* Section which of w as lines; fails the test when the call does. */
std::vector<std::string> section(eciwks_t *w, int which) {
  static char buf[256 * 1024];
  buf[0] = 'x';
  EXPECT_EQ(eci_wks_debug(w, which, buf, (int)sizeof buf), 0) << eci_error_msg();
  return lines_of(buf);
}

/* The value of the first line "key:[value]" of a section; -1 when absent. */
long long value_of(const std::vector<std::string> &lines, const std::string &key) {
  for (const std::string &l : lines) {
    long long v;
    if (l.rfind(key + ":[", 0) == 0 && sscanf(l.c_str() + key.size() + 2, "%lld]", &v) == 1) return v;
  }
  return -1;
}

long long file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

ecibcnt_t dat_counters(eciwks_t *w) {
  ecibcnt_t c{};
  EXPECT_EQ(eci_stm_get_block_counter(w->wk_stm, ECI_BM_AREA_DAT, &c), 0) << eci_error_msg();
  return c;
}

TEST_F(WksDebugTest, EverySectionIsFramedByEmptyLinesUnderItsTitle) {
  eciwks_t *w = fresh();
  ASSERT_NE(w, nullptr);
  const struct {
    int section;
    const char *title;   /* the line after the leading empty one; null: none */
    const char *also;    /* another line the section holds, or null */
  } cases[] = {
      {0, "*** Parameter ***", nullptr},
      {1, "*** Block ***", nullptr},
      {2, "*** Cache [DAT] ***", "*** Cache [TRN] ***"},
      {3, "*** Transaction ***", nullptr},
      {4, "*** Lock ***", nullptr},
      {5, "*** Block Counter ***", nullptr},
      {6, "*** IO Counter ***", nullptr},
      {7, "*** DAT Block Counter ***", "*** TRN Block Counter ***"},
      {8, nullptr, nullptr},
      {-1, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.section);
    std::vector<std::string> l = section(w, c.section);
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l.front(), "");
    EXPECT_EQ(l.back(), "");
    if (c.title == nullptr) {
      EXPECT_EQ(l.size(), 2u) << "an unknown section printed something";
      continue;
    }
    EXPECT_EQ(l[1], c.title);
    if (c.also != nullptr) {
      EXPECT_NE(std::find(l.begin(), l.end(), c.also), l.end()) << c.also;
    }
  }
  EXPECT_EQ(eci_wks_close(w), 0);
}

TEST_F(WksDebugTest, CounterSectionsShowTheDataAreasCountersAndIoCounts) {
  eciwks_t *w = fresh();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(make_index(w, "ix"), 0) << eci_error_msg();
  ASSERT_EQ(eci_wtrn_begin(w, self(), 1), 0) << eci_error_msg();
  for (int32_t k = 0; k < 300; k++) ASSERT_EQ(put(w, "ix", k, (uint64_t)k), 0) << eci_error_msg();
  ASSERT_EQ(eci_wtrn_commit(w, self(), 1), 0) << eci_error_msg();
  ecibcnt_t c = dat_counters(w);
  for (int s : {5, 7}) {
    SCOPED_TRACE(s);
    std::vector<std::string> l = section(w, s);
    EXPECT_EQ(value_of(l, "bcnt"), (long long)c.bcnt);
    EXPECT_EQ(value_of(l, "fcnt"), (long long)c.fcnt);
  }
  // One line per open file; the data file has been both written and read.
  std::vector<std::string> io = section(w, 6);
  int n = 0;
  long long wsum = 0;
  for (const std::string &l : io) {
    int wr, rd;
    if (sscanf(l.c_str(), "write:[%d] read:[%d]", &wr, &rd) == 2) {
      n++;
      wsum += wr;
    }
  }
  EXPECT_GE(n, 1);
  EXPECT_GT(wsum, 0);
  EXPECT_EQ(eci_wks_close(w), 0);
}

/* Section 7's size is what the data file holds, which bcnt blocks are not:
 * block 0 comes before block 1, and with a WAL the new blocks stay in the
 * WAL until a check-point. */
TEST_F(WksDebugTest, Section7SizeIsTheDataFilesSizeAsItGrows) {
  const struct {
    const char *what;
    std::string extra;
    bool wal;
  } cases[] = {
      {"transaction file", "", false},
      {"transaction file, 8 KiB blocks", "BLOCK_SIZE=8192;", false},
      {"WAL", "WAL=on;", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    eciwks_t *w = fresh(c.extra);
    ASSERT_NE(w, nullptr);
    const std::string path = w->wk_path;
    const long long blk = eci_bm_blksz(w->wk_stm->stm_bm);
    long long before = value_of(section(w, 7), "size");
    EXPECT_EQ(before, file_size(path));
    ASSERT_EQ(make_index(w, "ix"), 0) << eci_error_msg();
    ASSERT_EQ(eci_wtrn_begin(w, self(), 1), 0) << eci_error_msg();
    for (int32_t k = 0; k < 3000; k++) ASSERT_EQ(put(w, "ix", k, (uint64_t)k), 0) << eci_error_msg();
    ASSERT_EQ(eci_wtrn_commit(w, self(), 1), 0) << eci_error_msg();
    std::vector<std::string> l = section(w, 7);
    long long after = value_of(l, "size");
    long long bcnt = value_of(l, "bcnt");
    EXPECT_EQ(after, file_size(path));
    ASSERT_GT(bcnt, 4);
    if (c.wal) {
      EXPECT_LT(after, bcnt * blk) << "the new blocks reached the data file before a check-point";
    } else {
      EXPECT_GT(after, before) << "the data file did not grow";
      EXPECT_EQ(after, (bcnt + 1) * blk) << "header and blocks 1 to bcnt";
    }
    EXPECT_EQ(eci_wks_close(w), 0);
    EXPECT_EQ(eci_wks_delete(pstr(c.extra).c_str()), 0) << eci_error_msg();
  }
}

TEST_F(WksDebugTest, Section7SizeOfAMemoryWorkspaceIsItsMemoryFilesSize) {
  const char *p = "TYPE=MEMORY;NAME=memdbg;";
  ASSERT_EQ(eci_wks_create(p), 0) << eci_error_msg();
  eciwks_t *w = eci_wks_open(p);
  ASSERT_NE(w, nullptr) << eci_error_msg();
  ASSERT_EQ(make_index(w, "ix"), 0) << eci_error_msg();
  for (int32_t k = 0; k < 3000; k++) ASSERT_EQ(put(w, "ix", k, (uint64_t)k), 0) << eci_error_msg();
  // Every committed block up to bcnt has been written, after the header.
  ecibcnt_t c = dat_counters(w);
  long long blk = eci_bm_blksz(w->wk_stm->stm_bm);
  EXPECT_EQ(value_of(section(w, 7), "size"), ((long long)c.bcnt + 1) * blk);
  EXPECT_EQ(eci_wks_close(w), 0);
  EXPECT_EQ(eci_wks_delete(p), 0) << eci_error_msg();
}

TEST_F(WksDebugTest, MissingWorkspaceOrBufferIsRefusedAndShortBuffersAreNotOverrun) {
  eciwks_t *w = fresh();
  ASSERT_NE(w, nullptr);
  char buf[64];
  const struct {
    const char *what;
    eciwks_t *wks;
    char *buf;
    int size;
  } refused[] = {
      {"no workspace", nullptr, buf, (int)sizeof buf},
      {"no buffer", w, nullptr, 100},
      {"no room", w, buf, 0},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.what);
    eci_error_clear_all();
    EXPECT_EQ(eci_wks_debug(c.wks, 0, c.buf, c.size), -1);
    EXPECT_EQ(last_code(), ECI_WKS_E_ARG);
  }
  eci_error_clear_all();
  EXPECT_EQ(eci_wks_debug_print(nullptr, 0), -1);
  EXPECT_EQ(last_code(), ECI_WKS_E_ARG);

  // A buffer shorter than the section: what fits, NUL-ended, nothing past it.
  for (int section_no = 0; section_no <= 7; section_no++) {
    for (int room : {1, 2, 17, 40}) {
      SCOPED_TRACE(std::to_string(section_no) + "/" + std::to_string(room));
      memset(buf, 'Z', sizeof buf);
      EXPECT_EQ(eci_wks_debug(w, section_no, buf, room), 0) << eci_error_msg();
      EXPECT_LT(strnlen(buf, (size_t)room), (size_t)room) << "not NUL-ended within its room";
      for (size_t i = (size_t)room; i < sizeof buf; i++) ASSERT_EQ(buf[i], 'Z') << "written past the room";
    }
  }
  EXPECT_EQ(eci_wks_close(w), 0);
}

/* ---- Usage of the transaction cache ------------------------------------ */

constexpr int kTrnCache = 8;

enum Op { kGet, kWrite, kNew, kNewWrite, kNewFree };

struct UrateCase {
  const char *what;
  std::vector<std::pair<Op, uint32_t>> ops; /* block for kGet and kWrite */
  int changes;                              /* writes, creations and frees */
  int pages;                                /* buffers holding a page */
};

/* One operation of a case through the page layer, in the calling thread's
 * transaction. */
bool run_op(ecistm_t *stm, Op op, uint32_t bno) {
  void *p = nullptr;
  switch (op) {
  case kGet: return eci_page_get(stm, bno, 0, &p) == bno && eci_page_release(stm, p) == 0;
  case kWrite: return eci_page_get(stm, bno, 0, &p) == bno && eci_page_write_release(stm, p) == 0;
  case kNew: return eci_page_new(stm, 0, &p) != 0 && eci_page_release(stm, p) == 0;
  case kNewWrite: return eci_page_new(stm, 0, &p) != 0 && eci_page_write_release(stm, p) == 0;
  case kNewFree: {
    uint32_t b = eci_page_new(stm, 0, &p);
    return b != 0 && eci_page_release(stm, p) == 0 && eci_page_get(stm, b, 0, &p) == b &&
           eci_page_delete(stm, p) == 0;
  }
  }
  return false;
}

TEST_F(WksDebugTest, UsageKind1CountsTheTransactionsPageChangesUntilItEnds) {
  const UrateCase cases[] = {
      {"reads only", {{kGet, 2}, {kGet, 3}}, 0, 2},
      {"existing pages written", {{kWrite, 2}, {kWrite, 3}, {kWrite, 4}}, 3, 3},
      {"one page written twice", {{kWrite, 2}, {kWrite, 2}}, 2, 1},
      {"a page created", {{kNew, 0}}, 1, 1},
      {"a page created and written", {{kNewWrite, 0}}, 2, 1},
      {"a page created and freed", {{kNewFree, 0}}, 2, 1},
      {"more writes than the cache holds pages",
       {{kWrite, 2}, {kWrite, 2}, {kWrite, 2}, {kWrite, 2}, {kWrite, 2},
        {kWrite, 3}, {kWrite, 3}, {kWrite, 3}, {kWrite, 3}, {kWrite, 3}},
       10, 2},
  };
  eciwks_t *w = fresh("CACHE_SIZE_TRN=" + std::to_string(kTrnCache) + ";");
  ASSERT_NE(w, nullptr);
  ecistm_t *stm = w->wk_stm;
  ASSERT_NE(stm->stm_tcm, nullptr);
  for (bool commit : {false, true}) {
    for (const UrateCase &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (commit ? ", committed" : ", rolled back"));
      ASSERT_EQ(eci_wtrn_begin(w, self(), 1), 0) << eci_error_msg();
      EXPECT_EQ(eci_wks_get_tc_urate(w, 1), 0) << "a new transaction starts with changes";
      for (const auto &op : c.ops) ASSERT_TRUE(run_op(stm, op.first, op.second)) << eci_error_msg();
      const int changed = c.changes * 100 / kTrnCache;
      const int in_use = c.pages * 100 / kTrnCache;
      EXPECT_EQ(eci_wks_get_tc_urate(w, 1), changed);
      EXPECT_EQ(eci_wks_get_tc_urate(w, 0), in_use);
      EXPECT_EQ(eci_wks_get_tc_urate(w, 2), in_use) << "kinds other than 1 are pages in use";
      // Writing the changed pages back to the journal does not undo them.
      eci_mutex_lock(stm->stm_mutex);
      int wrc = eci_cm_write_cache(stm->stm_tcm, eci_tm_cache_trn(stm->stm_tm));
      eci_mutex_unlock(stm->stm_mutex);
      ASSERT_EQ(wrc, 0) << eci_error_msg();
      EXPECT_EQ(stm->stm_tcm->cm_dirty, 0);
      EXPECT_EQ(eci_wks_get_tc_urate(w, 1), changed) << "a write-back lowered the count";
      // The end of the transaction empties the cache, and with it the count.
      if (commit)
        ASSERT_EQ(eci_wtrn_commit(w, self(), 1), 0) << eci_error_msg();
      else
        ASSERT_EQ(eci_wtrn_rollback(w, self(), 1), 0) << eci_error_msg();
      EXPECT_EQ(eci_wks_get_tc_urate(w, 1), 0);
      EXPECT_EQ(eci_wks_get_tc_urate(w, 0), 0);
    }
  }
  EXPECT_EQ(eci_wks_close(w), 0);
}

TEST_F(WksDebugTest, UsageWithoutAWorkspaceIsZero) {
  for (int kind : {0, 1, 2}) EXPECT_EQ(eci_wks_get_tc_urate(nullptr, kind), 0);
}

}  // namespace
