// The one database object of the process over the engine's stored time-series database.
#pragma once

#include <sdts_db.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <vector>

#include "aggregation_reader.h"
#include "column.h"
#include "column_info.h"
#include "column_window_reader.h"
#include "data_loss_reporter.h"
#include "file_type_helper.h"
#include "late_insert_watch.h"
#include "query_executer.h"

struct sdtscolinfo;

namespace quor::core::db {

class Corvanta;

// The calling thread's system-dictionary transaction. It holds the database object's
// maintenance lock from opening until destruction; an unfinished transaction rolls back.
class SysdicTransaction {
public:
    // The lock moves with the transaction; the moved-from value neither rolls back nor unlocks.
    SysdicTransaction(SysdicTransaction&& other) noexcept
        : done_(other.done_), db_(other.db_), lock_(std::move(other.lock_)) {
        other.done_ = true;
    }
    SysdicTransaction(const SysdicTransaction&) = delete;
    SysdicTransaction& operator=(const SysdicTransaction&) = delete;
    SysdicTransaction& operator=(SysdicTransaction&&) = delete;
    ~SysdicTransaction();

    void begin();
    void commit();
    void rollback();

private:
    friend class Corvanta;
    SysdicTransaction(sdtsdb_t* db, std::recursive_mutex& lock) : db_(db), lock_(lock) {}

    bool done_ = false;
    sdtsdb_t* db_;
    std::unique_lock<std::recursive_mutex> lock_;
};

// Storage keep times are handed to the engine as 32-bit minutes; longer settings are held at
// the largest such value.
constexpr int64_t MAX_STORAGE_KEEP_MINUTES = INT32_MAX;

// The newest values of several columns. The value addresses point into buffer and stay valid
// while the result lives and is not changed.
struct ColumnLastValues {
    std::vector<ColumnValue> values;
    std::vector<uint8_t> buffer;
};

class Corvanta {
public:
    Corvanta(const std::string& databasePath, const std::filesystem::path& fileTypeDirectory,
             const std::string& additionalParameters);
    ~Corvanta();
    Corvanta(const Corvanta&) = delete;
    Corvanta& operator=(const Corvanta&) = delete;

    // Memory keep time in seconds; storage keep times of Short, Middle, Long in minutes.
    void setKeepTimes(int64_t memorySeconds, int64_t shortMinutes, int64_t middleMinutes,
                      int64_t longMinutes);
    int64_t memoryKeepSeconds() const;
    // Copies the three storage keep minutes (Short, Middle, Long) into out.
    void storageKeepMinutes(int32_t out[3]) const;

    SysdicTransaction openSysdicTransaction();
    // The recursive maintenance lock, held until the returned lock ends. For callers whose own
    // lock is held around createColumn: they take this one first, so the order is always
    // maintenance lock, then theirs.
    std::unique_lock<std::recursive_mutex> lockMaintenance() {
        return std::unique_lock<std::recursive_mutex>(maintenanceLock_);
    }

    // Creates the engine column of this definition, or reuses the stored or catalogued one, and
    // makes it active. Refused requests throw QuorException 36 or 38; engine refusals throw
    // QuorDbException 56 (creation) or 63 (dropping a stored column that does not match).
    Column createColumn(const std::string& name, DataType type, uint16_t arraySize,
                        const ColumnOptions& options);
    // Drops an engine column; the engine's result. The catalogue keeps its entry.
    int removeColumn(const std::string& engineName);
    // Handles of the catalogue entries whose engine name begins with prefix, in name order.
    std::vector<Column> listColumns(const std::string& prefix);

    // Makes every column of the database inactive; columns become active again when created.
    // The names of those that write to storage.
    static std::vector<std::string> deactivateAllColumns(sdtsdb_t* db);

    // SQL aliases of columns. The database flag keeps the alias in the database's persistence
    // file (INTO / FROM CVDB). The engine refusing the statement throws QuorDbException 55.
    void setColumnAlias(const std::string& alias, const Column& column, bool database);
    void unsetColumnAlias(const std::string& alias, bool database);
    // An executer of one SQL text: the timestamp unit by name ("nanosecond" .. "second", any
    // case; anything else is nanosecond) and the omit option 0..2 (anything else is 0).
    QueryExecuter makeQueryExecuter(const std::string& query, const std::string& timestampUnit,
                                    int omitOption) const;
    // The newest value of each column, one entry per column in order; a column without a value
    // gets an empty entry. QuorDbException 47 (column id) when the engine fails for a column.
    ColumnLastValues getColumnLastValue(const std::vector<Column>& columns) const;
    // The time of the column's newest value in memory; 0 when memory holds none or the engine
    // cannot tell. Takes no lock beside the inserting thread: for readers that poll every column.
    time::QuorTime getNewestTimeInMemory(const Column& column) const;
    // The number of the column's values in memory with times in [from, to]; 0 when it holds none
    // or the engine cannot tell.
    uint64_t countInMemory(const Column& column, time::QuorTime from, time::QuorTime to) const;
    // Writes the in-memory data to storage: every interval whose lag has passed; QuorDbException
    // 53 when the engine fails. An engine error is logged when it differs from the last call's.
    void syncColumnDataToStorage();
    // Writes everything in memory, the intervals still open included (the engine's shutdown
    // mode), for a process that ends without closing the database; QuorDbException 53 when the
    // engine fails.
    void syncForShutdown();
    // The same, for a process about to end while a thread it gave up on may hold the maintenance
    // lock for good (a premain, a set-up pass): false, nothing written, when the lock was not
    // free within lockWait.
    bool syncForShutdown(std::chrono::milliseconds lockWait);
    // Deletes stored data past the storage keep times of Short, Middle and Long under the
    // maintenance lock; QuorDbException 51 when the engine fails.
    void deleteOldColumnDataFromStorage();
    // Deletes the expired files of file-type columns; the paths that could not be removed.
    std::vector<std::filesystem::path> deleteOldFileTypeColumnData();
    // A window reader over the columns from start, or, for an empty list, a reader of empty
    // one-second windows. bufferLimit bounds one block (0: no limit).
    std::unique_ptr<MultiColumnReader> getColumnWindowReader(const std::vector<Column>& columns,
                                                             time::QuorTime start,
                                                             const ColumnWindowOptions& options,
                                                             uint64_t bufferLimit) const;
    // An aggregation reader over [start, end) in steps of interval nanoseconds; opens its cursor
    // at once.
    std::unique_ptr<MultiColumnReader> getAggregationReader(const std::vector<Column>& columns,
                                                            time::QuorTime start, time::QuorTime end,
                                                            int64_t interval,
                                                            const AggregationOptions& options) const;
    // A reader of the engine's data-loss lines logged from since on.
    DataLossReporter getDataLossReporter(time::QuorTime since) const { return DataLossReporter(db_, since); }

    // Values stored behind their readers' reads, told by every insert (late_insert_watch.h).
    LateInsertWatch& lateInserts() const { return lateInserts_; }

    sdtsdb_t* engineHandle() const { return db_; }
    const std::string& databasePath() const { return databasePath_; }
    const FileTypeHelper& fileStore() const { return fileStore_; }
    FileTypeHelper& fileStore() { return fileStore_; }
    // The engine open string built from the constructor's arguments.
    static std::string makeOpenString(const std::string& databasePath,
                                      const std::string& additionalParameters);

private:
    static constexpr int SYNC_MODE_SHUTDOWN = 2;
    void sync(int mode);
    // Activates the stored engine columns of name's earlier definitions whose values read as
    // engineName's, so that a query by the column's alias reaches what they hold. Lock held.
    void wakeEarlierDefinitions(const std::string& name, const std::string& engineName);

    sdtsdb_t* db_ = nullptr;
    std::atomic<int> lastSyncError_{0};    // engine error of the last failed synchronisation, 0 after a success
    std::atomic<int> lastDeleteError_{0};  // the same for the deletion of old data
    std::string databasePath_;
    int64_t memoryKeepSeconds_ = 0;       // guarded by maintenanceLock_
    int32_t storageKeepMinutes_[3] = {};  // guarded by maintenanceLock_
    FileTypeHelper fileStore_;            // keep times written under maintenanceLock_
    std::map<std::string, ColumnInfo> catalogue_;  // guarded by maintenanceLock_
    // The stored engine columns left inactive at the start, by the caller's name they were made
    // under (columnNameFamily); taken out once woken. Guarded by maintenanceLock_.
    std::map<std::string, std::vector<std::string>> dormant_;
    mutable std::recursive_mutex maintenanceLock_;
    mutable LateInsertWatch lateInserts_;
};

// The engine column name, which holds the whole definition, and the engine parameter string of
// a column with normalised options. saveCount is the memory keep time times the rate.
std::string makeColumnName(const std::string& name, DataType type, uint16_t arraySize,
                           const ColumnOptions& options, int32_t saveCount);
// The length of the caller's name in an engine column name (before the definition's ':'), which
// the engine takes as the column's family: a query naming a column through its alias reads the
// values its earlier definitions hold as well. 0 when the name has no ':'.
size_t columnNameFamily(const char* engineName);
// The ALIAS and UNALIAS statements of setColumnAlias and unsetColumnAlias. Names are quoted
// for the SQL scanner (a '"' doubled, '\\' written twice), so a name from outside is always one
// name; a name holding a zero byte throws QuorDbException 55.
std::string makeAliasStatement(const std::string& engineColumnName, const std::string& alias,
                               bool database);
std::string makeUnaliasStatement(const std::string& alias, bool database);
std::string makeColumnParameters(DataType type, uint16_t arraySize, const ColumnOptions& options,
                                 int32_t saveCount);
// The memory keep time in seconds times the sampling rate, truncated; QuorException 36
// ("samplingRate", the rate) when that does not fit 32 bits.
int32_t computeSaveCount(int64_t memoryKeepSeconds, double samplingRate);

// The engine's information record of a stored column after activating it; null when the
// column is unknown or cannot be activated. Freed with sdts_free_col_info.
sdtscolinfo* getExistingColumn(sdtsdb_t* db, const std::string& engineName);
// One line per field of the record, for the log.
std::string getDbColumnInfoMessage(const sdtscolinfo& info);

// Creates the file-type data directory (QuorSysException 34 when it cannot be made) and opens
// the database object.
std::shared_ptr<Corvanta> openCorvanta(const std::string& databasePath,
                                       const std::filesystem::path& fileTypeDirectory,
                                       const std::string& additionalParameters);

}  // namespace quor::core::db
