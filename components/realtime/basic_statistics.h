// The basic statistics component: per selected in-column one engine statistics window, over a
// number of samples or a span of sample time, and per statistic switched on one out-column of
// out-port 1. The engine computes; this picks each value out of its record (sdstat_t).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "quorcomp_param_tables.h"
#include "realtime_window_manager.h"

struct sdstat;

namespace corvantaquor::component::standard::realtime {

enum class BasicStatisticType : int {
    sum = 0, sumsq, sumsqd, min, max, rng, mean, var, stdev, uvar, ustdev, stder, cv, count,  // basic
    median, quart_min, quart_1, quart_2, quart_3, quart_max, mode, mcnt,                      // ex1
    mdev, hmean, gmean, kurt, skew,                                                          // ex2
    ci_t, ci_c1, ci_c2, ci_p1, ci_p2, ci_v, ci_vl, ci_vh,                                    // ci
    unknown,
};

class BasicStatisticsParameter : public IRealTimeWindowParameter {
public:
    BasicStatisticsParameter();
    ~BasicStatisticsParameter() override = default;

    WindowFunctionType window_function = WindowFunctionType::tumbling;
    WindowType window_type = WindowType::count;
    int32_t window_size = 10;
    std::map<std::string, bool> statistics;  // all 35 names, in byte order
    bool need_ex1 = false;
    bool need_ex2 = false;
    bool need_ci = false;

    // Process-wide, filled once by init (std::call_once) and only read afterwards.
    static std::map<std::string, BasicStatisticType> basic_statistic_type_map;
    static std::unordered_set<std::string> statistics_ex1_set;  // median .. mcnt
    static std::unordered_set<std::string> statistics_ex2_set;  // median .. skew: ex1 names too
    static std::unordered_set<std::string> statistics_ci_set;   // ci_t .. ci_vh

    static std::string to_string(BasicStatisticType type);
    // Exact names; unknown for any other text.
    static BasicStatisticType string_to_type(std::string& name);
    static bool is_ex1(const std::string& name);
    static bool is_ex2(const std::string& name);
    static bool is_ci(const std::string& name);
    static void init();
};

class BasicStatisticsComponent : public IRealTimeWindowComponent {
public:
    BasicStatisticsComponent(QUOR_COMPONENT comp_, QUOR_STATUS status_) : comp(comp_), status(status_) {}
    ~BasicStatisticsComponent() override = default;

    RealTimeWindowSettings* make_window_settings(const nlohmann::json& parameter, std::string& attribute) override;
    quorcomp::params::Table parameter_table() override { return quorcomp::params::tables::basic_statistics(); }
    bool setup_realtime_window(RealTimeWindowManager* manager, IRealTimeWindowParameter* parameter,
                               const QUOR_INCOLUMN* incolumn, int setting_index) override;
    // rate: what the column declares as its sampling rate (result_rate), which sizes its memory ring.
    QUOR_OUTCOLUMN make_statistics_new_column(const RealTimeWindowManager* manager, const std::string& statistic,
                                              const QUOR_INCOLUMN* incolumn, int setting_index, double rate);

    QUOR_COMPONENT comp;
    QUOR_STATUS status;
};

// Reads one element of "pattern_settings".
std::unique_ptr<BasicStatisticsParameter> make_parameter(std::string& attribute, const nlohmann::json& setting,
                                                         SettingOption& option);

// "WIN_STAT=...;WIN_COUNT=n;" or "...;WIN_TIME=n;" and the engine's window kind.
std::string window_options(const BasicStatisticsParameter& parameter, int* kind);

// Results a second of a window over a source written at source_rate (fixed or declared): one
// per window_size values of a count window. 0, no rate, for a source without one and for a time
// window, whose results come at most once a second of sample time whatever the source's rate.
double result_rate(const BasicStatisticsParameter& parameter, double source_rate);

// The engine's result callback; context is the window's RealTimeWindowState. Always 0.
int realtime_callback(int event, const uint64_t* times, int32_t time_count, const void* values, int32_t value_count,
                      const struct sdstat* stat, int32_t result, void* context, int32_t n, const void* list);

}  // namespace corvantaquor::component::standard::realtime
