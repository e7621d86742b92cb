/*
 * Fuzz target of parameter texts: the KEY=value item readers, both parsed
 * forms of parameter strings, property texts, the three-syntax database
 * parameter, and the separated-word readers.
 *
 * The readers must always move forward inside the text and end; every
 * parsed form must answer a lookup of its own first name with its own first
 * value; the three-syntax parameter must pick the syntax from the first
 * non-blank character.
 */
#include <string.h>
#include <strings.h>

#include "eci_pfmt.h"
#include "eci_pkval.h"
#include "eci_prop.h"
#include "eci_str.h"
#include "fuzz_util.h"

namespace {

// Follows the position each call returns until it gets null, copying every item into fixed
// buffers. Input names over 15 bytes or values over 63 cannot fit whole, so the length checks also
// cover oversized items.
void items_copied(const std::string &text, int sep) {
  char name[16], value[64];
  const char *pos = text.c_str();
  // Measured with strlen and not text.size(), because a zero byte inside the input ends the text
  // early for the reader. It points at the terminator, hence next may equal it.
  const char *end = pos + strlen(pos);
  for (size_t guard = 0; pos != nullptr; guard++) {
    // A second bound on the loop beside the position check: for the 3 bytes "a;b" guard may reach
    // 4, and a fifth completed step aborts the run.
    FUZZ_CHECK(guard <= text.size() + 1);
    const char *next = eci_str_getpar(pos, name, sizeof name, value, sizeof value, sep);
    if (next == nullptr) break;
    FUZZ_CHECK(next > pos && next <= end);
    FUZZ_CHECK(strlen(name) < sizeof name && strlen(value) < sizeof value);
    pos = next;
  }
}

// Works on its own writable copy, so the text stays unchanged for the readers that run after it.
void items_in_place(const std::string &text, int sep) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  char *begin = buf.data();
  char *pos = begin;
  // One past the added terminator, unlike in items_copied, so the comparisons are strict and a
  // pointer to the terminator still passes.
  char *end = begin + buf.size();
  for (size_t guard = 0; pos != nullptr; guard++) {
    FUZZ_CHECK(guard <= text.size() + 1);
    // Reset on every pass, so a pointer left from the previous item is never checked as if it were
    // new.
    char *name = nullptr, *value = nullptr;
    char *next = eci_str_getpar2(pos, &name, &value, sep);
    if (name != nullptr) FUZZ_CHECK(name >= begin && name < end);
    /* An item without "=" gets a shared empty value. */
    if (value != nullptr) FUZZ_CHECK((value >= begin && value < end) || *value == '\0');
    if (next == nullptr) break;
    FUZZ_CHECK(next > pos && next < end);
    pos = next;
  }
}

void key_value_list(const std::string &text) {
  ecipkval_t *list = eci_pkval_create(text.c_str());
  if (list == nullptr) return;
  for (const ecipkval_t *p = list; p != nullptr; p = p->next)
    FUZZ_CHECK(p->name != nullptr && p->value != nullptr && strlen(p->name) <= 1023 && strlen(p->value) <= 1023);
  const char *found = eci_pkval_search(list, list->name);
  // Compared by content, so a later entry with the same name and an equal value would pass too.
  FUZZ_CHECK(found != nullptr && strcmp(found, list->value) == 0);
  eci_pkval_destroy(list);
}

void key_value_array(const std::string &text) {
  ecipkval2_t *arr = eci_pkval2_create(text.c_str());
  if (arr == nullptr) return;
  FUZZ_CHECK(arr->used >= 0 && arr->used <= arr->capacity);
  /* The copy is cut in place, so every name and value lies inside it. */
  const char *end = arr->text + strlen(text.c_str()) + 1;
  for (int32_t i = 0; i < arr->used; i++) {
    const ecipkval2ent_t &e = arr->entries[i];
    FUZZ_CHECK(e.name >= arr->text && e.name < end && e.value >= arr->text && e.value < end);
  }
  // An array without entries is accepted, and entries[0] may only be read behind this test.
  if (arr->used > 0) {
    const char *found = eci_pkval2_search(arr, arr->entries[0].name);
    // Compares pointers: the lookup must return the first entry's own value, not an equal text
    // elsewhere.
    FUZZ_CHECK(found == arr->entries[0].value);
  }
  eci_pkval2_destroy(arr);
}

void property_text(const std::string &text) {
  eciprop_t *prop = eci_prop_create_str(text.c_str());
  if (prop == nullptr) return;
  for (const eciscprop_t *s = prop->first; s != nullptr; s = s->next) {
    FUZZ_CHECK(s->name != nullptr);
    for (const ecipropent_t *e = s->first; e != nullptr; e = e->next) FUZZ_CHECK(e->name != nullptr && e->value != nullptr);
  }
  const eciscprop_t *first = prop->first;
  if (first != nullptr) {
    const eciscprop_t *sect = eci_prop_search_sect(prop, first->name);
    FUZZ_CHECK(sect != nullptr && strcasecmp(sect->name, first->name) == 0);
    // The lookup may answer with another section whose name differs at most in case. The first
    // section's entries are then not compared, since the value could come from the other one.
    if (sect == first && first->first != nullptr) {
      const char *v = eci_prop_search(prop, first->name, first->first->name);
      FUZZ_CHECK(v == first->first->value);
      // The number and string lookups run on whatever value the input holds; their results are not
      // checked.
      eci_prop_search_i(prop, first->name, first->first->name, 0);
      eci_prop_search_s(prop, first->name, first->first->name, "");
    }
    eci_prop_get_val_count(prop, first->name);
  }
  eci_prop_destroy(prop);
}

void database_parameter(const std::string &text) {
  ecipfmt_t *fmt = eci_pfmt_create(text.c_str());
  if (fmt == nullptr) return;
  // The loop below stops at the terminator, which is not a blank, so an all-blank text leaves p on
  // a zero byte and neither syntax check applies.
  const char *p = text.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  if (*p == '{') FUZZ_CHECK(fmt->kind == ECI_PFMT_JSON);
  if (*p == '#') FUZZ_CHECK(fmt->kind == ECI_PFMT_PROP);
  FUZZ_CHECK(fmt->kind >= ECI_PFMT_KVAL && fmt->kind <= ECI_PFMT_JSON && fmt->parsed != nullptr);
  // Lookups with fixed keys, the empty one included, whether or not the text holds them; only
  // their running matters.
  for (const char *key : {"NAME", "path", "", "a"}) eci_pfmt_search(fmt, key);
  eci_pfmt_destroy(fmt);
}

void separated_words(const std::string &text, int sep) {
  char word[32];
  const char *pos = text.c_str();
  for (size_t guard = 0; pos != nullptr; guard++) {
    FUZZ_CHECK(guard <= text.size() + 1);
    const char *next = eci_str_get_sep_word(pos, sep, word, sizeof word);
    if (next == nullptr) break;
    FUZZ_CHECK(next > pos && strlen(word) < sizeof word);
    pos = next;
  }
  int n = eci_str_count_sep_word(text.c_str(), sep);
  // Splitting at k separators gives at most k + 1 words, so the byte count plus one is an upper
  // limit: "a;b" may count up to 4.
  FUZZ_CHECK(n >= 0 && (size_t)n <= text.size() + 1);
  int32_t num = 0;
  double dnum = 0;
  // The indexes are tried however many words there are, so short texts also exercise a request for
  // a missing word.
  for (int i = 0; i <= 2; i++) {
    eci_str_sep_num(text.c_str(), sep, i, &num);
    eci_str_sep_dnum(text.c_str(), sep, i, &dnum);
  }
  char trimmed[64];
  for (int mode = 0; mode < 3; mode++)
    if (eci_str_trim(text.c_str(), mode, trimmed, sizeof trimmed) == 0) FUZZ_CHECK(strlen(trimmed) < sizeof trimmed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_engine_start();
  std::string text = fuzz_text(data, size);
  for (int sep : {';', ','}) {
    items_copied(text, sep);
    items_in_place(text, sep);
    separated_words(text, sep);
  }
  key_value_list(text);
  key_value_array(text);
  property_text(text);
  database_parameter(text);
  eci_error_clear_all();
  return 0;
}
