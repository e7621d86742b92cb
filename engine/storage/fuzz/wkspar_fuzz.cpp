/*
 * Fuzz target of workspace parameter strings. Input: a use-type byte, then
 * the parameter string, a zero byte and a key to look up.
 *
 * Any string gives a record or null with an error; a record answers every
 * key of the string in each value kind without writing past the output,
 * prints inside its buffer and gives its path only when it fits. Size texts
 * convert to block counts without trouble.
 */
#include <string.h>

#include "eci_blk.h"
#include "eci_wkspar.h"
#include "fuzz_util.h"

namespace {

void lookups(const eciwkspar_t *par, const char *key) {
  char text[32];
  int rc = eci_par_get_val(par, key, ECI_PAR_VAL_TEXT, text, (int)sizeof text);
  if (rc == 0) FUZZ_CHECK(strlen(text) < sizeof text);
  int32_t i32 = 0;
  eci_par_get_val(par, key, ECI_PAR_VAL_INT32, &i32, (int)sizeof i32);
  int64_t i64 = 0;
  eci_par_get_val(par, key, ECI_PAR_VAL_INT64, &i64, (int)sizeof i64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  fuzz_engine_start();
  int utype = data[0] % 3;
  std::vector<std::string> parts = fuzz_split(data + 1, size - 1, 2, 0);
  eciwkspar_t *par = eci_par_create(parts[0].c_str(), utype);
  if (par != nullptr) {
    FUZZ_CHECK(par->wp_lang >= 0 && par->wp_lang <= 4);
    lookups(par, parts[1].c_str());
    for (const ecipkval_t *p = par->wp_keys; p != nullptr; p = p->next) lookups(par, p->name);
    char path[48];
    if (eci_par_get_path(par, path, (int)sizeof path) == 0) FUZZ_CHECK(strlen(path) < sizeof path);
    static char dump[16384];
    char *end = eci_par_debug(par, "fuzz", dump, (int)sizeof dump);
    FUZZ_CHECK(end >= dump && end <= dump + sizeof dump);
    eci_par_destroy(par);
  }
  for (int32_t blksz : {4096, 16384}) {
    int64_t n = eci_bm_int_cnvt_bcnt(parts[1].c_str(), blksz, 512);
    FUZZ_CHECK(n >= -1 && n <= UINT32_MAX);
  }
  eci_error_clear_all();
  return 0;
}
