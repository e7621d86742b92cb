// The Event Data component's context and the functions its sources share.
//
// Threads and locks: as the Event Trigger component's (et_context.h). The engine calls
// trigger_callback on every thread that inserts into a watched source column, holding that
// column's window-set mutex; the framework takes the same mutex to set, test or remove a window
// and inside quor_inport_get_column_list. Hence
//
//     (in-port lock ->) source column's window-set mutex -> CONTEXT::lock
//         -> (inserts into the out-columns: their own window-set mutexes, downstream)
//
// and while CONTEXT::lock is held no framework window call and no quor_inport_get_column_list
// is made. The callback holds the lock from its first step to its return, so proc never removes
// a window table entry a callback is using; proc writes the status with the lock let go, as the
// Event Trigger's does.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "condition_params.h"
#include "context_lock.h"
#include "event_data.h"
#include "event_status.h"
#include "quorcomp_column_setup.h"
#include "quorcomp_mismatch.h"
#include "quorcomp_start_list.h"
#include "quorframework.h"
#include "refused_inserts.h"
#include "trigger_condition.h"

namespace corvantaquor::component::standard::event::ed {

// Rows of ERROR_TYPES, by index: those of the Event Trigger component.
enum EdError : int {
    ED_NO_MEMORY = 0,
    ED_PARAMETER_PARSE_ERROR = 1,
    ED_PARAMETER_FORMAT_ERROR = 2,
    ED_INVALID_REGEX = 3,
    ED_COMPONENT_DATA_MISMATCH = 4,
    ED_FRAMEWORK_ERROR = 5,
    ED_UNAVAILABLE_DATA_TYPE = 6,
};

struct CONTEXT;

// One engine window and its out-column: the callback context the engine is given.
struct TRIGGER_STATE {
    CONTEXT* context = nullptr;
    TriggerCondition* condition = nullptr;  // inside the conditions list
    std::string window_name;
    // The key of the window's refused-insert line, "event data insert error,<window_name>": made
    // with the name, not at every refused value.
    std::string insert_error_key;
    std::string source_component;
    std::string data_name;
    QUOR_OUTCOLUMN outcolumn = nullptr;
    bool alive = false;
    bool binary = false;          // inserted with the delivered size in bytes
    bool string = false;          // a text: copied within the delivered size, then inserted
    int32_t previous_value = 0;
    quor_time_t last_fire_time = 0;
    // The in-column the window was set on, its texts cleared, so the window can be tested and
    // removed after the in-port's list was rebuilt.
    QUOR_INCOLUMN incolumn{};
};

struct CONTEXT {
    CONTEXT(QUOR_COMPONENT component, QUOR_STATUS status) : component(component), status(status) {}

    QUOR_COMPONENT component;
    QUOR_STATUS status;                      // instance thread only
    quor_time_t columns_time = 0;
    std::unordered_map<std::string, TRIGGER_STATE> window_table;  // guarded by lock
    // The lines a set-up pass writes for its conditions and matching columns (a column a condition
    // cannot use, a window name taken, a condition without a column), bounded as any list a start
    // logs; anew at each pass. Guarded by lock.
    quorcomp::StartList column_lines{"lines on conditions and their columns"};
    EventData event;                         // guarded by lock
    // The conditions without a column, named in status while that holds. Guarded by lock.
    quorcomp::MismatchList mismatches{ED_COMPONENT_DATA_MISMATCH, ED_UNAVAILABLE_DATA_TYPE};
    // Failed inserts of the callbacks, added to status by the next proc tick (the framework
    // touches the status record on the instance thread without our lock).
    RefusedInserts refused_inserts;  // guarded by lock
    std::atomic<bool> callback_failure_logged{false};
    // Instance thread only: the set-up pass of the running look or run's end, begun before the
    // first out-column it makes (null in premain, whose transaction holds every column); and
    // whether that look answers a stop between two columns (a look in proc; never the run's end).
    quorcomp::ColumnSetupPass* setup_pass = nullptr;
    bool look_stoppable = false;
    ContextMutex lock;
};

// Sets or confirms the windows of every condition on every in-column of list and records the
// list's updated_at. held holds context->lock; it is let go around each framework call (window
// calls and column creation) and held again on return. Throws std::regex_error (already
// reported) when a pattern does not compile. False when a stop cut the pass (look_stoppable):
// the list is then left to the run's end, its updated_at not recorded.
bool setup_db_window(CONTEXT* context, const QUOR_INCOLUMN_LIST* list, HeldLock& held);

// The windows of every condition on one in-column (a column that arrived and left between two
// looks, compute_departed of window_table.h). Locking as setup_db_window.
void setup_db_window_column(CONTEXT* context, const QUOR_INCOLUMN* column, const QUOR_INCOLUMN_LIST* list,
                            HeldLock& held);

// Drops the table entries the last pass did not confirm, removing a window such an entry may
// still have first (with the lock let go).
void forget_dead_windows(CONTEXT* context, HeldLock& held);

// Removes every window of the table; on return no callback runs on the context. Without the lock.
void unset_all_db_windows(CONTEXT* context);

int trigger_callback(int kind, const uint64_t* ts, int32_t nts, const void* vals, int32_t n, const struct sdstat* stat,
                     int32_t result, void* ctx, int32_t ncols, const void* cols);

bool proc(QUOR_COMPONENT component, void* arg, quor_time_t scheduled, int skipped, QUOR_STATUS status);

// Reads the parameter into the state, logging the configuration; failures leave by the
// exceptions premain reports. attribute names what was being read.
void read_parameter(const char* text, EventData& event, std::string& attribute);

}  // namespace corvantaquor::component::standard::event::ed
