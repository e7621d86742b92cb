/*
 * memio.cpp - the memory driver: whole files kept as arrays of blocks in
 * process memory, so that a MEMORY workspace runs without touching disk.
 *
 * A memory file lives from its creation to its removal or the driver's end;
 * opening and closing only hand out and reset its position. Its descriptor
 * is the address of its record. Transfers move whole blocks at block
 * boundaries: a block is the unit a file is made of, and a transfer that
 * started inside one would land at the wrong place.
 *
 * Memory file, newest first in the driver's list:
 *
 *   name      owned copy of the path (any text; there are no directories)
 *   blocks    array of capacity pointers to blocks of blklen bytes; an
 *             entry stays null until its block is first written
 *   pos       byte offset of the next transfer
 *   size      end of the highest block ever written
 *   locks     byte-range lock entries, newest first
 *   spare     blocks of an emptied file kept for its next writes (up to
 *             kSpareBytes), chained through their first bytes: a journal
 *             emptied after every commit would otherwise free and allocate
 *             its blocks each time, and the heap shrinks and grows with it
 */
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "eci_error.h"
#include "eci_io.h"
#include "eci_mem.h"

namespace {

constexpr int32_t kCapStep = 256;
constexpr int64_t kSpareBytes = 4 * 1024 * 1024;
constexpr char kRealPrefix[] = "MEM:";

struct MioLock {
  int32_t type; /* ECI_IO_LOCK_SHARED or ECI_IO_LOCK_EXCL */
  int64_t start;
  int64_t len;
  MioLock *next;
};

struct MioFile {
  char *name;
  char **blocks;
  int32_t cap;
  int64_t pos;
  int64_t size;
  int32_t blklen;
  MioLock *locks;
  char *spare;
  int64_t spare_cnt;
  MioFile *next;
};

/* Guards the links of g_files and the creation and removal of files; the
 * contents of one file are serialised by the I/O layer's resource mutex. */
pthread_mutex_t g_list_mutex = PTHREAD_MUTEX_INITIALIZER;
MioFile *g_files = nullptr; /* guarded by g_list_mutex */

class ListGuard {
 public:
  ListGuard() { pthread_mutex_lock(&g_list_mutex); }
  ~ListGuard() { pthread_mutex_unlock(&g_list_mutex); }
  ListGuard(const ListGuard &) = delete;
  ListGuard &operator=(const ListGuard &) = delete;
};

void badarg(const char *what) {
  eci_error_set(nullptr, 0, ECI_MIO_E_ARG, 0, "[MIO] invalid argument.(%s)", nullptr, 0, what);
}

void nomem(int64_t size) {
  eci_error_set(nullptr, 0, ECI_IO_E_MEMORY, 0, "Failed to allocate memory.(%lld)", nullptr, 0,
                (long long)size);
}

MioFile *file_of(int64_t fd) {
  if (fd <= 0) {
    badarg("descriptor");
    return nullptr;
  }
  return (MioFile *)(intptr_t)fd;
}

/* Caller holds g_list_mutex. */
MioFile *find(const char *name, MioFile ***link_out) {
  MioFile **link = &g_files;
  for (; *link != nullptr; link = &(*link)->next) {
    if (strcmp((*link)->name, name) == 0) {
      if (link_out != nullptr) *link_out = link;
      return *link;
    }
  }
  return nullptr;
}

void free_locks(MioFile *f) {
  while (f->locks != nullptr) {
    MioLock *next = f->locks->next;
    eci_g_memdrv.mem_free(f->locks);
    f->locks = next;
  }
}

void free_blocks(MioFile *f) {
  for (int32_t i = 0; i < f->cap; ++i) {
    eci_g_memdrv.mem_free(f->blocks[i]);
    f->blocks[i] = nullptr;
  }
}

/* Empties the file, keeping up to kSpareBytes of its blocks for reuse. */
void spare_blocks(MioFile *f) {
  const int64_t keep = kSpareBytes / f->blklen;
  for (int32_t i = 0; i < f->cap; ++i) {
    char *b = f->blocks[i];
    if (b == nullptr) continue;
    f->blocks[i] = nullptr;
    if (f->spare_cnt >= keep || f->blklen < (int32_t)sizeof(char *)) {
      eci_g_memdrv.mem_free(b);
      continue;
    }
    memcpy(b, &f->spare, sizeof(char *));
    f->spare = b;
    f->spare_cnt++;
  }
}

void free_spare(MioFile *f) {
  while (f->spare != nullptr) {
    char *b = f->spare;
    memcpy(&f->spare, b, sizeof(char *));
    eci_g_memdrv.mem_free(b);
  }
  f->spare_cnt = 0;
}

void free_file(MioFile *f) {
  free_blocks(f);
  free_spare(f);
  free_locks(f);
  eci_g_memdrv.mem_free(f->blocks);
  eci_g_memdrv.mem_free(f->name);
  eci_g_memdrv.mem_free(f);
}

void free_all(void) {
  ListGuard g;
  while (g_files != nullptr) {
    MioFile *next = g_files->next;
    free_file(g_files);
    g_files = next;
  }
}

/* Makes index idx fit in the block array, growing it by whole steps of
 * 256 entries; new entries are null. */
bool fit_index(MioFile *f, int64_t idx) {
  if (idx < f->cap) return true;
  if (idx >= INT32_MAX - kCapStep) return false;
  int32_t cap = f->cap;
  while (cap <= idx) cap += kCapStep;
  char **blocks = (char **)eci_g_memdrv.mem_malloc((uint64_t)cap * sizeof(char *));
  if (blocks == nullptr) {
    nomem((int64_t)cap * (int64_t)sizeof(char *));
    return false;
  }
  memcpy(blocks, f->blocks, (size_t)f->cap * sizeof(char *));
  memset(blocks + f->cap, 0, (size_t)(cap - f->cap) * sizeof(char *));
  eci_g_memdrv.mem_free(f->blocks);
  f->blocks = blocks;
  f->cap = cap;
  return true;
}

/* The block at idx, allocated when missing; a new block is zero-filled so
 * that a short write never leaves heap bytes readable behind it. */
char *get_block(MioFile *f, int64_t idx) {
  if (!fit_index(f, idx)) return nullptr;
  if (f->blocks[idx] == nullptr) {
    char *b = f->spare;
    if (b != nullptr) {
      memcpy(&f->spare, b, sizeof(char *));
      f->spare_cnt--;
    } else {
      b = (char *)eci_g_memdrv.mem_malloc((uint64_t)f->blklen);
    }
    if (b == nullptr) {
      nomem(f->blklen);
      return nullptr;
    }
    memset(b, 0, (size_t)f->blklen);
    f->blocks[idx] = b;
  }
  return f->blocks[idx];
}

/* Checks a transfer's arguments; false after recording 11501. */
bool check_xfer(const MioFile *f, const void *buf, int64_t len, int64_t off) {
  if (buf == nullptr || len <= 0 || off < 0) {
    badarg("buffer, length or offset");
    return false;
  }
  if (off % f->blklen != 0) {
    eci_error_set(nullptr, 0, ECI_MIO_E_ARG, 0,
                  "[MIO] offset not at a block boundary.(off:%lld blklen:%d)", nullptr, 0,
                  (long long)off, (int)f->blklen);
    return false;
  }
  return true;
}

int mio_init(void) {
  free_all();
  return 0;
}

int mio_end(void) {
  free_all();
  return 0;
}

int mio_remove(const char *path) {
  if (path == nullptr || path[0] == '\0') {
    badarg("path");
    return -1;
  }
  ListGuard g;
  MioFile **link = nullptr;
  MioFile *f = find(path, &link);
  if (f == nullptr) {
    eci_error_set(nullptr, 0, ECI_MIO_E_NOFILE, 0, "[MIO] no such memory file.(%s)", nullptr, 0,
                  path);
    return -1;
  }
  *link = f->next;
  free_file(f);
  return 0;
}

MioFile *new_file(const char *path, int32_t blklen) {
  MioFile *f = (MioFile *)eci_g_memdrv.mem_malloc(sizeof(MioFile));
  if (f == nullptr) {
    nomem((int64_t)sizeof(MioFile));
    return nullptr;
  }
  memset(f, 0, sizeof(*f));
  size_t n = strlen(path) + 1;
  f->name = (char *)eci_g_memdrv.mem_malloc(n);
  f->blocks = (char **)eci_g_memdrv.mem_malloc((uint64_t)kCapStep * sizeof(char *));
  if (f->name == nullptr || f->blocks == nullptr) {
    nomem((int64_t)n);
    eci_g_memdrv.mem_free(f->name);
    eci_g_memdrv.mem_free(f->blocks);
    eci_g_memdrv.mem_free(f);
    return nullptr;
  }
  memcpy(f->name, path, n);
  memset(f->blocks, 0, (size_t)kCapStep * sizeof(char *));
  f->cap = kCapStep;
  f->blklen = blklen;
  return f;
}

int64_t mio_open(const char *path, int flags, int, int64_t, int64_t blklen) {
  if (path == nullptr || path[0] == '\0' || blklen <= 0 || blklen > INT32_MAX) {
    badarg("path or block length");
    return -1;
  }
  ListGuard g;
  MioFile *f = find(path, nullptr);
  if (flags & ECI_IO_O_CREATE) {
    if (f != nullptr) {
      eci_error_set(nullptr, 0, ECI_MIO_E_EXISTS, 0, "[MIO] memory file exists.(%s)", nullptr, 0,
                    path);
      return -1;
    }
    f = new_file(path, (int32_t)blklen);
    if (f == nullptr) return -1;
    f->next = g_files;
    g_files = f;
  } else {
    if (f == nullptr) {
      eci_error_set(nullptr, 0, ECI_MIO_E_NOFILE, 0, "[MIO] no such memory file.(%s)", nullptr, 0,
                    path);
      return -1;
    }
    f->pos = 0;
  }
  return (int64_t)(intptr_t)f;
}

int mio_close(int64_t fd) {
  MioFile *f = file_of(fd);
  if (f == nullptr) return -1;
  f->pos = 0;
  return 0;
}

/* One block, or the first len bytes of it when len is shorter. */
int64_t mio_read(int64_t fd, void *buf, int64_t len, int64_t off) {
  MioFile *f = file_of(fd);
  if (f == nullptr || !check_xfer(f, buf, len, off)) return -1;
  f->pos = off;
  if (off > f->size) {
    eci_error_set(nullptr, 0, ECI_MIO_E_BEYOND, 0,
                  "[MIO] read beyond the size.(off:%lld size:%lld)", nullptr, 0, (long long)off,
                  (long long)f->size);
    return -1;
  }
  int64_t idx = off / f->blklen;
  if (idx >= f->cap || f->blocks[idx] == nullptr) {
    eci_error_set(nullptr, 0, ECI_MIO_E_NOBLOCK, 0, "[MIO] block missing.(block:%lld)", nullptr, 0,
                  (long long)idx);
    return -1;
  }
  int64_t n = len < f->blklen ? len : f->blklen;
  memcpy(buf, f->blocks[idx], (size_t)n);
  f->pos = off + f->blklen;
  return n;
}

/* One block, or the first len bytes of it when len is shorter; never more
 * than the caller's data. */
int64_t mio_write(int64_t fd, const void *data, int64_t len, int64_t off) {
  MioFile *f = file_of(fd);
  if (f == nullptr || !check_xfer(f, data, len, off)) return -1;
  f->pos = off;
  int64_t idx = off / f->blklen;
  char *b = get_block(f, idx);
  if (b == nullptr) {
    eci_error_set(nullptr, 0, ECI_MIO_E_WRITE, 0, "[MIO] block cannot be written.(block:%lld)",
                  nullptr, 0, (long long)idx);
    return -1;
  }
  int64_t n = len < f->blklen ? len : f->blklen;
  memcpy(b, data, (size_t)n);
  f->pos = off + f->blklen;
  if (f->size < f->pos) f->size = f->pos;
  return n;
}

int mio_exist(const char *path) {
  if (path == nullptr || path[0] == '\0') return 0;
  ListGuard g;
  return find(path, nullptr) != nullptr ? 1 : 0;
}

int64_t mio_size(int64_t fd) {
  MioFile *f = file_of(fd);
  return f != nullptr ? f->size : -1;
}

int mio_nop_fd(int64_t fd) { return file_of(fd) != nullptr ? 0 : -1; }

/* Only an empty file may be given blocks, and only a filled one emptied;
 * a file is never cut to a middle length. */
int mio_truncate(int64_t fd, int64_t len) {
  MioFile *f = file_of(fd);
  if (f == nullptr) return -1;
  if (len > 0) {
    if (f->size != 0) {
      eci_error_set(nullptr, 0, ECI_MIO_E_TRUNCATE, 0,
                    "[MIO] truncation refused.(size:%lld len:%lld)", nullptr, 0, (long long)f->size,
                    (long long)len);
      return -1;
    }
    int64_t count = len / f->blklen;
    for (int64_t i = 0; i < count; ++i) {
      if (get_block(f, i) == nullptr) {
        eci_error_set(nullptr, 0, ECI_MIO_E_TRUNCATE, 0,
                      "[MIO] truncation refused.(block %lld not allocated)", nullptr, 0,
                      (long long)i);
        return -1;
      }
    }
    f->size = count * f->blklen;
    f->pos = f->size;
    return 0;
  }
  if (f->size != 0) {
    spare_blocks(f);
    f->size = 0;
    f->pos = 0;
  }
  return 0;
}

/* End of a lock range, saturated so that huge lengths cannot wrap. */
int64_t range_end(int64_t start, int64_t len) {
  return len > INT64_MAX - start ? INT64_MAX : start + len;
}

bool check_range(int64_t start, int64_t len) {
  if (start < 0 || len < 0) {
    badarg("lock range");
    return false;
  }
  return true;
}

bool check_lock(int64_t fd, int type, int64_t start, int64_t len, MioFile **out) {
  MioFile *f = file_of(fd);
  if (f == nullptr || !check_range(start, len)) return false;
  if (type != ECI_IO_LOCK_SHARED && type != ECI_IO_LOCK_EXCL) {
    badarg("lock type");
    return false;
  }
  *out = f;
  return true;
}

/* The newest entry whose range holds all of [start, start + len). */
const MioLock *containing(const MioFile *f, int64_t start, int64_t len) {
  int64_t end = range_end(start, len);
  for (const MioLock *l = f->locks; l != nullptr; l = l->next) {
    if (l->start <= start && end <= range_end(l->start, l->len)) return l;
  }
  return nullptr;
}

/* Exclusive requests never conflict here: one process owns every memory
 * file, and the lock manager above arbitrates between its threads. */
int mio_lock(int64_t fd, int type, int64_t start, int64_t len) {
  MioFile *f;
  if (!check_lock(fd, type, start, len, &f)) return -1;
  if (type == ECI_IO_LOCK_SHARED) {
    const MioLock *held = containing(f, start, len);
    if (held != nullptr) return held->type == ECI_IO_LOCK_EXCL ? 1 : 0;
  }
  MioLock *l = (MioLock *)eci_g_memdrv.mem_malloc(sizeof(MioLock));
  if (l == nullptr) {
    nomem((int64_t)sizeof(MioLock));
    return -1;
  }
  l->type = type;
  l->start = start;
  l->len = len;
  l->next = f->locks;
  f->locks = l;
  return 0;
}

int mio_unlock(int64_t fd, int64_t start, int64_t len) {
  MioFile *f = file_of(fd);
  if (f == nullptr || !check_range(start, len)) return -1;
  if (start == 0 && len == 0) {
    free_locks(f);
    return 0;
  }
  int64_t end = range_end(start, len);
  MioLock **link = &f->locks;
  while (*link != nullptr) {
    MioLock *l = *link;
    if (l->start >= start && range_end(l->start, l->len) <= end) {
      *link = l->next;
      eci_g_memdrv.mem_free(l);
    } else {
      link = &l->next;
    }
  }
  return 0;
}

int mio_islock(int64_t fd, int type, int64_t start, int64_t len) {
  MioFile *f;
  if (!check_lock(fd, type, start, len, &f)) return -1;
  if (type != ECI_IO_LOCK_SHARED) return 0;
  const MioLock *held = containing(f, start, len);
  return held != nullptr && held->type == ECI_IO_LOCK_EXCL ? 1 : 0;
}

int mio_nop_path(const char *) { return 0; }

int mio_nop_path_mode(const char *, int) { return 0; }

int mio_nop_rename(const char *, const char *) { return 0; }

int mio_realpath(const char *path, char *out) {
  if (path == nullptr || out == nullptr) {
    badarg("path");
    return -1;
  }
  size_t n = strlen(path);
  if (n + sizeof(kRealPrefix) > PATH_MAX) {
    badarg("path too long");
    return -1;
  }
  memcpy(out, kRealPrefix, sizeof(kRealPrefix) - 1);
  memcpy(out + sizeof(kRealPrefix) - 1, path, n + 1);
  return 0;
}

int mio_isfile(const char *, eciiofinfo_t *) { return 0; }

void *mio_opendir(const char *) { return nullptr; }

int mio_closedir(void *) { return 0; }

int mio_readdir(void *, char *, int) { return 0; }

int mio_nop_mapf(eciiomapf_t *) { return 0; }

}  // namespace

extern "C" int64_t eci_io_drv_mio_write(int64_t fd, const void *data, int64_t len, int64_t off) {
  return mio_write(fd, data, len, off);
}

extern "C" const eciiodrv_t eci_g_iodrv_mio = {
    .name = "memory io",
    .id = 1,
    .init = mio_init,
    .end = mio_end,
    .remove = mio_remove,
    .open = mio_open,
    .close = mio_close,
    .read = mio_read,
    .write = mio_write,
    .exist = mio_exist,
    .size = mio_size,
    .sync = mio_nop_fd,
    .truncate = mio_truncate,
    .lock = mio_lock,
    .unlock = mio_unlock,
    .islock = mio_islock,
    .mkdir = mio_nop_path_mode,
    .rename = mio_nop_rename,
    .realpath = mio_realpath,
    .isdir = mio_nop_path,
    .isfile = mio_isfile,
    .opendir = mio_opendir,
    .closedir = mio_closedir,
    .readdir = mio_readdir,
    .rmdir = mio_nop_path,
    .fdatasync = mio_nop_fd,
    .mapf = mio_nop_mapf,
    .unmapf = mio_nop_mapf,
    .syncmapf = mio_nop_mapf,
    // Memory files have no directories to keep open: callers go by path.
    .openat = nullptr,
    .mkdirat = nullptr,
    .renameat = nullptr,
    .isfileat = nullptr,
    .writeback = nullptr,
    .journalled = nullptr,
};
