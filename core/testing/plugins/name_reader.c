/* A native component for the control service's tests, built against the public header alone:
 * it reads in-port 1 continuously and records every int64 value it is handed together with the
 * output name its column carried in that read (empty when the in-port gives none), so a test
 * can see a setting changed under a running instance reach its reads.
 *
 * Results go to name_reader_results, which the test reads through dlsym; "received" is
 * published last with a release store, so the entries below it are complete. */
#include "quorframework.h"

#include <string.h>

#define NAME_READER_MAX 4096
#define NAME_READER_NAME 32

struct name_reader_results {
    int received;
    int64_t values[NAME_READER_MAX];
    char names[NAME_READER_MAX][NAME_READER_NAME];
};

__attribute__((visibility("default"))) struct name_reader_results name_reader_results;

static void take(const QUOR_COLUMN_READ_RESULT* result) {
    struct name_reader_results* r = &name_reader_results;
    QUOR_RECORD_ITERATOR it = QUOR_GET_RECORD_ITERATOR(result);
    const QUOR_RECORD* record;
    while ((record = QUOR_RECORD_ITERATOR_GET_NEXT(&it)) != NULL) {
        size_t k;
        for (k = 0; k < record->data_count; k++) {
            const QUOR_RECORD_DATA* entry = QUOR_RECORD_GET_DATA(record, k);
            const QUOR_INCOLUMN* column;
            int n = r->received;
            if (entry == NULL || entry->data_size != sizeof(int64_t)) continue;
            if (entry->index >= result->incolumn_list->column_count || n == NAME_READER_MAX) continue;
            column = &result->incolumn_list->incolumns[entry->index];
            memcpy(&r->values[n], entry->data, sizeof(int64_t));
            r->names[n][0] = '\0';
            if (column->output_name != NULL) {
                strncpy(r->names[n], column->output_name, NAME_READER_NAME - 1);
                r->names[n][NAME_READER_NAME - 1] = '\0';
            }
            __atomic_store_n(&r->received, n + 1, __ATOMIC_RELEASE);
        }
    }
}

static bool run(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    /* From a second before the start: the writer starts after this. */
    QUOR_CONTINUOUS_READER* reader = quor_inport_continuous_reader(c, 1, quor_timestamp() - 1000000000ULL);
    (void)parameter;
    (void)s;
    if (reader == NULL) return false;
    while (quor_component_runnable(c)) {
        const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader);
        if (result != NULL) take(result);
    }
    quor_continuous_reader_release(reader);
    return true;
}

static const QUOR_COMPONENT_DEFINITION definition = {
    "5c0e1a2b-3d4f-4a6b-8c9d-0e1f2a3b4c60",
    "control test name reader",
    NULL,
    QUOR_COMPONENT_PARAMETER_NONE,
    1,
    0,
    NULL,
    {NULL, NULL, run, NULL, NULL, NULL},
    NULL,
};

__attribute__((visibility("default"))) const QUOR_COMPONENT_DEFINITION* __quor_component_info_v1 = &definition;
