// The engine windows of the Event Data component: each condition (position i from 1) becomes a
// window of kind 1 on every in-column it matches, named "ed<i>-<trigger>-<source>-<data>", with
// an out-column "ed<i>-<source>-<data>" of the in-column's data type that receives the values
// firing it. Set-up passes run in premain and, when the in-port's column list changed, in proc;
// see ed_context.h for the locking.
#include <regex>
#include <string>
#include <vector>

#include "component_utils.h"
#include "window_table.h"
#include "quorcomp_params.h"
#include "ed_context.h"

namespace corvantaquor::component::standard::event::ed {

// The shared window set-up reports through the rows both error tables hold at the same place.
static_assert(ED_UNAVAILABLE_DATA_TYPE == UNAVAILABLE_DATA_TYPE_INDEX &&
              ED_COMPONENT_DATA_MISMATCH == COMPONENT_DATA_MISMATCH_INDEX &&
              ED_PARAMETER_FORMAT_ERROR == PARAMETER_FORMAT_ERROR_INDEX);

namespace {

using commons::util::ComponentUtils;

constexpr int INPUT_WINDOW = 1;

// Binary and the kinds after it, and unknown types, are inserted with their size in bytes.
bool insertsBinary(uint8_t code) { return code == QUOR_TYPE_NONE || code > QUOR_TYPE_STRING; }

// The pattern is the parameter's: cut as every echo of a client's text is.
void reportInvalidRegex(CONTEXT* context, const std::string& pattern) {
    quor_log(QUOR_LOG_LEVEL_ERROR, "invalid regex '%s'", quor::core::cutForEcho(pattern).c_str());
    add_text_error(context->status, ED_INVALID_REGEX, quorcomp::params::cut_for_status(pattern).c_str());
}

// One condition on one in-column; true when the in-column carries the window afterwards.
bool setupOne(CONTEXT* context, const QUOR_INCOLUMN* column, TriggerCondition& condition, int position,
              const QUOR_INCOLUMN_LIST* list, HeldLock& held) {
    const std::string source = column->source_component != nullptr ? column->source_component : "";
    const std::string data = column->data_name != nullptr ? column->data_name : "";

    std::string tried;
    bool matched;
    try {
        matched = ComponentUtils::is_match_data_source(condition.setting_option, condition.source_name,
                                                       condition.data_name, source, data, tried);
    } catch (const std::regex_error&) {
        reportInvalidRegex(context, tried);
        throw;
    }
    if (!matched) {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "'%s' does not match the pattern", tried.c_str());
        return false;
    }
    if (column->stat_type != QUOR_AGGREGATION_STAT_TYPE_NONE) return false;

    const std::string number = std::to_string(position);
    const std::string name = "ed" + number + "-" + condition.trigger_name + "-" + source + "-" + data;
    if (!window_name_fits(context, name, condition)) return false;
    if (unlocked(held, [&] { return quor_incolumn_has_dbwindow(column, name.c_str()); })) {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "already set -> %s", name.c_str());
        context->window_table.at(name).alive = true;
        return true;
    }

    std::string options;
    if (!window_options_for(context, condition, column, source, data, options)) return false;
    // A shared name would share a window state and an out-column.
    decltype(context->window_table)::iterator found;
    if (!claim_window_name(context, name, source, data, list, found, [](TRIGGER_STATE& gone) {
            gone.previous_value = 0;
            gone.last_fire_time = 0;
        }))
        return false;

    const std::string outName = "ed" + number + "-" + source + "-" + data;
    quor_log(context->column_lines.next(), "   -> create new column('%s')", outName.c_str());
    // An event's values are written at the source's rate: declared, it sizes the memory ring.
    QUOR_COLUMN_OPTIONS outOptions{};
    outOptions.sampling_rate = column->sampling_rate;
    QUOR_OUTCOLUMN out = unlocked(held, [&] {
        begin_setup_pass(context);
        return quor_outport_create_column(context->component, 1, outName.c_str(), column->data_type,
                                          outOptions);
    });
    if (out == nullptr) {
        context->event.error_counter++;
        quor_log(QUOR_LOG_LEVEL_ERROR, "create column error");
        return false;
    }

    found = context->window_table.find(name);
    if (found == context->window_table.end()) {
        TRIGGER_STATE fresh;
        fresh.context = context;
        fresh.condition = &condition;
        found = context->window_table.emplace(name, std::move(fresh)).first;
    }
    TRIGGER_STATE& state = found->second;
    const uint8_t code = column->data_type.type;
    state.window_name = name;
    state.insert_error_key = "event data insert error," + name;
    state.source_component = source;
    state.data_name = data;
    state.outcolumn = out;
    state.alive = true;
    state.binary = condition.type == TriggerType::anytime && insertsBinary(code);
    state.string = !state.binary && code == QUOR_TYPE_STRING;
    state.incolumn = *column;
    state.incolumn.source_component = nullptr;
    state.incolumn.data_name = nullptr;
    state.incolumn.output_name = nullptr;
    state.incolumn.last_data = nullptr;

    const bool set = unlocked(held, [&] {
        return quor_incolumn_set_dbwindow(column, name.c_str(), INPUT_WINDOW, options.c_str(), trigger_callback,
                                          &state);
    });
    if (!set) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "set win failed for %s:%s", source.c_str(), data.c_str());
        add_framework_error(context->component, context->status, "event init error");
        quor_component_register_status(context->component, context->status);
        context->event.error_counter++;
    }
    return set;
}

}  // namespace

bool setup_db_window(CONTEXT* context, const QUOR_INCOLUMN_LIST* list, HeldLock& held) {
    static const QUOR_INCOLUMN_LIST empty{};
    if (list == nullptr) list = &empty;
    quor_log(QUOR_LOG_LEVEL_INFO, "column info (%d) at %lu", list->column_count,
             static_cast<unsigned long>(list->updated_at));
    quorcomp::log_columns(list);
    context->column_lines = quorcomp::StartList("lines on conditions and their columns");
    context->mismatches.begin_pass();
    EventData& event = context->event;
    int position = 1;
    int total = 0;
    for (auto c = event.begin_condition(); c != event.end_condition(); ++c, ++position) {
        // Before any column is looked at: with none there yet, a pattern that can never match
        // would otherwise wait as COMPONENT_DATA_MISMATCH.
        std::string failing;
        try {
            check_condition_patterns(*c, failing);
        } catch (const std::regex_error&) {
            reportInvalidRegex(context, failing);
            throw;
        }
        int windows = 0;
        for (int i = 0; i < list->column_count; ++i) {
            if (look_cut_by_stop(context)) {
                context->mismatches.drop_pass();
                context->column_lines.close();
                return false;
            }
            if (setupOne(context, &list->incolumns[i], *c, position, list, held)) ++windows;
        }
        total += windows;
        if (windows > 0) {
            event.matched = true;
            continue;
        }
        // The names are the parameter's: cut as every echo of a client's text is.
        const std::string text = "There is no column data matching'" + quor::core::cutForEcho(c->source_name) +
                                 "','" + quor::core::cutForEcho(c->data_name) + "'";
        quor_log(context->column_lines.next(QUOR_LOG_LEVEL_WARNING), "%s", text.c_str());
        context->mismatches.found(context->status, quorcomp::params::cut_for_status(c->source_name),
                                  quorcomp::params::cut_for_status(c->data_name));
        event.error_counter++;
        event.matched = false;
    }
    context->columns_time = list->updated_at;
    context->mismatches.end_pass(context->status);
    context->column_lines.close();
    // Waiting for columns is no failure (the status names each condition): a warning.
    if (total == 0) quor_log(QUOR_LOG_LEVEL_WARNING, "The event cannot be set because there was no matching data");
    return true;
}

void setup_db_window_column(CONTEXT* context, const QUOR_INCOLUMN* column, const QUOR_INCOLUMN_LIST* list,
                            HeldLock& held) {
    EventData& event = context->event;
    int position = 1;
    for (auto c = event.begin_condition(); c != event.end_condition(); ++c, ++position)
        setupOne(context, column, *c, position, list, held);
}

void forget_dead_windows(CONTEXT* context, HeldLock& held) { forget_dead_entries(context, held); }

void unset_all_db_windows(CONTEXT* context) { unset_all_entries(context); }

}  // namespace corvantaquor::component::standard::event::ed
