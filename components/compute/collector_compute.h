// The compute collector ("compute collector", plug-in compute-collector-component): expressions
// of the engine's expression language over variables fed by the in-port's columns, each result
// inserted into the expression's out-column at the time stamp of the value that triggered it.
//
//   premain   read the JSON parameter (variables, expressions), create the out-columns,
//             compile and validate every expression            collector_compute_config.cpp
//   mainloop  read in-port 1 from the start of main on; per value of a variable store it in
//             the variable's 8-byte slot and run the expressions it triggers
//                                                              collector_compute_eval.cpp
//   postmain  destroy the compiled expressions, free the context
//
// Everything runs on the instance thread: no lock is taken, no thread is started. Log lines go
// through quor_log, which tags them with that thread's instance. The per-value trace lines
// (about a hundred per record) cost nothing while the log drops them: the level is tested once
// per entry, and the evaluation runs in an instance without trace lines (TRACE_LINE).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <functional>
#include <iterator>
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eci_exp.h"
#include "quorframework.h"


namespace corvantaquor::component::standard::compute {

// Rows of ERROR_TYPES, by index.
enum CcError : int {
    CC_NO_MEMORY = 0,
    CC_PARAMETER_PARSE_ERROR = 1,
    CC_PARAMETER_FORMAT_ERROR = 2,
    CC_EXPRESSION_FORMAT_ERROR = 3,
    CC_SOME_VARIABLE_NOT_SPECIFIED = 4,
    CC_NO_TRIGGER_SPECIFIED = 5,
    CC_ERROR_EVALUATION_ERROR = 6,
    CC_NO_VARIABLE_SPECIFIED = 7,
    CC_COMPUTE_ERROR = 8,
    CC_OUTCOLUMN_CREATE_ERROR = 9,
    CC_OUTCOLUMN_INSERT_ERROR = 10,
    CC_VARIABLE_NOT_UNIQUE_ERROR = 11,
    CC_RESULT_OUT_OF_RANGE = 12,
    CC_VALUES_NOT_READ = 13,
};

extern const QUOR_ERROR_TYPE ERROR_TYPES[];

inline constexpr int EXPRESSION_COUNT_MAX = 999;
extern const char* const STAT_TYPE_NONE_MARK;  // "NONE"
extern const char* const GV_REGEX;             // "(GVAR|PVAR)\d*", matched in full

// The engine's short name of a statistic number ("rng" for 9); "" for numbers without one.
// Read for every entry of a block, so inline.
inline constexpr const char* STAT_NAMES[] = {"NONE", "older", "newer", "count", "sum",    "sumsq",
                                             "sumsqd", "min", "max",  "rng",   "mean",   "var",
                                             "stdev",  "uvar", "ustdev", "stder", "cv"};
inline const char* stat_type_list(int number) {
    return number >= 0 && number < static_cast<int>(std::size(STAT_NAMES)) ? STAT_NAMES[number] : "";
}
// An output data type name ("int32") to its code; 0 for names not offered.
uint8_t quor_data_type_list(const std::string& name);

// Value slots by data type code.
//
//   code  type     slot bytes  engine code  result stored
//   2     int8     1           1            -128 .. 127
//   3     int16    2           2            -32768 .. 32767
//   4     int32    4           3            -2^31 .. 2^31 - 1
//   5     int64    8           16           -2^63 .. 2^63 - 1
//   6     uint8    1           4            0 .. 255
//   7     uint16   2           5            0 .. 65535
//   8     uint32   4           6            0 .. 2^32 - 1
//   9     uint64   8           17           0 .. 2^64 - 1
//   10    float    4           7            the result rounded to float
//   11    double   8           8            the result
//
// An integer output takes a fractional result cut toward zero; a result outside its range (or
// no number) is refused, never wrapped into the type.
// Other codes (0, 1 bool, 12 and above) are not supported: slot size 0, evaluation type 0.
// Read several times per value, so the look-ups are inline.
namespace slot_table {
struct Slot {
    const char* name;
    uint32_t bytes;
    int engine_code;
    int evaluation;  // the engine's type of the result: 16 int64, 17 uint64, 8 double
};
// Indexed by data type code - 2 (int8 .. double).
inline constexpr Slot SLOTS[] = {
    {"int8", 1, 1, 16},  {"int16", 2, 2, 16},  {"int32", 4, 3, 16},  {"int64", 8, 16, 16}, {"uint8", 1, 4, 17},
    {"uint16", 2, 5, 17}, {"uint32", 4, 6, 17}, {"uint64", 8, 17, 17}, {"float", 4, 7, 8},   {"double", 8, 8, 8},
};
inline const Slot* slotOf(uint8_t code) { return code >= 2 && code <= 11 ? &SLOTS[code - 2] : nullptr; }
}  // namespace slot_table

inline uint32_t slot_size(uint8_t code) {
    const slot_table::Slot* slot = slot_table::slotOf(code);
    return slot != nullptr ? slot->bytes : 0;
}
inline int evaluation_type(uint8_t output_code) {
    const slot_table::Slot* slot = slot_table::slotOf(output_code);
    return slot != nullptr ? slot->evaluation : 0;
}
// A data type code 2..11 to the engine's code for eci_exp_dset_var; 0 for other codes.
inline int eci_data_type_list(uint8_t code) {
    const slot_table::Slot* slot = slot_table::slotOf(code);
    return slot != nullptr ? slot->engine_code : 0;
}

enum class Narrowed { stored, out_of_range, unsupported };

// The engine's 8 bytes of a result read as each kind it may be.
struct ResultBytes {
    int64_t i;
    uint64_t u;
    double d;
    explicit ResultBytes(const unsigned char result[8]) {
        std::memcpy(&i, result, 8);
        std::memcpy(&u, result, 8);
        std::memcpy(&d, result, 8);
    }
};

// The result (kind 16 int64, 17 uint64 or 8 double) as a value of the integer type T, written
// into out; false, with nothing written, when T cannot hold it. A double's fraction is cut toward
// zero; its bounds are exact doubles (lowest() is 0 or -2^digits, and the first value past max()
// is 2^digits), and NaN fails both tests.
template <class T>
inline bool fits(int kind, const ResultBytes& result, unsigned char out[8]) {
    T value;
    if (kind == 16) {
        if (!std::in_range<T>(result.i)) return false;
        value = static_cast<T>(result.i);
    } else if (kind == 17) {
        if (!std::in_range<T>(result.u)) return false;
        value = static_cast<T>(result.u);
    } else {
        const double whole = std::trunc(result.d);
        if (!(whole >= static_cast<double>(std::numeric_limits<T>::lowest()) &&
              whole < std::ldexp(1.0, std::numeric_limits<T>::digits)))
            return false;
        value = static_cast<T>(whole);
    }
    std::memcpy(out, &value, sizeof value);
    return true;
}

// The result as the engine gave it (kind 16 int64, 17 uint64 or 8 double, eci_exp_run_number)
// written as a value of the output type into out (8 bytes): stored; out_of_range when the type
// cannot hold it (nothing written: converting it would wrap, or be undefined for a double);
// unsupported for an output code outside 2..11. Run for every result, so inline.
inline Narrowed narrow_result(uint8_t code, int kind, const unsigned char result[8], unsigned char out[8]) {
    const ResultBytes bytes(result);
    std::memset(out, 0, 8);
    if (slot_table::slotOf(code) == nullptr) return Narrowed::unsupported;
    if (kind != 16 && kind != 17 && kind != 8) return Narrowed::out_of_range;
    const double real = kind == 16 ? static_cast<double>(bytes.i) : kind == 17 ? static_cast<double>(bytes.u) : bytes.d;
    bool held = true;
    switch (code) {
    case QUOR_TYPE_INT8: held = fits<int8_t>(kind, bytes, out); break;
    case QUOR_TYPE_INT16: held = fits<int16_t>(kind, bytes, out); break;
    case QUOR_TYPE_INT32: held = fits<int32_t>(kind, bytes, out); break;
    case QUOR_TYPE_INT64: held = fits<int64_t>(kind, bytes, out); break;
    case QUOR_TYPE_UINT8: held = fits<uint8_t>(kind, bytes, out); break;
    case QUOR_TYPE_UINT16: held = fits<uint16_t>(kind, bytes, out); break;
    case QUOR_TYPE_UINT32: held = fits<uint32_t>(kind, bytes, out); break;
    case QUOR_TYPE_UINT64: held = fits<uint64_t>(kind, bytes, out); break;
    case QUOR_TYPE_FLOAT: {
        // Beyond the float range the conversion is undefined: such results become infinite, as
        // a float's own arithmetic would make them.
        constexpr float infinite = std::numeric_limits<float>::infinity();
        float value;
        if (std::isfinite(real) && std::fabs(real) > std::numeric_limits<float>::max())
            value = real > 0 ? infinite : -infinite;
        else
            value = static_cast<float>(real);
        std::memcpy(out, &value, sizeof value);
        break;
    }
    default: std::memcpy(out, &real, sizeof real); break;  // double
    }
    return held ? Narrowed::stored : Narrowed::out_of_range;
}

// A result as the messages show it: "-69995", "18446744073709551615", "1e+300".
struct ResultText {
    char text[32];
};
inline ResultText result_text(int kind, const unsigned char result[8]) {
    const auto [i, u, d] = ResultBytes(result);
    ResultText out;
    if (kind == 16)
        std::snprintf(out.text, sizeof out.text, "%lld", static_cast<long long>(i));
    else if (kind == 17)
        std::snprintf(out.text, sizeof out.text, "%llu", static_cast<unsigned long long>(u));
    else
        std::snprintf(out.text, sizeof out.text, "%.17g", d);
    return out;
}

struct _Variable {
    std::string name;
    std::string source_name;
    std::string data_name;
    std::string stat_type;      // a stat_type_list name; "NONE" for plain values
    QUOR_DATA_TYPE data_type{};  // of the last value; code 0 until one arrived
    int engine_code = 0;         // eci_data_type_list(data_type.type), kept with it
    // Positions of the expressions with a trigger naming this variable (prepare_evaluation).
    std::vector<size_t> listed_in;
    uint32_t last_data_size = 0;
    unsigned char last_data[8] = {};
};

// What a value of one variable does in one expression's trigger check, worked out once after
// compiling: the walk over the triggers stops at the first one naming the variable.
struct _TriggerPlan {
    bool listed = false;  // some trigger names the variable
    int scanned = 0;      // triggers walked: up to and including that one, else all
    uint32_t self = 0;    // executed-set id of output_name + the variable's name (when listed)
    // The walked triggers, sorted by name without repeats: trigger index and executed-set id.
    std::vector<std::pair<int, uint32_t>> marks;
};

// Copies share the compiled expression; only the context destroys it.
struct _Expression {
    std::string output_name;
    std::string expression;
    QUOR_DATA_TYPE data_type{};
    std::vector<std::string> triggers;
    eci_exp_t* eciexp = nullptr;
    // Looked up once after compiling (prepare_evaluation), so that a value costs no search by name:
    QUOR_OUTCOLUMN outcolumn = nullptr;      // outcolumns[output_name]
    quor_time_t* outcolumn_newest = nullptr;  // outcolumn_newest[output_name]
    std::vector<eci_exp_var_t*> handles;      // by variable position: eci_exp_search_var, or null
    std::vector<_TriggerPlan> plans;          // by variable position
    // Results refused because the output type cannot hold them, since premain: their number and
    // the last one as the engine gave it (its kind and bytes), written out once per block for
    // the status.
    uint64_t refused_count = 0;
    int refused_kind = 0;
    unsigned char refused_result[8] = {};
    quor_time_t behind_last = 0;  // the last result not stored for lying behind its out-column's newest
    // Results the database refused to store (its out-column's ring or held inserts full), since
    // premain: dropped and counted, the run goes on; the last refusal's error numbers.
    uint64_t insert_refused = 0;
    QUOR_API_ERROR insert_refusal{};
    std::string shown_expression;  // the expression cut for log lines (prepare_evaluation)
};

// The executed set of one record: which texts "output name + trigger name" are marked. Every
// text the configuration can form has an id given once (prepare_evaluation); an id is marked
// while its stamp equals the record's, so neither marking nor clearing allocates.
class ExecutedTriggerSet {
public:
    void resize(size_t ids) { stamps_.assign(ids, 0); }
    void clear() {
        count_ = 0;
        if (++record_ == 0) {  // the stamps wrapped: forget them all
            std::fill(stamps_.begin(), stamps_.end(), 0);
            record_ = 1;
        }
    }
    bool contains(uint32_t id) const { return stamps_[id] == record_; }
    void insert(uint32_t id) {
        if (stamps_[id] == record_) return;
        stamps_[id] = record_;
        ++count_;
    }
    size_t size() const { return count_; }

private:
    std::vector<uint32_t> stamps_;
    uint32_t record_ = 1;
    size_t count_ = 0;
};

struct _Context {
    _Context() = default;
    _Context(const _Context&) = delete;
    _Context& operator=(const _Context&) = delete;
    ~_Context();

    std::vector<_Variable> variables;
    std::vector<_Expression> expressions;
    int32_t expression_count = 0;
    std::map<std::string, QUOR_OUTCOLUMN> outcolumns;
    // The type each output name was first requested with: one column cannot hold two.
    std::map<std::string, QUOR_DATA_TYPE> outcolumn_types;
    // The rate the out-columns were made with, and the in-column list (its update time) it
    // was last compared with: a list with a faster column makes them again (collector_compute.cpp).
    double outcolumn_rate = 0;
    quor_time_t rate_list_at = 0;
    // The records read since the start of the measuring window (the time stamp of its first
    // record): the rate the values come at, for sources that declare none or too low a one,
    // measured until the run's first result is stored (collector_compute.cpp).
    quor_time_t rate_window_start = 0;
    uint64_t rate_window_records = 0;
    bool results_inserted = false;
    // Values its sources stored behind the reader's position (later than the in-port's delay)
    // that no result was computed of, as the reader last told.
    uint64_t values_passed = 0;
    // Per output name, the time of the newest result stored into its out-column (0 after it was
    // made): a column stores in time order. Results of values read apart (stored late, behind
    // the reader) stamped before it cannot be stored; their number, since premain.
    std::map<std::string, quor_time_t> outcolumn_newest;
    uint64_t results_behind = 0;
    ExecutedTriggerSet executed_trigger_set;  // output name + trigger name, per record
    // The variable each in-column position of the current block feeds (-1: none), matched once
    // per block by begin_block instead of three name comparisons per variable and value.
    const QUOR_INCOLUMN* fed_columns = nullptr;
    std::vector<int> fed_by;
};

// A failure of premain: the error row and its parameters (texts, then one optional integer).
struct ConfigFailure {
    int index = -1;
    std::vector<std::string> texts;
    bool has_number = false;
    int64_t number = 0;
};

// Creates (or finds) the out-column of an output name; null when the framework refuses it.
using ColumnCreator = std::function<QUOR_OUTCOLUMN(const std::string& name, QUOR_DATA_TYPE type)>;

// Reads the parameter text into context (variables, expressions, out-columns through create,
// compiled expressions). False with failure filled at the first failure; the caller adds it to
// the status and frees the context, which destroys what was compiled so far.
bool read_configuration(const char* text, _Context& context, const ColumnCreator& create, ConfigFailure& failure);

// A variable of a statistic ("mean") is fed only by an in-port that carries statistics: false
// (failure filled) when the in-port has columns and not one statistic among them.
bool check_statistics_carried(const _Context& context, const QUOR_INCOLUMN_LIST* list, ConfigFailure& failure);

// Gives each expression its out-column, its variable handles and its trigger plans, and sizes
// the executed set (read_configuration calls it after compiling).
void prepare_evaluation(_Context& context);

// One usable entry of a read block, as the evaluation sees it.
struct EntryView {
    int position;                // in the block's in-column list
    const QUOR_INCOLUMN* column;
    const char* stat_name;       // stat_type_list of the column's statistic number
    const char* data;            // the value bytes
    uint32_t size;               // bytes of the value inside the record
    quor_time_t timestamp;       // of the data record, or of the statistics record
};

// The expressions one value of a variable triggers, run and inserted; false after adding the
// error to status and registering it.
bool execute_target_data_process(_Context* context, QUOR_COMPONENT component, QUOR_STATUS status,
                                 const EntryView& entry, std::string_view variable_name,
                                 const QUOR_DATA_TYPE& type, quor_time_t timestamp);

// The name of the variable fed by these three names; "" when none is.
const std::string& get_variable_name(const _Context* context, std::string_view source, std::string_view data,
                                     std::string_view stat);

// The results refused so far, one RESULT_OUT_OF_RANGE per expression that had any: its output
// name, the last refused result and their number since premain; OUTCOLUMN_INSERT_ERROR with
// the output name and the number of results the database refused (after it, as a repeated
// error's count); then VALUES_NOT_READ with the count of values passed over, once there is one.
void add_refused_results(const _Context* context, QUOR_STATUS status);
// The closing line of each output's refused results and refused inserts, with the count:
// the count since the last line, "until the run ended".
void end_refused_results(const _Context* context);

// Before the walk over a block: matches the block's in-columns with the variables once.
void begin_block(_Context* context, const QUOR_COLUMN_READ_RESULT& block);

// One entry of a block as main handles it: a target when a variable is fed by its column, whose
// value is then stored and evaluated. False (after the ERROR line) when that failed.
bool process_entry(_Context* context, QUOR_COMPONENT component, QUOR_STATUS status, const EntryView& entry);

}  // namespace corvantaquor::component::standard::compute
