// The execution-status file: its exact format, truncation to milliseconds, and how the
// previous run's file is read back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app_exec_status_manager.h"
#include "test_dir.h"

namespace quor::core {
namespace {

using testing::readFile;
using testing::TempDir;
using Status = AppExecStatus::Status;

TEST(AppExecStatusTest, NamesRoundTripAndOutOfRangeIsEmpty) {
    for (int i = 0; i <= 6; ++i) {
        auto status = static_cast<Status>(i);
        std::string name = AppExecStatus::toString(status);
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(AppExecStatus::getStatusFrom(name.c_str()), status) << name;
    }
    EXPECT_EQ(AppExecStatus::toString(static_cast<Status>(7)), "");
    EXPECT_EQ(AppExecStatus::toString(static_cast<Status>(-1)), "");
    EXPECT_EQ(AppExecStatus::getStatusFrom("rUnNiNg"), Status::Running);
    EXPECT_EQ(AppExecStatus::getStatusFrom("Stopped"), Status::Unknown);
    EXPECT_EQ(AppExecStatus::getStatusFrom(""), Status::Unknown);
}

TEST(AppExecStatusTest, FileTimesAreTruncatedMilliseconds) {
    AppExecStatus status{time::QuorTime(1'700'000'000'123'999'999), Status::Running,
                         time::QuorTime(1'700'000'000'124'000'000)};
    nlohmann::json j = status;
    EXPECT_EQ(j["start_timestamp"].get<uint64_t>(), 1'700'000'000'123u);
    EXPECT_EQ(j["status_timestamp"].get<uint64_t>(), 1'700'000'000'124u);
    AppExecStatus back;
    from_json(j, back);
    EXPECT_EQ(back.startTime.nanoseconds(), 1'700'000'000'123'000'000);
    EXPECT_EQ(back.status, Status::Running);
}

TEST(AppExecStatusTest, ReadingRejectsMissingOrMistypedMembers) {
    const char* cases[] = {
        R"({})",
        R"({"status": "Running", "status_timestamp": 1})",
        R"({"start_timestamp": 1, "status_timestamp": 1})",
        R"({"start_timestamp": "1", "status": "Running", "status_timestamp": 1})",
        R"({"start_timestamp": 1, "status": 5, "status_timestamp": 1})",
        R"({"start_timestamp": 1, "status": "Running"})",
    };
    for (const char* text : cases) {
        AppExecStatus status;
        EXPECT_THROW(from_json(nlohmann::json::parse(text), status), nlohmann::json::exception) << text;
    }
}

TEST(AppExecStatusManagerTest, WritesTheExactFormatInPlace) {
    TempDir dir;
    std::filesystem::path file = dir / "status.json";
    AppExecStatusManager manager(file);
    EXPECT_FALSE(std::filesystem::exists(file));  // construction only reads
    manager.setInitializing();
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    manager.setRunning();
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // rewritten in place, not replaced

    const AppExecStatus& current = manager.getCurrExecStatus();
    std::string expected = "{\n  \"start_timestamp\": " + std::to_string(current.startTime.nanoseconds() / 1000000) +
                           ",\n  \"status\": \"Running\",\n  \"status_timestamp\": " +
                           std::to_string(current.statusTime.nanoseconds() / 1000000) + "\n}\n";
    EXPECT_EQ(readFile(file), expected);
    EXPECT_GE(current.statusTime, current.startTime);
}

TEST(AppExecStatusManagerTest, EveryTransitionKeepsTheStartTime) {
    TempDir dir;
    AppExecStatusManager manager(dir / "s.json");
    time::QuorTime start = manager.getCurrExecStatus().startTime;
    using Setter = void (AppExecStatusManager::*)();
    std::pair<Setter, const char*> steps[] = {
        {&AppExecStatusManager::setInitializing, "Initializing"},
        {&AppExecStatusManager::setRunning, "Running"},
        {&AppExecStatusManager::setFinalizing, "Finalizing"},
        {&AppExecStatusManager::setFinished, "Finished"},
        {&AppExecStatusManager::setError, "Error"},
    };
    for (auto [setter, name] : steps) {
        (manager.*setter)();
        nlohmann::json j = nlohmann::json::parse(readFile(dir / "s.json"));
        EXPECT_EQ(j["status"], name);
        EXPECT_EQ(j["start_timestamp"].get<int64_t>(), start.nanoseconds() / 1000000);
    }
}

TEST(AppExecStatusManagerTest, PreviousRunIsReadBack) {
    struct Case {
        const char* content;
        std::optional<Status> previous;
        bool timesKept = true;  // false: the content could not be read, times are 0
    };
    const Case cases[] = {
        {R"({"start_timestamp": 5, "status": "Finished", "status_timestamp": 6})", std::nullopt},
        {R"({"start_timestamp": 5, "status": "error", "status_timestamp": 6})", std::nullopt},
        {R"({"start_timestamp": 5, "status": "RUNNING", "status_timestamp": 6})", Status::Running},
        {R"({"start_timestamp": 5, "status": "Initializing", "status_timestamp": 6})", Status::Initializing},
        {R"({"start_timestamp": 5, "status": "Finalizing", "status_timestamp": 6})", Status::Finalizing},
        {R"({"start_timestamp": 5, "status": "Paused", "status_timestamp": 6})", Status::Unknown},
        {R"({"start_timestamp": 5, "status": "Unparsable", "status_timestamp": 6})", Status::Unparsable},
        {R"({})", Status::Unparsable, false},
        {"", Status::Unparsable, false},
        {"{\"start_timestamp\": 5,", Status::Unparsable, false},
        {R"({"start_timestamp": 5.5e40, "status": "Running", "status_timestamp": 6})", Status::Unparsable, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("s.json", c.content);
        AppExecStatusManager manager(dir / "s.json");
        std::optional<AppExecStatus> previous = manager.getPrevExecStatus();
        ASSERT_EQ(previous.has_value(), c.previous.has_value()) << c.content;
        if (!previous) continue;
        EXPECT_EQ(previous->status, *c.previous) << c.content;
        if (!c.timesKept) {
            EXPECT_EQ(previous->startTime.nanoseconds(), 0);
        } else {
            EXPECT_EQ(previous->startTime.nanoseconds(), 5'000'000);
            EXPECT_EQ(previous->statusTime.nanoseconds(), 6'000'000);
        }
        EXPECT_EQ(readFile(dir / "s.json"), c.content);  // reading never writes
    }
}

TEST(AppExecStatusManagerTest, MissingFilesAndEmptyPathGiveNoPreviousRecord) {
    TempDir dir;
    dir.write("plain", "x");
    for (const std::filesystem::path& path : {dir / "absent.json", dir / "plain/s.json", std::filesystem::path()}) {
        AppExecStatusManager manager(path);
        EXPECT_FALSE(manager.getPrevExecStatus().has_value()) << path;
        manager.setRunning();
    }
    EXPECT_EQ(readFile(dir / "plain"), "x");
}

TEST(AppExecStatusManagerTest, SymbolicLinkIsFollowed) {
    TempDir dir;
    dir.write("target.json", R"({"start_timestamp": 1, "status": "Running", "status_timestamp": 2})");
    std::filesystem::create_symlink(dir / "target.json", dir / "link.json");
    AppExecStatusManager manager(dir / "link.json");
    ASSERT_TRUE(manager.getPrevExecStatus().has_value());
    EXPECT_EQ(manager.getPrevExecStatus()->status, Status::Running);
}

TEST(AppExecStatusManagerTest, UnwritableFileIsLoggedAndTheCoreGoesOn) {
    TempDir dir;
    AppExecStatusManager manager(dir / "missing-dir" / "s.json");
    manager.setRunning();  // must not throw
    EXPECT_EQ(manager.getCurrExecStatus().status, Status::Running);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing-dir"));
}

TEST(AppExecStatusManagerTest, DirectoryInPlaceOfTheFileIsUnknown) {
    // Reading a directory fails below the JSON reader: a loading failure, not a parse failure.
    TempDir dir;
    std::filesystem::create_directory(dir / "s.json");
    AppExecStatusManager manager(dir / "s.json");
    ASSERT_TRUE(manager.getPrevExecStatus().has_value());
    EXPECT_EQ(manager.getPrevExecStatus()->status, Status::Unknown);
}

TEST(AppExecStatusManagerTest, SearchPermissionDeniedThrows) {
    if (geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
    TempDir dir;
    std::filesystem::create_directory(dir / "closed");
    chmod((dir / "closed").c_str(), 0);
    EXPECT_THROW(AppExecStatusManager(dir / "closed" / "s.json"), std::filesystem::filesystem_error);
    chmod((dir / "closed").c_str(), 0700);
}

}  // namespace
}  // namespace quor::core
