/* A native component built against the public header alone: it writes the numbers 0, 1, 2, ...
 * into the int64 column "seq" of out-port 1, one per interval tick, each at its tick's scheduled
 * time; ticks the framework skipped on a busy machine are written when the next one comes, so a
 * second holds as many values however loaded the machine is. Its confirmed time lags three ticks behind what it has written, so that readers always
 * have values they must not see yet; once the sequence is complete it keeps confirming the
 * passing time until it is stopped.
 *
 * Parameter: "<count>,<interval in microseconds>". */
#include "quorframework.h"

#include <stdio.h>
#include <stdlib.h>

struct writer {
    QUOR_OUTCOLUMN seq;
    long count;
    unsigned long long interval_us;
    int64_t next;
};

static bool construct(QUOR_COMPONENT c, QUOR_STATUS s) {
    (void)s;
    c->user_data = calloc(1, sizeof(struct writer));
    return c->user_data != NULL;
}

static void destruct(QUOR_COMPONENT c) { free(c->user_data); }

static bool premain(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    struct writer* w = c->user_data;
    QUOR_DATA_TYPE type = {QUOR_TYPE_INT64, 0};
    QUOR_COLUMN_OPTIONS options = {column_type_low, 0, 0, 0, 0};
    (void)s;
    if (sscanf(parameter, "%ld,%llu", &w->count, &w->interval_us) != 2) return false;
    w->next = 0;
    w->seq = quor_outport_create_column(c, 1, "seq", type, options);
    return w->seq != NULL;
}

static bool write_next(QUOR_COMPONENT c, void* arg, quor_time_t scheduled, int skipped, QUOR_STATUS s) {
    struct writer* w = arg;
    quor_time_t tick = (quor_time_t)w->interval_us * 1000;
    quor_time_t lag = 3 * tick;
    (void)s;
    for (int k = skipped; k >= 0 && w->next < w->count; --k) {
        if (!quor_outcolumn_insert_ts(w->seq, &w->next, scheduled - k * tick)) return false;
        w->next++;
    }
    if (scheduled > lag) quor_outport_register_confirmed_time(c, 1, scheduled - lag);
    return w->next < w->count;
}

static bool confirm_passing_time(QUOR_COMPONENT c, void* arg, quor_time_t scheduled, int skipped, QUOR_STATUS s) {
    (void)arg;
    (void)skipped;
    (void)s;
    quor_outport_register_confirmed_time(c, 1, scheduled);
    return true;
}

static bool run(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    struct writer* w = c->user_data;
    (void)parameter;
    (void)s;
    quor_component_interval_call(c, write_next, w, 0, w->interval_us);
    if (w->next < w->count) {
        if (!quor_component_runnable(c)) return true;  /* stopped early */
        quor_log(QUOR_LOG_LEVEL_ERROR, "sequence stopped at %lld", (long long)w->next);
        return false;
    }
    return quor_component_interval_call(c, confirm_passing_time, w, 0, 100000);
}

static const QUOR_COMPONENT_DEFINITION definition = {
    "5e0c1a2b-3d4e-4f50-8a61-000000000001",
    "sequence writer",
    NULL,
    QUOR_COMPONENT_PARAMETER_STRING,
    0,
    1,
    NULL,
    {construct, premain, run, NULL, destruct, NULL},
    NULL,
};

__attribute__((visibility("default"))) const QUOR_COMPONENT_DEFINITION* __quor_component_info_v1 = &definition;
