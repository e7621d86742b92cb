// Database keep times, core log settings and run information through the control service:
// reads, changes checked as tables of cases (a refused change sets nothing), rotated log files
// kept or pruned under the keep days set here, and the counts of the run summary.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "component_instance.h"
#include "component_out_port.h"
#include "control_fixture.h"
#include "logging.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::ControlTest;
using testing::Refusal;
using testing::refusalOf;

// The largest value a keep time can hold. The tables use it as the accepted upper edge; the JSON
// table also tries 2147483648, one more, which no longer fits an int32_t and is refused with 143.
constexpr int32_t MAX32 = std::numeric_limits<int32_t>::max();

// --- keep times ---

TEST(SystemRecords, DataBaseParamFromJson) {
    // The expected text lists "long", "middle", "short" although the bodies give them the other
    // way round, because nlohmann::json keeps object keys sorted. Reordering the keys in the
    // expected strings would break the comparison.
    struct Case {
        const char* body;
        const char* read;   // written back, or empty when refused
        const char* error;  // "out_of_range", "type_error" or "143"
    } cases[] = {
        {R"({"memoryKeepTime": 3600, "storageKeepTimes": {"short": 10, "middle": 20, "long": 30}})",
         R"({"memoryKeepTime":3600,"storageKeepTimes":{"long":30,"middle":20,"short":10}})", ""},
        {R"({"memoryKeepTime": 1, "storageKeepTimes": {"short": -1, "middle": 0, "long": 2147483647}})",
         R"({"memoryKeepTime":1,"storageKeepTimes":{"long":2147483647,"middle":0,"short":-1}})", ""},
        {R"({"memoryKeepTime": 3600})", "", "out_of_range"},
        {R"({"memoryKeepTime": 3600, "storageKeepTimes": {"short": 1, "middle": 2}})", "", "out_of_range"},
        {R"({"storageKeepTimes": {"short": 1, "middle": 2, "long": 3}})", "", "out_of_range"},
        {R"({"memoryKeepTime": "1", "storageKeepTimes": {"short": 1, "middle": 2, "long": 3}})", "", "type_error"},
        {R"({"memoryKeepTime": 1, "storageKeepTimes": [1, 2, 3]})", "", "type_error"},
        {R"({"memoryKeepTime": 2147483648, "storageKeepTimes": {"short": 1, "middle": 2, "long": 3}})", "", "143"},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            // A full round trip: text to JSON, to DataBaseParam, back to JSON and to text. One
            // string comparison thus covers both directions of the conversion and all four values.
            got = json(json::parse(c.body).get<DataBaseParam>()).dump();
        } catch (const json::out_of_range&) {
            // A missing key arrives as the JSON library's own exception, not as a service error;
            // keep times have no defaults to fall back on.
            got = "out_of_range";
        } catch (const json::type_error&) {
            got = "type_error";
        } catch (const CoreInterfaceException& e) {
            // The one refusal here that carries an HTTP status: a number of the right kind but
            // outside the int32_t range.
            EXPECT_EQ(e.getHttpStatus(), 400);
            got = std::to_string(static_cast<int>(e.getErrorId()));
        }
        EXPECT_EQ(got, *c.read ? c.read : c.error) << c.body;
    }
}

class SystemInfo : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        // These values are the baseline that LogSettingsRead expects: 7 keep days, INFO, a
        // rotation size of 10.0 and 5 files. Changing one here means changing the expected strings
        // there too.
        LogWriter::init(tmp_ / "log", 7, Level::INFO, 10.0f, 5, true);
    }
    void TearDown() override {
        // The log writer is set up through a static call and outlasts the fixture, so it is
        // pointed away from the test's directory before the base class tears down.
        LogWriter::init("", 0, Level::INFO, 10.0f, 0, true);
        ControlTest::TearDown();
    }
    std::string keepTimes() { return json(control_->getDataBaseParam().payload).dump(); }
    // Clears the directory and the file list, which differ from run to run. Empty ones are left
    // out of the JSON, so the result holds just the four settings and can be compared with a fixed
    // string.
    std::string logSettings() {
        LogInfo info = control_->getLogInfo().payload;
        info.logdir.clear();
        info.logfiles.clear();
        return json(info).dump();
    }
};

TEST_F(SystemInfo, KeepTimesChangedOrRefusedWhole) {
    EXPECT_EQ(keepTimes(), R"({"memoryKeepTime":3600,"storageKeepTimes":{"long":100000,"middle":100000,"short":100000}})");
    // Each refused row has exactly one negative value among valid ones, so args names that field
    // and its value. The negative value moves through all four positions, which shows that the
    // check does not stop at the first field.
    struct Case {
        DataBaseParam param;
        const char* answer;  // empty: refused, nothing changed
        std::vector<std::string> args;
    } cases[] = {
        {{3600, 10, 20, 30}, R"({"memoryKeepTime":3600,"storageKeepTimes":{"long":30,"middle":20,"short":10}})", {}},
        // 0 keeps forever; it is a valid setting.
        {{0, 0, 0, 0}, R"({"memoryKeepTime":0,"storageKeepTimes":{"long":0,"middle":0,"short":0}})", {}},
        {{MAX32, MAX32, MAX32, MAX32},
         R"({"memoryKeepTime":2147483647,"storageKeepTimes":{"long":2147483647,"middle":2147483647,"short":2147483647}})",
         {}},
        {{-1, 10, 20, 30}, "", {"memoryKeepTime", "-1"}},
        {{60, -5, 20, 30}, "", {"short", "-5"}},
        {{60, 10, std::numeric_limits<int32_t>::min(), 30}, "", {"middle", "-2147483648"}},
        {{60, 10, 20, -30}, "", {"long", "-30"}},
    };
    for (const Case& c : cases) {
        // Starts every case from values that no row uses. An update that did nothing would
        // otherwise pass whenever its values were already set.
        database_->setKeepTimes(1, 2, 3, 4);
        const std::string before = keepTimes();
        if (*c.answer) {
            auto answer = control_->updateDataBaseParam(c.param);
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(json(answer.payload).dump(), c.answer);
            EXPECT_EQ(keepTimes(), c.answer);
            continue;
        }
        Refusal r = refusalOf([&] { control_->updateDataBaseParam(c.param); });
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.error, ErrorId::API_JSON_VALUE_ERROR);
        EXPECT_EQ(r.args, c.args);
        // For {60, 10, 20, -30} the first three values are valid and only the last is refused; the
        // settings must still read 1, 2, 3, 4, so nothing may be stored before all four are
        // checked.
        EXPECT_EQ(keepTimes(), before) << c.args[0];
    }
}

// --- log settings ---

TEST(SystemRecords, LogInfoFromJson) {
    // Unlike the keep times, every field may be missing and then reads as empty or 0.
    // LogSettingsChangedOrRefusedWhole relies on this: a 0 there leaves the number as it was.
    struct Case {
        const char* body;
        const char* read;
    } cases[] = {
        {R"({})", R"({"level":"","maxkeepdays":0,"maxlogfiles":0,"rotationsize":0.0})"},
        {R"({"level": "DEBUG", "maxkeepdays": 3, "rotationsize": 0.5, "maxlogfiles": 9, "logdir": "/x",
             "logfiles": ["a"]})",
         R"({"level":"DEBUG","logdir":"/x","logfiles":["a"],"maxkeepdays":3,"maxlogfiles":9,"rotationsize":0.5})"},
        {R"({"rotationsize": "1"})", "type must be number, but is string"},
        {R"({"maxkeepdays": null})", "type must be number, but is null"},
        {R"({"level": 3})", "type_error"},
        {R"({"logfiles": "a"})", "type_error"},
        {R"({"maxlogfiles": 4294967296})", "143 maxlogfiles"},
        {R"({"rotationsize": 1e300})", "143 rotationsize"},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            got = json(json::parse(c.body).get<LogInfo>()).dump();
        } catch (const json::type_error& e) {
            std::string what = e.what();
            // The library puts its own exception tag before the message, so the text is cut from
            // "type must" onwards. Other type errors are reduced to a plain label.
            got = what.find("type must be number") != std::string::npos ? what.substr(what.find("type must")) : "type_error";
        } catch (const CoreInterfaceException& e) {
            // The first argument names the field, giving "143 maxlogfiles" for 4294967296, which
            // is 2^32, and "143 rotationsize" for 1e300, which is beyond the range of a float.
            got = std::to_string(static_cast<int>(e.getErrorId())) + " " + e.getArgs().at(0);
        }
        EXPECT_EQ(got, c.read) << c.body;
    }
}

TEST_F(SystemInfo, LogSettingsRead) {
    LogInfo info = control_->getLogInfo().payload;
    EXPECT_EQ(info.logdir, (tmp_ / "log").string());
    EXPECT_EQ(info.logfiles, std::vector<std::string>{"corvantavelkrin.log"});
    EXPECT_EQ(json(info)["level"], "INFO");
    EXPECT_EQ(logSettings(), R"({"level":"INFO","maxkeepdays":7,"maxlogfiles":5,"rotationsize":10.0})");
}

TEST_F(SystemInfo, LogSettingsChangedOrRefusedWhole) {
    // JSON has no form for these two and the library writes both as null, hence the expected value
    // "null" in their rows.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The rotation size is in MiB and must come to at least one byte and less than 2^64 bytes.
    // 1/1048576 is exactly one byte and passes; 1e-7 is about 0.1 byte and is refused;
    // 17592186044416 is 2^44, times 2^20 gives 2^64. The refused rows also carry DEBUG, 1 and 1,
    // so a partly applied change would show.
    struct Case {
        const char* name;
        LogInfo info;
        const char* answer;  // empty: refused with the value below, nothing changed
        const char* value;
    } cases[] = {
        {"level only", {"", {}, "DEBUG", 0, 0, 0},
         R"({"level":"DEBUG","maxkeepdays":7,"maxlogfiles":5,"rotationsize":10.0})", ""},
        {"unknown label", {"", {}, "debug", 0, 0, 0},
         R"({"level":"INFO","maxkeepdays":7,"maxlogfiles":5,"rotationsize":10.0})", ""},
        {"all", {"/ignored", {"x"}, "ERROR", 2, 0.5f, 3},
         R"({"level":"ERROR","maxkeepdays":2,"maxlogfiles":3,"rotationsize":0.5})", ""},
        {"negative counts pass", {"", {}, "", -1, 0, -2},
         R"({"level":"INFO","maxkeepdays":-1,"maxlogfiles":-2,"rotationsize":10.0})", ""},
        {"one byte", {"", {}, "", 0, 1.0f / (1024 * 1024), 0},
         R"({"level":"INFO","maxkeepdays":7,"maxlogfiles":5,"rotationsize":9.5367431640625e-07})", ""},
        {"negative size", {"", {}, "DEBUG", 1, -1.0f, 1}, "", "-1.0"},
        {"under a byte", {"", {}, "DEBUG", 1, 1e-7f, 1}, "", "1.0000000116860974e-07"},
        {"2^64 bytes", {"", {}, "DEBUG", 1, 17592186044416.0f, 1}, "", "17592186044416.0"},
        {"not a number", {"", {}, "DEBUG", 1, nan, 1}, "", "null"},
        {"infinite", {"", {}, "DEBUG", 1, inf, 1}, "", "null"},
    };
    for (const Case& c : cases) {
        // The settings persist from case to case, so all four are put back first; the refused rows
        // expect exactly these values afterwards.
        setLogLevel(Level::INFO);
        setLogMaxKeepDays(7);
        setLogRotationSize(10.0f);
        setMaxLogFiles(5);
        if (*c.answer) {
            auto answer = control_->updateLogInfo(c.info);
            EXPECT_EQ(answer.status, 200);
            // Neither the directory nor the files are answered.
            EXPECT_EQ(json(answer.payload).dump(), c.answer) << c.name;
            EXPECT_EQ(logSettings(), c.answer) << c.name;
            continue;
        }
        Refusal r = refusalOf([&] { control_->updateLogInfo(c.info); });
        EXPECT_EQ(r.status, 400) << c.name;
        EXPECT_EQ(r.error, ErrorId::API_JSON_VALUE_ERROR) << c.name;
        EXPECT_EQ(r.args, (std::vector<std::string>{"rotationsize", c.value})) << c.name;
        EXPECT_EQ(logSettings(), R"({"level":"INFO","maxkeepdays":7,"maxlogfiles":5,"rotationsize":10.0})") << c.name;
    }
}

// A rotation prunes rotated files older than the keep days; a keep time reaching back before
// 1970 keeps them all.
TEST_F(SystemInfo, RotatedFilesUnderTheKeepDaysSet) {
    // The old file is written during the test, so pruning it after one day means its age comes
    // from the date in its name. MAX32 days are millions of years, more than 64-bit nanoseconds
    // can hold; 36500 days are about a hundred years.
    struct Case {
        int32_t keepDays;
        bool oldFileKept;
    } cases[] = {{1, false}, {MAX32, true}, {36500, true}};
    for (const Case& c : cases) {
        // A directory for each case keeps one case's rotated files out of the next one's count.
        const std::filesystem::path dir = tmp_ / ("log" + std::to_string(c.keepDays));
        LogWriter::init(dir, 7, Level::INFO, 10.0f, 5, true);
        const std::filesystem::path old = dir / "corvantavelkrin-20000101000000.log";
        std::ofstream(old) << "old\n";
        LogInfo change;
        change.maxkeepdays = c.keepDays;
        // Far above the number of files made here, so that the keep days alone decide whether the
        // old file goes.
        change.maxlogfiles = 100;
        change.rotationsize = 1024.0f / (1024 * 1024);  // one KiB
        control_->updateLogInfo(change);
        // The message texts alone come to 2230 bytes, over twice the 1024 byte limit, so at least
        // one rotation must happen.
        for (int i = 0; i < 64; ++i) writeLog(Level::INFO, "line %d of a log that has to rotate", i);
        int rotated = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path() != old && entry.path().filename() != LOG_FILE_NAME) ++rotated;
        EXPECT_GE(rotated, 1) << c.keepDays;
        EXPECT_EQ(std::filesystem::exists(old), c.oldFileKept) << c.keepDays;
    }
}

// --- run information ---

TEST_F(SystemInfo, RunInformationCounts) {
    auto a = create("a");
    auto b = create("b");
    a->getOutPort(1).createColumn("x", static_cast<uint8_t>(db::DataType::Double), 0, {});
    a->getOutPort(1).createColumn("y", static_cast<uint8_t>(db::DataType::Int32), 0, {});
    a->getOutPort(2).createColumn("z", static_cast<uint8_t>(db::DataType::Double), 0, {});  // not counted
    b->getOutPort(1).createColumn("x", static_cast<uint8_t>(db::DataType::Double), 0, {});
    create("bare", testing::BARE_TYPE_ID);  // one out-port: nothing counted
    framework_->createFlowlink(fw::FrameworkId("fl"));
    // Puts the start five seconds back. The uptime may read 5 or 6, which leaves room for a second
    // boundary passed during the test.
    framework_->startTime = time::QuorTime::now() - 5'000'000'000;
    ASSERT_EQ(control_->startComponentId("a"), 204);

    auto answer = control_->getRunInfo();
    EXPECT_EQ(answer.status, 200);
    json info = answer.payload;
    EXPECT_EQ(info["component_count"], 3);
    EXPECT_EQ(info["running_component_count"], 1);
    EXPECT_EQ(info["active_component_base_count"], 2);
    EXPECT_EQ(info["component_base_count"], 2);
    EXPECT_EQ(info["flowlink_count"], 1);
    // Columns x and y of "a" and x of "b": the same name on two components counts twice.
    EXPECT_EQ(info["active_column_count"], 3);
    EXPECT_GE(info["uptime"].get<int>(), 5);
    EXPECT_LE(info["uptime"].get<int>(), 6);
    // The size of the directory entry itself.
    for (const auto& [key, path] : {std::pair{"database_directory", tmp_ / "db"}, {"database_filetype", tmp_ / "files"}}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(info[key], (json{{"datasize", static_cast<int32_t>(st.st_size)}, {"path", path.string()}})) << key;
    }
    // Six counts, the uptime and the two directories. A key added to the summary fails here until
    // it gets its own check.
    EXPECT_EQ(info.size(), 9u);
}

TEST_F(SystemInfo, RunInformationWithoutADataDirectory) {
    std::filesystem::remove_all(tmp_ / "files");
    EXPECT_THROW(control_->getRunInfo(), std::filesystem::filesystem_error);
    // The lock was let go.
    EXPECT_EQ(control_->getDataBaseParam().status, 200);
    // A change is tried as well as a read, since a lock still held for reading could let the read
    // through.
    EXPECT_EQ(control_->updateDataBaseParam({1, 1, 1, 1}).status, 200);
}

}  // namespace
}  // namespace quor::core::interface
