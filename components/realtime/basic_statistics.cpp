// Parameters, window set-up and the result callback of the basic statistics component.
#include "basic_statistics.h"

#include <sdts.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace corvantaquor::component::standard::realtime {

using json = nlohmann::json;

namespace {

// Name, in BasicStatisticType order (value = position).
constexpr const char* STATISTIC_NAMES[] = {
    "sum",    "sumsq",     "sumsqd",  "min",     "max",     "rng",       "mean",  "var",   "stdev",
    "uvar",   "ustdev",    "stder",   "cv",      "count",   "median",    "quart_min", "quart_1", "quart_2",
    "quart_3", "quart_max", "mode",   "mcnt",    "mdev",    "hmean",     "gmean", "kurt",  "skew",
    "ci_t",   "ci_c1",     "ci_c2",   "ci_p1",   "ci_p2",   "ci_v",      "ci_vl", "ci_vh",
};
constexpr int STATISTIC_COUNT = 35;
// Stops the build when a name is added or dropped without the count. It cannot notice two names
// swapped, which would silently give a statistic the number of another.
static_assert(sizeof STATISTIC_NAMES / sizeof STATISTIC_NAMES[0] == STATISTIC_COUNT);

// The statistics an "extract" window delivers; "count" is not among them.
bool is_extract(const std::string& name) {
    // These five can be served by the cheaper option text chosen in window_options. One statistic
    // outside this list is enough to switch the whole window to full statistics.
    return name == "min" || name == "max" || name == "rng" || name == "mean" || name == "sum";
}

// Guards the four static tables that init() fills. Later calls only read them, so lookups from
// several threads need no lock.
std::once_flag tables_once;

// Element e of the group that holds the statistic, as the out-column stores it.
double double_value(BasicStatisticType type, const sdstat_t& stat, int e) {
    using T = BasicStatisticType;
    // The caller must have checked that the group pointer (basic, ex1, ex2 or ci) is set, since it
    // is dereferenced here without a test; realtime_callback does so through the need flags. The
    // two counters and unknown end in the default and give NaN, as the callback stores counters
    // through its integer path instead.
    switch (type) {
        case T::sum: return stat.basic[e].sum;
        case T::sumsq: return stat.basic[e].sumsq;
        case T::sumsqd: return stat.basic[e].sumsqd;
        case T::min: return stat.basic[e].min;
        case T::max: return stat.basic[e].max;
        case T::rng: return stat.basic[e].range;
        case T::mean: return stat.basic[e].mean;
        case T::var: return stat.basic[e].var;
        case T::stdev: return stat.basic[e].stdev;
        case T::uvar: return stat.basic[e].uvar;
        case T::ustdev: return stat.basic[e].ustdev;
        case T::stder: return stat.basic[e].stder;
        case T::cv: return stat.basic[e].cv;
        case T::median: return stat.ex1[e].median;
        case T::quart_min: return stat.ex1[e].quart_min;
        case T::quart_1: return stat.ex1[e].quart_1;
        case T::quart_2: return stat.ex1[e].quart_2;
        case T::quart_3: return stat.ex1[e].quart_3;
        case T::quart_max: return stat.ex1[e].quart_max;
        case T::mode: return stat.ex1[e].mode;
        case T::mdev: return stat.ex2[e].mdev;
        case T::hmean: return stat.ex2[e].hmean;
        case T::gmean: return stat.ex2[e].gmean;
        case T::kurt: return stat.ex2[e].kurt;
        case T::skew: return stat.ex2[e].skew;
        case T::ci_t: return stat.ci[e].t;
        case T::ci_c1: return stat.ci[e].t_one;
        case T::ci_c2: return stat.ci[e].t_two;
        case T::ci_p1: return stat.ci[e].p_one;
        case T::ci_p2: return stat.ci[e].p_two;
        case T::ci_v: return stat.ci[e].half_width;
        case T::ci_vl: return stat.ci[e].lower;
        case T::ci_vh: return stat.ci[e].upper;
        default: return std::numeric_limits<double>::quiet_NaN();
    }
}

// Decides both the type of the out-column and the buffer the callback fills. The two uses must
// agree, or the column would read doubles as integers.
bool is_int32(BasicStatisticType type) { return type == BasicStatisticType::count || type == BasicStatisticType::mcnt; }

// "window_width": a number, true and false as 1 and 0, a fraction cut toward zero. Values
// beyond a 32-bit integer saturate, so that the engine refuses them instead of seeing a
// wrapped-around size.
int32_t window_width(const json& value) {
    constexpr auto lo = std::numeric_limits<int32_t>::min();
    constexpr auto hi = std::numeric_limits<int32_t>::max();
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Has to come before the signed test, because the library counts unsigned numbers as integers
    // too: 2^63 read as int64_t would turn negative and saturate at the wrong end.
    if (value.is_number_unsigned()) return value.get<uint64_t>() > static_cast<uint64_t>(hi) ? hi : value.get<int32_t>();
    if (value.is_number_integer()) {
        int64_t v = value.get<int64_t>();
        // For example 3000000000 becomes 2147483647 and -3000000000 becomes -2147483648.
        return v > hi ? hi : v < lo ? lo : static_cast<int32_t>(v);
    }
    double d = value.get<double>();  // the library's type_error for anything but a number
    // The bounds sit one beyond the integer range because the fraction is cut afterwards:
    // 2147483647.5 passes and becomes 2147483647, while 2147483648.0 saturates. Writing the test
    // negated also sends NaN to the upper limit, so that it never reaches the cast.
    if (!(d < static_cast<double>(hi) + 1)) return hi;
    if (!(d > static_cast<double>(lo) - 1)) return lo;
    return static_cast<int32_t>(std::trunc(d));
}

}  // namespace

std::map<std::string, BasicStatisticType> BasicStatisticsParameter::basic_statistic_type_map;
std::unordered_set<std::string> BasicStatisticsParameter::statistics_ex1_set;
std::unordered_set<std::string> BasicStatisticsParameter::statistics_ex2_set;
std::unordered_set<std::string> BasicStatisticsParameter::statistics_ci_set;

void BasicStatisticsParameter::init() {
    // Fills the tables once per process, whichever caller comes first; a second thread waits until
    // they are complete. The lookups call init() themselves, so they work before a parameter
    // object exists.
    std::call_once(tables_once, [] {
        for (int v = 0; v < STATISTIC_COUNT; ++v) {
            const std::string name = STATISTIC_NAMES[v];
            basic_statistic_type_map.emplace(name, static_cast<BasicStatisticType>(v));
            // Membership follows from the position in STATISTIC_NAMES: 14 to 21 (median to mcnt)
            // are ex1, 14 to 26 (median to skew) are ex2 and 27 to 34 are ci. The first two ranges
            // overlap, so "median" asks for ex1 and ex2 together, while "kurt" asks for ex2 alone.
            // A new name must be placed inside the range of its group.
            if (v >= static_cast<int>(BasicStatisticType::median) && v <= static_cast<int>(BasicStatisticType::mcnt))
                statistics_ex1_set.insert(name);
            if (v >= static_cast<int>(BasicStatisticType::median) && v <= static_cast<int>(BasicStatisticType::skew))
                statistics_ex2_set.insert(name);
            if (v >= static_cast<int>(BasicStatisticType::ci_t) && v <= static_cast<int>(BasicStatisticType::ci_vh))
                statistics_ci_set.insert(name);
        }
    });
}

BasicStatisticsParameter::BasicStatisticsParameter() {
    init();
    // Starts with each known name switched off, so the keys of this map are also the list of names
    // a setting may use.
    for (const char* name : STATISTIC_NAMES) statistics.emplace(name, false);
}

std::string BasicStatisticsParameter::to_string(BasicStatisticType type) {
    const int v = static_cast<int>(type);
    // The range test keeps unknown, or a number cast from elsewhere, from indexing past the table.
    return v >= 0 && v < STATISTIC_COUNT ? STATISTIC_NAMES[v] : "unknown";
}

// Gives unknown for a name outside the table instead of failing. The match is exact, including
// letter case.
BasicStatisticType BasicStatisticsParameter::string_to_type(std::string& name) {
    init();
    auto found = basic_statistic_type_map.find(name);
    return found == basic_statistic_type_map.end() ? BasicStatisticType::unknown : found->second;
}

bool BasicStatisticsParameter::is_ex1(const std::string& name) {
    init();
    return statistics_ex1_set.count(name) != 0;
}

bool BasicStatisticsParameter::is_ex2(const std::string& name) {
    init();
    return statistics_ex2_set.count(name) != 0;
}

bool BasicStatisticsParameter::is_ci(const std::string& name) {
    init();
    return statistics_ci_set.count(name) != 0;
}

// Reads one setting into a new parameter object. The attribute is set before each read, so when a
// read throws, the caller's string names the entry that was at fault; keep that order when adding
// a field. at() throws for a missing key, which makes basic_stats, window_width, analysis_unit and
// statistics mandatory.
std::unique_ptr<BasicStatisticsParameter> make_parameter(std::string& attribute, const json& setting,
                                                         SettingOption& option) {
    auto p = std::make_unique<BasicStatisticsParameter>();
    read_target(attribute, setting, option, *p);

    attribute = "basic_stats";
    const json& stats = setting.at("basic_stats");
    attribute = "window_width";
    p->window_size = window_width(stats.at("window_width"));
    attribute = "analysis_unit";
    p->window_type = choose(attribute, stats.at("analysis_unit").get<std::string>(), RealTimeUtil::string_to_window_type,
                            "must be \"count\" or \"time\" (any letter case)");
    attribute = "statistics";
    const json& chosen = stats.at("statistics");
    // Anything but an object leaves the statistics switched off, and make_window_settings then
    // refuses the setting.
    if (chosen.is_object()) {
        // Walks the known names rather than the given ones, so an unknown name is passed over
        // here, and a missing one stays off.
        for (auto& [name, on] : p->statistics) {
            auto found = chosen.find(name);
            if (found == chosen.end()) continue;
            attribute = name;
            // A value that is not a JSON boolean throws, with attribute already naming the
            // statistic.
            on = found->get<bool>();
            if (!on) continue;
            // The need flags gather over the statistics switched on. They choose the option suffix
            // in window_options and tell the callback which result groups it must insist on.
            p->need_ex1 = p->need_ex1 || BasicStatisticsParameter::is_ex1(name);
            p->need_ex2 = p->need_ex2 || BasicStatisticsParameter::is_ex2(name);
            p->need_ci = p->need_ci || BasicStatisticsParameter::is_ci(name);
        }
    }
    return p;
}

// Builds the parameter list from the JSON, one entry per setting, and logs it. The caller takes
// ownership of the returned pointer; until release() a unique_ptr holds it, so an exception from
// any setting frees those already read.
RealTimeWindowSettings* BasicStatisticsComponent::make_window_settings(const json& parameter,
                                                                       std::string& attribute) {
    SettingOption option = SettingOption::regexp;
    const json& list = read_pattern_settings(parameter, attribute, option);

    auto settings = std::make_unique<RealTimeWindowSettings>();
    quor_log(QUOR_LOG_LEVEL_INFO, "Configuration ==========");
    quorcomp::StartList listed("settings");
    int k = 0;
    for (const json& setting : list) {
        // The index in the message counts from 0, as in the JSON: the second setting is
        // pattern_settings[1].
        const std::string place = "pattern_settings[" + std::to_string(k++) + "].basic_stats.statistics";
        std::unique_ptr<BasicStatisticsParameter> p = make_parameter(attribute, setting, option);
        // A setting that switches nothing on would set a window whose results insert nothing.
        bool any = false;
        for (const auto& entry : p->statistics) any = any || entry.second;
        if (!any) {
            const json& chosen = setting.at("basic_stats").at("statistics");
            // Collects the names the table does not know, to point at a likely misspelling. For
            // {"avg": true, "max": false} nothing is on, and the message lists "avg" alone, since
            // max is known and merely off.
            std::string unknown;
            if (chosen.is_object())
                for (auto it = chosen.begin(); it != chosen.end(); ++it)
                    if (p->statistics.count(it.key()) == 0)
                        unknown += (unknown.empty() ? "\"" : ", \"") + it.key() + "\"";
            throw ParameterValueError(place, quorcomp::params::cut_for_status(chosen.dump()),
                                      unknown.empty() ? "switches on no statistic: the setting would make no column"
                                                      : "switches on no statistic it knows (unknown names: " +
                                                            quorcomp::params::cut_for_status(unknown) +
                                                            "): the setting would make no column",
                                      ParameterValueError::Said::reason);
        }
        const int level = listed.next();
        quor_log(level, "  Basic statistics");
        log_target(*p, level);
        quor_log(level, "    window function=%s", RealTimeUtil::to_string(p->window_function).c_str());
        quor_log(level, "    window type=%s", RealTimeUtil::to_string(p->window_type).c_str());
        quor_log(level, "    window size=%d", p->window_size);
        // The statistics switched on, on one line: a line for each of the 35 took 2 KB a setting.
        std::string chosen;
        for (const auto& [name, on] : p->statistics)
            if (on) chosen += (chosen.empty() ? "" : ",") + name;
        quor_log(level, "    basic stats=%s", chosen.c_str());
        settings->parameters.push_back(std::move(p));
    }
    listed.close();
    quor_log(QUOR_LOG_LEVEL_INFO, "========================");
    return settings.release();
}

// Builds the option text for the engine's window and sets kind to match. With mean alone and a
// count of 100 it is "WIN_STAT=extract;WIN_COUNT=100;". Adding stdev gives
// "WIN_STAT=true;WIN_COUNT=100;", and median instead gives "WIN_STAT=true|ex1|ex2;WIN_COUNT=100;".
std::string window_options(const BasicStatisticsParameter& p, int* kind) {
    std::string suffix;
    if (p.need_ex1) suffix += "|ex1";
    if (p.need_ex2) suffix += "|ex2";
    if (p.need_ci) suffix += "|ci";
    bool beyond_extract = false;
    for (const auto& [name, on] : p.statistics)
        if (on && !is_extract(name)) beyond_extract = true;
    std::string options;
    // The second test is needed for names such as var or count, which belong to no suffix group
    // and yet are not covered by extract.
    if (!suffix.empty() || beyond_extract) {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "set basic");
        options = "WIN_STAT=true" + suffix;
    } else {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "set extract");
        options = "WIN_STAT=extract";
    }
    if (p.window_type == WindowType::time) {
        options += ";WIN_TIME=" + std::to_string(p.window_size) + ";";
        *kind = RealTimeUtil::to_db_value(WindowType::time);
    } else {
        options += ";WIN_COUNT=" + std::to_string(p.window_size) + ";";
        *kind = RealTimeUtil::to_db_value(WindowType::count);
    }
    return options;
}

double result_rate(const BasicStatisticsParameter& p, double source_rate) {
    // A count window delivers one result per window_size values: a source at 1000 with a width of
    // 100 gives 10. A time window, a width below 1, or a source rate of 0, negative or NaN gives
    // 0. The width test also prevents a division by zero.
    if (p.window_type != WindowType::count || p.window_size < 1 || !(source_rate > 0)) return 0;
    return source_rate / p.window_size;
}

QUOR_OUTCOLUMN BasicStatisticsComponent::make_statistics_new_column(const RealTimeWindowManager* manager,
                                                                   const std::string& statistic,
                                                                   const QUOR_INCOLUMN* incolumn, int setting_index,
                                                                   double rate) {
    // The name must stay equal to the one setup_realtime_window builds for claim_state, for
    // example "rt1-source-data-mean" for setting index 0. Null names count as empty.
    const std::string name = "rt" + std::to_string(setting_index + 1) + "-" +
                             (incolumn->source_component != nullptr ? incolumn->source_component : "") + "-" +
                             (incolumn->data_name != nullptr ? incolumn->data_name : "") + "-" + statistic;
    // string_to_type takes a non-const reference, so the const name is copied first.
    std::string copy = statistic;
    QUOR_DATA_TYPE type{};
    type.type = is_int32(BasicStatisticsParameter::string_to_type(copy)) ? QUOR_TYPE_INT32 : QUOR_TYPE_DOUBLE;
    // Keeps the array count of the source, so each element gets its own statistic.
    type.array = incolumn->data_type.array;
    QUOR_COLUMN_OPTIONS options{};
    options.sampling_rate = rate;
    return quor_outport_create_column(manager->comp, 1, name.c_str(), type, options);
}

// Sets one window on one in-column: settle a window of the same name, claim the state, create the
// out-columns, store them in the state, and only then set the window. The window comes last
// because its callback can use the state as soon as it is set. Returns true or throws.
bool BasicStatisticsComponent::setup_realtime_window(RealTimeWindowManager* manager, IRealTimeWindowParameter* parameter,
                                                     const QUOR_INCOLUMN* incolumn, int setting_index) {
    auto* p = dynamic_cast<BasicStatisticsParameter*>(parameter);
    if (p == nullptr) throw RealTimeWindowException("not a basic statistics setting", "", INTERNAL_ERROR);
    const std::string source = incolumn->source_component != nullptr ? incolumn->source_component : "";
    const std::string data = incolumn->data_name != nullptr ? incolumn->data_name : "";
    const std::string k = std::to_string(setting_index + 1);
    const std::string window = source + "-" + data + "-bs-" + k;

    // The name holds source, data and setting number, so the same column matched by two settings
    // gets two windows. If mark_in_use accepts the name, the present window is kept and nothing is
    // created again.
    if (quor_incolumn_has_dbwindow(incolumn, window.c_str())) {
        if (manager->mark_in_use(window)) {
            quor_log(QUOR_LOG_LEVEL_DEBUG, "already set -> %s", window.c_str());
            return true;
        }
        // Left by an earlier run whose removal failed: its callbacks reach a retired state.
        quor_incolumn_unset_dbwindow(incolumn, window.c_str());
    }

    // Both lists are filled in the same pass and share their index, which the creation loop below
    // relies on.
    std::vector<std::string> chosen, outcolumn_names;
    for (const auto& [name, on] : p->statistics) {
        if (!on) continue;
        chosen.push_back(name);
        outcolumn_names.push_back("rt" + k + "-" + source + "-" + data + "-" + name);
    }
    RealTimeWindowState& state = manager->claim_state(window, setting_index, p, incolumn, outcolumn_names);
    std::unordered_map<std::string, ColumnHolder> columns;
    const double rate = result_rate(*p, incolumn->sampling_rate);
    for (size_t i = 0; i < chosen.size(); ++i) {
        const std::string& name = chosen[i];
        quor_log(manager->column_lines.next(), "   -> create new column('%s')", outcolumn_names[i].c_str());
        QUOR_OUTCOLUMN column = make_statistics_new_column(manager, name, incolumn, setting_index, rate);
        if (column == nullptr) {
            // Hands over the columns made so far before throwing, so that the state knows them.
            manager->set_state_columns(state, std::move(columns));
            throw RealTimeWindowException("create column error", name, STATISTICS_INIT_ERROR);
        }
        columns.emplace(name, ColumnHolder{source, data, column});
    }
    manager->set_state_columns(state, std::move(columns));

    int kind = 0;
    const std::string options = window_options(*p, &kind);
    // The address of state goes to the engine as the callback's context, so the state must stay at
    // this address for as long as a callback can arrive.
    if (!quor_incolumn_set_dbwindow(incolumn, window.c_str(), kind, options.c_str(), realtime_callback, &state)) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "set win failed for %s:%s", source.c_str(), data.c_str());
        throw RealTimeWindowException("input window error", window, STATISTICS_INIT_ERROR);
    }
    return true;
}

// Called by the engine with the result of one window; writes each chosen statistic to its
// out-column. It returns 0 on each path, including skipped and failed results.
int realtime_callback(int, const uint64_t* times, int32_t time_count, const void*, int32_t value_count,
                      const struct sdstat* stat, int32_t, void* context, int32_t, const void*) {
    if (context == nullptr) return 0;
    auto& s = *static_cast<RealTimeWindowState*>(context);
    // Taken before anything else in the state is used and held until the return. A state that is
    // no longer live is left alone.
    CallbackScope scope(s);
    if (!scope.live()) return 0;
    try {
        // The static_cast is sound because setup_realtime_window gives claim_state only a
        // parameter that passed its dynamic_cast.
        const auto& p = *static_cast<const BasicStatisticsParameter*>(s.parameter);
        RealTimeWindowManager& m = *s.manager;
        if (stat == nullptr || stat->basic == nullptr) return 0;
        // A missing group drops the whole result, even for statistics that could be read, because
        // double_value would dereference the null pointer.
        if ((p.need_ex1 && stat->ex1 == nullptr) || (p.need_ex2 && stat->ex2 == nullptr) ||
            (p.need_ci && stat->ci == nullptr))
            return 0;
        const bool time_window = p.window_type == WindowType::time;
        // The time stamp is taken from times[3] for a time window and times[1] for a count window,
        // so at least 4 or 2 entries must be present.
        if (times == nullptr || time_count < (time_window ? 4 : 2)) return 0;
        quor_log_component(m.comp, QUOR_LOG_LEVEL_DEBUG, "statistics callback [%s]: window_type=%s, window_size=%d\n",
                           s.window_name.c_str(), RealTimeUtil::to_string(p.window_type).c_str(), p.window_size);
        const quor_time_t at = time_window ? times[3] : times[1];
        quor_log_component(m.comp, QUOR_LOG_LEVEL_TRACE, "basic statistics callback [%s] at %llu, data count=%d",
                           s.window_name.c_str(), static_cast<unsigned long long>(at), value_count);

        // An out-column holds at most 255 elements (its array count is one byte).
        const int elements = std::min(std::max(stat->elements, 1), 255);
        // Shared by the statistics of this result: each one overwrites the first elements entries
        // before its insert, so no value of the previous statistic remains in them.
        double doubles[255] = {};
        int32_t integers[255] = {};
        for (const auto& [name, on] : p.statistics) {
            if (!on) continue;
            auto holder = s.columns.find(name);
            if (holder == s.columns.end()) continue;  // not made: its error was reported at set-up
            std::string copy = name;
            const BasicStatisticType type = BasicStatisticsParameter::string_to_type(copy);
            quor_log_component(m.comp, QUOR_LOG_LEVEL_DEBUG, "insert: basic statistics('%s %s') at %lu (array count=%d)",
                               s.window_name.c_str(), name.c_str(), static_cast<unsigned long>(at), stat->elements);
            const void* value = doubles;
            if (is_int32(type)) {
                for (int e = 0; e < elements; ++e)
                    integers[e] = type == BasicStatisticType::count ? stat->basic[e].count : stat->ex1[e].mcnt;
                value = integers;
            } else {
                for (int e = 0; e < elements; ++e) doubles[e] = double_value(type, *stat, e);
            }
            // Set before the insert and whatever its outcome, so the flag says that an insert was
            // attempted, not that one succeeded.
            m.data_inserted.store(true, std::memory_order_release);
            // A failed insert is recorded with window and statistic, and the loop goes on, so the
            // other columns still get their value for this time.
            if (!quor_outcolumn_insert_ts(holder->second.outcolumn, value, at))
                m.add_insert_error(s.window_name, name);
        }
    } catch (...) {
        // Nothing may unwind into the engine; a failure here loses this one result.
    }
    return 0;
}

}  // namespace corvantaquor::component::standard::realtime
