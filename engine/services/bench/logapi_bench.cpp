// Log workspaces beside the workspace interface they sit on and beside
// SQLite, in one run: the interface's overhead and the peer a user would
// pick for a local log.
//
// Workloads (one thread, each engine in a fresh /tmp folder, 100-byte
// values, one record per millisecond with tags 0 to 15):
//   fillseq   N inserts committed every 100 records:
//             logws   logws_insert with commit unit 100;
//             egi     the same keys and values through egi_ins_dat, a
//                     transaction per 100 (keys computed without the
//                     local-time conversion logws_insert makes);
//             sqlite  INSERT into a table keyed by (time, tag), WITHOUT
//                     ROWID, 100 rows per transaction.
//   readseq   a full read in key order with every value: a log cursor
//             (logcur_fetch, logcur_get), an egi_ cursor, a SELECT.
// Both of ours run with WAL on, TRAN_SYNC off and 64 MiB caches; SQLite
// with journal_mode WAL, synchronous OFF and a 64 MiB cache: each commit
// survives the end of the process, not of the machine. Every read is
// checked (count and checksum); a mismatch ends the run with status 1.
//
// Each side runs in turn, three rounds (--rounds=N), and the best round of
// each counts: on a shared machine single rounds vary by a factor of two.
//
//   build/engine/corvanta_logapi_bench          1,000,000 records
//   build/engine/corvanta_logapi_bench --quick  100,000 records
//   build/engine/corvanta_logapi_bench --tiny   3,000 records, one round (the test run)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_util.h"
#include "egi.h"
#include "eci_cur.h"
#include "eci_dt.h"
#include "logapi.h"

#ifdef CORVANTA_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace {

constexpr int kValue = 100;
constexpr int kUnit = 100;
constexpr const char *kTuned =
    "WAL=on;TRAN_SYNC=off;CACHE_SIZE_DAT=16384;HASH_SIZE_DAT=16384;CACHE_SIZE_TRN=16384;"
    "HASH_SIZE_TRN=1024;TRAN_HASH=1024";

double now_s()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const char *what)
{
  fprintf(stderr, "%s failed (error %d)\n", what, logapi_geterr() != 0 ? logapi_geterr() : egi_get_err());
  exit(2);
}

/* Record i: 2026-01-01 00:00:00 local time plus i milliseconds, tag i % 16. */
logtime_t time_of(int64_t i)
{
  logtime_t t;
  memset(&t, 0, sizeof t);
  const int64_t s = i / 1000;
  t.year = 2026;
  t.month = 1;
  t.day = (uint8_t)(1 + s / 86400);
  t.hour = (uint8_t)(s / 3600 % 24);
  t.minute = (uint8_t)(s / 60 % 60);
  t.second = (uint8_t)(s % 60);
  t.msec = (int16_t)(i % 1000);
  t.tag = (uint64_t)(i % 16);
  return t;
}

void value_of(int64_t i, uint8_t *v)
{
  for (int k = 0; k < kValue; k++) v[k] = (uint8_t)(i * 31 + k);
}

uint64_t sum_of(const void *p, int len)
{
  const uint8_t *b = static_cast<const uint8_t *>(p);
  uint64_t s = 0;
  for (int k = 0; k < len; k++) s = s * 131 + b[k];
  return s;
}

struct Result {
  double fill_us, read_us;
};

/* Our two sides on a log workspace named in a fresh folder. */
class Ours {
 public:
  Ours() : dir_("logapi_bench") { name_ = dir_.path() + "/log"; }
  ~Ours()
  {
    if (ws_ != nullptr) logws_close(ws_);
  }
  void open()
  {
    if (logws_create(name_.c_str(), kTuned) != 0) die("logws_create");
    ws_ = logws_open(name_.c_str(), kTuned);
    if (ws_ == nullptr) die("logws_open");
  }
  double fill_logws(int64_t n)
  {
    uint8_t v[kValue];
    const double t0 = now_s();
    for (int64_t i = 0; i < n; i++) {
      logtime_t t = time_of(i);
      value_of(i, v);
      logdata_t d = {kValue, v};
      if (logws_insert(ws_, &t, &d) != 0) die("logws_insert");
    }
    if (logws_commit(ws_) != 0) die("logws_commit");
    return now_s() - t0;
  }
  double fill_egi(int64_t n)
  {
    /* The first record's milliseconds, as logws_insert computes them. */
    logtime_t t0t = time_of(0);
    struct tm tm = {};
    tm.tm_year = t0t.year - 1900;
    tm.tm_mon = t0t.month - 1;
    tm.tm_mday = t0t.day;
    tm.tm_isdst = -1;
    const uint64_t base = (uint64_t)mktime(&tm) * 1000;
    uint8_t v[kValue];
    const double t0 = now_s();
    for (int64_t i = 0; i < n; i += kUnit) {
      if (egi_bgn_trn(ws_) != 0) die("egi_bgn_trn");
      for (int64_t j = i; j < i + kUnit && j < n; j++) {
        uint64_t key[2] = {base + (uint64_t)j, (uint64_t)(j % 16)};
        const void *parts[] = {key, nullptr};
        value_of(j, v);
        if (egi_ins_dat(ws_, "log", parts, v, kValue) != 0) die("egi_ins_dat");
      }
      if (egi_cmt_trn(ws_) != 0) die("egi_cmt_trn");
    }
    return now_s() - t0;
  }
  double read_logcur(int64_t n, uint64_t want)
  {
    const double t0 = now_s();
    logcur_t *c = logcur_open(ws_, nullptr, nullptr, 0, 0);
    if (c == nullptr) die("logcur_open");
    int64_t count = 0;
    uint64_t sum = 0;
    logtime_t t;
    logdata_t d;
    while (logcur_fetch(c) == 1) {
      if (logcur_get(c, &t, &d) != 0) die("logcur_get");
      sum += sum_of(d.data, d.size) + t.msec;
      count++;
    }
    logcur_close(c);
    const double dt = now_s() - t0;
    check(count, n, sum, want, "logcur");
    return dt;
  }
  double read_egi(int64_t n, uint64_t want)
  {
    const double t0 = now_s();
    ecicur_t *c = egi_pre_all(ws_, "log");
    if (c == nullptr || egi_exe_cur(c) != 0) die("egi_pre_all");
    int64_t count = 0;
    uint64_t sum = 0;
    while (egi_mov_cur(c, ECI_CUR_NEXT) == 1) {
      uint64_t key[2];
      const void *p;
      int32_t len;
      if (egi_get_key(c, key, sizeof key) != 0 || egi_get_dat(c, &p, &len) != 0) die("egi_get_dat");
      sum += sum_of(p, len) + key[0] % 1000;
      count++;
    }
    egi_cls_cur(c);
    const double dt = now_s() - t0;
    check(count, n, sum, want, "egi");
    return dt;
  }

  static void check(int64_t count, int64_t n, uint64_t sum, uint64_t want, const char *who)
  {
    if (count != n || sum != want) {
      fprintf(stderr, "%s read %lld records (want %lld), checksum %s\n", who, (long long)count,
              (long long)n, sum == want ? "right" : "wrong");
      exit(1);
    }
  }

 private:
  BenchDir dir_;
  std::string name_;
  eciwks_t *ws_ = nullptr;
};

/* What a full read of the n records must sum to. */
uint64_t expected_sum(int64_t n)
{
  uint8_t v[kValue];
  uint64_t s = 0;
  for (int64_t i = 0; i < n; i++) {
    value_of(i, v);
    s += sum_of(v, kValue) + (uint64_t)(i % 1000);
  }
  return s;
}

#ifdef CORVANTA_BENCH_SQLITE
class Sqlite {
 public:
  Sqlite() : dir_("logapi_bench_sqlite")
  {
    if (sqlite3_open((dir_.path() + "/log.db").c_str(), &db_) != SQLITE_OK) die("sqlite3_open");
    exec("PRAGMA journal_mode=WAL;");
    exec("PRAGMA synchronous=OFF;");
    exec("PRAGMA cache_size=-65536;");
    exec("CREATE TABLE log(t INTEGER NOT NULL, tag INTEGER NOT NULL, v BLOB NOT NULL,"
         " PRIMARY KEY(t, tag)) WITHOUT ROWID;");
  }
  ~Sqlite() { sqlite3_close(db_); }
  double fill(int64_t n)
  {
    sqlite3_stmt *ins;
    if (sqlite3_prepare_v2(db_, "INSERT INTO log VALUES(?,?,?)", -1, &ins, nullptr) != SQLITE_OK)
      die("sqlite prepare");
    uint8_t v[kValue];
    const double t0 = now_s();
    for (int64_t i = 0; i < n; i += kUnit) {
      exec("BEGIN;");
      for (int64_t j = i; j < i + kUnit && j < n; j++) {
        value_of(j, v);
        sqlite3_bind_int64(ins, 1, 1767225600000LL + j);
        sqlite3_bind_int64(ins, 2, j % 16);
        sqlite3_bind_blob(ins, 3, v, kValue, SQLITE_STATIC);
        if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert");
        sqlite3_reset(ins);
      }
      exec("COMMIT;");
    }
    sqlite3_finalize(ins);
    return now_s() - t0;
  }
  double read(int64_t n, uint64_t want)
  {
    const double t0 = now_s();
    sqlite3_stmt *q;
    if (sqlite3_prepare_v2(db_, "SELECT t, v FROM log ORDER BY t, tag", -1, &q, nullptr) != SQLITE_OK)
      die("sqlite select");
    int64_t count = 0;
    uint64_t sum = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      sum += sum_of(sqlite3_column_blob(q, 1), sqlite3_column_bytes(q, 1)) +
             (uint64_t)(sqlite3_column_int64(q, 0) % 1000);
      count++;
    }
    sqlite3_finalize(q);
    const double dt = now_s() - t0;
    Ours::check(count, n, sum, want, "sqlite");
    return dt;
  }

 private:
  void exec(const char *sql)
  {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql);
  }
  BenchDir dir_;
  sqlite3 *db_ = nullptr;
};
#endif

}  // namespace

/* The better of two results, workload by workload. */
void keep_best(Result *best, const Result &r, bool first)
{
  if (first || r.fill_us < best->fill_us) best->fill_us = r.fill_us;
  if (first || r.read_us < best->read_us) best->read_us = r.read_us;
}

int main(int argc, char **argv)
{
  int64_t n = 1000000;
  int rounds = 3;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--quick") == 0 && n > 100000) {
      n = 100000;
    } else if (strcmp(argv[i], "--tiny") == 0) {
      n = 3000;
      rounds = 1;
    } else if (strncmp(argv[i], "--rounds=", 9) == 0 && atoi(argv[i] + 9) > 0) {
      rounds = atoi(argv[i] + 9);
    } else if (strcmp(argv[i], "--quick") != 0) {
      fprintf(stderr, "usage: %s [--quick] [--tiny] [--rounds=N]\n", argv[0]);
      return 2;
    }
  }
  if (logapi_init(nullptr) != 0) die("logapi_init");
  const uint64_t want = expected_sum(n);
  printf("%lld records of %d bytes, %d per transaction, best of %d rounds\n", (long long)n, kValue,
         kUnit, rounds);
  /* The sides take turns, each on a fresh folder every round, so that a
   * busy moment of a shared machine does not fall on one side alone. */
  Result logws{}, egi{}, sq{};
  for (int round = 0; round < rounds; round++) {
    const bool first = round == 0;
    {
      Ours a;
      a.open();
      Result r;
      r.fill_us = a.fill_logws(n) * 1e6 / (double)n;
      r.read_us = a.read_logcur(n, want) * 1e6 / (double)n;
      keep_best(&logws, r, first);
    }
    {
      Ours b;
      b.open();
      Result r;
      r.fill_us = b.fill_egi(n) * 1e6 / (double)n;
      r.read_us = b.read_egi(n, want) * 1e6 / (double)n;
      keep_best(&egi, r, first);
    }
#ifdef CORVANTA_BENCH_SQLITE
    {
      Sqlite c;
      Result r;
      r.fill_us = c.fill(n) * 1e6 / (double)n;
      r.read_us = c.read(n, want) * 1e6 / (double)n;
      keep_best(&sq, r, first);
    }
#endif
  }
  printf("%-12s %12s %12s\n", "us/record", "fillseq", "readseq");
  printf("%-12s %12.3f %12.3f\n", "logws", logws.fill_us, logws.read_us);
  printf("%-12s %12.3f %12.3f\n", "egi", egi.fill_us, egi.read_us);
#ifdef CORVANTA_BENCH_SQLITE
  printf("%-12s %12.3f %12.3f\n", "sqlite", sq.fill_us, sq.read_us);
#endif
  printf("%-12s %12.2f %12.2f   (target: at most 1.2)\n", "logws/egi", logws.fill_us / egi.fill_us,
         logws.read_us / egi.read_us);
#ifdef CORVANTA_BENCH_SQLITE
  printf("%-12s %12.2f %12.2f   (target: below 1)\n", "logws/sqlite", logws.fill_us / sq.fill_us,
         logws.read_us / sq.read_us);
#endif
  logapi_end();
  return 0;
}
