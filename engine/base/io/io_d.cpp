/*
 * io_d.cpp - plain descriptor access for files that are not block files:
 * the time-series data files and the engine log. No resource is taken;
 * each descriptor has a single user.
 */
#include <errno.h>

#include "eci_error.h"
#include "eci_io.h"
#include "io_int.h"

// Passes flags to the driver unchanged. The two trailing zeros are the extra values that block
// files fill in only for device and memory storage. The descriptor belongs to the driver at this
// index, so later calls must name the same drv.
extern "C" int64_t eci_io_open_d(int drv, const char *path, int flags) {
  const eciiodrv_t *d = eci_io_int_drv(drv);
  if (d == nullptr) return -1;
  if (path == nullptr || path[0] == '\0') {
    eci_io_int_badarg("path");
    return -1;
  }
  int64_t fd = d->open(path, flags, 0, 0, 0);
  if (fd < 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_OPEN, 0, "[IO] Failed to open file.(%s) ", nullptr, 0, path);
    return -1;
  }
  return fd;
}

// A failed close is reported but must not be repeated: the descriptor is gone all the same, and
// its number may by then belong to another open file.
extern "C" int eci_io_close_d(int drv, int64_t fd) {
  const eciiodrv_t *d = eci_io_int_drv(drv);
  if (d == nullptr) return -1;
  if (d->close(fd) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_CLOSE, 0, "[IO] Failed to close file. ", nullptr, 0);
    return -1;
  }
  return 0;
}

// Returns len or -1, never a smaller count. Asking for 4096 bytes where 1000 remain is a failure,
// even though buf may already hold those 1000, so callers must keep len within the file.
extern "C" int64_t eci_io_read_d(int drv, int64_t fd, void *buf, int64_t len, int64_t off) {
  const eciiodrv_t *d = eci_io_int_drv(drv);
  if (d == nullptr) return -1;
  if (buf == nullptr || len <= 0 || off < 0) {
    eci_io_int_badarg("buffer, length or offset");
    return -1;
  }
  // A short transfer need not set errno; clearing it first keeps an older failure's value from
  // looking like the cause of this one.
  errno = 0;
  int64_t n = d->read(fd, buf, len, off);
  if (n != len) {
    eci_error_set(nullptr, 0, ECI_IO_E_READ, 0,
                  "[IO] Failed to read.(off:%lld len:%lld read:%lld) ", nullptr, 0, (long long)off,
                  (long long)len, (long long)n);
    return -1;
  }
  return n;
}

// Makes a single driver call and, unlike eci_io_write_run, does not continue after a partial
// write. On -1 some of the bytes may already be in the file.
extern "C" int64_t eci_io_write_d(int drv, int64_t fd, const void *data, int64_t len, int64_t off) {
  const eciiodrv_t *d = eci_io_int_drv(drv);
  if (d == nullptr) return -1;
  if (data == nullptr || len <= 0 || off < 0) {
    eci_io_int_badarg("data, length or offset");
    return -1;
  }
  errno = 0;
  int64_t n = d->write(fd, data, len, off);
  if (n != len) {
    eci_error_set(nullptr, 0, ECI_IO_E_WRITE, 0,
                  "[IO] Failed to write.(off:%lld len:%lld written:%lld) ", nullptr, 0,
                  (long long)off, (long long)len, (long long)n);
    return -1;
  }
  return n;
}

extern "C" int eci_io_sync_d(int drv, int64_t fd, int mode) {
  const eciiodrv_t *d = eci_io_int_drv(drv);
  if (d == nullptr) return -1;
  // Only mode 1 selects the data-only flush; every other value, such as 0 or 2, gets the full
  // sync.
  int rc = mode == 1 ? d->fdatasync(fd) : d->sync(fd);
  if (rc != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_SYNC, 0, "[IO] Failed to sync file. ", nullptr, 0);
    return -1;
  }
  return 0;
}
