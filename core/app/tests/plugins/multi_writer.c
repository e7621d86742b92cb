/* A native component for outside runs, built against the public header alone: the rate writer's
 * numbers 0, 1, 2, ... written into many int64 columns of out-port 1 at once, with a stall that
 * ends in one burst and an end after which the columns stay and store nothing.
 *
 * Parameter: "<kind>,<values per second>,<offset s>,<columns>[,<stall at ms>,<stall ms>,<quiet>[,<burst>]]":
 *   kind     m: fixed-rate (middle) columns, l: low-rate columns, one insert per value;
 *            M, L: the same, a sample written once its time has come (sample 0 at the first
 *            tick, which comes 5 ms after the start), so that a run of a few milliseconds
 *            stores a value
 *   offset   every value stamped that many seconds in the past (from the first tick on)
 *   columns  1: one column "v"; more: "v0", "v1", ...
 *   stall    from <stall at> ms after the first tick, for <stall ms>, nothing is written; the
 *            values due meanwhile are written in one burst when it ends, at their own stamps
 *   quiet    1: after the stall's burst nothing more is written (with <stall ms> 0: the writer
 *            goes quiet at <stall at>)
 *   burst    1: the offset applies to the first stamp only: the first tick writes the values of
 *            the offset's span (stamped up to <offset> s behind) at once, the later ones are on
 *            time; the stall and quiet times still count from the first tick
 * The method "counts" answers {"inserted": values a column, "refused": r}. */
#include "quorframework.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TICK_US 100000ULL
#define NS_PER_SECOND 1000000000ULL
#define NS_PER_MS 1000000ULL
#define MAX_RUN 100000
#define MAX_COLUMNS 20000

struct writer {
    char kind;
    bool inclusive;
    unsigned long rate;
    unsigned long long offset_ns;
    unsigned long columns;
    unsigned long stall_at_ms, stall_ms, quiet, burst;
    QUOR_OUTCOLUMN* column;
    QUOR_STATUS status;
    quor_time_t first_tick; /* scheduled time of the first tick */
    quor_time_t first;      /* stamp of sample 0 */
    int64_t next;
    quor_time_t last_status;
    int64_t* run;
    _Atomic uint64_t inserted;
    _Atomic uint64_t refused;
    _Atomic int64_t first_told; /* first, for the counts method on the control interface's thread */
};

static bool construct(QUOR_COMPONENT c, QUOR_STATUS s) {
    (void)s;
    struct writer* w = calloc(1, sizeof *w);
    if (w == NULL) return false;
    w->run = malloc(sizeof(int64_t) * MAX_RUN);
    w->column = calloc(MAX_COLUMNS, sizeof *w->column);
    w->status = quor_status_alloc();
    c->user_data = w;
    return w->run != NULL && w->column != NULL && w->status != NULL;
}

static void destruct(QUOR_COMPONENT c) {
    struct writer* w = c->user_data;
    if (w == NULL) return;
    quor_status_free(w->status);
    free(w->column);
    free(w->run);
    free(w);
}

static bool premain(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    struct writer* w = c->user_data;
    unsigned long offset = 0;
    (void)s;
    w->stall_at_ms = w->stall_ms = w->quiet = w->burst = 0;
    int fields = sscanf(parameter, "%c,%lu,%lu,%lu,%lu,%lu,%lu,%lu", &w->kind, &w->rate, &offset, &w->columns,
                        &w->stall_at_ms, &w->stall_ms, &w->quiet, &w->burst);
    if (fields != 4 && fields != 7 && fields != 8) return false;
    if (w->rate == 0 || w->rate > 1000000 || w->columns == 0 || w->columns > MAX_COLUMNS) return false;
    w->inclusive = w->kind == 'M' || w->kind == 'L';
    if (w->inclusive) w->kind = (char)(w->kind - 'A' + 'a');
    if (w->kind != 'm' && w->kind != 'l') return false;
    w->offset_ns = offset * NS_PER_SECOND;
    w->first_tick = w->first = 0;
    w->next = 0;
    atomic_store(&w->inserted, 0);
    atomic_store(&w->refused, 0);
    atomic_store(&w->first_told, 0);
    QUOR_COLUMN_OPTIONS options = {column_type_low, (double)w->rate, 0, 0, 0};
    if (w->kind == 'm') options.type = column_type_middle;
    QUOR_DATA_TYPE type = {QUOR_TYPE_INT64, 0};
    for (unsigned long i = 0; i < w->columns; ++i) {
        char name[32];
        if (w->columns == 1)
            snprintf(name, sizeof name, "v");
        else
            snprintf(name, sizeof name, "v%lu", i);
        w->column[i] = quor_outport_create_column(c, 1, name, type, options);
        if (w->column[i] == NULL) return false;
    }
    return true;
}

static quor_time_t time_of(const struct writer* w, int64_t n) {
    return w->first + (quor_time_t)((unsigned long long)n * NS_PER_SECOND / w->rate);
}

static bool write_one_run(struct writer* w, int64_t count) {
    if (w->kind == 'm') {
        for (int64_t i = 0; i < count; ++i) w->run[i] = w->next + i;
        for (unsigned long k = 0; k < w->columns; ++k)
            if (!quor_outcolumn_insert_multisamples(w->column[k], w->run, time_of(w, w->next), (size_t)count))
                return false;
        return true;
    }
    for (unsigned long k = 0; k < w->columns; ++k)
        if (!quor_outcolumn_insert_ts(w->column[k], &w->next, time_of(w, w->next))) return false;
    return true;
}

/* Writes the samples stamped before limit. */
static void write_until(struct writer* w, quor_time_t limit) {
    for (;;) {
        int64_t due = (int64_t)((limit - w->first) / (NS_PER_SECOND / 1000) * w->rate / 1000) + w->inclusive;
        if (w->next >= due) return;
        int64_t count = due - w->next;
        if (w->kind == 'm') {
            if (count > MAX_RUN) count = MAX_RUN;
        } else {
            count = 1;
        }
        if (!write_one_run(w, count)) {
            atomic_fetch_add(&w->refused, 1);
            return;
        }
        w->next += count;
        atomic_fetch_add(&w->inserted, (uint64_t)count);
    }
}

static bool tick(QUOR_COMPONENT c, void* arg, quor_time_t scheduled, int skipped, QUOR_STATUS s) {
    struct writer* w = arg;
    (void)skipped;
    (void)s;
    if (w->first_tick == 0) {
        w->first_tick = scheduled;
        w->first = scheduled - w->offset_ns;
        atomic_store(&w->first_told, (int64_t)w->first);
    }
    quor_time_t since = scheduled - w->first_tick;
    /* How far behind the clock the newest value written is: the offset, or none after a burst. */
    quor_time_t lag = w->burst ? 0 : (quor_time_t)w->offset_ns;
    quor_time_t stall_begin = (quor_time_t)(w->stall_at_ms * NS_PER_MS);
    quor_time_t stall_end = stall_begin + (quor_time_t)(w->stall_ms * NS_PER_MS);
    bool stalling = (w->stall_ms > 0 || w->quiet) && since >= stall_begin && since < stall_end;
    if (!stalling) {
        if (w->quiet && since >= stall_end && (w->stall_ms > 0 || w->stall_at_ms > 0))
            write_until(w, w->first_tick + stall_end - lag); /* the burst, then nothing more */
        else
            write_until(w, scheduled - lag);
    }
    if (scheduled - w->last_status >= (quor_time_t)NS_PER_SECOND) {
        w->last_status = scheduled;
        quor_status_clear(w->status);
        quor_component_register_status(c, w->status);
    }
    return true;
}

static bool run(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    (void)parameter;
    (void)s;
    const struct writer* w = c->user_data;
    return quor_component_interval_call(c, tick, c->user_data, 0, w->inclusive ? TICK_US / 20 : TICK_US);
}

static QUOR_COMPONENT_METHOD_RESULT counts(QUOR_COMPONENT c, const char* parameter, char** result) {
    struct writer* w = c->user_data;
    (void)parameter;
    char text[160];
    snprintf(text, sizeof text, "{\"inserted\": %llu, \"refused\": %llu, \"first\": %lld}",
             (unsigned long long)atomic_load(&w->inserted), (unsigned long long)atomic_load(&w->refused),
             (long long)atomic_load(&w->first_told));
    *result = strdup(text);
    return QUOR_COMPONENT_METHOD_RESULT_JSON;
}

static const QUOR_COMPONENT_METHOD methods[] = {{"counts", counts}, {NULL, NULL}};

static const QUOR_COMPONENT_DEFINITION definition = {
    "0b6f3c2e-8a4d-4f71-b5e9-2c7d1a9e4f30",
    "multi writer",
    NULL,
    QUOR_COMPONENT_PARAMETER_STRING,
    0,
    1,
    NULL,
    {construct, premain, run, NULL, destruct, NULL},
    methods,
};

__attribute__((visibility("default"))) const QUOR_COMPONENT_DEFINITION* __quor_component_info_v1 = &definition;
