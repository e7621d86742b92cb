/*
 * io_blk.cpp - block files: a workspace's data, transaction and WAL files
 * as arrays of blocks of the workspace's block size.
 *
 * Block b lies at byte offset b x block size. On a DEVICE the workspace
 * starts at a given sector: block b begins at sector
 * b x (block size / sector size) + start sector, handed to the driver as
 * that sector's byte offset, because drivers take byte offsets.
 *
 * Every call holds the resource's mutex, so one workspace's transfers,
 * size changes and lock file handling never interleave.
 */
#include <errno.h>
#include <string.h>

#include "eci_error.h"
#include "eci_io.h"
#include "eci_mem.h"
#include "io_int.h"

namespace {

/* Permission bits of lock directories; the process's umask applies. */
constexpr int kLockDirMode = 0777;

bool check_par(const eciiopar_t *par) {
  if (par == nullptr || par->ip_blksz <= 0) {
    eci_io_int_badarg("parameters or block size");
    return false;
  }
  if (par->ip_stype == ECI_IO_STYPE_DEVICE &&
      (par->ip_secsz <= 0 || par->ip_blksz % par->ip_secsz != 0 || par->ip_startsec < 0)) {
    eci_error_set(nullptr, 0, ECI_IO_E_ARG, 0,
                  "[IO] invalid argument.(block size %d, sector size %d, start sector %lld)",
                  nullptr, 0, (int)par->ip_blksz, (int)par->ip_secsz,
                  (long long)par->ip_startsec);
    return false;
  }
  return true;
}

/* The two extra values a driver's open takes for this storage type. */
void open_extras(const eciiopar_t *par, int64_t *e1, int64_t *e2) {
  *e1 = 0;
  *e2 = 0;
  if (par->ip_stype == ECI_IO_STYPE_DEVICE) {
    *e1 = par->ip_devno;
    *e2 = par->ip_secsz;
  } else if (par->ip_stype == ECI_IO_STYPE_MEMORY) {
    *e2 = par->ip_blksz;
  }
}

int64_t block_offset(const eciiopar_t *par, uint32_t bno) {
  if (par->ip_stype == ECI_IO_STYPE_DEVICE) {
    int64_t sector = (int64_t)bno * (par->ip_blksz / par->ip_secsz) + par->ip_startsec;
    return sector * par->ip_secsz;
  }
  return (int64_t)bno * par->ip_blksz;
}

/* Creates every missing level of dir; levels that exist, also ones made
 * meanwhile by another process, are accepted. */
int make_dirs(const eciiodrv_t *d, const char *dir) {
  char buf[ECI_IO_LOCKDIR_MAX + 1];
  size_t n = strlen(dir);
  memcpy(buf, dir, n + 1);
  for (size_t i = 1; i <= n; ++i) {
    if (buf[i] != '/' && buf[i] != '\0') continue;
    if (buf[i - 1] == '/') continue;
    char saved = buf[i];
    buf[i] = '\0';
    if (!d->isdir(buf) && d->mkdir(buf, kLockDirMode) != 0 && !d->isdir(buf)) {
      eci_error_set(nullptr, 0, ECI_IO_E_MKDIR, 0, "[IO] Failed to create lock directory.(%s) ",
                    nullptr, 0, buf);
      return -1;
    }
    buf[i] = saved;
  }
  return 0;
}

/* Opens the lock file of a data file, creating it and its directory when
 * missing. An existing lock file is opened without the create flag, as the
 * memory driver's create refuses an existing file and the same workspace
 * opened again must find its lock file. */
int64_t open_lock_file(const eciiodrv_t *d, const char *path, const eciiopar_t *par,
                       const char *lockdir) {
  char dir[ECI_IO_LOCKDIR_MAX + 1];
  char file[ECI_IO_LCKF_MAX + 1];
  if (eci_io_int_lckf_name(lockdir, path, dir, (int)sizeof(dir), file, (int)sizeof(file)) != 0)
    return -1;
  if (make_dirs(d, dir) != 0) return -1;
  int64_t e1, e2;
  open_extras(par, &e1, &e2);
  int64_t fd = -1;
  if (d->exist(file)) fd = d->open(file, 0, par->ip_mode, e1, e2);
  if (fd < 0) fd = d->open(file, ECI_IO_O_CREATE, par->ip_mode, e1, e2);
  if (fd < 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_CREATE, 0, "[IO] Failed to create lock file.(%s) ", nullptr,
                  0, file);
    return -1;
  }
  return fd;
}

eciio_t *open_block_file(bool create, int drv, const char *path, const eciiopar_t *par,
                         int fileno, eciiores_t *res) {
  const eciiodrv_t *d = eci_io_int_drv(drv);
  if (d == nullptr) return nullptr;
  if (path == nullptr || path[0] == '\0' || res == nullptr) {
    eci_io_int_badarg("path or resource");
    return nullptr;
  }
  if (!check_par(par)) return nullptr;
  EciIoResGuard guard(res);

  eciio_t *io = (eciio_t *)eci_g_memdrv.mem_malloc(sizeof(eciio_t));
  if (io == nullptr) {
    eci_error_set(nullptr, 0, ECI_IO_E_MEMORY, 0, "Failed to allocate memory.(%d)", nullptr, 0,
                  (int)sizeof(eciio_t));
    return nullptr;
  }
  io->io_drv = drv;
  io->io_fileno = fileno;
  io->io_fd = -1;
  io->io_lockfd = -1;
  io->io_par = par;
  io->io_wcnt = 0;
  io->io_rcnt = 0;

  int64_t e1, e2;
  open_extras(par, &e1, &e2);
  if (create) {
    // A block file is never taken over: two creators racing for one name
    // must not both succeed.
    io->io_fd = d->open(path, ECI_IO_O_CREATE | ECI_IO_O_EXCL, par->ip_mode, e1, e2);
  } else {
    io->io_fd = d->open(path, par->ip_option, 0, e1, e2);
  }
  if (io->io_fd < 0) {
    if (create) {
      eci_error_set(nullptr, 0, ECI_IO_E_CREATE, 0, "[IO] Failed to create file.(%s) ", nullptr, 0,
                    path);
    } else {
      eci_error_set(nullptr, 0, ECI_IO_E_OPEN, 0, "[IO] Failed to open file.(%s) ", nullptr, 0,
                    path);
    }
    eci_g_memdrv.mem_free(io);
    return nullptr;
  }

  const char *lockdir = eci_io_int_lockdir();
  if (lockdir != nullptr && fileno == 0) {
    io->io_lockfd = open_lock_file(d, path, par, lockdir);
    if (io->io_lockfd < 0) {
      d->close(io->io_fd);
      eci_g_memdrv.mem_free(io);
      return nullptr;
    }
  }
  return io;
}

bool check_file(const eciio_t *io, const eciiores_t *res, const eciiodrv_t **d) {
  if (io == nullptr || res == nullptr || io->io_par == nullptr) {
    eci_io_int_badarg("file or resource");
    return false;
  }
  *d = eci_io_int_drv(io->io_drv);
  return *d != nullptr;
}

/* Reads and writes of one whole block share their checks, their count (a
 * failed transfer counts too) and their offset; they differ in the driver
 * call, the counter and the failure's code and text. A short transfer is a
 * failure. */
template <bool kWrite, typename Buf>
int transfer_block(eciio_t *io, uint32_t bno, Buf buf, eciiores_t *res) {
  const eciiodrv_t *d;
  if (!check_file(io, res, &d)) return -1;
  if (buf == nullptr) {
    eci_io_int_badarg(kWrite ? "data" : "buffer");
    return -1;
  }
  EciIoResGuard guard(res);
  ++(kWrite ? io->io_wcnt : io->io_rcnt);
  int32_t bs = io->io_par->ip_blksz;
  int64_t off = block_offset(io->io_par, bno);
  errno = 0;
  int64_t n;
  if constexpr (kWrite)
    n = d->write(io->io_fd, buf, bs, off);
  else
    n = d->read(io->io_fd, buf, bs, off);
  if (n == bs) return 0;
  eci_error_set(nullptr, 0, kWrite ? ECI_IO_E_WRITE : ECI_IO_E_READ, 0,
                kWrite ? "[IO] Failed to write block.(bno:%u written:%lld) "
                       : "[IO] Failed to read block.(bno:%u read:%lld) ",
                nullptr, 0, bno, (long long)n);
  return -1;
}

bool check_path(int drv, const char *path, const eciiores_t *res, const eciiodrv_t **d) {
  *d = eci_io_int_drv(drv);
  if (*d == nullptr) return false;
  if (path == nullptr || path[0] == '\0' || res == nullptr) {
    eci_io_int_badarg("path or resource");
    return false;
  }
  return true;
}

}  // namespace

extern "C" eciio_t *eci_io_create(int drv, const char *path, const eciiopar_t *par, int fileno,
                                  eciiores_t *res) {
  return open_block_file(true, drv, path, par, fileno, res);
}

extern "C" eciio_t *eci_io_open(int drv, const char *path, const eciiopar_t *par, int fileno,
                                eciiores_t *res) {
  return open_block_file(false, drv, path, par, fileno, res);
}

/* Both descriptors are closed and the record freed whatever happens: a
 * descriptor whose close failed is gone all the same, and closing it again
 * could close a file another thread has opened since. */
extern "C" int eci_io_close(eciio_t *io, eciiores_t *res) {
  const eciiodrv_t *d;
  if (!check_file(io, res, &d)) return -1;
  EciIoResGuard guard(res);
  int rc = 0;
  if (d->close(io->io_fd) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_CLOSE, 0, "[IO] Failed to close file. ", nullptr, 0);
    rc = -1;
  }
  if (io->io_lockfd != -1 && d->close(io->io_lockfd) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_CLOSE, 0, "[IO] Failed to close lock file. ", nullptr, 0);
    rc = -1;
  }
  eci_g_memdrv.mem_free(io);
  return rc;
}

extern "C" int eci_io_read(eciio_t *io, uint32_t bno, void *buf, eciiores_t *res) {
  return transfer_block<false>(io, bno, buf, res);
}

extern "C" int eci_io_write(eciio_t *io, uint32_t bno, const void *data, eciiores_t *res) {
  return transfer_block<true>(io, bno, data, res);
}

extern "C" int eci_io_write_run(eciio_t *io, uint32_t bno, uint32_t count, const void *data,
                                eciiores_t *res) {
  const eciiodrv_t *d;
  if (!check_file(io, res, &d)) return -1;
  if (data == nullptr || count == 0) {
    eci_io_int_badarg("data");
    return -1;
  }
  EciIoResGuard guard(res);
  io->io_wcnt += (int32_t)count;
  const int64_t len = (int64_t)io->io_par->ip_blksz * count;
  const int64_t off = block_offset(io->io_par, bno);
  const char *p = static_cast<const char *>(data);
  /* A driver may take less than asked (the memory driver takes one block
   * a call); the rest follows where it stopped. */
  int64_t done = 0;
  errno = 0;
  while (done < len) {
    const int64_t n = d->write(io->io_fd, p + done, len - done, off + done);
    if (n <= 0) break;
    done += n;
  }
  if (done == len) return 0;
  eci_error_set(nullptr, 0, ECI_IO_E_WRITE, 0,
                "[IO] Failed to write blocks.(bno:%u count:%u written:%lld) ", nullptr, 0, bno,
                count, (long long)done);
  return -1;
}

extern "C" int64_t eci_io_size(eciio_t *io, eciiores_t *res) {
  const eciiodrv_t *d;
  if (!check_file(io, res, &d)) return -1;
  EciIoResGuard guard(res);
  int64_t size = d->size(io->io_fd);
  if (size < 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_SIZE, 0, "[IO] Failed to get file size. ", nullptr, 0);
    return -1;
  }
  return size;
}

extern "C" int eci_io_sync(eciio_t *io, eciiores_t *res) {
  const eciiodrv_t *d;
  if (!check_file(io, res, &d)) return -1;
  EciIoResGuard guard(res);
  if (d->sync(io->io_fd) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_SYNC, 0, "[IO] Failed to sync file. ", nullptr, 0);
    return -1;
  }
  return 0;
}

extern "C" int eci_io_datasync(eciio_t *io, eciiores_t *res) {
  const eciiodrv_t *d;
  if (!check_file(io, res, &d)) return -1;
  EciIoResGuard guard(res);
  if (d->fdatasync(io->io_fd) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_SYNC, 0, "[IO] Failed to sync file. ", nullptr, 0);
    return -1;
  }
  return 0;
}

extern "C" int eci_io_truncate(eciio_t *io, int64_t len, eciiores_t *res) {
  const eciiodrv_t *d;
  if (!check_file(io, res, &d)) return -1;
  EciIoResGuard guard(res);
  if (d->truncate(io->io_fd, len) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_TRUNCATE, 0, "[IO] Failed to truncate file.(len:%lld) ",
                  nullptr, 0, (long long)len);
    return -1;
  }
  return 0;
}

extern "C" int eci_io_remove_ext(int drv, const char *path, int with_lock, eciiores_t *res) {
  const eciiodrv_t *d;
  if (!check_path(drv, path, res, &d)) return -1;
  EciIoResGuard guard(res);
  if (d->remove(path) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_REMOVE, 0, "[IO] Failed to remove file.(%s) ", nullptr, 0,
                  path);
    return -1;
  }
  const char *lockdir = eci_io_int_lockdir();
  if (with_lock && lockdir != nullptr && strlen(path) <= ECI_IO_PATH_MAX) {
    /* A lock file that is gone already, or cannot be named, is no failure
     * of the removal; asking first keeps such a case out of the error
     * record. */
    char dir[ECI_IO_LOCKDIR_MAX + 1];
    char file[ECI_IO_LCKF_MAX + 1];
    if (eci_io_int_lckf_name(lockdir, path, dir, (int)sizeof(dir), file, (int)sizeof(file)) == 0 &&
        d->exist(file)) {
      d->remove(file);
    }
    errno = 0;
  }
  return 0;
}

extern "C" int eci_io_exists(int drv, const char *path, eciiores_t *res) {
  if (!eci_is_io_exist_drv(drv) || path == nullptr || path[0] == '\0' || res == nullptr) return 0;
  EciIoResGuard guard(res);
  return eci_g_iodrv_tbl[drv]->exist(path) ? 1 : 0;
}

extern "C" int eci_io_rename(int drv, const char *oldpath, const char *newpath,
                             eciiores_t *res) {
  const eciiodrv_t *d;
  if (!check_path(drv, oldpath, res, &d)) return -1;
  if (newpath == nullptr || newpath[0] == '\0') {
    eci_io_int_badarg("new path");
    return -1;
  }
  EciIoResGuard guard(res);
  if (d->rename(oldpath, newpath) != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_RENAME, 0, "[IO] Failed to rename file.(%s -> %s) ", nullptr,
                  0, oldpath, newpath);
    return -1;
  }
  return 0;
}
