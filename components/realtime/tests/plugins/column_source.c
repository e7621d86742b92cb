/* A native source component for the analysis tests, built against the public header alone.
 * premain creates the out-port 1 columns its parameter names and publishes their handles in
 * column_source_columns, so that a test inserts exactly the values and times it wants, from its
 * own threads; main confirms the passing time every 10 ms until the instance stops.
 *
 * Parameter: "name:type[:array[:rate[:low]]],..." with type a data type name ("int16",
 * "double", ...) and rate, when above 0, the samples per second of a middle column, or with
 * ":low" the rate a low column declares (low columns without a rate otherwise). Each
 * instance appends its columns behind those already published (16 in all); the test empties
 * the table by setting column_source_count to 0. */
#include "quorframework.h"

#include <stdio.h>
#include <string.h>

#define MAX_COLUMNS 16

__attribute__((visibility("default"))) QUOR_OUTCOLUMN column_source_columns[MAX_COLUMNS];
__attribute__((visibility("default"))) int column_source_count;

static bool premain(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    char text[1024];
    char* item;
    char* save = NULL;
    int n = __atomic_load_n(&column_source_count, __ATOMIC_ACQUIRE);
    (void)s;
    if (strlen(parameter) >= sizeof text) return false;
    strcpy(text, parameter);
    for (item = strtok_r(text, ",", &save); item != NULL && n < MAX_COLUMNS; item = strtok_r(NULL, ",", &save)) {
        char name[128], type[32], kind[8] = "";
        unsigned array = 0;
        double rate = 0;
        QUOR_COLUMN_OPTIONS options = {column_type_low, 0, 0, 0, 0};
        QUOR_DATA_TYPE data_type;
        if (sscanf(item, "%127[^:]:%31[^:]:%u:%lf:%7s", name, type, &array, &rate, kind) < 2) return false;
        if (rate > 0) {
            options.type = strcmp(kind, "low") == 0 ? column_type_low : column_type_middle;
            options.sampling_rate = rate;
        }
        data_type = QUOR_DATA_TYPE_FROM_NAME(type);
        data_type.array = (uint8_t)array;
        column_source_columns[n] = quor_outport_create_column(c, 1, name, data_type, options);
        if (column_source_columns[n] == NULL) return false;
        n++;
    }
    /* Tests read the table from their own thread while the instance runs: the count is
     * published after the columns it covers. */
    __atomic_store_n(&column_source_count, n, __ATOMIC_RELEASE);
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
    return quor_component_interval_call(c, confirm, NULL, 0, 10000);
}

static const QUOR_COMPONENT_DEFINITION definition = {
    "5e0c1a2b-3d4e-4f50-8a61-0000000000a1",
    "column source",
    NULL,
    QUOR_COMPONENT_PARAMETER_STRING,
    0,
    1,
    NULL,
    {NULL, premain, run, NULL, NULL, NULL},
    NULL,
};

__attribute__((visibility("default"))) const QUOR_COMPONENT_DEFINITION* __quor_component_info_v1 = &definition;
