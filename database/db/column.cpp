// Inserts, reads and activity of one catalogue column through the engine.
#include "column.h"

#include <sd.h>
#include <sdts_col.h>
#include <sdts_get.h>
#include <sdts_ins.h>
#include <sdts_rate.h>
#include <sdts_spcf.h>
#include <sdts_sync.h>
#include <sdts_win.h>
#include <sdts_cur.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "database_corvanta.h"
#include "file_type_helper.h"
#include "logging.h"
#include "quor_exception.h"

namespace quor::core::db {

namespace {

// The engine counts values and bytes in 32 bits.
constexpr uint64_t MAX_ENGINE_COUNT = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

bool hasPrimitiveCode(DataType type) {
    auto code = static_cast<int32_t>(type);
    return code >= static_cast<int32_t>(DataType::Bool) &&
           code <= static_cast<int32_t>(DataType::ComplexDouble);
}

}  // namespace

namespace {

// The byte size of every value as the engine keeps it: a converting column stores its values
// as the conversion's type, which reads must expect (inserts pass the column's own type).
uint32_t storedValueSize(const ColumnInfo& info) {
    DataType stored = storedTypeOf(info.dataType, info.options);
    return hasPrimitiveCode(stored) ? getFixedDataSize(stored, info.arraySize) : 0;
}

}  // namespace

uint32_t Column::fixedValueSize() const {
    if (!hasPrimitiveCode(info_->dataType)) return 0;
    return getFixedDataSize(info_->dataType, info_->arraySize);
}

namespace {

// The engine's refusals of an insert that storage cannot keep up with: its synchronisation
// slots are all waiting to be written, or its memory ring would overwrite samples not written yet.
constexpr int32_t ENGINE_SYNC_SLOTS_FULL = 182222;
constexpr int32_t ENGINE_RING_UNWRITTEN = 182273;

// Inserts are refused (or held) one by one; the log hears of it at the first of a column, then at
// most once a minute with the number since.
void warnRefused(const ColumnInfo& info, int32_t engineError, bool held) {
    if (engineError == ENGINE_SYNC_SLOTS_FULL) {
        RepeatedLineTurn turn = info.syncBehindWarnings.occur();
        if (turn.write && held)
            writeLog(Level::WARNING,
                     "synchronisation behind: %s holds inserts, its synchronisation slots are all waiting to be "
                     "written; they are retried in order as slots are freed (raise SYNC_SCDIC or SYNC_PERIOD, or "
                     "lower the rate)%s",
                     info.name.c_str(), RepeatedLine::suffix(turn).c_str());
        else if (turn.write)
            writeLog(Level::WARNING,
                     "synchronisation behind: %s refuses inserts, its synchronisation slots are all waiting to "
                     "be written and its held inserts fill their bound (raise SYNC_SCDIC or SYNC_PERIOD, or "
                     "lower the rate)%s",
                     info.name.c_str(), RepeatedLine::suffix(turn).c_str());
    }
    if (engineError == ENGINE_RING_UNWRITTEN) {
        RepeatedLineTurn turn = info.ringFullWarnings.occur();
        if (turn.write)
            writeLog(Level::WARNING,
                     "memory ring too small: %s refuses inserts, they would overwrite values not yet written "
                     "to the data files (its writer outruns the ring: declare the column's sampling rate, "
                     "raise the memory keep time, or lower the rate)%s",
                     info.name.c_str(), RepeatedLine::suffix(turn).c_str());
    }
}

// The values just stored told to the readers they land behind (late_insert_watch.h), through the
// announcement made before the store when there was one. A Middle column's values without a time
// are stamped by the engine's clock of its rate, which may run behind the host's: its newest time
// is asked once a reader watches. A Low column's value without a time is stamped now, behind no
// reader.
__attribute__((noinline)) void noteStoredBehind(const ColumnInfo& info, LateInsertWatch& watch,
                                                LateInsertWatch::Storing* announced, time::QuorTime time, int stored) {
    const double rate = info.options.samplingRate > 0 ? info.options.samplingRate : 0;
    const int64_t span = stored > 1 && rate > 0 ? static_cast<int64_t>((stored - 1) * 1e9 / rate) : 0;
    int64_t first = time.nanoseconds();
    int64_t last = first + span;
    if (first == 0) {
        uint64_t oldest = 0, newest = 0;
        const int32_t id = info.columnId;
        if (sdts_get_mem_st_et(info.database->engineHandle(), &id, 1, &oldest, &newest) != 1) return;
        last = static_cast<int64_t>(newest);
        first = last - span;
    }
    if (announced != nullptr)
        announced->stored(first, last, static_cast<uint64_t>(stored));
    else if (watch.mayBeBehind(info.columnId, first))
        watch.noteStored(info.columnId, first, last, static_cast<uint64_t>(stored));
}

// Hands one insert to the engine and tells the readers it lands behind; the engine's count of
// values stored, or -1 with its error in *engineError. An insert stamped behind a reader's limit
// when it begins is announced first: a read between the store and the news would find its values
// and, told afterwards that they were stored behind its position, read them again apart.
int insertIntoEngine(const ColumnInfo& info, int64_t time, const void* value, int32_t n, int32_t* engineError) {
    LateInsertWatch& watch = info.database->lateInserts();
    std::optional<LateInsertWatch::Storing> announced;
    if (time != 0 && watch.mayBeBehind(info.columnId, time)) announced.emplace(watch, info.columnId, time);
    const int stored = sdts_insert(info.database->engineHandle(), info.columnId, static_cast<uint64_t>(time), value, n);
    if (stored < 0) {
        *engineError = sd_get_err();
        return -1;
    }
    // Time 0 is behind the column's gate once a reader of it has published.
    if (stored > 0 && (announced || watch.mayBeBehind(info.columnId, time)) &&
        (time != 0 || info.options.columnType == ColumnType::Middle))
        noteStoredBehind(info, watch, announced ? &*announced : nullptr, time::QuorTime(time), stored);
    return stored;
}

// A value refused for a while, as the engine is to be given it again. A low-rate column's value
// without a time is stamped now, as the engine would have; a fixed-rate column's continues its
// samples at its rate whenever it is stored.
HeldInsert makeHeld(const ColumnInfo& info, time::QuorTime time, const void* value, int32_t n, uint32_t fixed) {
    HeldInsert held;
    held.time = time.nanoseconds() != 0 || info.options.columnType == ColumnType::Middle
                    ? time.nanoseconds()
                    : time::QuorTime::now().nanoseconds();
    held.count = n;
    held.values = fixed != 0 ? static_cast<uint32_t>(n) : 1;
    const std::size_t size = fixed != 0 ? static_cast<std::size_t>(n) * fixed : static_cast<std::size_t>(n);
    held.bytes.assign(static_cast<const char*>(value), size);
    return held;
}

// Several fixed-rate samples in one insert through a window that steps before each is stored (a
// conversion or condition) may be refused after some were stored: held whole, those would be
// stored twice. Such an insert is refused as before.
bool mayHold(const ColumnInfo& info, int32_t n, uint32_t fixed) {
    return fixed == 0 || n == 1 || (!info.options.conversion && !info.options.condition);
}

void retryHeld(const ColumnInfo& info) {
    info.held.retry([&info](const HeldInsert& held, int32_t* engineError) {
        return insertIntoEngine(info, held.time, held.bytes.data(), held.count, engineError);
    });
}

[[noreturn]] void refuseInsert(const ColumnInfo& info, int32_t engineError) {
    throw QuorDbException(ErrorId::DB_DATABASE_INSERT_ERROR, engineError, info.name, toString(info.dataType));
}

// Hands one insert to the engine behind any values the column holds (insert_hold.h); the count
// of values stored (or held), or QuorDbException 40. fixed is the size of one value, 0 for a text
// or binary value of n bytes.
int storeInEngine(const ColumnInfo& info, time::QuorTime time, const void* value, int32_t n, uint32_t fixed) {
    InsertHold& hold = info.held;
    if (!hold.empty()) {
        retryHeld(info);
        switch (hold.queueBehind(makeHeld(info, time, value, n, fixed))) {
        case InsertHold::Queue::Queued:
            warnRefused(info, ENGINE_SYNC_SLOTS_FULL, true);
            return fixed != 0 ? n : 1;
        case InsertHold::Queue::Full:
            warnRefused(info, ENGINE_SYNC_SLOTS_FULL, false);
            refuseInsert(info, ENGINE_SYNC_SLOTS_FULL);
        case InsertHold::Queue::Free: break;
        }
    }
    int32_t error = 0;
    const int stored = insertIntoEngine(info, time.nanoseconds(), value, n, &error);
    if (stored >= 0) return stored;
    const bool held = InsertHold::startsHold(error) && mayHold(info, n, fixed) &&
                      hold.hold(makeHeld(info, time, value, n, fixed));
    warnRefused(info, error, held);
    if (held) return fixed != 0 ? n : 1;
    refuseInsert(info, error);
}

[[noreturn]] void refuseLength(const ColumnInfo& info, uint64_t given, uint64_t required) {
    throw QuorException(ErrorId::DB_INVALID_DATA_LENGTH, info.name, toString(info.dataType),
                        given, required);
}

// Stores a text with its terminator: length + 1 bytes per value stored.
uint64_t storeText(const ColumnInfo& info, time::QuorTime time, const char* text, size_t length) {
    uint64_t bytes = static_cast<uint64_t>(length) + 1;
    if (bytes > MAX_ENGINE_COUNT) refuseLength(info, bytes, MAX_ENGINE_COUNT);
    return bytes * static_cast<uint64_t>(storeInEngine(info, time, text, static_cast<int32_t>(bytes), 0));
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
    return fixed * static_cast<uint64_t>(storeInEngine(info, time, value, 1, fixed));
}

uint64_t Column::insertSingleValue(const void* value, uint64_t size, time::QuorTime time) const {
    const ColumnInfo& info = *info_;
    if (info.dataType == DataType::String)
        throw QuorException(ErrorId::DB_NOT_SET_LENGTH_COLUMN_STRING_TYPE, info.name,
                            toString(info.dataType));
    uint32_t fixed = fixedValueSize();
    if (fixed != 0) {
        if (size != fixed) refuseLength(info, size, fixed);
        return size * static_cast<uint64_t>(storeInEngine(info, time, value, 1, fixed));
    }
    // A binary column made with a DATA_SIZE holds values of exactly that size, and the engine
    // reads that many bytes whatever it is told; a shorter value would be read past its end.
    if (getNativeDataType(info.dataType) == DataType::Binary && info.options.dataSize > 0 &&
        size != static_cast<uint64_t>(info.options.dataSize))
        refuseLength(info, size, static_cast<uint64_t>(info.options.dataSize));
    if (size > MAX_ENGINE_COUNT) refuseLength(info, size, MAX_ENGINE_COUNT);
    return size * static_cast<uint64_t>(
                      storeInEngine(info, time, value, static_cast<int32_t>(size), 0));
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
                       storeInEngine(info, start, values, static_cast<int32_t>(count), fixed));
}

uint64_t Column::insertMultipleValues(const void*, int64_t, uint64_t, time::QuorTime) const {
    return 0;
}

namespace {

// The bytes the newest value can take: the fixed value size; for a binary column made with a
// DATA_SIZE that size, which the engine stores whatever maxLength says; else maxLength, the
// engine's LV_MAX of the column.
size_t lastValueCapacity(const ColumnInfo& info) {
    uint32_t fixed = storedValueSize(info);
    if (fixed > 0) return fixed;
    if (getNativeDataType(info.dataType) == DataType::Binary && info.options.dataSize > 0)
        return static_cast<size_t>(info.options.dataSize);
    int32_t longest = normaliseOptions(info.dataType, info.arraySize, info.options).maxLength;
    return static_cast<size_t>(std::max(longest, 1));
}

}  // namespace

ColumnValueList Column::getLastValue() const {
    ColumnValueList list{{}, time::QuorTime(0), {}};
    list.buffer.resize(lastValueCapacity(*info_));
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

bool Column::getMemoryTimeRange(time::QuorTime& oldest, time::QuorTime& newest) const {
    uint64_t first = 0, last = 0;
    int32_t id = info_->columnId;
    // Reading the oldest time races the inserter too (182214 when it overwrote that sample
    // meanwhile); asked again, the ring answers with its new oldest sample.
    int r = -1;
    for (int attempt = 0; attempt < 64 && r < 0; ++attempt) {
        r = sdts_get_mem_st_et(info_->database->engineHandle(), &id, 1, &first, &last);
        if (r < 0 && sd_get_err() != SDTS_E_LEFTRING) break;
    }
    if (r < 0) throw QuorDbException(ErrorId::DB_DATABASE_SEARCH_ERROR, sd_get_err(), "sdts_get_mem_st_et()");
    if (r == 0) return false;
    oldest = time::QuorTime(static_cast<int64_t>(first));
    newest = time::QuorTime(static_cast<int64_t>(last));
    return true;
}

std::optional<time::QuorTime> Column::writtenUntil() const {
    // Taken first: a value inserted before the question and found written is older than it.
    const time::QuorTime asked = time::QuorTime::now();
    // Asked before the engine: a held value handed over meanwhile is in the engine's answer.
    const bool holds = !info_->held.empty();
    const int64_t oldestHeld = holds ? info_->held.oldestTime() : 0;
    uint64_t since = 0;
    const int r = sdts_get_col_unwritten(info_->database->engineHandle(), info_->columnId, &since);
    if (r < 0) throw QuorDbException(ErrorId::DB_DATABASE_SEARCH_ERROR, sd_get_err(), "sdts_get_col_unwritten()");
    if (r == 2) return std::nullopt;
    time::QuorTime until = r == 1 ? time::QuorTime(static_cast<int64_t>(since)) : asked;
    // A held value is not written either; one waiting for the engine's clock comes after the
    // newest value in memory.
    if (holds) {
        time::QuorTime held(oldestHeld), oldest;
        if (oldestHeld == 0 && !getMemoryTimeRange(oldest, held)) held = asked;
        until = std::min(until, held);
    }
    return until;
}

std::size_t Column::retryHeld() const {
    if (info_->held.empty()) return 0;
    db::retryHeld(*info_);
    return info_->held.heldValues();
}

HeldDrop Column::dropHeld() const {
    info_->held.dropAll();
    return info_->held.takeDropped();
}

std::optional<int32_t> Column::synchronisationRoom() const {
    int32_t room = 0;
    const int r = sdts_get_col_sync_room(info_->database->engineHandle(), info_->columnId, &room);
    if (r < 0) throw QuorDbException(ErrorId::DB_DATABASE_SEARCH_ERROR, sd_get_err(), "sdts_get_col_sync_room()");
    if (r == 2) return std::nullopt;
    return room;
}

time::QuorTime Column::restartPointAfterOvertaken(time::QuorTime from, int attempt) const {
    time::QuorTime oldest, newest;
    // Nothing held, or the oldest value held is no later than from: the ring has not reached it.
    // A ring turning over too fast even to tell its oldest time gives no better point than from.
    try {
        if (!getMemoryTimeRange(oldest, newest) || newest < oldest || oldest <= from) return from;
    } catch (const QuorDbException& e) {
        if (e.getDbErrno() != SDTS_E_LEFTRING) throw;
        return from;
    }
    const uint64_t span = static_cast<uint64_t>(newest - oldest);
    const int shift = std::clamp(attempt, 0, 6);
    const uint64_t lead = std::min(span, (span >> 6) << shift);
    return time::QuorTime(oldest.nanoseconds() + static_cast<int64_t>(lead));
}

namespace {

// Where one value of a range read lies in the list's buffer until the buffer stops growing.
struct ReadItem {
    int64_t time;
    size_t offset;
    uint64_t size;
};

// How the engine lays out the items of a range read: values alone timed by the block's rate
// (Middle), {u64 time, value} records of a fixed size (Low), or {u64 time, u16 length, bytes}.
enum class ItemLayout { Rated, Timed, Sized };

constexpr size_t RANGE_CHUNK = 4096;
// The restart point's lead reaches the newest value after 6 restarts: a read that the
// inserter overtakes even then cannot keep up with it.
constexpr int MAX_RESTARTS_WITHOUT_VALUES = 16;
constexpr size_t SIZED_ITEM_HEADER = 10;

}  // namespace

ColumnValueList Column::getValuesInTimeRange(time::QuorTime start, time::QuorTime end, bool withStored,
                                             uint64_t limit) const {
    const ColumnInfo& info = *info_;
    sdtsdb_t* db = info.database->engineHandle();
    const uint32_t flags = withStored ? SDTS_CUR_MEMDAT | SDTS_CUR_PERSDAT : SDTS_CUR_MEMDAT;

    // A binary column made with a DATA_SIZE is a fixed-size column to the engine: its items are
    // timed records of that size, not sized ones.
    size_t valueSize = storedValueSize(info);
    if (valueSize == 0 && getNativeDataType(info.dataType) == DataType::Binary && info.options.dataSize > 0)
        valueSize = static_cast<size_t>(info.options.dataSize);
    ItemLayout layout = valueSize == 0                                    ? ItemLayout::Sized
                        : info.options.columnType == ColumnType::Middle ? ItemLayout::Rated
                                                                          : ItemLayout::Timed;
    // The largest item: a chunk offered to the engine holds at least one.
    size_t largest = layout == ItemLayout::Rated   ? valueSize
                     : layout == ItemLayout::Timed ? valueSize + 8
                                                   : lastValueCapacity(info) + SIZED_ITEM_HEADER;
    size_t chunk = std::max(RANGE_CHUNK, largest);

    // The engine keeps the read of this thread and column between calls; it is dropped however
    // the read ends, so that kept reads do not pile up until the database closes.
    struct KeptRead {
        sdtsdb_t* db;
        bool started = false;
        ~KeptRead() {
            if (started) spcf_clean_col_dat(db);
        }
    } kept{db};

    ColumnValueList list{{}, time::QuorTime(0), {}};
    std::vector<ReadItem> items;
    size_t used = 0;
    int idle = 0;
    // A busy ring may overwrite the oldest samples of a read while it runs: the read starts again
    // after the last value taken (from the range's start when none was), and past the values the
    // inserter is about to overwrite. What the ring lost in between is not in the list; after a
    // run of restarts that take nothing at all the read ends with the values it has.
    time::QuorTime from = start;
    int overtaken = 0;  // restarts since a call last delivered values
    for (bool first = true, again = false;; first = again, again = false) {
        if (list.buffer.size() - used < chunk) {
            if (list.buffer.size() >= limit) {
                if (!items.empty()) list.lastTime = time::QuorTime(items.back().time);
                break;
            }
            size_t grown = std::max(list.buffer.size() * 2, RANGE_CHUNK);
            if (grown - used < chunk) grown = used + chunk;
            list.buffer.resize(static_cast<size_t>(std::min<uint64_t>(grown, limit)), 0);
            if (list.buffer.size() - used < largest) {
                if (!items.empty()) list.lastTime = time::QuorTime(items.back().time);
                break;
            }
        }
        spcfpos_t pos{};
        spcfrate_t rate{};
        int32_t n = 0;
        size_t room = std::min<size_t>(list.buffer.size() - used, static_cast<size_t>(INT32_MAX));
        int status = spcf_get_col_dat2(db, info.columnId, flags,
                                       first ? static_cast<uint64_t>(from.nanoseconds()) : 0,
                                       first ? static_cast<uint64_t>(end.nanoseconds() - 1) : 0, &pos, &rate,
                                       list.buffer.data() + used, static_cast<int32_t>(room), &n);
        kept.started = true;
        if (status < 0 && sd_get_err() == SDTS_E_LEFTRING) {
            spcf_clean_col_dat(db);
            kept.started = false;
            // An inserter that keeps overwriting the ring faster than the read copies it: what
            // the read wanted is gone from memory, and the read ends with what it took.
            if (++overtaken > MAX_RESTARTS_WITHOUT_VALUES) break;
            if (!items.empty()) from = time::QuorTime(items.back().time + 1);
            from = restartPointAfterOvertaken(from, overtaken - 1);
            if (from >= end) break;
            again = true;
            continue;
        }
        if (status < 0)
            throw QuorDbException(ErrorId::DB_SPCF_GET_COL_DAT2_ERROR, sd_get_err(), info.name,
                                  toString(info.dataType));
        const uint8_t* at = list.buffer.data() + used;
        size_t taken = 0;
        for (int32_t j = 0; j < n; j++) {
            ReadItem item{0, 0, 0};
            if (layout == ItemLayout::Rated) {
                if (taken + valueSize > room || !(rate.rate > 0)) break;
                // The engine's rule for the record: the first time plus floor(j x period), the period
                // 1e9 / rate computed first (j x 1e9 / rate rounds differently at 3 Hz, 1 ns late); the
                // offset is added in integers, the start, near 2^61 ns, being inexact in double.
                item = {static_cast<int64_t>(rate.ts + static_cast<uint64_t>(j * (1e9 / rate.rate))), used + taken,
                        valueSize};
                taken += valueSize;
            } else if (layout == ItemLayout::Timed) {
                if (taken + 8 + valueSize > room) break;
                uint64_t ts;
                std::memcpy(&ts, at + taken, 8);
                item = {static_cast<int64_t>(ts), used + taken + 8, valueSize};
                taken += 8 + valueSize;
            } else {
                if (taken + SIZED_ITEM_HEADER > room) break;
                uint64_t ts;
                uint16_t length;
                std::memcpy(&ts, at + taken, 8);
                std::memcpy(&length, at + taken + 8, 2);
                if (taken + SIZED_ITEM_HEADER + length > room) break;
                item = {static_cast<int64_t>(ts), used + taken + SIZED_ITEM_HEADER, length};
                taken += SIZED_ITEM_HEADER + length;
            }
            items.push_back(item);
        }
        used += taken;
        if (status == SPCF_NODATA || status == SPCF_CUT || status == SPCF_END) break;
        // A call that keeps saying more without delivering anything would never end the read.
        if (n == 0 && ++idle > 16) break;
        if (n != 0) {
            idle = 0;
            overtaken = 0;
        }
    }
    list.values.reserve(items.size());
    for (const ReadItem& item : items)
        list.values.push_back({time::QuorTime(item.time), list.buffer.data() + item.offset, item.size});
    return list;
}

namespace {

// Records a window the engine set (rc 0) on the column, or throws its refusal.
void recordWindow(ColumnInfo& info, int rc, const std::string& name, int kind, const std::string& parameters) {
    if (rc != 0) throw QuorDbException(ErrorId::DB_SET_WIN_FAILURE, sd_get_err(), name, kind, parameters);
    std::lock_guard<std::mutex> held(info.windowMutex);
    info.windowNames.push_back(name);
}

}  // namespace

void Column::setWindow(const std::string& name, int kind, const std::string& parameters,
                       sdtswincb_t callback, void* context) const {
    ColumnInfo& info = *info_;
    recordWindow(info,
                 sdts_set_win(info.database->engineHandle(), info.columnId, name.c_str(), kind,
                              parameters.c_str(), callback, context),
                 name, kind, parameters);
}

void Column::setWindowFrom(const std::string& name, int kind, const std::string& parameters,
                           sdtswincb_t callback, void* context, time::QuorTime from) const {
    ColumnInfo& info = *info_;
    const uint64_t fromNs = from.nanoseconds() > 0 ? static_cast<uint64_t>(from.nanoseconds()) : 0;
    recordWindow(info,
                 sdts_set_win_from(info.database->engineHandle(), info.columnId, name.c_str(), kind,
                                   parameters.c_str(), callback, context, fromNs),
                 name, kind, parameters);
}

void Column::unsetWindow(const std::string& name) const {
    ColumnInfo& info = *info_;
    if (sdts_unset_win(info.database->engineHandle(), info.columnId, name.c_str()) != 0)
        throw QuorDbException(ErrorId::DB_UNSET_WIN_FAILURE, sd_get_err(), name);
    std::lock_guard<std::mutex> held(info.windowMutex);
    auto it = std::find(info.windowNames.begin(), info.windowNames.end(), name);
    if (it != info.windowNames.end()) info.windowNames.erase(it);
}

bool Column::hasWindow(const std::string& name) const {
    std::lock_guard<std::mutex> held(info_->windowMutex);
    const std::vector<std::string>& names = info_->windowNames;
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> Column::windowNames() const {
    std::lock_guard<std::mutex> held(info_->windowMutex);
    return info_->windowNames;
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
