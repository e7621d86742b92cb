/*
 * Exercises starting the engine, opening a database on it, and the transactions and retention
 * settings of the opened database. An engine from init is alive in each test that opens a
 * database, and the database is released before it. Failures are checked through the exception's
 * id, its system or database error number and its arguments, so a refusal has to be reported in
 * that form and not only thrown. Several tests close and reopen the same folder, because what was
 * stored shows only in a fresh open.
 */
#include "database.h"
#include "database_corvanta.h"

#include <gtest/gtest.h>
#include <sd.h>
#include <sdts_col.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "../../../core/foundation/tests/test_dir.h"
#include "quor_exception.h"

namespace quor::core::db {
namespace {

using quor::core::testing::TempDir;

// Without a directory the ECI_LOG_FILE entry is left out altogether. With one, "/detection" is
// appended and the value is quoted, with a backslash put before each quote and backslash: /a"b\c
// becomes /a\"b\\c/detection.
TEST(DatabaseEngineStart, StartString) {
    struct Case {
        const char* dir;
        const char* expected;
    } cases[] = {
        {"", "GVAR_MAX_COUNT=64;PVAR_MAX_COUNT=64;"},
        {"/var/log/q", "GVAR_MAX_COUNT=64;PVAR_MAX_COUNT=64;ECI_LOG_FILE=\"/var/log/q/detection\""},
        {"/a\"b\\c", "GVAR_MAX_COUNT=64;PVAR_MAX_COUNT=64;ECI_LOG_FILE=\"/a\\\"b\\\\c/detection\""},
    };
    for (const Case& c : cases) EXPECT_EQ(makeStartString(c.dir), c.expected) << c.dir;
}

TEST(DatabaseEngineStart, CreatesLogDirectoryAndStarts) {
    TempDir tmp;
    {
        // Two missing levels are asked for, so init has to create the parents too. The block ends
        // this engine before the next init runs.
        Database engine = init(tmp / "logs/nested");
        EXPECT_TRUE(std::filesystem::is_directory(tmp / "logs/nested"));
    }
    // Ended engine can be started again by the next init.
    Database again = init("");
}

TEST(DatabaseEngineStart, LogDirectoryBelowFileIsRefused) {
    TempDir tmp;
    // A plain file in the middle of the path makes creating the directory fail whatever rights the
    // test runs with.
    tmp.write("file", "x");
    try {
        init(tmp / "file/logs");
        FAIL() << "no exception";
    } catch (const QuorSysException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::DB_CREATING_DATABASE_LOG_DIRECTORY_FAILED);
        EXPECT_NE(e.getSysErrno(), 0);
        // An assertion that stops the test, because the next line indexes the first argument.
        ASSERT_EQ(e.getArgs().size(), 1u);
        EXPECT_EQ(e.getArgs()[0], (tmp / "file/logs").string());
    }
}

TEST(OpenString, FixedSuffixAfterPath) {
    EXPECT_EQ(Corvanta::makeOpenString("/d", ""),
              "DB_PATH=/d;SYNC_WRBSZ=33554432;SYNC_LAG_M=3;SYNC_LAG_L=3;SYNC_PERIOD_L=1;"
              "SYNC_PERIOD_M=1;FILE_CORRUPT=RUN|REMOVE|CHECK;FILE_SYNC=yes;FILE_DEL_LIM=720");
    // rfind with position 0 can match only at the very start, so this is a prefix test: extra
    // parameters go in front of DB_PATH.
    EXPECT_EQ(Corvanta::makeOpenString("/d", "COL_KEY_ID_SIZE=0;").rfind("COL_KEY_ID_SIZE=0;DB_PATH=/d;", 0),
              0u);
}

// Members are destroyed in reverse order, so engine_ ends before tmp_ goes; keep tmp_ declared
// first. A database held in a test's local variable is released before both.
class DatabaseObject : public ::testing::Test {
protected:
    std::shared_ptr<Corvanta> open() {
        return openCorvanta((tmp_ / "db").string(), tmp_ / "files", "");
    }
    // Returns false for a missing column as well as for an inactive one, so a test that means
    // "inactive" has to check exists() too.
    bool active(Corvanta& db, const char* name) {
        int32_t cid = 0;
        if (sdts_is_exists_col(db.engineHandle(), name, &cid) != 1) return false;
        sdtscolinfo_t info{};
        EXPECT_EQ(sdts_get_col_simp_info(db.engineHandle(), cid, &info), 0) << sd_get_err();
        return info.act == 1;
    }
    bool exists(Corvanta& db, const char* name) {
        int32_t cid = 0;
        return sdts_is_exists_col(db.engineHandle(), name, &cid) == 1;
    }

    TempDir tmp_;
    Database engine_ = init("");
};

constexpr const char* COLUMN_PARAMETERS = "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5;";

TEST_F(DatabaseObject, OpensOnTemporaryFolderAndReopensWithColumnsInactive) {
    {
        auto db = open();
        ASSERT_NE(db->engineHandle(), nullptr);
        EXPECT_EQ(db->databasePath(), (tmp_ / "db").string());
        EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "files"));
        // Declared after db, so it is destroyed first, while the database is still open.
        auto tx = db->openSysdicTransaction();
        ASSERT_GT(sdts_create_col(db->engineHandle(), "a", COLUMN_PARAMETERS), 0) << sd_get_err();
        ASSERT_GT(sdts_create_col(db->engineHandle(), "b", COLUMN_PARAMETERS), 0) << sd_get_err();
        tx.commit();
        EXPECT_TRUE(active(*db, "a"));
    }
    EXPECT_TRUE(std::filesystem::exists(tmp_ / "db/system.dic"));
    auto db = open();
    EXPECT_TRUE(exists(*db, "a"));
    EXPECT_TRUE(exists(*db, "b"));
    EXPECT_FALSE(active(*db, "a"));
    EXPECT_FALSE(active(*db, "b"));
}

TEST_F(DatabaseObject, FileTypeDirectoryBelowFileIsRefusedBeforeTheEngine) {
    tmp_.write("plain", "x");
    try {
        openCorvanta((tmp_ / "db").string(), tmp_ / "plain/files", "");
        FAIL() << "no exception";
    } catch (const QuorSysException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::DB_CREATING_FILE_TYPE_COLUMN_DIRECTORY_FAILED);
        EXPECT_EQ(e.getArgs().at(0), (tmp_ / "plain/files").string());
    }
    // Proves the order of the steps: opening the engine creates the db folder, so its absence
    // shows that the file directory was tried first.
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "db"));
}

TEST_F(DatabaseObject, EngineRefusalToOpenIsDbException) {
    // A directory that is not a database (no system dictionary) is refused by the engine.
    std::filesystem::create_directories(tmp_ / "notdb");
    tmp_.write("notdb/other", "x");
    try {
        openCorvanta((tmp_ / "notdb").string(), tmp_ / "files", "");
        FAIL() << "no exception";
    } catch (const QuorDbException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::DB_DATABASE_OPEN_ERROR);
        EXPECT_NE(e.getDbErrno(), 0);
    }
}

TEST_F(DatabaseObject, UnfinishedTransactionRollsBackAndCommittedOneStays) {
    {
        auto db = open();
        {
            auto tx = db->openSysdicTransaction();
            ASSERT_GT(sdts_create_col(db->engineHandle(), "kept", COLUMN_PARAMETERS), 0);
            tx.commit();
        }
        // Left without a commit on purpose. Its destructor rolls back at the end of the block,
        // before db, declared earlier, is released.
        auto tx = db->openSysdicTransaction();
        ASSERT_GT(sdts_create_col(db->engineHandle(), "dropped", COLUMN_PARAMETERS), 0);
    }
    // The stored dictionary is what a rollback restores; reopening shows it.
    auto db = open();
    EXPECT_TRUE(exists(*db, "kept"));
    EXPECT_FALSE(exists(*db, "dropped"));
}

TEST_F(DatabaseObject, TransactionHoldsMaintenanceLockUntilDestroyed) {
    auto db = open();
    // The optional lets the test destroy the transaction at a chosen point with reset() instead of
    // at the end of the scope.
    std::optional<SysdicTransaction> tx(db->openSysdicTransaction());
    tx->commit();  // commit alone does not release the lock
    std::atomic<bool> finished{false};
    std::thread other([&] {
        db->setKeepTimes(1, 2, 3, 4);
        finished = true;
    });
    // Gives the other thread time to reach the lock and block there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(finished);
    // The lock is recursive: the holding thread may still change the settings.
    db->setKeepTimes(5, 6, 7, 8);
    // Has to come before join(): the other thread waits for this lock, so joining first would
    // hang.
    tx.reset();
    other.join();
    EXPECT_TRUE(finished);
    // The waiting thread writes last, so its 1 replaces the 5 set above while the lock was held.
    EXPECT_EQ(db->memoryKeepSeconds(), 1);
}

TEST_F(DatabaseObject, KeepTimes) {
    auto db = open();
    // 2^40 fits in 64 bits but not in 32-bit minutes. As seconds it is about 1.1e21 ns, beyond the
    // INT64_MAX of about 9.2e18, so the nanoseconds saturate too. Even INT32_MAX minutes, about
    // 1.3e20 ns, exceed that limit.
    constexpr int64_t BIG = int64_t{1} << 40;
    struct Case {
        int64_t seconds, minutes;
        int64_t memoryNs;
        int32_t storedMinutes;
        int64_t storageNs;
    } cases[] = {
        {3600, 100000, 3600000000000, 100000, 6000000000000000},
        {0, 0, 0, 0, 0},
        // Too long for 32-bit minutes: held at the largest value, never wrapped to a small or
        // negative one that would delete data now.
        {BIG, BIG, INT64_MAX, INT32_MAX, INT64_MAX},
        {INT64_MAX, INT64_MAX, INT64_MAX, INT32_MAX, INT64_MAX},
    };
    for (const Case& c : cases) {
        db->setKeepTimes(c.seconds, c.minutes, c.minutes, c.minutes);
        // The seconds come back exactly as given, even where the nanoseconds derived from them are
        // capped.
        EXPECT_EQ(db->memoryKeepSeconds(), c.seconds);
        int32_t minutes[3];
        db->storageKeepMinutes(minutes);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(minutes[i], c.storedMinutes) << c.minutes;
            EXPECT_EQ(db->fileStore().storageKeepNs(i), c.storageNs) << c.minutes;
        }
        EXPECT_EQ(db->fileStore().memoryKeepNs(), c.memoryNs) << c.seconds;
    }
}

// The sum of time and keep time stops at INT64_MAX. Ten below the maximum plus 60 s would
// otherwise overflow, and a wrapped, negative expiry would look long past.
TEST(FileStore, ExpirySaturates) {
    EXPECT_EQ(FileTypeHelper::expiry(1000, 500), 1500);
    EXPECT_EQ(FileTypeHelper::expiry(INT64_MAX - 10, 60000000000), INT64_MAX);
}

}  // namespace
}  // namespace quor::core::db

namespace quor::core::db {
namespace {

// An empty path opens the engine's memory database, which has no system dictionary: every
// transaction is refused there, so it shows the refusal paths.
TEST(DatabaseInMemory, RefusedTransactionIsCataloguedAndOpeningStillSucceeds) {
    TempDir tmp;
    Database engine = init("");
    auto db = openCorvanta("", tmp / "files", "");
    ASSERT_NE(db->engineHandle(), nullptr);
    try {
        // The call throws, so there is no transaction object whose destructor could release the
        // maintenance lock later. The failing call has to release it itself, or the join at the
        // end would wait forever.
        db->openSysdicTransaction();
        FAIL() << "no exception";
    } catch (const QuorDbException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::DB_DATABASE_SYSTEM_DICTIONALY_TRANSACTION_ERROR);
        EXPECT_EQ(e.getDbErrno(), SDTS_E_HANDLE);
        // The single argument names the step that was refused.
        EXPECT_EQ(e.getArgs(), std::vector<std::string>{"begin"});
    }
    // The refused begin released the lock: another thread can take it.
    std::thread([&] { db->setKeepTimes(1, 1, 1, 1); }).join();
}

}  // namespace
}  // namespace quor::core::db
