// A handle of one column catalogue entry; valid as long as its database object. Inserts pass
// the caller's bytes to the engine unchanged; a failed insert leaves the column unchanged.
#pragma once

#include <sdts_win.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "column_info.h"
#include "insert_hold.h"
#include "quor_time.h"

namespace quor::core::db {

class FileTypeData;

// One value read: its time and its bytes inside the owning list's buffer.
struct ColumnValue {
    time::QuorTime time;
    const void* data = nullptr;
    uint64_t size = 0;
};

// The values of a read, oldest first. The data addresses point into buffer and stay valid while
// the list lives and is not changed.
struct ColumnValueList {
    std::vector<ColumnValue> values;
    // The time of the last value when a time-range read stopped at its byte limit, else 0.
    time::QuorTime lastTime;
    std::vector<uint8_t> buffer;
};

class Column {
public:
    explicit Column(ColumnInfo* info) : info_(info) {}

    const std::string& name() const { return info_->name; }
    int32_t columnId() const { return info_->columnId; }
    ColumnInfo& info() const { return *info_; }

    // The byte size of every value of the column: the element size of its type times its array
    // size (times 1 for a scalar); 0 for string, binary and the types above code 15.
    uint32_t fixedValueSize() const;

    // The inserts return the bytes stored: 0 when the column's condition dropped the value. A
    // time of 0 lets the engine use its own clock. Engine refusals throw QuorDbException 40
    // (column name, type name). A stored column whose synchronisation slots all wait to be
    // written holds the value and returns its bytes as stored; while it holds values, new ones
    // queue behind them (insert_hold.h, which says what is promised and the bound).
    //
    // One value of the column's fixed size; for a string column a NUL-terminated text, stored
    // with its terminator. Other types throw QuorException 41 (column name, type name).
    uint64_t insertSingleValue(const void* value, time::QuorTime time) const;
    // One value of size bytes. String columns throw QuorException 42; a size other than the
    // column's fixed size (or, for binary values of a fixed DATA_SIZE, that size) throws
    // QuorException 43 (column name, type name, size, required size).
    uint64_t insertSingleValue(const void* value, uint64_t size, time::QuorTime time) const;
    // A file reference, into a file-type column only (else QuorException 43 with the column name
    // and type name).
    uint64_t insertSingleValue(const FileTypeData& file, time::QuorTime time) const;
    // count values of the fixed size back to back, timed by a Middle column's sampling rate from
    // start. Columns without a fixed size throw 41, Low columns 44, and a count beyond the
    // engine's 32-bit count 43 (column name, type name, count, largest count).
    uint64_t insertMultipleValues(const void* values, uint64_t count, time::QuorTime start) const;
    // Stores nothing and returns 0; kept for callers of the interface.
    uint64_t insertMultipleValues(const void* values, int64_t intervalNs, uint64_t count,
                                  time::QuorTime start) const;

    // The newest value, or an empty list. QuorDbException 47 (column id) on an engine failure.
    ColumnValueList getLastValue() const;
    // Values of [start, end) from memory, and from storage too when withStored is set, up to
    // limit bytes. QuorDbException 64 (column name, type name) on an engine failure.
    ColumnValueList getValuesInTimeRange(time::QuorTime start, time::QuorTime end,
                                         bool withStored, uint64_t limit) const;

    // The times of the oldest and the newest value the column's memory ring holds; false when it
    // holds none. QuorDbException 35 ("sdts_get_mem_st_et()") on an engine failure.
    bool getMemoryTimeRange(time::QuorTime& oldest, time::QuorTime& newest) const;
    // How far the column's values are in the data files, where a crash of the process cannot
    // take them: every value of a time before the result is written and flushed (a time taken
    // before the question when none waits). None for a column the database never writes (kept
    // in memory only). QuorDbException 35 ("sdts_get_col_unwritten()") on an engine failure.
    std::optional<time::QuorTime> writtenUntil() const;
    // Hands the values the column holds to the engine again, oldest first, until one is refused
    // again; the values still held. One load when none is held.
    std::size_t retryHeld() const;
    bool holdsValues() const { return !info_->held.empty(); }
    // Drops what the column holds (its writer gave up waiting) and takes the count of what was
    // dropped since the last call, this included.
    HeldDrop dropHeld() const;
    // How many new synchronisation slots the column can open now (a run of a source opens one
    // at its first insert, and one more for each interval it reaches); none for a column the
    // database never writes. QuorDbException 35 on an engine failure.
    std::optional<int32_t> synchronisationRoom() const;
    // Where a read from `from` that the inserter overtook (engine error 182214) starts again:
    // past the oldest value still held by a lead of 1/64 of the span held, doubled with each
    // attempt (0 for the first); from itself while the ring still holds it. Starting at the
    // oldest value itself would race the inserter at the very slot it overwrites next; the lead
    // lets a read slower than the inserter (a loaded machine) still finish.
    time::QuorTime restartPointAfterOvertaken(time::QuorTime from, int attempt) const;

    // Engine real-time windows on the column, by name. setWindow throws QuorDbException 59
    // (name, kind, parameters) when the engine refuses, unsetWindow 60 (name); the names set
    // through the column's handles are kept in order. A callback must not change the windows
    // of its own column.
    void setWindow(const std::string& name, int kind, const std::string& parameters,
                   sdtswincb_t callback, void* context) const;
    // As setWindow, and the values the column holds from `from` on are computed by the window
    // before the call returns, on the calling thread, each once also while a writer inserts
    // (sdts_set_win_from): the window computes as if it had been set at `from`.
    void setWindowFrom(const std::string& name, int kind, const std::string& parameters,
                       sdtswincb_t callback, void* context, time::QuorTime from) const;
    void unsetWindow(const std::string& name) const;
    bool hasWindow(const std::string& name) const;
    // A copy of the names, in the order they were set: the list may change on another thread
    // as soon as the call returns.
    std::vector<std::string> windowNames() const;

    // Makes the engine column active or inactive; true when the engine accepted it.
    bool setActivity(bool active) const;
    // Sends a Middle column's sampling rate to the engine again; a refusal is logged, not thrown.
    void refresh() const;

    bool operator==(const Column& other) const { return info_ == other.info_; }

private:
    ColumnInfo* info_;
};

}  // namespace quor::core::db
