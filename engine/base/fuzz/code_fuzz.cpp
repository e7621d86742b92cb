/*
 * Fuzz target of the character encodings: every slot of one encoding's
 * table over random bytes. Input: a language byte, a conversion-flag byte,
 * then the text (ended by zero bytes that end it in any encoding).
 *
 * Stepping forward from the start must reach the terminator in as many
 * steps as strlen counts, each step inside the text; stepping back from any
 * reached position (strdec is given the text's start) must stay inside the
 * text and, in the self-synchronising encodings (UTF-8, UTF-16) of a
 * well-formed text, land on the character before. Copies, appends and
 * conversions must fit the buffers their contract sizes; n-gram stepping
 * must stay inside the text too.
 */
#include <string.h>

#include "eci_code.h"
#include "eci_str.h"
#include "fuzz_util.h"

namespace {

/* Byte offset of the terminator: the first zero byte, or for UTF-16 the
 * first zero unit. */
size_t end_of(const std::vector<char> &s, int lang) {
  size_t unit = lang >= ECILANG_UTF16LE ? 2 : 1;
  size_t i = 0;
  while (s[i] != 0 || (unit == 2 && s[i + 1] != 0)) i += unit;
  return i;
}

void stepping(const ecicodefn_t *fn, int lang, const std::vector<char> &s, size_t end) {
  const char *begin = s.data();
  const char *stop = begin + end;
  std::vector<const char *> starts;
  const char *pos = begin;
  while (pos < stop) {
    starts.push_back(pos);
    const char *next = fn->strinc(pos);
    FUZZ_CHECK(next != nullptr && next > pos && next <= stop);
    pos = next;
  }
  FUZZ_CHECK(pos == stop && fn->strinc(stop) == nullptr);
  FUZZ_CHECK(fn->strlen(begin) == (int32_t)starts.size());
  FUZZ_CHECK(fn->strblen(begin, 0) == (int32_t)end);

  bool exact = (lang == ECILANG_UTF8 || lang >= ECILANG_UTF16LE) && fn->strchk(begin) == 1;
  starts.push_back(stop);
  for (size_t i = 1; i < starts.size(); i++) {
    const char *prev = fn->strdec(begin, starts[i]);
    FUZZ_CHECK(prev >= begin && prev < starts[i]);
    if (exact) FUZZ_CHECK(prev == starts[i - 1]);
  }
  for (size_t i = 0; i + 1 < starts.size(); i++)
    for (int32_t cls = ECICHR_END; cls <= ECICHR_HANKANA; cls++) {
      int r = fn->chrchk(starts[i], cls);
      FUZZ_CHECK(r == 0 || r == 1);
    }
}

void copies(const ecicodefn_t *fn, const std::vector<char> &s, size_t end, int32_t chars) {
  int32_t whole = fn->strblen(s.data(), 1);
  FUZZ_CHECK(whole > (int32_t)end && whole <= (int32_t)end + 2);
  std::vector<char> copy((size_t)whole);
  fn->strcpy(copy.data(), s.data());
  FUZZ_CHECK(fn->strcmp(copy.data(), s.data()) == 0);
  FUZZ_CHECK(fn->strncmp(copy.data(), s.data(), chars) == 0);

  std::vector<char> part((size_t)whole);
  fn->strncpy(part.data(), s.data(), chars / 2);
  FUZZ_CHECK(fn->strlen(part.data()) <= chars / 2);

  std::vector<char> both((size_t)whole * 2);
  fn->setnull(both.data());
  fn->strcat(both.data(), s.data());
  fn->strcat(both.data(), s.data());
  FUZZ_CHECK(fn->strblen(both.data(), 0) == 2 * (int32_t)end);
}

void conversions(const ecicodefn_t *fn, const std::vector<char> &s, size_t end, uint32_t flags) {
  /* SJIS may double the size; the terminator takes up to two bytes. */
  std::vector<char> out(end * 2 + 2);
  fn->strcvt(s.data(), out.data(), flags);
  FUZZ_CHECK(fn->strblen(out.data(), 1) <= (int32_t)out.size());

  std::vector<char> step(end * 2 + 2);
  const char *src = s.data();
  char *dst = step.data();
  for (size_t guard = 0; src < s.data() + end; guard++) {
    FUZZ_CHECK(guard <= end);
    const char *before = src;
    fn->chrcvt(&src, &dst, flags);
    FUZZ_CHECK(src > before && src <= s.data() + end && dst <= step.data() + step.size() - 2);
  }
}

/* Longest character in bytes: UTF-8 leads announce up to 6. */
constexpr size_t kMaxChar = 6;

void ngrams(int lang, const std::vector<char> &s, size_t end, int n) {
  std::vector<char> buf((size_t)n * kMaxChar + 2);
  const char *pos = s.data();
  for (size_t guard = 0; pos != nullptr; guard++) {
    FUZZ_CHECK(guard <= end + 1);
    int count = -1;
    const char *next = eci_str_ngram_inc(lang, n, pos, &count, buf.data());
    FUZZ_CHECK(count >= 0 && count <= n);
    if (next != nullptr) FUZZ_CHECK(next > pos && next <= s.data() + end);
    pos = next;
  }
  pos = s.data();
  for (size_t guard = 0; pos != nullptr; guard++) {
    FUZZ_CHECK(guard <= end + 1);
    int count = -1;
    const char *after_first = nullptr;
    const char *next = eci_str_ngram_ninc(lang, n, pos, &after_first, &count, buf.data());
    FUZZ_CHECK(count >= 0 && count <= n);
    if (next == nullptr) break;
    FUZZ_CHECK(next > pos && next <= s.data() + end);
    FUZZ_CHECK(after_first > pos && after_first <= next);
    pos = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  int lang = data[0] % ECILANG_COUNT;
  uint32_t flags = (uint32_t)data[1] << 3 | (data[0] >> 5);
  const ecicodefn_t *fn = eci_g_code_fn[lang];
  /* Exactly the text and its terminating zero bytes, so that any read past
   * them is an overrun. */
  std::vector<char> s(data + 2, data + size);
  s.insert(s.end(), 4, '\0');
  s.resize(end_of(s, lang) + (lang >= ECILANG_UTF16LE ? 2 : 1));
  size_t end = end_of(s, lang);

  stepping(fn, lang, s, end);
  int32_t chars = fn->strlen(s.data());
  copies(fn, s, end, chars);
  conversions(fn, s, end, flags);
  ngrams(lang, s, end, 1 + (data[1] & 3));
  return 0;
}
