// What the running core makes durable and when: the built-in instance synchronises the database
// every second, deletes data and files past their keep times, and the core records "Finished"
// only once the database is closed. Each test runs the real core binary on the default
// configuration with rate writers (tests/plugins/rate_writer.c) and checks the data files, the
// log, SQL answers over HTTP, and what a later process reads from the database folder.
//
// Durability window under the default settings: a sample is in a data file at most
// SYNC_PERIOD (1 s) + SYNC_LAG (3 s) + the synchronisation interval (1 s) = 5 s after its time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <ctime>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <fstream>
#include <thread>

#include "durability_fixture.h"
#include "free_port.h"

namespace quor::core::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto DURABILITY_WINDOW = 5s;
// What a loaded test machine may add to a deadline of the core's own (start-up of a process,
// a late timer); never part of what the core promises.
constexpr auto SCHEDULING_SLACK = 2s;
const std::string DBQUERY_TYPE = "30c22103-c3bd-17a1-8a0f-47e9fbec61e8";
const std::string MOVING_AVERAGE_TYPE = "dbb76b38-7d59-4c16-ab43-4e63185673c6";
const std::string COMPUTE_TYPE = "f2bc50e0-44d0-4d84-8cde-f1433456e896";
const std::string BASIC_STATISTICS_TYPE = "31c0734d-57e3-47c6-852a-0dda0fbb3847";
const std::string EVENT_DATA_TYPE = "0d4918a2-e115-1c20-d3f3-7bf98f4a0fde";
const std::string CSV_SERIALIZER_TYPE = "60d9439a-0762-43c9-81f6-c896e59a176f";

int64_t nowNs() { return time::QuorTime::now().nanoseconds(); }

template <typename Condition>
bool eventually(Clock::duration limit, Condition condition) {
    auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool hasFileOf(const fs::path& database, char kind, int group) {
    for (const DataFile& f : dataFiles(database))
        if (f.kind == kind && f.group == group) return true;
    return false;
}

// Every value of a column read through the query component's SQL, in slices of ten seconds
// from first to end (nanoseconds), as (time, value).
std::vector<StoredSample> selectAll(int port, const std::string& alias, int64_t first, int64_t end) {
    std::vector<StoredSample> samples;
    constexpr int64_t SLICE = 10'000'000'000;
    for (int64_t from = first; from < end; from += SLICE) {
        int64_t to = std::min(end, from + SLICE);
        json request = {{"query", "SELECT \"" + alias + "\" FROM cvdb WHERE _ts BETWEEN " + std::to_string(from) +
                                      " AND " + std::to_string(to) + " EXCLUSIVE"},
                        {"timeout", 60}};
        HttpAnswer answer = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                  request.dump(), urlOf(port, "/dbquery")});
        EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 500);
        if (answer.status != 200) return samples;
        json body = json::parse(answer.body);
        EXPECT_EQ(body["success"], true) << answer.body.substr(0, 500);
        for (const json& record : body["result"]["records"]) {
            if (record["data"].empty() || record["data"][0]["value"].is_null()) continue;
            samples.push_back({record["timestamp"].get<uint64_t>(), record["data"][0]["value"].get<int64_t>()});
        }
    }
    return samples;
}

// A query component started on a port free a moment before, and made again on another while its
// bind finds the port taken meanwhile (by a second test command on the machine); its port.
int startQueryOnFreePort(const DurabilityTest& test, const CoreProcess& core, const std::string& name) {
    for (int tried = 1;; ++tried) {
        const int port = quor::core::component::testing::freePort();
        const json parameter = {{"address", "127.0.0.1"}, {"port", port}, {"enable_jws_verification", false}};
        const std::string id = test.create(core, DBQUERY_TYPE, name + std::to_string(tried), parameter);
        HttpAnswer started = test.call(core, "PUT", "/components/" + id + "/start");
        if (started.status == 204) return port;
        HttpAnswer state = test.call(core, "GET", "/components/" + id);
        if (tried == 20 || state.body.find("bind or listen error") == std::string::npos) {
            ADD_FAILURE() << "the query component did not start: " << started.body << "\n" << state.body;
            return port;
        }
        test.call(core, "DELETE", "/components/" + id);
    }
}

// The newest time of the status port's "errors_run_status" of an instance.
uint64_t newestRunStatusTime(const DurabilityTest& test, const CoreProcess& core, const std::string& id) {
    HttpAnswer answer = test.call(core, "GET", "/components/" + id + "/outport/0/data/value");
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) return 0;
    const json values = json::parse(answer.body);
    for (const json& entry : values["data"])
        if (entry["name"] == "errors_run_status") return entry["timestamp"].get<uint64_t>();
    ADD_FAILURE() << "no errors_run_status in " << answer.body;
    return 0;
}

// The log lines of one column's refused inserts: ERROR lines with the refusals each stands for
// (one, or the count it gives), and the database layer's warnings.
struct RefusalLines {
    std::size_t errorLines = 0;
    uint64_t errorCount = 0;
    std::size_t warningLines = 0;
};

RefusalLines refusalLines(const std::string& log, const std::string& column) {
    static const std::regex counted(R"(\((\d+) times? since the last line\))");
    // The lines of a column taking inserts again, and at the end of the run.
    static const std::regex failed(R"(: (\d+) inserts failed since the last line)");
    RefusalLines found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(column) == std::string::npos) continue;
        std::smatch m;
        uint64_t n = 1;
        if (std::regex_search(line, m, counted) || std::regex_search(line, m, failed)) n = std::stoull(m[1]);
        if (line.find(" ERROR ") != std::string::npos) {
            ++found.errorLines;
            found.errorCount += n;
        } else if (line.find(" WARNING memory ring too small") != std::string::npos) {
            ++found.warningLines;
        }
    }
    return found;
}

// The core running, with `seconds` of each column's rate held in memory and stored data kept
// for longer than any test runs.
::testing::AssertionResult runningWithRingsOf(const DurabilityTest& test, CoreProcess& core, int seconds) {
    if (!core.waitForStatus("Running")) return ::testing::AssertionFailure() << "not running: " << core.err();
    HttpAnswer keep = test.call(core, "PUT", "/system/database/parameters",
                                R"({"memoryKeepTime": )" + std::to_string(seconds) +
                                    R"(, "storageKeepTimes": {"short": 100000, "middle": 100000, "long": 100000}})");
    if (keep.status != 200) return ::testing::AssertionFailure() << "keep times: " << keep.status << " " << keep.body;
    return ::testing::AssertionSuccess();
}

// Repeated log lines are counted over 1 s instead of the configured interval, so that a run of
// a few seconds shows several counted lines.
void countRepeatedLinesEachSecond(const fs::path& folder) {
    const fs::path configFile = folder / "quor_config.json";
    json config = json::parse(readFile(configFile));
    config["log"]["repeated_line_interval"] = 1;
    std::ofstream(configFile) << config.dump(2);
}

// The core program copied into the root of the built-in type's held-sync variant, whose
// synchronisation holds back while the file the environment variable QUOR_HOLD_SYNC names
// exists: started from there, a stored column's ring fills and refuses on demand.
fs::path heldSyncProgram(const fs::path& program) {
    fs::create_directories(fs::path(QUOR_HELD_SYNC_ROOT) / "bin");
    // A name of its own (by test): tests running side by side must not replace a program
    // another one runs.
    const fs::path copy = fs::path(QUOR_HELD_SYNC_ROOT) / "bin" /
                          (std::string("core-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    return copy;
}

using Durability = DurabilityTest;

// The suite's one long test: two writers at 1,000 values/s, one stored "short" and one "long",
// for more than 75 s; beside them, data and files stamped ten minutes back in the "middle"
// group, whose keep time is set to one minute while the core runs.
TEST_F(Durability, ThousandValuesPerSecondStayStoredWhileTheCoreRuns) {
    configure(true);
    CoreProcess core(program, dir.path());
    ASSERT_TRUE(core.waitForStatus("Running")) << core.err();

    // Keep times change while the core runs: the next deletion pass applies them.
    HttpAnswer keep = call(core, "PUT", "/system/database/parameters",
                           R"({"memoryKeepTime": 3600, "storageKeepTimes": {"short": 100000, "middle": 1, "long": 100000}})");
    ASSERT_EQ(keep.status, 200) << keep.body;

    const int queryPort = startQueryOnFreePort(*this, core, "durabilityquery");

    std::string shortId = createWriter(core, "short1", "m,1000,0", "short");
    std::string longId = createWriter(core, "long1", "m,1000,0", "long");
    std::string oldId = createWriter(core, "old1", "l,1,600", "middle");
    std::string oldFilesId = createWriter(core, "oldfiles1", "f,1,600", "middle");
    const int64_t firstValue = nowNs();
    const auto started = Clock::now();
    for (const std::string& id : {shortId, longId, oldId, oldFilesId}) start(core, id);
    // The writers' 75 s count from here: the starts are asked by curl processes, whose own
    // start a busy machine stretches by seconds.
    const auto running = Clock::now();

    // The first interval is written within the durability window of its first value.
    const fs::path database = dir.path() / "db";
    ASSERT_TRUE(eventually(DURABILITY_WINDOW + SCHEDULING_SLACK,
                           [&] { return hasFileOf(database, 'M', 0) && hasFileOf(database, 'M', 2); }))
        << "no data file " << std::chrono::duration<double>(Clock::now() - started).count() << " s after the first value";

    // The old values and files are there before their deletion.
    auto oldDataFiles = [&] {
        std::size_t n = 0;
        for (const DataFile& f : dataFiles(database)) n += f.group == 1 && f.start < std::time(nullptr) - 300;
        return n;
    };
    ASSERT_TRUE(eventually(10s, [&] { return oldDataFiles() > 0; }));
    ASSERT_TRUE(eventually(10s, [&] { return !storedFiles(dir.path() / "filetypedata", 'M').empty(); }));
    std::this_thread::sleep_for(5s);
    for (const std::string& id : {oldId, oldFilesId}) call(core, "PUT", "/components/" + id + "/stop");
    ASSERT_GT(oldDataFiles(), 0u);

    // Past the deletion pass one minute after start-up, and past 75 s of writing.
    std::this_thread::sleep_until(running + 76s);

    EXPECT_EQ(oldDataFiles(), 0u) << "stored data past its keep time is still there";
    EXPECT_TRUE(storedFiles(dir.path() / "filetypedata", 'M').empty()) << "expired files are still there";

    for (const std::string& id : {shortId, longId}) {
        json written = counts(core, id);
        EXPECT_EQ(written["refused"], 0) << id;
        EXPECT_GE(written["inserted"].get<uint64_t>(), 75'000u) << id;
    }
    // The status ports (stored "long") still take their records.
    const uint64_t now = static_cast<uint64_t>(nowNs());
    for (const std::string& id : {shortId, std::string("j2dm989c915jka6zatphtkt6rr")}) {
        uint64_t newest = newestRunStatusTime(*this, core, id);
        EXPECT_GT(newest + 5'000'000'000ull, now) << id << ": newest at " << newest;
    }

    std::string log = core.log();
    EXPECT_EQ(log.find("insert error"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("synchronisation behind"), std::string::npos);
    EXPECT_EQ(log.find("sdts_sync_db() error"), std::string::npos);

    // Every value comes back through SQL, each once and in order.
    const int64_t end = nowNs() - 1'000'000'000;
    for (const char* alias : {"short1:v", "long1:v"}) {
        std::vector<StoredSample> samples = selectAll(queryPort, alias, firstValue - 1'000'000'000, end);
        std::string fault;
        EXPECT_EQ(contiguousPrefix(samples, &fault), samples.size()) << alias << ": " << fault;
        EXPECT_GE(samples.size(), 74'000u) << alias;
        ASSERT_FALSE(samples.empty());
        EXPECT_GT(samples.back().time + 2'000'000'000, static_cast<uint64_t>(end)) << alias;
    }

    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.err();
    EXPECT_NE(core.statusText().find("\"Finished\""), std::string::npos);
}

// The analysis components write their low-rate columns at their source's rate, here 1,000
// values a second with a memory keep time of 60 s: every value a moving average and a compute
// collector wrote reaches the data files, none refused. The source's rate is declared for their
// columns, whose rings hold it for the keep time.
TEST_F(Durability, AnalysisColumnsFedAtAThousandValuesPerSecondAreStoredWhole) {
    configure(false, {QUOR_MOVING_AVERAGE_PLUGIN, QUOR_COMPUTE_PLUGIN});
    CoreProcess core(program, dir.path());
    ASSERT_TRUE(runningWithRingsOf(*this, core, 60));

    std::string source = createWriter(core, "source", "m,1000,0", "short");
    const auto sourceStarting = Clock::now();
    start(core, source);  // its column exists before the readers start
    std::string average = create(core, MOVING_AVERAGE_TYPE, "average",
                                 json{{"setting_option", "reception"},
                                      {"pattern_settings", json::array({json{
                                           {"target", json::array({json{{"source_name", "source"}, {"data_name", "v"}}})},
                                           {"moving_average", {{"period_1", 5}, {"period_2", 20},
                                                               {"analysis", {{"sma", true}, {"wma", true}, {"ema", false}}}}}}})}});
    std::string compute = create(core, COMPUTE_TYPE, "compute",
                                 json{{"variables", {{"x", {{"source_name", "source"}, {"data_name", "v"}}}}},
                                      {"expressions", json::array({json{{"output_name", "y"}, {"expression", "x * 2"},
                                                                        {"data_type", "double"}, {"triggers", {"x"}}}})}});
    for (const std::string& id : {average, compute}) {
        storeOutPort(core, id, "short");
        link(core, source, id);
        start(core, id);
    }
    // The source values written before both readers were started, at most: the requests that
    // make and start them are curl processes, which a busy machine stretched to 12 s together.
    const int64_t beforeReaders =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sourceStarting).count();
    std::this_thread::sleep_for(62s);
    std::string log = core.log();
    EXPECT_EQ(log.find("insert error"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("memory ring too small"), std::string::npos);
    EXPECT_EQ(log.find("sdts_sync_db() error"), std::string::npos);
    // A stop of the source would end its column before the compute collector, which reads it
    // seconds behind, is done: the core's own stop ends them all and writes what they hold.
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.err();

    std::vector<StoredSample> values = readStoredSamples(dir.path(), source);
    std::string fault;
    EXPECT_EQ(contiguousPrefix(values, &fault), values.size()) << fault;
    ASSERT_GE(values.size(), 60'000u);
    const int64_t last = static_cast<int64_t>(values.size()) - 1;
    // Each result follows from the source's value n: sma and wma of consecutive numbers over p
    // values are n - (p - 1) / 2 and n - (p - 1) / 3; the expression gives 2n. Each column holds
    // one result per source value, without a gap, from soon after the start to the source's
    // last value: the core asks the source to stop first, and each reader computes what it had
    // not read yet before it ends.
    struct Result {
        std::string id;
        const char* column;
        double factor;  // result = factor x n - lag
        double lag;
    } const results[] = {
        {average, "rt1-source-v-sma1", 1, 2.0},   {average, "rt1-source-v-sma2", 1, 9.5},
        {average, "rt1-source-v-wma1", 1, 4 / 3.0}, {average, "rt1-source-v-wma2", 1, 19 / 3.0},
        {compute, "y", 2, 0},
    };
    for (const Result& r : results) {
        SCOPED_TRACE(r.column);
        std::vector<StoredSample> stored = readStoredSamples(dir.path(), r.id, r.column);
        ASSERT_FALSE(stored.empty());
        const int64_t first = std::llround((realOf(stored.front()) + r.lag) / r.factor);
        EXPECT_LT(first, beforeReaders + 5'000) << "the first result stored is of source value " << first << ", "
                                                << beforeReaders << " written before the readers started";
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const double expected = r.factor * static_cast<double>(first + static_cast<int64_t>(i)) - r.lag;
            ASSERT_NEAR(realOf(stored[i]), expected, 1e-6) << "result " << i << " of " << stored.size();
        }
        // Once, under a parallel sanitizer build, the compute collector's last 3 were missing.
        EXPECT_GE(first + static_cast<int64_t>(stored.size()) - 1, last - 100) << "results missing at the end";
    }
}

// SIGTERM on a busy machine: four chains of a 1,000-values-a-second writer and a compute
// collector doubling its values, with a thread spinning on every core of the machine from before
// the signal until the core has ended. "Finished" promises that every collector computed and
// stored what its writer stored: each chain's last result doubles the writer's last value, and
// none is missing between. The collectors read their last one-second interval in chunks; the
// part after the first chunk was dropped with the departed column (86 to 161 values of a chain
// without a result).
TEST_F(Durability, SigtermOnABusyMachineStoresEveryResultOfEveryChain) {
    configure(false, {QUOR_COMPUTE_PLUGIN});
    CoreProcess core(program, dir.path());
    ASSERT_TRUE(runningWithRingsOf(*this, core, 60));
    constexpr int CHAINS = 4;
    std::vector<std::pair<std::string, std::string>> chains;
    for (int i = 0; i < CHAINS; ++i) {
        const std::string name = "source" + std::to_string(i);
        std::string source = createWriter(core, name, "m,1000,0", "short");
        std::string compute = create(core, COMPUTE_TYPE, "compute" + std::to_string(i),
                                     json{{"variables", {{"x", {{"source_name", name}, {"data_name", "v"}}}}},
                                          {"expressions", json::array({json{{"output_name", "y"}, {"expression", "x * 2"},
                                                                            {"data_type", "double"}, {"triggers", {"x"}}}})}});
        storeOutPort(core, compute, "short");
        link(core, source, compute);
        start(core, source);
        start(core, compute);
        chains.emplace_back(source, compute);
    }
    std::this_thread::sleep_for(3s);
    std::atomic<bool> spinning{true};
    std::vector<std::thread> busy;
    for (unsigned n = std::max(2u, std::thread::hardware_concurrency()); n > 0; --n)
        busy.emplace_back([&spinning] {
            while (spinning.load(std::memory_order_relaxed)) {
            }
        });
    std::this_thread::sleep_for(3s);
    core.signal(SIGTERM);
    const int status = core.wait();
    spinning.store(false);
    for (std::thread& t : busy) t.join();
    EXPECT_EQ(status, 0) << core.err();
    EXPECT_NE(core.statusText().find("\"Finished\""), std::string::npos);
    for (const auto& [source, compute] : chains) {
        SCOPED_TRACE(source);
        std::vector<StoredSample> values = readStoredSamples(dir.path(), source);
        std::vector<StoredSample> doubles = readStoredSamples(dir.path(), compute, "y");
        ASSERT_FALSE(values.empty());
        ASSERT_FALSE(doubles.empty());
        const int64_t first = std::llround(realOf(doubles.front()) / 2);
        for (std::size_t i = 0; i < doubles.size(); ++i)
            ASSERT_NEAR(realOf(doubles[i]), 2.0 * static_cast<double>(first + static_cast<int64_t>(i)), 1e-6)
                << "result " << i << " of " << doubles.size();
        EXPECT_EQ(first + static_cast<int64_t>(doubles.size()) - 1, values.back().value)
            << "values of the writer without a result";
    }
}

// A chain of analyses keeps the rate it is fed at: behind a moving average of a source of 1,000
// values a second, a second moving average, basic statistics over 5 of its values, Event Data
// copying each of its values and a compute collector doubling them. The first average declares
// the source's rate for its column, and the components behind it take that declared rate as
// they take a fixed one: their rings (memory keep time 20 s) hold 20 s of what they write, and
// every result they wrote is stored (undeclared, a ring of 200 values held a fifth of a second,
// and most results were refused).
TEST_F(Durability, AnalysisChainsKeepTheRateTheirSourceDeclared) {
    configure(false, {QUOR_MOVING_AVERAGE_PLUGIN, QUOR_BASIC_STATISTICS_PLUGIN, QUOR_EVENT_DATA_PLUGIN,
                      QUOR_COMPUTE_PLUGIN});
    CoreProcess core(program, dir.path());
    ASSERT_TRUE(runningWithRingsOf(*this, core, 20));

    auto target = [](const std::string& source, const std::string& data) {
        return json::array({json{{"source_name", source}, {"data_name", data}}});
    };
    auto average = [&](const std::string& source, const std::string& data) {
        return json{{"setting_option", "reception"},
                    {"pattern_settings",
                     json::array({json{{"target", target(source, data)},
                                       {"moving_average",
                                        {{"period_1", 5}, {"analysis", {{"sma", true}, {"wma", false}, {"ema", false}}}}}}})}};
    };
    std::string source = createWriter(core, "source", "m,1000,0", "short");
    start(core, source);  // each column exists before the instances behind it start
    std::string first = create(core, MOVING_AVERAGE_TYPE, "first", average("source", "v"));
    storeOutPort(core, first, "short");
    link(core, source, first);
    start(core, first);
    const std::string followed = "rt1-source-v-sma1";
    std::string second = create(core, MOVING_AVERAGE_TYPE, "second", average("first", followed));
    std::string stats = create(core, BASIC_STATISTICS_TYPE, "stats",
                               json{{"setting_option", "reception"},
                                    {"pattern_settings",
                                     json::array({json{{"target", target("first", followed)},
                                                       {"basic_stats", {{"window_width", 5},
                                                                        {"analysis_unit", "count"},
                                                                        {"statistics", {{"mean", true}}}}}}})}});
    std::string copies = create(core, EVENT_DATA_TYPE, "copies",
                                json{{"event_ignore_time", 0},
                                     {"event_data",
                                      {{"setting_option", "reception"},
                                       {"pattern_settings",
                                        json::array({json{{"target", target("first", followed)},
                                                          {"trigger", {{"trigger_name", "all"},
                                                                       {"condition_type", "true"},
                                                                       {"expression", "$VALUE > -1000000"}}}}})}}}});
    std::string doubled = create(core, COMPUTE_TYPE, "doubled",
                                 json{{"variables", {{"x", {{"source_name", "first"}, {"data_name", followed}}}}},
                                      {"expressions", json::array({json{{"output_name", "y"}, {"expression", "x * 2"},
                                                                        {"data_type", "double"}, {"triggers", {"x"}}}})}});
    for (const std::string& id : {second, stats, copies, doubled}) {
        storeOutPort(core, id, "short");
        link(core, first, id);
        start(core, id);
    }
    std::this_thread::sleep_for(12s);
    std::string log = core.log();
    EXPECT_EQ(log.find("insert error"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("memory ring too small"), std::string::npos);
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.err();

    std::vector<StoredSample> values = readStoredSamples(dir.path(), source);
    ASSERT_GE(values.size(), 6'000u);
    const int64_t last = static_cast<int64_t>(values.size()) - 1;
    // The first average of the source's value n is n - 2, the second n - 4; the mean of 5 of the
    // first's results ends at n - 4 too, a result every fifth value. Each column holds its
    // results without a gap, from soon after its start to near the end (the instances stop in no
    // fixed order, and the compute collector reads behind).
    struct Result {
        std::string id;
        std::string column;
        int64_t step;   // source values between results
        double factor;  // result = factor x n - lag
        double lag;
    } const results[] = {
        {second, "rt1-first-" + followed + "-sma1", 1, 1, 4},
        {stats, "rt1-first-" + followed + "-mean", 5, 1, 4},
        {copies, "ed1-first-" + followed, 1, 1, 2},
        {doubled, "y", 1, 2, 4},
    };
    for (const Result& r : results) {
        SCOPED_TRACE(r.column);
        std::vector<StoredSample> stored = readStoredSamples(dir.path(), r.id, r.column);
        ASSERT_FALSE(stored.empty());
        const int64_t from = std::llround((realOf(stored.front()) + r.lag) / r.factor);
        EXPECT_GE(static_cast<int64_t>(stored.size()) * r.step, 3'000) << "from source value " << from;
        // The first result out of its place, and the next column.
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const double expected = r.factor * static_cast<double>(from + static_cast<int64_t>(i) * r.step) - r.lag;
            if (std::fabs(realOf(stored[i]) - expected) > 1e-6) {
                ADD_FAILURE() << "result " << i << " of " << stored.size() << " is " << realOf(stored[i]) << ", not "
                              << expected;
                break;
            }
        }
        EXPECT_GT(from + static_cast<int64_t>(stored.size() - 1) * r.step, last - r.step) << "results missing at the end";
    }
    // The compute collector reads seconds behind the first average; at the stop it computes
    // what it had not read yet, so its results reach the average's last stored values (it left
    // the last 4 s, some 3,000 values, without a result).
    std::vector<StoredSample> averages = readStoredSamples(dir.path(), first, followed);
    std::vector<StoredSample> doubles = readStoredSamples(dir.path(), doubled, "y");
    ASSERT_FALSE(averages.empty());
    ASSERT_FALSE(doubles.empty());
    // The core asks the average to stop before the collector, which waits for it to end before
    // its last read: every value the average stored has its result.
    EXPECT_NEAR(realOf(doubles.back()) / 2, realOf(averages.back()), 1e-6) << "values of the average without a result";
}

// A writer refused at 2,000 values a second (a stored low-rate column that declares no rate, a
// memory keep time of 60 s: a ring of 600 values, the synchronisation held back) until 5,000 are
// refused, with the configuration's interval of
// repeated lines at 1 s: the log keeps its start-up lines and, for the writer's column, the first
// refusal, then one line an interval with the count refused since and one at the end of the run,
// from the framework and from the database layer's warning alike; the counts add up to every
// refusal.
TEST_F(Durability, ARefusedWriterCostsTheLogALineAnIntervalWithItsCount) {
    configure(false);
    countRepeatedLinesEachSecond(dir.path());
    // The synchronisation held back for the whole run: every value past the ring's 600 is refused.
    dir.write("hold_sync", "");
    ASSERT_EQ(setenv("QUOR_HOLD_SYNC", (dir.path() / "hold_sync").c_str(), 1), 0);
    CoreProcess core(heldSyncProgram(program), dir.path());
    unsetenv("QUOR_HOLD_SYNC");
    ASSERT_TRUE(runningWithRingsOf(*this, core, 60));

    const auto began = Clock::now();
    const std::string id = createWriter(core, "refused1", "r,2000,0", "short");
    start(core, id);
    EXPECT_TRUE(eventually(60s, [&] { return counts(core, id)["refused"].get<uint64_t>() >= 5'000; }))
        << "the ring did not refuse the writer: " << counts(core, id).dump();
    stopAndCount(core, id);
    const auto ran = Clock::now() - began;
    const uint64_t refused = counts(core, id)["refused"].get<uint64_t>();
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.err();

    const std::string log = core.log();
    for (const char* startUp : {"start logging.", "open database.", "core initialization finished"})
        EXPECT_NE(log.find(startUp), std::string::npos) << startUp;
    const RefusalLines lines = refusalLines(log, id + "/1/v");
    // One line at the first refusal, at most one a second after it, and one at the end of the
    // run for the refusals since the last line.
    const std::size_t most = 3 + std::chrono::duration_cast<std::chrono::seconds>(ran + SCHEDULING_SLACK).count();
    EXPECT_GE(lines.errorLines, 2u);
    EXPECT_LE(lines.errorLines, most);
    EXPECT_GE(lines.warningLines, 2u);
    EXPECT_LE(lines.warningLines, most);
    EXPECT_EQ(lines.errorCount, refused) << lines.errorLines << " lines";
}

// A file writer at 200 files a second into a ring of 600 values (as above), the synchronisation
// held back (the built-in type's held-sync variant, while a file of the test exists) until the
// ring has refused the writer, then let go: a refused file is written again, at the same time, at
// the writer's next tick. A refused file leaves nothing in the store that refuses that retry (the
// store's move never replaces a file), so the writer goes on once room is back; its refusals are
// counted in the log like any other column's; and the store holds exactly one file for each value
// inserted.
TEST_F(Durability, ARefusedFileIsStoredOnItsRetryAndCountedInTheLog) {
    const fs::path copy = heldSyncProgram(program);
    configure(false);
    countRepeatedLinesEachSecond(dir.path());
    const fs::path hold = dir.path() / "hold_sync";
    dir.write("hold_sync", "");
    ASSERT_EQ(setenv("QUOR_HOLD_SYNC", hold.c_str(), 1), 0);
    CoreProcess core(copy, dir.path());
    unsetenv("QUOR_HOLD_SYNC");
    ASSERT_TRUE(runningWithRingsOf(*this, core, 60));

    const auto began = Clock::now();
    const std::string id = createWriter(core, "files1", "f,200,0", "short");
    start(core, id);
    // Nothing is written to the data files: the ring refuses the 601st file, however slowly the
    // writer gets there. The writer tries the refused file again once a tick (100 ms): 30
    // refusals span three intervals of the log's repeated lines.
    EXPECT_TRUE(eventually(60s, [&] { return counts(core, id)["refused"].get<uint64_t>() >= 30; }))
        << "the ring never refused the writer: " << counts(core, id).dump();
    EXPECT_EQ(counts(core, id)["inserted"].get<uint64_t>(), 600u);
    fs::remove(hold);
    // A writer stuck on its first refused file would stay at the ring's 600.
    EXPECT_TRUE(eventually(60s, [&] { return counts(core, id)["inserted"].get<uint64_t>() >= 1'000; }))
        << counts(core, id).dump();
    const uint64_t inserted = stopAndCount(core, id);
    const auto ran = Clock::now() - began;
    const uint64_t refused = counts(core, id)["refused"].get<uint64_t>();
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.err();

    std::size_t inStore = 0;
    std::vector<std::string> strays;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path() / "filetypedata")) {
        const std::string name = entry.path().filename().string();
        if (name.find("_S_") != std::string::npos)
            ++inStore;
        else
            strays.push_back(name);
    }
    EXPECT_EQ(inStore, inserted);
    EXPECT_TRUE(strays.empty()) << strays.size() << " files beside the stored ones, such as " << strays.front();

    const RefusalLines lines = refusalLines(core.log(), id + "/1/v");
    EXPECT_EQ(core.log().find("could not move file"), std::string::npos);
    EXPECT_GE(lines.errorLines, 2u);
    EXPECT_LE(lines.errorLines,
              3 + std::chrono::duration_cast<std::chrono::seconds>(ran + SCHEDULING_SLACK).count());
    EXPECT_EQ(lines.errorCount, refused) << lines.errorLines << " lines";
}

// 20 s of writing, then SIGKILL: a restarted core says the run did not finish, and every value
// older than the durability window is stored, once, in order.
TEST_F(Durability, KillNineKeepsEverythingOlderThanTheDurabilityWindow) {
    configure(false);
    std::string id;
    int64_t killedAt = 0;
    {
        CoreProcess core(program, dir.path());
        ASSERT_TRUE(core.waitForStatus("Running")) << core.err();
        id = createWriter(core, "killed1", "m,1000,0", "short");
        start(core, id);
        std::this_thread::sleep_for(20s);
        killedAt = nowNs();
        core.killNow();
    }
    {
        CoreProcess again(program, dir.path());
        // The status file still says "Running" from the killed run: wait for this run's start.
        ASSERT_TRUE(eventually(60s, [&] { return runsBegun(again) == 2; })) << again.err();
        EXPECT_TRUE(std::regex_search(again.log(), std::regex("WARNING previous run did not finish: Running since "
                                                               "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+\n")))
            << again.log();
        again.signal(SIGTERM);
        EXPECT_EQ(again.wait(), 0) << again.err();
    }
    std::vector<StoredSample> samples = readStoredSamples(dir.path(), id);
    std::string fault;
    EXPECT_EQ(contiguousPrefix(samples, &fault), samples.size()) << fault;
    ASSERT_FALSE(samples.empty());
    const int64_t window = std::chrono::nanoseconds(DURABILITY_WINDOW).count();
    EXPECT_GE(static_cast<int64_t>(samples.back().time), killedAt - window)
        << "the last stored value is " << (killedAt - static_cast<int64_t>(samples.back().time)) / 1e9
        << " s older than the kill";
}

// The newest nanosecond time among the records of every file whose value the database kept in a
// CSV serializer's "output_file" (written with "output_time_nano", the time the second field);
// counts the files in *files.
uint64_t newestRecordOfKeptFiles(const fs::path& dir, const std::string& serializer, std::size_t* files = nullptr) {
    uint64_t newest = 0;
    for (const StoredValue& value : readStoredValues(dir, serializer, "output_file")) {
        const db::FileTypeData file = db::FileTypeData::fromSerialized(value.bytes.data(), value.bytes.size());
        std::ifstream in{std::string(file.path)};
        EXPECT_TRUE(in.good()) << file.path;
        if (files != nullptr) ++*files;
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            const std::size_t comma = line.find(',');
            if (comma == std::string::npos) continue;
            const std::size_t end = line.find(',', comma + 1);
            newest = std::max<uint64_t>(newest, std::stoull(line.substr(comma + 1, end - comma - 1)));
        }
    }
    return newest;
}

// A CSV serializer storing a file a second, its "output_file" kept "short", killed with kill -9
// at a moment of its run once it saved a read position (the moments vary by a fraction of a
// second between the cases, two seconds and more after the first position): the position it
// saved for a restart with "use_history_on_restart" lies no later than the newest record of the
// files the database kept, so the restart misses no record. Saved with each file's insert, it
// lay about 4 s (the durability window less the file's second) past them.
TEST_F(Durability, ASerializersSavedPositionNeverPassesTheFilesAKillKeeps) {
    configure(false, {QUOR_CSV_SERIALIZER_PLUGIN});
    for (const int extraMs : {0, 350, 700}) {
        SCOPED_TRACE("killed " + std::to_string(extraMs) + " ms later");
        fs::remove_all(dir.path() / "db");
        fs::remove_all(dir.path() / "filetypedata");
        fs::remove_all(dir.path() / "runinfo");
        // The killed run's status would read as this run's "Running".
        fs::remove(dir.path() / "app_exec_status.json");
        std::string serializer;
        {
            CoreProcess core(program, dir.path());
            ASSERT_TRUE(core.waitForStatus("Running")) << core.err();
            const std::string writer = create(core, RATE_WRITER_TYPE, "source" + std::to_string(extraMs), "m,100,0");
            serializer = create(core, CSV_SERIALIZER_TYPE, "csv" + std::to_string(extraMs),
                                json{{"header", true},
                                     {"delimiter", "comma"},
                                     {"newline_code", "lf"},
                                     {"timezone", "utc"},
                                     {"file_change", "time"},
                                     {"change_time", 1},
                                     {"max_size", 0},
                                     {"output_time_nano", true},
                                     {"use_history_on_restart", true}});
            storeOutPort(core, serializer, "short");
            link(core, writer, serializer);
            start(core, serializer);
            start(core, writer);
            // A busy machine makes the first file durable seconds later than a quiet one. The
            // position saved at the start (nothing read yet) is the first; a file's comes after it.
            const fs::path positionFile = dir.path() / "runinfo" / serializer / "last_search_time";
            const auto savedPosition = [&] {
                uint64_t position = 0;
                std::ifstream(positionFile, std::ios::binary).read(reinterpret_cast<char*>(&position), sizeof position);
                return position;
            };
            ASSERT_TRUE(eventually(60s, [&] { return savedPosition() != 0; })) << "no position saved at the start";
            const uint64_t atStart = savedPosition();
            ASSERT_TRUE(eventually(60s, [&] { return savedPosition() != atStart; })) << "no file's position saved";
            std::this_thread::sleep_for(std::chrono::milliseconds(2000 + extraMs));
            core.killNow();
        }
        std::ifstream saved(dir.path() / "runinfo" / serializer / "last_search_time", std::ios::binary);
        uint64_t position = 0;
        ASSERT_TRUE(saved.read(reinterpret_cast<char*>(&position), sizeof position)) << "no position saved";

        std::size_t files = 0;
        const uint64_t newestKept = newestRecordOfKeptFiles(dir.path(), serializer, &files);
        ASSERT_GT(files, 0u) << "a position saved, and no file kept";
        // A read may end up to a sample's period past its last record; the fault is seconds.
        EXPECT_LE(position, newestKept + 1'000'000'000)
            << "the saved position lies " << (static_cast<int64_t>(position) - static_cast<int64_t>(newestKept)) / 1e9
            << " s past the newest record of the " << files << " files kept";
    }
}

// A writer at 1,000 values a second into a CSV serializer with "use_history_on_restart", beside
// an Event Trigger over the writer whose condition never fires (its row columns, in the
// serializer's in-port too, store nothing), killed with kill -9 and made again after the restart
// as an operator's tooling does, readers first: the files hold every value the database kept of
// the writer, once. The serializer resumed from its saved position met the writer's column only
// once the writer started again, by when the Event Trigger's quiet columns had moved its read
// position on: the writer's values stored before the kill past the saved position (about 1.2 s
// of them) were in the database and in no file, and nothing counted them. Once but for what a
// kill -9 may write twice: the records of the file the database made durable in the moment (up to
// a read's wait) before the kill, whose position the serializer had not saved yet.
TEST_F(Durability, ASerializerResumedAfterAKillWritesEveryValueItsSourceStored) {
    const std::string EVENT_TRIGGER_TYPE = "187de11d-7716-ff2c-f403-a2f68c3f273a";
    configure(false, {QUOR_CSV_SERIALIZER_PLUGIN, QUOR_EVENT_TRIGGER_PLUGIN});
    const auto put = [&](const CoreProcess& core, const std::string& id, const std::string& type,
                         const json& parameter) {
        HttpAnswer made = call(core, "PUT", "/components/" + id,
                               json{{"baseid", type}, {"name", id}, {"parameter", parameter}}.dump());
        EXPECT_EQ(made.status, 201) << made.body;
        storeOutPort(core, id, "short");
    };
    const auto makeGraph = [&](const CoreProcess& core) {
        put(core, "w", RATE_WRITER_TYPE, "m,1000,0");
        put(core, "et", EVENT_TRIGGER_TYPE,
            json{{"event_ignore_time", 0},
                 {"basic_record_time", 0},
                 {"start_event",
                  {{"setting_option", "reception"},
                   {"pattern_settings",
                    json::array({json{{"target", json::array({json{{"source_name", "w"}, {"data_name", "v"}}})},
                                      {"trigger", {{"trigger_name", "never"},
                                                   {"condition_type", "raise"},
                                                   {"expression", "$VALUE < -1"}}}}})}}}});
        put(core, "csv", CSV_SERIALIZER_TYPE,
            json{{"header", true}, {"file_change", "time"}, {"change_time", 1}, {"max_size", 0},
                 {"output_time_nano", true}, {"use_history_on_restart", true}});
        link(core, "w", "csv");
        link(core, "et", "csv");
        link(core, "w", "et");
        start(core, "csv");
        start(core, "et");
        // The readers' first reads, with the Event Trigger's columns alone, before the writer.
        std::this_thread::sleep_for(1s);
        start(core, "w");
    };
    {
        CoreProcess core(program, dir.path());
        ASSERT_TRUE(core.waitForStatus("Running")) << core.err();
        makeGraph(core);
        std::this_thread::sleep_for(10s);
        core.killNow();
    }
    // Where the killed run stood: what its saved position says against the files the database kept.
    uint64_t savedPosition = 0;
    std::ifstream(dir.path() / "runinfo" / "csv" / "last_search_time", std::ios::binary)
        .read(reinterpret_cast<char*>(&savedPosition), sizeof savedPosition);
    const uint64_t keptUntil = newestRecordOfKeptFiles(dir.path(), "csv");
    {
        CoreProcess again(program, dir.path());
        ASSERT_TRUE(eventually(60s, [&] { return runsBegun(again) == 2; })) << again.err();
        makeGraph(again);
        std::this_thread::sleep_for(6s);
        stopAndCount(again, "w");
        // The in-port's delay and a file's second, with a margin.
        std::this_thread::sleep_for(6s);
        call(again, "PUT", "/components/csv/stop");
        again.signal(SIGTERM);
        EXPECT_EQ(again.wait(), 0) << again.err();
    }
    std::set<uint64_t> stored;
    for (const StoredSample& sample : readStoredSamples(dir.path(), "w")) stored.insert(sample.time);
    std::multiset<uint64_t> written;
    for (const StoredValue& value : readStoredValues(dir.path(), "csv", "output_file")) {
        const db::FileTypeData file = db::FileTypeData::fromSerialized(value.bytes.data(), value.bytes.size());
        std::ifstream in{std::string(file.path)};
        std::string line;
        std::getline(in, line);
        ASSERT_NE(line.find("w:v"), std::string::npos) << line;
        const std::size_t column = static_cast<std::size_t>(std::count(line.begin(), line.begin() + line.find("w:v"), ','));
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::stringstream row(line);
            for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
            if (fields.size() > column && !fields[column].empty()) written.insert(std::stoull(fields[1]));
        }
    }
    ASSERT_GT(stored.size(), 10'000u);
    std::vector<uint64_t> missing;
    std::set_difference(stored.begin(), stored.end(), written.begin(), written.end(), std::back_inserter(missing));
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << stored.size()
                                 << " stored values in no file, the first stamped " << missing.front();
    // Written twice only the records of a file the database made durable in the moment before the
    // kill, before the serializer's next read saved the position after it: the restart writes
    // them again, from the position saved before that file.
    std::vector<uint64_t> twice;
    for (auto at = written.begin(); at != written.end(); at = written.upper_bound(*at))
        if (written.count(*at) > 1 && (*at <= savedPosition || *at > keptUntil)) twice.push_back(*at);
    EXPECT_TRUE(twice.empty()) << twice.size() << " values written twice, stamped " << twice.front() << " to "
                               << twice.back() << "; the killed run saved the position " << savedPosition
                               << ", its kept files' newest record " << keptUntil;
}

// "Finished" promises that the database is closed: a kill the moment it appears loses nothing
// that was written before the stop.
TEST_F(Durability, FinishedIsRecordedOnlyOnceTheDatabaseIsClosed) {
    configure(false);
    CoreProcess core(program, dir.path());
    ASSERT_TRUE(core.waitForStatus("Running")) << core.err();
    std::string id = createWriter(core, "closing1", "m,1000,0", "long");
    start(core, id);
    std::this_thread::sleep_for(3s);
    uint64_t written = stopAndCount(core, id);
    core.signal(SIGTERM);
    ASSERT_TRUE(core.waitForStatus("Finished", 1ms));
    core.killNow();
    EXPECT_NE(core.log().find("core main finished."), std::string::npos);

    std::vector<StoredSample> samples = readStoredSamples(dir.path(), id);
    std::string fault;
    EXPECT_EQ(contiguousPrefix(samples, &fault), samples.size()) << fault;
    EXPECT_EQ(samples.size(), written);
}

// A synchronisation that fails every second is logged once, shown in the built-in instance's
// status, and retried: once the obstacle is gone the data reaches its files and the log says so.
TEST_F(Durability, AFailingSynchronisationIsLoggedOnceAndRetried) {
    configure(false);
    {
        CoreProcess first(program, dir.path());  // makes the database
        ASSERT_TRUE(first.waitForStatus("Running")) << first.err();
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait(), 0);
    }
    // A plain file where the data tree's year folder has to go.
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    const fs::path blocker = dir.path() / "db" / std::to_string(parts.tm_year + 1900);
    fs::remove_all(blocker);
    dir.write("db/" + blocker.filename().string(), "not a directory");

    CoreProcess core(program, dir.path());
    // The status file says "Finished" from the first run until this one writes it.
    ASSERT_TRUE(eventually(60s, [&] { return core.statusText().find("\"Running\"") != std::string::npos; }))
        << core.err();
    std::string id = createWriter(core, "blocked1", "m,100,0", "short");
    start(core, id);
    auto lines = [&](const std::string& text) {
        std::string log = core.log();
        std::size_t n = 0;
        for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    ASSERT_TRUE(eventually(30s, [&] { return lines("synchronisation to storage failed") > 0; })) << core.log();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(lines("synchronisation to storage failed"), 1u);
    EXPECT_EQ(lines("sdts_sync_db() error"), 1u);
    HttpAnswer status = call(core, "GET", "/components/j2dm989c915jka6zatphtkt6rr/status");
    EXPECT_NE(status.body.find("SYNCHRONISATION_FAILED"), std::string::npos) << status.body;

    fs::remove(blocker);
    EXPECT_TRUE(eventually(30s, [&] { return lines("synchronisation to storage works again") == 1; })) << core.log();
    EXPECT_TRUE(eventually(10s, [&] { return hasFileOf(dir.path() / "db", 'M', 0); }));
    EXPECT_EQ(counts(core, id)["refused"], 0);
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.err();
}

// A data file left half-written by a dead process is removed when the database opens; the
// built-in instance's data-loss report names it at WARNING right after start-up.
TEST_F(Durability, AFileLeftHalfWrittenIsReportedAtStartUp) {
    configure(false);
    {
        CoreProcess core(program, dir.path());
        ASSERT_TRUE(core.waitForStatus("Running")) << core.err();
        start(core, createWriter(core, "before1", "m,100,0", "short"));
        std::this_thread::sleep_for(2s);
        core.signal(SIGTERM);
        ASSERT_EQ(core.wait(), 0) << core.err();
    }
    std::vector<DataFile> files = dataFiles(dir.path() / "db");
    ASSERT_FALSE(files.empty());
    const DataFile& newest = *std::max_element(files.begin(), files.end(),
                                               [](const DataFile& a, const DataFile& b) { return a.start < b.start; });
    fs::path halfWritten = newest.path.parent_path() / (newest.path.filename().string() + ".wdt");
    fs::copy_file(newest.path, halfWritten);

    CoreProcess again(program, dir.path());
    ASSERT_TRUE(eventually(60s, [&] { return again.log().find("data loss: ") != std::string::npos; }))
        << again.log();
    std::string log = again.log();
    std::smatch line;
    ASSERT_TRUE(std::regex_search(log, line, std::regex("WARNING \\[coreinternal\\] data loss: [^\n]*")));
    EXPECT_NE(line.str().find("left half-written"), std::string::npos) << line.str();
    EXPECT_NE(line.str().find(halfWritten.filename().string()), std::string::npos) << line.str();
    EXPECT_FALSE(fs::exists(halfWritten));
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0);
}

// An instance thread that will not stop ends the core through _exit, which never closes the
// database: it is written in shutdown mode first. The run left behind ended unclean: "Error".
TEST_F(Durability, AnInstanceThatWillNotStopStillLeavesItsDataStored) {
    fs::create_directories(fs::path(QUOR_STUBBORN_ROOT) / "bin");
    // A name of its own: the process tests run their copy of the program from the same root.
    fs::path copy = fs::path(QUOR_STUBBORN_ROOT) / "bin" / "core-durability";
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    configure(false);
    CoreProcess core(copy, dir.path());
    ASSERT_TRUE(core.waitForStatus("Running")) << core.err();
    std::string id = createWriter(core, "stuck1", "m,1000,0", "short");
    start(core, id);
    std::this_thread::sleep_for(2s);
    // Its last interval stays open (no later value closes it): only a shutdown-mode write keeps it,
    // however long the built-in instance goes on synchronising.
    uint64_t written = stopAndCount(core, id);
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.err();
    EXPECT_NE(core.log().find("ERROR could not stop coreinternal"), std::string::npos);
    EXPECT_NE(core.statusText().find("\"Error\""), std::string::npos);

    std::vector<StoredSample> samples = readStoredSamples(dir.path(), id);
    std::string fault;
    EXPECT_EQ(contiguousPrefix(samples, &fault), samples.size()) << fault;
    EXPECT_EQ(samples.size(), written);
}

// SIGTERM with a consumer whose main goes on 30 s past its stop: the shutdown gives up on its
// run after 10 s. That run ended unclean: the status file says Error, not Finished (the exit
// status stays 0, as for every failure of a shutdown), the log names the run and counts what
// its in-port held that it never took, every value the writer stored after the consumer
// started, and the database is written whole: a later process reads every value the writer
// stored. Before, the file said Finished and nothing counted the values.
TEST_F(Durability, ARunTheShutdownGivesUpOnIsNotFinishedAndCountsWhatItOwed) {
    configure(false, {QUOR_STUCK_READER_PLUGIN});
    CoreProcess core(program, dir.path());
    ASSERT_TRUE(core.waitForStatus("Running")) << core.err();
    const std::string reader = create(core, "7d0f8e41-5b2a-4c6d-9e10-000000000088", "stuck", "30000");
    const std::string writer = createWriter(core, "w", "l,200,0", "short");
    link(core, writer, reader);
    start(core, reader);
    start(core, writer);
    std::this_thread::sleep_for(1500ms);
    const uint64_t written = stopAndCount(core, writer);
    ASSERT_GT(written, 0u);

    const auto signalled = Clock::now();
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.err();
    // The 10-s wait for the consumer, and not its 30 s.
    EXPECT_LT(Clock::now() - signalled, 10s + 10s);
    const std::string status = core.statusText();
    EXPECT_NE(status.find("\"Error\""), std::string::npos) << status;
    const std::string log = core.log();
    EXPECT_NE(log.find("ERROR could not stop component [stuck]"), std::string::npos) << log;
    EXPECT_NE(log.find("[stuck] run left unfinished: " + std::to_string(written) + " values of its in-ports never taken\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("shutdown left component runs unfinished"), std::string::npos) << log;

    std::vector<StoredSample> samples = readStoredSamples(dir.path(), writer);
    std::string fault;
    EXPECT_EQ(contiguousPrefix(samples, &fault), samples.size()) << fault;
    EXPECT_EQ(samples.size(), written);
}

// SIGINT while clients keep creating and starting writers: once the core has said it stops every
// instance, no request creates or starts another (503 with the catalogue's error until the
// interface closes), every instance thread has ended before the framework goes, the database
// closes cleanly, and what was written before the stop is stored.
TEST_F(Durability, SigintUnderLoadStopsEveryInstanceAndRefusesNewOnes) {
    configure(false);
    CoreProcess core(program, dir.path());
    ASSERT_TRUE(core.waitForStatus("Running")) << core.err();
    const int port = core.port();
    // Writers whose stop takes a while keep the core in its stopping phase long enough for the
    // clients' requests to meet it.
    for (int n = 0; n < 2; ++n) start(core, createWriter(core, "slow" + std::to_string(n), "m,1000,0,1500", "short"));

    std::atomic<bool> stopping{false};  // the log said "try to stop all components."
    std::atomic<bool> closed{false};    // the interface no longer answers
    std::mutex lock;
    std::vector<std::string> wrongAnswers;  // guarded by lock
    std::atomic<int> refused{0};
    auto client = [&](int number) {
        for (int i = 0; !closed.load(); ++i) {
            const bool after = stopping.load();
            HttpAnswer made = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                    json{{"baseid", RATE_WRITER_TYPE},
                                         {"name", "load" + std::to_string(number) + "_" + std::to_string(i)},
                                         {"parameter", "m,1000,0"}}
                                        .dump(),
                                    urlOf(port, "/components/")});
            if (made.status == 0) {
                closed = true;
                break;
            }
            auto check = [&](const HttpAnswer& answer, const char* what) {
                if (!after || answer.status == 0) return;
                json body = json::parse(answer.body, nullptr, false);
                if (answer.status == 503 && !body.is_discarded() && body.value("codeHex", "") == "0x0400002d") {
                    ++refused;
                    return;
                }
                std::lock_guard<std::mutex> guard(lock);
                wrongAnswers.push_back(std::string(what) + " answered " + std::to_string(answer.status) + " " +
                                       answer.body.substr(0, 200));
            };
            check(made, "create");
            if (made.status != 201) continue;
            std::string id = json::parse(made.body).at("id").get<std::string>();
            const bool startAfter = stopping.load();
            HttpAnswer started = curl({"-X", "PUT", urlOf(port, "/components/" + id + "/start")});
            if (startAfter) check(started, "start");
        }
    };
    std::vector<std::thread> clients;
    for (int n = 0; n < 4; ++n) clients.emplace_back(client, n);
    std::this_thread::sleep_for(3s);  // some writers running and inserting
    core.signal(SIGINT);
    EXPECT_TRUE(eventually(60s, [&] { return core.log().find("try to stop all components.") != std::string::npos; }));
    stopping = true;
    int status = core.wait();
    closed = true;
    for (std::thread& t : clients) t.join();

    EXPECT_EQ(status, 0) << core.err();
    EXPECT_TRUE(wrongAnswers.empty()) << wrongAnswers.size() << " changes accepted during shutdown, first: "
                                      << wrongAnswers.front();
    const std::string log = core.log();
    for (const char* fault : {"component threads still run", "left running", "sd_end() error", "ERROR"})
        EXPECT_EQ(log.find(fault), std::string::npos) << fault << "\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_NE(core.statusText().find("\"Finished\""), std::string::npos);
    EXPECT_GT(refused.load(), 0) << "no request met the stopping phase";
}

}  // namespace
}  // namespace quor::core::testing
