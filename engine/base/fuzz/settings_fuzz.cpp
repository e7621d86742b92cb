/*
 * Fuzz target of the ECI_ settings read from an initialisation string.
 *
 * Any string loads into the table (unknown names and bad values ignored),
 * every text row's size reads without trouble, the language row keeps
 * indexing the language names, and the listing stays inside its buffer.
 * The table is brought back to its defaults after each input.
 */
#include <string.h>

#include "eci_code.h"
#include "eci_environ.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> parts = fuzz_split(data, size, 3, 0);
  const std::string &initstr = parts[0];
  FUZZ_CHECK(eci_env_init(initstr.c_str()) == 0);
  eci_env_get_limit_msize(initstr.c_str());
  for (int row = 0; row < ECIENV_COUNT; row++) eci_env_getsize(row);
  int32_t lang = eci_g_envtbl[ECIENV_LANG].value.num;
  FUZZ_CHECK(lang >= 0 && lang < ECILANG_COUNT);

  /* A run-time change by name, as the engine's callers make them. */
  eci_env_set(parts[1].c_str(), parts[2].c_str());
  lang = eci_g_envtbl[ECIENV_LANG].value.num;
  FUZZ_CHECK(lang >= 0 && lang < ECILANG_COUNT);

  static char listing[16384];
  char *end = eci_env_show("", "fuzz", listing, (int)sizeof listing);
  FUZZ_CHECK(end >= listing && end <= listing + sizeof listing);
  char one[64];
  char *pos = eci_env_show(parts[1].c_str(), nullptr, one, (int)sizeof one);
  FUZZ_CHECK(pos == nullptr || (pos >= one && pos <= one + sizeof one));

  eci_env_init(nullptr);
  eci_env_end();
  return 0;
}
