/*
 * Exercises the logger from its level labels to what ends up in the log file or on standard
 * output. Tests on the process-wide writer create it with LogWriter::init and release it with
 * logger.reset(); the others build a LogWriter of their own. File checks read the log back through
 * bodies(), which verifies the head of each line and drops the writer's opening line. Console
 * checks capture standard output, or point it at a pseudo-terminal, and cut off the time stamp
 * before comparing.
 */
#include "logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "test_dir.h"

namespace quor::core {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// "<label> <text>" of every line in the log file that is not the writer's own, after checking
// the time stamp (std::regex only sees the short head: it recurses per character).
std::vector<std::string> bodies(const fs::path& file) {
    // Date, T, time with milliseconds and one blank make 10 + 1 + 12 + 1 = 24 characters, hence
    // the 24 used below.
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} )");
    static const char* labels[] = {"ERROR ", "WARNING ", "INFO ", "DEBUG ", "TRACE "};
    std::vector<std::string> out;
    for (const auto& l : lines(readFile(file))) {
        EXPECT_TRUE(l.size() > 24 && std::regex_match(l.substr(0, 24), stamp)) << l.substr(0, 80);
        // substr(24) would throw std::out_of_range on a shorter line, so such a line becomes an
        // empty text and the loop goes on after the failed check.
        std::string rest = l.size() > 24 ? l.substr(24) : std::string();
        bool labelled = false;
        // rfind with position 0 is a starts-with test, and the blank at the end of each label
        // rejects a longer word that merely begins with one.
        for (const char* label : labels) labelled = labelled || rest.rfind(label, 0) == 0;
        EXPECT_TRUE(labelled) << l.substr(0, 80);
        // A test text that contains this phrase would be dropped as well and go missing from the
        // result.
        if (rest.find("log file opened:") == std::string::npos) out.push_back(rest);
    }
    return out;
}

class GlobalWriterTest : public ::testing::Test {
protected:
    // With true as the last argument the lines stay off the console, so these tests look at the
    // file alone.
    void SetUp() override {
        LogWriter::init(dir_.path(), 0, Level::INFO, 10.0f, 0, true);
    }
    // Runs before dir_ is destroyed, so the writer is let go while its directory object still
    // exists.
    void TearDown() override { logger.reset(); }
    fs::path file() const { return dir_ / LOG_FILE_NAME; }

    TempDir dir_;
};

TEST(LogLevels, LabelsAndParsing) {
    EXPECT_STREQ(getLogLevelLabel(Level::ERROR), "ERROR");
    EXPECT_STREQ(getLogLevelLabel(Level::TRACE), "TRACE");
    // Values on both sides of the enum's range must give a label instead of reading outside the
    // label table.
    EXPECT_STREQ(getLogLevelLabel(static_cast<Level>(7)), "UNKNOWN");
    EXPECT_STREQ(getLogLevelLabel(static_cast<Level>(-1)), "UNKNOWN");
    // Parsing is exact: case, a leading blank and a trailing blank all matter, and whatever does
    // not match falls back to INFO.
    const std::pair<const char*, Level> cases[] = {
        {"ERROR", Level::ERROR}, {"WARNING", Level::WARNING}, {"INFO", Level::INFO},
        {"DEBUG", Level::DEBUG}, {"TRACE", Level::TRACE},     {"warning", Level::INFO},
        {" INFO", Level::INFO},  {"", Level::INFO},           {"TRACE ", Level::INFO},
    };
    for (const auto& [text, level] : cases) EXPECT_EQ(toLogLevel(text), level) << text;
    // The escape byte starts a colour code; the labels meant for files must not hold one.
    for (const auto& row : LOG_LEVEL_STRINGS) EXPECT_EQ(std::string(row.file).find('\x1b'), std::string::npos);
    EXPECT_STREQ(LOG_LEVEL_STRINGS[3].console, "DEBUG");
    EXPECT_STREQ(LOG_LEVEL_STRINGS[4].console, "TRACE");
}

TEST_F(GlobalWriterTest, LevelFilterAndLineFormat) {
    writeLog(Level::DEBUG, "hidden %d", 1);
    writeLog(Level::WARNING, "shown %d", 2);
    // The streamed pieces must form one line that is in the file when the statement ends, because
    // the file is read right after.
    writeLog(Level::INFO) << "stream " << 3 << ' ' << std::string("x");
    writeLog(Level::TRACE) << "hidden too";
    EXPECT_EQ(bodies(file()), (std::vector<std::string>{"WARNING shown 2", "INFO stream 3 x"}));
    std::string text = readFile(file());
    EXPECT_NE(text.find("INFO log file opened: " + file().string() + ".\n"), std::string::npos);
}

TEST_F(GlobalWriterTest, RecordTexts) {
    // The null pointer ends the record's text: the "b" streamed after it does not appear in the
    // expected line.
    writeLog(Level::INFO) << "a" << static_cast<const char*>(nullptr) << "b";
    // The bracket holds the code in eight hex digits and two further numbers, both 0 because this
    // exception was built without any.
    writeLog(Level::ERROR, QuorException(ErrorId::CORE_CONFIGURATION_FILE_FORMAT_ERROR, "x"));
    writeLog(Level::INFO, std::runtime_error("boom"));
    writeLog(Level::INFO, std::function<std::string()>([] { return std::string("from function"); }));
    writeLog(Level::INFO, std::function<void(Log&)>([](Log& r) { r << "filled"; }));
    writeLog(Level::INFO, "%d", 0);  // a literal 0 must not pass for an argument list
    // The percent sign comes from an argument, so it must come out as it is and not be read as a
    // format again.
    writeLog(Level::INFO, "%s", "100%");
    EXPECT_EQ(bodies(file()), (std::vector<std::string>{
                                  "INFO a",
                                  "ERROR [0x01000013,0,0] configuration file format error:x",
                                  "INFO std::exception: boom",
                                  "INFO from function",
                                  "INFO filled",
                                  "INFO 0",
                                  "INFO 100%",
                              }));
}

TEST_F(GlobalWriterTest, FunctionFormsRunOnlyWhenWrittenAndRefuseEmptyFunctions) {
    bool ran = false;
    writeLog(Level::DEBUG, std::function<std::string()>([&] { ran = true; return std::string(); }));
    EXPECT_FALSE(ran);
    // An empty function is refused at a level that is written and, on the next line, at DEBUG,
    // which the INFO filter drops; the check therefore cannot depend on the filter.
    EXPECT_THROW(writeLog(Level::INFO, std::function<std::string()>()), std::bad_function_call);
    EXPECT_THROW(writeLog(Level::DEBUG, std::function<void(Log&)>()), std::bad_function_call);
}

TEST_F(GlobalWriterTest, LongLinesAreNotCut) {
    std::string big(100000, 'z');
    writeLog(Level::INFO, "%s", big.c_str());
    // Two copies and the bar make 200001 characters after the label, twice the length of the line
    // before.
    Log(logger.get(), Level::INFO).log("%s|%s", big.c_str(), big.c_str());
    auto b = bodies(file());
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0], "INFO " + big);
    EXPECT_EQ(b[1], "INFO " + big + "|" + big);
}

TEST_F(GlobalWriterTest, SettingsThroughTheFreeFunctions) {
    // 0.5 * 1048576 = 524288 bytes.
    setLogRotationSize(0.5f);
    EXPECT_EQ(logger->getRotationSize(), 524288u);
    EXPECT_FLOAT_EQ(getLogRotationSize(), 0.5f);
    // Unusable sizes leave the current setting alone, unlike LogWriter::init, which turns them
    // into its default.
    for (float bad : {-1.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        setLogRotationSize(bad);
        EXPECT_EQ(logger->getRotationSize(), 524288u) << bad;
    }
    setLogLevel(Level::DEBUG);
    EXPECT_EQ(getLogLevel(), Level::DEBUG);
    setLogMaxKeepDays(5);
    EXPECT_EQ(getLogMaxKeepDays(), 5);
    setMaxLogFiles(9);
    EXPECT_EQ(getMaxLogFiles(), 9);
    EXPECT_EQ(getLogFileDirPath(), dir_.path());
}

TEST(LogWriterInit, MegabytesBecomeBytesAndZeroMeansTheDefault) {
    TempDir dir;
    const std::pair<float, uint64_t> cases[] = {
        {1.0f, 1048576u}, {2.5f, 2621440u}, {0.0f, 10485760u}, {-3.0f, 10485760u},
        {std::numeric_limits<float>::quiet_NaN(), 10485760u},
    };
    // Each round replaces the global writer. 2.5 gives 2.5 * 1048576 = 2621440 bytes, while zero,
    // negative and NaN sizes give 10485760, which is 10 megabytes.
    for (const auto& [mb, bytes] : cases) {
        LogWriter::init(dir.path(), 0, Level::INFO, mb, 0, true);
        EXPECT_EQ(logger->getRotationSize(), bytes) << mb;
    }
    logger.reset();
}

TEST(LogWriterInit, UncreatableDirectoryKeepsTheOldWriter) {
    TempDir dir;
    // A regular file cannot have a directory below it, so creating plain/sub fails whatever the
    // permissions are.
    dir.write("plain", "x");
    LogWriter* first = LogWriter::init(dir.path(), 0, Level::INFO, 1.0f, 0, true);
    EXPECT_THROW(LogWriter::init(dir / "plain/sub", 0, Level::INFO, 1.0f, 0, true), fs::filesystem_error);
    // The same pointer shows that the failed init threw before it replaced the global writer.
    EXPECT_EQ(logger.get(), first);
    logger.reset();
}

// Writes one line of each level through a console-only writer made while standard output is
// what it is now.
void echoOfEveryLevel() {
    LogWriter w({}, 0, Level::TRACE, 0, 0, false);
    w.log(Level::ERROR, "e\n");
    w.log(Level::WARNING, "w\n");
    w.log(Level::INFO, "i\n");
    w.log(Level::DEBUG, "d\n");
    w.log(Level::TRACE, "t\n");
    // Buffered output must leave before the caller points standard output elsewhere, or it would
    // land in the wrong place.
    std::fflush(stdout);
}

std::vector<std::string> withoutStamps(const std::string& text) {
    std::vector<std::string> out;
    // Cuts 23 characters and leaves the blank after the stamp, which is why the expected texts
    // start with one.
    for (const std::string& line : lines(text)) out.push_back(line.size() > 23 ? line.substr(23) : line);
    return out;
}

TEST(LogWriterConsole, LabelsAreColouredOnlyOnATerminal) {
    ::testing::internal::CaptureStdout();  // a file: no colour codes
    echoOfEveryLevel();
    EXPECT_EQ(withoutStamps(::testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{" ERROR e", " WARNING w", " INFO i", " DEBUG d", " TRACE t"}));

    // Standard output on a pseudo-terminal in raw mode, so that its bytes arrive unchanged.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    termios mode{};
    ASSERT_EQ(tcgetattr(terminal, &mode), 0);
    // Without raw mode the terminal would turn each "\n" into "\r\n" and the comparison would
    // fail.
    cfmakeraw(&mode);
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);
    // Sends anything still buffered to the old output before the descriptor is swapped.
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    dup2(terminal, STDOUT_FILENO);
    echoOfEveryLevel();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(terminal);
    std::string echoed;
    char buffer[4096];
    // The text may arrive in several pieces. The TRACE line is written last, so its end marks the
    // whole output; a failed or empty read ends the loop too.
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
        echoed.append(buffer, static_cast<size_t>(n));
        if (echoed.find(" t\n") != std::string::npos) break;
    }
    close(master);
    EXPECT_EQ(withoutStamps(echoed),
              (std::vector<std::string>{" \x1b[1;31mERROR\x1b[0m e", " \x1b[1;35mWARNING\x1b[0m w",
                                        " \x1b[1;32mINFO\x1b[0m i", " DEBUG d", " TRACE t"}));
}

TEST(LogWriterConsole, NoDirectoryAndNoConsoleWritesNothing) {
    LogWriter w({}, 0, Level::TRACE, 0, 0, true);
    ::testing::internal::CaptureStdout();
    w.log(Level::ERROR, "nowhere\n");
    w.log(Level::INFO) << "nowhere either";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(w.getLogFilePath().empty());
}

TEST(LogWriterFile, UnopenableFileIsReportedAndRetriedOnTheNextLine) {
    TempDir dir;
    fs::create_directory(dir / LOG_FILE_NAME);  // a folder where the file should be
    ::testing::internal::CaptureStdout();
    LogWriter w(dir.path(), 0, Level::INFO, 1 << 20, 0, false);
    w.log(Level::INFO, "lost\n");
    fs::remove(dir / LOG_FILE_NAME);
    w.log(Level::INFO, "kept\n");
    std::fflush(stdout);
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("open log file failed: " + (dir / LOG_FILE_NAME).string() + ".\n"), std::string::npos);
    // Only the second line is in the file: the first is not kept back and written once the file
    // can be opened.
    EXPECT_EQ(bodies(dir / LOG_FILE_NAME), std::vector<std::string>{"INFO kept"});
}

TEST(LogWriterFile, LinesFromManyThreadsNeverMix) {
    TempDir dir;
    LogWriter w(dir.path(), 0, Level::INFO, 1 << 30, 0, true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&w, t] {
            // Each chain of insertions is one record, and its pieces must stay together while the
            // other threads write.
            for (int i = 0; i < 200; ++i) w.log(Level::INFO) << "thread " << t << " line " << i << " end";
        });
    for (auto& th : threads) th.join();
    auto b = bodies(dir / LOG_FILE_NAME);
    // 4 threads * 200 lines = 800. The count finds lost or split lines, the pattern below finds
    // mixed ones.
    ASSERT_EQ(b.size(), 800u);
    static const std::regex body(R"(INFO thread \d line \d+ end)");
    for (const auto& l : b) EXPECT_TRUE(std::regex_match(l, body)) << l;
}

}  // namespace
}  // namespace quor::core
