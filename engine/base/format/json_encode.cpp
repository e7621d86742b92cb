/*
 * json_encode.cpp - compact JSON text of a writer document.
 *
 * Value texts by kind: integers in decimal, float "%.2f", double "%.7lf",
 * bool true/false, time the local ctime text without its line feed, binary
 * base64, all between double quotes where JSON needs them. Names and
 * strings are escaped ('"', '\', control characters) so that any text a
 * caller adds stays one JSON string. Values JSON cannot hold (a NaN or
 * infinite number, a time ctime cannot write) are written as null.
 *
 * The first encoding is kept in the document and returned by every later
 * call, whatever was added or removed since.
 */
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "eci_error.h"
#include "eci_json.h"
#include "eci_mem.h"
#include "eci_strconv.h"
#include "eci_thread.h"
#include "json_int.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int64_t kInitialSize = 1024;
constexpr int64_t kGrowExtra = 1024;
/* The encoded size is kept in 32 bits. */
constexpr int64_t kMaxSize = INT32_MAX;
/* Longest number text: "%.7lf" of the largest double is 318 characters. */
constexpr int kNumberSize = 400;
constexpr int kCtimeSize = 64;

struct JsonBuf {
    char *p = nullptr;
    int64_t size = 0;
    int64_t len = 0;
    bool failed = false;
};

/* Makes room for extra more bytes and a terminator. Growth at least
 * doubles, so long documents are copied a bounded number of times. */
bool reserve(JsonBuf &b, int64_t extra)
{
    if (b.failed)
        return false;
    const int64_t need = b.len + extra + 1;
    if (need <= b.size)
        return true;
    int64_t want = need + kGrowExtra;
    if (b.size == 0 && need <= kInitialSize)
        want = kInitialSize;
    else if (want < 2 * b.size)
        want = 2 * b.size;
    if (want > kMaxSize)
        want = kMaxSize;
    char *np = need <= kMaxSize
                   ? (char *)eci_g_memdrv.mem_realloc(b.p, (uint64_t)want)
                   : nullptr;
    if (np == nullptr) {
        eci_error_set(nullptr, 0, kErrMemory, 0,
                      "[JSON] realloc error (%d -> %d) (encode json)", nullptr,
                      0, (int)b.size, (int)(need <= kMaxSize ? want : need));
        b.failed = true;
        return false;
    }
    b.p = np;
    b.size = want;
    return true;
}

void put(JsonBuf &b, const char *s, int64_t n)
{
    if (!reserve(b, n))
        return;
    memcpy(b.p + b.len, s, (size_t)n);
    b.len += n;
}

void put_c(JsonBuf &b, char c) { put(b, &c, 1); }

void put_s(JsonBuf &b, const char *s) { put(b, s, (int64_t)strlen(s)); }

/* The escape of one byte, or null when it is written as it is. */
const char *escape_of(unsigned char c, char *buf)
{
    switch (c) {
    case '"':  return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default:
        if (c >= 0x20)
            return nullptr;
        snprintf(buf, 7, "\\u%04x", c);
        return buf;
    }
}

void put_quoted(JsonBuf &b, const char *text)
{
    put_c(b, '"');
    const char *run = text;
    const char *p = text;
    char ubuf[8];
    for (; *p != '\0'; p++) {
        const char *esc = escape_of((unsigned char)*p, ubuf);
        if (esc == nullptr)
            continue;
        put(b, run, p - run);
        put_s(b, esc);
        run = p + 1;
    }
    put(b, run, p - run);
    put_c(b, '"');
}

template <typename T> T load(const void *data)
{
    T v;
    memcpy(&v, data, sizeof v);
    return v;
}

void put_number(JsonBuf &b, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

void put_number(JsonBuf &b, const char *fmt, ...)
{
    char num[kNumberSize];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(num, sizeof num, fmt, ap);
    va_end(ap);
    put(b, num, n < (int)sizeof num ? n : (int)sizeof num - 1);
}

void put_time(JsonBuf &b, int64_t seconds)
{
    const time_t t = (time_t)seconds;
    char text[kCtimeSize];
    if (ctime_r(&t, text) == nullptr) {
        put_s(b, "null");
        return;
    }
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = '\0';
    put_quoted(b, text);
}

void put_binary(JsonBuf &b, const uint8_t *data)
{
    const uint32_t len = load<uint32_t>(data);
    const int64_t room = eci_str_base64_encode_length(len);
    put_c(b, '"');
    if (len > 0 && reserve(b, room)) {
        const int64_t written =
            eci_str_base64_encode(b.p + b.len, data + kJsonBinHeader, len);
        b.len += written - 1;
    }
    put_c(b, '"');
}

void put_members(JsonBuf &b, const ecijson_t *doc);

void put_value(JsonBuf &b, const ecijsonval *v)
{
    const void *d = v->data;
    switch (v->kind) {
    case ECI_JSON_INT8:   put_number(b, "%hhd", load<int8_t>(d)); break;
    case ECI_JSON_INT16:  put_number(b, "%hd", load<int16_t>(d)); break;
    case ECI_JSON_INT32:  put_number(b, "%d", load<int32_t>(d)); break;
    case ECI_JSON_INT64:  put_number(b, "%lld", (long long)load<int64_t>(d)); break;
    case ECI_JSON_UINT8:  put_number(b, "%hhu", load<uint8_t>(d)); break;
    case ECI_JSON_UINT16: put_number(b, "%hu", load<uint16_t>(d)); break;
    case ECI_JSON_UINT32: put_number(b, "%u", load<uint32_t>(d)); break;
    case ECI_JSON_UINT64:
        put_number(b, "%llu", (unsigned long long)load<uint64_t>(d));
        break;
    case ECI_JSON_STRING: put_quoted(b, (const char *)d); break;
    case ECI_JSON_FLOAT: {
        const float f = load<float>(d);
        if (isfinite(f))
            put_number(b, "%.2f", (double)f);
        else
            put_s(b, "null");
        break;
    }
    case ECI_JSON_DOUBLE: {
        const double x = load<double>(d);
        if (isfinite(x))
            put_number(b, "%.7lf", x);
        else
            put_s(b, "null");
        break;
    }
    case ECI_JSON_BOOL: put_s(b, load<int32_t>(d) != 0 ? "true" : "false"); break;
    case ECI_JSON_TIME: put_time(b, load<int64_t>(d)); break;
    case ECI_JSON_BINARY: put_binary(b, (const uint8_t *)d); break;
    case ECI_JSON_ARRAY:
    case ECI_JSON_OBJECT: put_members(b, (const ecijson_t *)d); break;
    default: put_s(b, "null"); break;
    }
}

/* Child documents are read without their locks: a parent's encoding
 * covers what its children hold at that moment. */
void put_members(JsonBuf &b, const ecijson_t *doc)
{
    const bool array = doc->is_array != 0;
    put_c(b, array ? '[' : '{');
    for (const ecijsonval *v = doc->first; v != nullptr && !b.failed;
         v = v->next) {
        reserve(b, v->size_est);
        if (v != doc->first)
            put_c(b, ',');
        if (!array) {
            put_quoted(b, v->name);
            put_c(b, ':');
        }
        put_value(b, v);
    }
    put_c(b, array ? ']' : '}');
}

int encode(ecijson_t *doc, char **text, int *size)
{
    if (doc == nullptr || text == nullptr || size == nullptr)
        return ECI_JSON_EARG;
    if (eci_mutex_lock(doc->lock) != 0)
        return ECI_JSON_EMEM;
    if (doc->encoded == nullptr) {
        JsonBuf b;
        reserve(b, kInitialSize - 1);
        put_members(b, doc);
        if (b.failed) {
            eci_g_memdrv.mem_free(b.p);
            eci_mutex_unlock(doc->lock);
            return ECI_JSON_EMEM;
        }
        b.p[b.len] = '\0';
        doc->encoded = b.p;
        doc->encoded_size = (int32_t)(b.len + 1);
    }
    *text = doc->encoded;
    *size = doc->encoded_size;
    eci_mutex_unlock(doc->lock);
    return 0;
}

} // namespace

int64_t json_escaped_len(const char *text)
{
    int64_t n = 0;
    char ubuf[8];
    for (const char *p = text; *p != '\0'; p++) {
        const char *esc = escape_of((unsigned char)*p, ubuf);
        n += esc != nullptr ? (int64_t)strlen(esc) : 1;
    }
    return n;
}

extern "C" {

int eci_json_encode(ecijson_t *doc, char **text, int *size)
{
    return encode(doc, text, size);
}

int eci_json_array_encode(ecijson_t *doc, char **text, int *size)
{
    return encode(doc, text, size);
}

} // extern "C"
