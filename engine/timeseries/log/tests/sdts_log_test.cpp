// Data-loss lines of the engine log read back as records: the line
// parser (whole, cut short at every length, garbled fields, paths that are
// not data file names), the line reader over buffers of every size, and the
// public reader over a log directory: capacity and continuation, the since
// boundary, lines still being written, a line across the read buffer, and
// the log's daily move to its day files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "eci_error.h"
#include "error_test_util.h"
#include "scratch_dir.h"
#include "sdts_datf.h"
#include "sdts_db.h"
#include "sdts_log.h"
#include "sdts_log_int.h"
#include "sdts_test_util.h"
#include "time_test_util.h"

namespace {

const char kPath[] = "/db/2023/06/14/10/00/20230614100000_02_H.sdt";
const char kCorMsg[] = "Data file corruption error. check CRC erorr";

// A data-loss line as the data-file layer writes it, without line feed.
std::string dl(const std::string &time, const std::string &cls = "COR", const std::string &op = "RD",
               const std::string &item = "sum", const std::string &path = kPath,
               const std::string &code = "[82015:0]", const std::string &msg = kCorMsg)
{
    return "[" + time + "][warn] [" + cls + ":" + op + ":" + item + "][" + path + "]" + code + msg;
}

int64_t local(int y, int mo, int d, int h, int mi, int s) { return EpochOf(y, mo, d, h, mi, s); }
int64_t utc(int y, int mo, int d, int h, int mi, int s) { return EpochOf(y, mo, d, h, mi, s, true); }

struct Parsed {
    int rc;
    sdtslogent_t ent;
    const char *why = nullptr;
    explicit Parsed(const std::string &line, int in_utc = 1)
    {
        memset(&ent, 0, sizeof ent);
        rc = sdts_log_parse(line.data(), line.size(), in_utc, &ent, &why);
    }
    ~Parsed() { sdts_log_clear_entry(&ent); }
    std::string path() const { return ent.path != nullptr ? ent.path : "<null>"; }
    std::string msg() const { return ent.msg != nullptr ? ent.msg : "<null>"; }
};

TEST(SdtsLogParse, WholeLinesGiveEveryField)
{
    Parsed p(dl("2023/06/14 10:00:01.250") + " remove file.");
    ASSERT_EQ(p.rc, SDTS_LOGLINE_ENTRY) << p.why;
    EXPECT_EQ(p.ent.log_time, local(2023, 6, 14, 10, 0, 1));
    EXPECT_STREQ(p.ent.log_text, "2023/06/14 10:00:01.250");
    EXPECT_STREQ(p.ent.fclass, "COR");
    EXPECT_STREQ(p.ent.op, "RD");
    EXPECT_STREQ(p.ent.item, "sum");
    EXPECT_EQ(p.path(), kPath);
    EXPECT_EQ(p.ent.kind, 'H');
    EXPECT_STREQ(p.ent.file_text, "20230614100000");
    EXPECT_EQ(p.ent.period, 2);
    EXPECT_EQ(p.ent.file_time, utc(2023, 6, 14, 10, 0, 0));
    EXPECT_EQ(p.ent.code, 82015);
    EXPECT_EQ(p.ent.sys_errno, 0);
    EXPECT_EQ(p.ent.codes_valid, 1);
    EXPECT_EQ(p.msg(), std::string(kCorMsg) + " remove file.");

    Parsed local_names(dl("2023/06/14 10:00:01.250"), 0);
    EXPECT_EQ(local_names.ent.file_time, local(2023, 6, 14, 10, 0, 0));
}

TEST(SdtsLogParse, FieldCases)
{
    struct Case {
        const char *name;
        std::string line;
        std::string path, msg, item;
        char kind;
        int period, code, err, valid;
    };
    const std::string t = "2023/06/14 10:00:01.000";
    const std::string dir = "/db/2023/06/14/10";
    const Case cases[] = {
        {"still being written", dl(t, "INT", "CK", "wdt", std::string(kPath) + ".wdt", "[0:0]",
                                   "A file found that was interrupted during writing."),
         std::string(kPath) + ".wdt", "A file found that was interrupted during writing.", "wdt", 'H', 2, 0, 0, 1},
        {"directory, not a file", dl(t, "ACC", "WR", "mkdir", dir, "[115:13]", "Create directory error.(Permission denied)"),
         dir, "Create directory error.(Permission denied)", "mkdir", 0, 0, 115, 13, 1},
        {"short path", dl(t, "ACC", "RD", "stat", "/a", "[82016:0]", "Data file not found."), "/a",
         "Data file not found.", "stat", 0, 0, 82016, 0, 1},
        {"item cut to 7", dl(t, "COR", "RD", "counters", kPath), kPath, kCorMsg, "counter", 'H', 2, 82015, 0, 1},
        {"path holding ]", dl(t, "COR", "RD", "magic", "/d]b/x/20230614100000_60_L.sdb"), "/d]b/x/20230614100000_60_L.sdb",
         kCorMsg, "magic", 'L', 60, 82015, 0, 1},
        {"negative numbers", dl(t, "ACC", "RD", "open", kPath, "[-5:-1]", "x"), kPath, "x", "open", 'H', 2, -5, -1, 1},
        {"trailing blanks and CR", dl(t) + " \t\r", kPath, kCorMsg, "sum", 'H', 2, 82015, 0, 1},
        {"cut after the path", dl(t, "COR", "RD", "sum", kPath, "", ""), kPath, "<null>", "sum", 'H', 2, 0, 0, 0},
        {"garbled code field", dl(t, "COR", "RD", "sum", kPath, "[82a15:0]"), kPath, "<null>", "sum", 'H', 2, 0, 0, 0},
        {"code beyond 32 bits", dl(t, "COR", "RD", "sum", kPath, "[99999999999:0]"), kPath, "<null>", "sum", 'H', 2, 0, 0, 0},
        {"name digits garbled", dl(t, "COR", "RD", "sum", "/x/2023061410x000_02_H.sdt"), "/x/2023061410x000_02_H.sdt",
         kCorMsg, "sum", 0, 0, 82015, 0, 1},
        {"name month 13", dl(t, "COR", "RD", "sum", "/x/20231314100000_02_M.sda"), "/x/20231314100000_02_M.sda", kCorMsg,
         "sum", 0, 0, 82015, 0, 1},
        {"other extension", dl(t, "COR", "RD", "sum", "/x/20230614100000_02_M.txt"), "/x/20230614100000_02_M.txt",
         kCorMsg, "sum", 0, 0, 82015, 0, 1},
        {"empty path", dl(t, "ACC", "WR", "rename", ""), "", kCorMsg, "rename", 0, 0, 82015, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p(c.line);
        ASSERT_EQ(p.rc, SDTS_LOGLINE_ENTRY) << p.why;
        EXPECT_EQ(p.path(), c.path);
        EXPECT_EQ(p.msg(), c.msg);
        EXPECT_EQ(std::string(p.ent.item), c.item);
        EXPECT_EQ(p.ent.kind, c.kind);
        EXPECT_EQ(p.ent.period, c.period);
        EXPECT_EQ(p.ent.code, c.code);
        EXPECT_EQ(p.ent.sys_errno, c.err);
        EXPECT_EQ(p.ent.codes_valid, c.valid);
        if (c.kind == 0) {
            EXPECT_EQ(p.ent.file_time, 0);
            EXPECT_STREQ(p.ent.file_text, "");
        }
    }
}

// Every prefix of a line is read within its bytes: it is a whole entry
// only once the path is closed, and is refused with a reason before.
TEST(SdtsLogParse, EveryCutIsReadWithinTheLine)
{
    const std::string line = dl("2023/06/14 10:00:01.000") + " remove file.";
    const size_t path_close = line.find(std::string(kPath) + "]") + strlen(kPath);
    for (size_t n = 0; n <= line.size(); ++n) {
        // An exact-size copy, so that a read past the cut is a read past
        // the allocation for the address sanitizer.
        std::vector<char> cut(line.begin(), line.begin() + (long)n);
        sdtslogent_t ent;
        memset(&ent, 0, sizeof ent);
        const char *why = nullptr;
        int rc = sdts_log_parse(cut.data(), n, 1, &ent, &why);
        if (n <= path_close) {
            EXPECT_EQ(rc, SDTS_LOGLINE_BAD) << n;
            EXPECT_NE(why, nullptr);
        } else {
            EXPECT_EQ(rc, SDTS_LOGLINE_ENTRY) << n;
        }
        sdts_log_clear_entry(&ent);
    }
}

TEST(SdtsLogParse, RefusedAndForeignLines)
{
    const std::string t = "2023/06/14 10:00:01.000";
    struct Case {
        const char *name;
        std::string line;
        int candidate;
    };
    const Case cases[] = {
        {"error level", "[" + t + "][error] [COR:RD:sum][" + kPath + "][82015:0]x", 0},
        {"info level", "[" + t + "][info] [COR:RD:sum][" + kPath + "][82015:0]x", 0},
        {"another class", dl(t, "XYZ"), 0},
        {"lower-case class", dl(t, "cor"), 0},
        {"no time head", "COR:RD:sum", 0},
        {"month 13", dl("2023/13/14 10:00:01.000"), 1},
        {"letters in the time", dl("2023/06/1x 10:00:01.000"), 1},
        {"three-letter operation", dl(t, "COR", "RDX"), 1},
        {"one-letter operation", dl(t, "COR", "R"), 1},
        {"no path", "[" + t + "][warn] [COR:RD:sum]", 1},
        {"path not bracketed", "[" + t + "][warn] [COR:RD:sum]/db/x", 1},
        {"path not closed", "[" + t + "][warn] [COR:RD:sum][/db/x", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sdts_log_is_candidate(c.line.data(), c.line.size()), c.candidate);
        Parsed p(c.line);
        EXPECT_EQ(p.rc, SDTS_LOGLINE_BAD);
        EXPECT_NE(p.why, nullptr);
        EXPECT_EQ(p.ent.path, nullptr);
    }
}

// ---- the line reader ----

std::vector<std::string> read_lines(const std::string &text, size_t bufsize, std::vector<int> *overlong = nullptr)
{
    FILE *f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    fflush(f);
    int fd = dup(fileno(f));
    fclose(f);
    lseek(fd, 0, SEEK_SET);
    SdtsLogLines r;
    std::vector<std::string> out;
    EXPECT_EQ(sdts_log_lines_open(&r, fd, bufsize), 0);
    int rc;
    while ((rc = sdts_log_lines_next(&r)) == 1) {
        out.emplace_back(r.line, r.len);
        if (overlong != nullptr) overlong->push_back(r.overlong);
    }
    EXPECT_EQ(rc, 0);
    sdts_log_lines_close(&r);
    close(fd);
    return out;
}

TEST(SdtsLogLines, LinesSpanningBuffersOfEverySize)
{
    const std::string a = dl("2023/06/14 10:00:01.000"), b = "plain", c = "";
    const std::string text = a + "\n" + b + "\n" + c + "\n" + a + "\r\n";
    for (size_t bufsize : {1, 2, 3, 7, 64, 65, 4096}) {
        SCOPED_TRACE(bufsize);
        EXPECT_EQ(read_lines(text, bufsize), (std::vector<std::string>{a, b, c, a + "\r"}));
    }
}

TEST(SdtsLogLines, UnfinishedLastLineIsNotALine)
{
    for (size_t bufsize : {1, 5, 4096}) {
        EXPECT_EQ(read_lines("one\ntwo", bufsize), (std::vector<std::string>{"one"}));
        EXPECT_TRUE(read_lines("no line feed at all", bufsize).empty());
    }
}

TEST(SdtsLogLines, OverlongLineIsOneFlaggedLine)
{
    const std::string huge(SDTS_LOG_LINE_MAX * 2 + 17, 'x');
    const std::string max(SDTS_LOG_LINE_MAX, 'y');
    for (size_t bufsize : {7, 4096, 65536}) {
        std::vector<int> flags;
        auto lines = read_lines("[" + huge + "\n" + max + "\nafter\n", bufsize, &flags);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0].size(), (size_t)SDTS_LOG_LINE_MAX);
        EXPECT_EQ(lines[1], max);
        EXPECT_EQ(lines[2], "after");
        EXPECT_EQ(flags, (std::vector<int>{1, 0, 0}));
    }
}

// ---- the public reader over a log directory ----

// The engine started with its log in a scratch directory and an in-memory
// database whose clock stands at 2023-06-14 11:22:33. Tests write the
// log's files themselves.
class SdtsLogInfo : public ScratchTest<> {
protected:
    void SetUp() override
    {
        ScratchTest::SetUp();
        engine_ = new EngineStarted(("ECI_LOG_FILE=" + dir_.path() + "/eng;").c_str());
        ASSERT_TRUE(engine_->ok());
        db_ = sdts_open_db("DBG_TEST_1=Y;");
        ASSERT_NE(db_, nullptr);
    }
    void TearDown() override
    {
        sdts_free_log_info(info_);
        if (db_ != nullptr) sdts_close_db(db_);
        delete engine_;
        ScratchTest::TearDown();
    }
    void log(const std::vector<std::string> &lines, const std::string &name = "eng.log")
    {
        std::string text;
        for (const auto &l : lines) text += l + "\n";
        ASSERT_TRUE(dir_.put(name, text));
    }
    void append(const std::string &text, const std::string &name = "eng.log")
    {
        ASSERT_TRUE(dir_.put(name, dir_.get(name) + text));
    }
    // The log times of the entries of the last call.
    std::vector<std::string> times() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < info_->count; ++i) out.push_back(info_->entries[i].log_text + 11);
        return out;
    }
    void get(int64_t since, int32_t cap)
    {
        info_ = sdts_get_log_info(db_, since, cap);
        ASSERT_NE(info_, nullptr) << sd_get_err();
    }

    EngineStarted *engine_ = nullptr;
    sdtsdb_t *db_ = nullptr;
    sdtsloginfo_t *info_ = nullptr;
    const int64_t since_ = local(2023, 6, 14, 10, 0, 0);
};

using Times = std::vector<std::string>;

TEST_F(SdtsLogInfo, CapacityAndContinuation)
{
    log({"[2023/06/14 09:00:00.000] ---  Start information log : eng ----", dl("2023/06/14 10:00:01.000"),
         "[2023/06/14 10:00:01.500][error] engine error", dl("2023/06/14 10:00:02.000", "ACC", "RD", "open"),
         dl("2023/06/14 10:00:03.000", "INT", "CK", "wdt")});
    get(since_, 2);
    EXPECT_EQ(info_->status, SDTS_LOG_FULL);
    EXPECT_EQ(times(), (Times{"10:00:01.000", "10:00:02.000"}));
    EXPECT_EQ(info_->lines, 4);
    EXPECT_EQ(info_->dated, 0);
    EXPECT_EQ(info_->last_time, local(2023, 6, 14, 10, 0, 2));

    EXPECT_EQ(sdts_cont_log_info(info_), 1);
    EXPECT_EQ(info_->status, SDTS_LOG_FOUND);
    EXPECT_EQ(times(), (Times{"10:00:03.000"}));
    EXPECT_STREQ(info_->entries[0].fclass, "INT");

    EXPECT_EQ(sdts_cont_log_info(info_), 0);
    EXPECT_EQ(info_->count, 0);
    EXPECT_EQ(info_->status, SDTS_LOG_NONE);

    append(dl("2023/06/14 10:00:04.000") + "\n");
    EXPECT_EQ(sdts_cont_log_info(info_), 1);
    EXPECT_EQ(times(), (Times{"10:00:04.000"}));
}

TEST_F(SdtsLogInfo, SinceSecondIsTakenTheOneBeforeIsNot)
{
    log({dl("2023/06/14 09:59:59.999"), dl("2023/06/14 10:00:00.000"), dl("2023/06/14 10:00:00.999")});
    get(since_, 10);
    EXPECT_EQ(times(), (Times{"10:00:00.000", "10:00:00.999"}));
}

TEST_F(SdtsLogInfo, NoLogFileGivesAnEmptyRecord)
{
    ASSERT_EQ(unlink((dir_ / "eng.log").c_str()), 0);
    get(since_, 10);
    EXPECT_EQ(info_->count, 0);
    EXPECT_EQ(info_->status, SDTS_LOG_NONE);
    EXPECT_EQ(sdts_cont_log_info(info_), 0);
}

TEST_F(SdtsLogInfo, RefusedArguments)
{
    struct Case {
        sdtsdb_t *db;
        int64_t since;
        int32_t cap;
        int code;
    } cases[] = {
        {nullptr, 1, 1, SDTS_E_HANDLE},   {db_, 1, 0, SDTS_E_LOGARG},    {db_, 1, 10000, SDTS_E_LOGARG},
        {db_, 0, 10, SDTS_E_LOGARG},      {db_, -5, 10, SDTS_E_LOGARG},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sdts_get_log_info(c.db, c.since, c.cap), nullptr);
        EXPECT_EQ(sd_get_err(), c.code);
    }
    EXPECT_EQ(sdts_cont_log_info(nullptr), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_HANDLE);
    get(1, SDTS_LOG_CAP_MAX);
}

TEST_F(SdtsLogInfo, UnreadableLogFileFails)
{
    // A directory in its place opens but cannot be read, for root too.
    ASSERT_EQ(unlink((dir_ / "eng.log").c_str()), 0);
    ASSERT_TRUE(dir_.mkdir("eng.log"));
    EXPECT_EQ(sdts_get_log_info(db_, since_, 10), nullptr);
    EXPECT_EQ(sd_get_err(), SDTS_E_LOGFILE);
    // A continuation that meets it fails and leaves the record to its owner.
    ASSERT_EQ(rmdir((dir_ / "eng.log").c_str()), 0);
    log({dl("2023/06/14 10:00:01.000")});
    get(since_, 10);
    ASSERT_EQ(unlink((dir_ / "eng.log").c_str()), 0);
    ASSERT_TRUE(dir_.mkdir("eng.log"));
    EXPECT_EQ(sdts_cont_log_info(info_), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_LOGFILE);
    EXPECT_EQ(info_->count, 0);
}

// A line cut short or garbled is skipped and counted once; the lines
// around it still arrive.
TEST_F(SdtsLogInfo, MalformedLinesAreSkippedAndCounted)
{
    const std::string good = dl("2023/06/14 10:00:01.000");
    log({good, good.substr(0, 30), good.substr(0, 50), dl("2023/06/14 1O:00:02.000"),
         dl("2023/06/14 10:00:03.000", "COR", "RDX"), "[2023/06/14 10:00:04.000][warn] [COR:RD:sum][/db/x",
         "[" + std::string(5000, 'x'), dl("2023/06/14 10:00:05.000")});
    get(since_, 10);
    EXPECT_EQ(times(), (Times{"10:00:01.000", "10:00:05.000"}));
    int32_t first = 0;
    const char *why = nullptr;
    // The 30-character cut is not of data-loss shape, nor is the overlong
    // line (no head): neither is counted.
    EXPECT_EQ(sdts_get_log_skipped(info_, &first, &why), 4);
    EXPECT_EQ(first, 3);
    EXPECT_NE(why, nullptr);

    // Lines after the last entry are read again by each call, but counted
    // only the first time.
    append(good.substr(0, 45) + "\n");
    EXPECT_EQ(sdts_cont_log_info(info_), 0);
    EXPECT_EQ(sdts_get_log_skipped(info_, &first, nullptr), 1);
    EXPECT_EQ(first, 9);
    EXPECT_EQ(sdts_cont_log_info(info_), 0);
    EXPECT_EQ(sdts_get_log_skipped(info_, nullptr, nullptr), 0);
}

// The writer may be in the middle of a line: it is not read cut, but
// whole by the next call.
TEST_F(SdtsLogInfo, LineStillBeingWrittenWaitsForItsEnd)
{
    const std::string line = dl("2023/06/14 10:00:02.000") + " remove file.";
    log({dl("2023/06/14 10:00:01.000")});
    append(line.substr(0, 70));
    get(since_, 10);
    EXPECT_EQ(times(), (Times{"10:00:01.000"}));
    EXPECT_EQ(sdts_get_log_skipped(info_, nullptr, nullptr), 0);
    append(line.substr(70) + "\n");
    EXPECT_EQ(sdts_cont_log_info(info_), 1);
    ASSERT_EQ(info_->count, 1);
    EXPECT_EQ(std::string(info_->entries[0].msg), std::string(kCorMsg) + " remove file.");
}

TEST_F(SdtsLogInfo, LineAcrossTheReadBuffer)
{
    const std::string line = dl("2023/06/14 10:00:02.000");
    std::string text;
    while (text.size() < SDTS_LOG_READ_BUF - line.size() / 2) text += "[2023/06/14 10:00:01.000][info] filler\n";
    text.resize(SDTS_LOG_READ_BUF - line.size() / 2 - 1);
    text += "\n" + line + "\n";
    ASSERT_TRUE(dir_.put("eng.log", text));
    get(since_, 10);
    ASSERT_EQ(times(), (Times{"10:00:02.000"}));
    EXPECT_EQ(std::string(info_->entries[0].path), kPath);
    EXPECT_EQ(info_->entries[0].codes_valid, 1);
}

// ---- the log's daily move ----

// The current file was begun after since: the lines before are in the
// day file of the day before.
TEST_F(SdtsLogInfo, FirstCallReadsTheDayFileWhenTheLogBeganAfterSince)
{
    const int64_t since = local(2023, 6, 13, 22, 0, 0);
    for (const char *banner : {"Continue", "Start"}) {
        SCOPED_TRACE(banner);
        log({"[2023/06/13 00:00:00.000] ---  Start information log : eng ----", dl("2023/06/13 21:00:00.000"),
             dl("2023/06/13 23:00:00.000"), "[2023/06/14 00:00:00.000] ---  Save information log : eng ----"},
            "eng_20230613.log");
        log({"[2023/06/14 00:00:00.000] ---  " + std::string(banner) + " information log : eng ----",
             dl("2023/06/14 00:00:01.000")});
        sdts_free_log_info(info_);
        get(since, 1);
        EXPECT_EQ(info_->status, SDTS_LOG_FULL);
        EXPECT_EQ(times(), (Times{"23:00:00.000"}));
        EXPECT_EQ(info_->dated, 1);
        EXPECT_EQ(info_->lines, 3);
        // The same day: on in the day file, then the current file.
        EXPECT_EQ(sdts_cont_log_info(info_), 1);
        EXPECT_EQ(times(), (Times{"00:00:01.000"}));
        EXPECT_EQ(info_->dated, 0);
        EXPECT_EQ(sdts_cont_log_info(info_), 0);
    }
}

TEST_F(SdtsLogInfo, SameDayStartDoesNotReadTheDayFile)
{
    log({dl("2023/06/13 23:00:00.000")}, "eng_20230613.log");
    log({"[2023/06/14 08:00:00.000] ---  Start information log : eng ----", dl("2023/06/14 10:00:01.000"),
         "[2023/06/14 11:00:00.000] ---  Start information log : eng ----", dl("2023/06/14 11:00:01.000")});
    get(since_, 10);
    EXPECT_EQ(times(), (Times{"10:00:01.000", "11:00:01.000"}));
}

// The date changed between two calls: the file read last time is now the
// read date's day file; its rest comes first, then the new current file.
TEST_F(SdtsLogInfo, NextDayFollowsTheMovedFile)
{
    const std::vector<std::string> day13 = {"[2023/06/13 08:00:00.000] ---  Start information log : eng ----",
                                            dl("2023/06/13 10:00:01.000"), dl("2023/06/13 10:00:02.000"),
                                            dl("2023/06/13 10:00:03.000")};
    log(day13);
    get(local(2023, 6, 13, 9, 0, 0), 1);
    ASSERT_EQ(times(), (Times{"10:00:01.000"}));
    info_->read_date.day = 13;  // as if the record were made yesterday

    // Not moved yet (no line written today): nothing, and the position
    // waits for the day file.
    EXPECT_EQ(sdts_cont_log_info(info_), 0);
    EXPECT_EQ(info_->read_date.day, 14);
    EXPECT_EQ(info_->dated, 1);

    ASSERT_EQ(rename((dir_ / "eng.log").c_str(), (dir_ / "eng_20230613.log").c_str()), 0);
    log({"[2023/06/14 00:00:00.000] ---  Continue information log : eng ----", dl("2023/06/14 00:00:01.000")});
    EXPECT_EQ(sdts_cont_log_info(info_), 1);
    EXPECT_EQ(times(), (Times{"10:00:02.000"}));
    EXPECT_EQ(sdts_cont_log_info(info_), 1);
    EXPECT_EQ(times(), (Times{"10:00:03.000"}));
    EXPECT_EQ(sdts_cont_log_info(info_), 1);
    EXPECT_EQ(times(), (Times{"00:00:01.000"}));
    EXPECT_EQ(info_->dated, 0);
}

// A position in a day file when the date changes again: that file's rest,
// then the next day file, then the current file, nothing skipped.
TEST_F(SdtsLogInfo, NextDayFromAnOlderDayFile)
{
    log({dl("2023/06/12 10:00:01.000"), dl("2023/06/12 10:00:02.000")}, "eng_20230612.log");
    log({dl("2023/06/13 10:00:01.000")}, "eng_20230613.log");
    log({"[2023/06/14 00:00:00.000] ---  Continue information log : eng ----", dl("2023/06/14 00:00:01.000")});
    get(local(2023, 6, 12, 9, 0, 0), 1);
    // The state of a record made on the 13th whose first call stopped full
    // in the 12th's file, after its first line.
    auto *rec = reinterpret_cast<SdtsLogRecord *>(info_);
    info_->read_date.day = 13;
    info_->dated = 1;
    info_->lines = 1;
    rec->pos_day = 20230612;
    Times all;
    while (sdts_cont_log_info(info_) == 1)
        for (const auto &t : times()) all.push_back(t);
    EXPECT_EQ(all, (Times{"10:00:02.000", "10:00:01.000", "00:00:01.000"}));
    EXPECT_EQ(info_->dated, 0);
}

TEST_F(SdtsLogInfo, DaysLaterStartsFromTheCurrentFile)
{
    log({dl("2023/06/10 10:00:01.000"), dl("2023/06/10 10:00:02.000")});
    get(local(2023, 6, 10, 9, 0, 0), 1);
    info_->read_date.day = 10;
    log({dl("2023/06/13 10:00:00.000")}, "eng_20230613.log");
    log({"[2023/06/14 00:00:00.000] ---  Continue information log : eng ----", dl("2023/06/14 00:00:01.000")});
    EXPECT_EQ(sdts_cont_log_info(info_), 1);
    // The current file was begun after the last entry: the day before
    // first.
    EXPECT_EQ(times(), (Times{"10:00:00.000"}));
    EXPECT_EQ(info_->read_date.day, 14);
}

TEST(SdtsLogInfoNoLog, EngineLogNotOpen)
{
    EngineStarted engine;
    ASSERT_TRUE(engine.ok());
    sdtsdb_t *db = sdts_open_db(nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(sdts_get_log_info(db, 1, 10), nullptr);
    EXPECT_EQ(sd_get_err(), SDTS_E_LOGFILE);
    sdts_close_db(db);
}

}  // namespace

// The lines the data-file layer writes come back field by field.
TEST(SdtsLogRoundTrip, FaultLinesOfTheDataFileLayer)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    EngineStarted engine(("ECI_LOG_FILE=" + dir.path() + "/eng;").c_str());
    ASSERT_TRUE(engine.ok());
    sdtsdb_t *db = sdts_open_db(nullptr);
    ASSERT_NE(db, nullptr);
    const std::string file = "/db/2023/06/14/10/00/20230614100000_05_M.sda";
    const int64_t since = time(nullptr) - 1;
    EXPECT_EQ(sdts_file_error(0, 0, "COR", "RD", "sum", file.c_str(), kCorMsg), 0);
    EXPECT_EQ(sdts_file_error(0, 0, "INT", "CK", "wdt", (file + ".wdt").c_str(),
                              "A file found that was interrupted during writing."),
              0);
    EXPECT_EQ(sdts_file_error(0, 0, "ACC", "RD", "stat", file.c_str(), "Data file not found."), 0);
    eci_error_clear_all();

    sdtsloginfo_t *info = sdts_get_log_info(db, since, 10);
    ASSERT_NE(info, nullptr) << sd_get_err();
    ASSERT_EQ(info->count, 3);
    struct Want {
        const char *cls, *op, *item;
        int code;
        const char *msg;
    } want[] = {{"COR", "RD", "sum", SDTS_E_DATF_CORRUPT, kCorMsg},
                {"INT", "CK", "wdt", 0, "A file found that was interrupted during writing."},
                {"ACC", "RD", "stat", SDTS_E_DATF_STAT, "Data file not found."}};
    for (int i = 0; i < 3; ++i) {
        const sdtslogent_t &e = info->entries[i];
        SCOPED_TRACE(i);
        EXPECT_STREQ(e.fclass, want[i].cls);
        EXPECT_STREQ(e.op, want[i].op);
        EXPECT_STREQ(e.item, want[i].item);
        EXPECT_EQ(e.code, want[i].code);
        EXPECT_EQ(e.sys_errno, 0);
        EXPECT_EQ(e.codes_valid, 1);
        EXPECT_STREQ(e.msg, want[i].msg);
        EXPECT_EQ(e.kind, 'M');
        EXPECT_EQ(e.period, 5);
        EXPECT_EQ(e.file_time, utc(2023, 6, 14, 10, 0, 0));
        EXPECT_GE(e.log_time, since);
    }
    EXPECT_EQ(std::string(info->entries[1].path), file + ".wdt");
    sdts_free_log_info(info);
    sdts_close_db(db);
}
