// Records per second through JsonSerializer (one record object formatted, written with one
// fwrite and one flush per record, as the component writes them) beside a plain fprintf loop
// writing the same bytes with the same flushes: the copy loop is the limit. Target: ratio
// (serializer time / plain time) at most 1.5. Best of alternating rounds; both files must come
// out byte-identical and be one JSON object.
//
//   json_serializer_bench [--tiny]
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quorcomp_common.h"
#include "serializer_bench_fixture.h"
#include "serializer_json.h"

namespace {

using namespace serializer_bench;
namespace commons = corvantaquor::component::standard::serializer::commons;
namespace json = corvantaquor::component::standard::serializer::json;

double plainLoop(const std::string& path, int count, std::string* bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fprintf(f, "{\"records\":[");
    std::fflush(f);
    auto begin = Clock::now();
    for (int k = 0; k < count; ++k) {
        char iso[64];
        quorcomp_ts2str_iso_utc(iso, sizeof iso, T0 + static_cast<quor_time_t>(k) * 1000000ULL);
        std::fprintf(f, "%s{\"timestamp\":\"%s\",\"plc1:i\":%d,\"plc1:d\":%.3f,\"plc1:s\":\"%s\"}", k > 0 ? "," : "",
                     iso, k, k * 0.25, "machine-7");
        std::fflush(f);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::fprintf(f, "]}");
    std::fclose(f);
    *bytes = readAll(path);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    const int count = tiny ? 2'000 : 200'000;
    const int rounds = tiny ? 1 : 5;
    Setup setup(QUOR_BENCH_PLUGIN);
    std::vector<std::string> records;
    for (int k = 0; k < count; ++k)
        records.push_back(record(T0 + static_cast<quor_time_t>(k) * 1000000ULL, k, k * 0.25, "machine-7"));

    commons::BASE_CONFIG base;
    base.max_size_kb = 0;
    json::CONFIG config;
    double bestSerializer = 1e30, bestPlain = 1e30;
    bool same = true;
    std::string sample;
    {
        Keeping<json::JsonSerializer> bench(base, setup.handle(), setup.status, config);
        for (int r = 0; r < rounds; ++r) {
            std::string a, b;
            bestSerializer = std::min(bestSerializer, bench.run(&setup.list, records, &setup.rr, &a));
            bestPlain = std::min(bestPlain, plainLoop((setup.dir() / "plain.json").string(), count, &b));
            same = same && a == b;
            sample = a;
        }
    }
    std::printf("%d records, best of %d rounds\n", count, rounds);
    std::printf("  JsonSerializer  %12.0f records/s\n", count / bestSerializer);
    std::printf("  plain fprintf   %12.0f records/s\n", count / bestPlain);
    std::printf("  ratio (serializer time / plain time) %.2f (target: at most 1.5)\n", bestSerializer / bestPlain);
    if (!same) {
        std::printf("the two files differ: %.200s\n", sample.c_str());
        return 1;
    }
    return 0;
}
