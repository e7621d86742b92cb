// The plug-in run by the real framework in one process: the sequence writer plug-in feeds the
// serializer's in-port through a flowlink; every stored file is read strictly by Python's json
// module, and a restart with "use_history_on_restart" continues without loss or repeat.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "flowlink.h"
#include "serializer_fixtures.h"

namespace quor::core::fw {
namespace {

using testing::eventually;

const BaseId JSON_BASE(std::string("dd551254-a467-4009-bbb9-476bbb4a1f0b"));
const BaseId WRITER_BASE(std::string("5e0c1a2b-3d4e-4f50-8a61-000000000001"));

class JsonComponent : public testing::LoopFixture {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        describe(JSON_BASE, JSON_SERIALIZER_PLUGIN);
        describe(WRITER_BASE, QUOR_TEST_SEQUENCE_WRITER);
    }
    // The writer "w" linked to a new serializer with the given parameter.
    void link(const std::string& parameter, int count, int interval_us) {
        linkWriter(WRITER_BASE, std::to_string(count) + "," + std::to_string(interval_us), JSON_BASE, "json",
                   parameter);
        json_ = serializer_;
    }
    // The values of "w:seq" in every stored file, each file read strictly by read_back.py.
    std::vector<long> readBack(bool* ok) {
        std::vector<long> values;
        for (const std::string& line : runOnStoredFiles("/usr/bin/python3 " JSON_READ_BACK " --member w:seq", ok))
            values.push_back(std::strtol(line.c_str(), nullptr, 10));
        return values;
    }
    size_t storedValues() {
        bool ok = false;
        return readBack(&ok).size();
    }
    // The members "w:seq" in the stored files, counted without reading them as JSON: cheap
    // enough to poll.
    size_t storedMembers() {
        size_t members = 0;
        for (const auto& path : storedFiles()) {
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            members += occurrences(text.str(), "\"w:seq\"");
        }
        return members;
    }
    void expectARefusingStoreLosesNoRecord(const StoreRefusal& refusal) {
        constexpr int SPAN = 300;  // the three refusals fall within the first SPAN values
        link(R"({"do_format":true,"indent":2,"timezone":"utc","file_change":"count","change_count":10,"max_size":0,
                 "fix_columns":[{"name":"pad","value":")" +
                 std::string(500, 'p') + R"("}]})",
             1000000, 50000);
        const auto started = std::chrono::steady_clock::now();
        startSerializer(json_.get());
        writer_->ready().go();
        refuseTheStoreThreeTimes(refusal, *json_, SPAN, [this] { return storedMembers(); });
        EXPECT_TRUE(eventually([&] { return storedMembers() >= SPAN; })) << storedMembers();
        EXPECT_TRUE(json_->stop(true, 20));
        EXPECT_TRUE(writer_->stop(true, 20));
        // What is stored is the writer's sequence from its start, each value once, in order.
        bool ok = false;
        std::vector<long> values = readBack(&ok);
        ASSERT_TRUE(ok);
        ASSERT_GE(values.size(), static_cast<size_t>(SPAN));
        for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], static_cast<long>(i));
        size_t shown = 0, dropped = 0;
        for (const QuorError& e : storedErrors(*json_)) {
            shown += e.index == refusal.shownAs && e.parameters.size() >= 3 && e.parameters[1].value.i == refusal.error;
            dropped += e.index == 7 ? 1 : 0;  // RECORDS_DROPPED
        }
        EXPECT_GE(shown, 3u);
        EXPECT_EQ(dropped, 0u);
        expectAFewLinesNotOnePerFile(started, values.size() / 10);
    }
    void expectEveryValueOnce(int count) {
        bool ok = false;
        std::vector<long> values = readBack(&ok);
        ASSERT_TRUE(ok);
        std::string seen;
        for (long v : values) seen += std::to_string(v) + " ";
        ASSERT_EQ(values.size(), static_cast<size_t>(count)) << seen;
        for (int i = 0; i < count; ++i) EXPECT_EQ(values[i], i) << i;
    }

    std::shared_ptr<ComponentInstanceC> json_;  // serializer_
};

TEST_F(JsonComponent, DefinitionIsPublished) {
    auto json = createNative("json", JSON_BASE);
    ASSERT_NE(json, nullptr);
    const ComponentBase& type = json->getType();
    EXPECT_EQ(type.name, "Json serializer");
    EXPECT_EQ(type.inPortCount, 1);
    EXPECT_EQ(type.outPortCount, 1);
    std::vector<std::string> names;
    for (const ComponentErrorType& e : type.errorTypes) names.push_back(e.id);
    EXPECT_EQ(names, (std::vector<std::string>{"NO_MEMORY", "PARAMETER_PARSE_ERROR", "FRAMEWORK_ERROR", "DISK_FULL",
                                               "IO_ERROR", "MAX_SIZE_ERROR", "INTERNAL_ERROR",
                                               "RECORDS_DROPPED", "VALUES_NOT_READ"}));
}

// The file store refusing files three times for three seconds while 20 values arrive per second,
// in files of 10 records of about 540 bytes, laid out with indentation: full, or its folder swapped
// with a file (ENOTDIR). What could not be written waits in memory and is stored when the store
// takes files again, every value once, in order, in strict JSON files, with the refusal shown
// while it lasts and no record dropped.
TEST_F(JsonComponent, AFullFileStoreLosesNoRecord) {
    testing::FullableDirectory store(database_->fileStore().directory());
    if (!store.mounted()) GTEST_SKIP() << "no right to mount a tmpfs";
    expectARefusingStoreLosesNoRecord(fullStore(store));
}

TEST_F(JsonComponent, AFileStoreWhoseFolderIsGoneLosesNoRecord) {
    testing::DisplacedDirectory store(database_->fileStore().directory());
    expectARefusingStoreLosesNoRecord(displacedStore(store));
}

// Files of 7 records, laid out with indentation; the serializer is stopped part way and started
// again while the writer goes on. Every value is stored once, in order, in strict JSON files.
TEST_F(JsonComponent, EveryValueOnceAcrossFilesAndARestart) {
    constexpr int COUNT = 120;
    link(R"({"do_format":true,"indent":2,"timezone":"utc","file_change":"count","change_count":7,
             "use_history_on_restart":true})",
         COUNT, 10000);
    startSerializer(json_.get());
    writer_->ready().go();
    ASSERT_TRUE(eventually([&] { return storedValues() >= 30; }));
    ASSERT_TRUE(json_->stop(true, 20));
    json_->ready().go();
    // The values after the last full file wait in the open file: each stop stores it.
    stopWhenAllStored(json_.get(), COUNT, [this] { return storedValues(); });
    EXPECT_TRUE(writer_->stop(true, 20));
    EXPECT_EQ(json_->getStatus(), InstanceStatus::Standby);
    expectEveryValueOnce(COUNT);
}

// Stops at every part of a file, the writer running on at 1 and 10 kHz, under each file change
// rule: every value once, in order. A stop wrote values stamped after it that the restart wrote
// again, and passed over values stamped before it and not stored yet.
class JsonRestarts : public JsonComponent, public ::testing::WithParamInterface<testing::RestartCase> {};

TEST_P(JsonRestarts, EveryValueOnce) {
    const testing::RestartCase& c = GetParam();
    const int64_t count = testing::restartCount(c);
    link(std::string(R"({"timezone":"utc","use_history_on_restart":true,"max_size":0,)") + c.fileChange + "}",
         static_cast<int>(count), c.tickUs);
    startSerializer(json_.get());
    writer_->ready().go();
    ASSERT_NO_FATAL_FAILURE(restartWhileTheWriterRuns(json_.get(), testing::RESTARTS,
                                                      std::chrono::milliseconds(c.spanMs), count));
    EXPECT_TRUE(json_->stop(true, 20));
    EXPECT_TRUE(writer_->stop(true, 20));
    expectEveryValueOnce(static_cast<int>(count));
}

INSTANTIATE_TEST_SUITE_P(FileChanges, JsonRestarts, ::testing::ValuesIn(testing::RESTART_CASES),
                         [](const ::testing::TestParamInfo<testing::RestartCase>& info) { return info.param.name; });

// "max_size" of 1 KB through the loop: a record that would leave no room for the footer goes to
// the next file, so no file reaches the limit and none is discarded.
TEST_F(JsonComponent, SizeLimitStartsANewFileWithinTheLoop) {
    constexpr int COUNT = 200;
    link(R"({"timezone":"utc","file_change":"count","change_count":1000000,"max_size":1,
             "use_history_on_restart":true})",
         COUNT, 2000);
    startSerializer(json_.get());
    writer_->ready().go();
    ASSERT_TRUE(eventually([&] { return storedFiles().size() >= 3; }));
    stopWhenAllStored(json_.get(), COUNT, [this] { return storedValues(); });
    EXPECT_TRUE(writer_->stop(true, 20));
    for (const auto& path : storedFiles()) EXPECT_LT(std::filesystem::file_size(path), 1024u) << path;
    EXPECT_EQ(logText().find("File size is over limit (write footer)"), std::string::npos);
    expectEveryValueOnce(COUNT);
}

// premain logs the parameter and the configuration, names each invalid value and takes its
// default; main logs the layout strings; postmain writes no line.
TEST_F(JsonComponent, PremainAndMainLogTheirLines) {
    auto json = createNative("json", JSON_BASE);
    ASSERT_NE(json, nullptr);
    json->setParameter(R"({"do_format":true,"indent":2,"timezone":"mars","file_change":"weekly",
                           "fix_columns":[{"name":"line","value":"A"}]})",
                       true);
    json->ready().go();
    ASSERT_TRUE(eventually([&] { return logText().find("[BaseSerializer][mainloop] start") != std::string::npos; }));
    EXPECT_TRUE(json->stop(true, 20));
    const std::string log = logText();
    for (const char* line : {"param={\"do_format\":true", "Configuration ==========", "  do_format=1", "  indent=2",
                             "Configuration is invalid (key:timezone val:mars)",
                             "Configuration is invalid (key:file_change val:weekly)", "  timezone=mars",
                             "  file_change=weekly", "  change_window_cnt=1", "  max_size_kb=96", "  fix columns",
                             "    name =line", "    value=A", "========================", "[mainloop]start",
                             "[JsonSerializer]indent_str=[  ]", "[JsonSerializer]sep_str=[: ]",
                             "[BaseSerializer][mainloop] end", "[mainloop]end"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_LT(log.find("  indent=2"), log.find("  timezone=mars"));
    EXPECT_EQ(log.find("[postmain]"), std::string::npos);
}

// An indent or a digit count that would wrap in 8 bits (256 was 0, -1 was 255) refuses the
// start with PARAMETER_PARSE_ERROR naming the key and the value; 255 is taken.
TEST_F(JsonComponent, ValuesOutsideTheirRangeRefuseTheStart) {
    struct Case {
        const char* parameter;
        std::vector<std::string> error;  // key, value; empty: started
    } cases[] = {
        {R"({"indent":256})", {"indent", "256"}},
        {R"({"indent":-1})", {"indent", "-1"}},
        {R"({"float_digits":256})", {"float_digits", "256"}},
        {R"({"do_format":"true"})", {"do_format", "true"}},
        // Two fixed columns of one name wrote the key twice into every object.
        {R"({"fix_columns":[{"name":"a","value":"1"},{"name":"b"},{"name":"a","value":"2"}]})",
         {"fix_columns[2].name", "a"}},
        {R"({"do_format":true,"indent":255,"float_digits":255})", {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const StartOutcome start = tryStart(JSON_BASE, "j" + std::to_string(n++), c.parameter);
        EXPECT_EQ(start.refused, !c.error.empty()) << c.parameter;
        EXPECT_EQ(start.parseError, c.error) << c.parameter;
        if (c.error.empty()) {
            EXPECT_NE(start.log.find("  indent=255"), std::string::npos) << start.log;
            EXPECT_EQ(start.log.find("ERROR"), std::string::npos) << start.log;
        } else {
            EXPECT_NE(start.log.find("Configuration is invalid: " + c.error[0] + ": must be"), std::string::npos)
                << start.log;
        }
    }
}

// A parameter that is not JSON fails premain with PARAMETER_PARSE_ERROR in the stored status.
TEST_F(JsonComponent, UnparsableParameterIsAParseError) {
    auto json = createNative("json", JSON_BASE);
    ASSERT_NE(json, nullptr);
    json->setParameter("{\"do_format\":", true);
    EXPECT_ANY_THROW(json->ready());  // the framework reports the failed premain
    EXPECT_NE(logText().find("Can not parse parameter [{\"do_format\":]"), std::string::npos);
    bool parseError = false;
    for (const QuorError& e : storedErrors(*json))
        if (e.index == 1) parseError = true;
    EXPECT_TRUE(parseError);
    EXPECT_EQ(logText().find("[BaseSerializer][mainloop] start"), std::string::npos);
}

}  // namespace
}  // namespace quor::core::fw
