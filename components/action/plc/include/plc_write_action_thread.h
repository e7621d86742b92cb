// PlcWriteActionThread: the engine of a PLC writing component. The worker reads in-port 1 from
// the moment it starts and, for every value that arrives, writes each enabled write register
// whose trigger matches the value's source: the register's fixed value, the value itself
// ("event") or the newest value of another in-port column ("component").
//
// Lifecycle (start and stop on the component's thread; everything else on the worker):
//
//   stopped --start [make stop event, spawn thread_main]--> running
//   running --instance leaves its running state, or a failure ends the loop--> worker finished
//           [reader released, connection closed unless serial, status stored, finished() true;
//           `running` still set]
//   running / worker finished --stop [set stop event, join, dispose event]--> stopped
//   start while running, stop while stopped: a WARNING line only.
//
// thread_main: bind to the component -> cb_init (wreg_init every write register; one refusal
// keeps the loop from starting) -> write loop -> cb_free (wreg_free every register) -> status
// -> finished() answers true. A worker that finished while its instance runs ended by itself:
// its owner ends the run in Error, as the reader's does, instead of staying Running unwritten.
//
// The six names it takes from libquorcomp-commons-plc (PlcClient::open, PlcClient::close and
// four PlcUtil::handle_plc_*) are left undefined here and bound when the component that holds
// both libraries is loaded; the exception classes are compiled into both.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cfg.h"
#include "plc_client.h"
#include "plc_common.h"
#include "write_error_state.h"

namespace corvantaquor::component::standard::action::commons::plc {

using corvantaquor::component::standard::commons::plc::_plc_t;
using corvantaquor::component::standard::commons::plc::PlcClient;
using corvantaquor::component::standard::commons::plc::wreg_t;
using corvantaquor::component::standard::commons::plc::wval_t;

// The write loop's own status errors (the rest are the PLC library's, plc_common.h).
inline constexpr int PLC_WRITE_STATUS_INVALID_PATTERN = 3;      // the pattern (STR)
inline constexpr int PLC_WRITE_STATUS_VALUE_OUT_OF_RANGE = 19;  // address text, last value (STR), count (U64)
// A "component" register whose write_component:write_data is no in-port column: address text,
// component, data name (STR, each cut at 64 bytes), triggers that wrote nothing (U64).
inline constexpr int PLC_WRITE_STATUS_WRITE_COLUMN_MISSING = 20;
// Triggers that wrote nothing in the run, by why ("the write failed", "the instance stopped"):
// why (STR), count (U64). With the write count and the two errors above they add up to every
// trigger.
inline constexpr int PLC_WRITE_STATUS_NOT_WRITTEN = 21;

// A value its write register's type cannot hold (a negative one for an unsigned register, one past
// a signed register's top, a text longer than the register): never written, not even changed to
// fit. Counted for every refused value rather than reported once per key, so it is no
// PlcRegisterException.
class PLC_API WriteRangeRefusal : public std::runtime_error {
public:
    WriteRangeRefusal(const std::string& message, std::string value)
        : std::runtime_error(message), value(std::move(value)) {}
    std::string value;  // the refused element as written in the log: "-32483", "65120", the text
};

// A value checked and converted for one write register: wval_t with the storage it points into.
struct WriteValue {
    std::vector<uint64_t> slots;  // one per element, converted to the register's type
    std::vector<char> text;       // a string register's characters, zero-filled past them
    wval_t val{};
};

class PLC_API PlcWriteActionThread {
public:
    PlcWriteActionThread();
    // Stops a running worker first: a thread never outlives its owner.
    virtual ~PlcWriteActionThread();
    PlcWriteActionThread(const PlcWriteActionThread&) = delete;
    PlcWriteActionThread& operator=(const PlcWriteActionThread&) = delete;

    // Takes the client over and starts the worker. plc->pctx.component and .status must be set;
    // plc must outlive the thread. Throws PlcException "Create event error" (no_memory) when
    // the stop event cannot be made; plc and the client are then taken over, nothing started.
    void start(_plc_t* plc, std::unique_ptr<PlcClient>&& client);
    // Sets the stop event (a write in progress ends with PlcInterruptException) and joins the
    // worker, which ends once the instance leaves its running state.
    void stop();
    // The worker has ended (by a failure, or after its instance left its running state).
    bool finished() const { return worker_done.load(std::memory_order_acquire); }

    // Offered to the owning component: one process-wide lock for serial-line PLCs (not the
    // polling thread's), this thread's own otherwise. Never taken by the worker.
    void plc_lock();
    void plc_unlock();

    // The PLC data type of a column type: 1..11 the same code, 13 string DT_STR, else 0.
    static int conv_dtype_to_plc_dtype(QUOR_DATA_TYPE type);
    // "DT_BOOL" .. "DT_STR"; "" for any other code.
    static const char* dtype_text(int dtype);
    // Bytes per element of a value type: 1, 2, 4 or 8; 0 for no type.
    static int dtype_element_size(int dtype);

    // The register's fixed text into buf, every element holding the parsed value. buf holds
    // strlen(fix_value) + 1 bytes for a string register, else count x dtype_size bytes.
    // PlcRegisterException (parse_write_value) for a text the register's type does not take.
    static void parse_fix_value(const wreg_t* wreg, void* buf);
    // The type and count checks and the conversion of write_register, without the PLC: count
    // elements of type dtype from data (size bytes) into out. PlcRegisterException data_type or
    // size for a refused value; a value shorter than count elements is a size error;
    // WriteRangeRefusal for an element the register's type cannot hold.
    static void make_write_value(const wreg_t* wreg, const void* data, size_t size, int dtype, int count,
                                 WriteValue& out);
    // The register's fixed value parsed and converted as its "fix" write would, without the PLC:
    // the refusal that write would meet on every trigger (PlcRegisterException).
    static void check_fix_value(const wreg_t* wreg);

    // Every write register's request set up as the worker sets them up, then freed: what the
    // protocol refuses is reported into plc->pctx.status before any thread runs, so that a start
    // can refuse an instance that would never write. False when something was refused.
    static bool try_set_up(PlcClient& client, _plc_t* plc);

    static std::mutex serial_mutex;

protected:
    // The pieces of thread_main, reachable from a test's subclass that drives them directly.
    void thread_main();
    bool cb_init() { return set_up(*client, plc); }
    void cb_free() { free_set_up(*client, plc); }
    static bool set_up(PlcClient& client, _plc_t* plc);
    static void free_set_up(PlcClient& client, _plc_t* plc);
    void write_plc_thread();
    // Every enabled write register whose trigger matches (source, data name) writes for this
    // value; failures are reported through errors, once per key. False when the loop must end.
    bool process_value(const QUOR_INCOLUMN& column, const QUOR_RECORD_DATA& entry, WriteErrorState& errors,
                       uint64_t& writes);

    void report_missing_column(int i, WriteErrorState& errors) const;
    // A failure of no PLC kind while writing for key: an ERROR line, and INTERNAL_ERROR in the
    // status once per key.
    void internal_failure(const char* what, const std::string& key, WriteErrorState& errors) const;
    // Every enabled write register from index `from` on whose trigger matches the column is one
    // trigger that wrote nothing for `why` (WriteErrorState::STOPPED or FAILED): counted and
    // logged through the repeated-line counter.
    void count_not_written(const QUOR_INCOLUMN& column, int32_t from, const char* why, WriteErrorState& errors) const;
    // Write register i's trigger by source:data_name wrote nothing for `why`.
    void note_not_written(int32_t i, const std::string& source, const std::string& data_name, const char* why,
                          WriteErrorState& errors) const;
    // What the in-port's columns hold up to the stop that the loop has not read: the reads stay
    // behind the sources, and a stop would otherwise lose their last values uncounted. Nothing
    // of it is written (a PLC is not written while its writer stops): each trigger is counted.
    void count_rest(QUOR_CONTINUOUS_READER* reader, WriteErrorState& errors) const;
    // The in-port's column list now (a test's subclass gives its own).
    virtual const QUOR_INCOLUMN_LIST* in_port_columns();

    // The status as a record of the loop leaves it: cleared while no key holds a reported
    // failure, the refused values of the run shown by register, and the registers whose column
    // to write is missing now.
    static void status_after_record(QUOR_STATUS status, const WriteErrorState& errors);
    // The closing line of every register whose refused values, or triggers without a column to
    // write, are not all in a line yet, and of the triggers that wrote nothing.
    static void close_refusals(const WriteErrorState& errors);

    void write_register(wreg_t* wreg, const void* data, size_t size, int dtype, int count);
    void write_fix_value(wreg_t* wreg);
    // The in-port column the "component" register writes from (write_component:write_data, the
    // last one in list order), or null when the list holds none.
    static const QUOR_INCOLUMN* find_write_column(const wreg_t* wreg, const QUOR_INCOLUMN_LIST* columns);
    // Writes the newest value of that column (found by find_write_column).
    void write_component_value(wreg_t* wreg, const QUOR_INCOLUMN* column);
    void plc_open();
    void plc_close(bool force);

    std::thread thread;
    bool running;        // start and stop only (the component's thread)
    std::atomic<bool> worker_done{false};  // set by the worker as it ends, cleared by start
    std::mutex mutex;    // plc_lock of a network PLC
    std::unique_ptr<PlcClient> client;
    _plc_t* plc;
};

}  // namespace corvantaquor::component::standard::action::commons::plc
