/*
 * Database parameters in any of three syntaxes, told apart by the first
 * non-blank character: "{" a JSON object, "#" property text, anything else
 * KEY=value items. Lookups answer alike whatever the syntax; only JSON
 * compares keys case-sensitively, as JSON itself does.
 */
#include "eci_pfmt.h"

#include <ctype.h>

#include "eci_error.h"
#include "eci_json.h"
#include "eci_mem.h"
#include "eci_pkval.h"
#include "eci_prop.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrArgument = 82001;
constexpr int kErrKval = 182245;
constexpr int kErrProp = 182246;
constexpr int kErrJson = 182247;

// Records the bare code: no message text is passed, so a caller learns the cause from the number
// alone.
void set_error(int code) { eci_error_set(nullptr, 0, code, 0, nullptr, nullptr, 0); }

} // namespace

extern "C" {

// Builds a handle that pairs the parsed form with its kind; search and destroy cast parsed by that
// kind, so the two must be set together. Text of blanks only passes the first check, falls to the
// KEY=value branch and fails there for want of an "=".
ecipfmt_t *eci_pfmt_create(const char *text)
{
    if (text == nullptr || *text == '\0') {
        set_error(kErrArgument);
        return nullptr;
    }
    // p only picks the syntax. The parsers get text itself, leading blanks included. The cast
    // matters because isspace is undefined for negative char values.
    const char *p = text;
    while (isspace((unsigned char)*p))
        p++;

    ecipfmt_t *fmt = (ecipfmt_t *)eci_g_memdrv.mem_malloc(sizeof(ecipfmt_t));
    if (fmt == nullptr) {
        set_error(kErrMemory);
        return nullptr;
    }
    int err = 0;
    if (*p == '{') {
        fmt->kind = ECI_PFMT_JSON;
        fmt->parsed = eci_jsv_parse(text);
        err = kErrJson;
    } else if (*p == '#') {
        fmt->kind = ECI_PFMT_PROP;
        fmt->parsed = eci_prop_create_str(text);
        err = kErrProp;
    } else {
        fmt->kind = ECI_PFMT_KVAL;
        fmt->parsed = eci_pkval2_create(text);
        err = kErrKval;
    }
    // A parser may already have recorded an error of its own, as eci_pkval2_create does. The code
    // for the chosen syntax is set after it, and only the handle needs freeing since parsed is
    // null.
    if (fmt->parsed == nullptr) {
        eci_g_memdrv.mem_free(fmt);
        set_error(err);
        return nullptr;
    }
    return fmt;
}

const char *eci_pfmt_search(const ecipfmt_t *fmt, const char *key)
{
    if (fmt == nullptr || key == nullptr)
        return nullptr;
    switch (fmt->kind) {
    case ECI_PFMT_JSON:
        return eci_jsv_search_str((const ecijsv_t *)fmt->parsed, key);
    case ECI_PFMT_PROP:
        // The empty name is that of the unnamed section, which holds entries standing before any
        // header. In "#\nA=1\n[x]\nB=2" the key A is found and B is not.
        return eci_prop_search((const eciprop_t *)fmt->parsed, "", key);
    case ECI_PFMT_KVAL:
        return eci_pkval2_search((const ecipkval2_t *)fmt->parsed, key);
    default:
        return nullptr;
    }
}

void eci_pfmt_destroy(ecipfmt_t *fmt)
{
    if (fmt == nullptr)
        return;
    switch (fmt->kind) {
    case ECI_PFMT_JSON:
        eci_jsv_free((ecijsv_t *)fmt->parsed);
        break;
    case ECI_PFMT_PROP:
        eci_prop_destroy((eciprop_t *)fmt->parsed);
        break;
    case ECI_PFMT_KVAL:
        eci_pkval2_destroy((ecipkval2_t *)fmt->parsed);
        break;
    default:
        break;
    }
    eci_g_memdrv.mem_free(fmt);
}

} // extern "C"
