/*
 * Fuzz target of the text codecs: base64 both ways, hexadecimal, size
 * texts with units, decimal texts and varints.
 *
 * Buffers are sized exactly by the length functions, so a codec that
 * writes one byte more than it announced is caught as an overrun; encoding
 * then decoding must give back the input bytes.
 */
#include <ctype.h>
#include <string.h>

#include "eci_str.h"
#include "eci_strconv.h"
#include "fuzz_util.h"

namespace {

void base64(const uint8_t *data, size_t size, const std::string &text) {
  int64_t room = eci_str_base64_decode_length(text.c_str());
  FUZZ_CHECK(room >= 1);
  std::vector<uint8_t> decoded((size_t)room);
  int64_t n = eci_str_base64_decode(decoded.data(), text.c_str());
  FUZZ_CHECK(n >= 0 && n < room && decoded[(size_t)n] == 0);

  int64_t elen = eci_str_base64_encode_length((int64_t)size);
  std::vector<char> encoded((size_t)elen);
  int64_t written = eci_str_base64_encode(encoded.data(), data, (int64_t)size);
  FUZZ_CHECK(written == elen && strlen(encoded.data()) + 1 == (size_t)written);
  std::vector<uint8_t> back((size_t)eci_str_base64_decode_length(encoded.data()));
  FUZZ_CHECK(eci_str_base64_decode(back.data(), encoded.data()) == (int64_t)size);
  FUZZ_CHECK(size == 0 || memcmp(back.data(), data, size) == 0);
}

void hex(const uint8_t *data, size_t size) {
  std::vector<char> out(size * 2 + 1, 'x');
  eci_str_bin_to_hex(out.data(), data, (int64_t)size, 1);
  FUZZ_CHECK(out[size * 2] == 'x');
  for (size_t i = 0; i < size; i++) FUZZ_CHECK(eci_str_a2b(&out[i * 2]) == data[i]);
}

void size_text(const std::string &text) {
  int32_t num = -1, unit = -1;
  FUZZ_CHECK(eci_unit_cvt_sz_str(text.c_str(), &num, &unit) == 0);
  FUZZ_CHECK(unit >= ECI_UNIT_BYTE && unit <= ECI_UNIT_GB);
  int64_t bytes = eci_unit_cvt_sz_byte(text.c_str());
  /* Sizes below 2 GiB come out exact; the 32-bit wrap of larger ones is
   * kept as callers know it. */
  size_t digits = 0;
  while (isdigit((unsigned char)text[digits])) digits++;
  int64_t exact = (int64_t)num << (10 * unit);
  if (digits > 0 && digits <= 9 && exact < INT32_MAX) FUZZ_CHECK(bytes == exact);
  egi_unit_cvt_sz_char(text[0]);
}

void numbers(const std::string &text) {
  int32_t n = 0;
  int rc = eci_str_num(text.c_str(), &n);
  FUZZ_CHECK(rc == 0 || rc == -1);
  if (eci_str_is_num(text.c_str()) == 1) FUZZ_CHECK(!text.empty());
}

void varint(const uint8_t *data, size_t size) {
  if (size < ECI_VARINT_MAX) return;
  uint64_t v = 0;
  int n = eci_get_comp_varint(data, &v);
  FUZZ_CHECK(n >= 1 && n <= ECI_VARINT_MAX);
  uint8_t buf[ECI_VARINT_MAX];
  int m = eci_put_comp_varint(v, buf);
  FUZZ_CHECK(m >= 1 && m <= ECI_VARINT_MAX);
  uint64_t again = 0;
  FUZZ_CHECK(eci_get_comp_varint(buf, &again) == m && again == v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_engine_start();
  std::string text = fuzz_text(data, size);
  base64(data, size, text);
  hex(data, size);
  size_text(text);
  numbers(text);
  varint(data, size);
  eci_error_clear_all();
  return 0;
}
