// Log cursors: ranges, tag filters, direction rules, cursor checks, a cursor
// without the lock following a writer thread and a writer process, and
// batched deletes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "drv_test_util.h"
#include "logapi_test_util.h"

namespace {

class LogCurTest : public LogApiTest {
 protected:
  void SetUp() override
  {
    LogApiTest::SetUp();
    name_ = path("log");
    ASSERT_EQ(0, logws_create(name_.c_str(), nullptr));
    ws_ = logws_open(name_.c_str(), open_params());
    ASSERT_NE(nullptr, ws_);
  }
  void TearDown() override
  {
    if (ws_ != nullptr) {
      EXPECT_EQ(0, logws_close(ws_));
    }
    LogApiTest::TearDown();
  }
  virtual const char *open_params() { return nullptr; }
  int put(eciwks_t *ws, int second, uint64_t tag = 0)
  {
    logtime_t t = lt_at(second, tag);
    char v[16];
    snprintf(v, sizeof v, "%d/%llu", second, (unsigned long long)tag);
    logdata_t d = {(uint16_t)(strlen(v) + 1), v};
    return logws_insert(ws, &t, &d);
  }
  /* Seconds of the records a cursor gives in direction (after a move to
   * the end for backward), -1 appended on an error. */
  static std::vector<int> drain(logcur_t *c, int direction = LOGCUR_FORWARD, int limit = 1 << 30)
  {
    std::vector<int> out;
    int r = 0;
    while ((int)out.size() < limit && (r = logcur_fetchex(c, direction)) == 1) {
      logtime_t t;
      logdata_t d;
      if (logcur_get(c, &t, &d) != 0) return {-2};
      out.push_back(t.hour * 3600 + t.minute * 60 + t.second);
    }
    if (r < 0) out.push_back(-1);
    return out;
  }
  std::vector<int> read(const logtime_t *from, const logtime_t *to, uint64_t pattern, uint64_t mask,
                        int hold, int direction = LOGCUR_FORWARD)
  {
    logcur_t *c = logcur_openex(ws_, from, to, pattern, mask, hold);
    if (c == nullptr) return {-3};
    if (direction == LOGCUR_BACKWARD && logcur_move(c, LOGCUR_END) != 0) return {-4};
    std::vector<int> out = drain(c, direction);
    logcur_close(c);
    return out;
  }
  std::string name_;
  eciwks_t *ws_ = nullptr;
};

TEST_F(LogCurTest, RangesAndTagFilters)
{
  // Seconds 0..9, tag = second % 4, plus a second record at second 5 with tag 0x100.
  for (int i = 0; i < 10; i++) ASSERT_EQ(0, put(ws_, i, (uint64_t)(i % 4)));
  ASSERT_EQ(0, put(ws_, 5, 0x100));
  ASSERT_EQ(0, logws_commit(ws_));
  const logtime_t t3 = lt_at(3), t6 = lt_at(6), t5 = lt_at(5);
  const std::vector<int> all = {0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9};
  struct Case {
    const char *what;
    const logtime_t *from, *to;
    uint64_t pattern, mask;
    std::vector<int> want;
  } cases[] = {
      {"everything", nullptr, nullptr, 0, 0, all},
      {"mask 0 ignores the pattern", nullptr, nullptr, 77, 0, all},
      {"from", &t6, nullptr, 0, 0, {6, 7, 8, 9}},
      {"to", nullptr, &t3, 0, 0, {0, 1, 2, 3}},
      {"between, both ends in", &t3, &t6, 0, 0, {3, 4, 5, 5, 6}},
      // The engine puts the smaller key first: {6 s, 0} and {3 s, all ones}
      // swapped leave out both ends.
      {"between given backwards", &t6, &t3, 0, 0, {4, 5, 5}},
      {"one second", &t5, &t5, 0, 0, {5, 5}},
      {"tag equal", nullptr, nullptr, 1, ~0ULL, {1, 5, 9}},
      {"tag bit", nullptr, nullptr, 2, 2, {2, 3, 6, 7}},
      {"high tag", nullptr, nullptr, 0x100, 0xF00, {5}},
      {"tag and range", &t3, &t6, 0, ~0ULL, {4}},
      {"nothing", nullptr, nullptr, 12345, ~0ULL, {}},
  };
  for (const Case &c : cases) {
    for (int hold : {1, 0}) {
      EXPECT_EQ(c.want, read(c.from, c.to, c.pattern, c.mask, hold)) << c.what << " hold " << hold;
      std::vector<int> back(c.want.rbegin(), c.want.rend());
      EXPECT_EQ(back, read(c.from, c.to, c.pattern, c.mask, hold, LOGCUR_BACKWARD))
          << c.what << " backward, hold " << hold;
    }
  }
  // The last key of the range as it was at opening.
  logcur_t *c = logcur_openex(ws_, &t3, &t6, 0, 0, 0);
  ASSERT_NE(nullptr, c);
  uint64_t last[2] = {1, 1};
  ASSERT_EQ(0, logcur_getlastkey(c, last));
  EXPECT_EQ(kMs2026 + 6000, last[0]);
  EXPECT_EQ(2u, last[1]);
  logcur_close(c);
}

TEST_F(LogCurTest, DirectionRules)
{
  for (int i = 0; i < 3; i++) ASSERT_EQ(0, put(ws_, i));
  ASSERT_EQ(0, logws_commit(ws_));
  logcur_t *free_cur = logcur_openex(ws_, nullptr, nullptr, 0, 0, 0);
  logcur_t *held = logcur_openex(ws_, nullptr, nullptr, 0, 0, 1);
  ASSERT_NE(nullptr, free_cur);
  ASSERT_NE(nullptr, held);
  struct Step {
    const char *what;
    logcur_t *cur;
    int move;      /* a move first, or -1 */
    int direction; /* then a fetch in this direction */
    int rc, code;
  } steps[] = {
      {"without lock: backward at the start", free_cur, -1, LOGCUR_BACKWARD, -1, LOGAPI_E_DIRECTION},
      {"without lock: forward at the start", free_cur, -1, LOGCUR_FORWARD, 1, 0},
      {"direction 2", free_cur, -1, 2, -1, LOGAPI_E_DIRECTION},
      {"direction -1", free_cur, -1, -1, -1, LOGAPI_E_DIRECTION},
      {"without lock: backward after a move to the end", free_cur, LOGCUR_END, LOGCUR_BACKWARD, 1, 0},
      {"without lock: then forward", free_cur, -1, LOGCUR_FORWARD, -1, LOGAPI_E_DIRECTION},
      {"without lock: forward after a move to the start", free_cur, LOGCUR_START, LOGCUR_FORWARD, 1, 0},
      {"with lock: backward at the start finds nothing", held, -1, LOGCUR_BACKWARD, 0, 0},
      {"with lock: forward", held, -1, LOGCUR_FORWARD, 1, 0},
      {"with lock: forward again", held, -1, LOGCUR_FORWARD, 1, 0},
      {"with lock: and back", held, -1, LOGCUR_BACKWARD, 1, 0},
  };
  for (const Step &s : steps) {
    if (s.move >= 0) {
      ASSERT_EQ(0, logcur_move(s.cur, s.move)) << s.what;
    }
    EXPECT_EQ(s.rc, logcur_fetchex(s.cur, s.direction)) << s.what;
    EXPECT_EQ(s.code, logapi_geterr()) << s.what;
  }
  for (int where : {0, 1, 4, -1}) {
    EXPECT_EQ(-1, logcur_move(free_cur, where)) << where;
    EXPECT_EQ(LOGAPI_E_DIRECTION, logapi_geterr()) << where;
  }
  logcur_close(free_cur);
  logcur_close(held);
}

TEST_F(LogCurTest, CursorChecks)
{
  ASSERT_EQ(0, put(ws_, 0));
  ASSERT_EQ(0, logws_commit(ws_));
  uint32_t not_a_cursor[64] = {0x4444};
  logcur_t *bad = reinterpret_cast<logcur_t *>(not_a_cursor);
  logtime_t t;
  logdata_t d;
  uint64_t key[2];
  for (logcur_t *c : {(logcur_t *)nullptr, bad}) {
    EXPECT_EQ(-1, logcur_fetch(c));
    EXPECT_EQ(LOGAPI_E_CURSOR, logapi_geterr());
    EXPECT_EQ(-1, logcur_fetchex(c, 1));
    EXPECT_EQ(LOGAPI_E_CURSOR, logapi_geterr());
    EXPECT_EQ(-1, logcur_move(c, 2));
    EXPECT_EQ(LOGAPI_E_CURSOR, logapi_geterr());
    EXPECT_EQ(-1, logcur_get(c, &t, &d));
    EXPECT_EQ(LOGAPI_E_CURSOR, logapi_geterr());
    EXPECT_EQ(-1, logcur_getlastkey(c, key));
    EXPECT_EQ(LOGAPI_E_CURSOR, logapi_geterr());
    logcur_close(c);
  }
  logcur_t *c = logcur_open(ws_, nullptr, nullptr, 0, 0);
  ASSERT_EQ(1, logcur_fetch(c));
  EXPECT_EQ(-1, logcur_get(c, nullptr, &d));
  EXPECT_EQ(LOGAPI_E_TIME, logapi_geterr());
  EXPECT_EQ(-1, logcur_get(c, &t, nullptr));
  EXPECT_EQ(LOGAPI_E_DATA, logapi_geterr());
  EXPECT_EQ(-1, logcur_getlastkey(c, nullptr));
  EXPECT_EQ(LOGAPI_E_DATA, logapi_geterr());
  logcur_close(c);
  const logtime_t y1969 = lt(1969, 6, 1, 0, 0, 0);
  EXPECT_EQ(nullptr, logcur_open(ws_, &y1969, nullptr, 0, 0));
  EXPECT_EQ(LOGAPI_E_TOTIME, logapi_geterr());
  EXPECT_EQ(nullptr, logcur_openex(ws_, nullptr, &y1969, 0, 0, 0));
  EXPECT_EQ(LOGAPI_E_TOTIME, logapi_geterr());
}

TEST_F(LogCurTest, CursorWithoutLockFollowsInsertsBetweenFetches)
{
  for (int i = 10; i <= 100; i += 10) ASSERT_EQ(0, put(ws_, i));
  ASSERT_EQ(0, logws_commit(ws_));
  logcur_t *c = logcur_openex(ws_, nullptr, nullptr, 0, 0, 0);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ((std::vector<int>{10, 20}), drain(c, LOGCUR_FORWARD, 2));
  // Another thread inserts behind the cursor, ahead of it and past the last
  // key the cursor saw at opening.
  std::thread([&] {
    for (int s : {15, 25, 55, 150}) EXPECT_EQ(0, put(ws_, s));
    EXPECT_EQ(0, logws_commit(ws_));
  }).join();
  EXPECT_EQ((std::vector<int>{25, 30, 40, 50, 55, 60, 70, 80, 90, 100}), drain(c));
  logcur_close(c);
  // Backward the same: only what lies before the current key and after the
  // first key at opening.
  c = logcur_openex(ws_, nullptr, nullptr, 0, 0, 0);
  ASSERT_EQ(0, logcur_move(c, LOGCUR_END));
  EXPECT_EQ((std::vector<int>{150, 100}), drain(c, LOGCUR_BACKWARD, 2));
  std::thread([&] {
    for (int s : {5, 95, 120}) EXPECT_EQ(0, put(ws_, s));
    EXPECT_EQ(0, logws_commit(ws_));
  }).join();
  EXPECT_EQ((std::vector<int>{95, 90, 80, 70, 60, 55, 50, 40, 30, 25, 20, 15, 10}), drain(c, LOGCUR_BACKWARD));
  logcur_close(c);
}

TEST_F(LogCurTest, CursorWithoutLockBesideAConcurrentWriter)
{
  // Even seconds are there at opening; a writer thread adds the odd ones
  // and some past the end while the reader reads. Whatever the interleaving,
  // the reader sees every even second once, in order, and nothing past 998.
  for (int i = 0; i < 1000; i += 2) ASSERT_EQ(0, put(ws_, i));
  ASSERT_EQ(0, logws_commit(ws_));
  logcur_t *c = logcur_openex(ws_, nullptr, nullptr, 0, 0, 0);
  ASSERT_NE(nullptr, c);
  std::atomic<bool> reader_started{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    eciwks_t *w = logws_open(name_.c_str(), nullptr); /* the same handle, one more open */
    while (!reader_started.load()) std::this_thread::yield();
    std::vector<int> seconds;
    for (int i = 1; i < 1000; i += 2) seconds.push_back(i);
    for (int i = 1000; i < 1050; i++) seconds.push_back(i);
    for (int i : seconds) {
      if (put(w, i) != 0 || (written % 10 == 9 && logws_commit(w) != 0)) {
        ADD_FAILURE() << "writer stopped at " << i << ": " << logapi_geterr();
        break;
      }
      written++;
    }
    logws_close(w);
  });
  std::vector<int> seen;
  int r;
  while ((r = logcur_fetch(c)) == 1) {
    reader_started = true;
    logtime_t t;
    logdata_t d;
    ASSERT_EQ(0, logcur_get(c, &t, &d));
    seen.push_back(t.hour * 3600 + t.minute * 60 + t.second);
  }
  reader_started = true;
  writer.join();
  EXPECT_EQ(0, r) << logapi_geterr();
  EXPECT_EQ(550, written.load());
  logcur_close(c);
  int evens = 0;
  for (size_t i = 0; i < seen.size(); i++) {
    if (i > 0) {
      EXPECT_LT(seen[i - 1], seen[i]);
    }
    EXPECT_LE(seen[i], 998);
    if (seen[i] % 2 == 0) {
      EXPECT_EQ(evens++ * 2, seen[i]);
    }
  }
  EXPECT_EQ(500, evens);
  EXPECT_EQ(1050u, read(nullptr, nullptr, 0, 0, 1).size()) << "everything the writer wrote";
}

TEST_F(LogCurTest, CursorWithHoldKeepsWritersOut)
{
  ASSERT_EQ(0, put(ws_, 1));
  ASSERT_EQ(0, logws_commit(ws_));
  logcur_t *c = logcur_openex(ws_, nullptr, nullptr, 0, 0, 1);
  ASSERT_NE(nullptr, c);
  ASSERT_EQ(1, logcur_fetch(c));
  std::atomic<int> state{0}; /* 1 insert started, 2 committed */
  std::thread writer([&] {
    state = 1;
    EXPECT_EQ(0, put(ws_, 2));
    EXPECT_EQ(0, logws_commit(ws_));
    state = 2;
  });
  while (state.load() == 0) std::this_thread::yield();
  EXPECT_EQ(0, logcur_fetch(c)) << "the held cursor reads what was there";
  logcur_close(c); /* lets the writer commit */
  writer.join();
  EXPECT_EQ(2, state.load());
  EXPECT_EQ((std::vector<int>{1, 2}), read(nullptr, nullptr, 0, 0, 1));
}

/* A log workspace over a data cache of a few pages, its page reads
 * counted: reads past block 0 (the header, which a cursor without the lock
 * reads again at each fetch to see other processes' commits). */
class LogSmallCacheTest : public LogCurTest {
 protected:
  const char *open_params() override { return "CACHE_SIZE_DAT=8"; }
  static int64_t block_reads() { return s_reads.load(); }

 private:
  static inline std::atomic<int64_t> s_reads{0};
  BrokenDriver counting_{[](eciiodrv_t &d) {
    d.read = [](int64_t fd, void *buf, int64_t len, int64_t off) -> int64_t {
      if (off > 0) s_reads++;
      return eci_g_iodrv_fio.read(fd, buf, len, off);
    };
  }};
};

/* A cursor reading its tree's leaf and its value page from its own copies
 * keeps them through reads of every other page between its fetches (which
 * leave what the pages hold alone), so its fetches read a block only where
 * they move on to another page; records another thread adds ahead of it and
 * deletes ahead of it between two fetches are still seen as they are. */
TEST_F(LogSmallCacheTest, CursorKeepsItsCopiesThroughReadsThatEvictEveryPage)
{
  const int n = 1200, step = 20;
  const int changed_after = 799, added = 800, del_from = 1000, del_to = 1099;
  for (int i = 0; i < n; i++) ASSERT_EQ(0, put(ws_, i));
  ASSERT_EQ(0, logws_commit(ws_));
  logcur_t *c = logcur_openex(ws_, nullptr, nullptr, 0, 0, 0);
  ASSERT_NE(nullptr, c);
  std::vector<int> want, seen;
  for (int i = 0; i < n; i++) {
    if (i < del_from || i > del_to) want.push_back(i);
    if (i == added) want.push_back(i); /* the same second again, tag 5 */
  }
  int64_t own_reads = 0;
  int evictions = 0;
  for (;;) {
    const int64_t before = block_reads();
    std::vector<int> part = drain(c, LOGCUR_FORWARD, step);
    own_reads += block_reads() - before;
    seen.insert(seen.end(), part.begin(), part.end());
    if ((int)part.size() < step) break;
    const bool changed = seen.back() > changed_after;
    EXPECT_EQ(changed ? want.size() : (size_t)n, read(nullptr, nullptr, 0, 0, 0).size()) << seen.back();
    evictions++;
    if (seen.back() == changed_after) {
      const logtime_t from = lt_at(del_from), to = lt_at(del_to);
      std::thread([&] {
        EXPECT_EQ(0, put(ws_, added, 5));
        EXPECT_EQ(0, logws_commit(ws_));
        EXPECT_EQ(del_to - del_from + 1, logws_delete(ws_, &from, &to, 0, 0)) << logapi_geterr();
      }).join();
    }
  }
  logcur_close(c);
  EXPECT_EQ(want, seen);
  EXPECT_LT(own_reads, evictions / 2) << "the cursor read " << own_reads << " blocks over " << evictions
                                      << " evicting reads";
}

class LogDeleteTest : public LogCurTest {
 protected:
  const char *open_params() override { return "LOG_DEL_EACH_COMMIT=1000;LOG_INS_EACH_COMMIT=500"; }
};

TEST_F(LogDeleteTest, BatchesOfTwoAndAHalfUnits)
{
  // 2500 records with tag 1 and 500 with tag 2 in one range.
  for (int i = 0; i < 3000; i++) ASSERT_EQ(0, put(ws_, i, i % 6 == 5 ? 2 : 1));
  ASSERT_EQ(0, logws_commit(ws_));
  EXPECT_EQ(2500, logws_delete(ws_, nullptr, nullptr, 1, ~0ULL)) << logapi_geterr();
  EXPECT_EQ(0, logapi_geterr());
  std::vector<int> left = read(nullptr, nullptr, 0, 0, 1);
  ASSERT_EQ(500u, left.size());
  for (int s : left) EXPECT_EQ(5, s % 6);
  // A range, a filter that matches nothing, and the inserts a delete commits.
  const logtime_t from = lt_at(1000), to = lt_at(1999);
  EXPECT_EQ(0, logws_delete(ws_, &from, &to, 7, ~0ULL));
  EXPECT_EQ(0, logapi_geterr());
  ASSERT_EQ(0, put(ws_, 5000, 1));
  EXPECT_EQ(1, logws_getinscnt(ws_));
  EXPECT_EQ(167, logws_delete(ws_, &from, &to, 0, 0));
  EXPECT_EQ(0, logws_getinscnt(ws_)) << "the delete committed the open group";
  EXPECT_EQ(334u, read(nullptr, nullptr, 0, 0, 1).size());
  const logtime_t y1969 = lt(1969, 1, 1, 0, 0, 0);
  EXPECT_EQ(0, logws_delete(ws_, &y1969, nullptr, 0, 0));
  EXPECT_EQ(LOGAPI_E_TOTIME, logapi_geterr());
}

/* A second process reads the workspace without the lock while this one
 * inserts and deletes: after the commit it reopens itself over what is left
 * of its range, ahead of its current key and up to the last key it saw at
 * opening, and goes on with the first record past its current one, whether
 * that one is still there or not. */
struct XprocCase {
  const char *what;
  int first_batch;          /* records the reader takes before the change */
  std::vector<int> deletes; /* seconds this process deletes */
  std::vector<int> want;
};

void PrintTo(const XprocCase &c, std::ostream *os) { *os << c.what; }

class LogXprocTest : public LogCurTest, public ::testing::WithParamInterface<XprocCase> {};

std::vector<int> evens_then(int evens, int from, int to)
{
  std::vector<int> v;
  for (int i = 0; i < evens; i++) v.push_back(2 * i);
  for (int i = from; i <= to; i++) v.push_back(i);
  return v;
}

TEST_P(LogXprocTest, SecondProcessReadsWhileThisOneWrites)
{
  const XprocCase &x = GetParam();
  for (int i = 0; i < 200; i += 2) ASSERT_EQ(0, put(ws_, i));
  ASSERT_EQ(0, logws_close(ws_));
  ws_ = nullptr;
  int ready[2], go[2], result[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(go));
  ASSERT_EQ(0, pipe(result));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    /* The reader: its first records, then the writer's commit, then the rest. */
    eciwks_t *w = logws_open(name_.c_str(), nullptr);
    logcur_t *c = w != nullptr ? logcur_openex(w, nullptr, nullptr, 0, 0, 0) : nullptr;
    if (c == nullptr) _exit(2);
    std::vector<int> seen = drain(c, LOGCUR_FORWARD, x.first_batch);
    char b = 'r';
    if (write(ready[1], &b, 1) != 1 || ::read(go[0], &b, 1) != 1) _exit(3);
    std::vector<int> rest = drain(c);
    seen.insert(seen.end(), rest.begin(), rest.end());
    int n = (int)seen.size();
    if (write(result[1], &n, sizeof n) != (ssize_t)sizeof n ||
        write(result[1], seen.data(), sizeof(int) * seen.size()) != (ssize_t)(sizeof(int) * seen.size()))
      _exit(4);
    logcur_close(c);
    logws_close(w);
    _exit(0);
  }
  char b;
  ASSERT_EQ(1, ::read(ready[0], &b, 1));
  ws_ = logws_open(name_.c_str(), nullptr);
  ASSERT_NE(nullptr, ws_);
  for (int i = 1; i < 200; i += 2) ASSERT_EQ(0, put(ws_, i)); /* odd seconds */
  ASSERT_EQ(0, put(ws_, 300));                                 /* past the reader's range */
  ASSERT_EQ(0, logws_commit(ws_));
  for (int s : x.deletes) {
    const logtime_t t = lt_at(s);
    ASSERT_EQ(1, logws_delete(ws_, &t, &t, 0, 0));
  }
  ASSERT_EQ(1, write(go[1], "g", 1));
  int n = 0;
  ASSERT_EQ((ssize_t)sizeof n, ::read(result[0], &n, sizeof n));
  std::vector<int> seen((size_t)std::max(n, 0));
  ASSERT_EQ((ssize_t)(sizeof(int) * seen.size()), ::read(result[0], seen.data(), sizeof(int) * seen.size()));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(x.want, seen);
  for (int fd : {ready[0], ready[1], go[0], go[1], result[0], result[1]}) close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, LogXprocTest,
    ::testing::Values(XprocCase{"inserts after ten records", 10, {}, evens_then(10, 19, 198)},
                      XprocCase{"the current record deleted", 10, {18}, evens_then(10, 19, 198)},
                      XprocCase{"before the first fetch, the first record deleted", 0, {0},
                                evens_then(0, 1, 198)},
                      XprocCase{"before the first fetch", 0, {}, evens_then(0, 0, 198)}),
    [](const ::testing::TestParamInfo<XprocCase> &i) { return "case" + std::to_string(i.index); });

}  // namespace
