/*
 * Opens the engine database, holds its handle until destruction, and guards changes to the system
 * dictionary and the keep times. Opening runs in a fixed order: the file directory is made first,
 * then the engine is opened, then the columns it already knows are deactivated in one transaction.
 * Transactions and keep times share one maintenance lock, so a keep time change from another
 * thread waits until a running transaction object is gone. A transaction that ends without a
 * successful commit is rolled back by its destructor.
 */
#include "database_corvanta.h"

#include <sd.h>
#include <sdts_col.h>

#include <algorithm>
#include <system_error>

#include "logging.h"
#include "quor_exception.h"

namespace quor::core::db {

namespace {

constexpr const char* OPEN_SUFFIX =
    ";SYNC_WRBSZ=33554432;SYNC_LAG_M=3;SYNC_LAG_L=3;SYNC_PERIOD_L=1;SYNC_PERIOD_M=1;"
    "FILE_CORRUPT=RUN|REMOVE|CHECK;FILE_SYNC=yes;FILE_DEL_LIM=720";

constexpr int64_t NS_PER_SECOND = 1000000000;
constexpr int64_t NS_PER_MINUTE = 60 * NS_PER_SECOND;

// Clamps while still in 64 bits, since narrowing first could turn a huge keep time into a small or
// negative one.
int32_t clampMinutes(int64_t minutes) {
    return static_cast<int32_t>(std::clamp<int64_t>(minutes, INT32_MIN, MAX_STORAGE_KEEP_MINUTES));
}

}  // namespace

// No separator is added after additionalParameters, so a non-empty text has to end with its own
// semicolon; the suffix brings the one that ends the path.
std::string Corvanta::makeOpenString(const std::string& databasePath,
                                     const std::string& additionalParameters) {
    return additionalParameters + "DB_PATH=" + databasePath + OPEN_SUFFIX;
}

Corvanta::Corvanta(const std::string& databasePath,
                   const std::filesystem::path& fileTypeDirectory,
                   const std::string& additionalParameters)
    : databasePath_(databasePath), fileStore_(fileTypeDirectory) {
    std::string open = makeOpenString(databasePath, additionalParameters);
    writeLog(Level::INFO, "open corvanta database: %s", open.c_str());
    db_ = sdts_open_db(open.c_str());
    // The destructor does not run after this throw, and with a null handle there is nothing to
    // close.
    if (db_ == nullptr) throw QuorDbException(ErrorId::DB_DATABASE_OPEN_ERROR, sd_get_err());

    writeLog(Level::INFO, "deactivate all corvanta columns");
    // A failed deactivation leaves columns active, which is harmless: creation activates them
    // anyway. The object stays usable.
    try {
        SysdicTransaction transaction = openSysdicTransaction();
        deactivateAllColumns(db_);
        transaction.commit();
    } catch (const QuorException& e) {
        writeLog(Level::ERROR, e);
    }
}

Corvanta::~Corvanta() {
    writeLog(Level::DEBUG, "close corvanta database");
    sdts_close_db(db_);
}

// Expects an open transaction, as the constructor provides. The result for a single column is not
// checked, so one refusal doesn't stop the rest.
void Corvanta::deactivateAllColumns(sdtsdb_t* db) {
    sdtsdbinfo_t* info = sdts_get_db_info(db);
    if (info == nullptr) {
        writeLog(Level::ERROR, "Could not get db info [%d].\n", sd_get_err());
        return;
    }
    for (int32_t i = 0; i < info->col_cnt; ++i) {
        sdtscolinfo_t* col = info->cols[i];
        // This layer opens the database with text keys, so a column's key is its name.
        if (col == nullptr || col->column == nullptr) continue;
        sdts_activate_col(db, static_cast<const char*>(col->column), 0);
    }
    // Freed only after the loop, because the column names passed to the engine are read from this
    // structure.
    sdts_free_db_info(info);
}

void Corvanta::setKeepTimes(int64_t memorySeconds, int64_t shortMinutes, int64_t middleMinutes,
                            int64_t longMinutes) {
    std::lock_guard guard(maintenanceLock_);
    memoryKeepSeconds_ = memorySeconds;
    storageKeepMinutes_[0] = clampMinutes(shortMinutes);
    storageKeepMinutes_[1] = clampMinutes(middleMinutes);
    storageKeepMinutes_[2] = clampMinutes(longMinutes);
    // The file store gets the clamped minutes, so its files and the engine groups follow the same
    // limits. A plain product could overflow: 2147483647 minutes is about 1.3e20 ns, while int64
    // ends near 9.2e18.
    fileStore_.setKeepTimes(saturatingMultiply(memorySeconds, NS_PER_SECOND),
                            saturatingMultiply(storageKeepMinutes_[0], NS_PER_MINUTE),
                            saturatingMultiply(storageKeepMinutes_[1], NS_PER_MINUTE),
                            saturatingMultiply(storageKeepMinutes_[2], NS_PER_MINUTE));
}

int64_t Corvanta::memoryKeepSeconds() const {
    std::lock_guard guard(maintenanceLock_);
    return memoryKeepSeconds_;
}

// Copies all three under one lock, so a caller never sees half of a change; the indexes are the
// save groups 0, 1 and 2.
void Corvanta::storageKeepMinutes(int32_t out[3]) const {
    std::lock_guard guard(maintenanceLock_);
    std::copy_n(storageKeepMinutes_, 3, out);
}

SysdicTransaction Corvanta::openSysdicTransaction() {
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
    // On failure done_ stays false, so the destructor still rolls back. After success the lock is
    // held until the object is destroyed.
    if (sdts_commit_sysdic(db_) != 0) {
        throw QuorDbException(ErrorId::DB_DATABASE_SYSTEM_DICTIONALY_TRANSACTION_ERROR,
                              sd_get_err(), "commit");
    }
    done_ = true;
    writeLog(Level::DEBUG, "sysdic transaction commit");
}

void SysdicTransaction::rollback() {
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
    // A directory that already exists is no error here.
    std::filesystem::create_directories(fileTypeDirectory, ec);
    if (ec) {
        throw QuorSysException(ErrorId::DB_CREATING_FILE_TYPE_COLUMN_DIRECTORY_FAILED, ec.value(),
                               fileTypeDirectory.string());
    }
    return std::make_shared<Corvanta>(databasePath, fileTypeDirectory, additionalParameters);
}

}  // namespace quor::core::db
