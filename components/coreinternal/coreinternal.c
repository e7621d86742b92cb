/* The built-in component type that every core starts once as the instance "coreinternal". It
 * has only the framework's status port. Its parameter is the text the core builds at start-up,
 * five comma-separated unsigned decimal fields:
 *
 *   field   example                meaning here
 *   1..4    60,60,1,120            interval settings of the core's own bookkeeping; checked to
 *                                  be unsigned numbers and kept
 *   5       1700000000123456789    the core's start time, nanoseconds since 1970-01-01 UTC
 *
 * premain refuses any other text, so a core started with a broken parameter fails its start-up
 * instead of running without its built-in instance. main idles until the stop callback wakes it. */
#include "quorframework.h"

#include <errno.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>

struct coreinternal_state {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    bool stop_asked;        /* guarded by mutex */
    uint64_t fields[5];     /* written by premain, read by main on the same worker */
};

/* Reads exactly five unsigned decimal fields separated by single commas. */
static bool parse_fields(const char* text, uint64_t fields[5]) {
    if (text == NULL) return false;
    const char* p = text;
    for (int i = 0; i < 5; ++i) {
        if (*p < '0' || *p > '9') return false;
        char* end = NULL;
        errno = 0;
        unsigned long long value = strtoull(p, &end, 10);
        if (errno != 0) return false;
        fields[i] = (uint64_t)value;
        p = end;
        if (i < 4) {
            if (*p != ',') return false;
            ++p;
        }
    }
    return *p == '\0';
}

static bool onConstructor(QUOR_COMPONENT c, QUOR_STATUS s) {
    (void)s;
    struct coreinternal_state* state = calloc(1, sizeof *state);
    if (state == NULL) return false;
    pthread_mutex_init(&state->mutex, NULL);
    pthread_cond_init(&state->changed, NULL);
    c->user_data = state;
    return true;
}

static void onDestructor(QUOR_COMPONENT c) {
    struct coreinternal_state* state = c->user_data;
    if (state == NULL) return;
    pthread_cond_destroy(&state->changed);
    pthread_mutex_destroy(&state->mutex);
    free(state);
}

static bool onPremain(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    struct coreinternal_state* state = c->user_data;
    pthread_mutex_lock(&state->mutex);
    state->stop_asked = false;
    pthread_mutex_unlock(&state->mutex);
    (void)s;
    return parse_fields(parameter, state->fields);
}

static bool onMain(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    (void)parameter;
    (void)s;
    struct coreinternal_state* state = c->user_data;
    pthread_mutex_lock(&state->mutex);
#ifndef COREINTERNAL_IGNORE_STOP
    while (!state->stop_asked) pthread_cond_wait(&state->changed, &state->mutex);
#else
    /* The core's tests build this variant to see a shutdown outlive an instance that never ends. */
    for (;;) pthread_cond_wait(&state->changed, &state->mutex);
#endif
    pthread_mutex_unlock(&state->mutex);
    return true;
}

static void onStop(QUOR_COMPONENT c) {
    struct coreinternal_state* state = c->user_data;
    pthread_mutex_lock(&state->mutex);
    state->stop_asked = true;
    pthread_cond_broadcast(&state->changed);
    pthread_mutex_unlock(&state->mutex);
}

static const QUOR_COMPONENT_DEFINITION definition = {
    "696a0176-c8ae-43a7-a015-8f424296d8b5",
    "coreinternal",
    "coreinternal",
    QUOR_COMPONENT_PARAMETER_CSV,
    0,
    0,
    NULL,
    {onConstructor, onPremain, onMain, NULL, onDestructor, onStop},
    NULL,
};

__attribute__((visibility("default"))) const QUOR_COMPONENT_DEFINITION* __quor_component_info_v1 =
    &definition;
