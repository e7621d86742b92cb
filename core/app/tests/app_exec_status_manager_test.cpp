// The execution-status file: its exact format, truncation to milliseconds, how the previous
// run's file is read back, and that a reader or a restart after a kill never finds it empty or
// half-written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_exec_status_manager.h"
#include "test_dir.h"

namespace quor::core {
namespace {

using testing::readFile;
using testing::TempDir;
using Status = AppExecStatus::Status;

// Codes 0 to 6 are the whole valid range: each has a non-empty name that maps back to the same
// code. The neighbours 7 and -1 check that toString tests both ends of the range and gives an
// empty string for a code outside it.
TEST(AppExecStatusTest, NamesRoundTripAndOutOfRangeIsEmpty) {
    for (int i = 0; i <= 6; ++i) {
        auto status = static_cast<Status>(i);
        std::string name = AppExecStatus::toString(status);
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(AppExecStatus::getStatusFrom(name.c_str()), status) << name;
    }
    EXPECT_EQ(AppExecStatus::toString(static_cast<Status>(7)), "");
    EXPECT_EQ(AppExecStatus::toString(static_cast<Status>(-1)), "");
    // Lookup ignores case, and a name that matches nothing, the empty one included, gives Unknown
    // instead of an error.
    EXPECT_EQ(AppExecStatus::getStatusFrom("rUnNiNg"), Status::Running);
    EXPECT_EQ(AppExecStatus::getStatusFrom("Stopped"), Status::Unknown);
    EXPECT_EQ(AppExecStatus::getStatusFrom(""), Status::Unknown);
}

TEST(AppExecStatusTest, FileTimesAreTruncatedMilliseconds) {
    // The start time lies 1 ns before the next millisecond, so rounding would give ...124 where
    // truncation gives ...123. The status time sits exactly on a millisecond and must come through
    // unchanged.
    AppExecStatus status{time::QuorTime(1'700'000'000'123'999'999), Status::Running,
                         time::QuorTime(1'700'000'000'124'000'000)};
    nlohmann::json j = status;
    EXPECT_EQ(j["start_timestamp"].get<uint64_t>(), 1'700'000'000'123u);
    EXPECT_EQ(j["status_timestamp"].get<uint64_t>(), 1'700'000'000'124u);
    // Reading multiplies the milliseconds by 1,000,000, so the 999,999 ns cut off on writing come
    // back as zeros.
    AppExecStatus back;
    from_json(j, back);
    EXPECT_EQ(back.startTime.nanoseconds(), 1'700'000'000'123'000'000);
    EXPECT_EQ(back.status, Status::Running);
}

TEST(AppExecStatusTest, ReadingRejectsMissingOrMistypedMembers) {
    // After the empty object, each text departs from a valid record in one member only, so a check
    // dropped for that member shows up as its own failing case.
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

TEST(AppExecStatusManagerTest, WritesTheExactFormatWhole) {
    TempDir dir;
    std::filesystem::path file = dir / "status.json";
    AppExecStatusManager manager(file);
    EXPECT_FALSE(std::filesystem::exists(file));  // construction only reads
    manager.setInitializing();
    // The mode is changed between two writes, so the second one meets an existing file whose
    // permissions it has to carry over to the replacement.
    chmod(file.c_str(), 0640);
    manager.setRunning();
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);  // a replaced file keeps its permissions

    const AppExecStatus& current = manager.getCurrExecStatus();
    // The expected text fixes the layout byte for byte: two-space indent, members in alphabetical
    // order, times divided down to whole milliseconds and a final newline.
    std::string expected = "{\n  \"start_timestamp\": " + std::to_string(current.startTime.nanoseconds() / 1000000) +
                           ",\n  \"status\": \"Running\",\n  \"status_timestamp\": " +
                           std::to_string(current.statusTime.nanoseconds() / 1000000) + "\n}\n";
    EXPECT_EQ(readFile(file), expected);
    EXPECT_GE(current.statusTime, current.startTime);
    // Nothing is left beside it.
    std::vector<std::string> names;
    // A temporary file that a write failed to rename or remove would appear here as a second name.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"status.json"});
}

// A reader of the file while the core rewrites it, over and over: every read finds one whole
// record, never an empty or a half-written file.
TEST(AppExecStatusManagerTest, ReaderNeverFindsTheFileEmptyOrPartial) {
    TempDir dir;
    const std::filesystem::path file = dir / "s.json";
    AppExecStatusManager manager(file);
    // The first write comes before the thread starts, so the file already exists at the first
    // read.
    manager.setInitializing();
    std::atomic<bool> done{false};
    // The two states alternate because their names differ in length (7 and 10 letters): rewriting
    // in place would let a read catch a cut-off text or leftovers of the longer one.
    std::thread writer([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < end) {
            manager.setRunning();
            manager.setFinalizing();
        }
        done.store(true);
    });
    int reads = 0;
    std::vector<std::string> bad;
    // The second condition forces at least one read even if the writer has finished before this
    // loop begins; otherwise the test could pass without having checked anything.
    while (!done.load() || reads == 0) {
        std::string text = readFile(file);
        ++reads;
        try {
            AppExecStatus read;
            from_json(nlohmann::json::parse(text), read);
        } catch (const nlohmann::json::exception&) {
            if (bad.size() < 3) bad.push_back(text);
        }
    }
    writer.join();
    // The message is built only when the expectation fails, that is when bad has an element, so
    // bad[0] is not evaluated on an empty vector.
    EXPECT_TRUE(bad.empty()) << bad.size() << " of " << reads << " reads failed, e.g. '" << bad[0] << "'";
}

// A process killed at random moments while it rewrites the file: the next start reads the
// state the killed run was in (and so reports that it did not finish), never a parse failure.
TEST(AppExecStatusManagerTest, KillAtAnyMomentLeavesTheLastStateReadable) {
    TempDir dir;
    const std::filesystem::path file = dir / "s.json";
    // A complete Running record is in place before the first fork, so a child killed before its
    // own first write still leaves something to read back.
    AppExecStatusManager(file).setRunning();
    // The delay before the kill grows with the round, from 2000 µs in round 0 to 2000 + 397 * 19 =
    // 9543 µs in round 19, so that the kills hit different points of the write cycle.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child must not leave this block: it would go on running the test as a second process
        // and destroy the directory the parent still uses. The endless loop ensures that only the
        // signal ends it.
        if (child == 0) {
            AppExecStatusManager manager(file);
            for (;;) {
                manager.setRunning();
                manager.setFinalizing();
            }
        }
        // Kills spread over the first milliseconds of the child's rewriting.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + 397 * round));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        // Once the child is reaped, no write of its can still be under way when the file is read
        // below.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A new manager stands for the next start of the core. The record must be present, since
        // only Finished and Error are read back as no previous record.
        std::optional<AppExecStatus> previous = AppExecStatusManager(file).getPrevExecStatus();
        ASSERT_TRUE(previous.has_value());
        EXPECT_TRUE(previous->status == Status::Running || previous->status == Status::Finalizing)
            << AppExecStatus::toString(previous->status) << ": '" << readFile(file) << "'";
        // An unreadable file gives a start time of 0, so a positive one shows that the record was
        // really parsed.
        EXPECT_GT(previous->startTime.nanoseconds(), 0);
    }
}

TEST(AppExecStatusManagerTest, EveryTransitionKeepsTheStartTime) {
    TempDir dir;
    AppExecStatusManager manager(dir / "s.json");
    // The start time is set on construction, before any write, and every state written below must
    // repeat it.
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
    // Finished and Error mean that the run ended, so there is nothing to report. An unrecognised
    // name such as Paused becomes Unknown but keeps its times, whereas broken JSON, a missing
    // member or a number too large for the time gives Unparsable with times of 0. The literal name
    // Unparsable is a valid status, so its times are kept too.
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
        // This has to be an ASSERT: it returns on a mismatch, so *c.previous below is read only
        // when it holds a value.
        ASSERT_EQ(previous.has_value(), c.previous.has_value()) << c.content;
        if (!previous) continue;
        EXPECT_EQ(previous->status, *c.previous) << c.content;
        if (!c.timesKept) {
            EXPECT_EQ(previous->startTime.nanoseconds(), 0);
        } else {
            // 5 ms in the file is 5 * 1,000,000 ns in memory.
            EXPECT_EQ(previous->startTime.nanoseconds(), 5'000'000);
            EXPECT_EQ(previous->statusTime.nanoseconds(), 6'000'000);
        }
        EXPECT_EQ(readFile(dir / "s.json"), c.content);  // reading never writes
    }
}

TEST(AppExecStatusManagerTest, MissingFilesAndEmptyPathGiveNoPreviousRecord) {
    TempDir dir;
    dir.write("plain", "x");
    // Three ways of having no file: a name absent from an existing directory, a path that runs
    // through a regular file, and an empty path. In each, setRunning must also return without
    // throwing.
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
    // The link's target is relative, so it has to be resolved against the link's directory and not
    // the working directory.
    std::filesystem::create_symlink("target.json", dir / "link.json");
    AppExecStatusManager manager(dir / "link.json");
    ASSERT_TRUE(manager.getPrevExecStatus().has_value());
    EXPECT_EQ(manager.getPrevExecStatus()->status, Status::Running);
    // Writing replaces the file the link names; the link stays.
    manager.setFinished();
    // Renaming a new file onto the link's own path would have replaced the link with a regular
    // file.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
    EXPECT_EQ(nlohmann::json::parse(readFile(dir / "target.json"))["status"], "Finished");
}

TEST(AppExecStatusManagerTest, UnwritableFileIsLoggedAndTheCoreGoesOn) {
    TempDir dir;
    AppExecStatusManager manager(dir / "missing-dir" / "s.json");
    manager.setRunning();  // must not throw
    // The state in memory advances even though the write failed, and the missing directory is not
    // created.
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
    // Without search permission the lookup inside the directory fails with an access error, which
    // does not tell whether the file exists. The constructor throws here instead of treating it as
    // absent.
    chmod((dir / "closed").c_str(), 0);
    EXPECT_THROW(AppExecStatusManager(dir / "closed" / "s.json"), std::filesystem::filesystem_error);
    // Access is restored because a recursive removal has to open the directory to list it.
    chmod((dir / "closed").c_str(), 0700);
}

}  // namespace
}  // namespace quor::core
