// Log workspaces: creation parameters, the handle, inserts in groups,
// locks, deletion options and batched deletes.
#include <gtest/gtest.h>

#include "logapi_test_util.h"

namespace {

class LogWsTest : public LogApiTest {
 protected:
  void SetUp() override
  {
    LogApiTest::SetUp();
    name_ = path("log");
  }
  eciwks_t *create_open(const char *cparams = nullptr, const char *oparams = nullptr)
  {
    if (logws_create(name_.c_str(), cparams) != 0) return nullptr;
    return logws_open(name_.c_str(), oparams);
  }
  /* Inserts n records one second apart from second first, tags tag_of(i). */
  int insert(eciwks_t *ws, int first, int n, uint64_t (*tag_of)(int) = nullptr)
  {
    for (int i = first; i < first + n; i++) {
      logtime_t t = lt_at(i, tag_of != nullptr ? tag_of(i) : 0);
      char v[16];
      snprintf(v, sizeof v, "rec%d", i);
      logdata_t d = {(uint16_t)(strlen(v) + 1), v};
      if (logws_insert(ws, &t, &d) != 0) return -1;
    }
    return 0;
  }
  /* Every record's second number (relative to 2026) read forward. */
  std::vector<int> read_all(eciwks_t *ws, int hold = 1)
  {
    std::vector<int> out;
    logcur_t *c = logcur_openex(ws, nullptr, nullptr, 0, 0, hold);
    if (c == nullptr) return {-1};
    int r;
    while ((r = logcur_fetch(c)) == 1) {
      logtime_t t;
      logdata_t d;
      if (logcur_get(c, &t, &d) != 0) break;
      out.push_back(t.hour * 3600 + t.minute * 60 + t.second);
    }
    if (r < 0) out.push_back(-1);
    logcur_close(c);
    return out;
  }
  std::string name_;
};

TEST_F(LogWsTest, InsertCommitReadBack)
{
  eciwks_t *ws = create_open();
  ASSERT_NE(nullptr, ws) << logapi_geterr();
  ASSERT_EQ(0, insert(ws, 0, 5));
  EXPECT_EQ(5, logws_getinscnt(ws));
  ASSERT_EQ(0, logws_commit(ws));
  EXPECT_EQ(0, logws_getinscnt(ws));
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), read_all(ws));
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), read_all(ws, 0));
  EXPECT_EQ(0, logws_close(ws));
}

}  // namespace
