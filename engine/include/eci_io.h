/*
 * eci_io.h - the engine's I/O layer and its I/O drivers.
 *
 * Every file the engine touches is reached through a driver named by its
 * index in eci_g_iodrv_tbl: 0 the POSIX file driver, 1 the memory driver
 * that keeps whole files as block arrays in process memory. The layer on
 * top offers block files addressed by block number (with an optional
 * separate lock file under ECI_LOCK_FILE_DIR), LZ4-compressed blocks, plain
 * descriptor access, directory operations and memory-mapped files grown in
 * fixed steps.
 *
 * Results follow the engine convention: 0, a count or a handle on success;
 * -1 or null after recording an error in the calling thread's record
 * (eci_error.h). Calls that take an eciiores_t hold its mutex for their
 * whole duration; lock calls and the plain descriptor, path and directory
 * calls take no lock.
 */
#ifndef ECI_IO_H
#define ECI_IO_H

#include <dirent.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include "eci_dcomp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Constants -------------------------------------------------------- */

/* Driver indexes of eci_g_iodrv_tbl. */
#define ECI_IODRV_FIO 0
#define ECI_IODRV_MIO 1
#define ECI_IODRV_MAX 2

/* Storage types of the I/O parameter block. */
#define ECI_IO_STYPE_FILE 0
#define ECI_IO_STYPE_MEMORY 1
#define ECI_IO_STYPE_DEVICE 2

/* Open flags of the drivers' open operation. Neither read-only bit and no
 * create bit means read-write. */
#define ECI_IO_O_RDONLY 0x1
#define ECI_IO_O_CREATE 0x8  /* read-write, created when missing */
#define ECI_IO_O_RDONLY2 0x10
#define ECI_IO_O_EXCL 0x20   /* with ECI_IO_O_CREATE: refuse a file that exists */

/* Byte-range lock types. */
#define ECI_IO_LOCK_SHARED 1
#define ECI_IO_LOCK_EXCL 2

/* Flags of eci_io_mapf_open_or_create; the low four bits are the mapping
 * mode: 0 read-only, 1 write-only, anything else read-write. */
#define ECI_IO_MAPF_MODE_MASK 0xF
#define ECI_IO_MAPF_RDONLY 0x0
#define ECI_IO_MAPF_WRONLY 0x1
#define ECI_IO_MAPF_RDWR 0x2
#define ECI_IO_MAPF_NOT_EXIST 0x10   /* refuse an existing file */
#define ECI_IO_MAPF_MUST_EXIST 0x20  /* refuse a missing file */
#define ECI_IO_MAPF_FULL 0x100       /* size a new file to the maximum at once */

/* Error codes of the layer. Codes below 10000 are class SYS: the system
 * error text is appended to their messages. */
#define ECI_IO_E_MEMORY 1
#define ECI_IO_E_MUTEX 10
#define ECI_IO_E_SYSINIT 14
#define ECI_IO_E_CREATE 101
#define ECI_IO_E_OPEN 102
#define ECI_IO_E_CLOSE 103
#define ECI_IO_E_READ 104
#define ECI_IO_E_WRITE 105
#define ECI_IO_E_SYNC 107
#define ECI_IO_E_REMOVE 108
#define ECI_IO_E_SIZE 109
#define ECI_IO_E_DRVINIT 110
#define ECI_IO_E_LOCK 111
#define ECI_IO_E_UNLOCK 112
#define ECI_IO_E_ISLOCK 113
#define ECI_IO_E_TRUNCATE 114
#define ECI_IO_E_MKDIR 115
#define ECI_IO_E_RENAME 116
#define ECI_IO_E_MAP 118
#define ECI_IO_E_UNMAP 119
#define ECI_IO_E_COMPRESS 121
#define ECI_IO_E_UNCOMPRESS 122
#define ECI_IO_E_MAPF_SIZE 123
#define ECI_IO_E_OPENDIR 125
#define ECI_IO_E_CLOSEDIR 126
#define ECI_IO_E_READDIR 127
#define ECI_IO_E_RMDIR 128
#define ECI_IO_E_ARG 11101
#define ECI_IO_E_NODRV 11103
#define ECI_IO_E_MAPF_EXISTS 111101
#define ECI_IO_E_MAPF_MISSING 111102

/* Error codes of the memory driver (class INT). */
#define ECI_MIO_E_ARG 11501
#define ECI_MIO_E_EXISTS 11502
#define ECI_MIO_E_NOFILE 11503
#define ECI_MIO_E_BEYOND 11504
#define ECI_MIO_E_NOBLOCK 11505
#define ECI_MIO_E_WRITE 11506
#define ECI_MIO_E_TRUNCATE 11507

/* Lock file paths: data file path and lock directory limits. */
#define ECI_IO_PATH_MAX 511
#define ECI_IO_LOCKDIR_MAX 1023

/* ---- Records ---------------------------------------------------------- */

/* The I/O parameter block: the run of the workspace parameters from the use
 * type to the block size. Callers keep it alive while a file opened with it
 * is open; the layer never changes or frees it. */
typedef struct eciiopar {
    int32_t ip_utype;      /* use type */
    int32_t ip_stype;      /* ECI_IO_STYPE_... */
    int32_t ip_mtype;      /* manage type */
    char *ip_path;         /* directory of the workspace files */
    int32_t ip_mode;       /* permission bits of created files */
    int32_t ip_option;     /* open flags for an existing file */
    int32_t ip_devno;      /* DEVICE: device number */
    int32_t ip_secsz;      /* DEVICE: sector size in bytes */
    int64_t ip_startsec;   /* DEVICE: first sector of the workspace */
    int32_t ip_blksz;      /* block size in bytes */
} eciiopar_t;

/* One per open workspace; serialises the workspace's file operations. */
typedef struct eciiores {
    pthread_mutex_t *ir_mutex; /* guards every call that takes the resource */
    ecidcomp_t *ir_dcomp;      /* guarded by ir_mutex; reused output buffer */
} eciiores_t;

/* An open block file. */
typedef struct eciio {
    int32_t io_drv;            /* driver index */
    int32_t io_fileno;         /* workspace's number of the file; 0 is the data file */
    int64_t io_fd;             /* driver handle of the data file */
    int64_t io_lockfd;         /* driver handle of the lock file, -1 when none */
    const eciiopar_t *io_par;  /* not owned */
    int32_t io_wcnt;           /* block writes, failed ones included */
    int32_t io_rcnt;           /* block reads, failed ones included */
} eciio_t;

/* A memory-mapped file. Invariant: mf_addr is null exactly when mf_maplen
 * is 0. */
typedef struct eciiomapf {
    int64_t mf_fd;       /* -1 after close */
    int32_t mf_maplen;   /* bytes mapped, 0 when nothing is */
    void *mf_addr;
    int32_t mf_maxlen;   /* the file never grows past this */
    int32_t mf_step;     /* the file grows in multiples of this */
    int32_t mf_flags;    /* mapping mode, ECI_IO_MAPF_MODE_MASK bits */
} eciiomapf_t;

/* File information filled by the drivers' isfile. */
typedef struct eciiofinfo {
    int32_t fi_mode;
    int32_t fi_uid;
    int32_t fi_gid;
    int64_t fi_size;
    int64_t fi_atime;    /* seconds since 1970 */
    int64_t fi_mtime;
    int64_t fi_ctime;
    int32_t fi_errno;    /* 0, or why the path could not be examined */
} eciiofinfo_t;

/* An I/O driver. Slots without a result of their own return 0, or a
 * negative value on failure. */
typedef struct eciiodrv {
    /* Shown in listings. */
    const char *name;
    /* 0 file, 1 memory; eci_is_io_check_drv compares it. */
    int32_t id;
    /* At engine start; 0 or -1. */
    int (*init)(void);
    /* At engine end. */
    int (*end)(void);
    int (*remove)(const char *path);
    /* A descriptor or -1. ECI_IO_O_ flags; mode 0 means 0644. extra1 and
     * extra2: DEVICE device number and sector size; MEMORY none and the
     * block length. */
    int64_t (*open)(const char *path, int flags, int mode, int64_t extra1, int64_t extra2);
    int (*close)(int64_t fd);
    /* Bytes moved, or -1; a short count is returned as it is. */
    int64_t (*read)(int64_t fd, void *buf, int64_t len, int64_t off);
    /* Bytes moved, or -1; a short count is returned as it is. */
    int64_t (*write)(int64_t fd, const void *data, int64_t len, int64_t off);
    /* 1 or 0. */
    int (*exist)(const char *path);
    /* Bytes, or -1. */
    int64_t (*size)(int64_t fd);
    /* Flushes data and metadata. */
    int (*sync)(int64_t fd);
    int (*truncate)(int64_t fd, int64_t len);
    /* Without waiting: 0 held, 1 another holder conflicts, -1. */
    int (*lock)(int64_t fd, int type, int64_t start, int64_t len);
    int (*unlock)(int64_t fd, int64_t start, int64_t len);
    /* 1 another holder conflicts, 0 not, -1. */
    int (*islock)(int64_t fd, int type, int64_t start, int64_t len);
    int (*mkdir)(const char *path, int mode);
    int (*rename)(const char *oldpath, const char *newpath);
    /* Absolute path into out, which holds PATH_MAX bytes; 0 or -1. */
    int (*realpath)(const char *path, char *out);
    /* 1 for a directory, else 0. */
    int (*isdir)(const char *path);
    /* 1 for a regular file, else 0; fills info when given. */
    int (*isfile)(const char *path, eciiofinfo_t *info);
    /* A directory handle, or null. */
    void *(*opendir)(const char *path);
    int (*closedir)(void *dir);
    /* 1 with the next name in buf (cut to size - 1), 0 at the end, -1. */
    int (*readdir)(void *dir, char *buf, int size);
    int (*rmdir)(const char *path);
    /* Flushes the data only. */
    int (*fdatasync)(int64_t fd);
    /* Maps mf_maplen bytes from offset 0; sets mf_addr. */
    int (*mapf)(eciiomapf_t *mf);
    /* Unmaps when mapped; clears mf_addr. */
    int (*unmapf)(eciiomapf_t *mf);
    /* Writes the mapping back, synchronously. */
    int (*syncmapf)(eciiomapf_t *mf);
    /* The same as open, mkdir, rename and isfile for a name inside the
     * directory open as dirfd (opened with ECI_IO_O_RDONLY), without
     * looking up its path again. Null in a driver without directories of
     * its own; callers then go by path. */
    int64_t (*openat)(int64_t dirfd, const char *name, int flags, int mode);
    int (*mkdirat)(int64_t dirfd, const char *name, int mode);
    int (*renameat)(int64_t dirfd, const char *oldname, const char *newname);
    int (*isfileat)(int64_t dirfd, const char *name, eciiofinfo_t *info);
    /* Writes the file's dirty bytes to the device and waits until they
     * are there, without flushing the device's cache or the file's
     * metadata. Null where the driver has no such call. */
    int (*writeback)(int64_t fd);
    /* 1 when the file system holding the directory dirfd logs names and
     * block allocations in one ordered journal whose commits flush the
     * device first: a flush of a file then also makes durable every name
     * changed before it, and bytes written back (writeback) before a
     * rename reach the disk no later than the new name. 0 when not, or not
     * known; null in a driver without directories of its own. */
    int (*journalled)(int64_t dirfd);
} eciiodrv_t;

extern const eciiodrv_t eci_g_iodrv_fio;
extern const eciiodrv_t eci_g_iodrv_mio;
/* The drivers by index, then a null entry ending the table. */
extern const eciiodrv_t *eci_g_iodrv_tbl[ECI_IODRV_MAX + 1];

/* The memory driver's write operation, offered directly: writes into the
 * memory file whose descriptor is fd. */
int64_t eci_io_drv_mio_write(int64_t fd, const void *data, int64_t len, int64_t off);

/* ---- Set-up ----------------------------------------------------------- */

int eci_io_init(void);
void eci_io_end(void);
eciiores_t *eci_io_alloc_res(void);
void eci_io_free_res(eciiores_t *res);
int eci_is_io_exist_drv(int drv);
int eci_is_io_check_drv(int drv, int id);

/* ---- Block files (resource mutex held) -------------------------------- */

eciio_t *eci_io_create(int drv, const char *path, const eciiopar_t *par, int fileno,
                       eciiores_t *res);
eciio_t *eci_io_open(int drv, const char *path, const eciiopar_t *par, int fileno,
                     eciiores_t *res);
/* Closes both files and frees the record, also when a close fails. */
int eci_io_close(eciio_t *io, eciiores_t *res);
int eci_io_read(eciio_t *io, uint32_t bno, void *buf, eciiores_t *res);
int eci_io_write(eciio_t *io, uint32_t bno, const void *data, eciiores_t *res);
/* Writes count blocks from bno on, held back to back in data, with one
 * call of the driver. */
int eci_io_write_run(eciio_t *io, uint32_t bno, uint32_t count, const void *data,
                     eciiores_t *res);
int64_t eci_io_size(eciio_t *io, eciiores_t *res);
int eci_io_sync(eciio_t *io, eciiores_t *res);
/* As eci_io_sync, through the driver's fdatasync: the data and what is
 * needed to read it back (the file's size), not its times. */
int eci_io_datasync(eciio_t *io, eciiores_t *res);
int eci_io_truncate(eciio_t *io, int64_t len, eciiores_t *res);
int eci_io_remove_ext(int drv, const char *path, int with_lock, eciiores_t *res);
int eci_io_exists(int drv, const char *path, eciiores_t *res);
int eci_io_rename(int drv, const char *oldpath, const char *newpath, eciiores_t *res);

/* ---- Byte-range locks (the caller serialises) ------------------------- */

int eci_io_lock(eciio_t *io, int type, int64_t start, int64_t len);
int eci_io_unlock(eciio_t *io, int64_t start, int64_t len, int report);
int eci_io_islock(eciio_t *io, int type, int64_t start, int64_t len);

/* ---- Compressed blocks (resource mutex held) -------------------------- */

int eci_io_write_comp(eciio_t *io, int64_t off, const void *data, int32_t *outlen,
                      eciiores_t *res);
int eci_io_read_uncomp(eciio_t *io, int64_t off, void *buf, int32_t complen,
                       eciiores_t *res);

/* ---- Plain descriptors ------------------------------------------------ */

int64_t eci_io_open_d(int drv, const char *path, int flags);
int eci_io_close_d(int drv, int64_t fd);
int64_t eci_io_read_d(int drv, int64_t fd, void *buf, int64_t len, int64_t off);
int64_t eci_io_write_d(int drv, int64_t fd, const void *data, int64_t len, int64_t off);
/* mode 1 flushes the data only, any other mode data and metadata. */
int eci_io_sync_d(int drv, int64_t fd, int mode);

/* ---- Paths and directories -------------------------------------------- */

int eci_io_mkdir(int drv, const char *path, int mode);
int eci_io_rmdir_d(int drv, const char *path);
int eci_io_remove_d(int drv, const char *path);
int eci_io_exists_remove_d(int drv, const char *path);
int eci_io_isdir(int drv, const char *path);
int eci_io_isfile(int drv, const char *path, eciiofinfo_t *info);
void *eci_io_opendir(int drv, const char *path);
int eci_io_readdir(int drv, void *dir, char *buf, int size);
int eci_io_closedir(int drv, void *dir);
int eci_io_rename_d(int drv, const char *oldpath, const char *newpath);
/* A new absolute path from the memory driver; the caller frees it. */
char *eci_io_realpath(int drv, const char *path);
int eci_io_dir_sync(int drv, const char *dirpath, eciiores_t *res);
/* openat(2) and opendir(3) as the thread sanitizer sees them: in its builds
 * through open(2) (a name in a directory through the directory's
 * /proc/self/fd entry, resolved as openat resolves it) and fdopendir(3), so
 * that it starts every descriptor afresh; elsewhere the calls themselves.
 * For every part of the system that opens files beside the engine. */
int eci_sys_openat(int dirfd, const char *path, int oflags, mode_t mode);
DIR *eci_sys_opendir(const char *path);

/* ---- Mapped files (resource mutex held) ------------------------------- */

eciiomapf_t *eci_io_mapf_open_or_create(int drv, const char *path, int32_t maxlen,
                                        int32_t step, int flags, eciiores_t *res);
int eci_io_mapf_read(int drv, eciiomapf_t *mf, eciiores_t *res);
int eci_io_mapf_write(int drv, eciiomapf_t *mf, const void *data, int32_t len,
                      eciiores_t *res);
/* Unmaps, closes and frees the record, also when a step fails. */
int eci_io_mapf_close(int drv, eciiomapf_t *mf, eciiores_t *res);

#ifdef __cplusplus
}
#endif

#endif /* ECI_IO_H */
