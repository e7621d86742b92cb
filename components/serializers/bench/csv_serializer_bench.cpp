// Records per second through CsvSerializer (one line formatted, written with one fwrite and one
// flush per record, as the component writes them) beside a plain fprintf loop writing the same
// bytes with the same flushes: the copy loop is the limit. Target: ratio (plain / serializer
// time) at most 1.5. Best of alternating rounds; both files must come out byte-identical.
//
//   csv_serializer_bench [--tiny]
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../../core/tests/test_dir.h"
#include "component_framework.h"
#include "component_instance_c.h"
#include "database.h"
#include "database_corvanta.h"
#include "quorcomp_common.h"
#include "serializer_csv.h"

namespace {

using namespace quor::core;
namespace commons = corvantaquor::component::standard::serializer::commons;
namespace csv = corvantaquor::component::standard::serializer::csv;
using Clock = std::chrono::steady_clock;

const fw::BaseId PLUGIN_BASE(std::string("7d3f0c2e-4b1a-4c8e-9f00-0123456789ab"));
constexpr quor_time_t T0 = 1709618828ULL * 1000000000ULL;

// Keeps the file it writes instead of storing it, so that its bytes can be compared.
class Bench : public csv::CsvSerializer {
public:
    using CsvSerializer::CsvSerializer;
    double run(const QUOR_INCOLUMN_LIST* list, const std::vector<std::string>& records, QUOR_COLUMN_READ_RESULT* rr,
               std::string* bytes) {
        open_file(list, T0, rr);
        auto begin = Clock::now();
        for (const std::string& r : records) write_data(reinterpret_cast<const QUOR_RECORD*>(r.data()), rr);
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        std::fflush(hf->fp);
        // The framework opens the file for writing only: read it back through its descriptor path.
        std::string path = "/proc/self/fd/" + std::to_string(fileno(hf->fp));
        std::ifstream in(path, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        *bytes = all.str();
        close_file();
        return seconds;
    }
};

std::string record(quor_time_t ts, int32_t i, double d, const char* s) {
    const uint32_t n = 3, head = sizeof(QUOR_RECORD) + 4 * n;
    std::string body;
    uint32_t offsets[3];
    auto item = [&](int k, const void* v, uint32_t size) {
        offsets[k] = head + static_cast<uint32_t>(body.size());
        QUOR_RECORD_DATA h{};
        h.index = static_cast<uint16_t>(k);
        h.data_size = size;
        h.timestamp = ts;
        body.append(reinterpret_cast<const char*>(&h), sizeof h);
        body.append(static_cast<const char*>(v), size);
    };
    item(0, &i, 4);
    item(1, &d, 8);
    item(2, s, static_cast<uint32_t>(std::strlen(s)));
    QUOR_RECORD r{};
    r.data_count = n;
    r.data_size = head + static_cast<uint32_t>(body.size());
    r.timestamp = ts;
    std::string out(reinterpret_cast<const char*>(&r), sizeof r);
    out.append(reinterpret_cast<const char*>(offsets), sizeof offsets);
    return out + body;
}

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
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    *bytes = all.str();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    const int count = tiny ? 2'000 : 200'000;
    const int rounds = tiny ? 1 : 5;
    testing::TempDir tmp;
    db::Database engine = db::init("");
    auto database = db::openCorvanta((tmp / "db").string(), tmp / "files", "");
    auto framework = fw::ComponentFramework::getFramework();
    framework->setDatabase(database);
    auto info = std::make_unique<fw::ComponentInfo>();
    info->id = PLUGIN_BASE;
    info->type = fw::CompType::Native;
    info->target = QUOR_BENCH_PLUGIN;
    framework->addComponentInfo(std::move(info));
    auto instance = std::dynamic_pointer_cast<fw::ComponentInstanceC>(
        framework->createComponentInstance(PLUGIN_BASE, fw::FrameworkId("csvbench")));
    QUOR_STATUS status = quor_status_alloc();

    QUOR_INCOLUMN columns[3] = {};
    const char* names[3] = {"i", "d", "s"};
    const uint8_t types[3] = {QUOR_TYPE_INT32, QUOR_TYPE_DOUBLE, QUOR_TYPE_STRING};
    for (int c = 0; c < 3; ++c) {
        columns[c].source_component = "plc1";
        columns[c].data_name = names[c];
        columns[c].data_type = QUOR_DATA_TYPE{types[c], 0};
    }
    QUOR_INCOLUMN_LIST list{1, 3, columns};
    QUOR_COLUMN_READ_RESULT rr{};
    rr.incolumn_list = &list;
    std::vector<std::string> records;
    for (int k = 0; k < count; ++k)
        records.push_back(record(T0 + static_cast<quor_time_t>(k) * 1000000ULL, k, k * 0.25, "machine-7"));

    commons::BASE_CONFIG base;
    base.max_size_kb = 0;
    csv::CONFIG config;
    double bestSerializer = 1e30, bestPlain = 1e30;
    bool same = true;
    {
        Bench bench(base, instance->getHandle(), status, config);
        for (int r = 0; r < rounds; ++r) {
            std::string a, b;
            bestSerializer = std::min(bestSerializer, bench.run(&list, records, &rr, &a));
            bestPlain = std::min(bestPlain, plainLoop((tmp / "plain.csv").string(), count, &b));
            same = same && a == b;
        }
    }
    quor_status_free(status);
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
