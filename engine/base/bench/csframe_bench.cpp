// Service data frames: building a frame on one side and unpacking it on the
// other (plain, and compressed with a compressible payload), beside the
// limit, two copies of the payload; and MD5 of a login's digest inputs.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "eci_csdbuf.h"
#include "eci_digest.h"

namespace {

std::vector<char> Payload(size_t n, bool compressible) {
  std::vector<char> v(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    v[i] = compressible ? (char)('a' + (i / 64) % 8) : (char)(x >> 16);
  }
  return v;
}

void RoundTrip(benchmark::State &state, bool compress) {
  const std::vector<char> p = Payload((size_t)state.range(0), compress);
  ecidcomp_t *ctx = eci_dcomp_create();
  ecicsdbuf_t *out = eci_cs_dbuf_alloc(ECI_CS_SIDE_SERVER, ctx);
  ecicsdbuf_t *in = eci_cs_dbuf_alloc(ECI_CS_SIDE_CLIENT, ctx);
  for (auto _ : state) {
    eci_cs_dbuf_set_init(out);
    eci_cs_dbuf_set_dat(out, p.data(), (int)p.size());
    if (eci_cs_dbuf_set_end(out, ECI_CS_TYPE_KVS, compress) != 0) state.SkipWithError("set_end");
    eci_cs_dbuf_alloc_buf(in, out->len);
    memcpy(in->data, out->data, (size_t)out->len);
    in->len = out->len;
    ecicsdget_t got;
    if (eci_cs_dbuf_get(in, ECI_CS_TYPE_KVS, &got) != 0 || got.len != (int)p.size())
      state.SkipWithError("get");
    benchmark::DoNotOptimize(got.data);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
  eci_cs_dbuf_free(out);
  eci_cs_dbuf_free(in);
  eci_dcomp_dispose(ctx);
}

void BM_FramePlain(benchmark::State &state) { RoundTrip(state, false); }
BENCHMARK(BM_FramePlain)->Arg(4096)->Arg(65536)->Arg(1 << 20);

void BM_FrameCompressed(benchmark::State &state) { RoundTrip(state, true); }
BENCHMARK(BM_FrameCompressed)->Arg(4096)->Arg(65536)->Arg(1 << 20);

/* The limit of a plain round trip: the payload copied into the frame and
 * the frame copied to the receiver. */
void BM_CopyLimit(benchmark::State &state) {
  const std::vector<char> p = Payload((size_t)state.range(0), false);
  std::vector<char> frame(p.size() + 8), received(p.size() + 8);
  for (auto _ : state) {
    memcpy(frame.data() + 8, p.data(), p.size());
    memcpy(received.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(received.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyLimit)->Arg(4096)->Arg(65536)->Arg(1 << 20);

void BM_Md5(benchmark::State &state) {
  const std::vector<char> p = Payload((size_t)state.range(0), false);
  char out[ECI_DIGEST_HEX_SIZE];
  for (auto _ : state) {
    eci_md5_hex(p.data(), p.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(64)->Arg(65536);

void BM_LoginCheck(benchmark::State &state) {
  const char *ha1 = "65e7b485c87e9d2607fd02085113f36f";
  const char *nonce = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
  for (auto _ : state)
    benchmark::DoNotOptimize(eci_digest_validate_auth(ha1, nonce, "5264d459057e491cd45fc3997684ec1f"));
}
BENCHMARK(BM_LoginCheck);

}  // namespace
BENCHMARK_MAIN();
