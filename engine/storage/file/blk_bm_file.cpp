/*
 * blk_bm_file.cpp - the block manager's files and blocks: exclusive
 * creation, opening, block reads and writes within the size limits,
 * extension and flushing.
 *
 * Invariant: bm_io[area] is null exactly while the area's file is closed.
 * After a failed write or flush the area's bm_failed holds the error, and
 * every later write, header write and flush of the area repeats it: the
 * bytes on disk are unknown, and a later "success" would hide the loss.
 */
#include <string.h>

#include "blk_bm_int.h"
#include "eci_error.h"
#include "eci_mem.h"
#include "eci_str.h"

namespace {

/* File numbers handed to the I/O layer: only number 0 gets a separate lock
 * file, and a temporary file has no name anyone else could lock by. */
constexpr int kFilenoTemp = 2;

int fileno_of(const ecibm_t *bm, int area)
{
    return eci_bm_dbtype(bm) == ECI_BM_DBTYPE_TEMP ? kFilenoTemp : area;
}

bool area_open(const ecibm_t *bm, int area)
{
    if (bm->bm_io[area] != nullptr) return true;
    eci_error_set(nullptr, 0, ECI_BM_E_NOTOPEN, 0, "block file not open.(area %d)", nullptr, 0, area);
    return false;
}

/* Checks shared by block reads and writes. */
bool block_args(const ecibm_t *bm, int area, uint32_t bno, const void *buf)
{
    if (!bm_check_area(bm, area)) return false;
    if (bno == 0 || buf == nullptr) {
        eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "block 0 or buffer missing.(area %d block %u)", nullptr,
                      0, area, bno);
        return false;
    }
    if (!area_open(bm, area)) return false;
    uint32_t limit = eci_bm_limit(bm, area);
    if (limit != 0 && bno >= limit) {
        eci_error_set(nullptr, 0, ECI_BM_E_RANGE, 0, "block beyond the size limit.(%u)", nullptr, 0, bno);
        return false;
    }
    return true;
}

/* The journal's record of what a power loss may show (eci_blk.h), as it
 * stands right after a flush: blocks below synced_end hold their last
 * write on disk, and nothing was written since. */
void trn_synced(ecibm_t *bm, int area, uint32_t synced_end)
{
    if (area != ECI_BM_AREA_TRN) return;
    bm->bm_trn_synced_end = synced_end;
    bm->bm_trn_written_end = 0;
    bm->bm_trn_rewritten = 0;
}

/* A journal file just created holds nothing on disk; one just opened may
 * hold anything. */
void trn_fresh(ecibm_t *bm, int area, bool created)
{
    trn_synced(bm, area, created ? 0 : UINT32_MAX);
}

/* Blocks bno .. bno + count - 1 of the journal about to be written. The
 * header (block 0) is written over by design: its own CRC tells a torn
 * one. */
void trn_writing(ecibm_t *bm, int area, uint32_t bno, uint32_t count)
{
    if (area != ECI_BM_AREA_TRN) return;
    const uint64_t end = (uint64_t)bno + count;
    const uint64_t lo = bno == 0 ? 1 : bno;
    if (lo < end && (lo < bm->bm_trn_synced_end || lo < bm->bm_trn_written_end)) bm->bm_trn_rewritten = 1;
    if (end > bm->bm_trn_written_end) bm->bm_trn_written_end = end > UINT32_MAX ? UINT32_MAX : (uint32_t)end;
}

}  // namespace

void bm_trn_truncated(ecibm_t *bm, int area)
{
    /* Until a flush makes the cut durable, the blocks behind it may come
     * back with what they held. */
    if (area == ECI_BM_AREA_TRN) bm->bm_trn_rewritten = 1;
}

extern "C" int eci_bm_int_create_file(ecibm_t *bm, int area)
{
    if (!bm_check_area(bm, area)) return -1;
    char path[BM_PATH_MAX];
    if (eci_bm_int_create_path(bm, area, path, sizeof path) != 0) return -1;
    const eciwkspar_t *par = bm->bm_par;
    int drv = par->wp_drvno;
    if (bm->bm_io[area] != nullptr || eci_io_exists(drv, path, bm->bm_res)) {
        eci_error_set(nullptr, 0, ECI_BM_E_EXISTS, 0, "file exists.(%s)", nullptr, 0, path);
        eci_error_set(nullptr, 0, ECI_BM_E_CREATE, 0, "block file not created.(%s)", nullptr, 0, path);
        return -1;
    }
    eciio_t *io = eci_io_create(drv, path, &par->io, fileno_of(bm, area), bm->bm_res);
    if (io == nullptr) {
        eci_error_set(nullptr, 0, ECI_BM_E_CREATE, 0, "block file not created.(%s)", nullptr, 0, path);
        return -1;
    }
    bm_set_io(bm, area, io);
    bm->bm_wseq++;
    bm_trn_len_forget(bm, area);
    trn_fresh(bm, area, true);
    if (eci_bm_dbtype(bm) != ECI_BM_DBTYPE_TEMP || bm->bm_tmppath != nullptr) return 0;

    bm->bm_tmppath = eci_str_save(path);
    if (bm->bm_tmppath == nullptr) {
        eci_bm_int_close_file(bm, area);
        eci_io_remove_ext(drv, path, 0, bm->bm_res);
        eci_error_set(nullptr, 0, ECI_BM_E_CREATE, 0, "block file not created.(%s)", nullptr, 0, path);
        return -1;
    }
    /* A file on disk loses its name at once, so it vanishes with its
     * descriptor even after a crash. A memory file would be freed by the
     * removal, so it is removed at close instead. */
    if (drv != ECI_IODRV_MIO && eci_io_remove_ext(drv, path, 0, bm->bm_res) != 0) {
        eci_bm_int_close_file(bm, area);
        eci_error_set(nullptr, 0, ECI_BM_E_CREATE, 0, "temporary file not unlinked.(%s)", nullptr, 0, path);
        return -1;
    }
    return 0;
}

extern "C" int eci_bm_int_open_file(ecibm_t *bm, int area, int quiet)
{
    if (!bm_check_area(bm, area)) return -1;
    if (bm->bm_io[area] != nullptr) return 0;
    char path[BM_PATH_MAX];
    if (eci_bm_int_create_path(bm, area, path, sizeof path) != 0) return -1;
    const eciwkspar_t *par = bm->bm_par;
    if (!eci_io_exists(par->wp_drvno, path, bm->bm_res)) {
        if (quiet) return -1;
        eci_error_set(nullptr, 0, ECI_BM_E_MISSING, 0, "file not found.(%s)", nullptr, 0, path);
        eci_error_set(nullptr, 0, ECI_BM_E_OPEN, 0, "block file not opened.(%s)", nullptr, 0, path);
        return -1;
    }
    eciio_t *io = eci_io_open(par->wp_drvno, path, &par->io, fileno_of(bm, area), bm->bm_res);
    if (io == nullptr) {
        eci_error_set(nullptr, 0, ECI_BM_E_OPEN, 0, "block file not opened.(%s)", nullptr, 0, path);
        return -1;
    }
    bm_set_io(bm, area, io);
    bm->bm_wseq++;
    bm_trn_len_forget(bm, area);
    trn_fresh(bm, area, false);
    return 0;
}

extern "C" int eci_bm_int_close_file(ecibm_t *bm, int area)
{
    if (!bm_check_area(bm, area)) return -1;
    eciio_t *io = bm->bm_io[area];
    if (io == nullptr) return 0;
    bm_set_io(bm, area, nullptr);
    bm->bm_wseq++;
    bm_trn_len_forget(bm, area);
    return eci_io_close(io, bm->bm_res);
}

extern "C" int eci_bm_read(ecibm_t *bm, int area, uint32_t bno, void *buf)
{
    if (!block_args(bm, area, bno, buf)) return -1;
    if (eci_io_read(bm->bm_io[area], bno, buf, bm->bm_res) != 0) {
        eci_error_set(nullptr, 0, ECI_BM_E_READ, 0, "block not read.(area %d block %u)", nullptr, 0, area,
                      bno);
        return -1;
    }
    return 0;
}

extern "C" int eci_bm_write(ecibm_t *bm, int area, uint32_t bno, const void *data)
{
    if (!block_args(bm, area, bno, data)) return -1;
    if (bm_refuse_failed(bm, area)) return -1;
    bm->bm_wseq++;
    trn_writing(bm, area, bno, 1);
    if (eci_io_write(bm->bm_io[area], bno, data, bm->bm_res) != 0) {
        bm_trn_len_forget(bm, area);
        bm_mark_failed(bm, area, ECI_BM_E_WRITE);
        eci_error_set(nullptr, 0, ECI_BM_E_WRITE, 0, "block not written.(area %d block %u)", nullptr, 0,
                      area, bno);
        return -1;
    }
    bm_trn_len_wrote(bm, area, ((int64_t)bno + 1) * bm->bm_par->io.ip_blksz);
    return 0;
}

extern "C" int eci_bm_write_run(ecibm_t *bm, int area, uint32_t bno, uint32_t count,
                                const void *data)
{
    if (count == 0 || bno > UINT32_MAX - (count - 1) ||
        !block_args(bm, area, bno + (count - 1), data) || !block_args(bm, area, bno, data))
        return -1;
    if (bm_refuse_failed(bm, area)) return -1;
    bm->bm_wseq++;
    trn_writing(bm, area, bno, count);
    if (eci_io_write_run(bm->bm_io[area], bno, count, data, bm->bm_res) != 0) {
        bm_trn_len_forget(bm, area);
        bm_mark_failed(bm, area, ECI_BM_E_WRITE);
        eci_error_set(nullptr, 0, ECI_BM_E_WRITE, 0, "blocks not written.(area %d block %u count %u)",
                      nullptr, 0, area, bno, count);
        return -1;
    }
    bm_trn_len_wrote(bm, area, ((int64_t)bno + count) * bm->bm_par->io.ip_blksz);
    return 0;
}

extern "C" int eci_bm_check_range(const ecibm_t *bm, int area, uint32_t bno)
{
    if (bno == 0) return 1;
    if (bm == nullptr || area < 0 || area >= ECI_BM_AREA_COUNT) return 1;
    uint32_t limit = eci_bm_limit(bm, area);
    return limit != 0 && bno >= limit ? 1 : 0;
}

extern "C" int eci_bm_ext_limit(ecibm_t *bm, int area, uint32_t count)
{
    if (!bm_check_area(bm, area)) return -1;
    uint32_t limit = eci_bm_limit(bm, area);
    if (limit == 0) {
        eci_error_set(nullptr, 0, ECI_BM_E_NOLIMIT, 0, "area has no size limit.(area %d)", nullptr, 0, area);
        return -1;
    }
    if (limit >= count) return 0;
    if (!area_open(bm, area) || bm_refuse_failed(bm, area)) return -1;
    int64_t len = (int64_t)count * bm->bm_par->io.ip_blksz;
    bm->bm_wseq++;
    if (eci_io_truncate(bm->bm_io[area], len, bm->bm_res) != 0) {
        bm_trn_len_forget(bm, area);
        return -1;
    }
    bm_trn_len_cut(bm, area, len);
    eci_bm_img_set_u32(bm, area == ECI_BM_AREA_DAT ? ECI_BMH_SIZE_DAT : ECI_BMH_SIZE_TRN, count);
    eci_bm_img_set_u32(bm, area == ECI_BM_AREA_DAT ? ECI_BMH_END_DAT : ECI_BMH_END_TRN, count);
    if (eci_bm_int_write_header(bm, area) != 0) {
        /* The file has grown but its header may still say the old limit;
         * keeping the old limit in memory errs on the safe side. */
        eci_bm_img_set_u32(bm, area == ECI_BM_AREA_DAT ? ECI_BMH_SIZE_DAT : ECI_BMH_SIZE_TRN, limit);
        eci_bm_img_set_u32(bm, area == ECI_BM_AREA_DAT ? ECI_BMH_END_DAT : ECI_BMH_END_TRN, limit);
        return -1;
    }
    return 0;
}

extern "C" int eci_bm_sync(ecibm_t *bm, int area)
{
    if (!bm_check_area(bm, area) || !area_open(bm, area)) return -1;
    if (!bm->bm_par->wp_tran_sync) return 0;
    if (bm_refuse_failed(bm, area)) return -1;
    /* The journal and the WAL are flushed on every commit: their data and
     * size are what a restart reads, their times are not, and leaving
     * those out spares the file system a journal commit of the inode. */
    const int rc = area == ECI_BM_AREA_TRN ? eci_io_datasync(bm->bm_io[area], bm->bm_res)
                                           : eci_io_sync(bm->bm_io[area], bm->bm_res);
    if (rc != 0) {
        bm_mark_failed(bm, area, ECI_IO_E_SYNC);
        return -1;
    }
    if (area == ECI_BM_AREA_TRN) {
        /* Every block below the length now holds its last write on disk. */
        int64_t size = bm_trn_len_known(bm);
        if (size < 0) size = eci_io_size(bm->bm_io[area], bm->bm_res);
        const int64_t blocks = size < 0 ? (int64_t)UINT32_MAX
                                        : (size + bm->bm_par->io.ip_blksz - 1) / bm->bm_par->io.ip_blksz;
        trn_synced(bm, area, blocks > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)blocks);
    }
    return 0;
}
