// Memory of the core across large queries: the same SELECT of 60,000 rows answered twenty times
// by an instance's server leaves the process's resident memory within a bound of where it
// started. The server answers each query on one of its worker threads; what a query leaves
// behind on a worker (its answer, or the allocator's free pages kept for that thread) would
// add up once per worker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "application.h"
#include "database_corvanta.h"
#include "dbquery_core_fixture.h"
#include "quor_time.h"

namespace quor::core::component::testing {
namespace {

using nlohmann::json;

[[maybe_unused]] ::testing::Environment* const ENVIRONMENT =
    ::testing::AddGlobalTestEnvironment(new DbQueryCoreEnvironment);

constexpr int ROWS = 60000;
constexpr long BOUND_MB = 150;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers put their own allocator in the system library's place; it keeps freed memory
// in quarantine and per-thread caches of its own, so the figure says nothing about ours. There
// the queries are only checked, and three of them show a server answering one after another
// (twenty took longer than the test's time-out in an unoptimised build).
constexpr bool SYSTEM_ALLOCATOR = false;
constexpr int QUERIES = 3;
#else
constexpr bool SYSTEM_ALLOCATOR = true;
constexpr int QUERIES = 20;
#endif

long residentMegabytes() {
    long pages = 0, resident = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

class DbQueryMemoryTest : public DbQueryTest {};

TEST_F(DbQueryMemoryTest, LargeQueriesLeaveResidentMemoryWithinABound) {
    core();
    // Rows of the last 0.6 seconds: the memory store keeps recent rows, and every query must
    // find all of them.
    db::Column column = columnOfRecentRows("memtest/1/value", ROWS);

    int port = 0;
    startOnFreePort(&port, [](int free) {
        return json{{"address", "127.0.0.1"}, {"port", free}, {"enable_jws_verification", false}};
    });
    ASSERT_TRUE(answersPing(port)) << testLog();
    files_.write("query.json", json{{"query", "SELECT \"" + column.name() + "\" FROM cvdb"}}.dump());

    // The first answer is kept to be checked whole once the figures are taken (the test's own
    // reading of it would weigh in the same process); the others are only counted.
    auto ask = [&](bool keep) {
        const std::string out = keep ? (files_ / "answer.json").string() : "/dev/null";
        return fw::runChild("/usr/bin/curl", {"-s", "-o", out, "-w", "%{http_code} %{size_download}", "-X", "POST",
                                              "--data-binary", "@" + (files_ / "query.json").string(),
                                              interface::testing::urlOf(port, "/dbquery")});
    };
    const long before = residentMegabytes();
    long highest = before;
    std::string sizes;
    for (int i = 0; i < QUERIES; ++i) {
        fw::ChildResult answered = ask(i == 0);
        ASSERT_EQ(answered.output.substr(0, 4), "200 ") << answered.output;
        if (i == 0) sizes = answered.output.substr(4);
        highest = std::max(highest, residentMegabytes());
    }
    const long after = residentMegabytes();
    std::printf("resident memory: %ld MB before, %ld MB after %d queries of %d rows (%s bytes each), highest %ld MB\n",
                before, after, QUERIES, ROWS, sizes.c_str(), highest);
    if (SYSTEM_ALLOCATOR) {
        EXPECT_LE(after - before, BOUND_MB);
    }

    const json answer = json::parse(quor::core::testing::readFile(files_ / "answer.json"));
    EXPECT_EQ(answer.value("success", false), true) << answer.dump().substr(0, 300);
    EXPECT_EQ(answer["result"]["records"].size(), static_cast<std::size_t>(ROWS));
}

}  // namespace
}  // namespace quor::core::component::testing
