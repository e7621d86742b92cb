// The real core as a child process on the run command's default configuration, with the rate
// writer plug-in (tests/plugins/rate_writer.c) in its component folder, driven over HTTP; and
// the stored data read back afterwards by opening the core's database folder in the test's own
// process, as a restarted core would find it.
#pragma once

#include <gtest/gtest.h>
#include <sd.h>
#include <sdts_col.h>
#include <sdts_db.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "core_process.h"
#include "database.h"
#include "database_corvanta.h"
#include "http_client.h"
#include "quor_time.h"
#include "test_dir.h"

namespace quor::core::testing {

using interface::testing::curl;
using interface::testing::HttpAnswer;
using interface::testing::urlOf;
using json = nlohmann::json;

inline const std::string RATE_WRITER_TYPE = "7d0f8e41-5b2a-4c6d-9e10-000000000087";

// A data file of the database folder: its storage group (0 short, 1 middle, 2 long), kind
// letter and the start of its interval, from its name "YYYYMMDDhhmmss_PP_K.sd<g>".
struct DataFile {
    fs::path path;
    int group = 0;
    char kind = 0;
    time_t start = 0;
};

inline std::vector<DataFile> dataFiles(const fs::path& database) {
    std::vector<DataFile> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(database, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!it->is_regular_file() || name.size() != 23 || name.compare(19, 3, ".sd") != 0) continue;
        std::tm parts{};
        if (!strptime(name.substr(0, 14).c_str(), "%Y%m%d%H%M%S", &parts)) continue;
        files.push_back({it->path(), name[22] == 't' ? 0 : name[22] - 'a' + 1, name[18], timegm(&parts)});
    }
    return files;
}

// Stored files of file-type columns ("<expiry>_<group>_<time>_<column id>").
inline std::vector<fs::path> storedFiles(const fs::path& directory, char group) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::directory_iterator(directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::size_t first = name.find('_');
        if (first != std::string::npos && first + 1 < name.size() && name[first + 1] == group)
            files.push_back(it->path());
    }
    return files;
}

struct StoredSample {
    uint64_t time = 0;
    int64_t value = 0;
};

// Every value of a column of out-port 1 of an instance as (time, bytes), read from the database
// folder with the engine in this process (the core must not run). Stored columns start inactive
// when a database opens; the column is activated by its engine name, found by its prefix.
struct StoredValue {
    uint64_t time = 0;
    std::vector<uint8_t> bytes;
};

inline std::vector<StoredValue> readStoredValues(const fs::path& dir, const std::string& instanceId,
                                                 const std::string& column) {
    static std::unique_ptr<db::Database> engine = std::make_unique<db::Database>(db::init(""));
    std::shared_ptr<db::Corvanta> database = db::openCorvanta((dir / "db").string(), dir / "filetypedata", "");
    sdtsdb_t* handle = database->engineHandle();
    const std::string prefix = instanceId + "/1/" + column + ":";
    std::string name;
    sdtsdbinfo_t* info = sdts_get_db_info(handle);
    EXPECT_NE(info, nullptr);
    for (int32_t i = 0; info != nullptr && i < info->col_cnt; ++i) {
        const char* column = info->cols[i] ? static_cast<const char*>(info->cols[i]->column) : nullptr;
        if (column != nullptr && std::strncmp(column, prefix.c_str(), prefix.size()) == 0) name = column;
    }
    sdts_free_db_info(info);
    EXPECT_FALSE(name.empty()) << "no stored column " << prefix;
    std::vector<StoredValue> values;
    if (name.empty()) return values;
    EXPECT_EQ(sdts_activate_col(handle, name.c_str(), 1), 0) << sd_get_err();
    db::QueryExecuter executer = database->makeQueryExecuter("SELECT \"" + name + "\" FROM cvdb", "nanosecond", 0);
    executer.execute();
    db::QueryRecord row;
    while (executer.read(row)) {
        if (row.data.empty() || row.data[0].null) continue;
        values.push_back({row.timestamp, std::vector<uint8_t>(row.data[0].bytes.begin(), row.data[0].bytes.end())});
    }
    return values;
}

// The samples of a column of 8-byte values (the int64 column "v" unless another is named) of
// out-port 1 of an instance; a double's bits are in value (see realOf).
inline std::vector<StoredSample> readStoredSamples(const fs::path& dir, const std::string& instanceId,
                                                   const std::string& column = "v") {
    std::vector<StoredSample> samples;
    for (const StoredValue& stored : readStoredValues(dir, instanceId, column)) {
        if (stored.bytes.size() < sizeof(int64_t)) continue;
        StoredSample sample;
        sample.time = stored.time;
        std::memcpy(&sample.value, stored.bytes.data(), sizeof sample.value);
        samples.push_back(sample);
    }
    return samples;
}

inline double realOf(const StoredSample& sample) {
    double real;
    std::memcpy(&real, &sample.value, sizeof real);
    return real;
}

// How many samples from 0 on follow each other without a gap or a repeat; the test's message
// names the first sample out of order.
inline std::size_t contiguousPrefix(const std::vector<StoredSample>& samples, std::string* fault) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i].value != static_cast<int64_t>(i)) {
            *fault = "sample " + std::to_string(i) + " holds " + std::to_string(samples[i].value);
            return i;
        }
    }
    return samples.size();
}

// The runs of the core its log tells of: a core started again on a folder whose status file
// still says "Running" (a kill) is running once this is one more.
inline std::size_t runsBegun(const CoreProcess& core) {
    const std::string log = core.log();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("begins running loop", at)) != std::string::npos; ++at) ++n;
    return n;
}

class DurabilityTest : public ::testing::Test {
public:
    // The default configuration on a port the system picks, with a component folder holding
    // the rate writer, when asked for the database query plug-in, and the other plug-ins given.
    void configure(bool withQueryComponent, const std::vector<std::string>& others = {}) {
        fs::path plugins = dir.path() / "plugins";
        fs::create_directories(plugins);
        std::vector<std::string> libraries = others;
        libraries.push_back(QUOR_RATE_WRITER_PLUGIN);
        if (withQueryComponent) libraries.push_back(QUOR_DBQUERY_PLUGIN);
        for (const std::string& library : libraries)
            fs::create_symlink(library, plugins / fs::path(library).filename());
        fs::path script = fs::path(QUOR_SOURCE_DIR) / "scripts/default_config.sh";
        fw::ChildResult result =
            fw::runChild("/bin/sh", {script.string(), dir.path().string(), "0", plugins.string()});
        ASSERT_EQ(result.status, 0) << result.output;
    }

    HttpAnswer call(const CoreProcess& core, const std::string& method, const std::string& path,
                    const std::string& body = "") const {
        std::vector<std::string> arguments = {"-X", method, urlOf(core.port(), path)};
        if (!body.empty()) arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        return curl(arguments);
    }

    // A new instance of a type with its parameter text; its id.
    std::string create(const CoreProcess& core, const std::string& type, const std::string& name,
                       const json& parameter) const {
        HttpAnswer made = call(core, "POST", "/components/",
                               json{{"baseid", type}, {"name", name}, {"parameter", parameter}}.dump());
        EXPECT_EQ(made.status, 201) << made.body;
        return made.status == 201 ? json::parse(made.body).at("id").get<std::string>() : "";
    }

    // A rate writer whose column is stored in the group ("short", "middle", "long"); not started.
    std::string createWriter(const CoreProcess& core, const std::string& name, const std::string& parameter,
                             const std::string& group) const {
        std::string id = create(core, RATE_WRITER_TYPE, name, parameter);
        HttpAnswer set = call(core, "PUT", "/components/" + id + "/outport/1",
                              json{{"pattern_settings", json::array({json{{"storage_type", group},
                                                                     {"target", json::array({json{{"data_name", "v"}}})}}})}}
                                  .dump());
        EXPECT_EQ(set.status, 200) << set.body;
        return id;
    }

    // Keeps an instance's out-port 1 columns in a storage group.
    void storeOutPort(const CoreProcess& core, const std::string& id, const std::string& group) const {
        HttpAnswer set = call(core, "PUT", "/components/" + id + "/outport/1",
                              json{{"pattern_settings",
                                    json::array({json{{"storage_type", group},
                                                      {"target", json::array({json{{"data_name", ".*"}}})}}})}}
                                  .dump());
        EXPECT_EQ(set.status, 200) << set.body;
    }

    void link(const CoreProcess& core, const std::string& from, const std::string& to) const {
        HttpAnswer made = call(core, "PUT", "/flowlinks/" + from + "-" + to,
                               json{{"source", {{"id", from}, {"port", 1}}}, {"destination", {{"id", to}, {"port", 1}}}}
                                   .dump());
        EXPECT_TRUE(made.status == 200 || made.status == 201) << made.status << " " << made.body;
    }

    void start(const CoreProcess& core, const std::string& id) const {
        HttpAnswer started = call(core, "PUT", "/components/" + id + "/start");
        EXPECT_EQ(started.status, 204) << started.body;
    }

    // Stops a writer and waits for it; the number of values it inserted in all.
    uint64_t stopAndCount(const CoreProcess& core, const std::string& id) const {
        call(core, "PUT", "/components/" + id + "/stop");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            HttpAnswer answer = call(core, "GET", "/components/" + id);
            if (answer.status == 200 && json::parse(answer.body).value("status", "") == "Standby") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return counts(core, id)["inserted"].get<uint64_t>();
    }

    // The writer's {"inserted", "refused"} counts.
    json counts(const CoreProcess& core, const std::string& id) const {
        HttpAnswer answer = call(core, "POST", "/components/" + id + "/methods/counts", "{}");
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.status == 200 ? json::parse(answer.body).at("result") : json{{"inserted", 0}, {"refused", 0}};
    }

protected:
    TempDir dir;
    fs::path program = QUOR_TEST_CORE;
};

}  // namespace quor::core::testing
