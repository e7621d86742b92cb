// The engine windows of the Event Trigger component: each condition becomes a window of kind 1
// on every in-column it matches, named "et<k>-<trigger>-<source>-<data>" (k counts the start
// conditions from 1, then the end conditions), whose callback is trigger_callback with the
// window's TRIGGER_STATE as context. Set-up passes run in premain and, when the in-port's column
// list changed, in proc; see et_context.h for the locking.
#include <regex>
#include <string>
#include <vector>

#include "client_regex.h"
#include "component_utils.h"
#include "window_table.h"
#include "quorcomp_params.h"
#include "et_context.h"

namespace corvantaquor::component::standard::event {

// The shared window set-up reports through the rows both error tables hold at the same place.
static_assert(ET_UNAVAILABLE_DATA_TYPE == UNAVAILABLE_DATA_TYPE_INDEX &&
              ET_COMPONENT_DATA_MISMATCH == COMPONENT_DATA_MISMATCH_INDEX &&
              ET_PARAMETER_FORMAT_ERROR == PARAMETER_FORMAT_ERROR_INDEX);

namespace {

using commons::util::ComponentUtils;

constexpr int INPUT_WINDOW = 1;

void reportInvalidRegex(CONTEXT* context, const std::string& pattern, bool log) {
    // The pattern is the parameter's: cut as every echo of a client's text is.
    if (log) quor_log(QUOR_LOG_LEVEL_ERROR, "invalid regex '%s'", quor::core::cutForEcho(pattern).c_str());
    add_text_error(context->status, ET_INVALID_REGEX, quorcomp::params::cut_for_status(pattern).c_str());
    quor_component_register_status(context->component, context->status);
    context->event.error_counter++;
}

// One condition over the whole list; the number of windows it has afterwards.
int setupCondition(CONTEXT* context, const QUOR_INCOLUMN_LIST* list, TriggerCondition& condition, int index,
                   bool start, bool logInvalidRegex, HeldLock& held, bool& cut) {
    // The data name whatever the setting option, and under "regexp" the source name as well:
    // a pattern that can never match is refused before any column is there to try it on.
    std::string failing = condition.data_name;
    try {
        (void)quor::core::utils::compileClientRegex(condition.data_name);
        check_condition_patterns(condition, failing);
    } catch (const std::regex_error&) {
        reportInvalidRegex(context, failing, logInvalidRegex);
        throw;
    }
    int windows = 0;
    for (int i = 0; i < list->column_count; ++i) {
        if (look_cut_by_stop(context)) {
            cut = true;
            return windows;
        }
        if (setup_db_window_one(context, &list->incolumns[i], condition, index, start, list, held)) ++windows;
    }
    if (windows > 0) return windows;
    std::string text = std::string(start ? "There is no column data matching(start event)"
                                         : "There is no column data matching(stop event)") +
                       "'" + quor::core::cutForEcho(condition.source_name) + "','" +
                       quor::core::cutForEcho(condition.data_name) + "'";
    quor_log(context->column_lines.next(QUOR_LOG_LEVEL_WARNING), "%s", text.c_str());
    context->mismatches.found(context->status, quorcomp::params::cut_for_status(condition.source_name),
                              quorcomp::params::cut_for_status(condition.data_name));
    context->event.error_counter++;
    return 0;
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
    EventTrigger& event = context->event;
    // Let go when the pass returns, after the out-columns follow the windows' rates.
    DetectionHold hold(context);
    int index = 0;
    int startWindows = 0;
    bool cut = false;
    // The windows set before a stop cut the pass keep their out-columns' rate.
    auto cut_short = [&] {
        context->mismatches.drop_pass();
        context->column_lines.close();
        follow_window_rates(context, held);
        return false;
    };
    for (auto c = event.begin_start_condition(); c != event.end_start_condition(); ++c, ++index) {
        const int windows = setupCondition(context, list, *c, index, true, true, held, cut);
        if (cut) return cut_short();
        startWindows += windows;
        event.start_matched = windows > 0;
    }
    // Conditions waiting for their columns are no failure (the status names each): warnings, so
    // that a start before the flowlinks writes no ERROR line.
    if (startWindows == 0)
        quor_log(QUOR_LOG_LEVEL_WARNING, "The event cannot be set because there was no matching data(start event)");
    int stopWindows = 0;
    for (auto c = event.begin_stop_condition(); c != event.end_stop_condition(); ++c, ++index) {
        stopWindows += setupCondition(context, list, *c, index, false, false, held, cut);
        if (cut) return cut_short();
    }
    context->columns_time = list->updated_at;
    context->mismatches.end_pass(context->status);
    context->column_lines.close();
    if (stopWindows != static_cast<int>(event.stop_condition_count()))
        quor_log(QUOR_LOG_LEVEL_WARNING, "The event cannot be set because there was no matching data(stop event)");
    follow_window_rates(context, held);
    return true;
}

bool setup_db_window_one(CONTEXT* context, const QUOR_INCOLUMN* column, TriggerCondition& condition, int index,
                         bool start, const QUOR_INCOLUMN_LIST* list, HeldLock& held) {
    const std::string source = column->source_component != nullptr ? column->source_component : "";
    const std::string data = column->data_name != nullptr ? column->data_name : "";

    std::string tried;
    bool matched;
    try {
        matched = ComponentUtils::is_match_data_source(condition.setting_option, condition.source_name,
                                                       condition.data_name, source, data, tried);
    } catch (const std::regex_error&) {
        reportInvalidRegex(context, tried, true);
        throw;
    }
    if (!matched) {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "'%s' does not match the pattern", tried.c_str());
        return false;
    }
    if (column->stat_type != QUOR_AGGREGATION_STAT_TYPE_NONE) return false;

    const std::string name =
        "et" + std::to_string(index + 1) + "-" + condition.trigger_name + "-" + source + "-" + data;
    if (!window_name_fits(context, name, condition)) return false;
    if (unlocked(held, [&] { return quor_incolumn_has_dbwindow(column, name.c_str()); })) {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "already set -> %s", name.c_str());
        context->window_table.at(name).alive = true;
        return true;
    }

    std::string options;
    if (!window_options_for(context, condition, column, source, data, options)) return false;
    // A shared name would share a state and a row.
    decltype(context->window_table)::iterator found;
    if (!claim_window_name(context, name, source, data, list, found,
                           [](TRIGGER_STATE& gone) { gone.previous_value = 0; }))
        return false;
    // An entry handed over from a column that has gone, with firings of that column still
    // waiting: they are written under that column's names, from the entry kept aside.
    if (found != context->window_table.end() && found->second.held > 0 &&
        (found->second.source_component != source || found->second.data_name != data)) {
        context->retired_windows.push_back(context->window_table.extract(found));
        found = context->window_table.end();
    }
    if (found == context->window_table.end()) {
        TRIGGER_STATE fresh;
        fresh.context = context;
        fresh.condition = &condition;
        found = context->window_table.emplace(name, std::move(fresh)).first;
    }
    TRIGGER_STATE& state = found->second;
    state.window_name = name;
    state.source_component = source;
    state.data_name = data;
    state.alive = true;
    state.start = start;
    state.order = index;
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

void setup_db_window_column(CONTEXT* context, const QUOR_INCOLUMN* column, const QUOR_INCOLUMN_LIST* list,
                            HeldLock& held) {
    EventTrigger& event = context->event;
    int index = 0;
    for (auto c = event.begin_start_condition(); c != event.end_start_condition(); ++c, ++index)
        setup_db_window_one(context, column, *c, index, true, list, held);
    for (auto c = event.begin_stop_condition(); c != event.end_stop_condition(); ++c, ++index)
        setup_db_window_one(context, column, *c, index, false, list, held);
}

void forget_dead_windows(CONTEXT* context, HeldLock& held) { forget_dead_entries(context, held); }

void unset_all_db_windows(CONTEXT* context) { unset_all_entries(context); }

}  // namespace corvantaquor::component::standard::event
