/*
 * io_mapf.cpp - memory-mapped files that hold one image rewritten whole,
 * such as the WAL map: the file grows in whole steps up to a maximum
 * length and is remapped only when it grows.
 *
 * Invariant kept by every function here: mf_addr is null exactly when
 * mf_maplen is 0, so a failed mapping never leaves a length that points
 * nowhere.
 */
#include <errno.h>
#include <string.h>

#include "eci_error.h"
#include "eci_io.h"
#include "eci_mem.h"
#include "io_int.h"

namespace {

const char kZero[1] = {0};

bool check_mapf(const eciiodrv_t *d, const eciiomapf_t *mf, const eciiores_t *res) {
  if (d == nullptr) return false;
  if (mf == nullptr || res == nullptr) {
    eci_io_int_badarg("mapped file or resource");
    return false;
  }
  return true;
}

int unmap(const eciiodrv_t *d, eciiomapf_t *mf) {
  if (d->unmapf(mf) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_UNMAP, 0, "[IO] Failed to unmap file. ", nullptr, 0);
    return -1;
  }
  mf->mf_addr = nullptr;
  mf->mf_maplen = 0;
  return 0;
}

/* Maps len bytes; on failure nothing is mapped. */
int map(const eciiodrv_t *d, eciiomapf_t *mf, int32_t len) {
  mf->mf_maplen = len;
  if (d->mapf(mf) != 0 || mf->mf_addr == nullptr) {
    eci_error_set(nullptr, 0, ECI_IO_E_MAP, 0, "[IO] Failed to map file.(len:%d) ", nullptr, 0,
                  (int)len);
    mf->mf_addr = nullptr;
    mf->mf_maplen = 0;
    return -1;
  }
  return 0;
}

/* Extends the file to len bytes by writing its last byte. */
int extend(const eciiodrv_t *d, eciiomapf_t *mf, int64_t len) {
  errno = 0;
  if (d->write(mf->mf_fd, kZero, 1, len - 1) != 1) {
    eci_error_set(nullptr, 0, ECI_IO_E_WRITE, 0, "[IO] Failed to extend mapped file.(len:%lld) ",
                  nullptr, 0, (long long)len);
    return -1;
  }
  return 0;
}

int remap_to_size(const eciiodrv_t *d, eciiomapf_t *mf) {
  int64_t size = d->size(mf->mf_fd);
  if (size < 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_SIZE, 0, "[IO] Failed to get mapped file size. ", nullptr,
                  0);
    return -1;
  }
  if (size > mf->mf_maxlen) {
    eci_error_set(nullptr, 0, ECI_IO_E_MAPF_SIZE, 0,
                  "[IO] mapped file larger than its maximum.(size:%lld max:%d)", nullptr, 0,
                  (long long)size, (int)mf->mf_maxlen);
    return -1;
  }
  if (size == mf->mf_maplen) return 0;
  if (unmap(d, mf) != 0) return -1;
  if (size == 0) return 0;
  return map(d, mf, (int32_t)size);
}

/* Tears the record down; the first failure is recorded and reported. */
int close_mapf(const eciiodrv_t *d, eciiomapf_t *mf) {
  int rc = unmap(d, mf);
  if (mf->mf_fd >= 0 && d->close(mf->mf_fd) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_CLOSE, 0, "[IO] Failed to close mapped file. ", nullptr, 0);
    rc = -1;
  }
  mf->mf_fd = -1;
  eci_g_memdrv.mem_free(mf);
  return rc;
}

}  // namespace

extern "C" eciiomapf_t *eci_io_mapf_open_or_create(int drv, const char *path, int32_t maxlen,
                                                   int32_t step, int flags, eciiores_t *res) {
  const eciiodrv_t *d = eci_io_int_drv(drv);
  if (d == nullptr) return nullptr;
  if (path == nullptr || path[0] == '\0' || res == nullptr || maxlen <= 0 || step <= 0) {
    eci_io_int_badarg("path, resource, maximum length or step");
    return nullptr;
  }
  EciIoResGuard guard(res);
  bool exists = d->exist(path) != 0;
  if (exists && (flags & ECI_IO_MAPF_NOT_EXIST)) {
    eci_error_set(nullptr, 0, ECI_IO_E_MAPF_EXISTS, 0, "[IO] mapped file exists.(%s)", nullptr, 0,
                  path);
    return nullptr;
  }
  if (!exists && (flags & ECI_IO_MAPF_MUST_EXIST)) {
    eci_error_set(nullptr, 0, ECI_IO_E_MAPF_MISSING, 0, "[IO] mapped file missing.(%s)", nullptr, 0,
                  path);
    return nullptr;
  }
  eciiomapf_t *mf = (eciiomapf_t *)eci_g_memdrv.mem_malloc(sizeof(eciiomapf_t));
  if (mf == nullptr) {
    eci_error_set(nullptr, 0, ECI_IO_E_MEMORY, 0, "Failed to allocate memory.(%d)", nullptr, 0,
                  (int)sizeof(eciiomapf_t));
    return nullptr;
  }
  mf->mf_fd = -1;
  mf->mf_maplen = 0;
  mf->mf_addr = nullptr;
  mf->mf_maxlen = maxlen;
  mf->mf_step = step;
  mf->mf_flags = flags & ECI_IO_MAPF_MODE_MASK;

  int rc;
  if (exists) {
    mf->mf_fd = d->open(path, 0, 0, 0, 0);
    if (mf->mf_fd < 0) {
      eci_error_set(nullptr, 0, ECI_IO_E_OPEN, 0, "[IO] Failed to open mapped file.(%s) ", nullptr,
                    0, path);
      rc = -1;
    } else {
      rc = remap_to_size(d, mf);
    }
  } else {
    mf->mf_fd = d->open(path, ECI_IO_O_CREATE, 0, 0, 0);
    if (mf->mf_fd < 0) {
      eci_error_set(nullptr, 0, ECI_IO_E_CREATE, 0, "[IO] Failed to create mapped file.(%s) ",
                    nullptr, 0, path);
      rc = -1;
    } else if (flags & ECI_IO_MAPF_FULL) {
      rc = extend(d, mf, maxlen) == 0 ? map(d, mf, maxlen) : -1;
    } else {
      rc = 0;
    }
  }
  if (rc != 0) {
    close_mapf(d, mf);
    return nullptr;
  }
  return mf;
}

extern "C" int eci_io_mapf_read(int drv, eciiomapf_t *mf, eciiores_t *res) {
  const eciiodrv_t *d = eci_io_int_drv(drv);
  if (!check_mapf(d, mf, res)) return -1;
  EciIoResGuard guard(res);
  return remap_to_size(d, mf);
}

extern "C" int eci_io_mapf_write(int drv, eciiomapf_t *mf, const void *data, int32_t len,
                                 eciiores_t *res) {
  const eciiodrv_t *d = eci_io_int_drv(drv);
  if (!check_mapf(d, mf, res)) return -1;
  if (data == nullptr || len <= 0) {
    eci_io_int_badarg("data or length");
    return -1;
  }
  /* Writing through a read-only mapping would fault the process. */
  if (mf->mf_flags == ECI_IO_MAPF_RDONLY) {
    eci_io_int_badarg("mapped file is read-only");
    return -1;
  }
  EciIoResGuard guard(res);
  int64_t need = ((int64_t)len + mf->mf_step - 1) / mf->mf_step * mf->mf_step;
  if (need > mf->mf_maxlen) {
    eci_error_set(nullptr, 0, ECI_IO_E_MAPF_SIZE, 0,
                  "[IO] mapped file would exceed its maximum.(need:%lld max:%d)", nullptr, 0,
                  (long long)need, (int)mf->mf_maxlen);
    return -1;
  }
  if (mf->mf_maplen < need) {
    /* The file grows before the old mapping goes, and a failed new mapping
     * brings the old one back: a growth that fails leaves the current image
     * readable, as readers of this process rely on it. */
    const int32_t old = mf->mf_maplen;
    if (extend(d, mf, need) != 0) return -1;
    if (unmap(d, mf) != 0) return -1;
    if (map(d, mf, (int32_t)need) != 0) {
      if (old > 0) map(d, mf, old);
      return -1;
    }
  }
  memcpy(mf->mf_addr, data, (size_t)len);
  memset((char *)mf->mf_addr + len, 0, (size_t)(mf->mf_maplen - len));
  return 0;
}

extern "C" int eci_io_mapf_close(int drv, eciiomapf_t *mf, eciiores_t *res) {
  const eciiodrv_t *d = eci_io_int_drv(drv);
  if (!check_mapf(d, mf, res)) return -1;
  EciIoResGuard guard(res);
  return close_mapf(d, mf);
}
