/*
 * Property images: ini-style files and texts read into sections and
 * entries (the network services' configuration files), and the lookups
 * over them. Parsing itself is in prop_parse.cpp.
 */
#include "eci_prop.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "eci_error.h"
#include "eci_file.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "eci_str.h"
#include "prop_int.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrArgument = 11241;

/* A text has no path; messages name it by this instead. */
constexpr const char *kStringLabel = "(string)";

// The image starts zeroed, so path, text and first are null until set and eci_prop_destroy can
// take an image abandoned at any step of its building.
eciprop_t *new_image()
{
    eciprop_t *img = (eciprop_t *)eci_g_memdrv.mem_malloc(sizeof(eciprop_t));
    if (img != nullptr)
        memset(img, 0, sizeof(*img));
    return img;
}

// When a name occurs twice in a section the earlier entry wins. A null section is accepted, which
// lets a failed section lookup be passed straight in.
const ecipropent_t *find_entry(const eciscprop_t *sect, const char *key)
{
    if (sect == nullptr || key == nullptr)
        return nullptr;
    for (const ecipropent_t *e = sect->first; e != nullptr; e = e->next) {
        if (strcasecmp(e->name, key) == 0)
            return e;
    }
    return nullptr;
}

} // namespace

extern "C" {

// Each failure after new_image hands the partly filled image to eci_prop_destroy, so the caller
// gets either a complete image or null and never has to clean up.
eciprop_t *eci_prop_create(const char *path)
{
    if (path == nullptr || *path == '\0') {
        eci_error_set(nullptr, 0, kErrArgument, 0,
                      "[PROP] Failed to read propertiy file.(arguments path error)", nullptr, 0);
        return nullptr;
    }
    eciprop_t *img = new_image();
    if (img == nullptr) {
        eci_error_set(nullptr, 0, kErrMemory, 0, "[PROP] Failed to read '%s'. [malloc]", nullptr, 0,
                      path);
        return nullptr;
    }
    img->path = eci_str_save(path);
    if (img->path == nullptr) {
        eci_error_set(nullptr, 0, kErrMemory, 0, "[PROP] Failed to read '%s'. [strsave]", nullptr, 0,
                      path);
        eci_prop_destroy(img);
        return nullptr;
    }
    // An empty file counts as a failure too, since size must be above zero. This branch writes to
    // the log and sets no error record itself.
    const int64_t size = eci_file_read(path, &img->text);
    if (size <= 0 || img->text == nullptr) {
        eci_log_print(ECI_LOG_ERROR, 0, nullptr, 0, "[PROP] Failed to read '%s'. (can't read file)",
                      path);
        eci_prop_destroy(img);
        return nullptr;
    }
    // Parsing cuts names and values in place, so the entries point into img->text and that buffer
    // must live as long as the image.
    if (eci_prop_parse(img, (size_t)size, path) != 0) {
        eci_prop_destroy(img);
        return nullptr;
    }
    return img;
}

eciprop_t *eci_prop_create_str(const char *text)
{
    if (text == nullptr || *text == '\0') {
        eci_error_set(nullptr, 0, kErrArgument, 0,
                      "[PROP] Failed to propertiy string.(arguments path error)", nullptr, 0);
        return nullptr;
    }
    eciprop_t *img = new_image();
    if (img == nullptr) {
        eci_error_set(nullptr, 0, kErrMemory, 0, "[PROP] Failed to string '%s'. [malloc]", nullptr,
                      0, kStringLabel);
        return nullptr;
    }
    // The copy is needed because the parser writes zero bytes into its text, while the caller's
    // string is const. path stays null for such an image.
    img->text = eci_str_save(text);
    if (img->text == nullptr) {
        eci_error_set(nullptr, 0, kErrMemory, 0, "[PROP] Failed to string '%s'. [strsave]", nullptr,
                      0, kStringLabel);
        eci_prop_destroy(img);
        return nullptr;
    }
    if (eci_prop_parse(img, strlen(img->text), kStringLabel) != 0) {
        eci_prop_destroy(img);
        return nullptr;
    }
    return img;
}

// Walks the top-level list only. A "{...}" block that became the child of a section is not found
// here and has to be reached through that section's child pointer.
eciscprop_t *eci_prop_search_sect(const eciprop_t *prop, const char *name)
{
    if (prop == nullptr || name == nullptr)
        return nullptr;
    for (eciscprop_t *s = prop->first; s != nullptr; s = s->next) {
        if (strcasecmp(s->name, name) == 0)
            return s;
    }
    return nullptr;
}

// The result points into the image's text and dies with the image; the caller must not free it.
const char *eci_prop_search_sect_val(const eciscprop_t *sect, const char *key)
{
    const ecipropent_t *e = find_entry(sect, key);
    return e != nullptr ? e->value : nullptr;
}

const char *eci_prop_search(const eciprop_t *prop, const char *section, const char *key)
{
    return eci_prop_search_sect_val(eci_prop_search_sect(prop, section), key);
}

// def stands in only for a missing section or key. A value that is present but not numeric goes
// through strtol, so "12ms" gives 12 and an empty value gives 0.
int eci_prop_search_i(const eciprop_t *prop, const char *section, const char *key, int def)
{
    const char *v = eci_prop_search(prop, section, key);
    if (v == nullptr)
        return def;
    /* Out-of-range numbers stop at the nearest int rather than wrapping
     * into an unrelated value. */
    const long n = strtol(v, nullptr, 10);
    // With a 64-bit long, "3000000000" is above INT_MAX and returns 2147483647. Where long is as
    // narrow as int, strtol has already stopped at the limit.
    return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : (int)n;
}

// Unlike eci_prop_search_i, an empty value also yields def. The result is either a pointer into
// the image or def itself.
const char *eci_prop_search_s(const eciprop_t *prop, const char *section, const char *key,
                              const char *def)
{
    const char *v = eci_prop_search(prop, section, key);
    return v != nullptr && *v != '\0' ? v : def;
}

// Counts entries and leaves out child sections; repeated names count each time, and a missing
// section gives 0.
int eci_prop_get_val_count(const eciprop_t *prop, const char *name)
{
    const eciscprop_t *s = eci_prop_search_sect(prop, name);
    int n = 0;
    for (const ecipropent_t *e = s != nullptr ? s->first : nullptr; e != nullptr; e = e->next)
        n++;
    return n;
}

void eci_prop_destroy(eciprop_t *prop)
{
    if (prop == nullptr)
        return;
    /* Sections, children and entries share one block that starts with the
     * first top-level section. */
    eci_g_memdrv.mem_free(prop->first);
    // first must already be null if parsing failed, because eci_prop_parse frees its block itself;
    // it resets the pointer so that the block is not freed twice.
    eci_g_memdrv.mem_free(prop->path);
    eci_g_memdrv.mem_free(prop->text);
    eci_g_memdrv.mem_free(prop);
}

} // extern "C"
