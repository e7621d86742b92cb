// The system settings routes as a client sees them over 127.0.0.1 (curl): the database keep
// times and the core log settings read, changed and read back byte for byte, the run
// information, every refusal of the routes' table, and no refused request changing anything.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "interface_fixture.h"
#include "route_test_support.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::HttpAnswer;
using testing::isApiError;
using testing::isJsonError;

class SystemRoutes : public testing::InterfaceTest {
protected:
    void SetUp() override {
        InterfaceTest::SetUp();
        interface_->start();
    }
    HttpAnswer call(const std::string& method, const std::string& path,
                    const std::optional<std::string>& body = std::nullopt) {
        return testing::call(interface_->port, method, path, body);
    }
    std::string keepTimes() { return call("GET", "/system/database/parameters").body; }
    std::string logSettings() { return call("GET", "/system/loginfo").body; }
};

// The fixture's keep times and the pretty text of any four.
const std::string START_KEEP_TIMES =
    "{\n  \"memoryKeepTime\": 3600,\n  \"storageKeepTimes\": {\n    \"long\": 100000,\n"
    "    \"middle\": 100000,\n    \"short\": 100000\n  }\n}";

TEST_F(SystemRoutes, KeepTimesRoundTrip) {
    HttpAnswer read = call("GET", "/system/database/parameters");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.header("content-type"), "application/json");
    EXPECT_EQ(read.body, START_KEEP_TIMES);

    // Each value comes back under the key it was sent with; 0 (never delete) is a setting.
    const std::string changed =
        "{\n  \"memoryKeepTime\": 60,\n  \"storageKeepTimes\": {\n    \"long\": 3,\n"
        "    \"middle\": 2,\n    \"short\": 0\n  }\n}";
    HttpAnswer put = call("PUT", "/system/database/parameters",
                          R"({"storageKeepTimes": {"short": 0, "middle": 2, "long": 3}, "memoryKeepTime": 60})");
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.header("content-type"), "application/json");
    EXPECT_EQ(put.body, changed);
    EXPECT_EQ(keepTimes(), changed);
    int32_t storage[3] = {};
    database_->storageKeepMinutes(storage);
    EXPECT_EQ(database_->memoryKeepSeconds(), 60);
    EXPECT_EQ(storage[0], 0);
    EXPECT_EQ(storage[1], 2);
    EXPECT_EQ(storage[2], 3);

    // A whole floating number is taken as the integer it names.
    HttpAnswer whole = call("PUT", "/system/database/parameters",
                            R"({"memoryKeepTime": 3600.0, "storageKeepTimes": {"short": 100000, "middle": 1e5, "long": 100000}})");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, START_KEEP_TIMES);
}

TEST_F(SystemRoutes, KeepTimesRefusedWhole) {
    const struct {
        std::string body;
        int status;
        ErrorId error;
        std::optional<std::vector<std::string>> parameters;  // nullopt: the JSON library's text
    } cases[] = {
        // Not JSON, not an object, a key missing, a value of the wrong kind.
        {"", 400, ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
        {"{", 400, ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
        {"[1, 2, 3, 4]", 400, ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
        {"null", 400, ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
        {R"({"memoryKeepTime": 1})", 400, ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
        {R"({"memoryKeepTime": 1, "storageKeepTimes": {"short": 1, "middle": 2}})", 400,
         ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
        {R"({"storageKeepTimes": {"short": 1, "middle": 2, "long": 3}})", 400, ErrorId::API_JSON_PARSE_ERROR,
         std::nullopt},
        {R"({"memoryKeepTime": "1", "storageKeepTimes": {"short": 1, "middle": 2, "long": 3}})", 400,
         ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
        {R"({"memoryKeepTime": 1, "storageKeepTimes": [1, 2, 3]})", 400, ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
        {R"({"memoryKeepTime": 1, "storageKeepTimes": {"short": null, "middle": 2, "long": 3}})", 400,
         ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
        // Negative keep times, refused by the service with the later values not set either.
        {R"({"memoryKeepTime": -1, "storageKeepTimes": {"short": 1, "middle": 2, "long": 3}})", 400,
         ErrorId::API_JSON_VALUE_ERROR, std::vector<std::string>{"memoryKeepTime", "-1"}},
        {R"({"memoryKeepTime": 1, "storageKeepTimes": {"short": 1, "middle": 2, "long": -3}})", 400,
         ErrorId::API_JSON_VALUE_ERROR, std::vector<std::string>{"long", "-3"}},
        // Numbers no 32-bit field holds, refused by the record's reader, never wrapped.
        {R"({"memoryKeepTime": 2147483648, "storageKeepTimes": {"short": 1, "middle": 2, "long": 3}})", 400,
         ErrorId::API_JSON_VALUE_ERROR, std::vector<std::string>{"memoryKeepTime", "2147483648"}},
        {R"({"memoryKeepTime": 1, "storageKeepTimes": {"short": 1e300, "middle": 2, "long": 3}})", 400,
         ErrorId::API_JSON_VALUE_ERROR, std::vector<std::string>{"short", "1e+300"}},
        {R"({"memoryKeepTime": 1, "storageKeepTimes": {"short": 1, "middle": 18446744073709551615, "long": 3}})",
         400, ErrorId::API_JSON_VALUE_ERROR, std::vector<std::string>{"middle", "18446744073709551615"}},
        {std::string(600, '[') + std::string(600, ']'), 400, ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(isApiError(call("PUT", "/system/database/parameters", c.body), c.status, c.error, c.parameters))
            << c.body;
        EXPECT_EQ(keepTimes(), START_KEEP_TIMES) << c.body;
    }
}

// The fixture's log settings as GET answers them.
std::string fullLogSettings(const std::string& directory, const std::string& level, int keepDays,
                            int files, double rotation) {
    return dumpAnswer(json{{"level", level},
                           {"logdir", directory},
                           {"logfiles", {LOG_FILE_NAME}},
                           {"maxkeepdays", keepDays},
                           {"maxlogfiles", files},
                           {"rotationsize", rotation}});
}

TEST_F(SystemRoutes, LogSettingsRoundTrip) {
    const std::string directory = (tmp_ / "log").string();
    HttpAnswer read = call("GET", "/system/loginfo");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.header("content-type"), "application/json");
    EXPECT_EQ(read.body, fullLogSettings(directory, "INFO", 0, 0, 10.0));

    // Each PATCH applies only what it gives; its answer carries no directory and no files.
    const struct {
        const char* body;
        const char* answer;
    } steps[] = {
        {R"({"level": "DEBUG"})",
         "{\n  \"level\": \"DEBUG\",\n  \"maxkeepdays\": 0,\n  \"maxlogfiles\": 0,\n  \"rotationsize\": 10.0\n}"},
        {R"({"maxkeepdays": 7, "maxlogfiles": 4, "rotationsize": 0.5, "logdir": "/elsewhere", "logfiles": ["x"]})",
         "{\n  \"level\": \"DEBUG\",\n  \"maxkeepdays\": 7,\n  \"maxlogfiles\": 4,\n  \"rotationsize\": 0.5\n}"},
        // The empty label and zeros change nothing; so does a body that is JSON but no object.
        {R"({"level": "", "maxkeepdays": 0, "rotationsize": 0, "maxlogfiles": 0})",
         "{\n  \"level\": \"DEBUG\",\n  \"maxkeepdays\": 7,\n  \"maxlogfiles\": 4,\n  \"rotationsize\": 0.5\n}"},
        {"[1]", "{\n  \"level\": \"DEBUG\",\n  \"maxkeepdays\": 7,\n  \"maxlogfiles\": 4,\n  \"rotationsize\": 0.5\n}"},
        // A label other than the five level names (they match exactly) sets INFO.
        {R"({"level": "debug"})",
         "{\n  \"level\": \"INFO\",\n  \"maxkeepdays\": 7,\n  \"maxlogfiles\": 4,\n  \"rotationsize\": 0.5\n}"},
        {R"({"level": "WARNING", "rotationsize": 2})",
         "{\n  \"level\": \"WARNING\",\n  \"maxkeepdays\": 7,\n  \"maxlogfiles\": 4,\n  \"rotationsize\": 2.0\n}"},
    };
    for (const auto& step : steps) {
        HttpAnswer patched = call("PATCH", "/system/loginfo", step.body);
        EXPECT_EQ(patched.status, 200) << step.body;
        EXPECT_EQ(patched.header("content-type"), "application/json");
        EXPECT_EQ(patched.body, step.answer) << step.body;
    }
    EXPECT_EQ(logSettings(), fullLogSettings(directory, "WARNING", 7, 4, 2.0));
    EXPECT_EQ(getLogLevel(), Level::WARNING);
    EXPECT_EQ(getLogRotationSize(), 2.0f);
}

TEST_F(SystemRoutes, LogSettingsRefusedWhole) {
    const std::string before = logSettings();
    const struct {
        std::string body;
        ErrorId error;
        std::optional<std::vector<std::string>> parameters;  // nullopt: the JSON library's text
    } cases[] = {
        {"", ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
        {"{\"level\": ", ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
        {R"({"level": "DEBUG"} trailing)", ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
        // A value of the wrong kind fails the whole record, the level with it.
        {R"({"level": "DEBUG", "maxkeepdays": "3"})", ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
        {R"({"level": 3})", ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
        {R"({"level": "DEBUG", "logfiles": "a"})", ErrorId::API_JSON_PARSE_ERROR, std::nullopt},
        // Numbers the fields cannot hold, and rotation sizes the writer cannot use.
        {R"({"level": "DEBUG", "maxlogfiles": 4294967296})", ErrorId::API_JSON_VALUE_ERROR,
         std::vector<std::string>{"maxlogfiles", "4294967296"}},
        {R"({"level": "DEBUG", "rotationsize": 1e300})", ErrorId::API_JSON_VALUE_ERROR,
         std::vector<std::string>{"rotationsize", "1e+300"}},
        {R"({"level": "DEBUG", "maxkeepdays": 3, "rotationsize": -1})", ErrorId::API_JSON_VALUE_ERROR,
         std::vector<std::string>{"rotationsize", "-1.0"}},
        {R"({"level": "DEBUG", "rotationsize": 17592186044416})", ErrorId::API_JSON_VALUE_ERROR,
         std::vector<std::string>{"rotationsize", "17592186044416.0"}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(isApiError(call("PATCH", "/system/loginfo", c.body), 400, c.error, c.parameters)) << c.body;
        EXPECT_EQ(logSettings(), before) << c.body;
    }
}

TEST_F(SystemRoutes, RunInformation) {
    create("a");
    create("b");
    create("c", testing::BARE_TYPE_ID);
    ASSERT_EQ(call("PUT", "/flowlinks/f", "{}").status, 201);

    auto size = [](const std::filesystem::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
    };
    HttpAnswer read = call("GET", "/system/runinfo");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.header("content-type"), "application/json");
    json answer = json::parse(read.body);
    const int64_t uptime = answer.value("uptime", int64_t{-1});
    EXPECT_GE(uptime, 0);
    // Two types known, both with instances; nothing started; no instance has written columns.
    json expected = {{"active_column_count", 0},
                     {"active_component_base_count", 2},
                     {"component_base_count", 2},
                     {"component_count", 3},
                     {"database_directory", {{"datasize", size(tmp_ / "db")}, {"path", (tmp_ / "db").string()}}},
                     {"database_filetype", {{"datasize", size(tmp_ / "files")}, {"path", (tmp_ / "files").string()}}},
                     {"flowlink_count", 1},
                     {"running_component_count", 0},
                     {"uptime", uptime}};
    EXPECT_EQ(read.body, dumpAnswer(expected));

    // A directory that cannot be examined is no API error: 500, error 131 with its text.
    std::filesystem::remove_all(tmp_ / "files");
    EXPECT_TRUE(isApiError(call("GET", "/system/runinfo"), 500, ErrorId::API_UNKNOWN_ERROR, std::nullopt));
}

}  // namespace
}  // namespace quor::core::interface
