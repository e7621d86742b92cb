// PlcThread: start and stop, the worker (thread_main), the 100 ms tick and the read cycle.
//
// What each failure of a tick does (status errors as in plc_common.h):
//
//   failure                                         connection       reconnect wait  goes on
//   network or framework exception while opening    closed by itself 49 ticks        yes
//   other PlcException while opening                closed           49 ticks        no
//   (a wait of 49 ticks counts the missed ones: about 4.9 s however late the calls come)
//   interrupt (stop event) during a cycle           closed           none            yes
//   register error of a single read (next register) kept             none            yes
//   group register errors (one error each)          kept             none            yes
//   network or framework exception during a cycle   closed           none            yes
//   failed insert (framework error 2, counted)      closed           none            yes
//   other PlcException during a cycle               closed           none            no
//   one second or more of missed ticks (error 4)    unchanged        none            yes
//
// A refused insert fails again at every cycle (the column's memory ring or synchronisation is
// behind) while the status is cleared at each: every record a read tick stores holds error 2 once
// with the run's count of refused inserts, as the status shows an error added again and again.
#include "plc_thread.h"

#include <ctype.h>
#include <string.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

namespace corvantaquor::component::standard::commons::plc {

std::mutex PlcThread::serial_mutex;

namespace {

constexpr int TICK_MS = 100;
constexpr uint64_t TICK_US = 100000;
constexpr int32_t RECONNECT_TICKS = 49;  // about 4.9 s between connection attempts
constexpr int MAX_SKIPPED_TICKS = 9;     // more is a second or more behind: no read
constexpr int64_t LATE_WARNING_MS = 2999;
constexpr size_t STRING_BUFFER = 256;    // insert buffer of a string value, its zero included

using Tick = std::function<bool(QUOR_COMPONENT, int, QUOR_STATUS)>;

// The framework's interval callback: forwards to the thread's tick, dropping the scheduled time.
bool c_proc(QUOR_COMPONENT component, void* arg, quor_time_t, int skipped, QUOR_STATUS status) {
    return (*static_cast<Tick*>(arg))(component, skipped, status);
}

bool is_set(event_t* event) { return event != nullptr && quorcomp_sys_event_wait(event, 0) == 0; }

// A value of the cycle the framework refused to insert: counted by the thread, not added to the
// status on its own.
class RefusedInsert : public PlcFrameworkException {
public:
    using PlcFrameworkException::PlcFrameworkException;
};

// A register that fails a read fails again at every cycle, and a start may set up thousands the
// protocol refuses: each failure is still its status error, but its line goes through the
// repeated-line counter by the failure's kind, so that ten thousand failing registers write a
// line a minute, not one per register and cycle. The first line names the register; the count
// stands for the others.
void report_register_failure(PlcRegisterException& e, void* status) {
    quor_log_repeated(("register failure: " + e.info.get_error_type()).c_str(), QUOR_LOG_LEVEL_ERROR, "%s",
                      e.get_message().c_str());
    PlcUtil::handle_error_info(e.info, status);
}

void report_group_failure(PlcGroupRegisterException& e, void* status) {
    quor_log_repeated("group read failure", QUOR_LOG_LEVEL_ERROR, "%s", e.get_message().c_str());
    for (const PlcRegisterErrorInfo& info : e.infos) PlcUtil::handle_error_info(info, status);
}

// Hands e to the handler of its class: register, network and framework exceptions to their
// own, any other to the plain one, which is what the false result says.
bool handle_by_class(PlcException& e, void* status) {
    if (auto* reg = dynamic_cast<PlcRegisterException*>(&e)) {
        report_register_failure(*reg, status);
    } else if (auto* network = dynamic_cast<PlcNetworkException*>(&e)) {
        PlcUtil::handle_plc_network_exception(*network, status);
    } else if (auto* framework = dynamic_cast<PlcFrameworkException*>(&e)) {
        PlcUtil::handle_plc_fw_exception(*framework, status);
    } else {
        PlcUtil::handle_plc_exception(e, status);
        return false;
    }
    return true;
}

template <typename T>
T element(const void* data, int index) {
    T value;
    memcpy(&value, static_cast<const char*>(data) + static_cast<size_t>(index) * sizeof(T), sizeof(T));
    return value;
}

}  // namespace

PlcThread::PlcThread()
    : running(false),
      plc(nullptr),
      base(0),
      total(0),
      reconnect(0),
      cycle(0),
      connection_open(false),
      reopen_before_read(false),
      refused_inserts(0),
      last_refusal{} {}

PlcThread::~PlcThread() {
    if (running) stop();
}

void PlcThread::start(_plc_t* plc, std::unique_ptr<PlcClient>&& client) {
    quor_log(QUOR_LOG_LEVEL_INFO, "[PlcThread][start]start");
    if (running) {
        quor_log(QUOR_LOG_LEVEL_WARNING, "PlcThread is already running");
        return;
    }
    this->plc = plc;
    this->client = std::move(client);
    event_t* event = quorcomp_sys_event_create();
    if (event == nullptr) throw PlcException("Create event error", PLC_ERROR_CAUSE_NO_MEMORY);
    plc->pctx.stop_event = event;
    cycle = 0;
    connection_open = false;
    reopen_before_read = false;
    refused_inserts = 0;
    last_refusal = QUOR_API_ERROR{};
    worker_done.store(false, std::memory_order_release);
    try {
        thread = std::thread(&PlcThread::thread_main, this);
    } catch (...) {
        plc->pctx.stop_event = nullptr;
        quorcomp_sys_event_dispose(event);
        throw;
    }
    running = true;
    quor_log(QUOR_LOG_LEVEL_INFO, "[PlcThread][start]end");
}

void PlcThread::stop() {
    quor_log(QUOR_LOG_LEVEL_INFO, "[PlcThread][stop]start");
    if (!running) {
        quor_log(QUOR_LOG_LEVEL_WARNING, "PlcThread is not running");
        return;
    }
    quorcomp_sys_event_set(plc->pctx.stop_event);
    quor_log(QUOR_LOG_LEVEL_INFO, "[PlcThread][stop]join thread");
    thread.join();
    quor_log(QUOR_LOG_LEVEL_INFO, "[PlcThread][stop]join thread complete");
    quorcomp_sys_event_dispose(plc->pctx.stop_event);
    plc->pctx.stop_event = nullptr;
    running = false;
    worker_done.store(false, std::memory_order_release);
    quor_log(QUOR_LOG_LEVEL_INFO, "[PlcThread][stop]end");
}

void PlcThread::plc_lock() {
    if (plc != nullptr && plc->pctx.serial_dev != nullptr && plc->pctx.serial_dev[0] != '\0')
        serial_mutex.lock();
    else
        mutex.lock();
}

void PlcThread::plc_unlock() {
    if (plc != nullptr && plc->pctx.serial_dev != nullptr && plc->pctx.serial_dev[0] != '\0')
        serial_mutex.unlock();
    else
        mutex.unlock();
}

void PlcThread::thread_main() {
    pctx_t& ctx = plc->pctx;
    quor_set_current_thread_context(ctx.component);
    quor_status_clear(ctx.status);
    quor_log(QUOR_LOG_LEVEL_INFO, "[PlcThread][thread_main]start");
    // No exception may leave the thread: it would end the process.
    try {
        if (cb_init()) read_plc_thread();
    } catch (PlcException& e) {
        handle_by_class(e, ctx.status);
    } catch (const std::bad_alloc&) {
        PlcException e("Allocation error", PLC_ERROR_CAUSE_NO_MEMORY);
        PlcUtil::handle_plc_exception(e, ctx.status);
    } catch (const std::exception& e) {
        PlcException wrapped(e.what(), PLC_ERROR_CAUSE_INTERNAL);
        PlcUtil::handle_plc_exception(wrapped, ctx.status);
    } catch (...) {
        PlcException e("Unknown exception", PLC_ERROR_CAUSE_INTERNAL);
        PlcUtil::handle_plc_exception(e, ctx.status);
    }
    // Whatever ended the loop, the socket goes with it.
    try {
        plc_close(true);
    } catch (PlcException& e) {
        PlcUtil::handle_plc_exception(e, ctx.status);
    } catch (...) {
    }
    cb_free();
    quor_component_register_status(ctx.component, ctx.status);
    quor_log(QUOR_LOG_LEVEL_INFO, "[PlcThread][thread_main]end");
    worker_done.store(true, std::memory_order_release);
}

// Every register is set up, disabled ones too, and a register the protocol refuses does not
// stop the others from being checked; any other failure ends the set-up at once. Groups are set
// up only when every register was accepted: a group's set-up relies on the request of each of
// its registers, and would fail on a refused one for want of it (an internal error hiding the
// register's own).
bool PlcThread::set_up(PlcClient& client, _plc_t* plc) {
    bool ok = true;
    for (int32_t i = 0; i < plc->reg_count; ++i) {
        try {
            client.reg_init(&plc->regs[i]);
        } catch (PlcRegisterException& e) {
            report_register_failure(e, plc->pctx.status);
            ok = false;
        }
    }
    if (!ok || !client.is_enable_grp_func()) return ok;
    for (_rgrp_t* group = plc->groups; group != nullptr; group = group->next) {
        try {
            client.grp_init(group);
        } catch (PlcRegisterException& e) {
            report_register_failure(e, plc->pctx.status);
            ok = false;
        }
    }
    return ok;
}

// Each free runs even when one before it failed, so nothing the others made is left behind.
void PlcThread::free_set_up(PlcClient& client, _plc_t* plc) {
    const auto guarded = [plc](const std::function<void()>& free_one) {
        try {
            free_one();
        } catch (PlcException& e) {
            PlcUtil::handle_plc_exception(e, plc->pctx.status);
        } catch (const std::exception& e) {
            PlcException wrapped(e.what(), PLC_ERROR_CAUSE_INTERNAL);
            PlcUtil::handle_plc_exception(wrapped, plc->pctx.status);
        } catch (...) {
        }
    };
    if (client.is_enable_grp_func())
        for (_rgrp_t* group = plc->groups; group != nullptr; group = group->next)
            guarded([&] { client.grp_free(group); });
    for (int32_t i = 0; i < plc->reg_count; ++i) guarded([&] { client.reg_free(&plc->regs[i]); });
}

// A set-up may write into the registers it sets up (the computer link keeps a bit area's bit
// digit in `bit` and moves X and Y to program 1), and a second set-up of the same registers
// reads those as if configured: the trial works on copies of the registers and groups, so that
// the worker later sets up the registers as cfg_init left them.
bool PlcThread::try_set_up(PlcClient& client, _plc_t* plc) {
    _plc_t trial = *plc;
    std::vector<_reg_t> regs(plc->regs, plc->regs + plc->reg_count);
    const auto copy_of = [&](const _reg_t* reg) { return reg == nullptr ? nullptr : &regs[reg - plc->regs]; };
    for (_reg_t& reg : regs) reg.next = copy_of(reg.next);
    std::vector<_rgrp_t> groups;
    for (const _rgrp_t* group = plc->groups; group != nullptr; group = group->next) groups.push_back(*group);
    for (size_t i = 0; i < groups.size(); ++i) {
        groups[i].regs = copy_of(groups[i].regs);
        groups[i].next = i + 1 < groups.size() ? &groups[i + 1] : nullptr;
    }
    trial.regs = regs.empty() ? nullptr : regs.data();
    trial.groups = groups.empty() ? nullptr : groups.data();

    bool ok = false;
    try {
        ok = set_up(client, &trial);
    } catch (PlcException& e) {
        // A set-up failure that is not a register's (no memory, a request record missing).
        PlcUtil::handle_plc_exception(e, plc->pctx.status);
    }
    free_set_up(client, &trial);
    return ok;
}

void PlcThread::read_plc_thread() {
    const uint64_t now = static_cast<uint64_t>(quorcomp_sys_gettime()) / 1000;
    // The first whole second more than 50 ms ahead: reads line up with multiples of their
    // intervals from there.
    const uint64_t start = (now + 1050) / 1000 * 1000;
    quorcomp_sys_event_wait(plc->pctx.stop_event, static_cast<unsigned>(start - now));
    base = start;
    total = 0;
    reconnect = 0;
    Tick tick = [this](QUOR_COMPONENT component, int skipped, QUOR_STATUS status) {
        return read_plc_thread_proc(component, skipped, status);
    };
    if (!quor_component_interval_call(plc->pctx.component, c_proc, &tick, 0, TICK_US))
        throw PlcFrameworkException("quor_component_interval_call error");
}

bool PlcThread::read_plc_thread_proc(QUOR_COMPONENT component, int skipped, QUOR_STATUS status) {
    pctx_t& ctx = plc->pctx;
    const uint64_t old = total;
    total += static_cast<uint64_t>(skipped + 1) * TICK_MS;
    quor_outport_register_confirmed_time(component, 1, 0);

    if (reconnect > 0) {
        if (reconnect % 10 == 0) quor_log(QUOR_LOG_LEVEL_INFO, "Reconnect to PLC waiting. [wait: %d]", reconnect);
        // Missed ticks were waited too: counting calls alone would stretch the wait by the
        // scheduler's lateness, and a PLC back from a restart would go unread that much longer.
        const int64_t waited = static_cast<int64_t>(skipped < 0 ? 0 : skipped) + 1;
        reconnect = waited >= reconnect ? 0 : reconnect - static_cast<int32_t>(waited);
        return true;
    }
    if (skipped > MAX_SKIPPED_TICKS) {
        const int64_t delay = static_cast<int64_t>(skipped) * TICK_MS;
        // A busy machine may be late tick after tick: logged once an interval with the count.
        quor_log_repeated("reading skipped", QUOR_LOG_LEVEL_WARNING,
                          "Since the timing of reading registers delayed about %ld msec, reading them skipped",
                          static_cast<long>(delay));
        QUOR_ERROR_INFO info{};
        info._error_type_index = PLC_STATUS_READ_DELAYED;
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_I64;
        info._error_parameter[0].i64 = delay;
        quor_status_add_error(ctx.status, info);
        quor_component_register_status(component, status);
        return true;
    }
    if (!check_plc_read_timing(old, TICK_MS, skipped)) return true;
    if (is_set(ctx.stop_event)) return true;

    quor_status_clear(status);
    const bool go_on = open_and_read(old, skipped, status);
    add_refused_inserts(ctx.status);
    quor_component_register_status(component, status);
    return go_on;
}

bool PlcThread::open_and_read(uint64_t old, int skipped, QUOR_STATUS status) {
    pctx_t& ctx = plc->pctx;
    try {
        plc_open();
    } catch (PlcNetworkException& e) {
        PlcUtil::handle_plc_network_exception(e, ctx.status);
        reconnect = RECONNECT_TICKS;
        return true;
    } catch (PlcFrameworkException& e) {
        PlcUtil::handle_plc_fw_exception(e, ctx.status);
        reconnect = RECONNECT_TICKS;
        return true;
    } catch (PlcException& e) {
        PlcUtil::handle_plc_exception(e, status);
        reconnect = RECONNECT_TICKS;
        return false;
    }

    bool go_on = true;
    bool failed = true;
    try {
        plc_read_register_repeat(base, old, TICK_MS, skipped);
        plc_close(false);
        failed = false;
    } catch (PlcInterruptException&) {
        // The interruption carries no text; a stop ends the reading after this tick.
        quor_log(QUOR_LOG_LEVEL_WARNING, "[PlcThread] read interrupted: the instance stopped");
    } catch (RefusedInsert& e) {
        // Logged as every framework failure is, through the repeated-line counter; its status
        // error is the run's count (add_refused_inserts).
        ++refused_inserts;
        last_refusal = e.get_api_error();
        quor_log_repeated(e.get_message().c_str(), QUOR_LOG_LEVEL_ERROR, "%s", e.get_message().c_str());
    } catch (PlcException& e) {
        go_on = handle_by_class(e, ctx.status);
    }
    if (failed) {
        try {
            plc_close(true);
        } catch (PlcException& e) {
            PlcUtil::handle_plc_exception(e, ctx.status);
        }
    }
    return go_on;
}

// Error 2 with the latest refusal's numbers and, past one, the run's count as one more parameter:
// the record the status makes of an error added that many times, added here at once (one add per
// refusal at every tick would cost as many adds as the run has refused). Refusals of other
// numbers earlier in the run (rare: a column behind refuses with one error) are counted with the
// latest.
void PlcThread::add_refused_inserts(QUOR_STATUS status) const {
    if (refused_inserts == 0) return;
    QUOR_ERROR_INFO info{};
    info._error_type_index = PLC_STATUS_FRAMEWORK;
    const int64_t numbers[3] = {static_cast<int64_t>(last_refusal.code), last_refusal.system_errno,
                                last_refusal.db_errno};
    for (int i = 0; i < 3; ++i) {
        info._error_parameter[i].type = _QUOR_ERROR_PARAM_TYPE_I64;
        info._error_parameter[i].i64 = numbers[i];
    }
    if (refused_inserts > 1) {
        info._error_parameter[3].type = _QUOR_ERROR_PARAM_TYPE_U64;
        info._error_parameter[3].u64 = refused_inserts;
    }
    quor_status_add_error(status, info);
}

bool PlcThread::group_due(uint64_t old, int tick_ms, int skipped, int32_t d, uint64_t* allowance) {
    *allowance = 0;
    if (d <= 0) return false;  // cfg_init refuses such groups; never divide by them
    const uint64_t window = static_cast<uint64_t>(tick_ms) * static_cast<uint64_t>(skipped < 0 ? 0 : skipped);
    const uint64_t r = old % static_cast<uint64_t>(d);
    if (r == 0) return true;
    *allowance = static_cast<uint64_t>(d) - r;
    return *allowance <= window;
}

bool PlcThread::check_plc_read_timing(uint64_t old, int tick_ms, int skipped) const {
    for (const _rgrp_t* group = plc->groups; group != nullptr; group = group->next) {
        uint64_t allowance;
        if (group_due(old, tick_ms, skipped, group->interval, &allowance)) return true;
    }
    return false;
}

void PlcThread::plc_read_register_repeat(uint64_t base, uint64_t old, int tick_ms, int skipped) {
    ++cycle;
    reopen_before_read = false;
    const pctx_t& ctx = plc->pctx;
    const uint64_t window = static_cast<uint64_t>(tick_ms) * static_cast<uint64_t>(skipped < 0 ? 0 : skipped);
    for (_rgrp_t* group = plc->groups; group != nullptr; group = group->next) {
        uint64_t allowance;
        if (!group_due(old, tick_ms, skipped, group->interval, &allowance)) continue;
        const quor_time_t started = quor_timestamp();
        read_register(group);
        const int64_t late = static_cast<int64_t>(started / 1000000) - static_cast<int64_t>(base + old + allowance);
        // A slow PLC or a busy machine is late read after read: each group's lateness is
        // logged once an interval with its count, not at every tick.
        if (late > LATE_WARNING_MS)
            quor_log_repeated(("group of " + std::to_string(group->interval) + " msec delayed").c_str(),
                              QUOR_LOG_LEVEL_WARNING,
                              "Reading registers with an interval of %d msec was delayed about %ld msec",
                              group->interval, static_cast<long>(late));
        if (window >= allowance + static_cast<uint64_t>(group->interval))
            quor_log_repeated(("group of " + std::to_string(group->interval) + " msec skipped").c_str(),
                              QUOR_LOG_LEVEL_WARNING,
                              "Reading registers with an interval of %d msec was skipped once or more",
                              group->interval);

        const quor_time_t insert_start = quor_timestamp();
        for (_reg_t* reg = group->regs; reg != nullptr; reg = reg->next) {
            if (!reg->valid) continue;
            if (ctx.log_value_print > 0 && cycle % static_cast<uint64_t>(ctx.log_value_print) == 0)
                value_print(cycle, started, reg);
            const void* value = reg->data;
            char text[STRING_BUFFER];
            if (reg->dtype == DT_STR) {
                // cfg_init keeps enabled string registers below the buffer; cut all the same.
                size_t length = reg->data_size < 0 ? 0 : static_cast<size_t>(reg->data_size);
                if (length > STRING_BUFFER - 1) length = STRING_BUFFER - 1;
                memcpy(text, reg->data, length);
                text[length] = '\0';
                value = text;
            }
            if (!quor_outcolumn_insert_ts(reg->outcolumn, value, started))
                throw RefusedInsert("DB Data insert error (rname=" + std::string(reg->name) + ")");
        }
        quor_log(QUOR_LOG_LEVEL_DEBUG, "db insert time: %llu",
                 static_cast<unsigned long long>(quor_timestamp() - insert_start));
    }
}

// After a failed read the client may have dropped the connection (a reply that fails its
// framing): open it again before the next read, which does nothing when it is still open. A
// failure to open ends the cycle as any connection failure does.
void PlcThread::reopen_after_failure() {
    if (!reopen_before_read) return;
    reopen_before_read = false;
    plc_open();
}

void PlcThread::read_register(_rgrp_t* grp) {
    const quor_time_t started = quor_timestamp();
    if (plc->pctx.group_read && client->is_enable_grp_func()) {
        reopen_after_failure();
        try {
            client->grp_get(grp);
        } catch (PlcGroupRegisterException& e) {
            report_group_failure(e, plc->pctx.status);
            reopen_before_read = true;
        }
    } else {
        for (_reg_t* reg = grp->regs; reg != nullptr; reg = reg->next) {
            reopen_after_failure();
            try {
                client->reg_get(reg);
            } catch (PlcRegisterException& e) {
                report_register_failure(e, plc->pctx.status);
                reopen_before_read = true;
            }
        }
    }
    quor_log(QUOR_LOG_LEVEL_DEBUG, "register read time: %llu",
             static_cast<unsigned long long>(quor_timestamp() - started));
}

void PlcThread::plc_open() {
    const bool opened = client->open();
    connection_open = true;
    if (opened) quor_log(plc->keep_connect ? QUOR_LOG_LEVEL_INFO : QUOR_LOG_LEVEL_DEBUG, "[PlcThread]PLC opened.");
}

// A connection that is not open is left alone: a protocol's farewell on a closed socket fails.
void PlcThread::plc_close(bool force) {
    if (plc->keep_connect && !force) return;
    if (!connection_open) return;
    connection_open = false;
    client->close();
    quor_log(plc->keep_connect ? QUOR_LOG_LEVEL_INFO : QUOR_LOG_LEVEL_DEBUG, "[PlcThread]PLC closed");
}

void PlcThread::ts_to_local(char* out, size_t size, quor_time_t ts) {
    time_t seconds = static_cast<time_t>(ts / 1000000000ULL);
    const unsigned milliseconds = static_cast<unsigned>(ts / 1000000ULL % 1000);
    int tenths = static_cast<int>((milliseconds + 50) / 100);
    if (milliseconds + 50 >= 1000) {
        ++seconds;
        tenths -= 10;
    }
    quorcomp_datetime local{};
    quorcomp_etime_to_local(&local, &seconds);
    quorcomp_sprintf_s(out, size, "%02d:%02d:%02d.%1d", local.hour, local.minute, local.second, tenths);
}

int PlcThread::dat2str(const _reg_t* reg, const void* data, int index, char* out, size_t size) {
    if (size > 0) out[0] = '\0';
    switch (reg->dtype) {
    case DT_BOOL: return quorcomp_sprintf_s(out, size, "%s", element<uint8_t>(data, index) == 0 ? "0" : "1");
    case DT_I8: return quorcomp_sprintf_s(out, size, "%d", element<int8_t>(data, index));
    case DT_I16: return quorcomp_sprintf_s(out, size, "%d", element<int16_t>(data, index));
    case DT_I32: return quorcomp_sprintf_s(out, size, "%d", element<int32_t>(data, index));
    case DT_I64: return quorcomp_sprintf_s(out, size, "%lld", static_cast<long long>(element<int64_t>(data, index)));
    case DT_BYTE: return quorcomp_sprintf_s(out, size, "%u", element<uint8_t>(data, index));
    case DT_UI16: return quorcomp_sprintf_s(out, size, "%u", element<uint16_t>(data, index));
    case DT_UI32: return quorcomp_sprintf_s(out, size, "%u", element<uint32_t>(data, index));
    case DT_UI64:
        return quorcomp_sprintf_s(out, size, "%llu", static_cast<unsigned long long>(element<uint64_t>(data, index)));
    case DT_FLT: return quorcomp_sprintf_s(out, size, "%.6f", static_cast<double>(element<float>(data, index)));
    case DT_DBL: return quorcomp_sprintf_s(out, size, "%.9f", element<double>(data, index));
    default: return 0;  // none and strings leave out empty
    }
}

void PlcThread::value_print(uint64_t cycle, quor_time_t ts, const _reg_t* reg) {
    char when[32];
    ts_to_local(when, sizeof when, ts);
    for (int i = 0; i < reg->count; ++i) {
        char text[64];
        if (reg->dtype == DT_STR) {
            const unsigned char c = static_cast<const unsigned char*>(reg->data)[i];
            quorcomp_sprintf_s(text, sizeof text, "%c", isgraph(c) ? c : '?');
        } else {
            dat2str(reg, reg->data, i, text, sizeof text);
        }
        quor_log(QUOR_LOG_LEVEL_INFO, "# %llu) INS TM=%s name=%s Val[%d]:%s", static_cast<unsigned long long>(cycle),
                 when, reg->name, i, text);
    }
}

}  // namespace corvantaquor::component::standard::commons::plc
