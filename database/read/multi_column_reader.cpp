// The record writer of the multi-column readers and the reader of empty column lists.
#include "multi_column_reader.h"

#include <bit>
#include <cstring>
#include <limits>

#include "quor_exception.h"

namespace quor::core::db {

namespace {

// Little-endian stores at any offset. On a little-endian host a field is one store: these run
// several times for every value a reader delivers, and a byte loop was a sixth of a reader's time.
template <typename T>
void putLittle(uint8_t* p, T v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
    } else {
        // The lowest byte goes first whatever the host's order: 0x0102 is stored as 02, then 01.
        for (size_t i = 0; i < sizeof v; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// A value's bytes: most are 8, 4, 2 or 1 long, copied inline instead of by a call.
void copyValue(uint8_t* to, const void* from, uint32_t n) {
    // The fixed sizes let the compiler turn each copy into a plain load and store. Size 0 must
    // leave from alone, because addRawRecord passes a null pointer for an entry without a value.
    switch (n) {
        case 8: std::memcpy(to, from, 8); break;
        case 4: std::memcpy(to, from, 4); break;
        case 2: std::memcpy(to, from, 2); break;
        case 1: std::memcpy(to, from, 1); break;
        case 0: break;
        default: std::memcpy(to, from, n); break;
    }
}

void putU16(uint8_t* p, uint16_t v) { putLittle(p, v); }
void putU32(uint8_t* p, uint32_t v) { putLittle(p, v); }
void putU64(uint8_t* p, uint64_t v) { putLittle(p, v); }

}  // namespace

const RecordData RecordData::NoData{0, 0, 0, 0};

const char* toString(RecordWalkStatus status) {
    switch (status) {
        case RecordWalkStatus::Ok: return "ok";
        case RecordWalkStatus::End: return "end";
        case RecordWalkStatus::RecordTooShort: return "record size below its header";
        case RecordWalkStatus::RecordPastBuffer: return "record past the buffer";
        case RecordWalkStatus::TablePastRecord: return "offset table past the record";
        case RecordWalkStatus::OffsetOutsideRecord: return "entry offset outside its record";
        case RecordWalkStatus::EntryPastRecord: return "entry past its record";
    }
    // Reached only by a value outside the enumerators. As the switch has no default, a compiler
    // can warn when a new status lacks its case.
    return "unknown";
}

// The position moves on only with Ok, so after an error position() still gives the start of the
// record that failed, and record keeps what it held before the call.
RecordWalkStatus RecordWalker::next(RecordView& record) {
    if (stopped_ != RecordWalkStatus::Ok) return stopped_;
    if (position_ >= size_) return stopped_ = RecordWalkStatus::End;
    uint64_t left = size_ - position_;
    if (left < RECORD_HEADER_SIZE) return stopped_ = RecordWalkStatus::RecordPastBuffer;
    const uint8_t* r = buffer_ + position_;
    uint32_t dataSize = readRecordU32(r + 4);
    // A size of 0 would leave the walk on the same record forever, and one of 1 to 15 would land
    // it inside this header.
    if (dataSize < RECORD_HEADER_SIZE) return stopped_ = RecordWalkStatus::RecordTooShort;
    // Comparing with the bytes left, not with a sum of position and size, cannot overflow, and it
    // keeps position_ from ever passing size_.
    if (dataSize > left) return stopped_ = RecordWalkStatus::RecordPastBuffer;
    uint16_t count = readRecordU16(r + 2);
    // Eight entries need 16 + 4 * 8 = 48 bytes, so a data_size of 47 stops here. This check is
    // what lets entry() read any slot below dataCount without testing it again.
    if (RECORD_HEADER_SIZE + RECORD_SLOT_SIZE * static_cast<uint64_t>(count) > dataSize)
        return stopped_ = RecordWalkStatus::TablePastRecord;
    record.start = r;
    record.type = r[0];
    record.dataCount = count;
    record.dataSize = dataSize;
    record.timestamp = readRecordU64(r + 8);
    position_ += dataSize;
    return RecordWalkStatus::Ok;
}

RecordWalkStatus RecordView::entry(uint32_t k, RecordEntryView& out) const {
    if (k >= dataCount) return RecordWalkStatus::OffsetOutsideRecord;
    uint32_t offset = readRecordU32(start + RECORD_HEADER_SIZE + RECORD_SLOT_SIZE * k);
    // No entry can start at 0, where the record's own header lies, so 0 is free to mean an absent
    // entry.
    if (offset == 0) {
        out = {RecordData::NoData, nullptr};
        return RecordWalkStatus::Ok;
    }
    uint64_t table = RECORD_HEADER_SIZE + RECORD_SLOT_SIZE * static_cast<uint64_t>(dataCount);
    // With a dataCount of 2 the table ends at 16 + 8 = 24, the lowest offset accepted. The bound
    // counts dataCount slots because a record does not store how many its table was given.
    if (offset < table || offset >= dataSize) return RecordWalkStatus::OffsetOutsideRecord;
    // The whole entry header must lie inside the record before it is decoded below. The sum is 64
    // bits wide, since an offset near the 32-bit limit would otherwise wrap and pass.
    if (static_cast<uint64_t>(offset) + RECORD_ENTRY_HEADER_SIZE > dataSize) return RecordWalkStatus::EntryPastRecord;
    const uint8_t* e = start + offset;
    RecordData header{readRecordU16(e), readRecordU16(e + 2), readRecordU32(e + 4), readRecordU64(e + 8)};
    if (static_cast<uint64_t>(offset) + RECORD_ENTRY_HEADER_SIZE + header.dataSize > dataSize)
        return RecordWalkStatus::EntryPastRecord;
    // The data is not copied: the pointer leads into the walked buffer and is non-null even for an
    // entry of size 0.
    out = {header, e + RECORD_ENTRY_HEADER_SIZE};
    return RecordWalkStatus::Ok;
}

// The time range and windowId stay as they were, so a reader that reports them sets them itself,
// as EmptyReader does.
void resetMultiColumnData(MultiColumnData& data) {
    data.buffer.clear();
    data.size = 0;
    data.valueCount = 0;
    data.valueBytes = 0;
    data.statisticsRecord = nullptr;
    data.isContinued = false;
}

// The count and size fields stay 0 until finishRecord fills them in, so each record has to be
// finished before the next one starts. The builder touches only the buffer: setting size and
// statisticsRecord in the result is left to its user.
void RecordBuilder::startRecord(RecordType type, uint64_t timestamp) {
    std::vector<uint8_t>& b = data_.buffer;
    // Kept as an offset, not a pointer, because any later resize may move the buffer.
    record_ = static_cast<int64_t>(b.size());
    hasData_ = false;
    entries_ = 0;
    b.resize(b.size() + RECORD_HEADER_SIZE + RECORD_SLOT_SIZE * slots_, 0);
    uint8_t* r = b.data() + record_;
    r[0] = type;
    putU64(r + 8, timestamp);
    if (type == RECORD_TYPE_STATISTICS) statistics_ = record_;
}

uint8_t* RecordBuilder::appendEntry(uint16_t index, uint16_t statType, uint64_t timestamp,
                                    uint32_t size) {
    std::vector<uint8_t>& b = data_.buffer;
    // The slot count is fixed by the reader to the entries it writes; one more would overwrite
    // the first entry.
    if (record_ < 0 || entries_ >= slots_)
        throw QuorException(ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS, "record entries",
                            entries_ + 1);
    // Offsets count from the record start: with 2 slots the first entry lies at 24, and if it
    // holds 8 bytes the second lies at 24 + 16 + 8 = 48.
    uint64_t offset = b.size() - static_cast<uint64_t>(record_);
    if (offset > std::numeric_limits<uint32_t>::max())
        throw QuorException(ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS, "record size", offset);
    putU32(b.data() + record_ + RECORD_HEADER_SIZE + RECORD_SLOT_SIZE * entries_,
           static_cast<uint32_t>(offset));
    size_t at = b.size();
    b.resize(at + RECORD_ENTRY_HEADER_SIZE + size);
    // Taken only after the resize, which may have moved the bytes.
    uint8_t* e = b.data() + at;
    putU16(e, index);
    putU16(e + 2, statType);
    putU32(e + 4, size);
    putU64(e + 8, timestamp);
    entries_++;
    if (size != 0) hasData_ = true;
    return e + RECORD_ENTRY_HEADER_SIZE;
}

void RecordBuilder::addEntry(uint16_t index, uint16_t statType, uint64_t timestamp,
                             const void* data, uint32_t size) {
    // Null data means no value, whatever size the caller passed.
    if (data == nullptr) size = 0;
    uint8_t* out = appendEntry(index, statType, timestamp, size);
    if (size != 0) std::memcpy(out, data, size);
}

uint8_t* RecordBuilder::addEntryData(uint16_t index, uint16_t statType, uint64_t timestamp,
                                     uint32_t size) {
    return appendEntry(index, statType, timestamp, size);
}

bool RecordBuilder::addRawRecord(uint64_t timestamp, const RawEntry* entries, uint32_t count) {
    if (record_ >= 0 || count != slots_)
        throw QuorException(ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS, "record entries", count);
    uint64_t size = RECORD_HEADER_SIZE + RECORD_SLOT_SIZE * static_cast<uint64_t>(count);
    bool hasData = false;
    // The first pass only adds up sizes, so nothing is appended before the record is known to be
    // worth keeping and to fit. Two entries of 8 and 4 bytes give 24 + (16 + 8) + (16 + 4) = 68.
    for (uint32_t k = 0; k < count; k++) {
        uint32_t n = entries[k].data != nullptr ? entries[k].size : 0;
        size += RECORD_ENTRY_HEADER_SIZE + n;
        hasData = hasData || n != 0;
    }
    if (!hasData) return false;
    if (size > std::numeric_limits<uint32_t>::max())
        throw QuorException(ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS, "record size", size);
    std::vector<uint8_t>& b = data_.buffer;
    size_t at = b.size();
    b.resize(at + static_cast<size_t>(size));
    uint8_t* r = b.data() + at;
    r[0] = RECORD_TYPE_RAW;
    r[1] = 0;
    putU16(r + 2, static_cast<uint16_t>(count));
    putU32(r + 4, static_cast<uint32_t>(size));
    putU64(r + 8, timestamp);
    uint32_t offset = static_cast<uint32_t>(RECORD_HEADER_SIZE + RECORD_SLOT_SIZE * count);
    for (uint32_t k = 0; k < count; k++) {
        const RawEntry& x = entries[k];
        // Must follow the same rule as the first pass, or the entries would not fill exactly the
        // size reserved.
        uint32_t n = x.data != nullptr ? x.size : 0;
        putU32(r + RECORD_HEADER_SIZE + RECORD_SLOT_SIZE * k, offset);
        uint8_t* e = r + offset;
        putU16(e, static_cast<uint16_t>(k));
        putU16(e + 2, 0);
        putU32(e + 4, n);
        putU64(e + 8, x.timestamp);
        copyValue(e + RECORD_ENTRY_HEADER_SIZE, x.data, n);
        offset += static_cast<uint32_t>(RECORD_ENTRY_HEADER_SIZE) + n;
    }
    return true;
}

void RecordBuilder::finishRecord() {
    if (record_ < 0) return;
    std::vector<uint8_t>& b = data_.buffer;
    if (hasData_) {
        uint64_t size = b.size() - static_cast<uint64_t>(record_);
        if (size > std::numeric_limits<uint32_t>::max()) {
            // The oversized record is cut away before the throw, so the buffer ends with the last
            // complete record and the builder can start another.
            b.resize(static_cast<size_t>(record_));
            if (statistics_ == record_) statistics_ = -1;
            record_ = -1;
            throw QuorException(ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS, "record size", size);
        }
        uint8_t* r = b.data() + record_;
        putU16(r + 2, static_cast<uint16_t>(entries_));
        putU32(r + 4, static_cast<uint32_t>(size));
    } else {
        b.resize(static_cast<size_t>(record_));
        // The statistics offset would otherwise point at bytes that are gone or belong to a later
        // record.
        if (statistics_ == record_) statistics_ = -1;
    }
    record_ = -1;
}

bool EmptyReader::read(MultiColumnData& data, time::QuorTime limit) {
    // The limit must lie strictly past the window's end: from 0 with a step of 10, a limit of 10
    // gives false and 11 delivers 0 to 10. On false, data is left untouched.
    if (!(limit > current_ + step_)) return false;
    resetMultiColumnData(data);
    data.timeRangeBegin = current_;
    data.timeRangeEnd = current_ + step_;
    data.windowId = 0;
    current_ = current_ + step_;
    return true;
}

}  // namespace quor::core::db
