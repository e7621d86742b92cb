/*
 * Fuzz target of the parameter texts of the log workspace interface: the
 * init text of logapi_init (its suffix pairs), the creation parameters of
 * logws_create and the open parameters of logws_open. The input is the
 * three texts separated by newlines.
 *
 * logapi_init only ever refuses a text with 201116 or 201117 once the
 * engine runs, and leaves suffix texts made of whole "FILE_SFX_...=v;"
 * pairs below 1024 bytes; a created workspace opens with its own
 * parameters and carries a deletion option of kind 0, 1 or 2; an open
 * handle's commit unit stays within 1 to 10000.
 *
 * Texts that name other files or sizes (paths, directories, suffixes,
 * storage types, file size limits) are skipped: the target must not write
 * outside its scratch folder or make large files.
 */
#include <string.h>
#include <strings.h>

#include "eci_str.h"
#include "fuzz_util.h"
#include "logapi.h"

extern char g_log_sfx[LOGAPI_TEXT_MAX];
extern char g_prop_sfx[LOGAPI_TEXT_MAX];

namespace {

bool contains_nocase(const std::string &text, const char *word)
{
  const size_t n = strlen(word);
  for (size_t i = 0; i + n <= text.size(); i++)
    if (strncasecmp(text.c_str() + i, word, n) == 0) return true;
  return false;
}

bool safe(const std::string &text)
{
  for (const char *w : {"PATH", "DIR", "SFX", "TYPE", "NAME", "SIZE_DAT", "SIZE_TRN", "REP", "DRV",
                        "DBMAP", "DBKEY", "MODE"})
    if (contains_nocase(text, w)) return false;
  return text.size() < 2048;
}

/* A suffix text is whole pairs of the two suffix keys, as many as the
 * init text gave: a value never makes a pair of its own. */
void check_suffixes(const char *sfx, const std::string &init, bool log)
{
  FUZZ_CHECK(strlen(sfx) < LOGAPI_TEXT_MAX);
  int given = 0, made = 0;
  char key[64], value[1024];
  for (const char *p = init.c_str(); (p = eci_str_getpar(p, key, sizeof key, value, 64, ';')) != nullptr;)
    if (value[0] != '\0' && (log ? strncmp(key, "LOG_SFX_", 8) == 0 : strncmp(key, "PROP_SFX_", 9) == 0) &&
        (strcmp(key + (log ? 8 : 9), "DAT") == 0 || strcmp(key + (log ? 8 : 9), "TRN") == 0))
      given++;
  for (const char *p = sfx; (p = eci_str_getpar(p, key, sizeof key, value, sizeof value, ';')) != nullptr;) {
    FUZZ_CHECK(strcmp(key, "FILE_SFX_DAT") == 0 || strcmp(key, "FILE_SFX_TRN") == 0);
    made++;
  }
  FUZZ_CHECK(sfx[0] == '\0' || made == given);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fuzz_engine_start();
  std::vector<std::string> parts = fuzz_split(data, size, 3, '\n');
  const std::string &init = parts[0];
  int rc = logapi_init(init.c_str());
  FUZZ_CHECK(rc == 0 || logapi_geterr() == LOGAPI_E_INITLEN || logapi_geterr() == LOGAPI_E_TEXTLEN);
  if (rc == 0) {
    check_suffixes(g_log_sfx, init, true);
    check_suffixes(g_prop_sfx, init, false);
  }
  /* The workspaces below use the default suffixes. */
  logapi_init(nullptr);

  if (safe(parts[1]) && safe(parts[2])) {
    /* The size deletion's data file is not made at its largest. */
    const std::string cparams = "LOG_AUTO_DEL_INIT_ALLOC=F;" + parts[1];
    const std::string name = (FuzzScratch::dir() / "lg").string();
    if (logws_create(name.c_str(), cparams.c_str()) == 0) {
      eciwks_t *ws = logws_open(name.c_str(), cparams.c_str());
      FUZZ_CHECK(ws != nullptr);
      char buf[128] = "";
      FUZZ_CHECK(logws_debug(ws, -1, buf, sizeof buf) == 0);
      FUZZ_CHECK(strncmp(buf, "type:[0]", 8) == 0 || strncmp(buf, "type:[1]", 8) == 0 ||
                 strncmp(buf, "type:[2]", 8) == 0);
      FUZZ_CHECK(logws_close(ws) == 0);
      ws = logws_open(name.c_str(), parts[2].c_str());
      if (ws != nullptr) {
        const int32_t unit = logws_getinsunit(ws);
        FUZZ_CHECK(unit >= 1 && unit <= 10000);
        FUZZ_CHECK(logws_close(ws) == 0);
      }
      FUZZ_CHECK(logws_drop(name.c_str()) == 0);
    } else {
      FUZZ_CHECK(logapi_geterr() != 0);
    }
  }
  logapi_clrerr();
  return 0;
}
