// The core log writer: one process-wide writer appends timestamped lines to corvantavelkrin.log,
// echoes them to standard output (with a coloured label when that is a terminal), filters by level, and rotates and
// prunes its files (logging_rotation.cpp).
//
// Callers write printf-style or stream-style; every writeLog call returns a Log record that
// gathers the text, and the line is written when the record is destroyed.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "quor_exception.h"

struct dirent;

#define QUOR_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace quor::core {

// An argument list of a printf-style call. Taking it through this concept rather than as a plain
// va_list parameter keeps a literal 0 argument of the variadic form from converting to a va_list
// (which is a pointer type on x86-64) and silently choosing the wrong overload.
// (GCC warns that va_list's built-in attributes do not survive decay; nothing here needs them.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#pragma GCC diagnostic ignored "-Wignored-attributes"
template <typename V>
concept VaList = std::same_as<std::decay_t<V>, std::decay_t<va_list>>;
#pragma GCC diagnostic pop

// Lower is more severe; a line is written when its level is at or below the writer's level.
enum class Level : int32_t { ERROR = 0, WARNING = 1, INFO = 2, DEBUG = 3, TRACE = 4 };

struct LogLevelLabels {
    const char* file;
    const char* console;
};
extern const LogLevelLabels LOG_LEVEL_STRINGS[5];

const char* getLogLevelLabel(Level level);  // "UNKNOWN" outside 0..4
Level toLogLevel(const std::string& label);  // exact, case-sensitive; anything else is INFO

inline constexpr const char* LOG_FILE_NAME = "corvantavelkrin.log";

class Log;

class LogWriter {
public:
    // rotationSize in bytes. A non-empty directory is created with its parents (a failure
    // throws std::filesystem::filesystem_error) and the log file in it is opened.
    LogWriter(const std::filesystem::path& dir, int32_t keepDays, Level level,
              uint64_t rotationSize, int32_t maxLogFiles, bool noConsole);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Replaces the process-wide writer. rotationSizeMb is megabytes; a value that is not a
    // positive finite number means the default of 10 MB, so that a missing or zero setting
    // never rotates on every line.
    static LogWriter* init(const std::filesystem::path& dir, int32_t keepDays, Level level,
                           float rotationSizeMb, int32_t maxLogFiles, bool noConsole);

    void log(Level level, const char* format, ...) QUOR_PRINTF(3, 4);
    template <VaList V>
    void log(Level level, const char* format, V&& args) { vlog(level, format, args); }
    void vlog(Level level, const char* format, va_list args) QUOR_PRINTF(3, 0);

    Log log(Level level);
    static Log level(Level level);

    Level getLevel() const { return level_.load(std::memory_order_relaxed); }
    void setLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
    int32_t getKeepDays() const { return keepDays_.load(std::memory_order_relaxed); }
    void setKeepDays(int32_t days) { keepDays_.store(days, std::memory_order_relaxed); }
    uint64_t getRotationSize() const { return rotationSize_.load(std::memory_order_relaxed); }
    void setRotationSize(uint64_t bytes) { rotationSize_.store(bytes, std::memory_order_relaxed); }
    int32_t getMaxLogFiles() const { return maxLogFiles_.load(std::memory_order_relaxed); }
    void setMaxLogFiles(int32_t count) { maxLogFiles_.store(count, std::memory_order_relaxed); }
    const std::filesystem::path& getLogFileDirPath() const { return dirPath_; }
    const std::string& getLogFilePath() const { return logFilePath_; }

    // Rotation and pruning; called with mutex_ held.
    void checkLogRotation();
    // The rotated file's path for the local time of the given second.
    std::filesystem::path makeRotateLogName(int64_t seconds) const;
    void deleteOldLogs();

    // How many later seconds a rotation tries when the name of its own second is taken.
    static constexpr int ROTATION_NAME_TRIES = 64;

private:
    // The writer's own messages while mutex_ is held: no lock, no rotation, no reopening.
    void logInt(Level level, const char* format, ...) QUOR_PRINTF(3, 4);
    void openLogFile();
    void writeFileLine(const char* stamp, Level level, const std::string& text);
    void writeConsoleLine(const char* stamp, Level level, const std::string& text) const;
    void removeRotatedFile(const std::string& name);

    std::string logFilePath_;          // dirPath_ / LOG_FILE_NAME, empty without a directory
    std::filesystem::path dirPath_;
    // The settings are changed by the control service's thread and read by logging threads.
    std::atomic<int32_t> keepDays_;
    std::atomic<Level> level_;
    std::atomic<uint64_t> rotationSize_;
    std::atomic<int32_t> maxLogFiles_;
    const bool noConsole_;
    // Colour codes only reach a terminal; in a file or a pipe they are noise to every reader.
    const bool consoleColours_;
    std::FILE* file_ = nullptr;  // guarded by mutex_
    uint64_t fileSize_ = 0;      // guarded by mutex_
    // The second stamped on the last rotated file; the next rotation stamps a later one.
    int64_t lastRotationSecond_ = 0;  // guarded by mutex_
    std::mutex mutex_;
};

// The process-wide writer; empty until LogWriter::init runs.
extern std::unique_ptr<LogWriter> logger;

// Whether the process-wide writer keeps a line of this level: inline, because components test it
// for every trace line of their per-value loops and a dropped line must cost two loads.
inline bool logLevelKeeps(int32_t level) {
    const LogWriter* writer = logger.get();
    return level <= static_cast<int32_t>(writer != nullptr ? writer->getLevel() : Level::INFO);
}

// One line in the making. The line goes to its writer when the record is destroyed.
class Log {
public:
    Log(LogWriter* writer, Level level) : writer_(writer), level_(level) {}
    Log(Log&& other) noexcept;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    ~Log();

    Log& operator<<(const std::string& text);
    // A null pointer appends nothing and ends the record's appends; what came before is kept.
    Log& operator<<(const char* text);
    template <typename T>
    Log& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }

    Log& log(const char* format, ...) QUOR_PRINTF(2, 3);
    template <VaList V>
    Log& log(const char* format, V&& args) { return vlog(format, args); }
    Log& vlog(const char* format, va_list args) QUOR_PRINTF(2, 0);
    Log& log(const std::exception& e);
    Log& log(const QuorException& e);

    std::string text() const { return stream_.str(); }

private:
    std::ostringstream stream_;
    LogWriter* writer_;
    Level level_;
};

// A printf format and its arguments as a string.
std::string formatText(const char* format, va_list args) QUOR_PRINTF(1, 0);

Log writeLog(Level level);
Log writeLog(Level level, const char* format, ...) QUOR_PRINTF(2, 3);
Log vwriteLog(Level level, const char* format, va_list args) QUOR_PRINTF(2, 0);
template <VaList V>
Log writeLog(Level level, const char* format, V&& args) {
    return vwriteLog(level, format, args);
}
// The function runs only when the line passes the level filter; an empty function throws
// std::bad_function_call either way.
Log writeLog(Level level, const std::function<std::string()>& text);
Log writeLog(Level level, const std::function<void(Log&)>& fill);
Log writeLog(Level level, const QuorException& e);
Log writeLog(Level level, const std::exception& e);

// Settings of the process-wide writer, read and changed by the control service.
std::filesystem::path getLogFileDirPath();
Level getLogLevel();
void setLogLevel(Level level);
int32_t getLogMaxKeepDays();
void setLogMaxKeepDays(int32_t days);
float getLogRotationSize();  // megabytes
// Megabytes; a value that is not a positive finite number leaves the setting unchanged.
void setLogRotationSize(float megabytes);
int32_t getMaxLogFiles();
void setMaxLogFiles(int32_t count);
// Accepts the names of rotated files: "corvantavelkrin-" (prefix in any case), fourteen digits,
// ".log" (in any case). The current file never matches.
int filterLogFiles(const struct dirent* entry);
// alphasort with its operands swapped: newest rotated file first.
int revalphasort(const struct dirent** a, const struct dirent** b);
// Names of all entries of the log directory, in directory order.
std::vector<std::string> getLogFiles();

}  // namespace quor::core
