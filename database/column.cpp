// Inserts, reads and activity of one catalogue column through the engine.
#include "column.h"

#include <sd.h>
#include <sdts_col.h>
#include <sdts_get.h>
#include <sdts_ins.h>
#include <sdts_rate.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "database_corvanta.h"
#include "file_type_helper.h"
#include "logging.h"
#include "quor_exception.h"

namespace quor::core::db {

namespace {

// The engine's error number of a call that is not part of this build yet.
constexpr int32_t ENGINE_NOT_BUILT = 82900;

// The engine counts values and bytes in 32 bits.
constexpr uint64_t MAX_ENGINE_COUNT = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

bool hasPrimitiveCode(DataType type) {
    auto code = static_cast<int32_t>(type);
    return code >= static_cast<int32_t>(DataType::Bool) &&
           code <= static_cast<int32_t>(DataType::ComplexDouble);
}

}  // namespace

uint32_t Column::fixedValueSize() const {
    if (!hasPrimitiveCode(info_->dataType)) return 0;
    return getFixedDataSize(info_->dataType, info_->arraySize);
}

namespace {

// Hands one insert to the engine; the engine's count of values stored, or QuorDbException 40.
int storeInEngine(const ColumnInfo& info, time::QuorTime time, const void* value, int32_t n) {
    int stored = sdts_insert(info.database->engineHandle(), info.columnId,
                             static_cast<uint64_t>(time.nanoseconds()), value, n);
    if (stored < 0)
        throw QuorDbException(ErrorId::DB_DATABASE_INSERT_ERROR, sd_get_err(), info.name,
                              toString(info.dataType));
    return stored;
}

[[noreturn]] void refuseLength(const ColumnInfo& info, uint64_t given, uint64_t required) {
    throw QuorException(ErrorId::DB_INVALID_DATA_LENGTH, info.name, toString(info.dataType),
                        given, required);
}

// Stores a text with its terminator: length + 1 bytes per value stored.
uint64_t storeText(const ColumnInfo& info, time::QuorTime time, const char* text, size_t length) {
    uint64_t bytes = static_cast<uint64_t>(length) + 1;
    if (bytes > MAX_ENGINE_COUNT) refuseLength(info, bytes, MAX_ENGINE_COUNT);
    return bytes * static_cast<uint64_t>(storeInEngine(info, time, text, static_cast<int32_t>(bytes)));
}

}  // namespace

uint64_t Column::insertSingleValue(const void* value, time::QuorTime time) const {
    const ColumnInfo& info = *info_;
    if (!hasPrimitiveCode(info.dataType))
        throw QuorException(ErrorId::DB_NOT_INSERT_DATA_LENGTH_UNKNOWN, info.name,
                            toString(info.dataType));
    if (info.dataType == DataType::String) {
        const char* text = static_cast<const char*>(value);
        return storeText(info, time, text, text ? std::strlen(text) : 0);
    }
    uint32_t fixed = fixedValueSize();
    if (fixed == 0)
        throw QuorException(ErrorId::DB_NOT_INSERT_DATA_LENGTH_UNKNOWN, info.name,
                            toString(info.dataType));
    return fixed * static_cast<uint64_t>(storeInEngine(info, time, value, 1));
}

uint64_t Column::insertSingleValue(const void* value, uint64_t size, time::QuorTime time) const {
    const ColumnInfo& info = *info_;
    if (info.dataType == DataType::String)
        throw QuorException(ErrorId::DB_NOT_SET_LENGTH_COLUMN_STRING_TYPE, info.name,
                            toString(info.dataType));
    uint32_t fixed = fixedValueSize();
    if (fixed != 0) {
        if (size != fixed) refuseLength(info, size, fixed);
        return size * static_cast<uint64_t>(storeInEngine(info, time, value, 1));
    }
    // A binary column made with a DATA_SIZE holds values of exactly that size, and the engine
    // reads that many bytes whatever it is told; a shorter value would be read past its end.
    if (getNativeDataType(info.dataType) == DataType::Binary && info.options.dataSize > 0 &&
        size != static_cast<uint64_t>(info.options.dataSize))
        refuseLength(info, size, static_cast<uint64_t>(info.options.dataSize));
    if (size > MAX_ENGINE_COUNT) refuseLength(info, size, MAX_ENGINE_COUNT);
    return size * static_cast<uint64_t>(
                      storeInEngine(info, time, value, static_cast<int32_t>(size)));
}

uint64_t Column::insertSingleValue(const FileTypeData& file, time::QuorTime time) const {
    const ColumnInfo& info = *info_;
    // A reference stored in any other column would never be found by the file store's readers,
    // and its file would be deleted as if unreferenced.
    if (info.dataType != DataType::File)
        throw QuorException(ErrorId::DB_INVALID_DATA_LENGTH, info.name, toString(info.dataType));
    std::string text = file.serialize();
    return storeText(info, time, text.c_str(), text.size());
}

uint64_t Column::insertMultipleValues(const void* values, uint64_t count,
                                      time::QuorTime start) const {
    const ColumnInfo& info = *info_;
    uint32_t fixed = fixedValueSize();
    if (fixed == 0)
        throw QuorException(ErrorId::DB_NOT_INSERT_DATA_LENGTH_UNKNOWN, info.name,
                            toString(info.dataType));
    if (info.options.columnType != ColumnType::Middle)
        throw QuorException(ErrorId::DB_NOT_INSERT_MULTI_SAMPLE_DATA_LOW, info.name,
                            toString(info.dataType));
    // A count cut to 32 bits would store some other number of samples without a word.
    if (count > MAX_ENGINE_COUNT) refuseLength(info, count, MAX_ENGINE_COUNT);
    return fixed * static_cast<uint64_t>(
                       storeInEngine(info, start, values, static_cast<int32_t>(count)));
}

uint64_t Column::insertMultipleValues(const void*, int64_t, uint64_t, time::QuorTime) const {
    return 0;
}

ColumnValueList Column::getLastValue() const {
    uint32_t fixed = fixedValueSize();
    ColumnValueList list{{}, time::QuorTime(0), {}};
    int32_t longest = normaliseOptions(info_->dataType, info_->arraySize, info_->options).maxLength;
    list.buffer.resize(fixed > 0 ? fixed : static_cast<size_t>(std::max(longest, 1)));
    uint64_t ts = 0;
    int n = sdts_get_col_lval(info_->database->engineHandle(), info_->columnId, &ts, list.buffer.data(),
                              static_cast<int32_t>(list.buffer.size()));
    if (n < 0)
        throw QuorDbException(ErrorId::DB_GETTING_LAST_VALUE_ERROR, sd_get_err(), info_->columnId);
    if (n > 0)
        list.values.push_back({time::QuorTime(static_cast<int64_t>(ts)), list.buffer.data(),
                               static_cast<uint64_t>(n)});
    return list;
}

// The engine's continued range reads are not part of this build yet: the read fails as an
// engine failure would, naming the missing call in the log.
ColumnValueList Column::getValuesInTimeRange(time::QuorTime, time::QuorTime, bool,
                                             uint64_t) const {
    writeLog(Level::ERROR,
             "getValuesInTimeRange(): the engine's continued range read is not available");
    throw QuorDbException(ErrorId::DB_SPCF_GET_COL_DAT2_ERROR, ENGINE_NOT_BUILT, info_->name,
                          toString(info_->dataType));
}

bool Column::setActivity(bool active) const {
    return sdts_activate_col(info_->database->engineHandle(), info_->name.c_str(),
                             active ? 1 : 0) == 0;
}

void Column::refresh() const {
    if (info_->options.columnType != ColumnType::Middle) return;
    if (sdts_set_smpl_rate(info_->database->engineHandle(), info_->name.c_str(),
                           info_->options.samplingRate) != 0)
        writeLog(Level::ERROR,
                 QuorDbException(ErrorId::DB_DB_COLUMN_SAMPLING_RATE_RESET_ERROR, sd_get_err()));
}

}  // namespace quor::core::db
