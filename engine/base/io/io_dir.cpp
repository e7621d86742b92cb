/*
 * io_dir.cpp - paths and directories through a driver: creation, removal,
 * tests, listing, renaming, absolute paths and directory flushes.
 */
#include <errno.h>
#include <limits.h>
#include <string.h>

#include "eci_error.h"
#include "eci_io.h"
#include "eci_mem.h"
#include "io_int.h"

namespace {

// Common entry check for the calls that take a path. The failing check records its own error, so
// callers just return their failure value when they get null.
const eciiodrv_t *drv_path(int drv, const char *path) {
  const eciiodrv_t *d = eci_io_int_drv(drv);
  if (d == nullptr) return nullptr;
  if (path == nullptr || path[0] == '\0') {
    eci_io_int_badarg("path");
    return nullptr;
  }
  return d;
}

}  // namespace

// Unlike the creation of lock directories, a driver failure is final here: there is no second look
// at whether the directory exists by now.
extern "C" int eci_io_mkdir(int drv, const char *path, int mode) {
  const eciiodrv_t *d = drv_path(drv, path);
  if (d == nullptr) return -1;
  if (d->mkdir(path, mode) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_MKDIR, 0, "[IO] Failed to create directory.(%s) ", nullptr,
                  0, path);
    return -1;
  }
  return 0;
}

extern "C" int eci_io_rmdir_d(int drv, const char *path) {
  const eciiodrv_t *d = drv_path(drv, path);
  if (d == nullptr) return -1;
  if (d->rmdir(path) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_RMDIR, 0, "[IO] Failed to remove directory.(%s) ", nullptr,
                  0, path);
    return -1;
  }
  return 0;
}

extern "C" int eci_io_remove_d(int drv, const char *path) {
  const eciiodrv_t *d = drv_path(drv, path);
  if (d == nullptr) return -1;
  if (d->remove(path) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_REMOVE, 0, "[IO] Failed to remove file.(%s) ", nullptr, 0,
                  path);
    return -1;
  }
  return 0;
}

// Tells three outcomes apart: 1 when a file was removed, 0 when there was none, -1 on failure.
// Absence records no error, which eci_io_remove_d cannot promise.
extern "C" int eci_io_exists_remove_d(int drv, const char *path) {
  const eciiodrv_t *d = drv_path(drv, path);
  if (d == nullptr) return -1;
  if (!d->exist(path)) return 0;
  // The test and the removal are separate steps under no lock. If the file vanishes in between and
  // the driver's remove fails for it, the result is -1, not 0.
  if (d->remove(path) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_REMOVE, 0, "[IO] Failed to remove file.(%s) ", nullptr, 0,
                  path);
    return -1;
  }
  return 1;
}

// A pure question: a bad driver index or an empty path answers 0 and records no error, which is
// why drv_path is not used.
extern "C" int eci_io_isdir(int drv, const char *path) {
  if (!eci_is_io_exist_drv(drv) || path == nullptr || path[0] == '\0') return 0;
  return eci_g_iodrv_tbl[drv]->isdir(path) ? 1 : 0;
}

// Answers like eci_io_isdir. When the arguments are refused, info is left untouched, so read it
// only after a 1.
extern "C" int eci_io_isfile(int drv, const char *path, eciiofinfo_t *info) {
  if (!eci_is_io_exist_drv(drv) || path == nullptr || path[0] == '\0') return 0;
  return eci_g_iodrv_tbl[drv]->isfile(path, info) ? 1 : 0;
}

// The handle is meaningful only to the driver that made it. Pass the same drv to eci_io_readdir
// and finish with eci_io_closedir.
extern "C" void *eci_io_opendir(int drv, const char *path) {
  const eciiodrv_t *d = drv_path(drv, path);
  if (d == nullptr) return nullptr;
  void *dir = d->opendir(path);
  if (dir == nullptr) {
    eci_error_set(nullptr, 0, ECI_IO_E_OPENDIR, 0, "[IO] Failed to open directory.(%s) ", nullptr,
                  0, path);
  }
  return dir;
}

extern "C" int eci_io_readdir(int drv, void *dir, char *buf, int size) {
  const eciiodrv_t *d = eci_io_int_drv(drv);
  if (d == nullptr) return -1;
  if (dir == nullptr || buf == nullptr || size <= 0) {
    eci_io_int_badarg("directory or buffer");
    return -1;
  }
  int rc = d->readdir(dir, buf, size);
  // Only negative results are errors; zero and positive ones reach the caller exactly as the
  // driver gave them.
  if (rc < 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_READDIR, 0, "[IO] Failed to read directory. ", nullptr, 0);
    return -1;
  }
  return rc;
}

extern "C" int eci_io_closedir(int drv, void *dir) {
  const eciiodrv_t *d = eci_io_int_drv(drv);
  if (d == nullptr) return -1;
  if (dir == nullptr) {
    eci_io_int_badarg("directory");
    return -1;
  }
  if (d->closedir(dir) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_CLOSEDIR, 0, "[IO] Failed to close directory. ", nullptr, 0);
    return -1;
  }
  return 0;
}

// Takes no resource mutex, unlike eci_io_rename, so it is not serialised with a workspace's block
// transfers. One driver handles both names, so a file cannot move between drivers this way.
extern "C" int eci_io_rename_d(int drv, const char *oldpath, const char *newpath) {
  const eciiodrv_t *d = drv_path(drv, oldpath);
  if (d == nullptr) return -1;
  if (newpath == nullptr || newpath[0] == '\0') {
    eci_io_int_badarg("new path");
    return -1;
  }
  if (d->rename(oldpath, newpath) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_RENAME, 0, "[IO] Failed to rename file.(%s -> %s) ", nullptr,
                  0, oldpath, newpath);
    return -1;
  }
  return 0;
}

// Returns a new string from eci_g_memdrv that the caller owns and must release through the same
// allocator. Null means failure, with the error already recorded.
extern "C" char *eci_io_realpath(int drv, const char *path) {
  const eciiodrv_t *d = drv_path(drv, path);
  if (d == nullptr) return nullptr;
  char buf[PATH_MAX];
  if (d->realpath(path, buf) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_ARG, 0, "[IO] path cannot be resolved.(%s)", nullptr, 0,
                  path);
    return nullptr;
  }
  // n includes the terminator and cannot exceed PATH_MAX, because the scan stops one byte short of
  // the buffer's end. For "/a/b" n is 5: four bytes are copied and out[4] gets the terminator.
  size_t n = strnlen(buf, sizeof(buf) - 1) + 1;
  char *out = (char *)eci_g_memdrv.mem_malloc(n);
  if (out == nullptr) {
    eci_error_set(nullptr, 0, ECI_IO_E_MEMORY, 0, "Failed to allocate memory.(%d)", nullptr, 0,
                  (int)n);
    return nullptr;
  }
  memcpy(out, buf, n - 1);
  out[n - 1] = '\0';
  return out;
}

/* Makes a directory's entries (files just created, renamed or removed in
 * it) durable. A directory that cannot be flushed is no failure: some file
 * systems refuse fsync on directories. */
extern "C" int eci_io_dir_sync(int drv, const char *dirpath, eciiores_t *res) {
  const eciiodrv_t *d = eci_io_int_drv(drv);
  if (d == nullptr) return -1;
  if (dirpath == nullptr || res == nullptr) {
    eci_io_int_badarg("directory or resource");
    return -1;
  }
  // An empty string stands for the current directory, so a caller that cut the directory off a
  // bare file name can pass what is left.
  const char *path = dirpath[0] != '\0' ? dirpath : ".";
  EciIoResGuard guard(res);
  if (!d->isdir(path)) {
    // Success is returned without a flush, so errno is cleared to keep the skipped step from
    // leaving a misleading value behind.
    errno = 0;
    return 0;
  }
  int64_t fd = d->open(path, ECI_IO_O_RDONLY, 0, 0, 0);
  if (fd < 0) {
    errno = 0;
    return 0;
  }
  // A refused flush is tolerated like a failed open, and control still falls through to the close
  // so that the descriptor is not leaked.
  if (d->sync(fd) != 0) errno = 0;
  d->close(fd);
  return 0;
}
