// The dictionary transactions of a set-up pass: the out-columns a component makes while it runs
// (a look at its in-port that finds new columns, the end of a run, out-columns made again for a
// faster source) cost what they cost in premain, where one transaction holds them all. Each
// column made outside a transaction commits the dictionary on its own (two keys, each with its
// flushes): 2,000 columns took a hundred times their premain's time.
//
// A pass belongs to the calling thread, as the engine's dictionary transactions do. Passes nest:
// the outermost opens the transaction and its end commits it; a pass begun while the thread holds
// premain's transaction (ColumnSetupJoin) joins that one. A long pass is committed in batches
// (beforeColumnMade): the transaction holds the database's maintenance lock, which other
// instances' premains and the database upkeep wait for, so no batch holds it much past
// COLUMN_SETUP_BATCH_NS.
//
//   none --beginColumnSetup--> open (transaction, lock held) --endColumnSetup (outermost)--> none
//   open --beforeColumnMade, batch older than the bound: commit, lock let go, begin--> open
//
// A pass is begun with no lock of the component held, as premain's transaction is taken before
// premain runs: the maintenance lock comes first in the framework's lock order.
#pragma once

#include <cstdint>
#include <memory>

#include "database_corvanta.h"

namespace quor::core::fw {

// A batch of a pass is committed at the first column made after it held the lock this long.
inline constexpr int64_t COLUMN_SETUP_BATCH_NS = 200'000'000;

// Begins a pass on the calling thread, or joins the one it has open. A failing begin throws the
// database's exception (49) and leaves no pass open.
void beginColumnSetup(const std::shared_ptr<db::Corvanta>& database);
// Ends the calling thread's innermost pass; the outermost commits. Throws the commit's exception
// (49): the transaction is then rolled back and the pass is over all the same.
void endColumnSetup();
// Ends every pass the thread still has open (a component that did not end its own), committing.
// Never throws: a failure is logged.
void endAllColumnSetups() noexcept;
// Called before a column is made, with no lock taken yet: commits the thread's batch when it is
// older than COLUMN_SETUP_BATCH_NS, lets the maintenance lock go for a moment and begins the next.
void beforeColumnMade();
// The number of passes the calling thread has open (joined ones included).
int columnSetupDepth();

// Held by the worker around premain, inside premain's own transaction: a component's passes in
// premain join that transaction instead of beginning a second one (the engine refuses a nested
// begin).
class ColumnSetupJoin {
public:
    ColumnSetupJoin();
    ~ColumnSetupJoin();
    ColumnSetupJoin(const ColumnSetupJoin&) = delete;
    ColumnSetupJoin& operator=(const ColumnSetupJoin&) = delete;
};

// A pass for a C++ scope; the end's failure is logged, not thrown.
class ColumnSetupScope {
public:
    explicit ColumnSetupScope(const std::shared_ptr<db::Corvanta>& database) { beginColumnSetup(database); }
    ~ColumnSetupScope();
    ColumnSetupScope(const ColumnSetupScope&) = delete;
    ColumnSetupScope& operator=(const ColumnSetupScope&) = delete;
};

}  // namespace quor::core::fw
