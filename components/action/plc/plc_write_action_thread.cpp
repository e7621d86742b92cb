// PlcWriteActionThread: start and stop, the worker (thread_main) and the write loop.
//
// What each failure while writing for one arriving value does (error keys in WriteErrorState):
//
//   failure                         error key, kept under               reported by          then
//   invalid trigger pattern         "regex_error", the match key        status error 3       next register
//   PlcRegisterException            "plcregister_exp.<type>", match key handle_plc_register  next register
//   PlcInterruptException           none                                (counted only)       next value
//   PlcNetworkException             "network.<operation>", network key  handle_plc_network   next value
//   PlcFrameworkException           its message, match key              handle_plc_fw        next value
//   any other PlcException          its cause text, match key           handle_plc_exception loop ends after the block
//   any other exception (no memory, "internal", match key               INTERNAL_ERROR and   loop ends after the block
//   a lower layer, the framework)                                       an ERROR line
//   value outside the register's    none: counted for the register      VALUE_OUT_OF_RANGE   next register
//   range (WriteRangeRefusal)       for the run                         and a repeated line
//   "component" register whose      none: counted for the register      WRITE_COLUMN_MISSING next register
//   column is not in the in-port    while it is missing                 and a repeated line
//
// Every trigger (a value matching an enabled register) is a write or is counted: a refused value
// and a missing column as above, any other that wrote nothing in NOT_WRITTEN by why, with a
// repeated line: "the write failed" for a PlcRegisterException, and for a failure that ends the
// value's processing the register it met and each later one the value triggers; "the instance
// stopped" for the interruption (its exception carries no text) and its later registers, and for
// every trigger in what the sources stored up to the stop that the loop had not read yet. A
// failure that ends the loop ends the run in Error (the owner sees finished()): what the sources
// stored up to then that the loop had not read counts as "the instance stopped" too.
//
// Triggers that come faster than the PLC answers are written one after another, in the order
// they were stored: the loop falls behind, the values waiting in the in-port's columns, never in
// its own memory. A stop writes none of those still waiting: they are counted.
//
// A match key's failures are forgotten when a write of that key succeeds; the network key's
// only when the run ends.
#include <string.h>

#include <initializer_list>
#include <new>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "component_utils.h"
#include "echo_text.h"
#include "plc_write_action_thread.h"

namespace corvantaquor::component::standard::action::commons::plc {

namespace base = corvantaquor::component::standard::commons::plc;
using base::PlcException;
using base::PlcFrameworkException;
using base::PlcInterruptException;
using base::PlcNetworkException;
using base::PlcRegisterException;
using base::PlcUtil;
using corvantaquor::component::standard::commons::util::ComponentUtils;
using corvantaquor::component::standard::commons::util::SettingOption;

std::mutex PlcWriteActionThread::serial_mutex;

namespace {

const char* const LOOP = "[PlcWriteActionThread][write_plc_thread]";

// The most of a value or a name a status error repeats, as in every component's status.
constexpr size_t STATUS_TEXT_LIMIT = 64;

void add_error(QUOR_STATUS status, int index, const char* text) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = index;
    if (text != nullptr) {
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[0].str = text;
    }
    quor_status_add_error(status, info);
}

// An error of texts, each cut as in every component's status, then a count. The status copies
// the texts before the cut copies go.
void add_counted_error(QUOR_STATUS status, int index, std::initializer_list<std::string_view> texts,
                       uint64_t count) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = index;
    std::vector<std::string> cut;
    cut.reserve(texts.size());
    for (std::string_view text : texts) {
        const size_t i = cut.size();
        cut.push_back(quor::core::cutForEcho(text, STATUS_TEXT_LIMIT));
        info._error_parameter[i].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[i].str = cut[i].c_str();
    }
    info._error_parameter[cut.size()].type = _QUOR_ERROR_PARAM_TYPE_U64;
    info._error_parameter[cut.size()].u64 = count;
    quor_status_add_error(status, info);
}

const char* text_of(const char* s) { return s != nullptr ? s : ""; }

// The repeated-line key of write register i's refused values.
std::string range_key(int i) { return "write register " + std::to_string(i) + " out of range"; }
// The repeated-line key of write register i's triggers without the column it writes from.
std::string missing_key(int i) { return "write register " + std::to_string(i) + " column missing"; }
// The repeated-line key of the triggers that wrote nothing for a WriteErrorState reason.
std::string not_written_key(const std::string& why) { return "value not written: " + why; }

// Each value of a block (an entry with a value) with its in-column; after_record once a record's
// values are done.
template <typename OnValue, typename AfterRecord>
void walk_block(const QUOR_COLUMN_READ_RESULT& block, OnValue on_value, AfterRecord after_record) {
    const QUOR_INCOLUMN_LIST* columns = block.incolumn_list;
    QUOR_RECORD_ITERATOR it = QUOR_GET_RECORD_ITERATOR(&block);
    for (const QUOR_RECORD* record = QUOR_RECORD_ITERATOR_GET_NEXT(&it); record != nullptr;
         record = QUOR_RECORD_ITERATOR_GET_NEXT(&it)) {
        if (record->data_size == 0) break;  // a malformed block would never advance
        for (size_t i = 0; i < record->data_count; ++i) {
            const QUOR_RECORD_DATA* entry = QUOR_RECORD_GET_DATA(record, i);
            if (entry == nullptr || entry->data_size == 0) continue;
            if (columns == nullptr || i >= static_cast<size_t>(columns->column_count)) continue;
            on_value(columns->incolumns[i], *entry);
        }
        after_record();
    }
}

}  // namespace

// Reported failures stay until their key's write succeeds; the run's refused values are one
// error per register with its last value and count, in place of the ones of the previous record.
void PlcWriteActionThread::status_after_record(QUOR_STATUS status, const WriteErrorState& errors) {
    if (errors.all_clear()) quor_status_clear(status);
    quor_status_remove_errors(status, PLC_WRITE_STATUS_VALUE_OUT_OF_RANGE);
    for (const auto& [index, r] : errors.refusals())
        add_counted_error(status, PLC_WRITE_STATUS_VALUE_OUT_OF_RANGE, {r.address_text, r.last_value}, r.count);
    quor_status_remove_errors(status, PLC_WRITE_STATUS_WRITE_COLUMN_MISSING);
    for (const auto& [index, m] : errors.missing_columns())
        add_counted_error(status, PLC_WRITE_STATUS_WRITE_COLUMN_MISSING, {m.address_text, m.component, m.data_name},
                          m.count);
    quor_status_remove_errors(status, PLC_WRITE_STATUS_NOT_WRITTEN);
    for (const auto& [why, count] : errors.not_written())
        add_counted_error(status, PLC_WRITE_STATUS_NOT_WRITTEN, {why}, count);
}

PlcWriteActionThread::PlcWriteActionThread() : running(false), plc(nullptr) {}

PlcWriteActionThread::~PlcWriteActionThread() {
    if (running) stop();
}

void PlcWriteActionThread::start(_plc_t* plc, std::unique_ptr<PlcClient>&& client) {
    quor_log(QUOR_LOG_LEVEL_INFO, "[PlcWriteActionThread][start] start");
    if (running) {
        quor_log(QUOR_LOG_LEVEL_WARNING, "Plc write thread is already running");
        return;
    }
    this->plc = plc;
    this->client = std::move(client);
    worker_done.store(false, std::memory_order_release);
    event_t* event = quorcomp_sys_event_create();
    if (event == nullptr) throw PlcException("Create event error", base::PLC_ERROR_CAUSE_NO_MEMORY);
    plc->pctx.stop_event = event;
    try {
        thread = std::thread(&PlcWriteActionThread::thread_main, this);
    } catch (...) {
        plc->pctx.stop_event = nullptr;
        quorcomp_sys_event_dispose(event);
        throw;
    }
    running = true;
    quor_log(QUOR_LOG_LEVEL_INFO, "[PlcWriteActionThread][start] end");
}

void PlcWriteActionThread::stop() {
    quor_log(QUOR_LOG_LEVEL_INFO, "[PlcWriteActionThread][stop] start");
    if (!running) {
        quor_log(QUOR_LOG_LEVEL_WARNING, "Plc write thread is not running");
        return;
    }
    quorcomp_sys_event_set(plc->pctx.stop_event);
    quor_log(QUOR_LOG_LEVEL_INFO, "[PlcWriteActionThread][stop] join thread");
    thread.join();
    quor_log(QUOR_LOG_LEVEL_INFO, "[PlcWriteActionThread][stop] join thread complete");
    quorcomp_sys_event_dispose(plc->pctx.stop_event);
    plc->pctx.stop_event = nullptr;
    running = false;
    quor_log(QUOR_LOG_LEVEL_INFO, "[PlcWriteActionThread][stop] end");
}

void PlcWriteActionThread::plc_lock() {
    if (plc != nullptr && plc->pctx.serial_dev != nullptr && plc->pctx.serial_dev[0] != '\0')
        serial_mutex.lock();
    else
        mutex.lock();
}

void PlcWriteActionThread::plc_unlock() {
    if (plc != nullptr && plc->pctx.serial_dev != nullptr && plc->pctx.serial_dev[0] != '\0')
        serial_mutex.unlock();
    else
        mutex.unlock();
}

// A kept connection is closed after each failed write and opened again for the next one: its
// lines come at the rate of the writes against a peer that fails them, so they are DEBUG too.
void PlcWriteActionThread::plc_open() {
    if (client->open()) quor_log(QUOR_LOG_LEVEL_DEBUG, "[PlcWriteActionThread] PLC opened.");
}

void PlcWriteActionThread::plc_close(bool force) {
    if (plc->keep_connect && !force) return;
    client->close();
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[PlcWriteActionThread] PLC closed");
}

void PlcWriteActionThread::thread_main() {
    base::pctx_t& ctx = plc->pctx;
    quor_set_current_thread_context(ctx.component);
    quor_status_clear(ctx.status);
    quor_log(QUOR_LOG_LEVEL_INFO, "[PlcWriteActionThread][thread_main] start");
    // No exception may leave the thread: it would end the process.
    try {
        if (cb_init()) write_plc_thread();
    } catch (PlcException& e) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", e.get_message().c_str());
        add_error(ctx.status, base::PLC_STATUS_INTERNAL, nullptr);
    } catch (const std::exception& e) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", e.what());
        add_error(ctx.status, base::PLC_STATUS_INTERNAL, nullptr);
    } catch (...) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Unknown exception");
        add_error(ctx.status, base::PLC_STATUS_INTERNAL, nullptr);
    }
    cb_free();
    quor_component_register_status(ctx.component, ctx.status);
    quor_log(QUOR_LOG_LEVEL_INFO, "[PlcWriteActionThread][thread_main] end");
    worker_done.store(true, std::memory_order_release);
}

// Every write register is set up, disabled ones too; one the protocol refuses does not stop
// the others from being checked, but keeps the loop from starting.
bool PlcWriteActionThread::set_up(PlcClient& client, _plc_t* plc) {
    bool ok = true;
    for (int32_t i = 0; i < plc->wreg_count; ++i) {
        try {
            client.wreg_init(&plc->wregs[i]);
        } catch (PlcRegisterException& e) {
            PlcUtil::handle_plc_register_exception(e, plc->pctx.status);
            ok = false;
        }
    }
    return ok;
}

void PlcWriteActionThread::free_set_up(PlcClient& client, _plc_t* plc) {
    for (int32_t i = 0; i < plc->wreg_count; ++i) {
        try {
            client.wreg_free(&plc->wregs[i]);
        } catch (PlcException& e) {
            PlcUtil::handle_plc_exception(e, plc->pctx.status);
        } catch (...) {
        }
    }
}

// On copies of the write registers, as the polling thread's trial: whatever a set-up writes
// into a register stays out of the registers the worker sets up.
bool PlcWriteActionThread::try_set_up(PlcClient& client, _plc_t* plc) {
    _plc_t trial = *plc;
    std::vector<wreg_t> wregs(plc->wregs, plc->wregs + plc->wreg_count);
    trial.wregs = wregs.empty() ? nullptr : wregs.data();
    bool ok = false;
    try {
        ok = set_up(client, &trial);
    } catch (PlcException& e) {
        PlcUtil::handle_plc_exception(e, plc->pctx.status);
    }
    free_set_up(client, &trial);
    return ok;
}

void PlcWriteActionThread::write_plc_thread() {
    base::pctx_t& ctx = plc->pctx;
    QUOR_COMPONENT component = ctx.component;
    quor_log(QUOR_LOG_LEVEL_INFO, "%s start", LOOP);
    const QUOR_INCOLUMN_LIST* list = quor_inport_get_column_list(component, 1);
    if (list != nullptr) {
        quor_log(QUOR_LOG_LEVEL_INFO, "%s Column info (%d) at %lu", LOOP, list->column_count,
                 static_cast<unsigned long>(list->updated_at));
        // The first columns at INFO: an in-port of thousands is listed at DEBUG.
        for (int i = 0; i < list->column_count; ++i)
            quor_log(base::start_list_level(i), "%s   - %s:%s ", LOOP, text_of(list->incolumns[i].source_component),
                     text_of(list->incolumns[i].data_name));
        if (list->column_count > base::START_LIST_AT_INFO)
            quor_log(QUOR_LOG_LEVEL_INFO, "%s   ... %lld more columns (listed at DEBUG)", LOOP,
                     static_cast<long long>(list->column_count - base::START_LIST_AT_INFO));
    }
    const quor_time_t now = quor_timestamp();
    // Values stored before the start are never written, also those a source stamped ahead of the
    // clock: a run before wrote them or counted them at its stop.
    QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader_live(component, 1, now);
    // Once the reader is made: from this line on, what such a source stores is this run's.
    char when[40];
    quorcomp_ts2str_iso_local(when, sizeof(when), now);
    quor_log(QUOR_LOG_LEVEL_INFO, "%s search_begin: %s (%lu)", LOOP, when, static_cast<unsigned long>(now));
    if (reader == nullptr) throw PlcFrameworkException("quor_inport_continuous_reader error");

    WriteErrorState errors;
    uint64_t writes = 0;
    bool stopping = false;
    const auto after_record = [&] {
        errors.set_passed_over(quor_continuous_reader_values_passed(reader));
        status_after_record(ctx.status, errors);
        quor_status_set_total_emission_count(ctx.status, writes);
        quor_component_register_status(component, ctx.status);
    };
    try {
        while (quor_component_runnable(component) && !stopping) {
            const QUOR_COLUMN_READ_RESULT* block = nullptr;
            while (block == nullptr && quor_component_runnable(component)) block = quor_continuous_reader_read(reader);
            if (block == nullptr) break;
            walk_block(
                *block,
                [&](const QUOR_INCOLUMN& column, const QUOR_RECORD_DATA& entry) {
                    // The loop ends after this block: what it would have written is not.
                    if (stopping) return count_not_written(column, 0, WriteErrorState::FAILED, errors);
                    quor_log(QUOR_LOG_LEVEL_DEBUG, "%s col_name=%s:%s sz=%zd", LOOP, text_of(column.source_component),
                             text_of(column.data_name), static_cast<ssize_t>(entry.data_size));
                    if (!process_value(column, entry, errors, writes)) stopping = true;
                },
                after_record);
        }
        // Also after a failure that ended the loop: the run ends with it.
        count_rest(reader, errors);
        after_record();
    } catch (...) {
        close_refusals(errors);
        quor_continuous_reader_release(reader);
        throw;
    }
    close_refusals(errors);
    quor_continuous_reader_release(reader);
    if (ctx.serial_dev == nullptr || ctx.serial_dev[0] == '\0') {
        try {
            plc_close(true);
        } catch (PlcException& e) {
            PlcUtil::handle_plc_exception(e, ctx.status);
        }
    }
    quor_log(QUOR_LOG_LEVEL_INFO, "%s end", LOOP);
}

// The refusals not yet in a line get their closing line, so that the lines of each register add
// up to the count in the status.
void PlcWriteActionThread::close_refusals(const WriteErrorState& errors) {
    for (const auto& [index, r] : errors.refusals())
        quor_log_repeated_end(range_key(index).c_str(), QUOR_LOG_LEVEL_ERROR,
                              "%s values outside the range of register %s not written (%llu refused in this run)", LOOP,
                              quor::core::cutForEcho(r.address_text).c_str(), static_cast<unsigned long long>(r.count));
    for (const auto& [index, m] : errors.missing_in_run())
        quor_log_repeated_end(missing_key(index).c_str(), QUOR_LOG_LEVEL_WARNING,
                              "%s triggers of register %s that wrote nothing: column %s:%s not in the in-port (%llu in "
                              "this run)",
                              LOOP, quor::core::cutForEcho(m.address_text).c_str(), quor::core::cutForEcho(m.component).c_str(),
                              quor::core::cutForEcho(m.data_name).c_str(), static_cast<unsigned long long>(m.count));
    for (const auto& [why, count] : errors.not_written())
        quor_log_repeated_end(not_written_key(why).c_str(), QUOR_LOG_LEVEL_WARNING,
                              "%s values not written: %s (%llu in this run)", LOOP, why.c_str(),
                              static_cast<unsigned long long>(count));
}

void PlcWriteActionThread::count_not_written(const QUOR_INCOLUMN& column, int32_t from, const char* why,
                                             WriteErrorState& errors) const {
    const std::string source = text_of(column.source_component);
    const std::string data_name = text_of(column.data_name);
    const SettingOption option =
        plc->setting_option == base::SETTING_OPTION_REGEXP ? SettingOption::regexp : SettingOption::reception;
    for (int32_t i = from < 0 ? 0 : from; i < plc->wreg_count; ++i) {
        const wreg_t* wreg = &plc->wregs[i];
        if (wreg->disabled) continue;
        std::string work;
        try {
            if (!ComponentUtils::is_match_data_source(option, text_of(wreg->trigger_component),
                                                      text_of(wreg->trigger_data), source, data_name, work))
                continue;
        } catch (const std::regex_error&) {
            continue;  // matches nothing: no trigger
        }
        note_not_written(i, source, data_name, why, errors);
    }
}

void PlcWriteActionThread::note_not_written(int32_t i, const std::string& source, const std::string& data_name,
                                            const char* why, WriteErrorState& errors) const {
    const uint64_t count = errors.not_written(why);
    quor_log_repeated(not_written_key(why).c_str(), QUOR_LOG_LEVEL_WARNING,
                      "%s value of %s:%s not written to register %s: %s (%llu in this run)", LOOP,
                      quor::core::cutForEcho(source).c_str(), quor::core::cutForEcho(data_name).c_str(),
                      quor::core::cutForEcho(text_of(plc->wregs[i].address_text)).c_str(), why,
                      static_cast<unsigned long long>(count));
}

void PlcWriteActionThread::count_rest(QUOR_CONTINUOUS_READER* reader, WriteErrorState& errors) const {
    while (const QUOR_COLUMN_READ_RESULT* block = quor_continuous_reader_read_rest(reader))
        walk_block(
            *block,
            [&](const QUOR_INCOLUMN& column, const QUOR_RECORD_DATA&) {
                count_not_written(column, 0, WriteErrorState::STOPPED, errors);
            },
            [] {});
}

const QUOR_INCOLUMN_LIST* PlcWriteActionThread::in_port_columns() {
    return quor_inport_get_column_list(plc->pctx.component, 1);
}

// A trigger of "component" register i found no column to write from: counted while the column
// is missing, logged at once and then once an interval, its names cut.
void PlcWriteActionThread::report_missing_column(int i, WriteErrorState& errors) const {
    const wreg_t* wreg = &plc->wregs[i];
    const char* component = text_of(wreg->write_component);
    const char* data_name = text_of(wreg->write_data);
    const uint64_t count = errors.column_missing(i, text_of(wreg->address_text), component, data_name);
    quor_log_repeated(missing_key(i).c_str(), QUOR_LOG_LEVEL_WARNING,
                      "[PlcWriteActionThread][write_component_value] write value is not exist (%s:%s): register %s "
                      "not written (%llu triggers since the column went missing)",
                      quor::core::cutForEcho(component).c_str(), quor::core::cutForEcho(data_name).c_str(),
                      quor::core::cutForEcho(text_of(wreg->address_text)).c_str(),
                      static_cast<unsigned long long>(count));
}

bool PlcWriteActionThread::process_value(const QUOR_INCOLUMN& column, const QUOR_RECORD_DATA& entry,
                                         WriteErrorState& errors, uint64_t& writes) {
    QUOR_STATUS status = plc->pctx.status;
    const std::string source = text_of(column.source_component);
    const std::string data_name = text_of(column.data_name);
    const SettingOption option =
        plc->setting_option == base::SETTING_OPTION_REGEXP ? SettingOption::regexp : SettingOption::reception;
    std::string key;
    int32_t i = 0;
    try {
        for (; i < plc->wreg_count; ++i) {
            wreg_t* wreg = &plc->wregs[i];
            if (wreg->disabled) continue;
            key = errors.examine(source, data_name, i);
            std::string work;
            try {
                if (!ComponentUtils::is_match_data_source(option, text_of(wreg->trigger_component),
                                                          text_of(wreg->trigger_data), source, data_name, work))
                    continue;
                switch (wreg->write_type) {
                case base::WRITE_TYPE_FIX:
                    quor_log(QUOR_LOG_LEVEL_DEBUG, "%s write fix value (addr=%s value=%s)", LOOP,
                             text_of(wreg->address_text), text_of(wreg->fix_value));
                    write_fix_value(wreg);
                    break;
                case base::WRITE_TYPE_EVENT: {
                    quor_log(QUOR_LOG_LEVEL_DEBUG, "%s write event value (addr=%s)", LOOP, text_of(wreg->address_text));
                    const int dtype = conv_dtype_to_plc_dtype(column.data_type);
                    const int count =
                        dtype == base::DT_STR ? wreg->count : (column.data_type.array == 0 ? 1 : column.data_type.array);
                    if (entry.timestamp != 0) write_register(wreg, entry.data, entry.data_size, dtype, count);
                    break;
                }
                case base::WRITE_TYPE_COMPONENT: {
                    // Taken now: a list from before a flowlink change is no longer the framework's.
                    const QUOR_INCOLUMN* found = find_write_column(wreg, in_port_columns());
                    if (found == nullptr) {
                        report_missing_column(i, errors);
                        continue;  // nothing written: no write, and no success of the key
                    }
                    errors.column_found(i);
                    quor_log(QUOR_LOG_LEVEL_DEBUG, "%s write component value (addr=%s)", LOOP,
                             text_of(wreg->address_text));
                    write_component_value(wreg, found);
                    break;
                }
                default: break;
                }
                errors.succeeded(key);
                ++writes;
            } catch (const std::regex_error&) {
                // The start refuses a pattern that does not compile; one that still fails here
                // would fail for every value.
                quor_log_repeated(("write register " + std::to_string(i) + " invalid pattern").c_str(),
                                  QUOR_LOG_LEVEL_ERROR, "invalid regex '%s'", quor::core::cutForEcho(work).c_str());
                if (errors.first_report(key, "regex_error"))
                    add_error(status, PLC_WRITE_STATUS_INVALID_PATTERN,
                              quor::core::cutForEcho(work, STATUS_TEXT_LIMIT).c_str());
            } catch (PlcRegisterException& e) {
                // A register may fail value after value, also between writes that go through and
                // forget its failures: the line goes through the counter by the failure's kind, as
                // a reader's register failures do; the status takes it once.
                quor_log_repeated(("write register failure: " + e.info.get_error_type()).c_str(), QUOR_LOG_LEVEL_ERROR,
                                  "%s", e.get_message().c_str());
                if (errors.first_report(key, "plcregister_exp." + e.info.get_error_type()))
                    PlcUtil::handle_error_info(e.info, status);
                note_not_written(i, source, data_name, WriteErrorState::FAILED, errors);
            } catch (const WriteRangeRefusal& e) {
                // Value after value may be refused: each is counted, the log hears of them once an
                // interval.
                const uint64_t count = errors.refused(i, text_of(wreg->address_text), e.value);
                quor_log_repeated(range_key(i).c_str(), QUOR_LOG_LEVEL_ERROR,
                                  "%s value %s of %s:%s is outside the range of %s: not written to register %s (%llu "
                                  "refused in this run)",
                                  LOOP, quor::core::cutForEcho(e.value).c_str(), quor::core::cutForEcho(source).c_str(),
                                  quor::core::cutForEcho(data_name).c_str(), dtype_text(wreg->dtype),
                                  quor::core::cutForEcho(text_of(wreg->address_text)).c_str(),
                                  static_cast<unsigned long long>(count));
            }
        }
    } catch (PlcInterruptException&) {
        // Every value still queued at a stop meets the stop event.
        count_not_written(column, i, WriteErrorState::STOPPED, errors);
    } catch (PlcNetworkException& e) {
        if (errors.first_report(WriteErrorState::NETWORK_KEY, "network." + e.get_operation_string()))
            PlcUtil::handle_plc_network_exception(e, status);
        count_not_written(column, i, WriteErrorState::FAILED, errors);
    } catch (PlcFrameworkException& e) {
        if (errors.first_report(key, e.get_message())) PlcUtil::handle_plc_fw_exception(e, status);
        count_not_written(column, i, WriteErrorState::FAILED, errors);
    } catch (PlcException& e) {
        if (errors.first_report(key, e.get_error_cause_string())) PlcUtil::handle_plc_exception(e, status);
        count_not_written(column, i, WriteErrorState::FAILED, errors);
        return false;
    } catch (const std::exception& e) {
        // No PLC failure (memory, a lower layer, the framework): nothing says the next write
        // would fare better, so the loop ends and the run with it, as the reader's does.
        internal_failure(e.what(), key, errors);
        count_not_written(column, i, WriteErrorState::FAILED, errors);
        return false;
    } catch (...) {
        internal_failure("unknown exception", key, errors);
        count_not_written(column, i, WriteErrorState::FAILED, errors);
        return false;
    }
    return true;
}

void PlcWriteActionThread::internal_failure(const char* what, const std::string& key, WriteErrorState& errors) const {
    quor_log(QUOR_LOG_LEVEL_ERROR, "%s write failed: %s", LOOP, quor::core::cutForEcho(text_of(what)).c_str());
    if (errors.first_report(key, "internal")) add_error(plc->pctx.status, base::PLC_STATUS_INTERNAL, nullptr);
}

}  // namespace corvantaquor::component::standard::action::commons::plc
