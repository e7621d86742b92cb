/*
 * Benchmark helpers: a scratch directory for the file a benchmark program
 * works on, and the random block numbers its random workloads visit, the
 * same in every run so that results compare across builds.
 */
#ifndef CORVANTA_BENCH_BENCH_UTIL_H
#define CORVANTA_BENCH_BENCH_UTIL_H

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

/* A fresh directory under /tmp holding bench.dat; both are removed when
 * the object goes, so it must outlive whatever has the file open. A
 * benchmark cannot run without it, hence abort. */
class BenchDir {
 public:
  explicit BenchDir(const char *prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    dir_ = tmpl;
  }
  ~BenchDir() {
    unlink(file().c_str());
    rmdir(dir_.c_str());
  }
  BenchDir(const BenchDir &) = delete;
  BenchDir &operator=(const BenchDir &) = delete;

  const std::string &path() const { return dir_; }
  std::string file() const { return dir_ + "/bench.dat"; }

 private:
  std::string dir_;
};

/* 65536 block numbers from first to first + count - 1, drawn from rng; a
 * power of two, so that a workload wraps its index with a mask. */
inline std::vector<uint32_t> random_blocks(std::mt19937 &rng, uint32_t first, uint32_t count) {
  std::vector<uint32_t> v(1 << 16);
  for (auto &b : v) b = first + rng() % count;
  return v;
}

#endif /* CORVANTA_BENCH_BENCH_UTIL_H */
