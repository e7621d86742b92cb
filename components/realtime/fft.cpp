// Parameters, window set-up and the result callback of the FFT component.
#include "fft.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

namespace corvantaquor::component::standard::realtime {

using json = nlohmann::json;

namespace {

// text, FFT_WINF, in FFTWindowFunction order
struct WindowFunctionRow {
    const char* text;
    int engine_number;
};
// The row index is the enum value: parsing, to_string and fft_options all cast between the two, so
// a new function must take the same place here and in FFTWindowFunction.
constexpr WindowFunctionRow WINDOW_FUNCTIONS[] = {
    {"rectangle", 1}, {"hamming", 2}, {"hanning", 3}, {"blackman", 4}, {"flattop", 5},
};

constexpr int BINS_PER_COLUMN = 128;
// The smallest accepted count, 256, fills one frequency and magnitude pair and the largest, 16384,
// fills 64. Accepted counts are powers of two from 256 up, so the division leaves no remainder.
constexpr int SAMPLES_PER_PAIR = 2 * BINS_PER_COLUMN;  // a block of N samples has N / 2 bins
constexpr int FFT_WINDOW_KIND = 5;
// The result a refused insert of a frequency and magnitude pair is reported under.
const std::string FREQ_MAGNI_RESULT = "fft_freq_magni";

// A bin as the engine hands it with FFT_DTIN=float.
struct FloatBin {
    // fft_callback casts the engine's value array straight to this type, so the order and width of
    // the fields must stay in step with the FFT_DTIN option.
    float freq;
    float mag;
};

// Any JSON number as a 32-bit integer: a fraction cut off, true and false as 1 and 0; values
// beyond the range saturate, so that the range checks see them as out of range.
int64_t integer_value(const json& value) {
    constexpr auto lo = std::numeric_limits<int32_t>::min();
    constexpr auto hi = std::numeric_limits<int32_t>::max();
    // Handled first because the library refuses to read a boolean as a double, which is where it
    // would otherwise end up.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Tested before the signed case, since is_number_integer is true for unsigned values too.
    // Compared as unsigned, a number above the int64 range cannot turn negative; 5000000000
    // becomes 2147483647.
    if (value.is_number_unsigned()) return value.get<uint64_t>() > static_cast<uint64_t>(hi) ? hi : value.get<int64_t>();
    if (value.is_number_integer()) return std::clamp<int64_t>(value.get<int64_t>(), lo, hi);
    double d = value.get<double>();  // the library's type_error for anything but a number
    // The limits are tested before the cast, which is undefined for a double that does not fit.
    // 2147483647.9 still passes and is cut to 2147483647; written as a negation, the test also
    // sends NaN to the upper limit.
    if (!(d < static_cast<double>(hi) + 1)) return hi;
    if (!(d > static_cast<double>(lo) - 1)) return lo;
    return static_cast<int64_t>(d);
}

// Building a std::string from a null pointer is undefined, so a missing name becomes empty text.
std::string text_of(const char* s) { return s != nullptr ? s : ""; }

// Set-up and callback both form column names here, for example "rt1-plc1-speed-fft-freq1". The
// callback finds its columns by this text, so the two must not drift apart.
std::string pair_name(const std::string& prefix, const char* what, int j) { return prefix + what + std::to_string(j); }

}  // namespace

// Matches in any letter case on a copy, leaving the caller's text as it was, and throws
// std::invalid_argument for an unknown name. The table is built once, on the first call.
FFTWindowFunction FFTParameter::string_to_window_function(std::string& text) {
    static const std::map<std::string, FFTWindowFunction> table = [] {
        std::map<std::string, FFTWindowFunction> t;
        for (int v = 0; v < 5; ++v) t.emplace(WINDOW_FUNCTIONS[v].text, static_cast<FFTWindowFunction>(v));
        return t;
    }();
    std::string lower = text;
    // Going through unsigned char matters: tolower is undefined for negative values other than
    // EOF, which a plain char may hold for non-ASCII bytes.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto found = table.find(lower);
    if (found == table.end()) throw std::invalid_argument("invalid fft window function type string");
    return found->second;
}

std::string FFTParameter::to_string(const FFTWindowFunction& type) {
    const int v = static_cast<int>(type);
    return v >= 0 && v < 5 ? WINDOW_FUNCTIONS[v].text : "unknown";
}

// Sets attribute before each read, so when one throws, the caller still holds the name of the
// entry being read. Within "fft", count and window_function are required and at() throws without
// them; the other entries keep their defaults when absent.
std::unique_ptr<FFTParameter> make_fft_parameter(std::string& attribute, const json& setting, SettingOption& option) {
    auto p = std::make_unique<FFTParameter>();
    read_target(attribute, setting, option, *p);

    attribute = "fft";
    if (!setting.contains("fft")) return p;  // accepted; its columns are refused at set-up
    const json& fft = setting.at("fft");
    attribute = "count";
    const json& count_value = fft.at("count");
    const int64_t count = integer_value(count_value);
    // A power of two shares no bit with the number below it: 512 & 511 is 0, while 1000 & 999 is
    // 992 and is refused. Values saturated by integer_value fail the upper limit, and the message
    // shows the text as given.
    if (count < 256 || count > 16384 || (count & (count - 1)) != 0)
        throw ParameterValueError(attribute, count_value.dump(),
                                  "'count' should be  256, 512, 1024, 2048, 4096, 8192 or 16384");
    p->count = static_cast<uint32_t>(count);
    attribute = "cvt_std";
    // Only a JSON true or false is taken here; a number such as 1 makes the library throw, unlike
    // for count.
    if (fft.contains("cvt_std")) p->cvt_std = fft.at("cvt_std").get<bool>();
    attribute = "need_phase";
    if (fft.contains("need_phase")) p->need_phase = fft.at("need_phase").get<bool>();
    attribute = "overlap";
    if (fft.contains("overlap")) {
        const json& overlap_value = fft.at("overlap");
        const int64_t overlap = integer_value(overlap_value);
        // The check sees the value after its fraction is cut off, so 12.5 is accepted and stored
        // as 12.
        if (overlap < 0 || overlap > 100)
            throw ParameterValueError(attribute, overlap_value.dump(), "'overlap' should be in range [0-100]");
        p->overlap = static_cast<uint32_t>(overlap);
    }
    attribute = "window_function";
    p->window_function = choose(attribute, fft.at("window_function").get<std::string>(),
                                FFTParameter::string_to_window_function,
                                "must be one of \"rectangle\", \"hamming\", \"hanning\", \"blackman\", "
                                "\"flattop\" (any letter case)");
    return p;
}

// Parses and logs the settings in list order. They stay in a unique_ptr until the end, so a
// setting that throws midway frees those already read; on success the caller receives ownership of
// the raw pointer.
RealTimeWindowSettings* FFTComponent::make_window_settings(const json& parameter, std::string& attribute) {
    SettingOption option = SettingOption::regexp;
    const json& list = read_pattern_settings(parameter, attribute, option);

    auto settings = std::make_unique<RealTimeWindowSettings>();
    quor_log(QUOR_LOG_LEVEL_INFO, "Configuration ==========");
    quorcomp::StartList listed("settings");
    for (const json& setting : list) {
        std::unique_ptr<FFTParameter> p = make_fft_parameter(attribute, setting, option);
        const int level = listed.next();
        quor_log(level, "  FFT");
        log_target(*p, level);
        if (p->count != 0) {
            quor_log(level, "    count=%d", static_cast<int>(p->count));
            quor_log(level, "    window function=%s", FFTParameter::to_string(p->window_function).c_str());
            quor_log(level, "    cvt_std=%s", p->cvt_std ? "true" : "false");
            quor_log(level, "    need_phase=%s", p->need_phase ? "true" : "false");
            quor_log(level, "    overlap=%d", static_cast<int>(p->overlap));
        }
        settings->parameters.push_back(std::move(p));
    }
    listed.close();
    quor_log(QUOR_LOG_LEVEL_INFO, "========================");
    return settings.release();
}

// For count 1024, rate 1000, hanning, cvt_std on, need_phase off and overlap 50 this gives
// "FFT_COUNT=1024;FFT_SMPL=1000.000000;FFT_WINF=3;FFT_OPT=1;FFT_OVL=50;FFT_DTIN=float;". An
// overlap of 0 is left out.
std::string fft_options(const FFTParameter& p, double sampling_rate) {
    // Large enough for any double: "%f" writes up to 309 digits before the point and six after it.
    char rate[400];
    std::snprintf(rate, sizeof rate, "%f", sampling_rate);
    const int function = static_cast<int>(p.window_function);
    std::string options = "FFT_COUNT=" + std::to_string(p.count) + ";FFT_SMPL=" + rate + ";FFT_WINF=" +
                          std::to_string(function >= 0 && function < 5 ? WINDOW_FUNCTIONS[function].engine_number : 1) +
                          ";FFT_OPT=" + std::to_string((p.cvt_std ? 1 : 0) + (p.need_phase ? 4 : 0)) + ";";
    if (p.overlap != 0) options += "FFT_OVL=" + std::to_string(p.overlap) + ";";
    return options + "FFT_DTIN=float;";
}

// Blocks per second, from how far each block moves on. With 1024 samples and 50 percent overlap
// the step is 512, so a rate of 1000 gives about 1.95 results a second.
double fft_result_rate(const FFTParameter& p, double sampling_rate) {
    const int64_t count = p.count;
    const int64_t step = count - static_cast<int64_t>(p.overlap / 100.0 * static_cast<double>(count));
    // An overlap of 100 leaves a step of 0, which must not reach the division. A zero, negative or
    // NaN sampling rate also yields 0, meaning no rate.
    if (step < 1 || !(sampling_rate > 0)) return 0;
    return sampling_rate / static_cast<double>(step);
}

// Needs the name prefix already stored in state.extra_text, and must run before the engine window
// is set, because the callback looks its columns up in the state.
void FFTComponent::make_fft_columns(RealTimeWindowManager* manager, FFTParameter* parameter,
                                    RealTimeWindowState& state, const QUOR_INCOLUMN* incolumn) {
    const std::string& prefix = state.extra_text;
    std::unordered_map<std::string, ColumnHolder> columns;
    const std::string source = text_of(incolumn->source_component);
    const std::string data = text_of(incolumn->data_name);
    const QUOR_DATA_TYPE type{QUOR_TYPE_FLOAT, BINS_PER_COLUMN};
    // One spectrum per block: declared, their rate sizes the columns' memory rings by what they
    // receive.
    QUOR_COLUMN_OPTIONS options{};
    options.sampling_rate = fft_result_rate(*parameter, incolumn->sampling_rate);
    // Numbering starts at 1. A count of 1024 makes four pairs, so eight columns of 128 floats
    // each.
    for (int j = 1; j <= static_cast<int>(parameter->count) / SAMPLES_PER_PAIR; ++j) {
        for (const char* what : {"freq", "magni"}) {
            const std::string name = pair_name(prefix, what, j);
            QUOR_OUTCOLUMN column = quor_outport_create_column(comp, 1, name.c_str(), type, options);
            if (column == nullptr) {
                // The columns made so far are handed to the state before throwing, so it still has
                // a record of them.
                manager->set_state_columns(state, std::move(columns));
                throw RealTimeWindowException("create column error", name, STATISTICS_INIT_ERROR);
            }
            columns.emplace(name, ColumnHolder{source, data, column});
        }
    }
    manager->set_state_columns(state, std::move(columns));
}

// Returns false, after a log line, for a column that cannot carry an FFT, and true once its window
// is in place. Failures to create a column or set the window are thrown.
bool FFTComponent::setup_realtime_window(RealTimeWindowManager* manager, IRealTimeWindowParameter* parameter,
                                         const QUOR_INCOLUMN* incolumn, int setting_index) {
    auto* p = dynamic_cast<FFTParameter*>(parameter);
    if (p == nullptr) throw RealTimeWindowException("not an fft setting", "", INTERNAL_ERROR);
    const std::string source = text_of(incolumn->source_component);
    const std::string data = text_of(incolumn->data_name);
    if (p->count == 0) {
        quor_log(manager->column_lines.next(), "'%s:%s' has no fft settings.", source.c_str(), data.c_str());
        return false;
    }
    if (incolumn->column_type == column_type_low) {
        quor_log(manager->column_lines.next(), "'%s:%s' cannot use FFT because the sampling rate is not fixed",
                 source.c_str(), data.c_str());
        return false;
    }
    if (incolumn->data_type.array != 0) {
        quor_log(manager->column_lines.next(), "'%s:%s' cannot use FFT because it is an array type", source.c_str(),
                 data.c_str());
        return false;
    }
    // setting_index counts from 0 and the names from 1, so the first setting on plc1:speed has the
    // window "plc1-speed-fft-1".
    const std::string k = std::to_string(setting_index + 1);
    const std::string window = source + "-" + data + "-fft-" + k;
    if (quor_incolumn_has_dbwindow(incolumn, window.c_str())) {
        if (manager->mark_in_use(window)) {
            quor_log(QUOR_LOG_LEVEL_DEBUG, "already set -> %s", window.c_str());
            return true;
        }
        // Left by an earlier run whose removal failed: its callbacks reach a retired state.
        quor_incolumn_unset_dbwindow(incolumn, window.c_str());
    }

    const std::string prefix = "rt" + k + "-" + source + "-" + data + "-fft-";
    std::vector<std::string> outcolumn_names;
    // These names must equal those make_fft_columns creates, hence the same prefix, loop bounds
    // and pair_name.
    for (int j = 1; j <= static_cast<int>(p->count) / SAMPLES_PER_PAIR; ++j) {
        outcolumn_names.push_back(pair_name(prefix, "freq", j));
        outcolumn_names.push_back(pair_name(prefix, "magni", j));
    }
    RealTimeWindowState& state = manager->claim_state(window, setting_index, p, incolumn, outcolumn_names);
    // No window of this name is set: no callback reads the prefix while it is written.
    state.extra_text = prefix;
    const std::string options = fft_options(*p, incolumn->sampling_rate);
    make_fft_columns(manager, p, state, incolumn);
    // Set last, because callbacks may arrive as soon as the window exists and they read the prefix
    // and the columns. The engine keeps the address of state as context, so the state has to
    // outlive the window.
    if (!quor_incolumn_set_dbwindow(incolumn, window.c_str(), FFT_WINDOW_KIND, options.c_str(), fft_callback, &state)) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "set win failed for %s:%s", source.c_str(), data.c_str());
        throw RealTimeWindowException("input window error", window, STATISTICS_INIT_ERROR);
    }
    return true;
}

// Cuts one spectrum into runs of 128 bins and inserts each run as a frequency and a magnitude
// array, both at the time of the block's newest sample. Returns 1 when an insert is refused.
int fft_callback(int, const uint64_t* times, int32_t time_count, const void* values, int32_t value_count,
                 const struct sdstat*, int32_t, void* context, int32_t, const void*) {
    if (context == nullptr || values == nullptr) return 0;
    auto& s = *static_cast<RealTimeWindowState*>(context);
    // Entered before anything else in the state is read; a state that is no longer live drops the
    // result.
    CallbackScope scope(s);
    if (!scope.live()) return 0;
    bool failed = false;
    try {
        const auto& p = *static_cast<const FFTParameter*>(s.parameter);
        RealTimeWindowManager& m = *s.manager;
        // times[1] is read next, so fewer than two times cannot be used.
        if (times == nullptr || time_count < 2) return 0;
        const quor_time_t at = times[1];  // the newest sample of the block
        quor_log_component(m.comp, QUOR_LOG_LEVEL_TRACE, "fft callback [%s]", s.window_name.c_str());
        const auto* bins = static_cast<const FloatBin*>(values);
        float freq[BINS_PER_COLUMN];
        float magni[BINS_PER_COLUMN];
        // One line per block would be most of an INFO log at 1 kHz: results are routine, so DEBUG.
        quor_log_component(m.comp, QUOR_LOG_LEVEL_DEBUG, "fft result [%s]: %d bins, block ending at %llu",
                           s.window_name.c_str(), value_count, static_cast<unsigned long long>(at));
        // Runs on across the pairs: the first takes bins 0 to 127, the second starts at bin 128.
        int next = 0;
        for (int j = 1; j <= static_cast<int>(p.count) / SAMPLES_PER_PAIR; ++j) {
            const std::string freq_name = pair_name(s.extra_text, "freq", j);
            const std::string magni_name = pair_name(s.extra_text, "magni", j);
            auto freq_column = s.columns.find(freq_name);
            auto magni_column = s.columns.find(magni_name);
            if (freq_column == s.columns.end() || magni_column == s.columns.end()) break;  // reported at set-up
            // The insert takes the whole array, so places without a bin must hold zeros and not
            // the previous pair's values. With 300 bins the third pair gets 44 of them and 84
            // zeros.
            std::fill(freq, freq + BINS_PER_COLUMN, 0.0f);
            std::fill(magni, magni + BINS_PER_COLUMN, 0.0f);
            for (int b = 0; b < BINS_PER_COLUMN && next < value_count; ++b, ++next) {
                freq[b] = bins[next].freq;
                magni[b] = bins[next].mag;
            }
            // Raised before the inserts, so it is set even when they are refused.
            m.data_inserted.store(true, std::memory_order_release);
            quor_log_component(m.comp, QUOR_LOG_LEVEL_DEBUG, "insert: fft('%s') at %llu ", freq_name.c_str(),
                               static_cast<unsigned long long>(at));
            const bool freq_ok = quor_outcolumn_insert_ts(freq_column->second.outcolumn, freq, at);
            quor_log_component(m.comp, QUOR_LOG_LEVEL_DEBUG, "insert: fft('%s') at %llu ", magni_name.c_str(),
                               static_cast<unsigned long long>(at));
            // Attempted even if the frequency insert was refused; the results are judged together
            // afterwards.
            const bool magni_ok = quor_outcolumn_insert_ts(magni_column->second.outcolumn, magni, at);
            // The first refused pair ends the block: pairs already inserted stay, later ones are
            // not tried.
            if (!freq_ok || !magni_ok) {
                failed = true;
                m.add_insert_error(s.window_name, FREQ_MAGNI_RESULT);
                return 1;
            }
        }
    } catch (...) {
        // Nothing may unwind into the engine; a failure here loses this one result.
    }
    // Reached after a full pass, a missing column or an exception. It gives 1 only if
    // add_insert_error itself threw, after failed had been set.
    return failed ? 1 : 0;
}

}  // namespace corvantaquor::component::standard::realtime
