/* A native component for the shutdown tests, built against the public header alone: it has one
 * in-port and reads none of it, and once asked to stop it goes on for as long as its parameter
 * says ("<milliseconds>") before main returns: a run the core's stop cannot end within its
 * time-out, whatever the framework does to hurry it. */
#include "quorframework.h"

#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <time.h>

static _Atomic int stop_asked;

static void pause_ms(unsigned long ms) {
    struct timespec pause = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

static bool premain(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    (void)c;
    (void)parameter;
    (void)s;
    atomic_store(&stop_asked, 0);
    return true;
}

static bool run(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    (void)c;
    (void)s;
    while (!atomic_load(&stop_asked)) pause_ms(10);
    pause_ms(strtoul(parameter, NULL, 10));
    return true;
}

static void stop(QUOR_COMPONENT c) {
    (void)c;
    atomic_store(&stop_asked, 1);
}

static const QUOR_COMPONENT_DEFINITION definition = {
    "7d0f8e41-5b2a-4c6d-9e10-000000000088",
    "stuck reader",
    NULL,
    QUOR_COMPONENT_PARAMETER_STRING,
    1,
    0,
    NULL,
    {NULL, premain, run, NULL, NULL, stop},
    NULL,
};

__attribute__((visibility("default"))) const QUOR_COMPONENT_DEFINITION* __quor_component_info_v1 = &definition;
