// The core log writer, its records, and the rotation and pruning of its files.
//
// Lock: LogWriter::mutex_ guards the open file and its size; it is held around rotation,
// opening, writing and flushing, never around the console echo. The writer's own messages
// (logInt) run with the mutex already held and therefore never take it.
//
// Rotation, run before each file write:
//
//   OPEN --size >= rotationSize--> [free name among the next seconds?] --no--> OPEN (retry
//                                        |yes                                 on the next line)
//                                   close, rename --fails--> CLOSED -> reopen old file
//                                        |ok
//                                   deleteOldLogs -> CLOSED -> open a new empty file
#include "logging.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "quor_time.h"

namespace quor::core {

namespace fs = std::filesystem;
using time::QuorTime;

const LogLevelLabels LOG_LEVEL_STRINGS[5] = {
    {"ERROR", "\x1b[1;31mERROR\x1b[0m"},
    {"WARNING", "\x1b[1;35mWARNING\x1b[0m"},
    {"INFO", "\x1b[1;32mINFO\x1b[0m"},
    {"DEBUG", "DEBUG"},
    {"TRACE", "TRACE"},
};

std::unique_ptr<LogWriter> logger;

namespace {

constexpr const char* kRotatedPrefix = "corvantavelkrin";
constexpr size_t kRotatedNameLength = 34;  // prefix, "-", 14 digits, ".log"
constexpr uint64_t kNanosPerDay = 86'400'000'000'000ULL;
constexpr float kDefaultRotationMb = 10.0f;

bool validLevel(Level level) {
    auto v = static_cast<int32_t>(level);
    return v >= 0 && v <= 4;
}

// "%04d-%02d-%02dT%02d:%02d:%02d.%03u" in local time; milliseconds cut, not rounded.
void formatStamp(QuorTime t, char (&out)[40]) {
    int64_t ns = t.nanoseconds();
    time_t secs = static_cast<time_t>(ns / 1'000'000'000);
    int64_t rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        secs -= 1;
    }
    struct tm tmv {};
    localtime_r(&secs, &tmv);
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03u", tmv.tm_year + 1900,
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                  static_cast<unsigned>((rem / 1'000'000) % 1000));
}

// Megabytes to bytes as a float product, cut toward zero; huge values saturate.
uint64_t megabytesToBytes(float megabytes) {
    float bytes = megabytes * 1024.0f * 1024.0f;
    if (!(bytes > 0.0f)) return 0;
    if (bytes >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(bytes);
}

bool usableMegabytes(float megabytes) { return std::isfinite(megabytes) && megabytes > 0.0f; }

}  // namespace

std::string formatText(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n <= 0) return std::string();
    std::string text(static_cast<size_t>(n), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

const char* getLogLevelLabel(Level level) {
    return validLevel(level) ? LOG_LEVEL_STRINGS[static_cast<int32_t>(level)].file : "UNKNOWN";
}

Level toLogLevel(const std::string& label) {
    static const Level levels[] = {Level::ERROR, Level::WARNING, Level::INFO, Level::DEBUG, Level::TRACE};
    for (Level l : levels)
        if (label == LOG_LEVEL_STRINGS[static_cast<int32_t>(l)].file) return l;
    return Level::INFO;
}

// ---- writer ----------------------------------------------------------------------------

LogWriter::LogWriter(const fs::path& dir, int32_t keepDays, Level level, uint64_t rotationSize,
                     int32_t maxLogFiles, bool noConsole)
    : dirPath_(dir),
      keepDays_(keepDays),
      level_(level),
      rotationSize_(rotationSize),
      maxLogFiles_(maxLogFiles),
      noConsole_(noConsole),
      consoleColours_(!noConsole && ::isatty(STDOUT_FILENO) == 1) {
    if (dir.empty()) return;
    fs::create_directories(dir);
    logFilePath_ = (dir / LOG_FILE_NAME).string();
    std::lock_guard lock(mutex_);
    openLogFile();
}

LogWriter::~LogWriter() {
    if (file_) std::fclose(file_);
}

LogWriter* LogWriter::init(const fs::path& dir, int32_t keepDays, Level level, float rotationSizeMb,
                           int32_t maxLogFiles, bool noConsole) {
    if (!usableMegabytes(rotationSizeMb)) rotationSizeMb = kDefaultRotationMb;
    // Built before the old writer goes, so a failure leaves the old one in place.
    auto next = std::make_unique<LogWriter>(dir, keepDays, level, megabytesToBytes(rotationSizeMb),
                                            maxLogFiles, noConsole);
    logger = std::move(next);
    return logger.get();
}

void LogWriter::log(Level level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(level, format, args);
    va_end(args);
}

void LogWriter::vlog(Level level, const char* format, va_list args) {
    if (static_cast<int32_t>(level) > static_cast<int32_t>(getLevel())) return;
    char stamp[40];
    formatStamp(QuorTime::now(), stamp);
    std::string text = formatText(format, args);
    {
        std::lock_guard lock(mutex_);
        checkLogRotation();
        if (!file_) openLogFile();
        if (file_) writeFileLine(stamp, level, text);
    }
    if (!noConsole_) writeConsoleLine(stamp, level, text);
}

void LogWriter::logInt(Level level, const char* format, ...) {
    if (static_cast<int32_t>(level) > static_cast<int32_t>(getLevel())) return;
    char stamp[40];
    formatStamp(QuorTime::now(), stamp);
    va_list args;
    va_start(args, format);
    std::string text = formatText(format, args);
    va_end(args);
    if (file_) writeFileLine(stamp, level, text);
    if (!noConsole_) writeConsoleLine(stamp, level, text);
}

void LogWriter::writeFileLine(const char* stamp, Level level, const std::string& text) {
    int head = std::fprintf(file_, "%s %s ", stamp, getLogLevelLabel(level));
    size_t body = std::fwrite(text.data(), 1, text.size(), file_);
    if (head > 0) fileSize_ += static_cast<uint64_t>(head);
    fileSize_ += body;
    std::fflush(file_);
}

void LogWriter::writeConsoleLine(const char* stamp, Level level, const std::string& text) const {
    const char* label = "UNKNOWN";
    if (validLevel(level)) {
        const LogLevelLabels& labels = LOG_LEVEL_STRINGS[static_cast<int32_t>(level)];
        label = consoleColours_ ? labels.console : labels.file;
    }
    std::fprintf(stdout, "%s %s ", stamp, label);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void LogWriter::openLogFile() {
    if (logFilePath_.empty()) return;
    file_ = std::fopen(logFilePath_.c_str(), "a");
    if (!file_) {
        logInt(Level::ERROR, "open log file failed: %s.\n", logFilePath_.c_str());
        return;
    }
    struct stat st {};
    fileSize_ = fstat(fileno(file_), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    logInt(Level::INFO, "log file opened: %s.\n", logFilePath_.c_str());
}

Log LogWriter::log(Level level) { return Log(this, level); }

Log LogWriter::level(Level level) { return Log(logger.get(), level); }

// ---- rotation and pruning ---------------------------------------------------------------

fs::path LogWriter::makeRotateLogName(int64_t seconds) const {
    time_t secs = static_cast<time_t>(seconds);
    struct tm tmv {};
    localtime_r(&secs, &tmv);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                  tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    char name[96];
    std::snprintf(name, sizeof name, "%s-%s%s", kRotatedPrefix, stamp, ".log");
    return dirPath_ / name;
}

void LogWriter::checkLogRotation() {
    if (!file_ || fileSize_ < getRotationSize()) return;
    logInt(Level::INFO, "log rotation start. \n");
    // A name carries a second, so a second rotation within one second (lines of megabytes, a
    // small rotation size) found its name taken and gave up until the clock moved on, while the
    // file grew past the size by as much as was logged meanwhile. Such a rotation takes the next
    // free second instead: the names still sort in the order the files were rotated.
    int64_t second = std::max(QuorTime::now().seconds(), lastRotationSecond_ + 1);
    fs::path target;
    for (int tries = 0;; ++tries, ++second) {
        if (tries == ROTATION_NAME_TRIES) {
            logInt(Level::ERROR, "log rotation failed: could not access log dir. \n");
            return;
        }
        target = makeRotateLogName(second);
        std::error_code ec;
        bool taken = fs::exists(target, ec);
        if (ec) {
            // The writer is reached from record destructors, which must not fail: report and
            // try again with the next line.
            logInt(Level::ERROR, "%s\n", ec.message().c_str());
            return;
        }
        if (!taken) break;
    }
    std::fclose(file_);
    file_ = nullptr;
    if (std::rename(logFilePath_.c_str(), target.c_str()) != 0) {
        logInt(Level::ERROR, "log rotation failed: rename log file. \n");
        return;
    }
    lastRotationSecond_ = second;
    logInt(Level::INFO, "log rotation done. old log file was renamed to `%s'\n", target.c_str());
    deleteOldLogs();
}

namespace {

bool allDigits(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

}  // namespace

int filterLogFiles(const struct dirent* entry) {
    const char* name = entry->d_name;
    const size_t prefix = std::strlen(kRotatedPrefix);
    if (std::strlen(name) != kRotatedNameLength) return 0;
    if (strncasecmp(name, kRotatedPrefix, prefix) != 0) return 0;
    if (name[prefix] != '-') return 0;
    if (!allDigits(name + prefix + 1, 14)) return 0;
    return strcasecmp(name + prefix + 15, ".log") == 0 ? 1 : 0;
}

int revalphasort(const struct dirent** a, const struct dirent** b) { return alphasort(b, a); }

namespace {

// Nanoseconds of the stamp in a rotated file name, local time without daylight saving;
// 0 when the name does not carry a readable stamp.
uint64_t rotatedFileTime(const char* name) {
    int y, mo, d, h, mi, s;
    if (std::sscanf(name, "corvantavelkrin-%04d%02d%02d%02d%02d%02d", &y, &mo, &d, &h, &mi, &s) != 6)
        return 0;
    struct tm tmv {};
    tmv.tm_year = y - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = d;
    tmv.tm_hour = h;
    tmv.tm_min = mi;
    tmv.tm_sec = s;
    tmv.tm_isdst = 0;
    return static_cast<uint64_t>(static_cast<int64_t>(mktime(&tmv)) * 1'000'000'000LL);
}

}  // namespace

void LogWriter::removeRotatedFile(const std::string& name) {
    fs::path path = dirPath_ / name;
    logInt(Level::INFO, "Remove old log file `%s'\n", path.c_str());
    fs::remove(path);  // a file already gone is no error
}

void LogWriter::deleteOldLogs() {
    const int32_t keepDays = getKeepDays();
    const int32_t maxFiles = getMaxLogFiles();
    // A keep time reaching back before 1970 keeps every file: the cut-off saturates at 0 (no
    // limit) instead of wrapping to a time later than every stamp.
    uint64_t cutoff = 0;
    const int64_t now = QuorTime::now().nanoseconds();
    if (keepDays > 0 && now > 0 && static_cast<uint64_t>(keepDays) <= static_cast<uint64_t>(now) / kNanosPerDay)
        cutoff = static_cast<uint64_t>(now) - static_cast<uint64_t>(keepDays) * kNanosPerDay;

    struct dirent** entries = nullptr;
    int n = scandir(dirPath_.c_str(), &entries, filterLogFiles, revalphasort);
    if (n < 0) return;

    int firstToDelete = n;
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        uint64_t t = rotatedFileTime(entries[i]->d_name);
        if (t != 0 && t < cutoff) {
            firstToDelete = i;
            break;
        }
        ++kept;
        if (maxFiles >= 1 && kept >= maxFiles) {
            firstToDelete = i + 1;
            break;
        }
    }
    try {
        for (int i = firstToDelete; i < n; ++i) removeRotatedFile(entries[i]->d_name);
    } catch (const std::exception& e) {
        // A file that cannot be removed stops this pass; the next rotation prunes again.
        logInt(Level::ERROR, "%s\n", e.what());
    }
    for (int i = 0; i < n; ++i) std::free(entries[i]);
    std::free(entries);
}

std::vector<std::string> getLogFiles() {
    std::vector<std::string> names;
    if (!logger || logger->getLogFileDirPath().empty()) return names;
    for (const auto& entry : fs::directory_iterator(logger->getLogFileDirPath()))
        names.push_back(entry.path().filename().string());
    return names;
}

// ---- records ------------------------------------------------------------------------------

Log::Log(Log&& other) noexcept
    : stream_(std::move(other.stream_)), writer_(other.writer_), level_(other.level_) {
    other.writer_ = nullptr;
}

Log::~Log() {
    if (!writer_) return;
    try {
        std::string text = stream_.str();
        writer_->log(level_, "%s\n", text.c_str());
    } catch (...) {
    }
}

Log& Log::operator<<(const std::string& text) {
    stream_ << text;
    return *this;
}

Log& Log::operator<<(const char* text) {
    if (text == nullptr)
        stream_.setstate(std::ios::failbit);
    else
        stream_ << text;
    return *this;
}

Log& Log::log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(format, args);
    va_end(args);
    return *this;
}

Log& Log::vlog(const char* format, va_list args) {
    stream_ << formatText(format, args);
    return *this;
}

Log& Log::log(const std::exception& e) {
    stream_ << e.what();
    return *this;
}

Log& Log::log(const QuorException& e) {
    char head[64];
    std::snprintf(head, sizeof head, "[0x%08x,%d,%d] ", e.getCode(), e.getSysErrno(), e.getDbErrno());
    stream_ << head << e.what();
    for (const auto& arg : e.getArgs()) stream_ << ':' << arg;
    return *this;
}

// ---- free functions -------------------------------------------------------------------------

Log writeLog(Level level) { return Log(logger.get(), level); }

namespace {
bool wouldWrite(Level level) {
    return logger && static_cast<int32_t>(level) <= static_cast<int32_t>(logger->getLevel());
}
}  // namespace

Log writeLog(Level level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Log record = vwriteLog(level, format, args);
    va_end(args);
    return record;
}

Log vwriteLog(Level level, const char* format, va_list args) {
    Log record(logger.get(), level);
    if (wouldWrite(level)) record.vlog(format, args);
    return record;
}

Log writeLog(Level level, const std::function<std::string()>& text) {
    if (!text) throw std::bad_function_call();
    Log record(logger.get(), level);
    if (wouldWrite(level)) record.log("%s", text().c_str());
    return record;
}

Log writeLog(Level level, const std::function<void(Log&)>& fill) {
    if (!fill) throw std::bad_function_call();
    Log record(logger.get(), level);
    if (wouldWrite(level)) fill(record);
    return record;
}

Log writeLog(Level level, const QuorException& e) {
    Log record(logger.get(), level);
    record.log(e);
    return record;
}

Log writeLog(Level level, const std::exception& e) {
    Log record(logger.get(), level);
    record.log("std::exception: %s", e.what());
    return record;
}

fs::path getLogFileDirPath() { return logger ? logger->getLogFileDirPath() : fs::path(); }
Level getLogLevel() { return logger ? logger->getLevel() : Level::INFO; }  // as logLevelKeeps reads it
void setLogLevel(Level level) {
    if (logger) logger->setLevel(level);
}
int32_t getLogMaxKeepDays() { return logger ? logger->getKeepDays() : 0; }
void setLogMaxKeepDays(int32_t days) {
    if (logger) logger->setKeepDays(days);
}
float getLogRotationSize() {
    if (!logger) return 0.0f;
    return static_cast<float>(logger->getRotationSize()) * (1.0f / 1024.0f) * (1.0f / 1024.0f);
}
void setLogRotationSize(float megabytes) {
    if (logger && usableMegabytes(megabytes)) logger->setRotationSize(megabytesToBytes(megabytes));
}
int32_t getMaxLogFiles() { return logger ? logger->getMaxLogFiles() : 0; }
void setMaxLogFiles(int32_t count) {
    if (logger) logger->setMaxLogFiles(count);
}

}  // namespace quor::core
