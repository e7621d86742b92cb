// Records per second through CsvSerializer (one line formatted, written with one fwrite and one
// flush per record, as the component writes them) beside a plain fprintf loop writing the same
// bytes with the same flushes: the copy loop is the limit. Target: ratio (plain / serializer
// time) at most 1.5. Best of alternating rounds; both files must come out byte-identical.
//
//   csv_serializer_bench [--tiny]
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quorcomp_common.h"
#include "serializer_bench_fixture.h"
#include "serializer_csv.h"

namespace {

using namespace serializer_bench;
namespace commons = corvantaquor::component::standard::serializer::commons;
namespace csv = corvantaquor::component::standard::serializer::csv;

double plainLoop(const std::string& path, int count, std::string* bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    auto begin = Clock::now();
    for (int k = 0; k < count; ++k) {
        char iso[64];
        quorcomp_ts2str_iso_utc(iso, sizeof iso, T0 + static_cast<quor_time_t>(k) * 1000000ULL);
        std::fprintf(f, "%s,%d,%.3f,\"%s\"\n", iso, k, k * 0.25, "machine-7");
        std::fflush(f);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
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
    csv::CONFIG config;
    double bestSerializer = 1e30, bestPlain = 1e30;
    bool same = true;
    {
        Keeping<csv::CsvSerializer> bench(base, setup.handle(), setup.status, config);
        for (int r = 0; r < rounds; ++r) {
            std::string a, b;
            bestSerializer = std::min(bestSerializer, bench.run(&setup.list, records, &setup.rr, &a));
            bestPlain = std::min(bestPlain, plainLoop((setup.dir() / "plain.csv").string(), count, &b));
            same = same && a == b;
        }
    }
    std::printf("%d records, best of %d rounds\n", count, rounds);
    std::printf("  CsvSerializer   %12.0f records/s\n", count / bestSerializer);
    std::printf("  plain fprintf   %12.0f records/s\n", count / bestPlain);
    std::printf("  ratio (serializer time / plain time) %.2f (target: at most 1.5)\n", bestSerializer / bestPlain);
    if (!same) {
        std::printf("the two files differ\n");
        return 1;
    }
    return 0;
}
