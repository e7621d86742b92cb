// A SELECT answered as the database query component answers it: execDatabaseQuery over one
// double column of 30,000 values held in memory (select_all; a low column keeps 36,000 there)
// and the response written as JSON text,
// beside SQLite reading the same rows from a table (ts INTEGER PRIMARY KEY, v REAL) in memory
// and a plain snprintf loop writing the same JSON text byte for byte. Prints microseconds per
// row of each side, split into query and writing, and the ratio ours / SQLite's. Both sides
// must write the same text.
//
//   quorcore_database_query_bench [--tiny]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../foundation/tests/test_dir.h"
#include "component_framework.h"
#include "core_control.h"
#include "database.h"
#include "database_corvanta.h"

namespace {

using namespace quor::core;
using Clock = std::chrono::steady_clock;

constexpr int64_t T0 = 1'700'000'000'000'000'000;
constexpr int64_t STEP = 1'000'000;

// Values with short exact decimal forms, which both writers print alike.
double valueAt(size_t i) { return static_cast<double>(i) + 0.25; }

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

struct Timing {
    double query = 1e30;
    double write = 1e30;
    void keepBest(double q, double w) {
        query = std::min(query, q);
        write = std::min(write, w);
    }
};

struct Rows {
    std::vector<int64_t> ts;
    std::vector<double> v;
};

// The JSON text execDatabaseQuery's response is written as, for rows of one double column.
std::string plainText(const std::string& sql, const std::string& label, const Rows& rows) {
    std::string text = "{\"query\":\"";
    for (char c : sql) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    text += "\",\"result\":{\"record_columns\":[{\"data_array\":1,\"data_type\":\"double\",\"name\":\"";
    std::string name;
    for (char c : label) {
        if (c == '"' || c == '\\') name += '\\';
        name += c;
    }
    text += name + "\"}],\"records\":[";
    char line[512];
    for (size_t i = 0; i < rows.ts.size(); ++i) {
        int n = std::snprintf(line, sizeof line,
                              "%s{\"data\":[{\"data_array\":1,\"data_type\":\"double\",\"name\":\"%s\",\"value\":%.17g}],"
                              "\"record_type\":\"D\",\"timestamp\":%" PRId64 ",\"window_id\":0}",
                              i == 0 ? "" : ",", name.c_str(), rows.v[i], rows.ts[i]);
        text.append(line, static_cast<size_t>(n));
    }
    text += "]},\"success\":true,\"timestamp_unit\":\"nanosecond\"}";
    return text;
}

int fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    const size_t count = tiny ? 1'000 : 30'000;
    const int rounds = tiny ? 1 : 7;

    testing::TempDir tmp;
    db::Database engine = db::init("");
    auto database = db::openCorvanta((tmp / "db").string(), tmp / "files", "");
    database->setKeepTimes(3600, 0, 0, 0);
    db::Column column = database->createColumn("src/1/temp", db::DataType::Double, 0, {});
    for (size_t i = 0; i < count; ++i) {
        double v = valueAt(i);
        column.insertSingleValue(&v, time::QuorTime(T0 + static_cast<int64_t>(i) * STEP));
    }
    std::shared_ptr<fw::ComponentFramework> framework = fw::ComponentFramework::getFramework();
    framework->setDatabase(database);
    interface::CoreControl control(framework, database);
    interface::DatabaseQueryRequest request;
    request.query = "SELECT \"" + column.name() + "\" FROM cvdb";

    sqlite3* lite = nullptr;
    if (sqlite3_open(":memory:", &lite) != SQLITE_OK) return fail("sqlite3_open failed");
    sqlite3_exec(lite, "CREATE TABLE t (ts INTEGER PRIMARY KEY, v REAL); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(lite, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr);
    for (size_t i = 0; i < count; ++i) {
        sqlite3_bind_int64(insert, 1, T0 + static_cast<int64_t>(i) * STEP);
        sqlite3_bind_double(insert, 2, valueAt(i));
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr);

    // Alternating, so that both see the same state of the machine; the best of each.
    Timing ours, theirs;
    std::string ourText, theirText;
    for (int r = 0; r < rounds; ++r) {
        auto begin = Clock::now();
        auto answer = control.execDatabaseQuery(request, time::QuorTime(60'000'000'000));
        auto queried = Clock::now();
        ourText = nlohmann::json(answer.payload).dump();
        ours.keepBest(seconds(begin, queried), seconds(queried, Clock::now()));
        if (!answer.payload.success || answer.payload.result.records.size() != count)
            return fail(("the query did not answer every row: " + nlohmann::json(answer.payload).dump().substr(0, 300) + " rows " + std::to_string(answer.payload.result.records.size())).c_str());

        begin = Clock::now();
        Rows rows;
        rows.ts.reserve(count);
        rows.v.reserve(count);
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(lite, "SELECT ts, v FROM t ORDER BY ts", -1, &select, nullptr);
        while (sqlite3_step(select) == SQLITE_ROW) {
            rows.ts.push_back(sqlite3_column_int64(select, 0));
            rows.v.push_back(sqlite3_column_double(select, 1));
        }
        sqlite3_finalize(select);
        queried = Clock::now();
        theirText = plainText(request.query, answer.payload.result.recordColumns.at(0).name, rows);
        theirs.keepBest(seconds(begin, queried), seconds(queried, Clock::now()));
    }
    sqlite3_close(lite);
    if (ourText != theirText) return fail("the two sides wrote different texts");

    const double n = static_cast<double>(count);
    std::printf("rows                              %10zu (%zu bytes of JSON)\n", count, ourText.size());
    std::printf("select_all query    ours          %10.3f us/row\n", 1e6 * ours.query / n);
    std::printf("select_all query    sqlite        %10.3f us/row\n", 1e6 * theirs.query / n);
    std::printf("select_all write    ours (json)   %10.3f us/row\n", 1e6 * ours.write / n);
    std::printf("select_all write    snprintf      %10.3f us/row\n", 1e6 * theirs.write / n);
    std::printf("ratio query         ours / sqlite %10.2f\n", ours.query / theirs.query);
    std::printf("ratio query+write   ours / peers  %10.2f\n", (ours.query + ours.write) / (theirs.query + theirs.write));
    return 0;
}
