// Failed inserts into out-port columns in the core log. A writer that a column refuses (its
// memory ring full, say) fails value after value, thousands a second; each column's failures are
// logged at the first one, then at most once a minute with the number failed since the last
// line (core/foundation/repeated_line.h), whichever interface the component writes through.
#pragma once

#include "column.h"

namespace quor::core::fw {

// Inside a catch block around an insert into the column: the exception in flight, counted, and
// logged at ERROR when its turn has come. Never throws.
void logInsertFailure(const db::Column& column) noexcept;

// After an insert into the column succeeded: the failures counted but not yet logged get their
// line once the interval since the last one has passed, so a failure that ended is still told.
// One relaxed load when nothing is pending.
void logInsertsAcceptedAgain(const db::Column& column) noexcept;
// At the end of a run that wrote the column: the failures counted but not yet logged get their
// line now, so the log accounts for every one.
void logPendingInsertFailures(const db::Column& column) noexcept;
inline void noteInsertAccepted(const db::Column& column) noexcept {
    if (column.info().insertFailures.pending() != 0) logInsertsAcceptedAgain(column);
}

}  // namespace quor::core::fw
