/*
 * Checks how a JSON configuration file becomes a Configuration: defaults, path resolution, number
 * ranges and the error id of each refusal. Most tests pass a JSON text to the fixture, which
 * writes it to a real file in a subfolder and loads it, since relative paths in the text are
 * resolved against the folder of that file. Refused texts go through failure(), which turns the
 * exception into an id to compare. The last tests call Configuration::load themselves, because
 * they depend on a missing file or on the process's working directory.
 */
#include "configuration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "quor_exception.h"
#include "test_dir.h"

namespace quor::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class ConfigurationTest : public ::testing::Test {
protected:
    // Writes the text as x/quor_config.json under the temporary folder and loads it.
    Configuration load(const std::string& text) {
        // Each call overwrites the same file, so one test can load many texts in turn.
        dir_.write("x/quor_config.json", text);
        return Configuration::load((dir_ / "x/quor_config.json").string());
    }
    // The error id that loading the text fails with.
    ErrorId failure(const std::string& text) {
        // Only QuorException is caught; another exception type leaves the function and fails the
        // test.
        try {
            load(text);
        } catch (const QuorException& e) {
            return e.getErrorId();
        }
        // ADD_FAILURE rather than FAIL, which returns without a value and so cannot stand in a
        // function that returns one.
        ADD_FAILURE() << "loaded: " << text;
        return ErrorId::CORE_NONE;
    }
    fs::path confDir() const { return dir_ / "x"; }

    TempDir dir_;
};

// The one section that must be present, without outer braces so that tests can put further members
// after it.
const char* kApi = R"("api": {"address": "127.0.0.1", "port": 8080})";

TEST_F(ConfigurationTest, DefaultsWhenOnlyApiIsGiven) {
    Configuration c = load(std::string("{") + kApi + "}");
    EXPECT_EQ(c.apiAddress, "127.0.0.1");
    EXPECT_EQ(c.apiPort, 8080);
    EXPECT_TRUE(c.databasePath.empty());
    EXPECT_TRUE(c.logDir.empty());
    EXPECT_TRUE(c.componentSoDirs.empty());
    // The default is the database path with "_file" appended: an empty path gives "_file" in the
    // configuration folder, "db" gives "db_file".
    EXPECT_EQ(c.fileTypeDatabasePath, confDir() / "_file");
    EXPECT_EQ(c.logLevel, Level::INFO);
    EXPECT_FLOAT_EQ(c.logRotationSize, 10.0f);
    EXPECT_EQ(c.logMaxLogFiles, 0);
    EXPECT_EQ(c.logMaxKeepDays, 0);
    EXPECT_EQ(c.configFilePath, (confDir() / "quor_config.json").string());
}

// The file lies in x, so "../py" lands beside x, and "./info/../info2" is normalised to x/info2.
// Absolute paths stay as written, even the trailing slash of "/opt/so/", which path comparison
// would notice. Unknown members are ignored.
TEST_F(ConfigurationTest, PathsResolveAgainstTheConfigurationFolder) {
    Configuration c = load(std::string("{") + kApi + R"(,
        "database_path": "db",
        "optional_info_file_path": "./info/../info2",
        "app_exec_status_file_path": "/var/run/status.json",
        "component_so_dirs": ["so", "/opt/so/"],
        "component_python_paths": ["../py"],
        "log": {"dir": "logs"},
        "database_failure_detection": {"log_path": "../fail/log"},
        "unknown": {"nested": 1}})");
    EXPECT_EQ(c.databasePath, confDir() / "db");
    EXPECT_EQ(c.fileTypeDatabasePath, confDir() / "db_file");
    EXPECT_EQ(c.optionalInfoFilePath, confDir() / "info2");
    EXPECT_EQ(c.appExecStatusFilePath, fs::path("/var/run/status.json"));
    ASSERT_EQ(c.componentSoDirs.size(), 2u);
    EXPECT_EQ(c.componentSoDirs[0], confDir() / "so");
    EXPECT_EQ(c.componentSoDirs[1], fs::path("/opt/so/"));
    ASSERT_EQ(c.componentPythonPaths.size(), 1u);
    EXPECT_EQ(c.componentPythonPaths[0], dir_.path() / "py");
    EXPECT_EQ(c.logDir, confDir() / "logs");
    EXPECT_EQ(c.failureDetectionLogPath, dir_.path() / "fail/log");
}

TEST_F(ConfigurationTest, ExplicitAndEmptyPaths) {
    Configuration c = load(std::string("{") + kApi + R"(,
        "database_path": "", "file_type_database_path": "/data/files",
        "database_failure_detection": {"log_path": "/var/log/db"}})");
    // An empty path stays empty instead of resolving to the configuration folder itself.
    EXPECT_TRUE(c.databasePath.empty());
    EXPECT_EQ(c.fileTypeDatabasePath, fs::path("/data/files"));
    EXPECT_EQ(c.failureDetectionLogPath, fs::path("/var/log/db"));
}

TEST_F(ConfigurationTest, LogSettings) {
    struct Case {
        const char* log;
        Level level;
        float rotation;
        int32_t maxFiles;
        int32_t keepDays;
    };
    // Level names are case-sensitive: "debug" is not recognised and leaves INFO. Booleans count as
    // numbers, so true gives 1.0 and false 0; fractions are cut, 4.9 to 4. A "log" that is no
    // object leaves every default.
    const Case cases[] = {
        {R"({"level": "debug"})", Level::INFO, 10.0f, 0, 0},
        {R"({"level": "TRACE", "rotation_size": 2.5, "max_log_files": 3, "max_log_keep_days": 7})",
         Level::TRACE, 2.5f, 3, 7},
        {R"({"level": "WARNING", "rotation_size": true, "max_log_files": 4.9, "max_log_keep_days": false})",
         Level::WARNING, 1.0f, 4, 0},
        {R"("not an object")", Level::INFO, 10.0f, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.log);
        Configuration c = load(std::string("{") + kApi + R"(, "log": )" + k.log + "}");
        EXPECT_EQ(c.logLevel, k.level);
        EXPECT_FLOAT_EQ(c.logRotationSize, k.rotation);
        EXPECT_EQ(c.logMaxLogFiles, k.maxFiles);
        EXPECT_EQ(c.logMaxKeepDays, k.keepDays);
    }
}

// Seconds between two lines of a repeated failure: 60 unless set; a positive number up to a day.
TEST_F(ConfigurationTest, RepeatedLineInterval) {
    EXPECT_DOUBLE_EQ(load(std::string("{") + kApi + "}").logRepeatedLineInterval, 60.0);
    const auto withInterval = [](const char* value) {
        return std::string("{") + kApi + R"(, "log": {"repeated_line_interval": )" + value + "}}";
    };
    EXPECT_DOUBLE_EQ(load(withInterval("0.5")).logRepeatedLineInterval, 0.5);
    EXPECT_DOUBLE_EQ(load(withInterval("86400")).logRepeatedLineInterval, 86400.0);
    // The upper bound is inclusive, so 86401 is the first whole number refused. Unlike
    // rotation_size, this setting does not take a boolean as a number.
    for (const char* refused : {"0", "-1", "86401", "\"60\"", "true", "null"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(failure(withInterval(refused)), ErrorId::CORE_CONFIGURATION_FILE_FORMAT_ERROR);
    }
}

TEST_F(ConfigurationTest, FormatErrors) {
    // Broken JSON, a root that is no object, missing required members and wrong types all end in
    // the same error id. A string is refused for "api", though "log" tolerates one.
    const char* cases[] = {
        "",
        "{",
        "[]",
        R"({"api": {"address": "a", "port": 1}} trailing)",
        R"({"database_path": "db"})",
        R"({"api": {"address": "a"}})",
        R"({"api": {"port": 1}})",
        R"({"api": "127.0.0.1:80"})",
        R"({"api": {"address": "a", "port": "80"}})",
        R"({"api": {"address": "a", "port": 1}, "log": {"rotation_size": "10"}})",
        R"({"api": {"address": "a", "port": 1}, "database_path": null})",
        R"({"api": {"address": "a", "port": 1}, "component_so_dirs": "so"})",
        R"({"api": {"address": "a", "port": 1}, "component_so_dirs": [1]})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failure(text), ErrorId::CORE_CONFIGURATION_FILE_FORMAT_ERROR);
    }
}

// Numbers that a 32-bit field cannot hold are refused, never wrapped or converted out of range.
TEST_F(ConfigurationTest, NumbersBeyondTheirFieldAreFormatErrors) {
    // Several values sit just outside the range: 2147483648 and -2147483649 are one past either
    // end of 32 bits. 18446744073709551615 would turn into -1 if wrapped, and 1e39 exceeds the
    // largest float, about 3.4e38.
    const char* cases[] = {
        R"({"api": {"address": "a", "port": 1}, "log": {"max_log_files": 1e10}})",
        R"({"api": {"address": "a", "port": 1}, "log": {"max_log_keep_days": 1e10}})",
        R"({"api": {"address": "a", "port": 1}, "log": {"max_log_keep_days": -2147483649}})",
        R"({"api": {"address": "a", "port": 1}, "log": {"max_log_files": 18446744073709551615}})",
        R"({"api": {"address": "a", "port": 1}, "log": {"rotation_size": 1e39}})",
        R"({"api": {"address": "a", "port": 3e9}})",
        R"({"api": {"address": "a", "port": 3000000000}})",
        R"({"api": {"address": "a", "port": 2147483648}})",
        R"({"api": {"address": "a", "port": -1e300}})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failure(text), ErrorId::CORE_CONFIGURATION_FILE_FORMAT_ERROR);
    }
}

TEST_F(ConfigurationTest, NumbersAtTheEdgesOfTheirFieldLoad) {
    // The range applies to the number after its fraction is cut: 2147483647.9 lies above the
    // largest 32-bit value but becomes 2147483647, and -2147483648.5 becomes the smallest.
    Configuration c = load(R"({"api": {"address": "a", "port": 2147483647}, "log": {"max_log_files": -2147483648,
                               "max_log_keep_days": 2147483647.9, "rotation_size": 3.4e38}})");
    EXPECT_EQ(c.apiPort, 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
    // would give a wider type.
    EXPECT_EQ(c.logMaxLogFiles, -2147483647 - 1);
    EXPECT_EQ(c.logMaxKeepDays, 2147483647);
    EXPECT_FLOAT_EQ(c.logRotationSize, 3.4e38f);
    EXPECT_EQ(load(R"({"api": {"address": "a", "port": -2147483648.5}})").apiPort, -2147483647 - 1);
}

// A file that cannot be opened is reported like malformed text, not as the I/O error, which the
// lost working directory gives.
TEST_F(ConfigurationTest, MissingFileIsAFormatErrorWithTheParserText) {
    try {
        Configuration::load((dir_ / "none.json").string());
        FAIL();
    } catch (const QuorException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::CORE_CONFIGURATION_FILE_FORMAT_ERROR);
        ASSERT_EQ(e.getArgs().size(), 1u);
        EXPECT_NE(e.getArgs()[0].find("parse error"), std::string::npos);
    }
}

// Restores the working directory a test moves away from.
class WorkingDirectory {
public:
    WorkingDirectory() : saved_(fs::current_path()) {}
    ~WorkingDirectory() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

TEST_F(ConfigurationTest, RelativeFilePathUsesTheWorkingDirectory) {
    dir_.write("conf/quor_config.json", std::string("{") + kApi + R"(, "database_path": "db"})");
    // Saves the directory before the test moves, and puts it back even when an assertion ends the
    // test early.
    WorkingDirectory restore;
    fs::current_path(dir_.path());
    Configuration c = Configuration::load("conf/quor_config.json");
    EXPECT_EQ(c.configFilePath, (dir_ / "conf/quor_config.json").string());
    EXPECT_EQ(c.databasePath, dir_ / "conf/db");
}

TEST_F(ConfigurationTest, LostWorkingDirectoryIsAnIoError) {
    TempDir gone;
    // Declared after gone, so it is destroyed first and the process is back in an existing
    // directory when gone is cleaned up.
    WorkingDirectory restore;
    fs::current_path(gone.path());
    // Linux allows removing an empty directory that is still the current one; afterwards the
    // relative path below has no base to be made absolute from.
    fs::remove(gone.path());
    try {
        Configuration::load("quor_config.json");
        FAIL();
    } catch (const QuorException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::CORE_CONFIGURATION_LOADING_IO_ERROR);
        ASSERT_EQ(e.getArgs().size(), 1u);
        EXPECT_EQ(e.getArgs()[0], "cannot get absolute path of configuration file");
    }
}

}  // namespace
}  // namespace quor::core
