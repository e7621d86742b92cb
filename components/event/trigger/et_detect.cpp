// The running side of the Event Trigger component: the engine's window callback, which records
// event starts and ends as the watched values arrive, and the periodic procedure, which ends
// events by time-out, follows changes of the in-port's column list and keeps the status.
//
// A detection writes one row, all three out-columns at the time stamp of the value that fired:
//   "$event_detect"            boolean  true for a start window, false for an end window
//   "$event_source_component"  string   the in-column's source component
//   "$event_data_name"         string   the in-column's data name
// A time-out writes "$event_detect" false alone, at the time the tick judges (its own less the
// in-port's delay). Firings wait until the clock less the in-port's delay has passed them and are
// then judged and written in the order of their times (et_rows.cpp).

#include "et_context.h"
#include "window_table.h"

namespace corvantaquor::component::standard::event {

namespace {

// One delivery with the context lock held. Whether it fires depends on the window's own previous
// result alone; what a firing does depends on the event state, which every window shares, so
// firings are judged as they leave the wait, in the order of times.
void detect(CONTEXT* context, TRIGGER_STATE& window, quor_time_t t, int32_t count, int32_t result) {
    const int32_t previous = window.previous_value;
    window.previous_value = result;
    quor_log_component(context->component, QUOR_LOG_LEVEL_TRACE, "on event (timestamp=%llu,data count=%d)",
                       static_cast<unsigned long long>(t), count);
    if (!trigger_fires(window.condition->type, previous, result)) return;
    hold_firing(context, window, t);
}

}  // namespace

int trigger_callback(int, const uint64_t* ts, int32_t nts, const void*, int32_t n, const struct sdstat*,
                     int32_t result, void* ctx, int32_t, const void*) {
    auto* window = static_cast<TRIGGER_STATE*>(ctx);
    if (window == nullptr || ts == nullptr || nts < 1) return 1;
    CONTEXT* context = window->context;
    deliver_guarded(context, window->window_name, "event trigger", "judged", [&] { detect(context, *window, ts[0], n, result); });
    return 1;
}

bool proc(QUOR_COMPONENT component, void*, quor_time_t, int, QUOR_STATUS status) {
    auto* context = static_cast<CONTEXT*>(component->user_data);
    // Before the lock: a changed list has the windows of departed columns removed here, which
    // waits for their running callbacks, which wait for the lock.
    const QUOR_INCOLUMN_LIST* list = quor_inport_get_column_list(component, 1);
    const QUOR_INCOLUMN_LIST* departed = quor_inport_get_departed_columns(component, 1);
    // Before the lock too: the in-port's setting is read under the in-port's lock.
    quor_time_t delay = 0;
    const bool delay_known = quor_inport_get_delay(component, 1, &delay);
    RefusedInserts refused;
    {
        // Begun at its first out-column (the lock let go for it) and committed after the lock.
        quorcomp::ColumnSetupPass pass(component);
        ContextLock lock(context);
        SetupPassInUse in_use(context, pass);
        EventTrigger& event = context->event;
        if (delay_known) context->delay = delay;
        // The columns that left first: their values are older than those a new column's window
        // computes as it is set, and rows go into the out-columns in time order.
        {
            // One hold over the departed runs and the new windows: every firing they compute is
            // written in the order of its value, start and end conditions alike.
            DetectionHold hold(context);
            // The out-columns follow each departed column's rate before its rows are written:
            // made again later, at the look that first sees a column of that rate, they would
            // leave those rows in the columns before, which the out-port no longer shows.
            std::unordered_set<const void*> listed;
            for (int i = 0; list != nullptr && list->incolumns != nullptr && i < list->column_count; ++i)
                listed.insert(list->incolumns[i].column);
            compute_departed(context, departed, list, windowed_columns(context), lock.held(),
                             [&](const QUOR_INCOLUMN* column) {
                                 setup_db_window_column(context, column, list, lock.held());
                                 std::unordered_set<const void*> counted = listed;
                                 counted.insert(column->column);
                                 follow_window_rates(context, lock.held(), counted);
                             });
            // The departed columns are handed once: only the list's pass answers a stop.
            context->look_stoppable = true;
            take_column_list(context, list, lock.held());
            context->look_stoppable = false;
        }

        // Where the rows have come to: every firing up to it judged, none after it written. A
        // time-out found there ends the event between them.
        release_firings(context, due_time(context));
        const quor_time_t through = context->released_through;
        if (event.active() && event.is_timeout(through)) {
            quor_log(QUOR_LOG_LEVEL_INFO, "insert: event detect=:%d(timeout or auto stop), at %lu", 0,
                     static_cast<unsigned long>(through));
            const bool flag = false;
            // Under the lock: the end it writes and the state it ends go together, between
            // the callbacks' detections.
            if (quor_outcolumn_insert_ts(context->detect_column, &flag, through)) {
                context->newest_row = through;
                event.update_state(false, through);
                context->timeout_insert_failing = false;
            } else if (!context->timeout_insert_failing) {
                // Tried again at every tick: one report per streak of failures, not one per tick.
                add_framework_error(component, context->status, "event insert error(timeout flag)");
                event.error_counter++;
                context->timeout_insert_failing = true;
            }
        }
        if (event.detected && event.error_counter == 0 && event.start_matched) {
            quor_status_clear(context->status);
            context->mismatches.restore(context->status);
        }
        if (event.detected) {
            event.error_counter = 0;
            event.detected = false;
        }
        put_row_counts(context);
        refused = context->refused_inserts.take();
    }
    // With the lock let go: the status is this thread's alone, and its inserts may be slow or
    // refused when storage is behind, while every delivery waits for the lock.
    refused.add_to(context->status);
    quor_component_register_status(component, status);
    return true;
}

}  // namespace corvantaquor::component::standard::event
