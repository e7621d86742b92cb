/*
 * Crash tests: a child process opens the database through the storage
 * manager and commits transactions in a loop, reporting each sequence
 * number through a pipe once its commit has returned; it dies by SIGKILL,
 * either from the parent at a random moment or from its own I/O driver at
 * a chosen write, flush, truncation or rename (after prepare, inside the
 * copy into the data file, inside a check-point, before the journal is
 * emptied). The parent then opens the database (warm restart) and checks
 * that every reported transaction is there, that at most the one in flight
 * was added, and that no page is torn or holds uncommitted data. The next
 * child goes on from the recovered database, in both journal modes.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "stm_test_util.h"

namespace {

/* ---- The child's self-killing I/O driver ------------------------------ */

enum class Ev { None, WriteDat, WriteJnl, SyncDat, SyncJnl, TruncJnl, RenameJnl };

/* The k-th event of one kind (counted from when the driver is installed)
 * kills the process, before or after the operation itself. */
struct KillPlan {
  Ev ev;
  int k;
  bool after;
  const char *what;
};

namespace killer {

KillPlan g_plan{Ev::None, 0, false, ""};
int g_count;
eciiodrv_t g_drv;

enum class File { Dat, Jnl, Other };

bool ends_with(const char *s, const char *sfx) {
  size_t n = strlen(s), m = strlen(sfx);
  return n >= m && strcmp(s + n - m, sfx) == 0;
}

File file_of_path(const char *p) {
  if (ends_with(p, ".dat")) return File::Dat;
  if (ends_with(p, ".trn") || ends_with(p, ".wal")) return File::Jnl;
  return File::Other;
}

File file_of(int64_t fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%lld", (long long)fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return File::Other;
  path[n] = '\0';
  return file_of_path(path);
}

/* True when this event is the chosen one. */
bool hit(Ev ev) { return ev != Ev::None && ev == g_plan.ev && ++g_count == g_plan.k; }

void die() { kill(getpid(), SIGKILL); }

template <typename F>
auto around(Ev ev, F op) -> decltype(op()) {
  bool fire = hit(ev);
  if (fire && !g_plan.after) die();
  auto r = op();
  if (fire) die();
  return r;
}

Ev pick(File f, Ev dat, Ev jnl) { return f == File::Dat ? dat : f == File::Jnl ? jnl : Ev::None; }

void install(const KillPlan &plan) {
  g_plan = plan;
  g_count = 0;
  if (plan.ev == Ev::None) return;
  g_drv = eci_g_iodrv_fio;
  g_drv.write = [](int64_t fd, const void *d, int64_t len, int64_t off) -> int64_t {
    return around(pick(file_of(fd), Ev::WriteDat, Ev::WriteJnl),
                  [&] { return eci_g_iodrv_fio.write(fd, d, len, off); });
  };
  g_drv.sync = [](int64_t fd) {
    return around(pick(file_of(fd), Ev::SyncDat, Ev::SyncJnl), [&] { return eci_g_iodrv_fio.sync(fd); });
  };
  g_drv.fdatasync = [](int64_t fd) {
    return around(pick(file_of(fd), Ev::SyncDat, Ev::SyncJnl), [&] { return eci_g_iodrv_fio.fdatasync(fd); });
  };
  g_drv.truncate = [](int64_t fd, int64_t len) {
    return around(pick(file_of(fd), Ev::None, Ev::TruncJnl), [&] { return eci_g_iodrv_fio.truncate(fd, len); });
  };
  g_drv.rename = [](const char *from, const char *to) {
    return around(pick(file_of_path(from), Ev::None, Ev::RenameJnl),
                  [&] { return eci_g_iodrv_fio.rename(from, to); });
  };
  eci_g_iodrv_tbl[ECI_IODRV_FIO] = &g_drv;
}

}  // namespace killer

/* ---- Child and parent ------------------------------------------------- */

constexpr uint32_t kCap = 150;     /* transactions per child */
constexpr uint32_t kDone = 0;      /* reported when the child reached kCap */

/* The newest committed sequence number as this process reads it. */
bool read_seq(ecistm_t *stm, uint32_t *seq) {
  return read_locked(stm, [&] {
    void *p;
    if (pg_get(stm, Workload::kDir, &p) != Workload::kDir) return false;
    *seq = get32(p, 4);
    return pg_release(stm, p) == 0;
  });
}

[[noreturn]] void child_main(const std::string &dir, const std::string &extra, const KillPlan &plan, int out) {
  Store s(dir, extra);
  uint32_t seq0;
  if (!s.open() || !open_read(s.stm()) || !read_seq(s.stm(), &seq0)) _exit(3);
  killer::install(plan);
  uint32_t last = std::min(seq0 + kCap, Workload::kMaxSeq);
  for (uint32_t seq = seq0 + 1; seq <= last; seq++) {
    if (Workload::step(s.stm(), seq) != 0) {
      fprintf(stderr, "child: transaction %u failed: %s\n", seq, eci_error_msg());
      _exit(4);
    }
    if (write(out, &seq, sizeof seq) != (ssize_t)sizeof seq) _exit(5);
  }
  uint32_t done = kDone;
  if (write(out, &done, sizeof done) != (ssize_t)sizeof done) _exit(5);
  for (;;) pause();
}

struct Round {
  uint32_t reported = 0;   /* newest sequence number the child reported */
  bool self_killed = false; /* the child's driver fired */
  int status = 0;
};

/* Runs one child. delay_ms >= 0 kills it that long after the start unless
 * it died before; otherwise the parent waits until it dies or reports that
 * it is done. */
Round run_child(const std::string &dir, const std::string &extra, const KillPlan &plan, int delay_ms) {
  Round r;
  int p[2];
  if (pipe(p) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    child_main(dir, extra, plan, p[1]);
  }
  close(p[1]);
  int64_t deadline = now_ms() + (delay_ms >= 0 ? delay_ms : 20000);
  bool eof = false, done = false;
  auto take = [&](uint32_t v) {
    if (v == kDone)
      done = true;
    else
      r.reported = v;
  };
  while (!eof && !done) {
    int64_t left = deadline - now_ms();
    if (left <= 0) break;
    struct pollfd pf = {p[0], POLLIN, 0};
    if (poll(&pf, 1, (int)left) <= 0) continue;
    uint32_t v;
    ssize_t n = read(p[0], &v, sizeof v);
    if (n == (ssize_t)sizeof v)
      take(v);
    else
      eof = true;
  }
  if (!eof) kill(pid, SIGKILL);
  waitpid(pid, &r.status, 0);
  uint32_t v;
  while (read(p[0], &v, sizeof v) == (ssize_t)sizeof v) take(v);
  close(p[0]);
  r.self_killed = eof && WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL;
  return r;
}

/* ---- The test --------------------------------------------------------- */

struct Mode {
  const char *name;
  const char *extra;
  std::vector<KillPlan> plans;
};

const Mode kModes[] = {
    {"trn",
     "",
     {
         {Ev::WriteJnl, 1, false, "first journal write of a transaction"},
         {Ev::WriteJnl, 90, false, "journal write inside a large transaction"},
         {Ev::SyncJnl, 1, true, "records flushed, journal header not yet written"},
         {Ev::SyncJnl, 2, true, "after prepare: journal header flushed"},
         {Ev::WriteDat, 1, false, "copy into the data file: before the first block"},
         {Ev::WriteDat, 4, true, "copy into the data file: after the fourth block"},
         {Ev::WriteDat, 40, true, "copy into the data file of a later transaction"},
         {Ev::SyncDat, 1, false, "copied, data file not flushed"},
         {Ev::SyncDat, 2, true, "committed, journal not yet emptied"},
         {Ev::TruncJnl, 1, false, "journal about to be emptied"},
         {Ev::TruncJnl, 3, true, "journal just emptied"},
     }},
    {"trn_prev",
     "CHECK_PREV=on;CHECK_CRC=on;",
     {
         {Ev::SyncJnl, 2, true, "after prepare: journal header flushed"},
         {Ev::WriteDat, 3, true, "copy into the data file"},
         {Ev::SyncDat, 1, true, "data file flushed, journal not yet renamed"},
         {Ev::RenameJnl, 1, false, "journal about to become the previous file"},
         {Ev::RenameJnl, 2, true, "journal just renamed"},
         {Ev::WriteJnl, 2, false, "journal header of a new transaction"},
     }},
    {"wal",
     "WAL=on;CHECK_POINT_SIZE=1;",
     {
         {Ev::WriteJnl, 1, false, "first WAL write of a transaction"},
         {Ev::WriteJnl, 60, true, "WAL write inside a later transaction"},
         {Ev::SyncJnl, 1, true, "after prepare: records flushed"},
         {Ev::SyncJnl, 2, true, "WAL header of the commit flushed"},
         {Ev::WriteDat, 1, false, "check-point: before the first block"},
         {Ev::WriteDat, 40, true, "check-point: in the middle"},
         {Ev::SyncDat, 1, false, "check-point copied, data file not flushed"},
         {Ev::SyncDat, 1, true, "check-point flushed, WAL not yet emptied"},
         {Ev::TruncJnl, 1, false, "WAL about to be cut"},
         {Ev::TruncJnl, 1, true, "WAL just cut"},
     }},
};

constexpr int kRandomRounds = 6;

class StmCrashTest : public StmTest, public ::testing::WithParamInterface<Mode> {
 protected:
  /* A fresh database with the workload's first transaction; base_ is the
   * update count that S adds to. */
  void new_database() {
    gen_dir_ = dir_.path() + "/g" + std::to_string(gen_++);
    ASSERT_TRUE(::mkdir(gen_dir_.c_str(), 0755) == 0);
    Store s(gen_dir_, GetParam().extra);
    ASSERT_TRUE(s.create()) << eci_error_msg();
    ASSERT_EQ(eci_stm_sync(s.stm()), 0) << eci_error_msg();
    ASSERT_EQ(Workload::setup(s.stm()), 0) << eci_error_msg();
    base_ = s.stm()->stm_bm->bm_ucnt[ECI_BM_AREA_DAT];
    seq_ = 0;
  }

  /* One child killed by plan (or after delay_ms), then the check. */
  void round(const KillPlan &plan, int delay_ms, bool tran_sync) {
    if (seq_ + kCap > Workload::kMaxSeq) {
      ASSERT_NO_FATAL_FAILURE(new_database());
    }
    std::string extra = std::string(GetParam().extra) + (tran_sync ? "TRAN_SYNC=on;" : "TRAN_SYNC=off;");
    uint32_t before = seq_;
    Round r = run_child(gen_dir_, extra, plan, delay_ms);
    ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL)
        << "the child ended by itself, status " << r.status;
    if (plan.ev != Ev::None) {
      EXPECT_TRUE(r.self_killed) << "the chosen point was never reached";
    }
    uint32_t reported = std::max(before, r.reported);

    Store s(gen_dir_, GetParam().extra);
    ASSERT_TRUE(s.open()) << "warm restart failed: " << eci_error_msg();
    ASSERT_TRUE(open_read(s.stm())) << eci_error_msg();
    uint32_t S = 0;
    ASSERT_TRUE(Workload::verify(s.stm(), &S));
    EXPECT_GE(S, reported) << "a reported commit was lost";
    EXPECT_LE(S, reported + 1) << "more than the transaction in flight appeared";
    EXPECT_EQ(s.stm()->stm_bm->bm_ucnt[ECI_BM_AREA_DAT], base_ + (int64_t)S) << "update count";
    seq_ = S;
  }

  std::string gen_dir_;
  int gen_ = 0;
  int64_t base_ = 0;
  uint32_t seq_ = 0;
};

TEST_P(StmCrashTest, ReportedCommitsSurviveKill9) {
  ASSERT_NO_FATAL_FAILURE(new_database());
  std::mt19937 rng(0x5EED0000u + (unsigned)GetParam().plans.size());
  std::uniform_int_distribution<int> delay(0, 25);
  const std::vector<KillPlan> &plans = GetParam().plans;
  size_t next = 0;
  for (int i = 0; i < kRandomRounds || next < plans.size(); i++) {
    if (i < kRandomRounds) {
      int d = delay(rng);
      SCOPED_TRACE("random kill after " + std::to_string(d) + " ms");
      ASSERT_NO_FATAL_FAILURE(round(KillPlan{Ev::None, 0, false, "random"}, d, i % 2 == 1));
    }
    if (next < plans.size()) {
      const KillPlan &p = plans[next++];
      SCOPED_TRACE(std::string("killed at: ") + p.what);
      ASSERT_NO_FATAL_FAILURE(round(p, -1, true));
    }
  }
  EXPECT_GT(seq_, 0u);
}

INSTANTIATE_TEST_SUITE_P(Journal, StmCrashTest, ::testing::ValuesIn(kModes),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
