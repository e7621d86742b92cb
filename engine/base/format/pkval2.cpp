/*
 * Parameter strings as an array of KEY=value pairs cut in place from one
 * copy of the string (the time-series database's column and window
 * parameters): one copy and one entry array, lookups return references
 * into the copy.
 *
 * The array holds one entry per "=" of the string. An item without "="
 * (which callers never write) is skipped rather than given an entry, so it
 * cannot crowd the last pairs of the string out of the array.
 */
#include "eci_pkval.h"

#include <string.h>
#include <strings.h>

#include "eci_error.h"
#include "eci_mem.h"
#include "eci_str.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrArgument = 10201;
constexpr char kSep = ';';

/* The blanks of the item grammar (eci_str_getpar2). */
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/* Whether the next item at p has "=": its name runs, as in the item
 * grammar, up to "=", the separator or the end. */
bool item_has_value(const char *p)
{
    while (is_blank(*p) || *p == kSep)
        p++;
    while (*p != '\0' && *p != '=' && *p != kSep)
        p++;
    return *p == '=';
}

int32_t count_eq(const char *text)
{
    int32_t n = 0;
    for (const char *p = text; (p = strchr(p, '=')) != nullptr; p++)
        n++;
    return n;
}

} // namespace

extern "C" {

ecipkval2_t *eci_pkval2_create(const char *text)
{
    const int32_t capacity = text != nullptr ? count_eq(text) : 0;
    if (capacity == 0) {
        eci_error_set(nullptr, 0, kErrArgument, 0, nullptr, nullptr, 0);
        return nullptr;
    }
    ecipkval2_t *arr = (ecipkval2_t *)eci_g_memdrv.mem_malloc(sizeof(ecipkval2_t));
    if (arr == nullptr) {
        eci_error_set(nullptr, 0, kErrMemory, 0, nullptr, nullptr, 0);
        return nullptr;
    }
    arr->capacity = capacity;
    arr->used = 0;
    arr->text = eci_str_save(text);
    arr->entries = (ecipkval2ent_t *)eci_g_memdrv.mem_malloc(sizeof(ecipkval2ent_t) *
                                                            (size_t)capacity);
    if (arr->text == nullptr || arr->entries == nullptr) {
        eci_pkval2_destroy(arr);
        eci_error_set(nullptr, 0, kErrMemory, 0, nullptr, nullptr, 0);
        return nullptr;
    }

    char *p = arr->text;
    while (p != nullptr && arr->used < arr->capacity) {
        const bool has_value = item_has_value(p);
        char *name = nullptr;
        char *value = nullptr;
        p = eci_str_getpar2(p, &name, &value, kSep);
        if (name == nullptr || !has_value)
            continue;
        arr->entries[arr->used].name = name;
        arr->entries[arr->used].value = value;
        arr->used++;
    }
    return arr;
}

const char *eci_pkval2_search(const ecipkval2_t *arr, const char *key)
{
    if (arr == nullptr || key == nullptr)
        return nullptr;
    for (int32_t i = 0; i < arr->used; i++) {
        if (strcasecmp(arr->entries[i].name, key) == 0)
            return arr->entries[i].value;
    }
    return nullptr;
}

void eci_pkval2_destroy(ecipkval2_t *arr)
{
    if (arr == nullptr)
        return;
    eci_g_memdrv.mem_free(arr->text);
    eci_g_memdrv.mem_free(arr->entries);
    eci_g_memdrv.mem_free(arr);
}

} // extern "C"
