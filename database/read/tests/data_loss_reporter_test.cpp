// The data-loss reporter over an engine log with known losses: ten lines per read and the rest on
// the next, the fields of each record, a start time the engine refuses, a failed continuation
// that starts over, entries of unknown classes and lines the engine could not read.
#include "data_loss_reporter.h"

#include <gtest/gtest.h>
#include <sd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "../../../core/foundation/tests/test_dir.h"
#include "database.h"
#include "database_corvanta.h"
#include "logging.h"
#include "quor_exception.h"

namespace quor::core::db {
namespace {

using quor::core::testing::readFile;
using quor::core::testing::TempDir;
using time::QuorTime;

constexpr int64_t NS = 1000000000;

std::string lossLine(const std::string& stamp, const std::string& cls, const std::string& item,
                     const std::string& path, const std::string& code = "[82015:0]") {
    return "[" + stamp + "][warn] [" + cls + ":RD:" + item + "][" + path + "]" + code + "Data file error.\n";
}

QuorTime localTime(int y, int mo, int d, int h, int mi, int s) {
    ecictime_t t{};
    t.year = static_cast<int16_t>(y);
    t.month = static_cast<int8_t>(mo);
    t.day = static_cast<int8_t>(d);
    t.hour = static_cast<int8_t>(h);
    t.minute = static_cast<int8_t>(mi);
    t.second = static_cast<int8_t>(s);
    uint64_t us = 0;
    EXPECT_EQ(sd_ctime_to_etime(&t, &us, 0), 0);
    return QuorTime(static_cast<int64_t>(us) * 1000);
}

// The engine started with its log in a temporary folder, the core log beside it, and the
// database object on a clock that stands at 2023-06-14.
class DataLossReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogWriter::init(tmp_ / "core", 0, Level::INFO, 10.0f, 0, true);
        db_ = openCorvanta((tmp_ / "db").string(), tmp_ / "files", "DBG_TEST_1=Y;");
    }
    void TearDown() override { logger.reset(); }
    std::filesystem::path engineLog() const { return tmp_ / "logs/detection.log"; }
    std::string coreLog() const { return readFile(tmp_ / "core" / LOG_FILE_NAME); }

    TempDir tmp_;
    Database engine_ = init(tmp_ / "logs");
    std::shared_ptr<Corvanta> db_;
    const QuorTime since_ = localTime(2023, 6, 14, 10, 0, 0);
};

TEST_F(DataLossReporterTest, FifteenLinesArriveTenThenFiveThenNone) {
    std::string text = "[2023/06/14 09:00:00.000] ---  Start information log : detection ----\n";
    text += lossLine("2023/06/14 09:59:59.000", "COR", "sum", "/db/old");  // before since
    for (int i = 0; i < 15; ++i) {
        char stamp[40];  // room for any int, which the compiler cannot rule out
        std::snprintf(stamp, sizeof stamp, "2023/06/14 10:00:%02d.000", i);
        text += lossLine(stamp, i % 2 == 0 ? "COR" : "ACC", "magic",
                         "/db/2023/06/14/10/00/20230614100000_60_M.sda.wdt",
                         "[" + std::to_string(82000 + i) + ":" + std::to_string(i) + "]");
    }
    tmp_.write("logs/detection.log", text);

    DataLossReporter reporter = db_->getDataLossReporter(since_);
    const QuorTime before = QuorTime::now();
    std::vector<DataLossInfo> got = reporter.read();
    ASSERT_EQ(got.size(), 10u);
    EXPECT_GE(reporter.since(), before);
    const DataLossInfo& first = got[0];
    EXPECT_EQ(first.time, since_);
    EXPECT_EQ(first.failureClass, DATA_LOSS_CORRUPTION);
    EXPECT_EQ(got[1].failureClass, DATA_LOSS_ACCESS);
    EXPECT_EQ(first.operation, "RD");
    EXPECT_EQ(first.item, "magic");
    EXPECT_EQ(first.fileKind, 'M');
    // The database names its data files in UTC.
    EXPECT_EQ(first.fileTime, QuorTime(int64_t{1686736800} * NS));
    EXPECT_EQ(first.filePeriod, std::chrono::seconds(60));
    EXPECT_EQ(first.file, "/db/2023/06/14/10/00/20230614100000_60_M.sda.wdt");
    EXPECT_EQ(first.dbErrno, 82000);
    EXPECT_EQ(got[9].dbErrno, 82009);
    EXPECT_EQ(got[9].systemErrno, 9);
    EXPECT_EQ(first.codesValid, 1);

    reporter.read(got);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].dbErrno, 82010);
    EXPECT_EQ(got[4].time, since_ + 14 * NS);
    reporter.read(got);
    EXPECT_TRUE(got.empty());
}

TEST_F(DataLossReporterTest, StartTimeZeroFailsEveryRead) {
    DataLossReporter reporter = db_->getDataLossReporter(QuorTime(0));
    for (int i = 0; i < 2; ++i) {
        try {
            reporter.read();
            FAIL() << "no exception";
        } catch (const QuorDbException& e) {
            EXPECT_EQ(e.getErrorId(), ErrorId::DB_DATA_LOSS_REPORTER_READ_ERROR);
            EXPECT_EQ(e.getDbErrno(), SDTS_E_LOGARG);
            EXPECT_EQ(e.getSysErrno(), 0);
            EXPECT_TRUE(e.getArgs().empty());
        }
        EXPECT_EQ(reporter.since(), QuorTime(0));
    }
}

// A continuation that fails forgets the engine's record; the next read starts again from the
// start of the last successful read.
TEST_F(DataLossReporterTest, FailedContinuationStartsOver) {
    // Lines stamped an hour ahead of the real clock, which the last successful read's start is.
    std::time_t ahead = std::time(nullptr) + 3600;
    std::tm tm{};
    localtime_r(&ahead, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S.000", &tm);
    tmp_.write("logs/detection.log", lossLine(stamp, "INT", "wdt", "/db/x"));

    DataLossReporter reporter = db_->getDataLossReporter(since_);
    ASSERT_EQ(reporter.read().size(), 1u);
    const QuorTime lastStart = reporter.since();

    // A directory in place of the log file: it opens but cannot be read.
    std::filesystem::remove(engineLog());
    std::filesystem::create_directory(engineLog());
    try {
        reporter.read();
        FAIL() << "no exception";
    } catch (const QuorDbException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::DB_DATA_LOSS_REPORTER_READ_ERROR);
        EXPECT_EQ(e.getDbErrno(), SDTS_E_LOGFILE);
    }
    EXPECT_EQ(reporter.since(), lastStart);

    std::filesystem::remove(engineLog());
    tmp_.write("logs/detection.log", lossLine(stamp, "INT", "wdt", "/db/x"));
    std::vector<DataLossInfo> again = reporter.read();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].failureClass, DATA_LOSS_INTERRUPTED);
}

TEST_F(DataLossReporterTest, MovedReporterKeepsItsPosition) {
    tmp_.write("logs/detection.log", lossLine("2023/06/14 10:00:01.000", "COR", "sum", "/db/a") +
                                         lossLine("2023/06/14 10:00:02.000", "COR", "sum", "/db/b"));
    DataLossReporter first = db_->getDataLossReporter(since_);
    ASSERT_EQ(first.read().size(), 2u);
    DataLossReporter moved = std::move(first);
    std::ofstream(engineLog(), std::ios::app) << lossLine("2023/06/14 10:00:03.000", "COR", "sum", "/db/c");
    std::vector<DataLossInfo> got = moved.read();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].file, "/db/c");
}

// Lines the engine skipped as cut short or garbled are named in the core log, once.
TEST_F(DataLossReporterTest, UnreadableLinesAreReportedOnce) {
    const std::string good = lossLine("2023/06/14 10:00:01.000", "COR", "sum", "/db/a");
    // The cut line is the last: every later read reads it again.
    tmp_.write("logs/detection.log", good + good + good.substr(0, 50) + "\n");
    DataLossReporter reporter = db_->getDataLossReporter(since_);
    EXPECT_EQ(reporter.read().size(), 2u);
    const std::string warning = "unreadable data-loss line(s) skipped, the first at line 3";
    EXPECT_NE(coreLog().find(warning), std::string::npos) << coreLog();
    reporter.read();
    const std::string log = coreLog();
    EXPECT_EQ(log.find(warning), log.rfind(warning));
}

TEST(PushDataLossInfo, ClassesPathsAndPeriods) {
    TempDir tmp;
    LogWriter::init(tmp / "core", 0, Level::INFO, 10.0f, 0, true);
    char path[] = "/db/f";
    char empty[] = "";
    sdtslogent_t entries[4] = {};
    struct Case {
        const char* cls;
        char* path;
        uint8_t period;
    } cases[] = {{"ACC", path, 60}, {"XYZ", path, 1}, {"INT", nullptr, 2}, {"COR", empty, 0}};
    for (int i = 0; i < 4; ++i) {
        std::memcpy(entries[i].fclass, cases[i].cls, 4);
        entries[i].path = cases[i].path;
        entries[i].period = cases[i].period;
        entries[i].log_time = 100 + i;
    }
    sdtsloginfo_t info{};
    info.count = 4;
    info.entries = entries;
    std::vector<DataLossInfo> out(1);  // kept: push appends
    pushDataLossInfo(out, info);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1].failureClass, DATA_LOSS_ACCESS);
    EXPECT_EQ(out[1].filePeriod, std::chrono::nanoseconds(60'000'000'000));
    EXPECT_EQ(out[1].file, "/db/f");
    EXPECT_EQ(out[2].failureClass, DATA_LOSS_INTERRUPTED);
    EXPECT_EQ(out[2].file, "(nofile)");
    EXPECT_EQ(out[2].time, QuorTime(102 * NS));
    EXPECT_EQ(out[3].file, "(nofile)");
    logger.reset();
    EXPECT_NE(readFile(tmp / "core" / LOG_FILE_NAME).find("DataLossReporter: undefined failure class XYZ"),
              std::string::npos);
}

}  // namespace
}  // namespace quor::core::db
