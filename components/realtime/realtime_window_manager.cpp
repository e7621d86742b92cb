// RealTimeWindowManager: parameters, set-up passes, the once-a-second watch and the end of a
// run's windows. The lock order and the lifecycle are drawn in realtime_window_manager.h.
#include "realtime_window_manager.h"

#include "echo_text.h"

#include <new>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "quorcomp_column_setup.h"
#include "quorcomp_json_text.h"
#include "quorcomp_params.h"

namespace corvantaquor::component::standard::realtime {

using commons::util::ComponentUtils;
using json = nlohmann::json;

namespace {

// The JSON library's id of out_of_range for a number it cannot hold while parsing.
constexpr int NUMBER_OVERFLOW_PARSING = 406;

using StateMap = std::unordered_map<std::string, RealTimeWindowState>;

// States whose windows could not be shown removed. Their nodes are kept, never freed, for as
// long as the process lives: an engine window may still hold their address. The list itself is
// never destroyed either, so no exit-time destructor frees a node under a late callback.
std::mutex retired_mutex;
std::vector<StateMap::node_type>* retired_states = new std::vector<StateMap::node_type>();  // retired_mutex

// Points a manager's slot at the set-up pass of one look or run's end while it lasts.
class PassScope {
public:
    PassScope(quorcomp::ColumnSetupPass*& slot, quorcomp::ColumnSetupPass& pass) : slot_(slot) { slot_ = &pass; }
    ~PassScope() { slot_ = nullptr; }
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;

private:
    quorcomp::ColumnSetupPass*& slot_;
};

void retire(RealTimeWindowState& state) {
    state.retired.store(true);
    // A callback that entered before the flag was set leaves without waiting for anything this
    // thread holds (the manager's mutex is free here), so this wait ends.
    while (state.callbacks_running.load() != 0) std::this_thread::yield();
}

// "<what>,<name>,fw_error=<code>,errno=<errno>,db_error=<db_errno>]": a failed framework call
// of a window, with its what, its window or result name and the thread's API error.
#define FRAMEWORK_ERROR_LINE "%s,%s,fw_error=%u,errno=%d,db_error=%d]"
constexpr const char* INSERT_ERROR_WHAT = "statistic insert error";
constexpr std::string_view INSERT_ERROR_KEY_PREFIX = "statistic insert error,";

QUOR_ERROR_INFO framework_error_info(int index, const char* text, const QUOR_API_ERROR& api) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = index;
    int n = 0;
    if (index != FRAMEWORK_ERROR) {
        info._error_parameter[n].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[n++].str = text;
    }
    info._error_parameter[n].type = _QUOR_ERROR_PARAM_TYPE_I64;
    info._error_parameter[n++].i64 = static_cast<int64_t>(api.code);
    info._error_parameter[n].type = _QUOR_ERROR_PARAM_TYPE_I64;
    info._error_parameter[n++].i64 = api.system_errno;
    info._error_parameter[n].type = _QUOR_ERROR_PARAM_TYPE_I64;
    info._error_parameter[n].i64 = api.db_errno;
    return info;
}

}  // namespace

void RealTimeWindowManager::add_error(const QUOR_ERROR_INFO& info, bool counted) {
    quor_status_add_error(status, info);
    if (counted) ++error_count;
}

void RealTimeWindowManager::add_common_error(const RealTimeWindowException& e, const std::string& text) {
    const int index = e.error_index;
    if (index == STATISTICS_INIT_ERROR || index == STATISTICS_INSERT_ERROR || index == FRAMEWORK_ERROR) {
        // The failed framework call ran on this thread just before: its error is this thread's.
        const QUOR_API_ERROR api = quor_get_api_error();
        quor_log_component(comp, QUOR_LOG_LEVEL_ERROR, FRAMEWORK_ERROR_LINE, e.what(), e.text.c_str(), api.code,
                           api.system_errno, api.db_errno);
        add_error(framework_error_info(index, e.text.c_str(), api), true);
        return;
    }
    quor_log_component(comp, QUOR_LOG_LEVEL_ERROR, "configuration is invalid(attribute='%s'):%s", text.c_str(),
                       e.what());
    QUOR_ERROR_INFO info;
    if (component)
        info = component->make_error_info(index, e.text.c_str());
    else
        info = IRealTimeWindowComponent().make_error_info(index, e.text.c_str());
    add_error(info, true);
}

void RealTimeWindowManager::add_insert_error(const std::string& window_name, const std::string& result) {
    // The failed insert ran on this thread just before: its error is this thread's.
    const QUOR_API_ERROR api = quor_get_api_error();
    // A refused insert repeats for every sample: the first of each window's result is logged at
    // once, later ones are counted and logged once a minute, and the line is formatted only then.
    std::string key;
    key.reserve(INSERT_ERROR_KEY_PREFIX.size() + result.size() + 1 + window_name.size());
    key.append(INSERT_ERROR_KEY_PREFIX).append(result).append(1, ',').append(window_name);
    quor_log_component_repeated(comp, key.c_str(), QUOR_LOG_LEVEL_ERROR, FRAMEWORK_ERROR_LINE, INSERT_ERROR_WHAT,
                                result.c_str(), api.code, api.system_errno, api.db_errno);
    std::lock_guard hand_over(refusals_mutex_);
    for (Refusal& held : refusals_) {
        if (held.result != result || held.api.code != api.code || held.api.system_errno != api.system_errno ||
            held.api.db_errno != api.db_errno)
            continue;
        ++held.count;
        return;
    }
    refusals_.push_back({result, api, 1});
}

void RealTimeWindowManager::take_refusals() {
    std::vector<Refusal> taken;
    {
        std::lock_guard hand_over(refusals_mutex_);
        taken.swap(refusals_);
    }
    // The status holds each error once with its count.
    for (const Refusal& refusal : taken)
        for (uint64_t i = 0; i < refusal.count; ++i)
            add_error(framework_error_info(STATISTICS_INSERT_ERROR, refusal.result.c_str(), refusal.api), true);
}

void RealTimeWindowManager::check_patterns() {
    for (const auto& parameter : settings->parameters) {
        if (parameter->setting_option != SettingOption::regexp) continue;
        for (const std::string* pattern : {&parameter->source_name, &parameter->data_name}) {
            try {
                ComponentUtils::check_pattern(*pattern);
            } catch (const std::regex_error&) {
                // The pattern is the parameter's: cut as every echo of a client's text is.
                quor_log(QUOR_LOG_LEVEL_ERROR, "invalid regex '%s'", quor::core::cutForEcho(*pattern).c_str());
                std::lock_guard lock(mutex);
                add_error(component->make_error_info(INVALID_REGEX, quorcomp::params::cut_for_status(*pattern).c_str()),
                          false);
                throw;
            }
        }
    }
}

bool RealTimeWindowManager::prepare_window_settings(std::unique_ptr<IRealTimeWindowComponent>& component_,
                                                    const char* parameter) {
    const char* text = parameter != nullptr ? parameter : "";
    quor_log(QUOR_LOG_LEVEL_INFO, "param=%s", quor::core::cutForEcho(text).c_str());
    component = std::move(component_);
    std::string attribute;
    bool ok = false;
    auto format_error = [&](const char* what) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "configuration is invalid(attribute='%s'):%s", attribute.c_str(), what);
        std::lock_guard lock(mutex);
        add_error(component->make_error_info(PARAMETER_FORMAT_ERROR, attribute.c_str()), true);
    };
    // One line naming the attribute, what it allows and the value; the error names both.
    auto refuse = [&](const std::string& at, const std::string& value, const char* why) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "configuration is invalid(attribute='%s'):%s", at.c_str(), why);
        std::lock_guard lock(mutex);
        add_error(component->make_error_info(PARAMETER_FORMAT_ERROR, at.c_str(), value.c_str()), true);
    };
    auto parse_failed = [&](const char* what) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "json parse error:%s", what);
        QUOR_ERROR_INFO info{};
        info._error_type_index = PARAMETER_PARSE_ERROR;
        std::lock_guard lock(mutex);
        add_error(info, true);
    };
    try {
        json parsed = quorcomp::parse_json(text);
        if (auto fault = quorcomp::params::check(parsed, component->parameter_table())) {
            const std::string line = fault->text();
            refuse(fault->path, fault->value, line.c_str() + fault->path.size() + 2);  // after "<path>: "
        } else {
            settings.reset(component->make_window_settings(parsed, attribute));
            if (!settings) settings = std::make_unique<RealTimeWindowSettings>();
            check_patterns();
            // Begins the watch of the columns that leave before the next look.
            (void)quor_inport_get_departed_columns(comp, 1);
            setup_realtime_windows(quor_inport_get_column_list(comp, 1));
            ok = true;
        }
    } catch (const json::parse_error& e) {
        parse_failed(e.what());
    } catch (const json::out_of_range& e) {
        // A number past a double's range ("1e999") stops the parsing itself, before any
        // attribute is read; every other out_of_range is a member looked up and missing.
        if (e.id == NUMBER_OVERFLOW_PARSING)
            parse_failed(e.what());
        else
            format_error("attribute not found");
    } catch (const json::type_error& e) {
        format_error(e.what());
    } catch (const json::exception&) {
        format_error("attribute not found");
    } catch (const ParameterValueError& e) {
        refuse(e.attribute, e.value, e.what());
    } catch (const std::invalid_argument& e) {
        format_error(e.what());
    } catch (const std::range_error& e) {
        format_error(e.what());
    } catch (const std::regex_error&) {
        // recorded as error 3 where it arose
    } catch (const RealTimeWindowException& e) {
        std::lock_guard lock(mutex);
        add_common_error(e, attribute);
    } catch (const std::bad_alloc& e) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s %s", "out of memory.(make parameter)", e.what());
        std::lock_guard lock(mutex);
        add_error(component->make_error_info(NO_MEMORY, "parameter"), true);
    } catch (const std::exception& e) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "configuration is invalid(attribute='%s'):%s", attribute.c_str(), e.what());
        QUOR_ERROR_INFO info{};
        info._error_type_index = INTERNAL_ERROR;
        std::lock_guard lock(mutex);
        add_error(info, true);
    }
    // Only this thread changes the status: written with the mutex let go, as every second.
    quor_component_register_status(comp, status);
    return ok;
}

bool RealTimeWindowManager::setup_column(IRealTimeWindowParameter* parameter, int k, const QUOR_INCOLUMN& column) {
    const std::string source = column.source_component != nullptr ? column.source_component : "";
    const std::string data = column.data_name != nullptr ? column.data_name : "";
    if (column.stat_type != QUOR_AGGREGATION_STAT_TYPE_NONE) return false;
    std::string work;
    bool matches = false;
    try {
        matches = ComponentUtils::is_match_data_source(parameter->setting_option, parameter->source_name,
                                                       parameter->data_name, source, data, work);
    } catch (const std::regex_error& e) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "invalid regex '%s'", work.c_str());
        std::lock_guard lock(mutex);
        add_error(component->make_error_info(INVALID_REGEX, work.c_str()), false);
        throw std::regex_error(e);
    }
    if (!matches) {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "'%s' does not match the pattern", work.c_str());
        return false;
    }
    const uint8_t type = column.data_type.type;
    if (!parameter->data_types.empty() && parameter->data_types.count(type) == 0) {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "does not match the data_type");
        return false;
    }
    if (type < QUOR_TYPE_INT8 || type > QUOR_TYPE_DOUBLE) {
        quor_log(column_lines.next(QUOR_LOG_LEVEL_WARNING), "conditional expressions cannot be used with '%s' ",
                 data.c_str());
        std::lock_guard lock(mutex);
        mismatches.unusable(status, quorcomp::params::cut_for_status(source), quorcomp::params::cut_for_status(data));
        return false;
    }
    claiming_.clear();
    try {
        if (component->setup_realtime_window(this, parameter, &column, k)) {
            quor_log(column_lines.next(), "   -> realtime window will be enabled on %s:%s.", source.c_str(),
                     data.c_str());
            departed_.erase(claiming_);
            return true;
        }
    } catch (const RealTimeWindowException& e) {
        std::lock_guard lock(mutex);
        add_common_error(e, e.text);
        // The window this column's predecessor had, not taken up: its results would
        // stop for good while the instance says Running.
        if (!claiming_.empty() && departed_.count(claiming_) != 0 && !not_taken_up_) {
            not_taken_up_ = std::make_unique<RealTimeWindowException>(
                "new column not taken up by window " + claiming_ + ": " + e.what(), e.text, e.error_index);
            not_taken_up_api_ = quor_get_api_error();
        }
    }
    return false;
}

bool RealTimeWindowManager::setup_realtime_windows(const QUOR_INCOLUMN_LIST* list, bool stoppable) {
    release_departed(list);
    const int column_count = list != nullptr && list->incolumns != nullptr ? list->column_count : 0;
    const auto& parameters = settings->parameters;
    int enabled = 0;
    // An instance waiting for its columns is no failure (its status names each setting without
    // one): a warning, so that a start before the flowlinks writes no ERROR line.
    if (parameters.empty())
        quor_log(QUOR_LOG_LEVEL_WARNING, "No columns were generated because there was no matching data");
    // The in-port once, not once per setting: a list of thousands times each setting took
    // megabytes of log at a start.
    quorcomp::log_columns(list);
    column_lines = quorcomp::StartList("lines on matching columns");
    quorcomp::StartList unmatched("settings without a column");
    {
        std::lock_guard lock(mutex);
        mismatches.begin_pass();
    }
    for (int k = 0; k < static_cast<int>(parameters.size()); ++k) {
        IRealTimeWindowParameter* parameter = parameters[k].get();
        bool found = false;
        for (int i = 0; i < column_count; ++i) {
            // A stop is answered between two columns: the end of the run sets up the rest.
            if (stoppable && !quor_component_runnable(comp)) {
                quor_log(QUOR_LOG_LEVEL_INFO, "set-up pass cut by a stop; the run's end sets up the rest");
                column_lines.close();
                unmatched.close();
                std::lock_guard lock(mutex);
                mismatches.drop_pass();
                return false;
            }
            if (!setup_column(parameter, k, list->incolumns[i])) continue;
            ++enabled;
            found = true;
        }
        std::lock_guard lock(mutex);
        if (found) {
            windows_ready = true;
            continue;
        }
        std::string text = "There is no column data matching '" + quor::core::cutForEcho(parameter->source_name) +
                           "','" + quor::core::cutForEcho(parameter->data_name) + "'";
        quor_log(unmatched.next(QUOR_LOG_LEVEL_WARNING), "%s", text.c_str());
        mismatches.found(status, quorcomp::params::cut_for_status(parameter->source_name),
                         quorcomp::params::cut_for_status(parameter->data_name));
        ++error_count;
        windows_ready = false;
    }
    column_lines.close();
    unmatched.close();
    if (!parameters.empty() && enabled == 0)
        quor_log(QUOR_LOG_LEVEL_WARNING, "No columns were generated because there was no matching data");
    last_updated_at = list != nullptr ? list->updated_at : 0;
    std::lock_guard lock(mutex);
    mismatches.end_pass(status);
    return true;
}

std::unordered_set<const void*> RealTimeWindowManager::columns_of(const QUOR_INCOLUMN_LIST* list) {
    std::unordered_set<const void*> columns;
    if (list == nullptr || list->incolumns == nullptr) return columns;
    columns.reserve(static_cast<std::size_t>(list->column_count));
    for (int i = 0; i < list->column_count; ++i) columns.insert(list->incolumns[i].column);
    return columns;
}

std::unordered_set<const void*> RealTimeWindowManager::windowed_columns() {
    std::unordered_set<const void*> columns;
    std::lock_guard lock(mutex);
    for (const auto& entry : states) columns.insert(entry.second.incolumn.column);
    return columns;
}

void RealTimeWindowManager::compute_departed(const QUOR_INCOLUMN_LIST* list,
                                             const std::unordered_set<const void*>& windowed) {
    const QUOR_INCOLUMN_LIST* departed = quor_inport_get_departed_columns(comp, 1);
    if (departed == nullptr || departed->incolumns == nullptr || departed->column_count == 0) return;
    const std::unordered_set<const void*> listed = columns_of(list);
    const auto& parameters = settings->parameters;
    bool set = false;
    quorcomp::StartList between("columns that arrived and left between two looks");
    for (int i = 0; i < departed->column_count; ++i) {
        const QUOR_INCOLUMN& column = departed->incolumns[i];
        // A column that had a window computed what it stored while it was there; one back in the
        // list is computed by the window the list gives it, from its first arrival in this run.
        if (windowed.count(column.column) != 0 || listed.count(column.column) != 0) continue;
        quor_log_component(comp, between.next(), "column %s:%s arrived and left between two looks",
                           column.source_component != nullptr ? column.source_component : "",
                           column.data_name != nullptr ? column.data_name : "");
        for (int k = 0; k < static_cast<int>(parameters.size()); ++k)
            set = setup_column(parameters[k].get(), k, column) || set;
    }
    between.close();
    // The windows computed what the columns held; they go with their states, as any departed.
    if (set) release_departed(list);
}

void RealTimeWindowManager::compute_at_end() {
    const std::unordered_set<const void*> windowed = windowed_columns();
    const QUOR_INCOLUMN_LIST* list = quor_inport_get_column_list(comp, 1);
    quorcomp::ColumnSetupPass pass(comp);
    PassScope in_use(setup_pass_, pass);
    // The columns listed since the last whole look (or a look a stop cut) get their windows now,
    // which compute what they stored in this run as they are set: a run stopped before its first
    // look at a column still computes it.
    if (list != nullptr && last_updated_at < list->updated_at) {
        quor_log(QUOR_LOG_LEVEL_INFO, "column info updated since the last look: set up at the run's end.");
        for (auto& entry : states) entry.second.in_use = true;
        setup_realtime_windows(list, false);
    }
    compute_departed(list, windowed);
}

void RealTimeWindowManager::monitor_columns_change() {
    const std::unordered_set<const void*> windowed = windowed_columns();
    const QUOR_INCOLUMN_LIST* list = quor_inport_get_column_list(comp, 1);
    const quor_time_t updated = list != nullptr ? list->updated_at : 0;
    bool changed = false;
    {
        std::lock_guard lock(mutex);
        changed = last_updated_at < updated;
        if (changed) {
            quor_log(QUOR_LOG_LEVEL_INFO, "column info updated.");
            for (auto& entry : states) entry.second.in_use = true;
        }
    }
    {
        quorcomp::ColumnSetupPass pass(comp);
        PassScope in_use(setup_pass_, pass);
        if (changed) setup_realtime_windows(list, true);
        compute_departed(list, windowed);
    }
    {
        std::lock_guard lock(mutex);
        take_refusals();
        if (not_taken_up_) {
            // The reason alone becomes the instance's error: main ends on the exception.
            quor_status_clear(status);
            const RealTimeWindowException& e = *not_taken_up_;
            add_error(e.error_index == STATISTICS_INIT_ERROR || e.error_index == STATISTICS_INSERT_ERROR ||
                              e.error_index == FRAMEWORK_ERROR
                          ? framework_error_info(e.error_index, e.text.c_str(), not_taken_up_api_)
                          : component->make_error_info(e.error_index, e.text.c_str()),
                      true);
        } else {
            const bool inserted = data_inserted.load();
            // Old errors are dropped once results flow again without new ones.
            if (inserted && error_count == 0 && windows_ready) {
                quor_status_clear(status);
                mismatches.restore(status);
            }
            if (inserted) {
                error_count = 0;
                data_inserted.store(false);
            }
        }
    }
    // Written into the status columns with the mutex let go: only this thread changes the
    // status, and those inserts may be slow or refused when storage is behind.
    quor_component_register_status(comp, status);
    if (not_taken_up_) throw RealTimeWindowException(*not_taken_up_);
}

RealTimeWindowState& RealTimeWindowManager::claim_state(const std::string& window_name, int setting_index,
                                                        IRealTimeWindowParameter* parameter,
                                                        const QUOR_INCOLUMN* incolumn,
                                                        const std::vector<std::string>& outcolumn_names) {
    claiming_ = window_name;
    // Out-columns follow: the look's pass begins here, with no lock of this manager held.
    if (setup_pass_ != nullptr) setup_pass_->begin();
    std::lock_guard lock(mutex);
    auto found = states.find(window_name);
    if (found != states.end() && found->second.incolumn.column != incolumn->column)
        throw RealTimeWindowException("window name used by another column", window_name, STATISTICS_INIT_ERROR);
    for (const std::string& name : outcolumn_names) {
        auto owner = outcolumn_owners_.find(name);
        if (owner != outcolumn_owners_.end() && owner->second != incolumn->column)
            throw RealTimeWindowException("column name used by another column", name, STATISTICS_INIT_ERROR);
    }
    for (const std::string& name : outcolumn_names) outcolumn_owners_[name] = incolumn->column;
    // A state of this column found here has no window: the caller found none set. Its fields
    // may change, it never moves.
    RealTimeWindowState& state = states[window_name];
    state.setting_index = setting_index;
    state.manager = this;
    state.parameter = parameter;
    state.window_name = window_name;
    state.columns.clear();
    for (QUOR_OUTCOLUMN& column : state.result_columns) column = nullptr;
    state.in_use = true;
    state.incolumn = *incolumn;
    state.incolumn.source_component = nullptr;
    state.incolumn.data_name = nullptr;
    state.incolumn.output_name = nullptr;
    state.incolumn.last_data = nullptr;
    return state;
}

void RealTimeWindowManager::set_state_columns(RealTimeWindowState& state,
                                              std::unordered_map<std::string, ColumnHolder> columns) {
    std::lock_guard lock(mutex);
    state.columns = std::move(columns);
}

bool RealTimeWindowManager::mark_in_use(const std::string& window_name) {
    std::lock_guard lock(mutex);
    auto found = states.find(window_name);
    if (found == states.end()) return false;
    found->second.in_use = true;
    return true;
}

bool RealTimeWindowManager::remove_window(RealTimeWindowState& state) {
    if (state.incolumn.inport == nullptr) return true;  // no in-column recorded: nothing to remove
    const char* name = state.window_name.c_str();
    if (quor_incolumn_has_dbwindow(&state.incolumn, name)) quor_incolumn_unset_dbwindow(&state.incolumn, name);
    return !quor_incolumn_has_dbwindow(&state.incolumn, name);
}

void RealTimeWindowManager::keep_retired(const std::string& window_name) {
    auto found = states.find(window_name);
    if (found == states.end()) return;
    std::lock_guard graveyard(retired_mutex);
    retired_states->push_back(states.extract(found));
}

void RealTimeWindowManager::release_departed(const QUOR_INCOLUMN_LIST* list) {
    const std::unordered_set<const void*> listed = columns_of(list);
    std::vector<RealTimeWindowState*> gone;
    {
        std::lock_guard lock(mutex);
        for (auto& entry : states)
            if (entry.second.incolumn.inport != nullptr && listed.count(entry.second.incolumn.column) == 0)
                gone.push_back(&entry.second);
    }
    if (gone.empty()) return;
    // The framework removed their windows when the column left the list; one still set (a
    // removal that failed there) is removed here. The engine's removal waits for a running
    // callback, so a state shown without its window is reached by none any more.
    std::vector<bool> removed;
    std::unordered_set<const void*> gone_columns;
    for (RealTimeWindowState* state : gone) {
        removed.push_back(remove_window(*state));
        if (!removed.back()) retire(*state);
        gone_columns.insert(state->incolumn.column);
    }
    // A source that stops takes all its columns at once: thousands of windows go in one pass,
    // and each line of them is bounded as a start's list is.
    quorcomp::StartList released("windows let go");
    quorcomp::StartList retired("windows retired");
    std::lock_guard lock(mutex);
    std::erase_if(outcolumn_owners_, [&](const auto& owner) { return gone_columns.count(owner.second) != 0; });
    for (std::size_t i = 0; i < gone.size(); ++i) {
        const std::string name = gone[i]->window_name;
        quor_log_component(comp, released.next(), "window %s let go: its column left the in-port", name.c_str());
        departed_.insert(name);
        if (removed[i]) {
            states.erase(name);
        } else {
            quor_log_component(comp, retired.next(QUOR_LOG_LEVEL_ERROR), "window %s retired: its removal failed",
                               name.c_str());
            keep_retired(name);
        }
    }
    released.close();
    retired.close();
}

void RealTimeWindowManager::release_windows() {
    if (states.empty()) return;  // written by this thread alone
    try {
        release_windows_or_throw();
    } catch (...) {
        // Out of memory on the way: nothing is shown removed, so every state is retired and
        // the whole map is kept (swapped, so no node moves or is allocated anew).
        for (auto& entry : states) retire(entry.second);
        if (auto* kept = new (std::nothrow) StateMap()) kept->swap(states);
        quor_log_component(comp, QUOR_LOG_LEVEL_ERROR, "window states retired after a failed release");
    }
}

void RealTimeWindowManager::release_windows_or_throw() {
    std::vector<RealTimeWindowState*> all;
    {
        std::lock_guard lock(mutex);
        for (auto& entry : states) all.push_back(&entry.second);
    }
    // A window shown removed here is gone with the engine's word that no callback of it runs
    // any more. The rest (a failed removal, or a test that failed) are retired.
    std::vector<std::string> kept;
    for (RealTimeWindowState* state : all) {
        if (remove_window(*state)) continue;
        retire(*state);
        kept.push_back(state->window_name);
    }
    std::lock_guard lock(mutex);
    if (!kept.empty()) {
        quor_log_component(comp, QUOR_LOG_LEVEL_ERROR, "%zu window state(s) retired", kept.size());
        for (const std::string& name : kept) keep_retired(name);
    }
    states.clear();
    outcolumn_owners_.clear();
    departed_.clear();
}

const json& read_pattern_settings(const json& parameter, std::string& attribute, SettingOption& option) {
    attribute = "pattern_settings";
    const json& list = parameter.at("pattern_settings");
    if (!list.is_array()) throw RealTimeWindowException("required item for array type", attribute, PARAMETER_FORMAT_ERROR);
    attribute = "setting_option";
    option = choose(
        attribute, parameter.at("setting_option").get<std::string>(),
        [](std::string& text) { return ComponentUtils::string_to_option(text); },
        "must be \"regexp\" or \"reception\" (any letter case)");
    return list;
}

void read_target(std::string& attribute, const json& setting, const SettingOption& option,
                 IRealTimeWindowParameter& p) {
    p.setting_option = option;
    // at() throws the library's type_error on a value of the wrong kind and out_of_range on a
    // missing key or an empty array: both name the attribute set just before.
    attribute = "target[0]";
    const json& target = setting.at("target").at(0);
    attribute = "target[0].source_name";
    p.source_name = target.at("source_name").get<std::string>();
    attribute = "target[0].data_name";
    p.data_name = target.at("data_name").get<std::string>();
    attribute = "target[0].data_types[0]";
    if (target.contains("data_types")) {
        const quor_primitive_type_t type = choose(
            attribute, target["data_types"].at(0).get<std::string>(), RealTimeUtil::string_to_primitive_type,
            "must be a type name (\"bool\", \"int8\" .. \"uint64\", \"float\", \"double\", \"timestamp\", "
            "\"string\", \"binary\", \"file\"; any letter case)");
        p.data_types.insert(static_cast<uint8_t>(type));
    }
}

void log_target(const IRealTimeWindowParameter& p, int level) {
    quor_log(level, "    source name=%s", quor::core::cutForEcho(p.source_name).c_str());
    quor_log(level, "    data name=%s", quor::core::cutForEcho(p.data_name).c_str());
    for (uint8_t type : p.data_types)
        quor_log(level, "    primitive type=%s",
                 RealTimeUtil::to_string(static_cast<quor_primitive_type_t>(type)).c_str());
}

}  // namespace corvantaquor::component::standard::realtime
