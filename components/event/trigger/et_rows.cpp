// The order of the Event Trigger's rows. Its three out-columns take rows in time order only, and
// the columns it watches bring their values on clocks of their own: a source stamping behind the
// core's clock fires after the others have written later rows, one stamping ahead fires before
// theirs. So a firing waits, in a heap ordered by time, until the core's clock less the in-port's
// delay has passed its time; then it is judged against the event state (the ignore time) and
// written, firings of one time in the windows' order (start conditions before end conditions)
// and then in their order of arrival. The time-out is judged at the same point of time (proc),
// so its row keeps its place among them.
//
//     callback --hold_firing--> heap --release_firings(clock - delay)--> record --> out-columns
//                                 |                                         |
//                                 +-- over MAX_HELD_FIRINGS: the latest     +-- behind a row written:
//                                     eighth dropped, NOT_WRITTEN               NOT_WRITTEN
//
// A column later than the others by less than the delay has its rows written among theirs; one
// later by more has them written when no later row was written yet, counted otherwise. A column
// ahead of the clock has its rows written when the clock comes to them, at the latest at the
// run's end.
#include <algorithm>
#include <limits>

#include "et_context.h"

namespace corvantaquor::component::standard::event {

namespace {

constexpr const char* LATE_KEY = "row later than the in-port's delay";
constexpr const char* OVER_BOUND_KEY = "rows over the bound of waiting rows";
constexpr const char* LATE_REASON = "later than the in-port's delay";
constexpr const char* OVER_BOUND_REASON = "over the bound of waiting rows";

// The heap's order: the earliest firing on top.
bool later(const HELD_DETECTION& a, const HELD_DETECTION& b) {
    if (a.time != b.time) return a.time > b.time;
    if (a.order != b.order) return a.order > b.order;
    return a.arrival > b.arrival;
}

bool out_columns_made(const CONTEXT* context) {
    return context->detect_column != nullptr && context->source_column != nullptr &&
           context->data_name_column != nullptr;
}

// Entries retired while firings of theirs waited, now that none does.
void free_retired(CONTEXT* context) {
    auto& retired = context->retired_windows;
    retired.erase(
        std::remove_if(retired.begin(), retired.end(), [](const auto& node) { return node.mapped().held == 0; }),
        retired.end());
}

// A firing judged against the event state and written.
void record(CONTEXT* context, TRIGGER_STATE& window, quor_time_t t) {
    EventTrigger& event = context->event;
    if (!event.active()) {
        const quor_time_t last = event.last_detection_time();
        quor_log_component(context->component, QUOR_LOG_LEVEL_TRACE, "now:%llu last:%llu current:%llu < ignore:%llu",
                           static_cast<unsigned long long>(t), static_cast<unsigned long long>(last),
                           static_cast<unsigned long long>(t - last),
                           static_cast<unsigned long long>(event.ignore_event_ns()));
        if (event.is_ignored(t)) return;
    }
    if (t < context->newest_row) {
        // The out-columns cannot take it. The state stays with the rows that were written.
        context->rows_late++;
        quor_log_component_repeated(context->component, LATE_KEY, QUOR_LOG_LEVEL_WARNING,
                                    "row of %s:%s at %llu not written: later than the in-port's delay (%llu ms), "
                                    "behind a row written at %llu",
                                    window.source_component.c_str(), window.data_name.c_str(),
                                    static_cast<unsigned long long>(t),
                                    static_cast<unsigned long long>(context->delay / 1000000),
                                    static_cast<unsigned long long>(context->newest_row));
        return;
    }

    event.detected = true;
    quor_log_component(context->component, QUOR_LOG_LEVEL_DEBUG, "insert: event detect=%d(%s), at %lu",
                       window.start ? 1 : 0, window.window_name.c_str(), static_cast<unsigned long>(t));
    const bool flag = window.start;
    // Each insert is tried whatever the others gave.
    bool ok = quor_outcolumn_insert_ts(context->detect_column, &flag, t);
    ok = quor_outcolumn_insert_ts(context->source_column, window.source_component.c_str(), t) && ok;
    ok = quor_outcolumn_insert_ts(context->data_name_column, window.data_name.c_str(), t) && ok;
    context->newest_row = t;
    if (!ok) {
        const QUOR_API_ERROR error =
            log_repeated_framework_error(context->component, "event insert error", "event insert error");
        context->refused_inserts.count(error);
        event.error_counter++;
    }
    event.update_state(window.start, t);
}

// Past the bound, the latest eighth of the waiting firings (those furthest ahead of the clock)
// wait no longer: one column far ahead costs its own rows, not the others'.
void shed_latest(CONTEXT* context) {
    std::vector<HELD_DETECTION>& heap = context->held_detections;
    const std::size_t keep = heap.size() - heap.size() / 8;
    std::nth_element(heap.begin(), heap.begin() + static_cast<std::ptrdiff_t>(keep), heap.end(),
                     [](const HELD_DETECTION& a, const HELD_DETECTION& b) { return later(b, a); });
    for (std::size_t i = keep; i < heap.size(); ++i) heap[i].window->held--;
    const std::size_t dropped = heap.size() - keep;
    heap.resize(keep);
    std::make_heap(heap.begin(), heap.end(), later);
    context->rows_over_bound += dropped;
    quor_log_component_repeated(context->component, OVER_BOUND_KEY, QUOR_LOG_LEVEL_WARNING,
                                "%zu firings not written: more than %zu waited for the in-port's delay to pass "
                                "them (a column far ahead of the clock); the latest dropped",
                                dropped, MAX_HELD_FIRINGS);
    free_retired(context);
}

void add_count(QUOR_STATUS status, const char* reason, uint64_t count) {
    if (count == 0) return;
    QUOR_ERROR_INFO info{};
    info._error_type_index = ET_NOT_WRITTEN;
    info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_STR;
    info._error_parameter[0].str = reason;
    info._error_parameter[1].type = _QUOR_ERROR_PARAM_TYPE_U64;
    info._error_parameter[1].u64 = count;
    quor_status_add_error(status, info);
}

}  // namespace

quor_time_t due_time(const CONTEXT* context) {
    const quor_time_t now = quor_timestamp();
    return now > context->delay ? now - context->delay : 0;
}

void hold_firing(CONTEXT* context, TRIGGER_STATE& window, quor_time_t t) {
    std::vector<HELD_DETECTION>& heap = context->held_detections;
    heap.push_back(HELD_DETECTION{t, window.order, context->arrivals++, &window});
    std::push_heap(heap.begin(), heap.end(), later);
    window.held++;
    if (heap.size() > MAX_HELD_FIRINGS) shed_latest(context);
    release_firings(context, due_time(context));
}

void release_firings(CONTEXT* context, quor_time_t through) {
    // Out-columns that could not be made fail the start (premain) before a row is owed.
    if (context->holding > 0 || !out_columns_made(context)) return;
    context->released_through = std::max(context->released_through, through);
    std::vector<HELD_DETECTION>& heap = context->held_detections;
    bool any = false;
    while (!heap.empty() && heap.front().time <= context->released_through) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const HELD_DETECTION firing = heap.back();
        heap.pop_back();
        firing.window->held--;
        record(context, *firing.window, firing.time);
        any = true;
    }
    if (any && !context->retired_windows.empty()) free_retired(context);
}

void put_row_counts(CONTEXT* context) {
    quor_status_remove_errors(context->status, ET_NOT_WRITTEN);
    add_count(context->status, LATE_REASON, context->rows_late);
    add_count(context->status, OVER_BOUND_REASON, context->rows_over_bound);
}

void write_rows_at_end(CONTEXT* context) {
    release_firings(context, std::numeric_limits<quor_time_t>::max());
    put_row_counts(context);
    quor_log_component_repeated_end(context->component, LATE_KEY, QUOR_LOG_LEVEL_WARNING,
                                    "rows not written: later than the in-port's delay");
    quor_log_component_repeated_end(context->component, OVER_BOUND_KEY, QUOR_LOG_LEVEL_WARNING,
                                    "firings not written: more than %zu waited", MAX_HELD_FIRINGS);
}

DetectionHold::DetectionHold(CONTEXT* context) : context_(context) { ++context->holding; }

DetectionHold::~DetectionHold() {
    if (--context_->holding > 0) return;
    release_firings(context_, due_time(context_));
}

}  // namespace corvantaquor::component::standard::event
