// The serializer base: files, the main loop and the failure mapping. The output formats are the
// derived classes'.
#include "base_serializer.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio_ext.h>
#include <unistd.h>

#include "quorcomp_common.h"
#include "quorcomp_start_list.h"

namespace corvantaquor::component::standard::serializer::commons {

// ---- exceptions ------------------------------------------------------------------------------

SerializerException::SerializerException(const std::string& what, ERROR_CAUSE cause)
    : SerializerException(what, cause, 0) {}

SerializerException::SerializerException(const std::string& what, ERROR_CAUSE cause, int no)
    : std::runtime_error(what), error_cause(cause), error_no(no) {}

SerializerException::~SerializerException() = default;

const std::string& SerializerException::get_message() {
    if (message.empty()) {
        message = what();
        if (error_no > 0) {
            char text[256];
            // The GNU form returns the text, which may or may not be in the buffer.
            const char* reason = strerror_r(error_no, text, sizeof text);
            message += " [errno:" + std::to_string(error_no) + " msg:" + reason + "]";
        }
    }
    return message;
}

SerializerFrameworkException::SerializerFrameworkException(const std::string& what, uint32_t c, int sys, int db)
    : SerializerException(what, FRAMEWORK, 0), code(c), system_errno(sys), db_error(db) {}

SerializerFrameworkException SerializerFrameworkException::fromApiError(const std::string& what) {
    QUOR_API_ERROR error = quor_get_api_error();
    return SerializerFrameworkException(what, error.code, error.system_errno, error.db_errno);
}

// ---- tables ----------------------------------------------------------------------------------

const QUOR_ERROR_TYPE ERROR_TYPES[] = {
    {"NO_MEMORY", nullptr, {"memory_size", nullptr}},
    {"PARAMETER_PARSE_ERROR", nullptr, {"key", "value", nullptr}},
    {"FRAMEWORK_ERROR", nullptr, {"fw_errno", "errno", "db_errno", nullptr}},
    {"DISK_FULL", nullptr, {"filename", "errno", "db_errno", nullptr}},
    {"IO_ERROR", nullptr, {"filename", "errno", "db_errno", nullptr}},
    {"MAX_SIZE_ERROR", nullptr, {"maxsize", nullptr}},
    {"INTERNAL_ERROR", nullptr, {nullptr}},
    {"RECORDS_DROPPED", nullptr, {"count", nullptr}},
    {"VALUES_NOT_READ", nullptr, {"count", nullptr}},
    {nullptr, nullptr, {nullptr}},
};

namespace {
size_t stdio_write(const void* data, size_t size, FILE* fp) { return std::fwrite(data, 1, size, fp); }
int stdio_flush(FILE* fp) { return std::fflush(fp); }

// Reads size bytes of fd from its start into out; false when fewer come.
bool read_whole(int fd, std::string& out, uint64_t size) {
    out.assign(size, '\0');
    size_t got = 0;
    while (fd >= 0 && got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got == size;
}

// One write and one flush of a whole part; 0 or the errno, with what naming the failed step.
int write_and_flush(const FileStoreOps& ops, FILE* fp, const char* data, size_t length, const char* failure,
                    const char** what) {
    errno = 0;
    if (length != 0 && ops.write(data, length, fp) != length) {
        *what = failure;
        return errno != 0 ? errno : EIO;
    }
    if (ops.flush(fp) != 0) {
        *what = "Can not flush file";
        return errno != 0 ? errno : EIO;
    }
    return 0;
}
}  // namespace

namespace {
// The framework deletes the temporary file as it frees the handle and only logs a deletion the
// store refuses: the file's name is read first, through its descriptor, to tell whether it stayed.
bool framework_dispose(QUOR_FILE* file, std::string* left) {
    if (file == nullptr) return true;
    std::string path;
    if (file->fp != nullptr) {
        const std::string self = "/proc/self/fd/" + std::to_string(fileno(file->fp));
        char target[4096];
        const ssize_t n = ::readlink(self.c_str(), target, sizeof target - 1);
        if (n > 0) path.assign(target, static_cast<size_t>(n));
    }
    quor_outcolumn_dispose_file(file);
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) != 0) return true;
    *left = std::move(path);
    return false;
}
int unlink_file(const char* path) { return ::unlink(path); }

// The database's refusals of an insert its storage has not caught up with (the column's memory
// ring would overwrite values not written yet; its synchronisation slots wait and its held inserts
// fill their bound): they pass as the synchronisation writes, as a full disk's pass as it is
// cleared, and the file waits in memory as it would for the disk. Any other refusal of the file's
// insert would refuse it again.
constexpr int DB_RING_UNWRITTEN = 182273;
constexpr int DB_SYNC_SLOTS_FULL = 182222;
bool passes_with_storage(const SerializerFrameworkException& e) {
    return e.get_system_errno() == 0 && (e.get_db_error() == DB_RING_UNWRITTEN || e.get_db_error() == DB_SYNC_SLOTS_FULL);
}
QUOR_API_ERROR refusal_of(const SerializerFrameworkException& e) {
    return QUOR_API_ERROR{e.get_code(), e.get_system_errno(), e.get_db_error()};
}
}  // namespace

const FileStoreOps FRAMEWORK_STORE_OPS = {quor_outcolumn_open_file, stdio_write,     stdio_flush,
                                           quor_outcolumn_insert_file, quor_outcolumn_written_until,
                                           framework_dispose,          unlink_file};

static std::map<int, std::string> make_stat_type_text_map() {
    std::map<int, std::string> names;
    for (int type = QUOR_AGGREGATION_STAT_TYPE_TYPICALOLDER; type < QUOR_AGGREGATION_STAT_TYPE_END; ++type) {
        const char* name = QUOR_AGGREGATION_STAT_TYPE_NAME(static_cast<quor_aggregation_stat_type_t>(type));
        if (name != nullptr) names[type] = name;
    }
    return names;
}
std::map<int, std::string> stat_type_text_map = make_stat_type_text_map();

// ---- BaseSerializer --------------------------------------------------------------------------

BaseSerializer::BaseSerializer(BASE_CONFIG& config, QUOR_COMPONENT c, QUOR_STATUS s)
    : base_config(config), comp(c), status(s) {
    QUOR_DATA_TYPE type{QUOR_TYPE_FILE, 0};
    QUOR_COLUMN_OPTIONS options{};
    clm_file = quor_outport_create_column(comp, 1, "output_file", type, options);
    if (clm_file == nullptr) throw SerializerFrameworkException::fromApiError("Can not create column");
}

// A file still open here was never saved: it must not stay behind as a temporary file.
BaseSerializer::~BaseSerializer() { close_file(); }

std::string BaseSerializer::convert_data_name(QUOR_INCOLUMN column) {
    if (column.output_name != nullptr) return column.output_name;
    std::string name = column.source_component ? column.source_component : "";
    name += ":";
    name += column.data_name ? column.data_name : "";
    return name;
}

const std::vector<BaseSerializer::OutputField>& BaseSerializer::output_fields(const QUOR_INCOLUMN_LIST* list) {
    const int count = list != nullptr ? list->column_count : 0;
    const quor_time_t updated = list != nullptr ? list->updated_at : 0;
    if (list == fields_list && updated == fields_updated_at && count == fields_column_count) return fields;
    fields.clear();
    for (int i = 0; i < count; ++i) {
        const QUOR_INCOLUMN& column = list->incolumns[i];
        const std::string name = convert_data_name(column);
        const int kind = stat_kind_of(column);
        const int elements = column.data_type.array == 0 ? 1 : column.data_type.array;
        auto same = std::find_if(fields.begin(), fields.end(),
                                 [&](const OutputField& f) { return f.stat_kind == kind && f.name == name; });
        if (same == fields.end()) {
            fields.push_back(OutputField{name, kind, elements, {i}});
        } else {
            same->columns.push_back(i);
            same->elements = std::max(same->elements, elements);
        }
    }
    fields_list = list;
    fields_updated_at = updated;
    fields_column_count = count;
    return fields;
}

const QUOR_RECORD_DATA* BaseSerializer::field_item(const QUOR_RECORD* record, const OutputField& field,
                                                   const QUOR_INCOLUMN_LIST* list, uint32_t& item_size,
                                                   const QUOR_INCOLUMN*& column) {
    column = &list->incolumns[field.columns.front()];
    item_size = 0;
    for (const int p : field.columns) {
        if (p >= record->data_count || record->offset[p] == 0) continue;
        const uint32_t offset = record->offset[p];
        // The item's header must lie inside the record.
        if (offset > record->data_size || record->data_size - offset < sizeof(QUOR_RECORD_DATA)) continue;
        const QUOR_RECORD_DATA* item = QUOR_RECORD_GET_DATA(record, static_cast<size_t>(p));
        if (item->data_size == 0) continue;
        column = &list->incolumns[p];
        item_size = record->data_size - offset;
        return item;
    }
    return nullptr;
}

int stat_kind_of(const QUOR_INCOLUMN& column) {
    // Copied as bytes: a load through the enumeration type of a number it has no enumerator for
    // is undefined.
    std::underlying_type_t<quor_aggregation_stat_type_t> kind;
    static_assert(sizeof kind == sizeof column.stat_type);
    std::memcpy(&kind, &column.stat_type, sizeof kind);
    const auto value = static_cast<int64_t>(kind);
    if (value < 0 || value >= QUOR_AGGREGATION_STAT_TYPE_END)
        throw SerializerException("Unsupported statistic type (" + std::to_string(value) + ")", INTERNAL);
    return static_cast<int>(value);
}

// Refuses the whole list when one kind is unknown, before any header is written with it.
void BaseSerializer::setup_statistics_columns(const QUOR_INCOLUMN_LIST* list) {
    is_stat_cols = false;
    is_stat_cols_map.clear();
    for (int i = 0; i < list->column_count; ++i) {
        bool stat = stat_kind_of(list->incolumns[i]) != 0;
        is_stat_cols_map[i] = stat;
        if (stat) is_stat_cols = true;
    }
}

void BaseSerializer::get_file_tm(quor_time_t ts, struct tm* out) const {
    time_t seconds = static_cast<time_t>(ts / 1000000000ULL);
    if (base_config.tz == LOCAL)
        quorcomp_localtime(&seconds, out);
    else
        gmtime_r(&seconds, out);
}

int BaseSerializer::check_file_size(uint32_t remain, uint64_t extra) {
    if (base_config.max_size_kb == 0) return 0;
    const uint64_t limit = static_cast<uint64_t>(base_config.max_size_kb) * 1024u;
    const uint64_t formatted = remain <= write_buf_size ? write_buf_size - remain : 0;
    const uint64_t projected = total_write_size + formatted + extra + footer_reserve();
    if (projected >= limit) {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "[BaseSerializer][check_file_size]File size is over limit");
        return 1;
    }
    return 0;
}

namespace {
constexpr uint32_t WRITE_BUF_STEP = 16384;
}

int BaseSerializer::extend_write_buf(const char* tag, uint32_t remain, uint32_t ext) {
    if (remain > 4095) return 0;
    const uint32_t grown = write_buf_size + ext;
    quor_log(QUOR_LOG_LEVEL_INFO, "%s[check_and_extend_write_buf_size] Write buffer extend (%u -> %u) (remain_size=%u)",
             tag, write_buf_size, grown, remain);
    char* bigger = static_cast<char*>(std::realloc(write_buf, grown));
    if (bigger == nullptr) {
        std::free(write_buf);
        write_buf = nullptr;
        write_buf_size = 0;
        throw SerializerException("Can not reallocate write buffer", NO_MEMORY);
    }
    write_buf = bigger;
    write_buf_size = grown;
    return 2;
}

void BaseSerializer::format_write_buf(const char* tag, uint32_t& pos, const char* format, va_list args) {
    if (write_buf == nullptr) throw SerializerException("Can not reallocate write buffer", NO_MEMORY);
    for (;;) {
        const uint32_t free_space = write_buf_size - pos;
        va_list copy;
        va_copy(copy, args);
        const int n = std::vsnprintf(write_buf + pos, free_space, format, copy);
        va_end(copy);
        if (n < 0) throw SerializerException("Can not format field", INTERNAL);
        if (static_cast<uint64_t>(n) < free_space) {
            pos += static_cast<uint32_t>(n);
            break;
        }
        // Too long for the free space: grow in whole steps until it fits, then format again.
        const uint64_t needed = static_cast<uint64_t>(n) + 1 - free_space;
        if (static_cast<uint64_t>(write_buf_size) + needed + WRITE_BUF_STEP > UINT32_MAX)
            throw SerializerException("Can not reallocate write buffer", NO_MEMORY);
        const uint64_t steps = (needed + WRITE_BUF_STEP - 1) / WRITE_BUF_STEP;
        extend_write_buf(tag, 0, static_cast<uint32_t>(steps * WRITE_BUF_STEP));
    }
    extend_write_buf(tag, write_buf_size - pos, WRITE_BUF_STEP);
}

void BaseSerializer::write_buf_out(uint32_t& pos, const char* failure) {
    const size_t length = pos;
    pos = 0;
    write_bytes(write_buf, length, failure);
}

void BaseSerializer::write_bytes(const char* data, size_t length, const char* failure) {
    if (!holding_open) {
        const char* what = failure;
        const int error = write_and_flush(*file_ops, hf->fp, data, length, failure, &what);
        if (error == 0) {
            total_write_size += length;
            return;
        }
        hold_open_file(what, error);
    }
    held.back().bytes.append(data, length);
    held_bytes += length;
    total_write_size += length;
}

int BaseSerializer::read_back_descriptor() const {
    if (total_write_size > hold_limit || held_bytes > hold_limit - total_write_size) return -1;
    // The stream is write-only; the file is opened again for reading through its descriptor,
    // which reaches it wherever its folder went and whatever the folder's rights now are.
    const std::string self = "/proc/self/fd/" + std::to_string(fileno(hf->fp));
    return ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
}

void BaseSerializer::hold_open_file(const char* what, int error) {
    // What the file holds up to the failed part: every earlier part was flushed whole. A file
    // larger than the memory left for holding is not read at all.
    const int reader = read_back_descriptor();
    std::string bytes;
    const bool read = reader >= 0 && read_whole(reader, bytes, total_write_size);
    if (reader >= 0) ::close(reader);
    // The part the failure cut stays in the stream's buffer: the close must not try it again.
    __fpurge(hf->fp);
    QUOR_FILE* open = hf;
    hf = nullptr;
    discard(open);
    if (!read) {
        quor_log_repeated("file dropped", QUOR_LOG_LEVEL_ERROR,
                          "%" PRIu64 " records of a file of %" PRIu64
                          " bytes are dropped: the file store refuses the file and it cannot be kept in memory",
                          total_write_cnt, total_write_size);
        dropped_records += total_write_cnt;
        total_write_cnt = 0;
        throw SerializerException(what, IO, error);
    }
    held.emplace_back();
    held.back().bytes = std::move(bytes);
    held_bytes += total_write_size;
    holding_open = true;
    note_refused(error, what);
}

bool BaseSerializer::hold_saved_file(int reader, const char* filename, const char* what, int error,
                                     const QUOR_API_ERROR& api) {
    HeldFile file;
    if (reader < 0 || !read_whole(reader, file.bytes, total_write_size)) return false;
    file.filename = filename;
    file.begin_ts = data_begin_ts;
    file.last_ts = data_last_ts;
    file.event_id = curr_event_id;
    file.records = total_write_cnt;
    held_bytes += file.bytes.size();
    held.push_back(std::move(file));
    note_refused(error, what, api);
    return true;
}

void BaseSerializer::note_refused(int error, const char* what, const QUOR_API_ERROR& api) {
    refused_errno = error;
    refused_api = error == 0 ? api : QUOR_API_ERROR{};
    next_retry = quor_timestamp() + HOLD_RETRY_NS;
    if (error == 0) {
        quor_log_repeated("file store refuses", QUOR_LOG_LEVEL_ERROR,
                          "%s [0x%08x,0,%d]: the database refuses the files' column while its storage catches up; "
                          "%zu files (%" PRIu64 " bytes) are kept in memory until it takes them",
                          what, api.code, api.db_errno, held.size(), held_bytes);
        return;
    }
    char reason[256];
    const char* text = strerror_r(error, reason, sizeof reason);
    quor_log_repeated("file store refuses", QUOR_LOG_LEVEL_ERROR,
                      "%s [errno:%d msg:%s]: the file store refuses files; %zu files (%" PRIu64
                      " bytes) are kept in memory until it takes them",
                      what, error, text, held.size(), held_bytes);
}

void BaseSerializer::log_held() {
    quor_log_repeated("file held", QUOR_LOG_LEVEL_INFO,
                      "[BaseSerializer][save file]held until the file store takes it (%zu files, %" PRIu64 " bytes held)",
                      held.size(), held_bytes);
}

void BaseSerializer::drop_record() {
    dropped_records += 1;
    quor_log_repeated("records dropped", QUOR_LOG_LEVEL_ERROR,
                      "Record dropped: the file store refuses files and %" PRIu64
                      " bytes are held for it, the most kept (%" PRIu64 " records dropped in this run)",
                      held_bytes, dropped_records);
}

void BaseSerializer::discard(QUOR_FILE* file) {
    std::string left;
    if (file_ops->dispose(file, &left)) return;
    stray_files.push_back(std::move(left));
    quor_log_repeated("temporary file stays", QUOR_LOG_LEVEL_ERROR,
                      "temporary file %s of a refused file stays in the file store, which refuses to delete it: "
                      "deleted once the store takes files again (%zu such files)",
                      stray_files.back().c_str(), stray_files.size());
}

void BaseSerializer::remove_strays() {
    size_t removed = 0;
    std::vector<std::string> staying;
    for (std::string& path : stray_files) {
        errno = 0;
        if (file_ops->remove(path.c_str()) == 0 || errno == ENOENT)
            ++removed;
        else
            staying.push_back(std::move(path));
    }
    stray_files = std::move(staying);
    if (removed != 0)
        quor_log(QUOR_LOG_LEVEL_INFO, "[BaseSerializer][retry held]%zu temporary files the file store kept are deleted",
                 removed);
}

void BaseSerializer::retry_held(bool now) {
    if (held.empty() && stray_files.empty()) return;
    const quor_time_t t = quor_timestamp();
    if (!now && t < next_retry) return;
    next_retry = t + HOLD_RETRY_NS;
    remove_strays();
    if (held.empty()) return;
    try {
        while (!held.empty())
            if (!store_held_front()) return;
        quor_log(QUOR_LOG_LEVEL_INFO, "[BaseSerializer][retry held]the file store takes files again: all held are stored");
    } catch (SerializerFrameworkException& e) {
        handle_fw_exception(e);
    } catch (SerializerException& e) {
        handle_exception(e);
    }
}

bool BaseSerializer::store_held_front() {
    HeldFile& file = held.front();
    const bool open = holding_open && held.size() == 1;
    QUOR_FILE* out = file_ops->open(clm_file);
    if (out == nullptr) {
        SerializerFrameworkException e = SerializerFrameworkException::fromApiError("Can not open file");
        if (e.get_system_errno() == 0) throw e;
        note_refused(e.get_system_errno(), "Can not open file");
        return false;
    }
    const char* what = "Can not write held file";
    const int error = write_and_flush(*file_ops, out->fp, file.bytes.data(), file.bytes.size(), what, &what);
    if (error != 0) {
        __fpurge(out->fp);
        discard(out);
        note_refused(error, what);
        return false;
    }
    if (open) {
        // The open file goes on in the store, from where it was held.
        hf = out;
        holding_open = false;
        held_bytes -= file.bytes.size();
        held.pop_front();
        return true;
    }
    QUOR_FILE_METAINFO meta{media_type.c_str(), file.filename.c_str(), file.begin_ts, 0};
    if (!file_ops->insert(out, 0, &meta)) {
        SerializerFrameworkException e = SerializerFrameworkException::fromApiError("FILE data can not insert");
        if (e.get_system_errno() != 0 || passes_with_storage(e)) {
            note_refused(e.get_system_errno(), "FILE data can not insert", refusal_of(e));
            return false;
        }
        // Refused by the framework, as a file written at once would have been: it is lost.
        dropped_records += file.records;
        held_bytes -= file.bytes.size();
        held.pop_front();
        throw e;
    }
    quor_log_repeated("held file stored", QUOR_LOG_LEVEL_INFO,
                      "[BaseSerializer][retry held]stored held file filename=%s (%" PRIu64 " records)",
                      file.filename.c_str(), file.records);
    if (file.event_id == 0) keep_position(file.last_ts);
    held_bytes -= file.bytes.size();
    held.pop_front();
    return true;
}

void BaseSerializer::report_hold() {
    if (!held.empty() && refused_errno == 0 && refused_api.db_errno != 0) {
        QUOR_ERROR_INFO info{};
        info._error_type_index = QUOR_ERROR_FRAMEWORK_ERROR;
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_I64;
        info._error_parameter[0].i64 = refused_api.code;
        info._error_parameter[1].type = _QUOR_ERROR_PARAM_TYPE_I64;
        info._error_parameter[1].i64 = 0;
        info._error_parameter[2].type = _QUOR_ERROR_PARAM_TYPE_I64;
        info._error_parameter[2].i64 = refused_api.db_errno;
        quor_status_add_error(status, info);
    } else if (!held.empty()) {
        add_io_error(refused_errno);
    }
    // A count of records or values lost this run, the error's one parameter.
    const auto add_count = [this](int type, uint64_t count) {
        if (count == 0) return;
        QUOR_ERROR_INFO info{};
        info._error_type_index = type;
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_U64;
        info._error_parameter[0].u64 = count;
        quor_status_add_error(status, info);
    };
    add_count(QUOR_ERROR_RECORDS_DROPPED, dropped_records);
    add_count(QUOR_ERROR_VALUES_NOT_READ, values_passed);
    put_max_size_count();
}

void BaseSerializer::put_max_size_count() {
    if (max_size_refused == 0) return;
    // The run's total, not the refusals since the record was made anew (it is, for every block),
    // once: the record of the run's end keeps it.
    quor_status_remove_errors(status, QUOR_MAX_SIZE_ERROR);
    QUOR_ERROR_INFO info{};
    info._error_type_index = QUOR_MAX_SIZE_ERROR;
    info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_I64;
    info._error_parameter[0].i64 = base_config.max_size_kb;
    if (max_size_refused > 1) {
        info._error_parameter[1].type = _QUOR_ERROR_PARAM_TYPE_U64;
        info._error_parameter[1].u64 = max_size_refused;
    }
    quor_status_add_error(status, info);
}

void BaseSerializer::drop_held() {
    if (held.empty()) return;
    uint64_t records = 0;
    for (const HeldFile& file : held) records += file.records;
    if (holding_open) records += total_write_cnt;
    quor_log(QUOR_LOG_LEVEL_ERROR,
             "%" PRIu64 " records in %zu files held for the file store are dropped at the end of the run",
             records, held.size());
    dropped_records += records;
    held.clear();
    held_bytes = 0;
    holding_open = false;
}

void BaseSerializer::record_written(const QUOR_RECORD* record, const QUOR_COLUMN_READ_RESULT* rr) {
    // Addresses as numbers: a record handed in apart from the read's buffer counts as its last.
    const auto at = reinterpret_cast<uintptr_t>(record);
    const auto begin = reinterpret_cast<uintptr_t>(rr->buffer);
    const uintptr_t stop = begin + rr->buffer_size;
    const bool last = at < begin || at >= stop || at + record->data_size >= stop;
    data_last_ts = last && !rr->is_continued ? rr->timerange_end : record->timestamp;
    total_write_cnt += 1;
}

void BaseSerializer::open_file(const QUOR_INCOLUMN_LIST* list, quor_time_t begin, const QUOR_COLUMN_READ_RESULT*) {
    if (held.empty()) hf = file_ops->open(clm_file);
    if (hf == nullptr) {
        if (held.empty()) {
            SerializerFrameworkException e = SerializerFrameworkException::fromApiError("Can not open file");
            if (e.get_system_errno() == 0) throw e;
            note_refused(e.get_system_errno(), "Can not open file");
        }
        // Files wait in memory: this one is made there too, after them.
        held.emplace_back();
        holding_open = true;
    }
    data_begin_ts = begin;
    data_last_ts = 0;
    total_write_cnt = 0;
    total_write_size = 0;
    total_window_cnt = 0;
    if (write_header(list) == 1) throw SerializerException("File size is over limit (write header)", MAX_SIZE);
}

void BaseSerializer::close_file() {
    if (hf != nullptr) {
        QUOR_FILE* open = hf;
        hf = nullptr;
        discard(open);
    }
    if (holding_open) {
        held_bytes -= held.back().bytes.size();
        held.pop_back();
        holding_open = false;
    }
}

void BaseSerializer::save_file() {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[BaseSerializer][save file]start");
    if (write_footer() == 1) throw SerializerException("File size is over limit (write footer)", MAX_SIZE);
    char iso[64] = "";
    quorcomp_ts2str_iso_local(iso, sizeof iso, data_begin_ts);
    // A line per file, at the rate files are made (and held while the store refuses them): the
    // first at once, then counted, as every such line.
    quor_log_repeated("file begins", QUOR_LOG_LEVEL_INFO, "[BaseSerializer][save file]data begin timestamp=%s (%" PRIu64 ")",
                      iso, data_begin_ts);
    char filename[256] = "";
    if (curr_event_id != 0) {
        struct tm tm {};
        get_file_tm(data_begin_ts, &tm);
        quorcomp_sprintf_s(filename, sizeof filename, "%" PRIu64 "_%04d%02d%02d%02d%02d%02d.%s", curr_event_id,
                           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                           extension.c_str());
    }
    quor_log_repeated("file name", QUOR_LOG_LEVEL_INFO, "[BaseSerializer][save file]filename=%s", filename);
    if (holding_open) {
        HeldFile& file = held.back();
        file.filename = filename;
        file.begin_ts = data_begin_ts;
        file.last_ts = data_last_ts;
        file.event_id = curr_event_id;
        file.records = total_write_cnt;
        holding_open = false;
        log_held();
        return;
    }
    QUOR_FILE_METAINFO meta{media_type.c_str(), filename, data_begin_ts, 0};
    // The insert frees the handle whatever happens: a file the store refuses is read back
    // through a descriptor of its own.
    const int reader = read_back_descriptor();
    QUOR_FILE* file = hf;
    hf = nullptr;
    if (!file_ops->insert(file, 0, &meta)) {
        SerializerFrameworkException e = SerializerFrameworkException::fromApiError("FILE data can not insert");
        const int error = e.get_system_errno();
        const bool kept = (error != 0 || passes_with_storage(e)) &&
                          hold_saved_file(reader, filename, "FILE data can not insert", error, refusal_of(e));
        if (reader >= 0) ::close(reader);
        if (kept) {
            log_held();
            return;
        }
        dropped_records += total_write_cnt;
        total_write_cnt = 0;
        throw e;
    }
    if (reader >= 0) ::close(reader);
    if (curr_event_id == 0) keep_position(data_last_ts);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[BaseSerializer][save file]end");
}

void BaseSerializer::keep_position(quor_time_t position) {
    const uint64_t mark = position_reader != nullptr ? quor_continuous_reader_mark(position_reader, position) : 0;
    waiting_positions.push_back({quor_timestamp(), position, mark});
    save_durable_positions();
}

bool BaseSerializer::save_durable_positions() {
    if (waiting_positions.empty()) return true;
    const quor_time_t until = file_ops->written_until(clm_file);
    bool durable = false;
    quor_time_t position = 0;
    uint64_t mark = 0;
    while (!waiting_positions.empty() && waiting_positions.front().stored_by < until) {
        position = waiting_positions.front().position;
        mark = waiting_positions.front().mark;
        waiting_positions.pop_front();
        durable = true;
    }
    if (durable) {
        char iso[64] = "";
        quorcomp_ts2str_iso_local(iso, sizeof iso, position);
        quor_log_repeated("read position", QUOR_LOG_LEVEL_INFO,
                          "[BaseSerializer][save file]set last search time=%s (%" PRIu64 ")", iso, position);
        // Without the mark saved the next run resumes every column from the one position.
        if (mark != 0 && position_reader != nullptr && !quor_continuous_reader_save_mark(position_reader, mark))
            quor_log_repeated("read positions", QUOR_LOG_LEVEL_ERROR,
                              "[BaseSerializer][save file]columns' own read positions not saved (error 0x%08x, "
                              "errno %d): the next run resumes every column from the read position",
                              quor_get_api_error().code, quor_get_api_error().system_errno);
        quorcomp_set_last_search_time(comp, &position);
    }
    return waiting_positions.empty();
}

void BaseSerializer::settle_positions() {
    const quor_time_t deadline = quor_timestamp() + position_wait_ns;
    while (!save_durable_positions()) {
        if (quor_timestamp() >= deadline) {
            char iso[64] = "";
            quorcomp_ts2str_iso_local(iso, sizeof iso, waiting_positions.back().position);
            quor_log(QUOR_LOG_LEVEL_WARNING,
                     "[BaseSerializer][mainloop]read position %s (%" PRIu64 ") not saved: the database has not "
                     "made the last %zu files durable within %" PRIu64 " ms; the next run reads their records again",
                     iso, waiting_positions.back().position, waiting_positions.size(), position_wait_ns / 1000000);
            waiting_positions.clear();
            return;
        }
        struct timespec pause {0, 100000000};
        nanosleep(&pause, nullptr);
    }
}

bool BaseSerializer::save_file_with_handle_exception() {
    bool stop = false;
    try {
        save_file();
        return false;
    } catch (SerializerFrameworkException& e) {
        stop = handle_fw_exception(e);
    } catch (SerializerException& e) {
        stop = handle_exception(e);
    } catch (std::exception& e) {
        stop = handle_std_exception(&e);
    } catch (...) {
        stop = handle_std_exception(nullptr);
    }
    close_file();
    return stop;
}

namespace {
QUOR_ERROR_PARAM i64(int64_t value) {
    QUOR_ERROR_PARAM p{};
    p.type = _QUOR_ERROR_PARAM_TYPE_I64;
    p.i64 = value;
    return p;
}
QUOR_ERROR_PARAM str(const char* value) {
    QUOR_ERROR_PARAM p{};
    p.type = _QUOR_ERROR_PARAM_TYPE_STR;
    p.str = value;
    return p;
}
}  // namespace

void BaseSerializer::add_io_error(int error) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = error == ENOSPC ? QUOR_ERROR_DISK_FULL : QUOR_ERROR_IO_ERROR;
    info._error_parameter[0] = str("");
    info._error_parameter[1] = i64(error);
    info._error_parameter[2] = i64(0);
    quor_status_add_error(status, info);
}

bool BaseSerializer::handle_fw_exception(SerializerFrameworkException& e) {
    // A file the database refuses is refused again with the next one: once, then once a minute.
    quor_log_repeated(e.get_message().c_str(), QUOR_LOG_LEVEL_ERROR, "%s", e.get_message().c_str());
    QUOR_ERROR_INFO info{};
    info._error_type_index = QUOR_ERROR_FRAMEWORK_ERROR;
    info._error_parameter[0] = i64(e.get_code());
    info._error_parameter[1] = i64(e.get_system_errno());
    info._error_parameter[2] = i64(e.get_db_error());
    quor_status_add_error(status, info);
    return false;
}

bool BaseSerializer::handle_exception(SerializerException& e) {
    // Every record over max_size is refused alike, at the rate records come, and a file store
    // that refuses a file too large to hold refuses the next one: once, then counted.
    if (e.get_error_cause() == MAX_SIZE)
        quor_log_repeated("record over max_size", QUOR_LOG_LEVEL_ERROR, "%s (max_size %u KB)", e.get_message().c_str(),
                          base_config.max_size_kb);
    else if (e.get_error_cause() == IO)
        quor_log_repeated(e.get_message().c_str(), QUOR_LOG_LEVEL_ERROR, "%s", e.get_message().c_str());
    else
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", e.get_message().c_str());
    QUOR_ERROR_INFO info{};
    bool stop = false;
    switch (e.get_error_cause()) {
        case IO:
            add_io_error(e.get_error_no());
            return false;
        case MAX_SIZE:
            ++max_size_refused;
            put_max_size_count();
            return false;
        case NO_MEMORY:
            info._error_type_index = QUOR_ERROR_NO_MEMORY;
            stop = true;
            break;
        case INTERNAL:
        case FRAMEWORK:
        default:
            info._error_type_index = QUOR_ERROR_INTERNAL_ERROR;
            stop = true;
            break;
    }
    quor_status_add_error(status, info);
    return stop;
}

bool BaseSerializer::handle_std_exception(const std::exception* e) {
    QUOR_ERROR_INFO info{};
    if (e != nullptr && dynamic_cast<const std::bad_alloc*>(e) != nullptr) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", "Out of memory");
        info._error_type_index = QUOR_ERROR_NO_MEMORY;
    } else {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", e != nullptr ? e->what() : "Unexpected exception");
        info._error_type_index = QUOR_ERROR_INTERNAL_ERROR;
    }
    quor_status_add_error(status, info);
    return true;
}

void BaseSerializer::log_columns(const QUOR_INCOLUMN_LIST* list) {
    static const char* const TAG = "[BaseSerializer][mainloop]";
    quorcomp::StartList columns("columns");
    for (int i = 0; i < list->column_count; ++i) {
        const QUOR_INCOLUMN& c = list->incolumns[i];
        quor_log(columns.next(), "%s   - %s:%s(%s)", TAG, c.source_component ? c.source_component : "",
                 c.data_name ? c.data_name : "", c.output_name ? c.output_name : "");
    }
    columns.close(TAG);
}

// One record inside its own failure scope; true when the loop must stop.
bool BaseSerializer::write_record(const QUOR_INCOLUMN_LIST* list, const QUOR_RECORD* record,
                                  const QUOR_COLUMN_READ_RESULT* rr, uint64_t change_ns) {
    bool stop = false;
    if (!held.empty() && held_bytes >= hold_limit) {
        drop_record();
        return false;
    }
    bool record_in = false;  // written into the file (or held with it)
    try {
        if (!file_open()) open_file(list, record->timestamp, rr);
        // A record stamped before the file's first (a late column's, read apart) joins the open
        // file: files follow the data time of what is read on, or each late block read apart,
        // between blocks read on, made a file of its own, and files came faster than the file
        // column takes them.
        if (base_config.change_mode == TIME &&
            (change_ns == 0 || (record->timestamp >= data_begin_ts && record->timestamp - data_begin_ts >= change_ns))) {
            save_file();
            open_file(list, record->timestamp, rr);
        }
        while (write_data(record, rr) == 1) {
            if (total_write_cnt == 0) {
                // Logged by handle_exception.
                throw SerializerException("Can not write first data (size over)", MAX_SIZE);
            }
            save_file();
            open_file(list, record->timestamp, rr);
        }
        record_in = true;
        if (base_config.change_mode == COUNT && total_write_cnt >= base_config.change_cnt) save_file();
        return false;
    } catch (SerializerFrameworkException& e) {
        // Refused by the framework, not held: this record is lost.
        if (!record_in) dropped_records += 1;
        stop = handle_fw_exception(e);
    } catch (SerializerException& e) {
        // A refusal of the store that could not even be held: this record is lost with the file.
        if (!record_in && e.get_error_cause() == IO) dropped_records += 1;
        stop = handle_exception(e);
    } catch (std::exception& e) {
        stop = handle_std_exception(&e);
    } catch (...) {
        stop = handle_std_exception(nullptr);
    }
    close_file();
    return stop;
}

bool BaseSerializer::mainloop() {
    static const char* const TAG = "[BaseSerializer][mainloop]";
    char iso[64] = "";
    quor_log(QUOR_LOG_LEVEL_INFO, "%s start", TAG);
    const QUOR_INCOLUMN_LIST* list = quor_inport_get_column_list(comp, 1);
    if (list == nullptr) throw SerializerFrameworkException::fromApiError("Can not get column list");
    quor_log(QUOR_LOG_LEVEL_INFO, "%s Column info (%d) at %" PRIu64, TAG, list->column_count, list->updated_at);
    log_columns(list);
    setup_statistics_columns(list);
    quor_time_t known = list->updated_at;

    quor_time_t start = 0;
    if (base_config.use_history_on_restart) {
        quor_time_t saved = quorcomp_get_last_search_time(comp);
        if (saved != 0 && saved != UINT64_MAX) start = saved + 1;
    }
    const bool from_now = start == 0;
    if (from_now) {
        start = quor_timestamp();
        quor_log(QUOR_LOG_LEVEL_INFO, "%s last time none", TAG);
        // Nothing before the start is owed. Saved now, a kill before the first file is durable
        // resumes here, not at the next run's own now, past what this run read into files lost.
        if (base_config.use_history_on_restart) {
            const quor_time_t before = start - 1;
            quorcomp_set_last_search_time(comp, &before);
        }
    }
    // Started at now, what a source stamping ahead of the clock stored before is not this run's:
    // a run before wrote it (or its files were made).
    QUOR_CONTINUOUS_READER* reader =
        from_now ? quor_inport_continuous_reader_live(comp, 1, start) : quor_inport_continuous_reader(comp, 1, start);
    // Once the reader is made: from this line on, what such a source stores is this run's.
    quorcomp_ts2str_iso_local(iso, sizeof iso, start);
    quor_log(QUOR_LOG_LEVEL_INFO, "%s search_begin: %s (%" PRIu64 ")", TAG, iso, start);
    if (reader == nullptr) throw SerializerFrameworkException::fromApiError("Can not open reader");
    position_reader = reader;
    bool stop = false;
    const uint64_t change_ns = static_cast<uint64_t>(base_config.change_time_sec) * 1000000000ULL;

    while (!stop) {
        quor_time_t t0 = quor_timestamp();
        save_durable_positions();
        // The reads stay seconds behind sources that confirm no time: after the stop the rest of
        // what they stored up to it is read and written too, then the loop ends.
        const bool draining = !quor_component_runnable(comp);
        const QUOR_COLUMN_READ_RESULT* rr =
            draining ? quor_continuous_reader_read_rest(reader) : quor_continuous_reader_read(reader);
        const uint64_t passed = quor_continuous_reader_values_passed(reader);
        if (rr == nullptr) {
            // The record of the run's end is made anew below: what the last one said is
            // registered already, and a count kept in it would stand beside the final one.
            if (draining) {
                quor_status_clear(status);
                break;
            }
            if (passed != values_passed) {
                values_passed = passed;
                quor_status_clear(status);
                report_hold();
                quor_component_register_status(comp, status);
            }
            // Nothing to read: what is held for a full store still gets its tries.
            if (!held.empty() || !stray_files.empty()) {
                quor_status_clear(status);
                retry_held(false);
                report_hold();
                quor_component_register_status(comp, status);
            }
            continue;
        }
        values_passed = passed;
        quor_status_clear(status);
        retry_held(false);

        if (rr->incolumn_list != nullptr && rr->incolumn_list->updated_at > known) {
            quorcomp_ts2str_iso_local(iso, sizeof iso, known);
            quor_log(QUOR_LOG_LEVEL_INFO, "%s latest  incolumn updated: %s (%" PRIu64 ")", TAG, iso, known);
            quorcomp_ts2str_iso_local(iso, sizeof iso, rr->incolumn_list->updated_at);
            quor_log(QUOR_LOG_LEVEL_INFO, "%s current incolumn updated: %s (%" PRIu64 ")", TAG, iso,
                     rr->incolumn_list->updated_at);
            quor_log(QUOR_LOG_LEVEL_INFO, "%s current column count=%d", TAG, rr->incolumn_list->column_count);
            log_columns(rr->incolumn_list);
            if (file_open() && save_file_with_handle_exception()) break;
            try {
                setup_statistics_columns(rr->incolumn_list);
            } catch (SerializerException& e) {
                stop = handle_exception(e);
                quor_component_register_status(comp, status);
                break;
            }
            known = rr->incolumn_list->updated_at;
        }

        if (rr->event_id != curr_event_id && curr_event_id != 0 && file_open()) {
            quor_log(QUOR_LOG_LEVEL_DEBUG, "%s save file (event closed)", TAG);
            if (save_file_with_handle_exception()) break;
        }
        curr_event_id = rr->event_id;

        // Records lie back to back; a length that does not fit the buffer ends the walk rather
        // than reading past it.
        size_t offset = 0;
        while (offset < rr->buffer_size) {
            if (rr->buffer_size - offset < sizeof(QUOR_RECORD)) break;
            const QUOR_RECORD* record = reinterpret_cast<const QUOR_RECORD*>(rr->buffer + offset);
            const size_t size = record->data_size;
            if (size < sizeof(QUOR_RECORD) || size > rr->buffer_size - offset ||
                size < sizeof(QUOR_RECORD) + sizeof(uint32_t) * record->data_count) {
                quor_log_repeated("record does not fit", QUOR_LOG_LEVEL_ERROR,
                                  "%s record of %zu bytes at %zu does not fit the read block", TAG, size, offset);
                break;
            }
            offset += size;
            if (record->data_count == 0) continue;
            if (write_record(list, record, rr, change_ns)) {
                stop = true;
                break;
            }
        }

        if (!stop && file_open() && base_config.change_mode == WINDOW && !rr->is_continued) {
            total_window_cnt += 1;
            if (total_window_cnt >= base_config.change_window_cnt) stop = save_file_with_handle_exception();
        }
        report_hold();
        quor_component_register_status(comp, status);
        quor_log(QUOR_LOG_LEVEL_DEBUG, "serialize time: %llu",
                 static_cast<unsigned long long>(quor_timestamp() - t0));
    }

    if (file_open()) save_file_with_handle_exception();
    // One last try for what is held; what the store still cannot take is lost with the run.
    retry_held(true);
    drop_held();
    if (!stray_files.empty())
        quor_log(QUOR_LOG_LEVEL_ERROR,
                 "%zu temporary files stay in the file store at the end of the run, which refuses to delete them (such "
                 "as %s)",
                 stray_files.size(), stray_files.front().c_str());
    settle_positions();
    values_passed = quor_continuous_reader_values_passed(reader);
    report_hold();
    quor_component_register_status(comp, status);
    position_reader = nullptr;
    quor_continuous_reader_release(reader);
    quor_log(QUOR_LOG_LEVEL_INFO, "%s end", TAG);
    return true;
}

}  // namespace corvantaquor::component::standard::serializer::commons
