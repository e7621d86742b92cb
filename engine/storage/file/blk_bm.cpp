/*
 * blk_bm.cpp - the block manager's life cycle: creating a database's data
 * file, opening and validating it, closing and removing it.
 *
 *   (none) --eci_bm_create--> OPEN   data file created, header written
 *   (none) --eci_bm_open----> OPEN   data file opened, header validated
 *   OPEN   --block I/O, header writes, eci_bm_ext_limit, eci_bm_sync--> OPEN
 *   OPEN   --a write or flush fails--> FAILED  (writes and flushes of that
 *                                        area refused; reads still served)
 *   OPEN, FAILED --eci_bm_close--> (none)
 *
 * A failed create or open closes and frees the half-built record; the
 * files stay as the last completed step left them.
 */
#include <string.h>
#include <strings.h>
#include <sys/time.h>

#include "blk_bm_int.h"
#include "eci_code.h"
#include "eci_environ.h"
#include "eci_error.h"
#include "eci_map.h"
#include "eci_mem.h"

namespace {

bool valid_blksz(int32_t b) { return b == 4096 || b == 8192 || b == 16384; }

/* Suffixes are compared as the file names will carry them: a missing one
 * is its default and a missing "." is inserted. Two suffixes that differ
 * only there would name one file twice, and the journal's truncation would
 * then empty the data file. */
bool same_sfx(const char *a, const char *da, const char *b, const char *db)
{
    if (a == nullptr || a[0] == '\0') a = da;
    if (b == nullptr || b[0] == '\0') b = db;
    if (a[0] == '.') ++a;
    if (b[0] == '.') ++b;
    return strcasecmp(a, b) == 0;
}

int64_t now_usec()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

/* Converts SIZE_DAT or SIZE_TRN into the record's block count. */
bool set_size(const char *text, uint32_t *out, uint32_t minimum, int code, int32_t blksz,
              int32_t secsz)
{
    if (text == nullptr) return true;
    int64_t n = eci_bm_int_cnvt_bcnt(text, blksz, secsz);
    if (n < 0) {
        eci_error_set(nullptr, 0, code, 0, "size text not usable.(%s)", nullptr, 0, text);
        return false;
    }
    if (n < (int64_t)minimum) {
        eci_error_set(nullptr, 0, code, 0, "size too small.(%s: %lld blocks < %u)", nullptr, 0, text,
                      (long long)n, minimum);
        return false;
    }
    *out = (uint32_t)n;
    return true;
}

ecibm_t *bm_alloc(eciwkspar_t *par)
{
    ecibm_t *bm = (ecibm_t *)eci_g_memdrv.mem_malloc(sizeof(ecibm_t));
    if (bm == nullptr) {
        eci_error_set(nullptr, 0, ECI_BM_E_MEMORY, 0, "Failed to allocate memory.(%d)", nullptr, 0,
                      (int)sizeof(ecibm_t));
        return nullptr;
    }
    memset(bm, 0, sizeof(*bm));
    bm->bm_par = par;
    bm->bm_trn_seen = -1;
    bm->bm_res = eci_io_alloc_res();
    if (bm->bm_res == nullptr) {
        eci_g_memdrv.mem_free(bm);
        return nullptr;
    }
    return bm;
}

/* Removes a file when it exists; a file that is not there is no failure. */
int remove_if_exists(ecibm_t *bm, const char *path, int with_lock)
{
    if (!eci_io_exists(bm->bm_par->wp_drvno, path, bm->bm_res)) return 0;
    return eci_io_remove_ext(bm->bm_par->wp_drvno, path, with_lock, bm->bm_res);
}

/* The stale journal, WAL map and previous transaction file of an earlier
 * database of the same name would be taken for this one's. */
int remove_stale_files(ecibm_t *bm)
{
    char path[BM_PATH_MAX];
    if (eci_bm_int_create_path(bm, ECI_BM_AREA_TRN, path, sizeof path) != 0) return -1;
    if (remove_if_exists(bm, path, 0) != 0) return -1;
    if (eci_bm_int_create_map_path(bm->bm_par, path, sizeof path) != 0) return -1;
    if (remove_if_exists(bm, path, 0) != 0) return -1;
    if (eci_bm_int_create_prev_path(bm, path, sizeof path) != 0) return -1;
    return remove_if_exists(bm, path, 0);
}

/* The open's field checks, in the order that decides which error a file
 * with several faults gets. */
/* The size of the transaction or WAL file that belongs to the data file:
 * 0 when there is none, -1 when its size cannot be told (a driver that
 * keeps no file information). */
int64_t journal_bytes(const ecibm_t *bm)
{
    char path[BM_PATH_MAX];
    if (eci_bm_int_create_path(bm, ECI_BM_AREA_TRN, path, sizeof path) != 0) return -1;
    const eciiodrv_t *drv = eci_g_iodrv_tbl[bm->bm_par->wp_drvno];
    if (drv == nullptr || !drv->exist(path)) return 0;
    eciiofinfo_t info;
    if (!drv->isfile(path, &info)) return -1;
    return info.fi_size;
}

int validate_header(ecibm_t *bm)
{
    const eciwkspar_t *par = bm->bm_par;
    const uint8_t *img = bm->bm_image;
    bool ignore = par->wp_chk_ignore != 0;
    if (memcmp(img + ECI_BMH_MAGIC, ECI_BM_MAGIC, 4) != 0) {
        eci_error_set(nullptr, 0, ECI_BM_E_MAGIC, 0, "not a block file.(bad magic)", nullptr, 0);
        return -1;
    }
    if (img[ECI_BMH_ENDIAN] != 0) {
        eci_error_set(nullptr, 0, ECI_BM_E_ENDIAN, 0, "block file byte order refused.(%s)", nullptr, 0,
                      "big");
        return -1;
    }
    if (img[ECI_BMH_VERSION] < ECI_BM_VERSION && !ignore) {
        eci_error_set(nullptr, 0, ECI_BM_E_VERSION, 0, "block file version too old.(%d)", nullptr, 0,
                      (int)img[ECI_BMH_VERSION]);
        return -1;
    }
    if (img[ECI_BMH_BYTE80] != 0) {
        eci_error_set(nullptr, 0, ECI_BM_E_BYTE80, 0, "block file header byte 80 set.(%d)", nullptr, 0,
                      (int)img[ECI_BMH_BYTE80]);
        return -1;
    }
    if (img[ECI_BMH_FORMAT] == 1 || img[ECI_BMH_FORMAT] == 3) {
        eci_error_set(nullptr, 0, ECI_BM_E_FORMAT, 0, "block file format refused.(%d)", nullptr, 0,
                      (int)img[ECI_BMH_FORMAT]);
        return -1;
    }
    if (img[ECI_BMH_UTYPE] != (uint8_t)par->io.ip_utype && !ignore) {
        eci_error_set(nullptr, 0, ECI_BM_E_UTYPE, 0, "block file use type differs.(%d != %d)", nullptr,
                      0, (int)img[ECI_BMH_UTYPE], par->io.ip_utype);
        return -1;
    }
    if (img[ECI_BMH_STYPE] != (uint8_t)par->io.ip_stype && !ignore) {
        eci_error_set(nullptr, 0, ECI_BM_E_STYPE, 0, "block file storage type differs.(%d != %d)",
                      nullptr, 0, (int)img[ECI_BMH_STYPE], par->io.ip_stype);
        return -1;
    }
    if (eci_bm_blksz(bm) != par->io.ip_blksz) {
        eci_error_set(nullptr, 0, ECI_BM_E_BLKSZ, 0, "block size differs.(%d)", nullptr, 0,
                      (int)eci_bm_blksz(bm));
        return -1;
    }
    /* A DB-use file given LANG=UTF-16LE or UTF-16BE was stored as UTF-8,
     * so under such a setting UTF-8 is its own language too. */
    int lang = eci_g_envtbl[ECIENV_LANG].value.num;
    int stored = lang == ECILANG_UTF16LE || lang == ECILANG_UTF16BE ? ECILANG_UTF8 : lang;
    int file_lang = img[ECI_BMH_LANG];
    if (par->io.ip_utype == ECI_PAR_UTYPE_DB && file_lang != lang && file_lang != stored && !ignore) {
        eci_error_set(nullptr, 0, ECI_BM_E_LANG, 0, "block file language differs.(%d != %d)", nullptr,
                      0, (int)img[ECI_BMH_LANG], lang);
        return -1;
    }
    if (img[ECI_BMH_CRYPT] != 0) {
        eci_error_set(nullptr, 0, ECI_BM_E_CRYPT, 0, "encrypted block file refused.(%d)", nullptr, 0,
                      (int)img[ECI_BMH_CRYPT]);
        return -1;
    }
    if (bm->bm_pstat[ECI_BM_AREA_DAT] & ECI_BM_PSTAT_MARK) {
        eci_error_set(nullptr, 0, ECI_BM_E_MARKED, 0, "data part marked unusable.(%x)", nullptr, 0,
                      bm->bm_pstat[ECI_BM_AREA_DAT]);
        return -1;
    }
    /* Blocks 1..bcnt are each in the data file or, not yet applied or
     * check-pointed, in the journal beside it. A journal whose size cannot
     * be told is given the benefit of the doubt here; warm restart checks
     * again against the journal's committed length. */
    int64_t journal = journal_bytes(bm);
    return eci_bm_int_check_bcnt(bm, journal >= 0 ? journal : INT64_MAX / 2);
}

}  // namespace

/* The journal holds at most one image per block, so a count beyond both
 * files together is a damaged header, and believing it would send the
 * free list and the cache after blocks that were never written. */
extern "C" int eci_bm_int_check_bcnt(ecibm_t *bm, int64_t journal)
{
    if (!bm_check_area(bm, ECI_BM_AREA_DAT)) return -1;
    int64_t size = eci_io_size(bm->bm_io[ECI_BM_AREA_DAT], bm->bm_res);
    uint32_t bcnt = bm->bm_cnt[ECI_BM_AREA_DAT].bcnt;
    int32_t blksz = eci_bm_blksz(bm);
    if (size < 0 || journal < 0 || (int64_t)bcnt >= size / blksz + journal / blksz) {
        eci_error_set(nullptr, 0, ECI_BM_E_HDR_READ, 0,
                      "block counters beyond the files.(bcnt %u, %lld and %lld bytes)", nullptr, 0, bcnt,
                      (long long)size, (long long)journal);
        return -1;
    }
    return 0;
}

uint8_t *bm_alloc_block(int32_t blksz)
{
    size_t n = blksz < ECI_BM_MIN_SCRATCH ? ECI_BM_MIN_SCRATCH : (size_t)blksz;
    uint8_t *b = (uint8_t *)eci_g_memdrv.mem_malloc(n);
    if (b == nullptr) {
        eci_error_set(nullptr, 0, ECI_BM_E_MEMORY, 0, "Failed to allocate memory.(%d)", nullptr, 0, (int)n);
        return nullptr;
    }
    memset(b, 0, n);
    return b;
}

void bm_free_block(uint8_t *block) { eci_g_memdrv.mem_free(block); }

bool bm_check_area(const ecibm_t *bm, int area)
{
    if (bm == nullptr || bm->bm_par == nullptr || area < 0 || area >= ECI_BM_AREA_COUNT) {
        eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "block manager or area missing.(area %d)", nullptr, 0,
                      area);
        return false;
    }
    return true;
}

bool bm_refuse_failed(const ecibm_t *bm, int area)
{
    if (bm->bm_failed[area] == 0) return false;
    eci_error_set(nullptr, 0, bm->bm_failed[area], 0,
                  "block file refused after an earlier write or flush failure.(area %d)", nullptr, 0,
                  area);
    return true;
}

int bm_check_and_set_par(eciwkspar_t *par, int create)
{
    eciiopar_t *io = &par->io;
    if (io->ip_stype > ECI_PAR_STYPE_MEMORY || io->ip_stype < 0 || io->ip_mtype != 0) {
        eci_error_set(nullptr, 0, ECI_BM_E_STYPE_PAR, 0, "storage or manage type not served.(%d, %d)",
                      nullptr, 0, io->ip_stype, io->ip_mtype);
        return -1;
    }
    if (io->ip_stype == ECI_PAR_STYPE_MEMORY) par->wp_drvno = ECI_IODRV_MIO;
    if (par->wp_name == nullptr || par->wp_name[0] == '\0') {
        eci_error_set(nullptr, 0, ECI_BM_E_NONAME, 0, "database name missing", nullptr, 0);
        return -1;
    }
    if (!valid_blksz(io->ip_blksz)) {
        eci_error_set(nullptr, 0, ECI_BM_E_BLKSZ_PAR, 0, "block size not allowed.(%d)", nullptr, 0,
                      io->ip_blksz);
        return -1;
    }
    if (!eci_is_io_check_drv(par->wp_drvno, io->ip_stype)) {
        eci_error_set(nullptr, 0, ECI_BM_E_DRV, 0, "I/O driver refused.(driver %d, storage type %d)",
                      nullptr, 0, par->wp_drvno, io->ip_stype);
        return -1;
    }
    const char *dat = par->wp_sfx_dat, *wal = par->wp_sfx_wal, *map = par->wp_sfx_map;
    bool clash = par->wp_wal ? same_sfx(dat, ".dat", wal, ".wal") || same_sfx(dat, ".dat", map, ".map") ||
                                   same_sfx(wal, ".wal", map, ".map")
                             : same_sfx(dat, ".dat", par->wp_sfx_trn, ".trn");
    if (clash) {
        eci_error_set(nullptr, 0, ECI_BM_E_SUFFIX, 0, "file suffixes clash", nullptr, 0);
        return -1;
    }
    if (create) {
        if (!set_size(par->wp_size_dat_str, &par->wp_size_dat, 30, ECI_BM_E_SIZE_DAT, io->ip_blksz,
                      io->ip_secsz))
            return -1;
        if (!set_size(par->wp_size_trn_str, &par->wp_size_trn, 10, ECI_BM_E_SIZE_TRN, io->ip_blksz,
                      io->ip_secsz))
            return -1;
    }
    if (par->wp_chk_size < 1 || par->wp_chk_size > 50) par->wp_chk_size = 10;
    if (par->wp_wal && par->wp_chk_prev) {
        eci_error_set(nullptr, 0, ECI_BM_E_WAL_PREV, 0, "WAL cannot be combined with CHECK_PREV",
                      nullptr, 0);
        return -1;
    }
    return 0;
}

int bm_destroy(ecibm_t *bm)
{
    if (bm == nullptr) return 0;
    int rc = 0;
    if (bm->bm_map != nullptr && eci_map_close(bm->bm_map) != 0) rc = -1;
    bm->bm_map = nullptr;
    for (int a = 0; a < ECI_BM_AREA_COUNT; ++a)
        if (eci_bm_int_close_file(bm, a) != 0) rc = -1;
    /* A memory driver file is freed by its removal, so a temporary one is
     * removed only now that nothing refers to it. */
    if (bm->bm_tmppath != nullptr && bm->bm_par->wp_drvno == ECI_IODRV_MIO &&
        eci_io_exists(ECI_IODRV_MIO, bm->bm_tmppath, bm->bm_res))
        eci_io_remove_ext(ECI_IODRV_MIO, bm->bm_tmppath, 0, bm->bm_res);
    eci_g_memdrv.mem_free(bm->bm_tmppath);
    eci_io_free_res(bm->bm_res);
    eci_g_memdrv.mem_free(bm);
    return rc;
}

extern "C" ecibm_t *eci_bm_create(eciwkspar_t *par, int dbtype)
{
    if (par == nullptr || (dbtype != ECI_BM_DBTYPE_REGULAR && dbtype != ECI_BM_DBTYPE_TEMP)) {
        eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "parameters or database type missing.(%d)", nullptr, 0,
                      dbtype);
        return nullptr;
    }
    if (bm_check_and_set_par(par, 1) != 0) return nullptr;
    ecibm_t *bm = bm_alloc(par);
    if (bm == nullptr) return nullptr;
    bm_fill_image(bm, dbtype);
    if (par->wp_encrypt_key != nullptr && par->wp_encrypt_key[0] != '\0') {
        eci_error_set(nullptr, 0, ECI_BM_E_CRYPT, 0, "encryption is not supported", nullptr, 0);
        bm_destroy(bm);
        return nullptr;
    }
    if (eci_bm_int_create_file(bm, ECI_BM_AREA_DAT) != 0) {
        bm_destroy(bm);
        return nullptr;
    }
    uint32_t limit = eci_bm_limit(bm, ECI_BM_AREA_DAT);
    if (limit != 0 &&
        eci_io_truncate(bm->bm_io[ECI_BM_AREA_DAT], (int64_t)limit * par->io.ip_blksz, bm->bm_res) != 0) {
        eci_error_set(nullptr, 0, ECI_BM_E_CREATE, 0, "data file not sized.(%u blocks)", nullptr, 0, limit);
        bm_destroy(bm);
        return nullptr;
    }
    if (dbtype == ECI_BM_DBTYPE_REGULAR && remove_stale_files(bm) != 0) {
        bm_destroy(bm);
        return nullptr;
    }
    bm->bm_iid = now_usec();
    if (eci_bm_int_write_header(bm, ECI_BM_AREA_DAT) != 0) {
        bm_destroy(bm);
        return nullptr;
    }
    return bm;
}

extern "C" ecibm_t *eci_bm_open(eciwkspar_t *par)
{
    if (par == nullptr) {
        eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "parameters missing", nullptr, 0);
        return nullptr;
    }
    if (bm_check_and_set_par(par, 0) != 0) return nullptr;
    ecibm_t *bm = bm_alloc(par);
    if (bm == nullptr) return nullptr;
    if (eci_bm_int_open_file(bm, ECI_BM_AREA_DAT, par->wp_quiet_open) != 0) {
        bm_destroy(bm);
        return nullptr;
    }
    if (eci_bm_int_read_header(bm, ECI_BM_AREA_DAT) != 0 || validate_header(bm) != 0) {
        bm_destroy(bm);
        return nullptr;
    }
    par->wp_format = bm->bm_image[ECI_BMH_FORMAT];
    par->wp_endian = 0;
    par->wp_lang = bm->bm_image[ECI_BMH_LANG];
    return bm;
}

extern "C" int eci_bm_close(ecibm_t *bm) { return bm_destroy(bm); }

extern "C" int eci_bm_remove(eciwkspar_t *par)
{
    ecibm_t *bm = eci_bm_open(par);
    if (bm == nullptr) return -1;
    char dat[BM_PATH_MAX], trn[BM_PATH_MAX], map[BM_PATH_MAX], prev[BM_PATH_MAX];
    if (eci_bm_int_create_path(bm, ECI_BM_AREA_DAT, dat, sizeof dat) != 0 ||
        eci_bm_int_create_path(bm, ECI_BM_AREA_TRN, trn, sizeof trn) != 0 ||
        eci_bm_int_create_map_path(par, map, sizeof map) != 0 ||
        eci_bm_int_create_prev_path(bm, prev, sizeof prev) != 0) {
        bm_destroy(bm);
        return -1;
    }
    /* Closed first: a memory file is freed by its removal. */
    if (bm_destroy(bm) != 0) return -1;
    eciiores_t *res = eci_io_alloc_res();
    if (res == nullptr) return -1;
    int drv = par->wp_drvno;
    int rc = eci_io_remove_ext(drv, dat, 1, res);
    const char *others[] = {trn, map, prev};
    for (const char *p : others) {
        if (eci_io_exists(drv, p, res) && eci_io_remove_ext(drv, p, 0, res) != 0) rc = -1;
    }
    eci_io_free_res(res);
    return rc;
}
