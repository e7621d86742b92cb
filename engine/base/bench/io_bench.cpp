// Block transfers through the I/O layer against plain pread/pwrite on the
// same file, so the layer's overhead (argument checks, driver lookup, the
// resource mutex) shows side by side with the system calls it wraps.
//
// Workloads: fillseq (blocks written in order), readseq, readrandom and
// writerandom over a 16 MiB file of 4 KiB blocks that stays in the page
// cache. Each workload runs as /layer and /pread (or /pwrite);
// BM_layer_cost gives the layer's fixed cost per call in nanoseconds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "eci_io.h"

namespace {

constexpr int kBlk = 4096;
constexpr uint32_t kBlocks = 4096;

struct BenchFile {
  BenchFile() {
    path = dir.file();
    par.ip_stype = ECI_IO_STYPE_FILE;
    par.ip_mode = 0644;
    par.ip_blksz = kBlk;
    res = eci_io_alloc_res();
    io = eci_io_create(ECI_IODRV_FIO, path.c_str(), &par, 1, res);
    if (res == nullptr || io == nullptr) abort();
    fd = (int)io->io_fd;
    std::vector<char> blk(kBlk, 'b');
    for (uint32_t b = 0; b < kBlocks; ++b)
      if (eci_io_write(io, b, blk.data(), res) != 0) abort();
    std::mt19937 rng(42);
    order = random_blocks(rng, 0, kBlocks);
  }
  ~BenchFile() {
    eci_io_close(io, res);
    eci_io_free_res(res);
  }

  BenchDir dir{"eci_io_bench"};
  std::string path;
  eciiopar_t par{};
  eciiores_t *res = nullptr;
  eciio_t *io = nullptr;
  int fd = -1;
  std::vector<uint32_t> order;  // random block numbers, the same for both sides
};

BenchFile &bench_file() {
  static BenchFile f;
  return f;
}

enum class Path { kLayer, kSystem };

void read_blocks(benchmark::State &state, Path path, bool random) {
  BenchFile &f = bench_file();
  std::vector<char> buf(kBlk);
  size_t i = 0;
  for (auto _ : state) {
    uint32_t b = random ? f.order[i & (f.order.size() - 1)] : (uint32_t)(i % kBlocks);
    ++i;
    if (path == Path::kLayer) {
      if (eci_io_read(f.io, b, buf.data(), f.res) != 0) state.SkipWithError("eci_io_read");
    } else {
      if (pread(f.fd, buf.data(), kBlk, (off_t)b * kBlk) != kBlk) state.SkipWithError("pread");
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kBlk);
}

void write_blocks(benchmark::State &state, Path path, bool random) {
  BenchFile &f = bench_file();
  std::vector<char> buf(kBlk, 'w');
  size_t i = 0;
  for (auto _ : state) {
    uint32_t b = random ? f.order[i & (f.order.size() - 1)] : (uint32_t)(i % kBlocks);
    ++i;
    if (path == Path::kLayer) {
      if (eci_io_write(f.io, b, buf.data(), f.res) != 0) state.SkipWithError("eci_io_write");
    } else {
      if (pwrite(f.fd, buf.data(), kBlk, (off_t)b * kBlk) != kBlk) state.SkipWithError("pwrite");
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kBlk);
}

/* The layer's own cost per block call: the same calls over a driver whose
 * transfers do nothing, so no system call hides it. */
void BM_layer_cost(benchmark::State &state, bool write) {
  BenchFile &f = bench_file();
  eciiodrv_t stub = eci_g_iodrv_fio;
  stub.read = [](int64_t, void *, int64_t len, int64_t) { return len; };
  stub.write = [](int64_t, const void *, int64_t len, int64_t) { return len; };
  const eciiodrv_t *saved = eci_g_iodrv_tbl[ECI_IODRV_FIO];
  eci_g_iodrv_tbl[ECI_IODRV_FIO] = &stub;
  std::vector<char> buf(kBlk, 's');
  size_t i = 0;
  for (auto _ : state) {
    uint32_t b = f.order[i++ & (f.order.size() - 1)];
    int rc =
        write ? eci_io_write(f.io, b, buf.data(), f.res) : eci_io_read(f.io, b, buf.data(), f.res);
    benchmark::DoNotOptimize(rc);
  }
  eci_g_iodrv_tbl[ECI_IODRV_FIO] = saved;
}

void BM_fillseq(benchmark::State &s, Path p) { write_blocks(s, p, false); }
void BM_writerandom(benchmark::State &s, Path p) { write_blocks(s, p, true); }
void BM_readseq(benchmark::State &s, Path p) { read_blocks(s, p, false); }
void BM_readrandom(benchmark::State &s, Path p) { read_blocks(s, p, true); }

BENCHMARK_CAPTURE(BM_fillseq, layer, Path::kLayer)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_fillseq, pwrite, Path::kSystem)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_writerandom, layer, Path::kLayer)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_writerandom, pwrite, Path::kSystem)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_readseq, layer, Path::kLayer)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_readseq, pread, Path::kSystem)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_readrandom, layer, Path::kLayer)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_readrandom, pread, Path::kSystem)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_layer_cost, read, false);
BENCHMARK_CAPTURE(BM_layer_cost, write, true);

}  // namespace

BENCHMARK_MAIN();
