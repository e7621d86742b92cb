/*
 * Turns the engine's log entries into DataLossInfo records and keeps the reading position between
 * calls. The first read opens the engine's reading record at since_, and later reads continue that
 * same record, so each call converts only the entries the engine has just placed in it. A failed
 * continuation drops the record, which makes the next read open a new one from since_.
 */
#include "data_loss_reporter.h"

#include <sd.h>

#include <cstring>
#include <utility>

#include "logging.h"
#include "quor_exception.h"

namespace quor::core::db {

namespace {

constexpr int64_t NS_PER_SECOND = 1000000000;
// The engine reads at most this many lines per call; the rest wait for the next read.
constexpr int32_t READ_CAPACITY = 10;

// The match is exact and case-sensitive; 0 is none of the DATA_LOSS_ values, so pushDataLossInfo
// can use it to mean unknown.
int32_t classOf(const char* text) {
    if (std::strcmp(text, "ACC") == 0) return DATA_LOSS_ACCESS;
    if (std::strcmp(text, "COR") == 0) return DATA_LOSS_CORRUPTION;
    if (std::strcmp(text, "INT") == 0) return DATA_LOSS_INTERRUPTED;
    return 0;
}

// Whole seconds, rounded down also before 1970.
int64_t floorSeconds(time::QuorTime t) {
    int64_t ns = t.nanoseconds();
    // Integer division truncates toward zero, so negative times are negated and rounded up first:
    // -1,500,000,000 ns becomes -(2,499,999,999 / 1,000,000,000) = -2, where plain division would
    // give -1.
    return ns >= 0 ? ns / NS_PER_SECOND : -((-ns + NS_PER_SECOND - 1) / NS_PER_SECOND);
}

// Lines the engine could not read whole are not delivered; say so, once for each.
void warnSkipped(const sdtsloginfo_t* info) {
    int32_t line = 0;
    const char* why = nullptr;
    int32_t skipped = sdts_get_log_skipped(info, &line, &why);
    if (skipped > 0) {
        writeLog(Level::WARNING,
                 "DataLossReporter: %d unreadable data-loss line(s) skipped, the first at line %d (%s)",
                 skipped, line, why != nullptr ? why : "");
    }
}

}  // namespace

void pushDataLossInfo(std::vector<DataLossInfo>& out, const sdtsloginfo_t& info) {
    for (int32_t i = 0; i < info.count; ++i) {
        const sdtslogent_t& e = info.entries[i];
        DataLossInfo d;
        d.failureClass = classOf(e.fclass);
        if (d.failureClass == 0) {
            writeLog(Level::WARNING, "DataLossReporter: undefined failure class %s", e.fclass);
            continue;
        }
        d.time = time::QuorTime(e.log_time * NS_PER_SECOND);
        d.operation = e.op;
        d.item = e.item;
        d.fileKind = e.kind;
        d.fileTime = time::QuorTime(e.file_time * NS_PER_SECOND);
        // Widened before multiplying, because a period of 3 s in nanoseconds already exceeds 32
        // bits.
        d.filePeriod = std::chrono::nanoseconds(static_cast<int64_t>(e.period) * NS_PER_SECOND);
        d.file = e.path != nullptr && e.path[0] != '\0' ? std::filesystem::path(e.path)
                                                          : std::filesystem::path("(nofile)");
        d.systemErrno = e.sys_errno;
        d.dbErrno = e.code;
        d.codesValid = e.codes_valid;
        out.push_back(std::move(d));
    }
}

// The source is left with a null info_, so the reading record keeps a single owner and is not
// freed twice.
DataLossReporter::DataLossReporter(DataLossReporter&& other) noexcept
    : db_(other.db_), info_(std::exchange(other.info_, nullptr)), since_(other.since_) {}

DataLossReporter& DataLossReporter::operator=(DataLossReporter&& other) noexcept {
    if (this != &other) {
        sdts_free_log_info(info_);
        db_ = other.db_;
        info_ = std::exchange(other.info_, nullptr);
        since_ = other.since_;
    }
    return *this;
}

DataLossReporter::~DataLossReporter() { sdts_free_log_info(info_); }

void DataLossReporter::read(std::vector<DataLossInfo>& out) {
    out.clear();
    // Taken before the engine is called, so that a later restart from since_ also covers lines
    // logged while this read runs.
    const time::QuorTime started = time::QuorTime::now();
    if (info_ == nullptr) {
        info_ = sdts_get_log_info(db_, floorSeconds(since_), READ_CAPACITY);
        if (info_ == nullptr) throw QuorDbException(ErrorId::DB_DATA_LOSS_REPORTER_READ_ERROR, sd_get_err());
        pushDataLossInfo(out, *info_);
    } else {
        int r = sdts_cont_log_info(info_);
        if (r < 0) {
            // Fetched before the record is freed, so that the exception carries the code of the
            // failed call whatever the free does.
            const int32_t code = sd_get_err();
            sdts_free_log_info(info_);
            info_ = nullptr;
            throw QuorDbException(ErrorId::DB_DATA_LOSS_REPORTER_READ_ERROR, code);
        }
        if (r > 0) pushDataLossInfo(out, *info_);
    }
    warnSkipped(info_);
    // Reached only on success; every throw above leaves the earlier start time in place for the
    // retry.
    since_ = started;
}

std::vector<DataLossInfo> DataLossReporter::read() {
    std::vector<DataLossInfo> out;
    read(out);
    return out;
}

}  // namespace quor::core::db
