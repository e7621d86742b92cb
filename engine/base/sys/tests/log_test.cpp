// The engine log: line format, levels, day roll-over under a clock the test
// controls, pruning by keep period, suppressed codes and output callbacks.
#include <gtest/gtest.h>

#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eci_environ.h"
#include "eci_error.h"
#include "eci_log.h"
#include "log_int.h"
#include "scratch_dir.h"
#include "time_test_util.h"

namespace {

// Runs the engine log against files in a scratch directory, output callbacks and the standard
// streams, and compares the lines that come out. Time comes from g_sec and g_usec, which TestClock
// hands to the log, so a test reaches another day by storing new values. The fixture removes
// outside settings; a test then sets ECI_LOG_FILE and its companions, calls eci_log_init, and
// writes through eci_log_print or eci_error_set. Errors land in both the .log and the .err file,
// other levels in .log only, so many tests check the two together.
std::atomic<int64_t> g_sec;
std::atomic<int32_t> g_usec;

// Reads the two values one after the other, not as a pair. That is enough here, because the one
// test that moves time while other threads write changes the seconds alone.
void TestClock(struct timeval *now)
{
    now->tv_sec = (time_t)g_sec.load();
    now->tv_usec = g_usec.load();
}

// The hour defaults to noon, so a bare date stays well away from midnight.
time_t Local(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) { return (time_t)EpochOf(y, mo, d, h, mi, s); }

void SetClock(int y, int mo, int d, int h = 12, int mi = 0, int s = 0, int ms = 0)
{
    g_sec = Local(y, mo, d, h, mi, s);
    // The log prints milliseconds: 41 becomes 41000 microseconds and shows up as ".041".
    g_usec = ms * 1000;
}

// Drops the newlines, and a closing newline adds no empty element. Tests that care about the line
// end compare the raw file text instead.
std::vector<std::string> Split(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool Contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        // Hides engine settings inherited from the shell, which could otherwise change the level
        // or the file. The value is copied into hidden_ before unsetenv, since the pointer from
        // getenv may not outlive it.
        for (int i = 0; i < ECIENV_COUNT; ++i) {
            const char *v = getenv(eci_g_envtbl[i].name);
            if (v != nullptr) {
                hidden_.emplace_back(eci_g_envtbl[i].name, v);
                unsetenv(eci_g_envtbl[i].name);
            }
        }
        // Runs after the variables are gone, so the settings start from their defaults.
        eci_env_init(nullptr);
        eci_error_clear_all();
        eci_log_set_clock(TestClock);
        SetClock(2026, 12, 10, 8, 15, 2, 41);
    }
    void TearDown() override
    {
        // Closes the log while the test clock is still installed and the scratch directory still
        // exists. Tests that have already closed it rely on a second call being harmless.
        eci_log_end();
        eci_log_set_clock(nullptr);
        eci_error_clear_all();
        eci_env_init(nullptr);
        eci_env_end();
        // Comes last, so that the eci_env_init above does not pick the outside settings up again.
        for (auto &h : hidden_) setenv(h.first.c_str(), h.second.c_str(), 1);
    }

    // Has to run before eci_log_init. A null level leaves ECI_LOG_LEVEL as it is, so an earlier
    // value survives unless eci_env_init is called in between.
    void Configure(const char *keep_log = "2", const char *keep_err = "2", const char *level = nullptr)
    {
        eci_env_set("ECI_LOG_FILE", (dir_ / "eng").c_str());
        eci_env_set("ECI_LOG_SAVE_PERIOD", keep_log);
        eci_env_set("ECI_LOG_SAVE_ERR_PERIOD", keep_err);
        if (level != nullptr) eci_env_set("ECI_LOG_LEVEL", level);
    }
    // A failed ASSERT leaves only this helper; the calling test goes on.
    void Open(const char *keep_log = "2", const char *keep_err = "2", const char *level = nullptr)
    {
        Configure(keep_log, keep_err, level);
        ASSERT_EQ(0, eci_log_init());
        ASSERT_EQ(1, eci_log_initialized());
    }
    void Touch(const std::string &name, time_t when)
    {
        // Sets both access and modification time; the opening tests use this to make a current
        // file look as if it was last written on another day.
        struct utimbuf u = {when, when};
        ASSERT_EQ(0, utime((dir_ / name).c_str(), &u));
    }

    ScratchDir dir_;
    std::vector<std::pair<std::string, std::string>> hidden_;
};

// The time set in SetUp, as the log prints it.
const char kStamp[] = "[2026/12/10 08:15:02.041]";

TEST_F(LogTest, WithoutFileNoLog)
{
    // Without ECI_LOG_FILE, init succeeds but leaves the log closed. Printing and recording errors
    // must then do nothing harmful, and the getters and setters answer -1.
    ASSERT_EQ(0, eci_log_init());
    EXPECT_EQ(0, eci_log_initialized());
    eci_log_print(0, 0, "x.c", 1, "dropped");
    eci_error_set(nullptr, 0, 110401, 0, "not logged", nullptr, 0);
    EXPECT_EQ(-1, eci_log_get_level());
    EXPECT_EQ(-1, eci_log_set_level(3));
    EXPECT_EQ(-1, eci_log_set_save(3));
    char buf[ECI_LOG_PATH_SIZE];
    EXPECT_EQ(-1, eci_log_get_path(ECI_LOG_STREAM_INF, buf));
    EXPECT_EQ(0, eci_log_is_deter_error(0, 110401));
    eci_log_end();
}

TEST_F(LogTest, LineFormatAndStreams)
{
    Open();
    // The default level is 1, so of these four calls levels 2 and -1 are dropped. A second
    // argument of 1 leaves out the space after the level tag, which lets an error code follow it
    // directly. The source name and line do not appear in the output.
    eci_log_print(1, 0, "src.c", 12, "hello %d", 5);
    eci_log_print(0, 1, "src.c", 13, "[USR-%06d]gone", 110401);
    eci_log_print(2, 0, "src.c", 14, "above the level");
    eci_log_print(-1, 0, "src.c", 15, "below error");
    const std::vector<std::string> want_log = {
        std::string(kStamp) + " ---  Start information log : eng ----",
        std::string(kStamp) + "[warn] hello 5",
        std::string(kStamp) + "[error][USR-110401]gone",
    };
    EXPECT_EQ(want_log, Split(dir_.get("eng.log")));
    EXPECT_EQ(std::vector<std::string>{std::string(kStamp) + "[error][USR-110401]gone"}, Split(dir_.get("eng.err")));

    eci_log_end();
    EXPECT_EQ(0, eci_log_initialized());
    // The closing marker is written by eci_log_end, so the file is read again afterwards.
    EXPECT_EQ(std::string(kStamp) + " ---  End information log : eng ----", Split(dir_.get("eng.log")).back());
}

TEST_F(LogTest, RecordedErrorsAreLogged)
{
    Open();
    eci_error_set(nullptr, 0, 110401, 0, "the text %d", nullptr, 0, 7);
    // eci_error_set writes the line itself, without a call to eci_log_print. The raw text shows
    // that the line ends in a newline and that the error file has no start marker.
    EXPECT_EQ(std::string(kStamp) + "[error][USR-110401]the text 7\n", dir_.get("eng.err"));
}

TEST_F(LogTest, LongTextIsCutAndStillEndsItsLine)
{
    Open();
    const std::string big(3000, 'x');
    eci_log_print(1, 0, nullptr, 0, "%s", big.c_str());
    eci_log_print(1, 0, nullptr, 0, "next");
    const std::vector<std::string> lines = Split(dir_.get("eng.log"));
    ASSERT_EQ(3u, lines.size());
    // Entry 0 is the start marker. The stamp takes 25 characters and "[warn] " 7, so 998 of the
    // 3000 x's are left.
    EXPECT_EQ(1030u, lines[1].size());
    EXPECT_EQ(std::string(kStamp) + "[warn] next", lines[2]);
}

TEST_F(LogTest, Levels)
{
    const struct {
        const char *setting;
        int level;
    } cases[] = {{nullptr, 1}, {"error", 1}, {"DEBUG", 4}, {"Info", 2}, {"message", 3}, {"bogus", 1}};
    for (const auto &c : cases) {
        // Drops the level of the previous round, as Open does not set one for the null case.
        eci_env_init(nullptr);
        Open("2", "2", c.setting);
        EXPECT_EQ(c.level, eci_log_get_level()) << (c.setting ? c.setting : "(default)");
        eci_log_end();
    }
    Open();
    // The setters return the level in force after the call, so a refused value shows up as the old
    // level: 0 and 5 leave 1, while 3 is taken. The string setter refuses "error" and null but
    // accepts other names in any case.
    EXPECT_EQ(1, eci_log_set_level(0));
    EXPECT_EQ(1, eci_log_set_level(5));
    EXPECT_EQ(3, eci_log_set_level(3));
    EXPECT_EQ(3, eci_log_set_level_string("error"));
    EXPECT_EQ(3, eci_log_set_level_string(nullptr));
    EXPECT_EQ(4, eci_log_set_level_string("DeBuG"));
    eci_log_print(4, 0, nullptr, 0, "debug line");
    EXPECT_TRUE(Contains(dir_.get("eng.log"), "[debug] debug line"));
    EXPECT_EQ(1, eci_log_set_level_string("warn"));
    eci_log_print(2, 0, nullptr, 0, "info line");
    EXPECT_FALSE(Contains(dir_.get("eng.log"), "info line"));
}

TEST_F(LogTest, KeepPeriodSetters)
{
    Open("2", "3");
    // Accepted periods run from 0 to 100, and a refused one returns the period still in force: 101
    // leaves 2, -1 leaves 100.
    EXPECT_EQ(2, eci_log_set_save(101));
    EXPECT_EQ(100, eci_log_set_save(100));
    EXPECT_EQ(100, eci_log_set_save(-1));
    EXPECT_EQ(3, eci_log_set_save_error(1000));
    EXPECT_EQ(0, eci_log_set_save_error(0));
}

TEST_F(LogTest, NameWithoutDirectory)
{
    char old[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(old, sizeof old));
    // A name without a directory is taken relative to the working directory, so the test moves
    // into the scratch directory. It closes the log before going back, because the log's own paths
    // start with "./".
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    eci_env_set("ECI_LOG_FILE", "eng");
    ASSERT_EQ(0, eci_log_init());
    char path[ECI_LOG_PATH_SIZE];
    EXPECT_EQ(0, eci_log_get_path(ECI_LOG_STREAM_INF, path));
    EXPECT_STREQ("./eng.log", path);
    EXPECT_EQ(0, eci_log_get_path(ECI_LOG_STREAM_ERR, path));
    EXPECT_STREQ("./eng.err", path);
    EXPECT_EQ(-1, eci_log_get_path(2, path));
    eci_log_print(0, 0, nullptr, 0, "here");
    eci_log_end();
    ASSERT_EQ(0, chdir(old));
    EXPECT_TRUE(Contains(dir_.get("eng.log"), "[error] here"));
    EXPECT_TRUE(Contains(dir_.get("eng.err"), "[error] here"));
}

TEST_F(LogTest, UnusableFileNamesAreRefused)
{
    const std::string cases[] = {dir_ / "", dir_.path() + "/" + std::string(600, 'n')};
    for (const std::string &name : cases) {
        // eci_error_code reports the first error on record, so the record is emptied for each
        // name.
        eci_error_clear_all();
        eci_env_set("ECI_LOG_FILE", name.c_str());
        EXPECT_EQ(-1, eci_log_init());
        EXPECT_EQ(0, eci_log_initialized());
        EXPECT_EQ(ECI_LOG_E_PATH, eci_error_code());
    }
}

TEST_F(LogTest, DayRollOver)
{
    SetClock(2026, 12, 10, 23, 59, 59, 900);
    Open();
    eci_log_print(1, 0, nullptr, 0, "day one");
    eci_log_print(0, 0, nullptr, 0, "bad one");
    // Only the clock moves here; the roll-over happens inside the next write. That write closes
    // the old file with a Save marker, which already carries the new day's time, and the file gets
    // the date of its lines, 20261210.
    SetClock(2026, 12, 11, 0, 0, 1, 5);
    eci_log_print(1, 0, nullptr, 0, "day two");

    const char d1[] = "[2026/12/10 23:59:59.900]";
    const char d2[] = "[2026/12/11 00:00:01.005]";
    EXPECT_EQ((std::vector<std::string>{
                  std::string(d1) + " ---  Start information log : eng ----",
                  std::string(d1) + "[warn] day one",
                  std::string(d1) + "[error] bad one",
                  std::string(d2) + " ---  Save information log : eng ----",
              }),
              Split(dir_.get("eng_20261210.log")));
    EXPECT_EQ((std::vector<std::string>{
                  std::string(d2) + " ---  Continue information log : eng ----",
                  std::string(d2) + "[warn] day two",
              }),
              Split(dir_.get("eng.log")));

    // The error stream rolls over at its own next line; it has no markers.
    EXPECT_FALSE(dir_.exists("eng_20261210.err"));
    eci_log_print(0, 0, nullptr, 0, "bad two");
    EXPECT_EQ(std::string(d1) + "[error] bad one\n", dir_.get("eng_20261210.err"));
    EXPECT_EQ(std::string(d2) + "[error] bad two\n", dir_.get("eng.err"));
}

TEST_F(LogTest, PruneAtOpening)
{
    // With the clock on December 10 and a period of 2, the file of the 8th is 2 days old and
    // stays, while the 7th is 3 days old and goes. The error stream counts the same way with 5:
    // the 5th stays, the 4th goes.
    struct {
        const char *name;
        bool kept;
    } files[] = {
        {"eng_20261207.log", false},     // at the limit of 2 days (+1)
        {"ENG_20261206.log", false},     // base name compared in any case
        {"eng_20261208.log", true},
        {"eng_2026120x.log", true},      // not a date
        {"eng_20261207.log.bak", true},  // other suffix
        {"other_20261201.log", true},    // other base name
        {"eng_20261201.err", false},     // the error stream keeps 5 days
        {"eng_20261205.err", true},
        {"eng_20261204.err", false},
    };
    for (const auto &f : files) ASSERT_TRUE(dir_.put(f.name, "old"));
    ASSERT_TRUE(dir_.put("eng.log", "yesterday's lines\n"));
    // The modification time decides which day a current file belongs to. December 9 moves it to
    // eng_20261209.log, while 01:00 on the 10th counts as today.
    Touch("eng.log", Local(2026, 12, 9, 18));
    ASSERT_TRUE(dir_.put("eng.err", "today's errors\n"));
    Touch("eng.err", Local(2026, 12, 10, 1));

    SetClock(2026, 12, 10, 12);
    Open("2", "5");
    for (const auto &f : files) EXPECT_EQ(f.kept, dir_.exists(f.name)) << f.name;
    EXPECT_EQ("yesterday's lines\n", dir_.get("eng_20261209.log")) << "an old current file moves to its day file";
    EXPECT_EQ("today's errors\n", dir_.get("eng.err")) << "today's file stays current";
}

TEST_F(LogTest, PruneAtRollOver)
{
    SetClock(2026, 12, 10, 12);
    Open();
    // On the 10th this file is 2 days old and within the period. It passes the limit only on the
    // 11th, so its removal is the work of the roll-over.
    ASSERT_TRUE(dir_.put("eng_20261208.log", "old"));
    ASSERT_TRUE(dir_.put("eng_20261209.log", "kept"));
    SetClock(2026, 12, 11, 12);
    eci_log_print(1, 0, nullptr, 0, "next day");
    EXPECT_FALSE(dir_.exists("eng_20261208.log"));
    EXPECT_TRUE(dir_.exists("eng_20261209.log"));
    EXPECT_TRUE(dir_.exists("eng_20261210.log"));
}

TEST_F(LogTest, KeepPeriodZeroKeepsOneGrowingFile)
{
    ASSERT_TRUE(dir_.put("eng.log", "older\n"));
    Touch("eng.log", Local(2026, 11, 1));
    ASSERT_TRUE(dir_.put("eng_20200101.log", "ancient"));
    // A period of 0 turns off both roll-over and pruning: the November file is appended to, the
    // change of day starts no new file, and the day file from 2020 stays.
    Open("0", "0");
    eci_log_print(1, 0, nullptr, 0, "first");
    SetClock(2026, 12, 12);
    eci_log_print(1, 0, nullptr, 0, "second");
    const std::string log = dir_.get("eng.log");
    EXPECT_EQ(0u, log.find("older\n"));
    EXPECT_TRUE(Contains(log, "first") && Contains(log, "second"));
    EXPECT_FALSE(dir_.exists("eng_20261101.log"));
    EXPECT_FALSE(dir_.exists("eng_20261210.log"));
    EXPECT_TRUE(dir_.exists("eng_20200101.log"));
}

// A directory in the way of the day file makes the rename fail. The failure
// is a recorded error, logged from inside the roll-over: the write must not
// block itself, and the day's lines must stay in the current file.
TEST_F(LogTest, FailedRenameKeepsTheDaysLines)
{
    Open();
    // rename cannot replace a directory with a regular file, so this blocks the move at the next
    // change of day.
    ASSERT_TRUE(dir_.mkdir("eng_20261210.log"));
    eci_log_print(1, 0, nullptr, 0, "day one");
    SetClock(2026, 12, 11);
    eci_log_print(1, 0, nullptr, 0, "day two");
    const std::string log = dir_.get("eng.log");
    EXPECT_TRUE(Contains(log, "day one")) << log;
    EXPECT_TRUE(Contains(log, "Save information log")) << log;
    EXPECT_TRUE(Contains(log, "day two")) << log;
    EXPECT_EQ(116, eci_error_code());
    EXPECT_TRUE(Contains(dir_.get("eng.err"), "-000116]")) << "the failure reaches the error stream";
}

TEST_F(LogTest, SuppressedCodes)
{
    Open();
    // Exactly ten codes fit, so the table is full after this call and a single further code is
    // refused.
    const int32_t ten[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 110401};
    EXPECT_EQ(0, eci_log_set_deter_error(ten, 10));
    const int32_t eleventh[] = {11};
    EXPECT_EQ(-1, eci_log_set_deter_error(eleventh, 1));
    EXPECT_EQ(1, eci_log_is_deter_error(0, 110401));
    EXPECT_EQ(1, eci_log_is_deter_error(0, 1));
    EXPECT_EQ(0, eci_log_is_deter_error(0, 11));
    EXPECT_EQ(0, eci_log_is_deter_error(1, 110401)) << "a set flag means nothing is suppressed";

    eci_error_set(nullptr, 0, 110401, 0, "quiet", nullptr, 0);
    eci_error_set(nullptr, 0, 110402, 0, "loud", nullptr, 0);
    EXPECT_EQ(110401, eci_error_code()) << "suppressed errors are still recorded";
    const std::string err = dir_.get("eng.err");
    EXPECT_FALSE(Contains(err, "quiet"));
    EXPECT_TRUE(Contains(err, "loud"));

    eci_log_clear_deter_error();
    EXPECT_EQ(0, eci_log_is_deter_error(0, 110401));
    const int32_t nine[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const int32_t two[] = {20, 21};
    // Nine codes leave one free place: 20 takes it and 21 fails. The call returns -1 although part
    // of its list was applied.
    EXPECT_EQ(0, eci_log_set_deter_error(nine, 9));
    EXPECT_EQ(-1, eci_log_set_deter_error(two, 2));
    EXPECT_EQ(1, eci_log_is_deter_error(0, 20)) << "codes appended before the overflow stay";
    EXPECT_EQ(0, eci_log_is_deter_error(0, 21));
}

// The callbacks receive only a level and a text, so what they see is gathered in globals, which
// each part of the test resets before use.
std::vector<std::pair<int, std::string>> g_seen;
int g_nested;

void Collect(int level, const char *text) { g_seen.emplace_back(level, text); }

// Logs once more from inside the callback, as an error raised while
// writing would.
void CollectAndLogAgain(int level, const char *text)
{
    g_seen.emplace_back(level, text);
    // Only the first call logs again; without the counter each nested line would cause another one
    // without end.
    if (g_nested++ == 0) eci_log_print(0, 0, nullptr, 0, "from inside");
}

TEST_F(LogTest, OutputCallbackReplacesFiles)
{
    Open();
    g_seen.clear();
    ASSERT_EQ(0, eci_log_set_output(Collect));
    eci_log_print(1, 0, nullptr, 0, "to callback");
    eci_log_print(0, 0, nullptr, 0, "error once");
    // The error reaches the callback once, although it would go to two files. Both files stay free
    // of these lines.
    ASSERT_EQ(2u, g_seen.size());
    EXPECT_EQ(std::make_pair(1, std::string(kStamp) + "[warn] to callback\n"), g_seen[0]);
    EXPECT_EQ(0, g_seen[1].first);
    EXPECT_EQ("", dir_.get("eng.err"));
    EXPECT_FALSE(Contains(dir_.get("eng.log"), "to callback"));

    ASSERT_EQ(0, eci_log_set_output(nullptr));
    eci_log_print(1, 0, nullptr, 0, "to file");
    EXPECT_TRUE(Contains(dir_.get("eng.log"), "to file"));

    g_seen.clear();
    g_nested = 0;
    ASSERT_EQ(0, eci_log_set_output(CollectAndLogAgain));
    eci_log_print(1, 0, nullptr, 0, "outer");
    // The outer text is stored before the nested call, so the nested one is second. A log that
    // held its lock during the callback without allowing re-entry would hang here.
    ASSERT_EQ(2u, g_seen.size());
    EXPECT_TRUE(Contains(g_seen[1].second, "from inside"));
}

TEST_F(LogTest, StandardStreams)
{
    const struct {
        const char *setting;
        bool out;
    } cases[] = {{"stdout", true}, {"STDERR", false}};
    for (const auto &c : cases) {
        eci_env_set("ECI_LOG_FILE", c.setting);
        eci_env_set("ECI_LOG_LEVEL", "info");
        ASSERT_EQ(0, eci_log_init());
        char path[ECI_LOG_PATH_SIZE];
        // Console output has no paths to report, even though the log is open.
        EXPECT_EQ(-1, eci_log_get_path(ECI_LOG_STREAM_INF, path)) << "no files";
        if (c.out)
            testing::internal::CaptureStdout();
        else
            testing::internal::CaptureStderr();
        // Capturing starts after eci_log_init and stops before eci_log_end, so the compared text
        // holds just these two lines. The error appears once, as both streams share one console.
        eci_log_print(2, 0, nullptr, 0, "on the console");
        eci_log_print(0, 0, nullptr, 0, "error once");
        const std::string got =
            c.out ? testing::internal::GetCapturedStdout() : testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string(kStamp) + "[info] on the console\n" + kStamp + "[error] error once\n", got)
            << c.setting;
        eci_log_end();
    }
}

// Threads write while the clock crosses midnight: exactly one roll-over,
// and every line lands whole in one of the two files.
TEST_F(LogTest, ConcurrentWritersAcrossMidnight)
{
    SetClock(2026, 12, 10, 23, 59, 59);
    Open();
    const int kThreads = 4, kLines = 250;
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                // fetch_add returns the old count, so exactly one thread sees 500 of the 1000
                // lines and moves the clock past midnight.
                if (written.fetch_add(1) == kThreads * kLines / 2) g_sec = Local(2026, 12, 11, 0, 0, 1);
                eci_log_print(1, 0, nullptr, 0, "thread %d line %d", t, i);
            }
        });
    for (auto &th : threads) th.join();

    // Accepts either date, since a thread may be stamped before or after the switch. regex_match
    // needs the whole line to fit, so two lines mixed together would fail.
    const std::regex line(R"(\[2026/12/1[01] \d\d:\d\d:\d\d\.\d{3}\]\[warn\] thread \d line \d+)");
    int lines = 0, saves = 0, continues = 0;
    for (const char *f : {"eng_20261210.log", "eng.log"})
        for (const std::string &l : Split(dir_.get(f))) {
            if (Contains(l, "Save information")) ++saves;
            else if (Contains(l, "Continue information")) ++continues;
            else if (!Contains(l, "Start information")) {
                EXPECT_TRUE(std::regex_match(l, line)) << l;
                ++lines;
            }
        }
    // All 1000 lines must be found across the two files; one Save and one Continue marker show
    // that only one thread did the roll-over.
    EXPECT_EQ(kThreads * kLines, lines);
    EXPECT_EQ(1, saves);
    EXPECT_EQ(1, continues);
}

}  // namespace
