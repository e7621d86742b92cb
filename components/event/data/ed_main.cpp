// The Event Data component (plug-in "event-data-component", "Event Data"): its description
// record, the constructor and destructor, premain (parameter, context, first windows and their
// out-columns), mainloop and postmain.
//
//     constructor --> premain --true--> mainloop (proc every 500 ms) --> postmain --> destructor
//                        |                                                  |
//                        +--false: windows removed, context freed           +-- windows removed,
//                                                                               context freed
//
// From the first window set in premain until the windows are removed, the engine may call
// trigger_callback on the threads that insert into the watched columns (ed_detect.cpp).
#include <memory>
#include <new>
#include <string>

#include "echo_text.h"
#include "ed_context.h"
#include "window_table.h"

namespace corvantaquor::component::standard::event::ed {

namespace {

constexpr uint64_t PROC_INTERVAL_US = 500000;

// Removes the windows, then frees the context: a window left behind would call back into freed
// memory.
void release(std::unique_ptr<CONTEXT>& context) {
    if (!context) return;
    unset_all_db_windows(context.get());
    context.reset();
}

// The reading and the first windows; false after reporting a failure.
bool prepare(CONTEXT* context, const char* param) {
    std::string attribute;
    return read_reporting_failures(context->status, attribute, [&] {
        read_parameter(param, context->event, attribute);
        // Begins the watch of the columns that leave before the next look.
        (void)quor_inport_get_departed_columns(context->component, 1);
        const QUOR_INCOLUMN_LIST* list = quor_inport_get_column_list(context->component, 1);
        ContextLock lock(context);
        setup_db_window(context, list, lock.held());
        return true;
    });
}

bool constructor(QUOR_COMPONENT, QUOR_STATUS) {
    quor_log(QUOR_LOG_LEVEL_INFO, "event_data constructor");
    return true;
}

void destructor(QUOR_COMPONENT) { quor_log(QUOR_LOG_LEVEL_INFO, "event_data destructor"); }

bool premain(QUOR_COMPONENT component, const char* param, QUOR_STATUS status) {
    quor_log(QUOR_LOG_LEVEL_INFO, "param=%s", quor::core::cutForEcho(param != nullptr ? param : "").c_str());
    std::unique_ptr<CONTEXT> context;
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
        add_text_error(status, ED_NO_MEMORY, "parameter");
        quor_component_register_status(component, status);
        return false;
    } catch (...) {
        release(context);  // reported by the framework; no window may outlive the context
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
    quor_log(QUOR_LOG_LEVEL_INFO, "event_data mainloop begin.");
    quor_component_interval_call(component, proc, nullptr, 0, PROC_INTERVAL_US);
    quor_log(QUOR_LOG_LEVEL_INFO, "event_data mainloop end.");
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
        const std::unordered_set<const void*> windowed = windowed_columns(context.get());
        compute_departed(context.get(), departed, list, windowed, lock.held(), [&](const QUOR_INCOLUMN* column) {
            setup_db_window_column(context.get(), column, list, lock.held());
        });
        take_column_list(context.get(), list, lock.held());
    }
    if (context) {
        unset_all_db_windows(context.get());
        // No callback runs any more: what the out-columns refused since the last tick goes into
        // the run's last record.
        context->refused_inserts.take().add_to(context->status);
        quor_component_register_status(component, context->status);
    }
    release(context);
}

const QUOR_COMPONENT_DEFINITION INFO = {
    "0d4918a2-e115-1c20-d3f3-7bf98f4a0fde",
    "Event Data",
    nullptr,
    QUOR_COMPONENT_PARAMETER_JSON,
    1,
    1,
    EVENT_ERROR_TYPES,
    {constructor, premain, mainloop, postmain, destructor, nullptr},
    nullptr,
};

}  // namespace

}  // namespace corvantaquor::component::standard::event::ed

extern "C" {
__attribute__((visibility("default"))) extern const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1;
const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1 = &corvantaquor::component::standard::event::ed::INFO;
}
