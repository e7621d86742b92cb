/*
 * blk_bm_path.cpp - the names of a database's files, the open-database
 * registry's key, size texts in blocks and the temporary storage's
 * parameter string.
 *
 * Data file:    PATH "/" NAME, then FILE_SFX_DAT (default ".dat").
 * Journal:      TRAN_DIR when given (an empty one meaning the working
 *               directory), else PATH; "/" NAME; then FILE_SFX_WAL
 *               (".wal") with the header's WAL flag, else FILE_SFX_TRN
 *               (".trn").
 * WAL map:      PATH "/" NAME, then FILE_SFX_MAP (".map").
 * Temporary:    the saved name, else ECI_TMP_DIR "/" NAME pid "_" tid,
 *               then ECI_FILE_SFX_TMP (".tmp"); the same for both areas.
 * Previous:     the journal's name and "_".
 * A suffix without a leading "." gets one; no "/" is added after an empty
 * directory or one that already ends in "/".
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "blk_bm_int.h"
#include "eci_environ.h"
#include "eci_error.h"
#include "eci_mem.h"

namespace {

/* Longest run of digits a size text may start with. */
constexpr int kSizeDigits = 71;

const char *sfx_or(const char *sfx, const char *dflt)
{
    return sfx != nullptr && sfx[0] != '\0' ? sfx : dflt;
}

int build(char *buf, int size, const char *dir, const char *name, const char *sfx)
{
    if (buf == nullptr || size <= 0) {
        eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "path buffer missing", nullptr, 0);
        return -1;
    }
    size_t dlen = dir != nullptr ? strlen(dir) : 0;
    const char *sep = dlen > 0 && dir[dlen - 1] != '/' ? "/" : "";
    const char *dot = sfx[0] == '.' ? "" : ".";
    int n = snprintf(buf, (size_t)size, "%s%s%s%s%s", dir != nullptr ? dir : "", sep, name, dot, sfx);
    if (n < 0 || n >= size) {
        buf[0] = '\0';
        eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "file path too long.(%s)", nullptr, 0, name);
        return -1;
    }
    return 0;
}

int build_tmp(char *buf, int size, const eciwkspar_t *par)
{
    char name[256];
    long pid = labs((long)getpid());
    long tid = labs((long)(int32_t)(uint32_t)(uint64_t)pthread_self());
    int n = snprintf(name, sizeof name, "%s%ld_%ld", par->wp_name, pid, tid);
    if (n < 0 || n >= (int)sizeof name) {
        eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "temporary file name too long.(%s)", nullptr, 0,
                      par->wp_name);
        return -1;
    }
    const char *tmpdir = eci_g_envtbl[ECIENV_TMP_DIR].value.str;
    const char *sfx = sfx_or(eci_g_envtbl[ECIENV_FILE_SFX_TMP].value.str, ".tmp");
    return build(buf, size, tmpdir, name, sfx);
}

}  // namespace

extern "C" int eci_bm_int_create_path(const ecibm_t *bm, int area, char *buf, int size)
{
    if (!bm_check_area(bm, area)) return -1;
    const eciwkspar_t *par = bm->bm_par;
    if (eci_bm_dbtype(bm) == ECI_BM_DBTYPE_TEMP) {
        if (bm->bm_tmppath == nullptr) return build_tmp(buf, size, par);
        if (buf == nullptr || size <= 0 || strlen(bm->bm_tmppath) >= (size_t)size) {
            eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "path buffer missing or too small", nullptr, 0);
            return -1;
        }
        strcpy(buf, bm->bm_tmppath);
        return 0;
    }
    if (area == ECI_BM_AREA_DAT) return build(buf, size, par->io.ip_path, par->wp_name, sfx_or(par->wp_sfx_dat, ".dat"));
    const char *dir = par->wp_tran_dir != nullptr ? par->wp_tran_dir : par->io.ip_path;
    const char *sfx = eci_bm_is_wal(bm) ? sfx_or(par->wp_sfx_wal, ".wal") : sfx_or(par->wp_sfx_trn, ".trn");
    return build(buf, size, dir, par->wp_name, sfx);
}

extern "C" int eci_bm_int_create_prev_path(const ecibm_t *bm, char *buf, int size)
{
    if (eci_bm_int_create_path(bm, ECI_BM_AREA_TRN, buf, size) != 0) return -1;
    size_t n = strlen(buf);
    if (n + 2 > (size_t)size) {
        buf[0] = '\0';
        eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "file path too long", nullptr, 0);
        return -1;
    }
    buf[n] = '_';
    buf[n + 1] = '\0';
    return 0;
}

extern "C" int eci_bm_int_create_map_path(const eciwkspar_t *par, char *buf, int size)
{
    if (par == nullptr) {
        eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "parameters missing", nullptr, 0);
        return -1;
    }
    return build(buf, size, par->io.ip_path, par->wp_name, sfx_or(par->wp_sfx_map, ".map"));
}

extern "C" char *eci_bm_int_create_fullpath(const eciwkspar_t *par)
{
    if (par == nullptr || par->wp_name == nullptr) {
        eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "parameters missing", nullptr, 0);
        return nullptr;
    }
    char path[BM_PATH_MAX];
    const char *dir = par->io.ip_path;
    if (par->io.ip_stype == ECI_PAR_STYPE_MEMORY) {
        size_t dlen = dir != nullptr ? strlen(dir) : 0;
        int n = snprintf(path, sizeof path, "%s%s%s", dir != nullptr ? dir : "",
                         dlen > 0 && dir[dlen - 1] != '/' ? "/" : "", par->wp_name);
        if (n < 0 || n >= (int)sizeof path) {
            eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "file path too long.(%s)", nullptr, 0, par->wp_name);
            return nullptr;
        }
        return eci_io_realpath(ECI_IODRV_MIO, path);
    }
    if (build(path, sizeof path, dir, par->wp_name, sfx_or(par->wp_sfx_dat, ".dat")) != 0) return nullptr;
    int drv = par->wp_drvno;
    /* An existing file resolves whole, so that a link to it names the same
     * database; a file yet to be created resolves through its directory. */
    eciiofinfo_t info;
    if (eci_io_isfile(drv, path, &info) == 1) return eci_io_realpath(drv, path);
    const char *base = strrchr(path, '/');
    char dirbuf[BM_PATH_MAX];
    if (base == nullptr) {
        strcpy(dirbuf, ".");
        base = path;
    } else {
        size_t n = (size_t)(base - path);
        memcpy(dirbuf, path, n);
        dirbuf[n == 0 ? 1 : n] = '\0';
        if (n == 0) dirbuf[0] = '/';
        ++base;
    }
    char *rdir = eci_io_realpath(drv, dirbuf);
    if (rdir == nullptr) return nullptr;
    size_t rlen = strlen(rdir);
    size_t need = rlen + 1 + strlen(base) + 1;
    char *out = (char *)eci_g_memdrv.mem_malloc(need);
    if (out == nullptr) {
        eci_error_set(nullptr, 0, ECI_BM_E_MEMORY, 0, "Failed to allocate memory.(%d)", nullptr, 0, (int)need);
    } else {
        snprintf(out, need, "%s%s%s", rdir, rlen > 0 && rdir[rlen - 1] == '/' ? "" : "/", base);
    }
    eci_g_memdrv.mem_free(rdir);
    return out;
}

extern "C" int64_t eci_bm_int_cnvt_bcnt(const char *text, int32_t blksz, int32_t secsz)
{
    if (text == nullptr || blksz < 1024) return -1;
    char digits[kSizeDigits + 1];
    int nd = 0;
    while (text[nd] >= '0' && text[nd] <= '9') {
        if (nd == kSizeDigits) return -1;
        digits[nd] = text[nd];
        ++nd;
    }
    digits[nd] = '\0';
    /* More than 18 digits cannot be a block count of 32 bits in any unit. */
    if (nd > 18) return -1;
    int64_t n = nd > 0 ? strtoll(digits, nullptr, 10) : 0;
    if (n <= 0) return 0;
    int64_t blocks;
    switch (text[nd]) {
    case 'G':
    case 'g':
        if (n > (int64_t)UINT32_MAX) return -1;
        blocks = n * ((int64_t)(1 << 30) / blksz);
        break;
    case 'M':
    case 'm':
        if (n > (int64_t)UINT32_MAX) return -1;
        blocks = n * ((int64_t)(1 << 20) / blksz);
        break;
    case 'K':
    case 'k':
        blocks = n / (blksz / 1024);
        break;
    case 'S':
    case 's':
        if (secsz <= 0 || secsz > blksz) return -1;
        blocks = n / (blksz / secsz);
        break;
    case 'B':
    case 'b':
        blocks = n;
        break;
    default:
        blocks = n / blksz;
        break;
    }
    if (blocks < 0 || blocks > (int64_t)UINT32_MAX) return -1;
    return blocks;
}

extern "C" int eci_bm_tmp_get_pstr(char *buf, int size)
{
    if (buf == nullptr || size <= 0) {
        eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "buffer missing", nullptr, 0);
        return -1;
    }
    const char *sz = eci_g_envtbl[ECIENV_SIZE_TMP].value.str;
    int n = sz != nullptr && sz[0] != '\0' ? snprintf(buf, (size_t)size, "NAME=eci_;SIZE_DAT=%s;", sz)
                                           : snprintf(buf, (size_t)size, "NAME=eci_;");
    if (n < 0 || n >= size) {
        buf[0] = '\0';
        eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "buffer too small.(%d)", nullptr, 0, size);
        return -1;
    }
    return 0;
}
