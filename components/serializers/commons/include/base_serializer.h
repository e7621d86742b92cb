// The engine both file serializers run inside their main callback: it reads in-port 1
// continuously, hands each record to the derived output format, decides when a file is finished,
// stores finished files as values of the file-type out-column "output_file", keeps the read
// position ("last_search_time", saved once the database made the file's value durable) and turns
// every failure into a status error of the instance.
//
// Reasons to save a file, in the order the loop meets them:
//   column-list change -> end of an event -> elapsed data time (before the record) ->
//   size limit reached by a record (the record goes into the next file) ->
//   record count (after the record) -> window count (after a read result) -> end of the loop
//
// A file's life:   (none) --open_file--> open --save_file--> stored
//                                          \--failure: close_file--> discarded
//
// A file store that refuses (a write, a flush, an open or an insert failing with any errno:
// ENOSPC, EDQUOT, EACCES, EPERM, EROFS, EIO, ENOENT for a folder removed...) costs no record: the
// open file's bytes move into memory and the files after it are made there, in order, until the
// store takes them again (tried once a second and at the end of the run):
//
//   direct --write, flush or insert refused: hold_open_file / hold_saved_file--> holding
//   direct --open refused: open_file--> holding
//   holding --retry_held: all stored--> direct
//   holding --held bytes at HOLD_LIMIT, or the end of the run: records dropped, counted (drop_record, drop_held)
//
// A temporary file the store refuses to delete with its refusal (its folder refusing files) stays
// in the store: it is deleted at the next try to store what is held, and at the end of the run,
// once the store takes files again; the log counts such files (one line, then once a minute).
//
// While anything is held every byte goes to memory, so files reach the store in the order they
// were made; a held file is written whole into a new temporary file, so a record cut by the
// failure never reaches a stored file and none is stored twice. A failure that carries no errno
// is the framework refusing the file itself, not the store: that file is dropped and counted.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorframework.h"

struct json_object;

namespace corvantaquor::component::standard::serializer::commons {

enum TIMESTAMP_TZ : int32_t { UTC = 0, LOCAL = 1 };
enum CHANGE_MODE : int32_t { TIME = 0, COUNT = 1, WINDOW = 2 };
enum ERROR_CAUSE : int32_t { INTERNAL = 0, NO_MEMORY = 1, FRAMEWORK = 2, IO = 3, MAX_SIZE = 4 };

struct FIX_COLUMN {
    std::string name;
    std::string value;
    FIX_COLUMN(const char* n, const char* v) : name(n ? n : ""), value(v ? v : "") {}
};

struct BASE_CONFIG {
    TIMESTAMP_TZ tz = UTC;
    CHANGE_MODE change_mode = TIME;
    uint32_t change_time_sec = 1;
    uint32_t change_cnt = 1;
    uint64_t change_window_cnt = 1;
    uint32_t max_size_kb = 96;  // 0: no limit
    uint8_t float_digits = 3;
    std::vector<FIX_COLUMN> fix_columns;
    bool output_ts_nano = false;
    bool use_history_on_restart = false;
};

class SerializerException : public std::runtime_error {
public:
    SerializerException(const std::string& what, ERROR_CAUSE cause);
    SerializerException(const std::string& what, ERROR_CAUSE cause, int error_no);
    ~SerializerException() override;

    ERROR_CAUSE get_error_cause() const { return error_cause; }
    int get_error_no() const { return error_no; }
    // The what-text, then " [errno:<n> msg:<strerror>]" when an errno is known; built once.
    const std::string& get_message();

private:
    ERROR_CAUSE error_cause;
    int error_no;
    std::string message;
};

// A failed framework call, with the three values of quor_get_api_error taken right after it.
class SerializerFrameworkException : public SerializerException {
public:
    SerializerFrameworkException(const std::string& what, uint32_t code, int system_errno, int db_error);
    // Takes the values from the calling thread's last interface error.
    static SerializerFrameworkException fromApiError(const std::string& what);

    uint32_t get_code() const { return code; }
    int get_system_errno() const { return system_errno; }
    int get_db_error() const { return db_error; }

private:
    uint32_t code;
    int system_errno;
    int db_error;
};

// Indexes into ERROR_TYPES.
enum : int {
    QUOR_ERROR_NO_MEMORY = 0,
    QUOR_ERROR_PARAMETER_PASER_ERROR = 1,
    QUOR_ERROR_FRAMEWORK_ERROR = 2,
    QUOR_ERROR_DISK_FULL = 3,
    QUOR_ERROR_IO_ERROR = 4,
    QUOR_MAX_SIZE_ERROR = 5,
    QUOR_ERROR_INTERNAL_ERROR = 6,
    QUOR_ERROR_RECORDS_DROPPED = 7,
    QUOR_ERROR_VALUES_NOT_READ = 8,
};

// The most file content held in memory while the file store refuses files; a record that comes
// when this much is held is dropped and counted.
constexpr uint64_t HOLD_LIMIT = 16u << 20;
// The pause between two tries to store what is held.
constexpr uint64_t HOLD_RETRY_NS = 1000000000ULL;
// How long the end of a run waits for the database to make its last files durable before their
// read position is saved: the database's durability window (5 s under the default settings) and
// a little more, within the 10 s a stop is given.
constexpr uint64_t POSITION_WAIT_NS = 7000000000ULL;

// The calls an output file takes into the store: the framework's and the C library's, or a test's
// store that refuses. open and insert leave their failure in the framework's last error
// (quor_get_api_error, its errno 0 when the store did not refuse), write and flush in errno.
struct FileStoreOps {
    QUOR_FILE* (*open)(QUOR_OUTCOLUMN column);                   // a new temporary file, or null
    size_t (*write)(const void* data, size_t size, FILE* fp);   // the bytes written
    int (*flush)(FILE* fp);                                      // 0 or EOF
    bool (*insert)(QUOR_FILE* file, quor_time_t ts, const QUOR_FILE_METAINFO* meta);  // frees file
    // Values of the column stored before this time outlive a crash of the core; UINT64_MAX when
    // the column is kept in memory only, 0 on failure.
    quor_time_t (*written_until)(QUOR_OUTCOLUMN column);
    // Closes and deletes a temporary file, freeing the handle: false, with the file's path in
    // *left, when the file stays in the store (a folder that refuses files refuses the deletion).
    bool (*dispose)(QUOR_FILE* file, std::string* left);
    int (*remove)(const char* path);  // a file dispose left deleted again: 0, or -1 with errno
};
extern const FileStoreOps FRAMEWORK_STORE_OPS;
extern const QUOR_ERROR_TYPE ERROR_TYPES[];

// Statistic type (1 to 29) -> its name, filled when the library is loaded.
extern std::map<int, std::string> stat_type_text_map;

// The statistic kind of an in-column, 0 for raw values, read as the integer it is stored as: the
// list comes from outside the serializer and may hold any number, which the enumeration type
// cannot carry. A kind outside 1 to 29 throws SerializerException (INTERNAL) "Unsupported
// statistic type (<n>)".
int stat_kind_of(const QUOR_INCOLUMN& column);

extern const char* const CONFIG_KEY_TIMEZONE;
extern const char* const CONFIG_KEY_FILE_CHANGE;
extern const char* const CONFIG_KEY_CHANGE_TIME;
extern const char* const CONFIG_KEY_CHANGE_COUNT;
extern const char* const CONFIG_KEY_CHANGE_WINDOW_COUNT;
extern const char* const CONFIG_KEY_MAX_SIZE_KB;
extern const char* const CONFIG_KEY_OUTPUT_TIME_NANO;
extern const char* const CONFIG_KEY_USE_HISTORY_ON_RESTART;
extern const char* const CONFIG_KEY_FLOAT_DIGITS;
extern const char* const CONFIG_KEY_FIX_COLUMNS;
extern const char* const CONFIG_KEY_FIX_COLUMN_NAME;
extern const char* const CONFIG_KEY_FIX_COLUMN_VALUE;

// Reads the common keys from a parsed json-c object into config. A text key given with another
// text than it knows is reported ("Configuration is invalid (key:%s val:%s)") and takes its
// default; an absent one takes its default quietly. Values of another JSON type, and a
// "fix_columns" that is not an array or an element that is not an object, are reported too and
// read as absent, so json-c's own type assertions are never reached; premain refuses all of
// those before reading (check_parameter).
void read_base_config(json_object* root, BASE_CONFIG& config, std::string& timezone_text,
                      std::string& file_change_text);
// The text of a key for the log and for comparisons: empty when absent or null, a string's own
// text, any other value's JSON text. present tells whether the key was given (and not null).
std::string config_text(json_object* root, const char* key, bool* present = nullptr);
// Reports a text-valued key given with a text it does not know.
void log_invalid_config(const char* key, const std::string& value);

class BaseSerializer {
public:
    BaseSerializer(BASE_CONFIG& base_config, QUOR_COMPONENT comp, QUOR_STATUS status);
    virtual ~BaseSerializer();
    BaseSerializer(const BaseSerializer&) = delete;
    BaseSerializer& operator=(const BaseSerializer&) = delete;

    bool mainloop();

protected:
    // 0: written; 1: would bring the file to the size limit (then nothing of it is written).
    virtual int write_header(const QUOR_INCOLUMN_LIST* list) = 0;
    virtual int write_data(const QUOR_RECORD* record, const QUOR_COLUMN_READ_RESULT* rr) = 0;
    virtual int write_footer() = 0;
    // Bytes the footer will take; a record only fits when the footer still fits after it.
    virtual uint64_t footer_reserve() const { return 0; }

    // 1 when the formatted length (write_buf_size - remain) plus the file so far plus extra
    // (the line end still to come) plus the footer reaches the limit; else 0.
    int check_file_size(uint32_t remain, uint64_t extra = 0);
    static bool is_statistics_record(const QUOR_RECORD* record) { return record->record_type == 1; }

    // The write buffer's growth and output, shared by the formats. tag ("[CsvSerializer]") names
    // the writer in the growth line. extend_write_buf grows write_buf by ext when at most 4095
    // bytes are free (2), else 0; without memory the old buffer is released and NO_MEMORY thrown.
    int extend_write_buf(const char* tag, uint32_t remain, uint32_t ext);
    // Formats at write_buf + pos and moves pos past the text; a text longer than the free space
    // grows the buffer in whole 16384-byte steps and is formatted again (never cut), and the
    // buffer then grows once more while at most 4095 bytes are left free.
    void format_write_buf(const char* tag, uint32_t& pos, const char* format, va_list args)
        __attribute__((format(printf, 4, 0)));
    // Writes the pos formatted bytes with write_bytes. pos becomes 0.
    void write_buf_out(uint32_t& pos, const char* failure);
    // Writes length bytes to the open file with one write and one flush and counts them into
    // total_write_size; while files are held, or when the store refuses them, they go to memory
    // instead (hold_open_file). An open file that cannot be held (it cannot be read back, or does
    // not fit HOLD_LIMIT) throws IO with the errno of the refusal, its records counted dropped.
    void write_bytes(const char* data, size_t length, const char* failure);
    // Counts a record written and moves data_last_ts, the read position a save will keep: to the
    // end of the read's range only after the last record of a read that ends its window; else
    // to the record's own time, so that a file saved before the rest of a read is stored (size,
    // count or time) never moves the position past records not yet in a stored file.
    void record_written(const QUOR_RECORD* record, const QUOR_COLUMN_READ_RESULT* rr);
    static std::string convert_data_name(QUOR_INCOLUMN column);

    // One column of the file: an out-column by its name (output name, or source:data name) and
    // statistic. A source's out-column made again (its rate changed) is a new engine column under
    // the same names; the in-port lists the one it replaced until read past, and the new one
    // beside it. Both fill the one field, so a file names each out-column once. In the order of
    // each field's first column in the list.
    struct OutputField {
        std::string name;
        int stat_kind = 0;
        int elements = 1;          // the most of its columns' (1 for a scalar)
        std::vector<int> columns;  // indexes into the list
    };
    // The fields of the list, made again when the list changed (its address, time or size).
    const std::vector<OutputField>& output_fields(const QUOR_INCOLUMN_LIST* list);
    // The value of the field in the record: the item of the first of its columns that has one
    // (its whole length within the record in item_size, its column in column); null when none.
    // An item whose header does not lie inside the record counts as none.
    static const QUOR_RECORD_DATA* field_item(const QUOR_RECORD* record, const OutputField& field,
                                              const QUOR_INCOLUMN_LIST* list, uint32_t& item_size,
                                              const QUOR_INCOLUMN*& column);

    BASE_CONFIG& base_config;
    QUOR_COMPONENT comp;
    QUOR_STATUS status;
    QUOR_OUTCOLUMN clm_file = nullptr;
    QUOR_FILE* hf = nullptr;
    quor_time_t data_begin_ts = 0;
    quor_time_t data_last_ts = 0;
    uint64_t total_write_cnt = 0;
    uint64_t total_write_size = 0;
    std::string media_type;
    std::string extension;
    uint64_t total_window_cnt = 0;
    uint64_t curr_event_id = 0;
    bool is_stat_cols = false;
    std::map<int, bool> is_stat_cols_map;
    char* write_buf = nullptr;
    uint32_t write_buf_size = 0;
    const FileStoreOps* file_ops = &FRAMEWORK_STORE_OPS;
    uint64_t hold_limit = HOLD_LIMIT;  // a test's smaller bound
    uint64_t position_wait_ns = POSITION_WAIT_NS;  // a test's shorter wait

    // The read position of a stored file (without an event) is saved only once the database holds
    // the file's value in its data files: a kill -9 loses the values of the last seconds, and a
    // position saved at once would let the next run start after records no file holds any more.
    //
    //   stored --keep_position--> waiting --save_durable_positions: written_until passed--> saved
    //   waiting --the end of the run: settle_positions, POSITION_WAIT_NS--> saved, or left (the
    //            next run reads those records again, into new files)
    // The reader's mark of each column's own position, taken with the position, is saved before
    // it: a column read behind the others (values read apart into a file not durable yet, one cut
    // at its own end at the stop) is resumed from where it stood, not from the one position.
    struct WaitingPosition {
        quor_time_t stored_by = 0;  // taken after the insert: the value's time is no later
        quor_time_t position = 0;
        uint64_t mark = 0;  // 0: none taken
    };
    std::deque<WaitingPosition> waiting_positions;  // oldest first
    QUOR_CONTINUOUS_READER* position_reader = nullptr;  // the run's reader, while mainloop runs

    // Temporary files of refused files that the store would not delete, deleted at the next try
    // to store what is held (once a second and at the end of the run) once it takes files again.
    std::vector<std::string> stray_files;
    // Disposes of a temporary file; one the store keeps joins stray_files.
    void discard(QUOR_FILE* file);
    void remove_strays();
    void keep_position(quor_time_t position);
    // Saves the newest waiting position whose file is durable; true when none waits any more.
    bool save_durable_positions();
    // The end of a run: waits up to position_wait_ns for the rest, then logs what stays unsaved.
    void settle_positions();

    // A file made or refused while the store refuses files, waiting in memory; its meta is set when
    // it is saved.
    struct HeldFile {
        std::string bytes;
        std::string filename;
        quor_time_t begin_ts = 0;
        quor_time_t last_ts = 0;  // the read position its insert saves (without an event)
        uint64_t event_id = 0;
        uint64_t records = 0;
    };
    std::deque<HeldFile> held;    // oldest first; the last is the open file when holding_open
    bool holding_open = false;    // the open file is held.back() (hf is then null)
    uint64_t held_bytes = 0;      // the bytes of every held file
    uint64_t dropped_records = 0; // records this run lost, reported while it runs
    // Values stored behind the reader's position (later than the in-port's delay) and in no
    // file, as the reader last told; reported while it runs.
    uint64_t values_passed = 0;
    // Records and files refused for max_size this run, as many as the log's lines count;
    // reported while it runs as MAX_SIZE_ERROR with the run's count.
    uint64_t max_size_refused = 0;
    int refused_errno = 0;        // of the last refusal of the store
    // The last refusal, when the database gave it (refused_errno 0): its code and error number.
    QUOR_API_ERROR refused_api{};
    quor_time_t next_retry = 0;   // no try to store the held files before

    bool file_open() const { return hf != nullptr || holding_open; }
    // Stores the held files, oldest first, and moves the held open file back into the store;
    // stops at the first the store still refuses. Not before next_retry unless now.
    void retry_held(bool now);
    // DISK_FULL for ENOSPC, else IO_ERROR, with the refusal's errno while anything is held;
    // RECORDS_DROPPED with the run's count once a record was lost; VALUES_NOT_READ with the
    // count of values passed over once there is one; MAX_SIZE_ERROR with max_size and the run's
    // count of refusals after it (as a repeated error's count).
    void report_hold();
    // MAX_SIZE_ERROR with max_size and, above one, the run's count of refusals, in place of one
    // the record held.
    void put_max_size_count();
    // DISK_FULL for ENOSPC, else IO_ERROR, with "", the errno and 0.
    void add_io_error(int error);
    // The end of a run with files still held: they are dropped, counted and logged.
    void drop_held();

    std::vector<OutputField> fields;  // of fields_list as it was at fields_updated_at
    const QUOR_INCOLUMN_LIST* fields_list = nullptr;
    quor_time_t fields_updated_at = 0;
    int fields_column_count = -1;

    // Exposed to the tests through a derived class.
    void open_file(const QUOR_INCOLUMN_LIST* list, quor_time_t begin, const QUOR_COLUMN_READ_RESULT* rr);
    void close_file();
    void save_file();
    bool save_file_with_handle_exception();
    void get_file_tm(quor_time_t ts, struct tm* out) const;
    void setup_statistics_columns(const QUOR_INCOLUMN_LIST* list);
    bool handle_exception(SerializerException& e);
    bool handle_fw_exception(SerializerFrameworkException& e);
    // Exceptions outside the serializer's own: std::bad_alloc -> NO_MEMORY, others -> INTERNAL_ERROR.
    bool handle_std_exception(const std::exception* e);
    // One record inside its own failure scope; true when the loop must stop.
    bool write_record(const QUOR_INCOLUMN_LIST* list, const QUOR_RECORD* record, const QUOR_COLUMN_READ_RESULT* rr,
                      uint64_t change_ns);

private:
    void log_columns(const QUOR_INCOLUMN_LIST* list);
    // The open file's flushed bytes read back into a held file, its temporary file deleted; the
    // failure's exception when they cannot be read.
    void hold_open_file(const char* what, int error);
    // A descriptor reading the open file (-1 when it cannot be had, or the file would not fit
    // the memory kept for holding), taken before the insert frees the handle.
    int read_back_descriptor() const;
    // The finished file the store refused at its insert, read back through reader and held with
    // its meta; false when it cannot be read back.
    bool hold_saved_file(int reader, const char* filename, const char* what, int error, const QUOR_API_ERROR& api);
    // A refusal of the store: a system error (error), or the database's refusal of the file's
    // insert while its storage catches up (api, error 0); the files wait for the next try.
    void note_refused(int error, const char* what, const QUOR_API_ERROR& api = QUOR_API_ERROR{});
    // The line of a file held for the store, through the repeated-line counter.
    void log_held();
    void drop_record();
    // One try at the oldest held file; false when the store still refuses it.
    bool store_held_front();
};

}  // namespace corvantaquor::component::standard::serializer::commons
