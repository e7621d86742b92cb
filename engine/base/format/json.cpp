/*
 * json.cpp - JSON writer documents: creation, adding and removing values,
 * counting and freeing.
 *
 * A document is a singly linked list of values under the document's mutex.
 * Objects refuse a name they already hold (wide objects look names up in
 * an index, json_names.cpp); array elements get generated names ("v" and
 * the count after adding) that are never written out, so they are not
 * checked for duplicates and removals cannot make an append fail.
 *
 * A child document (array or object value) has exactly one owner: adding a
 * document that already has a parent, or one of the document's own
 * ancestors, is refused, so freeing and encoding never meet a cycle.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "eci_error.h"
#include "eci_json.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "eci_strconv.h"
#include "eci_thread.h"
#include "json_int.h"

namespace {

// Builds the in-memory tree behind the JSON writer: typed public calls pack their argument into
// bytes or a child pointer and pass it to add_value, which checks it, builds a complete value
// outside the lock and links it at the tail under the lock. Scalars, text and binaries are copied,
// while a child document is taken over by pointer, so after a successful add it is released
// through its parent. Release is recursive, json_doc_free and json_value_free calling each other
// down the tree. Object and array calls share the same helpers, and is_array and kind in the
// document decide which adds it accepts.
constexpr int kErrMemory = 1;
/* Room assumed for a value's text beyond its name (quotes, ":", ",",
 * digits of any integer). */
constexpr int64_t kEstimateExtra = 32;
// Holds "v", up to ten digits of a positive 32-bit count and the terminator, 12 bytes at most.
constexpr int kElementNameSize = 16;

void *mem_alloc(uint64_t size) { return eci_g_memdrv.mem_malloc(size); }
void mem_free(void *p) { eci_g_memdrv.mem_free(p); }

// Copies n bytes and adds the terminator itself, so n excludes it. Returns null when the
// allocation fails, and the caller owns the copy.
char *dup_text(const char *text, size_t n)
{
    char *copy = (char *)mem_alloc(n + 1);
    if (copy != nullptr) {
        memcpy(copy, text, n);
        copy[n] = '\0';
    }
    return copy;
}

// Records the given code and message but returns ECI_JSON_EMEM whatever the code is, so a null
// name or null value is told from lack of memory by the error record, not by the return value.
int create_failed(int code, const char *msg)
{
    // The text goes through "%s" so that a percent sign in it would not be read as a format.
    eci_error_set(nullptr, 0, code, 0, "%s", nullptr, 0, msg);
    return ECI_JSON_EMEM;
}

// For these two kinds value->data is an ecijson_t pointer rather than a copied block, which
// changes how it is built, measured and freed.
bool is_child_kind(int kind)
{
    return kind == ECI_JSON_ARRAY || kind == ECI_JSON_OBJECT;
}

bool is_array_element_kind(int kind)
{
    // The range test depends on the numeric order of the kind constants: a new kind placed between
    // INT8 and OBJECT becomes a legal element kind unless it is excluded here as well.
    return kind >= ECI_JSON_INT8 && kind <= ECI_JSON_OBJECT &&
           kind != ECI_JSON_BINARY && kind != ECI_JSON_ARRAY;
}

// Writes *out only on success, which is why the public constructors null it first. For an array,
// kind is the one element kind it will accept; an object passes ECI_JSON_OBJECT, so is_array is
// needed to tell it from an array of objects.
int doc_new(ecijson_t **out, int kind, bool is_array)
{
    ecijson_t *doc = (ecijson_t *)mem_alloc(sizeof(ecijson_t));
    if (doc == nullptr) {
        eci_error_set(nullptr, 0, kErrMemory, 0,
                      "[JSON] Failed to json_new[malloc]", nullptr, 0);
        return ECI_JSON_EMEM;
    }
    // Zeroing gives an empty list, a zero count and no parent, which marks the document as free to
    // be adopted.
    memset(doc, 0, sizeof(*doc));
    doc->lock = eci_mutex_create();
    if (doc->lock == nullptr) {
        eci_log_print(0, 0, nullptr, 0, "[JSON] Failed to json_new[lock]");
        mem_free(doc);
        return ECI_JSON_EMEM;
    }
    doc->kind = kind;
    doc->is_array = is_array ? 1 : 0;
    *out = doc;
    return 0;
}

/* A child may join doc only when it has no owner and is not doc itself or
 * one of doc's ancestors. */
bool child_may_join(const ecijson_t *doc, const ecijson_t *child)
{
    if (child->parent != nullptr)
        return false;
    // Example: A already holds B, and A is now offered to B. A has no parent, so the first test
    // passes, but the walk goes from B to A, meets the child and refuses.
    for (const ecijson_t *d = doc; d != nullptr; d = d->parent)
        if (d == child)
            return false;
    return true;
}

int64_t child_estimate(const ecijson_t *child)
{
    // Two for the enclosing brackets and one separator per value. Three int32 elements at 32 each
    // give 2 + 3 + 96 = 101, and an empty child gives 2.
    int64_t sum = 2 + child->count;
    for (const ecijsonval *v = child->first; v != nullptr; v = v->next)
        sum += v->size_est;
    return sum;
}

/* The value's data: a copy of n bytes, the binary layout, or the child. */
void *make_data(int kind, const void *bytes, size_t n, ecijson_t *child)
{
    if (is_child_kind(kind))
        return child;
    // The length is stored in front of the bytes because binary data may contain zeros and has no
    // terminator. With n of 0 the block is just the header, and bytes may be null.
    if (kind == ECI_JSON_BINARY) {
        uint8_t *data = (uint8_t *)mem_alloc(kJsonBinHeader + n);
        if (data != nullptr) {
            const uint32_t len = (uint32_t)n;
            memcpy(data, &len, kJsonBinHeader);
            if (n > 0)
                memcpy(data + kJsonBinHeader, bytes, n);
        }
        return data;
    }
    void *data = mem_alloc(n);
    if (data != nullptr)
        memcpy(data, bytes, n);
    return data;
}

/* Adds one value. Objects pass name; arrays pass null and get a generated
 * name. bytes/n are the value's bytes (for a string its text with the
 * terminator), child the document of an array or object value. */
int add_value(ecijson_t *doc, bool to_array, const char *name, int kind,
              const void *bytes, size_t n, ecijson_t *child)
{
    // An object call on an array, an array call on an object, or an element of another kind is
    // refused before anything is allocated.
    if (doc == nullptr || (doc->is_array != 0) != to_array ||
        (to_array && kind != doc->kind))
        return ECI_JSON_EARG;
    if (!to_array && name == nullptr)
        return create_failed(ECI_JSON_ERR_NAME_NULL,
                             "[JSON] Failed to json_create_value[name NULL]");
    // A null binary pointer is accepted when the length is 0, giving an empty binary. The other
    // copied kinds need a pointer, and array and object kinds need a child.
    const bool missing = is_child_kind(kind) ? child == nullptr
                         : kind == ECI_JSON_BINARY ? bytes == nullptr && n > 0
                                                   : bytes == nullptr;
    if (missing)
        return create_failed(ECI_JSON_ERR_VALUE_NULL,
                             "[JSON] Failed to json_create_value[value NULL]");
    // The kind must agree with what the child really is: ECI_JSON_ARRAY needs an array document
    // and ECI_JSON_OBJECT needs an object document.
    if (child != nullptr &&
        ((kind == ECI_JSON_ARRAY) != (child->is_array != 0) ||
         !child_may_join(doc, child)))
        return ECI_JSON_EARG;

    ecijsonval *value = (ecijsonval *)mem_alloc(sizeof(ecijsonval));
    if (value == nullptr)
        return create_failed(kErrMemory,
                             "[JSON] Failed to json_create_value[malloc]");
    // Leaves next null, as the tail of the list requires, and name null until one is assigned.
    memset(value, 0, sizeof(*value));
    value->kind = kind;
    value->data = make_data(kind, bytes, n, child);
    if (!to_array)
        value->name = dup_text(name, strlen(name));
    // For a child kind data is cleared before the release, because json_value_free would otherwise
    // destroy a document that still belongs to the caller. The same step guards the other failure
    // exits below.
    if (value->data == nullptr || (!to_array && value->name == nullptr)) {
        if (is_child_kind(kind))
            value->data = nullptr;
        json_value_free(value);
        return create_failed(kErrMemory,
                             "[JSON] Failed to json_create_value[malloc]");
    }
    // Elements count no name, since theirs is not written. An int32 element is therefore estimated
    // at 32, while a member adds the escaped length of its name.
    int64_t est = kEstimateExtra + (to_array ? 0 : json_escaped_len(name));
    if (kind == ECI_JSON_STRING)
        est += json_escaped_len((const char *)bytes);
    else if (kind == ECI_JSON_BINARY)
        est += eci_str_base64_encode_length((int64_t)n);
    else if (child != nullptr)
        est += child_estimate(child);
    value->size_est = est;

    if (eci_mutex_lock(doc->lock) != 0) {
        if (is_child_kind(kind))
            value->data = nullptr;
        json_value_free(value);
        return ECI_JSON_EMEM;
    }
    int rc = 0;
    // The generated name needs the count, so it can only be made under the lock. With two values
    // present the new one becomes "v3".
    if (to_array) {
        char gen[kElementNameSize];
        const int len = snprintf(gen, sizeof gen, "v%d", doc->count + 1);
        value->name = dup_text(gen, (size_t)len);
        if (value->name == nullptr)
            rc = create_failed(kErrMemory,
                               "[JSON] Failed to json_create_value[malloc]");
    } else {
        // The duplicate check and the linking below share one lock hold, so two threads adding the
        // same name cannot both pass.
        if (json_names_has(doc, name)) {
            eci_error_set(nullptr, 0, ECI_JSON_ERR_DUPLICATE, 0,
                          "[JSON] Failed to json_add_value[key duplicate]",
                          nullptr, 0);
            rc = ECI_JSON_EDUP;
        }
    }
    if (rc == 0) {
        if (doc->last != nullptr)
            doc->last->next = value;
        else
            doc->first = value;
        doc->last = value;
        doc->count++;
        if (!to_array)
            json_names_added(doc, value);
        // Ownership moves here, once nothing can fail any more. From now on doc_free refuses the
        // child and child_may_join will not let it join a second document.
        if (child != nullptr)
            child->parent = doc;
    }
    eci_mutex_unlock(doc->lock);
    if (rc != 0) {
        /* The caller keeps a child that was not taken. */
        if (is_child_kind(kind))
            value->data = nullptr;
        json_value_free(value);
    }
    return rc;
}

// Stores exactly sizeof(T) bytes, T being deduced from the argument, so the caller's parameter
// type must match the kind: an int8_t takes one byte, an int64_t eight.
template <typename T>
int add_named(ecijson_t *doc, const char *name, int kind, T value)
{
    return add_value(doc, false, name, kind, &value, sizeof value, nullptr);
}

// Same packing as add_named, for arrays; the null name makes add_value generate one.
template <typename T> int add_element(ecijson_t *arr, int kind, T value)
{
    return add_value(arr, true, nullptr, kind, &value, sizeof value, nullptr);
}

// Counts the terminator, so "" gives 1 and is stored as an empty string. Null gives 0 here and is
// then turned down by add_value as a missing value.
size_t text_size(const char *text) { return text != nullptr ? strlen(text) + 1 : 0; }

// Normalises to 0 or 1, so 5 is stored as 1, and fixes the stored width at four bytes.
int32_t bool_value(int value) { return value != 0 ? 1 : 0; }

int doc_count(ecijson_t *doc)
{
    if (doc == nullptr)
        return ECI_JSON_EARG;
    if (eci_mutex_lock(doc->lock) != 0)
        return ECI_JSON_EARG;
    const int count = doc->count;
    eci_mutex_unlock(doc->lock);
    return count;
}

// Removes by zero-based position, walking from the head, so later values move down by one. A
// removed array or object is destroyed with all it holds, not handed back, and pointers to it
// become invalid.
int doc_remove(ecijson_t *doc, int index)
{
    if (doc == nullptr)
        return ECI_JSON_EARG;
    if (eci_mutex_lock(doc->lock) != 0)
        return ECI_JSON_EARG;
    if (index < 0 || index >= doc->count) {
        eci_mutex_unlock(doc->lock);
        return ECI_JSON_EARG;
    }
    ecijsonval *prev = nullptr;
    ecijsonval *v = doc->first;
    for (int i = 0; i < index; i++) {
        prev = v;
        v = v->next;
    }
    // A null prev means index 0, so the head moves instead. Removing the sole value leaves both
    // first and last null, which the append in add_value relies on to start a new list.
    if (prev != nullptr)
        prev->next = v->next;
    else
        doc->first = v->next;
    if (doc->last == v)
        doc->last = prev;
    doc->count--;
    // The name index is dropped while the lock is still held and before v is freed, so no lookup
    // can reach the removed value through it.
    json_names_drop(doc);
    eci_mutex_unlock(doc->lock);
    // The value is already unlinked, so a large subtree can be freed without holding up other
    // users of the document.
    json_value_free(v);
    return 0;
}

int doc_free(ecijson_t *doc)
{
    /* A child belongs to its parent and goes with it. */
    if (doc == nullptr || doc->parent != nullptr)
        return ECI_JSON_EARG;
    json_doc_free(doc);
    return 0;
}

} // namespace

// Frees a value that is already out of its list, or was never in one. A child kind takes its whole
// document along, and null data for such a kind is harmless because json_doc_free ignores null.
void json_value_free(ecijsonval *value)
{
    if (value == nullptr)
        return;
    if (is_child_kind(value->kind))
        json_doc_free((ecijson_t *)value->data);
    else
        mem_free(value->data);
    mem_free(value->name);
    mem_free(value);
}

// Does not look at parent, unlike doc_free, because nested documents arrive here through their
// owner. It takes no lock either, so no other thread may be using the document.
void json_doc_free(ecijson_t *doc)
{
    if (doc == nullptr)
        return;
    ecijsonval *v = doc->first;
    while (v != nullptr) {
        // The link is read first because json_value_free releases the node that holds it.
        ecijsonval *next = v->next;
        json_value_free(v);
        v = next;
    }
    mem_free(doc->encoded);
    json_names_drop(doc);
    eci_mutex_dispose(doc->lock);
    mem_free(doc);
}

extern "C" {

int eci_json_new(ecijson_t **doc)
{
    if (doc == nullptr)
        return ECI_JSON_EARG;
    *doc = nullptr;
    return doc_new(doc, ECI_JSON_OBJECT, false);
}

// Here kind names the elements, not the document. A kind that is refused leaves *doc null, and
// arrays of arrays or of binaries are among those refused.
int eci_json_array_new(ecijson_t **doc, int kind)
{
    if (doc == nullptr)
        return ECI_JSON_EARG;
    *doc = nullptr;
    if (!is_array_element_kind(kind))
        return ECI_JSON_EARG;
    return doc_new(doc, kind, true);
}

// Both names reach the same helper, which does not check is_array. A document that has been added
// to another returns ECI_JSON_EARG and stays intact.
int eci_json_free(ecijson_t *doc) { return doc_free(doc); }
int eci_json_array_free(ecijson_t *doc) { return doc_free(doc); }

// The count covers direct values only; a nested document counts as one.
int eci_json_get_value_count(ecijson_t *doc) { return doc_count(doc); }
int eci_json_array_get_value_count(ecijson_t *doc) { return doc_count(doc); }

int eci_json_remove_value(ecijson_t *doc, int index)
{
    return doc_remove(doc, index);
}

int eci_json_array_remove_value(ecijson_t *doc, int index)
{
    return doc_remove(doc, index);
}

/* ---- object members ----------------------------------------------------- */

int eci_json_add_int8(ecijson_t *doc, const char *name, int8_t value)
{
    return add_named(doc, name, ECI_JSON_INT8, value);
}

int eci_json_add_int16(ecijson_t *doc, const char *name, int16_t value)
{
    return add_named(doc, name, ECI_JSON_INT16, value);
}

int eci_json_add_int32(ecijson_t *doc, const char *name, int32_t value)
{
    return add_named(doc, name, ECI_JSON_INT32, value);
}

int eci_json_add_int64(ecijson_t *doc, const char *name, int64_t value)
{
    return add_named(doc, name, ECI_JSON_INT64, value);
}

int eci_json_add_uint8(ecijson_t *doc, const char *name, uint8_t value)
{
    return add_named(doc, name, ECI_JSON_UINT8, value);
}

int eci_json_add_uint16(ecijson_t *doc, const char *name, uint16_t value)
{
    return add_named(doc, name, ECI_JSON_UINT16, value);
}

int eci_json_add_uint32(ecijson_t *doc, const char *name, uint32_t value)
{
    return add_named(doc, name, ECI_JSON_UINT32, value);
}

int eci_json_add_uint64(ecijson_t *doc, const char *name, uint64_t value)
{
    return add_named(doc, name, ECI_JSON_UINT64, value);
}

// The text is copied, so the caller may reuse its buffer after the call.
int eci_json_add_string(ecijson_t *doc, const char *name, const char *value)
{
    return add_value(doc, false, name, ECI_JSON_STRING, value,
                     text_size(value), nullptr);
}

int eci_json_add_float(ecijson_t *doc, const char *name, float value)
{
    return add_named(doc, name, ECI_JSON_FLOAT, value);
}

int eci_json_add_double(ecijson_t *doc, const char *name, double value)
{
    return add_named(doc, name, ECI_JSON_DOUBLE, value);
}

int eci_json_add_bool(ecijson_t *doc, const char *name, int value)
{
    return add_named(doc, name, ECI_JSON_BOOL, bool_value(value));
}

// The time comes by pointer, so null can be reported as a missing value; the eight bytes are
// copied.
int eci_json_add_time(ecijson_t *doc, const char *name, const int64_t *seconds)
{
    return add_value(doc, false, name, ECI_JSON_TIME, seconds,
                     sizeof(int64_t), nullptr);
}

int eci_json_add_binary(ecijson_t *doc, const char *name, const void *data,
                        uint32_t length)
{
    return add_value(doc, false, name, ECI_JSON_BINARY, data, length, nullptr);
}

// On success the document owns child and the caller must not free it. On any error the caller
// still owns it.
int eci_json_add_array(ecijson_t *doc, const char *name, ecijson_t *child)
{
    return add_value(doc, false, name, ECI_JSON_ARRAY, nullptr, 0, child);
}

int eci_json_add_object(ecijson_t *doc, const char *name, ecijson_t *child)
{
    return add_value(doc, false, name, ECI_JSON_OBJECT, nullptr, 0, child);
}

/* ---- array elements ----------------------------------------------------- */

int eci_json_array_add_int8(ecijson_t *arr, int8_t value)
{
    return add_element(arr, ECI_JSON_INT8, value);
}

int eci_json_array_add_int16(ecijson_t *arr, int16_t value)
{
    return add_element(arr, ECI_JSON_INT16, value);
}

int eci_json_array_add_int32(ecijson_t *arr, int32_t value)
{
    return add_element(arr, ECI_JSON_INT32, value);
}

int eci_json_array_add_int64(ecijson_t *arr, int64_t value)
{
    return add_element(arr, ECI_JSON_INT64, value);
}

int eci_json_array_add_uint8(ecijson_t *arr, uint8_t value)
{
    return add_element(arr, ECI_JSON_UINT8, value);
}

int eci_json_array_add_uint16(ecijson_t *arr, uint16_t value)
{
    return add_element(arr, ECI_JSON_UINT16, value);
}

int eci_json_array_add_uint32(ecijson_t *arr, uint32_t value)
{
    return add_element(arr, ECI_JSON_UINT32, value);
}

int eci_json_array_add_uint64(ecijson_t *arr, uint64_t value)
{
    return add_element(arr, ECI_JSON_UINT64, value);
}

// Elements follow the same text rules as members: "" is stored and null is refused.
int eci_json_array_add_string(ecijson_t *arr, const char *value)
{
    return add_value(arr, true, nullptr, ECI_JSON_STRING, value,
                     text_size(value), nullptr);
}

int eci_json_array_add_float(ecijson_t *arr, float value)
{
    return add_element(arr, ECI_JSON_FLOAT, value);
}

int eci_json_array_add_double(ecijson_t *arr, double value)
{
    return add_element(arr, ECI_JSON_DOUBLE, value);
}

// Uses the same 0 or 1 in four bytes as object members, so both forms of a bool have one layout.
int eci_json_array_add_bool(ecijson_t *arr, int value)
{
    return add_element(arr, ECI_JSON_BOOL, bool_value(value));
}

int eci_json_array_add_time(ecijson_t *arr, const int64_t *seconds)
{
    return add_value(arr, true, nullptr, ECI_JSON_TIME, seconds,
                     sizeof(int64_t), nullptr);
}

int eci_json_array_add_binary(ecijson_t *arr, const void *data,
                              uint32_t length)
{
    return add_value(arr, true, nullptr, ECI_JSON_BINARY, data, length,
                     nullptr);
}

int eci_json_array_add_array(ecijson_t *arr, ecijson_t *child)
{
    return add_value(arr, true, nullptr, ECI_JSON_ARRAY, nullptr, 0, child);
}

// Needs an array created with ECI_JSON_OBJECT as its element kind, and hands over ownership as
// eci_json_add_object does.
int eci_json_array_add_object(ecijson_t *arr, ecijson_t *child)
{
    return add_value(arr, true, nullptr, ECI_JSON_OBJECT, nullptr, 0, child);
}

} // extern "C"
