// The window tables of the event components: maps from window name to an entry that keeps the
// in-column its window was set on (alive: confirmed by the last set-up pass). The removals both
// components make, written once for either context.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "context_lock.h"
#include "quorframework.h"

namespace corvantaquor::component::standard::event {

// Drops the entries the last pass did not confirm. A window such an entry may still have (set
// again on a column that left the list while the pass ran) is removed first, with the lock let
// go; the engine's removal waits for a callback running on it.
template <typename Context>
void forget_dead_entries(Context* context, HeldLock& held) {
    std::vector<std::string> dead;
    for (const auto& [name, state] : context->window_table)
        if (!state.alive) dead.push_back(name);
    for (const std::string& name : dead) {
        const QUOR_INCOLUMN* column = &context->window_table.at(name).incolumn;
        unlocked(held, [&] {
            if (column->inport != nullptr && quor_incolumn_has_dbwindow(column, name.c_str()))
                quor_incolumn_unset_dbwindow(column, name.c_str());
        });
        quor_log(QUOR_LOG_LEVEL_TRACE, "delete element -> window_name=%s", name.c_str());
        context->window_table.erase(name);
    }
}

// Removes every window of the table; on return no callback runs on the context. Without the
// lock, on the instance thread (the only one that changes the table).
template <typename Context>
void unset_all_entries(Context* context) {
    for (const auto& [name, state] : context->window_table) {
        const QUOR_INCOLUMN* column = &state.incolumn;
        if (column->inport != nullptr && quor_incolumn_has_dbwindow(column, name.c_str()))
            quor_incolumn_unset_dbwindow(column, name.c_str());
    }
}

}  // namespace corvantaquor::component::standard::event
