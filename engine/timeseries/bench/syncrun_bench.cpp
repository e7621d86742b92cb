/*
 * The synchronisation while running: ten 1 kHz double H columns of a
 * stored database under the default data-file settings (2-second files,
 * SYNC_LAG_H 5, FILE_SYNC=Y), inserted one sample per call row by row as
 * fast as the inserter goes, while a second thread synchronises once per
 * second of data, as the core's maintenance does once per second of wall
 * clock. The seconds are simulated: the synchronisation's clock is the
 * data's, so a minute of data runs in as long as it takes, and each call
 * sees exactly one second's worth of new samples. The inserter stays at
 * most kAhead seconds in front of the synchronisation, so the ingest rate
 * includes what the synchronisation costs the writer.
 *
 * Beside it, SQLite in WAL mode takes the same rows (time, ten doubles)
 * through one prepared statement, committing each second's rows: with
 * synchronous=NORMAL (no flush at commit, the WAL flushed at checkpoints)
 * and with synchronous=FULL (the WAL flushed at every commit, the promise
 * our synchronisation makes for what it reports). Ours runs once more
 * with FILE_SYNC=N, which shows what the flushes cost, and once through a
 * driver that does not say its file system journals names with the files,
 * so that each new file is flushed before its rename and its directory
 * after it (two flushes a file, the writer of before).
 *
 * Reported per round: wall time of the whole run (the last intervals
 * written), rows per second, and the synchronising thread's processor
 * time per second of data (the share of one core it takes when it runs
 * once a second at rate). Rounds alternate the sides; medians are taken.
 *
 *   corvanta_syncrun_bench [--seconds=N] [--rounds=N] [--only=ours|twoflush|sqlite] [--tiny]
 *
 * --only=ours runs the FILE_SYNC=Y side alone, --only=twoflush the side
 * with two flushes a file, --only=sqlite the NORMAL side (for strace -f -c).
 *
 * --tiny: 12 seconds, one round, and a check that the data files hold
 * every complete interval exactly once (the CTest smoke run).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "eci_io.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_db.h"
#include "sdts_ins.h"
#include "sdts_sync.h"

#ifdef CORVANTA_BENCH_SQLITE
#include <sqlite3.h>
#endif

extern "C" int64_t (*sdts_sync_clock)(void);

namespace {

const int kCols = 10;
const int kRate = 1000;   /* samples a second per column */
const int kPeriod = 2;    /* SYNC_PERIOD_H default */
const int kLag = 5;       /* SYNC_LAG_H default */
const int kAhead = 2;     /* seconds the inserter may run ahead */

double thread_cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double value_of(int64_t row, int c) { return (double)row * 0.25 + c; }

struct Result {
  double wall = 0;      /* s, the whole run */
  double sync_cpu = 0;  /* s of the synchronising thread's processor time */
  double sync_wall = 0; /* s the synchronising thread spent in its calls */
  double wait = 0;      /* s the inserter waited for the synchronisation */
  double ins_cpu = 0;   /* s of the inserting thread's */
  int calls = 0;
  bool ok = true;
};

/* The simulated wall clock the synchronisation reads, seconds. */
std::atomic<int64_t> g_now{0};
int64_t sim_clock() { return g_now.load(std::memory_order_acquire); }

/* The synchronising thread: one call per second of data the inserter has
 * finished, with the clock at the end of that second. After the inserter
 * ends it goes on for the lag and one interval, so every complete
 * interval is written. Owned and joined by run_ours. */
class Syncer {
 public:
  Syncer(sdtsdb_t *db, int64_t t0, int seconds) : db_(db), t0_(t0), seconds_(seconds) {}
  void start() { th_ = std::thread([this] { loop(); }); }
  void join() { th_.join(); }
  /* The inserter finished second s (1-based count of seconds). */
  void done(int s) {
    std::lock_guard<std::mutex> l(mu_);
    inserted_ = s;
    cv_.notify_all();
  }
  /* Blocks the inserter while it is more than kAhead seconds in front. */
  void wait_room(int s) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return synced_ + kAhead >= s || failed_; });
  }
  double cpu() const { return cpu_; }
  double wall() const { return wall_; }
  int calls() const { return calls_; }
  bool failed() const { return failed_; }

 private:
  void loop() {
    const int last = seconds_ + kLag + kPeriod;
    for (int s = 1; s <= last; s++) {
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return inserted_ >= std::min(s, seconds_); });
      }
      g_now.store(t0_ + s, std::memory_order_release);
      double c0 = thread_cpu_s(), w0 = bench_now_s();
      int r = sdts_sync_db(db_, 0, nullptr);
      cpu_ += thread_cpu_s() - c0;
      wall_ += bench_now_s() - w0;
      calls_++;
      std::lock_guard<std::mutex> l(mu_);
      if (r != 0) {
        fprintf(stderr, "sync at second %d: [%d] %s\n", s, sd_get_err(), sd_get_err_msg());
        failed_ = true;
        cv_.notify_all();
        return;
      }
      synced_ = s;
      cv_.notify_all();
    }
  }

  sdtsdb_t *db_;
  int64_t t0_;
  int seconds_;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inserted_ = 0;      /* guarded by mu_ */
  int synced_ = 0;        /* guarded by mu_ */
  bool failed_ = false;   /* guarded by mu_ */
  double cpu_ = 0;        /* the thread's own; read after join */
  double wall_ = 0;       /* the thread's own; read after join */
  int calls_ = 0;         /* the thread's own; read after join */
};

/* Every complete interval is in one data file holding each column's
 * samples of it once: header, one part of kCols entries, the values. */
bool check_files(const std::string &root, int seconds) {
  const uintmax_t want_size = 32 + 24 + 56 * kCols + (uintmax_t)kCols * kRate * kPeriod * 8;
  int files = 0;
  bool ok = true;
  for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string n = e.path().filename().string();
    if (n.size() != 23 || n.compare(19, 4, ".sdt") != 0) continue;
    files++;
    if (e.file_size() != want_size) {
      fprintf(stderr, "%s: %ju bytes, not %ju\n", e.path().c_str(), (uintmax_t)e.file_size(), want_size);
      ok = false;
    }
  }
  if (files != seconds / kPeriod) {
    fprintf(stderr, "%d data files, not %d\n", files, seconds / kPeriod);
    ok = false;
  }
  return ok;
}

/* The file driver without its answer on the file system's journal while
 * in scope: the data-file writer then flushes each new file before its
 * rename and its directory after it. */
class TwoFlushes {
 public:
  explicit TwoFlushes(bool on) : saved_(eci_g_iodrv_tbl[ECI_IODRV_FIO]) {
    drv_ = *saved_;
    drv_.journalled = nullptr;
    if (on) eci_g_iodrv_tbl[ECI_IODRV_FIO] = &drv_;
  }
  ~TwoFlushes() { eci_g_iodrv_tbl[ECI_IODRV_FIO] = saved_; }
  TwoFlushes(const TwoFlushes &) = delete;
  TwoFlushes &operator=(const TwoFlushes &) = delete;

 private:
  eciiodrv_t drv_;
  const eciiodrv_t *saved_;
};

Result run_ours(int seconds, bool flush, bool check, bool two_flushes = false) {
  Result r;
  TwoFlushes before(two_flushes);
  BenchDir dir("syncrun_bench");
  // The defaults of the data files; the ring holds 16 s, more than the
  // lag, the interval and the inserter's lead.
  std::string dpar = "DB_PATH=" + dir.path() + "/db;" + (flush ? "" : "FILE_SYNC=N;");
  sdtsdb_t *db = sdts_open_db(dpar.c_str());
  if (db == nullptr) abort();
  int32_t cid[kCols];
  for (int c = 0; c < kCols; c++) {
    std::string name = "c" + std::to_string(c);
    cid[c] = sdts_create_col(db, name.c_str(),
                             "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=1000;SAVE_COUNT=16000;WR_DATA=Y");
    if (cid[c] < 1) abort();
  }
  const int64_t t0 = ((int64_t)time(nullptr) - 86400) / 60 * 60;
  int64_t (*keep)(void) = sdts_sync_clock;
  g_now.store(t0);
  sdts_sync_clock = sim_clock;

  Syncer syncer(db, t0, seconds);
  const double w0 = bench_now_s();
  const double c0 = thread_cpu_s();
  syncer.start();
  int64_t row = 0;
  for (int s = 1; s <= seconds && !syncer.failed(); s++) {
    const double q = bench_now_s();
    syncer.wait_room(s);
    r.wait += bench_now_s() - q;
    for (int i = 0; i < kRate; i++, row++) {
      for (int c = 0; c < kCols; c++) {
        double v = value_of(row, c);
        uint64_t ts = row == 0 ? (uint64_t)t0 * 1000000000ull : 0;
        if (sdts_insert(db, cid[c], ts, &v, 1) != 1) {
          fprintf(stderr, "insert: [%d] %s\n", sd_get_err(), sd_get_err_msg());
          abort();
        }
      }
    }
    syncer.done(s);
  }
  r.ins_cpu = thread_cpu_s() - c0;
  syncer.join();
  r.wall = bench_now_s() - w0;
  r.sync_cpu = syncer.cpu();
  r.sync_wall = syncer.wall();
  r.calls = syncer.calls();
  r.ok = !syncer.failed();
  sdts_sync_clock = keep;
  if (check && r.ok) r.ok = check_files(dir.path() + "/db", seconds);
  if (sdts_close_db(db) != 0) r.ok = false;
  return r;
}

#ifdef CORVANTA_BENCH_SQLITE
Result run_sqlite(int seconds, bool full) {
  Result r;
  BenchDir dir("syncrun_sqlite");
  sqlite3 *db = nullptr;
  if (sqlite3_open((dir.path() + "/t.db").c_str(), &db) != SQLITE_OK) abort();
  auto exec = [&](const char *sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) abort();
  };
  exec(full ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;" : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  exec("CREATE TABLE t(ts INTEGER PRIMARY KEY, c0 REAL, c1 REAL, c2 REAL, c3 REAL, c4 REAL, c5 REAL, c6 REAL,"
       " c7 REAL, c8 REAL, c9 REAL)");
  sqlite3_stmt *ins = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?,?,?,?,?,?,?,?,?)", -1, &ins, nullptr) != SQLITE_OK) abort();
  const int64_t t0 = ((int64_t)time(nullptr) - 86400) / 60 * 60 * 1000000000ll;
  const double w0 = bench_now_s();
  const double c0 = thread_cpu_s();
  int64_t row = 0;
  for (int s = 1; s <= seconds; s++) {
    exec("BEGIN");
    for (int i = 0; i < kRate; i++, row++) {
      sqlite3_bind_int64(ins, 1, t0 + row * 1000000);
      for (int c = 0; c < kCols; c++) sqlite3_bind_double(ins, 2 + c, value_of(row, c));
      if (sqlite3_step(ins) != SQLITE_DONE) abort();
      sqlite3_reset(ins);
    }
    exec("COMMIT");
  }
  r.ins_cpu = thread_cpu_s() - c0;
  r.wall = bench_now_s() - w0;
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return r;
}
#endif

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int seconds = 60, rounds = 5;
  bool tiny = false, ours = true, peer = true, twoflush = true;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--tiny") == 0) {
      tiny = true;
      seconds = 12;
      rounds = 1;
    } else if (strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = atoi(argv[i] + 10);
    } else if (strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = atoi(argv[i] + 9);
    } else if (strcmp(argv[i], "--only=ours") == 0) {
      peer = twoflush = false;
    } else if (strcmp(argv[i], "--only=twoflush") == 0) {
      peer = ours = false;
    } else if (strcmp(argv[i], "--only=sqlite") == 0) {
      ours = twoflush = false;
    } else {
      fprintf(stderr, "usage: %s [--seconds=N] [--rounds=N] [--only=ours|twoflush|sqlite] [--tiny]\n", argv[0]);
      return 2;
    }
  }
  if (seconds < kPeriod || rounds < 1) return 2;
  if (sd_init(nullptr) != 0) abort();
#ifndef CORVANTA_BENCH_SQLITE
  peer = false;
#endif
  const double rows = (double)seconds * kRate;
  // Sides in the order each round runs them.
  struct Side {
    const char *name;
    bool on;
    bool mine;
    std::vector<double> wall, sync, cpu;
  };
  const bool all = ours && peer && !tiny;
  Side sides[] = {
      {"ours, FILE_SYNC=Y (flushed)", ours, true, {}, {}, {}},
      {"sqlite WAL, synchronous=NORMAL", peer, false, {}, {}, {}},
      {"ours, two flushes a file", twoflush && !tiny, true, {}, {}, {}},
      {"ours, FILE_SYNC=N", all, true, {}, {}, {}},
      {"sqlite WAL, synchronous=FULL", all, false, {}, {}, {}},
  };
  const int nsides = (int)(sizeof sides / sizeof sides[0]);
  bool ok = true;
  for (int k = 0; k < rounds; k++) {
    for (int i = 0; i < nsides; i++) {
      Side &sd = sides[i];
      if (!sd.on) continue;
      Result r;
      if (sd.mine) {
        r = run_ours(seconds, i != 3, tiny, i == 2);
        ok = ok && r.ok;
      } else {
#ifdef CORVANTA_BENCH_SQLITE
        r = run_sqlite(seconds, i == 4);
#endif
      }
      sd.wall.push_back(r.wall);
      sd.sync.push_back(r.sync_cpu);
      sd.cpu.push_back(r.ins_cpu + r.sync_cpu);
      if (sd.mine)
        printf("round %d %-32s wall %7.1f ms %8.0f rows/s  sync cpu %5.2f ms a second of data (%.2f%% of a core), "
               "%d calls in %.1f ms; insert cpu %.1f ms, waited %.1f ms\n",
               k + 1, sd.name, r.wall * 1e3, rows / r.wall, r.sync_cpu * 1e3 / seconds, r.sync_cpu * 100 / seconds,
               r.calls, r.sync_wall * 1e3, r.ins_cpu * 1e3, r.wait * 1e3);
      else
        printf("round %d %-32s wall %7.1f ms %8.0f rows/s  cpu %.1f ms\n", k + 1, sd.name, r.wall * 1e3,
               rows / r.wall, r.ins_cpu * 1e3);
      fflush(stdout);
    }
  }
  printf("\n%d s of %d columns x %d Hz stored, synchronised every second of data; medians of %d rounds\n", seconds,
         kCols, kRate, rounds);
  // wall: the run as fast as it goes, to the last interval written (or
  // committed); cpu: the processor time the same rows cost, inserting and
  // synchronising, which is what they cost at rate.
  printf("%-32s %9s %9s %9s %12s %11s %10s\n", "side", "wall ms", "rows/s", "cpu ms", "sync % core", "wall/NORMAL",
         "cpu/NORMAL");
  const double peer_wall = median(sides[1].wall), peer_cpu = median(sides[1].cpu);
  for (Side &sd : sides) {
    if (!sd.on) continue;
    const double w = median(sd.wall), c = median(sd.cpu);
    printf("%-32s %9.1f %9.0f %9.1f ", sd.name, w * 1e3, rows / w, c * 1e3);
    if (sd.mine) printf("%11.2f%% ", median(sd.sync) * 100 / seconds);
    else printf("%12s ", "-");
    if (peer) printf("%11.2f %10.2f\n", w / peer_wall, c / peer_cpu);
    else printf("%11s %10s\n", "-", "-");
  }
  if (!ok) {
    printf("CHECK FAILED\n");
    return 1;
  }
  return 0;
}
