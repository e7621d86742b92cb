// The compute collector's description record and callbacks.
//
//     constructor --> premain --true--> mainloop --> postmain --> destructor
//                        |                 |
//                        +--false: context freed, no main, no postmain
//                                          +--false at the first failed evaluation or insert
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <string>

#include "collector_compute.h"
#include "collector_compute_walk.h"
#include "echo_text.h"
#include "quorcomp_column_setup.h"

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

// Makes the out-columns again for rate (a ring of the memory keep time at that rate), telling the
// log why; false, with the status said, when the framework refuses one.
bool remakeOutColumns(_Context* context, QUOR_COMPONENT component, QUOR_STATUS status, double rate,
                      const char* why) {
    quor_log(QUOR_LOG_LEVEL_INFO, "out-columns made again for %s of %g values a second (was %g)", why, rate,
             context->outcolumn_rate);
    // One set-up pass, as premain makes them: a collector of a thousand expressions paid a
    // durable commit per column.
    quorcomp::ColumnSetupPass pass(component);
    pass.begin();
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
    for (auto& [name, newest] : context->outcolumn_newest) newest = 0;
    for (_Expression& x : context->expressions) x.outcolumn = context->outcolumns[x.output_name];
    return true;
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
    return remakeOutColumns(context, component, status, rate, "the in-port's rate");
}

// A low-rate column without a declared rate gets a ring of 10 values a second of the memory keep
// time (the database's default).
constexpr double UNDECLARED_RATE = 10;
// The values are judged once they span a tenth of a second of their own time (a steady source's
// rate is then known within a tenth), or sooner when they already are more than the out-columns'
// rate allows a second. Twenty values and more are taken at their own span, however short, but
// not under a hundredth of a second (a reader's first block may hold the few values since the
// source started, a block cut at the reader's buffer limit a few hundred of a fast source);
// fewer are taken as a tenth of a second, so that a few values close together claim no huge rate.
constexpr uint64_t MIN_RATE_SPAN_NS = 100'000'000;
constexpr uint64_t MIN_DENSE_SPAN_NS = 10'000'000;
constexpr uint64_t DENSE_RECORDS = 20;
// The out-columns are made again once the values come this much faster than their rate.
constexpr double RATE_HEADROOM = 1.1;

// The rate declared for a measured one: with its headroom, rounded up to a power of two, so that
// runs of one source measured a little apart make the same engine column (its ring size is part
// of its name) and the stored results of earlier runs stay under the out-column's name.
double declaredForMeasured(double measured) {
    return std::exp2(std::ceil(std::log2(measured * RATE_HEADROOM)));
}

// A source that declares no rate (or one slower than it sends) leaves the out-columns with rings
// made for 10 values a second: a collector under such a source at 1,000 values a second, 5 s
// ahead of the clock and stopped with it, computed its run at the stop's rest read and 14,318 of
// 14,909 results were refused (OUTCOLUMN_INSERT_ERROR). The rate is measured instead from the
// values' own time stamps, before the block's results are inserted, and the out-columns are made
// again for it when it is faster than theirs. Only before the run's first result is stored: an
// out-column made again is a new engine column, and a query of the out-column's name would no
// longer find what the earlier one holds. A reader with the in-port's default delay takes a
// source that confirms no time a second at a time, so its first block shows the rate; a source
// read promptly shows it in its first tenth of a second, unless its first block is too short to
// tell (then its out-columns keep their rings, which at the default keep time of 3,600 s hold
// 36,000 values: about 6,000 a second).
bool followMeasuredRate(_Context* context, QUOR_COMPONENT component, QUOR_STATUS status,
                        const QUOR_COLUMN_READ_RESULT& block) {
    if (context->results_inserted) return true;
    const BlockSpan span = block_span(block);
    if (span.records == 0) return true;
    if (context->rate_window_records == 0 || span.first < context->rate_window_start) {
        context->rate_window_start = span.first;
        context->rate_window_records = 0;
    }
    context->rate_window_records += span.records;
    const uint64_t records = context->rate_window_records;
    const uint64_t elapsed = span.last - context->rate_window_start;
    const double current = context->outcolumn_rate > 0 ? context->outcolumn_rate : UNDECLARED_RATE;
    if (elapsed < MIN_RATE_SPAN_NS && !(static_cast<double>(records) > current)) return true;
    const uint64_t floor = records >= DENSE_RECORDS ? MIN_DENSE_SPAN_NS : MIN_RATE_SPAN_NS;
    const double measured = static_cast<double>(records) * 1e9 / static_cast<double>(std::max(elapsed, floor));
    if (!(measured > current * RATE_HEADROOM)) return true;
    return remakeOutColumns(context, component, status, declaredForMeasured(measured),
                            "the rate the in-port's values come at");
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
    if (!followMeasuredRate(context, component, status, block)) return false;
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
    auto* context = static_cast<_Context*>(component->user_data);
    // Only data stored from the start of main on is processed: what a source stamping ahead of
    // the clock stored before was a run before's to compute.
    QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader_live(component, 1, quor_timestamp());
    // Once the reader is made: from this line on, what such a source stores is this run's.
    quor_log(QUOR_LOG_LEVEL_DEBUG, "### mainLoop start ###");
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
