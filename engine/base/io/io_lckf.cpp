/*
 * io_lckf.cpp - names of separate lock files under ECI_LOCK_FILE_DIR.
 *
 * A workspace's byte-range locks can live on a lock file of their own, so
 * that a data file on storage without working record locks can still be
 * shared. The lock file mirrors the data file's directory under the lock
 * directory L and takes the data file's name with its extension replaced
 * by "lck":
 *
 *   data file          lock file (L = /var/lock)
 *   /data/ws/test.dat  /var/lock/data/ws/test.lck
 *   ws/test.dat        /var/lock/ws/test.lck
 *   test               /var/lock/test.lck
 *   ws/a.b.dat         /var/lock/ws/a.b.lck
 */
#include <stdio.h>
#include <string.h>

#include "eci_environ.h"
#include "eci_error.h"
#include "io_int.h"

const char *eci_io_int_lockdir(void) {
  const char *dir = eci_g_envtbl[ECIENV_LOCK_FILE_DIR].value.str;
  return dir != nullptr && dir[0] != '\0' ? dir : nullptr;
}

int eci_io_int_lckf_name(const char *lockdir, const char *path, char *dir, int dirsize,
                         char *file, int filesize) {
  size_t plen = strlen(path);
  if (plen > ECI_IO_PATH_MAX) {
    eci_error_set(nullptr, 0, ECI_IO_E_ARG, 0, "[IO] data file path too long for a lock file.(%d)",
                  nullptr, 0, (int)plen);
    return -1;
  }
  const char *slash = strrchr(path, '/');
  const char *name = slash != nullptr ? slash + 1 : path;
  int n;
  if (slash == nullptr) {
    n = snprintf(dir, (size_t)dirsize, "%s", lockdir);
  } else {
    int dlen = (int)(slash - path);
    n = snprintf(dir, (size_t)dirsize, path[0] == '/' ? "%s%.*s" : "%s/%.*s", lockdir, dlen, path);
  }
  if (n < 0 || n > ECI_IO_LOCKDIR_MAX || n >= dirsize) {
    eci_error_set(nullptr, 0, ECI_IO_E_ARG, 0, "[IO] lock file directory too long.(%d)", nullptr, 0,
                  n);
    return -1;
  }
  const char *dot = strrchr(name, '.');
  int stem = dot != nullptr ? (int)(dot - name) : (int)strlen(name);
  n = snprintf(file, (size_t)filesize, "%s/%.*s.lck", dir, stem, name);
  if (n < 0 || n >= filesize) {
    eci_error_set(nullptr, 0, ECI_IO_E_ARG, 0, "[IO] lock file path too long.(%d)", nullptr, 0, n);
    return -1;
  }
  return 0;
}
