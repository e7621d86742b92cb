// The part of an analysis component that is the same in all of them: reading the common
// parameters, matching in-port columns against the pattern settings, keeping one state per
// engine window, watching the in-port's column list once a second and turning failures into
// status errors.
//
// Lock order (mutex is the manager's):
//
//   in-port lock -> column's window-set mutex -> refusals_mutex_ (a leaf)
//   mutex -> refusals_mutex_
//
// The engine runs a window's callback while it holds the column's window-set mutex, inside the
// upstream instance's insert; the callbacks never take mutex. A callback whose result the
// database refuses logs it through the repeated-line counter and hands it over under
// refusals_mutex_, held only to add it; the once-a-second check takes the refusals over and
// records them in the status. So a callback waits on nothing the instance thread holds while it
// works: a consumer that falls behind (its out-columns refusing results) costs its own results
// and never stalls its source's insert. Out-column and status inserts run with neither lock
// held. The framework takes the in-port lock and then that window-set mutex whenever it sets,
// tests or removes a window, also while it rebuilds a changed column list. So mutex is never
// held around quor_incolumn_set_dbwindow, quor_incolumn_unset_dbwindow,
// quor_incolumn_has_dbwindow or quor_inport_get_column_list; nor around
// quor_outport_create_column, which takes the database's maintenance lock that an upstream
// instance holds through its premain, inserts included. A set-up pass records its state under
// mutex and lets it go around each of these calls.
//
// Lifecycle of the windows of one run:
//
//   premain   prepare_window_settings: parameters read, first set-up; on failure the manager
//             is destroyed at once (its destructor removes what the set-up set)
//   main      monitor_columns_change every second: set-up again when the list changed; the
//             states of columns that left the list go first (release_departed), so that a
//             column made anew under the same names takes up their window names at once. A
//             column that cannot take up the window its predecessor had ends main with that
//             reason as the instance's error (Error, not Running without results). A column
//             that arrived and left between two looks gets its windows then, which compute
//             what it stored and go at once (compute_departed)
//             The set-up of a look asks between two columns whether a stop came and ends
//             at once; what it left is set up at the run's end
//   postmain  compute_at_end (the columns listed since the last whole look set up, whose
//             windows compute what they stored in this run; those that arrived and left
//             computed), then
//             ~RealTimeWindowManager -> release_windows: every window the run set is removed
//             (the engine's removal waits for a running callback); a state whose window could
//             not be shown removed is retired and kept for the life of the process
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorcomp_column_setup.h"
#include "quorcomp_params.h"
#include "quorcomp_mismatch.h"
#include "quorcomp_start_list.h"
#include "realtimes_common.h"

namespace corvantaquor::component::standard::realtime {

class RealTimeWindowManager;

class IRealTimeWindowComponent {
public:
    virtual ~IRealTimeWindowComponent() = default;
    // Reads the whole parameter object; keeps attribute naming the item being read. Throws on
    // bad input (JSON errors, std::invalid_argument, RealTimeWindowException).
    virtual RealTimeWindowSettings* make_window_settings(const nlohmann::json& parameter, std::string& attribute) {
        (void)parameter;
        (void)attribute;
        return nullptr;
    }
    virtual QUOR_ERROR_INFO make_error_info(int index, const char* text) {
        QUOR_ERROR_INFO info{};
        info._error_type_index = index;
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[0].str = text;
        return info;
    }
    virtual QUOR_ERROR_INFO make_error_info(int index, const char* text1, const char* text2) {
        QUOR_ERROR_INFO info = make_error_info(index, text1);
        info._error_parameter[1].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[1].str = text2;
        return info;
    }
    // Sets up (or finds set) the window of one matching in-column with its out-columns and its
    // state; true when the window is in place. Called without the manager's mutex.
    virtual bool setup_realtime_window(RealTimeWindowManager* manager, IRealTimeWindowParameter* parameter,
                                       const QUOR_INCOLUMN* incolumn, int setting_index) {
        (void)manager;
        (void)parameter;
        (void)incolumn;
        (void)setting_index;
        return false;
    }
    // Every key the component documents, with its type and range: checked before
    // make_window_settings reads anything.
    virtual quorcomp::params::Table parameter_table() { return {}; }
};

class QUOR_REALTIME_API RealTimeWindowManager {
public:
    RealTimeWindowManager(QUOR_COMPONENT comp_, QUOR_STATUS status_) : comp(comp_), status(status_) {}
    ~RealTimeWindowManager() { release_windows(); }
    RealTimeWindowManager(const RealTimeWindowManager&) = delete;
    RealTimeWindowManager& operator=(const RealTimeWindowManager&) = delete;

    // Once, from premain: takes the component, reads the parameter text, runs the first set-up
    // and writes the status. False when the parameters cannot be used.
    bool prepare_window_settings(std::unique_ptr<IRealTimeWindowComponent>& component_, const char* parameter);
    // Instance thread, mutex not held: matches the list against every pattern setting. A
    // stoppable pass (a look in main) asks between two columns whether the instance may run on
    // and ends at a stop, false, leaving the list to the run's end (compute_at_end); true when
    // every column was taken.
    bool setup_realtime_windows(const QUOR_INCOLUMN_LIST* list, bool stoppable = false);
    // Instance thread, once a second: set-up when the list changed, the columns that arrived and
    // left since the last look computed (compute_departed), status check and write; the columns
    // are made in one set-up pass of the framework.
    void monitor_columns_change();
    // Instance thread, from postmain before the manager goes, in one set-up pass that no stop
    // cuts: the columns listed since the last whole look set up (their windows compute what they
    // stored in this run as they are set), and those that arrived and left since computed.
    void compute_at_end();
    // mutex held: logs and records one error, counts it.
    void add_common_error(const RealTimeWindowException& e, const std::string& text);
    // Callbacks, mutex not held: the database refused a result of the window. Logged at once the
    // first time for each window's result, then counted; handed over to the next status check,
    // which records it as STATISTICS_INSERT_ERROR naming the result, once per refusal.
    void add_insert_error(const std::string& window_name, const std::string& result);

    // For the components' setup_realtime_window, each called without mutex (they take it).
    //
    // The state of window_name for this in-column, to be filled and then given to the engine:
    // a new entry, or the entry of an earlier window of the same column that is no longer set.
    // A window name or one of outcolumn_names that another in-column uses already is refused
    // with RealTimeWindowException 5 before anything is made.
    RealTimeWindowState& claim_state(const std::string& window_name, int setting_index,
                                     IRealTimeWindowParameter* parameter, const QUOR_INCOLUMN* incolumn,
                                     const std::vector<std::string>& outcolumn_names);
    // Records the out-columns made for a claimed state, before its window is set.
    void set_state_columns(RealTimeWindowState& state, std::unordered_map<std::string, ColumnHolder> columns);
    // Marks the state of a window found set; false when this run holds no state of that name.
    bool mark_in_use(const std::string& window_name);
    // Removes every window of this run's states (see the lifecycle above); the destructor's
    // first step. Instance thread, mutex not held.
    void release_windows();
    // Lets go the windows and states of the columns that are no longer in list, and the
    // out-column names they held. Instance thread, mutex not held.
    void release_departed(const QUOR_INCOLUMN_LIST* list);

    QUOR_COMPONENT comp = nullptr;
    QUOR_STATUS status = nullptr;                    // guarded by mutex; written by the instance thread alone
    quor_time_t last_updated_at = 0;                 // instance thread
    int error_count = 0;                             // guarded by mutex
    bool windows_ready = false;                      // guarded by mutex
    // The settings without a column, named in status while that holds. Guarded by mutex.
    quorcomp::MismatchList mismatches{COMPONENT_DATA_MISMATCH, UNAVAILABLE_DATA_TYPE};
    // Set by callbacks at every result insert, cleared by the status check: a flag nothing else is
    // ordered by, so a callback sets it with a release store, a plain write, rather than a locked
    // exchange per insert.
    std::atomic<bool> data_inserted{false};
    std::mutex mutex;                                // see the lock order above
    std::unique_ptr<IRealTimeWindowComponent> component;
    std::unique_ptr<RealTimeWindowSettings> settings;  // fixed once read
    // Entries are added and removed under mutex, removed only once their window is shown
    // removed (release_departed, release_windows) or retired; nodes never move.
    std::unordered_map<std::string, RealTimeWindowState> states;
    // Instance thread: the lines a set-up writes for its matching columns (windows set, columns
    // made, columns a setting cannot use), bounded as any list a start logs; anew at each set-up.
    quorcomp::StartList column_lines{"lines on matching columns"};

private:
    void release_windows_or_throw();
    // Instance thread, mutex not held: matches one in-column against one pattern setting and sets
    // up its window; true when the window is in place.
    bool setup_column(IRealTimeWindowParameter* parameter, int k, const QUOR_INCOLUMN& column);
    // The in-columns of the states held now.
    std::unordered_set<const void*> windowed_columns();
    // The in-columns of list.
    static std::unordered_set<const void*> columns_of(const QUOR_INCOLUMN_LIST* list);
    // Instance thread, mutex not held: a column that arrived and left since the last look
    // (quor_inport_get_departed_columns), never windowed in it and not back in list, gets the
    // windows of the settings it matches, which compute what it stored from its arrival and
    // are let go at once.
    void compute_departed(const QUOR_INCOLUMN_LIST* list, const std::unordered_set<const void*>& windowed);
    // Removes the window of a state; false when it cannot be shown removed. Mutex not held.
    static bool remove_window(RealTimeWindowState& state);
    // Moves the node of a retired state (its window could not be shown removed) out of states,
    // to be kept for the life of the process. Mutex held.
    void keep_retired(const std::string& window_name);
    // mutex held: records one error info and counts it when counted.
    void add_error(const QUOR_ERROR_INFO& info, bool counted);
    // mutex held: records the refusals the callbacks handed over since the last call.
    void take_refusals();
    // With "regexp" every pattern is compiled once here: an invalid one is error 3 and throws.
    void check_patterns();

    // Out-column name -> the source column whose window made it; guarded by mutex.
    std::unordered_map<std::string, const void*> outcolumn_owners_;
    // Instance thread only: names of windows whose column left the in-port in this run and that
    // no column has taken up since; the name the current component set-up claims; and the
    // failure of a column to take up such a name, which ends main.
    std::unordered_set<std::string> departed_;
    std::string claiming_;
    // The set-up pass of the running look or run's end, begun by claim_state just before a
    // window's out-columns are made: a pass that makes none (windows found set, windows let go)
    // opens no dictionary transaction, so it holds the database's maintenance lock for nothing.
    // Null at premain, which runs in a transaction of its own.
    quorcomp::ColumnSetupPass* setup_pass_ = nullptr;
    std::unique_ptr<RealTimeWindowException> not_taken_up_;
    QUOR_API_ERROR not_taken_up_api_{};

    // Results the database refused, one entry per result and error with its count: at most one
    // entry per out-column and error code, however far behind the consumer is.
    struct Refusal {
        std::string result;
        QUOR_API_ERROR api;
        uint64_t count;
    };
    std::mutex refusals_mutex_;        // a leaf: held only to add an entry or take the list
    std::vector<Refusal> refusals_;    // guarded by refusals_mutex_
};

// The common frame of every component's make_window_settings: "pattern_settings" (an array,
// else RealTimeWindowException 2) and "setting_option" into option; returns the array.
QUOR_REALTIME_API const nlohmann::json& read_pattern_settings(const nlohmann::json& parameter, std::string& attribute,
                                                              SettingOption& option);
// "target" of one pattern setting with its three items, and the setting option, into parameter.
QUOR_REALTIME_API void read_target(std::string& attribute, const nlohmann::json& setting, const SettingOption& option,
                                   IRealTimeWindowParameter& parameter);
// The configuration log lines of a setting's target (INFO).
QUOR_REALTIME_API void log_target(const IRealTimeWindowParameter& parameter, int level);

}  // namespace corvantaquor::component::standard::realtime
