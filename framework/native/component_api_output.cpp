// The native interface's output side and instance services: out-columns and their inserts,
// files of file-type columns, status records, logging, time, the interval loop, running
// information and the database handle. Every function keeps its failure as the calling thread's
// last API error (component_api.h) and lets no exception out, except _quor_test_api.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "column_setup_pass.h"
#include "component_api.h"
#include "component_instance_c.h"
#include "database_corvanta.h"
#include "file_type_helper.h"
#include "insert_failure_log.h"
#include "logging.h"
#include "quor_exception.h"
#include "quor_status.h"
#include "quorframework.h"
#include "repeated_line.h"

using namespace quor::core;
using fw::ComponentInstanceC;
using fw::OutColumnHandle;
using time::QuorTime;

namespace {

// What a QUOR_FILE* points at: the component's FILE*, then the framework's part.
struct FileHandle : QUOR_FILE {
    FileHandle() { fp = nullptr; }
    std::string path;  // the temporary file in the file-type data directory
    OutColumnHandle* column = nullptr;
};

FileHandle* fromFile(QUOR_FILE* file) { return static_cast<FileHandle*>(file); }

fw::QuorStatusImpl* fromStatus(QUOR_STATUS status) { return static_cast<fw::QuorStatusImpl*>(status); }

QuorTime timeOf(quor_time_t ts) { return QuorTime(static_cast<int64_t>(ts)); }

// A time of 0 given to a confirmed time or a file means now (inserts leave it to the engine).
QuorTime nowIfZero(quor_time_t ts) { return ts == 0 ? QuorTime::now() : timeOf(ts); }

// Counted in the handle's own tally: no locked instruction on the insert path.
__attribute__((always_inline)) inline void reportOutput(OutColumnHandle& handle, uint64_t items, uint64_t bytes) {
    if (bytes == 0) return;
    handle.tally.add(items, bytes);
    handle.instance->getRunStatus().markOutputChanged();
}

// Removes a file of the store that no column value will reference. A store that refuses it (the
// refusal that failed the insert, often) lists it and removes it at the next temporary file or
// deletion pass once it takes files again.
void removeTemporary(const OutColumnHandle& column, const std::string& path) noexcept {
    column.instance->getDatabase()->fileStore().removeAbandoned(path);
}

// The interval loop's arithmetic stays inside the 64-bit range whatever the start and interval.
QuorTime tickAt(QuorTime first, int64_t index, int64_t interval) {
    int64_t offset = db::saturatingMultiply(index, interval);
    return QuorTime(db::saturatingAdd(first.nanoseconds(), offset));
}

constexpr int64_t INTERVAL_EARLY_WAKE_NS = 50'000'000;

// The counters of repeated lines logged on threads bound to no instance; never destroyed, so a
// thread logging while the process exits finds it whole.
RepeatedLines& unboundRepeatedLines = *new RepeatedLines();

// One occurrence of a repeated failure, tagged with the instance (none: untagged); the text is
// formatted only when its line is due.
void logRepeated(fw::ComponentInstance* instance, const char* key, int level, const char* format,
                 va_list args) noexcept {
    try {
        const std::string_view name = key != nullptr ? key : "";
        RepeatedLineTurn turn = (instance != nullptr ? instance->repeatedLine(name) : unboundRepeatedLines.of(name)).occur();
        if (!turn.write) return;
        const std::string text = formatText(format, args);
        if (instance != nullptr)
            instance->writeRepeatedLine(name, static_cast<Level>(level), text, turn);
        else
            writeLog(static_cast<Level>(level), "%s%s", text.c_str(), RepeatedLine::suffix(turn).c_str());
    } catch (...) {
        // Logging needs memory; without it the line is lost.
    }
}

// The last line of a repeated failure: the occurrences not yet written, whatever the interval.
void logRepeatedEnd(fw::ComponentInstance* instance, const char* key, int level, const char* format,
                    va_list args) noexcept {
    try {
        const std::string_view name = key != nullptr ? key : "";
        RepeatedLineTurn turn = (instance != nullptr ? instance->repeatedLine(name) : unboundRepeatedLines.of(name)).flush();
        if (!turn.write) return;
        const std::string text = formatText(format, args) + RepeatedLine::closingSuffix(turn);
        if (instance != nullptr)
            instance->log(static_cast<Level>(level), "%s", text.c_str());
        else
            writeLog(static_cast<Level>(level), "%s", text.c_str());
    } catch (...) {
    }
}

}  // namespace

extern "C" {

QUOR_OUTCOLUMN quor_outport_create_column(QUOR_COMPONENT comp, int port, const char* name,
                                          QUOR_DATA_TYPE type, QUOR_COLUMN_OPTIONS options) {
    try {
        ComponentInstanceC* instance = ComponentInstanceC::fromHandle(comp);
        db::ColumnOptions dbOptions = fw::getDbOptionsFrom(options);
        uint8_t number = fw::checkedOutPort(*instance, port);
        db::Column column = instance->getOutPort(number).createColumn(name, type.type, type.array, dbOptions);
        return instance->addOutColumn(number, column);
    } catch (...) {
        fw::handleApiException("quor_outport_create_column");
        return nullptr;
    }
}

bool quor_component_begin_column_setup(QUOR_COMPONENT comp) {
    try {
        fw::beginColumnSetup(ComponentInstanceC::fromHandle(comp)->getDatabase());
        return true;
    } catch (...) {
        fw::handleApiException("quor_component_begin_column_setup");
        return false;
    }
}

bool quor_component_end_column_setup(QUOR_COMPONENT) {
    try {
        fw::endColumnSetup();
        return true;
    } catch (...) {
        fw::handleApiException("quor_component_end_column_setup");
        return false;
    }
}

bool quor_outcolumn_insert_ts(QUOR_OUTCOLUMN col, const void* value, quor_time_t ts) {
    OutColumnHandle* handle = ComponentInstanceC::fromOutColumn(col);
    try {
        reportOutput(*handle, 1, handle->column.insertSingleValue(value, timeOf(ts)));
        fw::noteInsertAccepted(handle->column);
        return true;
    } catch (...) {
        fw::handleInsertException("quor_outcolumn_insert_ts", &handle->column);
        return false;
    }
}

bool quor_outcolumn_insert(QUOR_OUTCOLUMN col, const void* value) { return quor_outcolumn_insert_ts(col, value, 0); }

bool quor_outcolumn_insert_binary_ts(QUOR_OUTCOLUMN col, const void* data, size_t size, quor_time_t ts) {
    OutColumnHandle* handle = ComponentInstanceC::fromOutColumn(col);
    try {
        reportOutput(*handle, 1, handle->column.insertSingleValue(data, static_cast<uint64_t>(size), timeOf(ts)));
        fw::noteInsertAccepted(handle->column);
        return true;
    } catch (...) {
        fw::handleInsertException("quor_outcolumn_insert_binary_ts", &handle->column);
        return false;
    }
}

bool quor_outcolumn_insert_binary(QUOR_OUTCOLUMN col, const void* data, size_t size) {
    return quor_outcolumn_insert_binary_ts(col, data, size, 0);
}

bool quor_outcolumn_insert_multisamples(QUOR_OUTCOLUMN col, const void* values, quor_time_t ts, size_t count) {
    if (count == 0) return true;
    OutColumnHandle* handle = ComponentInstanceC::fromOutColumn(col);
    try {
        reportOutput(*handle, count, handle->column.insertMultipleValues(values, count, timeOf(ts)));
        fw::noteInsertAccepted(handle->column);
        return true;
    } catch (...) {
        fw::handleInsertException("quor_outcolumn_insert_multisamples", &handle->column);
        return false;
    }
}

void quor_outport_register_confirmed_time(QUOR_COMPONENT comp, int port, quor_time_t ts) {
    try {
        ComponentInstanceC* instance = ComponentInstanceC::fromHandle(comp);
        instance->getOutPort(fw::checkedOutPort(*instance, port)).registerConfirmedTime(nowIfZero(ts));
    } catch (...) {
        fw::handleApiException("quor_outport_register_confirmed_time");
    }
}

QUOR_FILE* quor_outcolumn_open_file(QUOR_OUTCOLUMN col) {
    OutColumnHandle* column = nullptr;
    try {
        column = ComponentInstanceC::fromOutColumn(col);
        if (column->column.info().dataType != db::DataType::File)
            throw QuorException(ErrorId::FW_NOT_INSERT_FILE_NON_FILE_TYPE);
        auto handle = std::make_unique<FileHandle>();
        handle->column = column;
        try {
            handle->path = column->instance->getDatabase()->fileStore().makeTempfileName().string();
        } catch (const std::filesystem::filesystem_error& e) {
            throw QuorSysException(ErrorId::FW_NOT_OPEN_FILE_FILE_TYPE_COLUMN, e.code().value(), e.path1());
        }
        // The store created the file exclusively; it is opened again without following a link
        // that might have replaced it since.
        int fd = ::open(handle->path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) handle->fp = ::fdopen(fd, "w");
        if (fd < 0 || handle->fp == nullptr) {
            int error = errno;
            if (fd >= 0) ::close(fd);
            removeTemporary(*column, handle->path);
            throw QuorSysException(ErrorId::FW_NOT_OPEN_FILE_FILE_TYPE_COLUMN, error, handle->path);
        }
        return handle.release();
    } catch (...) {
        // The open is the first step of an insert: a store that refuses every file a writer
        // opens costs the log a line an interval, counted with the column's other failures.
        fw::handleInsertException("quor_outcolumn_open_file", column != nullptr ? &column->column : nullptr);
        return nullptr;
    }
}

bool quor_outcolumn_insert_file(QUOR_FILE* file, quor_time_t ts, const QUOR_FILE_METAINFO* meta) {
    if (file == nullptr) return false;
    std::unique_ptr<FileHandle> handle(fromFile(file));
    const db::Column& column = handle->column->column;
    std::string storedPath;
    try {
        // The size is where the end lies once everything the component wrote is flushed; a
        // failure of any step loses data, so the file never reaches the store.
        long size = -1;
        int error = 0;
        if (std::fseek(handle->fp, 0, SEEK_END) != 0 || (size = std::ftell(handle->fp)) < 0) error = errno;
        if (std::fclose(handle->fp) != 0 && error == 0) error = errno != 0 ? errno : EIO;
        handle->fp = nullptr;
        if (error != 0) throw QuorSysException(ErrorId::FW_NOT_OPEN_FILE_FILE_TYPE_COLUMN, error, handle->path);

        QuorTime time = nowIfZero(ts);
        storedPath = handle->column->instance->getDatabase()
                         ->fileStore()
                         .registerFileByMove(column, handle->path, column.info().options.storageGroup, time)
                         .string();
        const char* mediaType = meta != nullptr && meta->media_type != nullptr ? meta->media_type : "";
        const char* fileName = meta != nullptr && meta->filename != nullptr ? meta->filename : "";
        db::FileTypeData reference(storedPath, static_cast<uint64_t>(size), mediaType, fileName,
                                   meta != nullptr ? timeOf(meta->begin_timestamp) : QuorTime(0),
                                   meta != nullptr ? timeOf(meta->end_timestamp) : QuorTime(0));
        const uint64_t written = column.insertSingleValue(reference, time);
        storedPath.clear();  // referenced now: the file belongs to the column
        // The file's size counts, not the reference's.
        if (written != 0) reportOutput(*handle->column, 1, static_cast<uint64_t>(size));
        fw::noteInsertAccepted(column);
        return true;
    } catch (...) {
        // Every step is part of one insert into the column, counted with its other failures: a
        // writer refused at its full rate costs the log a line an interval.
        fw::handleInsertException("quor_outcolumn_insert_file", &column);
        if (handle->fp != nullptr) std::fclose(handle->fp);
        // Once the handle is gone nobody can reach the file again. A file stored under the
        // value's name but refused by the column goes too: left there, it would refuse the
        // writer's retry of the same value (the move never replaces) until its expiry.
        removeTemporary(*handle->column, storedPath.empty() ? handle->path : storedPath);
        return false;
    }
}

void quor_outcolumn_dispose_file(QUOR_FILE* file) {
    if (file == nullptr) return;
    std::unique_ptr<FileHandle> handle(fromFile(file));
    try {
        if (handle->fp != nullptr && std::fclose(handle->fp) != 0)
            writeLog(Level::ERROR, "close file %s failed", handle->path.c_str());
    } catch (...) {
    }
    removeTemporary(*handle->column, handle->path);
}

quor_time_t quor_outcolumn_written_until(QUOR_OUTCOLUMN col) {
    try {
        std::optional<QuorTime> until = ComponentInstanceC::fromOutColumn(col)->column.writtenUntil();
        if (!until) return UINT64_MAX;
        return static_cast<quor_time_t>(std::max<int64_t>(until->nanoseconds(), 0));
    } catch (...) {
        fw::handleApiException("quor_outcolumn_written_until");
        return 0;
    }
}

QUOR_STATUS quor_status_alloc(void) {
    try {
        return new fw::QuorStatusImpl();
    } catch (...) {
        fw::handleApiException("quor_status_alloc");
        return nullptr;
    }
}

void quor_status_free(QUOR_STATUS status) { delete fromStatus(status); }

void quor_status_clear(QUOR_STATUS status) {
    if (status != nullptr) fromStatus(status)->clear();
}

void quor_status_set_total_emission_count(QUOR_STATUS status, uint64_t value) {
    if (status != nullptr) fromStatus(status)->totalEmissionCount = value;
}

void quor_status_set_total_emission_bytes(QUOR_STATUS status, uint64_t value) {
    if (status != nullptr) fromStatus(status)->totalEmissionBytes = value;
}

void quor_status_set_total_received_count(QUOR_STATUS status, uint64_t value) {
    if (status != nullptr) fromStatus(status)->totalReceivedCount = value;
}

void quor_status_set_total_received_bytes(QUOR_STATUS status, uint64_t value) {
    if (status != nullptr) fromStatus(status)->totalReceivedBytes = value;
}

void quor_status_add_error(QUOR_STATUS status, QUOR_ERROR_INFO info) {
    if (status == nullptr) return;
    try {
        fw::QuorError error;
        error.index = static_cast<uint8_t>(info._error_type_index & 0xFF);
        for (const QUOR_ERROR_PARAM& p : info._error_parameter) {
            // Read as a plain int: a component may store any number in the enum's four bytes,
            // and a value outside the enumerators must not be loaded as one.
            int type;
            std::memcpy(&type, &p.type, sizeof type);
            if (type == _QUOR_ERROR_PARAM_TYPE_END) break;
            switch (type) {
            case _QUOR_ERROR_PARAM_TYPE_I64: error.parameters.emplace_back(static_cast<int64_t>(p.i64)); break;
            case _QUOR_ERROR_PARAM_TYPE_U64: error.parameters.emplace_back(static_cast<uint64_t>(p.u64)); break;
            case _QUOR_ERROR_PARAM_TYPE_DBL: error.parameters.emplace_back(p.dbl); break;
            case _QUOR_ERROR_PARAM_TYPE_STR: error.parameters.emplace_back(p.str); break;
            default: break;  // an unknown type carries nothing
            }
        }
        fromStatus(status)->addOrCountError(std::move(error));
    } catch (...) {
        fw::handleApiException("quor_status_add_error");
    }
}

void quor_status_remove_errors(QUOR_STATUS status, int error_type_index) {
    if (status == nullptr) return;
    // Stored as the index's low byte, as quor_status_add_error stores it.
    const auto index = static_cast<uint8_t>(error_type_index & 0xFF);
    std::erase_if(fromStatus(status)->errors, [index](const fw::QuorError& e) { return e.index == index; });
}

void quor_component_register_status(QUOR_COMPONENT comp, QUOR_STATUS status) {
    if (status == nullptr) return;
    try {
        ComponentInstanceC* instance = ComponentInstanceC::fromHandle(comp);
        fw::QuorStatusImpl* record = fromStatus(status);
        record->instanceStatus = static_cast<int32_t>(instance->getStatus());
        instance->getRunStatus().registerComponentStatus(*record);
    } catch (...) {
        fw::logApiException("quor_component_register_status");
    }
}

bool quor_component_runnable(QUOR_COMPONENT comp) {
    ComponentInstanceC* instance = ComponentInstanceC::fromHandle(comp);
    // Asked at every turn of a component's loop: a status registration held within its write
    // interval is written once the interval has passed, though no registration follows, and the
    // inserts its out-columns hold are handed over though no insert follows.
    instance->getRunStatus().flushHeldStatusIfDue();
    instance->retryHeldInsertsIfDue();
    return instance->getStatus() == fw::InstanceStatus::Running;
}

//   first tick: start when start lies more than 50 ms ahead (woken 50 ms early, then sleeping
//               exactly); otherwise the first start + m x interval after now
//   tick k:     first + (k - 1) x interval, k from 1
//   each tick:  late by more than one interval -> skipped (never run in a burst); else sleep
//               until it and call proc with it and the number of ticks skipped since the last call
//   ends:       the instance no longer Running, or a stop during a sleep -> true;
//               proc returns false -> false
bool quor_component_interval_call(QUOR_COMPONENT comp,
                                  bool (*proc)(QUOR_COMPONENT, void*, quor_time_t, int, QUOR_STATUS), void* arg,
                                  quor_time_t start, uint64_t interval_us) {
    ComponentInstanceC* instance = ComponentInstanceC::fromHandle(comp);
    // A zero interval would never advance the tick: the loop would skip ticks without end.
    if (interval_us == 0 || interval_us > static_cast<uint64_t>(INT64_MAX / 1000) || proc == nullptr) {
        try {
            throw QuorException(ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED,
                                proc == nullptr ? "proc" : "interval_us");
        } catch (...) {
            fw::handleApiException("quor_component_interval_call");
        }
        return false;
    }
    const int64_t interval = static_cast<int64_t>(interval_us) * 1000;
    const QuorTime now = QuorTime::now();
    QuorTime first = start == 0 ? now : timeOf(start);
    if (now < first - INTERVAL_EARLY_WAKE_NS) {
        if (!instance->sleepUntil(first - INTERVAL_EARLY_WAKE_NS)) return true;
    } else {
        int64_t passed = now - first;  // negative when start lies less than 50 ms ahead
        first = tickAt(first, passed / interval + 1, interval);
    }

    uint64_t lastCalled = 0;
    for (uint64_t k = 1; instance->getStatus() == fw::InstanceStatus::Running; ++k) {
        QuorTime tick = tickAt(first, static_cast<int64_t>(k - 1), interval);
        QuorTime current = QuorTime::now();
        if (tickAt(tick, 1, interval) < current) {
            // Straight to the first tick late by at most one interval: k' x interval >= now - first.
            uint64_t late = static_cast<uint64_t>(current - first);
            uint64_t next = (late + static_cast<uint64_t>(interval) - 1) / static_cast<uint64_t>(interval);
            if (next > k) k = next - 1;
            continue;
        }
        if (!instance->sleepUntil(tick)) return true;
        instance->retryHeldInsertsIfDue();
        uint64_t skipped = k - 1 - lastCalled;
        if (!proc(comp, arg, static_cast<quor_time_t>(tick.nanoseconds()),
                  skipped > INT_MAX ? INT_MAX : static_cast<int>(skipped), instance->getStatusHandle()))
            return false;
        lastCalled = k;
    }
    return true;
}

quor_time_t quor_timestamp(void) { return static_cast<quor_time_t>(QuorTime::now().nanoseconds()); }

void quor_log(int level, const char* format, ...) {
    // Tested here before anything else: see quor_log_component.
    if (format == nullptr || !logLevelKeeps(level)) return;
    va_list args;
    va_start(args, format);
    try {
        fw::ComponentInstance::vlogCurrentThread(static_cast<Level>(level), format, args);
    } catch (...) {
    }
    va_end(args);
}

void quor_log_component(QUOR_COMPONENT comp, int level, const char* format, ...) {
    // Components trace per value: a line the writer would drop costs two loads and a compare.
    if (format == nullptr || !logLevelKeeps(level)) return;
    va_list args;
    va_start(args, format);
    try {
        ComponentInstanceC::fromHandle(comp)->vlog(static_cast<Level>(level), format, args);
    } catch (...) {
    }
    va_end(args);
}

void quor_log_repeated(const char* key, int level, const char* format, ...) {
    if (format == nullptr || !logLevelKeeps(level)) return;
    va_list args;
    va_start(args, format);
    logRepeated(fw::ComponentInstance::currentThreadInstance().get(), key, level, format, args);
    va_end(args);
}

void quor_log_component_repeated(QUOR_COMPONENT comp, const char* key, int level, const char* format, ...) {
    if (format == nullptr || !logLevelKeeps(level)) return;
    va_list args;
    va_start(args, format);
    logRepeated(ComponentInstanceC::fromHandle(comp), key, level, format, args);
    va_end(args);
}

void quor_log_repeated_end(const char* key, int level, const char* format, ...) {
    if (format == nullptr || !logLevelKeeps(level)) return;
    va_list args;
    va_start(args, format);
    logRepeatedEnd(fw::ComponentInstance::currentThreadInstance().get(), key, level, format, args);
    va_end(args);
}

void quor_log_component_repeated_end(QUOR_COMPONENT comp, const char* key, int level, const char* format, ...) {
    if (format == nullptr || !logLevelKeeps(level)) return;
    va_list args;
    va_start(args, format);
    logRepeatedEnd(ComponentInstanceC::fromHandle(comp), key, level, format, args);
    va_end(args);
}

int quor_current_loglevel(void) { return static_cast<int>(getLogLevel()); }

void quor_set_current_thread_context(QUOR_COMPONENT comp) {
    ComponentInstanceC::fromHandle(comp)->setCurrentThreadContext();
}

bool quor_component_save_running_info(QUOR_COMPONENT comp, const char* key, const void* data, size_t size) {
    try {
        ComponentInstanceC::fromHandle(comp)->saveRunningInfo(key, data, size);
        return true;
    } catch (...) {
        fw::handleApiException("quor_component_save_running_info");
        return false;
    }
}

const void* quor_component_load_running_info(QUOR_COMPONENT comp, const char* key, size_t* size) {
    // Stands for the data of an empty file: null means failure.
    static const uint8_t EMPTY = 0;
    try {
        const std::vector<uint8_t>& content = ComponentInstanceC::fromHandle(comp)->loadRunningInfo(key);
        if (size != nullptr) *size = content.size();
        return content.empty() ? &EMPTY : content.data();
    } catch (const QuorException& e) {
        // A key never saved is a normal outcome: no log line, but the cause is kept.
        fw::keepApiError(e);
        return nullptr;
    } catch (...) {
        fw::logApiException("quor_component_load_running_info");
        return nullptr;
    }
}

void* quor_component_get_db(QUOR_COMPONENT comp) {
    return ComponentInstanceC::fromHandle(comp)->getDatabase()->engineHandle();
}

void _quor_test_api(int kind) {
    if (kind == 0) throw QuorException(ErrorId::CORE_NONE, "foo");
    if (kind == 1) throw std::runtime_error("bar");
}

}  // extern "C"
