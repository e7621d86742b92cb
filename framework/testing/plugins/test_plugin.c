/* A native component built against the public header alone. Its callbacks forward to hooks
 * the test installs (test_plugin_hooks), so one library serves every lifecycle case; compile
 * definitions make the broken variants the loader must refuse:
 *   PLUGIN_NO_SYMBOL   no __quor_component_info_v1
 *   PLUGIN_UUID        the uuid text, or NULL
 *   PLUGIN_NAME        the name, or NULL
 *   PLUGIN_NO_MAIN     no main callback */
#include "quorframework.h"

#include <stdlib.h>
#include <string.h>

#ifndef PLUGIN_UUID
#define PLUGIN_UUID "7d3f0c2e-4b1a-4c8e-9f00-0123456789ab"
#endif
#ifndef PLUGIN_NAME
#define PLUGIN_NAME "test plugin"
#endif

struct test_plugin_hooks {
    bool (*constructor)(QUOR_COMPONENT, QUOR_STATUS);
    bool (*premain)(QUOR_COMPONENT, const char*, QUOR_STATUS);
    bool (*main)(QUOR_COMPONENT, const char*, QUOR_STATUS);
    void (*postmain)(QUOR_COMPONENT, const char*);
    void (*destructor)(QUOR_COMPONENT);
    void (*stop)(QUOR_COMPONENT);
};

__attribute__((visibility("default"))) struct test_plugin_hooks test_plugin_hooks;
static int marker;

static bool onConstructor(QUOR_COMPONENT c, QUOR_STATUS s) {
    c->user_data = &marker;
    return test_plugin_hooks.constructor ? test_plugin_hooks.constructor(c, s) : true;
}
static bool onPremain(QUOR_COMPONENT c, const char* p, QUOR_STATUS s) {
    return test_plugin_hooks.premain ? test_plugin_hooks.premain(c, p, s) : true;
}
#ifndef PLUGIN_NO_MAIN
static bool onMain(QUOR_COMPONENT c, const char* p, QUOR_STATUS s) {
    return test_plugin_hooks.main ? test_plugin_hooks.main(c, p, s) : true;
}
#endif
static void onPostmain(QUOR_COMPONENT c, const char* p) {
    if (test_plugin_hooks.postmain) test_plugin_hooks.postmain(c, p);
}
static void onDestructor(QUOR_COMPONENT c) {
    if (test_plugin_hooks.destructor) test_plugin_hooks.destructor(c);
}
static void onStop(QUOR_COMPONENT c) {
    if (test_plugin_hooks.stop) test_plugin_hooks.stop(c);
}

/* "echo" hands back a malloc'ed copy of its parameter; "silent" sets no result. */
static QUOR_COMPONENT_METHOD_RESULT echo(QUOR_COMPONENT c, const char* parameter, char** result) {
    (void)c;
    size_t n = strlen(parameter) + 1;
    *result = malloc(n);
    if (*result) memcpy(*result, parameter, n);
    return QUOR_COMPONENT_METHOD_RESULT_JSON;
}
static QUOR_COMPONENT_METHOD_RESULT silent(QUOR_COMPONENT c, const char* parameter, char** result) {
    (void)c;
    (void)parameter;
    (void)result;
    return QUOR_COMPONENT_METHOD_RESULT_TEXT;
}

static const QUOR_ERROR_TYPE errorTypes[] = {
    {"NO_MEMORY", NULL, {NULL}},
    {"BAD_INPUT", NULL, {"field", "value", NULL, "never read"}},
    {NULL, NULL, {NULL}},
};
static const QUOR_COMPONENT_METHOD methods[] = {{"echo", echo}, {"silent", silent}, {NULL, NULL}};

static const QUOR_COMPONENT_DEFINITION definition = {
    PLUGIN_UUID,
    PLUGIN_NAME,
    "tag-1",
    QUOR_COMPONENT_PARAMETER_JSON,
    2,
    3,
    errorTypes,
    {onConstructor, onPremain,
#ifdef PLUGIN_NO_MAIN
     NULL,
#else
     onMain,
#endif
     onPostmain, onDestructor, onStop},
    methods,
};

#ifndef PLUGIN_NO_SYMBOL
__attribute__((visibility("default"))) const QUOR_COMPONENT_DEFINITION* __quor_component_info_v1 =
    &definition;
#else
__attribute__((visibility("default"))) const QUOR_COMPONENT_DEFINITION* quor_component_info_misnamed =
    &definition;
#endif
