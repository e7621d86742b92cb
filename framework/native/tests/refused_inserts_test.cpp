// A column that refuses value after value, as a writer outrunning its memory ring sees it: the log
// hears of each column's refusals at the first one, then once an interval with the count since
// the last line, and the component's status holds the repeated error once with its count. The
// interval is shortened here; the core reads it from "log" {"repeated_line_interval"}.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logging.h"
#include "native_fixture.h"
#include "quor_status.h"
#include "repeated_line.h"
#include "test_component.h"

namespace quor::core::fw::refused_inserts {
namespace {

using namespace std::chrono_literals;

constexpr int64_t T = 1'000'000'000'000'000'000;  // 2001-09-09
constexpr int64_t MS = 1'000'000;
// The repeated line's interval: a thousand refused inserts fit in it. Under the address
// sanitizer beside other runs (load about 20) they took more than 1.2 s: four lines.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int64_t INTERVAL_NS = 3000 * MS;
#else
constexpr int64_t INTERVAL_NS = 300 * MS;
#endif
constexpr uint32_t RING_UNWRITTEN = 182273;

class RefusedInserts : public testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        LogWriter::init(logs_.path(), 0, Level::INFO, 10.0f, 0, true);
        setRepeatedLineIntervalNs(INTERVAL_NS);
        // A stored column kept one second in memory holds 10 values; nothing writes them to the
        // data files here, so every insert after the tenth would overwrite an unwritten one.
        database_->setKeepTimes(1, 100000, 100000, 100000);
        instance_ = createNative("refusing");
        comp_ = instance_->getHandle();
        ColumnSetting stored;
        stored.storageType = db::StorageGroup::Short;
        instance_->getOutPort(1).setColumnSettings(
            {TargetColumnSetting(stored, TargetPattern(".*", db::DataTypeBitSet::FULL))});
    }
    void TearDown() override {
        setRepeatedLineIntervalNs(60'000'000'000);
        logger.reset();
        NativeInstance::TearDown();
    }
    QUOR_OUTCOLUMN storedColumn(const char* name) {
        QUOR_OUTCOLUMN col = quor_outport_create_column(comp_, 1, name, QUOR_DATA_TYPE{QUOR_TYPE_INT64, 0},
                                                        QUOR_COLUMN_OPTIONS{column_type_low, 0, 0, 0, 0});
        EXPECT_NE(col, nullptr);
        return col;
    }
    // Values a millisecond apart from sample first on; the number refused.
    static int insert(QUOR_OUTCOLUMN col, int64_t first, int count) {
        int refused = 0;
        for (int64_t k = first; k < first + count; ++k) {
            if (quor_outcolumn_insert_ts(col, &k, static_cast<quor_time_t>(T + k * MS))) continue;
            ++refused;
            EXPECT_EQ(quor_get_api_error().db_errno, static_cast<int>(RING_UNWRITTEN));
        }
        return refused;
    }
    std::vector<std::string> logLines(const std::string& containing) {
        std::ifstream in(logs_.path() / LOG_FILE_NAME);
        std::vector<std::string> found;
        for (std::string line; std::getline(in, line);)
            if (line.find(containing) != std::string::npos) found.push_back(line);
        return found;
    }
    static uint64_t countIn(const std::string& line) {
        std::smatch m;
        static const std::regex times(R"(\((\d+) times? since the last line\))");
        return std::regex_search(line, m, times) ? std::stoull(m[1]) : 0;
    }

    quor::core::testing::TempDir logs_;
    std::shared_ptr<ComponentInstanceC> instance_;
    QUOR_COMPONENT comp_ = nullptr;
};

// Two columns refused a thousand times each: one ERROR line and one ring warning per column at
// the first refusal; after the interval the next refusal writes one line with the count of all
// refused since, the ring warning likewise.
TEST_F(RefusedInserts, EachColumnIsLoggedOnceThenOnceAnIntervalWithItsCount) {
    QUOR_OUTCOLUMN a = storedColumn("a");
    QUOR_OUTCOLUMN b = storedColumn("b");
    const int refusedA = insert(a, 0, 1000);
    const int refusedB = insert(b, 0, 1000);
    ASSERT_GE(refusedA, 900);
    ASSERT_GE(refusedB, 900);
    const std::string nameA = instance_->getId().text() + "/1/a:";
    const std::string nameB = instance_->getId().text() + "/1/b:";
    EXPECT_EQ(logLines("database insert error").size(), 2u);
    EXPECT_EQ(logLines(" ERROR ").size(), 2u);
    EXPECT_EQ(logLines("memory ring too small: " + nameA).size(), 1u);
    EXPECT_EQ(logLines("memory ring too small: " + nameB).size(), 1u);
    std::vector<std::string> first = logLines(nameA);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[1].find("repeats are counted"), std::string::npos) << first[1];

    std::this_thread::sleep_for(std::chrono::nanoseconds(INTERVAL_NS) + 50ms);
    EXPECT_EQ(insert(a, 1000, 1), 1);
    std::vector<std::string> errors = logLines("database insert error");
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[2].find(nameA), std::string::npos) << errors[2];
    // The first line stood for the first refusal; the second for all the others and this one.
    EXPECT_EQ(countIn(errors[2]), static_cast<uint64_t>(refusedA)) << errors[2];
    std::vector<std::string> warnings = logLines("memory ring too small: " + nameA);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(countIn(warnings[1]), static_cast<uint64_t>(refusedA)) << warnings[1];
}

// Refusals that end are still told: the first insert taken after the interval writes the count
// of those refused since the last line.
TEST_F(RefusedInserts, AColumnTakingInsertsAgainReportsTheRefusalsNotYetLogged) {
    QUOR_OUTCOLUMN a = storedColumn("a");
    const int refused = insert(a, 0, 100);
    ASSERT_GE(refused, 80);
    std::this_thread::sleep_for(std::chrono::nanoseconds(INTERVAL_NS) + 50ms);
    // Room again: the values in memory are written to the data files.
    database_->syncColumnDataToStorage();
    int64_t value = 0;
    ASSERT_TRUE(quor_outcolumn_insert_ts(a, &value, static_cast<quor_time_t>(T + 100 * MS))) << quor_get_api_error().db_errno;
    std::vector<std::string> lines = logLines("takes inserts again");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(": " + std::to_string(refused - 1) + " inserts failed since the last line"),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(quor_outcolumn_insert_ts(a, &value, static_cast<quor_time_t>(T + 101 * MS)));
    EXPECT_EQ(logLines("takes inserts again").size(), 1u);
}

// The component's own line about each refusal and the error it adds to its status for each: one
// line per key and interval, one status error with its count.
TEST_F(RefusedInserts, AComponentsRepeatedLineAndStatusErrorAreCounted) {
    QUOR_OUTCOLUMN a = storedColumn("a");
    instance_->getRunStatus().prepareSpecialColumns();
    QUOR_STATUS status = quor_status_alloc();
    int refused = 0;
    for (int64_t k = 0; k < 1000; ++k) {
        if (quor_outcolumn_insert_ts(a, &k, static_cast<quor_time_t>(T + k * MS))) continue;
        ++refused;
        const QUOR_API_ERROR api = quor_get_api_error();
        quor_log_component_repeated(comp_, "mean", QUOR_LOG_LEVEL_ERROR, "statistic insert error,mean,db_error=%d]",
                                    api.db_errno);
        QUOR_ERROR_INFO info{};
        info._error_type_index = 6;
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[0].str = "mean";
        info._error_parameter[1].type = _QUOR_ERROR_PARAM_TYPE_I64;
        info._error_parameter[1].i64 = api.db_errno;
        quor_status_add_error(status, info);
    }
    ASSERT_GE(refused, 900);
    // Another key is its own failure.
    quor_log_component_repeated(comp_, "max", QUOR_LOG_LEVEL_ERROR, "statistic insert error,max");
    EXPECT_EQ(logLines("statistic insert error,mean").size(), 1u);
    EXPECT_EQ(logLines("statistic insert error,max").size(), 1u);
    EXPECT_EQ(logLines("[native] statistic insert error,mean,db_error=182273]").size(), 1u);

    quor_component_register_status(comp_, status);
    QuorStatusImpl stored = testing::lastStoredStatus(*instance_);
    ASSERT_EQ(stored.errors.size(), 1u);
    const std::vector<QuorErrorParameter>& parameters = stored.errors[0].parameters;
    ASSERT_EQ(parameters.size(), 3u);  // name, database error, and the count
    EXPECT_EQ(parameters[0].text, "mean");
    EXPECT_EQ(parameters[1].value.i, static_cast<int64_t>(RING_UNWRITTEN));
    EXPECT_EQ(parameters[2].type, QuorErrorParameter::UInt);
    EXPECT_EQ(parameters[2].value.u, static_cast<uint64_t>(refused));

    std::this_thread::sleep_for(std::chrono::nanoseconds(INTERVAL_NS) + 50ms);
    quor_log_component_repeated(comp_, "mean", QUOR_LOG_LEVEL_ERROR, "statistic insert error,mean,db_error=%d]",
                                static_cast<int>(RING_UNWRITTEN));
    std::vector<std::string> lines = logLines("statistic insert error,mean");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(countIn(lines[1]), static_cast<uint64_t>(refused)) << lines[1];
    quor_status_free(status);
}

// A run that ends while repeats are counted but not yet written: the closing line carries them,
// so that the counts of all lines add up to every occurrence; with none pending it is silent.
TEST_F(RefusedInserts, AClosingLineCarriesTheRepeatsNotYetWritten) {
    for (int i = 0; i < 25; ++i) quor_log_component_repeated(comp_, "r1", QUOR_LOG_LEVEL_ERROR, "value refused at r1");
    quor_log_component_repeated_end(comp_, "r1", QUOR_LOG_LEVEL_ERROR, "values refused at r1");
    std::vector<std::string> lines = logLines("refused at r1");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("values refused at r1 (24 times since the last line, until the run ended)"),
              std::string::npos)
        << lines[1];
    // Nothing pending, nothing written; a key never used has nothing either.
    quor_log_component_repeated_end(comp_, "r1", QUOR_LOG_LEVEL_ERROR, "values refused at r1");
    quor_log_component_repeated_end(comp_, "r2", QUOR_LOG_LEVEL_ERROR, "values refused at r2");
    EXPECT_EQ(logLines("refused at r1").size(), 2u);
    EXPECT_TRUE(logLines("refused at r2").empty());
}

// The end of a run closes every count of a repeated line with one line for the occurrences not
// yet in a line, in the failure's own words, so that the lines add up; a key with nothing
// pending has none. The next run's first occurrence is written at once again.
TEST_F(RefusedInserts, TheEndOfARunClosesEveryRepeatedLineCount) {
    setRepeatedLineIntervalNs(60'000'000'000);
    // A stop asked before main begins ends the run without it: each run is stopped only once
    // its main has logged.
    static std::atomic<int> mainsRun;
    mainsRun = 0;
    hooks_->main = [](QUOR_COMPONENT comp, const char*, QUOR_STATUS) {
        for (int i = 0; i < 3; ++i)
            quor_log_component_repeated(comp, "mean", QUOR_LOG_LEVEL_ERROR, "statistic insert error,mean,n=%d", i);
        quor_log_repeated("max", QUOR_LOG_LEVEL_WARNING, "statistic insert error,max");
        ++mainsRun;
        return true;
    };
    for (int run = 0; run < 2; ++run) {
        instance_->ready().go();
        ASSERT_TRUE(testing::eventually([&] { return mainsRun.load() == run + 1; }));
        ASSERT_TRUE(instance_->stop(true, 20));
    }
    const std::vector<std::string> mean = logLines("statistic insert error,mean");
    for (int run = 0; run < 2; ++run) {
        const std::string& first = mean[static_cast<size_t>(run) * 2];
        const std::string& closing = mean[static_cast<size_t>(run) * 2 + 1];
        EXPECT_NE(first.find("n=0 (repeats are counted"), std::string::npos) << first;
        EXPECT_NE(closing.find(" ERROR "), std::string::npos) << closing;
        EXPECT_NE(closing.find("statistic insert error,mean,n=0 (2 times since the last line, until the run ended)"),
                  std::string::npos)
            << closing;
    }
    EXPECT_EQ(logLines("statistic insert error,max").size(), 2u);
    EXPECT_TRUE(logLines("max (").size() == 2u && logLines("until the run ended").size() == 2u);
}

// Past the instance's limit of keys, new keys share one counter; its closing line carries the
// last line any of them wrote (it was the bare count, with no words of the failure).
TEST_F(RefusedInserts, KeysPastTheLimitCloseWithTheirSharedCountersText) {
    setRepeatedLineIntervalNs(60'000'000'000);
    static std::atomic<bool> mainRun;
    mainRun = false;
    hooks_->main = [](QUOR_COMPONENT comp, const char*, QUOR_STATUS) {
        for (std::size_t i = 0; i < REPEATED_LINE_KEYS_MAX + 3; ++i) {
            const std::string key = "column " + std::to_string(i);
            quor_log_component_repeated(comp, key.c_str(), QUOR_LOG_LEVEL_ERROR, "refused in %s", key.c_str());
        }
        mainRun = true;
        return true;
    };
    instance_->ready().go();
    ASSERT_TRUE(testing::eventually([&] { return mainRun.load(); }));
    ASSERT_TRUE(instance_->stop(true, 20));
    const std::vector<std::string> closing = logLines("until the run ended");
    ASSERT_EQ(closing.size(), 1u);
    const std::string last = "refused in column " + std::to_string(REPEATED_LINE_KEYS_MAX) +
                             " (2 times since the last line, until the run ended)";
    EXPECT_NE(closing[0].find(last), std::string::npos) << closing[0];
}

// A status record over its size limit, registered every second, warns once an interval.
TEST_F(RefusedInserts, ARecordOverItsSizeLimitWarnsOnceAnInterval) {
    instance_->getRunStatus().prepareSpecialColumns();
    QUOR_STATUS status = quor_status_alloc();
    const std::string text(200, 'x');
    for (int i = 0; i < 40; ++i) {
        QUOR_ERROR_INFO info{};
        info._error_type_index = 1;
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_I64;
        info._error_parameter[0].i64 = i;
        info._error_parameter[1].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[1].str = text.c_str();
        quor_status_add_error(status, info);
    }
    for (int i = 0; i < 50; ++i) quor_component_register_status(comp_, status);
    EXPECT_EQ(logLines("too many error status.").size(), 1u);
    std::this_thread::sleep_for(std::chrono::nanoseconds(INTERVAL_NS) + 50ms);
    quor_component_register_status(comp_, status);
    std::vector<std::string> lines = logLines("too many error status.");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(countIn(lines[1]), 50u) << lines[1];
    quor_status_free(status);
}

}  // namespace
}  // namespace quor::core::fw::refused_inserts
