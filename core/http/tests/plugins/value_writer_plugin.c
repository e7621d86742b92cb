/* A native component for the stored-value route tests: no in-ports, one out-port. Premain
 * creates on out-port 1 one column of every data type the database stores (all but
 * complexdouble, json, bson and messagepack, which it refuses as column types), two array
 * columns, a sampled (middle) column and a column that is never written; main writes two values
 * into each written column, the second being the one a client must see as the newest, then lets
 * readers read up to it and idles until stopped.
 *
 * The parameter text is the time of the newest values in decimal nanoseconds (the older ones
 * lie one microsecond before), so a test knows every time stamp of its answer. Columns are
 * written in table order, the last row last: a client that sees its value sees them all. */
#include "quorframework.h"

#include <stdlib.h>
#include <string.h>

/* How a row's two values are written: FIXED one value of the column's own size each; TEXT
 * NUL-terminated text; BYTES the row's size (the older value one byte) through the binary
 * insert; STORED_FILE the text as a stored file; SAMPLED both values as one run of samples of
 * a middle column, the older one a sampling period before the newer. */
enum value_kind { FIXED, TEXT, BYTES, STORED_FILE, SAMPLED };

struct column_row {
    const char* name;
    QUOR_DATA_TYPE type;
    enum value_kind kind;
    const void* older;
    const void* newer;
    size_t size; /* BYTES only */
};

static const bool bool_values[] = {false, true};
static const int8_t int8_values[] = {1, -8};
static const int16_t int16_values[] = {1, -1600};
static const int32_t int32_values[] = {1, -320000};
static const int64_t int64_values[] = {1, -6400000000000LL};
static const uint8_t uint8_values[] = {1, 200};
static const uint16_t uint16_values[] = {1, 60000};
static const uint32_t uint32_values[] = {1, 4000000000U};
static const uint64_t uint64_values[] = {1, 18000000000000000000ULL};
static const float float_values[] = {0.25f, 1.5f};
static const double double_values[] = {0.25, -2.25};
static const uint64_t timestamp_values[] = {1, 1700000000000000000ULL};
static const unsigned char binary_older[] = {0x01};
static const unsigned char binary_newer[] = {0x00, 0xff, 0x10, 0x20};
static const int16_t int16_array_values[2][3] = {{0, 0, 0}, {1, -2, 3}};
static const double double_array_values[2][2] = {{0.0, 0.0}, {0.5, -0.5}};
static const double sampled_values[] = {7.0, 8.0};

#define ROW(name, code, kind, values) {name, {code, 0}, kind, &values[0], &values[1], 0}

static const struct column_row rows[] = {
    ROW("bool", QUOR_TYPE_BOOLEAN, FIXED, bool_values),
    ROW("int8", QUOR_TYPE_INT8, FIXED, int8_values),
    ROW("int16", QUOR_TYPE_INT16, FIXED, int16_values),
    ROW("int32", QUOR_TYPE_INT32, FIXED, int32_values),
    ROW("int64", QUOR_TYPE_INT64, FIXED, int64_values),
    ROW("uint8", QUOR_TYPE_UINT8, FIXED, uint8_values),
    ROW("uint16", QUOR_TYPE_UINT16, FIXED, uint16_values),
    ROW("uint32", QUOR_TYPE_UINT32, FIXED, uint32_values),
    ROW("uint64", QUOR_TYPE_UINT64, FIXED, uint64_values),
    ROW("float", QUOR_TYPE_FLOAT, FIXED, float_values),
    ROW("double", QUOR_TYPE_DOUBLE, FIXED, double_values),
    ROW("timestamp", QUOR_TYPE_TIMESTAMP, FIXED, timestamp_values),
    {"string", {QUOR_TYPE_STRING, 0}, TEXT, "older", "gr\xc3\xbc\xc3\x9f \"quoted\"", 0},
    {"binary", {QUOR_TYPE_BINARY, 0}, BYTES, binary_older, binary_newer, sizeof binary_newer},
    {"file", {QUOR_TYPE_FILE, 0}, STORED_FILE, "older\n", "a,b\n1,2\n", 0},
    {"componentstatus", {QUOR_TYPE_COMPONENT_STATUS, 0}, BYTES, binary_older, binary_newer, sizeof binary_newer},
    {"int16_array", {QUOR_TYPE_INT16, 3}, FIXED, int16_array_values[0], int16_array_values[1], 0},
    ROW("sampled", QUOR_TYPE_DOUBLE, SAMPLED, sampled_values),
    {"double_array", {QUOR_TYPE_DOUBLE, 2}, FIXED, double_array_values[0], double_array_values[1], 0},
};

/* Samples per second of the sampled column: the older sample lies 100 ms before the newer. */
#define SAMPLING_RATE 10.0
#define SAMPLING_PERIOD_NS 100000000ULL
enum { ROW_COUNT = sizeof rows / sizeof rows[0] };

/* Behind user_data: the out-columns premain made, then the never-written one. */
struct writer_state {
    QUOR_OUTCOLUMN columns[ROW_COUNT];
};

static bool onConstructor(QUOR_COMPONENT c, QUOR_STATUS s) {
    (void)s;
    c->user_data = calloc(1, sizeof(struct writer_state));
    return c->user_data != NULL;
}

static void onDestructor(QUOR_COMPONENT c) { free(c->user_data); }

static bool onPremain(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    (void)parameter;
    (void)s;
    struct writer_state* state = c->user_data;
    QUOR_COLUMN_OPTIONS options;
    memset(&options, 0, sizeof options);
    QUOR_COLUMN_OPTIONS sampled = options;
    sampled.type = column_type_middle;
    sampled.sampling_rate = SAMPLING_RATE;
    for (int i = 0; i < ROW_COUNT; ++i) {
        state->columns[i] = quor_outport_create_column(c, 1, rows[i].name, rows[i].type,
                                                       rows[i].kind == SAMPLED ? sampled : options);
        if (state->columns[i] == NULL) {
            quor_log(QUOR_LOG_LEVEL_ERROR, "value writer: column %s not created", rows[i].name);
            return false;
        }
    }
    QUOR_DATA_TYPE never = {QUOR_TYPE_DOUBLE, 0};
    return quor_outport_create_column(c, 1, "never", never, options) != NULL;
}

static bool insert(QUOR_OUTCOLUMN column, const struct column_row* row, const void* value, quor_time_t at) {
    switch (row->kind) {
    case FIXED:
    case TEXT: return quor_outcolumn_insert_ts(column, value, at);
    case BYTES: return quor_outcolumn_insert_binary_ts(column, value, value == row->newer ? row->size : 1, at);
    case STORED_FILE: {
        QUOR_FILE* file = quor_outcolumn_open_file(column);
        if (file == NULL) return false;
        if (fputs(value, file->fp) < 0) {
            quor_outcolumn_dispose_file(file);
            return false;
        }
        QUOR_FILE_METAINFO meta = {"text/csv", "out.csv", at - 1000, at};
        return quor_outcolumn_insert_file(file, at, &meta);
    }
    case SAMPLED:
        /* Both samples in one run, written with the newer value's turn. */
        return value == row->older || quor_outcolumn_insert_multisamples(column, row->older, at - SAMPLING_PERIOD_NS, 2);
    }
    return false;
}

static bool idle(QUOR_COMPONENT c, void* arg, quor_time_t scheduled, int skipped, QUOR_STATUS s) {
    (void)c;
    (void)arg;
    (void)scheduled;
    (void)skipped;
    (void)s;
    return true;
}

static bool onMain(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    (void)s;
    struct writer_state* state = c->user_data;
    quor_time_t newest = parameter != NULL ? strtoull(parameter, NULL, 10) : 0;
    if (newest == 0) newest = quor_timestamp();
    for (int i = 0; i < ROW_COUNT; ++i) {
        if (!insert(state->columns[i], &rows[i], rows[i].older, newest - 1000) ||
            !insert(state->columns[i], &rows[i], rows[i].newer, newest)) {
            quor_log(QUOR_LOG_LEVEL_ERROR, "value writer: column %s not written", rows[i].name);
            return false;
        }
    }
    quor_outport_register_confirmed_time(c, 1, newest);
    return quor_component_interval_call(c, idle, NULL, 0, 1000000);
}

static const QUOR_COMPONENT_DEFINITION definition = {
    "5c0e1a2b-3d4f-4a6b-8c9d-0e1f2a3b4c60",
    "value writer test component",
    "value-writer-test",
    QUOR_COMPONENT_PARAMETER_STRING,
    0,
    1,
    NULL,
    {onConstructor, onPremain, onMain, NULL, onDestructor, NULL},
    NULL,
};

__attribute__((visibility("default"))) const QUOR_COMPONENT_DEFINITION* __quor_component_info_v1 =
    &definition;
