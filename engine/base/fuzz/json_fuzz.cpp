/*
 * Fuzz target of the JSON parser and writer.
 *
 * Any text: the parser gives a tree or null, and a tree is consistent
 * (parents, kinds, string lengths). A tree the writer can express (no zero
 * byte inside a string) is written back through the writer and parsed
 * again: names, strings and booleans must come back unchanged and numbers
 * within the writer's seven decimals. The string-literal decoder runs over
 * the same bytes and must stay inside them.
 */
#include <math.h>
#include <string.h>

#include "eci_json.h"
#include "eci_mem.h"
#include "fuzz_util.h"

namespace {

/* Checks links and kinds; false when the tree holds what the writer cannot
 * carry (a zero byte inside a string, an infinite number). */
bool check_tree(const ecijsv_t *v, const ecijsv_t *parent) {
  FUZZ_CHECK(v != nullptr && v->parent == parent);
  bool writable = true;
  switch (v->kind) {
    case ECI_JSV_NULL:
    case ECI_JSV_BOOL:
      break;
    case ECI_JSV_STRING:
      FUZZ_CHECK(v->data.str != nullptr && v->data.str[v->v.len] == '\0');
      if (strlen(v->data.str) != v->v.len) writable = false;
      break;
    case ECI_JSV_NUMBER:
      FUZZ_CHECK(v->data.str != nullptr);
      /* A number beyond double range reads as infinite; the writer has no
       * text for that. */
      if (!isfinite(v->v.num)) writable = false;
      break;
    case ECI_JSV_OBJECT: {
      const ecijsobj_t *o = v->data.obj;
      FUZZ_CHECK(o != nullptr && o->count >= 0 && o->count <= o->capacity);
      for (int32_t i = 0; i < o->count; i++) {
        FUZZ_CHECK(o->keys[i] != nullptr);
        for (int32_t j = 0; j < i; j++) FUZZ_CHECK(strcmp(o->keys[i], o->keys[j]) != 0);
        if (!check_tree(o->values[i], v)) writable = false;
      }
      break;
    }
    case ECI_JSV_ARRAY: {
      const ecijsarr_t *a = v->data.arr;
      FUZZ_CHECK(a != nullptr && a->count >= 0 && a->count <= a->capacity);
      for (int32_t i = 0; i < a->count; i++)
        if (!check_tree(a->values[i], v)) writable = false;
      break;
    }
    default:
      FUZZ_CHECK(!"unknown value kind");
  }
  return writable;
}

ecijson_t *write_object(const ecijsv_t *v);
ecijson_t *write_array(const ecijsv_t *v);

/* The writer's array kind for the parsed array, 0 when its elements differ
 * in kind or are of one the writer's arrays do not take (null, arrays). */
int array_kind(const ecijsarr_t *a) {
  int kind = a->count == 0 ? ECI_JSV_STRING : a->values[0]->kind;
  for (int32_t i = 0; i < a->count; i++)
    if (a->values[i]->kind != kind) return 0;
  switch (kind) {
    case ECI_JSV_STRING: return ECI_JSON_STRING;
    case ECI_JSV_NUMBER: return ECI_JSON_DOUBLE;
    case ECI_JSV_BOOL: return ECI_JSON_BOOL;
    case ECI_JSV_OBJECT: return ECI_JSON_OBJECT;
    default: return 0;
  }
}

/* Adds one member; false when the writer cannot express it. */
bool add_member(ecijson_t *doc, const char *name, const ecijsv_t *v) {
  switch (v->kind) {
    case ECI_JSV_STRING: return eci_json_add_string(doc, name, v->data.str) == 0;
    case ECI_JSV_NUMBER: return eci_json_add_double(doc, name, v->v.num) == 0;
    case ECI_JSV_BOOL: return eci_json_add_bool(doc, name, v->data.truth) == 0;
    case ECI_JSV_OBJECT: {
      ecijson_t *child = write_object(v);
      if (child == nullptr) return false;
      if (eci_json_add_object(doc, name, child) == 0) return true;
      eci_json_free(child);
      return false;
    }
    case ECI_JSV_ARRAY: {
      ecijson_t *child = write_array(v);
      if (child == nullptr) return false;
      if (eci_json_add_array(doc, name, child) == 0) return true;
      eci_json_array_free(child);
      return false;
    }
    default: return false;
  }
}

ecijson_t *write_object(const ecijsv_t *v) {
  ecijson_t *doc = nullptr;
  if (eci_json_new(&doc) != 0) return nullptr;
  const ecijsobj_t *o = v->data.obj;
  for (int32_t i = 0; i < o->count; i++)
    if (!add_member(doc, o->keys[i], o->values[i])) {
      eci_json_free(doc);
      return nullptr;
    }
  return doc;
}

ecijson_t *write_array(const ecijsv_t *v) {
  const ecijsarr_t *a = v->data.arr;
  int kind = array_kind(a);
  ecijson_t *arr = nullptr;
  if (kind == 0 || eci_json_array_new(&arr, kind) != 0) return nullptr;
  for (int32_t i = 0; i < a->count; i++) {
    const ecijsv_t *e = a->values[i];
    int rc = -1;
    if (kind == ECI_JSON_STRING) rc = eci_json_array_add_string(arr, e->data.str);
    if (kind == ECI_JSON_DOUBLE) rc = eci_json_array_add_double(arr, e->v.num);
    if (kind == ECI_JSON_BOOL) rc = eci_json_array_add_bool(arr, e->data.truth);
    if (kind == ECI_JSON_OBJECT) {
      ecijson_t *child = write_object(e);
      rc = child == nullptr ? -1 : eci_json_array_add_object(arr, child);
      if (child != nullptr && rc != 0) eci_json_free(child);
    }
    if (rc != 0) {
      eci_json_array_free(arr);
      return nullptr;
    }
  }
  return arr;
}

/* The written value must say what the parsed one said. */
void check_same(const ecijsv_t *a, const ecijsv_t *b) {
  FUZZ_CHECK(a->kind == b->kind);
  switch (a->kind) {
    case ECI_JSV_STRING:
      FUZZ_CHECK(a->v.len == b->v.len && memcmp(a->data.str, b->data.str, a->v.len) == 0);
      break;
    case ECI_JSV_NUMBER:
      FUZZ_CHECK(fabs(a->v.num - b->v.num) <= 1e-7 + 1e-12 * fabs(a->v.num));
      break;
    case ECI_JSV_BOOL:
      FUZZ_CHECK(!a->data.truth == !b->data.truth);
      break;
    case ECI_JSV_OBJECT:
      FUZZ_CHECK(a->data.obj->count == b->data.obj->count);
      for (int32_t i = 0; i < a->data.obj->count; i++) {
        FUZZ_CHECK(strcmp(a->data.obj->keys[i], b->data.obj->keys[i]) == 0);
        check_same(a->data.obj->values[i], b->data.obj->values[i]);
      }
      break;
    case ECI_JSV_ARRAY:
      FUZZ_CHECK(a->data.arr->count == b->data.arr->count);
      for (int32_t i = 0; i < a->data.arr->count; i++) check_same(a->data.arr->values[i], b->data.arr->values[i]);
      break;
  }
}

void round_trip(const ecijsv_t *v) {
  bool object = v->kind == ECI_JSV_OBJECT;
  ecijson_t *doc = object ? write_object(v) : v->kind == ECI_JSV_ARRAY ? write_array(v) : nullptr;
  if (doc == nullptr) return;
  char *text = nullptr;
  int size = 0;
  int rc = object ? eci_json_encode(doc, &text, &size) : eci_json_array_encode(doc, &text, &size);
  FUZZ_CHECK(rc == 0 && text != nullptr && (size_t)size == strlen(text) + 1);
  ecijsv_t *again = eci_jsv_parse(text);
  if (again == nullptr) fprintf(stderr, "written text does not parse: %s\n", text);
  FUZZ_CHECK(again != nullptr);
  check_same(v, again);
  eci_jsv_free(again);
  if (object)
    eci_json_free(doc);
  else
    eci_json_array_free(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_engine_start();
  std::string text = fuzz_text(data, size);
  ecijsv_t *v = eci_jsv_parse(text.c_str());
  if (v != nullptr) {
    if (check_tree(v, nullptr)) round_trip(v);
    if (v->kind == ECI_JSV_OBJECT && v->data.obj->count > 0) {
      const char *s = eci_jsv_search_str(v, v->data.obj->keys[0]);
      int k = v->data.obj->values[0]->kind;
      FUZZ_CHECK((s != nullptr) == (k == ECI_JSV_STRING || k == ECI_JSV_NUMBER));
    }
    eci_jsv_free(v);
  }

  size_t out_len = 0;
  char *decoded = eci_str_json_escape(text.data(), text.size(), &out_len);
  if (decoded != nullptr) {
    FUZZ_CHECK(out_len <= text.size() && decoded[out_len] == '\0');
    eci_g_memdrv.mem_free(decoded);
  }
  eci_error_clear_all();
  return 0;
}
