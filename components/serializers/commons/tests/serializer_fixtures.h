// Fixtures of the serializer tests, on the framework's test plug-in:
//  - WriterFixture: one native instance and a status record, for driving a writer directly and
//    reading back the file it stored;
//  - LoopFixture: plug-ins run by the real framework, with the log, the stored files, the
//    stored status records and a restart loop that stops the serializer until all is stored.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "component_instance_c.h"
#include "fullable_directory.h"
#include "logging.h"
#include "native_fixture.h"
#include "quor_status.h"
#include "test_component.h"

namespace quor::core::fw::testing {

class WriterFixture : public NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        framework_->optionalInfoFilePath = (tmp_ / "info").string();
        instance_ = createNative("writer1");
        ASSERT_NE(instance_, nullptr);
        comp_ = instance_->getHandle();
        status_ = quor_status_alloc();
    }
    void TearDown() override {
        quor_status_free(status_);
        NativeInstance::TearDown();
    }
    // The description of the newest file stored in the out-column; its texts live until the
    // next call. All zero when none is stored.
    QUOR_FILE_INFO lastFileInfo(QUOR_OUTCOLUMN column) {
        keep_ = ComponentInstanceC::fromOutColumn(column)->column.getLastValue();
        if (keep_.values.empty()) return QUOR_FILE_INFO{};
        return QUOR_RECORD_GET_FILE_INFO(static_cast<const char*>(keep_.values[0].data), keep_.values[0].size);
    }
    // The bytes of the newest file stored in the out-column.
    std::string lastFile(QUOR_OUTCOLUMN column) {
        QUOR_FILE_INFO info = lastFileInfo(column);
        if (info.file_path == nullptr) return "<no file>";
        std::ifstream in(info.file_path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    std::shared_ptr<ComponentInstanceC> instance_;
    QUOR_COMPONENT comp_ = nullptr;
    QUOR_STATUS status_ = nullptr;
    db::ColumnValueList keep_;
};

class LoopFixture : public NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        framework_->optionalInfoFilePath = (tmp_ / "info").string();
        LogWriter::init(logs_.path(), 1, Level::DEBUG, 10, 5, true);
    }
    void TearDown() override {
        writer_.reset();
        serializer_.reset();
        NativeInstance::TearDown();
        // The writer goes last: an instance thread started late may still be logging until the
        // stop above, and would write through the deleted writer.
        logger.reset();
    }
    std::string logText() const {
        std::ifstream in(logs_.path() / LOG_FILE_NAME);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static size_t occurrences(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // Stored files of the file store, oldest first. Files still being written have UUID names;
    // stored names are digits, a group letter and underscores, never a hyphen.
    std::vector<std::filesystem::path> storedFiles() {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(database_->fileStore().directory()))
            if (entry.is_regular_file() && entry.path().filename().string().find('-') == std::string::npos)
                found.push_back(entry.path());
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
            return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b) ||
                   (std::filesystem::last_write_time(a) == std::filesystem::last_write_time(b) && a < b);
        });
        return found;
    }
    // The lines of the log that hold what.
    std::string linesWith(const std::string& what) const {
        std::string found;
        std::istringstream log(logText());
        for (std::string line; std::getline(log, line);)
            if (line.find(what) != std::string::npos) found += line.substr(0, 300) + "\n";
        return found;
    }
    // The lines a serializer writes for each file it makes, holds for a refusing file store and
    // stores: each goes through the repeated-line counter, so each is written at its first file,
    // at most once a minute after, and once at the run's end, however many files there were
    // (files made, held or stored since started: at least files, each a line before).
    void expectAFewLinesNotOnePerFile(std::chrono::steady_clock::time_point started, size_t files) {
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started);
        const size_t bound = 2 + static_cast<size_t>(minutes.count());
        ASSERT_GT(files, 4 * bound) << "too few files to tell a line per file from the counter's lines";
        for (const char* line : {"held until the file store takes it", "data begin timestamp=", "[save file]filename=",
                                 "stored held file", "set last search time="})
            EXPECT_LE(occurrences(logText(), line), bound) << linesWith(line);
    }
    // Runs command with every stored file as an argument; its output lines, ok when it exits 0.
    std::vector<std::string> runOnStoredFiles(std::string command, bool* ok) {
        for (const auto& path : storedFiles()) command += " '" + path.string() + "'";
        FILE* pipe = popen(command.c_str(), "r");
        std::vector<std::string> lines;
        std::string all;
        char line[4096];
        while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
            all += line;
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            if (!text.empty()) lines.push_back(text);
        }
        *ok = pipe != nullptr && pclose(pipe) == 0;
        EXPECT_TRUE(*ok) << all;
        return lines;
    }
    // The sequence writer "w" of writerBase (its parameter "count,interval_us") linked to a new
    // serializer named id of serializerBase with the parameter: writer_ and serializer_.
    void linkWriter(const BaseId& writerBase, const std::string& writerParameter, const BaseId& serializerBase,
                    const std::string& id, const std::string& parameter) {
        writer_ = createNative("writer", writerBase);
        serializer_ = createNative(id, serializerBase);
        ASSERT_NE(writer_, nullptr);
        ASSERT_NE(serializer_, nullptr);
        writer_->setName("w");
        writer_->setParameter(writerParameter, false);
        serializer_->setParameter(parameter, true);
        auto flowlink = framework_->createFlowlink();
        framework_->linkFlowlinkSource(flowlink, writer_, 1);
        framework_->linkFlowlinkDestination(flowlink, serializer_, 1);
    }
    // Starts the serializer and returns once its loop has fixed the time it reads from. Without
    // a saved position that time is the start itself, so a writer started earlier than that
    // would write values the serializer rightly never reads.
    void startSerializer(ComponentInstanceC* serializer) {
        const size_t starts = occurrences(logText(), "search_begin:");
        serializer->ready().go();
        ASSERT_TRUE(eventually([&] { return occurrences(logText(), "search_begin:") > starts; }));
    }
    // Stops the serializer until stored() reaches count: each stop saves the open file, and
    // "use_history_on_restart" makes the next start go on after the last saved record. Five runs
    // in a row that store nothing more fail, naming the read positions the runs started from.
    void stopWhenAllStored(ComponentInstanceC* serializer, size_t count, const std::function<size_t()>& stored) {
        size_t last = 0;
        int idle = 0;
        for (int round = 0; round < 200 && idle < 5; ++round) {
            ASSERT_TRUE(serializer->stop(true, 20));
            const size_t now = stored();
            if (now >= count) return;
            idle = now > last ? 0 : idle + 1;
            last = now;
            const std::string before = logText();
            const size_t starts = occurrences(before, "search_begin:");
            const size_t reads = occurrences(before, "serialize time");
            serializer->ready().go();
            ASSERT_TRUE(eventually([&] { return occurrences(logText(), "search_begin:") > starts; }));
            // Not stored yet means not read yet: give the run one read before the next stop.
            eventually([&] { return occurrences(logText(), "serialize time") > reads; });
        }
        std::string positions;
        std::istringstream log(logText());
        for (std::string line; std::getline(log, line);)
            if (line.find("search_begin:") != std::string::npos || line.find("set last search time") != std::string::npos)
                positions += line + "\n";
        FAIL() << stored() << " of " << count << " values stored\n" << positions;
    }
    // A way the file store refuses files for a while, and how the status and the log show it.
    struct StoreRefusal {
        std::function<void()> refuse;
        std::function<void()> restore;
        int shownAs;  // the status error: DISK_FULL 3, IO_ERROR 4
        int error;    // its errno
    };
    static StoreRefusal fullStore(FullableDirectory& store) {
        return {[&store] { store.fill(); }, [&store] { store.release(); }, 3, ENOSPC};
    }
    static StoreRefusal displacedStore(DisplacedDirectory& store) {
        return {[&store] { store.displace(); }, [&store] { store.restore(); }, 4, ENOTDIR};
    }
    // The file store refusing files three times while the serializer runs, each time from when
    // a fifth, two fifths and three fifths of span values are stored and nothing is held, until
    // the serializer has shown the refusal and read on for three more reads (a read a second on
    // a plain flowlink), then taking them again; the caller checks afterwards that every value
    // was stored once, in order. stored() counts the values in stored files; the writer must
    // still be writing after the third.
    void refuseTheStoreThreeTimes(const StoreRefusal& refusal, ComponentInstance& serializer, size_t span,
                                  const std::function<size_t()>& stored) {
        const auto shown = [&] {
            for (const QuorError& e : latestErrors(serializer))
                if (e.index == refusal.shownAs) return true;
            return false;
        };
        for (size_t k = 1; k <= 3; ++k) {
            ASSERT_TRUE(eventually([&] { return stored() >= k * span / 5 && !shown(); })) << k << " " << stored();
            refusal.refuse();
            ASSERT_TRUE(eventually(shown)) << k;
            const size_t reads = occurrences(logText(), "serialize time");
            ASSERT_TRUE(eventually([&] { return occurrences(logText(), "serialize time") >= reads + 3; })) << k;
            refusal.restore();
        }
    }

    // Every error of every status record the instance stored in its "errors" column.
    // What a start of a new instance of base with the parameter did: whether it was refused,
    // the text parameters of its PARAMETER_PARSE_ERROR, and what it logged.
    struct StartOutcome {
        bool refused = false;
        std::vector<std::string> parseError;  // empty when there was none
        std::string log;
    };
    StartOutcome tryStart(const BaseId& base, const std::string& id, const std::string& parameter) {
        StartOutcome out;
        auto instance = createNative(id, base);
        EXPECT_NE(instance, nullptr);
        if (instance == nullptr) return out;
        instance->setParameter(parameter, true);
        const size_t before = logText().size();
        try {
            startSerializer(instance.get());
            EXPECT_TRUE(instance->stop(true, 20));
        } catch (const QuorException&) {
            out.refused = true;
        }
        for (const QuorError& e : storedErrors(*instance))
            if (e.index == 1) {
                out.parseError.clear();
                for (const QuorErrorParameter& p : e.parameters) out.parseError.push_back(p.text);
            }
        out.log = logText().substr(before);
        return out;
    }

    static std::vector<QuorError> storedErrors(ComponentInstance& instance) {
        std::vector<QuorError> errors;
        for (QuorStatusImpl& status : storedStatuses(instance))
            for (QuorError& e : status.errors) errors.push_back(std::move(e));
        return errors;
    }

    // The errors of the newest status record the instance stored.
    static std::vector<QuorError> latestErrors(ComponentInstance& instance) {
        std::vector<QuorStatusImpl> statuses = storedStatuses(instance);
        if (statuses.empty()) return {};
        return std::move(statuses.back().errors);
    }

    quor::core::testing::TempDir logs_;

    // The writer's newest value, -1 before its first.
    int64_t writersNewest() {
        db::Column seq = writer_->getOutPort(1).getColumn("seq");
        if (seq == db::Column(nullptr)) return -1;
        db::ColumnValueList last = seq.getLastValue();
        int64_t n = -1;
        if (!last.values.empty()) std::memcpy(&n, last.values.front().data, sizeof n);
        return n;
    }
    // With the serializer running and the writer writing count values: the serializer stopped and
    // started restarts times, the k-th stop k/restarts of a file's span after the k-th start, so
    // that the stops fall at every part of a file. Returns once the writer wrote its last value,
    // the serializer running.
    void restartWhileTheWriterRuns(ComponentInstanceC* serializer, int restarts, std::chrono::milliseconds span,
                                   int64_t count) {
        for (int k = 1; k <= restarts; ++k) {
            std::this_thread::sleep_for(span * k / restarts);
            ASSERT_TRUE(serializer->stop(true, 20)) << k;
            ASSERT_NO_FATAL_FAILURE(startSerializer(serializer)) << k;
        }
        ASSERT_TRUE(eventually([&] { return writersNewest() == count - 1; })) << writersNewest();
    }

    std::shared_ptr<ComponentInstanceC> writer_, serializer_;
};

// A serializer with "use_history_on_restart" restarted while its writer runs: each file change
// rule at a writer's tick, its file span and the part of the parameter that sets it.
struct RestartCase {
    const char* name;
    const char* fileChange;
    int tickUs;
    int spanMs;
};
inline void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }
inline const RestartCase RESTART_CASES[] = {
    {"count_1kHz", R"("file_change":"count","change_count":50)", 1000, 50},
    {"count_10kHz", R"("file_change":"count","change_count":500)", 100, 50},
    {"time_1kHz", R"("file_change":"time","change_time":1)", 1000, 1000},
    {"time_10kHz", R"("file_change":"time","change_time":1)", 100, 1000},
    {"window_1kHz", R"("file_change":"window","change_window_count":1)", 1000, 1000},
    {"window_10kHz", R"("file_change":"window","change_window_count":1)", 100, 1000},
};
// Stops at this many moments across a file's span.
inline constexpr int RESTARTS = 5;
// The writer's count: values for the restarts and a second more.
inline int64_t restartCount(const RestartCase& c) {
    return (static_cast<int64_t>(c.spanMs) * (RESTARTS + 1) / 2 + 1000) * 1000 / c.tickUs;
}

}  // namespace quor::core::fw::testing
