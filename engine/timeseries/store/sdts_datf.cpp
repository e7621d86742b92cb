/*
 * sdts_datf.cpp - writing and reading the data files and hourly index
 * files of a stored database (layouts in sdts_datf.h), and the fault
 * lines every file fault leaves in the engine log.
 *
 * A part is written behind the file's recorded length, then the header
 * is rewritten to count it: until that last write the part is not in the
 * file, so a write cut short leaves only a tail that readers ignore and
 * the next append cuts. With FILE_SYNC an append flushes the part before
 * it writes the header. New data files are written whole under ".wdt"
 * and renamed; index files grow in place.
 *
 * The hour and minute directories of the last file written stay open
 * (struct Dirs), so that the next file of the minute is made with one
 * openat and one renameat, and a new minute with one mkdirat, instead of
 * a look-up of every level of the path. A directory whose entries change
 * is flushed once per synchronisation call (sdts_datf_flush_dirs), not
 * once per file; see there why that keeps every sample the call reports
 * on disk.
 *
 * A new data file costs one flush of the device where the file system
 * journals names with the file (ext3, ext4, XFS: the driver's journalled):
 *
 *   write ".wdt" --> writeback (bytes on the device, no flush)
 *     --> renameat to the name --> flush of the file (one journal commit:
 *     the blocks, the size and the new name; the commit flushes the device
 *     before it counts, so the name never reaches the disk before the bytes)
 *
 * Elsewhere it costs two: the file flushed before the rename, and its
 * directory after it.
 */
#include "sdts_datf.h"

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <vector>

#include "eci_crc.h"
#include "eci_dcomp.h"
#include "eci_error.h"
#include "eci_io.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "sdts_col_int.h"
#include "sdts_db_int.h"
#include "sdts_util.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "data files are read and written as little-endian images");
static_assert(sizeof(sdtsfhdr_t) == SDTS_DATF_HDR && offsetof(sdtsfhdr_t, start) == 16 &&
                  offsetof(sdtsfhdr_t, parts) == 24 && offsetof(sdtsfhdr_t, len) == 28,
              "file header layout");
static_assert(sizeof(sdtsphdr_t) == SDTS_DATF_PHDR && offsetof(sdtsphdr_t, crc) == 20, "part header layout");
static_assert(sizeof(sdtscent_t) == SDTS_DATF_ENT && offsetof(sdtscent_t, rate) == 24 &&
                  offsetof(sdtscent_t, iid) == 48,
              "column entry layout");

namespace {

constexpr char kSrc[] = "sdts_file.c";
constexpr char kKindLetter[] = "HML";
constexpr char kGroupLetter[] = "tab"; /* ".sdt", ".sda", ".sdb" */
constexpr int64_t kFileMax = INT32_MAX;
constexpr int kMsg = 256;

/* What LZ4 can at most make of n stored bytes: every input byte of a
 * block yields at most 255 output bytes, plus a literal run at the start. */
int64_t lz4_max_out(int64_t stored) { return stored * 255 + 64; }
/* LZ4's compress bound: a block never needs more than this. */
int64_t lz4_bound(int64_t raw) { return raw + raw / 255 + 16; }

using sdts::fail;
using sdts::zalloc;
constexpr auto release = sdts::mfree;

const eciiodrv_t *driver(uint32_t drv) { return drv < ECI_IODRV_MAX ? eci_g_iodrv_tbl[drv] : nullptr; }

/* strerror_r comes in a GNU form (returns the text) and an XSI form (fills
 * the buffer); these overloads take whichever the C library declares. */
[[maybe_unused]] const char *errtext(int rc, const char *buf) { return rc == 0 ? buf : ""; }
[[maybe_unused]] const char *errtext(const char *rc, const char *) { return rc != nullptr ? rc : ""; }

bool is(const char *a, const char *b) { return strcmp(a, b) == 0; }

uint16_t get_u16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

/* ---- writing ---- */

/* One part and where it goes. */
struct PartSrc {
    sdtsfhdr_t fhdr;          /* header of a new file: period, kind, start */
    int32_t n;                /* column entries */
    int32_t raw;              /* raw data length */
    const sdtscent_t *ents;
    const uint8_t *data;
};

/* The directories the writer keeps open between files and calls; fds of
 * the database's I/O driver, -1 when none. hour and min are the current
 * ones (keys YYYYMMDDhh and YYYYMMDDhhmm); due holds the directories no
 * longer current whose entries changed since the last flush, closed once
 * flushed.
 *
 *   no minute open --[sdts_write_datf: path look-up, mkdir as needed]--> hour and minute open
 *   minute open --[file of the same minute]--> openat / renameat in it
 *   minute open --[file of another minute]--> mkdirat in the hour, the old
 *     minute closed (or kept in due until its flush)
 *   a directory removed under us --[openat, mkdirat fail]--> forgotten,
 *     the path looked up again
 *   any --[sdts_datf_flush_dirs]--> every changed directory flushed once
 *   any --[sdts_datf_close_dirs, at close]--> all closed */
struct DirFd {
    int64_t fd = -1, key = -1;
    bool dirty = false; /* entries changed since the last flush */
};
struct Dirs {
    DirFd hour, min;
    std::vector<DirFd> due;
    /* The hour's file system journals names with the files (see the top
     * of this file), and the driver can write back without a flush. */
    bool one_flush = false;
};

struct WriteEnv {
    uint32_t drv;
    bool compress;            /* SYNC_DAT_COMP */
    bool fsync;               /* FILE_SYNC */
    ecidcomp_t **comp;        /* the database's context, made when first needed */
    char *msg;                /* receives the fault line's message, or null */
    Dirs *dirs;               /* directories kept open; null: everything by path */
};

/* Where a file goes: the name in a directory kept open (dir >= 0), or
 * the path alone; the path also names the file in fault lines. */
struct Place {
    int64_t dir;
    const char *name;
    const char *path;
};

Place by_path(const char *path) { return Place{-1, nullptr, path}; }

/* Results of put_part beyond 0 and -1. */
constexpr int kMovedAside = -2; /* the file's header was damaged; it is now path + ".bad" */
constexpr int kStaleDir = -3;   /* the directory kept open was removed: nothing written, nothing recorded */

/* A writer's fault line: fault flags 0, the message kept for the caller. */
int write_fault(const WriteEnv &env, const char *cls, const char *item, const char *path, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
int write_fault(const WriteEnv &env, const char *cls, const char *item, const char *path, const char *fmt, ...)
{
    char msg[kMsg];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (env.msg != nullptr) snprintf(env.msg, kMsg, "%s", msg);
    sdts_file_error(env.drv, 0, cls, "WR", item, path, msg);
    return -1;
}

/* Moves a file with a damaged header out of the way of the next write:
 * path + ".bad" is a name no listing takes. The file is kept for whoever
 * wants to look at it. */
int move_aside(const WriteEnv &env, const char *path, const char *item, const char *what)
{
    write_fault(env, "COR", item, path, "Data file corruption. %s", what);
    char bad[SDTS_DATF_PATH + 8];
    if ((size_t)snprintf(bad, sizeof bad, "%s.bad", path) < sizeof bad) eci_io_rename_d((int)env.drv, path, bad);
    return kMovedAside;
}

/* Writes len bytes at off; a short write is a fault. */
int put(const WriteEnv &env, int64_t fd, const char *path, const void *p, int64_t len, int64_t off)
{
    if (len <= 0) return 0;
    if (eci_io_write_d((int)env.drv, fd, p, len, off) == len) return 0;
    return write_fault(env, "ACC", "write", path, "Data file write error.(o:%lld,s:%lld)", (long long)off,
                       (long long)len);
}

/* Writes one part into path: a new file (truncated when it exists), or
 * an append behind the header's file length of an existing file of fsize
 * bytes. 0, -1, or kMovedAside. With keep (a new file under FILE_SYNC),
 * the bytes are written back instead of flushed and the file is left open
 * in *keep for the caller, which renames and then flushes it. */
int put_part(const WriteEnv &env, const Place &at, bool append, int64_t fsize, const PartSrc &src,
             int64_t *keep = nullptr)
{
    const int drv = (int)env.drv;
    const char *const path = at.path;
    const int64_t n = src.n, raw = src.raw;
    const int64_t plen = SDTS_DATF_PHDR + SDTS_DATF_ENT * n + raw;
    if (n < 0 || raw < 0 || (n > 0 && src.ents == nullptr) || (raw > 0 && src.data == nullptr) ||
        plen > kFileMax - SDTS_DATF_HDR) {
        eci_error_set(nullptr, 0, SDTS_E_DATF_FULL, 1, "a part of %lld entries and %lld bytes does not fit a data file",
                      nullptr, 0, (long long)n, (long long)raw);
        return -1;
    }

    sdtsphdr_t ph;
    memset(&ph, 0, sizeof ph);
    memcpy(ph.magic, "DSH", 4);
    ph.n = (int32_t)n;
    ph.raw = (int32_t)raw;
    ph.plen = (int32_t)plen;
    const ecicrcpiece_t pieces[2] = {{src.ents, (uint32_t)(SDTS_DATF_ENT * n)}, {src.data, (uint32_t)raw}};
    ph.crc = eci_crc_32c_array(pieces, 2);

    const void *body = src.data;
    int64_t blen = raw;
    if (env.compress && raw > 0) {
        if (*env.comp == nullptr && (*env.comp = eci_dcomp_create()) == nullptr) return -1;
        char *out = nullptr;
        int olen = 0;
        if (eci_dcomp_compress(*env.comp, src.data, (int)raw, &out, &olen) != 0) return -1;
        body = out;
        blen = olen;
        ph.stored = olen;
    }
    const int64_t part_bytes = SDTS_DATF_PHDR + SDTS_DATF_ENT * n + blen;

    const eciiodrv_t *d = driver(env.drv);
    if (d == nullptr) {
        eci_error_set(nullptr, 0, ECI_IO_E_ARG, 0, "[IO] no I/O driver %u", nullptr, 0, env.drv);
        return -1;
    }
    if (append && fsize < SDTS_DATF_HDR) return move_aside(env, path, "size", "Invalid file size.");
    int64_t fd;
    if (at.dir >= 0) {
        fd = d->openat(at.dir, at.name, append ? 0 : ECI_IO_O_CREATE, 0);
        // A directory removed while kept open takes no new name: the
        // caller looks its path up again.
        if (fd < 0 && errno == ENOENT && !append) return kStaleDir;
        if (fd < 0) eci_error_set(nullptr, 0, ECI_IO_E_OPEN, 0, "[IO] Failed to open file.(%s) ", nullptr, 0, path);
    } else {
        fd = eci_io_open_d(drv, path, append ? 0 : ECI_IO_O_CREATE);
    }
    if (fd < 0) return write_fault(env, "ACC", "open", path, "Data file open error.");

    sdtsfhdr_t fh;
    int64_t base;
    int rc = -1;
    if (!append) {
        // A ".wdt" left by an interrupted write may be longer than this one.
        if (d->truncate(fd, 0) != 0) {
            eci_error_set(nullptr, 0, ECI_IO_E_TRUNCATE, 0, "[IO] Failed to truncate file.(%s) ", nullptr, 0, path);
            write_fault(env, "ACC", "write", path, "Data file write error.(o:%lld,s:%lld)", 0LL, 0LL);
            goto done;
        }
        fh = src.fhdr;
        memcpy(fh.magic, "SDT", 4);
        memset(fh.zero, 0, sizeof fh.zero);
        fh.parts = 0;
        fh.len = SDTS_DATF_HDR;
    } else {
        if (eci_io_read_d(drv, fd, &fh, SDTS_DATF_HDR, 0) != SDTS_DATF_HDR) {
            write_fault(env, "ACC", "read", path, "Data file read error.(o:%d,s:%lld)", 0, (long long)SDTS_DATF_HDR);
            goto done;
        }
        const char *damage = nullptr, *item = nullptr;
        if (memcmp(fh.magic, "SDT", 4) != 0)
            damage = "file magic error", item = "magic";
        else if (fh.parts < 1 || fh.len <= SDTS_DATF_HDR)
            damage = "data counter error.", item = "counter";
        else if (fh.len > fsize)
            damage = "Invalid file size.", item = "size";
        if (damage != nullptr) {
            eci_io_close_d(drv, fd);
            return move_aside(env, path, item, damage);
        }
        // Bytes beyond the recorded length are a part whose header update
        // never happened; its writer failed and will write it again.
        if (fsize > fh.len && d->truncate(fd, fh.len) != 0) {
            eci_error_set(nullptr, 0, ECI_IO_E_TRUNCATE, 0, "[IO] Failed to truncate file.(%s) ", nullptr, 0, path);
            write_fault(env, "ACC", "write", path, "Data file write error.(o:%lld,s:%lld)", (long long)fh.len,
                        (long long)(fsize - fh.len));
            goto done;
        }
    }
    base = fh.len;
    if (base + part_bytes > kFileMax) {
        eci_error_set(nullptr, 0, SDTS_E_DATF_FULL, 1, "a part of %lld bytes would take %s past 2 GiB", nullptr, 0,
                      (long long)part_bytes, path);
        write_fault(env, "ACC", "write", path, "Data file size limit exceeded.(o:%lld,s:%lld)", (long long)base,
                    (long long)part_bytes);
        goto done;
    }
    if (put(env, fd, path, &ph, SDTS_DATF_PHDR, base) != 0 ||
        put(env, fd, path, src.ents, SDTS_DATF_ENT * n, base + SDTS_DATF_PHDR) != 0 ||
        put(env, fd, path, body, blen, base + SDTS_DATF_PHDR + SDTS_DATF_ENT * n) != 0)
        goto done;
    // An existing file's header must not reach the disk before the part it
    // counts: the page cache writes back in any order, and a header
    // counting a part that a power cut lost makes the whole file, with the
    // parts written before, read as damaged. A new file is not seen before
    // its rename, which follows the flush below.
    if (append && env.fsync && eci_io_sync_d(drv, fd, 0) != 0) {
        write_fault(env, "ACC", "write", path, "Data file write error.(o:%lld,s:%lld)", (long long)base,
                    (long long)part_bytes);
        goto done;
    }
    {
        const sdtsfhdr_t before = fh;
        fh.parts++;
        fh.len = (int32_t)(base + part_bytes);
        if (put(env, fd, path, &fh, SDTS_DATF_HDR, 0) != 0) goto done;
        if (keep != nullptr && !append) {
            if (d->writeback(fd) != 0) {
                eci_error_set(nullptr, 0, ECI_IO_E_SYNC, 0, "[IO] Failed to write back file.(%s) ", nullptr, 0, path);
                write_fault(env, "ACC", "write", path, "Data file write error.(o:%lld,s:%lld)", 0LL, (long long)fh.len);
                goto done;
            }
            *keep = fd;
            return 0;
        }
        if (env.fsync && eci_io_sync_d(drv, fd, 0) != 0) {
            write_fault(env, "ACC", "write", path, "Data file write error.(o:%lld,s:%lld)", 0LL, (long long)fh.len);
            // The caller writes the part again; a header that may have
            // reached the disk would count it twice, so the old one is put
            // back (its tail is cut by that next write).
            if (eci_io_write_d(drv, fd, &before, SDTS_DATF_HDR, 0) == SDTS_DATF_HDR) eci_io_sync_d(drv, fd, 0);
            goto done;
        }
    }
    rc = 0;
done:
    if (eci_io_close_d(drv, fd) != 0 && rc == 0)
        rc = write_fault(env, "ACC", "write", path, "Data file write error.(o:%lld,s:%lld)", 0LL, (long long)fh.len);
    return rc;
}

WriteEnv env_of(sdtsdb_t *db, char *msg)
{
    WriteEnv e;
    e.drv = db->io_drv;
    e.compress = (db->flags & SDTS_DBF_SYNC_DAT_COMP) != 0;
    e.fsync = db->sync->file_sync != 0;
    e.comp = &db->comp;
    e.msg = msg;
    e.dirs = nullptr;
    const eciiodrv_t *d = driver(e.drv);
    if (d != nullptr && d->openat != nullptr && d->mkdirat != nullptr && d->renameat != nullptr &&
        d->isfileat != nullptr) {
        if (db->sync->dirs == nullptr) db->sync->dirs = new (std::nothrow) Dirs();
        e.dirs = (Dirs *)db->sync->dirs;
    }
    return e;
}

/* Makes a new name in the directory of path durable; best effort, the
 * file's own data is already flushed. */
void sync_parent(uint32_t drv, const char *path)
{
    char dir[SDTS_DATF_PATH];
    const char *slash = strrchr(path, '/');
    size_t n = slash != nullptr ? (size_t)(slash - path) : 0;
    if (n == 0 || n >= sizeof dir) return;
    memcpy(dir, path, n);
    dir[n] = '\0';
    int64_t fd = eci_io_open_d((int)drv, dir, ECI_IO_O_RDONLY);
    if (fd < 0) return;
    eci_io_sync_d((int)drv, fd, 0);
    eci_io_close_d((int)drv, fd);
}

/* The directory of path, open, joins the directories flushed by the next
 * sdts_datf_flush_dirs; when it cannot be opened it is flushed by path
 * now (best effort, as sync_parent). */
void due_parent(const WriteEnv &env, const char *path)
{
    char dir[SDTS_DATF_PATH];
    const char *slash = strrchr(path, '/');
    size_t n = slash != nullptr ? (size_t)(slash - path) : 0;
    if (n == 0 || n >= sizeof dir) return;
    memcpy(dir, path, n);
    dir[n] = '\0';
    const eciiodrv_t *d = driver(env.drv);
    int64_t fd = d != nullptr ? d->open(dir, ECI_IO_O_RDONLY, 0, 0, 0) : -1;
    if (fd < 0) return;
    DirFd f;
    f.fd = fd;
    f.dirty = true;
    env.dirs->due.push_back(f);
}

/* Lets go of a current directory: closed, or kept until its flush. */
void retire(const WriteEnv &env, DirFd &f)
{
    if (f.fd >= 0) {
        if (f.dirty) env.dirs->due.push_back(f);
        else eci_io_close_d((int)env.drv, f.fd);
    }
    f = DirFd();
}

int64_t hour_key(const ecictime_t &ct)
{
    return (((int64_t)ct.year * 100 + ct.month) * 100 + ct.day) * 100 + ct.hour;
}

/* Creates a directory level when it is missing. A new level is made
 * durable in its parent: flushing the minute directory after the rename
 * keeps the file's name, not the minute directory's own. */
int ensure_dir(const WriteEnv &env, const char *path)
{
    if (eci_io_isdir((int)env.drv, path)) return 0;
    if (eci_io_mkdir((int)env.drv, path, 0777) == 0) {
        if (env.fsync && env.dirs != nullptr) due_parent(env, path);
        else if (env.fsync) sync_parent(env.drv, path);
        return 0;
    }
    // Another writer may have made it in between.
    if (eci_io_isdir((int)env.drv, path)) return 0;
    return write_fault(env, "ACC", "mkdir", path, "Create directory error.");
}

int path_too_long(const char *what)
{
    eci_error_set(nullptr, 0, SDTS_E_DBPATH, 0, "data file path too long: %s", nullptr, 0, what);
    return -1;
}

/* Calendar time of an interval start in the tree's zone. */
int interval_ctime(const sdtsdb_t *db, uint64_t start_s, ecictime_t *ct)
{
    uint64_t us = start_s * 1000000ull;
    return eci_etime_cvt_ctime(&us, ct, (db->flags & SDTS_DBF_SYNC_DIR_UTC) != 0 ? 1 : 0);
}

/* Appends "/YYYY/MM/DD/hh" (levels 4) or "/YYYY/MM/DD/hh/mm" (5) to
 * DB_PATH in path; with mk each level is created when missing. Returns
 * the length, or -1. */
int tree_path(const WriteEnv *mk, const sdtsdb_t *db, const ecictime_t *ct, int levels, char *path, size_t size)
{
    const int v[5] = {ct->year, ct->month, ct->day, ct->hour, ct->minute};
    int len = snprintf(path, size, "%s", db->path);
    if (len < 0 || (size_t)len >= size) return path_too_long(db->path);
    for (int i = 0; i < levels; i++) {
        int k = snprintf(path + len, size - (size_t)len, i == 0 ? "/%04d" : "/%02d", v[i]);
        if (k < 0 || (size_t)k >= size - (size_t)len) return path_too_long(db->path);
        len += k;
        if (mk != nullptr && ensure_dir(*mk, path) != 0) return -1;
    }
    return len;
}

bool kind_group_ok(int kidx, int group) { return kidx >= 0 && kidx <= 2 && group >= 0 && group <= 2; }

/* A new name in the directory of at is made durable: by the next flush
 * of a directory kept open, else by flushing the directory now. */
void name_made(const WriteEnv &env, const Place &at)
{
    if (!env.fsync) return;
    if (at.dir >= 0 && env.dirs != nullptr) {
        if (at.dir == env.dirs->min.fd) env.dirs->min.dirty = true;
        else if (at.dir == env.dirs->hour.fd) env.dirs->hour.dirty = true;
        return;
    }
    sync_parent(env.drv, at.path);
}

bool file_at(const WriteEnv &env, const Place &at, eciiofinfo_t *fi)
{
    if (at.dir >= 0) return driver(env.drv)->isfileat(at.dir, at.name, fi) == 1;
    return eci_io_isfile((int)env.drv, at.path, fi) != 0;
}

/* Appends an index record to the index file at (created when missing):
 * 0, -1, or kStaleDir. */
int write_idx(const WriteEnv &env, const Place &at, uint64_t start_s, int kidx, int32_t period, const char *name,
              const uint16_t *ids, int32_t count)
{
    if (name == nullptr || strlen(name) != SDTS_DATF_NAME || count < 0 || count > UINT16_MAX ||
        (count > 0 && ids == nullptr) || kidx < 0 || kidx > 2) {
        fail(SDTS_E_RANGECNT);
        return -1;
    }
    const int32_t raw = SDTS_DATF_IREC + 2 * count;
    uint8_t *rec = (uint8_t *)zalloc((uint64_t)raw);
    if (rec == nullptr) return -1;
    memcpy(rec, &start_s, 8);
    rec[8] = (uint8_t)kidx;
    rec[9] = (uint8_t)period;
    memcpy(rec + 10, name, SDTS_DATF_NAME + 1);
    rec[34] = (uint8_t)count;
    rec[35] = (uint8_t)(count >> 8);
    for (int32_t i = 0; i < count; i++) {
        rec[36 + 2 * i] = (uint8_t)ids[i];
        rec[37 + 2 * i] = (uint8_t)(ids[i] >> 8);
    }
    PartSrc src;
    memset(&src, 0, sizeof src);
    src.fhdr.period = SDTS_DATF_IPERIOD;
    src.fhdr.kind = SDTS_DATF_IKIND;
    src.fhdr.start = start_s;
    src.raw = raw;
    src.data = rec;
    eciiofinfo_t fi;
    int rc;
    bool fresh = !file_at(env, at, &fi);
    rc = fresh ? 0 : put_part(env, at, true, fi.fi_size, src);
    // A damaged index file is kept aside; the hour's index starts again
    // with this record.
    if (rc == kMovedAside) fresh = true;
    if (fresh) {
        rc = put_part(env, at, false, 0, src);
        if (rc == 0) name_made(env, at);
        // Written in place, a new index file cut short would read as damaged.
        if (rc != 0 && rc != kStaleDir) eci_io_exists_remove_d((int)env.drv, at.path);
    }
    release(rec);
    return rc == 0 || rc == kStaleDir ? rc : -1;
}

/* The hour and minute directories of ct open in env.dirs, each made when
 * missing; dpath holds DB_PATH/YYYY/MM/DD/hh/mm, hlen chars of it the
 * hour's path. 0, -1, or kStaleDir (the hour directory kept open was
 * removed; it is forgotten). */
int open_minute(const WriteEnv &env, const sdtsdb_t *db, const ecictime_t &ct, const char *dpath, int hlen)
{
    Dirs &ds = *env.dirs;
    const eciiodrv_t *d = driver(env.drv);
    const int64_t hk = hour_key(ct), mk = hk * 100 + ct.minute;
    if (ds.min.fd >= 0 && ds.min.key == mk) return 0;
    retire(env, ds.min);
    if (ds.hour.fd < 0 || ds.hour.key != hk) {
        retire(env, ds.hour);
        char hpath[SDTS_DATF_PATH];
        if (tree_path(&env, db, &ct, 4, hpath, sizeof hpath) < 0) return -1;
        int64_t fd = d->open(hpath, ECI_IO_O_RDONLY, 0, 0, 0);
        if (fd < 0) {
            eci_error_set(nullptr, 0, ECI_IO_E_OPEN, 0, "[IO] Failed to open file.(%s) ", nullptr, 0, hpath);
            return write_fault(env, "ACC", "mkdir", hpath, "Create directory error.");
        }
        ds.hour.fd = fd;
        ds.hour.key = hk;
        ds.one_flush = d->writeback != nullptr && d->journalled != nullptr && d->journalled(fd) == 1;
    }
    const char *mm = dpath + hlen + 1;
    if (d->mkdirat(ds.hour.fd, mm, 0777) == 0) {
        if (env.fsync) ds.hour.dirty = true;
    } else if (errno != EEXIST) {
        if (errno == ENOENT) {
            retire(env, ds.hour);
            return kStaleDir;
        }
        eci_error_set(nullptr, 0, ECI_IO_E_MKDIR, 0, "[IO] Failed to make directory.(%s) ", nullptr, 0, dpath);
        return write_fault(env, "ACC", "mkdir", dpath, "Create directory error.");
    }
    int64_t fd = d->openat(ds.hour.fd, mm, ECI_IO_O_RDONLY, 0);
    if (fd < 0) {
        if (errno == ENOENT) {
            retire(env, ds.hour);
            return kStaleDir;
        }
        eci_error_set(nullptr, 0, ECI_IO_E_OPEN, 0, "[IO] Failed to open file.(%s) ", nullptr, 0, dpath);
        return write_fault(env, "ACC", "mkdir", dpath, "Create directory error.");
    }
    ds.min.fd = fd;
    ds.min.key = mk;
    return 0;
}

/* One write of sdts_write_datf: 0, -1, or kStaleDir. */
int write_datf_once(sdtsdb_t *db, const WriteEnv &env, const ecictime_t &ct, uint64_t start_s, int kidx, int group,
                    char *dpath, char *tpath)
{
    sdtsdatimg_t &img = db->sync->img;
    const bool kept = env.dirs != nullptr;
    // With the directories kept open the path is only written out; by path
    // each level is looked up and made as needed.
    int len = tree_path(kept ? nullptr : &env, db, &ct, 5, dpath, SDTS_DATF_PATH);
    if (len < 0) return -1;
    if (kept) {
        int r = open_minute(env, db, ct, dpath, len - 3);
        if (r != 0) return r;
    }
    create_filename(dpath + len, &ct, img.fhdr.period, kidx, group, 1);
    const char *name = dpath + len + 1;

    // The index record goes first: should the data part then fail, the
    // retry adds a second record of the same file, which listings merge,
    // whereas a data part written without its record would be hidden from
    // the readers that go by the index.
    if (img.id_cnt > 0) {
        if (sdts_create_idxf_path(db, start_s, group, tpath, SDTS_DATF_PATH) != 0) return -1;
        const Place at{kept ? env.dirs->hour.fd : -1, strrchr(tpath, '/') + 1, tpath};
        int r = write_idx(env, at, start_s, kidx, img.fhdr.period, name, img.ids, img.id_cnt);
        if (r != 0) return r;
    }

    const Place data{kept ? env.dirs->min.fd : -1, name, dpath};
    PartSrc src;
    src.fhdr = img.fhdr;
    src.n = img.phdr.n;
    src.raw = img.phdr.raw;
    src.ents = img.ents;
    src.data = (const uint8_t *)db->wrbuf;
    if (src.raw > db->wrbsz) {
        fail(SDTS_E_DATF_FULL);
        return -1;
    }
    eciiofinfo_t fi;
    if (file_at(env, data, &fi)) {
        int r = put_part(env, data, true, fi.fi_size, src);
        if (r == kMovedAside) {
            eci_error_set(nullptr, 0, SDTS_E_DATF_CORRUPT, 1, "data file %s has a damaged header; moved aside",
                          nullptr, 0, dpath);
            return -1;
        }
        return r;
    }

    const size_t dlen = strlen(dpath); // fits with ".wdt": checked by the caller
    memcpy(tpath, dpath, dlen);
    memcpy(tpath + dlen, ".wdt", 5);
    const Place tmp{data.dir, strrchr(tpath, '/') + 1, tpath};
    const int drv = (int)db->io_drv;
    int64_t open_fd = -1; // the ".wdt" written back, not yet flushed
    const bool one_flush = kept && env.fsync && env.dirs->one_flush;
    int r = put_part(env, tmp, false, 0, src, one_flush ? &open_fd : nullptr);
    if (r == kStaleDir) return r;
    if (r != 0) {
        eci_io_exists_remove_d(drv, tpath);
        return -1;
    }
    const int moved =
        kept ? driver(env.drv)->renameat(data.dir, tmp.name, data.name) : eci_io_rename_d(drv, tpath, dpath);
    if (moved != 0) {
        if (open_fd >= 0) eci_io_close_d(drv, open_fd);
        if (kept) eci_error_set(nullptr, 0, ECI_IO_E_RENAME, 0, "[IO] Failed to rename file.(%s) ", nullptr, 0, tpath);
        return write_fault(env, "ACC", "rename", dpath, "Rename file error.");
    }
    if (open_fd < 0) {
        name_made(env, data); // the rename is durable once the directory is
        return 0;
    }
    // One commit makes the bytes, the size and the name durable together.
    // fsync, not fdatasync: the rename changed only the file's times and its
    // directory, which a data flush may leave out of the commit.
    const int synced = eci_io_sync_d(drv, open_fd, 0);
    // After a good flush a failing close loses nothing; after a failed one
    // the file is closed all the same.
    eci_io_close_d(drv, open_fd);
    if (synced == 0) {
        // That commit also holds every name made before it: the levels, the
        // minute and index files made on the way here need no flush of
        // their own.
        for (DirFd *f : {&env.dirs->hour, &env.dirs->min}) f->dirty = false;
        for (DirFd &f : env.dirs->due) eci_io_close_d(drv, f.fd);
        env.dirs->due.clear();
    } else {
        // The call fails and the next one writes the interval again: as a
        // new file, not as a second part of this one, whose bytes may not
        // be on the disk.
        eci_io_exists_remove_d(drv, dpath);
        return write_fault(env, "ACC", "write", dpath, "Data file write error.(o:%lld,s:%lld)", 0LL,
                           (long long)(SDTS_DATF_HDR + SDTS_DATF_PHDR + SDTS_DATF_ENT * (int64_t)src.n + src.raw));
    }
    return 0;
}

} // namespace

extern "C" {

uint32_t sdts_datf_fflags(const sdtsdb_t *db)
{
    uint32_t f = 0;
    if (db != nullptr && db->sync != nullptr) {
        if (db->sync->file_corrupt & SDTS_FC_STOP) f |= SDTS_FF_STOP;
        if (db->sync->file_corrupt & SDTS_FC_REMOVE) f |= SDTS_FF_REMOVE;
    }
    return f;
}

int sdts_file_error(uint32_t drv, uint32_t fflags, const char *cls, const char *op, const char *item,
                    const char *path, const char *msg)
{
    if (cls == nullptr) cls = "";
    if (op == nullptr) op = "";
    if (item == nullptr) item = "";
    if (path == nullptr) path = "";
    if (msg == nullptr) msg = "";
    const bool acc = is(cls, "ACC"), cor = is(cls, "COR"), intr = is(cls, "INT");
    int code = 0, eno = 0;
    char ebuf[128];
    const char *etext = "";
    if (acc) {
        if (is(item, "stat")) {
            code = SDTS_E_DATF_STAT;
        } else if (const ecieinf_t *e = eci_error_get_last_einf()) {
            code = e->code;
            eno = e->err_no;
        }
        if (eno > 0) etext = errtext(strerror_r(eno, ebuf, sizeof ebuf), ebuf);
    } else if (cor) {
        code = is(item, "wdt") ? SDTS_E_DATF_WDT : SDTS_E_DATF_CORRUPT;
    }
    const char *note = "";
    if ((fflags & SDTS_FF_REMOVE) != 0 && ((cor && is(op, "RD")) || intr) && path[0] != '\0' &&
        eci_io_remove_d((int)drv, path) == 0)
        note = " remove file.";
    if (etext[0] != '\0')
        eci_log_print(ECI_LOG_WARN, 0, kSrc, __LINE__, "[%s:%s:%s][%s][%d:%d]%s%s(%s)", cls, op, item, path, code, eno,
                      msg, note, etext);
    else
        eci_log_print(ECI_LOG_WARN, 0, kSrc, __LINE__, "[%s:%s:%s][%s][%d:%d]%s%s", cls, op, item, path, code, eno, msg,
                      note);
    if ((fflags & SDTS_FF_STOP) == 0) return 0;
    if (!acc || code == SDTS_E_DATF_STAT)
        eci_error_set(nullptr, 0, intr ? SDTS_E_DATF_WDT : code, 1, "%s %s", nullptr, 0, msg, path);
    return -1;
}

int create_filename(char *out, const ecictime_t *ct, int32_t period, int kidx, int group, int slash)
{
    char sfx[5] = ".sdt";
    if (group > 0) sfx[3] = kGroupLetter[group];
    return sprintf(out, "%s%04d%02d%02d%02d%02d%02d_%02d_%c%s", slash ? "/" : "", ct->year % 10000, ct->month,
                   ct->day, ct->hour, ct->minute, ct->second, period % 100, kKindLetter[kidx], sfx);
}

int sdts_create_datf_path(sdtsdb_t *db, uint64_t start_s, int kidx, int group, char *path, size_t size, char *name)
{
    if (db == nullptr || db->path == nullptr || db->sync == nullptr || path == nullptr || !kind_group_ok(kidx, group)) {
        fail(SDTS_E_RANGECNT);
        return -1;
    }
    ecictime_t ct;
    if (interval_ctime(db, start_s, &ct) != 0) return -1;
    int len = tree_path(nullptr, db, &ct, 5, path, size);
    if (len < 0) return -1;
    char nm[32];
    int k = create_filename(nm, &ct, db->sync->period[kidx], kidx, group, 1);
    if ((size_t)(len + k) >= size) return path_too_long(db->path);
    memcpy(path + len, nm, (size_t)k + 1);
    if (name != nullptr) memcpy(name, nm + 1, (size_t)k);
    return 0;
}

int sdts_create_idxf_path(sdtsdb_t *db, uint64_t start_s, int group, char *path, size_t size)
{
    if (db == nullptr || db->path == nullptr || path == nullptr || !kind_group_ok(0, group)) {
        fail(SDTS_E_RANGECNT);
        return -1;
    }
    ecictime_t ct;
    if (interval_ctime(db, start_s, &ct) != 0) return -1;
    int len = tree_path(nullptr, db, &ct, 4, path, size);
    if (len < 0) return -1;
    ecictime_t hour = ct;
    hour.minute = 0;
    hour.second = 0;
    char nm[32];
    int k = create_filename(nm, &hour, SDTS_DATF_IPERIOD, 0, group, 1);
    nm[1 + 18] = 'I'; // the kind letter, behind the leading "/"
    if ((size_t)(len + k) >= size) return path_too_long(db->path);
    memcpy(path + len, nm, (size_t)k + 1);
    return 0;
}

int write_file(sdtsdb_t *db, const char *path, int append, int64_t offset, char *msg)
{
    if (db == nullptr || db->sync == nullptr || path == nullptr) {
        fail(SDTS_E_HANDLE);
        return -1;
    }
    const sdtsdatimg_t &img = db->sync->img;
    PartSrc src;
    src.fhdr = img.fhdr;
    src.n = img.phdr.n;
    src.raw = img.phdr.raw;
    src.ents = img.ents;
    src.data = (const uint8_t *)db->wrbuf;
    if (src.raw > db->wrbsz) {
        fail(SDTS_E_DATF_FULL);
        return -1;
    }
    int rc = put_part(env_of(db, msg), by_path(path), append != 0, offset, src);
    if (rc == kMovedAside) {
        // The part is not written: the caller keeps it for the new file
        // its next write starts.
        eci_error_set(nullptr, 0, SDTS_E_DATF_CORRUPT, 1, "data file %s has a damaged header; moved aside", nullptr,
                      0, path);
        return -1;
    }
    return rc;
}

int sdts_write_idxf(sdtsdb_t *db, const char *path, uint64_t start_s, int kidx, int32_t period, const char *name,
                    const uint16_t *ids, int32_t count)
{
    if (db == nullptr || db->sync == nullptr || path == nullptr) {
        fail(SDTS_E_RANGECNT);
        return -1;
    }
    WriteEnv env = env_of(db, nullptr);
    env.dirs = nullptr; // by path, flushed at once
    return write_idx(env, by_path(path), start_s, kidx, period, name, ids, count) == 0 ? 0 : -1;
}

int sdts_write_datf(sdtsdb_t *db, int kidx, uint64_t start_s, int group, char *path)
{
    if (db == nullptr || db->sync == nullptr || db->path == nullptr || path == nullptr || !kind_group_ok(kidx, group) ||
        db->sync->img.phdr.n < 1 || (db->sync->img.phdr.raw > 0 && db->wrbuf == nullptr)) {
        fail(SDTS_E_RANGECNT);
        return -1;
    }
    sdtssync_t *s = db->sync;
    sdtsdatimg_t &img = s->img;
    WriteEnv env = env_of(db, nullptr);
    ecictime_t ct;
    if (interval_ctime(db, start_s, &ct) != 0) return -1;

    memset(&img.fhdr, 0, sizeof img.fhdr);
    memcpy(img.fhdr.magic, "SDT", 4);
    img.fhdr.period = s->period[kidx];
    img.fhdr.kind = (uint8_t)kidx;
    img.fhdr.start = start_s;

    // "/YYYY/MM/DD/hh/mm", "/", the name and ".wdt" must fit behind DB_PATH.
    if (strlen(db->path) + 17 + 1 + SDTS_DATF_NAME + 4 >= SDTS_DATF_PATH) return path_too_long(db->path);
    char *const dpath = path, *const tpath = path + SDTS_DATF_PATH;
    int r = write_datf_once(db, env, ct, start_s, kidx, group, dpath, tpath);
    if (r == kStaleDir) {
        // A directory kept open was removed (old data deleted, the tree
        // moved): forget them and look the path up again.
        retire(env, env.dirs->min);
        retire(env, env.dirs->hour);
        r = write_datf_once(db, env, ct, start_s, kidx, group, dpath, tpath);
        if (r == kStaleDir) {
            eci_error_set(nullptr, 0, ECI_IO_E_OPEN, 0, "[IO] Failed to open file.(%s) ", nullptr, 0, dpath);
            r = write_fault(env, "ACC", "open", dpath, "Data file open error.");
        }
    }
    return r == 0 ? 0 : -1;
}

/* Why one flush per directory and call is enough. A sample counts as
 * synchronised when sdts_sync_db returns 0, and this flush runs before
 * that return (and before the dictionary state is persisted). By then
 * every data file the call wrote was flushed itself (put_part) before its
 * name appeared by the rename, so any name that survives a power cut
 * leads to complete contents; and every directory in which the call made
 * a name (a level, a data file, an index file) is flushed here once,
 * after the last name it got, which makes all of them durable: a
 * directory's flush covers every change of its entries before it. A cut
 * before this flush can lose only names made in this call, whose samples
 * the call never reported; names of earlier calls were flushed by those.
 * A failed flush leaves the directory due, so the call fails and every
 * later call flushes it again before it can report anything.
 *
 * On a journalling file system a new data file's name is not left to this
 * flush: the file was renamed after its bytes were written back and then
 * flushed, a commit that holds its name and every name made before it
 * (write_datf_once); what is left due here was made after the last such
 * flush. */
int sdts_datf_flush_dirs(sdtsdb_t *db)
{
    if (db == nullptr || db->sync == nullptr || db->sync->dirs == nullptr) return 0;
    Dirs &ds = *(Dirs *)db->sync->dirs;
    const int drv = (int)db->io_drv;
    int rc = 0;
    for (DirFd *f : {&ds.hour, &ds.min}) {
        if (f->fd < 0 || !f->dirty) continue;
        if (eci_io_sync_d(drv, f->fd, 0) != 0) rc = -1;
        else f->dirty = false;
    }
    std::vector<DirFd> left;
    for (DirFd &f : ds.due) {
        if (eci_io_sync_d(drv, f.fd, 0) != 0) {
            rc = -1;
            left.push_back(f);
        } else {
            eci_io_close_d(drv, f.fd);
        }
    }
    ds.due.swap(left);
    return rc;
}

void sdts_datf_close_dirs(sdtsdb_t *db)
{
    if (db == nullptr || db->sync == nullptr || db->sync->dirs == nullptr) return;
    Dirs *ds = (Dirs *)db->sync->dirs;
    const int drv = (int)db->io_drv;
    for (DirFd *f : {&ds->hour, &ds->min})
        if (f->fd >= 0) eci_io_close_d(drv, f->fd);
    for (DirFd &f : ds->due) eci_io_close_d(drv, f.fd);
    delete ds;
    db->sync->dirs = nullptr;
}

} // extern "C"

/* ---- reading ---- */

namespace {

/* Decodes the index record of a part; false, recording nothing, when the
 * part holds none. */
bool decode_idx_record(const sdtsdpart_t *p, sdtsidxrec_t *out)
{
    if (p == nullptr || out == nullptr || p->len < SDTS_DATF_IREC || p->data == nullptr) return false;
    const uint8_t *d = p->data;
    uint16_t c = get_u16(d + 34);
    if (p->len != SDTS_DATF_IREC + 2 * (int32_t)c || d[8] > 2 || d[9] == 0 || d[10 + SDTS_DATF_NAME] != '\0' ||
        strlen((const char *)d + 10) != SDTS_DATF_NAME)
        return false;
    memcpy(&out->start, d, 8);
    out->kind = d[8];
    out->period = d[9];
    memcpy(out->name, d + 10, SDTS_DATF_NAME + 1);
    out->count = c;
    out->ids = d + SDTS_DATF_IREC;
    return true;
}

struct Reader {
    uint32_t drv;
    uint32_t fflags;
    const char *path;
    bool index;
    int64_t fd = -1;
    sdtsdatf_t *f = nullptr;

    /* Closes and frees what was read, then reports the fault. */
    int fault(const char *cls, const char *item, const char *fmt, ...) __attribute__((format(printf, 4, 5)))
    {
        char msg[kMsg];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(msg, sizeof msg, fmt, ap);
        va_end(ap);
        finish();
        return sdts_file_error(drv, fflags, cls, "RD", item, path, msg);
    }

    void finish()
    {
        if (fd >= 0) eci_io_close_d((int)drv, fd);
        fd = -1;
        sdts_destroy_datf(f);
        f = nullptr;
    }

    bool read(void *buf, int64_t len, int64_t off)
    {
        return len <= 0 || eci_io_read_d((int)drv, fd, buf, len, off) == len;
    }

    int run(sdtsdatf_t **out);
    int read_part(int64_t off, int64_t flen, sdtsdpart_t **pp, int64_t *next);
    const char *check_entries(const sdtsdpart_t *p) const;
};

/* Checks what can be checked of the entries without their column: a known
 * kind, data inside the part, and for L columns record runs that add up. */
const char *Reader::check_entries(const sdtsdpart_t *p) const
{
    for (int32_t i = 0; i < p->hdr.n; i++) {
        const sdtscent_t &e = p->ents[i];
        if (e.type != SDTS_CT_H && e.type != SDTS_CT_M && e.type != SDTS_CT_LF && e.type != SDTS_CT_LV)
            return "Invalid column type";
        if (e.off < 0 || e.len < 0 || e.count < 0 || (int64_t)e.off + e.len > p->len) return "Invalid column data";
        /* Every H sample takes one byte at least, and no M layout packs
         * more samples into its bytes than LZ4 can expand them to: a
         * larger count would have readers and the dump walk samples that
         * are not there. */
        if (e.type == SDTS_CT_H && e.count > e.len) return "Invalid column data";
        if (e.type == SDTS_CT_M && e.count > lz4_max_out(e.len)) return "Invalid column data";
        if (e.type == SDTS_CT_LF && (e.count == 0 ? e.len != 0 : e.len % e.count != 0 || e.len / e.count <= 8))
            return "Invalid column data";
        if (e.type == SDTS_CT_LV) {
            const uint8_t *d = p->data + e.off;
            int64_t pos = 0;
            for (int32_t k = 0; k < e.count; k++) {
                if (e.len - pos < 10) return "Invalid column data";
                pos += 10 + get_u16(d + pos + 8);
                if (pos > e.len) return "Invalid column data";
            }
            if (pos != e.len) return "Invalid column data";
        }
    }
    return nullptr;
}

/* Reads the part at off of a file whose recorded length is flen. 1 with
 * the part, or the fault's result. */
int Reader::read_part(int64_t off, int64_t flen, sdtsdpart_t **pp, int64_t *next)
{
    sdtsphdr_t h;
    if (flen - off < SDTS_DATF_PHDR)
        return fault("COR", "size", "Data file corruption, Invalid data length.(o:%lld)", (long long)off);
    if (!read(&h, SDTS_DATF_PHDR, off))
        return fault("ACC", "read", "Data file read error.(o:%lld,s:%d)", (long long)off, SDTS_DATF_PHDR);
    if (memcmp(h.magic, "DSH", 4) != 0) return fault("COR", "magic", "Data file corrupution. data magic error.");
    if (index ? h.n < 0 || h.n > 1 : h.n < 1)
        return fault("COR", "counter", "Data file corrupution. Invalid data set count.");
    const int64_t ents = (int64_t)h.n * SDTS_DATF_ENT;
    const int64_t body = h.stored > 0 ? h.stored : h.raw;
    if (h.raw < 0 || h.stored < 0 || h.plen != SDTS_DATF_PHDR + ents + h.raw ||
        body > flen - off - SDTS_DATF_PHDR - ents ||
        (h.stored > 0 && (h.raw == 0 || h.raw > lz4_max_out(h.stored) || h.stored > lz4_bound(h.raw))))
        return fault("COR", "size", "Data file corruption, Invalid data length.(o:%lld)", (long long)off);

    sdtsdpart_t *p = (sdtsdpart_t *)zalloc(sizeof *p);
    if (p == nullptr) return finish(), -1;
    *pp = p; // owned by the result from here on
    p->hdr = h;
    p->len = h.raw;
    if ((h.n > 0 && (p->ents = (sdtscent_t *)zalloc((uint64_t)ents)) == nullptr) ||
        (h.raw > 0 && (p->data = (uint8_t *)zalloc((uint64_t)h.raw)) == nullptr))
        return finish(), -1;
    if (!read(p->ents, ents, off + SDTS_DATF_PHDR))
        return fault("ACC", "read", "Data file read error.(o:%lld,s:%lld)", (long long)(off + SDTS_DATF_PHDR),
                     (long long)ents);
    const int64_t doff = off + SDTS_DATF_PHDR + ents;
    if (h.stored > 0) {
        uint8_t *z = (uint8_t *)zalloc((uint64_t)h.stored);
        if (z == nullptr) return finish(), -1;
        if (!read(z, h.stored, doff)) {
            release(z);
            return fault("ACC", "read", "Data file read error.(o:%lld,s:%d)", (long long)doff, h.stored);
        }
        int got = eci_dcomp_simple_uncompress(z, h.stored, p->data, h.raw);
        release(z);
        if (got != h.raw) return fault("COR", "size", "Data file corruption, uncompress error.(o:%lld)", (long long)off);
    } else if (!read(p->data, h.raw, doff)) {
        return fault("ACC", "read", "Data file read error.(o:%lld,s:%d)", (long long)doff, h.raw);
    }
    if (h.crc != 0) {
        const ecicrcpiece_t pieces[2] = {{p->ents, (uint32_t)ents}, {p->data, (uint32_t)h.raw}};
        if (eci_crc_32c_array(pieces, 2) != h.crc)
            return fault("COR", "sum", "Data file corruption error. check CRC erorr");
    }
    if (const char *why = check_entries(p))
        return fault("COR", "size", "Data file corruption, %s.(o:%lld)", why, (long long)off);
    if (index) {
        sdtsidxrec_t r;
        if (!decode_idx_record(p, &r))
            return fault("COR", "size", "Data file corruption, Invalid index record.(o:%lld)", (long long)off);
    }
    *next = doff + body;
    return 1;
}

int Reader::run(sdtsdatf_t **out)
{
    eciiofinfo_t fi;
    memset(&fi, 0, sizeof fi);
    if (!eci_io_isfile((int)drv, path, &fi)) return fault("ACC", "stat", "Data file not found.");
    if (fi.fi_size < SDTS_DATF_HDR)
        return fault("COR", "size", "Data file corruption, Invalid file size.(s:%lld)", (long long)fi.fi_size);
    if ((fd = eci_io_open_d((int)drv, path, ECI_IO_O_RDONLY)) < 0) return fault("ACC", "open", "Data file open error.");
    if ((f = (sdtsdatf_t *)zalloc(sizeof *f)) == nullptr) return finish(), -1;
    size_t plen = strlen(path);
    if ((f->path = (char *)zalloc(plen + 1)) == nullptr) return finish(), -1;
    memcpy(f->path, path, plen + 1);
    f->drv = drv;
    f->fflags = fflags;
    f->size = (uint64_t)fi.fi_size;
    if (!read(&f->hdr, SDTS_DATF_HDR, 0))
        return fault("ACC", "read", "Data file read error.(o:%d,s:%lld)", 0, (long long)SDTS_DATF_HDR);
    if (memcmp(f->hdr.magic, "SDT", 4) != 0) return fault("COR", "magic", "Data file corruption, file magic error.");
    if (f->hdr.parts < 1 || f->hdr.len < 1)
        return fault("COR", "counter", "Data file corruption, data counter error.");
    if (f->hdr.len > fi.fi_size) {
        // An append may have grown the file since its size was taken: its
        // part is written before the header that counts it, so the size
        // behind a header just read is what the header is checked against.
        const eciiodrv_t *d = driver(drv);
        int64_t now = d != nullptr ? d->size(fd) : -1;
        if (now > fi.fi_size) f->size = (uint64_t)now;
        if (f->hdr.len > now)
            return fault("COR", "size", "Data file corruption, Invalid file size.(s:%lld)", (long long)fi.fi_size);
    }

    sdtsdpart_t **tail = &f->parts;
    for (int64_t off = SDTS_DATF_HDR; off < f->hdr.len;) {
        int rc = read_part(off, f->hdr.len, tail, &off);
        if (rc != 1) return rc;
        tail = &(*tail)->next;
        f->nparts++;
    }
    if (f->hdr.len > SDTS_DATF_HDR && f->nparts != f->hdr.parts)
        return fault("COR", "counter", "Data file corruption, data counter error.");
    const char *base = strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    if (strlen(base) == SDTS_DATF_NAME) memcpy(f->name, base, SDTS_DATF_NAME + 1);
    eci_io_close_d((int)drv, fd);
    fd = -1;
    *out = f;
    f = nullptr;
    return 1;
}

/* Whether an entry's length and count fit the column's layout, so that
 * decoding it can size its output from the count alone. */
bool entry_fits(const sdtscol_t *c, const sdtscent_t &e)
{
    if (e.type != c->kind) return false;
    const int64_t count = e.count, len = e.len, d = c->dsize;
    switch (c->kind) {
    case SDTS_CT_H:
        return count * d == len;
    case SDTS_CT_LF:
        return count * (8 + d) == len;
    case SDTS_CT_LV:
        return true; // record runs were checked when the file was read
    default:
        break;
    }
    const int64_t w = c->dt[2].ecount > 0 ? c->dt[2].ecount : 1;
    if (c->dt[2].type == ECI_DT_BOOL) return (count * w + 7) / 8 <= len;
    if (c->blk == nullptr) return count * d == len;
    if (count * d > INT32_MAX) return false;
    // A XOR stream spends 64 bits on its first value and one on each
    // further one at least; LZ4 expands at most 255-fold.
    if (c->dt[2].type == ECI_DT_DOUBLE) return count == 0 || count * w <= len * 8 - 63;
    return count * d <= lz4_max_out(len);
}

} // namespace

extern "C" {

int sdts_get_datf(uint32_t drv, const char *path, uint32_t fflags, sdtsdatf_t **out)
{
    if (out == nullptr || path == nullptr || path[0] == '\0') {
        fail(ECI_IO_E_ARG);
        return -1;
    }
    *out = nullptr;
    size_t n = strlen(path);
    Reader r{drv, fflags, path, n >= 5 && path[n - 5] == 'I'};
    return r.run(out);
}

void sdts_destroy_datf(sdtsdatf_t *f)
{
    if (f == nullptr) return;
    for (sdtsdpart_t *p = f->parts; p != nullptr;) {
        sdtsdpart_t *next = p->next;
        release(p->ents);
        release(p->data);
        release(p);
        p = next;
    }
    release(f->path);
    release(f);
}

int sdts_get_col_datf_at(const sdtsdatf_t *f, const sdtscol_t *col, int32_t skip, sdtsdref_t *out, int32_t cap)
{
    if (f == nullptr || col == nullptr || out == nullptr || cap <= 0) return 0;
    const uint64_t iid = (uint64_t)col->iid_ct;
    int32_t got = 0, seen = 0;
    for (const sdtsdpart_t *p = f->parts; p != nullptr && got < cap; p = p->next) {
        for (int32_t i = 0; i < p->hdr.n && got < cap; i++) {
            const sdtscent_t &e = p->ents[i];
            if (e.iid != iid || e.id != col->cid) continue;
            if (!entry_fits(col, e)) {
                if (seen >= skip) {
                    char msg[kMsg];
                    snprintf(msg, sizeof msg, "Data file corruption, column data does not fit the column.(c:%d,n:%d)",
                             e.id, e.count);
                    // Logged once, by the call whose window holds it.
                    sdts_file_error(f->drv, 0, "COR", "RD", "size", f->path != nullptr ? f->path : "", msg);
                }
                continue;
            }
            if (seen++ < skip) continue;
            out[got].ent = &e;
            out[got].data = p->data + e.off;
            out[got].len = e.len;
            got++;
        }
    }
    return got;
}

int sdts_get_col_datf(const sdtsdatf_t *f, const sdtscol_t *col, sdtsdref_t *out, int32_t cap)
{
    return sdts_get_col_datf_at(f, col, 0, out, cap);
}

int sdts_idx_record(const sdtsdpart_t *p, sdtsidxrec_t *out)
{
    if (!decode_idx_record(p, out)) {
        fail(SDTS_E_DATF_CORRUPT);
        return -1;
    }
    return 0;
}

} // extern "C"
