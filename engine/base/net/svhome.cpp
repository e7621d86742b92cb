/*
 * Where a service's files lie: its home (from its variable, or the
 * installation that holds the running program) and the paths of its
 * configuration and password files under that home.
 */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "eci_dir.h"
#include "eci_error.h"
#include "eci_svcfg.h"

namespace {

int home_error(const char *dir) {
  eci_error_set(nullptr, 0, ECI_SV_E_HOME, 0,
                "[DIR] Failed to get home path.(Invalid install directory:'%s')", nullptr, 0, dir);
  return -1;
}

/* The parent of the program's directory when that directory is "bin". */
int install_home(char *out, int size) {
  char exe[4096];
  if (eci_dir_self(exe, sizeof exe) != 0) return -1;
  char *slash = strrchr(exe, '/');
  if (slash == nullptr) return home_error(exe);
  *slash = '\0';
  char *last = strrchr(exe, '/');
  if (last == nullptr || strcasecmp(last + 1, "bin") != 0) return home_error(exe);
  *last = '\0';
  const char *home = exe[0] != '\0' ? exe : "/";
  if ((int)strlen(home) >= size) return home_error(home);
  snprintf(out, (size_t)size, "%s", home);
  return 1;
}

}  // namespace

extern "C" {

int eci_sv_get_home_dir(char *out, int size, const char *var, int fallback, int svid) {
  (void)svid;
  if (out == nullptr || size <= 0) return home_error("");
  out[0] = '\0';
  if (var != nullptr && var[0] != '\0') {
    int rc = eci_dir_getenv_home(out, size, var);
    if (rc == 1) return 1;
    if (rc < 0) return home_error(var);
    if (!fallback) return 0;
  }
  return install_home(out, size);
}

int eci_sv_cfg_get_user_conf_path(int svid, const char *home, const char *file, char *out,
                                  int size) {
  const ecisvdef_t *def = eci_sv_get_svdefs(svid);
  if (def == nullptr || home == nullptr || file == nullptr || out == nullptr || size <= 0) return -1;
  int n = def->conf_dir != nullptr
              ? snprintf(out, (size_t)size, "%s/%s/%s", home, def->conf_dir, file)
              : snprintf(out, (size_t)size, "%s/%s", home, file);
  return n >= 0 && n < size ? 0 : -1;
}

}  // extern "C"
