// Log workspaces: creation parameters, the handle, inserts in groups,
// locks, deletion options and batched deletes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "eci_cur.h"
#include "egi.h"

#include "logapi_test_util.h"

namespace {

// SetUp only chooses the name; no workspace exists until a test creates one, mostly through
// create_open. The tests build on insert and read_all, which both count in seconds from the start
// of 2026, so the numbers put in can be compared directly with the numbers read back.
class LogWsTest : public LogApiTest {
 protected:
  void SetUp() override
  {
    LogApiTest::SetUp();
    name_ = path("log");
  }
  // Null stands for a failed create as well as a failed open; logapi_geterr tells the caller which
  // error it was.
  eciwks_t *create_open(const char *cparams = nullptr, const char *oparams = nullptr)
  {
    if (logws_create(name_.c_str(), cparams) != 0) return nullptr;
    return logws_open(name_.c_str(), oparams);
  }
  /* Inserts n records one second apart from second first, tags tag_of(i). */
  int insert(eciwks_t *ws, int first, int n, uint64_t (*tag_of)(int) = nullptr)
  {
    // Time and tag form the key, so a second may be used again only with another tag. The size
    // counts the closing zero: "rec0" is stored as 5 bytes. The first refused insert ends the
    // loop, and nothing here commits explicitly.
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
    // A cursor that does not open gives a lone -1, and a failed fetch adds -1 after the records
    // read so far, so either spoils a comparison with the expected seconds.
    if (c == nullptr) return {-1};
    int r;
    while ((r = logcur_fetch(c)) == 1) {
      logtime_t t;
      logdata_t d;
      if (logcur_get(c, &t, &d) != 0) break;
      // Turns the clock time back into the number given to insert: 01:06:39 is 3600 + 360 + 39 =
      // 3999. Day and month are left out, so the numbers are unique only below 86400.
      out.push_back(t.hour * 3600 + t.minute * 60 + t.second);
    }
    if (r < 0) out.push_back(-1);
    logcur_close(c);
    return out;
  }
  std::string name_;
};


TEST_F(LogWsTest, InsertCommitReadBackReopen)
{
  eciwks_t *ws = create_open();
  ASSERT_NE(nullptr, ws) << logapi_geterr();
  ASSERT_EQ(0, insert(ws, 0, 5));
  // The count covers the inserts of the open group, so a commit brings it back to 0.
  EXPECT_EQ(5, logws_getinscnt(ws));
  ASSERT_EQ(0, logws_commit(ws));
  EXPECT_EQ(0, logws_getinscnt(ws));
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), read_all(ws));
  // The same records must come back without the hold as with it.
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), read_all(ws, 0));
  // Pending inserts are committed by the close and found after reopening.
  ASSERT_EQ(0, insert(ws, 5, 2));
  ASSERT_EQ(0, logws_close(ws));
  ws = logws_open(name_.c_str(), nullptr);
  ASSERT_NE(nullptr, ws) << logapi_geterr();
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6}), read_all(ws));
  logcur_t *c = logcur_open(ws, nullptr, nullptr, 0, 0);
  ASSERT_EQ(1, logcur_fetch(c));
  logtime_t t;
  logdata_t d;
  ASSERT_EQ(0, logcur_get(c, &t, &d));
  EXPECT_EQ(2026, t.year);
  EXPECT_EQ(1, t.month);
  EXPECT_EQ(1, t.day);
  EXPECT_EQ(5u, d.size);
  EXPECT_STREQ("rec0", (const char *)d.data);
  logcur_close(c);
  EXPECT_EQ(0, logws_close(ws));
}

TEST_F(LogWsTest, CreateAndDropRefusals)
{
  struct Case {
    const char *what;
    int rc, code;
  } cases[] = {
      {"create without name", logws_create(nullptr, nullptr), LOGAPI_E_NAME},
      {"create with empty name", logws_create("", nullptr), LOGAPI_E_NAME},
      {"drop without name", logws_drop(nullptr), LOGAPI_E_NAME},
      {"drop with empty name", logws_drop(""), LOGAPI_E_NAME},
  };
  // All four calls ran while the array was being built, and the error record keeps just the latest
  // error. The loop can therefore check the results but not the single codes.
  for (const Case &c : cases) EXPECT_EQ(-1, c.rc) << c.what;
  // Each code is read right after its own call.
  EXPECT_EQ(-1, logws_create(nullptr, nullptr));
  EXPECT_EQ(LOGAPI_E_NAME, logapi_geterr());
  EXPECT_EQ(-1, logws_drop(""));
  EXPECT_EQ(LOGAPI_E_NAME, logapi_geterr());
  EXPECT_EQ(nullptr, logws_open(nullptr, nullptr));
  EXPECT_EQ(LOGAPI_E_NAME, logapi_geterr());
  EXPECT_EQ(nullptr, logws_open("", "LOG_INS_EACH_COMMIT=5"));
  EXPECT_EQ(LOGAPI_E_NAME, logapi_geterr());
  ASSERT_EQ(0, logws_create(name_.c_str(), nullptr));
  // The second create must fail and leave the first workspace alone; the drop further down still
  // finds it.
  EXPECT_EQ(-1, logws_create(name_.c_str(), nullptr)) << "exists";
  EXPECT_NE(0, logapi_geterr());
  // A property workspace is no log workspace.
  const std::string prop = path("prop");
  // Both kinds are made by this library, yet opening or dropping one as the other must fail.
  ASSERT_EQ(0, propws_create(prop.c_str()));
  EXPECT_EQ(nullptr, logws_open(prop.c_str(), nullptr));
  EXPECT_NE(0, logapi_geterr());
  EXPECT_EQ(-1, logws_drop(prop.c_str()));
  EXPECT_EQ(0, logws_drop(name_.c_str()));
  EXPECT_EQ(nullptr, logws_open(name_.c_str(), nullptr)) << "dropped";
  EXPECT_EQ(0, logws_create(name_.c_str(), nullptr)) << "made again";
}

// Each case creates a workspace, opens it with the same text and compares the index definition and
// the deletion option the engine reports. Values out of range are mostly ignored rather than
// refused: a fixed size of 128, 0 or "12x" gives the same index as no parameter at all.
TEST_F(LogWsTest, CreationParameters)
{
  struct Case {
    const char *params;
    int rc, code;
    // A fixed value size from 1 to 127 gives subkind 4 with that size as ridsize; otherwise both
    // are 0. The split ratio is taken from 1 to 99 and is 100 in the other cases.
    uint16_t subkind, ridsize, split;
    // The text is searched for as a part of the option, so a case may name just the fields it
    // cares about. Type 0 is no deletion, 1 by size and 2 by records. For type 1, par3 and par4
    // give the units of the maximum and of the deletion unit: 0 bytes, 1 K, 2 M, 3 G. So 1G with
    // 10K reads par3:[3] par4:[1].
    const char *option; /* logws_debug -1, or null */
  } cases[] = {
      {nullptr, 0, 0, 0, 0, 100, "type:[0] par1:[0] par2:[0] par3:[0] par4:[0]"},
      {"LOG_FIX_VAL_SIZE=1", 0, 0, 4, 1, 100, nullptr},
      {"log_fix_val_size=127", 0, 0, 4, 127, 100, nullptr},
      {"LOG_FIX_VAL_SIZE=128", 0, 0, 0, 0, 100, nullptr},
      {"LOG_FIX_VAL_SIZE=0", 0, 0, 0, 0, 100, nullptr},
      {"LOG_FIX_VAL_SIZE=12x", 0, 0, 0, 0, 100, nullptr},
      {"LOG_IDX_SPLIT_RATIO=1", 0, 0, 0, 0, 1, nullptr},
      {"LOG_IDX_SPLIT_RATIO=99", 0, 0, 0, 0, 99, nullptr},
      {"LOG_IDX_SPLIT_RATIO=100", 0, 0, 0, 0, 100, nullptr},
      {"LOG_IDX_SPLIT_RATIO=0", 0, 0, 0, 0, 100, nullptr},
      {"LOG_AUTO_DEL_MAX_SIZE=10M;LOG_AUTO_DEL_UNIT_SIZE=1M;LOG_AUTO_DEL_MAX_REC=1000;"
       "LOG_AUTO_DEL_UNIT_REC=100", -1, LOGAPI_E_AUTODEL, 0, 0, 0, nullptr},
      {"LOG_AUTO_DEL_MAX_SIZE=10M;LOG_AUTO_DEL_UNIT_SIZE=1M;LOG_AUTO_DEL_MAX_REC=0;"
       "LOG_AUTO_DEL_UNIT_REC=100", -1, LOGAPI_E_AUTODEL, 0, 0, 0, nullptr},
      // A negative record maximum lets the size pair win.
      {"LOG_AUTO_DEL_MAX_SIZE=10M;LOG_AUTO_DEL_UNIT_SIZE=1M;LOG_AUTO_DEL_MAX_REC=-1;"
       "LOG_AUTO_DEL_UNIT_REC=100", 0, 0, 0, 0, 100, "type:[1] par1:[10] par2:[1] par3:[2] par4:[2]"},
      {"LOG_AUTO_DEL_MAX_SIZE=10M", 0, 0, 0, 0, 100, "type:[0] par1:[0] par2:[0] par3:[0] par4:[0]"},
      {"LOG_AUTO_DEL_MAX_SIZE=1G;LOG_AUTO_DEL_UNIT_SIZE=10K;LOG_AUTO_DEL_INIT_ALLOC=FALSE", 0, 0, 0, 0,
       100, "par3:[3] par4:[1]"},
      // A lower-case k counts as bytes.
      {"LOG_AUTO_DEL_MAX_SIZE=10m;LOG_AUTO_DEL_UNIT_SIZE=10k;LOG_AUTO_DEL_INIT_ALLOC=f", 0, 0, 0, 0, 100,
       "type:[1] par1:[10] par2:[10] par3:[2] par4:[0]"},
      {"LOG_AUTO_DEL_MAX_SIZE=-10M;LOG_AUTO_DEL_UNIT_SIZE=1M", 0, 0, 0, 0, 100,
       "type:[0] par1:[0] par2:[0] par3:[0] par4:[0]"},
      {"LOG_AUTO_DEL_MAX_REC=1000;LOG_AUTO_DEL_UNIT_REC=100", 0, 0, 0, 0, 100,
       "type:[2] par1:[1000] par2:[100] par3:[0] par4:[0]"},
      {"LOG_AUTO_DEL_MAX_REC=1000", 0, 0, 0, 0, 100, "type:[0] par1:[0] par2:[0] par3:[0] par4:[0]"},
      {"LOG_AUTO_DEL_MAX_REC=-5;LOG_AUTO_DEL_UNIT_REC=1", 0, 0, 0, 0, 100,
       "type:[0] par1:[0] par2:[0] par3:[0] par4:[0]"},
      // The engine's own rules still apply: a unit of more than half the maximum.
      {"LOG_AUTO_DEL_MAX_REC=10;LOG_AUTO_DEL_UNIT_REC=6", -1, -1, 0, 0, 0, nullptr},
      // Workspace parameters ride along.
      {"BLOCK_SIZE=8192;LOG_FIX_VAL_SIZE=8", 0, 0, 4, 8, 100, nullptr},
  };
  int n = 0;
  for (const Case &c : cases) {
    // Every case gets a workspace name of its own, c0, c1 and so on, so no create fails because
    // the name is taken.
    const std::string name = path(("c" + std::to_string(n++)).c_str());
    const char *what = c.params != nullptr ? c.params : "null";
    ASSERT_EQ(c.rc, logws_create(name.c_str(), c.params)) << what << " " << logapi_geterr();
    if (c.rc != 0) {
      // A positive code is one of the library's own and must match exactly. The case with -1 is
      // refused by the engine, so there any code other than 0 will do.
      if (c.code > 0) {
        EXPECT_EQ(c.code, logapi_geterr()) << what;
      }
      EXPECT_NE(0, logapi_geterr()) << what;
      struct stat st;
      // A refused create must not leave a workspace file under the name; there is nothing to open
      // either, so the loop goes on.
      EXPECT_NE(0, stat(name.c_str(), &st)) << what << ": nothing left behind";
      continue;
    }
    eciwks_t *ws = logws_open(name.c_str(), c.params);
    ASSERT_NE(nullptr, ws) << what << " " << logapi_geterr();
    egiidxdef_t def;
    // The definition is read from the engine under the index name "log", so it shows what was
    // really made and not what the parameter text asked for.
    ASSERT_EQ(0, egi_get_ixi(ws, "log", &def)) << what;
    EXPECT_EQ(EGI_IDX_MT, def.type) << what;
    EXPECT_EQ(c.subkind, def.subkind) << what;
    EXPECT_EQ(c.ridsize, def.ridsize) << what;
    EXPECT_EQ(c.split, def.split) << what;
    if (c.option != nullptr) {
      char buf[128] = "";
      EXPECT_EQ(0, logws_debug(ws, -1, buf, sizeof buf)) << what;
      EXPECT_NE(nullptr, strstr(buf, c.option)) << what << ": " << buf;
    }
    EXPECT_EQ(0, logws_close(ws));
  }
}

// Nothing is inserted, so the file sizes show the effect of creating and opening alone. Workspace
// a must already have its full 2 MB, while b must be smaller than one deletion unit of 256 KB.
TEST_F(LogWsTest, SizeDeletionAllocatesTheDataFileUnlessAskedNotTo)
{
  const std::string a = path("a"), b = path("b");
  ASSERT_EQ(0, logws_create(a.c_str(), "LOG_AUTO_DEL_MAX_SIZE=2M;LOG_AUTO_DEL_UNIT_SIZE=256K"));
  ASSERT_EQ(0, logws_create(b.c_str(), "LOG_AUTO_DEL_MAX_SIZE=2M;LOG_AUTO_DEL_UNIT_SIZE=256K;"
                                       "LOG_AUTO_DEL_INIT_ALLOC=false"));
  eciwks_t *wa = logws_open(a.c_str(), nullptr);
  eciwks_t *wb = logws_open(b.c_str(), nullptr);
  ASSERT_NE(nullptr, wa);
  ASSERT_NE(nullptr, wb);
  struct stat sa, sb;
  ASSERT_EQ(0, stat((a + ".dat").c_str(), &sa));
  ASSERT_EQ(0, stat((b + ".dat").c_str(), &sb));
  EXPECT_GE(sa.st_size, 2 * 1024 * 1024);
  EXPECT_LT(sb.st_size, 256 * 1024);
  logws_close(wa);
  logws_close(wb);
}

TEST_F(LogWsTest, HandleChecks)
{
  // Zeroed memory makes every field of the handle null or 0, so with the marker set below the
  // control record is the thing that is missing.
  uint8_t fake_mem[sizeof(eciwks_t)];
  memset(fake_mem, 0, sizeof fake_mem);
  eciwks_t *fake = reinterpret_cast<eciwks_t *>(fake_mem);
  fake->wk_owner_mark = LOGWS_MARK; /* the marker without a control record */
  logtime_t t = lt_at(0);
  char v[] = "x";
  logdata_t d = {1, v};
  // Each call is followed at once by a look at its code, because the next call clears the record.
  for (eciwks_t *ws : {(eciwks_t *)nullptr, fake}) {
    EXPECT_EQ(-1, logws_close(ws));
    EXPECT_EQ(LOGAPI_E_HANDLE, logapi_geterr());
    EXPECT_EQ(-1, logws_insert(ws, &t, &d));
    EXPECT_EQ(LOGAPI_E_HANDLE, logapi_geterr());
    EXPECT_EQ(-1, logws_commit(ws));
    EXPECT_EQ(LOGAPI_E_HANDLE, logapi_geterr());
    EXPECT_EQ(-1, logws_commitunit(ws, 5));
    EXPECT_EQ(LOGAPI_E_HANDLE, logapi_geterr());
    EXPECT_EQ(-1, logws_lock(ws));
    EXPECT_EQ(LOGAPI_E_HANDLE, logapi_geterr());
    EXPECT_EQ(-1, logws_unlock(ws));
    EXPECT_EQ(LOGAPI_E_HANDLE, logapi_geterr());
    EXPECT_EQ(-1, logws_islock(ws, 10));
    EXPECT_EQ(LOGAPI_E_HANDLE, logapi_geterr());
    // The delete returns a number of records, so a bad handle gives 0, just like a range with
    // nothing in it. The error code is what tells the two apart.
    EXPECT_EQ(0, logws_delete(ws, nullptr, nullptr, 0, 0));
    EXPECT_EQ(LOGAPI_E_HANDLE, logapi_geterr());
    EXPECT_EQ(-1, logws_extsize(ws, 10, 'M', 1, 'M'));
    EXPECT_EQ(LOGAPI_E_HANDLE, logapi_geterr());
    EXPECT_EQ(-1, logws_extrec(ws, 10, 1));
    EXPECT_EQ(LOGAPI_E_HANDLE, logapi_geterr());
    EXPECT_EQ(nullptr, logcur_open(ws, nullptr, nullptr, 0, 0));
    EXPECT_EQ(LOGAPI_E_HANDLE, logapi_geterr());
    EXPECT_EQ(-1, logws_getinscnt(ws));
    EXPECT_EQ(-1, logws_getinsunit(ws));
  }
  // Unlike the calls above, logws_debug answers 0 for a null handle, with either selector.
  EXPECT_EQ(0, logws_debug(nullptr, 0, nullptr, 0));
  EXPECT_EQ(0, logws_debug(nullptr, -1, nullptr, 0));
}

TEST_F(LogWsTest, InsertRefusals)
{
  eciwks_t *ws = create_open();
  ASSERT_NE(nullptr, ws);
  // One byte more than a record may hold, so the case that is too long still points at memory of
  // the size it states.
  char big[LOGAPI_DATA_MAX + 1] = {0};
  const logtime_t good = lt_at(0);
  const logtime_t y1969 = lt(1969, 12, 31, 23, 59, 59);
  const logtime_t y40000 = lt(40000, 1, 1, 0, 0, 0);
  struct Case {
    const char *what;
    const logtime_t *time;
    logdata_t data;
    // False passes a null pointer in place of the record; this differs from a record whose own
    // data pointer is null.
    bool data_given;
    int code;
  } cases[] = {
      {"no time", nullptr, {1, big}, true, LOGAPI_E_TIME},
      {"no data", &good, {1, big}, false, LOGAPI_E_DATA},
      {"no data pointer", &good, {1, nullptr}, true, LOGAPI_E_DATA},
      {"size 0", &good, {0, big}, true, LOGAPI_E_SIZE},
      {"size 1025", &good, {LOGAPI_DATA_MAX + 1, big}, true, LOGAPI_E_SIZE},
      {"before 1970", &y1969, {1, big}, true, LOGAPI_E_TOTIME},
      {"year past the calendar record", &y40000, {1, big}, true, LOGAPI_E_TOTIME},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(-1, logws_insert(ws, c.time, c.data_given ? &c.data : nullptr)) << c.what;
    EXPECT_EQ(c.code, logapi_geterr()) << c.what;
    // A refused argument must not count as an insert.
    EXPECT_EQ(0, logws_getinscnt(ws)) << c.what;
  }
  // The largest size itself is still accepted.
  logdata_t d1024 = {LOGAPI_DATA_MAX, big};
  EXPECT_EQ(0, logws_insert(ws, &good, &d1024));
  EXPECT_EQ(0, logws_close(ws));
}

// The commit unit is the number of inserts after which the library commits by itself. The test
// checks the default of 100, the range from 1 to 10000 for changing it, and the open parameter
// that sets it.
TEST_F(LogWsTest, CommitUnits)
{
  eciwks_t *ws = create_open();
  ASSERT_NE(nullptr, ws);
  EXPECT_EQ(100, logws_getinsunit(ws));
  // 99 inserts stay one below the unit and remain open; the single insert after them completes the
  // group.
  ASSERT_EQ(0, insert(ws, 0, 99));
  EXPECT_EQ(99, logws_getinscnt(ws));
  ASSERT_EQ(0, insert(ws, 99, 1));
  EXPECT_EQ(0, logws_getinscnt(ws)) << "the 100th insert commits";
  struct Case {
    int32_t unit;
    int rc;
  } cases[] = {{0, -1}, {-3, -1}, {10001, -1}, {1, 0}, {10000, 0}, {7, 0}};
  // Starts well past the seconds 0 to 99 used above and goes up by one with each case, so no key
  // is repeated.
  int second = 1000;
  for (const Case &c : cases) {
    ASSERT_EQ(0, insert(ws, second++, 1));
    EXPECT_EQ(c.rc, logws_commitunit(ws, c.unit)) << c.unit;
    if (c.rc != 0) {
      EXPECT_EQ(LOGAPI_E_UNIT, logapi_geterr()) << c.unit;
      EXPECT_EQ(1, logws_getinscnt(ws)) << c.unit << ": nothing committed";
      // A refused unit leaves the open group as it was, so it is committed here and the next case
      // again starts from a count of 0.
      ASSERT_EQ(0, logws_commit(ws));
    } else {
      EXPECT_EQ(0, logws_getinscnt(ws)) << c.unit << ": committed first";
      EXPECT_EQ(c.unit, logws_getinsunit(ws));
    }
  }
  // The last case set the unit to 7, so six inserts stay open and the seventh commits them.
  ASSERT_EQ(0, insert(ws, 2000, 6));
  EXPECT_EQ(6, logws_getinscnt(ws));
  ASSERT_EQ(0, insert(ws, 2006, 1));
  EXPECT_EQ(0, logws_getinscnt(ws));
  EXPECT_EQ(0, logws_close(ws));
  // Open parameters: accepted ranges, others ignored.
  struct Open {
    const char *params;
    int32_t ins;
  } opens[] = {{"LOG_INS_EACH_COMMIT=1", 1},    {"log_ins_each_commit=10000", 10000},
               {"LOG_INS_EACH_COMMIT=0", 100},  {"LOG_INS_EACH_COMMIT=10001", 100},
               {"LOG_INS_EACH_COMMIT=x", 100},  {"LOG_DEL_EACH_COMMIT=999", 100}};
  for (const Open &o : opens) {
    ws = logws_open(name_.c_str(), o.params);
    ASSERT_NE(nullptr, ws) << o.params;
    EXPECT_EQ(o.ins, logws_getinsunit(ws)) << o.params;
    EXPECT_EQ(0, logws_close(ws));
  }
}

// The inserts since the last commit stand or fall together. One refused insert rolls back the
// whole open group, so a caller has to repeat all of it and not just the record that failed.
TEST_F(LogWsTest, FailedInsertLosesItsWholeGroup)
{
  eciwks_t *ws = create_open();
  ASSERT_NE(nullptr, ws);
  ASSERT_EQ(0, insert(ws, 0, 3));
  ASSERT_EQ(0, logws_commit(ws));
  // These 40 records are fewer than the unit of 100, so none of them is committed when the
  // duplicate arrives.
  ASSERT_EQ(0, insert(ws, 100, 40));
  EXPECT_EQ(40, logws_getinscnt(ws));
  // The same time, milliseconds and tag make the same key: the index refuses it.
  EXPECT_EQ(-1, insert(ws, 1, 1));
  EXPECT_NE(0, logapi_geterr());
  EXPECT_EQ(0, logws_getinscnt(ws));
  EXPECT_EQ((std::vector<int>{0, 1, 2}), read_all(ws)) << "the 40 went with it";
  // A different tag is a different key.
  ASSERT_EQ(0, insert(ws, 1, 1, [](int) -> uint64_t { return 9; }));
  ASSERT_EQ(0, logws_commit(ws));
  EXPECT_EQ((std::vector<int>{0, 1, 1, 2}), read_all(ws));
  EXPECT_EQ(0, logws_close(ws));
}

TEST_F(LogWsTest, MillisecondsMoveTheKey)
{
  eciwks_t *ws = create_open();
  ASSERT_NE(nullptr, ws);
  char v[] = "x";
  logdata_t d = {1, v};
  // The 1500 milliseconds are added to the time: the key lies 1.5 seconds after midnight, and
  // reading it gives second 1 and millisecond 500.
  logtime_t t = lt(2026, 1, 1, 0, 0, 0, 1500, 3);
  ASSERT_EQ(0, logws_insert(ws, &t, &d));
  ASSERT_EQ(0, logws_commit(ws));
  logcur_t *c = logcur_open(ws, nullptr, nullptr, 0, 0);
  ASSERT_EQ(1, logcur_fetch(c));
  logtime_t got;
  logdata_t gd;
  ASSERT_EQ(0, logcur_get(c, &got, &gd));
  EXPECT_EQ(1, got.second);
  EXPECT_EQ(500, got.msec);
  EXPECT_EQ(3u, got.tag);
  EXPECT_EQ(0, got.reserved2);
  logcur_close(c);
  // The key's time is the local time's milliseconds since 1970.
  c = logcur_openex(ws, nullptr, nullptr, 0, 0, 0);
  uint64_t last[2];
  // The last key comes as two numbers, the time and then the tag.
  ASSERT_EQ(0, logcur_getlastkey(c, last));
  EXPECT_EQ(kMs2026 + 1500, last[0]);
  EXPECT_EQ(3u, last[1]);
  logcur_close(c);
  // A key whose time went below 1970 has no local time to give back.
  logtime_t epoch = lt(1970, 1, 1, 0, 0, 0, -1);
  ASSERT_EQ(0, logws_insert(ws, &epoch, &d));
  ASSERT_EQ(0, logws_commit(ws));
  c = logcur_open(ws, nullptr, nullptr, 0, 0);
  // Taken as an unsigned number, a time of -1 is the largest there is, so this record sorts after
  // the one from 2026. Reading backward from the end therefore reaches it first.
  ASSERT_EQ(0, logcur_move(c, LOGCUR_END));
  ASSERT_EQ(1, logcur_fetchex(c, LOGCUR_BACKWARD));
  // The fetch succeeds, because it just finds the key; turning the key into a local time is the
  // step that fails.
  EXPECT_EQ(-1, logcur_get(c, &got, &gd));
  EXPECT_EQ(LOGAPI_E_TOLOCAL, logapi_geterr());
  logcur_close(c);
  EXPECT_EQ(0, logws_close(ws));
}

// Opening a workspace that this process already has open returns the same handle. Each open needs
// its own close, and the workspace stays usable until the last of them.
TEST_F(LogWsTest, SecondOpenSharesTheControlRecord)
{
  eciwks_t *ws = create_open(nullptr, "LOG_INS_EACH_COMMIT=50");
  ASSERT_NE(nullptr, ws);
  ASSERT_EQ(0, insert(ws, 0, 5));
  eciwks_t *again = logws_open(name_.c_str(), "LOG_INS_EACH_COMMIT=7");
  // The new parameter text has no effect on a handle that is already open: the unit stays 50, not
  // 7.
  ASSERT_EQ(ws, again);
  EXPECT_EQ(5, logws_getinscnt(ws)) << "counters kept";
  EXPECT_EQ(50, logws_getinsunit(ws)) << "the first open's settings kept";
  EXPECT_EQ(0, logws_close(again));
  // The first holder's handle still works.
  EXPECT_EQ(0, insert(ws, 5, 1));
  EXPECT_EQ(0, logws_commit(ws));
  EXPECT_EQ(6u, read_all(ws).size());
  EXPECT_EQ(0, logws_close(ws));
  // The drop succeeds once both opens have been matched by a close.
  EXPECT_EQ(0, logws_drop(name_.c_str())) << "closed by the last close";
}

// The numbers 10, 11 and 12 each ask about one kind of lock, and other numbers such as 13 are
// refused. An open insert group shows up under 10, and logws_lock under 12.
TEST_F(LogWsTest, Locks)
{
  eciwks_t *ws = create_open();
  ASSERT_NE(nullptr, ws);
  ASSERT_EQ(0, insert(ws, 0, 3));
  EXPECT_EQ(1, logws_islock(ws, 10)) << "the open group holds the reserved lock";
  ASSERT_EQ(0, logws_lock(ws));
  EXPECT_EQ(0, logws_getinscnt(ws)) << "lock commits first";
  EXPECT_EQ(1, logws_islock(ws, 12));
  // The holder of the lock can go on inserting; these two records are the ones the unlock commits.
  EXPECT_EQ(0, insert(ws, 3, 2));
  ASSERT_EQ(0, logws_unlock(ws));
  EXPECT_EQ(0, logws_getinscnt(ws)) << "unlock commits first";
  EXPECT_EQ(0, logws_islock(ws, 12));
  EXPECT_EQ(0, logws_islock(ws, 10));
  EXPECT_EQ(0, logws_islock(ws, 11));
  EXPECT_EQ(-1, logws_islock(ws, 13));
  EXPECT_NE(0, logapi_geterr());
  // Three records from before the lock and two from under it: neither step lost its group.
  EXPECT_EQ(5u, read_all(ws).size());
  EXPECT_EQ(0, logws_close(ws));
}

TEST_F(LogWsTest, DeletionOptionChanges)
{
  // Without the initial allocation the data file does not start out at the full maximum size.
  eciwks_t *ws = create_open("LOG_AUTO_DEL_MAX_SIZE=10M;LOG_AUTO_DEL_UNIT_SIZE=1M;LOG_AUTO_DEL_INIT_ALLOC=F");
  ASSERT_NE(nullptr, ws);
  struct Case {
    int32_t max;
    char max_unit;
    int32_t unit;
    char unit_unit;
    int rc;
    const char *units; /* the option's units after the call */
  } cases[] = {
      {20, 'M', 2, 'm', 0, "type:[1] par1:[20] par2:[2] par3:[2] par4:[2]"},
      {1, 'g', 64, 'K', 0, "par3:[3] par4:[1]"},
      {2, 'G', 100, 'b', 0, "par3:[3] par4:[0]"},
      {3, 'G', 100, 'B', 0, "par3:[3] par4:[0]"},
      // Letters that name no unit, and a kilobyte maximum: the engine refuses
      // (as it refuses a maximum that does not grow).
      {4, 'x', 1, 'M', -1, "par3:[3] par4:[0]"},
      {5, 'G', 1, 'k', -1, "par3:[3] par4:[0]"},
      {100000000, 'K', 1, 'K', -1, "par3:[3] par4:[0]"},
      {1, 'G', 1, 'M', -1, "par3:[3] par4:[0]"},
  };
  // The cases build on each other. An accepted call sets the option the next one must exceed, from
  // 20 MB over 1 GB and 2 GB to 3 GB, and a refused call must leave the option as it was. That is
  // why the last four cases expect the units of the 3 GB case.
  for (const Case &c : cases) {
    EXPECT_EQ(c.rc, logws_extsize(ws, c.max, c.max_unit, c.unit, c.unit_unit))
        << c.max_unit << c.unit_unit << " " << logapi_geterr();
    if (c.rc != 0) {
      EXPECT_NE(0, logapi_geterr());
    }
    char buf[128] = "";
    EXPECT_EQ(0, logws_debug(ws, -1, buf, sizeof buf));
    EXPECT_NE(nullptr, strstr(buf, c.units)) << c.max_unit << c.unit_unit << ": " << buf;
  }
  // Changing to the other kind is the engine's to refuse; a short buffer
  // gets nothing.
  EXPECT_EQ(-1, logws_extrec(ws, 1000, 10));
  // The option text has 46 characters at this point and would fit into 80 bytes, but the call
  // wants a larger buffer whatever the length of the text. It still returns 0, so the return value
  // does not show that nothing was written.
  char small[80] = "unchanged";
  EXPECT_EQ(0, logws_debug(ws, -1, small, sizeof small));
  EXPECT_STREQ("unchanged", small);
  char dbg[4096] = "";
  EXPECT_GE(logws_debug(ws, 0, dbg, sizeof dbg), 0) << "other selectors go to the engine";
  EXPECT_EQ(0, logws_close(ws));

  const std::string rec = path("rec");
  // A workspace that deletes by records, the counterpart of the one above: here logws_extrec is
  // accepted.
  ASSERT_EQ(0, logws_create(rec.c_str(), "LOG_AUTO_DEL_MAX_REC=100;LOG_AUTO_DEL_UNIT_REC=10"));
  ws = logws_open(rec.c_str(), nullptr);
  ASSERT_NE(nullptr, ws);
  ASSERT_EQ(0, insert(ws, 0, 3));
  EXPECT_EQ(0, logws_extrec(ws, 200, 20));
  EXPECT_EQ(0, logws_getinscnt(ws)) << "extrec commits first";
  char buf[128] = "";
  EXPECT_EQ(0, logws_debug(ws, -1, buf, sizeof buf));
  EXPECT_STREQ("type:[2] par1:[200] par2:[20] par3:[0] par4:[0]", buf);
  EXPECT_EQ(0, logws_close(ws));
}

// 1000 records go through a workspace that may hold 100 and deletes 10 at a time, so between 90
// and 100 must be left. The exact number depends on when the trimming runs.
TEST_F(LogWsTest, AutomaticTrimmingByCount)
{
  eciwks_t *ws = create_open("LOG_AUTO_DEL_MAX_REC=100;LOG_AUTO_DEL_UNIT_REC=10", "LOG_INS_EACH_COMMIT=7");
  ASSERT_NE(nullptr, ws);
  ASSERT_EQ(0, insert(ws, 0, 1000));
  // 142 groups of 7 make 994 records, so the last 6 still wait for this commit.
  ASSERT_EQ(0, logws_commit(ws));
  std::vector<int> left = read_all(ws);
  ASSERT_FALSE(left.empty());
  EXPECT_LE(left.size(), 100u);
  EXPECT_GE(left.size(), 90u);
  EXPECT_EQ(999, left.back()) << "the newest stay";
  // Neighbours must differ by exactly one second: the deletion takes records from the old end and
  // leaves no gaps.
  for (size_t i = 1; i < left.size(); i++) EXPECT_EQ(left[i - 1] + 1, left[i]) << "the oldest go first";
  EXPECT_EQ(0, logws_close(ws));
}

// About 4 MB of values go into a workspace limited to 1 MB, so most of them have to be deleted on
// the way.
TEST_F(LogWsTest, AutomaticTrimmingBySize)
{
  eciwks_t *ws = create_open("LOG_AUTO_DEL_MAX_SIZE=1M;LOG_AUTO_DEL_UNIT_SIZE=128K", "LOG_INS_EACH_COMMIT=50");
  ASSERT_NE(nullptr, ws) << logapi_geterr();
  char v[1000];
  memset(v, 'v', sizeof v);
  logdata_t d = {sizeof v, v};
  for (int i = 0; i < 4000; i++) {
    logtime_t t = lt_at(i);
    ASSERT_EQ(0, logws_insert(ws, &t, &d)) << i << " " << logapi_geterr();
  }
  ASSERT_EQ(0, logws_commit(ws));
  std::vector<int> left = read_all(ws);
  ASSERT_FALSE(left.empty());
  // 1048576 / 1000 is about 1048 values in a megabyte, so 1100 leaves a small margin.
  EXPECT_LT(left.size(), 1100u) << "no more than a megabyte of values";
  EXPECT_GT(left.front(), 0) << "the oldest went";
  EXPECT_EQ(3999, left.back());
  struct stat st;
  ASSERT_EQ(0, stat((name_ + ".dat").c_str(), &st));
  // The limit is 1024 KB and the check allows 1100 KB. The space of deleted records has to be used
  // again, since 4000 values would otherwise need almost four times as much.
  EXPECT_LE(st.st_size, 1100 * 1024) << "the data file kept its size";
  EXPECT_EQ(0, logws_close(ws));
}

}  // namespace
