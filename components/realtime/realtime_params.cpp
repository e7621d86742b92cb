// The parameter tables of the three analysis components: the keys every one of them reads
// (setting_option, pattern_settings and each setting's target), then each component's own
// object under pattern_settings[]. docs/components.md states the same keys (held by
// quorcomp_parameter_tests).
//
// Values the engine judges when the window is set (a window width, a period, an FFT overlap that
// is no multiple of 10) are taken here and refused by the engine as STATISTICS_INIT_ERROR in a
// running instance, as the reference says: those keys carry OUT_OF_RANGE_TAKEN. The texts whose
// letter case does not matter ("regexp", "count", "hanning") are checked by the readers, which
// name what they allow.
#include "quorcomp_params.h"

#include <string>
#include <vector>

namespace quorcomp::params::tables {

namespace {

constexpr unsigned NUMBER_LIKE = BOOLEAN_AS_NUMBER;
constexpr unsigned ENGINE_JUDGES = BOOLEAN_AS_NUMBER | OUT_OF_RANGE_TAKEN;

const Key ANALYSIS_COMMON[] = {
    {"setting_option", Type::Text, true, "required", 0, NAME_MAX_BYTES},
    {"pattern_settings", Type::Array, true, "required"},
    {"pattern_settings[].target", Type::Array, true, "required"},
    {"pattern_settings[].target[].source_name", Type::Text, true, "required", 0, PATTERN_MAX_BYTES},
    {"pattern_settings[].target[].data_name", Type::Text, true, "required", 0, PATTERN_MAX_BYTES},
    {"pattern_settings[].target[].data_types", Type::TextArray, false, "none", 0, NAME_MAX_BYTES},
};

// The names "statistics" switches on, in the order of the component's statistic numbers.
const char* const STATISTIC_KEYS[] = {
    "sum",     "sumsq",     "sumsqd", "min",  "max",   "rng",   "mean",  "var",   "stdev", "uvar",  "ustdev", "stder",
    "cv",      "count",     "median", "quart_min", "quart_1", "quart_2", "quart_3", "quart_max", "mode", "mcnt",
    "mdev",    "hmean",     "gmean",  "kurt", "skew",  "ci_t",  "ci_c1", "ci_c2", "ci_p1", "ci_p2", "ci_v",
    "ci_vl",   "ci_vh",
};

const Key BASIC_STATS_OWN[] = {
    {"pattern_settings[].basic_stats", Type::Object, true, "required"},
    {"pattern_settings[].basic_stats.window_width", Type::Number, true, "required", 1, 10000, nullptr, ENGINE_JUDGES},
    {"pattern_settings[].basic_stats.analysis_unit", Type::Text, true, "required", 0, NAME_MAX_BYTES},
    {"pattern_settings[].basic_stats.statistics", Type::Object, true, "required"},
};

const Key MOVING_AVERAGE_OWN[] = {
    {"pattern_settings[].moving_average", Type::Object, true, "required"},
    {"pattern_settings[].moving_average.period_1", Type::Number, true, "required", 1, NO_LIMIT, nullptr, ENGINE_JUDGES},
    {"pattern_settings[].moving_average.period_2", Type::Number, false, "none", 1, NO_LIMIT, nullptr, ENGINE_JUDGES},
    {"pattern_settings[].moving_average.period_3", Type::Number, false, "none", 1, NO_LIMIT, nullptr, ENGINE_JUDGES},
    {"pattern_settings[].moving_average.ema_alpha", Type::Number, false, "0", -NO_LIMIT, NO_LIMIT, nullptr, NUMBER_LIKE},
    {"pattern_settings[].moving_average.analysis", Type::Object, true, "required"},
    {"pattern_settings[].moving_average.analysis.sma", Type::Boolean, true, "required"},
    {"pattern_settings[].moving_average.analysis.wma", Type::Boolean, true, "required"},
    {"pattern_settings[].moving_average.analysis.ema", Type::Boolean, true, "required"},
    {"pattern_settings[].moving_average.analysis.teq", Type::Boolean, false, "false"},
};

// "count" must also be a power of two (its reader says so); the engine takes an overlap of 0 or
// a multiple of 10 up to 90 and refuses the window for the others.
const Key FFT_OWN[] = {
    {"pattern_settings[].fft", Type::Object, false, "none"},
    {"pattern_settings[].fft.count", Type::Number, true, "required", 256, 16384, nullptr, NUMBER_LIKE},
    {"pattern_settings[].fft.window_function", Type::Text, true, "required", 0, NAME_MAX_BYTES},
    {"pattern_settings[].fft.overlap", Type::Number, false, "0", 0, 100, nullptr, NUMBER_LIKE},
    {"pattern_settings[].fft.cvt_std", Type::Boolean, false, "false"},
    {"pattern_settings[].fft.need_phase", Type::Boolean, false, "false"},
};

std::vector<Key> joined(std::initializer_list<Table> parts) {
    std::vector<Key> all;
    for (Table part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace

Table basic_statistics() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> out;
        for (const char* name : STATISTIC_KEYS) out.push_back(std::string("pattern_settings[].basic_stats.statistics.") + name);
        return out;
    }();
    static const std::vector<Key> keys = [] {
        std::vector<Key> all = joined({ANALYSIS_COMMON, BASIC_STATS_OWN});
        for (const std::string& path : paths) all.push_back({path.c_str(), Type::Boolean, false, "false"});
        return all;
    }();
    return keys;
}

Table moving_average() {
    static const std::vector<Key> keys = joined({ANALYSIS_COMMON, MOVING_AVERAGE_OWN});
    return keys;
}

Table fft() {
    static const std::vector<Key> keys = joined({ANALYSIS_COMMON, FFT_OWN});
    return keys;
}

}  // namespace quorcomp::params::tables
