// The plug-in run by the real framework in one process: the framework's test plug-in inserts
// chosen file values (its hooks below), or the sequence writer feeds the CSV serializer, and the
// emitter copies what its in-port receives. Names and tree, bytes, traversal attempts,
// collisions, a full disk, unsupported data and refused parameters.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "component_instance_c.h"
#include "file_type_helper.h"
#include "flowlink.h"
#include "fullable_directory.h"
#include "logging.h"
#include "native_fixture.h"
#include "test_component.h"
#include "time_test_util.h"

namespace quor::core::fw {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using quor::core::testing::readFile;

const BaseId EMITTER_BASE(std::string("487ed08d-a1d3-40b7-8640-4c5a9fcae19f"));
const BaseId CSV_BASE(std::string("60d9439a-0762-43c9-81f6-c896e59a176f"));
const BaseId WRITER_BASE(std::string("5e0c1a2b-3d4e-4f50-8a61-000000000001"));

// What the test plug-in inserts: one file value each, in order, then it confirms them all.
struct FileValue {
    std::string content;
    std::string media_type;
    std::string filename;
    quor_time_t begin = 0;
    quor_time_t end = 0;
    quor_time_t ts = 0;  // filled in by the plug-in: the value's time
    bool raw = false;    // content inserted as the value itself instead of as a stored file
};
std::vector<FileValue> g_values;
std::atomic<bool> g_inserted{false};
QUOR_OUTCOLUMN g_column = nullptr;

bool filesPremain(QUOR_COMPONENT c, const char*, QUOR_STATUS) {
    QUOR_COLUMN_OPTIONS options = {column_type_low, 0, 0, 0, 0};
    g_column = quor_outport_create_column(c, 1, "f", QUOR_DATA_TYPE{QUOR_TYPE_FILE, 0}, options);
    return g_column != nullptr;
}

bool filesMain(QUOR_COMPONENT c, const char*, QUOR_STATUS) {
    quor_time_t last = 0;
    for (FileValue& value : g_values) {
        if (value.raw) {
            value.ts = last = std::max(quor_timestamp(), last + 1000);
            if (!quor_outcolumn_insert_binary_ts(g_column, value.content.data(), value.content.size(), value.ts))
                return false;
            continue;
        }
        QUOR_FILE* file = quor_outcolumn_open_file(g_column);
        if (file == nullptr) return false;
        std::fwrite(value.content.data(), 1, value.content.size(), file->fp);
        QUOR_FILE_METAINFO meta{value.media_type.c_str(), value.filename.c_str(), value.begin, value.end};
        value.ts = last = std::max(quor_timestamp(), last + 1000);
        if (!quor_outcolumn_insert_file(file, value.ts, &meta)) return false;
    }
    g_inserted = true;
    // Readers read below the confirmed time: keep it moving past the last value, as a writer does.
    while (quor_component_runnable(c)) {
        quor_outport_register_confirmed_time(c, 1, std::max(quor_timestamp(), last + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

constexpr quor_time_t SECOND = 1000000000ULL;
constexpr quor_time_t T_20240102_030405 = 1704164645ULL * SECOND;

class FileEmitter : public testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        framework_->optionalInfoFilePath = (tmp_ / "info").string();
        describe(EMITTER_BASE, FILE_EMITTER_PLUGIN);
        describe(CSV_BASE, CSV_SERIALIZER_PLUGIN);
        describe(WRITER_BASE, QUOR_TEST_SEQUENCE_WRITER);
        LogWriter::init(logs_.path(), 1, Level::DEBUG, 10, 5, true);
        out_ = tmp_ / "out";
        g_values.clear();
        g_inserted = false;
        hooks_->premain = filesPremain;
        hooks_->main = filesMain;
    }
    void TearDown() override {
        for (const auto& instance : framework_->getComponentInstance()) instance->stop(true, 20);
        logger.reset();
        NativeInstance::TearDown();
    }
    std::string logText() const { return readFile(logs_.path() / LOG_FILE_NAME); }
    std::string parameter(const std::string& extra = "") const {
        return R"({"section":"S1","output_dir":")" + out_.string() + R"(","timezone":"utc")" + extra + "}";
    }
    // Starts the emitter behind the test plug-in (named source) and the plug-in once the emitter
    // reads (after beforeValues, when given); returns the emitter.
    std::shared_ptr<ComponentInstanceC> run(const std::string& source, const std::string& emitterParameter,
                                            const std::function<void()>& beforeValues = {}) {
        auto files = createNative("files");
        auto emitter = createNative("emitter", EMITTER_BASE);
        EXPECT_NE(files, nullptr);
        EXPECT_NE(emitter, nullptr);
        if (files == nullptr || emitter == nullptr) return nullptr;
        files->setName(source);
        emitter->setName("emitter");
        emitter->setParameter(emitterParameter, true);
        auto link = framework_->createFlowlink();
        framework_->linkFlowlinkSource(link, files, 1);
        framework_->linkFlowlinkDestination(link, emitter, 1);
        // The plug-in's premain makes its column, so that the emitter's main finds it; its main
        // inserts once the emitter reads.
        ComponentStarter filesStarter = files->ready();
        emitter->ready().go();
        EXPECT_TRUE(eventually([&] { return logText().find("search_begin:") != std::string::npos; }));
        if (beforeValues) beforeValues();
        filesStarter.go();
        EXPECT_TRUE(eventually([&] { return g_inserted.load(); }));
        return emitter;
    }
    // Every file and link below out_, relative, with its content; partial: only the files still
    // being written (".tmp"), else only the others. Read while the emitter may be writing: an
    // entry renamed or removed between the listing and its reading is passed over.
    std::map<std::string, std::string> copies(bool partial = false) const {
        std::map<std::string, std::string> found;
        std::error_code listing;
        for (fs::recursive_directory_iterator it(out_, listing), end; !listing && it != end; it.increment(listing)) {
            std::error_code kind;
            if (it->is_directory(kind) || kind) continue;
            const std::string name = it->path().lexically_relative(out_).string();
            if (name.ends_with(".tmp") == partial) found[name] = readFile(it->path());
        }
        return found;
    }
    static std::string minuteDir(quor_time_t ns) {
        const time_t seconds = static_cast<time_t>(ns / 1000000000ULL);
        struct tm t {};
        gmtime_r(&seconds, &t);
        char text[64];
        std::snprintf(text, sizeof text, "%04d%02d/%02d/%02d/%02d/", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min);
        return text;
    }
    // Nothing the emitter wrote lies outside out_: no file anywhere else below the test folder
    // carries a name it makes.
    void expectNothingOutside(const std::string& mark) {
        for (auto it = fs::recursive_directory_iterator(tmp_.path()); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path() == out_) {
                it.disable_recursion_pending();
                continue;
            }
            EXPECT_EQ(it->path().filename().string().find(mark), std::string::npos) << it->path();
        }
    }

    // The error of the given index in the emitter's newest stored status, or null. The framework
    // stores a status without component errors when the run ends, so this is read while it runs.
    static std::optional<QuorError> storedError(ComponentInstance& instance, uint8_t index) {
        for (const QuorError& e : testing::lastStoredStatus(instance).errors)
            if (e.index == index) return e;
        return std::nullopt;
    }
    static size_t occurrences(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // Files of the database's file store (temporary ones have UUIDs for names).
    std::vector<fs::path> storedFiles() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(database_->fileStore().directory()))
            if (const std::string name = entry.path().filename().string();
                entry.is_regular_file() && (name.size() != 36 || name[8] != '-'))
                found.push_back(entry.path());
        return found;
    }

    // The output folder refusing copies from before the first value comes (refuse, run in the
    // emitter's first second) until the refusal shows (IO_ERROR with its errno), then taking them
    // again (restore): every file is copied once and whole, with no temporary file left, the
    // status clear again, and one ERROR line for the refusal.
    void expectARefusingOutputFolderLosesNoFile(const std::function<void()>& refuse,
                                                const std::function<void()>& restore, int error) {
        std::map<std::string, std::string> expected;
        for (int i = 0; i < 12; ++i) {
            const std::string name = std::to_string(i) + ".csv";
            g_values.push_back({std::string(1024, static_cast<char>('a' + i)), "text/csv", name, T_20240102_030405, 0});
            expected["202401/02/03/04/S1_c1_" + name] = g_values.back().content;
        }
        // No deletion passes: their own report of the folder would stand beside the copies'.
        auto emitter = run("c1", parameter(R"(,"use_history_on_restart":true,"file_delete_interval":0)"), refuse);
        ASSERT_NE(emitter, nullptr);
        const auto shown = [&] {
            const std::optional<QuorError> e = storedError(*emitter, 4);  // IO_ERROR
            return e.has_value() && e->parameters.size() >= 3 && e->parameters[1].value.i == error;
        };
        ASSERT_TRUE(eventually(shown)) << logText().substr(0, 4000);
        const quor_time_t position = quorcomp_get_last_search_time(emitter->getHandle());
        restore();
        EXPECT_TRUE(eventually([&] { return copies() == expected; })) << copies().size();
        EXPECT_TRUE(eventually([&] { return !storedError(*emitter, 4).has_value(); }));
        EXPECT_TRUE(emitter->stop(true, 20));
        EXPECT_TRUE(copies(true).empty());
        EXPECT_LT(position, g_values[0].ts);
        EXPECT_EQ(occurrences(logText(), "the output folder refuses files"), 1u);
        EXPECT_EQ(occurrences(logText(), "FILES_DROPPED"), 0u);
    }

    quor::core::testing::TempDir logs_;
    fs::path out_;
};

constexpr quor_time_t T_20241231_235958 = 1735689598ULL * SECOND;

TEST_F(FileEmitter, NamesTreeAndBytes) {
    const std::string longName = std::string(300, 'L') + ".csv";
    g_values = {
        {"file name", "text/csv", "a.csv", 0, 0},
        {"begin only", "text/csv", "", T_20240102_030405, 0},
        {"begin and end", "text/csv", "", T_20240102_030405, T_20241231_235958},
        {"unknown type", "application/octet-stream", "", T_20240102_030405, 0},
        {"traversal", "text/csv", "../../../escape.csv", 0, 0},
        {"absolute", "text/csv", "/tmp/escape.csv", T_20240102_030405, 0},
        {"first dup", "text/csv", "dup.csv", T_20240102_030405, 0},
        {"second dup", "text/csv", "dup.csv", T_20240102_030405, 0},
        {"long", "text/csv", longName, T_20240102_030405, 0},
        {std::string(20000, 'b'), "application/json", "", T_20241231_235958, 0},
    };
    auto emitter = run("c1", parameter());
    ASSERT_NE(emitter, nullptr);
    ASSERT_TRUE(eventually([&] { return copies().size() >= g_values.size(); })) << logText().substr(0, 3000);
    EXPECT_TRUE(emitter->stop(true, 20));

    const std::string d0 = "202401/02/03/04/";
    const std::string longCopy = "S1_c1_" + std::string(255 - 4 - 4 - 6, 'L') + ".csv";
    const std::map<std::string, std::string> expected = {
        {minuteDir(g_values[0].ts) + "S1_c1_a.csv", "file name"},
        {d0 + "S1_c1_20240102030405.csv", "begin only"},
        {d0 + "S1_c1_20240102030405_20241231235958.csv", "begin and end"},
        {d0 + "S1_c1_20240102030405.", "unknown type"},
        {minuteDir(g_values[4].ts) + "S1_c1_.._.._.._escape.csv", "traversal"},
        {d0 + "S1_c1__tmp_escape.csv", "absolute"},
        {d0 + "S1_c1_dup.csv", "first dup"},
        {d0 + "S1_c1_dup_1.csv", "second dup"},
        {d0 + longCopy, "long"},
        {"202412/31/23/59/S1_c1_20241231235958.json", std::string(20000, 'b')},
    };
    EXPECT_EQ(copies(), expected);
    EXPECT_TRUE(copies(true).empty()) << "a copy left half-written";
    expectNothingOutside("escape");
    EXPECT_EQ(logText().find("[errno:"), std::string::npos) << logText().substr(0, 3000);
}

// A stop right after the source stored its files: those of the emitter's last, unfinished
// second are copied before it ends. It read whole one-second windows up to its in-port's
// confirmed time only, and left them to its next start.
TEST_F(FileEmitter, AStopCopiesWhatTheSourceStoredUpToIt) {
    g_values = {{"one", "text/plain", "one.txt", T_20240102_030405, 0},
                {"two", "text/plain", "two.txt", T_20240102_030405, 0},
                {"three", "text/plain", "three.txt", T_20240102_030405, 0}};
    auto emitter = run("c1", parameter());
    ASSERT_NE(emitter, nullptr);
    EXPECT_TRUE(emitter->stop(true, 20));
    EXPECT_EQ(copies(), (std::map<std::string, std::string>{{"202401/02/03/04/S1_c1_one.txt", "one"},
                                                             {"202401/02/03/04/S1_c1_two.txt", "two"},
                                                             {"202401/02/03/04/S1_c1_three.txt", "three"}}));
}

// Section and source instance name are one path component each, whatever they hold.
TEST_F(FileEmitter, TraversalInSectionAndSource) {
    g_values = {{"payload", "text/csv", "x.csv", T_20240102_030405, 0}};
    auto emitter = run("../../../evil", R"({"section":"../../","output_dir":")" + out_.string() +
                                            R"(","timezone":"utc"})");
    ASSERT_NE(emitter, nullptr);
    ASSERT_TRUE(eventually([&] { return !copies().empty(); })) << logText().substr(0, 3000);
    EXPECT_TRUE(emitter->stop(true, 20));
    EXPECT_EQ(copies(), (std::map<std::string, std::string>{
                            {"202401/02/03/04/.._..__.._.._.._evil_x.csv", "payload"}}));
    expectNothingOutside("evil");
}

// "local" names the tree and the file by the zone of the process: Tokyo, nine hours east.
TEST_F(FileEmitter, LocalTimeNamesTheTree) {
    TzGuard zone;
    TzGuard::Set(kTokyo);
    g_values = {{"local", "text/plain", "", T_20240102_030405, 0}};
    auto emitter = run("c1", R"({"section":"S1","output_dir":")" + out_.string() + R"(","timezone":"local"})");
    ASSERT_NE(emitter, nullptr);
    ASSERT_TRUE(eventually([&] { return !copies().empty(); }));
    EXPECT_TRUE(emitter->stop(true, 20));
    EXPECT_EQ(copies(), (std::map<std::string, std::string>{{"202401/02/12/04/S1_c1_20240102120405.txt", "local"}}));
    const std::string log = logText();
    for (const char* line : {"param={\"section\"", "Configuration ==========", "  section=S1", "  keep_hour=1",
                             "  timezone=1", "  use_history_on_restart=0", "  file_del_intr_msec=600000",
                             "========================", "last time none", "Column info (1) at", "  - c1:f ",
                             "extension=txt", "dst_tmp_filename=S1_c1_", "File delete thread start"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// The sequence writer feeds the CSV serializer, whose stored files the emitter copies: every
// stored file arrives once, byte for byte, equal names numbered instead of replaced.
TEST_F(FileEmitter, CopiesEveryFileTheCsvSerializerStores) {
    constexpr int COUNT = 60;
    auto writer = createNative("writer", WRITER_BASE);
    auto csv = createNative("csv", CSV_BASE);
    auto emitter = createNative("emitter", EMITTER_BASE);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(csv, nullptr);
    ASSERT_NE(emitter, nullptr);
    writer->setName("w");
    csv->setName("csv");
    emitter->setName("emitter");
    writer->setParameter(std::to_string(COUNT) + ",5000", false);
    csv->setParameter(R"({"header":true,"delimiter":"comma","newline_code":"lf","timezone":"utc",
                          "file_change":"count","change_count":5})",
                      true);
    emitter->setParameter(parameter(), true);
    auto toCsv = framework_->createFlowlink();
    framework_->linkFlowlinkSource(toCsv, writer, 1);
    framework_->linkFlowlinkDestination(toCsv, csv, 1);
    auto toEmitter = framework_->createFlowlink();
    framework_->linkFlowlinkSource(toEmitter, csv, 1);
    framework_->linkFlowlinkDestination(toEmitter, emitter, 1);
    // Each reader starts at the time its main begins: a value written before it is never read.
    // So every stage is started only once the one after it reads; a writer started at once
    // could, on a loaded machine, write its first values before the serializer's start, and
    // the twelve files below would never all be made.
    emitter->ready().go();
    ASSERT_TRUE(eventually([&] { return logText().find("[emitter] search_begin:") != std::string::npos; }));
    csv->ready().go();
    ASSERT_TRUE(eventually([&] { return logText().find("[csv] [BaseSerializer][mainloop] search_begin:") !=
                                        std::string::npos; }));
    writer->ready().go();
    // 60 values in files of 5: twelve stored files. Once the serializer has stopped (it may store
    // one more), the emitter copies every stored file.
    ASSERT_TRUE(eventually([&] { return copies().size() >= COUNT / 5; })) << logText().substr(0, 4000);
    EXPECT_TRUE(writer->stop(true, 20));
    EXPECT_TRUE(csv->stop(true, 20));
    EXPECT_TRUE(eventually([&] { return copies().size() == storedFiles().size(); }));
    EXPECT_TRUE(emitter->stop(true, 20));

    std::multiset<std::string> stored, copied;
    for (const fs::path& path : storedFiles()) stored.insert(readFile(path));
    for (const auto& [path, content] : copies()) {
        copied.insert(content);
        EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
        EXPECT_EQ(path.find("S1_csv_"), 16u) << path;
    }
    EXPECT_EQ(copied, stored);
    EXPECT_GE(copied.size(), static_cast<size_t>(COUNT / 5));
}

// The output folder full from the start with room for one file and a part of the next: the
// copy that meets the end fails part way (DISK_FULL with its temporary path and errno 28), and
// it and every file after it wait until space returns, then are copied, each once and whole,
// with no temporary file left. The read position stays before the first waiting file.
TEST_F(FileEmitter, FullOutputFolderKeepsEveryFileUntilSpaceReturns) {
    fs::create_directories(out_);
    testing::FullableDirectory folder(out_, "256k");
    if (!folder.mounted()) GTEST_SKIP() << "no right to mount a tmpfs";
    folder.fill();
    folder.shrink(16 * 1024);
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 12; ++i) {
        const std::string name = std::to_string(i) + ".csv";
        g_values.push_back({std::string(10 * 1024, static_cast<char>('a' + i)), "text/csv", name, T_20240102_030405, 0});
        expected["202401/02/03/04/S1_c1_" + name] = g_values.back().content;
    }
    auto emitter = run("c1", parameter(R"(,"use_history_on_restart":true)"));
    ASSERT_NE(emitter, nullptr);
    ASSERT_TRUE(eventually([&] { return storedError(*emitter, 3).has_value(); })) << logText().substr(0, 4000);
    const std::optional<QuorError> diskFull = storedError(*emitter, 3);
    auto whileFull = copies();
    whileFull.erase("filler-full");
    const quor_time_t position = quorcomp_get_last_search_time(emitter->getHandle());
    folder.release();
    EXPECT_TRUE(eventually([&] { return copies() == expected; })) << copies().size();
    EXPECT_TRUE(eventually([&] { return !storedError(*emitter, 3).has_value(); }));
    const InstanceStatus running = emitter->getStatus();
    EXPECT_TRUE(emitter->stop(true, 20));
    EXPECT_EQ(running, InstanceStatus::Running);
    EXPECT_LT(whileFull.size(), expected.size());
    EXPECT_TRUE(copies(true).empty());
    ASSERT_EQ(diskFull->parameters.size(), 3u);
    EXPECT_EQ(diskFull->parameters[0].text.rfind((out_ / "202401/02/03/04/S1_c1_").string(), 0), 0u);
    EXPECT_EQ(diskFull->parameters[1].value.i, 28);
    EXPECT_LT(position, g_values[whileFull.size()].ts);
    EXPECT_LT(occurrences(logText(), "[errno:28 "), 4u);
}

// An output folder made read-only (EROFS), or swapped with a file (ENOTDIR), while the emitter
// runs: the refused copies wait, and are made when the folder takes files again.
TEST_F(FileEmitter, ReadOnlyOutputFolderKeepsEveryFileUntilItIsWritable) {
    fs::create_directories(out_);
    testing::FullableDirectory folder(out_, "1m");
    if (!folder.mounted()) GTEST_SKIP() << "no right to mount a tmpfs";
    expectARefusingOutputFolderLosesNoFile([&] { ASSERT_TRUE(eventually([&] { return folder.setReadOnly(true); })); },
                                           [&] { ASSERT_TRUE(folder.setReadOnly(false)); }, EROFS);
}

TEST_F(FileEmitter, DisplacedOutputFolderKeepsEveryFileUntilItIsBack) {
    fs::create_directories(out_);
    testing::DisplacedDirectory folder(out_);
    expectARefusingOutputFolderLosesNoFile([&] { folder.displace(); }, [&] { folder.restore(); }, ENOTDIR);
}

// An output folder that stays full: the files wait, and the stop drops them, with one ERROR line
// saying how many and FILES_DROPPED with the count in the run's last status.
TEST_F(FileEmitter, FullOutputFolderAtTheStopDropsAndCountsTheWaitingFiles) {
    fs::create_directories(out_);
    testing::FullableDirectory folder(out_, "64k");
    if (!folder.mounted()) GTEST_SKIP() << "no right to mount a tmpfs";
    folder.fill();
    for (int i = 0; i < 3; ++i)
        g_values.push_back({"file " + std::to_string(i), "text/csv", std::to_string(i) + ".csv", T_20240102_030405, 0});
    auto emitter = run("c1", parameter());
    ASSERT_NE(emitter, nullptr);
    ASSERT_TRUE(eventually([&] { return storedError(*emitter, 3).has_value(); })) << logText().substr(0, 4000);
    EXPECT_TRUE(emitter->stop(true, 20));
    folder.release();
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(occurrences(logText(), "3 files waiting for the output folder are dropped at the end of the run"), 1u);
    uint64_t dropped = 0;
    for (const QuorStatusImpl& status : testing::storedStatuses(*emitter))
        for (const QuorError& e : status.errors)
            if (e.index == 7) dropped = e.parameters.at(0).value.u;  // FILES_DROPPED
    EXPECT_EQ(dropped, 3u);
}

// The file store's opens of stored files as a test steers them (FileTypeHelper::setCalls): the
// emitter's opens wait until the source has stored every file, so that a refusal never meets the
// source; at the open numbered g_storeAwayAt (from 1) g_storeAway runs once, and from then on, while
// g_readRefusal is set, opens of stored files fail with it, and the store's look at its own
// directory too when g_refuseDirectory. The store looks at its directory after every failed open
// (g_directoryLooks counts them), to tell a store that is away from a file that is gone.
std::atomic<int> g_storeOpens{0};
std::atomic<int> g_directoryLooks{0};
int g_storeAwayAt = 0;
std::function<void()> g_storeAway;
std::atomic<int> g_readRefusal{0};
std::atomic<bool> g_refuseDirectory{false};
int steeredOpenRead(const char* path, int flags, mode_t mode) {
    const bool directory = (flags & O_DIRECTORY) != 0;
    if (directory) ++g_directoryLooks;
    if (!directory) {
        while (!g_inserted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (++g_storeOpens == g_storeAwayAt && g_storeAway) g_storeAway();
    }
    if (const int error = g_readRefusal.load(); error != 0 && (!directory || g_refuseDirectory)) {
        errno = error;
        return -1;
    }
    return db::SYSTEM_FILE_STORE_CALLS.openRead(path, flags, mode);
}
const db::FileStoreCalls STEERED_STORE_CALLS = {
    db::SYSTEM_FILE_STORE_CALLS.open, db::SYSTEM_FILE_STORE_CALLS.renameNoReplace, db::SYSTEM_FILE_STORE_CALLS.link,
    db::SYSTEM_FILE_STORE_CALLS.unlink, steeredOpenRead};

// A file store that does not give its files for a while, by each kind of refusal (its folder
// moved away, replaced by a file, refused to the core, a device fault of the file alone) and from
// each moment (the first copy, the seventh of twelve): every file waits, the refusal shows with its
// errno while it lasts (one ERROR line), and once the store gives its files again every file is
// copied once and whole, nothing dropped. A store still away at the stop: the waiting files are
// dropped and counted with FILES_DROPPED, the others copied.
struct StoreAway {
    std::string name;
    int error;  // what the status shows
    std::function<void(const fs::path& store)> refuse, restore;
    int at;             // the open from which the store refuses
    bool backBeforeStop;
};

void PrintTo(const StoreAway& c, std::ostream* out) { *out << c.name; }

class FileEmitterStoreAway : public FileEmitter, public ::testing::WithParamInterface<StoreAway> {};

TEST_P(FileEmitterStoreAway, EveryFileIsCopiedOrCounted) {
    const StoreAway& c = GetParam();
    constexpr int COUNT = 12;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < COUNT; ++i) {
        const std::string name = std::to_string(i) + ".csv";
        g_values.push_back({std::string(1024, static_cast<char>('a' + i)), "text/csv", name, T_20240102_030405, 0});
        expected["202401/02/03/04/S1_c1_" + name] = g_values.back().content;
    }
    const fs::path store = database_->fileStore().directory();
    g_storeOpens = 0;
    g_readRefusal = 0;
    g_storeAwayAt = c.at;
    g_storeAway = [&] { c.refuse(store); };
    database_->fileStore().setCalls(&STEERED_STORE_CALLS);
    struct Steered {
        ~Steered() {
            g_storeAway = nullptr;
            g_readRefusal = 0;
        }
    } steered;
    auto emitter = run("c1", parameter(R"(,"use_history_on_restart":true,"file_delete_interval":0)"));
    ASSERT_NE(emitter, nullptr);
    const auto shown = [&] {
        const std::optional<QuorError> e = storedError(*emitter, 4);  // IO_ERROR
        return e.has_value() && e->parameters.size() >= 3 && e->parameters[1].value.i == c.error;
    };
    ASSERT_TRUE(eventually(shown)) << logText().substr(0, 4000);
    const quor_time_t position = quorcomp_get_last_search_time(emitter->getHandle());
    EXPECT_LT(position, g_values[c.at - 1].ts);
    const size_t copiedWhileAway = copies().size();
    EXPECT_EQ(copiedWhileAway, static_cast<size_t>(c.at - 1));
    // The store stays away for more of the emitter's tries (one a second), each of which meets
    // the store's refusal again.
    const int looksWhileAway = g_directoryLooks;
    ASSERT_TRUE(eventually([&] { return g_directoryLooks >= looksWhileAway + 2; })) << g_directoryLooks;
    if (c.backBeforeStop) {
        c.restore(store);
        EXPECT_TRUE(eventually([&] { return copies() == expected; })) << copies().size();
        EXPECT_TRUE(eventually([&] { return !storedError(*emitter, 4).has_value(); }));
    }
    EXPECT_TRUE(emitter->stop(true, 20));
    if (!c.backBeforeStop) c.restore(store);
    EXPECT_TRUE(copies(true).empty());
    // One line, then the count of its repeats at the run's end; the core's own line for the
    // refused open alike, never a line a try.
    EXPECT_EQ(occurrences(logText(), "the file store does not give its files"), 2u) << logText();
    const size_t coreLines = occurrences(logText(), "could not access the directory for file type columns") +
                             occurrences(logText(), "could not open file for file-type-column");
    EXPECT_EQ(coreLines, 2u) << logText();
    // The closing lines of those two; the lines of each file's copy close as well, at INFO.
    size_t closingErrors = 0;
    std::istringstream lines(logText());
    for (std::string line; std::getline(lines, line);)
        closingErrors += line.find(" ERROR ") != std::string::npos &&
                         line.find("times since the last line, until the run ended") != std::string::npos;
    EXPECT_EQ(closingErrors, 2u) << logText();
    uint64_t dropped = 0;
    for (const QuorStatusImpl& status : testing::storedStatuses(*emitter))
        for (const QuorError& e : status.errors)
            if (e.index == 7) dropped = e.parameters.at(0).value.u;  // FILES_DROPPED
    if (c.backBeforeStop) {
        EXPECT_EQ(dropped, 0u);
    } else {
        EXPECT_EQ(copies().size(), copiedWhileAway);
        EXPECT_EQ(dropped, static_cast<uint64_t>(COUNT - copiedWhileAway));
    }
    // Every file is still in the store: none was lost to the refusal.
    EXPECT_EQ(storedFiles().size(), static_cast<size_t>(COUNT));
}

std::vector<StoreAway> storeAwayCases() {
    const auto away = [](const fs::path& store) { return fs::path(store.string() + ".away"); };
    const std::vector<StoreAway> kinds = {
        {"MovedAway", ENOENT, [=](const fs::path& s) { fs::rename(s, away(s)); },
         [=](const fs::path& s) { fs::rename(away(s), s); }, 0, true},
        {"ReplacedByAFile", ENOTDIR,
         [=](const fs::path& s) {
             fs::rename(s, away(s));
             std::ofstream(s) << "not the store";
         },
         [=](const fs::path& s) {
             fs::remove(s);
             fs::rename(away(s), s);
         },
         0, true},
        {"NoRight", EACCES,
         [](const fs::path&) {
             g_refuseDirectory = true;
             g_readRefusal = EACCES;
         },
         [](const fs::path&) { g_readRefusal = 0; }, 0, true},
        {"DeviceFaultOfTheFile", EIO,
         [](const fs::path&) {
             g_refuseDirectory = false;
             g_readRefusal = EIO;
         },
         [](const fs::path&) { g_readRefusal = 0; }, 0, true},
    };
    std::vector<StoreAway> cases;
    for (const StoreAway& kind : kinds)
        for (const auto& [at, back, moment] : {std::tuple{1, true, "FromTheFirstCopy"},
                                               std::tuple{7, true, "FromTheSeventh"},
                                               std::tuple{7, false, "UntilTheStop"}}) {
            StoreAway c = kind;
            c.at = at;
            c.backBeforeStop = back;
            c.name = kind.name + moment;
            cases.push_back(c);
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileEmitterStoreAway, ::testing::ValuesIn(storeAwayCases()),
                         [](const ::testing::TestParamInfo<StoreAway>& info) { return info.param.name; });

// A stored file removed from a store that is there (its keep time passed, or by hand) before its
// copy: nothing to wait for; it is dropped and counted with FILES_DROPPED, one ERROR line, and the
// files after it are copied.
TEST_F(FileEmitter, AStoredFileGoneFromTheStoreIsDroppedAndCounted) {
    for (int i = 0; i < 6; ++i)
        g_values.push_back({"file " + std::to_string(i), "text/csv", std::to_string(i) + ".csv", T_20240102_030405, 0});
    g_storeOpens = 0;
    g_readRefusal = 0;
    g_storeAwayAt = 3;
    g_storeAway = [&] {
        const std::vector<fs::path> stored = storedFiles();
        std::vector<fs::path> sorted(stored.begin(), stored.end());
        std::sort(sorted.begin(), sorted.end());
        fs::remove(sorted.at(2));  // stored names carry the value's time: the third value's file
    };
    database_->fileStore().setCalls(&STEERED_STORE_CALLS);
    auto emitter = run("c1", parameter(R"(,"file_delete_interval":0)"));
    ASSERT_NE(emitter, nullptr);
    ASSERT_TRUE(eventually([&] { return copies().size() == 5; })) << logText().substr(0, 4000);
    std::optional<QuorError> dropped;
    EXPECT_TRUE(eventually([&] { return (dropped = storedError(*emitter, 7)).has_value(); }));
    EXPECT_TRUE(emitter->stop(true, 20));
    g_storeAway = nullptr;
    EXPECT_EQ(copies().count("202401/02/03/04/S1_c1_2.csv"), 0u);
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->parameters.at(0).value.u, 1u);
    EXPECT_EQ(occurrences(logText(), "the stored file is gone from the file store"), 1u);
    EXPECT_EQ(occurrences(logText(), "the file store does not give its files"), 0u);
}

// A value of the file column that is no file reference: FRAMEWORK_ERROR with the decoder's
// error, and the next value is copied.
TEST_F(FileEmitter, UndecodableReferenceIsAFrameworkError) {
    g_values = {
        {"\x07not a file reference", "", "", 0, 0, 0, true},
        {"next", "text/csv", "next.csv", T_20240102_030405, 0},
    };
    auto emitter = run("c1", parameter());
    ASSERT_NE(emitter, nullptr);
    ASSERT_TRUE(eventually([&] { return !copies().empty(); })) << logText().substr(0, 4000);
    EXPECT_NE(logText().find("File reference can not be decoded"), std::string::npos);
    EXPECT_TRUE(emitter->stop(true, 20));
    EXPECT_EQ(copies(), (std::map<std::string, std::string>{{"202401/02/03/04/S1_c1_next.csv", "next"}}));
}

// A file reference names a path of its own choosing: whatever lies outside the file store
// (an absolute path, a way out of the store through "..", a link inside the store that leads
// out) is refused with IO_ERROR naming the path and EACCES, and never copied; a stored file
// beside them still is.
TEST_F(FileEmitter, ReferencesOutsideTheFileStoreAreRefused) {
    const fs::path store = database_->fileStore().directory();
    const fs::path secret = store.parent_path() / "secret.csv";
    std::ofstream(secret) << "secret bytes";
    fs::create_symlink(secret, store / "link.csv");
    const auto reference = [](const std::string& path) {
        // The stored form: six separators, then the terminator the insert adds.
        static const char tail[] = "\0" "12\0" "text/csv\0" "out.csv\0" "0\0" "0";
        return std::string("FILE\0", 5) + path + std::string(tail, sizeof tail) + std::string(1, '\0');
    };
    const std::vector<std::string> refused = {secret.string(), store.string() + "/../secret.csv",
                                              (store / "link.csv").string()};
    g_values = {{"stored", "text/csv", "stored.csv", T_20240102_030405, 0}};
    for (const std::string& path : refused) g_values.push_back({reference(path), "", "", 0, 0, 0, true});
    auto emitter = run("c1", parameter());
    ASSERT_NE(emitter, nullptr);
    for (const std::string& path : refused)
        EXPECT_TRUE(eventually([&] {
            return logText().find("Source file can not open (" + path + ") [errno:13 ") != std::string::npos;
        })) << path;
    // The newest record's status: the last refusal. The refusal is logged before its status
    // is stored, so the status is waited for as well.
    std::optional<QuorError> ioError;
    EXPECT_TRUE(eventually([&] {
        ioError = storedError(*emitter, 4);
        return ioError.has_value() && !ioError->parameters.empty() &&
               ioError->parameters[0].text == refused.back();
    }));
    EXPECT_TRUE(emitter->stop(true, 20));
    EXPECT_EQ(copies(), (std::map<std::string, std::string>{{"202401/02/03/04/S1_c1_stored.csv", "stored"}}));
    ASSERT_TRUE(ioError.has_value());
    ASSERT_EQ(ioError->parameters.size(), 3u);
    EXPECT_EQ(ioError->parameters[0].text, refused.back());
    EXPECT_EQ(ioError->parameters[1].value.i, EACCES);
    EXPECT_EQ(ioError->parameters[2].value.i, 0);
}

// A column that is not of file type: one UNSUPPORTED_DATA_TYPE per value, nothing copied. Its
// values come at the source's rate: the log hears of them once (then once a minute with a count,
// and at the run's end), not two lines per value.
TEST_F(FileEmitter, UnsupportedDataType) {
    auto writer = createNative("writer", WRITER_BASE);
    auto emitter = createNative("emitter", EMITTER_BASE);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(emitter, nullptr);
    writer->setName("w");
    writer->setParameter("100,2000", false);
    emitter->setParameter(parameter(), true);
    auto link = framework_->createFlowlink();
    framework_->linkFlowlinkSource(link, writer, 1);
    framework_->linkFlowlinkDestination(link, emitter, 1);
    emitter->ready().go();
    ASSERT_TRUE(eventually([&] { return logText().find("search_begin:") != std::string::npos; }));
    writer->ready().go();
    ASSERT_TRUE(eventually([&] { return logText().find("Data type(5) is not supported (w:seq)") != std::string::npos; }));
    EXPECT_TRUE(eventually([&] { return storedError(*emitter, 5).has_value(); }));
    // The writer's 100 values, 2 ms apart, are read and refused well within a second.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(emitter->stop(true, 20));
    EXPECT_TRUE(writer->stop(true, 20));
    EXPECT_TRUE(copies().empty());
    // The first value's line, and the closing line of the run counting the others.
    size_t lines = 0;
    std::string seen;
    std::istringstream log(logText());
    for (std::string line; std::getline(log, line);)
        if (line.find("is not supported") != std::string::npos) {
            ++lines;
            seen += line + "\n";
        }
    EXPECT_EQ(lines, 2u) << seen;
    EXPECT_NE(seen.find("times since the last line, until the run ended)"), std::string::npos) << seen;
}

// Parameters premain refuses, each with its error, the key and the value, and one ERROR line:
// text that is no JSON object, values of another JSON type or outside their range (keep_hour
// -1 used to delete nothing, silently; a file_delete_interval below a second would spin and
// flood the log), an output directory that is empty or longer than 255 bytes (it would be cut to
// another directory), and one that cannot be made.
TEST_F(FileEmitter, PremainRefusesBadParameters) {
    const std::string longDir = "/tmp/" + std::string(260, 'd');
    const std::string longDirCut = "/tmp/" + std::string(59, 'd') + "...(201 bytes left out)";
    tmp_.write("a_file", "x");
    const std::string dir = out_.string();
    auto with = [&](const std::string& extra) { return R"({"section":"S1","output_dir":")" + dir + "\"" + extra + "}"; };
    struct Case {
        std::string parameter;
        int index;
        std::vector<std::string> parameters;  // the text ones
        std::string line;
    };
    const Case cases[] = {
        {"not json", 1, {}, "Can not parse parameter [not json]"},
        {"[1]", 1, {}, "Can not parse parameter [[1]]"},
        {R"({"section":"S1"})", 1, {"output_dir", ""}, "Configuration is invalid: output_dir: is required"},
        {R"({"output_dir":""})", 1, {"output_dir", ""}, "output_dir: must name a folder, not \"\""},
        // Cut in the status and the line, saying how much was left out.
        {R"({"output_dir":")" + longDir + R"("})", 1, {"output_dir", longDirCut},
         "output_dir: must be at most 255 bytes long, not " + longDirCut},
        {R"({"output_dir":5})", 1, {"output_dir", "5"}, "output_dir: must be a string, not 5"},
        {with(R"(,"keep_hour":-1)"), 1, {"keep_hour", "-1"},
         "Configuration is invalid: keep_hour: must be an integer from 0 to 2147483647, not -1"},
        {with(R"(,"keep_hour":"24")"), 1, {"keep_hour", "24"}, "keep_hour: must be an integer"},
        {with(R"(,"file_delete_interval":-1)"), 1, {"file_delete_interval", "-1"},
         "file_delete_interval: must be an integer from 0 to 4294967295, not -1"},
        {with(R"(,"file_delete_interval":4294967296)"), 1, {"file_delete_interval", "4294967296"},
         "file_delete_interval: must be an integer from 0 to 4294967295"},
        {with(R"(,"file_delete_interval":500)"), 1, {"file_delete_interval", "500"},
         "file_delete_interval: must be 0 (no deletion) or at least 1000 milliseconds, not 500"},
        {with(R"(,"timezone":5)"), 1, {"timezone", "5"}, "timezone: must be one of \"utc\", \"local\", not 5"},
        {with(R"(,"use_history_on_restart":"yes")"), 1, {"use_history_on_restart", "yes"}, "must be a boolean"},
        // A NUL cut the text: the files went into ".../nul", the section "ab\u0000cd" was "ab".
        {R"({"output_dir":")" + dir + R"(/nul\u0000tail"})", 1, {"output_dir", dir + "/nul\\u0000tail"},
         "output_dir: must not hold a NUL character (\\u0000), not "},
        {R"({"section":"ab\u0000cd","output_dir":")" + dir + "\"}", 1, {"section", "ab\\u0000cd"},
         "Configuration is invalid: section: must not hold a NUL character (\\u0000), not ab\\u0000cd"},
        {R"({"output_dir":")" + (tmp_ / "no/such/parent").string() + R"("})", 4,
         {(tmp_ / "no/such/parent").string()}, "Output directory can not create["},
        {R"({"output_dir":")" + (tmp_ / "a_file").string() + R"("})", 4, {(tmp_ / "a_file").string()},
         "Output directory can not create["},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "emitter" + std::to_string(n++);
        auto emitter = createNative(id, EMITTER_BASE);
        ASSERT_NE(emitter, nullptr);
        emitter->setParameter(c.parameter, true);
        const size_t before = logText().size();
        EXPECT_THROW(emitter->ready(), QuorException) << c.parameter;
        QuorStatusImpl status = testing::lastStoredStatus(*emitter);
        ASSERT_EQ(status.errors.size(), 1u) << c.parameter;
        EXPECT_EQ(status.errors[0].index, c.index) << c.parameter;
        std::vector<std::string> texts;
        for (const QuorErrorParameter& p : status.errors[0].parameters)
            if (p.type == 4) texts.push_back(p.text);
        // An error's parameters share 255 bytes of the status record: a long text is cut there.
        ASSERT_EQ(texts.size(), c.parameters.size()) << c.parameter;
        for (size_t i = 0; i < texts.size(); ++i)
            EXPECT_TRUE(texts[i] == c.parameters[i] || (texts[i].size() > 200 && c.parameters[i].starts_with(texts[i])))
                << c.parameter << ": " << texts[i];
        const std::string log = logText().substr(before);
        EXPECT_NE(log.find(c.line), std::string::npos) << c.parameter << "\n" << log;
        // The emitter's line and the framework's "premain() ... false."
        size_t errors = 0;
        for (size_t at = log.find(" ERROR "); at != std::string::npos; at = log.find(" ERROR ", at + 1)) ++errors;
        EXPECT_EQ(errors, 2u) << c.parameter << "\n" << log;
        EXPECT_EQ(log.find("File delete thread start"), std::string::npos) << c.parameter;
        framework_->deleteComponentInstance(FrameworkId(id));
    }
    EXPECT_FALSE(fs::exists(longDir.substr(0, 255)));
    EXPECT_FALSE(fs::exists(tmp_ / "no"));
    EXPECT_FALSE(fs::exists(out_ / "nul"));
}

// Only "output_dir" given: the defaults are taken without an ERROR or WARNING line, and the
// missing output directory is made at the start. "file_delete_interval" 0 turns the deletion
// off.
TEST_F(FileEmitter, DefaultsAreQuietAndIntervalZeroTurnsDeletionOff) {
    auto emitter = createNative("emitter", EMITTER_BASE);
    ASSERT_NE(emitter, nullptr);
    emitter->setParameter(R"({"output_dir":")" + out_.string() + R"(","file_delete_interval":0})", true);
    emitter->ready().go();
    ASSERT_TRUE(eventually([&] { return logText().find("search_begin:") != std::string::npos; }));
    EXPECT_TRUE(fs::is_directory(out_));
    EXPECT_TRUE(emitter->stop(true, 20));
    const std::string log = logText();
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
    EXPECT_EQ(log.find(" WARNING "), std::string::npos) << log;
    for (const char* line : {"  keep_hour=1", "  timezone=1", "  file_del_intr_msec=0",
                             "File deletion off (file_delete_interval 0)", "Output directory does not exist["})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("search_and_remove_dir start"), std::string::npos);
}

}  // namespace
}  // namespace quor::core::fw
