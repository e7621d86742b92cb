// The compute collector's description record and callbacks.
//
//     constructor --> premain --true--> mainloop --> postmain --> destructor
//                        |                 |
//                        +--false: context freed, no main, no postmain
//                                          +--false at the first failed evaluation or insert
#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "collector_compute.h"
#include "collector_compute_walk.h"
#include "echo_text.h"

namespace corvantaquor::component::standard::compute {

namespace {

void addFailure(QUOR_STATUS status, const ConfigFailure& failure) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = failure.index;
    size_t n = 0;
    for (const std::string& text : failure.texts) {
        if (n == 6) break;
        info._error_parameter[n].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[n].str = text.c_str();
        ++n;
    }
    if (failure.has_number) {
        info._error_parameter[n].type = _QUOR_ERROR_PARAM_TYPE_I64;
        info._error_parameter[n].i64 = failure.number;
    }
    quor_status_add_error(status, info);
}

// The highest sampling rate of the listed columns; 0 when none has one.
double rateOf(const QUOR_INCOLUMN_LIST* list) {
    double rate = 0;
    if (list != nullptr && list->incolumns != nullptr)
        for (int i = 0; i < list->column_count; ++i) rate = std::max(rate, list->incolumns[i].sampling_rate);
    return rate;
}

// One value per record of the in-port: the columns are written at the rate of the fastest
// column feeding it, which, declared, sizes their memory rings to what they must hold.
QUOR_OUTCOLUMN createOutColumn(QUOR_COMPONENT component, const std::string& name, QUOR_DATA_TYPE type, double rate) {
    QUOR_COLUMN_OPTIONS options{};
    options.sampling_rate = rate;
    return quor_outport_create_column(component, 1, name.c_str(), type, options);
}

// A source started after the collector (or restarted at a higher rate) brings its column, and
// its rate, only then: the out-columns, made for the rate seen at premain (none: a ring of 10
// values a second), are made again with the higher rate before a value of it is computed.
// Otherwise their rings overflowed and the first refused insert ended main in Error.
bool followInportRate(_Context* context, QUOR_COMPONENT component, QUOR_STATUS status,
                      const QUOR_INCOLUMN_LIST* list) {
    if (list == nullptr || list->updated_at == context->rate_list_at) return true;
    context->rate_list_at = list->updated_at;
    const double rate = rateOf(list);
    if (!(rate > context->outcolumn_rate)) return true;
    quor_log(QUOR_LOG_LEVEL_INFO, "out-columns made again for the in-port's rate of %g values a second (was %g)", rate,
             context->outcolumn_rate);
    for (auto& [name, column] : context->outcolumns) {
        QUOR_OUTCOLUMN made = createOutColumn(component, name, context->outcolumn_types[name], rate);
        if (made == nullptr) {
            quor_log(QUOR_LOG_LEVEL_ERROR, "out-column %s not made again for a rate of %g values a second",
                     quor::core::cutForEcho(name).c_str(), rate);
            quor_status_clear(status);
            addFailure(status, ConfigFailure{CC_OUTCOLUMN_CREATE_ERROR, {name}, false, 0});
            quor_component_register_status(component, status);
            return false;
        }
        column = made;
    }
    context->outcolumn_rate = rate;
    for (_Expression& x : context->expressions) x.outcolumn = context->outcolumns[x.output_name];
    return true;
}

bool constructor(QUOR_COMPONENT, QUOR_STATUS) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "### constructor start ###");
    quor_log(QUOR_LOG_LEVEL_DEBUG, "### constructor end ###");
    return true;
}

void destructor(QUOR_COMPONENT) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "### destructor start ###");
    quor_log(QUOR_LOG_LEVEL_DEBUG, "### destructor end ###");
}

bool premain(QUOR_COMPONENT component, const char* param, QUOR_STATUS status) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "### premain start ###");
    quor_log(QUOR_LOG_LEVEL_DEBUG, "### [object new] = ctx ###");
    std::unique_ptr<_Context> context(new (std::nothrow) _Context());
    if (!context) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Allocate error");
        addFailure(status, ConfigFailure{CC_NO_MEMORY, {}, false, 0});
        quor_component_register_status(component, status);
        return false;
    }
    ConfigFailure failure;
    const QUOR_INCOLUMN_LIST* list = quor_inport_get_column_list(component, 1);
    const double rate = rateOf(list);
    context->outcolumn_rate = rate;
    context->rate_list_at = list != nullptr ? list->updated_at : 0;
    const ColumnCreator create = [component, rate](const std::string& name, QUOR_DATA_TYPE type) {
        return createOutColumn(component, name, type, rate);
    };
    if (!read_configuration(param, *context, create, failure) ||
        !check_statistics_carried(*context, quor_inport_get_column_list(component, 1), failure)) {
        addFailure(status, failure);
        quor_component_register_status(component, status);
        return false;  // the context goes with its compiled expressions
    }
    component->user_data = context.release();
    quor_log(QUOR_LOG_LEVEL_DEBUG, "### premain end ###");
    return true;
}

// One read block: its values computed and stored, then the status and the out-port's confirmed
// time; false when an evaluation or an insert failed (the status says which).
bool handleBlock(_Context* context, QUOR_COMPONENT component, QUOR_STATUS status,
                 const QUOR_COLUMN_READ_RESULT& block) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "confirmed_time (timerange_end) = %lu",
             static_cast<unsigned long>(block.timerange_end));
    if (!followInportRate(context, component, status, block.incolumn_list)) return false;
    bool stopped = false;
    begin_block(context, block);
    walk_block(
        block, [context] { context->executed_trigger_set.clear(); },
        [&](const EntryView& entry) { return process_entry(context, component, status, entry); }, stopped);
    if (stopped) return false;
    quor_status_clear(status);
    add_refused_results(context, status);
    quor_component_register_status(component, status);
    quor_outport_register_confirmed_time(component, 1, block.timerange_end);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "called a quor_outport_register_confirmed_time [%lu]",
             static_cast<unsigned long>(block.timerange_end));
    return true;
}

bool mainloop(QUOR_COMPONENT component, const char*, QUOR_STATUS status) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "### mainLoop start ###");
    auto* context = static_cast<_Context*>(component->user_data);
    // Only data newer than the start of main is processed.
    QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader(component, 1, quor_timestamp());
    if (reader == nullptr) return false;
    while (quor_component_runnable(component)) {
        quor_log(QUOR_LOG_LEVEL_TRACE, "--->### runnable loop in ###");
        const QUOR_COLUMN_READ_RESULT* block = quor_continuous_reader_read(reader);
        context->values_passed = quor_continuous_reader_values_passed(reader);
        if (block == nullptr) continue;
        if (!handleBlock(context, component, status, *block)) {
            quor_continuous_reader_release(reader);
            return false;
        }
    }
    quor_log(QUOR_LOG_LEVEL_DEBUG, "--->### runnable loop out ###");
    // The reads stay behind the in-port's confirmed time, seconds behind a source that confirms
    // none: what the sources stored up to the stop is computed before main ends, as the window
    // components do with every value as it comes.
    while (const QUOR_COLUMN_READ_RESULT* block = quor_continuous_reader_read_rest(reader)) {
        if (!handleBlock(context, component, status, *block)) {
            quor_continuous_reader_release(reader);
            return false;
        }
    }
    // Passed over after the last block's status: the status says so at the run's end too.
    context->values_passed = quor_continuous_reader_values_passed(reader);
    if (context->values_passed != 0) {
        quor_status_clear(status);
        add_refused_results(context, status);
        quor_component_register_status(component, status);
    }
    quor_continuous_reader_release(reader);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "### mainLoop end ###");
    return true;
}

void postmain(QUOR_COMPONENT component, const char*) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "### postmain start ###");
    std::unique_ptr<_Context> context(static_cast<_Context*>(component->user_data));
    component->user_data = nullptr;
    if (context) {
        end_refused_results(context.get());
        quor_log(QUOR_LOG_LEVEL_DEBUG, "=== release_eciexp start ===");
        for (_Expression& x : context->expressions) {
            quor_log(QUOR_LOG_LEVEL_DEBUG, "eciexp address: %p", static_cast<void*>(x.eciexp));
            eci_exp_destroy(x.eciexp);
            x.eciexp = nullptr;
        }
        quor_log(QUOR_LOG_LEVEL_DEBUG, "=== release_eciexp end ===");
        quor_log(QUOR_LOG_LEVEL_DEBUG, "### [object delete] = ctx ###");
    }
    context.reset();
    quor_log(QUOR_LOG_LEVEL_DEBUG, "### postmain end ###");
}

const QUOR_COMPONENT_DEFINITION INFO = {
    "f2bc50e0-44d0-4d84-8cde-f1433456e896",
    "compute collector",
    nullptr,
    QUOR_COMPONENT_PARAMETER_JSON,
    1,
    1,
    ERROR_TYPES,
    {constructor, premain, mainloop, postmain, destructor, nullptr},
    nullptr,
};

}  // namespace

}  // namespace corvantaquor::component::standard::compute

extern "C" {
__attribute__((visibility("default"))) extern const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1;
const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1 =
    &corvantaquor::component::standard::compute::INFO;
}
