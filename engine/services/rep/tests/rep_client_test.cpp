/*
 * The replication client: its connect keys, the set-up refusals of both
 * directions (different column id rules, a slave column of another kind,
 * a missing column), the exported start functions, and a client thread
 * that reconnects after the service restarts and starts over with the
 * newest sample, as a new session does.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "rep_test_util.h"

namespace {

using rept::kNs;
using rept::read_col;
using rept::T0;

// Gives the tests a connect string without MODE and COLS, so that a test can leave these keys out,
// leave them empty or spell them in its own way. Tests that need a well-formed string use
// connect(mode, cols) from the base fixture.
class RepClient : public rept::Pair {
 protected:
  // The string ends in a semicolon because callers append further keys straight after it.
  std::string base() const {
    return "HOST=127.0.0.1;PORT=" + std::to_string(port_) + ";USER=rep;PASSWORD=secret;READ_TIMEOUT=30;";
  }
};

TEST_F(RepClient, ConnectKeys) {
  // Column b is not created although two of the cases name it. They still connect, because names
  // are split when the client connects but looked up in the database only at start(), which this
  // test does not call.
  ASSERT_GT(sdts_create_col(cl_db_, "a", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64"), 0);
  start_service();
  // A missing, empty or non-numeric INTERVAL is expected to give 1000. Empty entries in COLS are
  // dropped, so "a,,b" counts two columns and " , ,\t" counts none, which is refused like a
  // missing COLS. An unknown mode such as x is expected to act as a slave. In the refused rows the
  // last four numbers are fillers that are not compared.
  struct Case {
    const char *keys;
    int error;  /* 0: connects */
    int mode, interval, compress, count;
  } cases[] = {
      {"COLS=a;", REP_E_MODE, 0, 0, 0, 0},
      {"MODE=;COLS=a;", REP_E_MODE, 0, 0, 0, 0},
      {"MODE=M;", REP_E_COLS, 0, 0, 0, 0},
      {"MODE=M;COLS= , ,\t;", REP_E_COLS, 0, 0, 0, 0},
      {"MODE=M;COLS=a;", 0, REP_MODE_MASTER, 1000, 0, 1},
      {"MODE=master;COLS= a , b ;INTERVAL=abc;COMPRESS=yes;", 0, REP_MODE_MASTER, 1000, 1, 2},
      {"MODE=m;COLS=a;INTERVAL=25;COMPRESS=no;", 0, REP_MODE_MASTER, 25, 0, 1},
      {"MODE=S;COLS=a,,b;INTERVAL=;COMPRESS=Y;", 0, REP_MODE_SLAVE, 1000, 1, 2},
      {"MODE=x;COLS=a;", 0, REP_MODE_SLAVE, 1000, 0, 1},
  };
  for (const Case &c : cases) {
    rept::Driven d(base() + c.keys, cl_db_);
    if (c.error != 0) {
      EXPECT_FALSE(d.ok()) << c.keys;
      EXPECT_EQ(eci_error_code(), c.error) << c.keys;
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.keys << " " << eci_error_msg();
    ecirep_t *r = d.rep();
    EXPECT_EQ(r->side, REP_SIDE_CLIENT);
    EXPECT_EQ(r->mode, c.mode) << c.keys;
    EXPECT_EQ(r->interval, c.interval) << c.keys;
    EXPECT_EQ(r->compress, c.compress) << c.keys;
    // The column list hangs on the master part or the slave part depending on the mode, so the
    // expected mode picks the one to read.
    EXPECT_EQ(c.mode == REP_MODE_MASTER ? r->mst->count : r->slv->count, c.count) << c.keys;
  }
}

class RepKeySize : public RepClient {
 protected:
  // Changes the service's database alone. The client's keeps the fixture's default, and that is
  // what makes the two column id rules differ.
  std::string sv_par() override { return "COL_KEY_ID_SIZE=8;"; }
};

TEST_F(RepKeySize, DifferentColumnIdRulesAreRefusedBothWays) {
  ASSERT_GT(sdts_create_col(cl_db_, "a", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64"), 0);
  // The name is exactly the eight key bytes the service's rule asks for. The pull below names the
  // same column in hexadecimal, 61 for a up to 68 for h.
  ASSERT_GT(sdts_create_col(sv_db_, "abcdefgh", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64"), 0);
  start_service();
  rept::Driven push(connect("M", "a"), cl_db_);
  // Connecting succeeds even though the databases do not match, since the rules are compared
  // during start().
  ASSERT_TRUE(push.ok());
  EXPECT_EQ(push.start(), -1);
  // On a push the service is the slave and finds the mismatch, so the client sees a refused reply
  // carrying the service's text. On the pull below the client is the slave and reports its own
  // REP_E_DB_RULE.
  EXPECT_EQ(eci_error_code(), REP_E_REPLY);
  EXPECT_NE(std::string(eci_error_msg()).find("Database check error."), std::string::npos) << eci_error_msg();

  rept::Driven pull(connect("S", "6162636465666768"), cl_db_);
  ASSERT_TRUE(pull.ok());
  EXPECT_EQ(pull.start(), -1);
  EXPECT_EQ(eci_error_code(), REP_E_DB_RULE) << eci_error_msg();
}

TEST_F(RepClient, SlaveColumnOfAnotherKindIsRefusedBothWays) {
  const char *h = "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=64";
  const char *l = "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64";
  // x is H on the client and L on the service, y the other way round. Whichever side is the slave
  // therefore already holds a column of the wrong kind and cannot simply create a fitting one.
  ASSERT_GT(sdts_create_col(cl_db_, "x", h), 0);
  ASSERT_GT(sdts_create_col(sv_db_, "x", l), 0);
  ASSERT_GT(sdts_create_col(cl_db_, "y", l), 0);
  ASSERT_GT(sdts_create_col(sv_db_, "y", h), 0);
  start_service();
  rept::Driven push(connect("M", "x"), cl_db_);
  ASSERT_TRUE(push.ok());
  EXPECT_EQ(push.start(), -1);
  EXPECT_EQ(eci_error_code(), REP_E_REPLY);
  EXPECT_NE(std::string(eci_error_msg()).find("Column check error."), std::string::npos) << eci_error_msg();

  rept::Driven pull(connect("S", "y"), cl_db_);
  ASSERT_TRUE(pull.ok());
  EXPECT_EQ(pull.start(), -1);
  EXPECT_EQ(eci_error_code(), REP_E_COL_KIND) << eci_error_msg();
}

TEST_F(RepClient, ExportedStartsRefuseWhatCannotRun) {
  EXPECT_EQ(sdts_repsv_start(nullptr, ""), nullptr);
  EXPECT_EQ(sd_get_err(), SDTS_REP_E_START);
  EXPECT_EQ(sdts_repcl_create(nullptr, connect("M", "a").c_str()), nullptr);
  EXPECT_EQ(sd_get_err(), SDTS_REP_E_START);
  // The service has to run from here on, or the next call would fail on the connection before the
  // column name is looked at.
  start_service();
  /* A master whose column does not exist never starts its thread. */
  EXPECT_EQ(sdts_repcl_create(cl_db_, connect("M", "nope").c_str()), nullptr);
  EXPECT_EQ(sd_get_err(), REP_E_NO_COL);
}

TEST_F(RepClient, ThreadReconnectsAfterServiceRestartAndStartsOver) {
  int32_t lf = sdts_create_col(cl_db_, "lf", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64");
  ASSERT_GT(lf, 0);
  // Inserts the samples from..to, both included. Value i is stored i steps of kNs after T0, so the
  // values read back on the slave tell which samples arrived.
  auto put = [&](int from, int to) {
    for (int i = from; i <= to; i++) {
      double d = i;
      ASSERT_EQ(sdts_insert(cl_db_, lf, T0 + (uint64_t)i * kNs, &d, 1), 1);
    }
  };
  auto slave_values = [&]() {
    std::vector<double> v;
    int32_t sid = sdts_get_col(sv_db_, "lf");
    // The column does not exist on the service until the client's set-up has made it. An empty
    // result lets wait_for go on polling until then.
    if (sid <= 0) return v;
    for (const rept::Rec &r : read_col(sv_db_, sid)) {
      double d;
      memcpy(&d, r.second.data(), sizeof d);
      v.push_back(d);
    }
    return v;
  };
  // These samples are older than the session, so just the newest, 3, is expected on the slave.
  put(1, 3);
  start_service();
  client_ = sdts_repcl_create(cl_db_, (connect("M", "lf") + "INTERVAL=20;LOOP_SLEEP=50;").c_str());
  ASSERT_NE(client_, nullptr) << sd_get_err() << " " << sd_get_err_msg();
  ASSERT_TRUE(rept::wait_for([&] { return slave_values().size() == 1; }));
  EXPECT_EQ(slave_values(), std::vector<double>({3}));
  put(4, 5);
  // Both samples must have arrived before the service stops. A new session begins with the newest
  // sample, so a late 4 or 5 would be skipped for good.
  ASSERT_TRUE(rept::wait_for([&] { return slave_values().size() == 3; }));

  stop_service();
  // Inserted while no service runs. The next session starts at 9 and leaves out 6 to 8, so the
  // slave grows from three values to four.
  put(6, 9);
  start_service();
  ASSERT_TRUE(rept::wait_for([&] { return slave_values().size() == 4; }));
  EXPECT_EQ(slave_values(), std::vector<double>({3, 4, 5, 9}));
  int err = -1;
  // The lost connection must neither end the thread nor remain as its error once it has connected
  // again.
  EXPECT_EQ(sdts_repcl_is_alive(client_, &err), 1);
  EXPECT_EQ(err, 0);
  // Shows that ordinary batches follow the fresh start: one new sample makes five values.
  put(10, 10);
  ASSERT_TRUE(rept::wait_for([&] { return slave_values().size() == 5; }));
  sdts_repcl_stop(client_);
  EXPECT_EQ(sdts_repcl_is_alive(client_, nullptr), 0);
}

TEST_F(RepClient, StopInTheIntervalWaitEndsTheThreadBeforeItReturns) {
  ASSERT_GT(sdts_create_col(cl_db_, "lf", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64"), 0);
  start_service();
  // With a wait of a minute, a stop that sat out the interval would go far beyond the limit
  // checked below.
  client_ = sdts_repcl_create(cl_db_, (base() + "MODE=M;COLS=lf;INTERVAL=60000;").c_str());
  ASSERT_NE(client_, nullptr) << sd_get_err() << " " << sd_get_err_msg();
  usleep(200 * 1000); /* the thread is in its first interval wait */
  ASSERT_EQ(sdts_repcl_is_alive(client_, nullptr), 1);
  auto t0 = std::chrono::steady_clock::now();
  sdts_repcl_stop(client_);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // Asks about the thread itself through the handle's inner type, not through the exported call,
  // so a handle merely marked as stopped would not pass.
  EXPECT_EQ(eci_thread_is_alive(((eciclthr_t *)client_)->thread), 0)
      << "the client thread still runs: closing its database now would pull it from under it";
  /* 500 ms pause after the end, a 100 ms slice to notice the stop, and
   * room for a loaded machine; a stop used to give up after 4.5 s. */
  EXPECT_LT(took.count(), 2500);
  int err = -1;
  EXPECT_EQ(sdts_repcl_is_alive(client_, &err), 0);
  EXPECT_EQ(err, 0);
  /* What a caller does right after the stop. */
  EXPECT_EQ(sdts_close_db(cl_db_), 0);
  // The handle is dead after the close. Clearing the fixture's pointer keeps it from being used
  // again.
  cl_db_ = nullptr;
}

}  // namespace

namespace {

/* How names read under the column id rules, and how COLS splits. */
TEST(RepNames, IdRulesAndColumnLists) {
  // With key size 2 a name needs exactly four hexadecimal digits, in either case: "0a0B" becomes
  // the bytes 0a 0b, while three or six digits fail. With column indexes, "12" is read as a
  // decimal index but the eight digits of "0000000c" as a four-byte key. The rule is checked for
  // refused names too.
  struct Case {
    int spec_id, key_size;
    const char *name;
    int rc, rule;
    const char *key; /* the key bytes (key size of them) */
  } cases[] = {
      {0, 0, "temp", 0, REP_RULE_TEXT, nullptr},
      {0, 2, "0a0B", 0, REP_RULE_KEY, "\x0a\x0b"},
      {0, 2, "0a0", -1, REP_RULE_KEY, nullptr},
      {0, 2, "0a0b0c", -1, REP_RULE_KEY, nullptr},
      {0, 2, "0g0b", -1, REP_RULE_KEY, nullptr},
      {0, 2, "", -1, REP_RULE_KEY, nullptr},
      {1, 4, "12", 0, REP_RULE_INDEX, nullptr},
      {1, 4, "0000000c", 0, REP_RULE_KEY, "\0\0\0\x0c"},
      {1, 4, "x", -1, REP_RULE_KEY, nullptr},
  };
  for (const Case &c : cases) {
    ecirepdbi_t dbi{};
    dbi.spec_id = c.spec_id;
    dbi.key_size = c.key_size;
    ecirepkey_t k;
    EXPECT_EQ(eci_rep_name_key(&dbi, c.name, &k), c.rc) << c.name;
    EXPECT_EQ(k.rule, c.rule) << c.name;
    if (c.key != nullptr) {
      EXPECT_EQ(memcmp(k.key, c.key, (size_t)c.key_size), 0) << c.name;
    }
    if (c.rule == REP_RULE_INDEX) {
      EXPECT_EQ(k.index, 12);
    }
  }

  // count is an upper limit, not a promise: five places with two names give 2, and two places with
  // three names also give 2.
  struct List {
    const char *text;
    int side, count;
    std::vector<std::string> names;
  } lists[] = {
      {" a ,\tb\t,c", REP_SIDE_CLIENT, 3, {"a", "b", "c"}},
      {"a,,b, ,", REP_SIDE_CLIENT, 5, {"a", "b"}},
      {"a,b,c", REP_SIDE_CLIENT, 2, {"a", "b"}},
      {"a\0b\0", REP_SIDE_SERVICE, 2, {"a", "b"}},
  };
  for (const List &l : lists) {
    char **names = nullptr;
    // The service form separates names by NUL bytes, so strlen would stop after the first name.
    // The length 4 covers a, NUL, b, NUL.
    int len = l.side == REP_SIDE_SERVICE ? 4 : (int)strlen(l.text);
    int n = eci_rep_set_col_name_arr(l.text, len, l.count, l.side, &names);
    ASSERT_EQ(n, (int)l.names.size()) << l.text;
    for (int i = 0; i < n; i++) EXPECT_EQ(names[i], l.names[(size_t)i]) << l.text;
    // Freed with the count passed in, not with the n found, which may be smaller: 2 against 5 in
    // the second row.
    eci_rep_free_names(names, l.count);
  }
}

}  // namespace
