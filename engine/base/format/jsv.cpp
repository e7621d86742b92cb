/*
 * jsv.cpp - the JSON parser: text to a tree of ecijsv_t.
 *
 * The parser is a loop over an explicit path of open containers (each
 * value's parent pointer), not a recursion, so the deepest accepted
 * nesting (2048 levels) costs no stack. Object keys are checked for
 * duplicates through one hash table for the whole parse, keyed by object
 * and key, so a wide object parses in linear time.
 *
 * Grammar beyond strict JSON: a leading UTF-8 byte-order mark is skipped,
 * text after the first complete value is ignored, and numbers take what
 * strtod takes (such as "1.") except hexadecimal forms, NaN, infinities,
 * overflow and leading zeros.
 */
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "eci_error.h"
#include "eci_json.h"
#include "eci_mem.h"
#include "jsv_int.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int32_t kFirstCapacity = 16;
constexpr uint32_t kFirstTableSize = 64;

void *mem_alloc(uint64_t size) { return eci_g_memdrv.mem_malloc(size); }
void *mem_realloc(void *p, uint64_t size) { return eci_g_memdrv.mem_realloc(p, size); }
void mem_free(void *p) { eci_g_memdrv.mem_free(p); }

uint32_t key_hash(const ecijsobj_t *obj, const char *key)
{
    uint64_t h = 1469598103934665603ULL ^ (uint64_t)(uintptr_t)obj;
    for (const unsigned char *p = (const unsigned char *)key; *p != 0; p++)
        h = (h ^ *p) * 1099511628211ULL;
    return (uint32_t)(h ^ (h >> 32));
}

/* Every key of every object parsed so far, by (object, key). */
struct KeyTable {
    struct Entry {
        const ecijsobj_t *obj; /* null: free slot */
        uint32_t hash;
        int32_t idx;           /* position in obj->keys */
    };
    Entry *e = nullptr;
    uint32_t cap = 0;
    uint32_t used = 0;

    ~KeyTable() { mem_free(e); }

    bool contains(const ecijsobj_t *obj, const char *key, uint32_t h) const
    {
        if (cap == 0)
            return false;
        for (uint32_t i = h & (cap - 1);; i = (i + 1) & (cap - 1)) {
            const Entry &x = e[i];
            if (x.obj == nullptr)
                return false;
            if (x.obj == obj && x.hash == h && strcmp(obj->keys[x.idx], key) == 0)
                return true;
        }
    }

    void place(const Entry &x)
    {
        uint32_t i = x.hash & (cap - 1);
        while (e[i].obj != nullptr)
            i = (i + 1) & (cap - 1);
        e[i] = x;
    }

    /* false when memory runs out. */
    bool insert(const ecijsobj_t *obj, uint32_t h, int32_t idx)
    {
        if ((used + 1) * 2 > cap) {
            const uint32_t ncap = cap == 0 ? kFirstTableSize : cap * 2;
            Entry *ne = (Entry *)mem_alloc((uint64_t)ncap * sizeof(Entry));
            if (ne == nullptr)
                return false;
            memset(ne, 0, (size_t)ncap * sizeof(Entry));
            Entry *old = e;
            const uint32_t ocap = cap;
            e = ne;
            cap = ncap;
            for (uint32_t i = 0; i < ocap; i++)
                if (old[i].obj != nullptr)
                    place(old[i]);
            mem_free(old);
        }
        place(Entry{obj, h, idx});
        used++;
        return true;
    }
};

struct Parser {
    const char *p;
    ecijsv_t *root = nullptr;
    ecijsv_t *cur = nullptr; /* innermost open container */
    int depth = -1;          /* depth of cur */
    char *key = nullptr;     /* key waiting for its value */
    uint32_t pending_hash = 0;
    KeyTable keys;
    bool oom = false;

    explicit Parser(const char *text) : p(text) {}
    ~Parser() { mem_free(key); }

    bool out_of_memory()
    {
        oom = true;
        return false;
    }

    void skip_ws()
    {
        while (isspace((unsigned char)*p))
            p++;
    }

    ecijsv_t *new_value(int kind)
    {
        ecijsv_t *v = (ecijsv_t *)mem_alloc(sizeof(ecijsv_t));
        if (v == nullptr) {
            oom = true;
            return nullptr;
        }
        memset(v, 0, sizeof(*v));
        v->kind = kind;
        return v;
    }

    /* Grows an array of n-byte slots from capacity cap (0: none yet). */
    bool grow(void **slots, int32_t *cap, size_t n)
    {
        const int32_t ncap = *cap == 0 ? kFirstCapacity : *cap * 2;
        void *ns = mem_realloc(*slots, (uint64_t)ncap * n);
        if (ns == nullptr)
            return out_of_memory();
        *slots = ns;
        *cap = ncap;
        return true;
    }

    /* Hangs v under the open container (with the waiting key in an
     * object), or makes it the root. v is freed here when that fails. */
    bool attach(ecijsv_t *v)
    {
        v->parent = cur;
        if (cur == nullptr) {
            root = v;
            return true;
        }
        bool ok = true;
        if (cur->kind == ECI_JSV_OBJECT) {
            ecijsobj_t *o = cur->data.obj;
            if (o->count == o->capacity) {
                int32_t kcap = o->capacity;
                ok = grow((void **)&o->keys, &kcap, sizeof(char *)) &&
                     grow((void **)&o->values, &o->capacity, sizeof(ecijsv_t *));
            }
            if (ok && !keys.insert(o, pending_hash, o->count))
                ok = out_of_memory();
            if (ok) {
                o->keys[o->count] = key;
                o->values[o->count] = v;
                o->count++;
                key = nullptr;
            }
        } else {
            ecijsarr_t *a = cur->data.arr;
            if (a->count == a->capacity)
                ok = grow((void **)&a->values, &a->capacity, sizeof(ecijsv_t *));
            if (ok)
                a->values[a->count++] = v;
        }
        if (!ok)
            eci_jsv_free(v);
        return ok;
    }

    /* The literal at p (on its opening quote), decoded; p moves past it. */
    bool read_string(char **out, uint64_t *len)
    {
        const char *start = p + 1;
        const char *q = start;
        /* A backslash always takes the next character with it, so an
         * escaped backslash before the closing quote ends the literal. */
        while (*q != '"') {
            if (*q == '\0')
                return false;
            if (*q == '\\') {
                if (q[1] == '\0')
                    return false;
                q++;
            }
            q++;
        }
        const size_t n = (size_t)(q - start);
        const int64_t dn = json_unescape(start, n, nullptr);
        if (dn < 0)
            return false;
        char *s = (char *)mem_alloc((uint64_t)dn + 1);
        if (s == nullptr)
            return out_of_memory();
        json_unescape(start, n, s);
        s[dn] = '\0';
        *out = s;
        *len = (uint64_t)dn;
        p = q + 1;
        return true;
    }

    /* A member key and its ":" at p (on the opening quote). */
    bool read_key()
    {
        if (*p != '"')
            return false;
        char *k;
        uint64_t len;
        if (!read_string(&k, &len))
            return false;
        const uint32_t h = key_hash(cur->data.obj, k);
        if (strlen(k) != len || keys.contains(cur->data.obj, k, h)) {
            mem_free(k);
            return false;
        }
        key = k;
        pending_hash = h;
        skip_ws();
        if (*p != ':')
            return false;
        p++;
        return true;
    }

    bool read_number(ecijsv_t **out)
    {
        const char *start = p;
        char *end;
        errno = 0;
        const double d = strtod(start, &end);
        if (end == start || (errno != 0 && !(errno == ERANGE && !isinf(d))) ||
            !isfinite(d))
            return false;
        const char *digits = *start == '-' ? start + 1 : start;
        if (digits[0] == '0' && digits + 1 < end && digits[1] != '.')
            return false;
        const size_t n = (size_t)(end - start);
        if (memchr(start, 'x', n) != nullptr || memchr(start, 'X', n) != nullptr)
            return false;
        ecijsv_t *v = new_value(ECI_JSV_NUMBER);
        if (v == nullptr)
            return false;
        v->data.str = (char *)mem_alloc(n + 1);
        if (v->data.str == nullptr) {
            mem_free(v);
            return out_of_memory();
        }
        memcpy(v->data.str, start, n);
        v->data.str[n] = '\0';
        v->v.num = d;
        p = end;
        *out = v;
        return true;
    }

    bool read_literal(ecijsv_t **out)
    {
        int kind;
        int32_t truth = 0;
        size_t n;
        if (strncmp(p, "true", 4) == 0) {
            kind = ECI_JSV_BOOL;
            truth = 1;
            n = 4;
        } else if (strncmp(p, "false", 5) == 0) {
            kind = ECI_JSV_BOOL;
            n = 5;
        } else if (strncmp(p, "null", 4) == 0) {
            kind = ECI_JSV_NULL;
            n = 4;
        } else {
            return false;
        }
        ecijsv_t *v = new_value(kind);
        if (v == nullptr)
            return false;
        if (kind == ECI_JSV_BOOL)
            v->data.truth = truth;
        p += n;
        *out = v;
        return true;
    }

    /* Opens an object or array at p. *entered tells whether it has
     * members to read (it became the open container). */
    bool open_container(int kind, bool *entered)
    {
        ecijsv_t *v = new_value(kind);
        if (v == nullptr)
            return false;
        void *rec = kind == ECI_JSV_OBJECT ? mem_alloc(sizeof(ecijsobj_t))
                                           : mem_alloc(sizeof(ecijsarr_t));
        if (rec == nullptr) {
            mem_free(v);
            return out_of_memory();
        }
        if (kind == ECI_JSV_OBJECT) {
            v->data.obj = (ecijsobj_t *)rec;
            memset(v->data.obj, 0, sizeof(ecijsobj_t));
            v->data.obj->owner = v;
        } else {
            v->data.arr = (ecijsarr_t *)rec;
            memset(v->data.arr, 0, sizeof(ecijsarr_t));
            v->data.arr->owner = v;
        }
        if (!attach(v))
            return false;
        p++;
        skip_ws();
        const char close = kind == ECI_JSV_OBJECT ? '}' : ']';
        if (*p == close) {
            p++;
            *entered = false;
            return true;
        }
        cur = v;
        depth++;
        *entered = true;
        return kind == ECI_JSV_OBJECT ? read_key() : true;
    }

    /* One value at p. A container with members is entered (*entered),
     * not finished: its first member is the next value to read. */
    bool read_value(bool *entered)
    {
        *entered = false;
        skip_ws();
        if (depth + 1 > ECI_JSV_MAX_DEPTH)
            return false;
        const char c = *p;
        if (c == '{' || c == '[')
            return open_container(c == '{' ? ECI_JSV_OBJECT : ECI_JSV_ARRAY,
                                  entered);
        ecijsv_t *v = nullptr;
        if (c == '"') {
            char *s;
            uint64_t len;
            if (!read_string(&s, &len))
                return false;
            v = new_value(ECI_JSV_STRING);
            if (v == nullptr) {
                mem_free(s);
                return false;
            }
            v->data.str = s;
            v->v.len = len;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (!read_number(&v))
                return false;
        } else if (!read_literal(&v)) {
            return false;
        }
        return attach(v);
    }

    void shrink(ecijsv_t *v)
    {
        if (v->kind == ECI_JSV_OBJECT) {
            ecijsobj_t *o = v->data.obj;
            if (o->count > 0 && o->count < o->capacity) {
                void *k = mem_realloc(o->keys, (uint64_t)o->count * sizeof(char *));
                if (k != nullptr)
                    o->keys = (char **)k;
                void *vs = mem_realloc(o->values, (uint64_t)o->count * sizeof(ecijsv_t *));
                if (vs != nullptr)
                    o->values = (ecijsv_t **)vs;
                o->capacity = o->count;
            }
        } else {
            ecijsarr_t *a = v->data.arr;
            if (a->count > 0 && a->count < a->capacity) {
                void *vs = mem_realloc(a->values, (uint64_t)a->count * sizeof(ecijsv_t *));
                if (vs != nullptr)
                    a->values = (ecijsv_t **)vs;
                a->capacity = a->count;
            }
        }
    }

    /* After a value: commas, closing brackets, and the next value. True
     * when the whole top value is complete; false with more == true when
     * another value must be read. */
    bool after_value(bool *more)
    {
        *more = false;
        while (cur != nullptr) {
            skip_ws();
            const bool object = cur->kind == ECI_JSV_OBJECT;
            if (*p == ',') {
                p++;
                skip_ws();
                if (object && !read_key())
                    return false;
                *more = true;
                return true;
            }
            if (*p != (object ? '}' : ']'))
                return false;
            p++;
            shrink(cur);
            cur = cur->parent;
            depth--;
        }
        return true;
    }

    ecijsv_t *run()
    {
        if ((unsigned char)p[0] == 0xEF && (unsigned char)p[1] == 0xBB &&
            (unsigned char)p[2] == 0xBF)
            p += 3;
        bool more = true;
        while (more) {
            bool entered;
            if (!read_value(&entered))
                return fail();
            if (!entered && !after_value(&more))
                return fail();
        }
        ecijsv_t *r = root;
        root = nullptr;
        return r;
    }

    ecijsv_t *fail()
    {
        if (oom)
            eci_error_set(nullptr, 0, kErrMemory, 0,
                          "[JSON] Failed to parse json[malloc]", nullptr, 0);
        eci_jsv_free(root);
        root = nullptr;
        return nullptr;
    }
};

void free_node(ecijsv_t *v)
{
    if (v->kind == ECI_JSV_OBJECT) {
        if (v->data.obj != nullptr) {
            mem_free(v->data.obj->keys);
            mem_free(v->data.obj->values);
            mem_free(v->data.obj);
        }
    } else if (v->kind == ECI_JSV_ARRAY) {
        if (v->data.arr != nullptr) {
            mem_free(v->data.arr->values);
            mem_free(v->data.arr);
        }
    } else if (v->kind == ECI_JSV_STRING || v->kind == ECI_JSV_NUMBER) {
        mem_free(v->data.str);
    }
    mem_free(v);
}

} // namespace

extern "C" {

ecijsv_t *eci_jsv_parse(const char *text)
{
    if (text == nullptr) {
        eci_error_set(nullptr, 0, ECI_JSON_ERR_PARSE_ARG, 0,
                      "[JSON] Failed to parse json.(text is NULL)", nullptr, 0);
        return nullptr;
    }
    Parser parser(text);
    return parser.run();
}

const char *eci_jsv_search_str(const ecijsv_t *value, const char *key)
{
    if (value == nullptr || key == nullptr || value->kind != ECI_JSV_OBJECT ||
        value->data.obj == nullptr)
        return nullptr;
    const ecijsobj_t *o = value->data.obj;
    for (int32_t i = 0; i < o->count; i++) {
        if (strcmp(o->keys[i], key) != 0)
            continue;
        const ecijsv_t *m = o->values[i];
        if (m->kind == ECI_JSV_STRING || m->kind == ECI_JSV_NUMBER)
            return m->data.str;
        return nullptr;
    }
    return nullptr;
}

/* Frees children before their container by walking down to the last child
 * and back up through parent pointers: no recursion, however deep. */
void eci_jsv_free(ecijsv_t *top)
{
    ecijsv_t *v = top;
    while (v != nullptr) {
        if (v->kind == ECI_JSV_OBJECT && v->data.obj != nullptr &&
            v->data.obj->count > 0) {
            ecijsobj_t *o = v->data.obj;
            o->count--;
            mem_free(o->keys[o->count]);
            v = o->values[o->count];
            continue;
        }
        if (v->kind == ECI_JSV_ARRAY && v->data.arr != nullptr &&
            v->data.arr->count > 0) {
            ecijsarr_t *a = v->data.arr;
            v = a->values[--a->count];
            continue;
        }
        ecijsv_t *parent = v->parent;
        const bool last = v == top;
        free_node(v);
        v = last ? nullptr : parent;
    }
}

} // extern "C"
