// The running side of the Event Data component: the engine's window callback, which copies each
// value that fires a condition into the window's out-column at the value's time stamp, and the
// periodic procedure, which follows changes of the in-port's column list and keeps the status.
//
// Every window has its own ignore time, counted from its own last firing.
#include <cstring>
#include <string>

#include "ed_context.h"
#include "window_table.h"

namespace corvantaquor::component::standard::event::ed {

namespace {

// A value at t within the ignore time after the window's last firing. A t before that firing is
// within it too (unless the ignore time is 0): the difference would otherwise wrap around.
bool ignored(const TRIGGER_STATE& window, uint64_t ignore, quor_time_t t) {
    if (ignore == 0 || window.last_fire_time == 0) return false;
    return t < window.last_fire_time || t - window.last_fire_time < ignore;
}

bool insertValue(const TRIGGER_STATE& window, const void* value, int32_t count, quor_time_t t) {
    if (value == nullptr || count < 0) return false;
    if (window.binary) return quor_outcolumn_insert_binary_ts(window.outcolumn, value, static_cast<size_t>(count), t);
    if (window.string) {
        // The delivered text is count bytes long and need not end with a NUL.
        const auto* text = static_cast<const char*>(value);
        const std::string copy(text, strnlen(text, static_cast<size_t>(count)));
        return quor_outcolumn_insert_ts(window.outcolumn, copy.c_str(), t);
    }
    return quor_outcolumn_insert_ts(window.outcolumn, value, t);
}

// One delivery with the context lock held.
void fire(CONTEXT* context, TRIGGER_STATE& window, quor_time_t t, const void* value, int32_t count, int32_t result) {
    const int32_t previous = window.previous_value;
    window.previous_value = result;
    EventData& event = context->event;
    if (ignored(window, event.ignore_event_ns(), t)) return;
    quor_log_component(context->component, QUOR_LOG_LEVEL_TRACE, "on event (timestamp=%llu,data count=%d)",
                       static_cast<unsigned long long>(t), count);
    if (!trigger_fires(window.condition->type, previous, result)) return;

    event.detected = true;
    quor_log_component(context->component, QUOR_LOG_LEVEL_DEBUG, "insert: event data('%s') at %lu",
                       window.window_name.c_str(), static_cast<unsigned long>(t));
    if (!insertValue(window, value, count, t)) {
        const QUOR_API_ERROR error = log_repeated_framework_error(context->component, window.insert_error_key.c_str(),
                                                                  "event data insert error");
        context->refused_inserts.count(error);
        event.error_counter++;
    }
    window.last_fire_time = t;
}

}  // namespace

int trigger_callback(int, const uint64_t* ts, int32_t nts, const void* value, int32_t n, const struct sdstat*,
                     int32_t result, void* ctx, int32_t, const void*) {
    auto* window = static_cast<TRIGGER_STATE*>(ctx);
    if (window == nullptr || ts == nullptr || nts < 1) return 1;
    CONTEXT* context = window->context;
    deliver_guarded(context, window->window_name, "event data", "copied", [&] { fire(context, *window, ts[0], value, n, result); });
    return 1;
}

bool proc(QUOR_COMPONENT component, void*, quor_time_t, int, QUOR_STATUS status) {
    auto* context = static_cast<CONTEXT*>(component->user_data);
    // Before the lock: a changed list has the windows of departed columns removed here, which
    // waits for their running callbacks, which wait for the lock.
    const QUOR_INCOLUMN_LIST* list = quor_inport_get_column_list(component, 1);
    const QUOR_INCOLUMN_LIST* departed = quor_inport_get_departed_columns(component, 1);
    RefusedInserts refused;
    {
        // Begun at its first out-column (the lock let go for it) and committed after the lock.
        quorcomp::ColumnSetupPass pass(component);
        ContextLock lock(context);
        SetupPassInUse in_use(context, pass);
        EventData& event = context->event;
        // The columns that left first: their values are older than those a new column's window
        // computes as it is set, and rows go into the out-columns in time order.
        compute_departed(context, departed, list, windowed_columns(context), lock.held(),
                         [&](const QUOR_INCOLUMN* column) {
                             setup_db_window_column(context, column, list, lock.held());
                         });
        // The departed columns are handed once: only the list's pass answers a stop.
        context->look_stoppable = true;
        take_column_list(context, list, lock.held());
        context->look_stoppable = false;
        if (event.detected && event.error_counter == 0 && event.matched) {
            quor_status_clear(context->status);
            context->mismatches.restore(context->status);
        }
        if (event.detected) {
            event.error_counter = 0;
            event.detected = false;
        }
        refused = context->refused_inserts.take();
    }
    // With the lock let go: the status is this thread's alone, and its inserts may be slow or
    // refused when storage is behind, while every delivery waits for the lock.
    refused.add_to(context->status);
    quor_component_register_status(component, status);
    return true;
}

}  // namespace corvantaquor::component::standard::event::ed
