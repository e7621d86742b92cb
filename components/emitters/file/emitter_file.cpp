// The native component "File emitter": its definition, premain (parameters and the deletion
// thread), main (the copy loop over in-port 1) and postmain. See emitter_file.h.
//
// Failures of one copy, as the status reports them:
//
//   caught                            status error            parameters              then
//   FileEmitterOutputException        DISK_FULL (3) for 28,   filename, errno, 0      wait (below)
//                                     else IO_ERROR (4)
//   FileEmitterSourceRefusedException IO_ERROR (4)            source, errno, 0        wait (below)
//     (the file store is away or refuses the file for now)
//   FileEmitterSourceGoneException    FILES_DROPPED (7)       the run's count         next value
//     (the file is missing from a store that is there)
//   FileEmitterIoException (source)   IO_ERROR (4)            filename, errno, 0      next value
//     (a reference outside the store, not a regular file)
//   FileEmitterFrameworkException     FRAMEWORK_ERROR (2)     fw, errno, db           next value
//   FileEmitterException code 4       UNSUPPORTED_DATA_TYPE   -                       next value
//   FileEmitterException code 1,      NO_MEMORY (0)           -                       abandon the block
//     std::bad_alloc
//   anything else                     INTERNAL_ERROR (6)      -                       abandon the block
//
// An output folder that refuses a copy, whatever the errno (full 28, quota 122, no right 13, not
// permitted 1, read-only 30, a device fault 5, not a directory 20...), and a file store that does
// not give the file to copy for now (its folder moved away 2, replaced by a file 20, no right to
// it 13, a device fault 5), abandon nothing: the value and every one after it wait in memory, in
// order, and are copied once the folder takes files and the store gives them again (tried once a
// second and at the stop); the refusal shows while any waits (DISK_FULL for 28, else IO_ERROR),
// with the path and errno of the last failure, and the log has one line for it through the
// repeated-line counter. At most WAITING_COPIES_MAX wait: later values, and those still waiting at
// the stop, are dropped and counted (FILES_DROPPED with the run's count, and the log), as is a
// stored file gone from a store that is there. While values wait the read position stays before
// the first of them.
//
// An abandoned block still moves the read position to its end.
#include <json-c/json.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

#include "emitter_file.h"
#include "echo_text.h"
#include "emitter_file_copy.h"
#include "emitter_file_name.h"
#include "quorcomp_json_c.h"
#include "quorcomp_param_status.h"
#include "quorcomp_start_list.h"

namespace corvantaquor::component::standard::emitters::file {

namespace {

struct Counters {
    uint64_t count = 0;
    uint64_t bytes = 0;
};

// A value that could not be copied because the output folder refused it, kept with what its copy
// needs of its in-column.
struct WaitingCopy {
    uint8_t type = 0;
    std::string source;
    std::string data_name;
    std::vector<char> value;  // the QUOR_RECORD_DATA, header and bytes
    quor_time_t timestamp = 0;
};

struct Backlog {
    std::deque<WaitingCopy> copies;
    uint64_t dropped = 0;     // values this run lost to a refusing folder
    // Values stored behind the reader's position (later than the in-port's delay), never
    // copied, as the reader last told: dropped files as well.
    uint64_t passed = 0;
    int error = 0;            // of the last refusal of the folder
    std::string path;
    quor_time_t next_retry = 0;
    LeftTemporaries left;     // of failed copies, which the folder refused to remove at once
    quor_time_t next_removal = 0;
};

void add_error(QUOR_STATUS status, int index) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = index;
    quor_status_add_error(status, info);
}

// An error with a path and an errno, as DISK_FULL and IO_ERROR carry them.
void add_file_error(QUOR_STATUS status, int index, const char* path, int64_t error) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = index;
    info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_STR;
    info._error_parameter[0].str = path;
    info._error_parameter[1].type = _QUOR_ERROR_PARAM_TYPE_I64;
    info._error_parameter[1].i64 = error;
    info._error_parameter[2].type = _QUOR_ERROR_PARAM_TYPE_I64;
    info._error_parameter[2].i64 = 0;
    quor_status_add_error(status, info);
}

void add_framework_error(QUOR_STATUS status, int64_t fw_errno, int64_t sys_errno, int64_t db_errno) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = ERROR_FRAMEWORK_ERROR;
    const int64_t values[3] = {fw_errno, sys_errno, db_errno};
    for (int k = 0; k < 3; ++k) {
        info._error_parameter[k].type = _QUOR_ERROR_PARAM_TYPE_I64;
        info._error_parameter[k].i64 = values[k];
    }
    quor_status_add_error(status, info);
}

struct tm to_tm(quor_time_t ns, int timezone) {
    const time_t seconds = static_cast<time_t>(ns / 1000000000ULL);
    struct tm out {};
    const bool ok = timezone == TZ_UTC ? ::gmtime_r(&seconds, &out) != nullptr : quorcomp_localtime(&seconds, &out) == 0;
    if (!ok) throw FileEmitterException("Time can not be converted", 0, EOVERFLOW);
    return out;
}

// Opening a stored file's reference (101 in quor_stored_file_open) fails with these for a cause
// that may pass, so the copy waits; with any other (not a regular file, a link) it never will.
bool open_may_pass(int error) {
    switch (error) {
    case EACCES: case EPERM: case EIO: case EMFILE: case ENFILE: case ENOMEM: case EINTR: case EAGAIN:
        return true;
    default:
        return false;
    }
}

// A stored reference is opened through the file store alone: a reference that names anything
// outside the file-type data directory (a damaged value, or one another component forged) is
// refused there, and the copy reports it as the IO_ERROR of that path. A store that is away (its
// folder moved, replaced, refused) or refuses the file for a cause that may pass holds the copy
// until it gives the file; a file gone from a store that is there is dropped.
int open_stored_source(const char* path) {
    const int fd = quor_stored_file_open(path);
    if (fd < 0) {
        const QUOR_API_ERROR api = quor_get_api_error();
        const int error = api.system_errno != 0 ? api.system_errno : EACCES;
        const std::string what = std::string("Source file can not open (") + path + ")";
        constexpr uint32_t OPEN_FAILED = 0x03000024u;  // 101: the file's open, after its resolution
        if (api.code == QUOR_API_ERROR_FILE_STORE_AWAY || error == EIO ||
            (api.code == OPEN_FAILED && open_may_pass(error)))
            throw FileEmitterSourceRefusedException(what, error, path);
        if (error == ENOENT) throw FileEmitterSourceGoneException(what, error, path);
        throw FileEmitterIoException(what, error, path);
    }
    return fd;
}

void copy_value(CONTEXT& context, const QUOR_INCOLUMN& column, const QUOR_RECORD_DATA* data, Counters& counters,
                LeftTemporaries& left) {
    if (column.data_type.type != QUOR_TYPE_FILE)
        throw FileEmitterException("Data type(" + std::to_string(column.data_type.type) + ") is not supported (" +
                                       (column.source_component != nullptr ? column.source_component : "") + ":" +
                                       (column.data_name != nullptr ? column.data_name : "") + ")",
                                   FileEmitterException::UNSUPPORTED_DATA_TYPE);
    const QUOR_FILE_INFO info = QUOR_RECORD_GET_FILE_INFO(data->data, data->data_size);
    if (info.file_path == nullptr) {
        const QUOR_API_ERROR api = quor_get_api_error();
        throw FileEmitterFrameworkException("File reference can not be decoded", static_cast<int>(api.code),
                                            api.system_errno, api.db_errno);
    }
    const char* filename = info.filename != nullptr ? info.filename : "";
    // Lines a file, at the rate files come (and again at every try while the folder refuses
    // them): the first at once, then counted, as every such line.
    quor_log_repeated("file info", QUOR_LOG_LEVEL_INFO,
                      "file info %" PRIu64 ": \"%s\" \"%s\" %" PRIu64 " filename=%s begin=%" PRIu64 " end=%" PRIu64,
                      data->timestamp, info.file_path, info.media_type != nullptr ? info.media_type : "",
                      info.file_size, filename, info.begin_timestamp, info.end_timestamp);
    const char* extension = media_type_extension(info.media_type);
    quor_log_repeated("extension", QUOR_LOG_LEVEL_INFO, "extension=%s", extension);

    const struct tm moment =
        to_tm(info.begin_timestamp != 0 ? info.begin_timestamp : data->timestamp, context.timezone);
    const bool range = info.begin_timestamp != 0 && info.end_timestamp != 0;
    const struct tm end = range ? to_tm(info.end_timestamp, context.timezone) : moment;
    const OutputName name = make_output_name(context.section, column.source_component, filename, extension, moment,
                                             range ? &moment : nullptr, range ? &end : nullptr);
    copy_into_tree(context.output_dir, moment, name, info.file_path, open_stored_source, &left);

    counters.count += 1;
    counters.bytes += info.file_size;
    quor_status_set_total_emission_count(context.status, counters.count);
    quor_status_set_total_emission_bytes(context.status, counters.bytes);
}

enum class Outcome { Next, Refused, Abandon };

// The copy waits, and every later value behind it, until the next try.
template <class Refusal>
Outcome wait_for_retry(Backlog& backlog, const Refusal& e) {
    backlog.error = e.get_error();
    backlog.path = e.get_filename();
    backlog.next_retry = quor_timestamp() + WAITING_RETRY_NS;
    return Outcome::Refused;
}

// Copies one value and turns its failure into a status error: Next to go on, Refused when the
// output folder refuses it (noted in the backlog, reported while values wait), Abandon when the
// rest of the block must be abandoned.
Outcome copy_or_report(CONTEXT& context, const QUOR_INCOLUMN& column, const QUOR_RECORD_DATA* data,
                       Counters& counters, Backlog& backlog) {
    QUOR_STATUS status = context.status;
    try {
        copy_value(context, column, data, counters, backlog.left);
        return Outcome::Next;
    } catch (const FileEmitterOutputException& e) {
        // Met again at every try while the folder refuses: once, then once a minute.
        quor_log_repeated("output folder refuses", QUOR_LOG_LEVEL_ERROR,
                          "%s: the output folder refuses files; %zu files wait until it takes them",
                          e.get_message().c_str(), backlog.copies.size() + 1);
        return wait_for_retry(backlog, e);
    } catch (const FileEmitterSourceRefusedException& e) {
        quor_log_repeated("file store refuses", QUOR_LOG_LEVEL_ERROR,
                          "%s: the file store does not give its files; %zu files wait until it does",
                          e.get_message().c_str(), backlog.copies.size() + 1);
        return wait_for_retry(backlog, e);
    } catch (const FileEmitterSourceGoneException& e) {
        backlog.dropped += 1;
        quor_log_repeated("stored file gone", QUOR_LOG_LEVEL_ERROR,
                          "%s: the stored file is gone from the file store, not copied (%" PRIu64
                          " files dropped in this run)",
                          e.get_message().c_str(), backlog.dropped);
        return Outcome::Next;
    } catch (const FileEmitterIoException& e) {
        // A reference refused is refused at every value that names it: once, then counted.
        quor_log_repeated(e.get_message().c_str(), QUOR_LOG_LEVEL_ERROR, "%s", e.get_message().c_str());
        add_file_error(status, ERROR_IO_ERROR, e.get_filename().c_str(), e.get_error());
        return Outcome::Next;
    } catch (const FileEmitterFrameworkException& e) {
        quor_log_repeated(e.get_message().c_str(), QUOR_LOG_LEVEL_ERROR, "%s", e.get_message().c_str());
        add_framework_error(status, e.get_fw_errno(), e.get_sys_errno(), e.get_db_errno());
        return Outcome::Next;
    } catch (const FileEmitterException& e) {
        if (e.get_code() == FileEmitterException::UNSUPPORTED_DATA_TYPE) {
            // Met at every value of such a column, a line per value: once, then counted.
            quor_log_repeated("unsupported data type", QUOR_LOG_LEVEL_WARNING, "%s: such values are skipped",
                              e.get_message().c_str());
            add_error(status, ERROR_UNSUPPORTED_DATA_TYPE);
            return Outcome::Next;
        }
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", e.get_message().c_str());
        add_error(status, e.get_code() == FileEmitterException::NO_MEMORY ? ERROR_NO_MEMORY : ERROR_INTERNAL_ERROR);
        return Outcome::Abandon;
    } catch (const std::bad_alloc&) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", "Allocation error");
        add_error(status, ERROR_NO_MEMORY);
        return Outcome::Abandon;
    } catch (const std::exception& e) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", e.what());
        add_error(status, ERROR_INTERNAL_ERROR);
        return Outcome::Abandon;
    }
}

// Keeps a value for a later copy, or drops and counts it when WAITING_COPIES_MAX wait already.
void keep_waiting(Backlog& backlog, const QUOR_INCOLUMN& column, const QUOR_RECORD_DATA* data) {
    if (backlog.copies.size() >= WAITING_COPIES_MAX) {
        backlog.dropped += 1;
        quor_log_repeated("files dropped", QUOR_LOG_LEVEL_ERROR,
                          "File dropped: the output folder refuses files and %zu files wait for it, the most kept (%" PRIu64
                          " dropped in this run)",
                          backlog.copies.size(), backlog.dropped);
        return;
    }
    WaitingCopy copy;
    copy.type = column.data_type.type;
    copy.source = column.source_component != nullptr ? column.source_component : "";
    copy.data_name = column.data_name != nullptr ? column.data_name : "";
    const char* bytes = reinterpret_cast<const char*>(data);
    copy.value.assign(bytes, bytes + sizeof(QUOR_RECORD_DATA) + data->data_size);
    copy.timestamp = data->timestamp;
    backlog.copies.push_back(std::move(copy));
}

// Copies the waiting values, oldest first, up to the first the folder still refuses; not before
// the backlog's next try unless now.
void retry_waiting(CONTEXT& context, Backlog& backlog, Counters& counters, bool now) {
    if (backlog.copies.empty()) return;
    const quor_time_t t = quor_timestamp();
    if (!now && t < backlog.next_retry) return;
    backlog.next_retry = t + WAITING_RETRY_NS;
    while (!backlog.copies.empty()) {
        const WaitingCopy& copy = backlog.copies.front();
        QUOR_INCOLUMN column{};
        column.data_type.type = copy.type;
        column.source_component = copy.source.c_str();
        column.data_name = copy.data_name.c_str();
        const auto* data = reinterpret_cast<const QUOR_RECORD_DATA*>(copy.value.data());
        const Outcome outcome = copy_or_report(context, column, data, counters, backlog);
        if (outcome == Outcome::Refused) return;
        backlog.copies.pop_front();
        if (outcome == Outcome::Abandon) return;
    }
    quor_log(QUOR_LOG_LEVEL_INFO,
             "the output folder and the file store take files again: every waiting file is copied");
}

// Removes the temporary files failed copies left, at most once every WAITING_RETRY_NS unless now.
void remove_left(CONTEXT& context, Backlog& backlog, bool now) {
    if (backlog.left.empty()) return;
    const quor_time_t t = quor_timestamp();
    if (!now && t < backlog.next_removal) return;
    backlog.next_removal = t + WAITING_RETRY_NS;
    if (const size_t removed = backlog.left.remove(context.output_dir))
        quor_log(QUOR_LOG_LEVEL_INFO, "%zu temporary files of failed copies are removed from the output folder",
                 removed);
}

// DISK_FULL for errno 28, else IO_ERROR, while values wait; FILES_DROPPED once one was lost, to
// the folder or passed over by the reader.
void report_backlog(QUOR_STATUS status, const Backlog& backlog) {
    if (!backlog.copies.empty())
        add_file_error(status, backlog.error == ENOSPC ? ERROR_DISK_FULL : ERROR_IO_ERROR, backlog.path.c_str(),
                       backlog.error);
    if (backlog.dropped + backlog.passed != 0) {
        QUOR_ERROR_INFO info{};
        info._error_type_index = ERROR_FILES_DROPPED;
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_U64;
        info._error_parameter[0].u64 = backlog.dropped + backlog.passed;
        quor_status_add_error(status, info);
    }
}

// The deletion thread's problems go into every record's status until its next pass.
void add_pending_errors(CONTEXT& context) {
    std::lock_guard<std::mutex> lock(context.pending_mutex);
    for (const PendingError& pending : context.pending_errors)
        add_file_error(context.status, pending.error_type, pending.path.c_str(), pending.error);
}

// The value entry at index i, or null when the record has none there or it does not fit the
// record (a damaged record never leads a read past its end).
const QUOR_RECORD_DATA* value_at(const QUOR_RECORD* record, uint16_t i) {
    const QUOR_RECORD_DATA* data = QUOR_RECORD_GET_DATA(record, i);
    if (data == nullptr) return nullptr;
    const size_t offset = record->offset[i];
    if (offset > record->data_size || record->data_size - offset < sizeof(QUOR_RECORD_DATA) ||
        record->data_size - offset - sizeof(QUOR_RECORD_DATA) < data->data_size || data->data_size == 0)
        return nullptr;
    return data;
}

// Copies the values of one block's records, up to a failure that abandons the block; while
// values wait for the folder the block's values wait after them.
void copy_block(CONTEXT& context, const QUOR_COLUMN_READ_RESULT* rr, Counters& counters, Backlog& backlog) {
    const QUOR_INCOLUMN_LIST* list = rr->incolumn_list;
    size_t offset = 0;
    while (offset < rr->buffer_size) {
        if (rr->buffer_size - offset < sizeof(QUOR_RECORD)) break;
        const QUOR_RECORD* record = reinterpret_cast<const QUOR_RECORD*>(rr->buffer + offset);
        const size_t size = record->data_size;
        if (size < sizeof(QUOR_RECORD) + sizeof(uint32_t) * record->data_count || size > rr->buffer_size - offset) {
            quor_log_repeated("record does not fit", QUOR_LOG_LEVEL_ERROR,
                              "record of %zu bytes at %zu does not fit the read block", size, offset);
            break;
        }
        offset += size;
        bool has_values = false;
        for (uint16_t i = 0; i < record->data_count && !has_values; ++i) has_values = value_at(record, i) != nullptr;
        if (!has_values) continue;

        quor_status_clear(context.status);
        bool abandon = false;
        for (uint16_t i = 0; i < record->data_count && !abandon; ++i) {
            const QUOR_RECORD_DATA* data = value_at(record, i);
            if (data == nullptr || list == nullptr || i >= list->column_count) continue;
            if (!backlog.copies.empty()) {
                keep_waiting(backlog, list->incolumns[i], data);
                continue;
            }
            const Outcome outcome = copy_or_report(context, list->incolumns[i], data, counters, backlog);
            if (outcome == Outcome::Refused) keep_waiting(backlog, list->incolumns[i], data);
            abandon = outcome == Outcome::Abandon;
        }
        report_backlog(context.status, backlog);
        add_pending_errors(context);
        quor_component_register_status(context.component, context.status);
        if (abandon) break;
    }
}

// The read position a restart may go on from: the end of the block, or just before the first
// value still waiting. The reader's mark of each column's own position is saved first: a column
// read behind the others (its late values read apart, one cut at its own end at the stop) is
// resumed from where it stood.
void save_position(QUOR_COMPONENT component, QUOR_CONTINUOUS_READER* reader, const Backlog& backlog,
                   quor_time_t block_end) {
    const quor_time_t end = backlog.copies.empty() ? block_end : backlog.copies.front().timestamp - 1;
    char iso[64];
    quorcomp_ts2str_iso_local(iso, sizeof iso, end);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "set last search time: %s (%" PRIu64 ")", iso, end);
    const uint64_t mark = quor_continuous_reader_mark(reader, end);
    if (mark == 0 || !quor_continuous_reader_save_mark(reader, mark)) {
        const QUOR_API_ERROR api = quor_get_api_error();
        quor_log_repeated("read positions", QUOR_LOG_LEVEL_ERROR,
                          "columns' own read positions not saved [code:0x%08x errno:%d]: the next run resumes every "
                          "column from the read position",
                          api.code, api.system_errno);
    }
    quorcomp_set_last_search_time(component, &end);
}

struct ReaderRelease {
    void operator()(QUOR_CONTINUOUS_READER* reader) const { quor_continuous_reader_release(reader); }
};

bool constructor(QUOR_COMPONENT, QUOR_STATUS) { return true; }

// A refused parameter: one ERROR line naming the key, the value and what is allowed, and
// PARAMETER_PARSE_ERROR with the key and the value (without them for a text that is no JSON
// object).
void refuse_parameter(QUOR_COMPONENT component, QUOR_STATUS status, const char* text,
                      const quorcomp::params::Fault& fault) {
    if (fault.path.empty()) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Can not parse parameter [%s]: %s", quor::core::cutForEcho(text).c_str(),
                 fault.reason.c_str());
        QUOR_ERROR_INFO info{};
        info._error_type_index = ERROR_PARAMETER_PARSE_ERROR;
        quor_status_add_error(status, info);
    } else {
        quorcomp::params::add_fault_error(status, ERROR_PARAMETER_PARSE_ERROR, fault);
    }
    quor_component_register_status(component, status);
}

// The output directory, made when missing (one level, as a copy would make it): a start whose
// copies could never be written fails with the IO_ERROR of that path instead.
bool prepare_output_dir(QUOR_COMPONENT component, QUOR_STATUS status, const char* dir) {
    struct stat st {};
    int error = 0;
    if (::stat(dir, &st) != 0) {
        error = errno;
        if (error == ENOENT) {
            quor_log(QUOR_LOG_LEVEL_INFO, "Output directory does not exist[%s]", dir);
            error = ::mkdir(dir, 0755) == 0 || errno == EEXIST ? 0 : errno;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        error = ENOTDIR;
    }
    if (error == 0) return true;
    quor_log(QUOR_LOG_LEVEL_ERROR, "Output directory can not create[%s] [errno:%d msg:%s]", dir, error,
             std::strerror(error));
    add_file_error(status, error == ENOSPC ? ERROR_DISK_FULL : ERROR_IO_ERROR, dir, error);
    quor_component_register_status(component, status);
    return false;
}

void destructor(QUOR_COMPONENT) {}

bool premain(QUOR_COMPONENT component, const char* parameter, QUOR_STATUS status) {
    quor_status_clear(status);
    std::shared_ptr<CONTEXT> context;
    try {
        context = std::make_shared<CONTEXT>();
    } catch (const std::bad_alloc&) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Allocation error");
        add_error(status, ERROR_NO_MEMORY);
        quor_component_register_status(component, status);
        return false;
    }
    const char* text = parameter != nullptr ? parameter : "";
    quor_log(QUOR_LOG_LEVEL_INFO, "param=%s", quor::core::cutForEcho(text).c_str());
    if (std::optional<quorcomp::params::Fault> fault = check_config(text)) {
        refuse_parameter(component, status, text, *fault);
        return false;
    }
    json_object* root = quorcomp::parse_json_c(text);
    const bool valid = root != nullptr && read_config(root, *context);
    json_object_put(root);
    if (!valid) {  // the check above lets nothing through that gets here
        quor_log(QUOR_LOG_LEVEL_ERROR, "Can not parse parameter [%s]", quor::core::cutForEcho(text).c_str());
        add_error(status, ERROR_PARAMETER_PARSE_ERROR);
        quor_component_register_status(component, status);
        return false;
    }
    quor_log(QUOR_LOG_LEVEL_INFO, "Configuration ==========");
    quor_log(QUOR_LOG_LEVEL_INFO, "  section=%s", context->section);
    quor_log(QUOR_LOG_LEVEL_INFO, "  output_dir=%s", context->output_dir);
    quor_log(QUOR_LOG_LEVEL_INFO, "  keep_hour=%d", context->keep_hour);
    quor_log(QUOR_LOG_LEVEL_INFO, "  timezone=%d", context->timezone);
    quor_log(QUOR_LOG_LEVEL_INFO, "  use_history_on_restart=%d", context->use_history_on_restart ? 1 : 0);
    quor_log(QUOR_LOG_LEVEL_INFO, "  file_del_intr_msec=%u", context->file_delete_interval);
    quor_log(QUOR_LOG_LEVEL_INFO, "========================");

    if (!prepare_output_dir(component, status, context->output_dir)) return false;

    context->component = component;
    context->status = status;
    context->owner = context;
    if (!emitter_file_create_delete_thread(context.get())) {
        // Nothing of a failed start is left behind: events and the context go now.
        emitter_file_terminate_delete_thread(context.get());
        context->owner.reset();
        component->user_data = nullptr;
        return false;
    }
    component->user_data = context.get();
    quor_component_register_status(component, status);
    return true;
}

bool mainloop(QUOR_COMPONENT component, const char*, QUOR_STATUS status) {
    auto* context = static_cast<CONTEXT*>(component->user_data);
    if (context == nullptr) return false;
    context->status = status;

    const QUOR_INCOLUMN_LIST* columns = quor_inport_get_column_list(component, 1);
    const int count = columns != nullptr ? columns->column_count : 0;
    quor_log(QUOR_LOG_LEVEL_INFO, "Column info (%d) at %" PRIu64, count, columns != nullptr ? columns->updated_at : 0);
    quorcomp::log_columns(columns);

    quor_time_t start = 0;
    if (context->use_history_on_restart) {
        const uint64_t last = quorcomp_get_last_search_time(component);
        if (last != 0 && last + 1 != 0) start = last + 1;
    }
    const bool from_now = start == 0;
    if (from_now) {
        start = quor_timestamp();
        quor_log(QUOR_LOG_LEVEL_INFO, "last time none");
        // Nothing before the start is owed. Saved now, a kill before the first block resumes
        // here, not at the next run's own now, past the files stored meanwhile.
        if (context->use_history_on_restart) {
            const quor_time_t before = start - 1;
            quorcomp_set_last_search_time(component, &before);
        }
    }
    // Started at now, the files a source stamping ahead of the clock stored before are not this
    // run's to emit.
    std::unique_ptr<QUOR_CONTINUOUS_READER, ReaderRelease> reader(
        from_now ? quor_inport_continuous_reader_live(component, 1, start)
                 : quor_inport_continuous_reader(component, 1, start));
    // Once the reader is made: from this line on, what such a source stores is this run's.
    char iso[64];
    quorcomp_ts2str_iso_local(iso, sizeof iso, start);
    quor_log(QUOR_LOG_LEVEL_INFO, "search_begin: %s (%" PRIu64 ")", iso, start);
    if (!reader) {
        const QUOR_API_ERROR api = quor_get_api_error();
        quor_log(QUOR_LOG_LEVEL_ERROR, "In-port reader can not open [code:0x%08x errno:%d db_errno:%d]", api.code,
                 api.system_errno, api.db_errno);
        add_framework_error(status, static_cast<int64_t>(api.code), api.system_errno, api.db_errno);
        quor_component_register_status(component, status);
        return false;
    }
    Counters counters;
    Backlog backlog;
    quor_time_t block_end = 0;
    for (;;) {
        // The reads stay seconds behind sources that confirm no time: after the stop the rest of
        // what they stored up to it is copied too, then the loop ends.
        const bool draining = !quor_component_runnable(component);
        const QUOR_COLUMN_READ_RESULT* rr =
            draining ? quor_continuous_reader_read_rest(reader.get()) : quor_continuous_reader_read(reader.get());
        const uint64_t passed = quor_continuous_reader_values_passed(reader.get());
        if (passed != backlog.passed && rr == nullptr && backlog.copies.empty()) {
            backlog.passed = passed;
            quor_status_clear(status);
            report_backlog(status, backlog);
            add_pending_errors(*context);
            quor_component_register_status(component, status);
        }
        backlog.passed = passed;
        remove_left(*context, backlog, false);
        if (!backlog.copies.empty()) {
            // The waiting values get their try whether or not anything new arrived.
            quor_status_clear(status);
            retry_waiting(*context, backlog, counters, false);
            report_backlog(status, backlog);
            add_pending_errors(*context);
            quor_component_register_status(component, status);
            if (backlog.copies.empty()) save_position(component, reader.get(), backlog, block_end);
        }
        if (rr == nullptr) {
            if (draining) break;
            continue;
        }
        copy_block(*context, rr, counters, backlog);
        block_end = rr->timerange_end;
        save_position(component, reader.get(), backlog, block_end);
    }
    // One last try for what waits; what the folder still cannot take is lost with the run.
    retry_waiting(*context, backlog, counters, true);
    remove_left(*context, backlog, true);
    if (!backlog.left.empty())
        quor_log(QUOR_LOG_LEVEL_ERROR,
                 "%zu temporary files of failed copies stay in the output folder at the end of the run, which refuses "
                 "their removal (such as %s/%s)",
                 backlog.left.size(), context->output_dir, backlog.left.first().c_str());
    if (!backlog.copies.empty()) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%zu files waiting for the output folder are dropped at the end of the run",
                 backlog.copies.size());
        backlog.dropped += backlog.copies.size();
        backlog.copies.clear();
    } else if (block_end != 0) {
        save_position(component, reader.get(), backlog, block_end);
    }
    quor_status_clear(status);
    report_backlog(status, backlog);
    add_pending_errors(*context);
    quor_component_register_status(component, status);
    return true;
}

void postmain(QUOR_COMPONENT component, const char*) {
    auto* context = static_cast<CONTEXT*>(component->user_data);
    if (context == nullptr) return;
    emitter_file_terminate_delete_thread(context);
    component->user_data = nullptr;
    // The instance's reference; a deletion thread that has not ended yet keeps its own.
    std::shared_ptr<CONTEXT> last = std::move(context->owner);
}

const QUOR_COMPONENT_DEFINITION INFO = {
    "487ed08d-a1d3-40b7-8640-4c5a9fcae19f",
    "File emitter",
    nullptr,
    QUOR_COMPONENT_PARAMETER_JSON,
    1,
    0,
    ERROR_TYPES,
    {constructor, premain, mainloop, postmain, destructor, nullptr},
    nullptr,
};

}  // namespace

}  // namespace corvantaquor::component::standard::emitters::file

extern "C" {
__attribute__((visibility("default"))) extern const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1;
const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1 =
    &corvantaquor::component::standard::emitters::file::INFO;
}
