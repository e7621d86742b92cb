/*
 * eci_json.h - the engine's own JSON writer and parser.
 *
 * Writer: a document (ecijson_t) is an object of named typed values or an
 * array of one element kind; it encodes as compact JSON. Names and string
 * values are escaped ('"', '\' and control characters) so that outside text
 * can never break the document. The first encoding is kept: encoding again
 * returns the same text even after values were added or removed.
 *
 * Parser: eci_jsv_parse reads strict JSON (no duplicate keys, no trailing
 * commas, no leading zeros, NaN or infinities, nesting below depth 2049)
 * into a tree of ecijsv_t; parameter strings written as JSON objects are
 * read through it.
 *
 * Writer results: 0; ECI_JSON_EARG for a null document or a kind the array
 * does not take; ECI_JSON_EMEM when memory runs out or a name or value is
 * missing; ECI_JSON_EDUP for a duplicate name.
 */
#ifndef ECI_JSON_H
#define ECI_JSON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_JSON_EARG (-2)
#define ECI_JSON_EMEM (-3)
#define ECI_JSON_EDUP (-100)

/* Writer value kinds (also the element kind of an array). */
#define ECI_JSON_INT8 1
#define ECI_JSON_INT16 2
#define ECI_JSON_INT32 3
#define ECI_JSON_INT64 4
#define ECI_JSON_UINT8 5
#define ECI_JSON_UINT16 6
#define ECI_JSON_UINT32 7
#define ECI_JSON_UINT64 8
#define ECI_JSON_STRING 9
#define ECI_JSON_FLOAT 10  /* "%.2f" */
#define ECI_JSON_DOUBLE 11 /* "%.7lf" */
#define ECI_JSON_BOOL 12
#define ECI_JSON_TIME 13   /* seconds since 1970, written as local ctime text */
#define ECI_JSON_BINARY 14 /* written as base64 */
#define ECI_JSON_ARRAY 15
#define ECI_JSON_OBJECT 16

/* Errors recorded by the writer. */
#define ECI_JSON_ERR_NAME_NULL 111211
#define ECI_JSON_ERR_VALUE_NULL 111212
#define ECI_JSON_ERR_DUPLICATE 111213
/* Error recorded by the parser for a null text. */
#define ECI_JSON_ERR_PARSE_ARG 11243

typedef struct ecijson ecijson_t;

/* ---- Documents ----------------------------------------------------------- */

/* An empty object document. */
int eci_json_new(ecijson_t **doc);
/* An empty array whose elements all have the given kind; kinds 14 (binary)
 * and 15 (array) and unknown kinds are refused with ECI_JSON_EARG. */
int eci_json_array_new(ecijson_t **doc, int kind);
/* Free the document with its values, child documents and encoded text. */
int eci_json_free(ecijson_t *doc);
int eci_json_array_free(ecijson_t *doc);

/* Number of values, or ECI_JSON_EARG. */
int eci_json_get_value_count(ecijson_t *doc);
int eci_json_array_get_value_count(ecijson_t *doc);
/* Remove and free the value at index (from 0); ECI_JSON_EARG when index is
 * not below the count. */
int eci_json_remove_value(ecijson_t *doc, int index);
int eci_json_array_remove_value(ecijson_t *doc, int index);

/* The JSON text and its size with the terminator. The text belongs to the
 * document and lives until it is freed. */
int eci_json_encode(ecijson_t *doc, char **text, int *size);
int eci_json_array_encode(ecijson_t *doc, char **text, int *size);

/* ---- Object members (names unique, compared exactly) --------------------- */

int eci_json_add_int8(ecijson_t *doc, const char *name, int8_t value);
int eci_json_add_int16(ecijson_t *doc, const char *name, int16_t value);
int eci_json_add_int32(ecijson_t *doc, const char *name, int32_t value);
int eci_json_add_int64(ecijson_t *doc, const char *name, int64_t value);
int eci_json_add_uint8(ecijson_t *doc, const char *name, uint8_t value);
int eci_json_add_uint16(ecijson_t *doc, const char *name, uint16_t value);
int eci_json_add_uint32(ecijson_t *doc, const char *name, uint32_t value);
int eci_json_add_uint64(ecijson_t *doc, const char *name, uint64_t value);
int eci_json_add_string(ecijson_t *doc, const char *name, const char *value);
int eci_json_add_float(ecijson_t *doc, const char *name, float value);
int eci_json_add_double(ecijson_t *doc, const char *name, double value);
int eci_json_add_bool(ecijson_t *doc, const char *name, int value);
int eci_json_add_time(ecijson_t *doc, const char *name, const int64_t *seconds);
int eci_json_add_binary(ecijson_t *doc, const char *name, const void *data,
                        uint32_t length);
/* The child document passes to the parent on success only; on any failure
 * the caller still owns it. */
int eci_json_add_array(ecijson_t *doc, const char *name, ecijson_t *child);
int eci_json_add_object(ecijson_t *doc, const char *name, ecijson_t *child);

/* ---- Array elements (kind must equal the array's element kind) ----------- */

int eci_json_array_add_int8(ecijson_t *arr, int8_t value);
int eci_json_array_add_int16(ecijson_t *arr, int16_t value);
int eci_json_array_add_int32(ecijson_t *arr, int32_t value);
int eci_json_array_add_int64(ecijson_t *arr, int64_t value);
int eci_json_array_add_uint8(ecijson_t *arr, uint8_t value);
int eci_json_array_add_uint16(ecijson_t *arr, uint16_t value);
int eci_json_array_add_uint32(ecijson_t *arr, uint32_t value);
int eci_json_array_add_uint64(ecijson_t *arr, uint64_t value);
int eci_json_array_add_string(ecijson_t *arr, const char *value);
int eci_json_array_add_float(ecijson_t *arr, float value);
int eci_json_array_add_double(ecijson_t *arr, double value);
int eci_json_array_add_bool(ecijson_t *arr, int value);
int eci_json_array_add_time(ecijson_t *arr, const int64_t *seconds);
int eci_json_array_add_binary(ecijson_t *arr, const void *data,
                              uint32_t length);
int eci_json_array_add_array(ecijson_t *arr, ecijson_t *child);
int eci_json_array_add_object(ecijson_t *arr, ecijson_t *child);

/* ---- Parsed values ------------------------------------------------------- */

/* Parsed value kinds. */
#define ECI_JSV_NULL 1
#define ECI_JSV_STRING 2
#define ECI_JSV_NUMBER 3
#define ECI_JSV_OBJECT 4
#define ECI_JSV_ARRAY 5
#define ECI_JSV_BOOL 6

/* Deepest nesting level a value may have (the top value is level 0). */
#define ECI_JSV_MAX_DEPTH 2048

typedef struct ecijsv ecijsv_t;

typedef struct ecijsobj {
    ecijsv_t *owner;
    char **keys;        /* own copies, no zero byte inside */
    ecijsv_t **values;  /* values[i] belongs to keys[i] */
    int32_t count;
    int32_t capacity;
} ecijsobj_t;

typedef struct ecijsarr {
    ecijsv_t *owner;
    ecijsv_t **values;
    int32_t count;
    int32_t capacity;
} ecijsarr_t;

struct ecijsv {
    ecijsv_t *parent; /* null for the top value */
    int32_t kind;     /* ECI_JSV_... */
    union {
        char *str;       /* string: decoded bytes and a terminator;
                            number: its text as it stood in the input */
        ecijsobj_t *obj; /* object */
        ecijsarr_t *arr; /* array */
        int32_t truth;   /* boolean */
    } data;
    union {
        uint64_t len; /* string: length in bytes (may hold zero bytes) */
        double num;   /* number: its value */
    } v;
};

/* The tree of text, or null: error ECI_JSON_ERR_PARSE_ARG for a null text,
 * 1 when memory runs out, nothing recorded for a syntax error. A UTF-8
 * byte-order mark is skipped; text after the first value is ignored. */
ecijsv_t *eci_jsv_parse(const char *text);
/* In an object value: the text of the member key when it is a string (its
 * decoded text) or a number (its input text); null otherwise. */
const char *eci_jsv_search_str(const ecijsv_t *value, const char *key);
/* Frees a tree given by its top value; null is ignored. */
void eci_jsv_free(ecijsv_t *value);

/* Decodes the content of a JSON string literal (what stands between the
 * quotes), at most len bytes or up to a zero byte, into a new text from the
 * engine allocator; *out_len gets its length (a \u0000 counts). Null for a
 * control character, a malformed escape or a broken surrogate pair (nothing
 * recorded), or when memory runs out (error 1). */
char *eci_str_json_escape(const char *text, size_t len, size_t *out_len);

#ifdef __cplusplus
}
#endif

#endif /* ECI_JSON_H */
