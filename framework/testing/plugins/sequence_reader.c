/* A native component built against the public header alone: it reads in-port 1 continuously
 * and records every int64 value it is handed, with its time, in sequence_reader_results, which
 * the test reads. Each value is checked against the writer's confirmed time, read through the
 * test's confirmed() right after the read that delivered it (an upper bound of what the in-port
 * could have been allowed to read). */
#include "quorframework.h"

#include <string.h>

#define SEQUENCE_READER_MAX 4096

struct sequence_reader_results {
    quor_time_t (*confirmed)(void); /* set by the test */
    int received;                   /* written with __atomic stores */
    int beyond_confirmed;
    int not_int64;
    int64_t values[SEQUENCE_READER_MAX];
    quor_time_t times[SEQUENCE_READER_MAX];
};

__attribute__((visibility("default"))) struct sequence_reader_results sequence_reader_results;

static void take(const QUOR_COLUMN_READ_RESULT* result) {
    struct sequence_reader_results* r = &sequence_reader_results;
    quor_time_t confirmed = r->confirmed ? r->confirmed() : 0;
    QUOR_RECORD_ITERATOR it = QUOR_GET_RECORD_ITERATOR(result);
    const QUOR_RECORD* record;
    while ((record = QUOR_RECORD_ITERATOR_GET_NEXT(&it)) != NULL) {
        size_t k;
        for (k = 0; k < record->data_count; k++) {
            const QUOR_RECORD_DATA* entry = QUOR_RECORD_GET_DATA(record, k);
            int n = r->received;
            if (entry == NULL || entry->data_size == 0) continue;
            if (entry->data_size != sizeof(int64_t) ||
                result->incolumn_list->incolumns[entry->index].data_type.type != QUOR_TYPE_INT64) {
                r->not_int64++;
                continue;
            }
            if (n == SEQUENCE_READER_MAX) return;
            if (entry->timestamp > confirmed) r->beyond_confirmed++;
            memcpy(&r->values[n], entry->data, sizeof(int64_t));
            r->times[n] = entry->timestamp;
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
    "5e0c1a2b-3d4e-4f50-8a61-000000000002",
    "sequence reader",
    NULL,
    QUOR_COMPONENT_PARAMETER_NONE,
    1,
    0,
    NULL,
    {NULL, NULL, run, NULL, NULL, NULL},
    NULL,
};

__attribute__((visibility("default"))) const QUOR_COMPONENT_DEFINITION* __quor_component_info_v1 = &definition;
