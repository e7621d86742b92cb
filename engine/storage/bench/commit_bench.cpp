// Synced commits of one changed page each, the cost a writer pays for every
// transaction that must survive a crash, against SQLite in WAL mode with
// synchronous=FULL (each commit syncs the WAL) on a one-row table updated
// by its key.
//
// Sides: BM_corvanta_wal_commit (WAL=on) and BM_corvanta_trn_commit (the
// transaction file), both with TRAN_SYNC=on; BM_sqlite_commit the peer.
// Each transaction takes the locks a workspace takes, rewrites one block
// and commits. Results are microseconds per commit; the table after the
// run gives our time over SQLite's (below 1: we are faster).
#include <string.h>

#include "eci_page.h"
#include "peer_bench_util.h"

namespace {

constexpr int kCommits = 300;

/* A database of ours with one data block, synced commits. */
class CorvantaCommits {
 public:
  explicit CorvantaCommits(bool wal) : dir_(wal ? "commit_bench_wal" : "commit_bench_trn") {
    static const bool started = eci_init(nullptr, 0) == 0;
    if (!started) abort();
    pstr_ = "PATH=" + dir_.path() + ";NAME=db;BLOCK_SIZE=4096;TRAN_SYNC=on;" +
            (wal ? "WAL=on;" : "");
    par_ = eci_par_create(pstr_.c_str(), 0);
    stm_ = par_ != nullptr ? eci_stm_create(par_) : nullptr;
    if (stm_ == nullptr) abort();
    run([&] {
      void *p;
      bno_ = eci_page_new(stm_, 0, &p);
      return bno_ != 0 && eci_page_write_release(stm_, p) == 0;
    });
  }
  ~CorvantaCommits() {
    eci_stm_close(stm_);
    eci_par_destroy(par_);
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(dir_.path(), ec))
      std::filesystem::remove(e.path(), ec);
  }
  /* One transaction rewriting the block with seq. */
  void commit(uint32_t seq) {
    run([&] {
      void *p;
      if (eci_page_get(stm_, bno_, 0, &p) != bno_) return false;
      memset(p, (int)(seq & 0xFF), 4096);
      return eci_page_write_release(stm_, p) == 0;
    });
  }

 private:
  template <typename Body>
  void run(Body body) {
    const int32_t me = eci_tm_thread_self();
    bool ok = eci_stm_lock(stm_, me, ECI_STM_LOCK_RESERVED) == 0 &&
              eci_stm_check_update(stm_) >= 0 && eci_stm_begin(stm_, me) == 0 && body() &&
              eci_stm_prepare(stm_, me) == 0 &&
              eci_stm_lock(stm_, me, ECI_STM_LOCK_EXCLUSIVE) == 0 &&
              eci_stm_commit(stm_, me) == 0;
    eci_stm_unlock(stm_, me, ECI_STM_LOCK_RESERVED);
    if (!ok) abort();
  }

  BenchDir dir_;
  std::string pstr_;
  eciwkspar_t *par_ = nullptr;
  ecistm_t *stm_ = nullptr;
  uint32_t bno_ = 0;
};

template <bool Wal>
void BM_corvanta_commit(benchmark::State &state) {
  CorvantaCommits db(Wal);
  uint32_t seq = 0;
  for (auto _ : state)
    for (int i = 0; i < kCommits; i++) db.commit(++seq);
  per_op(state, kCommits);
}

#ifdef CORVANTA_BENCH_SQLITE
void BM_sqlite_commit(benchmark::State &state) {
  BenchSqlite db("commit_bench_sqlite");
  db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
          "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB); INSERT INTO t VALUES(1, zeroblob(3000));");
  sqlite3_stmt *up = db.prepare("UPDATE t SET v = ? WHERE k = 1");
  std::vector<uint8_t> blob(3000);
  uint32_t seq = 0;
  for (auto _ : state)
    for (int i = 0; i < kCommits; i++) {
      memset(blob.data(), (int)(++seq & 0xFF), blob.size());
      sqlite3_bind_blob(up, 1, blob.data(), (int)blob.size(), SQLITE_STATIC);
      if (sqlite3_step(up) != SQLITE_DONE) abort();
      sqlite3_reset(up);
    }
  per_op(state, kCommits);
}
#endif

}  // namespace

int main(int argc, char **argv) {
  bench_register("BM_corvanta_wal_commit", BM_corvanta_commit<true>);
  bench_register("BM_corvanta_trn_commit", BM_corvanta_commit<false>);
#ifdef CORVANTA_BENCH_SQLITE
  bench_register("BM_sqlite_commit", BM_sqlite_commit);
#endif
  RatioReporter reporter({"BM_corvanta_wal_", "BM_corvanta_trn_"}, "BM_sqlite_", {"commit"});
  return bench_main(argc, argv, reporter);
}
