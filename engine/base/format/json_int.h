/*
 * json_int.h - the JSON writer's document and value records, shared by the
 * document operations (json.cpp), the name index (json_names.cpp) and the
 * encoder (json_encode.cpp).
 */
#ifndef ECI_JSON_INT_H
#define ECI_JSON_INT_H

#include <stdint.h>

#include "eci_json.h"
#include "eci_thread.h"

/* One named value of a document, in the order it was added. */
struct ecijsonval {
    char *name;        /* own copy; arrays carry generated names "v%d" */
    int32_t kind;      /* ECI_JSON_INT8 .. ECI_JSON_OBJECT */
    void *data;        /* own copy of the value bytes, or the child document
                          for ECI_JSON_ARRAY and ECI_JSON_OBJECT */
    int64_t size_est;  /* encoded size hint, used to grow the buffer once */
    ecijsonval *next;
};

struct ecijson {
    ecijsonval *first;
    ecimutex_t *lock;  /* guards first, last, count, encoded and names */
    int32_t count;
    int32_t kind;      /* ECI_JSON_OBJECT for an object, else the element
                          kind of an array (which may be ECI_JSON_OBJECT) */
    char *encoded;     /* text of the first encoding, kept from then on */
    int32_t encoded_size;
    /* The fields below serve the implementation only. */
    ecijsonval *last;  /* appends stay constant-time on long arrays */
    int32_t is_array;  /* tells an array of objects from an object */
    ecijson_t *parent; /* the document that owns this one, or null; refuses
                          a second owner and cycles */
    /* Name index of a wide object (null until it has kJsonIndexFrom
     * members): open addressing over its values, so that the duplicate
     * check of an add does not scan every member. */
    ecijsonval **names;
    uint32_t names_cap;  /* a power of two, or 0 */
    uint32_t names_used;
};

/* A binary value's data: the 32-bit length, then the bytes. */
constexpr int kJsonBinHeader = 4;

/* Objects with this many members get a name index. */
constexpr int32_t kJsonIndexFrom = 32;

/* True when the object doc already has a member called name. The caller
 * holds doc's lock. */
bool json_names_has(const ecijson_t *doc, const char *name);
/* Records the member just appended to doc (building the index once the
 * object is wide enough). Without memory the index is dropped and lookups
 * scan the members again. The caller holds doc's lock. */
void json_names_added(ecijson_t *doc, ecijsonval *value);
/* Forgets the index (after a removal); the next add rebuilds it. */
void json_names_drop(ecijson_t *doc);

/* Size of the text with escapes, without the quotes. */
int64_t json_escaped_len(const char *text);

void json_value_free(ecijsonval *value);
void json_doc_free(ecijson_t *doc);

#endif /* ECI_JSON_INT_H */
