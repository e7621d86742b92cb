/* A native component for the tests, built against the public header alone: it creates the
 * out-port 1 columns its parameter names and inserts into them only when the test calls
 * event_feeder_insert, on the test's thread, so the engine windows on those columns call back
 * on that thread before the call returns. Its main confirms the passing time until it stops.
 *
 * Parameter: "<name>:<type>[@<rate>][,<name>:<type>[@<rate>]...]", type a name
 * QUOR_DATA_TYPE_FROM_NAME knows ("double", "int32", "bool", "string", "double[4]", ...), rate
 * the values a second the column declares (none without it). At most 16 columns. */
#include "quorframework.h"

#include <stdlib.h>
#include <string.h>

#define FEEDER_MAX_COLUMNS 16

struct feeder {
    int count;
    char names[FEEDER_MAX_COLUMNS][64];
    QUOR_OUTCOLUMN columns[FEEDER_MAX_COLUMNS];
};

static bool construct(QUOR_COMPONENT c, QUOR_STATUS s) {
    (void)s;
    c->user_data = calloc(1, sizeof(struct feeder));
    return c->user_data != NULL;
}

static void destruct(QUOR_COMPONENT c) { free(c->user_data); }

static bool premain(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    struct feeder* f = c->user_data;
    QUOR_COLUMN_OPTIONS options = {column_type_low, 0, 0, 0, 0};
    char text[1024];
    char* save = NULL;
    (void)s;
    f->count = 0;
    if (parameter == NULL || strlen(parameter) >= sizeof text) return false;
    strcpy(text, parameter);
    for (char* item = strtok_r(text, ",", &save); item != NULL; item = strtok_r(NULL, ",", &save)) {
        char* colon = strchr(item, ':');
        QUOR_DATA_TYPE type;
        if (colon == NULL || f->count == FEEDER_MAX_COLUMNS || (size_t)(colon - item) >= sizeof f->names[0])
            return false;
        *colon = '\0';
        char* at = strchr(colon + 1, '@');
        options.sampling_rate = 0;
        if (at != NULL) {
            *at = '\0';
            options.sampling_rate = strtod(at + 1, NULL);
        }
        type = QUOR_DATA_TYPE_FROM_NAME(colon + 1);
        if (type.type == 0) return false;
        strcpy(f->names[f->count], item);
        f->columns[f->count] = quor_outport_create_column(c, 1, item, type, options);
        if (f->columns[f->count] == NULL) return false;
        f->count++;
    }
    return true;
}

static bool confirm(QUOR_COMPONENT c, void* arg, quor_time_t scheduled, int skipped, QUOR_STATUS s) {
    (void)arg;
    (void)skipped;
    (void)s;
    quor_outport_register_confirmed_time(c, 1, scheduled);
    return true;
}

static bool run(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    (void)parameter;
    (void)s;
    return quor_component_interval_call(c, confirm, NULL, 0, 100000);
}

/* Inserts one value (size bytes; a string column takes NUL-terminated text and size 0) into the
 * named column at ts; false when the column is unknown or the insert fails. */
__attribute__((visibility("default"))) bool event_feeder_insert(QUOR_COMPONENT c, const char* column,
                                                                const void* value, size_t size, quor_time_t ts) {
    struct feeder* f = c->user_data;
    for (int i = 0; i < f->count; ++i) {
        if (strcmp(f->names[i], column) != 0) continue;
        return size == 0 ? quor_outcolumn_insert_ts(f->columns[i], value, ts)
                         : quor_outcolumn_insert_binary_ts(f->columns[i], value, size, ts);
    }
    return false;
}

/* The out-column of that name, for callers that insert through the framework themselves (the
 * benchmark, whose two columns must cost the same to reach); NULL when there is none. */
__attribute__((visibility("default"))) QUOR_OUTCOLUMN event_feeder_column(QUOR_COMPONENT c, const char* column) {
    struct feeder* f = c->user_data;
    for (int i = 0; i < f->count; ++i)
        if (strcmp(f->names[i], column) == 0) return f->columns[i];
    return NULL;
}

static const QUOR_COMPONENT_DEFINITION definition = {
    "5e0c1a2b-3d4e-4f50-8a61-0000000000e7",
    "event test feeder",
    NULL,
    QUOR_COMPONENT_PARAMETER_STRING,
    0,
    1,
    NULL,
    {construct, premain, run, NULL, destruct, NULL},
    NULL,
};

__attribute__((visibility("default"))) const QUOR_COMPONENT_DEFINITION* __quor_component_info_v1 = &definition;
