/*
 * Power-loss tests at block granularity, in both journal modes. A database
 * runs the workload; around one commit the test takes the bytes of every
 * file of the database at the last point that is durable (the previous
 * commit returned) and at the point the commit's writes lead to. Until the
 * flush that ends them, a power loss may keep any subset of those writes:
 * each 4 KiB block that differs takes its old or its new bytes, each file
 * its old or its new length (an append cut short; a block beyond the old
 * end that kept its old content reads as zeros), and the WAL map, which is
 * never flushed, any mix of its pages. For many such mixes the files are
 * laid out in a fresh directory and opened there (warm restart); the open
 * must succeed and show the previous commit or the new one, complete, and
 * the new one when every block and length is new.
 *
 * Transaction-file mode flushes the data file before it empties the
 * journal, so its commit is three windows: the journal written (the data
 * file as before), the pages copied into the data file (the journal whole),
 * and the journal emptied (the data file whole). WAL mode is one window:
 * the WAL and its map (no check-point here: the WAL stays well below the
 * check-point size, so the data file does not change).
 *
 * A second case tears the journal header block itself, one sector new and
 * the rest old or the other way round, beside a commit otherwise all old or
 * all new: the open shows one of the two commits, or fails and leaves the
 * files as they were. Which one happens is printed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "drv_test_util.h"
#include "stm_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kBlk = (size_t)kStmBlk;
/* A sector: the unit a disk writes whole, and where a header block tears. */
constexpr size_t kSector = 512;

/* ---- Files as bytes --------------------------------------------------- */

/* A file as a state of the disk holds it: absent, or these bytes. */
struct Image {
  bool exists = false;
  Bytes bytes;
  bool operator==(const Image &o) const { return exists == o.exists && bytes == o.bytes; }
};
using Files = std::map<std::string, Image>;

/* Every regular file of dir, by name. */
Files snapshot(const std::string &dir) {
  Files f;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return f;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    struct stat st;
    if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t n = file_size(dir + "/" + name);
    Image &img = f[name];
    if (n >= 0) img.bytes = read_bytes(dir + "/" + name, 0, (size_t)n);
    img.exists = n >= 0 && img.bytes.size() == (size_t)n;
  }
  closedir(d);
  return f;
}

/* The files that exist. */
Files present(Files f) {
  for (auto it = f.begin(); it != f.end();) it = it->second.exists ? std::next(it) : f.erase(it);
  return f;
}

/* Empties dir and writes files into it. */
bool lay_out(const std::string &dir, const Files &files) {
  for (const auto &[name, img] : snapshot(dir))
    if (::unlink((dir + "/" + name).c_str()) != 0) return false;
  for (const auto &[name, img] : files) {
    if (!img.exists) continue;
    int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = img.bytes.empty() || ::write(fd, img.bytes.data(), img.bytes.size()) == (ssize_t)img.bytes.size();
    if (::close(fd) != 0 || !ok) return false;
  }
  return true;
}

bool is_journal(const std::string &name) {
  return name.size() > 4 &&
         (name.compare(name.size() - 4, 4, ".wal") == 0 || name.compare(name.size() - 4, 4, ".trn") == 0);
}

/* The journal's name among the files. */
std::string journal_name(const Files &f) {
  for (const auto &[n, i] : f)
    if (is_journal(n)) return n;
  return "";
}

/* ---- One window of a commit's writes ---------------------------------- */

/* One file's difference between the durable state and the state the
 * window's writes lead to: the blocks within the new length whose bytes
 * differ (both sides read as zeros past their end) and whether the length
 * (or presence) differs. A block past the new length (a file cut short or
 * removed) has no choice of its own: a cut that did not reach the disk
 * leaves the old bytes, not zeros. */
struct Delta {
  std::string name;
  Image from, to;
  std::vector<uint32_t> blocks;
  bool len_differs = false;
  size_t bit0 = 0; /* the first of its choices among the window's bits */
  size_t bits() const { return blocks.size() + (len_differs ? 1 : 0); }
};

uint8_t byte_at(const Image &img, size_t off) { return off < img.bytes.size() ? img.bytes[off] : 0; }

/* Block n of b, zeros past its end. */
Bytes block_of(const Bytes &b, size_t n) {
  Bytes out(kBlk, 0);
  for (size_t i = 0; i < kBlk && n * kBlk + i < b.size(); i++) out[i] = b[n * kBlk + i];
  return out;
}

Delta delta_of(const std::string &name, const Image &from, const Image &to) {
  Delta d{name, from, to, {}, from.exists != to.exists || from.bytes.size() != to.bytes.size()};
  size_t end = to.bytes.size();
  for (size_t b = 0; b * kBlk < end; b++)
    for (size_t i = b * kBlk; i < (b + 1) * kBlk && i < end; i++)
      if (byte_at(from, i) != byte_at(to, i)) {
        d.blocks.push_back((uint32_t)b);
        break;
      }
  return d;
}

/* A span of a commit between two flushes: what is on disk at its start
 * (S = s_from) and what its writes make of it (S = s_to). */
struct Window {
  std::string name;
  Files from, to;
  uint32_t s_from, s_to;
};

/* A power-loss outcome: one bit per differing block (new when set), then
 * one per differing length (new when set), file after file. */
using Pick = std::vector<bool>;

struct Plan {
  std::vector<Delta> deltas; /* the files that differ */
  Files same;                /* the files that do not */
  size_t nbits = 0;

  explicit Plan(const Window &w) {
    std::set<std::string> names;
    for (const auto &[n, i] : w.from) names.insert(n);
    for (const auto &[n, i] : w.to) names.insert(n);
    for (const std::string &n : names) {
      Image a = w.from.count(n) ? w.from.at(n) : Image{};
      Image b = w.to.count(n) ? w.to.at(n) : Image{};
      if (a == b) {
        same[n] = a;
        continue;
      }
      Delta d = delta_of(n, a, b);
      d.bit0 = nbits;
      nbits += d.bits();
      deltas.push_back(std::move(d));
    }
  }

  /* The file as the pick leaves it. */
  static Image build(const Delta &d, const Pick &p) {
    bool len_new = d.len_differs ? p[d.bit0 + d.blocks.size()] : true;
    const Image &shape = len_new ? d.to : d.from;
    Image out{shape.exists, Bytes(shape.bytes.size(), 0)};
    size_t k = 0;
    for (size_t b = 0; b * kBlk < out.bytes.size(); b++) {
      while (k < d.blocks.size() && d.blocks[k] < b) k++;
      bool differs = k < d.blocks.size() && d.blocks[k] == b;
      bool past_new_end = b * kBlk >= d.to.bytes.size();
      const Image &src = past_new_end || (differs && !p[d.bit0 + k]) ? d.from : d.to;
      for (size_t i = b * kBlk; i < (b + 1) * kBlk && i < out.bytes.size(); i++) out.bytes[i] = byte_at(src, i);
    }
    return out;
  }

  Files files(const Pick &p) const {
    Files f = same;
    for (const Delta &d : deltas) f[d.name] = build(d, p);
    return f;
  }

  /* The pick with every choice that cannot show cleared: blocks past the
   * length the pick gives the file, so that equal outcomes count once. */
  Pick normal(Pick p) const {
    for (const Delta &d : deltas) {
      bool len_new = d.len_differs ? p[d.bit0 + d.blocks.size()] : true;
      const Image &shape = len_new ? d.to : d.from;
      size_t nblk = shape.exists ? (shape.bytes.size() + kBlk - 1) / kBlk : 0;
      for (size_t k = 0; k < d.blocks.size(); k++)
        if (d.blocks[k] >= nblk) p[d.bit0 + k] = false;
    }
    return p;
  }

  /* "db.wal{len new; new 0,3-5; old 1-2}" for each file that differs. */
  std::string describe(const Pick &p) const {
    std::ostringstream os;
    for (const Delta &d : deltas) {
      os << d.name << "{";
      if (d.len_differs) {
        bool len_new = p[d.bit0 + d.blocks.size()];
        os << "len " << (len_new ? "new" : "old") << " " << (len_new ? d.to : d.from).bytes.size() << "; ";
      }
      for (int want = 1; want >= 0; want--) {
        os << (want ? "new" : " old");
        bool any = false;
        for (size_t k = 0; k < d.blocks.size();) {
          if (p[d.bit0 + k] != (bool)want) {
            k++;
            continue;
          }
          size_t e = k;
          while (e + 1 < d.blocks.size() && p[d.bit0 + e + 1] == (bool)want && d.blocks[e + 1] == d.blocks[e] + 1) e++;
          os << (any ? "," : " ") << d.blocks[k];
          if (e > k) os << "-" << d.blocks[e];
          any = true;
          k = e + 1;
        }
        if (!any) os << " -";
        if (want) os << ";";
      }
      os << "} ";
    }
    return os.str();
  }

  const Delta *journal() const {
    for (const Delta &d : deltas)
      if (is_journal(d.name)) return &d;
    return nullptr;
  }
  /* The bit of the journal's header block, or -1 when it does not differ. */
  long header_bit() const {
    const Delta *j = journal();
    if (j == nullptr || j->blocks.empty() || j->blocks[0] != 0) return -1;
    return (long)j->bit0;
  }
};

/* The picks to try: all of them when they fit in budget, else the ones
 * with a meaning (all old, all new, only the journal header new or old,
 * one file new and the rest old or the other way round, everything new
 * but one block, everything old but one) and random ones (seeded) up to
 * budget. */
std::vector<Pick> picks_of(const Plan &plan, size_t budget, uint32_t seed, bool *all) {
  const size_t n = plan.nbits;
  std::vector<Pick> out;
  std::set<Pick> seen;
  auto add = [&](const Pick &p) {
    if (out.size() < budget && seen.insert(plan.normal(p)).second) out.push_back(p);
  };
  *all = n < 20 && (size_t(1) << n) <= budget;
  if (*all) {
    for (size_t m = 0; m < (size_t(1) << n); m++) {
      Pick p(n);
      for (size_t i = 0; i < n; i++) p[i] = (m >> i) & 1;
      add(p);
    }
    return out;
  }
  add(Pick(n, false));
  add(Pick(n, true));
  long h = plan.header_bit();
  if (h >= 0) {
    const Delta *j = plan.journal();
    Pick p(n, false);
    p[(size_t)h] = true;
    if (j->len_differs) p[j->bit0 + j->blocks.size()] = true;
    add(p); /* the header reached the disk, nothing else (the journal's length did) */
    for (const Delta &d : plan.deltas)
      if (d.len_differs) p[d.bit0 + d.blocks.size()] = true;
    add(p); /* the same with every length new */
    Pick q(n, true);
    q[(size_t)h] = false;
    add(q); /* everything but the header */
  }
  for (const Delta &d : plan.deltas) {
    Pick p(n, false), q(n, true);
    for (size_t i = d.bit0; i < d.bit0 + d.bits(); i++) p[i] = true, q[i] = false;
    add(p);
    add(q);
  }
  /* One block left behind, or one block ahead: for every bit, or every
   * step-th one when the bits outnumber a third of the budget. */
  size_t step = std::max<size_t>(1, n / std::max<size_t>(1, budget / 3));
  for (size_t i = 0; i < n; i += step) {
    Pick p(n, true);
    p[i] = false;
    add(p);
  }
  for (size_t i = step / 2; i < n; i += step * 2) {
    Pick p(n, false);
    p[i] = true;
    add(p);
  }
  std::mt19937 rng(seed);
  const double kBias[] = {0.5, 0.1, 0.9, 0.3, 0.7};
  for (size_t tries = 0; out.size() < budget && tries < budget * 20; tries++) {
    std::bernoulli_distribution bit(kBias[tries % 5]);
    Pick p(n);
    for (size_t i = 0; i < n; i++) p[i] = bit(rng);
    add(p);
  }
  return out;
}

/* ---- Opening a copy ---------------------------------------------------- */

/* What opening a laid-out copy showed. */
struct Outcome {
  bool opened = false;
  bool right = false; /* verified, and the update count agrees with S */
  uint32_t S = 0;
  std::string why;
};

Outcome open_copy(const std::string &dir, const std::string &extra, int64_t base_ucnt) {
  Outcome o;
  eci_error_clear_all();
  Store s(dir, extra);
  if (!s.open()) {
    o.why = std::string("open failed: ") + eci_error_msg() + " (" + std::to_string(eci_error_last_code()) + ")";
    return o;
  }
  o.opened = true;
  if (!open_read(s.stm())) {
    o.why = std::string("header not read: ") + eci_error_msg();
    return o;
  }
  ::testing::AssertionResult v = Workload::verify(s.stm(), &o.S);
  if (!v) {
    o.why = v.message();
    return o;
  }
  int64_t ucnt = s.stm()->stm_bm->bm_ucnt[ECI_BM_AREA_DAT];
  if (ucnt != base_ucnt + (int64_t)o.S) {
    o.why = "update count " + std::to_string(ucnt) + " for S=" + std::to_string(o.S);
    return o;
  }
  o.right = true;
  return o;
}

/* ---- The fixture -------------------------------------------------------- */

struct LossMode {
  const char *name;
  const char *extra;
};

void PrintTo(const LossMode &m, std::ostream *os) { *os << m.name; }

const LossMode kLossModes[] = {
    {"trn", "TRAN_SYNC=on;"},
    {"wal", "WAL=on;TRAN_SYNC=on;"},
};

/* Sequence numbers of the commits whose writes are cut: a small one (a
 * record, a few shared pages, the directory) with several commits before
 * it in the WAL, and one that rewrites all 80 shared pages (more than the
 * transaction cache holds, so some of its images reach the journal before
 * prepare). */
constexpr uint32_t kSmall = 4;
constexpr uint32_t kLarge = 9;
static_assert(kLarge % 9 == 0, "the large commit rewrites every shared page");

/* The states of one commit's files. */
struct Cut {
  uint32_t seq;
  Files before;   /* the previous commit returned */
  Files mid;      /* inside the transaction, after its early changes */
  Files prepared; /* prepare returned */
  Files after;    /* the commit returned */
};

/* A directory in memory when the machine has one (each open of a copy
 * flushes what warm restart writes, and hundreds of opens on a disk take
 * seconds), else under the test's scratch directory; removed with all it
 * holds. */
class MemDir {
 public:
  explicit MemDir(const std::string &fallback) {
    char tmpl[] = "/dev/shm/eci_powerloss_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) {
      path_ = tmpl;
      own_ = true;
    } else {
      path_ = fallback;
      ::mkdir(path_.c_str(), 0755);
    }
  }
  ~MemDir() {
    if (own_) nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
  }
  MemDir(const MemDir &) = delete;
  MemDir &operator=(const MemDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  static int remove_one(const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }
  std::string path_;
  bool own_ = false;
};

class StmPowerLossTest : public StmTest, public ::testing::WithParamInterface<LossMode> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StmTest::SetUp());
    mem_ = std::make_unique<MemDir>(dir_ / "mem");
    db_dir_ = mem_->path() + "/db";
    copy_dir_ = mem_->path() + "/copy";
    ASSERT_TRUE(::mkdir(db_dir_.c_str(), 0755) == 0 && ::mkdir(copy_dir_.c_str(), 0755) == 0);
    store_ = std::make_unique<Store>(db_dir_, GetParam().extra);
    ASSERT_TRUE(store_->create()) << eci_error_msg();
    ASSERT_EQ(eci_stm_sync(store_->stm()), 0) << eci_error_msg();
    ASSERT_EQ(Workload::setup(store_->stm()), 0) << eci_error_msg();
    base_ = store_->stm()->stm_bm->bm_ucnt[ECI_BM_AREA_DAT];
  }
  void TearDown() override {
    store_.reset();
    mem_.reset();
    StmTest::TearDown();
  }

  bool wal() const { return std::string(GetParam().name) == "wal"; }

  /* Commits the workload's transactions up to seq - 1. */
  void commit_up_to(uint32_t seq) {
    for (; seq_ + 1 < seq; seq_++) ASSERT_EQ(Workload::step(store_->stm(), seq_ + 1), 0) << eci_error_msg();
  }

  /* The reserved lock, the update check and begin, in the workspace's
   * order (as run_txn). */
  void begin_txn() {
    ecistm_t *stm = store_->stm();
    int32_t me = eci_tm_thread_self();
    ASSERT_EQ(eci_stm_lock(stm, me, ECI_STM_LOCK_RESERVED), 0) << eci_error_msg();
    ASSERT_GE(eci_stm_check_update(stm), 0) << eci_error_msg();
    ASSERT_EQ(eci_stm_begin(stm, me), 0) << eci_error_msg();
  }

  /* Commits up to seq - 1, then commit seq with the files read before it,
   * after its prepare and after it returned. early, when given, changes
   * pages inside the transaction before its workload body, and the files
   * are read once more after it. The database stays open: a close may
   * write. */
  void cut(uint32_t seq, Cut *c, const std::function<bool(ecistm_t *)> &early = nullptr) {
    ecistm_t *stm = store_->stm();
    ASSERT_NO_FATAL_FAILURE(commit_up_to(seq));
    c->seq = seq;
    c->before = snapshot(db_dir_);
    /* The workspace's order (as run_txn), with the files read between
     * prepare and commit. */
    const int32_t me = eci_tm_thread_self();
    ASSERT_NO_FATAL_FAILURE(begin_txn());
    if (early) {
      ASSERT_TRUE(early(stm)) << eci_error_msg();
      c->mid = snapshot(db_dir_);
    }
    ASSERT_TRUE(Workload::body(stm, seq)) << eci_error_msg();
    ASSERT_EQ(eci_stm_prepare(stm, me), 0) << eci_error_msg();
    c->prepared = snapshot(db_dir_);
    ASSERT_EQ(eci_stm_lock(stm, me, ECI_STM_LOCK_EXCLUSIVE), 0) << eci_error_msg();
    ASSERT_EQ(eci_stm_commit(stm, me), 0) << eci_error_msg();
    eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED);
    c->after = snapshot(db_dir_);
    seq_ = seq;
    if (wal()) {
      /* The WAL's window leaves the data file out: a check-point here
       * would flush it between the commit and the WAL's emptying. */
      ASSERT_TRUE(c->before.at("db.dat") == c->after.at("db.dat")) << "a check-point ran";
    }
    uint32_t S = 0;
    ASSERT_TRUE(Workload::verify(stm, &S));
    ASSERT_EQ(S, seq);
  }

  /* The spans between the flushes of commit c, each with the state it
   * starts from and the one it leads to. */
  std::vector<Window> windows_of(const Cut &c) const {
    const uint32_t N = c.seq - 1, N1 = c.seq;
    if (wal()) return {{"commit", c.before, c.after, N, N1}};
    /* The files of one state with the data file of another. */
    auto with_dat = [](Files f, const Files &from) {
      f["db.dat"] = from.at("db.dat");
      return f;
    };
    return {
        {"journal", c.before, c.prepared, N, N1},
        {"copy", c.prepared, with_dat(c.prepared, c.after), N1, N1},
        {"emptying", with_dat(c.prepared, c.after), c.after, N1, N1},
    };
  }

  struct Tally {
    size_t tried = 0, failed = 0;
    size_t header_ahead = 0; /* failures with the journal header new and a journal block or length old */
    size_t reported = 0;
  };

  /* Lays out and opens every pick of the window; failures beyond the first
   * few are counted, not reported one by one. */
  void run_window(const Cut &c, const Window &w, size_t budget, Tally *t) {
    Plan plan(w);
    bool all = false;
    std::vector<Pick> picks = picks_of(plan, budget, 0x9E3779B9u ^ (c.seq * 131u) ^ (uint32_t)w.name.size(), &all);
    const std::string where = std::string(GetParam().name) + " commit " + std::to_string(c.seq) + " (" + w.name + ", " +
                              std::to_string(plan.nbits) + " choices)";
    const Tally t0 = *t;
    const uint32_t N = c.seq - 1, N1 = c.seq;
    for (const Pick &p : picks) {
      ASSERT_TRUE(lay_out(copy_dir_, plan.files(p)));
      Outcome o = open_copy(copy_dir_, GetParam().extra, base_);
      bool all_new = std::all_of(p.begin(), p.end(), [](bool b) { return b; });
      bool all_old = std::none_of(p.begin(), p.end(), [](bool b) { return b; });
      std::string bad;
      if (!o.right)
        bad = o.why;
      else if (o.S != N && o.S != N1)
        bad = "shows S=" + std::to_string(o.S);
      else if (all_new && o.S != w.s_to)
        bad = "every write new, shows S=" + std::to_string(o.S);
      else if (all_old && o.S != w.s_from)
        bad = "every write old, shows S=" + std::to_string(o.S);
      t->tried++;
      if (bad.empty()) continue;
      t->failed++;
      long h = plan.header_bit();
      const Delta *j = plan.journal();
      if (h >= 0 && p[(size_t)h]) {
        bool behind = false;
        for (size_t i = j->bit0 + 1; i < j->bit0 + j->bits(); i++) behind = behind || !p[i];
        if (behind) t->header_ahead++;
      }
      if (t->reported < kReportMax) {
        t->reported++;
        ADD_FAILURE() << where << ": " << bad << "\n  files: " << plan.describe(p);
      }
    }
    printf(
        "[ power loss ] %s: %zu mixes%s, %zu failed (%zu with the journal header new and a journal block or "
        "length old)\n",
        where.c_str(), t->tried - t0.tried, all ? " (all there are)" : "", t->failed - t0.failed,
        t->header_ahead - t0.header_ahead);
  }

  /* Opens the files laid out in copy_dir_: they must show the commit
   * before c or c itself, complete. */
  ::testing::AssertionResult opens_as_one_of_two(const Cut &c) const {
    Outcome o = open_copy(copy_dir_, GetParam().extra, base_);
    if (!o.right) return ::testing::AssertionFailure() << o.why;
    if (o.S != c.seq - 1 && o.S != c.seq) return ::testing::AssertionFailure() << "shows S=" << o.S;
    return ::testing::AssertionSuccess();
  }

  /* Lays out the commit point's state of c with the stale journal blocks
   * holding their images of earlier, each alone and all at once; every
   * open must show the previous commit or c, complete. */
  void expect_older_images_open(const Cut &c, const Window &w, const Files &earlier,
                                const std::vector<size_t> &stale) const {
    const std::string j = journal_name(w.to);
    std::vector<std::vector<size_t>> cases;
    for (size_t b : stale) cases.push_back({b});
    if (stale.size() > 1) cases.push_back(stale);
    for (const auto &olds : cases) {
      Files f = w.to;
      for (size_t b : olds) {
        Bytes old = block_of(earlier.at(j).bytes, b);
        std::copy(old.begin(), old.end(), f[j].bytes.begin() + b * kBlk);
      }
      ASSERT_TRUE(lay_out(copy_dir_, f));
      EXPECT_TRUE(opens_as_one_of_two(c)) << GetParam().name << ": " << olds.size() << " journal block(s) from block "
                                          << olds.front() << " hold their earlier image";
    }
  }

  static constexpr size_t kReportMax = 4;

  std::unique_ptr<MemDir> mem_;
  std::string db_dir_, copy_dir_;
  std::unique_ptr<Store> store_;
  int64_t base_ = 0;
  uint32_t seq_ = 0;
};

/* Every mix of a commit's unflushed blocks opens as the previous commit or
 * the new one. */
TEST_P(StmPowerLossTest, AnyMixOfACommitsBlocksOpensAsOneOfTwoCommits) {
  auto t0 = std::chrono::steady_clock::now();
  Tally tally;
  for (uint32_t seq : {kSmall, kLarge}) {
    Cut c;
    ASSERT_NO_FATAL_FAILURE(cut(seq, &c));
    std::vector<Window> ws = windows_of(c);
    /* Some 300 to 400 opens a mode: the window whose flush is the commit
     * point (the records and the header go out together) gets every mix
     * of a small commit and 120 of a large one; the windows after it in
     * transaction-file mode, where the journal is whole, get fewer. */
    for (const Window &w : ws) {
      bool commit_point = ws.size() == 1 || w.name == "journal";
      ASSERT_NO_FATAL_FAILURE(run_window(c, w, commit_point ? (seq == kLarge ? 120 : 256) : 32, &tally));
    }
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  printf(
      "[ power loss ] %s: %zu of %zu mixes failed (%zu with the journal header new and a journal block or length old), "
      "%.0f ms\n",
      GetParam().name, tally.failed, tally.tried, tally.header_ahead, ms);
  EXPECT_EQ(tally.failed, 0u) << tally.failed << " of " << tally.tried << " mixes failed, " << tally.header_ahead
                              << " of them with the journal header new and a journal block or length old";
}

/* The journal header block torn at a sector: its first sector new and the
 * rest old, or the other way round, while every other write of the commit
 * is old, or every one new. The open shows one of the two commits, or
 * fails and changes no file. */
TEST_P(StmPowerLossTest, TornJournalHeaderOpensAsOneCommitOrFailsCleanly) {
  for (uint32_t seq : {kSmall, kLarge}) {
    Cut c;
    ASSERT_NO_FATAL_FAILURE(cut(seq, &c));
    const Window w = windows_of(c).front();
    Plan plan(w);
    long h = plan.header_bit();
    ASSERT_GE(h, 0) << "the commit does not write the journal header";
    const Delta &j = *plan.journal();
    const uint32_t N = c.seq - 1, N1 = c.seq;
    for (bool rest_new : {false, true}) {
      for (bool first_new : {true, false}) {
        Pick p(plan.nbits, rest_new);
        /* The journal keeps at least its header block: a journal cut
         * short before it holds no header to tear. */
        if (j.len_differs && j.from.bytes.size() < kBlk) p[j.bit0 + j.blocks.size()] = true;
        Files f = plan.files(p);
        Bytes &hdr = f[j.name].bytes;
        ASSERT_GE(hdr.size(), kBlk);
        for (size_t i = 0; i < kBlk; i++) {
          bool from_new = (i < kSector) == first_new;
          hdr[i] = byte_at(from_new ? j.to : j.from, i);
        }
        std::string what = std::string(GetParam().name) + " commit " + std::to_string(seq) + ": header " +
                           (first_new ? "first sector new, rest old" : "first sector old, rest new") +
                           "; other writes " + (rest_new ? "new" : "old");
        /* Where the old and new header differ only on one side of the
         * sector, the torn block is simply one of the two. */
        bool as_old = true, as_new = true;
        for (size_t i = 0; i < kBlk; i++) {
          as_old = as_old && hdr[i] == byte_at(j.from, i);
          as_new = as_new && hdr[i] == byte_at(j.to, i);
        }
        const char *note = as_new   ? " [torn block = whole new header]"
                           : as_old ? " [torn block = whole old header]"
                                    : "";
        ASSERT_TRUE(lay_out(copy_dir_, f));
        Outcome o = open_copy(copy_dir_, GetParam().extra, base_);
        if (o.opened) {
          EXPECT_TRUE(o.right) << what << ": opened, but " << o.why;
          EXPECT_TRUE(o.S == N || o.S == N1) << what << ": shows S=" << o.S;
          printf("[ torn header ] %s: opened, S=%u (%s)%s\n", what.c_str(), o.S,
                 o.S == N1 ? "the new commit" : "the previous commit", note);
        } else {
          Files now = snapshot(copy_dir_);
          EXPECT_TRUE(now == present(f)) << what << ": the failed open changed the files";
          printf("[ torn header ] %s: open failed cleanly: %s%s\n", what.c_str(), o.why.c_str(), note);
        }
      }
    }
  }
}

/* A power loss inside the flush of the commit point may keep the journal's
 * header and leave its length at any block boundary its appends passed
 * (the file system grows the length as it writes the appended blocks
 * back): the commit block then lies past the end. */
TEST_P(StmPowerLossTest, JournalCutShortAtAnyBlockOpensAsOneOfTwoCommits) {
  for (uint32_t seq : {kSmall, kLarge}) {
    Cut c;
    ASSERT_NO_FATAL_FAILURE(cut(seq, &c));
    const Window w = windows_of(c).front();
    const std::string jname = journal_name(w.to);
    ASSERT_FALSE(jname.empty());
    const Bytes &from = w.from.count(jname) ? w.from.at(jname).bytes : Bytes{};
    const Bytes &to = w.to.at(jname).bytes;
    ASSERT_EQ(to.size() % kBlk, 0u);
    size_t lo = std::max<size_t>(from.size(), kBlk);
    lo = (lo + kBlk - 1) / kBlk * kBlk;
    for (size_t len = lo; len < to.size(); len += kBlk) {
      Files f = w.to;
      f[jname].bytes.resize(len);
      ASSERT_TRUE(lay_out(copy_dir_, f));
      EXPECT_TRUE(opens_as_one_of_two(c))
          << GetParam().name << " commit " << seq << ": journal cut to " << len / kBlk << " of " << to.size() / kBlk
          << " blocks";
    }
  }
}

/* Files as every flush found them while it is on: the state each flush
 * made durable. The snapshot is taken before the flush itself, so it
 * holds what the flush is to make durable. */
class FlushRecorder {
 public:
  explicit FlushRecorder(const std::string &dir)
      : drv_([](eciiodrv_t &d) {
          d.sync = [](int64_t fd) {
            record();
            return eci_g_iodrv_fio.sync(fd);
          };
          d.fdatasync = [](int64_t fd) {
            record();
            return eci_g_iodrv_fio.fdatasync(fd);
          };
        }) {
    s_dir = dir;
  }
  ~FlushRecorder() { s_on = false; }
  void on() {
    s_states.clear();
    s_on = true;
  }
  std::vector<Files> off() {
    s_on = false;
    return std::move(s_states);
  }

 private:
  static void record() {
    if (s_on) s_states.push_back(snapshot(s_dir));
  }
  static inline bool s_on = false;
  static inline std::string s_dir;
  static inline std::vector<Files> s_states;
  BrokenDriver drv_;
};

/* The journal blocks past the header that held other bytes (not zeros)
 * earlier than the commit point's flush of window w, in the journal of
 * earlier: in *written_over all of them, in *stale those whose last image
 * no flush before the commit point's made durable (flushed: the files as
 * each flush of the commit found them). */
void older_images(const Window &w, const Files &earlier, const std::vector<Files> &flushed,
                  std::vector<size_t> *written_over, std::vector<size_t> *stale) {
  const std::string j = journal_name(w.to);
  const Bytes &old = earlier.at(j).bytes;
  const Bytes &to = w.to.at(j).bytes;
  Bytes durable = w.from.count(j) ? w.from.at(j).bytes : Bytes{};
  for (const Files &f : flushed) {
    if (!f.count(j) || f.at(j).bytes == to) break;
    durable = f.at(j).bytes;
  }
  for (size_t b = 1; (b + 1) * kBlk <= std::min(old.size(), to.size()); b++) {
    Bytes m = block_of(old, b);
    if (std::all_of(m.begin(), m.end(), [](uint8_t x) { return x == 0; }) || m == block_of(to, b)) continue;
    written_over->push_back(b);
    if (block_of(durable, b) != block_of(to, b)) stale->push_back(b);
  }
}

/* A page written back to the journal twice in one transaction (the
 * transaction cache is smaller than what it changes) is written over in
 * place. Unless a flush made its last image durable before the flush that
 * is the commit point, a power loss inside that flush may leave the older
 * image there, which is neither zeros nor the committed image. */
TEST_P(StmPowerLossTest, PageImageWrittenTwiceBeforeTheFlushOpensAsOneOfTwoCommits) {
  FlushRecorder rec(db_dir_);
  Cut c;
  /* Every shared page first gets a pattern that no commit keeps: more
   * pages than the transaction cache holds, so some of them reach the
   * journal before the workload body writes them again. */
  auto early = [&rec](ecistm_t *stm) {
    for (uint32_t j = 0; j < Workload::kShared; j++)
      if (!write_page(stm, Workload::kShared0 + j, Workload::kMaxSeq + 7)) return false;
    rec.on();
    return true;
  };
  ASSERT_NO_FATAL_FAILURE(cut(kLarge, &c, early));
  const std::vector<Files> flushed = rec.off();
  const Window w = windows_of(c).front();
  ASSERT_TRUE(c.mid.count(journal_name(w.to)));
  std::vector<size_t> written_over, stale;
  older_images(w, c.mid, flushed, &written_over, &stale);
  ASSERT_FALSE(written_over.empty()) << "no page image was written over in place";
  expect_older_images_open(c, w, c.mid, stale);
}

/* A transaction rolled back after its prepare leaves its records behind
 * the last commit until the next begin cuts them off; the next commit's
 * blocks take their places. Until a flush makes the cut durable, a power
 * loss may bring the rolled-back records back in place of blocks the
 * commit wrote. */
TEST_P(StmPowerLossTest, RecordsOfARolledBackPrepareOpenAsOneOfTwoCommits) {
  ecistm_t *stm = store_->stm();
  ASSERT_NO_FATAL_FAILURE(commit_up_to(kSmall));
  const int32_t me = eci_tm_thread_self();
  ASSERT_NO_FATAL_FAILURE(begin_txn());
  for (uint32_t j = 0; j < 8; j++)
    ASSERT_TRUE(write_page(stm, Workload::kShared0 + j, Workload::kMaxSeq + 9)) << eci_error_msg();
  ASSERT_EQ(eci_stm_prepare(stm, me), 0) << eci_error_msg();
  const Files rolled_back = snapshot(db_dir_);
  ASSERT_EQ(eci_stm_rollback(stm, me), 0) << eci_error_msg();
  eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED);

  FlushRecorder rec(db_dir_);
  rec.on();
  Cut c;
  ASSERT_NO_FATAL_FAILURE(cut(kSmall, &c));
  const std::vector<Files> flushed = rec.off();
  const Window w = windows_of(c).front();
  const std::string j = journal_name(w.to);
  ASSERT_TRUE(rolled_back.count(j));
  std::vector<size_t> written_over, stale;
  older_images(w, rolled_back, flushed, &written_over, &stale);
  /* Only records still in the journal when the commit began can come back:
   * a journal the rollback cut and flushed (transaction-file mode) holds
   * none. */
  const size_t kept = w.from.count(j) ? w.from.at(j).bytes.size() / kBlk : 0;
  stale.erase(std::remove_if(stale.begin(), stale.end(), [&](size_t b) { return b >= kept; }), stale.end());
  if (wal()) {
    ASSERT_FALSE(written_over.empty()) << "the commit wrote no block the rolled-back records held";
  }
  expect_older_images_open(c, w, rolled_back, stale);
}

INSTANTIATE_TEST_SUITE_P(Journal, StmPowerLossTest, ::testing::ValuesIn(kLossModes),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
