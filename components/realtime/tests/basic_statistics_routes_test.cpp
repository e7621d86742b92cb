// The basic statistics plug-in in a running core, driven through the HTTP routes as a user
// would: a source's column made anew (its out-port's storage group changed, then the memory
// keep time) while a statistics instance runs on it. The instance lets the old column's window
// go and computes on the new column within seconds, and says Running with a clean status.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "interface_fixture.h"
#include "quorframework.h"
#include "route_test_support.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::HttpAnswer;

const std::string BS_BASE = "31c0734d-57e3-47c6-852a-0dda0fbb3847";
const std::string SOURCE_BASE = "5e0c1a2b-3d4e-4f50-8a61-0000000000a1";

const char* const MEAN_OF_TWO = R"({"setting_option":"reception","pattern_settings":[
    {"target":[{"source_name":"plc1","data_name":"a"}],
     "basic_stats":{"window_width":2,"analysis_unit":"count","statistics":{"mean":true}}}]})";

class BasicStatisticsRoutes : public testing::InterfaceTest {
protected:
    void SetUp() override {
        InterfaceTest::SetUp();
        // Discovery reads a folder: the two plug-ins get one of their own beside the test types.
        const std::filesystem::path folder = tmp_ / "plugins";
        std::filesystem::create_directories(folder);
        sourcePath_ = folder / "column-source.so";
        std::filesystem::create_symlink(BASIC_STATISTICS_PLUGIN, folder / "basic-statistics-component.so");
        std::filesystem::create_symlink(QUOR_TEST_COLUMN_SOURCE, sourcePath_);
        framework_->loadSoComponents(folder, (tmp_ / "quor_config.json").string());
        interface_->start();
    }
    HttpAnswer call(const std::string& method, const std::string& path,
                    const std::optional<std::string>& body = std::nullopt) {
        return testing::call(interface_->port, method, path, body);
    }
    void expectStatus(const HttpAnswer& answer, int status) {
        EXPECT_EQ(answer.status, status) << answer.body;
    }
    // The source's newest column (the table the plug-in publishes, as the core loaded it).
    QUOR_OUTCOLUMN sourceColumn() {
        void* library = dlopen(sourcePath_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (library == nullptr) return nullptr;
        auto* columns = static_cast<QUOR_OUTCOLUMN*>(dlsym(library, "column_source_columns"));
        auto* count = static_cast<int*>(dlsym(library, "column_source_count"));
        dlclose(library);
        if (columns == nullptr || count == nullptr) return nullptr;
        const int n = __atomic_load_n(count, __ATOMIC_ACQUIRE);  // published by the instance's thread
        return n > 0 ? columns[n - 1] : nullptr;
    }
    // The newest mean of "bs": its time and value; time 0 while it has none.
    std::pair<uint64_t, double> newestMean() {
        json answer = json::parse(call("GET", "/components/bs/outport/1/data/value?pattern=rt1-plc1-a-mean").body);
        for (const json& column : answer.value("data", json::array()))
            if (column.value("name", "") == "rt1-plc1-a-mean" && column["value"].is_number())
                return {column.value("timestamp", uint64_t{0}), column["value"].get<double>()};
        return {0, 0};
    }
    std::string state(const std::string& id) {
        return json::parse(call("GET", "/components/" + id).body).value("status", "");
    }
    json statusErrors() {
        json statuses = json::parse(call("GET", "/components/bs/status").body).value("statuses", json::array());
        return statuses.empty() ? json::array() : statuses.back().value("errors", json::array());
    }
    // Values v into the source's newest column, two at a time, until the newest mean is v at a
    // time after since; false when that takes longer than the limit.
    bool meanBecomes(double v, uint64_t since, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            QUOR_OUTCOLUMN column = sourceColumn();
            for (int i = 0; column != nullptr && i < 2; ++i) quor_outcolumn_insert_ts(column, &v, quor_timestamp());
            auto [time, value] = newestMean();
            if (time > since && value == v) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    std::filesystem::path sourcePath_;
};

TEST_F(BasicStatisticsRoutes, ASourceColumnMadeAnewIsTakenUpWithinSeconds) {
    expectStatus(call("PUT", "/components/src",
                      json{{"baseid", SOURCE_BASE}, {"name", "plc1"}, {"parameter", "a:double"}}.dump()),
                 201);
    expectStatus(call("PUT", "/components/bs", json{{"baseid", BS_BASE}, {"name", "bs"}, {"parameter", MEAN_OF_TWO}}.dump()),
                 201);
    expectStatus(call("POST", "/flowlinks/",
                      R"({"source": {"id": "src", "port": 1}, "destination": {"id": "bs", "port": 1}})"),
                 201);
    expectStatus(call("PUT", "/components/src/start", ""), 204);
    expectStatus(call("PUT", "/components/bs/start", ""), 204);
    ASSERT_TRUE(meanBecomes(1, 0, std::chrono::seconds(10)));

    struct Change {
        const char* what;
        std::string path;
        std::string body;
    } const changes[] = {
        {"storage group", "/components/src/outport/1", R"({"pattern_settings": [{"target": [{"data_name": "a"}], "storage_type": "short"}]})"},
        {"memory keep time", "/system/database/parameters",
         R"({"memoryKeepTime": 1800, "storageKeepTimes": {"short": 100000, "middle": 100000, "long": 100000}})"},
    };
    double v = 1;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        const size_t columns = database_->listColumns("src/1/a:").size();
        expectStatus(call("PUT", "/components/src/stop", ""), 204);
        expectStatus(call("PUT", change.path, change.body), 200);
        expectStatus(call("PUT", "/components/src/start", ""), 204);
        ASSERT_EQ(database_->listColumns("src/1/a:").size(), columns + 1) << "the column was not made anew";
        const uint64_t since = newestMean().first;
        v += 1;
        EXPECT_TRUE(meanBecomes(v, since, std::chrono::seconds(10))) << "the newest mean stopped";
        EXPECT_EQ(state("bs"), "Running");
        // Results flow without new errors: the status record is cleared.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!statusErrors().empty() && std::chrono::steady_clock::now() < deadline) {
            meanBecomes(v, 0, std::chrono::seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(statusErrors(), json::array());
    }
    std::string log = quor::core::testing::readFile(tmp_ / "log" / LOG_FILE_NAME);
    EXPECT_EQ(log.find("window name used by another column"), std::string::npos) << log;
    EXPECT_NE(log.find("window plc1-a-bs-1 let go: its column left the in-port"), std::string::npos) << log;
}

}  // namespace
}  // namespace quor::core::interface
