// Parameters, window set-up and the result callback of the moving average component.
#include "moving_average.h"

#include <sdts.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

namespace corvantaquor::component::standard::realtime {

using json = nlohmann::json;

namespace {

// The averages in the order of their out-columns and of the engine's result block
// (sma[3], wma[3], ema[3] per element; "teq" in the separate deviation block).
constexpr const char* KIND_NAMES[4] = {"sma", "wma", "ema", "teq"};

// The switch of one kind, numbered as in KIND_NAMES: 0 sma, 1 wma, 2 ema. Any other number answers
// for teq, so callers keep kind within 0 to 3.
bool kind_on(const MovingAverageParameter& p, int kind) {
    switch (kind) {
        case 0: return p.sma;
        case 1: return p.wma;
        case 2: return p.ema;
        default: return p.teq;
    }
}

// Result names by kind and period.
const std::string RESULT_NAMES[4][3] = {
    {"sma1", "sma2", "sma3"}, {"wma1", "wma2", "wma3"}, {"ema1", "ema2", "ema3"}, {"teq1", "teq2", "teq3"}};

// The period is counted from 0 while the names count from 1: kind 2 with period 1 gives "ema2".
// Neither index is checked; the tables hold 4 kinds and 3 periods.
const std::string& result_name(int kind, size_t period) { return RESULT_NAMES[kind][period]; }

// The slot of a result in RealTimeWindowState::result_columns.
int result_slot(int kind, size_t period) { return kind * 3 + static_cast<int>(period); }

// A period: any JSON number, a fraction cut off, true as 1. Out-of-range values saturate
// (negative ones to 0), so that the engine refuses them instead of seeing a wrapped period.
uint32_t period_value(const json& value) {
    // The order of the tests matters: the JSON library keeps booleans, unsigned, signed and
    // floating numbers as separate types, and each needs its own range check before it is
    // narrowed. So 20 gives 20, -3 gives 0, 7.9 gives 7 and 5000000000 gives 4294967295.
    constexpr auto hi = std::numeric_limits<uint32_t>::max();
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) return value.get<uint64_t>() > hi ? hi : value.get<uint32_t>();
    if (value.is_number_integer()) {
        int64_t v = value.get<int64_t>();
        return v < 0 ? 0 : v > static_cast<int64_t>(hi) ? hi : static_cast<uint32_t>(v);
    }
    double d = value.get<double>();  // the library's type_error for anything but a number
    // Written as a negation so that a NaN, for which every comparison is false, also ends as 0
    // instead of reaching the cast.
    if (!(d > 0)) return 0;
    // The bound is hi + 1 because a fraction is cut off: 4294967295.5 still converts to hi, while
    // 4294967296.0 no longer fits, and casting it would be undefined behaviour.
    if (!(d < static_cast<double>(hi) + 1)) return hi;
    return static_cast<uint32_t>(d);
}

// A boolean needs its own branch, since the library's conversion to double throws type_error for
// it. Other values that are no number still throw.
float alpha_value(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0f : 0.0f;
    return static_cast<float>(value.get<double>());
}

// The framework's names may be null, and building a std::string from a null pointer is undefined,
// so null becomes an empty text.
std::string text_of(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

// The attribute is set to each key before that key is read. When the JSON library throws for a
// missing key or a wrong type, the caller therefore finds the name of the offending key in it; a
// new key has to be read in the same way.
std::unique_ptr<MovingAverageParameter> make_moving_average_parameter(std::string& attribute, const json& setting,
                                                                      SettingOption& option) {
    auto p = std::make_unique<MovingAverageParameter>();
    read_target(attribute, setting, option, *p);

    attribute = "moving_average";
    const json& ma = setting.at("moving_average");
    attribute = "period_1";
    // This period is required and taken as it is, even 0, so the list is never empty and back()
    // below is valid.
    p->periods.push_back(period_value(ma.at("period_1")));
    attribute = "period_2";
    const bool has_second = ma.contains("period_2");
    if (has_second) {
        uint32_t v = period_value(ma.at("period_2"));
        // A second period that is equal or smaller is dropped without an error. With 5, 3 and 10
        // the list becomes {5, 10}, and the 10 then feeds the results numbered 2 (such as "sma2"),
        // because results are numbered by position in the list and not by key.
        if (v > p->periods.back()) p->periods.push_back(v);
    }
    attribute = "period_3";
    if (ma.contains("period_3")) {
        // Needs "period_2" written, even when it was dropped as not larger than the first.
        if (!has_second) (void)ma.at("period_2");
        // Compared with the last period held, so the list stays strictly ascending even when
        // "period_2" was dropped.
        uint32_t v = period_value(ma.at("period_3"));
        if (v > p->periods.back()) p->periods.push_back(v);
    }
    attribute = "ema_alpha";
    p->ema_alpha = 0;
    if (ma.contains("ema_alpha")) p->ema_alpha = alpha_value(ma.at("ema_alpha"));
    attribute = "analysis";
    const json& analysis = ma.at("analysis");
    attribute = "sma";
    // The first three switches are required, so at() throws when one is missing; "teq" may be left
    // out and then stays false.
    p->sma = analysis.at("sma").get<bool>();
    attribute = "wma";
    p->wma = analysis.at("wma").get<bool>();
    attribute = "ema";
    p->ema = analysis.at("ema").get<bool>();
    attribute = "teq";
    if (analysis.contains("teq")) p->teq = analysis.at("teq").get<bool>();
    return p;
}

// Works in two steps per setting: first the checks that need a message with the setting's place,
// then the reading itself. One refused setting ends the whole call by an exception, and the
// unique_ptr frees the settings read so far.
RealTimeWindowSettings* MovingAverageComponent::make_window_settings(const json& parameter, std::string& attribute) {
    SettingOption option = SettingOption::regexp;
    const json& list = read_pattern_settings(parameter, attribute, option);

    auto settings = std::make_unique<RealTimeWindowSettings>();
    quor_log(QUOR_LOG_LEVEL_INFO, "Configuration ==========");
    quorcomp::StartList listed("settings");
    // Counts from 0, so an error calls the first setting pattern_settings[0], whereas window and
    // column names use the setting index plus one.
    int k = 0;
    for (const json& setting : list) {
        // The table has checked the types; what it cannot say about one setting is said here,
        // naming the setting's own key.
        const std::string place = "pattern_settings[" + std::to_string(k++) + "].moving_average.";
        // A missing or malformed "moving_average" gives a null value here and no exception, which
        // skips the check on period_3. The reader called below then throws with the attribute
        // naming the key.
        const json ma = setting.is_object() ? setting.value("moving_average", json()) : json();
        if (ma.is_object() && ma.contains("period_3") && !ma.contains("period_2"))
            throw ParameterValueError(place + "period_3", quorcomp::params::cut_for_status(ma.at("period_3").dump()),
                                      "needs a \"period_2\" before it, and none is given",
                                      ParameterValueError::Said::reason);
        std::unique_ptr<MovingAverageParameter> p = make_moving_average_parameter(attribute, setting, option);
        if (!p->sma && !p->wma && !p->ema && !p->teq)
            throw ParameterValueError(place + "analysis", quorcomp::params::cut_for_status(ma.at("analysis").dump()),
                                      "switches on none of \"sma\", \"wma\", \"ema\", \"teq\": the setting "
                                      "would make no column",
                                      ParameterValueError::Said::reason);
        // One level is taken per setting and used for all of its lines, so a setting is logged as
        // a unit.
        const int level = listed.next();
        quor_log(level, "  Moving average");
        log_target(*p, level);
        for (size_t i = 0; i < p->periods.size(); ++i)
            quor_log(level, "    period[%d]=%u", static_cast<int>(i + 1), p->periods[i]);
        quor_log(level, "    ema_alpha=%lf", static_cast<double>(p->ema_alpha));
        quor_log(level, "    analysis");
        for (int kind = 0; kind < 4; ++kind)
            quor_log(level, "      %s=%s", KIND_NAMES[kind], kind_on(*p, kind) ? "true" : "false");
        settings->parameters.push_back(std::move(p));
    }
    listed.close();
    quor_log(QUOR_LOG_LEVEL_INFO, "========================");
    // Ownership passes to the caller with the raw pointer.
    return settings.release();
}

// Builds the engine's option text. Periods {5, 20} with wma and teq on and an alpha of 0 give
// "WIN_STAT=sma;STAT_MA_EX=wma|teq;STAT_MA_PERIOD=5,20;STAT_EMA_ALPHA=0.000,0.000;".
std::string moving_average_options(const MovingAverageParameter& p) {
    // The simple average is requested even when the setting has sma off. The callback returns
    // early without the sma block, from which it reads wma and ema too; whether sma gets columns
    // is decided by kind_on.
    std::string options = "WIN_STAT=sma;";
    std::string extra;
    for (int kind = 1; kind < 4; ++kind)
        if (kind_on(p, kind)) extra += (extra.empty() ? "" : "|") + std::string(KIND_NAMES[kind]);
    if (!extra.empty()) options += "STAT_MA_EX=" + extra + ";";
    options += "STAT_MA_PERIOD=";
    for (size_t i = 0; i < p.periods.size(); ++i) options += (i ? "," : "") + std::to_string(p.periods[i]);
    options += ";STAT_EMA_ALPHA=";
    char alpha[64];
    std::snprintf(alpha, sizeof alpha, "%.3f", static_cast<double>(p.ema_alpha));
    // The setting has a single alpha, repeated so that the list has one entry per period.
    for (size_t i = 0; i < p.periods.size(); ++i) options += (i ? "," : "") + std::string(alpha);
    return options + ";";
}

// With two periods and sma and teq on, this gives sma1, teq1, sma2, teq2. The set-up makes one
// out-column per name, in this order.
std::vector<std::string> moving_average_results(const MovingAverageParameter& p) {
    std::vector<std::string> names;
    for (size_t i = 0; i < p.periods.size(); ++i)
        for (int kind = 0; kind < 4; ++kind)
            if (kind_on(p, kind)) names.push_back(result_name(kind, i));
    return names;
}

QUOR_OUTCOLUMN MovingAverageComponent::make_statistics_new_column(const RealTimeWindowState& state,
                                                                  const std::string& result,
                                                                  const QUOR_INCOLUMN* incolumn) {
    // The setting number keeps the names apart when two settings select the same in-column:
    // "rt1-src-temp-sma1" and "rt2-src-temp-sma1". The set-up composes the same names for
    // claim_state, so both places must change together.
    const std::string name = "rt" + std::to_string(state.setting_index + 1) + "-" +
                             text_of(incolumn->source_component) + "-" + text_of(incolumn->data_name) + "-" + result;
    QUOR_DATA_TYPE type{};
    type.type = QUOR_TYPE_DOUBLE;
    // The column takes over the source's array count, as each element of a sample has its own
    // averages.
    type.array = incolumn->data_type.array;
    // One result per value of the source: declared, its rate sizes the column's memory ring.
    QUOR_COLUMN_OPTIONS options{};
    options.sampling_rate = incolumn->sampling_rate;
    return quor_outport_create_column(comp, 1, name.c_str(), type, options);
}

// Prepares everything the callback reads before the window is set: state, warm-up counters,
// out-columns, slots. Returns true when the window is set or was already; failures leave as
// RealTimeWindowException.
bool MovingAverageComponent::setup_realtime_window(RealTimeWindowManager* manager, IRealTimeWindowParameter* parameter,
                                                   const QUOR_INCOLUMN* incolumn, int setting_index) {
    // The callback casts the state's parameter to this type without a check, so a setting of
    // another component has to be stopped here.
    auto* p = dynamic_cast<MovingAverageParameter*>(parameter);
    if (p == nullptr) throw RealTimeWindowException("not a moving average setting", "", INTERNAL_ERROR);
    const std::string source = text_of(incolumn->source_component);
    const std::string data = text_of(incolumn->data_name);
    const std::string k = std::to_string(setting_index + 1);
    const std::string window = source + "-" + data + "-ma-" + k;
    quor_log(QUOR_LOG_LEVEL_DEBUG, "setup %s", window.c_str());

    if (quor_incolumn_has_dbwindow(incolumn, window.c_str())) {
        // A window this manager already knows is kept as it is: its counters are not reset and no
        // columns are made, so its averages run on without a new warm-up.
        if (manager->mark_in_use(window)) {
            quor_log(QUOR_LOG_LEVEL_DEBUG, "already set -> %s", window.c_str());
            return true;
        }
        // Left by an earlier run whose removal failed: its callbacks reach a retired state.
        quor_incolumn_unset_dbwindow(incolumn, window.c_str());
    }

    const std::vector<std::string> results = moving_average_results(*p);
    std::vector<std::string> outcolumn_names;
    for (const std::string& result : results) outcolumn_names.push_back("rt" + k + "-" + source + "-" + data + "-" + result);
    RealTimeWindowState& state = manager->claim_state(window, setting_index, p, incolumn, outcolumn_names);
    // No window of this name is set, so no callback reads the counters while they are reset.
    for (int i = 0; i < 4; ++i)
        state.counters[i] = i < static_cast<int>(p->periods.size()) && p->periods[i] > 0
                                ? static_cast<int32_t>(std::min<uint32_t>(p->periods[i] - 1, INT32_MAX))
                                : 0;
    std::unordered_map<std::string, ColumnHolder> columns;
    for (size_t i = 0; i < results.size(); ++i) {
        const std::string& result = results[i];
        quor_log(manager->column_lines.next(), "   -> create new column('%s')", outcolumn_names[i].c_str());
        QUOR_OUTCOLUMN column = make_statistics_new_column(state, result, incolumn);
        if (column == nullptr) {
            // The columns made before the failure are still handed to the state, so that they stay
            // recorded there when the exception leaves.
            manager->set_state_columns(state, std::move(columns));
            throw RealTimeWindowException("create column error", result, STATISTICS_INIT_ERROR);
        }
        columns.emplace(result, ColumnHolder{source, data, column});
    }
    // All twelve slots are written, those of results not switched on with null, so no pointer from
    // an earlier use of the state remains. This has to come before the map is moved into the state
    // below.
    for (int kind = 0; kind < 4; ++kind)
        for (size_t i = 0; i < 3; ++i) {
            auto made = columns.find(result_name(kind, i));
            state.result_columns[result_slot(kind, i)] = made != columns.end() ? made->second.outcolumn : nullptr;
        }
    manager->set_state_columns(state, std::move(columns));

    const std::string options = moving_average_options(*p);
    // Comes last because the engine may call back as soon as the window is set, with the address
    // of the state as context.
    if (!quor_incolumn_set_dbwindow(incolumn, window.c_str(), 1, options.c_str(), moving_average_callback, &state)) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "set win failed for %s:%s", source.c_str(), data.c_str());
        throw RealTimeWindowException("statistics init error", window, STATISTICS_INIT_ERROR);
    }
    return true;
}

int moving_average_callback(int, const uint64_t* times, int32_t time_count, const void*, int32_t value_count,
                            const struct sdstat* stat, int32_t, void* context, int32_t, const void*) {
    if (context == nullptr) return 0;
    auto& s = *static_cast<RealTimeWindowState*>(context);
    // Has to precede every other use of the state: once retired is set, the manager and the
    // parameter may be gone.
    CallbackScope scope(s);
    if (!scope.live()) return 0;
    // Declared outside the try block so that the handler can still tell whether an insert had
    // failed.
    std::string failed;
    try {
        const auto& p = *static_cast<const MovingAverageParameter*>(s.parameter);
        RealTimeWindowManager& m = *s.manager;
        // These returns come before the counters are touched, so a call without usable results
        // does not use up a warm-up step.
        if (stat == nullptr || stat->sma == nullptr) return 0;
        if (p.teq && stat->sma_dev == nullptr) return 0;
        if (times == nullptr || time_count < 1) return 0;
        const quor_time_t at = times[0];
        quor_log_component(m.comp, QUOR_LOG_LEVEL_TRACE, "moving average callback [%s] at %llu, data count=%d",
                           s.window_name.c_str(), static_cast<unsigned long long>(at), value_count);
        // An out-column holds at most 255 elements (its array count is one byte).
        const int elements = std::min(std::max(stat->elements, 1), 255);
        double values[255];
        // The engine's block has three entries per kind, and so have the slots; a longer list must
        // not index past them.
        const size_t periods = std::min<size_t>(p.periods.size(), 3);
        for (size_t i = 0; i < periods; ++i) {
            // Each period warms up by itself. With periods 5 and 20, results of the first are
            // inserted from the 5th call on and those of the second from the 20th.
            if (s.counters[i] != 0) {
                --s.counters[i];
                continue;
            }
            for (int kind = 0; kind < 4; ++kind) {
                if (!kind_on(p, kind)) continue;
                // Gathers one kind and period across all elements, since the engine stores the
                // results element by element. For ema (kind 2) and the second period (i = 1) the
                // offset within an element is 2 * 3 + 1 = 7; teq has its own block, indexed by
                // period alone.
                for (int e = 0; e < elements; ++e)
                    values[e] = kind == 3 ? stat->sma_dev[e * SDSTAT_SMA_DEV_SLOTS + i]
                                          : stat->sma[e * SDSTAT_SMA_SLOTS + kind * 3 + i];
                QUOR_OUTCOLUMN column = s.result_columns[result_slot(kind, i)];
                if (column == nullptr) continue;  // not made: its error was reported at set-up
                quor_log_component(m.comp, QUOR_LOG_LEVEL_DEBUG, "insert: moving average('%s %s') at %llu (array count=%d)",
                                   s.window_name.c_str(), result_name(kind, i).c_str(),
                                   static_cast<unsigned long long>(at), elements);
                m.data_inserted.store(true, std::memory_order_release);
                // The first refused insert ends both loops, so at most one failed result is
                // reported per call.
                if (!quor_outcolumn_insert_ts(column, values, at)) {
                    failed = result_name(kind, i);
                    break;
                }
            }
            if (!failed.empty()) break;
        }
        if (failed.empty()) return 0;
        m.add_insert_error(s.window_name, failed);
    } catch (...) {
        // Nothing may unwind into the engine; a failure here loses this one result.
        return failed.empty() ? 0 : 1;
    }
    return 1;
}

}  // namespace corvantaquor::component::standard::realtime
