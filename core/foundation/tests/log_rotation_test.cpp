#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>

#include "logging.h"
#include "quor_time.h"
#include "test_dir.h"

namespace quor::core {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

// "corvantavelkrin-YYYYMMDDhhmmss.log" for a local time some seconds away from now.
// The name a rotation at `second` (since the epoch) gives; rotatedName: that many seconds from now.
std::string rotatedNameAt(int64_t second) {
    time_t t = static_cast<time_t>(second);
    struct tm tmv {};
    localtime_r(&t, &tmv);
    char name[64];
    std::snprintf(name, sizeof name, "corvantavelkrin-%04d%02d%02d%02d%02d%02d.log", tmv.tm_year + 1900,
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return name;
}

std::string rotatedName(int64_t secondsFromNow) { return rotatedNameAt(time::QuorTime::now().seconds() + secondsFromNow); }

constexpr int64_t kDay = 86400;

std::vector<std::string> sortedEntries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(LogRotation, FilterAcceptsOnlyRotatedNames) {
    const std::pair<const char*, bool> cases[] = {
        {"corvantavelkrin-20240501130405.log", true},
        {"CORVANTAVELKRIN-20240501130405.LOG", true},
        {"CorvantaVelkrin-20240501130405.Log", true},
        {"corvantavelkrin.log", false},
        {"corvantavelkrin-2024050113040.log", false},    // thirteen digits
        {"corvantavelkrin-202405011304056.log", false},  // fifteen digits
        {"corvantavelkrin_20240501130405.log", false},
        {"corvantavelkrin-2024050113040a.log", false},
        {"corvantavelkrin-20240501130405.txt", false},
        {"other-20240501130405.log", false},
    };
    for (const auto& [name, accepted] : cases) {
        struct dirent entry {};
        std::strncpy(entry.d_name, name, sizeof entry.d_name - 1);
        EXPECT_EQ(filterLogFiles(&entry) != 0, accepted) << name;
    }
}

TEST(LogRotation, RotatesAtTheSizeLimitAndStartsANewFile) {
    TempDir dir;
    LogWriter w(dir.path(), 0, Level::INFO, 200, 0, true);
    for (int i = 0; i < 8; ++i) w.log(Level::INFO, "line %d with some padding to fill the file\n", i);
    std::vector<std::string> rotated;
    for (const auto& name : sortedEntries(dir.path()))
        if (name != LOG_FILE_NAME) rotated.push_back(name);
    ASSERT_FALSE(rotated.empty());
    std::string all;
    for (const auto& name : rotated) {
        struct dirent entry {};
        std::strncpy(entry.d_name, name.c_str(), sizeof entry.d_name - 1);
        EXPECT_EQ(filterLogFiles(&entry), 1) << name;
        std::string text = readFile(dir / name);
        EXPECT_NE(text.find("log rotation start. \n"), std::string::npos);
        all += text;
    }
    all += readFile(dir / LOG_FILE_NAME);
    for (int i = 0; i < 8; ++i) EXPECT_NE(all.find("line " + std::to_string(i) + " "), std::string::npos) << i;
}

// Several rotations within one second (long lines, a small rotation size) each find a name: a
// rotation that gave up on its second's taken name let the file grow past the size by all that
// was logged until the clock moved on.
TEST(LogRotation, RotationsWithinOneSecondAllHappen) {
    TempDir dir;
    constexpr uint64_t limit = 4096;
    LogWriter w(dir.path(), 0, Level::INFO, limit, 0, true);
    const std::string longLine(3000, 'x');
    for (int i = 0; i < 20; ++i) w.log(Level::INFO, "%d %s\n", i, longLine.c_str());
    std::vector<std::string> rotated;
    for (const auto& name : sortedEntries(dir.path())) {
        EXPECT_LE(fs::file_size(dir / name), limit + longLine.size() + 200) << name;
        EXPECT_EQ(readFile(dir / name).find("log rotation failed"), std::string::npos) << name;
        if (name != LOG_FILE_NAME) rotated.push_back(name);
    }
    // Each rotation takes at most two of the lines: one rotated file per two lines or fewer.
    EXPECT_GE(rotated.size(), 9u);
}

TEST(LogRotation, TakenNameMovesToTheNextFreeSecond) {
    TempDir dir;
    LogWriter w(dir.path(), 0, Level::INFO, 0, 0, true);
    for (int64_t s = 0; s < 4; ++s) dir.write(rotatedName(s), "taken");
    w.log(Level::INFO, "first\n");
    size_t fresh = 0;
    for (const auto& name : sortedEntries(dir.path()))
        if (name.size() == 34 && readFile(dir / name) != "taken") ++fresh;
    EXPECT_EQ(fresh, 1u);
    EXPECT_EQ(readFile(dir / LOG_FILE_NAME).find("log rotation failed"), std::string::npos);
}

TEST(LogRotation, TakenTargetIsReportedAndRetried) {
    TempDir dir;
    LogWriter w(dir.path(), 0, Level::INFO, 0, 0, true);
    // Occupy the names of every second a rotation tries, and a few more for a second boundary
    // during the test, so every attempt finds its target taken. From one second read once: a
    // second passing while the files are written would leave a name free among them.
    const int64_t now = time::QuorTime::now().seconds();
    for (int64_t s = 0; s < LogWriter::ROTATION_NAME_TRIES + 4; ++s) dir.write(rotatedNameAt(now + s), "taken");
    w.log(Level::INFO, "first\n");
    w.log(Level::INFO, "second\n");
    std::string current = readFile(dir / LOG_FILE_NAME);
    EXPECT_NE(current.find("ERROR log rotation failed: could not access log dir. \n"), std::string::npos);
    EXPECT_NE(current.find("first"), std::string::npos);
    EXPECT_NE(current.find("second"), std::string::npos);
}

class PruneTest : public ::testing::Test {
protected:
    // Rotated files stamped the given number of days ago, plus files pruning must leave alone.
    void populate(std::initializer_list<int64_t> daysAgo) {
        for (int64_t d : daysAgo) {
            names_[d] = rotatedName(-d * kDay - 60);
            dir_.write(names_[d], "old");
        }
        dir_.write(LOG_FILE_NAME, "current");
        dir_.write("corvantavelkrin-2024050113040.log", "thirteen digits");
        dir_.write("notes.txt", "other");
    }
    size_t rotatedCount() {
        size_t n = 0;
        for (const auto& name : sortedEntries(dir_.path()))
            if (name.size() == 34) ++n;
        return n;
    }
    void expectUntouched() {
        EXPECT_TRUE(fs::exists(dir_ / LOG_FILE_NAME));
        EXPECT_TRUE(fs::exists(dir_ / "corvantavelkrin-2024050113040.log"));
        EXPECT_TRUE(fs::exists(dir_ / "notes.txt"));
    }
    // The name written for the given number of days ago: taken once, so a second boundary
    // passing between writing and checking cannot change it.
    const std::string& old(int64_t daysAgo) { return names_.at(daysAgo); }
    TempDir dir_;
    std::map<int64_t, std::string> names_;
};

TEST_F(PruneTest, CountLimitKeepsTheNewest) {
    populate({1, 2, 3, 4, 5});
    LogWriter pruner(dir_.path(), 0, Level::INFO, 1 << 20, 3, true);
    pruner.deleteOldLogs();
    EXPECT_EQ(rotatedCount(), 3u);
    EXPECT_TRUE(fs::exists(dir_ / old(1)));
    EXPECT_FALSE(fs::exists(dir_ / old(5)));
    expectUntouched();
}

TEST_F(PruneTest, AgeLimitDeletesOlderFiles) {
    populate({1, 6, 8, 30});
    LogWriter pruner(dir_.path(), 7, Level::INFO, 1 << 20, 0, true);
    pruner.deleteOldLogs();
    EXPECT_EQ(rotatedCount(), 2u);
    EXPECT_TRUE(fs::exists(dir_ / old(6)));
    EXPECT_FALSE(fs::exists(dir_ / old(8)));
    expectUntouched();
}

TEST_F(PruneTest, NoLimitsKeepEverything) {
    populate({1, 100, 1000});
    LogWriter pruner(dir_.path(), 0, Level::INFO, 1 << 20, 0, true);
    pruner.deleteOldLogs();
    EXPECT_EQ(rotatedCount(), 3u);
}

// A keep time reaching back before 1970 is no age limit; computed without saturation the
// cut-off wrapped to a time later than every stamp and every rotated file went.
TEST_F(PruneTest, KeepTimesBefore1970KeepEverything) {
    populate({1, 100, 1000});
    // About 20,000 days lie between 1970 and now; past 213,503 days the product alone leaves 64 bits.
    for (int32_t keepDays : {40'000, 213'504, std::numeric_limits<int32_t>::max()}) {
        LogWriter pruner(dir_.path(), keepDays, Level::INFO, 1 << 20, 0, true);
        pruner.deleteOldLogs();
        EXPECT_EQ(rotatedCount(), 3u) << keepDays;
    }
    expectUntouched();
}

TEST_F(PruneTest, UpperCaseNamesCountButAreNeverAged) {
    // Upper-case names sort after lower-case ones in the descending listing.
    dir_.write("CORVANTAVELKRIN-20000101000000.LOG", "ancient, but its age is never read");
    populate({1});
    LogWriter byAge(dir_.path(), 7, Level::INFO, 1 << 20, 0, true);
    byAge.deleteOldLogs();
    EXPECT_TRUE(fs::exists(dir_ / "CORVANTAVELKRIN-20000101000000.LOG"));
    LogWriter byCount(dir_.path(), 0, Level::INFO, 1 << 20, 1, true);
    byCount.deleteOldLogs();
    EXPECT_FALSE(fs::exists(dir_ / "CORVANTAVELKRIN-20000101000000.LOG"));
    EXPECT_EQ(rotatedCount(), 1u);
}

TEST_F(PruneTest, RotationPrunesAfterwards) {
    populate({1, 2, 3});
    LogWriter w(dir_.path(), 0, Level::INFO, 1, 2, true);
    w.log(Level::INFO, "rotate now\n");
    // At a 1-byte limit the write rotates first; the count limit keeps the new file and the
    // newest old one.
    EXPECT_EQ(rotatedCount(), 2u);
    EXPECT_TRUE(fs::exists(dir_ / old(1)));
    EXPECT_FALSE(fs::exists(dir_ / old(2)));
    EXPECT_FALSE(fs::exists(dir_ / old(3)));
}

TEST(LogFiles, ListsEveryEntryOfTheLogDirectory) {
    TempDir dir;
    LogWriter::init(dir.path(), 0, Level::INFO, 1.0f, 0, true);
    dir.write("corvantavelkrin-20240501130405.log", "a");
    dir.write("corvantavelkrin-20240502130405.log", "b");
    auto names = getLogFiles();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"corvantavelkrin-20240501130405.log",
                                               "corvantavelkrin-20240502130405.log", LOG_FILE_NAME}));
    logger.reset();
    EXPECT_TRUE(getLogFiles().empty());
}

}  // namespace
}  // namespace quor::core
