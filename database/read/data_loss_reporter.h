// The engine's data-loss lines (data files that could not be read or written, damaged data
// files, data files whose writing was interrupted) as records for the core, delivered once each,
// in log order, at most ten per read.
#pragma once

#include <sdts_db.h>
#include <sdts_log.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quor_time.h"

namespace quor::core::db {

// Failure classes of a data-loss line.
constexpr int32_t DATA_LOSS_ACCESS = 1;       // "ACC": a data file could not be read or written
constexpr int32_t DATA_LOSS_CORRUPTION = 2;   // "COR": a data file is damaged
constexpr int32_t DATA_LOSS_INTERRUPTED = 3;  // "INT": a data file was left half-written

struct DataLossInfo {
    time::QuorTime time;                   // when the line was logged (whole seconds)
    int32_t failureClass = 0;              // DATA_LOSS_...
    std::string operation;                 // "RD", "WR" or "CK"
    std::string item;                      // "open", "magic", "wdt", ...
    char fileKind = 0;                     // kind letter of the data file name, 0 without one
    time::QuorTime fileTime;               // time of the data file name
    std::chrono::nanoseconds filePeriod{0};
    std::filesystem::path file;            // "(nofile)" when the line names none
    int32_t systemErrno = 0;
    int32_t dbErrno = 0;
    int32_t codesValid = 0;                // 1 when the line carried its code field
};

// Reads the engine log from a start time on. Used by one thread at a time; owns the engine's
// reading record, so it moves but does not copy.
class DataLossReporter {
public:
    DataLossReporter(sdtsdb_t* db, time::QuorTime since) : db_(db), since_(since) {}
    DataLossReporter(DataLossReporter&& other) noexcept;
    DataLossReporter& operator=(DataLossReporter&& other) noexcept;
    DataLossReporter(const DataLossReporter&) = delete;
    DataLossReporter& operator=(const DataLossReporter&) = delete;
    ~DataLossReporter();

    // Replaces the contents of out with the lines logged since the previous read. Throws
    // QuorDbException 61 when the engine cannot read its log; the read after a failed one
    // starts again from the start of the last successful read.
    void read(std::vector<DataLossInfo>& out);
    std::vector<DataLossInfo> read();

    // Before the first read the start time; then the time the last successful read began.
    time::QuorTime since() const { return since_; }

private:
    sdtsdb_t* db_;
    sdtsloginfo_t* info_ = nullptr;
    time::QuorTime since_;
};

// Appends one record per entry of the engine's reading record, in order; an entry of an
// unknown class is skipped with a WARNING line.
void pushDataLossInfo(std::vector<DataLossInfo>& out, const sdtsloginfo_t& info);

}  // namespace quor::core::db
