// The window tables of the event components: maps from window name to an entry that keeps the
// in-column its window was set on (alive: confirmed by the last set-up pass). The removals both
// components make, written once for either context.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "context_lock.h"
#include "event_status.h"
#include "quorcomp_column_setup.h"
#include "quorcomp_params.h"
#include "quorcomp_start_list.h"
#include "quorframework.h"
#include "trigger_condition.h"

namespace corvantaquor::component::standard::event {

// Drops the entry of a window already removed from the engine. A context whose firings wait
// (the Event Trigger's, et_rows.cpp) keeps the entry's node, at its address, while firings of it
// wait: a waiting firing points at its window's entry and is written from it.
template <typename Context>
void erase_entry(Context* context, const std::string& name) {
    if constexpr (requires { context->retired_windows; }) {
        auto found = context->window_table.find(name);
        if (found != context->window_table.end() && found->second.held > 0) {
            context->retired_windows.push_back(context->window_table.extract(found));
            return;
        }
    }
    context->window_table.erase(name);
}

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
        erase_entry(context, name);
    }
}

// Takes a changed column list into the window table (each entry set again, or forgotten). Lock
// held; the list was asked for before the lock, since taking a changed one removes the windows of
// departed columns, which waits for their running callbacks, which wait for the lock.
template <typename Context>
void take_column_list(Context* context, const QUOR_INCOLUMN_LIST* list, HeldLock& held) {
    if (list != nullptr && context->columns_time < list->updated_at) {
        quor_log(QUOR_LOG_LEVEL_INFO, "proc: column info updated.");
        for (auto& entry : context->window_table) entry.second.alive = false;
        // A pass a stop cut has not confirmed every entry: the run's end takes the list whole.
        if (setup_db_window(context, list, held)) forget_dead_windows(context, held);
    }
}

// Between two columns of a look's pass: true when a stop came, which ends the pass (the run's end
// sets up the rest). Lock held.
template <typename Context>
bool look_cut_by_stop(Context* context) {
    if (!context->look_stoppable || quor_component_runnable(context->component)) return false;
    quor_log(QUOR_LOG_LEVEL_INFO, "set-up pass cut by a stop; the run's end sets up the rest");
    return true;
}

// The context's set-up pass for a scope of the instance thread (a look, the run's end); stoppable
// only for a look.
template <typename Context>
class SetupPassInUse {
public:
    SetupPassInUse(Context* context, quorcomp::ColumnSetupPass& pass) : context_(context) {
        context_->setup_pass = &pass;
    }
    ~SetupPassInUse() {
        context_->setup_pass = nullptr;
        context_->look_stoppable = false;
    }
    SetupPassInUse(const SetupPassInUse&) = delete;
    SetupPassInUse& operator=(const SetupPassInUse&) = delete;

private:
    Context* context_;
};

// Opens the running look's set-up pass before an out-column is made; the context lock is let go.
template <typename Context>
void begin_setup_pass(Context* context) {
    if (context->setup_pass != nullptr) context->setup_pass->begin();
}

// The engine options of a condition's window on a column: every value for "anytime", else the
// condition itself. A column whose type carries no condition gets no window: logged and
// reported, false.
template <typename Context>
bool window_options_for(Context* context, const TriggerCondition& condition, const QUOR_INCOLUMN* column,
                        const std::string& source, const std::string& data, std::string& options) {
    if (condition.type == TriggerType::anytime) {
        options = "NCF_CBFLG=a";
        return true;
    }
    if (!condition_data_type_usable(column->data_type.type, column->data_type.array)) {
        quor_log(context->column_lines.next(QUOR_LOG_LEVEL_WARNING),
                 "conditional expressions cannot be used with '%s' ", data.c_str());
        context->mismatches.unusable(context->status, quorcomp::params::cut_for_status(source),
                                     quorcomp::params::cut_for_status(data));
        return false;
    }
    options = trigger_window_options(condition);  // checked when the parameter was read
    return true;
}

// A window name the engine cannot hold: the trigger name is the part the parameter can shorten,
// so the refusal names trigger.trigger_name (its value cut) instead of leaving the engine to fail
// the window with framework codes alone. Logged, reported, false.
template <typename Context>
bool window_name_fits(Context* context, const std::string& name, const TriggerCondition& condition) {
    if (name.size() <= TriggerCondition::MAX_WINDOW_NAME_BYTES) return true;
    const std::string shown = quorcomp::params::cut_for_status(name);
    quor_log(QUOR_LOG_LEVEL_ERROR,
             "configuration is invalid(attribute='trigger.trigger_name'):must be shorter: with the source and data "
             "names the window name has %zu bytes, more than %zu (%s)",
             name.size(), TriggerCondition::MAX_WINDOW_NAME_BYTES, shown.c_str());
    add_text_error(context->status, PARAMETER_FORMAT_ERROR_INDEX, "trigger.trigger_name",
                   quorcomp::params::cut_for_status(condition.trigger_name).c_str());
    quor_component_register_status(context->component, context->status);
    context->event.error_counter++;
    return false;
}

// Names are joined with "-", so two in-columns can share one ("a-b" + "c", "a" + "b-c"): they
// must not share a window's state, so the second one gets no window (logged, reported, false).
// An entry whose column has gone is handed to restart and serves the new column. found: the
// entry of the name, or the table's end.
template <typename Context, typename Restart>
bool claim_window_name(Context* context, const std::string& name, const std::string& source, const std::string& data,
                       const QUOR_INCOLUMN_LIST* list, typename decltype(Context::window_table)::iterator& found,
                       Restart restart) {
    found = context->window_table.find(name);
    if (found == context->window_table.end() ||
        (found->second.source_component == source && found->second.data_name == data))
        return true;
    if (found->second.alive || listed(list, found->second.source_component, found->second.data_name)) {
        quor_log(context->column_lines.next(QUOR_LOG_LEVEL_WARNING), "window name %s is taken by another column",
                 name.c_str());
        context->mismatches.found(context->status, quorcomp::params::cut_for_status(source),
                                  quorcomp::params::cut_for_status(data));
        context->event.error_counter++;
        return false;
    }
    restart(found->second);
    return true;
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

// The in-columns the table's windows were set on. Lock held.
template <typename Context>
std::unordered_set<const void*> windowed_columns(const Context* context) {
    std::unordered_set<const void*> columns;
    for (const auto& entry : context->window_table) columns.insert(entry.second.incolumn.column);
    return columns;
}

// A column that arrived and left since the last look (departed, from
// quor_inport_get_departed_columns, asked for before the lock as the list is), that had no window
// (windowed: the table's in-columns before this look) and is not back in list, is handed to
// setup_column: its windows compute what it stored in this run as they are set, and go at once
// with their entries (removed with the lock let go). Lock held.
template <typename Context, typename SetupColumn>
void compute_departed(Context* context, const QUOR_INCOLUMN_LIST* departed, const QUOR_INCOLUMN_LIST* list,
                      const std::unordered_set<const void*>& windowed, HeldLock& held, SetupColumn setup_column) {
    if (departed == nullptr || departed->incolumns == nullptr) return;
    // A source of thousands of columns started and stopped between two looks hands them all at
    // once: the list is looked up in a set, and the columns are named as a start's list is.
    std::unordered_set<const void*> listed;
    for (int i = 0; list != nullptr && list->incolumns != nullptr && i < list->column_count; ++i)
        listed.insert(list->incolumns[i].column);
    quorcomp::StartList between("columns that arrived and left between two looks");
    std::unordered_set<const void*> handed;
    for (int i = 0; i < departed->column_count; ++i) {
        const QUOR_INCOLUMN* column = &departed->incolumns[i];
        if (windowed.count(column->column) != 0 || listed.count(column->column) != 0) continue;
        quor_log_component(context->component, between.next(), "column %s:%s arrived and left between two looks",
                           column->source_component != nullptr ? column->source_component : "",
                           column->data_name != nullptr ? column->data_name : "");
        handed.insert(column->column);
        setup_column(column);
    }
    between.close();
    std::vector<std::string> done;
    for (const auto& [name, state] : context->window_table)
        if (handed.count(state.incolumn.column) != 0) done.push_back(name);
    for (const std::string& name : done) {
        const QUOR_INCOLUMN* column = &context->window_table.at(name).incolumn;
        unlocked(held, [&] {
            if (quor_incolumn_has_dbwindow(column, name.c_str())) quor_incolumn_unset_dbwindow(column, name.c_str());
        });
        erase_entry(context, name);
    }
}

}  // namespace corvantaquor::component::standard::event
