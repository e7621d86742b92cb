// The Event Trigger component's context and the functions its sources share.
//
// Threads and locks. The instance thread runs premain, mainloop with its proc ticks and
// postmain; the engine calls trigger_callback on every thread that inserts into a watched
// source column, while it holds that column's window-set mutex. The framework takes the same
// mutex, after the in-port's lock, to set, test or remove a window and to drop the windows of a
// column that left the in-port's column list (inside quor_inport_get_column_list). Hence:
//
//     (in-port lock ->) source column's window-set mutex -> CONTEXT::lock
//         -> (inserts into the out-columns: their own window-set mutexes, downstream)
//
// so, while CONTEXT::lock is held, no framework window call (quor_incolumn_set_dbwindow,
// _has_dbwindow, _unset_dbwindow) and no quor_inport_get_column_list is made: proc reads the
// column list before it takes the lock, and the set-up passes let it go around each window call.
// Every delivery waits for the lock inside its source's insert, so proc writes the status
// (quor_component_register_status, inserts into the status columns) with the lock let go.
// The window table is changed only on the instance thread, always under the lock; its entries
// keep their address (a node-based map) because the engine holds them as callback contexts.
#pragma once


#include <atomic>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "condition_params.h"
#include "context_lock.h"
#include "event_status.h"
#include "event_trigger.h"
#include "quorcomp_column_setup.h"
#include "quorcomp_mismatch.h"
#include "quorcomp_start_list.h"
#include "quorframework.h"
#include "refused_inserts.h"
#include "trigger_condition.h"

namespace corvantaquor::component::standard::event {

// Rows of ERROR_TYPES, by index.
enum EtError : int {
    ET_NO_MEMORY = 0,
    ET_PARAMETER_PARSE_ERROR = 1,
    ET_PARAMETER_FORMAT_ERROR = 2,
    ET_INVALID_REGEX = 3,
    ET_COMPONENT_DATA_MISMATCH = 4,
    ET_FRAMEWORK_ERROR = 5,
    ET_UNAVAILABLE_DATA_TYPE = 6,
    ET_NOT_WRITTEN = 7,
};

struct CONTEXT;
struct TRIGGER_STATE;

// Firings waiting for their time to pass the clock less the in-port's delay (et_rows.cpp), at
// 32 bytes each: 8 MiB. Past it the furthest ahead wait no longer: not written, counted.
inline constexpr std::size_t MAX_HELD_FIRINGS = std::size_t{1} << 18;
// Until the first tick has asked the in-port.
inline constexpr quor_time_t DEFAULT_INPORT_DELAY_NS = 3'000'000'000ULL;

// A firing waiting to be judged and written (et_rows.cpp).
struct HELD_DETECTION {
    quor_time_t time;
    int order;              // the window's: one value's start rows before its end rows
    uint64_t arrival;       // keeps one window's firings of one time in their order
    TRIGGER_STATE* window;  // a table entry, or one retired while firings of it wait
};

// One engine window: the callback context the engine is given.
struct TRIGGER_STATE {
    CONTEXT* context = nullptr;
    TriggerCondition* condition = nullptr;  // inside the event state's condition lists
    std::string window_name;
    std::string source_component;            // of the in-column the window is set on
    std::string data_name;
    bool alive = false;                      // confirmed or set by the running set-up pass
    int32_t previous_value = 0;              // the engine's result for the previous value
    bool start = false;                      // start condition: "$event_detect" gets true
    int order = 0;                           // k - 1 of the window name: start conditions first
    std::size_t held = 0;                    // its firings waiting: a removed entry is retired till 0
    // The in-column the window was set on, its texts cleared: the framework's window calls read
    // only its port and column, which outlive the in-port's column list, so the window can be
    // tested and removed after the list was rebuilt (also by another thread of the core).
    QUOR_INCOLUMN incolumn{};
};

struct CONTEXT {
    CONTEXT(QUOR_COMPONENT component, QUOR_STATUS status) : component(component), status(status) {}

    QUOR_COMPONENT component;
    QUOR_STATUS status;                      // the instance's own record; instance thread only
    QUOR_OUTCOLUMN detect_column = nullptr;  // "$event_detect"
    QUOR_OUTCOLUMN source_column = nullptr;  // "$event_source_component"
    QUOR_OUTCOLUMN data_name_column = nullptr;  // "$event_data_name"
    quor_time_t columns_time = 0;            // updated_at of the list the windows were set for
    double outcolumn_rate = 0;               // instance thread only: the rate the out-columns declare
    std::unordered_map<std::string, TRIGGER_STATE> window_table;  // guarded by lock
    // The lines a set-up pass writes for its conditions and matching columns (a column a condition
    // cannot use, a window name taken, a condition without a column), bounded as any list a start
    // logs; anew at each pass. Guarded by lock.
    quorcomp::StartList column_lines{"lines on conditions and their columns"};
    EventTrigger event;                      // guarded by lock
    // The conditions without a column, named in status while that holds. Guarded by lock.
    quorcomp::MismatchList mismatches{ET_COMPONENT_DATA_MISMATCH, ET_UNAVAILABLE_DATA_TYPE};
    bool timeout_insert_failing = false;     // guarded by lock: a time-out insert failed last tick
    // Failed detection inserts of the callbacks, added to status by the next proc tick: the
    // framework reads and writes the status record on the instance thread (before main, after
    // main) without any lock of ours, so only that thread touches it.
    RefusedInserts refused_inserts;  // guarded by lock
    // The order of the rows (et_rows.cpp). Guarded by lock.
    int holding = 0;                              // DetectionHolds open: nothing is written
    std::vector<HELD_DETECTION> held_detections;  // waiting firings, a heap, earliest on top
    uint64_t arrivals = 0;                        // firings handed to the wait so far
    quor_time_t delay = DEFAULT_INPORT_DELAY_NS;  // the in-port's, as the last tick found it
    quor_time_t released_through = 0;             // every firing up to it judged (never less)
    quor_time_t newest_row = 0;                   // the latest time a row was written at
    uint64_t rows_late = 0;                       // the run's rows not written: later than the delay
    uint64_t rows_over_bound = 0;                 // and dropped past MAX_HELD_FIRINGS
    // Entries of windows removed while firings of theirs wait (the windows of a run that arrived
    // and left between two looks, of columns gone from the list): kept, at their address, until
    // those are written. Guarded by lock.
    std::vector<std::unordered_map<std::string, TRIGGER_STATE>::node_type> retired_windows;
    std::atomic<bool> callback_failure_logged{false};  // a callback failure was logged
    // Instance thread only: the set-up pass of the running look or run's end, begun before the
    // first out-column it makes (null in premain, whose transaction holds every column); and
    // whether that look answers a stop between two columns (a look in proc; never the run's end).
    quorcomp::ColumnSetupPass* setup_pass = nullptr;
    bool look_stoppable = false;
    ContextMutex lock;                       // knows its holder (context_lock.h)
};

// Holds the firings of every window for a set-up pass: none is written while it is open, even
// one the clock less the in-port's delay has passed. A window set on a column first computes the
// values the column stored before (quor_incolumn_set_dbwindow runs them before it returns), and
// the conditions of one column get one window each, set one after the other: the start window
// would judge a run's whole head (older than the delay, say) and write its rows before the end
// window judged any, and the end rows, earlier than the newest start row, could not be written.
// Firings are held from the first window set to the end of the pass (deliveries of other threads
// too) and then judged and written in the order of their values' times, as far as the clock
// less the delay has come. Made and ended with context->lock held, on the instance thread; holds
// may nest.
class DetectionHold {
public:
    explicit DetectionHold(CONTEXT* context);
    ~DetectionHold();
    DetectionHold(const DetectionHold&) = delete;
    DetectionHold& operator=(const DetectionHold&) = delete;

private:
    CONTEXT* context_;
};

// The order of the rows (et_rows.cpp). A firing waits until the core's clock less the in-port's
// delay has passed its time, so that the firings of every watched column come in by then, and
// is then judged against the event state and written in the order of the times: a column later
// than the others by less than the delay has its rows written among theirs, and one ahead of the
// clock has its rows written as the clock comes to them, taking no place from the others. A
// firing that still comes behind a row written already is counted (NOT_WRITTEN), not written.
// All lock held.
//
// Hands a firing to the wait, then writes what the clock less the delay has passed.
void hold_firing(CONTEXT* context, TRIGGER_STATE& window, quor_time_t t);
// Judges and writes, in time order, every waiting firing up to through (or to the furthest
// released before); nothing while a DetectionHold is open or an out-column is missing.
void release_firings(CONTEXT* context, quor_time_t through);
// The clock less the in-port's delay.
quor_time_t due_time(const CONTEXT* context);
// The run's NOT_WRITTEN counts into the status, in place of those put before. Instance thread.
void put_row_counts(CONTEXT* context);
// At the run's end, with no window left: every firing still waiting written, in time order (a
// column ahead of the clock to its last, as a reader reads it at a stop), the counts put and the
// repeated lines closed.
void write_rows_at_end(CONTEXT* context);

// The rows come at most once per value of each watched column and condition: the out-columns
// declare the sum of the rates of the columns the windows are set on, which sizes their memory
// rings, and are made again when a set-up pass brings that sum above what they declare (made for
// no rate, a ring holds 10 values a second of the memory keep time, and a condition true for
// every value of a 1 kHz column had most of its rows refused). Null columns are made whatever
// the rate. Lock held, let go around the making; false after reporting a column not made.
bool follow_window_rates(CONTEXT* context, HeldLock& held);
// The same, counting only the windows on the in-columns of counted: the columns the in-port lists
// at a look and one that arrived and left since, whose rows are written before the look's pass
// (the runs that left are over: their rates are not added up).
bool follow_window_rates(CONTEXT* context, HeldLock& held, const std::unordered_set<const void*>& counted);

// Sets or confirms the windows of every condition on every in-column of list and records the
// list's updated_at. held must hold context->lock; it is let go around each framework window call
// and held again on return. Throws std::regex_error (already reported) when a pattern does not
// compile.
// False when a stop cut the pass (look_stoppable): the list is then left to the run's end, its
// updated_at not recorded.
bool setup_db_window(CONTEXT* context, const QUOR_INCOLUMN_LIST* list, HeldLock& held);

// One condition on one in-column; true when the in-column carries the condition's window
// afterwards. Locking as setup_db_window.
bool setup_db_window_one(CONTEXT* context, const QUOR_INCOLUMN* column, TriggerCondition& condition, int index,
                         bool start, const QUOR_INCOLUMN_LIST* list, HeldLock& held);

// The windows of every condition on one in-column, start conditions first (a column that arrived
// and left between two looks, compute_departed of window_table.h). Locking as setup_db_window.
void setup_db_window_column(CONTEXT* context, const QUOR_INCOLUMN* column, const QUOR_INCOLUMN_LIST* list,
                            HeldLock& held);

// Drops the table entries the last set-up pass did not confirm. A window such an entry may still
// have (set again on a column that left the list while the pass ran) is removed first, with the
// lock let go; the engine's removal waits for a callback running on it.
void forget_dead_windows(CONTEXT* context, HeldLock& held);

// Removes every window of the table. On return no callback runs on the context any more. Called
// without the lock, on the instance thread.
void unset_all_db_windows(CONTEXT* context);

// The engine's window callback (quor_dbwindow_callback_t); ctx is a TRIGGER_STATE. Always 1.
int trigger_callback(int kind, const uint64_t* ts, int32_t nts, const void* vals, int32_t n, const struct sdstat* stat,
                     int32_t result, void* ctx, int32_t ncols, const void* cols);

// The interval procedure: follows column list changes, ends events by time-out, keeps the status.
bool proc(QUOR_COMPONENT component, void* arg, quor_time_t scheduled, int skipped, QUOR_STATUS status);


// Reads the parameter into the event state, logging the configuration; failures leave by the
// exceptions premain reports (nlohmann::json errors, std::invalid_argument, std::range_error,
// ExpressionQuoteError, ParameterArrayError). attribute names what was being read.
void read_parameter(const char* text, EventTrigger& event, std::string& attribute);

}  // namespace corvantaquor::component::standard::event
