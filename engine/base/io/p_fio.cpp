/*
 * p_fio.cpp - the POSIX file driver: system files, fcntl record locks and
 * shared mappings behind the eciiodrv_t table.
 *
 * Record locks are open-file-description locks (F_OFD_SETLK, F_OFD_GETLK):
 * they belong to the descriptor's open file, not to the process, so opening
 * and closing the same file elsewhere in the process (an existence check,
 * a second reader) cannot silently drop them. Other processes see them as
 * they see classic record locks. Two opens of one file in this process do
 * conflict with each other, which is why a database is opened once per
 * process (the open-database registry).
 *
 * The driver records no errors itself: it returns the system's failure and
 * leaves errno for the I/O layer's message. Transfers use pread and pwrite,
 * so threads sharing a descriptor never race on a file position.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "eci_io.h"

namespace {

constexpr int kDefaultMode = 0644;

/* Descriptors travel as 64-bit values; anything outside an int is not one
 * of ours. */
bool to_fd(int64_t d, int *fd) {
  if (d < 0 || d > INT_MAX) {
    errno = EBADF;
    return false;
  }
  *fd = (int)d;
  return true;
}

int fio_init(void) { return 0; }

int fio_end(void) { return 0; }

int fio_remove(const char *path) { return remove(path); }

/* open(2) or openat(2) with the driver's flags; dirfd AT_FDCWD for a path. */
int64_t fio_open_in(int dirfd, const char *path, int flags, int mode) {
  int fd;
  if (flags & ECI_IO_O_CREATE) {
    int excl = (flags & ECI_IO_O_EXCL) ? O_EXCL : 0;
    fd = eci_sys_openat(dirfd, path, O_RDWR | O_CREAT | excl | O_CLOEXEC, (mode_t)(mode != 0 ? mode : kDefaultMode));
  } else if (flags & (ECI_IO_O_RDONLY | ECI_IO_O_RDONLY2)) {
    fd = eci_sys_openat(dirfd, path, O_RDONLY | O_CLOEXEC, 0);
  } else {
    fd = eci_sys_openat(dirfd, path, O_RDWR | O_CLOEXEC, 0);
  }
  return fd;
}

int64_t fio_open(const char *path, int flags, int mode, int64_t, int64_t) {
  return fio_open_in(AT_FDCWD, path, flags, mode);
}

int fio_close(int64_t d) {
  int fd;
  if (!to_fd(d, &fd)) return -1;
  return close(fd);
}

/* Reads (pread) and writes (pwrite) take the same checks, and both start
 * again when a signal interrupts them before any byte moved. */
template <typename Buf, ssize_t (*transfer)(int, Buf, size_t, off_t)>
int64_t fio_transfer(int64_t d, Buf buf, int64_t len, int64_t off) {
  int fd;
  if (!to_fd(d, &fd)) return -1;
  if (len < 0 || off < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    n = transfer(fd, buf, (size_t)len, (off_t)off);
  } while (n < 0 && errno == EINTR);
  return n;
}

int fio_exist(const char *path) {
  if (access(path, F_OK) == 0) return 1;
  errno = 0;
  return 0;
}

int64_t fio_size(int64_t d) {
  int fd;
  if (!to_fd(d, &fd)) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return (int64_t)st.st_size;
}

int fio_sync(int64_t d) {
  int fd;
  if (!to_fd(d, &fd)) return -1;
  return fsync(fd);
}

int fio_truncate(int64_t d, int64_t len) {
  int fd;
  if (!to_fd(d, &fd)) return -1;
  return ftruncate(fd, (off_t)len);
}

/* A record lock over [start, start + len) counted from the file's start;
 * a length of 0 reaches to the end of the file and beyond. l_pid stays 0,
 * as open-file-description locks require. */
void make_flock(struct flock *fl, short type, int64_t start, int64_t len) {
  memset(fl, 0, sizeof(*fl));
  fl->l_type = type;
  fl->l_whence = SEEK_SET;
  fl->l_start = (off_t)start;
  fl->l_len = (off_t)len;
}

/* false with EINVAL for a type that is neither shared nor exclusive. */
bool lock_type(int type, short *out) {
  if (type == ECI_IO_LOCK_SHARED) {
    *out = F_RDLCK;
  } else if (type == ECI_IO_LOCK_EXCL) {
    *out = F_WRLCK;
  } else {
    errno = EINVAL;
    return false;
  }
  return true;
}

int fio_lock(int64_t d, int type, int64_t start, int64_t len) {
  int fd;
  short t;
  if (!to_fd(d, &fd) || !lock_type(type, &t)) return -1;
  struct flock fl;
  make_flock(&fl, t, start, len);
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  if (errno == EAGAIN || errno == EACCES) {
    errno = 0;
    return 1;
  }
  return -1;
}

int fio_unlock(int64_t d, int64_t start, int64_t len) {
  int fd;
  if (!to_fd(d, &fd)) return -1;
  struct flock fl;
  make_flock(&fl, F_UNLCK, start, len);
  return fcntl(fd, F_OFD_SETLK, &fl);
}

int fio_islock(int64_t d, int type, int64_t start, int64_t len) {
  int fd;
  short t;
  if (!to_fd(d, &fd) || !lock_type(type, &t)) return -1;
  struct flock fl;
  make_flock(&fl, t, start, len);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type != F_UNLCK ? 1 : 0;
}

int fio_mkdir(const char *path, int mode) { return mkdir(path, (mode_t)mode); }

int fio_rename(const char *oldpath, const char *newpath) { return rename(oldpath, newpath); }

int64_t fio_openat(int64_t d, const char *name, int flags, int mode) {
  int fd;
  if (!to_fd(d, &fd)) return -1;
  return fio_open_in(fd, name, flags, mode);
}

int fio_mkdirat(int64_t d, const char *name, int mode) {
  int fd;
  if (!to_fd(d, &fd)) return -1;
  return mkdirat(fd, name, (mode_t)mode);
}

int fio_renameat(int64_t d, const char *oldname, const char *newname) {
  int fd;
  if (!to_fd(d, &fd)) return -1;
  return renameat(fd, oldname, fd, newname);
}

int fio_writeback(int64_t d) {
  int fd;
  if (!to_fd(d, &fd)) return -1;
  return sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

/* The file-system type the mount table names for the device of fd:
 * ext2, ext3 and ext4 share one magic number, and only ext3 and ext4
 * keep a journal (ext4 made without one is not told apart). */
bool fio_mount_type(int fd, char *out, size_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  FILE *f = fopen("/proc/self/mountinfo", "re");
  if (f == nullptr) return false;
  char line[4096];
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    unsigned maj = 0, min = 0;
    if (sscanf(line, "%*d %*d %u:%u", &maj, &min) != 2 || maj != major(st.st_dev) || min != minor(st.st_dev))
      continue;
    const char *sep = strstr(line, " - ");
    if (sep != nullptr && sscanf(sep + 3, "%63s", out) == 1 && strlen(out) < size) found = true;
  }
  fclose(f);
  return found;
}

int fio_journalled(int64_t d) {
  int fd;
  if (!to_fd(d, &fd)) return 0;
  struct statfs sf;
  if (fstatfs(fd, &sf) != 0) return 0;
  if (sf.f_type == XFS_SUPER_MAGIC) return 1;
  if (sf.f_type != EXT4_SUPER_MAGIC) return 0;
  char type[64];
  if (!fio_mount_type(fd, type, sizeof type)) return 0;
  return strcmp(type, "ext4") == 0 || strcmp(type, "ext3") == 0 ? 1 : 0;
}

int fio_realpath(const char *path, char *out) { return realpath(path, out) != nullptr ? 0 : -1; }

int fio_isdir(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    errno = 0;
    return 0;
  }
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

int fio_isfile_in(int dirfd, const char *path, eciiofinfo_t *info) {
  struct stat st;
  if (fstatat(dirfd, path, &st, 0) != 0) {
    if (info != nullptr) {
      memset(info, 0, sizeof(*info));
      info->fi_errno = errno;
    }
    errno = 0;
    return 0;
  }
  if (info != nullptr) {
    info->fi_mode = (int32_t)st.st_mode;
    info->fi_uid = (int32_t)st.st_uid;
    info->fi_gid = (int32_t)st.st_gid;
    info->fi_size = (int64_t)st.st_size;
    info->fi_atime = (int64_t)st.st_atime;
    info->fi_mtime = (int64_t)st.st_mtime;
    info->fi_ctime = (int64_t)st.st_ctime;
    info->fi_errno = 0;
  }
  return S_ISREG(st.st_mode) ? 1 : 0;
}

int fio_isfile(const char *path, eciiofinfo_t *info) { return fio_isfile_in(AT_FDCWD, path, info); }

int fio_isfileat(int64_t d, const char *name, eciiofinfo_t *info) {
  int fd;
  if (!to_fd(d, &fd)) return 0;
  return fio_isfile_in(fd, name, info);
}

void *fio_opendir(const char *path) { return eci_sys_opendir(path); }

int fio_closedir(void *dir) { return closedir((DIR *)dir); }

int fio_readdir(void *dir, char *buf, int size) {
  if (size <= 0) {
    errno = EINVAL;
    return -1;
  }
  /* readdir leaves errno alone at the end of the directory. */
  errno = 0;
  struct dirent *e = readdir((DIR *)dir);
  if (e == nullptr) return errno != 0 ? -1 : 0;
  size_t n = strlen(e->d_name);
  if (n > (size_t)size - 1) n = (size_t)size - 1;
  memcpy(buf, e->d_name, n);
  buf[n] = '\0';
  return 1;
}

int fio_rmdir(const char *path) { return rmdir(path); }

int fio_fdatasync(int64_t d) {
  int fd;
  if (!to_fd(d, &fd)) return -1;
  return fdatasync(fd);
}

int fio_mapf(eciiomapf_t *mf) {
  int fd;
  if (!to_fd(mf->mf_fd, &fd)) return -1;
  int prot;
  if (mf->mf_flags == ECI_IO_MAPF_RDONLY) {
    prot = PROT_READ;
  } else if (mf->mf_flags == ECI_IO_MAPF_WRONLY) {
    prot = PROT_WRITE;
  } else {
    prot = PROT_READ | PROT_WRITE;
  }
  void *p = mmap(nullptr, (size_t)mf->mf_maplen, prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    mf->mf_addr = nullptr;
    return -1;
  }
  mf->mf_addr = p;
  return 0;
}

int fio_unmapf(eciiomapf_t *mf) {
  if (mf->mf_addr == nullptr) return 0;
  if (munmap(mf->mf_addr, (size_t)mf->mf_maplen) != 0) return -1;
  mf->mf_addr = nullptr;
  return 0;
}

int fio_syncmapf(eciiomapf_t *mf) {
  if (mf->mf_addr == nullptr) return 0;
  return msync(mf->mf_addr, (size_t)mf->mf_maplen, MS_SYNC);
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
/* The thread sanitizer's run time (GCC 12's, at least) does not intercept
 * openat(2), and its opendir(3) does not record the descriptor it makes,
 * while it does see every close(2). A descriptor made out of its sight keeps
 * the accesses it recorded under the same number before: reads of a socket
 * that a library it ignores accepted and closed (the HTTP library's TLS
 * connections, read through OpenSSL). Our close of the new descriptor then
 * reads as racing with them. Opening through open(2) makes the sanitizer
 * start each descriptor afresh; a name in a directory goes through the
 * directory's /proc/self/fd entry, which resolves exactly as openat does
 * (ENOENT once the directory is removed, the last component followed or not
 * as the flags say). */
int eci_sys_openat(int dirfd, const char *path, int oflags, mode_t mode) {
  if (dirfd == AT_FDCWD || path[0] == '/') return open(path, oflags, mode);
  char in_dir[PATH_MAX];
  int n = snprintf(in_dir, sizeof in_dir, "/proc/self/fd/%d/%s", dirfd, path);
  if (n < 0 || (size_t)n >= sizeof in_dir) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return open(in_dir, oflags, mode);
}

DIR *eci_sys_opendir(const char *path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return dir;
}
#else
int eci_sys_openat(int dirfd, const char *path, int oflags, mode_t mode) { return openat(dirfd, path, oflags, mode); }

DIR *eci_sys_opendir(const char *path) { return opendir(path); }
#endif

extern "C" const eciiodrv_t eci_g_iodrv_fio = {
    .name = "posix file io",
    .id = 0,
    .init = fio_init,
    .end = fio_end,
    .remove = fio_remove,
    .open = fio_open,
    .close = fio_close,
    .read = fio_transfer<void *, pread>,
    .write = fio_transfer<const void *, pwrite>,
    .exist = fio_exist,
    .size = fio_size,
    .sync = fio_sync,
    .truncate = fio_truncate,
    .lock = fio_lock,
    .unlock = fio_unlock,
    .islock = fio_islock,
    .mkdir = fio_mkdir,
    .rename = fio_rename,
    .realpath = fio_realpath,
    .isdir = fio_isdir,
    .isfile = fio_isfile,
    .opendir = fio_opendir,
    .closedir = fio_closedir,
    .readdir = fio_readdir,
    .rmdir = fio_rmdir,
    .fdatasync = fio_fdatasync,
    .mapf = fio_mapf,
    .unmapf = fio_unmapf,
    .syncmapf = fio_syncmapf,
    .openat = fio_openat,
    .mkdirat = fio_mkdirat,
    .renameat = fio_renameat,
    .isfileat = fio_isfileat,
    .writeback = fio_writeback,
    .journalled = fio_journalled,
};
