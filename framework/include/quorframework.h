/* The C interface between the framework and native components.
 *
 * A component is a shared library exporting one data object, __quor_component_info_v1, a
 * pointer to its QUOR_COMPONENT_DEFINITION. The framework calls the component only through the
 * callbacks of that record; the component calls the framework only through the functions
 * declared here. Every layout below is a contract with code built elsewhere: never reorder,
 * resize or retype a field.
 *
 * Failures: a function that fails returns false, null or an all-zero record and keeps the cause
 * as the calling thread's last API error (quor_get_api_error). A later successful call does not
 * clear it; another thread never sees it.
 */
#ifndef QUORFRAMEWORK_H
#define QUORFRAMEWORK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QUOR_API __attribute__((visibility("default")))
#else
#define QUOR_API
#endif

/* Nanoseconds since 1970-01-01 UTC. */
typedef uint64_t quor_time_t;

typedef enum {
    QUOR_LOG_LEVEL_ERROR = 0,
    QUOR_LOG_LEVEL_WARNING = 1,
    QUOR_LOG_LEVEL_INFO = 2,
    QUOR_LOG_LEVEL_DEBUG = 3,
    QUOR_LOG_LEVEL_TRACE = 4
} QUOR_LOG_LEVEL;

/* The form of the instance parameter text the component expects. */
typedef enum {
    QUOR_COMPONENT_PARAMETER_NONE = 0,
    QUOR_COMPONENT_PARAMETER_JSON = 1,
    QUOR_COMPONENT_PARAMETER_STRING = 2,
    QUOR_COMPONENT_PARAMETER_CSV = 3
} QUOR_COMPONENT_PARAMETER_TYPE;

typedef enum {
    QUOR_COMPONENT_METHOD_RESULT_NONE = 0,
    QUOR_COMPONENT_METHOD_RESULT_TEXT = 1,
    QUOR_COMPONENT_METHOD_RESULT_JSON = 2
} QUOR_COMPONENT_METHOD_RESULT;

/* middle: sampled at a fixed rate. */
typedef enum { column_type_low = 0, column_type_middle = 1, column_type_high = 2 } quor_column_type_t;

/* Parameter types of the component status record. */
typedef enum {
    _QUOR_ERROR_PARAM_TYPE_END = 0,
    _QUOR_ERROR_PARAM_TYPE_I64 = 1,
    _QUOR_ERROR_PARAM_TYPE_U64 = 2,
    _QUOR_ERROR_PARAM_TYPE_DBL = 3,
    _QUOR_ERROR_PARAM_TYPE_STR = 4
} QUOR_ERROR_PARAM_TYPE;

/* Data type codes, equal to the database layer's numbers. */
typedef enum {
    QUOR_TYPE_NONE = 0,
    QUOR_TYPE_BOOLEAN = 1,
    QUOR_TYPE_INT8 = 2,
    QUOR_TYPE_INT16 = 3,
    QUOR_TYPE_INT32 = 4,
    QUOR_TYPE_INT64 = 5,
    QUOR_TYPE_UINT8 = 6,
    QUOR_TYPE_UINT16 = 7,
    QUOR_TYPE_UINT32 = 8,
    QUOR_TYPE_UINT64 = 9,
    QUOR_TYPE_FLOAT = 10,
    QUOR_TYPE_DOUBLE = 11,
    QUOR_TYPE_TIMESTAMP = 12,
    QUOR_TYPE_STRING = 13,
    QUOR_TYPE_BINARY = 14,
    QUOR_TYPE_COMPLEX = 15,
    QUOR_TYPE_FILE = 16,
    QUOR_TYPE_JSON = 17,
    QUOR_TYPE_BSON = 18,
    QUOR_TYPE_MESSAGEPACK = 19,
    QUOR_TYPE_COMPONENT_STATUS = 20,
    QUOR_TYPE_USERDEFINED = 100
} quor_primitive_type_t;

typedef enum {
    QUOR_AGGREGATION_STAT_TYPE_NONE = 0,
    QUOR_AGGREGATION_STAT_TYPE_TYPICALOLDER = 1,
    QUOR_AGGREGATION_STAT_TYPE_TYPICALNEWER = 2,
    QUOR_AGGREGATION_STAT_TYPE_BASICCOUNT = 3,
    QUOR_AGGREGATION_STAT_TYPE_BASICSUM = 4,
    QUOR_AGGREGATION_STAT_TYPE_BASICSUMSQ = 5,
    QUOR_AGGREGATION_STAT_TYPE_BASICSUMSQD = 6,
    QUOR_AGGREGATION_STAT_TYPE_BASICMIN = 7,
    QUOR_AGGREGATION_STAT_TYPE_BASICMAX = 8,
    QUOR_AGGREGATION_STAT_TYPE_BASICRANGE = 9,
    QUOR_AGGREGATION_STAT_TYPE_BASICMEAN = 10,
    QUOR_AGGREGATION_STAT_TYPE_BASICVAR = 11,
    QUOR_AGGREGATION_STAT_TYPE_BASICSTDEV = 12,
    QUOR_AGGREGATION_STAT_TYPE_BASICUVAR = 13,
    QUOR_AGGREGATION_STAT_TYPE_BASICUSTDEV = 14,
    QUOR_AGGREGATION_STAT_TYPE_BASICSTDER = 15,
    QUOR_AGGREGATION_STAT_TYPE_BASICCV = 16,
    QUOR_AGGREGATION_STAT_TYPE_EX1MEDIAN = 17,
    QUOR_AGGREGATION_STAT_TYPE_EX1QUARTMIN = 18,
    QUOR_AGGREGATION_STAT_TYPE_EX1QUART1 = 19,
    QUOR_AGGREGATION_STAT_TYPE_EX1QUART2 = 20,
    QUOR_AGGREGATION_STAT_TYPE_EX1QUART3 = 21,
    QUOR_AGGREGATION_STAT_TYPE_EX1QUARTMAX = 22,
    QUOR_AGGREGATION_STAT_TYPE_EX1MODE = 23,
    QUOR_AGGREGATION_STAT_TYPE_EX1MODECOUNT = 24,
    QUOR_AGGREGATION_STAT_TYPE_EX2MDEV = 25,
    QUOR_AGGREGATION_STAT_TYPE_EX2HMEAN = 26,
    QUOR_AGGREGATION_STAT_TYPE_EX2GMEAN = 27,
    QUOR_AGGREGATION_STAT_TYPE_EX2KURT = 28,
    QUOR_AGGREGATION_STAT_TYPE_EX2SKEW = 29,
    QUOR_AGGREGATION_STAT_TYPE_END = 30
} quor_aggregation_stat_type_t;

/* array: element count of an array column, 0 for a scalar. */
typedef struct _tag_QUOR_DATA_TYPE {
    uint8_t type; /* a quor_primitive_type_t */
    uint8_t array;
} QUOR_DATA_TYPE;

typedef struct _tag_QUOR_COLUMN_OPTIONS {
    quor_column_type_t type;
    double sampling_rate;  /* samples per second of a middle column; of a low column the rate
                            * its writer expects, which sizes its memory ring (0: 10 a second) */
    int compression_unit;
    int fixed_size_binary; /* non-zero: every binary value has the size max_binary_size */
    int max_binary_size;
} QUOR_COLUMN_OPTIONS;

typedef struct quor_QUOR_API_ERROR {
    uint32_t code; /* 32-bit code of the error; 0 before any failure in the thread */
    int system_errno;
    int db_errno;
} QUOR_API_ERROR;

typedef struct quor_QUOR_ERROR_PARAM {
    QUOR_ERROR_PARAM_TYPE type;
    union {
        int64_t i64;
        uint64_t u64;
        double dbl;
        const char* str;
    };
} QUOR_ERROR_PARAM;

typedef struct quor_QUOR_ERROR_INFO {
    int _error_type_index; /* position in the component's error_types */
    QUOR_ERROR_PARAM _error_parameter[7]; /* ended by an END entry when fewer are used */
} QUOR_ERROR_INFO;

typedef struct quor_QUOR_FILE_METAINFO {
    const char* media_type;
    const char* filename;
    quor_time_t begin_timestamp;
    quor_time_t end_timestamp;
} QUOR_FILE_METAINFO;

/* The framework's file handle continues behind fp. */
typedef struct quor_QUOR_FILE {
    FILE* fp;
} QUOR_FILE;

/* The framework's object continues behind user_data. */
typedef struct quor_QUOR_COMPONENT_IMPL {
    void* user_data; /* the component's own; set it in the constructor callback */
} QUOR_COMPONENT_IMPL;

typedef QUOR_COMPONENT_IMPL* QUOR_COMPONENT;
typedef void* QUOR_STATUS;
typedef void* QUOR_OUTCOLUMN;
typedef struct quor_QUOR_CONTINUOUS_READER* QUOR_CONTINUOUS_READER;
typedef struct quor_QUOR_TIMERANGE_READER* QUOR_TIMERANGE_READER;

typedef struct quor_QUOR_ERROR_TYPE {
    const char* name;            /* the error type's id, e.g. "NO_MEMORY" */
    const char* parameter_types; /* not read by the framework; leave it null */
    const char* parameter_names[8]; /* at most seven, then a null entry */
} QUOR_ERROR_TYPE;

/* Every callback may be null except main. */
typedef struct quor_COLLECTOR_FUNCTIONS {
    bool (*constructor)(QUOR_COMPONENT component, QUOR_STATUS status);
    bool (*premain)(QUOR_COMPONENT component, const char* parameter, QUOR_STATUS status);
    bool (*main)(QUOR_COMPONENT component, const char* parameter, QUOR_STATUS status);
    void (*postmain)(QUOR_COMPONENT component, const char* parameter);
    void (*destructor)(QUOR_COMPONENT component);
    void (*stop)(QUOR_COMPONENT component);
} QUOR_COMPONENT_FUNCTIONS;

/* A method may set *result to a text allocated with malloc; the framework copies and frees it. */
typedef struct quor_QUOR_COMPONENT_METHOD {
    const char* name;
    QUOR_COMPONENT_METHOD_RESULT (*method)(QUOR_COMPONENT component, const char* parameter,
                                           char** result);
} QUOR_COMPONENT_METHOD;

typedef struct quor_COMPONENT_INFO {
    const char* uuid; /* required */
    const char* name; /* required */
    const char* tag;  /* may be null */
    QUOR_COMPONENT_PARAMETER_TYPE parameter_type;
    uint8_t in_ports;  /* the component's in-ports are 1..in_ports */
    uint8_t out_ports; /* 1..out_ports; 0 is the status port */
    const QUOR_ERROR_TYPE* error_types;   /* ended by a null name; may be null */
    QUOR_COMPONENT_FUNCTIONS functions;
    const QUOR_COMPONENT_METHOD* methods; /* ended by a null name; may be null */
} QUOR_COMPONENT_DEFINITION;

/* One column an in-port reads. The last four fields belong to the framework. */
typedef struct quor_QUOR_INCOLUMN {
    quor_column_type_t column_type;
    double sampling_rate; /* of a low column the rate its writer declared, 0 when none */
    QUOR_DATA_TYPE data_type; /* for a statistic, the statistic's type */
    quor_aggregation_stat_type_t stat_type; /* 0 for raw values */
    const char* source_component;
    const char* data_name;
    const char* output_name;
    void* component;
    void* inport;
    void* column;
    char* last_data;
} QUOR_INCOLUMN;

/* Valid until the framework rebuilds it after the in-port's column list changed. */
typedef struct quor_QUOR_INCOLUMN_LIST {
    quor_time_t updated_at;
    int column_count;
    const QUOR_INCOLUMN* incolumns;
} QUOR_INCOLUMN_LIST;

/* Record buffer. Records and entries lie back to back without padding, so either may start at
 * any byte; both structs are therefore declared with alignment 1 and their fields are read
 * safely at every offset. Numbers are in host byte order.
 *
 * QUOR_RECORD, 16 bytes then the offset table:
 *   0  u8      record_type  0 raw record, 1 statistics record
 *   1  u8      unused       0
 *   2  u16     data_count   entries in the record
 *   4  u32     data_size    whole record: header, offset slots, entries; the next record starts here
 *   8  u64     timestamp
 *  16  u32 x k offset       entry offsets from the record start; slots from data_count on are 0,
 *                           and k may exceed data_count, so find entries through the offsets
 *
 * QUOR_RECORD_DATA, 16 bytes then the value:
 *   0  u16     index        position in the result's incolumn_list
 *   2  u16     stat_type    0 raw, else a quor_aggregation_stat_type_t
 *   4  u32     data_size    value length; 0 when the column has no value in this record
 *   8  u64     timestamp    the value's own time
 *  16  data_size bytes      the value
 */
#if defined(__GNUC__)
#define QUOR_PACKED __attribute__((packed))
#else
#error "quorframework.h needs a compiler with packed structs"
#endif

#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
typedef struct QUOR_PACKED quor_QUOR_RECORD {
    uint8_t record_type;
    uint8_t unused;
    uint16_t data_count;
    uint32_t data_size;
    uint64_t timestamp;
    uint32_t offset[];
} QUOR_RECORD;

typedef struct QUOR_PACKED quor_QUOR_RECORD_DATA {
    uint16_t index;
    uint16_t stat_type;
    uint32_t data_size;
    uint64_t timestamp;
    char data[];
} QUOR_RECORD_DATA;
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

/* Owned by the reader; valid until its next read or its release. */
typedef struct quor_QUOR_COLUMN_READ_RESULT {
    quor_time_t timerange_begin;
    quor_time_t timerange_end;
    const QUOR_INCOLUMN_LIST* incolumn_list;
    uint64_t window_id;
    uint64_t event_id; /* trigger event counted from 1; 0 without a trigger */
    const QUOR_RECORD* statistics_record;
    bool is_continued;
    const char* buffer;
    size_t buffer_size;
} QUOR_COLUMN_READ_RESULT;

typedef struct quor_QUOR_RECORD_ITERATOR {
    const char* buffer;
    size_t buffer_size;
    size_t next_index; /* byte position of the next record */
} QUOR_RECORD_ITERATOR;

/* The decoded value of a file-type column; texts point into the decoded bytes. */
typedef struct quor_QUOR_FILE_INFO {
    const char* file_path;
    uint64_t file_size;
    const char* media_type;
    const char* filename;
    quor_time_t begin_timestamp;
    quor_time_t end_timestamp;
    char* content; /* malloc'ed content with a NUL, the component frees it; else null */
} QUOR_FILE_INFO;

typedef struct quor_QUOR_COMP_STATUS_ERROR {
    const char* name; /* owned by the framework */
    int param_count;
    QUOR_ERROR_PARAM params[7];
} QUOR_COMP_STATUS_ERROR;

typedef struct quor_QUOR_COMP_STATUS {
    char* status;
    int error_count;
    QUOR_COMP_STATUS_ERROR* errors;
} QUOR_COMP_STATUS;

static inline QUOR_RECORD_ITERATOR QUOR_GET_RECORD_ITERATOR(const QUOR_COLUMN_READ_RESULT* result) {
    QUOR_RECORD_ITERATOR it;
    it.buffer = result->buffer;
    it.buffer_size = result->buffer_size;
    it.next_index = 0;
    return it;
}

static inline const QUOR_RECORD* QUOR_RECORD_ITERATOR_GET_NEXT(QUOR_RECORD_ITERATOR* it) {
    const QUOR_RECORD* record;
    if (it->next_index >= it->buffer_size)
        return NULL;
    record = (const QUOR_RECORD*)(const void*)(it->buffer + it->next_index);
    it->next_index += record->data_size;
    return record;
}

static inline const QUOR_RECORD_DATA* QUOR_RECORD_GET_DATA(const QUOR_RECORD* record, size_t index) {
    uint32_t offset;
    if (index >= record->data_count)
        return NULL;
    offset = record->offset[index];
    if (offset == 0)
        return NULL;
    return (const QUOR_RECORD_DATA*)(const void*)((const char*)record + offset);
}

/* The database layer's name of the type code (array ignored); null for 0 and unnamed codes. */
QUOR_API const char* QUOR_DATA_TYPE_NAME(QUOR_DATA_TYPE type);
/* "name" or "name[n]", without regard to case; {0, 0} for anything else. */
QUOR_API QUOR_DATA_TYPE QUOR_DATA_TYPE_FROM_NAME(const char* name);
/* Names of 1 to 29; null otherwise. */
QUOR_API const char* QUOR_AGGREGATION_STAT_TYPE_NAME(quor_aggregation_stat_type_t type);
/* The calling thread's last failure; {0, 0, 0} before any. */
QUOR_API QUOR_API_ERROR quor_get_api_error(void);

/* Out-columns and inserts. A time of 0 means now. An out-column handle is valid until the run it
 * was created in ends. Out-port 0 is the status port; ports outside 0..out_ports fail (74). */
QUOR_API QUOR_OUTCOLUMN quor_outport_create_column(QUOR_COMPONENT comp, int port, const char* name,
                                                   QUOR_DATA_TYPE type, QUOR_COLUMN_OPTIONS options);
/* A set-up pass: the out-columns the calling thread makes between begin and end share the
 * database's dictionary transactions, as premain's share one, instead of a durable commit each.
 * For columns made while the instance runs (a look at the in-port, the end of a run, columns made
 * again); inside premain a pass joins premain's transaction. Passes nest, the outermost end
 * commits. Begin with no lock of the component held: the pass holds the database's maintenance
 * lock (committed in batches of about 0.2 s, letting it go between them), which the window and
 * column calls take after it. A pass left open ends with the run. begin: false when the database
 * refuses (49); end: false when the commit failed (49; its columns are then rolled back). */
QUOR_API bool quor_component_begin_column_setup(QUOR_COMPONENT comp);
QUOR_API bool quor_component_end_column_setup(QUOR_COMPONENT comp);
/* One value of the column's fixed size; a string column takes NUL-terminated text. */
QUOR_API bool quor_outcolumn_insert_ts(QUOR_OUTCOLUMN col, const void* value, quor_time_t ts);
QUOR_API bool quor_outcolumn_insert(QUOR_OUTCOLUMN col, const void* value);
/* One value given with its size. */
QUOR_API bool quor_outcolumn_insert_binary_ts(QUOR_OUTCOLUMN col, const void* data, size_t size,
                                              quor_time_t ts);
QUOR_API bool quor_outcolumn_insert_binary(QUOR_OUTCOLUMN col, const void* data, size_t size);
/* count samples of a middle column, timed by its sampling rate from ts; count 0 does nothing. */
QUOR_API bool quor_outcolumn_insert_multisamples(QUOR_OUTCOLUMN col, const void* values, quor_time_t ts,
                                                 size_t count);
/* The port's data is complete up to ts: readers behind its flowlinks may read up to it. */
QUOR_API void quor_outport_register_confirmed_time(QUOR_COMPONENT comp, int port, quor_time_t ts);

/* Files of file-type columns. open gives a new temporary file; insert_file closes it, stores it
 * and inserts its reference at ts; dispose_file deletes it. Both of the last two always free the
 * handle, whatever happens. A file whose insert fails is deleted, so writing the same value
 * again (a new file, the same ts) is never refused for the first one; the failure is counted
 * with the column's other failed inserts. */
QUOR_API QUOR_FILE* quor_outcolumn_open_file(QUOR_OUTCOLUMN col);
QUOR_API bool quor_outcolumn_insert_file(QUOR_FILE* file, quor_time_t ts, const QUOR_FILE_METAINFO* meta);
QUOR_API void quor_outcolumn_dispose_file(QUOR_FILE* file);
/* The time before which every value of the column is in the database's data files, where a
 * crash of the core cannot take it (a component keeps a read position no newer than what that
 * covers); UINT64_MAX for a column the database keeps in memory only, none of whose values is
 * ever written; 0 on failure. */
QUOR_API quor_time_t quor_outcolumn_written_until(QUOR_OUTCOLUMN col);

/* Status records. The status handed to a callback is the instance's own; one from
 * quor_status_alloc is the component's until quor_status_free. */
QUOR_API QUOR_STATUS quor_status_alloc(void);
QUOR_API void quor_status_free(QUOR_STATUS status);
QUOR_API void quor_status_clear(QUOR_STATUS status);
QUOR_API void quor_status_set_total_emission_count(QUOR_STATUS status, uint64_t value);
QUOR_API void quor_status_set_total_emission_bytes(QUOR_STATUS status, uint64_t value);
QUOR_API void quor_status_set_total_received_count(QUOR_STATUS status, uint64_t value);
QUOR_API void quor_status_set_total_received_bytes(QUOR_STATUS status, uint64_t value);
/* Parameters are read up to the first END entry, at most seven; texts are copied. */
QUOR_API void quor_status_add_error(QUOR_STATUS status, QUOR_ERROR_INFO info);
/* Removes every error of the type index from the record, leaving the others: a component that
 * keeps an error's figures itself (its last value, its count) removes it before adding it anew. */
QUOR_API void quor_status_remove_errors(QUOR_STATUS status, int error_type_index);
QUOR_API void quor_component_register_status(QUOR_COMPONENT comp, QUOR_STATUS status);

/* Instance services. */
QUOR_API bool quor_component_runnable(QUOR_COMPONENT comp);
/* Calls proc at start, start + interval, ... (start 0: now; the first tick is then one interval
 * ahead) with the scheduled time and the number of ticks skipped since its last call; a tick
 * late by more than one interval is skipped. Returns true when the instance stops, false when
 * proc returns false or interval_us is 0 (140). */
QUOR_API bool quor_component_interval_call(QUOR_COMPONENT comp,
                                           bool (*proc)(QUOR_COMPONENT comp, void* arg, quor_time_t scheduled,
                                                        int skipped, QUOR_STATUS status),
                                           void* arg, quor_time_t start, uint64_t interval_us);
QUOR_API quor_time_t quor_timestamp(void);
/* level: a QUOR_LOG_LEVEL. Tagged with the calling thread's instance. */
QUOR_API void quor_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
QUOR_API void quor_log_component(QUOR_COMPONENT comp, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* A line for a failure that may repeat for every value (an insert the database refuses): the
 * first of the instance's key is written at once, later ones are counted and written at most
 * once a minute with the count since the last line appended. key names the failure's place (an
 * out-column, a result); the text is formatted only when a line is written. quor_log_repeated
 * counts under the calling thread's instance, quor_log_component_repeated under the given one. */
QUOR_API void quor_log_repeated(const char* key, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
QUOR_API void quor_log_component_repeated(QUOR_COMPONENT comp, const char* key, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
/* The closing line of a repeated failure whose place goes away (a run that ends): when the key
 * has occurrences counted but not yet written, one line with their count and "until the run
 * ended", so that the lines' counts add up to every occurrence; nothing otherwise. */
QUOR_API void quor_log_repeated_end(const char* key, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
QUOR_API void quor_log_component_repeated_end(QUOR_COMPONENT comp, const char* key, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
/* The core log's level (a QUOR_LOG_LEVEL), as the control interface may change it at any time:
 * a component asks it before building costly debug output that would be dropped. */
QUOR_API int quor_current_loglevel(void);
/* Binds a thread the component started to the instance (log tags, file content loads). */
QUOR_API void quor_set_current_thread_context(QUOR_COMPONENT comp);
/* Running information: bytes kept under a key (a relative path without "..") in the instance's
 * own directory, across runs and restarts. A load returns data owned by the instance, valid until
 * its next load; null when nothing was saved under the key. */
QUOR_API bool quor_component_save_running_info(QUOR_COMPONENT comp, const char* key, const void* data,
                                               size_t size);
QUOR_API const void* quor_component_load_running_info(QUOR_COMPONENT comp, const char* key, size_t* size);
/* The engine's sdtsdb_t* of the instance's database, for direct engine calls. */
QUOR_API void* quor_component_get_db(QUOR_COMPONENT comp);

/* In-ports. In-port 0 belongs to no declared in-port; ports outside 0..in_ports fail (71). */
QUOR_API const QUOR_INCOLUMN_LIST* quor_inport_get_column_list(QUOR_COMPONENT comp, int port);
/* For a component that sets engine windows on the columns of its list and looks at the list now
 * and then: the columns that left the in-port's flowlinks since its previous call in this run
 * (their source stopped), each once, whether or not a list it was handed held them. A column
 * that arrived and left between two looks is owed its results: a window set on it computes what
 * it stored in this run (see quor_incolumn_set_dbwindow) and is then removed. The first call of
 * a run begins the watch; a column handed stays active until the next call. Entries live until
 * the next call; null on failure. */
QUOR_API const QUOR_INCOLUMN_LIST* quor_inport_get_departed_columns(QUOR_COMPONENT comp, int port);
/* The in-port's delay ("delaytime" of its setting, 3 s unless set), in nanoseconds: how far behind
 * the core's clock a source that confirms no time may stamp and still be read in order. For a
 * component that writes what its in-port's columns bring in time order without a reader (it
 * holds its results until the clock less the delay has passed them). The setting may change
 * while the instance runs: ask again now and then. False on failure (71), delay untouched. */
QUOR_API bool quor_inport_get_delay(QUOR_COMPONENT comp, int port, quor_time_t* delay);
/* A reader delivering the in-port's records from start on, never past the in-port's confirmed
 * time. read returns null when nothing is readable yet, after a pause of 500 ms. */
QUOR_API QUOR_CONTINUOUS_READER* quor_inport_continuous_reader(QUOR_COMPONENT comp, int port, quor_time_t start);
/* The same reader for a consumer that starts at the core's present (start: its clock now) and
 * keeps no read position across runs: it delivers what the columns store from its making on. A
 * column whose source stamps ahead of the core's clock holds values stamped past start that were
 * stored before: they are not delivered (a run before delivered them, or counted them at its
 * stop), the column read from past its newest value when the run started (the run's first live
 * reader of the port; another, when it is made). */
QUOR_API QUOR_CONTINUOUS_READER* quor_inport_continuous_reader_live(QUOR_COMPONENT comp, int port, quor_time_t start);
QUOR_API const QUOR_COLUMN_READ_RESULT* quor_continuous_reader_read(QUOR_CONTINUOUS_READER* reader);
/* For a main that was asked to stop: the next block of what the in-port's columns hold past its
 * confirmed time, up to the stop, so that the sources' last seconds are read too. The first call
 * waits for the port's sources that are stopping as well (at most 5 s) so that their last values
 * are stored. Each column is read to its own end, never cut at another column's: its newest
 * stored value when the first call came (a column stores in time order, so it holds everything
 * stamped up to there), or what its source confirmed when that is later. A source that ended is
 * so read to its newest value, also when its clock ran ahead of the core's and stamped it past the
 * stop; what a running source stores later stamped past its column's end is left to the next run
 * (a mark taken after the last block lists that column's own position, see
 * quor_continuous_reader_mark). Null at once when everything up to there was delivered. No block
 * holds a record later than its timerange_end, and no timerange_end is later than the latest of
 * the columns' ends: a main that confirms its out-port up to it confirms no time its sources have
 * not stamped. */
QUOR_API const QUOR_COLUMN_READ_RESULT* quor_continuous_reader_read_rest(QUOR_CONTINUOUS_READER* reader);
QUOR_API void quor_continuous_reader_release(QUOR_CONTINUOUS_READER* reader);
/* A mark of how far the reader delivered each column, for a component that saves its read
 * position ("last_search_time") once what it read is durable. through is the position it will
 * save for what it read so far; the mark lists each column that has not delivered everything
 * stamped up to it (values of it wait to be read apart, behind the others; the rest read cut it at
 * its own end), and each column read ahead of the others by its own clock (a source stamping ahead
 * of the core's clock), with its own position. 0 on failure. */
QUOR_API uint64_t quor_continuous_reader_mark(QUOR_CONTINUOUS_READER* reader, quor_time_t through);
/* Saves a mark, beside the mark saved before it, as the instance's running information
 * "read_positions_<port>", and forgets every mark taken before it. A column with values stamped
 * up to the mark's position that the reader delivered after the mark (read apart, into output
 * not durable when the mark's output is) or has still to deliver is listed from the first of
 * them. Save it before the read
 * position it goes with: a reader made later with start through + 1 of a saved mark reads each
 * column the mark lists from its own position (behind the start apart from the others; past it
 * that column's values before its position are not delivered again). Values stored later behind
 * the saved mark's position (a stalled source's burst stamped before it) make the reader list
 * their column in it at once and write it again, so a kill before their output is durable costs
 * their delivery twice, not their loss. False on failure (a mark unknown or forgotten: the reader
 * keeps the last 4096; the running information not written). */
QUOR_API bool quor_continuous_reader_save_mark(QUOR_CONTINUOUS_READER* reader, uint64_t mark);
/* Values stamped from the reader's start on that were stored behind its position (later than the
 * in-port's delay, after it had read past their time) and so were never delivered, in the
 * reader's life; 0 for null. A component counts them in its status as values it lost. */
QUOR_API uint64_t quor_continuous_reader_values_passed(const QUOR_CONTINUOUS_READER* reader);
/* [begin, end) of one in-column, or of every column of in-port 1 when column is null. */
QUOR_API QUOR_TIMERANGE_READER* quor_inport_timerange_reader(QUOR_COMPONENT comp, const QUOR_INCOLUMN* column,
                                                             quor_time_t begin, quor_time_t end);
QUOR_API const QUOR_COLUMN_READ_RESULT* quor_timerange_reader_read(QUOR_TIMERANGE_READER* reader);
QUOR_API void quor_timerange_reader_release(QUOR_TIMERANGE_READER* reader);
/* The newest value of a raw in-column: a copy owned by the in-column until the next call on it;
 * ts 0, data null and size 0 when the column holds no value. */
QUOR_API bool quor_incolumn_get_last_value(QUOR_INCOLUMN* column, quor_time_t* ts, void** data, size_t* size);

/* The engine's real-time window callback (sdtswincb_t of sdts_win.h, the same type). */
struct sdstat;
typedef int (*quor_dbwindow_callback_t)(int kind, const uint64_t* ts, int32_t nts, const void* vals, int32_t n,
                                        const struct sdstat* stat, int32_t result, void* ctx, int32_t ncols,
                                        const void* cols);
/* Engine windows on an in-column's source column, named by the instance; kind and options are
 * the engine's, passed on unchanged. A window set computes the values the column stored from the
 * later of the instance's start and the column's arrival in the in-port (its return, after its
 * source stopped) before the call returns, as the column's own time stamps tell them (a source
 * stamping behind the core's clock is computed from its first value): the callback may run
 * inside the call, on the calling thread, so its context must be ready before it. */
QUOR_API bool quor_incolumn_set_dbwindow(const QUOR_INCOLUMN* column, const char* name, int kind,
                                         const char* options, quor_dbwindow_callback_t callback, void* context);
QUOR_API bool quor_incolumn_has_dbwindow(const QUOR_INCOLUMN* column, const char* name);
QUOR_API void quor_incolumn_unset_dbwindow(const QUOR_INCOLUMN* column, const char* name);

/* Decoders of values read from componentstatus and file columns. A decoded status is the
 * caller's until QUOR_COMP_STATUS_RELEASE (null allowed); null when the value does not decode
 * (93). A file reference's texts point into data; an undecodable one gives an all-zero record
 * (46). WITH_CONTENT also loads the stored file into content (malloc'ed, the caller frees it),
 * from the calling thread's instance's file store only. */
QUOR_API QUOR_COMP_STATUS* QUOR_RECORD_GET_STATUS(const QUOR_INCOLUMN* column, const char* data, size_t size);
QUOR_API void QUOR_COMP_STATUS_RELEASE(QUOR_COMP_STATUS* status);
QUOR_API QUOR_FILE_INFO QUOR_RECORD_GET_FILE_INFO(const char* data, size_t size);
QUOR_API QUOR_FILE_INFO QUOR_RECORD_GET_FILE_INFO_WITH_CONTENT(const char* data, size_t size);
/* Opens the stored file a decoded file reference names (its file_path) for reading, through the
 * calling thread's instance's file store: only a regular file inside the file-type data
 * directory, never anything a reference names outside it. A descriptor the caller closes, or -1
 * with the API error recorded (104 for a path that does not resolve or lies outside, 101 when
 * the open fails; the errno in system_errno, EACCES for outside). When the file-type data
 * directory itself cannot be opened (moved away, replaced, no right to it) the code is
 * QUOR_API_ERROR_FILE_STORE_AWAY, with the directory's errno: the file is not known to be gone,
 * and may be opened once the directory is back. */
#define QUOR_API_ERROR_FILE_STORE_AWAY 0x02000019u
QUOR_API int quor_stored_file_open(const char* file_path);

#ifdef __cplusplus
/* Diagnostics for C++ callers: kind 0 throws the core exception of error 0 ("foo"), kind 1 a
 * std::runtime_error ("bar"); the only function that lets an exception out. */
QUOR_API void _quor_test_api(int kind);
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUORFRAMEWORK_H */
