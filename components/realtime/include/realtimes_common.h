// libquorcomp-realtime_window_component: the names, parameter records, per-window state and
// exception that the analysis components (basic statistics, moving average, FFT) share.
//
// None of the components computes anything: for each in-port column a pattern setting selects,
// the component asks the engine for a real-time window on the column's source column, and the
// engine calls the component back with each result (realtime_window_manager.h sets them up).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "component_utils.h"
#include "quorcomp_params.h"
#include "quorframework.h"

#define QUOR_REALTIME_API __attribute__((visibility("default")))

namespace corvantaquor::component::standard::commons::util {

// One out-column made for one result of a window, with the in-column it comes from.
struct ColumnHolder {
    std::string source_component;
    std::string data_name;
    QUOR_OUTCOLUMN outcolumn = nullptr;
    ~ColumnHolder() = default;
};

}  // namespace corvantaquor::component::standard::commons::util

namespace corvantaquor::component::standard::realtime {

using commons::util::ColumnHolder;
using commons::util::SettingOption;

enum class WindowFunctionType : int { tumbling = 0, ai_c = 1 };
enum class WindowType : int { count = 0, time = 1 };

// Primitive type names of "data_types" to their codes: 15 rows, none for 15 and 17 to 20.
// Built when the library is loaded and never changed, so any thread may read it.
QUOR_REALTIME_API extern const std::map<std::string, quor_primitive_type_t> DATA_TYPE_MAP;

class QUOR_REALTIME_API RealTimeUtil {
public:
    RealTimeUtil() = delete;
    // "tumbling", "ai-c"; std::invalid_argument "invalid window function type" otherwise.
    static std::string to_string(const WindowFunctionType& type);
    // The engine's window function numbers: 1, 2.
    static int to_db_value(const WindowFunctionType& type);
    // "count", "time"; std::invalid_argument "invalid window type" otherwise.
    static std::string to_string(const WindowType& type);
    // The engine's window kinds: 2 (count), 3 (sample time).
    static int to_db_value(const WindowType& type);
    // "thumbling" or "ai-c" in any case: the parameter texts users have always written; the
    // correctly spelt "tumbling" is not one of them.
    static WindowFunctionType string_to_window_function_type(std::string& text);
    static WindowType string_to_window_type(std::string& text);
    // Any case; std::invalid_argument "invalid primitive type" for a name not in DATA_TYPE_MAP.
    static quor_primitive_type_t string_to_primitive_type(std::string& text);
    // The first name in DATA_TYPE_MAP with the code; "unknown" when none has it.
    static std::string to_string(quor_primitive_type_t type);
};

// One pattern setting: which in-columns it selects. Each component derives its own with the
// settings of its window.
class IRealTimeWindowParameter {
public:
    virtual ~IRealTimeWindowParameter() = default;

    SettingOption setting_option = SettingOption::regexp;
    std::string source_name;                 // pattern of the in-column's source component name
    std::string data_name;                   // pattern of its data name
    std::unordered_set<uint8_t> data_types;  // accepted type codes; empty accepts any
};

// The pattern settings in their order; owns them.
class RealTimeWindowSettings {
public:
    virtual ~RealTimeWindowSettings() = default;
    std::vector<std::unique_ptr<IRealTimeWindowParameter>> parameters;
};

// Rows of the error-type table every analysis component exports (REALTIME_ERROR_TYPES).
enum RealTimeErrorIndex : int {
    NO_MEMORY = 0,
    PARAMETER_PARSE_ERROR = 1,
    PARAMETER_FORMAT_ERROR = 2,
    INVALID_REGEX = 3,
    COMPONENT_DATA_MISMATCH = 4,
    STATISTICS_INIT_ERROR = 5,
    STATISTICS_INSERT_ERROR = 6,
    FRAMEWORK_ERROR = 7,
    UNAVAILABLE_DATA_TYPE = 8,
    INTERNAL_ERROR = 9,
};

// The ten rows above, ended by a row whose name is null.
QUOR_REALTIME_API extern const QUOR_ERROR_TYPE REALTIME_ERROR_TYPES[11];

class RealTimeWindowException : public std::exception {
public:
    RealTimeWindowException(std::string message_, std::string text_, int error_index_)
        : message(std::move(message_)), text(std::move(text_)), error_index(error_index_) {}
    ~RealTimeWindowException() override = default;
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
    std::string text;  // the attribute, window or result name concerned
    int error_index;   // a RealTimeErrorIndex
};

// A value of the parameter that its reader refuses: reported as PARAMETER_FORMAT_ERROR with the
// attribute and the value, and logged with what the attribute allows ("must be ..., not 5") or,
// for a refusal that is no matter of range, with the reason and the value in parentheses.
class ParameterValueError : public std::invalid_argument {
public:
    enum class Said { allowed, reason };
    ParameterValueError(std::string attribute_, std::string value_, const std::string& text, Said said = Said::allowed)
        : std::invalid_argument(said == Said::allowed ? text + ", not " + value_ : text + " (" + value_ + ")"),
          attribute(std::move(attribute_)),
          value(std::move(value_)) {}
    std::string attribute;
    std::string value;
};

// text converted by convert (one of RealTimeUtil's, which throw std::invalid_argument for a text
// they do not know); such a text is refused as ParameterValueError with what is allowed, the
// text cut as every echo of the parameter in a status is.
template <class Convert>
auto choose(const std::string& attribute, std::string text, Convert convert, const char* allowed) {
    try {
        return convert(text);
    } catch (const std::invalid_argument&) {
        throw ParameterValueError(attribute, quorcomp::params::cut_for_status(text), allowed);
    }
}

class RealTimeWindowManager;

// One engine window. Its address is the window's callback context, so it lives in a node of
// the manager's map and never moves; it is never replaced while its window may be set.
//
// Who touches what:
//   - the set-up (instance thread) fills every field before the window is set, and changes
//     columns and extra_text only while no window of this name is set;
//   - in_use changes under the manager's mutex;
//   - counters belong to the callbacks (one window calls back on one thread at a time);
//   - retired and callbacks_running are the hand-over at the end: see CallbackScope.
struct RealTimeWindowState {
    int setting_index = 0;
    RealTimeWindowManager* manager = nullptr;
    IRealTimeWindowParameter* parameter = nullptr;  // owned by the manager's settings
    std::string window_name;
    std::unordered_map<std::string, ColumnHolder> columns;  // result name -> out-column
    // The out-columns of columns again by a component's own result number, for callbacks that
    // insert a dozen results at every sample and would otherwise hash each name; null where none
    // was made. Written with columns, while no window is set.
    QUOR_OUTCOLUMN result_columns[12] = {};
    bool in_use = true;
    int32_t counters[4] = {0, 0, 0, 0};
    std::string extra_text;

    // The in-column the window was set on, its texts cleared: the framework's references to the
    // in-port (which lives as long as the instance) and to the source column (as long as the
    // database) stay valid after the column has left the list, so the window can be tested and
    // removed through it at the end of the run. Its column reference also tells columns apart.
    QUOR_INCOLUMN incolumn{};
    // Set once the manager is gone while the window might still be set: a callback that sees it
    // returns at once, touching nothing but these two fields.
    std::atomic<bool> retired{false};
    std::atomic<int> callbacks_running{0};
};

// Held by a result callback for its whole run, before it reads anything of the state:
//
//   callback: callbacks_running += 1, then reads retired      (both sequentially consistent)
//   retire:   retired := true, then waits for callbacks_running == 0
//
// so after retire returns, every callback either has left or sees retired and leaves.
class CallbackScope {
public:
    explicit CallbackScope(RealTimeWindowState& state) : state_(state) {
        state_.callbacks_running.fetch_add(1);
        live_ = !state_.retired.load();
    }
    ~CallbackScope() { state_.callbacks_running.fetch_sub(1); }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
    bool live() const { return live_; }

private:
    RealTimeWindowState& state_;
    bool live_ = false;
};

}  // namespace corvantaquor::component::standard::realtime
