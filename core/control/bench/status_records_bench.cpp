// Answering a status search: 30,000 stored status records of some 130 bytes (a running status
// with one error and a text parameter) read back from a componentstatus column as one range,
// decoded into ComponentStatus records and written as the StatusSearchInfo JSON, beside the
// same range read and its values copied into one buffer (the limit of any answer that has to
// read them). Prints microseconds per record of each and the ratio service / copy.
//
//   quorcore_status_records_bench [--tiny]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../foundation/tests/test_dir.h"
#include "database.h"
#include "database_corvanta.h"
#include "status_records.h"

namespace {

using namespace quor::core;
using Clock = std::chrono::steady_clock;

constexpr int64_t MS = 1'000'000;
constexpr uint64_t READ_LIMIT = 64ull << 20;  // above any range below: one uncut read

double serviceAnswer(const db::Column& column, time::QuorTime begin, time::QuorTime end,
                     const std::vector<fw::ComponentErrorType>& types, std::string& out, size_t& records) {
    auto start = Clock::now();
    db::ColumnValueList stored = column.getValuesInTimeRange(begin, end, false, READ_LIMIT);
    interface::StatusSearchInfo info(begin, end, false, interface::decodeStatusRecords(stored, types));
    records = info.statuses.size();
    out = nlohmann::json(info).dump();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double readAndCopy(const db::Column& column, time::QuorTime begin, time::QuorTime end, std::vector<uint8_t>& out,
                   size_t& records) {
    auto start = Clock::now();
    db::ColumnValueList stored = column.getValuesInTimeRange(begin, end, false, READ_LIMIT);
    out.clear();
    for (const db::ColumnValue& value : stored.values) {
        const auto* bytes = static_cast<const uint8_t*>(value.data);
        out.insert(out.end(), bytes, bytes + value.size);
    }
    records = stored.values.size();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    const size_t count = tiny ? 500 : 30'000;
    const int rounds = tiny ? 1 : 7;

    testing::TempDir tmp;
    db::Database engine = db::init("");
    auto database = db::openCorvanta((tmp / "db").string(), tmp / "files", "");
    database->setKeepTimes(3600, 100000, 100000, 100000);
    db::Column column = database->createColumn("inst/0/errors", db::DataType::ComponentStatus, 0, {});

    fw::QuorStatusImpl record;
    record.instanceStatus = 1;
    fw::QuorError error{1, {}};
    error.parameters.emplace_back(int64_t{5});
    error.parameters.emplace_back(std::string(100, 'x').c_str());
    record.errors.push_back(error);
    std::vector<uint8_t> bytes;
    record.serialize(bytes, 0);
    const std::vector<fw::ComponentErrorType> types{{0, "NO_MEMORY", {}}, {1, "BAD_PARAMETER", {"key", "value"}}};

    const time::QuorTime begin(time::QuorTime::now().nanoseconds() - 1800 * 1000 * MS);
    for (size_t i = 0; i < count; ++i) {
        if (column.insertSingleValue(bytes.data(), bytes.size(), begin + static_cast<int64_t>(i) * MS) == 0) {
            std::fprintf(stderr, "insert %zu refused\n", i);
            return 1;
        }
    }
    const time::QuorTime end = begin + static_cast<int64_t>(count) * MS;

    // Alternating, so that both see the same state of the machine; the best of each.
    double bestService = 1e30, bestCopy = 1e30;
    std::string text;
    std::vector<uint8_t> copied;
    size_t decoded = 0, read = 0;
    for (int r = 0; r < rounds; ++r) {
        bestService = std::min(bestService, serviceAnswer(column, begin, end, types, text, decoded));
        bestCopy = std::min(bestCopy, readAndCopy(column, begin, end, copied, read));
    }
    if (decoded != count || read != count) {
        std::fprintf(stderr, "read %zu and decoded %zu of %zu records\n", read, decoded, count);
        return 1;
    }
    const double n = static_cast<double>(count);
    std::printf("records                      %10zu (%zu bytes each, %zu bytes of JSON)\n", count, bytes.size(),
                text.size());
    std::printf("status_search_service        %10.3f us/record\n", 1e6 * bestService / n);
    std::printf("status_search_read_copy      %10.3f us/record\n", 1e6 * bestCopy / n);
    std::printf("ratio service / read_copy    %10.2f\n", bestService / bestCopy);
    return 0;
}
