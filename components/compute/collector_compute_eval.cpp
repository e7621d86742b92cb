// The compute collector's running side: the walk over a read block, the storing of each value
// of a variable in its 8-byte slot, and the expressions that value triggers.
//
// An expression X runs for a value of variable V when V is among X's triggers and the record
// has not run X for V yet. Running it marks X with every trigger listed up to V, so that
//   triggers [x, y], x then y in one record: X runs for x and again for y;
//   triggers [y, x], x then y in one record: X runs once (y was marked when x came).
//
// Per value nothing is looked up by name but the variable itself (a few variables, compared
// in place) and nothing is allocated: what depends only on the configuration (out-columns,
// the engine's variable handles, which triggers a variable marks) is worked out once by
// prepare_evaluation.
#include <cstring>
#include <map>

#include "collector_compute.h"
#include "echo_text.h"

namespace corvantaquor::component::standard::compute {

// A trace line of a function instantiated for Trace = true; the other instance has none.
#define TRACE_LINE(...)                                                 \
    do {                                                                \
        if constexpr (Trace) quor_log(QUOR_LOG_LEVEL_TRACE, __VA_ARGS__); \
    } while (0)

namespace {

void addNamedError(QUOR_STATUS status, int index, const std::string& name) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = index;
    info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_STR;
    info._error_parameter[0].str = name.c_str();
    quor_status_add_error(status, info);
}

// Position of the first variable named name; -1 when there is none.
int findVariable(const _Context* context, std::string_view name) {
    for (size_t i = 0; i < context->variables.size(); ++i)
        if (context->variables[i].name == name) return static_cast<int>(i);
    return -1;
}

// The slot's bytes as fixed-size copies: a copy of a size only known at run time is a call.
inline void copySlot(unsigned char* slot, const char* value, uint32_t bytes) {
    switch (bytes) {
    case 1: std::memcpy(slot, value, 1); break;
    case 2: std::memcpy(slot, value, 2); break;
    case 4: std::memcpy(slot, value, 4); break;
    default: std::memcpy(slot, value, 8); break;
    }
}

// Stores the value in the slot of the variable named name, at position vi (-1: none); false
// when there is none or the value is too short for its type (it is then not used at all).
template <bool Trace>
bool setLastData(_Context* context, std::string_view name, int vi, const QUOR_DATA_TYPE& type, const EntryView& entry) {
    TRACE_LINE("=== set_last_data start === (variable_name=%.*s / data_type.type=%d / data_type.array=%d)",
               static_cast<int>(name.size()), name.data(), type.type, type.array);
    if (vi < 0) return false;
    _Variable& v = context->variables[static_cast<size_t>(vi)];
    const slot_table::Slot* slot = slot_table::slotOf(type.type);
    const uint32_t bytes = slot != nullptr ? slot->bytes : 0;
    if (bytes == 0) {
        // Once per variable and type, not per value: the first expression that needs the value
        // ends main (compute), and a variable no expression uses must not flood the log.
        if (v.data_type.type != type.type || v.engine_code != 0)
            quor_log(QUOR_LOG_LEVEL_ERROR, "Unsupported data type : %d", type.type);
        v.data_type = type;
        v.engine_code = 0;
    } else if (entry.size < bytes) {
        // A column whose values are all short would say so at every value.
        quor_log_repeated(("short values of " + quor::core::cutForEcho(name)).c_str(), QUOR_LOG_LEVEL_ERROR,
                          "value of %u bytes is too short for data type %d (variable %s)", entry.size, type.type,
                          quor::core::cutForEcho(name).c_str());
        return false;
    } else {
        v.data_type = type;
        v.engine_code = slot->engine_code;
        copySlot(v.last_data, entry.data, bytes);  // the first element of an array
        v.last_data_size = bytes;
    }
    TRACE_LINE("=== set_last_data end === (return=%s)", "true");
    return true;
}

template <bool Trace>
bool checkExpressionTrigger(_Context* context, const _Expression& x, int vi) {
    const std::string& variable = context->variables[static_cast<size_t>(vi)].name;
    const _TriggerPlan& plan = x.plans[static_cast<size_t>(vi)];
    TRACE_LINE("=== check_expression_trigger start ===");
    for (int k = 0; k < plan.scanned; ++k)
        TRACE_LINE("[trigger] check_trigger_set insert (trigger=%s)",
                   x.triggers[static_cast<size_t>(k)].c_str());
    bool run = false;
    if (plan.listed) {
        TRACE_LINE("[trigger] executed_trigger_set (count=%d)",
                   static_cast<int>(context->executed_trigger_set.size()));
        if (context->executed_trigger_set.contains(plan.self)) {
            TRACE_LINE("[trigger] Matches trigger, but has already executed on the same time axis (trigger=%s)",
                       variable.c_str());
        } else {
            for (const auto& [k, id] : plan.marks) {
                context->executed_trigger_set.insert(id);
                TRACE_LINE("[trigger] executed_trigger_set insert (trigger=%s)",
                           x.triggers[static_cast<size_t>(k)].c_str());
            }
            run = true;
        }
    }
    TRACE_LINE("=== check_expression_trigger end === (%s=%s)", variable.c_str(),
               run ? "true" : "false");
    return run;
}

// The last value of the variable at position wi, or null when there is none to use.
template <bool Trace>
const _Variable* getLastData(_Context* context, size_t wi) {
    const _Variable& v = context->variables[wi];
    TRACE_LINE("=== get_last_data start === (variable_name=%s)", v.name.c_str());
    const _Variable* usable = nullptr;
    TRACE_LINE("[%s] data_type=%d stat_type=%s", v.name.c_str(), v.data_type.type,
               v.stat_type.c_str());
    if (v.data_type.type == 0)
        TRACE_LINE("[%s] data not registerd.", v.name.c_str());
    else if (v.engine_code == 0)
        quor_log(QUOR_LOG_LEVEL_ERROR, "Unsupported data type : %d", v.data_type.type);
    else
        usable = &v;
    TRACE_LINE("=== get_last_data end === (return=%s)", usable != nullptr ? "true" : "false");
    return usable;
}

enum class Computed { done, skipped, refused, failed };

// The line of an output's refused results, by the last one and the count since the start.
template <void (*Log)(const char*, int, const char*, ...)>
void logRefusedResults(const _Expression& x) {
    const slot_table::Slot* slot = slot_table::slotOf(x.data_type.type);
    Log(x.output_name.c_str(), QUOR_LOG_LEVEL_ERROR,
        "result %s of \"%s\" is outside the range of %s: not stored into '%s' (%llu refused since the start)",
        result_text(x.refused_kind, x.refused_result).text, x.shown_expression.c_str(),
        slot != nullptr ? slot->name : "?", x.output_name.c_str(), static_cast<unsigned long long>(x.refused_count));
}

// A result the output type cannot hold: not stored, counted for the status, logged as a
// repeated failure of the output (a stream of such results must not flood the log).
void refuseResult(_Expression& x, int kind, const unsigned char result[8]) {
    ++x.refused_count;
    x.refused_kind = kind;
    std::memcpy(x.refused_result, result, sizeof x.refused_result);
    logRefusedResults<quor_log_repeated>(x);
}

// A result stamped before its out-column's newest: not stored, counted for the status
// (VALUES_NOT_READ), logged as a repeated failure of the output.
template <void (*Log)(const char*, int, const char*, ...)>
void logBehind(const _Context* context, const _Expression& x, quor_time_t timestamp) {
    Log(("behind " + x.output_name).c_str(), QUOR_LOG_LEVEL_ERROR,
        "a result of a value stored late (read apart from the other columns) is stamped %llu, before the newest "
        "result of '%s': not stored (%llu since the start)",
        static_cast<unsigned long long>(timestamp), x.output_name.c_str(),
        static_cast<unsigned long long>(context->results_behind));
}

// A result the database refused to store (its out-column's memory ring would overwrite values not
// written yet, or the values held for its synchronisation fill their bound): dropped and counted
// per output, logged as a repeated failure of the output, and the run goes on, as a window
// component's refused results do.
template <void (*Log)(const char*, int, const char*, ...)>
void logInsertRefused(const _Expression& x) {
    Log(("insert " + x.output_name).c_str(), QUOR_LOG_LEVEL_ERROR,
        "result not stored into '%s': the database refused it [0x%08x,%d,%d] (%llu refused since the start)",
        x.output_name.c_str(), x.insert_refusal.code, x.insert_refusal.system_errno, x.insert_refusal.db_errno,
        static_cast<unsigned long long>(x.insert_refused));
}

void refuseInsert(_Expression& x, const QUOR_API_ERROR& api) {
    ++x.insert_refused;
    x.insert_refusal = api;
    logInsertRefused<quor_log_repeated>(x);
}

void refuseBehind(_Context* context, _Expression& x, quor_time_t timestamp) {
    ++context->results_behind;
    x.behind_last = timestamp;
    logBehind<quor_log_repeated>(context, x, timestamp);
}

template <bool Trace>
Computed compute(_Context* context, _Expression& x, unsigned char out[8]) {
    TRACE_LINE("=== compute start ===");
    for (size_t wi = 0; wi < context->variables.size(); ++wi) {
        const _Variable& w = context->variables[wi];
        TRACE_LINE("---> variables loop start (variable.name=%s)", w.name.c_str());
        TRACE_LINE("---> eci_exp_search_var");
        eci_exp_var_t* handle = x.handles[wi];
        if (handle == nullptr) {
            TRACE_LINE("---> variable is not used. (expression=%s) / (variable.name=%s)",
                       x.expression.c_str(), w.name.c_str());
            continue;
        }
        const _Variable* last = getLastData<Trace>(context, wi);
        if (last == nullptr) {
            quor_log(QUOR_LOG_LEVEL_DEBUG, "---> Last data is null. (variable.name=%s)", w.name.c_str());
            // A value of a type no expression can take never becomes usable: the expression
            // could never run, so the instance ends in Error rather than running without it.
            return w.data_type.type != 0 ? Computed::failed : Computed::skipped;
        }
        const int rc = eci_exp_dset_var(handle, last->engine_code, last->last_data,
                                        static_cast<int32_t>(last->last_data_size));
        if (rc != 0) {
            quor_log(QUOR_LOG_LEVEL_ERROR, "eci_exp_dset_var is error. (%d)", rc);
            return Computed::failed;
        }
    }
    TRACE_LINE("---> variables loop end");
    TRACE_LINE("---> eci_exp_run_expr start");
    unsigned char result[8] = {};
    // The result as it is, not converted by the engine: only then can a value the output type
    // cannot hold be told from one it can (-1 read as unsigned is 2^64 - 1).
    int kind = 0;
    const int rc = eci_exp_run_number(x.eciexp, &kind, result);
    if (rc != 0) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "eci_exp_run_expr is error. (%d)", rc);
        return Computed::failed;
    }
    TRACE_LINE("---> eci_exp_run_expr end (%d)", 0);
    const Narrowed narrowed = narrow_result(x.data_type.type, kind, result, out);
    if (narrowed == Narrowed::unsupported) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Unsupported data type");
        return Computed::failed;
    }
    if (narrowed == Narrowed::out_of_range) {
        refuseResult(x, kind, result);
        return Computed::refused;
    }
    TRACE_LINE("=== compute end === (rtn=%s)", "true");
    return Computed::done;
}

template <bool Trace>
bool insertOutcolumnData(const _Expression& x, const unsigned char value[8], quor_time_t t) {
    TRACE_LINE("[target expression] outout_name=%s / expression=%s / expression_data_type=%d",
               x.output_name.c_str(), x.expression.c_str(), x.data_type.type);
    TRACE_LINE("=== insert_outcolumn_data start === (data_type=%d)", x.data_type.type);
    if (x.outcolumn == nullptr || !quor_outcolumn_insert_ts(x.outcolumn, value, t)) return false;
    TRACE_LINE("=== insert_outcolumn_data end ===");
    return true;
}

// The failure that ends main leads the status: the framework names the first error as the cause
// of the instance's end, and the refusals counted since the last block, which end nothing, follow.
bool fail(_Context* context, QUOR_COMPONENT component, QUOR_STATUS status, int index, const _Expression& x,
          const char* what) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "%s", what);
    quor_status_clear(status);
    addNamedError(status, index, x.output_name);
    add_refused_results(context, status);
    quor_component_register_status(component, status);
    return false;
}

std::string_view textOf(const char* text) { return text != nullptr ? std::string_view(text) : std::string_view(); }

// Position of the first variable fed by the three names; -1 when none is.
int matchVariable(const _Context* context, std::string_view source, std::string_view data, std::string_view stat) {
    for (size_t i = 0; i < context->variables.size(); ++i) {
        const _Variable& v = context->variables[i];
        if (v.source_name == source && v.data_name == data && v.stat_type == stat) return static_cast<int>(i);
    }
    return -1;
}

int matchColumn(const _Context* context, const QUOR_INCOLUMN& column) {
    return matchVariable(context, textOf(column.source_component), textOf(column.data_name),
                         stat_type_list(column.stat_type));
}

// get_variable_name's traces around a position found by find().
template <bool Trace, typename Find>
int tracedVariableSearch(const _Context* context, Find find) {
    TRACE_LINE("=== get_variable_name start ===");
    const int found = find();
    TRACE_LINE("=== get_variable_name end === (rtn=%s)",
               found < 0 ? "" : context->variables[static_cast<size_t>(found)].name.c_str());
    return found;
}

// The value of the variable named name, at position vi (-1: none): stored, then the
// expressions it triggers.
template <bool Trace>
bool executeFor(_Context* context, QUOR_COMPONENT component, QUOR_STATUS status, const EntryView& entry,
                std::string_view name, int vi, const QUOR_DATA_TYPE& type, quor_time_t timestamp) {
    TRACE_LINE("=== execute_target_data_process start ===");
    if (!setLastData<Trace>(context, name, vi, type, entry)) return true;
    const auto step = [&](_Expression& x) {
        const bool run = checkExpressionTrigger<Trace>(context, x, vi);
        TRACE_LINE("target expression outout_name=%s (is_trigger=%s)", x.output_name.c_str(),
                   run ? "true" : "false");
        if (!run) return true;
        unsigned char value[8];
        const Computed computed = compute<Trace>(context, x, value);
        if (computed == Computed::skipped || computed == Computed::refused) return true;
        if (computed == Computed::failed)
            return fail(context, component, status, CC_COMPUTE_ERROR, x, "compute = false");
        if (x.outcolumn_newest != nullptr && timestamp < *x.outcolumn_newest) {
            // A value read apart, stored late: its out-column, fed by columns on time too, has
            // results past it already. Counted with the values passed over; the run goes on.
            refuseBehind(context, x, timestamp);
            return true;
        }
        if (!insertOutcolumnData<Trace>(x, value, timestamp)) {
            // The failed insert ran on this thread just before: its error is this thread's. One
            // the database gave concerns that result; one of the framework alone (an output type
            // it cannot store, a column gone) would refuse every result, and ends main.
            const QUOR_API_ERROR api = quor_get_api_error();
            if (x.outcolumn == nullptr || api.db_errno == 0)
                return fail(context, component, status, CC_OUTCOLUMN_INSERT_ERROR, x, "insert_outcolumn_data = false");
            refuseInsert(x, api);
            return true;
        }
        if (x.outcolumn_newest != nullptr) *x.outcolumn_newest = timestamp;
        context->results_inserted = true;
        return true;
    };
    if constexpr (Trace) {
        for (_Expression& x : context->expressions)
            if (!step(x)) return false;
    } else {
        // Without trace lines an expression none of whose triggers names the variable has
        // nothing to do: only the others are visited.
        for (const size_t xi : context->variables[static_cast<size_t>(vi)].listed_in)
            if (!step(context->expressions[xi])) return false;
    }
    TRACE_LINE("=== execute_target_data_process end === (rtn=%s)", "true");
    return true;
}

}  // namespace

void prepare_evaluation(_Context& context) {
    // Ids of the texts output name + trigger name: equal texts share one id, as they would
    // share one entry of a set of texts.
    std::map<std::string, uint32_t> ids;
    auto idOf = [&ids](const std::string& text) { return ids.emplace(text, static_cast<uint32_t>(ids.size())).first->second; };
    for (_Variable& v : context.variables) v.listed_in.clear();
    for (size_t xi = 0; xi < context.expressions.size(); ++xi) {
        _Expression& x = context.expressions[xi];
        const auto column = context.outcolumns.find(x.output_name);
        x.outcolumn = column != context.outcolumns.end() ? column->second : nullptr;
        x.outcolumn_newest = &context.outcolumn_newest[x.output_name];
        // As the user wrote it, cut: it may be long.
        x.shown_expression = quor::core::cutForEcho(x.expression);
        x.handles.clear();
        x.plans.clear();
        for (_Variable& v : context.variables) {
            // Absent is an answer here (the variable is not used), not an error to keep.
            x.handles.push_back(eci_exp_search_var(x.eciexp, v.name.c_str()));
            _TriggerPlan plan;
            std::map<std::string, int> walked;  // sorted by name, first index of each
            const int count = static_cast<int>(x.triggers.size());
            for (int k = 0; k < count && !plan.listed; ++k) {
                walked.emplace(x.triggers[static_cast<size_t>(k)], k);
                plan.scanned = k + 1;
                plan.listed = x.triggers[static_cast<size_t>(k)] == v.name;
            }
            if (plan.listed) {
                plan.self = idOf(x.output_name + v.name);
                for (const auto& [name, k] : walked) plan.marks.emplace_back(k, idOf(x.output_name + name));
                v.listed_in.push_back(xi);
            }
            x.plans.push_back(std::move(plan));
        }
    }
    context.executed_trigger_set.resize(ids.size());
}

void add_refused_results(const _Context* context, QUOR_STATUS status) {
    for (const _Expression& x : context->expressions) {
        if (x.refused_count == 0) continue;
        const ResultText last = result_text(x.refused_kind, x.refused_result);
        QUOR_ERROR_INFO info{};
        info._error_type_index = CC_RESULT_OUT_OF_RANGE;
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[0].str = x.output_name.c_str();
        info._error_parameter[1].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[1].str = last.text;
        info._error_parameter[2].type = _QUOR_ERROR_PARAM_TYPE_U64;
        info._error_parameter[2].u64 = x.refused_count;
        quor_status_add_error(status, info);
    }
    for (const _Expression& x : context->expressions) {
        if (x.insert_refused == 0) continue;
        QUOR_ERROR_INFO info{};
        info._error_type_index = CC_OUTCOLUMN_INSERT_ERROR;
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[0].str = x.output_name.c_str();
        if (x.insert_refused > 1) {
            info._error_parameter[1].type = _QUOR_ERROR_PARAM_TYPE_U64;
            info._error_parameter[1].u64 = x.insert_refused;
        }
        quor_status_add_error(status, info);
    }
    if (context->values_passed + context->results_behind != 0) {
        QUOR_ERROR_INFO info{};
        info._error_type_index = CC_VALUES_NOT_READ;
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_U64;
        info._error_parameter[0].u64 = context->values_passed + context->results_behind;
        quor_status_add_error(status, info);
    }
}

void end_refused_results(const _Context* context) {
    for (const _Expression& x : context->expressions)
        if (x.refused_count > 0) logRefusedResults<quor_log_repeated_end>(x);
    for (const _Expression& x : context->expressions)
        if (x.behind_last != 0) logBehind<quor_log_repeated_end>(context, x, x.behind_last);
    for (const _Expression& x : context->expressions)
        if (x.insert_refused > 0) logInsertRefused<quor_log_repeated_end>(x);
}

void begin_block(_Context* context, const QUOR_COLUMN_READ_RESULT& block) {
    const QUOR_INCOLUMN_LIST* list = block.incolumn_list;
    const int columns = list != nullptr && list->incolumns != nullptr ? list->column_count : 0;
    context->fed_columns = columns > 0 ? list->incolumns : nullptr;
    context->fed_by.clear();  // keeps its room: no allocation once the widest block was seen
    for (int i = 0; i < columns; ++i) context->fed_by.push_back(matchColumn(context, list->incolumns[i]));
}

namespace {

// The trace lines of one entry are all written or all skipped: the level is tested once per
// entry (tracing()), and the skipping instance has no trace line left in it.
bool tracing() { return quor_current_loglevel() >= QUOR_LOG_LEVEL_TRACE; }

template <bool Trace>
bool processEntry(_Context* context, QUOR_COMPONENT component, QUOR_STATUS status, const EntryView& entry) {
    const QUOR_INCOLUMN& column = *entry.column;
    const char* source = column.source_component != nullptr ? column.source_component : "";
    const char* data = column.data_name != nullptr ? column.data_name : "";
    TRACE_LINE("=== check_incolumn_data start ===");
    // The block's columns were matched once (begin_block); an entry from elsewhere is searched.
    const size_t position = static_cast<size_t>(entry.position);
    const bool known = entry.position >= 0 && position < context->fed_by.size() &&
                       entry.column == context->fed_columns + position;
    const int vi = tracedVariableSearch<Trace>(context, [&] {
        return known ? context->fed_by[position] : matchVariable(context, source, data, entry.stat_name);
    });
    const bool target = vi >= 0;
    TRACE_LINE("=== check_incolumn_data end === (return=%s)", target ? "true" : "false");
    TRACE_LINE("RECORD = [is_target_data=%s] record_no=%d / source_name=%s / data_name=%s / "
               "variable_data_type.type=%d / variable_data_type.array=%d / stat_type_code=%d / stat_type=%s / "
               "column_type=%d / data_time_stamp=%lu",
               target ? "true" : "false", entry.position, source, data, column.data_type.type,
               column.data_type.array, static_cast<int>(column.stat_type), entry.stat_name,
               static_cast<int>(column.column_type), static_cast<unsigned long>(entry.timestamp));
    if (!target) return true;
    if (executeFor<Trace>(context, component, status, entry, context->variables[static_cast<size_t>(vi)].name, vi,
                          column.data_type, entry.timestamp))
        return true;
    quor_log(QUOR_LOG_LEVEL_ERROR, "Calculation and registration processing failed.");
    return false;
}

}  // namespace

const std::string& get_variable_name(const _Context* context, std::string_view source, std::string_view data,
                                     std::string_view stat) {
    static const std::string none;
    const auto find = [&] { return matchVariable(context, source, data, stat); };
    const int vi = tracing() ? tracedVariableSearch<true>(context, find) : tracedVariableSearch<false>(context, find);
    return vi < 0 ? none : context->variables[static_cast<size_t>(vi)].name;
}

bool execute_target_data_process(_Context* context, QUOR_COMPONENT component, QUOR_STATUS status,
                                 const EntryView& entry, std::string_view variable_name,
                                 const QUOR_DATA_TYPE& type, quor_time_t timestamp) {
    const int vi = findVariable(context, variable_name);
    return tracing() ? executeFor<true>(context, component, status, entry, variable_name, vi, type, timestamp)
                     : executeFor<false>(context, component, status, entry, variable_name, vi, type, timestamp);
}

bool process_entry(_Context* context, QUOR_COMPONENT component, QUOR_STATUS status, const EntryView& entry) {
    return tracing() ? processEntry<true>(context, component, status, entry)
                     : processEntry<false>(context, component, status, entry);
}

}  // namespace corvantaquor::component::standard::compute
