/*
 * Fuzz target of pattern matching. Input: a language byte, then the text,
 * a zero byte and the pattern (each ended by enough zero bytes to end a
 * UTF-16 string too).
 *
 * Matching answers 0 or 1 under every operator, a negated operator answers
 * the opposite, the LIKE head copy fits a buffer of the pattern's size, and
 * a plain ASCII text with no special character matches itself.
 */
#include <string.h>

#include "eci_code.h"
#include "eci_mch.h"
#include "fuzz_util.h"

namespace {

/* text followed by zero bytes that end it in any encoding and at any byte
 * parity. */
std::string terminated(const std::string &s) { return s + std::string(4, '\0'); }

bool plain_ascii(const std::string &s, const char *specials) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f || strchr(specials, c) != nullptr) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int lang = data[0] % ECILANG_COUNT;
  std::vector<std::string> parts = fuzz_split(data + 1, size - 1, 2, 0);
  std::string text = terminated(parts[0]);
  std::string pattern = terminated(parts[1]);

  int wild = eci_mch_op(lang, text.data(), pattern.data(), ECIMCH_WILD);
  int wild_ci = eci_mch_op(lang, text.data(), pattern.data(), ECIMCH_WILD_CI);
  int like = eci_mch_op(lang, text.data(), pattern.data(), ECIMCH_LIKE);
  FUZZ_CHECK(wild == 0 || wild == 1);
  FUZZ_CHECK(wild_ci == 0 || wild_ci == 1);
  FUZZ_CHECK(like == 0 || like == 1);
  FUZZ_CHECK(eci_mch_op(lang, text.data(), pattern.data(), ECIMCH_NWILD) == !wild);
  FUZZ_CHECK(eci_mch_op(lang, text.data(), pattern.data(), ECIMCH_NWILD_CI) == !wild_ci);
  /* Folding can only widen a match, except in classes: a range is folded
   * by its bounds, so "[E-c]" becomes the empty "e-c". */
  if (wild && parts[1].find('[') == std::string::npos) FUZZ_CHECK(wild_ci);

  int kind = eci_mch_like_ptype(lang, pattern.data());
  FUZZ_CHECK(kind >= 0 && kind <= 2);
  std::vector<char> head(pattern.size());
  FUZZ_CHECK(eci_mch_like_hstr(lang, head.data(), pattern.data()) == head.data());

  /* Single-byte texts read alike in the byte encodings. */
  if (lang <= ECILANG_UTF8 && plain_ascii(parts[0], "*?[]{}&|\\")) {
    FUZZ_CHECK(eci_mch_op(lang, text.data(), text.data(), ECIMCH_WILD) == 1);
    FUZZ_CHECK(eci_mch_op(lang, text.data(), text.data(), ECIMCH_WILD_CI) == 1);
  }
  if (lang <= ECILANG_UTF8 && plain_ascii(parts[0], "%_\\")) {
    FUZZ_CHECK(eci_mch_op(lang, text.data(), text.data(), ECIMCH_LIKE) == 1);
    FUZZ_CHECK(eci_mch_like_ptype(lang, text.data()) == 0);
  }
  return 0;
}
