/*
 * Cursor reads as the number of columns grows: the same 6,000,000 double
 * samples of in-memory H columns at 100 Hz, held as 1 column, 100 columns
 * and 10,000 columns, read by
 *   table  a table cursor (SDTS_CUR_VTBL), one record per time with every
 *          column's value, each value read;
 *   stat1s a statistics cursor of 1-second intervals (SDTS_CUR_STAT), each
 *          interval's mean of every column read.
 * Each figure is the median of several rounds in nanoseconds per sample;
 * the last column is the 10,000-column figure over the 1-column one (what
 * a sample costs more when it is one of many columns). Targets at 10,000
 * columns: statistics at most 27 ns a sample, table at most 15.5.
 *
 *   corvanta_colscale_bench [--tiny] [--rounds=N] [--only=WIDTH]
 *     --tiny: 60,000 samples, one round (CTest); --only: one width alone
 *     (for a profile)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_cur.h"
#include "sdts_ins.h"

namespace {

const uint64_t kS = 1000000000ull;
const uint64_t kT0 = 1700000000ull * kS;
const int kRate = 100;

[[noreturn]] void fail(const char *what)
{
  fprintf(stderr, "%s: [%d] %s\n", what, sd_get_err(), sd_get_err_msg());
  abort();
}

double value_of(int col, int i) { return col * 0.25 + i * 0.5; }

class Cols {
 public:
  Cols(int ncol, int per) : ncol_(ncol), per_(per) {
    db_ = sdts_open_db(nullptr);
    if (db_ == nullptr) fail("open");
    std::string par = "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=" + std::to_string(kRate) +
                      ";SAVE_COUNT=" + std::to_string(per);
    std::vector<double> v((size_t)per);
    for (int c = 0; c < ncol; c++) {
      int cid = sdts_create_col(db_, ("c" + std::to_string(c)).c_str(), par.c_str());
      if (cid < 1) fail("create");
      for (int i = 0; i < per; i++) v[(size_t)i] = value_of(c, i);
      if (sdts_insert(db_, cid, kT0, v.data(), per) != per) fail("insert");
      ids_.push_back(cid);
    }
  }
  ~Cols() { sdts_close_db(db_); }
  uint64_t end() const { return kT0 + (uint64_t)per_ * (kS / kRate); }

  /* Every value of the table records; the count of values read. */
  long table(double *sum) const {
    sdtscur_t *c = sdts_open_cur(db_, ids_.data(), ncol_, kT0, end() - 1, 0, SDTS_CUR_VTBL);
    if (c == nullptr) fail("open table");
    std::vector<sdtscurval_t> v((size_t)ncol_);
    long n = 0;
    while (sdts_fetch_cur(c) == 1) {
      if (sdts_get_cur_val(c, v.data(), ncol_) != 0) fail("value");
      double row = 0;
      for (const sdtscurval_t &x : v) {
        double d;
        memcpy(&d, x.value, 8);
        row += d;
      }
      *sum += row;
      n += ncol_;
    }
    sdts_close_cur(c);
    return n;
  }
  /* Every column's mean of every second; the count of samples the means
   * cover. */
  long stat1s(double *sum) const {
    sdtscur_t *c = sdts_open_cur(db_, ids_.data(), ncol_, kT0, end(), kS,
                                 SDTS_CUR_INTVSTART | SDTS_CUR_EXTEND | SDTS_CUR_STAT);
    if (c == nullptr) fail("open stat");
    std::vector<sdtscurval_t> v((size_t)ncol_);
    long n = 0;
    uint64_t ts;
    while (sdts_fetch_cur(c) == 1) {
      if (sdts_get_cur_aggr(c, &ts, v.data(), ncol_) != 0) fail("aggregate");
      for (const sdtscurval_t &x : v) {
        *sum += x.stat->basic[0].mean;
        n += x.stat->basic[0].count;
      }
    }
    sdts_close_cur(c);
    return n;
  }

 private:
  sdtsdb_t *db_ = nullptr;
  int ncol_, per_;
  std::vector<int32_t> ids_;
};

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
  bool tiny = false;
  int rounds = 5, only = 0;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--tiny") == 0) tiny = true;
    else if (strncmp(argv[i], "--rounds=", 9) == 0) rounds = atoi(argv[i] + 9);
    else if (strncmp(argv[i], "--only=", 7) == 0) only = atoi(argv[i] + 7);
  }
  if (tiny) rounds = 1;
  if (rounds < 1) rounds = 1;
  if (sd_init(nullptr) != 0) fail("init");
  const long total = tiny ? 60000 : 6000000;
  const int widths[] = {1, 100, 10000};
  double table_ns[3] = {0, 0, 0}, stat_ns[3] = {0, 0, 0};
  int rc = 0;
  for (int w = 0; w < 3; w++) {
    const int ncol = tiny && widths[w] == 10000 ? 1000 : widths[w];
    if (only != 0 && ncol != only) continue;
    const int per = (int)(total / ncol);
    Cols cols(ncol, per);
    const long want = (long)per * ncol;
    std::vector<double> t, s;
    double tsum0 = 0, ssum0 = 0;
    for (int r = 0; r < rounds; r++) {
      double tsum = 0, ssum = 0;
      double a = bench_now_s();
      long tn = cols.table(&tsum);
      double b = bench_now_s();
      long sn = cols.stat1s(&ssum);
      double c = bench_now_s();
      if (tn != want || sn != want || (r > 0 && (tsum != tsum0 || ssum != ssum0))) {
        fprintf(stderr, "%d columns: read %ld and %ld of %ld samples\n", ncol, tn, sn, want);
        rc = 1;
      }
      tsum0 = tsum;
      ssum0 = ssum;
      t.push_back((b - a) * 1e9 / (double)want);
      s.push_back((c - b) * 1e9 / (double)want);
    }
    table_ns[w] = median(t);
    stat_ns[w] = median(s);
  }
  printf("ns per sample, %ld samples, median of %d rounds\n", total, rounds);
  printf("columns        1       100    %s   widest/1   target\n", tiny ? " 1,000" : "10,000");
  printf("table   %8.1f  %8.1f  %8.1f   %8.2f   <= 15.5 at 10,000\n", table_ns[0], table_ns[1], table_ns[2],
         table_ns[2] / table_ns[0]);
  printf("stat1s  %8.1f  %8.1f  %8.1f   %8.2f   <= 27 at 10,000\n", stat_ns[0], stat_ns[1], stat_ns[2],
         stat_ns[2] / stat_ns[0]);
  sd_end();
  return rc;
}
