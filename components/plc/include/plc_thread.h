// PlcThread: the engine of a PLC reading component. It initialises the client's register and
// group requests, aligns itself to the next whole second and ticks every 100 ms through the
// framework's interval call: it decides which groups are due, opens the connection, reads them,
// inserts every freshly read value into its out-port 1 column stamped with the time the group's
// read began, and reports failures in the component's status record.
//
// Lifecycle (start and stop on the component's thread; everything else on the worker):
//
//   stopped --start [make stop event, spawn thread_main]--> running
//   running --interval call ends (instance no longer running, or a tick returned false)-->
//           worker finished [status stored, connection closed; `running` still set]
//   running / worker finished --stop [set stop event, join, dispose event]--> stopped
//   start while running, stop while stopped: a WARNING line only.
//
// thread_main: bind to the component -> cb_init (reg_init all; grp_init all when every register
// was accepted) -> read loop (align to the whole second, interval call of 100 ms ticks) ->
// cb_free -> close -> store status -> finished() answers true.
//
// A register or group read that failed may have dropped the connection on purpose (a reply
// that fails its framing is never read further); the next read of the cycle opens it again
// first, so the rest of the cycle is read and the failure is reported as the reply error it
// is, not as a send on a closed connection.
//
// Timing: each tick adds 100 ms per tick, missed ones included, to `total`. With old the count
// before this tick, w = 100 x missed ticks and d a group's interval, the group is due when a
// multiple of d lies in [old, old + w]: r = old mod d is 0, or d - r <= w.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "cfg.h"
#include "plc_client.h"

namespace corvantaquor::component::standard::commons::plc {

class PLC_API PlcThread {
public:
    PlcThread();
    // Stops a running worker first: a thread never outlives its owner.
    virtual ~PlcThread();
    PlcThread(const PlcThread&) = delete;
    PlcThread& operator=(const PlcThread&) = delete;

    // Takes the client over and starts the worker. plc->pctx.component and .status must be set;
    // plc must outlive the thread. Throws PlcException "Create event error" (no_memory) when
    // the stop event cannot be made; plc and the client are then taken over, nothing started.
    void start(_plc_t* plc, std::unique_ptr<PlcClient>&& client);
    // Sets the stop event and joins the worker, which ends once the instance leaves its running
    // state (the component calls this while it stops).
    void stop();
    // True once the worker has ended, by itself (a refused register, a failure that ends the
    // thread) or with the instance, and has stored its status; false before start and after
    // stop.
    bool finished() const { return worker_done.load(std::memory_order_acquire); }

    // The client's requests of every register and group set up as the worker sets them up, then
    // freed: what the protocol refuses (an address, a count, a model) is reported into
    // plc->pctx.status before any thread runs, so that a start can refuse an instance that would
    // never read. It works on copies of the registers and groups, which a set-up may write into.
    // False when something was refused.
    static bool try_set_up(PlcClient& client, _plc_t* plc);

    // Offered to the owning component to serialise its own use of the PLC: one process-wide lock
    // for serial-line PLCs, this thread's own otherwise. std::system_error when locking fails.
    void plc_lock();
    void plc_unlock();

    // "hh:mm:ss.t" of ts (ns) in local time, rounded to the nearest tenth, into out.
    static void ts_to_local(char* out, size_t size, quor_time_t ts);
    // The element at index of data as text (register's type) into out; the formatter's result.
    static int dat2str(const _reg_t* reg, const void* data, int index, char* out, size_t size);
    // One INFO line per element of the register's value (per character of a string).
    static void value_print(uint64_t cycle, quor_time_t ts, const _reg_t* reg);
    // Whether a group of interval d (ms) is due at a tick whose previous count was old and that
    // missed `skipped` ticks of tick_ms; *allowance is how late into the window its due point is.
    static bool group_due(uint64_t old, int tick_ms, int skipped, int32_t d, uint64_t* allowance);

    static std::mutex serial_mutex;

protected:
    // The pieces of thread_main, reachable from a test's subclass that drives them directly.
    void thread_main();
    bool cb_init() { return set_up(*client, plc); }
    void cb_free() { free_set_up(*client, plc); }
    static bool set_up(PlcClient& client, _plc_t* plc);
    static void free_set_up(PlcClient& client, _plc_t* plc);
    void read_plc_thread();
    bool read_plc_thread_proc(QUOR_COMPONENT component, int skipped, QUOR_STATUS status);
    bool check_plc_read_timing(uint64_t old, int tick_ms, int skipped) const;
    void plc_read_register_repeat(uint64_t base, uint64_t old, int tick_ms, int skipped);
    void read_register(_rgrp_t* grp);
    void reopen_after_failure();
    void plc_open();
    void plc_close(bool force);
    // A tick's open and read cycle after its clear of the status; false ends the thread.
    bool open_and_read(uint64_t old, int skipped, QUOR_STATUS status);
    // The run's refused inserts into the status (error 2 with their count).
    void add_refused_inserts(QUOR_STATUS status) const;

    std::thread thread;
    bool running;            // start and stop only (the component's thread)
    std::mutex mutex;        // plc_lock of a network PLC
    std::unique_ptr<PlcClient> client;
    _plc_t* plc;
    // The worker's own; start sets them before the worker exists.
    uint64_t base;           // ms since 1970: the whole second reading starts at
    uint64_t total;          // ms of ticks since base, missed ones included
    int32_t reconnect;       // ticks still to wait before the next connection attempt, missed
                             // ones counted
    uint64_t cycle;          // read cycles run
    bool connection_open;    // a plc_open succeeded and no plc_close followed
    bool reopen_before_read; // a read of this cycle failed: open again before the next one
    uint64_t refused_inserts;              // inserts the framework refused in this run
    QUOR_API_ERROR last_refusal;           // the framework's error of the latest of them
    std::atomic<bool> worker_done{false};  // set by the worker last; cleared by start and stop
};

}  // namespace corvantaquor::component::standard::commons::plc
