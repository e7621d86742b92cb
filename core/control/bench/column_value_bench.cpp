// Writing stored values as the control service answers them: 100,000 values of a double column
// made into ColumnValue2 records of one ValueInfo and written as one JSON text, beside a plain
// snprintf loop that writes the same text byte for byte (the limit of any writer of it). Prints
// microseconds per value of each and the ratio service / snprintf (target: within 4).
//
//   quorcore_column_value_bench [--tiny]
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../foundation/tests/test_dir.h"
#include "column_value_records.h"
#include "database.h"
#include "database_corvanta.h"
#include "framework_column_info.h"

namespace {

using namespace quor::core;
using Clock = std::chrono::steady_clock;

constexpr int64_t T0 = 1'700'000'000'000'000'000;

// Values with short exact decimal forms, which both writers print alike.
double valueAt(size_t i) { return static_cast<double>(i) + 0.25; }

double serviceWrite(const db::Column& column, const std::vector<db::ColumnValue>& values, std::string& out) {
    auto begin = Clock::now();
    interface::ValueInfo info("src", "source");
    info.data.reserve(values.size());
    for (const db::ColumnValue& value : values) info.data.emplace_back(column, value);
    out = nlohmann::json(info).dump();
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

double snprintfWrite(const std::vector<db::ColumnValue>& values, std::string& out) {
    auto begin = Clock::now();
    std::string text;  // a new text each time, as the service's is
    text += "{\"data\":[";
    char line[256];
    for (size_t i = 0; i < values.size(); ++i) {
        double v;
        std::memcpy(&v, values[i].data, sizeof v);
        int n = std::snprintf(line, sizeof line,
                              "%s{\"column_type\":\"low\",\"data_type\":\"double\",\"name\":\"temp\","
                              "\"source\":\"source\",\"timestamp\":%" PRIu64 ",\"value\":%.17g}",
                              i == 0 ? "" : ",", static_cast<uint64_t>(values[i].time.nanoseconds()), v);
        text.append(line, static_cast<size_t>(n));
    }
    text += "],\"id\":\"src\",\"name\":\"source\"}";
    out = std::move(text);
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

}  // namespace

int main(int argc, char** argv) {
    bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    const size_t count = tiny ? 1'000 : 100'000;
    const int rounds = tiny ? 1 : 9;

    testing::TempDir tmp;
    db::Database engine = db::init("");
    auto database = db::openCorvanta((tmp / "db").string(), tmp / "files", "");
    db::Column column = database->createColumn("src/1/temp", db::DataType::Double, 0, {});
    column.info().additionalInfo = std::make_unique<fw::ColumnInfo>("source", "temp");

    std::vector<double> stored(count);
    std::vector<db::ColumnValue> values(count);
    for (size_t i = 0; i < count; ++i) {
        stored[i] = valueAt(i);
        values[i] = db::ColumnValue{time::QuorTime(T0 + static_cast<int64_t>(i) * 1'000'000), &stored[i], sizeof(double)};
    }

    // Alternating, so that both see the same state of the machine; the best of each.
    double bestService = 1e30, bestPlain = 1e30;
    std::string serviceText, plainText;
    for (int r = 0; r < rounds; ++r) {
        bestService = std::min(bestService, serviceWrite(column, values, serviceText));
        bestPlain = std::min(bestPlain, snprintfWrite(values, plainText));
    }
    if (serviceText != plainText) {
        std::fprintf(stderr, "the two writers wrote different texts\n");
        return 1;
    }
    const double n = static_cast<double>(count);
    std::printf("values                       %10zu (%zu bytes of JSON)\n", count, serviceText.size());
    std::printf("write_values_service         %10.3f us/value\n", 1e6 * bestService / n);
    std::printf("write_values_snprintf        %10.3f us/value\n", 1e6 * bestPlain / n);
    std::printf("ratio service / snprintf     %10.2f\n", bestService / bestPlain);
    return 0;
}
