/* A native component for the method tests, built against the public header alone into a folder
 * of its own (so the other control tests' type lists stay as they are). It has no phases of
 * its own worth running; its methods answer in each of the three result kinds:
 *   "text"  the text "text:" and the parameter
 *   "json"  the parameter itself, marked as JSON (so a parameter that is no JSON text makes a
 *           result marked as JSON that does not parse)
 *   "none"  no result
 * Method names are listed in that order. */
#include "quorframework.h"

#include <stdlib.h>
#include <string.h>

static char* copyWithPrefix(const char* prefix, const char* text) {
    size_t a = strlen(prefix), b = strlen(text);
    char* out = malloc(a + b + 1);
    if (out == NULL) return NULL;
    memcpy(out, prefix, a);
    memcpy(out + a, text, b + 1);
    return out;
}

static QUOR_COMPONENT_METHOD_RESULT onText(QUOR_COMPONENT c, const char* parameter, char** result) {
    (void)c;
    *result = copyWithPrefix("text:", parameter);
    return QUOR_COMPONENT_METHOD_RESULT_TEXT;
}

static QUOR_COMPONENT_METHOD_RESULT onJson(QUOR_COMPONENT c, const char* parameter, char** result) {
    (void)c;
    *result = copyWithPrefix("", parameter);
    return QUOR_COMPONENT_METHOD_RESULT_JSON;
}

static QUOR_COMPONENT_METHOD_RESULT onNone(QUOR_COMPONENT c, const char* parameter, char** result) {
    (void)c;
    (void)parameter;
    (void)result;
    return QUOR_COMPONENT_METHOD_RESULT_NONE;
}

static bool onMain(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS s) {
    (void)c;
    (void)parameter;
    (void)s;
    return true;
}

static const QUOR_COMPONENT_METHOD methods[] = {
    {"text", onText}, {"json", onJson}, {"none", onNone}, {NULL, NULL}};

static const QUOR_COMPONENT_DEFINITION definition = {
    "7d3b9a10-2c4e-4f58-9a6b-1c2d3e4f5a6b",
    "method test component",
    "method-test",
    QUOR_COMPONENT_PARAMETER_NONE,
    0,
    1,
    NULL,
    {NULL, NULL, onMain, NULL, NULL, NULL},
    methods,
};

__attribute__((visibility("default"))) const QUOR_COMPONENT_DEFINITION* __quor_component_info_v1 =
    &definition;
