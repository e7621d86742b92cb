// The plug-in run by the real framework in one process: the sequence writer plug-in feeds the
// serializer's in-port through a flowlink; every stored file is read back with Python's csv
// module and pandas, and a restart with "use_history_on_restart" continues without loss or
// repeat.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flowlink.h"
#include "serializer_fixtures.h"

namespace quor::core::fw {
namespace {

using testing::eventually;

const BaseId CSV_BASE(std::string("60d9439a-0762-43c9-81f6-c896e59a176f"));
// Error indexes of the serializers' error-type table.
namespace commons_index {
constexpr uint8_t DISK_FULL = 3;
constexpr uint8_t MAX_SIZE_ERROR = 5;
constexpr uint8_t RECORDS_DROPPED = 7;
}

const BaseId WRITER_BASE(std::string("5e0c1a2b-3d4e-4f50-8a61-000000000001"));

class CsvComponent : public testing::LoopFixture {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        describe(CSV_BASE, CSV_SERIALIZER_PLUGIN);
        describe(WRITER_BASE, QUOR_TEST_SEQUENCE_WRITER);
    }
    // The last column's values of every stored file, read back by read_back.py.
    std::vector<long> readBack(bool* ok) {
        std::vector<long> values;
        for (const std::string& line : runOnStoredFiles("/usr/bin/python3 " CSV_READ_BACK, ok))
            values.push_back(std::strtol(line.c_str(), nullptr, 10));
        return values;
    }
    std::string lastFields() {
        std::string out;
        for (const auto& path : storedFiles()) {
            std::ifstream in(path);
            std::string line;
            out += "|";
            while (std::getline(in, line))
                if (line.rfind("timestamp", 0) != 0) out += line.substr(line.rfind(',') + 1) + " ";
        }
        return out;
    }
    size_t dataLines() {
        size_t lines = 0;
        for (const auto& path : storedFiles()) {
            std::ifstream in(path);
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("timestamp", 0) != 0) ++lines;
        }
        return lines;
    }
    // The writer "w" (its parameter "count,interval_us") linked to a new serializer with the
    // parameter: writer_ and serializer_.
    void link(const std::string& writerParameter, const std::string& parameter) {
        linkWriter(WRITER_BASE, writerParameter, CSV_BASE, "csv", parameter);
    }
    // The stored files hold the writer's values 0 to count - 1, each once, in order.
    void expectTheWritersSequence(int count) {
        bool ok = false;
        const std::vector<long> values = readBack(&ok);
        ASSERT_TRUE(ok);
        std::string seen;
        for (long v : values) seen += std::to_string(v) + " ";
        ASSERT_EQ(values.size(), static_cast<size_t>(count)) << seen << "\nfiles: " << lastFields();
        for (int i = 0; i < count; ++i) EXPECT_EQ(values[i], i) << i;
    }
    // A parameter for change_count records a file, each padded by a fixed column of padBytes.
    static std::string paddedRecords(int changeCount, size_t padBytes) {
        return R"({"header":true,"delimiter":"comma","newline_code":"lf","timezone":"utc","file_change":"count",)"
               R"("change_count":)" +
               std::to_string(changeCount) + R"(,"max_size":0,"fix_columns":[{"name":"pad","value":")" +
               std::string(padBytes, 'p') + R"("}]})";
    }
    void stopWhenAllStored(ComponentInstanceC* csv, size_t count) {
        LoopFixture::stopWhenAllStored(csv, count, [this] { return dataLines(); });
    }
    // changeCount records a file, at 20 values a second.
    void expectARefusingStoreLosesNoRecord(const StoreRefusal& refusal, int changeCount = 10) {
        constexpr int SPAN = 300;  // the three refusals fall within the first SPAN values
        ASSERT_NO_FATAL_FAILURE(link("1000000,50000", paddedRecords(changeCount, 500)));
        const auto started = std::chrono::steady_clock::now();
        startSerializer(serializer_.get());
        writer_->ready().go();
        refuseTheStoreThreeTimes(refusal, *serializer_, SPAN, [this] { return dataLines(); });
        // Past the last refusal by two files: everything held then is stored.
        EXPECT_TRUE(eventually([&] { return dataLines() >= SPAN; })) << dataLines() << " lines " << lastFields();
        EXPECT_TRUE(serializer_->stop(true, 20));
        EXPECT_TRUE(writer_->stop(true, 20));

        // What is stored is the writer's sequence from its start, each value once, in order.
        bool ok = false;
        std::vector<long> values = readBack(&ok);
        ASSERT_TRUE(ok);
        ASSERT_GE(values.size(), static_cast<size_t>(SPAN)) << lastFields();
        for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], static_cast<long>(i)) << lastFields();
        size_t shown = 0, dropped = 0;
        for (const QuorError& e : storedErrors(*serializer_)) {
            shown += e.index == refusal.shownAs && e.parameters.size() >= 3 && e.parameters[1].value.i == refusal.error;
            dropped += e.index == commons_index::RECORDS_DROPPED ? 1 : 0;
        }
        EXPECT_GE(shown, 3u);
        EXPECT_EQ(dropped, 0u);
        EXPECT_LT(occurrences(logText(), "[errno:" + std::to_string(refusal.error) + " "), 10u);
        expectAFewLinesNotOnePerFile(started, values.size() / changeCount);
    }
};

// "max_size" of 1 KB through the loop: a file that would pass the limit is stored and the record
// goes to a new one; no stored file exceeds the limit and every value is stored once, in order.
TEST_F(CsvComponent, SizeLimitStartsANewFileWithinTheLoop) {
    constexpr int COUNT = 300;
    ASSERT_NO_FATAL_FAILURE(link(std::to_string(COUNT) + ",2000",
                                 R"({"header":true,"delimiter":"comma","newline_code":"lf","timezone":"utc",
                          "file_change":"count","change_count":1000000,"max_size":1,
                          "use_history_on_restart":true})"));
    startSerializer(serializer_.get());
    writer_->ready().go();
    // Only the size limit stores files until then: the count is never reached.
    ASSERT_TRUE(eventually([&] { return storedFiles().size() >= 3; })) << lastFields();
    EXPECT_NE(logText().find("[BaseSerializer][check_file_size]File size is over limit"), std::string::npos);
    stopWhenAllStored(serializer_.get(), COUNT);
    EXPECT_TRUE(writer_->stop(true, 20));

    for (const auto& path : storedFiles()) EXPECT_LE(std::filesystem::file_size(path), 1024u) << path;
    expectTheWritersSequence(COUNT);
}

// Records each over "max_size" (a fixed column of 2,000 bytes against a limit of 1 KB) are refused
// one by one at the rate they come: the log hears of them once (then once a minute with a count,
// and at the run's end), not three lines per record. The status says the run's count as the log
// does: MAX_SIZE_ERROR with max_size and the refusals so far, never less in a later record, and
// the record of the run's end keeps it (it said the refusals of the last block read alone, 14,
// 20 and 6 in successive records, and the run ended in a bare Standby).
class CsvRecordsOverMaxSize : public CsvComponent, public ::testing::WithParamInterface<int> {};

TEST_P(CsvRecordsOverMaxSize, TakeOneLineNotOnePerRecordAndTheStatusCountsThemAll) {
    const int count = GetParam();
    ASSERT_NO_FATAL_FAILURE(link(std::to_string(count) + ",2000",
                                 R"({"header":true,"delimiter":"comma","newline_code":"lf","timezone":"utc",)"
                                 R"("file_change":"count","change_count":1000000,"max_size":1,"fix_columns":[)"
                                 R"({"name":"pad","value":")" +
                                     std::string(2000, 'p') + R"("}]})"));
    startSerializer(serializer_.get());
    writer_->ready().go();
    ASSERT_TRUE(eventually([&] { return logText().find("size over") != std::string::npos; }));
    // The writer's values, 2 ms apart, are stored within a second; the stop reads and refuses
    // the rest of them.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(serializer_->stop(true, 20));
    // The first refusal, and the closing line of the run counting the others.
    EXPECT_EQ(occurrences(logText(), "size over"), count > 1 ? 2u : 1u) << linesWith("size over");
    if (count > 1) {
        EXPECT_EQ(occurrences(logText(), "(max_size 1 KB) (" + std::to_string(count - 1) +
                                             " times since the last line, until the run ended)"),
                  1u)
            << linesWith("size over");
    }
    // MAX_SIZE_ERROR's count in each record: max_size, then the count when above one.
    const auto refusals = [](const QuorStatusImpl& status) -> uint64_t {
        for (const QuorError& e : status.errors) {
            if (e.index != commons_index::MAX_SIZE_ERROR || e.parameters.empty()) continue;
            EXPECT_EQ(e.parameters[0].value.i, 1);
            return e.parameters.size() > 1 ? e.parameters[1].value.u : 1;
        }
        return 0;
    };
    uint64_t last = 0;
    for (const QuorStatusImpl& status : testing::storedStatuses(*serializer_)) {
        const uint64_t n = refusals(status);
        if (n == 0) continue;
        EXPECT_GE(n, last) << "a later record counts fewer";
        last = n;
    }
    const QuorStatusImpl ended = testing::lastStoredStatus(*serializer_);
    EXPECT_EQ(ended.instanceStatus, static_cast<int32_t>(InstanceStatus::Standby));
    EXPECT_EQ(refusals(ended), static_cast<uint64_t>(count));
}
INSTANTIATE_TEST_SUITE_P(Counts, CsvRecordsOverMaxSize, ::testing::Values(1, 14, 200));

// "window" through the loop on a plain flowlink: the in-port's default tumbling window of 1 s
// arrives in reads of at most 4 KB, every one but a window's last marked continued, and a window
// without values arrives not at all. With 200 values per window (three reads each) and
// "change_window_count" 2, files are stored while the writer runs and each ends at a window's
// end, so each holds at least one whole window; every value is stored once, in order.
TEST_F(CsvComponent, WindowCountStoresFilesWhileTheWriterRuns) {
    constexpr int COUNT = 1000;
    ASSERT_NO_FATAL_FAILURE(link(std::to_string(COUNT) + ",5000",
                                 R"({"header":true,"delimiter":"comma","newline_code":"lf","timezone":"utc",
                          "file_change":"window","change_window_count":2,"max_size":0,
                          "use_history_on_restart":true})"));
    startSerializer(serializer_.get());
    writer_->ready().go();
    // Only the window count stores files until then: no time, count or size rule applies.
    ASSERT_TRUE(eventually([&] { return storedFiles().size() >= 2; })) << lastFields();
    for (const auto& path : storedFiles()) {
        std::ifstream in(path);
        std::string line;
        size_t lines = 0;
        while (std::getline(in, line)) ++lines;
        EXPECT_GE(lines, 1u + 200u) << path;
    }
    stopWhenAllStored(serializer_.get(), COUNT);
    EXPECT_TRUE(writer_->stop(true, 20));

    expectTheWritersSequence(COUNT);
}

// A column added to the in-port while a file is open (a second writer linked mid-run) saves that
// file; the next file's header lists the new column. No other rule stores files here.
TEST_F(CsvComponent, ColumnChangeStartsANewFileWithTheNewHeader) {
    ASSERT_NO_FATAL_FAILURE(link("100000,10000",
                                 R"({"header":true,"delimiter":"comma","newline_code":"lf","timezone":"utc",
                          "file_change":"count","change_count":1000000,"max_size":0})"));
    auto second = createNative("second", WRITER_BASE);
    ASSERT_NE(second, nullptr);
    second->setName("v");
    second->setParameter("100000,10000", false);
    startSerializer(serializer_.get());
    writer_->ready().go();
    // Records of the first column reach the open file before the second column exists.
    ASSERT_TRUE(eventually([&] { return occurrences(logText(), "serialize time") >= 3; }));
    EXPECT_TRUE(storedFiles().empty());
    auto link2 = framework_->createFlowlink();
    framework_->linkFlowlinkSource(link2, second, 1);
    framework_->linkFlowlinkDestination(link2, serializer_, 1);
    second->ready().go();
    ASSERT_TRUE(eventually([&] { return !storedFiles().empty(); }));
    EXPECT_NE(logText().find("[BaseSerializer][mainloop] current column count=2"), std::string::npos);
    EXPECT_TRUE(serializer_->stop(true, 20));
    EXPECT_TRUE(writer_->stop(true, 20));
    EXPECT_TRUE(second->stop(true, 20));

    const auto files = storedFiles();
    ASSERT_GE(files.size(), 2u);
    std::vector<std::string> headers;
    for (const auto& path : files) {
        std::ifstream in(path);
        std::string first, data;
        std::getline(in, first);
        EXPECT_TRUE(static_cast<bool>(std::getline(in, data))) << path << " holds no record";
        headers.push_back(first);
    }
    EXPECT_EQ(headers.front(), "timestamp,w:seq");
    const std::string& last = headers.back();
    EXPECT_TRUE(last == "timestamp,w:seq,v:seq" || last == "timestamp,v:seq,w:seq") << last;
    bool ok = false;
    readBack(&ok);  // every row has its header's field count
}

// premain logs the parameter and the configuration, names each text it does not know with
// "Configuration is invalid" and takes its default; postmain logs its start and end when the
// instance stops.
TEST_F(CsvComponent, PremainAndPostmainLogTheirLines) {
    auto csv = createNative("csv", CSV_BASE);
    ASSERT_NE(csv, nullptr);
    csv->setParameter(R"({"header":true,"delimiter":"comma","newline_code":"lf","timezone":"mars",
                          "file_change":"weekly"})",
                      true);
    csv->ready().go();
    ASSERT_TRUE(eventually([&] { return logText().find("[BaseSerializer][mainloop] start") != std::string::npos; }));
    EXPECT_TRUE(csv->stop(true, 20));
    const std::string log = logText();
    for (const char* line : {"param={\"header\":true", "Configuration ==========",
                             "Configuration is invalid (key:timezone val:mars)",
                             "Configuration is invalid (key:file_change val:weekly)",
                             "  timezone=mars", "  file_change=weekly", "========================",
                             "[mainloop]start", "[BaseSerializer][mainloop] end", "[mainloop]end",
                             "[postmain]start", "[postmain]end"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("  fix columns"), std::string::npos);
    EXPECT_LT(log.find("[postmain]start"), log.find("[postmain]end"));
    EXPECT_LT(log.find("[mainloop]end"), log.find("[postmain]start"));
}

// Absent keys take their defaults without an ERROR line (the tour's {"header": true} among
// them); a text given and not understood is still reported, and taken as its default.
TEST_F(CsvComponent, AbsentKeysAreNoError) {
    struct Case {
        const char* parameter;
        bool reported;  // "delimiter" and "newline_code" named by "Configuration is invalid"
    } cases[] = {
        {R"({"header":true})", false},
        {R"({"timezone":"utc","file_change":"time"})", false},
        {R"({"delimiter":"semicolon","newline_code":"cr","timezone":"utc","file_change":"time"})", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const StartOutcome start = tryStart(CSV_BASE, "csv" + std::to_string(n++), c.parameter);
        EXPECT_FALSE(start.refused) << c.parameter;
        for (const char* key : {"delimiter", "newline_code"})
            EXPECT_EQ(start.log.find(std::string("Configuration is invalid (key:") + key) != std::string::npos,
                      c.reported)
                << c.parameter << " " << key;
        if (!c.reported) {
            EXPECT_EQ(start.log.find("ERROR"), std::string::npos) << c.parameter << "\n" << start.log;
        }
        EXPECT_NE(start.log.find("  delimiter="), std::string::npos) << c.parameter;
    }
}

// A value that would be cut, wrapped or misread (float_digits 256 wrote 0 digits and -1 wrote
// 255; change_count -1 never finished a file) or is of another JSON type refuses the start:
// PARAMETER_PARSE_ERROR with the key and the value, one ERROR line saying what is allowed, and
// no main.
TEST_F(CsvComponent, ValuesOutsideTheirRangeOrTypeRefuseTheStart) {
    struct Case {
        const char* parameter;
        std::vector<std::string> error;  // key, value
        const char* line;
    } cases[] = {
        {R"({"float_digits":256})", {"float_digits", "256"},
         "Configuration is invalid: float_digits: must be an integer from 0 to 255, not 256"},
        {R"({"float_digits":-1})", {"float_digits", "-1"}, "float_digits: must be an integer from 0 to 255, not -1"},
        {R"({"float_digits":"3"})", {"float_digits", "3"}, "float_digits: must be an integer from 0 to 255, not 3"},
        {R"({"float_digits":2.5})", {"float_digits", "2.5"}, "float_digits: must be an integer"},
        {R"({"change_count":-1})", {"change_count", "-1"},
         "change_count: must be an integer from 0 to 4294967295, not -1"},
        {R"({"change_time":-1})", {"change_time", "-1"}, "change_time: must be an integer from 0 to 4294967295"},
        {R"({"change_window_count":4294967296})", {"change_window_count", "4294967296"}, "change_window_count:"},
        {R"({"max_size":-1})", {"max_size", "-1"}, "max_size: must be an integer from 0 to 4194303, not -1"},
        {R"({"max_size":4194304})", {"max_size", "4194304"}, "max_size: must be an integer from 0 to 4194303"},
        {R"({"header":"yes"})", {"header", "yes"}, "header: must be a boolean (true or false), not yes"},
        {R"({"bom":1})", {"bom", "1"}, "bom: must be a boolean"},
        {R"({"timezone":5})", {"timezone", "5"}, "timezone: must be one of \"utc\", \"local\", not 5"},
        {R"({"delimiter":null})", {"delimiter", "null"}, "delimiter: must be one of \"comma\", \"tab\", not null"},
        {R"({"fix_columns":{"name":"a"}})", {"fix_columns", R"({"name":"a"})"}, "fix_columns: must be an array"},
        {R"({"fix_columns":["line"]})", {"fix_columns[0]", "line"}, "fix_columns[0]: must be an object"},
        {R"({"fix_columns":[{"name":"a","value":5}]})", {"fix_columns[0].value", "5"},
         "fix_columns[0].value: must be a string, not 5"},
        {R"({"fix_columns":[{"value":"1"},{"name":""}]})", {"fix_columns[1].name", ""},
         "fix_columns[1].name: must be a name no other fixed column has (fix_columns[0] has it)"},
        // A NUL would cut the text: "local\u0000x" was taken as "local", "tab\u0000" as tab,
        // a fixed value "a\u0000b" written as "a".
        {R"({"timezone":"local\u0000x"})", {"timezone", "local\\u0000x"},
         "timezone: must not hold a NUL character (\\u0000), not local\\u0000x"},
        {R"({"delimiter":"tab\u0000"})", {"delimiter", "tab\\u0000"}, "delimiter: must not hold a NUL character"},
        {R"({"fix_columns":[{"name":"a","value":"a\u0000b"}]})", {"fix_columns[0].value", "a\\u0000b"},
         "fix_columns[0].value: must not hold a NUL character (\\u0000), not a\\u0000b"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const StartOutcome start = tryStart(CSV_BASE, "csv" + std::to_string(n++), c.parameter);
        EXPECT_TRUE(start.refused) << c.parameter;
        EXPECT_EQ(start.parseError, c.error) << c.parameter;
        EXPECT_NE(start.log.find(c.line), std::string::npos) << c.parameter << "\n" << start.log;
        EXPECT_EQ(occurrences(start.log, "Configuration is invalid"), 1u) << c.parameter;
        EXPECT_EQ(start.log.find("[mainloop]start"), std::string::npos) << c.parameter;
    }
    // The edges themselves are taken.
    const StartOutcome edges = tryStart(
        CSV_BASE, "edges", R"({"float_digits":255,"change_count":4294967295,"max_size":4194303,"change_time":0})");
    EXPECT_FALSE(edges.refused) << edges.log;
    EXPECT_NE(edges.log.find("  float_digits=255"), std::string::npos);
    EXPECT_NE(edges.log.find("  change_count=4294967295"), std::string::npos);
}

// A parameter comes from a request body of up to 16 MiB: what a start echoes of it is cut, saying
// how many bytes were left out: the parameter line and a text taken as its default after 256
// bytes, a refused value after 64 (it shares its status error with the key). A megabyte text
// costs a few short lines, not megabytes of log.
TEST_F(CsvComponent, MegabyteTextsAreEchoedCut) {
    const std::string mb(1 << 20, 'm');
    const std::string cut = std::string(64, 'm') + "...(1048512 bytes left out)";  // a refused value
    const std::string lineCut = std::string(256, 'm') + "...(1048320 bytes left out)";
    const std::string longest(256, 'n');  // the longest name a fixed column may have
    const std::string longestCut = std::string(64, 'n') + "...(192 bytes left out)";
    const struct {
        const char* label;
        std::string parameter;
        bool refused;
        std::vector<std::string> error;  // PARAMETER_PARSE_ERROR's key and value, when refused with them
        std::string line;                // written by the start
    } cases[] = {
        {"refused value", R"({"header":")" + mb + R"("})", true, {"header", cut},
         "Configuration is invalid: header: must be a boolean (true or false), not " + cut},
        {"fixed column name past its bound", R"({"fix_columns":[{"name":")" + mb + R"("}]})", true,
         {"fix_columns[0].name", cut}, "fix_columns[0].name: must be a string of at most 256 bytes, not " + cut},
        {"refused fixed column name", R"({"fix_columns":[{"name":")" + longest + R"("},{"name":")" + longest + R"("}]})",
         true, {"fix_columns[1].name", longestCut},
         "fix_columns[1].name: must be a name no other fixed column has (fix_columns[0] has it), not " + longestCut},
        {"no JSON", R"({"header":)" + mb, true, {},
         R"(Can not parse parameter [{"header":)" + std::string(246, 'm') + "...(1048330 bytes left out)]"},
        {"taken as its default", R"({"timezone":")" + mb + R"("})", false, {},
         "Configuration is invalid (key:timezone val:" + lineCut + ")"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const StartOutcome start = tryStart(CSV_BASE, "long" + std::to_string(n++), c.parameter);
        EXPECT_EQ(start.refused, c.refused);
        EXPECT_EQ(start.parseError, c.error);
        EXPECT_NE(start.log.find(c.line), std::string::npos);
        EXPECT_NE(start.log.find("param=" + c.parameter.substr(0, 10)), std::string::npos);
        std::istringstream lines(start.log);
        for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
        EXPECT_LT(start.log.size(), 16u * 1024);
    }
}

TEST_F(CsvComponent, EveryValueOnceAcrossFilesAndARestart) {
    constexpr int COUNT = 120;
    ASSERT_NO_FATAL_FAILURE(link(std::to_string(COUNT) + ",10000",
                                 R"({"header":true,"delimiter":"comma","newline_code":"lf","timezone":"utc",
                          "file_change":"count","change_count":1,"use_history_on_restart":true})"));

    startSerializer(serializer_.get());
    writer_->ready().go();
    // Stop the serializer part way, let the writer go on, then start it again.
    ASSERT_TRUE(eventually([&] { return dataLines() >= 30; }));
    ASSERT_TRUE(serializer_->stop(true, 20));
    const size_t before = dataLines();
    serializer_->ready().go();
    EXPECT_TRUE(eventually([&] { return dataLines() >= COUNT; })) << dataLines() << " lines after " << before << " " << lastFields();
    EXPECT_TRUE(serializer_->stop(true, 20));
    EXPECT_TRUE(writer_->stop(true, 20));
    EXPECT_EQ(serializer_->getStatus(), InstanceStatus::Standby);

    expectTheWritersSequence(COUNT);
    // One record per file, each with its header.
    for (const auto& path : storedFiles()) {
        std::ifstream in(path);
        std::string first;
        std::getline(in, first);
        EXPECT_EQ(first, "timestamp,w:seq") << path;
    }
}

// Stops at every part of a file, the writer running on at 1 and 10 kHz, under each file change
// rule: the restarts go on after the last record written, every value once, in order. A stop
// passed over values stamped before it and not stored yet (lost), and wrote values stamped
// after it again after the restart.
class CsvRestarts : public CsvComponent, public ::testing::WithParamInterface<testing::RestartCase> {};

TEST_P(CsvRestarts, EveryValueOnce) {
    const testing::RestartCase& c = GetParam();
    const int64_t count = testing::restartCount(c);
    ASSERT_NO_FATAL_FAILURE(link(std::to_string(count) + "," + std::to_string(c.tickUs),
                                 std::string(R"({"header":true,"delimiter":"comma","newline_code":"lf","timezone":"utc",)"
                                             R"("use_history_on_restart":true,"max_size":0,)") +
                                     c.fileChange + "}"));
    startSerializer(serializer_.get());
    writer_->ready().go();
    ASSERT_NO_FATAL_FAILURE(restartWhileTheWriterRuns(serializer_.get(), testing::RESTARTS,
                                                      std::chrono::milliseconds(c.spanMs), count));
    EXPECT_TRUE(serializer_->stop(true, 20));
    EXPECT_TRUE(writer_->stop(true, 20));
    expectTheWritersSequence(static_cast<int>(count));
}

INSTANTIATE_TEST_SUITE_P(FileChanges, CsvRestarts, ::testing::ValuesIn(testing::RESTART_CASES),
                         [](const ::testing::TestParamInfo<testing::RestartCase>& info) { return info.param.name; });

// A stop of the serializer within the first second of its reads, its writer running on: the
// values of that second are written before the serializer ends. It read whole one-second
// windows up to its in-port's confirmed time only, and left the values of the last window to a
// restart with "use_history_on_restart", or lost them.
TEST_F(CsvComponent, AStopWritesWhatTheWriterStoredUpToIt) {
    constexpr int COUNT = 50;
    ASSERT_NO_FATAL_FAILURE(link(std::to_string(COUNT) + ",5000",
                                 R"({"header":true,"delimiter":"comma","newline_code":"lf","timezone":"utc",
                          "file_change":"count","change_count":1000})"));
    startSerializer(serializer_.get());
    writer_->ready().go();
    ASSERT_TRUE(eventually([&] {
        db::Column seq = writer_->getOutPort(1).getColumn("seq");
        if (seq == db::Column(nullptr)) return false;
        db::ColumnValueList last = seq.getLastValue();
        int64_t n = -1;
        if (!last.values.empty()) std::memcpy(&n, last.values.front().data, sizeof n);
        return n == COUNT - 1;
    }));
    EXPECT_TRUE(serializer_->stop(true, 20));
    EXPECT_TRUE(writer_->stop(true, 20));
    EXPECT_EQ(serializer_->getStatus(), InstanceStatus::Standby);
    expectTheWritersSequence(COUNT);
}

// A source whose clock runs ahead of the core's stops, and the serializer is stopped right after
// it: every value the source stored is written, those stamped past the stop too; swept over how
// far ahead. The serializer's last read stopped at the moment of its stop and left them out (a
// source 5 s ahead at 100 values a second: 407 of 2,000 in no file).
TEST_F(CsvComponent, AStopWritesASourceAheadOfTheClockToItsLastValue) {
    constexpr int VALUES = 100;
    size_t expected = 0;
    int n = 0;
    for (const int64_t aheadMs : {2'000, 5'000, 30'000}) {
        SCOPED_TRACE(std::to_string(aheadMs) + " ms ahead");
        const std::string label = std::to_string(n++);
        auto source = create("ahead" + label, "a" + label);
        auto csv = createNative("csv" + label, CSV_BASE);
        ASSERT_NE(csv, nullptr);
        csv->setParameter(R"({"header":true,"file_change":"count","change_count":1000})", true);
        auto flowlink = framework_->createFlowlink();
        framework_->linkFlowlinkSource(flowlink, source, 1);
        framework_->linkFlowlinkDestination(flowlink, csv, 1);
        db::Column v = source->getOutPort(1).createColumn("v", static_cast<uint8_t>(db::DataType::Int32), 0, {});
        ASSERT_NO_FATAL_FAILURE(startSerializer(csv.get()));
        // The last second of the source's run, stamped ahead; then it stops.
        const time::QuorTime last = time::QuorTime::now() + aheadMs * 1'000'000;
        for (int k = 0; k < VALUES; ++k) {
            int32_t value = k;
            v.insertSingleValue(&value, last - (VALUES - 1 - k) * 10'000'000);
        }
        source->getOutPort(1).clearColumns();
        EXPECT_TRUE(csv->stop(true, 20));
        expected += VALUES;
        EXPECT_EQ(dataLines(), expected) << lastFields();
    }
}

// "time" with change_time 0: every record saves the file before it, so the first stored file
// holds the header alone and each later one a single record; the stop saves the last one.
TEST_F(CsvComponent, ElapsedDataTimeSavesBeforeTheRecord) {
    constexpr int COUNT = 40;
    ASSERT_NO_FATAL_FAILURE(link(std::to_string(COUNT) + ",5000",
                                 R"({"header":true,"delimiter":"comma","newline_code":"lf","timezone":"utc",
                          "file_change":"time","change_time":0,"max_size":0})"));
    startSerializer(serializer_.get());
    writer_->ready().go();
    ASSERT_TRUE(eventually([&] { return dataLines() >= COUNT - 1; })) << lastFields();
    EXPECT_TRUE(serializer_->stop(true, 20));
    EXPECT_TRUE(writer_->stop(true, 20));

    const auto files = storedFiles();
    ASSERT_EQ(files.size(), static_cast<size_t>(COUNT + 1)) << lastFields();
    EXPECT_EQ(dataLines(), static_cast<size_t>(COUNT));
    size_t headerOnly = 0;
    for (const auto& path : files) {
        std::ifstream in(path);
        std::string line;
        int lines = 0;
        while (std::getline(in, line)) ++lines;
        EXPECT_LE(lines, 2) << path;
        if (lines == 1) ++headerOnly;
    }
    EXPECT_EQ(headerOnly, 1u);
}

// The file store refusing files three times for three seconds while 20 values arrive per second,
// in files of 10 lines of about 540 bytes: full (the failure cuts a line where the file crosses a
// page, or its header), or its folder swapped with a file (every open and insert refused with
// ENOTDIR). What could not be written waits in memory and is stored when the store takes files
// again: every value once, in order, in well-formed files; the refusal shown while it lasts, no
// record dropped, and no ERROR line per record.
TEST_F(CsvComponent, AFullFileStoreLosesNoRecord) {
    testing::FullableDirectory store(database_->fileStore().directory());
    if (!store.mounted()) GTEST_SKIP() << "no right to mount a tmpfs";
    expectARefusingStoreLosesNoRecord(fullStore(store));
}

TEST_F(CsvComponent, AFileStoreWhoseFolderIsGoneLosesNoRecord) {
    testing::DisplacedDirectory store(database_->fileStore().directory());
    expectARefusingStoreLosesNoRecord(displacedStore(store));
}

// A file a record, twenty files a second, held while the store refuses them: the log still has
// a few lines for them, not a few lines a file. Each stored file takes a page of the store.
TEST_F(CsvComponent, AFullFileStoreAtTwentyFilesASecondWritesAFewLinesNotOnePerFile) {
    testing::FullableDirectory store(database_->fileStore().directory(), "8m");
    if (!store.mounted()) GTEST_SKIP() << "no right to mount a tmpfs";
    expectARefusingStoreLosesNoRecord(fullStore(store), 1);
}

// A file store that stays full: what cannot be written is held in memory up to its bound
// (16 MiB, reached within seconds by 16 KB lines at 1,000 a second), the records past it are
// dropped and counted (RECORDS_DROPPED, its count growing; one ERROR line, then counted), the
// loop goes on, and the stop drops what is still held with one line saying how many records.
// The status names DISK_FULL with "", 28 and 0. Needs the right to mount a small tmpfs;
// skipped without it.
TEST_F(CsvComponent, AStoreThatStaysFullDropsPastTheBoundAndCountsIt) {
    testing::FullableDirectory store(database_->fileStore().directory(), "16k");
    if (!store.mounted()) GTEST_SKIP() << "no right to mount a tmpfs";
    ASSERT_NO_FATAL_FAILURE(link("100000,1000", paddedRecords(1000000, 16000)));
    startSerializer(serializer_.get());
    writer_->ready().go();
    const auto droppedCounts = [&] {
        std::vector<uint64_t> counts;
        for (const QuorError& e : storedErrors(*serializer_))
            if (e.index == commons_index::RECORDS_DROPPED && !e.parameters.empty())
                counts.push_back(e.parameters[0].value.u);
        return counts;
    };
    // Two status records with a count: the loop went on dropping after the first.
    const bool dropping = eventually([&] { return droppedCounts().size() >= 2; });
    const InstanceStatus running = serializer_->getStatus();
    EXPECT_TRUE(serializer_->stop(true, 20));
    EXPECT_TRUE(writer_->stop(true, 20));
    ASSERT_TRUE(dropping) << logText().substr(0, 4000);
    EXPECT_EQ(running, InstanceStatus::Running);
    EXPECT_EQ(serializer_->getStatus(), InstanceStatus::Standby);
    const std::vector<uint64_t> counts = droppedCounts();
    ASSERT_GE(counts.size(), 2u);
    EXPECT_GT(counts[0], 0u);
    for (size_t i = 1; i < counts.size(); ++i) EXPECT_GE(counts[i], counts[i - 1]) << i;
    // The lines count what the run's last status says: the first drop, the repeats the closing line
    // of the run counts, and what the stop dropped.
    const std::string log = logText();
    EXPECT_LE(occurrences(log, "Record dropped: the file store refuses files"), 3u);
    std::smatch m;
    uint64_t logged = 1;
    const std::regex repeats(R"(Record dropped: [^\n]*\((\d+) times since the last line)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), repeats); it != std::sregex_iterator(); ++it)
        logged += std::stoull((*it)[1]);
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"((\d+) records in \d+ files held for the file store are dropped at the end of the run)")));
    logged += std::stoull(m[1]);
    EXPECT_EQ(occurrences(log, "held for the file store are dropped at the end of the run"), 1u);
    // The run's last status, and the record stored when it ended (Standby), which keeps the
    // run's count, once.
    EXPECT_EQ(droppedCounts().back(), logged);
    const QuorStatusImpl ended = testing::lastStoredStatus(*serializer_);
    EXPECT_EQ(ended.instanceStatus, static_cast<int32_t>(InstanceStatus::Standby));
    std::vector<uint64_t> kept;
    for (const QuorError& e : ended.errors)
        if (e.index == commons_index::RECORDS_DROPPED && !e.parameters.empty()) kept.push_back(e.parameters[0].value.u);
    EXPECT_EQ(kept, std::vector<uint64_t>{logged});
    // The status records stored for the instance name DISK_FULL with "", 28 and 0.
    size_t diskFull = 0;
    for (const QuorError& e : storedErrors(*serializer_)) {
        if (e.index != commons_index::DISK_FULL) continue;
        ++diskFull;
        ASSERT_EQ(e.parameters.size(), 3u);
        EXPECT_EQ(e.parameters[0].type, QuorErrorParameter::Text);
        EXPECT_EQ(e.parameters[0].text, "");
        EXPECT_EQ(e.parameters[1].type, QuorErrorParameter::Int);
        EXPECT_EQ(e.parameters[1].value.i, 28);
        EXPECT_EQ(e.parameters[2].type, QuorErrorParameter::Int);
        EXPECT_EQ(e.parameters[2].value.i, 0);
    }
    EXPECT_GE(diskFull, 1u);
    QuorError named;
    named.index = commons_index::DISK_FULL;
    EXPECT_EQ(named.getErrorName(serializer_->getType().errorTypes), "DISK_FULL");
}

}  // namespace
}  // namespace quor::core::fw
