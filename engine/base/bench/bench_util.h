/*
 * Benchmark helpers: a scratch directory for the file a benchmark program
 * works on, and the random block numbers its random workloads visit, the
 * same in every run so that results compare across builds.
 */
#ifndef CORVANTA_BENCH_BENCH_UTIL_H
#define CORVANTA_BENCH_BENCH_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../testing/port_test_util.h"
#include "eci_socket.h"

/* A fresh directory under /tmp holding bench.dat (or whatever files an
 * engine keeps there); all are removed with the directory when the object
 * goes, so it must outlive whatever has them open. A benchmark cannot run
 * without it, hence abort. */
class BenchDir {
 public:
  explicit BenchDir(const char *prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    dir_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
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

/* Seconds of the monotonic clock. */
inline double bench_now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* A loopback TCP port held for this process's servers until it exits: a
 * server binding with SO_REUSEADDR (the service server does) listens on it
 * beside the reservation, and no other process's bind to port 0 (a test
 * command run beside) takes it meanwhile. */
inline int bench_free_port() {
  static std::deque<porttest::Reservation> held;
  return held.emplace_back().port();
}

#endif /* CORVANTA_BENCH_BENCH_UTIL_H */
