// The moving average component: per selected in-column one engine window evaluated at every
// sample (kind 1) with simple, weighted, exponential and "teq" averages over up to three
// periods, and per kind and period switched on one double out-column of out-port 1. The engine
// computes; this drops each period's warm-up results and inserts the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorcomp_param_tables.h"
#include "realtime_window_manager.h"

struct sdstat;

namespace corvantaquor::component::standard::realtime {

class MovingAverageParameter : public IRealTimeWindowParameter {
public:
    ~MovingAverageParameter() override = default;

    std::vector<uint32_t> periods;  // 1 to 3, strictly ascending
    float ema_alpha = 0;            // 0: the engine takes 2 / (period + 1)
    bool sma = false;
    bool wma = false;
    bool ema = false;
    bool teq = false;  // the engine's deviation entries ("triple-exponential" by name only)
};

class MovingAverageComponent : public IRealTimeWindowComponent {
public:
    MovingAverageComponent(QUOR_COMPONENT comp_, QUOR_STATUS status_) : comp(comp_), status(status_) {}
    ~MovingAverageComponent() override = default;

    RealTimeWindowSettings* make_window_settings(const nlohmann::json& parameter, std::string& attribute) override;
    quorcomp::params::Table parameter_table() override { return quorcomp::params::tables::moving_average(); }
    bool setup_realtime_window(RealTimeWindowManager* manager, IRealTimeWindowParameter* parameter,
                               const QUOR_INCOLUMN* incolumn, int setting_index) override;
    QUOR_OUTCOLUMN make_statistics_new_column(const RealTimeWindowState& state, const std::string& result,
                                              const QUOR_INCOLUMN* incolumn);

    QUOR_COMPONENT comp;
    QUOR_STATUS status;
};

// Reads one element of "pattern_settings".
std::unique_ptr<MovingAverageParameter> make_moving_average_parameter(std::string& attribute,
                                                                      const nlohmann::json& setting,
                                                                      SettingOption& option);

// "WIN_STAT=sma;[STAT_MA_EX=...;]STAT_MA_PERIOD=...;STAT_EMA_ALPHA=...;" (window kind 1).
std::string moving_average_options(const MovingAverageParameter& parameter);

// The result names of a setting, period by period and in the order sma, wma, ema, teq.
std::vector<std::string> moving_average_results(const MovingAverageParameter& parameter);

// The engine's result callback; context is the window's RealTimeWindowState. 0, or 1 after a
// failed insert.
int moving_average_callback(int event, const uint64_t* times, int32_t time_count, const void* values,
                            int32_t value_count, const struct sdstat* stat, int32_t result, void* context, int32_t n,
                            const void* list);

}  // namespace corvantaquor::component::standard::realtime
