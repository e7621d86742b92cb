// The Event Trigger component (plug-in "event-trigger-component", "Event Trigger"): its
// description record, the constructor and destructor, premain (parameter, context,
// out-columns, first windows), mainloop and postmain.
//
// Instance lifecycle as the component sees it:
//
//     constructor --> premain --true--> mainloop (proc every 500 ms) --> postmain --> destructor
//                        |                                                  |
//                        +--false: windows removed, context freed           +-- windows removed,
//                                                                               context freed
//
// From the first window set in premain until the windows are removed, the engine may call
// trigger_callback on the threads that insert into the watched columns (et_detect.cpp).
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>

#include "echo_text.h"
#include "et_context.h"
#include "window_table.h"

namespace corvantaquor::component::standard::event {

namespace {

constexpr uint64_t PROC_INTERVAL_US = 500000;

struct OutColumn {
    const char* name;
    uint8_t type;
    QUOR_OUTCOLUMN CONTEXT::*field;
};

const OutColumn OUT_COLUMNS[] = {
    {"$event_detect", QUOR_TYPE_BOOLEAN, &CONTEXT::detect_column},
    {"$event_source_component", QUOR_TYPE_STRING, &CONTEXT::source_column},
    {"$event_data_name", QUOR_TYPE_STRING, &CONTEXT::data_name_column},
};

// Removes the windows and frees the context: a window left behind would call back into freed
// memory.
void release(std::unique_ptr<CONTEXT>& context) {
    if (!context) return;
    unset_all_db_windows(context.get());
    context.reset();
}

// The reading, the first windows and the out-columns; false after reporting a failure.
bool prepare(CONTEXT* context, const char* param) {
    std::string attribute;
    return read_reporting_failures(context->status, attribute, [&] {
        read_parameter(param, context->event, attribute);
        // The rows of the first windows wait by it (no window, no callback yet: no lock).
        (void)quor_inport_get_delay(context->component, 1, &context->delay);
        // Begins the watch of the columns that leave before the next look.
        (void)quor_inport_get_departed_columns(context->component, 1);
        const QUOR_INCOLUMN_LIST* list = quor_inport_get_column_list(context->component, 1);
        ContextLock lock(context);
        setup_db_window(context, list, lock.held());
        // A missing out-column would make every detection fail its insert unseen.
        for (const OutColumn& out : OUT_COLUMNS)
            if (context->*(out.field) == nullptr) return false;
        return true;
    });
}

bool constructor(QUOR_COMPONENT, QUOR_STATUS) {
    quor_log(QUOR_LOG_LEVEL_INFO, "event_trigger constructor");
    return true;
}

void destructor(QUOR_COMPONENT) { quor_log(QUOR_LOG_LEVEL_INFO, "event_trigger destructor"); }

bool premain(QUOR_COMPONENT component, const char* param, QUOR_STATUS status) {
    quor_log(QUOR_LOG_LEVEL_INFO, "param=%s", quor::core::cutForEcho(param != nullptr ? param : "").c_str());
    std::unique_ptr<CONTEXT> context;
    // On failure the windows go first: until then callbacks may still add to the status.
    try {
        context = std::make_unique<CONTEXT>(component, status);
        if (!prepare(context.get(), param)) {
            release(context);
            quor_component_register_status(component, status);
            return false;
        }
    } catch (const std::bad_alloc&) {
        release(context);
        quor_log(QUOR_LOG_LEVEL_ERROR, "out of memory(parameter)");
        add_text_error(status, ET_NO_MEMORY, "parameter");
        quor_component_register_status(component, status);
        return false;
    } catch (...) {
        // Reported by the framework; the windows must not outlive the context.
        release(context);
        throw;
    }
    {
        ContextLock lock(context.get());
        quor_component_register_status(component, status);
    }
    component->user_data = context.release();
    return true;
}

bool mainloop(QUOR_COMPONENT component, const char*, QUOR_STATUS) {
    quor_log(QUOR_LOG_LEVEL_INFO, "event_trigger mainloop begin.");
    quor_component_interval_call(component, proc, nullptr, 0, PROC_INTERVAL_US);
    quor_log(QUOR_LOG_LEVEL_INFO, "event_trigger mainloop end.");
    return true;
}

void postmain(QUOR_COMPONENT component, const char*) {
    std::unique_ptr<CONTEXT> context(static_cast<CONTEXT*>(component->user_data));
    component->user_data = nullptr;
    if (context) {
        // The columns that arrived and left since the last look, then those listed since the
        // last whole look (one a stop cut, or none yet): their windows compute what they stored
        // in this run as they are set. In one set-up pass no stop cuts.
        const QUOR_INCOLUMN_LIST* list = quor_inport_get_column_list(component, 1);
        const QUOR_INCOLUMN_LIST* departed = quor_inport_get_departed_columns(component, 1);
        quorcomp::ColumnSetupPass pass(component);
        ContextLock lock(context.get());
        SetupPassInUse in_use(context.get(), pass);
        // The runs' start and end firings are written in the order of their values.
        DetectionHold hold(context.get());
        const std::unordered_set<const void*> windowed = windowed_columns(context.get());
        compute_departed(context.get(), departed, list, windowed, lock.held(), [&](const QUOR_INCOLUMN* column) {
            setup_db_window_column(context.get(), column, list, lock.held());
        });
        take_column_list(context.get(), list, lock.held());
    }
    if (context) {
        unset_all_db_windows(context.get());
        ContextLock lock(context.get());
        write_rows_at_end(context.get());
        // The record the run's end keeps carries the counts of what was not written, and of
        // what the out-columns refused since the last tick (the rows written here included).
        context->refused_inserts.take().add_to(context->status);
        quor_component_register_status(component, context->status);
    }
    release(context);
}

const QUOR_COMPONENT_DEFINITION INFO = {
    "187de11d-7716-ff2c-f403-a2f68c3f273a",
    "Event Trigger",
    nullptr,
    QUOR_COMPONENT_PARAMETER_JSON,
    1,
    1,
    EVENT_ERROR_TYPES,
    {constructor, premain, mainloop, postmain, destructor, nullptr},
    nullptr,
};

}  // namespace

namespace {

bool follow_rate(CONTEXT* context, HeldLock& held, const std::unordered_set<const void*>* counted) {
    double rate = 0;
    for (const auto& [name, window] : context->window_table)
        if (window.alive && window.incolumn.sampling_rate > 0 &&
            (counted == nullptr || counted->count(window.incolumn.column) != 0))
            rate += window.incolumn.sampling_rate;
    const bool missing = context->detect_column == nullptr || context->source_column == nullptr ||
                         context->data_name_column == nullptr;
    if (!missing && !(rate > context->outcolumn_rate)) return true;
    if (!missing)
        quor_log(QUOR_LOG_LEVEL_INFO, "out-columns made again for the windows' rate of %g values a second (was %g)",
                 rate, context->outcolumn_rate);
    QUOR_COLUMN_OPTIONS options{};
    options.sampling_rate = rate;
    for (const OutColumn& out : OUT_COLUMNS) {
        QUOR_OUTCOLUMN column = unlocked(held, [&] {
            begin_setup_pass(context);
            return quor_outport_create_column(context->component, 1, out.name, QUOR_DATA_TYPE{out.type, 0}, options);
        });
        if (column == nullptr) {
            // The columns made before, if any, go on taking the rows.
            add_framework_error(context->component, context->status, "create column error");
            context->event.error_counter++;
            return false;
        }
        context->*(out.field) = column;
    }
    context->outcolumn_rate = rate;
    return true;
}

}  // namespace

bool follow_window_rates(CONTEXT* context, HeldLock& held) { return follow_rate(context, held, nullptr); }

bool follow_window_rates(CONTEXT* context, HeldLock& held, const std::unordered_set<const void*>& counted) {
    return follow_rate(context, held, &counted);
}

}  // namespace corvantaquor::component::standard::event

extern "C" {
__attribute__((visibility("default"))) extern const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1;
const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1 = &corvantaquor::component::standard::event::INFO;
}
