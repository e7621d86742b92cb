// An out-port made column by column on a real database, as a PLC reader's premain makes one
// column a register (one catalogue transaction, a flowlink listening, each column aliased with
// the instance's name), beside SQLite creating as many tables and LMDB putting as many keys (the
// column's name, a 100-byte record), each in one transaction in a file of the same folder.
// Microseconds per column of each side at 1,000, 5,000 and 10,000 columns and the ratios ours /
// SQLite's and ours / LMDB's. Ours should stay flat from size to size, as LMDB's does (a search
// per column grows it with the port's size: 17 s for 10,000 on a loaded machine before the alias
// index); SQLite's grows, as it reads its schema anew at each CREATE.
//
//   quorframework_column_create_bench                 # 1,000, 5,000 and 10,000 columns
//   quorframework_column_create_bench --columns=20000 # one size
//   quorframework_column_create_bench --tiny          # the CTest check run, 200 columns
#include <lmdb.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "component_out_port.h"
#include "database.h"
#include "database_corvanta.h"
#include "flowlink.h"

namespace {

using namespace quor::core;
using Clock = std::chrono::steady_clock;

double microseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// The port's columns made in one transaction; false when one is missing afterwards.
bool ours(const std::shared_ptr<db::Corvanta>& database, const std::string& id, std::size_t columns, double& us) {
    fw::ComponentOutPort port;
    port.prepare(database, id, 1);
    port.setParentName(id);
    port.addFlowlink(std::make_shared<fw::Flowlink>(fw::FrameworkId("f" + id)));
    const auto start = Clock::now();
    db::SysdicTransaction transaction = database->openSysdicTransaction();
    for (std::size_t i = 0; i < columns; ++i)
        port.createColumn("r" + std::to_string(i), static_cast<uint8_t>(db::DataType::UInt16), 0, {});
    transaction.commit();
    us = microseconds(start, Clock::now());
    return port.getColumn("r" + std::to_string(columns - 1)) != db::Column(nullptr);
}

bool sqlite(const std::string& file, std::size_t columns, double& us) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
    const auto start = Clock::now();
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (std::size_t i = 0; ok && i < columns; ++i) {
        const std::string create = "CREATE TABLE \"r" + std::to_string(i) + "\" (ts INTEGER PRIMARY KEY, v INTEGER)";
        ok = sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    us = microseconds(start, Clock::now());
    sqlite3_close(db);
    return ok;
}

bool lmdb(const std::string& folder, std::size_t columns, double& us) {
    MDB_env* env = nullptr;
    if (mdb_env_create(&env) != 0) return false;
    bool ok = mdb_env_set_mapsize(env, std::size_t(1) << 30) == 0 &&
              mdb_env_open(env, folder.c_str(), MDB_NOSUBDIR, 0644) == 0;
    const auto start = Clock::now();
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    ok = ok && mdb_txn_begin(env, nullptr, 0, &txn) == 0 && mdb_dbi_open(txn, nullptr, 0, &dbi) == 0;
    char record[100] = {};
    for (std::size_t i = 0; ok && i < columns; ++i) {
        std::string name = "plc/1/r" + std::to_string(i) + ":7:0:0";
        MDB_val key{name.size(), name.data()}, value{sizeof record, record};
        ok = mdb_put(txn, dbi, &key, &value, MDB_NOOVERWRITE) == 0;
    }
    if (ok)
        ok = mdb_txn_commit(txn) == 0;
    else if (txn != nullptr)
        mdb_txn_abort(txn);
    us = microseconds(start, Clock::now());
    mdb_env_close(env);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {1'000, 5'000, 10'000};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--columns=", 10) == 0) sizes = {std::strtoul(argv[i] + 10, nullptr, 10)};
        if (std::strcmp(argv[i], "--tiny") == 0) sizes = {200};
    }
    testing::TempDir dir;
    db::Database engine = db::init("");
    auto database = db::openCorvanta((dir.path() / "db").string(), dir.path() / "files", "");
    std::printf("%-10s %14s %14s %14s %12s %12s\n", "columns", "ours us/col", "sqlite us/col", "lmdb us/col",
                "ours/sqlite", "ours/lmdb");
    for (std::size_t columns : sizes) {
        double oursUs = 0, sqliteUs = 0, lmdbUs = 0;
        if (!ours(database, "plc" + std::to_string(columns), columns, oursUs)) {
            std::fprintf(stderr, "a column of %zu is missing\n", columns);
            return 1;
        }
        if (!sqlite((dir.path() / ("tables" + std::to_string(columns) + ".db")).string(), columns, sqliteUs)) {
            std::fprintf(stderr, "SQLite refused a table of %zu\n", columns);
            return 1;
        }
        if (!lmdb((dir.path() / ("keys" + std::to_string(columns) + ".mdb")).string(), columns, lmdbUs)) {
            std::fprintf(stderr, "LMDB refused a key of %zu\n", columns);
            return 1;
        }
        const double n = static_cast<double>(columns);
        std::printf("%-10zu %14.1f %14.1f %14.1f %12.2f %12.1f\n", columns, oursUs / n, sqliteUs / n, lmdbUs / n,
                    oursUs / sqliteUs, oursUs / lmdbUs);
    }
    return 0;
}
