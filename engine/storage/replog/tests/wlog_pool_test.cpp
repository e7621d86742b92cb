// The change log's entry pool: entries carved again after a clear or a sync
// hold what was written last, a merge keeps the newest entry per record
// whether the entries involved came from the pool or were allocated alone,
// a rollback beside committed entries frees only its own, and the chunks
// kept after the log empties are bounded by the entry limit.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "wlog_int.h"
#include "wlog_test_util.h"

namespace {

using namespace wlogtest;

using WlogPoolTest = WlogTest;

/* Key -> command and value of every committed entry, each image checked
 * (lengths, name, hash) as a peer would check it. */
std::map<std::string, std::string> contents(const eciwlog_t *log) {
  std::map<std::string, std::string> out;
  int n = 0;
  for (const eciwlogent_t *e = log->wl_all; e != nullptr; e = e->le_anext, ++n) {
    EXPECT_EQ(eci_wlog_image_check(e->le_img, e->le_len), 0) << errs();
    EXPECT_EQ(e->le_hash, eci_wlog_image_hash(e->le_img));
    wlogimg_t h = wlog_img_hdr(e->le_img);
    const char *key = (const char *)e->le_img + ECI_WLOG_IMG_HDR + h.namelen;
    std::string v((const char *)key + h.keylen, h.datalen);
    EXPECT_TRUE(out.emplace(key, std::string(1, (char)h.cmd) + v).second) << "two entries of " << key;
  }
  EXPECT_EQ(n, log->wl_hash_cnt);
  return out;
}

std::string key_of(int i) { return "key-" + std::to_string(i); }
std::string value_of(int i, int round, size_t size) {
  std::string v = std::to_string(round) + "/" + std::to_string(i) + ":";
  v.resize(size, (char)('a' + (i + round) % 26));
  return v;
}

/* Writes records 0..n-1 of a round, 'I' or 'U', in one transaction or
 * each in its own. */
void write_round(eciwks_t *w, int n, int round, size_t size, bool update, bool one_tran = true) {
  int32_t me = eci_tm_thread_self();
  if (one_tran) {
    ASSERT_EQ(eci_wtrn_begin(w, me, 0), 0) << errs();
  }
  for (int i = 0; i < n; ++i) {
    std::string k = key_of(i);
    ASSERT_EQ(update ? upd(w, k.c_str(), value_of(i, round, size)) : put(w, k.c_str(), value_of(i, round, size)), 0)
        << errs();
  }
  if (one_tran) {
    ASSERT_EQ(eci_wtrn_commit(w, me, 0), 0) << errs();
  }
}

void expect_round(const eciwlog_t *log, int n, int round, size_t size, char cmd) {
  std::map<std::string, std::string> c = contents(log);
  ASSERT_EQ(c.size(), (size_t)n);
  for (int i = 0; i < n; ++i) EXPECT_EQ(c[key_of(i)], std::string(1, cmd) + value_of(i, round, size)) << key_of(i);
}

TEST_F(WlogPoolTest, EntriesCarvedAgainAfterAClearOrSyncHoldTheNewWrites) {
  Def d;
  eciwks_t *w = open_rep("p1", d);
  ASSERT_NE(w, nullptr);
  eciwlog_t *log = w->wk_wlog;
  // Enough entries for several chunks, so that carving restarts in the
  // middle of kept memory full of the old images.
  const int n = 1500;
  ASSERT_NO_FATAL_FAILURE(write_round(w, n, 1, 100, false));
  ASSERT_NO_FATAL_FAILURE(expect_round(log, n, 1, 100, 'I'));
  int32_t chunks = wlog_pool_chunks(log->wl_pool);
  EXPECT_GE(chunks, 3);
  struct Step {
    const char *what;
    int (*empty)(eciwks_t *);
  } steps[] = {
      {"clear", [](eciwks_t *x) { return eci_wlog_log_clear(x->wk_wlog); }},
      // The image copy lifts the cleared flag; the log exchange empties the log.
      {"local sync", [](eciwks_t *x) { return eci_wlog_sync(x, 2) == 0 ? eci_wlog_sync(x, 0) : -1; }},
  };
  int round = 1;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(s.empty(w), 0) << errs();
    EXPECT_EQ(log->wl_hash_cnt, 0);
    ++round;
    // Other sizes than before: slots are carved across the old ones' bounds.
    ASSERT_NO_FATAL_FAILURE(write_round(w, n, round, 60 + 30 * (size_t)round, true));
    ASSERT_NO_FATAL_FAILURE(expect_round(log, n, round, 60 + 30 * (size_t)round, 'U'));
    EXPECT_LE(wlog_pool_chunks(log->wl_pool), chunks + 2) << "the kept chunks were not reused";
  }
  EXPECT_EQ(eci_wks_close(w), 0);
}

TEST_F(WlogPoolTest, MergeKeepsTheNewestEntryWhereverItsMemoryCameFrom) {
  Def d;
  eciwks_t *w = open_rep("p2", d);
  ASSERT_NE(w, nullptr);
  eciwlog_t *log = w->wk_wlog;
  // 6000 bytes do not fit a slot: such entries are allocated alone.
  struct Case {
    const char *what;
    size_t sizes[3];
  } cases[] = {
      {"pooled, pooled, pooled", {10, 10, 10}},
      {"pooled, alone, pooled", {10, 6000, 20}},
      {"alone, pooled, alone", {6000, 30, 6000}},
      {"alone, alone, pooled", {6000, 6000, 40}},
  };
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string key = key_of(k++);
    std::string last;
    for (int r = 0; r < 3; ++r) {
      last = value_of(k, r, c.sizes[r]);
      ASSERT_EQ(r == 0 ? put(w, key.c_str(), last) : upd(w, key.c_str(), last), 0) << errs();
    }
    std::map<std::string, std::string> got = contents(log);
    EXPECT_EQ(got[key], "U" + last);
    // A rolled-back change beside the committed entries frees only itself.
    int32_t me = eci_tm_thread_self();
    ASSERT_EQ(eci_wtrn_begin(w, me, 0), 0);
    ASSERT_EQ(upd(w, key.c_str(), value_of(k, 9, c.sizes[0])), 0) << errs();
    ASSERT_EQ(eci_wtrn_rollback(w, me, 0), 0);
    EXPECT_EQ(contents(log)[key], "U" + last);
    ASSERT_EQ(put(w, (key + "-next").c_str(), "after the rollback"), 0) << errs();
    EXPECT_EQ(contents(log)[key], "U" + last) << "a new entry took the slot of a live one";
  }
  EXPECT_EQ(log->wl_hash_cnt, 2 * (int)(sizeof cases / sizeof cases[0]));
  EXPECT_EQ(eci_wks_close(w), 0);
}

TEST_F(WlogPoolTest, ChunksKeptAfterTheLogEmptiesAreBoundedByTheEntryLimit) {
  Def d("log_max_cnt=50;");
  eciwks_t *w = open_rep("p3", d);
  ASSERT_NE(w, nullptr);
  eciwlog_t *log = w->wk_wlog;
  // Each round frees the last round's slots into a list of another size,
  // so the pool carves far more than 50 entries' worth without emptying.
  const int n = 40;
  const size_t sizes[] = {1500, 1000, 600, 300};
  // One commit per change: the pending entries count towards the limit.
  for (int r = 0; r < 4; ++r) ASSERT_NO_FATAL_FAILURE(write_round(w, n, r, sizes[r], r > 0, false));
  ASSERT_NO_FATAL_FAILURE(expect_round(log, n, 3, 300, 'U'));
  int32_t before = wlog_pool_chunks(log->wl_pool);
  EXPECT_GE(before, 3);
  ASSERT_EQ(eci_wlog_sync(w, 0), 0) << errs();
  // 50 entries of the mean size carved (about 950 bytes) fit one chunk.
  EXPECT_EQ(wlog_pool_chunks(log->wl_pool), 1);
  ASSERT_NO_FATAL_FAILURE(write_round(w, n, 4, 200, true, false));
  ASSERT_NO_FATAL_FAILURE(expect_round(log, n, 4, 200, 'U'));
  EXPECT_EQ(eci_wks_close(w), 0);
}

}  // namespace
