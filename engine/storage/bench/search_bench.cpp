// Usage: corvanta_search_bench [--tiny] [google benchmark flags]
//
// The search kinds beside SQLite's own search tables, on files in /tmp
// with syncing off:
//
//   fillft     100,000 short texts (three to five words of 3 to 7
//              letters) indexed: our full-text index (n-grams of 2, one
//              column) against an FTS5 table with the trigram tokenizer
//   phrase     10,000 phrase searches of 4 to 8 characters cut from the
//              texts, every matching record read: our phrase search
//              against MATCH '"phrase"'
//   fillpoint  1,000,000 points indexed: our Z-order index against an
//              R*Tree of degenerate boxes
//   rect       10,000 rectangle searches (sides of up to 2% of the plane),
//              every point inside read: our rectangle search (operator
//              111) against the R*Tree's box overlap query
//
// Both sides must find the same number of records for each search; a
// difference aborts the run. --tiny runs a hundredth of everything (the
// CTest smoke run). The report ends with our time over SQLite's per
// workload.
#include <string.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "eci_bt.h"
#include "eci_ft.h"
#include "eci_zt.h"
#include "peer_bench_util.h"

namespace {

// Times index filling and searching through one set of templates that take either our index
// classes or the SQLite ones as Db. Both sides draw on the same lazily built corpus, and the
// searches share the count vectors, where the first side to run leaves the numbers that the other
// must reproduce. main has to set g_scale before the first call of corpus(), since the sizes are
// fixed from then on: at 100, the 1,000,000 points become 10,000.
int g_scale = 1; /* 100 under --tiny */

struct Corpus {
  std::vector<std::string> texts, phrases;
  std::vector<std::pair<uint32_t, uint32_t>> points;
  // A rectangle is its low corner followed by its high corner: x, y, x + w, y + h. Both search
  // methods index into it by that order.
  std::vector<std::array<uint32_t, 4>> rects;
};

// Built once, on the first call, and constant afterwards. The fixed seed gives every run the same
// data, but all lists draw from one generator in turn, so an added or moved rng() call changes
// everything generated after it.
const Corpus &corpus() {
  static const Corpus c = [] {
    Corpus k;
    std::mt19937 rng(42);
    const int ntext = 100000 / g_scale, nphrase = 10000 / g_scale;
    for (int i = 0; i < ntext; i++) {
      std::string t;
      const int words = 3 + (int)(rng() % 3);
      for (int w = 0; w < words; w++) {
        if (w > 0) t += ' ';
        const int len = 3 + (int)(rng() % 5);
        // Letters run from a to l, so a text holds just these and single spaces, and a phrase cut
        // from it never contains a quote character.
        for (int j = 0; j < len; j++) t += (char)('a' + rng() % 12);
      }
      k.texts.push_back(t);
    }
    for (int i = 0; i < nphrase; i++) {
      const std::string &t = k.texts[rng() % k.texts.size()];
      const size_t len = 4 + rng() % 5;
      // The shortest text has 11 characters (three words of three letters and two spaces) and the
      // longest phrase 8, so there is always room for the cut. With those two sizes the start is 0
      // to 2. A phrase may begin or end with a space or span words.
      const size_t at = t.size() > len ? rng() % (t.size() - len) : 0;
      k.phrases.push_back(t.substr(at, len));
    }
    const int npoint = 1000000 / g_scale, nrect = 10000 / g_scale;
    const uint32_t side = 1u << 20;
    for (int i = 0; i < npoint; i++) k.points.push_back({(uint32_t)(rng() % side), (uint32_t)(rng() % side)});
    for (int i = 0; i < nrect; i++) {
      // side / 50 is 20971, so w and h lie in 1 to 20971. Drawing x below side - w keeps x + w
      // below side, inside the range of the points.
      const uint32_t w = 1 + (uint32_t)(rng() % (side / 50)), h = 1 + (uint32_t)(rng() % (side / 50));
      const uint32_t x = (uint32_t)(rng() % (side - w)), y = (uint32_t)(rng() % (side - h));
      k.rects.push_back({x, y, x + w, y + h});
    }
    return k;
  }();
  return c;
}

std::vector<int64_t> g_ft_counts, g_zt_counts; /* found by the first side that ran */

// Entry i belongs to search i of its workload, so phrases and rectangles need separate vectors.
// The mark for a search not yet run is -1 because 0 is a valid count. The first caller's number is
// stored and then trivially equals itself; later callers are held to it.
void check_count(std::vector<int64_t> &seen, size_t i, int64_t n) {
  if (seen.size() <= i) seen.resize(i + 1, -1);
  if (seen[i] < 0) seen[i] = n;
  if (seen[i] != n) {
    fprintf(stderr, "search %zu: %lld records against %lld\n", i, (long long)n, (long long)seen[i]);
    abort();
  }
}

/* ---- Ours ----------------------------------------------------------------- */

class OurFt {
 public:
  OurFt() : store_("search_bench_ft") {
    eciidxdesc_t d = bench_index_desc(ECIIDX_KIND_FT, 3, "ft");
    d.id_worda = 2;
    d.id_wordb = 1;
    d.id_ridsize = 4;
    d.id_keytype = ECIDT_TEXT;
    d.id_rlkind = 1;
    if (eci_idx_create(store_.stm(), &d) != 0 || (idx_ = eci_idx_open(store_.stm(), &d)) == nullptr) abort();
  }
  // Closes the index while store_ still exists, as members are destroyed after this body has run.
  ~OurFt() { eci_idx_close(idx_); }
  void fill() {
    const Corpus &c = corpus();
    for (uint32_t i = 0; i < c.texts.size(); i++) {
      const void *keys[] = {c.texts[i].c_str(), nullptr};
      // The record id is the text's position as 4 raw bytes, the size declared in id_ridsize.
      if (eci_idx_insert(idx_, 0, keys, &i, 4) != 0) abort();
    }
    store_.sync();
  }
  // Counts the record ids delivered after a single fetch; if that fetch does not return 1, the
  // count is 0. The rectangle search below differs in that it sums the ids over repeated fetches.
  int64_t search(const std::string &p) {
    eciidxcur_t *cur = eci_idx_cur_prepare(idx_, 0);
    const void *k[] = {p.c_str(), nullptr};
    if (cur == nullptr || eci_idx_cur_open(cur, ECI_BT_S_PREFIX, k, nullptr, nullptr) != 0) abort();
    int64_t n = 0;
    eci_idx_cur_setdir(cur, 0);
    if (eci_idx_cur_fetch(cur) == 1) {
      void *did;
      int32_t len;
      while (eci_idx_cur_getdid(cur, &did, &len) == 1) n++;
    }
    eci_idx_cur_close(cur);
    return n;
  }

 private:
  BenchStore store_;
  eciidx_t *idx_ = nullptr;
};

class OurZt {
 public:
  OurZt() : store_("search_bench_zt") {
    eciidxdesc_t d = bench_index_desc(ECIIDX_KIND_ZT, 3, "zt");
    d.id_ridsize = 4;
    d.id_keytype = ECIDT_U32PAIR;
    if (eci_idx_create(store_.stm(), &d) != 0 || (idx_ = eci_idx_open(store_.stm(), &d)) == nullptr) abort();
  }
  ~OurZt() { eci_idx_close(idx_); }
  void fill() {
    const Corpus &c = corpus();
    for (uint32_t i = 0; i < c.points.size(); i++) {
      const uint32_t p[2] = {c.points[i].first, c.points[i].second};
      const void *keys[] = {p, nullptr};
      if (eci_idx_insert(idx_, 0, keys, &i, 4) != 0) abort();
    }
    store_.sync();
  }
  int64_t search(const std::array<uint32_t, 4> &r) {
    eciidxcur_t *cur = eci_idx_cur_prepare(idx_, 0);
    // The two corners become the lower and upper key. The SQL peer includes points on the edges,
    // so this search must do so too for the counts to agree.
    const uint32_t lo[2] = {r[0], r[1]}, hi[2] = {r[2], r[3]};
    const void *k1[] = {lo, nullptr}, *k2[] = {hi, nullptr};
    if (cur == nullptr || eci_idx_cur_open(cur, ECI_BT_S_BETWEEN, k1, k2, nullptr) != 0) abort();
    eci_idx_cur_setdir(cur, 0);
    int64_t n = 0;
    void *did;
    int32_t len;
    while (eci_idx_cur_fetch(cur) == 1)
      while (eci_idx_cur_getdid(cur, &did, &len) == 1) n++;
    eci_idx_cur_close(cur);
    return n;
  }

 private:
  BenchStore store_;
  eciidx_t *idx_ = nullptr;
};

/* ---- SQLite ---------------------------------------------------------------- */

#ifdef CORVANTA_BENCH_SQLITE
class SqliteFt {
 public:
  SqliteFt() : db_("search_bench_fts") {
    db_.exec("CREATE VIRTUAL TABLE f USING fts5(t, tokenize='trigram');");
    ins_ = db_.prepare("INSERT INTO f(rowid, t) VALUES(?, ?)");
    get_ = db_.prepare("SELECT rowid FROM f WHERE f MATCH ?");
  }
  void fill() {
    const Corpus &c = corpus();
    // One transaction around all inserts; otherwise SQLite would commit after every row.
    db_.exec("BEGIN");
    for (size_t i = 0; i < c.texts.size(); i++) {
      sqlite3_bind_int64(ins_, 1, (sqlite3_int64)i);
      sqlite3_bind_text(ins_, 2, c.texts[i].c_str(), (int)c.texts[i].size(), SQLITE_STATIC);
      if (sqlite3_step(ins_) != SQLITE_DONE) abort();
      sqlite3_reset(ins_);
    }
    db_.exec("COMMIT");
  }
  int64_t search(const std::string &p) {
    // The double quotes make FTS5 take the text as one phrase, spaces included, instead of as
    // separate terms.
    const std::string q = "\"" + p + "\"";
    // A binding outlives sqlite3_reset, while q is gone on return, so SQLite is told to keep its
    // own copy. The corpus strings in fill stay put and can be bound as static.
    sqlite3_bind_text(get_, 1, q.c_str(), (int)q.size(), SQLITE_TRANSIENT);
    int64_t n = 0;
    while (sqlite3_step(get_) == SQLITE_ROW) n++;
    sqlite3_reset(get_);
    return n;
  }

 private:
  BenchSqlite db_;
  sqlite3_stmt *ins_ = nullptr, *get_ = nullptr;
};

class SqliteRtree {
 public:
  SqliteRtree() : db_("search_bench_rtree") {
    db_.exec("CREATE VIRTUAL TABLE r USING rtree_i32(id, x0, x1, y0, y1);");
    ins_ = db_.prepare("INSERT INTO r VALUES(?, ?, ?, ?, ?)");
    // Stored boxes have x0 = x1 and y0 = y1, which turns the overlap test into point in rectangle,
    // edges included. Point (10, 20) is found in the rectangle 5, 15, 10, 25, since 10 >= 5, 10 <=
    // 10, 20 >= 15 and 20 <= 25.
    get_ = db_.prepare("SELECT id FROM r WHERE x1 >= ? AND x0 <= ? AND y1 >= ? AND y0 <= ?");
  }
  void fill() {
    const Corpus &c = corpus();
    db_.exec("BEGIN");
    for (size_t i = 0; i < c.points.size(); i++) {
      sqlite3_bind_int64(ins_, 1, (sqlite3_int64)i);
      sqlite3_bind_int64(ins_, 2, c.points[i].first);
      sqlite3_bind_int64(ins_, 3, c.points[i].first);
      sqlite3_bind_int64(ins_, 4, c.points[i].second);
      sqlite3_bind_int64(ins_, 5, c.points[i].second);
      if (sqlite3_step(ins_) != SQLITE_DONE) abort();
      sqlite3_reset(ins_);
    }
    db_.exec("COMMIT");
  }
  int64_t search(const std::array<uint32_t, 4> &r) {
    // The parameters follow the query, not the array: left, right, bottom, top are entries 0, 2,
    // 1, 3.
    sqlite3_bind_int64(get_, 1, r[0]);
    sqlite3_bind_int64(get_, 2, r[2]);
    sqlite3_bind_int64(get_, 3, r[1]);
    sqlite3_bind_int64(get_, 4, r[3]);
    int64_t n = 0;
    while (sqlite3_step(get_) == SQLITE_ROW) n++;
    sqlite3_reset(get_);
    return n;
  }

 private:
  BenchSqlite db_;
  sqlite3_stmt *ins_ = nullptr, *get_ = nullptr;
};
#endif

/* ---- Workloads --------------------------------------------------------------- */

template <typename Db>
void fill_ft(benchmark::State &s) {
  // corpus() is evaluated as an argument, so the data is generated before bench_fill starts.
  bench_fill<Db>(s, (int64_t)corpus().texts.size(), [](Db &db) { db.fill(); });
}
template <typename Db>
void phrase(benchmark::State &s) {
  Db db;
  // Filling comes before the state loop and is therefore not timed; it also makes sure the corpus
  // exists by then.
  db.fill();
  for (auto _ : s) {
    const auto &ps = corpus().phrases;
    for (size_t i = 0; i < ps.size(); i++) check_count(g_ft_counts, i, db.search(ps[i]));
  }
  per_op(s, (int64_t)corpus().phrases.size());
}
template <typename Db>
void fill_point(benchmark::State &s) {
  bench_fill<Db>(s, (int64_t)corpus().points.size(), [](Db &db) { db.fill(); });
}
template <typename Db>
void rect(benchmark::State &s) {
  Db db;
  db.fill();
  for (auto _ : s) {
    const auto &rs = corpus().rects;
    for (size_t i = 0; i < rs.size(); i++) check_count(g_zt_counts, i, db.search(rs[i]));
  }
  per_op(s, (int64_t)corpus().rects.size());
}

void reg(const std::string &name, void (*fn)(benchmark::State &)) {
  // One iteration is already a full pass over the workload. Left to choose its own count, the
  // library could call the function repeatedly, and each call would build and fill a new index.
  benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->Iterations(1);
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--tiny") == 0) {
      g_scale = 100;
      // Takes --tiny out of the arguments before they go to bench_main: program, --tiny, filter
      // becomes program, filter, with argc going from 3 to 2.
      for (int j = i; j + 1 < argc; j++) argv[j] = argv[j + 1];
      argc--;
      break;
    }
  // Registering runs nothing yet. The names must be a reporter prefix plus a workload name for the
  // two sides to be paired in the table.
  reg("BM_ours_fillft", fill_ft<OurFt>);
  reg("BM_ours_phrase", phrase<OurFt>);
  reg("BM_ours_fillpoint", fill_point<OurZt>);
  reg("BM_ours_rect", rect<OurZt>);
#ifdef CORVANTA_BENCH_SQLITE
  reg("BM_sqlite_fillft", fill_ft<SqliteFt>);
  reg("BM_sqlite_phrase", phrase<SqliteFt>);
  reg("BM_sqlite_fillpoint", fill_point<SqliteRtree>);
  reg("BM_sqlite_rect", rect<SqliteRtree>);
#endif
  RatioReporter reporter({"BM_ours_"}, "BM_sqlite_", {"fillft", "phrase", "fillpoint", "rect"});
  return bench_main(argc, argv, reporter);
}
