/*
 * io_lock.cpp - byte-range locks of block files.
 *
 * Locks go to the lock file when the file has one, else to the data file.
 * They take no resource mutex: the lock manager above serialises its own
 * calls, and a lock that waited on the workspace's I/O would stall every
 * transfer behind it.
 */
#include "eci_error.h"
#include "eci_io.h"
#include "io_int.h"

namespace {

bool check_file(const eciio_t *io, const eciiodrv_t **d) {
  if (io == nullptr) {
    eci_io_int_badarg("file");
    return false;
  }
  *d = eci_io_int_drv(io->io_drv);
  return *d != nullptr;
}

int64_t lock_target(const eciio_t *io) { return io->io_lockfd != -1 ? io->io_lockfd : io->io_fd; }

/* A lock and a lock test differ only in the driver slot and the failure's
 * code and text. A driver without the slot always grants. */
int take_or_test(eciio_t *io, bool test, int type, int64_t start, int64_t len) {
  const eciiodrv_t *d;
  if (!check_file(io, &d)) return -1;
  int (*op)(int64_t, int, int64_t, int64_t) = test ? d->islock : d->lock;
  if (op == nullptr) return 0;
  int rc = op(lock_target(io), type, start, len);
  if (rc >= 0) return rc;
  eci_error_set(nullptr, 0, test ? ECI_IO_E_ISLOCK : ECI_IO_E_LOCK, 0,
                test ? "[IO] Failed to test lock.(type:%d start:%lld len:%lld) "
                     : "[IO] Failed to lock.(type:%d start:%lld len:%lld) ",
                nullptr, 0, type, (long long)start, (long long)len);
  return -1;
}

}  // namespace

extern "C" int eci_io_lock(eciio_t *io, int type, int64_t start, int64_t len) {
  return take_or_test(io, false, type, start, len);
}

extern "C" int eci_io_unlock(eciio_t *io, int64_t start, int64_t len, int report) {
  const eciiodrv_t *d;
  if (!check_file(io, &d)) return -1;
  if (d->unlock == nullptr) return 0;
  if (d->unlock(lock_target(io), start, len) != 0) {
    if (report) {
      eci_error_set(nullptr, 0, ECI_IO_E_UNLOCK, 0, "[IO] Failed to unlock.(start:%lld len:%lld) ",
                    nullptr, 0, (long long)start, (long long)len);
    }
    return -1;
  }
  return 0;
}

extern "C" int eci_io_islock(eciio_t *io, int type, int64_t start, int64_t len) {
  return take_or_test(io, true, type, start, len);
}
