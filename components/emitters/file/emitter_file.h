// The native component "File emitter": it copies every file that arrives as a file-type value
// on its in-port into a dated tree below its output directory,
//
//   <output_dir>/YYYYMM/DD/hh/mm/<section>_<source>_<name>
//
// and a deletion thread removes the tree's minute directories once they are older than
// "keep_hour" hours (emitter_file_delete.cpp).
//
// The names inside the tree come from other components and HTTP clients (section, source
// instance name, upstream file name), and the emitter writes and deletes with the core's rights:
// every name is one path component, every level is opened without following links and worked
// relative to the open directory, a copy never replaces a file that is there already, and a
// copy is reported done only once its bytes are written, closed and renamed into place. The
// file a value refers to is opened through the database's file store (quor_stored_file_open),
// which opens nothing outside the file-type data directory, whatever path the value names.
//
// Lifecycle of the deletion thread and of the CONTEXT it shares:
//
//   premain --emitter_file_create_delete_thread--> running (first pass at once, then one per
//       interval)
//   postmain --emitter_file_terminate_delete_thread--> abort + stop set --> stopped flag set by
//       the thread --> events disposed, context released
//
// The CONTEXT is owned jointly by the instance (CONTEXT::owner, dropped by postmain) and the
// deletion thread (its own reference, dropped when it ends), so a thread that outlives the
// bounded wait of postmain still works on live memory and frees it last.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorcomp_common.h"
#include "quorcomp_params.h"
#include "quorframework.h"

namespace corvantaquor::component::standard::emitters::file {

// Indexes into the component's error types.
enum : int {
    ERROR_NO_MEMORY = 0,
    ERROR_PARAMETER_PARSE_ERROR = 1,
    ERROR_FRAMEWORK_ERROR = 2,
    ERROR_DISK_FULL = 3,
    ERROR_IO_ERROR = 4,
    ERROR_UNSUPPORTED_DATA_TYPE = 5,
    ERROR_INTERNAL_ERROR = 6,
    ERROR_FILES_DROPPED = 7,
};
extern const QUOR_ERROR_TYPE ERROR_TYPES[];

enum TIMEZONE : int { TZ_UTC = 0, TZ_LOCAL = 1 };

constexpr size_t SECTION_MAX = 20;     // characters of "section" that are used
constexpr size_t OUTPUT_DIR_MAX = 255; // a longer "output_dir" is refused
// The shortest pause between two deletion passes; 0 turns the passes off.
constexpr uint32_t FILE_DELETE_INTERVAL_MIN = 1000;
// The most values kept while the output folder refuses copies (their references, not their
// files); a value that comes when this many wait is dropped and counted.
constexpr size_t WAITING_COPIES_MAX = 10000;
// The pause between two tries to copy what waits.
constexpr uint64_t WAITING_RETRY_NS = 1000000000ULL;

// One problem of the deletion thread, waiting to be reported by the copy loop.
struct PendingError {
    int error_type;   // ERROR_DISK_FULL for errno 28, else ERROR_IO_ERROR
    std::string path; // the record's own copy
    int64_t error;
};

struct CONTEXT {
    char section[SECTION_MAX + 1] = {};
    char output_dir[OUTPUT_DIR_MAX + 1] = {};
    int timezone = TZ_LOCAL;
    int keep_hour = 1;
    bool use_history_on_restart = false;
    uint32_t file_delete_interval = 600000; // milliseconds
    QUOR_COMPONENT component = nullptr;
    QUOR_STATUS status = nullptr;
    // Owned by the deletion functions (emitter_file_delete.cpp).
    event_t* stop_event = nullptr;
    quorcomp_thread_t delete_thread = nullptr;
    std::atomic<bool> delete_stopped{false}; // set by the thread just before it ends
    event_t* abort_event = nullptr;
    std::vector<PendingError> pending_errors; // guarded by pending_mutex
    std::mutex pending_mutex;

    // The instance's reference (see the lifecycle above); the deletion thread holds the other.
    std::shared_ptr<CONTEXT> owner;

    CONTEXT() = default;
    CONTEXT(const CONTEXT&) = delete;
    CONTEXT& operator=(const CONTEXT&) = delete;
    // Disposes the events a thread that outlived postmain still held.
    ~CONTEXT();
};

extern const char* const CONFIG_KEY_SECTION;
extern const char* const CONFIG_KEY_OUTPUT_DIR;
extern const char* const CONFIG_KEY_KEEP_HOUR;
extern const char* const CONFIG_KEY_TIMEZONE;
extern const char* const CONFIG_KEY_USE_HISTORY_ON_RESTART;
extern const char* const CONFIG_KEY_FILE_DELETE_INTERVAL;

class FileEmitterException : public std::runtime_error {
public:
    enum : int { NO_MEMORY = 1, FRAMEWORK = 2, IO = 3, UNSUPPORTED_DATA_TYPE = 4 };
    FileEmitterException(const std::string& message, int code, int error = 0);
    ~FileEmitterException() override;

    int get_code() const { return code; }
    int get_error() const { return error; }
    // what(), then " [errno:<n> msg:<strerror>]" when error is above 0; built at the first call.
    const std::string& get_message() const;

private:
    int code;
    int error;
    mutable std::string message;
};

class FileEmitterIoException : public FileEmitterException {
public:
    FileEmitterIoException(const std::string& message, int error, const std::string& filename);
    ~FileEmitterIoException() override;
    const std::string& get_filename() const { return filename; }

private:
    std::string filename;
};

// The output folder refused the copy (any step after the source is open and read: a level, the
// temporary file, a write, the close or the rename), whatever the errno: the copy waits for it.
class FileEmitterOutputException : public FileEmitterIoException {
public:
    using FileEmitterIoException::FileEmitterIoException;
    ~FileEmitterOutputException() override;
};

// The file store refused the source for now: its folder is away (moved, replaced, no right to
// it), or the file could not be opened or read for a cause that may pass (no right, a device
// fault, no descriptor left). The copy waits for it, as for a refusing output folder.
class FileEmitterSourceRefusedException : public FileEmitterIoException {
public:
    using FileEmitterIoException::FileEmitterIoException;
    ~FileEmitterSourceRefusedException() override;
};

// The stored file is missing from a store that is there (removed with its keep time, or by hand):
// nothing to wait for; the value is dropped and counted with FILES_DROPPED.
class FileEmitterSourceGoneException : public FileEmitterIoException {
public:
    using FileEmitterIoException::FileEmitterIoException;
    ~FileEmitterSourceGoneException() override;
};

class FileEmitterFrameworkException : public FileEmitterException {
public:
    FileEmitterFrameworkException(const std::string& message, int fw_errno, int sys_errno, int db_errno);
    ~FileEmitterFrameworkException() override;
    int get_fw_errno() const { return fw_errno; }
    int get_sys_errno() const { return sys_errno; }
    int get_db_errno() const { return db_errno; }

private:
    int fw_errno;
    int sys_errno;
    int db_errno;
};

// The first thing the parameter text breaks: a key of the type's table, an empty or too long
// "output_dir", a "file_delete_interval" from 1 to 999; a text that is no JSON object is the
// fault of path "". Nothing when the parameter can be taken.
std::optional<quorcomp::params::Fault> check_config(std::string_view text);

// Reads the parameter keys from a parsed json-c object into context. Returns false when
// "output_dir" is longer than OUTPUT_DIR_MAX; the other keys take json-c's reading of what is
// there, so check_config comes first.
bool read_config(struct json_object* root, CONTEXT& context);

// ---- Old-file deletion (emitter_file_delete.cpp) ---------------------------------------------

extern "C" {
__attribute__((visibility("default"))) bool emitter_file_create_delete_thread(CONTEXT* context);
__attribute__((visibility("default"))) void emitter_file_terminate_delete_thread(CONTEXT* context);
}
void* delete_thread(void* arg);
// Walks one level of the tree at dir (depth 0: the output directory) and removes what is older
// than threshold (seconds since 1970); the number of entries found and kept, or -1 when dir
// cannot be opened or the pass was aborted.
int search_and_remove_dir(CONTEXT* context, const char* dir, long threshold, int depth, event_t* abort);
void add_io_error(CONTEXT* context, const char* path, int error);

}  // namespace corvantaquor::component::standard::emitters::file
