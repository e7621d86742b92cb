/* Native components for the control service's tests, built against the public header alone
 * and found by the framework like any installed component. The parameter text steers a run:
 *   "fail_premain"  premain returns false, so starting the instance fails; the full type
 *                   records its error BAD_PARAMETER ("fail_premain", 1) first
 *   "slow_stop"     after a stop request main keeps running until the method "release" is
 *                   called (or a test sets control_test_stop_release), so a stop that waits
 *                   runs into its time-out
 *   "slow_premain"  premain waits until a test sets control_test_premain_release, or a stop
 *                   is asked for (counted in control_test_premains_waiting meanwhile): a
 *                   premain as long as a test needs, which looks at its stop as a set-up does
 * Otherwise main runs until the stop callback wakes it. A stop that arrives before main has
 * begun skips main altogether, so tests that need main running wait for
 * control_test_mains_running (mains running in this library's instances) to count it.
 *
 * PLUGIN_BARE builds a second type with no in-ports, one out-port, no error types and no
 * methods. */
#include "quorframework.h"

#include <pthread.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* One per instance, behind user_data. */
struct run_state {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    bool stop_asked; /* guarded by mutex */
    bool released;   /* guarded by mutex */
    bool slow_stop;  /* written by premain, read by main on the same worker */
};

__attribute__((visibility("default"))) int control_test_mains_running;
__attribute__((visibility("default"))) int control_test_premains_waiting;
__attribute__((visibility("default"))) int control_test_premain_release;
__attribute__((visibility("default"))) int control_test_stop_release;

/* The order in which phases began and ended in this library's instances, one letter each:
 * 'P' a premain that succeeded, 'F' one that failed, 'M' the start of a main. Tests read and
 * reset it between runs; letters beyond the buffer are counted but not kept. */
__attribute__((visibility("default"))) char control_test_events[256];
__attribute__((visibility("default"))) int control_test_event_count;

static void record_event(char kind) {
    int at = __atomic_fetch_add(&control_test_event_count, 1, __ATOMIC_SEQ_CST);
    if (at >= 0 && at < (int)sizeof control_test_events)
        __atomic_store_n(&control_test_events[at], kind, __ATOMIC_SEQ_CST);
}

static bool onConstructor(QUOR_COMPONENT c, QUOR_STATUS s) {
    (void)s;
    struct run_state* state = calloc(1, sizeof *state);
    if (state == NULL) return false;
    pthread_mutex_init(&state->mutex, NULL);
    pthread_cond_init(&state->changed, NULL);
    c->user_data = state;
    return true;
}

static void onDestructor(QUOR_COMPONENT c) {
    struct run_state* state = c->user_data;
    if (state == NULL) return;
    pthread_cond_destroy(&state->changed);
    pthread_mutex_destroy(&state->mutex);
    free(state);
}

static bool onPremain(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    struct run_state* state = c->user_data;
    pthread_mutex_lock(&state->mutex);
    state->stop_asked = false;
    state->released = false;
    pthread_mutex_unlock(&state->mutex);
    state->slow_stop = parameter != NULL && strstr(parameter, "slow_stop") != NULL;
    if (parameter != NULL && strstr(parameter, "slow_premain") != NULL) {
        __atomic_add_fetch(&control_test_premains_waiting, 1, __ATOMIC_SEQ_CST);
        const struct timespec pause = {0, 1000000};
        for (;;) {
            if (__atomic_load_n(&control_test_premain_release, __ATOMIC_SEQ_CST)) break;
            pthread_mutex_lock(&state->mutex);
            const bool stop_asked = state->stop_asked;
            pthread_mutex_unlock(&state->mutex);
            if (stop_asked) break;
            nanosleep(&pause, NULL);
        }
        __atomic_sub_fetch(&control_test_premains_waiting, 1, __ATOMIC_SEQ_CST);
    }
    if (parameter == NULL || strstr(parameter, "fail_premain") == NULL) {
        record_event('P');
        return true;
    }
    record_event('F');
#ifndef PLUGIN_BARE
    /* BAD_PARAMETER ("key", "value"): the error the instance then holds. */
    QUOR_ERROR_INFO error = {1, {{_QUOR_ERROR_PARAM_TYPE_STR, {.str = "fail_premain"}},
                                 {_QUOR_ERROR_PARAM_TYPE_I64, {.i64 = 1}},
                                 {_QUOR_ERROR_PARAM_TYPE_END, {.i64 = 0}}}};
    quor_status_add_error(s, error);
#else
    (void)s; /* no error types: the framework records its own "failed without error" */
#endif
    return false;
}

static bool onMain(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    (void)parameter;
    (void)s;
    struct run_state* state = c->user_data;
    record_event('M');
    __atomic_add_fetch(&control_test_mains_running, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_lock(&state->mutex);
    while (!state->stop_asked ||
           (state->slow_stop && !state->released && !__atomic_load_n(&control_test_stop_release, __ATOMIC_SEQ_CST))) {
        if (!state->stop_asked) {
            pthread_cond_wait(&state->changed, &state->mutex);
            continue;
        }
        /* The test's flag is looked at every millisecond. */
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 1000000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000;
        }
        pthread_cond_timedwait(&state->changed, &state->mutex, &until);
    }
    pthread_mutex_unlock(&state->mutex);
    __atomic_sub_fetch(&control_test_mains_running, 1, __ATOMIC_SEQ_CST);
    return true;
}

static void onStop(QUOR_COMPONENT c) {
    struct run_state* state = c->user_data;
    pthread_mutex_lock(&state->mutex);
    state->stop_asked = true;
    pthread_cond_broadcast(&state->changed);
    pthread_mutex_unlock(&state->mutex);
}

#ifndef PLUGIN_BARE
/* Lets a slow stop end; answers with its parameter. */
static QUOR_COMPONENT_METHOD_RESULT onRelease(QUOR_COMPONENT c, const char* parameter,
                                              char** result) {
    struct run_state* state = c->user_data;
    pthread_mutex_lock(&state->mutex);
    state->released = true;
    pthread_cond_broadcast(&state->changed);
    pthread_mutex_unlock(&state->mutex);
    size_t n = strlen(parameter) + 1;
    *result = malloc(n);
    if (*result != NULL) memcpy(*result, parameter, n);
    return QUOR_COMPONENT_METHOD_RESULT_TEXT;
}

static const QUOR_ERROR_TYPE errorTypes[] = {
    {"NO_MEMORY", NULL, {NULL}},
    {"BAD_PARAMETER", NULL, {"key", "value", NULL}},
    {NULL, NULL, {NULL}},
};
static const QUOR_COMPONENT_METHOD methods[] = {{"release", onRelease}, {NULL, NULL}};

static const QUOR_COMPONENT_DEFINITION definition = {
    "5c0e1a2b-3d4f-4a6b-8c9d-0e1f2a3b4c5d",
    "control test component",
    "control-test",
    QUOR_COMPONENT_PARAMETER_JSON,
    2,
    2,
    errorTypes,
    {onConstructor, onPremain, onMain, NULL, onDestructor, onStop},
    methods,
};
#else
static const QUOR_COMPONENT_DEFINITION definition = {
    "5c0e1a2b-3d4f-4a6b-8c9d-0e1f2a3b4c5e",
    "control test bare",
    "control-test-bare",
    QUOR_COMPONENT_PARAMETER_NONE,
    0,
    1,
    NULL,
    {onConstructor, onPremain, onMain, NULL, onDestructor, onStop},
    NULL,
};
#endif

__attribute__((visibility("default"))) const QUOR_COMPONENT_DEFINITION* __quor_component_info_v1 =
    &definition;
