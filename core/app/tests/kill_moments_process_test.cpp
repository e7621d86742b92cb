// The core stopped at a chosen moment of a serializer's reading, by SIGTERM or kill -9, and
// started again with its graph made again in one of three orders: a CSV serializer with
// "use_history_on_restart" over two sources on time and one that stalls and then stores what it
// held in one burst stamped behind the serializer's position, beside an Event Trigger whose row
// columns store nothing, and a file emitter copying the serializer's files. After the restart every value the database
// kept of each source is in the files the database kept, and in the emitter's copies; a value comes twice only from the
// killed run's last files, whose position the serializer had not saved yet (docs/operations.md).
// The full sweep (every moment, both signals, every order) runs from scripts/kill_restart.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "durability_fixture.h"

namespace quor::core::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string CSV_SERIALIZER_TYPE = "60d9439a-0762-43c9-81f6-c896e59a176f";
const std::string FILE_EMITTER_TYPE = "487ed08d-a1d3-40b7-8640-4c5a9fcae19f";
const std::string MULTI_WRITER_TYPE = "0b6f3c2e-8a4d-4f71-b5e9-2c7d1a9e4f30";
const std::string EVENT_TRIGGER_TYPE = "187de11d-7716-ff2c-f403-a2f68c3f273a";
// 100 values a second, stalling 1 s after its start for 4.5 s (longer than the in-port's delay
// of 3 s), then storing the held values at once, stamped behind the serializer's position.
const std::string BURST_PARAMETER = "l,100,0,1,1000,4500,0";
constexpr auto BURST_AFTER_START = 5500ms;
// A file the killed run stored may be written again after the restart while its position is not
// saved: the durability window (5 s), the serializer's next turn, and a busy machine's delay.
constexpr int64_t UNSAVED_FILES_NS = 12'000'000'000;

enum class Moment { BeforeAnyRead, DuringBurstReadApart, FileStoredBeforeItsPosition, DuringRestRead, AfterMarkSaved };
enum class Order { Readers, Sources, Interleaved };

struct KillCase {
    const char* name;
    Moment moment;
    int signal;
    Order order;
    bool history = true;
};

std::ostream& operator<<(std::ostream& out, const KillCase& c) { return out << c.name; }

int64_t nowNs() { return time::QuorTime::now().nanoseconds(); }

template <typename Condition>
bool eventually(Clock::duration limit, Condition condition, std::chrono::milliseconds poll = 50ms) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// The (column, nanosecond stamp) of every filled cell of a CSV file written with
// "output_time_nano".
std::vector<std::pair<std::string, uint64_t>> csvCells(const fs::path& path) {
    std::vector<std::pair<std::string, uint64_t>> cells;
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line) || line.rfind("timestamp,", 0) != 0) return cells;
    std::vector<std::string> header;
    std::stringstream names(line);
    for (std::string field; std::getline(names, field, ',');) header.push_back(field);
    const auto stamp = std::find(header.begin(), header.end(), "timestamp_nano") - header.begin();
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream row(line);
        for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
        if (static_cast<std::size_t>(stamp) >= fields.size()) continue;
        const uint64_t at = std::stoull(fields[stamp]);
        for (std::size_t i = 0; i < fields.size() && i < header.size(); ++i)
            if (header[i].find(':') != std::string::npos && !fields[i].empty()) cells.emplace_back(header[i], at);
    }
    return cells;
}

// The stamps of every value of an instance's column "v" of out-port 1 in the database folder, over
// every engine column a run made for it (the core must not run).
std::set<uint64_t> storedStamps(const fs::path& dir, const std::string& instanceId) {
    static std::unique_ptr<db::Database> engine = std::make_unique<db::Database>(db::init(""));
    std::shared_ptr<db::Corvanta> database = db::openCorvanta((dir / "db").string(), dir / "filetypedata", "");
    sdtsdb_t* handle = database->engineHandle();
    const std::string prefix = instanceId + "/1/v:";
    std::vector<std::string> names;
    sdtsdbinfo_t* info = sdts_get_db_info(handle);
    for (int32_t i = 0; info != nullptr && i < info->col_cnt; ++i) {
        const char* column = info->cols[i] ? static_cast<const char*>(info->cols[i]->column) : nullptr;
        if (column != nullptr && std::strncmp(column, prefix.c_str(), prefix.size()) == 0) names.push_back(column);
    }
    sdts_free_db_info(info);
    std::set<uint64_t> stamps;
    for (const std::string& name : names) {
        EXPECT_EQ(sdts_activate_col(handle, name.c_str(), 1), 0) << sd_get_err();
        db::QueryExecuter executer = database->makeQueryExecuter("SELECT \"" + name + "\" FROM cvdb", "nanosecond", 0);
        executer.execute();
        db::QueryRecord row;
        while (executer.read(row))
            if (!row.data.empty() && !row.data[0].null) stamps.insert(row.timestamp);
    }
    return stamps;
}

// Where each run of the serializer began reading, by the log's lines, in order.
std::vector<uint64_t> serializerStarts(const std::string& log) {
    std::vector<uint64_t> starts;
    const std::string line = "[ser] [BaseSerializer][mainloop] search_begin: ";
    for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) {
        const std::size_t open = log.find('(', at), close = log.find(')', open);
        if (open != std::string::npos && close != std::string::npos)
            starts.push_back(std::stoull(log.substr(open + 1, close - open - 1)));
    }
    return starts;
}

// What files hold of one column: each stamp with the times the files it is in were stored.
using Written = std::map<uint64_t, std::vector<int64_t>>;

class KillMoments : public DurabilityTest, public ::testing::WithParamInterface<KillCase> {
protected:
    void makeGraph(const CoreProcess& core, Order order, bool history) {
        const auto put = [&](const std::string& id, const std::string& type, const json& parameter) {
            HttpAnswer made = call(core, "PUT", "/components/" + id,
                                   json{{"baseid", type}, {"name", id}, {"parameter", parameter}}.dump());
            EXPECT_EQ(made.status, 201) << made.body;
        };
        put("a", RATE_WRITER_TYPE, "m,100,0");
        put("b", RATE_WRITER_TYPE, "m,100,0");
        put("d", MULTI_WRITER_TYPE, BURST_PARAMETER);
        put("ser", CSV_SERIALIZER_TYPE,
            json{{"header", true},
                 {"file_change", "time"},
                 {"change_time", 1},
                 {"max_size", 0},
                 {"output_time_nano", true},
                 {"use_history_on_restart", history}});
        // Its row columns, in the serializer's in-port, store nothing: its condition never holds.
        put("et", EVENT_TRIGGER_TYPE,
            json{{"event_ignore_time", 0},
                 {"basic_record_time", 0},
                 {"start_event",
                  {{"setting_option", "reception"},
                   {"pattern_settings",
                    json::array({json{{"target", json::array({json{{"source_name", "a"}, {"data_name", "v"}}})},
                                      {"trigger",
                                       {{"trigger_name", "never"},
                                        {"condition_type", "raise"},
                                        {"expression", "$VALUE < -1"}}}}})}}}});
        put("em", FILE_EMITTER_TYPE,
            json{{"output_dir", (dir.path() / "copies").string()},
                 {"keep_hour", 1000},
                 {"use_history_on_restart", history}});
        for (const char* id : {"a", "b", "d", "et", "ser"}) storeOutPort(core, id, "short");
        for (const char* id : {"a", "b", "d", "et"}) link(core, id, "ser");
        link(core, "a", "et");
        link(core, "ser", "em");
        const std::vector<std::string> readers = {"ser", "et", "em"};
        const std::vector<std::string> sources = {"a", "b", "d"};
        std::vector<std::string> starts;
        if (order == Order::Sources) {
            starts = sources;
            starts.insert(starts.end(), readers.begin(), readers.end());
        } else if (order == Order::Interleaved) {
            starts = {"ser", "a", "et", "b", "em", "d"};
        } else {
            starts = readers;
            starts.insert(starts.end(), sources.begin(), sources.end());
        }
        for (const std::string& id : starts) {
            if (id == "d") burstSourceStarted_ = Clock::now();
            start(core, id);
        }
    }

    // Waits for the moment of the case in the first run; false when it did not come.
    bool waitForMoment(const CoreProcess& core, Moment moment) {
        const fs::path runinfo = dir.path() / "runinfo" / "ser";
        const auto burstStored = [&] {
            // The burst source's count jumps by the stall's values at once.
            return eventually(
                30s, [&] { return counts(core, "d")["inserted"].get<uint64_t>() >= 500; }, 20ms);
        };
        switch (moment) {
            case Moment::BeforeAnyRead:
                std::this_thread::sleep_for(300ms);
                return true;
            case Moment::DuringBurstReadApart:
                if (!burstStored()) return false;
                std::this_thread::sleep_for(400ms);
                return true;
            case Moment::FileStoredBeforeItsPosition: {
                if (!burstStored()) return false;
                // The next file the serializer stores once the burst was read apart into it.
                std::this_thread::sleep_for(600ms);
                const std::size_t before = storedFiles(dir.path() / "filetypedata", 'S').size();
                return eventually(
                    10s, [&] { return storedFiles(dir.path() / "filetypedata", 'S').size() > before; }, 2ms);
            }
            case Moment::DuringRestRead: {
                if (!burstStored()) return false;
                std::this_thread::sleep_for(500ms);
                for (const char* id : {"a", "b", "d"}) call(core, "PUT", std::string("/components/") + id + "/stop");
                // The readers' stop answers once they ended: asked on a thread of its own, the
                // core is stopped while they read the rest.
                const int port = core.port();
                std::thread([port] {
                    curl({"-X", "PUT", "--max-time", "30", urlOf(port, "/components/ser/stop")});
                }).detach();
                std::thread([port] {
                    curl({"-X", "PUT", "--max-time", "30", urlOf(port, "/components/em/stop")});
                }).detach();
                std::this_thread::sleep_for(300ms);
                return true;
            }
            case Moment::AfterMarkSaved: {
                if (!burstStored()) return false;
                const fs::path mark = runinfo / "read_positions_1";
                std::error_code error;
                const auto firstTime = fs::last_write_time(mark, error);
                const bool had = !error;
                const bool saved = eventually(
                    20s,
                    [&] {
                        std::error_code e;
                        const auto t = fs::last_write_time(mark, e);
                        return !e && (!had || t != firstTime);
                    },
                    1ms);
                // No mark at all: the burst came while the serializer's position was still before
                // its stamps (its reads slower than the in-port's delay), so it was read with the
                // others and nothing was behind to list (1 run in 6 beside other work). The kill
                // comes now, and what follows checks the files all the same.
                return saved || (!had && !fs::exists(mark));
            }
        }
        return false;
    }

    // Every stamp of each column in the files a "output_file" column kept, with the files' times.
    std::map<std::string, Written> keptFiles() {
        std::map<std::string, Written> written;
        for (const StoredValue& value : readStoredValues(dir.path(), "ser", "output_file")) {
            const db::FileTypeData file = db::FileTypeData::fromSerialized(value.bytes.data(), value.bytes.size());
            for (const auto& [column, stamp] : csvCells(std::string(file.path)))
                written[column][stamp].push_back(static_cast<int64_t>(value.time));
        }
        return written;
    }

    // Every stamp of each column in the emitter's copies (time 0: a copy's store time is unknown).
    std::map<std::string, Written> copies() {
        std::map<std::string, Written> written;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir.path() / "copies", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file() && it->path().extension() != ".tmp")
                for (const auto& [column, stamp] : csvCells(it->path())) written[column][stamp].push_back(0);
        return written;
    }

    Clock::time_point burstSourceStarted_;
};

TEST_P(KillMoments, EveryValueStoredBeforeTheStopIsInTheFilesAfterTheRestart) {
    const KillCase& c = GetParam();
    configure(false, {QUOR_CSV_SERIALIZER_PLUGIN, QUOR_FILE_EMITTER_PLUGIN, QUOR_MULTI_WRITER_PLUGIN,
                      QUOR_EVENT_TRIGGER_PLUGIN});
    int64_t stoppedAt = 0;
    {
        CoreProcess core(program, dir.path());
        ASSERT_TRUE(core.waitForStatus("Running")) << core.err();
        makeGraph(core, c.order, c.history);
        ASSERT_TRUE(waitForMoment(core, c.moment)) << "the moment did not come\n" << core.err();
        stoppedAt = nowNs();
        if (c.signal == SIGKILL) {
            core.killNow();
        } else {
            core.signal(SIGTERM);
            EXPECT_EQ(core.wait(), 0) << core.err();
        }
    }
    {
        CoreProcess again(program, dir.path());
        ASSERT_TRUE(eventually(60s, [&] { return runsBegun(again) == 2; })) << again.err();
        makeGraph(again, c.order, c.history);
        // Past the burst source's stall of this run, so that its values are read apart too.
        std::this_thread::sleep_until(burstSourceStarted_ + BURST_AFTER_START + 1s);
        again.signal(SIGTERM);
        EXPECT_EQ(again.wait(), 0) << again.err();
    }
    // What is stamped before the serializer's first start (sources started first) is not owed,
    // nor, without history, what is stamped before its start after the restart.
    const std::vector<uint64_t> starts = serializerStarts(readFile(dir.path() / "log/corvantavelkrin.log"));
    ASSERT_GE(starts.size(), 2u);
    const uint64_t owedFrom = c.history ? starts.front() : starts.back();
    const std::map<std::string, Written> files = keptFiles();
    const std::map<std::string, Written> copied = copies();
    for (const char* source : {"a", "b", "d"}) {
        SCOPED_TRACE(std::string("source ") + source);
        const std::string column = std::string(source) + ":v";
        const Written& inFiles = files.count(column) ? files.at(column) : Written{};
        const Written& inCopies = copied.count(column) ? copied.at(column) : Written{};
        std::vector<uint64_t> missing, notCopied, twice;
        std::size_t owed = 0;
        for (const uint64_t stamp : storedStamps(dir.path(), source)) {
            if (stamp < owedFrom) continue;
            ++owed;
            if (!inFiles.count(stamp)) missing.push_back(stamp);
            if (!inCopies.count(stamp)) notCopied.push_back(stamp);
        }
        ASSERT_GT(owed, 100u);
        EXPECT_TRUE(missing.empty()) << missing.size() << " of " << owed << " stored values in no kept file, from "
                                     << missing.front() << " to " << missing.back() << "; stopped at " << stoppedAt;
        EXPECT_TRUE(notCopied.empty()) << notCopied.size() << " of " << owed << " stored values in no copy, from "
                                       << notCopied.front() << " to " << notCopied.back() << "; stopped at "
                                       << stoppedAt;
        // Twice only when one of the files was one of the last the stopped run stored.
        for (const auto& [stamp, stored] : inFiles) {
            if (stored.size() < 2) continue;
            const bool unsaved = std::any_of(stored.begin(), stored.end(), [&](int64_t t) {
                return t <= stoppedAt && t > stoppedAt - UNSAVED_FILES_NS;
            });
            if (!c.history || !unsaved) twice.push_back(stamp);
        }
        EXPECT_TRUE(twice.empty()) << twice.size() << " values written twice beyond the stopped run's last files, from "
                                   << twice.front() << " to " << twice.back() << "; stopped at " << stoppedAt;
    }
}

// Each moment by kill -9 once and by SIGTERM where the stop path differs; the orders spread over
// them; one restart without history (its old marks must not move the new run's start).
INSTANTIATE_TEST_SUITE_P(
    Cases, KillMoments,
    ::testing::Values(
        KillCase{"KillBeforeAnyRead", Moment::BeforeAnyRead, SIGKILL, Order::Readers},
        KillCase{"KillDuringBurstReadApart", Moment::DuringBurstReadApart, SIGKILL, Order::Readers},
        KillCase{"KillFileStoredBeforeItsPosition", Moment::FileStoredBeforeItsPosition, SIGKILL, Order::Sources},
        KillCase{"KillDuringRestRead", Moment::DuringRestRead, SIGKILL, Order::Interleaved},
        KillCase{"KillAfterMarkSaved", Moment::AfterMarkSaved, SIGKILL, Order::Interleaved},
        KillCase{"TermBeforeAnyRead", Moment::BeforeAnyRead, SIGTERM, Order::Sources},
        KillCase{"TermDuringBurstReadApart", Moment::DuringBurstReadApart, SIGTERM, Order::Interleaved},
        KillCase{"TermDuringRestRead", Moment::DuringRestRead, SIGTERM, Order::Readers},
        KillCase{"KillDuringBurstReadApartNoHistory", Moment::DuringBurstReadApart, SIGKILL, Order::Sources, false}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quor::core::testing
