/*
 * Wraps one open engine database: it creates and reuses columns, reads newest values, writes and
 * deletes stored data, and runs aliases and dictionary transactions. Opening deactivates the
 * engine's columns and remembers the stored ones in dormant_. createColumn turns a request into an
 * engine name that spells out its definition, then takes the catalogue entry, a matching stored
 * column or a new one, and wakes dormant columns of the same name. The recursive maintenanceLock_
 * keeps column changes, synchronisation, deletion by group and keep times apart. Keep times must
 * be set before columns are created, since the memory keep time sizes their rings and is part of
 * their names.
 */
#include "database_corvanta.h"

#include <eci_sql.h>
#include <sd.h>
#include <sdts_col.h>
#include <sdts_get.h>
#include <sdts_sql.h>
#include <sdts_sync.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>

#include "logging.h"
#include "quor_exception.h"

namespace quor::core::db {

namespace {

constexpr const char* OPEN_SUFFIX =
    ";SYNC_WRBSZ=33554432;SYNC_LAG_M=3;SYNC_LAG_L=3;SYNC_PERIOD_L=1;SYNC_PERIOD_M=1;"
    "FILE_CORRUPT=RUN|REMOVE|CHECK;FILE_SYNC=yes;FILE_DEL_LIM=720";

constexpr int64_t NS_PER_SECOND = 1000000000;
constexpr int64_t NS_PER_MINUTE = 60 * NS_PER_SECOND;

// Only the upper end is a real limit; the lower one merely keeps the cast within 32 bits, so
// negative minutes pass through unchanged.
int32_t clampMinutes(int64_t minutes) {
    return static_cast<int32_t>(std::clamp<int64_t>(minutes, INT32_MIN, MAX_STORAGE_KEEP_MINUTES));
}

// The name as one double-quoted SQL name; QuorDbException 55 for a name the scanner cannot take.
std::string quotedName(const std::string& name) {
    // The first call, without a buffer, only asks for the length, which does not count the
    // terminator. A result of 4 bytes is written into a buffer of 5, and the last resize takes the
    // terminator off again.
    int need = eci_sql_quote_name(name.data(), name.size(), nullptr, 0);
    if (need < 0) throw QuorDbException(ErrorId::DB_FAILED_CREATE_COLUMN_ALIAS, sd_get_err());
    std::string out(static_cast<size_t>(need) + 1, '\0');
    eci_sql_quote_name(name.data(), name.size(), out.data(), out.size());
    out.resize(static_cast<size_t>(need));
    return out;
}

// Uses the same error id as a name that cannot be quoted, so callers of the alias methods handle
// one kind of failure for both.
void runAliasStatement(sdtsdb_t* db, const std::string& statement) {
    if (sdts_exec_sql(db, statement.c_str()) < 0)
        throw QuorDbException(ErrorId::DB_FAILED_CREATE_COLUMN_ALIAS, sd_get_err());
}

}  // namespace

// With database set, column x and alias y give ALIAS "x" AS "y" INTO CVDB; and without it the
// statement ends after the alias. Both names are quoted here, so callers pass them raw.
std::string makeAliasStatement(const std::string& engineColumnName, const std::string& alias,
                               bool database) {
    return "ALIAS " + quotedName(engineColumnName) + " AS " + quotedName(alias) +
           (database ? " INTO CVDB;" : ";");
}

std::string makeUnaliasStatement(const std::string& alias, bool database) {
    return "UNALIAS " + quotedName(alias) + (database ? " FROM CVDB;" : ";");
}

// column.name() is the full engine name including the definition behind the colon, so the alias
// points at this one definition of the column.
void Corvanta::setColumnAlias(const std::string& alias, const Column& column, bool database) {
    runAliasStatement(db_, makeAliasStatement(column.name(), alias, database));
}

void Corvanta::unsetColumnAlias(const std::string& alias, bool database) {
    runAliasStatement(db_, makeUnaliasStatement(alias, database));
}

namespace {

// Room for the newest value of a column: its fixed size, else the larger of a binary column's
// DATA_SIZE and its maxLength.
uint64_t lastValueRoom(const Column& column) {
    uint32_t fixed = column.fixedValueSize();
    if (fixed > 0) return fixed;
    const ColumnOptions& o = column.info().options;
    // Both sizes are signed; the outer max with 0 keeps a negative one from turning into a huge
    // unsigned room. A dataSize of 0 with a maxLength of 512 gives 512.
    return static_cast<uint64_t>(std::max(std::max(o.dataSize, o.maxLength), 0));
}

}  // namespace

// The result has one entry per requested column, in the same order. A column without a value keeps
// size 0 and a null data address; an engine failure on one column throws and gives up the whole
// result.
ColumnLastValues Corvanta::getColumnLastValue(const std::vector<Column>& columns) const {
    ColumnLastValues out;
    if (columns.empty()) return out;
    // The buffer is sized once for the largest values possible and does not grow while the engine
    // writes into it. Columns with room for 8 and 512 bytes get 520 together.
    uint64_t total = 0;
    for (const Column& c : columns) total += lastValueRoom(c);
    out.buffer.resize(total);
    out.values.resize(columns.size());
    std::vector<uint64_t> offsets(columns.size(), 0);
    uint64_t used = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
        uint64_t room = lastValueRoom(columns[i]);
        uint64_t ts = 0;
        uint8_t none = 0;
        int r = sdts_get_col_lval(db_, columns[i].columnId(), &ts,
                                  room > 0 ? out.buffer.data() + used : &none,
                                  static_cast<int32_t>(std::min<uint64_t>(room, INT32_MAX)));
        if (r < 0)
            throw QuorDbException(ErrorId::DB_GETTING_LAST_VALUE_ERROR, sd_get_err(),
                                  columns[i].columnId());
        if (r > 0) {
            out.values[i].time = time::QuorTime(static_cast<int64_t>(ts));
            out.values[i].size = static_cast<uint64_t>(r);
            offsets[i] = used;
            // Moves on by the bytes received, not by the room, so values lie back to back. If the
            // first of two columns is empty, the second one's value starts at offset 0.
            used += static_cast<uint64_t>(r);
        }
    }
    for (size_t i = 0; i < columns.size(); ++i)
        if (out.values[i].size > 0) out.values[i].data = out.buffer.data() + offsets[i];
    return out;
}

time::QuorTime Corvanta::getNewestTimeInMemory(const Column& column) const {
    const int32_t id = column.columnId();
    uint64_t first = 0;
    uint64_t newest = 0;
    // An engine failure and an empty memory ring both end as time 0 here. Callers that must tell
    // them apart need Column::getMemoryTimeRange, which throws on a failure.
    if (sdts_get_mem_st_et(db_, &id, 1, &first, &newest) != 1) return time::QuorTime(0);
    return time::QuorTime(static_cast<int64_t>(newest));
}

uint64_t Corvanta::countInMemory(const Column& column, time::QuorTime from, time::QuorTime to) const {
    const int64_t n = sdts_get_cnt_mem(db_, column.columnId(), static_cast<uint64_t>(from.nanoseconds()),
                                       static_cast<uint64_t>(to.nanoseconds()));
    // A negative engine result is reported as 0, so a failed count looks like an empty range.
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

QueryExecuter Corvanta::makeQueryExecuter(const std::string& query, const std::string& timestampUnit,
                                          int omitOption) const {
    QueryOption option;
    option.timestampUnit = stringToTimestampUnit(timestampUnit);
    option.omitOption = intToRecordOmitOption(omitOption);
    // The executer is handed the raw engine handle, which ~Corvanta closes, so it must not be used
    // after this object is gone.
    return QueryExecuter(db_, query, option);
}

namespace {

// Called every second or minute, a failing engine call would write the same line each time: it
// is logged when its error differs from the previous call's, which a success resets.
bool isNewEngineError(std::atomic<int>& last, int err) { return last.exchange(err) != err; }

}  // namespace

void Corvanta::syncColumnDataToStorage() { sync(0); }

void Corvanta::syncForShutdown() { sync(SYNC_MODE_SHUTDOWN); }

// The wait limits only the time to get the lock, not the synchronisation that follows. False means
// that nothing was synchronised; an engine failure throws as in the other variant.
bool Corvanta::syncForShutdown(std::chrono::milliseconds lockWait) {
    const auto deadline = std::chrono::steady_clock::now() + lockWait;
    std::unique_lock<std::recursive_mutex> lock(maintenanceLock_, std::try_to_lock);
    // std::recursive_mutex has no timed lock, so it is polled every 10 ms. The deadline is checked
    // before each sleep: a wait of 25 ms tries at about 0, 10, 20 and 30 ms and then gives up,
    // while a wait of 0 tries once.
    while (!lock.owns_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock.try_lock();
    }
    sync(SYNC_MODE_SHUTDOWN);  // the lock is recursive
    return true;
}

void Corvanta::sync(int mode) {
    // The engine's synchronisation walks every column's slots; activating or dropping a column
    // frees them, so column changes wait for the walk (inserts never take this lock).
    std::lock_guard<std::recursive_mutex> lock(maintenanceLock_);
    if (sdts_sync_db(db_, mode, nullptr) != 0) {
        int err = sd_get_err();
        // Only the log line is held back, the exception is thrown each time. Five calls that end
        // in error 7, error 7, error 9, success and error 9 log the first, third and fifth.
        if (isNewEngineError(lastSyncError_, err)) writeLog(Level::ERROR, "sdts_sync_db() error: %d", err);
        throw QuorDbException(ErrorId::DB_SYNC_COLUMN_STORAGE, err);
    }
    lastSyncError_.store(0);
}

void Corvanta::deleteOldColumnDataFromStorage() {
    std::lock_guard<std::recursive_mutex> lock(maintenanceLock_);
    // The engine gets the three keep times as an array indexed by save group: 0 for Short, 1 for
    // Middle, 2 for Long. The lock keeps setKeepTimes from changing them during the call.
    if (sdts_delete_group(db_, storageKeepMinutes_) != 0) {
        int err = sd_get_err();
        if (isNewEngineError(lastDeleteError_, err)) writeLog(Level::ERROR, "sdts_delete_group() error: %d", err);
        throw QuorDbException(ErrorId::DB_NOT_DELETE_COLUMN_GROUP, err);
    }
    lastDeleteError_.store(0);
}

std::vector<std::filesystem::path> Corvanta::deleteOldFileTypeColumnData() {
    // Runs without maintenanceLock_, so a long deletion of files does not hold up column changes
    // or the synchronisation.
    return fileStore_.periodicDeletionFile();
}

std::string Corvanta::makeOpenString(const std::string& databasePath,
                                     const std::string& additionalParameters) {
    // The additional parameters are put in front without a separator, so a non-empty text must end
    // with ';' itself: "A=1;" gives "A=1;DB_PATH=...". The suffix brings its own leading ';' to
    // end the path.
    return additionalParameters + "DB_PATH=" + databasePath + OPEN_SUFFIX;
}

Corvanta::Corvanta(const std::string& databasePath,
                   const std::filesystem::path& fileTypeDirectory,
                   const std::string& additionalParameters)
    : databasePath_(databasePath), fileStore_(fileTypeDirectory) {
    std::string open = makeOpenString(databasePath, additionalParameters);
    writeLog(Level::INFO, "open corvanta database: %s", open.c_str());
    db_ = sdts_open_db(open.c_str());
    // A throw here leaves the constructor, so the destructor does not run and sdts_close_db is not
    // called with a null handle.
    if (db_ == nullptr) throw QuorDbException(ErrorId::DB_DATABASE_OPEN_ERROR, sd_get_err());
    // Gives the engine the same rule for a column's family that dormant_ uses below, so both group
    // the definitions of one name alike.
    sdts_set_col_family(db_, columnNameFamily);

    // No writer runs yet: a temporary file in the store is what an earlier run left.
    fileStore_.removeTemporariesOfAnEarlierRun();
    writeLog(Level::INFO, "deactivate all corvanta columns");
    // A failed deactivation leaves columns active, which is harmless: creation activates them
    // anyway. The object stays usable.
    try {
        // All deactivations share one dictionary transaction. If one step throws, the
        // transaction's destructor rolls back before the catch block logs, and the constructor
        // still completes.
        SysdicTransaction transaction = openSysdicTransaction();
        for (std::string& engineName : deactivateAllColumns(db_)) {
            // Stored columns are grouped by the name in front of the definition, which is the key
            // wakeEarlierDefinitions looks up. Names without such a part are left out, as no
            // request could match them.
            const size_t family = columnNameFamily(engineName.c_str());
            if (family > 0) dormant_[engineName.substr(0, family)].push_back(std::move(engineName));
        }
        transaction.commit();
    } catch (const QuorException& e) {
        writeLog(Level::ERROR, e);
    }
}

Corvanta::~Corvanta() {
    writeLog(Level::DEBUG, "close corvanta database");
    // Columns, readers and executers made from this object hold or use this handle and end their
    // use with it. The catalogue entries are destroyed only after this body, so their destructors
    // must not call the engine.
    sdts_close_db(db_);
}

std::vector<std::string> Corvanta::deactivateAllColumns(sdtsdb_t* db) {
    std::vector<std::string> stored;
    sdtsdbinfo_t* info = sdts_get_db_info(db);
    if (info == nullptr) {
        writeLog(Level::ERROR, "Could not get db info [%d].\n", sd_get_err());
        return stored;
    }
    // Keys are the columns' names only without a fixed key size; extra open parameters could
    // set one, and a binary key must not be read as a text.
    for (int32_t i = 0; info->key_size == 0 && i < info->col_cnt; ++i) {
        sdtscolinfo_t* col = info->cols[i];
        if (col == nullptr || col->column == nullptr) continue;
        const char* name = static_cast<const char*>(col->column);
        sdts_activate_col(db, name, 0);
        // Only columns written to data files are remembered, for a memory-only column has no
        // values left from an earlier run. The name is copied because the info that owns it is
        // freed below.
        if (col->wrda != 0) stored.emplace_back(name);
    }
    sdts_free_db_info(info);
    return stored;
}

namespace {

// The values' part of an engine column's definition, "double-double-0-" of
// "a/1/x:double-double-0-Ln-36000-N-512-0-0": type, stored type and array size.
std::string_view valuesPart(std::string_view engineName) {
    // The last colon is taken because the name itself may contain some. In the example above, the
    // end moves to 7, 14 and 16 characters behind the colon, which gives "double-double-0-". With
    // fewer than three dashes the whole rest is returned. The view points into the argument, which
    // must outlive it.
    size_t begin = engineName.rfind(':');
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    size_t end = begin;
    for (int field = 0; field < 3 && end != std::string_view::npos; ++field) {
        end = engineName.find('-', end);
        if (end != std::string_view::npos) ++end;
    }
    return engineName.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

}  // namespace

// Activates the stored columns an earlier run left under this name if they hold values of the same
// shape. A request for x:double-double-0-Ln-72000-... wakes x:double-double-0-Ln-36000-..., which
// differs only in its save count, but not x:float-float-0-.... The caller holds maintenanceLock_,
// which guards dormant_.
void Corvanta::wakeEarlierDefinitions(const std::string& name, const std::string& engineName) {
    auto found = dormant_.find(name);
    if (found == dormant_.end()) return;
    std::vector<std::string>& earlier = found->second;
    const std::string_view values = valuesPart(engineName);
    for (auto it = earlier.begin(); it != earlier.end();) {
        if (*it == engineName) {  // made again under this definition: active already
            it = earlier.erase(it);
            continue;
        }
        if (valuesPart(*it) != values) {
            // Values of another type or array size stay dormant, and stay in the list, until a
            // request with their shape comes.
            ++it;
            continue;
        }
        // Its memory ring stays empty (the values of the run that wrote it are in the files) and
        // nothing writes it again; it costs the synchronisation a look each pass.
        writeLog(Level::DEBUG, "Activate db column of an earlier definition `%s`\n", it->c_str());
        if (sdts_activate_col(db_, it->c_str(), 1) != 0)
            writeLog(Level::WARNING, "could not activate db column `%s` [%d]", it->c_str(), sd_get_err());
        // Removed also when the activation failed, so each column is tried once and a later
        // request does not repeat the warning.
        it = earlier.erase(it);
    }
    if (earlier.empty()) dormant_.erase(found);
}

void Corvanta::setKeepTimes(int64_t memorySeconds, int64_t shortMinutes, int64_t middleMinutes,
                            int64_t longMinutes) {
    std::lock_guard guard(maintenanceLock_);
    memoryKeepSeconds_ = memorySeconds;
    // The order must follow toSaveGroup, since sdts_delete_group reads the array by save group.
    storageKeepMinutes_[0] = clampMinutes(shortMinutes);
    storageKeepMinutes_[1] = clampMinutes(middleMinutes);
    storageKeepMinutes_[2] = clampMinutes(longMinutes);
    // The file store works in nanoseconds and gets the clamped minutes, so files and engine data
    // follow the same limits. A plain 64-bit product would overflow above 153,722,867 minutes,
    // hence saturatingMultiply.
    fileStore_.setKeepTimes(saturatingMultiply(memorySeconds, NS_PER_SECOND),
                            saturatingMultiply(storageKeepMinutes_[0], NS_PER_MINUTE),
                            saturatingMultiply(storageKeepMinutes_[1], NS_PER_MINUTE),
                            saturatingMultiply(storageKeepMinutes_[2], NS_PER_MINUTE));
}

int64_t Corvanta::memoryKeepSeconds() const {
    std::lock_guard guard(maintenanceLock_);
    return memoryKeepSeconds_;
}

void Corvanta::storageKeepMinutes(int32_t out[3]) const {
    std::lock_guard guard(maintenanceLock_);
    // Copied under the lock, so the three values come from one call of setKeepTimes and are not a
    // mix of two.
    std::copy_n(storageKeepMinutes_, 3, out);
}

SysdicTransaction Corvanta::openSysdicTransaction() {
    // The lock travels with the returned transaction and is held until that is destroyed. Other
    // threads' column changes and synchronisations wait that long; the owning thread can go on, as
    // the mutex is recursive.
    SysdicTransaction transaction(db_, maintenanceLock_);
    transaction.begin();  // on a throw the transaction's destructor releases the lock
    return transaction;
}

void SysdicTransaction::begin() {
    if (sdts_begin_sysdic(db_) != 0) {
        done_ = true;  // nothing was begun, so there is nothing to roll back
        throw QuorDbException(ErrorId::DB_DATABASE_SYSTEM_DICTIONALY_TRANSACTION_ERROR,
                              sd_get_err(), "begin");
    }
    writeLog(Level::DEBUG, "sysdic transaction begin");
}

void SysdicTransaction::commit() {
    // On a failure done_ stays false, so the destructor still rolls back while the exception
    // leaves the caller.
    if (sdts_commit_sysdic(db_) != 0) {
        throw QuorDbException(ErrorId::DB_DATABASE_SYSTEM_DICTIONALY_TRANSACTION_ERROR,
                              sd_get_err(), "commit");
    }
    done_ = true;
    writeLog(Level::DEBUG, "sysdic transaction commit");
}

void SysdicTransaction::rollback() {
    // The engine's result is not looked at: this also runs from the destructor, where an exception
    // would end the process. Setting done_ keeps the destructor from rolling back a second time.
    sdts_rollback_sysdic(db_);
    done_ = true;
    writeLog(Level::DEBUG, "sysdic transaction rollback");
}

SysdicTransaction::~SysdicTransaction() {
    if (!done_) rollback();  // the lock is released by lock_'s own destructor
}

std::shared_ptr<Corvanta> openCorvanta(const std::string& databasePath,
                                       const std::filesystem::path& fileTypeDirectory,
                                       const std::string& additionalParameters) {
    std::error_code ec;
    // An existing directory is no error. It must be there before the constructor below runs, which
    // clears temporary files in it.
    std::filesystem::create_directories(fileTypeDirectory, ec);
    if (ec) {
        throw QuorSysException(ErrorId::DB_CREATING_FILE_TYPE_COLUMN_DIRECTORY_FAILED, ec.value(),
                               fileTypeDirectory.string());
    }
    return std::make_shared<Corvanta>(databasePath, fileTypeDirectory, additionalParameters);
}

}  // namespace quor::core::db

namespace quor::core::db {

namespace {

// Used both where a column is created and where a stored one is compared. If the two places
// differed, a column with a computed count of 4, created with 10, would never match and would be
// dropped and made anew at each start.
constexpr int32_t MIN_SAVE_COUNT = 10;

bool isScalarOrOne(uint16_t n) { return n <= 1; }

std::string fixed5(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.5f", v);
    return buf;
}

std::string general6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The conversion's stored type as given, else the native type of the column's type.
const char* storedName(DataType type, const ColumnOptions& options) {
    if (options.conversion && options.conversion->storedType != DataType::None)
        return getMetaDataTypeLabel(options.conversion->storedType);
    return getMetaDataTypeLabel(getNativeDataType(type));
}

bool parsesTo(const char* text, DataType expected, uint16_t arraySize) {
    DataType type = DataType::None;
    uint16_t size = 0;
    if (!parseCorvantaDatatype(text, type, size)) return false;
    // The engine knows only native types, so the expected type is reduced to its native one before
    // the comparison.
    if (type != getNativeDataType(expected)) return false;
    // The engine writes no count for one element, so 0, 1 and no count all mean one.
    return isScalarOrOne(size) ? isScalarOrOne(arraySize) : size == arraySize;
}

bool storedColumnMatches(const sdtscolinfo_t& info, DataType type, uint16_t arraySize,
                         const ColumnOptions& options, int32_t saveCount) {
    // Checks what the engine recorded against what makeColumnParameters would ask for. On false,
    // createColumn drops the column and makes a new one, so a check that is too strict costs
    // stored values. The maximum length, the index and the conversion's expression are not
    // compared.
    if (!parsesTo(info.dtype_in, type, arraySize)) return false;
    // Several data types can share one native type; the META_QUORDATATYPE entry written at
    // creation tells them apart.
    if (parseMetaDataType(info.meta, info.metacnt) != type) return false;
    if (type == DataType::Binary && info.dsz != options.dataSize) return false;
    if (options.columnType == ColumnType::Low) {
        if (info.ctype != 101 && info.ctype != 102) return false;
    } else {
        if (info.ctype != 11 || info.hmsmpl != options.samplingRate) return false;
        // Creation leaves COMP_UNIT out for 0 and below, so every such request is compared as 0.
        if (info.cunit != std::max(options.compressionUnit, 0)) return false;
    }
    if (info.scnt != std::max(saveCount, MIN_SAVE_COUNT)) return false;
    if (!parsesTo(info.dtype_db, storedTypeOf(type, options), arraySize)) return false;
    // A memory-only column has no save group to compare; it is enough that the engine does not
    // write it.
    if (options.storageGroup == StorageGroup::None) return info.wrda == 0;
    return info.wrda != 0 && info.savegrp == toSaveGroup(options.storageGroup);
}

// Must see the request before normaliseOptions, which would replace a missing rate by 10 and so
// hide a Middle column without one.
void checkRequest(DataType type, const ColumnOptions& options) {
    if (type == DataType::None)
        throw QuorException(ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS, "type", "None");
    // Codes without a name cannot be written into the engine column name.
    if (getMetaDataTypeLabel(type) == nullptr)
        throw QuorException(ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS, "type",
                            static_cast<int32_t>(type));
    if (options.conversion && options.conversion->storedType != DataType::None &&
        getMetaDataTypeLabel(options.conversion->storedType) == nullptr)
        throw QuorException(ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS, "storedType",
                            static_cast<int32_t>(options.conversion->storedType));
    if (options.columnType != ColumnType::Low && options.columnType != ColumnType::Middle)
        throw QuorException(ErrorId::DB_UNSUPPORTED_COLUMN_TYPE, "ColumnType",
                            toString(options.columnType));
    if (type == DataType::ComplexDouble || type == DataType::Json || type == DataType::Bson ||
        type == DataType::MessagePack)
        throw QuorException(ErrorId::DB_UNSUPPORTED_COLUMN_TYPE, "DataType", toString(type));
    if (options.columnType == ColumnType::Middle) {
        if (options.samplingRate == 0)
            throw QuorException(ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS,
                                "samplingRate", options.samplingRate);
        // A range of numeric codes: a type placed between String and ComponentStatus in DataType
        // is refused for Middle columns as well.
        auto code = static_cast<int32_t>(type);
        if (code >= static_cast<int32_t>(DataType::String) &&
            code <= static_cast<int32_t>(DataType::ComponentStatus))
            throw QuorException(ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS,
                                "ColumnType::Middle", toString(type));
    }
}

// What a request declares as its rate; a negative one declares none.
double declaredRateOf(const ColumnOptions& requested) {
    return requested.samplingRate > 0 ? requested.samplingRate : 0;
}

}  // namespace

int32_t computeSaveCount(int64_t memoryKeepSeconds, double samplingRate) {
    // In double and then checked: a product beyond 32 bits must not wrap into a tiny ring.
    double product = std::trunc(static_cast<double>(memoryKeepSeconds) * samplingRate);
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    // Keeping 3600 seconds at 10 per second gives 36000; at 1,000,000 per second it would be
    // 3.6e9, beyond the 32-bit limit, and throws.
    if (!(product >= static_cast<double>(INT32_MIN) && product <= static_cast<double>(INT32_MAX)))
        throw QuorException(ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS, "samplingRate",
                            samplingRate);
    return static_cast<int32_t>(product);
}

std::string makeColumnName(const std::string& name, DataType type, uint16_t arraySize,
                           const ColumnOptions& options, int32_t saveCount) {
    // Stored columns are found again by this exact text, so a change of its format cuts them off
    // from later requests. The conversion's expression and the condition are not part of it; two
    // requests differing only in those share one column. The save count appears as computed,
    // before it is raised to MIN_SAVE_COUNT.
    std::string text = name + ":" + getMetaDataTypeLabel(type) + "-" +
                       storedName(type, options) + "-" +
                       std::to_string(arraySize) + "-";
    if (options.columnType == ColumnType::Low)
        text += options.useIndex ? "Ly" : "Ln";
    else
        text += "M" + fixed5(options.samplingRate);
    // The first letter of the group's name stands for it: N, S, M or L.
    text += "-" + std::to_string(saveCount) + "-" + toString(options.storageGroup)[0] + "-" +
            std::to_string(options.maxLength) + "-" + std::to_string(options.dataSize) + "-" +
            std::to_string(options.compressionUnit);
    return text;
}

size_t columnNameFamily(const char* engineName) {
    // Must fit makeColumnName, which puts its definition behind the last colon: "a/1/x:double-..."
    // gives 5, the length of "a/1/x". A result of 0 means that there is no name part.
    const char* colon = std::strrchr(engineName, ':');
    return colon != nullptr ? static_cast<size_t>(colon - engineName) : 0;
}

std::string makeColumnParameters(DataType type, uint16_t arraySize, const ColumnOptions& options,
                                 int32_t saveCount) {
    DataType native = getNativeDataType(type);
    std::string text;
    if (options.columnType == ColumnType::Low) {
        text = "COL_TYPE=L";
        // A limit on the length is given only for values of varying length; a fixed binary size
        // goes in as DATA_SIZE at the end instead.
        if ((native == DataType::String || native == DataType::Binary) && options.dataSize == 0)
            text += ";LV_MAX=" + std::to_string(options.maxLength);
        // The index concerns the data files, so a memory-only column gets no USE_IDX at all.
        if (options.storageGroup != StorageGroup::None)
            text += options.useIndex ? ";USE_IDX=Yes" : ";USE_IDX=No";
    } else {
        text = "COL_TYPE=M;SMPL_RATE=" + general6(options.samplingRate) + ";MM_COUNT=100";
        if (options.compressionUnit > 0)
            text += ";COMP_UNIT=" + std::to_string(options.compressionUnit);
    }
    text += ";SAVE_COUNT=" + std::to_string(std::max(saveCount, MIN_SAVE_COUNT));
    text += ";DATA_TYPE_IN=" + getDataTypeArrayLabel(type, arraySize);
    text += ";DATA_TYPE_DB=" + getDataTypeArrayLabel(storedTypeOf(type, options), arraySize);
    text += std::string(";META_QUORDATATYPE=") + getMetaDataTypeLabel(type);
    switch (options.storageGroup) {
    case StorageGroup::None: text += ";WR_DATA=No"; break;
    case StorageGroup::Short: text += ";WR_DATA=Yes;SAVE_GROUP=0"; break;
    case StorageGroup::Middle: text += ";WR_DATA=Yes;SAVE_GROUP=1"; break;
    case StorageGroup::Long: text += ";WR_DATA=Yes;SAVE_GROUP=2"; break;
    }
    if (native == DataType::Binary && options.dataSize > 0)
        text += ";DATA_SIZE=" + std::to_string(options.dataSize);
    return text;
}

sdtscolinfo* getExistingColumn(sdtsdb_t* db, const std::string& engineName) {
    // A column made for the first time is no error: asking sdts_get_col would record 182202 and
    // so write an error line into the engine's log, which the data-loss report reads.
    int32_t cid = 0;
    if (sdts_is_exists_col(db, engineName.c_str(), &cid) != 1) return nullptr;
    // The column is activated before its info is read, since opening the database deactivated it.
    // A failed activation gives null like a missing column, and createColumn then tries to create
    // it. The caller frees the result with sdts_free_col_info.
    if (sdts_activate_col(db, engineName.c_str(), 1) != 0) return nullptr;
    return sdts_get_col_info(db, cid);
}

std::string getDbColumnInfoMessage(const sdtscolinfo& info) {
    std::ostringstream out;
    out << "column:     " << static_cast<const char*>(info.column) << "\n"
        << "  ctype:    " << info.ctype << "\n"
        << "  dsz:      " << info.dsz << "\n"
        << "  rsz:      " << info.rsz << "\n"
        << "  scnt:     " << info.scnt << "\n"
        << "  icnt:     " << info.icnt << "\n"
        << "  act:      " << info.act << "\n"
        << "  dtype:    " << info.dtype << "\n"
        << "  dtype_in: " << info.dtype_in << "\n"
        << "  dtype_db: " << info.dtype_db << "\n";
    if (info.colpar == nullptr) return out.str();  // nothing more is written after a gap
    out << "  colpar:   " << info.colpar << "\n"
        << "  msst:     " << info.msst << "\n"
        << "  mset:     " << info.mset << "\n"
        << "  mscnt:    " << info.mscnt << "\n"
        << "  hmsmpl:   " << info.hmsmpl << "\n"
        << "  hmst:     " << info.hmst << "\n"
        << "  mmmax:    " << info.mmmax << "\n"
        << "  mmspos:   " << info.mmspos << "\n"
        << "  mmucnt:   " << info.mmucnt << "\n"
        << "  micnt:    " << info.micnt << "\n"
        << "  mminfo:   " << static_cast<const void*>(info.mminfo) << "\n"
        << "  wdcnt:    " << info.wdcnt << "\n"
        << "  wrda:     " << info.wrda << "\n"
        << "  cid:      " << info.cid << "\n"
        << "  sid:      " << static_cast<uint32_t>(info.sid) << "\n"
        << "  cunit:    " << info.cunit << "\n"
        << "  metacnt:  " << info.metacnt << "\n";
    for (int32_t i = 0; i < info.metacnt; ++i) {
        const sdtscolmetainfo_t& m = info.meta[i];
        // An entry without key or value ends the message early, as a missing colpar does; the save
        // group is then left out.
        if (m.key == nullptr || m.value == nullptr) return out.str();
        out << "    " << m.key << ": " << m.value << "\n";
    }
    out << "  savegrp:  " << info.savegrp << "\n";
    return out.str();
}

Column Corvanta::createColumn(const std::string& name, DataType type, uint16_t arraySize,
                              const ColumnOptions& requested) {
    checkRequest(type, requested);
    // Comes before the save count, so a Low column without a rate is sized with 10 values per
    // second: 36000 for 3600 seconds. Everything up to the lock only checks and builds texts, so a
    // refused request changes nothing.
    ColumnOptions options = normaliseOptions(type, arraySize, requested);
    int32_t saveCount = computeSaveCount(memoryKeepSeconds(), options.samplingRate);
    std::string engineName = makeColumnName(name, type, arraySize, options, saveCount);
    std::string parameters = makeColumnParameters(type, arraySize, options, saveCount);

    std::lock_guard guard(maintenanceLock_);
    // An equal name means an equal engine definition, so only the conversion, the condition and
    // the declared rate are taken over. Existing handles share this entry, so the rebuilt
    // filtering window applies to them too.
    if (auto hit = catalogue_.find(engineName); hit != catalogue_.end()) {
        hit->second.options.conversion = options.conversion;
        hit->second.options.condition = options.condition;
        hit->second.declaredRate.store(declaredRateOf(requested), std::memory_order_relaxed);
        Column column(&hit->second);
        column.setActivity(true);
        hit->second.setupFilteringWindow();
        return column;
    }

    // Frees the info on every way out, also when the removal or creation below throws. It may be
    // null, and the deleter is not called then.
    std::unique_ptr<sdtscolinfo_t, void (*)(sdtscolinfo_t*)> stored(
        getExistingColumn(db_, engineName), sdts_free_col_info);
    int32_t columnId = -1;
    // A matching column is taken over with its id, and so with the values an earlier run stored.
    if (stored && storedColumnMatches(*stored, type, arraySize, options, saveCount)) {
        columnId = stored->cid;
    } else {
        if (stored) {
            writeLog(Level::WARNING, [&](Log& log) {
                log.log("database column consistency error: cname=%s", engineName.c_str());
                log << getDbColumnInfoMessage(*stored);
            });
            if (removeColumn(engineName) != 0)
                throw QuorDbException(ErrorId::DB_NOT_REMOVE_COLUMN, sd_get_err());
        }
        writeLog(Level::DEBUG, "Create db column `%s`: `%s`\n", engineName.c_str(),
                 parameters.c_str());
        columnId = sdts_create_col(db_, engineName.c_str(), parameters.c_str());
        if (columnId < 0) throw QuorDbException(ErrorId::DB_FAILED_CREATE_COLUMN, sd_get_err());
    }
    // Called once the column itself is active, because a dormant entry of the same definition is
    // dropped from the list there without being activated.
    wakeEarlierDefinitions(name, engineName);
    auto [entry, added] =
        catalogue_.try_emplace(engineName, this, engineName, type, arraySize, options, columnId);
    // Taken from the request and not from the normalised options, whose default of 10 would pass
    // for a declared rate. Relaxed order is enough, as no other data is published with the number.
    entry->second.declaredRate.store(declaredRateOf(requested), std::memory_order_relaxed);
    entry->second.setupFilteringWindow();
    return Column(&entry->second);
}

int Corvanta::removeColumn(const std::string& engineName) {
    // Works on the engine alone and leaves catalogue_ as it is; createColumn calls it only for a
    // name without an entry. A result other than 0 is a failure for the caller to report.
    return sdts_drop_col(db_, engineName.c_str());
}

std::vector<Column> Corvanta::listColumns(const std::string& prefix) {
    std::lock_guard guard(maintenanceLock_);
    std::vector<Column> columns;
    // The catalogue is sorted by name, so all names with the prefix follow one another and the
    // walk stops at the first that differs. An empty prefix lists everything; "a/1" also finds
    // "a/10/x", which "a/1/" does not.
    for (auto it = catalogue_.lower_bound(prefix);
         it != catalogue_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        columns.emplace_back(&it->second);
    return columns;
}

std::unique_ptr<MultiColumnReader> Corvanta::getColumnWindowReader(const std::vector<Column>& columns,
                                                                   time::QuorTime start,
                                                                   const ColumnWindowOptions& options,
                                                                   uint64_t bufferLimit) const {
    if (columns.empty()) return std::make_unique<EmptyReader>(start, 1'000'000'000);
    return std::make_unique<ColumnWindowReader>(db_, columns, start, options, bufferLimit);
}

std::unique_ptr<MultiColumnReader> Corvanta::getAggregationReader(const std::vector<Column>& columns,
                                                                  time::QuorTime start, time::QuorTime end,
                                                                  int64_t interval,
                                                                  const AggregationOptions& options) const {
    return std::make_unique<AggregationReader>(db_, columns, start, end, interval, options);
}

}  // namespace quor::core::db
