/* A native component for the durability tests and the soak script, built against the public
 * header alone: it writes the numbers 0, 1, 2, ... into the int64 column "v" of out-port 1 at a
 * steady rate, sample n stamped first + n / rate (first: the first tick's time, less an offset).
 * Every 100 ms it writes the samples whose time has come, so a tick that comes late catches up.
 *
 * Parameter: "<kind>,<values per second>,<offset in seconds>[,<milliseconds a stop takes>]":
 *   m  a fixed-rate (middle) column sampled at the rate, written in runs of samples
 *   l  a low-rate column, one insert per value
 *   r  the same, but a refused value is dropped and the next one written: a writer refused at
 *      its full rate while its column refuses (for the tests of what refusals cost the log)
 *   f  a file-type column, one stored file per value holding the value's decimal text
 * The offset stamps every value that many seconds in the past (for keep-time tests, and for a
 * source whose clock lags: a fraction of a second is allowed), a negative one in the future (a
 * source whose clock runs ahead of the core's); the last
 * field makes postmain take that long, as a component flushing a device would (for the tests of
 * a shutdown under load).
 *
 * A refused insert is counted and written again at the next tick, so the column never skips a
 * number. The method "counts" answers {"inserted": n, "refused": r} as JSON. Every second the
 * component registers its status, so its status port shows it alive. */
#include "quorframework.h"

#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define TICK_US 100000ULL
#define NS_PER_SECOND 1000000000ULL
#define MAX_RUN 100000

struct writer {
    char kind;
    unsigned long rate;
    long long offset_ns;
    unsigned long stop_ms;
    QUOR_OUTCOLUMN column;
    QUOR_STATUS status;
    quor_time_t first;      /* time of sample 0; 0 before the first tick */
    int64_t next;           /* number of the next sample to write */
    quor_time_t last_status;
    int64_t* run;           /* one run of middle samples */
    _Atomic uint64_t inserted;
    _Atomic uint64_t refused;
};

static bool construct(QUOR_COMPONENT c, QUOR_STATUS s) {
    (void)s;
    struct writer* w = calloc(1, sizeof *w);
    if (w == NULL) return false;
    w->run = malloc(sizeof(int64_t) * MAX_RUN);
    w->status = quor_status_alloc();
    c->user_data = w;
    return w->run != NULL && w->status != NULL;
}

static void destruct(QUOR_COMPONENT c) {
    struct writer* w = c->user_data;
    if (w == NULL) return;
    quor_status_free(w->status);
    free(w->run);
    free(w);
}

static bool premain(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    struct writer* w = c->user_data;
    double offset = 0;
    (void)s;
    w->stop_ms = 0;
    int fields = sscanf(parameter, "%c,%lu,%lf,%lu", &w->kind, &w->rate, &offset, &w->stop_ms);
    if (fields != 3 && fields != 4) return false;
    if (w->rate == 0 || w->rate > 1000000) return false;
    if (offset < -1e6 || offset > 1e9) return false;
    w->offset_ns = (long long)(offset * (double)NS_PER_SECOND);
    w->first = 0;
    w->next = 0;
    QUOR_COLUMN_OPTIONS options = {column_type_low, 0, 0, 0, 0};
    QUOR_DATA_TYPE type = {QUOR_TYPE_INT64, 0};
    switch (w->kind) {
    case 'm':
        options.type = column_type_middle;
        options.sampling_rate = (double)w->rate;
        break;
    case 'l':
    case 'r': break;
    case 'f': type.type = QUOR_TYPE_FILE; break;
    default: return false;
    }
    w->column = quor_outport_create_column(c, 1, "v", type, options);
    return w->column != NULL;
}

static quor_time_t time_of(const struct writer* w, int64_t n) {
    return w->first + (quor_time_t)((unsigned long long)n * NS_PER_SECOND / w->rate);
}

static bool write_file(struct writer* w, int64_t n) {
    QUOR_FILE* file = quor_outcolumn_open_file(w->column);
    if (file == NULL) return false;
    fprintf(file->fp, "%lld\n", (long long)n);
    QUOR_FILE_METAINFO meta = {"text/plain", "value.txt", time_of(w, n), time_of(w, n)};
    return quor_outcolumn_insert_file(file, time_of(w, n), &meta);
}

/* Writes the samples due by now; false when the engine refused one (it is tried again). */
static bool write_due(struct writer* w, quor_time_t now) {
    for (;;) {
        int64_t due = (int64_t)((now - w->first) / (NS_PER_SECOND / 1000) * w->rate / 1000);
        if (w->next >= due) return true;
        int64_t count = due - w->next;
        bool ok;
        if (w->kind == 'm') {
            if (count > MAX_RUN) count = MAX_RUN;
            for (int64_t i = 0; i < count; ++i) w->run[i] = w->next + i;
            ok = quor_outcolumn_insert_multisamples(w->column, w->run, time_of(w, w->next), (size_t)count);
        } else {
            count = 1;
            ok = w->kind == 'f' ? write_file(w, w->next)
                                : quor_outcolumn_insert_ts(w->column, &w->next, time_of(w, w->next));
        }
        if (!ok) {
            atomic_fetch_add(&w->refused, 1);
            if (w->kind != 'r') return false;
            w->next += count;
            continue;
        }
        w->next += count;
        atomic_fetch_add(&w->inserted, (uint64_t)count);
    }
}

static bool tick(QUOR_COMPONENT c, void* arg, quor_time_t scheduled, int skipped, QUOR_STATUS s) {
    struct writer* w = arg;
    (void)skipped;
    (void)s;
    quor_time_t stamped = (quor_time_t)((long long)scheduled - w->offset_ns);
    if (w->first == 0) w->first = stamped;
    write_due(w, stamped);
    if (scheduled - w->last_status >= NS_PER_SECOND) {
        w->last_status = scheduled;
        quor_status_clear(w->status);
        quor_component_register_status(c, w->status);
    }
    return true;
}

static bool run(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    (void)parameter;
    (void)s;
    return quor_component_interval_call(c, tick, c->user_data, 0, TICK_US);
}

static void postmain(QUOR_COMPONENT c, const char* parameter) {
    const struct writer* w = c->user_data;
    (void)parameter;
    struct timespec pause = {(time_t)(w->stop_ms / 1000), (long)(w->stop_ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

static QUOR_COMPONENT_METHOD_RESULT counts(QUOR_COMPONENT c, const char* parameter, char** result) {
    struct writer* w = c->user_data;
    (void)parameter;
    char text[96];
    snprintf(text, sizeof text, "{\"inserted\": %llu, \"refused\": %llu}",
             (unsigned long long)atomic_load(&w->inserted), (unsigned long long)atomic_load(&w->refused));
    *result = strdup(text);
    return QUOR_COMPONENT_METHOD_RESULT_JSON;
}

static const QUOR_COMPONENT_METHOD methods[] = {{"counts", counts}, {NULL, NULL}};

static const QUOR_COMPONENT_DEFINITION definition = {
    "7d0f8e41-5b2a-4c6d-9e10-000000000087",
    "rate writer",
    NULL,
    QUOR_COMPONENT_PARAMETER_STRING,
    0,
    1,
    NULL,
    {construct, premain, run, postmain, destruct, NULL},
    methods,
};

__attribute__((visibility("default"))) const QUOR_COMPONENT_DEFINITION* __quor_component_info_v1 = &definition;
