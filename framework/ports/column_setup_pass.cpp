// The calling thread's set-up pass and its batches (column_setup_pass.h).
#include "column_setup_pass.h"

#include <optional>
#include <thread>

#include "logging.h"
#include "quor_exception.h"
#include "quor_time.h"

namespace quor::core::fw {

namespace {

// Between two batches the lock is let go this long: a thread woken to take it (another instance's
// premain, the upkeep) gets it before the pass takes it again.
constexpr auto BATCH_GAP = std::chrono::microseconds(500);

struct ThreadPass {
    std::shared_ptr<db::Corvanta> database;
    std::optional<db::SysdicTransaction> transaction;  // the outermost pass's, when it began one
    int depth = 0;                                     // open passes, joined ones included
    time::QuorTime batchStart;
};

thread_local ThreadPass pass;

void commitAndClear() {
    std::optional<db::SysdicTransaction> ending(std::move(pass.transaction));
    pass.transaction.reset();  // a moved-from transaction: neither rolls back nor unlocks
    pass.database.reset();
    if (ending) ending->commit();  // on a throw its destructor rolls back and lets the lock go
}

}  // namespace

void beginColumnSetup(const std::shared_ptr<db::Corvanta>& database) {
    if (pass.depth > 0) {
        ++pass.depth;
        return;
    }
    pass.transaction.emplace(database->openSysdicTransaction());
    pass.database = database;
    pass.batchStart = time::QuorTime::now();
    pass.depth = 1;
}

void endColumnSetup() {
    if (pass.depth == 0) return;
    if (--pass.depth > 0) return;
    commitAndClear();
}

void endAllColumnSetups() noexcept {
    if (pass.depth == 0) return;
    pass.depth = 0;
    try {
        commitAndClear();
    } catch (const QuorException& e) {
        writeLog(Level::ERROR, e);
    } catch (...) {
        writeLog(Level::ERROR, "column set-up pass not committed");
    }
}

void beforeColumnMade() {
    if (!pass.transaction || time::QuorTime::now() - pass.batchStart < COLUMN_SETUP_BATCH_NS) return;
    std::shared_ptr<db::Corvanta> database = pass.database;
    commitAndClear();
    std::this_thread::sleep_for(BATCH_GAP);
    // A begin that fails leaves the pass open without a transaction: its columns commit alone.
    pass.transaction.emplace(database->openSysdicTransaction());
    pass.database = database;
    pass.batchStart = time::QuorTime::now();
}

int columnSetupDepth() { return pass.depth; }

ColumnSetupJoin::ColumnSetupJoin() { ++pass.depth; }

ColumnSetupJoin::~ColumnSetupJoin() {
    // Passes the component left open inside premain end with premain's transaction.
    pass.depth = 0;
    pass.transaction.reset();
    pass.database.reset();
}

ColumnSetupScope::~ColumnSetupScope() {
    try {
        endColumnSetup();
    } catch (const QuorException& e) {
        writeLog(Level::ERROR, e);
    } catch (...) {
        writeLog(Level::ERROR, "column set-up pass not committed");
    }
}

}  // namespace quor::core::fw
