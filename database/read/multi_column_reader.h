// Readers that walk forward in time over several columns at once and pack what they find, record
// by record, into a byte buffer their caller owns. Components receive that buffer unchanged as
// the records of a read result, so its layout is an interface of its own.
//
// Records lie back to back in the buffer, and so do the entries of a record, with no padding
// anywhere: a record or entry may begin at any byte offset, and every field is read without
// assuming alignment (memcpy, or readRecordU16/U32/U64 below). All integers are little-endian.
//
// Record:
//   OFFSET    SIZE    DESCRIPTION
//   0         1       record_type: 0 raw values, 1 statistics
//   1         1       unused, always 0
//   2         2       data_count: entries in the record
//   4         4       data_size: bytes of the whole record (header, offset table and entries)
//   8         8       timestamp: ns since 1970 UTC
//   16        4 x S   offset[k]: byte offset of entry k from the record start; 0 beyond data_count
//   16 + 4S   ...     the entries, in slot order
// S, the number of slots, is fixed per reader, so that every record's offset table has one size
// and is written before its entries.
//
// Entry:
//   OFFSET    SIZE    DESCRIPTION
//   0         2       index: the column's position in the reader's column list, from 0
//   2         2       stat_type: 0 a raw value, else the statistic kind 1..29
//   4         4       data_size: bytes of data that follow (0 for an entry without a value)
//   8         8       timestamp of the value (0 for an entry without a value)
//   16        n       data
//
// A consumer starts at offset 0, reads data_size to find the next record and stops at the
// buffer's size; it reaches entry k of a record through offset[k]. Every walk goes through
// RecordWalker, which checks each size and offset against the buffer and its record first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quor_time.h"

namespace quor::core::db {

inline constexpr size_t RECORD_HEADER_SIZE = 16;
inline constexpr size_t RECORD_SLOT_SIZE = 4;
inline constexpr size_t RECORD_ENTRY_HEADER_SIZE = 16;
// data_count is 16 bits wide: a layout of more entries could not be described.
inline constexpr uint64_t MAX_RECORD_ENTRIES = 65535;

enum RecordType : uint8_t {
    RECORD_TYPE_RAW = 0,
    RECORD_TYPE_STATISTICS = 1,
};

// The result of one read, owned by the caller. The buffer and every pointer into it stay valid
// until the next read into the same record.
struct MultiColumnData {
    // Emptied by every read, which keeps its capacity.
    std::vector<uint8_t> buffer;
    // Bytes of records in the buffer.
    uint64_t size = 0;
    time::QuorTime timeRangeBegin;
    time::QuorTime timeRangeEnd;
    uint64_t windowId = 0;
    // Values delivered by this read and the sum of their sizes.
    uint64_t valueCount = 0;
    uint64_t valueBytes = 0;
    // This read's statistics record inside the buffer, or null.
    const uint8_t* statisticsRecord = nullptr;
    // The read stopped because the buffer limit was passed; the same window goes on next read.
    bool isContinued = false;
};

class MultiColumnReader {
public:
    virtual ~MultiColumnReader() = default;
    // Delivers the next block of records of times before limit; false when there is none yet.
    virtual bool read(MultiColumnData& data, time::QuorTime limit) = 0;
    // The time before which the reader may have looked at its columns' values already, ahead of
    // what it delivered: a value stored from now on stamped before it may never be delivered.
    virtual time::QuorTime lookedUntil() const { return time::QuorTime(INT64_MAX); }
};

// Little-endian field access at any offset.
inline uint16_t readRecordU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t readRecordU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t readRecordU64(const uint8_t* p) {
    return static_cast<uint64_t>(readRecordU32(p)) | static_cast<uint64_t>(readRecordU32(p + 4)) << 32;
}

// One entry header as the layout stores it (16 bytes, fields in host order once decoded).
struct RecordData {
    uint16_t index;
    uint16_t statType;
    uint32_t dataSize;
    uint64_t timestamp;

    // What a consumer sees for an offset of 0 in a record's offset table: no entry, no data.
    static const RecordData NoData;
};
static_assert(sizeof(RecordData) == RECORD_ENTRY_HEADER_SIZE, "an entry header is 16 bytes");

// The outcome of one step of a record walk. Every error is sticky: the walker stays on it.
enum class RecordWalkStatus : uint8_t {
    Ok = 0,
    End,                  // no record left
    RecordTooShort,       // data_size below the 16-byte header
    RecordPastBuffer,     // the record (or its header) runs past the buffer
    TablePastRecord,      // data_count offset slots do not fit the record
    OffsetOutsideRecord,  // an entry offset points into the header or table, or past the record
    EntryPastRecord,      // an entry's header or data runs past its record
};
const char* toString(RecordWalkStatus status);

// One entry reached through a record's offset table; data is null for RecordData::NoData.
struct RecordEntryView {
    RecordData header;
    const uint8_t* data;
};

// One record of a walk; its header and offset table lie inside the buffer.
struct RecordView {
    const uint8_t* start = nullptr;
    uint8_t type = 0;
    uint16_t dataCount = 0;
    uint32_t dataSize = 0;
    uint64_t timestamp = 0;

    // Entry k (< dataCount): Ok with the entry, NoData for an offset of 0, or an error when
    // the offset or the entry lies outside the record. Never reads outside the record.
    RecordWalkStatus entry(uint32_t k, RecordEntryView& out) const;
};

// The one walk over a buffer of records: each record is checked against the buffer before a
// field past its header is read, so damaged sizes end the walk with an error instead of a loop
// or a read past the end.
class RecordWalker {
public:
    RecordWalker(const uint8_t* buffer, uint64_t size) : buffer_(buffer), size_(size) {}
    // The records of a read: its buffer up to its filled size.
    explicit RecordWalker(const MultiColumnData& data)
        : RecordWalker(data.buffer.data(), std::min<uint64_t>(data.size, data.buffer.size())) {}

    // Ok with the next record, End after the last, or the error that stopped the walk.
    RecordWalkStatus next(RecordView& record);
    uint64_t position() const { return position_; }

private:
    const uint8_t* buffer_;
    uint64_t size_;
    uint64_t position_ = 0;
    RecordWalkStatus stopped_ = RecordWalkStatus::Ok;
};

// Writes the records of one read into a MultiColumnData: a record is started (header and a
// zeroed offset table appended), entries are appended, and finishing it writes its header, or
// cuts it away again when none of its entries held data.
class RecordBuilder {
public:
    RecordBuilder(MultiColumnData& data, uint32_t slots) : data_(data), slots_(slots) {}

    // Starts a record at the end of the buffer; a statistics record is remembered as the
    // block's statistics record.
    void startRecord(RecordType type, uint64_t timestamp);
    // Appends an entry whose size bytes of data are copied from data (null with size 0 for an
    // entry without a value). An entry with data makes the record worth keeping.
    void addEntry(uint16_t index, uint16_t statType, uint64_t timestamp, const void* data,
                  uint32_t size);
    void addEmptyEntry(uint16_t index, uint16_t statType) { addEntry(index, statType, 0, nullptr, 0); }
    // Appends an entry of size bytes and returns where its data goes (valid until the next
    // append); the caller fills it.
    uint8_t* addEntryData(uint16_t index, uint16_t statType, uint64_t timestamp, uint32_t size);
    // One raw entry of a whole record: size bytes at data, with the value's timestamp (0 and
    // 0 for an entry without a value).
    struct RawEntry {
        uint64_t timestamp;
        const void* data;
        uint32_t size;
    };
    // Appends a whole raw record of one entry per slot, in slot order, with one growth of the
    // buffer instead of one per entry: the same bytes as startRecord, addEntry per entry and
    // finishRecord. No record may be in progress and count must equal the slot count. Returns
    // false, and leaves the buffer as it was, when no entry holds data.
    bool addRawRecord(uint64_t timestamp, const RawEntry* entries, uint32_t count);
    // Keeps the current record even when none of its entries holds data.
    void keepRecord() { hasData_ = true; }
    // Writes data_count and data_size, or drops the record when it holds no data.
    void finishRecord();
    // Records written so far (at least one finished record).
    bool hasRecords() const { return !data_.buffer.empty(); }
    // Offset of the block's statistics record, -1 when none.
    int64_t statisticsOffset() const { return statistics_; }

private:
    uint8_t* appendEntry(uint16_t index, uint16_t statType, uint64_t timestamp, uint32_t size);

    MultiColumnData& data_;
    uint32_t slots_;
    int64_t record_ = -1;      // start of the record being built
    int64_t statistics_ = -1;  // start of the block's statistics record
    bool hasData_ = false;
    uint32_t entries_ = 0;
};

// Produces one empty window of step nanoseconds per read once the time limit is past its end;
// the reader of a column list without columns. It never touches the database.
class EmptyReader : public MultiColumnReader {
public:
    EmptyReader(time::QuorTime start, int64_t step) : start_(start), step_(step), current_(start) {}
    bool read(MultiColumnData& data, time::QuorTime limit) override;
    time::QuorTime start() const { return start_; }

private:
    time::QuorTime start_;
    int64_t step_;
    time::QuorTime current_;
};

// Empties a result record as every read begins: buffer (capacity kept), counters, statistics
// record and continuation.
void resetMultiColumnData(MultiColumnData& data);

}  // namespace quor::core::db
