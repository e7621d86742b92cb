// The FFT component: per selected in-column of a fixed sampling rate one engine FFT window
// (kind 5) and per 128 bins of its spectra a pair of float[128] out-columns of out-port 1,
// frequencies ("freqJ") and magnitudes ("magniJ"). The engine transforms; this stores.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quorcomp_param_tables.h"
#include "realtime_window_manager.h"

struct sdstat;

namespace corvantaquor::component::standard::realtime {

enum class FFTWindowFunction : int { rectangle = 0, hamming = 1, hanning = 2, blackman = 3, flattop = 4 };

class FFTParameter : public IRealTimeWindowParameter {
public:
    ~FFTParameter() override = default;

    uint32_t count = 0;  // samples per block; 0 when the setting has no "fft"
    FFTWindowFunction window_function = FFTWindowFunction::rectangle;
    bool cvt_std = false;
    bool need_phase = false;
    uint32_t overlap = 0;  // percent of a block the next one shares

    // Any letter case; std::invalid_argument "invalid fft window function type string" otherwise.
    static FFTWindowFunction string_to_window_function(std::string& text);
    // "unknown" for a value outside the five.
    static std::string to_string(const FFTWindowFunction& type);
};

class FFTComponent : public IRealTimeWindowComponent {
public:
    FFTComponent(QUOR_COMPONENT comp_, QUOR_STATUS status_) : comp(comp_), status(status_) {}
    ~FFTComponent() override = default;

    RealTimeWindowSettings* make_window_settings(const nlohmann::json& parameter, std::string& attribute) override;
    quorcomp::params::Table parameter_table() override { return quorcomp::params::tables::fft(); }
    bool setup_realtime_window(RealTimeWindowManager* manager, IRealTimeWindowParameter* parameter,
                               const QUOR_INCOLUMN* incolumn, int setting_index) override;
    // Makes the out-column pairs of one window into the state's columns; throws
    // RealTimeWindowException 5 naming the column that could not be made.
    void make_fft_columns(RealTimeWindowManager* manager, FFTParameter* parameter, RealTimeWindowState& state,
                          const QUOR_INCOLUMN* incolumn);

    QUOR_COMPONENT comp;
    QUOR_STATUS status;
};

// Reads one element of "pattern_settings".
std::unique_ptr<FFTParameter> make_fft_parameter(std::string& attribute, const nlohmann::json& setting,
                                                 SettingOption& option);

// "FFT_COUNT=..;FFT_SMPL=..;FFT_WINF=..;FFT_OPT=..;[FFT_OVL=..;]FFT_DTIN=float;"
std::string fft_options(const FFTParameter& parameter, double sampling_rate);

// Spectra a second of a window over a source of that rate: one per block, and each block after
// the first begins count less the overlap's samples after the one before, as the engine moves
// it. 0, no rate, when the source has none or the overlap leaves no step.
double fft_result_rate(const FFTParameter& parameter, double sampling_rate);

// The engine's result callback; context is the window's RealTimeWindowState. 0, or 1 after a
// failed insert.
int fft_callback(int event, const uint64_t* times, int32_t time_count, const void* values, int32_t value_count,
                 const struct sdstat* stat, int32_t result, void* context, int32_t n, const void* list);

}  // namespace corvantaquor::component::standard::realtime
